#!/usr/bin/env bash
# `make run`: the simulated converter and the service tool connected to it, in
# one command, for someone who has just checked the project out.
#
# Installs what is missing, builds the three programs, starts korvel_sim with
# its parameter page kept in the user's data folder (a new page is a ready
# demo page, so the converter comes up and reaches stand-by on its own), and
# opens Korvel_GUI on it. Without a display the live view of `korvelctl watch`
# takes the window's place. Whichever ends first (the window is closed, the
# view or the simulator stops, Ctrl-C) ends the others, so nothing is left
# running in the background.
#
# Environment: KORVEL_DATA (default ${XDG_DATA_HOME:-~/.local/share}/korvel),
# KORVEL_BUILD (default build/default, the default preset's folder),
# KORVEL_VIEW=gui|watch to choose the view instead of guessing it from the
# display.
set -euo pipefail

cd "$(dirname "$0")/.."
DATA="${KORVEL_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/korvel}"
BUILD="${KORVEL_BUILD:-build/default}"

say() { printf 'korvel: %s\n' "$*" >&2; }

view="${KORVEL_VIEW:-}"
if [ -z "$view" ]; then
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
        view=gui
    else
        view=watch
    fi
fi
if [ "$view" = gui ] && [ ! -f pc/gui/CMakeLists.txt ]; then
    say "the service tool's windows are not part of this checkout; showing the live view instead"
    view=watch
fi

./scripts/install-deps.sh
targets=(korvel_sim korvelctl)
[ "$view" = gui ] && targets+=(Korvel_GUI)
if [ "$BUILD" = build/default ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target "${targets[@]}"
else
    cmake --build "$BUILD" --target "${targets[@]}"
fi

mkdir -p "$DATA"
# A page that was never written (all bytes erased) holds no settings; it goes,
# so that the demo page takes its place and the converter reaches stand-by.
if [ -f "$DATA/flash.bin" ] && [ "$(LC_ALL=C tr -d '\377' <"$DATA/flash.bin" | wc -c)" -eq 0 ]; then
    say "the parameter page in $DATA/flash.bin was never written; starting with the demo page"
    rm -f "$DATA/flash.bin"
fi
SIM_OUT="$DATA/sim.out"
LINK="$DATA/tty"
SOCKET="$DATA/control.sock"
: >"$SIM_OUT"

pids=()
cleanup() {
    trap - EXIT INT TERM HUP
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

sim_args=(--flash "$DATA/flash.bin" --link "$LINK" --control "$SOCKET" --demo)
if [ "$view" = gui ] && [ -t 0 ] && [ -t 2 ]; then
    # The terminal is free while the window is open: the simulator's status
    # line and its prompt for live commands go there.
    "$BUILD/sim/korvel_sim" "${sim_args[@]}" --status >"$SIM_OUT" </dev/tty &
else
    # The live view owns the terminal; the simulator's messages go to a file.
    "$BUILD/sim/korvel_sim" "${sim_args[@]}" >"$SIM_OUT" 2>"$DATA/sim.log" </dev/null &
fi
sim=$!
pids+=("$sim")

# The first line of the simulator's output is its port.
for _ in $(seq 1 200); do
    if [ -s "$SIM_OUT" ] && [ -L "$LINK" ]; then
        break
    fi
    if ! kill -0 "$sim" 2>/dev/null; then
        say "the simulated converter did not start:"
        cat "$DATA/sim.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done
port="$(head -n 1 "$SIM_OUT")"
say "simulated converter on $port (also $LINK), parameter page $DATA/flash.bin"
if [ "$view" = gui ] && [ -t 0 ] && [ -t 2 ]; then
    say "live controls: type 'load current 30', 'u1 350', 'help' ... at the simulator's prompt below"
else
    say "live controls: send 'load current 30', 'u1 350', 'help' ... one per line to the socket $SOCKET"
fi

if [ "$view" = gui ]; then
    say "opening the service tool; closing its window or Ctrl-C here ends both"
    "$BUILD/pc/gui/Korvel_GUI" --port "$LINK" --connect &
else
    say "no display: the live view of korvelctl; Ctrl-C ends both"
    "$BUILD/pc/cli/korvelctl" --port "$LINK" watch &
fi
viewer=$!
pids+=("$viewer")

# Whichever ends first ends the run; cleanup stops the other.
status=0
wait -n "$sim" "$viewer" || status=$?
if ! kill -0 "$sim" 2>/dev/null; then
    say "the simulated converter stopped"
fi
exit "$status"
