#!/usr/bin/env python3
"""tools/ktest-check.py on small logs of boots that ran several suites:
each fault must fail the suite it belongs to, and only that suite unless
no suite can be told from another by it.

  ktest_check_test.py [TOOLS_DIR]
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(TOOLS, 'ktest-check.py')
REJECT = 'ktest: FAIL|PANIC|Kernel panic|Oops|BUG: scheduling while atomic'
TOKEN = 'tok0123456789ab'
# Three suites as the runner prints them: a (2 cases), b (2), c (1).
SUITES = {'a': 2, 'b': 2, 'c': 1}
START = ['[    0.000000] Kernel command line: console=ttyS0 ktest=a.,b.,c. ' + TOKEN,
         '[    0.500000] smp: Brought up 1 node, 4 CPUs',
         '[    0.900000] ktest: running 5 cases']
CASES = ['[    1.000000] ktest: ok a.one',
         '[    1.100000] ktest: ok a.two',
         '[    1.200000] ktest: ok b.one',
         '[    1.300000] ktest: skip b.two: no SMAP',
         '[    1.400000] ktest: ok c.one']
SUMMARY = ['[    1.500000] ktest: summary: 4 passed, 0 failed, 1 skipped']
CLEAN = START + CASES + SUMMARY


def judge(lines, status=1, token=TOKEN, result=True, suites=SUITES, command=None, stale=False, extra=(),
          waited=0, blocked=0):
    """The verdicts of each suite: {suite: (passed, text)}."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, 'ktest.group.default.1.log')
        res = os.path.join(tmp, 'ktest.group.default.1.result')
        verdicts = os.path.join(tmp, 'verdicts')
        with open(log, 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        if result:
            with open(res, 'w') as f:
                f.write('status %d\ntoken %s\nwaited %d\nblocked %d\nlimit 180\n' % (
                    status, token, waited, blocked))
        args = [sys.executable, CHECK, '--log', log, '--result', res, '--verdicts', verdicts,
                '--kept-dir', os.path.join(tmp, 'failed'), '--reject', REJECT]
        for s, n in suites.items():
            args += ['--suite', 'ktest.%s=%s:%d' % (s, s, n)]
        args += list(extra)
        if stale:
            os.makedirs(verdicts)
            for s in suites:
                with open(os.path.join(verdicts, 'ktest.%s.verdict' % s), 'w') as f:
                    f.write('ktest-check: ok %s (an earlier run)\n' % s)
        if command:
            args += ['--'] + command
        p = subprocess.run(args, capture_output=True, text=True)
        out = {}
        for s in suites:
            path = os.path.join(verdicts, 'ktest.%s.verdict' % s)
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                out[s] = (text.startswith('ktest-check: ok '), text)
        return p.returncode, out, p.stdout + p.stderr


class Verdicts(unittest.TestCase):
    def verdicts(self, lines, **kw):
        rc, out, text = judge(lines, **kw)
        self.assertEqual(rc, 0, text)
        self.assertEqual(set(out), set(SUITES), text)
        return {s: v[0] for s, v in out.items()}, out

    def test_a_clean_boot_passes_every_suite(self):
        passed, _ = self.verdicts(CLEAN)
        self.assertEqual(passed, {'a': True, 'b': True, 'c': True})

    def test_a_failed_case_fails_its_suite_only(self):
        lines = START + CASES[:2] + [
            '[    1.150000] ktest: FAIL b.one: mm/x.cpp:12: n == 3 (2 vs 3)',
            '[    1.160000] ktest: failed b.one'] + CASES[3:] + [
            '[    1.500000] ktest: summary: 3 passed, 1 failed, 1 skipped']
        passed, out = self.verdicts(lines, status=3)
        self.assertEqual(passed, {'a': True, 'b': False, 'c': True})
        self.assertIn('ktest: FAIL b.one: mm/x.cpp:12', out['b'][1])

    def test_an_oops_in_a_passing_case_fails_that_case_suite(self):
        # The window of a.two: the lines after a.one's end up to a.two's.
        lines = START + CASES[:1] + ['[    1.050000] Oops: 0002 [#1] SMP',
                                     '[    1.060000] RIP: 0010:kfree+0x12/0x80'] + CASES[1:] + SUMMARY
        passed, out = self.verdicts(lines)
        self.assertEqual(passed, {'a': False, 'b': True, 'c': True})
        self.assertIn('a.two printed what no case may: [    1.050000] Oops', out['a'][1])
        self.assertIn('RIP: 0010:kfree', out['a'][1])

    def test_a_boot_that_dies_fails_the_suites_it_kept_from_running(self):
        lines = START + CASES[:3] + ['[    1.250000] Kernel panic - not syncing: Fatal exception']
        passed, out = self.verdicts(lines, status=5)
        self.assertEqual(passed, {'a': True, 'b': False, 'c': False})
        self.assertIn('1 of its 2 cases not run: the boot ended after b.one; the kernel panicked', out['b'][1])
        self.assertIn('1 of its 1 cases not run', out['c'][1])
        self.assertIn('Kernel panic - not syncing: Fatal exception', out['c'][1])

    def test_a_hang_fails_the_suites_not_finished(self):
        lines = START + CASES[:2] + [
            'qemu-test: timed out after 215 s, 5 s waiting for a host processor, 30 s blocked in the host']
        passed, out = self.verdicts(lines, status=124, waited=5, blocked=30)
        self.assertEqual(passed, {'a': True, 'b': False, 'c': False})
        # The limit it met: its own, grown by what the host held back.
        self.assertIn('the boot timed out after 215 s (5 s waiting for a host processor, 30 s blocked in the host)',
                      out['b'][1])

    def test_what_start_up_prints_fails_every_suite(self):
        lines = START[:2] + ['[    0.600000] BUG: scheduling while atomic: swapper/0/1/0x00000002'] + \
            START[2:] + CASES + SUMMARY
        passed, _ = self.verdicts(lines)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})

    def test_what_follows_the_last_case_fails_every_suite(self):
        lines = CLEAN + ['[    1.600000] Oops: 0000 [#1] SMP']
        passed, _ = self.verdicts(lines)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})

    def test_a_bad_end_after_every_case_fails_every_suite(self):
        for status, lines in ((5, CLEAN), (139, CLEAN), (1, START + CASES)):
            with self.subTest(status=status, summary=lines is CLEAN):
                passed, _ = self.verdicts(lines, status=status)
                self.assertEqual(passed, {'a': False, 'b': False, 'c': False})

    def test_the_runner_failing_before_the_cases_fails_every_suite(self):
        lines = START + ['[    0.950000] ktest: FAIL start-up: a possible deadlock was reported before the cases'] + \
            CASES + ['[    1.500000] ktest: summary: 4 passed, 1 failed, 1 skipped']
        passed, _ = self.verdicts(lines, status=3)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})

    def test_a_failure_status_naming_no_case_fails_every_suite(self):
        passed, _ = self.verdicts(CLEAN, status=3)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})

    def test_a_case_missing_from_the_image_fails_its_suite(self):
        lines = START[:2] + ['[    0.900000] ktest: running 4 cases'] + CASES[:1] + CASES[2:] + SUMMARY
        passed, out = self.verdicts(lines)
        self.assertFalse(passed['a'])
        self.assertIn('1 of its 2 cases not run', out['a'][1])

    def test_a_case_the_sources_do_not_count_fails_its_suite(self):
        lines = START[:2] + ['[    0.900000] ktest: running 6 cases'] + CASES + \
            ['[    1.450000] ktest: ok c.extra'] + SUMMARY
        passed, out = self.verdicts(lines)
        self.assertFalse(passed['c'])
        self.assertIn('2 cases ran, its sources define 1', out['c'][1])

    def test_a_suite_whose_name_prefixes_another_is_judged_apart(self):
        suites = {'a': 2, 'ab': 1}
        lines = START[:2] + ['[    0.900000] ktest: running 3 cases'] + CASES[:2] + [
            '[    1.150000] ktest: FAIL ab.one: x.cpp:1: false',
            '[    1.160000] ktest: failed ab.one',
            '[    1.500000] ktest: summary: 2 passed, 1 failed, 0 skipped']
        rc, out, text = judge(lines, status=3, suites=suites)
        self.assertEqual({s: v[0] for s, v in out.items()}, {'a': True, 'ab': False}, text)

    def test_an_earlier_log_is_never_judged(self):
        passed, out = self.verdicts(CLEAN, token='tokffffffffffff')
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})
        self.assertIn('is not the one of the boot', out['a'][1])

    def test_no_verdict_is_left_when_the_boot_cannot_run(self):
        # An earlier run's verdicts must not survive a boot that fails to start.
        rc, out, text = judge(CLEAN, command=['false'], stale=True)
        self.assertEqual(rc, 1, text)
        self.assertEqual(out, {}, text)

    def test_a_line_the_configuration_must_print_is_required_of_every_suite(self):
        expect = ['--expect', r'smp: Brought up 1 node, 4 CPUs$', '--expect', r'isolation: enabled$']
        passed, out = self.verdicts(CLEAN, extra=expect[:2])
        self.assertEqual(passed, {'a': True, 'b': True, 'c': True})
        passed, out = self.verdicts(CLEAN, extra=expect)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})
        self.assertIn('never printed what its configuration must: /isolation: enabled$/', out['c'][1])

    def test_a_skipped_case_fails_its_suite_where_skips_are_refused(self):
        passed, _ = self.verdicts(CLEAN)
        self.assertTrue(passed['b'])
        passed, out = self.verdicts(CLEAN, extra=['--no-skip'])
        self.assertEqual(passed, {'a': True, 'b': False, 'c': True})
        self.assertIn('b.two was skipped', out['b'][1])

    def test_a_boot_that_left_no_result_fails_every_suite(self):
        passed, out = self.verdicts(CLEAN, result=False)
        self.assertEqual(passed, {'a': False, 'b': False, 'c': False})


