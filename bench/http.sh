#!/usr/bin/env bash
# HTTP benchmark of the service's endpoint, each figure beside a yardstick measured in the same run:
#  - the not-found route (no database) under wrk against nginx answering a static 404 on the same machine;
#  - `info` under wrk against `pgbench -C` running the same two statements (key check, machine list), since the
#    service opens one database connection per request.
#
#   bench/http.sh [seconds per run (10)] [connections (64)]
#
# Self-contained: a throwaway PostgreSQL cluster with a small fixture (one key, 16 machines), the service copied
# into a fresh folder, nginx on its own port; all stopped on exit. Prints a Markdown table for bench/README.md.
# WEBAPI_BUILD_DIR picks the build (default build/, built Release when the executable is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/fixture.sh"

secs=${1:-10}
conns=${2:-64}
[[ $secs =~ ^[0-9]+$ && $conns =~ ^[0-9]+$ ]] || { echo "usage: bench/http.sh [seconds] [connections]" >&2; exit 2; }
threads=2
build=${WEBAPI_BUILD_DIR:-$root/build}
for tool in wrk nginx pgbench psql curl; do
  command -v "$tool" >/dev/null || [ -x "$PG_BIN/$tool" ] || bash "$root/scripts/deps.sh"
done
if [ ! -x "$build/torvane-restapi" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target torvane-restapi >/dev/null
fi

work=$(mktemp -d /tmp/webapi-http.XXXXXX)
chmod 755 "$work"
svc_pid="" nginx_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "http.sh: nothing listens on port $1" >&2
  return 1
}

# The database: schema and one integration with 16 machines.
bench_fixture_db "$work/pg" 16

# The service in a fresh folder.
svc_port=$(free_port)
mkdir "$work/svc"
cp "$build/torvane-restapi" "$work/svc/"
service_conf "$work/svc/conf.ini" "$pg_port" "$svc_port"
"$work/svc/torvane-restapi" >"$work/svc/out.txt" 2>&1 &
svc_pid=$!
wait_port "$svc_port"

# nginx answering 404 from an empty document root, two workers for two cores, no access log.
ngx_port=$(free_port)
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$ngx_port; root $work/nginx/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
nginx_pid=$!
wait_port "$ngx_port"

# wrk: "requests/s p99" of one URL (keep-alive).
measure() {
  local out rps p99
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "$rps $p99"
}

# The two statements of info, as the service's constants spell them, for pgbench.
statement() {
  python3 - "$root/src/data" "$1" <<'PY'
import glob, re, sys
folder, name = sys.argv[1], sys.argv[2]
for path in sorted(glob.glob(folder + "/*.hpp")):
    m = re.search(r"\b" + name + r"\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", open(path).read())
    if m:
        text = "".join(re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1)))
        print(text.replace("__FSP__", "").rstrip().rstrip(";") + ";")
        sys.exit(0)
sys.exit(1)
PY
}
{ statement kSqlIsValidApiKey && statement kSqlMachinesOfIntegration; } >"$work/info.sql"

notfound_url="http://127.0.0.1:$svc_port/api/v1/$user_key/$api_key/nosuchresource"
info_url="http://127.0.0.1:$svc_port/api/v1/$user_key/$api_key/info"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$notfound_url")" = 404 ] || { echo "http.sh: not-found route is not 404" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "$info_url")" = 200 ] || { echo "http.sh: info is not 200" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ngx_port/nothing")" = 404 ] || { echo "http.sh: nginx is not 404" >&2; exit 1; }

read -r nf_rps nf_p99 < <(measure "$notfound_url")
read -r ngx_rps ngx_p99 < <(measure "http://127.0.0.1:$ngx_port/nothing")
read -r info_rps info_p99 < <(measure "$info_url")
pgb=$(pgbench -n -C -M extended -c "$conns" -j "$threads" -T "$secs" -D "user_key=$user_key" -D "api_key=$api_key" \
  -f "$work/info.sql" velnor 2>"$work/pgbench.err")
pg_tps=$(awk '/^tps = / { printf "%.0f", $3 }' <<<"$pgb")
pg_lat=$(awk '/^latency average/ { print $4 $5 }' <<<"$pgb")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "http.sh: $secs s per run, $conns connections, $threads wrk threads, $(nproc) cores" >&2
echo "| measure | service req/s | service p99 | yardstick | yardstick rate | ratio |"
echo "|---|---|---|---|---|---|"
echo "| not-found route (404, no database) | $nf_rps | $nf_p99 | nginx static 404 (p99 $ngx_p99) | $ngx_rps | $(ratio "$nf_rps" "$ngx_rps") |"
echo "| info (key check + 16 machines) | $info_rps | $info_p99 | pgbench -C, same 2 statements (avg $pg_lat) | $pg_tps | $(ratio "$info_rps" "$pg_tps") |"
