// The POSIX lock engine against a byte-range model: random lock, unlock,
// upgrade and split sequences from several owners must leave exactly the
// model's ranges (merged and split, one record per maximal run), and a
// refused request must name a conflicting lock of another owner. Then
// deadlock detection on wait-for chains of several lengths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>

namespace locks_test {
namespace {

/* Model bytes 0..LAST-1 are single bytes; byte LAST stands for LAST up to
 * OFFSET_MAX, so that ranges to any end of file are covered too. */
constexpr int LAST = 47;
constexpr int OWNERS = 4;
constexpr char NONE = 0, RD = 'r', WR = 'w';

loff_t to_offset(int end) { return end == LAST ? OFFSET_MAX : end; }
int to_byte(loff_t off) { return off >= LAST ? LAST : (int)off; }

class LocksTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once = [] { return filelock_init() == 0; }();
		ASSERT_TRUE(once);
	}

	void SetUp() override
	{
		inode_.i_sb = &sb_;
		inode_.i_ino = 12;
		file_.f_inode = &inode_;
	}

	void TearDown() override
	{
		unlock_all();
		locks_free_lock_context(&inode_);
	}

	fl_owner_t owner(int i) { return &owners_[i]; }

	void init_request(struct file_lock *fl, int who, unsigned char type, loff_t start, loff_t end,
			  unsigned int flags = 0)
	{
		locks_init_lock(fl);
		fl->c.flc_owner = owner(who);
		fl->c.flc_pid = 100 + who;
		fl->c.flc_file = &file_;
		fl->c.flc_flags = FL_POSIX | flags;
		fl->c.flc_type = type;
		fl->fl_start = start;
		fl->fl_end = end;
	}

	int set(int who, unsigned char type, loff_t start, loff_t end, struct file_lock *conf = nullptr)
	{
		struct file_lock req;

		init_request(&req, who, type, start, end);
		int r = posix_lock_inode(&inode_, &req, conf);
		locks_release_private(&req);
		return r;
	}

	void unlock_all()
	{
		for (int i = 0; i < (int)(sizeof(owners_) / sizeof(owners_[0])); i++)
			set(i, F_UNLCK, 0, OFFSET_MAX);
	}

	/* The applied records must be the model's maximal runs, one record per
	 * run, each owner's records together and in order. */
	void expect_matches(const std::vector<std::vector<char>> &model, const char *step)
	{
		struct file_lock_context *ctx = inode_.i_flctx;
		std::vector<std::vector<char>> seen(OWNERS, std::vector<char>(LAST + 1, NONE));
		std::vector<bool> done(OWNERS, false);
		int prev_owner = -1;
		struct file_lock *prev = nullptr;
		struct file_lock_core *flc;

		/* An unlock never creates a context. */
		struct list_head empty = LIST_HEAD_INIT(empty);
		list_for_each_entry(flc, ctx ? &ctx->flc_posix : &empty, flc_list) {
			struct file_lock *fl = container_of(flc, struct file_lock, c);
			int who = (int)((owner_rec *)flc->flc_owner - owners_);

			ASSERT_GE(who, 0) << step;
			ASSERT_LT(who, OWNERS) << step;
			ASSERT_LE(fl->fl_start, fl->fl_end) << step;
			if (who != prev_owner) {
				ASSERT_FALSE(done[who]) << step << ": owner " << who << " split in the list";
				if (prev_owner >= 0)
					done[prev_owner] = true;
				prev = nullptr;
				prev_owner = who;
			}
			if (prev) {
				ASSERT_GT(fl->fl_start, prev->fl_end) << step << ": out of order or overlapping";
				if (prev->c.flc_type == flc->flc_type) {
					ASSERT_GT(fl->fl_start, prev->fl_end + 1) << step << ": touching locks not merged";
				}
			}
			ASSERT_TRUE(fl->fl_end == OFFSET_MAX || fl->fl_end < LAST) << step;
			for (int b = to_byte(fl->fl_start); b <= to_byte(fl->fl_end); b++)
				seen[who][b] = flc->flc_type == F_WRLCK ? WR : RD;
			prev = fl;
		}
		for (int who = 0; who < OWNERS; who++)
			for (int b = 0; b <= LAST; b++)
				ASSERT_EQ(seen[who][b], model[who][b]) << step << ": owner " << who << " byte " << b;
	}

	struct owner_rec {
		int dummy;
	};
	owner_rec owners_[16] = {};
	struct super_block sb_ = {};
	struct inode inode_ = {};
	struct file file_ = {};
};

