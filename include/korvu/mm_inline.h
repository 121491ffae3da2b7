/* The LRU lists of a node: which list a folio belongs on, and moving it on
 * and off under the LRU-vector lock with the list sizes kept.
 *
 * Every evictable folio sits on one list of one lruvec: with the
 * multi-generation LRU on (the default), on a generation list of its type
 * and zone; otherwise on the classic active or inactive list of its type.
 * Additions and deletions offer the folio to the generations first. A
 * folio's LRU vector is its memory group's on its node.
 * Unevictable folios are never threaded on their list: their LRU link
 * holds the mlock count instead. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/list.h>
#include <korvu/memcontrol.h>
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
static inline void folio_clear_lru(struct folio *folio) { clear_bit(PG_lru, &folio->flags); }
static inline bool folio_test_clear_unevictable(struct folio *folio)
{
	return test_and_clear_bit(PG_unevictable, &folio->flags);
}
static inline bool folio_test_clear_active(struct folio *folio)
{
	return test_and_clear_bit(PG_active, &folio->flags);
}
static inline bool folio_test_clear_referenced(struct folio *folio)
{
	return test_and_clear_bit(PG_referenced, &folio->flags);
}
static inline bool folio_test_young(const struct folio *folio) { return test_bit(PG_young, &folio->flags); }
static inline void folio_set_young(struct folio *folio) { set_bit(PG_young, &folio->flags); }
static inline bool folio_test_clear_young(struct folio *folio) { return test_and_clear_bit(PG_young, &folio->flags); }
static inline bool folio_test_clear_idle_flag(struct folio *folio)
{
	return test_and_clear_bit(PG_idle, &folio->flags);
}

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

/* The folio at the tail (oldest end) of a list. */
#define lru_to_folio(head) (list_entry((head)->prev, struct folio, lru))

static inline bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static inline bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

/* The LRU vector of the folio's memory group on its node; the node's own
 * for the root group and for folios charged to no group. */
static inline struct lruvec *folio_lruvec(struct folio *folio)
{
	return mem_cgroup_lruvec(folio_memcg(folio), NODE_DATA(folio_nid(folio)));
}
static inline struct pglist_data *lruvec_pgdat(struct lruvec *lruvec) { return lruvec->pgdat; }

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

/* The same with interrupts saved into *flags. */
static inline struct lruvec *folio_lruvec_relock_irqsave(struct folio *folio, struct lruvec *locked,
							 unsigned long *flags)
{
	struct lruvec *lruvec = folio_lruvec(folio);

	if (lruvec == locked)
		return locked;
	if (locked)
		spin_unlock_irqrestore(&locked->lru_lock, *flags);
	spin_lock_irqsave(&lruvec->lru_lock, *flags);
	return lruvec;
}

static inline void unlock_page_lruvec_irq(struct lruvec *lruvec)
{
	if (lruvec)
		spin_unlock_irq(&lruvec->lru_lock);
}

static inline void unlock_page_lruvec_irqrestore(struct lruvec *lruvec, unsigned long flags)
{
	if (lruvec)
		spin_unlock_irqrestore(&lruvec->lru_lock, flags);
}

/* Caller holds the LRU-vector lock. The node, the zone and the memory
 * group each count the list's pages. */
static inline void update_lru_size(struct lruvec *lruvec, enum lru_list lru, struct folio *folio, long nr)
{
	int zid = folio_zonenum(folio);

	__mod_lruvec_state(lruvec, (enum node_stat_item)(NR_LRU_BASE + (int)lru), (int)nr);
	__mod_zone_page_state(page_zone(&folio->page), (enum zone_stat_item)(NR_ZONE_LRU_BASE + (int)lru), nr);
	mem_cgroup_update_lru_size(lruvec, lru, zid, (int)nr);
}

/* ---- the multi-generation LRU (mm/lru_gen.cpp) ---- */

extern "C" {
/* One key per capability; the core one says whether generations are in
 * use at all. */
extern struct static_key_true lru_gen_caps[NR_LRU_GEN_CAPS];

bool lru_gen_add_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
bool lru_gen_del_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
void lru_gen_init_lruvec(struct lruvec *lruvec);
void lru_gen_init_pgdat(struct pglist_data *pgdat);
}

static inline bool lru_gen_enabled(void) { return static_branch_likely(&lru_gen_caps[LRU_GEN_CORE]); }

/* A fault of a region whose access order matters runs inside these. */
static inline bool lru_gen_in_fault(void) { return current->in_lru_fault; }

static inline int lru_gen_from_seq(unsigned long seq) { return (int)(seq % MAX_NR_GENS); }

/* The tier of a reference count: the order of magnitude of refs + 1. */
static inline int lru_tier_from_refs(int refs) { return refs ? fls(refs) : 0; }

#define LRU_GEN_MASK (((1UL << LRU_GEN_WIDTH) - 1) << LRU_GEN_PGOFF)
#define LRU_REFS_MASK (((1UL << LRU_REFS_WIDTH) - 1) << LRU_REFS_PGOFF)
#define LRU_REFS_FLAGS ((1UL << PG_referenced) | (1UL << PG_workingset))

/* The folio's generation index, or -1 when it is on no generation list. */
static inline int folio_lru_gen(const struct folio *folio)
{
	unsigned long flags = READ_ONCE(folio->flags);

	return (int)((flags & LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
}

/* Accesses through file descriptors: the counter, plus one for the
 * working-set mark (0 to 4). */
static inline int folio_lru_refs(const struct folio *folio)
{
	unsigned long flags = READ_ONCE(folio->flags);
	bool workingset = flags & (1UL << PG_workingset);

	return (int)((flags & LRU_REFS_MASK) >> LRU_REFS_PGOFF) + workingset;
}

static inline int folio_lru_type(const struct folio *folio) { return folio_is_file_lru(folio); }

/* The two youngest generations are reported as the active lists. */
static inline bool lru_gen_is_active(struct lruvec *lruvec, int gen)
{
	unsigned long max_seq = lruvec->lrugen.max_seq;

	return gen == lru_gen_from_seq(max_seq) || gen == lru_gen_from_seq(max_seq - 1);
}

/* Caller holds the LRU-vector lock. */
static inline void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_add_folio(lruvec, folio, false))
		return;
	update_lru_size(lruvec, lru, folio, folio_nr_pages(folio));
	if (lru != LRU_UNEVICTABLE)
		list_add(&folio->lru, &lruvec->lists[lru]);
}

/* The same at the tail: the folio is to be reclaimed first. */
static inline void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_add_folio(lruvec, folio, true))
		return;
	update_lru_size(lruvec, lru, folio, folio_nr_pages(folio));
	if (lru != LRU_UNEVICTABLE)
		list_add_tail(&folio->lru, &lruvec->lists[lru]);
}

/* Caller holds the LRU-vector lock. */
static inline void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_del_folio(lruvec, folio, false))
		return;
	if (lru != LRU_UNEVICTABLE)
		list_del(&folio->lru);
	update_lru_size(lruvec, lru, folio, -folio_nr_pages(folio));
}
