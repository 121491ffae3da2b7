/* File status as programs receive it: the 16-bit old record, the native
 * 64-bit record and the extensible statx record. Every byte a field does
 * not cover is written as zero. */
#pragma once

#ifdef __KORVU_HOST__
#include <host/fs_record_names.h>
#endif

#include <korvu/types.h>

struct __old_kernel_stat {
	u16 st_dev;
	u16 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u32 st_size;
	u32 st_atime;
	u32 st_mtime;
	u32 st_ctime;
};

struct stat {
	u64 st_dev;
	u64 st_ino;
	u64 st_nlink;
	u32 st_mode;
	u32 st_uid;
	u32 st_gid;
	u32 __pad0;
	u64 st_rdev;
	s64 st_size;
	s64 st_blksize;
	s64 st_blocks;
	u64 st_atime;
	u64 st_atime_nsec;
	u64 st_mtime;
	u64 st_mtime_nsec;
	u64 st_ctime;
	u64 st_ctime_nsec;
	s64 __unused[3];
};

struct statx_timestamp {
	s64 tv_sec;
	u32 tv_nsec;
	s32 __reserved;
};

struct statx {
	u32 stx_mask;
	u32 stx_blksize;
	u64 stx_attributes;
	u32 stx_nlink;
	u32 stx_uid;
	u32 stx_gid;
	u16 stx_mode;
	u16 __spare0;
	u64 stx_ino;
	u64 stx_size;
	u64 stx_blocks;
	u64 stx_attributes_mask;
	struct statx_timestamp stx_atime;
	struct statx_timestamp stx_btime;
	struct statx_timestamp stx_ctime;
	struct statx_timestamp stx_mtime;
	u32 stx_rdev_major;
	u32 stx_rdev_minor;
	u32 stx_dev_major;
	u32 stx_dev_minor;
	u64 stx_mnt_id;
	u32 stx_dio_mem_align;
	u32 stx_dio_offset_align;
	u64 stx_subvol;
	u32 stx_atomic_write_unit_min;
	u32 stx_atomic_write_unit_max;
	u32 stx_atomic_write_segments_max;
	u32 __spare1;
	u64 __spare3[9];
};

/* Special nanosecond values of utimensat: set to now, leave alone. */
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

static_assert(sizeof(struct __old_kernel_stat) == 32);
static_assert(sizeof(struct stat) == 144);
static_assert(__builtin_offsetof(struct stat, st_rdev) == 40);
static_assert(__builtin_offsetof(struct stat, st_ctime_nsec) == 112);
static_assert(sizeof(struct statx) == 256);
static_assert(__builtin_offsetof(struct statx, stx_rdev_major) == 128);
static_assert(__builtin_offsetof(struct statx, stx_subvol) == 160);
static_assert(__builtin_offsetof(struct statx, __spare3) == 184);
