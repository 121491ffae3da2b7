/*
 * The zid4 on-disk records: superblock, group descriptor, inode, extent
 * tree, directory entries and the hashed index, extended attributes and
 * ACLs, the orphan file, the multiple-mount-protection block and the
 * fast-commit log records.
 *
 * This header is the one description of the format that the file system
 * and the host image tool (tools/zid4-image) share; each reads and writes
 * it with its own code. It needs nothing but the compiler and <stdint.h>,
 * so it builds freestanding in the image and hosted in the tool. Every
 * multi-byte integer is little-endian on disk; the __leNN types name that,
 * the code converts.
 */
#pragma once

#include <stdint.h>

#ifndef __ZID4_ONDISK_TYPES
#define __ZID4_ONDISK_TYPES
/* The same types as <korvu/byteorder.h> declares (a typedef may be
 * repeated with an identical type). */
typedef uint8_t __u8;
typedef uint16_t __u16;
typedef uint32_t __u32;
typedef uint16_t __le16;
typedef uint32_t __le32;
typedef unsigned long long __le64;
#endif

/* --- superblock --- */

#define ZID4_SUPER_MAGIC 0xEF53
#define ZID4_SUPERBLOCK_OFFSET 1024 /* bytes from the start of the device */
#define ZID4_SUPERBLOCK_SIZE 1024

struct zid4_super_block {
	__le32 s_inodes_count;
	__le32 s_blocks_count_lo;
	__le32 s_r_blocks_count_lo;
	__le32 s_free_blocks_count_lo;
	__le32 s_free_inodes_count;
	__le32 s_first_data_block;
	__le32 s_log_block_size;
	__le32 s_log_cluster_size;
	__le32 s_blocks_per_group;
	__le32 s_clusters_per_group;
	__le32 s_inodes_per_group;
	__le32 s_mtime;
	__le32 s_wtime;
	__le16 s_mnt_count;
	__le16 s_max_mnt_count;
	__le16 s_magic;
	__le16 s_state;
	__le16 s_errors;
	__le16 s_minor_rev_level;
	__le32 s_lastcheck;
	__le32 s_checkinterval;
	__le32 s_creator_os;
	__le32 s_rev_level;
	__le16 s_def_resuid;
	__le16 s_def_resgid;
	__le32 s_first_ino;
	__le16 s_inode_size;
	__le16 s_block_group_nr;
	__le32 s_feature_compat;
	__le32 s_feature_incompat;
	__le32 s_feature_ro_compat;
	__u8 s_uuid[16];
	char s_volume_name[16];
	char s_last_mounted[64];
	__le32 s_algorithm_usage_bitmap;
	__u8 s_prealloc_blocks;
	__u8 s_prealloc_dir_blocks;
	__le16 s_reserved_gdt_blocks;
	__u8 s_journal_uuid[16];
	__le32 s_journal_inum;
	__le32 s_journal_dev;
	__le32 s_last_orphan;
	__le32 s_hash_seed[4];
	__u8 s_def_hash_version;
	__u8 s_jnl_backup_type;
	__le16 s_desc_size;
	__le32 s_default_mount_opts;
	__le32 s_first_meta_bg;
	__le32 s_mkfs_time;
	__le32 s_jnl_blocks[17];
	__le32 s_blocks_count_hi;
	__le32 s_r_blocks_count_hi;
	__le32 s_free_blocks_count_hi;
	__le16 s_min_extra_isize;
	__le16 s_want_extra_isize;
	__le32 s_flags;
	__le16 s_raid_stride;
	__le16 s_mmp_update_interval;
	__le64 s_mmp_block;
	__le32 s_raid_stripe_width;
	__u8 s_log_groups_per_flex;
	__u8 s_checksum_type;
	__u8 s_encryption_level;
	__u8 s_reserved_pad;
	__le64 s_kbytes_written;
	__le32 s_snapshot_inum;
	__le32 s_snapshot_id;
	__le64 s_snapshot_r_blocks_count;
	__le32 s_snapshot_list;
	__le32 s_error_count;
	__le32 s_first_error_time;
	__le32 s_first_error_ino;
	__le64 s_first_error_block;
	__u8 s_first_error_func[32];
	__le32 s_first_error_line;
	__le32 s_last_error_time;
	__le32 s_last_error_ino;
	__le32 s_last_error_line;
	__le64 s_last_error_block;
	__u8 s_last_error_func[32];
	__u8 s_mount_opts[64];
	__le32 s_usr_quota_inum;
	__le32 s_grp_quota_inum;
	__le32 s_overhead_clusters;
	__le32 s_backup_bgs[2];
	__u8 s_encrypt_algos[4];
	__u8 s_encrypt_pw_salt[16];
	__le32 s_lpf_ino;
	__le32 s_prj_quota_inum;
	__le32 s_checksum_seed;
	__u8 s_wtime_hi;
	__u8 s_mtime_hi;
	__u8 s_mkfs_time_hi;
	__u8 s_lastcheck_hi;
	__u8 s_first_error_time_hi;
	__u8 s_last_error_time_hi;
	__u8 s_first_error_errcode;
	__u8 s_last_error_errcode;
	__le16 s_encoding;
	__le16 s_encoding_flags;
	__le32 s_orphan_file_inum;
	__le32 s_reserved[94];
	__le32 s_checksum;
};

