/*
 * zid4's superblock side: the superblock and group-descriptor checksums,
 * the descriptor accessors and where descriptor blocks live, and the
 * mount-time checks that refuse a superblock whose features, geometry or
 * descriptors this system cannot serve safely. Every refusal is reported
 * once through __zid4_msg; none of the checks writes to the device.
 */
#include <korvu/blkdev.h>
#include <korvu/crc16.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>
#include <crypto/hash.h>

#include "zid4.h"

/* --- checksums --- */

u32 zid4_chksum(struct zid4_sb_info *sbi, u32 crc, const void *address, unsigned int length)
{
	// No init or final step runs: the seed goes straight into the driver's context and the raw
	// running value is read back. That is what lets one call's result seed the next, so a checksum
	// can be built from separate pieces, as zid4_group_desc_csum does. s_chksum_driver must be set
	// before the first call.
	SHASH_DESC_ON_STACK(desc, sbi->s_chksum_driver);
	desc->tfm = sbi->s_chksum_driver;
	*(u32 *)shash_desc_ctx(desc) = crc;
	int err = crypto_shash_update(desc, (const u8 *)address, length);
	// Any u32 is a possible checksum, so a driver error could not be told apart from a result and
	// has to stop here.
	BUG_ON(err);
	return *(u32 *)shash_desc_ctx(desc);
}

static bool zid4_has_metadata_csum(struct super_block *sb)
{
	return ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM);
}

// Covers the bytes in front of s_checksum, so storing the result does not change what was summed.
// The seed is ~0, not s_csum_seed.
u32 zid4_superblock_csum(struct super_block *sb, struct zid4_super_block *es)
{
	return zid4_chksum(ZID4_SB(sb), ~0u, es, offsetof(struct zid4_super_block, s_checksum));
}

// Returns 1 for a match and also when the feature is off, 0 for a mismatch.
int zid4_superblock_csum_verify(struct super_block *sb, struct zid4_super_block *es)
{
	// The feature bit comes from the es passed in, not from sbi->s_es as in
	// zid4_superblock_csum_set.
	if (!ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
		return 1;
	return es->s_checksum == cpu_to_le32(zid4_superblock_csum(sb, es));
}

// Call it after the last change to the superblock, since a later change to a summed field makes
// the stored value stale. Does nothing without metadata_csum.
void zid4_superblock_csum_set(struct super_block *sb)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	if (zid4_has_metadata_csum(sb))
		es->s_checksum = cpu_to_le32(zid4_superblock_csum(sb, es));
}

// Metadata_csum takes precedence and gives the low half of the driver's checksum, gdt_csum gives a
// crc16, and with neither the result is 0. Both forms mix in the little-endian group number, so a
// descriptor copied into another group's slot does not normally verify.
u16 zid4_group_desc_csum(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const int offset = offsetof(struct zid4_group_desc, bg_checksum);
	__le32 le_group = cpu_to_le32(block_group);
	if (zid4_has_metadata_csum(sb)) {
		// Two zero bytes take the place of bg_checksum, so its stored value has no influence while
		// its length still counts. The crc16 form below leaves the field out altogether.
		u16 dummy = 0;
		u32 csum32 = zid4_chksum(sbi, sbi->s_csum_seed, &le_group, sizeof(le_group));
		csum32 = zid4_chksum(sbi, csum32, gdp, offset);
		csum32 = zid4_chksum(sbi, csum32, &dummy, sizeof(dummy));
		// A descriptor that ends at bg_checksum has no tail to add, and without this test the
		// length below would wrap around.
		if (sbi->s_desc_size > (unsigned)offset + sizeof(dummy))
			csum32 = zid4_chksum(sbi, csum32, (u8 *)gdp + offset + sizeof(dummy),
					     sbi->s_desc_size - offset - sizeof(dummy));
		return (u16)(csum32 & 0xFFFF);
	}
	if (!ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_GDT_CSUM))
		return 0;
	// The UUID ties the sum to this file system, so descriptors from another one do not normally
	// match.
	u16 crc = crc16(~0, sbi->s_es->s_uuid, sizeof(sbi->s_es->s_uuid));
	crc = crc16(crc, (u8 *)&le_group, sizeof(le_group));
	crc = crc16(crc, (u8 *)gdp, offset);
	unsigned int after = offset + sizeof(gdp->bg_checksum);
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_64BIT) && after < sbi->s_desc_size)
		crc = crc16(crc, (u8 *)gdp + after, sbi->s_desc_size - after);
	return crc;
}


// Returns 1 for a match or when descriptors carry no checksum, 0 for a mismatch. The descriptor is
// not changed.
int zid4_group_desc_csum_verify(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp)
{
	if (zid4_has_group_desc_csum(sb) && gdp->bg_checksum != cpu_to_le16(zid4_group_desc_csum(sb, block_group, gdp)))
		return 0;
	return 1;
}