TEST_F(LocksTest, RandomSequencesMatchTheByteModel)
{
	std::mt19937 rng(57);
	std::vector<std::vector<char>> model(OWNERS, std::vector<char>(LAST + 1, NONE));

	for (int step = 0; step < 6000; step++) {
		int who = (int)(rng() % OWNERS);
		int s = (int)(rng() % (LAST + 1));
		int e = s + (int)(rng() % 12);
		if (e > LAST || rng() % 10 == 0)
			e = LAST;
		unsigned int pick = rng() % 5;
		unsigned char type = pick < 2 ? F_RDLCK : pick < 4 ? F_WRLCK : F_UNLCK;
		char want = type == F_RDLCK ? RD : type == F_WRLCK ? WR : NONE;
		bool conflict = false;

		for (int o = 0; o < OWNERS && type != F_UNLCK; o++)
			for (int b = s; b <= e && o != who; b++)
				if (model[o][b] == WR || (model[o][b] == RD && type == F_WRLCK))
					conflict = true;

		struct file_lock conf;
		locks_init_lock(&conf);
		int r = set(who, type, s, to_offset(e), &conf);
		std::string where = "step " + std::to_string(step);

		if (conflict) {
			ASSERT_EQ(r, -EAGAIN) << where;
			/* The reported lock is one whole run of another owner's
			 * that overlaps the request and conflicts with it. */
			int o = (int)((owner_rec *)conf.c.flc_owner - owners_);
			ASSERT_NE(o, who) << where;
			ASSERT_TRUE(o >= 0 && o < OWNERS) << where;
			ASSERT_EQ(conf.c.flc_pid, 100 + o) << where;
			char held = conf.c.flc_type == F_WRLCK ? WR : RD;
			ASSERT_TRUE(held == WR || type == F_WRLCK) << where;
			int cs = to_byte(conf.fl_start), ce = to_byte(conf.fl_end);
			ASSERT_TRUE(cs <= e && ce >= s) << where;
			for (int b = cs; b <= ce; b++)
				ASSERT_EQ(model[o][b], held) << where;
			ASSERT_TRUE(cs == 0 || model[o][cs - 1] != held) << where;
			ASSERT_TRUE(ce == LAST || model[o][ce + 1] != held) << where;
			locks_release_private(&conf);
		} else {
			ASSERT_EQ(r, 0) << where;
			for (int b = s; b <= e; b++)
				model[who][b] = want;
		}
		expect_matches(model, where.c_str());
	}
}

TEST_F(LocksTest, TestLockReportsTheBlockerOrUnlocked)
{
	ASSERT_EQ(set(0, F_WRLCK, 10, 19), 0);
	struct file_lock t;

	init_request(&t, 1, F_RDLCK, 15, 30);
	posix_test_lock(&file_, &t);
	EXPECT_EQ(t.c.flc_type, F_WRLCK);
	EXPECT_EQ(t.fl_start, 10);
	EXPECT_EQ(t.fl_end, 19);
	EXPECT_EQ(t.c.flc_pid, 100);

	init_request(&t, 1, F_WRLCK, 20, OFFSET_MAX);
	posix_test_lock(&file_, &t);
	EXPECT_EQ(t.c.flc_type, F_UNLCK);

	/* An unlock test finds the owner's own lock. */
	init_request(&t, 0, F_UNLCK, 0, 12);
	posix_test_lock(&file_, &t);
	EXPECT_EQ(t.c.flc_type, F_WRLCK);
}

/* Owner i holds byte i and waits for byte i + 1; the last owner then asks
 * for byte 0, closing a cycle of n owners. */
struct ChainCase {
	int owners;
	bool ofd;
	int result;
};

class DeadlockTest : public LocksTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(DeadlockTest, CycleOfOwners)
{
	const ChainCase c = GetParam();
	std::vector<struct file_lock> waiters(c.owners);

	for (int i = 0; i < c.owners; i++)
		ASSERT_EQ(set(i, F_WRLCK, i, i), 0);
	for (int i = 0; i + 1 < c.owners; i++) {
		init_request(&waiters[i], i, F_WRLCK, i + 1, i + 1, FL_SLEEP);
		ASSERT_EQ(posix_lock_inode(&inode_, &waiters[i], nullptr), 1) << "waiter " << i;
	}
	struct file_lock &last = waiters[c.owners - 1];
	init_request(&last, c.owners - 1, F_WRLCK, 0, 0, FL_SLEEP | (c.ofd ? FL_OFDLCK : 0));
	EXPECT_EQ(posix_lock_inode(&inode_, &last, nullptr), c.result);

	/* Dropping the held locks wakes every queued request. */
	for (int i = 0; i < c.owners; i++)
		ASSERT_EQ(set(i, F_UNLCK, i, i), 0);
	for (auto &w : waiters) {
		EXPECT_TRUE(list_empty(&w.c.flc_blocked_member));
		EXPECT_EQ(w.c.flc_blocker, nullptr);
		locks_delete_block(&w);
		locks_release_private(&w);
	}
}

INSTANTIATE_TEST_SUITE_P(Chains, DeadlockTest,
			 ::testing::Values(ChainCase{2, false, -EDEADLK}, ChainCase{3, false, -EDEADLK},
					   ChainCase{12, false, -EDEADLK}, ChainCase{13, false, 1},
					   ChainCase{2, true, 1}));

} // namespace
} // namespace locks_test
