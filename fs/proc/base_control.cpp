// The small per-process files that report one property of a task or let
// it be tuned: personality, limits, syscall, wchan, stack, schedstat, comm, the
// out-of-memory score and adjustments, the core-dump filter, timer slack and
// the security attributes ("attr"), which the security framework answers.
//
// Files that expose another task's registers or state for debugging
// ("personality", "syscall") are produced under the trace lock: the
// target's exec_update_lock read, then an attach check, so that an exec
// cannot change what may be seen while the file is made.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/syscall.h>
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kallsyms.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/oom.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/stacktrace.h>
#include <korvu/user_namespace.h>
#include <korvu/string.h>
#include <korvu/task_io_accounting_ops.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/audit.h>
#include <uapi/korvu/resource.h>

#include "internal.h"

/* Takes the target's exec_update_lock and checks attach access; on 0 the
 * caller holds the lock until unlock_trace. */
static int lock_trace(struct task_struct *task)
{
	// The wait ends early with an error on a fatal signal. As with the -EPERM path, the lock is
	// then not held, so a caller must call unlock_trace only after a return of 0.
	int err = down_read_killable(&task->signal->exec_update_lock);

	if (err)
		return err;
	// The check runs with the lock already held. Done before it, an exec could change the target's
	// credentials between the check and the output the check is meant to cover.
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		return -EPERM;
	}
	return 0;
}

static void unlock_trace(struct task_struct *task) { up_read(&task->signal->exec_update_lock); }

/* The limit names in index order, with their units. */
static const struct limit_names {
	const char *name;
	// A null unit marks a plain number; proc_pid_limits then ends the row after the hard limit.
	const char *unit;
} lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

/* The adjustment scales: the current one, and the legacy one with its
 * "never" value. */
static constexpr int oom_score_adj_min = -1000;
static constexpr int oom_score_adj_max = 1000;
// Besides being the legacy "never" value, its magnitude, 17, is the factor used to convert between
// the two scales in both directions.
static constexpr int oom_disable = -17;
static constexpr int oom_adjust_min = -16;
static constexpr int oom_adjust_max = 15;

/* Reads an integer of at most 12 bytes, white space stripped. */
static int oom_read_value(const char __user *buf, size_t count, int *value)
{
	// One byte more than is ever copied in, and zeroed, so the text is terminated even though user
	// space sends no terminator.
	char buffer[13] = {};

	// Longer input is cut to 12 bytes, not refused; oom_adj_file_write reports the same 12 as
	// consumed.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	// Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. Stripping white space
	// lets the newline that echo adds through.
	return kstrtoint(strim(buffer), 0, value);
}

/* Serialises adjustment changes, so that processes sharing an address
 * space end with one value. */
static DEFINE_MUTEX(oom_adj_mutex);

