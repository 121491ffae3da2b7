// The RCU part of the torture run. For each flavour (tree RCU, SRCU and
// the trace flavour of tasks RCU) an updater keeps replacing a published
// object and retires the old one by a random method the flavour offers:
// a callback, a synchronous wait, a polled cookie or (tree RCU)
// kfree_rcu. Retired objects are poisoned before they are freed. Readers
// take the object inside a read-side section, pause at random (sleeping
// where the flavour allows it) and check that it was neither poisoned nor
// reused under them. Any such sighting is a fault.
#include <korvu/atomic.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/timer.h>
#include <korvu/torture.h>

// Set before an object is published and replaced by RT_DEAD just before it is freed, so a reader
// that finds any other value inside its section counts a fault.
#define RT_ALIVE 0x600df00dUL
#define RT_DEAD 0xdeadbeefUL
#define RT_READERS 3 /* per flavour */

// The updater fills magic and gen once, before publication, and gen is unique within a flavour. A
// change of gen under a reader therefore means the memory was handed out again.
struct rcu_torture {
	struct rcu_head rh;
	unsigned long magic;
	unsigned long gen;
};

// The values before nr are drawn at random in rt_retire_one; nr only serves as the modulus.
enum class rt_retire { callback, sync, poll, kfree, nr };

// One row per flavour. sync_exp may be null; start_poll and poll must be both set or both null,
// because only start_poll is tested before poll is called.
struct rt_flavour {
	const char *name;
	int (*readlock)(void);
	void (*readunlock)(int idx);
	bool reader_may_sleep;
	void (*call)(struct rcu_head *rhp, rcu_callback_t func);
	void (*sync)(void);
	void (*sync_exp)(void);
	unsigned long (*start_poll)(void);
	bool (*poll)(unsigned long cookie);
	void (*wait_cbs)(void);
	bool can_kfree;

	// Written by the flavour's single updater while the run lasts, and by rcu_torture_stop once
	// the threads have ended.
	struct rcu_torture *cur;
	atomic_long_t reads;
	atomic_long_t updates;
	atomic_long_t faults;
	struct task_struct *readers[RT_READERS];
	struct task_struct *updater;
};

static struct kmem_cache *rt_cache;
DEFINE_STATIC_SRCU(rt_srcu);

static int rt_rcu_lock(void)
{
	rcu_read_lock();
	return 0;
}
static void rt_rcu_unlock(int idx) { rcu_read_unlock(); }
static int rt_srcu_lock(void) { return srcu_read_lock(&rt_srcu); }
static void rt_srcu_unlock(int idx) { srcu_read_unlock(&rt_srcu, idx); }
static int rt_trace_lock(void)
{
	rcu_read_lock_trace();
	return 0;
}
static void rt_trace_unlock(int idx) { rcu_read_unlock_trace(); }

static void rt_srcu_call(struct rcu_head *rhp, rcu_callback_t func) { call_srcu(&rt_srcu, rhp, func); }
static void rt_srcu_sync(void) { synchronize_srcu(&rt_srcu); }
static void rt_srcu_sync_exp(void) { synchronize_srcu_expedited(&rt_srcu); }
static unsigned long rt_srcu_start_poll(void) { return start_poll_synchronize_srcu(&rt_srcu); }
static bool rt_srcu_poll(unsigned long cookie) { return poll_state_synchronize_srcu(&rt_srcu, cookie); }
static void rt_srcu_barrier(void) { srcu_barrier(&rt_srcu); }

// The initialisers are positional and must follow the member order. Members left out start as
// zero, so cur and the thread pointers are null until set.
static struct rt_flavour rt_flavours[] = {
	{"rcu", rt_rcu_lock, rt_rcu_unlock, false, call_rcu, synchronize_rcu, synchronize_rcu_expedited,
	 start_poll_synchronize_rcu, poll_state_synchronize_rcu, rcu_barrier, true},
	{"srcu", rt_srcu_lock, rt_srcu_unlock, true, rt_srcu_call, rt_srcu_sync, rt_srcu_sync_exp,
	 rt_srcu_start_poll, rt_srcu_poll, rt_srcu_barrier, false},
	{"tasks-trace", rt_trace_lock, rt_trace_unlock, true, call_rcu_tasks_trace, synchronize_rcu_tasks_trace,
	 nullptr, nullptr, nullptr, rcu_barrier_tasks_trace, false},
};

// The caller must have unpublished p and let a grace period pass.
static void rt_poison_and_free(struct rcu_torture *p)
{
	WRITE_ONCE(p->magic, RT_DEAD);
	kmem_cache_free(rt_cache, p);
}

static void rt_free_cb(struct rcu_head *rhp) { rt_poison_and_free(container_of(rhp, struct rcu_torture, rh)); }

