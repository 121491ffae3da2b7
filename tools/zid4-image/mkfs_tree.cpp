// Making an image, part two: the special inodes (journal, resize, quota,
// orphan file) and the source tree: inodes, file contents mapped through
// extent trees or indirect blocks, inline data, linear, hashed and inline
// directories, and extended attributes in the inode and in shared blocks.
#include <algorithm>
#include <functional>
#include <set>

#include "checksum.h"
#include "dirhash.h"
#include "mkfs_internal.h"
#include "quota_file.h"
#include <korvu/zov2_format.h>

namespace zid4img {

// The checksum sits right behind the last slot that eh_max allows, not behind the last slot in
// use, so eh_max and all entries must be final before the call. With 4096-byte blocks eh_max is
// 340 and the checksum lands at 12 + 12 * 340 = 4092, the last four bytes.
void set_extent_tail(const Geometry &g, uint32_t seed, uint8_t *block)
{
	if (!g.metadata_csum())
		return;
	uint32_t max = le16(block + ZOFF(zid4_extent_header, eh_max));
	put_le32(block + 12 + 12 * max, crc32c(seed, block, 12 + 12 * max));
}

// The tail takes the last 12 bytes and has the shape of a directory entry with inode 0 and record
// length 12, so a walk along the record lengths steps over it. The entries before it must already
// end exactly at block_size - 12, and changing them later makes the checksum stale.
void set_dirblock_tail(const Geometry &g, uint32_t seed, uint8_t *block)
{
	if (!g.metadata_csum())
		return;
	uint8_t *t = block + g.block_size - 12;
	put_le32(t + ZOFF(zid4_dir_entry_tail, det_reserved_zero1), 0);
	put_le16(t + ZOFF(zid4_dir_entry_tail, det_rec_len), 12);
	t[ZOFF(zid4_dir_entry_tail, det_reserved_zero2)] = 0;
	t[ZOFF(zid4_dir_entry_tail, det_reserved_ft)] = ZID4_FT_DIR_CSUM;
	put_le32(t + ZOFF(zid4_dir_entry_tail, det_checksum), crc32c(seed, block, g.block_size - 12));
}

// count_offset is where the limit and count pair lies: 32 in an index root, 8 in an interior node.
// The tail follows the last possible slot, so both numbers must be stored first. For a 4096-byte
// root the limit is 507 and the tail starts at 32 + 8 * 507 = 4088.
void set_dx_tail(const Geometry &g, uint32_t seed, uint8_t *block, uint32_t count_offset)
{
	if (!g.metadata_csum())
		return;
	uint32_t limit = le16(block + count_offset);
	uint32_t count = le16(block + count_offset + 2);
	uint8_t *tail = block + count_offset + 8 * limit;
	put_le32(tail, 0);
	put_le32(tail + 4, g.dx_csum(seed, block, count_offset, count, tail));
}

// Eight bytes of entry header plus the name, rounded up to a multiple of four: a name of 1 to 4
// bytes needs 12, one of 5 bytes needs 16.
uint32_t rec_len_for(size_t name_len) { return (uint32_t)((8 + name_len + 3) & ~3u); }

// The name length is stored in a single byte and the name gets no terminator, so names must be at
// most 255 bytes long; assign checks them before they get here. rec_len may be larger than the
// name needs, which is how the last entry of a block covers the free space.
void put_entry(uint8_t *p, uint32_t ino, uint32_t rec_len, const std::string &name, uint8_t type)
{
	put_le32(p, ino);
	put_le16(p + 4, rec_len);
	p[6] = (uint8_t)name.size();
	p[7] = type;
	memcpy(p + 8, name.data(), name.size());
}

namespace {

struct DirEntry {
	std::string name;
	uint32_t ino;
	uint8_t type;
	uint32_t hash = 0, minor = 0;
};

// Packs entries into a chain of `size` bytes at p; false when they do not fit.
bool pack_chain(uint8_t *p, uint32_t size, const std::vector<const DirEntry *> &entries, bool filetype)
{
	uint32_t off = 0, last = 0;
	// An empty chain still needs one record to cover the space: inode 0 with a length of the whole
	// area.
	if (entries.empty()) {
		put_le32(p, 0);
		put_le16(p + 4, size);
		return size >= 12;
	}
	for (const DirEntry *e : entries) {
		uint32_t need = rec_len_for(e->name.size());
		if (off + need > size)
			return false;
		put_entry(p + off, e->ino, need, e->name, filetype ? e->type : 0);
		last = off;
		off += need;
	}
	// The last record is stretched to the end, so the record lengths add up to exactly size.
	// Entries of 12 and 16 bytes in 56 bytes become 12 and 44.
	put_le16(p + last + 4, size - last);
	return true;
}

} // namespace

// Returns a zeroed record with ownership, times and a random generation. Sizes, flags, block map
// and block count are left at zero for the caller to fill in.
std::vector<uint8_t> Builder::new_inode(uint32_t ino, uint16_t mode, uint32_t uid, uint32_t gid, uint16_t links)
{
	std::vector<uint8_t> raw(g.inode_size, 0);
	put_le16(raw.data() + ZOFF(zid4_inode, i_mode), mode);
	// Owner ids are split in two halves of 16 bits, the upper one living in a separate field: uid
	// 70000 is stored as 4464 low and 1 high.
	put_le16(raw.data() + ZOFF(zid4_inode, i_uid), uid & 0xFFFF);
	put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_uid_high), uid >> 16);
	put_le16(raw.data() + ZOFF(zid4_inode, i_gid), gid & 0xFFFF);
	put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_gid_high), gid >> 16);
	put_le16(raw.data() + ZOFF(zid4_inode, i_links_count), links);
	// The generation feeds the inode's checksum seed, so it has to be set here, before any extent,
	// directory or orphan block is checksummed, and must not change afterwards.
	put_le32(raw.data() + ZOFF(zid4_inode, i_generation), (uint32_t)rng());
	for (uint32_t off : {8u, 12u, 16u})
		put_le32(raw.data() + off, mkfs_time);
	// Records of 128 bytes have no room past the base fields. In larger ones i_extra_isize is read
	// back later, to decide whether the extra time words exist and where the attribute area
	// starts.
	if (g.inode_size > 128) {
		put_le16(raw.data() + ZOFF(zid4_inode, i_extra_isize), want_extra_isize);
		if (want_extra_isize >= 24)
			put_le32(raw.data() + ZOFF(zid4_inode, i_crtime), mkfs_time);
	}
	(void)ino;
	return raw;
}

