#!/usr/bin/env bash
# resolvload from many hosts at once, on this machine: eight client network
# namespaces and a server namespace on a Linux bridge, with addresses of
# their own (10.77.0.0/24, inside namespaces this test makes and nowhere
# else), unbound with its statistics in the server namespace, each client
# with its own resolv.conf. All eight run at the same moment; their reports
# are combined with resolvload-merge and checked against the server's own
# query counter. With vde2 installed, a second round puts 5 ms ± 1 ms of
# delay each way on the server's link (vde_switch and wirefilter, as tap
# devices on the bridge) and checks every client's least latency against
# the round trip.
#
#   fleet_test.sh RESOLVLOAD RESOLVLOAD_MERGE [SLOTS] [SECONDS]
#
# Exits 77 (skipped) where namespaces are not permitted or unbound is
# missing.
set -u
clients=8
slots=${3:-200}
seconds=${4:-5}

if [ "${RESOLVLOAD_INSIDE_NAMESPACE:-}" != 1 ]; then
    command -v unbound > /dev/null || { echo "SKIP: unbound is not installed"; exit 77; }
    unshare -mn true 2> /dev/null || { echo "SKIP: private namespaces are not permitted here"; exit 77; }
    exec env RESOLVLOAD_INSIDE_NAMESPACE=1 unshare -mn bash "$0" "$(realpath "$1")" "$(realpath "$2")" "$slots" "$seconds"
fi
binary=$1
merge=$2
here=$(cd "$(dirname "$0")" && pwd)

