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

# terminated SCENARIO RECORD SECONDS: the scenario run, sent SIGTERM after
# that long; its exit status.
terminated() {
    "$scenario" --no-progress --record "$2" "$1" > "$work/out" 2> "$work/err" &
    local run=$!
    sleep "$3"
    kill -TERM "$run"
    wait "$run"
}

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
check "a seed asked for is not said again" sh -c "! grep -q 'seed' '$work/err'"
check "the flat stage's 2000 lookups fell due, each started or missed" \
    test "$(json "$work/mix.json" "r['stages']['1']['due'], r['stages']['1']['started'] + r['stages']['1']['missed']")" = "2000 2000"
missed=$(json "$work/mix.json" "r['stages']['1']['missed'] + r['stages']['ramp']['missed']")
if [ "$missed" = 0 ]; then
    check "the flat stage started all 2000 lookups it asked for" \
        test "$(json "$work/mix.json" "r['stages']['1']['started']")" = 2000
else
    skip "the flat stage started all it asked for" "$missed lookups missed: this machine fell behind the schedule"
fi
check "the ramp asked for its integral, 2000" test "$(json "$work/mix.json" "r['stages']['ramp']['due']")" = 2000
check "every started lookup of the rate stages finished" \
    test "$(json "$work/mix.json" "all(s['requests'] == s['started'] and s['unfinished'] == 0 for s in (r['stages']['1'], r['stages']['ramp']))")" = True
check "the mix kept its weights: the missing name a quarter, within 1 %" \
    test "$(json "$work/mix.json" "abs(r['names']['pattern {random}.load.test']['requests'] / r['totals']['requests'] - 0.25) < 0.01")" = True
check "the missing names failed, and only they" \
    test "$(json "$work/mix.json" "r['names']['pattern {random}.load.test']['errors'] == r['totals']['errors'] == r['names']['pattern {random}.load.test']['requests']")" = True
check "a failure's first line only, not one a lookup" test "$(grep -c '^lookup ' "$work/out")" = 1
check "the failures summarised with their count" grep -q -E '^failures: [0-9]+ no such host$' "$work/out"
check "the series carries the stages" \
    test "$(json "$work/mix.json" "sorted(set(s.get('stage') for s in r['series']['seconds']))")" = "[1, 2, 3]"
# A second run like it (its record, a second later), and the first again.
python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
r["run"]["start"] = r["run"]["start"][:-4] + "999Z"
json.dump(r, open(sys.argv[2], "w"))' "$work/mix.json" "$work/mix2.json"
"$merge" --check 'count>0' "$work/mix.json" "$work/mix2.json" "$work/mix.json" --record "$work/merged.json" \
    > "$work/merge.out" 2>&1
check "resolvload-merge merges the records, stages by label, the same run once" \
    test "$(json "$work/merged.json" "r['stages']['ramp']['due'], r['run']['runs']")" = "4000 2"
check "and says which input held a run again" grep -q "warning: .*mix.json holds the same run as .*mix.json" "$work/merge.out"
"$merge" --strict "$work/mix.json" "$work/mix.json" > "$work/merge.out" 2>&1
status=$?
check "--strict refuses the same run twice (status $status)" test "$status" = 1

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
check "a seed chosen is said, to repeat the run's names" grep -q -E '^resolvload-scenario: seed [0-9]+ \(--seed [0-9]+ repeats' "$work/err"
# In a Job the merger decides: the run that completed ends 0, its verdict
# in its log and its record, and the merged records are judged again.
RESOLVLOAD_FAILED_RULE_STATUS=0 "$scenario" --no-progress --record "$work/refused.json" "$work/refused.yaml" \
    > "$work/out" 2> "$work/err"
status=$?
check "RESOLVLOAD_FAILED_RULE_STATUS=0: a failed rule ends 0 (status $status), said in the log" \
    sh -c "test $status = 0 && grep -q '^check failed: errors<=1%' '$work/out'"
check "and the record keeps the rule and how it came out" \
    test "$(json "$work/refused.json" "[(v['stage'], v['rule'], v['runs'], v['failed_runs'], v['clause']) for v in r['rules']]")" = \
    "[(None, 'errors<=1%', 1, 1, 'errors<=1%')]"
