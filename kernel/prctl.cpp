// The prctl call: per-process and per-thread controls behind one number.
// The security modules answer their options first (the capability
// module's keep-capabilities, bounding-set, securebits and ambient
// options); the rest are checked here and handed to the code that owns
// each effect. This file also rewrites the address-space layout
// description and the auxiliary vector for checkpoint/restore tools.
//
// Every option acts on the calling thread or its own process. The
// address space's flag bits change atomically; THP and merging changes
// also hold mmap_lock for writing, the layout fields mmap_lock for reading
// with arg_lock, so that readers of the argument area see a consistent
// set.
#include <arch/processor.h>
#include <arch/speculation-ctrl.h>
#include <korvu/binfmts.h>
#include <korvu/capability.h>
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/ksm.h>
#include <korvu/mount.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mmap_lock.h>
#include <korvu/namei.h>
#include <korvu/perf_event.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seccomp.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/spinlock.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/syscall_user_dispatch.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/auxvec.h>
#include <uapi/korvu/personality.h>
#include <uapi/korvu/prctl.h>
#include <uapi/korvu/resource.h>

// Dispatches one system call to many small controls over the calling thread, its signal state and
// its address space. A request goes to the security hook first, and only an answer of -ENOSYS lets
// it reach the switch, where each case checks its arguments and then acts or calls a helper. The
// layout helpers share one pattern: fill a prctl_mm_map, validate it as a whole, then write it to
// the mm under its locks. Whatever can fault on user memory is done before those locks are taken.
// Results come back either as the return value or through a user pointer, depending on the option.
static_assert(sizeof(struct prctl_mm_map) == 104);
// 416 bytes are 52 longs, that is 26 pairs of type and value. User tools see this size through
// PR_GET_AUXV.
static_assert(sizeof(((struct mm_struct *)nullptr)->saved_auxv) == 416);

/* The real-time and deadline policies keep no timer slack. */
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_DEADLINE 6

/* --- The address-space layout --- */

/* The address-space limit of a task running with 32-bit addressing. */
#define IA32_PAGE_OFFSET(pers) (((pers) & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xFFFFe000UL)

// Gives the exclusive upper bound for user addresses of the current task. A task with 32-bit
// addressing gets 3 GiB with ADDR_LIMIT_3GB in its personality, otherwise 4 GiB less 8 KiB.
static unsigned long mm_task_size(void)
{
	if (test_thread_flag(TF_ADDR32))
		return IA32_PAGE_OFFSET(current->personality);
	return TASK_SIZE_MAX;
}

// Checks a complete layout and changes nothing. Both setters call it before map_to_mm, so a bad
// value or a bad combination gives -EINVAL with the mm's layout untouched.
static int validate_prctl_map_addr(struct prctl_mm_map *prctl_map)
{
	unsigned long mmap_max_addr = mm_task_size();
	int error = -EINVAL, i;

	// The address fields to range-check, as byte offsets. The structure is 104 bytes long, so each
	// offset fits an unsigned char. A new address field must be added here too, or it escapes the
	// range check.
	static const unsigned char offsets[] = {
		offsetof(struct prctl_mm_map, start_code), offsetof(struct prctl_mm_map, end_code),
		offsetof(struct prctl_mm_map, start_data), offsetof(struct prctl_mm_map, end_data),
		offsetof(struct prctl_mm_map, start_brk),  offsetof(struct prctl_mm_map, brk),
		offsetof(struct prctl_mm_map, start_stack), offsetof(struct prctl_mm_map, arg_start),
		offsetof(struct prctl_mm_map, arg_end),	    offsetof(struct prctl_mm_map, env_start),
		offsetof(struct prctl_mm_map, env_end),
	};

	for (i = 0; i < (int)ARRAY_SIZE(offsets); i++) {
		u64 val = *(u64 *)((char *)prctl_map + offsets[i]);

		if ((unsigned long)val >= mmap_max_addr || (unsigned long)val < mmap_min_addr)
			goto out;
	}

	// Code must not be empty, hence >= here. The other ranges may be empty, with start equal to
	// end.
	if (prctl_map->start_code >= prctl_map->end_code)
		goto out;
	// This check and the one on brk must stay ahead of the data-limit sum: its subtractions are
	// unsigned and would wrap to huge values if an end lay below its start.
	if (prctl_map->start_data > prctl_map->end_data)
		goto out;
	if (prctl_map->start_brk > prctl_map->brk)
		goto out;
	if (prctl_map->arg_start > prctl_map->arg_end)
		goto out;
	if (prctl_map->env_start > prctl_map->env_end)
		goto out;

	/* The heap and the data together stay within the data-size limit. */
	if (rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
	    (prctl_map->brk - prctl_map->start_brk) + (prctl_map->end_data - prctl_map->start_data) >
		    rlimit(RLIMIT_DATA))
		goto out;
	error = 0;
out:
	return error;
}

