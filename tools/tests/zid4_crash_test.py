#!/usr/bin/env python3
"""tools/zid4-crash.py's comparison of the tree boot 2's recovery left with
the one the tool's replay made.

  zid4_crash_test.py [TOOLS_DIR]
"""
import argparse
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

TOOLS = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("zid4_crash", os.path.join(TOOLS, "zid4-crash.py"))
crash = importlib.util.module_from_spec(spec)
spec.loader.exec_module(crash)

# Dumps as tree_of gives them, from a seed whose boot 2 deleted six
# orphans: the named quota files' contents differ, nothing else.
USER_A = "f 0600 0 0 1 65536 c1c53dcf3b0cda94457486b689aa800bc663d8d46224b50958a612ae0abd16ad ./aquota.user"
USER_B = "f 0600 0 0 1 65536 60ae7aec6722df5ca56be31546a5087b92023bb621b8b15b27ee8bcf886aeb1f ./aquota.user"
GROUP_A = "f 0600 0 0 1 65536 73665e2e8812a0a54efdb7f853c869bd2ab93fd388ec5e7dfa02dc290150ec29 ./aquota.group"
GROUP_B = "f 0600 0 0 1 65536 7e0d0fef709d37c81f23c22e152fdf4d162556fa79dc6f8dff40656d721581c1 ./aquota.group"
ROOT = "d 0755 0 0 - - - ."
FILE = "f 0644 1000 1001 1 5000 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ./w/r1/f0"
QUOTA_FILES = {"./aquota.user", "./aquota.group"}


class TreeDifferences(unittest.TestCase):
    def test_same_trees(self):
        self.assertEqual(crash.tree_differences([ROOT, USER_A, FILE], [FILE, USER_A, ROOT]), [])

    def test_quota_contents_differ_when_not_rewritten(self):
        d = crash.tree_differences([ROOT, USER_B, GROUP_B], [ROOT, USER_A, GROUP_A])
        self.assertEqual(len(d), 4)
        self.assertIn("boot 2 " + USER_B, d)
        self.assertIn("tool " + USER_A, d)

    def test_rewritten_files_judged_without_their_contents(self):
        self.assertEqual(crash.tree_differences([ROOT, USER_B, GROUP_B, FILE], [ROOT, USER_A, GROUP_A, FILE],
                                                QUOTA_FILES), [])

    def test_rewritten_files_keep_the_rest_of_their_line(self):
        # Size, mode and owner of a rewritten file are still compared.
        cases = [USER_B.replace(" 65536 ", " 69632 "), USER_B.replace(" 0600 ", " 0644 "),
                 USER_B.replace(" 0 0 1 ", " 1000 0 1 ")]
        for changed in cases:
            with self.subTest(changed=changed):
                d = crash.tree_differences([ROOT, changed], [ROOT, USER_A], QUOTA_FILES)
                self.assertEqual(len(d), 2)

    def test_other_files_compared_in_full(self):
        changed = FILE.replace("9f86", "0000")
        d = crash.tree_differences([ROOT, USER_B, changed], [ROOT, USER_A, FILE], QUOTA_FILES)
        self.assertEqual(d, ["boot 2 " + changed, "tool " + FILE])

    def test_a_missing_quota_file_is_a_difference(self):
        d = crash.tree_differences([ROOT], [ROOT, USER_A], QUOTA_FILES)
        self.assertEqual(len(d), 1)
        self.assertTrue(d[0].startswith("tool "))


# A stand-in for the crash check of one seed: it prints its arguments in
# two lines, the second after a pause, and fails seed 3.
FAKE = """import sys, time
a = sys.argv[1:]
seed = a[a.index("--seed") + 1]
print("fake: seed %s: args %s" % (seed, " ".join(a)), flush=True)
time.sleep(0.2)
print("fake: seed %s: end" % seed, flush=True)
sys.exit(1 if seed == "3" else 0)
"""


class Apart(unittest.TestCase):
    # The runner takes as many seeds at once as the disk holds; the cases
    # give the disk a fixed free size so the host's own space decides nothing.
    def run_apart(self, seeds, jobs, free_seeds=64):
        real = crash.shutil.disk_usage
        crash.shutil.disk_usage = lambda path: real(path)._replace(free=free_seeds * crash.SEED_DISK + 1)
        try:
            return self.run_apart_on(seeds, jobs)
        finally:
            crash.shutil.disk_usage = real

    def run_apart_on(self, seeds, jobs):
        with tempfile.TemporaryDirectory() as work:
            fake = os.path.join(work, "fake.py")
            with open(fake, "w") as f:
                f.write(FAKE)
            argv = ["--kernel", "K", "--seed", "9", "--jobs", str(jobs), "--mix", "--work", work]
            for s in seeds:
                argv += ["--seed", str(s)]
            args = argparse.Namespace(work=work, seed=seeds, jobs=jobs)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = crash.run_apart(args, argv, fake)
            return status, out.getvalue().splitlines()

    def test_each_seed_alone_with_its_lines_together(self):
        status, lines = self.run_apart([1, 2, 4, 5], 3)
        self.assertEqual(status, 0)
        self.assertEqual(lines[0], "zid4-crash: 4 seeds, 3 at a time")
        body = lines[1:]
        self.assertEqual(len(body), 8)
        for i in range(0, 8, 2):
            seed = body[i].split()[2].rstrip(":")
            self.assertEqual(body[i + 1], "fake: seed %s: end" % seed)
            # The others' seeds and the jobs are not passed on.
            self.assertTrue(body[i].endswith("args --kernel K --mix --work %s --seed %s" %
                                             (body[i].split("--work ")[1].split()[0], seed)), body[i])
        self.assertEqual(sorted(l.split()[2] for l in body[::2]), ["1:", "2:", "4:", "5:"])

    def test_a_failed_seed_fails_the_run_and_is_named(self):
        status, lines = self.run_apart([2, 3, 5], 2)
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], "zid4-crash: FAILED: seed(s) 3")
        self.assertEqual(sum(l.endswith(": end") for l in lines), 3)

    def test_never_more_at_once_than_seeds(self):
        status, lines = self.run_apart([1, 2], 16)
        self.assertEqual(lines[0], "zid4-crash: 2 seeds, 2 at a time")

    def test_never_more_at_once_than_the_disk_holds(self):
        status, lines = self.run_apart([1, 2, 4, 5], 8, free_seeds=2)
        self.assertEqual(status, 0)
        self.assertEqual(lines[0], "zid4-crash: 4 seeds, 2 at a time")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
