// SPDX-License-Identifier: GPL-2.0
// The migration scanner of compaction: from a zone's low end upwards it
// picks page blocks (with a fast search of the free lists for a good
// starting block) and isolates the movable pages of one block at a time
// for migration into free pages the free scanner collects from the top.
#include <korvu/compaction.h>
#include <korvu/hugetlb.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>
#include <trace/events/compaction.h>
#include "compaction_internal.h"
#include "internal.h"

extern "C" {

/* The contention-tracking lock: an asynchronous pass notes that the lock
 * was busy and ends at its next finish test, but still takes it. */
bool compact_lock_irqsave(spinlock_t *lock, unsigned long *flags, struct compact_control *cc)
{
	if (cc->mode == MIGRATE_ASYNC && !cc->contended) {
		local_irq_save(*flags);
		if (spin_trylock(lock))
			return true;
		local_irq_restore(*flags);
		cc->contended = true;
	}
	spin_lock_irqsave(lock, *flags);
	return true;
}

bool isolation_suitable(struct compact_control *cc, struct page *page)
{
	if (cc->ignore_skip_hint)
		return true;
	return !get_pageblock_skip(page);
}

void update_cached_migrate(struct compact_control *cc, unsigned long pfn)
{
	struct zone *zone = cc->zone;

	if (cc->no_set_skip_hint)
		return;

	/* A block-aligned pfn gives the end of the block after it: the cached
	 * point names the first block not yet scanned. */
	pfn = pageblock_end_pfn(pfn);

	if (pfn > zone->compact_cached_migrate_pfn[0])
		zone->compact_cached_migrate_pfn[0] = pfn;
	if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
		zone->compact_cached_migrate_pfn[1] = pfn;
}

} // extern "C"

/* Tests the block's skip bit and sets it, as the first lock of a block is
 * taken; whether it was set. */
static bool test_and_set_skip(struct compact_control *cc, struct page *page)
{
	bool skip;

	if (cc->ignore_skip_hint)
		return false;
	skip = get_pageblock_skip(page);
	if (!skip && !cc->no_set_skip_hint)
		set_pageblock_skip(page);
	return skip;
}

/* Whether isolation must give up on a compound page of this order. */
static bool skip_isolation_on_order(int order, int target_order)
{
	if (target_order != -1 && order >= target_order)
		return true;
	return order >= pageblock_order;
}

/* More isolated than half of what is on the LRU lists: parallel
 * isolators (reclaim and compaction) would strand the node. */
static bool too_many_isolated(struct compact_control *cc)
{
	struct pglist_data *pgdat = cc->zone->zone_pgdat;
	bool too_many;
	unsigned long active, inactive, isolated;

	inactive = node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_ANON);
	active = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_ANON);
	isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);

	/* A pass that may enter the file system may deadlock on what the
	 * isolated pages wait for: it backs off sooner. */
	if (cc->gfp_mask & __GFP_FS) {
		inactive >>= 3;
		active >>= 3;
	}

	too_many = isolated > (inactive + active) / 2;
	if (!too_many)
		wake_throttle_isolated(pgdat);
	return too_many;
}

