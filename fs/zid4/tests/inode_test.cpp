// zid4's inodes and block bitmaps over images that zid4-image made from
// a small tree: every inode loads with what the tool wrote and fills its
// slot back byte for byte; damaged slots are refused with their exact
// messages; bitmaps read (or built for never-initialised groups) agree
// with the descriptors, and damaged ones are refused.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/sched.h>

namespace zid4_inode_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;
using mounted::reseal;
using mounted::slot_csum;

struct DumpLine {
	char type;
	unsigned mode, uid, gid, links;
	long long size, blocks512, mtime, ctime;
};

class Inodes : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::string dir, src;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		// Files of distinct sizes, so that a size names its file; one
		// sparse file per extent-tree depth.
		std::string py = ""
				 "os.makedirs(s+'/sub')\n"
				 "open(s+'/small','wb').write(b'a'*123)\n"
				 "open(s+'/sub/middle','wb').write(bytes(range(256))*40)\n"
				 "f=open(s+'/sparse300','wb')\n"
				 "for i in range(300): f.seek(i*8192); f.write(b'%06d'%i*10)\n"
				 "f.close()\n"
				 "f=open(s+'/sparse1500','wb')\n"
				 "for i in range(1500): f.seek(i*8192); f.write(b'%07d'%i*5)\n"
				 "f.close()\n"
				 "os.symlink('y'*59, s+'/fast')\n"
				 "os.symlink('z'*100, s+'/slow')\n"
				 "os.mkfifo(s+'/fifo')\n"
				 "os.link(s+'/small', s+'/sub/small2')\n";
		ASSERT_TRUE(scratch.make("zid4-inode", py));
		dir = scratch.dir;
		src = scratch.src;
	}
	static void TearDownTestSuite() { scratch.remove(); }

	std::string make(const std::string &name, const std::string &opts)
	{
		std::string img = dir + "/" + name;
		run_tool("make " + img + " 40M -d " + src + " " + opts);
		return img;
	}

	// The tool's own view of every non-directory, by size.
	std::map<long long, DumpLine> dump(const std::string &img)
	{
		std::map<long long, DumpLine> out;
		std::istringstream in(run_tool("dump " + img));
		std::string line;
		while (std::getline(in, line)) {
			DumpLine d{};
			char mode[8], sz[32], bl[32];
			if (sscanf(line.c_str(), "%c %7s %u %u %u %31s %31s %lld %lld", &d.type, mode, &d.uid, &d.gid,
				   &d.links, sz, bl, &d.mtime, &d.ctime) != 9)
				continue;
			d.mode = (unsigned)strtoul(mode, nullptr, 8);
			d.size = atoll(sz);
			d.blocks512 = atoll(bl);
			out[d.size] = d;
		}
		return out;
	}
};

// Every inode the tool wrote loads with its fields, and fills a slot equal
// to the one on disk.
TEST_F(Inodes, EveryInodeMatchesWhatTheToolWrote)
{
	const char *configs[] = {"", "-b 4096", "-b 1024 -I 128", "-b 2048 -O ^metadata_csum", "-b 1024 -O ^extent",
				 "-b 4096 -O ^64bit,^flex_bg"};
	for (const char *opts : configs) {
		SCOPED_TRACE(opts);
		std::string img = make("every", opts);
		std::vector<u8> image = read_file(img);
		auto want = dump(img);
		Loaded m;
		ASSERT_TRUE(m.load(image));
		int files = 0;
		for (unsigned long ino : m.inodes_in_use(image)) {
			if (ino != ZID4_ROOT_INO && ino < (unsigned long)m.sbi->s_first_ino)
				continue;
			SCOPED_TRACE(ino);
			struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
			if (!S_ISDIR(inode->i_mode)) {
				ASSERT_TRUE(want.count(inode->i_size)) << inode->i_size;
				const DumpLine &d = want[inode->i_size];
				EXPECT_EQ(inode->i_mode & 07777, d.mode);
				EXPECT_EQ(from_kuid(&init_user_ns, inode->i_uid), d.uid);
				EXPECT_EQ(from_kgid(&init_user_ns, inode->i_gid), d.gid);
				EXPECT_EQ(inode->i_nlink, d.links);
				EXPECT_EQ(inode->i_blocks, d.blocks512);
				EXPECT_EQ(inode->i_mtime_sec, d.mtime);
				EXPECT_EQ(inode->i_ctime_sec, d.ctime);
				files++;
			}
			if (S_ISLNK(inode->i_mode) && inode->i_size == 59) {
				EXPECT_EQ(std::string(inode->i_link), std::string(59, 'y'));
			}
			if (S_ISFIFO(inode->i_mode)) {
				EXPECT_EQ(inode->i_rdev, 0u);
			}
			// The slot as this inode fills it is the slot on disk.
			size_t at = m.slot(ino);
			std::vector<u8> slot(image.begin() + (long)at, image.begin() + (long)at + m.sbi->s_inode_size);
			std::vector<u8> filled = slot;
			EXPECT_EQ(zid4_fill_raw_inode(inode, (struct zid4_inode *)filled.data()), 0);
			EXPECT_EQ(filled, slot);
			iput(inode);
		}
		EXPECT_EQ(files, 7); // the two links of one file are one inode
	}
}

