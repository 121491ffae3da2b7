// The mount call's operations on kernel strings, the unmount flags, the
// root exchange and the start-up file operations.
//
// Every case works below a directory of its own in the root file system
// and mounts fresh ramfs instances there.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/ramfs.h>
#include <korvu/shmem_fs.h>
#include <korvu/init.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "../mount.h"

namespace {

/* name resolved (following links) into *p; 0 or the error. */
int lookup(const char *name, struct path *p) { return kern_path(name, LOOKUP_FOLLOW, p); }

/* The flags of the mount whose root is at name; -1 if none is. */
int mnt_flags_at(const char *name)
{
	struct path p;
	int flags = -1;

	if (lookup(name, &p))
		return -1;
	if (path_mounted(&p))
		flags = p.mnt->mnt_flags;
	path_put(&p);
	return flags;
}

struct super_block *sb_at(const char *name)
{
	struct path p;
	struct super_block *sb;

	if (lookup(name, &p))
		return nullptr;
	sb = p.dentry->d_sb;
	path_put(&p);
	return sb;
}

/* A fresh ramfs on dir (made first). */
int mount_ramfs(const char *dir, unsigned long flags = 0)
{
	int err = init_mkdir(dir, 0755);

	if (err && err != -EEXIST)
		return err;
	return init_mount("none", dir, "ramfs", flags, nullptr);
}

bool exists(const char *name)
{
	struct path p;

	if (lookup(name, &p))
		return false;
	path_put(&p);
	return true;
}

} // namespace

KTEST(mount_calls, new_mount_remount_and_unmount)
{
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_mc", 0755), 0);
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_mc/a", MS_NOATIME | MS_NODEV), 0);
	struct super_block *sb = sb_at("/kt_mc/a");
	KTEST_ASSERT(t, sb && sb != sb_at("/"));
	KTEST_EXPECT_EQ(t, sb->s_magic, (unsigned long)RAMFS_MAGIC);
	KTEST_EXPECT_EQ(t, mnt_flags_at("/kt_mc/a") & (MNT_NOATIME | MNT_RELATIME | MNT_NODEV),
			MNT_NOATIME | MNT_NODEV);
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_mc/a/d", 0755), 0);

	/* A remount of the superblock read-only stops every writer on it. */
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_mc/a", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KTEST_EXPECT(t, sb->s_flags & SB_RDONLY);
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_mc/a/e", 0755), -EROFS);
	/* No atime flag given: the mount keeps noatime. */
	KTEST_EXPECT_EQ(t, mnt_flags_at("/kt_mc/a") & (MNT_NOATIME | MNT_RELATIME), MNT_NOATIME);
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_mc/a", nullptr, MS_REMOUNT, nullptr), 0);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_mc/a/e", 0755), 0);

	/* With MS_BIND only the mount changes, never the superblock. */
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_mc/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	KTEST_EXPECT(t, mnt_flags_at("/kt_mc/a") & MNT_READONLY);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_mc/a/f", 0755), -EROFS);
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_mc/a", nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME, nullptr), 0);
	KTEST_EXPECT_EQ(t, mnt_flags_at("/kt_mc/a") & (MNT_READONLY | MNT_NOATIME | MNT_RELATIME), 0);
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_mc/a/f", 0755), 0);

	/* Only the root of a mount can be remounted. */
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_mc/a/d", nullptr, MS_REMOUNT, nullptr), -EINVAL);

	/* Busy while someone holds it; gone once released. */
	struct path held;
	KTEST_ASSERT_EQ(t, lookup("/kt_mc/a/d", &held), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_mc/a", 0), -EBUSY);
	KTEST_EXPECT(t, exists("/kt_mc/a/d"));
	path_put(&held);
	KTEST_EXPECT_EQ(t, init_umount("/kt_mc/a", 0), 0);
	KTEST_EXPECT(t, !exists("/kt_mc/a/d"));
	KTEST_EXPECT_EQ(t, init_umount("/kt_mc/a", 0), -EINVAL);
}

