// Automounted mounts grafted by finish_automount and taken away by the
// two-pass expiry; the usage queries; file-system pins killed once while
// a second killer waits.
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_pin.h>
#include <korvu/fs_struct.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/sched.h>

#include "../mount.h"
#include "testfs.h"

namespace automount_ktest {

/* The mount on where, with a reference, or NULL. */
static struct vfsmount *mounted(const struct path *where) { return lookup_mnt(where); }

/* An automount point: a directory in a fresh ktestfs mounted on name in
 * the root directory (automounted mounts take their parent's flags, and
 * the initial root mount is locked). The mount holds a reference. */
static struct path point(struct ktest *t, const char *name)
{
	struct path root = current->fs->root;
	struct dentry *d = testfs_mkdir(root.dentry, name);
	struct path at = {root.mnt, d};
	struct fs_context *fc = fs_context_for_mount(&testfs_fs_type, 0);

	KTEST_EXPECT(t, !IS_ERR(d) && !IS_ERR(fc));
	path_get(&at);
	KTEST_EXPECT_EQ(t, do_new_mount_fc(fc, &at, 0), 0);
	path_put(&at);
	put_fs_context(fc);
	struct vfsmount *base = mounted(&at);
	KTEST_EXPECT(t, base != nullptr);
	return {base, testfs_mkdir(base->mnt_root, "point")};
}

/* Unmounts the mount point() made, and what is below it. */
static void unmount_base(struct ktest *t, struct path *where)
{
	struct path top = {where->mnt, where->mnt->mnt_root};

	dget(top.dentry);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
}

/* A new instance with the two references an automount hands back. */
static struct vfsmount *automount_candidate(void)
{
	struct vfsmount *m = testfs_kern_mount();

	if (!IS_ERR(m))
		mntget(m);
	return m;
}

KTEST(mount, automount_expiry_needs_two_passes_without_use)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path where = point(t, "automount-expiry");
	LIST_HEAD(expiry);

	struct vfsmount *m = automount_candidate();
	KTEST_ASSERT(t, !IS_ERR(m));
	mnt_set_expiry(m, &expiry);
	KTEST_ASSERT_EQ(t, finish_automount(m, &where), 0);
	struct vfsmount *seen = mounted(&where);
	KTEST_ASSERT(t, seen == m);
	KTEST_EXPECT(t, seen->mnt_flags & MNT_SHRINKABLE);
	mntput(seen);

	/* First pass marks; a use clears the mark, so the second pass keeps
	 * it. */
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, !list_empty(&expiry));
	mntput(mntget(m));
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, !list_empty(&expiry));

	/* In use across passes (an open file would hold this): never. */
	struct vfsmount *held = mntget(m);
	mark_mounts_for_expiry(&expiry);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, !list_empty(&expiry));
	KTEST_EXPECT(t, mounted(&where) == m);
	mntput(m); /* the lookup's */
	mntput(held);

	/* Two passes with no use in between unmount it. */
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, !list_empty(&expiry));
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, list_empty(&expiry));
	KTEST_EXPECT(t, mounted(&where) == nullptr);
	unmount_base(t, &where);
}

KTEST(mount, automount_point_already_mounted_or_on_itself)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path where = point(t, "automount-race");

	/* A concurrent walker mounted first: the case's mount is dropped,
	 * and the walk goes on (0). */
	struct vfsmount *first = automount_candidate();
	KTEST_ASSERT(t, !IS_ERR(first));
	KTEST_ASSERT_EQ(t, finish_automount(first, &where), 0);
	struct vfsmount *second = automount_candidate();
	KTEST_ASSERT(t, !IS_ERR(second));
	KTEST_EXPECT_EQ(t, finish_automount(second, &where), 0);
	struct vfsmount *seen = mounted(&where);
	KTEST_EXPECT(t, seen == first);

	/* A file system's root mounted on itself. */
	struct path self = {first, first->mnt_root};
	mntget(first);
	mntget(first);
	KTEST_EXPECT_EQ(t, finish_automount(first, &self), -ELOOP);

	/* Nothing and errors pass through. */
	KTEST_EXPECT_EQ(t, finish_automount(nullptr, &where), 0);
	KTEST_EXPECT_EQ(t, finish_automount((struct vfsmount *)ERR_PTR(-EIO), &where), -EIO);

	struct path top = {seen, seen->mnt_root};
	path_get(&top);
	mntput(seen);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	KTEST_EXPECT(t, mounted(&where) == nullptr);
	unmount_base(t, &where);
}

