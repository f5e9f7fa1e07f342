# The ARM parts of tests/packaging/run, sourced by it (its helpers: check,
# http, healthy_on, save_admin_form, start_fake_ha, start_dockerd, ...).
#
#   arm-deb [ARCH...]  each ARM package (armhf arm64 armel when none is named),
#                      cross-built with `packaging/build-deb --arch`, installed
#                      into a Debian system of its own architecture (mmdebstrap,
#                      run through qemu-user and binfmt_misc): it answers
#                      /healthz, saves the admin form against the fake Home
#                      Assistant on this machine and stops with status 0 on
#                      SIGTERM; on the 32-bit ports a database.db whose file
#                      times lie in 2040 opens and serves, where the release
#                      has a 64-bit time_t (Debian 13), and stops it at start
#                      with SQLite's error where it has not (Debian 12).
#   arm-image          the three images (packaging/docker/Dockerfile.arm), each
#                      from the cross-built package on a Debian slim base of
#                      its architecture and with that platform; the armhf one
#                      runs as non-root, turns healthy, saves into /data and
#                      exits 0 on `docker stop`; the others answer and stop.

# The Debian release each architecture's package is built for and tried on.
arm_suite() { scripts/cross-suite "$1"; }

# qemu-user for the ARM programs in the trees and containers: binfmt_misc
# entries with the F flag, which open the (static) emulator once, so that it
# need not be inside the tree. What this run registers or mounts it undoes.
arm_binfmt() {
  local name conf
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    cleanups+=("umount /proc/sys/fs/binfmt_misc")
  fi
  for name in qemu-arm qemu-aarch64; do
    [ -e "/proc/sys/fs/binfmt_misc/$name" ] && continue
    conf=/usr/lib/binfmt.d/$name.conf
    [ -f "$conf" ] || { echo "test-packaging: $conf is missing (qemu-user-static)" >&2; return 1; }
    cat "$conf" >/proc/sys/fs/binfmt_misc/register
    cleanups+=("echo -1 >/proc/sys/fs/binfmt_misc/$name")
  done
}

declare -A arm_debs=()
# arm_deb ARCH: the package for ARCH, built once a run into $work/deb-ARCH;
# its path in $deb_path.
arm_deb() {
  local arch=$1 out=$work/deb-$1
  if [ -z "${arm_debs[$arch]:-}" ]; then
    log "cross-building the $arch package ($(arm_suite "$arch"))"
    DEBIAN=$(arm_suite "$arch") timed "$arch package built" packaging/build-deb --arch "$arch" "$out" \
      >"$work/deb-$arch.log" 2>&1 || { tail -30 "$work/deb-$arch.log"; return 1; }
    arm_debs[$arch]=$(ls "$out"/kelvara_*_"$arch".deb)
  fi
  deb_path=${arm_debs[$arch]}
}

# arm_in_tree TREE COMMAND...: runs it in TREE with /proc and /dev, in a mount
# namespace of its own (the mounts vanish with it).
arm_in_tree() {
  local tree=$1
  shift
  unshare --mount --propagation private --fork -- /bin/bash -c '
    set -e
    tree=$1; shift
    mount -t proc proc "$tree/proc"
    mount --rbind /dev "$tree/dev"
    exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"' _ "$tree" "$@"
}

arm_pid="" arm_wrapper=""
# arm_start TREE PORT: starts the installed Kelvara in TREE as the package's
# user, in its data folder, the way the service does; $arm_pid is Kelvara's.
arm_start() {
  local tree=$1 port=$2
  rm -f "$tree/tmp/kelvara.pid"
  arm_in_tree "$tree" /bin/sh -c 'echo $$ >/tmp/kelvara.pid; cd /var/lib/kelvara &&
    umask 077 && exec setpriv --reuid=kelvara --regid=kelvara --init-groups \
      env PORT="$0" TZ=UTC /usr/bin/kelvara' "$port" >>"$tree.log" 2>&1 &
  arm_wrapper=$!
  cleanups+=("kill $arm_wrapper 2>/dev/null; wait $arm_wrapper 2>/dev/null")
  until_true 10 test -s "$tree/tmp/kelvara.pid" || return 1
  arm_pid=$(cat "$tree/tmp/kelvara.pid")
}
# arm_stop: SIGTERM to Kelvara; true when it ended with status 0.
arm_stop() {
  kill -TERM "$arm_pid" 2>/dev/null || return 1
  local status=0
  wait "$arm_wrapper" || status=$?
  return "$status"
}
# The wrapper (and so Kelvara) has ended by itself.
arm_exited() { ! kill -0 "$arm_wrapper" 2>/dev/null; }

