// The checker against seeded faults: a flipped bit in each kind of
// metadata block, and the structural faults (a lost block, a doubly
// claimed block, a wrong link count, a dangling entry, ...) with every
// checksum made right so that only the fault itself can be found.
#include "test_util.h"

#include <korvu/quota_tree_format.h>

namespace check_test {

using namespace zid4test;

const SourceNode *base_tree()
{
	static std::unique_ptr<SourceNode> root = [] {
		auto r = src_node("", S_DIR | 0755);
		src_file(r.get(), "a", std::string(3000, 'a'));
		src_file(r.get(), "b", std::string(3000, 'b'));
		src_file(r.get(), "tiny", "t");
		// 60 data runs with holes between: an extent tree of depth 1.
		SourceNode *frag = src_file(r.get(), "frag", std::string(120 * 1024, 'f'));
		for (int i = 0; i < 60; i++)
			frag->runs.push_back({(uint64_t)i * 2048, 1024});
		SourceNode *sub = r->add(src_node("sub", S_DIR | 0755));
		src_file(sub, "inner", "inner");
		SourceNode *big = r->add(src_node("big", S_DIR | 0755));
		for (int i = 0; i < 400; i++)
			src_file(big, "member_" + std::to_string(i) + std::string(60, 'm'), "");
		for (const char *n : {"x1", "x2"}) {
			SourceNode *x = src_file(r.get(), n, n);
			x->xattrs.push_back({ZID4_XATTR_INDEX_USER, "shared", std::string(500, 's')});
		}
		return r;
	}();
	return root.get();
}

std::unique_ptr<MemDevice> base_image(const std::vector<std::string> &features)
{
	MakeOptions o = options_for(feature_sets()[0]);
	o.features = features;
	o.source = base_tree();
	auto dev = make_image(o);
	CheckResult r = check(*dev);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	return dev;
}

// The first physical block of a file.
uint64_t first_block(Patch &p, const std::string &path)
{
	BlockMap m = p.map(p.ino_of(path));
	EXPECT_FALSE(m.ranges.empty()) << path;
	return m.ranges.empty() ? 0 : m.ranges[0].pblk;
}

uint64_t byte_of_inode(Patch &p, const std::string &path, uint32_t field)
{
	return p.img.inode_offset(p.ino_of(path)) + field;
}

// Re-stamps a directory leaf's checksum tail after an edit.
void fix_leaf(Patch &p, const std::string &dir, uint64_t b, std::vector<uint8_t> &blk)
{
	auto raw = p.inode(p.ino_of(dir));
	uint32_t seed = p.g().inode_seed(p.ino_of(dir), le32(raw.data() + ZOFF(zid4_inode, i_generation)));
	put_le32(blk.data() + p.g().block_size - 4, crc32c(seed, blk.data(), p.g().block_size - 12));
	p.put_block(b, blk);
}

// The record of `name` in the root directory's first block.
uint32_t record_offset(const std::vector<uint8_t> &blk, const std::string &name)
{
	for (uint32_t off = 0; off + 8 < blk.size();) {
		uint32_t rec = le16(blk.data() + off + 4);
		if (!rec)
			break;
		if (blk[off + 6] == name.size() && !memcmp(blk.data() + off + 8, name.data(), name.size()))
			return off;
		off += rec;
	}
	return UINT32_MAX;
}

struct Case {
	const char *what;
	std::vector<std::string> features;
	std::function<void(Patch &)> seed;
	const char *kind;
};

std::vector<Case> cases()
{
	const std::vector<std::string> rich = {"orphan_file", "mmp"};
	const uint32_t bs = 1024;
	return {
		// A flipped bit in each kind of metadata block.
		{"superblock", rich, [](Patch &p) { p.flip(1024 + ZOFF(zid4_super_block, s_r_blocks_count_lo)); }, "sb-csum"},
		{"superblock copy", rich,
		 [](Patch &p) { p.flip(p.g().group_first_block(1) * bs + ZOFF(zid4_super_block, s_free_inodes_count)); },
		 "sb-backup"},
		{"group descriptor", rich,
		 [](Patch &p) { p.flip(p.g().descriptor_loc(0) * bs + ZOFF(zid4_group_desc, bg_free_inodes_count_lo)); },
		 "gd-csum"},
		{"group descriptor copy", rich,
		 [](Patch &p) { p.flip((p.g().group_first_block(1) + 1) * bs + ZOFF(zid4_group_desc, bg_flags)); },
		 "gd-csum"},
		{"group descriptor (crc16)", {"^metadata_csum", "uninit_bg"},
		 [](Patch &p) { p.flip(p.g().descriptor_loc(0) * bs + 32 * 1 + ZOFF(zid4_group_desc, bg_flags)); },
		 "gd-csum"},
		{"block bitmap", rich, [](Patch &p) { p.flip(p.img.descs[0].block_bitmap * bs + 900); }, "bbitmap-csum"},
		{"inode bitmap", rich, [](Patch &p) { p.flip(p.img.descs[0].inode_bitmap * bs + 100); }, "ibitmap-csum"},
		{"inode", rich, [](Patch &p) { p.flip(byte_of_inode(p, "a", ZOFF(zid4_inode, i_mtime))); }, "inode-csum"},
		{"extent block", rich,
		 [](Patch &p) {
			 BlockMap m = p.map(p.ino_of("frag"));
			 ASSERT_FALSE(m.meta_blocks.empty());
			 p.flip(m.meta_blocks[0] * bs + 12 + 12 * 3 + 1);
		 },
		 "extent-csum"},
		{"directory block", rich, [](Patch &p) { p.flip(first_block(p, "sub") * bs + 30); }, "dir-csum"},
		{"hashed index block", rich, [](Patch &p) { p.flip(first_block(p, "big") * bs + 44); }, "dx-csum"},
		{"attribute block", rich,
		 [](Patch &p) {
			 auto raw = p.inode(p.ino_of("x1"));
			 p.flip(decode_inode(p.g(), raw.data()).file_acl * bs + bs - 10);
		 },
		 "xattr-csum"},
		{"journal superblock", rich,
		 [](Patch &p) { p.flip(p.map(ZID4_JOURNAL_INO).ranges[0].pblk * bs + 0x60); },
		 "journal-superblock"},
		{"orphan file block", rich,
		 [](Patch &p) {
			 uint32_t o = le32(p.img.sb + ZOFF(zid4_super_block, s_orphan_file_inum));
			 p.flip(p.map(o).ranges[0].pblk * bs + bs - 2);
		 },
		 "orphan-csum"},
		{"MMP block", rich,
		 [](Patch &p) { p.flip(le64(p.img.sb + ZOFF(zid4_super_block, s_mmp_block)) * bs + 20); }, "mmp-csum"},
		// Structural faults, checksums kept right.
		{"lost block", rich,
		 [](Patch &p) { p.set_block_bit(p.g().blocks_count - 10, true); }, "block-marked-unused"},
		{"used block marked free", rich,
		 [](Patch &p) { p.set_block_bit(first_block(p, "a"), false); }, "block-used-unmarked"},
		{"doubly claimed block", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("b");
			 auto raw = p.inode(ino);
			 uint64_t a = first_block(p, "a");
			 // The root leaf's first extent now starts at a's block.
			 put_le32(raw.data() + ZOFF(zid4_inode, i_block) + 12 + 8, (uint32_t)a);
			 p.put_inode(ino, raw);
		 },
		 "block-multiply-claimed"},
		{"wrong link count", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("tiny");
			 auto raw = p.inode(ino);
			 put_le16(raw.data() + ZOFF(zid4_inode, i_links_count), 2);
			 p.put_inode(ino, raw);
		 },
		 "link-count"},
		{"dangling entry", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("tiny");
			 uint32_t grp = (ino - 1) / p.g().inodes_per_group;
			 GroupDesc d = p.img.descs[grp];
			 auto bm = p.block(d.inode_bitmap);
			 clear_bit(bm.data(), (ino - 1) % p.g().inodes_per_group);
			 p.put_block(d.inode_bitmap, bm);
			 d.inode_bitmap_csum = p.g().bitmap_csum(bm.data(), p.g().inodes_per_group / 8);
			 d.free_inodes++;
			 p.put_desc(grp, d);
		 },
		 "dir-dangling"},
		{"broken record length", rich,
		 [](Patch &p) {
			 uint64_t b = first_block(p, "");
			 auto blk = p.block(b);
			 uint32_t off = record_offset(blk, "tiny");
			 ASSERT_NE(off, UINT32_MAX);
			 put_le16(blk.data() + off + 4, 6);
			 fix_leaf(p, "", b, blk);
		 },
		 "dir-entry"},
		{"wrong file type", rich,
		 [](Patch &p) {
			 uint64_t b = first_block(p, "");
			 auto blk = p.block(b);
			 uint32_t off = record_offset(blk, "tiny");
			 ASSERT_NE(off, UINT32_MAX);
			 blk[off + 7] = ZID4_FT_SYMLINK;
			 fix_leaf(p, "", b, blk);
		 },
		 "dir-type"},
		{"wrong parent", rich,
		 [](Patch &p) {
			 uint64_t b = first_block(p, "sub");
			 auto blk = p.block(b);
			 put_le32(blk.data() + 12, p.ino_of("big"));
			 fix_leaf(p, "sub", b, blk);
		 },
		 "dir-dot"},
		{"name in the wrong leaf", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("big");
			 uint64_t b = first_block(p, "big");
			 auto blk = p.block(b);
			 // Raise slot 1's hash past its leaf's first name.
			 uint32_t h = le32(blk.data() + 32 + 8);
			 put_le32(blk.data() + 32 + 8, (h & ~1u) + 2);
			 auto raw = p.inode(ino);
			 uint32_t seed = p.g().inode_seed(ino, le32(raw.data() + ZOFF(zid4_inode, i_generation)));
			 set_dx_tail(p.g(), seed, blk.data(), 32);
			 p.put_block(b, blk);
		 },
		 "dx-hash"},
		{"extents out of order", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("frag");
			 uint64_t b = p.map(ino).meta_blocks[0];
			 auto blk = p.block(b);
			 std::swap_ranges(blk.begin() + 12 + 12 * 2, blk.begin() + 12 + 12 * 3, blk.begin() + 12 + 12 * 3);
			 auto raw = p.inode(ino);
			 set_extent_tail(p.g(), p.g().inode_seed(ino, le32(raw.data() + ZOFF(zid4_inode, i_generation))),
					 blk.data());
			 p.put_block(b, blk);
		 },
		 "extent-order"},
		{"wrong block count", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("a");
			 auto raw = p.inode(ino);
			 put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo)) + 2);
			 p.put_inode(ino, raw);
		 },
		 "inode-blocks"},
		{"wrong attribute block owner count", rich,
		 [](Patch &p) {
			 auto raw = p.inode(p.ino_of("x1"));
			 uint64_t b = decode_inode(p.g(), raw.data()).file_acl;
			 auto blk = p.block(b);
			 put_le32(blk.data() + ZOFF(zid4_xattr_header, h_refcount), 3);
			 put_le32(blk.data() + ZOFF(zid4_xattr_header, h_checksum), p.g().xattr_block_csum(b, blk.data()));
			 p.put_block(b, blk);
		 },
		 "xattr-refcount"},
		{"wrong free count", rich,
		 [](Patch &p) {
			 GroupDesc d = p.img.descs[0];
			 d.free_clusters -= 1;
			 p.put_desc(0, d);
		 },
		 "gd-counts"},
		{"orphan list loop", rich,
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("tiny");
			 auto raw = p.inode(ino);
			 put_le32(raw.data() + ZOFF(zid4_inode, i_dtime), ino);
			 p.put_inode(ino, raw);
			 uint8_t sb[1024];
			 memcpy(sb, p.img.sb, 1024);
			 put_le32(sb + ZOFF(zid4_super_block, s_last_orphan), ino);
			 put_le32(sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(sb));
			 ASSERT_TRUE(p.dev.write(1024, sb, 1024));
		 },
		 "orphan-list"},
		{"reserved block without its copy", rich,
		 [](Patch &p) {
			 uint64_t primary = p.g().superblock_block() + 1 + p.g().gdb_count;
			 auto blk = p.block(primary);
			 put_le32(blk.data(), le32(blk.data()) + 1);
			 p.put_block(primary, blk);
		 },
		 "resize-inode"},
		{"inline data without its attribute", {"inline_data"},
		 [](Patch &p) {
			 uint32_t ino = p.ino_of("tiny");
			 auto raw = p.inode(ino);
			 uint32_t area = 128 + le16(raw.data() + 128);
			 put_le32(raw.data() + area, 0); // no attribute area any more
			 p.put_inode(ino, raw);
		 },
		 "inline-data"},
		{"directory linked twice", rich,
		 [](Patch &p) {
			 uint64_t b = first_block(p, "");
			 auto blk = p.block(b);
			 uint32_t off = record_offset(blk, "tiny");
			 ASSERT_NE(off, UINT32_MAX);
			 put_le32(blk.data() + off, p.ino_of("sub"));
			 blk[off + 7] = ZID4_FT_DIR;
			 fix_leaf(p, "", b, blk);
		 },
		 "dir-loop"},
	};
}

