#!/usr/bin/env python3
"""Writes the UTF-8 normalisation tries (fs/unicode/utf8data.cpp) from the
Unicode Character Database files.

Two tries are laid out one after the other: canonical decomposition with
default-ignorable code points removed (NFDI) and the same over the full
case folding (NFDICF). A trie walks the bits of a character's UTF-8
bytes; a subtree whose characters all share one leaf ends in that leaf
early, so the reader checks the UTF-8 form itself before walking.

The tables hold Unicode 12.1.0: a character whose age (DerivedAge.txt) is
later counts as unassigned. Any database of 12.1.0 or later serves, since
decompositions, combining classes and case folding of characters already
assigned do not change in later versions; the default-ignorable property
carries no such promise, and --check shows it if a database moves it.

Reads UnicodeData.txt, CaseFolding.txt, DerivedAge.txt and
DerivedCoreProperties.txt from UCD_DIR (default /usr/share/unicode, which
Debian's unicode-data package installs).

Usage: mkutf8trie.py [--ucd UCD_DIR] OUTPUT
       mkutf8trie.py [--ucd UCD_DIR] --check FILE   (exit 1 if FILE differs)
"""
import os
import re
import sys

AGES = ["0", "1.1.0", "2.0.0", "2.1.0", "3.0.0", "3.1.0", "3.2.0", "4.0.0", "4.1.0", "5.0.0",
        "5.1.0", "5.2.0", "6.0.0", "6.1.0", "6.2.0", "6.3.0", "7.0.0", "8.0.0", "9.0.0",
        "10.0.0", "11.0.0", "12.0.0", "12.1.0"]
TABLE_VERSION = AGES[-1]

NEXTBYTE = 0x08
RIGHTNODE = 0x40
LEFTNODE = 0x80
DECOMPOSE = 255

SBASE, LBASE, VBASE, TBASE = 0xAC00, 0x1100, 0x1161, 0x11A7
SCOUNT, NCOUNT, TCOUNT = 11172, 588, 28


def encode_age(a):
    if a == "0":
        return 0
    x = [int(p) for p in a.split(".")]
    return x[0] << 16 | x[1] << 8 | x[2]


