// A new mount namespace made for a task (as cloning or unsharing with a
// new mount namespace does) holds a copy of the tree; mounts made in the
// copy stay out of the original.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>

#include "../mount.h"
#include "testfs.h"

namespace mnt_ns_copy_ktest {

/* A fresh ktestfs mounted on where in the caller's namespace. */
static int mount_on(const struct path *where)
{
	struct fs_context *fc = fs_context_for_mount(&testfs_fs_type, 0);
	struct path p = *where;
	int err;

	if (IS_ERR(fc))
		return PTR_ERR(fc);
	path_get(&p);
	err = do_new_mount_fc(fc, &p, 0);
	path_put(&p);
	put_fs_context(fc);
	return err;
}

/* The superblock mounted on (mnt, dentry), or NULL. */
static struct super_block *mounted_sb(struct vfsmount *mnt, struct dentry *dentry)
{
	struct path where = {mnt, dentry};
	struct vfsmount *m = lookup_mnt(&where);
	struct super_block *sb = m ? m->mnt_sb : nullptr;

	if (m)
		mntput(m);
	return sb;
}

KTEST(mnt_ns, copy_has_the_tree_and_keeps_its_own_mounts)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path root = current->fs->root;
	struct dentry *a = testfs_mkdir(root.dentry, "nscopy-a");
	struct dentry *b = testfs_mkdir(root.dentry, "nscopy-b");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	struct path at_a = {root.mnt, a};
	KTEST_ASSERT_EQ(t, mount_on(&at_a), 0);
	struct super_block *a_sb = mounted_sb(root.mnt, a);
	KTEST_ASSERT(t, a_sb != nullptr);

	struct mnt_namespace *old_ns = current->nsproxy->mnt_ns;
	struct fs_struct *new_fs = copy_fs_struct(current->fs);
	KTEST_ASSERT(t, new_fs != nullptr);
	struct nsproxy *nsp = nullptr;
	KTEST_ASSERT_EQ(t, unshare_nsproxy_namespaces(CL_NEW_MNT_NS, &nsp, nullptr, new_fs), 0);
	struct mnt_namespace *new_ns = nsp->mnt_ns;

	/* The same tree: the same file systems, mounted the same way, seen
	 * through new mounts; the copied fs_struct points into the copy. */
	KTEST_EXPECT_NE(t, new_ns, old_ns);
	KTEST_EXPECT_EQ(t, new_ns->nr_mounts, old_ns->nr_mounts);
	KTEST_EXPECT_EQ(t, new_ns->root->mnt.mnt_sb, old_ns->root->mnt.mnt_sb);
	KTEST_EXPECT_NE(t, new_fs->root.mnt, root.mnt);
	KTEST_EXPECT_EQ(t, real_mount(new_fs->root.mnt)->mnt_ns, new_ns);
	KTEST_EXPECT_EQ(t, new_fs->root.dentry, root.dentry);
	KTEST_EXPECT_EQ(t, mounted_sb(new_fs->root.mnt, a), a_sb);

	/* A mount made inside the copy. */
	struct nsproxy *saved = current->nsproxy;
	task_lock(current);
	current->nsproxy = nsp;
	task_unlock(current);
	struct path at_b = {new_fs->root.mnt, b};
	int err = mount_on(&at_b);
	task_lock(current);
	current->nsproxy = saved;
	task_unlock(current);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT(t, mounted_sb(new_fs->root.mnt, b) != nullptr);
	KTEST_EXPECT(t, mounted_sb(root.mnt, b) == nullptr);
	KTEST_EXPECT_EQ(t, new_ns->nr_mounts, old_ns->nr_mounts + 1);

	/* Dropping the copy unmounts its tree, not the original's. */
	put_nsproxy(nsp);
	free_fs_struct(new_fs);
	KTEST_EXPECT_EQ(t, mounted_sb(root.mnt, a), a_sb);

	struct vfsmount *top = lookup_mnt(&at_a);
	KTEST_ASSERT(t, top != nullptr);
	struct path top_path = {top, dget(top->mnt_root)}; /* consumed */
	KTEST_EXPECT_EQ(t, path_umount(&top_path, 0), 0);
}

} // namespace mnt_ns_copy_ktest
