#!/usr/bin/env bash
# resolvload-sweep end to end, in a private namespace (see namespace.sh):
# against a server that answers after exactly 20 ms, the rate must grow in
# proportion to the slots; against Knot DNS, a knee must be found and named.
#
#   sweep_test.sh SWEEP_BINARY DELAY_SERVER_BINARY
# $work, $passed and $failed are set by namespace.sh.
# shellcheck disable=SC2154
sweep=$(realpath "$1")
delay_server=$(realpath "$2")
# shellcheck source=rig/namespace.sh
. "$(dirname "$0")/../../rig/namespace.sh"

show_failure() {
    echo "--- standard output and error:"
    cat "$work/out" "$work/err" | head -30
}

is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }
picture_if_gnuplot() { ! command -v gnuplot > /dev/null || is_png "$1/sweep.png"; }

"$delay_server" 127.0.0.5 53 20 4 2> "$work/delay.log" &
helpers+=($!)
for _ in $(seq 100); do
    ss -uln | grep -q '127.0.0.5:53 ' && break
    sleep 0.05
done

configure 'nameserver 127.0.0.5\n'
"$sweep" -host www.delay.test -c 1,5,20,50 -d 2 -o "$work/delay" > "$work/out" 2> "$work/err"
status=$?
check "a sweep against the 20 ms server ends well (status $status)" test "$status" = 0
# Closed loop: each slot does one lookup per 20 ms, so rate = slots / 0.02,
# up to the tool's own limit. A sanitizer build reaches that limit within
# the list (SWEEP_PROPORTIONAL_UP_TO is set lower for it).
up_to=${SWEEP_PROPORTIONAL_UP_TO:-50}
proportional() {
    awk -F, -v up_to="$up_to" 'NR > 1 { rows++ } NR > 1 && $1 <= up_to {
             ideal = $1 / 0.02; if ($4 < 0.8 * ideal || $4 > 1.2 * ideal) bad = 1 }
             END { exit (bad || rows != 4) }' "$work/delay/sweep.csv"
}
check "rate = slots / 20 ms within 20 % up to $up_to slots: $(cut -d, -f1,4 "$work/delay/sweep.csv" | tail -n +2 | tr '\n' ' ')" \
    proportional
check "every step's least latency is the server's 20 ms" \
    awk -F, 'NR > 1 && $5 != 20 { exit 1 }' "$work/delay/sweep.csv"
check "the picture of the 20 ms sweep" picture_if_gnuplot "$work/delay"

# Open-loop steps: each rate is kept, and each lookup takes the server's
# 20 ms, timed from its due time.
"$sweep" -host www.delay.test -rate 100,500,2000 -d 2 -o "$work/rates" > "$work/out" 2> "$work/err"
status=$?
check "a sweep of rates against the 20 ms server ends well (status $status)" test "$status" = 0
kept_rates() {
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
             { rows++; asked = $col["asked_rate"]; if ($col["rate_per_second"] < 0.95 * asked ||
               $col["p50_ms"] < 19.5 || $col["p50_ms"] > 22) bad = 1 }
             END { exit (bad || rows != 3) }' "$work/rates/sweep.csv"
}
check "every rate was kept and timed at the server's 20 ms" kept_rates
check "the table says what each step asked" grep -q -E '^ *asked/s ' "$work/rates/sweep.txt"

# The knee of an open loop is the highest step that held: here the names
# of a scenario file whose rule the last step breaks.
cat > "$work/names.yaml" <<'YAML'
names:
  - name: www.delay.test
check: "count<=1500"
stages: [{seconds: 1, rate: 1}]
YAML
"$sweep" -names "$work/names.yaml" -rate 250,500,1000 -d 2 -o "$work/held" > "$work/out" 2> "$work/err"
status=$?
check "a sweep of a scenario's names ends well (status $status)" test "$status" = 0
check "the knee is the highest step that held: $(grep '^knee: ' "$work/held/sweep.txt")" \
    grep -q '^knee: 500 lookups/s asked, 500 lookups/s: the highest step that held' "$work/held/sweep.txt"
check "the step whose rule failed did not hold" grep -q -E '^ +1000 .* not held$' "$work/held/sweep.txt"
held_columns() {
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
             { got = got $col["held"] $col["refused"] $col["missed"] $col["unfinished"] " " }
             END { exit (got != "1000 1000 0000 ") }' "$work/held/sweep.csv"
}
# A step whose starts came late (over 1 % more than 1 ms after their due
# time) may miss its last ones: the machine, not the sweep.
busy_steps() {
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
             $col["missed"] > 0 && $col["late_share"] > 0.01 { busy = 1 } END { exit !busy }' "$work/held/sweep.csv"
}
if ! held_columns && busy_steps; then
    skip "the CSV says which steps held, and what they refused, missed and left unfinished" \
        "a step missed starts while more than 1 % of them came late: this machine is too busy"
else
    check "the CSV says which steps held, and what they refused, missed and left unfinished" held_columns
fi
check "the seed is said once, for every step" test "$(grep -c 'seed' "$work/err")" = 1

configure 'nameserver 127.0.0.2\n'
# A cache-miss curve: a name made up for each lookup, expected not to exist.
"$sweep" -host '{random}.load.test.' -rate 500,1000 -d 1 -o "$work/miss" > "$work/out" 2> "$work/err"
status=$?
check "a sweep of made-up names ends well, their misses no errors (status $status)" \
    sh -c "test $status = 0 && awk -F, 'NR > 1 && \$3 != 0 { exit 1 }' '$work/miss/sweep.csv'"

"$sweep" -host www.load.test -c 1,10,100,1000 -d 1 -l 5 -o "$work/knot" > "$work/out" 2> "$work/err"
status=$?
check "a sweep against Knot DNS ends well (status $status)" test "$status" = 0
check "the knee is named: $(grep '^knee: ' "$work/knot/sweep.txt")" \
    grep -q -E '^knee: [0-9]+ slots, [0-9]+ lookups/s' "$work/knot/sweep.txt"
check "the knee is marked in the table" grep -q -E '^ +[0-9]+ .*(  |, )knee' "$work/knot/sweep.txt"
check "standard output showed every step as it ended" \
    test "$(grep -c -E '^ +[0-9]+ +[0-9]+ ' "$work/out")" = 4
check "the warning about the real configuration" grep -q "real configuration" "$work/err"
check "the warning that the steps are shorter than the timeouts" grep -q "shorter than the resolver's timeout" "$work/err"
check "the picture of the Knot DNS sweep" picture_if_gnuplot "$work/knot"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
