#!/usr/bin/env python3
"""Prints an .xlsx workbook as JSON, read with openpyxl: sheet names, extent and cells.

Usage: xlsx_dump.py FILE
Output: {"sheets": [...], "max_row": n, "max_column": n,
         "rows": [[{"t": "n"|"s"|"d"|"e", "v": value}, ...], ...]}
where "n" is a number, "s" a text, "d" a date-time (ISO text, with "f", the cell's number
format) and "e" an empty cell.
"""
import datetime
import json
import math
import sys

import openpyxl


def cell(c):
    value = c.value
    if isinstance(value, datetime.datetime):
        return {"t": "d", "v": value.isoformat(), "f": c.number_format}
    if value is None:
        return {"t": "e"}
    if isinstance(value, bool):
        return {"t": "b", "v": value}
    if isinstance(value, (int, float)):
        v = float(value)
        # JSON has no infinities; the readings never hold one, report it as text.
        return {"t": "n", "v": v} if math.isfinite(v) else {"t": "s", "v": repr(v)}
    return {"t": "s", "v": str(value)}


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    ws = wb.worksheets[0]
    out = {
        "sheets": wb.sheetnames,
        "max_row": ws.max_row,
        "max_column": ws.max_column,
        "rows": [[cell(c) for c in row] for row in ws.iter_rows()],
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
