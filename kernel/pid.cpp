// PID records: number allocation in every level of a namespace chain,
// attachment of tasks, lookups and translation into numbers.
//
// pidmap_lock, taken with interrupts off, guards every namespace's number
// allocator and pid_allocated; it nests inside tasklist_lock (free_pid runs
// with that held, and interrupt context may take it for reading). Lookups
// are lock-free under RCU: a number is first reserved with a NULL record
// and made visible only once the record is complete, and records are freed
// after a grace period. A record's task lists change only under
// tasklist_lock held for writing.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/idr.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/pidfs.h>
#include <korvu/proc_ns.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/syscalls.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/pidfd.h>

extern "C" {

// The three are starting values that pid_idr_init adjusts to the number of CPUs. pid_max is an
// exclusive bound, so the highest number handed out is pid_max - 1.
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;
DEFINE_SPINLOCK(pidmap_lock);

// Statically built, so it exists before any allocator runs; the record cache stays null until
// pid_idr_init makes it. put_pid_ns stops on reaching this namespace, so its count is not dropped
// there.
struct pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.reboot = 0,
	.ns = {.stashed = nullptr, .ops = &pidns_operations, .inum = PROC_PID_INIT_INO, .count = REFCOUNT_INIT(2)},
	.memfd_noexec_scope = MEMFD_NOEXEC_SCOPE_EXEC,
};

} // extern "C"

/* Pid-file-system inode numbers: the first record gets 301. Guarded by
 * pidmap_lock. */
static u64 pidfs_ino = RESERVED_PIDS;

/* The record a task uses for a type: its own for PIDTYPE_PID, the thread
 * group's for the others. */
static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

