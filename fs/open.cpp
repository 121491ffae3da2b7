// Opening and closing files, truncating and preallocating.
//
// An open request becomes an open_flags record (build_open_flags), the
// path walk finds or creates the object (do_filp_open), and
// do_dentry_open binds the file record to it. do_dentry_open either
// leaves the file fully opened (FM_OPENED: the last fput runs release)
// or gives back every count it took, so callers only ever fput.
//
// Access counting: a read-only open raises the inode's i_readcount; a
// writer holds i_writecount, the mount's write access (and, for a backing
// file, the user-visible mount's too) and marks itself FM_WRITER so that
// __fput gives them back.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/errseq.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/dnotify.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/attr.h>
#include <korvu/fs_super.h>
#include <korvu/fs_struct.h>
#include <korvu/capability.h>
#include <korvu/tty.h>
#include <korvu/uidgid.h>
#include <korvu/uaccess.h>

#include "fs_calls.h"
#include "open_internal.h"
#include <korvu/syscalls.h>
#include <uapi/korvu/falloc.h>

/* Open flags a caller may pass, and those a path-only open keeps. */
constexpr unsigned int VALID_OPEN = 0x7FFFC3;
constexpr unsigned int PATH_FLAGS = OF_DIRECTORY | OF_NOFOLLOW | OF_CLOEXEC | OF_PATH;
// One bit for each of the six RESOLVE_ flags that build_open_flags tests. A higher bit is refused
// with -EINVAL, so a new flag must be added here as well as tested there.
constexpr u64 VALID_RESOLVE = 0x3F;

// Ties the literal to the flags it stands for: if a flag is added or its value changes, the build
// stops instead of build_open_flags rejecting or letting through the wrong bits.
static_assert(VALID_OPEN == (OF_ACCMODE | OF_CREATE | OF_EXCL | OF_NOCTTY | OF_TRUNC | OF_APPEND |
			     OF_NONBLOCK | __O_SYNC | OF_DSYNC | OF_ASYNC | OF_DIRECT | OF_LARGEFILE |
			     OF_DIRECTORY | OF_NOFOLLOW | OF_NOATIME | OF_CLOEXEC | OF_PATH | __O_TMPFILE));

/* A path-only file does no I/O. */
static const struct file_operations empty_fops = {};

