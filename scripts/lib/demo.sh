# The pieces scripts/demo.sh and scripts/cluster.sh share: the build, the private database with the demo data,
# the simulated fleet, the service's conf.ini and the keys with ready curl lines.
# Source after scripts/lib/servers.sh, with `root` set to the project and `say` and `die` defined.

# The superuser's password goes to the commands that talk to the database, and to no other child.
psql_q() { PGPASSWORD=$pg_password psql -X -q -v ON_ERROR_STOP=1 "$@"; }
demo_data() { PGPASSWORD=$pg_password "$root/tools/demo-data/demo-data.sh" "$@"; }

# build_service BUILD: the executable and the simulated fleet into BUILD (configured Release when new).
build_service() {
  local build=$1 targets=(torvane-restapi)
  say "building into $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  if [ -d "$root/tools/fleet-sim" ]; then targets+=(fleet-sim); fi
  # A build folder configured before a tool was added does not know its target yet: configure again, once.
  if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/demo-build.log" 2>&1; then
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/demo-build.log" 2>&1 ||
      { tail -n 40 "$build/demo-build.log" >&2; die "the build failed (full log: $build/demo-build.log)"; }
  fi
}

# pg_home DIR NAME: the folder of the cluster NAME of the folder DIR. PostgreSQL runs as the postgres user
# when we are root, and must reach it: a project under a private home (/root) is out of its reach, so the
# cluster then lives in /var/lib, named after DIR.
pg_home() {
  local dir=$1 name=$2 home
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$dir"; then
    home=/var/lib/torvane-demo/$(printf '%s' "$dir" | md5sum | cut -c1-12)
    mkdir -p "$home"
    chmod 755 "$home"
    say "postgres cannot reach $dir; the cluster lives in $home/$name"
    echo "$home/$name"
  else
    echo "$dir/$name"
  fi
}

# demo_secrets PG_DIR DIR: the passwords of the roles postgres and zum in pg_password and zum_password, made
# once (random) and kept in DIR/secrets, readable by us alone.
demo_secrets() {
  local pg_dir=$1 dir=$2 secrets=$2/secrets
  if [ -f "$pg_dir/data/PG_VERSION" ]; then
    [ -f "$secrets" ] ||
      die "the cluster in $pg_dir asks for passwords but $secrets is gone; delete $dir (and $pg_dir) to start over"
    # An older script made its clusters open to every local user until it set the passwords.
    ! as_pg grep -qs '^[^#]*trust' "$pg_dir/data/pg_hba.conf" ||
      die "the cluster in $pg_dir trusts every local user; delete $dir (and $pg_dir) to start over"
  elif [ ! -f "$secrets" ]; then
    (umask 077; printf 'postgres=%s\nzum=%s\n' "$(openssl rand -hex 16)" "$(openssl rand -hex 16)" >"$secrets.new")
    mv "$secrets.new" "$secrets"
  fi
  pg_password=$(sed -n 's/^postgres=//p' "$secrets")
  zum_password=$(sed -n 's/^zum=//p' "$secrets")
  [ -n "$pg_password" ] && [ -n "$zum_password" ] || die "$secrets lacks a password; delete $dir (and $pg_dir)"
}

# demo_primary PG_DIR DIR MACHINES DAYS: starts the cluster in PG_DIR on a free port (made when missing, asking
# every connection for a password from the start) and readies it with demo_database; exports PGHOST, PGPORT,
# PGUSER and PGDATABASE (no password: psql_q and demo_data add it) and sets pg_port, pg_password, zum_password
# and started_pg.
demo_primary() {
  local pg_dir=$1 reused=0
  demo_secrets "$pg_dir" "$2"
  pg_port=$(free_port)
  [ -f "$pg_dir/data/PG_VERSION" ] && reused=1
  started_pg=1
  pg_start "$pg_dir" "$pg_port" "$pg_password"
  export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres PGDATABASE=velnor
  if [ "$reused" -eq 1 ]; then say "reusing the cluster in $pg_dir (port $pg_port)"; else say "new cluster in $pg_dir"; fi
  demo_database "$@"
}

