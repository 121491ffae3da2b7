/* Swap areas and reclaim: what other subsystems use of them. */
#pragma once

#include <korvu/mm_types.h>
#include <korvu/types.h>

struct address_space;
struct folio;
struct list_head;
struct list_lru;
struct swap_iocb;
struct sysinfo;
struct vm_area_struct;
struct xa_node;

extern "C" {
/* Total and free swap in pages. */
void si_swapinfo(struct sysinfo *val);
bool current_is_kswapd(void);
/* Shrinks every reclaimable object cache through the shrinkers. */
void drop_slab(void);
struct folio_batch;
/* The batch's folios that are evictable again go back to the evictable
 * lists. */
void check_move_unevictable_folios(struct folio_batch *fbatch);
/* Takes a locked, clean folio that only the cache and the caller hold out
 * of its mapping; non-zero if it did. */
long remove_mapping(struct address_space *mapping, struct folio *folio);
bool folio_isolate_lru(struct folio *folio);
void folio_putback_lru(struct folio *folio);
unsigned long reclaim_pages(struct list_head *folio_list);
void folio_add_lru(struct folio *folio);
void folio_mark_accessed(struct folio *folio);
void deactivate_file_folio(struct folio *folio);
void folio_rotate_reclaimable(struct folio *folio);
void folio_deactivate(struct folio *folio);
void folio_mark_lazyfree(struct folio *folio);
void lru_add_drain_all(void);
bool folio_free_swap(struct folio *folio);
void free_swap_and_cache_nr(swp_entry_t entry, int nr);
struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				    unsigned long addr, struct swap_iocb **plug);
void swap_read_unplug(struct swap_iocb *plug);
void workingset_update_node(struct xa_node *node);
extern struct list_lru shadow_nodes;
void workingset_refault(struct folio *folio, void *shadow);
}
