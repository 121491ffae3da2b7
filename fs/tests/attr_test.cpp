// Attribute changes on records built on the stack: who may change owner,
// group, mode and times; how requests to drop set-ID bits become mode
// changes; size limits; and the inode change counter.
#include <gtest/gtest.h>

#include <korvu/attr.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>

#include "host_cred.h"

namespace attr_test {
namespace {

// Runs the attribute rules on a single inode owned by 1000:1000, with no real file system behind
// it. Tests adjust its mode, owner or flags directly, take on a caller through a scoped AsUser
// where the caller matters, and compare return codes. Requests travel by two routes: change goes
// through notify_change to record_setattr, which checks and then copies, while prepare runs
// setattr_prepare alone and never copies. A static call count and the last request show what got
// as far as the setattr hook.
constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 1000;

// An inode and its dentry whose setattr, like a file system's, applies
// the rules and copies the attributes, and records what reached it.
class AttrChange : public ::testing::Test {
protected:
	// Static because record_setattr is installed as a plain function pointer and has no fixture to
	// reach. They outlive a test, so SetUp must reset them.
	static inline int calls;
	static inline struct iattr seen;

	static int record_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
	{
		calls++;
		// Saved before setattr_prepare, which may edit the request in place, so this is what the
		// caller of the hook passed.
		seen = *attr;
		int error = setattr_prepare(idmap, dentry, attr);
		if (error)
			return error;
		// Reached only when the rules allow the change, so a refused request leaves the inode as
		// it was.
		setattr_copy(idmap, dentry->d_inode, attr);
		return 0;
	}

	struct super_block sb_ = {};
	struct inode inode_ = {};
	struct dentry dentry_ = {};
	struct inode_operations iops_ = {};

	void SetUp() override
	{
		cred_init();
		calls = 0;
		seen = {};
		sb_.s_user_ns = &init_user_ns;
		// One-nanosecond steps and a range of 2^40 seconds either way keep the small test times
		// from being rounded or clamped.
		sb_.s_time_gran = 1;
		sb_.s_time_min = -(1LL << 40);
		sb_.s_time_max = 1LL << 40;
		sb_.s_maxbytes = 1 << 20;
		iops_.setattr = record_setattr;
		inode_.i_sb = &sb_;
		inode_.i_op = &iops_;
		inode_.i_mode = S_IFREG | 0644;
		inode_.i_uid = KUIDT_INIT(kOwner);
		inode_.i_gid = KGIDT_INIT(kGroup);
		// The inode is a zeroed member and not an allocated one, so its locks must be set up here
		// before change takes them.
		spin_lock_init(&inode_.i_lock);
		init_rwsem(&inode_.i_rwsem);
		dentry_.d_inode = &inode_;
	}

	// The request is taken by value, so whatever notify_change writes into it is lost and a test
	// can send the same one again. The inode's lock is held across the call.
	int change(struct iattr attr)
	{
		inode_lock(&inode_);
		int ret = notify_change(&nop_mnt_idmap, &dentry_, &attr, nullptr);
		inode_unlock(&inode_);
		return ret;
	}

