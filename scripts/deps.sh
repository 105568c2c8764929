#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: packages already present are left alone; apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libboost-dev libboost-system-dev libboost-context-dev libssl-dev openssl
  libpq-dev postgresql postgresql-contrib
  libpaho-mqttpp-dev libpaho-mqtt-dev mosquitto mosquitto-clients
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev rapidjson-dev zlib1g-dev
  clang clang-format libclang-rt-14-dev
  curl wrk nginx-light procps iproute2 python3 python3-requests ccache haproxy
  # The Debian package: computed Depends (dpkg-shlibdeps), lintian, systemd-analyze, the postinst's adduser.
  dpkg-dev lintian adduser systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Never let a package start a system-wide PostgreSQL, broker or web server: the project runs its own.
$SUDO mkdir -p /etc/postgresql-common
if ! grep -qs '^create_main_cluster *= *false' /etc/postgresql-common/createcluster.conf; then
  echo 'create_main_cluster = false' | $SUDO tee -a /etc/postgresql-common/createcluster.conf >/dev/null
fi
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
cleanup() { [ "$created_policy" -eq 1 ] && $SUDO rm -f "$policy"; return 0; }
trap cleanup EXIT

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
