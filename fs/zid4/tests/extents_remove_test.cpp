// Truncation and hole punching of extent-mapped files whose blocks were
// really allocated: the exact extents left, a tree that loses its leaves
// and index, the freed blocks back in the free counts, and the tool's check
// of the written image.
#include <string>
#include <vector>

#include "writable_tree.h"

namespace zid4_extents_remove_test {

using writable_tree::Namespace;

struct Span {
	zid4_lblk_t lblk;
	unsigned len;
	bool operator==(const Span &o) const { return lblk == o.lblk && len == o.len; }
};

inline std::ostream &operator<<(std::ostream &os, const Span &r) { return os << "{" << r.lblk << "+" << r.len << "}"; }

class Removal : public Namespace {
protected:
	struct inode *file = nullptr;

	// A new file with blocks allocated for every run.
	void make_file(const std::vector<Span> &runs)
	{
		struct dentry *f = nullptr;
		ASSERT_EQ(create(root, "data", &f), 0);
		file = d_inode(f);
		struct zov2_journal_handle *h = __zid4_journal_start_sb(file, m.sb, __LINE__, 3, 64, 0, 0);
		for (const Span &r : runs) {
			for (unsigned done = 0; done < r.len;) {
				struct zid4_map_blocks map = {0, r.lblk + done, r.len - done, 0};
				int got = zid4_map_blocks(h, file, &map, ZID4_GET_BLOCKS_CREATE);
				ASSERT_GT(got, 0) << r;
				done += (unsigned)got;
			}
		}
		__zid4_journal_stop(__FILE__, __LINE__, h);
		file->i_size = (loff_t)(runs.back().lblk + runs.back().len) << m.sb->s_blocksize_bits;
		ZID4_I(file)->i_disksize = file->i_size;
		zid4_mark_inode_dirty(nullptr, file);
	}

	// The file's runs as its tree holds them; the tree blocks in blocks.
	std::vector<Span> runs(unsigned *tree_blocks = nullptr)
	{
		std::vector<Span> out;
		unsigned nodes = 0;
		walk(ext_inode_hdr(file), &out, &nodes);
		if (tree_blocks)
			*tree_blocks = nodes;
		// Runs that touch are one run of the file.
		std::vector<Span> merged;
		for (const Span &r : out) {
			if (!merged.empty() && merged.back().lblk + merged.back().len == r.lblk)
				merged.back().len += r.len;
			else
				merged.push_back(r);
		}
		return merged;
	}
	void walk(struct zid4_extent_header *eh, std::vector<Span> *out, unsigned *nodes)
	{
		EXPECT_EQ(le16_to_cpu(eh->eh_magic), ZID4_EXT_MAGIC);
		if (!eh->eh_depth) {
			for (int i = 0; i < le16_to_cpu(eh->eh_entries); i++) {
				struct zid4_extent *ex = EXT_FIRST_EXTENT(eh) + i;
				out->push_back({le32_to_cpu(ex->ee_block), (unsigned)zid4_ext_get_actual_len(ex)});
			}
			return;
		}
		for (int i = 0; i < le16_to_cpu(eh->eh_entries); i++) {
			struct buffer_head *bh = __bread_gfp(m.sb->s_bdev, zid4_idx_pblock(EXT_FIRST_INDEX(eh) + i),
							     (unsigned)m.sb->s_blocksize, 0);
			ASSERT_TRUE(bh);
			++*nodes;
			walk(ext_block_hdr(bh), out, nodes);
			brelse(bh);
		}
	}
	s64 free_clusters() { return percpu_counter_sum(&m.sbi->s_freeclusters_counter); }

