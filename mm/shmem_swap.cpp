/* tmpfs data: pages that go to swap and come back.
 *
 * Reclaim hands a dirty tmpfs folio to shmem_writepage, which moves it
 * into the swap cache and leaves its swap entry (a value entry, possibly
 * covering several indices) in the file's slot. Every lookup that meets
 * such an entry swaps the folio back in through shmem_swapin_folio.
 * Inodes that may hold swap entries are on shmem_swaplist, which swapoff
 * walks to bring every page of an area back.
 *
 * A slot whose page could not be read from swap holds a poisoned marker
 * from then on: every access gives -EIO until the range is removed. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/highmem.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/mutex.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/vmstat.h>
#include <korvu/wait_bit.h>
#include <korvu/writeback.h>
#include <korvu/xarray.h>

#include "filemap_internal.h"
#include "shmem_data.h"

/* Inodes that may have pages in swap. The mutex is held from putting an
 * inode on the list until its swapped count is raised, so that swapoff
 * never drops an inode whose entries are still being made. */
static LIST_HEAD(shmem_swaplist);
static DEFINE_MUTEX(shmem_swaplist_mutex);

static void *poisoned_radix_entry(void) { return swp_to_radix_entry(make_pte_marker_entry(PTE_MARKER_POISONED)); }

/* Lets another task run in a long walk under RCU. */
static void shmem_walk_yield(struct xa_state *xas)
{
	if (!need_resched())
		return;
	xas_pause(xas);
	rcu_read_unlock();
	cond_resched();
	rcu_read_lock();
}

static bool radix_entry_is_poisoned(void *entry)
{
	return xa_is_value(entry) && is_poisoned_swp_entry(radix_to_swp_entry(entry));
}

/* ---- swap-out ---- */

/* Replaces the locked folio in its file's cache by its swap entry; the
 * folio no longer belongs to the file. */
static void shmem_delete_from_page_cache(struct folio *folio, void *radswap)
{
	struct address_space *mapping = folio->mapping;
	const long nr = folio_nr_pages(folio);
	XA_STATE(xas, &mapping->i_pages, folio->index);
	void *old;

	xas_lock_irq(&xas);
	old = xas_load(&xas);
	if (old == folio)
		xas_store(&xas, radswap);
	folio->mapping = nullptr;
	mapping->nrpages -= (unsigned long)nr;
	filemap_nr_pages_mod(folio, -nr);
	xas_unlock_irq(&xas);
	/* The folio is locked and was found in the cache: it must be there. */
	BUG_ON(old != folio);
	folio_ref_sub(folio, (int)nr);
}

/* Whether a running preallocation covers index: then it counts the pages
 * reclaim wanted and keeps them. */
static bool shmem_falloc_keeps(struct inode *inode, pgoff_t index, long nr_pages)
{
	bool keep = false;

	if (!READ_ONCE(inode->i_private))
		return false;
	spin_lock(&inode->i_lock);
	struct shmem_falloc *falloc = static_cast<struct shmem_falloc *>(inode->i_private);
	if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next) {
		falloc->nr_unswapped += (pgoff_t)nr_pages;
		keep = true;
	}
	spin_unlock(&inode->i_lock);
	return keep;
}

static int shmem_redirty(struct folio *folio, struct writeback_control *wbc)
{
	folio_mark_dirty(folio);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	folio_unlock(folio);
	return 0;
}

