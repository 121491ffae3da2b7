/* The page cache: adding, finding, replacing and removing the folios of a
 * mapping.
 *
 * A folio of order n occupies one multi-index entry over the 2^n indices
 * from its index (a multiple of 2^n); while cached, folio->mapping names
 * the mapping and the cache owns n references. Value entries (shadows of
 * evicted folios) hold none.
 *
 * Locking: the folio lock, then the host's i_lock, then the i_pages lock
 * (interrupts off). Stores into i_pages, marks and nrpages change only
 * under the i_pages lock. Lookups take no lock: they pin a folio with a
 * try-get and check that its slot still holds it, so a folio being freed
 * or moved is never returned; a caller that needs a stable mapping locks
 * the folio and compares folio->mapping again. */
#include <korvu/bug.h>
#include <korvu/pagemap.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/vmstat.h>

#include "filemap_internal.h"

/* Drops refs references; the caller holds them all, so only the last put
 * can free the folio. */
static void folio_put_refs(struct folio *folio, int refs)
{
	if (refs > 1)
		page_ref_sub(&folio->page, refs - 1);
	folio_put(folio);
}

/* The allocation flags that only say how hard to reclaim. */
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_RECLAIM | __GFP_NOWARN |
				   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
				   __GFP_NOMEMALLOC;

static bool mapping_is_dax(const struct address_space *mapping)
{
	return mapping->host && (mapping->host->i_flags & S_DAX);
}

/* Stores that can create or empty an array node report it to the
 * working-set code, which keeps nodes holding only shadows on a list that
 * memory pressure shrinks. DAX and tmpfs mappings keep no shadows. */
void mapping_set_update(struct xa_state *xas, struct address_space *mapping)
{
	if (mapping_is_dax(mapping) || shmem_mapping(mapping))
		return;
	xas_set_update(xas, workingset_update_node);
	xas_set_lru(xas, &shadow_nodes);
}

/* Empty, or a lone value entry at the head that no node shrinker sees:
 * the inode may go on the inode LRU. Caller holds the i_pages lock. */
bool mapping_shrinkable(struct address_space *mapping)
{
	void *head = rcu_dereference_raw(mapping->i_pages.xa_head);

	if (!head)
		return true;
	return !xa_is_node(head) && xa_is_value(head);
}

void filemap_nr_pages_mod(struct folio *folio, long nr)
{
	if (folio_test_hugetlb(folio))
		return;
	__lruvec_stat_mod_folio(folio, NR_FILE_PAGES, (int)nr);
	if (folio_test_swapbacked(folio)) {
		__lruvec_stat_mod_folio(folio, NR_SHMEM, (int)nr);
		if (folio_order(folio) >= PMD_ORDER)
			__lruvec_stat_mod_folio(folio, NR_SHMEM_THPS, (int)nr);
	} else if (folio_order(folio) >= PMD_ORDER) {
		__lruvec_stat_mod_folio(folio, NR_FILE_THPS, (int)nr);
	}
}

extern "C" {

struct folio *filemap_alloc_folio_noprof(gfp_t gfp, unsigned int order)
{
	/* No cpuset asks for page-cache spreading: the task's memory policy
	 * places every folio. */
	return folio_alloc_noprof(gfp, order);
}

int __filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp,
			void **shadowp)
{
	unsigned int forder = folio_order(folio);
	XA_STATE_ORDER(xas, &mapping->i_pages, index, forder);
	long nr = folio_nr_pages(folio);
	bool huge = folio_test_hugetlb(folio);
	void *alloced_shadow = nullptr;
	int alloced_order = 0;

	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(folio_test_swapbacked(folio), folio);
	VM_BUG_ON_FOLIO(folio_order(folio) < mapping_min_folio_order(mapping), folio);
	mapping_set_update(&xas, mapping);

	/* Only the reclaim behaviour applies to the array's own nodes. */
	gfp &= GFP_RECLAIM_MASK;

	page_ref_add(&folio->page, nr);
	folio->mapping = mapping;
	folio->index = xas.xa_index;

	for (;;) {
		int order = -1;
		void *entry, *old = nullptr;

		xas_lock_irq(&xas);
		xas_for_each_conflict(&xas, entry) {
			old = entry;
			if (!xa_is_value(entry)) {
				xas_set_err(&xas, -EEXIST);
				goto unlock;
			}
			/* The first value entry met gives the order to split. */
			if (order == -1)
				order = xas_get_order(&xas);
		}

		/* A prepared split is good only for the entry it was made for. */
		if (alloced_order && (old != alloced_shadow || order != alloced_order)) {
			xas_destroy(&xas);
			alloced_order = 0;
		}

		if (old) {
			if (order > 0 && order > (int)forder) {
				/* A larger value entry must be split first; tmpfs
				 * never gets here with one. */
				BUG_ON(shmem_mapping(mapping));
				if (!alloced_order) {
					xas_unlock_irq(&xas);
					xas_split_alloc(&xas, old, order, gfp);
					if (xas_error(&xas))
						goto error;
					alloced_shadow = old;
					alloced_order = order;
					xas_reset(&xas);
					continue;
				}
				xas_split(&xas, old, order);
				xas_reset(&xas);
			}
			if (shadowp)
				*shadowp = old;
		}

		xas_store(&xas, folio);
		if (xas_error(&xas))
			goto unlock;

		mapping->nrpages += nr;
		if (!huge)
			filemap_nr_pages_mod(folio, nr);
unlock:
		xas_unlock_irq(&xas);
		if (!xas_nomem(&xas, gfp))
			break;
	}

	if (xas_error(&xas))
		goto error;
	return 0;
error:
	folio->mapping = nullptr;
	/* The index stays: it tells callers where the folio was meant to go. */
	folio_put_refs(folio, nr);
	return xas_error(&xas);
}

int filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp)
{
	void *shadow = nullptr;
	int ret;

	ret = mem_cgroup_charge(folio, nullptr, gfp);
	if (ret)
		return ret;

	/* Nobody sees the folio yet: a plain store takes the lock. */
	__folio_set_locked(folio);
	ret = __filemap_add_folio(mapping, folio, index, gfp, &shadow);
	if (unlikely(ret)) {
		mem_cgroup_uncharge(folio);
		__folio_clear_locked(folio);
		return ret;
	}

	WARN_ON_ONCE(folio_test_active(folio));
	/* A refault that was not caused by a write may go straight to the
	 * active list. */
	if (!(gfp & __GFP_WRITE) && shadow)
		workingset_refault(folio, shadow);
	folio_add_lru(folio);
	return 0;
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return filemap_add_folio(mapping, page_folio(page), index, gfp);
}

void *filemap_get_entry(struct address_space *mapping, pgoff_t index)
{
	XA_STATE(xas, &mapping->i_pages, index);
	struct folio *folio;

	rcu_read_lock();
repeat:
	xas_reset(&xas);
	folio = (struct folio *)xas_load(&xas);
	if (xas_retry(&xas, folio))
		goto repeat;
	if (!folio || xa_is_value(folio))
		goto out;
	if (!folio_try_get(folio))
		goto repeat;
	/* Freed and reused, or moved, between load and pin. */
	if (unlikely(folio != xas_reload(&xas))) {
		folio_put(folio);
		goto repeat;
	}
out:
	rcu_read_unlock();
	return folio;
}

struct folio *__filemap_get_folio(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp)
{
	struct folio *folio;

repeat:
	folio = (struct folio *)filemap_get_entry(mapping, index);
	if (xa_is_value(folio))
		folio = nullptr;
	if (!folio)
		goto no_page;

	if (fgp_flags & FGP_LOCK_FOLIO) {
		if (fgp_flags & FGP_NO_WAIT) {
			if (!folio_trylock(folio)) {
				folio_put(folio);
				return (struct folio *)ERR_PTR(-EAGAIN);
			}
		} else {
			folio_lock(folio);
		}

		/* Truncated during the sleep for the lock. */
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
		VM_BUG_ON_FOLIO(!folio_contains(folio, index), folio);
	}

	if (fgp_flags & FGP_MARK_ACCESSED)
		folio_mark_accessed(folio);
	else if ((fgp_flags & FGP_FOR_WRITE) && folio_test_idle(folio))
		folio_clear_idle(folio);

