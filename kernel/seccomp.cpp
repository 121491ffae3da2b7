// Secure computing: strict mode (a handful of calls, anything else kills)
// and filter mode, a stack of classic filter programs that look at each
// call's number, ABI, instruction pointer and arguments and return an
// action. The entry work runs __secure_computing for every call of a task
// whose seccomp work bit is set.
//
// A task's chain changes only under its siglock (and, for a change that
// reaches all threads, under the process's cred_guard_mutex as well); the
// task reads its own newest filter without locks, published with release
// ordering, and follows prev pointers that never change after attachment.
// Each filter counts two things: refs keep the record alive, users say
// whether any task can still run it (its listener then sees hang-up).
#include <arch/speculation-ctrl.h>
#include <arch/syscall.h>
#include <korvu/anon_inodes.h>
#include <korvu/audit.h>
#include <korvu/bitmap.h>
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/filter.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seccomp.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/seccomp.h>

#include "seccomp_internal.h"

static_assert(sizeof(struct seccomp_data) == 64);
static_assert(offsetof(struct seccomp_data, args) == 16);

/* The uretprobe return call: never filtered, always allowed in strict
 * mode too, since the kernel itself plants it. */
#define __NR_uretprobe 335

#define SECCOMP_FILTER_FLAG_MASK                                                                         \
	(SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG | SECCOMP_FILTER_FLAG_SPEC_ALLOW |          \
	 SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC_ESRCH |                            \
	 SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV)
static_assert(SECCOMP_FILTER_FLAG_MASK == 0x3f);

/* --- Logging --- */

#define SECCOMP_LOG_KILL_PROCESS (1 << 0)
#define SECCOMP_LOG_KILL_THREAD (1 << 1)
#define SECCOMP_LOG_TRAP (1 << 2)
#define SECCOMP_LOG_ERRNO (1 << 3)
#define SECCOMP_LOG_TRACE (1 << 4)
#define SECCOMP_LOG_LOG (1 << 5)
#define SECCOMP_LOG_ALLOW (1 << 6)
#define SECCOMP_LOG_USER_NOTIF (1 << 7)

/* Every action but allow is logged by default. */
static u32 seccomp_actions_logged = SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_KILL_THREAD | SECCOMP_LOG_TRAP |
				    SECCOMP_LOG_ERRNO | SECCOMP_LOG_USER_NOTIF | SECCOMP_LOG_TRACE |
				    SECCOMP_LOG_LOG;
static_assert(SECCOMP_LOG_KILL_PROCESS + SECCOMP_LOG_KILL_THREAD + SECCOMP_LOG_TRAP + SECCOMP_LOG_ERRNO +
		      SECCOMP_LOG_USER_NOTIF + SECCOMP_LOG_TRACE + SECCOMP_LOG_LOG ==
	      0xbf);

struct seccomp_log_name {
	u32 log;
	const char *name;
};

static const struct seccomp_log_name seccomp_log_names[] = {
	{SECCOMP_LOG_KILL_PROCESS, "kill_process"},
	{SECCOMP_LOG_KILL_THREAD, "kill_thread"},
	{SECCOMP_LOG_TRAP, "trap"},
	{SECCOMP_LOG_ERRNO, "errno"},
	{SECCOMP_LOG_USER_NOTIF, "user_notif"},
	{SECCOMP_LOG_TRACE, "trace"},
	{SECCOMP_LOG_LOG, "log"},
	{SECCOMP_LOG_ALLOW, "allow"},
	{},
};

static void seccomp_log(unsigned long syscall, long signr, u32 action, bool requested)
{
	bool log = false;

	switch (action) {
	case SECCOMP_RET_ALLOW:
		break;
	case SECCOMP_RET_TRAP:
		log = requested && (seccomp_actions_logged & SECCOMP_LOG_TRAP);
		break;
	case SECCOMP_RET_ERRNO:
		log = requested && (seccomp_actions_logged & SECCOMP_LOG_ERRNO);
		break;
	case SECCOMP_RET_TRACE:
		log = requested && (seccomp_actions_logged & SECCOMP_LOG_TRACE);
		break;
	case SECCOMP_RET_USER_NOTIF:
		log = requested && (seccomp_actions_logged & SECCOMP_LOG_USER_NOTIF);
		break;
	case SECCOMP_RET_LOG:
		log = seccomp_actions_logged & SECCOMP_LOG_LOG;
		break;
	case SECCOMP_RET_KILL_THREAD:
		log = seccomp_actions_logged & SECCOMP_LOG_KILL_THREAD;
		break;
	case SECCOMP_RET_KILL_PROCESS:
	default:
		log = seccomp_actions_logged & SECCOMP_LOG_KILL_PROCESS;
	}
	if (!log)
		return;
	audit_seccomp(syscall, signr, (int)action);
}

