// In-kernel tests of what kernel threads leave behind: threads that borrow
// a fresh address space, touch it and exit must give back every record
// they were made of once their deferred frees have run.
#include <arch/page.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../slab.h"

namespace thread_exit_ktest {

/* The records a thread, its identity and its address space are made of. */
static const char *const record_caches[] = {
	"task_struct", "pid", "cred", "signal_cache", "sighand_cache",
	"mm_struct", "vm_area_struct", "anon_vma", "anon_vma_chain",
};
constexpr unsigned NR_RECORD_CACHES = ARRAY_SIZE(record_caches);

static struct kmem_cache *cache_named(const char *name)
{
	struct kmem_cache *s;

	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			return s;
	return nullptr;
}

/* Objects of s in use: per-CPU slabs are flushed first, so every free
 * object sits on a node's partial list. */
static long objects_in_use(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	struct slab *slab;
	long used = 0;
	int node;

	kmem_cache_shrink(s);
	for_each_kmem_cache_node(s, n, node) {
		spin_lock_irq(&n->list_lock);
		used += atomic_long_read(&n->total_objects);
		list_for_each_entry(slab, &n->partial, slab_list)
			used -= slab->objects - slab->inuse;
		spin_unlock_irq(&n->list_lock);
	}
	return used;
}

struct census {
	int threads;
	unsigned long stack_kb;
	long in_use[NR_RECORD_CACHES];
};

static void fold_vm_stats(struct work_struct *work) { refresh_cpu_vm_stats(false); }

/* Counts after every queued deferred free has run. */
static bool take_census(struct census *c)
{
	/* A deferred free may queue another (a task's last reference drops
	 * its credentials'), which the first barrier does not wait for. */
	rcu_barrier();
	rcu_barrier();
	/* Stacks freed on other processors are counted there first. */
	if (schedule_on_each_cpu(fold_vm_stats))
		return false;
	c->threads = nr_threads;
	c->stack_kb = global_node_page_state(NR_KERNEL_STACK_KB);
	for (unsigned i = 0; i < NR_RECORD_CACHES; i++) {
		struct kmem_cache *s = cache_named(record_caches[i]);

		if (!s)
			return false;
		c->in_use[i] = objects_in_use(s);
	}
	return true;
}

static void touch_a_few_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long addr;
	char c = 1;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	for (unsigned long i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + i * PAGE_SIZE), &c, 1), 0);
}

KTEST(thread_exit, exited_threads_on_fresh_address_spaces_leave_no_records)
{
	struct census before, after;

	/* Enough runs that one record each would stand out of any cache's
	 * slack, and that the deferred frees run in more than one batch. */
	constexpr int RUNS = 100;

	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(touch_a_few_pages, t));
	KTEST_ASSERT(t, take_census(&before));
	for (int i = 0; i < RUNS; i++)
		KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(touch_a_few_pages, t));
	KTEST_ASSERT(t, take_census(&after));

	/* Other processors' worker pools start and end a thread now and
	 * then: a few of slack, where a record left by each run would be a
	 * hundred. */
	constexpr int SLACK = 4;
	KTEST_EXPECT_LE(t, after.threads, before.threads + SLACK);
	KTEST_EXPECT_LE(t, after.stack_kb, before.stack_kb + SLACK * THREAD_SIZE / 1024);
	for (unsigned i = 0; i < NR_RECORD_CACHES; i++) {
		if (after.in_use[i] != before.in_use[i])
			pr_err("thread_exit: %s: %ld objects in use, %ld before\n", record_caches[i],
			       after.in_use[i], before.in_use[i]);
		KTEST_EXPECT_LE(t, after.in_use[i], before.in_use[i] + SLACK);
	}
}

} // namespace thread_exit_ktest
