#!/usr/bin/env bash
# The merged figures as Prometheus's own client library reads them: the
# OpenMetrics file by its OpenMetrics parser, the classic file by its text
# parser, every counter inside its family with the same samples in both;
# and docs/fleet.md's textfile-collector example run as it is written.
# Skipped (77) where python3-prometheus-client is not installed.
#
#   metrics_parsers_test.sh MERGE_BINARY RECORD
set -euo pipefail
merge=$(realpath "$1")
record=$(realpath "$2")
readme=$(dirname "$0")/../docs/fleet.md
fail() { echo "FAILED: $*"; exit 1; }
python=""
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import prometheus_client' 2> /dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "SKIP: python3-prometheus-client is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$merge" --openmetrics "$scratch/fleet.om" --prometheus "$scratch/fleet.prom" "$record" > /dev/null 2>&1 ||
    fail "resolvload-merge could not write the metrics"
"$python" - "$scratch/fleet.om" "$scratch/fleet.prom" <<'PY' || fail "the parsers"
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics
from prometheus_client.parser import text_string_to_metric_families as classic
def families(parse, path):
    return {f.name: f for f in parse(open(path).read())}
om, text = families(openmetrics, sys.argv[1]), families(classic, sys.argv[2])
def samples(f):
    return sorted((s.name, tuple(sorted(s.labels.items())), float(s.value)) for s in f.samples)
bad = []
if "resolvload_requests" not in om or om["resolvload_requests"].type != "counter" or not om["resolvload_requests"].samples:
    bad.append("the OpenMetrics parser has no counter resolvload_requests with its sample")
for name, f in om.items():
    if f.type in ("unknown", "untyped"):
        bad.append(f"OpenMetrics: {name} is untyped")
for name, f in text.items():
    if f.type in ("unknown", "untyped"):
        bad.append(f"classic: {name} is a family of its own, untyped")
if sorted(om) != sorted(text):
    bad.append(f"the families differ: {sorted(set(om) ^ set(text))}")
for name in set(om) & set(text):
    if om[name].type != text[name].type or samples(om[name]) != samples(text[name]):
        bad.append(f"{name} reads differently")
counters = [n for n, f in om.items() if f.type == "counter"]
print(f"ok: both parsers read {len(om)} families, {len(counters)} of them counters, every sample in its family")
for line in bad:
    print("bad: " + line)
sys.exit(1 if bad else 0)
PY

# The README's example, as written, into a scratch directory.
example=$(awk '/^# node_exporter --collector.textfile.directory=/ { on = 1 } on && /^```/ { exit } on' "$readme")
[ -n "$example" ] || fail "no textfile-collector example in docs/fleet.md"
cp "$record" "$scratch/fleet.json"
(cd "$scratch" && PATH="$(dirname "$merge"):$PATH" textfile_dir_override="$scratch" \
    bash -euc "$(sed 's|^textfile_dir=.*|textfile_dir=$textfile_dir_override|' <<< "$example")" > /dev/null 2>&1) ||
    fail "docs/fleet.md's example failed"
[ -s "$scratch/resolvload.prom" ] || fail "docs/fleet.md's example wrote no resolvload.prom"
cmp -s "$scratch/resolvload.prom" "$scratch/fleet.prom" || fail "docs/fleet.md's example wrote other figures"
"$python" -c 'import sys
from prometheus_client.parser import text_string_to_metric_families as t
fs = list(t(open(sys.argv[1]).read()))
sys.exit(0 if fs and all(f.type != "untyped" for f in fs) else 1)' "$scratch/resolvload.prom" ||
    fail "docs/fleet.md's example's file does not read"
echo "ok: docs/fleet.md's textfile-collector example writes a file the classic parser reads"
