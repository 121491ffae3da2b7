#!/usr/bin/env python3
"""Finds data that keeps pointing into init memory after it is freed.

    check-init-refs.py IMAGE OBJECT...

Reads the relocations of each object linked into IMAGE and reports every
pointer that data outside the init sections holds to a symbol that IMAGE
places in init memory (between __init_begin and __init_end): a table of
operations that a processor brought up later, or any run-time caller,
would follow into freed memory. Pointers that only start-up code follows
are listed below with the reason. Exits 1 when it finds another one.
"""
import re
import subprocess
import sys

# symbol -> why the data that holds it is only read during start-up
BOOT_ONLY = {
    "x86_64_start_kernel": "initial_code: processors brought up later are sent to start_secondary",
    "native_smp_prepare_cpus": "smp_ops: called once by smp_init",
    "native_smp_cpus_done": "smp_ops: called once by smp_init",
    "reserve_real_mode": "x86_platform: called once by setup_arch",
    "init_real_mode": "x86_platform: called once by an early initcall",
}
for op in ("init_link", "init_mkdir", "init_mknod", "init_rmdir", "init_stat", "init_symlink", "init_unlink"):
    BOOT_ONLY[op] = "rootfs_ops: the initramfs unpacker's, done before init memory is freed"

# object -> why its writable data may point at its own init data
BOOT_ONLY_DATA = {
    "e820.cpp.o": "the e820 tables: e820__reallocate_tables moves them before init memory is freed",
}


def init_symbols(image):
    addr = {}
    for line in subprocess.run(["nm", image], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            addr[parts[2]] = int(parts[0], 16)
    lo, hi = addr["__init_begin"], addr["__init_end"]
    return {name for name, a in addr.items() if lo <= a < hi}


def data_section(name):
    """Sections whose contents live on after start-up and hold data."""
    if name.startswith((".init", ".exit", ".debug", ".eh_frame", ".note", ".discard", ".orc", ".head")):
        return False
    return name.startswith((".data", ".rodata", ".bss")) or name == ".ref.data"


def main():
    image, objects = sys.argv[1], sys.argv[2:]
    init = init_symbols(image) - {"__init_begin", "__init_end", "_sinittext", "_einittext"}
    found = []
    out = subprocess.run(["readelf", "-rW"] + objects, capture_output=True, text=True, check=True).stdout
    obj, section = objects[0] if objects else None, None
    for line in out.splitlines():
        # With several objects, readelf names each before its relocations.
        if line.startswith("File: "):
            obj, section = line[6:].strip(), None
            continue
        m = re.match(r"Relocation section '\.rela(\S+)'", line)
        if m:
            section = m.group(1)
            continue
        parts = line.split()
        if not section or not data_section(section) or len(parts) < 5 or not re.fullmatch(r"[0-9a-f]{16}", parts[0]):
            continue
        symbol = parts[4]
        # A section symbol in read-only data is a jump table of a start-up
        # function; in writable data it is a pointer.
        if symbol.startswith(".init") and section.startswith(".data"):
            if obj.rsplit("/", 1)[-1] not in BOOT_ONLY_DATA:
                found.append((obj, section, symbol + " " + " ".join(parts[5:])))
        elif symbol in init and symbol not in BOOT_ONLY:
            found.append((obj, section, symbol))
    for obj, section, symbol in sorted(set(found)):
        print(f"{obj}: {section} points into init memory at {symbol}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
