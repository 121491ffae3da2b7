// SPDX-License-Identifier: GPL-2.0
// Page migration: isolation and put-back of movable folios, the batch
// engine behind every migration user, the per-folio move with its
// page-cache slot switch and flag transfer, and the migration entries that
// stand in for a folio's mappings while it moves.
#include <korvu/backing-dev.h>
#include <korvu/buffer_head.h>
#include <korvu/compaction.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>
#include <korvu/xarray.h>
#include "internal.h"

/* A batch holds at most this many base pages, so that the locks of one
 * batch are not held over too much memory. */
#define NR_MAX_BATCHED_MIGRATION 512
#define NR_MAX_MIGRATE_PAGES_RETRY 10
#define NR_MAX_MIGRATE_ASYNC_RETRY 3
#define NR_MAX_MIGRATE_SYNC_RETRY (NR_MAX_MIGRATE_PAGES_RETRY - NR_MAX_MIGRATE_ASYNC_RETRY)

/* The state of an unmapped source, kept in its destination's private word
 * between the two phases of a batch. */
#define PAGE_WAS_MAPPED (1UL << 0)
#define PAGE_WAS_MLOCKED (1UL << 1)
#define PAGE_OLD_STATES (PAGE_WAS_MAPPED | PAGE_WAS_MLOCKED)

/* migrate_folio_unmap's answer that the source is ready to move. */
#define MIGRATEPAGE_UNMAP 1

/* The argument of the restore walk. */
struct rmap_walk_arg {
	struct folio *folio;
	bool map_unused_to_zeropage;
};

extern "C" {

/* The references legitimate owners hold besides a migrating caller. */
int folio_expected_ref_count(struct folio *folio)
{
	const int order = (int)folio_order(folio);
	int ref_count = 0;

	if (!folio_test_large(folio) && page_mapcount_is_type((unsigned int)atomic_read(&folio->_mapcount)) &&
	    !folio_test_hugetlb(folio)) {
		WARN_ON_ONCE(1);
		return 0;
	}
	if (folio_test_anon(folio)) {
		ref_count += folio_test_swapcache(folio) << order;
	} else {
		ref_count += !!folio->mapping << order;
		ref_count += folio_test_private(folio);
	}
	return ref_count + folio_mapcount(folio);
}

/* ---- isolation and put-back ---- */

bool isolate_movable_page(struct page *page, unsigned int mode)
{
	struct folio *folio = folio_get_nontail_page(page);
	const struct movable_operations *mops;

	/* Freed meanwhile, or part of a compound page someone else owns. */
	if (!folio)
		return false;
	if (unlikely(PageSlab(&folio->page)))
		goto out_putfolio;
	/* The slab test again: the page may have become one after the
	 * reference was taken, and slab pages reuse the mapping word. */
	smp_rmb();
	if (unlikely(!__folio_test_movable(folio)))
		goto out_putfolio;
	smp_rmb();
	if (unlikely(PageSlab(&folio->page)))
		goto out_putfolio;

	if (unlikely(!folio_trylock(folio)))
		goto out_putfolio;
	if (!PageMovable(&folio->page) || PageIsolated(&folio->page))
		goto out_no_isolated;

	mops = page_movable_ops(&folio->page);
	VM_BUG_ON_FOLIO(!mops, folio);
	if (!mops->isolate_page(&folio->page, mode))
		goto out_no_isolated;

	/* The driver isolated the page; migration sets the flag. */
	WARN_ON_ONCE(PageIsolated(&folio->page));
	SetPageIsolated(&folio->page);
	folio_unlock(folio);
	return true;

out_no_isolated:
	folio_unlock(folio);
out_putfolio:
	folio_put(folio);
	return false;
}

static void putback_movable_folio(struct folio *folio)
{
	const struct movable_operations *mops = page_movable_ops(&folio->page);

	mops->putback_page(&folio->page);
	ClearPageIsolated(&folio->page);
}

void putback_movable_pages(struct list_head *l)
{
	struct folio *folio, *folio2;

	list_for_each_entry_safe(folio, folio2, l, lru) {
		if (unlikely(folio_test_hugetlb(folio))) {
			folio_putback_active_hugetlb(folio);
			continue;
		}
		list_del(&folio->lru);
		/* A non-LRU movable page goes back to its driver, unless the
		 * driver released it meanwhile. */
		if (unlikely(__folio_test_movable(folio))) {
			VM_BUG_ON_FOLIO(!PageIsolated(&folio->page), folio);
			folio_lock(folio);
			if (PageMovable(&folio->page))
				putback_movable_folio(folio);
			else
				ClearPageIsolated(&folio->page);
			folio_unlock(folio);
			folio_put(folio);
		} else {
			node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
					    -folio_nr_pages(folio));
			folio_putback_lru(folio);
		}
	}
}

bool isolate_folio_to_list(struct folio *folio, struct list_head *list)
{
	bool isolated, lru;

	if (folio_test_hugetlb(folio))
		return isolate_hugetlb(folio, list);

	lru = !__folio_test_movable(folio);
	if (lru)
		isolated = folio_isolate_lru(folio);
	else
		isolated = isolate_movable_page(&folio->page, ISOLATE_UNEVICTABLE);
	if (!isolated)
		return false;

	list_add(&folio->lru, list);
	if (lru)
		node_stat_add_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)));
	return true;
}

/* ---- restoring mappings ---- */

