#!/usr/bin/env python3
"""qemu-test's limit for a hung guest, with a stand-in for QEMU on PATH:
a guest that hangs is stopped at the limit, and time the host kept QEMU
blocked is added to it, before a hang as well.

    qemu_test_test.py TOOLS_DIR FAKE_QEMU
"""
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
ENDED = re.compile(r'(\d+) s waiting for a host processor, (\d+) s blocked in the host')


def boot(spec, *args):
    """Runs qemu-test on the stand-in; returns its status, output and the
    seconds it took."""
    with tempfile.TemporaryDirectory() as tmp:
        qemu = os.path.join(tmp, 'qemu-system-x86_64')
        with open(qemu, 'w') as f:
            f.write('#!/bin/sh\nexec %s\n' % FAKE)
        os.chmod(qemu, 0o755)
        image = os.path.join(tmp, 'vmkorvu')
        open(image, 'w').close()
        env = dict(os.environ, PATH=tmp + os.pathsep + os.environ['PATH'], QEMU_TEST_FAKE=spec)
        start = time.monotonic()
        p = subprocess.run([os.path.join(TOOLS, 'qemu-test.sh'), '--timeout', str(TIMEOUT),
                            '--log', os.path.join(tmp, 'boot.log')] + list(args) + [image],
                           env=env, capture_output=True, text=True, timeout=100)
        return p.returncode, p.stdout + p.stderr, time.monotonic() - start


class Limit(unittest.TestCase):
    def delays(self, out):
        m = ENDED.search(out.splitlines()[-1])
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2))

    def test_a_hung_guest_is_stopped_at_the_limit(self):
        rc, out, took = boot('0 hang')
        self.assertEqual(rc, 1, out)
        waited, blocked = self.delays(out)
        self.assertEqual(blocked, 0, out)
        self.assertIn('qemu-test: FAILED: timed out after %d s,' % (TIMEOUT + waited), out)
        # The limit, the monitor's few seconds to say where the processors
        # were, and the grace before the kill.
        self.assertLess(took, TIMEOUT + waited + 20, out)

    def test_time_blocked_in_the_host_is_added(self):
        rc, out, _ = boot('5', '--expect', 'fake guest: blocked for 5 s')
        self.assertEqual(rc, 0, out)
        _, blocked = self.delays(out)
        self.assertIn(blocked, range(3, 7), out)
        self.assertTrue(out.splitlines()[-1].startswith('qemu-test: ok '), out)

    def test_a_guest_that_hangs_after_a_block_still_meets_the_limit(self):
        rc, out, took = boot('4 hang')
        self.assertEqual(rc, 1, out)
        waited, blocked = self.delays(out)
        self.assertIn(blocked, range(2, 6), out)
        self.assertIn('qemu-test: FAILED: timed out after %d s,' % (TIMEOUT + waited + blocked), out)
        self.assertLess(took, TIMEOUT + waited + blocked + 20, out)

    def test_the_result_file_records_both_delays(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = os.path.join(tmp, 'boot.result')
            rc, out, _ = boot('3', '--result', result)
            self.assertEqual(rc, 0, out)
            with open(result) as f:
                fields = dict(line.split(' ', 1) for line in f.read().splitlines())
        self.assertEqual(fields['status'], '1')
        self.assertEqual(fields['limit'], str(TIMEOUT))
        self.assertEqual((int(fields['waited']), int(fields['blocked'])), self.delays(out))
        self.assertIn(int(fields['blocked']), range(1, 5), out)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