# This namespace is the fleet's "network": the bridge lives here, and
# /run/netns and /etc/netns are its own, so no namespace or file of the
# machine is touched.
work=$(mktemp -d)
mount -t tmpfs fleet-netns /run 2> /dev/null || true
mkdir -p /run/netns /etc/netns
mount -t tmpfs fleet-etc-netns /etc/netns
pids=()
cleanup() {
    kill "${pids[@]}" 2> /dev/null
    wait 2> /dev/null
    for ns in $(ip netns list | awk '{ print $1 }'); do ip netns delete "$ns"; done
    rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
ip link add fleet0 type bridge
ip link set fleet0 up

join() {  # namespace, address: a namespace on the bridge with that address
    ip netns add "$1"
    ip link add "v-$1" type veth peer name eth0 netns "$1"
    ip link set "v-$1" master fleet0 up
    ip -n "$1" link set lo up
    ip -n "$1" addr add "$2/24" dev eth0
    ip -n "$1" link set eth0 up
}

server=10.77.0.1
join server "$server"
cat > "$work/unbound.conf" <<CONF
server:
    interface: $server
    port: 53
    do-daemonize: no
    username: ""
    chroot: ""
    directory: "$work"
    pidfile: "$work/unbound.pid"
    use-syslog: no
    logfile: "$work/unbound.log"
    verbosity: 0
    access-control: 10.77.0.0/24 allow
    num-threads: 4
    so-rcvbuf: 8m
    so-reuseport: yes
    do-not-query-localhost: yes
    local-zone: "load.test." static
    local-data: "www.load.test. 60 IN A 192.0.2.1"
    local-data: "www.load.test. 60 IN AAAA 2001:db8::1"
    statistics-cumulative: yes
    extended-statistics: yes
remote-control:
    control-enable: yes
    control-interface: $work/unbound.ctl
    control-use-cert: no
CONF
ip netns exec server unbound -c "$work/unbound.conf" &
pids+=($!)
for _ in $(seq 100); do
    ip netns exec server unbound-control -c "$work/unbound.conf" status > /dev/null 2>&1 && break
    sleep 0.1
done
queries() { ip netns exec server unbound-control -c "$work/unbound.conf" stats_noreset | sed -n 's/^total.num.queries=//p'; }

for i in $(seq "$clients"); do
    join "c$i" "10.77.0.$((10 + i))"
    mkdir -p "/etc/netns/c$i"
    echo "nameserver $server" > "/etc/netns/c$i/resolv.conf"
    echo "127.0.0.1 localhost" > "/etc/netns/c$i/hosts"
    echo "hosts: files dns" > "/etc/netns/c$i/nsswitch.conf"
done

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then passed=$((passed + 1)); echo "ok: $what"; else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

# Every client at the same moment; one report each, then the merge. Each
# client's environment has $pod_env too.
pod_env=()
run_fleet() {  # round name, slots per client
    local round=$1 slots=$2 i
    local before after
    # A lookup from each client first, so that the links' neighbour
    # entries exist before the burst rather than hold its first queries.
    local warming=()
    for i in $(seq "$clients"); do
        ip netns exec "c$i" "$binary" -host www.load.test -c 1 -d 1 > /dev/null 2>&1 &
        warming+=($!)
    done
    wait "${warming[@]}"
    before=$(queries)
    local started=()
    for i in $(seq "$clients"); do
        # Two nodes of four clients each, as a Job's pods label themselves.
        RESOLVLOAD_LABELS="node=n$(((i - 1) * 2 / clients + 1)),pod=c$i" RESOLVLOAD_RECORD="$work/$round.$i.json" \
            ip netns exec "c$i" env "${pod_env[@]}" "$binary" -host www.load.test -c "$slots" \
            -d "$seconds" > "$work/$round.$i" 2>&1 &
        started+=($!)
    done
    wait "${started[@]}"
    after=$(queries)
    served=$((after - before))
    sum=0
    errors=0
    for i in $(seq "$clients"); do
        read -r client_count client_errors _ < <("$merge" --values "$work/$round.$i")
        sum=$((sum + client_count))
        errors=$((errors + client_errors))
        echo "  c$i: $("$merge" --values "$work/$round.$i") (requests errors min max avg over)"
    done
    cat "$work/$round".? | "$merge" > "$work/$round.merged"
    read -r combined _ < <("$merge" --values "$work/$round.merged")
    echo "  combined: $(tr '\n' ' ' < "$work/$round.merged")"
    # The clients' records, merged by their histograms.
    "$merge" --expect "$clients" --record "$work/$round.merged.json" "$work/$round".?.json \
        > "$work/$round.records" 2> "$work/$round.records.err"
    records_status=$?
    read -r record_count _ < <("$merge" --values "$work/$round".?.json 2> /dev/null)
    percentiles=$(grep -a '^latency percentiles' "$work/$round.records")
    echo "  records: ${percentiles:-none} $(grep -v "reports read" "$work/$round.records.err")"
    python3 - "$work/$round.merged.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
t, s, q = r["totals"], r["series"]["seconds"], r["queries"]
print(f"  merged record: {r['run']['runs']} runs, {t['requests']} requests, {len(s)} seconds "
      f"(finished {[x['finished'] for x in s]}), p50 {r['latency_us']['all']['p50']} us, "
      f"wire p50 {q['wire_us']['p50']} us of {q['wire_us']['count']} stamped replies, "
      f"queries {json.dumps(q['by_server'])}, per lookup {json.dumps(q['per_lookup'])}, "
      f"client {json.dumps(r['client'])}")
PY
    echo "  server: $served queries over the round"
}

# The percentiles of all the clients' histograms added up, computed apart
# from the merger: each bucket's middle, as the records report them.
expected_percentiles() {  # records...
    python3 - "$@" <<'PY'
import json, math, sys
counts, top = {}, 0
for path in sys.argv[1:]:
    part = json.load(open(path))["latency_us"]["all"]
    top = max(top, part["max"])
    for lowest, count in part["buckets"]:
        counts[lowest] = counts.get(lowest, 0) + count
lows = sorted(counts)
total = sum(counts.values())
def at(q):
    rank, seen = max(math.ceil(q * total), 1), 0
    for i, low in enumerate(lows):
        seen += counts[low]
        if seen >= rank:
            width = 1 if low < 128 else 1 << (low.bit_length() - 7)
            return min(low if low < 128 else low + (width - 1) // 2, top)
    return top
points = [("p50", .5), ("p90", .9), ("p99", .99), ("p99.9", .999), ("p99.99", .9999)]
print("latency percentiles\uff1a" + " ".join(f"{n}({at(q)}us)" for n, q in points) + f" max({top}us)")
PY
}

# The merged record against the clients' own, added up apart from the
# merger: its totals, its series (each second's finished requests add up
# to the total), its queries at the server.
merged_record_adds_up() {  # merged record, then the clients' records
    python3 - "$@" <<'PY'
import json, sys
merged, parts = json.load(open(sys.argv[1])), [json.load(open(p)) for p in sys.argv[2:]]
problems = []
def same(what, got, want):
    if got != want:
        problems.append(f"{what}: {got} != {want}")
same("runs", merged["run"]["runs"], len(parts))
for field in ("requests", "errors", "threshold_count", "in_flight_at_stop"):
    same(field, merged["totals"][field], sum(p["totals"][field] for p in parts))
same("series finished", sum(s["finished"] for s in merged["series"]["seconds"]), merged["totals"]["requests"])
same("series started", sum(s["started"] for s in merged["series"]["seconds"]),
     sum(s["started"] for p in parts for s in p["series"]["seconds"]))
servers = {k for p in parts for k in p["queries"]["by_server"]}
for server in servers:
    for field in ("udp_queries", "tcp_queries", "timeouts"):
        same(f"{server} {field}", merged["queries"]["by_server"][server][field],
             sum(p["queries"]["by_server"].get(server, {}).get(field, 0) for p in parts))
same("wire count", merged["queries"]["wire_us"]["count"], sum(p["queries"]["wire_us"]["count"] for p in parts))
if merged["queries"]["wire_us"]["count"] == 0:
    problems.append("no wire time was recorded")
print("; ".join(problems) if problems else "ok")
PY
}

echo "# $clients clients × -c $slots × $seconds s against unbound at $server"
run_fleet plain "$slots"
in_flight=$((2 * clients * slots))
check "the combined count is the sum of the clients' ($combined = $sum)" test "$combined" = "$sum"
check "no client had an error ($errors)" test "$errors" = 0
check "the clients' records merge to the same count ($record_count = $sum), all $clients of them" \
    test "$records_status" = 0 -a "$record_count" = "$sum"
expected=$(expected_percentiles "$work"/plain.?.json)
check "the merged percentiles are those of all the clients' histograms ($expected)" test "$percentiles" = "$expected"
adds_up=$(merged_record_adds_up "$work/plain.merged.json" "$work"/plain.?.json)
check "the merged record's totals, series and queries add up from the clients' ($adds_up)" test "$adds_up" = ok
check "the server counted twice the requests, plus at most those in flight ($served for $combined)" \
    test "$served" -ge $((2 * combined)) -a "$served" -le $((2 * combined + in_flight))

# A node whose resolver is slow: the clients of node n2 ask first a server
# that never answers (each lookup waits out its 1 s timeout), then unbound.
# The merge by node names the node.
ip -n server addr add 10.77.0.3/24 dev eth0
ip netns exec server python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.3", 53))
while True:
    s.recv(4096)' &
pids+=($!)
sleep 0.3
for i in $(seq $((clients / 2 + 1)) "$clients"); do
    printf 'nameserver 10.77.0.3\nnameserver %s\noptions timeout:1 attempts:1\n' "$server" > "/etc/netns/c$i/resolv.conf"
done
echo "# $clients clients × -c 20 × $seconds s, node n2's resolver slow, each serving live metrics"
# Each pod's metrics as Prometheus scrapes them, while the pods linger
# with their final figures: from inside each client's namespace, once its
# record is written.
pod_env=(RESOLVLOAD_METRICS=127.0.0.1:9464 RESOLVLOAD_METRICS_LINGER=15)
scrape_pods() {
    local i
    for i in $(seq "$clients"); do
        for _ in $(seq 300); do [ -s "$work/slow.$i.json" ] && break; sleep 0.1; done
        ip netns exec "c$i" python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=5).read().decode())' \
            > "$work/slow.$i.prom" 2> /dev/null
    done
}
scrape_pods &
scraper=$!
run_fleet slow 20
wait "$scraper"
pod_env=()
# What a fleet's p99 is to Prometheus: every pod's lookup histogram summed
# bucket by bucket, then histogram_quantile's interpolation within the
# bucket the 99th percentile falls in; the merged record's p99 must lie in
# that bucket.
fleet_p99=$(python3 - "$work/slow.merged.json" "$work"/slow.?.prom <<'PY'
import json, math, re, sys
summed = {}
for path in sys.argv[2:]:
    for line in open(path):
        m = re.match(r'resolvload_lookup_seconds_bucket\{le="([^"]+)"\} (\d+)$', line)
        if m:
            summed[m.group(1)] = summed.get(m.group(1), 0) + int(m.group(2))
if not summed:
    print("no buckets")
    sys.exit()
bounds = sorted((float(le), count) for le, count in summed.items())
total = bounds[-1][1]
rank = 0.99 * total
lower, below = 0.0, 0
for upper, count in bounds:
    if count >= rank:
        break
    lower, below = upper, count
if math.isinf(upper):
    estimate = lower
else:
    estimate = lower + (upper - lower) * (rank - below) / max(count - below, 1)
record = json.load(open(sys.argv[1]))["latency_us"]["all"]["p99"] / 1e6
inside = lower < record <= upper
print(f"{'ok' if inside and total == json.load(open(sys.argv[1]))['latency_us']['all']['count'] else 'off'}: "
      f"summed buckets {total} lookups, p99 {estimate:.4f} s in ({lower:g}, {upper:g}], merged record's {record:.4f} s")
PY
)
echo "  $fleet_p99"
check "Prometheus's p99 of the summed pods' buckets is the merged record's, to the bucket ($fleet_p99)" \
    test "${fleet_p99%%:*}" = ok