# arm_tree SUITE ARCH DEPENDS TREE: a fresh Debian tree of ARCH with DEPENDS,
# from a tarball kept in $work/bases for that list.
arm_tree() {
  local suite=$1 arch=$2 deps=$3 tree=$4
  local tar
  tar=$work/bases/$suite-$arch-$(printf '%s' "$deps" | sha256sum | cut -c1-12).tar
  if [ ! -s "$tar" ] || [ -n "${KELVARA_FRESH_BASES:-}" ]; then
    mkdir -p "$work/bases"
    log "making a Debian $suite $arch tree with mmdebstrap (under qemu-user)"
    nice mmdebstrap --quiet --variant=apt --architectures="$arch" --include="$deps" \
      --format=tar "$suite" "$tar.new" || return 1
    mv "$tar.new" "$tar"
  fi
  rm -rf "$tree" "$tree.log"
  mkdir -p "$tree"
  tar -xf "$tar" -C "$tree"
}

test_arm_deb_one() {
  local arch=$1 suite deb tree=$work/tree-$1 port
  suite=$(arm_suite "$arch")
  if ! arm_deb "$arch"; then
    fail "$arch: package builds"
    return
  fi
  deb=$deb_path
  ok "$arch: package builds, lintian clean ($suite)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  log "$arch package: $(stat -c %s "$deb") bytes; Depends: $depends"
  if [ "$suite" = trixie ] && [ "$arch" != arm64 ]; then
    # The 64-bit time_t libraries of Debian 13's 32-bit ports, as dpkg-shlibdeps finds them.
    check "$arch: Depends names the t64 libraries" grep -q 'libssl3t64' <<<"$depends"
  fi

  if ! timed "$arch tree made" arm_tree "$suite" "$arch" "$(package_deps "$deb")" "$tree"; then
    fail "$arch: a Debian $suite $arch tree"
    return
  fi
  cleanups+=("rm -rf $tree")
  cp "$deb" "$tree/tmp/kelvara.deb"
  check "$arch: installs into Debian $suite $arch" arm_in_tree "$tree" dpkg -i /tmp/kelvara.deb
  rm -f "$tree/tmp/kelvara.deb"
  check "$arch: the program is $arch's" \
    test "$(arm_in_tree "$tree" dpkg-query -W -f='${Architecture}' kelvara)" = "$arch"

  start_fake_ha
  port=$(free_port)
  local start=$SECONDS
  if ! arm_start "$tree" "$port"; then
    fail "$arch: starts"
    return
  fi
  check "$arch: answers /healthz under qemu" until_true 60 healthy_on "$port"
  timings+=("$arch start until /healthz answers: $((SECONDS - start)) s")
  check "$arch: first-run admin panel" test "$(http GET "http://127.0.0.1:$port/")" = 200
  check "$arch: admin form saved" save_admin_form "$port"
  local uid
  uid=$(arm_in_tree "$tree" id -u kelvara)
  check "$arch: config.json and database.db written, the user's own" \
    test "$(stat -c '%u %a' "$tree/var/lib/kelvara/config.json" "$tree/var/lib/kelvara/database.db" |
      tr '\n' ' ')" = "$uid 600 $uid 600 "
  check "$arch: stops with status 0 on SIGTERM" arm_stop

  [ "$arch" = arm64 ] && return
  # File times past 2038-01-19, which a 32-bit time_t cannot hold.
  touch -d 2040-01-01 "$tree/var/lib/kelvara/database.db" "$tree/var/lib/kelvara/config.json"
  port=$(free_port)
  arm_start "$tree" "$port" || { fail "$arch: starts again"; return; }
  if [ "$suite" = bookworm ]; then
    # Debian 12's 32-bit time_t: the documented limit (README, "After 2038").
    check "$arch ($suite): a database.db of 2040 stops it at start" until_true 60 arm_exited
    check "$arch ($suite): SQLite's error in the log" \
      grep -q 'unable to open database file' "$tree.log"
    wait "$arm_wrapper" 2>/dev/null || true
    return
  fi
  check "$arch: a database.db of 2040 opens, /healthz answers" until_true 60 healthy_on "$port"
  check "$arch: the configured dashboard served from it" configured_dashboard "$port"
  check "$arch: stops with status 0 after 2038 too" arm_stop
}

