/* Until swap: no swap area can be switched on, so the totals are zero, no
 * folio holds a swap slot to free, and no swap entry has a slot or a cached
 * folio to drop. */
#include <korvu/compiler.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <uapi/korvu/sysinfo.h>

extern "C" {

/* No swap device records migration's access and dirty bits. */
__weak bool swap_migration_ad_supported;

__weak void si_swapinfo(struct sysinfo *val)
{
	val->freeswap = 0;
	val->totalswap = 0;
}

__weak bool folio_free_swap(struct folio *folio) { return false; }

__weak void free_swap_and_cache_nr(swp_entry_t entry, int nr) {}

} // extern "C"