KTEST(mount_calls, flags_are_checked_first)
{
	static const struct {
		const char *type;
		unsigned long flags;
		int expect;
	} cases[] = {
		{nullptr, 0x80000000UL, -EINVAL},			/* MS_NOUSER */
		{nullptr, 0x100000000UL, -EINVAL},		/* above 32 bits */
		{nullptr, MS_SHARED | MS_PRIVATE, -EINVAL},	/* two propagation types */
		{nullptr, MS_SLAVE | MS_NOSUID, -EINVAL},	/* a stray flag */
		{nullptr, 0, -EINVAL},				/* a new mount needs a type */
		{"kt_no_such_fs", 0, -ENODEV},
		/* The magic in the upper half leaves only the low 16 bits. */
		{nullptr, MS_MGC_VAL | MS_PRIVATE | MS_SILENT, -EINVAL},
		{nullptr, 0xC0EE0000UL | MS_REMOUNT | MS_BIND | MS_RDONLY, -EINVAL},
		{nullptr, MS_MGC_VAL | MS_REMOUNT | MS_BIND | MS_RDONLY, 0},
		{nullptr, MS_BIND, -EINVAL},			/* a bind needs a source */
		{nullptr, MS_MOVE, -EINVAL},
	};

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_mf"), 0);
	for (const auto &c : cases) {
		struct path p;

		KTEST_ASSERT_EQ(t, lookup("/kt_mf", &p), 0);
		KTEST_EXPECT_EQ(t, path_mount(nullptr, &p, c.type, c.flags, nullptr), c.expect);
		path_put(&p);
	}
	KTEST_EXPECT(t, mnt_flags_at("/kt_mf") & MNT_READONLY);

	/* Unknown unmount flags fail before the name is looked at. */
	KTEST_EXPECT_EQ(t, ksys_umount((char *)"/kt_mf", 0x10), -EINVAL);
	KTEST_EXPECT_EQ(t, init_umount("/kt_mf", 0), 0);
}

KTEST(mount_calls, propagation_types)
{
	static const struct {
		unsigned long flags;
		bool shared, unbindable, slave;
	} steps[] = {
		{MS_SHARED | MS_REC, true, false, false},
		{MS_SLAVE | MS_REC, false, false, false}, /* no peer left: no master */
		{MS_SHARED, true, false, false},
		{MS_UNBINDABLE | MS_REC, false, true, false},
		{MS_PRIVATE | MS_REC, false, false, false},
	};

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_pt"), 0);
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_pt/child"), 0);
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_pt", nullptr, s.flags, nullptr), 0);
		static const char *const names[] = {"/kt_pt", "/kt_pt/child"};
		for (const char *name : names) {
			int f = mnt_flags_at(name);
			bool applies = (s.flags & MS_REC) || strcmp(name, "/kt_pt") == 0;
			if (!applies)
				continue;
			KTEST_EXPECT_EQ(t, !!(f & MNT_SHARED), s.shared);
			KTEST_EXPECT_EQ(t, !!(f & MNT_UNBINDABLE), s.unbindable);
		}
	}

	/* A bind of the shared parent makes a peer; the slave then follows. */
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_pt", nullptr, MS_SHARED, nullptr), 0);
	KTEST_EXPECT_EQ(t, mount_ramfs("/kt_pt2"), 0);
	KTEST_EXPECT_EQ(t, init_mkdir("/kt_pt/peer", 0755), 0);
	KTEST_EXPECT_EQ(t, init_mount("/kt_pt", "/kt_pt2", nullptr, MS_BIND, nullptr), 0);
	struct path a, b;
	KTEST_ASSERT_EQ(t, lookup("/kt_pt2", &b), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_pt", &a), 0);
	KTEST_EXPECT(t, peers(real_mount(a.mnt), real_mount(b.mnt)));
	path_put(&b);
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_pt2", nullptr, MS_SLAVE, nullptr), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_pt2", &b), 0);
	KTEST_EXPECT(t, real_mount(b.mnt)->mnt_master == real_mount(a.mnt));
	/* A mount under the master shows up on the slave. */
	KTEST_EXPECT_EQ(t, mount_ramfs("/kt_pt/peer"), 0);
	KTEST_EXPECT(t, mnt_flags_at("/kt_pt2/peer") >= 0);
	path_put(&a);
	path_put(&b);

	KTEST_EXPECT_EQ(t, init_umount("/kt_pt2", MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pt2", MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, init_mount(nullptr, "/kt_pt", nullptr, MS_PRIVATE | MS_REC, nullptr), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pt", MNT_DETACH), 0);
}

