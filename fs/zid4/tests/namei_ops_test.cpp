// Name-space changes over writable images the tool made: where new inodes
// go (top-level directories spread over the groups, files kept near their
// directory), every directory operation with its errors, and afterwards
// the tool's check of the written image, its dump and the free counts.
#include <set>
#include <string>
#include <vector>

#include "writable_tree.h"

#include <korvu/timekeeping.h>

namespace zid4_namei_ops_test {

using writable_tree::dump_line;
using writable_tree::Namespace;

// Top-level directories go to the group (or flex group) with the fewest
// directories among those with at least average free inodes and blocks;
// files and subdirectories stay in their directory's group.
struct OrlovCase {
	const char *opts;
	unsigned spread; // at least this many (flex) groups get the 8 top-level directories
	int flex;
};

class Orlov : public Namespace, public ::testing::WithParamInterface<OrlovCase> {
protected:
	struct Stats {
		u64 free_inodes = 0, free_clusters = 0, used_dirs = 0;
	};
	// Each (flex) group's totals, summed from the descriptors.
	std::vector<Stats> stats(zid4_group_t flex)
	{
		std::vector<Stats> out((m.sbi->s_groups_count + flex - 1) / flex);
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
			struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
			out[g / flex].free_inodes += zid4_free_inodes_count(m.sb, gdp);
			out[g / flex].free_clusters += zid4_free_group_clusters(m.sb, gdp);
			out[g / flex].used_dirs += zid4_used_dirs_count(m.sb, gdp);
		}
		return out;
	}
	// A top-level directory made now lands in a (flex) group that has at
	// least the average free inodes and blocks and, among those, the
	// fewest directories.
	struct dentry *spread_mkdir(struct dentry *parent, const std::string &name, zid4_group_t flex)
	{
		std::vector<Stats> before = stats(flex);
		/* The averages come from the approximate counters, as the
		 * allocator reads them. */
		u64 fi = (u64)percpu_counter_read_positive(&m.sbi->s_freeinodes_counter);
		u64 fc = (u64)percpu_counter_read_positive(&m.sbi->s_freeclusters_counter);
		u64 avefreei = (u32)fi / before.size(), avefreec = fc / before.size();
		u64 fewest = ~0ull;
		for (auto &s : before) {
			if (s.free_inodes && s.free_inodes >= avefreei && s.free_clusters >= avefreec)
				fewest = s.used_dirs < fewest ? s.used_dirs : fewest;
		}
		struct dentry *d = nullptr;
		EXPECT_EQ(mkdir(parent, name, &d), 0);
		if (!d || !d_inode(d))
			return d;
		EXPECT_NE(fewest, ~0ull);
		const Stats &chosen = before[group_of(d) / flex];
		EXPECT_GE(chosen.free_inodes, avefreei) << name;
		EXPECT_GE(chosen.free_clusters, avefreec) << name;
		EXPECT_EQ(chosen.used_dirs, fewest) << name;
		return d;
	}
};

TEST_P(Orlov, SpreadsTopDirectoriesAndKeepsFilesNear)
{
	const OrlovCase &c = GetParam();
	load(c.opts, "16M");
	ASSERT_GE(m.sbi->s_groups_count, 16u);
	ASSERT_EQ(1 << m.sbi->s_log_groups_per_flex, c.flex);
	const zid4_group_t flex = (zid4_group_t)c.flex;
	std::set<zid4_group_t> groups;
	std::vector<struct dentry *> tops;
	for (int i = 0; i < 8; i++) {
		struct dentry *d = spread_mkdir(root, "top" + std::to_string(i), flex);
		ASSERT_TRUE(d && d_inode(d));
		tops.push_back(d);
		groups.insert(group_of(d) / flex);
	}
	EXPECT_GE(groups.size(), c.spread);
	/* Below a top-directory-flagged parent, directories spread too. */
	zid4_set_inode_flag(dir(tops[0]), ZID4_INODE_TOPDIR);
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(spread_mkdir(tops[0], "t" + std::to_string(i), flex));
	for (struct dentry *t : tops) {
		struct dentry *f = nullptr, *s = nullptr;
		ASSERT_EQ(create(t, "file", &f), 0);
		ASSERT_EQ(mkdir(t, "sub", &s), 0);
		EXPECT_EQ(group_of(f), group_of(t));
		EXPECT_EQ(ZID4_I(dir(t))->i_last_alloc_group, group_of(s));
		/* tops[0] spreads its directories (above). */
		if (t != tops[0]) {
			EXPECT_EQ(group_of(s) / flex, group_of(t) / flex);
		}
	}
	written();
}

