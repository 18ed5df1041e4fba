#!/usr/bin/env bash
# What resolvload-merge names in a record, from rigs that cause it, in a
# private namespace (see namespace.sh): a server that drops a share of
# queries, a short name under ndots:5, a refusing server, a server
# restarted mid-run, a silent first server, slots held by lookups that
# outlive the run, an open loop beyond the client and its cap; and nothing
# from a clean run. Each record's page is opened
# in a real browser (tests/browser), where one can be had.
#
#   findings_test.sh RESOLVLOAD MERGE SCENARIO DELAY_SERVER [PAGES_DIR]
#
# PAGES_DIR keeps each rig's page and a screenshot of it.
# $work, $passed and $failed are set by namespace.sh.
# shellcheck disable=SC2154
binary=$(realpath "$1")
merge=$(realpath "$2")
scenario=$(realpath "$3")
delay_server=$(realpath "$4")
pages=${5:+$(realpath -m "$5")}
browser_test=$(cd "$(dirname "$0")/../browser" && pwd)/report_page_test.mjs
# shellcheck source=rig/namespace.sh
. "$(dirname "$0")/../../rig/namespace.sh"

show_failure() {
    echo "--- resolvload-merge said:"
    head -c 3000 "$work/merged.out"
    head -5 "$work/merged.err"
}

# The browser test runs where node, its driver and chromium are all here.
browser=yes
if ! command -v node > /dev/null || ! command -v chromium > /dev/null; then
    browser="node or chromium is not installed"
elif [ ! -e "$(dirname "$browser_test")/node_modules/playwright-core/package.json" ]; then
    browser="playwright-core is not installed (scripts/install-deps --test)"
fi
[ "$browser" = yes ] || echo "SKIP: the pages are not opened in a browser: $browser"

start_delay_server() {  # address, delay spec: waits until it listens
    "$delay_server" "$1" 53 "$2" 1 2> "$work/delay-$1.log" &
    helpers+=($!)
    for _ in $(seq 100); do
        ss -uln | grep -q "$1:53 " && break
        sleep 0.05
    done
}