static_assert(sizeof(struct zid4_super_block) == 1024);
static_assert(__builtin_offsetof(struct zid4_super_block, s_magic) == 56);
static_assert(__builtin_offsetof(struct zid4_super_block, s_feature_compat) == 92);
static_assert(__builtin_offsetof(struct zid4_super_block, s_uuid) == 104);
static_assert(__builtin_offsetof(struct zid4_super_block, s_reserved_gdt_blocks) == 206);
static_assert(__builtin_offsetof(struct zid4_super_block, s_hash_seed) == 236);
static_assert(__builtin_offsetof(struct zid4_super_block, s_desc_size) == 254);
static_assert(__builtin_offsetof(struct zid4_super_block, s_jnl_blocks) == 268);
static_assert(__builtin_offsetof(struct zid4_super_block, s_blocks_count_hi) == 336);
static_assert(__builtin_offsetof(struct zid4_super_block, s_mmp_block) == 360);
static_assert(__builtin_offsetof(struct zid4_super_block, s_log_groups_per_flex) == 372);
static_assert(__builtin_offsetof(struct zid4_super_block, s_kbytes_written) == 376);
static_assert(__builtin_offsetof(struct zid4_super_block, s_error_count) == 404);
static_assert(__builtin_offsetof(struct zid4_super_block, s_first_error_func) == 424);
static_assert(__builtin_offsetof(struct zid4_super_block, s_last_error_block) == 472);
static_assert(__builtin_offsetof(struct zid4_super_block, s_mount_opts) == 512);
static_assert(__builtin_offsetof(struct zid4_super_block, s_usr_quota_inum) == 576);
static_assert(__builtin_offsetof(struct zid4_super_block, s_backup_bgs) == 588);
static_assert(__builtin_offsetof(struct zid4_super_block, s_prj_quota_inum) == 620);
static_assert(__builtin_offsetof(struct zid4_super_block, s_checksum_seed) == 624);
static_assert(__builtin_offsetof(struct zid4_super_block, s_wtime_hi) == 628);
static_assert(__builtin_offsetof(struct zid4_super_block, s_encoding) == 636);
static_assert(__builtin_offsetof(struct zid4_super_block, s_orphan_file_inum) == 640);
static_assert(__builtin_offsetof(struct zid4_super_block, s_reserved) == 644);
static_assert(__builtin_offsetof(struct zid4_super_block, s_checksum) == 1020);

/* s_state */
#define ZID4_VALID_FS 0x0001
#define ZID4_ERROR_FS 0x0002
#define ZID4_FC_REPLAY 0x0020

