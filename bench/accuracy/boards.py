#!/usr/bin/env python3
"""The class 0.5S verdict of boards with tolerances after their calibration, from the
accuracy.csv of each board's map (ac-accuracy --board V,I,DEG --calibrate).

    boards.py NAME=DIR ... > summary.txt

Class 0.5S with a rated current In of 5 A, on the energy each load's run registers over its
test period (the compared intervals, each weighted by its own duration), the worst over the
load's start phases: P within 0.5 % at PF 1 from 0.05 In (0.25 A) to 15 A; at PF 0.5 lagging and
0.8 leading within 1.0 % from 0.05 In and 0.6 % from 0.1 In (0.5 A); the frequency sweep at
In from 45 to 65 Hz against the same limits; Q within 1 % from 0.5 A to 15 A (beyond, a board
whose current channel reads high clips the converter first). The worst single interval is
shown beside it as the spread between intervals.
"""
import csv
import os
import sys

SWEEPS = ("current", "current-60Hz", "current-harmonics", "current-noise")


def worst(row, q):
    """The registered error over the test period, worst over start phases: the verdict."""
    vals = [float(row[f"reg_{q}_{end}"]) for end in ("min", "max") if row[f"reg_{q}_{end}"] != ""]
    return max(vals, key=abs) if vals else None


def interval(row, q):
    """The worst single interval over start phases: the spread, not a verdict."""
    vals = [float(row[f"err_{q}_{end}"]) for end in ("min", "max") if row[f"err_{q}_{end}"] != ""]
    return max(vals, key=abs) if vals else None


def limit_p(series, amps):
    if series == "pf1":
        return 0.5
    return 0.6 if amps >= 0.5 - 1e-6 else 1.0


def board(name, rows, out):
    print(f"{name}:", file=out)
    bad = 0
    for sweep in SWEEPS:
        for series in ("pf1", "pf0.5L", "pf0.8C"):
            rs = [r for r in rows if r["sweep"] == sweep and r["series"] == series
                  and 0.25 - 1e-6 <= float(r["current_set"]) <= 15.0 + 1e-6]
            w = max(rs, key=lambda r: abs(worst(r, "p")))
            outside = [f"{float(r['current_set']):.3g} A: {worst(r, 'p'):+.3f} %" for r in rs
                       if abs(worst(r, "p")) > limit_p(series, float(r["current_set"]))]
            bad += len(outside)
            print(f"  P {sweep:<17} {series:<6} {float(rs[0]['current_set']):.3g} to {float(rs[-1]['current_set']):.3g} A"
                  f" ({len(rs)} loads): worst {worst(w, 'p'):+.3f} % at {float(w['current_set']):.3g} A;"
                  f" outside: {', '.join(outside) or 'none'}", file=out)
    for series in ("pf1", "pf0.5L", "pf0.8C"):
        rs = [r for r in rows if r["sweep"] == "frequency" and r["series"] == series
              and 45 - 1e-6 <= float(r["frequency_set"]) <= 65 + 1e-6]
        w = max(rs, key=lambda r: abs(worst(r, "p")))
        wi = max(rs, key=lambda r: abs(interval(r, "p")))
        means = [float(r["err_p_mean"]) for r in rs]
        lim = limit_p(series, float(rs[0]["current_set"]))
        outside = [f"{float(r['frequency_set']):.2f} Hz: {worst(r, 'p'):+.3f} %" for r in rs if abs(worst(r, "p")) > lim]
        bad += len(outside)
        print(f"  P frequency         {series:<6} 45 to 65 Hz ({len(rs)} loads at {float(rs[0]['current_set']):.3g} A):"
              f" means {min(means):+.3f} to {max(means):+.3f} %, worst {worst(w, 'p'):+.3f} % at"
              f" {float(w['frequency_set']):.2f} Hz; outside {lim} %: {', '.join(outside) or 'none'};"
              f" single intervals to {interval(wi, 'p'):+.3f} % at {float(wi['frequency_set']):.2f} Hz", file=out)
    qs = [r for r in rows if r["err_q_min"] != "" and r["series"] != "pf1"
          and (r["sweep"] == "frequency" or (r["sweep"] in SWEEPS and 0.5 - 1e-6 <= float(r["current_set"]) <= 15.0 + 1e-6))]
    w = max(qs, key=lambda r: abs(worst(r, "q")))
    outside = [r for r in qs if abs(worst(r, "q")) > 1.0]
    bad += len(outside)
    print(f"  Q 0.5 to 15 A and 45 to 65 Hz ({len(qs)} loads): worst {worst(w, 'q'):+.3f} %"
          f" ({w['sweep']} {w['series']} at {float(w['current_set']):.3g} A, {float(w['frequency_set']):.2f} Hz);"
          f" outside 1 %: {len(outside)}", file=out)
    return bad


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for arg in sys.argv[1:]:
        name, _, folder = arg.rpartition("=")
        with open(os.path.join(folder, "accuracy.csv"), newline="") as f:
            board(name, list(csv.DictReader(f)), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
