#!/usr/bin/env python3
"""The make driver as a newcomer meets it: the Makefile refuses names it
does not read, `make help` and the README name every target, a long
target's steps each say how they ended and a failed one does not stop the
rest (tools/step.sh), and tools/qemu-run.sh says truthfully how QEMU ended
and attaches disk images (with a stand-in QEMU that acts each ending out).

  make_driver_test.py [ROOT]
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
del sys.argv[1:]


# A make of its own: not the variables and job slots of a make that runs
# this test (make test).
MAKE_ENV = {k: v for k, v in os.environ.items() if k not in ('MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'MAKEOVERRIDES')}


def make(*args, dry=True):
    """make in the source tree; with `dry` (-n) parsed, nothing run."""
    return subprocess.run(['make', '--no-print-directory', *(['-n'] if dry else []), '-C', ROOT, *args],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=MAKE_ENV)


def phony_targets():
    text = open(os.path.join(ROOT, 'Makefile')).read()
    m = re.search(r'^\.PHONY:(.*)$', text, re.M)
    return m.group(1).split()


class Variables(unittest.TestCase):
    def test_unknown_names_are_refused(self):
        for given, named in [(['SPM=4'], 'SPM=4'), (['MEMORY=2G', 'SMP=2'], 'MEMORY=2G'),
                             (['smp=4'], 'smp=4'), (['FUZZTIME=5'], 'FUZZTIME=5')]:
            with self.subTest(given=given):
                r = make(*given, 'help')
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn('unknown variable ' + named, r.stdout)
                self.assertIn('make help lists the variables', r.stdout)

    def test_known_names_pass(self):
        r = make('SMP=4', 'MEM=2G', 'MACHINE=pc', 'DISK=a.img', 'DISKS=b.img c.img', 'QEMUFLAGS=-s -S',
                 'FUZZ_TIME=5', 'STRESS_SECONDS=10', 'KORVU_DEB_OFFLINE=1', 'help')
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_unknown_machines_are_refused(self):
        for machine in ['isapc', 'microvm', 'Q35']:
            with self.subTest(machine=machine):
                r = make('MACHINE=' + machine, 'run')
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn('unknown machine MACHINE=%s: q35 or pc' % machine, r.stdout)


class Targets(unittest.TestCase):
    def test_help_and_readme_name_every_target(self):
        r = make('help', dry=False)
        self.assertEqual(r.returncode, 0, r.stdout)
        readme = open(os.path.join(ROOT, 'README.md')).read()
        for target in phony_targets():
            if target == 'all':
                continue
            with self.subTest(target=target):
                pattern = r'make %s\b' % re.escape(target)
                self.assertTrue(re.search(pattern, r.stdout), 'make help does not name it')
                self.assertTrue(re.search(pattern, readme), 'README.md does not name it')


class Jobs(unittest.TestCase):
    def test_jobs_bounds_every_build(self):
        # A machine shared with others: no target's build runs more
        # compiles than JOBS says.
        with tempfile.TemporaryDirectory() as tmp:
            for target in ['all', 'run', 'bench', 'fuzz-build']:
                with self.subTest(target=target):
                    r = make('JOBS=3', 'BUILD=' + tmp, 'FUZZ_BUILD=' + tmp, target)
                    self.assertEqual(r.returncode, 0, r.stdout)
                    builds = re.findall(r'^ninja .*$', r.stdout, re.M)
                    self.assertTrue(builds, r.stdout)
                    for line in builds:
                        self.assertTrue(line.startswith('ninja -j 3 '), line)


class Steps(unittest.TestCase):
    STEP = os.path.join(ROOT, 'tools', 'step.sh')

    def run_step(self, record, name, command):
        return subprocess.run([self.STEP, record, 'demo', name, '--', 'sh', '-c', command],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_a_failed_step_is_named_with_its_reason_and_the_rest_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, 'steps')
            subprocess.run([self.STEP, 'begin', record], check=True)
            first = self.run_step(record, 'first', 'echo working')
            self.assertEqual(first.returncode, 0)
            self.assertRegex(first.stdout, r'^demo: first \.\.\. \(started [0-9:]+\)\nworking\ndemo: first: ok \([0-9]+ s\)\n$')
            # The reason is the last line naming a failure; kernel lines and
            # what follows it do not hide it.
            second = self.run_step(record, 'second', 'echo "qemu-test: FAILED: unexpected: timeout"; '
                                   'echo "[    1.0] nvme: error"; echo trailing; exit 3')
            self.assertEqual(second.returncode, 0, 'the target goes on to its next step')
            self.assertIn('demo: second: FAILED after ', second.stdout)
            self.assertIn('(status 3): qemu-test: FAILED: unexpected: timeout\n', second.stdout)
            # A sub-make's closing error line is not the reason either.
            nested = self.run_step(record, 'nested', 'echo "fuzz: FAILED with seed 7"; '
                                   'echo "make[1]: *** [Makefile:252: fuzz] Error 1"; exit 2')
            self.assertIn('(status 2): fuzz: FAILED with seed 7\n', nested.stdout)
            # A step without such a line is named with its last line.
            third = self.run_step(record, 'third', 'echo "no figure"; exit 1')
            self.assertIn('(status 1): no figure\n', third.stdout)
            missing = self.run_step(record, 'fourth', 'exec /nonexistent/program')
            self.assertIn('demo: fourth: FAILED after ', missing.stdout)
            end = subprocess.run([self.STEP, 'end', record, 'demo'], stdout=subprocess.PIPE, text=True)
            self.assertEqual(end.returncode, 1)
            self.assertRegex(end.stdout, r'^demo: FAILED: 4 of 5 step\(s\) in [0-9]+ s:\n')
            self.assertIn('  second: qemu-test: FAILED: unexpected: timeout (after ', end.stdout)
            self.assertIn('  third: no figure (after ', end.stdout)
            self.assertNotIn('first', end.stdout)

    def test_a_target_passes_only_when_its_steps_ran_and_passed(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, 'steps')
            subprocess.run([self.STEP, 'begin', record], check=True)
            end = subprocess.run([self.STEP, 'end', record, 'demo'], stdout=subprocess.PIPE, text=True)
            self.assertEqual(end.returncode, 1, 'no step ran')
            self.run_step(record, 'only', 'true')
            end = subprocess.run([self.STEP, 'end', record, 'demo'], stdout=subprocess.PIPE, text=True)
            self.assertEqual(end.returncode, 0, end.stdout)
            self.assertRegex(end.stdout, r'^demo: all 1 step\(s\) passed in [0-9]+ s\n$')


# A stand-in for QEMU: records its arguments, then ends as $ENDING says,
# printing what QEMU prints for that ending.
FAKE_QEMU = r'''#!/bin/sh
printf '%s\n' "$@" >"$ARGS"
case "$ENDING" in
stop) exit 1 ;;
panic) exit 5 ;;
reset) exit 0 ;;
term) echo "qemu-system-x86_64: terminating on signal 15 from pid 4242 (bash)" >&2; exit 0 ;;
kill) kill -KILL $$ ;;
error) echo "qemu-system-x86_64: -drive file=x: Could not open 'x'" >&2; exit 1 ;;
warning) echo "qemu-system-x86_64: warning: host does not support the feature" >&2; exit 1 ;;
esac
'''


class QemuRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.qemu = os.path.join(d, 'qemu-system-x86_64')
        with open(self.qemu, 'w') as f:
            f.write(FAKE_QEMU)
        os.chmod(self.qemu, 0o755)
        self.image = os.path.join(d, 'vmkorvu')
        open(self.image, 'w').close()
        self.args = os.path.join(d, 'args')

    def tearDown(self):
        self.tmp.cleanup()

    def run_qemu(self, ending, *options):
        env = dict(os.environ, ENDING=ending, ARGS=self.args)
        return subprocess.run([os.path.join(ROOT, 'tools', 'qemu-run.sh'), '--qemu', self.qemu, *options,
                               self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                              stdin=subprocess.DEVNULL)

    def test_each_ending_is_told_as_it_was(self):
        cases = [
            ('stop', 0, None),
            ('reset', 0, None),
            ('warning', 0, None),
            ('panic', 2, 'qemu-run: the kernel panicked'),
            ('term', 143, 'qemu-run: QEMU was stopped by signal 15 (TERM), from pid 4242'),
            ('kill', 137, 'qemu-run: QEMU was killed by signal 9 (KILL)'),
            ('error', 1, "qemu-run: QEMU failed (status 1): qemu-system-x86_64: -drive file=x: Could not open 'x'"),
        ]
        for ending, status, said in cases:
            with self.subTest(ending=ending):
                r = self.run_qemu(ending)
                self.assertEqual(r.returncode, status, r.stdout)
                if said:
                    self.assertIn(said, r.stdout)
                else:
                    self.assertNotIn('qemu-run:', r.stdout)

    def test_disks_become_namespaces_of_one_controller(self):
        disks = []
        for n in range(3):
            disks.append(os.path.join(self.tmp.name, 'disk%d.img' % n))
            open(disks[-1], 'w').close()
        r = self.run_qemu('stop', '--disk', disks[0], '--disk', disks[1], '--disk', disks[2])
        self.assertEqual(r.returncode, 0, r.stdout)
        for n, d in enumerate(disks, 1):
            self.assertIn('qemu-run: %s is /dev/nvme0n%d' % (d, n), r.stdout)
        args = open(self.args).read().split('\n')
        self.assertIn('nvme,id=nvme0,serial=korvu0', args)
        for n, d in enumerate(disks, 1):
            self.assertIn('file=%s,if=none,id=disk%d,format=raw' % (d, n), args)
            self.assertIn('nvme-ns,bus=nvme0,drive=disk%d,nsid=%d' % (n, n), args)
        os.remove(self.args)
        r = self.run_qemu('stop')
        self.assertNotIn('nvme', open(self.args).read(), 'no disk, no controller')

    def test_what_cannot_boot_is_refused_before_qemu_starts(self):
        for options, said in [(['--disk', '/nonexistent.img'], 'qemu-run: no disk image /nonexistent.img'),
                              (['--machine', 'isapc'], 'qemu-run: unknown machine "isapc": q35 or pc'),
                              (['--initrd', '/nonexistent.cpio'], 'qemu-run: no initramfs /nonexistent.cpio')]:
            with self.subTest(options=options):
                r = self.run_qemu('stop', *options)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(said, r.stdout)
                self.assertFalse(os.path.exists(self.args), 'QEMU was not started')


if __name__ == '__main__':
    unittest.main()
