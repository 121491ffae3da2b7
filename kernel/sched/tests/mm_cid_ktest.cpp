// In-kernel tests of concurrency IDs: the allocation on one CPU's slot
// (lowest free ID, the cached one kept, a lazy-put slot settled), the
// remote reclaim and the scan that drives IDs back below the count in use,
// the release and re-take around an exec, and real threads of one address
// space: IDs unique among the running ones and below the CPU count, and a
// lone thread's ID following it from CPU to CPU.
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/smp.h>
#include <korvu/time64.h>

#include "../sched.h"

namespace mm_cid_ktest {

/* The ID the local CPU's slot gives mm, as a switch to a thread of mm
 * would take it. */
static int local_get(struct mm_struct *mm)
{
	struct rq_flags rf;
	struct rq *rq;
	int cid;

	preempt_disable();
	rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	cid = mm_cid_get(rq, mm);
	rq_unlock_irqrestore(rq, &rf);
	preempt_enable();
	return cid;
}

static struct mm_cid *slot_of(struct mm_struct *mm, unsigned int cpu) { return per_cpu_ptr(mm->pcpu_cid, cpu); }

/* Another CPU's slot as if a thread of mm had taken cid there. */
static void plant(struct mm_struct *mm, unsigned int cpu, int cid)
{
	cpumask_set_cpu((unsigned int)cid, mm_cidmask(mm));
	WRITE_ONCE(slot_of(mm, cpu)->cid, cid);
}

static bool other_cpu(unsigned int *cpu)
{
	*cpu = cpumask_next((unsigned int)raw_smp_processor_id(), cpu_possible_mask);
	if (*cpu >= nr_cpu_ids)
		*cpu = cpumask_first(cpu_possible_mask);
	return *cpu != (unsigned int)raw_smp_processor_id();
}

KTEST(mm_cid, a_new_address_space_starts_with_every_slot_unset)
{
	struct mm_struct *mm = mm_alloc();
	unsigned int cpu;

	KTEST_ASSERT(t, mm != nullptr);
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, slot_of(mm, cpu)->cid, MM_CID_UNSET);
	KTEST_EXPECT(t, cpumask_empty(mm_cidmask(mm)));
	KTEST_EXPECT_EQ(t, atomic_read(&mm->membarrier_state), 0);
	mmput(mm);
}

/* Pinned to one CPU throughout, so that "the local slot" is one slot. */
KTEST(mm_cid, the_local_slot_takes_the_lowest_free_id_and_keeps_it)
{
	struct mm_struct *mm = mm_alloc();
	struct mm_cid *slot;
	int first, again, fresh = 2, settled = 2;
	unsigned int taken, taken_after = 3;

	KTEST_ASSERT(t, mm != nullptr);
	preempt_disable();
	slot = slot_of(mm, (unsigned int)raw_smp_processor_id());
	first = local_get(mm);
	/* Cached: the same again, no second bit taken. */
	again = local_get(mm);
	taken = cpumask_weight(mm_cidmask(mm));
	if (nr_cpu_ids > 2) {
		/* With 0 and 1 taken elsewhere, a fresh slot gets 2. */
		slot->cid = MM_CID_UNSET;
		cpumask_set_cpu(1, mm_cidmask(mm));
		fresh = local_get(mm);
		/* A lazy-put slot hands its ID back and takes the lowest free
		 * one: 2 again, as 0 and 1 stay taken. */
		slot->cid = 2 | (int)MM_CID_LAZY_PUT;
		settled = local_get(mm);
		taken_after = cpumask_weight(mm_cidmask(mm));
	}
	preempt_enable();
	KTEST_EXPECT_EQ(t, first, 0);
	KTEST_EXPECT_EQ(t, again, 0);
	KTEST_EXPECT_EQ(t, taken, 1U);
	KTEST_EXPECT_EQ(t, fresh, 2);
	KTEST_EXPECT_EQ(t, settled, 2);
	KTEST_EXPECT_EQ(t, taken_after, 3U);
	mmput(mm);
}

