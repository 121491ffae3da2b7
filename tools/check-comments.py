#!/usr/bin/env python3
"""Comments in the house voice: a tripwire for text that reads as
remembered from another code base.

  check-comments.py [--root DIR] [FILE...]

Every comment of the kernel's sources (and of their tests and the host
library; tools/ and usr/ are not kernel code) is read for the signs of a
voice that is not this system's own: the first person ("we", "our",
"I", "us"), contractions ("don't", "it's"), emoticons, exclamations,
informal asides ("hack", "insane"), and citations of numbered documents
or sections. Prints one line per sign (file:line: what) and exits 1 when
there is any. With FILE arguments only those files are read.

A comment that passes is not thereby in the house voice: rewording a
remembered comment until this check is quiet leaves it remembered.

ALLOWED below names the rare comment that needs such a word, each with
its reason; an entry matches a file and a phrase of the comment.
"""
import os
import re
import sys

from comment_text import comment_blocks

SOURCE_SUFFIXES = ('.cpp', '.h', '.c', '.S')
SKIP_DIRS = {'.git', 'tools', 'usr', 'Testing'}

# (file, phrase found in the comment, why the word belongs there)
ALLOWED = [
    ('fs/unicode/tests/utf8_test.cpp', 'dotted capital I',
     'the letter I itself, whose dotted form the case-folding table maps'),
    ('crypto/testmgr_vectors.h', 'RFC 4231',
     'known-answer vectors are published ones: their source lets a reader check them'),
    ('crypto/testmgr_vectors.h', 'RFC 3720',
     'known-answer vectors are published ones: their source lets a reader check them'),
]

FIRST_PERSON = re.compile(r"\b(?:[Ww]e|WE|[Oo]ur|[Oo]urs|[Oo]urselves|[Uu]s|[Mm]e|[Mm]y|[Mm]ine|[Mm]yself|[Ll]et's)\b")
# A lone capital I: not I/O, I2C, I-cache or an identifier.
PRONOUN_I = re.compile(r"(?<![\w/.\-])I(?![\w/\-])")
CONTRACTION = re.compile(
    r"\b\w+(?:n't|'re|'ve|'ll|'m|'d)\b|\b(?:[Ii]t|[Tt]hat|[Tt]here|[Hh]ere|[Ww]hat|[Ww]ho|[Ww]here|[Hh]e|[Ss]he)'s\b"
    r"|[\u2018\u2019]")
EMOTICON = re.compile(r"(?:^|\s)(?:[:;]-?[()DPp]|\^_\^|[xX]D)(?=\s|$|[.,])")
EXCLAMATION = re.compile(r"\b[A-Za-z]{2,}!+(?=\s|$|\))")
INFORMAL = re.compile(r"\b(?:[Hh]ack|[Hh]acky|[Kk]ludge|[Vv]oodoo|[Uu]gly|[Gg]ross|[Ee]vil|[Ss]tupid|[Dd]umb|[Cc]rap|"
                      r"[Dd]amn|[Ss]igh|[Yy]uck|[Uu]gh|[Hh]eh|[Hh]mm+|[Ll]ol|[Ww]tf|[Ii]nsane|FIXME|XXX|TODO)\b")
CITATION = re.compile(r"\bRFC ?\d+|\bPOSIX(?:\.1)? ?\d|\b1003\.1")


def comments(text):
    """Yields (line, comment text) for every line of every comment."""
    for first, lines in comment_blocks(text):
        for k, part in enumerate(lines):
            yield first + k, part


def unbalanced_eight(comment):
    """"8)" as a face: a closing parenthesis that closes nothing."""
    depth = 0
    for m in re.finditer(r'[()]|(?<=\s)8\)', comment):
        tok = m.group(0)
        if tok == '(':
            depth += 1
        elif tok == ')':
            depth = max(0, depth - 1)
        elif depth == 0:
            return True
        else:
            depth -= 1
    return False


def signs(comment):
    """The signs a comment line shows, as short descriptions."""
    found = []
    for pattern, what in ((FIRST_PERSON, 'first person'), (PRONOUN_I, 'first person'),
                          (CONTRACTION, 'contraction'), (EMOTICON, 'emoticon'),
                          (EXCLAMATION, 'exclamation'), (INFORMAL, 'informal aside'),
                          (CITATION, 'citation of a numbered document')):
        for m in pattern.finditer(comment):
            found.append((what, m.group(0).strip()))
    # A unit after a number ("10 us") is microseconds, not a pronoun.
    if re.search(r'\d ?us\b', comment):
        found = [(w, t) for (w, t) in found if t.lower() != 'us']
    if unbalanced_eight(comment):
        found.append(('emoticon', '8)'))
    return found


def allowed(path, comment):
    return any(path == f and phrase in comment for f, phrase, _ in ALLOWED)


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == '.':
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build')]
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name))


def check(root, paths):
    faults = []
    for rel in paths:
        with open(os.path.join(root, rel), errors='replace') as f:
            text = f.read()
        for line, comment in comments(text):
            if allowed(rel, comment):
                continue
            for what, token in signs(comment):
                faults.append(f'{rel}:{line}: {what} "{token}": {comment.strip()}')
    return faults


def main(argv):
    root = '.'
    args = argv[1:]
    if args[:1] and args[0].startswith('--root'):
        if '=' in args[0]:
            root = args[0].split('=', 1)[1]
            args = args[1:]
        else:
            root = args[1]
            args = args[2:]
    paths = [os.path.relpath(os.path.join(root, a) if not os.path.isabs(a) else a, root) for a in args] \
        if args else list(sources(root))
    faults = check(root, paths)
    for fault in faults:
        print(fault)
    if faults:
        print(f'check-comments: {len(faults)} comment(s) not in the house voice '
              '(rewrite them from what the code must do; see STYLE)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