extern "C" {

int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	struct folio *folio = page_folio(page);
	struct address_space *mapping = folio->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	bool split = false;
	long nr_pages;
	pgoff_t index;
	swp_entry_t swap;

	/* Only reclaim pushes tmpfs pages out: nothing else writes them. */
	if (WARN_ON_ONCE(!wbc->for_reclaim))
		return shmem_redirty(folio, wbc);
	/* A locked file's mapping is unevictable, but reclaim may have taken
	 * the folio just before the lock: it stays, as on a noswap mount. */
	if ((info->flags & VM_LOCKED) || sbinfo->noswap || !total_swap_pages)
		return shmem_redirty(folio, wbc);

	/* A large folio reaching past the end of the file is split first,
	 * so that the part past the end does not go to swap. */
	if (folio_test_large(folio)) {
		pgoff_t end = max_t(pgoff_t, info->fallocend, DIV_ROUND_UP((u64)i_size_read(inode), PAGE_SIZE));

		if (end > folio->index && end < folio_next_index(folio))
			split = true;
	}
	if (split) {
try_split:
		/* Every page of the folio stays dirty across the split. */
		folio_test_set_dirty(folio);
		if (split_folio_to_list(folio, wbc->list))
			return shmem_redirty(folio, wbc);
		folio_clear_dirty(folio);
	}

	index = folio->index;
	nr_pages = folio_nr_pages(folio);

	if (!folio_test_uptodate(folio)) {
		if (shmem_falloc_keeps(inode, index, nr_pages))
			return shmem_redirty(folio, wbc);
		/* Preallocated and never written: from here it is zeroed data. */
		for (long i = 0; i < nr_pages; i++)
			memset(page_address(folio_page(folio, i)), 0, PAGE_SIZE);
		folio_mark_uptodate(folio);
	}

	swap = folio_alloc_swap(folio);
	if (!swap.val) {
		if (nr_pages > 1)
			goto try_split;
		return shmem_redirty(folio, wbc);
	}

	{
		Guard<struct mutex> g(&shmem_swaplist_mutex);

		if (list_empty(&info->swaplist))
			list_add(&info->swaplist, &shmem_swaplist);
		if (add_to_swap_cache(folio, swap, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr) == 0) {
			/* Counted as swapped while still counted as allocated. */
			shmem_recalc_inode(inode, 0, nr_pages);
			swap_shmem_alloc(swap, (int)nr_pages);
			shmem_delete_from_page_cache(folio, swp_to_radix_entry(swap));
			g.unlock();
			BUG_ON(folio_mapped(folio));
			return swap_writepage(&folio->page, wbc);
		}
	}
	put_swap_folio(folio, swap);
	return shmem_redirty(folio, wbc);
}

/* ---- swap-in ---- */

int shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap)
{
	XA_STATE(xas, &mapping->i_pages, index);
	void *entry;
	int order = -1;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
		if (entry == swp_to_radix_entry(swap))
			order = xas_get_order(&xas);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return order;
}

int shmem_split_large_entry(struct inode *inode, pgoff_t index, swp_entry_t swap, gfp_t gfp)
{
	struct address_space *mapping = inode->i_mapping;
	XA_STATE_ORDER(xas, &mapping->i_pages, index, 0);
	void *alloced_entry = nullptr;
	int alloced_order = 0;

	gfp &= SHMEM_RECLAIM_MASK;
	for (;;) {
		int split_order = 0;
		void *old;

		xas_lock_irq(&xas);
		old = xas_load(&xas);
		if (!xa_is_value(old) || old != swp_to_radix_entry(swap)) {
			xas_set_err(&xas, -EEXIST);
			goto unlock;
		}
		{
			const int order = xas_get_order(&xas);

			/* Changed while the nodes were being made: make them again. */
			if (alloced_order && (old != alloced_entry || order != alloced_order)) {
				xas_destroy(&xas);
				alloced_order = 0;
			}
			if (order > 0) {
				if (!alloced_order) {
					split_order = order;
					goto unlock;
				}
				xas_split(&xas, old, (unsigned int)order);
				/* Page i of the range lives at the first slot + i. */
				const pgoff_t aligned = round_down(index, 1UL << order);
				for (unsigned long i = 0; i < 1UL << order; i++) {
					const swp_entry_t one = swp_entry(swp_type(swap), swp_offset(swap) + i);
					__xa_store(&mapping->i_pages, aligned + i, swp_to_radix_entry(one), 0);
				}
			}
		}
unlock:
		xas_unlock_irq(&xas);
		if (split_order) {
			xas_split_alloc(&xas, old, (unsigned int)split_order, gfp);
			if (xas_error(&xas))
				break;
			alloced_entry = old;
			alloced_order = split_order;
			xas_reset(&xas);
			continue;
		}
		if (!xas_nomem(&xas, gfp))
			break;
	}
	if (xas_error(&xas))
		return xas_error(&xas);
	return alloced_order;
}

} // extern "C"

static struct folio *shmem_swapin_cluster(swp_entry_t swap, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct mempolicy *mpol = mpol_shared_policy_lookup(&info->policy, index);
	const bool own = mpol != nullptr;
	struct folio *folio;

	if (!mpol)
		mpol = get_task_policy(current);
	folio = swap_cluster_readahead(swap, gfp, mpol, index + info->vfs_inode.i_ino);
	if (own)
		mpol_put(mpol);
	return folio;
}

