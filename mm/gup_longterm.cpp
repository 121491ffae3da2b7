// Long-term pins: a pin that may be held indefinitely must not sit on
// memory the system needs to move (the movable zone). Pinning pins first,
// then looks at every pinned folio, migrates the unsuitable ones to
// ordinary memory, drops all pins and pins again, until every pinned folio
// is suitable. While pinning, the task's allocations stay out of the
// movable zone, so that pages faulted in meanwhile land where they may.
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/hugetlb.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/memfd.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/shmem_fs.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* Until device memory: no folio is device-coherent, so the movable zone
 * is the only memory a long-term pin must leave. */
bool folio_is_longterm_pinnable(struct folio *folio)
{
	if (is_zero_pfn(folio_pfn(folio)))
		return true;
	return folio_zonenum(folio) != ZONE_MOVABLE;
}

static struct folio *pofs_get_folio(struct pages_or_folios *pofs, long i)
{
	if (pofs->has_folios)
		return pofs->folios[i];
	return pofs->pages[i] ? page_folio(pofs->pages[i]) : nullptr;
}

/* Small folios may still sit in a per-CPU LRU batch. */
static bool folio_may_be_lru_cached(struct folio *folio) { return !folio_test_large(folio); }

static void pofs_clear_entry(struct pages_or_folios *pofs, long i) { pofs->entries[i] = nullptr; }

static void pofs_unpin(struct pages_or_folios *pofs)
{
	for (long i = 0; i < pofs->nr_entries; i++) {
		struct folio *folio = pofs_get_folio(pofs, i);

		if (folio)
			unpin_folio(folio);
		pofs_clear_entry(pofs, i);
	}
}

/* The next distinct folio after entry *i; NULL at the end or at a null
 * entry. */
static struct folio *pofs_next_folio(struct folio *folio, struct pages_or_folios *pofs, long *i)
{
	while (++*i < pofs->nr_entries) {
		struct folio *next = pofs_get_folio(pofs, *i);

		if (next != folio)
			return next;
	}
	return nullptr;
}

extern "C" {

unsigned long collect_longterm_unpinnable_folios(struct list_head *movable_folio_list,
						 struct pages_or_folios *pofs)
{
	unsigned long collected = 0;
	int drained = 0;
	struct folio *folio;
	long i = 0;

	for (folio = pofs_get_folio(pofs, i); folio; folio = pofs_next_folio(folio, pofs, &i)) {
		if (folio_is_longterm_pinnable(folio))
			continue;
		collected++;
		if (folio_test_hugetlb(folio)) {
			isolate_hugetlb(folio, movable_folio_list);
			continue;
		}
		/* A reference beyond the pin, the mappings, the cache and the
		 * private data is a per-CPU batch's: drain this CPU's, then
		 * everyone's, once each. */
		if (drained == 0 && folio_may_be_lru_cached(folio) &&
		    folio_ref_count(folio) != folio_expected_ref_count(folio) + 1) {
			lru_add_drain();
			drained = 1;
		}
		if (drained == 1 && folio_may_be_lru_cached(folio) &&
		    folio_ref_count(folio) != folio_expected_ref_count(folio) + 1) {
			lru_add_drain_all();
			drained = 2;
		}
		if (!folio_isolate_lru(folio))
			continue;
		list_add_tail(&folio->lru, movable_folio_list);
		node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)),
				    folio_nr_pages(folio));
	}
	return collected;
}

int migrate_longterm_unpinnable_folios(struct list_head *movable_folio_list, struct pages_or_folios *pofs)
{
	/* Each entry holds one pin; the isolated folios keep isolation's
	 * reference through the migration. */
	for (long i = 0; i < pofs->nr_entries; i++) {
		struct folio *folio = pofs_get_folio(pofs, i);

		if (!folio)
			continue;
		unpin_folio(folio);
		pofs_clear_entry(pofs, i);
	}
	if (!list_empty(movable_folio_list)) {
		struct migration_target_control mtc = {
			.nid = NUMA_NO_NODE,
			.nmask = nullptr,
			.gfp_mask = GFP_USER | __GFP_NOWARN,
			.reason = MR_LONGTERM_PIN,
		};

		if (migrate_pages(movable_folio_list, alloc_migration_target, nullptr, (unsigned long)&mtc,
				  MIGRATE_SYNC, MR_LONGTERM_PIN, nullptr)) {
			putback_movable_pages(movable_folio_list);
			return -ENOMEM;
		}
	}
	putback_movable_pages(movable_folio_list);
	/* Every pin is gone: the caller pins again and finds the copies. */
	return -EAGAIN;
}

} // extern "C"

/* 0 when every pinned folio may stay pinned; -EAGAIN after a migration
 * (all pins dropped), or an error with all pins dropped. */