static bool try_to_map_unused_to_zeropage(struct page_vma_mapped_walk *pvmw, struct folio *folio,
					  unsigned long idx)
{
	struct page *page = folio_page(folio, idx);
	pte_t newpte;

	if (PageCompound(page))
		return false;
	VM_BUG_ON_PAGE(!folio_test_anon(folio), page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(pte_present(ptep_get(pvmw->pte)), page);

	if (folio_test_mlocked(folio) || (pvmw->vma->vm_flags & VM_LOCKED))
		return false;
	if (PageHWPoison(page))
		return false;
	/* Any non-zero byte keeps the page. */
	if (memchr_inv(page_address(page), 0, PAGE_SIZE))
		return false;

	newpte = pte_mkspecial(pfn_pte(my_zero_pfn(pvmw->address), pvmw->vma->vm_page_prot));
	set_pte_at(pvmw->vma->vm_mm, pvmw->address, pvmw->pte, newpte);
	dec_mm_counter(pvmw->vma->vm_mm, mm_counter(folio));
	return true;
}

/* Turns the migration entries of one region back into present entries,
 * pointing at the destination folio. */
static bool remove_migration_pte(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	struct rmap_walk_arg *rmap_walk_arg = (struct rmap_walk_arg *)arg;
	DEFINE_FOLIO_VMA_WALK(pvmw, rmap_walk_arg->folio, vma, addr, PVMW_SYNC | PVMW_MIGRATION);

	while (page_vma_mapped_walk(&pvmw)) {
		rmap_t rmap_flags = RMAP_NONE;
		pte_t old_pte;
		pte_t pte;
		swp_entry_t entry;
		struct page *new_page;
		unsigned long idx = 0;

		/* The destination's page at the same offset. */
		if (folio_test_large(folio) && !folio_test_hugetlb(folio))
			idx = linear_page_index(vma, pvmw.address) - pvmw.pgoff;
		new_page = folio_page(folio, idx);

		/* A PMD migration entry becomes a huge entry of the new folio. */
		if (!pvmw.pte) {
			VM_BUG_ON_FOLIO(folio_test_hugetlb(folio) || !folio_test_pmd_mappable(folio), folio);
			remove_migration_pmd(&pvmw, new_page);
			continue;
		}
		if (rmap_walk_arg->map_unused_to_zeropage && try_to_map_unused_to_zeropage(&pvmw, folio, idx))
			continue;

		folio_get(folio);
		pte = mk_pte(new_page, vma->vm_page_prot);
		old_pte = ptep_get(pvmw.pte);

		entry = pte_to_swp_entry(old_pte);
		if (!is_migration_entry_young(entry))
			pte = pte_mkold(pte);
		if (folio_test_dirty(folio) && is_migration_entry_dirty(entry))
			pte = pte_mkdirty(pte);
		if (pte_swp_soft_dirty(old_pte))
			pte = pte_mksoft_dirty(pte);
		else
			pte = pte_clear_soft_dirty(pte);

		if (is_writable_migration_entry(entry))
			pte = pte_mkwrite(pte, vma);
		else if (pte_swp_uffd_wp(old_pte))
			pte = pte_mkuffd_wp(pte);

		if (folio_test_anon(folio) && !is_readable_migration_entry(entry))
			rmap_flags |= RMAP_EXCLUSIVE;

		if (folio_test_anon(folio))
			folio_add_anon_rmap_pte(folio, new_page, vma, pvmw.address, rmap_flags);
		else
			folio_add_file_rmap_pte(folio, new_page, vma);
		set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, pte);
		if (vma->vm_flags & VM_LOCKED)
			mlock_drain_local();

		/* The entry was not present: no TLB holds it. */
		trace_remove_migration_pte(pvmw.address, pte_val(pte), (int)folio_order(folio));
	}
	return true;
}

void remove_migration_ptes(struct folio *src, struct folio *dst, int flags)
{
	struct rmap_walk_arg rmap_walk_arg = {
		.folio = src,
		.map_unused_to_zeropage = (flags & RMP_USE_SHARED_ZEROPAGE) != 0,
	};
	struct rmap_walk_control rwc = {
		.arg = &rmap_walk_arg,
		.try_lock = false,
		.contended = false,
		.rmap_one = remove_migration_pte,
		.done = nullptr,
		.anon_lock = nullptr,
		.invalid_vma = nullptr,
	};

	VM_BUG_ON_FOLIO((flags & RMP_USE_SHARED_ZEROPAGE) && (src != dst), src);

	if (flags & RMP_LOCKED)
		rmap_walk_locked(dst, &rwc);
	else
		rmap_walk(dst, &rwc);
}

/* ---- waiting on entries ---- */

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	spinlock_t *ptl;
	pte_t *ptep;
	pte_t pte;
	swp_entry_t entry;

	ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!ptep)
		return;

	pte = ptep_get(ptep);
	pte_unmap(ptep);

	if (!is_swap_pte(pte))
		goto out;
	entry = pte_to_swp_entry(pte);
	if (!is_migration_entry(entry))
		goto out;

	/* Hands the lock over: the table cannot go before the waiter is
	 * queued. */
	migration_entry_wait_on_locked(entry, ptl);
	return;
out:
	spin_unlock(ptl);
}

void pmd_migration_entry_wait(struct mm_struct *mm, pmd_t *pmd)
{
	spinlock_t *ptl;

	ptl = pmd_lock(mm, pmd);
	if (!is_pmd_migration_entry(*pmd))
		goto unlock;
	migration_entry_wait_on_locked(pmd_to_swp_entry(*pmd), ptl);
	return;
unlock:
	spin_unlock(ptl);
}

/* ---- moving the cache slot ---- */

