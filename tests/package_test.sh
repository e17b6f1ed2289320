#!/bin/sh
# Packs the build tree into a .deb, checks its fields and files, installs it
# into a scratch root, and has the installed echo_bench check one echo of
# the installed echo_server; also echo_bench's --help and its exit status
# when the connection is refused.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid; rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
echo "$(basename "$deb")"
dpkg-deb -f "$deb" Package Version Maintainer Depends
[ "$(dpkg-deb -f "$deb" Package)" = echo-server ] || fail "package name"
dpkg-deb -f "$deb" Version | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$' || fail "version"
dpkg-deb -f "$deb" Maintainer | grep -q '<.*@.*>' || fail "maintainer"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "computed dependencies"
dpkg-deb -f "$deb" Description | grep -q 'echo server' || fail "description"
contents=$(dpkg-deb -c "$deb")
for program in echo_server echo_bench; do
  echo "$contents" | grep -q " \./usr/bin/$program\$" || fail "no /usr/bin/$program"
done

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin
"$bin/echo_bench" --help | grep -q '^usage: echo_bench' || fail "--help"
status=0
"$bin/echo_bench" --port 1 --seconds 0.1 2>/dev/null || status=$?
[ $status -eq 2 ] || fail "a refused connection gave exit status $status, not 2"

"$bin/echo_server" >"$work/console" &
pid=$!
tries=0
until grep -q 'MASCARA SELECT' "$work/console"; do
  tries=$((tries + 1))
  [ $tries -le 100 ] && kill -0 $pid 2>/dev/null || fail "the installed server did not start"
  sleep 0.1
done
"$bin/echo_bench" --mode pingpong --size 100 --seconds 0.2 --warmup 0 ||
  fail "the installed server did not echo"
grep -q '^LO QUE MANDA EL CLIENTE DEL SOCKET' "$work/console" || fail "no data line"
echo "package_test: installed, started and echoed"
