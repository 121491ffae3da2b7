#!/usr/bin/env python3
"""Fails when two files of the image declare one name with different types.

The objects are the test image's, compiled with -flto -ffat-lto-objects:
besides their code they hold each unit's declarations with their types. lto-dump reads them all as the link-time optimiser would and
merges the declarations of every symbol; where two units disagree (a
parameter of another type, a variable of another type, a record laid out
differently) GCC warns with -Wlto-type-mismatch or -Wodr. Any such warning
is a fault here: one of the two declarations is wrong, and calls through
it pass what the definition does not expect.

  check-decls.py LTO_DUMP OBJECT|@LIST...
"""
import os
import re
import subprocess
import sys

WARNING = re.compile(r'warning: .*\[-W(lto-type-mismatch|odr)\]')


def expand(args):
    paths = []
    for a in args:
        if a.startswith('@'):
            with open(a[1:]) as f:
                paths += [p for p in f.read().replace(';', '\n').split() if p]
        else:
            paths.append(a)
    return paths


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    lto_dump, paths = argv[1], expand(argv[2:])
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        sys.exit('check-decls: missing: ' + ' '.join(missing[:5]))
    # -list prints the merged symbol table; the merge is what warns.
    # The objects are built for the kernel code model, which has no PIC form:
    # the tool must not assume the compiler's default PIE.
    run = subprocess.run([lto_dump, '-fno-pic', '-list'] + paths, capture_output=True, text=True)
    lines = run.stderr.splitlines()
    faults = [i for i, line in enumerate(lines) if WARNING.search(line)]
    if run.returncode != 0 and not faults:
        sys.stderr.write(run.stderr)
        sys.exit('check-decls: %s failed (%d)' % (lto_dump, run.returncode))
    if faults:
        # Each warning is followed by its notes (where the other declaration
        # is, which parameter differs): print them together.
        sys.stdout.write(run.stderr)
        print('check-decls: %d declaration(s) disagree with another of the same name' % len(faults))
        return 1
    print('check-decls: %d objects, every name declared alike' % len(paths))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