	// The mode is read back from the edited copy, which shows a set-group-ID bit being dropped
	// although the call returns 0. It is written on failure too.
	int prepare(struct iattr attr, umode_t *mode_out = nullptr)
	{
		int ret = setattr_prepare(&nop_mnt_idmap, &dentry_, &attr);
		if (mode_out)
			*mode_out = attr.ia_mode;
		return ret;
	}
};

// Both ids are filled in, but ia_valid decides which one counts; callers pass 0 for the other.
struct iattr owner_change(unsigned int valid, uid_t uid, gid_t gid)
{
	struct iattr a = {};
	a.ia_valid = valid;
	a.ia_vfsuid = vfsuid_t{uid};
	a.ia_vfsgid = vfsgid_t{gid};
	return a;
}

TEST_F(AttrChange, OwnerAndGroupChangesFollowTheOwnershipRules)
{
	// The stranger asks for its own id, 3000, and is still refused: the current owner, 1000, is
	// what counts.
	struct row {
		const char *what;
		uid_t caller;
		std::initializer_list<gid_t> groups;
		std::initializer_list<int> caps;
		unsigned int valid;
		uid_t uid;
		gid_t gid;
		int want;
	} rows[] = {
		{"chown to itself by the owner", kOwner, {}, {}, ATTR_UID, kOwner, 0, 0},
		{"chown away by the owner", kOwner, {}, {}, ATTR_UID, 2000, 0, -EPERM},
		{"chown by a stranger", 3000, {}, {}, ATTR_UID, 3000, 0, -EPERM},
		{"chown with CAP_CHOWN", 3000, {}, {CAP_CHOWN}, ATTR_UID, 2000, 0, 0},
		{"chgrp to the same group", kOwner, {}, {}, ATTR_GID, 0, kGroup, 0},
		{"chgrp to a group the owner is in", kOwner, {77}, {}, ATTR_GID, 0, 77, 0},
		{"chgrp to a foreign group", kOwner, {77}, {}, ATTR_GID, 0, 78, -EPERM},
		{"chgrp by a member who is not the owner", 3000, {77}, {}, ATTR_GID, 0, 77, -EPERM},
		{"chgrp with CAP_CHOWN", 3000, {}, {CAP_CHOWN}, ATTR_GID, 0, 78, 0},
		{"ATTR_FORCE skips the rules", 3000, {}, {}, ATTR_UID | ATTR_FORCE, 2000, 0, 0},
	};
	for (const row &r : rows) {
		// Only prepare is used, so a permitted chown does not alter the owner that the next row is
		// judged against.
		AsUser as(r.caller, r.groups, r.caps);
		EXPECT_EQ(prepare(owner_change(r.valid, r.uid, r.gid)), r.want) << r.what;
	}
}

TEST_F(AttrChange, ModeChangeNeedsOwnershipAndDropsSetGidOutsideTheGroup)
{
	struct iattr a = {};
	a.ia_valid = ATTR_MODE;
	a.ia_mode = S_IFREG | S_ISGID | 0755;
	umode_t mode;
	{
		AsUser as(3000, {}, {});
		EXPECT_EQ(prepare(a), -EPERM);
	}
	{
		// AsUser's fsgid is 1000, the file's group: the bit stays.
		AsUser as(kOwner, {}, {});
		EXPECT_EQ(prepare(a, &mode), 0);
		EXPECT_EQ(mode & S_ISGID, S_ISGID);
	}
	// With group 55 the caller is no longer a member: the request still succeeds, but 02755 comes
	// back as 0755.
	inode_.i_gid = KGIDT_INIT(55);
	{
		AsUser as(kOwner, {}, {});
		EXPECT_EQ(prepare(a, &mode), 0);
		EXPECT_EQ(mode & S_ISGID, 0);
	}
	{
		AsUser as(kOwner, {}, {CAP_FSETID});
		EXPECT_EQ(prepare(a, &mode), 0);
		EXPECT_EQ(mode & S_ISGID, S_ISGID);
	}
}

TEST_F(AttrChange, ExplicitTimesAreTheOwnersButNowNeedsOnlyWriteAccess)
{
	struct iattr set = {};
	set.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;
	set.ia_atime = {12345, 0};
	set.ia_mtime = {23456, 0};
	struct iattr touch = {};
	touch.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_TOUCH;

	inode_.i_mode = S_IFREG | 0666;
	{
		AsUser as(3000, {}, {});
		EXPECT_EQ(change(set), -EPERM);
		EXPECT_EQ(change(touch), 0);
	}
	{
		AsUser as(kOwner, {}, {});
		EXPECT_EQ(change(set), 0);
		EXPECT_EQ(inode_get_mtime(&inode_).tv_sec, 23456);
		EXPECT_EQ(inode_get_atime(&inode_).tv_sec, 12345);
	}
	// Others lose write permission, so caller 3000 now fails the access check for "now" with
	// -EACCES, not -EPERM.
	inode_.i_mode = S_IFREG | 0644;
	{
		AsUser as(3000, {}, {});
		EXPECT_EQ(change(touch), -EACCES);
	}
	// Immutable: not even "now", not even for the owner.
	inode_.i_flags |= S_IMMUTABLE;
	{
		AsUser as(kOwner, {}, {});
		EXPECT_EQ(change(touch), -EPERM);
		EXPECT_EQ(change(set), -EPERM);
	}
}

TEST_F(AttrChange, DropRequestsBecomeModeChangesOnlyWhenABitIsSet)
{
	struct iattr kill = {};
	kill.ia_valid = ATTR_KILL_SUID | ATTR_KILL_SGID;

	// Nothing to drop: the file system is not called at all.
	EXPECT_EQ(change(kill), 0);
	EXPECT_EQ(calls, 0);

	inode_.i_mode = S_IFREG | S_ISUID | S_ISGID | 0755;
	kill.ia_valid = ATTR_KILL_SUID | ATTR_FORCE;
	EXPECT_EQ(change(kill), 0);
	EXPECT_EQ(calls, 1);
	// The request carried no ATTR_MODE, so notify_change added it: 06755 less set-user-ID gives
	// 02755.
	EXPECT_TRUE(seen.ia_valid & ATTR_MODE);
	EXPECT_EQ(inode_.i_mode, S_IFREG | S_ISGID | 0755);

	kill.ia_valid = ATTR_KILL_SGID | ATTR_FORCE;
	EXPECT_EQ(change(kill), 0);
	EXPECT_EQ(inode_.i_mode, S_IFREG | 0755);
}

TEST_F(AttrChange, SymlinkModesAndUnmappedOwnersAreRefused)
{
	struct iattr chmod = {};
	chmod.ia_valid = ATTR_MODE;
	chmod.ia_mode = S_IFLNK | 0700;
	inode_.i_mode = S_IFLNK | 0777;
	EXPECT_EQ(change(chmod), -EOPNOTSUPP);

	// An owner the mount cannot show: the mode stays, a new owner may
	// be given.
	inode_.i_mode = S_IFREG | 0644;
	inode_.i_uid = INVALID_UID;
	chmod.ia_mode = S_IFREG | 0600;
	EXPECT_EQ(change(chmod), -EOVERFLOW);
	// Still zero after both refusals: neither the symbolic link's nor the unmapped owner's mode
	// change got to the hook.
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(change(owner_change(ATTR_UID, 42, 0)), 0);
	EXPECT_EQ(__kuid_val(inode_.i_uid), 42u);
}

TEST_F(AttrChange, SizeLimits)
{
	// With a size of 100, the later request for 50 is a truncation, which a swap file refuses.
	inode_.i_size = 100;
	EXPECT_EQ(inode_newsize_ok(&inode_, -1), -EINVAL);
	EXPECT_EQ(inode_newsize_ok(&inode_, sb_.s_maxbytes), 0);
	EXPECT_EQ(inode_newsize_ok(&inode_, sb_.s_maxbytes + 1), -EFBIG);
	inode_.i_flags |= S_SWAPFILE;
	EXPECT_EQ(inode_newsize_ok(&inode_, 50), -ETXTBSY);
}

TEST_F(AttrChange, WritersDropSetIdBitsUnlessPrivileged)
{
	// The expected value is a mask of ATTR_KILL bits, not an error; 0 means that nothing is to be
	// dropped.
	struct row {
		umode_t mode;
		std::initializer_list<gid_t> groups;
		std::initializer_list<int> caps;
		int want;
	} rows[] = {
		{S_IFREG | S_ISUID | 0755, {}, {}, ATTR_KILL_SUID},
		{S_IFREG | S_ISUID | 0755, {}, {CAP_FSETID}, 0},
		// Group-executable set-group-ID: always dropped.
		{S_IFREG | S_ISGID | 0755, {}, {}, ATTR_KILL_SGID},
		// Without group execution: only for writers outside the group.
		{S_IFREG | S_ISGID | 0644, {}, {}, ATTR_KILL_SGID},
		{S_IFREG | S_ISGID | 0644, {55}, {}, 0},
		{S_IFDIR | S_ISUID | 0755, {}, {}, 0},
		{S_IFREG | 0755, {}, {}, 0},
	};
	inode_.i_gid = KGIDT_INIT(55);
	for (const row &r : rows) {
		AsUser as(3000, r.groups, r.caps);
		inode_.i_mode = r.mode;
		EXPECT_EQ(setattr_should_drop_suidgid(&nop_mnt_idmap, &inode_), r.want) << std::oct << r.mode;
	}
}

TEST_F(AttrChange, ChangeCounterMovesOnlyAfterAQuery)
{
	u64 v0 = inode_query_iversion(&inode_);
	EXPECT_TRUE(inode_maybe_inc_iversion(&inode_, false));
	// Nobody looked since: the second change costs nothing.
	EXPECT_FALSE(inode_maybe_inc_iversion(&inode_, false));
	EXPECT_EQ(inode_query_iversion(&inode_), v0 + 1);
	// Forced increments always count.
	EXPECT_TRUE(inode_maybe_inc_iversion(&inode_, true));
	// No query came after the previous increment, so this one counts only because it is forced: v0
	// + 1 + 2 makes v0 + 3.
	EXPECT_TRUE(inode_maybe_inc_iversion(&inode_, true));
	EXPECT_EQ(inode_query_iversion(&inode_), v0 + 3);
}

} // namespace
} // namespace attr_test
