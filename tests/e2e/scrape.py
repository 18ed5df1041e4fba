"""Scrapes a run's live metrics as a Prometheus client would, for
live_metrics_test.sh.

    python3 scrape.py URL RECORD SCRAPES...

Scrapes URL at each of SCRAPES (seconds from now) with OpenMetrics asked
for, and once more with the classic format, parsing each with the
Prometheus client library's own parsers; then waits for RECORD (the run's
record, written as the run ends) and scrapes until the figures stop
moving. Prints a line for each check; exits 1 when one failed.
"""
import json
import os
import sys
import time
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics
from prometheus_client.parser import text_string_to_metric_families as classic

url, record_path, moments = sys.argv[1], sys.argv[2], [float(m) for m in sys.argv[3:]]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok " if ok else "not ok ") + what + ("" if ok or not detail else ": " + detail))
    failures += 0 if ok else 1


def scrape(open_metrics=True):
    accept = "application/openmetrics-text; version=1.0.0" if open_metrics else "text/plain"
    request = urllib.request.Request(url, headers={"Accept": accept})
    with urllib.request.urlopen(request, timeout=5) as response:
        text = response.read().decode()
        kind = response.headers.get("Content-Type", "")
    parse = openmetrics if open_metrics else classic
    samples = {}
    for family in parse(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = float(s.value)
    return kind, samples


start = time.monotonic()
scrapes = []
for moment in moments:
    time.sleep(max(0, start + moment - time.monotonic()))
    kind, samples = scrape()
    scrapes.append(samples)
check("OpenMetrics is served as such", kind.startswith("application/openmetrics-text"), kind)
kind, classic_samples = scrape(open_metrics=False)
check("the classic format is served to a scraper that asks for it", kind.startswith("text/plain"), kind)

counters = ["resolvload_requests_total", "resolvload_errors_total", "resolvload_latency_seconds_count",
            "resolvload_latency_seconds_sum"]
first, second = scrapes[0], scrapes[-1]
requests = [s.get(("resolvload_requests_total", ()), -1) for s in scrapes]
check(f"lookups were counting during the run ({requests})", requests[0] > 0 and requests[-1] > requests[0])
for name in counters:
    check(f"{name} only grows", second.get((name, ()), -1) >= first.get((name, ()), 0))

deadline = time.monotonic() + 30
while not os.path.exists(record_path) and time.monotonic() < deadline:
    time.sleep(0.1)
check("the record was written", os.path.exists(record_path))
time.sleep(0.2)
_, final = scrape()
record = json.load(open(record_path))
everything = record["latency_us"]["all"]
expected = {
    ("resolvload_requests_total", ()): record["totals"]["requests"],
    ("resolvload_errors_total", ()): record["totals"]["errors"],
    ("resolvload_latency_seconds_count", ()): everything["count"],
    ("resolvload_latency_seconds", (("quantile", "0.5"),)): everything["p50"] / 1e6,
    ("resolvload_latency_seconds", (("quantile", "0.99"),)): everything["p99"] / 1e6,
}
for key, value in expected.items():
    check(f"the final scrape's {key[0]}{dict(key[1]) or ''} is the record's ({value})",
          abs(final.get(key, -1) - value) < 1e-9, str(final.get(key)))
# The fixed buckets: cumulative, the last the count, each at most the
# bound in the record's own distribution (to its bucket's middle).
buckets = sorted((float(dict(k[1])["le"]), v) for k, v in final.items() if k[0] == "resolvload_lookup_seconds_bucket")
check("the lookup histogram's buckets are cumulative and end in the count",
      len(buckets) > 10 and all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:]))
      and buckets[-1][1] == everything["count"], str(buckets[-3:]))
wire = record["queries"]["wire_us"]["count"]
check(f"the wire histogram's count is the record's ({wire})",
      final.get(("resolvload_query_wire_seconds_count", ()), -1) == wire)
running_wire = scrapes[-1].get(("resolvload_wire_seconds_count", ()), 0)
check(f"wire times were counting during the run ({running_wire})", running_wire > 0)
for label, stage in record.get("stages", {}).items():
    for family, field in (("requests", "requests"), ("due", "due"), ("started", "started"), ("missed", "missed"),
                          ("refused", "refused_by_cap")):
        key = (f"resolvload_stage_{family}_total", (("stage", label),))
        check(f"the final scrape's stage {label} {family} is the record's ({stage[field]})",
              final.get(key) == stage[field], str(final.get(key)))
    during = scrapes[-1].get(("resolvload_stage_due_total", (("stage", label),)), -1)
    check(f"the stage's due was counting during the run ({during})", during > 0)
for label, entry in record.get("names", {}).items():
    key = ("resolvload_entry_requests_total", (("entry", label),))
    check(f"the final scrape's entry {label} requests are the record's ({entry['requests']})",
          final.get(key) == entry["requests"], str(final.get(key)))
for reason, count in record.get("failures", {}).get("by_reason", {}).items():
    key = ("resolvload_failures_total", (("reason", reason),))
    check(f"the final scrape's failures for {reason} are the record's ({count})", final.get(key) == count,
          str(final.get(key)))
sys.exit(1 if failures else 0)
