// Program execution: the execve family, the registry of binary formats
// and the steps every loader shares.
//
// One execution attempt is a korvu_binprm. alloc_bprm opens the program
// (write-denied while it runs) and builds a new address space holding a
// one-page stack at the top of user space; the argument and environment
// strings are copied into that stack, one destination page at a time,
// before any format is asked. bprm_execve then reads the first bytes of
// the file and offers it to each registered format; a format that hands
// over to an interpreter (a script) sets bprm->interpreter and the search
// runs again, at most BINPRM_MAX_ROUNDS times.
//
// A loader that accepts the file calls begin_new_exec: from there on the
// old image is gone (point_of_no_return), and any later failure kills the
// task with SIGSEGV instead of returning to the old program.
//
// Locks: formats is protected by binfmt_lock. signal->cred_guard_mutex is
// held from bprm_execve until setup_new_exec (or free_bprm on failure);
// signal->exec_update_lock (write) from the address-space switch until
// setup_new_exec.
#include <korvu/binfmts.h>
#include <korvu/compat.h>
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/elf.h>
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/highmem.h>
#include <korvu/init.h>
#include <korvu/io_uring.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/module.h>
#include <korvu/namei.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/rwlock.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/posix-timers.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/taskstats.h>
#include <korvu/tlb.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <arch/mmu_context.h>
#include <korvu/syscalls.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/personality.h>
#include <korvu/sched/mm.h>
#include <korvu/coredump.h>
#include <korvu/sysctl.h>

#include "exec_internal.h"
#include "mount.h"
#include "open_internal.h"

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

/* The new stack's first page sits just below the top of user space. */
static constexpr unsigned long STACK_TOP_MAX = 0x7ffffffff000UL;
/* The stack area while strings are copied: readable, writable, may
 * read/write/execute, grows down, accounted, soft-dirty, and marked as
 * not yet set up. */
static constexpr vm_flags_t BPRM_STACK_FLAGS = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
					       VM_GROWSDOWN | VM_ACCOUNT | VM_SOFTDIRTY | VM_STACK_INCOMPLETE_SETUP;
/* The final stack's default flags: the same without the marks. */
static constexpr vm_flags_t STACK_FLAGS_NOEXEC = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
						 VM_GROWSDOWN | VM_ACCOUNT;
static_assert(STACK_FLAGS_NOEXEC == 0x100173);
static_assert(BPRM_STACK_FLAGS == 0x8118173);

int suid_dumpable = 0;

/* The formats, tried in this order: scripts first, as they are cheap to
 * recognise, then 64-bit and 32-bit ELF programs. */
static int __init init_binfmts(void)
{
	init_script_binfmt();
	init_elf_binfmt();
	return init_compat_elf_binfmt();
}
core_initcall(init_binfmts);

extern "C" void __register_binfmt(struct korvu_binfmt *fmt, int insert)
{
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

extern "C" void unregister_binfmt(struct korvu_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

extern "C" bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

void do_close_execat(struct file *file)
{
	if (!file)
		return;
	exe_file_allow_write_access(file);
	fput(file);
}

extern "C" struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	struct open_flags open_exec_flags = {
		.open_flag = OF_LARGEFILE | OF_EXEC,
		.mode = 0,
		.acc_mode = MAY_EXEC,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};
	struct file *file;

	if (flags & ~(AT_NO_FOLLOW | AT_EMPTY_NAME))
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_NO_FOLLOW)
		open_exec_flags.lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_NAME)
		open_exec_flags.lookup_flags |= LOOKUP_EMPTY;

	file = do_filp_open(fd, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;

	if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || path_noexec(&file->f_path)) {
		fput(file);
		return (struct file *)ERR_PTR(-EACCES);
	}
	int err = exe_file_deny_write_access(file);

	if (err) {
		fput(file);
		return (struct file *)ERR_PTR(err);
	}
	return file;
}

extern "C" struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	struct file *f;

	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

/* Charges the stack's growth to the caller's anonymous pages, so that
 * the copy of huge argument lists is visible to the OOM killer. */
static void acct_arg_size(struct korvu_binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	long diff = (long)(pages - bprm->vma_pages);

	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(mm, MM_ANONPAGES, diff);
}

extern "C" struct page *get_arg_page(struct korvu_binprm *bprm, unsigned long pos, int write)
{
	struct mm_struct *mm = bprm->mm;
	struct page *page;
	long ret;

	if (write && pos < bprm->vma->vm_start) {
		mmap_write_lock(mm);
		ret = expand_downwards(bprm->vma, pos);
		if (unlikely(ret < 0)) {
			mmap_write_unlock(mm);
			return nullptr;
		}
		mmap_write_downgrade(mm);
	} else {
		mmap_read_lock(mm);
	}
	ret = get_user_pages_remote(mm, pos, 1, write ? FOLL_WRITE : 0, &page, nullptr);
	mmap_read_unlock(mm);
	if (ret <= 0)
		return nullptr;
	if (write)
		acct_arg_size(bprm, vma_pages(bprm->vma));
	return page;
}

