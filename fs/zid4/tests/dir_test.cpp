// zid4 directories over images that zid4-image made: every name of a
// 10,000-entry hashed directory and of small linear ones is found, in
// 1 KiB and 4 KiB blocks and under each hash; damaged entries, leaves and
// index blocks give their exact messages and -EUCLEAN or -EBADMSG (or, for
// a structurally bad index, a fall back to the linear scan that still
// finds every name), never a crash.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/unicode.h>

namespace zid4_dir_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

static const int kBig = 10000;

static std::string big_name(int i)
{
	/* Lengths from 6 to 60, so that entries of every size share leaves. */
	return "f" + std::to_string(i) + "-" + std::string((size_t)(i * 7) % 55, (char)('a' + i % 26));
}

static const std::string kSmall[] = {"a", "bb", "ccc", "dddd", "eeeee", "a-name-of-twenty-one", std::string(255, 'L')};

class Dirs : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::string dir, src;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		std::string py = "os.makedirs(s+'/big')\n"
				 "os.makedirs(s+'/small')\n"
				 "os.makedirs(s+'/small/sub')\n"
				 "for i in range(" +
				 std::to_string(kBig) +
				 "):\n"
				 "  open(s+'/big/f%d-%s' % (i, chr(97 + i % 26) * ((i * 7) % 55)), 'w').close()\n"
				 "for n in ['a','bb','ccc','dddd','eeeee','a-name-of-twenty-one','L'*255]:\n"
				 "  open(s+'/small/'+n, 'w').close()\n";
		ASSERT_TRUE(scratch.make("zid4-dir", py));
		dir = scratch.dir;
		src = scratch.src;
	}
	static void TearDownTestSuite() { scratch.remove(); }

	std::vector<u8> make(const std::string &opts)
	{
		std::string img = dir + "/img";
		/* One inode per 4 KiB, enough for the 10,000 files. */
		std::string o = opts.find("-E ") == std::string::npos ? opts + " -E inode_ratio=4096"
								      : opts + ",inode_ratio=4096";
		run_tool("make " + img + " 64M -d " + src + " " + o);
		return read_file(img);
	}

	static struct buffer_head *find(struct inode *d, const std::string &name, struct zid4_dir_entry_2 **de)
	{
		struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
		return zid4_find_entry(d, &q, de, nullptr);
	}

	// The inode that `name` names in `d`, or 0.
	static unsigned long ino_of(struct inode *d, const std::string &name)
	{
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = find(d, name, &de);
		EXPECT_FALSE(IS_ERR(bh)) << name << ": " << PTR_ERR(bh);
		if (IS_ERR_OR_NULL(bh))
			return 0;
		EXPECT_EQ(std::string(de->name, de->name_len), name);
		unsigned long ino = le32_to_cpu(de->inode);
		brelse(bh);
		return ino;
	}

	// `links` more names link `sub`: its count follows, the handle ends, and
	// the tool must find the written image whole; then the image is let go.
	void linked_and_checked(Loaded &m, struct zov2_journal_handle *handle, struct inode *diri, struct inode *sub,
				size_t links, const std::string &name)
	{
		set_nlink(sub, sub->i_nlink + (unsigned)links);
		EXPECT_EQ(zid4_mark_inode_dirty(handle, sub), 0);
		EXPECT_EQ(zid4_mark_inode_dirty(handle, diri), 0);
		EXPECT_EQ(__zid4_journal_stop(__FILE__, __LINE__, handle), 0);
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		std::vector<u8> after = m.disk.contents();
		std::string img = dir + "/" + name;
		image_fixture::write_file(img, after);
		run_tool("check " + img);
		m.sb->s_flags |= SB_RDONLY;
		zid4_release_system_zone(m.sb);
	}

	// A loaded image's root and the directories a test opened, let go
	// however the test ends.
	struct Tree {
		Loaded m;
		struct inode *root = nullptr;
		std::vector<struct inode *> opened;

		bool open(const std::vector<u8> &image, bool readonly = true)
		{
			if (!m.load(image, readonly))
				return false;
			root = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
			if (IS_ERR(root))
				root = nullptr;
			return root != nullptr;
		}
		// The allocator set up as a mount does, so that blocks can be had.
		bool allocating()
		{
			if (!mounted::mballoc_caches())
				return false;
			zid4_mb_release(m.sb);
			return zid4_mb_init(m.sb) == 0 && zid4_setup_system_zone(m.sb) == 0;
		}
		// The directory `name` in `parent`, or null.
		struct inode *dir(struct inode *parent, const std::string &name)
		{
			unsigned long ino = ino_of(parent, name);
			struct inode *d = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			EXPECT_FALSE(IS_ERR(d));
			if (IS_ERR(d))
				return nullptr;
			opened.push_back(d);
			return d;
		}
		~Tree()
		{
			for (struct inode *d : opened)
				iput(d);
			if (root)
				iput(root);
		}
	};
};

// Every name is found, each naming its own inode; "." and ".." name the
// directory and its parent, also in the hashed directory; absent names and
// a 256-byte name are not found.
TEST_F(Dirs, EveryNameIsFound)
{
	const char *configs[] = {"-b 1024", "-b 4096", "-b 4096 -E hash=tea", "-b 1024 -E hash=legacy,unsigned_hash",
				 "-b 2048 -E hash=half_md4,unsigned_hash", "-b 4096 -O ^metadata_csum",
				 "-b 1024 -O ^dir_index"};
	for (const char *opts : configs) {
		SCOPED_TRACE(opts);
		std::vector<u8> image = make(opts);
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		ASSERT_FALSE(IS_ERR(root));
		struct inode *big = t.dir(root, "big");
		struct inode *small = t.dir(root, "small");
		ASSERT_TRUE(big && small);
		/* Without the index feature the big directory is linear. */
		EXPECT_EQ(is_dx(big), strstr(opts, "^dir_index") == nullptr);
		EXPECT_FALSE(is_dx(small));

		std::set<unsigned long> inodes;
		for (int i = 0; i < kBig; i++) {
			unsigned long ino = ino_of(big, big_name(i));
			ASSERT_NE(ino, 0u) << big_name(i);
			inodes.insert(ino);
		}
		EXPECT_EQ(inodes.size(), (size_t)kBig);
		for (const std::string &n : kSmall) {
			unsigned long ino = ino_of(small, n);
			EXPECT_NE(ino, 0u) << n;
			EXPECT_FALSE(inodes.count(ino));
		}
		EXPECT_EQ(ino_of(big, "."), big->i_ino);
		EXPECT_EQ(ino_of(big, ".."), (unsigned long)ZID4_ROOT_INO);
		EXPECT_EQ(ino_of(small, ".."), (unsigned long)ZID4_ROOT_INO);
		EXPECT_EQ(ino_of(root, ".."), (unsigned long)ZID4_ROOT_INO);
		for (const std::string &absent : {std::string("f10000-"), std::string("f1-"), std::string("zz"),
						  std::string(255, 'M'), std::string(256, 'L')}) {
			struct zid4_dir_entry_2 *de;
			EXPECT_EQ(find(big, absent, &de), nullptr) << absent;
			EXPECT_EQ(find(small, absent, &de), nullptr) << absent;
		}

	}
}

