// Giving an inode's number back when it is deleted, over a writable image
// the tool made: the bit cleared, the group's free and directory counts
// and the mount's counters moved, both checksums kept; inodes still in use
// refused; a number that is reserved or whose bit is clear reported; and the
// image still checks clean.
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>

namespace zid4_free_inode_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;
using mounted::Loaded;

class FreeInode : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-ifree", "os.makedirs(s)\nopen(s + '/empty', 'wb').close()\n"
							"open(s + '/other', 'wb').write(b'x' * 300)\n"));
	}
	static void TearDownTestSuite() { scratch.remove(); }

	// Eviction of an unlinked inode, as deletion ends: the slot marked
	// deleted, then the number freed.
	static void evict_deleting(struct inode *inode)
	{
		truncate_inode_pages_final(&inode->i_data);
		if (inode->i_nlink || is_bad_inode(inode)) {
			zid4_clear_inode(inode);
			return;
		}
		ZID4_I(inode)->i_dtime = 1700000000;
		zid4_mark_inode_dirty(nullptr, inode);
		zid4_free_inode(nullptr, inode);
	}

	struct Counts {
		bool bit;
		u32 free_inodes, used_dirs;
		s64 free_counter, dirs_counter;
	};

	Counts counts(unsigned long ino)
	{
		zid4_group_t g = (zid4_group_t)((ino - 1) / m.sbi->s_inodes_per_group);
		unsigned bit = (unsigned)((ino - 1) % m.sbi->s_inodes_per_group);
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, g);
		EXPECT_FALSE(IS_ERR(bh));
		Counts c = {};
		if (!IS_ERR(bh)) {
			c.bit = (bh->b_data[bit >> 3] >> (bit & 7)) & 1;
			EXPECT_TRUE(zid4_inode_bitmap_csum_verify(m.sb, gdp, bh));
			brelse(bh);
		}
		EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, g, gdp));
		c.free_inodes = zid4_free_inodes_count(m.sb, gdp);
		c.used_dirs = zid4_used_dirs_count(m.sb, gdp);
		c.free_counter = percpu_counter_sum(&m.sbi->s_freeinodes_counter);
		c.dirs_counter = percpu_counter_sum(&m.sbi->s_dirs_counter);
		return c;
	}

	// Drops the last reference of inode ino after making its link count
	// links; what the log said.
	std::string release(unsigned long ino, unsigned links, bool extra_ref = false)
	{
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		EXPECT_FALSE(IS_ERR(inode));
		if (IS_ERR(inode))
			return "";
		set_nlink(inode, links);
		LogCapture log;
		if (extra_ref) {
			// Freed while someone else still holds it: refused.
			struct inode *other = igrab(inode);
			zid4_free_inode(nullptr, inode);
			iput(other);
		} else if (links) {
			zid4_free_inode(nullptr, inode);
		}
		// The last reference: a linked inode is only let go.
		if (extra_ref)
			set_nlink(inode, 1);
		iput(inode);
		return log.text();
	}

	void SetUp() override
	{
		img = scratch.dir + "/img";
		run_tool("make " + img + " 8M -O ^has_journal -d " + scratch.src);
		image = read_file(img);
		ASSERT_TRUE(m.load(image, false));
		m.sops.evict_inode = evict_deleting;
	}

	Loaded m;
	std::string img;
	std::vector<u8> image;
};

TEST_F(FreeInode, BitAndCountsGoBack)
{
	unsigned long file = m.file_of_size(image, 0);
	ASSERT_NE(file, 0u);
	Counts before = counts(file);
	ASSERT_TRUE(before.bit);
	EXPECT_EQ(release(file, 0), "");
	Counts after = counts(file);
	EXPECT_FALSE(after.bit);
	EXPECT_EQ(after.free_inodes, before.free_inodes + 1);
	EXPECT_EQ(after.used_dirs, before.used_dirs);
	EXPECT_EQ(after.free_counter, before.free_counter + 1);
	EXPECT_EQ(after.dirs_counter, before.dirs_counter);

	// With its name removed and the superblock written, as deletion ends,
	// the image checks clean.
	struct inode *root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(root));
	struct qstr name = QSTR_INIT("empty", 5);
	EXPECT_EQ(zid4_find_delete_entry(nullptr, root, &name), 0);
	iput(root);
	EXPECT_EQ(zid4_commit_super(m.sb), 0);
	sync_blockdev(m.sb->s_bdev);
	std::vector<u8> disk = m.disk.contents();
	m.sb->s_flags |= SB_RDONLY;
	write_file(img, disk);
	run_tool("check " + img);
}