test_arm_deb() {
  arm_binfmt || { fail "arm: binfmt_misc for qemu-user"; return; }
  local arch archs=("$@")
  ((${#archs[@]})) || archs=(armhf arm64 armel)
  for arch in "${archs[@]}"; do timed "$arch package part" test_arm_deb_one "$arch"; done
}

# --- the ARM image ------------------------------------------------------------

# arm_platform ARCH: Docker's name for the platform of Debian's ARCH.
arm_platform() {
  case "$1" in
    armhf) echo linux/arm/v7 ;;
    arm64) echo linux/arm64 ;;
    armel) echo linux/arm/v6 ;;
  esac
}

# arm_config_platform ARCH: the architecture and variant of an image config for ARCH.
arm_config_platform() {
  case "$1" in
    armhf) echo '"architecture":"arm","variant":"v7"' ;;
    arm64) echo '"architecture":"arm64","variant":"v8"' ;;
    armel) echo '"architecture":"arm","variant":"v6"' ;;
  esac
}

# make_arm_base SUITE ARCH: a slim Debian base of ARCH as the image
# kelvara-test-base:SUITE-ARCH-slim, trimmed as make_base trims. `docker
# import` would label it with this machine's platform, and the builder then
# refuses it as the base of an ARM build: it is loaded as an image archive
# whose config names ARCH's platform instead.
make_arm_base() {
  local suite=$1 arch=$2 tar
  tar=$work/bases/$suite-$arch-slim.tar
  if [ ! -s "$tar" ] || [ -n "${KELVARA_FRESH_BASES:-}" ]; then
    mkdir -p "$work/bases"
    log "making the $suite $arch base with mmdebstrap (under qemu-user)"
    nice mmdebstrap --quiet --variant=minbase --architectures="$arch" --format=tar \
      --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
      --dpkgopt='path-exclude=/usr/share/locale/*' \
      "$suite" "$tar.new" || return 1
    mv "$tar.new" "$tar"
  fi
  local archive layer config digest
  archive=$(mktemp -d "$work/base-archive.XXXXXX")
  ln "$tar" "$archive/layer.tar" 2>/dev/null || cp "$tar" "$archive/layer.tar"
  layer=$(sha256sum "$archive/layer.tar" | cut -d' ' -f1)
  config='{'"$(arm_config_platform "$arch")"',"os":"linux","config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],"Cmd":["bash"]},"rootfs":{"type":"layers","diff_ids":["sha256:'"$layer"'"]}}'
  digest=$(printf '%s' "$config" | sha256sum | cut -d' ' -f1)
  printf '%s' "$config" >"$archive/$digest.json"
  printf '[{"Config":"%s.json","RepoTags":["kelvara-test-base:%s-%s-slim"],"Layers":["layer.tar"]}]' \
    "$digest" "$suite" "$arch" >"$archive/manifest.json"
  tar -cf - -C "$archive" . | docker load >/dev/null
  local status=$?
  rm -rf "$archive"
  return "$status"
}