// Makes the file behind fd the executable of mm. The reference taken by fget is dropped at exit on
// success and failure alike, so new checks after the null test must leave through exit.
static int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
	struct file *exe_file;
	struct inode *inode;
	int err;

	exe_file = fget(fd);
	if (!exe_file)
		return -EBADF;
	inode = file_inode(exe_file);

	/* Only a regular file on a mount that allows execution. */
	err = -EACCES;
	if (!S_ISREG(inode->i_mode) || path_noexec(&exe_file->f_path))
		goto exit;
	// The caller itself needs execute permission on the inode, besides the file type and mount
	// checks above.
	err = inode_permission(mnt_idmap(exe_file->f_path.mnt), inode, MAY_EXEC);
	if (err)
		goto exit;
	err = replace_mm_exe_file(mm, exe_file);
exit:
	fput(exe_file);
	return err;
}

/* Copies the fields of mm into map. Caller holds arg_lock. */
static void mm_to_map(struct mm_struct *mm, struct prctl_mm_map *map)
{
	map->start_code = mm->start_code;
	map->end_code = mm->end_code;
	map->start_data = mm->start_data;
	map->end_data = mm->end_data;
	map->start_brk = mm->start_brk;
	map->brk = mm->brk;
	map->start_stack = mm->start_stack;
	map->arg_start = mm->arg_start;
	map->arg_end = mm->arg_end;
	map->env_start = mm->env_start;
	map->env_end = mm->env_end;
}

// The inverse of mm_to_map: writes the eleven address fields and ignores auxv, auxv_size and
// exe_fd. Callers hold mmap_lock for reading and arg_lock, and have validated the map.
static void map_to_mm(const struct prctl_mm_map *map, struct mm_struct *mm)
{
	mm->start_code = map->start_code;
	mm->end_code = map->end_code;
	mm->start_data = map->start_data;
	mm->end_data = map->end_data;
	mm->start_brk = map->start_brk;
	mm->brk = map->brk;
	mm->start_stack = map->start_stack;
	mm->arg_start = map->arg_start;
	mm->arg_end = map->arg_end;
	mm->env_start = map->env_start;
	mm->env_end = map->env_end;
}

/* A new vector in a zeroed buffer; its last pair is forced to the end
 * marker. */
static int copy_auxv(unsigned long *user_auxv, const void __user *addr, unsigned long len)
{
	// Callers bound len by the vector size first. A shorter input leaves zeros behind it, which
	// read as end markers: 32 bytes give two pairs and then the end.
	memset(user_auxv, 0, AT_VECTOR_SIZE * sizeof(unsigned long));
	if (copy_from_user(user_auxv, addr, len))
		return -EFAULT;
	user_auxv[AT_VECTOR_SIZE - 2] = 0;
	user_auxv[AT_VECTOR_SIZE - 1] = 0;
	return 0;
}

