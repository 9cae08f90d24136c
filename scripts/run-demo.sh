#!/usr/bin/env bash
# Runs inside the isolated namespace (see demo.sh): the simulator in the
# background, the example application in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

SIM=build/robot_bridge_sim/robot_bridge_sim
if [[ ! -x "$SIM" ]]; then
    echo "demo: the robot bridge simulator is not built yet" >&2
    exit 1
fi
"$SIM" &
sim_pid=$!
trap 'kill -INT $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
PYTHONPATH=build/python /usr/bin/python3 examples/drive_square.py