static int __folio_migrate_mapping(struct address_space *mapping, struct folio *newfolio, struct folio *folio,
				   int expected_count)
{
	XA_STATE(xas, &mapping->i_pages, folio_index(folio));
	struct zone *oldzone, *newzone;
	int dirty;
	long nr = folio_nr_pages(folio);
	long entries, i;

	if (!mapping) {
		/* Anonymous, not in the swap cache. */
		if (folio_test_large(folio) && !folio_test_hugetlb(folio)) {
			if (!folio_ref_freeze(folio, expected_count))
				return -EAGAIN;
			folio_unqueue_deferred_split(folio);
			folio_ref_unfreeze(folio, expected_count);
		}
		newfolio->index = folio->index;
		newfolio->mapping = folio->mapping;
		if (folio_test_swapbacked(folio))
			__folio_set_swapbacked(newfolio);
		return 0;
	}

	oldzone = folio_zone(folio);
	newzone = folio_zone(newfolio);

	if (folio_test_swapcache(folio))
		xas_set(&xas, swap_cache_index(folio->swap));
	xas_lock_irq(&xas);
	if (!folio_ref_freeze(folio, expected_count)) {
		xas_unlock_irq(&xas);
		return -EAGAIN;
	}

	folio_unqueue_deferred_split(folio);

	/* The destination takes the cache's references, one per page. */
	newfolio->index = folio->index;
	newfolio->mapping = folio->mapping;
	folio_ref_add(newfolio, (int)nr);
	if (folio_test_swapbacked(folio))
		__folio_set_swapbacked(newfolio);
	if (folio_test_swapcache(folio)) {
		set_bit(PG_swapcache, &newfolio->flags);
		newfolio->private_ = folio->private_;
		entries = nr;
	} else {
		entries = 1;
	}

	/* The dirty bit moves with the slot. */
	dirty = folio_test_dirty(folio);
	if (dirty) {
		folio_clear_dirty(folio);
		folio_set_dirty(newfolio);
	}

	for (i = 0; i < entries; i++) {
		xas_store(&xas, newfolio);
		xas_next(&xas);
	}

	/* The cache's references went to the destination. */
	folio_ref_unfreeze(folio, expected_count - (int)nr);

	xas_unlock(&xas);
	/* Interrupts stay off until the statistics are moved. */

	if (newzone != oldzone) {
		struct pglist_data *oldpg = oldzone->zone_pgdat, *newpg = newzone->zone_pgdat;

		__mod_node_page_state(oldpg, NR_FILE_PAGES, -nr);
		__mod_node_page_state(newpg, NR_FILE_PAGES, nr);
		if (folio_test_swapbacked(folio) && !folio_test_swapcache(folio)) {
			__mod_node_page_state(oldpg, NR_SHMEM, -nr);
			__mod_node_page_state(newpg, NR_SHMEM, nr);
			if (folio_test_pmd_mappable(folio)) {
				__mod_node_page_state(oldpg, NR_SHMEM_THPS, -nr);
				__mod_node_page_state(newpg, NR_SHMEM_THPS, nr);
			}
		}
		if (folio_test_swapcache(folio)) {
			__mod_node_page_state(oldpg, NR_SWAPCACHE, -nr);
			__mod_node_page_state(newpg, NR_SWAPCACHE, nr);
		}
		if (dirty && mapping_can_writeback(mapping)) {
			__mod_node_page_state(oldpg, NR_FILE_DIRTY, -nr);
			__mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -nr);
			__mod_node_page_state(newpg, NR_FILE_DIRTY, nr);
			__mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, nr);
		}
	}
	local_irq_enable();
	return 0;
}

int folio_migrate_mapping(struct address_space *mapping, struct folio *newfolio, struct folio *folio,
			  int extra_count)
{
	int expected_count = folio_expected_ref_count(folio) + extra_count + 1;

	if (folio_ref_count(folio) != expected_count)
		return -EAGAIN;
	return __folio_migrate_mapping(mapping, newfolio, folio, expected_count);
}

/* ---- moving the flags ---- */

void folio_migrate_flags(struct folio *newfolio, struct folio *folio)
{
	int cpupid;

	if (folio_test_referenced(folio))
		folio_set_referenced(newfolio);
	if (folio_test_uptodate(folio))
		folio_mark_uptodate(newfolio);
	if (folio_test_clear_active(folio)) {
		VM_BUG_ON_FOLIO(folio_test_unevictable(folio), folio);
		folio_set_active(newfolio);
	} else if (folio_test_clear_unevictable(folio)) {
		folio_set_unevictable(newfolio);
	}
	if (folio_test_workingset(folio))
		folio_set_workingset(newfolio);
	if (test_bit(PG_checked, &folio->flags))
		set_bit(PG_checked, &newfolio->flags);
	if (folio_test_mappedtodisk(folio))
		folio_set_mappedtodisk(newfolio);

	/* A dirty folio of a mapping without dirty accounting moves dirty. */
	if (folio_test_dirty(folio))
		folio_set_dirty(newfolio);

	if (folio_test_young(folio))
		folio_set_young(newfolio);
	if (folio_test_idle(folio))
		folio_set_idle(newfolio);

	/* The source's NUMA hint goes to the destination; no memory tiering
	 * exists to reset it for. */
	cpupid = folio_xchg_last_cpupid(folio, -1);
	folio_xchg_last_cpupid(newfolio, cpupid);

	/* No same-page merging: no stable-node link to move. */

	clear_bit(PG_swapcache, &folio->flags);
	folio_clear_private(folio);

	/* hugetlb keeps its own flags in private. */
	if (!folio_test_hugetlb(folio))
		folio->private_ = 0;

	/* Waiters that piled up on the destination while it was under
	 * write-back are woken. */
	if (folio_test_writeback(newfolio))
		folio_end_writeback(newfolio);

	/* After write-back ended: readahead shares its bit with reclaim. */
	if (test_bit(PG_readahead, &folio->flags))
		set_bit(PG_readahead, &newfolio->flags);

	mem_cgroup_migrate(folio, newfolio);
}

/* ---- the per-folio move ---- */

