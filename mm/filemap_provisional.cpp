/* Stand-ins for the services the page cache calls before their
 * subsystems exist. Each is a weak definition that the real one replaces:
 *
 * - Delay accounting and pressure-stall information (their own code
 *   replaces): no statistics are kept, so a thrashing wait records
 *   nothing.
 * - tmpfs (its own code replaces, in the image): on the host no mapping
 *   is tmpfs's.
 * - Memory cgroups (their own code replaces): nothing is charged.
 * - Buffer heads (the buffer cache replaces): no folio carries any, so
 *   private data without a release_folio operation cannot be freed.
 * - Splitting large folios (the huge-page code replaces): not possible
 *   yet, so a large folio is always kept whole.
 * - DAX (its own code replaces): no inode is a DAX inode, so no DAX
 *   entry exists to delete. */
#include <korvu/compiler.h>

#include "filemap_internal.h"

extern "C" {

__weak void delayacct_thrashing_start(bool *in_thrashing) {}
__weak void delayacct_thrashing_end(bool *in_thrashing) {}
__weak void psi_memstall_enter(unsigned long *flags) {}
__weak void psi_memstall_leave(unsigned long *flags) {}

__weak bool shmem_mapping(struct address_space *mapping) { return false; }
__weak int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }
__weak void mem_cgroup_uncharge(struct folio *folio) {}
__weak void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio) {}
__weak bool try_to_free_buffers(struct folio *folio) { return false; }

__weak int split_folio_to_list(struct folio *folio, struct list_head *list) { return -EBUSY; }
__weak int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index) { return 0; }
__weak int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index) { return 0; }

} // extern "C"
