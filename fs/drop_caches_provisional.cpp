// Dropping the reclaimable object caches.
//
// Provisional: stands in for the reclaim code's own slab dropping until
// page reclaim is built. It asks every shrinker of every online node to
// free what it can, repeating while a pass still frees a fair amount.
#include <korvu/compiler.h>
#include <korvu/gfp.h>
#include <korvu/nodemask.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>

#include "drop_caches.h"

extern "C" __weak void drop_slab(void)
{
	int nid;

	for_each_online_node(nid) {
		unsigned long freed;

		do {
			freed = shrink_slab(GFP_KERNEL, nid, nullptr, 0);
			cond_resched();
		} while (freed > 10);
	}
}
