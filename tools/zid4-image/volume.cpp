/*
 * Turns a raw superblock into a checked Geometry and answers layout and checksum questions from
 * it. geometry_from_super() reads the fields, calls finish() to derive counts and the checksum
 * seed, and then rejects inconsistent values. The layout methods work out from those numbers where
 * superblock copies and descriptor blocks lie in a group, and the checksum methods mostly start
 * from the shared csum_seed. The remaining functions convert descriptors, inodes and times between
 * disk bytes and host values, and build the block bitmap of a group whose bitmap is not
 * initialised.
 */
#include "volume.h"

#include <algorithm>

#include "checksum.h"

namespace zid4img {

// Needs the raw fields to be set first. It runs before geometry_from_super() has checked them, so
// each divisor that may be zero is tested and gives a count of 0 instead.
void Geometry::finish()
{
	block_size = 1024u << log_block_size;
	// The comparison keeps the shift from going negative when the cluster size is below the block
	// size; geometry_from_super() rejects that case afterwards.
	if (bigalloc() && log_cluster_size >= log_block_size) {
		cluster_bits = log_cluster_size - log_block_size;
		cluster_ratio = 1u << cluster_bits;
	} else {
		cluster_bits = 0;
		cluster_ratio = 1;
	}
	// Rounds up so that a short last group counts. With 49152 blocks, first data block 1 and 2048
	// blocks per group, (49151 + 2047) / 2048 gives 24.
	groups = blocks_per_group && blocks_count > first_data_block
			 ? (uint32_t)((blocks_count - first_data_block + blocks_per_group - 1) / blocks_per_group)
			 : 0;
	desc_per_block = desc_size ? block_size / desc_size : 0;
	// Rounds up as well: 24 groups with 16 descriptors per block need 2 descriptor blocks.
	gdb_count = desc_per_block ? (groups + desc_per_block - 1) / desc_per_block : 0;
	inodes_per_block = inode_size ? block_size / inode_size : 0;
	itb_per_group = inodes_per_block ? inodes_per_group / inodes_per_block : 0;
	// A stored seed wins over the UUID, so crc32c metadata checksums then do not depend on the
	// UUID.
	if (incompat & ZID4_FEATURE_INCOMPAT_CSUM_SEED)
		csum_seed = checksum_seed_field;
	else if (metadata_csum() || (incompat & ZID4_FEATURE_INCOMPAT_EA_INODE))
		csum_seed = crc32c(0xFFFFFFFF, uuid, 16);
	else
		csum_seed = 0;
	hash_unsigned = 0;
	if (dir_index() && !(sb_flags & ZID4_FLAGS_SIGNED_HASH))
		hash_unsigned = 3;
}

uint64_t Geometry::group_blocks(uint32_t g) const
{
	// The last group takes what is left: of 49151 blocks in groups of 2048, group 23 holds 2047.
	if (g + 1 == groups)
		return blocks_count - group_first_block(g);
	return blocks_per_group;
}

// Rounds up, so a cluster that is cut off by the end of the file system still counts.
uint32_t Geometry::clusters_in_group(uint32_t g) const
{
	return (uint32_t)((group_blocks(g) + cluster_ratio - 1) >> cluster_bits);
}

// True for base, base squared and so on, but not for 1, which is below the base. For 45 and base 3
// the division stops at 5, so the result is false.
static bool power_of(uint32_t n, uint32_t base)
{
	if (n < base)
		return false;
	while (n % base == 0 && n > 1)
		n /= base;
	return n == 1;
}

// The tests go in order of precedence. With sparse_super2 just the two listed groups hold backups;
// without either sparse feature every group does. Otherwise the holders are 0, 1 and the powers of
// 3, 5 and 7, so among 24 groups they are 0, 1, 3, 5, 7 and 9.
bool Geometry::has_super(uint32_t g) const
{
	if (g == 0)
		return true;
	if (compat & ZID4_FEATURE_COMPAT_SPARSE_SUPER2)
		return g == backup_bgs[0] || g == backup_bgs[1];
	if (g == 1 || !(ro_compat & ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return true;
	// Powers of 3, 5 and 7 are odd, so even groups need no division.
	if (!(g & 1))
		return false;
	return power_of(g, 3) || power_of(g, 5) || power_of(g, 7);
}

// Counts the descriptor blocks in a group. In the classic layout each group with a superblock
// carries the whole table, or its first first_meta_bg blocks if meta_bg is on.
uint32_t Geometry::num_gdb(uint32_t g) const
{
	uint32_t metagroup = desc_per_block ? g / desc_per_block : 0;
	if (!meta_bg() || metagroup < first_meta_bg) {
		if (!has_super(g))
			return 0;
		return meta_bg() ? first_meta_bg : gdb_count;
	}
	// A meta group keeps its single descriptor block in its first, second and last group. With 16
	// descriptors per block, meta group 1 has copies in groups 16, 17 and 31.
	uint32_t first = metagroup * desc_per_block;
	return (g == first || g == first + 1 || g == first + desc_per_block - 1) ? 1 : 0;
}

uint32_t Geometry::num_base_meta_blocks(uint32_t g) const
{
	uint32_t num = has_super(g) ? 1 : 0;
	// In the classic part descriptors and reserved blocks come only with a superblock. In the
	// meta_bg part a group may hold a descriptor block without one, and nothing is reserved.
	if (!meta_bg() || g < first_meta_bg * desc_per_block) {
		if (num)
			num += num_gdb(g) + reserved_gdt_blocks;
	} else {
		num += num_gdb(g);
	}
	return num;
}

// Gives the block of the primary copy of descriptor block nr, which is an index of descriptor
// blocks and not of groups. Classic ones follow the superblock in a row.
uint64_t Geometry::descriptor_loc(uint32_t nr) const
{
	uint64_t sb = superblock_block();
	if (!meta_bg() || nr < first_meta_bg)
		return sb + nr + 1;
	// The first group of the meta group holds it, after the superblock if there is one. With 16
	// descriptors per block, nr 2 lies in group 32.
	uint32_t bg = nr * desc_per_block;
	uint64_t b = group_first_block(bg) + (has_super(bg) ? 1 : 0);
	// With 1 KiB blocks counted from 0, the superblock is in block 1, not in the group's first
	// block, so the descriptors move one block further.
	if (block_size == 1024 && nr == 0 && first_data_block == 0)
		b++;
	return b;
}

// Lists the runs at the start of a group in block order. The bitmaps and the inode table are not
// among them, since their places come from the descriptor.
std::vector<Geometry::FixedRun> Geometry::fixed_runs(uint32_t g) const
{
	std::vector<FixedRun> out;
	uint64_t first = group_first_block(g);
	uint64_t at = first;
	if (has_super(g)) {
		// Group 0 of a 1 KiB-block file system that starts at block 0
		// (clusters) has the boot block before the superblock.
		uint64_t sb = g == 0 ? std::max<uint64_t>(superblock_block(), first) : first;
		if (sb > first)
			out.push_back({first, sb - first, FIXED_BOOT});
		out.push_back({sb, 1, FIXED_SUPER});
		at = sb + 1;
	}
	uint32_t gdb = num_gdb(g);
	if (gdb)
		out.push_back({at, gdb, FIXED_GDT});
	at += gdb;
	// Has to use the same condition as num_base_meta_blocks(), or the reserved blocks would be
	// listed in one and not counted in the other.
	bool classic = !meta_bg() || g < first_meta_bg * desc_per_block;
	if (classic && has_super(g) && reserved_gdt_blocks)
		out.push_back({at, reserved_gdt_blocks, FIXED_RESERVED});
	return out;
}

std::vector<uint32_t> Geometry::backup_groups() const
{
	std::vector<uint32_t> out;
	for (uint32_t g = 1; g < groups; g++)
		if (has_super(g))
			out.push_back(g);
	return out;
}

uint32_t Geometry::csum_bytes(uint32_t seed, const void *p, size_t n) const
{
	return crc32c(seed, p, n);
}

// The group number goes into the sum, so a descriptor copied to another group's slot does not
// match there. metadata_csum takes precedence over the older crc16 form, and without either the
// result is 0.
uint16_t Geometry::desc_csum(uint32_t group, const uint8_t *desc) const
{
	uint32_t size = is64() ? desc_size : ZID4_MIN_DESC_SIZE;
	if (metadata_csum()) {
		uint32_t c = crc32c_le32(csum_seed, group);
		c = crc32c(c, desc, 30);
		// The checksum's own two bytes at offset 30 are hashed as zeros, so the stored value does
		// not affect the result.
		c = crc32c_zeros(c, 2);
		if (size > 32)
			c = crc32c(c, desc + 32, size - 32);
		return (uint16_t)c;
	}
	if (gdt_csum()) {
		uint8_t gl[4];
		put_le32(gl, group);
		uint16_t c = crc16(0xFFFF, uuid, 16);
		c = crc16(c, gl, 4);
		// Unlike the crc32c form, this one leaves the checksum field out altogether instead of
		// hashing zeros in its place.
		c = crc16(c, desc, 30);
		if (is64() && size > 32)
			c = crc16(c, desc + 32, size - 32);
		return c;
	}
	return 0;
}

// Mixing in the generation gives a reused inode number a different seed once its generation
// changes.
uint32_t Geometry::inode_seed(uint32_t ino, uint32_t generation) const
{
	uint32_t c = crc32c_le32(csum_seed, ino);
	return crc32c_le32(c, generation);
}

// The low half of the checksum lies at byte 124 and the high half at byte 130, and both are hashed
// as zeros.
uint32_t Geometry::inode_csum(uint32_t ino, const uint8_t *raw) const
{
	uint32_t c = inode_seed(ino, le32(raw + ZOFF(zid4_inode, i_generation)));
	c = crc32c(c, raw, 124);
	c = crc32c_zeros(c, 2);
	c = crc32c(c, raw + 126, 2);
	if (inode_size > 128) {
		uint16_t extra = le16(raw + 128);
		c = crc32c(c, raw + 128, 2);
		// The field at 128 tells how many bytes past 128 are in use. It takes 4 to cover bytes 130
		// and 131; with less there is no high half, and those bytes are hashed as they stand.
		if (extra >= 4) {
			c = crc32c_zeros(c, 2);
			c = crc32c(c, raw + 132, inode_size - 132);
		} else {
			c = crc32c(c, raw + 130, inode_size - 130);
		}
	}
	return c;
}

// Call this after the last change to raw, since nearly the whole inode is covered. The old
// checksum need not be cleared, because inode_csum() reads it as zeros.
void Geometry::inode_csum_set(uint32_t ino, uint8_t *raw) const
{
	if (!metadata_csum() || creator_os != ZID4_OS_KORVU)
		return;
	uint32_t c = inode_csum(ino, raw);
	put_le16(raw + 124, c & 0xFFFF);
	if (inode_size > 128 && le16(raw + 128) >= 4)
		put_le16(raw + 130, c >> 16);
}

// Without metadata checksums or with another creator OS there is nothing to compare, so the inode
// passes. When the high half does not exist, just the low 16 bits are compared.
bool Geometry::inode_csum_ok(uint32_t ino, const uint8_t *raw) const
{
	if (!metadata_csum() || creator_os != ZID4_OS_KORVU)
		return true;
	uint32_t c = inode_csum(ino, raw);
	uint32_t stored = le16(raw + 124);
	if (inode_size > 128 && le16(raw + 128) >= 4)
		return (stored | (uint32_t)le16(raw + 130) << 16) == c;
	return stored == (c & 0xFFFF);
}

// The length is part of the result, so writer and reader must pass the same number of bytes, not
// simply the block size.
uint32_t Geometry::bitmap_csum(const uint8_t *bitmap, uint32_t bytes) const
{
	return crc32c(csum_seed, bitmap, bytes);
}

// Including the block number ties the sum to the place of the block. Bytes 16 to 19, the checksum
// itself, count as zeros.
uint32_t Geometry::xattr_block_csum(uint64_t block, const uint8_t *data) const
{
	uint32_t c = crc32c_le64(csum_seed, block);
	c = crc32c(c, data, 16);
	c = crc32c_zeros(c, 4);
	return crc32c(c, data + 20, block_size - 20);
}

// Covers the block up to the end of the count 8-byte entries in use, then the tail's first 4 bytes
// and zeros for its checksum. Entries beyond count can change without changing the sum.
uint32_t Geometry::dx_csum(uint32_t seed, const uint8_t *block, uint32_t count_offset, uint32_t count,
			   const uint8_t *tail) const
{
	uint32_t c = crc32c(seed, block, count_offset + count * 8);
	c = crc32c(c, tail, 4);
	return crc32c_zeros(c, 4);
}

// Leaves out the last 4 of the 1024 bytes, where the checksum is kept. It starts from a constant
// because csum_seed is itself derived from superblock fields.
uint32_t sb_checksum(const uint8_t *sb)
{
	return crc32c(0xFFFFFFFF, sb, 1020);
}

GroupDesc decode_desc(const Geometry &g, const uint8_t *raw)
{
	GroupDesc d;
	// Descriptors under 64 bytes have no high halves, and reading there would run into the next
	// descriptor. In a wide one, low 0x5000 and high 1 give block 0x100005000.
	bool wide = g.desc_size >= 64;
	d.block_bitmap = le32(raw + ZOFF(zid4_group_desc, bg_block_bitmap_lo));
	d.inode_bitmap = le32(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_lo));
	d.inode_table = le32(raw + ZOFF(zid4_group_desc, bg_inode_table_lo));
	d.free_clusters = le16(raw + ZOFF(zid4_group_desc, bg_free_blocks_count_lo));
	d.free_inodes = le16(raw + ZOFF(zid4_group_desc, bg_free_inodes_count_lo));
	d.used_dirs = le16(raw + ZOFF(zid4_group_desc, bg_used_dirs_count_lo));
	d.flags = le16(raw + ZOFF(zid4_group_desc, bg_flags));
	d.block_bitmap_csum = le16(raw + ZOFF(zid4_group_desc, bg_block_bitmap_csum_lo));
	d.inode_bitmap_csum = le16(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_csum_lo));
	d.itable_unused = le16(raw + ZOFF(zid4_group_desc, bg_itable_unused_lo));
	d.checksum = le16(raw + ZOFF(zid4_group_desc, bg_checksum));
	if (wide) {
		d.block_bitmap |= (uint64_t)le32(raw + ZOFF(zid4_group_desc, bg_block_bitmap_hi)) << 32;
		d.inode_bitmap |= (uint64_t)le32(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_hi)) << 32;
		d.inode_table |= (uint64_t)le32(raw + ZOFF(zid4_group_desc, bg_inode_table_hi)) << 32;
		d.free_clusters |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_free_blocks_count_hi)) << 16;
		d.free_inodes |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_free_inodes_count_hi)) << 16;
		d.used_dirs |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_used_dirs_count_hi)) << 16;
		d.itable_unused |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_itable_unused_hi)) << 16;
		d.block_bitmap_csum |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_block_bitmap_csum_hi)) << 16;
		d.inode_bitmap_csum |= (uint32_t)le16(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_csum_hi)) << 16;
	}
	return d;
}