/* A folio from a zone the caller's flags do not allow must be copied. */
static bool shmem_should_replace_folio(struct folio *folio, gfp_t gfp)
{
	return folio_zonenum(folio) > gfp_zone(gfp);
}

/* Copies the locked swap-cache folio *foliop into one the flags allow and
 * puts the copy in every swap-cache slot of the old one, which is then
 * unlocked and dropped. On failure *foliop is left as it was. */
static int shmem_replace_folio(struct folio **foliop, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct folio *old = *foliop;
	const swp_entry_t entry = old->swap;
	struct address_space *swap_mapping = swap_address_space(entry);
	const pgoff_t swap_index = swap_cache_index(entry);
	const long nr = folio_nr_pages(old);
	struct mempolicy *mpol = mpol_shared_policy_lookup(&info->policy, index);
	const bool own = mpol != nullptr;
	struct folio *folio;
	int error = 0;

	if (!mpol)
		mpol = get_task_policy(current);
	gfp &= ~(gfp_t)(__GFP_HARDWALL | __GFP_THISNODE);
	folio = folio_alloc_mpol_noprof(gfp, folio_order(old), mpol, index + info->vfs_inode.i_ino, numa_node_id());
	if (own)
		mpol_put(mpol);
	if (!folio)
		return -ENOMEM;

	folio_ref_add(folio, (int)nr);
	for (long i = 0; i < nr; i++)
		memcpy(page_address(folio_page(folio, i)), page_address(folio_page(old, i)), PAGE_SIZE);
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);
	folio_mark_uptodate(folio);
	folio->swap = entry;
	SetPageSwapCache(&folio->page);

	{
		XA_STATE(xas, &swap_mapping->i_pages, swap_index);
		Guard<spinlock_t, Irq> g(&swap_mapping->i_pages.xa_lock);
		for (long i = 0; i < nr; i++) {
			if (xas_load(&xas) != old) {
				error = -ENOENT;
				break;
			}
			xas_next(&xas);
		}
		if (!error) {
			xas_set(&xas, swap_index);
			for (long i = 0; i < nr; i++) {
				xas_store(&xas, folio);
				xas_next(&xas);
			}
			mem_cgroup_replace_folio(old, folio);
			lruvec_stat_mod_folio(old, NR_FILE_PAGES, (int)-nr);
			lruvec_stat_mod_folio(old, NR_SWAPCACHE, (int)-nr);
			lruvec_stat_mod_folio(folio, NR_FILE_PAGES, (int)nr);
			lruvec_stat_mod_folio(folio, NR_SWAPCACHE, (int)nr);
		}
	}

	if (error) {
		/* The old folio stays where it was: the copy goes. */
		old = folio;
	} else {
		folio_add_lru(folio);
		*foliop = folio;
	}
	old->swap.val = 0;
	ClearPageSwapCache(&old->page);
	folio_unlock(old);
	/* The swap-cache references and the lookup's. */
	folio_ref_sub(old, (int)nr);
	folio_put(old);
	return error;
}

/* The page could not be read: the slot becomes a poisoned marker and the
 * folio leaves the swap cache with its slots. */
static void shmem_set_folio_swapin_error(struct inode *inode, pgoff_t index, struct folio *folio, swp_entry_t swap)
{
	struct address_space *mapping = inode->i_mapping;
	const long nr = folio_nr_pages(folio);
	void *old;

	{
		Guard<spinlock_t, Irq> g(&mapping->i_pages.xa_lock);
		old = __xa_cmpxchg(&mapping->i_pages, index, swp_to_radix_entry(swap), poisoned_radix_entry(), 0);
	}
	if (old != swp_to_radix_entry(swap))
		return;
	folio_wait_writeback(folio);
	delete_from_swap_cache(folio);
	/* Neither allocated nor swapped any more, so that the file's blocks
	 * come back to 0 when it goes. */
	shmem_recalc_inode(inode, -nr, -nr);
	shmem_inode_unacct_blocks(inode, nr);
	swap_free_nr(swap, (int)nr);
}