extern "C" {

int isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn, unsigned long end_pfn,
			       isolate_mode_t mode)
{
	struct pglist_data *pgdat = cc->zone->zone_pgdat;
	unsigned long nr_scanned = 0, nr_isolated = 0;
	struct lruvec *lruvec;
	unsigned long flags = 0;
	struct lruvec *locked = nullptr;
	struct folio *folio = nullptr;
	struct page *page = nullptr, *valid_page = nullptr;
	struct address_space *mapping;
	unsigned long start_pfn = low_pfn;
	bool skip_on_failure = false;
	unsigned long next_skip_pfn = 0;
	bool skip_updated = false;
	int ret = 0;

	cc->migrate_pfn = low_pfn;

	while (unlikely(too_many_isolated(cc))) {
		/* Migrate what was isolated before waiting for others. */
		if (cc->nr_migratepages)
			return -EAGAIN;
		if (cc->mode == MIGRATE_ASYNC)
			return -EAGAIN;
		reclaim_throttle(pgdat, VMSCAN_THROTTLE_ISOLATED);
		if (fatal_signal_pending(current))
			return -EINTR;
	}

	cond_resched();

	/* An asynchronous direct pass wants one free block of its order soon:
	 * an aligned block with a failure is given up at once. */
	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC) {
		skip_on_failure = true;
		next_skip_pfn = block_end_pfn(low_pfn, cc->order);
	}

	for (; low_pfn < end_pfn; low_pfn++) {
		bool is_dirty, is_unevictable;

		if (skip_on_failure && low_pfn >= next_skip_pfn) {
			/* The finished aligned block gave pages: done. */
			if (nr_isolated)
				break;
			next_skip_pfn = block_end_pfn(low_pfn, cc->order);
		}

		/* Locks are not held over long stretches. */
		if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
			if (locked) {
				unlock_page_lruvec_irqrestore(locked, flags);
				locked = nullptr;
			}
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				ret = -EINTR;
				goto fatal_pending;
			}
			cond_resched();
		}

		nr_scanned++;
		page = pfn_to_page(low_pfn);

		/* The block's skip bit is looked at once, at its start. */
		if (!valid_page && (pageblock_aligned(low_pfn) || low_pfn == cc->zone->zone_start_pfn)) {
			if (!isolation_suitable(cc, page)) {
				low_pfn = end_pfn;
				folio = nullptr;
				goto isolate_abort;
			}
			valid_page = page;
		}

		if (folio_test_hugetlb(page_folio(page)) && cc->alloc_contig) {
			/* A range being emptied takes a pool page along: an
			 * used one is migrated, a free one swapped for another
			 * page of the pool. */
			if (locked) {
				unlock_page_lruvec_irqrestore(locked, flags);
				locked = nullptr;
			}
			folio = page_folio(page);
			ret = isolate_or_dissolve_huge_page(page, &cc->migratepages);
			if (ret < 0) {
				if (ret == -EBUSY)
					ret = 0;
				if (folio_test_hugetlb(folio)) {
					const unsigned long rest = folio_nr_pages(folio) - (unsigned long)(page - &folio->page) - 1;

					low_pfn += rest;
					nr_scanned += rest;
				}
				folio = nullptr;
				goto isolate_fail;
			}
			if (folio_test_hugetlb(folio)) {
				/* Isolated: the whole page is counted once. */
				low_pfn += folio_nr_pages(folio) - 1;
				nr_scanned += folio_nr_pages(folio) - 1;
				cc->nr_migratepages += folio_nr_pages(folio);
				nr_isolated += folio_nr_pages(folio);
				folio = nullptr;
				if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX && !cc->finish_pageblock && !cc->contended) {
					++low_pfn;
					break;
				}
			}
			/* Dissolved: its pages are free and stepped over below. */
			folio = nullptr;
			continue;
		}

		if (folio_test_hugetlb(page_folio(page))) {
			/* Compaction proper leaves pool pages where they are. */
			const unsigned int order = compound_order(compound_head(page));

			if (order <= BUDDY_MAX_ORDER) {
				low_pfn += (1UL << order) - 1;
				nr_scanned += (1UL << order) - 1;
			}
			goto isolate_fail;
		}

		/* A free page is stepped over whole; its order is read without
		 * the zone lock and checked for sense. */
		if (PageBuddy(page)) {
			unsigned long freepage_order = buddy_order_unsafe(page);

			if (freepage_order > 0 && freepage_order <= BUDDY_MAX_ORDER) {
				low_pfn += (1UL << freepage_order) - 1;
				nr_scanned += (1UL << freepage_order) - 1;
			}
			continue;
		}

		/* A compound page at least as large as the target gains nothing
		 * from moving. */
		if (PageCompound(page) && !cc->alloc_contig) {
			const unsigned int order = compound_order(compound_head(page));

			if (skip_isolation_on_order((int)order, cc->order)) {
				if (order <= BUDDY_MAX_ORDER) {
					low_pfn += (1UL << order) - 1;
					nr_scanned += (1UL << order) - 1;
				}
				goto isolate_fail;
			}
		}

		if (!PageLRU(page)) {
			/* A movable page its driver isolates on request. */
			if (unlikely(__PageMovable(page)) && !PageIsolated(page)) {
				if (locked) {
					unlock_page_lruvec_irqrestore(locked, flags);
					locked = nullptr;
				}
				if (isolate_movable_page(page, mode)) {
					folio = page_folio(page);
					goto isolate_success;
				}
			}
			goto isolate_fail;
		}

		/* A reference first: the folio may be freed and reused
		 * meanwhile. Tail pages always fail here. */
		folio = folio_get_nontail_page(page);
		if (unlikely(!folio))
			goto isolate_fail;

		/* Pinned anonymous memory (more references than mappings)
		 * cannot move. */
		mapping = folio_mapping(folio);
		if (!mapping && (folio_ref_count(folio) - 1) > folio_mapcount(folio))
			goto isolate_fail_put;

		/* Moving a file folio may need the file system. */
		if (!(cc->gfp_mask & __GFP_FS) && mapping)
			goto isolate_fail_put;

		if (!folio_test_lru(folio))
			goto isolate_fail_put;

		is_unevictable = folio_test_unevictable(folio);
		if (!(mode & ISOLATE_UNEVICTABLE) && is_unevictable)
			goto isolate_fail_put;

		if ((mode & ISOLATE_ASYNC_MIGRATE) && folio_test_writeback(folio))
			goto isolate_fail_put;

		is_dirty = folio_test_dirty(folio);

		if (((mode & ISOLATE_ASYNC_MIGRATE) && is_dirty) || (mapping && is_unevictable)) {
			bool migrate_dirty = true;
			bool is_inaccessible;

			/* The mapping is only stable under the folio lock. */
			if (!folio_trylock(folio))
				goto isolate_fail_put;

			mapping = folio_mapping(folio);
			if ((mode & ISOLATE_ASYNC_MIGRATE) && is_dirty)
				migrate_dirty = !mapping || mapping->a_ops->migrate_folio;
			is_inaccessible = mapping && mapping_inaccessible(mapping);
			folio_unlock(folio);
			if (!migrate_dirty || is_inaccessible)
				goto isolate_fail_put;
		}

		/* Whoever clears the LRU flag owns the folio's list place. */
		if (!folio_test_clear_lru(folio))
			goto isolate_fail_put;

		lruvec = folio_lruvec(folio);

		if (lruvec != locked) {
			if (locked)
				unlock_page_lruvec_irqrestore(locked, flags);

			compact_lock_irqsave(&lruvec->lru_lock, &flags, cc);
			locked = lruvec;

			/* First lock of the block: claim it, or leave it to the
			 * pass that marked it. */
			if (!skip_updated && valid_page) {
				skip_updated = true;
				if (test_and_set_skip(cc, valid_page) && !cc->finish_pageblock) {
					low_pfn = end_pfn;
					goto isolate_abort;
				}
			}

			/* The folio may have grown while the lock was not held. */
			if (unlikely(folio_test_large(folio) && !cc->alloc_contig)) {
				unsigned int order = folio_order(folio);

				if (skip_isolation_on_order((int)order, cc->order)) {
					low_pfn += (1UL << order) - 1;
					nr_scanned += (1UL << order) - 1;
					folio_set_lru(folio);
					goto isolate_fail_put;
				}
			}
		}

		if (folio_test_large(folio))
			low_pfn += folio_nr_pages(folio) - 1;

		lruvec_del_folio(lruvec, folio);
		node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
				    folio_nr_pages(folio));

