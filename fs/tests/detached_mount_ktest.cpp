// Detached trees: a copy made by open_tree's clone lives in an anonymous
// namespace of its own and goes when its last file is closed, unless it
// was attached meanwhile.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>

#include "../mount.h"
#include "testfs.h"

namespace detached_mount_ktest {

/* Mounts of the superblock, the detached and the released ones aside. */
static int mounts_of(struct super_block *sb)
{
	struct mount *m;
	int n = 0;

	lock_mount_hash();
	list_for_each_entry(m, &sb->s_mounts, mnt_instance) n++;
	unlock_mount_hash();
	return n;
}

/* A ktestfs mounted on name in the root directory, with a reference. */
static struct vfsmount *mount_base(struct ktest *t, const char *name, struct path *at)
{
	struct path root = current->fs->root;
	struct dentry *d = testfs_mkdir(root.dentry, name);
	struct fs_context *fc = fs_context_for_mount(&testfs_fs_type, 0);

	KTEST_EXPECT(t, !IS_ERR(d) && !IS_ERR(fc));
	*at = {root.mnt, d};
	path_get(at);
	KTEST_EXPECT_EQ(t, do_new_mount_fc(fc, at, 0), 0);
	path_put(at);
	put_fs_context(fc);
	return lookup_mnt(at);
}

/* open_tree's clone of the mount's root, without its subtree. */
static struct file *clone_of(struct vfsmount *mnt)
{
	struct path src = {mnt, mnt->mnt_root};
	struct file *f;

	path_get(&src);
	f = open_detached_copy(&src, false);
	path_put(&src);
	return f;
}

KTEST(mount, detached_clone_closed_unattached_goes_away)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path at;
	struct vfsmount *base = mount_base(t, "detached-a", &at);
	KTEST_ASSERT(t, base != nullptr);
	struct super_block *sb = base->mnt_sb;
	KTEST_EXPECT_EQ(t, mounts_of(sb), 1);

	struct file *f = clone_of(base);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct mount *copy = real_mount(f->f_path.mnt);
	KTEST_EXPECT(t, f->f_mode & FM_NEED_UNMOUNT);
	KTEST_EXPECT(t, copy->mnt_ns && is_anon_ns(copy->mnt_ns));
	KTEST_EXPECT(t, copy->mnt_ns->root == copy);
	KTEST_EXPECT_EQ(t, copy->mnt_ns->nr_mounts, 1U);
	KTEST_EXPECT_EQ(t, mounts_of(sb), 2);

	__fput_sync(f);
	KTEST_EXPECT_EQ(t, mounts_of(sb), 1);

	struct path top = {base, base->mnt_root};
	dget(top.dentry);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
}

KTEST(mount, detached_attached_clone_stays_after_close)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path at;
	struct vfsmount *base = mount_base(t, "detached-b", &at);
	KTEST_ASSERT(t, base != nullptr);
	struct super_block *sb = base->mnt_sb;
	struct path root = current->fs->root;
	struct dentry *target_dir = testfs_mkdir(root.dentry, "detached-b-target");
	KTEST_ASSERT(t, !IS_ERR(target_dir));

	struct file *f = clone_of(base);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct mnt_namespace *ours = current->nsproxy->mnt_ns;

	struct path from = f->f_path, to = {root.mnt, target_dir};
	KTEST_EXPECT_EQ(t, do_move_mount(&from, &to, false), 0);
	KTEST_EXPECT(t, real_mount(f->f_path.mnt)->mnt_ns == ours);
	/* Moving it again from the file: it is attached now, and moving a
	 * mount onto itself below itself loops. */
	struct path inside = {f->f_path.mnt, f->f_path.mnt->mnt_root};
	KTEST_EXPECT_EQ(t, do_move_mount(&from, &inside, false), -ELOOP);

	__fput_sync(f);
	KTEST_EXPECT_EQ(t, mounts_of(sb), 2);
	struct vfsmount *moved = lookup_mnt(&to);
	KTEST_EXPECT(t, moved != nullptr && moved->mnt_sb == sb);

	struct path top = {moved, moved->mnt_root};
	dget(top.dentry);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	top = {base, base->mnt_root};
	dget(top.dentry);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
}

} // namespace detached_mount_ktest
