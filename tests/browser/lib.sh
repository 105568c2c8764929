# What both browser tests need before they start. Source with root, say and die set.
. "$root/scripts/lib/servers.sh"
. "$root/scripts/lib/demo.sh"

# browser_ready BUILD: the service built there, Debian's chromium (installed when missing) and python3, which
# serves the pages.
browser_ready() {
  [ -x "$1/torvane-restapi" ] || die "no $1/torvane-restapi: build it first"
  if ! command -v chromium >/dev/null; then
    say "installing Debian's chromium"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq chromium >/dev/null
  fi
  command -v python3 >/dev/null || die "python3 serves the page; install it"
}
