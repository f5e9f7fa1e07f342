#!/usr/bin/env bash
# Throughput and latency of the dashboard page GET / of the real binary, with
# eight cached days, against nginx serving a static copy of the same page,
# side by side in one run.
#
#   bench/web/index.sh                 # uses build/kelvara when it exists
#   KELVARA_BIN=path/to/kelvara bench/web/index.sh
#   ROUNDS=3 DURATION=10s CONNECTIONS=64 WRK_THREADS=4 bench/web/index.sh
#
# A temporary working directory gets a copy of templates/, a config.json (an
# installation 30 days back, Home Assistant at 127.0.0.1:9 where nothing
# listens, so the start-up update fails at once and writes nothing) and a
# database.db whose cache table holds the rows of today and the seven days
# before, keyed at their UTC day starts; the program runs with TZ=UTC. The page
# it renders is checked for eight day rows and saved as nginx's static copy.
# The servers run on two cores (SERVER_CPUS, 0-1 by default), wrk on others
# (WRK_CPUS, 2-5 when the machine has them); every load run is bounded by
# DURATION and talks to 127.0.0.1 only. Besides wrk's figures each run reports
# the CPU time the server used per request (user + system, all its threads or
# worker processes), which the neighbours' load moves less than throughput.
# Goals: at least 0.8 of nginx's requests per second, our p99 at most 3 ms.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

. "$repo/bench/lib.sh"
page_bench_settings
[ -f "$repo/templates/default/assets/vendor/chart.umd.js" ] ||
  echo "index.sh: the theme's vendor files are missing (build the theme_assets target); the page is the same without them" >&2

# Ports named in OUR_PORT / NGINX_PORT are taken as given.
OUR_PORT=${OUR_PORT:-$(free_port)}
NGINX_PORT=${NGINX_PORT:-$(free_port)}
while [ "$NGINX_PORT" = "$OUR_PORT" ]; do NGINX_PORT=$(free_port); done

bench_workdir indexbench

# The working directory: themes, configuration, eight cached days.
work="$tmp/work"
mkdir -p "$work" "$tmp/www"
cp -r "$repo/templates" "$work/templates"

# A password nobody knows: the admin panel plays no part here, but the
# configuration should not look like a first run or carry a fixed secret.
password_hash=$(openssl rand -hex 16 | tr -d '\n' | sha256sum | cut -d' ' -f1)
installed=$(TZ=UTC date -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ)
printf '%s' "{\"home_assistant\":{\"installation_date\":\"$installed\",\"base_url\":\"http://127.0.0.1:9\",\"api_key\":\"bench-token\"},\"sensors\":{\"polled_smart_energy_summation\":\"sensor.energy_meter\",\"fossil_percentage\":\"sensor.grid_fossil_fuel_percentage\"},\"administrator\":{\"username\":\"admin\",\"password_hash\":\"$password_hash\"},\"dashboard\":{\"name\":\"Home\",\"theme\":\"default\",\"footer_links\":null,\"header_links\":[{\"label\":\"Admin\",\"destination\":\"/admin\",\"new_tab\":false,\"primary\":false},{\"label\":\"Kelvara\",\"destination\":\"https://kelvara.org\",\"new_tab\":true,\"primary\":true}]}}" \
  >"$work/config.json"
chmod 600 "$work/config.json"

# The cache table exactly as the program creates it, then one row per day:
# keys are the UTC day starts (the program runs with TZ=UTC), today last.
today=$(TZ=UTC date -d 'today 00:00' +%s)
sql=$(printf 'CREATE TABLE IF NOT EXISTS "cache" (\n\t\t"time"\tNUMERIC NOT NULL,\n\t\t"green_energy_percentage"\tREAL NOT NULL,\n\t\t"energy_consumption"\tREAL NOT NULL,\n\t\tPRIMARY KEY("time")\n\t);\n')
greens=(41.5 63.25 55 72.125 38.75 49.5 66 58.375)
uses=(11.25 9.5 13.75 8.125 12.5 10.0625 9.875 4.25)
expected_labels=()
for k in 7 6 5 4 3 2 1 0; do
  i=$((7 - k))
  key=$((today - k * 86400))
  sql+=$'\n'"INSERT INTO cache VALUES ($key, ${greens[$i]}, ${uses[$i]});"
  expected_labels+=("$(TZ=UTC date -d "@$key" +%d/%m)")
