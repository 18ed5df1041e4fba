#!/usr/bin/env bash
# Live metrics (RESOLVLOAD_METRICS) end to end, in a private namespace (see
# namespace.sh): a run against Knot DNS scraped twice while it goes, by the
# Prometheus client library's own parsers, its counters only growing and
# its final scrape (while it lingers) the record's figures; the scenario
# companion served the same way; an address that cannot be had, or is no
# address, refuses the run before any query with one line. Skipped (77)
# where python3-prometheus-client is not installed.
#
#   live_metrics_test.sh RESOLVLOAD SCENARIO
# $work, $passed and $failed are set by namespace.sh.
# shellcheck disable=SC2154
binary=$(realpath "$1")
scenario=$(realpath "$2")
scrape=$(cd "$(dirname "$0")" && pwd)/scrape.py
python=""
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import prometheus_client' 2> /dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "SKIP: python3-prometheus-client is not installed"; exit 77; }
# shellcheck source=rig/namespace.sh
. "$(dirname "$0")/../../rig/namespace.sh"

show_failure() {
    echo "--- the scraper said:"
    cat "$work/scrape.out"
    echo "--- the program said:"
    head -5 "$work/out" "$work/err"
}

# The slots of a record-free run, errors among them (a name that is not
# there), so that a breakdown is scraped too.
configure 'nameserver 127.0.0.2\noptions timeout:1\n'
RESOLVLOAD_METRICS=127.0.0.1:9464 RESOLVLOAD_METRICS_LINGER=10 RESOLVLOAD_RECORD="$work/run.json" \
    "$binary" -host www.load.test -c 20 -d 4 > "$work/out" 2> "$work/err" &
run=$!
check "scraped twice during a run and once as it lingers, by Prometheus's parsers: growing, then the record's" \
    "$python" "$scrape" http://127.0.0.1:9464/metrics "$work/run.json" 1 2.5 > "$work/scrape.out"
kill "$run" 2> /dev/null
wait "$run"
check "the run's report stands as ever" grep -q '^request count：[1-9]' "$work/out"

cat > "$work/missing.yaml" <<'YAML'
names:
  - name: nope.load.test
  - name: www.load.test
stages:
  - name: calm
    seconds: 2
    rate: 200
  - name: busy
    seconds: 2
    rate: 500
YAML
RESOLVLOAD_METRICS='[::1]:9465' RESOLVLOAD_METRICS_LINGER=10 \
    "$scenario" --no-progress --record "$work/scenario.json" "$work/missing.yaml" > "$work/out" 2> "$work/err" &
run=$!
check "the scenario companion is scraped the same way, over IPv6, its failures by reason, stages and entries too" \
    "$python" "$scrape" 'http://[::1]:9465/metrics' "$work/scenario.json" 1 2.5 > "$work/scrape.out"
kill "$run" 2> /dev/null
wait "$run"

# An address that is taken, or is none, refuses the run with one line.
"$python" -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 9466)); s.listen(); time.sleep(30)' &
holder=$!
helpers+=("$holder")
sleep 0.3
for program in "$binary -host www.load.test -c 1 -d 1" "$scenario --no-progress $work/missing.yaml"; do
    for address in 127.0.0.1:9466 127.0.0.1 localhost:9464 127.0.0.1:0; do
        # shellcheck disable=SC2086
        RESOLVLOAD_METRICS=$address $program > "$work/out" 2> "$work/err"
        status=$?
        check "${program%% *}: RESOLVLOAD_METRICS=$address refuses the run (status $status, $(wc -l < "$work/err") line)" \
            eval 'test "$status" = 2 -a "$(wc -l < "$work/err")" = 1 -a ! -s "$work/out" &&
                grep -q "RESOLVLOAD_METRICS: " "$work/err"'
    done
done
kill "$holder"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