namespace {

// Reads the generation out of the record, so the seed is right only for a record that came from
// new_inode and still has its generation.
uint32_t inode_seed_of(const Geometry &g, uint32_t ino, const std::vector<uint8_t> &raw)
{
	return g.inode_seed(ino, le32(raw.data() + ZOFF(zid4_inode, i_generation)));
}

// Takes a bit number, not a mask, and keeps the flags already set.
void set_flag(std::vector<uint8_t> &raw, int bit)
{
	uint32_t f = le32(raw.data() + ZOFF(zid4_inode, i_flags));
	put_le32(raw.data() + ZOFF(zid4_inode, i_flags), f | (1u << bit));
}

void set_size(std::vector<uint8_t> &raw, uint64_t size)
{
	put_le32(raw.data() + ZOFF(zid4_inode, i_size_lo), (uint32_t)size);
	put_le32(raw.data() + ZOFF(zid4_inode, i_size_high), (uint32_t)(size >> 32));
}

void set_times(const Geometry &g, std::vector<uint8_t> &raw, const SourceNode &n_in)
{
	uint32_t base, extra;
	// The extra words of all three times must lie inside the extra area, which takes at least 16
	// bytes; with less, only the 32-bit base is written.
	bool have_extra = g.inode_size > 128 && le16(raw.data() + 128) >= 16;
	// Times beyond what the inode can hold are clamped to its range, as
	// the file system does.
	SourceNode n;
	// With the extra words the upper end is 0x37FFFFFFF, that is INT32_MAX plus three times 2^32.
	// The lower end is the same in both cases.
	int64_t lo = INT32_MIN, hi = have_extra ? 0x37FFFFFFFll : INT32_MAX;
	n.ctime = std::clamp(n_in.ctime, lo, hi);
	n.mtime = std::clamp(n_in.mtime, lo, hi);
	n.atime = std::clamp(n_in.atime, lo, hi);
	n.ctime_ns = n_in.ctime_ns;
	n.mtime_ns = n_in.mtime_ns;
	n.atime_ns = n_in.atime_ns;
	encode_time(n.ctime, n.ctime_ns, &base, &extra);
	put_le32(raw.data() + ZOFF(zid4_inode, i_ctime), base);
	if (have_extra)
		put_le32(raw.data() + ZOFF(zid4_inode, i_ctime_extra), extra);
	encode_time(n.mtime, n.mtime_ns, &base, &extra);
	put_le32(raw.data() + ZOFF(zid4_inode, i_mtime), base);
	if (have_extra)
		put_le32(raw.data() + ZOFF(zid4_inode, i_mtime_extra), extra);
	encode_time(n.atime, n.atime_ns, &base, &extra);
	put_le32(raw.data() + ZOFF(zid4_inode, i_atime), base);
	if (have_extra)
		put_le32(raw.data() + ZOFF(zid4_inode, i_atime_extra), extra);
}

// The 60 bytes of i_block hold a 12-byte header and four 12-byte entries, hence a maximum of 4.
// The entry count and depth stay zero, which is a valid empty tree.
void empty_extent_root(std::vector<uint8_t> &raw)
{
	uint8_t *r = raw.data() + ZOFF(zid4_inode, i_block);
	memset(r, 0, 60);
	put_le16(r + ZOFF(zid4_extent_header, eh_magic), ZID4_EXT_MAGIC);
	put_le16(r + ZOFF(zid4_extent_header, eh_max), 4);
	set_flag(raw, ZID4_INODE_EXTENTS);
}

} // namespace

// Builds the tree bottom up: leaf blocks, then index levels until at most four items are left for
// the 60 bytes at iblock. The runs must come in ascending logical order, since nothing here sorts
// them. alloc returns 0 for failure. On a false result blocks may already have been allocated and
// written, so the caller has to give up on the whole image or undo that itself.
bool encode_extent_tree(const Geometry &g, uint32_t seed, uint8_t *iblock, const std::vector<MapRange> &runs,
			const std::function<uint64_t()> &alloc, const std::function<void(uint64_t, const uint8_t *)> &write)
{
	uint32_t bs = g.block_size;
	memset(iblock, 0, 60);
	// Split runs at the longest extent of their kind.
	std::vector<MapRange> leaf;
	for (const MapRange &e : runs) {
		// A run of 2 * max + 5 blocks becomes three extents of max, max and 5 blocks, with the
		// logical and physical starts moving on together. The lengths then fit the 16-bit ee_len.
		uint32_t max = e.unwritten ? ZID4_EXT_UNWRITTEN_MAX_LEN : ZID4_EXT_INIT_MAX_LEN;
		for (uint32_t off = 0; off < e.len; off += max)
			leaf.push_back({e.lblk + off, e.pblk + off, std::min<uint32_t>(max, e.len - off), e.unwritten});
	}
	// An unwritten extent is marked through its length: ZID4_EXT_INIT_MAX_LEN is added, so a
	// stored length above that limit means unwritten.
	auto put_extent = [](uint8_t *p, const MapRange &e) {
		put_le32(p + ZOFF(zid4_extent, ee_block), (uint32_t)e.lblk);
		put_le16(p + ZOFF(zid4_extent, ee_len), e.unwritten ? e.len + ZID4_EXT_INIT_MAX_LEN : e.len);
		put_le16(p + ZOFF(zid4_extent, ee_start_hi), (uint32_t)(e.pblk >> 32));
		put_le32(p + ZOFF(zid4_extent, ee_start_lo), (uint32_t)e.pblk);
	};
	auto put_header = [](uint8_t *p, uint32_t entries, uint32_t max, uint32_t depth) {
		put_le16(p + ZOFF(zid4_extent_header, eh_magic), ZID4_EXT_MAGIC);
		put_le16(p + ZOFF(zid4_extent_header, eh_entries), entries);
		put_le16(p + ZOFF(zid4_extent_header, eh_max), max);
		put_le16(p + ZOFF(zid4_extent_header, eh_depth), depth);
	};
	// Up to four extents, or none at all, fit in the inode itself and need no block of their own.
	if (leaf.size() <= 4) {
		put_header(iblock, (uint32_t)leaf.size(), 4, 0);
		for (size_t i = 0; i < leaf.size(); i++)
			put_extent(iblock + 12 + 12 * i, leaf[i]);
		return true;
	}
	// Entries per block. For 4096 bytes this is 340, and the division leaves four bytes at the end
	// for the checksum; any power-of-two block size leaves at least that much.
	uint32_t cap = (bs - 12) / 12;
	// Level items: first logical block and the block of the node.
	std::vector<std::pair<uint32_t, uint64_t>> level;
	std::vector<uint8_t> block(bs);
	// The block buffer is reused, so it is cleared each round; otherwise a short last leaf would
	// carry entries of the one before. The checksum goes in after the entries and before the
	// write.
	for (size_t i = 0; i < leaf.size(); i += cap) {
		size_t n = std::min<size_t>(cap, leaf.size() - i);
		std::fill(block.begin(), block.end(), 0);
		put_header(block.data(), (uint32_t)n, cap, 0);
		for (size_t k = 0; k < n; k++)
			put_extent(block.data() + 12 + 12 * k, leaf[i + k]);
		set_extent_tail(g, seed, block.data());
		uint64_t b = alloc();
		if (!b)
			return false;
		write(b, block.data());
		// The parent finds a node by the first logical block it covers.
		level.push_back({(uint32_t)leaf[i].lblk, b});
	}
	uint32_t depth = 1;
	auto put_idx = [](uint8_t *p, const std::pair<uint32_t, uint64_t> &it) {
		put_le32(p + ZOFF(zid4_extent_idx, ei_block), it.first);
		put_le32(p + ZOFF(zid4_extent_idx, ei_leaf_lo), (uint32_t)it.second);
		put_le16(p + ZOFF(zid4_extent_idx, ei_leaf_hi), (uint32_t)(it.second >> 32));
	};
	// Adds index levels while the inode cannot hold all items. With 340 entries per block, 1360
	// extents make four leaves and depth 1, while 1361 make five leaves, which need one index
	// block above them and depth 2.
	while (level.size() > 4) {
		// Tested before a level is added, so the depth written to the root cannot exceed the
		// maximum.
		if (depth >= ZID4_EXT_MAX_DEPTH)
			return false;
		std::vector<std::pair<uint32_t, uint64_t>> up;
		for (size_t i = 0; i < level.size(); i += cap) {
			size_t n = std::min<size_t>(cap, level.size() - i);
			std::fill(block.begin(), block.end(), 0);
			put_header(block.data(), (uint32_t)n, cap, depth);
			for (size_t k = 0; k < n; k++)
				put_idx(block.data() + 12 + 12 * k, level[i + k]);
			set_extent_tail(g, seed, block.data());
			uint64_t b = alloc();
			if (!b)
				return false;
			write(b, block.data());
			up.push_back({level[i].first, b});
		}
		// The nodes just written become the items of the next level up.
		level = up;
		depth++;
	}
	put_header(iblock, (uint32_t)level.size(), 4, depth);
	for (size_t i = 0; i < level.size(); i++)
		put_idx(iblock + 12 + 12 * i, level[i]);
	return true;
}

