#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback up, multicast
# enabled and routed on loopback, no other interface. Every DDS test, demo and
# benchmark runs through here so that discovery traffic never leaves the box.
#
#   scripts/isolated-net.sh CMD [ARGS...]
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
fi

# Interfaces that are administratively up in the current namespace, loopback aside.
only_loopback() {
    [[ -z "$(ip -o link show up | awk -F': ' '$2 != "lo" {print $2}')" ]]
}

if [[ "${TOVI_ISOLATED_NET:-}" == 1 ]] && only_loopback; then
    # Already inside a namespace made by this script (nested call): keep it, so
    # that the processes of one run can still see each other.
    exec "$@"
fi

if [[ "${TOVI_ISOLATED_NET_INNER:-}" != 1 ]]; then
    self=$(readlink -f "$0")
    flags=(--net)
    # Without root, a user namespace maps us to root inside it.
    [[ $(id -u) -ne 0 ]] && flags=(--map-root-user --net)
    exec unshare "${flags[@]}" -- env TOVI_ISOLATED_NET_INNER=1 "$self" "$@"
fi

unset TOVI_ISOLATED_NET_INNER
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
if ! only_loopback; then
    echo "isolated-net.sh: an interface other than loopback is up in the new namespace" >&2
    exit 1
fi
export TOVI_ISOLATED_NET=1
exec "$@"
