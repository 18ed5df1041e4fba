# Case (h) of bench/run: the run record: its CPU cost, its memory and size,
# its accuracy; merging many. Sourced by it; its tables go to $work/h.md.
# shellcheck shell=bash disable=SC2154
echo "# (h) the run record: its CPU cost, its memory and size, its accuracy; merging many" >&2
# Client on CPUs 0-3, servers on 4-7, as in (g): the 50 ms server and
# one answering 90 % of queries after 10 ms and 10 % after 100 ms.
client_cpus=0-3
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.8 53 50 4 & helpers+=($!)
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.9 53 10,100/10 4 & helpers+=($!)
sleep 0.3
rounds=${BENCH_ROUNDS:-3}
field() {  # PATH EXPRESSION: a value of the record at PATH
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}
declare -A h_cpu h_rate h_rss h_wire
use_server 127.0.0.8
for round in $(seq "$rounds"); do
    modes="off on"
    [ $((round % 2)) = 0 ] && modes="on off"
    for c in 1000 10000; do
        for mode in $modes; do
            record=()
            [ "$mode" = on ] && record=(env "RESOLVLOAD_RECORD=$work/h-$c.json")
            "${record[@]}" /usr/bin/time -f '%U %S %M' -o "$work/time" \
                taskset -c "$client_cpus" "$resolvload" -host www.load.test -c "$c" -d "$seconds" > "$work/h.out"
            read -r u s rss < "$work/time"
            n=$(report_value requests "$work/h.out")
            h_cpu[$mode,$c]+=" $(per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$n")"
            h_rate[$mode,$c]+=" $((n / seconds))"
            h_rss[$mode,$c]+=" $rss"
            [ "$mode" = on ] && h_wire[$c]+=" $(field "$work/h-$c.json" 'r["queries"]["wire_us"]["p50"]')"
            echo "  round $round -c $c record $mode: $((n / seconds))/s, $u s user, $s s system, peak $rss KiB" >&2
        done
    done
done
# Memory per recorded second: with BENCH_LONG, the peak of that long a run
# less that of a run four cases long, over the seconds between (shorter
# runs differ by less than the allocator's noise).
RESOLVLOAD_RECORD=$work/h-4x.json /usr/bin/time -f '%M' -o "$work/time" \
    taskset -c "$client_cpus" "$resolvload" -host www.load.test -c 1000 -d $((4 * seconds)) > /dev/null
short_rss=$(cat "$work/time")
record_bytes=$(stat -c %s "$work/h-4x.json")
per_second=n/a
long_run="(BENCH_LONG unset: no long run)"
if [ "${BENCH_LONG:-0}" -gt $((4 * seconds)) ]; then
    RESOLVLOAD_RECORD=$work/h-long.json /usr/bin/time -f '%M' -o "$work/time" \
        taskset -c "$client_cpus" "$resolvload" -host www.load.test -c 1000 -d "$BENCH_LONG" > /dev/null
    long_rss=$(cat "$work/time")
    per_second=$(awk -v l="$long_rss" -v s="$short_rss" -v d="$((BENCH_LONG - 4 * seconds))" 'BEGIN { printf "%.2f", (l - s) / d }')
    long_run="a $BENCH_LONG s run at -c 1000: peak $long_rss KiB ($short_rss KiB for $((4 * seconds)) s), record $(stat -c %s "$work/h-long.json") bytes"
