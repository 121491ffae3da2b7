// Core dumps: a task dying of a signal whose default action dumps core
// stops the other threads of its process, expands "kernel.core_pattern"
// into a file name, opens the file under strict checks, snapshots its
// memory areas and hands the lot to its format's core writer, which
// writes through the primitives below.
//
// The other threads wait at a rendezvous in their exit path
// (coredump_task_exit) from the moment the dumper sets core_state under
// the group's siglock until coredump_finish clears it: none of them runs
// user code while the dump is written. The snapshot is taken under
// mmap_lock written; the writer then reads memory page by page.
#include <arch/processor.h>
#include <korvu/audit.h>
#include <korvu/binfmts.h>
#include <korvu/coredump.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/fdtable.h>
#include <korvu/mount.h>
#include <korvu/freezer.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mmap_lock.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/uio.h>
#include <korvu/umh.h>
#include <korvu/file.h>
#include <korvu/pidfs.h>
#include <korvu/pipe_fs_i.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/resource.h>
#include <korvu/user_namespace.h>
#include <korvu/utsname.h>
#include <uapi/korvu/elf.h>
#include <uapi/korvu/fs.h>

static int core_uses_pid;
static unsigned int core_pipe_limit;
static unsigned int core_sort_vma;
static char core_pattern[128] = "core";
static int core_name_size = 128;
unsigned int core_file_note_size_limit = 4 * 1024 * 1024;
static const unsigned int core_file_note_size_min = 4 * 1024 * 1024;
static const unsigned int core_file_note_size_max = 16 * 1024 * 1024;

/* Each message has its own rate limit. */
#define coredump_report(fmt, ...)                                                                            \
	do {                                                                                                 \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);    \
		if (__ratelimit(&_rs))                                                                       \
			pr_warn("coredump: %d(%s): " fmt "\n", task_tgid_vnr(current), current->comm,       \
				##__VA_ARGS__);                                                              \
	} while (0)

/* --- The expanded name --- */

struct core_name {
	char *corename;
	int used, size;
	int *argv; /* pipe: offsets of the helper's words */
	int argc;
};

/* The most words a pipe pattern may have. */
#define CORE_PIPE_MAX_ARGS 64

static int expand_corename(struct core_name *cn, int size)
{
	char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);

	if (!corename)
		return -ENOMEM;
	if (size > core_name_size)
		core_name_size = size;
	cn->size = size;
	cn->corename = corename;
	return 0;
}

static __printf(2, 0) int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
	int free, need;
	va_list arg_copy;

again:
	free = cn->size - cn->used;
	va_copy(arg_copy, arg);
	need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, arg_copy);
	va_end(arg_copy);
	if (need < free) {
		cn->used += need;
		return 0;
	}
	if (!expand_corename(cn, cn->size + need - free + 1))
		goto again;
	return -ENOMEM;
}

static __printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list arg;
	int ret;

	va_start(arg, fmt);
	ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

/* One path component from outside: never "." or "..", never empty, and
 * no "/" that would lead elsewhere. */
static __printf(2, 3) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;
	int ret;

	va_start(arg, fmt);
	ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	if (ret == 0) {
		if ((cn->used - cur == 1 && cn->corename[cur] == '.') ||
		    (cn->used - cur == 2 && cn->corename[cur] == '.' && cn->corename[cur + 1] == '.'))
			cn->corename[cur] = '!';
		if (cn->used == cur)
			ret = cn_printf(cn, "!");
	}
	for (; cur < cn->used; ++cur) {
		if (cn->corename[cur] == '/')
			cn->corename[cur] = '!';
	}
	return ret;
}

static int cn_print_exe_file(struct core_name *cn, bool name_only)
{
	struct file *exe_file = get_mm_exe_file(current->mm);
	char *pathbuf, *path, *ptr;
	int ret;

	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->comm);
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!pathbuf) {
		ret = -ENOMEM;
		goto put_exe_file;
	}
	path = file_path(exe_file, pathbuf, PATH_MAX);
	if (IS_ERR(path)) {
		ret = (int)PTR_ERR(path);
		goto free_buf;
	}
	if (name_only) {
		ptr = strrchr(path, '/');
		if (ptr)
			path = ptr + 1;
	}
	ret = cn_esc_printf(cn, "%s", path);