// Replaces the whole layout in one call, so that no half-changed state has to pass validation. The
// steps that can fail come first; once the locks are taken, nothing can.
static int prctl_set_mm_map(int opt, const void __user *addr, unsigned long data_size)
{
	struct prctl_mm_map prctl_map = {};
	unsigned long user_auxv[AT_VECTOR_SIZE];
	struct mm_struct *mm = current->mm;
	int error;

	// Lets a tool ask for the structure size, here 104, before it sends a map. Nothing is changed.
	if (opt == PR_SET_MM_MAP_SIZE)
		return put_user((unsigned int)sizeof(prctl_map), (unsigned int __user *)addr);
	if (data_size != sizeof(prctl_map))
		return -EINVAL;
	// Validation and use both work on this kernel copy, so later writes to the user's memory have
	// no effect on the checked values.
	if (copy_from_user(&prctl_map, addr, sizeof(prctl_map)))
		return -EFAULT;
	error = validate_prctl_map_addr(&prctl_map);
	if (error)
		return error;

	// A size of zero leaves the saved vector as it is; a nonzero size needs a pointer and must fit
	// the vector.
	if (prctl_map.auxv_size) {
		if (!prctl_map.auxv || prctl_map.auxv_size > sizeof(mm->saved_auxv))
			return -EINVAL;
		error = copy_auxv(user_auxv, prctl_map.auxv, prctl_map.auxv_size);
		if (error)
			return error;
	}

	// An exe_fd of all ones means that the executable stays.
	if (prctl_map.exe_fd != (u32)-1) {
		/* Replacing what /proc/PID/exe shows is a restore tool's right. */
		if (!ns_capable(current_user_ns(), CAP_CHECKPOINT_RESTORE) &&
		    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
			return -EPERM;
		// The first lasting change of this call. If it fails, layout and vector are still the old
		// ones.
		error = prctl_set_mm_exe_file(mm, prctl_map.exe_fd);
		if (error)
			return error;
	}

	// mmap_lock is the outer lock because taking it may sleep, which is not allowed under the
	// arg_lock spinlock. prctl_set_mm uses the same order.
	mmap_read_lock(mm);
	spin_lock(&mm->arg_lock);
	map_to_mm(&prctl_map, mm);
	spin_unlock(&mm->arg_lock);
	/* Not atomic for readers of the vector; a restore runs quiesced. */
	if (prctl_map.auxv_size)
		memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
	mmap_read_unlock(mm);
	return 0;
}

// Replaces only the auxiliary vector. The user copy may fault and sleep, so it goes to a stack
// buffer before task_lock is taken.
static int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long user_auxv[AT_VECTOR_SIZE];
	int error;

	if (len > sizeof(user_auxv))
		return -EINVAL;
	error = copy_auxv(user_auxv, (const void __user *)addr, len);
	if (error)
		return error;
	task_lock(current);
	memcpy(mm->saved_auxv, user_auxv, len);
	// Clears what the new vector does not cover, so no old entries survive: with len 32, the
	// remaining 384 bytes become zero.
	memset((char *)mm->saved_auxv + len, 0, sizeof(user_auxv) - len);
	mm->saved_auxv[AT_VECTOR_SIZE - 2] = 0;
	mm->saved_auxv[AT_VECTOR_SIZE - 1] = 0;
	task_unlock(current);
	return 0;
}