/* --- The data a filter reads --- */

static void populate_seccomp_data(struct seccomp_data *sd)
{
	struct task_struct *task = current;
	struct pt_regs *regs = task_pt_regs(task);
	unsigned long args[6];

	sd->nr = syscall_get_nr(task, regs);
	sd->arch = syscall_get_arch(task);
	syscall_get_arguments(task, regs, args);
	for (int i = 0; i < 6; i++)
		sd->args[i] = args[i];
	sd->instruction_pointer = instruction_pointer(regs);
}

/* The check of a system-call filter, after the generic one: loads read
 * the 64-byte data record, never a packet. */
static int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];
		u16 code = ftest->code;
		u32 k = ftest->k;

		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			ftest->code = BPF_LDX_CTX_W;
			/* An aligned word inside the record. */
			if (k >= sizeof(struct seccomp_data) || k & 3)
				return -EINVAL;
			continue;
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_RET | BPF_K:
		case BPF_RET | BPF_A:
		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
		case BPF_MISC | BPF_TAX:
		case BPF_MISC | BPF_TXA:
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
		case BPF_JMP | BPF_JA:
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

/* --- Running the filters --- */

/* Whether the newest filter's cache says nr is always allowed. */
static bool seccomp_cache_check_allow(const struct seccomp_filter *sfilter, const struct seccomp_data *sd)
{
	const unsigned long *bitmap;
	int syscall_nr = sd->nr;

	if (likely(sd->arch == AUDIT_ARCH_X86_64))
		bitmap = sfilter->cache.allow_native;
	else if (sd->arch == AUDIT_ARCH_I386)
		bitmap = sfilter->cache.allow_compat;
	else
		return false;
	if (unlikely(syscall_nr < 0 || syscall_nr >= NR_syscalls))
		return false;
	/* The index is clamped arithmetically too: a mispredicted bound test
	 * reads bit 0, not memory past the bitmap. */
	unsigned long idx = (unsigned long)syscall_nr;
	idx &= (unsigned long)(~(long)(idx | (NR_syscalls - 1UL - idx)) >> 63);
	return test_bit(idx, bitmap);
}

#define ACTION_ONLY(ret) ((s32)((ret) & (SECCOMP_RET_ACTION_FULL)))

/* The lowest signed action of all filters; among equals, the newest
 * filter's value wins. */
static u32 seccomp_run_filters(const struct seccomp_data *sd, struct seccomp_filter **match)
{
	u32 ret = SECCOMP_RET_ALLOW;
	struct seccomp_filter *f = smp_load_acquire(&current->seccomp.filter);

	/* No filter where a mode says there should be one: kill. */
	if (WARN_ON(f == nullptr))
		return SECCOMP_RET_KILL_PROCESS;
	if (seccomp_cache_check_allow(f, sd))
		return SECCOMP_RET_ALLOW;

	for (; f; f = f->prev) {
		u32 cur_ret;

		migrate_disable();
		cur_ret = bpf_prog_run(f->prog, sd);
		migrate_enable();
		if (ACTION_ONLY(cur_ret) < ACTION_ONLY(ret)) {
			ret = cur_ret;
			*match = f;
		}
	}
	return ret;
}

static void seccomp_assign_mode(struct task_struct *task, int seccomp_mode, unsigned long flags)
{
	lockdep_assert_held(&task->sighand->siglock);
	task->seccomp.mode = seccomp_mode;
	/* The mode is seen before the work bit that makes entry look at it. */
	smp_mb();
	if ((flags & SECCOMP_FILTER_FLAG_SPEC_ALLOW) == 0)
		arch_seccomp_spec_mitigate(task);
	set_task_syscall_work(task, SYSCALL_WORK_BIT_SECCOMP);
}

/* Whether child is ancestor or descendant-compatible: parent's chain is a
 * prefix of child's. */
