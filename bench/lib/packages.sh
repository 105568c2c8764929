# Packages only the benchmarks use (wrk, nginx, pgbouncer, Node.js, perf, valgrind): installed here, on demand,
# so the test machines stay lean. Source this file, then: bench_packages pkg...
bench_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo="" policy=/usr/sbin/policy-rc.d created=0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # No package may start a system-wide server (pgbouncer, nginx): the benchmarks run their own.
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    created=1
  fi
  echo "bench: installing ${missing[*]}" >&2
  local status=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    { $sudo apt-get update -q >&2 &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; } ||
    status=$?
  [ "$created" -eq 1 ] && $sudo rm -f "$policy"
  return $status
}