static int __migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, void *src_private,
			   enum migrate_mode mode)
{
	int rc, expected_count = folio_expected_ref_count(src) + 1;

	/* The copy is wasted work when the count is already off. */
	if (folio_ref_count(src) != expected_count)
		return -EAGAIN;

	rc = folio_mc_copy(dst, src);
	if (unlikely(rc))
		return rc;

	rc = __folio_migrate_mapping(mapping, dst, src, expected_count);
	if (rc)
		return rc;

	if (src_private)
		folio_attach_private(dst, folio_detach_private(src));

	folio_migrate_flags(dst, src);
	return 0;
}

int migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, enum migrate_mode mode)
{
	BUG_ON(folio_test_writeback(src));
	return __migrate_folio(mapping, dst, src, nullptr, mode);
}

int filemap_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
			  enum migrate_mode mode)
{
	return __migrate_folio(mapping, dst, src, folio_get_private(src), mode);
}

/* Unlocks the buffers of the ring from head up to, not including, stop
 * (stop == head: all of them). */
static void unlock_buffers_until(struct buffer_head *head, struct buffer_head *stop)
{
	struct buffer_head *bh = head;

	do {
		unlock_buffer(bh);
		bh = bh->b_this_page;
	} while (bh != stop);
}

/* Locks every buffer of the ring at head; false, with none left locked,
 * when one is busy and mode may not wait for it. */
static bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode)
{
	struct buffer_head *bh = head;

	do {
		if (!trylock_buffer(bh)) {
			if (mode == MIGRATE_ASYNC || (mode == MIGRATE_SYNC_LIGHT && !buffer_uptodate(bh))) {
				if (bh != head)
					unlock_buffers_until(head, bh);
				return false;
			}
			lock_buffer(bh);
		}
		bh = bh->b_this_page;
	} while (bh != head);
	return true;
}

/* Whether a buffer of the ring at head is in use. */
static bool buffers_in_use(struct buffer_head *head)
{
	struct buffer_head *bh = head;

	do {
		if (atomic_read(&bh->b_count))
			return true;
		bh = bh->b_this_page;
	} while (bh != head);
	return false;
}

/* Moves a folio with its buffer heads: the buffers stay locked across the
 * move, and with check_refs the mapping's private lock keeps new users of
 * a buffer away while none may hold one. */
static int __buffer_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
				  enum migrate_mode mode, bool check_refs)
{
	struct buffer_head *head = folio_buffers(src), *bh;
	int rc;

	if (!head)
		return migrate_folio(mapping, dst, src, mode);
	/* Nothing is locked while the count is already off. */
	if (folio_ref_count(src) != folio_expected_ref_count(src) + 1)
		return -EAGAIN;
	if (!buffer_migrate_lock_buffers(head, mode))
		return -EAGAIN;

	if (check_refs) {
		spin_lock(&mapping->i_private_lock);
		if (buffers_in_use(head)) {
			/* The per-CPU look-aside lists may be all that holds
			 * them: drop those once and look again. */
			spin_unlock(&mapping->i_private_lock);
			invalidate_bh_lrus();
			spin_lock(&mapping->i_private_lock);
			if (buffers_in_use(head)) {
				rc = -EAGAIN;
				goto unlock;
			}
		}
	}

	rc = filemap_migrate_folio(mapping, dst, src, mode);
	if (rc)
		goto unlock;
	bh = head;
	do {
		folio_set_bh(bh, dst, bh_offset(bh));
		bh = bh->b_this_page;
	} while (bh != head);

unlock:
	if (check_refs)
		spin_unlock(&mapping->i_private_lock);
	unlock_buffers_until(head, head);
	return rc;
}

int buffer_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
			 enum migrate_mode mode)
{
	return __buffer_migrate_folio(mapping, dst, src, mode, false);
}

int buffer_migrate_folio_norefs(struct address_space *mapping, struct folio *dst, struct folio *src,
				enum migrate_mode mode)
{
	return __buffer_migrate_folio(mapping, dst, src, mode, true);
}

/* Writes a dirty folio out so a later pass finds it clean. */
static int writeout(struct address_space *mapping, struct folio *folio)
{
	struct writeback_control wbc = {};
	int rc;

	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.for_reclaim = 1;

	if (!mapping->a_ops->writepage)
		return -EINVAL;
	if (!folio_clear_dirty_for_io(folio))
		return -EAGAIN;

	/* The migration entries go back first: write-back must not find
	 * them. */
	remove_migration_ptes(folio, folio, 0);

	rc = mapping->a_ops->writepage(&folio->page, &wbc);
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		folio_lock(folio);

	return (rc < 0) ? -EIO : -EAGAIN;
}

static int fallback_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
				  enum migrate_mode mode)
{
	if (folio_test_dirty(src)) {
		if (mode != MIGRATE_SYNC)
			return -EBUSY;
		return writeout(mapping, src);
	}
	if (!filemap_release_folio(src, GFP_KERNEL))
		return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
	return migrate_folio(mapping, dst, src, mode);
}

int move_to_new_folio(struct folio *dst, struct folio *src, enum migrate_mode mode)
{
	struct address_space *mapping = folio_mapping(src);
	int rc = -EAGAIN;
	bool is_lru = !__folio_test_movable(src);

	VM_BUG_ON_FOLIO(!folio_test_locked(src), src);
	VM_BUG_ON_FOLIO(!folio_test_locked(dst), dst);

	if (likely(is_lru)) {
		if (!mapping)
			rc = migrate_folio(mapping, dst, src, mode);
		else if (mapping_inaccessible(mapping))
			rc = -EOPNOTSUPP;
		else if (mapping->a_ops->migrate_folio)
			rc = mapping->a_ops->migrate_folio(mapping, dst, src, mode);
		else
			rc = fallback_migrate_folio(mapping, dst, src, mode);
	} else {
		const struct movable_operations *mops;

		/* Released by its driver since isolation: nothing to move. */
		VM_BUG_ON_FOLIO(!PageIsolated(&src->page), src);
		if (!PageMovable(&src->page)) {
			rc = 0;
			ClearPageIsolated(&src->page);
			goto out;
		}
		mops = page_movable_ops(&src->page);
		rc = mops->migrate_page(&dst->page, &src->page, mode);
		if (!rc)
			ClearPageIsolated(&src->page);
	}

	/* Anonymous and movable bits stay until the page is freed. */
	if (rc == 0 && !folio_mapping_flags(src))
		src->mapping = nullptr;
out:
	return rc;
}