// Checks that the caller may set the value, stores it in the signal struct that the target's
// threads share, then copies it to other processes on the same address space. The value must
// already be on the current scale and within -1000 to 1000, as it is narrowed to short here;
// legacy only selects the permission rule and whether the floor moves.
static int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	struct mm_struct *mm = nullptr;
	struct task_struct *p;

	TaskRef task_ref(get_proc_task(file_inode(file)));
	struct task_struct *task = task_ref.get();
	if (!task)
		return -ESRCH;

	// Held from the permission checks to the last store, so the value or floor compared against
	// cannot be changed by another writer in between.
	Guard<struct mutex> guard(&oom_adj_mutex);
	if (legacy) {
		// The legacy file needs the capability for any decrease, while the current file needs it
		// only to go below oom_score_adj_min. With a value of 500 and a floor of 0, an
		// unprivileged write that means 200 fails through the legacy file but passes through the
		// current one.
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
			     current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
	} else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		return -EACCES;
	}

	/* A vfork child borrows its parent's space and keeps its own value;
	 * a space with more users than the process has threads is shared
	 * with other processes, which take the value too. */
	if (!task->vfork_done) {
		task_lock(task);
		// A process with 4 threads normally accounts for 4 users of its space; a count of 5 means
		// something else uses it too. task_lock keeps task->mm from being changed or dropped while
		// it is examined.
		if (task->mm && atomic_read(&task->mm->mm_users) > get_nr_threads(task)) {
			mm = task->mm;
			// Pins the mm structure, not its contents. Without this it could be freed and its
			// address reused before the loop below compares pointers, and an unrelated process
			// would match.
			mmgrab(mm);
		}
		task_unlock(task);
	}

	// Decided once so that each process on the space is treated alike. A privileged write through
	// the current file also moves the floor, so the target can later return to this value without
	// the capability. The noaudit form is used because lacking the capability here refuses
	// nothing.
	bool set_min = !legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE);

	task->signal->oom_score_adj = (short)oom_adj;
	if (set_min)
		task->signal->oom_score_adj_min = (short)oom_adj;

	if (mm) {
		/* Every other process on the same space takes the value. */
		Guard<rwlock_t, Read> r(&tasklist_lock);
		for_each_process(p) {
			// Skips the threads of the target's own process, whose shared signal struct is already
			// set, kernel threads, which can borrow a user address space, and pid 1.
			if (same_thread_group(task, p) || (p->flags & PF_KTHREAD) || task_pid_nr(p) == 1)
				continue;
			task_lock(p);
			if (!p->vfork_done && p->mm == mm) {
				p->signal->oom_score_adj = (short)oom_adj;
				if (set_min)
					p->signal->oom_score_adj_min = (short)oom_adj;
			}
			task_unlock(p);
		}
		// The list lock is let go before mmdrop, which may have to free the structure if this was
		// the last reference.
		r.unlock();
		mmdrop(mm);
	}
	return 0;
}

/* The adjustment as the file shows it: the current scale, or the legacy
 * one. */
static int oom_adj_shown(short adj, bool legacy)
{
	int v = adj;

	if (!legacy)
		return v;
	// Division truncates toward zero: 500 gives 500 * 17 / 1000 = 8, and -1000 gives -17. The top
	// is a special case, as 1000 would give 17; values just below it, such as 999, give 16 and are
	// clamped to 15 on the next line.
	v = v == oom_score_adj_max ? oom_adjust_max : v * (-oom_disable) / oom_score_adj_max;
	return v > oom_adjust_max ? oom_adjust_max : v;
}

static ssize_t oom_adj_file_read(struct file *file, char __user *buf, size_t count, loff_t *ppos, bool legacy)
{
	char buffer[13];
	size_t len;

	TaskRef task_ref(get_proc_task(file_inode(file)));
	struct task_struct *task = task_ref.get();
	if (!task)
		return -ESRCH;
	len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj_shown(task->signal->oom_score_adj, legacy));
	// The text is made afresh on each call and *ppos picks the part returned, so a reader that has
	// consumed it gets 0, the end of file.
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_adj_file_write(struct file *file, const char __user *buf, size_t count, bool legacy)
{
	int v, err;

	// Parsing comes before the task lookup, so malformed input is reported as such even if the
	// task has gone.
	err = oom_read_value(buf, count, &v);
	if (err)
		return err;
	// Legacy input may be -16 to 15, or -17 for "never". It is multiplied by 1000 / 17: 8 becomes
	// 470 and -17 becomes -1000. 15 needs its own case, since the formula would give only 882.
	// After this step v is on the current scale in both branches.
	if (legacy) {
		if ((v < oom_adjust_min || v > oom_adjust_max) && v != oom_disable)
			return -EINVAL;
		/* The legacy scale maps onto the current one, 15 onto its top. */
		v = v == oom_adjust_max ? oom_score_adj_max : v * oom_score_adj_max / -oom_disable;
	} else if (v < oom_score_adj_min || v > oom_score_adj_max) {
		return -EINVAL;
	}
	err = __set_oom_adj(file, v, legacy);
	// Reports what was parsed, so a write of more than 12 bytes looks like a partial write to the
	// caller.
	return err ? err : (ssize_t)(count < 12 ? count : 12);
}

static ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return oom_adj_file_read(file, buf, count, ppos, true);
}

static ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return oom_adj_file_write(file, buf, count, true);
}

static ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return oom_adj_file_read(file, buf, count, ppos, false);
}

static ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return oom_adj_file_write(file, buf, count, false);
}

static int comm_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;

	TaskRef p_ref(get_proc_task(inode));
	struct task_struct *p = p_ref.get();
	if (!p)
		return -ESRCH;
	proc_task_name(m, p, false);
	seq_putc(m, '\n');
	return 0;
}

// Only the inode is handed on, not a task; comm_show looks the task up each time it runs and
// returns -ESRCH once it has gone.
static int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

static ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *offset)
{
	char buffer[TASK_COMM_LEN] = {};
	// Leaves at least one zero byte at the end of the buffer, so a name of any length is
	// terminated and an empty write gives an empty name.
	size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;

	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	TaskRef p_ref(get_proc_task(file_inode(file)));
	struct task_struct *p = p_ref.get();
	if (!p)
		return -ESRCH;
	/* Only a thread of the same process may rename a thread. */
	if (!same_thread_group(current, p))
		return -EINVAL;
	set_task_comm(p, buffer);
	proc_comm_connector(p);
	// The full count is returned even when the name was cut; a smaller number would make many
	// callers write the tail as a second name.
	return (ssize_t)count;
}

static ssize_t proc_coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	struct mm_struct *mm;
	unsigned long filter;
	size_t len;

	TaskRef task_ref(get_proc_task(file_inode(file)));
	struct task_struct *task = task_ref.get();
	if (!task)
		return -ESRCH;
	// There is no mm for a kernel thread or a task that has already released its memory. Reading
	// then yields an empty file, while the write handler returns -ESRCH.
	mm = get_task_mm(task);
	if (!mm)
		return 0;
	// mm->flags holds other bits as well, so the filter is masked out and moved down to bit 0, the
	// layout the write handler expects.
	filter = (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT;
	mmput(mm);
	len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n", filter);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t proc_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm;
	unsigned int val;
	int ret;

	ret = kstrtouint_from_user(buf, count, 0, &val);
	if (ret < 0)
		return ret;
	TaskRef task_ref(get_proc_task(file_inode(file)));
	struct task_struct *task = task_ref.get();
	if (!task)
		return -ESRCH;
	mm = get_task_mm(task);
	if (!mm)
		return -ESRCH;
	// Bits are changed one at a time with atomic operations so that concurrent changes to other
	// mm->flags bits are not lost. Writing 0x3 sets the first two filter bits and clears the rest;
	// bits from MMF_DUMP_FILTER_BITS up are ignored. The filter belongs to the mm, so it changes
	// for every process sharing that space.
	for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
		if (val & (1U << i))
			set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
		else
			clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
	}
	mmput(mm);
	return (ssize_t)count;
}

/* Another task's slack needs the scheduling capability over it and the
 * security modules' consent. */
static int timerslack_check(struct task_struct *p, bool set)
{
	if (p == current)
		return 0;
	// RCU keeps the target's credentials, and through them the user namespace, from being freed
	// during the check. The capability is needed in the target's namespace, not the caller's own.
	rcu_read_lock();
	bool allowed = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
	rcu_read_unlock();
	if (!allowed)
		return -EPERM;
	return set ? security_task_setscheduler(p) : security_task_getscheduler(p);
}

static int timerslack_ns_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	int err;

	TaskRef p_ref(get_proc_task(inode));
	struct task_struct *p = p_ref.get();
	if (!p)
		return -ESRCH;
	err = timerslack_check(p, false);
	if (err)
		return err;
	task_lock(p);
	seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack_ns);
	task_unlock(p);
	return 0;
}

static int timerslack_ns_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, timerslack_ns_show, inode);
}