KTEST(mm_cid, a_remote_slot_not_in_use_is_reclaimed)
{
	struct mm_struct *mm = mm_alloc();
	unsigned int cpu;

	KTEST_ASSERT(t, mm != nullptr);
	if (!other_cpu(&cpu)) {
		mmput(mm);
		KTEST_SKIP(t, "needs two possible CPUs");
	}
	plant(mm, cpu, 0);
	/* Nothing of mm runs there: the ID goes back at once. */
	sched_mm_cid_remote_clear(mm, slot_of(mm, cpu), (int)cpu);
	KTEST_EXPECT_EQ(t, slot_of(mm, cpu)->cid, MM_CID_UNSET);
	KTEST_EXPECT(t, cpumask_empty(mm_cidmask(mm)));
	/* A lazy-put or unset slot is left to its owner. */
	plant(mm, cpu, 1);
	slot_of(mm, cpu)->cid = 1 | (int)MM_CID_LAZY_PUT;
	sched_mm_cid_remote_clear(mm, slot_of(mm, cpu), (int)cpu);
	KTEST_EXPECT_EQ(t, slot_of(mm, cpu)->cid, 1 | (int)MM_CID_LAZY_PUT);
	KTEST_EXPECT(t, cpumask_test_cpu(1, mm_cidmask(mm)));
	mmput(mm);
}

/* The scan, run by a thread of the space: IDs at or above the number in
 * use are taken back, IDs used just now stay. */
static void scan_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned int cpu, high = nr_cpu_ids - 1;

	/* One ID, the highest possible, on the highest CPU, just used. */
	plant(mm, high, (int)high);
	WRITE_ONCE(slot_of(mm, high)->time, READ_ONCE(cpu_rq(high)->clock));
	WRITE_ONCE(mm->mm_cid_next_scan, jiffies - 1);
	current->cid_work.next = &current->cid_work;
	task_mm_cid_work(&current->cid_work);
	KTEST_EXPECT(t, time_after(READ_ONCE(mm->mm_cid_next_scan), jiffies - 1));
	if (high > 0) {
		/* One ID in use, numbered above 0: reclaimed by the second pass. */
		KTEST_EXPECT_EQ(t, slot_of(mm, high)->cid, MM_CID_UNSET);
		KTEST_EXPECT(t, cpumask_empty(mm_cidmask(mm)));
	} else {
		KTEST_EXPECT_EQ(t, slot_of(mm, high)->cid, 0);
	}
	/* Not due again for a while: a second run changes nothing. */
	plant(mm, 0, 0);
	task_mm_cid_work(&current->cid_work);
	KTEST_EXPECT_EQ(t, slot_of(mm, 0)->cid, 0);

	/* ID 0, last used at clock 0 on a CPU whose clock is past 100 ms:
	 * the first pass takes it back although it is below the count. */
	cpu = cpumask_first(cpu_possible_mask);
	if (READ_ONCE(cpu_rq(cpu)->clock) >= 100 * NSEC_PER_MSEC) {
		for_each_possible_cpu(cpu)
			slot_of(mm, cpu)->cid = MM_CID_UNSET;
		cpumask_clear(mm_cidmask(mm));
		cpu = cpumask_first(cpu_possible_mask);
		plant(mm, cpu, 0);
		WRITE_ONCE(slot_of(mm, cpu)->time, 0);
		WRITE_ONCE(mm->mm_cid_next_scan, jiffies - 1);
		task_mm_cid_work(&current->cid_work);
		/* Unless this CPU runs the space right now, with an ID. */
		if (!current->mm_cid_active) {
			KTEST_EXPECT_EQ(t, slot_of(mm, cpu)->cid, MM_CID_UNSET);
			KTEST_EXPECT(t, cpumask_empty(mm_cidmask(mm)));
		}
	}
	for_each_possible_cpu(cpu)
		slot_of(mm, cpu)->cid = MM_CID_UNSET;
}

KTEST(mm_cid, the_scan_takes_back_ids_above_the_count_in_use)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(scan_fn, t));
}

/* Exec: the ID goes back before, the lowest free one comes after. */
static void exec_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	sched_mm_cid_after_execve(current);
	KTEST_EXPECT_EQ(t, current->mm_cid, 0);
	KTEST_EXPECT_EQ(t, current->mm_cid_active, 1);
	sched_mm_cid_before_execve(current);
	KTEST_EXPECT_EQ(t, current->mm_cid, -1);
	KTEST_EXPECT_EQ(t, current->last_mm_cid, -1);
	KTEST_EXPECT_EQ(t, current->mm_cid_active, 0);
	KTEST_EXPECT(t, cpumask_empty(mm_cidmask(mm)));
	sched_mm_cid_after_execve(current);
	KTEST_EXPECT_EQ(t, current->mm_cid, 0);
	sched_mm_cid_before_execve(current);
}

KTEST(mm_cid, exec_gives_the_id_back_and_takes_the_lowest)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(exec_fn, t));
}

/* --- Threads --- */

constexpr int kMaxThreads = 8;

struct crowd {
	struct mm_struct *mm;
	/* Bit n set while a running thread holds ID n. */
	unsigned long held;
	atomic_t clashes;
	atomic_t out_of_range;
	atomic_t rounds;
	atomic_t joined;
	int stop;
};

