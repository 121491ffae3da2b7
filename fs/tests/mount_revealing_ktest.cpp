// A mount namespace owned by a user namespace may get a fresh instance of
// a file system that shows more than its mounts (proc- or sysfs-like)
// only while a fully visible instance of the same type is mounted in it.
//
// "krevealfs" is ramfs under a type of its own whose fresh instances carry
// the marks of such file systems. Mounted in this namespace and copied
// into namespaces of a new user namespace (which locks what it copies),
// it is visible, read-only-locked, or covered by a locked mount.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/ramfs.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/user_namespace.h>

#include "../mount.h"
#include "ramfs_fixture.h"
#include "testfs.h"

namespace mount_revealing_ktest {
namespace {

struct file_system_type reveal_fs_type = {
	.name = "krevealfs",
	.init_fs_context = ramfs_init_fs_context,
	.kill_sb = ramfs_kill_sb,
};

/* A fresh instance of type on where in the caller's namespace. */
int mount_on(struct file_system_type *type, struct vfsmount *mnt, struct dentry *where, unsigned int mnt_flags)
{
	struct fs_context *fc = fs_context_for_mount(type, 0);
	struct path p = {mnt, where};
	int err;

	if (IS_ERR(fc))
		return PTR_ERR(fc);
	path_get(&p);
	err = do_new_mount_fc(fc, &p, mnt_flags);
	path_put(&p);
	put_fs_context(fc);
	return err;
}

/* The mount on (mnt, where), referenced, or NULL. */
struct vfsmount *mount_at(struct vfsmount *mnt, struct dentry *where)
{
	struct path p = {mnt, where};
	return lookup_mnt(&p);
}

void unmount(struct vfsmount *top)
{
	struct path p = {top, dget(top->mnt_root)}; /* consumed */
	path_umount(&p, 0);
}

/* A copy of the caller's mount namespace owned by a new user namespace. */
struct Unshared {
	struct cred *cred = nullptr;
	struct fs_struct *fs = nullptr;
	struct nsproxy *nsp = nullptr;
	int err = -ENOMEM;

	Unshared()
	{
		cred = prepare_creds();
		fs = copy_fs_struct(current->fs);
		if (!cred || !fs)
			return;
		err = create_user_ns(cred);
		if (!err)
			err = unshare_nsproxy_namespaces(CL_NEW_MNT_NS, &nsp, cred, fs);
	}
	~Unshared()
	{
		if (nsp)
			put_nsproxy(nsp);
		if (fs)
			free_fs_struct(fs);
		if (cred)
			abort_creds(cred);
	}
};

/* mount_too_revealing as seen from nsp's mount namespace. */
bool too_revealing_in(struct nsproxy *nsp, struct super_block *sb, int *flags)
{
	struct nsproxy *saved = current->nsproxy;
	bool r;

	task_lock(current);
	current->nsproxy = nsp;
	task_unlock(current);
	r = mount_too_revealing(sb, flags);
	task_lock(current);
	current->nsproxy = saved;
	task_unlock(current);
	return r;
}

} // namespace

KTEST(mount_revealing, fresh_instances_need_a_fully_visible_one)
{
	static bool registered;
	if (!registered)
		registered = !register_filesystem(&reveal_fs_type);
	KTEST_ASSERT(t, registered);
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path root = current->fs->root;

	/* Fresh instances, attached nowhere: one marked as revealing, one not. */
	struct vfsmount *fresh = vfs_kern_mount(&reveal_fs_type, 0, "krevealfs", nullptr);
	struct vfsmount *plain = vfs_kern_mount(&reveal_fs_type, 0, "krevealfs", nullptr);
	KTEST_ASSERT(t, !IS_ERR(fresh) && !IS_ERR(plain));
	fresh->mnt_sb->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;

	Unshared none;
	KTEST_ASSERT_EQ(t, none.err, 0);

	/* A read-only instance, visible whole. */
	struct dentry *at = testfs_mkdir(root.dentry, "reveal-v");
	KTEST_ASSERT(t, !IS_ERR(at));
	KTEST_ASSERT_EQ(t, mount_on(&reveal_fs_type, root.mnt, at, MNT_READONLY), 0);
	struct vfsmount *v = mount_at(root.mnt, at);
	KTEST_ASSERT(t, v != nullptr);
	Unshared visible;
	KTEST_ASSERT_EQ(t, visible.err, 0);

	/* The same instance with a mount on a directory that has something
	 * in it: the locked copy of that mount hides part of the tree. */
	struct dentry *sub = ramfs_test_mkdir(v->mnt_root, "sub");
	KTEST_ASSERT(t, !IS_ERR(sub));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(sub, "f")));
	KTEST_ASSERT_EQ(t, mount_on(&testfs_fs_type, v, sub, 0), 0);
	Unshared covered;
	KTEST_ASSERT_EQ(t, covered.err, 0);

	struct {
		struct nsproxy *nsp;
		struct super_block *sb;
		int flags;
		bool want;
		int want_flags;
	} cases[] = {
		/* The initial user namespace may mount anything. */
		{current->nsproxy, fresh->mnt_sb, 0, false, 0},
		/* Only file systems marked as revealing are checked. */
		{none.nsp, plain->mnt_sb, 0, false, 0},
		{none.nsp, fresh->mnt_sb, MNT_READONLY, true, MNT_READONLY},
		/* The visible copy is read-only and its atime flags locked: the
		 * new mount must be read-only with the same atime flags, and
		 * inherits both locks. */
		{visible.nsp, fresh->mnt_sb, 0, true, 0},
		{visible.nsp, fresh->mnt_sb, MNT_READONLY | MNT_NOATIME, true, MNT_READONLY | MNT_NOATIME},
		{visible.nsp, fresh->mnt_sb, MNT_READONLY, false, MNT_READONLY | MNT_LOCK_READONLY | MNT_LOCK_ATIME},
		{covered.nsp, fresh->mnt_sb, MNT_READONLY, true, MNT_READONLY},
	};
	for (auto &c : cases) {
		int flags = c.flags;
		KTEST_EXPECT_EQ(t, too_revealing_in(c.nsp, c.sb, &flags), c.want);
		KTEST_EXPECT_EQ(t, flags, c.want_flags);
	}

	struct vfsmount *on_sub = mount_at(v, sub);
	KTEST_ASSERT(t, on_sub != nullptr);
	unmount(on_sub);
	unmount(v);
	kern_unmount(fresh);
	kern_unmount(plain);
}

} // namespace mount_revealing_ktest
