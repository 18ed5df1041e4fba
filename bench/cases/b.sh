# Case (b) of bench/run: literal address. Sourced by it; its tables go to
# $work/b.md.
# shellcheck shell=bash disable=SC2154
echo "# (b) literal address" >&2
"$resolvload" -host 127.0.0.1 -c 100 -d "$seconds" > "$work/run.out"
literal=$(rate "$(report_value requests "$work/run.out")")
{
echo "| case | result | target | |"
echo "|---|---:|---:|---|"
echo "| (b) literal address, -c 100: requests/s | $literal | ≥ 5,000,000 | $(verdict "$literal >= 5000000") |"
} > "$work/b.md"
