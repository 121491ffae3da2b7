#!/usr/bin/env python3
"""Runs one boot of several in-kernel suites and judges each suite alone.

One boot of the test image runs a group of suites (ktest=a.,b.,c.), and
each suite is still judged on its own, as if it had booted alone:

  - every case of the suite ran: its "ktest: ok", "ktest: skip" and
    "ktest: failed" lines add up to the number its sources define;
  - none of them failed ("ktest: failed", or a "ktest: FAIL" line naming
    one of its cases);
  - no rejected expression (an oops, a panic, a lock warning) shows in the
    output of one of its cases. The runner ends every case in one of the
    three lines above, so the lines after one case's end up to the next
    case's end belong to that next case;
  - no rejected expression shows before the first case or after the last
    one, which no suite can be told from another by: those fail every
    suite of the group, as they would have failed each of their boots;
  - the boot printed each line its machine's configuration must (--expect:
    page-table isolation on, the preemption model, the processors up);
    one missing fails every suite;
  - with --no-skip, none of its cases was skipped;
  - the boot ended cleanly once its cases had all run. A boot that ended
    early (a panic, a hang, the emulator failing) fails the suites whose
    cases did not all run; those that finished before it keep their
    verdict.

  ktest-check.py --log LOG --result RESULT --verdicts DIR
                 --suite TEST=SUITE:COUNT... [--reject RE]... [--kept-dir DIR]
                 [--expect RE]... [--no-skip] [-- QEMU_TEST_COMMAND...]
  ktest-check.py --judge TEST --verdicts DIR

With a command, runs it first (tools/qemu-test.sh --result RESULT --log
LOG ...). Writes DIR/TEST.verdict for each suite, whose first line is
"ktest-check: ok SUITE" when it passed. A failed suite's verdict holds its
faults, its own cases' output and the boot's end; it is kept in --kept-dir
(build/qemu-logs/failed) with the whole log. Fails only when it cannot
judge, and then leaves no verdict.

Every boot also adds a line to DIR/TEST.boots, so that no boot goes
unjudged when the group boots several times before the suite's test runs
(ctest --repeat until-fail:N repeats the boot N times first). With
--judge, the suite's own test shows its verdict, takes the boots recorded
since it last ran, and passes only when the verdict passed and none of
those boots failed the suite. A boot that fails one suite does not fail
itself: its other suites' tests could then not run.
"""
import os
import sys


def judge_suite(test, verdicts):
    """The suite's own test: its verdict, and every boot since it last ran."""
    path = os.path.join(verdicts, test + '.verdict')
    record = os.path.join(verdicts, test + '.boots')
    boots = []
    # Taken whole, so that a boot that ends meanwhile is left for the next
    # judgement instead of being lost.
    taken = '%s.%d' % (record, os.getpid())
    try:
        os.rename(record, taken)
    except FileNotFoundError:
        pass
    else:
        with open(taken) as f:
            boots = [l.rstrip('\n').split('\t', 2) for l in f if l.strip()]
        os.remove(taken)
    passed = False
    if os.path.exists(path):
        with open(path, errors='replace') as f:
            text = f.read()
        sys.stdout.write(text)
        passed = text.startswith('ktest-check: ok ')
    else:
        print('ktest-check: %s has no verdict: its boot did not run, or could not be judged' % test)
    failed = [b for b in boots if b[0] != 'ok']
    if len(boots) > 1 or (failed and passed):
        print('ktest-check: %s: %d boots since its last judgement, %d of them failed it' % (
            test, len(boots), len(failed)))
    # The latest boot's verdict is shown above; the earlier failures follow.
    earlier = failed[:-1] if boots and boots[-1][0] != 'ok' else failed
    for how, kept, what in earlier:
        print('---- an earlier boot: %s ----' % what)
        if kept != '-' and os.path.exists(kept):
            with open(kept, errors='replace') as f:
                sys.stdout.write(f.read())
        print('----')
    return 0 if passed and not failed else 1


# A suite's test runs once for every suite of the tier: it is judged
# before the imports that only a boot needs.
if __name__ == '__main__' and len(sys.argv) == 5 and sys.argv[1] == '--judge' and sys.argv[3] == '--verdicts':
    sys.exit(judge_suite(sys.argv[2], sys.argv[4]))

import argparse  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

END = re.compile(r'ktest: (ok|skip|failed) ([a-z0-9_]+)\.([a-z0-9_]+)')
FAIL = re.compile(r'ktest: FAIL ([^:\s]+):')
RUNNING = re.compile(r'ktest: running (\d+) cases$')
SUMMARY = re.compile(r'ktest: summary: ')

