#!/usr/bin/env bash
# Runs inside the isolated namespace (see demo.sh): the robot bridge simulator
# in the background, the example applications in the foreground, one after
# the other. Exits non-zero when a step failed or the simulator did not come up
# or stop cleanly.
#
#   scripts/run-demo.sh [--build-dir DIR] [--domain N] [ARGS FOR THE SQUARE...]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build
DOMAIN=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build-dir) BUILD=$2; shift 2 ;;
        --domain) DOMAIN=$2; shift 2 ;;
        *) break ;;
    esac
done

SIM=$BUILD/robot_bridge_sim/robot_bridge_sim
if [[ ! -x "$SIM" ]]; then
    echo "demo: the robot bridge simulator is not built yet ($SIM)" >&2
    exit 1
fi

sim_out=$(mktemp)
# What the demo keeps for people to look at (a snapshot, the world from above).
pictures=$(mktemp -d -t tovi-demo.XXXXXX)
# The simulator's control channel, for the picture at the end.
control=$(mktemp -u)
mkfifo "$control"
"$SIM" --domain "$DOMAIN" <"$control" >"$sim_out" &
sim_pid=$!
exec 3>"$control"
rm -f "$control"
tail -n +1 -f "$sim_out" --pid "$sim_pid" | sed -u 's/^/  [robot] /' &
tail_pid=$!
cleanup() {
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    kill "$tail_pid" 2>/dev/null || true
    exec 3>&- || true
    rm -f "$sim_out"
}
trap cleanup EXIT

# The application gives the bridge about a second to be found: start it only
# once the simulator serves.
for _ in $(seq 100); do
    grep -q '^\[ready\]' "$sim_out" && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulator did not start" >&2; exit 1; }
    sleep 0.1
done
grep -q '^\[ready\]' "$sim_out" || { echo "demo: the simulator is not ready after 10 s" >&2; exit 1; }

# Each step is one example application against the same simulator; the first
# failing step ends the demo with its status.
status=0
step() {
    [[ $status -eq 0 ]] || return 0
    local name=$1 script=$2
    shift 2
    echo "demo: $name"
    PYTHONPATH=$BUILD/python /usr/bin/python3 "$script" --domain "$DOMAIN" "$@" || status=$?
}

# A pair: the first script in the background, the second in the foreground;
# the step fails when either does.
step_pair() {
    [[ $status -eq 0 ]] || return 0
    local name=$1 background=$2 foreground=$3
    echo "demo: $name"
    PYTHONPATH=$BUILD/python /usr/bin/python3 "$background" --domain "$DOMAIN" &
    local pid=$!
    PYTHONPATH=$BUILD/python /usr/bin/python3 "$foreground" --domain "$DOMAIN" || status=$?
    if [[ $status -ne 0 ]]; then
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 0
    fi
    wait "$pid" || status=$?
}

step "drive a square" examples/drive_square.py "$@"
step "sense the world" examples/sense_world.py --snapshot "$pictures/head_camera.jpg"
step "host an application: polls, callbacks, clean stop" examples/host.py --seconds 3
step "drive to a goal, move an arm, play LEDs" examples/move_robot.py
step_pair "exchange a message and a command" examples/comm_server.py examples/comm_app.py

# The world from above, with the path the base took through every step.
if [[ $status -eq 0 ]]; then
    echo "world_png 480 480 $pictures/world.png" >&3
    for _ in $(seq 50); do
        grep -q '^\[\(ack\|error\)\] #[0-9]* world_png' "$sim_out" && break
        sleep 0.1
    done
    if grep -q '^\[ack\] #[0-9]* world_png' "$sim_out"; then
        echo "demo: pictures in $pictures"
    else
        echo "demo: the simulator wrote no picture of the world" >&2
        status=1
    fi
fi

# Let the simulator print the last commands and the deregistration, then stop it.
sleep 0.5
kill -INT "$sim_pid"
if ! wait "$sim_pid"; then
    echo "demo: the simulator did not stop cleanly" >&2
    status=1
fi
sleep 0.1
if [[ $status -eq 0 ]]; then
    echo "demo: done"
else
    echo "demo: FAILED (status $status)" >&2
fi
exit $status
