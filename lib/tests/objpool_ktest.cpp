// In-kernel tests of object pools: the objects' spread over the possible
// processors' rings, the refused sizes, pops that empty this processor's
// ring and go on to the others', pushes back to this processor's ring,
// and the pool's release once the owner and every user are done.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/objpool.h>
#include <korvu/preempt.h>
#include <korvu/smp.h>

namespace objpool_ktest {

// Two ints take 8 bytes, so one can be built in the 12-byte objects of the first test as well as
// in those of sizeof(Obj).
struct Obj {
	int magic;
	int id;
};

// Shared by both initialisers below; a test sets it to 0 before objpool_init so that it counts
// that pool's calls alone.
static int inits;

// The context is a pointer to the int to store as magic. Ids follow the order of the calls, from 0
// after a reset.
static int init_obj(void *obj, void *context)
{
	Obj *o = (Obj *)obj;

	o->magic = *(int *)context;
	o->id = inits++;
	return 0;
}

static int releases;

static int release_pool(struct objpool_head *head, void *context)
{
	releases++;
	return 0;
}

// Counts before comparing, so with inits at 0 two objects succeed and the third call fails.
static int fail_third(void *obj, void *context)
{
	return ++inits == 3 ? -ENOSPC : 0;
}

// Head and last are running positions; their difference is the number of objects waiting in that
// processor's ring.
static uint32_t ring_fill(struct objpool_head *pool, int cpu)
{
	struct objpool_slot *s = pool->cpu_slots[cpu];

	return s->last - s->head;
}

KTEST(objpool, objects_spread_over_the_possible_processors)
{
	struct objpool_head pool;
	int magic = 0x5eed;
	unsigned int cpu;
	int j = 0, n = (int)num_possible_cpus();

	inits = 0;
	KTEST_ASSERT_EQ(t, objpool_init(&pool, 10, 12, GFP_KERNEL, &magic, init_obj, release_pool), 0);
	KTEST_EXPECT_EQ(t, pool.nr_objs, 10);
	KTEST_EXPECT_EQ(t, pool.capacity, 16);
	// The 12 bytes asked for come out as 16, and the 10 objects get a capacity of 16.
	KTEST_EXPECT_EQ(t, pool.obj_size, 16);
	KTEST_EXPECT_EQ(t, inits, 10);
	// One reference for each of the 10 objects and one for the owner.
	KTEST_EXPECT_EQ(t, refcount_read(&pool.ref), 11u);
	/* With four possible processors: 3, 3, 2 and 2. */
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, ring_fill(&pool, (int)cpu), (uint32_t)(10 / n + (j < 10 % n)));
		// Every ring has room for the pool's whole capacity, so a single processor can take back
		// all the objects.
		KTEST_EXPECT_EQ(t, pool.cpu_slots[cpu]->mask, 15u);
		j++;
	}
	releases = 0;
	// No object is out, so this drops all 11 references and the release runs before it returns.
	objpool_fini(&pool);
	KTEST_EXPECT_EQ(t, releases, 1);
}