extern "C" {

// Turns the flags and mode of the older calls into an open_how. Unknown flag bits are dropped
// without an error, while build_open_flags refuses them when they come in through openat2. The
// mode survives only when something may be created: a plain read-only open with mode 0644 yields
// how.mode 0, which keeps it clear of the -EINVAL that build_open_flags gives for a needless mode.
struct open_how build_open_how(int flags, umode_t mode)
{
	struct open_how how = {};

	// OF_PATH is tested first, so a path-only open loses even OF_CREATE and OF_LARGEFILE, and its
	// mode stays 0.
	how.flags = (unsigned int)flags & VALID_OPEN;
	if (how.flags & OF_PATH)
		how.flags &= PATH_FLAGS;
	else if (how.flags & (OF_CREATE | __O_TMPFILE))
		how.mode = mode & S_IALLUGO;
	return how;
}

// Checks the request and splits it into what the opened file keeps (open_flag), the permission to
// ask for (acc_mode), the mode of a new file, and what steers the walk (intent, lookup_flags). On
// an error op may be partly filled and must not be used.
int build_open_flags(const struct open_how *how, struct open_flags *op)
{
	// Indexed by the two access-mode bits: 0 asks for read, 1 for write, 2 and 3 for both.
	static constexpr int acc_modes[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
	u64 flags = how->flags;
	u64 strip = OF_CLOEXEC | OF_NONOTIFY;
	int lookup_flags = 0;
	int acc_mode = acc_modes[flags & OF_ACCMODE];

	// Close-on-exec belongs to the descriptor, and do_sys_openat2 takes it from how->flags, so the
	// file does not need it. OF_NONOTIFY is not part of VALID_OPEN; removing it before the check
	// below means a caller who sets it is ignored, not refused.
	flags &= ~strip;
	if (flags & ~(u64)VALID_OPEN)
		return -EINVAL;
	if (how->resolve & ~VALID_RESOLVE)
		return -EINVAL;
	if ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT))
		return -EINVAL;

	if (flags & (OF_CREATE | __O_TMPFILE)) {
		if (how->mode & ~(u64)S_IALLUGO)
			return -EINVAL;
		// What open creates is a regular file, so the type is added here; the check above has
		// already kept the caller from passing type bits of its own.
		op->mode = (umode_t)(how->mode | S_IFREG);
	} else {
		if (how->mode != 0)
			return -EINVAL;
		op->mode = 0;
	}

	if ((flags & OF_DIRECTORY) && (flags & OF_CREATE))
		return -EINVAL;
	// An unnamed file must come with OF_DIRECTORY, since the path names the directory that will
	// hold it, and with write access.
	if (flags & __O_TMPFILE) {
		if (!(flags & OF_DIRECTORY) || !(acc_mode & MAY_WRITE))
			return -EINVAL;
	}

	if (flags & OF_PATH) {
		if (flags & ~(u64)PATH_FLAGS)
			return -EINVAL;
		// A path-only file reads and writes nothing, so no permission on the final object is
		// requested. The intent is 0 too, which makes the walk an ordinary lookup.
		acc_mode = 0;
		op->open_flag = (int)flags;
		op->intent = 0;
	} else {
		// Full sync includes data sync, so code that tests OF_DSYNC alone also catches files
		// opened with __O_SYNC.
		if (flags & __O_SYNC)
			flags |= OF_DSYNC;
		op->open_flag = (int)flags;
		// Truncating changes the file, so it needs write permission whatever the access mode: a
		// read-only open with OF_TRUNC asks for MAY_READ | MAY_WRITE.
		if (flags & OF_TRUNC)
			acc_mode |= MAY_WRITE;
		if (flags & OF_APPEND)
			acc_mode |= MAY_APPEND;
		op->intent = LOOKUP_OPEN;
		if (flags & OF_CREATE) {
			op->intent |= LOOKUP_CREATE;
			if (flags & OF_EXCL) {
				op->intent |= LOOKUP_EXCL;
				/* An exclusive creation never follows a final
				 * symlink; the file keeps the caller's flags. */
				flags |= OF_NOFOLLOW;
			}
		}
	}
	op->acc_mode = acc_mode;

	if (flags & OF_DIRECTORY)
		lookup_flags |= LOOKUP_DIRECTORY;
	// Reads the local flags, which an exclusive creation has extended with OF_NOFOLLOW above, and
	// not op->open_flag, which was stored before that.
	if (!(flags & OF_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	if (how->resolve & RESOLVE_NO_XDEV)
		lookup_flags |= LOOKUP_NO_XDEV;
	if (how->resolve & RESOLVE_NO_MAGICLINKS)
		lookup_flags |= LOOKUP_NO_MAGICLINKS;
	if (how->resolve & RESOLVE_NO_SYMLINKS)
		lookup_flags |= LOOKUP_NO_SYMLINKS;
	if (how->resolve & RESOLVE_BENEATH)
		lookup_flags |= LOOKUP_BENEATH;
	if (how->resolve & RESOLVE_IN_ROOT)
		lookup_flags |= LOOKUP_IN_ROOT;
	if (how->resolve & RESOLVE_CACHED) {
		/* Truncation and creation cannot be served from the cache. */
		if (flags & (OF_TRUNC | OF_CREATE | __O_TMPFILE))
			return -EAGAIN;
		lookup_flags |= LOOKUP_CACHED;
	}
	op->lookup_flags = lookup_flags;
	return 0;
}

// The request is checked before the name is copied in, and the descriptor is reserved before the
// file is opened. Once do_filp_open succeeds, nothing that can fail is left, so a file that was
// created or truncated is not followed by an error for want of a descriptor.
long do_sys_openat2(int dfd, const char __user *filename, struct open_how *how)
{
	struct open_flags op;
	int err = build_open_flags(how, &op);

	if (err)
		return err;
	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	int fd = get_unused_fd_flags((unsigned int)how->flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = (int)PTR_ERR(f);
		} else {
			// The descriptor table takes over the reference to f here. Other threads can use or
			// close the descriptor from now on, so f must not be touched afterwards.
			fd_install(fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_how how = build_open_how(flags, mode);

	return do_sys_openat2(dfd, filename, &how);
}

} // extern "C"

/* Takes write access to the inode, its mount and, for a backing file, the
 * mount the user sees; all or nothing. */
static int file_get_write_access(struct file *f)
{
	int error = get_write_access(f->f_inode);

	if (unlikely(error))
		return error;
	error = mnt_get_write_access(f->f_path.mnt);
	if (unlikely(error))
		goto cleanup_inode;
	// A backing file's own mount differs from the one the user opened it through. Both must stay
	// writable while it is open for writing.
	if (unlikely(f->f_mode & FM_BACKING)) {
		error = mnt_get_write_access(backing_file_user_path(f)->mnt);
		if (error)
			goto cleanup_mnt;
	}
	return 0;

// The labels undo in reverse order, each falling into the next, so the entry point is chosen by
// the last step that succeeded.
cleanup_mnt:
	mnt_put_write_access(f->f_path.mnt);
cleanup_inode:
	put_write_access(f->f_inode);
	return error;
}

// Must mirror file_get_write_access exactly. It may run only when that call succeeded, which
// FM_WRITER records.
static void file_put_write_access(struct file *f)
{
	put_write_access(f->f_inode);
	mnt_put_write_access(f->f_path.mnt);
	if (unlikely(f->f_mode & FM_BACKING))
		mnt_put_write_access(backing_file_user_path(f)->mnt);
}

// Objects whose data lives outside the file system. Writing to them does not change the file
// system, so they need no write access to the mount and are exempt from the read-only check in
// do_faccessat.
static bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

extern "C" {

// Expects f_path to name the mount and dentry, and f_mode to hold the requested FM_READ and
// FM_WRITE bits. A non-null open replaces the open method of the file operations. After an error,
// FM_OPENED tells the two outcomes apart: clear when all counts were given back, set when the file
// did open but cannot do direct I/O.
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *))
{
	struct inode *inode = f->f_path.dentry->d_inode;
	int error;

	// The file holds its own reference to the path; the caller keeps and later drops its own.
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	// Marks the current position in the write-back error records of the mapping and the
	// superblock, so later syncs on this file can tell new errors from those already reported.
	f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
	f->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);

	// Returns before any access count, module reference, security hook or lease break, so there is
	// nothing of that kind to give back later. The shared empty operations keep f_op non-null for
	// code such as filp_flush that reads it without a check.
	if (unlikely(f->f_flags & OF_PATH)) {
		f->f_mode = FM_PATH | FM_OPENED | FM_NONOTIFY;
		f->f_op = &empty_fops;
		return 0;
	}

	if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ) {
		atomic_inc(&inode->i_readcount);
	} else if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
		error = file_get_write_access(f);
		if (unlikely(error))
			goto cleanup_file;
		// Set only after all the counts are taken. The cleanup below relies on it to know whether
		// there is write access to give back, so a writer of a device node, which skipped this
		// step, returns none.
		f->f_mode |= FM_WRITER;
	}

	// Regular files and directories have a position that threads sharing the file may move at
	// once; this flag asks for it to be locked during use.
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FM_ATOMIC_POS;

	f->f_op = inode->i_fop;
	if (!f->f_op || !try_module_get(f->f_op->owner)) {
		pr_warn("VFS: open of inode %lu without file operations\n", inode->i_ino);
		// No module reference was obtained, and the null f_op tells the cleanup not to drop one.
		f->f_op = nullptr;
		error = -ENODEV;
		goto cleanup_all;
	}

	error = security_file_open(f);
	if (error)
		goto cleanup_all;
	file_set_fsnotify_mode(f);
	error = fsnotify_open_perm(f);
	if (error)
		goto cleanup_all;
	// Conflicting lease holders must give way before the file system's open method runs and the
	// file becomes usable.
	error = break_lease(inode, f->f_flags);
	if (error)
		goto cleanup_all;

	// Set before the open method, not after, so that methods such as nonseekable_open and
	// stream_open can clear these bits again.
	f->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	f->f_mode |= FM_OPENED;
	// Looked up through f->f_op after the open method has run, since a method may install other
	// operations, as character devices commonly do.
	if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FM_CAN_READ;
	if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FM_CAN_WRITE;
	if ((f->f_mode & FM_LSEEK) && !f->f_op->llseek)
		f->f_mode &= ~FM_LSEEK;
	if (f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)
		f->f_mode |= FM_CAN_ODIRECT;

	// These flags act once, during the open. Leaving them in f_flags would show them to later
	// readers of the file's flags.
	f->f_flags &= ~(OF_CREATE | OF_EXCL | OF_NOCTTY | OF_TRUNC);
	f->f_iocb_flags = iocb_flags(f);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);

	/* Fully opened: the caller's fput releases it. */
	if ((f->f_flags & OF_DIRECT) && !(f->f_mode & FM_CAN_ODIRECT))
		return -EINVAL;
	return 0;

