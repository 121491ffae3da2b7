// Concurrency IDs: each running thread of an address space holds a small
// integer that no other running thread of that space holds, kept as close
// to 0 as possible, so that user space (through the restartable-sequence
// area) can index per-thread-group arrays with it instead of the CPU number.
//
// IDs come from the address space's ID mask (one bit per ID, changed only
// with atomic bit operations) and are cached per CPU in the space's slots.
// A slot is unset (-1), holds a valid ID, or holds an ID with
// MM_CID_LAZY_PUT while a remote reclaimer wants it back; whichever side
// settles the lazy-put slot next returns the ID to the mask. An ID is
// owned by at most one slot, and its bit is set exactly while a slot (or
// an allocation in progress) owns it.
//
// The owner CPU changes its slot under its run-queue lock with interrupts
// off; remote CPUs (migration hand-over, the reclaim scan) only use
// compare-and-exchange through the lazy-put state, and look at the owner's
// current task after marking the slot. The context switch stores curr
// before reading the slots, and exec, exit and after-exec store
// mm_cid_active before touching the slot with a full barrier, so one side
// always sees the other. Nothing here sleeps or allocates.
#include "sched.h"

#include <korvu/jiffies.h>
#include <korvu/rcupdate.h>
#include <korvu/rseq.h>
#include <korvu/sched/mm.h>
#include <korvu/task_work.h>
#include <korvu/time64.h>

