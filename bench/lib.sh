# The benchmark's helpers, sourced by bench/run: reading reports, rates
# and ratios, CPU and steal, verdicts.
# $work, $seconds and $merge come from bench/run.
# shellcheck shell=bash disable=SC2154
use_server() { configure "nameserver $1\n"; }
report_value() {  # requests|errors|min|max|avg|over FILE: that number of the report in FILE
    local names=(requests errors min max avg over) values i
    read -r -a values < <("$merge" --values "$2")
    for i in "${!names[@]}"; do [ "${names[$i]}" != "$1" ] || echo "${values[$i]:-}"; done
}
rate() { echo $(( $1 / seconds )); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cpu_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $9 }' /proc/stat; }
steal_since() {  # "total steal" from cpu_ticks: the share of time stolen since
    local now
    now=$(cpu_ticks)
    awk -v a="$1" -v b="$now" 'BEGIN { split(a, x, " "); split(b, y, " ");
        t = y[1] - x[1]; if (t > 0) printf "%.0f%%", 100 * (y[2] - x[2]) / t; else print "n/a" }'
}
per_lookup() { awk -v u="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", u / n; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "n/a" }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
