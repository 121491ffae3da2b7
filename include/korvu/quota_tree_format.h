/*
 * The tree format of quota files (format number 4): what zid4's hidden
 * quota inodes store. The quota core's format and the host image tool
 * (tools/zid4-image) share this header and nothing else. It needs nothing
 * but <stdint.h>; every multi-byte integer is little-endian on disk.
 *
 * The file is a sequence of 1 KiB blocks. Block 0 holds the header and
 * the per-type settings. Block 1 is the root of a radix tree of depth 4
 * over the 32-bit identifier, one byte per level from the most
 * significant: a tree block is 256 little-endian block numbers, 0 for
 * none. The fourth level points at data blocks, each a small header and
 * QT_ENTRIES_PER_BLOCK fixed-size entries. Data blocks with a free entry
 * are on a doubly linked list from dqi_free_entry; unused blocks on a
 * singly linked list from dqi_free_blk (through dqdh_next_free).
 *
 * The header magics and the entry layout are those every maker of these
 * files writes, so that files made by other tools are read here and the
 * files made here are read by them. An entry is free when all its bytes
 * are zero; an entry in use never is (this system sets QT_ENTRY_USED in
 * the word other makers leave as padding, and they mark an empty record
 * of id 0 in a field of their own).
 */
#pragma once

#include <stdint.h>

#define QT_BLKSIZE_BITS 10
#define QT_BLKSIZE (1u << QT_BLKSIZE_BITS)
#define QT_TREEOFF 1
#define QT_TREEDEPTH 4
#define QT_VERSION 1
#define QT_REFS_PER_BLOCK (QT_BLKSIZE / 4)

/* Header magic of the user, group and project files. */
#define QT_MAGIC_USR 0xd9c01f11u
#define QT_MAGIC_GRP 0xd9c01927u
#define QT_MAGIC_PRJ 0xd9c03f14u

struct qt_disk_header {
	uint32_t dqh_magic;
	uint32_t dqh_version;
};

/* At offset 8 of block 0. */
struct qt_disk_info {
	uint32_t dqi_bgrace;
	uint32_t dqi_igrace;
	uint32_t dqi_flags;
	uint32_t dqi_blocks;     /* blocks in the file */
	uint32_t dqi_free_blk;   /* first unused block, 0 for none */
	uint32_t dqi_free_entry; /* first data block with a free entry */
};
#define QT_INFO_OFF 8

struct qt_disk_dqdbheader {
	uint32_t dqdh_next_free;
	uint32_t dqdh_prev_free;
	uint16_t dqdh_entries;
	uint16_t dqdh_pad1;
	uint32_t dqdh_pad2;
};

/* dqb_flags: set in every entry this system writes, so that none is all
 * zeros (an empty record of id 0 would be). */
#define QT_ENTRY_USED 0x1u

struct qt_disk_dqblk {
	uint32_t dqb_id;
	uint32_t dqb_flags;
	uint64_t dqb_ihardlimit;
	uint64_t dqb_isoftlimit;
	uint64_t dqb_curinodes;
	uint64_t dqb_bhardlimit; /* bytes */
	uint64_t dqb_bsoftlimit;
	uint64_t dqb_curspace;
	int64_t dqb_btime;
	int64_t dqb_itime;
};

#define QT_ENTRIES_PER_BLOCK ((QT_BLKSIZE - sizeof(struct qt_disk_dqdbheader)) / sizeof(struct qt_disk_dqblk))

/* Default grace periods: one week. */
#define QT_DEF_GRACE (7u * 24 * 60 * 60)

static_assert(sizeof(struct qt_disk_info) == 24);
static_assert(sizeof(struct qt_disk_dqdbheader) == 16);
static_assert(sizeof(struct qt_disk_dqblk) == 72);

/* Whether an entry holds a record: any byte of it is not zero. */
static inline bool qt_entry_used(const struct qt_disk_dqblk *e)
{
	const unsigned char *p = (const unsigned char *)e;
	for (unsigned int i = 0; i < sizeof(*e); i++)
		if (p[i])
			return true;
	return false;
}

/* Slot of id's path in a tree block at depth, the root being depth 0. */
static inline unsigned int qt_tree_index(uint32_t id, int depth)
{
	return (id >> ((QT_TREEDEPTH - 1 - depth) * 8)) & 0xff;
}

/* File offset of entry i of data block blk. */
static inline uint64_t qt_entry_off(uint32_t blk, unsigned int i)
{
	return ((uint64_t)blk << QT_BLKSIZE_BITS) + sizeof(struct qt_disk_dqdbheader) + i * sizeof(struct qt_disk_dqblk);
}

static inline uint32_t qt_magic(int type)
{
	return type == 0 ? QT_MAGIC_USR : type == 1 ? QT_MAGIC_GRP : QT_MAGIC_PRJ;
}
