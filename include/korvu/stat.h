/* File status and file-system statistics as the kernel gathers them,
 * before they are copied out in whatever layout a program asked for. */
#pragma once

#ifdef __KORVU_HOST__
#include <host/fs_record_names.h>
#endif

#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct dentry;
struct filename;
struct inode;
struct mnt_idmap;
struct path;

/* Which kstat fields a caller asks for and a file system filled. The
 * values are those of the C library, which host programs may have. */
#ifndef STATX_TYPE
#define STATX_TYPE 0x00000001u
#define STATX_MODE 0x00000002u
#define STATX_NLINK 0x00000004u
#define STATX_UID 0x00000008u
#define STATX_GID 0x00000010u
#define STATX_ATIME 0x00000020u
#define STATX_MTIME 0x00000040u
#define STATX_CTIME 0x00000080u
#define STATX_INO 0x00000100u
#define STATX_SIZE 0x00000200u
#define STATX_BLOCKS 0x00000400u
#define STATX_BASIC_STATS 0x000007ffu
#define STATX_BTIME 0x00000800u
#define STATX_MNT_ID 0x00001000u
#define STATX_DIOALIGN 0x00002000u
#define STATX_MNT_ID_UNIQUE 0x00004000u
#define STATX_SUBVOL 0x00008000u
#define STATX_WRITE_ATOMIC 0x00010000u
#define STATX_CHANGE_COOKIE 0x40000000u

/* Attribute bits of kstat.attributes and attributes_mask. */
#define STATX_ATTR_COMPRESSED 0x00000004ull
#define STATX_ATTR_IMMUTABLE 0x00000010ull
#define STATX_ATTR_APPEND 0x00000020ull
#define STATX_ATTR_NODUMP 0x00000040ull
#define STATX_ATTR_ENCRYPTED 0x00000800ull
#define STATX_ATTR_AUTOMOUNT 0x00001000ull
#define STATX_ATTR_MOUNT_ROOT 0x00002000ull
#define STATX_ATTR_VERITY 0x00100000ull
#define STATX_ATTR_DAX 0x00200000ull
#define STATX_ATTR_WRITE_ATOMIC 0x00400000ull

/* Synchronisation wanted by stat callers, handed to getattr as is. */
#define AT_STATX_SYNC_TYPE 0x6000
#define AT_STATX_SYNC_AS_STAT 0x0000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000
/* Set by the kernel for a getattr called without the security check;
 * callers must not pass it. */
#define AT_GETATTR_NOSEC 0x80000000u
#endif

/* An inode's attributes; zero-filled before every use. */
struct kstat {
	u32 result_mask;
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	dev_t dev;
	dev_t rdev;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	struct timespec64 btime;
	u64 blocks;
	u64 mnt_id;
	u32 dio_mem_align;
	u32 dio_offset_align;
	u64 change_cookie;
	u64 subvol;
	u32 atomic_write_unit_min;
	u32 atomic_write_unit_max;
	u32 atomic_write_segments_max;
};

typedef struct {
	int val[2];
} kernel_fsid_t;

/* A file system's usage. */
struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	kernel_fsid_t f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

/* The 32-bit programs' statfs layouts. */
struct compat_statfs {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	kernel_fsid_t f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs) == 64);

struct compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	kernel_fsid_t f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_statfs64) == 84);

/* The 32-bit programs' stat layout. */
struct compat_stat {
	u32 st_dev;
	u32 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u32 st_rdev;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(struct compat_stat) == 64);

/* The 32-bit ustat record. */
struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct compat_ustat) == 20);

struct timespec64;
struct __kernel_old_timeval;
struct __kernel_timespec;
struct old_timeval32;
struct old_timespec32;
struct utimbuf;
struct old_utimbuf32;

extern "C" {
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat);
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat);
void generic_fill_statx_atomic_writes(struct kstat *stat, unsigned int unit_min, unsigned int unit_max);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_fstat(int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags);
int vfs_statx(int dfd, struct filename *filename, int flags, struct kstat *stat, u32 request_mask);
int vfs_statx_path(const struct path *path, int flags, struct kstat *stat, u32 request_mask);
int getname_statx_lookup_flags(int flags);

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int vfs_get_fsid(struct dentry *dentry, kernel_fsid_t *fsid);
int user_statfs(const char __user *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int put_compat_statfs(struct compat_statfs __user *ubuf, const struct kstatfs *kbuf);
int put_compat_statfs64(struct compat_statfs64 __user *ubuf, const struct kstatfs *kbuf);
long kcompat_sys_statfs64(const char __user *pathname, size_t sz, struct compat_statfs64 __user *buf);
long kcompat_sys_fstatfs64(unsigned int fd, size_t sz, struct compat_statfs64 __user *buf);

/* Setting the access and modification times: times is NULL (both to now)
 * or two entries, access first, whose tv_nsec may be UTIME_NOW or
 * UTIME_OMIT. */
int vfs_utimes(const struct path *path, struct timespec64 *times);
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags);
long do_futimesat(int dfd, const char __user *filename, struct __kernel_old_timeval __user *utimes);
long do_compat_futimesat(int dfd, const char __user *filename, struct old_timeval32 __user *t);
long ksys_utimensat(int dfd, const char __user *filename, struct __kernel_timespec __user *utimes, int flags);
long ksys_utimensat_time32(int dfd, const char __user *filename, struct old_timespec32 __user *utimes, int flags);
long ksys_utime(const char __user *filename, struct utimbuf __user *times);
long ksys_utime32(const char __user *filename, struct old_utimbuf32 __user *times);
}