extern "C" {

void put_pid(struct pid *pid)
{
	struct pid_namespace *ns;

	if (!pid)
		return;
	// Read before the count drops: once this reference is given up, another holder may free the
	// record. The last put also drops the namespace reference that alloc_pid took, after the cache
	// of that namespace has been used.
	ns = pid->numbers[pid->level].ns;
	if (refcount_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

void delayed_put_pid(struct rcu_head *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

void free_pid(struct pid *pid)
{
	unsigned long flags;

	// The irqsave form keeps the caller's interrupt state, as __change_pid arrives here with
	// tasklist_lock held.
	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->numbers + i;
		struct pid_namespace *ns = upid->ns;

		// PIDNS_ADDING is a flag kept in the same word as the count, so 2 and 1 match only after
		// disable_pid_allocation has cleared it. zap_pid_ns_processes waits for 1 when the exiting
		// thread leads its group, and for 2 when the leader's record remains besides its own.
		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			/* The namespace's init may be waiting for the others
			 * to go. */
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			/* The namespace's first process failed to start: it
			 * takes no more. */
			WARN_ON(ns->child_reaper);
			ns->pid_allocated = 0;
			break;
		}
		// The number can be reused at once, while the record itself lives on for readers that
		// already fetched it.
		idr_remove(&ns->idr, upid->nr);
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	// Drops the reference set up by alloc_pid, but after a grace period; anyone who took another
	// reference keeps the record longer.
	call_rcu(&pid->rcu, delayed_put_pid);
}

// Works in two passes: the first reserves a number per level, from ns up to the initial namespace,
// and the second publishes the record in all of them under one hold of pidmap_lock. Returns an
// error pointer on failure, not null. It may sleep, so it must not be called with a spinlock held.
struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
	struct pid *pid;
	struct pid_namespace *tmp;
	struct upid *upid;
	int i, nr, retval = -ENOMEM;

	// A namespace at level 2 has three numbers per record, so at most three may be requested.
	if (set_tid_size > ns->level + 1)
		return (struct pid *)ERR_PTR(-EINVAL);
	pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(retval);

	tmp = ns;
	pid->level = ns->level;
	for (i = ns->level; i >= 0; i--) {
		int tid = 0;

		if (set_tid_size) {
			// Requests are ordered innermost first. With ns at level 2 and two entries, set_tid[0]
			// goes to level 2 and set_tid[1] to level 1; by then set_tid_size is 0, so level 0
			// picks its own number.
			tid = set_tid[ns->level - i];
			retval = -EINVAL;
			if (tid < 1 || tid >= pid_max)
				goto out_free;
			/* Only the first process of a namespace may be given
			 * number 1, and only 1 before it has an init. */
			if (tid != 1 && !tmp->child_reaper)
				goto out_free;
			retval = -EPERM;
			if (!ns_capable(tmp->user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(tmp->user_ns, CAP_SYS_ADMIN))
				goto out_free;
			set_tid_size--;
		}

		// Memory is set aside while sleeping is still allowed; under the spinlock the allocation
		// has to be GFP_ATOMIC.
		idr_preload(GFP_KERNEL);
		spin_lock_irq(&pidmap_lock);
		if (tid) {
			// The range holds the single number tid, so running out of space means that it is
			// taken.
			nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EEXIST;
		} else {
			/* Numbers below RESERVED_PIDS go once, at boot, to the
			 * first processes; after a wrap they are skipped. */
			int pid_min = idr_get_cursor(&tmp->idr) > RESERVED_PIDS ? RESERVED_PIDS : 1;

			nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
		}
		spin_unlock_irq(&pidmap_lock);
		idr_preload_end();

		if (nr < 0) {
			// A full number space is reported as a condition that may pass, while -EEXIST for a
			// taken number goes through unchanged.
			retval = (nr == -ENOSPC) ? -EAGAIN : nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	// The record pins its innermost namespace, which in turn pins its ancestors, so the ns
	// pointers in numbers[] stay valid until put_pid.
	get_pid_ns(ns);
	refcount_set(&pid->count, 1);
	spin_lock_init(&pid->lock);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_HEAD(&pid->tasks[type]);
	INIT_HLIST_HEAD(&pid->inodes);
	init_waitqueue_head(&pid->wait_pidfd);

	upid = pid->numbers + ns->level;
	spin_lock_irq(&pidmap_lock);
	// Tested under the lock that disable_pid_allocation takes, so once that function returns, no
	// new record can appear in the namespace. The numbers reserved above are then given back.
	if (!(ns->pid_allocated & PIDNS_ADDING))
		goto out_unlock;
	pid->stashed = nullptr;
	pid->ino = ++pidfs_ino;
	/* Make the record visible in every namespace, innermost first. */
	for (; upid >= pid->numbers; --upid) {
		// Replaces the NULL reserved earlier. From here lock-free lookups can find the record,
		// which is why its lists, lock and wait queue are set up beforehand.
		idr_replace(&upid->ns->idr, pid, upid->nr);
		upid->ns->pid_allocated++;
	}
	spin_unlock_irq(&pidmap_lock);
	return pid;

out_unlock:
	spin_unlock_irq(&pidmap_lock);
	put_pid_ns(ns);
out_free:
	spin_lock_irq(&pidmap_lock);
	// i is the level that failed, and the levels above it hold reservations. A failure at level 0
	// of a level 2 namespace removes levels 1 and 2; after a complete first pass i is -1, so all
	// levels are removed. The cast keeps the comparison signed.
	while (++i <= (int)ns->level) {
		upid = pid->numbers + i;
		idr_remove(&upid->ns->idr, upid->nr);
	}
	/* No process was ever added: the next first process starts over. */
	if (ns->pid_allocated == PIDNS_ADDING)
		idr_set_cursor(&ns->idr, 0);
	spin_unlock_irq(&pidmap_lock);
	kmem_cache_free(ns->pid_cachep, pid);
	return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns) { return (struct pid *)idr_find(&ns->idr, nr); }

/* A task that has no number of its own (its record is already released)
 * finds nothing. */
struct pid *find_vpid(int nr)
{
	struct pid_namespace *ns = task_active_pid_ns(current);

	return ns ? find_pid_ns(nr, ns) : nullptr;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns) { return (struct pid *)idr_get_next(&ns->idr, &nr); }

// The task's pointer for this type must already name the record, as it is read from there. The
// caller holds tasklist_lock for writing.
void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);

	hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
}

} // extern "C"

static void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *new_node)
{
	struct hlist_node *next = old->next;

	// The new node must point onward before it is published, or a reader reaching it would lose
	// the rest of the list. old->next is left alone so that a reader still on the old node can go
	// on.
	new_node->next = next;
	WRITE_ONCE(new_node->pprev, old->pprev);
	rcu_assign_pointer(*new_node->pprev, new_node);
	if (next)
		WRITE_ONCE(next->pprev, &new_node->next);
	WRITE_ONCE(old->pprev, (struct hlist_node **)LIST_POISON2);
}

// Unhooks the task from its record for one type and stores the new one, without linking it;
// change_pid does that through attach_pid.
static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
	struct pid **pid_ptr = task_pid_ptr(task, type), *pid = *pid_ptr;

	hlist_del_rcu(&task->pid_links[type]);
	*pid_ptr = new_pid;

	if (type == PIDTYPE_PID) {
		WARN_ON_ONCE(pid_has_task(pid, PIDTYPE_PID));
		// Wakes those waiting on a process descriptor, since no task now has this record as its
		// own.
		wake_up_all(&pid->wait_pidfd);
	}
	// A record is released when its lists for all types are empty. The record of an exited session
	// leader, for example, stays while other tasks are still linked to it as their session.
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;) {
		if (pid_has_task(pid, (enum pid_type)tmp))
			return;
	}
	free_pid(pid);
}

