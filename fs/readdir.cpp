/* Directory reading: the generic driver around a directory's
 * iterate_shared operation, and the getdents-style calls that format the
 * entries into user memory.
 *
 * iterate_dir holds the directory's i_rwsem shared, so readers iterate in
 * parallel while creations and removals wait; the calls hold the file's
 * position lock, so threads sharing one open directory neither repeat nor
 * skip entries. The actors write user memory with the directory locked. */
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/dirent.h>

#include "fs_calls.h"
#include "open_internal.h"

namespace {

/* Records are packed at this alignment after the name's NUL. */
template <size_t Align> constexpr int rec_len(size_t name_offset, int namlen, int tail)
{
	return (int)((name_offset + (size_t)namlen + (size_t)tail + Align - 1) & ~(Align - 1));
}

/* The compat records. */
struct compat_korvu_dirent {
	u32 d_ino;
	u32 d_off;
	u16 d_reclen;
	char d_name[];
};
struct compat_old_korvu_dirent {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[];
};

/* State of a getdents-style call; current_dir and prev_reclen locate the
 * previous record, whose d_off the next entry fills in. */
struct getdents_callback {
	struct dir_context ctx;
	char __user *current_dir;
	int prev_reclen;
	int count; /* bytes still free; signed, as a count of 2 GiB or more fits nothing */
	int error;
};

struct readdir_callback {
	struct dir_context ctx;
	char __user *dirent;
	int result; /* 0 none yet, 1 one entry written, or an error */
};

/* The record layouts the getdents actors write: where the name goes,
 * where the type byte goes, how records align, and the inode-number
 * and offset field widths. */
template <typename Ino, typename Off, size_t NameOff, bool TypeBeforeName, size_t Align> struct layout {
	using ino_t_ = Ino;
	using off_t_ = Off;
	static constexpr size_t name_off = NameOff;
	static constexpr bool type_before_name = TypeBeforeName;
	/* The name's NUL, plus the trailing type byte of the older layouts. */
	static constexpr int tail = TypeBeforeName ? 1 : 2;
	static constexpr int reclen(int namlen) { return rec_len<Align>(NameOff, namlen, tail); }
};

using layout64 = layout<u64, s64, offsetof(struct korvu_dirent64, d_name), true, sizeof(u64)>;
using layout_native = layout<u64, u64, offsetof(struct korvu_dirent, d_name), false, sizeof(long)>;
using layout_compat = layout<u32, u32, offsetof(struct compat_korvu_dirent, d_name), false, sizeof(u32)>;

static_assert(layout64::reclen(5) == 32 && layout64::reclen(1) == 24);
static_assert(layout_compat::reclen(5) == 20);

/* Writes one getdents-style record; the previous record's d_off gets
 * this entry's position. False on a fault. */
template <typename L>
bool put_record(char __user *prev, char __user *dirent, int reclen, const char *name, int namlen, loff_t offset,
		u64 ino, unsigned int d_type)
{
	using ino_type = typename L::ino_t_;
	using off_type = typename L::off_t_;
	char __user *type_at = L::type_before_name ? dirent + L::name_off - 1 : dirent + reclen - 1;

	/* d_off is the second field of every layout. */
	return !put_user((off_type)offset, (off_type __user *)(prev + sizeof(ino_type))) &&
	       !put_user((ino_type)ino, (ino_type __user *)dirent) &&
	       !put_user((u16)reclen, (u16 __user *)(dirent + 2 * sizeof(ino_type))) &&
	       !put_user((u8)d_type, (u8 __user *)type_at) &&
	       !copy_to_user(dirent + L::name_off, name, (size_t)namlen) &&
	       !put_user((char)0, dirent + L::name_off + namlen);
}

template <typename L> bool filldir_common(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
					   u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	int reclen = L::reclen(namlen);
	int prev_reclen;

	buf->error = verify_dirent_name(name, namlen);
	if (buf->error)
		return false;
	buf->error = -EINVAL; /* reported only if nothing was written */
	if (reclen > buf->count)
		return false;
	if (sizeof(typename L::ino_t_) < sizeof(ino) && ino != (typename L::ino_t_)ino) {
		buf->error = -EOVERFLOW;
		return false;
	}
	prev_reclen = buf->prev_reclen;
	/* Hand back what is written when a signal is waiting. */
	if (prev_reclen && signal_pending(current))
		return false;

	char __user *dirent = buf->current_dir;
	char __user *prev = dirent - prev_reclen;
	/* The whole range must be user memory before anything is written. */
	if (!access_ok(prev, (size_t)(reclen + prev_reclen)) ||
	    !put_record<L>(prev, dirent, reclen, name, namlen, offset, ino, d_type)) {
		buf->error = -EFAULT;
		return false;
	}
	buf->prev_reclen = reclen;
	buf->current_dir = dirent + reclen;
	buf->count -= reclen;
	return true;
}

template <typename Dirent, typename Ino, typename Off>
bool fillonedir_common(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino)
{
	auto *buf = container_of(ctx, struct readdir_callback, ctx);

	if (buf->result)
		return false;
	buf->result = verify_dirent_name(name, namlen);
	if (buf->result)
		return false;
	if (sizeof(Ino) < sizeof(ino) && ino != (Ino)ino) {
		buf->result = -EOVERFLOW;
		return false;
	}
	buf->result = 1;

	char __user *dirent = buf->dirent;
	size_t name_off = offsetof(Dirent, d_name);
	if (!access_ok(dirent, name_off + (size_t)namlen + 1) || put_user((Ino)ino, (Ino __user *)dirent) ||
	    put_user((Off)offset, (Off __user *)(dirent + sizeof(Ino))) ||
	    put_user((u16)namlen, (u16 __user *)(dirent + 2 * sizeof(Ino))) ||
	    copy_to_user(dirent + name_off, name, (size_t)namlen) || put_user((char)0, dirent + name_off + namlen)) {
		buf->result = -EFAULT;
		return false;
	}
	return true;
}

/* A getdents-style call: iterate, then store the final position in the
 * last record's d_off. An actor's failure after a record was written is
 * not reported: the caller gets the records. */
template <typename L> long getdents_common(unsigned int fd, void __user *dirent, unsigned int count, filldir_t actor)
{
	struct getdents_callback buf = {};
	buf.ctx.actor = actor;
	buf.current_dir = (char __user *)dirent;
	buf.count = (int)count;

	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;

	long error = iterate_dir(fd_file(f), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		char __user *last = buf.current_dir - buf.prev_reclen;
		if (put_user((typename L::off_t_)buf.ctx.pos, (typename L::off_t_ __user *)(last + sizeof(typename L::ino_t_))))
			error = -EFAULT;
		else
			error = (long)count - buf.count;
	}
	fdput_pos(f);
	return error;
}

long readdir_common(unsigned int fd, void __user *dirent, filldir_t actor)
{
	struct readdir_callback buf = {};
	buf.ctx.actor = actor;
	buf.dirent = (char __user *)dirent;

	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	long error = iterate_dir(fd_file(f), &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

} // namespace

extern "C" {

int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	int res = -ENOTDIR;

	if (!file->f_op->iterate_shared)
		goto out;
	res = security_file_permission(file, MAY_READ);
	if (res)
		goto out;
	res = fsnotify_file_area_perm(file, MAY_READ, nullptr, 0);
	if (res)
		goto out;
	res = down_read_killable(&inode->i_rwsem);
	if (res)
		goto out;

	res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate_shared(file, ctx);
		file->f_pos = ctx->pos;
		fsnotify_access(file);
		if (!(file->f_flags & OF_NOATIME))
			touch_atime(&file->f_path);
	}
	inode_unlock_shared(inode);
out:
	return res;
}

int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *))
{
	struct inode *inode = file_inode(file);
	int ret;

	/* The caller holds the lock shared and must get it back shared. */
	inode_unlock_shared(inode);
	inode_lock(inode);
	ret = -ENOENT;
	if (!IS_DEADDIR(inode))
		ret = iter(file, ctx);
	downgrade_write(&inode->i_rwsem);
	return ret;
}

