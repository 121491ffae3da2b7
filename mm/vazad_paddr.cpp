// The access monitor over physical memory, and the page-level services the
// virtual-address set shares: taking the folio of a frame, making its
// mappings old and asking whether any is young (through the reverse map
// for physical addresses), and the hot and cold scores. Actions work folio
// by folio: reclaim, LRU priority up or down, migration to another node.
//
// The idle flag says the monitor made a folio's mappings old; the young
// flag keeps an access the monitor cleared, so reclaim still sees it.
#include <korvu/init.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmu_notifier.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/pagemap.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/swap.h>
#include <korvu/vazad.h>
#include <korvu/vmstat.h>
#include <trace/events/migrate.h>

extern "C" {

struct folio *vazad_get_folio(unsigned long pfn)
{
	struct page *page = pfn_to_online_page(pfn);
	struct folio *folio;

	if (!page)
		return nullptr;
	folio = page_folio(page);
	if (!folio_test_lru(folio) || !folio_try_get(folio))
		return nullptr;
	/* The folio may have been split or freed between the look and the
	 * reference. */
	if (unlikely(page_folio(page) != folio || !folio_test_lru(folio))) {
		folio_put(folio);
		return nullptr;
	}
	return folio;
}

void vazad_ptep_mkold(pte_t *pte, struct vm_area_struct *vma, unsigned long addr)
{
	struct folio *folio = vazad_get_folio(pte_pfn(ptep_get(pte)));
	bool young;

	if (!folio)
		return;
	young = ptep_test_and_clear_young(vma, addr, pte);
	young |= mmu_notifier_clear_young(vma->vm_mm, addr, addr + PAGE_SIZE) != 0;
	if (young)
		folio_set_young(folio);
	folio_set_idle(folio);
	folio_put(folio);
}

void vazad_pmdp_mkold(pmd_t *pmd, struct vm_area_struct *vma, unsigned long addr)
{
	struct folio *folio = vazad_get_folio(pmd_pfn(pmdp_get(pmd)));
	bool young;

	if (!folio)
		return;
	young = pmdp_test_and_clear_young(vma, addr, pmd);
	young |= mmu_notifier_clear_young(vma->vm_mm, addr, addr + PMD_SIZE) != 0;
	if (young)
		folio_set_young(folio);
	folio_set_idle(folio);
	folio_put(folio);
}

unsigned int vazad_hot_score(struct vazad_ctx *c, struct vazad_region *r, struct damos *s)
{
	unsigned int max_nr_accesses = vazad_max_nr_accesses(&c->attrs);
	unsigned int nr = r->nr_accesses_bp / 10000;
	unsigned int freq_subscore = nr / max_nr_accesses * 100 + nr % max_nr_accesses * 100 / max_nr_accesses;
	unsigned int age_in_sec = (unsigned int)((unsigned long)r->age * c->attrs.aggr_interval / 1000000);
	int age_in_log = 0;
	unsigned int freq_weight = s->quota.weight_nr_accesses, age_weight = s->quota.weight_age;

	for (; age_in_log < 32 && age_in_sec; age_in_log++)
		age_in_sec >>= 1;
	/* Long idle is cold, long busy is hot. */
	if (!freq_subscore)
		age_in_log = -age_in_log;
	unsigned int age_subscore = (unsigned int)(age_in_log + 32) * 100 / 64;
	unsigned int hotness = freq_weight * freq_subscore + age_weight * age_subscore;

	if (freq_weight + age_weight)
		hotness /= freq_weight + age_weight;
	hotness = hotness * 99 / 100;
	return hotness > 99 ? 99 : hotness;
}

unsigned int vazad_cold_score(struct vazad_ctx *c, struct vazad_region *r, struct damos *s)
{
	return 99 - vazad_hot_score(c, r, s);
}

} /* extern "C" */

/* ---- reverse-map walks ---- */

static bool vazad_folio_mkold_one(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, addr, 0);

	while (page_vma_mapped_walk(&pvmw)) {
		addr = pvmw.address;
		if (pvmw.pte)
			vazad_ptep_mkold(pvmw.pte, vma, addr);
		else
			vazad_pmdp_mkold(pvmw.pmd, vma, addr);
	}
	return true;
}