extern "C" {

int shmem_swapin_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
		       struct vm_area_struct *vma, vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct swap_info_struct *si;
	struct folio *folio = nullptr;
	swp_entry_t swap, index_entry;
	long nr_pages;
	int error, order, split_order;

	VM_BUG_ON(!*foliop || !xa_is_value(*foliop));
	swap = index_entry = radix_to_swp_entry(*foliop);
	*foliop = nullptr;

	if (is_poisoned_swp_entry(swap))
		return -EIO;

	si = get_swap_device(swap);
	order = shmem_confirm_swap(mapping, index, swap);
	if (!si)
		return order < 0 ? -EEXIST : -EINVAL;
	if (order < 0) {
		put_swap_device(si);
		return -EEXIST;
	}

	folio = swap_cache_get_folio(swap, nullptr, 0);
	if (!folio) {
		if (fault_type) {
			*fault_type |= VM_FAULT_MAJOR;
			count_vm_event(PGMAJFAULT);
		}
		/* The area reads single pages: only this one comes back. */
		split_order = shmem_split_large_entry(inode, index, index_entry, gfp);
		if (split_order < 0) {
			error = split_order;
			goto failed;
		}
		if (split_order > 0)
			swap.val += index - round_down(index, 1UL << split_order);
		folio = shmem_swapin_cluster(swap, gfp, info, index);
		if (!folio) {
			error = -ENOMEM;
			goto failed;
		}
	} else if (order > (int)folio_order(folio)) {
		/* Readahead brought one page of a larger entry: split the entry. */
		split_order = shmem_split_large_entry(inode, index, index_entry, gfp);
		if (split_order < 0) {
			folio_put(folio);
			folio = nullptr;
			error = split_order;
			goto failed;
		}
		if (split_order > 0)
			swap.val += index - round_down(index, 1UL << split_order);
	} else if (order < (int)folio_order(folio)) {
		swap.val = round_down(swap.val, folio_nr_pages(folio));
		index = round_down(index, (pgoff_t)folio_nr_pages(folio));
	}

	folio_lock(folio);
	if (!folio_test_swapcache(folio) || folio->swap.val != swap.val || shmem_confirm_swap(mapping, index, swap) < 0) {
		error = -EEXIST;
		goto unlock;
	}
	if (!folio_test_uptodate(folio)) {
		error = -EIO;
		goto failed;
	}
	folio_wait_writeback(folio);
	nr_pages = folio_nr_pages(folio);

	if (shmem_should_replace_folio(folio, gfp)) {
		/* On failure the folio is still held, locked, in the cache. */
		error = shmem_replace_folio(&folio, gfp, info, index);
		if (error)
			goto failed;
	}

	error = shmem_add_to_page_cache(folio, mapping, round_down(index, (pgoff_t)nr_pages), swp_to_radix_entry(swap),
					gfp);
	if (error)
		goto failed;

	shmem_recalc_inode(inode, 0, -nr_pages);
	if (sgp == SGP_WRITE)
		folio_mark_accessed(folio);
	delete_from_swap_cache(folio);
	/* Its only copy is in memory now. */
	folio_mark_dirty(folio);
	swap_free_nr(swap, (int)nr_pages);
	put_swap_device(si);
	*foliop = folio;
	return 0;

failed:
	if (shmem_confirm_swap(mapping, index, swap) < 0)
		error = -EEXIST;
	if (error == -EIO && folio)
		shmem_set_folio_swapin_error(inode, index, folio, swap);
unlock:
	if (folio) {
		folio_unlock(folio);
		folio_put(folio);
	}
	put_swap_device(si);
	return error;
}

/* ---- truncation ---- */

long shmem_free_swap(struct address_space *mapping, pgoff_t index, pgoff_t max, void *radswap)
{
	XA_STATE(xas, &mapping->i_pages, index);
	long nr_pages = 0;

	{
		Guard<spinlock_t, Irq> g(&mapping->i_pages.xa_lock);
		if (xas_load(&xas) != radswap)
			return 0;
		const long nr = 1L << xas_get_order(&xas);
		const pgoff_t base = round_down(xas.xa_index, (pgoff_t)nr);
		/* An entry reaching outside the range is split by the caller. */
		if (base < index || base + (pgoff_t)nr - 1 > max)
			return 0;
		xas_store(&xas, nullptr);
		nr_pages = nr;
	}
	/* A poisoned marker holds no slot and was counted off already. */
	if (radix_entry_is_poisoned(radswap))
		return 0;
	free_swap_and_cache_nr(radix_to_swp_entry(radswap), (int)nr_pages);
	return nr_pages;
}