static bool is_ancestor(struct seccomp_filter *parent, struct seccomp_filter *child)
{
	if (parent == nullptr)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

/* 0, or the thread ID of the first thread whose chain the caller's cannot
 * replace. Caller holds cred_guard_mutex and siglock. */
static pid_t seccomp_can_sync_threads(void)
{
	struct task_struct *thread, *caller;

	BUG_ON(!mutex_is_locked(&current->signal->cred_guard_mutex));
	lockdep_assert_held(&current->sighand->siglock);

	caller = current;
	for_each_thread(caller, thread) {
		pid_t failed;

		if (thread == caller)
			continue;
		if (thread->flags & PF_EXITING)
			continue;
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED ||
		    (thread->seccomp.mode == SECCOMP_MODE_FILTER &&
		     is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		failed = task_pid_vnr(thread);
		if (WARN_ON(failed == 0))
			failed = -ESRCH;
		return failed;
	}
	return 0;
}

static void __get_seccomp_filter(struct seccomp_filter *filter) { refcount_inc(&filter->refs); }

extern "C" void __put_seccomp_filter(struct seccomp_filter *orig)
{
	/* Frees each filter of the chain that nobody references any more. */
	while (orig && refcount_dec_and_test(&orig->refs)) {
		struct seccomp_filter *freeme = orig;

		orig = orig->prev;
		bpf_prog_destroy(freeme->prog);
		kfree(freeme);
	}
}

static void __seccomp_filter_orphan(struct seccomp_filter *orig)
{
	while (orig && refcount_dec_and_test(&orig->users)) {
		/* No task runs it any more: its listener sees hang-up. */
		if (waitqueue_active(&orig->wqh))
			wake_up_poll(&orig->wqh, POLLHUP);
		orig = orig->prev;
	}
}

static void __seccomp_filter_release(struct seccomp_filter *orig)
{
	__seccomp_filter_orphan(orig);
	__put_seccomp_filter(orig);
}

extern "C" {

void seccomp_filter_release(struct task_struct *tsk)
{
	struct seccomp_filter *orig;

	if (WARN_ON((tsk->flags & PF_EXITING) == 0))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	orig = tsk->seccomp.filter;
	tsk->seccomp.filter = nullptr;
	spin_unlock_irq(&tsk->sighand->siglock);
	__seccomp_filter_release(orig);
}

void get_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;

	if (!orig)
		return;
	__get_seccomp_filter(orig);
	refcount_inc(&orig->users);
}

} // extern "C"

/* Gives every other live thread the caller's chain. Caller holds
 * cred_guard_mutex and siglock, after seccomp_can_sync_threads said 0. */
static void seccomp_sync_threads(unsigned long flags)
{
	struct task_struct *thread, *caller;

	BUG_ON(!mutex_is_locked(&current->signal->cred_guard_mutex));
	lockdep_assert_held(&current->sighand->siglock);

	caller = current;
	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		/* An exiting thread may already have dropped its chain. */
		if (thread->flags & PF_EXITING)
			continue;

		get_seccomp_filter(caller);
		__seccomp_filter_release(thread->seccomp.filter);
		smp_store_release(&thread->seccomp.filter, caller->seccomp.filter);
		atomic_set(&thread->seccomp.filter_count, atomic_read(&caller->seccomp.filter_count));
		if (task_no_new_privs(caller))
			task_set_no_new_privs(thread);
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_assign_mode(thread, SECCOMP_MODE_FILTER, flags);
	}
}

static struct seccomp_filter *seccomp_prepare_filter(struct sock_fprog *fprog)
{
	struct seccomp_filter *sfilter;
	int ret;

	if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return (struct seccomp_filter *)ERR_PTR(-EINVAL);
	BUG_ON(INT_MAX / fprog->len < sizeof(struct sock_filter));

	/* Without no-new-privileges, a filter could change what a set-user-ID
	 * program it starts does; only an administrator may risk that. */
	if (!task_no_new_privs(current) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN))
		return (struct seccomp_filter *)ERR_PTR(-EACCES);

	sfilter = (struct seccomp_filter *)kzalloc(sizeof(*sfilter), GFP_KERNEL | __GFP_NOWARN);
	if (!sfilter)
		return (struct seccomp_filter *)ERR_PTR(-ENOMEM);
	mutex_init(&sfilter->notify_lock);
	ret = bpf_prog_create_from_user(&sfilter->prog, fprog, seccomp_check_filter, true);
	if (ret < 0) {
		kfree(sfilter);
		return (struct seccomp_filter *)ERR_PTR(ret);
	}
	refcount_set(&sfilter->refs, 1);
	refcount_set(&sfilter->users, 1);
	init_waitqueue_head(&sfilter->wqh);
	return sfilter;
}

static struct seccomp_filter *seccomp_prepare_user_filter(const char __user *user_filter)
{
	struct sock_fprog fprog;

	if (in_compat_syscall()) {
		struct compat_sock_fprog {
			u16 len;
			compat_uptr_t filter;
		} fprog32;

		if (copy_from_user(&fprog32, user_filter, sizeof(fprog32)))
			return (struct seccomp_filter *)ERR_PTR(-EFAULT);
		fprog.len = fprog32.len;
		fprog.filter = (struct sock_filter *)compat_ptr(fprog32.filter);
	} else if (copy_from_user(&fprog, user_filter, sizeof(fprog))) {
		return (struct seccomp_filter *)ERR_PTR(-EFAULT);
	}
	return seccomp_prepare_filter(&fprog);
}

