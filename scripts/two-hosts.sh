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
# to both ends of the link; "up" exits with status 3 when the kernel has no
# netem queueing discipline.
#
# Addresses: robot 10.213.0.1/24, laptop 10.213.0.2/24 (TOVI_TWO_HOSTS_NET
# changes the first three numbers). Fast DDS finds the link as it finds any
# interface; multicast (discovery) is routed on it.
set -euo pipefail

self=$(readlink -f "$0")
net=${TOVI_TWO_HOSTS_NET:-10.213.0}

usage() {
    sed -n '2,25p' "$self" | sed 's/^# \{0,1\}//' >&2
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

cmd_up() {
    local dir=$1 netem=$2
    require_isolated
    mkdir -p "$dir"
    local host
    for host in robot laptop; do
        # A sleeping process holds each namespace; it dies with "down".
        unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/$host.pid"
    done
    local ours
    ours=$(readlink /proc/self/ns/net)
    for host in robot laptop; do
        local pid i
        pid=$(host_pid "$dir" "$host")
        for i in $(seq 200); do
            [[ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$ours" ]] && break
            sleep 0.01
        done
    done
    ip link add "tovi-robot" type veth peer name "tovi-laptop"
    ip link set "tovi-robot" netns "$(host_pid "$dir" robot)"
    ip link set "tovi-laptop" netns "$(host_pid "$dir" laptop)"
    local n=1
    for host in robot laptop; do
        local dev="tovi-$host"
        on_host "$dir" "$host" ip link set lo up
        on_host "$dir" "$host" ip addr add "$net.$n/24" dev "$dev"
        on_host "$dir" "$host" ip link set "$dev" up
        on_host "$dir" "$host" ip route add 224.0.0.0/4 dev "$dev"
        echo "$net.$n" >"$dir/$host.addr"
        n=$((n + 1))
    done
    if [[ -n "$netem" ]]; then
        for host in robot laptop; do
            # shellcheck disable=SC2086 # the netem arguments are words
            if ! on_host "$dir" "$host" tc qdisc add dev "tovi-$host" root netem $netem 2>"$dir/netem.err"; then
                echo "two-hosts.sh: netem unavailable: $(cat "$dir/netem.err")" >&2
                cmd_down "$dir"
                exit 3
            fi
        done
    fi
}

cmd_down() {
    local dir=$1
    stop_pid_file "$dir/robot.pid"
    stop_pid_file "$dir/laptop.pid"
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
