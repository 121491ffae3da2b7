// Lock-and-count words: lock-free count changes while the lock is free,
// the spinlock otherwise.
#include <korvu/bug.h>
#include <korvu/lockref.h>

namespace {

/* Tries op (which changes a copy of the word and says whether to go on) by
 * compare-and-exchange while the lock half reads free, at most 100 times.
 * Returns 1 on success, 0 when op refused (the caller returns its failure at
 * once), -1 when the caller must fall back to the lock. */
template <typename Op> __always_inline int cmpxchg_loop(struct lockref *lockref, Op op)
{
	int retry = 100;
	struct lockref old;

	old.lock_count = READ_ONCE(lockref->lock_count);
	while (likely(arch_spin_value_unlocked(old.lock.rlock.raw_lock))) {
		struct lockref newl = old;

		if (!op(old, newl))
			return 0;
		if (likely(__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count,
						       newl.lock_count, false, __ATOMIC_RELAXED,
						       __ATOMIC_RELAXED)))
			return 1;
		if (!--retry)
			break;
	}
	return -1;
}

} // namespace

extern "C" {

void lockref_get(struct lockref *lockref)
{
	if (cmpxchg_loop(lockref, [](const struct lockref &, struct lockref &n) {
		    n.count++;
		    return true;
	    }) > 0)
		return;

	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	int ret = cmpxchg_loop(lockref, [](const struct lockref &o, struct lockref &n) {
		n.count++;
		return o.count > 0;
	});
	if (ret >= 0)
		return ret;

	Guard<spinlock_t> guard(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	return 1;
}

/* Never drops the count to zero. */
int lockref_put_not_zero(struct lockref *lockref)
{
	int ret = cmpxchg_loop(lockref, [](const struct lockref &o, struct lockref &n) {
		n.count--;
		return o.count > 1;
	});
	if (ret >= 0)
		return ret;

	Guard<spinlock_t> guard(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	return 1;
}

/* The new count, or -1 when the lock-free step failed or was not allowed;
 * never waits for the lock. */
int lockref_put_return(struct lockref *lockref)
{
	int newcount = -1;

	if (cmpxchg_loop(lockref, [&](const struct lockref &o, struct lockref &n) {
		    n.count--;
		    newcount = n.count;
		    return o.count > 0;
	    }) > 0)
		return newcount;
	return -1;
}

/* 1 when decremented; 0 with the lock held when the count would reach 0. */
int lockref_put_or_lock(struct lockref *lockref)
{
	if (cmpxchg_loop(lockref, [](const struct lockref &o, struct lockref &n) {
		    n.count--;
		    return o.count > 1;
	    }) > 0)
		return 1;

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

/* Caller holds the lock. */
void lockref_mark_dead(struct lockref *lockref)
{
	assert_spin_locked(&lockref->lock);
	lockref->count = -128;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	int ret = cmpxchg_loop(lockref, [](const struct lockref &o, struct lockref &n) {
		n.count++;
		return o.count >= 0;
	});
	if (ret >= 0)
		return ret;

	Guard<spinlock_t> guard(&lockref->lock);
	if (lockref->count < 0)
		return 0;
	lockref->count++;
	return 1;
}

} // extern "C"
