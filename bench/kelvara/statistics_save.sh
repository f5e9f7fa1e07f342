#!/usr/bin/env bash
# A save with an installation date two years back, side by side for one or
# more builds in one run, against the fake Home Assistant keeping raw history
# for 10 days and hourly statistics for everything (as a real installation
# does): how long the save takes (the POST /admin, answered after the cache is
# rebuilt), the peak resident memory above idle during it (VmHWM after the
# save less VmRSS before it), the same for the rebuild alone (VmHWM reset
# through /proc/PID/clear_refs when the fake logs the save's first history
# request, after the form's checks and password hashing), the idle memory
# before it (configured, after one GET /), and the rows written by source.
#
#   bench/kelvara/statistics_save.sh build                       # the build folder's kelvara
#   BINS="old/kelvara build/kelvara" TEMPLATES="old/templates templates" \
#     bench/kelvara/statistics_save.sh build
#
# TEMPLATES names each binary's templates folder (default: the repository's).
# RUNS saves per binary (default 3), taken in turn; STEP the fake's seconds
# between samples (default 300); DAYS how far back (default 730). The fake is
# BUILD/tests/support/fake_home_assistant. Everything talks to 127.0.0.1 only
# and every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

. "$repo/bench/lib.sh"
bench_build "${1:-}"
RUNS=${RUNS:-3}
STEP=${STEP:-300}
DAYS=${DAYS:-730}
TZ_BENCH=${TZ_BENCH:-Europe/Berlin}

need_tools curl sqlite3
read -r -a bins <<<"$BINS"
read -r -a templates <<<"${TEMPLATES:-}"
for i in "${!bins[@]}"; do
  [ -x "${bins[$i]}" ] || { echo "statistics_save.sh: ${bins[$i]} is missing" >&2; exit 1; }
  [ -n "${templates[$i]:-}" ] || templates[$i]=$repo/templates
done

bench_workdir statsave

fake_port=$(free_port)
"$FAKE" --port "$fake_port" --token tok --step-seconds "$STEP" --keep-days 10 \
  --log "$tmp/requests.log" >"$tmp/fake.log" 2>&1 &
pids+=($!)
wait_listening "$fake_port"

utc_date() { date -u -d "@$(($(date +%s) - $1 * 86400))" +%F; }

kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# One save with binary $1 and templates $2; prints
# "ms idle_kB anon_kB peak_kB rebuild_peak_kB rows sources".
save_once() {
  local bin=$1 tpl=$2 dir port pid start end idle anon hwm out watcher rebuild
  dir=$(mktemp -d "$tmp/run-XXXXXX")
  ln -s "$tpl" "$dir/templates"
  cat >"$dir/config.json" <<EOF
{"home_assistant":{"installation_date":"$(utc_date 3)T00:00:00Z","base_url":"http://127.0.0.1:$fake_port","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy","fossil_percentage":"sensor.fossil"},"administrator":{},"dashboard":{"name":"Bench","theme":"default"}}
EOF
  port=$(free_port)
  (cd "$dir" && exec env PORT="$port" TZ="$TZ_BENCH" "$bin" >"$dir/out.log" 2>"$dir/err.log") &
  pid=$!
  pids+=($pid)
  wait_port "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/"
  sleep 1
  idle=$(kb "$pid" VmRSS)
  anon=$(kb "$pid" RssAnon)
  : >"$tmp/requests.log"
  rm -f "$tmp/before-rebuild"
  # The rebuild's own peak: VmHWM kept, then reset, once the save asks for history.
  (for _ in $(seq 1 20000); do
    if grep -q "GET /api/history/" "$tmp/requests.log"; then
      kb "$pid" VmHWM >"$tmp/before-rebuild"
      echo 5 >"/proc/$pid/clear_refs"
      exit 0
    fi
    sleep 0.001
  done) &
  watcher=$!
  start=$(date +%s%N)
  out=$(curl -s --max-time 120 -X POST "http://127.0.0.1:$port/admin" \
    --data-urlencode "base_url=http://127.0.0.1:$fake_port" --data-urlencode "api_key=tok" \
    --data-urlencode "polled_smart_energy_summation=sensor.energy" \
    --data-urlencode "fossil_percentage=sensor.fossil" --data-urlencode "username=admin" \
    --data-urlencode "password=pw" --data-urlencode "theme=default" \
    --data-urlencode "name=Saved" --data-urlencode "installation_date=$(utc_date "$DAYS")")
  end=$(date +%s%N)
  wait "$watcher" 2>/dev/null || true
  rebuild=$(kb "$pid" VmHWM)
  hwm=$rebuild
  if [ -s "$tmp/before-rebuild" ] && [ "$(cat "$tmp/before-rebuild")" -gt "$hwm" ]; then
    hwm=$(cat "$tmp/before-rebuild")
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  case "$out" in *"Restart needed"*) ;; *) echo "statistics_save.sh: the save with $bin failed" >&2; return 1 ;; esac
  local rows sources
  rows=$(sqlite3 "$dir/database.db" "SELECT COUNT(*) FROM cache")
  sources=$(sqlite3 "$dir/database.db" "SELECT group_concat(s || ':' || n, ',') FROM (SELECT COALESCE(source, 'none') AS s, COUNT(*) AS n FROM cache GROUP BY s)" 2>/dev/null || echo "no source column")
  echo "$(((end - start) / 1000000)) $idle $anon $((hwm - idle)) $((rebuild - idle)) $rows $sources"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A ms idle anon peak rebuild last
for run in $(seq 1 "$RUNS"); do
  for i in "${!bins[@]}"; do
    read -r t r a p b n s < <(save_once "${bins[$i]}" "${templates[$i]}")
    ms[$i]+="$t "
    idle[$i]+="$r "
    anon[$i]+="$a "
    rebuild[$i]+="$b "
    peak[$i]+="$p "
    last[$i]="$n rows, $s"
  done
done

echo "save with the installation date $DAYS days back, $RUNS runs each (median; all runs):"
printf '%-44s %8s %8s %8s %13s %16s  %s\n' binary "save ms" "idle kB" "anon kB" "peak-idle kB" \
  "rebuild-idle kB" "rows by source"
for i in "${!bins[@]}"; do
  printf '%-44s %8s %8s %8s %13s %16s  %s\n' "${bins[$i]}" \
    "$(tr ' ' '\n' <<<"${ms[$i]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${idle[$i]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${anon[$i]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${peak[$i]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${rebuild[$i]}" | grep . | median)" "${last[$i]}"
  echo "    runs: ms ${ms[$i]}| idle ${idle[$i]}| peak-idle ${peak[$i]}| rebuild-idle ${rebuild[$i]}"
done
