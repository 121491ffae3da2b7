// Folio-list reclaim: deciding for each isolated folio whether to free it,
// demote it, write it out, swap it, unmap it, keep it or activate it; the
// single steps (write-out, detaching a clean folio from its cache with a
// shadow entry left behind); and the entry points that reclaim a caller's
// own list.
//
// Folios on the list are the caller's (off the LRU, PG_lru clear), but
// other tasks can still reference, map, dirty and pin them: every decision
// that frees memory rests on a reference-count freeze taken under the
// folio lock, so a racing reference makes it fail and the folio goes back.
// Nothing here sleeps on a folio it cannot lock: contested folios return
// to the caller. The inode's i_lock comes before the mapping's i_pages lock.
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/memcontrol.h>
#include <korvu/memory-failure.h>
#include <korvu/memory-tiers.h>
#include <korvu/migrate.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/sched/mm.h>
#include <korvu/swapops.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "filemap_internal.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace {

enum pageout_t {
	PAGE_KEEP,	/* leave on the inactive list */
	PAGE_ACTIVATE,	/* move to the active list */
	PAGE_SUCCESS,	/* write-out started */
	PAGE_CLEAN,	/* clean: try to free it */
};

enum folio_references {
	FOLIOREF_RECLAIM,
	FOLIOREF_RECLAIM_CLEAN,
	FOLIOREF_KEEP,
	FOLIOREF_ACTIVATE,
};

} // namespace

extern "C" {

bool may_enter_fs(struct folio *folio, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_FS)
		return true;
	if (!folio_test_swapcache(folio) || !(gfp_mask & __GFP_IO))
		return false;
	/* A swap file written through file-system operations needs the
	 * file system. */
	return !(swap_info_flags(folio->swap) & SWP_FS_OPS);
}

} // extern "C"

static enum folio_references folio_check_references(struct folio *folio, struct scan_control *sc)
{
	int referenced_ptes, referenced_folio;
	unsigned long vm_flags;

	referenced_ptes = folio_referenced(folio, 1, sc->target_mem_cgroup, &vm_flags);
	referenced_folio = folio_test_clear_referenced(folio);

	if (vm_flags & VM_LOCKED)
		return FOLIOREF_ACTIVATE;
	/* The walk asked to leave it alone (contended). */
	if (referenced_ptes == -1)
		return FOLIOREF_KEEP;

	if (referenced_ptes) {
		/* One trip around the inactive list more, unless used twice. */
		folio_set_referenced(folio);
		if (referenced_folio || referenced_ptes > 1)
			return FOLIOREF_ACTIVATE;
		/* Executable file pages are activated at the first use. */
		if ((vm_flags & VM_EXEC) && folio_is_file_lru(folio))
			return FOLIOREF_ACTIVATE;
		return FOLIOREF_KEEP;
	}

	if (referenced_folio && folio_is_file_lru(folio))
		return FOLIOREF_RECLAIM_CLEAN;
	return FOLIOREF_RECLAIM;
}

/* Whether the folio's dirty and write-back state matters to reclaim. */
static void folio_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
	struct address_space *mapping;

	/* Anonymous memory and lazily freed folios are not written back. */
	if (!folio_is_file_lru(folio) || (folio_test_anon(folio) && !folio_test_swapbacked(folio))) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = folio_test_dirty(folio);
	*writeback = folio_test_writeback(folio);
	if (!folio_test_private(folio))
		return;
	mapping = folio_mapping(folio);
	if (mapping && mapping->a_ops->is_dirty_writeback)
		mapping->a_ops->is_dirty_writeback(folio, dirty, writeback);
}

static bool folio_contain_hwpoisoned_page(struct folio *folio)
{
	return PageHWPoison(&folio->page) ||
	       (folio_test_large(folio) && test_bit(PG_has_hwpoisoned, &folio->_flags_1));
}

