// The extent status tree against a flat model of every block's state, the
// splitting and merging rules on small fixtures, and the shrinker's
// rotation, second chances and budget.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/seq_file.h>
#include <korvu/shrinker.h>

namespace zid4_es_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

const unsigned W = EXTENT_STATUS_WRITTEN, U = EXTENT_STATUS_UNWRITTEN, D = EXTENT_STATUS_DELAYED,
	       H = EXTENT_STATUS_HOLE;

struct Rec {
	u32 lblk, len;
	unsigned type;
	u64 pblk;
	bool referenced;
};

class ExtentStatus : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::vector<u8> image;
	Loaded m;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-es", "os.makedirs(s)\n"));
		run_tool("make " + scratch.dir + "/img 4M -d " + scratch.src);
		image = read_file(scratch.dir + "/img");
	}
	static void TearDownTestSuite() { scratch.remove(); }
	void SetUp() override { ASSERT_TRUE(m.load(image, true)); }

	struct inode *fresh()
	{
		struct inode *inode = new_inode(m.sb);
		EXPECT_NE(inode, nullptr);
		return inode;
	}

	// The tree in order, checking its counts and its place on the list.
	std::vector<Rec> records(struct inode *inode)
	{
		std::vector<Rec> out;
		struct zid4_inode_info *ei = ZID4_I(inode);
		unsigned shk = 0;
		for (struct rb_node *n = rb_first(&ei->i_es_tree.root); n; n = rb_next(n)) {
			auto *es = rb_entry(n, struct extent_status, rb_node);
			out.push_back({es->es_lblk, es->es_len, zid4_es_type(es), zid4_es_pblock(es),
				       zid4_es_is_referenced(es)});
			shk += !zid4_es_is_delayed(es);
		}
		EXPECT_EQ(ei->i_es_all_nr, out.size());
		EXPECT_EQ(ei->i_es_shk_nr, shk);
		EXPECT_EQ(!list_empty(&ei->i_es_list), shk > 0);
		for (size_t i = 1; i < out.size(); i++)
			EXPECT_GT(out[i].lblk, out[i - 1].lblk + out[i - 1].len - 1) << "overlap at " << i;
		return out;
	}

	unsigned long scan(unsigned long n)
	{
		struct shrink_control sc = {};
		sc.nr_to_scan = n;
		return zid4_es_scan(m.sbi->s_es_shrinker, &sc);
	}
};

static bool same(const std::vector<Rec> &got, const std::vector<Rec> &want)
{
	if (got.size() != want.size())
		return false;
	for (size_t i = 0; i < got.size(); i++)
		if (got[i].lblk != want[i].lblk || got[i].len != want[i].len || got[i].type != want[i].type ||
		    got[i].pblk != want[i].pblk)
			return false;
	return true;
}

static std::string show(const std::vector<Rec> &v)
{
	std::string s;
	for (const Rec &r : v)
		s += "[" + std::to_string(r.lblk) + "+" + std::to_string(r.len) + " t" + std::to_string(r.type) + " @" +
		     std::to_string(r.pblk) + "] ";
	return s;
}