"$merge" --by node "$work"/slow.?.json > "$work/by-node" 2> /dev/null
sed -n '/^node=/s/^/  /p' "$work/by-node"
by_node_p50() { sed -n "s/^node=$1: .*, p50 \([0-9]*\)\.[0-9]* ms, .*/\1/p" "$work/by-node"; }
slow_p50=$(by_node_p50 n2)
fast_p50=$(by_node_p50 n1)
check "the slow node stands out by node: n2's p50 ${slow_p50:-?} ms ≥ 1000, n1's ${fast_p50:-?} ms < 100" \
    test "${slow_p50:-0}" -ge 1000 -a "${fast_p50:-1000}" -lt 100
check "and by pod, each of its clients" test "$("$merge" --by pod "$work"/slow.?.json 2> /dev/null | grep -c '^pod=c')" = "$clients"
# The slow round's page, as an operator would open it: the slow node's
# findings named, and drawn in a real browser (its screenshot kept beside
# the build's other pages) where one can be had.
pages=$(dirname "$merge")/report-pages
mkdir -p "$pages"
"$merge" --check 'p99.99<=50ms' --record "$work/slow.merged.json" --html "$pages/fleet.html" --by node "$work"/slow.?.json \
    > "$work/slow.page.out" 2> /dev/null
