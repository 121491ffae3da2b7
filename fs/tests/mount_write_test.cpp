// Mount references and write access: the per-CPU counts, read-only
// mounts and superblocks refusing writers, and read-only transitions
// refused while somebody writes.
#include "mount_fixture.h"

namespace mount_write_test {

namespace {

using MountWriteTest = mount_fixture::MountTreeTest;

TEST_F(MountWriteTest, NullReferencesAreIgnored)
{
	EXPECT_EQ(mntget(nullptr), nullptr);
	mntput(nullptr);
}

TEST_F(MountWriteTest, ReferencesAndUniqueIdsCount)
{
	struct mount *a = MountAt(root_, x_);
	struct mount *b = MountAt(root_, y_);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);

	EXPECT_GT(a->mnt_id_unique, 1ULL << 31);
	EXPECT_EQ(b->mnt_id_unique, a->mnt_id_unique + 1);
	EXPECT_NE(a->mnt_id, b->mnt_id);

	int base = mnt_get_count(a);
	EXPECT_EQ(mntget(&a->mnt), &a->mnt);
	EXPECT_EQ(mnt_get_count(a), base + 1);
	// Using a mount clears its expiry mark.
	a->mnt_expiry_mark = 1;
	mntput(&a->mnt);
	EXPECT_EQ(mnt_get_count(a), base);
	EXPECT_EQ(a->mnt_expiry_mark, 0);
}

// Write access through one mount, by the state of mount and superblock.
struct WriteCase {
	const char *name;
	int mnt_flags;
	unsigned long sb_flags;
	int readonly_remount;
	int expect;
};

TEST_F(MountWriteTest, WriteAccessFollowsReadOnlyStates)
{
	static const WriteCase cases[] = {
		{"writable", 0, 0, 0, 0},
		{"read-only mount", MNT_READONLY, 0, 0, -EROFS},
		{"read-only superblock", 0, SB_RDONLY, 0, -EROFS},
		{"remounting read-only", 0, 0, 1, -EROFS},
	};
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	struct super_block *sb = a->mnt.mnt_sb;

	for (const WriteCase &c : cases) {
		SCOPED_TRACE(c.name);
		a->mnt.mnt_flags = c.mnt_flags;
		sb->s_flags = c.sb_flags;
		sb->s_readonly_remount = c.readonly_remount;
		EXPECT_EQ(mnt_get_write_access(&a->mnt), c.expect);
		// A refused writer is not counted.
		EXPECT_EQ(mnt_get_writers(a), c.expect ? 0u : 1u);
		if (!c.expect)
			mnt_put_write_access(&a->mnt);
		EXPECT_EQ(mnt_get_writers(a), 0u);
	}
	sb->s_flags = 0;
	sb->s_readonly_remount = 0;
	a->mnt.mnt_flags = 0;
}

TEST_F(MountWriteTest, ReadOnlyTransitionsWaitForNoWriters)
{
	struct mount *a = MountAt(root_, x_);
	struct mount *b = BindAt(a, a->mnt.mnt_root, root_, y_);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	struct super_block *sb = a->mnt.mnt_sb;

	ASSERT_EQ(mnt_get_write_access(&b->mnt), 0);
	lock_mount_hash();
	EXPECT_EQ(mnt_make_readonly(b), -EBUSY);
	unlock_mount_hash();
	EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
	EXPECT_EQ(sb->s_readonly_remount, 0);
	// Nothing is left holding new writers back.
	for (struct mount *m : {a, b})
		EXPECT_FALSE(m->mnt.mnt_flags & (MNT_WRITE_HOLD | MNT_READONLY));
	mnt_put_write_access(&b->mnt);

	// Files removed but still open would be written at their release.
	atomic_long_set(&sb->s_remove_count, 1);
	EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
	atomic_long_set(&sb->s_remove_count, 0);

	lock_mount_hash();
	EXPECT_EQ(mnt_make_readonly(b), 0);
	unlock_mount_hash();
	EXPECT_TRUE(b->mnt.mnt_flags & MNT_READONLY);
	EXPECT_EQ(sb_prepare_remount_readonly(sb), 0);
	EXPECT_EQ(sb->s_readonly_remount, 1);
	EXPECT_EQ(mnt_get_write_access(&a->mnt), -EROFS);
	sb->s_readonly_remount = 0;
}

TEST_F(MountWriteTest, LastReferenceReleasesChildrenLeftConnected)
{
	struct mount *a = MountAt(root_, x_);
	ASSERT_NE(a, nullptr);
	struct mount *child = MountAt(a, In(a, "a"));
	ASSERT_NE(child, nullptr);

	// A locked child stays connected to a parent unmounted with it.
	child->mnt.mnt_flags |= MNT_LOCKED;
	mntget(&child->mnt);
	mntget(&a->mnt);
	Umount(a, UMOUNT_PROPAGATE);
	EXPECT_EQ(a->mnt_ns, nullptr);
	EXPECT_EQ(child->mnt_parent, a);
	EXPECT_EQ(mnt_get_count(child), 2);

	// The parent's last reference detaches the child and, once the
	// parent is released, drops the child's attachment reference.
	mntput(&a->mnt);
	task_work_run();
	EXPECT_EQ(child->mnt_parent, child);
	EXPECT_EQ(child->mnt_mp, nullptr);
	EXPECT_EQ(mnt_get_count(child), 1);
	EXPECT_FALSE(child->mnt.mnt_flags & MNT_DOOMED);
	mntput(&child->mnt);
}

} // namespace

} // namespace mount_write_test
