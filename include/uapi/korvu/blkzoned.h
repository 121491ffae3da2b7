/* Zoned block devices as programs see them: the zone records of a
 * report and a range of zones to manage (the commands are the
 * BLKCMD_*_ZONE* of blkdev.h). Sizes and
 * positions are in 512-byte sectors. */
#pragma once

#include <stdint.h>

enum blk_zone_type {
	BLK_ZONE_TYPE_CONVENTIONAL = 0x1,
	BLK_ZONE_TYPE_SEQWRITE_REQ = 0x2,
	BLK_ZONE_TYPE_SEQWRITE_PREF = 0x3,
};

enum blk_zone_cond {
	BLK_ZONE_COND_NOT_WP = 0x0,
	BLK_ZONE_COND_EMPTY = 0x1,
	BLK_ZONE_COND_IMP_OPEN = 0x2,
	BLK_ZONE_COND_EXP_OPEN = 0x3,
	BLK_ZONE_COND_CLOSED = 0x4,
	BLK_ZONE_COND_READONLY = 0xD,
	BLK_ZONE_COND_FULL = 0xE,
	BLK_ZONE_COND_OFFLINE = 0xF,
};

/* The report's capacity fields are valid. */
#define BLK_ZONE_REP_CAPACITY (1 << 0)

struct blk_zone {
	uint64_t start;
	uint64_t len;
	uint64_t wp;
	uint8_t type;
	uint8_t cond;
	uint8_t non_seq;
	uint8_t reset;
	uint8_t resv[4];
	uint64_t capacity;
	uint8_t reserved[24];
};

struct blk_zone_report {
	uint64_t sector;
	uint32_t nr_zones;
	uint32_t flags;
	struct blk_zone zones[];
};

struct blk_zone_range {
	uint64_t sector;
	uint64_t nr_sectors;
};

#ifdef __cplusplus
static_assert(sizeof(struct blk_zone) == 64 && __builtin_offsetof(struct blk_zone, capacity) == 32);
static_assert(sizeof(struct blk_zone_report) == 16);
static_assert(sizeof(struct blk_zone_range) == 16);
#endif
