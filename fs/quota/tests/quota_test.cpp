// The quota core over an in-memory quota file of the tree format: records
// inserted, found and deleted against a model with the file parsed
// independently after each step, damaged blocks refused, and charging
// with its limits, grace times and warnings, and ownership transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/quota_tree_format.h>
#include <korvu/quotaops.h>
#include <korvu/rwsem.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>

#include "../../tests/host_cred.h"

namespace {

// One call of the warning hook, as seen from the tests. The kind holds a DQWARN_ value, so a test
// can compare both how many notices a charge or release raised and which one it was.
struct Warning {
	int type;
	u32 id;
	int kind;
};
// Grows on each warning and is emptied only by clear(). SetUp clears it, and tests clear it again
// just before a step whose warnings they count, so that notices from their own preparation don't
// mix in.
std::vector<Warning> g_warnings;

} // namespace

// The quota core calls this to report a warning; defining it here with C linkage makes the calls
// land in g_warnings.
extern "C" void quota_send_warning(struct kqid qid, dev_t, const char warntype)
{
	g_warnings.push_back({qid.type, qid.uid.val, warntype});
}

namespace quota_test {
namespace {

// The core hands the callbacks below a plain struct inode pointer, which they cast back to
// TestInode. That works only while inode stays the first member, so new fields go after it.
struct TestInode {
	struct inode inode = {};
	struct dquot *dquots[MAXQUOTAS] = {};
	s64 reserved = 0;
	kprojid_t projid = KPROJIDT_INIT(0);
};

// One quota file per type, held as raw bytes. The core reaches them through file_read and
// file_write, while tests also replace or corrupt them directly, which is done with the type not
// loaded.
std::vector<uint8_t> g_files[MAXQUOTAS];

// Follows the rules of a file read: at or past the end it gives 0, and a read that straddles the
// end is cut short. With 12 bytes in the file, asking for 8 at offset 10 returns 2.
ssize_t file_read(struct super_block *, int type, char *data, size_t len, loff_t off)
{
	auto &f = g_files[type];
	if ((size_t)off >= f.size())
		return 0;
	size_t avail = f.size() - (size_t)off;
	size_t n = len < avail ? len : avail;
	memcpy(data, f.data() + off, n);
	return (ssize_t)n;
}

ssize_t file_write(struct super_block *, int type, const char *data, size_t len, loff_t off)
{
	// The format promises never to cross a quota block.
	EXPECT_EQ((size_t)off / QT_BLKSIZE, ((size_t)off + len - 1) / QT_BLKSIZE);
	auto &f = g_files[type];
	// A write past the end grows the file, and resize fills any gap with zeros, which read back as
	// empty references.
	if (f.size() < (size_t)off + len)
		f.resize((size_t)off + len);
	memcpy(f.data() + off, data, len);
	return (ssize_t)len;
}

struct dquot **get_dquots(struct inode *inode) { return reinterpret_cast<TestInode *>(inode)->dquots; }
s64 *get_reserved(struct inode *inode) { return &reinterpret_cast<TestInode *>(inode)->reserved; }
int get_projid(struct inode *inode, kprojid_t *p)
{
	*p = reinterpret_cast<TestInode *>(inode)->projid;
	return 0;
}

// Builds the smallest valid file: one block with header and info, and an all-zero root block, so a
// tree with no entries. The leading 100 is the space grace time in seconds, which the charging
// test relies on, and the 2 is the block count that parse checks against the file size.
std::vector<uint8_t> empty_file(int type)
{
	std::vector<uint8_t> f(2 * QT_BLKSIZE);
	struct qt_disk_header h = {qt_magic(type), QT_VERSION};
	struct qt_disk_info i = {100, 200, 0, 2, 0, 0};
	memcpy(f.data(), &h, sizeof(h));
	memcpy(f.data() + QT_INFO_OFF, &i, sizeof(i));
	return f;
}

// Reads the i-th 32-bit reference of a tree block. Zero means an empty slot. The copy through
// memcpy avoids any alignment demand on the byte vector.
u32 ref(const std::vector<uint8_t> &f, u32 blk, unsigned int i)
{
	u32 v;
	memcpy(&v, f.data() + (size_t)blk * QT_BLKSIZE + 4 * i, 4);
	return v;
}

// The entries of a file as its tree reaches them, checked for shape.
std::map<u32, struct qt_disk_dqblk> parse(const std::vector<uint8_t> &f)
{
	std::map<u32, struct qt_disk_dqblk> out;
	struct qt_disk_info info;
	memcpy(&info, f.data() + QT_INFO_OFF, sizeof(info));
	// EXPECT and not ASSERT, because a fatal assertion needs a void function and this one returns
	// the map. The walk below is declared void for the same reason; a failure in it leaves only
	// the current level.
	EXPECT_EQ(f.size(), (size_t)info.dqi_blocks * QT_BLKSIZE);
	auto walk = [&](auto &self, u32 blk, int depth, u32 prefix) -> void {
		for (unsigned int i = 0; i < QT_REFS_PER_BLOCK; i++) {
			u32 r = ref(f, blk, i);
			if (!r)
				continue;
			// A valid reference lies strictly between the root and the block count, so it can lead
			// neither back to the header or root nor outside the file.
			ASSERT_GT(r, (u32)QT_TREEOFF);
			ASSERT_LT(r, info.dqi_blocks);
			// Each level adds eight bits of the id, highest first. Id 257 is 0x00000101, found
			// through slots 0, 0, 1, 1: the prefix stays 0, 0, then becomes 1, and the last step
			// gives 1 << 8 | 1 = 257.
			u32 id = prefix << 8 | i;
			if (depth < QT_TREEDEPTH - 1) {
				self(self, r, depth + 1, id);
				continue;
			}
			bool found = false;
			for (unsigned int e = 0; e < QT_ENTRIES_PER_BLOCK; e++) {
				struct qt_disk_dqblk d;
				// Entries follow a 16-byte block header at 72 bytes each, so entry 2 begins at 16
				// + 144 = 160.
				memcpy(&d, f.data() + (size_t)r * QT_BLKSIZE + 16 + e * 72, sizeof(d));
				// One data block serves several ids, hence the scan of all slots. The used check
				// matters for id 0, since a blank slot also has a zero id and would otherwise pass
				// for its record.
				if (qt_entry_used(&d) && d.dqb_id == id) {
					EXPECT_FALSE(found) << "id " << id << " twice";
					found = true;
					out[id] = d;
				}
			}
			EXPECT_TRUE(found) << "id " << id << " referenced but absent";
		}
	};
	walk(walk, QT_TREEOFF, 0, 0);
	return out;
}

// Sets up a superblock whose quota files live in g_files. A test calls load for the types it
// needs, changes limits or charges inodes, and calls sync before it looks at the file bytes.
class Quota : public ::testing::Test {
protected:
	struct super_block sb_ = {};
	struct super_operations sops_ = {};
	// A copy of the core's own table, so that SetUp can replace two hooks without touching the
	// shared one.
	struct dquot_operations dqops_ = dquot_operations;

