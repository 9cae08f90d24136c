#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent, non-interactive),
# then configures and builds the main tree (build/) and the fuzzing tree
# (build-fuzz/, clang with ASan and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    build-essential cmake ninja-build clang libclang-rt-14-dev iproute2 util-linux
    libfastrtps-dev libfastcdr-dev
    libboost-python-dev libboost-log-dev libboost-thread-dev libboost-filesystem-dev
    nlohmann-json3-dev libopencv-dev zlib1g-dev
    python3 python3-dev python3-numpy python3-opencv python3-pytest
    libgtest-dev libgmock-dev libbenchmark-dev
    liblsan0 llvm
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    # Refresh the package lists only when apt cannot find a package without it.
    if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
        $SUDO apt-get update -q
        $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
fi

JOBS=${TOVI_JOBS:-$(nproc)}

if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$JOBS"

if [[ "${TOVI_SKIP_FUZZ:-0}" != 1 ]]; then
    if [[ ! -f build-fuzz/build.ninja ]]; then
        CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVI_FUZZ=ON
    fi
    cmake --build build-fuzz -j "$JOBS"
fi
