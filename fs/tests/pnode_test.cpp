// Mount propagation: copies on peers and slaves, nothing on private
// mounts, unbindable mounts refusing binds, propagated unmounts, and the
// changes between propagation types.
//
// The fixture builds small trees of directories by hand (no file system
// behind them) on stand-in superblocks, and mounts them through the real
// attach path in a namespace of its own.
#include <gtest/gtest.h>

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

#include "../mount.h"

namespace pnode_test {

namespace {

// Far above anything a test takes, so no put frees a hand-made dentry.
constexpr int kPinned = 1 << 20;

class PropagationTest : public ::testing::Test {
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
		type_.name = "pnodefs";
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

		struct mount *m = alloc_vfsmnt("pnodefs");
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
		if (type == MS_SHARED)
			ASSERT_EQ(invent_group_ids(m, false), 0);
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

TEST_F(PropagationTest, MountOnSharedAppearsOnEveryPeer)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	struct mount *c = BindAt(a, a->mnt.mnt_root, root_, z_); // third peer
	ASSERT_NE(c, nullptr);
	unsigned int before = ns_->nr_mounts;

	struct mount *n = MountAt(a, In(a, "a"));
	ASSERT_NE(n, nullptr);

	for (struct mount *peer : {b, c}) {
		struct mount *copy = On(peer, In(a, "a"));
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->mnt.mnt_sb, n->mnt.mnt_sb);
		EXPECT_EQ(copy->mnt_ns, ns_);
		// The copies form one peer group with the new mount.
		EXPECT_TRUE(peers(copy, n));
	}
	EXPECT_EQ(ns_->nr_mounts, before + 3);
	EXPECT_EQ(ns_->pending_mounts, 0u);
}

TEST_F(PropagationTest, SlaveReceivesButDoesNotSend)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	SetType(b, MS_SLAVE);
	EXPECT_EQ(b->mnt_master, a);
	EXPECT_FALSE(IS_MNT_SHARED(b));

	struct mount *n = MountAt(a, In(a, "a"));
	ASSERT_NE(n, nullptr);
	struct mount *copy = On(b, In(a, "a"));
	ASSERT_NE(copy, nullptr);
	// The copy receives from the new mount without being its peer.
	EXPECT_EQ(copy->mnt_master, n);
	EXPECT_FALSE(peers(copy, n));

	ASSERT_NE(MountAt(b, In(a, "b")), nullptr);
	EXPECT_EQ(On(a, In(a, "b")), nullptr);
}

TEST_F(PropagationTest, PrivateMountReceivesNothing)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	SetType(b, MS_PRIVATE);

	ASSERT_NE(MountAt(a, In(a, "a")), nullptr);
	EXPECT_EQ(On(b, In(a, "a")), nullptr);
	ASSERT_NE(MountAt(b, In(a, "b")), nullptr);
	EXPECT_EQ(On(a, In(a, "b")), nullptr);
}

TEST_F(PropagationTest, MountOutsideAPeersRootMakesNoCopyThere)
{
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	SetType(a, MS_SHARED);
	// b shows only a's "b" directory.
	struct mount *b = BindAt(a, In(a, "b"), root_, y_);
	ASSERT_NE(b, nullptr);
	ASSERT_TRUE(peers(a, b));

	ASSERT_NE(MountAt(a, In(a, "a")), nullptr);
	EXPECT_EQ(On(b, In(a, "a")), nullptr);
}

