// Tag queues on real processors: threads on every processor taking and
// freeing tags never hold one tag twice and leave the map empty; a thread
// that sleeps for a tag when the map is full is woken by the batch of
// frees that makes one wake-up, and only then.
#include <korvu/atomic.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/numa.h>
#include <korvu/sbitmap.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

namespace sbitmap_ktest {

constexpr unsigned int kDepth = 24;
constexpr int kRounds = 3000;

struct Shared {
	struct sbitmap_queue q;
	atomic_t owner[kDepth];
	atomic_t twice;
	atomic_t done;
};

static int take_and_free(void *arg)
{
	Shared *s = (Shared *)arg;
	for (int i = 0; i < kRounds; i++) {
		int tag = __sbitmap_queue_get(&s->q);
		if (tag < 0) {
			cond_resched();
			continue;
		}
		if (atomic_xchg(&s->owner[tag], 1) != 0)
			atomic_inc(&s->twice);
		atomic_set(&s->owner[tag], 0);
		sbitmap_queue_clear(&s->q, tag, raw_smp_processor_id());
	}
	atomic_inc(&s->done);
	return 0;
}

KTEST(sbitmap, threads_on_every_processor_never_share_a_tag)
{
	static Shared s;
	unsigned int cpu;
	int threads = 0;

	KTEST_ASSERT_EQ(t, sbitmap_queue_init_node(&s.q, kDepth, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	atomic_set(&s.twice, 0);
	atomic_set(&s.done, 0);
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct task_struct *k = kthread_create_on_cpu(take_and_free, &s, cpu, "sbq_hammer/%u");
		KTEST_ASSERT(t, !IS_ERR(k));
		wake_up_process(k);
		threads++;
	}
	while (atomic_read(&s.done) < threads)
		msleep(10);
	cpus_read_unlock();
	KTEST_EXPECT_EQ(t, atomic_read(&s.twice), 0);
	KTEST_EXPECT_EQ(t, sbitmap_weight(&s.q.sb), 0u);
	sbitmap_queue_free(&s.q);
}

struct Waiter {
	struct sbitmap_queue *q;
	int tag;
	atomic_t state; /* 1 asleep, 2 got a tag */
};

static int wait_for_tag(void *arg)
{
	Waiter *w = (Waiter *)arg;
	struct sbq_wait_state *ws = &w->q->ws[0];
	struct sbq_wait wait = {nullptr, {}};

	init_wait_entry(&wait.wait, 0);
	wait.wait.func = autoremove_wake_function;
	for (;;) {
		sbitmap_prepare_to_wait(w->q, ws, &wait, TASK_UNINTERRUPTIBLE);
		w->tag = __sbitmap_queue_get(w->q);
		if (w->tag >= 0)
			break;
		atomic_set(&w->state, 1);
		schedule();
	}
	sbitmap_finish_wait(w->q, ws, &wait);
	atomic_set(&w->state, 2);
	return 0;
}

KTEST(sbitmap, a_sleeper_wakes_when_a_batch_of_tags_is_freed)
{
	static struct sbitmap_queue q;
	static Waiter w;

	KTEST_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	KTEST_ASSERT_EQ(t, q.wake_batch, 8u);
	for (int i = 0; i < 64; i++)
		KTEST_ASSERT_EQ(t, __sbitmap_queue_get(&q) >= 0, true);
	w.q = &q;
	w.tag = -1;
	atomic_set(&w.state, 0);
	struct task_struct *k = kthread_run(wait_for_tag, &w, "sbq_waiter");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (atomic_read(&w.state) != 1)
		msleep(1);
	/* Seven frees make no batch: the sleeper stays asleep. */
	for (int i = 0; i < 7; i++)
		sbitmap_queue_clear(&q, i, raw_smp_processor_id());
	msleep(50);
	KTEST_EXPECT_EQ(t, atomic_read(&w.state), 1);
	sbitmap_queue_clear(&q, 7, raw_smp_processor_id());
	for (int i = 0; i < 1000 && atomic_read(&w.state) != 2; i++)
		msleep(10);
	KTEST_ASSERT_EQ(t, atomic_read(&w.state), 2);
	KTEST_EXPECT(t, w.tag >= 0 && w.tag < 8);
	KTEST_EXPECT_EQ(t, atomic_read(&q.ws_active), 0);
	sbitmap_queue_free(&q);
}

} // namespace sbitmap_ktest
