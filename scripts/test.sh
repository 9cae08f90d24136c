#!/usr/bin/env bash
# Builds everything, then runs every test inside an isolated network namespace:
# the C++ tests, the Python suites, the demo, and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

JOBS=${TOVI_JOBS:-$(nproc)}
rm -f build/test-domains.counter
scripts/isolated-net.sh ctest --test-dir build -j "$JOBS" --output-on-failure --no-tests=error

if [[ "${TOVI_SKIP_FUZZ:-0}" != 1 ]]; then
    scripts/isolated-net.sh ctest --test-dir build-fuzz -j "$JOBS" --output-on-failure --no-tests=ignore
fi
echo "test.sh: all tests passed"
