// Fast commits replayed by `check --replay` after the full commits: a log
// laid out as the file system writes it (names first, each created inode
// with its ranges before its name, then every other inode's ranges and its
// inode), replayed to the files, names and block maps it describes, with
// bitmaps and counts the check accepts; a tail that does not confirm its
// commit stops the replay at the last one that did.
#include <array>
#include <tuple>

#include "test_util.h"

namespace fc_replay_test {

using namespace zid4test;

std::unique_ptr<SourceNode> tree()
{
	auto root = src_node("", S_DIR | 0755);
	src_file(root.get(), "victim", std::string(2500, 'v'));
	src_file(root.get(), "other", std::string(2500, 'o'));
	SourceNode *d = root->add(src_node("d", S_DIR | 0755));
	src_file(d, "gone", std::string(5000, 'g'));
	src_file(d, "kept", "k");
	return root;
}

// Records as the writer lays them out: a commit ends with a tail that
// fills the rest of its block, the next commit starts the next block.
struct Log {
	uint32_t bs;
	std::vector<std::vector<uint8_t>> blocks;
	std::vector<uint8_t> cur;
	uint32_t crc = 0;

	explicit Log(uint32_t block_size) : bs(block_size) {}
	void add(uint16_t tag, const std::vector<uint8_t> &val)
	{
		size_t at = cur.size();
		cur.resize(at + 4 + val.size());
		put_le16(cur.data() + at, tag);
		put_le16(cur.data() + at + 2, (uint32_t)val.size());
		memcpy(cur.data() + at + 4, val.data(), val.size());
		crc = crc32c(crc, cur.data() + at, 4 + val.size());
		EXPECT_LE(cur.size() + 12, bs) << "each commit fits in its block";
	}
	void head(uint32_t tid)
	{
		std::vector<uint8_t> v(8, 0);
		put_le32(v.data() + 4, tid);
		add(FC_TAG_HEAD, v);
	}
	void tail(uint32_t tid, bool break_crc = false)
	{
		size_t at = cur.size();
		cur.resize(bs, 0);
		put_le16(cur.data() + at, FC_TAG_TAIL);
		put_le16(cur.data() + at + 2, (uint32_t)(bs - at - 4));
		put_le32(cur.data() + at + 4, tid);
		crc = crc32c(crc, cur.data() + at, 8);
		put_le32(cur.data() + at + 8, break_crc ? ~crc : crc);
		crc = 0;
		blocks.push_back(cur);
		cur.clear();
	}
	static std::vector<uint8_t> range(uint32_t ino, uint32_t lblk, uint64_t pblk, uint32_t len)
	{
		std::vector<uint8_t> v(16, 0);
		put_le32(v.data(), ino);
		put_le32(v.data() + 4, lblk);
		put_le16(v.data() + 8, len);
		put_le16(v.data() + 10, (uint32_t)(pblk >> 32));
		put_le32(v.data() + 12, (uint32_t)pblk);
		return v;
	}
	static std::vector<uint8_t> del(uint32_t ino, uint32_t lblk, uint32_t len)
	{
		std::vector<uint8_t> v(12, 0);
		put_le32(v.data(), ino);
		put_le32(v.data() + 4, lblk);
		put_le32(v.data() + 8, len);
		return v;
	}
	static std::vector<uint8_t> dentry(uint32_t parent, uint32_t ino, const std::string &name)
	{
		std::vector<uint8_t> v(8 + name.size(), 0);
		put_le32(v.data(), parent);
		put_le32(v.data() + 4, ino);
		memcpy(v.data() + 8, name.data(), name.size());
		return v;
	}
	// The inode as the file system logs it: the base fields and its extra
	// ones, or the whole slot when it keeps inline data (whose bytes go on
	// in its attributes).
	static std::vector<uint8_t> inode(uint32_t ino, const std::vector<uint8_t> &raw)
	{
		size_t len = 128 + le16(raw.data() + ZOFF(zid4_inode, i_extra_isize));
		if (le32(raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_INLINE_DATA))
			len = raw.size();
		std::vector<uint8_t> v(4 + len);
		put_le32(v.data(), ino);
		memcpy(v.data() + 4, raw.data(), len);
		return v;
	}
};

void set_size(std::vector<uint8_t> &raw, uint64_t size)
{
	put_le32(raw.data() + ZOFF(zid4_inode, i_size_lo), (uint32_t)size);
	put_le32(raw.data() + ZOFF(zid4_inode, i_size_high), (uint32_t)(size >> 32));
}

bool block_used(Patch &p, uint64_t b)
{
	uint32_t grp = p.g().group_of_block(b);
	std::vector<uint8_t> bm = p.block(p.img.descs[grp].block_bitmap);
	return test_bit(bm.data(), (b - p.g().group_first_block(grp)) >> p.g().cluster_bits);
}

bool inode_used(Patch &p, uint32_t ino)
{
	uint32_t grp = (ino - 1) / p.g().inodes_per_group;
	std::vector<uint8_t> bm = p.block(p.img.descs[grp].inode_bitmap);
	return test_bit(bm.data(), (ino - 1) % p.g().inodes_per_group);
}

// A fast_commit image of `src` with its journal open, and the first inode
// no one uses.
struct FcImage {
	std::unique_ptr<MemDevice> dev;
	std::unique_ptr<Image> img; // the journal reads through it
	Journal j;
	uint32_t free_ino = 0;

