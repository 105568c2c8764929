#!/usr/bin/env bash
# Prometheus's promtool, for checking the admin port's /metrics text. Taken from Debian's prometheus package
# without installing it (no server, no web assets): the one executable is unpacked into tools/promtool/.
#   promtool.sh --install        fetches it when there is none (scripts/test.sh, before the tests)
#   promtool.sh <arguments>      runs it; exit 77 (skipped) when it is not there (the tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/tools/promtool

found() {
  if [ -x "$dir/promtool" ]; then echo "$dir/promtool"; elif command -v promtool; then :; else return 1; fi
}

if [ "${1:-}" = --install ]; then
  found >/dev/null && exit 0
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && { apt-get download -q prometheus >&2 || { SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q >&2 && apt-get download -q prometheus >&2; }; })
  mkdir -p "$dir"
  dpkg-deb --fsys-tarfile "$work"/prometheus_*.deb | tar -x -C "$work" ./usr/bin/promtool
  mv "$work/usr/bin/promtool" "$dir/promtool"
  exit 0
fi
if ! tool=$(found); then
  echo "skipped: no promtool (scripts/promtool.sh --install fetches it)"
  exit 77
fi
exec "$tool" "$@"
