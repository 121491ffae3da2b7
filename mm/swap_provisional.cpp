/* Until LRU lists: a folio goes on no list: marking it accessed only sets
 * its referenced flag, deactivation and rotation have nothing to move, and
 * releasing a batch drops one reference per folio. */
#include <korvu/compiler.h>
#include <korvu/mm.h>
#include <korvu/pagevec.h>
#include <korvu/swap.h>

extern "C" {

__weak void folio_add_lru(struct folio *folio) {}

__weak void folio_mark_accessed(struct folio *folio)
{
	if (!folio_test_referenced(folio))
		folio_set_referenced(folio);
}

__weak void __folio_batch_release(struct folio_batch *fbatch)
{
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		folio_put(fbatch->folios[i]);
	folio_batch_init(fbatch);
}

__weak void deactivate_file_folio(struct folio *folio) {}

__weak void folio_rotate_reclaimable(struct folio *folio) {}

__weak void folio_deactivate(struct folio *folio) {}

__weak void folio_mark_lazyfree(struct folio *folio) {}

__weak void lru_add_drain_all(void) {}

/* New folios go on no list; one of a locked region is mlocked as any folio
 * off the lists is, and draining the LRU caches drains only the mlock
 * batch. */
__weak atomic_t lru_disable_count;

__weak void lru_add_drain(void) { mlock_drain_local(); }

__weak void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_folio(folio);
}

} // extern "C"
