/*
 * The checks every reader of the fast-commit area applies before it
 * believes a record: the length each tag allows, the head's features and
 * transaction, and the running checksum that each tail must confirm.
 * The mount's scan and the image tool's replay run this same code, so
 * that both replay exactly the records a tail of the expected transaction
 * confirmed. It needs nothing but the compiler and the record headers.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zid4_format.h"

/* Where a scan stands between blocks of the area. */
struct zid4_fc_scan_state {
	int cur_tag;  /* records read so far */
	int num_tags; /* records up to and including the last confirmed tail */
	int crc;      /* running checksum since the last tail */
};

struct zid4_fc_scan_ops {
	/* The file system's checksum over `len` bytes, continuing `crc`. */
	uint32_t (*chksum)(void *arg, uint32_t crc, const void *p, size_t len);
	/* Each record the scan reads, before any tail confirms it; nonzero
	 * stops the scan with that value. May be null. */
	int (*record)(void *arg, uint16_t tag, const uint8_t *val, uint16_t len);
	/* A tail confirmed every record read so far. May be null. */
	void (*confirmed)(void *arg);
	void *arg;
};

enum zid4_fc_scan_result {
	ZID4_FC_SCAN_FEATURES = -1, /* a head asks for features nobody knows */
	ZID4_FC_SCAN_END = 0,	    /* the log ends in this block */
	ZID4_FC_SCAN_MORE = 1,	    /* the next block may continue it */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Whether a record of `tag` may carry `len` value bytes. */
bool zid4_fc_value_len_ok(uint16_t tag, uint16_t len, uint32_t inode_size);

/* Scans one block of the area. A state of zeros starts a scan; the caller
 * checks that the area's first record is a head. Returns a
 * zid4_fc_scan_result, or the record callback's nonzero value. */
int zid4_fc_scan_block(struct zid4_fc_scan_state *s, const uint8_t *block, uint32_t block_size,
		       uint32_t expected_tid, uint32_t inode_size, const struct zid4_fc_scan_ops *ops);

#ifdef __cplusplus
}
#endif