static bool vazad_folio_young_one(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	bool *accessed = (bool *)arg;
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, addr, 0);

	*accessed = false;
	while (page_vma_mapped_walk(&pvmw)) {
		addr = pvmw.address;
		if (pvmw.pte)
			*accessed = pte_young(ptep_get(pvmw.pte)) || !folio_test_idle(folio) ||
				    mmu_notifier_test_young(vma->vm_mm, addr);
		else
			*accessed = pmd_young(pmdp_get(pvmw.pmd)) || !folio_test_idle(folio) ||
				    mmu_notifier_test_young(vma->vm_mm, addr);
		if (*accessed) {
			page_vma_mapped_walk_done(&pvmw);
			break;
		}
	}
	/* Stop the walk at the first young mapping. */
	return !*accessed;
}

static bool folio_has_raw_mapping(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & ~PAGE_MAPPING_FLAGS) != 0;
}

/* Anonymous folios outside KSM are walked unlocked; the others need the
 * folio lock, only tried. */
static bool vazad_rmap_walk(struct folio *folio, struct rmap_walk_control *rwc)
{
	bool need_lock = !folio_test_anon(folio) || folio_test_ksm(folio);

	if (need_lock && !folio_trylock(folio))
		return false;
	rmap_walk(folio, rwc);
	if (need_lock)
		folio_unlock(folio);
	return true;
}

extern "C" {

void vazad_folio_mkold(struct folio *folio)
{
	struct rmap_walk_control rwc = {};

	rwc.rmap_one = vazad_folio_mkold_one;
	rwc.anon_lock = folio_lock_anon_vma_read;
	if (!folio_mapped(folio) || !folio_has_raw_mapping(folio)) {
		folio_set_idle(folio);
		return;
	}
	vazad_rmap_walk(folio, &rwc);
}

bool vazad_folio_young(struct folio *folio)
{
	bool accessed = false;
	struct rmap_walk_control rwc = {};

	rwc.arg = &accessed;
	rwc.rmap_one = vazad_folio_young_one;
	rwc.anon_lock = folio_lock_anon_vma_read;
	if (!folio_mapped(folio) || !folio_has_raw_mapping(folio))
		return !folio_test_idle(folio);
	if (!vazad_rmap_walk(folio, &rwc))
		return false;
	return accessed;
}

} /* extern "C" */

/* ---- the physical-address operation set ---- */

static void vazad_pa_prepare_access_checks(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	struct vazad_region *r;

	vazad_for_each_target(t, ctx) {
		vazad_for_each_region(r, t) {
			r->sampling_addr = vazad_rand_sampling_addr(r);
			struct folio *folio = vazad_get_folio(PHYS_PFN(r->sampling_addr));

			if (folio) {
				vazad_folio_mkold(folio);
				folio_put(folio);
			}
		}
	}
}

static unsigned int vazad_pa_check_accesses(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	struct vazad_region *r;
	unsigned int max_nr_accesses = 0;

	vazad_for_each_target(t, ctx) {
		vazad_for_each_region(r, t) {
			struct folio *folio = vazad_get_folio(PHYS_PFN(r->sampling_addr));
			bool accessed = false;

			if (folio) {
				accessed = vazad_folio_young(folio);
				folio_put(folio);
			}
			vazad_update_region_access_rate(r, accessed, &ctx->attrs);
			if (r->nr_accesses > max_nr_accesses)
				max_nr_accesses = r->nr_accesses;
		}
	}
	return max_nr_accesses;
}

static bool __damos_pa_filter_out(struct damos_filter *filter, struct folio *folio)
{
	bool matched = false;
	struct mem_cgroup *memcg;

	switch (filter->type) {
	case DAMOS_FILTER_TYPE_ANON:
		matched = folio_test_anon(folio);
		break;
	case DAMOS_FILTER_TYPE_MEMCG:
		rcu_read_lock();
		memcg = folio_memcg_check(folio);
		matched = memcg && mem_cgroup_id(memcg) == filter->memcg_id;
		rcu_read_unlock();
		break;
	case DAMOS_FILTER_TYPE_YOUNG:
		matched = vazad_folio_young(folio);
		if (matched)
			vazad_folio_mkold(folio);
		break;
	default:
		break;
	}
	return matched == filter->matching;
}

