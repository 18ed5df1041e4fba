#!/usr/bin/env bash
# The Kubernetes Job against the API's own schema of batch/v1 Job: the
# manifest passes, and the same manifest with a field of the wrong type is
# refused (so the check is not one that passes anything). Skipped (77)
# where Node.js or the packages are not installed.
#
#   check.sh MANIFEST
set -uo pipefail
here=$(dirname "$0")
manifest=$1
command -v node > /dev/null || { echo "SKIP: node is not installed (scripts/install-deps --test)"; exit 77; }
node "$here/validate_job.mjs" "$manifest"
status=$?
[ $status = 0 ] || exit $status
broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
sed 's/backoffLimit: 0/backoffLimit: "none"/' "$manifest" > "$broken"
refused=$(node "$here/validate_job.mjs" "$broken")
if grep -q 'backoffLimit must be integer' <<< "$refused"; then
    echo "ok: a backoffLimit that is no integer is refused"
else
    echo "FAILED: the schema check passed a backoffLimit that is no integer"
    exit 1
fi