/* The one-page stack of the new address space. */
static int __bprm_mm_init(struct korvu_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm;
	struct vm_area_struct *vma;
	vm_flags_t flags = BPRM_STACK_FLAGS;
	int err;

	bprm->vma = vma = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;
	vma_set_anonymous(vma);
	if (mmap_write_lock_killable(mm)) {
		err = -EINTR;
		goto err_free;
	}
	vma->vm_end = STACK_TOP_MAX;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	vm_flags_init(vma, flags);
	vma_set_page_prot(vma);
	err = insert_vm_struct(mm, vma);
	if (err) {
		mmap_write_unlock(mm);
		goto err_free;
	}
	mm->stack_vm = mm->total_vm = 1;
	mmap_write_unlock(mm);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
err_free:
	bprm->vma = nullptr;
	vm_area_free(vma);
	return err;
}

static int bprm_mm_init(struct korvu_binprm *bprm)
{
	bprm->mm = mm_alloc();
	if (!bprm->mm)
		return -ENOMEM;
	task_lock(current->group_leader);
	bprm->rlim_stack = current->signal->rlim[RLIMIT_STACK];
	task_unlock(current->group_leader);
	return __bprm_mm_init(bprm);
}

extern "C" void free_bprm(struct korvu_binprm *bprm)
{
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	}
	if (bprm->cred) {
		spin_lock(&current->fs->lock);
		current->fs->in_exec = 0;
		spin_unlock(&current->fs->lock);
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	do_close_execat(bprm->file);
	if (bprm->executable)
		fput(bprm->executable);
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm->fdpath);
	kfree(bprm);
}

