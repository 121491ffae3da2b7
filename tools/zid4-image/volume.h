// The geometry of a zid4 file system and the arithmetic on it (groups,
// backup copies, descriptor placement), the metadata checksums, and the
// decoding of descriptors and inodes: what making, checking, dumping and
// the journal commands share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "zid4_format.h"

namespace zid4img {

struct Geometry {
	// Set from the superblock (or by the maker's plan).
	uint32_t log_block_size = 0; // block size = 1024 << this
	uint32_t log_cluster_size = 0;
	uint64_t blocks_count = 0;
	uint32_t first_data_block = 0;
	uint32_t blocks_per_group = 0;
	uint32_t clusters_per_group = 0;
	uint32_t inodes_per_group = 0;
	uint32_t inodes_count = 0;
	uint32_t inode_size = 128;
	uint32_t first_ino = 11;
	uint32_t desc_size = 32;
	uint32_t reserved_gdt_blocks = 0;
	uint32_t first_meta_bg = 0;
	uint32_t log_groups_per_flex = 0;
	uint32_t compat = 0, incompat = 0, ro_compat = 0;
	uint32_t backup_bgs[2] = {0, 0};
	uint8_t uuid[16] = {};
	uint32_t checksum_seed_field = 0; // s_checksum_seed, used with csum_seed
	uint32_t hash_seed[4] = {};
	uint8_t def_hash_version = 0;
	uint32_t sb_flags = 0;
	uint32_t creator_os = 0;

	// Derived by finish().
	uint32_t block_size = 0;
	uint32_t cluster_ratio = 1;
	uint32_t cluster_bits = 0;
	uint32_t groups = 0;
	uint32_t desc_per_block = 0;
	uint32_t gdb_count = 0;
	uint32_t inodes_per_block = 0;
	uint32_t itb_per_group = 0;
	uint32_t csum_seed = 0;
	uint32_t hash_unsigned = 0; // 3 when names hash as unsigned bytes

	void finish();

	bool compat_has(uint32_t f) const { return compat & f; }
	bool incompat_has(uint32_t f) const { return incompat & f; }
	bool ro_has(uint32_t f) const { return ro_compat & f; }
	bool metadata_csum() const { return ro_compat & ZID4_FEATURE_RO_COMPAT_METADATA_CSUM; }
	bool gdt_csum() const { return ro_compat & ZID4_FEATURE_RO_COMPAT_GDT_CSUM; }
	// Descriptor checksums, uninitialised groups and itable_unused count.
	bool group_csums() const { return metadata_csum() || gdt_csum(); }
	bool is64() const { return incompat & ZID4_FEATURE_INCOMPAT_64BIT; }
	bool meta_bg() const { return incompat & ZID4_FEATURE_INCOMPAT_META_BG; }
	bool flex_bg() const { return incompat & ZID4_FEATURE_INCOMPAT_FLEX_BG; }
	bool bigalloc() const { return ro_compat & ZID4_FEATURE_RO_COMPAT_BIGALLOC; }
	bool extents() const { return incompat & ZID4_FEATURE_INCOMPAT_EXTENTS; }
	bool filetype() const { return incompat & ZID4_FEATURE_INCOMPAT_FILETYPE; }
	bool huge_file() const { return ro_compat & ZID4_FEATURE_RO_COMPAT_HUGE_FILE; }
	bool inline_data() const { return incompat & ZID4_FEATURE_INCOMPAT_INLINE_DATA; }
	bool dir_index() const { return compat & ZID4_FEATURE_COMPAT_DIR_INDEX; }
	bool largedir() const { return incompat & ZID4_FEATURE_INCOMPAT_LARGEDIR; }
	bool casefold() const { return incompat & ZID4_FEATURE_INCOMPAT_CASEFOLD; }

	uint64_t group_first_block(uint32_t g) const { return (uint64_t)g * blocks_per_group + first_data_block; }
	uint64_t group_blocks(uint32_t g) const;	// the last group may be short
	uint32_t clusters_in_group(uint32_t g) const;
	uint32_t group_of_block(uint64_t b) const { return (uint32_t)((b - first_data_block) / blocks_per_group); }
	uint64_t cluster_of(uint64_t b) const { return b >> cluster_bits; }
	uint64_t clusters_count() const { return (blocks_count + cluster_ratio - 1) >> cluster_bits; }

	bool has_super(uint32_t g) const;
	uint32_t num_gdb(uint32_t g) const;	      // descriptor blocks stored in group g
	uint32_t num_base_meta_blocks(uint32_t g) const; // sb copy + descriptors + reserved
	uint64_t descriptor_loc(uint32_t nr) const;   // block holding descriptor block nr
	uint64_t superblock_block() const { return ZID4_SUPERBLOCK_OFFSET / block_size; }
	// The blocks a group's superblock copy, descriptor blocks and
	// reserved descriptor blocks occupy, as runs.
	enum FixedKind { FIXED_BOOT, FIXED_SUPER, FIXED_GDT, FIXED_RESERVED };
	struct FixedRun {
		uint64_t start;
		uint64_t count;
		FixedKind kind;
	};
	std::vector<FixedRun> fixed_runs(uint32_t g) const;
	// Groups holding backup copies, in increasing order.
	std::vector<uint32_t> backup_groups() const;

