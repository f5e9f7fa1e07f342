# Helpers shared by the benchmark scripts; source it after `set -euo pipefail`:
#
#   . "$repo/bench/lib.sh"
#   bench_build "${1:-}"           # BUILD, BINS, FAKE
#   need_tools curl sqlite3
#   bench_workdir bulkbench        # $tmp, removed at exit with every pid in $pids
#   port=$(free_port)
#   wait_port "$port"              # something answers HTTP on 127.0.0.1:$port
#   start_nginx "$port" / 'location = / { try_files /index.html =404; }'   # $tmp/www
#   read -r rps p50 p99 cpu < <(load "http://127.0.0.1:$port/" "$server_pid")
#   compare_round "$our_url" "$nginx_url" "$round" && meets_goals
#
# Messages name the calling script.
bench_name=$(basename "$0")

# Fails, naming the first, when any of the tools given is not on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing (scripts/install-deps)" >&2; return 1; }
  done
}

# The build folder BUILD ($1, else $BUILD, else build-bench; relative to
# $repo), the binaries BINS (default BUILD/kelvara) and FAKE, the fake Home
# Assistant (default BUILD/tests/support/fake_home_assistant), which must exist.
bench_build() {
  BUILD=${1:-${BUILD:-build-bench}}
  case "$BUILD" in /*) ;; *) BUILD=$repo/$BUILD ;; esac
  BINS=${BINS:-$BUILD/kelvara}
  FAKE=${FAKE:-$BUILD/tests/support/fake_home_assistant}
  [ -x "$FAKE" ] || { echo "$bench_name: $FAKE is missing (a build with BUILD_TESTING=ON)" >&2; return 1; }
}

# The settings of the page benchmarks against nginx (bench/web/index.sh,
# history.sh), each taken from the environment when set there: DURATION,
# CONNECTIONS, WRK_THREADS, ROUNDS, SERVER_CPUS, WRK_CPUS (2-5 on 6 cores or
# more, else all), KELVARA_BIN; and their goals GOAL_RATIO and GOAL_P99_MS.
page_bench_settings() {
  DURATION=${DURATION:-10s}
  CONNECTIONS=${CONNECTIONS:-64}
  WRK_THREADS=${WRK_THREADS:-4}
  ROUNDS=${ROUNDS:-3}
  SERVER_CPUS=${SERVER_CPUS:-0,1}
  if [ "$(nproc)" -ge 6 ]; then WRK_CPUS=${WRK_CPUS:-2-5}; else WRK_CPUS=${WRK_CPUS:-0-$(($(nproc) - 1))}; fi
  KELVARA_BIN=${KELVARA_BIN:-$repo/build/kelvara}
  GOAL_RATIO=0.8
  GOAL_P99_MS=3
  need_tools wrk nginx taskset curl sqlite3 sha256sum openssl ss
  [ -x "$KELVARA_BIN" ] || { echo "$bench_name: build $KELVARA_BIN first (make build)" >&2; return 1; }
}

# A temporary folder $tmp that nginx's workers (another user) can read, and
# the list $pids of background processes; both are cleaned up at exit.
bench_workdir() {
  tmp=$(mktemp -d "/tmp/kelvara-$1-XXXXXX")
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"
}

# A loopback port with no socket at all on it, TIME-WAIT included, below the
# kernel's range for outgoing connections (from 32768 up, which wrk's own
# connections fill).
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % 20000))
    [ -z "$(ss -Htan "( sport = :$p or dport = :$p )")" ] && { echo "$p"; return 0; }
  done
  echo "$bench_name: no free port found" >&2
  return 1
}

# Waits (bounded, 10 s) until 127.0.0.1:$1 answers HTTP.
wait_port() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing answers on port $1" >&2
  return 1
}

# Waits (bounded, 10 s) until something listens on 127.0.0.1:$1 (any protocol).
wait_listening() {
  for _ in $(seq 1 1000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "$bench_name: nothing listens on port $1" >&2
  return 1
}

# CPU ticks (user + system) used so far by the processes given (ps pads
# its pids with blanks, which are dropped).
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    p=${p//[[:space:]]/}
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

# wrk with latency figures against $1, the server's processes being $2...,
# wrk on $WRK_CPUS with $WRK_THREADS threads, $CONNECTIONS connections, for
# $DURATION  -> "req/s p50-ms p99-ms cpu-us-per-request"
load() {
  local url=$1
  shift
  local before after out
  before=$(cpu_ticks "$@")
  out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url")
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v bench="$bench_name" \
    'function ms(v) {
       if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
       if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
       if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
       return v + 0
     }
     / requests in / { n = $1 }
     /^Requests\/sec:/ { r = $2 }
     $1 == "50%" { p50 = ms($2) }
     $1 == "99%" { p99 = ms($2) }
     /Non-2xx or 3xx responses:/ { bad = $NF }
     /Socket errors:/ { err = $0 }
     END {
       if (bad != "") print bench ": " bad " non-2xx responses" > "/dev/stderr"
       if (err != "") print bench ": " err > "/dev/stderr"
       if (r == "" || n == 0) exit 1
       printf "%s %.3f %.3f %.1f\n", r, p50, p99, ticks / hz / n * 1e6
     }' <<<"$out"
}

# One round of load on our server ($1, its process $ours) and on nginx ($2,
# its workers $nginx_workers), ours first in odd rounds ($3) so neither always
# meets a cold machine; sets o_rps o_p50 o_p99 o_cpu, n_rps n_p50 n_p99 n_cpu
# (as load gives them) and ratio (our req/s over nginx's). Fails when wrk gave
# no figure.
compare_round() {
  o_rps='' n_rps=''
  if (($3 % 2)); then
    read -r o_rps o_p50 o_p99 o_cpu < <(load "$1" "$ours") || true
    read -r n_rps n_p50 n_p99 n_cpu < <(load "$2" "${nginx_workers[@]}") || true
  else
    read -r n_rps n_p50 n_p99 n_cpu < <(load "$2" "${nginx_workers[@]}") || true
    read -r o_rps o_p50 o_p99 o_cpu < <(load "$1" "$ours") || true
  fi
  [ -n "$o_rps" ] && [ -n "$n_rps" ] || return 1
  ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
}

# Whether the last compare_round met the goals: ratio >= $GOAL_RATIO and our
# p99 <= $GOAL_P99_MS.
meets_goals() {
  awk -v r="$ratio" -v p="$o_p99" -v gr="$GOAL_RATIO" -v gp="$GOAL_P99_MS" 'BEGIN { exit !(r >= gr && p <= gp) }'
}

# nginx as the benchmarks compare with: 2 workers on $SERVER_CPUS, sendfile,
# no access log, serving $tmp/www on 127.0.0.1:$1 with the location lines $3;
# waits until $2 answers, then sets nginx_workers (the workers' pids) and adds
# the master to $pids.
start_nginx() {
  cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$1;
    root $tmp/www;
$3
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/nginx.err" &
  pids+=($!)
  local ok=''
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "$bench_name: nginx does not answer on port $1" >&2; cat "$tmp/nginx.err" >&2; return 1; }
  mapfile -t nginx_workers < <(ps --ppid "$(cat "$tmp/nginx.pid")" -o pid=)
}
