// Reading a zid4 image: superblock and descriptors, inodes, block maps
// (extent trees, indirect blocks, inline data), attributes and directory
// entries. Every reader checks what it reads and reports what it finds
// wrong instead of trusting it, so the checker and the dump share it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "device.h"
#include "volume.h"

namespace zid4img {

// Where a reader reports a defect: a stable kind and the details.
using Report = std::function<void(const std::string &kind, const std::string &msg)>;

class Image {
public:
	explicit Image(Device &d) : dev(d) {}
	// Reads the primary superblock and the descriptors; "" or the reason
	// the image cannot be read at all.
	std::string open();

	bool read_block(uint64_t b, uint8_t *buf) const;
	bool read_inode(uint32_t ino, uint8_t *raw) const; // inode_size bytes
	bool write_inode(uint32_t ino, const uint8_t *raw);
	uint64_t inode_offset(uint32_t ino) const; // 0 when the number or table is bad
	bool block_in_fs(uint64_t b) const { return b >= g.first_data_block && b < g.blocks_count; }

	Device &dev;
	Geometry g;
	uint8_t sb[1024] = {};
	std::vector<GroupDesc> descs;
	std::vector<std::vector<uint8_t>> desc_raw; // each desc_size bytes
	std::vector<bool> desc_readable;	     // the descriptor block could be read
};

struct XattrEntry {
	uint8_t index = 0;
	std::string name;
	uint32_t value_offs = 0, value_size = 0, value_inum = 0, hash = 0;
	std::string value; // when stored here
};

// Parses an attribute table; `first` is where entries start, values are
// relative to `value_base`, `end` bounds everything. Problems go to report
// with the given prefix; returns false when the table is unusable.
// Values in attribute inodes are accepted only with `ea_inode`.
bool parse_xattr_entries(const uint8_t *area, uint32_t first, uint32_t value_base, uint32_t end, bool ea_inode,
			 std::vector<XattrEntry> *out, const Report &report, const std::string &where);

// The in-inode area of a raw inode (empty without one).
bool inode_xattrs(const Geometry &g, const uint8_t *raw, std::vector<XattrEntry> *out, const Report &report,
		  const std::string &where, bool *present);

// A mapped range of a file.
struct MapRange {
	uint64_t lblk;
	uint64_t pblk;
	uint32_t len;
	bool unwritten;
};

struct BlockMap {
	std::vector<MapRange> ranges;	   // in logical order
	std::vector<uint64_t> meta_blocks; // extent-tree or indirect blocks
	bool ok = true;
};

// Walks the block map of an inode (extents or indirect); reports what is
// wrong and keeps what it could use.
// `enter`, when given, is asked before a tree or indirect block is read;
// false skips that block (the caller has reported why).
BlockMap walk_block_map(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw, const Report &report,
			const std::function<bool(uint64_t)> &enter = nullptr);

// The inline contents of an inline-data inode ("" and false when absent).
bool inline_contents(const Image &img, const uint8_t *raw, std::string *out, const Report &report);

// Whole contents of a regular file or symlink, holes and unwritten
// extents as zeros, through `sink` in chunks.
bool read_file(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw,
	       const std::function<void(const uint8_t *, size_t)> &sink, const Report &report);

struct DirRecord {
	uint32_t ino;
	std::string name;
	uint8_t type;
};

// The live entries of a directory (".", ".." and the index records
// excluded), in block order.
bool read_directory(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw,
		    std::vector<DirRecord> *out, const Report &report);

// Finds a path below the root ("" or "/" is the root).
bool lookup_path(const Image &img, const std::string &path, uint32_t *ino, const Report &report);

// The target of a symbolic link.
bool read_link(const Image &img, uint32_t ino, const DiskInode &d, const uint8_t *raw, std::string *out,
	       const Report &report);

bool is_fast_symlink(const Image &img, const DiskInode &d);

} // namespace zid4img
