#!/usr/bin/env bash
# Draws time against size, log-log, for ours, cat, the floor and tmux, from
# the --tsv output of vellbench. Usage: plot.sh SCALING.tsv OUT.svg|OUT.png "CAPTION"
set -euo pipefail
tsv=$1 out=$2 caption=${3:-}
terminal='svg size 960,420 dynamic enhanced font "sans,12" background rgb "white"'
[[ $out == *.png ]] && terminal='png size 960,420 enhanced font "sans,10" background rgb "white"'

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
for op in copy paste; do
  for who in ours cat floor tmux; do
    awk -F'\t' -v op="$op" -v who="$who" '$1 == op && $3 == who { print $2, $4 }' "$tsv" > "$data/$op-$who"
  done
done
gnuplot <<PLOT
set terminal $terminal
set output "$out"
set multiplot layout 1,2 title "$caption" font "sans,11"
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left
set xlabel "bytes"
set ylabel "seconds (median)"
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [1:2e9]
set title "copy: cat src | …"
plot "$data/copy-ours" with linespoints lw 2 pt 7 title "vellcopy", \
     "$data/copy-floor" with linespoints lw 1 pt 5 dt 2 title "floor", \
     "$data/copy-cat" with linespoints lw 1 pt 9 title "cat > file", \
     "$data/copy-tmux" with linespoints lw 1 pt 11 title "tmux load-buffer"
set title "paste: … | cat > /dev/null"
plot "$data/paste-ours" with linespoints lw 2 pt 7 title "vellpaste", \
     "$data/paste-floor" with linespoints lw 1 pt 5 dt 2 title "floor", \
     "$data/paste-cat" with linespoints lw 1 pt 9 title "cat slot", \
     "$data/paste-tmux" with linespoints lw 1 pt 11 title "tmux save-buffer"
unset multiplot
PLOT
