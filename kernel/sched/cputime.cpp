// CPU-time accounting: where each CPU's time went (per-CPU counters in
// kernel_cpustat) and how much of it each task spent in user and system
// mode, and the monotonic split that user space is shown.
//
// Two modes. By default the tick samples: each tick's whole length is
// charged to what the CPU was doing when it came. A CPU in full tickless
// mode (context tracking active on it) accounts exactly instead, with the
// raw scheduler clock at every user/kernel/guest transition and context
// switch, and flushes into the shared counters a tick's worth at a time.
//
// The cpustat counters are written only by their own CPU and read by
// others without locks. A task's utime, stime and gtime are written by the
// CPU it runs on; its vtime by that CPU inside vtime.seqcount, which
// readers on other CPUs retry on.
//
// Until the para-virtual steal clock: no time is ever stolen. Until
// control groups and process accounting: no CPU-accounting or group
// statistics and no accounting records are kept.
#include "sched.h"

#include <korvu/cgroup.h>
#include <korvu/context_tracking.h>
#include <korvu/hardirq.h>
#include <korvu/kernel_stat.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/seqlock.h>
#include <korvu/taskstats.h>

extern "C" {
DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
}

static inline bool task_nice_positive(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio) > 0; }

/* Exact accounting follows context tracking: only a CPU that tracks its
 * user/kernel transitions can measure them. */
static inline bool vtime_accounting_enabled(void) { return context_tracking_enabled(); }

static inline bool vtime_accounting_enabled_cpu(int cpu)
{
	return context_tracking_enabled() && per_cpu(context_tracking, cpu).active;
}

static inline bool vtime_accounting_enabled_this_cpu(void) { return context_tracking_enabled_this_cpu(); }

static inline void task_group_account_field(struct task_struct *p, enum cpu_usage_stat index, u64 tmp)
{
	kcpustat_this_cpu->cpustat[index] += tmp;
	cgroup_account_cputime_field(p, index, tmp);
}

/* Time the hypervisor took from this CPU since the last call, at most
 * maxtime, charged as steal time. Nothing is ever stolen without a
 * para-virtual steal clock. */
static inline u64 steal_account_process_time(u64 maxtime) { return 0; }

/* a * b / c, with the product in 128 bits; the caller keeps a <= c, so the
 * quotient fits in 64 bits. */
static inline u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	u64 q, r;

	asm("mulq %[b]\n\tdivq %[c]" : "=a"(q), "=&d"(r) : "a"(a), [b] "rm"(b), [c] "rm"(c) : "cc");
	return q;
}

extern "C" {

/* --- Charging --- */

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	account_group_user_time(p, cputime);
	task_group_account_field(p, task_nice_positive(p) ? CPUTIME_NICE : CPUTIME_USER, cputime);
	acct_account_cputime(p);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	p->utime += cputime;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	if (task_nice_positive(p)) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
	p->stime += cputime;
	account_group_system_time(p, cputime);
	task_group_account_field(p, index, cputime);
	acct_account_cputime(p);
}

