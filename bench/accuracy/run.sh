#!/usr/bin/env bash
# The accuracy bench end to end: builds ac-accuracy and acfront-sim (host preset, or the
# build directory in $BUILD_DIR), runs the full grid, draws the plots, and puts the results
# where they are kept: bench/accuracy/results/ (CSV and tables) and doc/ (accuracy-*.png).
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup
build=${BUILD_DIR:-build/host}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  if [ -n "${BUILD_DIR:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DAC_DESKTOP=OFF
  else
    cmake --preset host
  fi
fi
cmake --build "$build" --target ac-accuracy acfront-sim

out="$build/bench/accuracy/results"
bench/accuracy/plot.sh "$build/bench/accuracy/ac-accuracy" "$build/firmware/sim/acfront-sim" "$out" doc
mkdir -p bench/accuracy/results
cp "$out/accuracy.csv" "$out/accuracy.txt" "$out/summary.txt" "$out/limits.gp" bench/accuracy/results/
for side in before after; do
  mkdir -p bench/accuracy/results/board-$side
  cp "$out/board-$side/accuracy.csv" "$out/board-$side/summary.txt" bench/accuracy/results/board-$side/
done
bench/accuracy/boards.sh "$build/bench/accuracy/ac-accuracy" "$build/firmware/sim/acfront-sim" "$out/calibrated-boards"
mkdir -p bench/accuracy/results/calibrated-boards
cp "$out/calibrated-boards/summary.txt" bench/accuracy/results/calibrated-boards/
echo "run.sh: bench/accuracy/results/ (calibrated-boards/ among them) and doc/accuracy-*.png, doc/calibration-*-active.png updated"
