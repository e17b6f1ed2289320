#!/bin/bash
# The container image and the Kubernetes manifest, with podman: builds the
# image's archive with scripts/package.sh oci, loads it, checks what is in
# it (both programs, hardened; the libraries they load; the licence texts;
# nothing else, so no shell), its size and settings; runs it as locked down
# as a cluster would (read-only, no capabilities, no new privileges) and
# checks its console, a byte-exact echo of 200 KB, echo_bench from the same
# image against it, its user, and that a stop request ends it at once
# (SIGTERM through podman stop, SIGINT through podman kill); then plays
# deploy/kubernetes.yaml and checks each of its pods the same way, and that
# `podman kube down` leaves nothing.
#
# Clients reach a container only over loopback inside its own network
# namespace (nsenter, or a second container sharing it): no port of the
# host is used or published. Every container, pod and image the test makes
# is removed when it ends, passed or failed, and each carries the run's own
# name, so that two runs at once (two checkouts' suites) neither remove
# nor keep each other's, nor an image the user loaded under the real name:
# the image is loaded from a copy of the archive named for the run, and
# the manifest played from a copy whose objects and image are the run's.
# Usage: container_test.sh SOURCE_DIR
set -u
# podman runs the image here as root only: without root its containers'
# networks need a set-up of their own (uidmap, slirp4netns, /dev/net/tun).
[ "$(id -u)" -eq 0 ] || { echo "skipped: podman runs the image as root only"; exit 77; }
source=$(cd "$1" && pwd)
work=$(mktemp -d)
run=$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
prefix=echo-server-test-$run
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

. "$(dirname "$0")/podman_setup.sh"

