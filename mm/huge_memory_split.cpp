/*
 * Splitting large anonymous folios, and the deferred split queue.
 *
 * A split first replaces every mapping of the folio by migration entries,
 * then freezes its reference count at what the caller and the caches
 * hold: with the count at 0 nothing can look the folio up, so its pages
 * can become folios of their own. The mappings come back to the new
 * folios afterwards. Only anonymous folios outside the swap cache are
 * split: reclaim splits a huge folio before it gives it a swap slot, and
 * page-cache folios are never split (truncation and reclaim keep them
 * whole).
 *
 * The deferred queue holds, per node, the huge folios that lost part of
 * their mappings (and, when under-used folios are split, every new huge
 * folio); its shrinker splits them under memory pressure. The queue lock
 * is taken with interrupts disabled, since the last put of a folio, from
 * any context, takes it off the queue.
 */
#include <korvu/huge_mm.h>
#include <korvu/errno.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/shrinker.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>

#include "internal.h"

struct deferred_split {
	spinlock_t split_queue_lock;
	struct list_head split_queue;
	unsigned long split_queue_len;
};

static struct deferred_split deferred_split_queues[MAX_NUMNODES];

static struct deferred_split *get_deferred_split_queue(struct folio *folio)
{
	struct deferred_split *q = &deferred_split_queues[folio_nid(folio)];

	/* Made on first use: node records have no start-up hook for it. */
	if (unlikely(!q->split_queue.next)) {
		static DEFINE_SPINLOCK(init_lock);

		spin_lock(&init_lock);
		if (!q->split_queue.next) {
			spin_lock_init(&q->split_queue_lock);
			INIT_LIST_HEAD(&q->split_queue);
		}
		spin_unlock(&init_lock);
	}
	return q;
}

/* ---- the queue ---- */

extern "C" {

void deferred_split_folio(struct folio *folio, bool partially_mapped)
{
	struct deferred_split *ds_queue;
	unsigned long flags;

	if (folio_order(folio) <= 1)
		return;
	if (!partially_mapped && !split_underused_thp)
		return;
	if (folio_test_swapcache(folio))
		return;
	ds_queue = get_deferred_split_queue(folio);
	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	if (partially_mapped && !folio_test_partially_mapped(folio)) {
		set_bit(PG_partially_mapped, &folio->_flags_1);
		if (folio_test_pmd_mappable(folio))
			count_vm_event(THP_DEFERRED_SPLIT_PAGE);
		count_mthp_stat((int)folio_order(folio), MTHP_STAT_SPLIT_DEFERRED);
		mod_mthp_stat((int)folio_order(folio), MTHP_STAT_NR_ANON_PARTIALLY_MAPPED, 1);
	}
	if (list_empty(&folio->_deferred_list)) {
		list_add_tail(&folio->_deferred_list, &ds_queue->split_queue);
		ds_queue->split_queue_len++;
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);
}

} // extern "C"

/* Caller holds the queue lock. */
static void unqueue_locked(struct deferred_split *ds_queue, struct folio *folio)
{
	ds_queue->split_queue_len--;
	if (folio_test_partially_mapped(folio)) {
		clear_bit(PG_partially_mapped, &folio->_flags_1);
		mod_mthp_stat((int)folio_order(folio), MTHP_STAT_NR_ANON_PARTIALLY_MAPPED, -1);
	}
	list_del_init(&folio->_deferred_list);
}

extern "C" bool __folio_unqueue_deferred_split(struct folio *folio)
{
	struct deferred_split *ds_queue = get_deferred_split_queue(folio);
	unsigned long flags;
	bool unqueued = false;

	WARN_ON_ONCE(folio_ref_count(folio));
	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	if (!list_empty(&folio->_deferred_list)) {
		unqueue_locked(ds_queue, folio);
		unqueued = true;
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);
	return unqueued;
}

extern "C" unsigned long deferred_split_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct deferred_split *q = &deferred_split_queues[sc->nid];

	return READ_ONCE(q->split_queue_len);
}

/* Zero-filled pages beyond the collapse limit of empty entries. */
static bool thp_underused(struct folio *folio)
{
	int num_zero_pages = 0, num_filled_pages = 0;

	if (khugepaged_max_ptes_none == HPAGE_PMD_NR - 1)
		return false;
	for (long i = 0; i < folio_nr_pages(folio); i++) {
		void *kaddr = page_address(folio_page(folio, i));

		if (!memchr_inv(kaddr, 0, PAGE_SIZE)) {
			if (++num_zero_pages > (int)khugepaged_max_ptes_none)
				return true;
		} else if (++num_filled_pages >= (int)(HPAGE_PMD_NR - khugepaged_max_ptes_none)) {
			return false;
		}
	}
	return false;
}