check "the slow node's waits are named: timeouts, and one server failing while another answers" \
    eval 'grep -q "^finding: lookups at the resolver.s timeout: " "$work/slow.page.out" &&
        grep -q "^finding: one server failing while another answers: failing: 10.77.0.3:53" "$work/slow.page.out"'
browser_test=$here/../browser/report_page_test.mjs
if command -v node > /dev/null && command -v chromium > /dev/null &&
    [ -e "$here/../browser/node_modules/playwright-core/package.json" ]; then
    python3 "$here/../browser/expected.py" "$work/slow.merged.json" failed > "$work/slow.expected.json"
    check "the fleet's page draws in a browser and shows the merged record's figures, verdict and findings" \
        node "$browser_test" "$pages/fleet.html" "$work/slow.expected.json" "$pages/fleet.png"
else
    echo "SKIP: the fleet's page is not opened in a browser: node, chromium or playwright-core is not installed"
fi
for i in $(seq $((clients / 2 + 1)) "$clients"); do echo "nameserver $server" > "/etc/netns/c$i/resolv.conf"; done

# Records in the pods' logs, as a Job collects them: each client's record
# on its standard error beside its report, long enough (20 s) to need more
# than one log line, and every line longer than 16 KiB split as container
# runtimes split them. One pod comes up 3 s after the fleet's start time.
log_seconds=20
start_at=$(date -u -d '+3 seconds' +%Y-%m-%dT%H:%M:%S.%3NZ)
echo "# $clients clients × -c 20 × $log_seconds s, records in their logs, c$clients late"
started=()
for i in $(seq "$clients"); do
    [ "$i" = "$clients" ] && sleep 6
    RESOLVLOAD_START_AT=$start_at RESOLVLOAD_RECORD=/dev/stderr RESOLVLOAD_LABELS="pod=c$i" \
        ip netns exec "c$i" "$binary" -host www.load.test -c 20 -d "$log_seconds" > "$work/log.$i" 2>&1 &
    started+=($!)
