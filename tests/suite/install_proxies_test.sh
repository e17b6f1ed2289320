#!/bin/sh
# scripts/install_build_tools.sh's proxies group on a machine that has them
# all: run by a user without privileges (nobody, as root), it finds nothing
# missing and ends with 0; and the step that follows an installation stops
# and disables both proxies' services, with systemd and with sysvinit,
# through stub commands that record what they were asked.
# Usage: install_proxies_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_proxies_test: $*" >&2; exit 1; }

# The script and the pins it reads, where any user may read them (the
# checkout may be in a folder only root can enter).
mkdir -p "$work/tree/scripts" "$work/tree/tests/packaging/kubernetes_schema"
cp "$source/scripts/install_build_tools.sh" "$work/tree/scripts/"
cp "$source"/tests/packaging/kubernetes_schema/package*.json "$work/tree/tests/packaging/kubernetes_schema/"
chmod -R a+rX "$work"
as_user=
[ "$(id -u)" -ne 0 ] || as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
status=0
(cd "$work/tree" && $as_user scripts/install_build_tools.sh proxies) \
  >"$work/said" 2>&1 || status=$?
cat "$work/said"
[ "$status" -eq 0 ] || fail "the proxies group, all installed, ended with $status"
! grep -q 'Missing' "$work/said" || fail "the proxies group, all installed, says something is missing"

# Stubs first in PATH, each writing its name and words to the log.
mkdir "$work/bin" "$work/systemd" "$work/init.d"
for stub in systemctl service update-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$work/asked" >"$work/bin/$stub"
  chmod +x "$work/bin/$stub"
done
touch "$work/init.d/haproxy" "$work/init.d/nginx" "$work/init.d/xinetd"
stop() {
  : >"$work/asked"
  PATH="$work/bin:$PATH" "$source/scripts/stop_proxy_services.sh" ||
    fail "the services' step ended with $?"
  sort "$work/asked"
}
expect() {
  printf '%s\n' "$@" | sort | diff - "$work/stopped" >&2 ||
    fail "$1...: the services' step asked otherwise (< expected, > asked)"
}
ECHO_SYSTEMD_RUN=$work/systemd ECHO_INIT_D=$work/init.d stop >"$work/stopped"
expect "systemctl disable --now haproxy" "systemctl disable --now nginx" \
  "systemctl disable --now xinetd"
ECHO_SYSTEMD_RUN=$work/none ECHO_INIT_D=$work/init.d stop >"$work/stopped"
expect "service haproxy stop" "update-rc.d haproxy disable" \
  "service nginx stop" "update-rc.d nginx disable" \
  "service xinetd stop" "update-rc.d xinetd disable"
echo "install_proxies_test: passed"
