// Reverse-map walks: every region that may map a folio is visited and
// handed to a per-region callback. Reclaim asks whether a folio was used
// recently (folio_referenced), write-back makes every shared mapping clean
// and read-only (folio_mkclean), and unmapping, migration and the restore
// of migrated entries are walks too (mm/rmap_unmap.cpp, mm/migrate.cpp).
//
// Locking: anonymous walks hold the root anon_vma's rwsem for reading, file
// walks the mapping's i_mmap_rwsem for reading, for the whole walk; the
// per-entry page-table locks are taken inside page_vma_mapped_walk. Order:
// folio lock, then the anon_vma or i_mmap lock, then page-table locks.
// try_lock lets reclaim give up rather than sleep on a busy lock.
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/swap.h>
#include <korvu/writeback.h>

extern "C" {

/* Anonymous records: the one in the folio, locked for reading unless the
 * caller holds it. */
/* Offers one mapping of the folio to the walk; false when the walk is
 * over. */
static bool rmap_visit(struct folio *folio, struct vm_area_struct *vma, pgoff_t pgoff_start,
		       struct rmap_walk_control *rwc)
{
	unsigned long address = vma_address(vma, pgoff_start, (unsigned long)folio_nr_pages(folio));

	VM_WARN_ON_ONCE(address == (unsigned long)-EFAULT);
	cond_resched();

	if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
		return true;
	if (!rwc->rmap_one(folio, vma, address, rwc->arg))
		return false;
	return !(rwc->done && rwc->done(folio));
}

static struct anon_vma *rmap_walk_anon_lock(struct folio *folio, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma;

	if (rwc->anon_lock)
		return rwc->anon_lock(folio, rwc);

	anon_vma = folio_anon_vma(folio);
	if (!anon_vma)
		return nullptr;
	if (down_read_trylock(&anon_vma->root->rwsem))
		return anon_vma;
	if (rwc->try_lock) {
		rwc->contended = true;
		return nullptr;
	}
	anon_vma_lock_read(anon_vma);
	return anon_vma;
}

void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
	struct anon_vma *anon_vma;
	pgoff_t pgoff_start, pgoff_end;
	struct anon_vma_chain *avc;

	if (locked) {
		anon_vma = folio_anon_vma(folio);
		VM_BUG_ON_FOLIO(!anon_vma, folio);
	} else {
		anon_vma = rmap_walk_anon_lock(folio, rwc);
	}
	if (!anon_vma)
		return;

	pgoff_start = folio->index;
	pgoff_end = pgoff_start + (pgoff_t)folio_nr_pages(folio) - 1;
	anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, pgoff_start, pgoff_end) {
		if (!rmap_visit(folio, avc->vma, pgoff_start, rwc))
			break;
	}

	if (!locked)
		anon_vma_unlock_read(anon_vma);
}

void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
	struct address_space *mapping = folio_mapping(folio);
	pgoff_t pgoff_start, pgoff_end;
	struct vm_area_struct *vma;

	/* Truncated: nothing maps it. */
	if (!mapping)
		return;

	pgoff_start = folio->index;
	pgoff_end = pgoff_start + (pgoff_t)folio_nr_pages(folio) - 1;
	if (!locked) {
		if (!down_read_trylock(&mapping->i_mmap_rwsem)) {
			if (rwc->try_lock) {
				rwc->contended = true;
				return;
			}
			down_read(&mapping->i_mmap_rwsem);
		}
	}

	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff_start, pgoff_end) {
		if (!rmap_visit(folio, vma, pgoff_start, rwc))
			break;
	}

	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
}

/* Until same-page merging: no folio is a merged one. */
void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc)
{
	if (unlikely(folio_test_ksm(folio)))
		return;
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, rwc, false);
	else
		rmap_walk_file(folio, rwc, false);
}

void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc)
{
	VM_BUG_ON_FOLIO(folio_test_ksm(folio), folio);
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, rwc, true);
	else
		rmap_walk_file(folio, rwc, true);
}

/* ---- reference checks ---- */

