// The files of a process directory that read or write the process's
// memory: "cmdline", "environ", "auxv", "mem" and the "map_files"
// directory.
//
// Every access goes through the target's address space with the remote
// access primitive, a page at a time, after a ptrace-style check. An open
// "environ", "auxv" or "mem" keeps the address space it was opened on
// with a structure reference only: the record stays, but its memory is
// not kept alive, and each access takes a user reference for its length.
// "cmdline" finds the process again on every read and follows execs.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/namei.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>

#include "internal.h"

/* Whether "mem" may write through read-only mappings. */
enum proc_mem_force {
	PROC_MEM_FORCE_ALWAYS,
	PROC_MEM_FORCE_PTRACE,
	PROC_MEM_FORCE_NEVER,
};

// Stays at "always" unless the boot parameter below names another entry of the table.
static enum proc_mem_force proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

static const struct {
	const char *name;
	enum proc_mem_force value;
} proc_mem_force_table[] = {
	{"always", PROC_MEM_FORCE_ALWAYS},
	{"ptrace", PROC_MEM_FORCE_PTRACE},
	{"never", PROC_MEM_FORCE_NEVER},
};

/* Any other word leaves the setting unchanged. */
static int early_proc_mem_force_override(char *buf)
{
	if (!buf)
		return -EINVAL;
	for (const auto &e : proc_mem_force_table) {
		if (!strcmp(buf, e.name)) {
			proc_mem_force_override = e.value;
			break;
		}
	}
	return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

/* A user reference on an address space for one scope. */
class MmUser {
public:
	// Adopts a reference the caller already holds and takes none itself, so it must follow a
	// successful get_task_mm, mm_access or mmget_not_zero. Null is accepted and makes the object
	// test false.
	explicit MmUser(struct mm_struct *mm) : mm_(mm) {}
	~MmUser()
	{
		if (mm_)
			mmput(mm_);
	}
	// A copy would put the same reference twice.
	MmUser(const MmUser &) = delete;
	MmUser &operator=(const MmUser &) = delete;
	struct mm_struct *get() const { return mm_; }
	explicit operator bool() const { return mm_ != nullptr; }

private:
	struct mm_struct *mm_;
};

/* A one-page bounce buffer for one scope. */
class PageBuf {
public:
	// The allocation can fail, so users test the object before get(). The page is not zeroed: only
	// bytes that a remote read or a user copy has filled may be passed on.
	PageBuf() : page_((char *)kmalloc(PAGE_SIZE, GFP_KERNEL)) {}
	~PageBuf() { kfree(page_); }
	PageBuf(const PageBuf &) = delete;
	PageBuf &operator=(const PageBuf &) = delete;
	char *get() const { return page_; }
	explicit operator bool() const { return page_ != nullptr; }

private:
	char *page_;
};

struct ArgBounds {
	unsigned long arg_start, arg_end, env_start, env_end;
};

// Takes all four bounds under arg_lock, so that a concurrent change of them cannot leave the
// caller with a mix of old and new values. Later arithmetic uses this snapshot rather than the
// live fields.
static ArgBounds read_arg_bounds(struct mm_struct *mm)
{
	ArgBounds b;

	spin_lock(&mm->arg_lock);
	b.arg_start = mm->arg_start;
	b.arg_end = mm->arg_end;
	b.env_start = mm->env_start;
	b.env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	return b;
}

/* The title form: a process that overwrote its arguments shows the text
 * up to the first NUL of its first page, into the environment if need
 * be. */
static ssize_t get_mm_proctitle(struct mm_struct *mm, char __user *buf, size_t count, unsigned long pos,
				unsigned long arg_start)
{
	size_t len;
	PageBuf page;
	int got;

	// Only the first page is searched for the title, so any later position is end of file.
	if (pos >= PAGE_SIZE)
		return 0;
	if (!page)
		return -ENOMEM;
	// The read starts at arg_start whatever the position is, because the title ends at the first
	// NUL counted from its beginning. It may come back short, and the search then covers just the
	// bytes received.
	got = access_remote_vm(mm, arg_start, page.get(), PAGE_SIZE, FOLL_ANON);
	if (got > 0) {
		len = strnlen(page.get(), (size_t)got);
		/* Include the NUL if it is there. */
		if (len < (size_t)got)
			len++;
		// For the title "abc" with its NUL, len is 4: position 1 yields the 3 bytes "bc" and NUL,
		// and position 4 falls through to return 0, which ends the file.
		if (len > pos) {
			len -= pos;
			if (len > count)
				len = count;
			// copy_to_user returns the number of bytes it could not copy, so a partial copy is
			// reported as a short read and only a copy of nothing becomes -EFAULT.
			len -= copy_to_user(buf, page.get() + pos, len);
			if (!len)
				len = (size_t)-EFAULT;
			return (ssize_t)len;
		}
	}
	return 0;
}

// Chooses between two forms: the plain argument area, or the title form when the process has
// overwritten it. The position is an offset from arg_start in both, and the caller advances it.
static ssize_t get_mm_cmdline(struct mm_struct *mm, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long pos = (unsigned long)*ppos, len, addr;
	ArgBounds b;
	ssize_t len_read = 0;
	char c;

	/* Not far enough through exec yet. */
	if (!mm->env_end)
		return 0;
	b = read_arg_bounds(mm);
	if (b.arg_start >= b.arg_end)
		return 0;
	/* The environment counts only when it follows the arguments. */
	if (b.env_start != b.arg_end || b.env_end < b.env_start)
		b.env_start = b.env_end = b.arg_end;
	// The length spans arguments and environment because a title may run on into the latter. With
	// arguments at 0x1000-0x1010 and environment up to 0x1100 it is 0x100, so position 0x20 passes
	// here and is turned away further down if the plain form applies.
	len = b.env_end - b.arg_start;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	if (!count)
		return 0;

	// An untouched argument area ends in the NUL of its last string. Any other last byte means the
	// process wrote over it. If the byte cannot be read, the plain form is tried.
	if (access_remote_vm(mm, b.arg_end - 1, &c, 1, FOLL_ANON) == 1 && c)
		return get_mm_proctitle(mm, buf, count, pos, b.arg_start);

	addr = b.arg_start + pos;
	// The first comparison catches an address that wrapped around. An address equal to arg_end
	// passes, but count then becomes 0 and the loop returns 0.
	if (addr < b.arg_start || addr > b.arg_end)
		return 0;
	if (count > b.arg_end - addr)
		count = b.arg_end - addr;

	PageBuf page;
	if (!page)
		return -ENOMEM;
	while (count) {
		int got;
		size_t size = min_t(size_t, PAGE_SIZE, count);

		got = access_remote_vm(mm, addr, page.get(), (int)size, FOLL_ANON);
		if (got <= 0)
			break;
		// A partial user copy advances by what did arrive. The error is reported only if nothing
		// was delivered in the whole call; otherwise the caller gets the short count.
		got -= (int)copy_to_user(buf, page.get(), (size_t)got);
		if (unlikely(!got)) {
			if (!len_read)
				len_read = -EFAULT;
			break;
		}
		addr += (unsigned long)got;
		buf += got;
		len_read += got;
		count -= (size_t)got;
	}
	return len_read;
}

static ssize_t proc_pid_cmdline_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	ssize_t ret;

	{
		TaskRef tsk(get_proc_task(file_inode(file)));

		if (!tsk)
			return -ESRCH;
		MmUser mm(get_task_mm(tsk.get()));
		// A task without an address space, such as a kernel thread, reads as an empty file.
		if (!mm)
			return 0;
		ret = get_mm_cmdline(mm.get(), buf, count, pos);
	}
	if (ret > 0)
		*pos += ret;
	return ret;
}

