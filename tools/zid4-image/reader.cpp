/*
 * Reads a file system image from the outside in: superblock and group descriptors, then inodes,
 * their attributes and block maps, and finally file contents, directories and paths. Image::open
 * has to succeed first, since the geometry and descriptors it loads are what inode lookup and the
 * bounds checks rest on. File and directory reads take an already decoded inode together with its
 * raw bytes, and use either inline data or the map built by walk_block_map. Damage found on the
 * way goes to a report callback, and walks often carry on past it, so a false result can come with
 * partial output.
 */
#include "reader.h"

#include <algorithm>

#include "checksum.h"

namespace zid4img {

// Returns an empty string on success and a reason otherwise. An unreadable descriptor block does
// not fail the open: its groups stay marked unreadable, and inode_offset later refuses their
// inodes.
std::string Image::open()
{
	if (!dev.read(ZID4_SUPERBLOCK_OFFSET, sb, sizeof(sb)))
		return "cannot read the superblock";
	std::string why = geometry_from_super(sb, dev.size(), &g);
	if (!why.empty())
		return why;
	// The inode tables must fit in the file system; this also bounds
	// everything sized by the inode count.
	if ((uint64_t)g.inodes_count * g.inode_size > g.blocks_count * g.block_size)
		return "inode tables larger than the file system";
	descs.assign(g.groups, GroupDesc{});
	desc_raw.assign(g.groups, std::vector<uint8_t>(g.desc_size, 0));
	desc_readable.assign(g.groups, false);
	std::vector<uint8_t> block(g.block_size);
	uint32_t loaded = UINT32_MAX;
	bool ok = false;
	for (uint32_t grp = 0; grp < g.groups; grp++) {
		uint32_t nr = grp / g.desc_per_block;
		// Consecutive groups share a descriptor block, so it is read once and its outcome kept in
		// ok. With 64 descriptors per block, groups 0 to 63 use one read and group 64 triggers the
		// next.
		if (nr != loaded) {
			uint64_t b = g.descriptor_loc(nr);
			ok = b < g.blocks_count && read_block(b, block.data());
			loaded = nr;
		}
		if (!ok)
			continue;
		memcpy(desc_raw[grp].data(), block.data() + (grp % g.desc_per_block) * g.desc_size, g.desc_size);
		descs[grp] = decode_desc(g, desc_raw[grp].data());
		desc_readable[grp] = true;
	}
	return "";
}

bool Image::read_block(uint64_t b, uint8_t *buf) const
{
	if (b >= g.blocks_count)
		return false;
	return dev.read(b * g.block_size, buf, g.block_size);
}

// Zero means "no such inode", which cannot clash with a real offset because a table at block 0 is
// refused. Inode numbers start at 1: with 8192 inodes per group, inode 8193 is index 0 of group 1.
uint64_t Image::inode_offset(uint32_t ino) const
{
	if (ino < 1 || ino > g.inodes_count)
		return 0;
	uint32_t grp = (ino - 1) / g.inodes_per_group;
	uint32_t idx = (ino - 1) % g.inodes_per_group;
	if (grp >= descs.size() || !desc_readable[grp])
		return 0;
	uint64_t table = descs[grp].inode_table;
	if (!block_in_fs(table) || table + g.itb_per_group > g.blocks_count || table == 0)
		return 0;
	uint64_t b = table + idx / g.inodes_per_block;
	return b * g.block_size + (uint64_t)(idx % g.inodes_per_block) * g.inode_size;
}

bool Image::read_inode(uint32_t ino, uint8_t *raw) const
{
	uint64_t off = inode_offset(ino);
	return off && dev.read(off, raw, g.inode_size);
}

bool Image::write_inode(uint32_t ino, const uint8_t *raw)
{
	uint64_t off = inode_offset(ino);
	return off && dev.write(off, raw, g.inode_size);
}

// Works in two passes: the entry table is read up to its zero word, then values are fetched, since
// their lower bound is the end of that table. Offsets in first and end are relative to area, and
// value_base is added to the stored value offsets. *out should be empty on entry, because the
// second pass handles everything in it.
bool parse_xattr_entries(const uint8_t *area, uint32_t first, uint32_t value_base, uint32_t end, bool ea_inode,
			 std::vector<XattrEntry> *out, const Report &report, const std::string &where)
{
	uint32_t off = first;
	uint32_t table_end = 0;
	for (int count = 0;; count++) {
		// Four bytes must remain even when no entry follows, as the terminating zero word has to
		// lie inside the area too.
		if (off + 4 > end) {
			report("xattr-entries", where + ": attribute entries run past the end");
			return false;
		}
		if (le32(area + off) == 0) {
			table_end = off + 4;
			break;
		}
		if (off + 16 > end) {
			report("xattr-entries", where + ": attribute entry out of bounds");
			return false;
		}
		XattrEntry e;
		uint8_t name_len = area[off];
		e.index = area[off + 1];
		e.value_offs = le16(area + off + 2);
		e.value_inum = le32(area + off + 4);
		e.value_size = le32(area + off + 8);
		e.hash = le32(area + off + 12);
		uint32_t next = off + ZID4_XATTR_LEN(name_len);
		// Checked before the name is copied, so the name lies inside the area and the next round
		// can read its first word.
		if (next + 4 > end) {
			report("xattr-entries", where + ": attribute name out of bounds");
			return false;
		}
		e.name.assign((const char *)area + off + 16, name_len);
		if (e.name.find('\0') != std::string::npos) {
			report("xattr-entries", where + ": attribute name with a zero byte");
			return false;
		}
		out->push_back(e);
		off = next;
		(void)count;
	}
	// Values: behind the table and inside the area.
	for (XattrEntry &e : *out) {
		if (e.value_size > ZID4_XATTR_SIZE_MAX) {
			report("xattr-value", where + ": attribute value size too large");
			return false;
		}
		if (e.value_inum) {
			if (!ea_inode)
				report("xattr-value", where + ": attribute value in an inode without the ea_inode feature");
			else if (!e.value_size)
				report("xattr-value", where + ": attribute inode with an empty value");
			// Values held in another inode are not fetched here: e.value stays empty and
			// value_inum tells the caller where to look. The two reports above do not make the
			// parse fail.
			continue;
		}
		if (!e.value_size)
			continue;
		// The sum is 64 bits wide so that it cannot wrap. The padded length is what must fit,
		// while only the exact value_size bytes are copied.
		uint64_t start = (uint64_t)value_base + e.value_offs;
		uint64_t padded = ZID4_XATTR_SIZE((uint64_t)e.value_size);
		if (start < table_end || start + padded > end) {
			report("xattr-value", where + ": attribute value out of bounds");
			return false;
		}
		e.value.assign((const char *)area + start, e.value_size);
	}
	return true;
}

// Having no attribute area is success with *present false: a 128-byte inode, a zero extra size,
// too little room or a missing magic all end that way. False is returned only when an area exists
// and its parse fails.
bool inode_xattrs(const Geometry &g, const uint8_t *raw, std::vector<XattrEntry> *out, const Report &report,
		  const std::string &where, bool *present)
{
	*present = false;
	if (g.inode_size <= 128)
		return true;
	uint32_t extra = le16(raw + 128);
	uint32_t start = 128 + extra;
	if (start + 8 > g.inode_size || !extra)
		return true;
	if (le32(raw + start) != ZID4_XATTR_MAGIC)
		return true;
	*present = true;
	// The area starts at the magic, so entries begin at offset 4, and stored value offsets count
	// from that same point.
	uint32_t area = g.inode_size - start;
	return parse_xattr_entries(raw + start, 4, 4, area, g.incompat_has(ZID4_FEATURE_INCOMPAT_EA_INODE), out, report,
				   where);
}

namespace {

// Collects extents in map.ranges and tree blocks in map.meta_blocks while descending. seen spans
// the whole walk, so a block reached twice is not entered again, and map.ok stays false once
// anything is wrong.
struct ExtentWalker {
	const Image &img;
	uint32_t ino;
	uint32_t seed;
	const Report &report;
	const std::function<bool(uint64_t)> &enter;
	BlockMap map;
	std::set<uint64_t> seen;
	std::string where;

