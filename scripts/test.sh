#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, starts a throwaway PostgreSQL and a mosquitto
# broker on free loopback ports, runs every test (unit, integration, e2e) and stops both servers on every exit.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit).
# Without arguments (the CI run) the sanitizer builds and the fuzz smokes follow; WEBAPI_SANITIZERS=0 or 1
# skips or forces them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"

bash "$root/scripts/deps.sh"
# The linters of docs/openapi.json, from npm (the ctest docs.openapi_lint runs them).
bash "$root/scripts/openapi-lint.sh" --install
# promtool, for the check of the admin port's /metrics.
bash "$root/scripts/promtool.sh" --install

build=${WEBAPI_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${WEBAPI_BUILD_TYPE:-Release} ${WEBAPI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"

run=$(mktemp -d /tmp/webapi-test.XXXXXX)
chmod 755 "$run"
cleanup() {
  servers_stop "$run"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

servers_start "$run"

export WEBAPI_TEST_PGHOST=127.0.0.1 WEBAPI_TEST_PGPORT=$pg_port WEBAPI_TEST_PGUSER=postgres WEBAPI_TEST_PGDATABASE=postgres
export WEBAPI_TEST_PGDIR=$run/pg
export WEBAPI_TEST_MQTT_HOST=127.0.0.1 WEBAPI_TEST_MQTT_PORT=$mqtt_port
echo "test.sh: PostgreSQL on 127.0.0.1:$pg_port, mosquitto on 127.0.0.1:$mqtt_port"

(cd "$build" && ctest --output-on-failure -j2 --timeout 300 "$@")

if [ "${WEBAPI_SANITIZERS:-$([ $# -eq 0 ] && echo 1 || echo 0)}" = 1 ]; then
  # Same servers, own build folders. Any report fails the test that shows it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  echo "test.sh: unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S "$root" -B "$build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBAPI_ASAN=ON -DWEBAPI_BENCH=OFF >/dev/null
  cmake --build "$build-asan" -j"$(nproc)" --target unit_tests integration_tests
  (cd "$build-asan" && ctest --output-on-failure -j2 --timeout 600 -L 'unit|integration')

  # The tests where threads meet: dispatcher, key guard, logging, connection pool, MQTT exchange and its
  # watcher, HTTP server with its streamed answers and event streams, the fibers on the event loops and the
  # statements they wait for.
  tsan_tests='^([A-Za-z]+/)?(Dispatcher|RequestGuard|FileLog|LogIntegrity|RequestPool|PgPoolThreads|LoopFiber|PgLoop|HttpServer[A-Za-z]*|HttpStream|AnswerStream|HttpPieces|StateStream|MqttWatcher|MqttInfo[A-Za-z]*|CurrentStateApi|Metrics[A-Za-z]*|AdminEndpoint)\.'
  echo "test.sh: concurrency tests under ThreadSanitizer"
  cmake -S "$root" -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBAPI_TSAN=ON -DWEBAPI_BENCH=OFF >/dev/null
  cmake --build "$build-tsan" -j"$(nproc)" --target unit_tests integration_tests
  (cd "$build-tsan" && ctest --output-on-failure -j2 --timeout 600 -R "$tsan_tests")

  echo "test.sh: fuzz smoke, ${WEBAPI_FUZZ_SECONDS:-30} s per target"
  WEBAPI_FUZZ_BUILD_DIR="$build-fuzz" bash "$root/scripts/fuzz.sh" "${WEBAPI_FUZZ_SECONDS:-30}"
fi
