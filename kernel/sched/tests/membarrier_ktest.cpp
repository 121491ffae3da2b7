// In-kernel tests of membarrier, from kernel threads that borrow a fresh
// address space: the command checks, registration and what it reports,
// exec forgetting it, and with a second thread of the space running on
// another CPU, that registration copies the state to that CPU's run queue
// (also when that thread sleeps and the idle task borrows the space), and
// that a restartable-sequence barrier reaches exactly that thread.
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <uapi/korvu/membarrier.h>

#include "../sched.h"

namespace membarrier_ktest {

static long membarrier(int cmd, unsigned int flags, int cpu_id) { return __do_sys_membarrier(cmd, flags, cpu_id); }

static void commands_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static const struct {
		int cmd;
		unsigned int flags;
		long want;
	} refused[] = {
		{ MEMBARRIER_CMD_QUERY, 1, -EINVAL },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED, MEMBARRIER_CMD_FLAG_CPU, -EINVAL },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 2, -EINVAL },
		{ 3, 0, -EINVAL },
		{ 1024, 0, -EINVAL },
		{ -1, 0, -EINVAL },
		/* Expedited commands need their registration first. */
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, -EPERM },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, -EPERM },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 0, -EPERM },
	};

	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_QUERY, 0, 0), tick_nohz_full_enabled() ? 0x3fe : 0x3ff);
	for (const auto &c : refused)
		KTEST_EXPECT_EQ(t, membarrier(c.cmd, c.flags, 0), c.want);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 0);

	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), 0);
	/* Twice is harmless. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 16 + 256);
	/* A CPU that does not exist needs no barrier. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, MEMBARRIER_CMD_FLAG_CPU, (int)nr_cpu_ids + 5),
			0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0), 0);
	/* Core serialisation runs even for a lone thread. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 4 + 16 + 64 + 256);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->membarrier_state), 0xff);
	/* The CPU running the space carries its state, as copied before the
	 * last ready bit was published. */
	preempt_disable();
	KTEST_EXPECT_EQ(t, this_rq()->membarrier_state | MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY, 0xff);
	preempt_enable();
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GLOBAL, 0, 0), tick_nohz_full_enabled() ? -EINVAL : 0);

	/* A new program starts unregistered. */
	membarrier_exec_mmap(mm);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 0);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), -EPERM);
	preempt_disable();
	KTEST_EXPECT_EQ(t, this_rq()->membarrier_state, 0);
	preempt_enable();
}

KTEST(membarrier, commands_registration_and_exec)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(commands_fn, t));
}

/* A second thread of the space, spinning on its CPU with pre-emption off,
 * so that only an interrupt can mark its restartable-sequence events. */
struct peer {
	struct mm_struct *mm;
	int ready;
	int stop;
	int hit;
	int cpu;
	int registered;
	int state_seen;
};

static int peer_fn(void *arg)
{
	struct peer *p = (struct peer *)arg;
	unsigned long deadline;

	kthread_use_mm(p->mm);
	preempt_disable();
	local_irq_disable();
	current->rseq_event_mask = 0;
	local_irq_enable();
	WRITE_ONCE(p->cpu, raw_smp_processor_id());
	WRITE_ONCE(p->ready, 1);
	deadline = jiffies + 10 * HZ;
	while (!READ_ONCE(p->stop) && time_before(jiffies, deadline)) {
		if (READ_ONCE(current->rseq_event_mask) & RSEQ_EVENT_PREEMPT) {
			WRITE_ONCE(p->hit, 1);
			break;
		}
		cpu_relax();
	}
	preempt_enable();
	/* Running, never sleeping: the CPU goes on showing this space (a
	 * pre-empting task switches back to it), so a registration made now
	 * must reach this run queue's copy. */
	while (!READ_ONCE(p->stop)) {
		if (READ_ONCE(p->registered) && !READ_ONCE(p->state_seen)) {
			preempt_disable();
			WRITE_ONCE(p->state_seen, this_rq()->membarrier_state | 0x100);
			preempt_enable();
		}
		cpu_relax();
		cond_resched();
	}
	kthread_unuse_mm(p->mm);
	return 0;
}

