#!/usr/bin/env python3
"""Writes the AML tables (DSDT, SSDTs) QEMU's firmware gives a machine
into a directory, one file per table named after its signature and
instance ("DSDT", "SSDT1", ...), for the interpreter's host tests.

Usage: acpi-dump-tables.py MACHINE OUTDIR

The firmware builds the tables at the top of the guest's memory; the
monitor's pmemsave copies that memory out once they are there."""
import os
import subprocess
import sys
import tempfile
import time

MEMORY = 512 << 20
WINDOW = 256 << 10  # the tables lie in the last 256 KiB below the top


def tables(mem):
    found = {}
    for sig in (b"DSDT", b"SSDT"):
        i = mem.find(sig)
        while i >= 0:
            length = int.from_bytes(mem[i + 4:i + 8], "little")
            if 36 <= length <= len(mem) - i and sum(mem[i:i + length]) % 256 == 0:
                found.setdefault(sig.decode(), []).append(mem[i:i + length])
                i = mem.find(sig, i + length)
            else:
                i = mem.find(sig, i + 1)
    return found


def dump_once(machine, wait, tmp):
    """Boots the firmware, waits, saves the window and stops QEMU. Its
    monitor on a pipe carries out what it reads once the input ends, so
    the save and the quit go together; the file is named relative to
    QEMU's directory, as the monitor takes no absolute path here."""
    dump = os.path.join(tmp, "mem")
    qemu = subprocess.Popen(
        ["qemu-system-x86_64", "-machine", machine, "-m", "512M", "-smp", "2", "-display", "none",
         "-nodefaults", "-serial", "none", "-monitor", "stdio"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, cwd=tmp)
    time.sleep(wait)
    qemu.communicate(b"pmemsave 0x%x 0x%x mem\nquit\n" % (MEMORY - WINDOW, WINDOW), timeout=120)
    if not os.path.exists(dump):
        return {}
    with open(dump, "rb") as f:
        return tables(f.read())


def main():
    machine, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        # The firmware takes a moment; a loaded host may make it longer.
        for wait in (2, 4, 8, 16, 32):
            found = dump_once(machine, wait, tmp)
            if "DSDT" in found:
                break
    if "DSDT" not in found:
        sys.exit("acpi-dump-tables: no DSDT found for machine " + machine)
    for sig, blobs in found.items():
        for n, blob in enumerate(blobs):
            name = sig if sig == "DSDT" else "%s%d" % (sig, n + 1)
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(blob)


if __name__ == "__main__":
    main()
