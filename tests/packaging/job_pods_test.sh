#!/bin/bash
# deploy/echo-bench-job.yaml, played with podman: the Job's own fields
# (Indexed, parallelism = completions, restart policy, back-off limit) and
# its pods' lockdown, the Deployment's, read from the files; then its pod
# template run as N containers, N the Job's parallelism, each with the
# image, command, arguments and security settings read from the Job, and
# the pull policy and resource limits a cluster would apply (the tool's
# processor at least one and its memory at least its note's resident size,
# the server's processor at least its note's measure; the server with the
# Deployment's), all
# joined to the network namespace of a server container from the same
# image (the Service's name resolving to its loopback there: no traffic
# leaves it, no port of the host is used); their logs, as podman logs
# joins standard output and error as kubectl logs does, merged by
# echo_bench merge into one report that counts every message of every pod.
# Every container and image the test makes is removed when it ends, and
# each carries the run's own name (the image loaded from a copy of the
# archive named for the run), so that two runs at once neither remove nor
# keep each other's, nor an image the user loaded under the real name.
# Usage: job_pods_test.sh SOURCE_DIR ECHO_BENCH
set -u
# podman runs the image here as root only: without root its containers'
# networks need a set-up of their own (uidmap, slirp4netns, /dev/net/tun).
[ "$(id -u)" -eq 0 ] || { echo "skipped: podman runs the image as root only"; exit 77; }
source=$(cd "$1" && pwd)
bench=$2
work=$(mktemp -d)
prefix=echo-bench-job-test-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

. "$(dirname "$0")/podman_setup.sh"

