#!/bin/sh
# Packs the build tree into a .deb, checks its fields and files, has lintian
# check it, installs it into a scratch root, checks the manual pages, the
# service unit (its syntax and its sandbox's exposure) and the documents,
# and has the installed echo_bench check one echo of the installed
# echo_server and search its capacity up to 2000 a second, and the
# installed echo_bench_plot draw its latencies and the search; also
# echo_bench's --help and its exit status when the connection is refused. A package for another architecture (ARCH, as
# Debian names it) has its programs run by RUNNER (qemu's user mode).
# Usage: package_test.sh BUILD_DIR [ARCH [RUNNER]]
set -eu
. "$(dirname "$0")/../support/wait_for_banner.sh"
build=$1
arch=${2:-$(dpkg --print-architecture)}
runner=${3:-}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid; rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
echo "$(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends
[ "$(dpkg-deb -f "$deb" Package)" = echo-server ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
dpkg-deb -f "$deb" Version | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$' || fail "version"
dpkg-deb -f "$deb" Maintainer | grep -q '<.*@.*>' || fail "maintainer"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "computed dependencies"
dpkg-deb -f "$deb" Depends | grep -q python3 || fail "no python3 for the plotter"
# The plotter's matplotlib is only recommended: nothing else needs it.
dpkg-deb -f "$deb" Depends | grep -q matplotlib && fail "matplotlib a dependency"
dpkg-deb -f "$deb" Recommends | grep -qx python3-matplotlib ||
  fail "python3-matplotlib not recommended"
dpkg-deb -f "$deb" Description | grep -q 'echo server' || fail "description"
contents=$(dpkg-deb -c "$deb")
for file in usr/bin/echo_server usr/bin/echo_bench usr/bin/echo_bench_plot \
  usr/share/man/man1/echo_server.1.gz usr/share/man/man1/echo_bench.1.gz \
  usr/share/man/man1/echo_bench_plot.1.gz \
  usr/share/man/es/man1/echo_server.1.gz usr/share/man/es/man1/echo_bench.1.gz \
  usr/share/man/es/man1/echo_bench_plot.1.gz \
  usr/share/doc/echo-server/copyright usr/share/doc/echo-server/changelog.gz \
  usr/lib/systemd/system/echo-server.service; do
  echo "$contents" | grep -q " \./$file\$" || fail "no /$file"
done
# Nothing enables or starts the service on install: no maintainer scripts.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq 'inst|rm' &&
  fail "the package has maintainer scripts"
# Every error or warning fails; information tags are shown only, but for
# the hardening ones: the programs must carry what every Debian package does.
tags=$(lintian --display-info --fail-on error,warning "$deb" 2>/dev/null) ||
  fail "lintian: $tags"
echo "$tags" | grep hardening- && fail "lintian: a program lacks hardening"

dpkg-deb -x "$deb" "$work/root"
root=$work/root
bin=$root/usr/bin
version=$(dpkg-deb -f "$deb" Version)

# PIE, stack protector, fortified calls, read-only relocations, immediate
# binding. (Debian 12's start files carry no control-flow marking, and a
# program with no large stack frame shows no stack-clash probe.)
for program in "$bin/echo_server" "$bin/echo_bench"; do
  hardening-check --nocfprotection "$program" ||
    fail "$(basename "$program") is not hardened"
done

# Both languages' pages, read as UTF-8 (the Spanish ones are), through
# groff with every warning, and through man as a reader gets them.
for page in "$root"/usr/share/man/man1/*.1.gz "$root"/usr/share/man/es/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -k -K utf-8 -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# Each page is its own language's source with the version filled in: a
# Spanish page made from the English source renders as well as any.
sources=$(cd "$(dirname "$0")/../../packaging" && pwd)
for place in "man1 $sources" "es/man1 $sources/es"; do
  set -- $place
  for page in echo_server.1 echo_bench.1 echo_bench_plot.1; do
    sed "s/@PROJECT_VERSION@/$version/g" "$2/$page.in" >"$work/expected"
    zcat "$root/usr/share/man/$1/$page.gz" | cmp -s - "$work/expected" ||
      fail "/usr/share/man/$1/$page.gz is not $2/$page.in"
  done
done
zcat "$root/usr/share/doc/echo-server/changelog.gz" | head -1 |
  grep -q "^echo-server ($version) " || fail "changelog version"
grep -q '^License: Expat' "$root/usr/share/doc/echo-server/copyright" ||
  fail "copyright"

# The unit, checked in the scratch root beside the system's own units,
# where its program and manual page are found.
unit=$root/usr/lib/systemd/system/echo-server.service
cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
# A line it cannot parse is only reported, and ignored: any report fails.
report=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  "$unit" 2>&1) && [ -z "$report" ] || fail "systemd-analyze verify: $report"
# Pinned to the exposure the README promises, 1.1, and to the five points
# it explains (what a server that answers on every interface needs): a
# protection lost shows as another point, or a higher score.
exposure=$(systemd-analyze security --offline=yes --threshold=11 "$unit") ||
  fail "the service's exposure is above 1.1: $(echo "$exposure" | tail -1)"
echo "$exposure" | tail -1
open=$(echo "$exposure" | sed -n 's/^✗ \([^ ]*\).*/\1/p' | LC_ALL=C sort | tr '\n' ' ')
[ "$open" = "DeviceAllow= IPAddressDeny= PrivateNetwork= RestrictAddressFamilies=~AF_(INET|INET6) RootDirectory=/RootImage= " ] ||
  fail "the service's exposed points are not the five the README explains: $open"

$runner "$bin/echo_bench" --help | grep -q '^usage: echo_bench' || fail "--help"
status=0
$runner "$bin/echo_bench" --port 1 --seconds 0.1 2>/dev/null || status=$?
[ $status -eq 2 ] || fail "a refused connection gave exit status $status, not 2"

$runner "$bin/echo_server" >"$work/console" &
pid=$!
wait_for_banner "$work/console" $pid 60 || fail "the installed server did not start"
for mode in pingpong stream connect; do
  $runner "$bin/echo_bench" --mode $mode --connections 3 --size 10000 \
    --seconds 0.3 --warmup 0 --histogram "$work/$mode.hgrm" ||
    fail "the installed server did not echo ($mode)"
done
# A short capacity search of the installed server, up to 2000 a second,
# with connections it serves (63 at most: a search on its own reckoning
# opens more where an emulated run's latencies are long). Emulated on a busy
# machine the tool or the server may be what it finds; what is checked is
# that the installed programs search to an answer, every byte right.
$runner "$bin/echo_bench" capacity --objective 'p99<=50ms' --most 2000 \
  --connections 32 --seconds 0.3 --warmup 0.1 --json >"$work/search.jsonl" ||
  fail "the installed echo_bench's search ended with status $?"
grep -Eq '^\{"answer": "(most|server|tool)", ' "$work/search.jsonl" ||
  fail "the installed echo_bench's search found no answer: $(tail -1 "$work/search.jsonl")"
grep -q '^LO QUE MANDA EL CLIENTE DEL SOCKET' "$work/console" || fail "no data line"

# The plotter is a Python script: whatever the package's architecture,
# this machine's Python 3 runs it.
"$bin/echo_bench_plot" --log-latency "$work/pingpong.hgrm" "$work/connect.hgrm" \
  -o "$work/latency.png" || fail "the installed echo_bench_plot drew nothing"
[ "$(head -c 8 "$work/latency.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "the installed echo_bench_plot wrote no PNG"
"$bin/echo_bench_plot" --capacity "$work/search.jsonl" -o "$work/search.png" ||
  fail "the installed echo_bench_plot drew no search"
[ "$(head -c 8 "$work/search.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "the installed echo_bench_plot wrote no PNG of the search"
echo "package_test: installed, started, echoed and drawn"