/* --- The action cache --- */

/* Whether the submitted program returns allow for nr on arch whatever the
 * arguments: an emulation that knows only loads of nr and arch, constant
 * returns, jumps on constants and AND with a constant. */
static bool seccomp_is_const_allow(struct sock_fprog_kern *fprog, struct seccomp_data *sd)
{
	unsigned int reg_value = 0;

	if (WARN_ON_ONCE(!fprog))
		return false;

	for (unsigned int pc = 0; pc < fprog->len; pc++) {
		struct sock_filter *insn = &fprog->filter[pc];
		u16 code = insn->code;
		u32 k = insn->k;

		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			switch (k) {
			case offsetof(struct seccomp_data, nr):
				reg_value = (unsigned int)sd->nr;
				break;
			case offsetof(struct seccomp_data, arch):
				reg_value = sd->arch;
				break;
			default:
				/* An argument or the instruction pointer. */
				return false;
			}
			break;
		case BPF_RET | BPF_K:
			return k == SECCOMP_RET_ALLOW;
		case BPF_JMP | BPF_JA:
			pc += insn->k;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_K: {
			bool op_res;

			switch (BPF_OP(code)) {
			case BPF_JEQ:
				op_res = reg_value == k;
				break;
			case BPF_JGE:
				op_res = reg_value >= k;
				break;
			case BPF_JGT:
				op_res = reg_value > k;
				break;
			default:
				op_res = !!(reg_value & k);
				break;
			}
			pc += op_res ? insn->jt : insn->jf;
			break;
		}
		case BPF_ALU | BPF_AND | BPF_K:
			reg_value &= k;
			break;
		default:
			return false;
		}
	}
	/* The check made sure the program ends in a return. */
	WARN_ON(1);
	return false;
}

static void seccomp_cache_prepare_bitmap(struct seccomp_filter *sfilter, unsigned long *bitmap,
					 const unsigned long *bitmap_prev, size_t bitmap_size, int arch)
{
	struct sock_fprog_kern *fprog = sfilter->prog->orig_prog;
	struct seccomp_data sd;

	if (bitmap_prev)
		bitmap_copy(bitmap, bitmap_prev, (unsigned int)bitmap_size);
	else
		bitmap_fill(bitmap, (unsigned int)bitmap_size);

	for (int nr = 0; nr < (int)bitmap_size; nr++) {
		if (!test_bit(nr, bitmap))
			continue;
		sd.nr = nr;
		sd.arch = (u32)arch;
		/* The uretprobe return never goes through the filters. */
		if (arch == (int)AUDIT_ARCH_X86_64 && nr == __NR_uretprobe)
			continue;
		if (seccomp_is_const_allow(fprog, &sd))
			continue;
		__clear_bit(nr, bitmap);
	}
}

static void seccomp_cache_prepare(struct seccomp_filter *sfilter)
{
	struct action_cache *cache = &sfilter->cache;
	const struct action_cache *cache_prev = sfilter->prev ? &sfilter->prev->cache : nullptr;

	seccomp_cache_prepare_bitmap(sfilter, cache->allow_native, cache_prev ? cache_prev->allow_native : nullptr,
				     NR_syscalls, (int)AUDIT_ARCH_X86_64);
	seccomp_cache_prepare_bitmap(sfilter, cache->allow_compat, cache_prev ? cache_prev->allow_compat : nullptr,
				     NR_syscalls, (int)AUDIT_ARCH_I386);
}

/* Caller holds siglock (and cred_guard_mutex for TSYNC). */
static long seccomp_attach_filter(unsigned int flags, struct seccomp_filter *filter)
{
	unsigned long total_insns;
	struct seccomp_filter *walker;

	lockdep_assert_held(&current->sighand->siglock);

	/* Each program also costs four instructions of overhead. */
	total_insns = filter->prog->len;
	for (walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += walker->prog->len + 4;
	if (total_insns > BPF_MAXINSNS_CHAIN)
		return -ENOMEM;

	if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
		int ret = seccomp_can_sync_threads();

		if (ret) {
			if (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH)
				return -ESRCH;
			return ret;
		}
	}

	if (flags & SECCOMP_FILTER_FLAG_LOG)
		filter->log = true;
	if (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV)
		filter->wait_killable_recv = true;

	/* The caller's own reference on its old chain passes to the new
	 * filter's prev. */
	filter->prev = current->seccomp.filter;
	seccomp_cache_prepare(filter);
	current->seccomp.filter = filter;
	atomic_inc(&current->seccomp.filter_count);

	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_sync_threads(flags);
	return 0;
}

