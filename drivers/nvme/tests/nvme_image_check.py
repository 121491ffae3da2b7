#!/usr/bin/env python3
"""Checks in a disk image what usr/nvme/nvmeio.c wrote in the guest.

nvme_image_check.py IMAGE OFFSET SIZE SEED COUNT MAXLEN [BLOCK]

Replays nvmeio's sequence for a device of SIZE bytes that starts OFFSET
bytes into IMAGE and compares every byte it wrote (last writer wins);
BLOCK is the one nvmeio was given, which rounds its direct pieces.
Exits 1 on the first difference."""
import sys

M64 = (1 << 64) - 1


def main():
    image, offset, size, seed, count, maxlen = sys.argv[1:7]
    offset, size, seed, count, maxlen = (int(x, 0) for x in (offset, size, seed, count, maxlen))
    block = int(sys.argv[7], 0) if len(sys.argv) > 7 else 0
    state = (seed | 1) & M64

    def nxt():
        nonlocal state
        state ^= (state << 13) & M64
        state ^= state >> 7
        state ^= (state << 17) & M64
        return state

    model = bytearray(size)
    written = bytearray(size)
    for i in range(count):
        off = nxt() % (size - maxlen)
        length = 1 + nxt() % maxlen
        if block and nxt() & 1:
            off &= ~(block - 1)
            length = (length + block - 1) & ~(block - 1)
            nxt()  # where the guest put its buffer in a page
        model[off:off + length] = bytes(((pos * 131 + i * 7 + seed) ^ (pos >> 9)) & 0xff
                                        for pos in range(off, off + length))
        written[off:off + length] = b"\1" * length
    with open(image, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    if len(data) != size:
        print(f"nvme_image_check: {image}: short image")
        return 1
    total = 0
    start = written.find(1)
    while start >= 0:
        end = written.find(0, start)
        end = size if end < 0 else end
        if model[start:end] != data[start:end]:
            pos = next(p for p in range(start, end) if model[p] != data[p])
            print(f"nvme_image_check: {image}: byte {pos}: {data[pos]:#04x}, want {model[pos]:#04x}")
            return 1
        total += end - start
        start = written.find(1, end)
    print(f"nvme_image_check: {image}: {total} bytes ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