free_buf:
	kfree(pathbuf);
put_exe_file:
	fput(exe_file);
	return ret;
}

/* 1 for a pipe, 0 for a file, or a negative error. */
static int format_corename(struct core_name *cn, struct coredump_params *cprm)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	bool ispipe = (*pat_ptr == '|');
	bool pid_in_pattern = false;
	int err = 0;

	cn->used = 0;
	cn->corename = nullptr;
	if (expand_corename(cn, core_name_size))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe) {
		cn->argv = (int *)kmalloc_array(CORE_PIPE_MAX_ARGS, sizeof(int), GFP_KERNEL);
		if (!cn->argv)
			return -ENOMEM;
		cn->argv[cn->argc++] = 0;
		/* Nothing after the bar names no helper. */
		if (!*++pat_ptr)
			return -ENOMEM;
	}

	while (*pat_ptr) {
		/* The pattern, not what it expands to, is split into words:
		 * an expanded name with spaces stays one argument. */
		if (ispipe && isspace(*pat_ptr)) {
			while (isspace(*pat_ptr))
				pat_ptr++;
			if (cn->used && *pat_ptr) {
				if (cn->argc >= CORE_PIPE_MAX_ARGS)
					return -E2BIG;
				err = cn_printf(cn, "%c", '\0');
				if (err)
					return err;
				cn->argv[cn->argc++] = cn->used;
			}
			continue;
		}
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'p':
				pid_in_pattern = true;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'P':
				err = cn_printf(cn, "%d", task_tgid_nr(current));
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr(current));
				break;
			case 'u':
				err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & MMF_DUMPABLE_MASK));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", current->nsproxy->uts_ns->name.nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'f':
				err = cn_print_exe_file(cn, true);
				break;
			case 'E':
				err = cn_print_exe_file(cn, false);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			case 'C':
				err = cn_printf(cn, "%d", cprm->cpu);
				break;
			case 'F':
				/* The helper finds the process's descriptor at 3. */
				if (ispipe) {
					cprm->pid = task_tgid(current);
					err = cn_printf(cn, "%d", 3);
				}
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	/* Processes that share a directory would overwrite each other's
	 * core without the number. */
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe;
}

/* --- Stopping and releasing the other threads --- */

static int zap_process(struct signal_struct *signal, int exit_code)
{
	struct task_struct *t;
	int nr = 0;

	signal->flags = SG_GROUP_EXIT;
	signal->group_exit_code = exit_code;
	signal->group_stop_count = 0;
	__for_each_thread(signal, t) {
		task_clear_jobctl_pending(t, JC_PENDING_MASK);
		if (t != current && !(t->flags & PF_POSTCOREDUMP)) {
			sigaddset(&t->pending.signal, SIGKILL);
			wake_signal_target(t, true);
			nr++;
		}
	}
	return nr;
}