/* --- Strict mode --- */

static const int mode1_syscalls[] = {0 /* read */, 1 /* write */, 60 /* exit */, 15 /* rt_sigreturn */,
				     __NR_uretprobe, -1};
static const int mode1_syscalls_32[] = {3, 4, 1, 119, -1};

static void __secure_computing_strict(int this_syscall)
{
	const int *allowed = mode1_syscalls;

	if (in_compat_syscall())
		allowed = mode1_syscalls_32;
	do {
		if (*allowed == this_syscall)
			return;
	} while (*++allowed != -1);

	current->seccomp.mode = SECCOMP_MODE_DEAD;
	seccomp_log(this_syscall, SIGKILL, SECCOMP_RET_KILL_THREAD, true);
	do_exit(SIGKILL);
}

/* --- The filter run and its action --- */

static int __seccomp_filter(int this_syscall, const struct seccomp_data *sd, const bool recheck_after_trace)
{
	u32 filter_ret, action;
	struct seccomp_filter *match = nullptr;
	int data;
	struct seccomp_data sd_local;

	/* The entry work's data for this one call. */
	rmb();

	if (!sd) {
		populate_seccomp_data(&sd_local);
		sd = &sd_local;
	}

	filter_ret = seccomp_run_filters(sd, &match);
	data = (int)(filter_ret & SECCOMP_RET_DATA);
	action = filter_ret & SECCOMP_RET_ACTION_FULL;

	switch (action) {
	case SECCOMP_RET_ERRNO:
		/* Results beyond the error range would read as success. */
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		syscall_set_return_value(current, task_pt_regs(current), -data, 0);
		goto skip;

	case SECCOMP_RET_TRAP:
		/* The handler sees the registers as at entry. */
		syscall_rollback(current, task_pt_regs(current));
		force_sig_seccomp(this_syscall, data, false);
		goto skip;

	case SECCOMP_RET_TRACE:
		/* The tracer already saw this call. */
		if (recheck_after_trace)
			return 0;
		/* Nobody asked to see it: the call fails. */
		if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
			syscall_set_return_value(current, task_pt_regs(current), -ENOSYS, 0);
			goto skip;
		}
		ptrace_event(PTRACE_EVENT_SECCOMP, (unsigned long)data);
		/* Killed while stopped: the call must not run. */
		if (fatal_signal_pending(current))
			goto skip;
		/* The tracer may have changed or cancelled the call. */
		this_syscall = syscall_get_nr(current, task_pt_regs(current));
		if (this_syscall < 0)
			goto skip;
		/* A changed call is filtered again, without logging again. */
		if (__seccomp_filter(this_syscall, nullptr, true))
			return -1;
		return 0;

	case SECCOMP_RET_USER_NOTIF:
		if (seccomp_do_user_notification(this_syscall, match, sd))
			goto skip;
		return 0;

	case SECCOMP_RET_LOG:
		seccomp_log(this_syscall, 0, action, true);
		return 0;

	case SECCOMP_RET_ALLOW:
		return 0;

	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_KILL_PROCESS:
	default:
		current->seccomp.mode = SECCOMP_MODE_DEAD;
		seccomp_log(this_syscall, SIGSYS, action, true);
		/* The process dies with a core dump when its last thread or the
		 * whole process is killed. */
		if (action != SECCOMP_RET_KILL_THREAD || (atomic_read(&current->signal->live) == 1)) {
			syscall_rollback(current, task_pt_regs(current));
			force_sig_seccomp(this_syscall, data, true);
		} else {
			do_exit(SIGSYS);
		}
		return -1;
	}

	__builtin_unreachable();

skip:
	seccomp_log(this_syscall, 0, action, match ? match->log : false);
	return -1;
}

extern "C" long __secure_computing(const void *sd_arg)
{
	const struct seccomp_data *sd = (const struct seccomp_data *)sd_arg;
	int mode = current->seccomp.mode;
	int this_syscall;

	/* A tracer with the right to suspend filtering did so. */
	if (unlikely(current->ptrace & PT_SUSPEND_SECCOMP))
		return 0;

	this_syscall = sd ? sd->nr : syscall_get_nr(current, task_pt_regs(current));

	switch (mode) {
	case SECCOMP_MODE_STRICT:
		__secure_computing_strict(this_syscall);
		return 0;
	case SECCOMP_MODE_FILTER:
		return __seccomp_filter(this_syscall, sd, false);
	case SECCOMP_MODE_DEAD:
		/* A kill was decided: nothing may run any more. */
		WARN_ON_ONCE(1);
		do_exit(SIGKILL);
		return -1;
	default:
		BUG();
	}
}

