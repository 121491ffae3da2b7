// The multi-generation LRU's eviction: folios are taken from the oldest
// generation of one type, those that must stay (promoted, protected by
// their tier, ineligible, under write-back) are sorted into younger
// generations without leaving the lists, and a batch of up to 64 pages of
// candidates goes to folio-list reclaim. Which type to take, and up to
// which tier folios may be evicted, a feedback controller decides from the
// refault rates of the tiers.
//
// Isolation runs under the lruvec's lru_lock; folio-list reclaim without
// it. Without swap space get_swappiness is 0, so only file folios are
// evicted.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/vmstat.h>

#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace {

/* One position of the tier controller. */
struct ctrl_pos {
	unsigned long refaulted;
	unsigned long total;
	int gain;
};

} // namespace

extern "C" int get_swappiness(struct lruvec *lruvec, struct scan_control *sc)
{
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	if (!sc->may_swap)
		return 0;
	if (!can_demote(pgdat->node_id, sc) && mem_cgroup_get_nr_swap_pages(memcg) < (long)MIN_LRU_BATCH)
		return 0;
	return sc_swappiness(sc, memcg);
}

static void read_ctrl_pos(struct lruvec *lruvec, int type, int tier, int gain, struct ctrl_pos *pos)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;

	pos->refaulted = lrugen->avg_refaulted[type][tier] +
			 (unsigned long)atomic_long_read(&lrugen->refaulted[0][type][tier]);
	pos->total = lrugen->avg_total[type][tier] + (unsigned long)atomic_long_read(&lrugen->evicted[0][type][tier]);
	if (tier)
		pos->total += lrugen->protected_[0][type][tier - 1];
	pos->gain = gain;
}

/* Whether pv may be evicted, compared with the set point sp. */
static bool positive_ctrl_err(struct ctrl_pos *sp, struct ctrl_pos *pv)
{
	return pv->refaulted < MIN_LRU_BATCH ||
	       pv->refaulted * (sp->total + MIN_LRU_BATCH) * (unsigned long)sp->gain <=
		       (sp->refaulted + 1) * pv->total * (unsigned long)pv->gain;
}

static int get_tier_idx(struct lruvec *lruvec, int type)
{
	int tier;
	struct ctrl_pos sp, pv;

	/* Tiers with refault rates above tier 0's, weighted by 2, are kept. */
	read_ctrl_pos(lruvec, type, 0, 1, &sp);
	for (tier = 1; tier < (int)MAX_NR_TIERS; tier++) {
		read_ctrl_pos(lruvec, type, tier, 2, &pv);
		if (!positive_ctrl_err(&sp, &pv))
			break;
	}
	return tier - 1;
}

static int get_type_to_scan(struct lruvec *lruvec, int swappiness, int *tier_idx)
{
	int type, tier;
	struct ctrl_pos sp, pv;
	int gain[ANON_AND_FILE] = {swappiness, MAX_SWAPPINESS - swappiness};

	/* Compare the first tiers of both types, then the other type's tiers
	 * against the chosen type's first. */
	read_ctrl_pos(lruvec, LRU_GEN_ANON, 0, gain[LRU_GEN_ANON], &sp);
	read_ctrl_pos(lruvec, LRU_GEN_FILE, 0, gain[LRU_GEN_FILE], &pv);
	type = positive_ctrl_err(&sp, &pv);

	read_ctrl_pos(lruvec, !type, 0, gain[!type], &sp);
	for (tier = 1; tier < (int)MAX_NR_TIERS; tier++) {
		read_ctrl_pos(lruvec, type, tier, gain[type], &pv);
		if (!positive_ctrl_err(&sp, &pv))
			break;
	}
	*tier_idx = tier - 1;
	return type;
}

/* Puts a folio that must stay where it belongs; true if so. Caller holds
 * the lruvec lock. */