extern "C" {

const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read = proc_pid_cmdline_read,
};

// Has three outcomes: an error pointer, null when mm_access reports -ESRCH, or an address space
// with a structure reference that the caller must drop with mmdrop, as mem_release does.
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct mm_struct *mm;

	TaskRef task(get_proc_task(inode));
	if (!task)
		return (struct mm_struct *)ERR_PTR(-ESRCH);
	mm = mm_access(task.get(), mode | PTRACE_MODE_FSCREDS);
	if (IS_ERR(mm))
		return PTR_ERR(mm) == -ESRCH ? nullptr : mm;
	/* Keep the record, not the memory. */
	mmgrab(mm);
	// The structure reference must come first: this may be the last user reference, and without
	// the other one the record could be freed here.
	mmput(mm);
	return mm;
}

int mem_release(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;

	if (mm)
		mmdrop(mm);
	return 0;
}

} // extern "C"

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);

	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	if (!mm)
		return -ESRCH;
	file->private_data = mm;
	return 0;
}

static int mem_open(struct inode *inode, struct file *file)
{
	// Addresses with the top bit set are negative as a loff_t. The flag tells the file layer to
	// accept such positions, so this open refuses a file table that lacks it.
	if (WARN_ON_ONCE(!(file->f_op->fop_flags & FOP_F_UNSIGNED_OFFSET)))
		return -EINVAL;
	// Asks for attach rights, where "environ" and "auxv" ask for read rights. The check is made
	// once per open; mem_rw relies on it.
	return __mem_open(inode, file, PTRACE_MODE_ATTACH);
}