cleanup_all:
	// Callers recognise failure by a negative code, and ERR_PTR of a small positive number would
	// pass for a valid pointer. A method that returns a positive value is therefore reported once
	// and turned into -EINVAL.
	if (WARN_ON_ONCE(error > 0))
		error = -EINVAL;
	if (f->f_op)
		module_put(f->f_op->owner);
	f->f_op = nullptr;
	if (f->f_mode & FM_WRITER) {
		file_put_write_access(f);
		f->f_mode &= ~FM_WRITER;
	} else if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ) {
		// Gives back the count of a read-only open. Going below zero would mean that some opener
		// returned a count it never took.
		BUG_ON(atomic_dec_return(&inode->i_readcount) < 0);
	}
cleanup_file:
	// Drops the reference taken at the top. The pointers are cleared as well, so the caller's fput
	// cannot release the same path a second time.
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

int vfs_open(const struct path *path, struct file *file)
{
	// A plain copy that takes no reference; do_dentry_open takes one. The open event is sent only
	// on success, so a failed open produces no event here.
	file->f_path = *path;
	int ret = do_dentry_open(file, nullptr);
	if (!ret)
		fsnotify_open(file);
	return ret;
}

// Called by a file system that looks up and opens in one step. The mount must already be in
// f_path, because only the dentry is filled in here.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
	// Opening the same record twice would take the access counts and the module reference twice,
	// while the last fput gives them back once.
	BUG_ON(file->f_mode & FM_OPENED);
	file->f_path.dentry = dentry;
	return do_dentry_open(file, open);
}