INSTANTIATE_TEST_SUITE_P(Groups, Orlov,
			 ::testing::Values(OrlovCase{" -b 1024 -O ^flex_bg -E blocks_per_group=1024", 8, 1},
					   OrlovCase{" -b 1024 -E flex_size=4,blocks_per_group=1024", 2, 4}));

// Inode numbers from a goal, from a full group onwards, and the group's
// uninitialised-table state; the descriptor and counters follow, and the
// written image checks clean.
TEST_F(Namespace, NewInodeBitsCountsAndGoal)
{
	load(" -b 1024 -O ^flex_bg -E blocks_per_group=1024", "8M");
	zid4_group_t last = m.sbi->s_groups_count - 1;
	struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, last, nullptr);
	ASSERT_TRUE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT));
	u32 ipg = m.sbi->s_inodes_per_group;
	u32 free_before = zid4_free_inodes_count(m.sb, gdp), counter_before = sb_free_inodes();
	/* In-group inode 5 of the last group through the goal. */
	m.sbi->s_inode_goal = last * ipg + 5;
	struct dentry *f = nullptr;
	ASSERT_EQ(create(root, "goal", &f), 0);
	EXPECT_EQ(d_inode(f)->i_ino, (unsigned long)last * ipg + 5);
	EXPECT_FALSE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT));
	EXPECT_EQ(zid4_itable_unused_count(m.sb, gdp), ipg - 5);
	EXPECT_EQ(zid4_free_inodes_count(m.sb, gdp), free_before - 1);
	EXPECT_EQ(sb_free_inodes(), counter_before - 1);
	EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, last, gdp));
	/* A goal past the last inode is ignored. */
	m.sbi->s_inode_goal = le32_to_cpu(m.sbi->s_es->s_inodes_count) + 1;
	struct dentry *g = nullptr;
	ASSERT_EQ(create(root, "nogoal", &g), 0);
	EXPECT_EQ(group_of(g), 0u);
	m.sbi->s_inode_goal = 0;
	/* The new inodes carry what the format needs. */
	struct inode *inode = d_inode(f);
	EXPECT_TRUE(zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS));
	EXPECT_EQ(inode->i_nlink, 1u);
	EXPECT_NE(ZID4_I(inode)->i_csum_seed, 0u);
	/* Marking a used inode used again changes nothing. */
	EXPECT_EQ(zid4_mark_inode_used(m.sb, (int)inode->i_ino), 0);
	EXPECT_EQ(zid4_free_inodes_count(m.sb, gdp), free_before - 1);
	EXPECT_EQ(zid4_mark_inode_used(m.sb, 3), -EUCLEAN);
	std::string dump = written();
	EXPECT_NE(dump_line(dump, "./goal").find("f 0644"), std::string::npos) << dump;
}

