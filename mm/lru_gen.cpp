// The multi-generation LRU: generations, tiers and aging.
//
// Each lruvec keeps up to four generations per type (anonymous, file) and
// zone. max_seq names the youngest generation of both types, min_seq[type]
// the oldest of each; a generation's index is its sequence number modulo 4.
// New and recently used folios enter young generations; aging opens a new
// youngest generation (max_seq + 1), eviction retires the oldest (min_seq +
// 1). The two youngest generations are reported as the classic active
// lists, the others as the inactive ones, so the list sizes that the rest
// of the system reads stay meaningful.
//
// Locking: lists, nr_pages, min_seq and max_seq change under the lruvec's
// lru_lock with interrupts off; max_seq and min_seq are read without it,
// and max_seq is published with release ordering once the new generation's
// lists and counters are consistent. The generation and reference fields
// share the flag word with the page flags and change only by compare and
// exchange; folio_update_gen may run without the lock (page-table walk,
// look-around) and therefore never touches list entries.
#include <korvu/bug.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/sched.h>

#include "lru_gen_internal.h"

extern "C" {

/* All three capabilities are on at start-up. */
struct static_key_true lru_gen_caps[NR_LRU_GEN_CAPS] = {
	STATIC_KEY_TRUE_INIT,
	STATIC_KEY_TRUE_INIT,
	STATIC_KEY_TRUE_INIT,
};

/* Moves n pages of the folio between generations (-1: none) in the
 * generation counters and the classic ones. Caller holds the lruvec lock. */
void lru_gen_update_size(struct lruvec *lruvec, struct folio *folio, int old_gen, int new_gen)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	int type = folio_lru_type(folio);
	int zone = folio_zonenum(folio);
	long delta = folio_nr_pages(folio);
	int lru = type * LRU_INACTIVE_FILE;

	if (old_gen >= 0)
		WRITE_ONCE(lrugen->nr_pages[old_gen][type][zone], lrugen->nr_pages[old_gen][type][zone] - delta);
	if (new_gen >= 0)
		WRITE_ONCE(lrugen->nr_pages[new_gen][type][zone], lrugen->nr_pages[new_gen][type][zone] + delta);

	if (old_gen < 0) {
		if (lru_gen_is_active(lruvec, new_gen))
			lru += 1;
		lru_gen_classic_size(lruvec, lru, zone, delta);
		return;
	}
	if (new_gen < 0) {
		if (lru_gen_is_active(lruvec, old_gen))
			lru += 1;
		lru_gen_classic_size(lruvec, lru, zone, -delta);
		return;
	}
	/* A promotion from an inactive generation to an active one. */
	if (!lru_gen_is_active(lruvec, old_gen) && lru_gen_is_active(lruvec, new_gen)) {
		lru_gen_classic_size(lruvec, lru, zone, -delta);
		lru_gen_classic_size(lruvec, lru + 1, zone, delta);
	}
}

bool lru_gen_add_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	int type = folio_lru_type(folio);
	int zone = folio_zonenum(folio);
	unsigned long seq;
	int gen;

	VM_WARN_ON_ONCE_FOLIO(folio_lru_gen(folio) != -1, folio);

	if (folio_test_unevictable(folio) || !lrugen->enabled)
		return false;

	if (folio_test_active(folio))
		seq = lrugen->max_seq;
	else if ((type == LRU_GEN_ANON && !folio_test_swapcache(folio)) ||
		 (folio_test_reclaim(folio) && (folio_test_dirty(folio) || folio_test_writeback(folio))))
		seq = lrugen->max_seq - 1;
	else if (reclaiming || lrugen->min_seq[type] + MIN_NR_GENS >= lrugen->max_seq)
		seq = lrugen->min_seq[type];
	else
		seq = lrugen->min_seq[type] + 1;

	gen = lru_gen_from_seq(seq);
	folio_set_mask_bits(folio, LRU_GEN_MASK | (1UL << PG_active), (unsigned long)(gen + 1) << LRU_GEN_PGOFF);
	lru_gen_update_size(lruvec, folio, -1, gen);
	if (reclaiming)
		list_add_tail(&folio->lru, &lrugen->folios[gen][type][zone]);
	else
		list_add(&folio->lru, &lrugen->folios[gen][type][zone]);
	return true;
}

