// The path walk across mounts of the initial namespace: down onto a mount,
// up through "..", bind mounts seen through the walk, and unmounting
// refused while a walked path still holds the mount.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "../mount.h"
#include "testfs.h"

namespace {

/* A directory below the namespace's root, made once (directories there
 * cannot be removed). */
int make_root_dir(const char *name)
{
	struct dentry *d = testfs_mkdir(current->fs->root.dentry, name);

	return IS_ERR(d) && PTR_ERR(d) != -EEXIST ? (int)PTR_ERR(d) : 0;
}

/* Mounts a fresh test file system on name. */
int mount_testfs(const char *name)
{
	struct path mp;
	int err = testfs_register();

	if (err)
		return err;
	err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &mp);
	if (err)
		return err;
	struct fs_context *fc = fs_context_for_mount(&testfs_fs_type, 0);
	if (IS_ERR(fc)) {
		path_put(&mp);
		return (int)PTR_ERR(fc);
	}
	err = do_new_mount_fc(fc, &mp, 0);
	put_fs_context(fc);
	path_put(&mp);
	return err;
}

int umount_path(const char *name, int flags)
{
	struct path path;
	int err = kern_path(name, 0, &path);

	return err ? err : path_umount(&path, flags);
}

struct path lookup(const char *name, int *err)
{
	struct path path = {};

	*err = kern_path(name, 0, &path);
	if (!*err)
		path_put(&path);
	return path;
}

} // namespace

KTEST(namei_mounts, walk_crosses_mounts_both_ways)
{
	struct path root;
	KTEST_ASSERT_EQ(t, kern_path("/", 0, &root), 0);
	path_put(&root);
	KTEST_ASSERT_EQ(t, make_root_dir("ktest_namei"), 0);
	KTEST_ASSERT_EQ(t, mount_testfs("/ktest_namei"), 0);

	int err;
	struct path top = lookup("/ktest_namei", &err);
	KTEST_ASSERT_EQ(t, err, 0);
	KTEST_EXPECT_NE(t, top.mnt, root.mnt);
	KTEST_EXPECT_EQ(t, top.dentry, top.mnt->mnt_root);

	struct dentry *a = testfs_mkdir(top.dentry, "a");
	KTEST_ASSERT(t, !IS_ERR(a));
	struct dentry *b = testfs_mkdir(top.dentry, "b");
	KTEST_ASSERT(t, !IS_ERR(b));
	struct dentry *x = testfs_create(a, "x");
	KTEST_ASSERT(t, !IS_ERR(x));

	struct {
		const char *name;
		struct path want;
	} cases[] = {
		{"/ktest_namei/a/x", {top.mnt, x}},
		{"/ktest_namei/a/..", top},
		{"/ktest_namei/..", root},
		{"/ktest_namei/a/../../ktest_namei/a", {top.mnt, a}},
		{"/ktest_namei/../..", root},
	};
	for (auto &c : cases) {
		struct path got = lookup(c.name, &err);

		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT_EQ(t, got.mnt, c.want.mnt);
		KTEST_EXPECT_EQ(t, got.dentry, c.want.dentry);
	}

	/* A mount crossing refused where the caller asks for none. */
	struct path p;
	KTEST_EXPECT_EQ(t, kern_path("/ktest_namei/a", LOOKUP_NO_XDEV, &p), -EXDEV);

	/* A bind of a onto b: the walk through b sees a's tree, and ".." at
	 * the bind's root climbs to b's parent. */
	struct path src = {top.mnt, a}, dst = {top.mnt, b};
	KTEST_ASSERT_EQ(t, do_loopback(&dst, &src, 0), 0);
	struct path seen = lookup("/ktest_namei/b/x", &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, seen.dentry, x);
	KTEST_EXPECT_NE(t, seen.mnt, top.mnt);
	struct path up = lookup("/ktest_namei/b/..", &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, up.mnt, top.mnt);
	KTEST_EXPECT_EQ(t, up.dentry, top.dentry);

	/* A walked path holds its mount: unmounting waits for it. */
	struct path held;
	KTEST_ASSERT_EQ(t, kern_path("/ktest_namei/b/x", 0, &held), 0);
	KTEST_EXPECT_EQ(t, umount_path("/ktest_namei/b", 0), -EBUSY);
	path_put(&held);
	KTEST_EXPECT_EQ(t, umount_path("/ktest_namei/b", 0), 0);
	seen = lookup("/ktest_namei/b/x", &err);
	KTEST_EXPECT_EQ(t, err, -ENOENT);

	KTEST_EXPECT_EQ(t, umount_path("/ktest_namei", 0), 0);
	struct path after = lookup("/ktest_namei", &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, after.mnt, root.mnt);
}
