// Pid sets: the 30-bit bound, order of the walk across chunks, chunks
// going back to their caches when emptied, and setting failing once the
// caches are dry while the refill cannot run.
#include <korvu/irqflags.h>
#include <korvu/trace_pid.h>

#include <gtest/gtest.h>

namespace pid_list_test {

/* Runs the queued refills, as the interrupt would; before freeing a list
 * nothing of it may stay queued. */
static void run_irq_work()
{
	unsigned long flags;
	local_irq_save(flags);
	irq_work_run();
	local_irq_restore(flags);
}

static void free_list(struct trace_pid_list *l)
{
	run_irq_work();
	trace_pid_list_free(l);
}

TEST(PidList, BoundsAndWalk)
{
	struct trace_pid_list *l = trace_pid_list_alloc();
	ASSERT_NE(l, nullptr);
	unsigned int next;
	EXPECT_EQ(trace_pid_list_first(l, &next), -1);
	EXPECT_EQ(trace_pid_list_set(l, 0x3fffffff), 0);
	EXPECT_EQ(trace_pid_list_set(l, 0x40000000), -EINVAL);
	EXPECT_FALSE(trace_pid_list_is_set(l, 0x40000000));
	EXPECT_EQ(trace_pid_list_set(l, 5), 0);
	EXPECT_EQ(trace_pid_list_set(l, 70000), 0);
	EXPECT_TRUE(trace_pid_list_is_set(l, 70000));
	EXPECT_FALSE(trace_pid_list_is_set(l, 70001));
	EXPECT_EQ(trace_pid_list_next(l, 6, &next), 0);
	EXPECT_EQ(next, 70000u);
	EXPECT_EQ(trace_pid_list_next(l, 70001, &next), 0);
	EXPECT_EQ(next, 0x3fffffffu);
	EXPECT_EQ(trace_pid_list_first(l, &next), 0);
	EXPECT_EQ(next, 5u);
	EXPECT_EQ(trace_pid_list_set(nullptr, 1), -ENODEV);
	EXPECT_EQ(trace_pid_list_next(nullptr, 1, &next), -ENODEV);
	EXPECT_FALSE(trace_pid_list_is_set(nullptr, 1));
	free_list(l);
	trace_pid_list_free(nullptr);
}

TEST(PidList, EmptiedChunksReturnToTheirCaches)
{
	struct trace_pid_list *l = trace_pid_list_alloc();
	ASSERT_EQ(l->free_upper_chunks, 6);
	ASSERT_EQ(l->free_lower_chunks, 6);
	ASSERT_EQ(trace_pid_list_set(l, 1u << 22), 0);
	ASSERT_EQ(trace_pid_list_set(l, (1u << 22) + 1), 0);
	int upper = l->free_upper_chunks, lower = l->free_lower_chunks;
	EXPECT_EQ(trace_pid_list_clear(l, 1u << 22), 0);
	EXPECT_EQ(l->free_lower_chunks, lower);
	EXPECT_EQ(trace_pid_list_clear(l, (1u << 22) + 1), 0);
	EXPECT_EQ(l->free_upper_chunks, upper + 1);
	EXPECT_EQ(l->free_lower_chunks, lower + 1);
	EXPECT_EQ(trace_pid_list_clear(l, 12345), 0);
	free_list(l);
}

TEST(PidList, SettingNeedsACachedChunk)
{
	struct trace_pid_list *l = trace_pid_list_alloc();
	/* Keep the refill from running: a chunk comes only from the cache. */
	l->refill_irqwork.func = [](struct irq_work *) {};
	int ok = 0, nomem = 0;
	for (unsigned int i = 0; i < 8; i++) {
		int r = trace_pid_list_set(l, i << 14);
		ok += r == 0;
		nomem += r == -ENOMEM;
	}
	EXPECT_EQ(ok, 6);
	EXPECT_EQ(nomem, 2);
	/* The refill tops both caches up to six again. */
	run_irq_work();
	l->refill_irqwork.func = pid_list_refill_irq;
	pid_list_refill_irq(&l->refill_irqwork);
	EXPECT_EQ(l->free_lower_chunks, 6);
	EXPECT_EQ(l->free_upper_chunks, 6);
	/* A refill of full caches changes nothing. */
	pid_list_refill_irq(&l->refill_irqwork);
	EXPECT_EQ(l->free_lower_chunks, 6);
	EXPECT_EQ(l->free_upper_chunks, 6);
	EXPECT_EQ(trace_pid_list_set(l, 7u << 14), 0);
	EXPECT_TRUE(trace_pid_list_is_set(l, 7u << 14));
	free_list(l);
}

} // namespace pid_list_test
