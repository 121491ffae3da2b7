#!/usr/bin/env python3
"""Boots the Debian userland initramfs once per run (the tool session, and
each of CPython's test modules), several at a time, and judges the serial
output against the list of tests that may not pass.

    accept-debian.py --image IMAGE --initrd CPIO --list LIST --logs DIR
                     [--jobs N] [--timeout SEC] [--per-boot K] [RUN...]

A RUN is "tools" or a test module's name (default: the tool session and
every module below). Each boot is q35 with two processors and 2 GiB, and
runs K runs (1 by default) one after another, in the order given, each
module in an interpreter and a directory of its own; each run is judged
on its part of the serial output, and a boot that ends early fails the
run it was in and those it never began. The
verdict fails on any check or test that fails or errs and is not listed,
on an interpreter that crashes or a boot that ends before its run does
unless listed as a crash, on a boot that runs out of time (listed or not:
a hang is never an expected failure), on anything the kernel reports as a
fault, and on a listed test that does not fail: one that passes, is
skipped, or is not run by a run that ended (the list only shrinks). The table printed at the
end gives, per run, the tests passed, failed, in error and skipped, and
whether the interpreter crashed.

The list: one entry a line, "RUN:ID reason", ID being a check's name, a
test's id (test.test_os.FileTests.test_access), or "crash"; a reason
shared by many entries is written once as "@TAG reason" and named by its
"@TAG" (which words after it extend).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import time

# The wall-clock seconds of each boot, and qemu-test's line on a boot
# that passed, by boot name.
took = {}
cost = {}

MODULES = """test_os test_posix test_signal test_subprocess test_select test_poll
test_selectors test_epoll test_fcntl test_mmap test_threading test_thread
test_time test_shutil test_tempfile test_io test_fileio test_resource test_pty
test_socket test_fork1 test_wait4 test_multiprocessing_fork test_tarfile
test_pathlib""".split()

KERNEL_FAULT = re.compile(r'Oops|BUG:|WARNING: CPU:|general protection fault|Kernel panic|'
                          r'soft lockup|blocked for more than')


def read_list(path):
    entries, tags = {}, {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            key, _, reason = line.partition(' ')
            reason = reason.strip()
            if key.startswith('@') and reason:
                tags[key] = reason
                continue
            if ':' not in key or not reason:
                sys.exit(f'{path}:{n}: want "RUN:ID reason" or "@TAG reason"')
            if reason.startswith('@'):
                tag, _, more = reason.partition(' ')
                if tag not in tags:
                    sys.exit(f'{path}:{n}: {tag} is not defined above')
                reason = tags[tag] + (' ' + more if more else '')
            run, _, test = key.partition(':')
            entries[(run, test)] = reason
    return entries


def boot(args, run, name=None, qemu=()):
    """One boot running RUN, or the runs of a list one after another."""
    runs = [run] if isinstance(run, str) else run
    run = ','.join(runs)
    name = name or '+'.join(runs)
    log = os.path.join(args.logs, f'debian.{name}.log')
    # Without the crypto manager's start-up self-tests, as every boot test
    # (KORVU_BOOT_WORDS in cmake/korvu.cmake says why).
    cmd = [args.qemu_test, '--timeout', str(args.timeout), '--log', log, '--status', '0',
           '--append', f'console=ttyS0 earlyprintk=serial cryptomgr.notests debian={run}',
           '--expect', '^debian: done', '--reject', "^debian: Debian's poweroff returned", args.image,
           '--', '-m', '2G', '-smp', '2', '-initrd', args.initrd, *qemu]
    began = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    took[name] = time.monotonic() - began
    # qemu-test's verdict line names the boot's host processor time
    # (tools/test-costs.py adds it up per tier).
    cost[name] = next((l for l in reversed(r.stdout.splitlines()) if l.startswith('qemu-test: ok ')), '')
    finished = r.returncode == 0
    # qemu-test's closing line repeats what the lines before it say.
    tail = [] if finished else [l for l in r.stdout.splitlines()
                                if l.startswith('qemu-test: ') and not l.startswith('qemu-test: FAILED: ')]
    return run, log, finished, tail


def timed_out(tail):
    return any(l.startswith('qemu-test: timed out') for l in tail)


BEGIN = re.compile(r'^debian: begin (\S+)$', re.M)

# A kernel message's time stamp. The console prints kernel messages whole,
# but between the pieces of what the guest's programs write: a message can
# land in the middle of one of their lines, which then ends at the message
# and goes on after it.
STAMP = re.compile(r'\[ *\d+\.\d{6}\] ')


def unsplit(text):
    """TEXT with each kernel message that cut a line of the programs'
    output moved before that line, and the line joined again: what the
    programs wrote reads as they wrote it, and every kernel message is
    still there."""
    lines = text.split('\n')
    out = []
    for i, line in enumerate(lines):
        m = None if STAMP.match(line) else STAMP.search(line)
        if m and i + 1 < len(lines):
            out.append(line[m.start():])
            lines[i + 1] = line[:m.start()] + lines[i + 1]
        else:
            out.append(line)
    return '\n'.join(out)


def parts(text, runs):
    """Each run's part of a boot's serial output: from its "debian: begin"
    line to the next run's (the start-up goes with the first run, the
    power-off with the last), and the runs begun, in order. A run never
    begun has no part."""
    begun = [(m.group(1), m.start()) for m in BEGIN.finditer(text)]
    out = {}
    for i, (run, at) in enumerate(begun):
        start = 0 if i == 0 else at
        end = begun[i + 1][1] if i + 1 < len(begun) else len(text)
        out[run] = text[start:end]
    if not begun and runs:
        out[runs[0]] = text
    return out, [r for r, _ in begun]


def judge(run, log, finished, allowed, hung=False, text=None):
    """Returns (row, problems); TEXT, when given, is the run's part of
    LOG."""
    if text is None:
        text = open(log, errors='replace').read().replace('\r', '')
    problems = []
    for m in KERNEL_FAULT.finditer(text):
        line = text[text.rfind('\n', 0, m.start()) + 1:text.find('\n', m.start())]
        problems.append(f'{run}: the kernel reported: {line.strip()}')
        break
    outcomes = {}
    details = {}
    if run == 'tools':
        for m in re.finditer(r'^CHECK (\S+) (ok|FAIL)(?: \([0-9.]+ s\))?$', text, re.M):
            outcomes[m.group(1)] = 'ok' if m.group(2) == 'ok' else 'FAIL'
        ended = re.search(r'^CHECK summary:', text, re.M) is not None
        exit_ok = ended
    else:
        for m in re.finditer(r'^RESULT\t(\S+)\t(\S+)\t(.*)$', text, re.M):
            kind, tid, detail = m.groups()
            # A test recorded twice (a failed subtest, then its end) keeps
            # its worst outcome.
            if outcomes.get(tid) in ('FAIL', 'ERROR'):
                continue
            outcomes[tid] = kind
            details[tid] = detail
        m = re.search(rf'^debian: {re.escape(run)} exit (\d+)$', text, re.M)
        ended = m is not None
        exit_ok = ended and int(m.group(1)) in (0, 2)
    crashed = not (finished and exit_ok)
    if hung:
        problems.append(f'{run}: ran out of time (a hang is never a listed failure)')
    elif crashed and (run, 'crash') not in allowed:
        problems.append(f'{run}: crashed or did not finish' +
                        ('' if finished else ' (the boot failed or timed out)'))
    if not crashed and (run, 'crash') in allowed:
        problems.append(f'{run}: no longer crashes; remove "{run}:crash" from the list')
    count = {'ok': 0, 'FAIL': 0, 'ERROR': 0, 'skip': 0}
    for tid, kind in sorted(outcomes.items()):
        kind = {'xfail': 'ok', 'xpass': 'FAIL'}.get(kind, kind)
        count[kind] = count.get(kind, 0) + 1
        listed = (run, tid) in allowed
        if kind in ('FAIL', 'ERROR') and not listed:
            problems.append(f'{run}: {tid} {kind} {details.get(tid, "")}'.rstrip())
        elif kind == 'ok' and listed:
            problems.append(f'{run}: {tid} passes now; remove it from the list')
        elif kind == 'skip' and listed:
            problems.append(f'{run}: {tid} is skipped now ({details.get(tid, "")}); '
                            'remove it from the list')
    if not crashed:
        for r, tid in sorted(allowed):
            if r == run and tid != 'crash' and tid not in outcomes:
                problems.append(f'{run}: {tid} is listed but was not run; remove it from the list')
    if run == 'tools' and not ended:
        problems.append('tools: the session did not reach its summary')
    row = (run, count['ok'], count['FAIL'], count['ERROR'], count['skip'], 'yes' if crashed else 'no')
    return row, problems


def judge_boot(group, log, finished, tail, allowed):
    """Judges each run of one boot on its part of LOG: (run, row,
    problems) for each. The run the boot was in when it ended is charged
    with a time-out and with what qemu-test said of the boot; a run before
    it finished, one after it never began."""
    text = unsplit(open(log, errors='replace').read().replace('\r', ''))
    part, begun = parts(text, group)
    current = begun[-1] if begun else group[0]
    out = []
    for run in group:
        mine = run == current
        done = finished or (run in begun and not mine)
        row, probs = judge(run, log, done, allowed, mine and timed_out(tail), part.get(run, ''))
        # What qemu-test said of a boot that failed, unless a crash is
        # what the list expects of it.
        if mine and ((run, 'crash') not in allowed or timed_out(tail)):
            probs += [f'{run}: {t}' for t in tail]
        out.append((run, row, probs))
    return out

def bench(args):
    """The start-up of python3 and a run of test_os: wall time in a plain
    boot, guest instructions in one under -icount shift=0 (where the
    guest's clock advances one nanosecond per instruction)."""
    runs = [('bench', []), ('bench.icount', ['-icount', 'shift=0'])]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda r: boot(args, 'bench', r[0], r[1]), runs))
    figures = {}
    for (name, _), (_, log, finished, tail) in zip(runs, done):
        text = unsplit(open(log, errors='replace').read().replace('\r', ''))
        for m in re.finditer(r'^debian-bench: (.*) (\d+)$', text, re.M):
            figures.setdefault(m.group(1), {})[name] = int(m.group(2))
        if not finished or 'debian: bench exit 0' not in text:
            print(f'accept-debian: the {name} boot failed ({log})', *tail)
            return 1
    for what, f in figures.items():
        print(f'accept-debian: {what}: {f["bench"] / 1e6:.1f} ms wall, '
              f'{f["bench.icount"] / 1e6:.1f} million guest instructions')
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--image', required=True)
    p.add_argument('--initrd', required=True)
    p.add_argument('--list', required=True)
    p.add_argument('--logs', required=True)
    p.add_argument('--jobs', type=int, default=4)
    p.add_argument('--timeout', type=int, default=900)
    p.add_argument('--qemu-test', default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        'qemu-test.sh'))
    p.add_argument('--bench', action='store_true', help='the start-up and test_os figures instead')
    p.add_argument('--per-boot', type=int, default=1, help='runs one boot runs, one after another')
    p.add_argument('runs', nargs='*')
    args = p.parse_args()
    if args.bench:
        os.makedirs(args.logs, exist_ok=True)
        return bench(args)
    runs = args.runs or ['tools'] + MODULES
    allowed = read_list(args.list)
    os.makedirs(args.logs, exist_ok=True)

    rows, problems = [], []
    k = max(1, args.per_boot)
    boots = [runs[i:i + k] for i in range(0, len(runs), k)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for group, (_, log, finished, tail) in zip(boots, pool.map(lambda g: boot(args, g), boots)):
            if cost.get('+'.join(group)):
                print(cost['+'.join(group)], flush=True)
            for run, row, probs in judge_boot(group, log, finished, tail, allowed):
                rows.append(row)
                problems += probs
                print(f'accept-debian: {run}: {row[1]} passed, {row[2]} failed, {row[3]} errors, '
                      f'{row[4]} skipped, crashed {row[5]}, boot of {took["+".join(group)]:.0f} s ({log})',
                      flush=True)
    print(f'\n{"run":28} {"passed":>7} {"failed":>7} {"errors":>7} {"skipped":>8} crashed')
    for r in rows:
        print(f'{r[0]:28} {r[1]:7} {r[2]:7} {r[3]:7} {r[4]:8} {r[5]}')
    by_reason = {}
    for (run, tid), reason in sorted(allowed.items()):
        if run in runs:
            by_reason.setdefault(reason, []).append(f'{run}:{tid}')
    if by_reason:
        print('\nmay not pass, by reason:')
        for reason, ids in by_reason.items():
            print(f'  {len(ids)} ({", ".join(sorted(set(i.split(":")[0] for i in ids)))}): {reason}')
    if problems:
        print('\naccept-debian: FAILED:')
        for pr in problems:
            print('  ' + pr)
        print(f'accept-debian: FAILED: {len(problems)} problem(s), the first: {problems[0]}')
        return 1
    print('\naccept-debian: passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
