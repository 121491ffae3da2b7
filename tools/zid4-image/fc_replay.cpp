// Fast-commit replay on an image. The records are applied in log order to
// inodes held in memory: each keeps its raw bytes and its block map as a
// list of runs, so that ranges are added and removed without touching the
// disk. Directory entries are edited in place in the directory's blocks,
// which grow as the file system's grow: a full leaf of a hashed directory
// splits by hash, a full single block becomes a hashed directory, and a
// longer linear one gets a block at its end.
// At the end every changed map is written back as a fresh extent tree
// (its old tree blocks reused first), and the bitmaps follow as the
// mount's replay leaves them: first the blocks every changed inode had
// are released, then the blocks every one of them maps now are marked,
// so a block that moved between two inodes stays in use.
#include "fc_replay.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "dirhash.h"
#include "mkfs_internal.h"
#include "reader.h"

namespace zid4img {

namespace {

// An inode as replay changes it. The raw bytes are edited in memory, while the map starts as the
// disk's own and then follows the records. old_blocks is filled once, when the map is loaded, and
// keeps what the disk had, so finish() can free it however the map has changed since.
struct CachedInode {
	std::vector<uint8_t> raw;
	// True also for a map that is known to be empty, such as that of an inode with inline data; an
	// empty vector alone does not say whether the tree was read.
	bool have_map = false;
	std::vector<MapRange> map;	     // logical order, no overlaps
	std::vector<uint64_t> old_blocks;    // data and tree blocks as on the disk
	bool release = false;		     // old_blocks are released at the end
	std::vector<uint64_t> meta;	     // tree blocks as on the disk
	bool remap = false;		     // the map changed: the tree is written afresh
	bool dirty = false;		     // raw bytes to write back
};

// Unmaps lblk up to lblk + len, keeping what sticks out on either side. With blocks 10 to 19
// mapped at 100, clearing 4 from 13 leaves 10 to 12 at 100 and 17 to 19 at 107, so one run can
// become two. The sums are 64 bits wide, so a range that ends past the 32-bit block numbers does
// not wrap.
void map_clear(std::vector<MapRange> &m, uint64_t lblk, uint64_t len)
{
	std::vector<MapRange> out;
	const uint64_t end = lblk + len;
	for (const MapRange &r : m) {
		const uint64_t rend = r.lblk + r.len;
		if (rend <= lblk || r.lblk >= end) {
			out.push_back(r);
			continue;
		}
		if (r.lblk < lblk)
			out.push_back({r.lblk, r.pblk, (uint32_t)(lblk - r.lblk), r.unwritten});
		if (rend > end)
			out.push_back({end, r.pblk + (end - r.lblk), (uint32_t)(rend - end), r.unwritten});
	}
	m = out;
}

// Maps a run over whatever was there. Clearing the range first is what keeps the runs free of
// overlaps, and sorting restores the logical order that the merge below and the tree encoding at
// the end work from.
void map_set(std::vector<MapRange> &m, const MapRange &add)
{
	map_clear(m, add.lblk, add.len);
	m.push_back(add);
	std::sort(m.begin(), m.end(), [](const MapRange &a, const MapRange &b) { return a.lblk < b.lblk; });
	// Neighbours that continue each other become one run, as the tree's
	// merges make them.
	std::vector<MapRange> out;
	// Two runs join only if they continue both logically and physically and agree on unwritten: 0
	// to 3 at 100 and 4 to 5 at 104 become 0 to 5 at 100, while 4 to 5 at 200 would stay apart.
	for (const MapRange &r : m)
		if (!out.empty() && out.back().lblk + out.back().len == r.lblk &&
		    out.back().pblk + out.back().len == r.pblk && out.back().unwritten == r.unwritten)
			out.back().len += r.len;
		else
			out.push_back(r);
	m = out;
}

// Unwritten runs are found like any other; false means a hole, and *pblk is then left as it was.
bool map_find(const std::vector<MapRange> &m, uint64_t lblk, uint64_t *pblk)
{
	for (const MapRange &r : m)
		if (lblk >= r.lblk && lblk < r.lblk + r.len) {
			*pblk = r.pblk + (lblk - r.lblk);
			return true;
		}
	return false;
}

// One replay over one device, driven by run(). Directory and index blocks are written while the
// records are applied, but inodes, extent trees, bitmaps, descriptors and the superblock wait in
// memory for finish(). A run that stops at a bad record has therefore written directory blocks and
// nothing else.
class Replayer {
public:
	explicit Replayer(Device &d) : dev(d), img(d) {}

	std::string run(const FastCommitScan &scan, uint32_t *applied);

private:
	Device &dev;
	Image img;
	uint32_t bs = 0;
	std::map<uint32_t, CachedInode> inodes;
	std::set<uint32_t> modified; // inodes whose blocks are marked again at the end
	// One buffer per group, empty until block_bitmap() or inode_bitmap() loads it; finish() takes
	// an empty one as not touched.
	std::vector<std::vector<uint8_t>> bbm, ibm;
	std::set<uint32_t> dirty_groups;
	std::vector<MapRange> excluded; // ranges of confirmed commits: no allocation there
	// The first failure, kept against later ones. Methods that return nothing or a reference can
	// report only through it, which is why callers test it besides the boolean results.
	std::string problem;

	const Geometry &g() const { return img.g; }
	// Returns false so that a caller can record the reason and leave in one statement.
	bool fail(const std::string &why)
	{
		if (problem.empty())
			problem = why;
		return false;
	}

	// Records.
	// The inode a range record changes, its map loaded; null when replay
	// passes over the record (or `problem` says why it failed).
	CachedInode *range_target(uint32_t ino);
	bool add_range(const uint8_t *val);
	bool del_range(const uint8_t *val);
	bool inode_record(const uint8_t *val, uint16_t len);
	bool create(uint32_t parent, uint32_t ino, const std::string &name);
	bool add_inline_entry(uint32_t dir, CachedInode &d, const std::string &name, uint32_t ino, uint8_t type,
			      bool *added);
	bool link(uint32_t parent, uint32_t ino, const std::string &name);
	bool unlink(uint32_t parent, uint32_t ino, const std::string &name);

	// Inodes.
	CachedInode *get(uint32_t ino);
	bool live(uint32_t ino);
	bool load_map(uint32_t ino, CachedInode &c, bool release_old);
	uint16_t links(const CachedInode &c) const { return le16(c.raw.data() + ZOFF(zid4_inode, i_links_count)); }
	void set_links(CachedInode &c, uint32_t n)
	{
		put_le16(c.raw.data() + ZOFF(zid4_inode, i_links_count), n);
		c.dirty = true;
	}
	uint64_t size(const CachedInode &c) const
	{
		return le32(c.raw.data() + ZOFF(zid4_inode, i_size_lo)) |
		       (uint64_t)le32(c.raw.data() + ZOFF(zid4_inode, i_size_high)) << 32;
	}
	void set_size(CachedInode &c, uint64_t s)
	{
		put_le32(c.raw.data() + ZOFF(zid4_inode, i_size_lo), (uint32_t)s);
		put_le32(c.raw.data() + ZOFF(zid4_inode, i_size_high), (uint32_t)(s >> 32));
		c.dirty = true;
	}
	bool mark_inode(uint32_t ino, bool used, bool dir);
	void release_inode(uint32_t ino, CachedInode &c);

