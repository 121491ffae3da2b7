#!/usr/bin/env python3
"""serial-session's limit for a hung guest, with the stand-in for QEMU of
qemu-test's test on PATH: a guest that hangs fails at the limit, and time
the host kept QEMU blocked is added to it, before a hang as well. Its
hand-over check against recorded console and dmesg text.

    serial_session_test.py TOOLS_DIR FAKE_QEMU
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = sys.argv[1]
FAKE = sys.argv[2]
TIMEOUT = 2
DELAYS = re.compile(r'(\d+) s waiting for a host processor, (\d+) s blocked in the host')


def session(spec, script):
    """Runs serial-session on the stand-in; returns its status, output and
    the seconds it took."""
    with tempfile.TemporaryDirectory() as tmp:
        qemu = os.path.join(tmp, 'qemu-system-x86_64')
        with open(qemu, 'w') as f:
            f.write('#!/bin/sh\nexec %s\n' % FAKE)
        os.chmod(qemu, 0o755)
        image = os.path.join(tmp, 'vmkorvu')
        open(image, 'w').close()
        steps = os.path.join(tmp, 'steps')
        with open(steps, 'w') as f:
            f.write(script)
        env = dict(os.environ, PATH=tmp + os.pathsep + os.environ['PATH'], QEMU_TEST_FAKE=spec)
        start = time.monotonic()
        p = subprocess.run([sys.executable, os.path.join(TOOLS, 'serial-session.py'), '--timeout', str(TIMEOUT),
                            steps, image], env=env, capture_output=True, text=True, timeout=100)
        return p.returncode, p.stdout + p.stderr, time.monotonic() - start


class Limit(unittest.TestCase):
    def delays(self, out):
        m = DELAYS.search(out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2))

    def test_a_hung_guest_fails_at_the_limit(self):
        rc, out, took = session('0 hang', 'expect never printed\n')
        self.assertEqual(rc, 1, out)
        self.assertIn('timed out waiting for: never printed', out)
        waited, blocked = self.delays(out)
        self.assertEqual(blocked, 0, out)
        self.assertLess(took, TIMEOUT + waited + 10, out)

    def test_time_blocked_in_the_host_is_added(self):
        rc, out, _ = session('5', 'expect fake guest: blocked for 5 s\nexit 1\n')
        self.assertEqual(rc, 0, out)
        self.assertIn('serial-session: ok', out)
        _, blocked = self.delays(out)
        self.assertIn(blocked, range(3, 7), out)

    def test_a_guest_that_hangs_after_a_block_still_meets_the_limit(self):
        rc, out, took = session('4 hang', 'expect fake guest: blocked for 4 s\nexpect never printed\n')
        self.assertEqual(rc, 1, out)
        self.assertIn('timed out waiting for: never printed', out)
        waited, blocked = self.delays(out)
        self.assertIn(blocked, range(2, 6), out)
        # The block, then a limit of its own for the second wait.
        self.assertGreater(took, 4 + TIMEOUT - 0.5, out)
        self.assertLess(took, 4 + TIMEOUT + waited + 10, out)


def load_tool():
    spec = importlib.util.spec_from_file_location('serial_session', os.path.join(TOOLS, 'serial-session.py'))
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


class Recorded:
    """A session whose console shows BEFORE, and after the dmesg command
    the log LOG (lines "<level>[stamp] text")."""

    def __init__(self, before, log):
        self.out = before
        self.log = log

    def text(self):
        return self.out

    def send(self, data):
        token = re.search(r'dmesg-begin-(\S+);', data.decode()).group(1)
        self.out += 'dmesg-begin-%s\n%s\ndmesg-end-%s\n' % (token, self.log, token)

    def expect(self, pattern):
        return re.search(pattern, self.out, re.M) is not None


class HandOver(unittest.TestCase):
    LOG = '<6>[    2.075327] Run /init as init process\n<6>[    2.313075] tsc: Refined TSC\n' \
          '<6>[    2.314682] clocksource: Switched to clocksource tsc'

    def check(self, before):
        return load_tool().check_handover(Recorded(before, self.LOG), 'tok1', r'^Korvu shell on')

    def test_table(self):
        cases = [
            ('every line, each on its own',
             '[    2.075327] Run /init as init process\n[    2.313075] tsc: Refined TSC\n'
             '[    2.314682] clocksource: Switched to clocksource tsc\nKorvu shell on ttyS0\n', None),
            # The console writes a kernel line where the wire stands, after
            # user output that ended without a newline.
            ('a line after the shell banner',
             '[    2.075327] Run /init as init process\nBusyBox built-in shell (ash)[    2.313075] tsc: Refined TSC\n'
             '[    2.314682] clocksource: Switched to clocksource tsc\nKorvu shell on ttyS0\n', None),
            ('a line lost',
             '[    2.075327] Run /init as init process\n'
             '[    2.314682] clocksource: Switched to clocksource tsc\nKorvu shell on ttyS0\n', 'never reached'),
            ('a line doubled',
             '[    2.075327] Run /init as init process\n[    2.313075] tsc: Refined TSC\n[    2.313075] tsc: Refined TSC\n'
             '[    2.314682] clocksource: Switched to clocksource tsc\nKorvu shell on ttyS0\n', 'doubled'),
        ]
        for what, before, fault in cases:
            with self.subTest(what):
                verdict = self.check(before)
                if fault is None:
                    self.assertIsNone(verdict)
                else:
                    self.assertIn(fault, verdict or '')


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