/* --- Setting the modes --- */

static long seccomp_set_mode_strict(void)
{
	const unsigned long seccomp_mode = SECCOMP_MODE_STRICT;
	long ret = -EINVAL;

	spin_lock_irq(&current->sighand->siglock);
	if (current->seccomp.mode != SECCOMP_MODE_DISABLED && current->seccomp.mode != (int)seccomp_mode)
		goto out;
	/* Strict mode allows no timing side channel through the TSC. */
	disable_TSC();
	seccomp_assign_mode(current, (int)seccomp_mode, 0);
	ret = 0;
out:
	spin_unlock_irq(&current->sighand->siglock);
	return ret;
}

static bool has_duplicate_listener(struct seccomp_filter *new_child)
{
	struct seccomp_filter *cur;

	lockdep_assert_held(&current->sighand->siglock);
	if (!new_child->notif)
		return false;
	for (cur = current->seccomp.filter; cur; cur = cur->prev)
		if (cur->notif)
			return true;
	return false;
}

static long seccomp_set_mode_filter(unsigned int flags, const char __user *filter)
{
	const unsigned long seccomp_mode = SECCOMP_MODE_FILTER;
	struct seccomp_filter *prepared = nullptr;
	long ret = -EINVAL;
	int listener = -1;
	struct file *listener_f = nullptr;

	if (flags & ~SECCOMP_FILTER_FLAG_MASK)
		return -EINVAL;
	/* A positive result could be a descriptor or a failing thread. */
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) &&
	    !(flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH))
		return -EINVAL;
	if ((flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) && !(flags & SECCOMP_FILTER_FLAG_NEW_LISTENER))
		return -EINVAL;

	prepared = seccomp_prepare_user_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);

	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		listener = get_unused_fd_flags(O_CLOEXEC);
		if (listener < 0) {
			ret = listener;
			goto out_free;
		}
		listener_f = init_listener(prepared);
		if (IS_ERR(listener_f)) {
			put_unused_fd((unsigned int)listener);
			ret = PTR_ERR(listener_f);
			goto out_free;
		}
	}

	/* An exec in another thread must not pass between the check of the
	 * threads and their change. */
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&current->signal->cred_guard_mutex))
		goto out_put_fd;

	spin_lock_irq(&current->sighand->siglock);
	if (current->seccomp.mode != SECCOMP_MODE_DISABLED && current->seccomp.mode != (int)seccomp_mode)
		goto out;
	if (has_duplicate_listener(prepared)) {
		ret = -EBUSY;
		goto out;
	}
	ret = seccomp_attach_filter(flags, prepared);
	if (ret)
		goto out;
	/* The filter belongs to the task now. */
	prepared = nullptr;
	seccomp_assign_mode(current, (int)seccomp_mode, flags);
out:
	spin_unlock_irq(&current->sighand->siglock);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		mutex_unlock(&current->signal->cred_guard_mutex);
out_put_fd:
	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		if (ret) {
			struct seccomp_filter *f = (struct seccomp_filter *)listener_f->private_data;

			/* Tear down what nobody will ever read. */
			seccomp_notify_detach(f);
			listener_f->private_data = nullptr;
			fput(listener_f);
			put_unused_fd((unsigned int)listener);
			__put_seccomp_filter(f);
		} else {
			fd_install((unsigned int)listener, listener_f);
			ret = listener;
		}
	}
out_free:
	if (prepared)
		__put_seccomp_filter(prepared);
	return ret;
}

static long seccomp_get_action_avail(const char __user *uaction)
{
	u32 action;

	if (copy_from_user(&action, uaction, sizeof(action)))
		return -EFAULT;
	switch (action) {
	case SECCOMP_RET_KILL_PROCESS:
	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_TRAP:
	case SECCOMP_RET_ERRNO:
	case SECCOMP_RET_USER_NOTIF:
	case SECCOMP_RET_TRACE:
	case SECCOMP_RET_LOG:
	case SECCOMP_RET_ALLOW:
		break;
	default:
		return -EOPNOTSUPP;
	}
	return 0;
}

static long seccomp_get_notif_sizes(void __user *usizes)
{
	struct seccomp_notif_sizes sizes = {
		.seccomp_notif = sizeof(struct seccomp_notif),
		.seccomp_notif_resp = sizeof(struct seccomp_notif_resp),
		.seccomp_data = sizeof(struct seccomp_data),
	};

	if (copy_to_user(usizes, &sizes, sizeof(sizes)))
		return -EFAULT;
	return 0;
}