// Splits, merges and the cache-only insertion, each from an empty tree.
TEST_F(ExtentStatus, SplitAndMergeRules)
{
	const u64 DELAYED_BLOCK = ES_PBLOCK_MASK, SPLIT = 0x7FDEADBEEFull;
	struct Step {
		char op; /* i insert, c cache, d delayed, r remove */
		u32 lblk, len;
		u64 pblk;
		unsigned status;
	};
	struct Case {
		const char *what;
		std::vector<Step> steps;
		std::vector<Rec> want;
	} const cases[] = {
		{"a removal inside a written run splits it",
		 {{'i', 0, 20, 1000, W}, {'r', 5, 5, 0, 0}},
		 {{0, 5, W, 1000, false}, {10, 10, W, 1010, false}}},
		{"the right piece of a split delayed run",
		 {{'d', 0, 20, 0, 0}, {'r', 5, 5, 0, 0}},
		 {{0, 5, D, DELAYED_BLOCK, false}, {10, 10, D, SPLIT, false}}},
		{"the right piece of a split hole", {{'i', 0, 20, 77, H}, {'r', 5, 5, 0, 0}},
		 {{0, 5, H, ES_PBLOCK_MASK & 77, false}, {10, 10, H, SPLIT, false}}},
		{"removal of a run's head and tail", {{'i', 10, 10, 500, W}, {'r', 0, 12, 0, 0}, {'r', 18, 100, 0, 0}},
		 {{12, 6, W, 502, false}}},
		{"removal across three runs", {{'i', 0, 5, 100, W}, {'i', 5, 5, 900, W}, {'i', 10, 5, 300, U}, {'r', 3, 9, 0, 0}},
		 {{0, 3, W, 100, false}, {12, 3, U, 302, false}}},
		{"contiguous written runs merge", {{'i', 0, 10, 2000, W}, {'i', 10, 10, 2010, W}}, {{0, 20, W, 2000, false}}},
		{"a run inserted before its neighbour merges", {{'i', 10, 10, 2010, W}, {'i', 0, 10, 2000, W}},
		 {{0, 20, W, 2000, false}}},
		{"a gap filled merges both sides", {{'i', 0, 5, 10, W}, {'i', 10, 5, 20, W}, {'i', 5, 5, 15, W}},
		 {{0, 15, W, 10, false}}},
		{"runs apart on disk stay apart", {{'i', 0, 10, 3000, W}, {'i', 10, 10, 2010, W}},
		 {{0, 10, W, 3000, false}, {10, 10, W, 2010, false}}},
		{"written and unwritten never merge", {{'i', 0, 10, 2000, W}, {'i', 10, 10, 2010, U}},
		 {{0, 10, W, 2000, false}, {10, 10, U, 2010, false}}},
		{"holes merge whatever their blocks", {{'i', 0, 10, 1, H}, {'i', 10, 10, 99, H}},
		 {{0, 20, H, 1, false}}},
		{"delayed runs merge", {{'d', 0, 10, 0, 0}, {'d', 10, 10, 0, 0}}, {{0, 20, D, DELAYED_BLOCK, false}}},
		{"an insertion replaces what it covers", {{'i', 0, 20, 100, W}, {'i', 5, 5, 700, U}},
		 {{0, 5, W, 100, false}, {5, 5, U, 700, false}, {10, 10, W, 110, false}}},
		{"caching over a cached run changes nothing", {{'i', 10, 10, 100, W}, {'c', 0, 11, 5, U}, {'c', 19, 5, 5, U}},
		 {{10, 10, W, 100, false}}},
		{"caching into a gap", {{'i', 10, 10, 100, W}, {'c', 0, 10, 90, W}}, {{0, 20, W, 90, false}}},
		{"zero lengths are ignored", {{'i', 0, 0, 1, W}, {'d', 3, 0, 0, 0}, {'c', 3, 0, 1, W}, {'i', 5, 1, 9, W},
		  {'r', 5, 0, 0, 0}},
		 {{5, 1, W, 9, false}}},
		{"the last logical block", {{'i', 0xFFFFFFF0u, 15, 40, W}, {'r', 0xFFFFFFFEu, 1, 0, 0}},
		 {{0xFFFFFFF0u, 14, W, 40, false}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct inode *inode = fresh();
		for (const Step &s : c.steps) {
			switch (s.op) {
			case 'i':
				zid4_es_insert_extent(inode, s.lblk, s.len, s.pblk, s.status, 0);
				break;
			case 'c':
				zid4_es_cache_extent(inode, s.lblk, s.len, s.pblk, s.status);
				break;
			case 'd':
				zid4_es_insert_delayed_extent(inode, s.lblk, s.len, false, false);
				break;
			case 'r':
				zid4_es_remove_extent(inode, s.lblk, s.len);
				break;
			}
		}
		std::vector<Rec> got = records(inode);
		EXPECT_TRUE(same(got, c.want)) << show(got) << " want " << show(c.want);
		iput(inode);
	}
}

// Lookups: the copy shows the record before this lookup marked it, the
// next record's start (0 after the last), and a merge keeps the mark.
TEST_F(ExtentStatus, LookupsMarkAndReportTheNextRun)
{
	struct inode *inode = fresh();
	zid4_es_insert_extent(inode, 0, 10, 100, W, 0);
	zid4_es_insert_extent(inode, 20, 10, 300, W, 0);
	struct extent_status es;
	u32 next = 7;
	ASSERT_EQ(zid4_es_lookup_extent(inode, 25, &next, &es), 1);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(es.es_lblk, 20u);
	EXPECT_EQ(es.es_len, 10u);
	EXPECT_EQ(zid4_es_pblock(&es), 300u);
	EXPECT_FALSE(zid4_es_is_referenced(&es));
	ASSERT_EQ(zid4_es_lookup_extent(inode, 29, nullptr, &es), 1);
	EXPECT_TRUE(zid4_es_is_referenced(&es));
	ASSERT_EQ(zid4_es_lookup_extent(inode, 3, &next, &es), 1);
	EXPECT_EQ(next, 20u);
	EXPECT_EQ(zid4_es_lookup_extent(inode, 15, &next, &es), 0);
	EXPECT_EQ(es.es_len, 0u);
	// The referenced run absorbs its neighbour and stays referenced.
	zid4_es_insert_extent(inode, 30, 5, 310, W, 0);
	std::vector<Rec> got = records(inode);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1].len, 15u);
	EXPECT_TRUE(got[1].referenced);
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_es_stats.es_stats_cache_hits), 3);
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_es_stats.es_stats_cache_misses), 1);

	// Range searches and scans by the delayed predicate.
	zid4_es_insert_delayed_extent(inode, 50, 4, false, false);
	zid4_es_find_extent_range(inode, &zid4_es_is_delayed, 0, 49, &es);
	EXPECT_EQ(es.es_len, 0u);
	zid4_es_find_extent_range(inode, &zid4_es_is_delayed, 0, 50, &es);
	EXPECT_EQ(es.es_lblk, 50u);
	EXPECT_TRUE(zid4_es_scan_range(inode, &zid4_es_is_delayed, 53, 60));
	EXPECT_FALSE(zid4_es_scan_range(inode, &zid4_es_is_delayed, 54, 60));
	EXPECT_TRUE(zid4_es_scan_clu(inode, &zid4_es_is_delayed, 51));

	// While a fast-commit log is replayed the cache neither answers nor changes.
	m.sbi->s_mount_state |= ZID4_FC_REPLAY;
	EXPECT_EQ(zid4_es_lookup_extent(inode, 3, nullptr, &es), 0);
	zid4_es_insert_extent(inode, 100, 5, 1, W, 0);
	zid4_es_remove_extent(inode, 0, 100);
	m.sbi->s_mount_state &= ~ZID4_FC_REPLAY;
	EXPECT_EQ(records(inode).size(), 3u);

	// Clearing keeps the delayed run alone and takes the inode off the list.
	zid4_set_inode_state(inode, ZID4_STATE_EXT_PRECACHED);
	zid4_clear_inode_es(inode);
	got = records(inode);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, D);
	EXPECT_FALSE(zid4_test_inode_state(inode, ZID4_STATE_EXT_PRECACHED));
	EXPECT_EQ(m.sbi->s_es_nr_inode, 0);
	iput(inode);
}

