// Slow paths of rcuref_t: the counter has crossed into the saturation or
// the released zone.
#include <korvu/bug.h>
#include <korvu/rcuref.h>

extern "C" {

bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = atomic_read(&ref->refcnt);

	/* Released or dead: the increment must not revive it, so restore the
	 * dead value in the middle of the zone. */
	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	/* The last reference went away. A racing get may have revived
	 * the count, in which case the exchange fails and nothing is freed. */
	if (likely(cnt == RCUREF_NOREF)) {
		int old = (int)RCUREF_NOREF;

		return atomic_try_cmpxchg_release(&ref->refcnt, &old, (int)RCUREF_DEAD);
	}

	if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}

} // extern "C"
