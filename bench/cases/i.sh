# Case (i) of bench/run: the scenario companion: its schedule, coordinated
# omission shown, its mix. Sourced by it; its tables go to $work/i.md.
# shellcheck shell=bash disable=SC2154
echo "# (i) the scenario companion: its schedule, coordinated omission shown, its mix" >&2
# Client on CPUs 0-3 (the plan's loop threads of four), servers on 4-7: the
# responder, and a 50 ms server that is stopped for a second.
client_cpus=0-3
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.10 53 0 4 & helpers+=($!)
taskset -c 4-7 "$build/rig/delay_server" 127.0.0.11 53 50 2 & stalled=$!; helpers+=($!)
sleep 0.3
scenario=$build/resolvload-scenario
i_field() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }
# run_scenario NAME YAML: the scenario on the client's CPUs; its record is
# $work/NAME.json, its CPU µs per lookup on standard output.
run_scenario() {
    printf '%b' "$2" > "$work/$1.yaml"
    /usr/bin/time -f '%U %S' -o "$work/time" taskset -c "$client_cpus" "$scenario" --no-progress --seed 1 \
        --record "$work/$1.json" "$work/$1.yaml" > "$work/$1.out" 2> /dev/null
    read -r u s < "$work/time"
    per_lookup "$(awk -v u="$u" -v s="$s" 'BEGIN { print (u + s) * 1e6 }')" "$(i_field "$work/$1.json" "r['totals']['requests']")"
}
slow_lookups() {  # RECORD: lookups timed at 500 ms or more
    i_field "$1" "sum(c for lowest, c in r['latency_us']['all']['buckets'] if lowest >= 500000)"
}

# The closed loop first, slots growing until its rate passes 50,000/s:
# the run nearest 50,000/s is the one the open loop's CPU is compared
# with, and the best rate says what this client can carry at all.
use_server 127.0.0.10
closed_cpu=n/a closed_rate=0 closed_slots=0 closed_best=0
for slots in 1 2 3 4 6 8 12 16 24 32; do
    cpu=$(run_scenario i-closed "names: [{name: www.load.test}]\nstages: [{seconds: $seconds, slots: $slots}]\n")
    rate=$(i_field "$work/i-closed.json" "round(r['totals']['requests'] / $seconds)")
    echo "  closed loop of $slots slots: $rate/s, $cpu µs per lookup" >&2
    [ "$rate" -le "$closed_best" ] || closed_best=$rate
    if [ "$closed_slots" = 0 ] || [ $(( rate > 50000 ? rate - 50000 : 50000 - rate )) -lt $(( closed_rate > 50000 ? closed_rate - 50000 : 50000 - closed_rate )) ]; then
        closed_cpu=$cpu closed_rate=$rate closed_slots=$slots
    fi
    [ "$rate" -lt 50000 ] || break
done
# open_loop NAME RATE: "started/s finished/s lateness-p99-µs CPU-µs-per-lookup"
open_loop() {
    local cpu
    cpu=$(run_scenario "$1" "names: [{name: www.load.test}]\nstages: [{seconds: $seconds, rate: $2}]\n")
    echo "$(i_field "$work/$1.json" "round(r['stages']['1']['achieved_rate'])") $(i_field "$work/$1.json" "round(r['totals']['requests'] / $seconds)") $(i_field "$work/$1.json" "r['stages']['1']['lateness_us']['p99']") $cpu"
}
read -r open_rate open_finished open_late open_cpu < <(open_loop i-open 50000)
open_threads=$(i_field "$work/i-open.json" "r['run']['loop_threads']")
# Where this client cannot carry 50,000/s with room to spare, the schedule
# is also shown at half the closed loop's best rate.
carried=$(( closed_best / 2 ))
[ "$closed_best" -lt 62500 ] && read -r half_rate half_finished half_late _ < <(open_loop i-half "$carried")

# Coordinated omission: the 50 ms server stopped for 1 s in the middle of
# 6 s, under 2000 lookups/s and under 100 slots (2000/s at 50 ms).
configure 'nameserver 127.0.0.11\noptions timeout:5 attempts:1\n'
for loop in open closed; do
    load="rate: 2000"
    [ $loop = closed ] && load="slots: 100"
    printf 'names: [{name: www.load.test}]\nstages: [{seconds: 6, %s}]\n' "$load" > "$work/i-co-$loop.yaml"
    taskset -c "$client_cpus" "$scenario" --no-progress --record "$work/i-co-$loop.json" "$work/i-co-$loop.yaml" > /dev/null 2>&1 &
    run=$!
    sleep 2.5; kill -STOP "$stalled"; sleep 1; kill -CONT "$stalled"
    wait "$run" || true