	if (fgp_flags & FGP_WAIT_STABLE)
		folio_wait_stable(folio);
no_page:
	if (!folio && (fgp_flags & FGP_CREATE)) {
		unsigned int min_order = mapping_min_folio_order(mapping);
		unsigned int order = FGP_GET_ORDER(fgp_flags);
		int err;

		if (order < min_order)
			order = min_order;
		index = mapping_align_index(mapping, index);

		if ((fgp_flags & FGP_FOR_WRITE) && mapping_can_writeback(mapping))
			gfp |= __GFP_WRITE;
		if (fgp_flags & FGP_NO_FS)
			gfp &= ~__GFP_FS;
		if (fgp_flags & FGP_NO_WAIT) {
			gfp &= ~GFP_KERNEL;
			gfp |= GFP_NOWAIT;
		}
		if (WARN_ON_ONCE(!(fgp_flags & (FGP_LOCK_FOLIO | FGP_FOR_FAULT))))
			fgp_flags |= FGP_LOCK_FOLIO;

		if (order > mapping_max_folio_order(mapping))
			order = mapping_max_folio_order(mapping);
		/* A folio starts at a multiple of its size. */
		if (index & ((1UL << order) - 1))
			order = __builtin_ctzl(index);

		do {
			gfp_t alloc_gfp = gfp;

			err = -ENOMEM;
			if (order > min_order)
				alloc_gfp |= __GFP_NORETRY | __GFP_NOWARN;
			folio = filemap_alloc_folio(alloc_gfp, order);
			if (!folio)
				continue;

			if (fgp_flags & FGP_MARK_ACCESSED)
				__folio_set_referenced(folio);

			err = filemap_add_folio(mapping, folio, index, gfp);
			if (!err)
				break;
			folio_put(folio);
			folio = nullptr;
		} while (order-- > min_order);

		/* Another task inserted first: use its folio. */
		if (err == -EEXIST)
			goto repeat;
		if (err) {
			if (err == -ENOMEM && (fgp_flags & FGP_NO_WAIT))
				err = -EAGAIN;
			return (struct folio *)ERR_PTR(err);
		}
		/* The fault path locks the folio itself, later. */
		if (folio && (fgp_flags & FGP_FOR_FAULT))
			folio_unlock(folio);
	}

	if (!folio)
		return (struct folio *)ERR_PTR(-ENOENT);
	return folio;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp)
{
	struct folio *folio = __filemap_get_folio(mapping, index, fgp_flags, gfp);

	if (IS_ERR(folio))
		return nullptr;
	return folio_file_page(folio, index);
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page(mapping, index, FGP_WRITE_BEGIN, mapping_gfp_mask(mapping));
}

} // extern "C"

/* Takes the folio out of the node statistics, and reports a folio that
 * is removed while still mapped. Caller holds the i_pages lock. */
static void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
	long nr;

	if (unlikely(folio_mapped(folio))) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, folio_pfn(folio));
		dump_page(&folio->page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);

		/* The last truncation of an exiting inode would leak a page
		 * whose mappings nobody will ever take down: forget them. */
		if (mapping_exiting(mapping) && !folio_test_large(folio)) {
			int mapcount = folio_mapcount(folio);

			if (folio_ref_count(folio) >= mapcount + 2) {
				atomic_set(&folio->_mapcount, -1);
				page_ref_sub(&folio->page, mapcount);
			}
		}
	}

	if (folio_test_hugetlb(folio))
		return;

	nr = folio_nr_pages(folio);
	__lruvec_stat_mod_folio(folio, NR_FILE_PAGES, (int)-nr);
	if (folio_test_swapbacked(folio)) {
		__lruvec_stat_mod_folio(folio, NR_SHMEM, (int)-nr);
		if (folio_order(folio) >= PMD_ORDER)
			__lruvec_stat_mod_folio(folio, NR_SHMEM_THPS, (int)-nr);
	} else if (folio_order(folio) >= PMD_ORDER) {
		__lruvec_stat_mod_folio(folio, NR_FILE_THPS, (int)-nr);
		WARN_ON_ONCE(!mapping_large_folio_support(mapping));
	}

	/* Dirty data dropped unwritten: say so, and give the dirty count
	 * back. The flag itself stays. */
	if (WARN_ON_ONCE(folio_test_dirty(folio) && mapping_can_writeback(mapping)))
		folio_account_cleaned(folio, inode_to_wb(mapping->host));
}

/* Stores shadow over the folio's range. Caller holds the i_pages lock. */
static void page_cache_delete(struct address_space *mapping, struct folio *folio, void *shadow)
{
	XA_STATE(xas, &mapping->i_pages, folio->index);
	long nr = 1;

	mapping_set_update(&xas, mapping);
	xas_set_order(&xas, folio->index, folio_order(folio));
	nr = folio_nr_pages(folio);

	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);

	xas_store(&xas, shadow);
	xas_init_marks(&xas);

	folio->mapping = nullptr;
	/* The index stays: lookups that hold a reference see the change of
	 * mapping. */
	mapping->nrpages -= nr;
}

