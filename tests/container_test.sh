#!/usr/bin/env bash
# The container image, built and run offline as far as this machine
# allows: a Debian 12 root file system made from Debian's packages (the
# mirror read from this machine's apt sources, never written here) becomes
# the local base; deploy/Containerfile installs the .deb from BUILD_DIR on
# it with podman; the image's entrypoint then runs against Knot DNS in a
# private network namespace, with `podman run` where the sandbox allows it,
# else from the image's file system under chroot as the image's user.
#
#   tests/container_test.sh BUILD_DIR      (as root; needs podman, mmdebstrap)
# $work, $passed and $failed come from the rig, rig/namespace.sh.
# shellcheck disable=SC2154
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# Names of this run's own, so that two suites on one machine never build
# over each other's; removed at the end.
export CONTAINER_TEST_IMAGE=${CONTAINER_TEST_IMAGE:-localhost/resolvload-test-$$:test}
image=$CONTAINER_TEST_IMAGE
base=localhost/resolvload-base-$$:bookworm

# The first Debian bookworm mirror among this machine's apt sources.
debian_mirror() {
    local uri
    uri=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && u != "" { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print u; exit } }' \
        /etc/apt/sources.list.d/*.sources 2> /dev/null | head -1)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2> /dev/null)
    echo "$uri"
}

if [ "${RESOLVLOAD_INSIDE_NAMESPACE:-}" != 1 ]; then
    build=$(realpath "${1:?usage: container_test.sh BUILD_DIR}")
    for tool in podman mmdebstrap; do
        command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    scratch=$(mktemp -d)
    trap 'podman rmi -f "$image" "$base" > /dev/null 2>&1; rm -rf "$scratch"' EXIT
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || { echo "FAILED: no Debian bookworm mirror in the apt sources"; exit 1; }
    echo "base: Debian 12 from $mirror"
    mkdir "$scratch/context"
    (cd "$build" && cpack -G DEB -B "$scratch/dist" > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
    cp "$scratch"/dist/resolvload_*.deb "$scratch/context/"
    # The base holds the package's dependencies, so that the image installs
    # it offline: its Depends, each alternative's first, versions dropped.
    depends=$(dpkg-deb -f "$scratch"/context/resolvload_*.deb Depends |
        sed 's/([^)]*)//g; s/|[^,]*//g; s/ //g')
    # No manuals, documents or translations: nothing a load run reads.
    mmdebstrap --quiet --variant=minbase --include="$depends" \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
        bookworm "$scratch/base.tar" \
        "deb $mirror bookworm main" > "$scratch/mmdebstrap.log" 2>&1 || { tail -20 "$scratch/mmdebstrap.log"; exit 1; }
    podman import --quiet "$scratch/base.tar" "$base" > /dev/null
    # Chroot isolation: RUN steps need no container runtime, which a
    # sandbox may refuse (this one does, for its cgroups).
    podman build --quiet --pull=never --isolation=chroot --build-arg "BASE=$base" \
        -f "$root/deploy/Containerfile" \
        -t "$image" "$scratch/context" > "$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
    size=$(podman image inspect --format '{{.Size}}' "$image")
    echo "image: $image, $((size / 1000000)) MB"
    user=$(podman image inspect --format '{{.Config.User}}' "$image")
    entrypoint=$(podman image inspect --format '{{range .Config.Entrypoint}}{{.}} {{end}}' "$image")
    echo "entrypoint: $entrypoint as $user"
    container=$(podman create "$image")
    mounted=$(podman mount "$container")
    trap 'podman umount "$container" > /dev/null; podman rm "$container" > /dev/null
          podman rmi -f "$image" "$base" > /dev/null 2>&1; rm -rf "$scratch"' EXIT
    export IMAGE_ROOT=$mounted IMAGE_USER=$user IMAGE_ENTRYPOINT=$entrypoint MERGE=$build/resolvload-merge \
        RESTRICTED=$build/tests/without_io_uring
    [ -x "$RESTRICTED" ] || { echo "FAILED: $RESTRICTED is not built"; exit 1; }
    # The image's user as UID:GID, as a pod's securityContext names it.
    case $IMAGE_USER in *:*) ;; *) IMAGE_USER=$IMAGE_USER:$IMAGE_USER ;; esac
    # The load runs in the namespace the rig makes; this script goes on
    # there from its top, and what it made here is cleaned up after.
    command -v knotd > /dev/null || { echo "SKIP: knotd is not installed (Debian package knot)"; exit 77; }
    set +e
    env RESOLVLOAD_INSIDE_NAMESPACE=1 unshare -mn bash ${CONTAINER_TEST_TRACE:+-x} "$0"
    status=$?
    exit "$status"
fi

# shellcheck source=rig/namespace.sh
. "$here/../rig/namespace.sh"
configure 'nameserver 127.0.0.2\n'

