#!/usr/bin/env python3
"""tools/test-costs.py on a small ctest log: each test's wall time and its
boots' host processor time summed into its tier, and the dearest first.

  test_costs_test.py [TOOLS_DIR]
"""
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOLS = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("test_costs", os.path.join(TOOLS, "test-costs.py"))
costs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(costs)


def block(n, name, wall, output, passed=True):
    return "\n".join([
        "%d/4 Testing: %s" % (n, name),
        "%d/4 Test: %s" % (n, name),
        'Command: "/bin/true"',
        "Output:",
        "----------------------------------------------------------",
    ] + output + [
        "<end of output>",
        "Test time =  %6.2f sec" % wall,
        "----------------------------------------------------------",
        "Test Passed." if passed else "Test Failed.",
        '"%s" end time: Dec 31 05:00 UTC' % name,
        "----------------------------------------------------------",
    ])


LOG = "\n".join([
    "Start testing: Dec 31 05:00 UTC",
    "----------------------------------------------------------",
    block(1, "boot.one", 12.5, ["qemu-test: ok (q35, 200 lines, 4.5 s of host processor time in 12.4 s, 0 s waiting for a host processor)"]),
    # A test of two boots, the second failed.
    block(2, "boot.two", 30.0, ["qemu-test: ok (q35, 10 lines, 2.0 s of host processor time in 9.0 s, 0 s waiting for a host processor)",
                                "qemu-test: ended with status 3 (pc, 20 lines, 6.0 s of host processor time in 20.0 s, 1 s waiting for a host processor)"],
          passed=False),
    block(3, "lib_tests.Vsprintf", 1.25, ["[  PASSED  ] 12 tests."]),
    block(4, "ktest.slab", 0.1, []),
    "End testing: Dec 31 05:01 UTC",
])
LABELS = {"boot.one": ["qemu"], "boot.two": ["qemu"], "lib_tests.Vsprintf": ["host"], "ktest.slab": ["qemu", "ktest"]}


class TestCosts(unittest.TestCase):
    def test_parse(self):
        t = {x["name"]: x for x in costs.parse_log(LOG)}
        self.assertEqual(sorted(t), ["boot.one", "boot.two", "ktest.slab", "lib_tests.Vsprintf"])
        self.assertEqual((t["boot.one"]["wall"], t["boot.one"]["cpu"], t["boot.one"]["boots"]), (12.5, 4.5, 1))
        self.assertEqual((t["boot.two"]["cpu"], t["boot.two"]["boots"], t["boot.two"]["passed"]), (8.0, 2, False))
        self.assertEqual((t["lib_tests.Vsprintf"]["cpu"], t["lib_tests.Vsprintf"]["passed"]), (0.0, True))

    def test_tiers(self):
        lines = costs.summarise(costs.parse_log(LOG), LABELS, 2)
        self.assertTrue(lines[0].startswith("in-kernel:"), lines)
        self.assertIn("1 tests", lines[0])
        self.assertTrue(lines[1].startswith("boot:"), lines)
        self.assertIn("2 tests,     42 s wall summed, 3 boots, 12 s of host processor time, 1 not passed", lines[1])
        self.assertTrue(lines[2].startswith("host:"), lines)
        self.assertIn("4 tests,     44 s wall summed, 12 s of QEMU host processor time", lines[3])
        self.assertEqual(lines[4:], ["dearest:", "     30.0 s  boot.two (8 s processor)",
                                     "     12.5 s  boot.one (4 s processor)"])

    def test_unlabelled_tests_count_as_other(self):
        lines = costs.summarise(costs.parse_log(LOG), {}, 0)
        self.assertTrue(lines[0].startswith("other:"), lines)
        self.assertIn("4 tests", lines[0])


    def test_tier_of_labels(self):
        for labels, tier in [(["qemu", "ktest"], "ktest"), (["qemu", "debian"], "debian"), (["qemu"], "qemu"),
                             (["image"], "image"), (["host"], "host"), ([], "other")]:
            self.assertEqual(costs.tier_of(labels), tier, labels)

    def test_labels_leave_the_run_log_in_place(self):
        with tempfile.TemporaryDirectory() as d:
            build, log = fake_build(d, "build", {"boot.one": ["qemu"]})
            path = os.environ["PATH"]
            os.environ["PATH"] = d + os.pathsep + path
            try:
                self.assertEqual(costs.labels_of(build, log), {"boot.one": ["qemu"]})
            finally:
                os.environ["PATH"] = path
            with open(log) as f:
                self.assertEqual(f.read(), LOG)

    def test_build_of_a_log(self):
        with tempfile.TemporaryDirectory() as d:
            build, log = fake_build(d, "clone/build", {})
            os.makedirs(os.path.join(d, "kept"))
            for path, want in [(log, build), (os.path.join(build, "Testing", "Temporary", "Other.log"), build),
                               (os.path.join(d, "kept", "LastTest.log"), None)]:
                self.assertEqual(costs.build_of(path), want, path)
            os.remove(os.path.join(build, "CTestTestfile.cmake"))
            self.assertIsNone(costs.build_of(log))

    def test_labels_come_from_the_log_s_own_build(self):
        # Run from a tree whose build lacks two of the log's tests, on the
        # log of another build that has them all: the log's build decides.
        with tempfile.TemporaryDirectory() as d:
            everything = {"boot.one": ["qemu"], "boot.two": ["qemu"], "lib_tests.Vsprintf": ["host"],
                          "ktest.slab": ["qemu", "ktest"]}
            _, log = fake_build(d, "clone/build", everything)
            fake_build(d, "here/build", {"boot.one": ["qemu"], "lib_tests.Vsprintf": ["host"]})
            env = dict(os.environ, PATH=d + os.pathsep + os.environ["PATH"])
            tool = os.path.abspath(os.path.join(TOOLS, "test-costs.py"))
            out = subprocess.run([sys.executable, tool, "--top", "0", log], cwd=os.path.join(d, "here"), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
            self.assertEqual([l.split(":")[0] for l in out.stdout.splitlines()], ["in-kernel", "boot", "host", "all"])
            self.assertEqual(out.stderr, "")
            # Against the other build, the two it lacks are named.
            out = subprocess.run([sys.executable, tool, "--top", "0", "--build", "build", log],
                                 cwd=os.path.join(d, "here"), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
            self.assertIn("other:", out.stdout)
            self.assertIn("2 test(s) unknown to build, counted as other: boot.two ktest.slab", out.stderr)


def fake_build(d, rel, labels):
    """A build directory under D holding LOG as its last run, and on D a
    stand-in ctest that lists LABELS for the build it runs in and, as
    ctest does even for --show-only, rewrites the run's log."""
    build = os.path.join(d, rel)
    os.makedirs(os.path.join(build, "Testing", "Temporary"))
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    with open(log, "w") as f:
        f.write(LOG)
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
        f.write("# stand-in\n")
    tests = {"tests": [{"name": n, "properties": [{"name": "LABELS", "value": v}]} for n, v in labels.items()]}
    with open(os.path.join(build, "tests.json"), "w") as f:
        json.dump(tests, f)
    fake = os.path.join(d, "ctest")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\necho 'Start testing: now' > Testing/Temporary/LastTest.log\ncat tests.json\n")
    os.chmod(fake, stat.S_IRWXU)
    return build, log


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
