// The 32-bit calls whose arguments are x86's own: 64-bit values split over
// two registers (high:low), the old mmap with its argument record, clone's
// argument order, and the stat calls that write the 96-byte stat64 record. Each reads its
// arguments from bx, cx, dx, si, di and bp, low halves only.
#include <arch/ptrace.h>
#include <arch/sys_ia32.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fadvise.h>
#include <korvu/fs_file.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>

namespace {

/* A 64-bit value split over two registers. */
loff_t ia32_u64(unsigned long hi, unsigned long lo) { return (loff_t)(((u64)(u32)hi << 32) | (u32)lo); }

void __user *ia32_ptr(unsigned long reg) { return compat_ptr((compat_uptr_t)reg); }

/* Results of these calls are 32-bit values, sign-extended. */
long ia32_result(long v) { return (long)(int)v; }

struct stat64 {
	u64 st_dev;
	u32 __pad0;
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	u32 __pad3;
	s64 st_size;
	u32 st_blksize;
	u64 st_blocks;
	u32 st_atime, st_atime_nsec;
	u32 st_mtime, st_mtime_nsec;
	u32 st_ctime, st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed));
static_assert(sizeof(struct stat64) == 96);
static_assert(__builtin_offsetof(struct stat64, st_size) == 44);
static_assert(__builtin_offsetof(struct stat64, st_ino) == 88);

/* The old 16-bit-major encoding, widened: minor bits 8-19 move above the
 * major number. */
u64 stat64_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);

	return (minor & 0xff) | (major << 8) | ((u64)(minor & 0xfff00) << 12);
}

int cp_stat64(struct stat64 __user *ubuf, const struct kstat *stat)
{
	u32 uid = from_kuid_munged(current_user_ns(), stat->uid);
	u32 gid = from_kgid_munged(current_user_ns(), stat->gid);

	if (!user_access_begin(ubuf, sizeof(*ubuf)))
		return -EFAULT;
	unsafe_put_user(stat64_dev(stat->dev), &ubuf->st_dev, Efault);
	unsafe_put_user((u32)stat->ino, &ubuf->__st_ino, Efault);
	unsafe_put_user(stat->ino, &ubuf->st_ino, Efault);
	unsafe_put_user((u32)stat->mode, &ubuf->st_mode, Efault);
	unsafe_put_user((u32)stat->nlink, &ubuf->st_nlink, Efault);
	unsafe_put_user(uid, &ubuf->st_uid, Efault);
	unsafe_put_user(gid, &ubuf->st_gid, Efault);
	unsafe_put_user(stat64_dev(stat->rdev), &ubuf->st_rdev, Efault);
	unsafe_put_user((s64)stat->size, &ubuf->st_size, Efault);
	unsafe_put_user((u32)stat->atime.tv_sec, &ubuf->st_atime, Efault);
	unsafe_put_user((u32)stat->atime.tv_nsec, &ubuf->st_atime_nsec, Efault);
	unsafe_put_user((u32)stat->mtime.tv_sec, &ubuf->st_mtime, Efault);
	unsafe_put_user((u32)stat->mtime.tv_nsec, &ubuf->st_mtime_nsec, Efault);
	unsafe_put_user((u32)stat->ctime.tv_sec, &ubuf->st_ctime, Efault);
	unsafe_put_user((u32)stat->ctime.tv_nsec, &ubuf->st_ctime_nsec, Efault);
	unsafe_put_user(stat->blksize, &ubuf->st_blksize, Efault);
	unsafe_put_user(stat->blocks, &ubuf->st_blocks, Efault);
	user_access_end();
	return 0;

Efault:
	user_access_end();
	return -EFAULT;
}

long stat64_at(int dfd, const char __user *path, struct stat64 __user *ubuf, int flags)
{
	struct kstat stat;
	int ret;

	memset(&stat, 0, sizeof(stat));
	ret = vfs_fstatat(dfd, path, &stat, flags);
	if (!ret)
		ret = cp_stat64(ubuf, &stat);
	return ia32_result(ret);
}

/* The old mmap's argument record: six 32-bit words. */
struct mmap_arg_struct32 {
	u32 addr, len, prot, flags, fd, offset;
};

} // namespace

