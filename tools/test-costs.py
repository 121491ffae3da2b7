#!/usr/bin/env python3
"""What a test run cost, per tier: read ctest's log of the run
(build/Testing/Temporary/LastTest.log) and print, for each tier, the
tests it ran, their wall times summed, and the host processor time of
their QEMU boots (the "C s of host processor time in W s" of each boot's
result line); then the dearest tests.

  test-costs.py [--build DIR] [--top N] [LOG]

The tier of a test is read from its labels (ctest --show-only in the
build directory: by default the one LOG lies in, else ./build): ktest, debian (the acceptance runs of Debian's
programs), qemu (a boot), image (the tree's and the images' checks),
host (a host program), in that order of precedence; a test without
labels counts as "other", and those the build directory does not
know are named on standard error: a log read against another tree's
build would otherwise file its newer tests under "other" unsaid.
"""
import argparse
import json
import os
import re
import subprocess
import sys

TIERS = ["ktest", "debian", "qemu", "image", "host"]
NAMES = {"ktest": "in-kernel", "debian": "acceptance", "qemu": "boot", "image": "checks",
         "host": "host", "other": "other"}

START = re.compile(r"^\d+/\d+ Test: (\S+)$")
TIME = re.compile(r"^Test time = +([0-9.]+) sec$")
COST = re.compile(r"([0-9.]+) s of host processor time in ([0-9.]+) s")


def parse_log(text):
    """Each test's name, wall seconds, QEMU processor seconds and status."""
    tests = []
    cur = None
    for line in text.splitlines():
        m = START.match(line)
        if m:
            cur = {"name": m.group(1), "wall": 0.0, "cpu": 0.0, "boots": 0, "passed": False}
            tests.append(cur)
            continue
        if cur is None:
            continue
        m = TIME.match(line)
        if m:
            cur["wall"] = float(m.group(1))
            continue
        if line.startswith("Test Passed."):
            cur["passed"] = True
            continue
        for c in COST.finditer(line):
            cur["cpu"] += float(c.group(1))
            cur["boots"] += 1
    return tests


def labels_of(build, log):
    """Test name -> labels (none for a test without), for every test of
    the build directory, from ctest there. ctest
    writes its LastTest.log even for --show-only: the run's log, read
    already, is put back, so that a second look still finds it."""
    default = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    kept = None
    if os.path.exists(default) and os.path.samefile(default, log):
        with open(default, "rb") as f:
            kept = f.read()
    try:
        out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    finally:
        if kept is not None:
            with open(default, "wb") as f:
                f.write(kept)
    labels = {}
    for t in json.loads(out).get("tests", []):
        labels[t["name"]] = []
        for p in t.get("properties", []):
            if p.get("name") == "LABELS":
                labels[t["name"]] = p.get("value", [])
    return labels


def build_of(log):
    """The build directory a ctest log lies in (BUILD/Testing/Temporary/
    LastTest.log), or None for a log kept elsewhere."""
    d = os.path.dirname(os.path.abspath(log))
    if os.path.basename(d) != "Temporary" or os.path.basename(os.path.dirname(d)) != "Testing":
        return None
    build = os.path.dirname(os.path.dirname(d))
    return build if os.path.exists(os.path.join(build, "CTestTestfile.cmake")) else None


def tier_of(labels):
    for t in TIERS:
        if t in labels:
            return t
    return "other"


def summarise(tests, labels, top):
    rows = {}
    for t in tests:
        tier = tier_of(labels.get(t["name"], []))
        r = rows.setdefault(tier, {"n": 0, "wall": 0.0, "cpu": 0.0, "boots": 0, "failed": 0})
        r["n"] += 1
        r["wall"] += t["wall"]
        r["cpu"] += t["cpu"]
        r["boots"] += t["boots"]
        r["failed"] += 0 if t["passed"] else 1
    lines = []
    for tier in TIERS + ["other"]:
        if tier not in rows:
            continue
        r = rows[tier]
        line = "%-13s %4d tests, %6.0f s wall summed" % (NAMES[tier] + ":", r["n"], r["wall"])
        if r["boots"]:
            line += ", %d boots, %.0f s of host processor time" % (r["boots"], r["cpu"])
        if r["failed"]:
            line += ", %d not passed" % r["failed"]
        lines.append(line)
    n = len(tests)
    lines.append("%-13s %4d tests, %6.0f s wall summed, %.0f s of QEMU host processor time" % (
        "all:", n, sum(t["wall"] for t in tests), sum(t["cpu"] for t in tests)))
    if top:
        lines.append("dearest:")
        for t in sorted(tests, key=lambda t: -t["wall"])[:top]:
            extra = " (%.0f s processor)" % t["cpu"] if t["boots"] else ""
            lines.append("  %7.1f s  %s%s" % (t["wall"], t["name"], extra))
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("log", nargs="?", default=None)
    p.add_argument("--build", default=None)
    p.add_argument("--top", type=int, default=15)
    args = p.parse_args()
    build = args.build or (args.log and build_of(args.log)) or "build"
    log = args.log or os.path.join(build, "Testing", "Temporary", "LastTest.log")
    with open(log, errors="replace") as f:
        tests = parse_log(f.read())
    if not tests:
        sys.exit("test-costs: no tests in %s" % log)
    labels = labels_of(build, log)
    unknown = sorted({t["name"] for t in tests} - set(labels))
    if unknown:
        print("test-costs: %d test(s) unknown to %s, counted as other: %s" % (
            len(unknown), build, " ".join(unknown[:10]) + (" ..." if len(unknown) > 10 else "")),
            file=sys.stderr)
    print("\n".join(summarise(tests, labels, args.top)))


if __name__ == "__main__":
    main()