// Must follow the last change to the descriptor, or the next zid4_group_desc_csum_verify on it can
// fail.
void zid4_group_desc_csum_set(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp)
{
	if (zid4_has_group_desc_csum(sb))
		gdp->bg_checksum = cpu_to_le16(zid4_group_desc_csum(sb, block_group, gdp));
}

/* --- descriptors --- */

static zid4_fsblk_t desc_block(struct super_block *sb, __le32 lo, __le32 hi)
{
	// The high half counts only when descriptors are large enough for the 64-bit layout; otherwise
	// it is ignored. For example, lo 0x10 and hi 1 give 0x100000010 with large descriptors and
	// 0x10 with small ones.
	return le32_to_cpu(lo) |
	       (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT ? (zid4_fsblk_t)le32_to_cpu(hi) << 32 : 0);
}

zid4_fsblk_t zid4_block_bitmap(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_block(sb, bg->bg_block_bitmap_lo, bg->bg_block_bitmap_hi);
}

zid4_fsblk_t zid4_inode_bitmap(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_block(sb, bg->bg_inode_bitmap_lo, bg->bg_inode_bitmap_hi);
}

// Gives the first block of the table, which runs on for s_itb_per_group blocks.
zid4_fsblk_t zid4_inode_table(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_block(sb, bg->bg_inode_table_lo, bg->bg_inode_table_hi);
}

// Here the 64BIT feature bit decides whether the high half counts, not the descriptor size as in
// desc_block, so this works before s_desc_size is set.
zid4_fsblk_t zid4_blocks_count(struct zid4_super_block *es)
{
	return le32_to_cpu(es->s_blocks_count_lo) |
	       (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT) ? (zid4_fsblk_t)le32_to_cpu(es->s_blocks_count_hi) << 32
								  : 0);
}

zid4_fsblk_t zid4_r_blocks_count(struct zid4_super_block *es)
{
	return le32_to_cpu(es->s_r_blocks_count_lo) |
	       (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT) ? (zid4_fsblk_t)le32_to_cpu(es->s_r_blocks_count_hi) << 32
								  : 0);
}

// The result points into the buffer's data, and no reference is taken for the caller, either on it
// or on *bh. Both stay usable while s_group_desc holds its references, so the caller must not
// release the buffer. On failure it returns null and leaves *bh untouched.
struct zid4_group_desc *zid4_get_group_desc(struct super_block *sb, zid4_group_t block_group, struct buffer_head **bh)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (block_group >= sbi->s_groups_count) {
		zid4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", block_group,
			   sbi->s_groups_count);
		return nullptr;
	}
	// Shift and mask stand in for division and remainder, which needs s_desc_per_block to be a
	// power of two. With 64 descriptors per block (6 bits), group 130 is in descriptor block 2 at
	// index 2.
	unsigned int group_desc = block_group >> sbi->s_desc_per_block_bits;
	unsigned int offset = block_group & (sbi->s_desc_per_block - 1);
	// The read lock covers the fetch from the pointer array, which could be replaced; the buffer
	// itself is kept alive by the reference the array holds.
	rcu_read_lock();
	struct buffer_head *bh_p = rcu_dereference(sbi->s_group_desc)[group_desc];
	rcu_read_unlock();
	// The array starts zeroed, so a slot that zid4_group_desc_init has not filled yet shows up as
	// null.
	if (!bh_p) {
		zid4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", block_group,
			   group_desc, offset);
		return nullptr;
	}
	if (bh)
		*bh = bh_p;
	return (struct zid4_group_desc *)(bh_p->b_data + offset * sbi->s_desc_size);
}

// Tells whether a is b to the power of one or more, by dividing until a equals b or a remainder
// appears. 49 with 7 goes to 7 and succeeds; 45 with 3 goes to 15, then 5, and fails. The value 1
// yields false, so the caller handles group 1 itself.
static bool test_root(zid4_group_t a, zid4_group_t b)
{
	for (;;) {
		if (a < b)
			return false;
		if (a == b)
			return true;
		if (a % b)
			return false;
		a /= b;
	}
}