/* ---- the destination record ---- */

static void __migrate_folio_record(struct folio *dst, int old_page_state, struct anon_vma *anon_vma)
{
	dst->private_ = (unsigned long)anon_vma + (unsigned long)old_page_state;
}

static void __migrate_folio_extract(struct folio *dst, int *old_page_state, struct anon_vma **anon_vmap)
{
	unsigned long private_ = dst->private_;

	*anon_vmap = (struct anon_vma *)(private_ & ~PAGE_OLD_STATES);
	*old_page_state = (int)(private_ & PAGE_OLD_STATES);
	dst->private_ = 0;
}

/* The source's isolation ends. */
static void migrate_folio_done(struct folio *src, enum migrate_reason reason)
{
	if (likely(!__folio_test_movable(src)) && reason != MR_DEMOTION)
		mod_node_page_state(folio_pgdat(src), (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(src)),
				    -folio_nr_pages(src));
	/* Memory-failure handling keeps the page to poison it. */
	if (reason != MR_MEMORY_FAILURE)
		folio_put(src);
}

static void migrate_folio_undo_src(struct folio *src, int page_was_mapped, struct anon_vma *anon_vma,
				   bool locked, struct list_head *ret)
{
	if (page_was_mapped)
		remove_migration_ptes(src, src, 0);
	if (anon_vma)
		put_anon_vma(anon_vma);
	if (locked)
		folio_unlock(src);
	if (ret)
		list_move_tail(&src->lru, ret);
}

static void migrate_folio_undo_dst(struct folio *dst, bool locked, free_folio_t put_new_folio,
				   unsigned long private_)
{
	if (locked)
		folio_unlock(dst);
	if (put_new_folio)
		put_new_folio(dst, private_);
	else
		folio_put(dst);
}

/* ---- unmapping and moving one folio ---- */

static int migrate_folio_unmap(new_folio_t get_new_folio, free_folio_t put_new_folio, unsigned long private_,
			       struct folio *src, struct folio **dstp, enum migrate_mode mode,
			       enum migrate_reason reason, struct list_head *ret)
{
	struct folio *dst;
	int rc = -EAGAIN;
	int old_page_state = 0;
	struct anon_vma *anon_vma = nullptr;
	bool is_lru = !__folio_test_movable(src);
	bool locked = false;
	bool dst_locked = false;

	if (folio_ref_count(src) == 1) {
		/* Freed meanwhile: nothing to move. */
		folio_clear_active(src);
		folio_clear_unevictable(src);
		list_del(&src->lru);
		migrate_folio_done(src, reason);
		return 0;
	}

	dst = get_new_folio(src, private_);
	if (!dst)
		return -ENOMEM;
	*dstp = dst;
	dst->private_ = 0;

	if (!folio_trylock(src)) {
		if (mode == MIGRATE_ASYNC)
			goto out;
		/* Direct compaction must not wait for a folio lock: the holder
		 * may be waiting for the memory compaction is to free. */
		if (current->flags & PF_MEMALLOC)
			goto out;
		/* Not uptodate: it is probably being read, which takes long. */
		if (mode == MIGRATE_SYNC_LIGHT && !folio_test_uptodate(src))
			goto out;
		folio_lock(src);
	}
	locked = true;
	if (folio_test_mlocked(src))
		old_page_state |= PAGE_WAS_MLOCKED;

	if (folio_test_writeback(src)) {
		/* Only the fully synchronous mode waits for write-back. */
		switch (mode) {
		case MIGRATE_SYNC:
			break;
		default:
			rc = -EBUSY;
			goto out;
		}
		folio_wait_writeback(src);
	}

	/* The anon_vma must outlive the source's last mapping while its
	 * entries are restored. */
	if (folio_test_anon(src) && !folio_test_ksm(src))
		anon_vma = folio_get_anon_vma(src);

	/* Someone else holding the fresh destination is not worth waiting
	 * for. */
	if (unlikely(!folio_trylock(dst)))
		goto out;
	dst_locked = true;

	if (unlikely(!is_lru)) {
		__migrate_folio_record(dst, old_page_state, anon_vma);
		return MIGRATEPAGE_UNMAP;
	}

	if (!src->mapping) {
		/* Orphaned file-system metadata: drop its buffers and retry. */
		if (folio_test_private(src)) {
			filemap_release_folio(src, 0);
			goto out;
		}
	} else if (folio_mapped(src)) {
		VM_BUG_ON_FOLIO(folio_test_anon(src) && !folio_test_ksm(src) && !anon_vma, src);
		try_to_migrate(src, mode == MIGRATE_ASYNC ? TTU_BATCH_FLUSH : 0);
		old_page_state |= PAGE_WAS_MAPPED;
	}

	if (!folio_mapped(src)) {
		__migrate_folio_record(dst, old_page_state, anon_vma);
		return MIGRATEPAGE_UNMAP;
	}

out:
	/* -EAGAIN leaves the folio on the input list for another pass. */
	if (rc == -EAGAIN)
		ret = nullptr;

