#!/usr/bin/env bash
# Turns a trace of korvel_sim into a PNG plot.
#   scripts/plot-trace.sh TRACE.csv OUT.png [TITLE] [FROM TO]
# FROM and TO (seconds) limit the time axis. Needs gnuplot (Debian's
# gnuplot-nox, installed by scripts/install-deps.sh).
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
if [ ! -r "$trace" ]; then
    echo "$0: cannot read $trace" >&2
    exit 2
fi
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "$0: gnuplot is missing; scripts/install-deps.sh installs it" >&2
    exit 1
fi
# Quotes inside the title would end gnuplot's string.
title=${title//\"/\'}
here=$(cd "$(dirname "$0")" && pwd)
gnuplot -e "trace='$trace'; out='$out'; title=\"$title\"; t0=$from; t1=$to" "$here/plot-trace.gp"