/* s_errors */
#define ZID4_ERRORS_CONTINUE 1
#define ZID4_ERRORS_RO 2
#define ZID4_ERRORS_PANIC 3

/* s_creator_os */
#define ZID4_OS_KORVU 0
#define ZID4_OS_HURD 1

/* s_rev_level: revision 0 has 128-byte inodes and first inode 11 */
#define ZID4_GOOD_OLD_REV 0
#define ZID4_DYNAMIC_REV 1
#define ZID4_GOOD_OLD_INODE_SIZE 128
#define ZID4_GOOD_OLD_FIRST_INO 11

/* s_flags */
#define ZID4_FLAGS_SIGNED_HASH 0x0001
#define ZID4_FLAGS_UNSIGNED_HASH 0x0002

/* s_checksum_type */
#define ZID4_CRC32C_CHKSUM 1

/* s_default_mount_opts */
#define ZID4_DEFM_DEBUG 0x0001
#define ZID4_DEFM_BSDGROUPS 0x0002
#define ZID4_DEFM_UID16 0x0010
#define ZID4_DEFM_JMODE 0x0060
#define ZID4_DEFM_JMODE_DATA 0x0020
#define ZID4_DEFM_JMODE_ORDERED 0x0040
#define ZID4_DEFM_JMODE_WBACK 0x0060
#define ZID4_DEFM_NOBARRIER 0x0100
#define ZID4_DEFM_DISCARD 0x0400
#define ZID4_DEFM_NODELALLOC 0x0800

/* Block sizes from 1 KiB to 64 KiB; clusters up to 2^30 bytes. */
#define ZID4_MIN_BLOCK_LOG_SIZE 10
#define ZID4_MAX_BLOCK_LOG_SIZE 16
#define ZID4_MAX_CLUSTER_LOG_SIZE 30
#define ZID4_MIN_BLOCK_SIZE (1 << ZID4_MIN_BLOCK_LOG_SIZE)

/* s_encoding */
#define ZID4_ENC_UTF8_12_1 1

/* Compatible features. */
#define ZID4_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define ZID4_FEATURE_COMPAT_EXT_ATTR 0x0008
#define ZID4_FEATURE_COMPAT_RESIZE_INODE 0x0010
#define ZID4_FEATURE_COMPAT_DIR_INDEX 0x0020
#define ZID4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define ZID4_FEATURE_COMPAT_FAST_COMMIT 0x0400
#define ZID4_FEATURE_COMPAT_STABLE_INODES 0x0800
#define ZID4_FEATURE_COMPAT_ORPHAN_FILE 0x1000

/* Incompatible features. */
#define ZID4_FEATURE_INCOMPAT_FILETYPE 0x0002
#define ZID4_FEATURE_INCOMPAT_RECOVER 0x0004
#define ZID4_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define ZID4_FEATURE_INCOMPAT_META_BG 0x0010
#define ZID4_FEATURE_INCOMPAT_EXTENTS 0x0040
#define ZID4_FEATURE_INCOMPAT_64BIT 0x0080
#define ZID4_FEATURE_INCOMPAT_MMP 0x0100
#define ZID4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define ZID4_FEATURE_INCOMPAT_EA_INODE 0x0400
#define ZID4_FEATURE_INCOMPAT_CSUM_SEED 0x2000
#define ZID4_FEATURE_INCOMPAT_LARGEDIR 0x4000
#define ZID4_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define ZID4_FEATURE_INCOMPAT_ENCRYPT 0x10000
#define ZID4_FEATURE_INCOMPAT_CASEFOLD 0x20000
/* What a mount accepts at all. */
#define ZID4_FEATURE_INCOMPAT_SUPP 0x0003E7D6

/* Read-only-compatible features. */
#define ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define ZID4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define ZID4_FEATURE_RO_COMPAT_BTREE_DIR 0x0004
#define ZID4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define ZID4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define ZID4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define ZID4_FEATURE_RO_COMPAT_QUOTA 0x0100
#define ZID4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define ZID4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define ZID4_FEATURE_RO_COMPAT_READONLY 0x1000
#define ZID4_FEATURE_RO_COMPAT_PROJECT 0x2000
#define ZID4_FEATURE_RO_COMPAT_VERITY 0x8000
#define ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT 0x10000
/* What a writable mount accepts. */
#define ZID4_FEATURE_RO_COMPAT_SUPP 0x0001A77F