extern "C" {

void __filemap_remove_folio(struct folio *folio, void *shadow)
{
	struct address_space *mapping = folio->mapping;

	filemap_unaccount_folio(mapping, folio);
	page_cache_delete(mapping, folio, shadow);
}

void filemap_free_folio(struct address_space *mapping, struct folio *folio)
{
	void (*free_folio)(struct folio *) = mapping->a_ops->free_folio;

	if (free_folio)
		free_folio(folio);
	folio_put_refs(folio, folio_nr_pages(folio));
}

void filemap_remove_folio(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;

	BUG_ON(!folio_test_locked(folio));
	{
		HostLock host(mapping);
		bool shrinkable;

		xa_lock_irq(&mapping->i_pages);
		__filemap_remove_folio(folio, nullptr);
		shrinkable = mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		host.add_lru_if(shrinkable);
	}
	filemap_free_folio(mapping, folio);
}

/* Clears the batch's folios out of i_pages in one walk. A folio met that
 * is not the batch's next one (inserted meanwhile) is skipped. Caller
 * holds the i_pages lock. */
static void page_cache_delete_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, fbatch->folios[0]->index);
	long total_pages = 0;
	unsigned int i = 0;
	void *entry;

	mapping_set_update(&xas, mapping);
	xas_for_each(&xas, entry, ULONG_MAX) {
		auto *folio = static_cast<struct folio *>(entry);

		if (i >= folio_batch_count(fbatch))
			break;

		if (xa_is_value(folio))
			continue;
		if (folio != fbatch->folios[i]) {
			VM_BUG_ON_FOLIO(folio->index > fbatch->folios[i]->index, folio);
			continue;
		}

		WARN_ON_ONCE(!folio_test_locked(folio));

		folio->mapping = nullptr;
		/* Leave no shadow: truncation forgets the folio. */
		i++;
		xas_store(&xas, nullptr);
		total_pages += folio_nr_pages(folio);
	}
	mapping->nrpages -= total_pages;
}

void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
	if (!folio_batch_count(fbatch))
		return;

	{
		HostLock host(mapping);
		bool shrinkable;

		xa_lock_irq(&mapping->i_pages);
		for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
			filemap_unaccount_folio(mapping, fbatch->folios[i]);
		page_cache_delete_batch(mapping, fbatch);
		shrinkable = mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		host.add_lru_if(shrinkable);
	}

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		filemap_free_folio(mapping, fbatch->folios[i]);
}

void replace_page_cache_folio(struct folio *old, struct folio *new_folio)
{
	struct address_space *mapping = old->mapping;
	void (*free_folio)(struct folio *) = mapping->a_ops->free_folio;
	pgoff_t offset = old->index;
	XA_STATE(xas, &mapping->i_pages, offset);

	VM_BUG_ON_FOLIO(!folio_test_locked(old), old);
	VM_BUG_ON_FOLIO(!folio_test_locked(new_folio), new_folio);
	VM_BUG_ON_FOLIO(new_folio->mapping, new_folio);

	folio_get(new_folio);
	new_folio->mapping = mapping;
	new_folio->index = offset;

	mem_cgroup_replace_folio(old, new_folio);

	xas_lock_irq(&xas);
	/* The slot keeps its marks. */
	xas_store(&xas, new_folio);

	old->mapping = nullptr;
	if (!folio_test_hugetlb(old)) {
		__lruvec_stat_mod_folio(old, NR_FILE_PAGES, -1);
		if (folio_test_swapbacked(old))
			__lruvec_stat_mod_folio(old, NR_SHMEM, -1);
	}
	if (!folio_test_hugetlb(new_folio)) {
		__lruvec_stat_mod_folio(new_folio, NR_FILE_PAGES, 1);
		if (folio_test_swapbacked(new_folio))
			__lruvec_stat_mod_folio(new_folio, NR_SHMEM, 1);
	}
	xas_unlock_irq(&xas);
	if (free_folio)
		free_folio(old);
	folio_put(old);
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	struct address_space *mapping = folio->mapping;

	BUG_ON(!folio_test_locked(folio));
	if (!folio_has_private(folio) && !(mapping && mapping_release_always(mapping)))
		return true;
	if (folio_test_writeback(folio))
		return false;
	if (mapping && mapping->a_ops->release_folio)
		return mapping->a_ops->release_folio(folio, gfp);
	return try_to_free_buffers(folio);
}

void pagecache_init(void)
{
	folio_wait_table_init();
	page_writeback_init();
}

void mark_page_accessed(struct page *page) { folio_mark_accessed(page_folio(page)); }
void end_page_writeback(struct page *page) { folio_end_writeback(page_folio(page)); }
void wait_on_page_writeback(struct page *page) { folio_wait_writeback(page_folio(page)); }
void wait_for_stable_page(struct page *page) { folio_wait_stable(page_folio(page)); }
bool set_page_writeback(struct page *page)
{
	__folio_start_writeback(page_folio(page), false);
	return false;
}
bool clear_page_dirty_for_io(struct page *page) { return folio_clear_dirty_for_io(page_folio(page)); }
bool redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	return folio_redirty_for_writepage(wbc, page_folio(page));
}
bool set_page_dirty(struct page *page) { return folio_mark_dirty(page_folio(page)); }

} // extern "C"
