// The multi-generation LRU's reclaim driver: how much to scan in an
// lruvec, when to age instead of evict, the order in which a node's memory
// groups are reclaimed, kswapd's ageing and the minimum-age OOM trigger;
// and the control files under /sys/kernel/mm/lru_gen.
//
// Node reclaim walks the node's memory-group LRU: each online group's
// lruvec on the node sits in one of three generations of bins, and a group
// that reclaimed well is rotated to the young generation, so that groups
// take turns.
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/oom.h>
#include <korvu/random.h>
#include <korvu/ctype.h>
#include <korvu/rculist.h>
#include <korvu/shrinker.h>
#include <korvu/sysfs.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "lru_gen_internal.h"
#include "vmscan_internal.h"

extern "C" {
/* The minimum age of the oldest file generation below which kswapd calls
 * the node out of memory; 0 is off. */
unsigned long lru_gen_min_ttl;
}

/* ---- ageing or eviction ---- */

static bool should_run_aging(struct lruvec *lruvec, unsigned long max_seq, bool can_swap,
			     unsigned long *nr_to_scan)
{
	int gen, type, zone;
	unsigned long old = 0;
	unsigned long young = 0;
	unsigned long total = 0;
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	unsigned long min_seq[ANON_AND_FILE] = {
		READ_ONCE(lrugen->min_seq[LRU_GEN_ANON]),
		READ_ONCE(lrugen->min_seq[LRU_GEN_FILE]),
	};

	/* Out of cold folios. */
	if (min_seq[!can_swap] + MIN_NR_GENS > max_seq) {
		*nr_to_scan = 0;
		return true;
	}

	for (type = !can_swap; type < ANON_AND_FILE; type++) {
		for (unsigned long seq = min_seq[type]; seq <= max_seq; seq++) {
			unsigned long size = 0;

			gen = lru_gen_from_seq(seq);
			for (zone = 0; zone < MAX_NR_ZONES; zone++)
				size += lru_gen_pages(lruvec, gen, type, zone);
			total += size;
			if (seq == max_seq)
				young += size;
			else if (seq + MIN_NR_GENS == max_seq)
				old += size;
		}
	}

	*nr_to_scan = total;
	/* More than three generations: no ageing. */
	if (min_seq[!can_swap] + MIN_NR_GENS < max_seq)
		return false;
	/* Too many young or too few old pages to evict from. */
	return young * 2 > total || old * 4 < total;
}

/* Pages to scan, or -1 when the lruvec should be left (protected, or it
 * just aged). */
static long get_nr_to_scan(struct lruvec *lruvec, struct scan_control *sc, bool can_swap)
{
	bool success;
	unsigned long nr_to_scan;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	unsigned long max_seq = READ_ONCE(lruvec->lrugen.max_seq);

	if (mem_cgroup_below_min(sc->target_mem_cgroup, memcg))
		return -1;

	success = should_run_aging(lruvec, max_seq, can_swap, &nr_to_scan);

	/* A dying group's pages are reclaimed whole. */
	if (nr_to_scan && !mem_cgroup_online(memcg))
		return (long)nr_to_scan;

	/* The first, gentlest pass only scans. */
	if (!success || sc->priority == DEF_PRIORITY)
		return (long)(nr_to_scan >> sc->priority);

	/* Low on cold folios: age. */
	return try_to_inc_max_seq(lruvec, max_seq, can_swap, false) ? -1 : 0;
}

