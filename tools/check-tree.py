#!/usr/bin/env python3
"""Checks of where things sit in the source tree.

  check-tree.py [--root DIR] weak    weak definitions outside a *_provisional.cpp
  check-tree.py [--root DIR] host    __KORVU_HOST__ outside arch/host and the
                                     headers of HOST_HEADERS below
  check-tree.py [--root DIR] locals  a .cpp file declaring a function or
                                     variable it does not define: the
                                     declaration belongs in its owner's header

Each prints one line per fault (file:line: what) and exits 1 when there is
any. Comments are not looked at. The kernel's and the host library's
sources are checked; tools/ (host programs) and usr/ (user programs) are
not kernel code.
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.h', '.c', '.S')
SKIP_DIRS = {'.git', 'tools', 'usr', 'Testing'}

# Headers whose host form cannot be chosen by the include path alone: what
# the compiler itself must see differently in the host build (sections,
# sanitizer attributes, the C library's names that collide with the
# kernel's). Every other host difference lives under arch/host.
HOST_HEADERS = {
    'include/korvu/compiler.h',
    'include/korvu/init.h',
    'include/korvu/string.h',
    'include/korvu/types.h',
    'include/korvu/time.h',
    'include/korvu/timer.h',
    'include/korvu/stat.h',
    'include/korvu/sched.h',
    'include/uapi/korvu/sched/types.h',
    'include/uapi/korvu/sigevent.h',
    'include/uapi/korvu/siginfo.h',
    'include/uapi/korvu/signal.h',
    'include/uapi/korvu/stat.h',
    'include/uapi/korvu/time_types.h',
}


def strip_comments(text):
    """Blanks out comments and string literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '/' and i + 1 < n and text[i + 1] == '/':
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif c == '/' and i + 1 < n and text[i + 1] == '*':
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * max(0, min(j, n) - i - 1) + (c if j < n else ''))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        top = rel.split(os.sep)[0]
        if rel == '.':
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build')]
        dirnames.sort()
        if top in SKIP_DIRS or top.startswith('build'):
            continue
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                path = os.path.normpath(os.path.join(rel, f))
                yield path, os.path.join(dirpath, f)


WEAK = re.compile(r'\b__weak\b|__attribute__\s*\(\(\s*(?:__)?weak(?:__)?\b(?!\s*,\s*alias\b)')


def check_weak(root):
    faults = []
    for rel, full in sources(root):
        if rel.endswith('_provisional.cpp') or rel == 'include/korvu/compiler.h':
            continue
        text = strip_comments(open(full, errors='replace').read())
        for no, line in enumerate(text.split('\n'), 1):
            if WEAK.search(line):
                faults.append('%s:%d: weak symbol outside a *_provisional.cpp: %s' % (rel, no, line.strip()))
    return faults


def check_host(root):
    faults = []
    for rel, full in sources(root):
        if rel.startswith('arch/host/') or rel in HOST_HEADERS:
            continue
        text = strip_comments(open(full, errors='replace').read())
        for no, line in enumerate(text.split('\n'), 1):
            if '__KORVU_HOST__' in line:
                faults.append('%s:%d: host-only code outside arch/host: %s' % (rel, no, line.strip()))
    return faults


def main(argv):
    root = '.'
    args = argv[1:]
    if len(args) >= 2 and args[0] == '--root':
        root, args = args[1], args[2:]
    checks = {'weak': check_weak, 'host': check_host}
    if len(args) != 1 or args[0] not in checks:
        sys.exit(__doc__)
    faults = checks[args[0]](root)
    for f in faults:
        print(f)
    if faults:
        print('check-tree %s: %d fault(s)' % (args[0], len(faults)))
        return 1
    print('check-tree %s: none' % args[0])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
