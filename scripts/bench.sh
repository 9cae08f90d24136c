#!/usr/bin/env bash
# Builds what is missing, then runs every benchmark beside its raw baseline in
# an isolated network namespace and prints one report (also written as a
# markdown table to build/bench-report.md).
#
#   scripts/bench.sh [--build-dir DIR] [--only TITLE_PART]... [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build
args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build-dir) BUILD=$2; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done

if [[ ! -f "$BUILD/build.ninja" ]]; then
    TOVI_SKIP_FUZZ=1 scripts/setup.sh  # packages, and build/
    [[ -f "$BUILD/build.ninja" ]] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j "${TOVI_JOBS:-$(nproc)}"
exec scripts/isolated-net.sh /usr/bin/python3 bench/run_all.py --build-dir "$BUILD" "${args[@]}"
