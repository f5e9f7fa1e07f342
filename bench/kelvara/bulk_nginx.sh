#!/usr/bin/env bash
# The bulk reduction at transfer speed: bulk_reduction_bench (historyBulkDelta
# as a save runs it) against nginx serving Home Assistant's exact bytes as
# static files, and curl fetching the same URLs from the same nginx, side by
# side in one run; also the same bodies read through our HTTP client alone
# (counted, not parsed), which shows what is the client's and what is ours.
#
#   bench/kelvara/bulk_nginx.sh [build-dir]       (default build-bench)
#   RUNS=3 TZ=Europe/Berlin bench/kelvara/bulk_nginx.sh
#
# Two cases, both ending 1 June 2024 12:00 local time:
#   one reply  8 days (9 dates) of 1-second meter samples: one request, one reply of
#              more than 100 MB
#   a year     365 days of 10-second samples: 53 pieces of at most 7 dates
#
# The replies are first taken from the fake Home Assistant (full state
# objects, as Home Assistant writes them): the benchmark asks it once, the
# fake logs each request, and curl saves each logged URL's reply under the
# path nginx maps it to (the decoded path holds the piece's start). nginx,
# the benchmark and curl then run on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
BUILD=${1:-build-bench}
case "$BUILD" in /*) ;; *) BUILD=$repo/$BUILD ;; esac
RUNS=${RUNS:-3}
export TZ=${TZ:-Europe/Berlin}
NGINX_PORT=${NGINX_PORT:-18492}
bench=$BUILD/bench/kelvara/bulk_reduction_bench
fake=$BUILD/tests/support/fake_home_assistant
for tool in nginx curl; do
  command -v "$tool" >/dev/null || { echo "bulk_nginx.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
for bin in "$bench" "$fake"; do
  [ -x "$bin" ] || { echo "bulk_nginx.sh: build $bin first (make bench)" >&2; exit 1; }
done

. "$repo/bench/lib.sh"
bench_workdir bulkbench

# Records the replies of case $1 (days) with samples every $2 seconds into
# $tmp/www, and the list of its URLs (path and query) into $tmp/$1.urls.
record() {
  local days=$1 step=$2 log=$tmp/fake-$1.log
  : >"$log"
  "$fake" --token bench-token --step-seconds "$step" --log "$log" >"$tmp/fake.out" &
  local pid=$!
  pids+=("$pid")
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*PORT=\([0-9]*\).*/\1/p' "$tmp/fake.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "bulk_nginx.sh: the fake did not start" >&2; exit 1; }
  "$bench" --base "http://127.0.0.1:$port" --days "$days" --runs 1 >/dev/null
  # The warm-up asks for the last second only; the pieces follow it.
  awk '$2 ~ /^\/api\/history\/period\// { print $2 }' "$log" | tail -n +2 >"$tmp/$days.urls"
  while read -r url; do
    local path=${url%%\?*}
    local file
    file=$tmp/www$(printf '%b' "${path//%/\\x}")
    mkdir -p "$(dirname "$file")"
    curl -sf -H "Authorization: Bearer bench-token" -o "$file" "http://127.0.0.1:$port$url"
  done <"$tmp/$days.urls"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

record 8 1
record 365 10

cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $tmp/www;
    location /api/ { default_type application/json; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/nginx.err" &
pids+=("$!")
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break
  sleep 0.1
done
base=http://127.0.0.1:$NGINX_PORT

echo "TZ=$TZ, best of $RUNS runs; client: $(grep -m1 '^// httpclient::Get' "$repo/src/platform/httpclient/httpclient.cpp" | sed 's|^// ||')"
printf '| case | requests | bytes | ours s | ours MB/s | client alone s | curl s | curl MB/s | ours/curl | peak above idle |\n'
printf '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for days in 8 365; do
  urls=$tmp/$days.urls
  requests=$(wc -l <"$urls")
  bytes=0
  while read -r url; do
    path=${url%%\?*}
    bytes=$((bytes + $(stat -c %s "$tmp/www$(printf '%b' "${path//%/\\x}")")))
  done <"$urls"
  out=$("$bench" --base "$base" --days "$days" --runs "$RUNS")
  ours=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")
  peak=$(sed -n 's/.*peak_kb=\([0-9-]*\).*/\1/p' <<<"$out")
  client=$("$bench" --base "$base" --urls "$urls" --runs "$RUNS" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  best=""
  for _ in $(seq 1 "$RUNS"); do
    total=0
    while read -r url; do
      t=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer bench-token" "$base$url")
      total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
    done <"$urls"
    best=$(awk -v a="$best" -v b="$total" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  [ "$days" = 8 ] && name="one reply, 9 dates, 1 s samples" || name="a year, 10 s samples, in pieces"
  awk -v n="$name" -v r="$requests" -v b="$bytes" -v o="$ours" -v a="$client" -v c="$best" -v p="$peak" 'BEGIN {
    mb = b / 1e6
    printf "| %s | %d | %.1f MB | %.3f | %.0f | %.3f | %.3f | %.0f | %.2f | %.1f MB |\n", n, r, mb, o, mb / o, a, c, mb / c, c / o, p / 1024
  }'
done
