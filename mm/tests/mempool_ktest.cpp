// In-kernel tests of memory pools with real threads: a caller allowed to
// sleep waits for an element to come back instead of failing.
#include <korvu/completion.h>
#include <korvu/errno.h>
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


namespace mempool_ktest {

/* A backing allocator over a fixed set, counting what it hands out and
 * takes back; it fails once fail_after elements are out. */
struct Backing {
	int out, freed, fail_after;
	int slots[8];
	int next;
};

static void *backing_alloc(gfp_t gfp, void *data)
{
	auto *b = (Backing *)data;

	if (b->out >= b->fail_after || b->next >= 8)
		return nullptr;
	b->out++;
	return &b->slots[b->next++];
}

static void backing_free(void *element, void *data)
{
	auto *b = (Backing *)data;

	b->out--;
	b->freed++;
}

} // namespace mempool_ktest

/* A pool embedded in another record: set up with its reserve, and torn
 * down through the callbacks with the record kept. A set-up whose
 * allocator fails midway gives back what it got. */
KTEST(mempool, embedded_pool_init_and_exit)
{
	struct {
		int before;
		mempool_t pool;
		int after;
	} holder = {7, {}, 9};
	Backing b = {0, 0, 8, {}, 0};

	KTEST_ASSERT_EQ(t, mempool_init_noprof(&holder.pool, 3, backing_alloc, backing_free, &b), 0);
	KTEST_EXPECT_EQ(t, holder.pool.curr_nr, 3);
	KTEST_EXPECT_EQ(t, b.out, 3);
	mempool_exit(&holder.pool);
	KTEST_EXPECT_EQ(t, b.out, 0);
	KTEST_EXPECT_EQ(t, b.freed, 3);
	KTEST_EXPECT(t, holder.pool.elements == nullptr);
	KTEST_EXPECT_EQ(t, holder.before + holder.after, 16);

	Backing short_b = {0, 0, 2, {}, 0};

	KTEST_EXPECT_EQ(t, mempool_init_node(&holder.pool, 4, backing_alloc, backing_free, &short_b, GFP_KERNEL, 0),
			-ENOMEM);
	KTEST_EXPECT_EQ(t, short_b.out, 0);
	KTEST_EXPECT_EQ(t, short_b.freed, 2);
}

/* The reserve-only allocation never asks the allocator: an empty reserve
 * gives NULL even with memory to spare. */
KTEST(mempool, preallocated_takes_from_the_reserve_only)
{
	Backing b = {0, 0, 8, {}, 0};
	mempool_t pool;

	KTEST_ASSERT_EQ(t, mempool_init_noprof(&pool, 2, backing_alloc, backing_free, &b), 0);
	void *x = mempool_alloc_preallocated(&pool);
	void *y = mempool_alloc_preallocated(&pool);

	KTEST_EXPECT(t, x && y && x != y);
	KTEST_EXPECT_EQ(t, b.out, 2);
	KTEST_EXPECT(t, mempool_alloc_preallocated(&pool) == nullptr);
	KTEST_EXPECT_EQ(t, b.out, 2);
	/* A caller that may not sleep gets one from the allocator instead. */
	void *z = mempool_alloc_noprof(&pool, GFP_ATOMIC);

	KTEST_EXPECT(t, z != nullptr);
	KTEST_EXPECT_EQ(t, b.out, 3);
	mempool_free(x, &pool);
	mempool_free(y, &pool);
	/* The reserve is full again: this one goes back to the allocator. */
	mempool_free(z, &pool);
	KTEST_EXPECT_EQ(t, b.freed, 1);
	mempool_exit(&pool);
	KTEST_EXPECT_EQ(t, b.out, 0);
}
