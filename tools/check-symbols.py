#!/usr/bin/env python3
"""Fails when a weak definition in a set of objects stands beside another
definition of the same C name.

A stand-in is a weak definition that waits for its owner. Once the owner
defines the name, the stand-in is dead code that the linker drops without a
word; two stand-ins of one name are two opinions of what holds meanwhile,
and which one links depends on the order of the objects. Both are faults
this check reports:

  - a weak definition of a name that a strong one also defines;
  - two weak definitions of one name.

Names with C++ mangling (inline functions and templates, emitted weak in
every unit), symbols in COMDAT groups and weak aliases of another symbol of
their own object (the system-call table's "not implemented" entries) are
not stand-ins and are skipped.

Arguments are object files, archives, or @FILE naming a list of them (one
per line, or separated by ';').
"""
import os
import subprocess
import sys
from collections import defaultdict


def expand(args):
    paths = []
    for a in args:
        if a.startswith('@'):
            with open(a[1:]) as f:
                for line in f.read().replace(';', '\n').splitlines():
                    if line.strip():
                        paths.append(line.strip())
        else:
            paths.append(a)
    return paths


def parse_readelf(text, defs):
    """Adds (name -> [(bind, where)]) for every defined global or weak
    symbol that is not an alias, not in a group and not mangled."""
    where = None
    group_sections = set()
    symbols = []

    def flush():
        if where is None:
            return
        by_place = defaultdict(list)
        for name, bind, ndx, value in symbols:
            by_place[(ndx, value)].append((name, bind))
        for name, bind, ndx, value in symbols:
            if bind not in ('GLOBAL', 'WEAK'):
                continue
            if ndx in group_sections or name.startswith('_Z') or name.startswith('DW.ref.'):
                continue
            if bind == 'WEAK' and len(by_place[(ndx, value)]) > 1 and \
                    any(b != 'WEAK' for _, b in by_place[(ndx, value)]):
                continue  # an alias of a strong symbol of its own object
            defs[name].append((bind, where))

    section_mode = False
    for line in text.splitlines():
        if line.startswith('File: '):
            flush()
            where = line[6:].strip()
            group_sections = set()
            symbols = []
            continue
        if line.startswith('Section Headers:'):
            section_mode = True
            continue
        if section_mode:
            if line.startswith('Key to Flags') or not line.strip():
                if line.startswith('Key to Flags'):
                    section_mode = False
                continue
            s = line.strip()
            if s.startswith('['):
                close = s.index(']')
                idx = s[1:close].strip()
                if not idx.isdigit():
                    continue
                fields = s[close + 1:].split()
                # Name Type Address Off Size ES Flg Lk Inf Al
                if len(fields) >= 10 and 'G' in fields[-4]:
                    group_sections.add(idx)
            continue
        parts = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(parts) >= 8 and parts[0].endswith(':') and parts[0][:-1].isdigit():
            ndx = parts[6]
            if ndx in ('UND', 'ABS', 'COM') or parts[3] in ('SECTION', 'FILE'):
                continue
            symbols.append((parts[7], parts[4], ndx, parts[1]))
    flush()


def scan(paths):
    defs = defaultdict(list)
    for i in range(0, len(paths), 100):
        batch = paths[i:i + 100]
        out = subprocess.run(['readelf', '-SsW'] + batch, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit('check-symbols: readelf failed: ' + out.stderr.strip())
        text = out.stdout
        # readelf names each object only when given several, or an archive.
        if len(batch) == 1 and not batch[0].endswith('.a'):
            text = 'File: ' + batch[0] + '\n' + text
        parse_readelf(text, defs)
    return defs


def short(path, root):
    """The source a path of an object names: CMake keeps the source's path
    under the target's directory (".../kernel.dir/mm/slub.cpp.o")."""
    if path.endswith('.o'):
        path = path[:-2]
    if '.dir/' in path:
        return os.path.normpath(path.split('.dir/', 1)[1])
    return os.path.relpath(path, root) if root and os.path.isabs(path) else path


def main(argv):
    root = ''
    args = []
    for a in argv[1:]:
        if a.startswith('--root='):
            root = a[len('--root='):]
        else:
            args.append(a)
    paths = expand(args)
    if not paths:
        sys.exit('usage: check-symbols.py [--root=DIR] OBJECT|ARCHIVE|@LIST...')
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        sys.exit('check-symbols: missing: ' + ' '.join(missing[:5]))
    defs = scan(paths)
    faults = []
    for name in sorted(defs):
        weak = sorted(w for b, w in defs[name] if b == 'WEAK')
        strong = sorted(w for b, w in defs[name] if b != 'WEAK')
        if weak and strong:
            faults.append('%s: weak in %s, also defined in %s' %
                          (name, ', '.join(short(w, root) for w in weak),
                           ', '.join(short(s, root) for s in strong)))
        elif len(weak) > 1:
            faults.append('%s: weak in %s' % (name, ', '.join(short(w, root) for w in weak)))
    for f in faults:
        print(f)
    if faults:
        print('check-symbols: %d name(s) with a stand-in beside another definition '
              '(delete the dead one, or keep one stand-in at the owner)' % len(faults))
        return 1
    print('check-symbols: %d objects, no stand-in beside another definition' % len(paths))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