	migrate_folio_undo_src(src, old_page_state & PAGE_WAS_MAPPED, anon_vma, locked, ret);
	migrate_folio_undo_dst(dst, dst_locked, put_new_folio, private_);
	return rc;
}

static int migrate_folio_move(free_folio_t put_new_folio, unsigned long private_, struct folio *src,
			      struct folio *dst, enum migrate_mode mode, enum migrate_reason reason,
			      struct list_head *ret)
{
	int rc;
	int old_page_state = 0;
	struct anon_vma *anon_vma = nullptr;
	bool is_lru = !__folio_test_movable(src);
	struct list_head *prev;

	bool src_deferred_split = false, src_partially_mapped = false;

	__migrate_folio_extract(dst, &old_page_state, &anon_vma);
	prev = dst->lru.prev;
	list_del(&dst->lru);

	/* The move takes the source off the deferred-split queue; the
	 * destination goes on in its place. */
	if (folio_order(src) > 1 && !list_empty(&src->_deferred_list)) {
		src_deferred_split = true;
		src_partially_mapped = folio_test_partially_mapped(src);
	}

	rc = move_to_new_folio(dst, src, mode);
	if (rc)
		goto out;

	if (unlikely(!is_lru))
		goto out_unlock_both;

	folio_add_lru(dst);
	if (old_page_state & PAGE_WAS_MLOCKED)
		lru_add_drain();

	if (old_page_state & PAGE_WAS_MAPPED)
		remove_migration_ptes(src, dst, 0);
	if (src_deferred_split)
		deferred_split_folio(dst, src_partially_mapped);

out_unlock_both:
	folio_unlock(dst);
	/* The allocation reference goes; the mappings and the cache hold
	 * the destination now. */
	folio_put(dst);

	list_del(&src->lru);
	if (anon_vma)
		put_anon_vma(anon_vma);
	folio_unlock(src);
	migrate_folio_done(src, reason);
	return rc;

out:
	/* -EAGAIN: the pair stays for another pass; the destination goes
	 * back to its place in the list. */
	if (rc == -EAGAIN) {
		list_add(&dst->lru, prev);
		__migrate_folio_record(dst, old_page_state, anon_vma);
		return rc;
	}

	migrate_folio_undo_src(src, old_page_state & PAGE_WAS_MAPPED, anon_vma, true, ret);
	migrate_folio_undo_dst(dst, true, put_new_folio, private_);
	return rc;
}

/* ---- hugetlb folios ---- */

/*
 * Hugetlb folios go first, each on its own. Until hugetlb pages: there is
 * no pool to take a destination from, so one that reaches migration,
 * whatever its size, cannot move: it fails and returns to the caller.
 */
static int migrate_hugetlbs(struct list_head *from, new_folio_t get_new_folio, free_folio_t put_new_folio,
			    unsigned long private_, enum migrate_mode mode, int reason,
			    struct migrate_pages_stats *stats, struct list_head *ret_folios)
{
	int nr_failed = 0;
	struct folio *folio, *folio2;

	list_for_each_entry_safe(folio, folio2, from, lru) {
		if (!folio_test_hugetlb(folio))
			continue;
		cond_resched();
		nr_failed++;
		stats->nr_failed_pages += (int)folio_nr_pages(folio);
		list_move_tail(&folio->lru, ret_folios);
	}
	return nr_failed;
}

/* ---- batches ---- */

static inline int try_split_folio(struct folio *folio, struct list_head *split_folios, enum migrate_mode mode)
{
	int rc;

	if (mode == MIGRATE_ASYNC) {
		if (!folio_trylock(folio))
			return -EAGAIN;
	} else {
		folio_lock(folio);
	}
	rc = split_folio_to_list(folio, split_folios);
	folio_unlock(folio);
	if (!rc)
		list_move_tail(&folio->lru, split_folios);
	return rc;
}

static void migrate_folios_move(struct list_head *src_folios, struct list_head *dst_folios,
				free_folio_t put_new_folio, unsigned long private_, enum migrate_mode mode,
				int reason, struct list_head *ret_folios, struct migrate_pages_stats *stats,
				int *retry, int *thp_retry, int *nr_failed, int *nr_retry_pages)
{
	struct folio *folio, *folio2, *dst, *dst2;
	bool is_thp;
	int nr_pages;
	int rc;

	dst = list_first_entry(dst_folios, struct folio, lru);
	dst2 = list_next_entry(dst, lru);
	list_for_each_entry_safe(folio, folio2, src_folios, lru) {
		is_thp = folio_test_large(folio) && folio_test_pmd_mappable(folio);
		nr_pages = (int)folio_nr_pages(folio);

		cond_resched();

		rc = migrate_folio_move(put_new_folio, private_, folio, dst, mode, (enum migrate_reason)reason,
					ret_folios);
		switch (rc) {
		case -EAGAIN:
			*retry += 1;
			*thp_retry += is_thp;
			*nr_retry_pages += nr_pages;
			break;
		case 0:
			stats->nr_succeeded += nr_pages;
			stats->nr_thp_succeeded += is_thp;
			break;
		default:
			*nr_failed += 1;
			stats->nr_thp_failed += is_thp;
			stats->nr_failed_pages += nr_pages;
			break;
		}
		dst = dst2;
		dst2 = list_next_entry(dst, lru);
	}
}

