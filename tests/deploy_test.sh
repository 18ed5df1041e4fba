#!/usr/bin/env bash
# The Kubernetes Job: well-formed YAML, the shape docs/fleet.md promises, and
# container arguments that resolvload's own option parser accepts as a run.
#
#   deploy_test.sh MANIFEST ARGUMENTS_PROBE [SCENARIO_MANIFEST SCENARIO_BINARY]
#
# With the scenario Job's manifest: its ConfigMap holds the scenarios of
# docs/scenarios as they are, each of which resolvload-scenario reads, and
# its pod is the resolvload Job's but for running one of them.
set -euo pipefail
manifest=$1
probe=$2
scenario_manifest=${3:-}
scenario=${4:-}
fail() { echo "FAILED: $*"; exit 1; }
command -v python3 > /dev/null || fail "python3 is needed"
python3 -c 'import yaml' 2> /dev/null || fail "python3-yaml is needed (Debian package python3-yaml)"

# One line a finding: "ok: ..." or "bad: ...", then "args" and the
# arguments, one a line.
report=$(python3 - "$manifest" <<'PY'
import sys, yaml
with open(sys.argv[1]) as f:
    docs = [d for d in yaml.safe_load_all(f) if d is not None]
def check(what, ok):
    print(("ok: " if ok else "bad: ") + what)
check("one document, a batch/v1 Job", len(docs) == 1 and docs[0].get("apiVersion") == "batch/v1" and docs[0].get("kind") == "Job")
job = docs[0]["spec"]
pod = job["template"]["spec"]
check("indexed, completions = parallelism", job.get("completionMode") == "Indexed" and job.get("completions") == job.get("parallelism") and job.get("completions", 0) >= 1)
check("backoffLimit 0, restartPolicy Never", job.get("backoffLimit") == 0 and pod.get("restartPolicy") == "Never")
check("ttlSecondsAfterFinished set", isinstance(job.get("ttlSecondsAfterFinished"), int))
check("activeDeadlineSeconds set: a pod that never runs fails the Job", isinstance(job.get("activeDeadlineSeconds"), int) and job["activeDeadlineSeconds"] >= 300)
spread = pod.get("topologySpreadConstraints", [])
check("pods spread over nodes", any(c.get("topologyKey") == "kubernetes.io/hostname" for c in spread))
check("dnsPolicy ClusterFirst", pod.get("dnsPolicy") == "ClusterFirst")
containers = pod.get("containers", [])
check("one container", len(containers) == 1)
c = containers[0]
requests = c.get("resources", {}).get("requests", {})
check("cpu and memory requested", "cpu" in requests and "memory" in requests)
check("not run as root", pod.get("securityContext", {}).get("runAsNonRoot") is True)
# The "restricted" Pod Security Standard's demands.
seccomp = pod.get("securityContext", {}).get("seccompProfile", {}).get("type")
check("seccompProfile RuntimeDefault", seccomp == "RuntimeDefault")
cs = c.get("securityContext", {})
check("no privilege escalation, every capability dropped, read-only root",
      cs.get("allowPrivilegeEscalation") is False and cs.get("capabilities", {}).get("drop") == ["ALL"]
      and cs.get("readOnlyRootFilesystem") is True)
args = c.get("args", [])
host = args[args.index("-host") + 1] if "-host" in args[:-1] else ""
check("the host is absolute, so ndots does not send it through the search list", host.endswith("."))
check("arguments are strings", all(isinstance(a, str) for a in c.get("args", [])))
env = {e.get("name"): e.get("value") for e in c.get("env", [])}
check("every pod's record comes out with its log", env.get("RESOLVLOAD_RECORD") == "/dev/stderr")
# Each label from the downward API, defined before the labels name it.
names = [e.get("name") for e in c.get("env", [])]
fields = {e.get("name"): e.get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") for e in c.get("env", [])}
wanted = {"pod": "metadata.name", "node": "spec.nodeName", "index": "metadata.annotations['batch.kubernetes.io/job-completion-index']"}
labels = dict(p.split("=", 1) for p in (env.get("RESOLVLOAD_LABELS") or "").split(","))
ok = all(k in labels and labels[k].startswith("$(") and fields.get(labels[k][2:-1]) == v
         and names.index(labels[k][2:-1]) < names.index("RESOLVLOAD_LABELS") for k, v in wanted.items())
check("the record is labelled with its pod, node and index from the downward API", ok)
cpus = next((e.get("valueFrom", {}).get("resourceFieldRef") for e in c.get("env", []) if e.get("name") == "RESOLVLOAD_CPUS"), None)
check("the loop threads follow the pod's CPU request", cpus == {"resource": "requests.cpu", "divisor": "1"})
# Prometheus finds the pods by their annotations: the port they name is the
# one the live metrics listen on, on every address, and the one the
# container declares; the final figures stay for more than a scrape interval.
notes = docs[0]["spec"]["template"].get("metadata", {}).get("annotations", {})
listen = env.get("RESOLVLOAD_METRICS") or ""
ports = [p.get("containerPort") for p in c.get("ports", []) if p.get("name") == "metrics"]
check("Prometheus finds each pod's live metrics where they listen",
      notes.get("prometheus.io/scrape") == "true" and notes.get("prometheus.io/path") == "/metrics"
      and listen == "0.0.0.0:" + str(notes.get("prometheus.io/port")) and ports == [int(notes.get("prometheus.io/port", 0))]
      and int(env.get("RESOLVLOAD_METRICS_LINGER") or 0) >= 15)
image = c.get("image", "")
check("the image has a version tag, not latest", ":" in image and not image.endswith(":latest"))
print("args")
for a in c.get("args", []):
    print(a)
PY
)
if grep -q '^bad: ' <<< "$report"; then
    echo "$report" | sed '/^args$/,$d'
    fail "the manifest"
fi
echo "$report" | sed '/^args$/,$d'
mapfile -t args < <(sed '1,/^args$/d' <<< "$report")
parsed=$("$probe" "${args[@]}") || fail "resolvload's parser refuses the container arguments: $parsed"
[[ $parsed == "run host="?*" c="[1-9]*" d="[1-9]*" l="* ]] || fail "not a run with a host, slots and a length: $parsed"
echo "ok: the container arguments parse as a run: $parsed"

# docs/fleet.md's start time and wait for the Job, as written, in a POSIX
# shell: the start time with GNU date and with a BSD one (no -d, -r for
# seconds); the wait against a kubectl that says Complete, Failed, or
# fails itself, ending each time without ending the shell it is pasted
# into, the Job's state said.
readme=$(dirname "$0")/../docs/fleet.md
start_line=$(grep -E '^(at|start)=' "$readme" | head -2)
wait_loop=$(awk '/^# Until Complete or Failed/ { on = 1 } on { print } on && /^echo "the Job/ { exit }' "$readme")
[ -n "$wait_loop" ] && [ -n "$start_line" ] || fail "no start time or wait for the Job in docs/fleet.md"
fake=$(mktemp -d)
printf '#!/bin/sh\ncase "$FAKE_STATE" in fails) exit 1 ;; *) echo "$FAKE_STATE" ;; esac\n' > "$fake/kubectl"
mkdir "$fake/bsd"
cat > "$fake/bsd/date" <<'DATE'
#!/usr/bin/env bash
words=()
while [ $# -gt 0 ]; do
    case $1 in
        -d) exit 1 ;;
        -r) words+=(-d "@$2"); shift 2 ;;
        *) words+=("$1"); shift ;;
    esac
