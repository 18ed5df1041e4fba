# Case (e) of bench/run: latency honesty, answers delayed 50 ms. Sourced by
# it; its tables go to $work/e.md.
# shellcheck shell=bash disable=SC2154
echo "# (e) latency honesty, answers delayed 50 ms" >&2
use_server 127.0.0.4
latency_of() { report_value "$1" "$work/run.out"; }  # min|avg
honest_rows=()
declare -A honest_min honest_avg honest_rate honest_floor honest_dnsperf
for c in 1000 5000 10000; do
    "$resolvload" -host www.load.test -c "$c" -d "$seconds" > "$work/run.out"
    n=$(report_value requests "$work/run.out")
    honest_min[$c]=$(latency_of min)
    honest_avg[$c]=$(latency_of avg)
    honest_rate[$c]=$(rate "$n")
    ideal=$((c * 20))
    read -r _ floor_n _ _ < <("$build/bench/floor_client" io_uring 127.0.0.4 53 "$c" "$seconds" "$loop_threads")
    honest_floor[$c]=$(rate "$floor_n")
    dnsperf -s 127.0.0.4 -d "$work/queries" -l "$seconds" -q $((2 * c)) -c 8 -T "$loop_threads" > "$work/dnsperf.out" 2>&1 || true
    # "Average Latency (s):  0.050123 (min 0.050010, max 0.053311)"
    read -r d_avg d_min < <(awk '/Average Latency/ { gsub(/[(),]/, ""); printf "%.1f %.1f\n", $4 * 1000, $6 * 1000 }' "$work/dnsperf.out")
    honest_dnsperf[$c]=$d_avg
    honest_rows+=("| $c | $(report_value errors "$work/run.out") | ${honest_min[$c]} / ${honest_avg[$c]} | ${honest_rate[$c]} ($ideal) | ${honest_floor[$c]} | $((2 * c)) | ${d_min:-n/a} / ${d_avg:-n/a} |")
    echo "  -c $c: resolvload ${honest_min[$c]}/${honest_avg[$c]} ms ${honest_rate[$c]}/s, floor ${honest_floor[$c]}/s, dnsperf ${d_min:-?}/${d_avg:-?} ms" >&2
done
{
    echo "Latency against the server that answers 50 ms after each query's arrival; dnsperf at the same outstanding count."
    echo
    echo "| -c | errors | resolvload min / avg ms | lookups/s (ideal -c ÷ 0.05) | floor client lookups/s | dnsperf outstanding | dnsperf min / avg ms |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${honest_rows[@]}"
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    for c in 1000 5000 10000; do
        bound=$([ "$c" = 1000 ] && echo 1 || echo 2)
        echo "| (e) -c $c: least ms | ${honest_min[$c]} | 50 | $(verdict "${honest_min[$c]} == 50") |"
        echo "| (e) -c $c: mean − 50 ms | $((honest_avg[$c] - 50)) | ≤ $bound, ≤ dnsperf's $(awk -v d="${honest_dnsperf[$c]:-0}" 'BEGIN { printf "%.1f", d - 50 }') | $(verdict "${honest_avg[$c]} - 50 <= $bound && ${honest_avg[$c]} <= ${honest_dnsperf[$c]:-0} + 0.5") |"
        ideal=$((c * 20))
        if [ "${honest_floor[$c]}" -ge $((ideal * 94 / 100)) ]; then
            echo "| (e) -c $c: lookups/s ÷ ideal | $(ratio "${honest_rate[$c]}" "$ideal") | ≥ 0.95 | $(verdict "${honest_rate[$c]} >= 0.95 * $ideal") |"
        else
            echo "| (e) -c $c: lookups/s ÷ ideal | $(ratio "${honest_rate[$c]}" "$ideal") | (floor client reached only $(ratio "${honest_floor[$c]}" "$ideal")) | n/a |"
        fi
    done
} > "$work/e.md"