extern "C" {

bool should_abort_scan(struct lruvec *lruvec, struct scan_control *sc)
{
	int i;
	enum zone_watermarks mark;

	/* Group reclaim never stops early here. */
	if (!root_reclaim(sc))
		return false;
	if (sc->nr_reclaimed >= max(sc->nr_to_reclaim, 2UL << sc->order))
		return true;
	if (!current_is_kswapd() || sc->order)
		return false;

	mark = WMARK_HIGH;
	for (i = 0; i <= sc->reclaim_idx; i++) {
		struct zone *zone = lruvec_pgdat(lruvec)->node_zones + i;
		unsigned long size = wmark_pages(zone, mark) + MIN_LRU_BATCH;

		if (managed_zone(zone) && !zone_watermark_ok(zone, 0, size, sc->reclaim_idx, 0))
			return false;
	}
	/* kswapd stops once every eligible zone is safe. */
	return true;
}

bool try_to_shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
	long nr_to_scan;
	unsigned long scanned = 0;
	int swappiness = get_swappiness(lruvec, sc);

	while (true) {
		int delta;

		nr_to_scan = get_nr_to_scan(lruvec, sc, swappiness != 0);
		if (nr_to_scan <= 0)
			break;

		delta = evict_folios(lruvec, sc, swappiness);
		if (!delta)
			break;

		scanned += (unsigned long)delta;
		if (scanned >= (unsigned long)nr_to_scan)
			break;
		if (should_abort_scan(lruvec, sc))
			break;
		cond_resched();
	}

	/* Every file folio taken was dirty and unqueued: the flushers are
	 * behind. */
	if (sc->nr.unqueued_dirty && sc->nr.unqueued_dirty == sc->nr.file_taken)
		wakeup_flusher_threads(WB_REASON_VMSCAN);

	return nr_to_scan < 0;
}

bool lruvec_is_sizable(struct lruvec *lruvec, struct scan_control *sc)
{
	int gen, type, zone;
	unsigned long total = 0;
	bool can_swap = get_swappiness(lruvec, sc);
	struct lru_gen_folio *lrugen = &lruvec->lrugen;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	unsigned long max_seq = READ_ONCE(lrugen->max_seq);

	for (type = !can_swap; type < ANON_AND_FILE; type++) {
		unsigned long min_seq = READ_ONCE(lrugen->min_seq[type]);

		for (unsigned long seq = min_seq; seq <= max_seq; seq++) {
			gen = lru_gen_from_seq(seq);
			for (zone = 0; zone < MAX_NR_ZONES; zone++)
				total += lru_gen_pages(lruvec, gen, type, zone);
		}
	}
	return mem_cgroup_online(memcg) ? (total >> sc->priority) != 0 : total != 0;
}

/* floor(log2 reclaimable) - ceil(log2 nr_to_reclaim), clamped to 6..12. */
void set_initial_priority(struct pglist_data *pgdat, struct scan_control *sc)
{
	int priority;
	unsigned long reclaimable;

	if (sc->priority != DEF_PRIORITY || sc->nr_to_reclaim < MIN_LRU_BATCH)
		return;

	reclaimable = node_page_state(pgdat, NR_INACTIVE_FILE);
	if (can_reclaim_anon_pages(nullptr, pgdat->node_id, sc))
		reclaimable += node_page_state(pgdat, NR_INACTIVE_ANON);

	priority = fls_long(reclaimable) - 1 - fls_long(sc->nr_to_reclaim - 1);
	sc->priority = (s8)clamp(priority, DEF_PRIORITY / 2, DEF_PRIORITY);
}

int shrink_one(struct lruvec *lruvec, struct scan_control *sc)
{
	bool success;
	unsigned long scanned = sc->nr_scanned;
	unsigned long reclaimed = sc->nr_reclaimed;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	mem_cgroup_calculate_protection(nullptr, memcg);

	if (mem_cgroup_below_min(nullptr, memcg))
		return MEMCG_LRU_YOUNG;

	if (mem_cgroup_below_low(nullptr, memcg)) {
		/* One more chance at the tail first. */
		if (READ_ONCE(lruvec->lrugen.seg) != MEMCG_LRU_TAIL)
			return MEMCG_LRU_TAIL;
		memcg_memory_event(memcg, MEMCG_LOW);
	}

	success = try_to_shrink_lruvec(lruvec, sc);

	shrink_slab(sc->gfp_mask, pgdat->node_id, memcg, sc->priority);

	if (!sc->proactive)
		vmpressure(sc->gfp_mask, memcg, false, sc->nr_scanned - scanned, sc->nr_reclaimed - reclaimed);

	flush_reclaim_state(sc);

	if (success && mem_cgroup_online(memcg))
		return MEMCG_LRU_YOUNG;
	if (!success && lruvec_is_sizable(lruvec, sc))
		return 0;
	/* One retry from the tail for a group with little left. */
	return READ_ONCE(lruvec->lrugen.seg) != MEMCG_LRU_TAIL ? MEMCG_LRU_TAIL : MEMCG_LRU_YOUNG;
}