# demo_database PG_DIR DIR MACHINES DAYS: readies the running cluster (PGHOST, PGPORT, PGUSER and PGDATABASE
# exported, pg_password and zum_password set) for the service: the read-only role zum, the schema and a demo
# installation, generated again when its history ends more than 15 minutes ago.
demo_database() {
  local dir=$2 machines=$3 days=$4
  # The role zum in a statement of its own, made when missing (a first run cut short may have left it out).
  # The password goes in on standard input: a command line is visible to every local user (it is hexadecimal,
  # nothing to quote).
  psql_q -d postgres <<SQL
select format('create role zum login password %L', '$zum_password')
 where not exists (select 1 from pg_roles where rolname = 'zum') \gexec
SQL
  if [ "$(psql_q -d postgres -At -c "select count(*) from pg_database where datname = 'velnor'")" = 0 ]; then
    say "loading the schema and a demo installation ($machines machines, $days days)"
    psql_q -d postgres -c "create database velnor"
    psql_q -f "$root/db/schema.sql" >/dev/null
    # The service only reads: its role may do nothing else.
    psql_q <<'SQL'
grant connect on database velnor to zum;
grant usage on schema public to zum;
grant select on all tables in schema public to zum;
SQL
    demo_data --machines "$machines" --days "$days"
    date +%s >"$dir/history-time"
  elif [ $(($(date +%s) - $(cat "$dir/history-time" 2>/dev/null || echo 0))) -gt 900 ]; then
    # Date words look at the last hour and days: an old history would answer lasthour with little or nothing.
    say "the history ends more than 15 minutes ago; generating it again up to now (keys stay)"
    demo_data --machines "$machines" --days "$days"
    date +%s >"$dir/history-time"
  fi
}

# fleet_start BUILD DIR MQTT_PORT: the simulated fleet answering on the broker for every machine of the
# database; sets sim_pid (empty when the build has no fleet-sim). Its log is DIR/fleet-sim.log.
fleet_start() {
  local build=$1 dir=$2 mqtt_port=$3 serials
  sim_pid=""
  serials=$(psql_q -At -c "select string_agg(tsensor_id, ',' order by tsensor_id) from tsensor")
  if [ ! -x "$build/fleet-sim" ]; then
    say "no tools/fleet-sim in this build: currentstate will find no machine answering"
    return 0
  fi
  "$build/fleet-sim" --host 127.0.0.1 --port "$mqtt_port" --serials "$serials" >"$dir/fleet-sim.log" 2>&1 &
  sim_pid=$!
  # It says "ready" once it listens; the service should find the fleet answering from its first request.
  for _ in $(seq 1 100); do
    grep -qs '^ready' "$dir/fleet-sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$dir/fleet-sim.log" >&2; die "fleet-sim did not start"; }
    sleep 0.1
  done
  say "fleet-sim answers for $(tr ',' '\n' <<<"$serials" | wc -l) machines on mosquitto 127.0.0.1:$mqtt_port"
}

# service_start EXE OUT PORT [PREFIX...]: starts EXE (its conf.ini beside it) in the background, through PREFIX
# when given (taskset ...), its output in OUT; sets svc_pid and returns once it answers on PORT.
service_start() {
  local exe=$1 out=$2 port=$3
  shift 3
  "$@" "$exe" >"$out" 2>&1 &
  svc_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$svc_pid" 2>/dev/null || { cat "$out" >&2; die "the service did not start (its output: $out)"; }
    sleep 0.1
  done
  die "the service does not answer on port $port (its output: $out)"
}

# write_conf FILE LISTEN_PORT ADMIN_PORT DB_HOSTS DB_PORTS MQTT_PORT [DATABASE_LINES] [HTTP_LINES] [MQTT_LINES]:
# the service's conf.ini (mode 600: it holds zum's password), with extra lines for [database], [http], [mqtt].
# The service listens on 127.0.0.1 alone: the demo's keys are printed, no secret.
write_conf() {
  local file=$1 port=$2 admin_port=$3 hosts=$4 ports=$5 mqtt_port=$6 db_lines=${7:-} http_lines=${8:-}
  local mqtt_lines=${9:-}
  rm -f "$file"
  (umask 077; cat >"$file") <<INI
[database]
hostname=$hosts
port=$ports
database=velnor
username=zum
password=$zum_password
$db_lines
[mqtt]
client_id=
port=$mqtt_port
hostname=127.0.0.1
username=torvane
password=
use_ssl=0
$mqtt_lines
[http]
only_ssl=0
listen_port=$port
address=127.0.0.1
ssl_cert_path=
ssl_key_path=
ssl_root_path=
$http_lines
[admin]
port=$admin_port
address=127.0.0.1
INI
}

# print_keys PORT: the demo keys and a ready curl line for every resource, through 127.0.0.1:PORT.
print_keys() {
  local port=$1 user_key api_key offset base
  read -r user_key api_key offset _ < <(demo_data --keys | head -n 1)
  base="http://127.0.0.1:$port/api/v1/$user_key/$api_key"
  cat <<TEXT

Demo keys (user key, API key, time zone offset in hours, machines):
$(demo_data --keys | sed 's/^/  /')

Try (user on UTC$offset):
  curl -s '$base'
  curl -s '$base/taglist'
  curl -s '$base/summary?lasthour'
  curl -s '$base/summary?last24hours&changedonly&tagid=99'
  curl -s '$base/message?last24hours'
  curl -s '$base/alarm?last7days'
  curl -s '$base/consolidated?hourly&today'
  curl -s '$base/consolidated?daily&last7days'
  curl -s '$base/overallactive'
  curl -s '$base/totalpulses'
  curl -s '$base/currentstate'
  curl -s -u '$user_key:$api_key' 'http://127.0.0.1:$port/api/v1/info'
TEXT
}