/* Error codes recorded in s_first_error_errcode and s_last_error_errcode. */
#define ZID4_ERR_UNKNOWN 1
#define ZID4_ERR_EIO 2
#define ZID4_ERR_ENOMEM 3
#define ZID4_ERR_EFSBADCRC 4
#define ZID4_ERR_EFSCORRUPTED 5
#define ZID4_ERR_ENOSPC 6
#define ZID4_ERR_ENOKEY 7
#define ZID4_ERR_EROFS 8
#define ZID4_ERR_EFBIG 9
#define ZID4_ERR_EEXIST 10
#define ZID4_ERR_ERANGE 11
#define ZID4_ERR_EOVERFLOW 12
#define ZID4_ERR_EBUSY 13
#define ZID4_ERR_ENOTDIR 14
#define ZID4_ERR_ENOTEMPTY 15
#define ZID4_ERR_ESHUTDOWN 16
#define ZID4_ERR_EFAULT 17

/* --- group descriptor: 32 bytes, or s_desc_size (64 or more) with 64bit --- */

struct zid4_group_desc {
	__le32 bg_block_bitmap_lo;
	__le32 bg_inode_bitmap_lo;
	__le32 bg_inode_table_lo;
	__le16 bg_free_blocks_count_lo;
	__le16 bg_free_inodes_count_lo;
	__le16 bg_used_dirs_count_lo;
	__le16 bg_flags;
	__le32 bg_exclude_bitmap_lo;
	__le16 bg_block_bitmap_csum_lo;
	__le16 bg_inode_bitmap_csum_lo;
	__le16 bg_itable_unused_lo;
	__le16 bg_checksum;
	__le32 bg_block_bitmap_hi;
	__le32 bg_inode_bitmap_hi;
	__le32 bg_inode_table_hi;
	__le16 bg_free_blocks_count_hi;
	__le16 bg_free_inodes_count_hi;
	__le16 bg_used_dirs_count_hi;
	__le16 bg_itable_unused_hi;
	__le32 bg_exclude_bitmap_hi;
	__le16 bg_block_bitmap_csum_hi;
	__le16 bg_inode_bitmap_csum_hi;
	__le32 bg_reserved;
};

static_assert(sizeof(struct zid4_group_desc) == 64);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_flags) == 18);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_block_bitmap_csum_lo) == 24);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_checksum) == 30);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_block_bitmap_hi) == 32);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_block_bitmap_csum_hi) == 56);
static_assert(__builtin_offsetof(struct zid4_group_desc, bg_reserved) == 60);

#define ZID4_MIN_DESC_SIZE 32
#define ZID4_MIN_DESC_SIZE_64BIT 64
#define ZID4_MAX_DESC_SIZE 1024

/* bg_flags */
#define ZID4_BG_INODE_UNINIT 0x0001
#define ZID4_BG_BLOCK_UNINIT 0x0002
#define ZID4_BG_INODE_ZEROED 0x0004

/* --- inode --- */

/* Fixed inode numbers. */
#define ZID4_BAD_INO 1
#define ZID4_ROOT_INO 2
#define ZID4_USR_QUOTA_INO 3
#define ZID4_GRP_QUOTA_INO 4
#define ZID4_BOOT_LOADER_INO 5
#define ZID4_UNDEL_DIR_INO 6
#define ZID4_RESIZE_INO 7
#define ZID4_JOURNAL_INO 8

#define ZID4_N_BLOCKS 15
#define ZID4_NDIR_BLOCKS 12
#define ZID4_IND_BLOCK 12
#define ZID4_DIND_BLOCK 13
#define ZID4_TIND_BLOCK 14

