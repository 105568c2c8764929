# Throwaway PostgreSQL clusters and mosquitto brokers on loopback, for the tests, the demo and the benchmarks.
# Source this file; every function takes the folder that holds the server's files.

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

# A free TCP port on 127.0.0.1, below the range handed out for outgoing connections.
free_port() {
  local port tries=0
  while [ $tries -lt 200 ]; do
    port=$(( 20000 + RANDOM % 12000 ))
    if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
  done
  echo "no free port found" >&2
  return 1
}

# Runs a command as the postgres user when we are root (PostgreSQL refuses to run as root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_start DIR PORT [PASSWORD]: creates the cluster in DIR/data when missing, then starts it on
# 127.0.0.1:PORT, its socket in DIR (kept 0700, for its owner alone). With PASSWORD, a new cluster asks every
# connection for a password (scram-sha-256) from its first moment, and the superuser postgres has PASSWORD.
# Without, it trusts every connection: only for the tests' and benchmarks' throwaway clusters, which live for
# one run on a random port and hold nothing of value.
pg_start() {
  local dir=$1 port=$2 password=${3:-}
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    local auth=(--auth=trust)
    if [ -n "$password" ]; then
      # initdb reads the password from a file, readable by the cluster's owner alone and gone once it is read.
      as_pg sh -c 'umask 077; cat >"$1"' sh "$dir/pwfile" <<<"$password"
      auth=(--auth=scram-sha-256 --pwfile="$dir/pwfile")
    fi
    as_pg "$PG_BIN/initdb" -D "$dir/data" -U postgres "${auth[@]}" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { rm -f "$dir/pwfile"; cat "$dir/initdb.log" >&2; return 1; }
    rm -f "$dir/pwfile"
  fi
  as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=400 -c fsync=off" start >/dev/null ||
    { cat "$dir/server.log" >&2; return 1; }
}

pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

# mqtt_start DIR PORT [MAX_BYTES] [LINES]: a mosquitto broker on 127.0.0.1:PORT that accepts anonymous clients
# and, given MAX_BYTES, drops publications with longer payloads; LINES are further lines of its configuration.
mqtt_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
${3:+message_size_limit $3}
${4:-}
CONF
  if [ "$(id -u)" -eq 0 ]; then chown -R mosquitto: "$dir" 2>/dev/null || true; fi
  mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  echo $! >"$dir/mosquitto.pid"
  local i
  for i in $(seq 1 100); do
    if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    if ! kill -0 "$(cat "$dir/mosquitto.pid")" 2>/dev/null; then
      cat "$dir/mosquitto.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "mosquitto did not start listening on $port" >&2
  return 1
}

mqtt_stop() {
  local dir=$1 pid
  [ -f "$dir/mosquitto.pid" ] || return 0
  pid=$(cat "$dir/mosquitto.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/mosquitto.pid"
}

# servers_start DIR: a PostgreSQL in DIR/pg and a broker in DIR/mqtt on free ports, which it leaves in pg_port
# and mqtt_port. servers_stop DIR stops both (safe when either never started).
servers_start() {
  pg_port=$(free_port)
  pg_start "$1/pg" "$pg_port"
  mqtt_port=$(free_port)
  mqtt_start "$1/mqtt" "$mqtt_port"
}

servers_stop() {
  pg_stop "$1/pg"
  mqtt_stop "$1/mqtt"
}

# service_conf FILE PG_PORT HTTP_PORT [MQTT_PORT] [EXTRA]: a conf.ini for the service on the demo database
# "velnor" of a throwaway cluster (user postgres, no password); EXTRA lines (such as "pool_size=4") go into
# [database] and may open further sections.
service_conf() {
  cat >"$1" <<INI
[database]
hostname=127.0.0.1
port=$2
database=velnor
username=postgres
password=
${5:-}
[mqtt]
hostname=127.0.0.1
port=${4:-1883}
[http]
listen_port=$3
only_ssl=0
INI
}