static bool sort_folio(struct lruvec *lruvec, struct folio *folio, struct scan_control *sc, int tier_idx)
{
	bool success;
	int gen = folio_lru_gen(folio);
	int type = folio_is_file_lru(folio);
	int zone = folio_zonenum(folio);
	int delta = (int)folio_nr_pages(folio);
	int refs = folio_lru_refs(folio);
	int tier = lru_tier_from_refs(refs);
	struct lru_gen_folio *lrugen = &lruvec->lrugen;

	VM_WARN_ON_ONCE_FOLIO(gen >= (int)MAX_NR_GENS, folio);

	/* Unevictable: off to the classic accounting. */
	if (!folio_evictable(folio)) {
		success = lru_gen_del_folio(lruvec, folio, true);
		VM_WARN_ON_ONCE_FOLIO(!success, folio);
		folio_set_unevictable(folio);
		lruvec_add_folio(lruvec, folio);
		__count_vm_events(UNEVICTABLE_PGCULLED, delta);
		return true;
	}

	/* Promoted by the walk or look-around. */
	if (gen != lru_gen_from_seq(lrugen->min_seq[type])) {
		list_move(&folio->lru, &lrugen->folios[gen][type][zone]);
		return true;
	}

	/* Protected by its tier. */
	if (tier > tier_idx || refs == (int)BIT(LRU_REFS_WIDTH)) {
		int hist = 0;

		gen = folio_inc_gen(lruvec, folio, false);
		list_move_tail(&folio->lru, &lrugen->folios[gen][type][zone]);
		WRITE_ONCE(lrugen->protected_[hist][type][tier - 1], lrugen->protected_[hist][type][tier - 1] + delta);
		return true;
	}

	/* Not eligible. */
	if (zone > sc->reclaim_idx) {
		gen = folio_inc_gen(lruvec, folio, false);
		list_move_tail(&folio->lru, &lrugen->folios[gen][type][zone]);
		return true;
	}

	if (type == LRU_GEN_FILE && folio_test_dirty(folio)) {
		sc->nr.file_taken += (unsigned int)delta;
		if (!folio_test_writeback(folio))
			sc->nr.unqueued_dirty += (unsigned int)delta;
	}

	/* Waiting for I/O or a lock: one generation up, reclaimed as soon as
	 * its write-back ends. */
	if (folio_test_locked(folio) || folio_test_writeback(folio) ||
	    (type == LRU_GEN_FILE && folio_test_dirty(folio))) {
		gen = folio_inc_gen(lruvec, folio, true);
		list_move(&folio->lru, &lrugen->folios[gen][type][zone]);
		return true;
	}
	return false;
}

static bool isolate_folio(struct lruvec *lruvec, struct folio *folio, struct scan_control *sc)
{
	bool success;

	/* Reclaim without I/O rights cannot write or swap. */
	if (!(sc->gfp_mask & __GFP_IO) &&
	    (folio_test_dirty(folio) || (folio_test_anon(folio) && !folio_test_swapcache(folio))))
		return false;

	/* Being freed. */
	if (!folio_try_get(folio))
		return false;

	if (!folio_test_clear_lru(folio)) {
		folio_put(folio);
		return false;
	}

	/* The access counter only stands with the first access marked. */
	if (!folio_test_referenced(folio))
		folio_set_mask_bits(folio, LRU_REFS_MASK | (1UL << PG_workingset), 0);

	/* Reclaim and referenced are seen afresh by folio-list reclaim. */
	folio_clear_reclaim(folio);
	folio_clear_referenced(folio);

	success = lru_gen_del_folio(lruvec, folio, true);
	VM_WARN_ON_ONCE_FOLIO(!success, folio);
	return true;
}

static int scan_folios(struct lruvec *lruvec, struct scan_control *sc, int type, int tier,
		       struct list_head *list)
{
	int i;
	int gen;
	enum vm_event_item item;
	int sorted = 0;
	int scanned = 0;
	int isolated = 0;
	int skipped = 0;
	int remaining = (int)MAX_LRU_BATCH;
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);

	VM_WARN_ON_ONCE(!list_empty(list));

	if (get_nr_gens(lruvec, type) == (int)MIN_NR_GENS)
		return 0;

	gen = lru_gen_from_seq(lrugen->min_seq[type]);

	/* The highest eligible zone first, then down, then the ineligible
	 * higher ones. */
	for (i = MAX_NR_ZONES; i > 0; i--) {
		LIST_HEAD(moved);
		int skipped_zone = 0;
		int zone = (sc->reclaim_idx + i) % MAX_NR_ZONES;
		struct list_head *head = &lrugen->folios[gen][type][zone];

		while (!list_empty(head)) {
			struct folio *folio = lru_to_folio(head);
			int delta = (int)folio_nr_pages(folio);

			VM_WARN_ON_ONCE_FOLIO(folio_test_unevictable(folio), folio);
			VM_WARN_ON_ONCE_FOLIO(folio_test_active(folio), folio);
			VM_WARN_ON_ONCE_FOLIO(folio_is_file_lru(folio) != type, folio);
			VM_WARN_ON_ONCE_FOLIO(folio_zonenum(folio) != zone, folio);

			scanned += delta;

			if (sort_folio(lruvec, folio, sc, tier))
				sorted += delta;
			else if (isolate_folio(lruvec, folio, sc)) {
				list_add(&folio->lru, list);
				isolated += delta;
			} else {
				list_move(&folio->lru, &moved);
				skipped_zone += delta;
			}

			if (!--remaining || max(isolated, skipped_zone) >= (int)MIN_LRU_BATCH)
				break;
		}

		if (skipped_zone) {
			list_splice(&moved, head);
			__count_zid_vm_events(PGSCAN_SKIP, zone, skipped_zone);
			skipped += skipped_zone;
		}

		if (!remaining || isolated >= (int)MIN_LRU_BATCH)
			break;
	}

	item = (enum vm_event_item)(PGSCAN_KSWAPD + reclaimer_offset());
	if (!cgroup_reclaim(sc)) {
		__count_vm_events(item, isolated);
		__count_vm_events(PGREFILL, sorted);
	}
	__count_memcg_events(memcg, item, (unsigned long)isolated);
	__count_memcg_events(memcg, PGREFILL, (unsigned long)sorted);
	__count_vm_events((enum vm_event_item)(PGSCAN_ANON + type), isolated);
	(void)skipped;

	if (type == LRU_GEN_FILE)
		sc->nr.file_taken += (unsigned int)isolated;
	/* Nothing isolated and the budget not used up: nothing to show. */
	return isolated || !remaining ? scanned : 0;
}