// Every name-space call, its main path and its errors, on one image; the
// link counts, ".." entries and names follow, and the written image checks
// clean with the dump showing each result.
TEST_F(Namespace, EveryCallWithItsErrors)
{
	load(" -b 1024");
	u32 free0 = sb_free_inodes();
	struct dentry *d = child(root, "d"), *plain = child(root, "plain");
	ASSERT_TRUE(d_inode(d) && d_inode(plain));
	struct dentry *sub = child(d, "sub"), *file = child(d, "file");
	ASSERT_TRUE(d_inode(sub) && d_inode(file));
	const unsigned root_links = dir(root)->i_nlink, d_links = dir(d)->i_nlink;

	// Creation: a file, a directory, a FIFO, a device, fast and slow links.
	struct dentry *a = nullptr, *nd = nullptr;
	ASSERT_EQ(create(root, "a", &a), 0);
	ASSERT_EQ(mkdir(root, "nd", &nd), 0);
	EXPECT_EQ(dir(root)->i_nlink, root_links + 1);
	EXPECT_EQ(dir(nd)->i_nlink, 2u);
	EXPECT_EQ(ino_of(nd, ".."), (unsigned long)ZID4_ROOT_INO);
	struct dentry *fifo = child(root, "fifo"), *dev = child(root, "dev");
	EXPECT_EQ(zid4_mknod(&nop_mnt_idmap, dir(root), fifo, S_IFIFO | 0600, 0), 0);
	EXPECT_EQ(zid4_mknod(&nop_mnt_idmap, dir(root), dev, S_IFCHR | 0600, MKDEV(4, 5)), 0);
	const std::string t59(59, 'f'), t60(60, 's');
	struct dentry *fast = child(root, "fast"), *slow = child(root, "slow");
	EXPECT_EQ(zid4_symlink(&nop_mnt_idmap, dir(root), fast, t59.c_str()), 0);
	EXPECT_EQ(zid4_symlink(&nop_mnt_idmap, dir(root), slow, t60.c_str()), 0);
	EXPECT_EQ(d_inode(fast)->i_blocks, 0u);
	EXPECT_FALSE(zid4_test_inode_flag(d_inode(fast), ZID4_INODE_EXTENTS));
	EXPECT_GT(d_inode(slow)->i_blocks, 0u);
	struct dentry *toolong = child(root, "toolong");
	EXPECT_EQ(zid4_symlink(&nop_mnt_idmap, dir(root), toolong, std::string(1024, 'x').c_str()), -ENAMETOOLONG);
	EXPECT_EQ(d_inode(toolong), nullptr);
	// A name that is there already.
	struct dentry *again = child(nd, "x");
	ASSERT_EQ(zid4_create(&nop_mnt_idmap, dir(nd), again, S_IFREG | 0644, true), 0);
	struct dentry *dup = d_alloc_name(nd, "x");
	dentries.push_back(dup);
	EXPECT_EQ(zid4_create(&nop_mnt_idmap, dir(nd), dup, S_IFREG | 0644, true), -EEXIST);

	// Links: a second name, and the link limit.
	struct dentry *a2 = child(d, "a2");
	ASSERT_EQ(zid4_link(a, dir(d), a2), 0);
	EXPECT_EQ(d_inode(a)->i_nlink, 2u);
	EXPECT_EQ(ino_of(d, "a2"), d_inode(a)->i_ino);
	set_nlink(d_inode(plain), ZID4_LINK_MAX);
	struct dentry *over = child(d, "over");
	EXPECT_EQ(zid4_link(plain, dir(d), over), -EMLINK);
	set_nlink(d_inode(plain), 1);
	// A parent at the limit takes no subdirectory: it is not indexed.
	set_nlink(dir(nd), ZID4_LINK_MAX);
	struct dentry *deep = child(nd, "deep");
	EXPECT_EQ(zid4_mkdir(&nop_mnt_idmap, dir(nd), deep, 0755), -EMLINK);
	set_nlink(dir(nd), ZID4_LINK_MAX - 1);
	EXPECT_EQ(zid4_mkdir(&nop_mnt_idmap, dir(nd), deep, 0755), 0);
	EXPECT_EQ(dir(nd)->i_nlink, (unsigned)ZID4_LINK_MAX);

	// Removal: a non-empty directory stays, an empty one goes.
	EXPECT_EQ(zid4_rmdir(dir(root), nd), -ENOTEMPTY);
	EXPECT_EQ(zid4_rmdir(dir(nd), deep), 0);
	EXPECT_EQ(dir(nd)->i_nlink, (unsigned)ZID4_LINK_MAX - 1);
	set_nlink(dir(nd), 2);
	EXPECT_EQ(ino_of(nd, "deep"), 0u);
	EXPECT_EQ(d_inode(deep)->i_nlink, 0u);
	EXPECT_EQ(zid4_unlink(dir(nd), again), 0);
	EXPECT_EQ(zid4_unlink(dir(nd), again), -ENOENT);
	// A name that now names another inode is not removed.
	EXPECT_EQ(__zid4_unlink(dir(d), &a2->d_name, d_inode(file), nullptr), -ENOENT);
	EXPECT_EQ(zid4_unlink(dir(d), a2), 0);
	EXPECT_EQ(d_inode(a)->i_nlink, 1u);

	// Renames: within a directory, over a file, a directory between
	// parents, and the refusals.
	struct dentry *b = child(root, "b");
	ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), a, dir(root), b, RENAME_NOREPLACE), 0);
	EXPECT_EQ(ino_of(root, "a"), 0u);
	EXPECT_EQ(ino_of(root, "b"), d_inode(a)->i_ino);
	d_move(a, b);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), a, dir(root), plain, 0), 0);
	EXPECT_EQ(ino_of(root, "plain"), d_inode(a)->i_ino);
	EXPECT_EQ(d_inode(plain)->i_nlink, 0u);
	struct dentry *moved = child(d, "moved");
	ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), nd, dir(d), moved, 0), 0);
	EXPECT_EQ(dir(root)->i_nlink, root_links);
	EXPECT_EQ(dir(d)->i_nlink, d_links + 1);
	EXPECT_EQ(ino_of(d, "moved"), d_inode(nd)->i_ino);
	EXPECT_EQ(ino_of(nd, ".."), d_inode(d)->i_ino);
	d_move(nd, moved);
	// Over a non-empty directory.
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(d), nd, dir(d), sub, 0), 0);
	EXPECT_EQ(dir(d)->i_nlink, d_links);
	EXPECT_EQ(ino_of(d, "sub"), d_inode(nd)->i_ino);
	d_move(nd, sub);
	struct dentry *full = child(root, "full"), *inner = nullptr;
	ASSERT_EQ(mkdir(root, "full", &full), 0);
	ASSERT_EQ(create(full, "inner", &inner), 0);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(d), nd, dir(root), full, 0), -ENOTEMPTY);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), full, dir(d), nd, 0x8), -EINVAL);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), fifo, dir(d), child(d, "absent"), RENAME_EXCHANGE),
		  -ENOENT);

	// Exchange of a directory and a file between parents moves a link.
	unsigned rl = dir(root)->i_nlink, dl = dir(d)->i_nlink;
	ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), full, dir(d), file, RENAME_EXCHANGE), 0);
	EXPECT_EQ(dir(root)->i_nlink, rl - 1);
	EXPECT_EQ(dir(d)->i_nlink, dl + 1);
	EXPECT_EQ(ino_of(root, "full"), d_inode(file)->i_ino);
	EXPECT_EQ(ino_of(d, "file"), d_inode(full)->i_ino);
	struct zid4_dir_entry_2 *de;
	{
		struct qstr q = QSTR_INIT("..", 2);
		struct buffer_head *bh = zid4_find_entry(d_inode(full), &q, &de, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		EXPECT_EQ(le32_to_cpu(de->inode), d_inode(d)->i_ino);
		brelse(bh);
	}
	// Back again, but the receiving parent is at the limit.
	d_exchange(full, file);
	set_nlink(dir(root), ZID4_LINK_MAX);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(d), full, dir(root), file, RENAME_EXCHANGE), -EMLINK);
	set_nlink(dir(root), rl - 1);
	EXPECT_EQ(ino_of(root, "full"), d_inode(file)->i_ino);
	// Within one directory nothing moves but the names.
	ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), fifo, dir(root), dev, RENAME_EXCHANGE), 0);
	EXPECT_EQ(dir(root)->i_nlink, rl - 1);
	EXPECT_EQ(ino_of(root, "fifo"), d_inode(dev)->i_ino);
	// A whiteout stays where the name was.
	struct dentry *wh = child(root, "w");
	ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), slow, dir(root), wh, RENAME_WHITEOUT), 0);
	EXPECT_NE(ino_of(root, "slow"), 0u);
	EXPECT_NE(ino_of(root, "slow"), d_inode(slow)->i_ino);
	EXPECT_EQ(ino_of(root, "w"), d_inode(slow)->i_ino);

	// Every inode that lost its last name goes at its last reference.
	for (auto &dd : dentries)
		if (d_inode(dd) && !d_inode(dd)->i_nlink)
			d_drop(dd);
	TearDown();
	root = nullptr;
	evict_inodes(m.sb);
	std::string dump = written();
	for (const char *want : {"./a ", "./nd ", "./d/a2 ", "./b ", "./d/moved "})
		EXPECT_EQ(dump_line(dump, want), "") << want << "\n" << dump;
	EXPECT_NE(dump_line(dump, "./fast").find("./fast -> " + t59), std::string::npos) << dump;
	EXPECT_NE(dump_line(dump, "./w").find("./w -> " + t60), std::string::npos) << dump;
	EXPECT_EQ(dump_line(dump, "./slow").substr(0, 7), "c 0000 ") << dump;
	EXPECT_EQ(dump_line(dump, "./fifo").substr(0, 1), "c") << dump;
	EXPECT_EQ(dump_line(dump, "./dev").substr(0, 1), "p") << dump;
	EXPECT_EQ(dump_line(dump, "./d/file").substr(0, 1), "d") << dump;
	EXPECT_EQ(dump_line(dump, "./full").substr(0, 1), "f") << dump;
	EXPECT_EQ(dump_line(dump, "./d/sub").substr(0, 1), "d") << dump;
	EXPECT_NE(dump_line(dump, "./plain"), "") << dump;
	// Eleven inodes were made (a, nd, fifo, dev, fast, slow, x, deep, the
	// whiteout, full, inner); the old "plain" and "sub", "deep" and "x" went.
	EXPECT_EQ(sb_free_inodes(), free0 - 11 + 4);
}

} // namespace zid4_namei_ops_test