// Changes one item of the layout per call. The executable and the vector go to their helpers; an
// address is merged into a snapshot of the current layout, which must then be valid as a whole.
static int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	struct mm_struct *mm = current->mm;
	struct prctl_mm_map prctl_map = {};
	struct vm_area_struct *vma;
	int error;

	// arg4 carries a length for the vector and map options only; elsewhere it must be zero.
	if (arg5 || (arg4 && (opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE)))
		return -EINVAL;
	// Handled ahead of the CAP_SYS_RESOURCE check: the map options do not need that capability,
	// and replacing the executable through a map has its own check.
	if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
		return prctl_set_mm_map(opt, (const void __user *)addr, arg4);
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (opt == PR_SET_MM_EXE_FILE)
		return prctl_set_mm_exe_file(mm, (unsigned int)addr);
	if (opt == PR_SET_MM_AUXV)
		return prctl_set_auxv(mm, addr, arg4);
	if (addr >= mm_task_size() || addr < mmap_min_addr)
		return -EINVAL;

	// The answer for an unknown opt, which leaves through the default case below.
	error = -EINVAL;
	mmap_read_lock(mm);
	// Needs mmap_lock. The result is null when no mapping ends above addr; it is used only for the
	// stack, argument and environment options.
	vma = find_vma(mm, addr);
	spin_lock(&mm->arg_lock);
	// arg_lock is held from this snapshot to the write-back. Otherwise a concurrent change of
	// another field could be overwritten with its old value.
	mm_to_map(mm, &prctl_map);

	switch (opt) {
	case PR_SET_MM_START_CODE:
		prctl_map.start_code = addr;
		break;
	case PR_SET_MM_END_CODE:
		prctl_map.end_code = addr;
		break;
	case PR_SET_MM_START_DATA:
		prctl_map.start_data = addr;
		break;
	case PR_SET_MM_END_DATA:
		prctl_map.end_data = addr;
		break;
	case PR_SET_MM_START_STACK:
		prctl_map.start_stack = addr;
		break;
	case PR_SET_MM_START_BRK:
		prctl_map.start_brk = addr;
		break;
	case PR_SET_MM_BRK:
		prctl_map.brk = addr;
		break;
	case PR_SET_MM_ARG_START:
		prctl_map.arg_start = addr;
		break;
	case PR_SET_MM_ARG_END:
		prctl_map.arg_end = addr;
		break;
	case PR_SET_MM_ENV_START:
		prctl_map.env_start = addr;
		break;
	case PR_SET_MM_ENV_END:
		prctl_map.env_end = addr;
		break;
	default:
		goto out;
	}

	// Each single step must give a valid layout, so the order of calls matters. To move code from
	// 0x400000-0x500000 to 0x600000-0x700000, the end must be set first; a start of 0x600000 would
	// lie above the old end and give -EINVAL.
	error = validate_prctl_map_addr(&prctl_map);
	if (error)
		goto out;

	switch (opt) {
	/* The stack and the strings must lie in a mapping. */
	case PR_SET_MM_START_STACK:
	case PR_SET_MM_ARG_START:
	case PR_SET_MM_ARG_END:
	case PR_SET_MM_ENV_START:
	case PR_SET_MM_ENV_END:
		if (!vma) {
			error = -EFAULT;
			goto out;
		}
	}
	map_to_mm(&prctl_map, mm);
	error = 0;
out:
	spin_unlock(&mm->arg_lock);
	mmap_read_unlock(mm);
	return error;
}

/* --- The other options --- */

static int propagate_has_child_subreaper(struct task_struct *p, void *data)
{
	/* A subtree already marked, or a namespace's own reaper, needs no
	 * visit. */
	if (p->signal->has_child_subreaper || task_pid(p)->numbers[task_pid(p)->level].nr == 1)
		return 0;
	p->signal->has_child_subreaper = 1;
	// 1 lets the walk go on to the children of p, while the 0 above skips them.
	return 1;
}

