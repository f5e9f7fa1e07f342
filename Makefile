# Quick start: `make run` and `make test`. Everything else is for developers.
PORT ?= 8080
export PORT

.PHONY: deps build build-tests run test test-unit test-e2e asan tsan bench fuzz cross test-cross deb image addon test-packaging format format-check clean

# Everything but the cross builds; each target below installs only its own set.
deps:
	@scripts/install-deps

# `make run` builds what running needs; a build folder that `make test` has
# configured keeps its tests.
build:
	@scripts/install-deps run
	@[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build

build-tests:
	@scripts/install-deps test
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	@cmake --build build

# Under a small restart loop: the admin panel's restart starts it again,
# Ctrl-C stops it.
run: build
	@scripts/run-supervised ./build/kelvara

test: build-tests format-check test-unit test-e2e

test-unit:
	cd build && ctest --output-on-failure -j$$(nproc)

test-e2e:
	@# One browser story at a time; older Node releases lack the flag and run files one by one anyway.
	@cd tests/e2e && conc=$$(node --test-concurrency=1 -e 0 >/dev/null 2>&1 && echo --test-concurrency=1); \
	  KELVARA_BIN=$(CURDIR)/build/kelvara node --test $$conc

# Kelvara and the fake against a real Home Assistant Core (pinned in
# tests/ha/requirements.txt) in a Debian 13 build root of its own
# (scripts/ha-root, needs root or sudo, made once in build-ha/); not part of
# `make test`.
test-ha: build-tests
	@scripts/install-deps ha
	tests/ha/run --build build

# AddressSanitizer + UndefinedBehaviorSanitizer build of every test suite.
asan:
	@scripts/install-deps test
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZE=ON >/dev/null
	@cmake --build build-asan
	cd build-asan && ctest --output-on-failure -j$$(nproc)

tsan:
	@scripts/install-deps test
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_TSAN=ON >/dev/null
	@cmake --build build-tsan
	cd build-tsan && ctest --output-on-failure -j$$(nproc)

bench:
	@scripts/install-deps bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_BENCH=ON -DBUILD_TESTING=ON >/dev/null
	@cmake --build build-bench
	bench/run-all

fuzz:
	@scripts/install-deps fuzz
	@CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARA_FUZZ=ON -DKELVARA_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-fuzz --target fuzz
	@echo "Run each for ten minutes (or as long as you like), up to four at once:"
	@for f in fuzz/*_fuzz.cpp; do t=$${f#fuzz/}; echo "  fuzz/run $${t%_fuzz.cpp} 600"; done

# ARM builds (ARCH=armhf, arm64 or armel) in build-ARCH-DEBIAN, made in a
# Debian build root of their own (scripts/cross-root, needs root or sudo); the
# tests run under qemu-user. The browser tests are not among them. DEBIAN is
# trixie (Debian 13) or bookworm (Debian 12); trixie but for armel, which is
# bookworm (scripts/cross-suite). ARCH=amd64 builds natively in such a root:
# `make test-cross ARCH=amd64 DEBIAN=trixie` is the Debian 13 build and tests.
ARCH ?= armhf
DEBIAN ?= $(shell scripts/cross-suite $(ARCH))
export DEBIAN
CROSS_BUILD = build-$(ARCH)-$(DEBIAN)
CROSS_ROOT = scripts/cross-root $(ARCH)
TOOLCHAIN = $(if $(filter amd64,$(ARCH)),,-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake)
# The build root has no git: the version (/metrics) is read here.
VERSION = $(shell packaging/build-deb --version 2>/dev/null)

cross:
	@$(CROSS_ROOT) sh -c 'cmake -S . -B $(CROSS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DBUILD_TESTING=ON $(TOOLCHAIN) -DKELVARA_VERSION=$(VERSION) >/dev/null && \
	  cmake --build $(CROSS_BUILD) --target kelvara && \
	  $$(sed -n "s/^CMAKE_STRIP:FILEPATH=//p" $(CROSS_BUILD)/CMakeCache.txt) \
	    -o $(CROSS_BUILD)/kelvara-stripped $(CROSS_BUILD)/kelvara && \
	  ls -l $(CROSS_BUILD)/kelvara-stripped'

test-cross: cross
	@$(CROSS_ROOT) sh -c 'cmake --build $(CROSS_BUILD) && \
	  cd $(CROSS_BUILD) && ctest --output-on-failure -j$$(nproc)'

# The Debian package, built from the working tree into build-deb/; with ARCH
# named (`make deb ARCH=armhf`), cross-built in the build root above into
# build-deb-ARCH-DEBIAN/ and checked with that release's lintian.
deb:
ifeq ($(origin ARCH),file)
	@scripts/install-deps packaging
	@packaging/build-deb
else
	@packaging/build-deb --arch $(ARCH) build-deb-$(ARCH)-$(DEBIAN)
endif

# An ARM image (ARCH=armhf, arm64 or armel) from that package, on Debian slim
# of the same architecture (packaging/docker/Dockerfile.arm): needs Docker and
# qemu-user registered in binfmt_misc; tagged kelvara:ARCH.
PLATFORM = $(if $(filter arm64,$(ARCH)),linux/arm64,$(if $(filter armel,$(ARCH)),linux/arm/v6,linux/arm/v7))

image:
	@packaging/build-deb --arch $(ARCH) build-deb-$(ARCH)-$(DEBIAN)
	@packaging/docker/arm-context build-deb-$(ARCH)-$(DEBIAN)/kelvara_*_$(ARCH).deb build-image-$(ARCH)
	docker build --platform $(PLATFORM) -f packaging/docker/Dockerfile.arm \
	  --build-arg RUNTIME_IMAGE=debian:$(DEBIAN)-slim -t kelvara:$(ARCH) build-image-$(ARCH)

# The Home Assistant add-on's folder (packaging/homeassistant/kelvara) made
# whole: the source goes into it, since the Supervisor builds the image from
# that folder alone.
addon:
	@scripts/addon-source

# The container image, the package and the service tried for real: several
# minutes, as root, with the Debian archive reachable; not part of `make test`.
test-packaging: build-tests
	@scripts/install-deps packaging
	tests/packaging/run

format:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format-14 -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format-14 --dry-run -Werror

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-armhf build-arm64 build-armel \
	  build-deb build-packaging build-ha build-*-bookworm build-*-trixie build-deb-* \
	  packaging/homeassistant/kelvara/kelvara-source.tar.gz