static int zap_threads(struct task_struct *tsk, struct core_state *core_state, int exit_code)
{
	struct signal_struct *signal = tsk->signal;
	int nr = -EAGAIN;

	spin_lock_irq(&tsk->sighand->siglock);
	if (!(signal->flags & SG_GROUP_EXIT) && !signal->group_exec_task) {
		signal->core_state = core_state;
		nr = zap_process(signal, exit_code);
		clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
		tsk->flags |= PF_DUMPCORE;
		atomic_set(&core_state->nr_threads, nr);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	return nr;
}

static int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	int core_waiters;

	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;

	core_waiters = zap_threads(tsk, core_state, exit_code);
	if (core_waiters > 0) {
		struct core_thread *ptr;

		wait_for_completion_state(&core_state->startup, TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
		/* Their registers are read next: each must be off its
		 * processor, not just linked in. */
		for (ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, TASK_ANY);
	}
	return core_waiters;
}

static void coredump_finish(bool core_dumped)
{
	struct core_thread *curr, *next;
	struct task_struct *task;

	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !__fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	next = current->signal->core_state->dumper.next;
	current->signal->core_state = nullptr;
	spin_unlock_irq(&current->sighand->siglock);

	while ((curr = next) != nullptr) {
		next = curr->next;
		task = curr->task;
		/* The waiter's record lives on its stack: once task is
		 * cleared it may return and reuse it. */
		smp_mb();
		curr->task = nullptr;
		wake_up_process(task);
	}
}

/* --- The memory snapshot --- */

static unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
#define FILTER(type) (mm_flags & (1UL << (MMF_DUMP_FILTER_SHIFT + (type))))
	enum { ANON_PRIVATE, ANON_SHARED, MAPPED_PRIVATE, MAPPED_SHARED, ELF_HEADERS, HUGETLB_PRIVATE, HUGETLB_SHARED };
	unsigned long whole = vma->vm_end - vma->vm_start;

	/* Named special areas (the vDSO) always go in: debuggers need them. */
	if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
		return whole;
	if (arch_vma_name(vma))
		return whole;
	if (vma->vm_flags & VM_DONTDUMP)
		return 0;
	if (vma->vm_flags & VM_HUGETLB) {
		if ((vma->vm_flags & VM_SHARED) && FILTER(HUGETLB_SHARED))
			return whole;
		if (!(vma->vm_flags & VM_SHARED) && FILTER(HUGETLB_PRIVATE))
			return whole;
		return 0;
	}
	if (vma->vm_flags & VM_IO)
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		if (file_inode(vma->vm_file)->i_nlink == 0 ? FILTER(ANON_SHARED) : FILTER(MAPPED_SHARED))
			return whole;
		return 0;
	}
	if (vma->anon_vma && FILTER(ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (FILTER(MAPPED_PRIVATE))
		return whole;
	/* The first page of an executable mapping lets a debugger find the
	 * build ID; 1 marks "look at it once the lock is dropped". */
	if (FILTER(ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		if (file_inode(vma->vm_file)->i_mode & 0111)
			return PAGE_SIZE;
		return 1;
	}
	return 0;
#undef FILTER
}

extern "C" int cmp_vma_size(const void *vma_meta_lhs_ptr, const void *vma_meta_rhs_ptr)
{
	const struct core_vma_metadata *lhs = (const struct core_vma_metadata *)vma_meta_lhs_ptr;
	const struct core_vma_metadata *rhs = (const struct core_vma_metadata *)vma_meta_rhs_ptr;

	if (lhs->dump_size < rhs->dump_size)
		return -1;
	if (lhs->dump_size > rhs->dump_size)
		return 1;
	return 0;
}

static bool dump_vma_snapshot(struct coredump_params *cprm)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int i = 0;

	if (mmap_write_lock_killable(mm))
		return false;
	cprm->vma_data_size = 0;
	cprm->vma_count = mm->map_count;
	cprm->vma_meta = (struct core_vma_metadata *)kvmalloc_array((size_t)cprm->vma_count,
								   sizeof(*cprm->vma_meta), GFP_KERNEL);
	if (!cprm->vma_meta) {
		mmap_write_unlock(mm);
		return false;
	}
	VMA_ITERATOR(vmi, mm, 0);
	for_each_vma(vmi, vma) {
		struct core_vma_metadata *m;

		if (i >= cprm->vma_count)
			break;
		m = &cprm->vma_meta[i++];
		m->start = vma->vm_start;
		m->end = vma->vm_end;
		m->flags = vma->vm_flags;
		m->dump_size = vma_dump_size(vma, cprm->mm_flags);
		m->pgoff = vma->vm_pgoff;
		m->file = vma->vm_file;
		if (m->file)
			get_file(m->file);
	}
	cprm->vma_count = i;
	mmap_write_unlock(mm);

	for (i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *m = &cprm->vma_meta[i];

		if (m->dump_size == 1) {
			char elfmag[SELFMAG];

			if (copy_from_user(elfmag, (void __user *)m->start, SELFMAG) || memcmp(elfmag, ELFMAG, SELFMAG))
				m->dump_size = 0;
			else
				m->dump_size = PAGE_SIZE;
		}
		cprm->vma_data_size += m->dump_size;
	}
	if (core_sort_vma)
		sort(cprm->vma_meta, (size_t)cprm->vma_count, sizeof(*cprm->vma_meta), cmp_vma_size, nullptr);
	return true;
}

static void free_vma_snapshot(struct coredump_params *cprm)
{
	if (!cprm->vma_meta)
		return;
	for (int i = 0; i < cprm->vma_count; i++) {
		if (cprm->vma_meta[i].file)
			fput(cprm->vma_meta[i].file);
	}
	kvfree(cprm->vma_meta);
	cprm->vma_meta = nullptr;
}

/* --- The output primitives --- */

extern "C" {

bool dump_interrupted(void) { return fatal_signal_pending(current) || freezing(current); }

static int __dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;
	ssize_t n;

	if ((unsigned long)(cprm->written + nr) > cprm->limit)
		return 0;
	if (dump_interrupted())
		return 0;
	n = __kernel_write(file, addr, (size_t)nr, &pos);
	if (n != nr)
		return 0;
	file->f_pos = pos;
	cprm->written += n;
	cprm->pos += n;
	return 1;
}

int __dump_skip(struct coredump_params *cprm, size_t nr)
{
	static char zeroes[PAGE_SIZE];
	struct file *file = cprm->file;

	if (file->f_mode & FM_LSEEK) {
		if (dump_interrupted() || vfs_llseek(file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->pos += (loff_t)nr;
		return 1;
	}
	while (nr > PAGE_SIZE) {
		if (!__dump_emit(cprm, zeroes, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return __dump_emit(cprm, zeroes, (int)nr);
}

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	if (cprm->to_skip) {
		if (!__dump_skip(cprm, (size_t)cprm->to_skip))
			return 0;
		cprm->to_skip = 0;
	}
	return __dump_emit(cprm, addr, nr);
}

int dump_skip(struct coredump_params *cprm, size_t nr)
{
	cprm->to_skip += (loff_t)nr;
	return 1;
}

int dump_skip_to(struct coredump_params *cprm, unsigned long pos)
{
	cprm->to_skip = (loff_t)pos - cprm->pos;
	return 1;
}

int dump_align(struct coredump_params *cprm, int align)
{
	unsigned long mod = (unsigned long)(cprm->pos + cprm->to_skip) & (unsigned long)(align - 1);

	if (align & (align - 1))
		return 0;
	if (mod)
		cprm->to_skip += align - (long)mod;
	return 1;
}

int dump_user_range(struct coredump_params *cprm, unsigned long start, unsigned long len)
{
	void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);

	if (!buf)
		return 0;
	for (unsigned long addr = start; addr < start + len; addr += PAGE_SIZE) {
		struct page *page = get_dump_page(addr);
		int ok;

		/* An absent page is a hole: the file stays sparse. */
		if (!page) {
			dump_skip(cprm, PAGE_SIZE);
			continue;
		}
		void *kaddr = kmap_local_page(page);
		memcpy(buf, kaddr, PAGE_SIZE);
		kunmap_local(kaddr);
		put_page(page);
		ok = dump_emit(cprm, buf, PAGE_SIZE);
		if (!ok) {
			kfree(buf);
			return 0;
		}
	}
	kfree(buf);
	return 1;
}

void validate_coredump_safety(void)
{
	if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|') {
		coredump_report("Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified "
				"core dump path required. Set kernel.core_pattern before fs.suid_dumpable.");
	}
}

void coredump_task_exit(struct task_struct *tsk)
{
	struct core_state *core_state;

	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_POSTCOREDUMP;
	core_state = tsk->signal->core_state;
	spin_unlock_irq(&tsk->sighand->siglock);

	/* The dumper itself passes: it is the one that waits. */
	if (!core_state || core_state->dumper.task == tsk)
		return;
	struct core_thread self;

	self.task = tsk;
	if (self.task->flags & PF_SIGNALED)
		self.next = xchg(&core_state->dumper.next, &self);
	else
		self.task = nullptr;
	/* The last one in wakes the dumper. */
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE | TASK_FREEZABLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // extern "C"

/* --- The driver --- */

/* The file exists only for this dump: one link, still in its directory,
 * regular, owned by the dumper and private to it. */
static bool coredump_file_ok(struct file *file, const char *name)
{
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);

	if (inode->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode))
		return false;
	if (!vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid())) {
		coredump_report("Core dump to %s aborted: cannot preserve file owner", name);
		return false;
	}
	if ((inode->i_mode & 0677) != 0600) {
		coredump_report("Core dump to %s aborted: cannot preserve file permissions", name);
		return false;
	}
	if (!(file->f_mode & FM_CAN_WRITE))
		return false;
	return do_truncate(idmap, file->f_path.dentry, 0, 0, file) == 0;
}

static struct file *coredump_open(const char *name, bool need_suid_safe)
{
	const int open_flags = O_WRONLY | OF_CREATE | OF_EXCL | OF_LARGEFILE | OF_NOFOLLOW;
	struct file *file;

	if (need_suid_safe) {
		struct path root;

		if (name[0] != '/') {
			coredump_report("this process can only dump core to a fully qualified path, skipping core dump");
			return nullptr;
		}
		/* Relative to the first task's root, not one the process
		 * chose. */
		task_lock(&init_task);
		get_fs_root(init_task.fs, &root);
		task_unlock(&init_task);
		file = file_open_root(&root, name, open_flags, 0600);
		path_put(&root);
	} else {
		/* A stale core of the same name goes first. */
		do_unlinkat(AT_FDCWD, getname_kernel(name));
		file = filp_open(name, open_flags, 0600);
	}
	if (IS_ERR(file))
		return nullptr;
	if (!coredump_file_ok(file, name)) {
		filp_close(file, nullptr);
		return nullptr;
	}
	return file;
}

/* Pipe dumps in progress, for kernel.core_pipe_limit. */
static atomic_t core_pipe_count = ATOMIC_INIT(0);

extern "C" int umh_coredump_setup(struct subprocess_info *info, struct cred *new_cred)
{
	struct coredump_params *cp = (struct coredump_params *)info->data;
	struct file *files[2];
	int err;

	if (cp->pid) {
		struct file *pidfs_file = pidfs_alloc_file(cp->pid, O_RDWR);

		if (IS_ERR(pidfs_file))
			return (int)PTR_ERR(pidfs_file);
		err = replace_fd(3, pidfs_file, 0);
		fput(pidfs_file);
		if (err < 0)
			return err;
	}
	err = create_pipe_files(files, 0);
	if (err)
		return err;
	cp->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	if (err < 0)
		return err;
	/* The helper must not dump into a pipe of its own. */
	current->signal->rlim[RLIMIT_CORE] = (struct rlimit){1, 1};
	return 0;
}

/* Starts the helper a pipe pattern names, with the dump's read end as
 * its standard input; false ends the dump. */
static bool coredump_start_helper(struct core_name *cn, struct coredump_params *cprm)
{
	struct subprocess_info *sub_info;
	char **helper_argv;
	int retval = -ENOMEM;

	if (cprm->limit == 1) {
		coredump_report("RLIMIT_CORE is set to 1, aborting core");
		return false;
	}
	cprm->limit = RLIM_INFINITY;
	int dump_count = atomic_inc_return(&core_pipe_count);
	if (core_pipe_limit && core_pipe_limit < (unsigned int)dump_count) {
		coredump_report("over core_pipe_limit, skipping core dump");
		atomic_dec(&core_pipe_count);
		return false;
	}
	helper_argv = (char **)kmalloc_array((size_t)cn->argc + 1, sizeof(*helper_argv), GFP_KERNEL);
	if (!helper_argv) {
		coredump_report("%s failed to allocate memory", __func__);
		atomic_dec(&core_pipe_count);
		return false;
	}
	for (int i = 0; i < cn->argc; i++)
		helper_argv[i] = cn->corename + cn->argv[i];
	helper_argv[cn->argc] = nullptr;
	sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, GFP_KERNEL, umh_coredump_setup,
					     nullptr, cprm);
	if (sub_info)
		retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
	kfree(helper_argv);
	if (retval) {
		coredump_report("|%s pipe failed", cn->corename);
		atomic_dec(&core_pipe_count);
		return false;
	}
	return true;
}

