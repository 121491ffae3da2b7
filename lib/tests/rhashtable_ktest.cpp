// In-kernel tests of resizable hash tables: writers on every processor
// grow and shrink the table through its work item while lookups and walks
// run without locks, and no entry present throughout is ever missed.
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/rhashtable.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

namespace rhashtable_ktest {

struct Obj {
	u32 key;
	struct rhash_head node;
};

constexpr struct rhashtable_params kParams = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(Obj, key),
	.head_offset = offsetof(Obj, node),
	.automatic_shrinking = true,
};

constexpr unsigned int kMaxWorkers = 8;
constexpr unsigned int kKeys = 600;
constexpr unsigned int kStable = 200;
constexpr unsigned int kRounds = 12;
/* Keys from here on belong to the writers, kKeys each. */
constexpr u32 kWriterBase = 1000;

struct Worker {
	struct rhashtable *ht;
	Obj *objs;
	Obj *stable;
	u32 base;
	long missed;
	long wrong;
	long failed;
	atomic_t *running;
	const bool *stop;
};

static bool find(struct rhashtable *ht, const Obj *o)
{
	return rhashtable_lookup_fast(ht, &o->key, kParams) == o;
}

static int writer(void *arg)
{
	Worker *w = (Worker *)arg;

	/* At least kRounds rounds, and on until the walks have run across
	 * resizes: on a loaded host a fixed number of rounds could all pass
	 * while the walking thread waited for its processor. */
	for (unsigned int round = 0; round < kRounds || !READ_ONCE(*w->stop); round++) {
		for (unsigned int i = 0; i < kKeys; i++) {
			w->objs[i].key = w->base + i;
			if (rhashtable_lookup_insert_fast(w->ht, &w->objs[i].node, kParams))
				w->failed++;
			/* The stable entries must be found at every moment. */
			if (!find(w->ht, &w->stable[i % kStable]))
				w->missed++;
			if (i % 64 == 0)
				cond_resched();
		}
		for (unsigned int i = 0; i < kKeys; i++) {
			if (!find(w->ht, &w->objs[i]))
				w->wrong++;
		}
		for (unsigned int i = 0; i < kKeys; i++) {
			if (rhashtable_remove_fast(w->ht, &w->objs[i].node, kParams))
				w->failed++;
			if (!find(w->ht, &w->stable[i % kStable]))
				w->missed++;
			if (i % 64 == 0)
				cond_resched();
		}
	}
	atomic_dec(w->running);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* One walk: how many stable entries it did not return. */
static unsigned int walk_misses(struct rhashtable *ht, const Obj *stable)
{
	static bool seen[kStable];
	struct rhashtable_iter iter;
	unsigned int missing = 0, since_stop = 0;
	void *o;

	memset(seen, 0, sizeof(seen));
	rhashtable_walk_enter(ht, &iter);
	rhashtable_walk_start(&iter);
	while ((o = rhashtable_walk_next(&iter))) {
		if (IS_ERR(o))
			continue;
		u32 key = ((Obj *)o)->key;
		bool is_stable = key < kStable && (Obj *)o == &stable[key];

		if (is_stable)
			seen[key] = true;
		/* Let the writers move entries under the walk. A stopped walk
		 * finds its place again by the entry it holds; were that one
		 * removed meanwhile, the next one of its bucket could be
		 * passed over, so it stops only on entries that stay. */
		if (++since_stop >= 32 && is_stable) {
			since_stop = 0;
			rhashtable_walk_stop(&iter);
			cond_resched();
			rhashtable_walk_start(&iter);
		}
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	for (bool s : seen)
		missing += !s;
	return missing;
}

KTEST(rhashtable, lookups_and_walks_miss_nothing_while_writers_resize)
{
	static struct rhashtable ht;
	static Worker workers[kMaxWorkers];
	struct task_struct *tasks[kMaxWorkers] = {};
	atomic_t running = ATOMIC_INIT(0);
	Obj *stable = (Obj *)kcalloc(kStable, sizeof(Obj), GFP_KERNEL);
	Obj *objs = (Obj *)kcalloc(kMaxWorkers * kKeys, sizeof(Obj), GFP_KERNEL);
	unsigned int cpu, n = 0, walks = 0, walk_missed = 0;
	static bool stop;

	KTEST_ASSERT(t, stable && objs);
	KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &kParams), 0);
	for (u32 i = 0; i < kStable; i++) {
		stable[i].key = i;
		KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &stable[i].node, kParams), 0);
	}
	/* The growth the stable entries asked for is over before the walks. */
	flush_work(&ht.run_work);
	for_each_online_cpu(cpu) {
		if (n == kMaxWorkers)
			break;
		workers[n] = Worker{&ht, objs + n * kKeys, stable, kWriterBase + n * kKeys, 0, 0, 0, &running, &stop};
		tasks[n] = kthread_create_on_node(writer, &workers[n], NUMA_NO_NODE, "rht_ktest/%u", n);
		KTEST_ASSERT(t, !IS_ERR(tasks[n]));
		kthread_bind(tasks[n], cpu);
		atomic_inc(&running);
		n++;
	}
	/* Tables seen between walks; compared as addresses only. */
	struct bucket_table *last = rcu_access_pointer(ht.tbl);
	unsigned int tables = 1;
	unsigned long deadline = jiffies + 120 * HZ;
	WRITE_ONCE(stop, false);
	for (unsigned int i = 0; i < n; i++)
		wake_up_process(tasks[i]);
	while (atomic_read(&running)) {
		walk_missed += walk_misses(&ht, stable);
		walks++;
		if (rcu_access_pointer(ht.tbl) != last) {
			last = rcu_access_pointer(ht.tbl);
			tables++;
		}
		/* The table seen replaced twice between walks: the writers may
		 * stop. The deadline only bounds a run that fails below. */
		if (tables > 2 || time_after(jiffies, deadline))
			WRITE_ONCE(stop, true);
		schedule_timeout_uninterruptible(1);
	}
	long missed = 0, wrong = 0, failed = 0;
	for (unsigned int i = 0; i < n; i++) {
		kthread_stop(tasks[i]);
		missed += workers[i].missed;
		wrong += workers[i].wrong;
		failed += workers[i].failed;
	}
	KTEST_EXPECT_EQ(t, missed, 0L);
	KTEST_EXPECT_EQ(t, wrong, 0L);
	KTEST_EXPECT_EQ(t, failed, 0L);
	KTEST_EXPECT(t, walks > 0);
	/* The walks did run across resizes. */
	KTEST_EXPECT(t, tables > 1u);
	KTEST_EXPECT_EQ(t, walk_missed, 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), (int)kStable);
	/* Once the work item is done, the load has shrunk the table again. */
	flush_work(&ht.run_work);
	KTEST_EXPECT_EQ(t, walk_misses(&ht, stable), 0u);
	KTEST_EXPECT(t, ht.tbl->size <= 1024);
	rhashtable_destroy(&ht);
	kfree(objs);
	kfree(stable);
}

} // namespace rhashtable_ktest