extern "C" struct korvu_binprm *alloc_bprm(int fd, struct filename *filename, int flags)
{
	struct korvu_binprm *bprm;
	struct file *file;
	int retval = -ENOMEM;

	file = do_open_execat(fd, filename, flags);
	if (IS_ERR(file))
		return (struct korvu_binprm *)ERR_CAST(file);

	bprm = (struct korvu_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm) {
		do_close_execat(file);
		return (struct korvu_binprm *)ERR_PTR(-ENOMEM);
	}
	bprm->file = file;

	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		if (filename->name[0] == '\0') {
			bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			bprm->comm_from_dentry = 1;
		} else {
			bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		}
		if (!bprm->fdpath)
			goto out_free;
		// The interpreter of a script opened through a descriptor that
		// closes on exec could never open the script again.
		if (get_close_on_exec(fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = bprm->fdpath;
	}
	bprm->interp = bprm->filename;

	retval = bprm_mm_init(bprm);
	if (!retval)
		return bprm;
out_free:
	free_bprm(bprm);
	return (struct korvu_binprm *)ERR_PTR(retval);
}

extern "C" int bprm_stack_limits(struct korvu_binprm *bprm)
{
	unsigned long limit, ptr_size;

	// A quarter of the stack limit, capped so that a huge limit leaves
	// room for the program, and at least the historical 32 pages.
	limit = min(_STK_LIM / 4 * 3, READ_ONCE(bprm->rlim_stack.rlim_cur) / 4);
	limit = max(limit, ARG_MAX);
	if (bprm->argc < 0 || bprm->envc < 0)
		return -E2BIG;
	ptr_size = ((unsigned long)max(bprm->argc, 1) + (unsigned long)bprm->envc) * sizeof(void *);
	if (limit <= ptr_size)
		return -E2BIG;
	limit -= ptr_size;
	if (bprm->p < limit)
		return -E2BIG;
	bprm->argmin = bprm->p - limit;
	return 0;
}

/* The destination page the string copy currently writes, kept mapped
 * while consecutive chunks land in it. */
class ArgPageCursor {
public:
	explicit ArgPageCursor(struct korvu_binprm *bprm) : bprm_(bprm) {}
	~ArgPageCursor() { release(); }
	ArgPageCursor(const ArgPageCursor &) = delete;
	ArgPageCursor &operator=(const ArgPageCursor &) = delete;

	/* The kernel address of pos in the new stack, or nullptr when no page
	 * can be had there. */
	char *at(unsigned long pos)
	{
		if (!page_ || base_ != (pos & PAGE_MASK)) {
			struct page *page = get_arg_page(bprm_, pos, 1);

			if (!page)
				return nullptr;
			release();
			page_ = page;
			kaddr_ = (char *)kmap_local_page(page);
			base_ = pos & PAGE_MASK;
		}
		return kaddr_ + (pos & ~PAGE_MASK);
	}

private:
	void release()
	{
		if (!page_)
			return;
		kunmap_local(kaddr_);
		put_page(page_);
		page_ = nullptr;
	}

	struct korvu_binprm *bprm_;
	struct page *page_ = nullptr;
	char *kaddr_ = nullptr;
	unsigned long base_ = 0;
};

/* Copies len bytes ending at src + len to the string area's new bottom,
 * from the end backward so that each chunk stays within one destination
 * page. copy_chunk moves one chunk and returns 0 or an error. */
template <typename CopyChunk>
static int copy_to_arg_area(struct korvu_binprm *bprm, unsigned long len, bool check_signals,
			    CopyChunk copy_chunk)
{
	ArgPageCursor cursor(bprm);
	unsigned long pos = bprm->p;

	if (len > bprm->p || bprm->p - len < bprm->argmin)
		return -E2BIG;
	bprm->p -= len;
	while (len > 0) {
		unsigned long offset = pos % PAGE_SIZE, bytes;
		char *dst;

		if (offset == 0)
			offset = PAGE_SIZE;
		bytes = min(offset, len);
		pos -= bytes;
		len -= bytes;
		if (check_signals) {
			if (fatal_signal_pending(current))
				return -ERESTARTNOHAND;
			cond_resched();
		}
		dst = cursor.at(pos);
		if (!dst)
			return -E2BIG;
		int err = copy_chunk(dst, len, bytes);
		if (err)
			return err;
	}
	return 0;
}

/* An argument or environment array as the caller passed it: of 64-bit
 * pointers, or of 32-bit ones from a 32-bit caller. */
struct user_arg_ptr {
	const char __user *const __user *native;
	bool is_compat;
};

static const char __user *get_user_arg_ptr(struct user_arg_ptr argv, int nr)
{
	unsigned long native;

	if (argv.is_compat) {
		compat_uptr_t compat;

		if (get_user(compat, (compat_uptr_t __user *)argv.native + nr))
			return (const char __user *)ERR_PTR(-EFAULT);
		return (const char __user *)compat_ptr(compat);
	}
	if (get_user(native, (unsigned long __user *)(argv.native + nr)))
		return (const char __user *)ERR_PTR(-EFAULT);
	return (const char __user *)native;
}

/* Number of strings in a user array, or a negative error. */
static int count(struct user_arg_ptr argv, int max)
{
	int i = 0;

	if (!argv.native)
		return 0;
	for (;;) {
		const char __user *p = get_user_arg_ptr(argv, i);

		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

static int count_strings_kernel(const char *const *argv)
{
	int i;

	if (!argv)
		return 0;
	for (i = 0; argv[i]; ++i) {
		if (i >= MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

/* Copies user strings argv[argc-1] .. argv[0] below p, so that argv[0]
 * ends lowest. */
static int copy_strings(int argc, struct user_arg_ptr argv, struct korvu_binprm *bprm)
{
	while (argc-- > 0) {
		const char __user *str = get_user_arg_ptr(argv, argc);
		long len;
		int ret;

		if (IS_ERR(str))
			return -EFAULT;
		len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
		if (len > MAX_ARG_STRLEN)
			return -E2BIG;
		ret = copy_to_arg_area(bprm, (unsigned long)len, true,
				       [str](char *dst, unsigned long off, unsigned long bytes) {
					       return copy_from_user(dst, str + off, bytes) ? -EFAULT : 0;
				       });
		if (ret)
			return ret;
	}
	return 0;
}

extern "C" int copy_string_kernel(const char *arg, struct korvu_binprm *bprm)
{
	unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;

	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	return copy_to_arg_area(bprm, len, false, [arg](char *dst, unsigned long off, unsigned long bytes) {
		memcpy(dst, arg + off, bytes);
		return 0;
	});
}

extern "C" int copy_strings_kernel(int argc, const char *const *argv, struct korvu_binprm *bprm)
{
	while (argc-- > 0) {
		int ret = copy_string_kernel(argv[argc], bprm);

		if (ret < 0)
			return ret;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

extern "C" int remove_arg_zero(struct korvu_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		unsigned long offset = bprm->p & ~PAGE_MASK;
		struct page *page = get_arg_page(bprm, bprm->p, 0);
		const char *kaddr;
		bool found = false;

		if (!page)
			return -EFAULT;
		kaddr = (const char *)kmap_local_page(page);
		for (; offset < PAGE_SIZE; offset++, bprm->p++) {
			if (kaddr[offset] == '\0') {
				found = true;
				break;
			}
		}
		kunmap_local(kaddr);
		put_page(page);
		if (found)
			break;
	}
	bprm->p++;
	bprm->argc--;
	return 0;
}

/* Moves the new stack from its temporary place at the top of user space
 * to stack_top, sets its final protection and leaves room to grow. */
extern "C" int setup_arg_pages(struct korvu_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	unsigned long stack_shift, stack_base, stack_expand, rlim_stack;
	vm_flags_t vm_flags;
	int ret;

	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	if (unlikely(stack_top < mmap_min_addr) ||
	    unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	if (mmap_write_lock_killable(mm))
		return -EINTR;

	vm_flags = STACK_FLAGS_NOEXEC;
	if (current->personality & READ_IMPLIES_EXEC)
		vm_flags |= VM_EXEC;
	if (executable_stack == EXSTACK_ENABLE_X)
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags | VM_STACK_INCOMPLETE_SETUP;
	// The pages the strings filled have entries already: they take the
	// final protection too (an executable stack must be executable
	// where a signal frame's own return code lies).
	{
		VMA_ITERATOR(vmi, mm, vma->vm_start);
		struct vm_area_struct *prev = nullptr;
		struct mmu_gather tlb;

		tlb_gather_mmu(&tlb, mm);
		ret = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->vm_start, vma->vm_end,
				     (vma->vm_flags & VM_SOFTDIRTY) | vm_flags);
		tlb_finish_mmu(&tlb);
		if (ret)
			goto out_unlock;
		vma = bprm->vma = prev;
	}
	if (vma->vm_flags & VM_EXEC)
		pr_warn_once("process '%s' started with executable stack\n", bprm->filename);

	if (stack_shift) {
		ret = relocate_vma_down(vma, stack_shift);
		if (ret)
			goto out_unlock;
		// The move may have replaced the area.
		vma = bprm->vma = find_vma(mm, stack_top - 1);
		if (!vma) {
			ret = -EFAULT;
			goto out_unlock;
		}
	}
	vm_flags_clear(vma, VM_STACK_INCOMPLETE_SETUP);

	stack_expand = 131072UL;
	stack_base = vma->vm_end - vma->vm_start;
	rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
	stack_expand = min(rlim_stack, stack_base + stack_expand);
	stack_base = vma->vm_end - stack_expand;
	mm->start_stack = bprm->p;
	ret = expand_stack_locked(vma, stack_base);
	if (ret)
		ret = -EFAULT;
out_unlock:
	mmap_write_unlock(mm);
	return ret;
}

/* Reads the first bytes of the file into buf, zero-filled past its end. */
static int prepare_binprm(struct korvu_binprm *bprm)
{
	loff_t pos = 0;
	ssize_t n;

	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
	return n < 0 ? (int)n : 0;
}

static bool printable(unsigned char c)
{
	return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e);
}

/* Offers an attempt to each format in turn, its module pinned and the
 * lock dropped around the call, until one gives something other than
 * -ENOEXEC or stop() holds (then *stopped is set). start is the result
 * when none is tried. */
template <typename Call, typename Stop> static int try_formats(int start, Call call, Stop stop, bool *stopped)
{
	struct korvu_binfmt *fmt;
	int retval = start;

	*stopped = false;
	read_lock(&binfmt_lock);
	list_for_each_entry(fmt, &formats, lh) {
		if (!try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_lock);
		retval = call(fmt);
		read_lock(&binfmt_lock);
		module_put(fmt->module);
		if (stop() || retval != -ENOEXEC) {
			*stopped = true;
			break;
		}
	}
	read_unlock(&binfmt_lock);
	return retval;
}

static int search_binary_handler(struct korvu_binprm *bprm)
{
	bool need_retry = true, stopped;
	int retval;

	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	/* The modules may refuse the file once its first bytes are known. */
	retval = security_bprm_check(bprm);
	if (retval)
		return retval;
retry:
	retval = try_formats(-ENOENT, [bprm](struct korvu_binfmt *fmt) { return fmt->load_binary(bprm); },
			     [bprm] { return bprm->point_of_no_return; }, &stopped);
	if (stopped)
		return retval;

	if (need_retry) {
		const unsigned char *b = (const unsigned char *)bprm->buf;

		if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
			return retval;
		if (request_module("binfmt-%04x", (unsigned)(b[2] | b[3] << 8)) < 0)
			return retval;
		need_retry = false;
		goto retry;
	}
	return retval;
}

static int exec_binprm(struct korvu_binprm *bprm)
{
	pid_t old_vpid;
	int ret, depth;

	/* The tracer learns the number the thread had before the exec, as
	 * its own namespace numbers it: a non-leader takes over the
	 * leader's on the way. */
	rcu_read_lock();
	old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(rcu_dereference(current->parent)));
	rcu_read_unlock();

	for (depth = 0;; depth++) {
		struct file *exec;

		if (depth >= BINPRM_MAX_ROUNDS)
			return -ELOOP;
		ret = search_binary_handler(bprm);
		if (ret < 0)
			return ret;
		if (!bprm->interpreter)
			break;
		exec = bprm->file;
		bprm->file = bprm->interpreter;
		bprm->interpreter = nullptr;
		exe_file_allow_write_access(exec);
		if (unlikely(bprm->have_execfd)) {
			if (bprm->executable) {
				fput(exec);
				return -ENOEXEC;
			}
			bprm->executable = exec;
		} else {
			fput(exec);
		}
	}
	audit_bprm(bprm);
	ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
	return 0;
}

/* Notes why a privilege change by this execution would be unsafe, and
 * marks the file-system context as in use by an exec when this thread
 * group is its only user. */
static void check_unsafe_exec(struct korvu_binprm *bprm)
{
	struct task_struct *p = current, *t;
	unsigned int n_fs;

	if (p->ptrace)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (task_no_new_privs(p))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for_each_thread(p, t) {
		if (t != p && t->fs == p->fs)
			n_fs++;
	}
	rcu_read_unlock();
	if (p->fs->users > (int)n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
}

extern "C" int bprm_execve(struct korvu_binprm *bprm)
{
	int retval;

	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (!bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		return -ENOMEM;
	}
	check_unsafe_exec(bprm);
	/* Modules tell the checks of this execution from later ones by it. */
	current->in_execve = 1;
	/* On failure free_bprm gives back the lock and the credentials. */
	retval = security_bprm_creds_for_exec(bprm);
	if (retval) {
		current->in_execve = 0;
		return retval;
	}
	// The concurrency ID of the old address space goes back before the
	// new one is installed; the thread takes one again either way.
	sched_mm_cid_before_execve(current);

	retval = exec_binprm(bprm);
	if (retval < 0)
		goto out;

	acct_update_integrals(current);
	proc_exec_connector(current);
	sched_mm_cid_after_execve(current);
	current->in_execve = 0;
	return 0;
out:
	// The old image is gone: never return to it.
	if (bprm->point_of_no_return && !fatal_signal_pending(current))
		force_fatal_sig(SIGSEGV);
	sched_mm_cid_after_execve(current);
	current->in_execve = 0;
	return retval;
}

/* The argument and environment arrays of a user caller. */
struct UserStrings {
	static constexpr bool from_kernel = false;
	struct user_arg_ptr argv, envp;

	int count_argv() const { return count(argv, MAX_ARG_STRINGS); }
	int count_envp() const { return count(envp, MAX_ARG_STRINGS); }
	int copy_argv(struct korvu_binprm *bprm) const { return copy_strings(bprm->argc, argv, bprm); }
	int copy_envp(struct korvu_binprm *bprm) const { return copy_strings(bprm->envc, envp, bprm); }
};

/* The same arrays of a caller inside the kernel. */
struct KernelStrings {
	static constexpr bool from_kernel = true;
	const char *const *argv, *const *envp;

	int count_argv() const { return count_strings_kernel(argv); }
	int count_envp() const { return count_strings_kernel(envp); }
	int copy_argv(struct korvu_binprm *bprm) const { return copy_strings_kernel(bprm->argc, argv, bprm); }
	int copy_envp(struct korvu_binprm *bprm) const { return copy_strings_kernel(bprm->envc, envp, bprm); }
};

/* One execution: open the program, copy its name, environment and
 * arguments into the new stack, and run it. Consumes filename. */
template <typename Strings>
static int do_execveat_common(int fd, struct filename *filename, const Strings &strings, int flags)
{
	struct korvu_binprm *bprm;
	int retval;

	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	// A process over its limit after an identity change may not go on
	// to run a new program.
	if ((current->flags & TASKF_NPROC_EXCEEDED) &&
	    is_rlimit_overlimit(current_ucounts(), UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
		retval = -EAGAIN;
		goto out_ret;
	}
	current->flags &= ~TASKF_NPROC_EXCEEDED;

	bprm = alloc_bprm(fd, filename, flags);
	if (IS_ERR(bprm)) {
		retval = (int)PTR_ERR(bprm);
		goto out_ret;
	}

	retval = strings.count_argv();
	if (retval == 0) {
		if (Strings::from_kernel) {
			WARN_ON_ONCE(1);
			retval = -EINVAL;
		} else {
			pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
				     bprm->filename);
		}
	}
	if (retval < 0)
		goto out_free;
	bprm->argc = retval;

	retval = strings.count_envp();
	if (retval < 0)
		goto out_free;
	bprm->envc = retval;

	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_string_kernel(bprm->filename, bprm);
	if (retval < 0)
		goto out_free;
	bprm->exec = bprm->p;
	retval = strings.copy_envp(bprm);
	if (retval < 0)
		goto out_free;
	retval = strings.copy_argv(bprm);
	if (retval < 0)
		goto out_free;

	// Programs assume argv[0] exists: give them an empty one.
	if (bprm->argc == 0) {
		retval = copy_string_kernel("", bprm);
		if (retval < 0)
			goto out_free;
		bprm->argc = 1;
	}
	retval = bprm_execve(bprm);
out_free:
	free_bprm(bprm);
out_ret:
	putname(filename);
	return retval;
}

extern "C" int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
		return -EINVAL;
	return do_execveat_common(AT_FDCWD, getname_kernel(kernel_filename), KernelStrings{argv, envp}, 0);
}

static long do_execve(struct filename *filename, const char __user *const __user *argv,
		      const char __user *const __user *envp)
{
	return do_execveat_common(AT_FDCWD, filename, UserStrings{{argv, false}, {envp, false}}, 0);
}

static long do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
			const char __user *const __user *envp, int flags)
{
	return do_execveat_common(fd, filename, UserStrings{{argv, false}, {envp, false}}, flags);
}

extern "C" long __x64_sys_execve(const struct pt_regs *regs)
{
	return do_execve(getname((const char __user *)regs->di), (const char __user *const __user *)regs->si,
			 (const char __user *const __user *)regs->dx);
}

extern "C" long __x64_sys_execveat(const struct pt_regs *regs)
{
	int flags = (int)regs->r8;

	return do_execveat((int)regs->di, getname_uflags((const char __user *)regs->si, flags),
			   (const char __user *const __user *)regs->dx,
			   (const char __user *const __user *)regs->r10, flags);
}

/* The 32-bit entries: the arrays hold 32-bit pointers. */
static struct user_arg_ptr compat_arg_ptr(unsigned long reg)
{
	return {(const char __user *const __user *)compat_ptr((compat_uptr_t)reg), true};
}

extern "C" long __ia32_compat_sys_execve(const struct pt_regs *regs)
{
	return do_execveat_common(AT_FDCWD, getname((const char __user *)compat_ptr((compat_uptr_t)regs->bx)),
				  UserStrings{compat_arg_ptr(regs->cx), compat_arg_ptr(regs->dx)}, 0);
}

extern "C" long __ia32_compat_sys_execveat(const struct pt_regs *regs)
{
	int flags = (int)regs->di;

	return do_execveat_common((int)regs->bx,
				  getname_uflags((const char __user *)compat_ptr((compat_uptr_t)regs->cx), flags),
				  UserStrings{compat_arg_ptr(regs->dx), compat_arg_ptr(regs->si)}, flags);
}

/* Loads a shared library into the calling image through the first
 * format that takes it. */
SYSCALL_DEFINE1(uselib, const char __user *, library)
{
	struct open_flags uselib_flags = {
		.open_flag = OF_LARGEFILE,
		.mode = 0,
		.acc_mode = MAY_READ | MAY_EXEC,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};
	struct filename *tmp = getname(library);
	struct file *file;
	bool stopped;
	int error;

	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	file = do_filp_open(AT_FDCWD, tmp, &uselib_flags);
	putname(tmp);
	if (IS_ERR(file))
		return PTR_ERR(file);

	error = -EACCES;
	if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || path_noexec(&file->f_path))
		goto exit;

	/* A format without a library loader passes, as one refusing it. */
	error = try_formats(
		-ENOEXEC, [file](struct korvu_binfmt *fmt) { return fmt->load_shlib ? fmt->load_shlib(file) : -ENOEXEC; },
		[] { return false; }, &stopped);
exit:
	fput(file);
	return error;
}

/* ---- the point of no return ---- */

/* Makes the caller the only thread of its group; 0, or -EAGAIN when the
 * group is already exiting or a fatal signal came while waiting. */
static int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	spinlock_t *lock = &tsk->sighand->siglock;

	if (thread_group_empty(tsk) && thread_group_leader(tsk))
		goto no_thread_group;

	spin_lock_irq(lock);
	if ((sig->flags & SG_GROUP_EXIT) || sig->group_exec_task) {
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exec_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(lock);
		schedule();
		if (__fatal_signal_pending(tsk))
			goto killed;
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);

	// A thread other than the leader takes over the leader's identity
	// once the leader has become a zombie.
	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;

		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->notify_count = -1;
			if (likely(leader->exit_state))
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk))
				goto killed;
		}
		tsk->start_time = leader->start_time;
		tsk->start_boottime = leader->start_boottime;
		exchange_tids(tsk, leader);
		transfer_pid(leader, tsk, PIDTYPE_TGID);
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		list_replace_rcu(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);
		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;
		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		if (unlikely(leader->ptrace))
			__wake_up_parent(leader, leader->parent);
		write_unlock_irq(&tasklist_lock);
		release_task(leader);
	}
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
no_thread_group:
	tsk->exit_signal = SIGCHLD;
	BUG_ON(!thread_group_leader(tsk));
	return 0;