# isa-debug-exit statuses of the test image: (code << 1) | 1.
CLEAN, CASES_FAILED = 1, 3


def read_result(path):
    result = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition(' ')
            result[key] = value
    return result


def describe(status, result):
    if status == 124:
        waited, blocked = int(result.get('waited', 0)), int(result.get('blocked', 0))
        return 'the boot timed out after %d s (%d s waiting for a host processor, %d s blocked in the host)' % (
            int(result.get('limit', 0)) + waited + blocked, waited, blocked)
    if status == 5:
        return 'the kernel panicked (status 5)'
    if status >= 128:
        return 'QEMU died of signal %d (status %d)' % (status - 128, status)
    return 'QEMU exited with status %d' % status


class Run:
    """The log cut into windows: start-up, one per case, and the end."""

    def __init__(self, lines):
        self.lines = lines
        self.running = None
        self.startup = lines
        self.cases = []  # (suite, name, how, first line, last line)
        self.tail_from = len(lines)
        for i, line in enumerate(lines):
            m = RUNNING.search(line)
            if m:
                self.running = (int(m.group(1)), i)
                self.startup = lines[:i]
                break
        if self.running is None:
            return
        first = self.running[1] + 1
        for i in range(first, len(lines)):
            m = END.search(lines[i])
            if m:
                self.cases.append((m.group(2), m.group(3), m.group(1), first, i))
                first = i + 1
        self.tail_from = first

    def tail(self):
        return self.lines[self.tail_from:]

    def summary_seen(self):
        return any(SUMMARY.search(l) for l in self.tail())


def check(suite, count, group_count, log, result_path, rejects, expects=(), no_skip=False):
    """The faults of one suite, and the parts of the log that show them."""
    faults = []
    shown = []  # (title, lines)

    if not os.path.exists(result_path):
        return ['the boot of its group did not run (no %s)' % result_path], []
    result = read_result(result_path)
    status = int(result.get('status', -1))
    with open(log, errors='replace') as f:
        lines = [l.rstrip('\r\n').replace('\r', '') for l in f]
    token = result.get('token')
    if not token or not any(token in l for l in lines):
        return ['the log %s is not the one of the boot that ended in %s' % (log, result_path)], []
    run = Run(lines)

    def rejected(window):
        return [l for l in window if any(r.search(l) for r in rejects)]

    bad = rejected(run.startup)
    if bad:
        faults.append('start-up printed what no suite may: ' + bad[0])
        shown.append(('start-up', run.startup[-80:]))
    for e in expects:
        if not any(e.search(l) for l in lines):
            faults.append('the boot never printed what its configuration must: /%s/' % e.pattern)
    if run.running is None:
        faults.append('the boot never reached its cases: ' + describe(status, result))
        shown.append(('the end of the boot', lines[-60:]))
        return faults, shown
    if run.running[0] != group_count:
        faults.append('the boot ran %d cases, its suites\' sources define %d' % (run.running[0], group_count))
    # The runner's own failures name no case.
    for l in lines[run.running[1]:]:
        m = FAIL.search(l)
        if m and '.' not in m.group(1):
            faults.append('the runner failed: ' + l[l.index('ktest: FAIL'):])

    mine = [c for c in run.cases if c[0] == suite]
    for _, name, how, first, last in mine:
        window = lines[first:last + 1]
        full = '%s.%s' % (suite, name)
        fails = [l for l in window if (m := FAIL.search(l)) and m.group(1) == full]
        faults += [l[l.index('ktest: FAIL'):] for l in fails]
        if how == 'failed' and not fails:
            faults.append(full + ' failed')
        bad = [l for l in rejected(window) if not FAIL.search(l)]
        if bad:
            faults.append('%s printed what no case may: %s' % (full, bad[0]))
        skipped = how == 'skip' and no_skip
        if skipped:
            faults.append('%s was skipped, which this configuration does not allow' % full)
        if how == 'failed' or bad or skipped:
            shown.append(('the output of ' + full, window))
    if len(mine) < count:
        last = run.cases[-1] if run.cases else None
        where = 'after %s.%s' % (last[0], last[1]) if last else 'before its first case'
        why = describe(status, result) if status not in (CLEAN, CASES_FAILED) else 'the image holds fewer of them'
        faults.append('%d of its %d cases not run: the boot ended %s; %s' % (count - len(mine), count, where, why))
    elif len(mine) > count:
        faults.append('%d cases ran, its sources define %d' % (len(mine), count))

    if len(run.cases) == run.running[0]:
        bad = rejected(run.tail())
        if bad:
            faults.append('after the last case the boot printed what no suite may: ' + bad[0])
        if not run.summary_seen():
            faults.append('the boot ended without its summary: ' + describe(status, result))
        elif status not in (CLEAN, CASES_FAILED):
            faults.append('after the last case ' + describe(status, result))
        elif status == CASES_FAILED and not any(c[2] == 'failed' for c in run.cases) and \
                not any(FAIL.search(l) for l in lines[run.running[1]:]):
            faults.append('the boot reported a failure that names no case')
    if faults:
        shown.append(('the end of the boot', run.tail()[-80:]))
    return faults, shown