void lru_gen_rotate_memcg(struct lruvec *lruvec, int op)
{
	int seg;
	int old, new_gen;
	unsigned long flags;
	int bin = (int)get_random_u32_below(MEMCG_NR_BINS);
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	spin_lock_irqsave(&pgdat->memcg_lru.lock, flags);

	VM_WARN_ON_ONCE(hlist_nulls_unhashed(&lruvec->lrugen.list));

	seg = 0;
	new_gen = old = lruvec->lrugen.gen;

	if (op == MEMCG_LRU_HEAD)
		seg = MEMCG_LRU_HEAD;
	else if (op == MEMCG_LRU_TAIL)
		seg = MEMCG_LRU_TAIL;
	else if (op == MEMCG_LRU_OLD)
		new_gen = (int)(pgdat->memcg_lru.seq % MEMCG_NR_GENS);
	else
		new_gen = (int)((pgdat->memcg_lru.seq + 1) % MEMCG_NR_GENS);

	WRITE_ONCE(lruvec->lrugen.seg, (u8)seg);
	WRITE_ONCE(lruvec->lrugen.gen, (u8)new_gen);

	hlist_nulls_del_rcu(&lruvec->lrugen.list);

	if (op == MEMCG_LRU_HEAD || op == MEMCG_LRU_OLD)
		hlist_nulls_add_head_rcu(&lruvec->lrugen.list, &pgdat->memcg_lru.fifo[new_gen][bin]);
	else
		hlist_nulls_add_tail_rcu(&lruvec->lrugen.list, &pgdat->memcg_lru.fifo[new_gen][bin]);

	pgdat->memcg_lru.nr_memcgs[old]--;
	pgdat->memcg_lru.nr_memcgs[new_gen]++;

	/* The current generation emptied: the young one takes over. */
	if (!pgdat->memcg_lru.nr_memcgs[old] && old == (int)(pgdat->memcg_lru.seq % MEMCG_NR_GENS))
		WRITE_ONCE(pgdat->memcg_lru.seq, pgdat->memcg_lru.seq + 1);

	spin_unlock_irqrestore(&pgdat->memcg_lru.lock, flags);
}

void lru_gen_shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
	lru_add_drain();
	set_mm_walk(nullptr, sc->proactive);

	if (try_to_shrink_lruvec(lruvec, sc))
		lru_gen_rotate_memcg(lruvec, MEMCG_LRU_YOUNG);

	clear_mm_walk();
}