int zid4_bg_has_super(struct super_block *sb, zid4_group_t group)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	if (group == 0)
		return 1;
	// Sparse_super2 names at most two backup groups and overrides the rule below. An entry of 0
	// adds nothing, because group 0 has already returned.
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_SPARSE_SUPER2))
		return group == le32_to_cpu(es->s_backup_bgs[0]) || group == le32_to_cpu(es->s_backup_bgs[1]);
	if (group <= 1 || !ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return 1;
	// Powers of 3, 5 and 7 are odd, so even groups need no division. With sparse_super the holders
	// are 0, 1, 3, 5, 7, 9, 25, 27, 49 and so on.
	if (!(group & 1))
		return 0;
	return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

// Counts the descriptor blocks stored in one group. Without meta_bg the answer depends on
// s_gdb_count, which must therefore be set first.
unsigned long zid4_bg_num_gdb(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned long metagroup = group / sbi->s_desc_per_block;
	unsigned long first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);
	// The classic layout: each group with a superblock copy also carries the table. With meta_bg
	// that holds just for the metagroups below s_first_meta_bg, and the copied table is that many
	// blocks long.
	if (!ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_META_BG) || metagroup < first_meta_bg) {
		if (!zid4_bg_has_super(sb, group))
			return 0;
		return ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_META_BG) ? first_meta_bg : sbi->s_gdb_count;
	}
	// A metagroup is the set of groups described by one descriptor block, and that block is kept
	// in its first, second and last group. With 64 descriptors per block, metagroup 2 spans groups
	// 128 to 191 and the copies are in 128, 129 and 191.
	unsigned long first = metagroup * sbi->s_desc_per_block;
	unsigned long last = first + sbi->s_desc_per_block - 1;
	return (group == first || group == first + 1 || group == last) ? 1 : 0;
}

zid4_fsblk_t descriptor_loc(struct super_block *sb, zid4_fsblk_t logical_sb_block, int nr)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	// Classic descriptor blocks directly follow the superblock: with the superblock in block 0,
	// descriptor block 2 is block 3.
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_META_BG) || (unsigned)nr < le32_to_cpu(es->s_first_meta_bg))
		return logical_sb_block + nr + 1;
	// Under meta_bg, descriptor block nr sits at the start of the first group it describes, after
	// the superblock copy if there is one. With 64 descriptors per block, 32768 blocks per group
	// and first data block 0, nr 2 means group 128 and block 4194304; under sparse_super that
	// group has no copy, so nothing is added.
	zid4_group_t bg = sbi->s_desc_per_block * nr;
	zid4_fsblk_t first = (zid4_fsblk_t)bg * sbi->s_blocks_per_group + le32_to_cpu(es->s_first_data_block);
	int has_super = zid4_bg_has_super(sb, bg) ? 1 : 0;
	/* A 1K-block file system whose first data block is 0 keeps its
	 * first descriptor block one further on. */
	if (sb->s_blocksize == 1024 && nr == 0 && le32_to_cpu(es->s_first_data_block) == 0)
		has_super++;
	return first + has_super;
}

/* --- mount-time checks --- */

int zid4_feature_set_ok(struct super_block *sb, int readonly)
{
	// Returns 1 to accept and 0 to refuse, unlike the checks below that return 0 or a negative
	// errno.
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	u32 incompat = le32_to_cpu(es->s_feature_incompat), ro = le32_to_cpu(es->s_feature_ro_compat);
	// An unknown incompat bit means the layout may be misread, so it refuses even a read-only
	// mount. Unknown ro_compat bits matter just for writing and are tested after the readonly
	// return.
	if (incompat & ~(u32)ZID4_FEATURE_INCOMPAT_SUPP) {
		zid4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
			 incompat & ~(u32)ZID4_FEATURE_INCOMPAT_SUPP);
		return 0;
	}
	if (readonly)
		return 1;
	// This feature turns a writable request into a read-only mount instead of refusing it. Callers
	// must look at SB_RDONLY again afterwards, and the write-related checks below are skipped.
	if (ro & ZID4_FEATURE_RO_COMPAT_READONLY) {
		zid4_msg(sb, KERN_INFO, "filesystem is read-only");
		sb->s_flags |= SB_RDONLY;
		return 1;
	}
	if (ro & ~(u32)ZID4_FEATURE_RO_COMPAT_SUPP) {
		zid4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
			 ro & ~(u32)ZID4_FEATURE_RO_COMPAT_SUPP);
		return 0;
	}
	if ((ro & ZID4_FEATURE_RO_COMPAT_BIGALLOC) && !(incompat & ZID4_FEATURE_INCOMPAT_EXTENTS)) {
		zid4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
		return 0;
	}
	if ((ro & ZID4_FEATURE_RO_COMPAT_BIGALLOC) && es->s_first_data_block) {
		zid4_msg(sb, KERN_WARNING, "bad geometry: bigalloc file system with non-zero first_data_block\n");
		return 0;
	}
	return 1;
}

int zid4_check_journal_data_mode(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if ((sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_JOURNAL_DATA) {
		printk_once(KERN_WARNING "ZID4-fs: Warning: mounting with data=journal disables delayed allocation, "
					 "dioread_nolock, O_DIRECT and fast_commit support!\n");
		sbi->s_mount_opt &= ~ZID4_MOUNT_DIOREAD_NOLOCK;
		sbi->s_mount_opt2 &= ~ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
		// Delalloc the user asked for is a conflict and refuses the mount; delalloc that is merely
		// on by default is dropped quietly further down.
		if (sbi->s_mount_opt2 & ZID4_MOUNT2_EXPLICIT_DELALLOC) {
			zid4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
			return -EINVAL;
		}
		if (sbi->s_mount_opt & ZID4_MOUNT_DAX_ALWAYS) {
			zid4_msg(sb, KERN_ERR, "can't mount with both data=journal and dax");
			return -EINVAL;
		}
		if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_ENCRYPT))
			zid4_msg(sb, KERN_WARNING, "encrypted files will use data=ordered instead of data journaling mode");
		sbi->s_mount_opt &= ~ZID4_MOUNT_DELALLOC;
	} else {
		// Cgroup writeback is enabled just for the modes other than data=journal.
		sb->s_iflags |= SB_I_CGROUPWB;
	}
	if (sbi->s_mount_opt & ZID4_MOUNT_POSIX_ACL)
		sb->s_flags |= SB_POSIXACL;
	else
		sb->s_flags &= ~SB_POSIXACL;
	return 0;
}