	// Blocks.
	std::vector<uint8_t> &block_bitmap(uint32_t grp);
	std::vector<uint8_t> &inode_bitmap(uint32_t grp);
	void mark_block(uint64_t b, bool used);
	uint64_t alloc_block(uint64_t goal);

	// Directories.
	struct Slot {
		uint64_t lblk = 0;
		// prev is the offset of the entry before this one in the same block, or UINT32_MAX for the
		// first entry, which has none to be merged into.
		uint32_t off = 0, prev = UINT32_MAX, ino = 0;
	};
	// The mapped blocks of a directory within its size, in order.
	std::vector<uint64_t> dir_blocks(const CachedInode &d) const
	{
		std::vector<uint64_t> out;
		for (const MapRange &r : d.map)
			for (uint64_t l = r.lblk; l < r.lblk + r.len && l < size(d) / bs; l++)
				out.push_back(l);
		return out;
	}
	bool dir_block(uint32_t dir, CachedInode &d, uint64_t lblk, std::vector<uint8_t> &buf, uint64_t *pblk);
	void put_dir_block(uint32_t dir, const CachedInode &d, uint64_t pblk, std::vector<uint8_t> &buf);
	std::string key_of(const CachedInode &d, const std::string &name) const;
	bool find_entry(uint32_t dir, CachedInode &d, const std::string &name, Slot *slot, bool *found);
	// Adds the name unless it is there already (*added says which).
	bool add_entry(uint32_t dir, const std::string &name, uint32_t ino, uint8_t type, bool *added);
	bool name_hash(const CachedInode &d, int version, const std::string &name, uint32_t *hash);
	// Into block lblk if it has room (*added says whether it had).
	bool insert_entry(uint32_t dir, CachedInode &d, uint64_t lblk, const std::string &name, uint32_t ino,
			  uint8_t type, bool *added);
	// A new last block holding `entries`: its logical number, or UINT64_MAX.
	uint64_t append_dir_block(uint32_t dir, CachedInode &d, const std::vector<DirRecord> &entries);
	void put_packed(uint32_t dir, const CachedInode &d, uint64_t pblk, const std::vector<DirRecord> &entries);
	// Where a hash leads in an index: the index block, the offset of its
	// count and limit, the entry taken, and the leaf it names.
	struct DxSpot {
		uint64_t index_lblk = 0;
		uint32_t at = 0, pos = 0;
		uint64_t leaf = 0;
	};
	bool split_leaf(uint32_t dir, CachedInode &d, const DxSpot &spot, int version, uint32_t hash, uint64_t *target);
	bool make_indexed(uint32_t dir, CachedInode &d);
	// The bytes of a directory block that entries may fill: with metadata checksums the last 12
	// hold the checksum tail, so a 4096-byte block has 4084.
	uint32_t usable() const { return bs - (g().metadata_csum() ? 12 : 0); }

