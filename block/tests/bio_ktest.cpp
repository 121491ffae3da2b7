// Bios in the running kernel: the file-system bio set exists from start-up,
// and each processor recycles small bios through its own cache.
#include <korvu/bio.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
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
	KTEST_EXPECT_EQ(t, big->bi_max_vecs, 256);
	bio_put(big);

	preempt_disable();
	unsigned int cpu = smp_processor_id();
	struct bio *a = bio_alloc(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_ATOMIC);
	KTEST_ASSERT(t, a != nullptr);
	unsigned int before = this_cpu_ptr(fs_bio_set.cache)->nr;
	bio_put(a);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(fs_bio_set.cache)->nr, before + 1);
	struct bio *b = bio_alloc(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_ATOMIC);
	KTEST_EXPECT(t, b == a);
	preempt_enable();
	bio_put(b);

	/* Another processor's cache is its own. */
	unsigned int other;
	for_each_online_cpu(other) {
		if (other == cpu)
			continue;
		unsigned int nr = ~0u;
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)other, peek_cache, &nr, 1), 0);
		KTEST_EXPECT(t, nr != ~0u);
		break;
	}
}

} // namespace bio_ktest