// The counterpart of finish_open for a file system that did the lookup but leaves the opening to
// the caller. FM_OPENED stays clear, which is how the caller sees that the file still has to be
// opened; an error pointer is passed on as its code.
int finish_no_open(struct file *file, struct dentry *dentry)
{
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	file->f_path.dentry = dentry;
	return 0;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	BUG_ON(!path->mnt);
	struct file *f = alloc_empty_file(flags, cred);
	if (IS_ERR(f))
		return f;
	int error = vfs_open(path, f);
	if (error) {
		// Right for both failures of do_dentry_open: an unopened record is just freed, and one
		// with FM_OPENED set is released through its operations.
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

// The file record is allocated before the object is created, so running out of memory leaves
// nothing behind on disk. If the open fails after a successful creation, the new file stays.
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred)
{
	struct file *f = alloc_empty_file(flags, cred);
	if (IS_ERR(f))
		return f;
	int error = vfs_create(mnt_idmap(path->mnt), path->dentry->d_parent->d_inode, path->dentry, mode, true);
	if (!error)
		error = vfs_open(path, f);
	if (unlikely(error)) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

struct file *kernel_file_open(const struct path *path, int flags, const struct cred *cred)
{
	struct file *f = alloc_empty_file_noaccount(flags, cred);
	if (IS_ERR(f))
		return f;
	// Does by hand what vfs_open does, on a record from the allocator that skips accounting.
	f->f_path = *path;
	int error = do_dentry_open(f, nullptr);
	if (error) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	fsnotify_open(f);
	return f;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_how how = build_open_how(flags, mode);
	struct open_flags op;
	int err = build_open_flags(&how, &op);

	if (err)
		return (struct file *)ERR_PTR(err);
	return do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	// Carries the error of getname_kernel to the caller; it is overwritten when the name is valid.
	struct file *file = (struct file *)ERR_CAST(name);

	if (!IS_ERR(name)) {
		file = file_open_name(name, flags, mode);
		putname(name);
	}
	return file;
}

struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
	struct open_how how = build_open_how(flags, mode);
	struct open_flags op;
	int err = build_open_flags(&how, &op);

	if (err)
		return (struct file *)ERR_PTR(err);
	return do_file_open_root(root, filename, &op);
}

// Work for one close of the file, which may still be open through other descriptors. id is the
// descriptor table that is closing it, and decides whose POSIX locks and directory notifications
// go away. The file reference is not dropped here.
int filp_flush(struct file *filp, struct files_struct *id)
{
	int retval = 0;

	if (unlikely(file_count(filp) == 0)) {
		/* Someone dropped a reference they did not hold: the record may
		 * already belong to another file. */
		pr_err("VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
		BUG();
	}
	if (filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	// A path-only file can have neither directory notifications nor POSIX locks, so there is
	// nothing to remove.
	if (likely(!(filp->f_mode & FM_PATH))) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	return retval;
}

int filp_close(struct file *filp, struct files_struct *id)
{
	int retval = filp_flush(filp, id);

	// The reference goes even when the flush failed. The returned error is information only: the
	// caller must not use filp or close it again.
	fput(filp);
	return retval;
}

/* Files larger than 2 GiB need the large-file flag. */
int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & OF_LARGEFILE) && i_size_read(inode) > NON_LARGEFILE_MAX)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	// Clearing the positional bits makes pread and pwrite fail along with seeking. The function
	// returns an int so that it can serve directly as an open method, but it cannot fail.
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int stream_open(struct inode *inode, struct file *filp)
{
	// Without FM_ATOMIC_POS no position lock is taken, so a blocked read does not hold up a write
	// on the same file.
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
	filp->f_mode |= FM_STREAM;
	return 0;
}

} // extern "C"

constexpr int FALLOC_FL_SUPPORTED_MASK = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
					 FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE | FALLOC_FL_UNSHARE_RANGE;
// FALLOC_FL_KEEP_SIZE modifies an operation and is not one itself, so it is left out. PUNCH_HOLE |
// KEEP_SIZE thus selects the PUNCH_HOLE case, while two operations together match no case and end
// in -EOPNOTSUPP.
constexpr int FALLOC_FL_MODE_MASK = FALLOC_FL_SUPPORTED_MASK & ~FALLOC_FL_KEEP_SIZE;

extern "C" {

// Changes the size through notify_change, under the inode lock taken here. time_attrs adds time
// updates the caller wants regardless; filp may be null when truncating by path. Permission, write
// access and leases are the caller's business.
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length, unsigned int time_attrs,
		struct file *filp)
{
	struct iattr newattrs = {};
	int ret;

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	/* Changing a file's contents drops its set-ID bits and privileges. */
	ret = dentry_needs_remove_privs(idmap, dentry);
	if (ret < 0)
		return ret;
	// ret holds the attribute bits that drop the privileges. ATTR_FORCE lets them through even
	// though the writer may not own the file and could not change its mode directly.
	if (ret)
		newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;