// A slot changed in one field (and resealed) is refused with the error and
// the message its check gives.
TEST_F(Inodes, DamagedSlotsAreRefusedWithTheirMessages)
{
	struct Case {
		const char *what;
		void (*edit)(u8 *slot, unsigned size);
		int err;
		const char *msg;
	} cases[] = {
		{"bad extra size", [](u8 *s, unsigned) { put_unaligned_le16(6, s + 128); }, -EUCLEAN,
		 "iget: bad extra_isize 6 (inode size 256)"},
		{"extra size past the slot", [](u8 *s, unsigned) { put_unaligned_le16(132, s + 128); }, -EUCLEAN,
		 "iget: bad extra_isize 132 (inode size 256)"},
		{"inline data and extents", [](u8 *s, unsigned) { s[32 + 3] |= 0x10; }, -EUCLEAN,
		 "inode has both inline data and extents flags"},
		{"negative size", [](u8 *s, unsigned) { put_unaligned_le32(0x80000000u, s + 108); }, -EUCLEAN,
		 "iget: bad i_size value: -"},
		{"bogus mode", [](u8 *s, unsigned) { put_unaligned_le16(0xF1A4, s); }, -EUCLEAN,
		 "iget: bogus i_mode (170644)"},
		{"casefold without the feature", [](u8 *s, unsigned) { s[32 + 3] |= 0x40; }, -EUCLEAN,
		 "casefold flag without casefold feature"},
		{"bad attribute block", [](u8 *s, unsigned) { put_unaligned_le32(1, s + 104); }, -EUCLEAN,
		 "iget: bad extended attribute block 1"},
		{"unexpected attribute inode", [](u8 *s, unsigned) { s[32 + 2] |= 0x20; }, -EUCLEAN,
		 "unexpected EA_INODE flag"},
		{"extent root magic", [](u8 *s, unsigned) { put_unaligned_le16(0xF30B, s + 40); }, -EUCLEAN,
		 "pblk 0 bad header/extent: invalid magic - magic f30b, entries 1, max 4(0), depth 0(0)"},
		{"extent root too large", [](u8 *s, unsigned) { put_unaligned_le16(5, s + 44); }, -EUCLEAN,
		 "too large eh_max - magic f30a, entries 1, max 5(4), depth 0(0)"},
		{"extent length 0", [](u8 *s, unsigned) { put_unaligned_le16(0, s + 40 + 12 + 4); }, -EUCLEAN,
		 "invalid extent entries"},
		{"extent outside the disk", [](u8 *s, unsigned) { put_unaligned_le32(0x7fffff, s + 40 + 12 + 8); },
		 -EUCLEAN, "invalid extent entries"},
	};
	std::string img = make("damaged", "-b 1024");
	std::vector<u8> image = read_file(img);
	unsigned long ino;
	{
		Loaded m;
		ASSERT_TRUE(m.load(image));
		ino = 0;
		// The 123-byte file: one extent in the root.
		for (unsigned long i : m.inodes_in_use(image)) {
			size_t at = m.slot(i);
			if (get_unaligned_le32(image.data() + at + 4) == 123 && (image[at + 1] & 0xF0) == 0x80)
				ino = i;
		}
		ASSERT_NE(ino, 0u);
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> copy = image;
		Loaded probe;
		ASSERT_TRUE(probe.load(image));
		size_t at = probe.slot(ino);
		unsigned size = (unsigned)probe.sbi->s_inode_size;
		c.edit(copy.data() + at, size);
		reseal(copy.data() + at, size, probe.sbi->s_csum_seed, (u32)ino);
		Loaded m;
		ASSERT_TRUE(m.load(copy, true));
		LogCapture log;
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_TRUE(IS_ERR(inode));
		EXPECT_EQ(PTR_ERR(inode), c.err);
		EXPECT_NE(log.text().find(c.msg), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("inode #" + std::to_string(ino)), std::string::npos) << log.text();
		// Nothing half-built stays cached: the next load fails the same way.
		EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, ino, ZID4_IGET_NORMAL)), c.err);
	}
}

