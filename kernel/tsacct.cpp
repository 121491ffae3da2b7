/* The general part of a task-statistics record: identity, times, flags,
 * and the memory figures, among them resident and mapped memory integrated
 * over the task's CPU time. The integrals are brought up to date by the
 * task itself at exec and exit and by the tick that charges it; nothing
 * locks them, so a reader of another task sees a recent snapshot. */
#include <korvu/cred.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/string.h>
#include <korvu/taskstats.h>
#include <korvu/time64.h>
#include <korvu/timekeeping.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/taskstats.h>

namespace {

/* One scheduler tick of CPU time: shorter runs leave the integrals alone,
 * so that frequent exits and execs do not cost a multiplication each. */
constexpr u64 INTEGRAL_MIN_NS = 1000000000ull / HZ;
constexpr u64 KB = 1024;
/* The I/O figures are given in whole KiB (the call counts too). */
constexpr u64 KB_MASK = ~(KB - 1);
/* Bytes x ns / 1024 divided by this give mebibyte-microseconds, to the
 * record's own rounding. */
constexpr u64 MIB_US = 1024 * 1000;

void update_integrals(struct task_struct *tsk, u64 utime, u64 stime)
{
	struct mm_struct *mm = tsk->mm;
	u64 time = utime + stime;
	u64 delta = time - tsk->acct_timexpd;

	if (!mm || delta < INTEGRAL_MIN_NS)
		return;
	tsk->acct_timexpd = time;
	tsk->acct_rss_mem1 += (delta * get_mm_rss(mm)) >> 10;
	tsk->acct_vm_mem1 += (delta * READ_ONCE(mm->total_vm)) >> 10;
}

} // namespace

extern "C" {

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk)
{
	u64 now = ktime_get_ns();
	u64 delta = now - tsk->start_time;
	s64 btime = (s64)ktime_get_real_seconds() - (s64)(delta / NSEC_PER_SEC);
	u64 utime, stime;

	stats->ac_tgetime = (now - tsk->group_leader->start_time) / NSEC_PER_USEC;
	stats->ac_etime = delta / NSEC_PER_USEC;
	stats->ac_btime64 = (u64)btime;
	stats->ac_btime = (u32)clamp_t(s64, btime, 0, U32_MAX);

	if (tsk->flags & PF_EXITING)
		stats->ac_exitcode = (u32)tsk->exit_code;
	if (thread_group_leader(tsk) && (tsk->flags & TASKF_FORKNOEXEC))
		stats->ac_flag |= AFORK;
	if (tsk->flags & TASKF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = (s8)PRIO_TO_NICE(tsk->static_prio);
	stats->ac_sched = (u8)tsk->policy;
	stats->ac_pid = (u32)task_pid_nr_ns(tsk, pid_ns);
	stats->ac_tgid = (u32)task_tgid_nr_ns(tsk, pid_ns);

	rcu_read_lock();
	const struct cred *tcred = __task_cred(tsk);
	stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
	stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
	stats->ac_ppid = pid_alive(tsk) ? (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent), pid_ns) : 0;
	rcu_read_unlock();

	/* No frequency scaling here: the scaled times are the plain ones. */
	task_cputime(tsk, &utime, &stime);
	stats->ac_utime = utime / NSEC_PER_USEC;
	stats->ac_stime = stime / NSEC_PER_USEC;
	stats->ac_utimescaled = stats->ac_utime;
	stats->ac_stimescaled = stats->ac_stime;
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;

	static_assert(sizeof(stats->ac_comm) > TASK_COMM_LEN);
	memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
	strscpy(stats->ac_comm, tsk->comm, TASK_COMM_LEN);
}

void xacct_add_tsk(struct taskstats *stats, struct task_struct *p)
{
	struct mm_struct *mm;

	/* Modulo 2^64, as the integrals themselves wrap. */
	stats->coremem = p->acct_rss_mem1 * PAGE_SIZE / MIB_US;
	stats->virtmem = p->acct_vm_mem1 * PAGE_SIZE / MIB_US;
	mm = get_task_mm(p);
	if (mm) {
		unsigned long vm = READ_ONCE(mm->total_vm);

		stats->hiwater_rss = get_mm_hiwater_rss(mm) * PAGE_SIZE / KB;
		stats->hiwater_vm = (mm->hiwater_vm > vm ? mm->hiwater_vm : vm) * PAGE_SIZE / KB;
		mmput(mm);
	}
	stats->read_char = p->ioac.rchar & KB_MASK;
	stats->write_char = p->ioac.wchar & KB_MASK;
	stats->read_syscalls = p->ioac.syscr & KB_MASK;
	stats->write_syscalls = p->ioac.syscw & KB_MASK;
	stats->read_bytes = p->ioac.read_bytes & KB_MASK;
	stats->write_bytes = p->ioac.write_bytes & KB_MASK;
	stats->cancelled_write_bytes = p->ioac.cancelled_write_bytes & KB_MASK;
}

void acct_update_integrals(struct task_struct *tsk)
{
	u64 utime, stime;
	unsigned long flags;

	local_irq_save(flags);
	task_cputime(tsk, &utime, &stime);
	update_integrals(tsk, utime, stime);
	local_irq_restore(flags);
}

void acct_account_cputime(struct task_struct *tsk) { update_integrals(tsk, tsk->utime, tsk->stime); }

void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}

} // extern "C"