extern "C" unsigned long deferred_split_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct deferred_split *ds_queue = &deferred_split_queues[sc->nid];
	struct folio *folio, *next, *prev = nullptr;
	unsigned long flags;
	LIST_HEAD(list);
	int split = 0, removed = 0;

	if (!ds_queue->split_queue.next)
		return SHRINK_STOP;
	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	list_for_each_entry_safe(folio, next, &ds_queue->split_queue, _deferred_list) {
		if (folio_try_get(folio)) {
			list_move(&folio->_deferred_list, &list);
		} else {
			/* Being freed: its last put no longer finds it queued. */
			if (folio_test_partially_mapped(folio)) {
				clear_bit(PG_partially_mapped, &folio->_flags_1);
				mod_mthp_stat((int)folio_order(folio), MTHP_STAT_NR_ANON_PARTIALLY_MAPPED, -1);
			}
			list_del_init(&folio->_deferred_list);
			ds_queue->split_queue_len--;
		}
		if (!--sc->nr_to_scan)
			break;
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);

	list_for_each_entry_safe(folio, next, &list, _deferred_list) {
		bool did_split = false, underused = false;

		if (!folio_test_partially_mapped(folio)) {
			underused = thp_underused(folio);
			if (!underused)
				goto next;
		}
		if (!folio_trylock(folio))
			goto next;
		if (!split_folio(folio)) {
			did_split = true;
			if (underused)
				count_vm_event(THP_UNDERUSED_SPLIT_PAGE);
			split++;
		}
		folio_unlock(folio);
next:
		if (did_split) {
			/* The split took it off the list. */
		} else if (!folio_test_partially_mapped(folio)) {
			list_del_init(&folio->_deferred_list);
			removed++;
		} else {
			/* Kept for a later scan: this reference keeps its
			 * link valid until the splice below. */
			struct folio *kept = prev;

			prev = folio;
			folio = kept;
		}
		if (folio)
			folio_put(folio);
	}

	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	list_splice_tail(&list, &ds_queue->split_queue);
	ds_queue->split_queue_len -= (unsigned long)removed;
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);
	if (prev)
		folio_put(prev);

	if (!split && list_empty(&ds_queue->split_queue))
		return SHRINK_STOP;
	return (unsigned long)split;
}

/* ---- splitting ---- */

/* The smallest order a folio may be split to: page-cache folios would
 * keep their mapping's minimum, which is 0 everywhere here. */
extern "C" int min_order_for_split(struct folio *folio)
{
	if (folio_test_anon(folio))
		return 0;
	if (!folio->mapping) {
		if (folio_test_pmd_mappable(folio))
			count_vm_event(THP_SPLIT_PAGE_FAILED);
		return -EBUSY;
	}
	return 0;
}

extern "C" bool can_split_folio(struct folio *folio, int caller_pins, int *pextra_pins)
{
	int extra_pins;

	if (folio_test_anon(folio))
		extra_pins = folio_test_swapcache(folio) ? (int)folio_nr_pages(folio) : 0;
	else
		extra_pins = (int)folio_nr_pages(folio);
	if (pextra_pins)
		*pextra_pins = extra_pins;
	return folio_mapcount(folio) == folio_ref_count(folio) - extra_pins - caller_pins;
}

/* Flags a new folio takes from the old head. */
static const unsigned long split_flags_mask =
	(1UL << PG_locked) | (1UL << PG_referenced) | (1UL << PG_uptodate) | (1UL << PG_dirty) | (1UL << PG_active) |
	(1UL << PG_workingset) | (1UL << PG_swapcache) | (1UL << PG_swapbacked) | (1UL << PG_unevictable) |
	(1UL << PG_mlocked) | (1UL << PG_arch_2) | (1UL << PG_young) | (1UL << PG_idle) | LRU_GEN_MASK | LRU_REFS_MASK;
/* What stays of a page's own flags: poison and its place in memory. */
static const unsigned long split_keep_mask = (1UL << PG_hwpoison) | ~((1UL << LAST_CPUPID_PGSHIFT) - 1);

/* Makes the pages [i, i + new_nr) of the frozen folio a folio of its own,
 * placed after the head on its list, or on list. */
static void __split_folio_tail(struct folio *folio, struct lruvec *lruvec, struct list_head *list, long i,
			       unsigned int new_order)
{
	struct page *head = &folio->page;
	struct page *tail = head + i;
	struct folio *new_folio = (struct folio *)tail;

	tail->flags = (tail->flags & split_keep_mask) | (head->flags & split_flags_mask);
	/* The head's last CPU travels with every piece. */
	tail->flags = (tail->flags & ~(LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT)) |
		      (head->flags & (LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT));
	tail->mapping = head->mapping;
	tail->index = head->index + (unsigned long)i;
	tail->private_ = 0;
	atomic_set(page_mapcount_atomic(tail), -1);
	smp_wmb();
	clear_compound_head(tail);
	if (new_order) {
		prep_compound_page(tail, new_order);
		folio_set_large_rmappable(new_folio);
	}
	folio_ref_unfreeze(new_folio, 1);

	if (list) {
		folio_get(new_folio);
		list_add_tail(&new_folio->lru, list);
	} else if (folio_test_lru(folio)) {
		if (folio_test_unevictable(folio))
			new_folio->mlock_count = 0;
		else
			list_add(&new_folio->lru, &folio->lru);
		folio_set_lru(new_folio);
	}
}