job=$source/deploy/echo-bench-job.yaml
deployment=$source/deploy/kubernetes.yaml
run_image=
cleanup() {
  local name
  # The pods first: the server's network namespace is theirs too.
  for name in $(podman ps -a --format '{{.Names}}' | grep "^$prefix-" | sort -t- -k7); do
    podman rm -f -t 0 "$name" >/dev/null 2>&1 || echo "cannot remove $name" >&2
  done
  [ -z "$run_image" ] || podman rmi -f "$run_image" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

step "the Job's fields"
# One word a line: what the test checks and what it runs, read from the
# files; a setting the test does not know how to play is refused.
python3 - "$job" "$deployment" >"$work/job" <<'PY' || { fail "the Job cannot be read"; exit 1; }
import json, re, shlex, sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
deployment = next(d for d in yaml.safe_load_all(open(sys.argv[2]))
                  if d["kind"] == "Deployment")
job_fields, pod = job["spec"], job["spec"]["template"]["spec"]
served = deployment["spec"]["template"]["spec"]
(container,) = pod["containers"]
(server,) = served["containers"]
def say(name, value):
    print(f"{name}={shlex.quote(str(value))}")
say("kind", job["apiVersion"] + " " + job["kind"])
for field in ("completionMode", "parallelism", "completions", "backoffLimit"):
    say(field, job_fields.get(field))
say("restartPolicy", pod.get("restartPolicy"))
# Locked down as the Deployment's pods are.
say("pod_lockdown", pod.get("securityContext") == served.get("securityContext")
    and pod.get("automountServiceAccountToken") is False
    and served.get("automountServiceAccountToken") is False)
say("container_lockdown",
    container.get("securityContext") == server.get("securityContext"))
say("image", container["image"])
say("command", " ".join(shlex.quote(w) for w in container["command"]))
say("args", " ".join(shlex.quote(w) for w in container.get("args", [])))
# The security settings, as podman's options.
flags, known = [], True
for key, value in container.get("securityContext", {}).items():
    if key == "readOnlyRootFilesystem" and value is True:
        flags.append("--read-only")
    elif key == "allowPrivilegeEscalation" and value is False:
        flags.append("--security-opt=no-new-privileges")
    elif key == "capabilities" and list(value) == ["drop"]:
        flags += ["--cap-drop=" + c for c in value["drop"]]
    else:
        known = False
for key, value in pod.get("securityContext", {}).items():
    if key == "runAsNonRoot" and value is True:
        pass  # the image's user, checked below
    elif key == "seccompProfile" and value == {"type": "RuntimeDefault"}:
        pass  # podman's default profile
    else:
        known = False
say("security", " ".join(flags))
say("security_known", known)
# What a cluster applies beside them, as podman's options: the pull
# policy (Kubernetes' default when none is given: Always for :latest or
# no tag), and the limits, with no swap, as a kubelet runs a pod.
def quantity(text, units):
    text = str(text)
    for suffix, factor in units:
        if suffix and text.endswith(suffix):
            return float(text[:-len(suffix)]) * factor
    return float(text)
memory_units = [("Ki", 2**10), ("Mi", 2**20), ("Gi", 2**30), ("k", 1e3),
                ("M", 1e6), ("G", 1e9)]
refusals = []  # what a cluster refuses, or fails at
def cluster_flags(c):
    image = c["image"]
    tag = image.rpartition(":")[2] if ":" in image.rpartition("/")[2] else ""
    policy = c.get("imagePullPolicy") or ("Always" if tag in ("", "latest")
                                          else "IfNotPresent")
    pull = {"Always": "always", "IfNotPresent": "missing", "Never": "never"}
    if policy not in pull:
        refusals.append(f"{c['name']}: imagePullPolicy {policy}")
    # No registry serves localhost/: a node pulls it from nowhere.
    if policy == "Always" and image.startswith("localhost/"):
        refusals.append(f"{c['name']}: imagePullPolicy Always with {image}, "
                        "which no registry serves")
    out = ["--pull=" + pull.get(policy, "missing")]
    resources = c.get("resources", {})
    limits, requests = resources.get("limits", {}), resources.get("requests", {})
    for kind, units in (("memory", memory_units), ("cpu", [("m", 1e-3)])):
        if kind not in limits:
            refusals.append(f"{c['name']}: no {kind} limit")
            continue
        limit = quantity(limits[kind], units)
        # The API refuses a request above its limit.
        if quantity(requests.get(kind, limits[kind]), units) > limit:
            refusals.append(f"{c['name']}: a {kind} request above its limit")
        if kind == "memory":
            out += [f"--memory={int(limit)}b", f"--memory-swap={int(limit)}b"]
        else:
            out.append(f"--cpus={limit:g}")
    return " ".join(out)
say("cluster", cluster_flags(container))
say("server_cluster", cluster_flags(server))
# The tool is one thread that must have a whole processor: with less its
# own delays are in the latencies it reports. The server gets at least
# the share its manifest's note measured it using.
def cpu_limit(c):
    return quantity(c.get("resources", {}).get("limits", {}).get("cpu", 0),
                    [("m", 1e-3)])
if cpu_limit(container) < 1:
    refusals.append(f"{container['name']}: a cpu limit of "
                    f"{cpu_limit(container):g}, less than one processor")
measured = re.search(r"(\d+(?:\.\d+)?) % of\s+(?:#\s*)?a processor",
                     open(sys.argv[2]).read())
if measured is None:
    refusals.append(f"{server['name']}: no note of the processor share "
                    "measured")
elif cpu_limit(server) < float(measured.group(1)) / 100:
    refusals.append(f"{server['name']}: a cpu limit of "
                    f"{cpu_limit(server):g}, less than the {measured.group(1)} % "
                    "of a processor measured")
# A kubelet kills a pod past its memory limit: the tool's is at least the
# resident size its note measured. (podman is given the limit too, but
# where it has no memory controller nothing enforces it.)
resident = re.search(r"resident size of\s+(?:#\s*)?(\d+(?:\.\d+)?) MiB",
                     open(sys.argv[1]).read())
memory_limit = quantity(container.get("resources", {}).get("limits", {})
                        .get("memory", 0), memory_units)
if resident is None:
    refusals.append(f"{container['name']}: no note of the resident size "
                    "measured")
elif memory_limit < float(resident.group(1)) * 2**20:
    refusals.append(f"{container['name']}: a memory limit of "
                    f"{memory_limit / 2**20:g} MiB, less than the "
                    f"{resident.group(1)} MiB resident size measured")
say("cluster_faults", "; ".join(refusals))
PY
. "$work/job"
cat "$work/job"
[ "$kind" = "batch/v1 Job" ] || fail "not a batch/v1 Job: $kind"
[ "$completionMode" = Indexed ] || fail "completionMode is $completionMode, not Indexed"
[ "$parallelism" = "$completions" ] || fail "parallelism $parallelism is not completions $completions"
[ "$parallelism" -ge 2 ] 2>/dev/null || fail "parallelism $parallelism: not several pods"
[ "$restartPolicy" = Never ] || fail "restartPolicy is $restartPolicy, not Never"
[ "$backoffLimit" = 0 ] || fail "backoffLimit is $backoffLimit, not 0"
[ "$pod_lockdown" = True ] || fail "the pod is not locked down as the Deployment's"
[ "$container_lockdown" = True ] || fail "the container is not locked down as the Deployment's"
[ "$security_known" = True ] || fail "a security setting this test cannot play"
[ -z "$cluster_faults" ] || fail "in a cluster: $cluster_faults"
eval "words=($command $args)"
case " ${words[*]} " in *" --hlog - "*) ;; *) fail "the pods do not write their log to standard output: ${words[*]}" ;; esac
case " ${words[*]} " in *" --host echo-server "*) ;; *) fail "the pods do not load the echo-server Service: ${words[*]}" ;; esac
case " ${words[*]} " in *" --align "[0-9]*) ;; *) fail "the pods do not align their measured seconds (--align): ${words[*]}" ;; esac
align=$(echo " ${words[*]} " | sed -n 's/.* --align \([0-9.]*\) .*/\1/p')
# The Job's comment states the --align it gives and the odds it makes:
# both its figures are the one its arguments give.
said_align=$(sed -n 's/^#.* --align \([0-9.]*\) .*/\1/p' "$job" | head -1)
said_odds=$(sed -n 's/^#.*spread of their starts over \([0-9.]*\)).*/\1/p' "$job" | head -1)
[ -n "$said_align" ] && [ "$said_align" = "$align" ] && [ "$said_odds" = "$align" ] ||
  fail "the Job's comment says --align ${said_align:-?} and odds over ${said_odds:-?}; its arguments give --align $align"