/* A mount through the zid2 or zid3 type is held to that type's features. */
static int zid4_check_type_features(struct super_block *sb, struct zid4_super_block *es, int silent)
{
	bool zid2 = sb->s_type == &zid2_fs_type, zid3 = sb->s_type == &zid3_fs_type;
	if (!zid2 && !zid3)
		return 0;
	// Each mask lists the bits the older type accepts: incompat bit 0x4 passes as zid3 but not as
	// zid2. Extra ro_compat bits are tolerated on a read-only mount, and zid3 also requires a
	// journal.
	u32 incompat = le32_to_cpu(es->s_feature_incompat), ro = le32_to_cpu(es->s_feature_ro_compat);
	bool ro_ok = (sb->s_flags & SB_RDONLY) || !(ro & ~0x7u);
	bool ok = zid2 ? !(incompat & ~0x12u) && ro_ok
		       : !(incompat & ~0x16u) && ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && ro_ok;
	if (ok) {
		zid4_msg(sb, KERN_INFO, "mounting %s file system using the zid4 subsystem", zid2 ? "zid2" : "zid3");
		return 0;
	}
	// A silent mount stays quiet if zid4 itself could serve the features. If it could not,
	// zid4_feature_set_ok prints its reason and this message follows. The result is -EINVAL in
	// each case.
	if (!silent || !zid4_feature_set_ok(sb, (sb->s_flags & SB_RDONLY)))
		zid4_msg(sb, KERN_ERR, "couldn't mount as %s due to feature incompatibilities", zid2 ? "zid2" : "zid3");
	return -EINVAL;
}

int zid4_check_feature_compatibility(struct super_block *sb, struct zid4_super_block *es, int silent)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (le32_to_cpu(es->s_rev_level) == ZID4_GOOD_OLD_REV &&
	    (es->s_feature_compat || es->s_feature_incompat || es->s_feature_ro_compat))
		zid4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running fsck is recommended");
	if (le32_to_cpu(es->s_creator_os) == ZID4_OS_HURD) {
		sbi->s_mount_opt2 |= ZID4_MOUNT2_HURD_COMPAT;
		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT)) {
			zid4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
			return -EINVAL;
		}
		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_EA_INODE)) {
			zid4_msg(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
			return -EINVAL;
		}
	}
	// Runs before zid4_feature_set_ok, which may set SB_RDONLY; the type check should see the flag
	// as the mount asked for it.
	int err = zid4_check_type_features(sb, es, silent);
	if (err)
		return err;
	if (!zid4_feature_set_ok(sb, (sb->s_flags & SB_RDONLY)))
		return -EINVAL;
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_ENCRYPT) && es->s_encryption_level) {
		zid4_msg(sb, KERN_ERR, "Unsupported encryption level %d", es->s_encryption_level);
		return -EINVAL;
	}
	return 0;
}

// Largest size in bytes of a file mapped through 12 direct blocks and single, double and triple
// indirect blocks. The inode's block count includes the indirect blocks, so they must fit under
// the same limit as the data.
static loff_t zid4_max_bitmap_size(int bits, bool huge)
{
	u64 ppb = 1ull << (bits - 2);
	// The limit is in file system blocks: a 48-bit count with huge_file, otherwise a 32-bit count
	// of 512-byte sectors. For 4K blocks the latter is 4294967295 >> 3 = 536870911.
	u64 upper_limit = huge ? (1ull << 48) - 1 : (~0u >> (bits - 9));
	u64 res = 12 + ppb + ppb * ppb + ppb * ppb * ppb;
	// A full tree needs 1 single, 1 + ppb double and 1 + ppb + ppb * ppb triple indirect blocks.
	// For 4K blocks (ppb 1024) data and tree total 1075842063 blocks, which fits the 48-bit limit,
	// so the mapping is what bounds the size.
	u64 meta_blocks = 3 + 2 * ppb + ppb * ppb;
	if (res + meta_blocks <= upper_limit)
		return (loff_t)(res << bits);
	res = upper_limit;
	upper_limit -= 12 + ppb;
	// The limit runs out inside the double indirect range, as with 64K blocks and no huge_file.
	// The 2 stands for the single indirect block and the top double one.
	if (upper_limit < ppb * ppb) {
		meta_blocks = 2 + DIV_ROUND_UP(upper_limit, ppb);
		res -= meta_blocks;
		return (loff_t)(res << bits);
	}
	// v is what is left for the triple indirect range. For 4K blocks without huge_file it is
	// 535821299, giving 3 + 1024 + 523263 + 511 = 524801 tree blocks and 536346110 data blocks.
	u64 v = upper_limit - ppb * ppb;
	meta_blocks = 3 + ppb + DIV_ROUND_UP(v, ppb) + DIV_ROUND_UP(v, ppb * ppb);
	res -= meta_blocks;
	return (loff_t)(res << bits);
}