// Turns on the memory-deny-write-execute protection of the address space. Unknown bits are
// refused, so a caller learns when a flag is not supported.
static int prctl_set_mdwe(unsigned long bits, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	unsigned long current_bits;

	if (arg3 || arg4 || arg5)
		return -EINVAL;
	if (bits & ~(PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT))
		return -EINVAL;
	/* Not inheriting a protection that is off means nothing. */
	if (bits == PR_MDWE_NO_INHERIT)
		return -EINVAL;

	// Rebuilds the user-visible bits from the mm flags for comparison. Repeating the same setting
	// therefore succeeds, while passing 0 after it was set gives -EPERM.
	current_bits = (test_bit(MMF_HAS_MDWE, &current->mm->flags) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
		       (test_bit(MMF_HAS_MDWE_NO_INHERIT, &current->mm->flags) ? PR_MDWE_NO_INHERIT : 0);
	/* Once set, the protection can neither be relaxed nor changed. */
	if (current_bits && current_bits != bits)
		return -EPERM;
	if (bits & PR_MDWE_NO_INHERIT)
		set_bit(MMF_HAS_MDWE_NO_INHERIT, &current->mm->flags);
	if (bits & PR_MDWE_REFUSE_EXEC_GAIN)
		set_bit(MMF_HAS_MDWE, &current->mm->flags);
	return 0;
}

static int prctl_get_mdwe(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	if (arg2 || arg3 || arg4 || arg5)
		return -EINVAL;
	return (test_bit(MMF_HAS_MDWE, &current->mm->flags) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
	       (test_bit(MMF_HAS_MDWE_NO_INHERIT, &current->mm->flags) ? PR_MDWE_NO_INHERIT : 0);
}

// Copies at most len bytes but returns the full vector size, so a caller can detect a short
// buffer: len 100 copies 100 bytes and returns 416. A len of 0 only asks for the size.
static int prctl_get_auxv(void __user *addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	unsigned long size = sizeof(mm->saved_auxv);

	if (len && copy_to_user(addr, mm->saved_auxv, len < size ? len : size))
		return -EFAULT;
	return (int)size;
}

// The two task flags are set, cleared and tested as a pair; one alone does not count as an I/O
// flusher.
#define PR_IO_FLUSHER (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4, unsigned long,
		arg5)
{
	struct task_struct *me = current;
	unsigned char comm[sizeof(me->comm)];
	long error;

	// Any answer but -ENOSYS is final, including 0: a module has then handled or refused the
	// option, and the switch is not reached.
	error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	// error still holds -ENOSYS here; cases that only break rely on this zero for success.
	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		// Signal 0 passes this test and turns the parent-death signal off.
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, (int __user *)arg2);
		break;
	case PR_GET_DUMPABLE:
		error = get_dumpable(me->mm);
		break;
	case PR_SET_DUMPABLE:
		// Just these two modes can be chosen here, though PR_GET_DUMPABLE reports whatever mode is
		// in force.
		if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER)
			return -EINVAL;
		set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		error = 0;
		break;
	case PR_SET_TIMING:
		if (arg2 != 0)
			return -EINVAL;
		break;
	case PR_SET_NAME:
		// A name that fills the copy limit arrives without a terminator, so the last byte is set
		// beforehand. Longer names are cut, not refused.
		comm[sizeof(me->comm) - 1] = 0;
		if (strncpy_from_user((char *)comm, (const char __user *)arg2, sizeof(me->comm) - 1) < 0)
			return -EFAULT;
		__set_task_comm(me, (const char *)comm, false);
		proc_comm_connector(me);
		break;
	case PR_GET_NAME:
		__get_task_comm((char *)comm, sizeof(comm), me);
		if (copy_to_user((void __user *)arg2, comm, sizeof(comm)))
			return -EFAULT;
		break;
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, (void __user *)arg3);
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode((unsigned int)arg2);
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_GET_TIMERSLACK:
		error = (long)current->timer_slack_ns;
		break;
	// For the policies without slack the request is ignored, yet still returns 0.
	case PR_SET_TIMERSLACK:
		/* Real-time and deadline tasks keep no slack. */
		if (current->policy == SCHED_FIFO || current->policy == SCHED_RR || current->policy == SCHED_DEADLINE)
			break;
		// Zero restores the task's default, so a slack of 0 cannot be requested this way.
		if (arg2 == 0)
			current->timer_slack_ns = current->default_timer_slack_ns;
		else
			current->timer_slack_ns = arg2;
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			// PF_MCE_EARLY may stay set. PR_MCE_KILL_GET looks at it only together with
			// PF_MCE_PROCESS, so it then reports the default.
			current->flags &= ~PF_MCE_PROCESS;
			break;
		case PR_MCE_KILL_SET:
			/* The flags change only when arg3 is valid. */
			if (arg3 != PR_MCE_KILL_EARLY && arg3 != PR_MCE_KILL_LATE && arg3 != PR_MCE_KILL_DEFAULT)
				return -EINVAL;
			// Set for all three choices; the default choice takes it away again below, together
			// with PF_MCE_EARLY.
			current->flags |= PF_MCE_PROCESS;
			if (arg3 == PR_MCE_KILL_EARLY)
				current->flags |= PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				current->flags &= ~PF_MCE_EARLY;
			else
				current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (current->flags & PF_MCE_PROCESS)
			error = (current->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_MM:
		error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
		break;
	case PR_GET_TID_ADDRESS:
		error = put_user((unsigned long)me->clear_child_tid, (unsigned long __user *)arg2);
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		// Clearing stops here: marks already put on descendants stay.
		if (!arg2)
			break;
		// Marks existing descendants, so the flag on the caller must be set before the walk
		// starts.
		walk_process_tree(me, propagate_has_child_subreaper, nullptr);
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user(me->signal->is_child_subreaper, (int __user *)arg2);
		break;
	case PR_SET_NO_NEW_PRIVS:
		// Only 1 is accepted, so the option cannot switch the restriction off.
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		task_set_no_new_privs(current);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return task_no_new_privs(current) ? 1 : 0;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = !!test_bit(MMF_DISABLE_THP, &me->mm->flags);
		break;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		// A fatal signal can end the wait for the lock; the flag is then unchanged.
		if (mmap_write_lock_killable(me->mm))
			return -EINTR;
		if (arg2)
			set_bit(MMF_DISABLE_THP, &me->mm->flags);
		else
			clear_bit(MMF_DISABLE_THP, &me->mm->flags);
		mmap_write_unlock(me->mm);
		break;
	case PR_SET_MDWE:
		error = prctl_set_mdwe(arg2, arg3, arg4, arg5);
		break;
	case PR_GET_MDWE:
		error = prctl_get_mdwe(arg2, arg3, arg4, arg5);
		break;
	case PR_GET_SPECULATION_CTRL:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_get(me, arg2);
		break;
	case PR_SET_SPECULATION_CTRL:
		if (arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_set(me, arg2, arg3);
		break;
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		// Values other than 0 and 1 are refused and leave the flags alone.
		if (arg2 == 1)
			current->flags |= PR_IO_FLUSHER;
		else if (!arg2)
			current->flags &= ~PR_IO_FLUSHER;
		else
			return -EINVAL;
		break;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = (current->flags & PR_IO_FLUSHER) == PR_IO_FLUSHER;
		break;
	case PR_SET_SYSCALL_USER_DISPATCH:
		error = set_syscall_user_dispatch(arg2, arg3, arg4, (char __user *)arg5);
		break;
	case PR_SET_MEMORY_MERGE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (mmap_write_lock_killable(me->mm))
			return -EINTR;
		// The result is kept in error and returned only after the lock is released below.
		if (arg2)
			error = ksm_enable_merge_any(me->mm);
		else
			error = ksm_disable_merge_any(me->mm);
		mmap_write_unlock(me->mm);
		break;
	case PR_GET_MEMORY_MERGE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = !!test_bit(MMF_VM_MERGE_ANY, &me->mm->flags);
		break;
	case PR_GET_AUXV:
		if (arg4 || arg5)
			return -EINVAL;
		error = prctl_get_auxv((void __user *)arg2, arg3);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

