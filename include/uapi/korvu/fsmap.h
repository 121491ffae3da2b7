/* The space-map query (FS_IOC_GETFSMAP): a head with the two keys of the
 * range asked for, followed by the records the file system fills in. */
#pragma once

#include <korvu/types.h>

struct fsmap {
	u32 fmr_device;	/* device number */
	u32 fmr_flags;	/* FMR_OF_* */
	u64 fmr_physical;	/* byte address on the device */
	u64 fmr_owner;	/* inode number or special owner */
	u64 fmr_offset;	/* byte offset in the owner */
	u64 fmr_length;	/* bytes */
	u64 fmr_reserved[3];	/* zero */
};

struct fsmap_head {
	u32 fmh_iflags;	/* input flags */
	u32 fmh_oflags;	/* output flags */
	u32 fmh_count;	/* record slots given; 0 only counts */
	u32 fmh_entries;	/* records returned */
	u64 fmh_reserved[6];	/* zero */
	struct fsmap fmh_keys[2]; /* low and high key */
	struct fsmap fmh_recs[];
};

/* The last record of the whole map. */
#define FMR_OF_LAST 0x20

#define FS_IOC_GETFSMAP 0xC0C0583Bu
