#!/usr/bin/env python3
"""Checks of where things sit in the source tree.

  check-tree.py [--root DIR] weak    weak definitions outside a *_provisional.cpp
  check-tree.py [--root DIR] host    __KORVU_HOST__ outside arch/host and the
                                     headers of HOST_HEADERS below
  check-tree.py [--root DIR] [--sources LIST] locals
                                     a .cpp file declaring a function or an
                                     extern variable: the declaration belongs
                                     in its owner's header (LIST: only these
                                     sources, e.g. the image's)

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


def stripped_lines(raw):
    """Yields (number, line without comments and strings, line as written)
    for each line of a file: matching looks at the first, a fault shows the
    last."""
    for no, (line, shown) in enumerate(zip(strip_comments(raw).split('\n'), raw.split('\n')), 1):
        yield no, line, shown.strip()


WEAK = re.compile(r'\b__weak\b|__attribute__\s*\(\(\s*(?:__)?weak(?:__)?\b(?!\s*,\s*alias\b)')


def check_weak(root):
    faults = []
    for rel, full in sources(root):
        if rel.endswith('_provisional.cpp') or rel == 'include/korvu/compiler.h':
            continue
        raw = open(full, errors='replace').read()
        for no, line, shown in stripped_lines(raw):
            if WEAK.search(line):
                faults.append('%s:%d: weak symbol outside a *_provisional.cpp: %s' % (rel, no, shown))
    return faults


def check_host(root):
    faults = []
    for rel, full in sources(root):
        if rel.startswith('arch/host/') or rel in HOST_HEADERS:
            continue
        raw = open(full, errors='replace').read()
        for no, line, shown in stripped_lines(raw):
            if '__KORVU_HOST__' in line:
                faults.append('%s:%d: host-only code outside arch/host: %s' % (rel, no, shown))
    return faults


PARAM_TYPE = re.compile(r'^(?:const\s+|volatile\s+|struct\s+|union\s+|enum\s+|unsigned\s+|signed\s+)*[A-Za-z_]\w*')


def looks_like_params(params):
    """Whether the text between the parentheses is a parameter list (types),
    not the arguments of an object's constructor."""
    params = params.strip()
    if params in ('', 'void', '...'):
        return True
    for p in re.split(r',(?![^()]*\))', params):
        p = p.strip()
        if p == '...':
            continue
        if not PARAM_TYPE.match(p):
            return False
        # "int x", "struct foo *", "const char *name", "u32": a type first
        if not (' ' in p or '*' in p or '&' in p or re.fullmatch(r'[A-Za-z_]\w*', p)):
            return False
        if re.fullmatch(r'[A-Za-z_]\w*', p) and not (p.endswith('_t') or p in TYPE_WORDS):
            return False
    return True


TYPE_WORDS = {'int', 'long', 'char', 'bool', 'short', 'unsigned', 'signed', 'float', 'double', 'void', 'u8',
              'u16', 'u32', 'u64', 's8', 's16', 's32', 's64', 'size_t', 'ssize_t', 'loff_t', 'pid_t', 'uid_t',
              'gid_t', 'umode_t', 'dev_t', 'gfp_t', 'ktime_t', 'bool'}

PROTOTYPE = re.compile(r'^(?:extern\s*"\s*C?\s*"\s*)?(?:extern\s+)?(?:__\w+\s+)*'
                       r'(?P<ret>[\w\s\*&:<>,]*?[\w\*&>])\s*[\s\*&]\s*(?P<name>[A-Za-z_]\w*)\s*'
                       r'\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:const\s*)?(?:noexcept\s*)?'
                       r'(?:__attribute__\s*\(\(.*\)\)\s*|__\w+\s*|__asm__\s*\(.*\)\s*)*$', re.S)
EXTERN_VAR = re.compile(r'^extern\s+(?:"\s*C?\s*"\s+)?[^=(){}]*?(?P<name>[A-Za-z_]\w*)\s*(?:\[[^\]]*\])*'
                        r'\s*(?:__attribute__\s*\(\(.*\)\)\s*|__asm__\s*\(.*\)\s*)*$', re.S)
