#!/usr/bin/env python3
"""Prints the first sheet of an .xlsx workbook, read with openpyxl, one row a line.

Usage: workbook_rows.py FILE
Line 1: the sheet names, tab-separated. Then each row: its cells tab-separated, numbers
as Python's shortest round-trip text, date-times as "YYYY-MM-DD hh:mm:ss.mmm", texts as
they are, empty cells as "-".
Read-only mode keeps a day of rows (86,400) within seconds and a few megabytes.
"""
import datetime
import sys

import openpyxl


def text(value):
    if value is None:
        return "-"
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ", timespec="milliseconds")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return repr(float(value))
    return str(value)


def main():
    wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
    out = sys.stdout
    out.write("\t".join(wb.sheetnames) + "\n")
    for row in wb.worksheets[0].iter_rows(values_only=True):
        out.write("\t".join(text(v) for v in row) + "\n")
    wb.close()


if __name__ == "__main__":
    main()