// A flipped bit fails the checksum; with 128-byte slots and with an extra
// size below 4 only the low half is kept and compared.
TEST_F(Inodes, ChecksumsAreCheckedOverTheWholeSlot)
{
	struct Case {
		const char *opts;
		size_t flip; // byte of the slot
		bool extra0; // store an extra size of 0 first (resealed)
	} cases[] = {{"-b 1024", 0x10, false}, {"-b 1024", 200, false}, {"-b 4096 -I 128", 0x60, false},
		     {"-b 1024", 150, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.opts) + " byte " + std::to_string(c.flip));
		std::string img = make("csum", c.opts);
		std::vector<u8> image = read_file(img);
		Loaded probe;
		ASSERT_TRUE(probe.load(image));
		unsigned long ino = ZID4_ROOT_INO;
		size_t at = probe.slot(ino);
		unsigned size = (unsigned)probe.sbi->s_inode_size;
		if (c.extra0) {
			put_unaligned_le16(0, image.data() + at + 128);
			reseal(image.data() + at, size, probe.sbi->s_csum_seed, (u32)ino);
			Loaded m;
			ASSERT_TRUE(m.load(image, true));
			struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
			EXPECT_EQ(ZID4_I(inode)->i_extra_isize, 32);
			EXPECT_EQ(ZID4_I(inode)->i_projid.val, 0u);
			// Stored again, the slot records the 32 it was read as.
			Loaded w;
			ASSERT_TRUE(w.load(image));
			struct inode *again = zid4_iget(w.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(again)) << PTR_ERR(again);
			struct zov2_journal_handle *handle = __zid4_journal_start_sb(again, w.sb, __LINE__, 1, 2, 0, 0);
			ASSERT_EQ(zid4_mark_inode_dirty(handle, again), 0);
			__zid4_journal_stop(__func__, __LINE__, handle);
			iput(again);
			EXPECT_EQ(get_unaligned_le16(w.disk.contents().data() + at + 128), 32u);
			iput(inode);
		}
		image[at + c.flip] ^= 0x08;
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		LogCapture log;
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_TRUE(IS_ERR(inode));
		EXPECT_EQ(PTR_ERR(inode), -EBADMSG);
		EXPECT_NE(log.text().find("iget: checksum invalid"), std::string::npos) << log.text();
		// Without checksums in the superblock, the same slot loads.
		m.sbi->s_es->s_feature_ro_compat &= ~cpu_to_le32(ZID4_FEATURE_RO_COMPAT_METADATA_CSUM);
		struct inode *again = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		EXPECT_FALSE(IS_ERR(again));
		if (!IS_ERR(again))
			iput(again);
	}
}

// Numbers outside the inode range are illegal; a file handle gets -ESTALE
// quietly, also for a deleted inode.
TEST_F(Inodes, IllegalAndStaleNumbers)
{
	std::string img = make("numbers", "-b 1024 -O ^metadata_csum");
	std::vector<u8> image = read_file(img);
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	unsigned long count = le32_to_cpu(m.sbi->s_es->s_inodes_count);
	for (unsigned long ino : {1ul, 3ul, count + 1}) {
		SCOPED_TRACE(ino);
		LogCapture log;
		EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, ino, ZID4_IGET_NORMAL)), -EUCLEAN);
		EXPECT_NE(log.text().find("inode #" + std::to_string(ino) + ": comm "), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("iget: illegal inode #"), std::string::npos) << log.text();
		log.clear();
		EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, ino, ZID4_IGET_HANDLE)), -ESTALE);
		EXPECT_EQ(log.text(), "");
	}
	// A free slot: stale by handle, stale without a report otherwise.
	unsigned long free_ino = count;
	LogCapture log;
	EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, free_ino, ZID4_IGET_HANDLE)), -ESTALE);
	EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, free_ino, ZID4_IGET_NORMAL)), -ESTALE);
	EXPECT_EQ(log.text(), "");
	// A reserved inode loads only as a special one; unallocated it says so.
	EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, 9, ZID4_IGET_NORMAL)), -EUCLEAN);
	log.clear();
	EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, 9, ZID4_IGET_SPECIAL)), -EUCLEAN);
	EXPECT_NE(log.text().find("iget: special inode unallocated"), std::string::npos) << log.text();
}

