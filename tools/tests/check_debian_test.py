#!/usr/bin/env python3
"""How the tree takes Debian's packages: tools/check-debian.sh on small
seeded trees, and the download recipes on package lists that name a
version, or a package the archive does not have, and on a cache holding
an older or damaged .deb.

  check_debian_test.py ROOT APTDIR

ROOT is the source tree; APTDIR the build's apt directory
(tools/debian-archive.sh), whose lists the cases that ask the archive
share with the build.
"""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
APTDIR = sys.argv[2] if len(sys.argv) > 2 else None
del sys.argv[1:]

# A version the security archive served and has since dropped.
DROPPED = 'libexpat1=2.5.0-1+deb12u5'


def run(args, cwd=None):
    p = subprocess.run(args, capture_output=True, text=True, cwd=cwd)
    return p.returncode, p.stdout + p.stderr


def write_tree(tmp, files):
    for rel, text in files.items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


class CheckDebian(unittest.TestCase):
    """Each seeded tree with the fault lines the check must name (none:
    the tree passes)."""

    CASES = [
        ('names only, comments, prose and the downloaders pass', {
            'usr/debian/packages.txt': '# the list\ndash\nlibc6  # the C library\n\ngcc-12-base\n',
            'usr/gen.sh': '#!/bin/sh\n# apt-get download is what fetch-debs.sh does\nusr/fetch-debs.sh a b c l\n',
            'README.md': 'taken with `apt-get download` + `dpkg-deb -x`\n',
            'usr/fetch-debs.sh': 'apt-get "${opts[@]}" download "${wanted[@]}"\n',
            'tools/fetch-deb-src.sh': 'apt-get "${opts[@]}" source "$p"\n',
            'tools/install-deps.sh': 'apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"\n',
        }, []),
        ('a list that pins versions or suites', {
            'usr/debian/packages.txt': 'dash\n' + DROPPED + '\n',
            'usr/fuzz/packages.txt': 'trinity/bookworm\n',
            'cmake/deb-src-packages.txt': 'zlib_1.2.13.dfsg-1\n',
        }, ['usr/debian/packages.txt:2:', 'usr/fuzz/packages.txt:1:', 'cmake/deb-src-packages.txt:1:']),
        ('a script that downloads by itself, or installs a pinned version', {
            'usr/accept-net/gen-initramfs.sh': '#!/bin/sh\n(cd "$d" && apt-get download iperf3)\n',
            'tools/get-src.py': 'subprocess.run(["apt-get", "source", "zlib"])\n',
            'tools/install-deps.sh': 'pkgs=(g++)\n  $sudo apt-get install -y cmake=3.25.1-1\n',
        }, ['usr/accept-net/gen-initramfs.sh:2:', 'tools/get-src.py:1:', 'tools/install-deps.sh:2:']),
    ]

    def test_cases(self):
        for name, files, faults in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                write_tree(tmp, files)
                tools = os.path.join(tmp, 'tools')
                os.makedirs(tools, exist_ok=True)
                for f in ('check-debian.sh', 'debian-archive.sh'):
                    os.symlink(os.path.join(ROOT, 'tools', f), os.path.join(tools, f))
                rc, out = run([os.path.join(tools, 'check-debian.sh'), tmp])
                self.assertEqual(rc, 1 if faults else 0, out)
                self.assertEqual(sorted(l.split(' ')[0] for l in out.splitlines()), sorted(faults), out)

    def test_this_tree_passes(self):
        rc, out = run([os.path.join(ROOT, 'tools', 'check-debian.sh'), ROOT])
        self.assertEqual(rc, 0, out)


class Recipes(unittest.TestCase):
    """The recipes on a list swapped in for their own."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.debs = os.path.join(self.tmp.name, 'debs')
        os.makedirs(self.debs)

    def list_of(self, *names):
        path = os.path.join(self.tmp.name, 'packages.txt')
        with open(path, 'w') as f:
            f.write(''.join(n + '\n' for n in names))
        return path

    def debian(self, *names):
        """Packs the Debian userland initramfs from NAMES."""
        d = os.path.join(ROOT, 'usr', 'debian')
        return run([os.path.join(d, 'gen-debian-initramfs.sh'), os.path.join(self.tmp.name, 'debian.cpio'),
                    APTDIR or os.path.join(self.tmp.name, 'apt'), self.debs, self.list_of(*names),
                    os.path.join(d, 'debian-init.sh'), os.path.join(d, 'tools.sh'),
                    os.path.join(d, 'run-module.py')])

    def test_pinned_version_is_refused_before_any_download(self):
        recipes = [
            ('debian userland', lambda names: self.debian(*names)),
            ('binary packages', lambda names: run([os.path.join(ROOT, 'usr', 'fetch-debs.sh'), 'apt', self.debs,
                                                   'tree', self.list_of(*names)], cwd=self.tmp.name)),
            ('source packages', lambda names: run([os.path.join(ROOT, 'tools', 'fetch-deb-src.sh'),
                                                   self.debs, self.list_of(*names)])),
        ]
        for name, recipe in recipes:
            with self.subTest(name):
                rc, out = recipe(['dash', DROPPED])
                self.assertNotEqual(rc, 0, out)
                self.assertIn("packages.txt:2: '%s' names a version" % DROPPED, out)
                self.assertIn("write 'libexpat1'", out)
                self.assertEqual(os.listdir(self.debs), [], out)

    @unittest.skipUnless(APTDIR, 'no apt directory given')
    def test_package_the_archive_lacks_is_named_with_what_to_do(self):
        rc, out = self.debian('dash', 'korvu-no-such-package')
        self.assertNotEqual(rc, 0, out)
        self.assertIn("the archive has no package 'korvu-no-such-package' (named in %s)" %
                      self.list_of('dash', 'korvu-no-such-package'), out)
        self.assertIn('removed or renamed', out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, 'debian.cpio')))

    @unittest.skipUnless(APTDIR, 'no apt directory given')
    def test_older_or_damaged_cached_deb_is_replaced(self):
        old = os.path.join(self.debs, 'dash_0.5.11+git20210903+057cd650a4ed-9_amd64.deb')
        with open(old, 'wb') as f:
            f.write(b'an older dash')
        tree = os.path.join(self.tmp.name, 'tree')
        versions = os.path.join(self.tmp.name, 'versions')
        fetch = [os.path.join(ROOT, 'usr', 'fetch-debs.sh'), '--versions', versions, APTDIR, self.debs, tree,
                 self.list_of('dash')]
        rc, out = run(fetch)
        self.assertEqual(rc, 0, out)
        self.assertFalse(os.path.exists(old))
        debs = glob.glob(os.path.join(self.debs, 'dash_*.deb'))
        self.assertEqual(len(debs), 1, debs)
        rc, version = run(['dpkg-deb', '-f', debs[0], 'Version'])
        self.assertEqual(rc, 0, version)
        with open(versions) as f:
            self.assertEqual(f.read(), 'dash=%s\n' % version.strip())
        self.assertTrue(os.path.isfile(os.path.join(tree, 'bin', 'dash')) or
                        os.path.isfile(os.path.join(tree, 'usr', 'bin', 'dash')))
        # The current version's file, damaged, is downloaded again.
        with open(debs[0], 'r+b') as f:
            f.write(b'damaged')
        rc, out = run(fetch)
        self.assertEqual(rc, 0, out)
        rc, again = run(['dpkg-deb', '-f', debs[0], 'Version'])
        self.assertEqual((rc, again), (0, version), again)


if __name__ == '__main__':
    unittest.main(verbosity=2)