	inode_lock(dentry->d_inode);
	// Passing null for the delegated inode means a blocking delegation is not handed back to wait
	// for, so callers break leases beforehand.
	ret = notify_change(idmap, dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}

// Truncation by path, with no open file to vouch for access. It therefore checks permission itself
// and takes the mount's and then the inode's write access for the duration, undoing them in
// reverse order.
long vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	struct mnt_idmap *idmap;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	idmap = mnt_idmap(path->mnt);
	error = inode_permission(idmap, inode, MAY_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	// Set ahead of the append-only test: such a file may grow at its end but must not be cut.
	error = -EPERM;
	if (IS_APPEND(inode))
		goto mnt_drop_write_and_out;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	error = break_lease(inode, O_WRONLY);
	if (error)
		goto put_write_and_out;
	error = security_path_truncate(path);
	if (!error)
		error = do_truncate(idmap, path->dentry, length, 0, nullptr);

put_write_and_out:
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}

// Checks run from the arguments to the file's state to the object's type, and the first failure
// decides the error. The file system's method sees only a known mode and a range that fits.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	int ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED_MASK)
		return -EOPNOTSUPP;

	switch (mode & FALLOC_FL_MODE_MASK) {
	case FALLOC_FL_ALLOCATE_RANGE:
	case FALLOC_FL_UNSHARE_RANGE:
	case FALLOC_FL_ZERO_RANGE:
		break;
	// A hole leaves the size alone, so the caller must say so with KEEP_SIZE. Collapsing and
	// inserting move the data behind the range and change the size, so they refuse that flag.
	case FALLOC_FL_PUNCH_HOLE:
		if (!(mode & FALLOC_FL_KEEP_SIZE))
			return -EOPNOTSUPP;
		break;
	case FALLOC_FL_COLLAPSE_RANGE:
	case FALLOC_FL_INSERT_RANGE:
		if (mode & FALLOC_FL_KEEP_SIZE)
			return -EOPNOTSUPP;
		break;
	default:
		return -EOPNOTSUPP;
	}

	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	/* Only plain allocation may touch an append-only file. */
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
		return -EPERM;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;

	ret = security_file_permission(file, MAY_WRITE);
	if (ret)
		return ret;

	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;

	loff_t end;
	// The addition is checked because both values are signed: offset 2^63 - 1 with len 1 would
	// wrap to a negative end and slip under s_maxbytes.
	if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;

	// Holds off a freeze of the file system until file_end_write, so the change cannot start on a
	// frozen one. Nothing between the two may return early.
	file_start_write(file);
	ret = (int)file->f_op->fallocate(file, mode, offset, len);
	/* Reported even when the size did not change. */
	if (ret == 0)
		fsnotify_modify(file);
	file_end_write(file);
	return ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget((unsigned int)fd);
	int error = -EBADF;

	if (!fd_empty(f)) {
		error = vfs_fallocate(fd_file(f), mode, offset, len);
		fdput(f);
	}
	return error;
}

} // extern "C"

/* ---- Calls that change or test a file's attributes ----
 *
 * Each resolves its path, retrying once with revalidation when the file
 * system reports a stale handle, takes write access on the mount where
 * something is written, locks the inode around notify_change and repeats
 * the change after breaking a delegation that blocked it. */

