"""What the report page of a merged record must show, for report_page_test.mjs.

    python3 expected.py MERGED_RECORD VERDICT

MERGED_RECORD is resolvload-merge --record's output (with its findings);
VERDICT is "held", "failed" or "none".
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
}))