/* hardirq_offset is the interrupt nesting that belongs to the caller (the
 * tick's own hard interrupt), not to what it interrupted. */
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	enum cpu_usage_stat index;

	if ((p->flags & PF_VCPU) && irq_count() == (unsigned long)hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
	if ((preempt_count() & HARDIRQ_MASK) != (unsigned long)hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

/* --- Tick sampling --- */

void account_process_tick(struct task_struct *p, int user_tick)
{
	u64 cputime, steal;

	if (vtime_accounting_enabled_this_cpu())
		return;
	cputime = TICK_NSEC;
	steal = steal_account_process_time(ULONG_MAX);
	if (steal >= cputime)
		return;
	cputime -= steal;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

void account_idle_ticks(unsigned long ticks)
{
	u64 cputime, steal;

	cputime = ticks * TICK_NSEC;
	steal = steal_account_process_time(ULONG_MAX);
	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

/* --- The reported split --- */

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	u64 rtime, stime, utime;
	unsigned long flags;

	raw_spin_lock_irqsave(&prev->lock, flags);
	rtime = curr->sum_exec_runtime;
	/* The run time did not advance, or two reporters crossed: what was
	 * reported stays. */
	if (prev->stime + prev->utime >= rtime)
		goto out;
	stime = curr->stime;
	utime = curr->utime;
	if (stime == 0) {
		utime = rtime;
		goto update;
	}
	if (utime == 0) {
		stime = rtime;
		goto update;
	}
	/* The samples' ratio applied to the exact run time. */
	stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
	if (stime > rtime)
		stime = rtime;
update:
	/* Neither part may go backwards, even when the ratio shifts. */
	if (stime < prev->stime)
		stime = prev->stime;
	utime = rtime - stime;
	if (utime < prev->utime) {
		utime = prev->utime;
		stime = rtime - utime;
	}
	prev->stime = stime;
	prev->utime = utime;
out:
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = { 0, 0, p->se.sum_exec_runtime };

	if (task_cputime(p, &cputime.utime, &cputime.stime))
		cputime.sum_exec_runtime = task_sched_runtime(p);
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

/* One pass over the group: the totals of the threads that exited, then
 * each live thread. */
static void thread_group_cputime_pass(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	struct list_head *node;
	u64 utime, stime;

	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	/* By node, so that no task is made up from the list head, which lies
	 * in the group record. */
	for (node = READ_ONCE(sig->thread_head.next); node != &sig->thread_head; node = READ_ONCE(node->next)) {
		struct task_struct *t = list_entry(node, struct task_struct, thread_node);

		task_cputime(t, &utime, &stime);
		times->utime += utime;
		times->stime += stime;
		times->sum_exec_runtime += READ_ONCE(t->se.sum_exec_runtime);
	}
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	unsigned long flags;
	unsigned int seq;

	/* The caller's own running turn is part of the sum. */
	if (same_thread_group(current, tsk))
		(void)task_sched_runtime(current);
	rcu_read_lock();
	/* Without the lock first; a thread that exited meanwhile moved its
	 * times into the totals, so the pass is repeated with writers held
	 * off. */
	seq = read_seqbegin(&sig->stats_lock);
	thread_group_cputime_pass(tsk, times);
	if (read_seqretry(&sig->stats_lock, seq)) {
		spin_lock_irqsave(&sig->stats_lock.lock, flags);
		thread_group_cputime_pass(tsk, times);
		spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
	}
	rcu_read_unlock();
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;

	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

} // extern "C"

/* --- Exact accounting --- */

static u64 vtime_delta(struct vtime *vtime)
{
	unsigned long long clock = sched_clock();

	return clock < vtime->starttime ? 0 : clock - vtime->starttime;
}

/* Takes the time since the last flush; what was stolen is charged as
 * steal and not returned. */
static u64 get_vtime_delta(struct vtime *vtime)
{
	u64 delta = vtime_delta(vtime);
	u64 other = steal_account_process_time(delta);

	WARN_ON_ONCE(vtime->state == VTIME_INACTIVE);
	vtime->starttime += delta;
	return delta - other;
}

static void vtime_account_system(struct task_struct *tsk, struct vtime *vtime)
{
	vtime->stime += get_vtime_delta(vtime);
	if (vtime->stime >= TICK_NSEC) {
		account_system_time(tsk, (int)irq_count(), vtime->stime);
		vtime->stime = 0;
	}
}

static void vtime_account_guest(struct task_struct *tsk, struct vtime *vtime)
{
	vtime->gtime += get_vtime_delta(vtime);
	if (vtime->gtime >= TICK_NSEC) {
		account_guest_time(tsk, vtime->gtime);
		vtime->gtime = 0;
	}
}

static void __vtime_account_kernel(struct task_struct *tsk, struct vtime *vtime)
{
	if (vtime->state == VTIME_GUEST)
		vtime_account_guest(tsk, vtime);
	else
		vtime_account_system(tsk, vtime);
}

/* What a running task has not flushed yet, by the counter it will go to. */
static void vtime_pending(struct vtime *vtime, u64 *utime, u64 *stime, u64 *gtime)
{
	u64 delta = vtime_delta(vtime);

	*utime = *stime = *gtime = 0;
	if (vtime->state == VTIME_SYS)
		*stime = vtime->stime + delta;
	else if (vtime->state == VTIME_USER)
		*utime = vtime->utime + delta;
	else if (vtime->state == VTIME_GUEST)
		*gtime = vtime->gtime + delta;
}

/* The counters of an exact-mode CPU with its running task's unflushed
 * time added where a flush would put it. */
static void kcpustat_fetch_exact(struct kernel_cpustat *dst, const struct kernel_cpustat *src, int cpu)
{
	for (;;) {
		struct task_struct *curr;
		struct vtime *vtime;
		unsigned int seq;
		bool again = false;

		rcu_read_lock();
		curr = READ_ONCE(cpu_curr(cpu));
		if (WARN_ON_ONCE(!curr)) {
			rcu_read_unlock();
			*dst = *src;
			return;
		}
		vtime = &curr->vtime;
		do {
			u64 pu, ps, pg;

			seq = read_seqcount_begin(&vtime->seqcount);
			*dst = *src;
			/* The task left the CPU, or is being switched:
			 * look again at the one that replaces it. */
			if ((vtime->cpu != (unsigned int)cpu && vtime->cpu != (unsigned int)-1) ||
			    vtime->state == VTIME_INACTIVE) {
				again = true;
				break;
			}
			vtime_pending(vtime, &pu, &ps, &pg);
			dst->cpustat[CPUTIME_SYSTEM] += ps;
			if (task_nice_positive(curr)) {
				dst->cpustat[CPUTIME_NICE] += pu + pg;
				dst->cpustat[CPUTIME_GUEST_NICE] += pg;
			} else {
				dst->cpustat[CPUTIME_USER] += pu + pg;
				dst->cpustat[CPUTIME_GUEST] += pg;
			}
		} while (read_seqcount_retry(&vtime->seqcount, seq));
		rcu_read_unlock();
		if (!again)
			return;
		cpu_relax();
	}
}

extern "C" {

void vtime_account_kernel(struct task_struct *tsk)
{
	struct vtime *vtime = &tsk->vtime;

	if (!vtime_delta(vtime))
		return;
	write_seqcount_begin(&vtime->seqcount);
	__vtime_account_kernel(tsk, vtime);
	write_seqcount_end(&vtime->seqcount);
}

void vtime_user_enter(struct task_struct *tsk)
{
	struct vtime *vtime = &tsk->vtime;

	write_seqcount_begin(&vtime->seqcount);
	vtime_account_system(tsk, vtime);
	vtime->state = VTIME_USER;
	write_seqcount_end(&vtime->seqcount);
}

void vtime_user_exit(struct task_struct *tsk)
{
	struct vtime *vtime = &tsk->vtime;

	write_seqcount_begin(&vtime->seqcount);
	vtime->utime += get_vtime_delta(vtime);
	if (vtime->utime >= TICK_NSEC) {
		account_user_time(tsk, vtime->utime);
		vtime->utime = 0;
	}
	vtime->state = VTIME_SYS;
	write_seqcount_end(&vtime->seqcount);
}

void vtime_guest_enter(struct task_struct *tsk)
{
	struct vtime *vtime = &tsk->vtime;

	write_seqcount_begin(&vtime->seqcount);
	vtime_account_system(tsk, vtime);
	tsk->flags |= PF_VCPU;
	vtime->state = VTIME_GUEST;
	write_seqcount_end(&vtime->seqcount);
}

void vtime_guest_exit(struct task_struct *tsk)
{
	struct vtime *vtime = &tsk->vtime;

	write_seqcount_begin(&vtime->seqcount);
	vtime_account_guest(tsk, vtime);
	tsk->flags &= ~PF_VCPU;
	vtime->state = VTIME_SYS;
	write_seqcount_end(&vtime->seqcount);
}

void vtime_account_idle(struct task_struct *tsk) { account_idle_time(get_vtime_delta(&tsk->vtime)); }

void vtime_task_switch_generic(struct task_struct *prev)
{
	struct vtime *vtime = &prev->vtime;

	write_seqcount_begin(&vtime->seqcount);
	if (vtime->state == VTIME_IDLE)
		vtime_account_idle(prev);
	else
		__vtime_account_kernel(prev, vtime);
	vtime->state = VTIME_INACTIVE;
	vtime->cpu = -1;
	write_seqcount_end(&vtime->seqcount);

	vtime = &current->vtime;
	write_seqcount_begin(&vtime->seqcount);
	if (is_idle_task(current))
		vtime->state = VTIME_IDLE;
	else if (current->flags & PF_VCPU)
		vtime->state = VTIME_GUEST;
	else
		vtime->state = VTIME_SYS;
	vtime->starttime = sched_clock();
	vtime->cpu = smp_processor_id();
	write_seqcount_end(&vtime->seqcount);
}

void vtime_init_idle(struct task_struct *t, int cpu)
{
	struct vtime *vtime = &t->vtime;
	unsigned long flags;

	local_irq_save(flags);
	write_seqcount_begin(&vtime->seqcount);
	vtime->state = VTIME_IDLE;
	vtime->starttime = sched_clock();
	vtime->cpu = cpu;
	write_seqcount_end(&vtime->seqcount);
	local_irq_restore(flags);
}

bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime)
{
	struct vtime *vtime = &t->vtime;
	unsigned int seq;
	bool ret;

	if (!vtime_accounting_enabled()) {
		*utime = t->utime;
		*stime = t->stime;
		return false;
	}
	do {
		u64 pu, ps, pg;

		seq = read_seqcount_begin(&vtime->seqcount);
		*utime = t->utime;
		*stime = t->stime;
		ret = vtime->state >= VTIME_SYS;
		vtime_pending(vtime, &pu, &ps, &pg);
		*utime += pu + pg;
		*stime += ps;
	} while (read_seqcount_retry(&vtime->seqcount, seq));
	return ret;
}

u64 task_gtime(struct task_struct *t)
{
	struct vtime *vtime = &t->vtime;
	unsigned int seq;
	u64 gtime;

	if (!vtime_accounting_enabled())
		return t->gtime;
	do {
		u64 pu, ps, pg;

		seq = read_seqcount_begin(&vtime->seqcount);
		vtime_pending(vtime, &pu, &ps, &pg);
		gtime = t->gtime + pg;
	} while (read_seqcount_retry(&vtime->seqcount, seq));
	return gtime;
}

void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu)
{
	if (!vtime_accounting_enabled_cpu(cpu)) {
		*dst = kcpustat_cpu(cpu);
		return;
	}
	kcpustat_fetch_exact(dst, &kcpustat_cpu(cpu), cpu);
}

u64 kcpustat_field(struct kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu)
{
	struct kernel_cpustat all;

	if (!vtime_accounting_enabled_cpu(cpu))
		return kcpustat->cpustat[usage];
	kcpustat_fetch_exact(&all, kcpustat, cpu);
	return all.cpustat[usage];
}

} // extern "C"