done
wait "${started[@]}"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n }' "$work"/log.?)
for i in $(seq "$clients"); do fold -b -w 16384 "$work/log.$i" > "$work/split.$i"; done
log_sum=0
for i in $(seq "$clients"); do
    read -r count _ < <(grep -v '^#resolvload-record-part' "$work/log.$i" | "$merge" --values 2> /dev/null)
    log_sum=$((log_sum + count))
done
"$merge" --expect "$clients" --by pod "$work"/split.? > "$work/split.merged" 2> "$work/split.err"
split_status=$?
read -r split_count _ < <(head -3 "$work/split.merged" | "$merge" --values 2> /dev/null)
echo "  longest log line $longest bytes; merged: $(head -1 "$work/split.merged"), $(grep -c '^pod=' "$work/split.merged") pods"
sed 's/^/  /' "$work/split.err"
check "records in parts survive lines split at 16 KiB: all $clients merge to the reports' sum ($split_count = $log_sum)" \
    test "$split_status" = 0 -a "${split_count:-0}" = "$log_sum" -a "$longest" -lt 16384
check "the late pod is named" grep -q "started later than their RESOLVLOAD_START_AT: $work/split.$clients (" "$work/split.err"

if command -v vde_switch > /dev/null && command -v wirefilter > /dev/null; then
    # The server's link through a wire with 5 ms ± 1 ms each way: the server
    # leaves the bridge, a tap on one switch is its new link, a tap on the
    # other is the bridge's side, and wirefilter is the wire between.
    ip link delete v-server
    vde_switch --sock "$work/near.sw" --tap tap-near --daemon --pidfile "$work/near.pid"
    vde_switch --sock "$work/far.sw" --tap tap-far --daemon --pidfile "$work/far.pid"
    for _ in $(seq 50); do ip link show tap-far > /dev/null 2>&1 && ip link show tap-near > /dev/null 2>&1 && break; sleep 0.1; done
    pids+=("$(cat "$work/near.pid")" "$(cat "$work/far.pid")")
    wirefilter -v "$work/near.sw:$work/far.sw" -d 5+1 --daemon --pidfile "$work/wire.pid"
    sleep 0.3
    pids+=("$(cat "$work/wire.pid")")
    ip link set tap-near master fleet0 up
    ip link set tap-far netns server
    ip -n server addr add "$server/24" dev tap-far
    ip -n server link set tap-far up
    # The clients forget the server's old link address.
    for i in $(seq "$clients"); do ip -n "c$i" neigh flush all; done
    sleep 0.5
    # The wire is a user-space process, far slower than the bridge: fewer
    # slots, so that it delays without dropping.
    delayed_slots=20
    echo "# $clients clients × -c $delayed_slots × $seconds s through 5 ms ± 1 ms each way"
    run_fleet delayed "$delayed_slots"
    least_ok=1
    for i in $(seq "$clients"); do
        read -r finished _ least _ < <("$merge" --values "$work/delayed.$i")
        # Each way at least 4 ms: a lookup's round trip is at least 8 ms,
        # which the report, counting whole milliseconds down, may show as 7;
        # and every client must have finished some.
        [ "${finished:-0}" -gt 0 ] && [ "${least:-0}" -ge 7 ] || least_ok=0
    done
    check "every client's least latency is at least the round trip (8 ms, shown as 7 or more)" test "$least_ok" = 1
    check "the delayed round: combined = sum ($combined = $sum), no error ($errors)" \
        test "$combined" = "$sum" -a "$errors" = 0
else
    echo "SKIP: vde2 is not installed: no delayed round"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
