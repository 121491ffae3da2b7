"""The comments of C and C++ source text, for the tree checks.

comment_blocks(text) yields (first line, lines) for each comment: a /* */
block, or a run of // lines on consecutive lines, with the markers taken
out and each line as written. String and character literals are skipped,
so a comment marker inside one is none.
"""
import re

_NEXT = re.compile(r'//|/\*|["\'\n]')


def comment_blocks(text):
    i, n, line = 0, len(text), 1
    run, run_line, run_end = [], 0, -1
    while i < n:
        m = _NEXT.search(text, i)
        if not m:
            break
        i = m.start()
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            if run and run_end == line - 1:
                run.append(text[i + 2:j])
            else:
                if run:
                    yield run_line, run
                run, run_line = [text[i + 2:j]], line
            run_end = line
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j
            body = text[i + 2:j]
            yield line, body.split('\n')
            line += body.count('\n')
            i = j + 2
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            i = j + 1
    if run:
        yield run_line, run