// Random operations against a flat model of blocks [0, 256): every
// block's kind and physical block, and the tree's own invariants.
TEST_F(ExtentStatus, AgreesWithAFlatModel)
{
	const u32 N = 256;
	struct Block {
		unsigned type = 0;
		u64 pblk = 0;
	};
	std::mt19937 rng(1234);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		struct inode *inode = fresh();
		std::vector<Block> model(N);
		for (int op = 0; op < 400; op++) {
			u32 lblk = rng() % N, len = 1 + rng() % 24;
			if (lblk + len > N)
				len = N - lblk;
			u64 pblk = 1000 + rng() % 64;
			static const unsigned kinds[] = {W, U, H};
			unsigned kind = kinds[rng() % 3];
			switch (rng() % 4) {
			case 0:
				zid4_es_insert_extent(inode, lblk, len, pblk, kind, 0);
				for (u32 i = 0; i < len; i++)
					model[lblk + i] = {kind, kind == H ? 0 : pblk + i};
				break;
			case 1: {
				bool empty = true;
				for (u32 i = 0; i < len; i++)
					empty &= model[lblk + i].type == 0;
				// Anything cached in the range keeps the new run out.
				zid4_es_cache_extent(inode, lblk, len, pblk, kind);
				if (empty)
					for (u32 i = 0; i < len; i++)
						model[lblk + i] = {kind, kind == H ? 0 : pblk + i};
				break;
			}
			case 2:
				zid4_es_insert_delayed_extent(inode, lblk, len, false, false);
				for (u32 i = 0; i < len; i++)
					model[lblk + i] = {D, 0};
				break;
			case 3:
				zid4_es_remove_extent(inode, lblk, len);
				for (u32 i = 0; i < len; i++)
					model[lblk + i] = {};
				break;
			}
		}
		records(inode);
		for (u32 b = 0; b < N; b++) {
			struct extent_status es;
			int found = zid4_es_lookup_extent(inode, b, nullptr, &es);
			ASSERT_EQ(found != 0, model[b].type != 0) << b;
			if (!found)
				continue;
			ASSERT_EQ(zid4_es_type(&es), model[b].type) << b;
			if (model[b].type == W || model[b].type == U) {
				ASSERT_EQ(zid4_es_pblock(&es) + (b - es.es_lblk), model[b].pblk) << b;
			}
		}
		// Every record was just looked up: one pass clears the marks, the
		// next frees all but the delayed runs.
		scan(100000);
		scan(100000);
		for (const Rec &r : records(inode)) {
			EXPECT_EQ(r.type, D) << r.lblk;
		}
		iput(inode);
		EXPECT_EQ(m.sbi->s_es_nr_inode, 0);
		EXPECT_EQ(percpu_counter_sum(&m.sbi->s_es_stats.es_stats_all_cnt), 0);
	}
}