extern "C" {

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void exchange_tids(struct task_struct *left, struct task_struct *right)
{
	struct pid *pid1 = left->thread_pid, *pid2 = right->thread_pid;
	struct hlist_head *head1 = &pid1->tasks[PIDTYPE_PID], *head2 = &pid2->tasks[PIDTYPE_PID];

	/* Each list holds exactly one task: swap them. */
	hlist_del_rcu(&left->pid_links[PIDTYPE_PID]);
	hlist_del_rcu(&right->pid_links[PIDTYPE_PID]);
	hlist_add_head_rcu(&left->pid_links[PIDTYPE_PID], head2);
	hlist_add_head_rcu(&right->pid_links[PIDTYPE_PID], head1);

	// The numbers cached in the tasks must follow the records: if left had 100 and right 105, left
	// ends up with 105 and right with 100.
	WRITE_ONCE(left->thread_pid, pid2);
	WRITE_ONCE(right->thread_pid, pid1);
	WRITE_ONCE(left->pid, pid_nr(pid2));
	WRITE_ONCE(right->pid, pid_nr(pid1));
}

// Moves a group-wide link to another thread of the same group. The record pointers for these types
// sit in the shared signal structure and need no change, unlike thread_pid, hence the warning.
void transfer_pid(struct task_struct *old, struct task_struct *new_task, enum pid_type type)
{
	WARN_ON_ONCE(type == PIDTYPE_PID);
	hlist_replace_rcu(&old->pid_links[type], &new_task->pid_links[type]);
}

// Takes no reference: the result holds only while the caller is in an RCU read section or holds
// tasklist_lock. The list node lies in the task's pid_links array, so stepping back by type
// entries gives pid_links[0], from which the task is computed.
struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	struct task_struct *result = nullptr;

	if (pid) {
		struct hlist_node *first = rcu_dereference(pid->tasks[type].first);

		if (first)
			result = container_of(first - type, struct task_struct, pid_links[0]);
	}
	return result;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr) { return pid_task(find_vpid(vnr), PIDTYPE_PID); }

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
	struct task_struct *task;

	// The reference must be taken before the read section ends, or the task could be freed between
	// lookup and use. The caller has to drop it.
	rcu_read_lock();
	task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid;

	rcu_read_lock();
	pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	struct task_struct *result;

	rcu_read_lock();
	result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

struct pid *find_get_pid(pid_t nr)
{
	struct pid *pid;

	rcu_read_lock();
	pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

// Gives 0 when the record has no number in ns. A level 2 record numbered 4100, 57 and 1 from the
// outside in yields 57 for its own level 1 namespace, but 0 for a sibling at level 1 or for any
// deeper namespace.
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	struct upid *upid;

	if (pid && ns && ns->level <= pid->level) {
		upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;

	rcu_read_lock();
	// A null namespace means the caller's own.
	if (!ns)
		ns = task_active_pid_ns(current);
	nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

// The last entry of numbers[] belongs to the namespace the task itself lives in, which can differ
// from the one its children will enter. Null once detach_pid has cleared thread_pid.
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	struct pid *pid = tsk->thread_pid;

	return pid ? pid->numbers[pid->level].ns : nullptr;
}

void pid_idr_init(void)
{
	unsigned int cpus = num_possible_cpus();

	// Scales the limit with the CPUs: 64 of them raise pid_max to at least 65536, capped at
	// pid_max_max, and raise the minimum from 301 to 512.
	pid_max = min(pid_max_max, max_t(int, pid_max, (int)(cpus * 1024)));
	pid_max_min = max_t(int, pid_max_min, (int)(cpus * 8));
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	idr_init(&init_pid_ns.idr);
	if (!init_pid_ns.pid_cachep)
		init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid) + sizeof(struct upid),
							   __alignof__(struct pid),
							   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* ---- process descriptors ---- */

int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	struct file *pidfd_file;
	int pidfd;

	// Reserves the number without making it usable. On success the caller owns both number and
	// file, and must either install them or give both back.
	pidfd = get_unused_fd_flags(O_CLOEXEC);
	if (pidfd < 0)
		return pidfd;
	pidfd_file = pidfs_alloc_file(pid, flags | O_RDWR);
	if (IS_ERR(pidfd_file)) {
		put_unused_fd((unsigned int)pidfd);
		return (int)PTR_ERR(pidfd_file);
	}
	/* A thread's descriptor says so in its flags. */
	pidfd_file->f_flags |= flags & PIDFD_THREAD_FLAG;
	*ret = pidfd_file;
	return pidfd;
}