// Times with an epoch, devices in both encodings and huge block counts go
// through a store and a load unchanged; the extra part grows when an inode
// is marked dirty, and the tool accepts what was written.
TEST_F(Inodes, StoreAndReloadKeepEveryField)
{
	std::string img = make("store", "-b 1024 -O huge_file");
	std::vector<u8> image = read_file(img);
	Loaded m;
	ASSERT_TRUE(m.load(image));
	unsigned long ino = 0;
	for (unsigned long i : m.inodes_in_use(image))
		if ((image[m.slot(i) + 1] & 0xF0) == 0x10) // the FIFO
			ino = i;
	ASSERT_NE(ino, 0u);
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	// Epoch bits 01 with a base of 0x80000000: -2^31 + 2^32 seconds.
	inode_set_mtime_to_ts(inode, {(time64_t)0x80000000ll, 999999999});
	inode_set_ctime_to_ts(inode, {-5, 7});
	inode->i_mode = S_IFCHR | 0600;
	inode->i_rdev = MKDEV(300, 5);
	inode->i_blocks = (blkcnt_t)(1ll << 48);
	inode->i_uid = make_kuid(&init_user_ns, 70000);
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(inode, m.sb, __LINE__, 1, 2, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	ASSERT_EQ(zid4_mark_inode_dirty(handle, inode), 0);
	__zid4_journal_stop(__func__, __LINE__, handle);
	iput(inode);
	std::vector<u8> out = m.disk.contents();
	const u8 *s = out.data() + m.slot(ino);
	EXPECT_EQ(get_unaligned_le32(s + 16), 0x80000000u);
	EXPECT_EQ(get_unaligned_le32(s + 136), (999999999u << 2) | 1);
	EXPECT_EQ(get_unaligned_le32(s + 40), 0u);
	EXPECT_EQ(get_unaligned_le32(s + 44), (u32)((300 & 0xfff) << 8 | 5));
	EXPECT_EQ(get_unaligned_le32(s + 48), 0u);
	EXPECT_TRUE(s[32 + 2] & 0x04); // HUGE_FILE: counted in 1K blocks
	EXPECT_EQ(get_unaligned_le32(s + 28), 0u);
	EXPECT_EQ(get_unaligned_le16(s + 116), (1u << 15));
	EXPECT_EQ(get_unaligned_le16(s + 120), 70000u >> 16);
	EXPECT_EQ(slot_csum(s, 256, m.sbi->s_csum_seed, (u32)ino) & 0xFFFF, get_unaligned_le16(s + 124));

	// A fresh load of the written slot gives the same fields back.
	Loaded again;
	ASSERT_TRUE(again.load(out, true));
	struct inode *back = zid4_iget(again.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(back)) << PTR_ERR(back);
	EXPECT_EQ(back->i_mtime_sec, 0x80000000ll);
	EXPECT_EQ(back->i_mtime_nsec, 999999999u);
	EXPECT_EQ(back->i_ctime_sec, -5);
	EXPECT_EQ(back->i_rdev, MKDEV(300, 5));
	EXPECT_EQ(back->i_blocks, (blkcnt_t)(1ll << 48));
	EXPECT_EQ(from_kuid(&init_user_ns, back->i_uid), 70000u);
	iput(back);
}

// Marking dirty grows an extra part below the mount's wanted size, zeroing
// the new bytes, and the slot stays valid.
TEST_F(Inodes, MarkingDirtyGrowsTheExtraPart)
{
	std::string img = make("grow", "-b 1024");
	std::vector<u8> image = read_file(img);
	unsigned long ino = ZID4_ROOT_INO;
	{
		Loaded probe;
		ASSERT_TRUE(probe.load(image));
		size_t at = probe.slot(ino);
		put_unaligned_le16(4, image.data() + at + 128);
		memset(image.data() + at + 132, 0xAB, 28);
		reseal(image.data() + at, 256, probe.sbi->s_csum_seed, (u32)ino);
	}
	Loaded m;
	ASSERT_TRUE(m.load(image));
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	EXPECT_EQ(ZID4_I(inode)->i_extra_isize, 4);
	EXPECT_EQ(inode->i_mtime_nsec, 0u); // not read where it does not fit
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(inode, m.sb, __LINE__, 1, 2, 0, 0);
	ASSERT_EQ(zid4_mark_inode_dirty(handle, inode), 0);
	__zid4_journal_stop(__func__, __LINE__, handle);
	EXPECT_EQ(ZID4_I(inode)->i_extra_isize, 32);
	iput(inode);
	std::vector<u8> out = m.disk.contents();
	const u8 *s = out.data() + m.slot(ino);
	EXPECT_EQ(get_unaligned_le16(s + 128), 32u);
	EXPECT_EQ(get_unaligned_le32(s + 144), 0u); // creation time: zeroed, then stored as 0
	EXPECT_EQ(get_unaligned_le32(s + 156), 0u);
	image_fixture::write_file(img, out);
	EXPECT_EQ(run_tool("check " + img), "clean\n");
}

// --- block bitmaps ---

class Bitmaps : public Inodes {};

// Every group's bitmap reads (built for never-initialised groups) with as
// many free clusters as its descriptor says, and is verified once.
TEST_F(Bitmaps, EveryGroupAgreesWithItsDescriptor)
{
	const char *configs[] = {"",
				 "-b 4096",
				 "-b 1024 -O ^flex_bg",
				 "-b 1024 -O ^metadata_csum,uninit_bg",
				 "-b 4096 -O bigalloc -E cluster_size=16384",
				 "-b 2048 -O meta_bg,^resize_inode"};
	int built_total = 0;
	for (const char *opts : configs) {
		SCOPED_TRACE(opts);
		std::string img = dir + "/bitmaps";
		run_tool("make " + img + " 64M -E blocks_per_group=2048 " + std::string(opts));
		Loaded m;
		ASSERT_TRUE(m.load(read_file(img)));
		int built = 0;
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
			SCOPED_TRACE(g);
			struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
			bool uninit = gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT);
			struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
			ASSERT_FALSE(IS_ERR(bh)) << PTR_ERR(bh);
			EXPECT_TRUE(buffer_verified(bh));
			EXPECT_EQ(zid4_count_free(bh->b_data, m.sb->s_blocksize), zid4_free_group_clusters(m.sb, gdp));
			if (uninit) {
				built++;
				EXPECT_EQ(zid4_free_group_clusters(m.sb, gdp), zid4_free_clusters_after_init(m.sb, g, gdp));
			}
			brelse(bh);
		}
		built_total += built;
	}
	EXPECT_GT(built_total, 0);
}

