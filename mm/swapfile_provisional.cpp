// Swapping out, as far as reclaim, unmapping and swapoff reach it.
//
// Until swap I/O: a folio cannot be written to its slot, so add_to_swap
// gives none a slot (reclaim keeps anonymous memory), no page table ever
// holds a swap entry to drop, and an area being switched off has no slot
// in use to bring back. The swap-out and swapoff code replaces this file.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>

extern "C" {

bool add_to_swap(struct folio *folio) { return false; }

void swap_write_unplug(struct swap_iocb *sio) {}

/* No page table holds a swap entry. */
void free_swap_and_cache_nr(swp_entry_t entry, int nr) {}

/* Every slot of an area is free: nothing to bring back. */
int try_to_unuse(unsigned int type)
{
	WARN_ON_ONCE(READ_ONCE(swap_info[type]->inuse_pages));
	return 0;
}

} // extern "C"