fi
# Accuracy: one query per lookup (no AAAA), so a lookup takes 10 ms or
# 100 ms plus the path's own time (loopback and the client, allowed
# 200 µs here).
configure 'nameserver 127.0.0.9\noptions no-aaaa\n'
RESOLVLOAD_RECORD=$work/h-mix.json taskset -c "$client_cpus" "$resolvload" -host www.load.test -c 100 -d "$seconds" > /dev/null
mix_p50=$(field "$work/h-mix.json" 'r["latency_us"]["all"]["p50"]')
mix_p99=$(field "$work/h-mix.json" 'r["latency_us"]["all"]["p99"]')
mix_slow=$(field "$work/h-mix.json" 'sum(b[1] for b in r["latency_us"]["all"]["buckets"] if b[0] >= 90000) / r["latency_us"]["all"]["count"]')
use_server 127.0.0.8
# Merging streams its inputs: 1,000 records of a 600 s run each (one
# record's seconds repeated to 600), merged in the memory of one and the
# merged state.
python3 - "$work/h-1000.json" "$work/h-merge-input.json" <<'PY'
import json, sys, datetime
r = json.load(open(sys.argv[1]))
seconds = r["series"]["seconds"]
start = datetime.datetime.fromisoformat(r["run"]["start"].replace("Z", "+00:00"))
series, total = [], {"requests": 0, "errors": 0, "threshold_count": 0}
for i in range(600):
    s = dict(seconds[i % max(len(seconds) - 1, 1)])
    s["at"] = (start + datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    series.append(s)
r["series"]["seconds"] = series
json.dump(r, open(sys.argv[2], "w"), separators=(",", ":"))
PY
mkdir -p "$work/many"
for i in $(seq 1000); do ln -sf "$work/h-merge-input.json" "$work/many/$i.json"; done
merge_start=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$work/time" "$merge" --record "$work/h-merged.json" "$work"/many/*.json > "$work/h-merged.out" 2>/dev/null
merge_seconds=$(awk -v a="$merge_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
merge_rss=$(cat "$work/time")
one_record=$(stat -c %s "$work/h-merge-input.json")
{
    echo "The run record against the 50 ms server (4 threads, CPUs 4-7); client on CPUs $client_cpus; medians of $rounds alternating rounds of $seconds s."
    echo
    echo "| -c | record | lookups/s | CPU µs per lookup | peak KiB | wire p50 µs |"
    echo "|---:|---|---:|---:|---:|---:|"
    for c in 1000 10000; do
        for mode in off on; do
            wire=n/a
            [ "$mode" = on ] && wire=$(median <<< "${h_wire[$c]}")
            echo "| $c | $mode | $(median <<< "${h_rate[$mode,$c]}") | $(median <<< "${h_cpu[$mode,$c]}") | $(median <<< "${h_rss[$mode,$c]}") | $wire |"
        done
    done
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    for c in 1000 10000; do
        r=$(ratio "$(median <<< "${h_cpu[on,$c]}")" "$(median <<< "${h_cpu[off,$c]}")")
        echo "| (h) -c $c: CPU per lookup, record on ÷ off | $r | ≤ 1.05 | $(verdict "$r <= 1.05") |"
        w=$(median <<< "${h_wire[$c]}")
        echo "| (h) -c $c: wire-time p50 − 50 ms (µs) | $((w - 50000)) | within ±1000 | $(verdict "$w >= 49000 && $w <= 51000") |"
    done
    if [ "$per_second" = n/a ]; then
        echo "| (h) memory per recorded second (KiB) | n/a | ≤ 2 | BENCH_LONG unset |"
    else
        echo "| (h) memory per recorded second (KiB; peaks of $BENCH_LONG s and $((4 * seconds)) s runs) | $per_second | ≤ 2 | $(verdict "$per_second <= 2") |"
    fi
    echo "| (h) record of the $((4 * seconds)) s run (bytes) | $record_bytes | | |"
    echo "| (h) 90 %/10 % server: p50 (µs; true 10,000 + the path's) | $mix_p50 | within 0.78 % + 200 µs | $(verdict "$mix_p50 >= 10000 * 0.9922 && $mix_p50 <= 10000 * 1.0078 + 200") |"
    echo "| (h) 90 %/10 % server: p99 (µs; true 100,000 + the path's) | $mix_p99 | within 0.78 % + 200 µs | $(verdict "$mix_p99 >= 100000 * 0.9922 && $mix_p99 <= 100000 * 1.0078 + 200") |"
    echo "| (h) 90 %/10 % server: share of lookups ≥ 90 ms | $mix_slow | 0.10 | |"
    echo "| (h) merge of 1,000 records of 600 s ($one_record bytes each): peak KiB, seconds | $merge_rss, $merge_seconds | one record + merged state | |"
    echo
    echo "Long run: $long_run."
} > "$work/h.md"