// Writes i_block from the extents, either as an extent tree or as an indirect map. Map blocks are
// added to *meta_blocks, which is not reset, so the caller must start it at zero. raw needs its
// final generation, because the tree's blocks are checksummed with it.
void Builder::map_extents(uint32_t ino, std::vector<uint8_t> &raw, std::vector<Extent> extents, uint64_t *meta_blocks)
{
	uint32_t bs = g.block_size;
	uint32_t seed = inode_seed_of(g, ino, raw);
	// The map blocks are asked for near the first data block, or near the inode's own goal when
	// the file has no data.
	uint64_t goal = extents.empty() ? data_goal(ino) : extents[0].pblk;
	auto alloc_one = [&]() {
		uint64_t b;
		// The full count that alloc_data reports is charged to the inode, although just one block
		// of it is used here.
		uint32_t got = alloc_data(goal, 1, &b);
		*meta_blocks += got;
		return b;
	};
	uint8_t *iblock = raw.data() + ZOFF(zid4_inode, i_block);
	memset(iblock, 0, 60);
	if (g.extents()) {
		set_flag(raw, ZID4_INODE_EXTENTS);
		std::vector<MapRange> runs;
		for (const Extent &e : extents)
			runs.push_back({e.lblk, e.pblk, e.len, false});
		if (!encode_extent_tree(g, seed, iblock, runs, alloc_one,
					[&](uint64_t b, const uint8_t *data) { write_block(b, data); }))
			throw Fatal("a file is too fragmented for an extent tree");
		return;
	}

	// Indirect map: direct blocks, then single, double and triple
	// indirect trees of P entries per block.
	uint64_t P = bs / 4;
	// An ordered map from logical to physical block. The order lets build find the first mapped
	// block of a range with lower_bound and pass over holes cheaply.
	std::map<uint64_t, uint64_t> map;
	for (const Extent &e : extents)
		for (uint32_t i = 0; i < e.len; i++) {
			// Entries of an indirect map are 32 bits wide, so a higher block number would be cut
			// off silently without this check.
			if (e.pblk + i >= (1ull << 32))
				throw Fatal("indirect-mapped blocks must lie below 2^32");
			map[(uint64_t)e.lblk + i] = e.pblk + i;
		}
	// Builds the subtree whose first logical block is base and returns its block number, or 0 when
	// nothing in the range is mapped. Children are allocated and written before their parent,
	// because the parent stores their numbers.
	std::function<uint32_t(uint64_t, int)> build = [&](uint64_t base, int level) -> uint32_t {
		// level 1: entries are data; level n: entries are level n-1 blocks.
		uint64_t span = 1;
		for (int l = 1; l < level; l++)
			span *= P;
		std::vector<uint8_t> blk(bs, 0);
		bool any = false;
		// Entry i covers span blocks from base + i * span. With 1024-byte blocks P is 256, so at
		// level 2 each entry stands for 256 logical blocks and at level 3 for 65536.
		for (uint64_t i = 0; i < P; i++) {
			uint64_t lo = base + i * span;
			auto it = map.lower_bound(lo);
			// No mapped block in this entry's range: the pointer stays zero, which marks a hole.
			if (it == map.end() || it->first >= lo + span)
				continue;
			// At level 1 the span is one block, so the entry found is the one for lo itself.
			uint32_t v = level == 1 ? (uint32_t)it->second : build(lo, level - 1);
			put_le32(blk.data() + 4 * i, v);
			any = true;
		}
		if (!any)
			return 0;
		uint64_t b = alloc_one();
		write_block(b, blk.data());
		return (uint32_t)b;
	};
	for (uint32_t i = 0; i < ZID4_NDIR_BLOCKS; i++) {
		auto it = map.find(i);
		if (it != map.end())
			put_le32(iblock + 4 * i, (uint32_t)it->second);
	}
	uint64_t base = ZID4_NDIR_BLOCKS;
	// The three trees follow each other in the logical range. With P = 256 they cover 256, 65536
	// and 16777216 blocks, and base moves on by that much each time, even past a tree that is not
	// needed.
	for (int level = 1; level <= 3; level++) {
		uint64_t span = 1;
		for (int l = 0; l < level; l++)
			span *= P;
		auto it = map.lower_bound(base);
		// A tree with nothing mapped in its range is not built, so a sparse file pays for no empty
		// map blocks.
		if (it != map.end() && it->first < base + span)
			put_le32(iblock + 4 * (ZID4_NDIR_BLOCKS + level - 1), build(base, level));
		base += span;
	}
	// base is now the first logical block behind the triple tree.
	if (!map.empty() && map.rbegin()->first >= base)
		throw Fatal("a file is too large for an indirect block map");
}

// The count is given in file system blocks, data and metadata together, and stored in 512-byte
// units where it fits: three blocks of 4096 bytes become 24. It may set a flag, so it has to run
// after i_flags has been written as a whole.
void set_blocks(const Geometry &g, std::vector<uint8_t> &raw, uint64_t fs_blocks)
{
	uint64_t units = fs_blocks * (g.block_size / 512);
	if (units < (1ull << 32)) {
		put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), (uint32_t)units);
		return;
	}
	if (!g.huge_file())
		throw Fatal("a file this large needs the huge_file feature");
	// With huge_file the count gains 16 upper bits.
	if (units < (1ull << 48)) {
		put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), (uint32_t)units);
		put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_blocks_high), (uint32_t)(units >> 32));
		return;
	}
	// Beyond 48 bits the flag switches the unit of the stored count to file system blocks.
	set_flag(raw, ZID4_INODE_HUGE_FILE);
	put_le32(raw.data() + ZOFF(zid4_inode, i_blocks_lo), (uint32_t)fs_blocks);
	put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_blocks_high), (uint32_t)(fs_blocks >> 32));
}

// Everything about one inode that the tree build collects before writing.
struct PendingInode {
	uint32_t ino = 0;
	const SourceNode *node = nullptr;
	// Names that refer to the inode. A directory starts at 2, for its own "." and its entry in the
	// parent, and gains one for the ".." of each subdirectory.
	uint32_t links = 0;
	// Like casefold below, filled in for a subdirectory while its parent is being built, so it is
	// not valid before that.
	uint32_t parent = 0;
	bool casefold = false;
};

namespace {

// Works in passes over the same tree: record_paths, then assign for all nodes, then build. Numbers
// and link counts must be complete before build starts, because a directory block names its
// children's inodes and a hard-linked inode is written once with its final link count.
struct TreeBuilder {
	Builder &b;
	const Geometry &g;
	std::map<uint64_t, uint32_t> link_inodes; // link key to inode
	std::map<uint32_t, PendingInode> pending;
	std::map<const SourceNode *, uint32_t> ino_of;
	// Inodes already written; a file with several names is reached once per name.
	std::set<uint32_t> built;
	// New directories go round the groups in turn, while files stay in the group of their parent.
	uint32_t next_dir_group = 0;

	explicit TreeBuilder(Builder &bb) : b(bb), g(bb.g) {}

	// Allocates blocks for the logical runs and writes their contents.
	std::vector<Extent> place(uint32_t ino, const std::vector<std::pair<uint64_t, uint64_t>> &runs,
				  const std::function<void(uint64_t lblk, uint32_t n, uint8_t *buf)> &fill,
				  uint64_t *data_blocks)
	{
		// The result has neighbouring pieces joined, so it is as short as the allocation allows.
		// fill gets a zeroed buffer and may leave a part of it untouched.
		std::vector<Extent> out;
		uint64_t goal = b.data_goal(ino);
		std::vector<uint8_t> buf;
		for (auto [lstart, len] : runs) {
			uint64_t l = lstart;
			uint64_t left = len;
			while (left) {
				uint64_t p;
				// One request is capped at 2^20 blocks, which also keeps the count within 32 bits.
				uint32_t want = (uint32_t)std::min<uint64_t>(left, 1u << 20);
				uint32_t got = b.alloc_data(goal, want, &p);
				// The allocator may hand out more than is left, so the surplus is not written. The
				// inode is still charged whole clusters: 5 blocks with 4 per cluster count as (5 +
				// 3) / 4 * 4 = 8.
				got = (uint32_t)std::min<uint64_t>(got, left);
				*data_blocks += (got + g.cluster_ratio - 1) / g.cluster_ratio * g.cluster_ratio;
				for (uint32_t done = 0; done < got;) {
					// Contents pass through memory in pieces of at most 256 blocks, 1 MiB with
					// 4096-byte blocks, so a large file does not need a buffer of its size.
					uint32_t n = std::min<uint32_t>(got - done, 256);
					buf.assign((size_t)n * g.block_size, 0);
					fill(l + done, n, buf.data());
					if (!b.dev.write((p + done) * g.block_size, buf.data(), buf.size()))
						throw Fatal("cannot write block " + std::to_string(p + done));
					done += n;
				}
				// An extent holds its logical block in 32 bits; this check comes before the
				// narrowing below.
				if (l + got > (1ull << 32))
					throw Fatal("a file is too large");
				// Joined only when the piece continues the previous extent both on disk and in the
				// file; a hole between them must stay visible.
				if (!out.empty() && out.back().pblk + out.back().len == p &&
				    out.back().lblk + out.back().len == l)
					out.back().len += got;
				else
					out.push_back({(uint32_t)l, p, got});
				// The next piece is sought right behind this one, and the builder is told where
				// the inode's data ended.
				goal = p + got;
				b.data_placed(ino, goal);
				l += got;
				left -= got;
			}
		}
		return out;
	}