	// Checks one node and recurses into its children. The half-open range lo to hi is what the
	// parent allows this node to map, and expected_depth drops by one per level, so recursion ends
	// at depth 0.
	void node(const uint8_t *p, uint32_t bytes, bool root, uint32_t expected_depth, uint64_t pblk, uint64_t lo,
		  uint64_t hi)
	{
		const Geometry &g = img.g;
		uint16_t magic = le16(p), entries = le16(p + 2), max = le16(p + 4), depth = le16(p + 6);
		// Header and entries take 12 bytes each: the 60-byte root holds (60 - 12) / 12 = 4
		// entries, a 4096-byte block 340.
		uint32_t cap = (bytes - 12) / 12;
		std::string at = root ? where + " extent root" : where + " extent block " + std::to_string(pblk);
		auto bad = [&](const char *kind, const std::string &why) {
			report(kind, at + ": " + why);
			map.ok = false;
		};
		if (magic != ZID4_EXT_MAGIC)
			return bad("extent-header", "bad magic");
		if (depth != expected_depth)
			return bad("extent-header", "depth " + std::to_string(depth) + " where " +
							    std::to_string(expected_depth) + " was expected");
		if (!max || max > cap)
			return bad("extent-header", "bad eh_max " + std::to_string(max));
		if (entries > max)
			return bad("extent-header", "more entries than eh_max");
		if (!entries && depth)
			return bad("extent-header", "an index node without entries");
		if (!root && g.metadata_csum()) {
			// The checksum follows the room for eh_max entries, not the entries in use. With 340
			// entries it sits at 12 + 4080 = 4092, the last four bytes of a 4096-byte block. A
			// mismatch is reported, but the node is still walked.
			uint32_t c = crc32c(seed, p, 12 + 12 * max);
			if (c != le32(p + 12 + 12 * max))
				bad("extent-csum", "checksum mismatch");
		}
		uint64_t prev_end = lo;
		for (uint32_t i = 0; i < entries; i++) {
			const uint8_t *e = p + 12 + 12 * i;
			uint32_t first = le32(e);
			if (!root && i == 0 && first != lo)
				bad("extent-order", "first entry starts at " + std::to_string(first) +
							    ", the index promised " + std::to_string(lo));
			if (first < prev_end || first >= hi) {
				bad("extent-order", "entry " + std::to_string(i) + " out of order or overlapping");
				return;
			}
			if (depth == 0) {
				// A raw length above the limit marks an unwritten extent, whose real length is the
				// excess: limit + 1 means one unwritten block.
				uint32_t raw_len = le16(e + 4);
				bool unwritten = raw_len > ZID4_EXT_INIT_MAX_LEN;
				uint32_t len = unwritten ? raw_len - ZID4_EXT_INIT_MAX_LEN : raw_len;
				uint64_t start = (uint64_t)le16(e + 6) << 32 | le32(e + 8);
				if (!len || (uint64_t)first + len > (1ull << 32)) {
					bad("extent-order", "extent " + std::to_string(i) + " of length 0 or wrapping");
					return;
				}
				if ((uint64_t)first + len > hi) {
					bad("extent-order", "extent " + std::to_string(i) + " beyond its index range");
					return;
				}
				if (!img.block_in_fs(start) || start + len > g.blocks_count) {
					bad("extent-range", "extent " + std::to_string(i) + " maps blocks outside the file system");
				} else {
					map.ranges.push_back({first, start, len, unwritten});
				}
				prev_end = (uint64_t)first + len;
			} else {
				uint64_t child = (uint64_t)le16(e + 8) << 32 | le32(e + 4);
				// A child may map up to the next index's first block. Indexes starting at 0 and
				// 1000 confine the first child to blocks 0 to 999, and the last child inherits hi.
				uint64_t next = i + 1 < entries ? le32(p + 12 + 12 * (i + 1)) : hi;
				prev_end = (uint64_t)first + 1;
				if (!img.block_in_fs(child)) {
					bad("extent-range", "index " + std::to_string(i) + " points outside the file system");
					continue;
				}
				if (!seen.insert(child).second) {
					bad("extent-loop", "tree block " + std::to_string(child) + " referenced twice");
					continue;
				}
				map.meta_blocks.push_back(child);
				// The block is already listed in meta_blocks when the callback is asked. A refusal
				// skips the subtree and marks the map as not ok, without a report from here.
				if (enter && !enter(child)) {
					map.ok = false;
					continue;
				}
				std::vector<uint8_t> buf(g.block_size);
				if (!img.read_block(child, buf.data())) {
					bad("extent-range", "cannot read tree block " + std::to_string(child));
					continue;
				}
				node(buf.data(), g.block_size, false, depth - 1u, child, first, next);
			}
		}
	}
};

struct IndirectWalker {
	const Image &img;
	const Report &report;
	const std::function<bool(uint64_t)> &enter;
	BlockMap map;
	std::set<uint64_t> seen;
	std::string where;