	static void SetUpTestSuite()
	{
		cred_init();
		dquot_init();
		quota_tree_init();
	}

	void SetUp() override
	{
		g_warnings.clear();
		sops_.quota_read = file_read;
		sops_.quota_write = file_write;
		sops_.get_dquots = get_dquots;
		dqops_.get_reserved_space = get_reserved;
		dqops_.get_projid = get_projid;
		sb_.s_op = &sops_;
		sb_.dq_op = &dqops_;
		sb_.s_qcop = &dquot_quotactl_sysfile_ops;
		sb_.s_user_ns = &init_user_ns;
		strcpy(sb_.s_id, "qtest");
		init_rwsem(&sb_.s_umount);
		init_rwsem(&sb_.s_dquot.dqio_sem);
		spin_lock_init(&sb_.s_inode_list_lock);
		INIT_LIST_HEAD(&sb_.s_inodes);
		sb_.s_dquot.flags = DQUOT_SYSFILE | DQUOT_NO_DIRTY_LIST;
		for (int t = 0; t < MAXQUOTAS; t++)
			g_files[t] = empty_file(t);
		// Held for writing from here to the end of TearDown, so loading and disabling quota in a
		// test body run under it.
		down_write(&sb_.s_umount);
	}

	void TearDown() override
	{
		// The -1 stands for all types. It has to succeed also for types a test never loaded or has
		// already disabled.
		EXPECT_EQ(0, dquot_disable(&sb_, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
		up_write(&sb_.s_umount);
	}

	// A failed assertion in this helper returns from the helper only; the calling test goes on.
	void load(int type)
	{
		ASSERT_EQ(0, dquot_load_quota_sb(&sb_, type, QFMT_VFS_V1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
	}

	void set_limits(int type, u32 id, s64 bsoft, s64 bhard, s64 isoft, s64 ihard, int more = 0)
	{
		struct qc_dqblk d = {};
		// The mask says which fields of d are to be applied. All four limits are always named, so
		// passing 0 clears a limit and doesn't leave the former one in place.
		d.d_fieldmask = QCM_SPC_SOFT | QCM_SPC_HARD | QCM_INO_SOFT | QCM_INO_HARD | more;
		d.d_spc_softlimit = (u64)bsoft;
		d.d_spc_hardlimit = (u64)bhard;
		d.d_ino_softlimit = (u64)isoft;
		d.d_ino_hardlimit = (u64)ihard;
		ASSERT_EQ(0, dquot_set_dqblk(&sb_, make_kqid(&init_user_ns, (enum quota_type)type, id), &d));
	}

	// Asks the core and not the file, so it shows charges that have not been written back yet.
	struct qc_dqblk get(int type, u32 id)
	{
		struct qc_dqblk d = {};
		EXPECT_EQ(0, dquot_get_dqblk(&sb_, make_kqid(&init_user_ns, (enum quota_type)type, id), &d));
		return d;
	}

	// The superblock, owner ids and lock must be set before dquot_initialize, which looks up the
	// records for those ids and stores them in ti.dquots. A test ends with dquot_drop to let them
	// go again.
	void make_inode(TestInode &ti, uid_t uid, gid_t gid)
	{
		ti.inode.i_sb = &sb_;
		ti.inode.i_uid = KUIDT_INIT(uid);
		ti.inode.i_gid = KGIDT_INIT(gid);
		ti.inode.i_blkbits = 12;
		spin_lock_init(&ti.inode.i_lock);
		ASSERT_EQ(0, dquot_initialize(&ti.inode));
	}

	void sync() { ASSERT_EQ(0, dquot_writeback_dquots(&sb_, -1)); }
};

TEST_F(Quota, TreeRecordsFollowAModel)
{
	load(USRQUOTA);
	// The fixed seed makes every run take the same 400 steps, so a failing step number can be
	// reproduced.
	std::mt19937 rng(7);
	// The ids sit on the edges of the tree's byte-wise slots: 255 and 256 part at the third level,
	// 0x01000000 and 0x80000000 already at the root. The 17 ids from 1000 to 1016 differ only in
	// their last byte, so they share one lowest tree block.
	const u32 pool[] = {0, 1, 2, 255, 256, 257, 65535, 65536, 0x01000000, 0x80000000, 0xfffffffe, 1000, 1001, 1002,
			    1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 4242};
	std::map<u32, s64> model;
	for (int step = 0; step < 400; step++) {
		u32 id = pool[rng() % std::size(pool)];
		if (rng() % 3) {
			// At least 1, because a limit of 0 would mean removal and the model would then expect
			// an entry that is gone.
			s64 limit = 1 + (s64)(rng() % 100000);
			set_limits(USRQUOTA, id, limit, limit * 2, 0, 0);
			model[id] = limit;
		} else {
			// An id with no limits and no usage keeps no entry in the file. The id may not be
			// present at all, and erase on the model accepts that as well.
			set_limits(USRQUOTA, id, 0, 0, 0, 0);
			model.erase(id);
		}
		// The parser reads the raw file, so changes must be written back first.
		sync();
		auto entries = parse(g_files[USRQUOTA]);
		ASSERT_EQ(model.size(), entries.size()) << "step " << step;
		for (auto &[mid, limit] : model) {
			ASSERT_TRUE(entries.count(mid)) << "id " << mid;
			EXPECT_EQ((u64)limit, entries[mid].dqb_bsoftlimit);
			EXPECT_EQ((u64)limit * 2, entries[mid].dqb_bhardlimit);
		}
		// Walking with the next-id query visits the model's ids in order.
		std::vector<u32> seen;
		struct kqid q = make_kqid(&init_user_ns, USRQUOTA, 0);
		struct qc_dqblk d;
		// Each call moves q to the next id that has a record, starting with q itself, so q must be
		// advanced by one or the same id would return forever. A non-zero result ends the walk.
		while (dquot_get_next_dqblk(&sb_, &q, &d) == 0) {
			seen.push_back(q.uid.val);
			// Stops at 0xfffffffe, the highest id in the pool, before the increments can run up to
			// 0xffffffff and wrap round to 0.
			if (q.uid.val == 0xffffffffu - 1)
				break;
			q.uid.val++;
		}
		std::vector<u32> want;
		for (auto &[mid, limit] : model)
			want.push_back(mid);
		ASSERT_EQ(want, seen) << "step " << step;
	}
	// Emptying the tree gives every block but the root back.
	for (auto &[mid, limit] : model)
		set_limits(USRQUOTA, mid, 0, 0, 0, 0);
	sync();
	EXPECT_TRUE(parse(g_files[USRQUOTA]).empty());
	// An empty parse isn't enough: a chain of tree blocks leading to no entry would also parse as
	// empty. Zero root slots show that the chains were unhooked too.
	for (unsigned int i = 0; i < QT_REFS_PER_BLOCK; i++)
		ASSERT_EQ(0u, ref(g_files[USRQUOTA], QT_TREEOFF, i));
}

TEST_F(Quota, DamagedFilesAreRefused)
{
	load(USRQUOTA);
	set_limits(USRQUOTA, 5, 10, 20, 0, 0);
	sync();
	auto good = g_files[USRQUOTA];
	// The block one level below the root on the path to id 5, whose slots are 0, 0, 0, 5.
	u32 l1 = ref(good, QT_TREEOFF, 0);
	u32 blocks = (u32)(good.size() / QT_BLKSIZE);
	// Each case overwrites one 32-bit reference on the path to id 5 in an otherwise good file.
	struct Case {
		const char *what;
		size_t off;
		u32 value;
	} cases[] = {
		{"root reference past the file", (size_t)QT_TREEOFF * QT_BLKSIZE, blocks + 7},
		{"reference to the header", (size_t)QT_TREEOFF * QT_BLKSIZE, 0 + 0},
		{"second level to the root", (size_t)l1 * QT_BLKSIZE, QT_TREEOFF},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Drop the cached record so that the file is read again.
		ASSERT_EQ(0, dquot_disable(&sb_, USRQUOTA, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
		// Comes after the disable, so that nothing written while quota shuts down can alter the
		// damaged copy.
		g_files[USRQUOTA] = good;
		u32 v = c.value;
		memcpy(g_files[USRQUOTA].data() + c.off, &v, 4);
		load(USRQUOTA);
		struct qc_dqblk d = {};
		// Loading succeeded in all of these cases because the damage lies in the tree; it shows
		// only when the lookup walks there.
		int err = dquot_get_dqblk(&sb_, make_kqid(&init_user_ns, USRQUOTA, 5), &d);
		// No reference: the id simply has no entry yet.
		EXPECT_EQ(c.value == 0 ? 0 : -EUCLEAN, err);
	}
	// A data block claiming more entries than fit.
	ASSERT_EQ(0, dquot_disable(&sb_, USRQUOTA, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
	g_files[USRQUOTA] = good;
	// Follows slots 0, 0, 0 and then 5 from the root, which ends at the data block holding id 5.
	u32 blk = QT_TREEOFF;
	for (int depth = 0; depth < QT_TREEDEPTH; depth++)
		blk = ref(good, blk, depth == QT_TREEDEPTH - 1 ? 5 : 0);
	uint16_t many = QT_ENTRIES_PER_BLOCK + 1;
	// The entry count is a 16-bit field 8 bytes into the data block's header.
	memcpy(g_files[USRQUOTA].data() + (size_t)blk * QT_BLKSIZE + 8, &many, 2);
	load(USRQUOTA);
	struct qc_dqblk d = {};
	EXPECT_EQ(-EUCLEAN, dquot_get_dqblk(&sb_, make_kqid(&init_user_ns, USRQUOTA, 5), &d));
	// A header of another format is not loaded at all.
	ASSERT_EQ(0, dquot_disable(&sb_, USRQUOTA, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
	// The group magic in the user file: both are valid quota headers, but the type has to match as
	// well.
	g_files[USRQUOTA] = empty_file(GRPQUOTA);
	EXPECT_EQ(-EINVAL, dquot_load_quota_sb(&sb_, USRQUOTA, QFMT_VFS_V1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
	g_files[USRQUOTA] = good;
}

// A file as other makers lay it out, bytes written here by hand: their
// header magics, and entries whose second word is padding (zero), one of
// them an id-0 record whose only non-zero field is its inode time. Each
// record is read, updated in place and removed; a new id is added beside
// them; the root entry never doubles.
TEST_F(Quota, FilesOtherMakersWroteAreReadAndUpdatedInPlace)
{
	// Indexed by quota type and written out as literals, so the test doesn't depend on qt_magic
	// agreeing with itself.
	const u32 magics[] = {0xd9c01f11u, 0xd9c01927u, 0xd9c03f14u};
	for (int type = 0; type < MAXQUOTAS; type++) {
		SCOPED_TRACE(type);
		// Header, root, three tree levels for the ids below 256, one data block.
		std::vector<uint8_t> f(6 * QT_BLKSIZE);
		u32 w[2] = {magics[type], 1};
		memcpy(f.data(), w, 8);
		// The 6 is the block count of the file built here, and the final 5 names its one data
		// block.
		struct qt_disk_info i = {3600, 7200, 0, 6, 0, 5};
		memcpy(f.data() + QT_INFO_OFF, &i, sizeof(i));
		// Slot 0 of blocks 1, 2 and 3 points to the next block, which makes block 4 the lowest
		// tree block for ids 0 to 255.
		for (u32 level = 1; level < 4; level++) {
			u32 next = level + 1;
			memcpy(f.data() + (size_t)level * QT_BLKSIZE, &next, 4);
		}
		struct qt_disk_dqblk e[3] = {};
		e[0].dqb_id = 0;
		e[0].dqb_curinodes = 4;
		e[0].dqb_curspace = 8192;
		e[1].dqb_id = 7;
		e[1].dqb_bsoftlimit = 1 << 20;
		e[1].dqb_bhardlimit = 2 << 20;
		// No limits and no usage, yet the record counts as used and must survive the updates: it
		// is one of the four entries expected below.
		e[2].dqb_id = 9;
		e[2].dqb_itime = 1;
		u32 data = 5;
		// All three ids lead to the same data block; id 7, for example, has its reference 28 bytes
		// into block 4.
		for (u32 id : {0u, 7u, 9u})
			memcpy(f.data() + 4 * QT_BLKSIZE + 4 * id, &data, 4);
		struct qt_disk_dqdbheader h = {0, 0, 3, 0, 0};
		memcpy(f.data() + (size_t)data * QT_BLKSIZE, &h, sizeof(h));
		memcpy(f.data() + qt_entry_off(data, 0), e, sizeof(e));
		for (const auto &x : e)
			ASSERT_EQ(0u, x.dqb_flags);
		g_files[type] = f;

		load(type);
		EXPECT_EQ(4u, get(type, 0).d_ino_count);
		EXPECT_EQ(8192u, get(type, 0).d_space);
		EXPECT_EQ(1u << 20, get(type, 7).d_spc_softlimit);
		EXPECT_EQ(0u, get(type, 9).d_ino_count);
		set_limits(type, 0, 100 << 20, 200 << 20, 0, 0);
		set_limits(type, 42, 1 << 10, 1 << 11, 0, 0);
		sync();
		auto entries = parse(g_files[type]);
		ASSERT_EQ(4u, entries.size());
		// Only limits were set for id 0, so the usage that came from the file must still be there
		// after the rewrite.
		EXPECT_EQ(4u, entries[0].dqb_curinodes);
		EXPECT_EQ(100u << 20, entries[0].dqb_bsoftlimit);
		EXPECT_EQ(2u << 20, entries[7].dqb_bhardlimit);
		EXPECT_EQ(1u << 11, entries[42].dqb_bhardlimit);
		// The record updated in place is still in the data block it was in.
		struct qt_disk_dqblk root;
		memcpy(&root, g_files[type].data() + qt_entry_off(data, 0), sizeof(root));
		EXPECT_EQ(100u << 20, root.dqb_bsoftlimit);
		// Id 7 has no usage, so clearing its limits removes the record. Id 0 would stay, as it
		// still has 4 inodes and 8192 bytes.
		set_limits(type, 7, 0, 0, 0, 0);
		sync();
		entries = parse(g_files[type]);
		EXPECT_EQ(3u, entries.size());
		EXPECT_FALSE(entries.count(7));
		ASSERT_EQ(0, dquot_disable(&sb_, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED));
	}
}

TEST_F(Quota, SpaceChargesHonourLimitsAndGrace)
{
	load(USRQUOTA);
	// Without the resource-limit override, so that hard limits hold.
	AsUser user(1000, {1000}, {});
	// The usage before the charge, the limits and the timer describe the starting state; ret,
	// warning and grace_started describe the outcome. Going over the soft limit is allowed and
	// starts the grace time only with DQSPACE_WARN; the same charge without that flag is refused.
	struct Case {
		const char *what;
		s64 soft, hard, before;
		s64 btime_rel; // 0 none, <0 expired
		int flags;
		s64 charge;
		int ret;
		int warning; // 0 none
		bool grace_started;
	} cases[] = {
		{"up to the hard limit", 0, 1000, 0, 0, DQSPACE_WARN, 1000, 0, 0, false},
		{"one byte past the hard limit", 0, 1000, 1000, 0, DQSPACE_WARN, 1, -EDQUOT, DQWARN_SPACE_HARD, false},
		{"first over the soft limit warns", 500, 1000, 0, 0, DQSPACE_WARN, 600, 0, DQWARN_SPACE_SOFT, true},
		{"over the soft limit without warnings", 500, 1000, 0, 0, 0, 600, -EDQUOT, 0, false},
		{"grace running", 500, 1000, 600, 100, DQSPACE_WARN, 100, 0, 0, false},
		{"grace expired", 500, 1000, 600, -5, DQSPACE_WARN, 1, -EDQUOT, DQWARN_SPACE_GRACE_EXPIRED, false},
		{"no-fail past the hard limit", 0, 1000, 900, 0, DQSPACE_WARN | DQSPACE_NOFAIL, 200, 0, DQWARN_SPACE_HARD,
		 false},
		{"reservation past the hard limit", 0, 1000, 900, 0, DQSPACE_WARN | DQSPACE_RESERVE, 200, -EDQUOT,
		 DQWARN_SPACE_HARD, false},
	};
	u32 id = 2000;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh id per case keeps usage, timers and already-given warnings of one case out of
		// the next.
		id++;
		TestInode ti;
		make_inode(ti, id, 0);
		ASSERT_NE(nullptr, ti.dquots[USRQUOTA]);
		if (c.before) {
			// Charged while the id has no limits yet, which allows a start above the soft limit,
			// such as 600 against 500.
			ASSERT_EQ(0, __dquot_alloc_space(&ti.inode, c.before, DQSPACE_NOFAIL));
		}
		struct qc_dqblk d = {};
		// The timer is named in the mask so that the case's own value applies, including 0 for no
		// grace running.
		d.d_fieldmask = QCM_SPC_SOFT | QCM_SPC_HARD | QCM_SPC_TIMER;
		d.d_spc_softlimit = (u64)c.soft;
		d.d_spc_hardlimit = (u64)c.hard;
		d.d_spc_timer = c.btime_rel ? ktime_get_real_seconds() + c.btime_rel : 0;
		ASSERT_EQ(0, dquot_set_dqblk(&sb_, make_kqid(&init_user_ns, USRQUOTA, id), &d));
		g_warnings.clear();
		s64 bytes_before = inode_get_bytes(&ti.inode);
		EXPECT_EQ(c.ret, __dquot_alloc_space(&ti.inode, c.charge, c.flags));
		struct qc_dqblk after = get(USRQUOTA, id);
		// A refused charge must leave no trace. The no-fail case is charged in full although it
		// passes the limit: 900 + 200 = 1100 against 1000.
		s64 charged = c.ret ? 0 : c.charge;
		EXPECT_EQ((u64)(c.before + charged), after.d_space);
		// A reservation is counted apart from the inode's bytes, so it is looked for in
		// ti.reserved.
		if (!(c.flags & DQSPACE_RESERVE)) {
			EXPECT_EQ(bytes_before + charged, inode_get_bytes(&ti.inode));
		} else {
			EXPECT_EQ(charged, ti.reserved);
		}
		if (c.warning) {
			ASSERT_EQ(1u, g_warnings.size());
			EXPECT_EQ(c.warning, g_warnings[0].kind);
			EXPECT_EQ(id, g_warnings[0].id);
		} else {
			EXPECT_TRUE(g_warnings.empty());
		}
		if (c.grace_started) {
			// The 100 seconds come from the info block of empty_file; the tolerance of 2 covers
			// the clock moving on between the charge and this check.
			EXPECT_NEAR((double)ktime_get_real_seconds() + 100, (double)after.d_spc_timer, 2.0);
		} else if (!c.btime_rel) {
			EXPECT_EQ(0, after.d_spc_timer);
		}
		// A refused charge warns about an expired grace or hard limit once.
		if (c.ret && c.warning && c.warning != DQWARN_SPACE_SOFT) {
			g_warnings.clear();
			EXPECT_EQ(c.ret, __dquot_alloc_space(&ti.inode, c.charge, c.flags));
			EXPECT_TRUE(g_warnings.empty());
		}
		// Reserved and real bytes are released by separate calls, and the reservation case has
		// both kinds to consider: its 900 starting bytes were charged as real ones.
		__dquot_free_space(&ti.inode, c.flags & DQSPACE_RESERVE ? ti.reserved : inode_get_bytes(&ti.inode),
				   c.flags & DQSPACE_RESERVE ? DQSPACE_RESERVE : 0);
		if (c.flags & DQSPACE_RESERVE)
			__dquot_free_space(&ti.inode, inode_get_bytes(&ti.inode), 0);
		dquot_drop(&ti.inode);
	}
}

TEST_F(Quota, GroupRefusalLeavesUserUnchangedAndReleasesNotify)
{
	load(USRQUOTA);
	load(GRPQUOTA);
	AsUser user(1000, {1000}, {});
	TestInode ti;
	make_inode(ti, 3001, 3001);
	// A charge of 400 fits the user's hard limit of 1000 but not the group's 300, so the refusal
	// comes from the second type while the first would have accepted.
	set_limits(USRQUOTA, 3001, 500, 1000, 0, 2);
	set_limits(GRPQUOTA, 3001, 0, 300, 0, 0);
	EXPECT_EQ(-EDQUOT, dquot_alloc_space_nodirty(&ti.inode, 400));
	EXPECT_EQ(0u, get(USRQUOTA, 3001).d_space);
	EXPECT_EQ(0u, get(GRPQUOTA, 3001).d_space);
	EXPECT_EQ(0, inode_get_bytes(&ti.inode));
	// With the group's limit lifted, the warnings counted from here on can come only from the
	// user's limits.
	set_limits(GRPQUOTA, 3001, 0, 0, 0, 0);
	// Over the soft limit, then freed exactly to it, then from the hard
	// limit to one byte below it.
	ASSERT_EQ(0, dquot_alloc_space_nodirty(&ti.inode, 600));
	g_warnings.clear();
	// 600 - 100 = 500: usage equal to the soft limit already counts as back below it.
	dquot_free_space_nodirty(&ti.inode, 100);
	ASSERT_EQ(1u, g_warnings.size());
	EXPECT_EQ(DQWARN_SPACE_BELOW_SOFT, g_warnings[0].kind);
	// Brings usage from 500 to exactly 1000, the hard limit.
	ASSERT_EQ(0, __dquot_alloc_space(&ti.inode, 500, DQSPACE_NOFAIL | DQSPACE_WARN));
	g_warnings.clear();
	// 999 is under the hard limit but still over the soft limit of 500, so just the one notice is
	// due.
	dquot_free_space_nodirty(&ti.inode, 1);
	ASSERT_EQ(1u, g_warnings.size());
	EXPECT_EQ(DQWARN_SPACE_BELOW_HARD, g_warnings[0].kind);
	// Inodes: two fit, the third is refused.
	EXPECT_EQ(0, dquot_alloc_inode(&ti.inode));
	EXPECT_EQ(0, dquot_alloc_inode(&ti.inode));
	g_warnings.clear();
	EXPECT_EQ(-EDQUOT, dquot_alloc_inode(&ti.inode));
	ASSERT_EQ(1u, g_warnings.size());
	EXPECT_EQ(DQWARN_INODE_HARD, g_warnings[0].kind);
	// The refused third inode is counted for neither the user nor the group, though the group has
	// no inode limit.
	EXPECT_EQ(2u, get(USRQUOTA, 3001).d_ino_count);
	EXPECT_EQ(2u, get(GRPQUOTA, 3001).d_ino_count);
	__dquot_free_space(&ti.inode, inode_get_bytes(&ti.inode), 0);
	dquot_free_inode(&ti.inode);
	dquot_free_inode(&ti.inode);
	// Claiming more than was reserved moves only the reservation.
	ASSERT_EQ(0, __dquot_alloc_space(&ti.inode, 10, DQSPACE_RESERVE));
	// Reserved space shows up in the reported usage at once, before it is claimed.
	EXPECT_EQ(10u, get(USRQUOTA, 3001).d_space);
	// Only the 10 reserved bytes can be claimed out of 15. They become inode bytes while the total
	// usage stays at 10.
	dquot_claim_space_nodirty(&ti.inode, 15);
	EXPECT_EQ(10, inode_get_bytes(&ti.inode));
	EXPECT_EQ(0, ti.reserved);
	EXPECT_EQ(10u, get(USRQUOTA, 3001).d_space);
	__dquot_free_space(&ti.inode, 10, 0);
	EXPECT_EQ(0u, get(USRQUOTA, 3001).d_space);
	EXPECT_EQ(0u, get(USRQUOTA, 3001).d_ino_count);
	dquot_drop(&ti.inode);
}

TEST_F(Quota, TransferMovesUsageUnderTheTargetsLimits)
{
	load(USRQUOTA);
	load(GRPQUOTA);
	AsUser user(1000, {1000}, {});
	TestInode ti;
	make_inode(ti, 4001, 4001);
	ASSERT_EQ(0, dquot_alloc_inode(&ti.inode));
	ASSERT_EQ(0, dquot_alloc_space_nodirty(&ti.inode, 4096));
	ti.reserved = 0;
	// The usage to be moved is 4096 bytes and one inode, so a hard limit of 1000 makes this user
	// refuse it.
	set_limits(USRQUOTA, 4002, 0, 1000, 0, 0);
	// The cases share one inode and their order matters: the two refusals must leave it with its
	// first owners, and only the last one moves it.
	struct Case {
		const char *what;
		u32 uid, gid;
		int ret;
		u32 owner_uid, owner_gid; // whose records hold the usage after
	} cases[] = {
		{"user over its hard limit", 4002, 4001, -EDQUOT, 4001, 4001},
		{"user and group; the group refuses", 4003, 4004, -EDQUOT, 4001, 4001},
		{"user and group", 4003, 4005, 0, 4003, 4005},
	};
	set_limits(GRPQUOTA, 4004, 0, 100, 0, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct dquot *to[MAXQUOTAS] = {};
		// dqget takes a reference for each target. They are put after the transfer whether it was
		// refused or not.
		to[USRQUOTA] = dqget(&sb_, make_kqid(&init_user_ns, USRQUOTA, c.uid));
		to[GRPQUOTA] = dqget(&sb_, make_kqid(&init_user_ns, GRPQUOTA, c.gid));
		ASSERT_FALSE(IS_ERR(to[USRQUOTA]));
		ASSERT_FALSE(IS_ERR(to[GRPQUOTA]));
		EXPECT_EQ(c.ret, __dquot_transfer(&ti.inode, to));
		dqput(to[USRQUOTA]);
		dqput(to[GRPQUOTA]);
		// Checks the targets as well as the owner, so usage left behind, counted twice or moved
		// for only one type would show.
		for (u32 uid : {4001u, 4002u, 4003u}) {
			EXPECT_EQ(uid == c.owner_uid ? 4096u : 0u, get(USRQUOTA, uid).d_space) << "uid " << uid;
			EXPECT_EQ(uid == c.owner_uid ? 1u : 0u, get(USRQUOTA, uid).d_ino_count) << "uid " << uid;
		}
		for (u32 gid : {4001u, 4004u, 4005u})
			EXPECT_EQ(gid == c.owner_gid ? 4096u : 0u, get(GRPQUOTA, gid).d_space) << "gid " << gid;
		// The inode must point to the record that holds its usage, since the releases below are
		// charged through that pointer.
		EXPECT_EQ(c.owner_uid, ti.dquots[USRQUOTA]->dq_id.uid.val);
	}
	__dquot_free_space(&ti.inode, 4096, 0);
	dquot_free_inode(&ti.inode);
	dquot_drop(&ti.inode);
}

} // namespace
} // namespace quota_test