namespace zid4_namei_ops_test {

// Without a journal a slot freed moments ago (its table block still
// cached) is passed over while the group has another free slot; an old
// deletion is reused at once.
TEST_F(Namespace, RecentlyDeletedSlotsArePassedOver)
{
	load(" -b 1024 -O ^flex_bg -E blocks_per_group=1024", "8M");
	for (bool recent : {true, false}) {
		SCOPED_TRACE(recent ? "deleted just now" : "deleted long ago");
		std::string name = recent ? "recent" : "old";
		struct dentry *f = nullptr;
		ASSERT_EQ(create(root, name, &f), 0);
		unsigned long ino = d_inode(f)->i_ino;
		ASSERT_EQ(zid4_unlink(dir(root), f), 0);
		d_drop(f);
		/* The last reference: the slot is marked deleted and freed. */
		struct inode *gone = igrab(d_inode(f));
		d_delete(f);
		iput(gone);
		// Stamp the cached slot's deletion time.
		zid4_group_t g = (zid4_group_t)((ino - 1) / m.sbi->s_inodes_per_group);
		unsigned idx = (unsigned)((ino - 1) % m.sbi->s_inodes_per_group);
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		zid4_fsblk_t blk = zid4_inode_table(m.sb, gdp) + idx / m.sbi->s_inodes_per_block;
		struct buffer_head *bh = __bread_gfp(m.sb->s_bdev, blk, (unsigned)m.sb->s_blocksize, 0);
		ASSERT_TRUE(bh);
		auto *raw = (struct zid4_inode *)(bh->b_data + (idx % m.sbi->s_inodes_per_block) * m.sbi->s_inode_size);
		u32 now = (u32)ktime_get_real_seconds();
		raw->i_dtime = cpu_to_le32(recent ? now - 5 : now - 3600);
		EXPECT_EQ(recently_deleted(m.sb, g, (int)idx), recent ? 1 : 0);
		brelse(bh);
		struct dentry *next = nullptr;
		ASSERT_EQ(create(root, name + "-next", &next), 0);
		if (recent)
			EXPECT_NE(d_inode(next)->i_ino, ino);
		else
			EXPECT_EQ(d_inode(next)->i_ino, ino);
	}
}

} // namespace zid4_namei_ops_test