/* One pass over the node's memory-group LRU from a random bin. */
static void shrink_many(struct pglist_data *pgdat, struct scan_control *sc)
{
	int op = 0;
	int gen, bin, first_bin;
	struct lruvec *lruvec;
	struct lru_gen_folio *lrugen;
	struct mem_cgroup *memcg;
	struct hlist_nulls_node *pos;

	gen = (int)(READ_ONCE(pgdat->memcg_lru.seq) % MEMCG_NR_GENS);
	bin = first_bin = (int)get_random_u32_below(MEMCG_NR_BINS);
restart:
	op = 0;
	memcg = nullptr;
	lruvec = nullptr;

	rcu_read_lock();
	hlist_nulls_for_each_entry_rcu(lrugen, pos, &pgdat->memcg_lru.fifo[gen][bin], list) {
		if (op) {
			lru_gen_rotate_memcg(lruvec, op);
			op = 0;
		}
		mem_cgroup_put(memcg);
		memcg = nullptr;

		if (gen != READ_ONCE(lrugen->gen))
			continue;
		lruvec = container_of(lrugen, struct lruvec, lrugen);
		memcg = lruvec_memcg(lruvec);
		if (!mem_cgroup_tryget(memcg)) {
			lru_gen_release_memcg(memcg);
			memcg = nullptr;
			continue;
		}
		rcu_read_unlock();
		op = shrink_one(lruvec, sc);
		rcu_read_lock();
		if (should_abort_scan(lruvec, sc))
			break;
	}
	rcu_read_unlock();

	if (op)
		lru_gen_rotate_memcg(lruvec, op);
	mem_cgroup_put(memcg);

	if (!is_a_nulls(pos))
		return;
	/* The last entry moved to another list while it was visited. */
	if ((unsigned long)gen != get_nulls_value(pos))
		goto restart;
	bin = (bin + 1) % MEMCG_NR_BINS;
	if (bin != first_bin)
		goto restart;
}

void lru_gen_shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	unsigned long reclaimed = sc->nr_reclaimed;

	/* Reclaim that may neither write nor unmap frees nothing here. */
	if (!sc->may_writepage || !sc->may_unmap)
		goto done;

	lru_add_drain();
	set_mm_walk(pgdat, sc->proactive);
	set_initial_priority(pgdat, sc);

	/* kswapd counts what it frees in this call only. */
	if (current_is_kswapd())
		sc->nr_reclaimed = 0;

	if (mem_cgroup_disabled())
		shrink_one(&pgdat->__lruvec, sc);
	else
		shrink_many(pgdat, sc);

	if (current_is_kswapd())
		sc->nr_reclaimed += reclaimed;

	clear_mm_walk();
done:
	if (sc->nr_reclaimed > reclaimed)
		pgdat->kswapd_failures = 0;
}

/* ---- the memory-group LRU's life cycle ---- */

/* A new group's lruvecs join the current generation, all in one bin. */
void lru_gen_online_memcg(struct mem_cgroup *memcg)
{
	int gen, nid;
	int bin = (int)get_random_u32_below(MEMCG_NR_BINS);

	for_each_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		struct lruvec *lruvec;
		unsigned long flags;

		if (!pgdat)
			continue;
		lruvec = mem_cgroup_lruvec(memcg, pgdat);
		spin_lock_irqsave(&pgdat->memcg_lru.lock, flags);
		VM_WARN_ON_ONCE(!hlist_nulls_unhashed(&lruvec->lrugen.list));
		gen = (int)(pgdat->memcg_lru.seq % MEMCG_NR_GENS);
		lruvec->lrugen.gen = (u8)gen;
		hlist_nulls_add_tail_rcu(&lruvec->lrugen.list, &pgdat->memcg_lru.fifo[gen][bin]);
		pgdat->memcg_lru.nr_memcgs[gen]++;
		spin_unlock_irqrestore(&pgdat->memcg_lru.lock, flags);
	}
}

/* A group going offline is reclaimed soon. */
void lru_gen_offline_memcg(struct mem_cgroup *memcg)
{
	int nid;

	for_each_node(nid) {
		if (NODE_DATA(nid))
			lru_gen_rotate_memcg(mem_cgroup_lruvec(memcg, NODE_DATA(nid)), MEMCG_LRU_OLD);
	}
}

