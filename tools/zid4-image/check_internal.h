// The checker's state, shared by its three files: the framework with the
// superblock, descriptors, bitmaps, journal and the special records
// (check.cpp), the inode scan with attributes (check_inodes.cpp) and the
// directory tree with link counts (check_dirs.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "journal.h"
#include "reader.h"

namespace zid4img {

// Owners of clusters other than inodes.
enum : uint32_t {
	OWN_NONE = 0,
	OWN_SPECIAL = 0xFFFFFF00u, // and up
	OWN_SUPER = OWN_SPECIAL,
	OWN_GDT,
	OWN_RESERVED_GDT, // the resize inode may claim these
	OWN_BBITMAP,
	OWN_IBITMAP,
	OWN_ITABLE,
	OWN_MMP,
	OWN_BOOT,
	OWN_XATTR, // shared attribute blocks
};

struct InodeInfo {
	uint16_t mode = 0;
	uint16_t links = 0;
	uint32_t refs = 0;	  // directory entries naming it
	uint32_t subdirs = 0;	  // for directories: child directories found
	uint32_t parent = 0;	  // directory through which it was reached
	bool in_use = false;	  // its bitmap bit (as the group's flags make it)
	bool valid = false;	  // passed the inode checks well enough to be used
	bool special = false;	  // a file system's own inode, not in the tree
	bool orphan = false;
	uint32_t uid = 0, gid = 0, projid = 0;
	uint64_t blocks512 = 0;
	uint64_t owned512 = 0; // the block count its own clusters make
	// The attribute inodes its entries name, with the value sizes given.
	std::vector<std::pair<uint32_t, uint64_t>> ea_values;
};

struct Checker {
	Device &dev;
	const CheckOptions &opts;
	Image img;
	CheckResult res;
	std::map<std::string, size_t> kind_counts;
	bool journal_dirty = false; // the log needs recovery: free counts are advisory

	std::vector<uint32_t> owner; // per cluster
	std::vector<InodeInfo> inodes;
	std::vector<std::vector<uint8_t>> inode_bitmaps;
	std::map<uint64_t, uint32_t> xattr_refs; // shared block to owners seen
	std::map<uint64_t, uint32_t> xattr_refcount; // shared block to its h_refcount
	std::set<uint64_t> xattr_bad;		      // blocks found damaged
	// Attribute-value inodes: the entries naming each with the sizes they
	// give, and each one's own reference count and size.
	struct EaNamed {
		uint64_t entries = 0;
		std::set<uint64_t> sizes;
		std::set<uint32_t> owners; // the inodes whose entries name it
	};
	struct EaInode {
		uint64_t refcount = 0, size = 0;
		// The value's CRC, the one stored, and the back-pointer older
		// attribute inodes keep instead of a hash.
		uint32_t hash = 0, stored_hash = 0, mtime = 0;
		bool read = false;
	};
	std::map<uint32_t, EaNamed> ea_named;
	std::map<uint32_t, EaInode> ea_inodes;
	// A shared block's entries naming attribute inodes, for every owner.
	std::map<uint64_t, std::vector<std::pair<uint32_t, uint64_t>>> xattr_block_ea;
	void note_ea_entries(uint32_t owner, const std::vector<XattrEntry> &entries);
	void check_ea_inodes();
	// Whether an attribute inode is of the older kind pointing back at owner.
	bool older_ea_inode(uint32_t ea_ino, uint32_t owner) const;
	// What an inode's values in attribute inodes charge it: one inode and
	// the size in whole clusters each, older-kind inodes excepted.
	std::pair<uint64_t, uint64_t> ea_charge(uint32_t ino) const; // bytes, inodes
	void check_ea_charges();
	void check_block_count(const std::string &where, uint64_t have512, uint64_t want512);

	Checker(Device &d, const CheckOptions &o) : dev(d), opts(o), img(d) {}

	void fault(const std::string &kind, const std::string &msg);
	void note(const std::string &msg) { res.notes.push_back(msg); }
	Report reporter();

	std::string owner_name(uint32_t o) const;
	// Claims the clusters of [b, b + n) for `who`; false when one was
	// another's (reported as a multiple claim).
	bool claim(uint64_t b, uint64_t n, uint32_t who, const std::string &what);
	// Whether `who` may take a cluster that `o` holds: the resize inode
	// takes the reserved descriptor blocks, and with bigalloc the clusters
	// they share with the superblock, the table and other fixed metadata.
	bool may_share(uint32_t o, uint32_t who) const;
	void check_fc_head(const FastCommitScan &fc, uint32_t expected);

	// check.cpp
	void run();
	bool check_super();
	void check_backups();
	void check_descriptors();
	void claim_fixed_metadata();
	void load_inode_bitmaps();
	void check_block_bitmaps();
	void check_counts();
	void check_journal();
	void check_orphans();
	void check_mmp();
	void check_quota();
	void check_resize_inode();

	// check_inodes.cpp
	void scan_inodes();
	void check_inode(uint32_t ino, const uint8_t *raw);
	uint64_t check_xattrs(uint32_t ino, const uint8_t *raw, const DiskInode &d); // clusters owned

	// check_dirs.cpp
	void walk_tree();
	void check_directory(uint32_t ino, std::vector<uint32_t> *subdirs);
	void check_links();
};

bool is_reserved_special(const Geometry &g, uint32_t ino);

} // namespace zid4img
