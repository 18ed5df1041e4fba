# Case (j) of bench/run: live metrics: the endpoint's CPU per lookup, scraped
# every second. Sourced by it; its tables go to $work/j.md.
# shellcheck shell=bash disable=SC2154
echo "# (j) live metrics: the endpoint's CPU per lookup, scraped every second" >&2
# Client on CPUs 0-3, the 50 ms server on 4-7 (a client with room, whose
# CPU per lookup is not its loops' ceiling); every run keeps the detail (a
# record), so that on ÷ off is the endpoint's own cost; the scraper's CPU
# is its own, not the client's.
client_cpus=0-3
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.13 53 50 4 & helpers+=($!)
sleep 0.3
use_server 127.0.0.13
declare -A j_cpu
for round in $(seq "${BENCH_ROUNDS:-3}"); do
    modes="off on"
    [ $((round % 2)) = 0 ] && modes="on off"
    for mode in $modes; do
        metrics=()
        [ "$mode" = on ] && metrics=(env RESOLVLOAD_METRICS=127.0.0.1:9464)
        "${metrics[@]}" env "RESOLVLOAD_RECORD=$work/j.json" /usr/bin/time -f '%U %S' -o "$work/time" \
            taskset -c "$client_cpus" "$resolvload" -host www.load.test -c 1000 -d "$seconds" > "$work/j.out" &
        client=$!
        if [ "$mode" = on ]; then
            taskset -c 4-7 python3 -c 'import sys, time, urllib.request
for _ in range(int(sys.argv[1])):
    time.sleep(1)
    try: urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=2).read()
    except OSError: pass' "$((seconds - 1))" &
            scraper=$!
        fi
        wait "$client"
        [ "$mode" = on ] && wait "$scraper"
        read -r u s < "$work/time"
        n=$(report_value requests "$work/j.out")
        j_cpu[$mode]+=" $(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$n")"
        echo "  round $round metrics $mode: $((n / seconds))/s, $u s user, $s s system" >&2
    done
done
j_off=$(median <<< "${j_cpu[off]}")
j_on=$(median <<< "${j_cpu[on]}")
{
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    echo "| (j) CPU µs per lookup at -c 1000 against the 50 ms server, live metrics scraped every second ÷ off (a record kept in both; $j_on ÷ $j_off) | $(ratio "$j_on" "$j_off") | ≤ 1.01 | $(verdict "$j_on <= 1.01 * $j_off") |"
} > "$work/j.md"