def stamp():
    return '%s.%d' % (time.strftime('%Y%m%d-%H%M%S'), os.getpid())


def record_boot(verdicts, test, how, kept, what):
    """One line for the boot in the suite's record: how it went (ok or
    failed), the kept verdict (or -) and what ended it."""
    with open(os.path.join(verdicts, test + '.boots'), 'a') as f:
        f.write('%s\t%s\t%s\n' % (how, kept or '-', what.replace('\t', ' ').replace('\n', ' ')))


def main():
    argv = sys.argv[1:]
    command = []
    if '--' in argv:
        command = argv[argv.index('--') + 1:]
        argv = argv[:argv.index('--')]
    ap = argparse.ArgumentParser()
    ap.add_argument('--judge', metavar='TEST')
    ap.add_argument('--log')
    ap.add_argument('--result')
    ap.add_argument('--verdicts', required=True)
    ap.add_argument('--suite', action='append', default=[], help='TEST=SUITE:COUNT')
    ap.add_argument('--reject', action='append', default=[])
    ap.add_argument('--kept-dir')
    ap.add_argument('--expect', action='append', default=[])
    ap.add_argument('--no-skip', action='store_true')
    args = ap.parse_args(argv)
    if args.judge:
        return judge_suite(args.judge, args.verdicts)
    if not (args.log and args.result and args.suite):
        ap.error('a boot needs --log, --result and --suite')

    suites = []
    for s in args.suite:
        test, _, rest = s.partition('=')
        suite, _, count = rest.partition(':')
        suites.append((test, suite, int(count)))
    group_count = sum(c for _, _, c in suites)
    rejects = [re.compile(r) for r in args.reject]
    expects = [re.compile(e) for e in args.expect]
    os.makedirs(args.verdicts, exist_ok=True)
    paths = {test: os.path.join(args.verdicts, test + '.verdict') for test, _, _ in suites}
    # A suite's test must never read an earlier run's verdict.
    for p in paths.values():
        if os.path.exists(p):
            os.remove(p)
    if command:
        rc = subprocess.run(command).returncode
        if rc != 0:
            what = 'the boot could not run (%s exited with %d)' % (command[0], rc)
            print('ktest-check: ' + what)
            for test, _, _ in suites:
                record_boot(args.verdicts, test, 'failed', None, what)
            return 1

    kept = None
    failed = 0
    when = stamp()
    for test, suite, count in suites:
        faults, shown = check(suite, count, group_count, args.log, args.result, rejects, expects, args.no_skip)
        out = []
        if not faults:
            out.append('ktest-check: ok %s (%d cases, in %s)' % (suite, count, os.path.basename(args.log)))
        else:
            failed += 1
            if kept is None and args.kept_dir and os.path.exists(args.log):
                base = os.path.basename(args.log)
                base = base[:-len('.log')] if base.endswith('.log') else base
                kept = os.path.join(args.kept_dir, '%s.%s.log' % (base, when))
                os.makedirs(args.kept_dir, exist_ok=True)
                shutil.copyfile(args.log, kept)
            out += ['ktest-check: %s: %s' % (suite, f) for f in faults]
            for title, window in shown:
                out.append('---- %s ----' % title)
                out += window
            out.append('----')
            if kept:
                out.append('ktest-check: the whole log is kept in ' + kept)
        with open(paths[test] + '.tmp', 'w') as f:
            f.write('\n'.join(out) + '\n')
        os.replace(paths[test] + '.tmp', paths[test])
        if faults:
            # Kept apart: the group's next boot replaces the verdict.
            where = os.path.join(args.kept_dir or args.verdicts, '%s.%s.verdict' % (test, when))
            os.makedirs(os.path.dirname(where), exist_ok=True)
            shutil.copyfile(paths[test], where)
            record_boot(args.verdicts, test, 'failed', where,
                        'the boot of %s: %s' % (os.path.basename(args.log), faults[0]))
        else:
            record_boot(args.verdicts, test, 'ok', None, 'the boot of ' + os.path.basename(args.log))
        print(out[0])
    print('ktest-check: %d of %d suites passed' % (len(suites) - failed, len(suites)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