// Limits a file to 32-bit block numbers, or without huge_file to a 32-bit count of 512-byte
// sectors. With 4K blocks that is 17592186040320 or 2199023251456 bytes.
static loff_t zid4_max_size(int blkbits, bool huge)
{
	u64 upper_limit = ~0u;
	if (!huge)
		upper_limit = ~0u >> (blkbits - 9);
	return (loff_t)(upper_limit << blkbits);
}

// Fills in the per-group sizes that the later checks and descriptor lookups divide and shift by.
// s_es, s_inode_size and the block size must be set already.
int zid4_block_group_meta_init(struct super_block *sb, int silent)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	bool huge = ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_HUGE_FILE);
	sbi->s_bitmap_maxbytes = zid4_max_bitmap_size(sb->s_blocksize_bits, huge);
	sb->s_maxbytes = zid4_max_size(sb->s_blocksize_bits, huge);
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT)) {
		sbi->s_desc_size = le16_to_cpu(es->s_desc_size);
		// The power-of-two rule is what makes the shift and mask in zid4_get_group_desc valid.
		if (sbi->s_desc_size < ZID4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > ZID4_MAX_DESC_SIZE ||
		    (sbi->s_desc_size & (sbi->s_desc_size - 1))) {
			zid4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", sbi->s_desc_size);
			return -EINVAL;
		}
	} else {
		sbi->s_desc_size = ZID4_MIN_DESC_SIZE;
	}
	sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
	sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
	sbi->s_inodes_per_block = sbi->s_inode_size ? sb->s_blocksize / sbi->s_inode_size : 0;
	// Both values are divisors later, here and in zid4_check_geometry, so zero has to be refused
	// now. An inode size larger than the block also gives 0 inodes per block.
	if (sbi->s_inodes_per_block == 0 || sbi->s_blocks_per_group == 0) {
		if (!silent)
			zid4_msg(sb, KERN_ERR, "VFS: Can't find zid4 filesystem");
		return -EINVAL;
	}
	// The inodes must fill at least one table block and fit the bits of a one-block bitmap, which
	// is 32768 inodes for 4K blocks.
	if (sbi->s_inodes_per_group < sbi->s_inodes_per_block || sbi->s_inodes_per_group > sb->s_blocksize * 8) {
		zid4_msg(sb, KERN_ERR, "invalid inodes per group: %lu\n", sbi->s_inodes_per_group);
		return -EINVAL;
	}
	// With 256-byte inodes in 4K blocks there are 16 per block, so 8192 inodes take 512 table
	// blocks.
	sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
	sbi->s_desc_per_block = sb->s_blocksize / sbi->s_desc_size;
	// The replay bit is masked out so that a value found on disk cannot turn it on in memory.
	sbi->s_mount_state = le16_to_cpu(es->s_state) & ~ZID4_FC_REPLAY;
	sbi->s_addr_per_block_bits = ilog2(sb->s_blocksize / 4);
	sbi->s_desc_per_block_bits = ilog2(sbi->s_desc_per_block);
	return 0;
}

int zid4_hash_info_init(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	sbi->s_def_hash_version = es->s_def_hash_version;
	if (sbi->s_def_hash_version > DX_HASH_SIPHASH) {
		zid4_msg(sb, KERN_ERR, "Invalid default hash set in the superblock");
		return -EINVAL;
	}
	if (sbi->s_def_hash_version == DX_HASH_SIPHASH) {
		zid4_msg(sb, KERN_ERR, "SIPHASH is not a valid default hash value");
		return -EINVAL;
	}
	for (int i = 0; i < 4; i++)
		sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_DIR_INDEX)) {
		u32 flags = le32_to_cpu(es->s_flags);
		// If both flags are set, unsigned wins; if just the signed flag is set, s_hash_unsigned is
		// left as it was.
		if (flags & ZID4_FLAGS_UNSIGNED_HASH) {
			sbi->s_hash_unsigned = 3;
		} else if (!(flags & ZID4_FLAGS_SIGNED_HASH)) {
			// With neither flag recorded, unsigned is chosen and, on a writable mount, noted in
			// the in-memory superblock so that a later mount can make the same choice once it has
			// been written out.
			sbi->s_hash_unsigned = 3;
			if (!(sb->s_flags & SB_RDONLY))
				es->s_flags |= cpu_to_le32(ZID4_FLAGS_UNSIGNED_HASH);
		}
	}
	return 0;
}