namespace {

/* How often one thread of an address space scans its slots, and how long
 * an ID may go unused on a CPU (run-queue clock) before it is taken back. */
constexpr unsigned int MM_CID_SCAN_DELAY_MS = 100;
constexpr u64 SCHED_MM_CID_PERIOD_NS = 100ULL * NSEC_PER_MSEC;

/* Set while an allocator that failed its lock-free try retries: later
 * allocators then queue on cid_lock, so the retrying one makes progress. */
int use_cid_lock;
DEFINE_RAW_SPINLOCK(cid_lock);

bool mm_cid_is_unset(int cid) { return cid == MM_CID_UNSET; }
bool mm_cid_is_valid(int cid) { return cid >= 0; }
bool mm_cid_is_lazy_put(int cid) { return !mm_cid_is_unset(cid) && (cid & (int)MM_CID_LAZY_PUT); }
int mm_cid_set_lazy_put(int cid) { return cid | (int)MM_CID_LAZY_PUT; }
int mm_cid_clear_lazy_put(int cid) { return cid & ~(int)MM_CID_LAZY_PUT; }

struct mm_cid *mm_cid_slot(struct mm_struct *mm, int cpu) { return per_cpu_ptr(mm->pcpu_cid, cpu); }

/* Returns a valid ID to the mask. */
void __mm_cid_put(struct mm_struct *mm, int cid)
{
	if (cid < 0)
		return;
	cpumask_clear_cpu(cid, mm_cidmask(mm));
}

void mm_cid_snapshot_time(struct rq *rq, struct mm_struct *mm)
{
	WRITE_ONCE(mm_cid_slot(mm, cpu_of(rq))->time, rq->clock);
}

/* Settles a lazy-put slot: the ID goes back to the mask. */
void mm_cid_put_lazy(struct mm_struct *mm, struct mm_cid *slot)
{
	int cid = READ_ONCE(slot->cid);

	if (!mm_cid_is_lazy_put(cid) || !try_cmpxchg(&slot->cid, &cid, MM_CID_UNSET))
		return;
	__mm_cid_put(mm, mm_cid_clear_lazy_put(cid));
}

/* Empties a slot whatever it held (a remote reclaimer may be moving it
 * to lazy-put meanwhile) and returns the ID it held, or -1. */
int mm_cid_pcpu_unset(struct mm_cid *slot)
{
	int cid = READ_ONCE(slot->cid);

	for (;;) {
		if (mm_cid_is_unset(cid))
			return MM_CID_UNSET;
		if (try_cmpxchg(&slot->cid, &cid, MM_CID_UNSET))
			return mm_cid_clear_lazy_put(cid);
	}
}

/* One try: the lowest clear bit, if nobody takes it first. A mask that is
 * full for a moment (IDs in flight between slots) is waited out. */
int __mm_cid_try_get(struct mm_struct *mm)
{
	struct cpumask *cidmask = mm_cidmask(mm);
	unsigned int cid;

	for (;;) {
		cid = cpumask_first_zero(cidmask);
		if (cid < nr_cpu_ids)
			break;
		cpu_relax();
	}
	if (cpumask_test_and_set_cpu((int)cid, cidmask))
		return -1;
	return (int)cid;
}

int __mm_cid_get(struct rq *rq, struct mm_struct *mm)
{
	int cid;

	if (!READ_ONCE(use_cid_lock)) {
		cid = __mm_cid_try_get(mm);
		if (cid >= 0)
			goto end;
		raw_spin_lock(&cid_lock);
	} else {
		raw_spin_lock(&cid_lock);
		cid = __mm_cid_try_get(mm);
		if (cid >= 0)
			goto unlock;
	}

	/* Lost a race: from now on every allocator serialises on cid_lock
	 * until this one has its ID. */
	WRITE_ONCE(use_cid_lock, 1);
	barrier();
	do {
		cid = __mm_cid_try_get(mm);
		cpu_relax();
	} while (cid < 0);
	barrier();
	WRITE_ONCE(use_cid_lock, 0);
unlock:
	raw_spin_unlock(&cid_lock);
end:
	mm_cid_snapshot_time(rq, mm);
	return cid;
}

/* Whether the task now running on rq uses mm's IDs. */
bool rq_curr_uses_mm(struct rq *rq, struct mm_struct *mm)
{
	struct task_struct *t;
	bool uses;

	rcu_read_lock();
	t = rcu_dereference(rq->curr);
	/* A CPU that never came up has no current task. */
	uses = t && READ_ONCE(t->mm_cid_active) && t->mm == mm;
	rcu_read_unlock();
	return uses;
}

/* The ID t last had on its source CPU, if it is still cached there and
 * no other thread of the space runs there now; else -1. */
int sched_mm_cid_migrate_from_fetch_cid(struct rq *src_rq, struct task_struct *t, struct mm_cid *src_slot)
{
	int src_cid, last_mm_cid = t->last_mm_cid;

	if (last_mm_cid == -1)
		return -1;
	src_cid = READ_ONCE(src_slot->cid);
	if (!mm_cid_is_valid(src_cid) || last_mm_cid != src_cid)
		return -1;
	if (rq_curr_uses_mm(src_rq, t->mm)) {
		t->last_mm_cid = -1;
		return -1;
	}
	return src_cid;
}

/* Takes src_cid out of the source slot, through lazy-put so that a
 * thread of the space that starts running there meanwhile keeps it. */
int sched_mm_cid_migrate_from_try_steal_cid(struct rq *src_rq, struct task_struct *t, struct mm_cid *src_slot,
					    int src_cid)
{
	int lazy_cid;

	if (src_cid == -1)
		return -1;
	lazy_cid = mm_cid_set_lazy_put(src_cid);
	if (!try_cmpxchg(&src_slot->cid, &src_cid, lazy_cid))
		return -1;
	/* The exchange orders the store before this look at curr. */
	if (rq_curr_uses_mm(src_rq, t->mm)) {
		t->last_mm_cid = -1;
		return -1;
	}
	if (!try_cmpxchg(&src_slot->cid, &lazy_cid, MM_CID_UNSET))
		return -1;
	return mm_cid_clear_lazy_put(lazy_cid);
}

/* Takes back the slot's ID unless it was used within the last period;
 * a slot whose CPU runs a thread of mm counts as used now. */
void sched_mm_cid_remote_clear_old(struct mm_struct *mm, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct mm_cid *slot = mm_cid_slot(mm, cpu);
	u64 rq_clock = READ_ONCE(rq->clock);

	if (rq_curr_uses_mm(rq, mm)) {
		WRITE_ONCE(slot->time, rq_clock);
		return;
	}
	if (rq_clock < READ_ONCE(slot->time) + SCHED_MM_CID_PERIOD_NS)
		return;
	sched_mm_cid_remote_clear(mm, slot, cpu);
}

/* Takes back a slot's ID at or above weight, so that the IDs in use
 * drift back to 0 .. weight - 1. */
void sched_mm_cid_remote_clear_weight(struct mm_struct *mm, int cpu, int weight)
{
	struct mm_cid *slot = mm_cid_slot(mm, cpu);
	int cid = READ_ONCE(slot->cid);

	if (!mm_cid_is_valid(cid) || cid < weight)
		return;
	sched_mm_cid_remote_clear(mm, slot, cpu);
}

/* Changes whether t takes part, under the local run-queue lock: the store
 * of mm_cid_active comes first, with a full barrier that pairs with a
 * remote reclaimer's exchange before it looks at curr; then fn (rq, mm)
 * settles this CPU's slot. */
template <typename F> void mm_cid_set_active(struct task_struct *t, int active, F fn)
{
	struct mm_struct *mm = t->mm;
	struct rq_flags rf;
	struct rq *rq;

	if (!mm)
		return;
	preempt_disable();
	rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	preempt_enable_no_resched();
	WRITE_ONCE(t->mm_cid_active, active);
	smp_mb();
	fn(rq, mm);
	rq_unlock_irqrestore(rq, &rf);
}

/* A task that stops taking part (exit or exec) releases this CPU's slot. */
void mm_cid_leave(struct task_struct *t)
{
	mm_cid_set_active(t, 0, [t](struct rq *rq, struct mm_struct *mm) {
		__mm_cid_put(mm, mm_cid_pcpu_unset(mm_cid_slot(mm, cpu_of(rq))));
		t->last_mm_cid = t->mm_cid = -1;
	});
}

} // namespace

