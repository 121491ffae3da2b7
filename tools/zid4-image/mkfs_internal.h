// The maker's working state, shared by its two files: placement of the
// fixed metadata (mkfs.cpp) and of the tree's inodes, contents,
// directories and attributes (mkfs_tree.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "device.h"
#include "mkfs.h"
#include "reader.h"
#include "source_tree.h"
#include "volume.h"

namespace zid4img {

// A run of a file's blocks: logical start, physical start, length.
// Each quota file's size: a tree of a few dozen owners fits.
constexpr uint32_t kQuotaFileBytes = 64 * 1024;

struct Extent {
	uint32_t lblk;
	uint64_t pblk;
	uint32_t len;
};

struct Builder {
	Device &dev;
	const MakeOptions &opts;
	Geometry g;
	std::mt19937_64 rng;

	bool lazy_itable = false;
	uint32_t mkfs_time = 0;
	uint32_t want_extra_isize = 0;
	uint32_t mmp_interval = 5;
	uint16_t encoding_flags = 0; /* 1: names must be valid UTF-8 */
	uint32_t orphan_blocks = 0;
	uint32_t fc_blocks = 0;
	uint64_t journal_blocks = 0;
	std::string journal_device; // external journal image
	uint32_t journal_devnum = 0;
	uint8_t journal_uuid[16] = {};
	uint32_t root_uid = 0, root_gid = 0;
	bool root_owner_given = false;
	std::vector<std::string> casefold_dirs;
	uint32_t errors_behaviour = ZID4_ERRORS_CONTINUE;
	std::string label;
	uint32_t reserved_percent = 5;

	// Usage of every block (true: in use) and of every inode.
	std::vector<bool> block_used;
	std::vector<bool> inode_used;
	std::vector<GroupDesc> desc;
	std::vector<uint32_t> dirs_in_group;
	// Where the next search for a free inode, or for data blocks near a
	// group, starts: everything before is taken (first fit stays linear).
	std::vector<uint32_t> inode_cursor;
	std::vector<uint64_t> data_cursor;

	// Inodes built so far, written into the tables at the end.
	std::map<uint32_t, std::vector<uint8_t>> inodes;

	// Special inodes and blocks.
	uint64_t mmp_block = 0;
	uint32_t orphan_ino = 0, prj_quota_ino = 0;
	// The quota files, placed early and filled once the tree is built:
	// hidden inodes with the quota feature, else the user and group files
	// named by -E usrjquota= and grpjquota= (entries of the root).
	uint32_t quota_ino[3] = {};
	std::vector<Extent> quota_ext[3];
	const SourceNode *named_quota[2] = {};

	// Shared attribute blocks: content (without refcount and checksum) to
	// block number and owner count.
	struct SharedXattr {
		uint64_t block;
		uint32_t refcount;
		std::vector<uint8_t> image;
	};
	std::map<std::vector<uint8_t>, SharedXattr> xattr_blocks;

	Builder(Device &d, const MakeOptions &o) : dev(d), opts(o) {}

	// mkfs.cpp
	void plan();
	void place_fixed_metadata();
	void finish();
	void write_block(uint64_t b, const void *data);
	uint64_t alloc_meta(uint64_t goal, uint32_t n);	 // n contiguous blocks
	uint32_t alloc_data(uint64_t goal, uint32_t want, uint64_t *start); // cluster-aligned run
	uint32_t alloc_inode(uint32_t group, bool dir);
	uint64_t data_goal(uint32_t ino) const;
	void data_placed(uint32_t ino, uint64_t end);
	void mark_block(uint64_t b);

	// mkfs_tree.cpp
	void build_tree(const SourceNode *root);
	void build_special_inodes();
	void write_quota_files();
	std::vector<uint8_t> new_inode(uint32_t ino, uint16_t mode, uint32_t uid, uint32_t gid, uint16_t links);
	// Writes the file's contents and maps them into the inode.
	void map_extents(uint32_t ino, std::vector<uint8_t> &raw, std::vector<Extent> extents, uint64_t *meta_blocks);
};

// Writes a journal superblock into `block` (block-sized, zeroed): an empty
// log of `maxlen` blocks whose first log block is `first`.
void format_journal_sb(uint8_t *block, uint32_t bs, uint32_t first, uint32_t maxlen, uint32_t incompat,
		       uint32_t fc_blocks, const uint8_t uuid[16], const uint8_t user[16]);
// The journal features a new journal starts with: those a mount with the
// file system's features asks for.
uint32_t journal_incompat_for(const Geometry &g);

// Writes the extent tree of `runs` (in logical order, unmerged runs of
// any length) into an inode's i_block, its tree blocks taken from `alloc`
// (0 when none is left) and stored through `write`. False when a block
// ran out or the tree would be too deep.
bool encode_extent_tree(const Geometry &g, uint32_t inode_seed, uint8_t *iblock, const std::vector<MapRange> &runs,
			const std::function<uint64_t()> &alloc, const std::function<void(uint64_t, const uint8_t *)> &write);

// i_blocks for `fs_blocks` blocks of the file system (throws Fatal past
// what the features allow).
void set_blocks(const Geometry &g, std::vector<uint8_t> &raw, uint64_t fs_blocks);

// Directory entries: the room a name needs, and one entry written at p.
uint32_t rec_len_for(size_t name_len);
void put_entry(uint8_t *p, uint32_t ino, uint32_t rec_len, const std::string &name, uint8_t type);

// Checksums and tails that the maker adds to the blocks it writes.
void set_extent_tail(const Geometry &g, uint32_t inode_seed, uint8_t *block);
void set_dirblock_tail(const Geometry &g, uint32_t inode_seed, uint8_t *block);
void set_dx_tail(const Geometry &g, uint32_t inode_seed, uint8_t *block, uint32_t count_offset);

} // namespace zid4img
