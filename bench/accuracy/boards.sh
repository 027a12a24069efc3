#!/usr/bin/env bash
# The four boards of the calibration's widest errors, and the one it was built around, each
# calibrated as accal's one run of both steps does and mapped over the whole grid; their class
# 0.5S verdict (boards.py) in RESULTS_DIR/summary.txt.
#   boards.sh AC_ACCURACY ACFRONT_SIM RESULTS_DIR [JOBS]
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 AC_ACCURACY ACFRONT_SIM RESULTS_DIR [JOBS]" >&2
  exit 2
fi
bench=$1
sim=$2
results=$3
jobs=${4:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$results"
args=()
for board in 10,-10,9 -10,10,-9 5,-3,5 2,-3,0.6; do
  dir="$results/board_${board//,/_}"
  "$bench" --sim "$sim" --out "$dir" --board "$board" --calibrate --jobs "$jobs"
  args+=("board of $board (V %, I %, degrees)=$dir")
done
python3 "$here/boards.py" "${args[@]}" > "$results/summary.txt"
echo "boards.sh: $results/summary.txt"
