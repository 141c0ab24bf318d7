# The sweeps as pictures: gnuplot -e "results='bench/results'" bench/plot.gp
set terminal svg size 960,420 dynamic noenhanced font "sans,11" background "white"
set grid
set pointsize 0.8
set key top left
set logscale xy
# Each axis ends where its data ends.
set autoscale xfix
# Each picture is drawn where its data is: a run of one benchmark alone
# draws its own.
have(file) = system(sprintf("test -s '%s' && echo yes", results."/".file)) eq "yes"

if (have("echo_connections.dat") && have("echo_sizes.dat")) {
    set output results."/echo_sweep.svg"
    set multiplot layout 1,2 title "echo_server and the 64 KiB yardstick, one shared processor"
    set xlabel "busy connections (1-byte round trips)"
    set ylabel "round trips per second"
    plot results."/echo_connections.dat" using 1:3 with linespoints lw 2 title "echo_server", \
         '' using 1:4 with linespoints lw 2 title "yardstick"
    set xlabel "message size, bytes"
    set key bottom left
    plot results."/echo_sizes.dat" index 0 using 2:3 with linespoints lw 2 title "echo_server, 1 conn", \
         '' index 0 using 2:4 with linespoints lw 2 title "yardstick, 1 conn", \
         '' index 1 using 2:3 with linespoints lw 2 title "echo_server, 100 conns", \
         '' index 1 using 2:4 with linespoints lw 2 title "yardstick, 100 conns"
    unset multiplot
}

if (have("request_senders.dat")) {
    set key top left
    set output results."/request_sweep.svg"
    set terminal svg size 960,420 dynamic noenhanced font "sans,11" background "white"
    set multiplot layout 1,2 title "request_server and its yardstick, one shared processor"
    set xlabel "senders, one request per connection"
    set ylabel "requests per second"
    unset logscale y
    # From 0, so that the gap between the two reads as the ratio it is; the key
    # below the curves.
    set yrange [0:*]
    set key bottom right
    plot results."/request_senders.dat" using 1:2 with linespoints lw 2 title "request_server", \
         '' using 1:3 with linespoints lw 2 title "yardstick"
    set logscale y
    set yrange [*:*]
    set ylabel "latency, connect to close (us)"
    plot results."/request_senders.dat" using 1:6 with linespoints lw 2 title "request_server p99", \
         '' using 1:9 with linespoints lw 2 title "yardstick p99", \
         '' using 1:5 with linespoints lw 2 dt 2 title "request_server p50", \
         '' using 1:8 with linespoints lw 2 dt 2 title "yardstick p50"
    unset multiplot
}

# What a ready client costs beside idle ones: CPU per round trip on a log
# axis, the idle connections on a linear one; server and load on
# processors of their own (idle_bench says why). Each server has a colour
# and a mark of its own; select, which stops at 1,000, is drawn last and
# open, so that poll's line does not hide it. An inset on linear axes shows
# poll's cost growing in a straight line, which the log axis bends.
if (have("idle.dat")) {
    set output results."/idle_curve.svg"
    set terminal svg size 960,600 dynamic noenhanced font "sans,11" background "white"
    set encoding utf8
    unset logscale x
    set logscale y
    set yrange [*:*]
    set datafile missing "?"
    set key outside below
    set multiplot title "server CPU per round trip beside idle connections (idle_bench): lower is better\nserver and load each on a processor of its own"
    set tmargin 4
    set xlabel "idle connections held"
    set ylabel "server CPU per round trip (µs, log scale)"
    plot results."/idle.dat" using 1:2 with linespoints lw 2 lc rgb "#1f77b4" pt 7 title "echo_server (epoll, edge)", \
         '' using 1:3 with linespoints lw 2 lc rgb "#17becf" pt 5 title "epoll yardstick", \
         '' using 1:6 with linespoints lw 2 lc rgb "#2ca02c" pt 9 title "request_server (epoll, level)", \
         '' using 1:7 with linespoints lw 2 lc rgb "#8c564b" pt 11 title "request yardstick", \
         '' using 1:4 with linespoints lw 2 lc rgb "#ff7f0e" pt 13 title "poll(2), echo_server's job", \
         '' using 1:5 with linespoints lw 2 dt 2 lc rgb "#9467bd" pt 6 ps 2 title "select(2), echo_server's job (stops at FD_SETSIZE)"
    # The inset: poll and echo_server on linear axes.
    set origin 0.5, 0.37
    set size 0.45, 0.25
    set tmargin 1
    set xtics 5000
    unset logscale y
    set yrange [0:*]
    unset title
    unset key
    set xlabel "idle connections" offset 0,0.5
    set ylabel "µs, linear" offset 1,0
    set object 1 rectangle from graph 0,0 to graph 1,1 behind fillcolor rgb "white" fillstyle solid noborder
    plot results."/idle.dat" using 1:4 with linespoints lw 2 lc rgb "#ff7f0e" pt 13, \
         '' using 1:2 with linespoints lw 2 lc rgb "#1f77b4" pt 7
    unset object 1
    unset multiplot
    set xtics autofreq
}
