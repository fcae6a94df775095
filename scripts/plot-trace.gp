# Plots a trace of korvel_sim (--trace FILE.csv) into a PNG: output voltage
# with the set-points, the currents, and what the stages do (switching
# frequency, burst, faults). Called by plot-trace.sh, which sets:
#   trace  the CSV file          out    the PNG file
#   title  the plot's title      t0, t1 the time window in seconds (t1 <= t0: all)
set terminal pngcairo size 1100,900 font "DejaVu Sans,10" noenhanced
set output out
set datafile separator ","
set datafile columnheaders
set key top left opaque box
set grid
set lmargin 10
set rmargin 10
if (t1 > t0) { set xrange [t0:t1] } else { set xrange [*:*] }

set multiplot layout 3,1 title title font ",13"

# Output voltage and the two set-points (the commanded one and the working
# one the firmware ramps and lowers), all in volts.
set ylabel "U2 / V"
set format x ""
set xlabel ""
plot trace using (column("t_s")):(column("u2_v")) with lines lw 2 lc rgb "#1f77b4" title "U2", \
     trace using (column("t_s")):(column("U2_req")/100.0) with lines dt 2 lc rgb "#ff7f0e" title "working set-point", \
     trace using (column("t_s")):(column("U2_reqCom")/100.0) with lines dt 3 lc rgb "#2ca02c" title "set-point"

# The stages' output currents and the load.
set ylabel "current / A"
plot trace using (column("t_s")):(column("iload_a")) with lines lw 2 lc rgb "#7f7f7f" title "load", \
     trace using (column("t_s")):(column("i1_a")) with lines lc rgb "#d62728" title "stage 1", \
     trace using (column("t_s")):(column("i2_a")) with lines lc rgb "#9467bd" title "stage 2"

# Switching frequencies (0 while a stage does not switch) and, on the right
# axis, burst pause and fault as steps.
set ylabel "switching / kHz"
set yrange [0:300]
set y2label "burst, fault"
set y2range [-0.1:3.5]
set y2tics ("off" 0, "on" 1)
set format x "%g"
set xlabel "time / s"
plot trace using (column("t_s")):(column("f1_khz")) with lines lc rgb "#d62728" title "stage 1", \
     trace using (column("t_s")):(column("f2_khz")) with lines lc rgb "#9467bd" title "stage 2", \
     trace using (column("t_s")):((int(column("drive")) & 256) ? 1 : 0) axes x1y2 with steps lc rgb "#17becf" title "burst", \
     trace using (column("t_s")):((int(column("fault")) != 0) ? 1.2 : 0) axes x1y2 with steps lc rgb "#000000" title "fault"

unset multiplot
