/* Until core data structures: what holds meanwhile is one shared atomic
 * count with a dead bit; there is no per-CPU mode, so the mode switches
 * only record the wish and every get and put is one atomic operation. */
#include <korvu/bug.h>
#include <korvu/percpu-refcount.h>

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	ref->release = release;
	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	ref->allow_reinit = flags & (PERCPU_REF_ALLOW_REINIT | PERCPU_REF_INIT_ATOMIC);
	ref->count = (flags & PERCPU_REF_INIT_DEAD) ? PERCPU_REF_DEAD_BIT : 1;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref) {}

void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	long v = __atomic_sub_fetch(&ref->count, (long)nr, __ATOMIC_RELEASE);
	WARN_ON_ONCE((v & ~PERCPU_REF_DEAD_BIT) < 0);
	if (v == PERCPU_REF_DEAD_BIT && ref->release)
		ref->release(ref);
}

void percpu_ref_kill(struct percpu_ref *ref)
{
	long v = __atomic_fetch_or(&ref->count, PERCPU_REF_DEAD_BIT, __ATOMIC_ACQ_REL);
	if (WARN_ON_ONCE(v & PERCPU_REF_DEAD_BIT))
		return;
	/* The initial reference goes with the kill. */
	percpu_ref_put(ref);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	return (__atomic_load_n(&ref->count, __ATOMIC_ACQUIRE) & ~PERCPU_REF_DEAD_BIT) == 0;
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	long v = __atomic_load_n(&ref->count, __ATOMIC_RELAXED);
	if (WARN_ON_ONCE(!(v & PERCPU_REF_DEAD_BIT)))
		return;
	/* Gets taken meanwhile by tryget stay counted. */
	__atomic_fetch_add(&ref->count, 1 - PERCPU_REF_DEAD_BIT, __ATOMIC_ACQ_REL);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref) { ref->force_atomic = true; }

void percpu_ref_switch_to_percpu(struct percpu_ref *ref) { ref->force_atomic = false; }

} // extern "C"