done
sqlite3 "$work/database.db" <<<"$sql"

(cd "$work" && PORT=$OUR_PORT TZ=UTC exec taskset -c "$SERVER_CPUS" "$KELVARA_BIN" >"$tmp/ours.out" 2>"$tmp/ours.log") &
ours=$!
pids+=("$ours")
wait_port "$OUR_PORT" || { cat "$tmp/ours.log" >&2; exit 1; }

# The page must show the eight days, in order (a row header starts with its
# date); its bytes become nginx's copy.
curl -sf -D "$tmp/ours.headers" "http://127.0.0.1:$OUR_PORT/" -o "$tmp/www/index.html"
grep -qi '^content-type: text/html; charset=utf-8' "$tmp/ours.headers" ||
  { echo "index.sh: unexpected content type from GET /" >&2; cat "$tmp/ours.headers" >&2; exit 1; }
mapfile -t labels < <(grep -o '<th scope="row">[0-9][0-9]/[0-9][0-9]' "$tmp/www/index.html" | sed 's/<[^>]*>//g')
if [ "${labels[*]}" != "${expected_labels[*]}" ]; then
  echo "index.sh: GET / shows the days '${labels[*]}', expected '${expected_labels[*]}'" >&2
  exit 1
fi
page_bytes=$(stat -c %s "$tmp/www/index.html")

# No type by file name: every answer gets the page's own content type.
start_nginx "$NGINX_PORT" / \
  'location = / { types { } default_type "text/html; charset=utf-8"; try_files /index.html =404; }'
curl -sf -D "$tmp/nginx.headers" "http://127.0.0.1:$NGINX_PORT/" | cmp - "$tmp/www/index.html"
grep -qi '^content-type: text/html; charset=utf-8' "$tmp/nginx.headers" ||
  { echo "index.sh: nginx serves another content type" >&2; cat "$tmp/nginx.headers" >&2; exit 1; }

echo "server under test: $KELVARA_BIN (TZ=UTC, ${#labels[@]} cached days: ${labels[*]})"
echo "GET /, $page_bytes B; wrk: $WRK_THREADS threads, $CONNECTIONS connections, $DURATION per run; servers on cores $SERVER_CPUS, wrk on $WRK_CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %11s %8s %8s %8s %12s %8s %8s %8s %7s\n' round "ours req/s" "p50 ms" "p99 ms" "us/req" \
  "nginx req/s" "p50 ms" "p99 ms" "us/req" ratio
failed=0
for round in $(seq 1 "$ROUNDS"); do
  compare_round "http://127.0.0.1:$OUR_PORT/" "http://127.0.0.1:$NGINX_PORT/" "$round" ||
    { echo "index.sh: wrk gave no figure in round $round" >&2; exit 1; }
  printf '%-6s %11s %8s %8s %8s %12s %8s %8s %8s %7s\n' "$round" "$o_rps" "$o_p50" "$o_p99" "$o_cpu" \
    "$n_rps" "$n_p50" "$n_p99" "$n_cpu" "$ratio"
  meets_goals || failed=$((failed + 1))
done
echo "goals: ratio >= $GOAL_RATIO and our p99 <= $GOAL_P99_MS ms; rounds missing them: $failed of $ROUNDS"
# The server must still be the one we started, with the same page.
curl -sf "http://127.0.0.1:$OUR_PORT/" | cmp - "$tmp/www/index.html"