	// In-inode attribute area and the attribute block; returns the blocks
	// the inode owns for attributes.
	uint64_t place_xattrs(uint32_t ino, std::vector<uint8_t> &raw, const std::vector<Xattr> &list,
			      const Xattr *inline_data)
	{
		if (list.empty() && !inline_data)
			return 0;
		if (!(g.compat & ZID4_FEATURE_COMPAT_EXT_ATTR) && !list.empty())
			throw Fatal("extended attributes need the ext_attr feature");
		// With 256-byte inodes and an extra size of 32, the attribute area starts at 160 and is 96
		// bytes long.
		uint32_t extra = g.inode_size > 128 ? le16(raw.data() + 128) : 0;
		uint32_t area_start = 128 + extra;
		uint32_t area = g.inode_size > area_start ? g.inode_size - area_start : 0;
		std::vector<const Xattr *> in_inode, in_block;
		uint32_t used = 4 + 4; // header and end marker
		auto cost = [](const Xattr *x) { return ZID4_XATTR_LEN(x->name.size()) + ZID4_XATTR_SIZE(x->value.size()); };
		// The inline data goes first and must fit, as its contents have no other place. The caller
		// keeps within max_inline_value, so a failure here means the two calculations disagree.
		if (inline_data) {
			if (area < 8 || used + cost(inline_data) > area)
				throw Fatal("internal: inline data placed without room");
			in_inode.push_back(inline_data);
			used += cost(inline_data);
		}
		for (const Xattr &x : list) {
			if (x.name.size() > 255)
				throw Fatal("attribute name too long: " + x.name);
			// First fit in list order: an attribute too large for the rest of the inode goes to
			// the block, and a smaller one after it may still land in the inode.
			if (area >= 8 && used + cost(&x) <= area) {
				in_inode.push_back(&x);
				used += cost(&x);
			} else {
				in_block.push_back(&x);
			}
		}
		if (!in_inode.empty()) {
			uint8_t *a = raw.data() + area_start;
			put_le32(a, ZID4_XATTR_MAGIC);
			// Entries grow up from behind the header while values grow down from the end of the
			// area. The space between stays zero and ends the entry list.
			uint32_t eoff = 4, vend = area;
			for (const Xattr *x : in_inode) {
				uint8_t *e = a + eoff;
				e[0] = (uint8_t)x->name.size();
				e[1] = x->index;
				if (!x->value.empty()) {
					vend -= ZID4_XATTR_SIZE(x->value.size());
					memcpy(a + vend, x->value.data(), x->value.size());
					// Offsets here count from the first entry, four bytes into the area, hence the
					// subtraction. In the attribute block below they count from the start of the
					// block.
					put_le16(e + ZOFF(zid4_xattr_entry, e_value_offs), vend - 4);
				}
				put_le32(e + ZOFF(zid4_xattr_entry, e_value_size), (uint32_t)x->value.size());
				memcpy(e + 16, x->name.data(), x->name.size());
				eoff += ZID4_XATTR_LEN(x->name.size());
			}
		}
		if (in_block.empty())
			return 0;
		// A fixed order by index, name length and name also makes equal sets give equal images,
		// whatever order the source listed them in; the sharing below relies on that.
		std::sort(in_block.begin(), in_block.end(), [](const Xattr *l, const Xattr *r) {
			if (l->index != r->index)
				return l->index < r->index;
			if (l->name.size() != r->name.size())
				return l->name.size() < r->name.size();
			return l->name < r->name;
		});
		uint32_t bs = g.block_size;
		std::vector<uint8_t> img(bs, 0);
		put_le32(img.data(), ZID4_XATTR_MAGIC);
		put_le32(img.data() + ZOFF(zid4_xattr_header, h_blocks), 1);
		uint32_t eoff = 32, vend = bs, bhash = 0;
		bool hash_zero = false;
		for (const Xattr *x : in_block) {
			uint32_t need = ZID4_XATTR_LEN(x->name.size()) + ZID4_XATTR_SIZE(x->value.size());
			// The four extra bytes keep a zero word between the last entry and the values, as the
			// end marker.
			if (eoff + need + 4 > vend)
				throw Fatal("extended attributes of inode " + std::to_string(ino) + " do not fit in a block");
			uint8_t *e = img.data() + eoff;
			e[0] = (uint8_t)x->name.size();
			e[1] = x->index;
			if (!x->value.empty()) {
				vend -= ZID4_XATTR_SIZE(x->value.size());
				memcpy(img.data() + vend, x->value.data(), x->value.size());
				put_le16(e + ZOFF(zid4_xattr_entry, e_value_offs), vend);
			}
			put_le32(e + ZOFF(zid4_xattr_entry, e_value_size), (uint32_t)x->value.size());
			uint32_t h = xattr_entry_hash(x->name, x->value);
			put_le32(e + ZOFF(zid4_xattr_entry, e_hash), h);
			memcpy(e + 16, x->name.data(), x->name.size());
			eoff += ZID4_XATTR_LEN(x->name.size());
			// One entry with a zero hash makes the hash of the whole block zero and keeps the
			// block from being shared.
			if (!h)
				hash_zero = true;
			bhash = xattr_block_hash_step(bhash, h);
		}
		put_le32(img.data() + ZOFF(zid4_xattr_header, h_hash), hash_zero ? 0 : bhash);
		// Identical sets share one block, up to the owner limit.
		auto it = b.xattr_blocks.find(img);
		if (it == b.xattr_blocks.end() || it->second.refcount >= ZID4_XATTR_REFCOUNT_MAX || hash_zero) {
			uint64_t blk;
			b.alloc_data(b.data_goal(ino), 1, &blk);
			Builder::SharedXattr sx{blk, 1, img};
			// A block that may still gain owners is kept in the map and written by build_tree once
			// its count is final. Others, at the owner limit or with a zero hash, are written now
			// with one owner.
			if (it == b.xattr_blocks.end() && !hash_zero)
				b.xattr_blocks.emplace(img, sx);
			else
				write_xattr_block(sx);
			put_le32(raw.data() + ZOFF(zid4_inode, i_file_acl_lo), (uint32_t)blk);
			put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_file_acl_high), (uint32_t)(blk >> 32));
		} else {
			it->second.refcount++;
			uint64_t blk = it->second.block;
			put_le32(raw.data() + ZOFF(zid4_inode, i_file_acl_lo), (uint32_t)blk);
			put_le16(raw.data() + ZOFF(zid4_inode, osd2.korvu2.l_i_file_acl_high), (uint32_t)(blk >> 32));
		}
		// A full cluster is charged to each owner, also when the block is shared.
		return g.cluster_ratio;
	}

	// Works on a copy, so the stored image stays as it was. The reference count has to go in
	// before the checksum is taken over the block.
	void write_xattr_block(const Builder::SharedXattr &sx)
	{
		std::vector<uint8_t> img = sx.image;
		put_le32(img.data() + ZOFF(zid4_xattr_header, h_refcount), sx.refcount);
		if (g.metadata_csum())
			put_le32(img.data() + ZOFF(zid4_xattr_header, h_checksum), g.xattr_block_csum(sx.block, img.data()));
		b.write_block(sx.block, img.data());
	}

	// The largest value the "data" attribute can have in this inode.
	uint32_t max_inline_value(const std::vector<uint8_t> &raw)
	{
		uint32_t extra = g.inode_size > 128 ? le16(raw.data() + 128) : 0;
		// Without an extra area, or without room for header and end marker, nothing can be kept in
		// the attribute area.
		if (!extra || g.inode_size < 128 + extra + 8)
			return 0;
		uint32_t area = g.inode_size - 128 - extra;
		// Header, the entry with its four-byte name "data", and the end marker. The rest is
		// rounded down to a multiple of four, as values are padded to that. No room is held back
		// for other attributes; they move to the block.
		uint32_t need = 4 + ZID4_XATTR_LEN(4) + 4;
		return area > need ? (area - need) & ~3u : 0;
	}

	// Numbers a node and everything below it and counts links; nothing is written to the image
	// yet.
	void assign(const SourceNode *n, uint32_t parent_group, bool is_root)
	{
		bool dir = (n->mode & S_FMT) == S_DIR;
		uint32_t ino;
		// The root has a fixed number and does not pass through alloc_inode, so its group's
		// directory count is raised by hand.
		if (is_root) {
			ino = ZID4_ROOT_INO;
			b.dirs_in_group[0]++;
		} else if (n->link_key && link_inodes.count(n->link_key)) {
			// A further name for a known file gains a link and the same number. The node seen
			// first stays the source of contents and attributes.
			ino = link_inodes[n->link_key];
			pending[ino].links++;
			ino_of[n] = ino;
			return;
		} else if (dir) {
			ino = b.alloc_inode(next_dir_group, true);
			next_dir_group = (next_dir_group + 1) % g.groups;
		} else {
			ino = b.alloc_inode(parent_group, false);
		}
		if (n->link_key)
			link_inodes[n->link_key] = ino;
		ino_of[n] = ino;
		// References into a std::map survive later insertions, so p stays valid through the
		// recursive calls below.
		PendingInode &p = pending[ino];
		p.ino = ino;
		p.node = n;
		p.links = dir ? 2 : 1;
		// Inode numbers start at 1: with 8192 per group, inode 8192 is in group 0 and 8193 in
		// group 1.
		uint32_t grp = (ino - 1) / g.inodes_per_group;
		if (dir) {
			for (const auto &c : n->children) {
				if (c->name.empty() || c->name.size() > ZID4_NAME_LEN || c->name.find('/') != std::string::npos ||
				    c->name == "." || c->name == "..")
					throw Fatal("bad name in the source tree: \"" + c->name + "\"");
				assign(c.get(), grp, false);
				if ((c->mode & S_FMT) == S_DIR)
					p.links++;
			}
		}
	}

	// Directory blocks: linear, or hashed when more than one block is
	// needed and the feature allows.
	std::vector<std::vector<uint8_t>> dir_blocks(uint32_t ino, uint32_t parent, std::vector<DirEntry> &entries,
						     bool casefold, std::vector<uint8_t> &raw)
	{
		uint32_t bs = g.block_size;
		bool csum = g.metadata_csum();
		// With checksums the last 12 bytes of a leaf belong to the tail.
		uint32_t usable = bs - (csum ? 12 : 0);
		uint32_t seed = inode_seed_of(g, ino, raw);
		uint8_t ft_dir = g.filetype() ? ZID4_FT_DIR : 0;
		std::vector<std::vector<uint8_t>> blocks;
		size_t index_blocks = 0;
		// Packs the list in its given order into as many blocks as needed. An entry does not cross
		// a block boundary.
		auto linear = [&](const std::vector<DirEntry> &list, bool with_dots) {
			std::vector<std::vector<uint8_t>> out;
			std::vector<uint8_t> cur(bs, 0);
			uint32_t off = 0, last = 0;
			bool open = false;
			auto close = [&]() {
				// The last record absorbs the free space up to the tail or the end of the block.
				put_le16(cur.data() + last + 4, usable - last);
				out.push_back(cur);
				cur.assign(bs, 0);
				off = 0;
				open = false;
			};
			auto add = [&](uint32_t e_ino, const std::string &name, uint8_t type) {
				uint32_t need = rec_len_for(name.size());
				if (off + need > usable)
					close();
				put_entry(cur.data() + off, e_ino, need, name, type);
				last = off;
				off += need;
				open = true;
			};
			if (with_dots) {
				add(ino, ".", ft_dir);
				add(parent, "..", ft_dir);
			}
			for (const DirEntry &e : list)
				add(e.ino, e.name, g.filetype() ? e.type : 0);
			if (open)
				close();
			return out;
		};
		// The 24 bytes are "." and "..", at 12 each. With 1024-byte blocks, no checksums and
		// 8-byte names (16 bytes an entry), 62 names give 1016 and stay linear, while 63 give 1032
		// and are indexed.
		uint64_t total = 24;
		for (const DirEntry &e : entries)
			total += rec_len_for(e.name.size());
		bool index = g.dir_index() && total > usable;
		if (!index) {
			blocks = linear(entries, true);
		} else {
			for (DirEntry &e : entries) {
				std::string key = e.name;
				if (casefold && !casefold_name(e.name, &key))
					throw Fatal("name \"" + e.name +
						    "\" in a case-folded directory is not valid UTF-8");
				// In a case-folded directory the folded name is hashed, so spellings that differ
				// in case meet at the same hash, while the entry keeps the name as given.
				dirhash((const uint8_t *)key.data(), (int)key.size(), g.def_hash_version + g.hash_unsigned,
					g.hash_seed, &e.hash, &e.minor);
			}
			std::sort(entries.begin(), entries.end(), [](const DirEntry &l, const DirEntry &r) {
				if (l.hash != r.hash)
					return l.hash < r.hash;
				if (l.minor != r.minor)
					return l.minor < r.minor;
				return l.name < r.name;
			});
			// Leaves in hash order, with the hash each one starts at.
			std::vector<std::vector<uint8_t>> leaves;
			std::vector<uint32_t> leaf_hash;
			size_t i = 0;
			while (i < entries.size()) {
				std::vector<DirEntry> chunk;
				uint32_t used = 0;
				size_t first = i;
				// The chunk is measured by the same rule that linear uses, so linear yields
				// exactly one block for it and lb[0] is complete.
				while (i < entries.size() && used + rec_len_for(entries[i].name.size()) <= usable) {
					used += rec_len_for(entries[i].name.size());
					chunk.push_back(entries[i++]);
				}
				auto lb = linear(chunk, false);
				leaves.push_back(lb[0]);
				uint32_t h = entries[first].hash;
				// When equal hashes are split over two leaves, the mark on the second tells a
				// lookup to go on from the first leaf into this one.
				if (first > 0 && entries[first - 1].hash == h)
					h |= DX_HASH_CONTINUED;
				leaf_hash.push_back(h);
			}
			uint32_t tail = csum ? 8 : 0;
			// With 4096-byte blocks and checksums a root takes (4096 - 32 - 8) / 8 = 507 slots and
			// a node 510.
			uint32_t root_limit = (bs - 32 - tail) / 8;
			uint32_t node_limit = (bs - 8 - tail) / 8;
			uint32_t max_levels = g.largedir() ? DX_MAX_LEVELS_LARGEDIR : DX_MAX_LEVELS;
			// Index levels from the leaves up: counts per level.
			std::vector<size_t> level_counts{leaves.size()};
			// Levels are added until the top one fits in the root. With those limits, 100000
			// leaves need 197 nodes, which the root can hold, so there is one indirect level.
			while (level_counts.back() > root_limit && level_counts.size() <= max_levels)
				level_counts.push_back((level_counts.back() + node_limit - 1) / node_limit);
			uint32_t indirect = (uint32_t)level_counts.size() - 1;
			if (indirect >= max_levels)
				throw Fatal("directory inode " + std::to_string(ino) + " is too large for a hashed index");
			// Logical numbering: root 0, then the index nodes top level
			// first, then the leaves.
			uint32_t next = 1;
			std::vector<uint32_t> level_first(level_counts.size());
			// Walks from the top level down. For 600 leaves and 2 nodes the nodes get blocks 1 and
			// 2 and the leaves 3 to 602.
			for (size_t lv = level_counts.size(); lv-- > 1;) {
				level_first[lv] = next;
				next += (uint32_t)level_counts[lv];
			}
			level_first[0] = next;
			uint32_t nblocks = next + (uint32_t)leaves.size();
			index_blocks = next;
			blocks.assign(nblocks, std::vector<uint8_t>(bs, 0));
			for (size_t k = 0; k < leaves.size(); k++)
				blocks[level_first[0] + k] = leaves[k];
			// Items of the current level: (hash, logical block).
			std::vector<std::pair<uint32_t, uint32_t>> items;
			for (size_t k = 0; k < leaves.size(); k++)
				items.push_back({leaf_hash[k], level_first[0] + (uint32_t)k});
			// Slot 0 has no hash of its own: limit and count take its place, and just its block
			// number is stored. Hashes below that of slot 1 therefore lead to the first item. n
			// must be at least 1.
			auto fill_slots = [&](uint8_t *p, uint32_t limit, const std::pair<uint32_t, uint32_t> *it, size_t n) {
				put_le16(p, limit);
				put_le16(p + 2, (uint32_t)n);
				put_le32(p + 4, it[0].second);
				for (size_t k = 1; k < n; k++) {
					put_le32(p + 8 * k, it[k].first);
					put_le32(p + 8 * k + 4, it[k].second);
				}
			};
			for (size_t lv = 1; lv < level_counts.size(); lv++) {
				std::vector<std::pair<uint32_t, uint32_t>> up;
				for (size_t k = 0, nodei = 0; k < items.size(); k += node_limit, nodei++) {
					size_t n = std::min<size_t>(node_limit, items.size() - k);
					uint32_t lb = level_first[lv] + (uint32_t)nodei;
					uint8_t *blk = blocks[lb].data();
					// An interior node begins with an unused entry as long as the block, so a
					// plain walk over the directory entries sees an empty block.
					put_le32(blk, 0);
					put_le16(blk + 4, bs);
					fill_slots(blk + 8, node_limit, &items[k], n);
					set_dx_tail(g, seed, blk, 8);
					up.push_back({items[k].first, lb});
				}
				// The nodes become the items for the level above, and the last set goes into the
				// root.
				items = up;
			}
			uint8_t *root = blocks[0].data();
			put_entry(root, ino, 12, ".", ft_dir);
			// The ".." record spans the rest of the block and so hides the index from a plain walk
			// over the entries.
			put_entry(root + 12, parent, bs - 12, "..", ft_dir);
			// Stored without hash_unsigned, although that was added to choose the function above.
			root[ZOFF(dx_root, info.hash_version)] = g.def_hash_version;
			root[ZOFF(dx_root, info.info_length)] = 8;
			root[ZOFF(dx_root, info.indirect_levels)] = (uint8_t)indirect;
			fill_slots(root + 32, root_limit, items.data(), items.size());
			set_dx_tail(g, seed, root, 32);
			set_flag(raw, ZID4_INODE_INDEX);
		}
		// Index blocks carry their own tail; leaves get the leaf tail.
		for (size_t k = index_blocks; k < blocks.size(); k++)
			set_dirblock_tail(g, seed, blocks[k].data());
		return blocks;
	}

	void build(uint32_t ino)
	{
		if (built.count(ino))
			return;
		built.insert(ino);
		PendingInode &p = pending[ino];
		const SourceNode &n = *p.node;
		uint16_t type = n.mode & S_FMT;
		bool is_root = ino == ZID4_ROOT_INO;
		uint32_t uid = n.uid, gid = n.gid;
		if (is_root && b.root_owner_given) {
			uid = b.root_uid;
			gid = b.root_gid;
		}
		uint32_t links = p.links;
		// A directory with too many subdirectories for the counter stores 1 when dir_nlink is on.
		// In all other cases more than 65000 links end the run.
		if (type == S_DIR && links > 64999 && g.ro_has(ZID4_FEATURE_RO_COMPAT_DIR_NLINK))
			links = 1;
		if (links > 65000)
			throw Fatal("too many links to inode " + std::to_string(ino));
		std::vector<uint8_t> raw = b.new_inode(ino, n.mode, uid, gid, (uint16_t)links);
		set_times(g, raw, n);
		uint32_t flags = n.flags;
		if (p.casefold)
			flags |= 1u << ZID4_INODE_CASEFOLD;
		// A plain store that drops earlier flags, so the set_flag calls for extents, inline data
		// or an index must come after it.
		put_le32(raw.data() + ZOFF(zid4_inode, i_flags), flags);
		if (n.projid) {
			if (!g.ro_has(ZID4_FEATURE_RO_COMPAT_PROJECT))
				throw Fatal("project ids need the project feature");
			put_le32(raw.data() + ZOFF(zid4_inode, i_projid), n.projid);
		}
		uint64_t blocks = 0, meta = 0;
		// Holds the part of inline contents beyond the first 60 bytes. It is attached even when
		// empty, as inline_attr then still points to it.
		Xattr data_attr{ZID4_XATTR_INDEX_SYSTEM, "data", ""};
		const Xattr *inline_attr = nullptr;
		uint32_t bs = g.block_size;
		auto whole = [&](uint64_t nblocks) {
			return std::vector<std::pair<uint64_t, uint64_t>>{{0, nblocks}};
		};
		if (type == S_REG) {
			uint64_t size = n.size;
			set_size(raw, size);
			// Empty files do not become inline. Otherwise the limit is the part in i_block plus
			// the largest attribute value; a 100-byte file would keep 60 bytes in i_block and 40
			// in the attribute.
			if (g.inline_data() && size && size <= ZID4_MIN_INLINE_DATA_SIZE + max_inline_value(raw)) {
				std::string content(size, '\0');
				read_source(n, 0, content.data(), size);
				uint8_t *ib = raw.data() + ZOFF(zid4_inode, i_block);
				memcpy(ib, content.data(), std::min<uint64_t>(size, 60));
				if (size > 60)
					data_attr.value = content.substr(60);
				inline_attr = &data_attr;
				set_flag(raw, ZID4_INODE_INLINE_DATA);
			} else {
				// Data ranges to block runs; with clusters, to whole clusters.
				std::vector<DataRun> runs = n.runs;
				// A source that lists no data ranges is treated as data from start to end, without
				// holes.
				if (runs.empty() && size)
					runs.push_back({0, size});
				std::vector<std::pair<uint64_t, uint64_t>> lruns;
				uint64_t unit = (uint64_t)bs * g.cluster_ratio;
				for (const DataRun &r : runs) {
					if (!r.length)
						continue;
					// The start is rounded down and the end up to a cluster, then cut at the end
					// of the file. With 1024-byte blocks, 4 per cluster, bytes 5000 to 5099 give
					// blocks 4 to 7; if the file ends at 5100, just block 4 remains.
					uint64_t s = r.offset / unit * unit / bs;
					uint64_t e = (r.offset + r.length + unit - 1) / unit * unit / bs;
					uint64_t limit = (size + bs - 1) / bs;
					e = std::min(e, limit);
					// After rounding, neighbouring ranges can touch or overlap; they are joined so
					// that no block is allocated twice. This expects the ranges in ascending
					// order.
					if (!lruns.empty() && s <= lruns.back().first + lruns.back().second)
						lruns.back().second = std::max(lruns.back().first + lruns.back().second, e) -
								      lruns.back().first;
					else
						lruns.push_back({s, e - s});
				}
				auto ext = place(ino, lruns,
						 [&](uint64_t l, uint32_t cnt, uint8_t *buf) {
							 // The last block is read just up to the file size and the rest stays
							 // zero.
							 uint64_t off = l * bs;
							 if (off < size)
								 read_source(n, off, buf,
									     std::min<uint64_t>((uint64_t)cnt * bs, size - off));
						 },
						 &blocks);
				if (g.extents())
					empty_extent_root(raw);
				// The place of a named quota file is remembered, because write_quota_files fills
				// in its contents after the whole tree has been counted.
				for (int qt = 0; qt < 2; qt++)
					if (b.named_quota[qt] == &n) {
						b.quota_ino[qt] = ino;
						b.quota_ext[qt] = ext;
					}
				b.map_extents(ino, raw, ext, &meta);
			}
		} else if (type == S_LNK) {
			set_size(raw, n.target.size());
			if (n.target.empty() || n.target.size() >= bs)
				throw Fatal("symbolic link target of length " + std::to_string(n.target.size()));
			// A target under 60 bytes lives in i_block itself, with no data block; a longer one
			// gets a single block.
			if (n.target.size() < 60) {
				memcpy(raw.data() + ZOFF(zid4_inode, i_block), n.target.data(), n.target.size());
			} else {
				auto ext = place(ino, whole(1),
						 [&](uint64_t, uint32_t, uint8_t *buf) {
							 memcpy(buf, n.target.data(), n.target.size());
						 },
						 &blocks);
				b.map_extents(ino, raw, ext, &meta);
			}
		} else if (type == S_CHR || type == S_BLK) {
			uint8_t *ib = raw.data() + ZOFF(zid4_inode, i_block);
			// Small numbers use the 16-bit form in the first word: 8:1 becomes 0x0801. Others go
			// in the second word with the minor split around the major: 8:300 becomes 0x0010082C.
			if (n.rdev_major < 256 && n.rdev_minor < 256) {
				put_le32(ib, (uint32_t)(n.rdev_major << 8 | n.rdev_minor));
			} else {
				if (n.rdev_major >= 4096 || n.rdev_minor >= (1u << 20))
					throw Fatal("device number out of range");
				put_le32(ib + 4, (uint32_t)((n.rdev_minor & 0xFF) | (n.rdev_major << 8) |
							    ((n.rdev_minor & ~0xFFull) << 12)));
			}
		} else if (type == S_DIR) {
			std::vector<DirEntry> entries;
			// Names that fold to the same string would be one name in such a directory, so they
			// are refused before anything is laid out.
			if (p.casefold) {
				std::set<std::string> seen;
				for (const auto &c : n.children) {
					std::string f;
					if (!casefold_name(c->name, &f))
						throw Fatal("name \"" + c->name +
							    "\" in a case-folded directory is not valid UTF-8");
					if (!seen.insert(f).second)
						throw Fatal("names collide after case folding: \"" + c->name + "\"");
				}
			}
			for (const auto &c : n.children) {
				uint32_t cino = ino_of[c.get()];
				entries.push_back({c->name, cino, file_type_of_mode(c->mode)});
				// Set before the children are built below, since a child directory needs its
				// parent for "..".
				if ((c->mode & S_FMT) == S_DIR)
					pending[cino].parent = ino;
			}
			for (const auto &c : n.children)
				if ((c->mode & S_FMT) == S_DIR)
					pending[ino_of[c.get()]].casefold =
						g.casefold() && (p.casefold || casefold_wanted(c.get()));
			bool done_inline = false;
			if (g.inline_data() && !is_root) {
				uint32_t vmax = max_inline_value(raw);
				std::vector<const DirEntry *> chain1, chain2;
				uint32_t used1 = 0, used2 = 0;
				bool fits = true;
				for (const DirEntry &e : entries) {
					uint32_t need = rec_len_for(e.name.size());
					// The first chain has 56 bytes, the 60 of i_block less the parent's number.
					// Once an entry has gone to the second chain all later ones follow it, so the
					// order of the children is kept.
					if (chain2.empty() && used1 + need <= 56) {
						chain1.push_back(&e);
						used1 += need;
					} else if (used2 + need <= vmax) {
						chain2.push_back(&e);
						used2 += need;
					} else {
						fits = false;
					}
				}
				if (fits && vmax) {
					uint8_t *ib = raw.data() + ZOFF(zid4_inode, i_block);
					// An inline directory stores no "." or ".." entries; the parent's number
					// stands in for them.
					put_le32(ib, p.parent);
					pack_chain(ib + 4, 56, chain1, g.filetype());
					// The value is exactly as long as its entries, so the second chain has no free
					// space at its end.
					if (used2) {
						data_attr.value.assign(used2, '\0');
						pack_chain((uint8_t *)data_attr.value.data(), used2, chain2, g.filetype());
					}
					inline_attr = &data_attr;
					set_flag(raw, ZID4_INODE_INLINE_DATA);
					set_size(raw, 60 + used2);
					done_inline = true;
				}
			}
			if (!done_inline) {
				auto blks = dir_blocks(ino, is_root ? ZID4_ROOT_INO : p.parent, entries, p.casefold, raw);
				set_size(raw, (uint64_t)blks.size() * bs);
				auto ext = place(ino, whole(blks.size()),
						 [&](uint64_t l, uint32_t cnt, uint8_t *buf) {
							 for (uint32_t k = 0; k < cnt; k++)
								 memcpy(buf + (size_t)k * bs, blks[l + k].data(), bs);
						 },
						 &blocks);
				b.map_extents(ino, raw, ext, &meta);
			}
			// Children: build after the parent's entries are known.
			for (const auto &c : n.children)
				build(ino_of[c.get()]);
		}
		blocks += meta;
		// Comes after the contents, because the inline value, if any, must be settled before the
		// other attributes share the area.
		blocks += place_xattrs(ino, raw, n.xattrs, inline_attr);
		set_blocks(g, raw, blocks);
		b.inodes[ino] = raw;
	}

	bool casefold_wanted(const SourceNode *n)
	{
		// Paths of the case-folded directories, relative to the root.
		std::string path = path_of(n);
		return std::find(b.casefold_dirs.begin(), b.casefold_dirs.end(), path) != b.casefold_dirs.end();
	}

	std::map<const SourceNode *, std::string> paths;
	// An unknown node gives the empty string, the same as the root, so record_paths must have run
	// over the tree first.
	std::string path_of(const SourceNode *n) { return paths.count(n) ? paths[n] : std::string(); }
	void record_paths(const SourceNode *n, const std::string &prefix)
	{
		paths[n] = prefix;
		for (const auto &c : n->children)
			record_paths(c.get(), prefix.empty() ? c->name : prefix + "/" + c->name);
	}
};

} // namespace

