// What an image is made from: a tree of entries with their attributes and
// contents, read from a host directory or built by a test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zid4img {

struct Xattr {
	uint8_t index; // name-space index of the attribute record
	std::string name;	// suffix after the name-space prefix
	std::string value;
};

// A range of file contents that holds data; the rest of the file is holes.
struct DataRun {
	uint64_t offset;
	uint64_t length;
};

struct SourceNode {
	std::string name; // empty for the root
	uint16_t mode = 0; // type and permission bits
	uint32_t uid = 0, gid = 0;
	int64_t atime = 0, mtime = 0, ctime = 0;
	uint32_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
	uint64_t rdev_major = 0, rdev_minor = 0;
	uint32_t flags = 0; // inode flags to set (for example case folding)
	uint32_t projid = 0;
	std::vector<Xattr> xattrs;

	// Regular files: the contents come from the host file, or from `data`
	// when there is no host path. `runs` lists the data ranges (the whole
	// file when empty and size is non-zero).
	std::string host_path;
	std::string data;
	uint64_t size = 0;
	std::vector<DataRun> runs;

	std::string target; // symbolic links

	// Hard links: entries that are one file share the key (0: unique).
	uint64_t link_key = 0;

	std::vector<std::unique_ptr<SourceNode>> children; // directories, in name order

	SourceNode *add(std::unique_ptr<SourceNode> child);
	SourceNode *find(const std::string &child_name);
};

// Reads a host directory tree (not following symbolic links). The root
// node carries the directory's own attributes. Throws Fatal.
std::unique_ptr<SourceNode> scan_directory(const std::string &path);

// Reads `len` bytes at `off` of a regular file's contents.
void read_source(const SourceNode &n, uint64_t off, void *buf, size_t len);

} // namespace zid4img