SKIP_STATEMENT = re.compile(r'^(static|typedef|using|template|friend|return|inline|constexpr|goto|case|'
                            r'delete|new|throw|co_return|else|do|asm|__asm__|namespace)\b')


def local_declarations(text):
    """Yields (line, name, what) for each declaration of a function or an
    extern variable in a .cpp file's text (comments and strings blanked)."""
    stack = []  # 'ns', 'class', 'init', 'fn'
    stmt = []
    stmt_line = None
    line = 1
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            # preprocessor lines end at the newline
            j = i + 1
            while j < n and text[j] in ' \t':
                j += 1
            if j < n and text[j] == '#':
                k = j
                while True:
                    e = text.find('\n', k)
                    if e < 0:
                        e = n
                    if e > 0 and text[e - 1] == '\\':
                        line += 1
                        k = e + 1
                        continue
                    break
                i = e
                continue
            stmt.append(' ')
            i += 1
            continue
        if c in ';{}':
            body = ' '.join(''.join(stmt).split())
            at_ns = all(k == 'ns' for k in stack)
            if c == ';':
                if 'alias(' in body.replace(' ', ''):
                    pass  # an alias is a definition
                elif body and at_ns and not SKIP_STATEMENT.match(body):
                    m = PROTOTYPE.match(body)
                    if m and m.group('ret').strip() not in ('', 'else') and looks_like_params(m.group('params')) \
                            and not m.group('ret').strip().endswith(('=', '.', '->')):
                        yield stmt_line or line, m.group('name'), 'function'
                    else:
                        m = EXTERN_VAR.match(body)
                        if m:
                            yield stmt_line or line, m.group('name'), 'variable'
                elif body and not at_ns and stack and stack[-1] == 'fn' and body.startswith('extern '):
                    m = PROTOTYPE.match(body) or EXTERN_VAR.match(body)
                    if m:
                        yield stmt_line or line, m.group('name'), 'block-scope'
            elif c == '{':
                if re.match(r'^(inline\s+)?namespace\s*$', body):
                    stack.append('anon')  # internal linkage: nothing to declare elsewhere
                elif re.search(r'(^|\s)extern\s*"\s*C?\s*"\s*$', body) or re.match(r'^(inline\s+)?namespace\b', body):
                    stack.append('ns')
                elif re.search(r'=\s*$', body) or re.search(r'(^|[\s(,])return\s*$', body) or body.endswith(('(', ',', '[')):
                    stack.append('init')
                elif re.search(r'\b(struct|class|union|enum)\b[^()]*$', body):
                    stack.append('class')
                elif stack and stack[-1] in ('init', 'class') and ')' not in body:
                    stack.append('init')
                else:
                    stack.append('fn')
            else:
                if stack:
                    stack.pop()
            stmt = []
            stmt_line = None
            i += 1
            continue
        if stmt_line is None and not c.isspace():
            stmt_line = line
        stmt.append(c)
        i += 1


def check_locals(root, only=None):
    faults = []
    for rel, full in sources(root):
        if not rel.endswith('.cpp') or rel.startswith('arch/host/'):
            continue
        if only is not None and rel not in only:
            continue
        raw = open(full, errors='replace').read()
        text = strip_comments(raw)
        for line, name, what in local_declarations(text):
            if re.search(r'(^|[\s"]|\\n)' + re.escape(name) + r':', raw):
                continue  # the file's own assembly defines it
            faults.append('%s:%d: %s declared in a .cpp: %s (declare it in its owner\'s header)' %
                          (rel, line, what, name))
    return faults


def main(argv):
    root = '.'
    only = None
    args = argv[1:]
    while len(args) >= 2 and args[0] in ('--root', '--sources'):
        if args[0] == '--root':
            root = args[1]
        else:
            # Restrict to the sources of a build (a list, one path a line or
            # separated by ';'), as paths under root.
            with open(args[1]) as f:
                only = {os.path.relpath(os.path.realpath(p), os.path.realpath(root))
                        for p in f.read().replace(';', '\n').split() if p}
        args = args[2:]
    checks = {'weak': check_weak, 'host': check_host, 'locals': check_locals}
    if len(args) != 1 or args[0] not in checks:
        sys.exit(__doc__)
    if args[0] == 'locals':
        faults = check_locals(root, only)
    else:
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