struct zid4_inode {
	__le16 i_mode;
	__le16 i_uid;
	__le32 i_size_lo;
	__le32 i_atime;
	__le32 i_ctime;
	__le32 i_mtime;
	__le32 i_dtime;
	__le16 i_gid;
	__le16 i_links_count;
	__le32 i_blocks_lo;
	__le32 i_flags;
	union {
		struct {
			__le32 l_i_version;
		} korvu1;
		struct {
			__u32 h_i_translator;
		} hurd1;
		struct {
			__u32 m_i_reserved1;
		} masix1;
	} osd1;
	__le32 i_block[ZID4_N_BLOCKS];
	__le32 i_generation;
	__le32 i_file_acl_lo;
	__le32 i_size_high;
	__le32 i_obso_faddr;
	union {
		struct {
			__le16 l_i_blocks_high;
			__le16 l_i_file_acl_high;
			__le16 l_i_uid_high;
			__le16 l_i_gid_high;
			__le16 l_i_checksum_lo;
			__le16 l_i_reserved;
		} korvu2;
		struct {
			__le16 h_i_reserved1;
			__u16 h_i_mode_high;
			__u16 h_i_uid_high;
			__u16 h_i_gid_high;
			__u32 h_i_author;
		} hurd2;
		struct {
			__le16 h_i_reserved1;
			__le16 m_i_file_acl_high;
			__u32 m_i_reserved2[2];
		} masix2;
	} osd2;
	/* The extra part: present in slots larger than 128 bytes, its fields
	 * valid as far as i_extra_isize reaches. */
	__le16 i_extra_isize;
	__le16 i_checksum_hi;
	__le32 i_ctime_extra;
	__le32 i_mtime_extra;
	__le32 i_atime_extra;
	__le32 i_crtime;
	__le32 i_crtime_extra;
	__le32 i_version_hi;
	__le32 i_projid;
};

static_assert(sizeof(struct zid4_inode) == 160);
static_assert(__builtin_offsetof(struct zid4_inode, i_flags) == 32);
static_assert(__builtin_offsetof(struct zid4_inode, i_block) == 40);
static_assert(__builtin_offsetof(struct zid4_inode, i_generation) == 100);
static_assert(__builtin_offsetof(struct zid4_inode, osd2) == 116);
static_assert(__builtin_offsetof(struct zid4_inode, osd2.korvu2.l_i_checksum_lo) == 124);
static_assert(__builtin_offsetof(struct zid4_inode, i_extra_isize) == 128);
static_assert(__builtin_offsetof(struct zid4_inode, i_checksum_hi) == 130);
static_assert(__builtin_offsetof(struct zid4_inode, i_crtime) == 144);
static_assert(__builtin_offsetof(struct zid4_inode, i_projid) == 156);

/* The extra size that covers every field of the extra part. */
#define ZID4_INODE_EXTRA_ISIZE_FULL 32

/* i_flags bit numbers */
enum {
	ZID4_INODE_SECRM = 0,
	ZID4_INODE_UNRM = 1,
	ZID4_INODE_COMPR = 2,
	ZID4_INODE_SYNC = 3,
	ZID4_INODE_IMMUTABLE = 4,
	ZID4_INODE_APPEND = 5,
	ZID4_INODE_NODUMP = 6,
	ZID4_INODE_NOATIME = 7,
	ZID4_INODE_DIRTY = 8,
	ZID4_INODE_COMPRBLK = 9,
	ZID4_INODE_NOCOMPR = 10,
	ZID4_INODE_ENCRYPT = 11,
	ZID4_INODE_INDEX = 12,
	ZID4_INODE_IMAGIC = 13,
	ZID4_INODE_JOURNAL_DATA = 14,
	ZID4_INODE_NOTAIL = 15,
	ZID4_INODE_DIRSYNC = 16,
	ZID4_INODE_TOPDIR = 17,
	ZID4_INODE_HUGE_FILE = 18,
	ZID4_INODE_EXTENTS = 19,
	ZID4_INODE_VERITY = 20,
	ZID4_INODE_EA_INODE = 21,
	ZID4_INODE_DAX = 25,
	ZID4_INODE_INLINE_DATA = 28,
	ZID4_INODE_PROJINHERIT = 29,
	ZID4_INODE_CASEFOLD = 30,
	ZID4_INODE_RESERVED = 31,
};