extern "C" {

long do_seccomp(unsigned int op, unsigned int flags, void __user *uargs)
{
	switch (op) {
	case SECCOMP_SET_MODE_STRICT:
		if (flags != 0 || uargs != nullptr)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SECCOMP_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, (const char __user *)uargs);
	case SECCOMP_GET_ACTION_AVAIL:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_action_avail((const char __user *)uargs);
	case SECCOMP_GET_NOTIF_SIZES:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_notif_sizes(uargs);
	default:
		return -EINVAL;
	}
}

long prctl_get_seccomp(void) { return current->seccomp.mode; }

long prctl_set_seccomp(unsigned long seccomp_mode, void __user *filter)
{
	unsigned int op;
	void __user *uargs;

	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		op = SECCOMP_SET_MODE_STRICT;
		/* The old interface ignored the argument. */
		uargs = nullptr;
		break;
	case SECCOMP_MODE_FILTER:
		op = SECCOMP_SET_MODE_FILTER;
		uargs = filter;
		break;
	default:
		return -EINVAL;
	}
	return do_seccomp(op, 0, uargs);
}

} // extern "C"

SYSCALL_DEFINE3(seccomp, unsigned int, op, unsigned int, flags, void __user *, uargs)
{
	return do_seccomp(op, flags, uargs);
}

/* --- Inspection by a tracer --- */

static struct seccomp_filter *get_nth_filter(struct task_struct *task, unsigned long filter_off)
{
	struct seccomp_filter *orig, *filter;
	unsigned long count;

	spin_lock_irq(&task->sighand->siglock);
	if (task->seccomp.mode != SECCOMP_MODE_FILTER) {
		spin_unlock_irq(&task->sighand->siglock);
		return (struct seccomp_filter *)ERR_PTR(-EINVAL);
	}
	orig = task->seccomp.filter;
	__get_seccomp_filter(orig);
	spin_unlock_irq(&task->sighand->siglock);

	count = 0;
	for (filter = orig; filter; filter = filter->prev)
		count++;
	if (filter_off >= count) {
		filter = (struct seccomp_filter *)ERR_PTR(-ENOENT);
		goto out;
	}
	/* Index 0 is the oldest. */
	count -= filter_off;
	for (filter = orig; filter && count > 1; filter = filter->prev)
		count--;
	if (WARN_ON(count != 1 || !filter)) {
		filter = (struct seccomp_filter *)ERR_PTR(-ENOENT);
		goto out;
	}
	__get_seccomp_filter(filter);
out:
	__put_seccomp_filter(orig);
	return filter;
}

extern "C" {

long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, void __user *data)
{
	struct seccomp_filter *filter;
	struct sock_fprog_kern *fprog;
	long ret;

	if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED)
		return -EACCES;
	filter = get_nth_filter(task, filter_off);
	if (IS_ERR(filter))
		return PTR_ERR(filter);

	fprog = filter->prog->orig_prog;
	if (!fprog) {
		/* A program not made from classic instructions. */
		ret = -EMEDIUMTYPE;
		goto out;
	}
	ret = fprog->len;
	if (!data)
		goto out;
	if (copy_to_user(data, fprog->filter, fprog->len * sizeof(struct sock_filter)))
		ret = -EFAULT;
out:
	__put_seccomp_filter(filter);
	return ret;
}

long seccomp_get_metadata(struct task_struct *task, unsigned long size, void __user *data)
{
	long ret;
	struct seccomp_filter *filter;
	struct seccomp_metadata kmd = {};

	if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED)
		return -EACCES;
	size = size < sizeof(kmd) ? size : sizeof(kmd);
	if (size < sizeof(kmd.filter_off))
		return -EINVAL;
	if (copy_from_user(&kmd.filter_off, data, sizeof(kmd.filter_off)))
		return -EFAULT;
	filter = get_nth_filter(task, kmd.filter_off);
	if (IS_ERR(filter))
		return PTR_ERR(filter);
	if (filter->log)
		kmd.flags |= SECCOMP_FILTER_FLAG_LOG;
	ret = (long)size;
	if (copy_to_user(data, &kmd, size))
		ret = -EFAULT;
	__put_seccomp_filter(filter);
	return ret;
}

} // extern "C"

/* --- The sysctls --- */

#define SECCOMP_RET_KILL_PROCESS_NAME "kill_process"
#define SECCOMP_ACTIONS_AVAIL "kill_process kill_thread trap errno user_notif trace log allow"
static_assert(sizeof(SECCOMP_ACTIONS_AVAIL) == 63);

static const char seccomp_actions_avail[] = SECCOMP_ACTIONS_AVAIL;