"$merge" --rules "$work/refused.json" "$work/refused.json" > "$work/out" 2> "$work/err"
status=$?
check "the merger judges the records' rules over the merged runs (status $status)" \
    sh -c "test $status = 1 && grep -q -x 'resolvload-merge: check failed: errors<=1% (found 100.000%)' '$work/err'"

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

# The end of an open loop: nothing starts after its last stage, and the
# lookups in flight are given as long as the resolver's settings let one
# take to end, each counted in the stage it fell due in. A server that
# never answers: every lookup ends in its timeouts, none is left out.
"$delay_server" 127.0.0.6 53 3600000 1 2> "$work/silent.log" &
helpers+=($!)
"$delay_server" 127.0.0.7 53 700 1 2> "$work/slow.log" &
helpers+=($!)
for address in 127.0.0.6 127.0.0.7; do
    for _ in $(seq 100); do
        ss -uln | grep -q "$address:53 " && break
        sleep 0.05
    done
done
printf 'names: [{name: www.delay.test}]\nstages: [{seconds: 1, rate: 100}]\n' > "$work/end.yaml"
configure 'nameserver 127.0.0.6\noptions timeout:1 attempts:2\n'
"$scenario" --no-progress --record "$work/silent.json" "$work/end.yaml" > "$work/out" 2> "$work/err"
check "against a silent server every lookup due was started and finished, in its timeouts" \
    test "$(json "$work/silent.json" "r['stages']['1']['due'], r['stages']['1']['started'], r['stages']['1']['requests'], r['stages']['1']['errors'], r['stages']['1']['unfinished']")" = "100 100 100 100 0"
check "and the stage line says so" grep -q '100 due, 100 started .* 0 missed, 0 unfinished; 100.0/s started, 100.0/s finished' "$work/out"
check "the failures are the timeouts" grep -q -x 'failures: 100 i/o timeout' "$work/out"
configure 'nameserver 127.0.0.7\noptions timeout:1 attempts:2\n'
"$scenario" --no-progress --record "$work/slow.json" "$work/end.yaml" > "$work/out" 2> "$work/err"
check "against a server answering in 700 ms every lookup finished, at 700 ms" \
    test "$(json "$work/slow.json" "r['stages']['1']['requests'], r['stages']['1']['errors'], r['stages']['1']['unfinished'], 690000 <= r['latency_us']['all']['p50'] <= 760000")" = "100 0 0 True"
# A drain shorter than the timeouts leaves them unfinished, and a rule
# on them fails.
printf 'names: [{name: www.delay.test}]\ndrain_seconds: 0.2\ncheck: "unfinished<=0"\nstages: [{seconds: 1, rate: 100}]\n' \
    > "$work/short.yaml"
configure 'nameserver 127.0.0.6\noptions timeout:1 attempts:2\n'
"$scenario" --no-progress --record "$work/short.json" "$work/short.yaml" > "$work/out" 2> "$work/err"
status=$?
check "a drain shorter than the timeouts leaves them unfinished (status $status)" \
    test "$status $(json "$work/short.json" "r['stages']['1']['unfinished'], r['totals']['in_flight_at_stop']")" = "1 100 100"
check "and the rule on them names them" grep -q -x 'check failed: unfinished<=0 (found 100)' "$work/out"
# SIGTERM in the drain ends it at once, the rest counted as unfinished:
# lookups of 6 s (two timeouts of 3 s), so that none ends before the
# signal however slowly a busy machine delivers it.
configure 'nameserver 127.0.0.6\noptions timeout:3 attempts:2\n'
printf 'names: [{name: www.delay.test}]\ndrain_seconds: 60\nstages: [{seconds: 1, rate: 100}]\n' > "$work/long-drain.yaml"
terminated "$work/long-drain.yaml" "$work/drain.json" 2
status=$?
check "SIGTERM in the drain ends it with 143 (status $status)" test "$status" = 143
check "and its lookups are unfinished" test "$(json "$work/drain.json" "r['stages']['1']['unfinished']")" = 100

# What follows is the schedule's and the rules' doing, not the transport's:
# it runs once, with the epoll poller, rather than once for each.
if [ "${RESOLVLOAD_TRANSPORT:-epoll}" = epoll ]; then
# The schedule is the truth: a stage asked beyond the client falls behind
# and misses what it could not start by the stage's end; the stage after
# it starts on its own schedule, all of it.
cat > "$work/flood.yaml" <<'YAML'
names: [{name: localhost}]
stages:
  - {name: flood, seconds: 1, rate: 10000000}
  - {name: calm, seconds: 1, rate: 1000}
