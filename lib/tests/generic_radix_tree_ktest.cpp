// In-kernel test of generic radix trees under racing allocating lookups:
// threads on every processor create overlapping parts of one tree at once
// and must all be handed the same leaves, which lock-free lookups then find.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/generic-radix-tree.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

namespace genradix_ktest {

constexpr int kThreads = 4;
constexpr int kSlots = 3000;

struct Race {
	struct __genradix tree;
	atomic_t started;
	atomic_t done;
	void *got[kThreads][kSlots];
};

struct Arg {
	Race *race;
	int k;
};

static int racer(void *data)
{
	Arg *a = (Arg *)data;
	Race *r = a->race;

	atomic_inc(&r->started);
	/* Start together, without spinning against a racer waiting for this
	 * processor. */
	while (atomic_read(&r->started) < kThreads)
		msleep(1);
	/* Each thread walks the slots from a different place. */
	for (int n = 0; n < kSlots; n++) {
		int i = (n + a->k * (kSlots / kThreads)) % kSlots;

		r->got[a->k][i] = __genradix_ptr_alloc(&r->tree, (size_t)i * 4096 + 8 * a->k, nullptr, GFP_KERNEL);
	}
	atomic_inc(&r->done);
	return 0;
}

KTEST(genradix, racing_allocations_share_one_leaf_per_offset)
{
	Race *r = (Race *)kzalloc(sizeof(*r), GFP_KERNEL);
	Arg args[kThreads];

	KTEST_ASSERT(t, r != nullptr);
	for (int k = 0; k < kThreads; k++) {
		args[k] = {r, k};
		struct task_struct *task = kthread_run(racer, &args[k], "genradix/%d", k);

		KTEST_ASSERT(t, !IS_ERR(task));
	}
	while (atomic_read(&r->done) < kThreads)
		msleep(5);
	int bad = 0;
	for (int i = 0; i < kSlots; i++)
		for (int k = 0; k < kThreads; k++) {
			void *want = (u8 *)r->got[0][i] + 8 * k;

			if (!r->got[k][i] || r->got[k][i] != want ||
			    __genradix_ptr(&r->tree, (size_t)i * 4096 + 8 * k) != want)
				bad++;
		}
	KTEST_EXPECT_EQ(t, bad, 0);
	__genradix_free(&r->tree);
	kfree(r);
}

} // namespace genradix_ktest