extern "C" void do_coredump(const kernel_siginfo_t *siginfo)
{
	struct core_state core_state;
	struct core_name cn = {};
	struct mm_struct *mm = current->mm;
	struct korvu_binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	bool core_dumped = false, need_suid_safe = false, pipe_counted = false;
	int retval, ispipe;
	struct coredump_params cprm = {
		.siginfo = siginfo,
		.limit = rlimit(RLIMIT_CORE),
		.mm_flags = mm->flags,
		.cpu = (int)raw_smp_processor_id(),
	};

	audit_core_dumps(siginfo->si_signo);

	binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		return;
	cred = prepare_creds();
	if (!cred)
		return;
	/* A root-only dump is written as root, to a safe place. */
	if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}
	retval = coredump_wait(siginfo->si_signo, &core_state);
	if (retval < 0)
		goto fail_creds;

	old_cred = override_creds(cred);
	ispipe = format_corename(&cn, &cprm);
	if (ispipe < 0) {
		coredump_report("format_corename failed, aborting core");
		goto fail_unlock;
	}
	if (ispipe) {
		if (!coredump_start_helper(&cn, &cprm))
			goto fail_unlock;
		pipe_counted = true;
	} else {
		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;
		cprm.file = coredump_open(cn.corename, need_suid_safe);
		if (!cprm.file)
			goto fail_unlock;
	}
	if (unshare_files())
		goto close_fail;
	if (!dump_interrupted()) {
		if (!cprm.file) {
			coredump_report("Core dump to |%s disabled", cn.corename);
			goto close_fail;
		}
		if (!dump_vma_snapshot(&cprm))
			goto close_fail;
		if (!ispipe)
			file_start_write(cprm.file);
		core_dumped = binfmt->core_dump(&cprm);
		/* A hole at the end still counts toward the size. */
		if (cprm.to_skip) {
			cprm.to_skip--;
			dump_emit(&cprm, "", 1);
		}
		if (!ispipe)
			file_end_write(cprm.file);
		free_vma_snapshot(&cprm);
	}