	int remove(zid4_lblk_t start, zid4_lblk_t end)
	{
		down_write(&ZID4_I(file)->i_data_sem);
		zid4_es_remove_extent(file, start, end - start + 1);
		int err = zid4_ext_remove_space(file, start, end);
		up_write(&ZID4_I(file)->i_data_sem);
		return err;
	}
	int truncate_to(loff_t size)
	{
		file->i_size = size;
		struct zov2_journal_handle *h = __zid4_journal_start_sb(file, m.sb, __LINE__, 5, 16, 0, 0);
		down_write(&ZID4_I(file)->i_data_sem);
		int err = zid4_ext_truncate(h, file);
		up_write(&ZID4_I(file)->i_data_sem);
		__zid4_journal_stop(__FILE__, __LINE__, h);
		return err;
	}
};

// 300 separate runs of 3 blocks, every fifth block from 0.
static std::vector<Span> all_runs()
{
	std::vector<Span> all;
	for (zid4_lblk_t i = 0; i < 300; i++)
		all.push_back({i * 5, 3});
	return all;
}

// The runs outside [from, to).
static std::vector<Span> keep(zid4_lblk_t from, zid4_lblk_t to)
{
	std::vector<Span> out;
	for (const Span &r : all_runs()) {
		zid4_lblk_t s = r.lblk, e = r.lblk + r.len;
		if (e <= from || s >= to) {
			out.push_back(r);
			continue;
		}
		if (s < from)
			out.push_back({s, from - s});
		if (e > to)
			out.push_back({to, e - to});
	}
	return out;
}

struct RemovalCase {
	const char *what;
	bool punch;
	zid4_lblk_t start, end; // removed blocks (punch), or the new size in bytes (start)
	std::vector<Span> left;
};

inline std::ostream &operator<<(std::ostream &os, const RemovalCase &c) { return os << c.what; }

class Removals : public Removal, public ::testing::WithParamInterface<RemovalCase> {};

// The runs need a tree of depth 1 with four leaves on 1 KiB blocks; every
// removal leaves exactly the runs outside it and gives back every block it
// took, tree blocks included.
TEST_P(Removals, LeaveExactlyTheRest)
{
	const RemovalCase &c = GetParam();
	load(" -b 1024", "16M");
	s64 free_before = free_clusters();
	make_file(all_runs());
	unsigned nodes = 0;
	ASSERT_EQ(runs(&nodes), all_runs());
	ASSERT_EQ(ext_depth(file), 1);
	ASSERT_EQ(nodes, 4u);
	EXPECT_EQ(free_before - free_clusters(), 900 + 4);
	if (c.punch)
		EXPECT_EQ(remove(c.start, c.end), 0);
	else
		EXPECT_EQ(truncate_to(c.start), 0);
	std::vector<Span> left = runs(&nodes);
	EXPECT_EQ(left, c.left);
	unsigned blocks = 0;
	for (const Span &r : left)
		blocks += r.len;
	if (left.empty()) {
		EXPECT_EQ(ext_depth(file), 0);
		EXPECT_EQ(le16_to_cpu(ext_inode_hdr(file)->eh_max), 4);
		EXPECT_EQ(nodes, 0u);
	}
	EXPECT_EQ(free_before - free_clusters(), (s64)(blocks + nodes));
	EXPECT_EQ(file->i_blocks, (blkcnt_t)(blocks + nodes) * 2);
	written();
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Removals,
	::testing::Values(RemovalCase{"truncate to zero", false, 0, 0, {}},
			  RemovalCase{"truncate inside a run", false, 1001 * 1024 + 100, 0, keep(1002, 2000)},
			  RemovalCase{"truncate at a run's end", false, 1003 * 1024, 0, keep(1003, 2000)},
			  RemovalCase{"punch inside one run", true, 501, 501, keep(501, 502)},
			  RemovalCase{"punch across runs", true, 101, 1101, keep(101, 1102)},
			  RemovalCase{"punch whole runs", true, 500, 1002, keep(500, 1003)},
			  RemovalCase{"punch past the end", true, 1400, 0xFFFFFFFD, keep(1400, 0xFFFFFFFE)}));

} // namespace zid4_extents_remove_test

namespace zid4_extents_remove_test {

// Clusters of 16 blocks: a cluster is freed only when no block of it is
// still mapped, whether the removal punches or truncates.
TEST_F(Removal, ClustersGoOnlyWhenWhollyUnmapped)
{
	load(" -b 1024 -O bigalloc -E cluster_size=16384", "32M");
	ASSERT_EQ(m.sbi->s_cluster_ratio, 16u);
	s64 free_before = free_clusters();
	make_file({{0, 64}});
	ASSERT_EQ(free_before - free_clusters(), 4);
	struct {
		const char *what;
		bool punch;
		zid4_lblk_t start, end;
		s64 clusters_left;
	} steps[] = {
		{"blocks 4-7 of a cluster that stays mapped", true, 4, 7, 4},
		{"the whole second cluster", true, 16, 31, 3},
		{"the tail from inside the third cluster", false, 40 * 1024, 0, 2},
		{"everything", false, 0, 0, 0},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.punch)
			EXPECT_EQ(remove(s.start, s.end), 0);
		else
			EXPECT_EQ(truncate_to(s.start), 0);
		EXPECT_EQ(free_before - free_clusters(), s.clusters_left);
		EXPECT_EQ(file->i_blocks, (blkcnt_t)s.clusters_left * 16 * 2);
	}
	written();
}

} // namespace zid4_extents_remove_test
