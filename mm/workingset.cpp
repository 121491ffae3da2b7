// Working-set detection: the shadow entries evicted folios leave in their
// cache slots, the refault distance they measure, and the shrinker that
// keeps cache nodes holding only shadows from pinning memory.
//
// A shadow records when, on an eviction clock, and from which lruvec a
// folio left. When the same data comes back, the refault distance (how far
// the clock moved meanwhile) says whether the folio would have stayed had
// the active list been allowed the memory the inactive list used: if so
// it is activated at once (classic lists) or credited to its tier
// (generations). The clock is the lruvec's nonresident_age, advanced by
// evictions and activations.
//
// Shadow layout, as a 64-bit word: bit 0 the value-entry tag, bit 1 the
// working-set flag, bits 2-11 the node, bits 12-27 the memory group id,
// bits 28-63 the eviction field.
//
// Locking: nonresident_age and the tier counters are atomics. The list of
// shadow-only nodes is locked inside the mapping's interrupt-safe i_pages
// lock; the shrinker takes them in the other order, so only by trylock.
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/list_lru.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/shrinker.h>
#include <korvu/xarray.h>

#include "filemap_internal.h"
#include "lru_gen_internal.h"

#define WORKINGSET_SHIFT 1
#define MEM_CGROUP_ID_SHIFT 16
#define EVICTION_SHIFT (1 + WORKINGSET_SHIFT + NODES_WIDTH + MEM_CGROUP_ID_SHIFT)
#define EVICTION_BITS (BITS_PER_LONG - EVICTION_SHIFT)
#define EVICTION_MASK (~0UL >> EVICTION_SHIFT)

static_assert(EVICTION_SHIFT == 28 && EVICTION_BITS == 36);

/* Distances are measured in units of 2^bucket_order pages, so that the
 * 36-bit field covers all of memory. */
static unsigned int bucket_order;

static void *pack_shadow(int memcgid, struct pglist_data *pgdat, unsigned long eviction, bool workingset)
{
	eviction &= EVICTION_MASK;
	eviction = (eviction << MEM_CGROUP_ID_SHIFT) | (unsigned long)(unsigned short)memcgid;
	eviction = (eviction << NODES_WIDTH) | (unsigned long)pgdat->node_id;
	eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1UL : 0UL);
	return xa_mk_value(eviction);
}

/* False for a value no eviction here packed: its node does not exist. */
static bool unpack_shadow(void *shadow, int *memcgidp, struct pglist_data **pgdat, unsigned long *evictionp,
			  bool *workingsetp)
{
	unsigned long entry = xa_to_value(shadow);
	int memcgid, nid;
	bool workingset;

	workingset = entry & ((1UL << WORKINGSET_SHIFT) - 1);
	entry >>= WORKINGSET_SHIFT;
	nid = (int)(entry & ((1UL << NODES_WIDTH) - 1));
	entry >>= NODES_WIDTH;
	memcgid = (int)(entry & ((1UL << MEM_CGROUP_ID_SHIFT) - 1));
	entry >>= MEM_CGROUP_ID_SHIFT;

	*memcgidp = memcgid;
	*pgdat = nid < (int)nr_node_ids ? NODE_DATA(nid) : nullptr;
	*evictionp = entry;
	*workingsetp = workingset;
	return *pgdat != nullptr;
}

/* ---- the multi-generation form ---- */

static void *lru_gen_eviction(struct folio *folio)
{
	int hist;
	unsigned long token;
	unsigned long min_seq;
	struct lruvec *lruvec;
	struct lru_gen_folio *lrugen;
	int type = folio_is_file_lru(folio);
	int delta = (int)folio_nr_pages(folio);
	int refs = folio_lru_refs(folio);
	int tier = lru_tier_from_refs(refs);
	struct mem_cgroup *memcg = folio_memcg(folio);
	struct pglist_data *pgdat = folio_pgdat(folio);

	lruvec = mem_cgroup_lruvec(memcg, pgdat);
	lrugen = &lruvec->lrugen;
	min_seq = READ_ONCE(lrugen->min_seq[type]);
	token = (min_seq << LRU_REFS_WIDTH) | (unsigned long)max(refs - 1, 0);

	hist = 0;
	atomic_long_add(delta, &lrugen->evicted[hist][type][tier]);
	return pack_shadow(mem_cgroup_id(memcg), pgdat, token, refs);
}

