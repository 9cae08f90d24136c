#!/usr/bin/env bash
# Builds the DDS interface tests with ThreadSanitizer (build-tsan) and runs
# them inside an isolated network namespace. Extra arguments go to ctest.
#
#   scripts/tsan.sh [-R REGEX] ...
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${TOVI_JOBS:-4}
if [[ ! -f build-tsan/build.ninja ]]; then
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOVI_TSAN=ON -DTOVI_MODULE=OFF -DTOVI_BENCH=OFF
fi
cmake --build build-tsan -j "$JOBS" --target dds_interface_tests dds_test_peer

# Reports inside the uninstrumented Fast DDS library only; see the file.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
rm -f build-tsan/test-domains.counter
if [[ $# -eq 0 ]]; then
    set -- -R '^(ParticipantQos|Participant|ParticipantThreads|PubSub|ClientServer|DomainMonitor|CrossProcess|MatchCount)[./]'
fi
scripts/isolated-net.sh ctest --test-dir build-tsan -j "$JOBS" --output-on-failure --no-tests=error "$@"
echo "tsan.sh: DDS interface tests clean under ThreadSanitizer"
