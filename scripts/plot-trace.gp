# Plots a trace of korvel_sim (--trace FILE.csv) into a PNG in four panels:
# output voltage with the set-points, the currents, the switching
# frequencies, and the on/off flags (stages switching, burst pause, fault).
# Called by plot-trace.sh as `gnuplot -c plot-trace.gp TRACE OUT TITLE T0 T1`:
#   TRACE  the CSV file          OUT    the PNG file
#   TITLE  the plot's title      T0, T1 the time window in seconds (T1 <= T0: all)
# Arguments, not program text, so that no file name can inject commands.
#
# A trace row samples one tick. Where rows are further apart than a tick,
# quantities that move from tick to tick (the regulator's limit cycle, burst
# pauses) would alias into false bands, so each row's min/max over its ticks
# (the *_min_*/*_max_* columns) is drawn as a shaded band behind the line,
# and the flags use the OR of the words over the row's ticks.
trace = ARG1
out = ARG2
title = ARG3
t0 = real(ARG4)
t1 = real(ARG5)
set terminal pngcairo size 1100,1100 font "DejaVu Sans,10" noenhanced
set output out
set datafile separator ","
set datafile columnheaders
set key top left opaque box
set grid
set lmargin 10
set rmargin 10
if (t1 > t0) { set xrange [t0:t1] } else { set xrange [*:*] }
set style fill transparent solid 0.25 noborder

set multiplot layout 4,1 title title font ",13"

# Output voltage and the two set-points (the commanded one and the working
# one the firmware ramps and lowers), all in volts.
set ylabel "U2 / V"
set format x ""
set xlabel ""
plot trace using (column("t_s")):(column("u2_min_v")):(column("u2_max_v")) with filledcurves lc rgb "#1f77b4" title "U2 min/max", \
     trace using (column("t_s")):(column("u2_v")) with lines lw 2 lc rgb "#1f77b4" title "U2", \
     trace using (column("t_s")):(column("U2_req")/100.0) with lines dt 2 lc rgb "#ff7f0e" title "working set-point", \
     trace using (column("t_s")):(column("U2_reqCom")/100.0) with lines dt 3 lc rgb "#2ca02c" title "set-point"

# The stages' output currents and the load.
set ylabel "current / A"
plot trace using (column("t_s")):(column("i1_min_a")):(column("i1_max_a")) with filledcurves lc rgb "#d62728" notitle, \
     trace using (column("t_s")):(column("i2_min_a")):(column("i2_max_a")) with filledcurves lc rgb "#9467bd" notitle, \
     trace using (column("t_s")):(column("iload_a")) with lines lw 2 lc rgb "#7f7f7f" title "load", \
     trace using (column("t_s")):(column("i1_a")) with lines lc rgb "#d62728" title "stage 1", \
     trace using (column("t_s")):(column("i2_a")) with lines lc rgb "#9467bd" title "stage 2"

# Switching frequencies (0 while a stage does not switch).
set ylabel "switching / kHz"
set yrange [0:*]
plot trace using (column("t_s")):(column("f1_min_khz")):(column("f1_max_khz")) with filledcurves lc rgb "#d62728" notitle, \
     trace using (column("t_s")):(column("f2_min_khz")):(column("f2_max_khz")) with filledcurves lc rgb "#9467bd" notitle, \
     trace using (column("t_s")):(column("f1_khz")) with lines lc rgb "#d62728" title "stage 1", \
     trace using (column("t_s")):(column("f2_khz")) with lines lc rgb "#9467bd" title "stage 2"

# On/off flags, each on its own level: a stage switching in the row (its
# frequency's maximum above 0), a burst pause and a fault in any of its ticks.
set ylabel "flags"
set yrange [0.6:5.0]
set key top right opaque box
set ytics ("stage 1" 4, "stage 2" 3, "burst" 2, "fault" 1)
set format x "%g"
set xlabel "time / s"
plot trace using (column("t_s")):(4 + 0.6 * (column("f1_max_khz") > 0)) with steps lc rgb "#d62728" title "stage 1 switching", \
     trace using (column("t_s")):(3 + 0.6 * (column("f2_max_khz") > 0)) with steps lc rgb "#9467bd" title "stage 2 switching", \
     trace using (column("t_s")):(2 + 0.6 * ((int(column("drive_or")) & 256) ? 1 : 0)) with steps lc rgb "#17becf" title "burst", \
     trace using (column("t_s")):(1 + 0.6 * ((int(column("fault_or")) != 0) ? 1 : 0)) with steps lc rgb "#000000" title "fault"

unset multiplot
