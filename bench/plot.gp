# Draws bench/run's sweep as SVG pictures from the data files it writes:
#   gnuplot -e "dir='FIGURES'; rounds=N" bench/plot.gp
# clients.dat, users.dat and writers.dat in FIGURES become ping-clients.svg,
# ping-users.svg, register-users.svg and send-writers.svg there. Each shows
# the server beside the floor measured in the same run.
if (!exists("dir")) dir = "."
if (!exists("rounds")) rounds = 0
data(name) = dir . "/" . name . ".dat"
note = sprintf("medians of %d interleaved rounds", rounds)

set terminal svg size 960,480 dynamic enhanced font "sans,12" background rgb "white"
set encoding utf8
set grid lc rgb "#dddddd"
set key top left box opaque
set border lc rgb "#555555"
server = "#c0392b"
floorc = "#2c6fbb"
other = "#27ae60"
set style line 1 lc rgb server lw 2 pt 7 ps 0.8
set style line 2 lc rgb server lw 2 pt 6 ps 0.8 dt 2
set style line 3 lc rgb floorc lw 2 pt 5 ps 0.8
set style line 4 lc rgb floorc lw 2 pt 4 ps 0.8 dt 2
set style line 5 lc rgb other lw 2 pt 9 ps 0.8
set style line 6 lc rgb "#777777" lw 1.5 dt 3
set style line 7 lc rgb server lw 2 pt 9 ps 0.8 dt 4

# Round trips against the number of clients, in two panels.
set output dir . "/ping-clients.svg"
set multiplot layout 1,2 title "Ping round trip against concurrent clients (" . note . ")"
set logscale xy 2
set logscale y 10
set xtics ("1" 1, "4" 4, "16" 16, "64" 64)
set xrange [0.8:80]
set xlabel "clients"
set ylabel "round trip (µs)"
set title "placed by the scheduler"
plot data("clients") using 1:4 with linespoints ls 1 title "server p50", \
     "" using 1:5 with linespoints ls 2 title "server p99", \
     "" using 1:2 with linespoints ls 3 title "floor p50", \
     "" using 1:3 with linespoints ls 4 title "floor p99"
set title "all on one CPU"
plot data("clients") using 1:8 with linespoints ls 1 title "server p50", \
     "" using 1:9 with linespoints ls 2 title "server p99", \
     "" using 1:6 with linespoints ls 3 title "floor p50", \
     "" using 1:7 with linespoints ls 4 title "floor p99"
unset multiplot
unset logscale
unset title

# Round trip against the registry size; the floor keeps no registry.
set output dir . "/ping-users.svg"
set title "Ping p50 with 1 client against registered users (" . note . ")"
set xrange [-0.3:3.3]
set xtics ()
set xlabel "users registered"
set ylabel "p50 round trip (µs)"
set yrange [0:*]
set key bottom left
plot data("users") using 0:3:xtic(2) with linespoints ls 1 title "server", \
     "" using 0:4 with linespoints ls 2 title "server, one CPU", \
     "" using 0:5 with lines ls 3 title "floor", \
     "" using 0:6 with lines ls 4 title "floor, one CPU"

# Registrations against the registry size, with the target.
set output dir . "/register-users.svg"
set title "Registrations by 4 clients against registered users (" . note . ")"
set ylabel "registrations per second"
set format y "%.0s%c"
plot data("users") using 0:7:xtic(2) with linespoints ls 1 title "server", \
     "" using 0:8 with lines ls 3 title "floor: answered exchanges, 4 clients", \
     "" using 0:($1 > 0 ? $8 * 0.7 : NaN) with lines ls 6 title "target: 0.7 × floor"

# Requests without answer against the number of writers, with the target.
set output dir . "/send-writers.svg"
set title "Requests without answer against writers (" . note . ")"
set logscale x 2
set xrange [0.8:80]
set xtics ("1" 1, "4" 4, "16" 16, "64" 64)
set xlabel "writers"
set ylabel "records per second"
set key outside right top
plot data("writers") using 1:4 with linespoints ls 1 title "server: send, /dev/null", \
     "" using 1:5 with linespoints ls 7 title "server: send, file", \
     "" using 1:2 with linespoints ls 3 title "floor: one record per read", \
     "" using 1:3 with linespoints ls 5 title "bare reader: 64 KiB per read", \
     "" using 1:($1 == 4 || $1 == 16 ? $2 * 1.5 : NaN) with points ls 6 pt 2 ps 1.5 \
        title "target: 1.5 × one-record floor"