/* The inline area: i_block, then the value of the "system.data" attribute. */
#define ZID4_MIN_INLINE_DATA_SIZE 60
#define ZID4_INLINE_DOTDOT_SIZE 4

/* --- extent tree --- */

#define ZID4_EXT_MAGIC 0xF30A
#define ZID4_EXT_MAX_DEPTH 5
#define ZID4_EXT_INIT_MAX_LEN 32768	/* longest written extent */
#define ZID4_EXT_UNWRITTEN_MAX_LEN 32767 /* longest unwritten extent */

struct zid4_extent_header {
	__le16 eh_magic;
	__le16 eh_entries;
	__le16 eh_max;
	__le16 eh_depth;
	__le32 eh_generation;
};

struct zid4_extent_idx {
	__le32 ei_block;
	__le32 ei_leaf_lo;
	__le16 ei_leaf_hi;
	__le16 ei_unused;
};

struct zid4_extent {
	__le32 ee_block;
	__le16 ee_len;
	__le16 ee_start_hi;
	__le32 ee_start_lo;
};

/* After the last entry slot of a tree block (never in the inode's root). */
struct zid4_extent_tail {
	__le32 et_checksum;
};

static_assert(sizeof(struct zid4_extent_header) == 12);
static_assert(sizeof(struct zid4_extent_idx) == 12);
static_assert(sizeof(struct zid4_extent) == 12);
static_assert(__builtin_offsetof(struct zid4_extent, ee_start_lo) == 8);
static_assert(__builtin_offsetof(struct zid4_extent_idx, ei_leaf_hi) == 8);
static_assert(sizeof(struct zid4_extent_tail) == 4);

/* --- directories --- */

#define ZID4_NAME_LEN 255

/* The older entry form, with a 16-bit name length. */
struct zid4_dir_entry {
	__le32 inode;
	__le16 rec_len;
	__le16 name_len;
	char name[ZID4_NAME_LEN];
};

struct zid4_dir_entry_2 {
	__le32 inode;
	__le16 rec_len;
	__u8 name_len;
	__u8 file_type;
	char name[ZID4_NAME_LEN];
};

static_assert(__builtin_offsetof(struct zid4_dir_entry, name) == 8);
static_assert(__builtin_offsetof(struct zid4_dir_entry_2, file_type) == 7);
static_assert(__builtin_offsetof(struct zid4_dir_entry_2, name) == 8);

/* After the name, at the next 4-byte boundary, in directories that are
 * both case-folded and encrypted. */
struct zid4_dir_entry_hash {
	__le32 hash;
	__le32 minor_hash;
};

/* The last 12 bytes of a leaf block with metadata checksums. */
struct zid4_dir_entry_tail {
	__le32 det_reserved_zero1;
	__le16 det_rec_len;
	__u8 det_reserved_zero2;
	__u8 det_reserved_ft;
	__le32 det_checksum;
};

static_assert(sizeof(struct zid4_dir_entry_hash) == 8);
static_assert(sizeof(struct zid4_dir_entry_tail) == 12);

/* file_type codes */
#define ZID4_FT_UNKNOWN 0
#define ZID4_FT_REG_FILE 1
#define ZID4_FT_DIR 2
#define ZID4_FT_CHRDEV 3
#define ZID4_FT_BLKDEV 4
#define ZID4_FT_FIFO 5
#define ZID4_FT_SOCK 6
#define ZID4_FT_SYMLINK 7
#define ZID4_FT_DIR_CSUM 0xDE /* the checksum tail's marker */

/* Directory hash versions. */
#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6