done
co_open=$(slow_lookups "$work/i-co-open.json")
co_closed=$(slow_lookups "$work/i-co-closed.json")
co_open_rate=$(i_field "$work/i-co-open.json" "round(r['totals']['requests'] / 6)")
co_closed_rate=$(i_field "$work/i-co-closed.json" "round(r['totals']['requests'] / 6)")

# The mix: 100,000 lookups through unbound (a cache in front of Knot DNS);
# the fixed names are in its cache first, so its misses are the random
# names' queries.
start_cache 127.0.0.12 4
taskset -a -p -c 4-7 "${helpers[-1]}" > /dev/null
misses() { unbound-control -c "$work/unbound.conf" stats_noreset | sed -n 's/^total.num.cachemiss=//p'; }
configure 'nameserver 127.0.0.12\noptions timeout:2 attempts:2\n'
run_scenario i-warm "names: [{name: www.load.test}, {name: alias.load.test}]\nstages: [{seconds: 1, slots: 2}]\n" > /dev/null
misses_before=$(misses)
mix_yaml="names:\n  - {name: www.load.test, weight: 6}\n  - {name: alias.load.test, weight: 3}\n  - {pattern: \"{random}.load.test\", weight: 1}\nstages: [{seconds: 5, rate: 20000}]\n"
run_scenario i-mix "$mix_yaml" > /dev/null
mix_misses=$(( $(misses) - misses_before ))
mix_total=$(i_field "$work/i-mix.json" "r['totals']['requests']")
mix_worst=$(i_field "$work/i-mix.json" "max(abs(r['names'][k]['requests'] / r['totals']['requests'] / w - 1) for k, w in (('name www.load.test', 0.6), ('name alias.load.test', 0.3), ('pattern {random}.load.test', 0.1)))")
mix_random=$(i_field "$work/i-mix.json" "r['names']['pattern {random}.load.test']['requests']")
{
    echo "The scenario companion: client on CPUs $client_cpus ($open_threads loop threads), servers on CPUs 4-7."
    echo
    echo "| case | result | target | |"
    echo "|---|---:|---:|---|"
    echo "| (i) 50,000 lookups/s asked: started/s (finished/s $open_finished) | $open_rate | within 0.5 % | $(verdict "$open_rate >= 49750 && $open_rate <= 50250") |"
    echo "| (i) start lateness p99, µs | $open_late | ≤ 1000 | $(verdict "$open_late <= 1000") |"
    if [ "$closed_best" -lt 62500 ]; then
        echo "| (i) this client's best closed-loop rate, $closed_best/s, is under 1.25 × 50,000/s: at half of it, $carried/s asked: started/s (finished/s $half_finished) | $half_rate | within 0.5 % | $(verdict "$half_rate * 1000 >= 995 * $carried && $half_rate * 1000 <= 1005 * $carried") |"
        echo "| (i) ... its start lateness p99, µs | $half_late | ≤ 1000 | $(verdict "$half_late <= 1000") |"
    fi
    echo "| (i) CPU µs per lookup, open loop ÷ closed loop of $closed_slots slots at $closed_rate/s | $(ratio "$open_cpu" "$closed_cpu") ($open_cpu ÷ $closed_cpu) | ≤ 1.05 | $(verdict "$(ratio "$open_cpu" "$closed_cpu") <= 1.05") |"
    echo "| (i) 1 s stall at 2000/s ($co_open_rate/s over the run): lookups ≥ 500 ms | $co_open | ≥ 800 | $(verdict "$co_open >= 800") |"
    echo "| (i) the same stall under 100 slots ($co_closed_rate/s over the run): lookups ≥ 500 ms | $co_closed | (shown beside) | |"
    echo "| (i) mix of 6:3:1 over $mix_total lookups: worst entry's share ÷ its weight's − 1 | $mix_worst | ≤ 0.01 | $(verdict "$mix_worst <= 0.01") |"
    echo "| (i) unbound's cache misses during the mix, against the random entry's queries (2 × $mix_random lookups) | $mix_misses | $((2 * mix_random)) | $(verdict "$mix_misses == 2 * $mix_random") |"
} > "$work/i.md"
