// What fast commits will write, as tracking records it: one merged range
// per inode and transaction, name records that leave with their inode,
// and the fall-back to full commits with its reasons.
#include <string>
#include <vector>

#include "mounted.h"

#include <korvu/dcache.h>
#include <korvu/zov2.h>

namespace zid4_fc_test {

using mounted::Loaded;

// Calls the fast-commit tracking functions directly on an image made without a journal, which is
// built once for the suite and loaded again for each test. The handle member points at a bare
// transaction, so a test moves to another transaction just by changing t_tid. Results are read
// back from the queues, flags and counters in the superblock info and from the range fields of
// each inode. A test that gets an inode tracked calls zid4_fc_del on it before dropping its
// reference with iput.
class FastCommitTracking : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::vector<u8> image;
	Loaded m;
	transaction_t trans = {};
	struct zov2_journal_handle handle = {};

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::zid4_caches());
		ASSERT_TRUE(scratch.make("zid4-fc", "os.makedirs(s)\n"));
		image_fixture::run_tool("make " + scratch.dir + "/img 4M -O ^has_journal -d " + scratch.src);
		image = image_fixture::read_file(scratch.dir + "/img");
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
		zid4_fc_destroy_dentry_cache();
	}
	void SetUp() override
	{
		ASSERT_TRUE(m.load(image, true));
		struct zid4_sb_info *sbi = m.sbi;
		// An empty list head points at itself, so both queues need this before list_empty or an
		// insertion can work on them.
		for (int q = FC_Q_MAIN; q <= FC_Q_STAGING; q++) {
			INIT_LIST_HEAD(&sbi->s_fc_q[q]);
			INIT_LIST_HEAD(&sbi->s_fc_dentry_q[q]);
		}
		spin_lock_init(&sbi->s_fc_lock);
		// Tracking and marking do nothing while this option is off, as the last test shows.
		sbi->s_mount_opt2 |= ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
		trans.t_tid = 7;
		handle.h_transaction = &trans;
	}
	struct inode *fresh(unsigned long ino)
	{
		struct inode *inode = new_inode(m.sb);
		inode->i_ino = ino;
		inode->i_mode = S_IFREG | 0644;
		return inode;
	}
	unsigned reason(int r) { return m.sbi->s_fc_stats.fc_ineligible_reason_count[r]; }
};

TEST_F(FastCommitTracking, RangesMergeWithinATransaction)
{
	struct inode *inode = fresh(100);
	struct zid4_inode_info *ei = ZID4_I(inode);
	zid4_fc_track_range(&handle, inode, 10, 19);
	// Ends are inclusive: 10 to 19 joined with 5 to 7 gives 5 to 19, so the length is 19 - 5 + 1 =
	// 15, and the untouched blocks 8 and 9 are covered too.
	zid4_fc_track_range(&handle, inode, 5, 7);
	EXPECT_EQ(ei->i_fc_lblk_start, 5u);
	EXPECT_EQ(ei->i_fc_lblk_len, 15u);
	// The queue links inodes through their i_fc_list member, so the head's next is compared with
	// that member's address.
	EXPECT_EQ(m.sbi->s_fc_q[FC_Q_MAIN].next, &ei->i_fc_list);
	// The next transaction's first write starts afresh.
	trans.t_tid = 8;
	// Had the old range been kept, the merge would give 5 to 100, a length of 96 instead of 1.
	zid4_fc_track_range(&handle, inode, 100, 100);
	EXPECT_EQ(ei->i_fc_lblk_start, 100u);
	EXPECT_EQ(ei->i_fc_lblk_len, 1u);
	EXPECT_EQ(ei->i_sync_tid, 8u);
	// Reserved inodes are never tracked.
	struct inode *reserved = fresh(5);
	zid4_fc_track_range(&handle, reserved, 0, 3);
	EXPECT_EQ(ZID4_I(reserved)->i_fc_lblk_len, 0u);
	zid4_fc_del(reserved);
	zid4_fc_del(inode);
	EXPECT_TRUE(list_empty(&m.sbi->s_fc_q[FC_Q_MAIN]));
	iput(reserved);
	iput(inode);
}