/* Only the process's own tracer may force, and only while it traces the
 * very address space the file was opened on. */
static bool proc_mem_foll_force(struct file *file, struct mm_struct *mm)
{
	struct task_struct *task;
	bool ptrace_active = false;

	switch (proc_mem_force_override) {
	case PROC_MEM_FORCE_NEVER:
		return false;
	case PROC_MEM_FORCE_PTRACE:
		task = get_proc_task(file_inode(file));
		if (task) {
			// The read section keeps the parent task from being freed during the comparison.
			// task->mm is only compared, never followed, and no longer matches once the process
			// has executed a new program.
			rcu_read_lock();
			ptrace_active = task->ptrace && task->mm == mm && READ_ONCE(task->parent) == current;
			rcu_read_unlock();
			put_task_struct(task);
		}
		return ptrace_active;
	default:
		return true;
	}
}

// Common body of read and write, with the file position used directly as the remote address. Data
// passes through the bounce page in both directions.
static ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, bool write)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long addr = (unsigned long)*ppos;
	ssize_t copied;
	unsigned int flags;

	if (!mm)
		return 0;
	PageBuf page;
	if (!page)
		return -ENOMEM;
	copied = 0;
	// Fails once the last user of the address space is gone; reads and writes then return 0. On
	// success the MmUser below takes over the reference.
	if (!mmget_not_zero(mm))
		return 0;
	MmUser user(mm);

	flags = write ? FOLL_WRITE : 0;
	if (proc_mem_foll_force(file, mm))
		flags |= FOLL_FORCE;

	while (count > 0) {
		// Chunks are limited in length but not aligned to pages. With 4096-byte pages, a count of
		// 5000 moves as 4096 and then 904 bytes.
		size_t this_len = min_t(size_t, count, PAGE_SIZE);
		int moved;

		if (write && copy_from_user(page.get(), buf, this_len)) {
			copied = -EFAULT;
			break;
		}
		moved = access_remote_vm(mm, addr, page.get(), (int)this_len, flags);
		// An unmapped or refused address gives -EIO only when it is met first. After some progress
		// the call returns the bytes moved so far, and the next call starts at the failing
		// address.
		if (moved <= 0) {
			if (!copied)
				copied = -EIO;
			break;
		}
		// The access may move less than asked. All counters advance by the real amount, so a write
		// fetches the remaining bytes from the user again in the next round.
		this_len = (size_t)moved;
		if (!write && copy_to_user(buf, page.get(), this_len)) {
			copied = -EFAULT;
			break;
		}
		buf += this_len;
		addr += this_len;
		copied += (ssize_t)this_len;
		count -= this_len;
	}
	*ppos = (loff_t)addr;
	return copied;
}

static ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, false);
}

static ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// The cast drops const only to share the signature; with write set, mem_rw just reads from the
	// buffer.
	return mem_rw(file, (char __user *)buf, count, ppos, true);
}

/* Every 64-bit address is a valid position. */
extern "C" loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case 0:
		file->f_pos = offset;
		break;
	case 1:
		// The sum is made unsigned because signed overflow is undefined: 0x7fffffffffffffff plus 1
		// has to give 0x8000000000000000, an ordinary address here.
		file->f_pos = (loff_t)((u64)file->f_pos + (u64)offset);
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static int environ_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long src = (unsigned long)*ppos;
	ssize_t ret = 0;
	ArgBounds b;

	// A zero env_end means that exec has not set up the environment yet, which reads as empty.
	if (!mm || !mm->env_end)
		return 0;
	PageBuf page;
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm))
		return 0;
	MmUser user(mm);

	b = read_arg_bounds(mm);
	while (count > 0) {
		size_t this_len, max_len;
		int retval;

		// src is an offset into the environment, not an address. For an area of 0x100 bytes and
		// src 0xf0, the next step reads at most 0x10 bytes, and at 0x100 the loop ends.
		if (src >= (b.env_end - b.env_start))
			break;
		this_len = b.env_end - (b.env_start + src);
		max_len = min_t(size_t, PAGE_SIZE, count);
		this_len = min(max_len, this_len);

		retval = access_remote_vm(mm, b.env_start + src, page.get(), (int)this_len, FOLL_ANON);
		if (retval <= 0) {
			ret = retval;
			break;
		}
		if (copy_to_user(buf, page.get(), (size_t)retval)) {
			ret = -EFAULT;
			break;
		}
		ret += retval;
		src += (unsigned long)retval;
		buf += retval;
		count -= (size_t)retval;
	}
	*ppos = (loff_t)src;
	return ret;
}