static void migrate_folios_undo(struct list_head *src_folios, struct list_head *dst_folios,
				free_folio_t put_new_folio, unsigned long private_, struct list_head *ret_folios)
{
	struct folio *folio, *folio2, *dst, *dst2;

	dst = list_first_entry(dst_folios, struct folio, lru);
	dst2 = list_next_entry(dst, lru);
	list_for_each_entry_safe(folio, folio2, src_folios, lru) {
		int old_page_state = 0;
		struct anon_vma *anon_vma = nullptr;

		__migrate_folio_extract(dst, &old_page_state, &anon_vma);
		migrate_folio_undo_src(folio, old_page_state & PAGE_WAS_MAPPED, anon_vma, true, ret_folios);
		list_del(&dst->lru);
		migrate_folio_undo_dst(dst, true, put_new_folio, private_);
		dst = dst2;
		dst2 = list_next_entry(dst, lru);
	}
}

/*
 * Migrates one batch in two phases: every folio is unmapped first (TLB
 * invalidations deferred), the TLBs are flushed once, then the folios are
 * moved. Returns the number of folios that finally failed, or -ENOMEM.
 */
static int migrate_pages_batch(struct list_head *from, new_folio_t get_new_folio, free_folio_t put_new_folio,
			       unsigned long private_, enum migrate_mode mode, int reason,
			       struct list_head *ret_folios, struct list_head *split_folios,
			       struct migrate_pages_stats *stats, int nr_pass)
{
	int retry = 1;
	int thp_retry = 1;
	int nr_failed = 0;
	int nr_retry_pages = 0;
	int pass = 0;
	bool is_thp = false;
	bool is_large = false;
	struct folio *folio, *folio2, *dst = nullptr;
	int rc, rc_saved = 0, nr_pages;
	LIST_HEAD(unmap_folios);
	LIST_HEAD(dst_folios);
	bool nosplit = (reason == MR_NUMA_MISPLACED);

	VM_WARN_ON_ONCE(mode != MIGRATE_ASYNC && !list_empty(from) && !list_is_singular(from));

	for (pass = 0; pass < nr_pass && retry; pass++) {
		retry = 0;
		thp_retry = 0;
		nr_retry_pages = 0;

		list_for_each_entry_safe(folio, folio2, from, lru) {
			is_large = folio_test_large(folio);
			is_thp = is_large && folio_test_pmd_mappable(folio);
			nr_pages = (int)folio_nr_pages(folio);

			cond_resched();

			/* A partially mapped large folio is split rather than
			 * moved with its unmapped pages. */
			if (nr_pages > 2 && folio_test_partially_mapped(folio)) {
				if (!try_split_folio(folio, split_folios, mode)) {
					nr_failed++;
					stats->nr_thp_failed += is_thp;
					stats->nr_thp_split += is_thp;
					stats->nr_split++;
					continue;
				}
			}

			rc = migrate_folio_unmap(get_new_folio, put_new_folio, private_, folio, &dst, mode,
						 (enum migrate_reason)reason, ret_folios);
			switch (rc) {
			case -ENOMEM:
				/* Out of destinations: a large folio is split
				 * and its pieces tried on their own. */
				nr_failed++;
				stats->nr_thp_failed += is_thp;
				if (is_large && !nosplit) {
					int ret = try_split_folio(folio, split_folios, mode);

					if (!ret) {
						stats->nr_thp_split += is_thp;
						stats->nr_split++;
						break;
					} else if (reason == MR_LONGTERM_PIN && ret == -EAGAIN) {
						/* A pin must not fail for a
						 * passing contention. */
						nr_failed--;
						stats->nr_thp_failed -= is_thp;
						retry++;
						thp_retry += is_thp;
						nr_retry_pages += nr_pages;
						break;
					}
				}
				stats->nr_failed_pages += nr_pages + nr_retry_pages;
				stats->nr_thp_failed += thp_retry;
				rc_saved = rc;
				if (list_empty(&unmap_folios))
					goto out;
				goto move;
			case -EAGAIN:
				retry++;
				thp_retry += is_thp;
				nr_retry_pages += nr_pages;
				break;
			case 0:
				stats->nr_succeeded += nr_pages;
				stats->nr_thp_succeeded += is_thp;
				break;
			case MIGRATEPAGE_UNMAP:
				list_move_tail(&folio->lru, &unmap_folios);
				list_add_tail(&dst->lru, &dst_folios);
				break;
			default:
				/* Permanent: -EBUSY, -ENOSYS and the like. */
				nr_failed++;
				stats->nr_thp_failed += is_thp;
				stats->nr_failed_pages += nr_pages;
				break;
			}
		}
	}
	nr_failed += retry;
	stats->nr_thp_failed += thp_retry;
	stats->nr_failed_pages += nr_retry_pages;
move:
	/* One flush for every unmapped folio of the batch. */
	try_to_unmap_flush();

	retry = 1;
	for (pass = 0; pass < nr_pass && retry; pass++) {
		retry = 0;
		thp_retry = 0;
		nr_retry_pages = 0;

		migrate_folios_move(&unmap_folios, &dst_folios, put_new_folio, private_, mode, reason, ret_folios,
				    stats, &retry, &thp_retry, &nr_failed, &nr_retry_pages);
	}
	nr_failed += retry;
	stats->nr_thp_failed += thp_retry;
	stats->nr_failed_pages += nr_retry_pages;

	rc = rc_saved ? rc_saved : nr_failed;
out:
	/* Whatever is still unmapped goes back to its source. */
	migrate_folios_undo(&unmap_folios, &dst_folios, put_new_folio, private_, ret_folios);
	return rc;
}

static int migrate_pages_sync(struct list_head *from, new_folio_t get_new_folio, free_folio_t put_new_folio,
			      unsigned long private_, enum migrate_mode mode, int reason,
			      struct list_head *ret_folios, struct list_head *split_folios,
			      struct migrate_pages_stats *stats)
{
	int rc, nr_failed = 0;
	LIST_HEAD(folios);
	struct migrate_pages_stats astats;

