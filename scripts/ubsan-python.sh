#!/bin/sh
# Runs the Python suites against a module, simulator and test hooks built with
# UndefinedBehaviorSanitizer (build-ubsan/). The interpreter is not
# instrumented, so the sanitizer's runtime is preloaded; the first report
# stops the process that made it, which fails its test.
#   scripts/ubsan-python.sh [ctest arguments, e.g. -R py_test_logging]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVI_UBSAN_BUILD_DIR:-$root/build-ubsan}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVI_UBSAN=ON -DTOVI_BENCH=OFF >/dev/null
# What the Python suites load or start; the C++ test programs are not needed.
cmake --build "$build" -j"${TOVI_JOBS:-3}" --target tovi tovi_test_hooks robot_bridge_sim sim_probe

runtime=$(readlink -f "$(gcc -print-file-name=libubsan.so)")
[ -f "$runtime" ] || { echo "ubsan-python.sh: libubsan not found (gcc)" >&2; exit 1; }
export LD_PRELOAD="$runtime"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
exec "$root/scripts/isolated-net.sh" ctest --test-dir "$build" -L python -j4 --output-on-failure "$@"