static int rt_reader(void *arg)
{
	auto *f = (struct rt_flavour *)arg;
	struct torture_random_state rand;

	torture_random_init(&rand);
	while (!kthread_should_stop()) {
		int idx = f->readlock();
		struct rcu_torture *p = rcu_dereference(f->cur);

		if (p) {
			// Taken before the pause as the reference for the second check.
			unsigned long gen = READ_ONCE(p->gen);

			if (READ_ONCE(p->magic) != RT_ALIVE)
				atomic_long_inc(&f->faults);
			torture_random_delay(&rand, f->reader_may_sleep);
			// Both tests are needed: if gen 7 is freed early and its memory comes back as gen 8,
			// magic reads RT_ALIVE again and only gen gives it away.
			if (READ_ONCE(p->magic) != RT_ALIVE || READ_ONCE(p->gen) != gen)
				atomic_long_inc(&f->faults);
		}
		f->readunlock(idx);
		atomic_long_inc(&f->reads);
		// Outside the section, so sleeping is allowed for every flavour.
		torture_random_delay(&rand, true);
	}
	return 0;
}

// old must already be replaced in f->cur, or new readers could still pick it up after the grace
// period.
static void rt_retire_one(struct rt_flavour *f, struct rcu_torture *old, struct torture_random_state *rand)
{
	// A draw of 6 gives 6 % 4 = 2, poll; tasks-trace has no polling, so the test below turns that
	// into sync.
	auto how = (rt_retire)(torture_random(rand) % (unsigned long)rt_retire::nr);
	unsigned long cookie;

	if (how == rt_retire::kfree && !f->can_kfree)
		how = rt_retire::callback;
	if (how == rt_retire::poll && !f->start_poll)
		how = rt_retire::sync;
	switch (how) {
	case rt_retire::callback:
		f->call(&old->rh, rt_free_cb);
		break;
	case rt_retire::sync:
		if (f->sync_exp && (torture_random(rand) & 1))
			f->sync_exp();
		else
			f->sync();
		rt_poison_and_free(old);
		break;
	case rt_retire::poll:
		cookie = f->start_poll();
		while (!f->poll(cookie))
			schedule_timeout_uninterruptible(1);
		rt_poison_and_free(old);
		break;
	case rt_retire::kfree:
	// Never drawn; listed so that the switch names each enumerator.
	case rt_retire::nr:
		/* Freed without poison: an early free shows as reuse. */
		kfree_rcu(old, rh);
		break;
	}
}

static int rt_updater(void *arg)
{
	auto *f = (struct rt_flavour *)arg;
	struct torture_random_state rand;
	unsigned long gen = 0;

	torture_random_init(&rand);
	while (!kthread_should_stop()) {
		auto *p = (struct rcu_torture *)kmem_cache_alloc(rt_cache, GFP_KERNEL);
		struct rcu_torture *old;

		if (!p) {
			msleep(10);
			continue;
		}
		p->magic = RT_ALIVE;
		p->gen = ++gen;
		// A plain read is enough, as no other thread writes cur during the run.
		old = f->cur;
		// Publishes with release ordering, so readers that see p also see its magic and gen.
		rcu_assign_pointer(f->cur, p);
		if (old)
			rt_retire_one(f, old, &rand);
		atomic_long_inc(&f->updates);
		// Waits at gen 256, 512 and so on, which keeps callbacks from piling up without limit.
		if (!(gen % 256))
			f->wait_cbs();
		torture_random_delay(&rand, true);
	}
	return 0;
}

static int rcu_torture_start(void)
{
	rt_cache = kmem_cache_create("rcu_torture", sizeof(struct rcu_torture), 0, 0, nullptr);
	if (!rt_cache)
		return -ENOMEM;
	for (auto &f : rt_flavours) {
		for (auto &r : f.readers) {
			r = kthread_run(rt_reader, &f, "rcu_torture_rd");
			if (IS_ERR(r)) {
				// kthread_run returns an error pointer, not null; clearing it lets the null test
				// in rcu_torture_stop skip this slot.
				r = nullptr;
				return -ENOMEM;
			}
		}
		f.updater = kthread_run(rt_updater, &f, "rcu_torture_wr");
		if (IS_ERR(f.updater)) {
			f.updater = nullptr;
			return -ENOMEM;
		}
	}
	return 0;
}

static long rcu_torture_stop(void)
{
	long faults = 0;

	// Within a flavour the threads stop first, so cur can no longer change; then the last object
	// is retired after a grace period.
	for (auto &f : rt_flavours) {
		struct rcu_torture *last;

		if (f.updater)
			kthread_stop(f.updater);
		for (auto &r : f.readers)
			if (r)
				kthread_stop(r);
		last = f.cur;
		f.cur = nullptr;
		if (last) {
			f.sync();
			rt_poison_and_free(last);
		}
		// Pending rt_free_cb callbacks still use rt_cache, so they must finish before it is
		// destroyed.
		f.wait_cbs();
		pr_info("torture: %s: %ld reads, %ld updates, %ld faults\n", f.name, atomic_long_read(&f.reads),
			atomic_long_read(&f.updates), atomic_long_read(&f.faults));
		faults += atomic_long_read(&f.faults);
		/* Nothing was read or replaced: the run proved nothing. */
		if (!atomic_long_read(&f.reads) || !atomic_long_read(&f.updates))
			faults++;
	}
	// The cache is shared by all flavours, hence destroyed only after the loop.
	kmem_cache_destroy(rt_cache);
	return faults;
}

extern "C" const struct torture_part rcu_torture_part = {"rcu", rcu_torture_start, rcu_torture_stop};
