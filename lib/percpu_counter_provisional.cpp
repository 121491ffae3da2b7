/* Stand-in for the per-CPU counters of the core library, until they are
 * built: every change goes straight into the shared total under the lock,
 * so the approximate read is exact and no per-CPU slots or hot-plug
 * folding exist. The real counters replace these weak definitions. */
#include <korvu/compiler.h>
#include <korvu/percpu_counter.h>

extern "C" {

__weak int percpu_counter_batch = 32;

/* Marks an initialised counter; the stand-in keeps no per-CPU slots. */
static s32 no_slots;

__weak int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
				      void *key)
{
	for (u32 i = 0; i < nr_counters; i++) {
		raw_spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		INIT_LIST_HEAD(&fbc[i].list);
		fbc[i].counters = (s32 __percpu *)&no_slots;
	}
	return 0;
}

__weak void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

__weak void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags = _raw_spin_lock_irqsave(&fbc->lock);
	fbc->count = amount;
	_raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

__weak void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	unsigned long flags = _raw_spin_lock_irqsave(&fbc->lock);
	fbc->count += amount;
	_raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

__weak s64 __percpu_counter_sum(struct percpu_counter *fbc) { return READ_ONCE(fbc->count); }

__weak int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = READ_ONCE(fbc->count);
	return count > rhs ? 1 : count < rhs ? -1 : 0;
}

__weak void percpu_counter_sync(struct percpu_counter *fbc) {}
}