def records(path):
    """(first, last, fields) for each data line of a UCD file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            r = fields[0].split("..")
            yield int(r[0], 16), int(r[-1], 16), fields[1:]


class Ucd:
    def __init__(self, d):
        self.dir = d
        self.age = {}
        self.ccc = {}
        self.decomp = {}
        self.fold = {}
        self.ignorable = set()
        self.source_version = None
        self.read_ages()
        self.read_unicode_data()
        self.read_case_folding()
        self.read_ignorables()

    def path(self, name):
        return os.path.join(self.dir, name)

    def read_ages(self):
        path = self.path("DerivedAge.txt")
        with open(path, encoding="utf-8") as f:
            m = re.match(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", f.readline())
        if not m:
            raise SystemExit("%s: no version line" % path)
        self.source_version = m.group(1)
        if encode_age(self.source_version) < encode_age(TABLE_VERSION):
            raise SystemExit("%s is of Unicode %s, older than %s" % (path, self.source_version, TABLE_VERSION))
        index = {encode_age(a): i for i, a in enumerate(AGES)}
        for first, last, (a,) in records(path):
            i = index.get(encode_age(a + ".0"), 0)
            for cp in range(first, last + 1):
                self.age[cp] = i

    def read_unicode_data(self):
        first = None
        for cp, _, f in records(self.path("UnicodeData.txt")):
            # A range comes as a First/Last pair sharing every property.
            if f[0].endswith(", First>"):
                first = cp
                continue
            cps = range(first, cp + 1) if f[0].endswith(", Last>") else (cp,)
            first = None
            for c in cps:
                if not self.assigned(c):
                    continue
                if int(f[2]):
                    self.ccc[c] = int(f[2])
                if f[4] and not f[4].startswith("<"):
                    self.decomp[c] = [int(x, 16) for x in f[4].split()]

    def read_case_folding(self):
        for cp, _, f in records(self.path("CaseFolding.txt")):
            if f[0] in ("C", "F") and self.assigned(cp):
                self.fold[cp] = [int(x, 16) for x in f[1].split()]

    def read_ignorables(self):
        for first, last, f in records(self.path("DerivedCoreProperties.txt")):
            if f[0] != "Default_Ignorable_Code_Point":
                continue
            for cp in range(first, last + 1):
                # Code points still reserved now were reserved in the
                # table's version too, with the same property; one assigned
                # after it was unassigned there.
                if self.assigned(cp) or cp not in self.age:
                    self.ignorable.add(cp)

    def assigned(self, cp):
        return self.age.get(cp, 0) != 0

    def nfd(self, cps):
        out = []
        for c in cps:
            if SBASE <= c < SBASE + SCOUNT:
                s = c - SBASE
                out += [LBASE + s // NCOUNT, VBASE + s % NCOUNT // TCOUNT]
                if s % TCOUNT:
                    out.append(TBASE + s % TCOUNT)
            elif c in self.decomp:
                out += self.nfd(self.decomp[c])
            else:
                out.append(c)
        return self.reorder(out)

    def reorder(self, cps):
        # Stable sort of each run of non-zero classes.
        out, run = [], []
        for c in cps + [None]:
            k = self.ccc.get(c, 0) if c is not None else 0
            if k:
                run.append(c)
                continue
            out += sorted(run, key=lambda x: self.ccc[x])
            run = []
            if c is not None:
                out.append(c)
        return out

    def folded(self, cps):
        # Folding may produce text that decomposes or folds again: settle it.
        s = self.nfd(cps)
        while True:
            t = self.nfd([x for c in s for x in self.fold.get(c, [c])])
            if t == s:
                return s
            s = t

    def form(self, cp, fold):
        if cp in self.ignorable:
            return []
        d = self.folded([cp]) if fold else self.nfd([cp])
        return [c for c in d if c not in self.ignorable]


def utf8(cps):
    return "".join(chr(c) for c in cps).encode()


def leaves(ucd, fold):
    out = {}
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        age = ucd.age.get(cp, 0)
        if not age and cp not in ucd.ignorable:
            out[cp] = bytes([0, 0])
        elif SBASE <= cp < SBASE + SCOUNT:
            out[cp] = bytes([age, DECOMPOSE, 0xFF, 0])
        else:
            d = ucd.form(cp, fold)
            if d != [cp]:
                out[cp] = bytes([age, DECOMPOSE]) + utf8(d) + b"\0"
            else:
                out[cp] = bytes([age, ucd.ccc.get(cp, 0)])
    return out


def check_stored(table):
    # A stored decomposition is read without recursion: each of its
    # characters must map to itself.
    for cp, leaf in table.items():
        if leaf[1] == DECOMPOSE and leaf[2] != 0xFF:
            for c in leaf[2:-1].decode():
                assert table[ord(c)][1] != DECOMPOSE, hex(cp)


def build(entries, byte, bit):
    """entries: list of (utf8 bytes, leaf) sharing the bits tested so far.
    Returns (bytes, is_node)."""
    first = entries[0][1]
    if all(leaf == first for _, leaf in entries):
        return first, False
    nxt = False
    while True:
        if bit < 0:
            byte, bit, nxt = byte + 1, 7, True
        ones = [e for e in entries if e[0][byte] >> bit & 1]
        if ones and len(ones) != len(entries):
            break
        bit -= 1
    zeros = [e for e in entries if not e[0][byte] >> bit & 1]
    left, lnode = build(zeros, byte, bit - 1)
    right, rnode = build(ones, byte, bit - 1)
    for offlen in (1, 2, 3):
        off = 1 + offlen + len(left)
        if off < 1 << (8 * offlen):
            break
    else:
        raise SystemExit("trie offset too large")
    head = bit | (NEXTBYTE if nxt else 0) | offlen << 4 | (RIGHTNODE if rnode else 0) | (LEFTNODE if lnode else 0)
    return bytes([head]) + off.to_bytes(offlen, "little") + left + right, True


def trie(table):
    entries = sorted((chr(cp).encode(), leaf) for cp, leaf in table.items())
    data, node = build(entries, 0, 7)
    assert node
    return data


def render(ucd):
    nfdi = leaves(ucd, False)
    nfdicf = leaves(ucd, True)
    check_stored(nfdi)
    check_stored(nfdicf)
    t0 = trie(nfdi)
    t1 = trie(nfdicf)
    data = t0 + t1
    lines = []
    w = lines.append
    w("// Generated by tools/unicode/mkutf8trie.py from the Unicode Character Database; do not edit.")
    w("#include \"utf8n.h\"")
    w("")
    w('extern "C" {')
    w("")
    w("/* Unicode version of the characters the tables hold. */")
    w('const char utf8_generator_unicode_version[] = "%s";' % TABLE_VERSION)
    w("")
    w("static const unsigned int utf8agetab[] = {")
    for a in AGES:
        w("\t0x%06x, /* %s */" % (encode_age(a), a))
    w("};")
    # Every version shares one trie per form: the leaves carry ages, and
    # the reader passes over characters newer than the version it reads.
    for name, off in (("utf8nfdicfdata", len(t0)), ("utf8nfdidata", 0)):
        w("")
        w("static const struct utf8data %s[] = {" % name)
        for a in AGES:
            w("\t{0x%06x, %d}," % (encode_age(a), off))
        w("};")
    w("")
    w("static const unsigned char utf8data[%d] = {" % len(data))
    for i in range(0, len(data), 16):
        w("\t" + " ".join("0x%02x," % b for b in data[i:i + 16]))
    w("};")
    w("")
    w("const struct utf8data_table utf8_data_table = {")
    w("\t.utf8agetab = utf8agetab,")
    w("\t.utf8agetab_size = %d," % len(AGES))
    w("\t.utf8nfdicfdata = utf8nfdicfdata,")
    w("\t.utf8nfdicfdata_size = %d," % len(AGES))
    w("\t.utf8nfdidata = utf8nfdidata,")
    w("\t.utf8nfdidata_size = %d," % len(AGES))
    w("\t.utf8data = utf8data,")
    w("};")
    w("")
    w('} // extern "C"')
    return "\n".join(lines) + "\n"


def main():
    args = sys.argv[1:]
    ucd_dir = "/usr/share/unicode"
    if len(args) >= 2 and args[0] == "--ucd":
        ucd_dir = args[1]
        args = args[2:]
    check = len(args) == 2 and args[0] == "--check"
    if not check and len(args) != 1:
        print(__doc__)
        return 2
    if not os.path.exists(os.path.join(ucd_dir, "UnicodeData.txt")):
        print("no Unicode Character Database in %s (Debian: apt-get install unicode-data)" % ucd_dir)
        return 1
    text = render(Ucd(ucd_dir))
    if check:
        with open(args[1]) as f:
            if f.read() != text:
                print("%s differs from the generator's output" % args[1])
                return 1
        return 0
    with open(args[0], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
