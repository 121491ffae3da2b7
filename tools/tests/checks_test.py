#!/usr/bin/env python3
"""The tree checks on small seeded trees and objects: each must fail on
the fault it exists for and pass the forms that are not faults.

  checks_test.py TOOLS_DIR CXX [LTO_DUMP]
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CXX = sys.argv[2] if len(sys.argv) > 2 else 'c++'
LTO_DUMP = sys.argv[3] if len(sys.argv) > 3 else 'lto-dump'


def run(*args):
    p = subprocess.run([sys.executable] + list(args), capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def write_tree(tmp, files):
    for rel, text in files.items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


class Objects:
    """Compiles named C++ sources into objects of a temporary directory."""

    def __init__(self, tmp):
        self.tmp = tmp

    def build(self, sources, flags=('-O1',)):
        objs = []
        for name, text in sources.items():
            src = os.path.join(self.tmp, name + '.cpp')
            obj = os.path.join(self.tmp, name + '.cpp.o')
            with open(src, 'w') as f:
                f.write(text)
            subprocess.run([CXX, '-std=gnu++20', *flags, '-c', src, '-o', obj], check=True)
            objs.append(obj)
        return objs


class SymbolCheck(unittest.TestCase):
    def check(self, sources):
        with tempfile.TemporaryDirectory() as tmp:
            objs = Objects(tmp).build(sources)
            return run(os.path.join(TOOLS, 'check-symbols.py'), '--root=' + tmp, *objs)

    def test_weak_beside_strong_fails(self):
        rc, out = self.check({
            'owner': 'extern "C" int mm_access(void) { return 1; }\n',
            'standin': 'extern "C" __attribute__((weak)) int mm_access(void) { return 0; }\n',
        })
        self.assertEqual(rc, 1, out)
        self.assertIn('mm_access: weak in standin.cpp, also defined in owner.cpp', out)

    def test_weak_variable_beside_strong_fails(self):
        rc, out = self.check({
            'owner': 'extern "C" { unsigned int lapic_timer_period = 5; }\n',
            'standin': 'extern "C" { __attribute__((weak)) unsigned int lapic_timer_period; }\n',
        })
        self.assertEqual(rc, 1, out)
        self.assertIn('lapic_timer_period:', out)

    def test_two_weak_definitions_fail(self):
        rc, out = self.check({
            'a': 'extern "C" __attribute__((weak)) int fsnotify(const char *n) { return 0; }\n',
            'b': 'extern "C" __attribute__((weak)) int fsnotify(const void *q) { return 0; }\n',
        })
        self.assertEqual(rc, 1, out)
        self.assertIn('fsnotify: weak in a.cpp, b.cpp', out)

    def test_lone_stand_in_alias_and_inline_pass(self):
        rc, out = self.check({
            # A stand-in whose owner is not built: the point of one.
            'standin': 'extern "C" __attribute__((weak)) int fsnotify_open(void) { return 0; }\n',
            # The system-call table's "not implemented" entries.
            'table': 'extern "C" { long sys_ni(void) { return -38; }\n'
                     'long sys_a(void) __attribute__((weak, alias("sys_ni")));\n'
                     'long sys_b(void) __attribute__((weak, alias("sys_ni"))); }\n',
            'owner_a': 'extern "C" long sys_a(void) { return 0; }\n'
                       'inline int twice(int x) { return 2 * x; }\n'
                       'extern "C" inline int c_twice(int x) { return 2 * x; }\n'
                       'int use_a(int x) { return twice(x) + c_twice(x); }\n',
            'user_b': 'inline int twice(int x) { return 2 * x; }\n'
                      'extern "C" inline int c_twice(int x) { return 2 * x; }\n'
                      'int use_b(int x) { return twice(x) + c_twice(x); }\n',
        })
        self.assertEqual(rc, 0, out)


class TreeCheck(unittest.TestCase):
    def tree(self, files, check):
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, files)
            return run(os.path.join(TOOLS, 'check-tree.py'), '--root', tmp, check)

    def test_weak_outside_provisional_fails(self):
        rc, out = self.tree({
            'kernel/time/timer.cpp': '/* two\n lines */\nextern "C" __weak void wake_up_nohz_cpu(int cpu) {}\n',
            'fs/select.cpp': 'extern int busy __attribute__((weak));\n',
        }, 'weak')
        self.assertEqual(rc, 1, out)
        # The fault shows the line as written, strings included.
        self.assertIn('kernel/time/timer.cpp:3: weak symbol outside a *_provisional.cpp: '
                      'extern "C" __weak void wake_up_nohz_cpu(int cpu) {}', out)
        self.assertIn('fs/select.cpp:1:', out)

    def test_weak_in_provisional_comment_or_alias_passes(self):
        rc, out = self.tree({
            'fs/notify/fsnotify_provisional.cpp': '__weak void fsnotify_open(void) {}\n',
            'kernel/fork.cpp': '/* Each definition is __weak here. */\n// __weak too\n',
            'arch/x86/entry/syscall_64.cpp': 'long a(void) __attribute__((weak, alias("ni")));\n',
            'tools/x.cpp': '__weak int tool;\n',
        }, 'weak')
        self.assertEqual(rc, 0, out)

    def test_host_macro_outside_arch_host_fails(self):
        rc, out = self.tree({
            'mm/slub.cpp': 'int a;\n#ifdef __KORVU_HOST__\nint b;\n#endif\n',
            'include/korvu/percpu.h': '#if defined(__KORVU_HOST__)\n#endif\n',
        }, 'host')
        self.assertEqual(rc, 1, out)
        self.assertIn('mm/slub.cpp:2:', out)
        self.assertIn('include/korvu/percpu.h:1:', out)

    def test_host_macro_in_arch_host_allowed_header_or_comment_passes(self):
        rc, out = self.tree({
            'arch/host/slab_host.cpp': '#ifdef __KORVU_HOST__\n#endif\n',
            'include/korvu/compiler.h': '#ifdef __KORVU_HOST__\n#endif\n',
            'kernel/cpu.cpp': '/* not under __KORVU_HOST__ */\n',
        }, 'host')
        self.assertEqual(rc, 0, out)

    def test_local_declarations_fail(self):
        rc, out = self.tree({
            'init/initramfs.cpp': 'extern "C" {\nint vfs_fchmod(struct file *file, umode_t mode);\n}\n'
                                  'void run(void)\n{\n\textern int hashdist;\n}\n',
            'kernel/reboot.cpp': 'extern int panic_reboot_mode;\n'
                                 'extern "C" long __x64_sys_rseq(const struct pt_regs *regs);\n',
        }, 'locals')
        self.assertEqual(rc, 1, out)
        for where in ('init/initramfs.cpp:2:', 'init/initramfs.cpp:6:', 'kernel/reboot.cpp:1:', 'kernel/reboot.cpp:2:'):
            self.assertIn(where, out)

    def test_definitions_statics_members_and_calls_pass(self):
        rc, out = self.tree({
            'mm/slub.cpp': 'static int helper(int x);\n'
                           'namespace {\nint local_only(void);\n}\n'
                           'struct ops {\n\tint (*open)(struct inode *inode);\n\tvoid reset(void);\n};\n'
                           'extern "C" {\nint counter;\nlong f(void) { return 0; }\n'
                           'long g(void) __attribute__((alias("f")));\n}\n'
                           'void use(void)\n{\n\tSpinLockIrqSave guard(&zone_lock);\n\thelper(3);\n'
                           '\tstruct page *page = alloc_page(GFP_KERNEL);\n}\n'
                           'asm(".globl entry_stub\\nentry_stub:\\n\\tret");\n'
                           'extern "C" void entry_stub(void);\n',
            'arch/host/fake.cpp': 'extern int anything;\n',
        }, 'locals')
        self.assertEqual(rc, 0, out)


class CommentCheck(unittest.TestCase):
    def check(self, files, *paths):
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, files)
            return run(os.path.join(TOOLS, 'check-comments.py'), '--root', tmp, *paths)

    def test_each_sign_is_found(self):
        rc, out = self.check({
            'net/unix/af.cpp': '/* We drop the lock: nobody else may. */\n'
                               'int a; // it\'s the peer\'s queue\n'
                               '/* good, but too simple 8) */\n'
                               '/* POSIX 1003.1g leaves it open however! */\n'
                               '/*\n * kick it if the count is insane :)\n */\n',
            'mm/b.h': '// I chose it for now, and don\'t undo it.\n',
        })
        self.assertEqual(rc, 1, out)
        for want in ('net/unix/af.cpp:1: first person "We"', 'net/unix/af.cpp:2: contraction "it\'s"',
                     'net/unix/af.cpp:3: emoticon "8)"', 'net/unix/af.cpp:4: citation of a numbered document',
                     'net/unix/af.cpp:4: exclamation "however!"', 'net/unix/af.cpp:6: informal aside "insane"',
                     'net/unix/af.cpp:6: emoticon ":)"', 'mm/b.h:1: first person "I"',
                     'mm/b.h:1: contraction "don\'t"'):
            self.assertIn(want, out)

    def test_house_voice_code_strings_and_other_trees_pass(self):
        rc, out = self.check({
            # Words in code and strings are not comments; units, I/O,
            # parenthesised numbers and identifiers are not signs.
            'fs/c.cpp': 'const char *s = "we don\'t"; // The caller holds the lock (1 << 8).\n'
                        '/* I/O waits 10 us; the I2C bus and mask(x, 8) are fine. */\n'
                        'char q = \'"\'; /* Still a comment: the peer\'s state. */\n',
            # Host tools and user programs are not kernel code.
            'tools/x.py.cpp': '// We could.\n',
            'usr/tests/y.c': '/* we can */\n',
            # The allow-list names the rare comment that needs such a word.
            'fs/unicode/tests/utf8_test.cpp': '/* dotted capital I */\n',
        })
        self.assertEqual(rc, 0, out)

    def test_named_files_only(self):
        files = {'a/one.cpp': '/* we */\n', 'a/two.cpp': '/* ours */\n'}
        rc, out = self.check(files, 'a/two.cpp')
        self.assertEqual(rc, 1, out)
        self.assertIn('a/two.cpp:1: first person "ours"', out)
        self.assertNotIn('one.cpp', out)


class DeclCheck(unittest.TestCase):
    """Two units declaring one name: the LTO merge must refuse types that
    disagree and accept ones that agree."""

    CASES = [
        ('c_name_with_two_parameter_types', 1,
         'extern "C" long fsn(const char *name);\nlong g() { return fsn("x"); }\n',
         'struct qstr { int a; };\nextern "C" long fsn(const struct qstr *name);\nlong h() { return fsn(nullptr); }\n'),
        ('record_laid_out_differently', 1,
         'struct rec { int a; };\nint ua(struct rec *r) { return r->a; }\n',
         'struct rec { long b; int a; };\nint ub(struct rec *r) { return r->a; }\n'),
        ('same_declaration_twice', 0,
         'extern "C" long fsn(const char *name);\nlong g() { return fsn("x"); }\n',
         'extern "C" long fsn(const char *name);\nlong k() { return fsn("y"); }\n'),
    ]

    def test_cases(self):
        for name, want, first, second in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                # Compiled as the test image's objects are.
                objs = Objects(tmp).build({'a': first, 'b': second},
                                          ('-O2', '-flto', '-ffat-lto-objects'))
                rc, out = run(os.path.join(TOOLS, 'check-decls.py'), LTO_DUMP, *objs)
                self.assertEqual(rc, want, out)


class ProvisionalCheck(unittest.TestCase):
    OWNERS = 'fsnotify | fs/notify/fsnotify.cpp\nsockets | net/socket.cpp\nthe wake list | -\n'

    def tree(self, files, *args):
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, dict(files, **{'owners.txt': self.OWNERS}))
            return run(os.path.join(TOOLS, 'provisional.py'), '--root', tmp, '--owners',
                       os.path.join(tmp, 'owners.txt'), *args)

    def test_stand_in_without_the_form_fails(self):
        rc, out = self.tree({
            'fs/locks_provisional.cpp': '// Provisional: no lock is ever taken yet.\nint x;\n',
            'mm/ksm_provisional.cpp': '/* Until the cache exists, nothing merges. */\nint y;\n',
            'fs/dax_provisional.cpp': '// Until DAX: no inode is one.\n',
        }, 'check')
        self.assertEqual(rc, 1, out)
        self.assertIn('fs/locks_provisional.cpp:1:', out)
        self.assertIn('mm/ksm_provisional.cpp:1:', out)
        self.assertNotIn('fs/dax_provisional.cpp', out)

    def test_the_form_after_a_title_over_lines_or_in_a_list_passes(self):
        rc, out = self.tree({
            'a/x_provisional.cpp': '// The title.\n//\n// Until the per-process files, the map\n'
                                   '// files (all of them) and file locks: empty files.\n',
            'b/y_provisional.cpp': '/* Stand-ins:\n * - Until swap: nothing is swapped. */\n',
        }, 'check')
        self.assertEqual(rc, 0, out)

    def test_each_limit_gets_its_owners_state(self):
        rc, out = self.tree({
            'fs/notify/fsnotify.cpp': 'int built;\n',
            'fs/open.cpp': 'int a; /* Until fsnotify: no event. */\n// Until sockets: none.\n'
                           '/* Until the wake list: locked. */\n/* Until unicode: bytes. */\n',
            'mm/swap_provisional.cpp': '// Until swap: nothing.\n',
            'mm/swap.cpp': 'int lru;\n',
            'tools/t.cpp': '// Until sockets: not kernel code.\n',
        }, 'list')
        self.assertEqual(rc, 0, out)
        self.assertIn('fs/open.cpp:1: Until fsnotify: owner exists (fs/notify/fsnotify.cpp)', out)
        self.assertIn('fs/open.cpp:2: Until sockets: owner not built', out)
        self.assertIn('fs/open.cpp:3: Until the wake list: own subsystem', out)
        self.assertIn('fs/open.cpp:4: Until unicode: unknown owner', out)
        self.assertIn('mm/swap_provisional.cpp:1: Until swap: owner exists (mm/swap.cpp)', out)
        self.assertNotIn('tools/', out)

    def test_old_forms_are_listed_as_legacy(self):
        rc, out = self.tree({
            'kernel/a.cpp': '// There is no tracing yet.\nint a;\n/* The wake list comes with the other CPUs. */\n'
                            '/* Kept until the cache exists. */\n/* Until sockets: none yet. */\n'
                            '/* A plain comment. */\n/* A slot reserved but not yet installed. */\n'
                            '/* The loader does not exist yet. */\n',
        }, 'legacy')
        self.assertEqual(rc, 0, out)
        for where in ('kernel/a.cpp:1:', 'kernel/a.cpp:3:', 'kernel/a.cpp:4:', 'kernel/a.cpp:8:'):
            self.assertIn(where, out)
        for where in ('kernel/a.cpp:5:', 'kernel/a.cpp:6:', 'kernel/a.cpp:7:'):
            self.assertNotIn(where, out)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-v'])