killed:
	read_lock(&tasklist_lock);
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

/* Installs the new address space in the caller and drops the old one. */
static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm, *active_mm;
	int ret;

	exec_mm_release(tsk, old_mm);
	ret = down_write_killable(&tsk->signal->exec_update_lock);
	if (ret)
		return ret;
	if (old_mm) {
		ret = mmap_read_lock_killable(old_mm);
		if (ret) {
			up_write(&tsk->signal->exec_update_lock);
			return ret;
		}
	}

	task_lock(tsk);
	membarrier_exec_mmap(mm);
	local_irq_disable();
	active_mm = tsk->active_mm;
	tsk->active_mm = mm;
	tsk->mm = mm;
	mm_init_cid(mm);
	local_irq_enable();
	activate_mm(active_mm, mm);
	task_unlock(tsk);

	if (old_mm) {
		unsigned long hiwater = get_mm_hiwater_rss(old_mm);

		mmap_read_unlock(old_mm);
		BUG_ON(active_mm != old_mm);
		if (tsk->signal->maxrss < hiwater)
			tsk->signal->maxrss = hiwater;
		mmput(old_mm);
		return 0;
	}
	mmdrop_lazy_tlb(active_mm);
	return 0;
}

/* Gives the caller a signal-handler table of its own. */
static int unshare_sighand(struct task_struct *me)
{
	struct sighand_struct *oldsighand = me->sighand, *newsighand;

	if (refcount_read(&oldsighand->count) == 1)
		return 0;
	newsighand = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!newsighand)
		return -ENOMEM;
	refcount_set(&newsighand->count, 1);
	write_lock_irq(&tasklist_lock);
	spin_lock(&oldsighand->siglock);
	memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
	rcu_assign_pointer(me->sighand, newsighand);
	spin_unlock(&oldsighand->siglock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(oldsighand);
	return 0;
}

