#!/usr/bin/env bash
# `make run`: the simulated converter and the service tool connected to it, in
# one command, for someone who has just checked the project out.
#
# Installs what is missing, builds the three programs, starts korvel_sim with
# its parameter page kept in the user's data folder (a new page is a ready
# demo page, so the converter comes up and reaches stand-by on its own; the
# client that connects at once keeps it there until Start), and opens
# Korvel_GUI on it. Without a display the live view of `korvelctl watch`
# takes the window's place. Whichever ends first (the window is closed, the
# view or the simulator stops, Ctrl-C) ends the others, so nothing is left
# running in the background.
#
# Everything it has to say comes before the simulator's status lines take
# the terminal: they redraw the lines below the cursor, and a hint printed
# after them would be overwritten or land on the prompt.
#
#   scripts/run.sh              the run itself (`make run`)
#   scripts/run.sh send CMD...  one live command to the running simulator's
#                               control socket, its reply on standard output
#                               (from a second terminal; uses python3, which
#                               install-deps.sh installs)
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

if [ "${1:-}" = send ]; then
    shift
    if [ "$#" -eq 0 ]; then
        say "usage: scripts/run.sh send COMMAND (for example: send load current 30)"
        exit 2
    fi
    # The command is an argument of the program, never part of its text.
    exec python3 -c '
import socket, sys
path, command = sys.argv[1], " ".join(sys.argv[2:])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(path)
except OSError as e:
    sys.exit("korvel: no simulator listening on %s (%s); is make run running?" % (path, e.strerror))
s.sendall((command + "\n").encode())
reply = s.makefile().readline().rstrip("\n")
print(reply)
sys.exit(0 if reply.startswith("ok") else 1)
' "$DATA/control.sock" "$@"
fi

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
on_terminal=0
if [ "$view" = gui ] && [ -t 0 ] && [ -t 2 ]; then
    on_terminal=1
fi

# The hints first: once the simulator runs, its status lines own the terminal.
say "simulated converter on $LINK, parameter page $DATA/flash.bin"
if [ "$view" = gui ]; then
    say "the service tool connects at once, so the converter waits in Stand By: press Start"
    if [ "$on_terminal" = 1 ]; then
        say "live controls: type 'load current 30', 'u1 350', 'help' ... at the simulator's prompt below"
    else
        say "live controls: scripts/run.sh send load current 30 (or u1 350, help ...) from another terminal"
    fi
    say "closing the window or Ctrl-C here ends both"
else
    say "no display: the live view of korvelctl; its keys are shown on its bottom line"
    say "it connects at once, so the converter waits in Stand By until you start it"
    say "live controls: scripts/run.sh send load current 30 (or u1 350, help ...) from another terminal"
    say "Ctrl-C ends both"
fi

if [ "$on_terminal" = 1 ]; then
    # The terminal is free while the window is open: the simulator's status
    # lines and its prompt for live commands go there, and the window's own
    # messages to a file.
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

if [ "$view" = gui ]; then
    if [ "$on_terminal" = 1 ]; then
        "$BUILD/pc/gui/Korvel_GUI" --port "$LINK" --connect 2>"$DATA/gui.log" &
    else
        "$BUILD/pc/gui/Korvel_GUI" --port "$LINK" --connect &
    fi
else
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