// Does not write bg_checksum. The caller must compute it over the encoded bytes afterwards and
// store it, as the sum covers the fields set here.
void encode_desc(const Geometry &g, const GroupDesc &d, uint8_t *raw)
{
	bool wide = g.desc_size >= 64;
	put_le32(raw + ZOFF(zid4_group_desc, bg_block_bitmap_lo), (uint32_t)d.block_bitmap);
	put_le32(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_lo), (uint32_t)d.inode_bitmap);
	put_le32(raw + ZOFF(zid4_group_desc, bg_inode_table_lo), (uint32_t)d.inode_table);
	put_le16(raw + ZOFF(zid4_group_desc, bg_free_blocks_count_lo), d.free_clusters & 0xFFFF);
	put_le16(raw + ZOFF(zid4_group_desc, bg_free_inodes_count_lo), d.free_inodes & 0xFFFF);
	put_le16(raw + ZOFF(zid4_group_desc, bg_used_dirs_count_lo), d.used_dirs & 0xFFFF);
	put_le16(raw + ZOFF(zid4_group_desc, bg_flags), d.flags);
	put_le16(raw + ZOFF(zid4_group_desc, bg_block_bitmap_csum_lo), d.block_bitmap_csum & 0xFFFF);
	put_le16(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_csum_lo), d.inode_bitmap_csum & 0xFFFF);
	put_le16(raw + ZOFF(zid4_group_desc, bg_itable_unused_lo), d.itable_unused & 0xFFFF);
	if (wide) {
		put_le32(raw + ZOFF(zid4_group_desc, bg_block_bitmap_hi), (uint32_t)(d.block_bitmap >> 32));
		put_le32(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_hi), (uint32_t)(d.inode_bitmap >> 32));
		put_le32(raw + ZOFF(zid4_group_desc, bg_inode_table_hi), (uint32_t)(d.inode_table >> 32));
		put_le16(raw + ZOFF(zid4_group_desc, bg_free_blocks_count_hi), d.free_clusters >> 16);
		put_le16(raw + ZOFF(zid4_group_desc, bg_free_inodes_count_hi), d.free_inodes >> 16);
		put_le16(raw + ZOFF(zid4_group_desc, bg_used_dirs_count_hi), d.used_dirs >> 16);
		put_le16(raw + ZOFF(zid4_group_desc, bg_itable_unused_hi), d.itable_unused >> 16);
		put_le16(raw + ZOFF(zid4_group_desc, bg_block_bitmap_csum_hi), d.block_bitmap_csum >> 16);
		put_le16(raw + ZOFF(zid4_group_desc, bg_inode_bitmap_csum_hi), d.inode_bitmap_csum >> 16);
	}
}