static int auxv_open(struct inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

// Takes no user reference: the vector is stored in the mm_struct itself, which the open file's
// structure reference keeps.
static ssize_t auxv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned int nwords = 0;

	if (!mm)
		return 0;
	/* Pairs up to and including the one whose type is 0. */
	do {
		// Counts words, two per pair. If the first type is nonzero and the second is 0, the loop
		// stops at 4, so the terminating pair is included. The bound ends the scan at the array's
		// size when no terminator is found.
		nwords += 2;
	} while (mm->saved_auxv[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_auxv));
	return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
}

extern "C" {

const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek,
	.read = auxv_read,
	.open = auxv_open,
	.release = mem_release,
};

const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
	.fop_flags = FOP_F_UNSIGNED_OFFSET,
};

} // extern "C"

/*
 * map_files: one link per file-backed mapping, named by its range.
 */

static int dentry_vma_addr(struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	return dname_to_vma_addr((const char *)dentry->d_name.name, start, end);
}

// find_vma returns the first mapping that ends above start, which may begin elsewhere, hence the
// comparison of both ends. The caller holds the mmap lock, and the result is good only while it
// does.
static struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);

	if (vma && (vma->vm_start != start || vma->vm_end != end))
		vma = nullptr;
	return vma;
}

static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	bool exact_vma_exists = false;
	struct mm_struct *mm;
	struct inode *inode;
	int status = 0;

	// The checks below can sleep, which an RCU path walk forbids. -ECHILD makes the lookup retry
	// in the mode that allows it.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = d_inode(dentry);
	TaskRef task(get_proc_task(inode));
	if (!task)
		return 0;
	mm = mm_access(task.get(), PTRACE_MODE_READ_FSCREDS);
	if (IS_ERR(mm))
		return 0;
	MmUser user(mm);
	// A name that does not parse leaves exact_vma_exists false and status 0, which declares the
	// entry stale, just as a range that is no longer mapped does.
	if (!dentry_vma_addr(dentry, &vm_start, &vm_end)) {
		status = mmap_read_lock_killable(mm);
		if (status)
			return status;
		exact_vma_exists = find_exact_vma(mm, vm_start, vm_end) != nullptr;
		mmap_read_unlock(mm);
	}
	if (exact_vma_exists) {
		// The process may have changed credentials since the inode was made, so owner and security
		// label are refreshed each time the entry is confirmed.
		task_dump_owner(task.get(), 0, &inode->i_uid, &inode->i_gid);
		security_task_to_inode(task.get(), inode);
		status = 1;
	}
	return status;
}

extern "C" {

static const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

} // extern "C"

static int map_files_get_link(struct dentry *dentry, struct path *path, struct task_struct *task)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct mm_struct *mm;
	int rc;

	mm = get_task_mm(task);
	if (!mm)
		return -ENOENT;
	MmUser user(mm);
	rc = dentry_vma_addr(dentry, &vm_start, &vm_end);
	if (rc)
		return rc;
	rc = mmap_read_lock_killable(mm);
	if (rc)
		return rc;
	rc = -ENOENT;
	vma = find_exact_vma(mm, vm_start, vm_end);
	if (vma && vma->vm_file) {
		struct file *file = vma->vm_file;

		*path = (file->f_mode & FM_BACKING) ? *backing_file_user_path(file) : file->f_path;
		// The path reference must be taken before the unlock, since the mapping is what keeps the
		// file, and with it the path, in place.
		path_get(path);
		rc = 0;
	}
	mmap_read_unlock(mm);
	return rc;
}

/* Following these links opens files behind the opener's back, so they
 * take more than read access to the process. */
static const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return (const char *)ERR_PTR(-EPERM);
	return proc_pid_link_inode_operations.get_link(dentry, inode, done);
}

extern "C" {

static const struct inode_operations proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_nochmod_setattr,
};

} // extern "C"

