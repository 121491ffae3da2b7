// In-kernel tests of the CPU stoppers and stop-machine, and of the per-CPU
// thread registry they are built on.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/smpboot.h>
#include <korvu/sprintf.h>
#include <korvu/stop_machine.h>
#include <korvu/string.h>

namespace stop_machine_ktest {

struct Seen {
	atomic_t calls;
	bool irqs_off;
	bool in_stopper;
	unsigned int policy, rt_priority; /* the running task's */
	int cpu;
	int ret; /* what the function returns */
};

static int look(void *arg)
{
	auto *s = (Seen *)arg;
	char name[TASK_COMM_LEN];

	atomic_inc(&s->calls);
	s->irqs_off = irqs_disabled();
	s->cpu = smp_processor_id();
	snprintf(name, sizeof(name), "migration/%d", s->cpu);
	s->in_stopper = !strcmp(current->comm, name);
	s->policy = current->policy;
	s->rt_priority = current->rt_priority;
	return s->ret;
}

/* An offline CPU number below nr_cpu_ids, or -1 if all are online. */
static int some_offline_cpu(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (!cpu_online(cpu))
			return (int)cpu;
	return -1;
}

/* A per-CPU thread descriptor that counts the callbacks of the watched
 * processor's thread; the others' run too and are not counted. */
struct Calls {
	unsigned int cpu;
	int setup, cleanup, park, unpark, runs;
	bool cleanup_online;
	bool should_run;
};

static Calls calls;
static DEFINE_PER_CPU(struct task_struct *, ktest_hp_thread);

static bool watched(unsigned int cpu) { return cpu == READ_ONCE(calls.cpu); }

static int hp_should_run(unsigned int cpu) { return watched(cpu) && READ_ONCE(calls.should_run); }

static void hp_fn(unsigned int cpu)
{
	WRITE_ONCE(calls.runs, calls.runs + 1);
	WRITE_ONCE(calls.should_run, false);
}

static void hp_setup(unsigned int cpu)
{
	if (watched(cpu))
		calls.setup++;
}

static void hp_park(unsigned int cpu)
{
	if (watched(cpu))
		calls.park++;
}

static void hp_unpark(unsigned int cpu)
{
	if (watched(cpu))
		calls.unpark++;
}

static void hp_cleanup(unsigned int cpu, bool online)
{
	if (!watched(cpu))
		return;
	calls.cleanup++;
	calls.cleanup_online = online;
}

static struct smp_hotplug_thread ktest_hp = {
	.store = &ktest_hp_thread,
	.list = LIST_HEAD_INIT(ktest_hp.list),
	.thread_should_run = hp_should_run,
	.thread_fn = hp_fn,
	.create = nullptr,
	.setup = hp_setup,
	.cleanup = hp_cleanup,
	.park = hp_park,
	.unpark = hp_unpark,
	.selfparking = false,
	.thread_comm = "ktest_hp/%u",
};

/* Lets the thread of this CPU get where it is going. */
static void settle(struct task_struct *k)
{
	for (int i = 0; i < 200 && !wait_task_inactive(k, 0); i++)
		schedule_timeout_uninterruptible(1);
}

} // namespace stop_machine_ktest

using namespace stop_machine_ktest;

KTEST(stop_machine, runs_once_with_irqs_off_and_passes_the_result_back)
{
	static const int results[] = {0, 7, -EIO};

	for (int ret : results) {
		Seen s = {};

		s.ret = ret;
		KTEST_EXPECT_EQ(t, stop_machine(look, &s, nullptr), ret);
		KTEST_EXPECT_EQ(t, atomic_read(&s.calls), 1);
		KTEST_EXPECT(t, s.irqs_off);
		KTEST_EXPECT(t, s.in_stopper);
		KTEST_EXPECT_EQ(t, s.cpu, (int)cpumask_first(cpu_online_mask));
	}
	KTEST_EXPECT(t, !irqs_disabled());
}

KTEST(stop_machine, runs_on_every_cpu_of_the_mask)
{
	Seen s = {};

	s.ret = -EBUSY;
	KTEST_EXPECT_EQ(t, stop_machine(look, &s, cpu_online_mask), -EBUSY);
	KTEST_EXPECT_EQ(t, atomic_read(&s.calls), (int)num_online_cpus());
	KTEST_EXPECT(t, s.irqs_off);
}

