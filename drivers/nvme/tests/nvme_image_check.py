#!/usr/bin/env python3
"""Checks in a disk image what usr/nvme/nvmeio.c wrote in the guest.

nvme_image_check.py IMAGE OFFSET SIZE SEED COUNT MAXLEN [direct]

Replays nvmeio's sequence for a device of SIZE bytes that starts OFFSET
bytes into IMAGE and compares every byte it wrote (last writer wins).
Exits 1 on the first difference."""
import sys

M64 = (1 << 64) - 1


def main():
    image, offset, size, seed, count, maxlen = sys.argv[1:7]
    offset, size, seed, count, maxlen = (int(x, 0) for x in (offset, size, seed, count, maxlen))
    direct = len(sys.argv) > 7 and sys.argv[7] == "direct"
    state = (seed | 1) & M64

    def nxt():
        nonlocal state
        state ^= (state << 13) & M64
        state ^= state >> 7
        state ^= (state << 17) & M64
        return state

    model = {}
    for i in range(count):
        off = nxt() % (size - maxlen)
        length = 1 + nxt() % maxlen
        if direct:
            off &= ~4095
            length = (length + 4095) & ~4095
        for pos in range(off, off + length):
            model[pos] = ((pos * 131 + i * 7 + seed) ^ (pos >> 9)) & 0xff
    with open(image, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    if len(data) != size:
        print(f"nvme_image_check: {image}: short image")
        return 1
    for pos in sorted(model):
        if data[pos] != model[pos]:
            print(f"nvme_image_check: {image}: byte {pos}: {data[pos]:#04x}, want {model[pos]:#04x}")
            return 1
    print(f"nvme_image_check: {image}: {len(model)} bytes ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