KTEST(mount, automount_may_umount_tree_counts_the_tree)
{
	KTEST_ASSERT_EQ(t, testfs_register(), 0);
	struct path where = point(t, "automount-tree");

	/* Three mounts, each below the one before. */
	struct vfsmount *m[3];
	struct path at = where;
	for (int i = 0; i < 3; i++) {
		m[i] = automount_candidate();
		KTEST_ASSERT(t, !IS_ERR(m[i]));
		KTEST_ASSERT_EQ(t, finish_automount(m[i], &at), 0);
		struct dentry *d = testfs_mkdir(m[i]->mnt_root, "below");
		KTEST_ASSERT(t, !IS_ERR(d));
		at = {m[i], d};
	}
	/* The caller's reference on the root plus the parents' ones. */
	struct vfsmount *root = mounted(&where);
	KTEST_ASSERT(t, root == m[0]);
	KTEST_EXPECT_EQ(t, may_umount_tree(root), 1);
	/* More users than two references per mount make it busy. */
	for (int i = 0; i < 3; i++)
		mntget(m[2]);
	KTEST_EXPECT_EQ(t, may_umount_tree(root), 0);
	for (int i = 0; i < 3; i++)
		mntput(m[2]);
	KTEST_EXPECT_EQ(t, may_umount_tree(root), 1);

	/* A mount with children is busy; a leaf only when used beyond the
	 * caller's reference. */
	KTEST_EXPECT_EQ(t, may_umount(root), 0);
	struct vfsmount *leaf = mntget(m[2]);
	KTEST_EXPECT_EQ(t, may_umount(leaf), 1);
	struct vfsmount *user = mntget(m[2]);
	KTEST_EXPECT_EQ(t, may_umount(leaf), 0);
	mntput(user);
	mntput(leaf);

	/* Unmounting the root shrinks its unused automounted children
	 * first. */
	struct path top = {root, root->mnt_root};
	path_get(&top);
	mntput(root);
	KTEST_EXPECT_EQ(t, path_umount(&top, 0), 0);
	KTEST_EXPECT(t, mounted(&where) == nullptr);
	unmount_base(t, &where);
}

/* A pin whose kill waits until told to go on. */
struct slow_pin {
	struct fs_pin pin;
	struct completion entered;
	struct completion go;
	atomic_t kills;
};

static void slow_kill(struct fs_pin *p)
{
	struct slow_pin *sp = container_of(p, struct slow_pin, pin);

	atomic_inc(&sp->kills);
	complete(&sp->entered);
	wait_for_completion(&sp->go);
	pin_remove(p);
}

struct killer {
	struct fs_pin *pin;
	struct completion done;
};

static int killer_thread(void *data)
{
	struct killer *k = static_cast<struct killer *>(data);

	rcu_read_lock();
	pin_kill(k->pin);
	complete(&k->done);
	return 0;
}

KTEST(mount, pin_second_killer_waits_for_the_first)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	static struct slow_pin sp;
	init_fs_pin(&sp.pin, slow_kill);
	init_completion(&sp.entered);
	init_completion(&sp.go);
	atomic_set(&sp.kills, 0);
	pin_insert(&sp.pin, mnt);
	KTEST_EXPECT(t, !hlist_empty(&mnt->mnt_sb->s_pins));

	static struct killer a, b;
	a.pin = b.pin = &sp.pin;
	init_completion(&a.done);
	init_completion(&b.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(killer_thread, &a, "pin-kill-a")));
	KTEST_ASSERT(t, wait_for_completion_timeout(&sp.entered, 30 * HZ) != 0);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(killer_thread, &b, "pin-kill-b")));
	/* The second cannot finish while kill runs. */
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&b.done, HZ / 10), 0UL);
	complete(&sp.go);
	KTEST_EXPECT(t, wait_for_completion_timeout(&a.done, 30 * HZ) != 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&b.done, 30 * HZ) != 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sp.kills), 1);
	KTEST_EXPECT_EQ(t, sp.pin.done, 1);
	KTEST_EXPECT(t, hlist_empty(&mnt->mnt_sb->s_pins));
	KTEST_EXPECT(t, hlist_empty(&real_mount(mnt)->mnt_pins));

	/* A removed pin is left alone. */
	rcu_read_lock();
	pin_kill(&sp.pin);
	KTEST_EXPECT_EQ(t, atomic_read(&sp.kills), 1);
	mntput(mnt);
}

static int quick_kills;

static void quick_kill(struct fs_pin *p)
{
	quick_kills++;
	pin_remove(p);
}

KTEST(mount, pin_mount_and_superblock_kill_every_pin)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	static struct fs_pin p[3];
	quick_kills = 0;
	for (auto &pin : p) {
		init_fs_pin(&pin, quick_kill);
		pin_insert(&pin, mnt);
	}
	mnt_pin_kill(real_mount(mnt));
	KTEST_EXPECT_EQ(t, quick_kills, 3);
	KTEST_EXPECT(t, hlist_empty(&mnt->mnt_sb->s_pins));

	for (auto &pin : p) {
		init_fs_pin(&pin, quick_kill);
		pin_insert(&pin, mnt);
	}
	group_pin_kill(&mnt->mnt_sb->s_pins);
	KTEST_EXPECT_EQ(t, quick_kills, 6);
	KTEST_EXPECT(t, hlist_empty(&real_mount(mnt)->mnt_pins));
	mntput(mnt);
}

} // namespace automount_ktest
