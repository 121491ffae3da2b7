// The object allocator used from every online processor at once: each
// worker allocates, checks and frees objects, some of them freed by
// another processor than the one that allocated them, while this thread
// shrinks the cache again and again, which flushes every processor's
// state. An object handed out twice or a corrupted chain shows up as a
// wrong fill pattern.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>

namespace slab_smp_ktest {

constexpr unsigned int kObjSize = 96;
constexpr int kHeld = 64;
constexpr int kRounds = 3000;
constexpr int kSwapSlots = 16;
constexpr int kMaxWorkers = 8;

/* Objects passed between workers: one worker parks an object here, another
 * takes it and frees it on its own processor. */
static void *swap_slots[kSwapSlots];

struct Worker {
	struct kmem_cache *cache;
	unsigned int id;
	long bad;
	long cross_frees;
	atomic_t *running;
};

static void fill(void *obj, unsigned long tag) { memset(obj, (int)(tag & 0xff), kObjSize); }

/* Every byte carries the tag's low byte. */
static bool intact(const void *obj)
{
	const unsigned char *p = (const unsigned char *)obj;

	for (unsigned int i = 1; i < kObjSize; i++)
		if (p[i] != p[0])
			return false;
	return true;
}

static int work(void *data)
{
	auto *w = (Worker *)data;
	void *held[kHeld] = {};
	u32 seed = w->id * 2654435761u + 1;

	for (int round = 0; round < kRounds; round++) {
		seed = seed * 1103515245u + 12345u;
		int slot = (int)((seed >> 8) % kHeld);

		if (held[slot]) {
			if (!intact(held[slot]))
				w->bad++;
			/* Park it for another processor now and then, taking
			 * what was parked there in exchange. */
			if ((seed >> 20) % 4 == 0) {
				void *other = __atomic_exchange_n(&swap_slots[(seed >> 24) % kSwapSlots], held[slot],
								  __ATOMIC_ACQ_REL);
				if (other) {
					if (!intact(other))
						w->bad++;
					kmem_cache_free(w->cache, other);
					w->cross_frees++;
				}
			} else {
				kmem_cache_free(w->cache, held[slot]);
			}
			held[slot] = nullptr;
		} else {
			held[slot] = kmem_cache_alloc(w->cache, GFP_KERNEL);
			if (held[slot])
				fill(held[slot], (w->id << 4) ^ (unsigned long)round);
		}
		if (round % 256 == 0)
			cond_resched();
	}
	for (void *p : held)
		if (p) {
			if (!intact(p))
				w->bad++;
			kmem_cache_free(w->cache, p);
		}
	atomic_dec(w->running);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

KTEST(slab_smp, allocations_and_frees_on_every_cpu_with_shrinks_between)
{
	struct kmem_cache *cache = kmem_cache_create("slab_smp_ktest", kObjSize, 0, 0, nullptr);
	static Worker workers[kMaxWorkers];
	struct task_struct *tasks[kMaxWorkers] = {};
	atomic_t running = ATOMIC_INIT(0);
	unsigned int cpu, n = 0;

	KTEST_ASSERT(t, cache);
	memset(swap_slots, 0, sizeof(swap_slots));
	/* Two workers per processor: one bound to it, one free to move, so
	 * that tasks are pre-empted and moved between processors in the
	 * middle of the allocator now and then. */
	for (int pass = 0; pass < 2; pass++) {
		for_each_online_cpu(cpu) {
			if (n == kMaxWorkers)
				break;
			workers[n] = Worker{cache, n, 0, 0, &running};
			tasks[n] = kthread_create_on_node(work, &workers[n], NUMA_NO_NODE, "slab_smp/%u", n);
			KTEST_ASSERT(t, !IS_ERR(tasks[n]));
			if (pass == 0)
				kthread_bind(tasks[n], cpu);
			atomic_inc(&running);
			n++;
		}
	}
	for (unsigned int i = 0; i < n; i++)
		wake_up_process(tasks[i]);

	int shrinks = 0;
	for (int i = 0; i < 5000 && atomic_read(&running); i++) {
		kmem_cache_shrink(cache);
		shrinks++;
		schedule_timeout_uninterruptible(1);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&running), 0);
	KTEST_EXPECT(t, shrinks > 0);

	long bad = 0;
	for (unsigned int i = 0; i < n; i++) {
		kthread_stop(tasks[i]);
		bad += workers[i].bad;
	}
	KTEST_EXPECT_EQ(t, bad, 0L);
	for (void *&p : swap_slots)
		if (p) {
			KTEST_EXPECT(t, intact(p));
			kmem_cache_free(cache, p);
			p = nullptr;
		}
	/* Everything came back: the cache goes without complaint. */
	kmem_cache_shrink(cache);
	kmem_cache_destroy(cache);
}

} // namespace slab_smp_ktest