TEST(CheckImage, NamesEachSeededFault)
{
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.what);
		auto dev = base_image(c.features);
		{
			Patch p(*dev);
			c.seed(p);
		}
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.has(c.kind)) << "expected " << c.kind << ", got:\n" << faults_text(r);
	}
}

// A fault changes nothing: checking is read-only, twice the same answer.
TEST(CheckImage, WritesNothingWithoutReplay)
{
	auto dev = base_image({"orphan_file"});
	{
		Patch p(*dev);
		p.flip(p.img.descs[0].block_bitmap * 1024 + 500);
	}
	std::vector<uint8_t> before = dev->data;
	CheckResult a = check(*dev), b = check(*dev);
	EXPECT_TRUE(dev->data == before);
	EXPECT_EQ(faults_text(a), faults_text(b));
	EXPECT_TRUE(a.has("bbitmap-csum"));
}

// Short and garbled images end in a named fault, not in a crash.
TEST(CheckImage, RejectsUnusableSuperblocks)
{
	auto dev = base_image({});
	struct {
		const char *what;
		uint32_t offset;
		uint32_t value;
	} cases[] = {
		{"magic", ZOFF(zid4_super_block, s_magic), 0x1234},
		{"block size", ZOFF(zid4_super_block, s_log_block_size), 9},
		{"inode count", ZOFF(zid4_super_block, s_inodes_count), 12345},
		{"block count beyond the device", ZOFF(zid4_super_block, s_blocks_count_lo), 1u << 30},
		{"inodes per group", ZOFF(zid4_super_block, s_inodes_per_group), 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		MemDevice copy(dev->data);
		uint8_t v[4];
		put_le32(v, c.value);
		ASSERT_TRUE(copy.write(1024 + c.offset, v, c.offset == ZOFF(zid4_super_block, s_magic) ? 2 : 4));
		CheckResult r = check(copy);
		EXPECT_TRUE(r.has("sb-geometry")) << faults_text(r);
	}
	MemDevice tiny(std::vector<uint8_t>(1500, 0));
	EXPECT_TRUE(check(tiny).has("sb-geometry"));
}

// Quota files named in the root directory of an image without the quota
// feature: clean as made; the user file read as the group's, a name that
// is not there, and a record that no longer matches the inodes are each
// found.
TEST(CheckImage, ComparesNamedQuotaFilesWithTheInodes)
{
	MakeOptions o = options_for(feature_sets()[0]);
	o.extended["usrjquota"] = "aquota.user";
	o.extended["grpjquota"] = "aquota.group";
	auto made = make_image(o);
	auto run = [](Device &dev, const std::string &user, const std::string &group) {
		CheckOptions co;
		co.quota_files[0] = user;
		co.quota_files[1] = group;
		return check_image(dev, co);
	};
	CheckResult clean = run(*made, "aquota.user", "aquota.group");
	EXPECT_TRUE(clean.faults.empty()) << faults_text(clean);
	// The root directory is user 0's and group 0's; the files are no one's.
	std::string notes;
	for (const std::string &n : clean.notes)
		notes += n + "\n";
	EXPECT_NE(notes.find("counted user 0: 1024 bytes, 1 inodes"), std::string::npos) << notes;
	EXPECT_NE(notes.find("counted group 0: 1024 bytes, 1 inodes"), std::string::npos) << notes;

	// Raises user 0's inode count in its record, wherever the tree put it.
	auto bump_root_record = [](Patch &p) {
		BlockMap m = p.map(p.ino_of("aquota.user"));
		for (const MapRange &r : m.ranges)
			for (uint32_t k = 0; k < r.len; k++) {
				std::vector<uint8_t> blk = p.block(r.pblk + k);
				for (size_t off = 0; off + sizeof(qt_disk_dqblk) <= blk.size(); off += 4) {
					qt_disk_dqblk d;
					memcpy(&d, blk.data() + off, sizeof(d));
					if (d.dqb_id == 0 && d.dqb_curinodes == 1 && d.dqb_curspace == 1024) {
						d.dqb_curinodes = 2;
						memcpy(blk.data() + off, &d, sizeof(d));
						p.put_block(r.pblk + k, blk);
						return true;
					}
				}
			}
		return false;
	};
	struct {
		const char *what, *user, *group;
		bool bump;
		const char *kind;
	} cases[] = {
		{"the group file as the user's", "aquota.group", "", false, "quota-file"},
		{"a name not in the root", "aquota.user", "nowhere", false, "quota-file"},
		{"a record off by an inode", "aquota.user", "aquota.group", true, "quota-usage"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto dev = std::make_unique<MemDevice>(made->data);
		if (c.bump) {
			Patch p(*dev);
			ASSERT_TRUE(bump_root_record(p));
		}
		CheckResult r = run(*dev, c.user, c.group);
		EXPECT_TRUE(r.has(c.kind)) << "expected " << c.kind << ", got:\n" << faults_text(r);
	}
	// Hidden quota inodes and named files do not go together.
	auto hidden = base_image({"quota"});
	EXPECT_TRUE(run(*hidden, "aquota.user", "").has("quota-file"));
}

// Reserved inodes as other makers leave the ones they do not use: no
// mode, no links, no blocks, but times, an extra size and a checksum.
// Such an inode is clean; one that claims blocks it does not map is not.
TEST(CheckImage, AcceptsReservedInodesWithoutAMode)
{
	auto dev = base_image({});
	{
		Patch p(*dev);
		for (uint32_t ino : {1u, 3u, 4u, 5u, 6u, 9u, 10u}) {
			std::vector<uint8_t> raw(p.g().inode_size, 0);
			for (uint32_t f : {ZOFF(zid4_inode, i_atime), ZOFF(zid4_inode, i_ctime), ZOFF(zid4_inode, i_mtime)})
				put_le32(raw.data() + f, 1700000000);
			put_le16(raw.data() + ZOFF(zid4_inode, i_extra_isize), 32);
			put_le32(raw.data() + ZOFF(zid4_inode, i_crtime), 1700000000);
			p.put_inode(ino, raw);
		}
	}
	CheckResult r = check(*dev);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	Patch p(*dev);
	std::vector<uint8_t> raw = p.inode(5);
	put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), 2);
	p.put_inode(5, raw);
	EXPECT_TRUE(check(*dev).has("inode-blocks"));
}