isolate_success:
		list_add(&folio->lru, &cc->migratepages);
		cc->nr_migratepages += folio_nr_pages(folio);
		nr_isolated += folio_nr_pages(folio);
		nr_scanned += folio_nr_pages(folio) - 1;

		/* A batch is enough, unless the block must be finished or the
		 * pass is ending anyway. */
		if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX && !cc->finish_pageblock && !cc->contended) {
			++low_pfn;
			break;
		}
		continue;

isolate_fail_put:
		/* The last reference may free the folio: not under the lock. */
		if (locked) {
			unlock_page_lruvec_irqrestore(locked, flags);
			locked = nullptr;
		}
		folio_put(folio);

isolate_fail:
		if (!skip_on_failure && ret != -ENOMEM)
			continue;

		/* The aligned block cannot become free: what it gave goes
		 * back, and the scan moves to the next one. */
		if (nr_isolated) {
			if (locked) {
				unlock_page_lruvec_irqrestore(locked, flags);
				locked = nullptr;
			}
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			nr_isolated = 0;
		}

		if (low_pfn < next_skip_pfn) {
			low_pfn = next_skip_pfn - 1;
			/* The loop's increment lands on next_skip_pfn. */
			next_skip_pfn += 1UL << cc->order;
		}

		if (ret == -ENOMEM)
			break;
	}

	/* A free page may have stepped past the end. */
	if (unlikely(low_pfn > end_pfn))
		low_pfn = end_pfn;

	folio = nullptr;