void lru_gen_release_memcg(struct mem_cgroup *memcg)
{
	int gen, nid;

	for_each_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		struct lruvec *lruvec;
		unsigned long flags;

		if (!pgdat)
			continue;
		lruvec = mem_cgroup_lruvec(memcg, pgdat);
		spin_lock_irqsave(&pgdat->memcg_lru.lock, flags);
		if (!hlist_nulls_unhashed(&lruvec->lrugen.list)) {
			gen = lruvec->lrugen.gen;
			hlist_nulls_del_init_rcu(&lruvec->lrugen.list);
			pgdat->memcg_lru.nr_memcgs[gen]--;
			if (!pgdat->memcg_lru.nr_memcgs[gen] && gen == (int)(pgdat->memcg_lru.seq % MEMCG_NR_GENS))
				WRITE_ONCE(pgdat->memcg_lru.seq, pgdat->memcg_lru.seq + 1);
		}
		spin_unlock_irqrestore(&pgdat->memcg_lru.lock, flags);
	}
}

/* The group's record is about to be freed: no walk may still find it. */
void lru_gen_exit_memcg(struct mem_cgroup *memcg)
{
	int nid;

	for_each_node(nid) {
		struct lruvec *lruvec;

		if (!NODE_DATA(nid))
			continue;
		lruvec = mem_cgroup_lruvec(memcg, NODE_DATA(nid));
		VM_WARN_ON_ONCE(!hlist_nulls_unhashed(&lruvec->lrugen.list));
		lru_gen_free_bloom_filters(&lruvec->mm_state);
	}
}

/* kswapd's ageing check; with a minimum age set, a node whose every
 * generation is younger than it is out of memory. */
void lru_gen_age_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct mem_cgroup *memcg;
	unsigned long min_ttl = READ_ONCE(lru_gen_min_ttl);
	bool reclaimable = !min_ttl;

	set_initial_priority(pgdat, sc);

	memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
	do {
		struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);

		mem_cgroup_calculate_protection(nullptr, memcg);
		if (!reclaimable && !mem_cgroup_below_min(nullptr, memcg) && lruvec_is_sizable(lruvec, sc)) {
			int gen = lru_gen_from_seq(READ_ONCE(lruvec->lrugen.min_seq[LRU_GEN_FILE]));
			unsigned long birth = READ_ONCE(lruvec->lrugen.timestamps[gen]);

			reclaimable = time_is_before_jiffies(birth + min_ttl);
		}
		cond_resched();
	} while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)));

	if (reclaimable)
		return;

	/* Everything is younger than the minimum: out of memory. */
	if (mutex_trylock(&oom_lock)) {
		struct oom_control oc = {};

		oc.gfp_mask = sc->gfp_mask;
		out_of_memory(&oc);
		mutex_unlock(&oom_lock);
	}
}

} // extern "C"

/* ---- the control files ---- */

static DEFINE_MUTEX(lru_gen_state_mutex);

/* Moves every folio of an lruvec between the classic lists and the
 * generations; false when a batch ran out (the caller reschedules). */
static bool fill_evictable(struct lruvec *lruvec)
{
	int remaining = (int)MAX_LRU_BATCH;

	for (int lru = 0; lru < (int)LRU_UNEVICTABLE; lru++) {
		struct list_head *head = &lruvec->lists[lru];

		while (!list_empty(head)) {
			bool success;
			struct folio *folio = lru_to_folio(head);

			VM_WARN_ON_ONCE_FOLIO(folio_test_unevictable(folio), folio);
			VM_WARN_ON_ONCE_FOLIO(folio_test_active(folio) != is_active_lru((enum lru_list)lru), folio);

			lruvec_del_folio(lruvec, folio);
			success = lru_gen_add_folio(lruvec, folio, false);
			VM_WARN_ON_ONCE(!success);
			if (!--remaining)
				return false;
		}
	}
	return true;
}

static bool drain_evictable(struct lruvec *lruvec)
{
	int gen, type, zone;
	int remaining = (int)MAX_LRU_BATCH;

	for_each_gen_type_zone(gen, type, zone) {
		struct list_head *head = &lruvec->lrugen.folios[gen][type][zone];

		while (!list_empty(head)) {
			bool success;
			struct folio *folio = lru_to_folio(head);

			success = lru_gen_del_folio(lruvec, folio, false);
			VM_WARN_ON_ONCE(!success);
			lruvec_add_folio(lruvec, folio);
			if (!--remaining)
				return false;
		}
	}
	return true;
}

