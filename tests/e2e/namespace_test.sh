#!/usr/bin/env bash
# End-to-end runs of the built program against Knot DNS, inside a private
# network and mount namespace (see namespace.sh).
#
#   namespace_test.sh BINARY [WITHOUT_IO_URING]
#
# RESOLVLOAD_TRANSPORT, when set, chooses the transport of every run; with
# WITHOUT_IO_URING (tests/without_io_uring.c) the fallback is checked too.
# Exits 77 (skipped) where namespaces are not permitted or knotd is missing.
# $work, $passed and $failed are set by namespace.sh.
# shellcheck disable=SC2154
binary=$(realpath "$1")
without_io_uring=${2:+$(realpath "$2")}
# Reports are read by the companion that reads them for operators.
merge=$(dirname "$binary")/resolvload-merge
# shellcheck source=rig/namespace.sh
. "$(dirname "$0")/../../rig/namespace.sh"

# A check fails too when the program wrote to standard error.
check_also() {
    [ -s "$work/err" ] || return 0
    echo "--- standard error was not empty:"
    head -20 "$work/err"
    return 1
}
show_failure() {
    echo "--- output (first lines):"
    head -5 "$work/out"
    echo "--- report:"
    "$merge" "$work/out"
}

read_report() {  # count and errors of the report in $work/out
    read -r count errors _ < <("$merge" --values "$work/out" 2> /dev/null)
    : "${count:=missing}" "${errors:=missing}"
}

run_command() {  # a command line; its output to $work/out
    "$@" > "$work/out" 2> "$work/err"
    status=$?
    read_report
}
run() { run_command "$binary" "$@"; }                                         # program arguments
# The most memory a run may take here (sanitizers need several times
# more): far below what reading a device whole or holding a slot's memory
# for every -c would take.
peak_limit=${RESOLVLOAD_PEAK_KIB_LIMIT:-400000}
run_limited() { run_command prlimit --nofile="$1" -- "$binary" "${@:2}"; }  # limit, then arguments

only_lines() {  # every line but the report's three is exactly this text
    [ "$count" != missing ] && [ "$(grep -a -c -v -x -F -e "$1" "$work/out")" = 3 ]
}

configure 'nameserver 127.0.0.2\n'
run -host www.load.test -c 100 -d 2
check "a name in the zone resolves under load ($count requests)" \
    test "$status" = 0 -a "$errors" = 0 -a "$count" -gt 1000

run -host alias.load.test -c 10 -d 1
check "an alias is followed to its addresses" test "$errors" = 0 -a "$count" -gt 100

run -host v4only.load.test -c 10 -d 1
check "an A answer is enough when AAAA has no data" test "$errors" = 0 -a "$count" -gt 100

run -host nope.load.test -c 10 -d 1 -l 1
check "a missing name fails with the server named" \
    eval 'test "$errors" -gt 100 && only_lines "lookup nope.load.test on 127.0.0.2:53: no such host"'

configure 'search load.test\nnameserver 127.0.0.2\noptions ndots:2\n'
run -host www -c 10 -d 1
check "a short name resolves through the search list" test "$errors" = 0 -a "$count" -gt 100

configure 'nameserver 127.0.0.2\n' '192.0.2.99 pinned.example\n' 'hosts: files dns\n'
run -host Pinned.Example. -c 10 -d 1
check "the hosts file answers first" test "$errors" = 0 -a "$count" -gt 100

configure 'nameserver 127.0.0.2\n' '192.0.2.99 pinned.example\n' 'hosts: dns\n'
run -host pinned.example -c 2 -d 1
check "without files in the order, the server's refusal is reported" \
    eval 'test "$errors" -gt 0 && only_lines "lookup pinned.example on 127.0.0.2:53: server misbehaving"'

configure 'nameserver 127.0.0.2\n' '192.0.2.99 pinned.example\n' 'hosts: files [NOTFOUND=return] dns\n'
run -host www.load.test -c 2 -d 1
check "files [NOTFOUND=return] dns: a name not in the hosts file sends no query" \
    eval 'test "$errors" -gt 0 && only_lines "lookup www.load.test: no such host"'