KTEST(mount_calls, bind_and_move)
{
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_bm"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_bm/sub", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_bm/sub/f", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_bm_b", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_bm_c", 0755), 0);

	KTEST_EXPECT_EQ(t, init_mount("", "/kt_bm_b", nullptr, MS_BIND, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, init_mount("/kt_bm/nothing", "/kt_bm_b", nullptr, MS_BIND, nullptr), -ENOENT);
	KTEST_ASSERT_EQ(t, init_mount("/kt_bm/sub", "/kt_bm_b", nullptr, MS_BIND, nullptr), 0);
	KTEST_EXPECT(t, exists("/kt_bm_b/f"));
	KTEST_EXPECT_EQ(t, sb_at("/kt_bm_b/f"), sb_at("/kt_bm/sub/f"));

	/* Only the root of a mount moves. */
	KTEST_EXPECT_EQ(t, init_mount("/kt_bm_b/f", "/kt_bm_c", nullptr, MS_MOVE, nullptr), -EINVAL);
	KTEST_ASSERT_EQ(t, init_mount("/kt_bm_b", "/kt_bm_c", nullptr, MS_MOVE, nullptr), 0);
	KTEST_EXPECT(t, exists("/kt_bm_c/f"));
	KTEST_EXPECT(t, !exists("/kt_bm_b/f"));

	KTEST_EXPECT_EQ(t, init_umount("/kt_bm_c", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_bm", 0), 0);
}

KTEST(mount_calls, expire_marks_then_unmounts)
{
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_ex"), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE | MNT_DETACH), -EINVAL);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE), 0);
	KTEST_EXPECT_EQ(t, mnt_flags_at("/kt_ex"), -1);

	/* A use between the two calls clears the mark; one in progress makes
	 * it busy. */
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_ex"), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT(t, mnt_flags_at("/kt_ex") >= 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE), -EAGAIN);
	struct path held;
	KTEST_ASSERT_EQ(t, lookup("/kt_ex", &held), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", MNT_EXPIRE), -EBUSY);
	path_put(&held);
	KTEST_EXPECT_EQ(t, init_umount("/kt_ex", 0), 0);
}

KTEST(mount_calls, lazy_unmount_of_a_busy_mount)
{
	struct path held;

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_lz"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_lz/d", 0755), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_lz/d", &held), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_lz", 0), -EBUSY);
	KTEST_EXPECT_EQ(t, init_umount("/kt_lz", MNT_DETACH), 0);
	KTEST_EXPECT(t, !exists("/kt_lz/d"));
	/* The holder still reaches its files. */
	KTEST_EXPECT(t, d_is_dir(held.dentry));
	KTEST_EXPECT_EQ(t, real_mount(held.mnt)->mnt_ns, nullptr);
	path_put(&held);
}

KTEST(mount_calls, pivot_root_into_a_ramfs_and_back)
{
	struct path saved_root, saved_pwd, new_root, put_old;

	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_pv"), 0);
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_pv/new"), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_pv/new/old", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_pv/new/sub", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_pv/x", 0755), 0);
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_pv/y"), 0);
	struct super_block *a = sb_at("/kt_pv"), *b = sb_at("/kt_pv/new");

	/* The root of the name space has no parent: nothing replaces it. */
	KTEST_ASSERT_EQ(t, lookup("/kt_pv/new", &new_root), 0);
	KTEST_ASSERT_EQ(t, lookup("/kt_pv/new/old", &put_old), 0);
	KTEST_EXPECT_EQ(t, path_pivot_root(&new_root, &put_old), -EINVAL);
	path_put(&new_root);
	path_put(&put_old);

	get_fs_root(current->fs, &saved_root);
	saved_pwd = current->fs->pwd;
	path_get(&saved_pwd);
	KTEST_ASSERT_EQ(t, init_chroot("/kt_pv"), 0);
	KTEST_ASSERT_EQ(t, init_chdir("/"), 0);

	static const struct {
		const char *new_root, *put_old;
		int expect;
	} refused[] = {
		{"/", "/x", -EBUSY},		/* new_root is the root itself */
		{"/new", "/", -EBUSY},		/* put_old on the root mount */
		{"/new", "/y", -EINVAL},	/* put_old not below new_root */
		{"/new/sub", "/new/old", -EINVAL}, /* new_root not a mount root */
	};
	for (const auto &c : refused) {
		KTEST_ASSERT_EQ(t, lookup(c.new_root, &new_root), 0);
		KTEST_ASSERT_EQ(t, lookup(c.put_old, &put_old), 0);
		KTEST_EXPECT_EQ(t, path_pivot_root(&new_root, &put_old), c.expect);
		path_put(&new_root);
		path_put(&put_old);
	}
	KTEST_EXPECT_EQ(t, sb_at("/"), a);

	KTEST_ASSERT_EQ(t, lookup("/new", &new_root), 0);
	KTEST_ASSERT_EQ(t, lookup("/new/old", &put_old), 0);
	KTEST_EXPECT_EQ(t, path_pivot_root(&new_root, &put_old), 0);
	path_put(&new_root);
	path_put(&put_old);
	/* The root and working directory moved; the old root sits on /old. */
	KTEST_EXPECT_EQ(t, sb_at("/"), b);
	KTEST_EXPECT_EQ(t, current->fs->pwd.dentry->d_sb, b);
	KTEST_EXPECT_EQ(t, sb_at("/old"), a);
	KTEST_EXPECT(t, exists("/old/x"));

	/* And back. */
	KTEST_ASSERT_EQ(t, lookup("/old", &new_root), 0);
	KTEST_ASSERT_EQ(t, lookup("/old/new", &put_old), 0);
	KTEST_EXPECT_EQ(t, path_pivot_root(&new_root, &put_old), 0);
	path_put(&new_root);
	path_put(&put_old);
	KTEST_EXPECT_EQ(t, sb_at("/"), a);
	KTEST_EXPECT_EQ(t, sb_at("/new"), b);

	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	KTEST_EXPECT_EQ(t, sb_at("/kt_pv/new/sub"), b);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pv/new", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pv/y", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pv", 0), 0);
}

