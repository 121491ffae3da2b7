// The two-list engine's work on an lruvec: isolating a batch of folios
// from the tail of a list, shrinking the inactive lists through folio-list
// reclaim, ageing the active ones, putting survivors back, and the single
// folio isolation that migration, compaction and advice use.
//
// An isolated folio has PG_lru clear, holds one extra reference taken by
// its isolator and sits on the isolator's private list; the atomic clear
// of PG_lru is the ownership token. The lruvec lock (interrupts off) is
// held during isolation and put-back only, never during the reference
// checks or folio-list reclaim.
#include <korvu/bug.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "lru_gen_internal.h"
#include "vmscan_internal.h"

extern "C" {

unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				 unsigned long *nr_scanned, struct scan_control *sc, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	unsigned long skipped = 0;
	unsigned long scan = 0, total_scan = 0;
	LIST_HEAD(folios_skipped);

	while (scan < nr_to_scan && !list_empty(src)) {
		struct folio *folio = list_entry(src->prev, struct folio, lru);
		unsigned long nr_pages = (unsigned long)folio_nr_pages(folio);
		struct list_head *move_to = src;

		total_scan += nr_pages;

		/* Folios of ineligible zones do not use up the scan, so that a
		 * list full of them cannot end it with nothing taken. */
		if (page_zonenum(&folio->page) > sc->reclaim_idx) {
			nr_skipped[page_zonenum(&folio->page)] += nr_pages;
			list_move(&folio->lru, &folios_skipped);
			continue;
		}

		scan += nr_pages;

		if (!folio_test_lru(folio))
			goto move;
		if (!sc->may_unmap && folio_mapped(folio))
			goto move;
		/* Being freed. */
		if (unlikely(!folio_try_get(folio)))
			goto move;
		if (!folio_test_clear_lru(folio)) {
			/* A racing isolator got it first. */
			folio_put(folio);
			goto move;
		}
		nr_taken += nr_pages;
		nr_zone_taken[page_zonenum(&folio->page)] += nr_pages;
		move_to = dst;
move:
		list_move(&folio->lru, move_to);
	}

	/* Back at the head: the next batch must not rescan them. */
	if (!list_empty(&folios_skipped)) {
		list_splice(&folios_skipped, src);
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			if (!nr_skipped[zid])
				continue;
			__count_zid_vm_events(PGSCAN_SKIP, zid, nr_skipped[zid]);
			skipped += nr_skipped[zid];
		}
	}
	*nr_scanned = total_scan;

	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		if (!nr_zone_taken[zid])
			continue;
		__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)(NR_LRU_BASE + (int)lru),
				      -(long)nr_zone_taken[zid]);
		__mod_zone_page_state(&lruvec->pgdat->node_zones[zid],
				      (enum zone_stat_item)(NR_ZONE_LRU_BASE + (int)lru), -(long)nr_zone_taken[zid]);
	}
	return nr_taken;
}

unsigned int move_folios_to_lru(struct lruvec *lruvec, struct list_head *list)
{
	unsigned int nr_moved = 0;
	struct folio_batch free_folios;

	folio_batch_init(&free_folios);
	while (!list_empty(list)) {
		struct folio *folio = lru_to_folio(list);

		list_del(&folio->lru);
		if (unlikely(!folio_evictable(folio))) {
			spin_unlock_irq(&lruvec->lru_lock);
			folio_putback_lru(folio);
			spin_lock_irq(&lruvec->lru_lock);
			continue;
		}

		/* PG_lru first, so that a racing final put sees the folio on
		 * the LRU and takes the lock. */
		folio_set_lru(folio);

		if (unlikely(folio_put_testzero(folio))) {
			folio_clear_lru(folio);
			if (!(folio_test_active(folio) && folio_test_unevictable(folio))) {
				folio_clear_active(folio);
				folio_clear_unevictable(folio);
			}
			if (folio_batch_add(&free_folios, folio) == 0) {
				spin_unlock_irq(&lruvec->lru_lock);
				__mem_cgroup_uncharge_folios(&free_folios);
				free_unref_folios(&free_folios);
				spin_lock_irq(&lruvec->lru_lock);
			}
			continue;
		}

		VM_BUG_ON_FOLIO(folio_lruvec(folio) != lruvec, folio);
		lruvec_add_folio(lruvec, folio);
		nr_moved += (unsigned int)folio_nr_pages(folio);
		if (folio_test_active(folio))
			workingset_age_nonresident(lruvec, (unsigned long)folio_nr_pages(folio));
	}

	if (free_folios.nr) {
		spin_unlock_irq(&lruvec->lru_lock);
		__mem_cgroup_uncharge_folios(&free_folios);
		free_unref_folios(&free_folios);
		spin_lock_irq(&lruvec->lru_lock);
	}
	return nr_moved;
}

} // extern "C"