configure 'nameserver 127.0.0.9\n' '192.0.2.99 pinned.example\n' 'hosts: dns [!UNAVAIL=return] files\n'
run -host pinned.example -c 2 -d 1
check "dns [!UNAVAIL=return] files: with no server listening the hosts file answers" \
    test "$errors" = 0 -a "$count" -gt 10

configure 'search elsewhere.test\nnameserver 127.0.0.2\n'
run_command env LOCALDOMAIN=load.test "$binary" -host www -c 2 -d 1
check "LOCALDOMAIN replaces the search list" test "$errors" = 0 -a "$count" -gt 10

configure 'nameserver 127.0.0.2\n'
run -host v6only.load.test -c 2 -d 1
check "an AAAA answer is enough when A has no data" test "$errors" = 0 -a "$count" -gt 10
run_command env RES_OPTIONS="no-aaaa" "$binary" -host v6only.load.test -c 2 -d 1
check "RES_OPTIONS adds options: no-aaaa leaves an AAAA-only name without addresses" \
    eval 'test "$errors" -gt 0 && only_lines "lookup v6only.load.test on 127.0.0.2:53: no such host"'

configure 'nameserver 127.0.0.9\noptions timeout:1 attempts:1\n'
run -host www.load.test -c 2 -d 1
check "no server listening: connection refused" \
    eval 'test "$errors" -gt 0 && only_lines "lookup www.load.test on 127.0.0.9:53: connection refused"'

# A pod's log is not flooded: the first line of each reason, and after the
# report one count a reason on standard error, that of the report's errors.
run_command env RESOLVLOAD_ERROR_LINES=first "$binary" -host www.load.test -c 20 -d 2
counted="resolvload: failures: $errors connection refused"
first_lines=$([ "$errors" -gt 1000 ] && [ "$(wc -l < "$work/out")" = 4 ] && [ "$(cat "$work/err")" = "$counted" ] &&
    only_lines "lookup www.load.test on 127.0.0.9:53: connection refused" && echo yes)
: > "$work/err"  # said as asked
check "RESOLVLOAD_ERROR_LINES=first: one line a reason, then its count ($errors errors)" test "$first_lines" = yes

configure 'nameserver 127.0.0.2\noptions use-vc\n'
run -host www.load.test -c 10 -d 1
check "use-vc resolves over TCP" test "$errors" = 0 -a "$count" -gt 100

configure 'nameserver 127.0.0.2\noptions edns0 single-request no-aaaa rotate\n'
run -host www.load.test -c 10 -d 1
check "edns0, single-request, no-aaaa and rotate together" test "$errors" = 0 -a "$count" -gt 100

# Each configuration file replaced by what no resolver should wait on or
# read whole: a FIFO nobody writes, an endless device, a sparse file over
# the cap. The run goes on as for an unreadable file, on time, in little
# memory, with one warning naming the file.
mkfifo "$work/fifo"
truncate -s 65M "$work/large"
hostile_ok() {  # file: status 0, a report, on time, small, one warning line naming it
    test "$status" = 0 -a "$count" != missing -a "$took" -lt 3000 -a "$peak" -lt "$peak_limit" &&
        test "$(wc -l < "$work/err")" = 1 && grep -q "^resolvload: /etc/$1 is " "$work/err"
}
for file in resolv.conf hosts nsswitch.conf; do
    for form in "$work/fifo" /dev/zero /dev/urandom "$work/large"; do
        configure 'nameserver 127.0.0.2\n'
        mount --bind "$form" "/etc/$file"
        start=$(date +%s%N)
        timeout 20 /usr/bin/time -f %M -o "$work/peak" "$binary" -host www.load.test -c 50 -d 1 > "$work/out" 2> "$work/err"
        status=$?
        took=$(( ($(date +%s%N) - start) / 1000000 ))
        peak=$(tail -1 "$work/peak")
        umount "/etc/$file"
        read_report
        err=$(head -1 "$work/err")
        verdict=bad
        hostile_ok "$file" && verdict=ok
        : > "$work/err"  # the warning is this check's business, not check_also's
        check "/etc/$file as $(basename "$form"): a report after $took ms, peak $peak KiB, and: $err" test "$verdict" = ok
    done
