# Case (g) of bench/run: slots in flight, allocations and CPU per lookup;
# honest capacity. Sourced by it; its tables go to $work/g.md.
# shellcheck shell=bash disable=SC2154
echo "# (g) slots in flight, allocations and CPU per lookup; honest capacity" >&2
# The client on CPUs 0-3 (so the plan gives it its loop threads of four
# CPUs), the servers on 4-7, the floor client in the same rounds; the
# transports and the two clients alternate from round to round.
client_cpus=0-3
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.6 53 0 4 & helpers+=($!)
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.7 53 50 4 & helpers+=($!)
sleep 0.3
g_threads=$(taskset -c "$client_cpus" "$build/bench/loop_threads")
rounds=${BENCH_ROUNDS:-3}
hard=$(ulimit -Hn)
top=19000
[ "$hard" != unlimited ] && [ "$hard" -lt $((top + 1000)) ] && top=$((hard - 1000))
g_counts="100 1000 5000 10000 $top"
declare -A g_ours g_floor g_direct g_flight g_alloc g_rate g_floor_rate g_steal
use_server 127.0.0.6
for round in $(seq "$rounds"); do
    transports="epoll io_uring"
    [ $((round % 2)) = 0 ] && transports="io_uring epoll"
    for c in $g_counts; do
        for transport in $transports; do
            before=$(cpu_ticks)
            RESOLVLOAD_TRANSPORT=$transport /usr/bin/time -f '%U %S' -o "$work/time" \
                taskset -c "$client_cpus" "$build/bench/counted_run" -host www.load.test -c "$c" -d "$seconds" > "$work/g.out"
            read -r u s < "$work/time"
            read -r n allocs flight < "$work/g.out"
            g_ours[$transport,$c]+=" $(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$n")"
            g_flight[$transport,$c]+=" $(awk -v f="$flight" -v c="$c" 'BEGIN { printf "%.3f", f / c }')"
            g_alloc[$transport,$c]+=" $allocs"
            g_rate[$transport,$c]+=" $((n / seconds))"
            read -r _ floor_n _ floor_us < <(taskset -c "$client_cpus" "$build/bench/floor_client" "$transport" 127.0.0.6 53 "$c" "$seconds" "$g_threads")
            g_floor[$transport,$c]+=" $(per_lookup "$floor_us" "$floor_n")"
            g_floor_rate[$transport,$c]+=" $((floor_n / seconds))"
            if [ "$transport" = io_uring ]; then
                # The same wire work on direct descriptors: the least the
                # ring can do it for.
                read -r _ direct_n _ direct_us < <(taskset -c "$client_cpus" "$build/bench/floor_client" io_uring_direct 127.0.0.6 53 "$c" "$seconds" "$g_threads")
                g_direct[$c]+=" $(per_lookup "$direct_us" "$direct_n")"
            fi
            g_steal[$transport,$c]+=" $(steal_since "$before" | tr -d %)"
            echo "  round $round -c $c $transport: $((n / seconds))/s, in flight $flight, $allocs allocations/lookup; floor $((floor_n / seconds))/s" >&2
        done
    done
done
# Honest capacity: the largest -c whose mean stays within 51 ms of the
# 50 ms server and whose rate is at least 95 % of -c ÷ 50 ms; the floor
# client's mean is its slots over its rate (a closed loop).
use_server 127.0.0.7
declare -A honest
for transport in epoll io_uring; do
    for client in resolvload floor; do
        best=0
        for c in 500 1000 2000 3000 4000 5000 6000 8000 10000 12000 15000 $top; do
            [ "$c" -le "$top" ] || continue
            if [ $client = resolvload ]; then
                RESOLVLOAD_TRANSPORT=$transport taskset -c "$client_cpus" "$resolvload" -host www.load.test -c "$c" -d "$seconds" > "$work/h.out"
                n=$(report_value requests "$work/h.out")
                mean=$(report_value avg "$work/h.out")
            else
                read -r _ n _ _ < <(taskset -c "$client_cpus" "$build/bench/floor_client" "$transport" 127.0.0.7 53 "$c" "$seconds" "$g_threads")
                mean=$(awk -v c="$c" -v n="$n" -v d="$seconds" 'BEGIN { if (n > 0) printf "%d", 1000 * c * d / n; else print 999999 }')
            fi
            ok=$(awk -v n="$n" -v d="$seconds" -v c="$c" -v m="$mean" 'BEGIN { print (m <= 51 && n / d >= 0.95 * c / 0.05) ? 1 : 0 }')
            echo "  honest $transport $client -c $c: $((n / seconds))/s, mean $mean ms" >&2
            [ "$ok" = 1 ] || break
            best=$c
        done
        honest[$transport,$client]=$best
    done