extern "C" bool damos_pa_filter_out(struct damos *scheme, struct folio *folio)
{
	struct damos_filter *filter;

	damos_for_each_filter(filter, scheme) {
		if (filter->type == DAMOS_FILTER_TYPE_ADDR || filter->type == DAMOS_FILTER_TYPE_TARGET)
			continue;
		if (__damos_pa_filter_out(filter, folio))
			return true;
	}
	return false;
}

/* Walks the folios of r that pass the scheme's filters; act returns the
 * pages it handled. */
template <typename Act> static unsigned long vazad_pa_for_each_folio(struct vazad_region *r, struct damos *s, Act act)
{
	unsigned long addr = r->ar.start, applied = 0;

	while (addr < r->ar.end) {
		struct folio *folio = vazad_get_folio(PHYS_PFN(addr));

		if (!folio) {
			addr += PAGE_SIZE;
			continue;
		}
		if (!damos_pa_filter_out(s, folio))
			applied += act(folio);
		addr += folio_size(folio);
		folio_put(folio);
	}
	return applied;
}

static unsigned long vazad_pa_pageout(struct vazad_region *r, struct damos *s)
{
	struct damos_filter *filter;
	bool install_young_filter = true;
	LIST_HEAD(folio_list);

	damos_for_each_filter(filter, s) {
		if (filter->type == DAMOS_FILTER_TYPE_YOUNG) {
			install_young_filter = false;
			break;
		}
	}
	/* Folios used since the last check stay, unless the scheme says
	 * otherwise. */
	if (install_young_filter) {
		filter = damos_new_filter(DAMOS_FILTER_TYPE_YOUNG, true);
		if (!filter)
			return 0;
		damos_add_filter(s, filter);
	}
	vazad_pa_for_each_folio(r, s, [&](struct folio *folio) -> unsigned long {
		folio_clear_referenced(folio);
		folio_test_clear_young(folio);
		if (!folio_isolate_lru(folio))
			return 0;
		if (folio_test_unevictable(folio))
			folio_putback_lru(folio);
		else
			list_add(&folio->lru, &folio_list);
		return 0;
	});
	if (install_young_filter)
		damos_destroy_filter(filter);
	unsigned long applied = reclaim_pages(&folio_list);

	cond_resched();
	return applied * PAGE_SIZE;
}

static unsigned long vazad_pa_mark_accessed_or_deactivate(struct vazad_region *r, struct damos *s,
							  bool mark_accessed)
{
	return vazad_pa_for_each_folio(r, s, [&](struct folio *folio) -> unsigned long {
		       if (mark_accessed)
			       folio_mark_accessed(folio);
		       else
			       folio_deactivate(folio);
		       return folio_nr_pages(folio);
	       }) *
	       PAGE_SIZE;
}

static unsigned int __vazad_pa_migrate_folio_list(struct list_head *migrate_folios, struct pglist_data *pgdat,
						  int target_nid)
{
	unsigned int nr_succeeded = 0;
	nodemask_t allowed_mask;
	struct migration_target_control mtc = {
		.nid = target_nid,
		.nmask = &allowed_mask,
		/* Only background reclaim may help: the monitoring thread
		 * never recurses into direct reclaim. */
		.gfp_mask = (GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN | __GFP_NOMEMALLOC | GFP_NOWAIT,
		.reason = MR_VAZAD,
	};

	if (pgdat->node_id == target_nid || list_empty(migrate_folios))
		return 0;
	nodes_clear(allowed_mask);
	migrate_pages(migrate_folios, alloc_migrate_folio, nullptr, (unsigned long)&mtc, MIGRATE_ASYNC, MR_VAZAD,
		      &nr_succeeded);
	return nr_succeeded;
}

static void putback_folio(struct folio *folio)
{
	list_del(&folio->lru);
	node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
			    -(long)folio_nr_pages(folio));
	folio_putback_lru(folio);
}

