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
# kept_in_two KIND CPUS TRANSPORT RATE: whether RATE is kept in two of
# three rounds (the third run only where the first two disagree), so that
# one round that a busy host made late does not end the climb.
kept_in_two() {
    local kept held=0 lost=0
    while [ "$held" -lt 2 ] && [ "$lost" -lt 2 ]; do
        if [ "$1" = dnsperf ]; then kept=$(kept_by_dnsperf "$2" "$4"); else kept=$(kept_by_resolvload "$2" "$3" "$4"); fi
        if [ "$kept" = 1 ]; then held=$((held + 1)); else lost=$((lost + 1)); fi
    done
    echo "  (l) $1 $3 on CPUs $2 at $4/s: kept in $held of $((held + lost))" >&2
    [ "$held" -ge 2 ] && echo 1 || echo 0
}
# highest KIND CPUS [TRANSPORT]: the highest rate of the ladder kept, the
# ladder climbed until a rate is not.
l_rates="10000 20000 40000 60000 80000 100000 120000 140000 160000 180000 200000 220000 240000 260000 280000 300000"
highest() {
    local best=0 rate
    for rate in $l_rates; do
        [ "$(kept_in_two "$1" "$2" "${3:-}" "$rate")" = 1 ] || break
        best=$rate
    done
    echo "$best"
}
declare -A l_best
for cpus in 0-1 0-3; do
    l_best[dnsperf,$cpus]=$(highest dnsperf "$cpus")
    for transport in io_uring epoll; do l_best[$transport,$cpus]=$(highest resolvload "$cpus" "$transport"); done
done
# The tail an open loop adds: 50,000 lookups a second (query pairs for
# dnsperf) against a server that answers every query 50 ms late, on the
# four client CPUs; what each client's p99 and worst latency add to 50 ms.
# resolvload times a lookup from its due time, dnsperf a query from its send.
taskset -c "$server_cpus" "$build/rig/delay_server" 127.0.0.13 53 50 4 & helpers+=($!)
sleep 0.3
use_server 127.0.0.13
declare -A l_tail
for transport in io_uring epoll; do
    printf 'names: [{name: www.load.test}]\nstages: [{seconds: %s, rate: 50000}]\n' "$seconds" > "$work/l-tail.yaml"
    RESOLVLOAD_TRANSPORT=$transport taskset -c 0-3 "$scenario" --no-progress --seed 1 --record "$work/l-tail.json" \
        "$work/l-tail.yaml" > /dev/null 2>&1 || true
    l_tail[$transport]=$(l_field "$work/l-tail.json" "'%.2f %.2f' % (r['latency_us']['all']['p99'] / 1000 - 50, r['latency_us']['all']['max'] / 1000 - 50)")
done
taskset -c 0-3 dnsperf -s 127.0.0.13 -d "$work/queries" -l "$seconds" -Q 100000 -c 64 -T 4 -q 20000 \
    > "$work/l-tail-dnsperf.out" 2>&1 || true
# dnsperf gives its worst latency and the spread, not a p99.
l_tail[dnsperf]=$(awk '/Average Latency/ { gsub(/[(),]/, " "); for (i = 1; i <= NF; i++) if ($i == "max") printf "%.2f", $(i + 1) * 1000 - 50 }' "$work/l-tail-dnsperf.out")
read -r uring_p99 uring_max <<< "${l_tail[io_uring]}"
read -r epoll_p99 epoll_max <<< "${l_tail[epoll]}"
{
    echo "Open-loop capacity: the highest rate of a ladder ($l_rates lookups/s) started within 0.5 % of asked with start lateness p99 ≤ 1 ms in two of three rounds of $seconds s, against Knot (4 UDP workers, every thread pinned to CPUs $server_cpus and checked${stray:+; not pinned:$stray}); dnsperf's highest -Q (as query pairs: A and AAAA) answered in full on the same CPUs."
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
    echo
    echo "50,000 lookups/s (dnsperf: query pairs/s) against a server answering 50 ms late, client on CPUs 0-3, server on $server_cpus: ms added to 50 ms."
    echo
    echo "| client | p99 added | max added |"
    echo "|---|---:|---:|"
    echo "| resolvload, io_uring | $uring_p99 | $uring_max |"
    echo "| resolvload, epoll | $epoll_p99 | $epoll_max |"
    echo "| dnsperf | | ${l_tail[dnsperf]} |"
    echo
    for transport in io_uring epoll; do
        max=$uring_max
        [ $transport = epoll ] && max=$epoll_max
        echo "- (l) 50 ms server at 50,000/s, $transport: max added $max ms against dnsperf's ${l_tail[dnsperf]}: $(verdict "$max <= ${l_tail[dnsperf]:-0}") (target ≤ dnsperf's)"
    done
} > "$work/l.md"