static ssize_t timerslack_ns_write(struct file *file, const char __user *buf, size_t count, loff_t *offset)
{
	unsigned long long slack_ns;
	int err;

	err = kstrtoull_from_user(buf, count, 10, &slack_ns);
	if (err < 0)
		return err;
	TaskRef p_ref(get_proc_task(file_inode(file)));
	struct task_struct *p = p_ref.get();
	if (!p)
		return -ESRCH;
	err = timerslack_check(p, true);
	if (err)
		return err;
	// The lock covers both the policy test and the store. Realtime and deadline tasks get 0
	// whatever was written; for other tasks, writing 0 restores the default, so it cannot be used
	// to ask for no slack.
	task_lock(p);
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		p->timer_slack_ns = 0;
	else if (slack_ns == 0)
		p->timer_slack_ns = p->default_timer_slack_ns;
	else
		p->timer_slack_ns = slack_ns;
	task_unlock(p);
	return (ssize_t)count;
}

/* An attribute file keeps the address space it was opened on, when the
 * opener may read it, so that a write can tell it still reaches the
 * opener's own process. */
static int proc_pid_attr_open(struct inode *inode, struct file *file)
{
	// Failure to get the mm does not fail the open, as reading an attribute does not need it. The
	// null left behind makes a later write by a process with an address space fail with -EPERM.
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);

	file->private_data = IS_ERR(mm) ? nullptr : mm;
	return 0;
}

static ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	char *value = nullptr;
	ssize_t length;

	TaskRef task(get_proc_task(inode));
	if (!task)
		return -ESRCH;
	length = security_getprocattr(task.get(), PROC_I(inode)->op.hvkid, (const char *)file->f_path.dentry->d_name.name,
				      &value);
	if (length > 0)
		length = simple_read_from_buffer(buf, count, ppos, value, (size_t)length);
	// The security framework allocates the value and this function frees it. It starts out null,
	// so the call is harmless when nothing was allocated.
	kfree(value);
	return length;
}

static ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	void *page;
	int rv;

	/* Only the process itself, as itself, sets its attributes. */
	if (file->private_data != current->mm)
		return -EPERM;
	// No reference is taken on the task: RCU keeps it valid for the comparison, and afterwards
	// only current is used. The comparison is per thread, so another thread of the same process
	// gets -EACCES.
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (current != task) {
		rcu_read_unlock();
		return -EACCES;
	}
	// The two differ while the task has temporarily taken on other credentials; attributes are not
	// changed in that state.
	if (current_cred() != current_real_cred()) {
		rcu_read_unlock();
		return -EBUSY;
	}
	rcu_read_unlock();

	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	// An attribute must arrive in a single write at offset 0; anything past one page is dropped.
	if (*ppos != 0)
		return -EINVAL;
	page = memdup_user(buf, count);
	if (IS_ERR(page))
		return PTR_ERR(page);
	// Keeps an exec in this process from preparing new credentials while the attribute changes the
	// current ones. On success, rv is whatever the security framework returns, and it becomes the
	// result of the write.
	rv = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
	if (rv >= 0) {
		rv = security_setprocattr(PROC_I(inode)->op.hvkid, (const char *)file->f_path.dentry->d_name.name, page, count);
		mutex_unlock(&current->signal->cred_guard_mutex);
	}
	kfree(page);
	return rv;
}

extern "C" {

int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	int err = lock_trace(task);

	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;

	// A task that has already lost its signal handling state gives an empty file, not an error.
	if (!lock_task_sighand(task, &flags))
		return 0;
	// Copied under the lock so that each soft and hard limit pair belongs together, then printed
	// after unlocking, since that lock is held with interrupts off.
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct pt_regs *regs;
	unsigned long args[6];
	int nr, err;

	err = lock_trace(task);
	if (err)
		return err;
	/* Only a blocked task's saved registers hold still. */
	if (task_is_running(task) || task == current) {
		seq_puts(m, "running\n");
	} else {
		regs = task_pt_regs(task);
		nr = (int)regs->orig_ax;
		// A negative number means the task is not blocked in a system call, so there are no
		// arguments to show and only the stack and instruction pointers follow it.
		if (nr < 0) {
			seq_printf(m, "%d 0x%llx 0x%llx\n", nr, (unsigned long long)regs->sp,
				   (unsigned long long)regs->ip);
		} else {
			syscall_get_arguments(task, regs, args);
			seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", nr,
				   (unsigned long long)args[0], (unsigned long long)args[1],
				   (unsigned long long)args[2], (unsigned long long)args[3],
				   (unsigned long long)args[4], (unsigned long long)args[5],
				   (unsigned long long)regs->sp, (unsigned long long)regs->ip);
		}
	}
	unlock_trace(task);
	return 0;
}