	FcImage(FeatureSet fs, SourceNode *src)
	{
		fs.features.push_back("fast_commit");
		MakeOptions o = options_for(fs);
		o.source = src;
		dev = make_image(o);
		img = std::make_unique<Image>(*dev);
		EXPECT_EQ(img->open(), "");
		EXPECT_EQ(j.open(*img, nullptr), "");
		Patch p(*dev);
		for (uint32_t ino = p.g().first_ino; ino < p.g().inodes_per_group && !free_ino; ino++)
			if (!inode_used(p, ino))
				free_ino = ino;
		EXPECT_NE(free_ino, 0u);
	}
	// Transaction 1, committed in full: the log is not empty, and fast
	// commits after it belong to transaction 2.
	void full_commit(uint64_t block, const std::vector<uint8_t> &data)
	{
		ASSERT_EQ(journal_begin(j, {}), "");
		ASSERT_EQ(journal_write(j, block, data), "");
		ASSERT_EQ(journal_commit(j, 1700000100, 0), "");
	}
};

std::vector<MapRange> ranges(Patch &p, uint32_t ino)
{
	std::vector<MapRange> r = p.map(ino).ranges;
	for (MapRange &m : r)
		m.unwritten = false;
	return r;
}

bool same(const std::vector<MapRange> &a, const std::vector<std::array<uint64_t, 3>> &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i].lblk != b[i][0] || a[i].pblk != b[i][1] || a[i].len != b[i][2])
			return false;
	return true;
}

std::string text(const std::vector<MapRange> &a)
{
	std::string s;
	for (const MapRange &m : a)
		s += std::to_string(m.lblk) + "->" + std::to_string(m.pblk) + "+" + std::to_string(m.len) + " ";
	return s;
}

