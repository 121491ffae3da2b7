/* Swap areas and reclaim: what other subsystems use of them. */
#pragma once

struct address_space;
struct folio;
struct sysinfo;

extern "C" {
/* Total and free swap in pages. */
void si_swapinfo(struct sysinfo *val);
struct folio_batch;
/* The batch's folios that are evictable again go back to the evictable
 * lists. */
void check_move_unevictable_folios(struct folio_batch *fbatch);
/* Takes a locked, clean folio that only the cache and the caller hold out
 * of its mapping; non-zero if it did. */
long remove_mapping(struct address_space *mapping, struct folio *folio);
}
