// Mounting in the initial namespace: the root, mounts on directories,
// binds, busy and lazy unmounts, moves and the kernel's internal mounts.
//
// Every case works below a directory of its own in the root file system
// (directories there cannot be removed), mounting fresh "ktestfs"
// instances.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "../mount.h"
#include "testfs.h"

namespace {

/* The caller's root with a new directory name below it; counted. */
int root_dir(const char *name, struct path *out)
{
	struct path root = current->fs->root;
	struct dentry *d = testfs_mkdir(root.dentry, name);

	if (IS_ERR(d))
		return PTR_ERR(d);
	out->mnt = mntget(root.mnt);
	out->dentry = dget(d);
	return 0;
}

/* A fresh ktestfs mounted on where; 0 or an error. */
int mount_testfs(struct path *where)
{
	struct fs_context *fc;
	struct path p;
	int err = testfs_register();

	if (err)
		return err;
	fc = fs_context_for_mount(&testfs_fs_type, 0);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	p = *where;
	path_get(&p);
	err = do_new_mount_fc(fc, &p, 0);
	path_put(&p);
	put_fs_context(fc);
	return err;
}

/* The root of what is mounted on where, counted; NULL if nothing. */
bool mounted_on(const struct path *where, struct path *top)
{
	struct vfsmount *m = lookup_mnt(where);

	if (!m)
		return false;
	top->mnt = m;
	top->dentry = dget(m->mnt_root);
	return true;
}

} // namespace

KTEST(mount, initial_namespace_has_the_root)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;

	KTEST_ASSERT(t, ns != nullptr);
	KTEST_ASSERT(t, ns->root != nullptr);
	KTEST_EXPECT_EQ(t, ns->seq, 2ULL);
	KTEST_EXPECT_STREQ(t, ns->root->mnt.mnt_sb->s_type->name, "rootfs");
	KTEST_EXPECT_STREQ(t, ns->root->mnt_devname, "rootfs");
	KTEST_EXPECT(t, ns->root->mnt.mnt_flags & MNT_LOCKED);
	KTEST_EXPECT(t, ns->root->mnt_ns == ns);
	/* The first mount after tmpfs's internal one. */
	KTEST_EXPECT_EQ(t, ns->root->mnt_id_unique, (1ULL << 31) + 2);
	KTEST_EXPECT(t, current->fs->root.mnt == &ns->root->mnt);
	KTEST_EXPECT(t, current->fs->root.dentry == ns->root->mnt.mnt_root);
}

KTEST(mount, mount_on_a_directory_and_on_top)
{
	struct path dir, top, top2;

	KTEST_ASSERT_EQ(t, root_dir("kt_mount", &dir), 0);
	KTEST_EXPECT(t, !path_is_mountpoint(&dir));
	KTEST_ASSERT_EQ(t, mount_testfs(&dir), 0);
	KTEST_EXPECT(t, path_is_mountpoint(&dir));
	KTEST_ASSERT(t, mounted_on(&dir, &top));
	KTEST_EXPECT_STREQ(t, top.mnt->mnt_sb->s_type->name, "ktestfs");
	KTEST_EXPECT(t, real_mount(top.mnt)->mnt_parent == real_mount(dir.mnt));
	KTEST_EXPECT(t, real_mount(top.mnt)->mnt_mountpoint == dir.dentry);

	/* A second mount on the same place goes on top of the first. */
	KTEST_ASSERT_EQ(t, mount_testfs(&dir), 0);
	KTEST_ASSERT(t, mounted_on(&top, &top2));
	KTEST_EXPECT(t, top2.mnt->mnt_sb != top.mnt->mnt_sb);

	/* The same superblock again on its own root is refused. */
	{
		struct path p = top;
		struct mountpoint *mp;

		path_get(&p);
		mp = lock_mount(&p);
		KTEST_ASSERT(t, !IS_ERR(mp));
		struct mount *again = clone_mnt(real_mount(top2.mnt), top2.mnt->mnt_root, 0);
		KTEST_ASSERT(t, !IS_ERR(again));
		/* lock_mount moved p to the topmost mount's root. */
		KTEST_EXPECT(t, p.mnt == top2.mnt);
		KTEST_EXPECT_EQ(t, do_add_mount(again, mp, &p, 0), -EBUSY);
		unlock_mount(mp);
		path_put(&p);
		mntput(&again->mnt);
	}

	KTEST_EXPECT_EQ(t, path_umount(&top2, 0), 0);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	KTEST_EXPECT(t, !path_is_mountpoint(&dir));
	path_put(&dir);
}

KTEST(mount, bind_shows_the_subtree)
{
	struct path src, dst, top, bound;
	struct dentry *sub, *file;

	KTEST_ASSERT_EQ(t, root_dir("kt_bind_src", &src), 0);
	KTEST_ASSERT_EQ(t, root_dir("kt_bind_dst", &dst), 0);
	KTEST_ASSERT_EQ(t, mount_testfs(&src), 0);
	KTEST_ASSERT(t, mounted_on(&src, &top));
	sub = testfs_mkdir(top.dentry, "sub");
	KTEST_ASSERT(t, !IS_ERR(sub));
	file = testfs_create(sub, "f");
	KTEST_ASSERT(t, !IS_ERR(file));

	struct path from = {top.mnt, sub};
	KTEST_ASSERT_EQ(t, do_loopback(&dst, &from, 0), 0);
	KTEST_ASSERT(t, mounted_on(&dst, &bound));
	KTEST_EXPECT(t, bound.mnt != top.mnt);
	KTEST_EXPECT(t, bound.mnt->mnt_sb == top.mnt->mnt_sb);
	KTEST_EXPECT(t, bound.dentry == sub);

	/* A file cannot cover a directory. */
	struct path from_file = {top.mnt, file};
	KTEST_EXPECT_EQ(t, do_loopback(&dst, &from_file, 0), -ENOTDIR);

	/* The refused bind left dst on the bind mount's root. */
	KTEST_EXPECT(t, dst.mnt == bound.mnt);
	path_put(&dst);
	KTEST_EXPECT_EQ(t, path_umount(&bound, 0), 0);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	path_put(&src);
}