/* Applies the set-user-ID and set-group-ID bits of the program file to
 * the new credentials. */
static void bprm_fill_uid(struct korvu_binprm *bprm, struct file *file)
{
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	struct inode *inode = file_inode(file);
	unsigned int mode;
	vfsuid_t vfsuid;
	vfsgid_t vfsgid;

	if (!mnt_may_suid(file->f_path.mnt) || task_no_new_privs(current))
		return;
	mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;

	inode_lock(inode);
	mode = inode->i_mode;
	vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid = i_gid_into_vfsgid(idmap, inode);
	int err = inode_permission(idmap, inode, MAY_EXEC);
	inode_unlock(inode);
	if (err)
		return;
	if (!kuid_has_mapping(bprm->cred->user_ns, vfsuid_into_kuid(vfsuid)) ||
	    !kgid_has_mapping(bprm->cred->user_ns, vfsgid_into_kgid(vfsgid)))
		return;
	if (mode & S_ISUID) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->euid = vfsuid_into_kuid(vfsuid);
	}
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->egid = vfsgid_into_kgid(vfsgid);
	}
}

static const char *kbasename_of(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

extern "C" int begin_new_exec(struct korvu_binprm *bprm)
{
	struct task_struct *me = current;
	struct file *cred_file = bprm->execfd_creds ? bprm->executable : bprm->file;
	int retval;

	bprm_fill_uid(bprm, cred_file);
	retval = security_bprm_creds_from_file(bprm, cred_file);
	if (retval)
		return retval;

	bprm->point_of_no_return = 1;

	retval = de_thread(me);
	if (retval)
		return retval;
	me->fs->in_exec = 0;
	/* The old program's ring requests end, and its ring context goes. */
	if (me->io_uring)
		__io_uring_cancel(true);

	retval = unshare_files();
	if (retval)
		return retval;
	do_close_on_exec(me->files);

	retval = set_mm_exe_file(bprm->mm, bprm->file);
	if (retval)
		return retval;

	would_dump(bprm, bprm->file);
	if (bprm->have_execfd)
		would_dump(bprm, bprm->executable);

	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;
	/* The old program's restartable-sequence area went with its memory. */
	rseq_execve(me);

	retval = unshare_sighand(me);
	if (retval)
		goto out_unlock;

	/* The old program's POSIX timers and this thread's CPU timers go;
	 * the interval timers stay armed. */
	spin_lock_irq(&me->sighand->siglock);
	posix_cpu_timers_exit(me);
	spin_unlock_irq(&me->sighand->siglock);
	exit_itimers(me);
	flush_itimer_signals();

	me->flags &= ~(PF_RANDOMIZE | TASKF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
	flush_thread();
	me->personality &= ~bprm->per_clear;

	if (bprm->secureexec) {
		me->pdeath_signal = 0;
		if (bprm->rlim_stack.rlim_cur > _STK_LIM)
			bprm->rlim_stack.rlim_cur = _STK_LIM;
	}
	me->sas_ss_sp = me->sas_ss_size = 0;

	// Images that changed identity, or whose program the caller may not
	// read, dump only as the administrator configured.
	if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP || !uid_eq(current_euid(), current_uid()) ||
	    !gid_eq(current_egid(), current_gid()))
		set_dumpable(current->mm, suid_dumpable);
	else
		set_dumpable(current->mm, SUID_DUMP_USER);

	if (bprm->comm_from_dentry) {
		char name[TASK_COMM_LEN];

		rcu_read_lock();
		strscpy(name, (const char *)READ_ONCE(bprm->file->f_path.dentry->d_name.name), sizeof(name));
		rcu_read_unlock();
		__set_task_comm(me, name, true);
	} else {
		__set_task_comm(me, kbasename_of(bprm->filename), true);
	}

	WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
	flush_signal_handlers(me, 0);

	retval = set_cred_ucounts(bprm->cred);
	if (retval < 0)
		goto out_unlock;
	security_bprm_committing_creds(bprm);
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	security_bprm_committed_creds(bprm);

	if (bprm->have_execfd) {
		retval = get_unused_fd_flags(0);
		if (retval < 0)
			goto out_unlock;
		fd_install(retval, bprm->executable);
		bprm->executable = nullptr;
		bprm->execfd = retval;
	}
	return 0;

out_unlock:
	up_write(&me->signal->exec_update_lock);
	if (!bprm->cred)
		mutex_unlock(&me->signal->cred_guard_mutex);
	return retval;
}

extern "C" void setup_new_exec(struct korvu_binprm *bprm)
{
	struct task_struct *me = current;

	arch_pick_mmap_layout(me->mm, &bprm->rlim_stack);
	me->mm->task_size = TASK_SIZE_64BIT;
	up_write(&me->signal->exec_update_lock);
	mutex_unlock(&me->signal->cred_guard_mutex);
}

extern "C" void finalize_exec(struct korvu_binprm *bprm)
{
	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
	task_unlock(current->group_leader);
}

extern "C" void would_dump(struct korvu_binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);

	if (inode_permission(idmap, inode, MAY_READ) < 0) {
		struct user_namespace *old, *user_ns;

		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		// The image may still be dumped by a namespace that owns the
		// file; find the nearest.
		user_ns = old = bprm->mm->user_ns;
		while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, idmap, inode))
			user_ns = user_ns->parent;
		if (old != user_ns) {
			bprm->mm->user_ns = get_user_ns(user_ns);
			put_user_ns(old);
		}
	}
}