int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	char symname[KSYM_NAME_LEN];
	unsigned long wchan = 0;

	// Read access is enough here, unlike in lock_trace. An interrupted wait, denied access, a task
	// that is not blocked and an address without a symbol all end in "0" with success, so a reader
	// cannot tell them apart.
	if (!down_read_killable(&task->signal->exec_update_lock)) {
		if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
			wchan = get_wchan(task);
		up_read(&task->signal->exec_update_lock);
	}
	if (wchan && !lookup_symbol_name(wchan, symname)) {
		seq_puts(m, symname);
		return 0;
	}
	seq_putc(m, '0');
	return 0;
}

/* The kernel stack of a task: administrators only, as it shows where
 * kernel code lies. */
int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	static constexpr unsigned int max_stack_trace_depth = 64;
	unsigned long *entries;
	unsigned int nr_entries;
	int err;

	// Tests the credentials the file was opened with, in the initial user namespace, so a
	// capability that only a later reader holds does not count.
	if (!file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN))
		return -EACCES;
	// At 64 entries the array is too large to put comfortably on the kernel stack. It is allocated
	// before lock_trace so that the target's lock is not held while the allocation waits for
	// memory.
	entries = (unsigned long *)kmalloc_array(max_stack_trace_depth, sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	err = lock_trace(task);
	if (!err) {
		// Deeper stacks are cut at 64 frames. Each is printed as symbol and offset, with a fixed 0
		// where the raw address would stand.
		nr_entries = stack_trace_save_tsk(task, entries, max_stack_trace_depth, 0);
		for (unsigned int i = 0; i < nr_entries; i++)
			seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// Time spent running, time spent waiting to run, and the number of times run. There are no
	// labels, so readers depend on this order.
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   (unsigned long long)task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

} // extern "C"

/* The group's exited threads and every live one; caller holds the
 * group's stats_lock or reads inside its sequence. */
static struct task_io_accounting group_io_totals(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	// sig->ioac holds the totals of threads that have exited; RCU keeps the thread list walkable
	// while the live ones are added.
	struct task_io_accounting acct = sig->ioac;
	struct task_struct *t;

	rcu_read_lock();
	__for_each_thread(sig, t)
		task_io_accounting_add(&acct, &t->ioac);
	rcu_read_unlock();
	return acct;
}

static int do_io_accounting(struct task_struct *task, struct seq_file *m, bool whole)
{
	struct task_io_accounting acct;
	int result = down_read_killable(&task->signal->exec_update_lock);

	if (result)
		return result;
	// Needs only read access and reports -EACCES, where lock_trace needs attach access and reports
	// -EPERM. The failure leaves through out_unlock because the lock is already held.
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		result = -EACCES;
		goto out_unlock;
	}
	if (whole) {
		struct signal_struct *sig = task->signal;
		// A thread exiting between the copy of sig->ioac and the list walk would be missed by
		// both, or counted twice if met the other way round. The sequence reveals such a change,
		// and the second pass holds the lock, so there are at most two.
		unsigned int seq = read_seqbegin(&sig->stats_lock);
		unsigned long flags;

		acct = group_io_totals(task);
		/* A thread folded in meanwhile: once more with writers held off. */
		if (read_seqretry(&sig->stats_lock, seq)) {
			spin_lock_irqsave(&sig->stats_lock.lock, flags);
			acct = group_io_totals(task);
			spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
		}
	} else {
		acct = task->ioac;
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
		   "cancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar, (unsigned long long)acct.syscr,
		   (unsigned long long)acct.syscw, (unsigned long long)acct.read_bytes,
		   (unsigned long long)acct.write_bytes, (unsigned long long)acct.cancelled_write_bytes);
out_unlock:
	up_read(&task->signal->exec_update_lock);
	return result;
}

