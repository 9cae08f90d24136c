#!/usr/bin/env bash
# The main job: builds everything, then starts the robot bridge simulator and
# an example application inside an isolated network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

TOVI_SKIP_FUZZ=1 scripts/setup.sh
exec scripts/isolated-net.sh scripts/run-demo.sh