done
{
    echo "Slots in flight, allocations and CPU per lookup against the responder (4 threads, no delay, CPUs 4-7); client on CPUs $client_cpus, $g_threads loop threads; medians of $rounds alternating rounds of $seconds s; steal is the host's over each pair of runs."
    echo
    echo "| -c | transport | lookups/s | in flight ÷ -c | allocations per lookup | CPU µs per lookup | floor client's | ÷ floor | direct-descriptor floor's | ÷ it | floor lookups/s | steal % |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for c in $g_counts; do
        for transport in epoll io_uring; do
            ours=$(median <<< "${g_ours[$transport,$c]}")
            floor=$(median <<< "${g_floor[$transport,$c]}")
            direct="" direct_ratio=""
            if [ "$transport" = io_uring ]; then
                direct=$(median <<< "${g_direct[$c]}")
                direct_ratio=$(ratio "$ours" "$direct")
            fi
            echo "| $c | $transport | $(median <<< "${g_rate[$transport,$c]}") | $(median <<< "${g_flight[$transport,$c]}") | $(median <<< "${g_alloc[$transport,$c]}") | $ours | $floor | $(ratio "$ours" "$floor") | $direct | $direct_ratio | $(median <<< "${g_floor_rate[$transport,$c]}") | $(median <<< "${g_steal[$transport,$c]}") |"
        done
    done
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    for c in $g_counts; do
        r=$(ratio "$(median <<< "${g_ours[epoll,$c]}")" "$(median <<< "${g_floor[epoll,$c]}")")
        echo "| (g) -c $c epoll: CPU per lookup ÷ floor client's | $r | ≤ 1.05 | $(verdict "$r <= 1.05") |"
        # The ring's floor is the direct-descriptor client: what the kernel
        # asks of the wire work at the least.
        r=$(ratio "$(median <<< "${g_ours[io_uring,$c]}")" "$(median <<< "${g_direct[$c]}")")
        echo "| (g) -c $c io_uring: CPU per lookup ÷ direct-descriptor floor client's | $r | ≤ 1.03 | $(verdict "$r <= 1.03") |"
    done
    echo
    echo "| transport | rate at -c 10000 ÷ at -c 100, resolvload | the floor client's | honest capacity (≤ 51 ms, ≥ 0.95 × ideal), resolvload | the floor client's |"
    echo "|---|---:|---:|---:|---:|"
    for transport in epoll io_uring; do
        ours_ratio=$(ratio "$(median <<< "${g_rate[$transport,10000]}")" "$(median <<< "${g_rate[$transport,100]}")")
        floor_ratio=$(ratio "$(median <<< "${g_floor_rate[$transport,10000]}")" "$(median <<< "${g_floor_rate[$transport,100]}")")
        echo "| $transport | $ours_ratio | $floor_ratio | ${honest[$transport,resolvload]} | ${honest[$transport,floor]} |"
    done
    echo
    for transport in epoll io_uring; do
        echo "- (g) honest capacity, $transport: resolvload ${honest[$transport,resolvload]} ÷ the floor client's ${honest[$transport,floor]}: $(verdict "${honest[$transport,resolvload]} >= ${honest[$transport,floor]}") (target ≥ 1.0)"
    done
} > "$work/g.md"