close_fail:
	if (cprm.file)
		filp_close(cprm.file, nullptr);
fail_unlock:
	if (pipe_counted)
		atomic_dec(&core_pipe_count);
	kfree(cn.argv);
	kfree(cn.corename);
	coredump_finish(core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
}

static int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int error = proc_dostring(table, write, buffer, lenp, ppos);

	if (!error)
		validate_coredump_safety();
	return error;
}

static const unsigned int zero_value = 0, one_value = 1;

static const struct ctl_table coredump_sysctls[] = {
	{.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "core_pattern", .data = core_pattern, .maxlen = sizeof(core_pattern), .mode = 0644,
	 .proc_handler = proc_dostring_coredump},
	{.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "core_file_note_size_limit", .data = &core_file_note_size_limit,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec_minmax,
	 .extra1 = (void *)&core_file_note_size_min, .extra2 = (void *)&core_file_note_size_max},
	{.procname = "core_sort_vma", .data = &core_sort_vma, .maxlen = sizeof(unsigned int), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax, .extra1 = (void *)&zero_value, .extra2 = (void *)&one_value},
};

static int __init init_fs_coredump_sysctls(void)
{
	register_sysctl_init("kernel", coredump_sysctls);
	return 0;
}
fs_initcall(init_fs_coredump_sysctls);
