// The check's directory walk from the root: every directory's blocks (or
// inline area) with their checksums and entry rules, "." and "..", the
// hashed index with the hash of every name, entries that name free or
// damaged inodes, and at the end every link count.
#include <algorithm>
#include <deque>

#include "check_internal.h"
#include "checksum.h"
#include "dirhash.h"

namespace zid4img {

namespace {

// Walks the directory tree breadth first from the root, then compares link counts with what the
// walk saw. walk_tree feeds a queue to check_directory, which collects one directory's live
// records through check_chain, holds them against the hash ranges DxCheck gathers, and then judges
// each name. They share the checker's inodes table: the inode scan must have filled in mode, valid
// and special first, and the walk adds parent, refs and subdirs. check_links reads those three, so
// it has to run after walk_tree.
struct Rec {
	uint32_t ino;
	std::string name;
	uint8_t type;
	uint32_t lblk; // block of the directory, or UINT32_MAX inline
};

// Checks one chain of records of `size` bytes the way the file system
// does before it trusts an entry; appends the live ones.
void check_chain(Checker &c, const uint8_t *p, uint32_t size, uint32_t lblk, const std::string &where,
		 std::vector<Rec> *out)
{
	const Geometry &g = c.img.g;
	for (uint32_t off = 0; off < size;) {
		std::string at = where + " offset " + std::to_string(off);
		// Each accepted record ends exactly at the end or leaves at least 12 bytes, so this can
		// trip only on the first pass, when the area itself is shorter than a record header.
		if (off + 8 > size) {
			c.fault("dir-entry", at + ": directory entry overrun");
			return;
		}
		uint32_t rec = le16(p + off + 4);
		uint32_t nl = p[off + 6];
		uint32_t ino = le32(p + off);
		uint32_t next = off + rec;
		const char *why = nullptr;
		// The order of the tests matters: a length of at least 12 keeps the loop moving, and the
		// name byte at off + 8 is read only once the record is known to end inside the area. A
		// 5-byte name needs (8 + 5 + 3) & ~3 = 16 bytes.
		if (rec < 12)
			why = "rec_len is smaller than minimal";
		else if (rec % 4)
			why = "rec_len % 4 != 0";
		else if (rec < ((8 + nl + 3) & ~3u))
			why = "rec_len is too small for name_len";
		else if (next > size)
			why = "directory entry overrun";
		else if (next != size && next + 12 > size)
			why = "directory entry too close to block end";
		else if (ino > g.inodes_count)
			why = "inode out of bounds";
		else if (next == size && nl == 1 && p[off + 8] == '.')
			why = "'.' directory cannot be the last in data block";
		if (why) {
			c.fault("dir-entry", at + ": " + why);
			return;
		}
		if (ino && nl)
			out->push_back({ino, std::string((const char *)p + off + 8, nl), p[off + 7], lblk});
		off = next;
	}
}

// Walks the index from its root in block 0 and collects which leaf covers which hashes.
// check_directory must have bounded levels beforehand, as it steers the recursion, and looks up
// each entry's block in leaves afterwards.
struct DxCheck {
	Checker &c;
	uint32_t dir;
	const std::vector<std::vector<uint8_t>> &blocks; // by logical block, empty for holes/skipped
	uint32_t seed;
	std::string where;
	uint32_t levels = 0;
	std::map<uint32_t, std::pair<uint64_t, uint64_t>> leaves; // leaf block to hash range
	std::set<uint32_t> nodes;