	// Checksums.
	uint32_t csum_bytes(uint32_t seed, const void *p, size_t n) const;
	uint16_t desc_csum(uint32_t group, const uint8_t *desc) const;
	uint32_t inode_seed(uint32_t ino, uint32_t generation) const;
	uint32_t inode_csum(uint32_t ino, const uint8_t *raw) const;
	void inode_csum_set(uint32_t ino, uint8_t *raw) const;
	bool inode_csum_ok(uint32_t ino, const uint8_t *raw) const;
	uint32_t bitmap_csum(const uint8_t *bitmap, uint32_t bytes) const;
	uint32_t xattr_block_csum(uint64_t block, const uint8_t *data) const;
	uint32_t dx_csum(uint32_t inode_seed, const uint8_t *block, uint32_t count_offset, uint32_t count,
			 const uint8_t *tail) const;
};

uint32_t sb_checksum(const uint8_t *sb);

// Decoded group descriptor (the wide fields joined).
struct GroupDesc {
	uint64_t block_bitmap = 0, inode_bitmap = 0, inode_table = 0;
	uint32_t free_clusters = 0, free_inodes = 0, used_dirs = 0, itable_unused = 0;
	uint16_t flags = 0, checksum = 0;
	uint32_t block_bitmap_csum = 0, inode_bitmap_csum = 0;
};

GroupDesc decode_desc(const Geometry &g, const uint8_t *raw);
void encode_desc(const Geometry &g, const GroupDesc &d, uint8_t *raw); // all but bg_checksum

// Parses the superblock fields into a geometry; an empty string means the
// geometry is usable, otherwise it says why not.
std::string geometry_from_super(const uint8_t *sb, uint64_t device_size, Geometry *out);

// Decoded inode: the fields the tool interprets.
struct DiskInode {
	uint16_t mode = 0;
	uint32_t uid = 0, gid = 0;
	uint64_t size = 0;
	uint16_t links = 0;
	uint64_t blocks512 = 0; // i_blocks in 512-byte units (huge files converted)
	uint32_t flags = 0;
	uint32_t dtime = 0;
	uint32_t generation = 0;
	uint64_t file_acl = 0;
	uint32_t block[ZID4_N_BLOCKS] = {};
	uint16_t extra_isize = 0;
	uint32_t projid = 0;
	int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
	uint32_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0, crtime_ns = 0;
	bool has_flag(int bit) const { return flags & (1u << bit); }
};

DiskInode decode_inode(const Geometry &g, const uint8_t *raw);

// Seconds and the extra word of the 34-bit time encoding.
int64_t decode_time(uint32_t base, uint32_t extra, bool have_extra, uint32_t *ns);
void encode_time(int64_t sec, uint32_t ns, uint32_t *base, uint32_t *extra);

// File type bits of i_mode.
constexpr uint16_t S_FMT = 0xF000;
constexpr uint16_t S_REG = 0x8000, S_DIR = 0x4000, S_LNK = 0xA000, S_CHR = 0x2000, S_BLK = 0x6000,
		   S_FIFO = 0x1000, S_SOCK = 0xC000;
uint8_t file_type_of_mode(uint16_t mode);

// The hash of an attribute entry: its name, then its value's words.
uint32_t xattr_entry_hash(const std::string &name, const std::string &value);
// The running hash of an attribute block over its entries' hashes.
inline uint32_t xattr_block_hash_step(uint32_t hash, uint32_t entry_hash)
{
	return (hash << 16 | hash >> 16) ^ entry_hash;
}

// Bit helpers for bitmaps (little-endian bit order within bytes).
inline bool test_bit(const uint8_t *map, uint64_t bit) { return map[bit >> 3] & (1u << (bit & 7)); }
inline void set_bit(uint8_t *map, uint64_t bit) { map[bit >> 3] |= (uint8_t)(1u << (bit & 7)); }
inline void clear_bit(uint8_t *map, uint64_t bit) { map[bit >> 3] &= (uint8_t) ~(1u << (bit & 7)); }

// Blocks of one group's bitmap that the group would have when its bitmap
// was never initialised: base metadata, its own bitmaps and inode table if
// they lie in the group, and the tail bits. Returns false when the base
// metadata does not fit in a bitmap.
bool build_uninit_block_bitmap(const Geometry &g, uint32_t group, const GroupDesc &d, uint8_t *bitmap);

} // namespace zid4img
