# Case (f) of bench/run: CPU per lookup on each transport, against the
# responder. Sourced by it; its tables go to $work/f.md.
# shellcheck shell=bash disable=SC2154
echo "# (f) CPU per lookup on each transport, against the responder" >&2
use_server 127.0.0.5
printf 'www.load.test A\nwww.load.test AAAA\n' > "$work/queries"
transport_series=$out/transports.dat
: > "$transport_series"
transport_rows=()
declare -A ours_cpu floor_cpu
for c in 100 1000 5000 10000; do
    q=$((2 * c))
    before=$(cpu_ticks)
    /usr/bin/time -f '%U %S' -o "$work/time" \
        dnsperf -s 127.0.0.5 -d "$work/queries" -l "$seconds" -q "$q" -c 8 -T "$loop_threads" > "$work/dnsperf.out" 2>&1 || true
    read -r u s < "$work/time"
    sent=$(grep 'Queries completed' "$work/dnsperf.out" | awk '{ print $3 }')
    dnsperf_cpu=$(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$((${sent:-0} / 2))")
    dnsperf_steal=$(steal_since "$before")
    row="| $c | dnsperf ($q outstanding) | $(( ${sent:-0} / 2 / seconds )) pairs | $dnsperf_cpu | | $dnsperf_steal |"
    transport_rows+=("$row")
    line="$c"
    for transport in epoll io_uring; do
        before=$(cpu_ticks)
        RESOLVLOAD_TRANSPORT=$transport /usr/bin/time -f '%U %S' -o "$work/time" \
            "$resolvload" -host www.load.test -c "$c" -d "$seconds" > "$work/run.out"
        read -r u s < "$work/time"
        n=$(report_value requests "$work/run.out")
        ours=$(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$n")
        ours_steal=$(steal_since "$before")
        before=$(cpu_ticks)
        read -r _ floor_n _ floor_us < <("$build/bench/floor_client" "$transport" 127.0.0.5 53 "$c" "$seconds" "$loop_threads")
        floor=$(per_lookup "$floor_us" "$floor_n")
        floor_steal=$(steal_since "$before")
        ours_cpu[$transport,$c]=$ours
        floor_cpu[$transport,$c]=$floor
        transport_rows+=("| $c | resolvload, $transport | $(rate "$n") ($(report_value errors "$work/run.out") errors) | $ours | $(ratio "$ours" "$floor") × floor | $ours_steal |")
        transport_rows+=("| $c | floor client, $transport | $(rate "$floor_n") | $floor | | $floor_steal |")
        line="$line $(rate "$n") $(rate "$floor_n")"
        echo "  -c $c $transport: resolvload $(rate "$n")/s $ours µs, floor $(rate "$floor_n")/s $floor µs" >&2
    done
    ours_cpu[dnsperf,$c]=$dnsperf_cpu
    echo "$line" >> "$transport_series"
done
{
    echo "Transports, against the responder (4 threads, no delay); $loop_threads loop threads; CPU is user + system of the client process."
    echo
    echo "| -c | client | lookups/s | CPU µs per lookup | | host steal |"
    echo "|---:|---|---:|---:|---:|---:|"
    printf '%s\n' "${transport_rows[@]}"
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    for c in 100 1000 5000 10000; do
        for transport in epoll io_uring; do
            r=$(ratio "${ours_cpu[$transport,$c]}" "${floor_cpu[$transport,$c]}")
            echo "| (f) -c $c $transport: CPU per lookup ÷ floor client's | $r | ≤ 1.15 | $(verdict "$r <= 1.15") |"
        done
        r=$(ratio "${ours_cpu[io_uring,$c]}" "${ours_cpu[epoll,$c]}")
        echo "| (f) -c $c: io_uring CPU per lookup ÷ epoll's | $r | ≤ 0.8 | $(verdict "$r <= 0.8") |"
        r=$(ratio "${ours_cpu[dnsperf,$c]}" "${ours_cpu[io_uring,$c]}")
        echo "| (f) -c $c: lookups per CPU-second ÷ dnsperf's pairs per CPU-second | $r | ≥ 1.0 | $(verdict "$r >= 1.0") |"
    done
    read -r _ first _ <<< "$(grep '^100 ' "$transport_series" | awk '{ print $1, $4 }')"
    last=$(grep '^10000 ' "$transport_series" | awk '{ print $4 }')
    echo "| (f) io_uring lookups/s at -c 10000 ÷ at -c 100 | $(ratio "$last" "$first") | ≥ 1.0 | $(verdict "$last >= $first") |"
} > "$work/f.md"
gnuplot <<PLOT
set terminal pngcairo size 800,500
set output "$out/transports.png"
set title "Lookups per second against the responder, by transport"
set xlabel "slots (-c)"
set ylabel "lookups per second"
set logscale x
set key bottom right
set yrange [0:*]
plot "$transport_series" using 1:2 with linespoints title "resolvload, epoll", \
     "" using 1:3 with linespoints dashtype 2 title "floor client, epoll", \
     "" using 1:4 with linespoints title "resolvload, io_uring", \
     "" using 1:5 with linespoints dashtype 2 title "floor client, io_uring"
PLOT