# program arguments: the image's entrypoint with them, or the program of the
# image $image_program names; its standard input $image_stdin (a file, or
# nothing), its output to $work/out and $work/err.
image_program=""
image_stdin=/dev/null
run_image() {
    if podman run --rm --network=host --pull=never "$image" -h > /dev/null 2>&1; then
        how="podman run, restricted"
        podman run --rm --network=host --pull=never --read-only --cap-drop=ALL \
            --security-opt=no-new-privileges --user "$IMAGE_USER" -e RESOLVLOAD_RECORD=/dev/stderr \
            -v "$work/resolv.conf:/etc/resolv.conf:ro" -v "$work/hosts:/etc/hosts:ro" \
            -v "$work/nsswitch.conf:/etc/nsswitch.conf:ro" ${image_program:+--entrypoint "$image_program"} -i \
            "$image" "$@" < "$image_stdin" > "$work/out" 2> "$work/err"
    else
        # The sandbox refuses podman run: the image's own file system,
        # read-only, with the scratch resolver files over its /etc.
        how="the image's read-only file system as a restricted pod's container"
        # Mounted outside $work, which is removed at the end: nothing
        # may ever walk into the image's tree to delete it.
        for file in resolv.conf hosts nsswitch.conf; do touch "$IMAGE_ROOT/etc/$file"; done
        root_view=$(mktemp -d)
        mount --bind "$IMAGE_ROOT" "$root_view"
        mount -o remount,bind,ro "$root_view"
        for file in resolv.conf hosts nsswitch.conf; do
            mount --bind "$work/$file" "$root_view/etc/$file"
            mount -o remount,bind,ro "$root_view/etc/$file"
        done
        # What a container runtime gives every container: /proc, and a
        # /dev of its own with the standard streams as links.
        mount -t proc proc "$root_view/proc"
        mount -t tmpfs -o mode=755,nosuid tmpfs "$root_view/dev"
        for device in null zero urandom random; do
            touch "$root_view/dev/$device"
            mount --bind "/dev/$device" "$root_view/dev/$device"
        done
        ln -s /proc/self/fd "$root_view/dev/fd"
        ln -s /proc/self/fd/0 "$root_view/dev/stdin"
        ln -s /proc/self/fd/1 "$root_view/dev/stdout"
        ln -s /proc/self/fd/2 "$root_view/dev/stderr"
        root_options=$(findmnt -no OPTIONS --mountpoint "$root_view")
        # shellcheck disable=SC2086 # the entrypoint's words
        RESOLVLOAD_RECORD=/dev/stderr "$RESTRICTED" --root "$root_view" --user "$IMAGE_USER" \
            ${image_program:-$IMAGE_ENTRYPOINT} "$@" < "$image_stdin" > "$work/out" 2> "$work/err"
        local status=$?
        # What the entrypoint ran with, as the kernel tells it.
        "$RESTRICTED" --root "$root_view" --user "$IMAGE_USER" /bin/grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' \
            /proc/self/status > "$work/status" 2>&1
        umount -R "$root_view" && rmdir "$root_view"
        return $status
    fi
}

status=0
run_image -host www.load.test -c 20 -d 2 || status=$?
read -r count errors _ < <("$MERGE" --values "$work/out")
check "the image's entrypoint loads Knot DNS (by $how): $count requests, $errors errors" \
    test "$status" = 0 -a "${errors:-x}" = 0 -a "${count:-0}" -gt 100
# The record on standard error, whole or in parts, as a pod's log has it.
"$MERGE" --record "$work/record.json" "$work/err" > /dev/null 2>&1
transport=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["run"]["transport"])' "$work/record.json" 2>&1)
others=$(grep -a -c -v -E '^(\{"format":"resolvload-record"|#resolvload-record-part )' "$work/err" || true)
check "standard error holds the run record alone ($others other lines), and the run used epoll where io_uring is refused ($transport)" \
    test "$others" = 0 -a "$transport" = epoll
read -r record_count _ < <("$MERGE" --values "$work/err" 2> /dev/null)
check "the record's count is the report's ($record_count = $count)" test "${record_count:-x}" = "$count"
# The merger from the same image, reading a pod's log on its standard input.
cat "$work/out" "$work/err" > "$work/pod.log"
image_program=/usr/bin/resolvload-merge image_stdin=$work/pod.log
run_image --values -
image_program="" image_stdin=/dev/null
read -r merged_count _ < "$work/out"
check "the image's resolvload-merge reads the pod's log on its standard input ($merged_count = $count)" \
    test "${merged_count:-x}" = "$count"
if [ -s "$work/status" ]; then
    limits=$(tr -s '\t\n' '  ' < "$work/status")
    check "as the image's user, no capability, no new privileges, a seccomp filter ($limits)" \
        grep -qzE 'Uid:\s+65532.*CapEff:\s+0+\s.*CapBnd:\s+0+\s.*NoNewPrivs:\s+1\s.*Seccomp:\s+2' "$work/status"
fi
if [ -n "${root_options:-}" ]; then
    check "the image's root was mounted read-only ($root_options)" test "${root_options%%,*}" = ro
fi
cat "$work/out"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
