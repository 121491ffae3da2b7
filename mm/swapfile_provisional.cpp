// Swap areas, slots and the swap cache, as far as reclaim and the
// statistics read them.
//
// Until swap areas: no area can be switched on, so there is no swap at all.
// The totals are zero, no folio ever gets a slot (add_to_swap fails, and
// reclaim says anonymous memory is not reclaimable), and no folio is in the
// swap cache, so the cache and slot operations below are never reached with
// a real entry. The swap-area code replaces this file.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <uapi/korvu/sysinfo.h>

extern "C" {

long total_swap_pages;
atomic_long_t nr_swap_pages;
/* No swap device records migration's access and dirty bits. */
bool swap_migration_ad_supported;

void si_swapinfo(struct sysinfo *val)
{
	val->freeswap = 0;
	val->totalswap = 0;
}

bool add_to_swap(struct folio *folio) { return false; }

/* No folio holds a slot to give back. */
bool folio_free_swap(struct folio *folio) { return false; }

void put_swap_folio(struct folio *folio, swp_entry_t entry) { WARN_ON_ONCE(1); }
void __delete_from_swap_cache(struct folio *folio, swp_entry_t entry, void *shadow) { WARN_ON_ONCE(1); }
struct swap_info_struct *swp_swap_info(swp_entry_t entry) { return nullptr; }
unsigned int swap_info_flags(swp_entry_t entry) { return 0; }

/* There is no slot to share. */
int swap_duplicate(swp_entry_t entry) { return -EINVAL; }
void swap_free_nr(swp_entry_t entry, int nr_pages) { WARN_ON_ONCE(1); }
void swap_write_unplug(struct swap_iocb *sio) {}

/* One tree per area would hold every slot: the offset is the index. */
pgoff_t swap_cache_index(swp_entry_t entry) { return swp_offset(entry); }

/* No slot to free. */
void free_swap_and_cache_nr(swp_entry_t entry, int nr) {}

/* A run that continues the last one on the disk and in the area is merged
 * into it. */
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    u64 start_block)
{
	if (!list_empty(&sis->extents)) {
		struct swap_extent *last = list_last_entry(&sis->extents, struct swap_extent, list);
		if (last->start_page + last->nr_pages == start_page && last->start_block + last->nr_pages == start_block) {
			last->nr_pages += nr_pages;
			return 0;
		}
	}
	struct swap_extent *se = static_cast<struct swap_extent *>(kmalloc(sizeof(*se), GFP_KERNEL));
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	list_add_tail(&se->list, &sis->extents);
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->extents)) {
		struct swap_extent *se = list_first_entry(&sis->extents, struct swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
}

} // extern "C"
