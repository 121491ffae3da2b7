/* Shared between the files of the multi-generation LRU (mm/lru_gen*.cpp)
 * and the reclaim code that drives it. */
#pragma once

#include <korvu/memcontrol.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/swap.h>

struct scan_control;

#define for_each_gen_type_zone(gen, type, zone)                          \
	for ((gen) = 0; (gen) < (int)MAX_NR_GENS; (gen)++)               \
		for ((type) = 0; (type) < ANON_AND_FILE; (type)++)      \
			for ((zone) = 0; (zone) < MAX_NR_ZONES; (zone)++)


static inline int get_nr_gens(struct lruvec *lruvec, int type)
{
	return (int)(lruvec->lrugen.max_seq - lruvec->lrugen.min_seq[type] + 1);
}

/* Counts of a generation that readers without the lock may see mid-move. */
static inline unsigned long lru_gen_pages(struct lruvec *lruvec, int gen, int type, int zone)
{
	long n = READ_ONCE(lruvec->lrugen.nr_pages[gen][type][zone]);

	return n > 0 ? (unsigned long)n : 0;
}

/* One classic-list counter of the lruvec and of its zone. Caller holds the
 * lruvec lock. */
static inline void lru_gen_classic_size(struct lruvec *lruvec, int lru, int zone, long nr)
{
	__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)(NR_LRU_BASE + lru), nr);
	__mod_zone_page_state(&lruvec->pgdat->node_zones[zone], (enum zone_stat_item)(NR_ZONE_LRU_BASE + lru), nr);
}

/* Replaces the bits of mask in the folio's flag word by bits, in one
 * atomic update; returns the old word. */
static inline unsigned long folio_set_mask_bits(struct folio *folio, unsigned long mask, unsigned long bits)
{
	unsigned long old_flags = READ_ONCE(folio->flags);

	while (!try_cmpxchg(&folio->flags, &old_flags, (old_flags & ~mask) | bits))
		;
	return old_flags;
}

extern "C" {
/* mm/lru_gen.cpp */
int folio_update_gen(struct folio *folio, int gen);
int folio_inc_gen(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
bool inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan);
bool try_to_inc_min_seq(struct lruvec *lruvec, bool can_swap);
void reset_ctrl_pos(struct lruvec *lruvec, int type, bool carryover);
void lru_gen_update_size(struct lruvec *lruvec, struct folio *folio, int old_gen, int new_gen);

/* mm/lru_gen_walk.cpp */
bool try_to_inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan);
struct lru_gen_mm_walk *set_mm_walk(struct pglist_data *pgdat, bool force_alloc);
void clear_mm_walk(void);
void update_batch_size(struct lru_gen_mm_walk *walk, struct folio *folio, int old_gen, int new_gen);
void reset_batch_size(struct lru_gen_mm_walk *walk);
void update_bloom_filter(struct lru_gen_mm_state *mm_state, unsigned long seq, void *item);
bool test_bloom_filter(struct lru_gen_mm_state *mm_state, unsigned long seq, void *item);
bool should_clear_pmd_young(void);
void lru_gen_init_mm_list(void);

/* mm/lru_gen_evict.cpp */
int get_swappiness(struct lruvec *lruvec, struct scan_control *sc);
int isolate_folios(struct lruvec *lruvec, struct scan_control *sc, int swappiness, int *type_scanned,
		   struct list_head *list);
int evict_folios(struct lruvec *lruvec, struct scan_control *sc, int swappiness);

/* mm/lru_gen_driver.cpp */
bool try_to_shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
int shrink_one(struct lruvec *lruvec, struct scan_control *sc);
bool should_abort_scan(struct lruvec *lruvec, struct scan_control *sc);
bool lruvec_is_sizable(struct lruvec *lruvec, struct scan_control *sc);
void set_initial_priority(struct pglist_data *pgdat, struct scan_control *sc);
void lru_gen_rotate_memcg(struct lruvec *lruvec, int op);
void lru_gen_shrink_node(struct pglist_data *pgdat, struct scan_control *sc);
void lru_gen_shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
void lru_gen_age_node(struct pglist_data *pgdat, struct scan_control *sc);
void lru_gen_online_memcg(struct mem_cgroup *memcg);
void lru_gen_offline_memcg(struct mem_cgroup *memcg);
void lru_gen_release_memcg(struct mem_cgroup *memcg);
void lru_gen_exit_memcg(struct mem_cgroup *memcg);
/* mm/lru_gen_walk.cpp */
void lru_gen_free_bloom_filters(struct lru_gen_mm_state *mm_state);
extern unsigned long lru_gen_min_ttl;
}

/* Rotations of a lruvec on its node's memory-group LRU. */
enum {
	MEMCG_LRU_NOP,
	MEMCG_LRU_HEAD,
	MEMCG_LRU_TAIL,
	MEMCG_LRU_OLD,
	MEMCG_LRU_YOUNG,
};