int verify_dirent_name(const char *name, int len)
{
	/* A file system producing such a name is corrupt. */
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', (size_t)len))
		return -EIO;
	return 0;
}

static bool filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
	return filldir_common<layout64>(ctx, name, namlen, offset, ino, d_type);
}

static bool filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
	return filldir_common<layout_native>(ctx, name, namlen, offset, ino, d_type);
}

static bool compat_filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
	return filldir_common<layout_compat>(ctx, name, namlen, offset, ino, d_type);
}

static bool fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		       unsigned d_type)
{
	return fillonedir_common<struct old_korvu_dirent, u64, u64>(ctx, name, namlen, offset, ino);
}

static bool compat_fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		       unsigned d_type)
{
	return fillonedir_common<compat_old_korvu_dirent, u32, u32>(ctx, name, namlen, offset, ino);
}

long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common<layout64>(fd, dirent, count, filldir64);
}

long ksys_getdents(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common<layout_native>(fd, dirent, count, filldir);
}

long kcompat_sys_getdents(unsigned int fd, void __user *dirent, unsigned int count)
{
	return getdents_common<layout_compat>(fd, dirent, count, compat_filldir);
}

long ksys_old_readdir(unsigned int fd, void __user *dirent, unsigned int count)
{
	return readdir_common(fd, dirent, fillonedir);
}

long kcompat_sys_old_readdir(unsigned int fd, void __user *dirent, unsigned int count)
{
	return readdir_common(fd, dirent, compat_fillonedir);
}

} // extern "C"

using fs_calls::uptr;

FS_CALL(getdents64, { return ksys_getdents64((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), (unsigned int)arg(regs, 2)); })
FS_CALL(getdents, { return ksys_getdents((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), (unsigned int)arg(regs, 2)); })
FS_CALL32(old_readdir, {
	return ksys_old_readdir((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), (unsigned int)arg(regs, 2));
})
FS_COMPAT_CALL(getdents, {
	return kcompat_sys_getdents((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), (unsigned int)arg(regs, 2));
})
FS_COMPAT_CALL(old_readdir, {
	return kcompat_sys_old_readdir((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), (unsigned int)arg(regs, 2));
})
