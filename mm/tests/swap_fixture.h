/* A private swap area for in-kernel tests: published in a free slot of
 * the table, never switched on, so that only the test reaches it. */
#pragma once

#include <korvu/bitmap.h>
#include <korvu/guard.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/vmalloc.h>

namespace swap_counts_ktest {

inline struct swap_info_struct *new_area()
{
	return static_cast<struct swap_info_struct *>(
		kzalloc(sizeof(struct swap_info_struct) + nr_node_ids * sizeof(struct plist_node), GFP_KERNEL));
}

/* Puts si in the next free slot of the table, with its type; false when
 * the table is full. */
inline bool publish_area(struct ktest *t, struct swap_info_struct *si, unsigned int *type)
{
	Guard<spinlock_t> g(&swap_lock);
	if (nr_swapfiles >= MAX_SWAPFILES) {
		KTEST_EXPECT(t, false);
		return false;
	}
	*type = nr_swapfiles;
	si->type = (signed char)*type;
	smp_store_release(&swap_info[*type], si);
	nr_swapfiles++;
	return true;
}

/* Takes si out of the table again; no reader is left on return. */
inline void unpublish_area(struct swap_info_struct *si, unsigned int type)
{
	{
		Guard<spinlock_t> g(&swap_lock);
		if (swap_info[type] == si && type == nr_swapfiles - 1) {
			WRITE_ONCE(swap_info[type], nullptr);
			nr_swapfiles--;
		}
	}
	synchronize_rcu();
}

/* An area published in a free slot of the table for the test's length,
 * never switched on: entries of its type reach it, but no allocation or
 * list sees it. */
struct counted_area {
	struct swap_info_struct *si;
	unsigned int type;
	bool cache; /* its swap-cache address spaces were made */
};

constexpr unsigned long COUNTED_PAGES = 3 * PAGE_SIZE; /* three map pages */

/* With swap-cache address spaces for cache_slots slots, as swapon makes. */
inline bool counted_open(struct ktest *t, counted_area *a, unsigned long cache_slots = COUNTED_PAGES)
{
	a->si = new_area();
	if (!a->si) {
		KTEST_EXPECT(t, false);
		return false;
	}
	struct swap_info_struct *si = a->si;
	si->swap_map = static_cast<unsigned char *>(vzalloc(COUNTED_PAGES));
	si->zeromap = bitmap_zalloc(COUNTED_PAGES, GFP_KERNEL);
	if (!si->swap_map || !si->zeromap || percpu_ref_init(&si->users, swap_users_ref_free, 0, GFP_KERNEL)) {
		KTEST_EXPECT(t, false);
		return false;
	}
	spin_lock_init(&si->lock);
	spin_lock_init(&si->cont_lock);
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		plist_node_init(&si->avail_lists[nid], 0);
	si->max = COUNTED_PAGES;
	si->pages = COUNTED_PAGES - 1;
	si->lowest_bit = si->max;
	si->swap_map[0] = SWAP_MAP_BAD;
	si->flags = SWP_USED;
	if (!publish_area(t, si, &a->type))
		return false;
	a->cache = !init_swap_address_space(a->type, cache_slots);
	KTEST_EXPECT(t, a->cache);
	return a->cache;
}

inline void counted_close(counted_area *a)
{
	struct swap_info_struct *si = a->si;
	if (!si)
		return;
	if (a->cache)
		exit_swap_address_space(a->type);
	unpublish_area(si, a->type);
	if (si->flags & SWP_CONTINUED)
		free_swap_count_continuations(si);
	percpu_ref_exit(&si->users);
	vfree(si->swap_map);
	bitmap_free(si->zeromap);
	kfree(si);
}

/* Takes one slot as if allocated and referenced once. */
inline swp_entry_t counted_take(counted_area *a, unsigned long offset)
{
	Guard<spinlock_t> g(&a->si->lock);
	a->si->swap_map[offset] = 1;
	a->si->inuse_pages++;
	a->si->highest_bit = 0;
	return swp_entry(a->type, offset);
}

} // namespace swap_counts_ktest