[ "$failures" -eq 0 ] || exit 1

step "the image"
version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
archive=$source/build/package/echo-server-$version-oci.tar
"$source/scripts/package.sh" oci >/dev/null || { fail "scripts/package.sh oci"; exit 1; }
# The Job's image must be the one built (a user's load names it so).
run_image=localhost/$prefix:$version
why=$(load_as "$archive" "$image" "$run_image") || { fail "the Job's image: $why"; exit 1; }
user=$(podman image inspect --format '{{.Config.User}}' "$run_image")
[ -n "$user" ] && [ "${user%%:*}" != 0 ] || fail "runAsNonRoot: the image runs as '$user'"

step "$parallelism pods against one server"
server=$prefix-server
# The Service's name is the server's loopback in its namespace, which the
# pods join (and with it its hosts file).
podman run -d --name "$server" --add-host echo-server:127.0.0.1 $security \
  $server_cluster "$run_image" >/dev/null ||
  { fail "podman run the server"; exit 1; }
for _ in $(seq 300); do
  podman logs "$server" 2>&1 | grep -q 'ESPERANDO EN PTO 9001' && break
  sleep 0.1
done
# Pods whose warm-ups end on either side of a multiple of --align measure
# different seconds (the Job's comment gives the odds): here they start at
# once, just after a multiple, as a cluster that schedules them together.
python3 -c 'import sys, time; a = float(sys.argv[1]); time.sleep(a - time.time() % a + 0.05)' "$align"
launched=$(date +%s.%N)
pods=() starts=()
for index in $(seq 0 $((parallelism - 1))); do
  pod=$prefix-$index
  podman run -d --name "$pod" --network "container:$server" $security $cluster \
    --env JOB_COMPLETION_INDEX="$index" "$run_image" "${words[@]}" >/dev/null 2>"$work/run-$index.err" &
  starts+=($!)
  pods+=("$pod")