static unsigned int vazad_pa_migrate_folio_list(struct list_head *folio_list, struct pglist_data *pgdat,
						int target_nid)
{
	unsigned int nr_migrated;
	LIST_HEAD(ret_folios);
	LIST_HEAD(migrate_folios);
	struct folio *folio;

	while (!list_empty(folio_list)) {
		cond_resched();
		folio = list_first_entry(folio_list, struct folio, lru);
		list_del(&folio->lru);
		if (!folio_trylock(folio)) {
			list_add(&folio->lru, &ret_folios);
			continue;
		}
		folio_unlock(folio);
		list_add(&folio->lru, &migrate_folios);
	}
	nr_migrated = __vazad_pa_migrate_folio_list(&migrate_folios, pgdat, target_nid);
	list_splice_init(&migrate_folios, &ret_folios);
	try_to_unmap_flush();
	while (!list_empty(&ret_folios))
		putback_folio(list_first_entry(&ret_folios, struct folio, lru));
	return nr_migrated;
}

static unsigned long vazad_pa_migrate_pages(struct list_head *folio_list, int target_nid)
{
	unsigned long nr_migrated = 0;
	LIST_HEAD(node_folio_list);

	if (list_empty(folio_list))
		return 0;
	if (target_nid < 0 || target_nid >= MAX_NUMNODES || !node_state(target_nid, N_MEMORY)) {
		while (!list_empty(folio_list))
			putback_folio(list_first_entry(folio_list, struct folio, lru));
		return 0;
	}
	unsigned int flags = memalloc_noreclaim_save();
	int nid = folio_nid(list_last_entry(folio_list, struct folio, lru));

	while (!list_empty(folio_list)) {
		struct folio *folio = list_last_entry(folio_list, struct folio, lru);

		if (folio_nid(folio) != nid) {
			nr_migrated += vazad_pa_migrate_folio_list(&node_folio_list, NODE_DATA(nid), target_nid);
			nid = folio_nid(folio);
		}
		list_move(&folio->lru, &node_folio_list);
	}
	nr_migrated += vazad_pa_migrate_folio_list(&node_folio_list, NODE_DATA(nid), target_nid);
	memalloc_noreclaim_restore(flags);
	return nr_migrated;
}

static unsigned long vazad_pa_migrate(struct vazad_region *r, struct damos *s)
{
	LIST_HEAD(folio_list);

	vazad_pa_for_each_folio(r, s, [&](struct folio *folio) -> unsigned long {
		if (!folio_isolate_lru(folio))
			return 0;
		node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
				    folio_nr_pages(folio));
		list_add(&folio->lru, &folio_list);
		return 0;
	});
	unsigned long applied = vazad_pa_migrate_pages(&folio_list, s->target_nid);

	cond_resched();
	return applied * PAGE_SIZE;
}

static unsigned long vazad_pa_apply_scheme(struct vazad_ctx *ctx, struct vazad_target *t, struct vazad_region *r,
					   struct damos *scheme)
{
	switch (scheme->action) {
	case DAMOS_PAGEOUT:
		return vazad_pa_pageout(r, scheme);
	case DAMOS_LRU_PRIO:
		return vazad_pa_mark_accessed_or_deactivate(r, scheme, true);
	case DAMOS_LRU_DEPRIO:
		return vazad_pa_mark_accessed_or_deactivate(r, scheme, false);
	case DAMOS_MIGRATE_HOT:
	case DAMOS_MIGRATE_COLD:
		return vazad_pa_migrate(r, scheme);
	default:
		return 0;
	}
}

static int vazad_pa_scheme_score(struct vazad_ctx *context, struct vazad_target *t, struct vazad_region *r,
				 struct damos *scheme)
{
	switch (scheme->action) {
	case DAMOS_PAGEOUT:
	case DAMOS_LRU_DEPRIO:
	case DAMOS_MIGRATE_COLD:
		return (int)vazad_cold_score(context, r, scheme);
	case DAMOS_LRU_PRIO:
	case DAMOS_MIGRATE_HOT:
		return (int)vazad_hot_score(context, r, scheme);
	default:
		return 99;
	}
}

static int __init vazad_pa_initcall(void)
{
	struct vazad_operations ops = {};

	ops.id = VAZAD_OPS_PADDR;
	ops.prepare_access_checks = vazad_pa_prepare_access_checks;
	ops.check_accesses = vazad_pa_check_accesses;
	ops.get_scheme_score = vazad_pa_scheme_score;
	ops.apply_scheme = vazad_pa_apply_scheme;
	return vazad_register_ops(&ops);
}
subsys_initcall(vazad_pa_initcall);
