#!/usr/bin/env bash
# Soak of the whole system (not part of scripts/test.sh): bench/soak/soak.py
# beside the robot bridge simulator, in the isolated network namespace.
#
#   scripts/soak.sh [--minutes N] [SOAK_OPTIONS...]
#       N minutes (default 10) of a 30 fps camera, sensors, scans, joint
#       positions and goals with listeners on all of them; every frame
#       accounted for, resident memory flat after the warm-up.
#   scripts/soak.sh --leak-check [--seconds S] [SOAK_OPTIONS...]
#       S seconds (default 30) with LeakSanitizer preloaded into the
#       application's interpreter; then the leaks it found, sorted into those
#       with a frame of tovi's own code and the rest (CPython, numpy, cv2,
#       Fast DDS), see bench/soak/leak_report.py.
#
# SOAK_OPTIONS: see /usr/bin/python3 bench/soak/soak.py --help
# (--build-dir, --fps, --rss-limit, --json ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

leak_check=0
seconds=""
args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --minutes) seconds=$(($2 * 60)); shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --leak-check) leak_check=1; shift ;;
        *) args+=("$1"); shift ;;
    esac
done

soak=(/usr/bin/python3 "$root/bench/soak/soak.py")
if [[ $leak_check == 0 ]]; then
    exec "$root/scripts/isolated-net.sh" "${soak[@]}" --seconds "${seconds:-600}" "${args[@]}"
fi

lsan=$(/usr/bin/gcc -print-file-name=liblsan.so)
[[ -e "$lsan" ]] || lsan=/usr/lib/x86_64-linux-gnu/liblsan.so.0
logs=$(mktemp -d /tmp/tovi-soak-lsan.XXXXXX)
status=0
# Every Python object comes from malloc, so that the checker scans them for
# pointers; a slow, complete unwind names the code that allocated.
"$root/scripts/isolated-net.sh" env LD_PRELOAD="$lsan" PYTHONMALLOC=malloc \
    LSAN_OPTIONS="log_path=$logs/lsan:fast_unwind_on_malloc=0:malloc_context_size=40:exitcode=23:external_symbolizer_path=$(command -v llvm-symbolizer || true)" \
    "${soak[@]}" --seconds "${seconds:-30}" --rss-limit 100 "${args[@]}" || status=$?
# 23: the soak itself passed, the checker found leaks (sorted below).
if [[ $status != 0 && $status != 23 ]]; then
    echo "soak.sh: the soak failed (status $status)" >&2
    exit "$status"
fi
/usr/bin/python3 "$root/bench/soak/leak_report.py" "$logs"/lsan.*
