// getcwd as a program reaches it: the text lands in user memory of a
// fresh address space, for working directories deep, removed, outside
// the caller's root, and longer than a path may be.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "ramfs_fixture.h"
#include "test_root.h"

namespace {

constexpr int kLevel = 60; /* bytes of each directory name */

struct Args {
	struct ktest *t;
};

/* The working directory of the current task's fs_struct. */
void chdir_to(struct vfsmount *mnt, struct dentry *dentry)
{
	struct path p = {mnt, dentry};
	set_fs_pwd(current->fs, &p);
}

/* Makes depth nested directories of kLevel-byte names under parent;
 * the deepest one, and its path in expect (which has room). */
struct dentry *make_deep(struct dentry *parent, int depth, char *expect)
{
	char name[kLevel + 1];

	for (int i = 0; i < depth; i++) {
		memset(name, 'a' + i % 26, kLevel);
		name[0] = (char)('0' + i / 10);
		name[1] = (char)('0' + i % 10);
		name[kLevel] = '\0';
		parent = ramfs_test_mkdir(parent, name);
		if (IS_ERR(parent))
			return parent;
		strcat(expect, "/");
		strcat(expect, name);
	}
	return parent;
}

void body(struct mm_struct *mm, void *arg)
{
	struct ktest *t = ((Args *)arg)->t;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

	arch_pick_mmap_layout(mm, &stack);
	unsigned long ubase = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(ubase));
	char __user *ubuf = (char __user *)ubase;

	TestRoot root(fs_test_mount("tmpfs", nullptr));
	KTEST_ASSERT(t, root.ok());
	char *expect = (char *)kzalloc(2 * PATH_MAX, GFP_KERNEL);
	char *got = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, expect && got);

	/* 20 levels: 1,220 bytes with the NUL; exactly that much room works,
	 * one byte less is -ERANGE and leaves the buffer alone. */
	struct dentry *deep = make_deep(root.root(), 20, expect);
	KTEST_ASSERT(t, !IS_ERR(deep));
	long need = (long)strlen(expect) + 1;
	KTEST_EXPECT_EQ(t, need, 20L * (kLevel + 1) + 1);
	chdir_to(root.mnt(), deep);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, need), need);
	KTEST_EXPECT_EQ(t, copy_from_user(got, ubuf, need), 0ul);
	KTEST_EXPECT_STREQ(t, got, expect);
	KTEST_EXPECT_EQ(t, clear_user(ubuf, need), 0ul);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, need - 1), -ERANGE);
	KTEST_EXPECT_EQ(t, copy_from_user(got, ubuf, 1), 0ul);
	KTEST_EXPECT_EQ(t, got[0], '\0');
	KTEST_EXPECT_EQ(t, __do_sys_getcwd((char __user *)8, need), -EFAULT);

	/* 50 more levels pass the 4,096-byte limit of a path. */
	struct dentry *deeper = make_deep(deep, 50, expect);
	KTEST_ASSERT(t, !IS_ERR(deeper));
	chdir_to(root.mnt(), deeper);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 2 * PAGE_SIZE), -ENAMETOOLONG);

	/* A removed working directory has no name. */
	struct dentry *gone = ramfs_test_mkdir(root.root(), "gone");
	KTEST_ASSERT(t, !IS_ERR(gone));
	chdir_to(root.mnt(), gone);
	KTEST_ASSERT_EQ(t, ramfs_test_rmdir(root.root(), "gone"), 0);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, PAGE_SIZE), -ENOENT);

	/* Outside the caller's root (as after chroot), the path from the
	 * topmost root follows "(unreachable)". */
	struct dentry *jail = ramfs_test_mkdir(root.root(), "jail");
	struct dentry *out = ramfs_test_mkdir(root.root(), "out");
	KTEST_ASSERT(t, !IS_ERR(jail) && !IS_ERR(out));
	struct dentry *sub = ramfs_test_mkdir(out, "sub");
	KTEST_ASSERT(t, !IS_ERR(sub));
	struct path jail_path = {root.mnt(), jail};
	set_fs_root(current->fs, &jail_path);
	chdir_to(root.mnt(), sub);
	long len = __do_sys_getcwd(ubuf, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, len, (long)sizeof("(unreachable)/out/sub"));
	KTEST_EXPECT_EQ(t, copy_from_user(got, ubuf, sizeof("(unreachable)/out/sub")), 0ul);
	KTEST_EXPECT_STREQ(t, got, "(unreachable)/out/sub");
	/* Inside the root, the path starts at it. */
	chdir_to(root.mnt(), jail);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, PAGE_SIZE), 2L);
	KTEST_EXPECT_EQ(t, copy_from_user(got, ubuf, 2), 0ul);
	KTEST_EXPECT_STREQ(t, got, "/");

	kfree(expect);
	kfree(got);
}

} // namespace

KTEST(getcwd, deep_short_removed_unreachable_and_too_long)
{
	Args a = {t};
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(body, &a));
}