/* Takes part in the IDs as a user thread of mm would from exec on, and
 * checks, while it runs and cannot be switched out, that no other running
 * thread holds its ID. */
static int crowd_fn(void *arg)
{
	struct crowd *c = (struct crowd *)arg;

	kthread_use_mm(c->mm);
	sched_mm_cid_after_execve(current);
	atomic_inc(&c->joined);
	while (!READ_ONCE(c->stop)) {
		int cid;

		preempt_disable();
		cid = current->mm_cid;
		if (cid < 0 || (unsigned int)cid >= nr_cpu_ids || cid >= BITS_PER_LONG) {
			atomic_inc(&c->out_of_range);
		} else {
			if (test_and_set_bit(cid, &c->held))
				atomic_inc(&c->clashes);
			for (int i = 0; i < 200; i++)
				cpu_relax();
			clear_bit(cid, &c->held);
		}
		preempt_enable();
		atomic_inc(&c->rounds);
		/* Let the threads trade places. */
		if (atomic_read(&c->rounds) % 7 == 0)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	sched_mm_cid_before_execve(current);
	kthread_unuse_mm(c->mm);
	return 0;
}

KTEST(mm_cid, running_threads_hold_distinct_ids_below_the_cpu_count)
{
	struct task_struct *k[kMaxThreads];
	struct crowd c = {};
	int n = (int)min(num_online_cpus() + 1, (unsigned int)kMaxThreads);
	int started = 0;
	unsigned long deadline;

	c.mm = mm_alloc();
	KTEST_ASSERT(t, c.mm != nullptr);
	while (started < n) {
		struct task_struct *thread = kthread_run(crowd_fn, &c, "ktest-cid/%d", started);

		if (IS_ERR(thread))
			break;
		get_task_struct(thread);
		k[started++] = thread;
	}
	/* Enough rounds for every thread to have run and moved a few times. */
	deadline = jiffies + 5 * HZ;
	while (started == n && atomic_read(&c.rounds) < 20000 && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	/* Every thread started is gone before c, on this stack, is. */
	WRITE_ONCE(c.stop, 1);
	for (int i = 0; i < started; i++) {
		kthread_stop(k[i]);
		put_task_struct(k[i]);
	}
	KTEST_EXPECT_EQ(t, started, n);
	KTEST_EXPECT_EQ(t, atomic_read(&c.joined), started);
	KTEST_EXPECT_GT(t, atomic_read(&c.rounds), n);
	KTEST_EXPECT_EQ(t, atomic_read(&c.clashes), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.out_of_range), 0);
	mmput(c.mm);
}

struct wanderer {
	struct mm_struct *mm;
	int bad_cid;
	int moves;
	int done;
};

/* A lone thread of its space, moved to each online CPU in turn: nothing
 * else of the space runs where it was, so its ID travels with it. */
static int wanderer_fn(void *arg)
{
	struct wanderer *w = (struct wanderer *)arg;
	unsigned int cpu;

	kthread_use_mm(w->mm);
	sched_mm_cid_after_execve(current);
	for (int round = 0; round < 3; round++) {
		for_each_online_cpu(cpu) {
			if (set_cpus_allowed_ptr(current, cpumask_of(cpu)))
				continue;
			if (raw_smp_processor_id() == (int)cpu)
				w->moves++;
			if (READ_ONCE(current->mm_cid) != 0)
				w->bad_cid = current->mm_cid;
		}
	}
	sched_mm_cid_before_execve(current);
	kthread_unuse_mm(w->mm);
	WRITE_ONCE(w->done, 1);
	return 0;
}

KTEST(mm_cid, a_lone_thread_keeps_id_zero_on_every_cpu)
{
	struct wanderer w = {};
	struct task_struct *k;

	w.mm = mm_alloc();
	KTEST_ASSERT(t, w.mm != nullptr);
	k = kthread_run(wanderer_fn, &w, "ktest-cid-move");
	if (IS_ERR(k)) {
		mmput(w.mm);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	/* However long a slowed host makes its rounds: the thread writes
	 * into w, on this stack, until it sets done. */
	while (!READ_ONCE(w.done))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, w.bad_cid, 0);
	KTEST_EXPECT_EQ(t, w.moves, 3 * (int)num_online_cpus());
	/* The slots of the CPUs it left kept no stale ID. */
	KTEST_EXPECT(t, cpumask_empty(mm_cidmask(w.mm)));
	mmput(w.mm);
}

} // namespace mm_cid_ktest