// Two fast commits after a full one: the first creates d/made with three
// blocks, links victim as victim2 and grows it past a hole, takes other's
// block away and unlinks d/gone; the second gives d/made a fourth block.
// How many commits replay depends on their tails alone.
TEST(FastCommitReplay, ReplaysConfirmedCommitsOnly)
{
	enum Damage { NONE, SECOND_CRC, SECOND_TID, FIRST_CRC };
	for (Damage damage : {NONE, SECOND_CRC, SECOND_TID, FIRST_CRC}) {
		SCOPED_TRACE(damage);
		auto src = tree();
		FcImage f(feature_sets()[1], src.get());
		Journal &j = f.j;
		std::unique_ptr<MemDevice> &dev = f.dev;
		Patch p(*dev);
		const uint32_t bs = p.g().block_size;
		ASSERT_EQ(bs, 4096u);
		const uint32_t victim = p.ino_of("victim"), other = p.ino_of("other"), d = p.ino_of("d"),
			       gone = p.ino_of("d/gone"), made = f.free_ino;
		const uint64_t other_block = p.map(other).ranges.at(0).pblk;
		const std::vector<MapRange> gone_map = p.map(gone).ranges;
		// Data blocks the fast commits point at, written before their log.
		const uint64_t P = p.g().blocks_count - 40, Q = P + 10, R = P + 20;
		for (uint64_t b : {P, P + 1, P + 2, Q, Q + 1, R}) {
			ASSERT_FALSE(block_used(p, b)) << b;
			p.put_block(b, std::vector<uint8_t>(bs, (uint8_t)('a' + (b - P))));
		}

		uint64_t kept_block = p.map(p.ino_of("d/kept")).ranges.at(0).pblk;
		f.full_commit(kept_block, std::vector<uint8_t>(bs, 'K'));

		std::vector<uint8_t> made_raw = p.inode(victim);
		set_size(made_raw, 3ull * bs);
		put_le16(made_raw.data() + ZOFF(zid4_inode, i_links_count), 1);
		put_le32(made_raw.data() + ZOFF(zid4_inode, i_generation), 77);
		std::vector<uint8_t> victim_raw = p.inode(victim), other_raw = p.inode(other);
		set_size(victim_raw, 7ull * bs);
		put_le16(victim_raw.data() + ZOFF(zid4_inode, i_links_count), 2);

		Log log(bs);
		log.head(2);
		log.add(FC_TAG_LINK, Log::dentry(2, victim, "victim2"));
		log.add(FC_TAG_UNLINK, Log::dentry(d, gone, "gone"));
		log.add(FC_TAG_INODE, Log::inode(made, made_raw));
		log.add(FC_TAG_ADD_RANGE, Log::range(made, 0, P, 3));
		log.add(FC_TAG_CREAT, Log::dentry(d, made, "made"));
		log.add(FC_TAG_ADD_RANGE, Log::range(victim, 5, Q, 2));
		log.add(FC_TAG_INODE, Log::inode(victim, victim_raw));
		log.add(FC_TAG_DEL_RANGE, Log::del(other, 0, 1));
		log.add(FC_TAG_INODE, Log::inode(other, other_raw));
		log.tail(2, damage == FIRST_CRC);
		set_size(made_raw, 4ull * bs);
		log.add(FC_TAG_ADD_RANGE, Log::range(made, 3, R, 1));
		log.add(FC_TAG_INODE, Log::inode(made, made_raw));
		log.tail(damage == SECOND_TID ? 3 : 2, damage == SECOND_CRC);
		for (size_t i = 0; i < log.blocks.size(); i++)
			ASSERT_TRUE(j.write(j.fc_first() + i, log.blocks[i].data()));

		CheckResult r = check(*dev, true);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		const uint32_t confirmed = damage == NONE ? 14 : damage == FIRST_CRC ? 0 : 11;
		bool noted = false;
		for (const std::string &n : r.notes)
			noted |= n.find("fast commit: " + std::to_string(confirmed) + " confirmed records replayed") !=
				 std::string::npos;
		EXPECT_EQ(noted, confirmed > 0) << faults_text(r);

		Patch after(*dev);
		EXPECT_EQ(after.block(kept_block), std::vector<uint8_t>(bs, 'K')) << "the full commit replayed";
		uint32_t found = 0;
		const bool first = damage != FIRST_CRC;
		EXPECT_EQ(lookup_path(after.img, "d/made", &found, [](const std::string &, const std::string &) {}), first);
		EXPECT_EQ(lookup_path(after.img, "d/gone", &found, [](const std::string &, const std::string &) {}), !first);
		EXPECT_EQ(lookup_path(after.img, "victim2", &found, [](const std::string &, const std::string &) {}), first);
		EXPECT_EQ(inode_used(after, gone), !first);
		for (const MapRange &m : gone_map)
			EXPECT_EQ(block_used(after, m.pblk), !first) << "d/gone's blocks";
		EXPECT_EQ(block_used(after, other_block), !first);
		if (!first) {
			EXPECT_FALSE(inode_used(after, made));
			for (uint64_t b : {P, Q, R})
				EXPECT_FALSE(block_used(after, b)) << b;
			continue;
		}
		EXPECT_EQ(found, victim);
		DiskInode vi = decode_inode(after.g(), after.inode(victim).data());
		EXPECT_EQ(vi.links, 2u);
		EXPECT_EQ(vi.size, 7ull * bs);
		uint64_t victim_block = p.map(victim).ranges.at(0).pblk;
		EXPECT_TRUE(same(ranges(after, victim), {{0, victim_block, 1}, {5, Q, 2}})) << text(ranges(after, victim));
		EXPECT_TRUE(ranges(after, other).empty()) << text(ranges(after, other));
		const uint32_t made_ino = after.ino_of("d/made");
		EXPECT_EQ(made_ino, made);
		const bool second = damage == NONE;
		DiskInode mi = decode_inode(after.g(), after.inode(made).data());
		EXPECT_EQ(mi.size, (second ? 4ull : 3ull) * bs);
		EXPECT_EQ(mi.links, 1u);
		EXPECT_EQ(mi.generation, 77u);
		if (second)
			EXPECT_TRUE(same(ranges(after, made), {{0, P, 3}, {3, R, 1}})) << text(ranges(after, made));
		else
			EXPECT_TRUE(same(ranges(after, made), {{0, P, 3}})) << text(ranges(after, made));
		EXPECT_EQ(block_used(after, R), second);
		for (uint64_t b : {P, P + 2, Q + 1})
			EXPECT_TRUE(block_used(after, b)) << b;
		// The contents are the blocks the log named.
		std::string d_dump = dump_of(*dev);
		std::string made_data;
		for (uint64_t b : {P, P + 1, P + 2})
			made_data += std::string(bs, (char)('a' + (b - P)));
		if (second)
			made_data += std::string(bs, (char)('a' + (R - P)));
		Sha256 h;
		h.update(made_data.data(), made_data.size());
		EXPECT_NE(d_dump.find(h.hex() + " ./d/made"), std::string::npos) << d_dump;
		// A second check finds a clean image with nothing left to replay.
		CheckResult again = check(*dev);
		EXPECT_TRUE(again.faults.empty()) << faults_text(again);
	}
}