done

# Under sanitizers every fresh page of memory costs a page fault, which on
# a virtual machine can make thousands of new requests take seconds: there
# the runs with thousands of slots must still end well and report, but how
# many requests they finish is not a measure of anything.
many=1000
[ -n "${RESOLVLOAD_SANITIZED:-}" ] && many=-1

configure 'nameserver 127.0.0.2\n'
run_limited 1024:20000 -host www.load.test -c 5000 -d 2
check "5000 slots with a soft limit of 1024 open files" test "$status" = 0 -a "$errors" = 0 -a "$count" -gt "$many"

run_limited 20000:20000 -host www.load.test -c 10000 -d 2
check "10000 slots" test "$status" = 0 -a "$errors" = 0 -a "$count" -gt "$many"

RESOLVLOAD_RECORD=$work/limited.json run_limited 256:256 -host www.load.test -c 2000 -d 1
lines=$(grep -a -c '^lookup ' "$work/out")
# The record was made before the run, so that its writing needs no
# descriptor of the ones the sockets took.
check "sockets run out: the record is written all the same" "$merge" --values "$work/limited.json"
sockets_ran_out() {
    test "$status" = 0 -a "$count" != missing || return 1
    local message="lookup www.load.test on 127.0.0.2:53: socket: too many open files"
    # Slowed by sanitizers, a run may end before any request got as far as
    # a reply, or before the sockets ran out.
    if [ -n "${RESOLVLOAD_SANITIZED:-}" ]; then
        test "$errors" = 0 || grep -a -q -x -F "$message" "$work/out"
        return
    fi
    test "$errors" -gt 0 -a "$count" -gt "$errors" && grep -a -q -x -F "$message" "$work/out"
}
check "sockets run out: clear errors, the run goes on ($errors of $count failed)" sockets_ran_out
# Every failure counted printed its line; only requests still in flight at
# the report (at most one per slot) may add lines after it.
check "sockets run out: one line per counted failure ($lines lines, $errors errors)" \
    test "$lines" -ge "$errors" -a "$lines" -le $((errors + 2000))

# 50000 slots. Where the hard limit on open files is below that (it cannot
# be raised here without CAP_SYS_RESOURCE), the requests beyond it fail
# with too many open files and the run goes on. With that many sockets the
# kernel may run short of something else too (memory for socket buffers,
# ephemeral ports); such a failure is as honest, and is counted apart.
hard=$(ulimit -Hn)
"$binary" -host www.load.test -c 50000 -d 3 > "$work/out" 2> "$work/err" &
pid=$!
sleep 2.5
peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
descriptors=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2> /dev/null | wc -l)
wait "$pid"
status=$?
read_report
unexplained_failures() {  # lookup failures in $work/out other than the machine running short of something
    grep -a '^lookup ' "$work/out" | grep -a -v -E \
        ': (socket: )?(too many open files( in system)?|cannot allocate memory|no buffer space available|resource temporarily unavailable)$'
}
shortages=$(grep -a '^lookup ' "$work/out" | grep -a -v -c 'socket: too many open files$')
others=$(unexplained_failures | grep -a -c .)
many_slots_held() {
    test "$status" = 0 -a "$count" -gt "$many" -a "$others" = 0 -a "${peak:-999999}" -lt "$peak_limit" || return 1
    if [ "$hard" = unlimited ] || [ "$hard" -gt 51000 ]; then test "$errors" = 0; fi
}
what="50000 slots (hard limit $hard): no crash, status $status, $count requests, $errors failed, peak ${peak} KiB, $descriptors descriptors open at 2.5 s"
if [ "$hard" != unlimited ] && [ "$hard" -le 51000 ] && [ "$status" = 0 ] && [ "$errors" = 0 ]; then
    # The check is of a run that holds more sockets than it may open; one
    # that never got that many in flight (a slow machine, a sanitizer)
    # cannot show it.
    skip "$what" "the run never reached the open-files limit, so the premise of this check did not hold here"