FAILED_B = START + CASES[:2] + [
    '[    1.150000] ktest: FAIL b.one: mm/x.cpp:12: n == 3 (2 vs 3)',
    '[    1.160000] ktest: failed b.one'] + CASES[3:] + [
    '[    1.500000] ktest: summary: 3 passed, 1 failed, 1 skipped']


def boot_then_judge(boots, judgements=1):
    """Several boots of one group in one build tree, as a repeated ctest
    runs them, then the suites' own tests: [[(suite, rc, text)...]...],
    one list per round of judgements. A boot is (lines, status), or None
    for one that could not run."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, 'ktest.group.default.1.log')
        res = os.path.join(tmp, 'ktest.group.default.1.result')
        verdicts = os.path.join(tmp, 'verdicts')
        for boot in boots:
            args = [sys.executable, CHECK, '--log', log, '--result', res, '--verdicts', verdicts,
                    '--kept-dir', os.path.join(tmp, 'failed'), '--reject', REJECT]
            for s, n in SUITES.items():
                args += ['--suite', 'ktest.%s=%s:%d' % (s, s, n)]
            if boot is None:
                args += ['--', 'false']
            else:
                lines, status = boot
                with open(log, 'w') as f:
                    f.write('\n'.join(lines) + '\n')
                with open(res, 'w') as f:
                    f.write('status %d\ntoken %s\nwaited 0\nlimit 180\n' % (status, TOKEN))
            subprocess.run(args, capture_output=True)
        rounds = []
        for _ in range(judgements):
            out = []
            for s in SUITES:
                p = subprocess.run([sys.executable, CHECK, '--judge', 'ktest.' + s, '--verdicts', verdicts],
                                   capture_output=True, text=True)
                out.append((s, p.returncode, p.stdout + p.stderr))
            rounds.append(out)
        return rounds


class EveryBootCounts(unittest.TestCase):
    """A suite's test judges every boot of its group since it last ran."""

    def test_a_suite_fails_if_any_boot_since_its_last_judgement_failed_it(self):
        clean, bad = (CLEAN, 1), (FAILED_B, 3)
        # (boots, whether each of a, b, c passes)
        table = [
            ([clean, clean, clean], (True, True, True)),
            ([bad, clean, clean], (True, False, True)),
            ([clean, bad, clean], (True, False, True)),
            ([clean, clean, bad], (True, False, True)),
            ([None, clean], (False, False, False)),
            ([clean, None], (False, False, False)),
            ([], (False, False, False)),
        ]
        for boots, want in table:
            with self.subTest(boots=[b and b[1] for b in boots]):
                (out,) = boot_then_judge(boots)
                self.assertEqual(tuple(rc == 0 for _, rc, _ in out), want, out)

    def test_an_earlier_failed_boot_is_shown_with_its_faults(self):
        (out,) = boot_then_judge([(FAILED_B, 3), (CLEAN, 1)])
        suite, rc, text = out[1]
        self.assertEqual((suite, rc), ('b', 1))
        self.assertIn('2 boots since its last judgement, 1 of them failed it', text)
        self.assertIn('ktest: FAIL b.one: mm/x.cpp:12', text)
        self.assertTrue(text.startswith('ktest-check: ok b '), text)

    def test_a_judged_boot_is_not_judged_again(self):
        first, second = boot_then_judge([(FAILED_B, 3), (CLEAN, 1)], judgements=2)
        self.assertEqual([rc for _, rc, _ in first], [0, 1, 0])
        self.assertEqual([rc for _, rc, _ in second], [0, 0, 0])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