/* The names of the actions in policy, joined by spaces. */
static bool seccomp_names_from_actions_logged(char *names, size_t size, u32 actions_logged, const char *sep)
{
	const struct seccomp_log_name *cur;
	bool append_sep = false;

	for (cur = seccomp_log_names; cur->name && size; cur++) {
		ssize_t ret;

		if (!(actions_logged & cur->log))
			continue;
		if (append_sep) {
			ret = strscpy(names, sep, size);
			if (ret < 0)
				return false;
			names += ret;
			size -= (size_t)ret;
		} else {
			append_sep = true;
		}
		ret = strscpy(names, cur->name, size);
		if (ret < 0)
			return false;
		names += ret;
		size -= (size_t)ret;
	}
	return true;
}

static bool seccomp_action_logged_from_name(u32 *action_logged, const char *name)
{
	for (const struct seccomp_log_name *cur = seccomp_log_names; cur->name; cur++) {
		if (!strcmp(cur->name, name)) {
			*action_logged = cur->log;
			return true;
		}
	}
	return false;
}

static bool seccomp_actions_logged_from_names(u32 *actions_logged, char *names)
{
	char *name;

	*actions_logged = 0;
	while ((name = strsep(&names, " ")) && *name) {
		u32 action_logged = 0;

		if (!seccomp_action_logged_from_name(&action_logged, name))
			return false;
		*actions_logged |= action_logged;
	}
	return true;
}

static int read_actions_logged(const struct ctl_table *ro_table, void *buffer, size_t *lenp, loff_t *ppos)
{
	char names[sizeof(seccomp_actions_avail)];
	struct ctl_table table;

	memset(names, 0, sizeof(names));
	if (!seccomp_names_from_actions_logged(names, sizeof(names), seccomp_actions_logged, " "))
		return -EINVAL;
	table = *ro_table;
	table.data = names;
	table.maxlen = sizeof(names);
	return proc_dostring(&table, 0, buffer, lenp, ppos);
}

static int write_actions_logged(const struct ctl_table *ro_table, void *buffer, size_t *lenp, loff_t *ppos,
				u32 *actions_logged)
{
	char names[sizeof(seccomp_actions_avail)];
	struct ctl_table table;
	int ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(names, 0, sizeof(names));
	table = *ro_table;
	table.data = names;
	table.maxlen = sizeof(names);
	ret = proc_dostring(&table, 1, buffer, lenp, ppos);
	if (ret)
		return ret;
	if (!seccomp_actions_logged_from_names(actions_logged, (char *)table.data))
		return -EINVAL;
	/* Allow is never logged. */
	if (*actions_logged & SECCOMP_LOG_ALLOW)
		return -EINVAL;
	seccomp_actions_logged = *actions_logged;
	return 0;
}

static void audit_actions_logged(u32 actions_logged, u32 old_actions_logged, int ret)
{
	char names[sizeof(seccomp_actions_avail)];
	char old_names[sizeof(seccomp_actions_avail)];
	const char *new_str = nullptr;

	memset(names, 0, sizeof(names));
	memset(old_names, 0, sizeof(old_names));
	if (ret)
		new_str = "?";
	else if (!actions_logged)
		new_str = "(none)";
	else if (!seccomp_names_from_actions_logged(names, sizeof(names), actions_logged, ","))
		new_str = "?";
	if (!old_actions_logged)
		strscpy(old_names, "(none)", sizeof(old_names));
	else if (!seccomp_names_from_actions_logged(old_names, sizeof(old_names), old_actions_logged, ","))
		strscpy(old_names, "?", sizeof(old_names));
	audit_seccomp_actions_logged(new_str ? new_str : names, old_names, !ret);
}

extern "C" int seccomp_actions_logged_handler(const struct ctl_table *ro_table, int write, void *buffer,
					      size_t *lenp, loff_t *ppos)
{
	int ret;

	if (write) {
		u32 actions_logged = 0;
		u32 old_actions_logged = seccomp_actions_logged;

		ret = write_actions_logged(ro_table, buffer, lenp, ppos, &actions_logged);
		audit_actions_logged(actions_logged, old_actions_logged, ret);
	} else {
		ret = read_actions_logged(ro_table, buffer, lenp, ppos);
	}
	return ret;
}

static struct ctl_table seccomp_sysctl_table[] = {
	{
		.procname = "actions_avail",
		.data = (void *)&seccomp_actions_avail,
		.maxlen = sizeof(seccomp_actions_avail),
		.mode = 0444,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "actions_logged",
		.mode = 0644,
		.proc_handler = seccomp_actions_logged_handler,
	},
};

extern "C" int __init seccomp_sysctl_init(void)
{
	register_sysctl("kernel/seccomp", seccomp_sysctl_table);
	return 0;
}
device_initcall(seccomp_sysctl_init);