// Needs s_blocks_per_group from zid4_block_group_meta_init, and sets the s_cluster_ratio that
// zid4_check_geometry reads.
int zid4_handle_clustersize(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	int clustersize = 1024 << le32_to_cpu(es->s_log_cluster_size);
	if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_BIGALLOC)) {
		if ((unsigned long)clustersize < sb->s_blocksize) {
			zid4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)", clustersize,
				 sb->s_blocksize);
			return -EINVAL;
		}
		// For 64K clusters and 4K blocks the logs are 6 and 2, so s_cluster_bits is 4 and the
		// ratio is 16.
		sbi->s_cluster_bits = le32_to_cpu(es->s_log_cluster_size) - le32_to_cpu(es->s_log_block_size);
	} else {
		if ((unsigned long)clustersize != sb->s_blocksize) {
			zid4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)", clustersize,
				 sb->s_blocksize);
			return -EINVAL;
		}
		if (sbi->s_blocks_per_group > sb->s_blocksize * 8) {
			zid4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", sbi->s_blocks_per_group);
			return -EINVAL;
		}
		sbi->s_cluster_bits = 0;
	}
	sbi->s_clusters_per_group = le32_to_cpu(es->s_clusters_per_group);
	// The block bitmap is one block with a bit per cluster, so this bounds the group whatever the
	// cluster size.
	if (sbi->s_clusters_per_group > sb->s_blocksize * 8) {
		zid4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", sbi->s_clusters_per_group);
		return -EINVAL;
	}
	// With a ratio of 16, 32768 clusters per group must go with exactly 524288 blocks per group.
	if (sbi->s_blocks_per_group != sbi->s_clusters_per_group * (clustersize / sb->s_blocksize)) {
		zid4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
			 sbi->s_blocks_per_group, sbi->s_clusters_per_group);
		return -EINVAL;
	}
	sbi->s_cluster_ratio = clustersize / sb->s_blocksize;
	// True when the bitmap is used to its last bit: 32768 clusters of 64K on 4K blocks give 524288
	// blocks, which equals 65536 * 8.
	if (sbi->s_blocks_per_group == (unsigned long)clustersize * 8)
		sbi->s_mount_opt2 |= ZID4_MOUNT2_STD_GROUP_SIZE;
	return 0;
}

int zid4_check_geometry(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (le16_to_cpu(es->s_reserved_gdt_blocks) > sb->s_blocksize / 4) {
		zid4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d",
			 le16_to_cpu(es->s_reserved_gdt_blocks));
		return -EINVAL;
	}
	zid4_fsblk_t blocks_count = zid4_blocks_count(es);
	int err = generic_check_addressable(sb->s_blocksize_bits, blocks_count);
	if (err) {
		zid4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
		return err;
	}
	// Converts 512-byte sectors to blocks. A device size of 0 skips the comparison.
	u64 dev_blocks = bdev_nr_sectors(sb->s_bdev) >> (sb->s_blocksize_bits - 9);
	if (dev_blocks && dev_blocks < blocks_count) {
		zid4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
			 blocks_count, dev_blocks);
		return -EINVAL;
	}
	u32 first_data_block = le32_to_cpu(es->s_first_data_block);
	// Also keeps the subtraction in the group count below from wrapping.
	if (first_data_block >= blocks_count) {
		zid4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
			 first_data_block, blocks_count);
		return -EINVAL;
	}
	if (first_data_block == 0 && es->s_log_block_size == 0 && sbi->s_cluster_ratio == 1) {
		zid4_msg(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
		return -EINVAL;
	}
	// Rounds up, so the last group may be short: 100000 blocks from block 0 at 32768 per group
	// make 4 groups.
	u64 groups = (blocks_count - first_data_block + sbi->s_blocks_per_group - 1) / sbi->s_blocks_per_group;
	// Leaves room for zid4_group_desc_init to round the count up to whole descriptor blocks
	// without passing 32 bits.
	if (groups > (1ull << 32) - sbi->s_desc_per_block) {
		zid4_msg(sb, KERN_WARNING,
			 "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
			 groups, blocks_count, first_data_block, sbi->s_blocks_per_group);
		return -EINVAL;
	}
	sbi->s_groups_count = (zid4_group_t)groups;
	// Caps the count at the groups lying wholly within 32-bit block numbers, 131071 at 32768
	// blocks per group.
	sbi->s_blockfile_groups = (zid4_group_t)(groups < 0xFFFFFFFFu / sbi->s_blocks_per_group ? groups : 0xFFFFFFFFu / sbi->s_blocks_per_group);
	// The product is 64 bits wide, so an oversized count cannot wrap round and match the 32-bit
	// field by chance.
	if (groups * sbi->s_inodes_per_group != le32_to_cpu(es->s_inodes_count)) {
		zid4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", le32_to_cpu(es->s_inodes_count),
			 (unsigned long long)(groups * sbi->s_inodes_per_group));
		return -EINVAL;
	}
	return 0;
}

