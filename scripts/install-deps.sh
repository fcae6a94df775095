#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Quick and offline when everything is present; otherwise it refreshes the
# package lists once and installs what is missing (needs root, or sudo).
set -euo pipefail

PACKAGES=(
    g++
    cmake
    ninja-build
    make
    pkg-config
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    clang
    libclang-rt-14-dev
    gnuplot-nox
    gcc-arm-none-eabi
    libnewlib-arm-none-eabi
    libstdc++-arm-none-eabi-newlib
    qemu-system-arm
    qt6-base-dev
    qt6-serialport-dev
    qt6-charts-dev
    libqt6opengl6-dev # the charts module needs its CMake package
    qt6-qpa-plugins
    libgl-dev
    xvfb
    xauth
    fonts-dejavu-core
    # the sweep runner and its report (run by /usr/bin/python3, which sees them)
    python3-distributed
    python3-numpy
    python3-matplotlib
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "install-deps: missing packages (${missing[*]}) and not root; install them as root" >&2
        exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