/* The hashed index: block 0 is a dx_root, deeper index blocks dx_nodes. */
struct fake_dirent {
	__le32 inode;
	__le16 rec_len;
	__u8 name_len;
	__u8 file_type;
};

struct dx_countlimit {
	__le16 limit;
	__le16 count;
};

struct dx_entry {
	__le32 hash;
	__le32 block; /* logical block of the directory, low 28 bits */
};

struct dx_root_info {
	__le32 reserved_zero;
	__u8 hash_version;
	__u8 info_length; /* 8 */
	__u8 indirect_levels;
	__u8 unused_flags;
};

struct dx_root {
	struct fake_dirent dot;
	char dot_name[4];
	struct fake_dirent dotdot;
	char dotdot_name[4];
	struct dx_root_info info;
	struct dx_entry entries[]; /* entry 0's hash field is a dx_countlimit */
};

struct dx_node {
	struct fake_dirent fake;
	struct dx_entry entries[];
};

/* After the limit slots of an index block with metadata checksums. */
struct dx_tail {
	__le32 dt_reserved;
	__le32 dt_checksum;
};

static_assert(sizeof(struct fake_dirent) == 8);
static_assert(sizeof(struct dx_countlimit) == 4);
static_assert(sizeof(struct dx_entry) == 8);
static_assert(sizeof(struct dx_root_info) == 8);
static_assert(__builtin_offsetof(struct dx_root, dotdot) == 12);
static_assert(__builtin_offsetof(struct dx_root, info) == 24);
static_assert(__builtin_offsetof(struct dx_root, entries) == 32);
static_assert(__builtin_offsetof(struct dx_node, entries) == 8);
static_assert(sizeof(struct dx_tail) == 8);

#define DX_BLOCK_MASK 0x0FFFFFFF
#define DX_HASH_CONTINUED 0x1 /* bit 0 of an index slot's hash */
/* Index levels below the root: below 2, or below 3 with largedir. */
#define DX_MAX_LEVELS 2
#define DX_MAX_LEVELS_LARGEDIR 3

/* --- extended attributes --- */

#define ZID4_XATTR_MAGIC 0xEA020000
#define ZID4_XATTR_REFCOUNT_MAX 1024
#define ZID4_XATTR_SIZE_MAX (1 << 24)

struct zid4_xattr_header {
	__le32 h_magic;
	__le32 h_refcount;
	__le32 h_blocks;
	__le32 h_hash;
	__le32 h_checksum;
	__u32 h_reserved[3];
};

struct zid4_xattr_ibody_header {
	__le32 h_magic;
};

struct zid4_xattr_entry {
	__u8 e_name_len;
	__u8 e_name_index;
	__le16 e_value_offs;
	__le32 e_value_inum;
	__le32 e_value_size;
	__le32 e_hash;
	char e_name[];
};

static_assert(sizeof(struct zid4_xattr_header) == 32);
static_assert(sizeof(struct zid4_xattr_ibody_header) == 4);
static_assert(sizeof(struct zid4_xattr_entry) == 16);
static_assert(__builtin_offsetof(struct zid4_xattr_entry, e_hash) == 12);

/* e_name_index */
#define ZID4_XATTR_INDEX_USER 1
#define ZID4_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define ZID4_XATTR_INDEX_TRUSTED 4
#define ZID4_XATTR_INDEX_SECURITY 6
#define ZID4_XATTR_INDEX_SYSTEM 7 /* "data": inline file contents */
#define ZID4_XATTR_INDEX_ENCRYPTION 9
#define ZID4_XATTR_INDEX_HURD 10

/* An entry is its 16-byte head and its name, padded to 4 bytes; values
 * are padded to 4 bytes. */
#define ZID4_XATTR_PAD 4
#define ZID4_XATTR_LEN(name_len) (((name_len) + 16 + ZID4_XATTR_PAD - 1) & ~(ZID4_XATTR_PAD - 1))
#define ZID4_XATTR_SIZE(size) (((size) + ZID4_XATTR_PAD - 1) & ~(ZID4_XATTR_PAD - 1))

