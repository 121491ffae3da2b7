// Per-CPU counters.
//
// A counter's value is its shared 64-bit count plus one 32-bit slot per
// processor. A change first goes into the running processor's slot, by one
// compare-and-exchange on it; only when the slot's magnitude would reach
// the batch is it folded into count, under the counter's lock with
// interrupts off. count alone is therefore off by less than batch for each
// processor that holds a non-zero slot: online processors, and a processor
// on its way out, whose slots the dead callback folds into every counter.
//
// Locking: percpu_counters_lock (interrupts off) protects the list of all
// counters; each counter's lock protects count and every fold into it. The
// hot-plug callback takes the list lock first, then each counter's.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/spinlock.h>

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

namespace {

__always_inline s64 abs64(s64 v) { return v < 0 ? -v : v; }

/* How far count may be from the value: batch for each online processor,
 * as a 32-bit product. */
__always_inline s64 counter_slack(s32 batch) { return (u32)batch * num_online_cpus(); }

/* Moves the running processor's slot, and amount, into count. Caller
 * holds the counter's lock with interrupts off. */
__always_inline void fold_this_cpu(struct percpu_counter *fbc, s64 amount)
{
	s32 slot = this_cpu_read(*fbc->counters);

	fbc->count += slot + amount;
	this_cpu_add(*fbc->counters, -slot);
}

/* count plus the slots of the processors that may hold one. Caller holds
 * the counter's lock. */
s64 sum_slots(struct percpu_counter *fbc, s64 from)
{
	unsigned int cpu;

	for_each_cpu_or(cpu, cpu_online_mask, cpu_dying_mask)
		from += *per_cpu_ptr(fbc->counters, cpu);
	return from;
}

} // namespace

extern "C" {

int percpu_counter_batch = 32;

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       void *key)
{
	s32 __percpu *slots;
	unsigned long flags;

	/* One allocation for the group: counter i takes the i-th slot on
	 * every processor. */
	slots = (s32 __percpu *)__alloc_percpu_gfp(nr_counters * sizeof(s32), __alignof__(s32), gfp);
	if (!slots) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < nr_counters; i++) {
		/* The caller's key, when it gives one, is its counters' class. */
		if (key)
			__raw_spin_lock_init(&fbc[i].lock, "&fbc->lock", (struct lock_class_key *)key);
		else
			raw_spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		INIT_LIST_HEAD(&fbc[i].list);
		fbc[i].counters = slots + i;
	}
	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].counters)
		return;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_del(&fbc[i].list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	/* The first counter of the group owns the allocation. */
	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	Guard<raw_spinlock_t, IrqSave> guard(&fbc->lock);
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 slot = this_cpu_read(*fbc->counters);

	/* A failed exchange (an interrupt, or a move to another processor,
	 * changed what the slot holds) loads the slot again. */
	do {
		if (abs64(slot + amount) >= batch) {
			Guard<raw_spinlock_t, IrqSave> guard(&fbc->lock);

			fold_this_cpu(fbc, amount);
			return;
		}
	} while (!this_cpu_try_cmpxchg(*fbc->counters, &slot, (s32)(slot + amount)));
}

void percpu_counter_sync(struct percpu_counter *fbc)
{
	Guard<raw_spinlock_t, IrqSave> guard(&fbc->lock);

	fold_this_cpu(fbc, 0);
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	Guard<raw_spinlock_t, IrqSave> guard(&fbc->lock);

	return sum_slots(fbc, fbc->count);
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);

	if (abs64(count - rhs) > counter_slack(batch))
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	return count > rhs ? 1 : count < rhs ? -1 : 0;
}

bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch)
{
	unsigned long flags;
	bool good = false;
	s64 slack, c;

	if (amount == 0)
		return true;
	local_irq_save(flags);
	slack = counter_slack(batch);
	/* Within the batch and far enough from the limit whatever the other
	 * slots hold: the local slot takes it. */
	if (abs64(this_cpu_read(*fbc->counters) + amount) <= batch &&
	    ((amount > 0 && fbc->count + slack <= limit) || (amount < 0 && fbc->count - slack >= limit))) {
		this_cpu_add(*fbc->counters, amount);
		local_irq_restore(flags);
		return true;
	}

	raw_spin_lock(&fbc->lock);
	c = fbc->count + amount;
	if (amount > 0) {
		if (c - slack > limit)
			goto out;
		good = c + slack <= limit;
	} else {
		if (c + slack < limit)
			goto out;
		good = c - slack >= limit;
	}
	if (!good) {
		c = sum_slots(fbc, c);
		if (amount > 0 ? c > limit : c < limit)
			goto out;
		good = true;
	}
	fold_this_cpu(fbc, amount);
out:
	raw_spin_unlock(&fbc->lock);
	local_irq_restore(flags);
	return good;
}

/* The default batch grows with the machine, so that folds stay rare. */
int compute_batch_value(unsigned int cpu)
{
	int nr = (int)num_online_cpus();

	percpu_counter_batch = nr * 2 > 32 ? nr * 2 : 32;
	return 0;
}

/* A processor that went away leaves its slots in every counter: they move
 * into count. */
int percpu_counter_cpu_dead(unsigned int cpu)
{
	struct percpu_counter *fbc;

	compute_batch_value(cpu);
	Guard<spinlock_t, Irq> list_guard(&percpu_counters_lock);
	list_for_each_entry(fbc, &percpu_counters, list) {
		Guard<raw_spinlock_t> guard(&fbc->lock);
		s32 *slot = per_cpu_ptr(fbc->counters, cpu);

		fbc->count += *slot;
		*slot = 0;
	}
	return 0;
}

int __init percpu_counter_startup(void)
{
	int ret;

	ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret);
	return 0;
}
device_initcall(percpu_counter_startup);

} // extern "C"