/* Checks one descriptor's block (or, for the inode table, its first and
 * last block) against the superblock, the descriptor blocks and its
 * group; false refuses the mount. */
static bool check_desc_block(struct super_block *sb, const char *what, zid4_group_t i, zid4_fsblk_t block,
			     zid4_fsblk_t end, zid4_fsblk_t sb_block, zid4_fsblk_t last_bg_block, zid4_fsblk_t first,
			     zid4_fsblk_t last)
{
	if (block == sb_block) {
		zid4_msg(sb, KERN_ERR, "zid4_check_descriptors: %s for group %u overlaps superblock", what, i);
		// Overlaps are reported but tolerated on a read-only mount, where nothing is to be
		// allocated or rewritten. A block outside its allowed range, tested last, refuses the
		// mount either way.
		if (!(sb->s_flags & SB_RDONLY))
			return false;
	}
	if (block >= sb_block + 1 && block <= last_bg_block) {
		zid4_msg(sb, KERN_ERR, "zid4_check_descriptors: %s for group %u overlaps block group descriptors", what,
			 i);
		if (!(sb->s_flags & SB_RDONLY))
			return false;
	}
	if (block < first || end > last) {
		zid4_msg(sb, KERN_ERR, "zid4_check_descriptors: %s for group %u not in group (block %llu)!", what, i,
			 block);
		return false;
	}
	return true;
}

// Returns 1 if the descriptors are acceptable and 0 if not; *first_not_zeroed is written just on
// success. The descriptor blocks must be loaded and s_gdb_count set.
int zid4_check_descriptors(struct super_block *sb, zid4_fsblk_t sb_block, zid4_group_t *first_not_zeroed)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	zid4_fsblk_t first_block = le32_to_cpu(es->s_first_data_block);
	zid4_fsblk_t last_bg_block = sb_block + zid4_bg_num_gdb(sb, 0);
	zid4_group_t grp = sbi->s_groups_count;
	bool flex = ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_FLEX_BG);
	for (zid4_group_t i = 0; i < sbi->s_groups_count; i++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
		if (!gdp)
			return 0;
		// Under flex_bg a group's metadata may sit anywhere in the file system, so the window
		// spans all of it. Otherwise it is the group itself, moved along at the end of each pass,
		// and the last group may be short.
		zid4_fsblk_t last_block =
			(i == sbi->s_groups_count - 1 || flex) ? zid4_blocks_count(es) - 1
							       : first_block + sbi->s_blocks_per_group - 1;
		// Keeps the first group whose inode table is not marked zeroed. s_groups_count doubles as
		// the value for none found.
		if (grp == sbi->s_groups_count && !(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED)))
			grp = i;
		zid4_fsblk_t b = zid4_block_bitmap(sb, gdp);
		if (!check_desc_block(sb, "Block bitmap", i, b, b, sb_block, last_bg_block, first_block, last_block))
			return 0;
		b = zid4_inode_bitmap(sb, gdp);
		if (!check_desc_block(sb, "Inode bitmap", i, b, b, sb_block, last_bg_block, first_block, last_block))
			return 0;
		b = zid4_inode_table(sb, gdp);
		if (!check_desc_block(sb, "Inode table", i, b, b + sbi->s_itb_per_group - 1, sb_block, last_bg_block,
				      first_block, last_block))
			return 0;
		if (!zid4_group_desc_csum_verify(sb, i, gdp)) {
			zid4_msg(sb, KERN_ERR, "zid4_check_descriptors: Checksum for group %u failed (%u!=%u)", i,
				 zid4_group_desc_csum(sb, i, gdp), le16_to_cpu(gdp->bg_checksum));
			if (!(sb->s_flags & SB_RDONLY))
				return 0;
		}
		if (!flex)
			first_block += sbi->s_blocks_per_group;
	}
	if (first_not_zeroed)
		*first_not_zeroed = grp;
	return 1;
}

// Drops the references the array holds, using s_gdb_count as the number of filled slots. Clearing
// the pointer and the count makes a second call harmless.
void zid4_group_desc_free(struct zid4_sb_info *sbi)
{
	if (!sbi->s_group_desc)
		return;
	for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
		brelse(sbi->s_group_desc[i]);
	kvfree(sbi->s_group_desc);
	sbi->s_group_desc = nullptr;
	sbi->s_gdb_count = 0;
}