TEST_F(PropagationTest, UnbindableRefusesBindAndIsLeftOutOfCopies)
{
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	SetType(a, MS_UNBINDABLE);
	EXPECT_TRUE(IS_MNT_UNBINDABLE(a));

	for (int recurse : {0, 1}) {
		struct path from = {&a->mnt, a->mnt.mnt_root};
		namespace_lock();
		struct mount *copy = __do_loopback(&from, recurse);
		namespace_unlock();
		EXPECT_EQ(copy, ERR_PTR(-EINVAL)) << "recurse " << recurse;
	}

	// A recursive bind of the root copies the tree without it.
	struct mount *other = MountAt(root_, y_);
	ASSERT_NE(other, nullptr);
	struct mount *copy = BindAt(root_, root_->mnt.mnt_root, other, In(other, "a"), 1);
	ASSERT_NE(copy, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(On(copy, x_), nullptr);
}

TEST_F(PropagationTest, UnmountOnSharedRemovesEveryCopy)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	struct mount *n = MountAt(a, In(a, "a"));
	ASSERT_NE(n, nullptr);
	struct mount *copy = On(b, In(a, "a"));
	ASSERT_NE(copy, nullptr);
	unsigned int before = ns_->nr_mounts;

	// Held by its parent and by us: not busy; a user of the copy makes
	// it busy.
	lock_mount_hash();
	EXPECT_EQ(propagate_mount_busy(n, 2), 0);
	mnt_add_count(copy, 1);
	EXPECT_EQ(propagate_mount_busy(n, 2), 1);
	mnt_add_count(copy, -1);
	unlock_mount_hash();

	Umount(n, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
	EXPECT_EQ(On(a, In(a, "a")), nullptr);
	EXPECT_EQ(On(b, In(a, "a")), nullptr);
	EXPECT_EQ(ns_->nr_mounts, before - 2);
}

TEST_F(PropagationTest, CopyCoveredOnASlaveStaysAndKeepsItsCover)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	SetType(b, MS_SLAVE);
	struct mount *n = MountAt(a, In(a, "a"));
	ASSERT_NE(n, nullptr);
	struct mount *copy = On(b, In(a, "a"));
	ASSERT_NE(copy, nullptr);
	// Something mounted inside the slave's copy only.
	struct mount *inner = MountAt(copy, In(copy, "b"));
	ASSERT_NE(inner, nullptr);

	Umount(n, UMOUNT_PROPAGATE);
	EXPECT_EQ(On(a, In(a, "a")), nullptr);
	// The copy has a child of its own, so it stays with it.
	EXPECT_EQ(On(b, In(a, "a")), copy);
	EXPECT_EQ(On(copy, In(copy, "b")), inner);
}

// Propagation type changes of one mount of a shared pair.
struct TypeCase {
	const char *name;
	int type;
	bool shared, unbindable, slave_of_peer;
};

TEST_F(PropagationTest, TypeChangesOfAPeer)
{
	static const TypeCase cases[] = {
		{"private", MS_PRIVATE, false, false, false},
		{"slave", MS_SLAVE, false, false, true},
		{"unbindable", MS_UNBINDABLE, false, true, false},
		{"shared", MS_SHARED, true, false, false},
	};
	for (const TypeCase &c : cases) {
		SCOPED_TRACE(c.name);
		struct mount *a = MountAt(root_, x_);
		ASSERT_NE(a, nullptr);
		SetType(a, MS_SHARED);
		struct mount *b = BindAt(a, a->mnt.mnt_root, root_, y_);
		ASSERT_NE(b, nullptr);
		ASSERT_TRUE(peers(a, b));

		SetType(b, c.type);
		EXPECT_EQ(IS_MNT_SHARED(b), c.shared);
		EXPECT_EQ(IS_MNT_UNBINDABLE(b), c.unbindable);
		EXPECT_EQ(b->mnt_master, c.slave_of_peer ? a : nullptr);
		EXPECT_EQ(peers(a, b), c.shared);
		if (!c.shared)
			EXPECT_EQ(b->mnt_group_id, 0);
		// The other member keeps its group.
		EXPECT_TRUE(IS_MNT_SHARED(a));
		Umount(b, UMOUNT_SYNC);
		Umount(a, UMOUNT_SYNC);
	}
}

TEST_F(PropagationTest, LeavingAGroupHandsSlavesToAPeerWithTheSameRoot)
{
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	SetType(a, MS_SHARED);
	struct mount *s = BindAt(a, a->mnt.mnt_root, root_, w_);
	ASSERT_NE(s, nullptr);
	SetType(s, MS_SLAVE);
	ASSERT_EQ(s->mnt_master, a);

	// Ring order after a: sub (showing only "b"), then same.
	struct mount *same = BindAt(a, a->mnt.mnt_root, root_, y_);
	struct mount *sub = BindAt(a, In(a, "b"), root_, z_);
	ASSERT_NE(same, nullptr);
	ASSERT_NE(sub, nullptr);
	ASSERT_EQ(next_peer(a), sub);

	SetType(a, MS_PRIVATE);
	EXPECT_EQ(s->mnt_master, same);
	EXPECT_EQ(first_slave(same), s);
	EXPECT_EQ(a->mnt_master, nullptr);
	EXPECT_TRUE(list_empty(&a->mnt_slave_list));
	EXPECT_FALSE(IS_MNT_SHARED(a));
	EXPECT_TRUE(peers(same, sub));
}

TEST_F(PropagationTest, LastMemberGoingPrivateFreesItsSlaves)
{
	struct mount *a, *b;
	SharedPair(&a, &b);
	SetType(b, MS_SLAVE);
	ASSERT_EQ(b->mnt_master, a);

	SetType(a, MS_PRIVATE);
	EXPECT_EQ(b->mnt_master, nullptr);
	EXPECT_TRUE(list_empty(&b->mnt_slave));
	EXPECT_TRUE(list_empty(&a->mnt_slave_list));
	EXPECT_EQ(a->mnt_group_id, 0);
}

} // namespace

} // namespace pnode_test
