# Case (l) of bench/run: open-loop capacity beside dnsperf: the highest
# rate each transport keeps against Knot on CPUs of its own, on 2 and on 4
# client CPUs, and dnsperf's highest on the same CPUs against the same
# server. Sourced by it; its tables go to $work/l.md.
# shellcheck shell=bash disable=SC2154
echo "# (l) open-loop capacity beside dnsperf" >&2
# Knot pins its UDP worker i to CPU i whatever taskset asked: every thread
# of it is pinned again, one by one, and each one's Cpus_allowed_list is
# read back. A thread left elsewhere would share the client's CPUs.
server_cpus=4-7
for task in /proc/"$knot"/task/*; do taskset -p -c "$server_cpus" "${task##*/}" > /dev/null; done
stray=""
for task in /proc/"$knot"/task/*; do
    allowed=$(awk '/^Cpus_allowed_list/ { print $2 }' "$task/status")
    [ "$allowed" = "$server_cpus" ] || stray+=" ${task##*/}:$allowed"
done
[ -z "$stray" ] || echo "  (l) Knot's threads not on $server_cpus:$stray" >&2
use_server 127.0.0.2
scenario=$build/resolvload-scenario
l_field() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }
# kept_by_resolvload CPUS TRANSPORT RATE: whether an open loop at RATE
# lookups a second started within 0.5 % of what it asked, its lateness p99
# at most 1 ms.
kept_by_resolvload() {
    printf 'names: [{name: www.load.test}]\nstages: [{seconds: %s, rate: %s}]\n' "$seconds" "$3" > "$work/l.yaml"
    RESOLVLOAD_TRANSPORT=$2 taskset -c "$1" "$scenario" --no-progress --seed 1 --record "$work/l.json" \
        "$work/l.yaml" > /dev/null 2>&1 || true
    l_field "$work/l.json" "int(r['stages']['1']['started'] >= 0.995 * r['stages']['1']['due'] and r['stages']['1']['due'] >= 0.995 * $3 * $seconds and r['stages']['1']['lateness_us']['p99'] <= 1000)"
}
# kept_by_dnsperf CPUS RATE: whether dnsperf asked for RATE query pairs a
# second (-Q twice it, A and AAAA) sent within 0.5 % of them over its time
# limit, as resolvload's starts are judged, and lost at most 0.5 % (those
# still out at the limit it counts as lost).
kept_by_dnsperf() {
    local threads
    threads=$(taskset -c "$1" nproc)
    # Many sockets, as resolvload's fresh socket an exchange spreads its
    # queries over Knot's workers: on a few, dnsperf's bursts overflow the
    # server's receive buffers and are lost.
    taskset -c "$1" dnsperf -s 127.0.0.2 -d "$work/queries" -l "$seconds" -Q $((2 * $2)) -c 64 \
        -T "$threads" -q 2000 > "$work/l-dnsperf.out" 2>&1 || true
    awk -v want="$((2 * $2 * seconds))" '/Queries sent/ { sent = $3 } /Queries lost/ { gsub(/[(%)]/, "", $4); lost = $4 }
        END { print (sent >= 0.995 * want && lost + 0 <= 0.5) ? 1 : 0 }' "$work/l-dnsperf.out"
}
# highest KIND CPUS [TRANSPORT]: the highest rate of the ladder kept, the
# ladder climbed until a rate is not.
l_rates="10000 20000 40000 60000 80000 100000 120000 140000 160000 180000 200000 220000 240000 260000 280000 300000"
highest() {
    local best=0 rate kept
    for rate in $l_rates; do
        if [ "$1" = dnsperf ]; then kept=$(kept_by_dnsperf "$2" "$rate"); else kept=$(kept_by_resolvload "$2" "$3" "$rate"); fi
        echo "  (l) $1 ${3:-} on CPUs $2 at $rate/s: $([ "$kept" = 1 ] && echo kept || echo not kept)" >&2
        [ "$kept" = 1 ] || break
        best=$rate
    done
    echo "$best"
}
declare -A l_best
for cpus in 0-1 0-3; do
    l_best[dnsperf,$cpus]=$(highest dnsperf "$cpus")
    for transport in io_uring epoll; do l_best[$transport,$cpus]=$(highest resolvload "$cpus" "$transport"); done
done
{
    echo "Open-loop capacity: the highest rate of a ladder ($l_rates lookups/s) started within 0.5 % of asked with start lateness p99 ≤ 1 ms, $seconds s each, against Knot (4 UDP workers, every thread pinned to CPUs $server_cpus and checked${stray:+; not pinned:$stray}); dnsperf's highest -Q (as query pairs: A and AAAA) answered in full on the same CPUs."
    echo
    echo "| client CPUs | dnsperf query pairs/s | io_uring lookups/s | ÷ dnsperf | epoll lookups/s | ÷ dnsperf |"
    echo "|---|---:|---:|---:|---:|---:|"
    for cpus in 0-1 0-3; do
        d=${l_best[dnsperf,$cpus]}
        echo "| $cpus | $d | ${l_best[io_uring,$cpus]} | $(ratio "${l_best[io_uring,$cpus]}" "$d") | ${l_best[epoll,$cpus]} | $(ratio "${l_best[epoll,$cpus]}" "$d") |"
    done
    echo
    d=${l_best[dnsperf,0-3]}
    echo "- (l) 4 CPUs, io_uring ÷ dnsperf: $(ratio "${l_best[io_uring,0-3]}" "$d"): $(verdict "${l_best[io_uring,0-3]} >= 0.85 * $d") (target ≥ 0.85)"
    echo "- (l) 4 CPUs, epoll ÷ dnsperf: $(ratio "${l_best[epoll,0-3]}" "$d"): $(verdict "${l_best[epoll,0-3]} >= 0.65 * $d") (target ≥ 0.65)"
} > "$work/l.md"