done
exec /bin/date "${words[@]}"
DATE
chmod +x "$fake/kubectl" "$fake/bsd/date"
sh -n -c "$wait_loop" || fail "docs/fleet.md's wait is no POSIX shell text"
for dates in "" "$fake/bsd:"; do
    got=$(PATH="$dates$PATH" sh -c "$start_line"'; echo "$start"')
    [[ $got =~ ^20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z$ ]] ||
        { rm -rf "$fake"; fail "docs/fleet.md's start time with ${dates:-GNU date} is \"$got\""; }
done
for case in "Complete Complete" "Failed Failed" "fails unknown" "SuccessCriteriaMet-Complete SuccessCriteriaMet-Complete"; do
    state=${case% *}
    want=${case##* }
    got=$(FAKE_STATE=$state PATH="$fake:$PATH" timeout 20 sh -c "$wait_loop; echo after" 2> /dev/null)
    [ "$got" = "the Job: $want
after" ] || { rm -rf "$fake"; fail "docs/fleet.md's wait says \"$got\" where the Job is $state"; }
done
rm -rf "$fake"
echo "ok: docs/fleet.md's start time and wait for the Job run in a POSIX shell, which the wait leaves going"

[ -n "$scenario_manifest" ] || exit 0
docs=$(cd "$(dirname "$0")/../docs/scenarios" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$manifest" "$scenario_manifest" "$docs" "$scratch" <<'PY' || fail "the scenario Job's manifest"
import os, sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
docs = list(yaml.safe_load_all(open(sys.argv[2])))
failed = False
def check(what, ok):
    global failed
    print(("ok: " if ok else "bad: ") + what)
    failed = failed or not ok
check("a ConfigMap and a Job", [d.get("kind") for d in docs] == ["ConfigMap", "Job"])
config, scenario = docs
data = config.get("data", {})
shipped = sorted(f for f in os.listdir(sys.argv[3]) if f != "lab.yaml")
check("the ConfigMap holds docs/scenarios as they are", sorted(data) == shipped and all(data[f] == open(os.path.join(sys.argv[3], f)).read() for f in shipped))
for name, text in data.items():
    open(os.path.join(sys.argv[4], name), "w").write(text)
pod = scenario["spec"]["template"]["spec"]
container = pod["containers"][0]
check("it runs resolvload-scenario", container.get("command") == ["/usr/bin/resolvload-scenario"])
args = container.get("args", [])
mount = container.get("volumeMounts", [{}])[0]
check("on a scenario of the ConfigMap, mounted read-only", len(args) > 0 and os.path.dirname(args[-1]) == mount.get("mountPath")
      and os.path.basename(args[-1]) in data and mount.get("readOnly") is True
      and pod.get("volumes", [{}])[0].get("configMap", {}).get("name") == config["metadata"]["name"])
# The rest of the pod is the resolvload Job's: the two cannot drift apart.
def without_own(spec):
    spec = yaml.safe_load(yaml.safe_dump(spec))
    spec["template"]["spec"].pop("volumes", None)
    spec["template"].pop("metadata", None)
    spec["template"]["spec"]["topologySpreadConstraints"][0].pop("labelSelector", None)
    for c in spec["template"]["spec"]["containers"]:
        for key in ("name", "command", "args", "volumeMounts"):
            c.pop(key, None)
        c["env"] = [e for e in c.get("env", []) if e["name"] not in own_env]
    return spec
# The zones the scenarios' names are in are the scenario Job's own, and
# left for the user to set where no default is safe; so is the status of
# a run whose rule failed, which the merge judges instead.
zones = ("RESOLVLOAD_CLUSTER_DOMAIN", "RESOLVLOAD_ZONE")
own_env = zones + ("RESOLVLOAD_FAILED_RULE_STATUS",)
check("a pod whose run completed ends 0 whatever its rules: the merge judges them",
      {e["name"]: e.get("value") for e in container.get("env", [])}.get("RESOLVLOAD_FAILED_RULE_STATUS") == "0")
env = {e["name"]: e.get("value") for e in container.get("env", [])}
check("it names the scenarios' zones, the external one left to the user",
      env.get("RESOLVLOAD_CLUSTER_DOMAIN") == "cluster.local" and env.get("RESOLVLOAD_ZONE") == "")
check("the rest of its Job is the resolvload Job's", without_own(scenario["spec"]) == without_own(job["spec"]))
sys.exit(1 if failed else 0)
PY
for file in "$scratch"/*.yaml; do
    RESOLVLOAD_CLUSTER_DOMAIN=cluster.local RESOLVLOAD_ZONE=zone.invalid "$scenario" --plan "$file" > /dev/null ||
        fail "resolvload-scenario refuses $(basename "$file")"
    # Left unset, the external zone refuses the run with one line.
    if grep -q 'RESOLVLOAD_ZONE' "$file"; then
        RESOLVLOAD_CLUSTER_DOMAIN=cluster.local RESOLVLOAD_ZONE='' "$scenario" --plan "$file" > /dev/null 2> "$scratch/err" &&
            fail "resolvload-scenario runs $(basename "$file") with RESOLVLOAD_ZONE unset"
        [ "$(wc -l < "$scratch/err")" = 1 ] && grep -q 'RESOLVLOAD_ZONE} is not set' "$scratch/err" ||
            fail "$(basename "$file") with RESOLVLOAD_ZONE unset: $(cat "$scratch/err")"
    fi
done
echo "ok: resolvload-scenario reads every scenario of the ConfigMap, and refuses it while its zones are unset"