void Builder::build_special_inodes()
{
	uint32_t bs = g.block_size;
	auto regular = [&](uint32_t ino) {
		std::vector<uint8_t> raw = new_inode(ino, S_REG | 0600, 0, 0, 1);
		if (g.extents())
			empty_extent_root(raw);
		return raw;
	};
	// Differs from TreeBuilder::place in that fill also gets the physical block number, which the
	// orphan file needs for its checksums, and in that it completes map, size and block count of
	// the inode.
	auto place_file = [&](uint32_t ino, std::vector<uint8_t> &raw, uint64_t nblocks, uint64_t goal,
			      const std::function<void(uint64_t, uint64_t, uint8_t *)> &fill) {
		std::vector<Extent> ext;
		uint64_t data = 0;
		std::vector<uint8_t> buf(bs);
		for (uint64_t l = 0; l < nblocks;) {
			uint64_t p;
			uint32_t got = alloc_data(goal, (uint32_t)std::min<uint64_t>(nblocks - l, 1u << 20), &p);
			got = (uint32_t)std::min<uint64_t>(got, nblocks - l);
			data += (got + g.cluster_ratio - 1) / g.cluster_ratio * g.cluster_ratio;
			for (uint32_t k = 0; k < got; k++) {
				std::fill(buf.begin(), buf.end(), 0);
				fill(l + k, p + k, buf.data());
				write_block(p + k, buf.data());
			}
			ext.push_back({(uint32_t)l, p, got});
			goal = p + got;
			l += got;
		}
		uint64_t meta = 0;
		map_extents(ino, raw, ext, &meta);
		set_size(raw, nblocks * bs);
		set_blocks(g, raw, data + meta);
		return ext;
	};

	if (g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA)) {
		// Room for the tree of a few dozen owners; the records are
		// written once the tree's usage is known.
		quota_ino[0] = ZID4_USR_QUOTA_INO;
		quota_ino[1] = ZID4_GRP_QUOTA_INO;
		if (g.ro_has(ZID4_FEATURE_RO_COMPAT_PROJECT))
			quota_ino[2] = prj_quota_ino = alloc_inode(0, false);
		// A type without an inode is skipped. The files are laid out as zeros, and their extents
		// are kept for write_quota_files.
		for (int type = 0; type < 3; type++) {
			if (!quota_ino[type])
				continue;
			std::vector<uint8_t> raw = regular(quota_ino[type]);
			quota_ext[type] = place_file(quota_ino[type], raw, kQuotaFileBytes / bs, data_goal(quota_ino[type]),
						     [](uint64_t, uint64_t, uint8_t *) {});
			inodes[quota_ino[type]] = raw;
		}
	}
	if (orphan_blocks) {
		orphan_ino = alloc_inode(0, false);
		std::vector<uint8_t> raw = regular(orphan_ino);
		uint32_t seed = g.inode_seed(orphan_ino, le32(raw.data() + ZOFF(zid4_inode, i_generation)));
		// Each block ends in a magic number and a checksum over all but its last 8 bytes. The seed
		// mixes in the block's physical position, so identical blocks still differ in their
		// checksums.
		place_file(orphan_ino, raw, orphan_blocks, data_goal(orphan_ino), [&](uint64_t, uint64_t phys, uint8_t *blk) {
			put_le32(blk + bs - 8, ZID4_ORPHAN_BLOCK_MAGIC);
			if (g.metadata_csum()) {
				uint32_t c = crc32c_le64(seed, phys);
				put_le32(blk + bs - 4, crc32c(c, blk, bs - 8));
			}
		});
		inodes[orphan_ino] = raw;
	}
	if (journal_blocks) {
		std::vector<uint8_t> raw = regular(ZID4_JOURNAL_INO);
		// The journal is asked for in the middle group.
		auto ext = place_file(ZID4_JOURNAL_INO, raw, journal_blocks, g.group_first_block(g.groups / 2),
				      [&](uint64_t, uint64_t, uint8_t *) {});
		std::vector<uint8_t> jsb(bs, 0);
		format_journal_sb(jsb.data(), bs, 1, (uint32_t)journal_blocks, journal_incompat_for(g), fc_blocks, g.uuid,
				  g.uuid);
		// Replaces the first journal block, which was written as zeros with the rest; ext[0]
		// starts at logical block 0.
		write_block(ext[0].pblk, jsb.data());
		inodes[ZID4_JOURNAL_INO] = raw;
	}
	if (g.compat & ZID4_FEATURE_COMPAT_RESIZE_INODE) {
		std::vector<uint8_t> raw = new_inode(ZID4_RESIZE_INO, S_REG | 0600, 0, 0, 1);
		uint32_t P = bs / 4;
		if (g.reserved_gdt_blocks) {
			// The map block is the inode's own: a cluster of its own.
			uint64_t dind;
			alloc_data(g.first_data_block, 1, &dind);
			std::vector<uint8_t> blk(bs, 0);
			std::vector<uint32_t> backups = g.backup_groups();
			uint64_t sbb = g.superblock_block();
			for (uint32_t r = 0; r < g.reserved_gdt_blocks; r++) {
				// The reserved blocks follow the superblock and the descriptors in use. With the
				// superblock in block 0 and one descriptor block, the first reserved one is block
				// 2 and takes slot 1 of the map.
				uint32_t d = g.gdb_count + r;
				uint64_t primary = sbb + 1 + d;
				put_le32(blk.data() + 4 * (d % P), (uint32_t)primary);
				std::vector<uint8_t> pb(bs, 0);
				// A reserved block serves as an indirect block that lists its own copies in the
				// backup groups: with 32768 blocks per group, block 2 has its copy for group 1 at
				// 32770.
				for (size_t k = 0; k < backups.size() && k < P; k++)
					put_le32(pb.data() + 4 * k, (uint32_t)((uint64_t)backups[k] * g.blocks_per_group + primary));
				write_block(primary, pb.data());
			}
			write_block(dind, blk.data());
			put_le32(raw.data() + ZOFF(zid4_inode, i_block) + 4 * ZID4_DIND_BLOCK, (uint32_t)dind);
			// Each of its blocks counts a whole cluster, however many of
			// them share one.
			uint64_t owned = 1 + (uint64_t)g.reserved_gdt_blocks * (1 + std::min<size_t>(backups.size(), P));
			// For 256 reserved blocks and 3 backup groups, 1 + 256 * (1 + 3) = 1025 clusters are
			// charged.
			set_blocks(g, raw, owned * g.cluster_ratio);
			// The size reaches to the end of the double indirect range, though nearly all of it is
			// a hole.
			set_size(raw, (uint64_t)(ZID4_NDIR_BLOCKS + P + (uint64_t)P * P) * bs);
		}
		inodes[ZID4_RESIZE_INO] = raw;
	}
	// The other reserved inodes as other makers leave them: no mode, no
	// links, no blocks, but times and a checksum, so that the file system
	// can load one (the boot loader's, say) when it is first used.
	for (uint32_t ino = 1; ino < g.first_ino; ino++)
		if (ino != ZID4_ROOT_INO && !inodes.count(ino) && ino != quota_ino[0] && ino != quota_ino[1])
			inodes[ino] = new_inode(ino, 0, 0, 0, 0);
}

