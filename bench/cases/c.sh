# Case (c) of bench/run: empty host, standard output to /dev/null. Sourced by
# it; its tables go to $work/c.md.
# shellcheck shell=bash disable=SC2154
echo "# (c) empty host, standard output to /dev/null" >&2
# With standard output on /dev/null the report cannot be read, so the
# lines are counted as the write calls the kernel saw: each error line
# is one write, the report two more.
perf stat -x, -e syscalls:sys_enter_write -o "$work/writes" -- \
    "$resolvload" -c 100 -d "$seconds" > /dev/null
writes=$(grep sys_enter_write "$work/writes" | cut -d, -f1)
lines=$(rate $((writes - 2)))
{
echo "| case | result | target | |"
echo "|---|---:|---:|---|"
echo "| (c) empty host, -c 100, stdout /dev/null: lines/s | $lines | ≥ 1,000,000 | $(verdict "$lines >= 1000000") |"
} > "$work/c.md"
