#!/usr/bin/env python3
"""Checks a /status.json document (read from standard input) against schema
"kilnhost-status" version 1. With --writing, a writer must be writing. Prints each fault
and exits 1 when there is one."""
import json
import sys

STATES = {"free", "reserved", "blanking", "creating image", "writing", "fixating",
          "verifying", "reading"}
faults = []


def expect(condition, text):
    if not condition:
        faults.append(text)


def integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def members(obj, where, checks):
    expect(isinstance(obj, dict), f"{where} is not an object")
    if not isinstance(obj, dict):
        return
    for name, check in checks.items():
        expect(name in obj, f"{where}.{name} is missing")
        if name in obj:
            expect(check(obj[name]), f"{where}.{name} has a wrong value: {obj[name]!r}")


def optional(check):
    return lambda v: v is None or check(v)


def string(v):
    return isinstance(v, str)


def drive(obj, where, writer):
    checks = {"number": integer, "address": string, "device": string,
            "state": lambda v: v in STATES, "owner": optional(string),
            "percent": lambda v: integer(v) and 0 <= v <= 100,
            "reservationSecondsLeft": optional(lambda v: integer(v) and v >= 0)}
    if writer:
        checks["fifo"] = lambda v: integer(v) and 0 <= v <= 100
        checks["dvd"] = lambda v: isinstance(v, bool)
    members(obj, where, checks)
    if isinstance(obj, dict) and obj.get("state") == "free":
        expect(obj.get("owner") is None, f"{where}: a free drive has an owner")


def main():
    doc = json.load(sys.stdin)
    members(doc, "status", {"schema": lambda v: v == "kilnhost-status", "version": lambda v: v == 1,
                            "server": lambda v: True, "writers": lambda v: isinstance(v, list),
                            "readers": lambda v: isinstance(v, list), "queues": lambda v: True,
                            "connections": lambda v: True, "store": lambda v: True,
                            "totals": lambda v: True,
                            "recentSessions": lambda v: isinstance(v, list) and len(v) <= 10})
    if faults:
        return
    members(doc["server"], "server", {"name": string, "version": string,
                                      "configurationError": optional(string)})
    for i, w in enumerate(doc["writers"]):
        drive(w, f"writers[{i}]", True)
    for i, r in enumerate(doc["readers"]):
        drive(r, f"readers[{i}]", False)
    members(doc["queues"], "queues", {"writers": integer, "readers": integer})
    members(doc["connections"], "connections", {"open": integer, "total": integer, "max": integer})
    if doc["store"] is not None:
        members(doc["store"], "store", {"sessions": integer, "bytesUsed": integer,
                                        "bytesLimit": integer})
    members(doc["totals"], "totals", {"jobs": integer, "jobsFailed": integer,
                                      "bytesWritten": integer})
    for i, s in enumerate(doc["recentSessions"]):
        members(s, f"recentSessions[{i}]", {"end": string, "user": optional(string), "kind": string,
                                            "bytes": integer, "result": string})
    if "--writing" in sys.argv:
        expect(any(w.get("state") == "writing" for w in doc["writers"]), "no writer is writing")


try:
    main()
except ValueError as e:
    faults.append(f"not JSON: {e}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
