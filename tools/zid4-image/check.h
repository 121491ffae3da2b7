// The consistency check of an image. It reads everything from the
// superblock to the directory tree, compares what the metadata says with
// what is reachable, and names each fault by a stable kind:
//
//   superblock   sb-geometry sb-csum sb-features sb-counts sb-backup sb-errors
//   descriptors  gd-csum gd-location gd-flags gd-counts
//   bitmaps      bbitmap-csum ibitmap-csum bbitmap-padding ibitmap-padding
//                block-used-unmarked block-marked-unused block-multiply-claimed
//                inode-marked-unused
//   inodes       inode-csum inode-fields inode-blocks inode-unreachable link-count
//                extent-header extent-csum extent-order extent-range extent-loop
//                indirect-range indirect-loop inline-data symlink
//   attributes   xattr-header xattr-csum xattr-entries xattr-value xattr-hash xattr-refcount
//   directories  dir-csum dir-entry dir-dot dir-dangling dir-type dir-loop dir-hole
//                dx-csum dx-structure dx-hash
//   journal      journal-inode journal-superblock journal-needs-recovery journal-replay
//   others       orphan-list orphan-file orphan-csum mmp mmp-csum quota-inode quota-file
//                quota-usage resize-inode
//
// Quota files are those the quota feature names, or with `quota_files` the
// named files of the root directory.
//
// It writes nothing, except that with `replay` it first replays the journal
// into the image the way recovery does: the full commits, then the
// confirmed fast commits after them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device.h"

namespace zid4img {

struct CheckOptions {
	bool replay = false;
	Device *journal_device = nullptr;
	bool verbose = false;
	// User and group quota files of a file system without the quota
	// feature: names in the root directory (empty: none).
	std::string quota_files[2];
};

struct Fault {
	std::string kind;
	std::string message;
};

struct CheckResult {
	std::vector<Fault> faults;
	std::vector<std::string> notes;
	bool has(const std::string &kind) const;
};

CheckResult check_image(Device &dev, const CheckOptions &opts);

// Prints faults ("FAULT kind: message") and notes; returns the fault count.
size_t print_check(const CheckResult &r, std::ostream &out, bool verbose);

} // namespace zid4img
