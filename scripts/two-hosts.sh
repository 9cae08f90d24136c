#!/usr/bin/env bash
# Two hosts on one machine: a "robot" and a "laptop" network namespace joined
# by a veth pair on a subnet of their own, as on a robot's network. Both live
# inside the isolated namespace of scripts/isolated-net.sh (this script goes
# through it when called from outside), so nothing is created in the host's
# namespace and nothing is left when the run ends.
#
#   scripts/two-hosts.sh [--netem "ARGS"] ROBOT_CMD... -- LAPTOP_CMD...
#       Runs ROBOT_CMD on the robot in the background and LAPTOP_CMD on the
#       laptop; when the laptop's command ends, the robot's gets SIGTERM. Exit
#       status: the laptop's, or the robot's when only that one failed (ended
#       by that SIGTERM counts as success).
#
# For programs that drive the hosts themselves (the tests):
#   scripts/two-hosts.sh up DIR [--netem "ARGS"]   hosts up; state kept in DIR
#   scripts/two-hosts.sh run DIR robot|laptop CMD...
#                                                  runs CMD on that host (exec)
#   scripts/two-hosts.sh down DIR                  both hosts and the link gone
#
# --netem "ARGS" applies `tc qdisc ... netem ARGS` (e.g. "loss 1% delay 20ms")
# to both ends of the link. Where the kernel has no netem, "loss X% delay Yms"
# is played by scripts/netem-wire.py, a process that forwards the frames
# between the hosts through a third namespace (DIR/netem.kind says which);
# other arguments then make "up" exit with status 3.
#
# Addresses: robot 10.213.0.1/24, laptop 10.213.0.2/24 (TOVI_TWO_HOSTS_NET
# changes the first three numbers). Fast DDS finds the link as it finds any
# interface; multicast (discovery) is routed on it.
set -euo pipefail

self=$(readlink -f "$0")
net=${TOVI_TWO_HOSTS_NET:-10.213.0}

usage() {
    awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$self" >&2
    exit 2
}

# Interfaces that are up in this namespace, loopback aside.
interfaces_up() {
    ip -o link show up | awk -F': ' '$2 != "lo" {print $2}'
}

require_isolated() {
    if [[ "${TOVI_ISOLATED_NET:-}" != 1 || -n "$(interfaces_up)" ]]; then
        echo "two-hosts.sh: run inside scripts/isolated-net.sh (only loopback up)" >&2
        exit 1
    fi
}

host_pid() {
    local pid
    pid=$(cat "$1/$2.pid" 2>/dev/null) || { echo "two-hosts.sh: no host '$2' in $1" >&2; exit 1; }
    echo "$pid"
}

on_host() {  # DIR HOST CMD...: CMD in that host's network namespace
    local pid
    pid=$(host_pid "$1" "$2")
    shift 2
    nsenter --net="/proc/$pid/ns/net" -- "$@"
}

# Ends the process of a pid file (one we started), if it is still ours.
stop_pid_file() {
    local pid
    pid=$(cat "$1" 2>/dev/null) || return 0
    kill "$pid" 2>/dev/null || true
    rm -f "$1"
}