KTEST(init_fs, nodes_links_and_names)
{
	struct kstat st;

	KTEST_ASSERT_EQ(t, init_mkdir("/kt_if", 0755), 0);
	/* Only device nodes, FIFOs and sockets: before anything is looked up. */
	KTEST_EXPECT_EQ(t, init_mknod("/kt_if/nodir/reg", S_IFREG | 0644, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, init_mknod("/kt_if/nodir/dir", S_IFDIR | 0755, 0), -EINVAL);

	/* The device number arrives in the user's encoding. */
	KTEST_ASSERT_EQ(t, init_mknod("/kt_if/blk", S_IFBLK | 0600, new_encode_dev(MKDEV(259, 0x12345))), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_if/blk", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.rdev, MKDEV(259, 0x12345));
	KTEST_EXPECT(t, S_ISBLK(st.mode));
	KTEST_ASSERT_EQ(t, init_mknod("/kt_if/fifo", S_IFIFO | 0600, 0x1234), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_if/fifo", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.rdev, 0u);

	KTEST_ASSERT_EQ(t, init_symlink("fifo", "/kt_if/link"), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_if/link", &st, AT_SYMLINK_NOFOLLOW), 0);
	KTEST_EXPECT(t, S_ISLNK(st.mode));
	KTEST_ASSERT_EQ(t, init_stat("/kt_if/link", &st, 0), 0);
	KTEST_EXPECT(t, S_ISFIFO(st.mode));

	KTEST_ASSERT_EQ(t, init_link("/kt_if/fifo", "/kt_if/hard"), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_if/fifo", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.nlink, 2u);
	KTEST_EXPECT_EQ(t, init_link("/kt_if/fifo", "/kt_if/hard"), -EEXIST);

	/* Links never cross mounts. */
	KTEST_ASSERT_EQ(t, mount_ramfs("/kt_if/m"), 0);
	KTEST_EXPECT_EQ(t, init_link("/kt_if/fifo", "/kt_if/m/hard"), -EXDEV);

	KTEST_EXPECT_EQ(t, init_unlink("/kt_if/hard"), 0);
	KTEST_EXPECT_EQ(t, init_unlink("/kt_if/hard"), -ENOENT);
	KTEST_EXPECT_EQ(t, init_rmdir("/kt_if/m"), -EBUSY);
	KTEST_EXPECT_EQ(t, init_umount("/kt_if/m", 0), 0);
	KTEST_EXPECT_EQ(t, init_rmdir("/kt_if/m"), 0);
	KTEST_EXPECT_EQ(t, init_rmdir("/kt_if"), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, init_eaccess("/kt_if/blk"), 0);
	KTEST_EXPECT_EQ(t, init_eaccess("/kt_if/none"), -ENOENT);
}

KTEST(init_fs, chdir_and_chroot)
{
	struct path saved_root, saved_pwd;

	KTEST_ASSERT_EQ(t, init_mkdir("/kt_cd", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_cd/in", 0755), 0);
	KTEST_ASSERT_EQ(t, init_mknod("/kt_cd/fifo", S_IFIFO | 0600, 0), 0);
	KTEST_EXPECT_EQ(t, init_chdir("/kt_cd/fifo"), -ENOTDIR);
	KTEST_EXPECT_EQ(t, init_chroot("/kt_cd/none"), -ENOENT);

	get_fs_root(current->fs, &saved_root);
	saved_pwd = current->fs->pwd;
	path_get(&saved_pwd);

	KTEST_ASSERT_EQ(t, init_chdir("/kt_cd"), 0);
	KTEST_EXPECT(t, exists("in"));
	KTEST_EXPECT_EQ(t, init_mkdir("rel", 0700), 0);
	KTEST_EXPECT(t, exists("/kt_cd/rel"));
	KTEST_ASSERT_EQ(t, init_chroot("."), 0);
	KTEST_EXPECT(t, exists("/in"));
	KTEST_EXPECT(t, !exists("/kt_cd"));
	/* ".." stops at the new root. */
	KTEST_EXPECT(t, exists("/../../in"));

	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	KTEST_EXPECT(t, exists("/kt_cd/in"));
}

KTEST(init_fs, owner_mode_and_times)
{
	struct kstat st;
	struct timespec64 ts[2] = {{.tv_sec = 1000, .tv_nsec = 5}, {.tv_sec = 2000, .tv_nsec = 7}};

	KTEST_ASSERT_EQ(t, init_mkdir("/kt_om", 0700), 0);
	KTEST_ASSERT_EQ(t, init_mknod("/kt_om/fifo", S_IFIFO | 0600, 0), 0);
	KTEST_ASSERT_EQ(t, init_symlink("fifo", "/kt_om/link"), 0);

	KTEST_EXPECT_EQ(t, init_chmod("/kt_om/link", 04751), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/fifo", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFIFO | 04751));

	/* Through the link, then of the link itself. */
	KTEST_EXPECT_EQ(t, init_chown("/kt_om/link", 12, 34, 0), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/fifo", &st, 0), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(st.uid), 12u);
	KTEST_EXPECT_EQ(t, __kgid_val(st.gid), 34u);
	KTEST_EXPECT_EQ(t, init_chown("/kt_om/link", 56, 78, AT_SYMLINK_NOFOLLOW), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/link", &st, AT_SYMLINK_NOFOLLOW), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(st.uid), 56u);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/fifo", &st, 0), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(st.uid), 12u);

	/* Times are set on the name itself, never through a link. */
	char link[] = "/kt_om/link";
	KTEST_EXPECT_EQ(t, init_utimes(link, ts), 0);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/link", &st, AT_SYMLINK_NOFOLLOW), 0);
	KTEST_EXPECT_EQ(t, st.atime.tv_sec, 1000);
	KTEST_EXPECT_EQ(t, st.mtime.tv_sec, 2000);
	KTEST_ASSERT_EQ(t, init_stat("/kt_om/fifo", &st, 0), 0);
	KTEST_EXPECT_NE(t, st.mtime.tv_sec, 2000);

	char none[] = "/kt_om/none";
	KTEST_EXPECT_EQ(t, init_utimes(none, ts), -ENOENT);
	KTEST_EXPECT_EQ(t, init_chmod("/kt_om/none", 0600), -ENOENT);
}

/* rootfs is a tmpfs unless the command line names a root of its own and
 * no tmpfs among the root's types. */
KTEST(init_fs, rootfs_type_follows_the_command_line)
{
	const char *cmd = saved_command_line;
	const char *types = strstr(cmd, "rootfstype=");
	bool named_root = strstr(cmd, "root=") != nullptr || types;
	bool tmpfs = !named_root || (types && strstr(types, "tmpfs"));
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct super_block *sb = ns->root->mnt.mnt_sb;

	KTEST_EXPECT_STREQ(t, sb->s_type->name, "rootfs");
	KTEST_EXPECT_EQ(t, sb->s_magic, tmpfs ? (unsigned long)TMPFS_MAGIC : (unsigned long)RAMFS_MAGIC);
	printk(KERN_INFO "ktest: rootfs magic %#lx\n", sb->s_magic);
}
