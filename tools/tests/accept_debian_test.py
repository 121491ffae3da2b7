#!/usr/bin/env python3
"""The verdict of tools/accept-debian.py on small serial logs: what the
list of tests that may not pass excuses, and what it never does.

  accept_debian_test.py [TOOLS_DIR]
"""
import importlib.util
import os
import sys
import tempfile
import unittest

TOOLS = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
del sys.argv[1:]
spec = importlib.util.spec_from_file_location('accept_debian', os.path.join(TOOLS, 'accept-debian.py'))
accept = importlib.util.module_from_spec(spec)
spec.loader.exec_module(accept)

LIST = """\
@inet the module makes a TCP socket
test_x:test.test_x.T.test_listed @inet
test_x:test.test_x.T.test_gone @inet
test_hang:crash a test leaves a daemon behind
"""

TIMED_OUT = ['qemu-test: timed out after 905 s, 5 s of them waiting for a host processor']


def result(kind, tid, detail=''):
    return f'RESULT\t{kind}\ttest.test_x.T.{tid}\t{detail}\n'


ENDED = 'debian: test_x exit 2\ndebian: done\n'


class Judge(unittest.TestCase):
    # (name, run, serial log, boot finished, qemu-test's lines, problems
    # expected: each a piece of one problem's text, in order)
    CASES = [
        ('listed test fails, the rest pass', 'test_x',
         result('ok', 'test_a') + result('FAIL', 'test_listed', 'AssertionError') +
         result('FAIL', 'test_gone') + ENDED, True, [], []),
        ('listed test passes', 'test_x',
         result('ok', 'test_listed') + result('ERROR', 'test_gone') + ENDED, True, [],
         ['test.test_x.T.test_listed passes now; remove it from the list']),
        ('listed test skipped or not run', 'test_x',
         result('skip', 'test_listed', 'needs IPv4') + ENDED, True, [],
         ['test.test_x.T.test_gone is listed but was not run',
          'test.test_x.T.test_listed is skipped now (needs IPv4)']),
        ('unlisted failure', 'test_x',
         result('FAIL', 'test_listed') + result('FAIL', 'test_gone') + result('ERROR', 'test_new', 'OSError: 97') +
         ENDED, True, [], ['test.test_x.T.test_new ERROR OSError: 97']),
        ('crash of a module not listed to crash', 'test_x',
         result('FAIL', 'test_listed') + 'debian: test_x exit -11\ndebian: done\n', True, [],
         ['test_x: crashed or did not finish']),
        ('listed crash: the tests it cut short are not asked for', 'test_hang',
         'RESULT\tok\ttest.test_hang.T.test_a\t\ndebian: test_hang exit 1\ndebian: done\n', True, [], []),
        ('listed crash that no longer happens', 'test_hang',
         'debian: test_hang exit 0\ndebian: done\n', True, [], ['no longer crashes']),
        ('time-out of a module listed to crash', 'test_hang',
         'RESULT\tok\ttest.test_hang.T.test_a\t\n', False, TIMED_OUT,
         ['test_hang: ran out of time (a hang is never a listed failure)']),
        ('time-out of a module not listed', 'test_x',
         result('FAIL', 'test_listed') + result('FAIL', 'test_gone'), False, TIMED_OUT,
         ['test_x: ran out of time']),
        ('kernel fault', 'test_x',
         result('FAIL', 'test_listed') + result('FAIL', 'test_gone') + 'BUG: unable to handle page fault\n' +
         ENDED, True, [], ['the kernel reported: BUG: unable to handle page fault']),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            lst = os.path.join(tmp, 'may-fail.txt')
            with open(lst, 'w') as f:
                f.write(LIST)
            allowed = accept.read_list(lst)
            for name, run, text, finished, tail, want in self.CASES:
                with self.subTest(name):
                    log = os.path.join(tmp, 'serial.log')
                    with open(log, 'w') as f:
                        f.write(text)
                    _, problems = accept.judge(run, log, finished, allowed, accept.timed_out(tail))
                    self.assertEqual(len(problems), len(want), problems)
                    for piece, problem in zip(want, sorted(problems)):
                        self.assertIn(piece, problem)


def begin(run):
    return f'debian: begin {run}\n'


class SharedBoot(unittest.TestCase):
    """Several runs in one boot: each judged on its own part of the log,
    and the run the boot ended in charged with how it ended."""
    X = (result('FAIL', 'test_listed') + result('FAIL', 'test_gone') + 'debian: test_x exit 2\n')
    Y = 'RESULT\tok\ttest.test_y.T.test_a\t\ndebian: test_y exit 0\n'
    # (name, serial log, boot finished, qemu-test's lines, {run: problems expected})
    CASES = [
        ('both pass', begin('test_x') + X + begin('test_y') + Y + 'debian: done\n', True, [],
         {'test_x': [], 'test_y': []}),
        # The listed failures of test_x are not asked of test_y, nor a test
        # of test_y counted for test_x.
        ('a failure stays with its run', begin('test_x') + X + begin('test_y') +
         'RESULT\tFAIL\ttest.test_y.T.test_b\tAssertionError\ndebian: test_y exit 2\ndebian: done\n', True, [],
         {'test_x': [], 'test_y': ['test.test_y.T.test_b FAIL AssertionError']}),
        ('a kernel fault goes to the run it came in', begin('test_x') + X + begin('test_y') +
         'BUG: unable to handle page fault\n' + Y + 'debian: done\n', True, [],
         {'test_x': [], 'test_y': ['the kernel reported: BUG']}),
        # The console put kernel messages inside the programs' lines: the
        # second run's begin line, a result line and an exit line each cut.
        ('kernel messages inside lines', begin('test_x') + X + 'debian: beg[    2.403044] random: crng init done\n'
         'in test_y\nRESULT\tFAIL\ttest.test_y.T.[    3.000001] a\n[    3.000002] b\ntest_b\tAssertionError\n'
         'debian: test_y ex[    4.000000] c\nit 2\ndebian: done\n', True, [],
         {'test_x': [], 'test_y': ['test.test_y.T.test_b FAIL AssertionError']}),
        ('a kernel fault inside a line still counts', begin('test_x') + X + begin('test_y') +
         'RESULT\tok\ttest.test_y[    5.000000] BUG: unable to handle page fault\n.T.test_a\t\ndebian: test_y exit 0\n'
         'debian: done\n', True, [],
         {'test_x': [], 'test_y': ['the kernel reported: [    5.000000] BUG']}),
        ('a hang in the second run: the first finished', begin('test_x') + X + begin('test_y') +
         'RESULT\tok\ttest.test_y.T.test_a\t\n', False, TIMED_OUT,
         {'test_x': [], 'test_y': ['test_y: ran out of time', 'test_y: qemu-test: timed out']}),
        ('a hang in the first run: the second never began', begin('test_x') + result('FAIL', 'test_listed'),
         False, TIMED_OUT,
         {'test_x': ['test_x: ran out of time', 'test_x: qemu-test: timed out'],
          'test_y': ['test_y: crashed or did not finish (the boot failed or timed out)']}),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            lst = os.path.join(tmp, 'may-fail.txt')
            with open(lst, 'w') as f:
                f.write(LIST)
            allowed = accept.read_list(lst)
            for name, text, finished, tail, want in self.CASES:
                with self.subTest(name):
                    log = os.path.join(tmp, 'serial.log')
                    with open(log, 'w') as f:
                        f.write(text)
                    got = {run: probs for run, _, probs in
                           accept.judge_boot(['test_x', 'test_y'], log, finished, tail, allowed)}
                    self.assertEqual(sorted(got), sorted(want))
                    for run, pieces in want.items():
                        self.assertEqual(len(got[run]), len(pieces), (run, got[run]))
                        for piece, problem in zip(pieces, got[run]):
                            self.assertIn(piece, problem)

if __name__ == '__main__':
    unittest.main(verbosity=2)