/* ---- swap usage ---- */

unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned long swapped = 0;
	void *entry;

	if (end <= start)
		return 0;
	rcu_read_lock();
	xas_for_each(&xas, entry, end - 1) {
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry) && !radix_entry_is_poisoned(entry))
			swapped += 1UL << xas_get_order(&xas);
		if (xas.xa_index == end - 1)
			break;
		shmem_walk_yield(&xas);
	}
	rcu_read_unlock();
	return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(vma->vm_file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	const unsigned long swapped = READ_ONCE(info->swapped);

	if (!swapped)
		return 0;
	/* The region maps the whole file: no walk needed. */
	if (!vma->vm_pgoff && vma->vm_end - vma->vm_start >= (unsigned long)i_size_read(inode))
		return swapped << PAGE_SHIFT;
	return shmem_partial_swap_usage(inode->i_mapping, vma->vm_pgoff, vma->vm_pgoff + vma_pages(vma));
}

} // extern "C"

/* ---- swapoff ---- */

/* Up to a batch of the slots from start on that hold entries of area
 * type; poisoned markers are of another type and are passed over. */
static unsigned int shmem_find_swap_entries(struct address_space *mapping, pgoff_t start, struct folio_batch *fbatch,
					    pgoff_t *indices, unsigned int type)
{
	XA_STATE(xas, &mapping->i_pages, start);
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (xas_retry(&xas, entry))
			continue;
		if (!xa_is_value(entry) || swp_type(radix_to_swp_entry(entry)) != type)
			continue;
		indices[folio_batch_count(fbatch)] = xas.xa_index;
		if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
			break;
		shmem_walk_yield(&xas);
	}
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

/* Brings one batch back; only a shortage of memory stops the walk. */
static int shmem_unuse_swap_entries(struct inode *inode, struct folio_batch *fbatch, const pgoff_t *indices)
{
	struct address_space *mapping = inode->i_mapping;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		const int error = shmem_swapin_folio(inode, indices[i], &folio, SGP_CACHE, mapping_gfp_mask(mapping),
						     nullptr, nullptr);
		if (error == 0) {
			folio_unlock(folio);
			folio_put(folio);
		}
		if (error == -ENOMEM)
			return error;
	}
	return 0;
}

static int shmem_unuse_inode(struct inode *inode, unsigned int type)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	pgoff_t start = 0;

	for (;;) {
		folio_batch_init(&fbatch);
		const unsigned int nr = shmem_find_swap_entries(inode->i_mapping, start, &fbatch, indices, type);
		if (!nr)
			return 0;
		const int error = shmem_unuse_swap_entries(inode, &fbatch, indices);
		if (error)
			return error;
		start = indices[nr - 1];
	}
}

extern "C" int shmem_unuse(unsigned int type)
{
	struct shmem_inode_info *info, *next;
	int error = 0;

	if (list_empty(&shmem_swaplist))
		return 0;

	/* Dropped and taken again around each inode: a plain lock, not a
	 * scope guard. */
	mutex_lock(&shmem_swaplist_mutex);
	list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
		if (!info->swapped) {
			list_del_init(&info->swaplist);
			continue;
		}
		/* Eviction waits for this instead of the inode being pinned, so
		 * that unmounting is not held up. */
		atomic_inc(&info->stop_eviction);
		mutex_unlock(&shmem_swaplist_mutex);
		error = shmem_unuse_inode(&info->vfs_inode, type);
		cond_resched();
		mutex_lock(&shmem_swaplist_mutex);
		next = list_next_entry(info, swaplist);
		if (!info->swapped)
			list_del_init(&info->swaplist);
		if (atomic_dec_and_test(&info->stop_eviction))
			wake_up_var(&info->stop_eviction);
		if (error)
			break;
	}
	mutex_unlock(&shmem_swaplist_mutex);
	return error;
}

void shmem_swaplist_evict(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);

	while (!list_empty(&info->swaplist)) {
		/* Wait while swapoff works on the inode. */
		wait_var_event(&info->stop_eviction, !atomic_read(&info->stop_eviction));
		Guard<struct mutex> g(&shmem_swaplist_mutex);
		if (!atomic_read(&info->stop_eviction))
			list_del_init(&info->swaplist);
	}
}