static void remap_page(struct folio *folio, unsigned long nr, int flags)
{
	unsigned long i = 0;

	if (!folio_test_anon(folio))
		return;
	for (;;) {
		remove_migration_ptes(folio, folio, RMP_LOCKED | flags);
		i += (unsigned long)folio_nr_pages(folio);
		if (i >= nr)
			break;
		folio = (struct folio *)folio_page(folio, folio_nr_pages(folio));
	}
}

extern "C" int split_huge_page_to_list_to_order(struct page *page, struct list_head *list, unsigned int new_order)
{
	struct folio *folio = page_folio(page);
	unsigned int order = folio_order(folio);
	unsigned long nr = 1UL << order, new_nr = 1UL << new_order;
	struct anon_vma *anon_vma = nullptr;
	struct deferred_split *ds_queue;
	struct lruvec *lruvec;
	int extra_pins, ret;

	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	if (new_order >= order)
		return -EINVAL;
	if (folio_test_anon(folio) && new_order == 1)
		return -EINVAL;
	if (!folio_test_anon(folio))
		return -EBUSY;
	if (folio_test_swapcache(folio))
		return new_order ? -EINVAL : -EBUSY;
	if (folio_test_writeback(folio))
		return -EBUSY;

	anon_vma = folio_get_anon_vma(folio);
	if (!anon_vma) {
		ret = -EBUSY;
		goto out;
	}
	anon_vma_lock_write(anon_vma);

	if (!can_split_folio(folio, 1, &extra_pins)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	try_to_migrate(folio, TTU_RMAP_LOCKED | TTU_SYNC | TTU_BATCH_FLUSH |
				      (order >= HPAGE_PMD_ORDER ? TTU_SPLIT_HUGE_PMD : 0));
	try_to_unmap_flush();

	local_irq_disable();
	ds_queue = get_deferred_split_queue(folio);
	spin_lock(&ds_queue->split_queue_lock);
	if (!folio_ref_freeze(folio, 1 + extra_pins)) {
		spin_unlock(&ds_queue->split_queue_lock);
		local_irq_enable();
		remap_page(folio, nr, 0);
		ret = -EAGAIN;
		goto out_unlock;
	}
	if (order > 1 && !list_empty(&folio->_deferred_list))
		unqueue_locked(ds_queue, folio);
	spin_unlock(&ds_queue->split_queue_lock);
	mod_mthp_stat((int)order, MTHP_STAT_NR_ANON, -1);
	mod_mthp_stat((int)new_order, MTHP_STAT_NR_ANON, (long)(nr / new_nr));

	split_page_memcg(&folio->page, (int)order, (int)new_order);
	lruvec = folio_lruvec_lock(folio);
	/* Last piece first, so each lands right after the head in order. */
	for (long i = (long)(nr - new_nr); i >= (long)new_nr; i -= (long)new_nr)
		__split_folio_tail(folio, lruvec, list, i, new_order);
	if (new_order) {
		folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | new_order;
		folio->_folio_nr_pages = (unsigned int)new_nr;
	} else {
		__ClearPageHead(&folio->page);
	}
	spin_unlock(&lruvec->lru_lock);
	folio_ref_unfreeze(folio, 1);
	local_irq_enable();

	remap_page(folio, nr, RMP_USE_SHARED_ZEROPAGE);

	/* The caller keeps the piece holding page; the others go unlocked,
	 * freed here when nothing maps them. */
	for (unsigned long i = 0; i < nr; i += new_nr) {
		struct folio *new_folio = page_folio(&folio->page + i);

		if (new_folio == page_folio(page))
			continue;
		folio_unlock(new_folio);
		free_page_and_swap_cache(&new_folio->page);
	}
	ret = 0;
	if (order >= HPAGE_PMD_ORDER)
		count_vm_event(THP_SPLIT_PAGE);
	count_mthp_stat((int)order, MTHP_STAT_SPLIT);
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
	return 0;

out_unlock:
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
out:
	if (order >= HPAGE_PMD_ORDER)
		count_vm_event(THP_SPLIT_PAGE_FAILED);
	count_mthp_stat((int)order, MTHP_STAT_SPLIT_FAILED);
	return ret;
}

extern "C" int split_folio_to_list(struct folio *folio, struct list_head *list)
{
	return split_huge_page_to_list_to_order(&folio->page, list, 0);
}
