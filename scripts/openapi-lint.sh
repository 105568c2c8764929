#!/usr/bin/env bash
# Lints docs/openapi.json with Redocly's and Stoplight Spectral's linters (spectral:oas), from npm at the versions
# pinned by tools/openapi-lint/package-lock.json. Any error or warning fails.
#   openapi-lint.sh               installs the linters when missing, then lints
#   openapi-lint.sh --install     only installs (scripts/test.sh, before the tests)
#   openapi-lint.sh --no-install  only lints; exit 77 (skipped) when they are not installed (the ctest)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/tools/openapi-lint
mode=${1:-}

installed() {
  [ -x "$dir/node_modules/.bin/redocly" ] && [ -x "$dir/node_modules/.bin/spectral" ] &&
    [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]
}

if [ "$mode" != --no-install ] && ! installed; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "openapi-lint.sh: installing nodejs npm" >&2
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm ||
      { $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm; }
  fi
  # No package's install script runs: the linters need none (one would only send usage figures).
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
fi
[ "$mode" = --install ] && exit 0
if ! installed; then
  echo "skipped: the linters are not installed (scripts/openapi-lint.sh installs them)"
  exit 77
fi

cd "$dir"
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
# Redocly exits non-zero on errors only; its summary names any warning.
redocly=$(node_modules/.bin/redocly lint ../../docs/openapi.json 2>&1) || { echo "$redocly"; exit 1; }
echo "$redocly"
if grep -qi 'warning' <<<"$redocly"; then
  echo "openapi-lint.sh: Redocly warns" >&2
  exit 1
fi
# .spectral.json: spectral:oas, with the one rule that cannot hold for the two catch-all paths (unknown resource
# words answer 404 by nature) turned off there alone; .redocly.lint-ignore.yaml does the same for Redocly.
node_modules/.bin/spectral lint --ruleset .spectral.json --fail-severity=warn ../../docs/openapi.json
