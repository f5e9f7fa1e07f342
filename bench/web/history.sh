#!/usr/bin/env bash
# Throughput and latency of the history pages of the real binary over ten
# years of cached days, each against nginx serving a static copy of the same
# page, side by side in one run; then that a changed row shows on the very
# next request, and how long GET /export.csv of the ten years takes.
#
#   bench/web/history.sh               # uses build/kelvara when it exists
#   KELVARA_BIN=path/to/kelvara bench/web/history.sh
#   ROUNDS=3 DURATION=10s CONNECTIONS=64 WRK_THREADS=4 bench/web/history.sh
#
# A temporary working directory gets a copy of templates/, a config.json (an
# installation ten years back, Home Assistant at 127.0.0.1:9 where nothing
# listens, so the start-up update fails at once and writes nothing) and a
# database.db whose cache table holds one row per day from the installation
# date to today (3653 or so), keyed at their UTC day starts, every 17th one
# filled; the program runs with TZ=UTC. The pages are /history, the current
# year and the current month; each one's bytes become nginx's copy for the
# same path. Servers on SERVER_CPUS (0-1), wrk on WRK_CPUS (2-5), 127.0.0.1
# only. Goals: each page at least 0.8 of nginx's requests per second with our
# p99 at most 3 ms; the export at most 20 ms.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

. "$repo/bench/lib.sh"
page_bench_settings
EXPORTS=${EXPORTS:-20}
GOAL_EXPORT_MS=20

OUR_PORT=${OUR_PORT:-$(free_port)}
NGINX_PORT=${NGINX_PORT:-$(free_port)}
while [ "$NGINX_PORT" = "$OUR_PORT" ]; do NGINX_PORT=$(free_port); done

bench_workdir historybench
work="$tmp/work"
mkdir -p "$work" "$tmp/www"
cp -r "$repo/templates" "$work/templates"

password_hash=$(openssl rand -hex 16 | tr -d '\n' | sha256sum | cut -d' ' -f1)
installed=$(TZ=UTC date -d '10 years ago' +%Y-%m-%d)
printf '%s' "{\"home_assistant\":{\"installation_date\":\"${installed}T00:00:00Z\",\"base_url\":\"http://127.0.0.1:9\",\"api_key\":\"bench-token\"},\"sensors\":{\"polled_smart_energy_summation\":\"sensor.energy_meter\",\"fossil_percentage\":\"sensor.grid_fossil_fuel_percentage\"},\"administrator\":{\"username\":\"admin\",\"password_hash\":\"$password_hash\"},\"dashboard\":{\"name\":\"Home\",\"theme\":\"default\",\"footer_links\":null,\"header_links\":[{\"label\":\"Admin\",\"destination\":\"/admin\",\"new_tab\":false,\"primary\":false}]}}" \
  >"$work/config.json"
chmod 600 "$work/config.json"

# One row per date, from the installation date to today, in one transaction.
today=$(TZ=UTC date -d 'today 00:00' +%s)
first=$(TZ=UTC date -d "$installed 00:00" +%s)
rows=$(((today - first) / 86400 + 1))
{
  echo 'CREATE TABLE "cache" ("time" NUMERIC NOT NULL, "green_energy_percentage" REAL NOT NULL, "energy_consumption" REAL NOT NULL, source TEXT, PRIMARY KEY("time"));'
  echo 'BEGIN;'
  awk -v first="$first" -v n="$rows" 'BEGIN {
    for (k = 0; k < n; k++) {
      source = (k % 17 == 3) ? "filled" : (k > n - 11 ? "history" : "statistics")
      printf "INSERT INTO cache VALUES (%d, %.3f, %.3f, \x27%s\x27);\n", first + k * 86400, 20 + (k * 37) % 60, 4 + (k * 13) % 110 / 10, source
    }
  }'
  echo 'COMMIT;'
} | sqlite3 "$work/database.db"

(cd "$work" && PORT=$OUR_PORT TZ=UTC exec taskset -c "$SERVER_CPUS" "$KELVARA_BIN" >"$tmp/ours.out" 2>"$tmp/ours.log") &
ours=$!
pids+=("$ours")
wait_port "$OUR_PORT" || { cat "$tmp/ours.log" >&2; exit 1; }

