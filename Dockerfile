# Kelvara's container image: the Debian package, built on Debian and installed
# on Debian slim with only what it needs to run.
#
#   docker build -t kelvara .
#   docker run -d --name kelvara --restart unless-stopped -p 8080:8080 \
#     -v kelvara-data:/data -e TZ=Europe/Berlin kelvara
#
# The base images are build arguments (any Debian 12 images will do):
#   docker build --build-arg BUILD_IMAGE=... --build-arg RUNTIME_IMAGE=... .
ARG BUILD_IMAGE=debian:bookworm
ARG RUNTIME_IMAGE=debian:bookworm-slim

FROM ${BUILD_IMAGE} AS build
# The package's build dependencies, read from its control file; this layer is
# reused while that file stays the same.
COPY packaging/debian/control /src/packaging/debian/control
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends dpkg-dev \
 && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends /src/packaging \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
ARG KELVARA_VERSION=0.0~image
RUN cd /src && KELVARA_VERSION="${KELVARA_VERSION}" packaging/build-deb /out

FROM ${RUNTIME_IMAGE}
# A fixed user and group id, so that the data of a volume stay its own when a
# newer image is run on it; a bind-mounted folder must belong to that id.
ARG KELVARA_UID=10001
RUN groupadd --system --gid "${KELVARA_UID}" kelvara \
 && useradd --system --uid "${KELVARA_UID}" --gid kelvara --home-dir /data \
      --no-create-home --shell /usr/sbin/nologin kelvara
COPY --from=build /out/kelvara_*.deb /tmp/
# The package's Depends give the libraries; tini passes Docker's SIGTERM on.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      /tmp/kelvara_*.deb tini ca-certificates tzdata \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /tmp/*.deb \
 && install -d -o kelvara -g kelvara -m 0750 /data
COPY packaging/docker/entrypoint packaging/docker/healthcheck /usr/lib/kelvara/

USER kelvara
WORKDIR /data
VOLUME /data
ENV PORT=8080
EXPOSE 8080
HEALTHCHECK --interval=30s --timeout=10s --start-period=2m --retries=3 \
  CMD ["/usr/lib/kelvara/healthcheck"]
# tini hands Docker's SIGTERM to Kelvara, which stops with status 0, and gives
# its exit status back; -e 143 makes a SIGTERM that ends Kelvara before it
# handles signals (early in start-up) a clean stop too.
ENTRYPOINT ["/usr/bin/tini", "-e", "143", "--", "/usr/lib/kelvara/entrypoint"]
