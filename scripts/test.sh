#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, starts a throwaway PostgreSQL and a mosquitto
# broker on free loopback ports, runs every test (unit, integration, e2e) and stops both servers on every exit.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"

bash "$root/scripts/deps.sh"

build=${WEBAPI_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${WEBAPI_BUILD_TYPE:-RelWithDebInfo} ${WEBAPI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"

run=$(mktemp -d /tmp/webapi-test.XXXXXX)
chmod 755 "$run"
cleanup() {
  pg_stop "$run/pg"
  mqtt_stop "$run/mqtt"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

pg_port=$(free_port)
pg_start "$run/pg" "$pg_port"
mqtt_port=$(free_port)
mqtt_start "$run/mqtt" "$mqtt_port"

export WEBAPI_TEST_PGHOST=127.0.0.1 WEBAPI_TEST_PGPORT=$pg_port WEBAPI_TEST_PGUSER=postgres WEBAPI_TEST_PGDATABASE=postgres
export WEBAPI_TEST_PGDIR=$run/pg
export WEBAPI_TEST_MQTT_HOST=127.0.0.1 WEBAPI_TEST_MQTT_PORT=$mqtt_port
echo "test.sh: PostgreSQL on 127.0.0.1:$pg_port, mosquitto on 127.0.0.1:$mqtt_port"

cd "$build"
ctest --output-on-failure -j2 --timeout 300 "$@"