namespace {

// The flag test limits the retry: the second pass has LOOKUP_REVAL set, so another -ESTALE goes to
// the caller instead of looping.
bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

// Symlinks are followed unless the caller refuses, so the AT_ flag and the LOOKUP_ flag have
// opposite senses.
unsigned int at_lookup_flags(int flags)
{
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	return lookup_flags;
}

/* Runs op on the path a name resolves to, once more with revalidation if
 * the answer is -ESTALE. */
template <typename Op> long on_user_path(int dfd, const char __user *name, unsigned int lookup_flags, Op op)
{
	struct path path;
	long error;
retry:
	error = user_path_at(dfd, name, lookup_flags, &path);
	if (error)
		return error;
	// op borrows the path, which is released right after. It may run twice, on two different
	// lookups, so it must leave nothing behind when it returns -ESTALE.
	error = op(&path);
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

bool path_noexec(const struct path *path) { return path->mnt->mnt_flags & MNT_NOEXEC; }

/* Secure bit that disables the set-id fix-ups of capabilities. */
constexpr unsigned int SECURE_NO_SETUID_FIXUP = 2;

/* access() judges by the real ids: the credentials it runs the check
 * with, or NULL when the caller's own already answer the same. */
const struct cred *access_override_creds(void)
{
	const struct cred *old = current_cred();
	bool fixup = !(old->securebits & (1u << SECURE_NO_SETUID_FIXUP));
	bool root = uid_eq(old->uid, make_kuid(old->user_ns, 0));

	// A set-user-ID program shows the usual case: uid 1000 with fsuid 0 differ, so the check needs
	// a copy with fsuid 1000. With equal ids a copy is still needed when the effective
	// capabilities are not what the real id would have: the permitted set for root, none for
	// others.
	bool need = !uid_eq(old->fsuid, old->uid) || !gid_eq(old->fsgid, old->gid);
	if (!need && fixup)
		need = root ? !cap_isidentical(old->cap_effective, old->cap_permitted)
			    : !cap_isclear(old->cap_effective);
	if (!need)
		return nullptr;

	struct cred *override = prepare_creds();
	if (!override)
		return (const struct cred *)ERR_PTR(-ENOMEM);
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	if (fixup)
		override->cap_effective = root ? override->cap_permitted : CAP_EMPTY_SET;
	/* Only ever this task's subjective set: no grace period needed. */
	override->non_rcu = 1;
	// Returns the previous credentials, which the caller must restore. The new ones stay current
	// until then, and do_faccessat drops their reference.
	return override_creds(override);
}

/* Permission to enter a directory, through the mount's id mapping. */
int may_chdir(const struct path *path)
{
	return inode_permission(mnt_idmap(path->mnt), d_backing_inode(path->dentry), MAY_EXEC | MAY_CHDIR);
}

} // namespace

extern "C" {

long do_sys_truncate(const char __user *pathname, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	return on_user_path(AT_FDCWD, pathname, LOOKUP_FOLLOW,
			    [length](struct path *path) { return vfs_truncate(path, length); });
}

long do_ftruncate(struct file *file, loff_t length, int small)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	int error;

	// A file opened with the large-file flag has no 2 GiB limit, whatever the calling convention
	// says.
	if (file->f_flags & OF_LARGEFILE)
		small = 0;
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FM_WRITE))
		return -EINVAL;
	if (small && length > NON_LARGEFILE_MAX)
		return -EINVAL;
	if (IS_APPEND(file_inode(file)))
		return -EPERM;

	sb_start_write(inode->i_sb);
	error = security_file_truncate(file);
	// Both times are requested explicitly, so they change even if the new length equals the old
	// one. vfs_truncate passes 0 and leaves that to the file system.
	if (!error)
		error = do_truncate(mnt_idmap(file->f_path.mnt), dentry, length, ATTR_MTIME | ATTR_CTIME, file);
	sb_end_write(inode->i_sb);
	return error;
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	long error = do_ftruncate(fd_file(f), length, small);
	fdput(f);
	return error;
}

// Answers whether the caller could use the file, by the real ids unless AT_EACCESS asks for the
// effective ones. It opens nothing. The lookup also runs under the overridden credentials, so
// directories on the way are judged by the same ids.
long do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
	const struct cred *old_cred = nullptr;
	long res;

	if (mode & ~S_IRWXO) /* anything above read, write and execute */
		return -EINVAL;
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EACCESS | AT_EMPTY_PATH))
		return -EINVAL;

	if (!(flags & AT_EACCESS)) {
		old_cred = access_override_creds();
		if (IS_ERR(old_cred))
			return PTR_ERR(old_cred);
	}

	unsigned int lookup_flags = at_lookup_flags(flags);
	struct path path;
retry:
	res = user_path_at(dfd, filename, lookup_flags, &path);
	if (res)
		goto out;
	{
		struct inode *inode = d_backing_inode(path.dentry);
		// A regular file on a noexec mount cannot be run whatever its mode bits say. Directories
		// are exempt, because there the execute bit means search.
		if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && path_noexec(&path)) {
			res = -EACCES;
		} else {
			res = inode_permission(mnt_idmap(path.mnt), inode, mode | MAY_ACCESS);
			/* Device nodes, FIFOs and sockets are written elsewhere. */
			if (!res && (mode & S_IWOTH) && !special_file(inode->i_mode) && __mnt_is_readonly(path.mnt))
				res = -EROFS;
		}
	}
	path_put(&path);
	if (retry_estale(res, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
out:
	// Reached on lookup failure too. The override must be read before revert_creds puts the old
	// credentials back, and its reference dropped after, when the task no longer runs on it.
	if (old_cred) {
		const struct cred *override = current_cred();
		revert_creds(old_cred);
		put_cred(override);
	}
	return res;
}

long ksys_chdir(const char __user *filename)
{
	return on_user_path(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, [](struct path *path) {
		int error = may_chdir(path);
		if (!error)
			set_fs_pwd(current->fs, path);
		return error;
	});
}

long ksys_fchdir(unsigned int fd)
{
	// Unlike fdget, the raw form also accepts path-only descriptors, which are enough to name a
	// directory.
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	int error = -ENOTDIR;
	if (d_can_lookup(file->f_path.dentry)) {
		error = may_chdir(&file->f_path);
		if (!error)
			set_fs_pwd(current->fs, &file->f_path);
	}
	fdput(f);
	return error;
}

long ksys_chroot(const char __user *filename)
{
	return on_user_path(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, [](struct path *path) {
		// The directory must be searchable by the caller before the capability is considered, so
		// lacking both gives the permission error and not -EPERM.
		int error = may_chdir(path);
		if (error)
			return error;
		if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
			return -EPERM;
		error = security_path_chroot(path);
		if (!error)
			set_fs_root(current->fs, path);
		return error;
	});
}

int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	// Another round runs only when notify_change handed back an inode whose delegation blocked it.
	// The wait happens with the inode unlocked, since the holder may need the lock to finish. A
	// successful wait clears delegated_inode, and the change is tried again from the security hook
	// on.
	for (;;) {
		inode_lock(inode);
		error = security_path_chmod(path, mode);
		if (!error) {
			/* The file type is not the caller's to change. */
			newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
			newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
			error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, &delegated_inode);
		}
		inode_unlock(inode);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	mnt_drop_write(path->mnt);
	return error;
}

