#!/usr/bin/env bash
# The idle footprint of the real binary, side by side for one or more builds
# in one run: resident memory in first-run mode and configured with an http://
# and an https:// Home Assistant (after the start-up history fetch), the
# anonymous part apart, where the resident pages lie (smaps), the time from
# exec to listening in first-run mode (median of STARTS starts) and the size
# of the stripped binary.
#
#   bench/kelvara/footprint.sh build-bench            # the build folder's kelvara
#   BINS="old/kelvara build-bench/kelvara" bench/kelvara/footprint.sh build-bench
#
# The fake Home Assistant (BUILD/tests/support/fake_home_assistant, synthetic
# 5-minute samples) answers on 127.0.0.1; for https, nginx terminates TLS in
# front of it with a certificate from a CA made here with openssl; "https"
# finds that CA in a hashed directory with the system's roots (SSL_CERT_DIR,
# as the program reads /etc/ssl/certs), "https-bundle" in one file with them
# (SSL_CERT_FILE). Each configured run has an
# installation 10 days back, so the start-up update fetches the current day
# and refills the last 8 days in bulk before the program listens. The figures
# are read 1 s after one GET / (VmRSS, RssAnon, RssFile of /proc/PID/status).
# Everything talks to 127.0.0.1 only and every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

. "$repo/bench/lib.sh"
bench_build "${1:-}"
STARTS=${STARTS:-20}
BASE_PORT=${BASE_PORT:-18700}

need_tools curl nginx openssl strip sqlite3 strace
for bin in $BINS; do
  [ -x "$bin" ] || { echo "footprint.sh: $bin is missing" >&2; exit 1; }
done

bench_workdir footprint

# "total anon file threads" in kB from /proc/PID/status.
rss_of() {
  awk '/^VmRSS:/ { t = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 } /^Threads:/ { n = $2 }
       END { printf "%d %d %d %d\n", t, a, f, n }' "/proc/$1/status"
}

# The largest resident mappings, "kB (anon kB) name", summed per file.
smaps_top() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]"; sub(".*/", "", name) }
       /^Rss:/ { rss[name] += $2 }
       /^Anonymous:/ { anon[name] += $2 }
       END { for (n in rss) if (rss[n] > 0) printf "%7d kB (anon %5d) %s\n", rss[n], anon[n], n }' \
    "/proc/$1/smaps" | sort -rn | head -"${2:-8}"
}

# A CA, and a certificate it signs for localhost and 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=kelvara-footprint-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tmp/leaf.ext"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" 2>/dev/null