// The first test is needed because 0 would pass the bit test.
static bool is_pow2(uint32_t v) { return v && !(v & (v - 1)); }

// Returns an empty string on success and otherwise the reason for the refusal. *out is written
// only at the end, so a failed call leaves the caller's geometry as it was.
std::string geometry_from_super(const uint8_t *sb, uint64_t device_size, Geometry *out)
{
	Geometry g;
	if (le16(sb + ZOFF(zid4_super_block, s_magic)) != ZID4_SUPER_MAGIC)
		return "bad magic number";
	g.log_block_size = le32(sb + ZOFF(zid4_super_block, s_log_block_size));
	g.log_cluster_size = le32(sb + ZOFF(zid4_super_block, s_log_cluster_size));
	// These two limits must come before finish(), which shifts by the values. They allow blocks up
	// to 64 KiB and keep the cluster shift well within 32 bits.
	if (g.log_block_size > 6)
		return "invalid log block size " + std::to_string(g.log_block_size);
	if (g.log_cluster_size > 20)
		return "invalid log cluster size " + std::to_string(g.log_cluster_size);
	g.compat = le32(sb + ZOFF(zid4_super_block, s_feature_compat));
	g.incompat = le32(sb + ZOFF(zid4_super_block, s_feature_incompat));
	g.ro_compat = le32(sb + ZOFF(zid4_super_block, s_feature_ro_compat));
	g.blocks_count = le32(sb + ZOFF(zid4_super_block, s_blocks_count_lo));
	if (g.is64())
		g.blocks_count |= (uint64_t)le32(sb + ZOFF(zid4_super_block, s_blocks_count_hi)) << 32;
	g.first_data_block = le32(sb + ZOFF(zid4_super_block, s_first_data_block));
	g.blocks_per_group = le32(sb + ZOFF(zid4_super_block, s_blocks_per_group));
	g.clusters_per_group = le32(sb + ZOFF(zid4_super_block, s_clusters_per_group));
	g.inodes_per_group = le32(sb + ZOFF(zid4_super_block, s_inodes_per_group));
	g.inodes_count = le32(sb + ZOFF(zid4_super_block, s_inodes_count));
	uint32_t rev = le32(sb + ZOFF(zid4_super_block, s_rev_level));
	// The old revision has a fixed inode size and first inode, so the superblock fields are not
	// consulted.
	if (rev == ZID4_GOOD_OLD_REV) {
		g.inode_size = ZID4_GOOD_OLD_INODE_SIZE;
		g.first_ino = ZID4_GOOD_OLD_FIRST_INO;
	} else {
		g.inode_size = le16(sb + ZOFF(zid4_super_block, s_inode_size));
		g.first_ino = le32(sb + ZOFF(zid4_super_block, s_first_ino));
	}
	g.desc_size = g.is64() ? le16(sb + ZOFF(zid4_super_block, s_desc_size)) : ZID4_MIN_DESC_SIZE;
	g.reserved_gdt_blocks = le16(sb + ZOFF(zid4_super_block, s_reserved_gdt_blocks));
	g.first_meta_bg = le32(sb + ZOFF(zid4_super_block, s_first_meta_bg));
	g.log_groups_per_flex = sb[ZOFF(zid4_super_block, s_log_groups_per_flex)];
	g.backup_bgs[0] = le32(sb + ZOFF(zid4_super_block, s_backup_bgs));
	g.backup_bgs[1] = le32(sb + ZOFF(zid4_super_block, s_backup_bgs) + 4);
	memcpy(g.uuid, sb + ZOFF(zid4_super_block, s_uuid), 16);
	g.checksum_seed_field = le32(sb + ZOFF(zid4_super_block, s_checksum_seed));
	for (int i = 0; i < 4; i++)
		g.hash_seed[i] = le32(sb + ZOFF(zid4_super_block, s_hash_seed) + 4 * i);
	g.def_hash_version = sb[ZOFF(zid4_super_block, s_def_hash_version)];
	g.sb_flags = le32(sb + ZOFF(zid4_super_block, s_flags));
	g.creator_os = le32(sb + ZOFF(zid4_super_block, s_creator_os));
	// The checks below use derived values such as block_size, inodes_per_block and groups, so this
	// has to come first.
	g.finish();

	uint32_t bs = g.block_size;
	if (g.bigalloc()) {
		if (g.log_cluster_size < g.log_block_size)
			return "cluster size smaller than block size";
		if (!g.extents())
			return "bigalloc without extents";
		if (g.first_data_block != 0)
			return "bigalloc file system with non-zero first data block";
	} else if (g.log_cluster_size != g.log_block_size) {
		return "cluster size differs from block size";
	}
	if (g.first_ino < ZID4_GOOD_OLD_FIRST_INO)
		return "invalid first inode " + std::to_string(g.first_ino);
	if (g.inode_size < 128 || !is_pow2(g.inode_size) || g.inode_size > bs)
		return "unsupported inode size " + std::to_string(g.inode_size);
	if (g.is64() && (g.desc_size < 64 || g.desc_size > 1024 || !is_pow2(g.desc_size)))
		return "unsupported descriptor size " + std::to_string(g.desc_size);
	if (!g.blocks_per_group || !g.inodes_per_block)
		return "no blocks per group";
	// One bitmap block has 8 * bs bits, which caps the inodes and, below, the clusters of a group:
	// 8192 with 1 KiB blocks.
	if (g.inodes_per_group < g.inodes_per_block || g.inodes_per_group > 8 * bs)
		return "invalid inodes per group " + std::to_string(g.inodes_per_group);
	if (g.clusters_per_group > 8 * bs)
		return "too many clusters per group";
	// The 64-bit product cannot wrap. As blocks_per_group is not 0 here, this also rules out 0
	// clusters per group.
	if ((uint64_t)g.clusters_per_group * g.cluster_ratio != g.blocks_per_group)
		return "blocks per group and clusters per group inconsistent";
	if (g.reserved_gdt_blocks > bs / 4)
		return "too many reserved descriptor blocks";
	if (g.first_data_block >= g.blocks_count)
		return "first data block beyond the end of the file system";
	// The superblock starts at byte 1024, which is block 1 with 1 KiB blocks. Counting from block
	// 0 is accepted there only if a cluster holds several blocks.
	if (g.first_data_block == 0 && g.log_block_size == 0 && g.cluster_ratio == 1)
		return "first data block is 0 with 1 KiB blocks";
	// Dividing the device size avoids multiplying a 64-bit block count that could overflow.
	if (device_size / bs < g.blocks_count)
		return "block count " + std::to_string(g.blocks_count) + " exceeds the device (" +
		       std::to_string(device_size / bs) + " blocks)";
	if ((uint64_t)g.groups * g.inodes_per_group != g.inodes_count)
		return "inode count " + std::to_string(g.inodes_count) + " is not groups x inodes per group";
	if (g.meta_bg() && g.first_meta_bg > g.gdb_count)
		return "first meta block group too large";
	if (g.def_hash_version >= DX_HASH_SIPHASH)
		return "invalid default hash version " + std::to_string(g.def_hash_version);
	// A shift of 32 or more is undefined for a 32-bit value, so a larger exponent is replaced by
	// 0, which means one group per flex group, instead of failing.
	if (g.flex_bg() && g.log_groups_per_flex > 31)
		g.log_groups_per_flex = 0;
	*out = g;
	return "";
}

