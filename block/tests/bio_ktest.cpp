// Bios in the running kernel: the file-system bio set exists from start-up,
// and each processor recycles small bios through its own cache.
#include <korvu/bio.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/smp.h>

namespace bio_ktest {

/* Reads the cache count of the processor it runs on. */
static void peek_cache(void *arg)
{
	unsigned int *nr = (unsigned int *)arg;
	*nr = this_cpu_ptr(fs_bio_set.cache)->nr;
}

KTEST(bio, file_system_set_is_ready_and_recycles_per_processor)
{
	KTEST_ASSERT(t, fs_bio_set.bio_pool != nullptr);
	KTEST_ASSERT(t, fs_bio_set.bvec_pool != nullptr);
	KTEST_ASSERT(t, fs_bio_set.cache != nullptr);

	struct bio *big = bio_alloc(nullptr, 200, REQ_OP_WRITE, GFP_KERNEL);
	KTEST_ASSERT(t, big != nullptr);
	// A request for 200 vectors is rounded up to the 256-entry table.
	KTEST_EXPECT_EQ(t, big->bi_max_vecs, 256);
	bio_put(big);

	// Both puts and allocations must meet the same processor's cache, so the task may not migrate
	// until the comparison is done. Sleeping is ruled out meanwhile, hence GFP_ATOMIC.
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	struct bio *a = bio_alloc(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_ATOMIC);
	KTEST_ASSERT(t, a != nullptr);
	// Read after the allocation, which may itself have taken a bio out of the cache.
	unsigned int before = this_cpu_ptr(fs_bio_set.cache)->nr;
	bio_put(a);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(fs_bio_set.cache)->nr, before + 1);
	struct bio *b = bio_alloc(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_ATOMIC);
	// The cache works as a stack: the bio put last comes out first.
	KTEST_EXPECT(t, b == a);
	preempt_enable();
	bio_put(b);

	/* Another processor's cache is its own. */
	unsigned int other;
	for_each_online_cpu(other) {
		if (other == cpu)
			continue;
		// A mark that peek_cache overwrites. The final argument of the call makes it wait, so the
		// value is settled when it returns.
		unsigned int nr = ~0u;
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)other, peek_cache, &nr, 1), 0);
		KTEST_EXPECT(t, nr != ~0u);
		break;
	}
}

} // namespace bio_ktest

namespace bio_ktest {

struct Fill {
	struct bio_set *bs;
	atomic_t done;
};

static int fill_cache(void *arg)
{
	Fill *f = (Fill *)arg;
	struct bio *b[3];
	// All three are held at once before any is put; putting each straight away would recycle a
	// single bio and leave a count of 1.
	for (auto &x : b)
		x = bio_alloc_bioset(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, f->bs);
	for (auto &x : b)
		if (x)
			bio_put(x);
	// Set last, so the waiting test sees the flag after the puts are done.
	atomic_set(&f->done, 1);
	return 0;
}

KTEST(bio, a_processor_going_offline_empties_its_cache)
{
	static struct bio_set bs;
	unsigned int here = raw_smp_processor_id(), cpu;
	int victim = -1;

	for_each_online_cpu(cpu) {
		if (cpu != here)
			victim = (int)cpu;
	}
	if (victim < 0)
		KTEST_SKIP(t, "needs a second online processor");
	KTEST_ASSERT_EQ(t, bioset_init(&bs, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE), 0);
	static Fill f;
	f.bs = &bs;
	atomic_set(&f.done, 0);
	struct task_struct *k = kthread_create_on_cpu(fill_cache, &f, (unsigned int)victim, "bio_fill/%u");
	KTEST_ASSERT(t, !IS_ERR(k));
	wake_up_process(k);
	while (!atomic_read(&f.done))
		msleep(1);
	msleep(10); /* let the thread leave the processor */
	// The pointer is taken while the processor is online and read again after its removal, to see
	// the cache drained.
	struct bio_alloc_cache *cache = per_cpu_ptr(bs.cache, (unsigned int)victim);
	KTEST_EXPECT_EQ(t, cache->nr, 3u);

	KTEST_ASSERT_EQ(t, remove_cpu((unsigned int)victim), 0);
	KTEST_EXPECT_EQ(t, cache->nr, 0u);
	KTEST_EXPECT(t, cache->free_list == nullptr);
	KTEST_EXPECT_EQ(t, bs.bio_pool->curr_nr, 2);
	// Brings the processor back, so the tests that follow find it online.
	KTEST_ASSERT_EQ(t, add_cpu((unsigned int)victim), 0);
	bioset_exit(&bs);
}

} // namespace bio_ktest