int zid4_group_desc_init(struct super_block *sb, struct zid4_super_block *es, zid4_fsblk_t logical_sb_block,
			 zid4_group_t *first_not_zeroed)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// With 64 descriptors per block, 130 groups need 3 blocks.
	unsigned long db_count = DIV_ROUND_UP(sbi->s_groups_count, sbi->s_desc_per_block);
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_META_BG) && le32_to_cpu(es->s_first_meta_bg) > db_count) {
		zid4_msg(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
			 le32_to_cpu(es->s_first_meta_bg), (unsigned)db_count);
		return -EINVAL;
	}
	auto **group_desc = (struct buffer_head **)kvcalloc(db_count, sizeof(struct buffer_head *), GFP_KERNEL);
	if (!group_desc) {
		zid4_msg(sb, KERN_ERR, "not enough memory");
		return -ENOMEM;
	}
	// From here on a failure leaves the array and the buffers read so far in sbi, to be released
	// by zid4_group_desc_free.
	rcu_assign_pointer(sbi->s_group_desc, group_desc);
	// Starts all the reads before waiting for the first, so they can proceed together.
	for (unsigned long i = 0; i < db_count; i++)
		zid4_sb_breadahead_unmovable(sb, descriptor_loc(sb, logical_sb_block, (int)i));
	for (unsigned long i = 0; i < db_count; i++) {
		struct buffer_head *bh = zid4_sb_bread_unmovable(sb, descriptor_loc(sb, logical_sb_block, (int)i));
		if (IS_ERR(bh)) {
			zid4_msg(sb, KERN_ERR, "can't read group descriptor %d", (int)i);
			// Records just the slots that were filled, so the later release covers exactly those.
			sbi->s_gdb_count = i;
			return (int)PTR_ERR(bh);
		}
		rcu_read_lock();
		rcu_dereference(sbi->s_group_desc)[i] = bh;
		rcu_read_unlock();
	}
	// Must come before the check: zid4_check_descriptors calls zid4_bg_num_gdb, which uses this
	// count to find where the descriptor blocks end.
	sbi->s_gdb_count = db_count;
	if (!zid4_check_descriptors(sb, logical_sb_block, first_not_zeroed)) {
		zid4_msg(sb, KERN_ERR, "group descriptors corrupted!");
		return -EUCLEAN;
	}
	return 0;
}

/* --- metadata block reads --- */

static struct buffer_head *__zid4_sb_bread_gfp(struct super_block *sb, sector_t block, blk_opf_t op_flags, gfp_t gfp)
{
	// Returns a buffer with a reference the caller must drop, or an ERR_PTR; callers test with
	// IS_ERR, not for null.
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, block, sb->s_blocksize, gfp);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	/* A failed write leaves the cached copy newer than the disk. */
	if (buffer_write_io_error(bh))
		set_buffer_uptodate(bh);
	// A cached, up-to-date buffer returns at once without I/O. Otherwise the buffer comes back
	// locked, as the read below requires.
	if (bh_uptodate_or_lock(bh))
		return bh;
	int err = __bh_read(bh, REQ_META | REQ_PRIO | op_flags, true);
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Without __GFP_FS, memory reclaim started by the allocation cannot call back into the file
// system, where it could deadlock on locks the caller holds.
static gfp_t zid4_sb_gfp(struct super_block *sb)
{
	return mapping_gfp_constraint(sb->s_bdev->bd_mapping, ~__GFP_FS);
}

struct buffer_head *zid4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags)
{
	return __zid4_sb_bread_gfp(sb, block, op_flags, zid4_sb_gfp(sb) | __GFP_MOVABLE);
}

// For buffers kept for a long time, such as group descriptors: pinned pages in movable memory
// would get in the way of migration.
struct buffer_head *zid4_sb_bread_unmovable(struct super_block *sb, sector_t block)
{
	return __zid4_sb_bread_gfp(sb, block, 0, zid4_sb_gfp(sb) & ~__GFP_MOVABLE);
}

// The flag covers the memory allocation alone; a read error still comes back as an ERR_PTR.
struct buffer_head *zid4_sb_bread_nofail(struct super_block *sb, sector_t block)
{
	return __zid4_sb_bread_gfp(sb, block, 0, zid4_sb_gfp(sb) | __GFP_MOVABLE | __GFP_NOFAIL);
}

// A hint that may do nothing: if memory is short or the buffer is locked by someone else it gives
// up silently, and the later real read does the work.
void zid4_sb_breadahead_unmovable(struct super_block *sb, sector_t block)
{
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, block, sb->s_blocksize, GFP_NOWAIT | __GFP_NOWARN);
	if (!bh)
		return;
	if (trylock_buffer(bh)) {
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
		} else {
			// This extra reference belongs to the read and is dropped by end_buffer_read_sync,
			// which also unlocks the buffer. The brelse at the end drops the one from bdev_getblk.
			get_bh(bh);
			bh->b_end_io = end_buffer_read_sync;
			submit_bh(REQ_OP_READ | REQ_RAHEAD | REQ_META | REQ_PRIO, bh);
		}
	}
	brelse(bh);
}