extern "C" int isolate_folios(struct lruvec *lruvec, struct scan_control *sc, int swappiness, int *type_scanned,
			      struct list_head *list)
{
	int i;
	int type;
	int scanned;
	int tier = -1;
	unsigned long min_seq[ANON_AND_FILE] = {
		READ_ONCE(lruvec->lrugen.min_seq[LRU_GEN_ANON]),
		READ_ONCE(lruvec->lrugen.min_seq[LRU_GEN_FILE]),
	};

	if (!swappiness)
		type = LRU_GEN_FILE;
	else if (min_seq[LRU_GEN_ANON] < min_seq[LRU_GEN_FILE])
		type = LRU_GEN_ANON;
	else if (swappiness == 1)
		type = LRU_GEN_FILE;
	else if (swappiness == MAX_SWAPPINESS)
		type = LRU_GEN_ANON;
	else if (!(sc->gfp_mask & __GFP_IO))
		type = LRU_GEN_FILE;
	else
		type = get_type_to_scan(lruvec, swappiness, &tier);

	for (i = !swappiness; i < ANON_AND_FILE; i++) {
		if (tier < 0)
			tier = get_tier_idx(lruvec, type);
		scanned = scan_folios(lruvec, sc, type, tier, list);
		if (scanned)
			break;
		type = !type;
		tier = -1;
	}

	*type_scanned = type;
	return scanned;
}

extern "C" int evict_folios(struct lruvec *lruvec, struct scan_control *sc, int swappiness)
{
	int type;
	int scanned;
	int reclaimed;
	LIST_HEAD(list);
	LIST_HEAD(clean);
	struct folio *folio;
	struct folio *next;
	enum vm_event_item item;
	struct reclaim_stat stat;
	struct lru_gen_mm_walk *walk;
	bool skip_retry = false;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	spin_lock_irq(&lruvec->lru_lock);

	scanned = isolate_folios(lruvec, sc, swappiness, &type, &list);
	scanned += try_to_inc_min_seq(lruvec, swappiness);
	/* Stuck at the minimum generations of the type eviction needs. */
	if (get_nr_gens(lruvec, !swappiness) == (int)MIN_NR_GENS)
		scanned = 0;

	spin_unlock_irq(&lruvec->lru_lock);

	if (list_empty(&list))
		return scanned;
retry:
	reclaimed = (int)shrink_folio_list(&list, pgdat, sc, &stat, false);
	sc->nr.unqueued_dirty += stat.nr_unqueued_dirty;
	sc->nr_reclaimed += (unsigned long)reclaimed;

	list_for_each_entry_safe_reverse(folio, next, &list, lru) {
		if (!folio_evictable(folio)) {
			list_del(&folio->lru);
			folio_putback_lru(folio);
			continue;
		}

		if (folio_test_reclaim(folio) && (folio_test_dirty(folio) || folio_test_writeback(folio))) {
			/* Restore the LRU_REFS_FLAGS cleared by isolation. */
			if (folio_test_workingset(folio))
				folio_set_referenced(folio);
			continue;
		}

		if (skip_retry || folio_test_active(folio) || folio_test_referenced(folio) || folio_mapped(folio) ||
		    folio_test_locked(folio) || folio_test_dirty(folio) || folio_test_writeback(folio)) {
			/* Back into the youngest generation. */
			folio_set_mask_bits(folio, LRU_REFS_MASK | LRU_REFS_FLAGS, 1UL << PG_active);
			continue;
		}

		/* Clean, unreferenced, unmapped, unlocked: one more try. */
		list_move(&folio->lru, &clean);
	}

	spin_lock_irq(&lruvec->lru_lock);

	move_folios_to_lru(lruvec, &list);

	walk = current->reclaim_state ? current->reclaim_state->mm_walk : nullptr;
	if (walk && walk->batched) {
		walk->lruvec = lruvec;
		reset_batch_size(walk);
	}

	__mod_lruvec_state(lruvec, (enum node_stat_item)(PGDEMOTE_KSWAPD + reclaimer_offset()), stat.nr_demoted);

	item = (enum vm_event_item)(PGSTEAL_KSWAPD + reclaimer_offset());
	if (!cgroup_reclaim(sc))
		__count_vm_events(item, reclaimed);
	__count_memcg_events(memcg, item, (unsigned long)reclaimed);
	__count_vm_events((enum vm_event_item)(PGSTEAL_ANON + type), reclaimed);

	spin_unlock_irq(&lruvec->lru_lock);

	list_splice_init(&clean, &list);

	if (!list_empty(&list)) {
		skip_retry = true;
		goto retry;
	}
	return scanned;
}