// A bigalloc image with a resize inode, laid out as other makers lay it
// out: the reserved descriptor blocks share clusters with the superblock
// and the table, and the inode's block count gives each of its blocks a
// whole cluster. Clean at 1 KiB and 4 KiB blocks; a count one cluster
// off is found.
TEST(CheckImage, CountsTheResizeInodeOfBigallocImagesByBlock)
{
	struct {
		uint64_t size;
		uint32_t block_size;
		const char *cluster;
	} cases[] = {{300ull << 20, 1024, "16384"}, {1ull << 30, 4096, "65536"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.block_size);
		MakeOptions o = options_for(feature_sets()[0]);
		o.size = c.size;
		o.block_size = c.block_size;
		o.features = {"bigalloc", "resize_inode"};
		o.extended["cluster_size"] = c.cluster;
		o.source = base_tree();
		auto dev = make_image(o);
		Patch p(*dev);
		ASSERT_TRUE(p.g().compat & ZID4_FEATURE_COMPAT_RESIZE_INODE);
		ASSERT_GT(p.g().reserved_gdt_blocks, 0u);
		// Its double-indirect block, the primary reserved blocks and
		// their copies, each a cluster's worth.
		uint64_t blocks = 1 + (uint64_t)p.g().reserved_gdt_blocks * (1 + p.g().backup_groups().size());
		std::vector<uint8_t> raw = p.inode(ZID4_RESIZE_INO);
		uint64_t units = le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo));
		EXPECT_EQ(blocks * (std::stoul(c.cluster) / 512), units);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), (uint32_t)(units - std::stoul(c.cluster) / 512));
		p.put_inode(ZID4_RESIZE_INO, raw);
		r = check(*dev);
		EXPECT_TRUE(r.has("inode-blocks")) << faults_text(r);
		EXPECT_FALSE(r.has("block-multiply-claimed")) << faults_text(r);
	}
}