namespace zid4_namei_ops_test {

// A rename that leaves a whiteout and then finds no room for the new name
// puts the old name back on the source and frees the whiteout inode.
TEST_F(Namespace, FailedWhiteoutRenameRestoresTheSource)
{
	load(" -b 1024 -O ^dir_index");
	struct dentry *src = nullptr, *full = nullptr;
	ASSERT_EQ(create(root, "src", &src), 0);
	ASSERT_EQ(mkdir(root, "full", &full), 0);
	// Fill the one block of "full", then forbid it to grow.
	m.sbi->s_max_dir_size_kb = 1;
	int err = 0;
	for (int i = 0; !err && i < 200; i++) {
		struct dentry *d = nullptr;
		err = create(full, "n" + std::to_string(i) + std::string(30, 'x'), &d);
	}
	ASSERT_EQ(err, -ENOSPC);
	u32 free_before = sb_free_inodes();
	/* As long as the names that filled it: there is no room. */
	const std::string moved = "moved" + std::string(30, 'y');
	struct dentry *target = child(full, moved);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), src, dir(full), target, RENAME_WHITEOUT), -ENOSPC);
	m.sbi->s_max_dir_size_kb = 0;
	EXPECT_EQ(ino_of(root, "src"), d_inode(src)->i_ino);
	EXPECT_EQ(ino_of(full, moved), 0u);
	/* The whiteout went at its last reference. */
	EXPECT_EQ(sb_free_inodes(), free_before);
	std::string dump = written();
	EXPECT_EQ(dump_line(dump, "./src").substr(0, 1), "f") << dump;
}

} // namespace zid4_namei_ops_test