extern "C" {

long __ia32_compat_sys_ia32_mmap(const struct pt_regs *regs)
{
	struct mmap_arg_struct32 a;

	if (copy_from_user(&a, ia32_ptr(regs->bx), sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

/* mmap2: the offset counts pages. */
long __ia32_sys_mmap_pgoff(const struct pt_regs *regs)
{
	return (long)ksys_mmap_pgoff((u32)regs->bx, (u32)regs->cx, (u32)regs->dx, (u32)regs->si, (u32)regs->di,
				     (u32)regs->bp);
}

long __ia32_compat_sys_ia32_stat64(const struct pt_regs *regs)
{
	return stat64_at(AT_FDCWD, (const char __user *)ia32_ptr(regs->bx),
			 (struct stat64 __user *)ia32_ptr(regs->cx), 0);
}

long __ia32_compat_sys_ia32_lstat64(const struct pt_regs *regs)
{
	return stat64_at(AT_FDCWD, (const char __user *)ia32_ptr(regs->bx),
			 (struct stat64 __user *)ia32_ptr(regs->cx), AT_SYMLINK_NOFOLLOW);
}

long __ia32_compat_sys_ia32_fstatat64(const struct pt_regs *regs)
{
	return stat64_at((int)regs->bx, (const char __user *)ia32_ptr(regs->cx),
			 (struct stat64 __user *)ia32_ptr(regs->dx), (int)regs->si);
}

long __ia32_compat_sys_ia32_fstat64(const struct pt_regs *regs)
{
	struct kstat stat;
	int ret;

	memset(&stat, 0, sizeof(stat));
	ret = vfs_fstat((int)regs->bx, &stat);
	if (!ret)
		ret = cp_stat64((struct stat64 __user *)ia32_ptr(regs->cx), &stat);
	return ia32_result(ret);
}

long __ia32_sys_ia32_pread64(const struct pt_regs *regs)
{
	return ksys_pread64((u32)regs->bx, (char __user *)ia32_ptr(regs->cx), (u32)regs->dx,
			    ia32_u64(regs->di, regs->si));
}

long __ia32_sys_ia32_pwrite64(const struct pt_regs *regs)
{
	return ksys_pwrite64((u32)regs->bx, (const char __user *)ia32_ptr(regs->cx), (u32)regs->dx,
			     ia32_u64(regs->di, regs->si));
}

long __ia32_sys_ia32_readahead(const struct pt_regs *regs)
{
	return ksys_readahead((int)regs->bx, ia32_u64(regs->dx, regs->cx), (u32)regs->si);
}

long __ia32_sys_ia32_fadvise64(const struct pt_regs *regs)
{
	return ia32_result(ksys_fadvise64_64((int)regs->bx, ia32_u64(regs->dx, regs->cx), (u32)regs->si,
					     (int)regs->di));
}

long __ia32_sys_ia32_fadvise64_64(const struct pt_regs *regs)
{
	return ia32_result(ksys_fadvise64_64((int)regs->bx, ia32_u64(regs->dx, regs->cx),
					     ia32_u64(regs->di, regs->si), (int)regs->bp));
}

long __ia32_sys_ia32_sync_file_range(const struct pt_regs *regs)
{
	return ia32_result(ksys_sync_file_range((int)regs->bx, ia32_u64(regs->dx, regs->cx),
						ia32_u64(regs->di, regs->si), (u32)regs->bp));
}

long __ia32_sys_ia32_truncate64(const struct pt_regs *regs)
{
	return ia32_result(do_sys_truncate((const char __user *)ia32_ptr(regs->bx), ia32_u64(regs->dx, regs->cx)));
}

/* Unlike ftruncate, the 64-bit length is not refused on a file opened
 * without large-file support. */
long __ia32_sys_ia32_ftruncate64(const struct pt_regs *regs)
{
	return ia32_result(do_sys_ftruncate((u32)regs->bx, ia32_u64(regs->dx, regs->cx), 0));
}

/* clone's 32-bit argument order puts the thread-local-storage value
 * before the child's thread-id pointer. */
long __ia32_compat_sys_ia32_clone(const struct pt_regs *regs)
{
	return ia32_result(ksys_clone((u32)regs->bx, (u32)regs->cx, (int __user *)ia32_ptr(regs->dx),
				      (int __user *)ia32_ptr(regs->di), (u32)regs->si));
}

/* The offset is in si:dx and the length in bp:di, not in the registers
 * that follow the mode in argument order. */
long __ia32_sys_ia32_fallocate(const struct pt_regs *regs)
{
	return ia32_result(ksys_fallocate((int)regs->bx, (int)regs->cx, ia32_u64(regs->si, regs->dx),
					  ia32_u64(regs->bp, regs->di)));
}

} // extern "C"