DiskInode decode_inode(const Geometry &g, const uint8_t *raw)
{
	DiskInode d;
	d.mode = le16(raw + ZOFF(zid4_inode, i_mode));
	d.uid = le16(raw + ZOFF(zid4_inode, i_uid)) | (uint32_t)le16(raw + ZOFF(zid4_inode, osd2.korvu2.l_i_uid_high)) << 16;
	d.gid = le16(raw + ZOFF(zid4_inode, i_gid)) | (uint32_t)le16(raw + ZOFF(zid4_inode, osd2.korvu2.l_i_gid_high)) << 16;
	d.links = le16(raw + ZOFF(zid4_inode, i_links_count));
	d.flags = le32(raw + ZOFF(zid4_inode, i_flags));
	d.dtime = le32(raw + ZOFF(zid4_inode, i_dtime));
	d.generation = le32(raw + ZOFF(zid4_inode, i_generation));
	for (int i = 0; i < ZID4_N_BLOCKS; i++)
		d.block[i] = le32(raw + ZOFF(zid4_inode, i_block) + 4 * i);
	// The count is in 512-byte units unless the inode has the huge-file flag, when it is in file
	// system blocks. With 4 KiB blocks the shift is 2 + 10 - 9 = 3, so 5 blocks become 40 units.
	uint64_t blocks = le32(raw + ZOFF(zid4_inode, i_blocks_lo));
	if (g.huge_file()) {
		blocks |= (uint64_t)le16(raw + ZOFF(zid4_inode, osd2.korvu2.l_i_blocks_high)) << 32;
		if (d.has_flag(ZID4_INODE_HUGE_FILE))
			blocks <<= (g.log_block_size + 10 - 9);
	}
	d.blocks512 = blocks;
	d.file_acl = le32(raw + ZOFF(zid4_inode, i_file_acl_lo));
	if (g.is64())
		d.file_acl |= (uint64_t)le16(raw + ZOFF(zid4_inode, osd2.korvu2.l_i_file_acl_high)) << 32;
	d.size = le32(raw + ZOFF(zid4_inode, i_size_lo));
	// The high half is taken for regular files, and for other types when largedir is on; otherwise
	// the size stays at 32 bits.
	if ((d.mode & S_FMT) == S_REG || g.largedir())
		d.size |= (uint64_t)le32(raw + ZOFF(zid4_inode, i_size_high)) << 32;
	d.extra_isize = g.inode_size > 128 ? le16(raw + 128) : 0;
	// A field past byte 128 counts only if extra_isize reaches its end. With 28 the area ends at
	// 156, so the creation time with its extra part fits, but the project ID, ending at 160, does
	// not.
	auto fits = [&](uint32_t end) { return g.inode_size > 128 && 128u + d.extra_isize >= end && end <= g.inode_size; };
	d.ctime = decode_time(le32(raw + 12), fits(136) ? le32(raw + 132) : 0, fits(136), &d.ctime_ns);
	d.mtime = decode_time(le32(raw + 16), fits(140) ? le32(raw + 136) : 0, fits(140), &d.mtime_ns);
	d.atime = decode_time(le32(raw + 8), fits(144) ? le32(raw + 140) : 0, fits(144), &d.atime_ns);
	// The creation time lies wholly in the extra area, so its base and its extra part need
	// separate tests.
	if (fits(148))
		d.crtime = decode_time(le32(raw + 144), fits(152) ? le32(raw + 148) : 0, fits(152), &d.crtime_ns);
	if ((g.ro_compat & ZID4_FEATURE_RO_COMPAT_PROJECT) && fits(160))
		d.projid = le32(raw + 156);
	return d;
}

