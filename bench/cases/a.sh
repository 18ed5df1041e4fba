# Case (a) of bench/run: lookups/s for www.load.test against knotd (4 UDP
# workers), SECONDS s per case. Sourced by it; its tables go to $work/a.md.
# shellcheck shell=bash disable=SC2154
echo "# (a) lookups/s for www.load.test against knotd (4 UDP workers), $seconds s per case" >&2
use_server 127.0.0.2
series=$out/series.dat
rows=()
: > "$series"
for c in 1 10 100 1000 5000; do
    "$resolvload" -host www.load.test -c "$c" -d "$seconds" > "$work/run.out"
    ours=$(rate "$(report_value requests "$work/run.out")")
    errors=$(report_value errors "$work/run.out")
    q=$((2 * c)); clients=$(( q < 8 ? q : 8 ))
    dnsperf -s 127.0.0.2 -d "$work/queries" -l "$seconds" -q "$q" -c "$clients" -T "$clients" > "$work/dnsperf.out" 2>&1 || true
    qps=$(grep 'Queries per second' "$work/dnsperf.out" | awk '{printf "%d", $4}')
    threads=$(( c < 1000 ? c : 1000 ))
    read -r gai _ < <("$build/bench/gai_loop" www.load.test "$threads" "$seconds")
    gai=${gai%.*}
    half=$((qps / 2))
    echo "$c $ours $half $gai" >> "$series"
    rows+=("| $c | $ours | $errors | $qps | $(ratio "$ours" "$half") | $gai ($threads threads) | $(ratio "$ours" "$gai") |")
    echo "  -c $c: resolvload $ours/s, dnsperf $qps q/s, getaddrinfo $gai/s" >&2
done
{
    read -r _ ours1000 half1000 gai1000 <<< "$(grep '^1000 ' "$series")"
    echo "| -c | resolvload lookups/s | errors | dnsperf queries/s (-q 2c) | ratio to dnsperf ÷ 2 | getaddrinfo lookups/s | ratio to getaddrinfo |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    echo "| (a) at -c 1000, ratio to dnsperf ÷ 2 | $(ratio "$ours1000" "$half1000") | ≥ 0.6 | $(verdict "$ours1000 >= 0.6 * $half1000") |"
    echo "| (a) at -c 1000, ratio to getaddrinfo | $(ratio "$ours1000" "$gai1000") | ≥ 6 | $(verdict "$ours1000 >= 6 * $gai1000") |"
} > "$work/a.md"
gnuplot <<PLOT
set terminal pngcairo size 800,500
set output "$out/lookups.png"
set title "Lookups per second for a name in the zone (knotd, loopback)"
set xlabel "slots (-c) / concurrency"
set ylabel "lookups per second"
set logscale x
set key top left
set grid
plot "$series" using 1:2 with linespoints lw 2 title "resolvload", \
     "$series" using 1:3 with linespoints title "dnsperf queries/s ÷ 2", \
     "$series" using 1:4 with linespoints title "getaddrinfo thread loop"
PLOT