/* Private data to release, or a mapping that always wants asking. */
static bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	return folio_has_private(folio) || (mapping && mapping_release_always(mapping));
}

static bool folio_is_freeable(struct folio *folio)
{
	/* The isolation reference and one cache reference per page; private
	 * data holds one more. */
	return folio_ref_count(folio) - (folio_test_private(folio) ? 1 : 0) == 1 + folio_nr_pages(folio);
}

static enum pageout_t pageout(struct folio *folio, struct address_space *mapping, struct swap_iocb **plug,
			      struct list_head *folio_list)
{
	if (!folio_is_freeable(folio))
		return PAGE_KEEP;
	if (!mapping) {
		/* Orphaned buffers of a truncated folio. */
		if (folio_test_private(folio) && try_to_free_buffers(folio)) {
			folio_clear_dirty(folio);
			pr_info("vmscan: %s: orphaned folio\n", __func__);
			return PAGE_CLEAN;
		}
		return PAGE_KEEP;
	}
	if (!mapping->a_ops->writepage)
		return PAGE_ACTIVATE;

	if (folio_clear_dirty_for_io(folio)) {
		int res;
		struct writeback_control wbc = {};

		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = SWAP_CLUSTER_MAX;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.for_reclaim = 1;
		wbc.swap_plug = plug;
		if (shmem_mapping(mapping) && folio_test_large(folio))
			wbc.list = folio_list;

		folio_set_reclaim(folio);
		res = mapping->a_ops->writepage(&folio->page, &wbc);
		if (res < 0) {
			/* Recorded, and treated like a started write. */
			folio_lock(folio);
			if (folio_mapping(folio) == mapping)
				mapping_set_error(mapping, res);
			folio_unlock(folio);
		}
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			folio_clear_reclaim(folio);
			return PAGE_ACTIVATE;
		}
		/* A synchronous write is over already. */
		if (!folio_test_writeback(folio))
			folio_clear_reclaim(folio);
		mod_node_page_state(NODE_DATA(folio_nid(folio)), NR_VMSCAN_WRITE, folio_nr_pages(folio));
		return PAGE_SUCCESS;
	}
	return PAGE_CLEAN;
}

/* Detaches a locked clean folio from its mapping, leaving a shadow when it
 * was reclaimed. 1 with the reference count frozen at 0, 0 when busy. */
static int __remove_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
			    struct mem_cgroup *target_memcg)
{
	int refcount;
	void *shadow = nullptr;
	struct inode *host = folio_test_swapcache(folio) ? nullptr : mapping->host;
	bool shrinkable;

	BUG_ON(!folio_test_locked(folio));
	BUG_ON(mapping != folio_mapping(folio));

	if (host)
		spin_lock(&host->i_lock);
	xa_lock_irq(&mapping->i_pages);

	/* Isolation plus the cache's references; anything more is a user. */
	refcount = 1 + (int)folio_nr_pages(folio);
	if (!folio_ref_freeze(folio, refcount))
		goto cannot_free;
	/* A racing writer dirtied it. */
	if (unlikely(folio_test_dirty(folio))) {
		folio_ref_unfreeze(folio, refcount);
		goto cannot_free;
	}

	if (folio_test_swapcache(folio)) {
		swp_entry_t swap = folio->swap;

		if (reclaimed && !mapping_exiting(mapping))
			shadow = workingset_eviction(folio, target_memcg);
		__delete_from_swap_cache(folio, swap, shadow);
		mem_cgroup_swapout(folio, swap);
		xa_unlock_irq(&mapping->i_pages);
		put_swap_folio(folio, swap);
	} else {
		void (*free_folio)(struct folio *) = mapping->a_ops->free_folio;

		if (reclaimed && folio_is_file_lru(folio) && !mapping_exiting(mapping) &&
		    !(host && (host->i_flags & S_DAX)))
			shadow = workingset_eviction(folio, target_memcg);
		__filemap_remove_folio(folio, shadow);
		shrinkable = mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		if (host && shrinkable)
			inode_add_lru(host);
		if (host)
			spin_unlock(&host->i_lock);
		if (free_folio)
			free_folio(folio);
	}
	return 1;

cannot_free:
	xa_unlock_irq(&mapping->i_pages);
	if (host)
		spin_unlock(&host->i_lock);
	return 0;
}