extern "C" {

int mm_cid_get(struct rq *rq, struct mm_struct *mm)
{
	struct mm_cid *slot = mm_cid_slot(mm, cpu_of(rq));
	int cid;

	lockdep_assert_rq_held(rq);
	cid = READ_ONCE(slot->cid);
	if (mm_cid_is_valid(cid)) {
		mm_cid_snapshot_time(rq, mm);
		return cid;
	}
	/* A reclaimer asked for it: give it back and take the lowest free
	 * one, which may well be the same. */
	if (mm_cid_is_lazy_put(cid) && try_cmpxchg(&slot->cid, &cid, MM_CID_UNSET))
		__mm_cid_put(mm, mm_cid_clear_lazy_put(cid));
	cid = __mm_cid_get(rq, mm);
	WRITE_ONCE(slot->cid, cid);
	return cid;
}

void mm_cid_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev->mm_cid_active) {
		mm_cid_snapshot_time(rq, prev->mm);
		mm_cid_put_lazy(prev->mm, mm_cid_slot(prev->mm, cpu_of(rq)));
		prev->mm_cid = -1;
	}
	if (next->mm_cid_active)
		next->last_mm_cid = next->mm_cid = mm_cid_get(rq, next->mm);
}

void sched_mm_cid_migrate_from(struct task_struct *t) { t->migrate_from_cpu = (int)task_cpu(t); }

void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t)
{
	struct mm_struct *mm = t->mm;
	struct mm_cid *src_slot, *dst_slot;
	int src_cpu, src_cid, dst_cid;
	struct rq *src_rq;

	lockdep_assert_rq_held(dst_rq);
	if (!mm)
		return;
	src_cpu = t->migrate_from_cpu;
	if (src_cpu == -1) {
		t->last_mm_cid = -1;
		return;
	}
	dst_slot = mm_cid_slot(mm, cpu_of(dst_rq));
	dst_cid = READ_ONCE(dst_slot->cid);
	/* With as many users as CPUs the IDs stay below the CPU count by
	 * themselves; moving them around gains nothing. */
	if (!mm_cid_is_unset(dst_cid) && atomic_read(&mm->mm_users) >= t->nr_cpus_allowed)
		return;
	src_slot = mm_cid_slot(mm, src_cpu);
	src_rq = cpu_rq(src_cpu);
	src_cid = sched_mm_cid_migrate_from_fetch_cid(src_rq, t, src_slot);
	if (src_cid == -1)
		return;
	src_cid = sched_mm_cid_migrate_from_try_steal_cid(src_rq, t, src_slot, src_cid);
	if (src_cid == -1)
		return;
	if (!mm_cid_is_unset(dst_cid)) {
		__mm_cid_put(mm, src_cid);
		return;
	}
	mm_cid_snapshot_time(dst_rq, mm);
	WRITE_ONCE(dst_slot->cid, src_cid);
}