bool lru_gen_del_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	int gen = folio_lru_gen(folio);
	unsigned long old_flags;
	unsigned long active;

	if (gen < 0)
		return false;

	VM_WARN_ON_ONCE_FOLIO(folio_test_active(folio), folio);
	VM_WARN_ON_ONCE_FOLIO(folio_test_unevictable(folio), folio);

	/* A folio of an active generation goes on as active, unless reclaim
	 * takes it. */
	active = !reclaiming && lru_gen_is_active(lruvec, gen) ? 1UL << PG_active : 0;
	old_flags = folio_set_mask_bits(folio, LRU_GEN_MASK, active);
	gen = (int)((old_flags & LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
	lru_gen_update_size(lruvec, folio, gen, -1);
	list_del(&folio->lru);
	return true;
}

int folio_update_gen(struct folio *folio, int gen)
{
	unsigned long new_flags, old_flags = READ_ONCE(folio->flags);

	VM_WARN_ON_ONCE(gen >= (int)MAX_NR_GENS);

	do {
		/* Isolated: let folio-list reclaim see the access. */
		if (!(old_flags & LRU_GEN_MASK)) {
			if (!(old_flags & (1UL << PG_referenced)))
				set_bit(PG_referenced, &folio->flags);
			return -1;
		}
		new_flags = old_flags & ~(LRU_GEN_MASK | LRU_REFS_MASK | LRU_REFS_FLAGS);
		new_flags |= (unsigned long)(gen + 1) << LRU_GEN_PGOFF;
	} while (!try_cmpxchg(&folio->flags, &old_flags, new_flags));

	return (int)((old_flags & LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
}

int folio_inc_gen(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	int type = folio_lru_type(folio);
	int new_gen, old_gen = lru_gen_from_seq(lrugen->min_seq[type]);
	unsigned long new_flags, old_flags = READ_ONCE(folio->flags);

	VM_WARN_ON_ONCE_FOLIO(!(old_flags & LRU_GEN_MASK), folio);

	do {
		new_gen = (int)((old_flags & LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
		/* Promoted meanwhile by the walk or look-around. */
		if (new_gen >= 0 && new_gen != old_gen)
			return new_gen;

		new_gen = (old_gen + 1) % (int)MAX_NR_GENS;
		new_flags = old_flags & ~(LRU_GEN_MASK | LRU_REFS_MASK | LRU_REFS_FLAGS);
		new_flags |= (unsigned long)(new_gen + 1) << LRU_GEN_PGOFF;
		/* Write-back completion then hands it to the tail for reclaim. */
		if (reclaiming)
			new_flags |= 1UL << PG_reclaim;
	} while (!try_cmpxchg(&folio->flags, &old_flags, new_flags));

	lru_gen_update_size(lruvec, folio, old_gen, new_gen);
	return new_gen;
}

/* Folds the tier statistics of a retired generation into the averages.
 * Caller holds the lruvec lock. */
void reset_ctrl_pos(struct lruvec *lruvec, int type, bool carryover)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;

	/* With one history slot only retiring a generation folds anything. */
	if (!carryover)
		return;

	for (int tier = 0; tier < (int)MAX_NR_TIERS; tier++) {
		unsigned long refaulted = (unsigned long)atomic_long_read(&lrugen->refaulted[0][type][tier]);
		unsigned long evicted = (unsigned long)atomic_long_read(&lrugen->evicted[0][type][tier]);
		unsigned long protected_pages = tier ? lrugen->protected_[0][type][tier - 1] : 0;

		WRITE_ONCE(lrugen->avg_refaulted[type][tier], (lrugen->avg_refaulted[type][tier] + refaulted) / 2);
		WRITE_ONCE(lrugen->avg_total[type][tier],
			   (lrugen->avg_total[type][tier] + evicted + protected_pages) / 2);
		atomic_long_set(&lrugen->refaulted[0][type][tier], 0);
		atomic_long_set(&lrugen->evicted[0][type][tier], 0);
		if (tier)
			WRITE_ONCE(lrugen->protected_[0][type][tier - 1], 0);
	}
}

} // extern "C"

/* Retires the oldest generation of a type, moving its folios one
 * generation up; false after MAX_LRU_BATCH folios (the caller drops the
 * lock and starts over). Caller holds the lruvec lock. */
static bool inc_min_seq(struct lruvec *lruvec, int type, bool can_swap)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	int old_gen = lru_gen_from_seq(lrugen->min_seq[type]);
	unsigned long remaining = MAX_LRU_BATCH;

	/* Without swap, anonymous folios stay where they are. */
	if (type == LRU_GEN_ANON && !can_swap)
		goto done;

	for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
		struct list_head *head = &lrugen->folios[old_gen][type][zone];

		while (!list_empty(head)) {
			struct folio *folio = lru_to_folio(head);
			int new_gen;

			VM_WARN_ON_ONCE_FOLIO(folio_test_unevictable(folio), folio);
			VM_WARN_ON_ONCE_FOLIO(folio_lru_type(folio) != type, folio);

			new_gen = folio_inc_gen(lruvec, folio, false);
			list_move_tail(&folio->lru, &lrugen->folios[new_gen][type][zone]);
			if (!--remaining)
				return false;
		}
	}
done:
	reset_ctrl_pos(lruvec, type, true);
	WRITE_ONCE(lrugen->min_seq[type], lrugen->min_seq[type] + 1);
	return true;
}

extern "C" {

/* Advances the oldest generations over empty ones. Anonymous generations
 * never run ahead of file ones, and file never goes backwards. Caller
 * holds the lruvec lock. */
bool try_to_inc_min_seq(struct lruvec *lruvec, bool can_swap)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	unsigned long min_seq[ANON_AND_FILE] = {};
	bool success = false;

	for (int type = !can_swap; type < ANON_AND_FILE; type++) {
		min_seq[type] = lrugen->min_seq[type];
		while (min_seq[type] + MIN_NR_GENS <= lrugen->max_seq) {
			int gen = lru_gen_from_seq(min_seq[type]);
			bool empty = true;

			for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
				if (!list_empty(&lrugen->folios[gen][type][zone])) {
					empty = false;
					break;
				}
			}
			if (!empty)
				break;
			min_seq[type]++;
		}
	}

	if (can_swap) {
		min_seq[LRU_GEN_ANON] = min(min_seq[LRU_GEN_ANON], min_seq[LRU_GEN_FILE]);
		min_seq[LRU_GEN_FILE] = max(min_seq[LRU_GEN_ANON], lrugen->min_seq[LRU_GEN_FILE]);
	}

	for (int type = !can_swap; type < ANON_AND_FILE; type++) {
		if (min_seq[type] == lrugen->min_seq[type])
			continue;
		reset_ctrl_pos(lruvec, type, true);
		WRITE_ONCE(lrugen->min_seq[type], min_seq[type]);
		success = true;
	}
	return success;
}