/* Whether the folio is probably mapped by more than one process. */
static bool folio_likely_mapped_shared(const struct folio *folio)
{
	int mapcount = folio_mapcount(folio);

	if (!folio_test_large(folio) || folio_test_hugetlb(folio))
		return mapcount > 1;
	if (mapcount <= 1)
		return false;
	if (atomic_read(&folio->_entire_mapcount) + 1 > 0 || mapcount > folio_nr_pages(folio))
		return true;
	return atomic_read(page_mapcount_atomic(const_cast<struct page *>(&folio->page))) + 1 > 1;
}

bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct folio_referenced_arg *pra = (struct folio_referenced_arg *)arg;
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, address, 0);
	int referenced = 0;
	unsigned long start = address;
	long ptes = 0;

	while (page_vma_mapped_walk(&pvmw)) {
		address = pvmw.address;

		if (vma->vm_flags & VM_LOCKED) {
			if (!folio_test_large(folio) || !pvmw.pte) {
				/* Locked in memory: the whole walk stops. */
				if (!(vma->vm_flags & VM_SPECIAL))
					mlock_folio(folio);
				page_vma_mapped_walk_done(&pvmw);
				pra->vm_flags |= VM_LOCKED;
				return false;
			}
			ptes++;
			pra->mapcount--;
			continue;
		}

		/* Mapped only by a dying address space: let it go. */
		if ((!atomic_read(&vma->vm_mm->mm_users) || test_bit(MMF_UNSTABLE, &vma->vm_mm->flags)) &&
		    folio_test_anon(folio) && folio_test_swapbacked(folio) && !folio_likely_mapped_shared(folio)) {
			pra->referenced = -1;
			page_vma_mapped_walk_done(&pvmw);
			return false;
		}

		if (pvmw.pte) {
			if (lru_gen_enabled() && pte_young(ptep_get(pvmw.pte))) {
				lru_gen_look_around(&pvmw);
				referenced++;
			} else if (ptep_clear_flush_young(vma, address, pvmw.pte) |
				   mmu_notifier_clear_flush_young(vma->vm_mm, address, address + PAGE_SIZE)) {
				referenced++;
			}
		} else {
			if (pmdp_clear_flush_young(vma, address, pvmw.pmd) |
			    mmu_notifier_clear_flush_young(vma->vm_mm, address, address + PMD_SIZE))
				referenced++;
		}
		pra->mapcount--;
	}

	/* A large folio wholly inside one locked region whose every page was
	 * found mapped there: locked in memory too. */
	if ((vma->vm_flags & VM_LOCKED) && folio_test_large(folio)) {
		unsigned long s_align = start & PMD_MASK;
		unsigned long e_align = (start + folio_size(folio) - 1) & PMD_MASK;

		if (start >= vma->vm_start && start + folio_size(folio) <= vma->vm_end && s_align == e_align &&
		    ptes == folio_nr_pages(folio)) {
			mlock_folio(folio);
			pra->vm_flags |= VM_LOCKED;
			return false;
		}
	}

	if (referenced)
		folio_clear_idle(folio);
	if (folio_test_clear_young(folio))
		referenced++;

	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
	}
	return pra->mapcount != 0;
}

bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *arg)
{
	struct folio_referenced_arg *pra = (struct folio_referenced_arg *)arg;

	/* Access hints: sequential or random reads, data read once. */
	if ((vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) || (vma->vm_file && (vma->vm_file->f_mode & FM_NOREUSE)))
		return true;
	/* Reclaim of one group looks only at the address spaces of its
	 * subtree; an owner with no group matches none. */
	if (pra->memcg) {
		bool match;

		rcu_read_lock();
		struct task_struct *owner = rcu_dereference(vma->vm_mm->owner);
		struct mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
		match = memcg && mem_cgroup_is_descendant(memcg, pra->memcg);
		rcu_read_unlock();
		if (!match)
			return true;
	}
	return false;
}

