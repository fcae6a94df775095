#!/usr/bin/env bash
# Turns a trace of korvel_sim into a PNG plot.
#   scripts/plot-trace.sh TRACE.csv OUT.png [TITLE] [FROM TO]
# FROM and TO (seconds) limit the time axis. Needs gnuplot (Debian's
# gnuplot-nox, installed by scripts/install-deps.sh).
#
# A file that is not a trace (no trace header, no rows) is refused before
# gnuplot runs, and the PNG is drawn into a temporary file that replaces
# OUT.png only when gnuplot succeeded: a failed plot leaves no empty or
# half-drawn picture behind (nor does it spoil an earlier one). The names
# and the title go to gnuplot as arguments, never as program text, so that
# a quote in a file name cannot change what gnuplot does.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 5 ] || [ $# -eq 4 ]; then
    echo "usage: $0 TRACE.csv OUT.png [TITLE] [FROM TO]" >&2
    exit 2
fi
trace=$1
out=$2
title=${3:-$(basename "$trace")}
from=${4:-0}
to=${5:-0}
if [ ! -r "$trace" ] || [ -d "$trace" ]; then
    echo "$0: cannot read $trace" >&2
    exit 2
fi
number='^[0-9]+([.][0-9]+)?$'
if ! [[ $from =~ $number ]] || ! [[ $to =~ $number ]]; then
    echo "$0: FROM and TO are times in seconds (like 2.95), not '$from' and '$to'" >&2
    exit 2
fi
# A trace begins with korvel_sim's header and has at least one row of numbers.
first=$(head -n 1 -- "$trace" | tr -d '\r')
second=$(sed -n 2p -- "$trace")
if [[ $first != t_s,u1_v,u2_v,* ]] || ! [[ $second =~ ^[0-9.e+-]+, ]]; then
    echo "$0: $trace is not a trace of korvel_sim (--trace FILE.csv): it has no trace header or no rows; nothing drawn" >&2
    exit 2
fi
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "$0: gnuplot is missing; scripts/install-deps.sh installs it" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
dir=$(dirname -- "$out")
tmp=$(mktemp "$dir/.plot-trace.XXXXXX.png")
trap 'rm -f -- "$tmp"' EXIT
if ! gnuplot -c "$here/plot-trace.gp" "$trace" "$tmp" "$title" "$from" "$to"; then
    echo "$0: gnuplot failed; $out not written" >&2
    exit 1
fi
if [ ! -s "$tmp" ]; then
    echo "$0: gnuplot drew nothing; $out not written" >&2
    exit 1
fi
chmod 0644 "$tmp"
mv -f -- "$tmp" "$out"
trap - EXIT
