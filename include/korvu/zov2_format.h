/*
 * The journal's on-disk records: the superblock, the common block header,
 * descriptor blocks with their block tags, commit and revoke blocks and the
 * checksum tail of descriptor and revoke blocks.
 *
 * The journal, the file systems that log through it and the host image
 * tool (tools/zid4-image) share this header and nothing else of each
 * other's code. It needs nothing but the compiler and <stdint.h>. Every
 * multi-byte integer of the journal is big-endian on disk.
 */
#pragma once

#include <stdint.h>

#ifndef __ZOV2_ONDISK_TYPES
#define __ZOV2_ONDISK_TYPES
/* The same types as <korvu/byteorder.h> declares. */
typedef uint8_t __u8;
typedef uint32_t __u32;
typedef uint16_t __be16;
typedef uint32_t __be32;
typedef unsigned long long __be64;
#endif

#define ZOV2_MAGIC_NUMBER 0xC03B3998U

/* h_blocktype */
#define JBLK_DESCRIPTOR 1
#define JBLK_COMMIT 2
#define JBLK_SUPERBLOCK_V1 3
#define JBLK_SUPERBLOCK_V2 4
#define JBLK_REVOKE 5
/* The log-block code's names for the same types. */
#define JBLOCK_DESCRIPTOR JBLK_DESCRIPTOR
#define JBLOCK_COMMIT JBLK_COMMIT
#define JBLOCK_SUPERBLOCK_V1 JBLK_SUPERBLOCK_V1
#define JBLOCK_SUPERBLOCK_V2 JBLK_SUPERBLOCK_V2
#define JBLOCK_REVOKE JBLK_REVOKE

/* Starts every journal metadata block. */
struct journal_header_s {
	__be32 h_magic;
	__be32 h_blocktype;
	__be32 h_sequence;
};

static_assert(sizeof(struct journal_header_s) == 12);

/* Feature bits. */
#define JFEAT_CHECKSUM 0x00000001	/* compat: version-1 commit checksums */
#define JFEAT_REVOKE 0x00000001		/* incompat */
#define JFEAT_64BIT 0x00000002		/* incompat */
#define JFEAT_ASYNC_COMMIT 0x00000004	/* incompat */
#define JFEAT_CSUM_V2 0x00000008	/* incompat */
#define JFEAT_CSUM_V3 0x00000010	/* incompat */
#define JFEAT_FAST_COMMIT 0x00000020	/* incompat */
#define JFEAT_KNOWN_COMPAT 0x00000001
#define JFEAT_KNOWN_INCOMPAT 0x0000003F
#define JFEAT_KNOWN_RO_COMPAT 0x00000000
/* The log-block code's names for the same bits. */
#define JFEAT_COMPAT_CHECKSUM JFEAT_CHECKSUM
#define JFEAT_INCOMPAT_REVOKE JFEAT_REVOKE
#define JFEAT_INCOMPAT_64BIT JFEAT_64BIT
#define JFEAT_INCOMPAT_ASYNC_COMMIT JFEAT_ASYNC_COMMIT
#define JFEAT_INCOMPAT_CSUM_V2 JFEAT_CSUM_V2
#define JFEAT_INCOMPAT_CSUM_V3 JFEAT_CSUM_V3
#define JFEAT_INCOMPAT_FAST_COMMIT JFEAT_FAST_COMMIT

/* Checksum types: h_chksum_type of a version-1 commit block, and
 * s_checksum_type of a superblock with checksums of version 2 or 3. */
#define JCSUM_TYPE_CRC32 1
#define JCSUM_TYPE_CRC32C 4
#define JCSUM_CRC32_SIZE 4

/* The fast-commit area's length when s_num_fc_blks is 0. */
#define JFC_DEFAULT_BLOCKS 256
/* The shortest main log a journal may be loaded with. */
#define JMIN_LOG_BLOCKS 1024

#define JUSERS_MAX 48

