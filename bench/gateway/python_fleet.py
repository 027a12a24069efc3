#!/usr/bin/env python3
"""The plain way to move a gateway's readings into PostgreSQL: read them from its SQLite file and
insert them in batches (psycopg2's execute_values, ON CONFLICT DO NOTHING, a commit per batch).
Prints the rows and the seconds they took.

    python_fleet.py SQLITE_FILE CONNINFO GATEWAY   (the password in PGPASSWORD)
"""
import sqlite3
import sys
import time

import psycopg2
import psycopg2.extras

BATCH = 5000


def main():
    path, conninfo, gateway = sys.argv[1:4]
    src = sqlite3.connect(path)
    dst = psycopg2.connect(conninfo)
    cur = dst.cursor()
    rows = 0
    start = time.monotonic()
    query = src.execute(
        "SELECT meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, "
        "reactive_energy_lagging, reactive_energy_leading FROM readings ORDER BY meter, seq")
    while True:
        batch = query.fetchmany(BATCH)
        if not batch:
            break
        psycopg2.extras.execute_values(
            cur,
            "INSERT INTO acmeter.readings(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, "
            "energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading) VALUES %s "
            "ON CONFLICT DO NOTHING",
            [(gateway,) + tuple(r) for r in batch], page_size=BATCH)
        dst.commit()
        rows += len(batch)
    print(rows, time.monotonic() - start)


if __name__ == "__main__":
    main()
