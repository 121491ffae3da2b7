/* File-system usage as programs receive it, and the old per-device
 * free-space record. */
#pragma once

#include <korvu/types.h>

/* statfs and statfs64 share one layout on 64-bit machines. */
struct statfs {
	s64 f_type;
	s64 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	s64 f_namelen;
	s64 f_frsize;
	s64 f_flags;
	s64 f_spare[4];
};

struct statfs64 {
	s64 f_type;
	s64 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	s64 f_namelen;
	s64 f_frsize;
	s64 f_flags;
	s64 f_spare[4];
};

struct ustat {
	s64 f_tfree;
	u64 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};

static_assert(sizeof(struct statfs) == 120);
static_assert(sizeof(struct statfs64) == 120);
static_assert(__builtin_offsetof(struct statfs, f_namelen) == 64);
static_assert(sizeof(struct ustat) == 32);