// Hidden quota files as other makers write them: the header magics every
// maker uses (the maker here writes them too), and entries whose second
// word is padding. The check reads them and agrees with the inodes; a
// changed record is still found.
TEST(CheckImage, ReadsQuotaFilesOtherMakersWrite)
{
	auto dev = base_image({"quota", "project"});
	const uint32_t magics[] = {0xd9c01f11u, 0xd9c01927u, 0xd9c03f14u};
	Patch p(*dev);
	const uint32_t inos[] = {le32(p.img.sb + ZOFF(zid4_super_block, s_usr_quota_inum)),
				 le32(p.img.sb + ZOFF(zid4_super_block, s_grp_quota_inum)),
				 le32(p.img.sb + ZOFF(zid4_super_block, s_prj_quota_inum))};
	uint64_t root_entry = 0; // byte offset of user 0's entry on the device
	for (int type = 0; type < 3; type++) {
		SCOPED_TRACE(type);
		// The file's bytes and where each quota block lies on the device.
		std::vector<uint8_t> f;
		std::vector<uint64_t> at;
		for (const MapRange &r : p.map(inos[type]).ranges)
			for (uint32_t k = 0; k < r.len; k++) {
				std::vector<uint8_t> b = p.block(r.pblk + k);
				f.insert(f.end(), b.begin(), b.end());
				for (uint32_t q = 0; q < p.g().block_size / QT_BLKSIZE; q++)
					at.push_back((r.pblk + k) * p.g().block_size + q * QT_BLKSIZE);
			}
		ASSERT_GE(f.size(), 2u * QT_BLKSIZE);
		EXPECT_EQ(magics[type], le32(f.data()));
		EXPECT_EQ(1u, le32(f.data() + 4));
		// Every entry the tree reaches loses its flag word.
		int cleared = 0;
		auto walk = [&](auto &self, uint32_t blk, int depth) -> void {
			for (unsigned int i = 0; i < QT_REFS_PER_BLOCK; i++) {
				uint32_t r = le32(f.data() + (size_t)blk * QT_BLKSIZE + 4 * i);
				if (!r)
					continue;
				ASSERT_LT(r, at.size());
				if (depth < QT_TREEDEPTH - 1) {
					self(self, r, depth + 1);
					continue;
				}
				for (unsigned int e = 0; e < QT_ENTRIES_PER_BLOCK; e++) {
					uint64_t off = qt_entry_off(r, e);
					if (le32(f.data() + off + 4) != QT_ENTRY_USED)
						continue;
					uint64_t dev_off = at[r] + (off - (uint64_t)r * QT_BLKSIZE);
					uint32_t zero = 0;
					ASSERT_TRUE(dev->write(dev_off + 4, &zero, 4));
					memcpy(f.data() + off + 4, &zero, 4);
					if (type == 0 && le32(f.data() + off) == 0)
						root_entry = dev_off;
					cleared++;
				}
			}
		};
		walk(walk, QT_TREEOFF, 0);
		EXPECT_GT(cleared, 0);
	}
	CheckResult r = check(*dev);
	EXPECT_TRUE(r.faults.empty()) << faults_text(r);
	// User 0's inode count raised by one is a usage fault, not a format one.
	ASSERT_NE(root_entry, 0u);
	uint64_t inodes;
	ASSERT_TRUE(dev->read(root_entry + ZOFF(qt_disk_dqblk, dqb_curinodes), &inodes, 8));
	inodes++;
	ASSERT_TRUE(dev->write(root_entry + ZOFF(qt_disk_dqblk, dqb_curinodes), &inodes, 8));
	r = check(*dev);
	EXPECT_TRUE(r.has("quota-usage")) << faults_text(r);
	EXPECT_FALSE(r.has("quota-file")) << faults_text(r);
}

// A quota inode whose size no block of the image could back is reported,
// and the check ends without reading that many bytes of holes: just past
// what the image holds, and the 32 GiB a damaged inode once claimed.
TEST(CheckImage, QuotaFileLargerThanTheImage)
{
	for (uint64_t past : {uint64_t(1) << 10, uint64_t(32) << 30}) {
		SCOPED_TRACE(past);
		auto dev = base_image({"quota", "project"});
		Patch p(*dev);
		uint32_t ino = le32(p.img.sb + ZOFF(zid4_super_block, s_usr_quota_inum));
		std::vector<uint8_t> raw = p.inode(ino);
		uint64_t size = p.g().blocks_count * p.g().block_size + past;
		put_le32(raw.data() + ZOFF(zid4_inode, i_size_lo), (uint32_t)size);
		put_le32(raw.data() + ZOFF(zid4_inode, i_size_high), (uint32_t)(size >> 32));
		p.put_inode(ino, raw);
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.has("quota-file")) << faults_text(r);
		EXPECT_NE(faults_text(r).find("user quota file of " + std::to_string(size) + " bytes"), std::string::npos)
			<< faults_text(r);
	}
}

} // namespace check_test