KTEST(objpool, bad_sizes_and_failed_set_up)
{
	struct objpool_head pool;
	struct {
		// Each pair breaks one limit: no objects, a negative count, one above 1 << 24, no size,
		// one byte above 65536.
		int nr, size;
	} bad[] = {{0, 8}, {-1, 8}, {(1 << 24) + 1, 8}, {4, 0}, {4, 65537}};

	for (auto &b : bad)
		KTEST_EXPECT_EQ(t, objpool_init(&pool, b.nr, b.size, GFP_KERNEL, nullptr, nullptr, nullptr), -EINVAL);
	/* The largest object is accepted. */
	KTEST_ASSERT_EQ(t, objpool_init(&pool, 2, 65536, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	objpool_fini(&pool);
	/* A failing initialiser's error comes back and nothing is kept. */
	inits = 0;
	releases = 0;
	KTEST_EXPECT_EQ(t, objpool_init(&pool, 8, 8, GFP_KERNEL, nullptr, fail_third, release_pool), -ENOSPC);
	KTEST_EXPECT(t, pool.cpu_slots == nullptr);
	KTEST_EXPECT_EQ(t, releases, 0);
	/* An atomic pool takes its slots from the object allocator. */
	KTEST_ASSERT_EQ(t, objpool_init(&pool, 8, 8, GFP_ATOMIC, nullptr, nullptr, nullptr), 0);
	objpool_fini(&pool);
}

KTEST(objpool, pops_go_on_to_other_processors_and_pushes_stay_here)
{
	struct objpool_head pool;
	int magic = 7;
	void *got[10];
	int n = 0;

	inits = 0;
	KTEST_ASSERT_EQ(t, objpool_init(&pool, 10, sizeof(Obj), GFP_KERNEL, &magic, init_obj, nullptr), 0);
	// Keeps the test on one processor, so that here, the pops and the pushes all concern the same
	// ring.
	preempt_disable();
	int here = (int)raw_smp_processor_id();
	uint32_t mine = ring_fill(&pool, here);
	void *obj;

	// The pop comes before the bound: an eleventh call must return null to end the loop, and an
	// unexpected eleventh object would stop it before got overflows.
	while ((obj = objpool_pop(&pool)) && n < 10)
		got[n++] = obj;
	uint32_t left_here = ring_fill(&pool, here);
	int pushed = 0;

	for (int i = 0; i < n; i++)
		pushed += objpool_push(got[i], &pool) == 0;
	uint32_t back_here = ring_fill(&pool, here);
	preempt_enable();

	KTEST_EXPECT_EQ(t, n, 10);
	KTEST_EXPECT(t, obj == nullptr);
	// Some objects began in other rings, so emptying the pool had to reach them. This needs a
	// second possible processor.
	KTEST_EXPECT(t, mine < 10u);
	KTEST_EXPECT_EQ(t, left_here, 0u);
	KTEST_EXPECT_EQ(t, pushed, 10);
	KTEST_EXPECT_EQ(t, back_here, 10u);
	bool distinct = true;
	for (int i = 0; i < n; i++) {
		KTEST_EXPECT_EQ(t, ((Obj *)got[i])->magic, 7);
		for (int k = 0; k < i; k++)
			distinct &= got[k] != got[i];
	}
	KTEST_EXPECT(t, distinct);
	objpool_fini(&pool);
}

KTEST(objpool, users_keep_the_pool_until_they_drop)
{
	struct objpool_head pool;

	releases = 0;
	KTEST_ASSERT_EQ(t, objpool_init(&pool, 6, 8, GFP_KERNEL, nullptr, nullptr, release_pool), 0);
	void *a = objpool_pop(&pool), *b = objpool_pop(&pool);

	KTEST_ASSERT(t, a && b);
	objpool_fini(&pool);
	// Of 7 references, the owner's and those of the 4 objects still in the rings are gone; a and b
	// hold the last two.
	KTEST_EXPECT_EQ(t, refcount_read(&pool.ref), 2u);
	KTEST_EXPECT_EQ(t, releases, 0);
	KTEST_EXPECT_EQ(t, objpool_drop(nullptr, &pool), -EINVAL);
	KTEST_EXPECT_EQ(t, objpool_drop(a, nullptr), -EINVAL);
	// The refused calls above took no reference: this drop leaves one, reported as -EAGAIN, and
	// the next reaches zero and releases.
	KTEST_EXPECT_EQ(t, objpool_drop(a, &pool), -EAGAIN);
	KTEST_EXPECT_EQ(t, releases, 0);
	KTEST_EXPECT_EQ(t, objpool_drop(b, &pool), 0);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT(t, pool.cpu_slots == nullptr);
}

} // namespace objpool_ktest