static long check_and_migrate_movable_pages(unsigned long nr_pages, struct page **pages)
{
	struct pages_or_folios pofs = {};
	LIST_HEAD(movable_folio_list);
	unsigned long collected;

	pofs.pages = pages;
	pofs.has_folios = false;
	pofs.nr_entries = (long)nr_pages;
	collected = collect_longterm_unpinnable_folios(&movable_folio_list, &pofs);
	if (!collected)
		return 0;
	long ret = migrate_longterm_unpinnable_folios(&movable_folio_list, &pofs);

	if (ret != -EAGAIN)
		pofs_unpin(&pofs);
	return ret;
}

extern "C" {

long __gup_longterm_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   struct page **pages, int *locked, unsigned int gup_flags)
{
	unsigned int flags;
	long rc, nr_pinned_pages;

	if (!(gup_flags & FOLL_LONGTERM))
		return __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);

	flags = memalloc_pin_save();
	do {
		nr_pinned_pages = __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
		if (nr_pinned_pages <= 0) {
			rc = nr_pinned_pages;
			break;
		}
		/* Pins without pages to look at cannot be checked. */
		if (!pages) {
			rc = nr_pinned_pages;
			break;
		}
		rc = check_and_migrate_movable_pages((unsigned long)nr_pinned_pages, pages);
	} while (rc == -EAGAIN);
	memalloc_pin_restore(flags);
	return rc ? rc : nr_pinned_pages;
}

/* 0 when every pinned folio may stay; -EAGAIN after a migration (all
 * pins dropped), or an error with all pins dropped. */
static long check_and_migrate_movable_folios(unsigned long nr_folios, struct folio **folios)
{
	struct pages_or_folios pofs = {};
	LIST_HEAD(movable_folio_list);

	pofs.folios = folios;
	pofs.has_folios = true;
	pofs.nr_entries = (long)nr_folios;
	if (!collect_longterm_unpinnable_folios(&movable_folio_list, &pofs))
		return 0;
	long ret = migrate_longterm_unpinnable_folios(&movable_folio_list, &pofs);

	if (ret != -EAGAIN)
		pofs_unpin(&pofs);
	return ret;
}

long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, struct folio **folios, unsigned int max_folios,
		      pgoff_t *offset)
{
	unsigned int flags, nr_folios, nr_found;
	unsigned int i, pgshift = PAGE_SHIFT;
	pgoff_t start_idx, end_idx;
	struct folio *folio = nullptr;
	struct folio_batch fbatch;
	long ret;

	if (start < 0 || start > end || !max_folios || !memfd)
		return -EINVAL;
	if (!shmem_mapping(memfd->f_mapping) && !is_file_hugepages(memfd))
		return -EINVAL;
	if (end >= i_size_read(file_inode(memfd)))
		return -EINVAL;
	/* A hugetlb file's page cache is indexed in base pages, one entry
	 * spanning each huge page, so base-page indexes find the same folios
	 * as huge-page units scaled to base pages would. */
	start_idx = (pgoff_t)start >> pgshift;
	end_idx = (pgoff_t)end >> pgshift;

	flags = memalloc_pin_save();
	do {
		nr_folios = 0;
		while (start_idx <= end_idx && nr_folios < max_folios) {
			folio_batch_init(&fbatch);
			nr_found = filemap_get_folios_contig(memfd->f_mapping, &start_idx, end_idx, &fbatch);
			if (folio) {
				folio_put(folio);
				folio = nullptr;
			}
			for (i = 0; i < nr_found; i++) {
				struct folio *f = fbatch.folios[i];

				/* A large folio may stand for several entries
				 * of the batch; take it once. */
				if (nr_folios && f == folios[nr_folios - 1])
					continue;
				if (try_grab_folio(f, 1, FOLL_PIN)) {
					folio_batch_release(&fbatch);
					ret = -EINVAL;
					goto err;
				}
				if (nr_folios == 0)
					*offset = (pgoff_t)(start & (folio_size(f) - 1));
				folios[nr_folios] = f;
				if (++nr_folios == max_folios)
					break;
			}
			folio_batch_release(&fbatch);
			if (!nr_found) {
				/* A hole: fill it and look again; the reference
				 * goes after that lookup. */
				folio = memfd_alloc_folio(memfd, start_idx);
				if (IS_ERR(folio)) {
					ret = PTR_ERR(folio);
					folio = nullptr;
					if (ret != -EEXIST)
						goto err;
				}
			}
		}
		ret = check_and_migrate_movable_folios(nr_folios, folios);
		if (ret == -EAGAIN)
			start_idx = (pgoff_t)start >> pgshift;
	} while (ret == -EAGAIN);
	memalloc_pin_restore(flags);
	return ret ? ret : nr_folios;
err:
	memalloc_pin_restore(flags);
	unpin_folios(folios, nr_folios);
	return ret;
}

} // extern "C"
