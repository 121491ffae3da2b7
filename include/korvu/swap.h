/* Swap areas: what other subsystems read of them. */
#pragma once

struct sysinfo;

extern "C" {
/* Total and free swap in pages. */
void si_swapinfo(struct sysinfo *val);
struct folio_batch;
/* The batch's folios that are evictable again go back to the evictable
 * lists. */
void check_move_unevictable_folios(struct folio_batch *fbatch);
}
