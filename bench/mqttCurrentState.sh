#!/usr/bin/env bash
# Runs bench_mqttCurrentState against a throwaway mosquitto with tools/fleet-sim playing 500 machines on it;
# both are stopped again on every exit.
# Usage: bench/mqttCurrentState.sh [build folder] [Google Benchmark arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
build=${1:-$root/build}
shift || true
cmake --build "$build" -j2 --target bench_mqttCurrentState fleet-sim >/dev/null

run=$(mktemp -d /tmp/webapi-bench.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  mqtt_stop "$run/mqtt"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM
port=$(free_port)
mqtt_start "$run/mqtt" "$port"
coproc SIM { exec "$build/fleet-sim" --host 127.0.0.1 --port "$port" --count 500; }
sim_pid=$SIM_PID
read -r ready <&"${SIM[0]}"
[ "${ready%% *}" = ready ] || { echo "fleet-sim did not start" >&2; exit 1; }
WEBAPI_BENCH_MQTT_HOST=127.0.0.1 WEBAPI_BENCH_MQTT_PORT=$port "$build/bench/bench_mqttCurrentState" "$@"