// The head the fast-commit area begins with, against the full commits in
// the log: the next transaction's replays; the last full commit's own is
// noted (a crash just after that commit); an older one, which a full
// commit after it made stale, is a fault, as other readers refuse such a
// log; no head at all is clean.
TEST(FastCommitReplay, AHeadOlderThanTheLastFullCommitIsStale)
{
	struct {
		int full_commits;
		int head; // 0: the area is zeros
		const char *fault;
		bool noted;
	} cases[] = {{1, 2, nullptr, false}, {1, 1, nullptr, true}, {2, 1, "journal-fc-stale", false},
		     {3, 1, "journal-fc-stale", false}, {2, 0, nullptr, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.full_commits) + " full, head " + std::to_string(c.head));
		auto src = tree();
		FcImage f(feature_sets()[0], src.get());
		Patch p(*f.dev);
		const uint32_t bs = p.g().block_size;
		for (int i = 0; i < c.full_commits; i++)
			f.full_commit(p.g().blocks_count - 3 - i, std::vector<uint8_t>(bs, 'F'));
		if (c.head) {
			Log log(bs);
			log.head(c.head);
			log.tail(c.head);
			ASSERT_TRUE(f.j.write(f.j.fc_first(), log.blocks[0].data()));
		}
		CheckResult r = check(*f.dev, true);
		if (c.fault)
			EXPECT_TRUE(r.has(c.fault)) << faults_text(r);
		else
			EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		bool noted = false;
		for (const std::string &n : r.notes)
			noted |= n.find("fast-commit area begins with the head of transaction") != std::string::npos;
		EXPECT_EQ(c.noted, noted) << faults_text(r);
	}
}

// A name created into a hashed directory whose leaves the maker filled
// splits its leaf: the upper half by hash moves to a new block the index
// names. A linear directory whose only block is full becomes a hashed one
// (its entries moved to a new leaf under an index root), or without the
// index feature gets a new block at its end. Each time the check's index,
// hash-range and link-count tests (no entry lost) pass.
TEST(FastCommitReplay, CreatesFindRoomInEitherKindOfDirectory)
{
	struct Case {
		const char *name;
		int entries; // 8-character names in the directory
		bool dir_index;
		bool hashed_before, hashed_after;
	};
	// At 1 KiB blocks with checksums a block holds 1,012 bytes of entries:
	// "." and ".." take 24, and 61 names of 16 bytes leave 12.
	for (const Case &c : {Case{"hashed", 300, true, true, true}, Case{"full linear", 61, true, false, true},
			      Case{"full linear, no index", 61, false, false, false}}) {
		SCOPED_TRACE(c.name);
		auto src = src_node("", S_DIR | 0755);
		SourceNode *dir = src->add(src_node("d", S_DIR | 0755));
		for (int i = 0; i < c.entries; i++) {
			char name[16];
			snprintf(name, sizeof(name), "n%07d", i);
			src_file(dir, name, "");
		}
		FeatureSet fs = feature_sets()[0];
		if (!c.dir_index)
			fs.features.push_back("^dir_index");
		FcImage f(fs, src.get());
		Patch p(*f.dev);
		const uint32_t d = p.ino_of("d"), some = p.ino_of("d/n0000000"), made = f.free_ino;
		DiskInode di = decode_inode(p.g(), p.inode(d).data());
		ASSERT_EQ(di.has_flag(ZID4_INODE_INDEX), c.hashed_before);
		if (!c.hashed_before) {
			ASSERT_EQ(di.size, p.g().block_size);
		}
		f.full_commit(p.g().blocks_count - 3, std::vector<uint8_t>(p.g().block_size, 0));

		std::vector<uint8_t> raw = p.inode(some);
		Log log(p.g().block_size);
		log.head(2);
		log.add(FC_TAG_INODE, Log::inode(made, raw));
		log.add(FC_TAG_CREAT, Log::dentry(d, made, "zz-made!"));
		log.tail(2);
		ASSERT_TRUE(f.j.write(f.j.fc_first(), log.blocks[0].data()));

		CheckResult r = check(*f.dev, true);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		Patch after(*f.dev);
		EXPECT_EQ(after.ino_of("d/zz-made!"), made);
		EXPECT_EQ(after.ino_of("d/n0000000"), some);
		DiskInode now = decode_inode(after.g(), after.inode(d).data());
		EXPECT_EQ(now.size, di.size + after.g().block_size) << "one block more";
		EXPECT_EQ(now.has_flag(ZID4_INODE_INDEX), c.hashed_after);
	}
}