/* POSIX ACLs, stored as the value of index 2 (access) or 3 (default) with
 * an empty name. */
#define ZID4_ACL_VERSION 1

struct zid4_acl_header {
	__le32 a_version;
};

struct zid4_acl_entry {
	__le16 e_tag;
	__le16 e_perm;
	__le32 e_id;
};

/* Owner, owning group, mask and other carry no id. */
struct zid4_acl_entry_short {
	__le16 e_tag;
	__le16 e_perm;
};

static_assert(sizeof(struct zid4_acl_header) == 4);
static_assert(sizeof(struct zid4_acl_entry) == 8);
static_assert(sizeof(struct zid4_acl_entry_short) == 4);

/* --- orphan file: blocks of inode numbers with this tail --- */

#define ZID4_ORPHAN_BLOCK_MAGIC 0x0B10CA04
#define ZID4_ORPHAN_FILE_MAX_BLOCKS 512

struct zid4_orphan_block_tail {
	__le32 ob_magic;
	__le32 ob_checksum;
};

static_assert(sizeof(struct zid4_orphan_block_tail) == 8);

/* --- multiple-mount protection --- */

#define ZID4_MMP_MAGIC 0x004D4D50
#define ZID4_MMP_SEQ_CLEAN 0xFF4D4D50
#define ZID4_MMP_SEQ_FSCK 0xE24D4D50
#define ZID4_MMP_SEQ_MAX 0xE24D4D4F
#define ZID4_MMP_MIN_CHECK_INTERVAL 5
#define ZID4_MMP_MAX_CHECK_INTERVAL 300

struct mmp_struct {
	__le32 mmp_magic;
	__le32 mmp_seq;
	__le64 mmp_time;
	__u8 mmp_nodename[64];
	__u8 mmp_bdevname[32];
	__le16 mmp_check_interval;
	__le16 mmp_pad1;
	__le32 mmp_pad2[226];
	__le32 mmp_checksum;
};

static_assert(sizeof(struct mmp_struct) == 1024);
static_assert(__builtin_offsetof(struct mmp_struct, mmp_bdevname) == 80);
static_assert(__builtin_offsetof(struct mmp_struct, mmp_check_interval) == 112);
static_assert(__builtin_offsetof(struct mmp_struct, mmp_checksum) == 1020);

/* --- fast-commit log: type-length-value records in the journal's
 * fast-commit area --- */

#define FC_TAG_ADD_RANGE 1
#define FC_TAG_DEL_RANGE 2
#define FC_TAG_CREAT 3
#define FC_TAG_LINK 4
#define FC_TAG_UNLINK 5
#define FC_TAG_INODE 6
#define FC_TAG_PAD 7
#define FC_TAG_TAIL 8
#define FC_TAG_HEAD 9

struct zid4_fc_tl {
	__le16 fc_tag;
	__le16 fc_len;
};

struct zid4_fc_head {
	__le32 fc_features;
	__le32 fc_tid;
};

struct zid4_fc_add_range {
	__le32 fc_ino;
	__u8 fc_ex[12]; /* a zid4_extent */
};

struct zid4_fc_del_range {
	__le32 fc_ino;
	__le32 fc_lblk;
	__le32 fc_len;
};

struct zid4_fc_dentry_info {
	__le32 fc_parent_ino;
	__le32 fc_ino;
	__u8 fc_dname[];
};

struct zid4_fc_inode {
	__le32 fc_ino;
	__u8 fc_raw_inode[];
};

struct zid4_fc_tail {
	__le32 fc_tid;
	__le32 fc_crc;
};

static_assert(sizeof(struct zid4_fc_tl) == 4);
static_assert(sizeof(struct zid4_fc_head) == 8);
static_assert(sizeof(struct zid4_fc_add_range) == 16);
static_assert(sizeof(struct zid4_fc_del_range) == 12);
static_assert(sizeof(struct zid4_fc_dentry_info) == 8);
static_assert(sizeof(struct zid4_fc_tail) == 8);
