#!/usr/bin/python3
"""The same work as acgate, written the way one would by hand in Python (pyserial, paho-mqtt,
sqlite3), for the gateway benchmark: read the meters, decode each 39-byte frame, integrate the
energy, commit the readings in small batches (WAL, synchronous=FULL), publish each committed
reading as QoS 1 JSON and mark it published when the broker acknowledges it.

    python_gateway.py --db FILE --host 127.0.0.1 --port 1883 --seconds N DEVICE...
"""
import argparse
import datetime
import json
import os
import struct
import sys
import time

import paho.mqtt.client as mqtt
import serial

FRAME = struct.Struct("<BIIHqqqI")
SCHEMA = """
CREATE TABLE IF NOT EXISTS readings(meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL, published INTEGER NOT NULL DEFAULT 0,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL,
  PRIMARY KEY (meter, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS energy_totals(meter TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, time_utc TEXT,
  energy_import REAL NOT NULL, energy_export REAL NOT NULL,
  reactive_energy_lagging REAL NOT NULL, reactive_energy_leading REAL NOT NULL);
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("devices", nargs="+")
    args = ap.parse_args()

    import sqlite3

    db = sqlite3.connect(args.db, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.executescript(SCHEMA)

    acked = []  # message ids, appended by paho's thread
    client = mqtt.Client(client_id="python-gateway-%d" % os.getpid(), clean_session=True)
    client.max_inflight_messages_set(256)
    client.on_publish = lambda c, u, mid: acked.append(mid)
    client.connect(args.host, args.port, 30)
    client.loop_start()

    meters = []
    for dev in args.devices:
        port = serial.Serial(dev, 115200, timeout=0)
        port.write(b"\x22")
        meters.append({"id": os.path.basename(dev), "port": port, "buf": bytearray(), "seq": 0,
                       "energy": [0.0, 0.0, 0.0, 0.0], "topic": "acmeter/%s/state" % os.path.basename(dev)})

    in_flight = {}
    end = time.monotonic() + args.seconds
    last_commit = time.monotonic()
    rows = []
    while time.monotonic() < end:
        got = False
        for m in meters:
            data = m["port"].read(4096)
            if not data:
                continue
            got = True
            buf = m["buf"]
            buf += data
            while len(buf) >= 39:
                chunk = bytes(buf[:39])
                del buf[:39]
                if chunk[0] != 0x80:
                    continue
                _, v, i, f, p, q, s, pf = FRAME.unpack(chunk)
                v, i, f = round(v / 16384, 3), round(i / 16384, 3), round(f / 100, 3)
                p, q, s, pf = round(p / 512, 2), round(q / 512, 3), round(s / 512, 3), round(pf / 10000, 3)
                dt = 50.0 / f if f > 48.816 else 4097 / 4000
                e = m["energy"]
                if p < 0:
                    e[0] -= p * dt / 3.6e6
                else:
                    e[1] += p * dt / 3.6e6
                if q < 0:
                    e[2] -= q * dt / 3.6e6
                else:
                    e[3] += q * dt / 3.6e6
                m["seq"] += 1
                now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
                rows.append((m, (m["id"], m["seq"], now, v, i, f, p, q, s, pf, e[0], e[1], e[2], e[3])))
        t = time.monotonic()
        if rows and t - last_commit >= 0.01:
            marks = []
            while acked:
                marks.append(in_flight.pop(acked.pop()))
            db.execute("BEGIN IMMEDIATE")
            db.executemany("INSERT INTO readings(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, published,"
                           " energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading)"
                           " VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,?,?)", [r for _, r in rows])
            for m in meters:
                e = m["energy"]
                db.execute("INSERT OR REPLACE INTO energy_totals VALUES(?,?,?,?,?,?,?)",
                           (m["id"], m["seq"], None, e[0], e[1], e[2], e[3]))
            db.executemany("UPDATE readings SET published = 1 WHERE meter = ? AND seq = ?", marks)
            db.execute("COMMIT")
            for m, r in rows:
                state = json.dumps({"time": r[2], "seq": r[1], "voltage": r[3], "current": r[4], "frequency": r[5],
                                    "power": r[6], "reactive_power": r[7], "apparent_power": r[8],
                                    "power_factor": r[9], "energy_import": r[10], "energy_export": r[11],
                                    "reactive_energy_lagging": r[12], "reactive_energy_leading": r[13]})
                info = client.publish(m["topic"], state, qos=1)
                in_flight[info.mid] = (r[0], r[1])
            rows = []
            last_commit = t
        if not got:
            time.sleep(0.001)
    client.loop_stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