// On an inline_data image a directory made inside an inline directory,
// and two names linked into it, keep their entries in the inodes as the
// file system makes them: the new directory's record (inline, as it was
// logged), its create, the links, then the records after the names: the
// new directory's, its parent's with one link more. The check finds every
// name, each link counted and the new directory counted in its group.
TEST(FastCommitReplay, InlineDirectoriesTakeTheirNames)
{
	auto src = src_node("", S_DIR | 0755);
	src->add(src_node("e", S_DIR | 0755));
	src_file(src.get(), "f", "data");
	FeatureSet fs = feature_sets()[0];
	fs.features.push_back("inline_data");
	FcImage f(fs, src.get());
	Patch p(*f.dev);
	const uint32_t e = p.ino_of("e"), file = p.ino_of("f"), made = f.free_ino;
	std::vector<uint8_t> raw = p.inode(e);
	ASSERT_TRUE(le32(raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_INLINE_DATA));
	f.full_commit(p.g().blocks_count - 3, std::vector<uint8_t>(p.g().block_size, 0));

	// An inline directory's area: its parent, then the names given.
	auto with_names = [](std::vector<uint8_t> r, uint32_t parent,
			     std::vector<std::tuple<uint32_t, std::string, uint8_t>> names) {
		uint8_t *area = r.data() + ZOFF(zid4_inode, i_block);
		memset(area, 0, ZID4_MIN_INLINE_DATA_SIZE);
		put_le32(area, parent);
		uint32_t off = ZID4_INLINE_DOTDOT_SIZE;
		for (size_t i = 0; i < names.size(); i++) {
			const auto &[ino, name, type] = names[i];
			uint32_t rec = i + 1 < names.size() ? 8 + ((name.size() + 3) & ~3u) : ZID4_MIN_INLINE_DATA_SIZE - off;
			put_entry(area + off, ino, rec, name, type);
			off += rec;
		}
		if (names.empty())
			put_le16(area + off + 4, ZID4_MIN_INLINE_DATA_SIZE - off);
		return r;
	};
	Log log(p.g().block_size);
	log.head(2);
	log.add(FC_TAG_INODE, Log::inode(made, with_names(raw, e, {})));
	log.add(FC_TAG_CREAT, Log::dentry(e, made, "made"));
	log.add(FC_TAG_LINK, Log::dentry(made, file, "f2"));
	log.add(FC_TAG_LINK, Log::dentry(made, file, "f3"));
	log.add(FC_TAG_INODE, Log::inode(made, with_names(raw, e, {{file, "f2", ZID4_FT_REG_FILE},
								   {file, "f3", ZID4_FT_REG_FILE}})));
	std::vector<uint8_t> parent = with_names(raw, 2, {{made, "made", ZID4_FT_DIR}});
	put_le16(parent.data() + ZOFF(zid4_inode, i_links_count), le16(raw.data() + ZOFF(zid4_inode, i_links_count)) + 1);
	log.add(FC_TAG_INODE, Log::inode(e, parent));
	log.tail(2);
	ASSERT_TRUE(f.j.write(f.j.fc_first(), log.blocks[0].data()));

	CheckResult r = check(*f.dev, true);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	Patch after(*f.dev);
	EXPECT_EQ(after.ino_of("e/made"), made);
	EXPECT_EQ(after.ino_of("e/made/f2"), file);
	EXPECT_EQ(after.ino_of("e/made/f3"), file);
	EXPECT_TRUE(decode_inode(after.g(), after.inode(made).data()).has_flag(ZID4_INODE_INLINE_DATA));
	EXPECT_EQ(decode_inode(after.g(), after.inode(file).data()).links, 3u);
}

} // namespace fc_replay_test