// A linear search starts at the block where the last one succeeded and
// wraps around, so a name before it is still found.
TEST_F(Dirs, LinearSearchStartsWhereTheLastEnded)
{
	std::vector<u8> image = make("-b 1024 -O ^dir_index");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	struct inode *big = t.dir(root, "big");
	ASSERT_TRUE(big);
	ASSERT_FALSE(is_dx(big));
	zid4_lblk_t nblocks = (zid4_lblk_t)(big->i_size >> 10);
	ASSERT_GT(nblocks, 8u);
	std::set<zid4_lblk_t> seen;
	/* From the end backwards, so that every search wraps. */
	for (int i = kBig - 1; i >= 0; i -= 501) {
		ASSERT_NE(ino_of(big, big_name(i)), 0u);
		zid4_lblk_t at = ZID4_I(big)->i_dir_start_lookup;
		EXPECT_LT(at, nblocks);
		seen.insert(at);
		// Found again from where it was found.
		ASSERT_NE(ino_of(big, big_name(i)), 0u);
		EXPECT_EQ(ZID4_I(big)->i_dir_start_lookup, at);
	}
	EXPECT_GT(seen.size(), 3u);
}

// The entry checker's rules, in order, with the exact report.
TEST_F(Dirs, EntryCheckRulesAndMessages)
{
	std::vector<u8> image = make("-b 1024");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	ASSERT_FALSE(IS_ERR(root));
	u32 icount = le32_to_cpu(t.m.sbi->s_es->s_inodes_count);
	struct buffer_head bh = {};
	bh.b_blocknr = 77;
	struct {
		int at, rec_len, name_len;
		const char *name;
		u32 inode;
		const char *error; /* null: sound */
		int fake;
	} cases[] = {
		{0, 8, 1, "x", 12, "rec_len is smaller than minimal", 0},
		{0, 14, 1, "x", 12, "rec_len % 4 != 0", 0},
		{0, 16, 20, "twenty-byte-name-xyz", 12, "rec_len is too small for name_len", 0},
		{1000, 28, 1, "x", 12, "directory entry overrun", 0},
		{0, 1020, 1, "x", 12, "directory entry too close to block end", 0},
		{0, 1016, 1, "x", 12, "directory entry too close to block end", 0},
		{0, 1012, 1, "x", 12, nullptr, 0},
		{0, 1024, 1, "x", 12, nullptr, 0},
		{0, 12, 1, "x", icount, nullptr, 0},
		{0, 12, 1, "x", icount + 1, "inode out of bounds", 0},
		{0, 1024, 1, ".", 2, "'.' directory cannot be the last in data block", 1},
		{12, 1012, 2, "..", 2, nullptr, 1},
		{0, 12, 1, ".", 2, nullptr, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " rec_len " + std::to_string(c.rec_len));
		alignas(4) char buf[1024] = {};
		auto *de = (struct zid4_dir_entry_2 *)(buf + c.at);
		de->inode = cpu_to_le32(c.inode);
		de->rec_len = cpu_to_le16((u16)c.rec_len);
		de->name_len = (u8)c.name_len;
		memcpy(de->name, c.name, strlen(c.name));
		LogCapture log;
		int r = __zid4_check_dir_entry("caller", 99, root, nullptr, de, &bh, buf, 1024, (unsigned)c.at + 4096);
		if (!c.error) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(log.text(), "");
			continue;
		}
		EXPECT_EQ(r, 1);
		char want[256];
		snprintf(want, sizeof(want),
			 "ZID4-fs error (device memdisk): caller:99: inode #2: block 77: comm %s: bad entry in "
			 "directory: %s - offset=%u, inode=%u, rec_len=%d, size=1024 fake=%d",
			 current->comm, c.error, (unsigned)c.at + 4096, c.inode, c.rec_len, c.fake);
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	}
}

// Writes bytes into a cached directory block of `d` and, when asked,
// reseals its leaf or index checksum, as a damaged image would hold them.
struct Damage {
	struct inode *d;
	struct buffer_head *bh;
	Damage(struct inode *d_, zid4_lblk_t blk) : d(d_), bh(zid4_bread(nullptr, d_, blk, 0)) {}
	~Damage()
	{
		if (!IS_ERR_OR_NULL(bh))
			brelse(bh);
	}
	u8 *data() { return (u8 *)bh->b_data; }
	void reseal_leaf()
	{
		unsigned bs = (unsigned)d->i_sb->s_blocksize;
		u32 c = zid4_chksum(ZID4_SB(d->i_sb), ZID4_I(d)->i_csum_seed, bh->b_data, bs - 12);
		put_unaligned_le32(c, bh->b_data + bs - 4);
		clear_buffer_verified(bh);
	}
	void reseal_index(int count_offset)
	{
		auto *cl = (struct dx_countlimit *)(bh->b_data + count_offset);
		auto *t = (struct dx_tail *)(bh->b_data + count_offset + le16_to_cpu(cl->limit) * 8);
		t->dt_checksum = zid4_dx_csum(d, (struct zid4_dir_entry *)bh->b_data, count_offset,
					      le16_to_cpu(cl->count), t);
		clear_buffer_verified(bh);
	}
	void unverify() { clear_buffer_verified(bh); }
};

// Damage in the hashed directory's index: a bad checksum is an error; a
// structurally bad root (resealed) is warned about and every name is still
// found by the linear scan.
TEST_F(Dirs, DamagedIndexIsReportedOrScannedPast)
{
	struct {
		const char *what;
		int offset;		/* in block 0 */
		u8 value;
		bool reseal;
		const char *message;
		long result; /* 0: the name is found through the fall-back */
	} cases[] = {
		{"flipped info byte", 31, 0x80, false, "Directory index failed checksum", -EBADMSG},
		{"hash version 3", 28, 3, true, "Unrecognised inode hash code 3", 0},
		{"hash version 6", 28, 6, true, "Hash code is SIPHASH, but hash not in dirent", 0},
		{"unused flag", 31, 1, true, "Unimplemented hash flags: 0x0001", 0},
		{"two levels", 30, 2, true, "htree depth 0x0002 exceedsupported value", 0},
		{"root limit", 32, 0, true, "dx entry: limit 506 != root limit 507", 0},
		{"count zero", 34, 0, true, "dx entry: count 0 beyond limit 507", 0},
	};
	std::vector<u8> image = make("-b 4096");
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		struct inode *big = t.dir(root, "big");
		ASSERT_TRUE(big);
		{
			Damage dmg(big, 0);
			ASSERT_FALSE(IS_ERR_OR_NULL(dmg.bh));
			if (c.offset == 32)
				put_unaligned_le16(506, dmg.data() + 32);
			else if (c.offset == 34)
				put_unaligned_le16(0, dmg.data() + 34);
			else if (c.reseal)
				dmg.data()[c.offset] = c.value;
			else
				dmg.data()[c.offset] ^= c.value;
			if (c.reseal)
				dmg.reseal_index(32);
			else
				dmg.unverify();
		}
		LogCapture log;
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = find(big, big_name(4321), &de);
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (c.result) {
			EXPECT_EQ(bh, ERR_PTR(c.result));
		} else {
			ASSERT_FALSE(IS_ERR_OR_NULL(bh));
			EXPECT_EQ(std::string(de->name, de->name_len), big_name(4321));
			brelse(bh);
			EXPECT_NE(log.text().find("Corrupt directory, running fsck is recommended"), std::string::npos);
		}
	}
}

