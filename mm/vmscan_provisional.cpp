/* Until reclaim: no kswapd runs and no folio is on an LRU list, so nothing
 * can be isolated or reclaimed; a clean page-cache folio is removed with
 * its reference count frozen, dropping the object caches asks every
 * shrinker, no allocation scope is recorded, and a folio that is evictable
 * again has no unevictable list to move back from. */
#include <korvu/compiler.h>
#include <korvu/gfp.h>
#include <korvu/nodemask.h>
#include <korvu/pagevec.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/shrinker.h>
#include <korvu/swap.h>

#include "filemap_internal.h"

extern "C" {

__weak bool current_is_kswapd(void) { return false; }

__weak void drop_slab(void)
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

__weak long remove_mapping(struct address_space *mapping, struct folio *folio)
{
	/* The caller's reference and the cache's, nothing else. */
	int expected = 1 + (int)folio_nr_pages(folio);
	long removed = 0;

	{
		HostLock host(mapping);

		xa_lock_irq(&mapping->i_pages);
		if (atomic_try_cmpxchg(&folio->_refcount, &expected, 0)) {
			if (folio_test_dirty(folio)) {
				atomic_set(&folio->_refcount, expected);
			} else {
				__filemap_remove_folio(folio, nullptr);
				removed = folio_nr_pages(folio);
			}
		}
		bool shrinkable = removed && mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		host.add_lru_if(shrinkable);
	}
	if (removed) {
		if (mapping->a_ops->free_folio)
			mapping->a_ops->free_folio(folio);
		/* Only the caller's reference is left. */
		atomic_set_release(&folio->_refcount, 1);
	}
	return removed;
}

__weak bool folio_isolate_lru(struct folio *folio) { return false; }

__weak void folio_putback_lru(struct folio *folio) {}

__weak unsigned long reclaim_pages(struct list_head *folio_list) { return 0; }

__weak unsigned int memalloc_nofs_save(void) { return 0; }

__weak void memalloc_nofs_restore(unsigned int flags) {}

__weak unsigned int memalloc_noio_save(void) { return 0; }

__weak void memalloc_noio_restore(unsigned int flags) {}

__weak void check_move_unevictable_folios(struct folio_batch *fbatch) {}

} // extern "C"