	// Extends the last range when both the logical and the physical block continue it, so blocks 5
	// and 6 at 100 and 101 become one range of length 2. This relies on calls in ascending logical
	// order.
	void add(uint64_t lblk, uint64_t pblk)
	{
		if (!map.ranges.empty() && map.ranges.back().lblk + map.ranges.back().len == lblk &&
		    map.ranges.back().pblk + map.ranges.back().len == pblk)
			map.ranges.back().len++;
		else
			map.ranges.push_back({lblk, pblk, 1, false});
	}

	void tree(uint32_t blk, int level, uint64_t base)
	{
		const Geometry &g = img.g;
		if (!img.block_in_fs(blk)) {
			report("indirect-range", where + ": indirect block " + std::to_string(blk) + " outside the file system");
			map.ok = false;
			return;
		}
		if (!seen.insert(blk).second) {
			report("indirect-loop", where + ": indirect block " + std::to_string(blk) + " referenced twice");
			map.ok = false;
			return;
		}
		map.meta_blocks.push_back(blk);
		if (enter && !enter(blk)) {
			map.ok = false;
			return;
		}
		std::vector<uint8_t> buf(g.block_size);
		if (!img.read_block(blk, buf.data())) {
			map.ok = false;
			return;
		}
		// span is the number of file blocks under one slot. With 4096-byte blocks P is 1024, so a
		// slot covers 1 block at level 1, 1024 at level 2 and 1048576 at level 3.
		uint64_t P = g.block_size / 4, span = 1;
		for (int l = 1; l < level; l++)
			span *= P;
		for (uint64_t i = 0; i < P; i++) {
			uint32_t v = le32(buf.data() + 4 * i);
			if (!v)
				continue;
			if (level == 1) {
				if (!img.block_in_fs(v)) {
					report("indirect-range", where + ": block " + std::to_string(v) + " outside the file system");
					map.ok = false;
					continue;
				}
				add(base + i, v);
			} else {
				tree(v, level - 1, base + i * span);
			}
		}
	}
};

} // namespace

// Picks the walker by the inode's extents flag and returns ranges in ascending logical order.
// Holes are simply absent. The map can be partial, so check its ok before relying on it being
// complete.
BlockMap walk_block_map(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw, const Report &report,
			const std::function<bool(uint64_t)> &enter)
{
	const Geometry &g = img.g;
	std::string where = "inode " + std::to_string(ino);
	if (d.has_flag(ZID4_INODE_EXTENTS)) {
		ExtentWalker w{img, ino, g.inode_seed(ino, d.generation), report, enter, {}, {}, where};
		const uint8_t *root = raw + ZOFF(zid4_inode, i_block);
		uint16_t depth = le16(root + 6);
		// The root's own depth becomes the expected depth, so it needs this limit before it is
		// allowed to steer the recursion.
		if (depth > ZID4_EXT_MAX_DEPTH) {
			report("extent-header", where + " extent root: depth " + std::to_string(depth) + " above 5");
			w.map.ok = false;
			return w.map;
		}
		w.node(root, 60, true, depth, 0, 0, 1ull << 32);
		std::sort(w.map.ranges.begin(), w.map.ranges.end(),
			  [](const MapRange &a, const MapRange &b) { return a.lblk < b.lblk; });
		return w.map;
	}
	IndirectWalker w{img, report, enter, {}, {}, where};
	for (uint32_t i = 0; i < ZID4_NDIR_BLOCKS; i++) {
		if (!d.block[i])
			continue;
		if (!img.block_in_fs(d.block[i])) {
			report("indirect-range", where + ": block " + std::to_string(d.block[i]) + " outside the file system");
			w.map.ok = false;
			continue;
		}
		w.add(i, d.block[i]);
	}
	uint64_t P = g.block_size / 4;
	uint64_t base = ZID4_NDIR_BLOCKS, span = P;
	for (int level = 1; level <= 3; level++) {
		if (d.block[ZID4_NDIR_BLOCKS + level - 1])
			w.tree(d.block[ZID4_NDIR_BLOCKS + level - 1], level, base);
		// base advances even when a tree is absent, because a missing tree is a hole that still
		// occupies its logical range. With P = 1024, the second tree starts 1024 blocks after the
		// first, the third 1048576 after that.
		base += span;
		span *= P;
	}
	return w.map;
}

// Joins the bytes kept in i_block with the value of the system "data" attribute. That attribute
// must exist even if its value is empty, and *out already holds the first part when this fails.
bool inline_contents(const Image &img, const uint8_t *raw, std::string *out, const Report &report)
{
	out->assign((const char *)raw + ZOFF(zid4_inode, i_block), ZID4_MIN_INLINE_DATA_SIZE);
	std::vector<XattrEntry> xs;
	bool present;
	if (!inode_xattrs(img.g, raw, &xs, report, "inline data", &present))
		return false;
	for (const XattrEntry &e : xs)
		if (e.index == ZID4_XATTR_INDEX_SYSTEM && e.name == "data") {
			*out += e.value;
			return true;
		}
	report("inline-data", "inline data without its \"system.data\" attribute");
	return false;
}

bool is_fast_symlink(const Image &img, const DiskInode &d)
{
	if ((d.mode & S_FMT) != S_LNK)
		return false;
	if (img.g.incompat_has(ZID4_FEATURE_INCOMPAT_EA_INODE))
		return d.size && d.size < 60;
	if (d.has_flag(ZID4_INODE_INLINE_DATA))
		return false;
	// Without the size rule or inline data, a link is fast when it owns no blocks beyond its
	// attribute block. That block counts as a whole cluster in 512-byte units: 4096-byte blocks
	// with cluster_bits 0 give 8.
	uint64_t acl_blocks = d.file_acl ? ((uint64_t)img.g.block_size << img.g.cluster_bits) / 512 : 0;
	return d.blocks512 == acl_blocks;
}

// Feeds the sink d.size bytes in order, in pieces of at most one block. A damaged map yields false
// only at the end, after the sink has received data with zeros in the gaps, so callers must not
// treat delivered bytes as proof of success.
bool read_file(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw,
	       const std::function<void(const uint8_t *, size_t)> &sink, const Report &report)
{
	if (d.has_flag(ZID4_INODE_INLINE_DATA)) {
		std::string c;
		if (!inline_contents(img, raw, &c, report))
			return false;
		if (d.size > c.size()) {
			report("inline-data", "inode " + std::to_string(ino) + ": size beyond the inline data");
			return false;
		}
		sink((const uint8_t *)c.data(), d.size);
		return true;
	}
	if (is_fast_symlink(img, d)) {
		if (d.size >= 60)
			return false;
		sink(raw + ZOFF(zid4_inode, i_block), d.size);
		return true;
	}
	BlockMap map = walk_block_map(img, ino, d, raw, report);
	uint32_t bs = img.g.block_size;
	std::vector<uint8_t> buf(bs), zero(bs, 0);
	uint64_t nblocks = (d.size + bs - 1) / bs;
	size_t pi = 0;
	for (uint64_t l = 0; l < nblocks; l++) {
		// The cursor only moves forward, which depends on the map's ranges being sorted by logical
		// block.
		while (pi < map.ranges.size() && map.ranges[pi].lblk + map.ranges[pi].len <= l)
			pi++;
		size_t n = (size_t)std::min<uint64_t>(bs, d.size - l * bs);
		// Holes and unwritten extents both read as zeros, whatever the disk blocks of the latter
		// contain. n shortens the last piece: a 5000-byte file in 4096-byte blocks ends with 904
		// bytes.
		if (pi < map.ranges.size() && map.ranges[pi].lblk <= l && !map.ranges[pi].unwritten) {
			if (!img.read_block(map.ranges[pi].pblk + (l - map.ranges[pi].lblk), buf.data())) {
				report("read", "inode " + std::to_string(ino) + ": cannot read a data block");
				return false;
			}
			sink(buf.data(), n);
		} else {
			sink(zero.data(), n);
		}
	}
	return map.ok;
}

namespace {

// Walks one chain of records of `size` bytes.
bool walk_records(const uint8_t *p, uint32_t size, std::vector<DirRecord> *out, const Report &report,
		  const std::string &where)
{
	for (uint32_t off = 0; off < size;) {
		if (off + 12 > size) {
			report("dir-entry", where + ": record at " + std::to_string(off) + " too close to the end");
			return false;
		}
		uint32_t rec = le16(p + off + 4);
		uint32_t nl = p[off + 6];
		// The minimum of 12 guarantees progress, so a zero length cannot loop forever. The record
		// must also hold its name, rounded up to four bytes: a 5-byte name needs (8 + 5 + 3) & ~3
		// = 16.
		if (rec < 12 || rec % 4 || rec < ((8 + nl + 3) & ~3u) || off + rec > size) {
			report("dir-entry", where + ": bad record length at " + std::to_string(off));
			return false;
		}
		uint32_t ino = le32(p + off);
		// Records with inode 0 or an empty name hold no entry, but their length still carries the
		// walk onward.
		if (ino && nl) {
			std::string name((const char *)p + off + 8, nl);
			out->push_back({ino, name, p[off + 7]});
		}
		off += rec;
	}
	return true;
}

} // namespace

bool read_directory(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw,
		    std::vector<DirRecord> *out, const Report &report)
{
	std::string where = "directory " + std::to_string(ino);
	std::vector<DirRecord> all;
	if (d.has_flag(ZID4_INODE_INLINE_DATA)) {
		std::string c;
		if (!inline_contents(img, raw, &c, report))
			return false;
		// The first four inline bytes are not a record and are skipped. The attribute part is a
		// chain of its own, since a record cannot cross from one area to the other.
		bool ok = walk_records((const uint8_t *)c.data() + 4, ZID4_MIN_INLINE_DATA_SIZE - 4, &all, report, where);
		if (c.size() > ZID4_MIN_INLINE_DATA_SIZE)
			ok &= walk_records((const uint8_t *)c.data() + 60, (uint32_t)c.size() - 60, &all, report, where);
		*out = all;
		return ok;
	}
	BlockMap map = walk_block_map(img, ino, d, raw, report);
	uint32_t bs = img.g.block_size;
	// With metadata checksums the last 12 bytes of a leaf block lie outside the record chain.
	uint32_t usable = img.g.metadata_csum() ? bs - 12 : bs;
	std::vector<uint8_t> buf(bs);
	bool ok = map.ok;
	uint64_t nblocks = d.size / bs;
	for (const MapRange &pc : map.ranges) {
		for (uint32_t k = 0; k < pc.len && pc.lblk + k < nblocks; k++) {
			if (!img.read_block(pc.pblk + k, buf.data()))
				return false;
			// A block of the index looks like one empty record (nodes) or
			// ".." covering the rest (the root); walking it is harmless.
			uint32_t size = usable;
			// A first record as long as the block leaves no tail, so the full size is needed or
			// its length would be reported as bad. The index root gets the same treatment below,
			// as its second record reaches the block's end.
			if (img.g.metadata_csum() && le16(buf.data() + 4) == bs)
				size = bs;
			if (img.g.metadata_csum() && pc.lblk + k == 0 && d.has_flag(ZID4_INODE_INDEX))
				size = bs;
			ok &= walk_records(buf.data(), size, &all, report, where + " block " + std::to_string(pc.lblk + k));
		}
	}
	for (const DirRecord &r : all)
		if (r.name != "." && r.name != "..")
			out->push_back(r);
	return ok;
}

// Starts at the root directory, so an empty path or "/" yields the root inode. Symbolic links are
// not followed: one in the middle of a path fails the directory test. *ino is set only on success.
bool lookup_path(const Image &img, const std::string &path, uint32_t *ino, const Report &report)
{
	uint32_t cur = ZID4_ROOT_INO;
	size_t at = 0;
	std::vector<uint8_t> raw(img.g.inode_size);
	while (at < path.size()) {
		size_t slash = path.find('/', at);
		std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? path.size() : slash + 1;
		if (part.empty() || part == ".")
			continue;
		if (!img.read_inode(cur, raw.data()))
			return false;
		DiskInode d = decode_inode(img.g, raw.data());
		if ((d.mode & S_FMT) != S_DIR)
			return false;
		std::vector<DirRecord> ents;
		// The result is ignored on purpose of the search: names recovered from a damaged directory
		// can still match.
		read_directory(img, cur, d, raw.data(), &ents, report);
		auto it = std::find_if(ents.begin(), ents.end(), [&](const DirRecord &r) { return r.name == part; });
		if (it == ents.end())
			return false;
		cur = it->ino;
	}
	*ino = cur;
	return true;
}

bool read_link(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw, std::string *out,
	       const Report &report)
{
	out->clear();
	// Rejecting targets of a block or more also bounds the string built from an untested size
	// field.
	if (d.size >= img.g.block_size)
		return false;
	return read_file(img, ino, d, raw, [&](const uint8_t *p, size_t n) { out->append((const char *)p, n); }, report);
}

} // namespace zid4img