extern "C" {

long remove_mapping(struct address_space *mapping, struct folio *folio)
{
	if (__remove_mapping(mapping, folio, false, nullptr)) {
		/* The caller's reference stays; the cache's are gone. */
		folio_ref_unfreeze(folio, 1);
		return folio_nr_pages(folio);
	}
	return 0;
}

/* Demotion tries the preferred node first, then any allowed one. */
struct folio *alloc_migrate_folio(struct folio *src, unsigned long private_)
{
	struct migration_target_control *mtc = (struct migration_target_control *)private_;
	nodemask_t *allowed_mask = mtc->nmask;
	struct folio *dst;

	mtc->nmask = nullptr;
	mtc->gfp_mask |= __GFP_THISNODE;
	dst = alloc_migration_target(src, (unsigned long)mtc);
	if (dst)
		return dst;
	mtc->gfp_mask &= ~__GFP_THISNODE;
	mtc->nmask = allowed_mask;
	return alloc_migration_target(src, (unsigned long)mtc);
}

} // extern "C"

/* Demotion allocates on the slower node without reclaiming there itself,
 * only waking its kswapd, and never from the emergency reserves. */
static constexpr gfp_t demotion_gfp = (GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN | __GFP_NOMEMALLOC | GFP_NOWAIT;
static_assert(demotion_gfp == 0x1828ca);

/* Moves the folios to the node's nearest slower node, or else to any node
 * of a slower tier; those not moved stay on the list. */
static unsigned int demote_folio_list(struct list_head *demote_folios, struct pglist_data *pgdat)
{
	int target_nid = next_demotion_node(pgdat->node_id);
	unsigned int nr_succeeded = 0;
	nodemask_t allowed_mask;

	if (list_empty(demote_folios) || target_nid == NUMA_NO_NODE)
		return 0;
	node_get_allowed_targets(pgdat, &allowed_mask);
	struct migration_target_control mtc = {
		.nid = target_nid,
		.nmask = &allowed_mask,
		.gfp_mask = demotion_gfp,
		.reason = MR_DEMOTION,
	};
	migrate_pages(demote_folios, alloc_migrate_folio, nullptr, (unsigned long)&mtc, MIGRATE_ASYNC, MR_DEMOTION,
		      &nr_succeeded);
	return nr_succeeded;
}

/* Frees a batch of folios whose references were all dropped. */
static void free_folio_batch(struct folio_batch *free_folios)
{
	__mem_cgroup_uncharge_folios(free_folios);
	try_to_unmap_flush();
	free_unref_folios(free_folios);
}

extern "C" {

unsigned int shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct scan_control *sc,
			       struct reclaim_stat *stat, bool ignore_references)
{
	struct folio_batch free_folios;
	LIST_HEAD(ret_folios);
	LIST_HEAD(demote_folios);
	unsigned int nr_reclaimed = 0;
	unsigned int pgactivate = 0;
	bool do_demote_pass;
	struct swap_iocb *plug = nullptr;

	folio_batch_init(&free_folios);
	memset(stat, 0, sizeof(*stat));
	cond_resched();
	do_demote_pass = can_demote(pgdat->node_id, sc);

retry:
	while (!list_empty(folio_list)) {
		struct address_space *mapping;
		struct folio *folio;
		enum folio_references references = FOLIOREF_RECLAIM;
		bool dirty, writeback;
		unsigned int nr_pages;

		cond_resched();

		folio = lru_to_folio(folio_list);
		list_del(&folio->lru);

		if (!folio_trylock(folio))
			goto keep;

		if (folio_contain_hwpoisoned_page(folio)) {
			/* Poisoned: unmapped from every user and dropped. */
			if (!folio_test_large(folio)) {
				unmap_poisoned_folio(folio, folio_pfn(folio), false);
				folio_unlock(folio);
				folio_put(folio);
				continue;
			}
			goto keep_locked;
		}

		VM_BUG_ON_FOLIO(folio_test_active(folio), folio);

		nr_pages = (unsigned int)folio_nr_pages(folio);
		sc->nr_scanned += nr_pages;

		if (unlikely(!folio_evictable(folio)))
			goto activate_locked;

		if (!sc->may_unmap && folio_mapped(folio))
			goto keep_locked;

		/* The page-table walk found it used: leave it a while. */
		if (lru_gen_enabled() && !ignore_references && folio_mapped(folio) && folio_test_referenced(folio))
			goto keep_locked;

		folio_check_dirty_writeback(folio, &dirty, &writeback);
		if (dirty || writeback)
			stat->nr_dirty += nr_pages;
		if (dirty && !writeback)
			stat->nr_unqueued_dirty += nr_pages;
		if (writeback && folio_test_reclaim(folio))
			stat->nr_congested += nr_pages;

		if (folio_test_writeback(folio)) {
			if (current_is_kswapd() && folio_test_reclaim(folio) &&
			    test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
				/* kswapd throttles once the list is done. */
				stat->nr_immediate += nr_pages;
				goto activate_locked;
			} else if (writeback_throttling_sane(sc) || !folio_test_reclaim(folio) ||
				   !may_enter_fs(folio, sc->gfp_mask)) {
				folio_set_reclaim(folio);
				stat->nr_writeback += nr_pages;
				goto activate_locked;
			} else {
				folio_unlock(folio);
				folio_wait_writeback(folio);
				list_add_tail(&folio->lru, folio_list);
				continue;
			}
		}

		if (!ignore_references)
			references = folio_check_references(folio, sc);

		switch (references) {
		case FOLIOREF_ACTIVATE:
			goto activate_locked;
		case FOLIOREF_KEEP:
			stat->nr_ref_keep += nr_pages;
			goto keep_locked;
		case FOLIOREF_RECLAIM:
		case FOLIOREF_RECLAIM_CLEAN:
			break;
		}

		if (do_demote_pass) {
			list_add(&folio->lru, &demote_folios);
			folio_unlock(folio);
			continue;
		}

		/* Anonymous memory needs a swap slot first. */
		if (folio_test_anon(folio) && folio_test_swapbacked(folio) && !folio_test_swapcache(folio)) {
			if (!(sc->gfp_mask & __GFP_IO))
				goto keep_locked;
			if (folio_maybe_dma_pinned(folio))
				goto keep_locked;
			/* A huge folio goes out as small pages: it is split
			 * before it takes slots, its pieces joining the list. */
			if (folio_test_large(folio)) {
				if (split_folio_to_list(folio, folio_list))
					goto activate_locked;
				count_vm_event(THP_SWPOUT_FALLBACK);
			}
			if (!add_to_swap(folio))
				goto activate_locked_split;
		}

		/* Split meanwhile: the tails are counted on their own turn. */
		if (nr_pages > 1 && !folio_test_large(folio)) {
			sc->nr_scanned -= nr_pages - 1;
			nr_pages = 1;
		}

		if (folio_mapped(folio)) {
			unsigned int flags = TTU_BATCH_FLUSH;
			bool was_swapbacked = folio_test_swapbacked(folio);

			if (folio_order(folio) >= PMD_ORDER)
				flags |= TTU_SPLIT_HUGE_PMD;
			if (folio_test_large(folio))
				flags |= TTU_SYNC;

			try_to_unmap(folio, flags);
			if (folio_mapped(folio)) {
				stat->nr_unmap_fail += nr_pages;
				if (!was_swapbacked && folio_test_swapbacked(folio))
					stat->nr_lazyfree_fail += nr_pages;
				goto activate_locked;
			}
		}

		/* No new pin can appear now that it is unmapped. */
		if (folio_maybe_dma_pinned(folio))
			goto activate_locked;

		mapping = folio_mapping(folio);
		if (folio_test_dirty(folio)) {
			/* File folios are written only by kswapd, only once seen
			 * twice, and only where everything taken was dirty. */
			if (folio_is_file_lru(folio) &&
			    (!current_is_kswapd() || !folio_test_reclaim(folio) ||
			     !test_bit(PGDAT_DIRTY, &pgdat->flags))) {
				mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, nr_pages);
				folio_set_reclaim(folio);
				goto activate_locked;
			}

			if (references == FOLIOREF_RECLAIM_CLEAN)
				goto keep_locked;
			if (!may_enter_fs(folio, sc->gfp_mask))
				goto keep_locked;
			if (!sc->may_writepage)
				goto keep_locked;

			try_to_unmap_flush_dirty();
			switch (pageout(folio, mapping, &plug, folio_list)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				if (nr_pages > 1 && !folio_test_large(folio)) {
					sc->nr_scanned -= nr_pages - 1;
					nr_pages = 1;
				}
				goto activate_locked;
			case PAGE_SUCCESS:
				if (nr_pages > 1 && !folio_test_large(folio)) {
					sc->nr_scanned -= nr_pages - 1;
					nr_pages = 1;
				}
				stat->nr_pageout += nr_pages;
				if (folio_test_writeback(folio))
					goto keep;
				if (folio_test_dirty(folio))
					goto keep;
				/* The write was synchronous: look again. */
				if (!folio_trylock(folio))
					goto keep;
				if (folio_test_dirty(folio) || folio_test_writeback(folio))
					goto keep_locked;
				mapping = folio_mapping(folio);
				break;
			case PAGE_CLEAN:
				break;
			}
		}

		if (folio_needs_release(folio)) {
			if (!filemap_release_folio(folio, sc->gfp_mask))
				goto activate_locked;
			if (!mapping && folio_ref_count(folio) == 1) {
				folio_unlock(folio);
				if (folio_put_testzero(folio))
					goto free_it;
				/* Another holder puts the last reference. */
				nr_reclaimed += nr_pages;
				continue;
			}
		}

		if (folio_test_anon(folio) && !folio_test_swapbacked(folio)) {
			/* Lazily freed: its dirty state does not matter. */
			if (!folio_ref_freeze(folio, 1))
				goto keep_locked;
			count_vm_events(PGLAZYFREED, nr_pages);
			count_memcg_events(folio_memcg(folio), PGLAZYFREED, nr_pages);
		} else if (!mapping || !__remove_mapping(mapping, folio, true, sc->target_mem_cgroup)) {
			goto keep_locked;
		}

		folio_unlock(folio);
free_it:
		nr_reclaimed += nr_pages;
		if (folio_batch_add(&free_folios, folio) == 0)
			free_folio_batch(&free_folios);
		continue;

activate_locked_split:
		if (nr_pages > 1) {
			sc->nr_scanned -= nr_pages - 1;
			nr_pages = 1;
		}
activate_locked:
		/* Swap that is better given back. */
		if (folio_test_swapcache(folio) && (mem_cgroup_swap_full(folio) || folio_test_mlocked(folio)))
			folio_free_swap(folio);
		VM_BUG_ON_FOLIO(folio_test_active(folio), folio);
		if (!folio_test_mlocked(folio)) {
			int type = folio_is_file_lru(folio);

			folio_set_active(folio);
			stat->nr_activate[type] += nr_pages;
			count_memcg_events(folio_memcg(folio), PGACTIVATE, nr_pages);
		}
keep_locked:
		folio_unlock(folio);
keep:
		list_add(&folio->lru, &ret_folios);
		VM_BUG_ON_FOLIO(folio_test_lru(folio) || folio_test_unevictable(folio), folio);
	}

	/* Demotion failures fall back to reclaim in the same call. */
	unsigned int nr_demoted = demote_folio_list(&demote_folios, pgdat);
	stat->nr_demoted += nr_demoted;
	nr_reclaimed += nr_demoted;
	if (!list_empty(&demote_folios)) {
		list_splice_init(&demote_folios, folio_list);
		if (!sc->proactive) {
			do_demote_pass = false;
			goto retry;
		}
	}

	pgactivate = stat->nr_activate[0] + stat->nr_activate[1];

	free_folio_batch(&free_folios);
	list_splice(&ret_folios, folio_list);
	count_vm_events(PGACTIVATE, pgactivate);
	if (plug)
		swap_write_unplug(plug);
	return nr_reclaimed;
}