/* Whether the folio left from what is still the oldest generation. */
static bool lru_gen_test_recent(void *shadow, bool file, struct lruvec **lruvec, unsigned long *token,
				bool *workingset)
{
	int memcg_id;
	unsigned long min_seq;
	struct mem_cgroup *memcg;
	struct pglist_data *pgdat;

	if (!unpack_shadow(shadow, &memcg_id, &pgdat, token, workingset)) {
		*lruvec = nullptr;
		return false;
	}
	memcg = mem_cgroup_from_id((unsigned short)memcg_id);
	*lruvec = mem_cgroup_lruvec(memcg, pgdat);
	min_seq = READ_ONCE((*lruvec)->lrugen.min_seq[file]);
	return (*token >> LRU_REFS_WIDTH) == (min_seq & (EVICTION_MASK >> LRU_REFS_WIDTH));
}

static void lru_gen_refault(struct folio *folio, void *shadow)
{
	bool recent;
	int hist, tier, refs;
	bool workingset;
	unsigned long token;
	struct lruvec *lruvec;
	struct lru_gen_folio *lrugen;
	int type = folio_is_file_lru(folio);
	int delta = (int)folio_nr_pages(folio);

	rcu_read_lock();
	recent = lru_gen_test_recent(shadow, type, &lruvec, &token, &workingset);
	/* A refault into another lruvec says nothing about this one. */
	if (lruvec != folio_lruvec(folio))
		goto unlock;

	mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_REFAULT_BASE + type), delta);
	if (!recent)
		goto unlock;

	lrugen = &lruvec->lrugen;
	hist = 0;
	refs = (int)(token & (BIT(LRU_REFS_WIDTH) - 1)) + workingset;
	tier = lru_tier_from_refs(refs);

	atomic_long_add(delta, &lrugen->refaulted[hist][type][tier]);
	mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_ACTIVATE_BASE + type), delta);

	/* Counted by accesses through descriptors, or refaulting in a fault:
	 * its tier is restored. */
	if (lru_gen_in_fault() || refs >= (int)BIT(LRU_REFS_WIDTH) - 1) {
		folio_set_mask_bits(folio, LRU_REFS_MASK | (1UL << PG_workingset),
				    LRU_REFS_MASK | (1UL << PG_workingset));
		mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_RESTORE_BASE + type), delta);
	}
unlock:
	rcu_read_unlock();
}

extern "C" {

void workingset_age_nonresident(struct lruvec *lruvec, unsigned long nr_pages)
{
	/* Up to the root; without memory groups the node's lruvec is it. */
	atomic_long_add((long)nr_pages, &lruvec->nonresident_age);
}

void *workingset_eviction(struct folio *folio, struct mem_cgroup *target_memcg)
{
	struct pglist_data *pgdat = folio_pgdat(folio);
	unsigned long eviction;
	struct lruvec *lruvec;
	int memcgid;

	VM_BUG_ON_FOLIO(folio_test_lru(folio), folio);
	VM_BUG_ON_FOLIO(folio_ref_count(folio), folio);
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);

	if (lru_gen_enabled())
		return lru_gen_eviction(folio);

	lruvec = mem_cgroup_lruvec(target_memcg, pgdat);
	memcgid = mem_cgroup_id(lruvec_memcg(lruvec));
	eviction = (unsigned long)atomic_long_read(&lruvec->nonresident_age);
	eviction >>= bucket_order;
	workingset_age_nonresident(lruvec, (unsigned long)folio_nr_pages(folio));
	return pack_shadow(memcgid, pgdat, eviction, folio_test_workingset(folio));
}

bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool flush)
{
	struct mem_cgroup *eviction_memcg;
	struct lruvec *eviction_lruvec;
	unsigned long refault_distance;
	unsigned long workingset_size;
	unsigned long refault;
	int memcgid;
	struct pglist_data *pgdat;
	unsigned long eviction;

	if (lru_gen_enabled()) {
		unsigned long token;
		struct lruvec *lruvec;
		bool recent;

		rcu_read_lock();
		recent = lru_gen_test_recent(shadow, file, &lruvec, &token, workingset);
		rcu_read_unlock();
		return recent;
	}

	rcu_read_lock();
	if (!unpack_shadow(shadow, &memcgid, &pgdat, &eviction, workingset)) {
		rcu_read_unlock();
		return false;
	}
	eviction <<= bucket_order;

	/* A deleted group's shadow is never recent. */
	eviction_memcg = mem_cgroup_from_id((unsigned short)memcgid);
	if (!mem_cgroup_disabled() && (!eviction_memcg || !mem_cgroup_tryget(eviction_memcg))) {
		rcu_read_unlock();
		return false;
	}
	rcu_read_unlock();

	if (flush)
		mem_cgroup_flush_stats_ratelimited(eviction_memcg);

	eviction_lruvec = mem_cgroup_lruvec(eviction_memcg, pgdat);
	refault = (unsigned long)atomic_long_read(&eviction_lruvec->nonresident_age);

	/* Modulo the 36-bit field, shifted to units of pages. */
	refault_distance = (refault - eviction) & (EVICTION_MASK << bucket_order);

	/* What could have stayed had the active lists given memory up. */
	workingset_size = lruvec_page_state(eviction_lruvec, NR_ACTIVE_FILE);
	if (!file)
		workingset_size += lruvec_page_state(eviction_lruvec, NR_INACTIVE_FILE);
	if (mem_cgroup_get_nr_swap_pages(eviction_memcg) > 0) {
		workingset_size += lruvec_page_state(eviction_lruvec, NR_ACTIVE_ANON);
		if (file)
			workingset_size += lruvec_page_state(eviction_lruvec, NR_INACTIVE_ANON);
	}

	mem_cgroup_put(eviction_memcg);
	return refault_distance <= workingset_size;
}

void workingset_refault(struct folio *folio, void *shadow)
{
	bool file = folio_is_file_lru(folio);
	struct pglist_data *pgdat;
	struct lruvec *lruvec;
	bool workingset;
	long nr;

	if (lru_gen_enabled()) {
		lru_gen_refault(folio, shadow);
		return;
	}

	nr = folio_nr_pages(folio);
	pgdat = folio_pgdat(folio);
	lruvec = mem_cgroup_lruvec(folio_memcg(folio), pgdat);

	mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_REFAULT_BASE + file), nr);

	if (!workingset_test_recent(shadow, file, &workingset, true))
		return;

	folio_set_active(folio);
	workingset_age_nonresident(lruvec, (unsigned long)nr);
	mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_ACTIVATE_BASE + file), nr);

	/* It was active before eviction: the refault costs the type. */
	if (workingset) {
		folio_set_workingset(folio);
		lru_note_cost_refault(folio);
		mod_lruvec_state(lruvec, (enum node_stat_item)(WORKINGSET_RESTORE_BASE + file), nr);
	}
}

/* An activation shortens the distance of every older shadow, like an
 * eviction. */
void workingset_activation(struct folio *folio)
{
	rcu_read_lock();
	workingset_age_nonresident(folio_lruvec(folio), (unsigned long)folio_nr_pages(folio));
	rcu_read_unlock();
}

/* ---- shadow nodes ---- */

struct list_lru shadow_nodes;
/* Set once the list exists: without it (start-up could not allocate it)
 * shadow nodes are simply not tracked, and never reclaimed. */
static bool shadow_nodes_ready;