isolate_abort:
	if (locked)
		unlock_page_lruvec_irqrestore(locked, flags);
	if (folio) {
		folio_set_lru(folio);
		folio_put(folio);
	}

	/* A block scanned to its end without gain is marked; the cached
	 * restart point moves past it. */
	if (low_pfn == end_pfn && (!nr_isolated || cc->finish_pageblock)) {
		if (!cc->no_set_skip_hint && valid_page && !skip_updated)
			set_pageblock_skip(valid_page);
		update_cached_migrate(cc, low_pfn);
	}

	trace_mm_compaction_isolate_migratepages(start_pfn, low_pfn, nr_scanned, nr_isolated);

fatal_pending:
	cc->total_migrate_scanned += nr_scanned;
	if (nr_isolated)
		count_vm_events(COMPACTISOLATED, nr_isolated);

	cc->migrate_pfn = low_pfn;
	return ret;
}

int isolate_migratepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn, block_start_pfn, block_end_pfn;
	int ret = 0;

	pfn = start_pfn;
	block_start_pfn = zone_pageblock_start_pfn(cc->zone, pfn);
	block_end_pfn = pageblock_end_pfn(pfn);

	for (; pfn < end_pfn;
	     pfn = block_end_pfn, block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, end_pfn);

		if (!pageblock_pfn_to_page(block_start_pfn, block_end_pfn, cc->zone))
			continue;

		ret = isolate_migratepages_block(cc, pfn, block_end_pfn, ISOLATE_UNEVICTABLE);
		if (ret)
			break;

		if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX)
			break;
	}
	return ret;
}

} // extern "C"

/* Whether a block is worth migrating from. */
static bool suitable_migration_source(struct compact_control *cc, struct page *page)
{
	int block_mt;

	if (pageblock_skip_persistent(page))
		return false;
	if (cc->mode != MIGRATE_ASYNC || !cc->direct_compaction)
		return true;

	/* An asynchronous direct pass stays in blocks of its own type, so it
	 * does not mix types to get its block. */
	block_mt = get_pageblock_migratetype(page);
	if (cc->migratetype == MIGRATE_MOVABLE)
		return is_migrate_movable(block_mt);
	return block_mt == cc->migratetype;
}

static void update_fast_start_pfn(struct compact_control *cc, unsigned long pfn)
{
	if (cc->fast_start_pfn == ULONG_MAX)
		return;
	if (!cc->fast_start_pfn)
		cc->fast_start_pfn = pfn;
	cc->fast_start_pfn = min(cc->fast_start_pfn, pfn);
}

static unsigned long reinit_migrate_pfn(struct compact_control *cc)
{
	if (!cc->fast_start_pfn || cc->fast_start_pfn == ULONG_MAX)
		return cc->migrate_pfn;

	cc->migrate_pfn = cc->fast_start_pfn;
	cc->fast_start_pfn = ULONG_MAX;
	return cc->migrate_pfn;
}

/*
 * A block low in the zone that holds free pages of high order is likely
 * to become a free block of the target order after a little migration:
 * the movable free lists point at such blocks.
 */
