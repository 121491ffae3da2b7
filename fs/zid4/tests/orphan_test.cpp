// Orphans on the host: an orphan list and an orphan file left by a
// crash are found at a read-only mount and left as they are; the orphan
// file is loaded with its free counts and refused when damaged; its
// journal trigger checksums the image being logged; removing orphans
// during the clean-up unlinks them from the chain on disk; and writing an
// inode back puts a slot with a valid checksum on the disk.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mounted.h"
#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/crc32.h>
#include <korvu/quotaops.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>

namespace zid4_orphan_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;
using mount_harness::Mount;

struct Slot {
	u32 ino;
	size_t off; /* byte offset of the inode's slot in the image */
};

class Orphans : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("head -c 5000 /dev/zero | tr '\\0' a >a && printf b >b && printf c >c"); }

	static struct zid4_super_block *es(std::vector<u8> &image)
	{
		return (struct zid4_super_block *)(image.data() + 1024);
	}

	// Where the named files' slots lie, from a mount of the image.
	std::map<std::string, Slot> slots(const std::vector<u8> &image, std::initializer_list<const char *> names)
	{
		std::map<std::string, Slot> out;
		Mount m;
		EXPECT_EQ(m.mount(image, SB_RDONLY), 0);
		if (!m.sb || !m.sb->s_root)
			return out;
		for (const char *n : names) {
			struct inode *inode = lookup(m.sb, n);
			EXPECT_NE(inode, nullptr) << n;
			if (!inode)
				continue;
			struct zid4_iloc iloc;
			EXPECT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
			out[n] = {(u32)inode->i_ino, (size_t)iloc.bh->b_blocknr * m.sb->s_blocksize + iloc.offset};
			brelse(iloc.bh);
			iput(inode);
		}
		return out;
	}

	// The slot changed by `edit`, then its checksum and the superblock's.
	template <typename F> static void edit_slot(std::vector<u8> &image, Slot s, F edit)
	{
		auto *e = es(image);
		unsigned isize = le16_to_cpu(e->s_inode_size);
		edit((struct zid4_inode *)(image.data() + s.off));
		if (ZID4_HAS_RO_COMPAT(e, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
			mounted::reseal(image.data() + s.off, isize, __crc32c_le(~0u, e->s_uuid, 16), s.ino);
	}
	static void reseal_sb(std::vector<u8> &image)
	{
		auto *e = es(image);
		if (ZID4_HAS_RO_COMPAT(e, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
			e->s_checksum =
				cpu_to_le32(__crc32c_le(~0u, (const u8 *)e, offsetof(struct zid4_super_block, s_checksum)));
	}

	// The orphan-file block checksum as the format defines it.
	static u32 orphan_csum(u32 seed, u64 blocknr, const u8 *data, unsigned bs)
	{
		u8 le[8];
		put_unaligned_le64(blocknr, le);
		return __crc32c_le(__crc32c_le(seed, le, 8), data, bs - 8);
	}

};

// A crash left orphans. On a write-protected device a read-only mount
// says it skips the clean-up, frees nothing and changes nothing on disk
// (the checker still sees the same orphans afterwards); without orphans
// it says nothing. A writable mount cleans up: its linked orphans are
// truncated and the checker finds no orphan left.
TEST_F(Orphans, LeftAsTheyAreAtReadOnlyMount)
{
	const char *skip = "ZID4-fs (memdisk): write access unavailable, skipping orphan cleanup\n";
	std::vector<u8> plain = make("-O orphan_file -E orphan_file_blocks=2");
	auto s = slots(plain, {"a", "b", "c"});
	ASSERT_EQ(s.size(), 3u);

	std::vector<u8> list = plain;
	es(list)->s_last_orphan = cpu_to_le32(s["a"].ino);
	reseal_sb(list);
	edit_slot(list, s["a"], [&](auto *raw) { raw->i_dtime = cpu_to_le32(s["b"].ino); });
	edit_slot(list, s["b"], [&](auto *raw) { raw->i_links_count = 0; });

	struct Case {
		const char *name;
		std::vector<u8> image;
		bool orphans;
	} cases[] = {{"no orphans", plain, false}, {"orphan list", list, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		std::vector<u8> after;
		{
			Mount m;
			m.read_only_device = true;
			ASSERT_EQ(m.mount(c.image, SB_RDONLY), 0) << log.text();
			EXPECT_TRUE(list_empty(&m.sbi()->s_orphan));
			EXPECT_EQ(zid4_orphan_file_empty(m.sb), 1);
			after = m.disk.contents();
		}
		EXPECT_EQ(log.text().find(skip) != std::string::npos, c.orphans) << log.text();
		EXPECT_EQ(log.text().find("orphan inode"), std::string::npos) << log.text();
		EXPECT_TRUE(after == c.image);
		write_file(img, after);
		std::string out = run_tool("check " + img + " -v", c.orphans ? 1 : 0);
		if (c.orphans) {
			EXPECT_NE(out.find("2 inode(s) on the orphan list"), std::string::npos) << out;
		}
	}

	/* Two linked orphans on a writable mount: both truncated. */
	std::vector<u8> linked = plain;
	es(linked)->s_last_orphan = cpu_to_le32(s["a"].ino);
	reseal_sb(linked);
	edit_slot(linked, s["a"], [&](auto *raw) { raw->i_dtime = cpu_to_le32(s["b"].ino); });
	LogCapture log;
	std::vector<u8> after;
	{
		Mount m;
		ASSERT_EQ(m.mount(linked, 0, "noinit_itable,no_prefetch_block_bitmaps"), 0) << log.text();
		EXPECT_TRUE(list_empty(&m.sbi()->s_orphan));
		EXPECT_EQ(m.sbi()->s_es->s_last_orphan, 0u);
		m.unmount();
		after = m.disk.contents();
	}
	EXPECT_EQ(log.text().find(skip), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("2 truncates cleaned up"), std::string::npos) << log.text();
	write_file(img, after);
	std::string out = run_tool("check " + img + " -v");
	EXPECT_EQ(out.find("on the orphan list"), std::string::npos) << out;
}

// A file cut short by a crash, on an image with hidden quota inodes or
// with quota files named at mount, mounted read-only: the clean-up turns
// quotas on for its duration, so the blocks the truncation frees come off
// the owner's usage (the tool compares the quota files with the inodes),
// and turns them off again.
TEST_F(Orphans, ReadOnlyCleanupChargesQuota)
{
	struct Case {
		const char *what, *make, *options, *check;
	} cases[] = {
		{"hidden quota inodes", "-b 1024 -O quota", "", ""},
		{"named quota files", "-b 1024 -E usrjquota=aquota.user,grpjquota=aquota.group",
		 "usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv1,", " --usrjquota aquota.user --grpjquota aquota.group"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> image = make(c.make);
		auto s = slots(image, {"a"});
		ASSERT_EQ(s.size(), 1u);
		es(image)->s_last_orphan = cpu_to_le32(s["a"].ino);
		reseal_sb(image);
		edit_slot(image, s["a"], [](auto *raw) { raw->i_size_lo = cpu_to_le32(100); });
		LogCapture log;
		std::vector<u8> after;
		{
			Mount m;
			std::string options = std::string(c.options) + "noinit_itable,no_prefetch_block_bitmaps";
			ASSERT_EQ(m.mount(image, SB_RDONLY, options.c_str()), 0) << log.text();
			EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
			EXPECT_EQ(sb_any_quota_loaded(m.sb), 0u);
			for (struct inode *file : m.sb->s_dquot.files)
				EXPECT_EQ(file, nullptr);
			m.unmount();
			after = m.disk.contents();
		}
		EXPECT_NE(log.text().find("orphan cleanup on readonly fs"), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("1 truncate cleaned up"), std::string::npos) << log.text();
		EXPECT_EQ(log.text().find("Cannot turn on"), std::string::npos) << log.text();
		/* A read-only mount leaves the superblock's free counts as they
		 * were (the groups' are right); everything else must check. */
		write_file(img, after);
		std::string out = run_tool("check " + img + c.check, 1);
		EXPECT_EQ(out.find("quota-usage"), std::string::npos) << out;
		EXPECT_NE(out.find("FAULT sb-counts"), std::string::npos) << out;
		EXPECT_NE(out.find("1 fault(s)"), std::string::npos) << out;
	}
}

// The orphan file is loaded block by block with its free entries; one
// recorded entry makes it non-empty and the mount skips its clean-up; a
// bad magic (checked with or without checksums) or checksum, or a size
// over 512 blocks, fails the mount with its message.
TEST_F(Orphans, OrphanFileLoadedAndChecked)
{
	for (bool csum : {true, false}) {
		SCOPED_TRACE(csum ? "checksums" : "no checksums");
		std::vector<u8> base = make(std::string("-b 4096 -O orphan_file") + (csum ? "" : ",^metadata_csum") +
					    " -E orphan_file_blocks=3");
		u32 ofile = le32_to_cpu(es(base)->s_orphan_file_inum);
		std::vector<u64> blocks;
		u32 seed = 0;
		Slot oslot = {ofile, 0};
		{
			LogCapture log;
			Mount m;
			ASSERT_EQ(m.mount(base, SB_RDONLY), 0) << log.text();
			struct zid4_orphan_info *oi = &m.sbi()->s_orphan_info;
			ASSERT_EQ(oi->of_blocks, 3);
			for (int i = 0; i < 3; i++) {
				EXPECT_EQ(atomic_read(&oi->of_binfo[i].ob_free_entries), 1022);
				blocks.push_back(oi->of_binfo[i].ob_bh->b_blocknr);
			}
			EXPECT_EQ(zid4_orphan_file_empty(m.sb), 1);
			seed = oi->of_csum_seed;
			struct inode *oinode = zid4_iget(m.sb, ofile, ZID4_IGET_SPECIAL);
			ASSERT_FALSE(IS_ERR(oinode));
			EXPECT_EQ(seed, ZID4_I(oinode)->i_csum_seed);
			struct zid4_iloc iloc;
			ASSERT_EQ(zid4_get_inode_loc(oinode, &iloc), 0);
			oslot.off = (size_t)iloc.bh->b_blocknr * 4096 + iloc.offset;
			brelse(iloc.bh);
			iput(oinode);
			EXPECT_EQ(log.text().find("orphan cleanup"), std::string::npos) << log.text();
		}
		auto block = [&](std::vector<u8> &image, int i) { return image.data() + blocks[i] * 4096; };
		auto resum = [&](std::vector<u8> &image, int i) {
			put_unaligned_le32(orphan_csum(seed, blocks[i], block(image, i), 4096), block(image, i) + 4092);
		};

		std::vector<u8> entry = base;
		put_unaligned_le32(12, block(entry, 1) + 40);
		resum(entry, 1);
		{
			/* A write-protected device: the entry stays as it is. */
			LogCapture log;
			Mount m;
			m.read_only_device = true;
			ASSERT_EQ(m.mount(entry, SB_RDONLY), 0) << log.text();
			EXPECT_EQ(atomic_read(&m.sbi()->s_orphan_info.of_binfo[1].ob_free_entries), 1021);
			EXPECT_EQ(zid4_orphan_file_empty(m.sb), 0);
			EXPECT_NE(log.text().find("write access unavailable, skipping orphan cleanup"), std::string::npos)
				<< log.text();
		}

		struct Case {
			const char *name;
			std::vector<u8> image;
			int error;
			std::string message;
		};
		std::vector<Case> cases;
		std::vector<u8> magic = base;
		block(magic, 0)[4088] ^= 1;
		resum(magic, 0);
		cases.push_back({"bad magic", magic, -EIO, "orphan file block 0: bad magic"});
		if (csum) {
			std::vector<u8> sum = base;
			block(sum, 2)[100] = 1;
			cases.push_back({"bad checksum", sum, -EIO, "orphan file block 2: bad checksum"});
		}
		std::vector<u8> big = base;
		edit_slot(big, oslot, [](auto *raw) { raw->i_size_lo = cpu_to_le32(513 * 4096); });
		cases.push_back({"513 blocks", big, -EUCLEAN, "orphan file too big: " + std::to_string(513 * 4096)});
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			LogCapture log;
			Mount m;
			EXPECT_EQ(m.mount(c.image, SB_RDONLY), c.error) << log.text();
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
			EXPECT_NE(log.text().find("mount failed"), std::string::npos) << log.text();
		}
	}
}

// An orphan file of exactly 512 blocks is accepted.
TEST_F(Orphans, OrphanFileOfTheLargestSizeMounts)
{
	std::vector<u8> image = make("-b 1024 -O orphan_file -E orphan_file_blocks=512");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
	EXPECT_EQ(m.sbi()->s_orphan_info.of_blocks, 512);
	EXPECT_EQ(atomic_read(&m.sbi()->s_orphan_info.of_binfo[511].ob_free_entries), 254);
}

// The trigger the mount registers stores, in the buffer, the checksum of
// the image the journal is about to log, not of the buffer's own data.
TEST_F(Orphans, BlockTriggerChecksumsTheLoggedImage)
{
	std::vector<u8> image = make("-b 1024 -O orphan_file -E orphan_file_blocks=2");
	Mount m;
	ASSERT_EQ(m.mount(image, SB_RDONLY), 0);
	struct zid4_sb_info *sbi = m.sbi();
	struct zid4_journal_trigger *tr = &sbi->s_journal_triggers[ZID4_JTR_ORPHAN_FILE];
	ASSERT_EQ(tr->tr_triggers.t_frozen, &zid4_orphan_file_block_trigger);
	ASSERT_EQ(tr->sb, m.sb);
	struct buffer_head *bh = sbi->s_orphan_info.of_binfo[1].ob_bh;
	std::vector<u8> frozen(bh->b_data, bh->b_data + 1024);
	put_unaligned_le32(77, frozen.data() + 8);
	put_unaligned_le32(0xdeadbeef, frozen.data() + 1020); /* the tail is not summed */
	u32 own = get_unaligned_le32(bh->b_data + 1020);
	tr->tr_triggers.t_frozen(&tr->tr_triggers, bh, frozen.data(), frozen.size());
	u32 want = orphan_csum(sbi->s_orphan_info.of_csum_seed, bh->b_blocknr, frozen.data(), 1024);
	EXPECT_EQ(get_unaligned_le32(bh->b_data + 1020), want);
	EXPECT_NE(want, own);
	EXPECT_EQ(get_unaligned_le32(bh->b_data + 8), 0u);
	EXPECT_EQ(get_unaligned_le32(frozen.data() + 1020), 0xdeadbeefu);
}

// During the clean-up (no journal, a handle of the no-journal kind)
// removing orphans unlinks them from the chain on disk: the newest moves
// the superblock's head, an older one its newer neighbour's link; without
// a handle only the memory list changes. Orphan-file entries are zeroed
// and counted free again, or left on disk without a handle. Adding
// without a journal records nothing.
TEST_F(Orphans, RemovedFromTheChainDuringCleanup)
{
	std::vector<u8> image = make("-O orphan_file -E orphan_file_blocks=1");
	auto s = slots(image, {"a", "b", "c"});
	ASSERT_EQ(s.size(), 3u);
	es(image)->s_last_orphan = cpu_to_le32(s["a"].ino);
	reseal_sb(image);
	edit_slot(image, s["a"], [&](auto *raw) { raw->i_dtime = cpu_to_le32(s["b"].ino); });
	edit_slot(image, s["b"], [&](auto *raw) { raw->i_dtime = cpu_to_le32(s["c"].ino); });

	LogCapture log;
	Mount m;
	/* The steps are driven by hand: the mount must not run them. */
	m.read_only_device = true;
	ASSERT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
	struct super_block *sb = m.sb;
	struct zid4_sb_info *sbi = m.sbi();
	/* The clean-up's own conditions: writable, orphan state set. */
	sb->s_flags &= ~SB_RDONLY;
	sbi->s_mount_state |= ZID4_ORPHAN_FS;
	struct inode *a = lookup(sb, "a"), *b = lookup(sb, "b"), *c = lookup(sb, "c");
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(NEXT_ORPHAN(a), s["b"].ino);
	EXPECT_TRUE(zid4_metadata_csum_on(sb));
	/* The memory list as the clean-up builds it: newest at the head. */
	list_add(&ZID4_I(c)->i_orphan, &sbi->s_orphan);
	list_add(&ZID4_I(b)->i_orphan, &sbi->s_orphan);
	list_add(&ZID4_I(a)->i_orphan, &sbi->s_orphan);

	handle_t *h = __zid4_journal_start_sb(nullptr, sb, __LINE__, 0, 1, 0, 0);
	ASSERT_FALSE(IS_ERR(h));
	/* Each removal under its inode's lock, as callers hold it. */
	auto del = [](handle_t *handle, struct inode *inode) {
		inode_lock(inode);
		int err = zid4_orphan_del(handle, inode);
		inode_unlock(inode);
		return err;
	};
	EXPECT_EQ(del(h, b), 0);
	EXPECT_TRUE(list_empty(&ZID4_I(b)->i_orphan));
	EXPECT_EQ(NEXT_ORPHAN(a), s["c"].ino);
	EXPECT_EQ(NEXT_ORPHAN(b), 0u);
	EXPECT_EQ(le32_to_cpu(sbi->s_es->s_last_orphan), s["a"].ino);
	EXPECT_EQ(del(h, a), 0);
	EXPECT_EQ(le32_to_cpu(sbi->s_es->s_last_orphan), s["c"].ino);
	EXPECT_EQ(del(nullptr, c), 0);
	EXPECT_TRUE(list_empty(&sbi->s_orphan));
	EXPECT_EQ(le32_to_cpu(sbi->s_es->s_last_orphan), s["c"].ino);
	EXPECT_EQ(del(h, c), 0); /* no longer an orphan: nothing */

	/* Orphan-file entries. */
	struct zid4_orphan_block *ob = &sbi->s_orphan_info.of_binfo[0];
	((__le32 *)ob->ob_bh->b_data)[5] = cpu_to_le32(s["b"].ino);
	((__le32 *)ob->ob_bh->b_data)[6] = cpu_to_le32(s["c"].ino);
	atomic_sub(2, &ob->ob_free_entries);
	zid4_set_inode_state(b, ZID4_STATE_ORPHAN_FILE);
	ZID4_I(b)->i_orphan_idx = 5;
	zid4_set_inode_state(c, ZID4_STATE_ORPHAN_FILE);
	ZID4_I(c)->i_orphan_idx = 6;
	EXPECT_EQ(del(h, b), 0);
	EXPECT_EQ(((__le32 *)ob->ob_bh->b_data)[5], 0u);
	EXPECT_EQ(del(nullptr, c), 0);
	EXPECT_EQ(le32_to_cpu(((__le32 *)ob->ob_bh->b_data)[6]), s["c"].ino);
	EXPECT_EQ(atomic_read(&ob->ob_free_entries), 253);
	for (struct inode *i : {b, c}) {
		EXPECT_FALSE(zid4_test_inode_state(i, ZID4_STATE_ORPHAN_FILE));
		EXPECT_TRUE(list_empty(&ZID4_I(i)->i_orphan));
	}
	/* The entry left behind keeps the file non-empty; it goes to disk
	 * under the checksum the one removal set. */
	EXPECT_EQ(zid4_orphan_file_empty(sb), 0);

	/* Without a journal nothing is recorded. */
	sbi->s_mount_state &= ~ZID4_ORPHAN_FS;
	EXPECT_EQ([&] { inode_lock(a); int e = zid4_orphan_add(h, a); inode_unlock(a); return e; }(), 0);
	EXPECT_TRUE(list_empty(&sbi->s_orphan));
	EXPECT_FALSE(zid4_test_inode_state(a, ZID4_STATE_ORPHAN_FILE));
	EXPECT_EQ(atomic_read(&ob->ob_free_entries), 253);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h), 0);

	/* On disk: the chain now starts at c, whose link was left alone, and
	 * a and b no longer link anywhere. */
	std::vector<u8> after;
	sync_blockdev(sb->s_bdev);
	for (struct inode *i : {a, b, c})
		iput(i);
	after = m.disk.contents();
	EXPECT_EQ(le32_to_cpu(es(after)->s_last_orphan), s["c"].ino);
	EXPECT_EQ(le32_to_cpu(((struct zid4_inode *)(after.data() + s["a"].off))->i_dtime), 0u);
	EXPECT_EQ(le32_to_cpu(((struct zid4_inode *)(after.data() + s["b"].off))->i_dtime), 0u);
	sb->s_flags |= SB_RDONLY;
	write_file(img, after);
	std::string out = run_tool("check " + img + " -v");
	EXPECT_NE(out.find("1 inode(s) on the orphan list"), std::string::npos) << out;
	EXPECT_NE(out.find("1 inode(s) recorded in the orphan file"), std::string::npos) << out;
}

// Finishing orphans during the clean-up: a linked one is truncated (the
// "debug" option says so), and when that fails its record goes and the
// error is reported; an unlinked one is counted deleted and dropped.
TEST_F(Orphans, ProcessOrphanCountsAndReports)
{
	std::vector<u8> image = make("");
	LogCapture log;
	/* The debug lines are printed at debug level. */
	struct Level {
		int saved = console_loglevel;
		Level() { console_loglevel = 8; }
		~Level() { console_loglevel = saved; }
	} level;
	Mount m;
	/* The steps are driven by hand: the mount must not run them. */
	m.read_only_device = true;
	ASSERT_EQ(m.mount(image, SB_RDONLY, "debug"), 0) << log.text();
	struct zid4_sb_info *sbi = m.sbi();
	sbi->s_mount_state |= ZID4_ORPHAN_FS;
	struct inode *b = lookup(m.sb, "b"), *c = lookup(m.sb, "c");
	ASSERT_TRUE(b && c);
	unsigned long bino = b->i_ino, cino = c->i_ino;
	list_add(&ZID4_I(c)->i_orphan, &sbi->s_orphan);
	list_add(&ZID4_I(b)->i_orphan, &sbi->s_orphan);
	int truncates = 0, deleted = 0;
	/* A truncation that fails: the tree's root is damaged, on a device
	 * the clean-up may write. */
	m.sb->s_flags &= ~SB_RDONLY;
	auto *eh = (struct zid4_extent_header *)ZID4_I(b)->i_data;
	const __le16 magic = eh->eh_magic;
	eh->eh_magic = 0;
	ihold(b);
	zid4_process_orphan(b, &truncates, &deleted);
	eh->eh_magic = magic;
	iput(b);
	m.sb->s_flags |= SB_RDONLY;
	EXPECT_EQ(truncates, 1);
	EXPECT_EQ(deleted, 0);
	EXPECT_NE(log.text().find("zid4_process_orphan: truncating inode " + std::to_string(bino) + " to 1 bytes"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("ZID4-fs error (device memdisk) in zid4_process_orphan:345: "), std::string::npos)
		<< log.text();
	EXPECT_EQ(sbi->s_orphan.next, &ZID4_I(c)->i_orphan);

	/* Unlinked: counted, and its reference dropped (eviction would
	 * delete it and its record; the test keeps one of its own, so that
	 * this read-only mount deletes nothing). */
	list_del_init(&ZID4_I(c)->i_orphan);
	clear_nlink(c);
	ihold(c);
	zid4_process_orphan(c, &truncates, &deleted);
	set_nlink(c, 1);
	iput(c);
	EXPECT_EQ(truncates, 1);
	EXPECT_EQ(deleted, 1);
	EXPECT_NE(log.text().find("zid4_process_orphan: deleting unreferenced inode " + std::to_string(cino)),
		  std::string::npos)
		<< log.text();
	EXPECT_TRUE(list_empty(&sbi->s_orphan));
	sbi->s_mount_state &= ~ZID4_ORPHAN_FS;
}

// Writing an inode back without a journal: a data-integrity write puts
// the slot, with its checksum, on the disk, where the tool reads the new
// owner and mode; a background write leaves it to write-back; a shut-down
// file system refuses; reclaim is refused with a warning.
TEST_F(Orphans, WriteInodePutsAValidSlotOnDisk)
{
	std::vector<u8> image = make("");
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
	EXPECT_EQ(m.sb->s_op->write_inode, &zid4_write_inode);
	m.sb->s_flags &= ~SB_RDONLY;
	struct inode *b = lookup(m.sb, "b");
	ASSERT_NE(b, nullptr);
	b->i_uid = KUIDT_INIT(1234);
	b->i_mode = S_IFREG | 0600;
	handle_t *h = __zid4_journal_start_sb(b, m.sb, __LINE__, 0, 1, 0, 0);
	ASSERT_FALSE(IS_ERR(h));
	struct zid4_iloc iloc;
	ASSERT_EQ(zid4_reserve_inode_write(h, b, &iloc), 0);
	size_t off = (size_t)iloc.bh->b_blocknr * 1024 + iloc.offset;
	ASSERT_EQ(zid4_mark_iloc_dirty(h, b, &iloc), 0);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h), 0);

	struct writeback_control none = {};
	none.sync_mode = WB_SYNC_NONE;
	EXPECT_EQ(zid4_write_inode(b, &none), 0);
	EXPECT_EQ(memcmp(m.disk.data.data() + off, image.data() + off, 128), 0);

	struct writeback_control all = {};
	all.sync_mode = WB_SYNC_ALL;
	EXPECT_EQ(zid4_write_inode(b, &all), 0);
	EXPECT_NE(memcmp(m.disk.data.data() + off, image.data() + off, 128), 0);
	std::vector<u8> after = m.disk.data;

	m.sbi()->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN;
	EXPECT_EQ(zid4_write_inode(b, &all), -EIO);
	m.sbi()->s_zid4_flags &= ~ZID4_FLAGS_SHUTDOWN;
	current->flags |= PF_MEMALLOC;
	EXPECT_EQ(zid4_write_inode(b, &all), 0);
	current->flags &= ~PF_MEMALLOC;
	iput(b);
	m.sb->s_flags |= SB_RDONLY;

	write_file(img, after);
	run_tool("check " + img);
	std::string dump = run_tool("dump " + img + " /b");
	EXPECT_NE(dump.find("f 0600 1234 0 1 1 "), std::string::npos) << dump;
}

} // namespace zid4_orphan_test