/* Caller holds the node's xarray lock. */
void workingset_update_node(struct xa_node *node)
{
	struct page *page = virt_to_page(node);

	if (!READ_ONCE(shadow_nodes_ready))
		return;
	if (node->count && node->count == node->nr_values) {
		if (list_empty(&node->private_list)) {
			list_lru_add_obj(&shadow_nodes, &node->private_list);
			__inc_node_page_state(page, WORKINGSET_NODES);
		}
	} else {
		if (!list_empty(&node->private_list)) {
			list_lru_del_obj(&shadow_nodes, &node->private_list);
			__dec_node_page_state(page, WORKINGSET_NODES);
		}
	}
}

unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long max_nodes;
	unsigned long nodes;
	unsigned long pages;

	nodes = list_lru_count_one(&shadow_nodes, sc->nid, sc->memcg);
	if (!nodes)
		return SHRINK_EMPTY;

	/* One node of 64 slots for every eight pages of the node. */
	pages = NODE_DATA(sc->nid)->node_present_pages;
	max_nodes = pages >> (XA_CHUNK_SHIFT - 3);

	if (nodes <= max_nodes)
		return 0;
	return nodes - max_nodes;
}

} // extern "C"

static enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					  void *arg)
{
	struct xa_node *node = container_of(item, struct xa_node, private_list);
	struct address_space *mapping;
	enum lru_status ret;

	/* The list lock pins every mapping with nodes on the list. */
	mapping = container_of(node->array, struct address_space, i_pages);

	/* The opposite order of the update path: try only. */
	if (!xa_trylock(&mapping->i_pages)) {
		spin_unlock_irq(lru_lock);
		ret = LRU_RETRY;
		goto out;
	}
	if (mapping->host != nullptr) {
		if (!spin_trylock(&mapping->host->i_lock)) {
			xa_unlock(&mapping->i_pages);
			spin_unlock_irq(lru_lock);
			ret = LRU_RETRY;
			goto out;
		}
	}

	list_lru_isolate(lru, item);
	__dec_node_page_state(virt_to_page(node), WORKINGSET_NODES);

	spin_unlock(lru_lock);

	/* No longer shadow-only: someone stored meanwhile. */
	if (WARN_ON_ONCE(!node->nr_values))
		goto out_invalid;
	if (WARN_ON_ONCE(node->count != node->nr_values))
		goto out_invalid;
	xa_delete_node(node, workingset_update_node);
	__inc_node_page_state(virt_to_page(node), WORKINGSET_NODERECLAIM);

out_invalid:
	xa_unlock_irq(&mapping->i_pages);
	if (mapping->host != nullptr) {
		if (mapping_shrinkable(mapping))
			inode_add_lru(mapping->host);
		spin_unlock(&mapping->host->i_lock);
	}
	ret = LRU_REMOVED_RETRY;
out:
	cond_resched();
	spin_lock_irq(lru_lock);
	return ret;
}

extern "C" unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc)
{
	return list_lru_walk_one_irq(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
}

static int __init workingset_init(void)
{
	struct shrinker *workingset_shadow_shrinker;
	unsigned int timestamp_bits;
	unsigned int max_order;
	int ret = -ENOMEM;

	timestamp_bits = EVICTION_BITS;
	max_order = (unsigned int)fls_long(totalram_pages() - 1);
	if (max_order > timestamp_bits)
		bucket_order = max_order - timestamp_bits;
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", timestamp_bits, max_order,
		bucket_order);

	workingset_shadow_shrinker = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "mm-shadow");
	if (!workingset_shadow_shrinker)
		goto err;

	ret = list_lru_init_memcg(&shadow_nodes, workingset_shadow_shrinker);
	if (ret)
		goto err_list_lru;

	workingset_shadow_shrinker->count_objects = count_shadow_nodes;
	workingset_shadow_shrinker->scan_objects = scan_shadow_nodes;
	/* A fixed share: shadows are cheap to lose. */
	workingset_shadow_shrinker->seeks = 0;
	shrinker_register(workingset_shadow_shrinker);
	WRITE_ONCE(shadow_nodes_ready, true);
	return 0;
err_list_lru:
	shrinker_free(workingset_shadow_shrinker);
err:
	return ret;
}
device_initcall(workingset_init);
