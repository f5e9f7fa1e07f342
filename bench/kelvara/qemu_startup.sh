#!/usr/bin/env bash
# A rough picture of a small board: the time from start to the first answer
# of GET /healthz and the idle memory of the armhf build under qemu-user,
# beside the amd64 build measured the same way (under qemu-x86_64, the same
# emulator's cost, and natively). Emulated figures: an order of magnitude,
# not a board's.
#
#   make cross ARCH=armhf && make cross ARCH=amd64 DEBIAN=trixie
#   scripts/cross-root armhf bench/kelvara/qemu_startup.sh
#
# Runs in the armhf build root (Debian 13 with the armhf and the amd64
# libraries and qemu-user), so both builds run on the same release's
# libraries. Each one starts STARTS times in first-run mode in an empty
# folder (database.db is created by the first start, then reused); the time
# runs from just before the exec to the first "200" of GET /healthz, polled
# every 5 ms over bash's /dev/tcp. After the last start, one GET / and 1 s
# idle, then VmRSS, RssAnon and RssFile of /proc/PID/status (under qemu: the
# emulator and the program together). Only 127.0.0.1 is spoken to.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

STARTS=${STARTS:-10}
ARMHF=${ARMHF:-$repo/build-armhf-trixie/kelvara-stripped}
AMD64=${AMD64:-$repo/build-amd64-trixie/kelvara-stripped}
for bin in "$ARMHF" "$AMD64"; do
  [ -x "$bin" ] || { echo "qemu_startup.sh: $bin is missing (make cross)" >&2; exit 1; }
done
command -v qemu-arm >/dev/null || { echo "qemu_startup.sh: run it in the armhf build root" >&2; exit 1; }

tmp=$(mktemp -d /tmp/kelvara-qemu-startup-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# GET PATH on 127.0.0.1:$port; true when the status is 200.
get_ok() {
  local status
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
  IFS= read -r -t 5 status <&3 || { exec 3<&-; return 1; }
  cat <&3 >/dev/null
  exec 3<&-
  [[ $status == "HTTP/1.1 200 "* ]]
}

# measure LABEL COMMAND...: the median start-up and the idle memory.
measure() {
  local label=$1
  shift
  local dir=$tmp/$label times=() i t0 t1 deadline
  mkdir -p "$dir"
  cp -r "$repo/templates" "$dir/"
  port=$((20000 + RANDOM % 10000))
  for ((i = 0; i < STARTS; i++)); do
    t0=$EPOCHREALTIME
    (cd "$dir" && exec env PORT="$port" TZ=UTC "$@" 2>>"$tmp/$label.log") &
    pid=$!
    deadline=$((SECONDS + 30))
    until get_ok /healthz 2>/dev/null; do
      ((SECONDS < deadline)) || { echo "qemu_startup.sh: $label did not answer" >&2; exit 1; }
      sleep 0.005
    done
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
    if ((i < STARTS - 1)); then
      kill "$pid"
      wait "$pid" || true
    fi
  done
  get_ok / || true
  sleep 1
  local rss anon file
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$pid/status")
  file=$(awk '/^RssFile/ { print $2 }' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" || true
  pid=""
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '| %s | %s ms | %s–%s ms | %s | %s | %s |\n' "$label" "$median" \
    "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)" \
    "$rss" "$anon" "$file"
}

echo "$(qemu-arm --version | head -1); $STARTS first-run starts each; memory in kB after one GET / and 1 s idle"
echo
echo "| build | start → first /healthz, median | range | VmRSS | RssAnon | RssFile |"
echo "|---|---:|---:|---:|---:|---:|"
measure "armhf, qemu-arm -cpu cortex-a7" qemu-arm -cpu cortex-a7 -L / "$ARMHF"
measure "amd64, qemu-x86_64" qemu-x86_64 -L / "$AMD64"
measure "amd64, native" "$AMD64"
