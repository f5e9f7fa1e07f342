# Helpers shared by the benchmark scripts; source it after `set -euo pipefail`:
#
#   . "$repo/bench/lib.sh"
#   bench_workdir bulkbench        # $tmp, removed at exit with every pid in $pids
#   port=$(free_port)
#   wait_port "$port"              # something answers HTTP on 127.0.0.1:$port
#
# Messages name the calling script.
bench_name=$(basename "$0")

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
