# Case (k) of bench/run: the thread plan: loop threads against usable CPUs,
# both transports, the server apart or sharing. Sourced by it; its tables go
# to $work/k.md.
# shellcheck shell=bash disable=SC2154
echo "# (k) the thread plan: loop threads against usable CPUs, both transports, the server apart or sharing" >&2
# The client on CPUs 0-3 (four usable); the answering server on 4-7
# (apart), or on the client's own four (shared, as a local cache is); the
# plan's half (2) against all but one (3) and all (4), in alternating
# order from round to round.
client_cpus=0-3
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.14 53 0 4 & helpers+=($!)
taskset -c 0-3 "$build/rig/delay_server" 127.0.0.15 53 0 4 & helpers+=($!)
sleep 0.3
declare -A k_rate k_cpu
k_plan=$(taskset -c "$client_cpus" "$build/bench/loop_threads")
for round in $(seq "${BENCH_ROUNDS:-3}"); do
    counts="2 3 4"
    [ $((round % 2)) = 0 ] && counts="4 3 2"
    for placement in apart shared; do
        if [ $placement = apart ]; then use_server 127.0.0.14; else use_server 127.0.0.15; fi
        for transport in epoll io_uring; do
            for c in 1000 10000; do
                for t in $counts; do
                    BENCH_LOOP_THREADS=$t RESOLVLOAD_TRANSPORT=$transport /usr/bin/time -f '%U %S' -o "$work/time" \
                        taskset -c "$client_cpus" "$build/bench/counted_run" -host www.load.test -c "$c" -d "$seconds" > "$work/k.out"
                    read -r u s < "$work/time"
                    read -r n _ < "$work/k.out"
                    k_rate[$placement,$transport,$c,$t]+=" $((n / seconds))"
                    k_cpu[$placement,$transport,$c,$t]+=" $(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$n")"
                    echo "  round $round server $placement, $transport -c $c, $t threads: $((n / seconds))/s" >&2
                done
            done
        done
    done
done
{
    echo "Loop threads on 4 usable CPUs (the plan gives $k_plan), against the 0 ms server (4 threads) on 4 other CPUs (apart) or on the client's own (shared); medians of ${BENCH_ROUNDS:-3} alternating rounds, lookups/s (CPU µs per lookup)."
    echo
    echo "| server | transport | -c | 2 threads (half) | 3 (all but one) | 4 (all) | best |"
    echo "|---|---|---:|---:|---:|---:|---|"
    for placement in apart shared; do
        for transport in epoll io_uring; do
            for c in 1000 10000; do
                row="| $placement | $transport | $c |"
                best=0 best_t=""
                for t in 2 3 4; do
                    r=$(median <<< "${k_rate[$placement,$transport,$c,$t]}")
                    row+=" $r ($(median <<< "${k_cpu[$placement,$transport,$c,$t]}")) |"
                    if [ "$r" -gt "$best" ]; then best=$r best_t=$t; fi
                done
                echo "$row $best_t threads |"
            done
        done
    done
} > "$work/k.md"