unsigned int reclaim_clean_pages_from_list(struct zone *zone, struct list_head *folio_list)
{
	struct scan_control sc = {};
	struct reclaim_stat stat;
	unsigned int nr_reclaimed;
	struct folio *folio, *next;
	LIST_HEAD(clean_folios);
	unsigned int noreclaim_flag;

	sc.gfp_mask = GFP_KERNEL;
	sc.may_unmap = 1;

	list_for_each_entry_safe(folio, next, folio_list, lru) {
		if (!folio_test_hugetlb(folio) && folio_is_file_lru(folio) && !folio_test_dirty(folio) &&
		    !__folio_test_movable(folio) && !folio_test_unevictable(folio)) {
			folio_clear_active(folio);
			list_move(&folio->lru, &clean_folios);
		}
	}

	/* No recursion into reclaim from allocations made here. */
	noreclaim_flag = memalloc_noreclaim_save();
	nr_reclaimed = shrink_folio_list(&clean_folios, zone->zone_pgdat, &sc, &stat, true);
	memalloc_noreclaim_restore(noreclaim_flag);

	list_splice(&clean_folios, folio_list);
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -(long)nr_reclaimed);
	/* A lazily freed folio that became swap-backed again is anonymous. */
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_ANON, stat.nr_lazyfree_fail);
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -(long)stat.nr_lazyfree_fail);
	return nr_reclaimed;
}

} // extern "C"

