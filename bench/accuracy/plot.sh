#!/usr/bin/env bash
# Runs the accuracy bench's full grid and draws its plots.
#   plot.sh AC_ACCURACY ACFRONT_SIM RESULTS_DIR [PNG_DIR]
# RESULTS_DIR receives accuracy.csv, accuracy.txt, summary.txt and limits.gp, and the same
# of a board with tolerances before and after its calibration in board-before/ and
# board-after/; PNG_DIR (default RESULTS_DIR) the five accuracy-*.png and that board's
# calibration-before-active.png and calibration-after-active.png. gnuplot comes from Debian's gnuplot-nox,
# installed here when it is missing and we are root.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 AC_ACCURACY ACFRONT_SIM RESULTS_DIR [PNG_DIR]" >&2
  exit 2
fi
bench=$1
sim=$2
results=$3
pngs=${4:-$3}
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v gnuplot >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "plot.sh: installing gnuplot-nox"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends gnuplot-nox
  else
    echo "plot.sh: gnuplot is missing; run 'sudo apt-get install gnuplot-nox' (or scripts/setup as root)" >&2
    exit 1
  fi
fi

mkdir -p "$results" "$pngs"
"$bench" --sim "$sim" --out "$results"
gnuplot -e "dir='$results'; out='$pngs'; before='$here/results/frequency-49-51-table.csv'" "$here/plot.gp"

# A board with tolerances (2 %, -3 %, 0.6 degrees) before and after its calibration: the
# active-power map of each.
"$bench" --sim "$sim" --out "$results/board-before" --board 2,-3,0.6
"$bench" --sim "$sim" --out "$results/board-after" --board 2,-3,0.6 --calibrate
for side in before after; do
  drawn=$(mktemp -d)
  gnuplot -e "dir='$results/board-$side'; out='$drawn'; before='$here/results/frequency-49-51-table.csv'" "$here/plot.gp"
  cp "$drawn/accuracy-active.png" "$pngs/calibration-$side-active.png"
  rm -r "$drawn"
done
echo "plot.sh: results in $results, plots in $pngs"