// Damage in leaves, of the hashed and of a linear directory: a flipped byte
// fails the block checksum; resealed bad entries fail the entry check; a
// zero record length ends the scan instead of looping.
TEST_F(Dirs, DamagedLeavesGiveExactErrors)
{
	std::vector<u8> image = make("-b 1024");
	const std::string victim = "a-name-of-twenty-one";
	struct {
		const char *what;
		bool hashed;
		const char *func; /* the reporter, or null */
		const char *message;
		long result;
	} cases[] = {
		{"flipped name byte", false, "__zid4_find_entry", "checksumming directory block 0", -EBADMSG},
		{"flipped name byte", true, "zid4_dx_find_entry", "Directory block failed checksum", -EBADMSG},
		{"bad rec_len on the match", false, "zid4_search_dir", "bad entry in directory: rec_len % 4 != 0", -EUCLEAN},
		{"inode out of bounds", true, "zid4_search_dir", "bad entry in directory: inode out of bounds", -EUCLEAN},
		{"zero rec_len", false, nullptr, nullptr, -EUCLEAN},
		{"missing tail", false, "zid4_dirblock_csum_verify",
		 "No space for directory leaf checksum. Please run fsck -D.", -EBADMSG},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.what) + (c.hashed ? " (hashed)" : ""));
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		struct inode *d = t.dir(root, c.hashed ? "big" : "small");
		ASSERT_TRUE(d);
		std::string name = c.hashed ? big_name(777) : victim;
		// Where the name lies.
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = find(d, name, &de);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		size_t off = (size_t)((char *)de - bh->b_data);
		brelse(bh);
		zid4_lblk_t blk = c.hashed ? 0 : 0;
		if (c.hashed) {
			/* Its leaf: the one the lookup found. */
			for (blk = 1; blk < (zid4_lblk_t)(d->i_size >> 10); blk++) {
				struct buffer_head *b = zid4_bread(nullptr, d, blk, 0);
				bool here = b == bh;
				brelse(b);
				if (here)
					break;
			}
		}
		{
			Damage dmg(d, blk);
			auto *e = (struct zid4_dir_entry_2 *)(dmg.data() + off);
			std::string w = c.what;
			if (w == "flipped name byte") {
				e->name[0] ^= 0x01;
				dmg.unverify();
			} else if (w == "bad rec_len on the match") {
				e->rec_len = cpu_to_le16(le16_to_cpu(e->rec_len) + 2);
				dmg.reseal_leaf();
			} else if (w == "inode out of bounds") {
				e->inode = cpu_to_le32(le32_to_cpu(t.m.sbi->s_es->s_inodes_count) + 1);
				dmg.reseal_leaf();
			} else if (w == "zero rec_len") {
				/* The entry before the victim is the one the walk meets. */
				auto *first = (struct zid4_dir_entry_2 *)dmg.data();
				first->rec_len = 0;
				dmg.reseal_leaf();
			} else {
				dmg.data()[1024 - 12 + 7] = 0; /* the tail's marker */
				dmg.unverify();
			}
		}
		LogCapture log;
		bh = find(d, name, &de);
		EXPECT_EQ(bh, ERR_PTR(c.result)) << log.text();
		if (c.func) {
			EXPECT_NE(log.text().find(std::string("): ") + c.func + ":"), std::string::npos) << log.text();
			char want[256];
			snprintf(want, sizeof(want), "inode #%lu: ", d->i_ino);
			EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
			snprintf(want, sizeof(want), "comm %s: %s", current->comm, c.message);
			EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
		}
		if (!IS_ERR_OR_NULL(bh))
			brelse(bh);
	}
}

