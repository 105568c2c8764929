# The demo installation under the load benchmarks. Source after scripts/lib/servers.sh, with $root set.

# Starts scripts/demo.sh on port $1 in the background (its output in $2.out and $2.err; WEBAPI_DEMO_*
# variables pass through) and waits until it answers. Sets demo_pid.
bench_demo_start() {
  local port=$1 out=$2
  WEBAPI_DEMO_PORT=$port bash "$root/scripts/demo.sh" >"$out.out" 2>"$out.err" &
  demo_pid=$!
  for _ in $(seq 1 600); do
    grep -q "^  curl " "$out.out" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$demo_pid" 2>/dev/null || { cat "$out.err" >&2; echo "the demo did not start" >&2; return 1; }
    sleep 1
  done
  echo "the demo did not answer within 600 s" >&2
  return 1
}

# Copies the demo's executable (demo folder $1) into folder $2 with the demo's settings, changed to listen on
# port $3 with connection reuse of pool size $4, plus any further lines for [database] in $5. The demo's
# admin listener is left out, or, given a port $6, moved there.
bench_service_copy() {
  local demo=$1 dir=$2 port=$3 pool=$4 extra=${5:-} admin=${6:-}
  mkdir -p "$dir"
  cp "$demo/bin/torvane-restapi" "$dir/"
  (umask 077; awk -v keep="$admin" '/^\[/ { skip = ($0 == "[admin]" && keep == "") } !skip' "$demo/bin/conf.ini" |
    sed -e "s/^listen_port=.*/listen_port=$port/" -e '/^pool_size=/d' -e '/^pool_min=/d' \
      -e "s/^\[database\]\$/[database]\npool_size=$pool${extra:+\n$extra}/" \
      -e "/^\[admin\]\$/,/^\[/ s/^port=.*/port=$admin/" >"$dir/conf.ini")
}

# The demo's database (demo folder $1), as its conf.ini names it, in PGHOST, PGPORT, PGDATABASE, PGUSER and
# PGPASSWORD (exported), its service role's password in zum_password, and the first user's keys in user_key
# and api_key.
bench_demo_env() {
  local demo=$1
  pg_port=$(awk -F= '/^\[database\]/{s=1} /^\[/{if($0!="[database]")s=0} s&&$1=="port"{print $2}' "$demo/bin/conf.ini")
  export PGHOST=127.0.0.1 PGPORT=$pg_port PGDATABASE=velnor PGUSER=postgres
  PGPASSWORD=$(sed -n 's/^postgres=//p' "$demo/secrets")
  export PGPASSWORD
  zum_password=$(sed -n 's/^zum=//p' "$demo/secrets")
  read -r user_key api_key _ < <("$root/tools/demo-data/demo-data.sh" --keys | head -n 1)
}