done
for index in $(seq 0 $((parallelism - 1))); do
  wait "${starts[$index]}" || fail "podman run pod $index: $(head -1 "$work/run-$index.err")"
done
started_by=$(date +%s.%N)
for pod in "${pods[@]}"; do
  status=$(timeout 120 podman wait "$pod") || fail "$pod did not end in time"
  [ "$status" = 0 ] || fail "$pod ended with $status: $(podman logs "$pod" 2>&1 | grep -v '^[0-9#"T]' | head -3)"
  podman logs "$pod" >"$work/$pod.hlog" 2>&1
done

step "their logs merged"
logs=("$work/$prefix"-*.hlog)
[ "${#logs[@]}" = "$parallelism" ] || fail "${#logs[@]} logs for $parallelism pods"
report=$("$bench" merge --histogram "$work/merged.hgrm" "${logs[@]}" 2>"$work/merge.says") ||
  fail "echo_bench merge: $report $(cat "$work/merge.says")"
# Aligned: each StartTime the first multiple of --align after its pod's
# warm-up (and its connecting, under a second) ended, and the pods started
# between the first podman run and the last one's return. Started about at
# once, that is one multiple; only a machine slow to start them spreads
# them over more, as far as it took, and merge must say so.
warmup=$(echo " ${words[*]} " | sed -n 's/.* --warmup \([0-9.]*\) .*/\1/p')
split=$(sed -n 's/^#\[StartTime: \([0-9.]*\) .*/\1/p' "${logs[@]}" | python3 -c '
import math, sys
align, warmup, launched, started_by = (float(a) for a in sys.argv[1:])
took = started_by - launched
starts = sorted({round(float(s), 3) for s in sys.stdin.read().split()})
first = math.ceil((launched + warmup) / align) * align
last = math.ceil((started_by + warmup + 1.05) / align) * align
if not starts or any(abs(s / align - round(s / align)) > 1e-6 for s in starts):
    print("StartTimes not on multiples of %g: %s" % (align, starts))
elif starts[0] < first - 1e-6 or starts[-1] > last + 1e-6:
    print("StartTimes %s, not within %.0f-%.0f: the pods started within %.2f s" % (starts, first, last, took))
elif len(starts) > 1:
    print("apart")
' "$align" "$warmup" "$launched" "$started_by")
case $split in
  "") [ ! -s "$work/merge.says" ] || fail "echo_bench merge said: $(cat "$work/merge.says")" ;;
  apart)
    [ -s "$work/merge.says" ] || fail "the pods measured different seconds and merge said nothing"
    echo "the machine was slow to start the pods: they measured different seconds, and merge said so" ;;
  *) fail "$split" ;;
esac
echo "$report" | tail -4
total() { sed -n 's/^#\[Max .*Total count *= *\([0-9]*\)\]$/\1/p' "$1"; }
merged=$(total "$work/merged.hgrm")
sum=0 connections=0
for log in "${logs[@]}"; do
  # Each pod's messages, by its log alone.
  "$bench" merge --histogram "$work/one.hgrm" "$log" >/dev/null || fail "$log alone"
  one=$(total "$work/one.hgrm")
  [ "${one:-0}" -gt 0 ] || fail "$log counts no message"
  sum=$((sum + ${one:-0}))
done
[ -n "$merged" ] && [ "$merged" = "$sum" ] ||
  fail "the merged report counts ${merged:-nothing}, the pods $sum messages"
per_pod=$(printf '%s\n' "${words[@]}" | sed -n '/^--connections$/{n;p}')
echo "$report" | grep -q "^pingpong $((parallelism * per_pod)) x 64 B: .*errors 0$" ||
  fail "the report is not that of $parallelism pods of $per_pod connections"
echo "merged: $merged messages from $parallelism pods"

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
echo "$failures failure(s)" >&2
exit 1