static unsigned int reclaim_folio_list(struct list_head *folio_list, struct pglist_data *pgdat)
{
	struct reclaim_stat dummy_stat;
	unsigned int nr_reclaimed;
	struct folio *folio;
	struct scan_control sc = {};

	sc.gfp_mask = GFP_KERNEL;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.no_demotion = 1;

	nr_reclaimed = shrink_folio_list(folio_list, pgdat, &sc, &dummy_stat, true);
	while (!list_empty(folio_list)) {
		folio = lru_to_folio(folio_list);
		list_del(&folio->lru);
		folio_putback_lru(folio);
	}
	return nr_reclaimed;
}

extern "C" unsigned long reclaim_pages(struct list_head *folio_list)
{
	int nid;
	unsigned int nr_reclaimed = 0;
	LIST_HEAD(node_folio_list);
	unsigned int noreclaim_flag;

	if (list_empty(folio_list))
		return nr_reclaimed;

	noreclaim_flag = memalloc_noreclaim_save();
	nid = folio_nid(lru_to_folio(folio_list));
	do {
		struct folio *folio = lru_to_folio(folio_list);

		if (nid == folio_nid(folio)) {
			folio_clear_active(folio);
			list_move(&folio->lru, &node_folio_list);
			continue;
		}
		nr_reclaimed += reclaim_folio_list(&node_folio_list, NODE_DATA(nid));
		nid = folio_nid(lru_to_folio(folio_list));
	} while (!list_empty(folio_list));

	nr_reclaimed += reclaim_folio_list(&node_folio_list, NODE_DATA(nid));
	memalloc_noreclaim_restore(noreclaim_flag);
	return nr_reclaimed;
}