	memset(&astats, 0, sizeof(astats));
	/* The whole batch asynchronously first, a few passes. */
	rc = migrate_pages_batch(from, get_new_folio, put_new_folio, private_, MIGRATE_ASYNC, reason, &folios,
				 split_folios, &astats, NR_MAX_MIGRATE_ASYNC_RETRY);
	stats->nr_succeeded += astats.nr_succeeded;
	stats->nr_thp_succeeded += astats.nr_thp_succeeded;
	stats->nr_thp_split += astats.nr_thp_split;
	stats->nr_split += astats.nr_split;
	if (rc < 0) {
		stats->nr_failed_pages += astats.nr_failed_pages;
		stats->nr_thp_failed += astats.nr_thp_failed;
		list_splice_tail(&folios, ret_folios);
		return rc;
	}
	stats->nr_thp_failed += astats.nr_thp_split;
	/* Split folios counted as failures; the others are retried. */
	nr_failed += astats.nr_split;
	list_splice_tail_init(&folios, from);
	while (!list_empty(from)) {
		list_move(from->next, &folios);
		rc = migrate_pages_batch(&folios, get_new_folio, put_new_folio, private_, mode, reason, ret_folios,
					 split_folios, stats, NR_MAX_MIGRATE_SYNC_RETRY);
		list_splice_tail_init(&folios, ret_folios);
		if (rc < 0)
			return rc;
		nr_failed += rc;
	}
	return nr_failed;
}

int migrate_pages(struct list_head *from, new_folio_t get_new_folio, free_folio_t put_new_folio,
		  unsigned long private_, enum migrate_mode mode, int reason, unsigned int *ret_succeeded)
{
	int rc, rc_gather;
	int nr_pages;
	struct folio *folio, *folio2;
	LIST_HEAD(folios);
	LIST_HEAD(ret_folios);
	LIST_HEAD(split_folios);
	struct migrate_pages_stats stats;

	trace_mm_migrate_pages_start(mode, reason);
	memset(&stats, 0, sizeof(stats));

	rc_gather = migrate_hugetlbs(from, get_new_folio, put_new_folio, private_, mode, reason, &stats,
				     &ret_folios);
	if (rc_gather < 0)
		goto out;

again:
	nr_pages = 0;
	list_for_each_entry_safe(folio, folio2, from, lru) {
		/* Retried too often in migrate_hugetlbs. */
		if (folio_test_hugetlb(folio)) {
			list_move_tail(&folio->lru, &ret_folios);
			continue;
		}
		nr_pages += (int)folio_nr_pages(folio);
		if (nr_pages >= NR_MAX_BATCHED_MIGRATION)
			break;
	}
	if (nr_pages >= NR_MAX_BATCHED_MIGRATION)
		list_cut_before(&folios, from, &folio2->lru);
	else
		list_splice_init(from, &folios);
	if (mode == MIGRATE_ASYNC)
		rc = migrate_pages_batch(&folios, get_new_folio, put_new_folio, private_, mode, reason, &ret_folios,
					 &split_folios, &stats, NR_MAX_MIGRATE_PAGES_RETRY);
	else
		rc = migrate_pages_sync(&folios, get_new_folio, put_new_folio, private_, mode, reason, &ret_folios,
					&split_folios, &stats);
	list_splice_tail_init(&folios, &ret_folios);
	if (rc < 0) {
		rc_gather = rc;
		list_splice_tail(&split_folios, &ret_folios);
		goto out;
	}
	if (!list_empty(&split_folios)) {
		/* Each split folio counted as one failure already; its pieces
		 * get one asynchronous try. */
		migrate_pages_batch(&split_folios, get_new_folio, put_new_folio, private_, MIGRATE_ASYNC, reason,
				    &ret_folios, nullptr, &stats, 1);
		list_splice_tail_init(&split_folios, &ret_folios);
	}
	rc_gather += rc;
	if (!list_empty(from))
		goto again;
out:
	/* The caller gets every folio not migrated back on its list. */
	list_splice(&ret_folios, from);

	if (list_empty(from))
		rc_gather = 0;

	count_vm_events(PGMIGRATE_SUCCESS, stats.nr_succeeded);
	count_vm_events(PGMIGRATE_FAIL, stats.nr_failed_pages);
	count_vm_events(THP_MIGRATION_SUCCESS, stats.nr_thp_succeeded);
	count_vm_events(THP_MIGRATION_FAIL, stats.nr_thp_failed);
	count_vm_events(THP_MIGRATION_SPLIT, stats.nr_thp_split);
	trace_mm_migrate_pages(stats.nr_succeeded, stats.nr_failed_pages, stats.nr_thp_succeeded,
			       stats.nr_thp_failed, stats.nr_thp_split, stats.nr_split, mode, reason);

	if (ret_succeeded)
		*ret_succeeded = stats.nr_succeeded;

	return rc_gather;
}

/* ---- destinations ---- */

struct folio *alloc_migration_target(struct folio *src, unsigned long private_)
{
	struct migration_target_control *mtc = (struct migration_target_control *)private_;
	gfp_t gfp_mask;
	unsigned int order = 0;
	int nid;
	enum zone_type zidx;

	nid = mtc->nid;
	if (nid == NUMA_NO_NODE)
		nid = folio_nid(src);

	if (folio_test_hugetlb(src))
		/* No pool to take a huge page from. */
		return nullptr;

	gfp_mask = mtc->gfp_mask;
	if (folio_test_large(src)) {
		gfp_mask &= ~__GFP_RECLAIM;
		gfp_mask |= GFP_TRANSHUGE;
		order = folio_order(src);
	}
	zidx = (enum zone_type)folio_zonenum(src);
	if (zidx == ZONE_MOVABLE)
		gfp_mask |= __GFP_HIGHMEM;

	return __folio_alloc_noprof(gfp_mask, order, nid, mtc->nmask);
}

} // extern "C"