struct journal_superblock_s {
	struct journal_header_s s_header;
	__be32 s_blocksize;
	__be32 s_maxlen;
	__be32 s_first;
	__be32 s_sequence;
	__be32 s_start;
	__be32 s_errno;
	__be32 s_feature_compat;
	__be32 s_feature_incompat;
	__be32 s_feature_ro_compat;
	__u8 s_uuid[16];
	__be32 s_nr_users;
	__be32 s_dynsuper;
	__be32 s_max_transaction;
	__be32 s_max_trans_data;
	__u8 s_checksum_type;
	__u8 s_padding2[3];
	__be32 s_num_fc_blks;
	__be32 s_head;
	__u32 s_padding[40];
	__be32 s_checksum;
	__u8 s_users[16 * JUSERS_MAX];
};

static_assert(sizeof(struct journal_superblock_s) == 1024);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_start) == 0x1C);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_feature_compat) == 0x24);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_uuid) == 0x30);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_nr_users) == 0x40);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_checksum_type) == 0x50);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_num_fc_blks) == 0x54);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_head) == 0x58);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_padding) == 0x5C);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_checksum) == 0xFC);
static_assert(__builtin_offsetof(struct journal_superblock_s, s_users) == 0x100);

/* Descriptor-block tags: 16 bytes with JFEAT_CSUM_V3 ... */
struct journal_block_tag3_s {
	__be32 t_blocknr;
	__be32 t_flags; /* the flags in the low 16 bits */
	__be32 t_blocknr_high;
	__be32 t_checksum;
};

/* ... otherwise this layout cut to 8, 10, 12 or 14 bytes (journal_tag_bytes). */
struct journal_block_tag_s {
	__be32 t_blocknr;
	__be16 t_checksum; /* low 16 bits of the block checksum, JFEAT_CSUM_V2 */
	__be16 t_flags;
	__be32 t_blocknr_high; /* with JFEAT_64BIT */
};

static_assert(sizeof(struct journal_block_tag3_s) == 16);
static_assert(sizeof(struct journal_block_tag_s) == 12);
static_assert(__builtin_offsetof(struct journal_block_tag_s, t_flags) == 6);

/* Tag flags: in both layouts the big-endian 16-bit value at tag offset 6. */
#define JTAG_ESCAPE 0x1	   /* the logged copy starts with four zero bytes for the magic */
#define JTAG_SAME_UUID 0x2 /* no UUID follows this tag */
#define JTAG_LAST 0x8	   /* last tag of its descriptor block */
#define JTAG_FLAGS_OFFSET 6
#define JUUID_BYTES 16

/* The last four bytes of descriptor and revoke blocks with checksums of
 * version 2 or 3. */
struct zov2_journal_block_tail {
	__be32 t_checksum;
};

static_assert(sizeof(struct zov2_journal_block_tail) == 4);

#define JCHKSUM_SLOTS 8

struct commit_header {
	__be32 h_magic;
	__be32 h_blocktype;
	__be32 h_sequence;
	__u8 h_chksum_type;
	__u8 h_chksum_size;
	__u8 h_padding[2];
	__be32 h_chksum[JCHKSUM_SLOTS];
	__be64 h_commit_sec;
	__be32 h_commit_nsec;
};

static_assert(sizeof(struct commit_header) == 64);
static_assert(__builtin_offsetof(struct commit_header, h_chksum) == 16);
static_assert(__builtin_offsetof(struct commit_header, h_commit_sec) == 48);
static_assert(__builtin_offsetof(struct commit_header, h_commit_nsec) == 56);

/* Followed by 4-byte block numbers, or 8-byte ones with JFEAT_64BIT. */
struct zov2_journal_revoke_header_s {
	struct journal_header_s r_header;
	__be32 r_count; /* bytes used, this header included */
};

static_assert(sizeof(struct zov2_journal_revoke_header_s) == 16);