# arm_image ARCH: builds the image kelvara:packaging-test-ARCH from ARCH's
# package on a Debian slim base of ARCH; checks that it builds and carries
# ARCH's platform.
arm_image() {
  local arch=$1 suite image=kelvara:packaging-test-$1 context=$work/arm-image-$1
  suite=$(arm_suite "$arch")
  arm_deb "$arch" || { fail "$arch image: the package builds"; return 1; }
  timed "$arch base image" make_arm_base "$suite" "$arch" || { fail "$arch image: $suite $arch base"; return 1; }
  packaging/docker/arm-context "$deb_path" "$context"
  log "building the $arch image"
  if ! timed "$arch image built" nice docker build --network host -q --platform "$(arm_platform "$arch")" \
    --build-arg RUNTIME_IMAGE="kelvara-test-base:$suite-$arch-slim" \
    -f packaging/docker/Dockerfile.arm -t "$image" "$context" >"$work/arm-image-$arch.log" 2>&1; then
    tail -30 "$work/arm-image-$arch.log"
    fail "$arch image: builds"
    return 1
  fi
  ok "$arch image: builds ($(arm_platform "$arch"), Debian $suite)"
  log "$arch image size: $(docker image inspect -f '{{.Size}}' "$image" | awk '{printf "%.1f MB", $1 / 1e6}')"
  # Docker writes arm64's variant out: linux/arm64 is linux/arm64/v8.
  check "$arch image: its platform is $(arm_platform "$arch")" \
    test "$(docker image inspect -f '{{.Os}}/{{.Architecture}}/{{.Variant}}' "$image" | sed 's|^linux/arm64/v8$|linux/arm64|')" \
    = "$(arm_platform "$arch")"
}

# arm_container_run ARCH PORT: starts ARCH's image as the container
# kelvara-packaging-test-ARCH on PORT (through qemu-user in binfmt_misc).
arm_container_run() {
  local arch=$1 port=$2 name=kelvara-packaging-test-$1
  docker rm -f "$name" >/dev/null 2>&1 || true
  cleanups+=("docker rm -f $name >/dev/null")
  docker run -d --name "$name" --network host -e PORT="$port" -e TZ=UTC \
    --health-interval 1s --health-start-period 0s "kelvara:packaging-test-$arch" \
    >/dev/null 2>"$work/arm-run-$arch.log" || { cat "$work/arm-run-$arch.log"; return 1; }
}

# arm_container_stop ARCH: `docker stop`; true when the container ended with status 0.
arm_container_stop() {
  local name=kelvara-packaging-test-$1 t0 t1
  t0=$(date +%s%N)
  docker stop -t 10 "$name" >/dev/null
  t1=$(date +%s%N)
  timings+=("$1 docker stop: $(((t1 - t0) / 1000000)) ms")
  test "$(docker inspect -f '{{.State.ExitCode}}' "$name")" = 0
}

# The three images are built; armhf's is tried in full, the other two start,
# answer and stop.
test_arm_image() {
  docker() { /usr/bin/docker "$@"; }
  arm_binfmt || { fail "arm image: binfmt_misc for qemu-user"; return; }
  [ -n "${DOCKER_HOST:-}" ] || timed "dockerd started" start_dockerd || { fail "arm image: dockerd starts"; return; }
  start_fake_ha

  local arch=armhf container=kelvara-packaging-test-armhf port start uid
  if arm_image "$arch"; then
    port=$(free_port)
    start=$SECONDS
    if arm_container_run "$arch" "$port"; then
      check "$arch image: answers /healthz under qemu" until_true 60 healthy_on "$port"
      timings+=("$arch image start until /healthz answers: $((SECONDS - start)) s")
      arm_healthy() { test "$(docker inspect -f '{{.State.Health.Status}}' "$container")" = healthy; }
      check "$arch image: turns healthy" until_true 60 arm_healthy
      uid=$(docker exec "$container" id -u)
      check "$arch image: runs as non-root (uid $uid)" test "$uid" != 0
      check "$arch image: admin form saved" save_admin_form "$port"
      check "$arch image: config.json in /data, mode 600" \
        test "$(docker exec "$container" stat -c %a /data/config.json)" = 600
      check "$arch image: database.db in /data" docker exec "$container" test -s /data/database.db
      check "$arch image: exit status 0 on docker stop" arm_container_stop "$arch"
    else
      fail "$arch image: starts"
    fi
  fi

  for arch in arm64 armel; do
    arm_image "$arch" || continue
    port=$(free_port)
    if arm_container_run "$arch" "$port"; then
      check "$arch image: answers /healthz under qemu" until_true 60 healthy_on "$port"
      check "$arch image: exit status 0 on docker stop" arm_container_stop "$arch"
    else
      fail "$arch image: starts"
    fi
  done
}