int64_t decode_time(uint32_t base, uint32_t extra, bool have_extra, uint32_t *ns)
{
	// The base is signed, so times before 1970 work. The low 2 bits of extra add multiples of 2^32
	// seconds and the other 30 bits are nanoseconds. For the year 2100, base -192522496 with extra
	// bits 1 gives 4102444800.
	int64_t sec = (int32_t)base;
	*ns = 0;
	if (have_extra) {
		if (extra & 3)
			sec += (int64_t)(extra & 3) << 32;
		*ns = extra >> 2;
	}
	return sec;
}

void encode_time(int64_t sec, uint32_t ns, uint32_t *base, uint32_t *extra)
{
	*base = (uint32_t)sec;
	// Subtracting the signed low half leaves the multiple of 2^32 that decode_time() adds back: 1
	// for 4102444800 and 0 for -1000. Two bits are kept, so times beyond that range wrap.
	int64_t hi = (sec - (int64_t)(int32_t)(uint32_t)sec) >> 32;
	*extra = (ns << 2) | ((uint32_t)hi & 3);
}

uint32_t xattr_entry_hash(const std::string &name, const std::string &value)
{
	uint32_t h = 0;
	// The bytes are taken as unsigned, since a signed char above 0x7F would set the upper bits of
	// the hash.
	for (unsigned char c : name)
		h = (h << 5 | h >> 27) ^ c;
	std::string v = value;
	// Zero padding fills the last word, so le32() does not read past the value. The value goes in
	// by 4-byte words with a rotation of 16, the name by bytes with a rotation of 5.
	v.resize(ZID4_XATTR_SIZE(v.size()), '\0');
	for (size_t i = 0; i < v.size(); i += 4)
		h = (h << 16 | h >> 16) ^ le32(v.data() + i);
	return h;
}