static unsigned long fast_find_migrateblock(struct compact_control *cc)
{
	unsigned int limit = freelist_scan_limit(cc);
	unsigned int nr_scanned = 0;
	unsigned long distance;
	unsigned long pfn = cc->migrate_pfn;
	unsigned long high_pfn;
	int order;
	bool found_block = false;

	if (cc->ignore_skip_hint)
		return pfn;
	/* The block the scanner is in must be finished first. */
	if (cc->finish_pageblock)
		return pfn;
	if (pfn != cc->zone->zone_start_pfn && pfn != pageblock_start_pfn(pfn))
		return pfn;
	/* Small orders are served by a linear scan. */
	if (cc->order <= PAGE_ALLOC_COSTLY_ORDER)
		return pfn;
	/* Non-movable requests would fill movable blocks with their type. */
	if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE)
		return pfn;

	/* Only the low part of the zone: the free scanner works the top. */
	distance = (cc->free_pfn - cc->migrate_pfn) >> 1;
	if (cc->migrate_pfn != cc->zone->zone_start_pfn)
		distance >>= 2;
	high_pfn = pageblock_start_pfn(cc->migrate_pfn + distance);

	for (order = cc->order - 1; order >= PAGE_ALLOC_COSTLY_ORDER && !found_block && nr_scanned < limit;
	     order--) {
		struct free_area *area = &cc->zone->free_area[order];
		struct list_head *freelist;
		unsigned long flags;
		struct page *freepage;

		if (!area->nr_free)
			continue;

		spin_lock_irqsave(&cc->zone->lock, flags);
		freelist = &area->free_list[MIGRATE_MOVABLE];
		list_for_each_entry(freepage, freelist, buddy_list) {
			unsigned long free_pfn;

			if (nr_scanned++ >= limit) {
				move_freelist_tail(freelist, freepage);
				break;
			}

			free_pfn = page_to_pfn(freepage);
			if (free_pfn < high_pfn) {
				/* Recently scanned: not again. */
				if (get_pageblock_skip(freepage))
					continue;

				/* The next search starts past it. */
				move_freelist_tail(freelist, freepage);

				update_fast_start_pfn(cc, free_pfn);
				pfn = pageblock_start_pfn(free_pfn);
				if (pfn < cc->zone->zone_start_pfn)
					pfn = cc->zone->zone_start_pfn;
				cc->fast_search_fail = 0;
				found_block = true;
				break;
			}
		}
		spin_unlock_irqrestore(&cc->zone->lock, flags);
	}

	cc->total_migrate_scanned += nr_scanned;

	/* Nothing suitable: a linear scan from the lowest candidate seen. */
	if (!found_block) {
		cc->fast_search_fail++;
		pfn = reinit_migrate_pfn(cc);
	}
	return pfn;
}

extern "C" {

enum isolate_migrate_t isolate_migratepages(struct compact_control *cc)
{
	unsigned long block_start_pfn;
	unsigned long block_end_pfn;
	unsigned long low_pfn;
	struct page *page;
	const isolate_mode_t isolate_mode = (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE : 0) |
					    (cc->mode != MIGRATE_SYNC ? ISOLATE_ASYNC_MIGRATE : 0);
	bool fast_find_block;

	low_pfn = fast_find_migrateblock(cc);
	block_start_pfn = zone_pageblock_start_pfn(cc->zone, low_pfn);

	/* The fast search's block is taken even when marked skip. */
	fast_find_block = low_pfn != cc->migrate_pfn && !cc->fast_search_fail;

	block_end_pfn = pageblock_end_pfn(low_pfn);

	for (; block_end_pfn <= cc->free_pfn; fast_find_block = false, cc->migrate_pfn = low_pfn = block_end_pfn,
					       block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		if (!(low_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
			cond_resched();

		page = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, cc->zone);
		if (!page) {
			unsigned long next_pfn;

			next_pfn = skip_offline_sections(block_start_pfn);
			if (next_pfn)
				block_end_pfn = min(next_pfn, cc->free_pfn);
			continue;
		}

		if ((pageblock_aligned(low_pfn) || low_pfn == cc->zone->zone_start_pfn) && !fast_find_block &&
		    !isolation_suitable(cc, page))
			continue;

		if (!suitable_migration_source(cc, page)) {
			update_cached_migrate(cc, block_end_pfn);
			continue;
		}

		if (isolate_migratepages_block(cc, low_pfn, block_end_pfn, isolate_mode))
			return ISOLATE_ABORT;

		/* Whatever was isolated, or none, the block was tried. */
		break;
	}

	return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

} // extern "C"
