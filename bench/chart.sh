#!/usr/bin/env bash
# Draws the side-by-side benchmark as an SVG with gnuplot: requests/s and server CPU per
# request (microseconds) per server and route, the medians over the runs of the tables given.
#   bench/chart.sh OUT.svg TABLE...
# A TABLE is the output of a side-by-side run: rows of "run server route req/s x_first p50
# p99 srv_cpu/1k be_cpu/1k rss bytes errors other%" (comment lines start with #). The rows
# of several tables join; a server's rows are told apart by its name (the service's errors-
# only and production runs under two names, for example).
set -euo pipefail
out=$1
shift
command -v gnuplot > /dev/null ||
  apt-get install -y -qq --no-install-recommends gnuplot-nox > /dev/null
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# server route median(req/s) median(cpu us per request); the rows of the backend driven
# directly (the ceilings) have no server, and show a CPU of 0.
awk '
  /^#/ || NF < 9 || $4 !~ /^[0-9.]+$/ { next }
  { key = $2 " " $3; rps[key] = rps[key] " " $4; cpu[key] = cpu[key] " " ($8 ~ /^[0-9.]+$/ ? $8 * 1000 : 0)
    if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  function median(list,   v, k, i, j, t) {
    k = split(list, v, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  END { for (i = 1; i <= n; i++) { split(order[i], p, " ")
    printf "%s %s %.0f %.1f\n", p[1], p[2], median(rps[order[i]]), median(cpu[order[i]]) } }
' "$@" > "$data"
[ -s "$data" ] || { echo "chart: no rows in $*" >&2; exit 1; }
routes=$(awk '{print $2}' "$data" | sort -u | tr '\n' ' ')
servers=$(awk '{print $1}' "$data" | awk '!s[$0]++' | tr '\n' ' ')
# One table per route, servers as rows: columns server, req/s, cpu.
plotdata=$(mktemp)
trap 'rm -f "$data" "$plotdata"' EXIT
for r in $routes; do
  echo "# $r" >> "$plotdata"
  for s in $servers; do
    awk -v s="$s" -v r="$r" '$1 == s && $2 == r {print $1, $3, $4}' "$data" >> "$plotdata"
  done
  printf '\n\n' >> "$plotdata"
done
n=$(echo "$routes" | wc -w)
# The date of the run: the first table's header says it.
when=$(grep -m1 -o '20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "$1" || date -u +%F)
gnuplot <<GP
set terminal svg size 960,$((300 * n + 60)) dynamic font "sans,11"
set output "$out"
set multiplot layout $n,2 title "requests/s and server CPU per request (µs), medians; $when"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.8
set xtics rotate by -30
set grid ytics
set yrange [0:*]
set key off
i = 0
do for [r in "$routes"] {
  set title sprintf("%s — requests/s", r)
  plot "$plotdata" index i using 2:xtic(1) lc rgb "#4477aa"
  set title sprintf("%s — CPU µs per request", r)
  plot "$plotdata" index i using 3:xtic(1) lc rgb "#cc6677"
  i = i + 1
}
unset multiplot
GP
echo "chart: $out"
