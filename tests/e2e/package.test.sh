#!/usr/bin/env bash
# The Debian package end to end: made with CPack, checked with lintian and systemd-analyze, installed with dpkg -i
# on this machine, its documents, the unit's alias and the command on PATH checked, the installed executable
# started as torvane (no systemd runs here) against the demo data through /etc/torvane-restapi/conf.ini, a
# certificate reloaded with SIGHUP, and dpkg --purge leaving nothing of the package but the system user and what
# an administrator added under /etc/torvane-restapi.
#   package.test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped)
# Whatever happens, the package is purged again before the script ends, and what purge keeps (the user, the key
# this test adds) is removed: the machine is shared.
set -euo pipefail
root=$1 build=$2
skip() { echo "skipped: $*"; exit 77; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps setpriv openssl curl psql; do
  command -v "$tool" >/dev/null || skip "no $tool here"
done
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
[ -n "${WEBAPI_TEST_PGHOST:-}" ] || skip "no test PostgreSQL (scripts/test.sh provides one)"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' torvane-restapi 2>/dev/null || true)
[ -z "$status" ] || [ "${status:1:1}" = n ] || skip "torvane-restapi is on this machine already ($status); left alone"
! getent passwd torvane >/dev/null || skip "a user torvane exists already; left alone"
! getent group torvane >/dev/null || skip "a group torvane exists already; left alone"
[ ! -e /etc/torvane-restapi ] || skip "/etc/torvane-restapi exists already; left alone"
. "$root/scripts/lib/servers.sh"

work=$(mktemp -d /tmp/webapi-package-e2e.XXXXXX)
chmod 755 "$work"
installed=0 touched=0 pid="" db=""
export PGHOST=$WEBAPI_TEST_PGHOST PGPORT=$WEBAPI_TEST_PGPORT PGUSER=$WEBAPI_TEST_PGUSER PGDATABASE=postgres
fail() {
  echo "FAIL: $*"
  for f in "$work"/svc.out /var/log/torvane-restapi/error.txt /var/log/torvane-restapi/access_*.txt; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
  done
  exit 1
}
# dpkg waits for nobody: another developer's apt-get may hold its lock for a while.
dpkg_run() {
  local out
  for _ in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then echo "$out"; return 0; fi
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 2
  done
  echo "$out"
  return 1
}
# The package configured again, as dpkg does on an upgrade (deb-systemd-helper acts only when called by dpkg).
reconfigure() {
  DPKG_MAINTSCRIPT_PACKAGE=torvane-restapi DPKG_MAINTSCRIPT_NAME=postinst \
    /var/lib/dpkg/info/torvane-restapi.postinst configure "$version" >"$work/reconfigure.log" 2>&1 ||
    { cat "$work/reconfigure.log"; fail "postinst configure $*"; }
}
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; fi
  if [ "$installed" -eq 1 ]; then dpkg_run --purge torvane-restapi >/dev/null || echo "WARNING: purge failed"; fi
  # What purge keeps, and none of it was here before (checked above).
  if [ "$touched" -eq 1 ]; then
    rm -rf /etc/torvane-restapi
    if getent passwd torvane >/dev/null; then deluser --system --quiet torvane >/dev/null 2>&1 || userdel torvane || true; fi
    if getent group torvane >/dev/null; then delgroup --system --quiet torvane >/dev/null 2>&1 || groupdel torvane || true; fi
  fi
  [ -z "$db" ] || psql -X -q -c "drop database if exists $db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

version=$("$build/torvane-restapi" --version | awk '{print $2}')
cmake --build "$build" --target webapi_default_conf webapi_package_docs >/dev/null
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/pkg/torvane-restapi_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/pkg")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libssl3 libpq5 libpaho-mqttpp3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "package: $(basename "$deb"), Depends: $depends"

if command -v lintian >/dev/null; then
  # Clean of warnings too (a command on PATH without a manual page would be one); the notes are shown.
  lintian --fail-on error,warning -I --pedantic "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors or warnings"; }
  echo "lintian:"; sed 's/^/  /' "$work/lintian.log"