int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

int do_fchmodat(int dfd, const char __user *filename, umode_t mode, unsigned int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	return (int)on_user_path(dfd, filename, at_lookup_flags((int)flags),
				 [mode](struct path *path) { return chmod_common(path, mode); });
}

// Expects the caller to hold write access on the mount. An id of -1 leaves that owner or group as
// it is; another id that the caller's user namespace does not map gives -EINVAL.
int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	struct user_namespace *fs_userns = i_user_ns(path->dentry->d_inode);
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	struct iattr newattrs;
	int error;

	for (;;) {
		// Starts every round afresh, because the kill flags below depend on the inode's mode,
		// which may change while the lock is dropped to wait for a delegation.
		newattrs = {};
		newattrs.ia_valid = ATTR_CTIME;
		if (user != (uid_t)-1) {
			if (!uid_valid(uid))
				return -EINVAL;
			newattrs.ia_valid |= ATTR_UID;
			newattrs.ia_vfsuid = VFSUIDT_INIT(uid);
		}
		if (group != (gid_t)-1) {
			if (!gid_valid(gid))
				return -EINVAL;
			newattrs.ia_valid |= ATTR_GID;
			newattrs.ia_vfsgid = VFSGIDT_INIT(gid);
		}

		inode_lock(inode);
		// A new owner must not inherit a program that runs with set-ID rights or file privileges.
		// It is decided under the inode lock so that the mode cannot change before it is applied.
		// On directories these bits do not grant execution rights, so they stay.
		if (!S_ISDIR(inode->i_mode))
			newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV |
					     (setattr_should_drop_sgid(idmap, inode) ? ATTR_KILL_SGID : 0u);
		error = security_path_chown(path, from_vfsuid(idmap, fs_userns, newattrs.ia_vfsuid),
					    from_vfsgid(idmap, fs_userns, newattrs.ia_vfsgid));
		if (!error)
			error = notify_change(idmap, path->dentry, &newattrs, &delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	return error;
}

int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
	int error = mnt_want_write_file(file);
	if (error)
		return error;
	error = chown_common(&file->f_path, user, group);
	mnt_drop_write_file(file);
	return error;
}

int do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	return (int)on_user_path(dfd, filename, at_lookup_flags(flag), [user, group](struct path *path) {
		// Write access is taken inside the operation and not around the lookup, because the mount
		// is known only once the path is resolved; a retry may find another.
		int error = mnt_want_write(path->mnt);
		if (error)
			return error;
		error = chown_common(path, user, group);
		mnt_drop_write(path->mnt);
		return error;
	});
}

long ksys_fchmod(unsigned int fd, umode_t mode)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_fchmod(fd_file(f), mode);
	fdput(f);
	return error;
}

long ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_fchown(fd_file(f), user, group);
	fdput(f);
	return error;
}

} // extern "C"

using fs_calls::sarg;
using fs_calls::uptr;

/* A 32-bit caller's length is a signed 32-bit number; truncate64 and
 * ftruncate64 take the whole length in two words (arch/x86/kernel/sys_ia32.cpp). */