// The block reader refuses reads past the size, holes where blocks must
// be, and a leaf where an index belongs.
TEST_F(Dirs, DirectoryBlockReads)
{
	std::vector<u8> image = make("-b 4096");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	struct inode *big = t.dir(root, "big");
	struct inode *small = t.dir(root, "small");
	ASSERT_TRUE(big && small);
	zid4_lblk_t nblocks = (zid4_lblk_t)(big->i_size >> 12);
	{
		LogCapture log;
		struct buffer_head *bh = zid4_read_dirblock(big, nblocks, EITHER);
		EXPECT_EQ(bh, ERR_PTR(-EUCLEAN));
		char want[128];
		snprintf(want, sizeof(want), "Attempting to read directory block (%u) that is past i_size (%llu)", nblocks,
			 (unsigned long long)big->i_size);
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	}
	{
		// Block 1 is a leaf: read as an index it is refused.
		LogCapture log;
		EXPECT_EQ(zid4_read_dirblock(big, 1, INDEX), ERR_PTR(-EUCLEAN));
		EXPECT_NE(log.text().find("directory leaf block found instead of index block"), std::string::npos);
		// Block 0 is the index root, verified as one; read as a leaf it is
		// handed back without a leaf check.
		struct buffer_head *bh = zid4_read_dirblock(big, 0, INDEX);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		EXPECT_TRUE(buffer_verified(bh));
		brelse(bh);
		bh = zid4_read_dirblock(small, 0, DIRENT);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		EXPECT_TRUE(buffer_verified(bh));
		brelse(bh);
	}
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// A reader of one open directory: each call hands out at most `room`
// names, as a small user buffer would.
struct Reader {
	struct file file = {};
	/* Error reports name the open file's path: a dentry that names
	 * itself stands in for a mounted one. */
	static char *dname(struct dentry *, char *buf, int len)
	{
		snprintf(buf, (size_t)len, "/mnt/dir");
		return buf;
	}
	struct dentry_operations dops = {};
	struct dentry parent = {}, dentry = {};
	struct Ctx {
		struct dir_context ctx;
		Reader *r;
	} c = {};
	std::vector<std::pair<std::string, unsigned long>> got;
	std::vector<loff_t> pos_of;
	int room = 0, left = 0;
	struct inode *dir;

	static bool actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
	{
		Reader *r = ((Ctx *)ctx)->r;
		if (r->left == 0)
			return false;
		r->left--;
		r->got.emplace_back(std::string(name, (size_t)len), (unsigned long)ino);
		r->pos_of.push_back(pos);
		return true;
	}

	explicit Reader(struct inode *d) : dir(d)
	{
		file.f_inode = d;
		file.f_mapping = d->i_mapping;
		dops.d_dname = dname;
		dentry.d_op = &dops;
		dentry.d_parent = &parent;
		dentry.d_inode = d;
		file.f_path.dentry = &dentry;
		/* Through the directory's operation table, as the VFS calls it. */
		file.f_op = &zid4_dir_operations;
		EXPECT_EQ(file.f_op->open(d, &file), 0);
		c.ctx.actor = actor;
		c.r = this;
	}
	~Reader() { file.f_op->release(dir, &file); }

	// One call; false at the end of the directory.
	bool step(int n)
	{
		left = n;
		size_t before = got.size();
		inode_lock_shared(dir);
		int err = file.f_op->iterate_shared(&file, &c.ctx);
		inode_unlock_shared(dir);
		EXPECT_EQ(err, 0);
		return got.size() != before;
	}
	void all(int n)
	{
		while (step(n)) {
		}
	}
};

// readdir hands out every entry exactly once, whatever the reader's buffer
// size, in hashed, one-block and linear directories; a position taken
// mid-way (telldir) and given to a new reader (seekdir) goes on with
// exactly the names not yet read.
TEST_F(Dirs, ReaddirReturnsEveryEntryOnceAndCookiesHold)
{
	const char *configs[] = {"-b 1024", "-b 4096", "-b 1024 -O ^dir_index"};
	for (const char *opts : configs) {
		SCOPED_TRACE(opts);
		std::vector<u8> image = make(opts);
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		struct inode *big = t.dir(root, "big");
		struct inode *small = t.dir(root, "small");
		ASSERT_TRUE(big && small);

		std::map<std::string, unsigned long> want;
		for (int i = 0; i < kBig; i++)
			want[big_name(i)] = ino_of(big, big_name(i));
		want["."] = big->i_ino;
		want[".."] = ZID4_ROOT_INO;

		for (int room : {1, 7, 100000}) {
			SCOPED_TRACE(room);
			Reader r(big);
			r.all(room);
			std::map<std::string, unsigned long> seen;
			for (auto &[name, ino] : r.got)
				EXPECT_TRUE(seen.emplace(name, ino).second) << "twice: " << name;
			EXPECT_EQ(seen, want);
			/* Hash order: positions never go down. */
			for (size_t i = 1; i < r.pos_of.size(); i++)
				ASSERT_LE(r.pos_of[i - 1], r.pos_of[i]) << i;
		}

		// telldir after 3,001 names, seekdir in a new reader.
		Reader first(big);
		first.step(3001);
		loff_t cookie = first.c.ctx.pos;
		Reader second(big);
		second.c.ctx.pos = cookie;
		second.all(500);
		std::map<std::string, unsigned long> seen;
		for (auto &[name, ino] : first.got)
			seen.emplace(name, ino);
		for (auto &[name, ino] : second.got)
			EXPECT_TRUE(seen.emplace(name, ino).second) << "twice: " << name;
		EXPECT_EQ(seen, want);
		// The same cookie again gives the same names.
		Reader third(big);
		third.c.ctx.pos = cookie;
		third.all(500);
		EXPECT_EQ(third.got, second.got);

		// A reader in a 32-bit system call gets 32-bit positions, ending at
		// 0x7FFFFFFF, and the same names.
		if (is_dx(big)) {
			current->thread_info.status |= TS_COMPAT;
			Reader r32(big);
			r32.all(999);
			EXPECT_EQ(r32.c.ctx.pos, 0x7FFFFFFF);
			std::map<std::string, unsigned long> seen32;
			for (size_t i = 0; i < r32.got.size(); i++) {
				EXPECT_LT(r32.pos_of[i], 0x7FFFFFFF);
				seen32.emplace(r32.got[i].first, r32.got[i].second);
			}
			EXPECT_EQ(seen32, want);
			EXPECT_EQ(r32.got.size(), want.size());
			/* Seeking to the end position is the end. */
			Reader end(big);
			EXPECT_EQ(end.file.f_op->llseek(&end.file, 0x7FFFFFFF, SEEK_SET), 0x7FFFFFFF);
			end.c.ctx.pos = end.file.f_pos;
			EXPECT_FALSE(end.step(10));
			current->thread_info.status &= ~TS_COMPAT;
		}

		// The small directory, read in hash order when the index feature
		// is on (it is one block), in block order otherwise.
		Reader s(small);
		s.all(2);
		std::set<std::string> names;
		for (auto &[name, ino] : s.got)
			EXPECT_TRUE(names.insert(name).second) << name;
		std::set<std::string> want_small(std::begin(kSmall), std::end(kSmall));
		want_small.insert({".", "..", "sub"});
		EXPECT_EQ(names, want_small);

	}
}

// A damaged leaf is reported and skipped: the rest of the directory is
// still read, in block order and in hash order; a damaged index root
// makes the hashed read fall back to block order.
TEST_F(Dirs, ReaddirSkipsDamage)
{
	for (bool hashed : {false, true}) {
		SCOPED_TRACE(hashed);
		std::vector<u8> image = make(hashed ? "-b 1024" : "-b 1024 -O ^dir_index");
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		struct inode *big = t.dir(root, "big");
		ASSERT_TRUE(big);
		int leaf_names;
		{
			Damage dmg(big, 5);
			ASSERT_FALSE(IS_ERR_OR_NULL(dmg.bh));
			leaf_names = 0;
			for (unsigned off = 0; off < 1012;) {
				auto *e = (struct zid4_dir_entry_2 *)(dmg.data() + off);
				leaf_names += e->inode != 0;
				off += le16_to_cpu(e->rec_len);
			}
			ASSERT_GT(leaf_names, 0);
			/* The first entry's length no longer a multiple of 4. */
			auto *e = (struct zid4_dir_entry_2 *)dmg.data();
			e->rec_len = cpu_to_le16(le16_to_cpu(e->rec_len) + 1);
			dmg.reseal_leaf();
		}
		LogCapture log;
		Reader r(big);
		r.all(1000);
		/* Hash order gives the offset in the directory, block order
		 * the offset in the block. */
		EXPECT_NE(log.text().find(hashed ? "bad entry in directory: rec_len % 4 != 0 - offset=5120,"
						 : "bad entry in directory: rec_len % 4 != 0 - offset=0,"),
			  std::string::npos)
			<< log.text();
		/* Block order reports against the open file. */
		if (!hashed) {
			EXPECT_NE(log.text().find("comm swapper/0: path /mnt/dir: bad entry"), std::string::npos) << log.text();
		}
		std::set<std::string> names;
		for (auto &[name, ino] : r.got)
			EXPECT_TRUE(names.insert(name).second) << name;
		/* Only the damaged leaf's names are missing. */
		EXPECT_EQ(names.size(), (size_t)kBig + 2 - (size_t)leaf_names);
	}
	// A root whose hash version is unknown: every name, in block order.
	std::vector<u8> image = make("-b 4096");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	struct inode *big = t.dir(root, "big");
	ASSERT_TRUE(big);
	{
		Damage dmg(big, 0);
		dmg.data()[28] = 9;
		dmg.reseal_index(32);
	}
	LogCapture log;
	Reader r(big);
	r.all(1000);
	EXPECT_NE(log.text().find("Unrecognised inode hash code 9"), std::string::npos);
	std::set<std::string> names;
	for (auto &[name, ino] : r.got)
		names.insert(name);
	EXPECT_EQ(names.size(), (size_t)kBig + 2);
	EXPECT_EQ(r.got.size(), (size_t)kBig + 2);
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// New entries go into the first record with room, splitting a live record
// at its minimal length; every inserted name is then found and the block
// passes the entry checks; removing merges a record into the one before
// it, or empties the first record in place.
TEST_F(Dirs, EntriesInsertedAndRemovedInABlock)
{
	for (bool csum : {true, false}) {
		SCOPED_TRACE(csum);
		std::vector<u8> image = make(csum ? "-b 1024" : "-b 1024 -O ^metadata_csum");
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *root = t.root;
		struct inode *sub = t.dir(root, "small");
		ASSERT_TRUE(sub);
		alignas(8) char block[1024] = {};
		struct buffer_head bh = {};
		bh.b_data = block;
		bh.b_size = 1024;
		int csum_size = csum ? 12 : 0;
		auto *end = zid4_init_dot_dotdot(sub, (struct zid4_dir_entry_2 *)block, 1024, csum_size, 2, 0);
		if (csum)
			zid4_initialize_dirent_tail(&bh, 1024);
		EXPECT_EQ((char *)end - block, 1024 - csum_size);
		EXPECT_EQ(get_unaligned_le16(block + 4), 12);
		EXPECT_EQ(get_unaligned_le16(block + 16), 1024 - 12 - csum_size);
		EXPECT_EQ(block[7], ZID4_FT_DIR);
		EXPECT_EQ(zid4_check_all_de(sub, &bh, block, 1024), 0);

		struct inode file = {};
		file.i_sb = t.m.sb;
		file.i_mode = S_IFREG | 0644;
		struct {
			std::string name;
			unsigned rec_len; /* once the next entry is split off it */
		} names[] = {{"a", 12}, {"abcd", 12}, {"abcde", 16}, {"abcdefgh", 16}, {std::string(200, 'n'), 208}};
		unsigned prev_len = 0;
		std::vector<std::string> inserted;
		unsigned long ino = 20;
		struct zid4_dir_entry_2 *prev = nullptr;
		for (auto &n : names) {
			struct qstr q = QSTR_INIT(n.name.data(), (u32)n.name.size());
			struct zid4_filename fn;
			ASSERT_EQ(zid4_fname_setup_filename(sub, &q, 0, &fn), 0);
			struct zid4_dir_entry_2 *de = nullptr;
			ASSERT_EQ(zid4_find_dest_de(sub, &file, &bh, block, 1024 - csum_size, &fn, &de), 0) << n.name;
			file.i_ino = ino++;
			zid4_insert_dentry(sub, &file, de, 1024 - csum_size, &fn);
			inserted.push_back(n.name);
			if (prev) {
				/* The record split off last time now ends at its own length. */
				EXPECT_EQ(le16_to_cpu(prev->rec_len), prev_len);
			}
			struct zid4_dir_entry_2 *found = nullptr;
			for (auto &in : inserted) {
				struct qstr q2 = QSTR_INIT(in.data(), (u32)in.size());
				struct zid4_filename f2;
				zid4_fname_setup_filename(sub, &q2, 1, &f2);
				EXPECT_EQ(zid4_search_dir(&bh, block, 1024, sub, &f2, 0, &found), 1) << in;
			}
			found = nullptr;
			zid4_search_dir(&bh, block, 1024, sub, &fn, 0, &found);
			ASSERT_TRUE(found);
			EXPECT_EQ(found->file_type, ZID4_FT_REG_FILE);
			EXPECT_EQ(le32_to_cpu(found->inode), file.i_ino);
			prev = found;
			prev_len = n.rec_len;
			EXPECT_EQ(zid4_find_dest_de(sub, &file, &bh, block, 1024 - csum_size, &fn, &de), -EEXIST);
			EXPECT_EQ(zid4_check_all_de(sub, &bh, block, 1024 - csum_size), 0);
		}
		// Two 250-byte names still fit; a third does not.
		std::string huge(250, 'h'), huge2(250, 'i'), huge3(250, 'j');
		for (const std::string *h : {&huge, &huge2, &huge3}) {
			struct qstr q = QSTR_INIT(h->data(), (u32)h->size());
			struct zid4_filename fn;
			zid4_fname_setup_filename(sub, &q, 0, &fn);
			struct zid4_dir_entry_2 *de = nullptr;
			int r = zid4_find_dest_de(sub, &file, &bh, block, 1024 - csum_size, &fn, &de);
			if (h == &huge3) {
				EXPECT_EQ(r, -ENOSPC);
			} else {
				ASSERT_EQ(r, 0);
				zid4_insert_dentry(sub, &file, de, 1024 - csum_size, &fn);
			}
		}

		// Remove "abcde": its record joins the one before it.
		struct qstr q = QSTR_INIT("abcde", 5);
		struct zid4_filename fn;
		zid4_fname_setup_filename(sub, &q, 1, &fn);
		struct zid4_dir_entry_2 *de = nullptr;
		ASSERT_EQ(zid4_search_dir(&bh, block, 1024, sub, &fn, 0, &de), 1);
		auto *before = (struct zid4_dir_entry_2 *)((char *)de - 12); /* "abcd" */
		ASSERT_EQ(std::string(before->name, before->name_len), "abcd");
		u64 version = inode_query_iversion(sub);
		EXPECT_EQ(zid4_generic_delete_entry(sub, de, &bh, block, 1024, csum_size), 0);
		EXPECT_GT(inode_query_iversion(sub), version);
		EXPECT_EQ(le16_to_cpu(before->rec_len), 12 + 16);
		EXPECT_EQ(zid4_search_dir(&bh, block, 1024, sub, &fn, 0, &de), 0);
		EXPECT_EQ(zid4_generic_delete_entry(sub, de, &bh, block, 1024, csum_size), -ENOENT);
		// Remove the first record: it stays, empty, with its length.
		EXPECT_EQ(zid4_generic_delete_entry(sub, (struct zid4_dir_entry_2 *)block, &bh, block, 1024, csum_size),
			  0);
		EXPECT_EQ(get_unaligned_le32(block), 0u);
		EXPECT_EQ(get_unaligned_le16(block + 4), 12);
		EXPECT_EQ(block[6], 0);
		EXPECT_EQ(zid4_check_all_de(sub, &bh, block, 1024 - csum_size), 0);
		// A record of length 0 ends the scan instead of looping.
		put_unaligned_le16(0, block + 16); /* the rec_len of ".." */
		zid4_fname_setup_filename(sub, &q, 1, &fn);
		EXPECT_EQ(zid4_search_dir(&bh, block, 1024, sub, &fn, 0, &de), -EUCLEAN);
	}
}

// Empty means nothing but "." and ".."; a damaged "." is warned about and
// does not count as empty.
TEST_F(Dirs, EmptyDirectories)
{
	std::vector<u8> image = make("-b 1024");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	struct inode *small = t.dir(root, "small");
	struct inode *big = t.dir(root, "big");
	ASSERT_TRUE(small && big);
	struct inode *sub = t.dir(small, "sub");
	ASSERT_TRUE(sub);
	EXPECT_TRUE(zid4_empty_dir(sub));
	EXPECT_FALSE(zid4_empty_dir(small));
	EXPECT_FALSE(zid4_empty_dir(big));
	EXPECT_FALSE(zid4_empty_dir(root));
	{
		Damage dmg(sub, 0);
		put_unaligned_le32((u32)sub->i_ino + 1, dmg.data());
		dmg.reseal_leaf();
	}
	LogCapture log;
	EXPECT_FALSE(zid4_empty_dir(sub));
	EXPECT_NE(log.text().find("directory missing '.'"), std::string::npos) << log.text();
}

// A case-folded hashed directory that the tool made (names hashed folded)
// finds every name in another case, by the index; names that differ in
// more than case stay apart.
TEST_F(Dirs, CaseFoldedNamesFoundInAnyCase)
{
	for (const char *opts : {"-b 1024 -O casefold -E casefold_dirs=/big", "-b 4096 -O casefold -E casefold_dirs=/big"}) {
		SCOPED_TRACE(opts);
		std::vector<u8> image = make(opts);
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct unicode_map *um = utf8_load(UNICODE_AGE(12, 1, 0));
		ASSERT_FALSE(IS_ERR(um));
		t.m.sb->s_encoding = um;
		struct inode *big = t.dir(t.root, "big");
		struct inode *small = t.dir(t.root, "small");
		ASSERT_TRUE(big && small);
		EXPECT_TRUE(is_dx(big));
		EXPECT_TRUE(big->i_flags & S_CASEFOLD);
		EXPECT_FALSE(small->i_flags & S_CASEFOLD);
		int found = 0, tried = 0;
		for (int i = 0; i < kBig; i += 37, tried++) {
			std::string name = "f" + std::to_string(i) + "-" + std::string((size_t)((i * 7) % 55), (char)(97 + i % 26));
			std::string upper = name;
			for (char &c : upper)
				c = (char)toupper((unsigned char)c);
			unsigned long ino = ino_of(big, name);
			struct zid4_dir_entry_2 *de = nullptr;
			struct buffer_head *bh = find(big, upper, &de);
			ASSERT_FALSE(IS_ERR(bh)) << upper;
			if (bh) {
				/* The entry keeps the case it was made with. */
				EXPECT_EQ(std::string(de->name, de->name_len), name);
				found += ino && le32_to_cpu(de->inode) == ino;
				brelse(bh);
			}
		}
		EXPECT_EQ(found, tried);
		struct zid4_dir_entry_2 *de = nullptr;
		EXPECT_EQ(find(big, "F1-HH", &de), nullptr);
		/* Plain directories keep case. */
		EXPECT_NE(ino_of(small, "bb"), 0ul);
		EXPECT_EQ(ino_of(small, "BB"), 0ul);
		t.m.sb->s_encoding = nullptr;
		utf8_unload(um);
	}
}

// The VFS lookup: found names bring their inode, absent ones a negative
// dentry; too long a name is refused before any read; entries naming a
// reserved inode or the directory itself are refused as corruption.
TEST_F(Dirs, LookupOperation)
{
	std::vector<u8> image = make("-b 4096");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	ASSERT_FALSE(IS_ERR(root));
	unsigned long small_ino = ino_of(root, "small");
	struct dentry *rootd = d_make_root(igrab(root));
	ASSERT_TRUE(rootd);

	struct dentry *d = d_alloc_name(rootd, "small");
	EXPECT_EQ(zid4_dir_inode_operations.lookup(root, d, 0), nullptr);
	ASSERT_TRUE(d->d_inode);
	EXPECT_EQ(d->d_inode->i_ino, small_ino);
	struct inode *small = d->d_inode;

	struct dentry *parent = zid4_get_parent(d);
	ASSERT_FALSE(IS_ERR(parent));
	EXPECT_EQ(parent->d_inode->i_ino, (unsigned long)ZID4_ROOT_INO);
	dput(parent);

	struct dentry *big = d_alloc_name(d, std::string(255, 'L').c_str());
	EXPECT_EQ(zid4_lookup(small, big, 0), nullptr);
	EXPECT_TRUE(big->d_inode);
	dput(big);

	struct dentry *absent = d_alloc_name(d, "nothing-here");
	EXPECT_EQ(zid4_lookup(small, absent, 0), nullptr);
	EXPECT_EQ(absent->d_inode, nullptr);
	dput(absent);

	struct dentry *toolong = d_alloc_name(d, std::string(256, 'L').c_str());
	EXPECT_EQ(zid4_lookup(small, toolong, 0), ERR_PTR(-ENAMETOOLONG));
	dput(toolong);

	// Entries of "small" turned to name a reserved inode, and "small" itself.
	struct {
		const char *name;
		u32 inode;
		const char *message;
	} cases[] = {{"bb", 5, "bad inode number: 5"}, {"ccc", (u32)small_ino, "'ccc' linked to parent dir"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = find(small, c.name, &de);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		de->inode = cpu_to_le32(c.inode);
		{
			Damage dmg(small, 0);
			dmg.reseal_leaf();
		}
		brelse(bh);
		LogCapture log;
		struct dentry *e = d_alloc_name(d, c.name);
		EXPECT_EQ(zid4_lookup(small, e, 0), ERR_PTR(-EUCLEAN));
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		dput(e);
	}
	dput(d);
	dput(rootd);
	/* Unused dentries still pin their inodes; let them go with the
	 * mount, as an unmount would. */
	shrink_dcache_sb(t.m.sb);
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// Seeded random byte flips in the hashed directory's blocks (root, index
// nodes and leaves) of an image without checksums, so that only the entry
// and index checks stand between the damage and the code: every lookup
// either finds the very name, finds nothing, or fails with -EUCLEAN; a
// full readdir ends with 0 or -EUCLEAN and hands out no name twice.
TEST_F(Dirs, RandomFlipsNeverCrash)
{
	std::vector<u8> image = make("-b 1024 -O ^metadata_csum");
	Tree t;
	ASSERT_TRUE(t.open(image));
	struct inode *root = t.root;
	struct inode *big = t.dir(root, "big");
	ASSERT_TRUE(big && is_dx(big));
	zid4_lblk_t nblocks = (zid4_lblk_t)(big->i_size >> 10);
	u32 seed = 12345;
	auto rnd = [&seed] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	int errors = 0, found = 0;
	for (int round = 0; round < 150; round++) {
		/* Index blocks more often than their share: there are few. */
		zid4_lblk_t blk = round % 3 == 0 ? 0 : (zid4_lblk_t)(rnd() % nblocks);
		struct buffer_head *bh = zid4_bread(nullptr, big, blk, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		std::vector<char> saved(bh->b_data, bh->b_data + 1024);
		int flips = 1 + (int)(rnd() % 3);
		for (int f = 0; f < flips; f++) {
			/* The root's header and first slots, or anywhere in a block. */
			unsigned at = blk == 0 && (rnd() & 1) ? 24 + rnd() % 40 : rnd() % 1024;
			bh->b_data[at] ^= (char)(1u << (rnd() % 8));
		}
		clear_buffer_verified(bh);
		{
			LogCapture quiet;
			for (int i = 0; i < 12; i++) {
				int n = (int)(rnd() % kBig);
				struct zid4_dir_entry_2 *de = nullptr;
				struct buffer_head *r = find(big, big_name(n), &de);
				if (IS_ERR(r)) {
					EXPECT_EQ(r, ERR_PTR(-EUCLEAN)) << "round " << round;
					errors++;
				} else if (r) {
					EXPECT_EQ(std::string(de->name, de->name_len), big_name(n)) << "round " << round;
					found++;
					brelse(r);
				}
			}
			/* A full read every third round. */
			if (round % 3 == 0) {
				Reader rd(big);
				rd.left = 1 << 30;
				inode_lock_shared(big);
				int err = rd.file.f_op->iterate_shared(&rd.file, &rd.c.ctx);
				inode_unlock_shared(big);
				EXPECT_TRUE(err == 0 || err == -EUCLEAN) << "round " << round << ": " << err;
				std::set<std::pair<std::string, unsigned long>> names(rd.got.begin(), rd.got.end());
				EXPECT_EQ(names.size(), rd.got.size()) << "round " << round;
			}
		}
		memcpy(bh->b_data, saved.data(), 1024);
		clear_buffer_verified(bh);
		brelse(bh);
		/* A bad index may have been dropped for the rest of the open. */
		zid4_set_inode_flag(big, ZID4_INODE_INDEX);
	}
	EXPECT_GT(found, 0);
	EXPECT_GT(errors, 0);
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// A two-level index (1 KiB blocks): an index node whose slots point back
// at the root, or whose limit is wrong, is refused with its warning and
// the name is still found by the block scan.
TEST_F(Dirs, DamagedIndexNodeIsScannedPast)
{
	std::vector<u8> image = make("-b 1024");
	for (int what = 0; what < 2; what++) {
		SCOPED_TRACE(what);
		Tree t;
		ASSERT_TRUE(t.open(image));
		struct inode *big = t.dir(t.root, "big");
		ASSERT_TRUE(big);
		/* Every node, so that the name's path meets the damage. */
		std::vector<zid4_lblk_t> nodes;
		{
			Damage root(big, 0);
			ASSERT_EQ(root.data()[30], 1); /* indirect_levels */
			unsigned rcount = get_unaligned_le16(root.data() + 34);
			for (unsigned i = 0; i < rcount; i++)
				nodes.push_back(get_unaligned_le32(root.data() + 32 + i * 8 + 4) & DX_BLOCK_MASK);
		}
		ASSERT_GT(nodes.size(), 1u);
		unsigned limit = 0;
		for (zid4_lblk_t node : nodes) {
			Damage n(big, node);
			unsigned count = get_unaligned_le16(n.data() + 10);
			limit = get_unaligned_le16(n.data() + 8);
			if (what == 0) {
				for (unsigned i = 0; i < count; i++)
					put_unaligned_le32(0, n.data() + 8 + i * 8 + 4);
			} else {
				/* A full node keeps within its smaller limit. */
				put_unaligned_le16((u16)(limit - 1), n.data() + 8);
				if (count > limit - 1)
					put_unaligned_le16((u16)(limit - 1), n.data() + 10);
			}
			n.reseal_index(8);
		}
		LogCapture log;
		struct zid4_dir_entry_2 *de = nullptr;
		struct buffer_head *bh = find(big, big_name(17), &de);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh)) << log.text();
		EXPECT_EQ(std::string(de->name, de->name_len), big_name(17));
		brelse(bh);
		char want[128];
		if (what == 0)
			snprintf(want, sizeof(want), "points back to block 0");
		else
			snprintf(want, sizeof(want), "dx entry: limit %u != node limit %u", limit - 1, limit);
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("Corrupt directory, running fsck is recommended"), std::string::npos);
	}
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// Adding and removing names in a directory block, without a journal: the
// block keeps a valid checksum, the name is found and then gone, and the
// directory's version moves; a full block gives -ENOSPC, a second removal
// -ENOENT.
TEST_F(Dirs, NamesAddedAndRemovedInADirectoryBlock)
{
	std::vector<u8> image = make("-b 1024 -O ^has_journal");
	Tree t;
	ASSERT_TRUE(t.open(image, false));
	struct inode *small = t.dir(t.root, "small");
	struct inode *sub = t.dir(small, "sub");
	ASSERT_TRUE(small && sub);
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(small, t.m.sb, __LINE__, 0, 8, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	struct buffer_head *bh = zid4_read_dirblock(small, 0, DIRENT);
	ASSERT_FALSE(IS_ERR_OR_NULL(bh));

	std::vector<std::string> added;
	int err = 0;
	for (int i = 0; err == 0; i++) {
		std::string name = "added-" + std::to_string(i) + std::string(40, 'q');
		struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
		struct zid4_filename fn;
		zid4_fname_setup_filename(small, &q, 0, &fn);
		u64 version = inode_query_iversion(small);
		err = add_dirent_to_buf(handle, &fn, small, sub, nullptr, bh);
		if (err == 0) {
			added.push_back(name);
			EXPECT_GT(inode_query_iversion(small), version);
		}
	}
	EXPECT_EQ(err, -ENOSPC);
	ASSERT_GT(added.size(), 5u);
	/* The block went out with a good checksum. */
	clear_buffer_verified(bh);
	EXPECT_EQ(zid4_dirblock_csum_verify(small, bh), 1);
	brelse(bh);
	for (auto &n : added) {
		EXPECT_EQ(ino_of(small, n), sub->i_ino) << n;
	}
	EXPECT_NE(ino_of(small, "a"), 0u);

	struct qstr q = QSTR_INIT(added[2].data(), (u32)added[2].size());
	EXPECT_EQ(zid4_find_delete_entry(handle, small, &q), 0);
	EXPECT_EQ(zid4_find_delete_entry(handle, small, &q), -ENOENT);
	struct zid4_dir_entry_2 *de;
	EXPECT_EQ(find(small, added[2], &de), nullptr);
	for (size_t i = 0; i < added.size(); i++)
		if (i != 2) {
			EXPECT_EQ(ino_of(small, added[i]), sub->i_ino) << added[i];
		}
	bh = zid4_read_dirblock(small, 0, DIRENT);
	ASSERT_FALSE(IS_ERR_OR_NULL(bh));
	clear_buffer_verified(bh);
	EXPECT_EQ(zid4_dirblock_csum_verify(small, bh), 1);
	EXPECT_EQ(zid4_check_all_de(small, bh, bh->b_data, 1024 - 12), 0);
	brelse(bh);
	__zid4_journal_stop(__FILE__, __LINE__, handle);
}

// Names added to a plain directory: the first block with room takes each
// one until the directory grows a block at a time (holes filled first), a
// name already there is refused, a directory at its size limit gets no
// block; every name is then found and the image checks clean.
TEST_F(Dirs, NamesAddedUntilTheDirectoryGrows)
{
	std::vector<u8> image = make("-b 1024 -O ^has_journal,^dir_index");
	Tree t;
	ASSERT_TRUE(t.open(image, false));
	Loaded &m = t.m;
	ASSERT_TRUE(t.allocating());
	struct inode *small = t.dir(t.root, "small");
	// Every new name links one regular file.
	struct inode *sub = t.dir(small, "a");
	ASSERT_TRUE(small && sub);
	ASSERT_EQ(small->i_size, 1024);
	struct dentry *rootd = d_make_root(igrab(t.root));
	struct dentry *smalld = d_alloc_name(rootd, "small");
	d_add(smalld, igrab(small));
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(small, m.sb, __LINE__, 0, 64, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	auto add = [&](const std::string &name) {
		struct dentry *e = d_alloc_name(smalld, name.c_str());
		int err = zid4_add_entry(handle, e, sub);
		dput(e);
		return err;
	};

	std::vector<std::string> added;
	std::vector<loff_t> sizes;
	for (int i = 0; i < 60; i++) {
		std::string name = "n" + std::to_string(i) + std::string(40, 'w');
		ASSERT_EQ(add(name), 0) << name;
		added.push_back(name);
		if (sizes.empty() || sizes.back() != small->i_size)
			sizes.push_back(small->i_size);
	}
	// One block at a time, the on-disk size with it.
	EXPECT_GE(sizes.size(), 3u);
	for (size_t i = 0; i < sizes.size(); i++)
		EXPECT_EQ(sizes[i], (loff_t)(i + 1) * 1024);
	EXPECT_EQ(ZID4_I(small)->i_disksize, small->i_size);
	EXPECT_TRUE(zid4_test_inode_state(sub, ZID4_STATE_NEWENTRY));
	EXPECT_EQ(add(added[7]), -EEXIST);
	EXPECT_EQ(add("a"), -EEXIST);

	// At its size limit the directory takes names only where there is room.
	m.sbi->s_max_dir_size_kb = (unsigned)(small->i_size >> 10);
	int err = 0;
	for (int i = 0; err == 0 && i < 40; i++) {
		std::string name = "limit" + std::to_string(i) + std::string(40, 'z');
		err = add(name);
		if (!err)
			added.push_back(name);
	}
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(small->i_size, sizes.back());
	m.sbi->s_max_dir_size_kb = 0;

	for (auto &n : added)
		EXPECT_EQ(ino_of(small, n), sub->i_ino) << n;
	for (const char *n : {"a", "bb", "ccc", "sub"})
		EXPECT_NE(ino_of(small, n), 0u) << n;
	for (zid4_lblk_t b = 0; b < (zid4_lblk_t)(small->i_size >> 10); b++) {
		struct buffer_head *bh = zid4_read_dirblock(small, b, DIRENT);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		clear_buffer_verified(bh);
		EXPECT_EQ(zid4_dirblock_csum_verify(small, bh), 1) << b;
		EXPECT_EQ(zid4_check_all_de(small, bh, bh->b_data, 1024 - 12), 0) << b;
		brelse(bh);
	}

	// Every new name links the one inode: its count follows, and the tool
	// finds the image whole.
	linked_and_checked(m, handle, small, sub, added.size(), "added");
	dput(smalld);
	dput(rootd);
}

// A new directory's first block: "." and ".." over the whole block with
// its checksum tail, two links; it reads as empty and the image checks
// clean once its parent counts the new "..".
TEST_F(Dirs, NewDirectoryGetsItsDotEntries)
{
	for (const char *opts : {"-b 1024 -O ^has_journal"}) {
		SCOPED_TRACE(opts);
		std::vector<u8> image = make(opts);
		Tree t;
		ASSERT_TRUE(t.open(image, false));
		Loaded &m = t.m;
		ASSERT_TRUE(t.allocating());
		struct inode *small = t.dir(t.root, "small");
		ASSERT_TRUE(small);
		// An empty file of the directory becomes the new directory.
		struct inode *nd = zid4_iget(m.sb, ino_of(small, "bb"), ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(nd));
		nd->i_mode = S_IFDIR | 0755;
		struct zov2_journal_handle *handle = __zid4_journal_start_sb(small, m.sb, __LINE__, 0, 16, 0, 0);
		ASSERT_FALSE(IS_ERR(handle));
		ASSERT_EQ(zid4_init_new_dir(handle, small, nd), 0);
		EXPECT_EQ(nd->i_size, (loff_t)m.sb->s_blocksize);
		EXPECT_EQ(ZID4_I(nd)->i_disksize, nd->i_size);
		EXPECT_EQ(nd->i_nlink, 2u);
		EXPECT_TRUE(zid4_empty_dir(nd));
		EXPECT_EQ(ino_of(nd, "."), nd->i_ino);
		EXPECT_EQ(ino_of(nd, ".."), small->i_ino);
		struct buffer_head *bh = zid4_read_dirblock(nd, 0, DIRENT);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh));
		auto *dot = (struct zid4_dir_entry_2 *)bh->b_data;
		auto *dotdot = (struct zid4_dir_entry_2 *)(bh->b_data + 12);
		EXPECT_EQ(le16_to_cpu(dot->rec_len), 12u);
		const unsigned tail = zid4_metadata_csum_on(m.sb) ? 12u : 0u;
		EXPECT_EQ(le16_to_cpu(dotdot->rec_len), m.sb->s_blocksize - 12 - tail);
		if (tail) {
			clear_buffer_verified(bh);
			EXPECT_EQ(zid4_dirblock_csum_verify(nd, bh), 1);
		}
		brelse(bh);
		// Named in its parent as a directory, and counted as one in its
		// group, as creating it does.
		struct qstr bb = QSTR_INIT("bb", 2);
		ASSERT_EQ(zid4_find_delete_entry(handle, small, &bb), 0);
		struct dentry *rootd = d_make_root(igrab(t.root));
		struct dentry *smalld = d_alloc_name(rootd, "small");
		d_add(smalld, igrab(small));
		struct dentry *e = d_alloc_name(smalld, "newdir");
		EXPECT_EQ(zid4_add_entry(handle, e, nd), 0);
		dput(e);
		dput(smalld);
		dput(rootd);
		EXPECT_EQ(ino_of(small, "newdir"), nd->i_ino);
		zid4_group_t g = (zid4_group_t)((nd->i_ino - 1) / m.sbi->s_inodes_per_group);
		struct buffer_head *gbh;
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, &gbh);
		zid4_used_dirs_set(m.sb, gdp, zid4_used_dirs_count(m.sb, gdp) + 1);
		zid4_group_desc_csum_set(m.sb, g, gdp);
		mark_buffer_dirty(gbh);
		inc_nlink(small);
		ASSERT_EQ(zid4_mark_inode_dirty(handle, small), 0);
		ASSERT_EQ(zid4_mark_inode_dirty(handle, nd), 0);
		EXPECT_EQ(__zid4_journal_stop(__FILE__, __LINE__, handle), 0);
		iput(nd);
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		std::string img = dir + "/newdir";
		image_fixture::write_file(img, m.disk.contents());
		run_tool("check " + img);
		m.sb->s_flags |= SB_RDONLY;
		zid4_release_system_zone(m.sb);
	}
}

} // namespace zid4_dir_test

namespace zid4_dir_test {

// Names added one after another to a one-block directory on an image with
// the hashed index: the full block turns into a root over two leaves,
// leaves then split by hash, and with enough names the root's slots run out
// and a level is added below it. Every name stays findable through the
// index and the tool finds the image whole.
struct IndexedGrowth {
	const char *opts;
	int names;
	unsigned levels; // index levels below the root at the end
};

class IndexedDirs : public Dirs, public ::testing::WithParamInterface<IndexedGrowth> {};

TEST_P(IndexedDirs, NamesAddedSplitTheIndexAndStayFound)
{
	const IndexedGrowth &c = GetParam();
	std::vector<u8> image = make(c.opts);
	Tree t;
	ASSERT_TRUE(t.open(image, false));
	Loaded &m = t.m;
	ASSERT_TRUE(t.allocating());
	struct inode *small = t.dir(t.root, "small");
	// Every new name links one regular file.
	struct inode *sub = t.dir(small, "a");
	ASSERT_TRUE(small && sub);
	ASSERT_EQ(small->i_size, 1024);
	ASSERT_FALSE(is_dx(small));
	struct dentry *rootd = d_make_root(igrab(t.root));
	struct dentry *smalld = d_alloc_name(rootd, "small");
	d_add(smalld, igrab(small));
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(small, m.sb, __LINE__, 0, 64, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));
	auto add = [&](const std::string &name) {
		struct dentry *e = d_alloc_name(smalld, name.c_str());
		int err = zid4_add_entry(handle, e, sub);
		dput(e);
		return err;
	};

	std::vector<std::string> added;
	loff_t converted_at = 0;
	for (int i = 0; i < c.names; i++) {
		std::string name = "name-" + std::to_string(i * 7919) + std::string(i % 23, 'q');
		ASSERT_EQ(add(name), 0) << name;
		added.push_back(name);
		if (!converted_at && is_dx(small)) {
			// The old block's names now lie in two leaves under a new root.
			converted_at = small->i_size;
			EXPECT_EQ(converted_at, 3 * 1024);
		}
	}
	ASSERT_NE(converted_at, 0);
	EXPECT_EQ(add(added[added.size() / 2]), -EEXIST);
	EXPECT_EQ(ZID4_I(small)->i_disksize, small->i_size);

	struct buffer_head *rbh = zid4_read_dirblock(small, 0, INDEX);
	ASSERT_FALSE(IS_ERR_OR_NULL(rbh));
	auto *root = (struct dx_root *)rbh->b_data;
	EXPECT_EQ(root->info.indirect_levels, c.levels);
	unsigned root_count = le16_to_cpu(((struct dx_countlimit *)root->entries)->count);
	EXPECT_GT(root_count, 1u);
	brelse(rbh);

	for (auto &n : added)
		EXPECT_EQ(ino_of(small, n), sub->i_ino) << n;
	for (const char *n : {"a", "bb", "ccc", "sub", "a-name-of-twenty-one"})
		EXPECT_NE(ino_of(small, n), 0u) << n;
	// No name was lost by the index: a scan of every leaf finds them all.
	size_t live = 0;
	for (zid4_lblk_t b = 0; b < (zid4_lblk_t)(small->i_size >> 10); b++) {
		struct buffer_head *bh = zid4_read_dirblock(small, b, EITHER);
		ASSERT_FALSE(IS_ERR_OR_NULL(bh)) << b;
		auto *de = (struct zid4_dir_entry_2 *)bh->b_data;
		for (char *p = bh->b_data; p < bh->b_data + 1024 && le16_to_cpu(de->rec_len);
		     p += le16_to_cpu(de->rec_len), de = (struct zid4_dir_entry_2 *)p)
			if (de->inode && de->name_len && de->file_type != ZID4_FT_DIR_CSUM)
				live++;
		brelse(bh);
	}
	EXPECT_EQ(live, added.size() + 7 + 1 + 2); // the old names, "sub", "." and ".."

	linked_and_checked(m, handle, small, sub, added.size(), "indexed");
	dput(smalld);
	dput(rootd);
}

INSTANTIATE_TEST_SUITE_P(Growth, IndexedDirs,
			 ::testing::Values(IndexedGrowth{"-b 1024 -O ^has_journal", 300, 0},
					   IndexedGrowth{"-b 1024 -O ^has_journal,^metadata_csum", 300, 0},
					   IndexedGrowth{"-b 1024 -O ^has_journal", 6000, 1}));

} // namespace zid4_dir_test
