# Sourced by the tests that run the image with podman (container_test.sh,
# job_pods_test.sh), with WORK set to the test's scratch folder.

# podman as these machines need it: runc (crun refuses their cgroups), and
# limits within what a process may have here (podman's own defaults for
# root are above them; as root it also lowers its own process limit to
# 32768).
limit() { [ "$1" = unlimited ] || [ "$1" -gt "$2" ] && echo "$2" || echo "$1"; }
nofile=$(limit "$(ulimit -Hn)" 4096)
nproc=$(limit "$(ulimit -Hu)" 4096)
export CONTAINERS_CONF=$work/containers.conf
cat >"$CONTAINERS_CONF" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
CONF

# load_as ARCHIVE NAME RUN_NAME: loads the image of ARCHIVE, whose one
# reference name must be NAME (the name a user's `podman load` gives it),
# as RUN_NAME, from a copy of the archive renamed for the run, so that two
# runs at once neither remove nor keep each other's image, nor one the user
# loaded under NAME. Says what went wrong on standard output, and fails.
load_as() {
  local names loaded
  rm -rf "$work/layout" && mkdir "$work/layout" && tar -xf "$1" -C "$work/layout" ||
    { echo "$1 cannot be read"; return 1; }
  names=$(grep -o '"org.opencontainers.image.ref.name":"[^"]*"' "$work/layout/index.json")
  [ "$names" = "\"org.opencontainers.image.ref.name\":\"$2\"" ] ||
    { echo "the archive is not named $2 alone: $names"; return 1; }
  sed -i "s|\"org.opencontainers.image.ref.name\":\"$2\"|\"org.opencontainers.image.ref.name\":\"$3\"|" \
    "$work/layout/index.json"
  tar -cf "$work/run.tar" -C "$work/layout" oci-layout index.json blobs
  loaded=$(podman load -i "$work/run.tar" 2>&1) || { echo "podman load: $loaded"; return 1; }
  echo "$loaded" | grep -qx "Loaded image: $3" || { echo "loaded as: $loaded"; return 1; }
}
