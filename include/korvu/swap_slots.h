/* Per-CPU caches of swap slots in front of the areas' allocator. */
#pragma once

#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>

#define SWAP_SLOTS_CACHE_SIZE 64 /* one area allocation batch */

struct swap_slots_cache {
	bool lock_initialized;
	struct mutex alloc_lock; /* slots, nr, cur */
	swp_entry_t *slots;
	int nr;
	int cur;
	spinlock_t free_lock; /* slots_ret, n_ret; interrupts off */
	swp_entry_t *slots_ret;
	int n_ret;
};

struct folio;

extern "C" {
extern bool swap_slot_cache_enabled;
swp_entry_t folio_alloc_swap(struct folio *folio);
void enable_swap_slots_cache(void);
/* Leaves the enable mutex held until the reenable call. */
void disable_swap_slots_cache_lock(void);
void reenable_swap_slots_cache_unlock(void);
}
