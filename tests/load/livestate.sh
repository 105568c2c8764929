#!/usr/bin/env bash
# Live-state probe against a running instance on loopback: answers a machine must not be served for, and that
# must not end the wait for the others. Each case asks two machines, one of which answers 1 s late:
#   retained   a retained [{"serial":"forged"}] on L0001's answer topic; L0001 answers normally
#   duplicate  L0003 answers every request twice
#   oversized  L0004 first answers with 2 MiB (over the default cap of 1 MiB), then normally 0.5 s later
# Each holds when the answer is exactly one element per machine asked, no forged or oversized element, and it
# came only after the late machine (so the dropped answer did not end the wait). The dropped answers are read
# from /metrics.
#   tests/load/livestate.sh [shared]   (shared: with [mqtt] shared_session=1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/servers.sh"
build=${WEBAPI_BUILD_DIR:-$root/build}
exe=$build/torvane-restapi fleet=$build/fleet-sim
[ -x "$exe" ] && [ -x "$fleet" ] || { echo "livestate.sh: build torvane-restapi and fleet-sim first" >&2; exit 1; }
shared=$([ "${1:-}" = shared ] && echo 1 || echo 0)

run=$(mktemp -d /tmp/webapi-livestate.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  servers_stop "$run"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

servers_start "$run"
psql=(psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres)
"${psql[@]}" -d postgres -c "create database velnor"
"${psql[@]}" -d velnor -f "$root/db/schema.sql" >/dev/null
"${psql[@]}" -d velnor <<'SQL'
insert into tusuario (tusuario_id, tusuario_key) values (1, 'probeuser');
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'probekey');
insert into tequipamento (tequipamento_id, tsensor_id) select n, 'L' || lpad(n::text, 4, '0') from generate_series(1, 4) n;
insert into tsensor (tsensor_id) select tsensor_id from tequipamento;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) select 1, n from generate_series(1, 4) n;
SQL

http_port=$(free_port) admin_port=$(free_port)
mkdir -p "$run/svc"
cp "$exe" "$run/svc/"
cat >"$run/svc/conf.ini" <<INI
[database]
hostname=127.0.0.1
port=$pg_port
database=velnor
username=postgres
password=

[mqtt]
client_id=
port=$mqtt_port
hostname=127.0.0.1
username=
password=
use_ssl=0
shared_session=$shared

[http]
only_ssl=0
listen_port=$http_port

[admin]
port=$admin_port
INI
# Retained before the service starts, so a shared session meets it on its subscription too.
mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -r -t /IoT/L0001/JSON -m '[{"serial":"forged"}]'
"$run/svc/torvane-restapi" >"$run/svc/stdout.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do ss -Htln "sport = :$http_port" | grep -q . && break; sleep 0.1; done

python3 -c 'print("[{\"serial\":\"oversized\",\"pad\":\"" + "x" * (2 << 20) + "\"}]")' >"$run/big.json"
sim() { "$fleet" --host 127.0.0.1 --port "$mqtt_port" "$@" >>"$run/fleet.txt" 2>&1 & pids+=($!); }
sim --serials L0001 --double L0003 --answer "L0004=@$run/big.json"
sim --serials L0002,L0003 --delay-ms 1000
sim --serials L0004 --delay-ms 500
sleep 1

dropped() { curl -s "http://127.0.0.1:$admin_port/metrics" | awk -v r="$1" '$0 ~ "torvane_live_answers_dropped_total.reason=\"" r "\"" {print $2}'; }
status=0
probe() {
  local name=$1 serials=$2 expect=$3 before after out
  before=$(dropped "$name")
  out=$(curl -s -o "$run/body" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$http_port/api/v1/probeuser/probekey/currentstate?serial=$serials")
  after=$(dropped "$name")
  python3 - "$name" "$expect" "$out" "$run/body" "${before:-}" "${after:-}" <<'PY' || status=1
import json, sys
name, expect, out, body, before, after = sys.argv[1:]
code, secs = out.split()
got = sorted(e.get("serial", "?") for e in json.load(open(body)))
ok = code == "200" and got == expect.split(",") and float(secs) >= 0.9
drop = "" if name == "duplicate" else f", dropped {before or '-'} -> {after or '-'}"
print(f"{name:10} {'holds' if ok else 'FAILS'}: {code} in {float(secs):.2f} s, serials {got}{drop}")
sys.exit(0 if ok else 1)
PY
}
probe retained L0001,L0002 L0001,L0002
probe duplicate L0003,L0002 L0002,L0003
probe oversized L0004,L0002 L0002,L0004
exit $status
