/* Inside the buffer iterator: the walk over the folios of a page-cache
 * range, shared by the copies and by filling scatterlists. */
#pragma once

#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/xarray.h>

/*
 * Calls fn(folio) for each present folio of xa from index on, in index
 * order, under the RCU read lock; fn returns false to stop. Absent indices
 * and zero entries are passed over and a retry entry restarts the cursor.
 * A value entry or a huge-TLB folio has no bytes to offer here: a warning,
 * and the walk ends. The caller holds the folios of the range, so they
 * stay valid while fn uses them.
 */
template <typename Fn>
static __always_inline void iterate_xarray_folios(struct xarray *xa, unsigned long index, Fn fn)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		if (WARN_ON(folio_test_hugetlb((struct folio *)entry)))
			break;
		if (!fn((struct folio *)entry))
			break;
	}
	rcu_read_unlock();
}