else
    check "$what" many_slots_held
fi
if [ "$shortages" != 0 ]; then
    echo "--- failures other than the open-files limit ($others not for want of a resource):"
    grep -a '^lookup ' "$work/out" | grep -a -v 'socket: too many open files$' | sort | uniq -c | head
fi

# Any slot count ends on time, in memory bounded by what is in flight, with
# a report: a million slots against the server (most find no socket), and a
# hundred million for a literal address under a 4 GB address-space limit
# (not under sanitizers, whose shadow memory alone is larger).
timed_run() {  # command...: its output to $work/out, seconds in $took, peak KiB in $peak
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/peak" "$@" > "$work/out" 2> "$work/err"
    status=$?
    end=$(date +%s%N)
    took=$(( (end - start) / 1000000 ))
    peak=$(tail -1 "$work/peak")
    read_report
}
on_time() {  # run length in seconds: status 0, a report, within 1 s, peak under the bound
    test "$status" = 0 -a "$count" != missing -a "$took" -lt $(( $1 * 1000 + 1000 )) -a "$peak" -lt "$peak_limit"
}
timed_run "$binary" -host www.load.test -c 1000000 -d 3
check "a million slots: report after $took ms of 3000, peak $peak KiB, $count requests" on_time 3
if [ -z "${RESOLVLOAD_SANITIZED:-}" ]; then
    timed_run prlimit --as=4000000000 -- "$binary" -host 127.0.0.1 -c 100000000 -d 2
    check "a hundred million slots, literal address, 4 GB address space: report after $took ms of 2000, peak $peak KiB" \
        on_time 2
fi

# Memory that runs out with a record asked for: a server that never
# answers holds every lookup's memory until its timeout, and under an
# address-space limit the requests take all there is. The run still
# reports; the record is written, or refused with one line; nothing
# aborts. (Not under sanitizers, which cannot run in so little.) The
# least limit leaves the first loop thread room for its ring over the
# program's own mappings (its shared libraries), so that it is the requests,
# not the set-up, that run out.
if [ -z "${RESOLVLOAD_SANITIZED:-}" ]; then
    python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.3", 53))
time.sleep(120)' &
    helpers+=($!)
    configure 'nameserver 127.0.0.3\noptions timeout:1 attempts:1\n'
    for mb in 48 80 150; do
        rm -f "$work/oom.json"
        RESOLVLOAD_RECORD=$work/oom.json run_command prlimit --as=$((mb << 20)) -- "$binary" -host www.load.test -c 100000 -d 2
        said=$(grep -c . "$work/err")
        first=$(head -1 "$work/err")
        : > "$work/err"
        record_ok=no
        [ -s "$work/oom.json" ] && "$merge" --values "$work/oom.json" > /dev/null 2>&1 && record_ok=yes
        out_of_memory_held() {
            [ "$count" != missing ] && [ "$said" -le 2 ] &&
                { { [ "$status" = 0 ] && [ "$record_ok" = yes ]; } || [ "$status" = 1 ]; }
        }
        check "out of memory with a record, ${mb} MB of address space: status $status, a report of $count requests, record $record_ok, $said lines said${first:+ (first: $first)}" \
            out_of_memory_held
    done
fi

if [ -n "$without_io_uring" ]; then
    # Where io_uring is refused (a seccomp filter, as container runtimes
    # install), the epoll poller takes over without a word; asked for by name,
    # io_uring is an error before the run.
    configure 'nameserver 127.0.0.2\n'
    run_command env -u RESOLVLOAD_TRANSPORT "$without_io_uring" "$binary" -host www.load.test -c 50 -d 1
    check "io_uring refused: the epoll poller runs the load ($count requests)" \
        test "$status" = 0 -a "$errors" = 0 -a "$count" -gt 100
    RESOLVLOAD_TRANSPORT=io_uring "$without_io_uring" "$binary" -host www.load.test -c 5 -d 1 > "$work/forced" 2>&1
    forced_status=$?
    forced_refused() {
        test "$forced_status" = 1 && grep -q '^resolvload: io_uring cannot be used here: io_uring_setup: ' "$work/forced" &&
            ! "$merge" --values "$work/forced" > /dev/null 2>&1
    }
    check "io_uring asked for where it is refused: an error, no run" forced_refused
    # Without the filter, asking for it works here.
    run_command env RESOLVLOAD_TRANSPORT=io_uring "$binary" -host www.load.test -c 50 -d 1
    check "io_uring asked for where it is allowed ($count requests)" test "$status" = 0 -a "$errors" = 0 -a "$count" -gt 100