static void lru_gen_change_state(bool enabled)
{
	int nid;

	cpus_read_lock();
	mutex_lock(&lru_gen_state_mutex);

	if (enabled == lru_gen_enabled())
		goto unlock;

	if (enabled)
		static_branch_enable(&lru_gen_caps[LRU_GEN_CORE]);
	else
		static_branch_disable(&lru_gen_caps[LRU_GEN_CORE]);

	for_each_node(nid) {
		struct lruvec *lruvec;

		if (!NODE_DATA(nid))
			continue;
		lruvec = mem_cgroup_lruvec(nullptr, NODE_DATA(nid));

		spin_lock_irq(&lruvec->lru_lock);
		VM_WARN_ON_ONCE(lruvec->lrugen.enabled == enabled);
		lruvec->lrugen.enabled = enabled;
		while (!(enabled ? fill_evictable(lruvec) : drain_evictable(lruvec))) {
			spin_unlock_irq(&lruvec->lru_lock);
			cond_resched();
			spin_lock_irq(&lruvec->lru_lock);
		}
		spin_unlock_irq(&lruvec->lru_lock);
		cond_resched();
	}
unlock:
	mutex_unlock(&lru_gen_state_mutex);
	cpus_read_unlock();
}

static ssize_t min_ttl_ms_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", jiffies_to_msecs(READ_ONCE(lru_gen_min_ttl)));
}

static ssize_t min_ttl_ms_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len)
{
	unsigned int msecs;

	if (kstrtouint(buf, 0, &msecs))
		return -EINVAL;
	WRITE_ONCE(lru_gen_min_ttl, msecs_to_jiffies(msecs));
	return (ssize_t)len;
}

static struct kobj_attribute lru_gen_min_ttl_attr = __ATTR(min_ttl_ms, 0644, min_ttl_ms_show, min_ttl_ms_store);

static ssize_t enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	unsigned int caps = 0;

	if (lru_gen_enabled())
		caps |= BIT(LRU_GEN_CORE);
	if (static_branch_likely(&lru_gen_caps[LRU_GEN_MM_WALK]))
		caps |= BIT(LRU_GEN_MM_WALK);
	if (should_clear_pmd_young())
		caps |= BIT(LRU_GEN_NONLEAF_YOUNG);
	return sysfs_emit(buf, "0x%04x\n", caps);
}

static ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len)
{
	unsigned int caps;

	if (__tolower((unsigned char)*buf) == 'n')
		caps = 0;
	else if (__tolower((unsigned char)*buf) == 'y')
		caps = ~0u;
	else if (kstrtouint(buf, 0, &caps))
		return -EINVAL;

	for (int i = 0; i < NR_LRU_GEN_CAPS; i++) {
		bool enabled = caps & BIT(i);

		if (i == LRU_GEN_CORE)
			lru_gen_change_state(enabled);
		else if (enabled)
			static_branch_enable(&lru_gen_caps[i]);
		else
			static_branch_disable(&lru_gen_caps[i]);
	}
	return (ssize_t)len;
}

static struct kobj_attribute lru_gen_enabled_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);

static struct attribute *lru_gen_attrs[] = {
	&lru_gen_min_ttl_attr.attr,
	&lru_gen_enabled_attr.attr,
	nullptr,
};

static const struct attribute_group lru_gen_attr_group = {
	.name = "lru_gen",
	.attrs = lru_gen_attrs,
};

static int __init init_lru_gen(void)
{
	if (!mm_kobj || sysfs_create_group(mm_kobj, &lru_gen_attr_group))
		pr_err("vmscan: lru_gen: failed to create sysfs group\n");
	/* Until debugfs: the generation listings and commands are not
	 * offered. */
	return 0;
}
late_initcall(init_lru_gen);