# The trusted roots as the system keeps them, with the test CA among them: a
# hashed directory (what the program reads when no SSL_CERT_* is set) and one
# bundle file (SSL_CERT_FILE).
mkdir -p "$tmp/certs"
for f in /etc/ssl/certs/*.[0-9]; do [ -e "$f" ] && ln -s "$(readlink -f "$f")" "$tmp/certs/$(basename "$f")"; done
cp "$tmp/ca.pem" "$tmp/certs/$(openssl x509 -hash -noout -in "$tmp/ca.pem").0"
cat /etc/ssl/certs/ca-certificates.crt "$tmp/ca.pem" >"$tmp/bundle.pem" 2>/dev/null || cp "$tmp/ca.pem" "$tmp/bundle.pem"

fake_port=$BASE_PORT
tls_port=$((BASE_PORT + 1))
"$FAKE" --port "$fake_port" --token tok --step-seconds 300 >"$tmp/fake.log" 2>&1 &
pids+=($!)
wait_listening "$fake_port"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-proxy;
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tmp/leaf.pem;
    ssl_certificate_key $tmp/leaf.key;
    location / {
      proxy_pass http://127.0.0.1:$fake_port;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/nginx.err" &
pids+=($!)
wait_listening "$tls_port" || { cat "$tmp/nginx.err" >&2; exit 1; }

installed=$(date -u -d '-10 days' +%Y-%m-%dT00:00:00Z)
config() { # base URL -> config.json
  printf '{"home_assistant":{"installation_date":"%s","base_url":"%s","api_key":"tok"},' "$installed" "$1"
  printf '"sensors":{"polled_smart_energy_summation":"sensor.energy","fossil_percentage":"sensor.fossil"},'
  printf '"administrator":{"username":"admin","password_hash":"%s"},' \
    "$(printf '%s' secret | sha256sum | cut -d' ' -f1)"
  printf '"dashboard":{"name":"Home","theme":"default"}}\n'
}

# mode binary port -> "total anon file threads", after GET / and a second idle.
measure() {
  local mode=$1 bin=$2 port=$3 dir
  dir=$(mktemp -d "$tmp/work-XXXXXX")
  cp -r "$repo/templates" "$dir/templates"
  local roots=(SSL_CERT_DIR="$tmp/certs")
  case "$mode" in
  http) config "http://127.0.0.1:$fake_port" >"$dir/config.json" ;;
  https*) config "https://localhost:$tls_port" >"$dir/config.json" ;;
  esac
  [ "$mode" = https-bundle ] && roots=(SSL_CERT_FILE="$tmp/bundle.pem")
  (cd "$dir" && exec env "${roots[@]}" PORT="$port" "$bin" >"$dir/out.log" 2>"$dir/err.log") &
  local pid=$!
  pids+=($pid)
  wait_listening "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/"
  if [ "$mode" != first-run ]; then
    local rows
    rows=$(sqlite3 "$dir/database.db" 'SELECT count(*) FROM cache')
    [ "$rows" -ge 8 ] || { echo "footprint.sh: $mode: the start-up fetch wrote $rows rows" >&2; cat "$dir/err.log" >&2; }
  fi
  sleep 1
  rss_of "$pid"
  smaps_top "$pid" >"$dir/smaps.txt"
  cp "$dir/smaps.txt" "$tmp/smaps-$mode-$(basename "$(dirname "$bin")").txt"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# binary port fresh -> median milliseconds from exec to listening, first-run
# mode, and the median CPU/queued milliseconds until then; with "fresh" each
# start also creates database.db (SQLite's syncs of the new file included),
# else the file of the first start is there. The two moments are the
# program's own execve and listen system calls as strace stamps them (only
# those two are traced, through seccomp), so the figure does not depend on
# how fast a poller gets a CPU on a busy machine.
startup() {
  local bin=$1 port=$2 fresh=$3 dir times=() cpu=()
  dir=$(mktemp -d "$tmp/start-XXXXXX")
  cp -r "$repo/templates" "$dir/templates"
  for _ in $(seq 1 "$STARTS"); do
    [ "$fresh" = fresh ] && rm -f "$dir/database.db"
    rm -f "$dir/trace"
    (cd "$dir" && PORT=$port exec strace -f --seccomp-bpf -ttt -e trace=execve,listen -o "$dir/trace" \
      "$bin" >/dev/null 2>&1) &
    local tracer=$! program=""
    for _ in $(seq 1 2000); do
      grep -q 'listen(' "$dir/trace" 2>/dev/null && break
      sleep 0.005
    done
    program=$(awk 'NR == 1 { print $1 }' "$dir/trace")
    # Time on a CPU and time waiting for one, all threads, from the scheduler.
    cpu+=("$(cat /proc/"$program"/task/*/schedstat | awk '{ c += $1; w += $2 } END { printf "%.2f %.2f", c / 1e6, w / 1e6 }')")
    times+=("$(awk '/execve\(/ && !t0 { t0 = $2 } /listen\(/ { printf "%.2f", ($2 - t0) * 1000; exit }' "$dir/trace")")
    kill "$program"
    wait "$tracer" 2>/dev/null || true
  done
  printf '%s %s\n' "$(median "${times[@]}")" \
    "$(median $(printf '%s\n' "${cpu[@]}" | cut -d' ' -f1))/$(median $(printf '%s\n' "${cpu[@]}" | cut -d' ' -f2))"
}

median() {
  printf '%s\n' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "footprint of $BINS on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %-10s %9s %9s %9s %7s\n' binary mode "VmRSS kB" "anon kB" "file kB" threads
port=$((BASE_PORT + 10))
for bin in $BINS; do
  for mode in first-run http https https-bundle; do
    read -r total anon file threads < <(measure "$mode" "$bin" "$port")
    port=$((port + 1))
    printf '%-28s %-10s %9s %9s %9s %7s\n' "$(basename "$(dirname "$bin")")/$(basename "$bin")" \
      "$mode" "$total" "$anon" "$file" "$threads"
  done
done
echo "goals: first-run <= 7168 kB, http <= 8192 kB"
echo
printf '%-28s %9s %13s %11s %13s %10s %s\n' binary restart "cpu/queued" "first start" "cpu/queued" \
  stripped "shared libraries"
for bin in $BINS; do
  read -r again againCpu < <(startup "$bin" "$port" again)
  read -r fresh freshCpu < <(startup "$bin" $((port + 1)) fresh)
  port=$((port + 2))
  strip -o "$tmp/stripped" "$bin"
  size=$(stat -c %s "$tmp/stripped")
  libs=$(ldd "$bin" | awk '$1 !~ /vdso|ld-linux/ { sub(/\.so.*/, "", $1); printf "%s ", $1 }')
  printf '%-28s %6s ms %10s ms %8s ms %10s ms %8s B %s\n' \
    "$(basename "$(dirname "$bin")")/$(basename "$bin")" "$again" "$againCpu" "$fresh" "$freshCpu" \
    "$size" "$libs"
done
echo "first-run mode, execve to listen, median of $STARTS starts; goal <= 20 ms. cpu/queued: the"
echo "process's time on a CPU and waiting for one until then (all threads). restart: database.db is"
echo "there already; first start: it is created, with SQLite's syncs."
echo
for f in "$tmp"/smaps-*.txt; do
  echo "resident by mapping, $(basename "$f" .txt | sed 's/^smaps-//'):"
  cat "$f"
done
