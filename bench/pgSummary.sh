#!/usr/bin/env bash
# Runs bench_pgSummary against a throwaway PostgreSQL on a free loopback port, stopped again on every exit.
# Usage: bench/pgSummary.sh [build folder] [Google Benchmark arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
build=${1:-$root/build}
shift || true
cmake --build "$build" -j2 --target bench_pgSummary >/dev/null

run=$(mktemp -d /tmp/webapi-bench.XXXXXX)
chmod 755 "$run"
cleanup() {
  pg_stop "$run/pg"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM
port=$(free_port)
pg_start "$run/pg" "$port"
WEBAPI_BENCH_PGHOST=127.0.0.1 WEBAPI_BENCH_PGPORT=$port WEBAPI_BENCH_PGUSER=postgres \
  "$build/bench/bench_pgSummary" "$@"
