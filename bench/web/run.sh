#!/usr/bin/env bash
# HTTP throughput of our server against nginx serving the same bytes, side by
# side in one run, and the resident memory of our idle server.
#
#   bench/web/run.sh            # uses build/kelvara when it exists
#   KELVARA_BIN=path/to/kelvara bench/web/run.sh
#   BENCH_SERVER=build-bench/bench/web/web_bench_server bench/web/run.sh  # layer only
#
# The servers run on cores 0-1 (taskset), wrk on cores 2-3 when the machine has
# them. (a) a 200 KB asset from our static handler vs nginx; (b) the
# accuracy-notice page of the real binary (first-run mode: a temporary working
# directory with a copy of templates/default and no config.json) vs nginx
# serving a static copy of that page's output. Every load run is bounded by
# DURATION and talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-0,1}
if [ "$(nproc)" -ge 4 ]; then WRK_CPUS=${WRK_CPUS:-2,3}; else WRK_CPUS=${WRK_CPUS:-0-$(($(nproc) - 1))}; fi
KELVARA_BIN=${KELVARA_BIN:-$repo/build/kelvara}
BENCH_SERVER=${BENCH_SERVER:-}
OUR_PORT=${OUR_PORT:-18480}
NGINX_PORT=${NGINX_PORT:-18481}

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

. "$repo/bench/lib.sh"
bench_workdir webbench

rps() { # url -> requests per second
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}

# "VmRSS kB (anonymous kB + file-backed kB)": file-backed pages are mostly the
# shared libraries' code, shared with every other process that maps them.
rss_parts() {
  awk '/^VmRSS:/ { t = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
       END { printf "%d kB (anon %d + file %d)", t, a, f }' "/proc/$1/status"
}

# The asset: 200 KB of fixed pseudo-random bytes, the same file for both servers.
mkdir -p "$tmp/www/assets" "$tmp/work"
head -c 204800 </dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:kelvara -pbkdf2 2>/dev/null \
  >"$tmp/www/assets/bench-200k.js"

# Our server.
if [ -z "$BENCH_SERVER" ] && [ -x "$KELVARA_BIN" ]; then
  what="$KELVARA_BIN"
  cp -r "$repo/templates" "$tmp/work/templates"
  # The theme's assets may be a build product (vendor files); take what exists.
  cp "$tmp/www/assets/bench-200k.js" "$tmp/work/templates/default/assets/"
  (cd "$tmp/work" && PORT=$OUR_PORT exec taskset -c "$SERVER_CPUS" "$KELVARA_BIN" >"$tmp/ours.log" 2>&1) &
else
  what="web_bench_server (web layer only; the real binary was not found)"
  BENCH_SERVER=${BENCH_SERVER:-$repo/build-bench/bench/web/web_bench_server}
  [ -x "$BENCH_SERVER" ] || { echo "run.sh: build $BENCH_SERVER first (make bench)" >&2; exit 1; }
  printf '<!doctype html><html><head><title>Accuracy notice</title></head><body>%s</body></html>\n' \
    "$(head -c 6000 </dev/zero | tr '\0' 'x')" >"$tmp/page.html"
  taskset -c "$SERVER_CPUS" "$BENCH_SERVER" "$OUR_PORT" "$tmp/www/assets" "$tmp/page.html" \
    >"$tmp/ours.log" 2>&1 &
fi
pids+=($!)
ours=$!
wait_port "$OUR_PORT"
sleep 1
idle_rss=$(rss_parts "$ours")

# nginx with the same bytes: the asset, and the page as our server renders it.
curl -sf "http://127.0.0.1:$OUR_PORT/accuracy-notice" -o "$tmp/www/accuracy-notice.html"
page_bytes=$(stat -c %s "$tmp/www/accuracy-notice.html")
start_nginx "$NGINX_PORT" / '    types { text/javascript js; text/html html; }
    location = /accuracy-notice { default_type "text/html; charset=utf-8"; try_files /accuracy-notice.html =404; }'

curl -sf "http://127.0.0.1:$OUR_PORT/assets/bench-200k.js" | cmp - "$tmp/www/assets/bench-200k.js"
curl -sf "http://127.0.0.1:$NGINX_PORT/assets/bench-200k.js" | cmp - "$tmp/www/assets/bench-200k.js"

asset_ours=$(rps "http://127.0.0.1:$OUR_PORT/assets/bench-200k.js")
asset_nginx=$(rps "http://127.0.0.1:$NGINX_PORT/assets/bench-200k.js")
page_ours=$(rps "http://127.0.0.1:$OUR_PORT/accuracy-notice")
page_nginx=$(rps "http://127.0.0.1:$NGINX_PORT/accuracy-notice")
busy_rss=$(rss_parts "$ours")
# The static cache lets go of files unused for 10 s.
sleep 13
after_rss=$(rss_parts "$ours")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "server under test: $what"
echo "wrk: $WRK_THREADS threads, $CONNECTIONS connections, $DURATION each; servers on cores $SERVER_CPUS, wrk on $WRK_CPUS"
printf '%-34s %12s %12s %8s %s\n' "case" "ours req/s" "nginx req/s" "ratio" "goal"
printf '%-34s %12s %12s %8s %s\n' "asset, 200 KB" "$asset_ours" "$asset_nginx" "$(ratio "$asset_ours" "$asset_nginx")" ">= 0.80"
printf '%-34s %12s %12s %8s %s\n' "accuracy-notice page, $page_bytes B" "$page_ours" "$page_nginx" "$(ratio "$page_ours" "$page_nginx")" ">= 0.60"
echo "VmRSS idle after start: ${idle_rss}, goal <= 7168 kB (first-run mode; bench/kelvara/footprint.sh has all modes)"
echo "VmRSS right after load: ${busy_rss}; idle 13 s later: ${after_rss}"