// Damaged bitmaps are refused with their messages and mark the group, so
// the next read is refused at once.
TEST_F(Bitmaps, DamagedBitmapsAreRefused)
{
	struct Case {
		const char *what;
		const char *opts;
		zid4_group_t group;
		// Edits the image; returns the value the message names.
		unsigned long long (*edit)(Loaded &m, std::vector<u8> &image, zid4_group_t g);
		int err;
		const char *msg;
	} cases[] = {
		{"checksum", "", 0,
		 [](Loaded &m, std::vector<u8> &im, zid4_group_t g) -> unsigned long long {
			 im[zid4_block_bitmap(m.sb, zid4_get_group_desc(m.sb, g, nullptr)) * 1024 + 100] ^= 1;
			 return 0;
		 },
		 -EBADMSG, "bg 0: bad block bitmap checksum"},
		{"padding", "-O ^metadata_csum", 1,
		 [](Loaded &m, std::vector<u8> &im, zid4_group_t g) -> unsigned long long {
			 // 64M in 2048-block groups of 1K: the tail of a group's bitmap
			 // is bits 2048 onwards.
			 im[zid4_block_bitmap(m.sb, zid4_get_group_desc(m.sb, g, nullptr)) * 1024 + 1023] &= 0x7f;
			 return 8191;
		 },
		 -EUCLEAN, "bg 1: block 8191: padding at end of block bitmap is not set"},
		{"own inode table free", "-O ^metadata_csum,^flex_bg", 2,
		 [](Loaded &m, std::vector<u8> &im, zid4_group_t g) -> unsigned long long {
			 struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
			 zid4_fsblk_t start = (zid4_fsblk_t)g * 2048 + 1;
			 zid4_fsblk_t t = zid4_inode_table(m.sb, gdp) + 3 - start;
			 im[zid4_block_bitmap(m.sb, gdp) * 1024 + t / 8] &= (u8) ~(1 << (t % 8));
			 return zid4_inode_table(m.sb, gdp);
		 },
		 -EUCLEAN, "bg 2: block %llu: invalid block bitmap"},
		{"location", "-O ^metadata_csum", 3,
		 [](Loaded &m, std::vector<u8> &im, zid4_group_t g) -> unsigned long long {
			 (void)m;
			 (void)im;
			 (void)g;
			 return 0;
		 },
		 -EUCLEAN, "Invalid block bitmap block 1 in block_group 3"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = dir + "/badmap";
		run_tool("make " + img + " 64M -E blocks_per_group=2048 -b 1024 " + std::string(c.opts));
		std::vector<u8> image = read_file(img);
		unsigned long long named;
		{
			Loaded probe;
			ASSERT_TRUE(probe.load(image));
			named = c.edit(probe, image, c.group);
		}
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		if (!strcmp(c.what, "location"))
			zid4_get_group_desc(m.sb, c.group, nullptr)->bg_block_bitmap_lo = m.sbi->s_es->s_first_data_block;
		s64 free_before = percpu_counter_sum(&m.sbi->s_freeclusters_counter);
		zid4_grpblk_t group_free = zid4_get_group_info(m.sb, c.group)->bb_free;
		u64 sum_before = zid4_count_free_clusters(m.sb);
		u32 desc_free = zid4_free_group_clusters(m.sb, zid4_get_group_desc(m.sb, c.group, nullptr));
		LogCapture log;
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, c.group);
		ASSERT_TRUE(IS_ERR(bh));
		// The group's space is taken out of the free count, once.
		EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeclusters_counter), free_before - group_free);
		EXPECT_EQ(PTR_ERR(bh), c.err);
		char msg[160];
		snprintf(msg, sizeof(msg), c.msg, named);
		EXPECT_NE(log.text().find(msg), std::string::npos) << log.text();
		if (strcmp(c.what, "location")) {
			EXPECT_TRUE(ZID4_MB_GRP_BBITMAP_CORRUPT(zid4_get_group_info(m.sb, c.group)));
			// A recount, as a remount does, leaves the corrupt group out.
			EXPECT_EQ(zid4_count_free_clusters(m.sb), sum_before - desc_free);
			log.clear();
			EXPECT_EQ(PTR_ERR(zid4_read_block_bitmap(m.sb, c.group)), -EUCLEAN);
			EXPECT_EQ(log.text(), "");
			EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeclusters_counter), free_before - group_free);
		}
		// Other groups are untouched.
		struct buffer_head *other = zid4_read_block_bitmap(m.sb, c.group ? 0 : 1);
		EXPECT_FALSE(IS_ERR(other));
		if (!IS_ERR(other))
			brelse(other);
	}
}

// A never-initialised group 0 is an error; with ignore_locked a buffer
// under I/O gives null and keeps no reference.
TEST_F(Bitmaps, UninitialisedGroupZeroAndLockedBuffers)
{
	std::string img = dir + "/g0";
	run_tool("make " + img + " 64M -E blocks_per_group=2048 -b 1024");
	Loaded m;
	ASSERT_TRUE(m.load(read_file(img), true));
	struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, 0, nullptr);
	gdp->bg_flags |= cpu_to_le16(ZID4_BG_BLOCK_UNINIT);
	LogCapture log;
	EXPECT_EQ(PTR_ERR(zid4_read_block_bitmap(m.sb, 0)), -EUCLEAN);
	EXPECT_NE(log.text().find("Block bitmap for bg 0 marked uninitialized"), std::string::npos) << log.text();

	struct zid4_group_desc *g1 = zid4_get_group_desc(m.sb, 1, nullptr);
	struct buffer_head *bh = bdev_getblk(m.sb->s_bdev, zid4_block_bitmap(m.sb, g1), 1024, GFP_NOFS);
	lock_buffer(bh);
	int before = atomic_read(&bh->b_count);
	EXPECT_EQ(zid4_read_block_bitmap_nowait(m.sb, 1, true), nullptr);
	EXPECT_EQ(atomic_read(&bh->b_count), before);
	unlock_buffer(bh);
	brelse(bh);
}

