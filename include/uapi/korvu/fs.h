/* File offsets as user space gives them to lseek, and the generic ioctl
 * records and commands of files and file systems. */
#pragma once

#define SEEK_SET 0  /* from the start */
#define SEEK_CUR 1  /* from the current position */
#define SEEK_END 2  /* from the end */
#define SEEK_DATA 3 /* to the next data */
#define SEEK_HOLE 4 /* to the next hole */
#define SEEK_MAX SEEK_HOLE

/* Flags of sync_file_range. */
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
#define SYNC_FILE_RANGE_WRITE_AND_WAIT \
	(SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)

#include <korvu/types.h>

/* The extended file-attribute record of the FS_IOC_FS[GS]ETXATTR ioctls. */
struct fsxattr {
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	unsigned char fsx_pad[8];
};
static_assert(sizeof(struct fsxattr) == 28);

/* Plain inode flags (FS_IOC_[GS]ETFLAGS). */
#define FS_SECRM_FL 0x00000001
#define FS_UNRM_FL 0x00000002
#define FS_COMPR_FL 0x00000004
#define FS_SYNC_FL 0x00000008
#define FS_IMMUTABLE_FL 0x00000010
#define FS_APPEND_FL 0x00000020
#define FS_NODUMP_FL 0x00000040
#define FS_NOATIME_FL 0x00000080
#define FS_DAX_FL 0x02000000
#define FS_PROJINHERIT_FL 0x20000000

/* Extended inode flags (fsxattr.fsx_xflags). */
#define FS_XFLAG_REALTIME 0x00000001
#define FS_XFLAG_PREALLOC 0x00000002
#define FS_XFLAG_IMMUTABLE 0x00000008
#define FS_XFLAG_APPEND 0x00000010
#define FS_XFLAG_SYNC 0x00000020
#define FS_XFLAG_NOATIME 0x00000040
#define FS_XFLAG_NODUMP 0x00000080
#define FS_XFLAG_PROJINHERIT 0x00000200
#define FS_XFLAG_EXTSIZE 0x00000800
#define FS_XFLAG_EXTSZINHERIT 0x00001000
#define FS_XFLAG_DAX 0x00008000
#define FS_XFLAG_COWEXTSIZE 0x00010000

/* A range clone request. */
struct file_clone_range {
	s64 src_fd;
	u64 src_offset;
	u64 src_length;
	u64 dest_offset;
};
static_assert(sizeof(struct file_clone_range) == 32);

struct file_dedupe_range_info {
	s64 dest_fd;
	u64 dest_offset;
	u64 bytes_deduped;
	s32 status;
	u32 reserved;
};

/* A deduplication request: one source range and dest_count targets. */
struct file_dedupe_range {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1;
	u32 reserved2;
	struct file_dedupe_range_info info[];
};
static_assert(sizeof(struct file_dedupe_range_info) == 32);
static_assert(sizeof(struct file_dedupe_range) == 24);

/* A file system's identifier, as long as the file system says. */
struct fsuuid2 {
	u8 len;
	u8 uuid[16];
};
static_assert(sizeof(struct fsuuid2) == 17);

/* "type/name" of a file system's sysfs directory. */
struct fs_sysfs_path {
	u8 len;
	u8 name[128];
};
static_assert(sizeof(struct fs_sysfs_path) == 129);

/* A space reservation: l_start is taken from l_whence as in lseek. */
struct space_resv {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48);

/* Generic ioctl commands of regular files and file systems. */
#define FIBMAP 0x1
#define FIGETBSZ 0x2
#define FS_IOC_GETFLAGS 0x80086601u
#define FS_IOC_SETFLAGS 0x40086602u
#define FS_IOC32_GETFLAGS 0x80046601u
#define FS_IOC32_SETFLAGS 0x40046602u
#define FS_IOC_FSGETXATTR 0x801C581Fu
#define FS_IOC_FSSETXATTR 0x401C5820u
#define FS_IOC_FIEMAP 0xC020660Bu
#define FIFREEZE 0xC0045877u
#define FITHAW 0xC0045878u
#define FICLONE 0x40049409u
#define FICLONERANGE 0x4020940Du
#define FIDEDUPERANGE 0xC0189436u
#define FS_IOC_GETFSUUID 0x80111500u
#define FS_IOC_GETFSSYSFSPATH 0x80811501u
#define FS_IOC_RESVSP 0x40305828u
#define FS_IOC_UNRESVSP 0x40305829u
#define FS_IOC_RESVSP64 0x4030582Au
#define FS_IOC_UNRESVSP64 0x4030582Bu
#define FS_IOC_ZERO_RANGE 0x40305839u
