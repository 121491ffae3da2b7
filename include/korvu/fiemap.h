/* Extent maps: how a file system answers FS_IOC_FIEMAP. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/fiemap.h>

struct inode;

/* One request in progress; owned by the ioctl. */
struct fiemap_extent_info {
	unsigned int fi_flags;		/* request flags; after -EBADR the refused ones */
	unsigned int fi_extents_mapped; /* counted or stored so far */
	unsigned int fi_extents_max;	/* capacity of the array; 0 only counts */
	struct fiemap_extent __user *fi_extents_start;
};

extern "C" {
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
}