int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
	bool we_locked = false;
	struct folio_referenced_arg pra = {
		.mapcount = folio_mapcount(folio),
		.referenced = 0,
		.vm_flags = 0,
		.memcg = memcg,
	};
	struct rmap_walk_control rwc = {
		.arg = &pra,
		.try_lock = true,
		.contended = false,
		.rmap_one = folio_referenced_one,
		.done = nullptr,
		.anon_lock = folio_lock_anon_vma_read,
		.invalid_vma = invalid_folio_referenced_vma,
	};

	*vm_flags = 0;
	if (!pra.mapcount)
		return 0;
	if (!((unsigned long)folio->mapping & ~PAGE_MAPPING_FLAGS))
		return 0;

	if (!is_locked && (!folio_test_anon(folio) || folio_test_ksm(folio))) {
		we_locked = folio_trylock(folio);
		/* Busy: count it as referenced. */
		if (!we_locked)
			return 1;
	}

	rmap_walk(folio, &rwc);
	*vm_flags = pra.vm_flags;

	if (we_locked)
		folio_unlock(folio);
	return rwc.contended ? -1 : pra.referenced;
}

/* ---- cleaning ---- */

int page_vma_mkclean_one(struct page_vma_mapped_walk *pvmw)
{
	int cleaned = 0;
	struct vm_area_struct *vma = pvmw->vma;
	struct mmu_notifier_range range;
	unsigned long address = pvmw->address;

	/* The whole range: a PMD may map it. */
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, vma->vm_mm, address,
				vma_address_end(pvmw));
	mmu_notifier_invalidate_range_start(&range);

	while (page_vma_mapped_walk(pvmw)) {
		int ret = 0;

		address = pvmw->address;
		if (pvmw->pte) {
			pte_t *pte = pvmw->pte;
			pte_t entry = ptep_get(pte);

			if (!pte_dirty(entry) && !pte_write(entry))
				continue;
			entry = ptep_clear_flush(vma, address, pte);
			entry = pte_wrprotect(entry);
			entry = pte_mkclean(entry);
			set_pte_at(vma->vm_mm, address, pte, entry);
			ret = 1;
		} else {
			pmd_t *pmd = pvmw->pmd;
			pmd_t entry = pmdp_get(pmd);

			if (!pmd_dirty(entry) && !pmd_write(entry))
				continue;
			entry = pmdp_invalidate(vma, address, pmd);
			entry = pmd_wrprotect(entry);
			entry = pmd_mkclean(entry);
			set_pmd(pmd, entry);
			ret = 1;
		}
		if (ret)
			cleaned++;
	}

	mmu_notifier_invalidate_range_end(&range);
	return cleaned;
}

bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, address, PVMW_SYNC);
	int *cleaned = (int *)arg;

	*cleaned += page_vma_mkclean_one(&pvmw);
	return true;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg)
{
	/* Only shared regions write back to the file. */
	return !(vma->vm_flags & VM_SHARED);
}

int folio_mkclean(struct folio *folio)
{
	int cleaned = 0;
	struct address_space *mapping;
	struct rmap_walk_control rwc = {
		.arg = (void *)&cleaned,
		.try_lock = false,
		.contended = false,
		.rmap_one = page_mkclean_one,
		.done = nullptr,
		.anon_lock = nullptr,
		.invalid_vma = invalid_mkclean_vma,
	};

	BUG_ON(!folio_test_locked(folio));

	if (!folio_mapped(folio))
		return 0;
	mapping = folio_mapping(folio);
	if (!mapping)
		return 0;

	rmap_walk(folio, &rwc);
	return cleaned;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, pgoff_t pgoff, struct vm_area_struct *vma)
{
	DEFINE_PFN_VMA_WALK(pvmw, pfn, nr_pages, pgoff, vma, PVMW_SYNC);

	if (invalid_mkclean_vma(vma, nullptr))
		return 0;
	pvmw.address = vma_address(vma, pgoff, nr_pages);
	VM_WARN_ON_ONCE(pvmw.address == (unsigned long)-EFAULT);
	return page_vma_mkclean_one(&pvmw);
}

int folio_not_mapped(struct folio *folio) { return !folio_mapped(folio); }

} // extern "C"
