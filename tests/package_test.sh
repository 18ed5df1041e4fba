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
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == *gnuplot* ]] || fail "Recommends lacks gnuplot: $recommends"
echo "ok: recommends $recommends"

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

for companion in resolvload-sweep resolvload-merge resolvload-scenario; do
    "$scratch/root/usr/bin/$companion" -h | grep -q "^Usage: $companion" || fail "$companion -h prints no usage"
done
echo "ok: the installed companions print their usage"

for program in resolvload resolvload-sweep resolvload-merge resolvload-scenario; do
    page=$scratch/root/usr/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "no manual page at /usr/share/man/man1/$program.1.gz"
    title=$(echo "$program" | tr '[:lower:]' '[:upper:]')
    if command -v man > /dev/null; then
        MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q "$title(1)" || fail "the manual page of $program does not render"
    else
        zcat "$page" | grep -q '^\.SH NAME' || fail "the manual page of $program has no NAME section"
    fi
done
echo "ok: the installed manual pages render"

# The examples the manual pages name, as shipped: each scenario plans with
# its zones set, each manifest is there, and so are the guides.
doc=$scratch/root/usr/share/doc/resolvload
for scenario in cluster-dns-mix rollout ramp-to-knee lab; do
    RESOLVLOAD_CLUSTER_DOMAIN=cluster.local RESOLVLOAD_ZONE=example.test \
        "$scratch/root/usr/bin/resolvload-scenario" --plan "$doc/examples/scenarios/$scenario.yaml" > /dev/null ||
        fail "the shipped $scenario.yaml does not plan"
done
for file in examples/kubernetes/resolvload-job.yaml examples/kubernetes/resolvload-scenario-job.yaml README.md \
    scenarios.md fleet.md record.md; do
    [ -f "$doc/$file" ] || fail "no /usr/share/doc/resolvload/$file"
done
echo "ok: the package ships the example scenarios, the manifests and the guides"
echo "6 passed, 0 failed"
