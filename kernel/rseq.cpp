// Restartable sequences: a thread registers an area in its own memory; on
// each return to user mode after it was pre-empted, migrated or signalled
// the kernel refreshes the area's CPU and node numbers, and moves a thread
// interrupted inside its critical section to the section's abort handler.
//
// The area belongs to one thread, and only that thread's kernel side
// writes it, on its own way to user mode. The event mask is read and
// cleared with interrupts off because the scheduler sets it from
// interrupt context.
#include <arch/ptrace.h>
#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/smp.h>
#include <korvu/syscalls.h>
#include <korvu/topology.h>
#include <korvu/uaccess.h>

namespace {

constexpr u32 ORIG_RSEQ_SIZE = 32;
constexpr unsigned long RSEQ_CS_DEPRECATED_FLAGS =
	RSEQ_CS_FLAG_NO_RESTART_ON_PREEMPT | RSEQ_CS_FLAG_NO_RESTART_ON_SIGNAL | RSEQ_CS_FLAG_NO_RESTART_ON_MIGRATE;

/* The top of the 64-bit user address space less one page. */
constexpr unsigned long RSEQ_USER_LIMIT = 0x7ffffffff000UL;

int rseq_warn_flags(const char *str, u32 flags)
{
	static bool warned_deprecated, warned_unknown;
	u32 test_flags;

	if (!flags)
		return 0;
	test_flags = flags & RSEQ_CS_DEPRECATED_FLAGS;
	if (test_flags && !warned_deprecated) {
		warned_deprecated = true;
		pr_warn("Deprecated flags (%u) in %s ABI structure", test_flags, str);
	}
	test_flags = flags & ~RSEQ_CS_DEPRECATED_FLAGS;
	if (test_flags && !warned_unknown) {
		warned_unknown = true;
		pr_warn("Unknown flags (%u) in %s ABI structure", test_flags, str);
	}
	return -EINVAL;
}

/* Reads and checks the descriptor in force; 0 with start_ip 0 when there
 * is none. */
int rseq_get_rseq_cs(struct task_struct *t, struct rseq_cs *rseq_cs)
{
	struct rseq_cs __user *urseq_cs;
	u64 ptr;
	u32 sig;

	if (get_user(ptr, &t->rseq->rseq_cs))
		return -EFAULT;
	if (!ptr) {
		memset(rseq_cs, 0, sizeof(*rseq_cs));
		return 0;
	}
	if (ptr >= RSEQ_USER_LIMIT)
		return -EINVAL;
	urseq_cs = (struct rseq_cs __user *)(unsigned long)ptr;
	if (copy_from_user(rseq_cs, urseq_cs, sizeof(*rseq_cs)))
		return -EFAULT;

	if (rseq_cs->start_ip >= RSEQ_USER_LIMIT || rseq_cs->start_ip + rseq_cs->post_commit_offset >= RSEQ_USER_LIMIT ||
	    rseq_cs->abort_ip >= RSEQ_USER_LIMIT || rseq_cs->version > 0)
		return -EINVAL;
	/* The section may not wrap around. */
	if (rseq_cs->start_ip + rseq_cs->post_commit_offset < rseq_cs->start_ip)
		return -EINVAL;
	/* The abort handler lies outside the section. */
	if (rseq_cs->abort_ip - rseq_cs->start_ip < rseq_cs->post_commit_offset)
		return -EINVAL;

	u32 __user *usig = (u32 __user *)(unsigned long)(rseq_cs->abort_ip - sizeof(u32));
	if (get_user(sig, usig))
		return -EFAULT;
	if (sig != t->rseq_sig) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

		if (__ratelimit(&rs))
			pr_warn("Possible attack attempt. Unexpected rseq signature 0x%x, expecting 0x%x (pid=%d, addr=%p).\n",
				sig, t->rseq_sig, t->pid, usig);
		return -EINVAL;
	}
	return 0;
}

/* Whether the section may be aborted: every flag must be clear. */
int rseq_need_restart(struct task_struct *t, u32 cs_flags)
{
	u32 flags;
	unsigned long event_mask;
	int ret;

	ret = rseq_warn_flags("rseq_cs", cs_flags);
	if (ret)
		return ret;
	if (get_user(flags, &t->rseq->flags))
		return -EFAULT;
	ret = rseq_warn_flags("rseq", flags);
	if (ret)
		return ret;

	local_irq_disable();
	event_mask = t->rseq_event_mask;
	t->rseq_event_mask = 0;
	local_irq_enable();
	return !!event_mask;
}

int clear_rseq_cs(struct rseq __user *rseq)
{
	return put_user((u64)0, &rseq->rseq_cs) ? -EFAULT : 0;
}

bool in_rseq_cs(unsigned long ip, const struct rseq_cs *rseq_cs)
{
	return ip - rseq_cs->start_ip < rseq_cs->post_commit_offset;
}