extern "C" void set_dumpable(struct mm_struct *mm, int value)
{
	unsigned long old, next;

	if (WARN_ON((unsigned)value > SUID_DUMP_ROOT))
		return;
	old = READ_ONCE(mm->flags);
	do {
		next = (old & ~(unsigned long)MMF_DUMPABLE_MASK) | (unsigned long)value;
	} while (!try_cmpxchg(&mm->flags, &old, next));
}

extern "C" int get_dumpable(struct mm_struct *mm)
{
	return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK);
}

extern "C" int bprm_change_interp(const char *interp, struct korvu_binprm *bprm)
{
	const char *copy = kstrdup(interp, GFP_KERNEL);

	if (!copy)
		return -ENOMEM;
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = copy;
	return 0;
}

extern "C" void set_binfmt(struct korvu_binfmt *new_fmt)
{
	struct mm_struct *mm = current->mm;

	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = new_fmt;
	if (new_fmt)
		__module_get(new_fmt->module);
}

/* "fs.suid_dumpable", 0 to 2; every read and write checks it against the
 * core-name pattern. */
static int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (!error)
		validate_coredump_safety();
	return error;
}

static const int suid_dumpable_min = 0, suid_dumpable_max = 2;

static const struct ctl_table fs_exec_sysctls[] = {
	{.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax_coredump, .extra1 = (void *)&suid_dumpable_min,
	 .extra2 = (void *)&suid_dumpable_max},
};

static int __init init_fs_exec_sysctls(void)
{
	register_sysctl_init("fs", fs_exec_sysctls);
	return 0;
}
fs_initcall(init_fs_exec_sysctls);