YAML
RESOLVLOAD_CPUS=1 taskset -c 0 "$scenario" --no-progress --record "$work/flood.json" "$work/flood.yaml" > "$work/out" 2> "$work/err"
check "the flood's due is the schedule's, and due = started + refused + missed" \
    test "$(json "$work/flood.json" "(lambda s: (s['due'], s['due'] == s['started'] + s['refused_by_cap'] + s['missed']))(r['stages']['flood'])")" = "(10000000, True)"
missed=$(json "$work/flood.json" "r['stages']['flood']['missed']")
if [ "$missed" = 0 ]; then
    skip "the flood's missed lookups" "one CPU of this machine started 10,000,000 lookups in a second"
else
    check "what the client could not start is missed ($missed)" test "$missed" -gt 0
fi
# Its own schedule, not the flood's backlog: all its 1000 due, started or,
# a few on a CPU another suite shares, missed.
calm=$(json "$work/flood.json" "(lambda s: (s['due'], s['started'] + s['missed'], s['missed'] <= 20, round(s['asked_rate'])))(r['stages']['calm'])")
check "the calm stage after it kept its schedule ($calm)" test "$calm" = "(1000, 1000, True, 1000)"
check "--plan's count is the record's due" \
    sh -c "'$scenario' --plan '$work/flood.yaml' | grep -q 'flood: rate 10000000 for 1 s: 10000000 lookups'"

