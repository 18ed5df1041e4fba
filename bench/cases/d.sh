# Case (d) of bench/run: memory per request in flight, answers delayed 1 s.
# Sourced by it; its tables go to $work/d.md.
# shellcheck shell=bash disable=SC2154
echo "# (d) memory per request in flight, answers delayed 1 s" >&2
use_server 127.0.0.3
rss_at() {  # slots: resident KiB a second before the run ends
    "$resolvload" -host www.load.test -c "$1" -d "$seconds" > "$work/rss.out" &
    local pid=$!
    sleep $((seconds - 1))
    local kib
    kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
    wait "$pid"
    echo "$kib"
}
threads=$(nproc)
idle=$(rss_at "$threads")
full=$(rss_at 9000)
per_request=$(awk -v f="$full" -v i="$idle" -v t="$threads" 'BEGIN { printf "%.2f", (f - i) / (9000 - t) }')
{
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    echo "| (d) resident KiB per request in flight (-c 9000, 1 s answers; $full − $idle KiB) | $per_request | ≤ 2 | $(verdict "$per_request <= 2") |"
} > "$work/d.md"