// The shrinker: a budget walk that resumes, delayed runs that cost budget
// and stay, second chances, precached inodes spared until nothing else
// is left, and the statistics file.
TEST_F(ExtentStatus, ShrinkerRotationAndBudget)
{
	struct inode *inode = fresh();
	for (u32 i = 0; i < 10; i++)
		zid4_es_insert_extent(inode, i * 10, 5, 100 * i, W, 0);
	EXPECT_EQ(scan(3), 3u);
	EXPECT_EQ(ZID4_I(inode)->i_es_shrink_lblk, 30u);
	EXPECT_EQ(records(inode).front().lblk, 30u);
	EXPECT_EQ(scan(3), 3u);
	EXPECT_EQ(records(inode).front().lblk, 60u);

	// A delayed run costs a unit and stays; a looked-up run is spared once.
	struct extent_status es;
	zid4_es_insert_delayed_extent(inode, 200, 5, false, false);
	ASSERT_EQ(zid4_es_lookup_extent(inode, 60, nullptr, &es), 1);
	EXPECT_EQ(scan(100), 3u); /* 70, 80, 90 */
	std::vector<Rec> left = records(inode);
	ASSERT_EQ(left.size(), 2u);
	EXPECT_EQ(left[0].lblk, 60u);
	EXPECT_FALSE(left[0].referenced);
	EXPECT_EQ(scan(100), 1u);
	EXPECT_EQ(records(inode).size(), 1u);
	struct shrink_control sc = {};
	EXPECT_EQ(zid4_es_count(m.sbi->s_es_shrinker, &sc), 0u);

	// Precached inodes go only in a retry, with a warning.
	struct inode *pre = fresh();
	zid4_es_insert_extent(pre, 0, 5, 50, W, 0);
	zid4_set_inode_state(pre, ZID4_STATE_EXT_PRECACHED);
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_es_stats.es_stats_shk_cnt), 1);
	{
		LogCapture log;
		EXPECT_EQ(scan(10), 1u);
		EXPECT_NE(log.text().find("forced shrink of precached extents"), std::string::npos) << log.text();
	}

	// The statistics, with and without inodes on the list.
	auto stats = [&]() {
		std::vector<char> buf(4096);
		struct seq_file seq = {};
		seq.buf = buf.data();
		seq.size = buf.size();
		seq.private_ = m.sbi;
		EXPECT_EQ(zid4_seq_es_shrinker_info_show(&seq, SEQ_START_TOKEN), 0);
		return std::string(seq.buf, seq.count);
	};
	std::string text = stats();
	EXPECT_NE(text.find("stats:\n  1 objects\n  0 reclaimable objects\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("inodes on list"), std::string::npos) << text;
	EXPECT_EQ(text.find("maximum:"), std::string::npos) << text;
	zid4_es_insert_extent(pre, 0, 5, 50, W, 0);
	zid4_es_insert_extent(pre, 10, 5, 50, W, 0);
	text = stats();
	EXPECT_NE(text.find("  1 inodes on list\n"), std::string::npos) << text;
	EXPECT_NE(text.find("maximum:\n  " + std::to_string(pre->i_ino) + " inode (2 objects, 2 reclaimable)\n"),
		  std::string::npos)
		<< text;
	iput(pre);
	iput(inode);
}

} // namespace zid4_es_test
