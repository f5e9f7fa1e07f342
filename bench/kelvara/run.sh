#!/bin/sh
# Bulk history streaming: the bulk reduction against the fake Home Assistant
# next to curl of the same reply (1, 30 and 365 days of 10-second samples),
# then the reply reader alone on in-memory replies, then the bulk reduction
# against nginx serving Home Assistant's bytes (bulk_nginx.sh).
#   bench/kelvara/run.sh [build-dir]   (default build-bench; needs curl and nginx)
set -eu
BUILD=${1:-build-bench}
"$BUILD/bench/kelvara/history_stream_bench" --days 1,30,365 --runs 3
"$BUILD/bench/kelvara/reply_reader_bench"
"$(dirname "$0")/bulk_nginx.sh" "$BUILD"