uint8_t file_type_of_mode(uint16_t mode)
{
	switch (mode & S_FMT) {
	case S_REG:
		return ZID4_FT_REG_FILE;
	case S_DIR:
		return ZID4_FT_DIR;
	case S_CHR:
		return ZID4_FT_CHRDEV;
	case S_BLK:
		return ZID4_FT_BLKDEV;
	case S_FIFO:
		return ZID4_FT_FIFO;
	case S_SOCK:
		return ZID4_FT_SOCK;
	case S_LNK:
		return ZID4_FT_SYMLINK;
	}
	return ZID4_FT_UNKNOWN;
}

// Rebuilds the bitmap from the geometry and the descriptor. The buffer must hold a full block, and
// false means that the leading metadata would not fit in it.
bool build_uninit_block_bitmap(const Geometry &g, uint32_t group, const GroupDesc &d, uint8_t *bitmap)
{
	memset(bitmap, 0, g.block_size);
	// Rounds up to clusters: with 4 blocks per cluster, 5 metadata blocks take 2 bits.
	uint32_t n = (g.num_base_meta_blocks(group) + g.cluster_ratio - 1) >> g.cluster_bits;
	if (n / 8 >= g.block_size)
		return false;
	for (uint32_t i = 0; i < n; i++)
		set_bit(bitmap, i);
	uint64_t start = g.group_first_block(group);
	uint64_t end = start + g.blocks_per_group; // exclusive
	// With flex_bg, a group's bitmaps and inode table may lie in another group, so blocks outside
	// this one are ignored. Blocks that share a cluster set the same bit.
	auto mark = [&](uint64_t b) {
		if (b >= start && b < end)
			set_bit(bitmap, (b - start) >> g.cluster_bits);
	};
	mark(d.block_bitmap);
	mark(d.inode_bitmap);
	for (uint64_t b = d.inode_table; b < d.inode_table + g.itb_per_group; b++)
		mark(b);
	// Bits past the group's last cluster are set so that they do not look free. A last group of
	// 2047 one-block clusters with 1 KiB blocks gets bits 2047 to 8191 set.
	for (uint64_t i = g.clusters_in_group(group); i < (uint64_t)g.block_size * 8; i++)
		set_bit(bitmap, i);
	return true;
}

} // namespace zid4img