// Every group's inode bitmap reads (built for groups whose inodes were
// never initialised) with exactly the inodes the image uses, its padding
// set, and as many free inodes as the descriptor says.
TEST_F(Bitmaps, EveryInodeBitmapAgreesWithTheImage)
{
	int built_total = 0;
	for (const char *opts : {"-b 1024", "-b 4096 -O ^flex_bg", "-b 1024 -O ^metadata_csum,uninit_bg",
				 "-b 2048 -O ^metadata_csum,^uninit_bg"}) {
		SCOPED_TRACE(opts);
		std::string img = dir + "/imaps";
		run_tool("make " + img + " 64M -E blocks_per_group=2048 -d " + src + " " + std::string(opts));
		std::vector<u8> image = read_file(img);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		std::vector<unsigned long> used = m.inodes_in_use(image);
		std::vector<bool> in_use(m.sbi->s_groups_count * m.sbi->s_inodes_per_group + 1);
		for (unsigned long ino : used)
			in_use[ino] = true;
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
			SCOPED_TRACE(g);
			struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
			if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
				built_total++;
			struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, g);
			ASSERT_FALSE(IS_ERR(bh)) << PTR_ERR(bh);
			EXPECT_TRUE(buffer_verified(bh));
			unsigned free = 0;
			for (unsigned long i = 0; i < m.sb->s_blocksize * 8; i++) {
				bool set = bh->b_data[i >> 3] & (1 << (i & 7));
				if (i >= m.sbi->s_inodes_per_group) {
					ASSERT_TRUE(set) << "padding bit " << i;
					continue;
				}
				ASSERT_EQ(set, (bool)in_use[g * m.sbi->s_inodes_per_group + i + 1]) << "inode bit " << i;
				free += !set;
			}
			EXPECT_EQ(free, zid4_free_inodes_count(m.sb, gdp));
			// A second read is the same verified buffer.
			struct buffer_head *again = zid4_read_inode_bitmap(m.sb, g);
			EXPECT_EQ(again, bh);
			brelse(again);
			brelse(bh);
		}
	}
	EXPECT_GT(built_total, 0);
}

// Damaged inode bitmaps are refused with their messages; each marks the
// group once, taking its free inodes out of the count, and the next read
// is refused at once.
TEST_F(Bitmaps, DamagedInodeBitmapsAreRefused)
{
	struct Case {
		const char *what;
		const char *opts;
		zid4_group_t group;
		int err;
		const char *msg;
		bool marks;
	} cases[] = {
		{"checksum", "", 0, -EBADMSG, "Corrupt inode bitmap - block_group = 0, inode_bitmap = %llu", true},
		{"location", "", 3, -EUCLEAN, "Invalid inode bitmap blk 1 in block_group 3", true},
		{"past the end", "", 2, -EUCLEAN, "Invalid inode bitmap blk 65536 in block_group 2", true},
		{"uninitialised group 0", "", 0, -EUCLEAN, "Inode bitmap for bg 0 marked uninitialized", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = dir + "/badimap";
		run_tool("make " + img + " 64M -E blocks_per_group=2048 -b 1024 " + std::string(c.opts));
		std::vector<u8> image = read_file(img);
		unsigned long long where;
		{
			Loaded probe;
			ASSERT_TRUE(probe.load(image));
			where = zid4_inode_bitmap(probe.sb, zid4_get_group_desc(probe.sb, c.group, nullptr));
			if (!strcmp(c.what, "checksum"))
				image[where * 1024 + 3] ^= 0x10;
		}
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, c.group, nullptr);
		if (!strcmp(c.what, "location"))
			gdp->bg_inode_bitmap_lo = m.sbi->s_es->s_first_data_block;
		if (!strcmp(c.what, "past the end")) {
			gdp->bg_inode_bitmap_lo = cpu_to_le32(65536);
			gdp->bg_inode_bitmap_hi = 0;
		}
		if (!strcmp(c.what, "uninitialised group 0"))
			gdp->bg_flags |= cpu_to_le16(ZID4_BG_INODE_UNINIT);
		s64 free_before = percpu_counter_sum(&m.sbi->s_freeinodes_counter);
		u32 group_free = zid4_free_inodes_count(m.sb, gdp);
		LogCapture log;
		struct buffer_head *bh = zid4_read_inode_bitmap(m.sb, c.group);
		ASSERT_TRUE(IS_ERR(bh));
		EXPECT_EQ(PTR_ERR(bh), c.err);
		char msg[160];
		snprintf(msg, sizeof(msg), c.msg, where);
		EXPECT_NE(log.text().find(msg), std::string::npos) << log.text();
		EXPECT_EQ(ZID4_MB_GRP_IBITMAP_CORRUPT(zid4_get_group_info(m.sb, c.group)), c.marks);
		EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeinodes_counter), free_before - (c.marks ? group_free : 0));
		if (!strcmp(c.what, "checksum")) {
			log.clear();
			EXPECT_EQ(PTR_ERR(zid4_read_inode_bitmap(m.sb, c.group)), -EUCLEAN);
			EXPECT_EQ(log.text(), "");
			EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeinodes_counter), free_before - group_free);
		}
		// Other groups' inode bitmaps are untouched.
		struct buffer_head *other = zid4_read_inode_bitmap(m.sb, c.group ? 0 : 1);
		EXPECT_FALSE(IS_ERR(other));
		if (!IS_ERR(other))
			brelse(other);
	}
}

} // namespace zid4_inode_test