else
  echo "lintian not installed: not checked"
fi

dpkg-deb -x "$deb" "$work/x"
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=yes "$work/x/lib/systemd/system/TorvaneRestAPISVC.service" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
  echo "systemd-analyze security --offline=yes: exposure $exposure"
  # Every key known and well-formed: systemd names such faults by file and line (verify wants the ExecStart file
  # to exist: the built one stands in; the manual page it names is checked once installed).
  sed "s|^ExecStart=.*|ExecStart=$build/torvane-restapi|" "$work/x/lib/systemd/system/TorvaneRestAPISVC.service" \
    >"$work/TorvaneRestAPISVC.service"
  verify=$(systemd-analyze verify --man=no "$work/TorvaneRestAPISVC.service" 2>&1 || true)
  ! grep -E '\.service:[0-9]+:' <<<"$verify" || fail "systemd-analyze verify finds faults in the unit"
fi

dpkg -L torvane-restapi >/dev/null 2>&1 && fail "already installed"
installed=1 touched=1
dpkg_run -i "$deb" >"$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg -i"; }
lib=/usr/lib/torvane-restapi etc=/etc/torvane-restapi logs=/var/log/torvane-restapi
[ "$(readlink $lib/conf.ini)" = $etc/conf.ini ] || fail "conf.ini is not the link to $etc"
[ "$(readlink $lib/log)" = $logs ] || fail "log is not the link to $logs"
[ "$(stat -c '%a %U %G' $etc/conf.ini)" = "640 root torvane" ] || fail "conf.ini is $(stat -c '%a %U %G' $etc/conf.ini)"
[ "$(stat -c '%U' $logs)" = torvane ] || fail "$logs belongs to $(stat -c %U $logs)"
grep -qx $etc/conf.ini /var/lib/dpkg/info/torvane-restapi.conffiles || fail "conf.ini is no conffile"
[ -L /etc/systemd/system/multi-user.target.wants/TorvaneRestAPISVC.service ] || fail "the unit is not enabled"
[ "$($lib/torvane-restapi --version)" = "torvane-restapi $version" ] || fail "--version"
files=$(dpkg -L torvane-restapi)