int rseq_ip_fixup(struct pt_regs *regs)
{
	unsigned long ip = instruction_pointer(regs);
	struct task_struct *t = current;
	struct rseq_cs rseq_cs;
	int ret;

	ret = rseq_get_rseq_cs(t, &rseq_cs);
	if (ret)
		return ret;
	/* Outside the section (or none): the descriptor is stale. */
	if (!in_rseq_cs(ip, &rseq_cs))
		return clear_rseq_cs(t->rseq);
	ret = rseq_need_restart(t, rseq_cs.flags);
	if (ret <= 0)
		return ret;
	ret = clear_rseq_cs(t->rseq);
	if (ret)
		return ret;
	regs->ip = rseq_cs.abort_ip;
	return 0;
}

/* Writes the IDs the thread reads in user space. */
int rseq_update_cpu_node_id(struct task_struct *t)
{
	struct rseq __user *rseq = t->rseq;
	u32 cpu_id = raw_smp_processor_id();
	u32 node_id = cpu_to_node(cpu_id);
	u32 mm_cid = (u32)t->mm_cid;

	/* A thread on its way to user mode holds an ID. */
	WARN_ON_ONCE((int)mm_cid < 0);

	if (!user_access_begin(rseq, t->rseq_len))
		return -EFAULT;
	unsafe_put_user(cpu_id, &rseq->cpu_id_start, efault);
	unsafe_put_user(cpu_id, &rseq->cpu_id, efault);
	unsafe_put_user(node_id, &rseq->node_id, efault);
	unsafe_put_user(mm_cid, &rseq->mm_cid, efault);
	user_access_end();
	return 0;
efault:
	user_access_end();
	return -EFAULT;
}

int rseq_reset_rseq_cpu_node_id(struct task_struct *t)
{
	u32 cpu_id_start = 0, cpu_id = RSEQ_CPU_ID_UNINITIALIZED, node_id = 0, mm_cid = 0;

	if (put_user(cpu_id_start, &t->rseq->cpu_id_start) || put_user(cpu_id, &t->rseq->cpu_id) ||
	    put_user(node_id, &t->rseq->node_id) || put_user(mm_cid, &t->rseq->mm_cid))
		return -EFAULT;
	return 0;
}

long sys_rseq(struct rseq __user *rseq, u32 rseq_len, int flags, u32 sig)
{
	struct task_struct *t = current;
	u64 rseq_cs;

	if (flags & RSEQ_FLAG_UNREGISTER) {
		if (flags & ~RSEQ_FLAG_UNREGISTER)
			return -EINVAL;
		if (t->rseq != rseq || !t->rseq)
			return -EINVAL;
		if (rseq_len != t->rseq_len)
			return -EINVAL;
		if (t->rseq_sig != sig)
			return -EPERM;
		if (rseq_reset_rseq_cpu_node_id(t))
			return -EFAULT;
		t->rseq = nullptr;
		t->rseq_len = 0;
		t->rseq_sig = 0;
		return 0;
	}
	if (unlikely(flags))
		return -EINVAL;

	if (t->rseq) {
		/* Registered already: the same registration again is busy. */
		if (t->rseq != rseq || rseq_len != t->rseq_len)
			return -EINVAL;
		if (t->rseq_sig != sig)
			return -EPERM;
		return -EBUSY;
	}
	if (rseq_len < ORIG_RSEQ_SIZE || ((unsigned long)rseq & (ORIG_RSEQ_SIZE - 1)))
		return -EINVAL;
	if (!access_ok(rseq, rseq_len))
		return -EFAULT;
	/* A descriptor left in the memory by an earlier user must not make
	 * the first return to user mode fault. */
	if (get_user(rseq_cs, &rseq->rseq_cs))
		return -EFAULT;
	if (rseq_cs && clear_rseq_cs(rseq))
		return -EFAULT;
	t->rseq = rseq;
	t->rseq_len = rseq_len;
	t->rseq_sig = sig;
	/* The IDs are written before the call returns. */
	rseq_set_notify_resume(t);
	return 0;
}

} // namespace

extern "C" {

void __rseq_handle_notify_resume(struct ksignal *ksig, struct pt_regs *regs)
{
	struct task_struct *t = current;
	int sig;

	if (unlikely(t->flags & PF_EXITING))
		return;
	if (regs && rseq_ip_fixup(regs) < 0)
		goto error;
	if (unlikely(rseq_update_cpu_node_id(t)))
		goto error;
	return;

error:
	sig = ksig ? ksig->sig : 0;
	force_sigsegv(sig);
}

long __x64_sys_rseq(const struct pt_regs *regs)
{
	return sys_rseq((struct rseq __user *)regs->di, (u32)regs->si, (int)regs->dx, (u32)regs->r10);
}

} // extern "C"

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(rseq)
