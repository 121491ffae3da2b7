/* The classic LRU lists of a node: which list a folio belongs on, and
 * moving it on and off under the LRU-vector lock with the list sizes kept.
 *
 * Reclaim is the owner of these lists and builds its scanning on these
 * helpers; the mlock batch already moves folios between them. Until memory
 * cgroups and the multi-generation LRU: a folio's LRU vector is its
 * node's. Unevictable folios are never threaded on their
 * list: their LRU link holds the mlock count instead. */
#pragma once

#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/page-flags.h>
#include <korvu/pagemap.h>
#include <korvu/spinlock.h>
#include <korvu/vmstat.h>

FOLIO_FLAG(mlocked, PG_mlocked)
FOLIO_FLAG(unevictable, PG_unevictable)

static inline bool folio_test_set_mlocked(struct folio *folio) { return test_and_set_bit(PG_mlocked, &folio->flags); }
static inline bool folio_test_clear_mlocked(struct folio *folio)
{
	return test_and_clear_bit(PG_mlocked, &folio->flags);
}
/* Whoever clears the LRU flag owns the folio's list position until it sets
 * it again: the isolation protocol of every LRU user. */
static inline bool folio_test_clear_lru(struct folio *folio) { return test_and_clear_bit(PG_lru, &folio->flags); }
static inline void folio_set_lru(struct folio *folio) { set_bit(PG_lru, &folio->flags); }

/* Pages of a mapping marked unevictable, or mlocked ones, never go to the
 * evictable lists. */
static inline bool folio_evictable(struct folio *folio)
{
	struct address_space *mapping = folio_test_anon(folio) ? nullptr : folio->mapping;

	if (mapping && mapping_unevictable(mapping))
		return false;
	return !folio_test_mlocked(folio);
}

static inline bool folio_is_file_lru(const struct folio *folio) { return !folio_test_swapbacked(folio); }

static inline enum lru_list folio_lru_list(struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return LRU_UNEVICTABLE;
	return (enum lru_list)((folio_is_file_lru(folio) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON) +
			       (folio_test_active(folio) ? 1 : 0));
}

static inline struct lruvec *folio_lruvec(struct folio *folio) { return &NODE_DATA(folio_nid(folio))->__lruvec; }

/* Takes the LRU-vector lock of the folio with interrupts off, reusing the
 * held one when it is the same vector. */
static inline struct lruvec *folio_lruvec_relock_irq(struct folio *folio, struct lruvec *locked)
{
	struct lruvec *lruvec = folio_lruvec(folio);

	if (lruvec == locked)
		return locked;
	if (locked)
		spin_unlock_irq(&locked->lru_lock);
	spin_lock_irq(&lruvec->lru_lock);
	return lruvec;
}

static inline void unlock_page_lruvec_irq(struct lruvec *lruvec)
{
	if (lruvec)
		spin_unlock_irq(&lruvec->lru_lock);
}

/* Caller holds the LRU-vector lock. */
static inline void update_lru_size(struct lruvec *lruvec, enum lru_list lru, struct folio *folio, long nr)
{
	__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)(NR_LRU_BASE + (int)lru), nr);
	__mod_zone_page_state(page_zone(&folio->page), (enum zone_stat_item)(NR_ZONE_LRU_BASE + (int)lru), nr);
}

/* Caller holds the LRU-vector lock. */
static inline void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	update_lru_size(lruvec, lru, folio, folio_nr_pages(folio));
	if (lru != LRU_UNEVICTABLE)
		list_add(&folio->lru, &lruvec->lists[lru]);
}

/* Caller holds the LRU-vector lock. */
static inline void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru != LRU_UNEVICTABLE)
		list_del(&folio->lru);
	update_lru_size(lruvec, lru, folio, -folio_nr_pages(folio));
}
