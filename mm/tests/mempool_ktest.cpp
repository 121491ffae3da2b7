// In-kernel tests of memory pools with real threads: a caller allowed to
// sleep waits for an element to come back instead of failing.
#include <korvu/completion.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mempool.h>
#include <korvu/slab.h>

namespace mempool_ktest {

/* The allocator serves only while allowed, so the reserve is all there
 * is afterwards. */
static bool allow;
static int element_a, element_b;

static void *alloc_fn(gfp_t gfp, void *data)
{
	if (!allow)
		return nullptr;
	allow = false;
	return &element_a;
}

static void free_fn(void *element, void *data) {}

struct taker {
	mempool_t *pool;
	void *got;
	struct completion done;
};

static int take_fn(void *arg)
{
	struct taker *t = (struct taker *)arg;

	t->got = mempool_alloc_noprof(t->pool, GFP_KERNEL);
	complete(&t->done);
	return 0;
}

} // namespace mempool_ktest

using namespace mempool_ktest;

KTEST(mempool, sleeping_caller_waits_for_a_free)
{
	static struct taker tk;
	struct task_struct *k;
	mempool_t *pool;
	void *first;

	allow = true;
	pool = mempool_create_node_noprof(1, alloc_fn, free_fn, nullptr, GFP_KERNEL, -1);
	KTEST_ASSERT(t, pool != nullptr);
	first = mempool_alloc_noprof(pool, GFP_KERNEL);
	KTEST_EXPECT(t, first == &element_a);
	/* An atomic caller fails at once on the empty reserve. */
	KTEST_EXPECT(t, mempool_alloc_noprof(pool, GFP_ATOMIC) == nullptr);

	tk.pool = pool;
	tk.got = nullptr;
	init_completion(&tk.done);
	k = kthread_run(take_fn, &tk, "pooltaker");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, !completion_done(&tk.done));
	mempool_free(&element_b, pool);
	wait_for_completion(&tk.done);
	KTEST_EXPECT(t, tk.got == &element_b);
	mempool_free(first, pool);
	mempool_destroy(pool);
}

namespace mempool_ktest {

/* Elements from kmalloc while allowed, counted both ways. */
static int resize_allocs, resize_frees;
static bool resize_allow;

static void *count_alloc(gfp_t gfp, void *data)
{
	if (!resize_allow)
		return nullptr;
	resize_allocs++;
	return kmalloc(16, gfp);
}

static void count_free(void *element, void *data)
{
	resize_frees++;
	kfree(element);
}

} // namespace mempool_ktest

/* Growing fills the reserve, shrinking gives the surplus back, and a
 * growth the allocator cannot serve succeeds short, topped up by a free. */
KTEST(mempool, resize_grows_and_shrinks_the_reserve)
{
	resize_allocs = resize_frees = 0;
	resize_allow = true;
	mempool_t *pool = mempool_create_node_noprof(2, count_alloc, count_free, nullptr, GFP_KERNEL, -1);
	KTEST_ASSERT(t, pool != nullptr);
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 5), 0);
	KTEST_EXPECT_EQ(t, pool->min_nr, 5);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 5);
	KTEST_EXPECT_EQ(t, resize_allocs, 5);
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 1), 0);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	KTEST_EXPECT_EQ(t, resize_frees, 4);
	resize_allow = false;
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 3), 0);
	KTEST_EXPECT_EQ(t, pool->min_nr, 3);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	void *e = mempool_alloc_noprof(pool, GFP_KERNEL);
	KTEST_ASSERT(t, e != nullptr);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 0);
	mempool_free(e, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	mempool_destroy(pool);
	KTEST_EXPECT_EQ(t, resize_frees, 5);
}