namespace zid4_inode_test {

// A size past 2 GiB sets the large-file feature in the superblock, with
// its checksum, when the inode is stored.
TEST_F(Inodes, LargeSizeSetsTheLargeFileFeature)
{
	std::string img = make("large", "-b 1024");
	std::vector<u8> image = read_file(img);
	Loaded m;
	ASSERT_TRUE(m.load(image));
	unsigned long ino = m.file_of_size(image, 123);
	ASSERT_NE(ino, 0u);
	m.sbi->s_es->s_feature_ro_compat &= ~cpu_to_le32(ZID4_FEATURE_RO_COMPAT_LARGE_FILE);
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	ZID4_I(inode)->i_disksize = 0x80000000ll;
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(inode, m.sb, __LINE__, 1, 2, 0, 0);
	ASSERT_EQ(zid4_mark_inode_dirty(handle, inode), 0);
	__zid4_journal_stop(__func__, __LINE__, handle);
	iput(inode);
	std::vector<u8> out = m.disk.contents();
	auto *es = (struct zid4_super_block *)(out.data() + 1024);
	EXPECT_TRUE(ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_LARGE_FILE));
	EXPECT_TRUE(zid4_superblock_csum_verify(m.sb, es));
	EXPECT_EQ(get_unaligned_le32(out.data() + m.slot(ino) + 108), 0u);
	EXPECT_EQ(get_unaligned_le32(out.data() + m.slot(ino) + 4), 0x80000000u);
}

// An inode whose table block holds no other inode in use is not read:
// with its group's inode bitmap cached, the block is built from it alone.
TEST_F(Inodes, ATableBlockOfFreeInodesIsBuiltNotRead)
{
	std::string img = make("noread", "-b 1024 -O ^metadata_csum");
	std::vector<u8> image = read_file(img);
	zid4_fsblk_t block;
	unsigned long ino;
	{
		Loaded probe;
		ASSERT_TRUE(probe.load(image));
		// The first inode of the last group: its whole table block is free.
		ino = (probe.sbi->s_groups_count - 1) * probe.sbi->s_inodes_per_group + 1;
		block = probe.slot(ino) / 1024;
	}
	// What the disk holds there must never be seen.
	memset(image.data() + block * 1024, 0xEE, 1024);
	for (bool bitmap_cached : {true, false}) {
		SCOPED_TRACE(bitmap_cached);
		Loaded m;
		ASSERT_TRUE(m.load(image));
		zid4_group_t g = m.sbi->s_groups_count - 1;
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		gdp->bg_flags &= ~cpu_to_le16(ZID4_BG_INODE_UNINIT);
		if (bitmap_cached) {
			struct buffer_head *map = __bread_gfp(m.sb->s_bdev, zid4_inode_bitmap(m.sb, gdp), 1024, 0);
			ASSERT_NE(map, nullptr);
			brelse(map);
		}
		struct inode *inode = new_inode(m.sb);
		inode->i_ino = ino;
		inode->i_mode = S_IFREG | 0600;
		ZID4_I(inode)->i_extra_isize = 32;
		struct zid4_iloc iloc;
		ASSERT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
		EXPECT_EQ(iloc.bh->b_blocknr, block);
		const u8 *b = (const u8 *)iloc.bh->b_data;
		if (bitmap_cached) {
			EXPECT_EQ(get_unaligned_le16(b + iloc.offset), S_IFREG | 0600); // filled from memory
			for (unsigned i = 256; i < 1024; i++)
				ASSERT_EQ(b[i], 0) << i; // the other slots are zeroed
		} else {
			EXPECT_EQ(b[0], 0xEE); // read from the disk
		}
		brelse(iloc.bh);
		iput(inode);
	}
}

} // namespace zid4_inode_test

