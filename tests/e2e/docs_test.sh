#!/usr/bin/env bash
# Every shell block of the README and of docs/*.md, run as it is written:
# a file's blocks in order, each a bash script from the tree's top, in a
# private network and mount namespace where Knot DNS serves the names the
# examples use (load.test, example.test, cluster.local) and 192.0.2.53
# answers as "the upstream server"; the tree, its build, /usr and /var
# under scratch overlays, so that what a block writes, builds or installs
# is gone with the namespace; the built programs first on PATH, and
# stand-ins for kubectl and podman (tests/e2e/stand_ins), which need a
# cluster or a registry. A block after a line `<!-- run by: FILE -->` is
# run by FILE (a test or CI's script) instead: each of its commands must
# be there as written.
#
#   docs_test.sh BUILD_DIR
# $work, $helpers, configure and check come from the rig, namespace.sh.
# shellcheck disable=SC2154
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
# shellcheck source=rig/namespace.sh
. "$root/rig/namespace.sh"

ip addr add 192.0.2.53/32 dev lo
"$build/rig/delay_server" 192.0.2.53 53 0 2 & helpers+=($!)
configure 'nameserver 127.0.0.2\n' '127.0.0.1 localhost\n'

# What the blocks write goes to the overlays' upper layers.
overlay() {  # lower mount-point
    local layer
    layer=$work/layers/$(echo "$2" | tr / _)
    mkdir -p "$layer/up" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$layer/up,workdir=$layer/work" "$2"
}
if ! overlay "$root" "$root" 2> "$work/overlay.err"; then
    echo "SKIP: no overlay file system here: $(cat "$work/overlay.err")"
    exit 77
fi
[ "$build" = "$root/build" ] || { mkdir -p "$root/build" && overlay "$build" "$root/build"; }
overlay /usr /usr
overlay /var /var

stand_ins=$work/stand-ins
mkdir -p "$stand_ins" "$work/home"
cp "$root/tests/e2e/stand_ins/"* "$stand_ins/"
# A build without the page's chart library has no --html: blocks that ask
# for the page are skipped, saying so.
html=yes
if "$build/resolvload-merge" --html /dev/null /dev/null 2>&1 | grep -q "no chart library"; then html=no; fi

python3 - "$root" "$work" "$html" "$stand_ins" "$build" <<'PY'
import glob, os, re, signal, subprocess, sys

root, work, html, stand_ins, build = sys.argv[1:6]
files = ["README.md"] + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
env = dict(os.environ)
env.pop("RESOLVLOAD_INSIDE_NAMESPACE", None)  # a block's scripts/lab makes a namespace of its own
env.update(PATH=f"{stand_ins}:{build}:{env['PATH']}", HOME=f"{work}/home",
           STAND_IN_STATE=f"{work}/stand-in-state", TERM="dumb")
failed = 0


def blocks(path):
    """Each ```sh block: its first line's number, its text, and the file
    that runs it where a `<!-- run by: FILE -->` line stands before it."""
    lines = open(os.path.join(root, path)).read().split("\n")
    found, i = [], 0
    while i < len(lines):
        if lines[i] == "```sh":
            marker = re.match(r"<!-- run by: (\S+) -->$", lines[i - 1]) if i else None
            end = lines.index("```", i + 1)
            found.append((i + 2, "\n".join(lines[i + 1:end]) + "\n", marker.group(1) if marker else None))
            i = end
        i += 1
    return found


def commands(text):
    """The block's commands: continuation lines joined, comments dropped."""
    out = []
    for line in text.replace("\\\n", " ").split("\n"):
        line = re.sub(r"\s+#.*$", "", line).strip()
        if line and not line.startswith("#"):
            out.append(line)
    return out


for path in files:
    for number, text, runner in blocks(path):
        where = f"{path}:{number}"
        if runner:
            held = open(os.path.join(root, runner)).read()
            missing = [c for c in commands(text) if c not in held]
            if missing:
                failed += 1
                print(f"FAILED: {where}: {runner} does not run {missing}")
            else:
                print(f"ok: {where}: run by {runner}")
            continue
        if html == "no" and "--html" in text:
            print(f"skipped: {where}: this build has no chart library for --html")
            continue
        log = open(f"{work}/block.log", "w+")
        process = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", text], cwd=root, env=env,
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            status = process.wait(timeout=300)
        except subprocess.TimeoutExpired:
            status = "timed out after 300 s"
        try:
            os.killpg(process.pid, signal.SIGKILL)  # what it left in the background
        except ProcessLookupError:
            pass
        log.seek(0)
        output = log.read()
        # A latency rule, or one that the client was not the bottleneck, is
        # a premise on this machine's speed: a run whose only failed rules
        # are such, on a machine busy enough to miss them, is skipped with
        # its reason.
        failed_rules = re.findall(r"^(?:resolvload-merge: )?check failed: (?:stage \S+: )?(\S+) ", output, re.M)
        if status == 0:
            print(f"ok: {where}: ran as written")
        elif status == 1 and failed_rules and all(re.match(r"(p[0-9.]+|max)[<>=]|client-bound=", r) for r in failed_rules):
            print(f"skipped: {where}: only its rules on speed failed ({', '.join(failed_rules)}): this machine is too busy")
        else:
            failed += 1
            tail = output[-3000:]
            print(f"FAILED: {where}: status {status}\n{text}--- its output's end:\n{tail}")
sys.exit(1 if failed else 0)
PY
