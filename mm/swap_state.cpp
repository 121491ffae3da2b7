// The swap cache: folios of swap slots kept in address spaces of 16384
// slots each, so that every holder of a slot finds the one folio that
// holds its data while the slot is being written or read.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>
#include <korvu/xarray.h>

extern "C" {

// Each swap area gets an array of address spaces, and an entry's type and offset select the space
// and the index in it. A position holds a folio, a shadow (a value entry left in place of a
// removed folio) or nothing. add_to_swap_cache puts in a locked folio and can hand back a shadow
// it replaced; the delete functions take the folio out, optionally leaving a shadow. Changes to a
// tree are made under its xa_lock with interrupts off.
struct address_space *swapper_spaces[MAX_SWAPFILES];
unsigned int nr_swapper_spaces[MAX_SWAPFILES];
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);

const struct address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.dirty_folio = noop_dirty_folio,
	.migrate_folio = migrate_folio,
};

// Offset 40,000 falls in space 2 (40,000 / 16,384), at index 7,232. The area's spaces must exist,
// as nothing here checks for null.
struct address_space *swap_address_space(swp_entry_t entry)
{
	return &swapper_spaces[swp_type(entry)][swp_offset(entry) >> SWAP_ADDRESS_SPACE_SHIFT];
}

pgoff_t swap_cache_index(swp_entry_t entry) { return swp_offset(entry) & SWAP_ADDRESS_SPACE_MASK; }
pgoff_t __folio_swap_cache_index(struct folio *folio) { return swap_cache_index(folio->swap); }

int init_swap_address_space(unsigned int type, unsigned long nr_pages)
{
	// Rounded up so that a partial last space counts: 100,000 slots need 7 spaces.
	const unsigned int nr = (unsigned int)DIV_ROUND_UP(nr_pages, SWAP_ADDRESS_SPACE_PAGES);
	struct address_space *spaces =
		static_cast<struct address_space *>(kvcalloc(nr, sizeof(struct address_space), GFP_KERNEL));
	if (!spaces)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr; i++) {
		struct address_space *space = &spaces[i];
		address_space_init_once(space);
		xa_init_flags(&space->i_pages, XA_FLAGS_LOCK_IRQ);
		atomic_set(&space->i_mmap_writable, 0);
		space->a_ops = &swap_aops;
		mapping_set_no_writeback_tags(space);
	}
	nr_swapper_spaces[type] = nr;
	swapper_spaces[type] = spaces;
	return 0;
}

// Frees only the array. Folios and shadows must be out of the trees beforehand, since tree nodes
// are not visited here.
void exit_swap_address_space(unsigned int type)
{
	struct address_space *spaces = swapper_spaces[type];
	nr_swapper_spaces[type] = 0;
	swapper_spaces[type] = nullptr;
	kvfree(spaces);
}