namespace zid4_inode_test {

// Growing the extra part in its own handle, and the sizes it refuses.
TEST_F(Inodes, ExpandingTheExtraPart)
{
	std::string img = make("expand", "-b 1024");
	std::vector<u8> image = read_file(img);
	unsigned long ino = ZID4_ROOT_INO;
	{
		Loaded probe;
		ASSERT_TRUE(probe.load(image));
		size_t at = probe.slot(ino);
		put_unaligned_le16(8, image.data() + at + 128);
		reseal(image.data() + at, 256, probe.sbi->s_csum_seed, (u32)ino);
	}
	Loaded m;
	ASSERT_TRUE(m.load(image));
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	struct zid4_iloc iloc;
	struct {
		unsigned new_size;
		int err;
	} refused[] = {{4, -EINVAL}, {2, -EINVAL}, {132, -EINVAL}};
	for (auto &c : refused) {
		ASSERT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
		int no_expand = 0;
		EXPECT_EQ(__zid4_expand_extra_isize(inode, c.new_size, &iloc, nullptr, &no_expand), c.err) << c.new_size;
		EXPECT_EQ(no_expand, 0);
		brelse(iloc.bh);
	}
	EXPECT_EQ(ZID4_I(inode)->i_extra_isize, 8);
	// Marked no-expand, it refuses and still consumes the reference.
	zid4_set_inode_state(inode, ZID4_STATE_NO_EXPAND);
	ASSERT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
	struct buffer_head *bh = iloc.bh;
	get_bh(bh);
	int before = atomic_read(&bh->b_count);
	EXPECT_EQ(zid4_expand_extra_isize(inode, 32, &iloc), -EOVERFLOW);
	EXPECT_EQ(atomic_read(&bh->b_count), before - 1);
	brelse(bh);
	zid4_clear_inode_state(inode, ZID4_STATE_NO_EXPAND);
	ASSERT_EQ(zid4_get_inode_loc(inode, &iloc), 0);
	EXPECT_EQ(zid4_expand_extra_isize(inode, 32, &iloc), 0);
	EXPECT_EQ(ZID4_I(inode)->i_extra_isize, 32);
	EXPECT_FALSE(zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND));
	// The super-block operation stores a changed time the same way.
	inode_set_mtime_to_ts(inode, {1234567, 89});
	zid4_dirty_inode(inode, 0);
	iput(inode);
	std::vector<u8> out = m.disk.contents();
	const u8 *s = out.data() + m.slot(ino);
	EXPECT_EQ(get_unaligned_le16(s + 128), 32u);
	EXPECT_EQ(get_unaligned_le32(s + 16), 1234567u);
	EXPECT_EQ(get_unaligned_le32(s + 136), 89u << 2);
	image_fixture::write_file(img, out);
	EXPECT_EQ(run_tool("check " + img), "clean\n");
}

// A table block that cannot be read is reported with its number.
TEST_F(Inodes, UnreadableTableBlock)
{
	std::string img = make("unreadable", "-b 1024 -O ^flex_bg");
	Loaded m;
	ASSERT_TRUE(m.load(read_file(img), true));
	unsigned long ino = (m.sbi->s_groups_count - 1) * m.sbi->s_inodes_per_group + 1;
	zid4_fsblk_t block = m.slot(ino) / 1024;
	// The medium ends before the last group's inode table.
	m.disk.data.resize(block * 1024);
	LogCapture log;
	EXPECT_EQ(PTR_ERR(zid4_iget(m.sb, ino, ZID4_IGET_NORMAL)), -EIO);
	EXPECT_NE(log.text().find("inode #" + std::to_string(ino) + ": block " + std::to_string(block) +
				  ": comm swapper/0: unable to read itable block"),
		  std::string::npos)
		<< log.text();
}

} // namespace zid4_inode_test

namespace zid4_inode_test {

// Which groups carry superblock copies and descriptor blocks, on a
// geometry of 400 groups and 128 descriptors a block.
TEST(GroupArithmetic, BackupsAndDescriptorBlocks)
{
	struct zid4_super_block es = {};
	struct zid4_sb_info sbi = {};
	struct super_block sb = {};
	sb.s_fs_info = &sbi;
	sbi.s_es = &es;
	sbi.s_groups_count = 400;
	sbi.s_desc_per_block = 128;
	sbi.s_desc_per_block_bits = 7;
	sbi.s_gdb_count = 4;
	es.s_feature_ro_compat = cpu_to_le32(ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER);
	for (zid4_group_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 81u, 125u, 243u, 343u})
		EXPECT_TRUE(zid4_bg_has_super(&sb, g)) << g;
	for (zid4_group_t g : {2u, 15u, 21u, 45u, 100u, 399u})
		EXPECT_FALSE(zid4_bg_has_super(&sb, g)) << g;
	EXPECT_EQ(zid4_bg_num_gdb(&sb, 25), 4u);
	EXPECT_EQ(zid4_bg_num_gdb(&sb, 26), 0u);
	// Without sparse_super every group has a copy.
	es.s_feature_ro_compat = 0;
	EXPECT_TRUE(zid4_bg_has_super(&sb, 100));
	// sparse_super2 with backups {1, 0}: groups 0 and 1 only.
	es.s_feature_compat = cpu_to_le32(ZID4_FEATURE_COMPAT_SPARSE_SUPER2);
	es.s_backup_bgs[0] = cpu_to_le32(1);
	for (zid4_group_t g = 0; g < 400; g++)
		ASSERT_EQ(zid4_bg_has_super(&sb, g), g <= 1) << g;
	// meta_bg from metagroup 1: its first, second and last groups hold
	// one descriptor block each; metagroup 0 keeps the old layout.
	es.s_feature_compat = 0;
	es.s_feature_ro_compat = cpu_to_le32(ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER);
	es.s_feature_incompat = cpu_to_le32(ZID4_FEATURE_INCOMPAT_META_BG);
	es.s_first_meta_bg = cpu_to_le32(1);
	for (zid4_group_t g : {128u, 129u, 255u, 256u, 257u, 383u})
		EXPECT_EQ(zid4_bg_num_gdb(&sb, g), 1u) << g;
	for (zid4_group_t g : {130u, 243u, 254u, 258u})
		EXPECT_EQ(zid4_bg_num_gdb(&sb, g), 0u) << g;
	EXPECT_EQ(zid4_bg_num_gdb(&sb, 3), 1u);
	EXPECT_EQ(zid4_bg_num_gdb(&sb, 2), 0u);
	// No group records outside the group count.
	EXPECT_EQ(zid4_get_group_info(&sb, 400), nullptr);
}

} // namespace zid4_inode_test
