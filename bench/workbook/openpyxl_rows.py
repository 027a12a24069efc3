#!/usr/bin/env python3
"""Writes the benchmark's rows the usual way, with openpyxl, and prints its own timings.

Usage: openpyxl_rows.py ROWS FILE
Output (one line): fill_s=<seconds to append the rows> save_s=<seconds to save>
"""
import sys
import time

import openpyxl


def main():
    rows = int(sys.argv[1])
    t0 = time.monotonic()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet"
    ws.append(["Vrms(V)", "Irms(A)", "freq(Hz)", "Pactive(W)", "Preactive(var)", "Papparent(VA)", "Pfactor(C)"])
    for i in range(rows):
        # The same values as the C++ side: see reading() in bench_workbook.cpp.
        ws.append([230.0 + (i % 1000) / 1000.0, 5.0 + (i % 7) / 1000.0, 50.0 - (i % 3) / 100.0,
                   -1150.0 - (i % 100) / 100.0, -200.0, 1167.262, 0.985])
    t1 = time.monotonic()
    wb.save(sys.argv[2])
    t2 = time.monotonic()
    print(f"fill_s={t1 - t0:.6f} save_s={t2 - t1:.6f}")


if __name__ == "__main__":
    main()