bool inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	bool success;
	int prev, next;

restart:
	if (seq < READ_ONCE(lrugen->max_seq))
		return false;

	spin_lock_irq(&lruvec->lru_lock);
	success = seq == lrugen->max_seq;
	if (!success)
		goto unlock;

	/* A type already at four generations first loses its oldest. */
	for (int type = ANON_AND_FILE - 1; type >= 0; type--) {
		if (get_nr_gens(lruvec, type) != (int)MAX_NR_GENS)
			continue;
		if (inc_min_seq(lruvec, type, can_swap))
			continue;
		spin_unlock_irq(&lruvec->lru_lock);
		cond_resched();
		goto restart;
	}

	/* Generation prev becomes inactive, and next (reused) active. */
	prev = lru_gen_from_seq(lrugen->max_seq - 1);
	next = lru_gen_from_seq(lrugen->max_seq + 1);
	for (int type = 0; type < ANON_AND_FILE; type++) {
		for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
			int lru = type * LRU_INACTIVE_FILE;
			long delta = lrugen->nr_pages[prev][type][zone] - lrugen->nr_pages[next][type][zone];

			if (!delta)
				continue;
			lru_gen_classic_size(lruvec, lru, zone, delta);
			lru_gen_classic_size(lruvec, lru + 1, zone, -delta);
		}
	}

	WRITE_ONCE(lrugen->timestamps[next], jiffies);
	smp_store_release(&lrugen->max_seq, lrugen->max_seq + 1);
unlock:
	spin_unlock_irq(&lruvec->lru_lock);
	return success;
}

void lru_gen_init_lruvec(struct lruvec *lruvec)
{
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	int gen, type, zone;

	lrugen->max_seq = MIN_NR_GENS + 1;
	lrugen->min_seq[LRU_GEN_ANON] = 0;
	lrugen->min_seq[LRU_GEN_FILE] = 0;
	lrugen->enabled = lru_gen_enabled();
	for (unsigned int i = 0; i < MAX_NR_GENS; i++)
		lrugen->timestamps[i] = jiffies;
	for_each_gen_type_zone(gen, type, zone)
		INIT_LIST_HEAD(&lrugen->folios[gen][type][zone]);
	lruvec->mm_state.seq = MIN_NR_GENS;
	lruvec->mm_state.head = nullptr;
	lruvec->mm_state.tail = nullptr;
}

void lru_gen_init_pgdat(struct pglist_data *pgdat)
{
	struct lru_gen_memcg *memcg_lru = &pgdat->memcg_lru;

	spin_lock_init(&memcg_lru->lock);
	for (int gen = 0; gen < MEMCG_NR_GENS; gen++)
		for (int bin = 0; bin < MEMCG_NR_BINS; bin++)
			INIT_HLIST_NULLS_HEAD(&memcg_lru->fifo[gen][bin], gen);
}

} // extern "C"