TEST_F(FastCommitTracking, NameRecordsLeaveWithTheirInode)
{
	struct inode *dir = fresh(50);
	dir->i_mode = S_IFDIR | 0755;
	// The lengths 5 and 41 fall on either side of the 40 characters a record keeps in its own
	// fcd_iname.
	for (const std::string &name : {std::string("short"), std::string(41, 'n')}) {
		SCOPED_TRACE(name.size());
		struct inode *inode = fresh(101);
		struct dentry parent = {}, dentry = {};
		parent.d_inode = dir;
		dentry.d_parent = &parent;
		dentry.d_inode = inode;
		dentry.d_name = QSTR_INIT(name.data(), (u32)name.size());
		zid4_fc_track_create(&handle, &dentry);
		ASSERT_FALSE(list_empty(&m.sbi->s_fc_dentry_q[FC_Q_MAIN]));
		auto *rec = list_first_entry(&m.sbi->s_fc_dentry_q[FC_Q_MAIN], struct zid4_fc_dentry_update, fcd_list);
		EXPECT_EQ(rec->fcd_op, FC_TAG_CREAT);
		EXPECT_EQ(rec->fcd_parent, 50);
		EXPECT_EQ(rec->fcd_ino, 101);
		EXPECT_EQ(std::string((char *)rec->fcd_name.name, rec->fcd_name.len), name);
		EXPECT_EQ(rec->fcd_name.name == rec->fcd_iname, name.size() <= 40);
		zid4_fc_del(inode);
		EXPECT_TRUE(list_empty(&m.sbi->s_fc_dentry_q[FC_Q_MAIN]));
		// A record sits on two lists, the superblock's queue and its inode's i_fc_dilist, and must
		// leave both.
		EXPECT_TRUE(list_empty(&ZID4_I(inode)->i_fc_dilist));
		iput(inode);
	}
	// An encrypted directory's names are not tracked: full commits then.
	dir->i_flags |= S_ENCRYPTED;
	struct inode *inode = fresh(102);
	struct dentry parent = {}, dentry = {};
	parent.d_inode = dir;
	dentry.d_parent = &parent;
	dentry.d_inode = inode;
	dentry.d_name = QSTR_INIT("x", 1);
	zid4_fc_track_create(&handle, &dentry);
	EXPECT_TRUE(list_empty(&m.sbi->s_fc_dentry_q[FC_Q_MAIN]));
	EXPECT_TRUE(test_bit(ZID4_MF_FC_INELIGIBLE, &m.sbi->s_mount_flags));
	EXPECT_EQ(reason(ZID4_FC_REASON_ENCRYPTED_FILENAME), 1u);
	// Once ineligible, nothing more is tracked.
	zid4_fc_track_range(&handle, inode, 0, 9);
	// Tracking blocks 0 to 9 would have left a length of 10.
	EXPECT_EQ(ZID4_I(inode)->i_fc_lblk_len, 0u);
	iput(inode);
	iput(dir);
}

TEST_F(FastCommitTracking, IneligibilityKeepsTheNewestTransaction)
{
	struct zid4_sb_info *sbi = m.sbi;
	zid4_fc_mark_ineligible(m.sb, ZID4_FC_REASON_RESIZE, &handle);
	EXPECT_EQ(sbi->s_fc_ineligible_tid, 7u);
	trans.t_tid = 5;
	// An older id, 5 after 7, leaves the stored id alone, yet the call still counts, hence 2 for
	// this reason below.
	zid4_fc_mark_ineligible(m.sb, ZID4_FC_REASON_RESIZE, &handle);
	EXPECT_EQ(sbi->s_fc_ineligible_tid, 7u);
	trans.t_tid = 9;
	zid4_fc_mark_ineligible(m.sb, ZID4_FC_REASON_XATTR, &handle);
	EXPECT_EQ(sbi->s_fc_ineligible_tid, 9u);
	EXPECT_EQ(reason(ZID4_FC_REASON_RESIZE), 2u);
	EXPECT_EQ(reason(ZID4_FC_REASON_XATTR), 1u);
	// With fast commits off nothing is recorded or counted.
	clear_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags);
	sbi->s_mount_opt2 &= ~ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
	zid4_fc_mark_ineligible(m.sb, ZID4_FC_REASON_XATTR, &handle);
	EXPECT_EQ(reason(ZID4_FC_REASON_XATTR), 1u);
	EXPECT_FALSE(test_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags));
	struct inode *inode = fresh(100);
	zid4_fc_track_range(&handle, inode, 1, 2);
	EXPECT_EQ(ZID4_I(inode)->i_fc_lblk_len, 0u);
	EXPECT_TRUE(list_empty(&sbi->s_fc_q[FC_Q_MAIN]));
	iput(inode);
}

} // namespace zid4_fc_test