# The documents, each as its source holds it: prose over 4 KiB gzipped (gzip -9n, as debhelper does), small
# files, the JSON files and the example settings as they are.
doc=/usr/share/doc/torvane-restapi
for src in "$root/README.md" "$root"/docs/*.md "$root"/docs/*.json "$root/docs/conf.ini.example"; do
  name=$(basename "$src")
  if [ "$(stat -c %s "$src")" -gt 4096 ] && [[ $name == *.md ]]; then
    shipped=$doc/$name.gz other=$doc/$name
    [ -f "$shipped" ] && zcat "$shipped" | cmp -s - "$src" || fail "$shipped is not $src gzipped"
  else
    shipped=$doc/$name other=$doc/$name.gz
    cmp -s "$shipped" "$src" || fail "$shipped is not $src as it is"
  fi
  [ ! -e "$other" ] || fail "$other is shipped too"
  [ "$(stat -c '%a %U' "$shipped")" = "644 root" ] || fail "$shipped is $(stat -c '%a %U' "$shipped")"
done
for f in copyright changelog.gz; do [ -f "$doc/$f" ] || fail "no $doc/$f"; done
zcat /usr/share/man/man8/torvane-restapi.8.gz | grep -q '^\.TH TORVANE-RESTAPI 8 .*'"$version" ||
  fail "no manual page of this version"
# The unit's Documentation= names it; man finds it by that name.
grep -qx 'Documentation=man:torvane-restapi(8) file:/usr/share/doc/torvane-restapi/' \
  /lib/systemd/system/TorvaneRestAPISVC.service || fail "the unit names no documentation"
if command -v man >/dev/null; then
  [ "$(man -w 8 torvane-restapi 2>&1)" = /usr/share/man/man8/torvane-restapi.8.gz ] || fail "man finds no torvane-restapi(8)"
fi

# The package's name reaches the unit once it is enabled: systemd's alias link, made by the package's enable
# and named in its state, so that a disable and a purge remove it again.
units=/etc/systemd/system alias=/etc/systemd/system/torvane-restapi.service
[ "$(readlink $alias)" = /lib/systemd/system/TorvaneRestAPISVC.service ] || fail "no alias link $alias"
[ "$(systemctl is-enabled torvane-restapi.service 2>&1)" = alias ] || fail "systemctl does not take the alias"
if [ -d /run/systemd/system ]; then
  # Running or not (it may lack its database here): 4 would be "no such unit".
  rc=0
  systemctl status --no-pager torvane-restapi >"$work/status.out" 2>&1 || rc=$?
  [ "$rc" != 4 ] && grep -q 'TorvaneRestAPISVC.service' "$work/status.out" ||
    fail "systemctl status torvane-restapi: exit $rc, $(cat "$work/status.out")"
fi
# An upgrade from a release whose unit had no alias: the operator's enabled unit gets it.
state=/var/lib/systemd/deb-systemd-helper-enabled
rm $alias $state/torvane-restapi.service
sed -i '\|torvane-restapi.service|d' $state/TorvaneRestAPISVC.service.dsh-also
reconfigure
[ -L $alias ] || fail "configuring again did not add the alias to the enabled unit"
# Disabled by the operator, it stays disabled, alias and all; enabled again, both links are back.
systemctl disable TorvaneRestAPISVC.service >/dev/null 2>&1 || fail "systemctl disable"
[ ! -e $alias ] && [ ! -L $alias ] && [ ! -L $units/multi-user.target.wants/TorvaneRestAPISVC.service ] ||
  fail "systemctl disable left a link"
reconfigure
[ ! -L $alias ] || fail "configuring again enabled the disabled unit"
systemctl enable TorvaneRestAPISVC.service >/dev/null 2>&1 || fail "systemctl enable"
[ -L $alias ] && [ -L $units/multi-user.target.wants/TorvaneRestAPISVC.service ] || fail "systemctl enable"

# On PATH, from any folder, the link runs the installed executable.
sbin=/usr/sbin/torvane-restapi
[ "$(readlink -f $sbin)" = $lib/torvane-restapi ] || fail "$sbin leads to $(readlink -f $sbin)"
onpath() { (cd / && PATH=/usr/sbin:/usr/bin:/bin torvane-restapi "$@"); }
[ "$(onpath --version)" = "torvane-restapi $version" ] || fail "torvane-restapi --version from PATH"
rc=0
help=$(onpath --help 2>"$work/help.err") || rc=$?
[ "$rc" = 0 ] && [ ! -s "$work/help.err" ] && grep -q '^usage: torvane-restapi ' <<<"$help" ||
  fail "--help: exit $rc, $(cat "$work/help.err")"
grep -qx "conf.ini, log/ and error.txt are kept beside the executable, in $lib/" <<<"$help" ||
  fail "--help does not name $lib: $help"
rc=0
onpath --no-such-switch >"$work/bad.out" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "an unknown switch exited $rc"
# -install is for a copied executable: here it says what to do instead and writes no second unit.
rc=0
onpath -install >"$work/install.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q 'systemctl enable TorvaneRestAPISVC.service' "$work/install.out" ||
  fail "-install on the package: exit $rc, $(cat "$work/install.out")"
[ ! -e $units/TorvaneRestAPISVC.service ] || fail "-install wrote $units/TorvaneRestAPISVC.service"

# The demo installation in a database of its own on the test server.
db=webapi_pkg_$$
psql -X -q -v ON_ERROR_STOP=1 -c "create database $db" >/dev/null
PGDATABASE=$db psql -X -q -v ON_ERROR_STOP=1 -f "$root/db/schema.sql" >/dev/null
PGDATABASE=$db "$root/tools/demo-data/demo-data.sh" --machines 4 --days 1 2>/dev/null
read -r user_key api_key _ < <(PGDATABASE=$db "$root/tools/demo-data/demo-data.sh" --keys | head -n 1)

# A certificate the service account may read, as an operator would hand it one.
tls=$work/tls
mkdir "$tls" && chmod 755 "$tls"
make_cert() {  # make_cert NAME
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/$1.key" -out "$tls/$1.csr" \
    -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile "$tls/san.ext" -out "$tls/$1.pem" 2>/dev/null
  chgrp torvane "$tls/$1.key" && chmod 640 "$tls/$1.key"
}
printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/san.ext"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -days 2 -subj /CN=webapi-package-test-ca 2>/dev/null
make_cert first
make_cert second
cp "$tls/first.pem" "$tls/server.pem" && cp -p "$tls/first.key" "$tls/server.key"

port=$(free_port)
admin_port=$(free_port)
# Written through the link as an operator would edit it: the file keeps its owner and mode.
cat >$lib/conf.ini <<INI
[database]
hostname=$PGHOST
port=$PGPORT
database=$db
username=$PGUSER
password=
[mqtt]
client_id=
port=${WEBAPI_TEST_MQTT_PORT:-1883}
hostname=127.0.0.1
username=torvane
password=
use_ssl=0
[http]
only_ssl=1
listen_port=$port
ssl_cert_path=$tls/server.pem
ssl_key_path=$tls/server.key
ssl_root_path=$tls/ca.pem
[admin]
port=$admin_port
INI
[ "$(stat -c '%a %U %G' $etc/conf.ini)" = "640 root torvane" ] || fail "editing changed conf.ini's mode"
# Through the link on PATH the check reads these settings: beside the real executable, not beside the link.
rc=0
check=$(onpath --check-config 2>"$work/check.err") || rc=$?
[ "$rc" = 0 ] || fail "--check-config from PATH exited $rc: $(cat "$work/check.err")"
grep -qx "; settings read from $lib/conf.ini" <<<"$check" && grep -qx "listen_port=$port" <<<"$check" ||
  fail "--check-config from PATH read other settings: $check"
[ ! -e /usr/sbin/conf.ini ] || fail "--check-config wrote /usr/sbin/conf.ini"

# As the unit would run it: the service account, no supplementary groups, from no particular folder.
(cd / && exec setpriv --reuid=torvane --regid=torvane --init-groups -- $lib/torvane-restapi) >"$work/svc.out" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
  curl -s -o /dev/null "http://127.0.0.1:$admin_port/live" && break
  kill -0 "$pid" 2>/dev/null || fail "the service ended at start"
  sleep 0.2
done
served() { openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -noout -fingerprint; }
fingerprint() { openssl x509 -noout -fingerprint -in "$tls/$1.pem"; }
code=$(curl -s --cacert "$tls/ca.pem" -o "$work/body" -w '%{http_code}' "https://127.0.0.1:$port/api/v1/$user_key/$api_key/info")
[ "$code" = 200 ] || fail "info answered $code"
head -c 2 "$work/body" | grep -q '^\[{' || fail "info answered no machines: $(head -c 200 "$work/body")"
[ "$(curl -s "http://127.0.0.1:$admin_port/live")" = "{\"status\":\"ok\",\"version\":\"$version\"}" ] || fail "/live"
# Read whole first: grep -q stops at its match, and curl, cut short, would fail the pipe.
metrics=$(curl -s "http://127.0.0.1:$admin_port/metrics")
grep -qx "torvane_build_info{version=\"$version\"} 1" <<<"$metrics" || fail "no torvane_build_info"
[ "$(served)" = "$(fingerprint first)" ] || fail "the first certificate is not the one served"

# A renewed certificate, taken on SIGHUP without a restart.
cp "$tls/second.pem" "$tls/server.pem" && cp -p "$tls/second.key" "$tls/server.key"
kill -HUP "$pid"
for _ in $(seq 1 50); do [ "$(served)" = "$(fingerprint second)" ] && break; sleep 0.2; done
[ "$(served)" = "$(fingerprint second)" ] || fail "SIGHUP did not bring the renewed certificate"
code=$(curl -s --cacert "$tls/ca.pem" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/api/v1/$user_key/$api_key/info")
[ "$code" = 200 ] || fail "after the reload info answered $code"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || fail "the service stopped with $rc"
log=$(ls $logs/access_*.txt)
[ "$(stat -c %U "$log")" = torvane ] || fail "the access log belongs to $(stat -c %U "$log")"
grep -q 'TLS certificate reloaded from' "$log" || fail "no reload line in the log"
tail -n 1 "$log" | grep -q 'Service stopped' || fail "the log does not end with Service stopped"

# The settings made a link by an administrator: configuring again sets the link, never what it points to.
install -m 0600 -o nobody /dev/null "$work/elsewhere"
mv $etc/conf.ini "$work/conf.ini.saved"
ln -s "$work/elsewhere" $etc/conf.ini
reconfigure "with conf.ini a link"
[ "$(stat -c '%a %U %G' "$work/elsewhere")" = "600 nobody root" ] ||
  fail "the link's target became $(stat -c '%a %U %G' "$work/elsewhere")"
rm $etc/conf.ini
mv "$work/conf.ini.saved" $etc/conf.ini

# A key an administrator keeps beside the settings, as docs/operations.md suggests, readable by the service's group.
install -d -m 0750 -g torvane $etc/tls
install -m 0640 -g torvane "$tls/second.key" $etc/tls/server.key

# Purge: nothing of the package, its settings, logs or systemd state is left; the key and the system user are,
# and purge says so.
dpkg_run --purge torvane-restapi >"$work/purge.log" || { cat "$work/purge.log"; fail "dpkg --purge"; }
installed=0
echo "dpkg --purge:"; sed 's/^/  /' "$work/purge.log"
left=()
while read -r f; do
  [ -d "$f" ] && continue  # shared folders (/usr, /lib/systemd/system, the /lib link) stay
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <<<"$files"
for f in $lib $etc/conf.ini $logs /usr/share/doc/torvane-restapi /var/lib/systemd/deb-systemd-helper-enabled/TorvaneRestAPISVC.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/TorvaneRestAPISVC.service \
  /etc/systemd/system/multi-user.target.wants/TorvaneRestAPISVC.service /etc/systemd/system/TorvaneRestAPISVC.service \
  $alias $state/torvane-restapi.service; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
left+=($(ls /var/lib/dpkg/info/torvane-restapi.* 2>/dev/null || true))
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
[ "$(find $etc -mindepth 1 | sort | tr '\n' ' ')" = "$etc/tls $etc/tls/server.key " ] ||
  fail "$etc holds: $(find $etc -mindepth 1 | tr '\n' ' ')"
cmp -s "$tls/second.key" $etc/tls/server.key || fail "the kept key changed"
getent passwd torvane >/dev/null || fail "purge removed the system user torvane"
getent group torvane >/dev/null || fail "purge removed the group torvane"
[ "$(stat -c %G $etc/tls/server.key)" = torvane ] || fail "the key lost its group"
grep -q "kept $etc" "$work/purge.log" && grep -q "  $etc/tls/server.key" "$work/purge.log" ||
  fail "purge does not name what it kept: $(cat "$work/purge.log")"
grep -q "kept the system user torvane" "$work/purge.log" || fail "purge does not say it kept the user"
echo "ok"