// Takes one reference per page and fills one index per page, all pointing to the same folio.
// Returns 0, or a negative error with the references and the flag undone.
int add_to_swap_cache(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp)
{
	struct address_space *address_space = swap_address_space(entry);
	const pgoff_t idx = swap_cache_index(entry);
	XA_STATE_ORDER(xas, &address_space->i_pages, idx, folio_order(folio));
	const unsigned long nr = folio_nr_pages(folio);

	/* Nodes holding shadows are on the shadow list: keep it right. */
	xas_set_update(&xas, workingset_update_node);
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(folio_test_swapcache(folio), folio);
	VM_BUG_ON_FOLIO(!folio_test_swapbacked(folio), folio);

	// Reference, flag and entry are set before the folio is stored, because a lookup can find it
	// as soon as it is in the tree.
	folio_ref_add(folio, (int)nr);
	SetPageSwapCache(&folio->page);
	folio->swap = entry;

	do {
		xas_lock_irq(&xas);
		// Makes all the nodes up front, so that the stores below can't run out of memory halfway.
		// If this fails, xas_nomem allocates outside the lock and the loop tries again.
		xas_create_range(&xas);
		if (xas_error(&xas))
			goto unlock;
		for (unsigned long i = 0; i < nr; i++) {
			VM_BUG_ON_FOLIO(xas.xa_index != idx + i, folio);
			void *old = xas_load(&xas);
			if (shadowp && xa_is_value(old))
				*shadowp = old;
			xas_store(&xas, folio);
			xas_next(&xas);
		}
		address_space->nrpages += nr;
		lruvec_stat_mod_folio(folio, NR_FILE_PAGES, (int)nr);
		lruvec_stat_mod_folio(folio, NR_SWAPCACHE, (int)nr);
unlock:
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	if (!xas_error(&xas))
		return 0;

	ClearPageSwapCache(&folio->page);
	folio_ref_sub(folio, (int)nr);
	return xas_error(&xas);
}

// The caller holds the xa_lock. Neither the slot nor the cache's references are released here;
// delete_from_swap_cache does both afterwards.
void __delete_from_swap_cache(struct folio *folio, swp_entry_t entry, void *shadow)
{
	struct address_space *address_space = swap_address_space(entry);
	const long nr = (long)folio_nr_pages(folio);
	const pgoff_t idx = swap_cache_index(entry);
	XA_STATE(xas, &address_space->i_pages, idx);

	xas_set_update(&xas, workingset_update_node);
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(!folio_test_swapcache(folio), folio);
	VM_BUG_ON_FOLIO(folio_test_writeback(folio), folio);

	for (long i = 0; i < nr; i++) {
		void *old = xas_store(&xas, shadow);
		VM_BUG_ON_PAGE(old != folio, &folio->page);
		(void)old;
		xas_next(&xas);
	}
	folio->swap.val = 0;
	ClearPageSwapCache(&folio->page);
	address_space->nrpages -= (unsigned long)nr;
	lruvec_stat_mod_folio(folio, NR_FILE_PAGES, (int)-nr);
	lruvec_stat_mod_folio(folio, NR_SWAPCACHE, (int)-nr);
}

void delete_from_swap_cache(struct folio *folio)
{
	// Copied now because the removal zeroes folio->swap, and the slot is still to be given back.
	const swp_entry_t entry = folio->swap;
	struct address_space *address_space = swap_address_space(entry);
	{
		Guard<spinlock_t, Irq> g(&address_space->i_pages.xa_lock);
		__delete_from_swap_cache(folio, entry, nullptr);
	}
	put_swap_folio(folio, entry);
	// This drops the cache's references without freeing at zero, so the caller must hold one of
	// its own.
	folio_ref_sub(folio, (int)folio_nr_pages(folio));
}

// The end is inclusive. For 16,000 to 17,000 the first pass starts at index 16,000 of space 0, the
// second covers 0 to 616 of space 1, and then curr is 32,768 and the loop stops.
void clear_shadow_from_swap_cache(int type, unsigned long begin, unsigned long end)
{
	unsigned long curr = begin;
	for (;;) {
		const swp_entry_t entry = swp_entry((unsigned long)type, curr);
		const unsigned long index = curr & SWAP_ADDRESS_SPACE_MASK;
		struct address_space *address_space = swap_address_space(entry);
		XA_STATE(xas, &address_space->i_pages, index);
		xas_set_update(&xas, workingset_update_node);
		{
			Guard<spinlock_t, Irq> g(&address_space->i_pages.xa_lock);
			void *old;
			xas_for_each(&xas, old, min(index + (end - curr), (unsigned long)SWAP_ADDRESS_SPACE_PAGES)) {
				// Folios in the range stay cached; only shadows are erased.
				if (!xa_is_value(old))
					continue;
				xas_store(&xas, nullptr);
			}
		}
		/* On to the next address space. */
		curr = (curr | SWAP_ADDRESS_SPACE_MASK) + 1;
		if (curr > end)
			break;
	}
}

void *get_shadow_from_swap_cache(swp_entry_t entry)
{
	struct address_space *address_space = swap_address_space(entry);
	void *shadow = xa_load(&address_space->i_pages, swap_cache_index(entry));
	// A folio at this index also gives null: only value entries are shadows.
	return xa_is_value(shadow) ? shadow : nullptr;
}

// A folio found comes with a reference that the caller must drop; a miss gives null.
struct folio *swap_cache_get_folio(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr)
{
	struct folio *folio = filemap_get_folio(swap_address_space(entry), swap_cache_index(entry));
	if (IS_ERR(folio))
		return nullptr;
	if (folio_test_large(folio))
		return folio;
	// The readahead mark is cleared as it is read, so only the first lookup after readahead
	// reports it.
	swap_cache_note_hit(folio, vma, addr, test_and_clear_bit(PG_readahead, &folio->flags));
	return folio;
}

} // extern "C"