static bool wait_for(const int *word)
{
	unsigned long deadline = jiffies + 10 * HZ;

	while (!READ_ONCE(*word)) {
		if (time_after(jiffies, deadline))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

static void two_threads_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned int here = (unsigned int)raw_smp_processor_id(), there;
	struct peer p = {};
	struct task_struct *k;

	there = cpumask_next(here, cpu_online_mask);
	if (there >= nr_cpu_ids)
		there = cpumask_first(cpu_online_mask);
	p.mm = mm;
	/* Pinned here, so that the barrier aimed at the peer's CPU is never
	 * one for the case's own. */
	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(here)) == 0);
	/* Registered while alone: no grace period, no interrupt. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, 0), 0);
	/* A second user: barriers now go to the other CPUs running it. */
	mmget(mm);
	k = kthread_create(peer_fn, &p, "ktest-mb-peer");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, there);
	get_task_struct(k);
	wake_up_process(k);
	KTEST_ASSERT(t, wait_for(&p.ready));
	KTEST_EXPECT_EQ(t, p.cpu, (int)there);

	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, MEMBARRIER_CMD_FLAG_CPU, (int)there), 0);
	KTEST_EXPECT(t, wait_for(&p.hit));

	/* Registering now copies the state to the peer's run queue. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0), 0);
	WRITE_ONCE(p.registered, 1);
	KTEST_EXPECT(t, wait_for(&p.state_seen));
	KTEST_EXPECT(t, p.state_seen & MEMBARRIER_STATE_GLOBAL_EXPEDITED);
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0), 0);

	WRITE_ONCE(p.stop, 1);
	kthread_stop(k);
	put_task_struct(k);
	mmput(mm);
}

/* A second thread of the space that sleeps on its CPU, where the idle
 * task borrows the space meanwhile, and reports the run queue's copy each
 * time it wakes. */
struct sleeper {
	struct mm_struct *mm;
	int asleep;
	int wake;
	int state_seen;
};

static int sleeper_fn(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;

	kthread_use_mm(s->mm);
	WRITE_ONCE(s->asleep, 1);
	while (!READ_ONCE(s->wake))
		schedule_timeout_uninterruptible(1);
	preempt_disable();
	WRITE_ONCE(s->state_seen, this_rq()->membarrier_state | 0x100);
	preempt_enable();
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	kthread_unuse_mm(s->mm);
	return 0;
}

static void sleeping_peer_fn(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned int here = (unsigned int)raw_smp_processor_id(), there;
	struct sleeper s = {};
	struct task_struct *k;

	there = cpumask_next(here, cpu_online_mask);
	if (there >= nr_cpu_ids)
		there = cpumask_first(cpu_online_mask);
	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(here)) == 0);
	s.mm = mm;
	mmget(mm);
	k = kthread_create(sleeper_fn, &s, "ktest-mb-sleeper");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, there);
	get_task_struct(k);
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for(&s.asleep));
	/* Mostly asleep now: the registration finds no thread of the space
	 * on that CPU; the copy must follow when the sleeper runs again. */
	KTEST_EXPECT_EQ(t, membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0), 0);
	WRITE_ONCE(s.wake, 1);
	KTEST_EXPECT(t, wait_for(&s.state_seen));
	KTEST_EXPECT(t, s.state_seen & MEMBARRIER_STATE_GLOBAL_EXPEDITED);
	kthread_stop(k);
	put_task_struct(k);
	mmput(mm);
}

KTEST(membarrier, a_cpu_that_ran_the_space_lazily_learns_a_registration)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two online CPUs");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(sleeping_peer_fn, t));
}

KTEST(membarrier, a_barrier_interrupts_the_other_thread_of_the_space)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two online CPUs");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(two_threads_fn, t));
}

} // namespace membarrier_ktest