void sched_mm_cid_remote_clear(struct mm_struct *mm, struct mm_cid *pcpu_cid, int cpu)
{
	int cid, lazy_cid;
	unsigned long flags;

	cid = READ_ONCE(pcpu_cid->cid);
	if (!mm_cid_is_valid(cid))
		return;
	lazy_cid = mm_cid_set_lazy_put(cid);
	if (!try_cmpxchg(&pcpu_cid->cid, &cid, lazy_cid))
		return;
	/* A thread of mm running there settles the slot itself, at its next
	 * switch-out or ID lookup. */
	if (rq_curr_uses_mm(cpu_rq(cpu), mm))
		return;
	local_irq_save(flags);
	if (try_cmpxchg(&pcpu_cid->cid, &lazy_cid, MM_CID_UNSET))
		__mm_cid_put(mm, cid);
	local_irq_restore(flags);
}

void task_mm_cid_work(struct callback_head *work)
{
	unsigned long now = jiffies, old_scan, next_scan;
	struct task_struct *t = current;
	struct mm_struct *mm;
	unsigned int cpu;
	int weight;

	WARN_ON_ONCE(t != container_of(work, struct task_struct, cid_work));
	work->next = work;
	if (t->flags & PF_EXITING)
		return;
	mm = t->mm;
	if (!mm)
		return;
	old_scan = READ_ONCE(mm->mm_cid_next_scan);
	next_scan = now + msecs_to_jiffies(MM_CID_SCAN_DELAY_MS);
	if (!old_scan) {
		(void)cmpxchg(&mm->mm_cid_next_scan, old_scan, next_scan);
		return;
	}
	if (time_before(now, old_scan))
		return;
	/* One thread of the space scans per period. */
	if (!try_cmpxchg(&mm->mm_cid_next_scan, &old_scan, next_scan))
		return;
	for_each_possible_cpu(cpu)
		sched_mm_cid_remote_clear_old(mm, (int)cpu);
	weight = (int)cpumask_weight(mm_cidmask(mm));
	if (weight < 0)
		weight = 0;
	for_each_possible_cpu(cpu)
		sched_mm_cid_remote_clear_weight(mm, (int)cpu, weight);
}

void init_sched_mm_cid(struct task_struct *t)
{
	struct mm_struct *mm = t->mm;

	/* The child starts with no ID of its own, whatever its parent had. */
	t->mm_cid = -1;
	t->last_mm_cid = -1;
	t->migrate_from_cpu = -1;
	t->mm_cid_active = 0;
	if (mm && atomic_read(&mm->mm_users) == 1)
		mm->mm_cid_next_scan = jiffies + msecs_to_jiffies(MM_CID_SCAN_DELAY_MS);
	init_task_work(&t->cid_work, task_mm_cid_work);
	t->cid_work.next = &t->cid_work;
}

void sched_mm_cid_fork(struct task_struct *t)
{
	WARN_ON_ONCE(!t->mm || t->mm_cid != -1);
	t->mm_cid_active = 1;
}

void sched_mm_cid_exit_signals(struct task_struct *t) { mm_cid_leave(t); }

void sched_mm_cid_before_execve(struct task_struct *t) { mm_cid_leave(t); }

void sched_mm_cid_after_execve(struct task_struct *t)
{
	mm_cid_set_active(t, 1, [t](struct rq *rq, struct mm_struct *mm) {
		t->last_mm_cid = t->mm_cid = mm_cid_get(rq, mm);
	});
	rseq_set_notify_resume(t);
}

void task_tick_mm_cid(struct rq *rq, struct task_struct *curr)
{
	struct callback_head *work = &curr->cid_work;
	unsigned long now = jiffies;

	if (!curr->mm || (curr->flags & (PF_EXITING | PF_KTHREAD)) || work->next != work)
		return;
	if (time_before(now, READ_ONCE(curr->mm->mm_cid_next_scan)))
		return;
	/* Adding allocates nothing, so the tick may do it under rq's lock. */
	task_work_add(curr, work, TWA_RESUME);
}

} // extern "C"