int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	bool thread = flags & PIDFD_THREAD_FLAG;

	// Without the thread flag the record must belong to a thread group leader, so the number of
	// another thread gives -EINVAL.
	if (!pid || !pid_has_task(pid, thread ? PIDTYPE_PID : PIDTYPE_TGID))
		return -EINVAL;
	return __pidfd_prepare(pid, flags, ret);
}

struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
	struct fd f = fdget(fd);
	struct pid *pid;

	if (fd_empty(f))
		return (struct pid *)ERR_PTR(-EBADF);
	pid = pidfd_pid(fd_file(f));
	if (!IS_ERR(pid)) {
		// Taken before fdput, as the file may be what keeps the record alive. On error *flags is
		// left unwritten.
		get_pid(pid);
		*flags = fd_file(f)->f_flags;
	}
	fdput(f);
	return pid;
}

struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
	unsigned int f_flags;
	struct pid *pid = pidfd_get_pid((unsigned int)pidfd, &f_flags);
	struct task_struct *task;

	if (IS_ERR(pid))
		return (struct task_struct *)pid;
	// Looks for a group leader, so a record that belongs to a mere thread gives -ESRCH. The task
	// reference passes to the caller, and the record's is dropped here.
	task = get_pid_task(pid, PIDTYPE_TGID);
	put_pid(pid);
	if (!task)
		return (struct task_struct *)ERR_PTR(-ESRCH);
	*flags = f_flags;
	return task;
}

} // extern "C"

static long do_pidfd_open(pid_t upid, unsigned int flags)
{
	struct file *pidfd_file = nullptr;
	struct pid *p;
	int fd;

	if (flags & ~(PIDFD_NONBLOCK | PIDFD_THREAD))
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	p = find_get_pid(upid);
	if (!p)
		return -ESRCH;
	fd = pidfd_prepare(p, flags, &pidfd_file);
	// Installed last, because other threads can use the descriptor from that moment and it can no
	// longer be taken back.
	if (fd >= 0)
		fd_install((unsigned int)fd, pidfd_file);
	put_pid(p);
	return fd;
}

/* A reference to the open file fd of task, unless the caller may not
 * attach to it. */
static struct file *__pidfd_fget(struct task_struct *task, int fd)
{
	struct file *file;
	int ret;

	// Held across the check and the fetch, so that an exec cannot change the task's credentials in
	// between. A fatal signal ends the wait with an error.
	ret = down_read_killable(&task->signal->exec_update_lock);
	if (ret)
		return (struct file *)ERR_PTR(ret);
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
		file = (struct file *)ERR_PTR(-EPERM);
	else if (task->flags & PF_EXITING)
		file = (struct file *)ERR_PTR(-ESRCH);
	else {
		file = fget_task(task, (unsigned int)fd);
		// The task may have begun to exit after the first test and given up its file table, so the
		// flag is read again to tell that from a number that is not open.
		if (!file)
			file = (struct file *)ERR_PTR((task->flags & PF_EXITING) ? -ESRCH : -EBADF);
	}
	up_read(&task->signal->exec_update_lock);
	return file;
}

static long do_pidfd_getfd(int pidfd, int fd, unsigned int flags)
{
	struct task_struct *task;
	struct file *file;
	struct fd f;
	struct pid *pid;
	int ret;

	if (flags)
		return -EINVAL;
	f = fdget((unsigned int)pidfd);
	if (fd_empty(f))
		return -EBADF;
	pid = pidfd_pid(fd_file(f));
	if (IS_ERR(pid)) {
		fdput(f);
		return PTR_ERR(pid);
	}
	// PIDTYPE_PID accepts descriptors of single threads as well as of whole processes. The task
	// reference lets the descriptor be released right away.
	task = get_pid_task(pid, PIDTYPE_PID);
	fdput(f);
	if (!task)
		return -ESRCH;
	file = __pidfd_fget(task, fd);
	put_task_struct(task);
	if (IS_ERR(file))
		return PTR_ERR(file);
	// The new descriptor in the caller's table keeps its own reference to the file, so the one
	// from __pidfd_fget is dropped whether or not this succeeds.
	ret = receive_fd(file, nullptr, O_CLOEXEC);
	fput(file);
	return ret;
}

SYSCALL_DEFINE2(pidfd_open, pid_t, upid, unsigned int, flags) { return do_pidfd_open(upid, flags); }

SYSCALL_DEFINE3(pidfd_getfd, int, pidfd, int, fd, unsigned int, flags) { return do_pidfd_getfd(pidfd, fd, flags); }