# Every shipped scenario, shortened and slowed, keeps its own rules against
# a healthy cluster DNS (the rig's cluster.test beside load.test as the
# external zone, under a pod's search list and ndots:5), its made-up names
# failing as they expect; against one that refuses, its rules fail.
shipped=$(cd "$(dirname "$0")/../../docs/scenarios" && pwd)
export RESOLVLOAD_CLUSTER_DOMAIN=cluster.test RESOLVLOAD_ZONE=load.test
for file in "$shipped"/*.yaml; do
    name=$(basename "$file")
    python3 - "$file" "$work/$name" <<'PY'
import sys, yaml
s = yaml.safe_load(open(sys.argv[1]))
for stage in s["stages"]:
    stage["seconds"] = min(stage["seconds"], 0.5)
    for key in ("rate", "to"):
        if key in stage:
            stage[key] = min(stage[key], 1000)
open(sys.argv[2], "w").write(yaml.safe_dump(s))
PY
    configure 'nameserver 127.0.0.2\nsearch default.svc.cluster.test svc.cluster.test cluster.test\noptions ndots:5 timeout:1\n'
    "$scenario" --no-progress "$work/$name" > "$work/out" 2> "$work/err"
    status=$?
    # A latency rule is the machine's speed too: where only those failed,
    # this machine was too busy for the check's premise.
    if [ "$status" = 1 ] && ! grep '^check failed' "$work/out" | grep -q -v -E ': (p[0-9.]+|max)[<>=]'; then
        skip "$name keeps its rules in a healthy lab" "only its latency rules failed: this machine is too busy"
    else
        check "$name keeps its rules in a healthy lab (status $status)" \
            sh -c "test $status = 0 && ! grep -q '^check failed' '$work/out' && grep -q '^check held' '$work/out'"
    fi
    configure 'nameserver 127.0.0.9\nsearch default.svc.cluster.test svc.cluster.test cluster.test\noptions ndots:5 timeout:1\n'
    "$scenario" --no-progress "$work/$name" > "$work/out" 2> "$work/err"
    status=$?
    check "$name fails its rules against a refusing server (status $status)" \
        sh -c "test $status = 1 && grep -q '^check failed' '$work/out'"
done
unset RESOLVLOAD_CLUSTER_DOMAIN RESOLVLOAD_ZONE

# Memory that runs out: a name made for every lookup, at 20,000 a second
# against a server that never answers, in 80 and 150 MB of address space.
# A report every time, the record written, never an abort. (Not under
# sanitizers, which cannot run in so little.) And a file of 16 MiB of
# names is held in a small multiple of its size.
if [ -z "${RESOLVLOAD_SANITIZED:-}" ]; then
    printf 'names: [{pattern: "{random}.delay.test."}]\nstages: [{seconds: 1, rate: 20000}]\n' > "$work/oom.yaml"
    configure 'nameserver 127.0.0.6\noptions timeout:1 attempts:1\n'
    for mb in 80 150; do
        rm -f "$work/oom.json"
        prlimit --as=$((mb << 20)) -- "$scenario" --no-progress --record "$work/oom.json" "$work/oom.yaml" \
            > "$work/out" 2> "$work/err"
        status=$?
        check "a made-up name a lookup in $mb MB of address space: a report and a record (status $status)" \
            sh -c "test $status = 0 && grep -q '^request count：' '$work/out' && '$merge' --values '$work/oom.json' > /dev/null"
    done
    python3 -c 'import sys
with open(sys.argv[1], "w") as f:
    for i in range(1 << 21): f.write("n%x\n" % i)' "$work/names.txt"
    printf 'names: [{file: names.txt}]\nstages: [{seconds: 1, rate: 1}]\n' > "$work/names.yaml"
    peak=$( { /usr/bin/time -f %M "$scenario" --plan "$work/names.yaml" > /dev/null; } 2>&1 | tail -1)
    size=$(($(stat -c %s "$work/names.txt") >> 10))
    check "a file of names ($size KiB) held in a small multiple of its size (peak $peak KiB)" \
        test "$peak" -lt $((4 * size + 20000))
fi

# A cap on lookups in flight beyond what the open-files limit allows is
# lowered to fit, said once a stage, in --plan too.
printf 'names: [{name: www.load.test}]\nmax_in_flight: 20000\nstages: [{name: a, seconds: 1, rate: 10}]\n' \
    > "$work/cap.yaml"
(ulimit -n 1024 && "$scenario" --plan "$work/cap.yaml") > "$work/out" 2> "$work/err"
check "a cap over the open-files limit is lowered to fit, and said" \
    sh -c "grep -q -x 'resolvload-scenario: stage a: max_in_flight 20000 lowered to 768, as the open-files limit is 1024' '$work/err' &&
           grep -q 'at most 768 in flight' '$work/out'"
fi

# A fleet's mix in one run: an entry as musl resolves, one as Go, a stage
# as glibc's, against two nameserver lines. musl asks both at once.
configure 'nameserver 127.0.0.2\nnameserver 127.0.0.2\noptions timeout:2 attempts:2\n'
cat > "$work/flavours.yaml" <<'YAML'
names:
  - {name: www.load.test, resolver: musl}
  - {name: www.load.test, resolver: go}
  - {name: www.load.test}
stages:
  - {seconds: 1, rate: 300, resolver: glibc}
YAML
RESOLVLOAD_RESOLVER=go "$scenario" --no-progress --record "$work/flavours.json" "$work/flavours.yaml" \
    > "$work/out" 2> "$work/err"
check "a mix of resolvers ends well" grep -q '^request count：300$' "$work/out"
check "the record says the run mixed them, each entry's and the stage's" test \
    "$(json "$work/flavours.json" "[r['run']['resolver'], r['stages']['1']['resolver']] + sorted((k, e.get('resolver', '')) for k, e in r['names'].items())")" \
    = "['mixed', 'glibc', ('name www.load.test', ''), ('name www.load.test as go', 'go'), ('name www.load.test as musl', 'musl')]"
check "musl's lookups asked both nameservers: 4 queries a lookup, the others' 2" test \
    "$(json "$work/flavours.json" "(sorted(r['queries']['per_lookup']), r['queries']['per_lookup']['4'] == r['names']['name www.load.test as musl']['requests'])")" \
    = "(['2', '4'], True)"

# SIGTERM: the run ends with its report, its record and 128 + 15.
configure 'nameserver 127.0.0.2\n'
printf 'names: [{name: www.load.test}]\nstages: [{seconds: 30, rate: 500}]\n' > "$work/long.yaml"
terminated "$work/long.yaml" "$work/long.json" 1
status=$?
check "SIGTERM ends the run with 143 (status $status)" test "$status" = 143
check "and its report" grep -q '^request count：[0-9]' "$work/out"
check "and its record" test "$(json "$work/long.json" "r['run']['interrupted_by']")" = Terminated

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