	bool finish();
};

// Loads an inode on first use and hands out the cached copy from then on, so all records see each
// other's changes. The pointers stay good while other inodes are loaded, because a std::map does
// not move its elements; callers rely on this when they hold a parent and a child together. An
// inode number out of range is an error here, unlike in live().
CachedInode *Replayer::get(uint32_t ino)
{
	auto it = inodes.find(ino);
	if (it != inodes.end())
		return &it->second;
	if (ino < 1 || ino > g().inodes_count) {
		fail("inode " + std::to_string(ino) + " is out of range");
		return nullptr;
	}
	CachedInode c;
	c.raw.resize(g().inode_size);
	if (!img.read_inode(ino, c.raw.data())) {
		fail("cannot read inode " + std::to_string(ino));
		return nullptr;
	}
	return &inodes.emplace(ino, std::move(c)).first->second;
}

// Whether the file system could load the inode: replay passes over
// records for inodes it cannot.
bool Replayer::live(uint32_t ino)
{
	if (ino < 1 || ino > g().inodes_count)
		return false;
	CachedInode *c = get(ino);
	return c && links(*c) > 0 && le16(c->raw.data() + ZOFF(zid4_inode, i_mode)) != 0;
}

// Reads the extent tree into runs once. Later calls return at once, but the release wish is noted
// before that: a directory first loaded for a lookup must still have its old blocks freed if a
// range record changes it later. Inline data and a root without the extent magic give an empty
// map; an inode mapped in another way is refused.
bool Replayer::load_map(uint32_t ino, CachedInode &c, bool release_old)
{
	c.release |= release_old;
	if (c.have_map)
		return true;
	c.have_map = true;
	DiskInode d = decode_inode(g(), c.raw.data());
	const uint8_t *root = c.raw.data() + ZOFF(zid4_inode, i_block);
	if (d.has_flag(ZID4_INODE_INLINE_DATA))
		return true;
	if (!d.has_flag(ZID4_INODE_EXTENTS))
		return fail("inode " + std::to_string(ino) + " is not mapped by extents");
	if (le16(root + ZOFF(zid4_extent_header, eh_magic)) != ZID4_EXT_MAGIC)
		return true;
	BlockMap m = walk_block_map(img, ino, d, c.raw.data(), [](const std::string &, const std::string &) {});
	if (!m.ok)
		return fail("inode " + std::to_string(ino) + ": its extent tree does not read");
	c.map = m.ranges;
	c.meta = m.meta_blocks;
	// Tree blocks and data blocks are both listed, as finish() releases the whole inode and marks
	// again what it still uses.
	c.old_blocks = c.meta;
	for (const MapRange &r : c.map)
		for (uint64_t i = 0; i < r.len; i++)
			c.old_blocks.push_back(r.pblk + i);
	return true;
}

// Loads a group's block bitmap on first use. A group flagged uninitialized has no bitmap worth
// reading on the disk, so its content is computed instead. A failed read leaves zeros in the
// buffer and the reason in problem, so the caller's record must not count as applied.
std::vector<uint8_t> &Replayer::block_bitmap(uint32_t grp)
{
	if (bbm[grp].empty()) {
		bbm[grp].assign(bs, 0);
		const GroupDesc &d = img.descs[grp];
		if (g().group_csums() && (d.flags & ZID4_BG_BLOCK_UNINIT))
			build_uninit_block_bitmap(g(), grp, d, bbm[grp].data());
		else if (!img.read_block(d.block_bitmap, bbm[grp].data()))
			fail("cannot read the block bitmap of group " + std::to_string(grp));
	}
	return bbm[grp];
}

std::vector<uint8_t> &Replayer::inode_bitmap(uint32_t grp)
{
	if (ibm[grp].empty()) {
		ibm[grp].assign(bs, 0);
		const GroupDesc &d = img.descs[grp];
		if (g().group_csums() && (d.flags & ZID4_BG_INODE_UNINIT)) {
			// Bits beyond the group's inodes are padding and must read as used: with 8192 inodes
			// per group and 4096-byte blocks, bits 8192 to 32767 are set.
			for (uint64_t i = g().inodes_per_group; i < (uint64_t)bs * 8; i++)
				set_bit(ibm[grp].data(), i);
		} else if (!img.read_block(d.inode_bitmap, ibm[grp].data())) {
			fail("cannot read the inode bitmap of group " + std::to_string(grp));
		}
	}
	return ibm[grp];
}

// Sets or clears the bit of the cluster holding b and moves the group's free count with it. A bit
// already in the wanted state changes nothing, so marking a block twice, or several blocks of one
// cluster, counts once. Numbers outside the file system are passed over.
void Replayer::mark_block(uint64_t b, bool used)
{
	if (!img.block_in_fs(b))
		return;
	uint32_t grp = g().group_of_block(b);
	uint64_t bit = (b - g().group_first_block(grp)) >> g().cluster_bits;
	std::vector<uint8_t> &bm = block_bitmap(grp);
	if (test_bit(bm.data(), bit) == used)
		return;
	GroupDesc &d = img.descs[grp];
	if (used) {
		set_bit(bm.data(), bit);
		d.free_clusters--;
	} else {
		clear_bit(bm.data(), bit);
		d.free_clusters++;
	}
	dirty_groups.insert(grp);
}

// Keeps the bitmap, the free count and the directory count of a group in step, and changes none of
// them if the bit is already right. Reserved inodes, those below first_ino, are refused.
bool Replayer::mark_inode(uint32_t ino, bool used, bool dir)
{
	if (ino < g().first_ino || ino > g().inodes_count)
		return fail("inode " + std::to_string(ino) + " cannot be marked in use");
	// Inode numbers start at 1, so inode 1 is bit 0 of group 0; with 8192 inodes per group, inode
	// 8193 is bit 0 of group 1.
	uint32_t grp = (ino - 1) / g().inodes_per_group, bit = (ino - 1) % g().inodes_per_group;
	std::vector<uint8_t> &bm = inode_bitmap(grp);
	if (test_bit(bm.data(), bit) == used)
		return true;
	GroupDesc &d = img.descs[grp];
	if (used) {
		set_bit(bm.data(), bit);
		d.free_inodes--;
		if (dir)
			d.used_dirs++;
		// The slot is now part of the table in use.
		if (g().group_csums() && d.itable_unused > g().inodes_per_group - (bit + 1))
			d.itable_unused = g().inodes_per_group - (bit + 1);
	} else {
		clear_bit(bm.data(), bit);
		d.free_inodes++;
		if (dir && d.used_dirs)
			d.used_dirs--;
	}
	dirty_groups.insert(grp);
	return true;
}

// Takes the first free block at or after goal, wrapping round at the end, and marks it in use; 0
// means none is left. A block counts as free only if its bit is clear, no cached inode maps it and
// no add-range record names it. The claimed set is built anew on each call because the maps change
// between records.
uint64_t Replayer::alloc_block(uint64_t goal)
{
	// Blocks that inodes map in memory are not yet marked.
	std::set<uint64_t> claimed;
	for (const auto &[ino, c] : inodes)
		for (const MapRange &r : c.map)
			for (uint64_t i = 0; i < r.len; i++)
				claimed.insert(r.pblk + i);
	for (const MapRange &r : excluded)
		for (uint64_t i = 0; i < r.len; i++)
			claimed.insert(r.pblk + i);
	const uint64_t total = g().blocks_count - g().first_data_block;
	if (!img.block_in_fs(goal))
		goal = g().first_data_block;
	for (uint64_t n = 0; n < total; n++) {
		// The wrap is counted from the first data block: with 100 blocks starting at 1 and a goal
		// of 98, the search goes 98, 99, 1, 2.
		uint64_t b = g().first_data_block + (goal - g().first_data_block + n) % total;
		uint32_t grp = g().group_of_block(b);
		uint64_t bit = (b - g().group_first_block(grp)) >> g().cluster_bits;
		if (test_bit(block_bitmap(grp).data(), bit) || claimed.count(b))
			continue;
		mark_block(b, true);
		return b;
	}
	return 0;
}

// The run an add-range record maps.
MapRange added_run(const uint8_t *val)
{
	// The length also carries the unwritten flag. A value up to and including
	// ZID4_EXT_INIT_MAX_LEN is a written run of that length; two more than that is an unwritten
	// run of 2 blocks.
	const uint8_t *ex = val + ZOFF(zid4_fc_add_range, fc_ex);
	const uint32_t raw_len = le16(ex + ZOFF(zid4_extent, ee_len));
	const bool unwritten = raw_len > ZID4_EXT_INIT_MAX_LEN;
	return {le32(ex + ZOFF(zid4_extent, ee_block)),
		le32(ex + ZOFF(zid4_extent, ee_start_lo)) | (uint64_t)le16(ex + ZOFF(zid4_extent, ee_start_hi)) << 32,
		unwritten ? raw_len - ZID4_EXT_INIT_MAX_LEN : raw_len, unwritten};
}

// Loading the map with release set, and entering the inode in modified, makes finish() free the
// old blocks and mark the new ones. Callers must tell the two reasons for null apart by looking at
// problem.
CachedInode *Replayer::range_target(uint32_t ino)
{
	if (!live(ino))
		return nullptr;
	CachedInode &c = *get(ino);
	if (!load_map(ino, c, true))
		return nullptr;
	modified.insert(ino);
	c.remap = true;
	return &c;
}

bool Replayer::add_range(const uint8_t *val)
{
	CachedInode *c = range_target(le32(val + ZOFF(zid4_fc_add_range, fc_ino)));
	// Whatever the range held before goes; the range maps where the log says.
	if (c && added_run(val).len)
		map_set(c->map, added_run(val));
	return problem.empty();
}

bool Replayer::del_range(const uint8_t *val)
{
	CachedInode *c = range_target(le32(val + ZOFF(zid4_fc_del_range, fc_ino)));
	if (c)
		map_clear(c->map, le32(val + ZOFF(zid4_fc_del_range, fc_lblk)), le32(val + ZOFF(zid4_fc_del_range, fc_len)));
	return problem.empty();
}

bool Replayer::inode_record(const uint8_t *val, uint16_t len)
{
	const uint32_t ino = le32(val + ZOFF(zid4_fc_inode, fc_ino));
	const uint8_t *raw = val + sizeof(struct zid4_fc_inode);
	const size_t inode_len = len - sizeof(struct zid4_fc_inode);
	// A loadable inode's blocks are released and marked again from its map.
	const bool was_live = live(ino);
	// Called again although live() was asked just before: live() turns an inode out of range into
	// a plain false, while here it has to stop the replay.
	CachedInode *cp = get(ino);
	if (!cp)
		return false;
	CachedInode &c = *cp;
	// A free slot keeps a tree it still has; anything else maps nothing.
	const uint32_t old_flags = le32(c.raw.data() + ZOFF(zid4_inode, i_flags));
	// Without this load_map() would refuse a free slot whose old contents are not mapped by
	// extents.
	if (!was_live && !c.have_map && !(old_flags & (1u << ZID4_INODE_EXTENTS)))
		c.have_map = true;
	// The map has to be read before the copies below, while the raw bytes still carry the flags
	// and size the disk had.
	if (!load_map(ino, c, was_live))
		return false;
	modified.insert(ino);
	const size_t i_block_off = ZOFF(zid4_inode, i_block), gen_off = ZOFF(zid4_inode, i_generation);
	// The record replaces the inode on both sides of i_block but not i_block itself. Block changes
	// arrive as range records, so the tree already in the image stays the base they are applied
	// to.
	memcpy(c.raw.data(), raw, i_block_off);
	memcpy(c.raw.data() + gen_off, raw + gen_off, inode_len - gen_off);
	const uint32_t flags = le32(raw + ZOFF(zid4_inode, i_flags));
	uint8_t *root = c.raw.data() + i_block_off;
	if (flags & (1u << ZID4_INODE_EXTENTS)) {
		// An inode that gains extents where no tree was gets an empty root: a cleared 12-byte
		// header with the magic, depth 0 and room for four entries. Setting remap has finish()
		// encode it again from the runs added later.
		if (le16(root + ZOFF(zid4_extent_header, eh_magic)) != ZID4_EXT_MAGIC) {
			memset(root, 0, 12);
			put_le16(root + ZOFF(zid4_extent_header, eh_magic), ZID4_EXT_MAGIC);
			put_le16(root + ZOFF(zid4_extent_header, eh_max), 4);
			c.map.clear();
			c.meta.clear();
			c.remap = true;
		}
	} else if (flags & (1u << ZID4_INODE_INLINE_DATA)) {
		// Inline contents live in i_block, so here the record's bytes do replace the image's. The
		// map goes empty, and blocks the inode had before are released if it was loadable.
		memcpy(root, raw + i_block_off, gen_off - i_block_off);
		c.map.clear();
		c.meta.clear();
	}
	c.dirty = true;
	return mark_inode(ino, true, (le16(raw + ZOFF(zid4_inode, i_mode)) & S_FMT) == S_DIR);
}

// The form in which names are compared and hashed. In a case-folded directory "README" and
// "readme" give the same key; a name that is not valid UTF-8 falls back to its own bytes and so
// matches only itself.
std::string Replayer::key_of(const CachedInode &d, const std::string &name) const
{
	std::string key = name;
	if (g().casefold() && (le32(d.raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_CASEFOLD)) &&
	    !casefold_name(name, &key))
		key = name;
	return key;
}

// Reads one directory block and gives its physical number for writing it back. False with problem
// still empty means the block is a hole, which some callers accept and others turn into an error.
bool Replayer::dir_block(uint32_t dir, CachedInode &d, uint64_t lblk, std::vector<uint8_t> &buf, uint64_t *pblk)
{
	if (!load_map(dir, d, false))
		return false;
	if (!map_find(d.map, lblk, pblk))
		return false;
	buf.resize(bs);
	if (!img.read_block(*pblk, buf.data()))
		return fail("cannot read block " + std::to_string(*pblk) + " of directory " + std::to_string(dir));
	return true;
}

// The tail's checksum is seeded with the directory's number and generation and covers the entries,
// so it has to be set after the last change to buf. Blocks holding an index take set_dx_tail()
// instead.
void Replayer::put_dir_block(uint32_t dir, const CachedInode &d, uint64_t pblk, std::vector<uint8_t> &buf)
{
	set_dirblock_tail(g(), g().inode_seed(dir, le32(d.raw.data() + ZOFF(zid4_inode, i_generation))), buf.data());
	if (!dev.write(pblk * bs, buf.data(), bs))
		fail("cannot write block " + std::to_string(pblk));
}

// Searches the blocks one after another, even in a hashed directory, so the index is not needed to
// find a name. The return value says whether the search worked, *found whether the name is there.
bool Replayer::find_entry(uint32_t dir, CachedInode &d, const std::string &name, Slot *slot, bool *found)
{
	*found = false;
	const std::string key = key_of(d, name);
	std::vector<uint8_t> buf;
	if (!load_map(dir, d, false))
		return false;
	for (uint64_t lblk : dir_blocks(d)) {
		uint64_t pblk;
		if (!dir_block(dir, d, lblk, buf, &pblk))
			return false;
		// At least 8 bytes, the fixed part of an entry, must remain before the tail. The length
		// check keeps the loop moving forward, since a zero length would never leave this entry.
		for (uint32_t off = 0, prev = UINT32_MAX; off + 8 <= usable();) {
			uint32_t ino = le32(buf.data() + off), rec = le16(buf.data() + off + 4), nlen = buf[off + 6];
			if (rec < 8 || off + rec > bs)
				return fail("directory " + std::to_string(dir) + " has a bad entry in block " +
					    std::to_string(lblk));
			if (ino && nlen && key_of(d, std::string((const char *)buf.data() + off + 8, nlen)) == key) {
				*slot = {lblk, off, prev, ino};
				*found = true;
				return true;
			}
			prev = off;
			off += rec;
		}
	}
	return true;
}

bool Replayer::name_hash(const CachedInode &d, int version, const std::string &name, uint32_t *hash)
{
	// Versions up to DX_HASH_TEA are shifted by the image's hash_unsigned, which picks the variant
	// for signed or unsigned name bytes; a higher version is passed on unchanged.
	int hv = version + (version <= DX_HASH_TEA ? (int)g().hash_unsigned : 0);
	std::string key = key_of(d, name);
	uint32_t minor;
	if (dirhash((const uint8_t *)key.data(), (int)key.size(), hv, g().hash_seed, hash, &minor))
		return fail("a hashed directory hashes names in a way this tool cannot");
	return true;
}

// Looks for the first entry with enough slack behind it. An unmapped block counts as one without
// room. *added is only ever set to true here, so the caller must have cleared it.
bool Replayer::insert_entry(uint32_t dir, CachedInode &d, uint64_t lblk, const std::string &name, uint32_t ino,
			    uint8_t type, bool *added)
{
	std::vector<uint8_t> buf;
	uint64_t pblk;
	if (!dir_block(dir, d, lblk, buf, &pblk))
		return problem.empty();
	const uint32_t need = rec_len_for(name.size());
	for (uint32_t off = 0; off + 8 <= usable();) {
		uint32_t e_ino = le32(buf.data() + off), rec = le16(buf.data() + off + 4), nlen = buf[off + 6];
		if (rec < 8)
			return fail("directory " + std::to_string(dir) + " has a bad entry in block " + std::to_string(lblk));
		// An unused entry offers its whole length. A used one that needs 12 bytes of a length of
		// 40 is cut to 12, and the new entry takes the 28 after it, so the lengths still add up to
		// the same end.
		uint32_t used = e_ino ? rec_len_for(nlen) : 0;
		if (rec >= used + need) {
			if (e_ino)
				put_le16(buf.data() + off + 4, used);
			put_entry(buf.data() + off + used, ino, rec - used, name, g().filetype() ? type : 0);
			put_dir_block(dir, d, pblk, buf);
			*added = true;
			return problem.empty();
		}
		off += rec;
	}
	return true;
}

uint64_t Replayer::append_dir_block(uint32_t dir, CachedInode &d, const std::vector<DirRecord> &entries)
{
	const uint64_t lblk = size(d) / bs;
	// Asks for the block right after the last run, so that the directory stays contiguous where it
	// can and the runs merge.
	uint64_t pblk = alloc_block(d.map.empty() ? 0 : d.map.back().pblk + d.map.back().len);
	if (!pblk) {
		fail("no free block for directory " + std::to_string(dir));
		return UINT64_MAX;
	}
	map_set(d.map, {lblk, pblk, 1, false});
	d.remap = true;
	modified.insert(dir);
	set_size(d, (lblk + 1) * bs);
	put_packed(dir, d, pblk, entries);
	return lblk;
}

void Replayer::put_packed(uint32_t dir, const CachedInode &d, uint64_t pblk, const std::vector<DirRecord> &entries)
{
	std::vector<uint8_t> buf(bs, 0);
	uint32_t off = 0;
	for (size_t i = 0; i < entries.size(); i++) {
		// The last entry takes all that is left, because the lengths must reach exactly to
		// usable(). With 4084 bytes and two entries needing 12 and 16, the records are 12 and 4072
		// long.
		uint32_t rec = i + 1 < entries.size() ? rec_len_for(entries[i].name.size()) : usable() - off;
		put_entry(buf.data() + off, entries[i].ino, rec, entries[i].name, g().filetype() ? entries[i].type : 0);
		off += rec;
	}
	// A block without entries still needs one record: inode 0, spanning the block.
	if (entries.empty())
		put_le16(buf.data() + 4, usable());
	put_dir_block(dir, d, pblk, buf);
}

// A full leaf of a hashed directory: its upper half by hash moves to a new
// block that the index names after the leaf's own entry.
bool Replayer::split_leaf(uint32_t dir, CachedInode &d, const DxSpot &spot, int version, uint32_t hash,
			  uint64_t *target)
{
	std::vector<uint8_t> idx, leaf;
	uint64_t idx_pblk, leaf_pblk;
	if (!dir_block(dir, d, spot.index_lblk, idx, &idx_pblk) || !dir_block(dir, d, spot.leaf, leaf, &leaf_pblk))
		return fail("directory " + std::to_string(dir) + ": an index or leaf block is missing");
	const uint32_t limit = le16(idx.data() + spot.at + ZOFF(dx_countlimit, limit));
	const uint32_t count = le16(idx.data() + spot.at + ZOFF(dx_countlimit, count));
	// Checked before anything is written, so a full index leaves the leaf and the index as they
	// were. Neither a new index block nor another level is made here.
	if (count >= limit || spot.at + 8 * (count + 1) > bs)
		return fail("an index block of hashed directory " + std::to_string(dir) + " is full");
	std::vector<std::pair<uint32_t, DirRecord>> all;
	for (uint32_t off = 0; off + 8 <= usable();) {
		uint32_t e_ino = le32(leaf.data() + off), rec = le16(leaf.data() + off + 4), nlen = leaf[off + 6];
		if (rec < 8)
			return fail("directory " + std::to_string(dir) + " has a bad entry in block " +
				    std::to_string(spot.leaf));
		if (e_ino) {
			// The names are copied out of the leaf, as the halves are packed into fresh buffers
			// and the leaf itself is overwritten.
			DirRecord r{e_ino, std::string((const char *)leaf.data() + off + 8, nlen), leaf[off + 7]};
			uint32_t h;
			if (!name_hash(d, version, r.name, &h))
				return false;
			all.push_back({h, r});
		}
		off += rec;
	}
	std::stable_sort(all.begin(), all.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
	// Equal hashes stay in one block, so the new block starts where one changes.
	size_t m = all.size() / 2;
	// The cut moves up past equal hashes first: 1 5 5 5 9 9 is cut before the first 9. If that
	// runs off the end, as with 1 5 5 5, the loop after it goes down from the middle and cuts
	// after the 1.
	while (m < all.size() && m > 0 && all[m].first == all[m - 1].first)
		m++;
	if (m == all.size())
		for (m = all.size() / 2; m > 0 && all[m].first == all[m - 1].first; m--)
			;
	if (m == 0)
		return fail("a leaf of hashed directory " + std::to_string(dir) + " holds one hash only");
	std::vector<DirRecord> low, high;
	for (size_t i = 0; i < all.size(); i++)
		(i < m ? low : high).push_back(all[i].second);
	const uint64_t lblk = append_dir_block(dir, d, high);
	if (lblk == UINT64_MAX)
		return false;
	put_packed(dir, d, leaf_pblk, low);
	uint8_t *entries = idx.data() + spot.at;
	// Makes room right after the leaf's own entry. With count 4 and pos 1, entries 2 and 3 move to
	// 3 and 4 and the new one becomes entry 2. Entry 0 never moves, which matters because count
	// and limit are stored in its hash field.
	memmove(entries + 8 * (spot.pos + 2), entries + 8 * (spot.pos + 1), 8 * (count - spot.pos - 1));
	put_le32(entries + 8 * (spot.pos + 1) + ZOFF(dx_entry, hash), all[m].first);
	put_le32(entries + 8 * (spot.pos + 1) + ZOFF(dx_entry, block), (uint32_t)lblk);
	put_le16(entries + ZOFF(dx_countlimit, count), count + 1);
	set_dx_tail(g(), g().inode_seed(dir, le32(d.raw.data() + ZOFF(zid4_inode, i_generation))), idx.data(), spot.at);
	if (!dev.write(idx_pblk * bs, idx.data(), bs))
		return fail("cannot write block " + std::to_string(idx_pblk));
	*target = hash >= all[m].first ? lblk : spot.leaf;
	return true;
}

// The entries of a directory's only block move to a new block 1, and block
// 0 becomes an index root naming it.
bool Replayer::make_indexed(uint32_t dir, CachedInode &d)
{
	std::vector<uint8_t> root;
	uint64_t root_pblk;
	if (!dir_block(dir, d, 0, root, &root_pblk))
		return fail("directory " + std::to_string(dir) + " has no first block");
	std::vector<DirRecord> moved;
	uint32_t parent = 0;
	for (uint32_t off = 0; off + 8 <= usable();) {
		uint32_t e_ino = le32(root.data() + off), rec = le16(root.data() + off + 4), nlen = root[off + 6];
		if (rec < 8)
			return fail("directory " + std::to_string(dir) + " has a bad entry in block 0");
		std::string n((const char *)root.data() + off + 8, nlen);
		// The parent's number is taken from ".." at offset 12 and goes into the new root; "." at
		// offset 0 is left out, since it is written afresh. The other used entries move.
		if (off == 12 && n == "..")
			parent = e_ino;
		else if (e_ino && off != 0)
			moved.push_back({e_ino, n, root[off + 7]});
		off += rec;
	}
	// The entries reach their new block before block 0 is overwritten, so a lack of free blocks
	// leaves the directory in its old form.
	const uint64_t leaf = append_dir_block(dir, d, moved);
	if (leaf == UINT64_MAX)
		return false;
	const uint8_t ft_dir = g().filetype() ? ZID4_FT_DIR : 0;
	std::fill(root.begin(), root.end(), 0);
	put_entry(root.data(), dir, 12, ".", ft_dir);
	// The length of ".." covers the rest of the block, so a reader that walks plain entries steps
	// over the index.
	put_entry(root.data() + 12, parent, bs - 12, "..", ft_dir);
	root[ZOFF(dx_root, info.hash_version)] = g().def_hash_version;
	root[ZOFF(dx_root, info.info_length)] = 8;
	uint8_t *entries = root.data() + ZOFF(dx_root, entries);
	// The index starts 32 bytes into the block and its entries take 8 bytes each; with checksums 8
	// more go to the tail. A 4096-byte block thus holds 507 entries, or 508 without checksums.
	put_le16(entries + ZOFF(dx_countlimit, limit), (bs - 32 - (g().metadata_csum() ? 8 : 0)) / 8);
	put_le16(entries + ZOFF(dx_countlimit, count), 1);
	put_le32(entries + ZOFF(dx_entry, block), (uint32_t)leaf);
	set_dx_tail(g(), g().inode_seed(dir, le32(d.raw.data() + ZOFF(zid4_inode, i_generation))), root.data(),
		    ZOFF(dx_root, entries));
	if (!dev.write(root_pblk * bs, root.data(), bs))
		return fail("cannot write block " + std::to_string(root_pblk));
	// The flag is set only once the root is written; add_entry() looks at it to choose between the
	// index and a linear search.
	put_le32(d.raw.data() + ZOFF(zid4_inode, i_flags),
		 le32(d.raw.data() + ZOFF(zid4_inode, i_flags)) | (1u << ZID4_INODE_INDEX));
	d.dirty = true;
	return true;
}

// A name added among the entries kept in the inode's block map area (after
// the parent's number), as the file system adds one while they fit.
bool Replayer::add_inline_entry(uint32_t dir, CachedInode &d, const std::string &name, uint32_t ino, uint8_t type,
				bool *added)
{
	uint8_t *area = d.raw.data() + ZOFF(zid4_inode, i_block);
	const std::string key = key_of(d, name);
	const uint32_t need = rec_len_for(name.size());
	// The whole area is searched for the name before any slot is taken: an unused slot may come
	// before an entry that already has the name. Finding it returns true with *added still false.
	for (uint32_t off = ZID4_INLINE_DOTDOT_SIZE; off + 8 <= ZID4_MIN_INLINE_DATA_SIZE;) {
		uint32_t e_ino = le32(area + off), rec = le16(area + off + 4), nlen = area[off + 6];
		if (rec < 8 || off + rec > ZID4_MIN_INLINE_DATA_SIZE)
			return fail("inline directory " + std::to_string(dir) + " has a bad entry");
		if (e_ino && nlen && key_of(d, std::string((const char *)area + off + 8, nlen)) == key)
			return true;
		off += rec;
	}
	for (uint32_t off = ZID4_INLINE_DOTDOT_SIZE; off + 8 <= ZID4_MIN_INLINE_DATA_SIZE;) {
		uint32_t e_ino = le32(area + off), rec = le16(area + off + 4), nlen = area[off + 6];
		uint32_t used = e_ino ? rec_len_for(nlen) : 0;
		if (rec >= used + need) {
			if (e_ino)
				put_le16(area + off + 4, used);
			put_entry(area + off + used, ino, rec - used, name, g().filetype() ? type : 0);
			d.dirty = true;
			*added = true;
			return true;
		}
		off += rec;
	}
	return fail("no room for \"" + name + "\" in inline directory " + std::to_string(dir));
}

bool Replayer::add_entry(uint32_t dir, const std::string &name, uint32_t ino, uint8_t type, bool *added)
{
	*added = false;
	// The directory must be known to load, as the pointer is not tested; link() checks
	// live(parent) first.
	CachedInode &d = *get(dir);
	if (le32(d.raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_INLINE_DATA))
		return add_inline_entry(dir, d, name, ino, type, added);
	Slot slot;
	bool found;
	if (!find_entry(dir, d, name, &slot, &found))
		return false;
	// A name already there is what replay wanted.
	if (found)
		return true;
	// The inode's flag counts only together with the file system's feature; without it the blocks
	// are treated as a linear directory.
	const bool indexed = g().dir_index() && (le32(d.raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_INDEX));
	if (!indexed) {
		for (uint64_t lblk : dir_blocks(d))
			if (!insert_entry(dir, d, lblk, name, ino, type, added) || *added)
				return problem.empty();
		// A full single block becomes a hashed directory where the
		// feature allows; otherwise a new block goes at the end.
		if (!(g().dir_index() && size(d) == bs))
			return (*added = append_dir_block(dir, d, {{ino, name, type}}) != UINT64_MAX) && problem.empty();
		if (!make_indexed(dir, d))
			return false;
	}
	// The leaf the name's hash falls in, and the index entry naming it.
	std::vector<uint8_t> buf;
	uint64_t pblk;
	if (!dir_block(dir, d, 0, buf, &pblk))
		return fail("directory " + std::to_string(dir) + " has no index root");
	const uint8_t *info = buf.data() + ZOFF(dx_root, info);
	const int version = info[ZOFF(dx_root_info, hash_version)];
	const uint32_t levels = info[ZOFF(dx_root_info, indirect_levels)];
	uint32_t h;
	if (!name_hash(d, version, name, &h))
		return false;
	DxSpot spot;
	spot.at = ZOFF(dx_root, entries);
	// Goes down one index level at a time and leaves spot at the last one, the block split_leaf()
	// has to extend. With no indirect levels that is the root, block 0.
	for (uint32_t level = 0;; level++) {
		uint32_t count = le16(buf.data() + spot.at + ZOFF(dx_countlimit, count));
		spot.pos = 0;
		// Takes the last entry whose hash is not above h. With hashes 100, 200 and 300 in entries
		// 1 to 3, 250 leads to entry 2 and 50 to entry 0, which has no hash of its own and covers
		// all that lies below entry 1.
		for (uint32_t i = 1; i < count && spot.at + 8 * i + 8 <= bs; i++) {
			if (le32(buf.data() + spot.at + 8 * i + ZOFF(dx_entry, hash)) > h)
				break;
			spot.pos = i;
		}
		spot.leaf = le32(buf.data() + spot.at + 8 * spot.pos + ZOFF(dx_entry, block)) & 0x0FFFFFFF;
		if (level == levels)
			break;
		spot.index_lblk = spot.leaf;
		if (!dir_block(dir, d, spot.leaf, buf, &pblk))
			return fail("directory " + std::to_string(dir) + ": an index block is missing");
		spot.at = ZOFF(dx_node, entries);
	}
	if (!insert_entry(dir, d, spot.leaf, name, ino, type, added) || *added)
		return problem.empty();
	uint64_t target;
	// One split is tried, then the name goes into whichever half covers its hash. If that half
	// still lacks room, the replay fails rather than splitting again.
	if (!split_leaf(dir, d, spot, version, h, &target) || !insert_entry(dir, d, target, name, ino, type, added))
		return false;
	if (!*added)
		return fail("no room for \"" + name + "\" in hashed directory " + std::to_string(dir));
	return problem.empty();
}

bool Replayer::create(uint32_t parent, uint32_t ino, const std::string &name)
{
	CachedInode *cp = get(ino);
	if (!cp)
		return false;
	CachedInode &c = *cp;
	const uint16_t mode = le16(c.raw.data() + ZOFF(zid4_inode, i_mode));
	// The inode itself must come from an earlier record or from the image: this marks its slot and
	// links it, and the live() test below refuses a slot that holds no usable inode.
	if (!mark_inode(ino, true, (mode & S_FMT) == S_DIR))
		return false;
	if (!live(ino))
		return fail("created inode " + std::to_string(ino) + " cannot be loaded");
	if ((mode & S_FMT) == S_DIR) {
		if (!live(parent))
			return problem.empty();
		if (le32(c.raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_INLINE_DATA)) {
			// A directory whose record keeps its entries inline starts
			// empty there: the parent's number, then one unused entry.
			uint8_t *area = c.raw.data() + ZOFF(zid4_inode, i_block);
			memset(area, 0, ZID4_MIN_INLINE_DATA_SIZE);
			put_le32(area, parent);
			// The one unused entry spans everything after the parent's number, so
			// add_inline_entry() can find its room by the same slack rule as in a block.
			put_le16(area + ZID4_INLINE_DOTDOT_SIZE + 4, ZID4_MIN_INLINE_DATA_SIZE - ZID4_INLINE_DOTDOT_SIZE);
			set_size(c, ZID4_MIN_INLINE_DATA_SIZE);
		} else {
			// "." and ".." in its first block, which may be mapped already.
			if (!load_map(ino, c, false))
				return false;
			uint64_t pblk;
			// An add-range record seen earlier may have mapped block 0; then that block is used,
			// otherwise one is allocated and the tree must be written afresh.
			if (!map_find(c.map, 0, &pblk)) {
				pblk = alloc_block(0);
				if (!pblk)
					return fail("no free block for directory " + std::to_string(ino));
				map_set(c.map, {0, pblk, 1, false});
				c.remap = true;
				modified.insert(ino);
			}
			std::vector<uint8_t> buf(bs, 0);
			const uint8_t type = g().filetype() ? ZID4_FT_DIR : 0;
			put_entry(buf.data(), ino, 12, ".", type);
			put_entry(buf.data() + 12, parent, usable() - 12, "..", type);
			put_dir_block(ino, c, pblk, buf);
			set_size(c, bs);
		}
	}
	if (!link(parent, ino, name))
		return false;
	// The count becomes 1 whatever the record held and whether or not link() added a name.
	set_links(c, 1);
	return true;
}

bool Replayer::link(uint32_t parent, uint32_t ino, const std::string &name)
{
	if (!live(ino) || !live(parent))
		return problem.empty();
	CachedInode &c = *get(ino);
	bool added;
	// The count rises only for a name that was really added, so replaying a link that already
	// reached the image does not count it twice.
	if (!add_entry(parent, name, ino, file_type_of_mode(le16(c.raw.data() + ZOFF(zid4_inode, i_mode))), &added))
		return false;
	if (added)
		set_links(c, links(c) + 1u);
	return true;
}

void Replayer::release_inode(uint32_t ino, CachedInode &c)
{
	// As eviction leaves an inode with no names: no blocks, no size, free.
	const bool dir = (le16(c.raw.data() + ZOFF(zid4_inode, i_mode)) & S_FMT) == S_DIR;
	// Loaded with release set, so that finish() frees the blocks the disk's tree had; the map
	// emptied below then leaves nothing to mark again.
	if (!load_map(ino, c, true))
		return;
	c.map.clear();
	c.remap = true;
	modified.insert(ino);
	set_size(c, 0);
	// The deletion time is the superblock's write time, not the clock, so it depends on the image
	// alone.
	put_le32(c.raw.data() + ZOFF(zid4_inode, i_dtime), le32(img.sb + ZOFF(zid4_super_block, s_wtime)));
	mark_inode(ino, false, dir);
}

bool Replayer::unlink(uint32_t parent, uint32_t ino, const std::string &name)
{
	if (!live(ino) || !live(parent))
		return problem.empty();
	CachedInode &c = *get(ino);
	CachedInode &d = *get(parent);
	Slot slot;
	bool found;
	if (!find_entry(parent, d, name, &slot, &found))
		return false;
	// The name may already be gone: that is the state replay wants.
	if (!found)
		return true;
	// A name reused by another inode stays; the link count drops anyway.
	if (slot.ino == ino) {
		std::vector<uint8_t> buf;
		uint64_t pblk;
		if (!dir_block(parent, d, slot.lblk, buf, &pblk))
			return false;
		// The entry before takes over the removed one's length: 12 and 20 become 32. The first
		// entry of a block has none before it, so it stays as a record with inode 0 that
		// insert_entry() can fill.
		if (slot.prev != UINT32_MAX)
			put_le16(buf.data() + slot.prev + 4,
				 le16(buf.data() + slot.prev + 4) + le16(buf.data() + slot.off + 4));
		else
			put_le32(buf.data() + slot.off, 0);
		put_dir_block(parent, d, pblk, buf);
	}
	if (links(c))
		set_links(c, links(c) - 1u);
	if (!links(c))
		release_inode(ino, c);
	return problem.empty();
}

bool Replayer::finish()
{
	for (uint32_t ino : modified)
		if (inodes[ino].release)
			for (uint64_t b : inodes[ino].old_blocks)
				mark_block(b, false);
	for (uint32_t ino : modified)
		for (const MapRange &r : inodes[ino].map)
			for (uint64_t i = 0; i < r.len; i++)
				mark_block(r.pblk + i, true);
	for (uint32_t ino : modified) {
		CachedInode &c = inodes[ino];
		// Without extents there is no tree to write or count; the block count then stays as the
		// raw bytes have it.
		if (!(le32(c.raw.data() + ZOFF(zid4_inode, i_flags)) & (1u << ZID4_INODE_EXTENTS)))
			continue;
		// An unchanged map keeps its tree blocks, but they may have been released above with the
		// rest and have to be marked again below.
		std::vector<uint64_t> tree = c.meta;
		if (c.remap) {
			// The old tree blocks first, then free ones.
			std::vector<uint64_t> pool = c.meta;
			tree.clear();
			auto alloc = [&]() -> uint64_t {
				uint64_t b;
				if (!pool.empty()) {
					b = pool.front();
					pool.erase(pool.begin());
				} else {
					b = alloc_block(c.map.empty() ? 0 : c.map.front().pblk);
				}
				if (b)
					tree.push_back(b);
				return b;
			};
			auto write = [&](uint64_t b, const uint8_t *data) {
				if (!dev.write(b * bs, data, bs))
					fail("cannot write block " + std::to_string(b));
			};
			uint32_t seed = g().inode_seed(ino, le32(c.raw.data() + ZOFF(zid4_inode, i_generation)));
			if (!encode_extent_tree(g(), seed, c.raw.data() + ZOFF(zid4_inode, i_block), c.map, alloc, write))
				return fail("inode " + std::to_string(ino) + ": no room for its extent tree");
		}
		for (uint64_t b : tree)
			mark_block(b, true);
		// The count of blocks is the replayed map's, tree blocks included.
		uint64_t blocks = tree.size();
		for (const MapRange &r : c.map)
			blocks += r.len;
		try {
			// A count the inode's fields cannot hold is raised as an exception, turned here into
			// an ordinary reason.
			set_blocks(g(), c.raw, blocks);
		} catch (const Fatal &e) {
			return fail("inode " + std::to_string(ino) + ": " + e.what());
		}
		c.dirty = true;
	}
	for (auto &[ino, c] : inodes) {
		if (!c.dirty)
			continue;
		// The checksum covers the other fields, so it is set after the last change to the raw
		// bytes, just before the write.
		g().inode_csum_set(ino, c.raw.data());
		if (!img.write_inode(ino, c.raw.data()))
			return fail("cannot write inode " + std::to_string(ino));
	}
	for (uint32_t grp : dirty_groups) {
		GroupDesc &d = img.descs[grp];
		const bool wide = g().desc_size >= 64;
		// A bitmap that was loaded is written even if only the other one changed. Its group then
		// has a real bitmap on the disk, so the uninitialized flag must go, or readers would
		// ignore what is written here.
		if (!bbm[grp].empty()) {
			d.flags &= (uint16_t)~ZID4_BG_BLOCK_UNINIT;
			if (!dev.write(d.block_bitmap * bs, bbm[grp].data(), bs))
				return fail("cannot write the block bitmap of group " + std::to_string(grp));
			uint32_t csum = g().bitmap_csum(bbm[grp].data(), g().clusters_per_group / 8);
			// Small descriptors have room for just the low 16 bits of the checksum.
			d.block_bitmap_csum = wide ? csum : (csum & 0xFFFF);
		}
		if (!ibm[grp].empty()) {
			d.flags &= (uint16_t)~ZID4_BG_INODE_UNINIT;
			if (!dev.write(d.inode_bitmap * bs, ibm[grp].data(), bs))
				return fail("cannot write the inode bitmap of group " + std::to_string(grp));
			uint32_t csum = g().bitmap_csum(ibm[grp].data(), g().inodes_per_group / 8);
			d.inode_bitmap_csum = wide ? csum : (csum & 0xFFFF);
		}
		std::vector<uint8_t> &raw = img.desc_raw[grp];
		// The order matters: the bitmap checksums and flags go into the raw descriptor first, and
		// the descriptor's own checksum is computed over the result.
		encode_desc(g(), d, raw.data());
		put_le16(raw.data() + ZOFF(zid4_group_desc, bg_checksum), g().desc_csum(grp, raw.data()));
		// With 64 descriptors of 64 bytes to a 4096-byte block, group 70 is found 6 * 64 = 384
		// bytes into the second descriptor block.
		uint64_t at = g().descriptor_loc(grp / g().desc_per_block) * bs + (grp % g().desc_per_block) * g().desc_size;
		if (!dev.write(at, raw.data(), g().desc_size))
			return fail("cannot write the descriptor of group " + std::to_string(grp));
	}
	// The superblock's free counts are the groups' sums again, as the
	// mount that replays sets them.
	if (!dirty_groups.empty()) {
		uint64_t free_clusters = 0, free_inodes = 0;
		for (const GroupDesc &d : img.descs) {
			free_clusters += d.free_clusters;
			free_inodes += d.free_inodes;
		}
		// Groups count clusters, the superblock blocks: 10 free clusters of 16 blocks are 160.
		const uint64_t free_blocks = free_clusters << g().cluster_bits;
		put_le32(img.sb + ZOFF(zid4_super_block, s_free_blocks_count_lo), (uint32_t)free_blocks);
		if (g().is64())
			put_le32(img.sb + ZOFF(zid4_super_block, s_free_blocks_count_hi), (uint32_t)(free_blocks >> 32));
		put_le32(img.sb + ZOFF(zid4_super_block, s_free_inodes_count), (uint32_t)free_inodes);
		if (g().metadata_csum())
			put_le32(img.sb + ZOFF(zid4_super_block, s_checksum), sb_checksum(img.sb));
		if (!dev.write(ZID4_SUPERBLOCK_OFFSET, img.sb, sizeof(img.sb)))
			return fail("cannot write the superblock");
	}
	return problem.empty();
}

std::string Replayer::run(const FastCommitScan &scan, uint32_t *applied)
{
	std::string why = img.open();
	if (!why.empty())
		return why;
	bs = g().block_size;
	bbm.resize(g().groups);
	ibm.resize(g().groups);
	// Gathered before the first record is applied: a directory block allocated for an early record
	// must not take a block that a later range record maps.
	for (const std::vector<uint8_t> &rec : scan.records)
		if (le16(rec.data()) == FC_TAG_ADD_RANGE)
			excluded.push_back(added_run(rec.data() + sizeof(struct zid4_fc_tl)));
	for (const std::vector<uint8_t> &rec : scan.records) {
		const uint16_t tag = le16(rec.data()), len = le16(rec.data() + 2);
		// The value follows the 4-byte head of tag and length. Lengths are used as they stand, so
		// the scan must have kept only records long enough for their tag.
		const uint8_t *val = rec.data() + 4;
		bool ok = true;
		switch (tag) {
		case FC_TAG_ADD_RANGE:
			ok = add_range(val);
			break;
		case FC_TAG_DEL_RANGE:
			ok = del_range(val);
			break;
		case FC_TAG_INODE:
			ok = inode_record(val, len);
			break;
		case FC_TAG_CREAT:
		case FC_TAG_LINK:
		case FC_TAG_UNLINK: {
			uint32_t parent = le32(val + ZOFF(zid4_fc_dentry_info, fc_parent_ino));
			uint32_t ino = le32(val + ZOFF(zid4_fc_dentry_info, fc_ino));
			std::string name((const char *)val + sizeof(struct zid4_fc_dentry_info),
					 len - sizeof(struct zid4_fc_dentry_info));
			ok = tag == FC_TAG_CREAT ? create(parent, ino, name)
			     : tag == FC_TAG_LINK ? link(parent, ino, name)
						  : unlink(parent, ino, name);
			break;
		}
		default:
			break;
		}
		// Both are tested because a failed bitmap read or directory write shows only in problem.
		if (!ok || !problem.empty())
			return problem.empty() ? "record " + std::to_string(*applied) + " failed" : problem;
		// Records passed over and tags without a case count as applied too, so on failure the
		// number is the index of the record that stopped the replay.
		++*applied;
	}
	finish();
	return problem;
}

} // namespace

// On failure applied still tells how many records went through before; an empty problem means that
// finish() wrote everything back.
FastCommitReplay replay_fast_commits(Device &dev, const FastCommitScan &scan)
{
	FastCommitReplay out;
	Replayer r(dev);
	out.problem = r.run(scan, &out.applied);
	return out;
}

} // namespace zid4img
