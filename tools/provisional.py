#!/usr/bin/env python3
"""The limits that wait for another subsystem, and their stand-ins.

A limit is written in one form, in a comment: "Until <owner>: what holds
meanwhile". This tool finds them.

  provisional.py [--root DIR] [list]   every limit, with its owner's state:
                                       "owner exists" (a file of the owner
                                       exists: the limit may be gone),
                                       "owner not built", "own subsystem"
                                       or "unknown owner" (not in
                                       tools/provisional-owners.txt; in a
                                       stand-in file X_provisional.cpp the
                                       owner is X.cpp beside it)
  provisional.py [--root DIR] built    only the limits whose owner exists
  provisional.py [--root DIR] legacy   limit comments in the old forms
                                       ("... yet", "until X exists",
                                       "comes with", "Provisional:")
  provisional.py [--root DIR] check    fails on a *_provisional.cpp without
                                       a limit in the form above

The owner table (tools/provisional-owners.txt, or --owners FILE) has one
owner a line:
"name | path [path ...]"; the owner is built when one of its paths exists.
Each command prints file:line lines and a summary.
"""
import os
import re
import sys

from comment_text import comment_blocks

SOURCE_SUFFIXES = ('.cpp', '.h', '.c', '.S')
SKIP_DIRS = {'.git', 'tools', 'usr', 'Testing'}

# At the start of a comment, a sentence or a list item; the owner is a
# name, not a clause ("Until the cache exists, ..." is the old form).
UNTIL = re.compile(r'(?:^|[.!?:]\s+|-\s+)Until ([^:.;]{2,200}?):')
CLAUSE = re.compile(r'\b(?:exists?|is|are|was|runs?|loads?|arrives?|lands?|built)\b')
# A limit that names no owner: "X does not exist yet", "no X yet", "not in
# this tree yet". A state ("not yet installed", "none yet" of a counter)
# is not one.
LEGACY = [
    re.compile(r'\b(?:does|do|is|are|has|have)(?: not|n\'t) (?:exist|have|offer|use|run|built|in this tree)\w*\b'
               r'[^.;:]{0,40}\byet\b', re.I),
    re.compile(r'\b(?:there (?:is|are) )?no (?!(?:one|more|longer)\b)[a-z][^.;:,]{0,50}\b(?:yet|exists? yet)\b', re.I),
    re.compile(r'\bnot (?:in this tree|built|offered|used|supported) yet\b', re.I),
    re.compile(r'\byet\b[^.;:]*\b(?:exists?|built|arrives?)\b', re.I),
    re.compile(r'\buntil\b[^.;:]{1,80}?\b(?:exists?|is built|are built|arrives?|lands?)\b', re.I),
    re.compile(r'\bcomes? with (?:the|its|their)\b', re.I),
    re.compile(r'\bjoins? with (?:the|its|their)\b', re.I),
    re.compile(r'(?:^|[.!?]\s+)Provisional\b'),
]


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == '.':
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build')]
        dirnames.sort()
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, f)), os.path.join(dirpath, f)


def comments(text):
    """Yields (line, text) per comment, its lines joined."""
    for line, lines in comment_blocks(text):
        yield line, ' '.join(s.strip().lstrip('*').strip() for s in lines)


def normal(owner):
    owner = re.sub(r'\s*\([^)]*\)', '', ' '.join(owner.split())).lower()
    return owner[4:] if owner.startswith('the ') else owner


def read_owners(path):
    owners = {}
    if not os.path.exists(path):
        return owners
    for raw in open(path):
        raw = raw.split('#', 1)[0].strip()
        if not raw or '|' not in raw:
            continue
        name, paths = raw.split('|', 1)
        owners[normal(name)] = paths.split()
    return owners


def has_until(body):
    return any(not CLAUSE.search(m.group(1)) for m in UNTIL.finditer(body))


def limits(root):
    for rel, full in sources(root):
        text = open(full, errors='replace').read()
        for line, body in comments(text):
            for m in UNTIL.finditer(body):
                if not CLAUSE.search(m.group(1)):
                    yield rel, line, m.group(1), body


def owner_state(owners, root, rel, owner):
    """The owner's state: from the table, else, for a stand-in file
    X_provisional.cpp, from whether X.cpp beside it exists."""
    name = normal(owner)
    if name not in owners:
        parts = [normal(p) for p in re.split(r',\s*(?:and\s+)?|\s+and\s+', name) if p.strip()]
        if len(parts) > 1 and all(p in owners for p in parts):
            states = [owner_state(owners, root, rel, p) for p in parts]
            built = [path for state, path in states if state == 'owner exists']
            if built:
                return 'owner exists', ' '.join(built)
            return 'owner not built', None
    paths = owners.get(name)
    if paths is None and rel.endswith('_provisional.cpp'):
        paths = [rel[:-len('_provisional.cpp')] + '.cpp']
    if paths is None:
        return 'unknown owner', None
    if paths == ['-']:
        return 'own subsystem', None
    for p in paths:
        if os.path.exists(os.path.join(root, p)):
            return 'owner exists', p
    return 'owner not built', None


def cmd_list(root, owners, only_built):
    counts = {}
    for rel, line, owner, _ in limits(root):
        state, path = owner_state(owners, root, rel, owner)
        counts[state] = counts.get(state, 0) + 1
        if only_built and state != 'owner exists':
            continue
        print('%s:%d: Until %s: %s%s' % (rel, line, ' '.join(owner.split()), state,
                                         ' (%s)' % path if path else ''))
    print('provisional: %s' % ', '.join('%d %s' % (v, k) for k, v in sorted(counts.items())) or 'none')
    return 0


def cmd_legacy(root):
    count = 0
    for rel, full in sources(root):
        for line, body in comments(open(full, errors='replace').read()):
            if has_until(body):
                continue
            for pat in LEGACY:
                m = pat.search(body)
                if m:
                    count += 1
                    print('%s:%d: %s' % (rel, line, m.group(0).strip()))
                    break
    print('provisional legacy: %d comment(s) in an old form' % count)
    return 0


def cmd_check(root):
    faults = []
    for rel, full in sources(root):
        if not rel.endswith('_provisional.cpp'):
            continue
        if not any(has_until(body) for _, body in comments(open(full, errors='replace').read())):
            faults.append('%s:1: a stand-in file without an "Until <owner>: ..." comment' % rel)
    for f in faults:
        print(f)
    print('provisional check: %s' % ('%d fault(s)' % len(faults) if faults else 'none'))
    return 1 if faults else 0


def main(argv):
    root = '.'
    owners_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'provisional-owners.txt')
    args = argv[1:]
    while len(args) >= 2 and args[0] in ('--root', '--owners'):
        if args[0] == '--root':
            root = args[1]
        else:
            owners_file = args[1]
        args = args[2:]
    cmd = args[0] if args else 'list'
    if len(args) > 1 or cmd not in ('list', 'built', 'legacy', 'check'):
        sys.exit(__doc__)
    owners = read_owners(owners_file)
    if cmd in ('list', 'built'):
        return cmd_list(root, owners, cmd == 'built')
    if cmd == 'legacy':
        return cmd_legacy(root)
    return cmd_check(root)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
