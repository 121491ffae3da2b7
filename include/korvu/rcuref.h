/* Reference counts for objects looked up under RCU.
 *
 * get and put are single atomic additions. The stored value is the number
 * of references minus one, read as unsigned and split into zones:
 *
 *   0x00000000             one reference
 *   0x00000001-0x7FFFFFFF  two to 2^31 references
 *   0x80000000-0xBFFFFFFF  saturated (0xA0000000 is stored on saturation)
 *   0xC0000000-0xFFFFFFFE  released or dead (0xE0000000 stored when dead)
 *   0xFFFFFFFF             no reference left, not yet marked dead
 *
 * Only values with the sign bit set need the slow paths. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/preempt.h>

#define RCUREF_ONEREF 0x00000000U
#define RCUREF_MAXREF 0x7FFFFFFFU
#define RCUREF_SATURATED 0xA0000000U
#define RCUREF_RELEASED 0xC0000000U
#define RCUREF_DEAD 0xE0000000U
#define RCUREF_NOREF 0xFFFFFFFFU

typedef struct {
	atomic_t refcnt;
} rcuref_t;

#define RCUREF_INIT(i) { .refcnt = ATOMIC_INIT((int)((i) - 1)) }

extern "C" {
bool rcuref_get_slowpath(rcuref_t *ref);
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);
}

static inline void rcuref_init(rcuref_t *ref, unsigned int cnt)
{
	atomic_set(&ref->refcnt, (int)(cnt - 1));
}

/* The number of references, 0 once released. */
static inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = atomic_read(&ref->refcnt);

	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

/* Takes a reference unless the object is dead or being released. */
static inline __must_check bool rcuref_get(rcuref_t *ref)
{
	if (likely(atomic_add_return_relaxed(1, &ref->refcnt) >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

static __always_inline __must_check bool __rcuref_put(rcuref_t *ref)
{
	unsigned int cnt = (unsigned int)atomic_fetch_sub_release(1, &ref->refcnt) - 1;

	if (likely((int)cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, cnt);
}

/* True when this dropped the last reference: the caller frees the object
 * after a grace period. Pre-emption stays off between the decrement and
 * the slow path, so the final put cannot be delayed indefinitely. */
static inline __must_check bool rcuref_put(rcuref_t *ref)
{
	bool released;

	preempt_disable();
	released = __rcuref_put(ref);
	preempt_enable();
	return released;
}