void Builder::build_tree(const SourceNode *root)
{
	SourceNode empty;
	if (!root) {
		empty.mode = S_DIR | 0755;
		empty.atime = empty.mtime = empty.ctime = mkfs_time;
		root = &empty;
	}
	if ((root->mode & S_FMT) != S_DIR)
		throw Fatal("the root of the source tree is not a directory");
	TreeBuilder t(*this);
	t.record_paths(root, "");
	t.assign(root, 0, true);
	// The root is its own parent, and no other directory is there to fill in these two fields for
	// it.
	t.pending[ZID4_ROOT_INO].parent = ZID4_ROOT_INO;
	t.pending[ZID4_ROOT_INO].casefold = g.casefold() && t.casefold_wanted(root);
	t.build(ZID4_ROOT_INO);
	// All inodes are built by now, so the owner counts of the shared blocks are final.
	for (const auto &[img, sx] : xattr_blocks)
		t.write_xattr_block(sx);
}

// Has to run after build_tree, as it counts usage from the finished inode records and overwrites
// the space set aside for the quota files.
void Builder::write_quota_files()
{
	if (!g.ro_has(ZID4_FEATURE_RO_COMPAT_QUOTA) && !named_quota[0] && !named_quota[1])
		return;
	// Usage per owner: the root directory and every inode of the tree,
	// not the file system's own inodes nor a named quota file (which is
	// never charged to itself once quotas are on).
	QuotaTable usage[3];
	for (const auto &[ino, raw] : inodes) {
		if (ino != ZID4_ROOT_INO && ino < g.first_ino)
			continue;
		if (ino == prj_quota_ino || ino == orphan_ino || ino == quota_ino[0] || ino == quota_ino[1])
			continue;
		DiskInode d = decode_inode(g, raw.data());
		if (d.has_flag(ZID4_INODE_EA_INODE))
			continue;
		// One inode is charged to its user, its group and its project alike. Project usage is
		// gathered even without a project quota file and then dropped below.
		for (auto [type, id] : {std::pair<int, uint32_t>{0, d.uid}, {1, d.gid}, {2, d.projid}}) {
			usage[type][id].bytes += d.blocks512 * 512;
			usage[type][id].inodes++;
		}
	}
	uint32_t bs = g.block_size;
	for (int type = 0; type < 3; type++) {
		if (!quota_ino[type])
			continue;
		std::vector<uint8_t> file = make_quota_file(type, usage[type]);
		if (file.size() > kQuotaFileBytes)
			throw Fatal("too many owners for the quota file");
		// Padded with zeros to the full reserved length, so the copy by logical block below finds
		// data for the whole of a reserved file.
		file.resize(kQuotaFileBytes);
		for (const Extent &e : quota_ext[type])
			for (uint32_t k = 0; k < e.len; k++)
				write_block(e.pblk + k, file.data() + (size_t)(e.lblk + k) * bs);
	}
}

} // namespace zid4img