year=$(TZ=UTC date +%Y)
month=$(TZ=UTC date +%Y-%m)
pages=(/history "/history/$year" "/history/$month")
names=(all year month)
locations=''
for i in "${!pages[@]}"; do
  file="$tmp/www/${names[$i]}.html"
  curl -sf -D "$tmp/${names[$i]}.headers" "http://127.0.0.1:$OUR_PORT${pages[$i]}" -o "$file" ||
    { echo "history.sh: GET ${pages[$i]} failed" >&2; exit 1; }
  grep -qi '^content-type: text/html; charset=utf-8' "$tmp/${names[$i]}.headers" ||
    { echo "history.sh: unexpected content type from GET ${pages[$i]}" >&2; exit 1; }
  grep -q '<h1>History' "$file" || { echo "history.sh: GET ${pages[$i]} is no history page" >&2; exit 1; }
  locations+="location = ${pages[$i]} { types { } default_type \"text/html; charset=utf-8\"; try_files /${names[$i]}.html =404; }"$'\n'
done

start_nginx "$NGINX_PORT" /history "$locations"
for i in "${!pages[@]}"; do
  curl -sf "http://127.0.0.1:$NGINX_PORT${pages[$i]}" | cmp - "$tmp/www/${names[$i]}.html"
done

echo "server under test: $KELVARA_BIN (TZ=UTC, $rows cached days from $installed)"
echo "wrk: $WRK_THREADS threads, $CONNECTIONS connections, $DURATION per run; servers on cores $SERVER_CPUS, wrk on $WRK_CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %7s %-6s %11s %8s %8s %8s %12s %8s %8s %8s %7s\n' page bytes round "ours req/s" "p50 ms" "p99 ms" \
  "us/req" "nginx req/s" "p50 ms" "p99 ms" "us/req" ratio
failed=0
for i in "${!pages[@]}"; do
  bytes=$(stat -c %s "$tmp/www/${names[$i]}.html")
  for round in $(seq 1 "$ROUNDS"); do
    compare_round "http://127.0.0.1:$OUR_PORT${pages[$i]}" "http://127.0.0.1:$NGINX_PORT${pages[$i]}" "$round" ||
      { echo "history.sh: wrk gave no figure for ${pages[$i]} in round $round" >&2; exit 1; }
    printf '%-18s %7s %-6s %11s %8s %8s %8s %12s %8s %8s %8s %7s\n' "${pages[$i]}" "$bytes" "$round" "$o_rps" \
      "$o_p50" "$o_p99" "$o_cpu" "$n_rps" "$n_p50" "$n_p99" "$n_cpu" "$ratio"
    meets_goals || failed=$((failed + 1))
  done
  # Still the same page after the load.
  curl -sf "http://127.0.0.1:$OUR_PORT${pages[$i]}" | cmp - "$tmp/www/${names[$i]}.html"
done
echo "goals: ratio >= $GOAL_RATIO and our p99 <= $GOAL_P99_MS ms; rounds missing them: $failed of $((ROUNDS * ${#pages[@]}))"

# Exact: today's row changed by another program shows on the next request of
# every page that counts it.
sqlite3 "$work/database.db" "UPDATE cache SET energy_consumption = energy_consumption + 1000 WHERE time = $today;"
for i in "${!pages[@]}"; do
  if curl -sf "http://127.0.0.1:$OUR_PORT${pages[$i]}" | cmp -s - "$tmp/www/${names[$i]}.html"; then
    echo "history.sh: ${pages[$i]} did not change with today's row" >&2
    exit 1
  fi
done
echo "a changed row: every page new on the next request"

# The export: the time to the last byte of each of EXPORTS requests, one at a time.
curl -sf -o "$tmp/export.csv" "http://127.0.0.1:$OUR_PORT/export.csv"
lines=$(wc -l <"$tmp/export.csv")
[ "$lines" -eq $((rows + 1)) ] || { echo "history.sh: the export has $lines lines, expected $((rows + 1))" >&2; exit 1; }
times=$(for _ in $(seq 1 "$EXPORTS"); do
  curl -sf -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$OUR_PORT/export.csv"
done | sort -n)
median=$(awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] * 1000 }' <<<"$times")
worst=$(awk 'END { printf "%.2f", $1 * 1000 }' <<<"$times")
echo "GET /export.csv: $(stat -c %s "$tmp/export.csv") B, $lines lines; $EXPORTS requests: median $median ms, slowest $worst ms (goal <= $GOAL_EXPORT_MS ms)"
awk -v w="$worst" -v g="$GOAL_EXPORT_MS" 'BEGIN { exit !(w <= g) }' || failed=$((failed + 1))
