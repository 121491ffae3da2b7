// In-kernel tests of calls between processors and of taking a processor
// out and back: a waiting call has run on its target when it returns, a
// non-waiting one runs there later, the multi-processor forms reach every
// other online processor exactly once (and this one only when asked), and
// a processor taken offline refuses calls until it is back, then runs
// calls and work again. Each case skips when too few processors are
// online.
#include "task_ktest.h"

#include <korvu/atomic.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/smp.h>
#include <korvu/workqueue.h>

/* Processors the tests keep counts for. */
#define NR_CPUS_KTEST 64

namespace smp_cross_ktest {

/* What one call saw, per processor it ran on. */
struct Hits {
	atomic_t count[NR_CPUS_KTEST];
	atomic_t irqs_on;
	atomic_t total;
};

static void hit(void *info)
{
	Hits *h = (Hits *)info;

	if (!irqs_disabled())
		atomic_inc(&h->irqs_on);
	atomic_inc(&h->count[smp_processor_id()]);
	atomic_inc(&h->total);
}

static bool enough_cpus(unsigned int n) { return num_online_cpus() >= n; }

/* An online processor other than the caller's, highest first. */
static int other_online_cpu(void)
{
	unsigned int cpu, here = raw_smp_processor_id();
	int found = -1;

	for_each_online_cpu(cpu) {
		if (cpu != here && cpu < NR_CPUS_KTEST)
			found = (int)cpu;
	}
	return found;
}

struct WorkProbe {
	struct work_struct work;
	int ran_on;
};

static void work_probe(struct work_struct *work)
{
	WorkProbe *w = container_of(work, WorkProbe, work);

	w->ran_on = raw_smp_processor_id();
}

} // namespace smp_cross_ktest

using namespace smp_cross_ktest;

/* With and without waiting, the function runs once on the target, in
 * interrupt context with interrupts off. */
KTEST(smp_cross, single_call_runs_on_the_target)
{
	static Hits h;
	int target = other_online_cpu();

	if (!enough_cpus(2) || target < 0)
		KTEST_SKIP(t, "needs two online processors");

	for (int wait = 1; wait >= 0; wait--) {
		h = {};
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, wait), 0);
		if (wait)
			KTEST_EXPECT_EQ(t, atomic_read(&h.total), 1);
		else
			KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == 1));
		KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&h.irqs_on), 0);
	}
}

/* Many back-to-back non-waiting calls share one per-CPU record: none is
 * lost, each runs once. */
KTEST(smp_cross, back_to_back_calls_without_wait_all_run)
{
	static Hits h;
	int target = other_online_cpu();

	if (!enough_cpus(2) || target < 0)
		KTEST_SKIP(t, "needs two online processors");

	h = {};
	for (int i = 0; i < 1000; i++)
		KTEST_ASSERT_EQ(t, smp_call_function_single(target, hit, &h, 0), 0);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == 1000));
	KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1000);
}

/* smp_call_function_many skips the caller; on_each_cpu includes it. Both
 * with and without waiting. */
KTEST(smp_cross, many_reaches_every_other_online_cpu_once)
{
	static Hits h;
	unsigned int cpu, n = num_online_cpus();

	if (!enough_cpus(2))
		KTEST_SKIP(t, "needs two online processors");

	for (int wait = 1; wait >= 0; wait--) {
		h = {};
		preempt_disable();
		int here = smp_processor_id();

		smp_call_function_many(cpu_online_mask, hit, &h, wait);
		preempt_enable();
		KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == (int)n - 1));
		for_each_online_cpu(cpu) {
			if (cpu < NR_CPUS_KTEST)
				KTEST_EXPECT_EQ(t, atomic_read(&h.count[cpu]), (int)cpu == here ? 0 : 1);
		}

		h = {};
		on_each_cpu(hit, &h, wait);
		KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == (int)n));
		for_each_online_cpu(cpu) {
			if (cpu < NR_CPUS_KTEST)
				KTEST_EXPECT_EQ(t, atomic_read(&h.count[cpu]), 1);
		}
		KTEST_EXPECT_EQ(t, atomic_read(&h.irqs_on), 0);
	}
}

/* A processor goes offline and comes back twice: while it is out calls to
 * it fail and the online count drops; back, it runs calls and work bound
 * to it. */
KTEST(smp_cross, offline_cpu_comes_back_and_runs_work)
{
	static Hits h;
	static WorkProbe w;
	int target = other_online_cpu();
	unsigned int n = num_online_cpus();

	if (!enough_cpus(2) || target < 0 || target == 0)
		KTEST_SKIP(t, "needs an online processor besides the boot one");

	for (int round = 0; round < 2; round++) {
		KTEST_ASSERT_EQ(t, remove_cpu((unsigned int)target), 0);
		KTEST_EXPECT(t, !cpu_online((unsigned int)target));
		KTEST_EXPECT_EQ(t, num_online_cpus(), n - 1);
		KTEST_EXPECT_EQ(t, cpuhp_get_cpu_state((unsigned int)target)->state, CPUHP_OFFLINE);
		h = {};
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, 1), -ENXIO);
		KTEST_EXPECT_EQ(t, atomic_read(&h.total), 0);
		/* Already offline: nothing to do while another processor
		 * stays online; with one left, taking any processor down is
		 * refused before its state is looked at. */
		KTEST_EXPECT_EQ(t, remove_cpu((unsigned int)target), num_online_cpus() > 1 ? 0 : -EBUSY);

		KTEST_ASSERT_EQ(t, add_cpu((unsigned int)target), 0);
		KTEST_EXPECT(t, cpu_online((unsigned int)target));
		KTEST_EXPECT_EQ(t, num_online_cpus(), n);
		KTEST_EXPECT_EQ(t, cpuhp_get_cpu_state((unsigned int)target)->state, CPUHP_ONLINE);
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, 1), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1);

		w.ran_on = -1;
		INIT_WORK(&w.work, work_probe);
		KTEST_EXPECT(t, schedule_work_on(target, &w.work));
		flush_work(&w.work);
		KTEST_EXPECT_EQ(t, w.ran_on, target);
	}
}

/* The last online processor cannot go, and a processor that is not
 * possible cannot come. */
KTEST(smp_cross, refused_requests)
{
	KTEST_EXPECT_EQ(t, add_cpu(nr_cpu_ids), -EINVAL);
	/* Already online: nothing to do. */
	KTEST_EXPECT_EQ(t, add_cpu((unsigned int)raw_smp_processor_id()), 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, remove_cpu((unsigned int)raw_smp_processor_id()), -EBUSY);
}
