# shellcheck shell=bash
# The rig of the end-to-end tests, the benchmark and the lab, sourced by each:
# re-runs the calling script inside a private network and mount namespace
# (only loopback exists there; the script runs again from its top with
# RESOLVLOAD_INSIDE_NAMESPACE=1), starts Knot DNS on 127.0.0.2 with the
# test zones (load.test; cluster.test, and the same as cluster.local, as a
# cluster's DNS serves it; example.test, the names of the docs' examples),
# and mounts scratch resolv.conf, hosts and nsswitch.conf over
# /etc, so nothing can reach a name server outside this machine. Leaves
# $here, $work, $helpers (pids to end on exit), configure() and check().
#
# Set before sourcing: KNOT_UDP_WORKERS (default 2), RIG_CACHE (an address
# on 127.0.0.0/8: a caching unbound there in front of Knot, started with
# start_cache), and RIG_MISSING_STATUS,
# the exit status where namespaces are not permitted or knotd is missing
# (default 77, which ctest reads as skipped).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${RESOLVLOAD_INSIDE_NAMESPACE:-}" != 1 ]; then
    if ! command -v knotd >/dev/null; then
        echo "SKIP: knotd is not installed (Debian package knot)"
        exit "${RIG_MISSING_STATUS:-77}"
    fi
    if ! unshare -mn true 2>/dev/null; then
        echo "SKIP: private network and mount namespaces are not permitted here (unshare -mn failed)"
        exit "${RIG_MISSING_STATUS:-77}"
    fi
    exec env RESOLVLOAD_INSIDE_NAMESPACE=1 unshare -mn bash "$0" "$@"
fi

# From here on, only loopback exists.
ip link set lo up
work=$(mktemp -d)
helpers=()
trap 'kill $knot "${helpers[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
sed "s|@DIR@|$work|g; s|@UDP_WORKERS@|${KNOT_UDP_WORKERS:-2}|" "$here/knot.conf.in" > "$work/knot.conf"
cp "$here/load.test.zone" "$here/cluster.test.zone" "$here/example.test.zone" "$work/"
sed 's/cluster\.test\./cluster.local./; s/cluster\.test /cluster.local /g' "$here/cluster.test.zone" > "$work/cluster.local.zone"
mkdir -p "$work/db"
knotd -c "$work/knot.conf" 2> "$work/knot.log" &
knot=$!
for _ in $(seq 100); do
    ss -uln | grep -q '127.0.0.2:53 ' && break
    sleep 0.05
done

# start_cache ADDRESS [THREADS]: unbound on ADDRESS (rig/unbound.conf.in),
# a cache in front of Knot, its control at $work/unbound.conf; waits until
# it answers.
start_cache() {
    command -v unbound > /dev/null || { echo "unbound is not installed (Debian package unbound)" >&2; return 1; }
    sed "s|@DIR@|$work|g; s|@ADDRESS@|$1|; s|@THREADS@|${2:-2}|" "$here/unbound.conf.in" > "$work/unbound.conf"
    unbound -c "$work/unbound.conf" &
    helpers+=($!)
    for _ in $(seq 100); do
        unbound-control -c "$work/unbound.conf" status > /dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
if [ -n "${RIG_CACHE:-}" ]; then start_cache "$RIG_CACHE" || exit 1; fi

for file in resolv.conf hosts nsswitch.conf; do
    touch "$work/$file"
    [ -e "/etc/$file" ] || touch "/etc/$file"
    mount --bind "$work/$file" "/etc/$file"
done

configure() {  # resolv.conf text, hosts text, nsswitch text
    printf '%b' "$1" > "$work/resolv.conf"
    printf '%b' "${2:-127.0.0.1 localhost\n}" > "$work/hosts"
    printf '%b' "${3:-hosts: files dns\n}" > "$work/nsswitch.conf"
}

passed=0
failed=0
skipped=0
# skip DESCRIPTION REASON: a check whose premise did not hold here (this
# machine too slow or too small for it) says so instead of failing.
skip() {
    skipped=$((skipped + 1))
    echo "skipped: $1: $2"
}
# check DESCRIPTION COMMAND...: the command must succeed, and so must the
# calling script's check_also, if it has one; show_failure, if defined,
# tells more about a failure.
check() {
    local what=$1
    shift
    if { ! declare -F check_also > /dev/null || check_also; } && "$@"; then
        passed=$((passed + 1))
        echo "ok: $what"
    else
        failed=$((failed + 1))
        echo "FAILED: $what"
        if declare -F show_failure > /dev/null; then show_failure; fi
    fi
}