extern "C" {

int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_io_accounting(task, m, false);
}

int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_io_accounting(task, m, true);
}

/* The task's badness scaled to 0-2000 against all memory and swap; a
 * task never to be chosen scores 0. */
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	long totalpages = (long)totalram_pages() + total_swap_pages;
	long points = 0, badness = oom_badness(task, (unsigned long)totalpages);

	// Badness is in pages. A badness of 0 gives 1000 * 2 / 3 = 666, half of all pages gives 1500 *
	// 2 / 3 = 1000, and -totalpages gives 0. LONG_MIN is kept out of the formula, where the
	// multiplication would overflow.
	if (badness != LONG_MIN)
		points = (1000 + badness * 1000 / totalpages) * 2 / 3;
	seq_printf(m, "%lu\n", (unsigned long)points);
	return 0;
}

const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

// Reads go through the seq_file that comm_open sets up, so single_release must stay paired with it
// to free what single_open allocated; writes bypass the seq_file.
const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};

const struct file_operations proc_pid_set_timerslack_ns_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timerslack_ns_write,
	.open = timerslack_ns_open,
	.release = single_release,
};

const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
	.open = proc_pid_attr_open,
	.release = mem_release,
};

} // extern "C"

/* The audit login identity: read by anyone, set once per login by the
 * task itself. Both files hold a number and no newline. */
static ssize_t proc_audit_id_read(struct file *file, char __user *buf, size_t count, loff_t *ppos,
				  u32 (*id)(struct task_struct *task, const struct file *file))
{
	// Room for the ten digits of 4294967295, the largest u32, and the terminator.
	char tmpbuf[11];

	TaskRef task(get_proc_task(file_inode(file)));
	if (!task)
		return -ESRCH;
	size_t length = (size_t)scnprintf(tmpbuf, sizeof(tmpbuf), "%u", id(task.get(), file));
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

static ssize_t proc_loginuid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// The uid is translated into the user namespace of whoever opened the file. One with no
	// mapping there comes out as 4294967295, the same number that stands for an unset identity.
	return proc_audit_id_read(file, buf, count, ppos, [](struct task_struct *task, const struct file *f) {
		return (u32)from_kuid(f->f_cred->user_ns, audit_get_loginuid(task));
	});
}

static ssize_t proc_loginuid_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	uid_t loginuid;
	kuid_t kloginuid;

	if (current->flags & PF_KTHREAD)
		return -EPERM;
	rcu_read_lock();
	bool self = pid_task(proc_pid(inode), PIDTYPE_PID) == current;
	rcu_read_unlock();
	if (!self)
		return -EPERM;
	if (*ppos != 0)
		return -EINVAL;
	int rv = kstrtouint_from_user(buf, count, 10, &loginuid);
	if (rv < 0)
		return rv;
	// Must be tested before make_kuid: the unset value maps to no valid uid and would be refused
	// with -EINVAL, leaving no way to ask for the identity to be cleared.
	if (loginuid == AUDIT_UID_UNSET) {
		kloginuid = INVALID_UID;
	} else {
		kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
		if (!uid_valid(kloginuid))
			return -EINVAL;
	}
	// Whether this task may change its identity now is decided in the audit code, and its refusal
	// is passed on unchanged.
	rv = audit_set_loginuid(kloginuid);
	if (rv < 0)
		return rv;
	return (ssize_t)count;
}

extern "C" const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_loginuid_read,
	.write = proc_loginuid_write,
};

static ssize_t proc_sessionid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// A session number is not tied to a user namespace, so the file's credentials are not needed.
	return proc_audit_id_read(file, buf, count, ppos,
				  [](struct task_struct *task, const struct file *) { return (u32)audit_get_sessionid(task); });
}

extern "C" const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_sessionid_read,
};