static struct dentry *proc_map_files_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	// The callback's pointer argument carries the mapped file's mode as a plain integer; lookup
	// and readdir both pack it this way. It decides the owner's permission bits on the link, so a
	// file opened only for reading gives a link with S_IRUSR alone.
	fmode_t mode = (fmode_t)(uintptr_t)ptr;
	struct proc_inode *ei;
	struct inode *inode;
	unsigned int i_mode = S_IFLNK;

	if (mode & FM_READ)
		i_mode |= S_IRUSR;
	if (mode & FM_WRITE)
		i_mode |= S_IWUSR;
	inode = proc_pid_make_inode(dentry->d_sb, task, (umode_t)i_mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	ei = PROC_I(inode);
	ei->op.proc_get_link = map_files_get_link;
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	dont_mount(dentry);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct dentry *result;
	struct mm_struct *mm;

	TaskRef task(get_proc_task(dir));
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	if (dentry_vma_addr(dentry, &vm_start, &vm_end))
		return (struct dentry *)ERR_PTR(-ENOENT);
	mm = mm_access(task.get(), PTRACE_MODE_READ_FSCREDS);
	// The error pointer is passed through as the lookup's result; the cast changes only its type.
	if (IS_ERR(mm))
		return (struct dentry *)mm;
	MmUser user(mm);
	if (mmap_read_lock_killable(mm))
		return (struct dentry *)ERR_PTR(-EINTR);
	result = (struct dentry *)ERR_PTR(-ENOENT);
	vma = find_exact_vma(mm, vm_start, vm_end);
	// Runs under the mmap lock, so the mapping and its file cannot go away while the mode is read.
	// Anonymous mappings have no entry and yield -ENOENT.
	if (vma && vma->vm_file)
		result = proc_map_files_instantiate(dentry, task.get(), (const void *)(uintptr_t)vma->vm_file->f_mode);
	mmap_read_unlock(mm);
	return result;
}

// Plain copies of what one directory entry needs, because a vma pointer may not be used after the
// lock is dropped.
struct map_files_info {
	unsigned long start;
	unsigned long end;
	fmode_t mode;
};

/* Mappings are collected under the mapping lock and emitted without it:
 * emitting may fault in the caller's own memory. */
static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct vm_area_struct *vma;
	struct mm_struct *mm;
	struct map_files_info *info = nullptr;
	unsigned long nr_files = 0, cap = 0, pos, i;
	int ret;

	TaskRef task(get_proc_task(file_inode(file)));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	mm = mm_access(task.get(), PTRACE_MODE_READ_FSCREDS);
	if (IS_ERR(mm))
		return PTR_ERR(mm) == -ESRCH ? 0 : (int)PTR_ERR(mm);
	{
		MmUser user(mm);

		ret = mmap_read_lock_killable(mm);
		if (ret)
			return ret;
		VMA_ITERATOR(vmi, mm, 0);
		// Positions 0 and 1 belong to the dots. The first file mapping counts as 3 and is skipped
		// only if ctx->pos is at least 3; with ctx->pos at 4, two mappings are skipped and the
		// third is the first one collected.
		pos = 2;
		for_each_vma(vmi, vma) {
			if (!vma->vm_file)
				continue;
			if (++pos <= (unsigned long)ctx->pos)
				continue;
			if (nr_files == cap) {
				unsigned long ncap = cap ? cap * 2 : 16;
				// A failed krealloc leaves the old array allocated, so its result goes into a
				// separate pointer and the old array is freed on the error path. Capacity grows
				// 16, 32, 64 and so on.
				auto *n = (struct map_files_info *)krealloc(info, ncap * sizeof(*info), GFP_KERNEL);

				if (!n) {
					mmap_read_unlock(mm);
					kfree(info);
					return -ENOMEM;
				}
				info = n;
				cap = ncap;
			}
			info[nr_files].start = vma->vm_start;
			info[nr_files].end = vma->vm_end;
			info[nr_files].mode = vma->vm_file->f_mode;
			nr_files++;
		}
		mmap_read_unlock(mm);
	}

	for (i = 0; i < nr_files; i++) {
		// Fits the longest name: two addresses of 16 hex digits, the dash and the NUL make 34.
		char buf[34];
		unsigned int len;

		len = (unsigned int)snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start, info[i].end);
		// A refusal, such as a full user buffer, stops before the position advances, so the next
		// call resumes with this same entry.
		if (!proc_fill_cache(file, ctx, buf, len, proc_map_files_instantiate, task.get(),
				     (const void *)(uintptr_t)info[i].mode))
			break;
		ctx->pos++;
	}
	kfree(info);
	return 0;
}

extern "C" {

const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr,
};

const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};

} // extern "C"