fi

if [ "${RESOLVLOAD_TRANSPORT:-}" = io_uring ]; then
    # The record names the newer io_uring abilities the rings used: none
    # of those refused, and on a kernel of 6.1 or later every one not.
    configure 'nameserver 127.0.0.2\n'
    rm -f "$work/features.json"
    RESOLVLOAD_RECORD=$work/features.json run -host www.load.test -c 50 -d 1
    used=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["run"].get("io_uring_features", ""))' \
        "$work/features.json" 2> /dev/null)
    refused=${RESOLVLOAD_IO_URING_REFUSE:-}
    [ "$refused" = all ] && refused="defer_taskrun direct_descriptors skip_success no_iowait"
    kernel_at_least() { [ "$(printf '%s\n%s\n' "$(uname -r | cut -d- -f1)" "$1" | sort -V | head -1)" = "$1" ]; }
    features_said() {
        local feature since
        [ "$status" = 0 ] && [ "$errors" = 0 ] || return 1
        for feature in defer_taskrun:6.1 direct_descriptors:6.1 skip_success:6.1 no_iowait:6.15; do
            since=${feature#*:}
            feature=${feature%:*}
            if [[ " ${refused//,/ } " == *" $feature "* ]]; then
                [[ " $used " != *" $feature "* ]] || return 1
            elif kernel_at_least "$since"; then
                [[ " $used " == *" $feature "* ]] || return 1
            fi
        done
    }
    check "the record names the io_uring features used (\"$used\"; refused: \"$refused\")" features_said
    RESOLVLOAD_IO_URING_REFUSE=direct,skip "$binary" -host www.load.test -c 5 -d 1 > "$work/misread" 2>&1
    misread_status=$?
    misread_refused() {
        test "$misread_status" = 2 && grep -q '^resolvload: RESOLVLOAD_IO_URING_REFUSE must name' "$work/misread" &&
            ! "$merge" --values "$work/misread" > /dev/null 2>&1
    }
    check "a refusal that names no feature is an error before the run" misread_refused

    # A loop thread waiting on a slow server shows as iowait on its CPU
    # unless the ring says otherwise (Linux 6.15), which a node's
    # dashboards would read as a disk falling behind.
    if [[ " $used " == *" no_iowait "* ]]; then
        python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.11", 53))
while True:
    s.recv(4096)' &
        helpers+=($!)
        for _ in $(seq 100); do ss -uln | grep -q "127.0.0.11:53 " && break; sleep 0.05; done
        configure 'nameserver 127.0.0.11\noptions timeout:2\n'
        cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
        iowait_of() {  # refused features: the run's iowait ticks on $cpu, 100 a second
            local before after
            before=$(awk -v c="cpu$cpu" '$1 == c { print $6 }' /proc/stat)
            RESOLVLOAD_IO_URING_REFUSE=$1 RESOLVLOAD_CPUS=1 taskset -c "$cpu" "$binary" -host www.load.test -c 20 -d 2 \
                > /dev/null 2>&1
            after=$(awk -v c="cpu$cpu" '$1 == c { print $6 }' /proc/stat)
            echo $((after - before))
        }
        counted=$(iowait_of no_iowait)
        uncounted=$(iowait_of "")
        if [ "$counted" -lt 100 ]; then
            skip "a ring's waits kept out of iowait" "with the flag refused, only $counted ticks of iowait on CPU $cpu"
        else
            check "a ring's waits are kept out of iowait ($uncounted ticks on CPU $cpu, $counted with the flag refused)" \
                test "$uncounted" -lt $((counted / 5))
        fi
    fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
