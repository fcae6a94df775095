#!/usr/bin/env bash
# Screenshots of the service tool's windows for the documentation.
#
# Starts the simulated converter on a pseudo-terminal with a fresh demo page
# (both stages, a 10 A load, so that the values and the trend show a working
# converter), runs the screenshot tool under a virtual X display against it (the
# tool connects, sets the converter up, starts it, opens every window) and
# writes docs/img/gui-*.png.
#
#   scripts/screenshots.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
OUT=docs/img

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target korvel_sim korvel_gui_shots

work=$(mktemp -d)
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/sim/korvel_sim" --flash "$work/flash.bin" --demo >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!

# The first line the simulator prints is its port.
port=""
for _ in $(seq 100); do
    port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    if [ -n "$port" ] && [ -e "$port" ]; then
        break
    fi
    port=""
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "screenshots: korvel_sim did not report its port" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
echo "screenshots: converter on $port"

mkdir -p "$OUT"
# A fixed font size and scale, so that the pictures do not depend on the desktop.
QT_SCALE_FACTOR=1 QT_FONT_DPI=96 LC_ALL=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$BUILD/pc/gui/korvel_gui_shots" --port "$port" --out "$OUT"
