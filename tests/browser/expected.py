"""What the report page of a merged record must show, for report_page_test.mjs.

    python3 expected.py MERGED_RECORD VERDICT [MARK...]

MERGED_RECORD is resolvload-merge --record's output (with its findings);
VERDICT is "held", "failed" or "none" (of --check). The rules the runs
were judged by, and whether the rate chart has an asked line (where the
series has lookups due), come from the record; MARKs, where given, are
the labels of the marks the charts must have, in order. A workload's
entries of the names each have their lines over time.
"""
import json
import sys

record = json.load(open(sys.argv[1]))
everything = record["latency_us"]["all"]
print(json.dumps({
    "requests": record["totals"]["requests"],
    "errors": record["totals"]["errors"],
    "p50": everything["p50"],
    "p99": everything["p99"],
    "verdict": sys.argv[2],
    "findings": [finding["kind"] for finding in record["findings"]],
    "rules": [{"stage": r["stage"] or "", "outcome": "failed" if r["failed_runs"] else "held"}
              for r in record.get("rules", [])],
    "asked": any(s.get("due", 0) > 0 for s in record["series"]["seconds"]),
    "marks": sys.argv[3:] or None,
    "entries": list(record.get("names", {})),
}))