namespace zid4_namei_ops_test {

// At the link limit only an indexed directory on a file system that lets
// counts stop takes another subdirectory, and its count becomes 1.
TEST_F(Namespace, LinkLimitOfIndexedDirectories)
{
	load(" -b 1024");
	ASSERT_TRUE(ZID4_HAS_RO_COMPAT(m.sbi->s_es, ZID4_FEATURE_RO_COMPAT_DIR_NLINK));
	struct dentry *big = nullptr;
	ASSERT_EQ(mkdir(root, "big", &big), 0);
	for (int i = 0; !is_dx(dir(big)) && i < 200; i++)
		ASSERT_EQ(create(big, "entry-" + std::to_string(i) + std::string(20, 'z')), 0);
	ASSERT_TRUE(is_dx(dir(big)));
	set_nlink(dir(big), ZID4_LINK_MAX);
	struct dentry *sub = nullptr;
	EXPECT_EQ(mkdir(big, "sub", &sub), 0);
	EXPECT_EQ(dir(big)->i_nlink, 1u);
	// A count that stopped stays stopped when a subdirectory goes.
	EXPECT_EQ(zid4_rmdir(dir(big), sub), 0);
	EXPECT_EQ(dir(big)->i_nlink, 1u);
	/* The removed directory goes at its last reference. */
	d_drop(sub);
	TearDown();
	root = nullptr;
	evict_inodes(m.sb);
	written();
}

} // namespace zid4_namei_ops_test

namespace zid4_namei_ops_test {

// A directory that hands its project down takes no name for an inode of
// another project: link, rename and exchange all give -EXDEV and change
// nothing.
TEST_F(Namespace, OtherProjectsStayOutOfAnInheritingDirectory)
{
	load(" -b 1024 -O project");
	struct dentry *proj = nullptr, *f = nullptr, *g = nullptr;
	ASSERT_EQ(mkdir(root, "proj", &proj), 0);
	ASSERT_EQ(create(root, "outsider", &f), 0);
	ASSERT_EQ(create(proj, "member", &g), 0);
	zid4_set_inode_flag(dir(proj), ZID4_INODE_PROJINHERIT);
	ZID4_I(dir(proj))->i_projid = make_kprojid(&init_user_ns, 7);
	ZID4_I(d_inode(g))->i_projid = make_kprojid(&init_user_ns, 7);
	EXPECT_EQ(zid4_link(f, dir(proj), child(proj, "linked")), -EXDEV);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), f, dir(proj), child(proj, "moved"), 0), -EXDEV);
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(root), f, dir(proj), g, RENAME_EXCHANGE), -EXDEV);
	EXPECT_EQ(ino_of(root, "outsider"), d_inode(f)->i_ino);
	EXPECT_EQ(ino_of(proj, "member"), d_inode(g)->i_ino);
	EXPECT_EQ(ino_of(proj, "linked"), 0u);
	EXPECT_EQ(d_inode(f)->i_nlink, 1u);
	// The member may leave: the root does not inherit.
	EXPECT_EQ(zid4_rename2(&nop_mnt_idmap, dir(proj), g, dir(root), child(root, "left"), 0), 0);
	written();
}

} // namespace zid4_namei_ops_test

namespace zid4_namei_ops_test {

// Marking an inode used in a group whose table was never handed out:
// the bit is set and written, the group's table grows to cover it, and
// the mount's counters are left alone.
TEST_F(Namespace, MarkInodeUsedInAnUninitialisedGroup)
{
	load(" -b 1024 -O ^flex_bg -E blocks_per_group=1024", "8M");
	zid4_group_t g = m.sbi->s_groups_count - 2;
	struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
	ASSERT_TRUE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT));
	u32 ipg = m.sbi->s_inodes_per_group, free_before = zid4_free_inodes_count(m.sb, gdp);
	s64 counter = percpu_counter_sum(&m.sbi->s_freeinodes_counter);
	int ino = (int)(g * ipg + 9);
	EXPECT_EQ(zid4_mark_inode_used(m.sb, ino), 0);
	EXPECT_FALSE(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT));
	EXPECT_EQ(zid4_itable_unused_count(m.sb, gdp), ipg - 9);
	EXPECT_EQ(zid4_free_inodes_count(m.sb, gdp), free_before - 1);
	EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, g, gdp));
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeinodes_counter), counter);
	struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, g);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_TRUE((bh->b_data[8 >> 3] >> (8 & 7)) & 1);
	EXPECT_TRUE(zid4_inode_bitmap_csum_verify(m.sb, gdp, bh));
	EXPECT_FALSE(buffer_dirty(bh)) << "written at once";
	brelse(bh);
	EXPECT_EQ(zid4_mark_inode_used(m.sb, ino), 0);
	EXPECT_EQ(zid4_free_inodes_count(m.sb, gdp), free_before - 1);
}

} // namespace zid4_namei_ops_test