KTEST(stop_machine, one_cpu_runs_in_its_stopper)
{
	int offline = some_offline_cpu();
	struct cpu_stop_work work;
	Seen s = {};

	s.ret = 5;
	KTEST_EXPECT_EQ(t, stop_one_cpu(smp_processor_id(), look, &s), 5);
	KTEST_EXPECT_EQ(t, atomic_read(&s.calls), 1);
	KTEST_EXPECT(t, s.in_stopper);
	/* A stopper reads as the top FIFO priority. */
	KTEST_EXPECT_EQ(t, s.policy, SCHED_FIFO);
	KTEST_EXPECT_EQ(t, s.rt_priority, MAX_RT_PRIO - 1);
	/* Stoppers run with interrupts on, unlike stop-machine. */
	KTEST_EXPECT(t, !s.irqs_off);

	KTEST_EXPECT(t, stop_one_cpu_nowait(smp_processor_id(), look, &s, &work));
	for (int i = 0; i < 200 && atomic_read(&s.calls) < 2; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&s.calls), 2);

	if (offline >= 0) {
		KTEST_EXPECT_EQ(t, stop_one_cpu((unsigned int)offline, look, &s), -ENOENT);
		KTEST_EXPECT(t, !stop_one_cpu_nowait((unsigned int)offline, look, &s, &work));
		KTEST_EXPECT_EQ(t, atomic_read(&s.calls), 2);
	}
}

/* A registered thread runs its setup once, parks and unparks through the
 * hot-plug callbacks, runs when it has work and cleans up when stopped. */
KTEST(smpboot, thread_parks_and_unparks_through_the_callbacks)
{
	unsigned int cpu = smp_processor_id();
	struct task_struct *k;

	calls = {};
	calls.cpu = cpu;
	KTEST_ASSERT_EQ(t, smpboot_register_percpu_thread(&ktest_hp), 0);
	k = per_cpu(ktest_hp_thread, cpu);
	KTEST_ASSERT(t, k != nullptr);
	KTEST_EXPECT_EQ(t, (int)task_cpu(k), (int)cpu);
	settle(k);
	KTEST_EXPECT_EQ(t, calls.setup, 1);

	WRITE_ONCE(calls.should_run, true);
	wake_up_process(k);
	for (int i = 0; i < 200 && READ_ONCE(calls.runs) == 0; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, calls.runs, 1);

	KTEST_EXPECT_EQ(t, smpboot_park_threads(cpu), 0);
	KTEST_EXPECT_EQ(t, task_state(k), (unsigned int)TASK_PARKED);
	KTEST_EXPECT_EQ(t, calls.park, 1);
	KTEST_EXPECT_EQ(t, smpboot_unpark_threads(cpu), 0);
	settle(k);
	KTEST_EXPECT_EQ(t, calls.unpark, 1);
	KTEST_EXPECT_EQ(t, calls.park, 1);
	KTEST_EXPECT_EQ(t, calls.setup, 1);

	smpboot_unregister_percpu_thread(&ktest_hp);
	KTEST_EXPECT(t, per_cpu(ktest_hp_thread, cpu) == nullptr);
	KTEST_EXPECT_EQ(t, calls.cleanup, 1);
	KTEST_EXPECT(t, calls.cleanup_online);
}

/* A thread stopped before it ever ran its setup has nothing to clean up. */
KTEST(smpboot, thread_stopped_before_it_ran_calls_no_cleanup)
{
	calls = {};
	calls.cpu = smp_processor_id();
	ktest_hp.selfparking = true;
	KTEST_ASSERT_EQ(t, smpboot_register_percpu_thread(&ktest_hp), 0);
	/* Self-parking: the hot-plug callbacks leave it parked. */
	KTEST_EXPECT_EQ(t, smpboot_unpark_threads(smp_processor_id()), 0);
	KTEST_EXPECT_EQ(t, task_state(per_cpu(ktest_hp_thread, smp_processor_id())), (unsigned int)TASK_PARKED);
	smpboot_unregister_percpu_thread(&ktest_hp);
	ktest_hp.selfparking = false;
	KTEST_EXPECT_EQ(t, calls.setup, 0);
	KTEST_EXPECT_EQ(t, calls.cleanup, 0);
}

KTEST(smpboot, idle_thread_of_each_cpu)
{
	struct task_struct *idle = idle_thread_get(smp_processor_id());
	int offline = some_offline_cpu();

	/* The boot CPU's is the task that booted it (which marks itself idle
	 * only once it reaches the idle loop). */
	KTEST_ASSERT(t, !IS_ERR(idle));
	KTEST_EXPECT(t, idle == &init_task);
	/* Other possible CPUs got theirs at start-up. */
	if (offline >= 0 && cpu_possible(offline))
		KTEST_EXPECT(t, !IS_ERR(idle_thread_get((unsigned int)offline)));
}