	bool csum(const uint8_t *blk, uint32_t count_offset, const std::string &what)
	{
		const Geometry &g = c.img.g;
		uint32_t limit = le16(blk + count_offset), count = le16(blk + count_offset + 2);
		if (!g.metadata_csum())
			return true;
		if (count_offset + 8 * limit + 8 > g.block_size) {
			c.fault("dx-csum", what + ": no room for the index checksum");
			return false;
		}
		// The tail follows the last possible slot, not the last used one. With 4096-byte blocks
		// the root has 507 slots from offset 32, so the tail lies at 32 + 8 * 507 = 4088 and its
		// checksum at 4092.
		const uint8_t *tail = blk + count_offset + 8 * limit;
		if (g.dx_csum(seed, blk, count_offset, count, tail) != le32(tail + 4)) {
			c.fault("dx-csum", what + ": index checksum mismatch");
			return false;
		}
		return true;
	}

	// Hashes run from lo inclusive to hi exclusive; they are 64 bits wide because the root's upper
	// end, 1 << 32, does not fit in 32.
	void walk(uint32_t lblk, uint32_t level, uint64_t lo, uint64_t hi, std::vector<uint32_t> &path)
	{
		const Geometry &g = c.img.g;
		const uint8_t *blk = blocks[lblk].data();
		uint32_t off = level == 0 ? 32 : 8;
		uint32_t tail = g.metadata_csum() ? 8 : 0;
		uint32_t want_limit = level == 0 ? (g.block_size - 32 - tail) / 8 : (g.block_size - 8 - tail) / 8;
		std::string what = where + " index block " + std::to_string(lblk);
		uint32_t limit = le16(blk + off), count = le16(blk + off + 2);
		if (limit != want_limit) {
			c.fault("dx-structure", what + ": limit " + std::to_string(limit) + " where " +
							std::to_string(want_limit) + " fits");
			return;
		}
		if (!count || count > limit) {
			c.fault("dx-structure", what + ": count " + std::to_string(count) + " beyond limit");
			return;
		}
		csum(blk, off, what);
		uint64_t prev = lo;
		for (uint32_t i = 0; i < count; i++) {
			uint32_t child = le32(blk + off + 8 * i + 4) & DX_BLOCK_MASK;
			// Slot 0 keeps limit and count where its hash would be, so it inherits lo. A set low
			// bit in a later slot means the hash continues from the leaf before: 0x1001 starts its
			// own range at 0x1000 but ends the previous one at 0x1001, so a name hashing to 0x1000
			// fits either leaf.
			uint64_t slo = i == 0 ? lo : le32(blk + off + 8 * i) & ~1u;
			uint64_t raw_hash = i == 0 ? lo : le32(blk + off + 8 * i);
			uint64_t shi = i + 1 < count ? le32(blk + off + 8 * (i + 1)) : hi;
			if (i && (raw_hash < prev || slo < lo || shi > hi)) {
				c.fault("dx-structure", what + ": slot " + std::to_string(i) + " out of order");
				return;
			}
			prev = raw_hash;
			if (child >= blocks.size() || blocks[child].empty()) {
				c.fault("dx-structure", what + ": slot " + std::to_string(i) + " names block " +
								std::to_string(child) + " outside the directory");
				continue;
			}
			// path holds the blocks from the root down to this one, so a child found there would
			// lead back up the tree.
			if (std::find(path.begin(), path.end(), child) != path.end()) {
				c.fault("dx-structure", what + ": tree cycle to block " + std::to_string(child));
				continue;
			}
			if (level < levels) {
				const uint8_t *nb = blocks[child].data();
				// An index node starts with a fake empty record, inode 0 and spanning the whole
				// block, so that a linear reader finds no names in it.
				if (le32(nb) != 0 || le16(nb + 4) != g.block_size || nb[6] != 0) {
					c.fault("dx-structure", what + ": child " + std::to_string(child) + " is not an index node");
					continue;
				}
				if (!nodes.insert(child).second) {
					c.fault("dx-structure", what + ": index node " + std::to_string(child) + " referenced twice");
					continue;
				}
				path.push_back(child);
				walk(child, level + 1, slo, shi, path);
				path.pop_back();
			} else {
				if (leaves.count(child)) {
					c.fault("dx-structure", what + ": leaf " + std::to_string(child) + " referenced twice");
					continue;
				}
				leaves[child] = {slo, shi};
			}
		}
	}
};

} // namespace

// Needs inodes[ino].parent set by the caller, as ".." is compared with it. New child directories
// get their parent here and are appended to subdirs for the caller to queue.
void Checker::check_directory(uint32_t ino, std::vector<uint32_t> *subdirs)
{
	const Geometry &g = img.g;
	uint32_t bs = g.block_size;
	std::vector<uint8_t> raw(g.inode_size);
	if (!img.read_inode(ino, raw.data()))
		return;
	DiskInode d = decode_inode(g, raw.data());
	std::string where = "directory " + std::to_string(ino);
	uint32_t parent = inodes[ino].parent;
	uint32_t seed = g.inode_seed(ino, d.generation);
	std::vector<Rec> recs;
	bool indexed = false;
	std::vector<std::vector<uint8_t>> blocks;
	uint32_t dot = 0, dotdot = 0;
	// The inode scan has already walked the same block map with its reporter, so faults met again
	// here are dropped.
	auto silent = [](const std::string &, const std::string &) {};
	if (d.has_flag(ZID4_INODE_INLINE_DATA)) {
		std::string cont;
		if (!inline_contents(img, raw.data(), &cont, silent) || cont.size() < 60)
			return; // reported by the inode scan
		dot = ino;
		// The inline area has no "." record and stores only the parent's number, in its first 4
		// bytes. Records fill the next 56 bytes, and anything beyond 60 forms a chain of its own.
		dotdot = le32(cont.data());
		check_chain(*this, (const uint8_t *)cont.data() + 4, 56, UINT32_MAX, where + " inline", &recs);
		if (cont.size() > 60)
			check_chain(*this, (const uint8_t *)cont.data() + 60, (uint32_t)cont.size() - 60, UINT32_MAX,
				    where + " inline", &recs);
	} else {
		BlockMap map = walk_block_map(img, ino, d, raw.data(), silent);
		uint64_t nblocks = d.size / bs;
		if (nblocks > g.blocks_count)
			return;
		blocks.assign(nblocks, {});
		for (const MapRange &p : map.ranges)
			for (uint32_t k = 0; k < p.len && p.lblk + k < nblocks; k++) {
				uint64_t b = p.pblk + k;
				// Blocks another owns were reported; do not read them as ours.
				if (owner[g.cluster_of(b)] != ino)
					continue;
				// A block that is skipped or cannot be read stays empty, which the code below
				// treats as a hole.
				blocks[p.lblk + k].assign(bs, 0);
				if (!img.read_block(b, blocks[p.lblk + k].data()))
					blocks[p.lblk + k].clear();
			}
		indexed = g.dir_index() && d.has_flag(ZID4_INODE_INDEX);
		for (uint64_t l = 0; l < nblocks; l++) {
			std::string bw = where + " block " + std::to_string(l);
			if (blocks[l].empty()) {
				// Plain directories may have holes after block 0; an indexed one may not.
				if (l == 0 || indexed)
					fault("dir-hole", bw + ": a hole in the directory");
				continue;
			}
			const uint8_t *blk = blocks[l].data();
			// An empty leaf without a checksum tail can look the same, but it holds no names, so
			// passing over it loses nothing.
			bool node = indexed && l != 0 && le32(blk) == 0 && le16(blk + 4) == bs && blk[6] == 0;
			if (indexed && l == 0) {
				// The root: "." and ".." (covering the index) and the index.
				if (le16(blk + 4) != 12 || blk[6] != 1 || blk[8] != '.' || le16(blk + 16) != bs - 12 ||
				    blk[18] != 2 || blk[20] != '.' || blk[21] != '.') {
					fault("dir-dot", bw + ": index root without \".\" and \"..\"");
					indexed = false;
				}
				dot = le32(blk);
				dotdot = le32(blk + 12);
				continue;
			}
			if (node)
				continue;
			uint32_t usable = bs;
			if (g.metadata_csum()) {
				// The last 12 bytes imitate an unused record, so a reader that knows no checksums
				// steps over them. Without that tail the whole block is parsed as records.
				const uint8_t *t = blk + bs - 12;
				if (le32(t) || le16(t + 4) != 12 || t[6] || t[7] != ZID4_FT_DIR_CSUM) {
					fault("dir-csum", bw + ": no checksum tail");
				} else {
					usable = bs - 12;
					if (crc32c(seed, blk, bs - 12) != le32(t + 8))
						fault("dir-csum", bw + ": leaf checksum mismatch");
				}
			}
			size_t before = recs.size();
			check_chain(*this, blk, usable, (uint32_t)l, bw, &recs);
			if (l == 0) {
				if (recs.size() < before + 2 || recs[before].name != "." || recs[before + 1].name != "..") {
					fault("dir-dot", bw + ": does not start with \".\" and \"..\"");
				} else {
					dot = recs[before].ino;
					dotdot = recs[before + 1].ino;
					// Removed so that any "." or ".." met in the name loop below is known to be
					// misplaced.
					recs.erase(recs.begin() + before, recs.begin() + before + 2);
				}
			}
		}
		if (indexed && !blocks.empty() && !blocks[0].empty()) {
			const uint8_t *root = blocks[0].data();
			uint8_t version = root[28], info_len = root[29], levels = root[30], flags = root[31];
			uint32_t max_levels = g.largedir() ? DX_MAX_LEVELS_LARGEDIR : DX_MAX_LEVELS;
			std::string rw = where + " index root";
			if (le32(root + 24) || info_len != 8 || (flags & 1) || levels >= max_levels ||
			    (version > DX_HASH_TEA && version != DX_HASH_SIPHASH)) {
				fault("dx-structure", rw + ": bad index information");
			} else {
				DxCheck dx{*this, ino, blocks, seed, where};
				dx.levels = levels;
				std::vector<uint32_t> path{0};
				dx.walk(0, 0, 0, 1ull << 32, path);
				int hv = version + (version <= DX_HASH_TEA ? g.hash_unsigned : 0);
				bool fold = d.has_flag(ZID4_INODE_CASEFOLD) && g.casefold();
				std::map<uint32_t, uint32_t> checked_per_leaf;
				for (const Rec &r : recs) {
					if (r.lblk == UINT32_MAX || r.lblk == 0)
						continue;
					auto it = dx.leaves.find(r.lblk);
					if (it == dx.leaves.end()) {
						if (!dx.nodes.count(r.lblk))
							fault("dx-structure", where + " block " + std::to_string(r.lblk) +
										       ": entries in a block the index does not name");
						continue;
					}
					if (version == DX_HASH_SIPHASH)
						continue; // keyed hashes of encrypted directories
					std::string key = r.name;
					if (fold && !casefold_name(r.name, &key))
						continue; // folding needs the Unicode tables
					uint32_t h, minor;
					if (dirhash((const uint8_t *)key.data(), (int)key.size(), hv, g.hash_seed, &h, &minor))
						continue;
					if (h < it->second.first || h >= it->second.second)
						fault("dx-hash", where + " block " + std::to_string(r.lblk) + ": \"" + r.name +
									 "\" hashes outside the leaf's range");
				}
			}
		}
	}
	if (dot != ino)
		fault("dir-dot", where + ": \".\" names inode " + std::to_string(dot));
	if (dotdot != parent)
		fault("dir-dot", where + ": \"..\" names inode " + std::to_string(dotdot) + ", its parent is " +
					 std::to_string(parent));
	std::set<std::string> names;
	for (const Rec &r : recs) {
		std::string ew = where + ": entry \"" + r.name + "\"";
		if (r.name == "." || r.name == "..") {
			fault("dir-entry", ew + " in the wrong place");
			continue;
		}
		if (!names.insert(r.name).second)
			fault("dir-entry", ew + " appears twice");
		uint32_t t = r.ino;
		if (t < g.first_ino && t != ZID4_ROOT_INO) {
			fault("dir-entry", ew + " names reserved inode " + std::to_string(t));
			continue;
		}
		if (!inodes[t].in_use || !inodes[t].valid || !inodes[t].mode) {
			fault("dir-dangling", ew + " names inode " + std::to_string(t) + ", which is not in use");
			continue;
		}
		uint8_t want = g.filetype() ? file_type_of_mode(inodes[t].mode) : 0;
		if (r.type != want)
			fault("dir-type", ew + ": file type " + std::to_string(r.type) + ", the inode is " +
						  std::to_string(want));
		if (inodes[t].special) {
			fault("dir-entry", ew + " names the file system's own inode " + std::to_string(t));
			continue;
		}
		inodes[t].refs++;
		if ((inodes[t].mode & S_FMT) == S_DIR) {
			// A nonzero parent means the directory was reached before. If A holds B and B names A
			// again, A already has a parent, so it is reported and not queued twice, which is what
			// ends the walk on a looped tree.
			if (t == ino || t == ZID4_ROOT_INO || inodes[t].parent) {
				fault("dir-loop", ew + ": directory " + std::to_string(t) + " is linked twice");
				continue;
			}
			// Set before the child is queued, since its own check compares ".." with it.
			inodes[t].parent = ino;
			inodes[ino].subdirs++;
			subdirs->push_back(t);
		}
	}
}

void Checker::walk_tree()
{
	const InodeInfo &root = inodes[ZID4_ROOT_INO];
	if (!root.in_use || !root.valid || (root.mode & S_FMT) != S_DIR) {
		fault("dir-dot", "the root inode is not a directory");
		return;
	}
	// The root is its own parent, which lets its ".." go through the same test as the others.
	inodes[ZID4_ROOT_INO].parent = ZID4_ROOT_INO;
	std::deque<uint32_t> queue{ZID4_ROOT_INO};
	while (!queue.empty()) {
		uint32_t ino = queue.front();
		queue.pop_front();
		std::vector<uint32_t> subdirs;
		check_directory(ino, &subdirs);
		for (uint32_t s : subdirs)
			queue.push_back(s);
	}
}

void Checker::check_links()
{
	const Geometry &g = img.g;
	for (uint32_t ino = 1; ino <= g.inodes_count; ino++) {
		const InodeInfo &i = inodes[ino];
		if (!i.in_use || !i.valid || i.special)
			continue;
		std::string where = "inode " + std::to_string(ino);
		if ((i.mode & S_FMT) == S_DIR) {
			// Directories that only name each other in a detached loop land here too, as the walk
			// never reaches them.
			if (!i.parent) {
				if (!i.orphan)
					fault("inode-unreachable", where + ": directory in use but in no directory");
				continue;
			}
			// One link for the name in the parent, one for ".", and one for the ".." of each
			// subdirectory: three subdirectories make 5.
			uint32_t want = 2 + i.subdirs;
			// With DIR_NLINK a count of 1 means the links are no longer counted.
			bool big_ok = i.links == 1 && g.ro_has(ZID4_FEATURE_RO_COMPAT_DIR_NLINK);
			if (i.links != want && !big_ok)
				fault("link-count", where + ": directory link count " + std::to_string(i.links) + ", " +
							    std::to_string(want) + " found");
			continue;
		}
		if (!i.refs) {
			if (!i.orphan)
				fault("inode-unreachable", where + ": in use but in no directory and no orphan");
			continue;
		}
		if (i.links != i.refs)
			fault("link-count", where + ": link count " + std::to_string(i.links) + ", " + std::to_string(i.refs) +
						    " entries found");
	}
}

} // namespace zid4img