KTEST(mount, umount_is_busy_while_referenced)
{
	struct path dir, top, again;

	KTEST_ASSERT_EQ(t, root_dir("kt_busy", &dir), 0);
	KTEST_ASSERT_EQ(t, mount_testfs(&dir), 0);
	KTEST_ASSERT(t, mounted_on(&dir, &top));

	struct vfsmount *user = mntget(top.mnt);
	path_get(&top);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), -EBUSY);
	KTEST_EXPECT(t, path_is_mountpoint(&dir));
	mntput(user);

	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	KTEST_EXPECT(t, !path_is_mountpoint(&dir));
	KTEST_EXPECT(t, !mounted_on(&dir, &again));
	path_put(&dir);
}

KTEST(mount, lazy_umount_detaches_at_once)
{
	struct path dir, top, again;

	KTEST_ASSERT_EQ(t, root_dir("kt_lazy", &dir), 0);
	KTEST_ASSERT_EQ(t, mount_testfs(&dir), 0);
	KTEST_ASSERT(t, mounted_on(&dir, &top));

	struct mount *m = real_mount(mntget(top.mnt));
	path_get(&top);
	KTEST_EXPECT_EQ(t, path_umount(&top, MNT_DETACH), 0);
	KTEST_EXPECT(t, !mounted_on(&dir, &again));
	/* Gone from the tree, still usable by its holder. */
	KTEST_EXPECT(t, m->mnt_ns == nullptr);
	KTEST_EXPECT(t, m->mnt.mnt_flags & MNT_UMOUNT);
	KTEST_EXPECT(t, !(m->mnt.mnt_flags & MNT_DOOMED));
	KTEST_EXPECT(t, m->mnt.mnt_root->d_sb == m->mnt.mnt_sb);
	path_put(&top);
	mntput(&m->mnt);
	path_put(&dir);
}

KTEST(mount, move_mount_to_another_directory)
{
	struct path a, b, top, moved, again;

	KTEST_ASSERT_EQ(t, root_dir("kt_move_a", &a), 0);
	KTEST_ASSERT_EQ(t, root_dir("kt_move_b", &b), 0);
	KTEST_ASSERT_EQ(t, mount_testfs(&a), 0);
	KTEST_ASSERT(t, mounted_on(&a, &top));

	struct path to = b;
	path_get(&to);
	KTEST_EXPECT_EQ(t, do_move_mount(&top, &to, false), 0);
	path_put(&to);
	KTEST_EXPECT(t, !mounted_on(&a, &again));
	KTEST_ASSERT(t, mounted_on(&b, &moved));
	KTEST_EXPECT(t, moved.mnt == top.mnt);
	KTEST_EXPECT(t, real_mount(moved.mnt)->mnt_mountpoint == b.dentry);

	/* A mount cannot go below itself. */
	struct dentry *inside = testfs_mkdir(moved.dentry, "in");
	KTEST_ASSERT(t, !IS_ERR(inside));
	struct path into = {moved.mnt, inside};
	path_get(&into);
	KTEST_EXPECT_EQ(t, do_move_mount(&moved, &into, false), -ELOOP);
	path_put(&into);

	path_put(&moved);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	path_put(&a);
	path_put(&b);
}

KTEST(mount, internal_mount_outlives_user_references)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct vfsmount *mnt = kern_mount(&testfs_fs_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct mount *m = real_mount(mnt);
	KTEST_EXPECT(t, m->mnt_ns == MNT_NS_INTERNAL);
	KTEST_EXPECT(t, mnt->mnt_flags & MNT_INTERNAL);
	KTEST_EXPECT(t, !is_mounted(mnt));
	KTEST_EXPECT_STREQ(t, m->mnt_devname, "ktestfs");

	/* A user's get/put pair leaves it alive. */
	mntput(mntget(mnt));
	KTEST_EXPECT(t, !(mnt->mnt_flags & MNT_DOOMED));
	KTEST_EXPECT_EQ(t, mnt_get_count(m), 1);
	kern_unmount(mnt);
	kern_unmount((struct vfsmount *)ERR_PTR(-ENOMEM));
}

KTEST(mount, mount_from_context_needs_a_tree)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct fs_context *fc = fs_context_for_mount(&testfs_fs_type, 0);

	KTEST_ASSERT(t, !IS_ERR(fc));
	KTEST_EXPECT(t, vfs_create_mount(fc) == ERR_PTR(-EINVAL));
	put_fs_context(fc);

	/* Without a source the mount is named "none". */
	fc = fs_context_for_mount(&testfs_fs_type, 0);
	KTEST_ASSERT(t, !IS_ERR(fc));
	struct vfsmount *mnt = fc_mount(fc);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_EXPECT_STREQ(t, real_mount(mnt)->mnt_devname, "none");
	put_fs_context(fc);
	mntput(mnt);
}
