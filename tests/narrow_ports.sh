#!/usr/bin/env bash
# Runs a command in a private network namespace whose ephemeral port range
# is cut to 200 ports, where a port handed out twice shows at once rather
# than once in thousands of runs.
#
#   narrow_ports.sh COMMAND...
# Exits 77 (skipped) where namespaces are not permitted.
set -u
if [ "${RESOLVLOAD_INSIDE_NAMESPACE:-}" != 1 ]; then
    unshare -n true 2> /dev/null || { echo "SKIP: private network namespaces are not permitted here"; exit 77; }
    exec env RESOLVLOAD_INSIDE_NAMESPACE=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
sysctl -q -w net.ipv4.ip_local_port_range="40000 40199"
exec "$@"