# A namespace held by a sleeping process, which dies with "down".
new_namespace() {  # DIR NAME
    unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 &
    local pid=$! ours i
    echo "$pid" >"$1/$2.pid"
    ours=$(readlink /proc/self/ns/net)
    for i in $(seq 500); do
        [[ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$ours" ]] && return 0
        sleep 0.01
    done
    echo "two-hosts.sh: namespace '$2' not made" >&2
    exit 1
}

# A veth pair with one end in each of two namespaces.
link() {  # DIR DEV_A NS_A DEV_B NS_B
    ip link add "$2" type veth peer name "$4"
    ip link set "$2" netns "$(host_pid "$1" "$3")"
    ip link set "$4" netns "$(host_pid "$1" "$5")"
}

# "loss X% delay Yms" (either, any order) as "X Y"; fails for anything else.
parse_netem() {
    local loss=0 delay=0
    # shellcheck disable=SC2086 # the netem arguments are words
    set -- $1
    while [[ $# -ge 2 ]]; do
        case "$1" in
            loss) loss=${2%\%} ;;
            delay) delay=${2%ms} ;;
            *) return 1 ;;
        esac
        shift 2
    done
    [[ $# -eq 0 && "$loss" =~ ^[0-9.]+$ && "$delay" =~ ^[0-9.]+$ ]] || return 1
    echo "$loss $delay"
}

cmd_up() {
    local dir=$1 netem=$2 wire=""
    require_isolated
    mkdir -p "$dir"
    new_namespace "$dir" robot
    new_namespace "$dir" laptop
    if [[ -n "$netem" ]]; then
        # The kernel's netem where it has one; else a wire process of our own
        # between two veth pairs, in a third namespace.
        link "$dir" probe-a robot probe-b laptop
        # shellcheck disable=SC2086 # the netem arguments are words
        if ! on_host "$dir" robot tc qdisc add dev probe-a root netem $netem 2>"$dir/netem.err"; then
            if ! wire=$(parse_netem "$netem"); then
                echo "two-hosts.sh: netem unavailable ($(cat "$dir/netem.err")), and" \
                    "the wire emulates only \"loss X% delay Yms\"" >&2
                cmd_down "$dir"
                exit 3
            fi
        fi
        on_host "$dir" robot ip link del probe-a
    fi
    if [[ -z "$wire" ]]; then
        link "$dir" tovi-robot robot tovi-laptop laptop
    else
        new_namespace "$dir" wire
        link "$dir" tovi-robot robot wire-robot wire
        link "$dir" tovi-laptop laptop wire-laptop wire
        local dev
        for dev in wire-robot wire-laptop; do
            on_host "$dir" wire sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1" 2>/dev/null || true
            on_host "$dir" wire ip link set "$dev" up
        done
        # shellcheck disable=SC2086 # loss and delay
        nsenter --net="/proc/$(host_pid "$dir" wire)/ns/net" -- /usr/bin/python3 \
            "$(dirname "$self")/netem-wire.py" wire-robot wire-laptop $wire \
            </dev/null >"$dir/wire.log" 2>&1 &
        echo $! >"$dir/relay.pid"
    fi
    local n=1 host
    for host in robot laptop; do
        local dev="tovi-$host"
        on_host "$dir" "$host" ip link set lo up
        on_host "$dir" "$host" ip addr add "$net.$n/24" dev "$dev"
        on_host "$dir" "$host" ip link set "$dev" up
        on_host "$dir" "$host" ip route add 224.0.0.0/4 dev "$dev"
        if [[ -n "$netem" && -z "$wire" ]]; then
            # shellcheck disable=SC2086 # the netem arguments are words
            on_host "$dir" "$host" tc qdisc add dev "$dev" root netem $netem
        fi
        echo "$net.$n" >"$dir/$host.addr"
        n=$((n + 1))
    done
    if [[ -n "$wire" ]]; then
        echo "wire" >"$dir/netem.kind"
    elif [[ -n "$netem" ]]; then
        echo "kernel" >"$dir/netem.kind"
    fi
}

cmd_down() {
    local dir=$1 name
    for name in relay robot laptop wire; do
        stop_pid_file "$dir/$name.pid"
    done
}

cmd_pair() {
    local netem=$1
    shift
    local robot=() laptop=() seen=0
    for arg in "$@"; do
        if [[ $seen == 0 && "$arg" == -- ]]; then
            seen=1
        elif [[ $seen == 0 ]]; then
            robot+=("$arg")
        else
            laptop+=("$arg")
        fi
    done
    [[ ${#robot[@]} -gt 0 && ${#laptop[@]} -gt 0 ]] || usage
    local dir
    dir=$(mktemp -d /tmp/tovi-two-hosts.XXXXXX)
    trap 'cmd_down "$dir"; rm -rf "$dir"' EXIT
    cmd_up "$dir" "$netem"
    # nsenter becomes the command: the signal reaches it.
    nsenter --net="/proc/$(host_pid "$dir" robot)/ns/net" -- "${robot[@]}" &
    local robot_pid=$! laptop_status=0 robot_status=0
    on_host "$dir" laptop "${laptop[@]}" || laptop_status=$?
    kill -TERM "$robot_pid" 2>/dev/null || true
    wait "$robot_pid" || robot_status=$?
    [[ $robot_status == 143 ]] && robot_status=0
    [[ $laptop_status != 0 ]] && exit "$laptop_status"
    exit "$robot_status"
}

[[ $# -gt 0 ]] || usage
if [[ "${TOVI_ISOLATED_NET:-}" != 1 ]]; then
    exec "$(dirname "$self")/isolated-net.sh" "$self" "$@"
fi

netem=""
case "$1" in
    up)
        [[ $# -ge 2 ]] || usage
        dir=$2
        shift 2
        if [[ "${1:-}" == --netem ]]; then netem=${2:?}; fi
        cmd_up "$dir" "$netem"
        ;;
    run)
        [[ $# -ge 4 && ( "$3" == robot || "$3" == laptop ) ]] || usage
        dir=$2 host=$3
        shift 3
        pid=$(host_pid "$dir" "$host")
        exec nsenter --net="/proc/$pid/ns/net" -- "$@"
        ;;
    down)
        [[ $# -eq 2 ]] || usage
        cmd_down "$2"
        ;;
    -h | --help) usage ;;
    *)
        if [[ "$1" == --netem ]]; then
            netem=${2:?}
            shift 2
        fi
        cmd_pair "$netem" "$@"
        ;;
esac
