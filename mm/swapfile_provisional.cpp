// Swap slots, as far as reclaim and the fault path reach them.
//
// Until swap slot allocation: no slot is ever handed out, so no folio
// holds a swap entry or sits in the swap cache. add_to_swap fails (reclaim
// keeps anonymous memory), the slot and cache operations below are never
// reached with a real entry, and an area being switched off has nothing to
// bring back. The slot-allocation code replaces this file.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>

extern "C" {

bool add_to_swap(struct folio *folio) { return false; }

/* No folio holds a slot to give back. */
bool folio_free_swap(struct folio *folio) { return false; }


void swap_write_unplug(struct swap_iocb *sio) {}


/* No slot to free. */
void free_swap_and_cache_nr(swp_entry_t entry, int nr) {}

/* Until the swap cache: no slot has a folio there to drop. */
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, unsigned long flags) { return 0; }

/* Every slot of an area is free: nothing to bring back. */
int try_to_unuse(unsigned int type)
{
	WARN_ON_ONCE(READ_ONCE(swap_info[type]->inuse_pages));
	return 0;
}

} // extern "C"
