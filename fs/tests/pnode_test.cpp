// Mount propagation: copies on peers and slaves, nothing on private
// mounts, unbindable mounts refusing binds, propagated unmounts, and the
// changes between propagation types.
#include "mount_fixture.h"

namespace pnode_test {

namespace {

using PropagationTest = mount_fixture::MountTreeTest;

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

TEST_F(PropagationTest, PeerInAnAnonymousNamespaceGetsNoCopy)
{
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	SetType(a, MS_SHARED);
	// A detached peer, as a copy held by a descriptor would be.
	struct mnt_namespace *anon = alloc_mnt_ns(&init_user_ns, true);
	ASSERT_FALSE(IS_ERR(anon));
	namespace_lock();
	struct mount *b = clone_mnt(a, a->mnt.mnt_root, 0);
	if (!IS_ERR(b)) {
		anon->root = b;
		mnt_add_to_ns(anon, b);
		anon->nr_mounts = 1;
	}
	namespace_unlock();
	ASSERT_FALSE(IS_ERR(b));
	ASSERT_TRUE(peers(a, b));

	ASSERT_NE(MountAt(a, In(a, "a")), nullptr);
	EXPECT_EQ(On(b, In(a, "a")), nullptr);
	EXPECT_EQ(anon->nr_mounts, 1u);
	put_mnt_ns(anon);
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

	// Held by its parent and by the test: not busy; a user of the copy
	// makes it busy.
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
		if (!c.shared) {
			EXPECT_EQ(b->mnt_group_id, 0);
		}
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