/* Direct reclaimers together hold no more pages off a node's LRU than its
 * inactive list; callers restricted in I/O may hold eight times more, so
 * that they are not blocked behind unrestricted ones. */
static bool too_many_isolated(struct pglist_data *pgdat, int file, struct scan_control *sc)
{
	unsigned long inactive, isolated;
	bool too_many;

	if (current_is_kswapd())
		return false;
	if (!writeback_throttling_sane(sc))
		return false;

	if (file) {
		inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
		isolated = node_page_state(pgdat, NR_ISOLATED_FILE);
	} else {
		inactive = node_page_state(pgdat, NR_INACTIVE_ANON);
		isolated = node_page_state(pgdat, NR_ISOLATED_ANON);
	}
	if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;

	too_many = isolated > inactive;
	if (!too_many)
		wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_ISOLATED]);
	return too_many;
}

static enum vm_event_item pgscan_item(void)
{
	return (enum vm_event_item)(PGSCAN_KSWAPD + reclaimer_offset());
}

static enum vm_event_item pgsteal_item(void)
{
	return (enum vm_event_item)(PGSTEAL_KSWAPD + reclaimer_offset());
}

extern "C" {

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru)
{
	LIST_HEAD(folio_list);
	unsigned long nr_scanned;
	unsigned int nr_reclaimed = 0;
	unsigned long nr_taken;
	struct reclaim_stat stat;
	bool file = is_file_lru(lru);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	bool stalled = false;

	while (unlikely(too_many_isolated(pgdat, file, sc))) {
		if (stalled)
			return 0;
		stalled = true;
		reclaim_throttle(pgdat, VMSCAN_THROTTLE_ISOLATED);
		/* Pretend progress, so that a dying task leaves reclaim. */
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	lru_add_drain();

	spin_lock_irq(&lruvec->lru_lock);
	nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &folio_list, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	if (!cgroup_reclaim(sc))
		__count_vm_events(pgscan_item(), (long)nr_scanned);
	__count_memcg_events(lruvec_memcg(lruvec), pgscan_item(), nr_scanned);
	__count_vm_events((enum vm_event_item)(PGSCAN_ANON + file), (long)nr_scanned);
	spin_unlock_irq(&lruvec->lru_lock);

	if (nr_taken == 0)
		return 0;

	nr_reclaimed = shrink_folio_list(&folio_list, pgdat, sc, &stat, false);

	spin_lock_irq(&lruvec->lru_lock);
	move_folios_to_lru(lruvec, &folio_list);
	__mod_lruvec_state(lruvec, (enum node_stat_item)(PGDEMOTE_KSWAPD + reclaimer_offset()), stat.nr_demoted);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	if (!cgroup_reclaim(sc))
		__count_vm_events(pgsteal_item(), nr_reclaimed);
	__count_memcg_events(lruvec_memcg(lruvec), pgsteal_item(), nr_reclaimed);
	__count_vm_events((enum vm_event_item)(PGSTEAL_ANON + file), nr_reclaimed);
	spin_unlock_irq(&lruvec->lru_lock);

	/* Write-outs and survivors raise the type's reclaim cost. */
	lru_note_cost(lruvec, file, stat.nr_pageout, (unsigned int)(nr_scanned - nr_reclaimed));

	/* Every page taken was dirty and unqueued: the flushers are behind. */
	if (stat.nr_unqueued_dirty == nr_taken) {
		wakeup_flusher_threads(WB_REASON_VMSCAN);
		if (!writeback_throttling_sane(sc))
			reclaim_throttle(pgdat, VMSCAN_THROTTLE_WRITEBACK);
	}

	sc->nr.dirty += stat.nr_dirty;
	sc->nr.congested += stat.nr_congested;
	sc->nr.unqueued_dirty += stat.nr_unqueued_dirty;
	sc->nr.writeback += stat.nr_writeback;
	sc->nr.immediate += stat.nr_immediate;
	sc->nr.taken += (unsigned int)nr_taken;
	if (file)
		sc->nr.file_taken += (unsigned int)nr_taken;
	return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru)
{
	unsigned long nr_taken;
	unsigned long nr_scanned;
	unsigned long vm_flags;
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	unsigned int nr_rotated = 0;
	bool file = is_file_lru(lru);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	unsigned int nr_activate, nr_deactivate;

	lru_add_drain();

	spin_lock_irq(&lruvec->lru_lock);
	nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	if (!cgroup_reclaim(sc))
		__count_vm_events(PGREFILL, (long)nr_scanned);
	__count_memcg_events(lruvec_memcg(lruvec), PGREFILL, nr_scanned);
	spin_unlock_irq(&lruvec->lru_lock);

	while (!list_empty(&l_hold)) {
		struct folio *folio;

		cond_resched();
		folio = lru_to_folio(&l_hold);
		list_del(&folio->lru);

		if (unlikely(!folio_evictable(folio))) {
			folio_putback_lru(folio);
			continue;
		}

		/* Executable file pages get one more trip around the active
		 * list; anonymous executable pages do not. */
		if (folio_referenced(folio, 0, sc->target_mem_cgroup, &vm_flags) != 0) {
			if ((vm_flags & VM_EXEC) && folio_is_file_lru(folio)) {
				nr_rotated += (unsigned int)folio_nr_pages(folio);
				list_add(&folio->lru, &l_active);
				continue;
			}
		}

		folio_clear_active(folio);
		folio_set_workingset(folio);
		list_add(&folio->lru, &l_inactive);
	}

	spin_lock_irq(&lruvec->lru_lock);
	nr_activate = move_folios_to_lru(lruvec, &l_active);
	nr_deactivate = move_folios_to_lru(lruvec, &l_inactive);
	__count_vm_events(PGDEACTIVATE, nr_deactivate);
	__count_memcg_events(lruvec_memcg(lruvec), PGDEACTIVATE, nr_deactivate);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	spin_unlock_irq(&lruvec->lru_lock);

	if (nr_rotated)
		lru_note_cost(lruvec, file, 0, nr_rotated);
	(void)nr_activate;
}

bool folio_isolate_lru(struct folio *folio)
{
	VM_BUG_ON_FOLIO(!folio_ref_count(folio), folio);

	if (!folio_test_clear_lru(folio))
		return false;

	struct lruvec *lruvec;

	folio_get(folio);
	lruvec = folio_lruvec_lock_irq(folio);
	lruvec_del_folio(lruvec, folio);
	unlock_page_lruvec_irq(lruvec);
	return true;
}

void folio_putback_lru(struct folio *folio)
{
	folio_add_lru(folio);
	folio_put(folio);
}

void check_move_unevictable_folios(struct folio_batch *fbatch)
{
	struct lruvec *lruvec = nullptr;
	unsigned long pgscanned = 0;
	unsigned long pgrescued = 0;

	for (unsigned int i = 0; i < fbatch->nr; i++) {
		struct folio *folio = fbatch->folios[i];
		long nr_pages = folio_nr_pages(folio);

		pgscanned += (unsigned long)nr_pages;

		/* Someone else owns it. */
		if (!folio_test_clear_lru(folio))
			continue;

		lruvec = folio_lruvec_relock_irq(folio, lruvec);
		if (folio_evictable(folio) && folio_test_unevictable(folio)) {
			lruvec_del_folio(lruvec, folio);
			folio_clear_unevictable(folio);
			lruvec_add_folio(lruvec, folio);
			pgrescued += (unsigned long)nr_pages;
		}
		folio_set_lru(folio);
	}

	if (lruvec) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, (long)pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, (long)pgscanned);
		unlock_page_lruvec_irq(lruvec);
	} else if (pgscanned) {
		count_vm_events(UNEVICTABLE_PGSCANNED, (long)pgscanned);
	}
}

} // extern "C"