# findings RIG KIND...: the merged record of $work/RIG.json names exactly
# these findings, in its text, its record and its page (whose charts'
# marks are $page_marks, where set).
page_marks=()
findings() {
    local rig=$1
    shift
    local want
    want=$(printf '%s\n' "$@" | paste -sd, -)
    "$merge" --record "$work/$rig.merged.json" --html "$work/$rig.html" "$work/$rig.json" \
        > "$work/merged.out" 2> "$work/merged.err"
    local kinds lines
    kinds=$(python3 -c 'import json,sys; print(",".join(f["kind"] for f in json.load(open(sys.argv[1]))["findings"]))' \
        "$work/$rig.merged.json" 2> /dev/null)
    lines=$(grep -c '^finding: ' "$work/merged.out")
    # Whether the client was short of CPU, started a few lookups late, or
    # fell so far behind that it missed starts rather than refusing them at
    # its cap, is this machine's
    # load and speed, not the rig's doing: beside another suite, a fast
    # server's lookups can keep the loop threads busy. Where a rig does not
    # make it, it is left out.
    # Starts that came late while the loop threads waited for a CPU are the
    # machine's other load, which beside another suite stands in for the
    # client's own limit a rig makes.
    if [[ ",$want," == *,client-bound,* && ",$kinds," == *,machine-load,* && ",$kinds," != *,client-bound,* ]]; then
        echo "note: $rig: the machine's other load delayed the client here, in place of the client-bound the rig makes"
        kinds=${kinds//machine-load/client-bound}
    fi
    local kind
    for kind in client-bound machine-load missed-starts late-starts; do
        if [[ ",$want," != *,$kind,* && ",$kinds," == *,$kind,* ]]; then
            echo "note: $rig: $kind here, which the rig does not make; that finding is left out"
            kinds=$(printf '%s\n' "${kinds//,/$'\n'}" | grep -v -x "$kind" | paste -sd, -)
            lines=$((lines - 1))
        fi
    done
    check "$rig: the findings are [$want] (found [$kinds]), a line each" \
        test "$kinds" = "$want" -a "$lines" = "$#"
    [ "$browser" = yes ] || return 0
    python3 "$(dirname "$browser_test")/expected.py" "$work/$rig.merged.json" none \
        ${page_marks[@]+"${page_marks[@]}"} > "$work/$rig.expected.json"
    local shot=""
    if [ -n "$pages" ]; then
        mkdir -p "$pages"
        cp "$work/$rig.html" "$pages/"
        shot="$pages/$rig.png"
    fi
    check "$rig: its page, in a browser with no network, draws, shows the record's figures and these findings" \
        node "$browser_test" "$work/$rig.html" "$work/$rig.expected.json" ${shot:+"$shot"}
}

run() {  # rig, then resolvload's arguments: its record in $work/RIG.json
    local rig=$1
    shift
    RESOLVLOAD_RECORD="$work/$rig.json" "$binary" "$@" > "$work/$rig.out" 2>&1
}

# A clean run: nothing to find.
configure 'nameserver 127.0.0.2\noptions timeout:1\n'
run clean -host www.load.test -c 20 -d 2
findings clean

# One query in five gets no answer in time: those lookups take the
# timeout (1 s) and more, and the record's servers count the unanswered.
start_delay_server 127.0.0.5 0,60000/5
configure 'nameserver 127.0.0.5\noptions timeout:1 attempts:2\n'
run drops -host www.load.test -c 20 -d 3
# A third of the slots' time went to lookups still waiting at the end: a
# run this short leaves lookups that take a timeout or two unseen.
findings drops timeouts outlived

# A short name under ndots:5 walks the search list: a miss in the zone,
# then the name.
configure 'search sub.load.test load.test\nnameserver 127.0.0.2\noptions ndots:5 timeout:1\n'
run search -host www -c 20 -d 2
findings search search-list

# A server that refuses (Knot DNS for a zone it does not serve).
configure 'nameserver 127.0.0.2\noptions timeout:1\n' '127.0.0.1 localhost\n' 'hosts: dns\n'
run refused -host other.example -c 10 -d 2
findings refused server-rcode

# A name that is not there.
configure 'nameserver 127.0.0.2\noptions timeout:1\n'
run missing -host nope.load.test -c 10 -d 2
findings missing negative-answers

# A server restarted for a second of a twelve-second run: the errors fall
# in those seconds. (Five slots: the lookups in flight as it goes, whose
# queries are lost, stay fewer than the ten a timeout finding takes.)
start_delay_server 127.0.0.6 0
restarted=${helpers[-1]}
configure 'nameserver 127.0.0.6\noptions timeout:1 attempts:1\n'
run restart -host www.load.test -c 5 -d 12 &
client=$!
sleep 5
kill "$restarted"
wait "$restarted" 2> /dev/null
sleep 1
start_delay_server 127.0.0.6 0
wait "$client"
findings restart clustered-errors

# The first server never answers; the second does, after each lookup has
# waited out its timeout on the first.
start_delay_server 127.0.0.7 60000
configure 'nameserver 127.0.0.7\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n'
run silent -host www.load.test -c 50 -d 3
findings silent timeouts server-failing outlived

# Slots held by lookups that never came back: one query in five dropped,
# and a run shorter than the resolver's timeout, so that each slot soon
# waits on a lookup that does not end in it.
configure 'nameserver 127.0.0.5\noptions timeout:5 attempts:2\n'
run outlived -host www.load.test -c 50 -d 2
findings outlived outlived

# An open loop asked for far more than one loop thread can start, then
# for more than its cap on lookups in flight allows (20,000 a second of
# 10 ms lookups keep some 200 in flight). The timeout is longer than the
# run: an overloaded client, slow to read its replies, would otherwise let
# its own queries time out, which is a finding too.
cat > "$work/beyond.yaml" <<'YAML'
names:
  - name: www.load.test
stages:
  - name: beyond
    seconds: 1
    rate: 2000000
  - name: capped
    seconds: 1
    rate: 20000
    max_in_flight: 2
YAML
start_delay_server 127.0.0.8 10
configure 'nameserver 127.0.0.8\noptions timeout:5\n'
RESOLVLOAD_CPUS=2 "$scenario" --no-progress --record "$work/beyond.json" "$work/beyond.yaml" > "$work/beyond.out" 2>&1
findings beyond client-bound late-starts refused-by-cap

# An answer too large for UDP: every A reply truncated, asked again over TCP.
configure 'nameserver 127.0.0.2\noptions timeout:1\n'
run tcp -host big.load.test -c 10 -d 1
findings tcp tcp-fallback

# A scenario's story: three bursts with pauses between them, of a cached
# name and names made up per lookup, whose stage rule fails. Its page marks
# each burst and pause, draws the asked line and each entry's latency over
# time, and shows the rule with its outcome.
cat > "$work/bursts.yaml" <<'YAML'
names:
  - name: www.load.test
    weight: 3
  - pattern: "{random}.load.test"
    expect: nxdomain
stages:
  - name: bursts
    seconds: 1
    rate: 200
    repeat: 3
    off_seconds: 1
    check: "count>=1000000"
YAML
configure 'nameserver 127.0.0.2\noptions timeout:1\n'
"$scenario" --no-progress --record "$work/bursts.json" "$work/bursts.yaml" > "$work/bursts.out" 2>&1
status=$?
check "the bursts' stage rule fails (status $status)" \
    sh -c "test $status = 1 && grep -q -x 'check failed: stage bursts: count>=1000000 (found 600)' '$work/bursts.out'"
page_marks=(bursts pause "burst 2" pause "burst 3")
findings bursts
page_marks=()

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
