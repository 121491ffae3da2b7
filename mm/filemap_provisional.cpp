/* Stand-ins for the services the page cache calls before their
 * subsystems exist. Each is a weak definition that the real one replaces:
 *
 * - Delay accounting and pressure-stall information (their own code
 *   replaces): no statistics are kept, so a thrashing wait records
 *   nothing.
 * - Working-set detection and the LRU lists (reclaim replaces): no shadow
 *   entry is ever left, so shadow nodes need no tracking and a refault is
 *   never seen; a cached folio goes on no list, and marking it accessed
 *   only sets its referenced flag.
 * - Memory cgroups (their own code replaces): nothing is charged.
 * - Buffer heads (the buffer cache replaces): no folio carries any, so
 *   private data without a release_folio operation cannot be freed.
 * - Reclaim's removal of a clean folio (reclaim replaces): done here with
 *   the reference count frozen, so no lookup can pin it meanwhile.
 * - Splitting large folios (the huge-page code replaces): not possible
 *   yet, so a large folio is always kept whole.
 * - Unmapping file folios (the reverse-map walk replaces): no file folio
 *   is mapped into user space yet, so there is nothing to unmap.
 * - DAX (its own code replaces): no inode is a DAX inode, so no DAX
 *   entry exists to delete. */
#include <korvu/compiler.h>

#include "filemap_internal.h"

extern "C" {

__weak void delayacct_thrashing_start(bool *in_thrashing) {}
__weak void delayacct_thrashing_end(bool *in_thrashing) {}
__weak void psi_memstall_enter(unsigned long *flags) {}
__weak void psi_memstall_leave(unsigned long *flags) {}

__weak void workingset_update_node(struct xa_node *node) {}
__weak struct list_lru shadow_nodes;
__weak void workingset_refault(struct folio *folio, void *shadow) {}
__weak void folio_add_lru(struct folio *folio) {}
__weak void folio_mark_accessed(struct folio *folio)
{
	if (!folio_test_referenced(folio))
		folio_set_referenced(folio);
}
__weak int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }
__weak void mem_cgroup_uncharge(struct folio *folio) {}
__weak void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio) {}
__weak bool try_to_free_buffers(struct folio *folio) { return false; }

__weak void __folio_batch_release(struct folio_batch *fbatch)
{
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		folio_put(fbatch->folios[i]);
	folio_batch_init(fbatch);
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

__weak void deactivate_file_folio(struct folio *folio) {}
__weak void folio_rotate_reclaimable(struct folio *folio) {}
__weak int split_folio_to_list(struct folio *folio, struct list_head *list) { return -EBUSY; }
__weak void try_to_unmap(struct folio *folio, unsigned int flags) {}
__weak int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index) { return 0; }
__weak int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index) { return 0; }

} // extern "C"
