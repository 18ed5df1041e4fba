#!/usr/bin/env bash
# Builds the .deb from a build tree, installs it into a scratch root, and
# runs the program and reads the manual page from there, as a user would
# after installing it.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/resolvload_*.deb)
fail() { echo "FAILED: $*"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
echo "ok: depends on $depends"

dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin/resolvload
set +e
"$bin" -h > "$scratch/out.txt" 2> "$scratch/err.txt"
status=$?
set -e
[ "$status" = 0 ] || fail "resolvload -h exited $status"
grep -q -x -F "Usage of $bin:" "$scratch/err.txt" || fail "no usage listing: $(head -2 "$scratch/err.txt")"
[ ! -s "$scratch/out.txt" ] || fail "resolvload -h wrote to standard output"
echo "ok: the installed resolvload -h prints its usage listing"

page=$scratch/root/usr/share/man/man1/resolvload.1.gz
[ -f "$page" ] || fail "no manual page at /usr/share/man/man1/resolvload.1.gz"
if command -v man > /dev/null; then
    MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q 'RESOLVLOAD(1)' || fail "the manual page does not render"
    echo "ok: man -l renders the installed manual page"
else
    zcat "$page" | grep -q '^\.SH NAME' || fail "the manual page has no NAME section"
    echo "ok: the installed manual page has its sections (man is not installed)"
fi
echo "3 passed, 0 failed"
