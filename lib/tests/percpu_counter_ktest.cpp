// In-kernel tests of per-CPU counters across real processors: changes stay
// in each processor's slot until its batch is reached, the shared count is
// then within batch per online processor of the exact sum, concurrent
// changes from threads and interrupts on every processor add up exactly,
// and a processor taken offline leaves its slots in every counter's count.
#include <korvu/atomic.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

namespace percpu_counter_ktest {

struct Add {
	struct percpu_counter *fbc;
	s64 amount;
	s32 batch;
};

/* Runs on the target processor, in its call interrupt. */
static void add_here(void *arg)
{
	Add *a = (Add *)arg;

	percpu_counter_add_batch(a->fbc, a->amount, a->batch);
}

static s32 slot_of(struct percpu_counter *fbc, unsigned int cpu) { return *per_cpu_ptr(fbc->counters, cpu); }

static s64 abs64(s64 v) { return v < 0 ? -v : v; }

KTEST(percpu_counter, each_processor_keeps_its_changes_until_its_batch)
{
	struct percpu_counter c;
	unsigned int cpu, n = num_online_cpus();
	Add below = {&c, 15, 16};

	KTEST_ASSERT_EQ(t, percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	cpus_read_lock();
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, add_here, &below, 1), 0);
	/* Nothing reached the shared count: every change waits in a slot. */
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c), 0);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, slot_of(&c, cpu), 15);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), 15 * (s64)n);
	KTEST_EXPECT(t, abs64(percpu_counter_sum(&c) - percpu_counter_read(&c)) <= 16 * (s64)n);

	/* One more on the first processor reaches its batch: that slot, and
	 * only that one, folds. */
	unsigned int first = cpumask_first(cpu_online_mask);
	Add one = {&c, 1, 16};
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)first, add_here, &one, 1), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c), 16);
	KTEST_EXPECT_EQ(t, slot_of(&c, first), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), 15 * (s64)n + 1);
	cpus_read_unlock();
	percpu_counter_destroy(&c);
}

/* Threads on every processor add while the test sends every processor
 * call interrupts that subtract: the sum is exact, whatever interleaving
 * the slots saw. */
struct Hammer {
	struct percpu_counter *fbc;
	atomic_t done;
};

constexpr int kThreadAdds = 20000;
constexpr int kIrqRounds = 500;

static int hammer_thread(void *arg)
{
	Hammer *h = (Hammer *)arg;

	for (int i = 0; i < kThreadAdds; i++) {
		percpu_counter_add_batch(h->fbc, 1, 8);
		if (!(i % 1000))
			cond_resched();
	}
	atomic_inc(&h->done);
	return 0;
}

KTEST(percpu_counter, concurrent_changes_from_threads_and_interrupts_add_up)
{
	struct percpu_counter c;
	Hammer h = {&c, ATOMIC_INIT(0)};
	Add minus = {&c, -1, 8};
	unsigned int cpu;
	int threads = 0;

	KTEST_ASSERT_EQ(t, percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	cpus_read_lock();
	unsigned int n = num_online_cpus();
	for_each_online_cpu(cpu) {
		struct task_struct *k = kthread_create_on_cpu(hammer_thread, &h, cpu, "pcc_hammer/%u");

		KTEST_ASSERT(t, !IS_ERR(k));
		wake_up_process(k);
		threads++;
	}
	for (int i = 0; i < kIrqRounds; i++)
		on_each_cpu(add_here, &minus, 1);
	while (atomic_read(&h.done) < threads)
		msleep(10);
	cpus_read_unlock();

	s64 expect = (s64)threads * kThreadAdds - (s64)kIrqRounds * n;
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c), expect);
	KTEST_EXPECT(t, abs64(percpu_counter_read(&c) - expect) < 8 * (s64)n);
	percpu_counter_destroy(&c);
}

KTEST(percpu_counter, a_processor_going_offline_leaves_its_slots_in_every_count)
{
	struct percpu_counter c[2];
	unsigned int here = raw_smp_processor_id(), cpu;
	int victim = -1;

	for_each_online_cpu(cpu) {
		if (cpu != here)
			victim = (int)cpu;
	}
	if (victim < 0)
		KTEST_SKIP(t, "needs a second online processor");
	KTEST_ASSERT_EQ(t, percpu_counter_init_many(c, 100, GFP_KERNEL, 2), 0);
	Add a0 = {&c[0], 7, 32}, a1 = {&c[1], -5, 32};
	KTEST_ASSERT_EQ(t, smp_call_function_single(victim, add_here, &a0, 1), 0);
	KTEST_ASSERT_EQ(t, smp_call_function_single(victim, add_here, &a1, 1), 0);
	KTEST_EXPECT_EQ(t, slot_of(&c[0], (unsigned int)victim), 7);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c[0]), 100);

	unsigned int n = num_online_cpus();
	KTEST_ASSERT_EQ(t, remove_cpu((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c[0]), 107);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&c[1]), 95);
	KTEST_EXPECT_EQ(t, slot_of(&c[0], (unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, slot_of(&c[1], (unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c[0]), 107);
	KTEST_EXPECT_EQ(t, percpu_counter_batch, (int)((n - 1) * 2 > 32 ? (n - 1) * 2 : 32));

	KTEST_ASSERT_EQ(t, add_cpu((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_batch, (int)(n * 2 > 32 ? n * 2 : 32));
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&c[1]), 95);
	percpu_counter_destroy_many(c, 2);
}

} // namespace percpu_counter_ktest