version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
# The name a user's `podman load` gives the image, and this run's.
published=localhost/echo-server:$version
image=localhost/$prefix:$version
source_manifest=$source/deploy/kubernetes.yaml
manifest=$work/kubernetes.yaml
# The pause images podman makes for pods are shared by every run: one that
# was there before is left, one the test adds goes (unless in use).
pause_images_before=$(podman images --format '{{.Repository}}:{{.Tag}}' | grep '^localhost/podman-pause:' || true)
played=
mounted=
cleanup() {
  local name
  for name in $(podman ps -a --format '{{.Names}}' | grep "^$prefix-"); do
    podman rm -f -t 0 "$name" >/dev/null 2>&1
  done
  if [ -n "$played" ]; then
    (cd "$work" && podman kube down "$manifest" >/dev/null 2>&1)
    # A play that failed half-way leaves pods that kube down does not know.
    for name in $(podman pod ps --format '{{.Name}}' | grep "^$prefix-pod-"); do
      podman pod rm -f -t 0 "$name" >/dev/null 2>&1
    done
  fi
  [ -n "$mounted" ] && podman image unmount "$image" >/dev/null 2>&1
  podman rmi "$image" >/dev/null 2>&1
  for name in $(podman images --format '{{.Repository}}:{{.Tag}}' | grep '^localhost/podman-pause:'); do
    echo "$pause_images_before" | grep -qx "$name" || podman rmi "$name" >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The console of a container holds text, within ten seconds.
wait_for_log() { # CONTAINER TEXT
  local tries
  for tries in $(seq 300); do
    podman logs "$1" 2>/dev/null | grep -q "$2" && return 0
    sleep 0.1
  done
  return 1
}

# A host client inside the network namespace of the process PID: sends the
# file and checks that exactly its bytes come back.
echoes_exactly() { # PID FILE
  local size
  size=$(stat -c %s "$2")
  timeout 60 nsenter -t "$1" -n bash -c '
    exec 3<>/dev/tcp/127.0.0.1/9001 || exit 1
    cat "$1" >&3 &
    head -c "$2" <&3' sh "$2" "$size" >"$work/received"
  cmp -s "$2" "$work/received"
}

# The process PID runs as a user other than root, with no capability, none
# to gain, no way to gain privileges and a system-call filter.
locked_down() { # PID WHAT
  local status=/proc/$1/status
  [ "$(awk '/^Uid:/ {print $2}' "$status")" != 0 ] || fail "$2 runs as root"
  [ "$(awk '/^CapEff:/ {print $2}' "$status")" = 0000000000000000 ] ||
    fail "$2 has capabilities"
  # None to gain either (its user has none in effect anyway).
  [ "$(awk '/^CapBnd:/ {print $2}' "$status")" = 0000000000000000 ] ||
    fail "$2 keeps capabilities it could gain"
  [ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ] ||
    fail "$2 may gain privileges"
  [ "$(awk '/^Seccomp:/ {print $2}' "$status")" = 2 ] ||
    fail "$2 has no system-call filter"
}

head -c 200000 /dev/urandom >"$work/sent"

step "the archive"
archive=$source/build/package/echo-server-$version-oci.tar
rm -f "$archive"
built=$("$source/scripts/package.sh" oci) && echo "$built" | grep -qx "$archive" ||
  { fail "scripts/package.sh oci did not write $archive: $built"; exit 1; }
tar -tf "$archive" | grep -qx oci-layout || fail "not an OCI archive"
why=$(load_as "$archive" "$published" "$image") || { fail "$why"; exit 1; }

step "what is in it"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image size: $size bytes"
[ "$size" -le $((4 * 1024 * 1024)) ] || fail "the image is $size bytes, over 4 MiB"
settings=$(podman image inspect --format \
  'user={{.Config.User}} cmd={{.Config.Cmd}} entrypoint={{.Config.Entrypoint}} env={{.Config.Env}} ports={{.Config.ExposedPorts}}' "$image")
echo "$settings"
user=$(podman image inspect --format '{{.Config.User}}' "$image")
echo "$user" | grep -Eq '^[0-9]+(:[0-9]+)?$' || fail "the user '$user' is not numeric"
[ "${user%%:*}" != 0 ] || fail "the image runs as root"
echo "$settings" | grep -q 'cmd=\[echo_server\] entrypoint=\[\] ' ||
  fail "the command is not echo_server alone, or an entry point takes it"
echo "$settings" | grep -q 'env=\[PATH=/usr/bin\]' || fail "the programs are not on PATH"
echo "$settings" | grep -q '9001/tcp' || fail "9001/tcp is not exposed"
commit_time=$(git -C "$source" log -1 --format=%ct)
# Both as the manifest's annotations and as the configuration's labels,
# which is where podman's and a cluster's tools look for them.
for place in Annotations Config.Labels; do
  about=$(podman image inspect --format "{{json .$place}}" "$image")
  for expected in '"org.opencontainers.image.title":"echo-server"' \
    "\"org.opencontainers.image.version\":\"$version\"" \
    '"org.opencontainers.image.licenses":"MIT"' \
    "\"org.opencontainers.image.created\":\"$(date -u -d "@$commit_time" +%Y-%m-%dT%H:%M:%SZ)\"" \
    '"org.opencontainers.image.description":"[^"]*echo server'; do
    echo "$about" | grep -q "$expected" || fail "no $expected in .$place: $about"
  done
done
root=$(podman image mount "$image") && mounted=yes || fail "podman image mount"
files=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
echo "$files"
for file in usr/bin/echo_server usr/bin/echo_bench \
  usr/share/doc/echo-server/copyright usr/share/doc/libc6/copyright; do
  echo "$files" | grep -qx "$file" || fail "no /$file in the image"
done
# Nothing but the programs, shared libraries and their licence texts: no
# shell, no package manager.
strays=$(echo "$files" | grep -Ev '^usr/bin/echo_(server|bench)$|^(usr/)?lib(64)?/.*\.so(\.[0-9]+)*$|^usr/share/doc/[^/]+/copyright$')
[ -z "$strays" ] || fail "the image holds more: $strays"
for program in echo_server echo_bench; do
  hardening-check --nocfprotection "$root/usr/bin/$program" ||
    fail "$program is not hardened"
done
podman image unmount "$image" >/dev/null && mounted=

step "a locked-down container"
server=$prefix-server
podman run -d --name "$server" --read-only --cap-drop=ALL \
  --security-opt=no-new-privileges "$image" >/dev/null || fail "podman run"
wait_for_log "$server" 'MASCARA SELECT: 1000' || fail "no banner: $(podman logs "$server" 2>&1)"
pid=$(podman inspect --format '{{.State.Pid}}' "$server")
locked_down "$pid" "the server"
echoes_exactly "$pid" "$work/sent" || fail "the 200 KB echo differs ($(stat -c %s "$work/received") bytes back)"
bench=$(timeout 120 podman run --rm --name "$prefix-bench" --network "container:$server" \
  --read-only --cap-drop=ALL --security-opt=no-new-privileges "$image" \
  echo_bench --host 127.0.0.1 --connections 8 --size 8000 --seconds 1 --warmup 0.2 2>&1) ||
  fail "echo_bench from the image: $bench"
echo "$bench" | head -2
for line in 'SERVIDOR ITERATIVO TCP ESPERANDO EN PTO 9001' 'COMUNICACION ESTABLECIDA CON CLIENTE' \
  'LO QUE MANDA EL CLIENTE DEL SOCKET [0-9]* ES:'; do
  podman logs "$server" 2>/dev/null | grep -q "^$line" || fail "no '$line' in podman logs"
done

step "a stop request ends it"
# When the container's process ended, in nanoseconds since the epoch.
finished_ns() {
  date -d "$(podman inspect --format '{{.State.FinishedAt}}' "$1" | sed 's/ [A-Z]*$//')" +%s%N
}
# What it takes podman here to end a container's process, whatever the
# program: one killed outright, from the command to its end.
podman run -d --name "$prefix-killed" "$image" >/dev/null
wait_for_log "$prefix-killed" 'MASCARA SELECT' || fail "the second server did not start"
start=$(date +%s%N)
podman kill --signal KILL "$prefix-killed" >/dev/null && podman wait "$prefix-killed" >/dev/null
kill_ms=$((($(finished_ns "$prefix-killed") - start) / 1000000))
# Under 2 s, or on a machine so busy that podman itself needs more, within
# three times what the kill took. Without a handler of its own the server
# would take the whole grace period, 10 s, and end killed (status 137).
bound_ms=$((3 * kill_ms > 2000 ? 3 * kill_ms : 2000))
lines_before=$(podman logs "$server" 2>/dev/null | wc -l)
start=$(date +%s%N)
podman stop -t 10 "$server" >/dev/null
returned_ms=$((($(date +%s%N) - start) / 1000000))
stop_ms=$((($(finished_ns "$server") - start) / 1000000))
status=$(podman inspect --format '{{.State.ExitCode}}' "$server")
echo "podman stop: the server ended after $stop_ms ms with status $status, podman returned after $returned_ms ms (a killed container: $kill_ms ms)"
[ "$status" = 143 ] || fail "podman stop ended it with status $status, not 143 (137: killed after the grace period)"
[ "$stop_ms" -lt "$bound_ms" ] || fail "the server ended $stop_ms ms after podman stop (bound $bound_ms ms)"
[ "$returned_ms" -lt 10000 ] || fail "podman stop took $returned_ms ms, the whole grace period"
[ "$(podman logs "$server" 2>/dev/null | wc -l)" -ge "$lines_before" ] || fail "console lines lost on stop"
podman run -d --name "$prefix-interrupted" "$image" >/dev/null
wait_for_log "$prefix-interrupted" 'MASCARA SELECT' || fail "the third server did not start"
podman kill --signal INT "$prefix-interrupted" >/dev/null
status=$(timeout 60 podman wait "$prefix-interrupted")
[ "$status" = 130 ] || fail "SIGINT ended it with status '$status', not 130"
podman logs "$prefix-interrupted" 2>/dev/null | grep -q 'MASCARA SELECT' || fail "console lost on SIGINT"

step "podman kube play deploy/kubernetes.yaml"
grep -q "image: $published\$" "$source_manifest" || fail "the manifest does not name $published"
# Played as the run's: its objects' names (the pods are named after the
# Deployment) and its image.
sed -e "s|^  name: echo-server\$|  name: $prefix|" -e "s|image: $published\$|image: $image|" \
  "$source_manifest" >"$manifest"
grep -q "image: $image\$" "$manifest" && [ "$(grep -c "^  name: $prefix\$" "$manifest")" = 2 ] ||
  fail "the manifest's copy is not the run's: $(grep -E '^  name:|image:' "$manifest")"
# Two settings that a cluster enforces and podman does not show: it filters
# system calls whatever the manifest says, and the image's user is not root
# in any case. Without them a cluster would run the pods unfiltered, and a
# root image as root.
grep -Eq '^ +runAsNonRoot: true$' "$manifest" || fail "the manifest lets the pods run as root"
grep -A1 -E '^ +seccompProfile:$' "$manifest" | grep -Eq '^ +type: RuntimeDefault$' ||
  fail "the manifest does not ask for the runtime's system-call filter"
# Run from a folder without one named as a container: podman would build
# an image from it.
mkdir "$work/empty"
out=$(cd "$work/empty" && podman kube play "$manifest" 2>&1) && played=yes ||
  { played=yes; fail "podman kube play: $out"; }
pods=$(podman pod ps --filter "name=^$prefix-pod" --format '{{.Name}}' | sort)
[ "$(echo "$pods" | grep -c .)" = 2 ] || fail "pods played: $pods (the manifest asks for 2)"
for pod in $pods; do
  container=$pod-echo-server
  wait_for_log "$container" 'MASCARA SELECT: 1000' || { fail "$pod: no banner"; continue; }
  [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ] ||
    fail "$pod: the root file system is writable"
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  locked_down "$pid" "$pod"
  echoes_exactly "$pid" "$work/sent" || fail "$pod: the 200 KB echo differs"
  wait_for_log "$container" 'COMUNICACION ESTABLECIDA CON CLIENTE' || fail "$pod: no connection line"
done
(cd "$work/empty" && podman kube down "$manifest" >/dev/null) || fail "podman kube down"
left=$(podman pod ps --filter "name=^$prefix-pod" --format '{{.Name}}';
  podman ps -a --format '{{.Names}}' | grep "^$prefix-pod")
[ -z "$left" ] || fail "podman kube down left: $left"

[ "$failures" -eq 0 ] && echo "container tests passed"
[ "$failures" -eq 0 ]
