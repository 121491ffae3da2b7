// In-kernel tests of the lock-order checker on the machine: two static
// spinning locks taken in both orders by two threads are reported once,
// two sleeping locks as well, and an order kept consistently, a trylock
// and a subclass are not reported. The locks of freed memory are
// forgotten whichever way the memory goes back: the slab, the page
// allocator, vfree, and vfree from an interrupt (deferred to a worker).
// The reports are provoked on purpose: each case says how many it
// expects (an unexpected one fails it).
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/lockdep.h>
#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/vmalloc.h>

namespace lockdep_ktest {

static DEFINE_SPINLOCK(first_lock);
static DEFINE_SPINLOCK(second_lock);
static DEFINE_MUTEX(outer_mutex);
static DECLARE_RWSEM(inner_sem);

struct ThreadCall {
	void (*fn)(void);
	struct completion done;
};

static int thread_call(void *arg)
{
	ThreadCall *c = (ThreadCall *)arg;

	c->fn();
	complete(&c->done);
	return 0;
}

/* Runs fn in a kernel thread of its own and waits for it. */
static bool in_thread(void (*fn)(void))
{
	ThreadCall c = {fn, {}};

	init_completion(&c.done);
	if (IS_ERR(kthread_run(thread_call, &c, "ktest_lockdep")))
		return false;
	wait_for_completion(&c.done);
	return true;
}

static void first_then_second(void)
{
	unsigned long flags;

	spin_lock_irqsave(&first_lock, flags);
	spin_lock(&second_lock);
	spin_unlock(&second_lock);
	spin_unlock_irqrestore(&first_lock, flags);
}

KTEST(lockdep, spinlocks_taken_in_both_orders_are_reported_once)
{
	unsigned int before = lockdep_reports();

	KTEST_ASSERT(t, in_thread(first_then_second));
	KTEST_EXPECT_EQ(t, lockdep_reports(), before);
	/* The other order, in another task: no deadlock happens here, but
	 * two processors doing both at once would. */
	for (int i = 0; i < 2; i++) {
		spin_lock(&second_lock);
		spin_lock(&first_lock);
		spin_unlock(&first_lock);
		spin_unlock(&second_lock);
	}
	KTEST_EXPECT_EQ(t, lockdep_reports(), before + 1);
	ktest_expect_lock_reports(t, 1);
}

static void mutex_then_sem(void)
{
	mutex_lock(&outer_mutex);
	down_write(&inner_sem);
	up_write(&inner_sem);
	mutex_unlock(&outer_mutex);
}

KTEST(lockdep, sleeping_locks_taken_in_both_orders_are_reported)
{
	unsigned int before = lockdep_reports();

	KTEST_ASSERT(t, in_thread(mutex_then_sem));
	down_read(&inner_sem);
	mutex_lock(&outer_mutex);
	mutex_unlock(&outer_mutex);
	up_read(&inner_sem);
	KTEST_EXPECT_EQ(t, lockdep_reports(), before + 1);
	ktest_expect_lock_reports(t, 1);
}

KTEST(lockdep, consistent_orders_trylocks_and_subclasses_are_quiet)
{
	static spinlock_t pair[2];
	static struct mutex a, b;
	unsigned int before = lockdep_reports();

	/* One initialisation site: one class for both. */
	for (auto &l : pair)
		spin_lock_init(&l);
	mutex_init(&a);
	mutex_init(&b);
	for (int i = 0; i < 2; i++) {
		spin_lock(&pair[0]);
		spin_lock_nested(&pair[1], SINGLE_DEPTH_NESTING);
		spin_unlock(&pair[1]);
		spin_unlock(&pair[0]);
		mutex_lock(&a);
		mutex_lock(&b);
		mutex_unlock(&b);
		mutex_unlock(&a);
	}
	/* The other order through a trylock waits for nothing. */
	mutex_lock(&b);
	KTEST_EXPECT(t, mutex_trylock(&a));
	mutex_unlock(&a);
	mutex_unlock(&b);
	KTEST_EXPECT_EQ(t, lockdep_reports(), before);
}

/* A spinning and a sleeping lock set up in memory about to be freed. */
struct LockPair {
	spinlock_t spin;
	struct mutex sleep;
};

static LockPair *set_up_pair(void *mem)
{
	LockPair *p = (LockPair *)mem;

	spin_lock_init(&p->spin);
	mutex_init(&p->sleep);
	return p;
}

struct DeferredFree {
	struct rcu_head rcu;
	void *area;
};

static void vfree_in_callback(struct rcu_head *head)
{
	DeferredFree *d = container_of(head, DeferredFree, rcu);

	vfree(d->area);
	kfree(d);
}

KTEST(lockdep, locks_of_freed_memory_are_forgotten)
{
	static struct kmem_cache *cache;
	static const char *const ways[] = {"kmalloc", "kmalloc large", "kmem_cache", "pages", "vmalloc"};

	cache = kmem_cache_create("ktest_lockdep", sizeof(LockPair), 0, 0, nullptr);
	KTEST_ASSERT(t, cache != nullptr);
	for (unsigned int way = 0; way < ARRAY_SIZE(ways); way++) {
		void *mem = nullptr;
		struct page *page = nullptr;

		switch (way) {
		case 0: mem = kmalloc(sizeof(LockPair), GFP_KERNEL); break;
		case 1: mem = kmalloc(64 * 1024, GFP_KERNEL); break;
		case 2: mem = kmem_cache_alloc(cache, GFP_KERNEL); break;
		case 3:
			page = alloc_pages(GFP_KERNEL, 1);
			mem = page ? page_address(page) : nullptr;
			break;
		case 4: mem = vmalloc(3 * PAGE_SIZE); break;
		}
		KTEST_ASSERT(t, mem != nullptr);
		LockPair *p = set_up_pair((char *)mem + (way == 4 ? 2 * PAGE_SIZE : 0));
		KTEST_EXPECT(t, lockdep_lock_known(&p->spin) && lockdep_lock_known(&p->sleep));
		/* Nothing else runs here between the free and the look. */
		if (way != 4)
			preempt_disable();
		switch (way) {
		case 0:
		case 1: kfree(mem); break;
		case 2: kmem_cache_free(cache, mem); break;
		case 3: __free_pages(page, 1); break;
		case 4: vfree(mem); break;
		}
		bool kept = lockdep_lock_known(&p->spin) || lockdep_lock_known(&p->sleep);
		if (way != 4)
			preempt_enable();
		if (kept) {
			pr_err("lockdep ktest: locks freed through %s are still known\n", ways[way]);
			ktest_fail(t, __FILE__, __LINE__, "a lock in freed memory is still known");
		}
	}
	kmem_cache_destroy(cache);

	/* Freed from a callback in soft-interrupt context: the area goes
	 * back later, from a worker, and its locks with it. */
	DeferredFree *d = (DeferredFree *)kmalloc(sizeof(*d), GFP_KERNEL);
	KTEST_ASSERT(t, d != nullptr);
	d->area = vmalloc(2 * PAGE_SIZE);
	KTEST_ASSERT(t, d->area != nullptr);
	LockPair *p = set_up_pair(d->area);
	call_rcu(&d->rcu, vfree_in_callback);
	rcu_barrier();
	int waited = 0;
	while ((lockdep_lock_known(&p->spin) || lockdep_lock_known(&p->sleep)) && waited++ < 1000)
		msleep(10);
	KTEST_EXPECT(t, !lockdep_lock_known(&p->spin) && !lockdep_lock_known(&p->sleep));
}

} // namespace lockdep_ktest