TEST_F(FreeInode, ADirectoryLeavesTheDirectoryCounts)
{
	// A directory with no blocks of its own stands in for a deleted one.
	struct inode *dir = zid4_iget(m.sb, m.file_of_size(image, 300), ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(dir));
	unsigned long ino = dir->i_ino;
	Counts before = counts(ino);
	dir->i_mode = S_IFDIR | 0755;
	clear_nlink(dir);
	iput(dir);
	Counts after = counts(ino);
	EXPECT_FALSE(after.bit);
	EXPECT_EQ(after.free_inodes, before.free_inodes + 1);
	EXPECT_EQ(after.used_dirs, before.used_dirs - 1);
	EXPECT_EQ(after.dirs_counter, before.dirs_counter - 1);
}

// Fast-commit replay marks a replayed inode's number used again from its
// slot: the group gets back its free count and, for a directory, its
// directory count, while the mount's counters (made from the groups
// after replay) are left alone.
TEST_F(FreeInode, MarkingUsedAgainRestoresTheGroupsCounts)
{
	const struct {
		const char *what;
		unsigned long ino;
		umode_t mode;
	} cases[] = {
		{"file", m.file_of_size(image, 0), S_IFREG | 0644},
		// A directory with no blocks of its own stands in for a new one.
		{"directory", m.file_of_size(image, 300), S_IFDIR | 0755},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_NE(c.ino, 0u);
		Counts before = counts(c.ino);
		ASSERT_TRUE(before.bit);
		struct inode *inode = zid4_iget(m.sb, c.ino, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		inode->i_mode = c.mode;
		clear_nlink(inode);
		iput(inode);
		Counts freed = counts(c.ino);
		ASSERT_FALSE(freed.bit);
		ASSERT_EQ(zid4_mark_inode_used(m.sb, (int)c.ino), 0);
		Counts after = counts(c.ino);
		EXPECT_TRUE(after.bit);
		EXPECT_EQ(after.free_inodes, before.free_inodes);
		EXPECT_EQ(after.used_dirs, before.used_dirs);
		EXPECT_EQ(after.free_counter, freed.free_counter);
		EXPECT_EQ(after.dirs_counter, freed.dirs_counter);
	}
}

// Inodes that are not free to go, and numbers that cannot be freed: each
// with its message, and nothing on disk changed except where the bit was
// already clear (the group's inode bitmap is then set aside).
TEST_F(FreeInode, RefusedWithTheirMessages)
{
	unsigned long file = m.file_of_size(image, 0);
	ASSERT_NE(file, 0u);
	// Errors are reported and the mount goes on, so each case is seen.
	m.sbi->s_mount_opt = (m.sbi->s_mount_opt & ~ZID4_MOUNT_ERRORS_MASK) | ZID4_MOUNT_ERRORS_CONT;
	struct Case {
		const char *what;
		unsigned long ino;
		unsigned links;
		bool extra_ref;
		const char *message;
	} cases[] = {
		{"still referenced", file, 0, true, "count=2"},
		{"still linked", file, 1, false, "nlink=1"},
		{"reserved", ZID4_ROOT_INO, 0, false, "reserved or nonexistent inode 2"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Counts before = counts(file);
		std::string log = release(c.ino, c.links, c.extra_ref);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		Counts after = counts(file);
		EXPECT_TRUE(after.bit);
		EXPECT_EQ(after.free_inodes, before.free_inodes);
		EXPECT_EQ(after.free_counter, before.free_counter);
	}
	// A bitmap that already calls the inode free: nothing is counted twice
	// and the group's inode bitmap is set aside.
	zid4_group_t g = (zid4_group_t)((file - 1) / m.sbi->s_inodes_per_group);
	unsigned bit = (unsigned)((file - 1) % m.sbi->s_inodes_per_group);
	struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, g);
	ASSERT_FALSE(IS_ERR(bh));
	bh->b_data[bit >> 3] &= (char)~(1 << (bit & 7));
	struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
	zid4_inode_bitmap_csum_set(m.sb, gdp, bh);
	zid4_group_desc_csum_set(m.sb, g, gdp);
	brelse(bh);
	Counts once = counts(file);
	std::string log = release(file, 0);
	EXPECT_NE(log.find("bit already cleared for inode " + std::to_string(file)), std::string::npos) << log;
	EXPECT_EQ(zid4_free_inodes_count(m.sb, gdp), once.free_inodes);
	// The set-aside group's free inodes are no longer offered.
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeinodes_counter), once.free_counter - once.free_inodes);
	EXPECT_TRUE(ZID4_MB_GRP_IBITMAP_CORRUPT(zid4_get_group_info(m.sb, g)));
}

} // namespace zid4_free_inode_test