FS_CALL64(truncate, { return do_sys_truncate(uptr<const char>(arg(regs, 0)), sarg(arg, regs, 1)); })
FS_CALL64(ftruncate, { return do_sys_ftruncate((unsigned int)arg(regs, 0), sarg(arg, regs, 1), 1); })
FS_COMPAT_CALL(truncate, { return do_sys_truncate(uptr<const char>(arg(regs, 0)), sarg(arg, regs, 1)); })
FS_COMPAT_CALL(ftruncate, { return do_sys_ftruncate((unsigned int)arg(regs, 0), sarg(arg, regs, 1), 1); })
FS_CALL64(fallocate, {
	return ksys_fallocate((int)arg(regs, 0), (int)arg(regs, 1), (loff_t)arg(regs, 2), (loff_t)arg(regs, 3));
})
FS_CALL(access, { return do_faccessat(AT_FDCWD, uptr<const char>(arg(regs, 0)), (int)arg(regs, 1), 0); })
FS_CALL(faccessat, {
	return do_faccessat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (int)arg(regs, 2), 0);
})
FS_CALL(faccessat2, {
	return do_faccessat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (int)arg(regs, 2), (int)arg(regs, 3));
})
FS_CALL(chdir, { return ksys_chdir(uptr<const char>(arg(regs, 0))); })
FS_CALL(fchdir, { return ksys_fchdir((unsigned int)arg(regs, 0)); })
FS_CALL(chroot, { return ksys_chroot(uptr<const char>(arg(regs, 0))); })
FS_CALL(chmod, { return do_fchmodat(AT_FDCWD, uptr<const char>(arg(regs, 0)), (umode_t)arg(regs, 1), 0); })
FS_CALL(fchmodat, {
	return do_fchmodat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (umode_t)arg(regs, 2), 0);
})
FS_CALL(fchmodat2, {
	return do_fchmodat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (umode_t)arg(regs, 2),
			   (unsigned int)arg(regs, 3));
})
FS_CALL(fchmod, { return ksys_fchmod((unsigned int)arg(regs, 0), (umode_t)arg(regs, 1)); })
FS_CALL(chown, {
	return do_fchownat(AT_FDCWD, uptr<const char>(arg(regs, 0)), (uid_t)arg(regs, 1), (gid_t)arg(regs, 2), 0);
})
FS_CALL(lchown, {
	return do_fchownat(AT_FDCWD, uptr<const char>(arg(regs, 0)), (uid_t)arg(regs, 1), (gid_t)arg(regs, 2),
			   AT_SYMLINK_NOFOLLOW);
})
FS_CALL(fchownat, {
	return do_fchownat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (uid_t)arg(regs, 2), (gid_t)arg(regs, 3),
			   (int)arg(regs, 4));
})
FS_CALL(fchown, { return ksys_fchown((unsigned int)arg(regs, 0), (uid_t)arg(regs, 1), (gid_t)arg(regs, 2)); })
/* A 64-bit program's files have no 2 GiB limit; a 32-bit one asks. */
static int largefile_for(fs_calls::arg_reader arg) { return arg == fs_calls::arg64 ? OF_LARGEFILE : 0; }

FS_CALL(open, {
	return do_sys_open(AT_FDCWD, uptr<const char>(arg(regs, 0)), (int)arg(regs, 1) | largefile_for(arg),
			   (umode_t)arg(regs, 2));
})
FS_CALL(creat, {
	return do_sys_open(AT_FDCWD, uptr<const char>(arg(regs, 0)), OF_LARGEFILE | O_CREAT | O_WRONLY | O_TRUNC,
			   (umode_t)arg(regs, 1));
})

/* ---- system-call entries ---- */

/* The first version of struct open_how; later ones only grow at the end. */
#define OPEN_HOW_SIZE_VER0 24
static_assert(sizeof(struct open_how) == OPEN_HOW_SIZE_VER0);

/* openat2 copies the caller's record first: nothing of it is read where
 * the caller could still change it or point it into the kernel. */
static long sys_openat2(int dfd, const char __user *filename, const struct open_how __user *uhow, size_t usize)
{
	struct open_how how;
	int err;

	// A record shorter than the first version lacks fields that are needed, and one over a page is
	// refused before any of it is read.
	if (unlikely(usize < OPEN_HOW_SIZE_VER0))
		return -EINVAL;
	if (unlikely(usize > PAGE_SIZE))
		return -E2BIG;
	// A longer record from a newer program is accepted if the part beyond this structure is zero;
	// otherwise the result is -E2BIG, since it asks for something unknown here.
	err = copy_struct_from_user(&how, sizeof(how), uhow, usize);
	if (err)
		return err;
	// Not added to a path-only open: OF_LARGEFILE is outside PATH_FLAGS, and build_open_flags
	// would answer -EINVAL.
	if (!(how.flags & OF_PATH))
		how.flags |= OF_LARGEFILE;
	return do_sys_openat2(dfd, filename, &how);
}

/* Hangs up the caller's controlling terminal, if it has one. */
static long sys_vhangup(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}

SYSCALL_WRAP0(vhangup, sys_vhangup)

SYSCALL_WRAP4(openat2, sys_openat2, int, dfd, const char __user *, filename, const struct open_how __user *, uhow, size_t, usize)
static long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode)
{
	// OF_LARGEFILE can be added even to a path-only open here, because build_open_how drops it
	// again, unlike in sys_openat2, which skips that step.
	return do_sys_open(dfd, filename, flags | OF_LARGEFILE, mode);
}

SYSCALL_WRAP4(openat, sys_openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)

/* A 32-bit caller's open and openat: its flags as given, without large
 * files unless it asks. */
FS_COMPAT_CALL(open, { return fs_call_open(arg, regs); })
FS_COMPAT_CALL(openat, {
	return do_sys_open((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (int)arg(regs, 2), (umode_t)arg(regs, 3));
})
