#!/usr/bin/env bash
# resolvload-scenario end to end, in a private namespace (see namespace.sh):
# an open loop keeps its schedule and its mix, its record merges like any
# other, a stalled server shows in the latencies of the lookups that fell
# due during the stall, a refusing server is summarised, bad scenarios are
# refused before any query, and SIGTERM ends a run with its report.
#
#   scenario_test.sh SCENARIO_BINARY MERGE_BINARY DELAY_SERVER_BINARY
# $work, $passed and $failed are set by namespace.sh.
# shellcheck disable=SC2154
scenario=$(realpath "$1")
merge=$(realpath "$2")
delay_server=$(realpath "$3")
# shellcheck source=rig/namespace.sh
. "$(dirname "$0")/../../rig/namespace.sh"

show_failure() {
    echo "--- standard output and error:"
    cat "$work/out" "$work/err" | head -30
}

# json FILE EXPRESSION: a value of a record, by a Python expression over r.
json() { python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print($2)" "$1"; }

"$delay_server" 127.0.0.5 53 0 2 2> "$work/delay.log" &
delay=$!
helpers+=("$delay")
for _ in $(seq 100); do
    ss -uln | grep -q '127.0.0.5:53 ' && break
    sleep 0.05
done

# A mix against Knot DNS: a name three times as often as a name that does
# not exist, a flat rate, a ramp and a burst of slots.
configure 'nameserver 127.0.0.2\noptions timeout:2 attempts:2\n'
cat > "$work/mix.yaml" <<'YAML'
names:
  - name: www.load.test
    weight: 3
  - pattern: "{random}.load.test"
stages:
  - seconds: 2
    rate: 1000
  - name: ramp
    seconds: 2
    rate: 500
    to: 1500
    check: "errors<=30%"
  - seconds: 0.5
    slots: 20
    repeat: 2
    off_seconds: 0.5
check: "count>0"
YAML
"$scenario" --no-progress --seed 5 --record "$work/mix.json" "$work/mix.yaml" > "$work/out" 2> "$work/err"
status=$?
check "a scenario against Knot DNS ends well (status $status)" test "$status" = 0
check "the report is resolvload's" grep -q '^request count：[0-9]' "$work/out"
check "each stage has its line" test "$(grep -c '^stage ' "$work/out")" = 3
check "the rules held" test "$(grep -c '^check held: ' "$work/out")" = 2
check "the seed is said" grep -q '^resolvload-scenario: seed 5 ' "$work/err"
check "the flat stage started all 2000 lookups it asked for" \
    test "$(json "$work/mix.json" "r['stages']['1']['due'], r['stages']['1']['started']")" = "2000 2000"
check "the ramp asked for its integral, 2000" test "$(json "$work/mix.json" "r['stages']['ramp']['due']")" = 2000
check "every started lookup of the rate stages finished" \
    test "$(json "$work/mix.json" "r['stages']['1']['requests'] + r['stages']['ramp']['requests']")" = 4000
check "the mix kept its weights: the missing name a quarter, within 1 %" \
    test "$(json "$work/mix.json" "abs(r['names']['pattern {random}.load.test']['requests'] / r['totals']['requests'] - 0.25) < 0.01")" = True
check "the missing names failed, and only they" \
    test "$(json "$work/mix.json" "r['names']['pattern {random}.load.test']['errors'] == r['totals']['errors'] == r['names']['pattern {random}.load.test']['requests']")" = True
check "a failure's first line only, not one a lookup" test "$(grep -c '^lookup ' "$work/out")" = 1
check "the failures summarised with their count" grep -q -E '^failures: [0-9]+ no such host$' "$work/out"
check "the series carries the stages" \
    test "$(json "$work/mix.json" "sorted(set(s.get('stage') for s in r['series']['seconds']))")" = "[1, 2, 3]"
"$merge" --check 'count>0' "$work/mix.json" "$work/mix.json" --record "$work/merged.json" > "$work/merge.out" 2>&1
check "resolvload-merge merges the record, stages by label" \
    test "$(json "$work/merged.json" "r['stages']['ramp']['due']")" = 4000

# Coordinated omission: at 2000 lookups/s the server stops for 1 s. Every
# lookup due in that second is timed from its due time, so about half of
# them (1000) read 500 ms or more.
configure 'nameserver 127.0.0.5\noptions timeout:5 attempts:1\n'
cat > "$work/stall.yaml" <<'YAML'
names: [{name: www.delay.test}]
stages: [{seconds: 4, rate: 2000}]
YAML
"$scenario" --no-progress --record "$work/stall.json" "$work/stall.yaml" > "$work/out" 2> "$work/err" &
run=$!
sleep 1.5
kill -STOP "$delay"
sleep 1
kill -CONT "$delay"
wait "$run"
status=$?
slow=$(json "$work/stall.json" "sum(c for lowest, c in r['stages']['1']['latency_us']['buckets'] if lowest >= 500000)")
achieved=$(json "$work/stall.json" "r['stages']['1']['started']")
check "the stalled run ends well (status $status)" test "$status" = 0
if [ "$achieved" -lt 7600 ]; then
    skip "the stall's lookups at 500 ms or more" "only $achieved of 8000 lookups started: this machine is too busy"
else
    check "the stall shows: $slow lookups at 500 ms or more (at least 800)" test "$slow" -ge 800
fi

# A server that refuses every query: thousands of failures, a line each
# reason, a count for each.
configure 'nameserver 127.0.0.9\noptions timeout:1 attempts:1\n'
cat > "$work/refused.yaml" <<'YAML'
names: [{name: www.load.test}]
stages: [{seconds: 1, slots: 50}]
check: "errors<=1%"
YAML
"$scenario" --no-progress "$work/refused.yaml" > "$work/out" 2> "$work/err"
status=$?
check "a rule that failed fails the run (status $status)" test "$status" = 1
check "and names the clause" grep -q '^check failed: errors<=1% (found 100.000%)' "$work/out"
check "one line for the refusals, however many" test "$(grep -c '^lookup ' "$work/out")" = 1

# Refused before any query: each with its line and key, status 2.
printf 'names: [{name: a.test}]\nstages:\n  - seconds: 1\n    rate: lots\n' > "$work/bad.yaml"
"$scenario" "$work/bad.yaml" > "$work/out" 2> "$work/err"
status=$?
check "a bad scenario is refused with its line and key (status $status)" \
    sh -c "test $status = 2 && grep -q 'bad.yaml: line 4: stages\[0\].rate: not a number' '$work/err'"
printf 'names: [{file: missing.txt}]\nstages: [{seconds: 1, rate: 1}]\n' > "$work/nofile.yaml"
"$scenario" "$work/nofile.yaml" > "$work/out" 2> "$work/err"
check "a names file that cannot be read is refused" sh -c "test $? = 2 && grep -q 'missing.txt' '$work/err'"
printf 'names: [{name: a.test}]\nstages: [{seconds: 1, rate: 1, check: "speed<=1ms"}]\n' > "$work/rule.yaml"
"$scenario" "$work/rule.yaml" > "$work/out" 2> "$work/err"
check "a rule that cannot be read is refused before the run" sh -c "test $? = 2 && grep -q speed '$work/err'"

# SIGTERM: the run ends with its report, its record and 128 + 15.
configure 'nameserver 127.0.0.2\n'
printf 'names: [{name: www.load.test}]\nstages: [{seconds: 30, rate: 500}]\n' > "$work/long.yaml"
"$scenario" --no-progress --record "$work/long.json" "$work/long.yaml" > "$work/out" 2> "$work/err" &
run=$!
sleep 1
kill -TERM "$run"
wait "$run"
status=$?
check "SIGTERM ends the run with 143 (status $status)" test "$status" = 143
check "and its report" grep -q '^request count：[0-9]' "$work/out"
check "and its record" test "$(json "$work/long.json" "r['run']['interrupted_by']")" = Terminated

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
