# Case (d) of bench/run: memory per request in flight, answers delayed 1 s.
# Sourced by it; its tables go to $work/d.md.
# shellcheck shell=bash disable=SC2154
echo "# (d) memory per request in flight, answers delayed 1 s" >&2
use_server 127.0.0.3
rss_at() {  # slots [transport]: resident KiB a second before the run ends
    RESOLVLOAD_TRANSPORT=${2:-auto} "$resolvload" -host www.load.test -c "$1" -d "$seconds" > "$work/rss.out" &
    local pid=$!
    sleep $((seconds - 1))
    local kib
    kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
    wait "$pid"
    echo "$kib"
}
# What one more request in flight costs is the growth from 4,500 to 9,000
# of them: by then every ring's receive buffers have been cycled through,
# and their pages, resident once touched, are the run's, not a request's.
# Growth from the idle run counts those pages too, and is shown beside.
threads=$(nproc)
idle=$(rss_at "$threads")
half=$(rss_at 4500)
full=$(rss_at 9000)
half_epoll=$(rss_at 4500 epoll)
full_epoll=$(rss_at 9000 epoll)
per_request=$(awk -v f="$full" -v h="$half" 'BEGIN { printf "%.2f", (f - h) / 4500 }')
per_request_epoll=$(awk -v f="$full_epoll" -v h="$half_epoll" 'BEGIN { printf "%.2f", (f - h) / 4500 }')
from_idle=$(awk -v f="$full" -v i="$idle" -v t="$threads" 'BEGIN { printf "%.2f", (f - i) / (9000 - t) }')
{
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    echo "| (d) resident KiB per request in flight, -c 4500 → 9000, 1 s answers ($half → $full KiB) | $per_request | ≤ 2 | $(verdict "$per_request <= 2") |"
    echo "| (d) ... on epoll ($half_epoll → $full_epoll KiB) | $per_request_epoll | ≤ 2 | $(verdict "$per_request_epoll <= 2") |"
    echo "| (d) ... from the idle run, -c $threads → 9000, the rings' buffers with it ($idle → $full KiB) | $from_idle | (shown beside) | |"
} > "$work/d.md"
