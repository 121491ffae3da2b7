/* The extent-map request: a header followed by the extents the file
 * system fills in. */
#pragma once

#include <korvu/types.h>

struct fiemap_extent {
	u64 fe_logical;	 /* byte offset in the file */
	u64 fe_physical; /* byte offset on the device */
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count; /* capacity of fm_extents; 0 only counts */
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};

static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(sizeof(struct fiemap) == 32);

/* The most extents whose records fit in 2^32 bytes. */
#define FIEMAP_MAX_EXTENTS (0xffffffffu / sizeof(struct fiemap_extent))

#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAG_CACHE 0x00000004
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
#define FIEMAP_EXTENT_UNWRITTEN 0x00000800
#define FIEMAP_EXTENT_MERGED 0x00001000
#define FIEMAP_EXTENT_SHARED 0x00002000
