// A namespace of hand-made directory trees for host tests of the mount
// code: stand-in superblocks (no file system behind them) whose trees are
// mounted, bound and unmounted through the real tree-changing code.
#pragma once

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/nsproxy.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/task_work.h>
#include <korvu/user_namespace.h>

#include <korvu/mnt_namespace.h>

#include "../mount.h"

namespace mount_fixture {

// Far above anything a test takes, so no put frees a hand-made dentry.
constexpr int kPinned = 1 << 20;

class MountTreeTest : public ::testing::Test {
protected:
	struct file_system_type type_ = {};
	std::vector<struct super_block *> sbs_;
	std::vector<struct dentry *> dentries_;
	struct mnt_namespace *ns_ = nullptr;
	struct mnt_namespace *saved_ns_ = nullptr;
	struct mount *root_ = nullptr;
	struct dentry *x_ = nullptr, *y_ = nullptr, *z_ = nullptr, *w_ = nullptr;

	void SetUp() override
	{
		type_.name = "handfs";
		mnt_init_caches();
		saved_ns_ = current->nsproxy->mnt_ns;
		ns_ = alloc_mnt_ns(&init_user_ns, false);
		ASSERT_FALSE(IS_ERR(ns_));
		root_ = NewMount();
		ns_->root = root_;
		mnt_add_to_ns(ns_, root_);
		ns_->nr_mounts = 1;
		current->nsproxy->mnt_ns = ns_;
		x_ = Dir(root_->mnt.mnt_root, "x");
		y_ = Dir(root_->mnt.mnt_root, "y");
		z_ = Dir(root_->mnt.mnt_root, "z");
		w_ = Dir(root_->mnt.mnt_root, "w");
	}

	void TearDown() override
	{
		put_mnt_ns(ns_);
		current->nsproxy->mnt_ns = saved_ns_;
		// Final puts of the unmounted records run as task work, their
		// memory goes after a grace period.
		task_work_run();
		rcu_barrier();
		for (struct super_block *sb : sbs_)
			EXPECT_TRUE(list_empty(&sb->s_mounts));
		for (struct dentry *d : dentries_)
			delete d;
		for (struct super_block *sb : sbs_)
			delete sb;
	}

	struct dentry *NewDentry(struct dentry *parent, const char *name, struct super_block *sb)
	{
		struct dentry *d = new dentry{};

		d->d_parent = parent ? parent : d;
		d->d_name = QSTR_INIT(name, (u32)strlen(name));
		d->d_sb = sb;
		d->d_flags = D_DIRECTORY_TYPE;
		spin_lock_init(&d->d_lock);
		d->d_lockref.count = kPinned;
		// Hashed, as a live directory is.
		if (parent)
			d->d_hash.pprev = &d->d_hash.next;
		dentries_.push_back(d);
		return d;
	}

	struct dentry *Dir(struct dentry *parent, const char *name)
	{
		return NewDentry(parent, name, parent->d_sb);
	}

	// A fresh instance with directories "a" and "b" below its root.
	struct mount *NewMount()
	{
		struct super_block *sb = new super_block{};

		INIT_LIST_HEAD(&sb->s_mounts);
		atomic_set(&sb->s_active, kPinned);
		sb->s_type = &type_;
		sb->s_user_ns = &init_user_ns;
		sbs_.push_back(sb);
		sb->s_root = NewDentry(nullptr, "/", sb);
		Dir(sb->s_root, "a");
		Dir(sb->s_root, "b");

		struct mount *m = alloc_vfsmnt("handfs");
		EXPECT_NE(m, nullptr);
		atomic_inc(&sb->s_active);
		m->mnt.mnt_sb = sb;
		m->mnt.mnt_root = dget(sb->s_root);
		m->mnt_mountpoint = m->mnt.mnt_root;
		m->mnt_parent = m;
		lock_mount_hash();
		list_add_tail(&m->mnt_instance, &sb->s_mounts);
		unlock_mount_hash();
		return m;
	}

	// The directory name of a mount's root.
	struct dentry *In(struct mount *m, const char *name)
	{
		for (struct dentry *d : dentries_)
			if (d->d_parent == m->mnt.mnt_root && d != d->d_parent &&
			    !strcmp((const char *)d->d_name.name, name))
				return d;
		ADD_FAILURE() << "no " << name;
		return nullptr;
	}

	// Attaches tree m at (parent, d) as a mount call would.
	int Attach(struct mount *m, struct mount *parent, struct dentry *d)
	{
		namespace_lock();
		struct mountpoint *mp = get_mountpoint(d);
		int err = IS_ERR(mp) ? PTR_ERR(mp) : graft_tree(m, parent, mp);

		if (!IS_ERR(mp)) {
			read_seqlock_excl(&mount_lock);
			put_mountpoint(mp);
			read_sequnlock_excl(&mount_lock);
		}
		if (err) {
			lock_mount_hash();
			umount_tree(m, UMOUNT_SYNC);
			unlock_mount_hash();
		}
		namespace_unlock();
		return err;
	}

	// A new file system mounted at (parent, d); NULL on failure.
	struct mount *MountAt(struct mount *parent, struct dentry *d)
	{
		struct mount *m = NewMount();

		return Attach(m, parent, d) ? nullptr : m;
	}

	// A bind of (src, root) at (parent, d).
	struct mount *BindAt(struct mount *src, struct dentry *root, struct mount *parent, struct dentry *d,
			     int recurse = 0)
	{
		struct path from = {&src->mnt, root};
		namespace_lock();
		struct mount *m = __do_loopback(&from, recurse);
		namespace_unlock();
		if (IS_ERR(m))
			return m;
		return Attach(m, parent, d) ? nullptr : m;
	}

	void SetType(struct mount *m, int type)
	{
		namespace_lock();
		if (type == MS_SHARED) {
			ASSERT_EQ(invent_group_ids(m, false), 0);
		}
		lock_mount_hash();
		change_mnt_propagation(m, type);
		unlock_mount_hash();
		namespace_unlock();
	}

	static struct mount *On(struct mount *parent, struct dentry *d)
	{
		rcu_read_lock();
		struct mount *m = __lookup_mnt(&parent->mnt, d);
		rcu_read_unlock();
		return m;
	}

	void Umount(struct mount *m, enum umount_tree_flags how)
	{
		namespace_lock();
		lock_mount_hash();
		umount_tree(m, how);
		unlock_mount_hash();
		namespace_unlock();
	}

	// Shared A on /x with a peer B on /y (a bind of A).
	void SharedPair(struct mount **a, struct mount **b)
	{
		*a = MountAt(root_, x_);
		ASSERT_NE(*a, nullptr);
		SetType(*a, MS_SHARED);
		*b = BindAt(*a, (*a)->mnt.mnt_root, root_, y_);
		ASSERT_NE(*b, nullptr);
		ASSERT_FALSE(IS_ERR(*b));
		ASSERT_TRUE(peers(*a, *b));
	}
};

} // namespace mount_fixture
