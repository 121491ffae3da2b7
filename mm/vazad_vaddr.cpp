// The access monitor over the virtual address spaces of processes. The
// initial regions cover the three mapped areas that the two biggest gaps
// separate (code and heap, the mappings, the stack); accesses are checked
// by clearing and later re-reading the accessed bit of the one entry that
// maps the sampled address; actions are memory advice over the region.
// The fixed variant never changes the regions its owner set.
//
// Every page-table access holds the address space's mapping lock for
// reading and the entry's page-table lock; each call takes and drops its
// own process and address-space references.
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/task.h>
#include <korvu/vazad.h>
#include <uapi/korvu/mman.h>

// Takes two references in turn: the task, held just long enough to reach its address space, then
// the address space itself. The caller owns the second one and must end with mmput(). Null comes
// back when the target has no pid, the task is gone, or the task has no user address space, so
// each caller has to test for it.
static struct mm_struct *vazad_get_mm(struct vazad_target *t)
{
	struct task_struct *task = t->pid ? get_pid_task(t->pid, PIDTYPE_PID) : nullptr;
	struct mm_struct *mm;

	if (!task)
		return nullptr;
	mm = get_task_mm(task);
	put_task_struct(task);
	return mm;
}

// Validity means only that the pid still resolves to a task. A task that has already given up its
// address space still passes, which is why the other callbacks handle a null from vazad_get_mm()
// themselves.
static bool vazad_va_target_valid(struct vazad_target *t)
{
	struct task_struct *task = t->pid ? get_pid_task(t->pid, PIDTYPE_PID) : nullptr;

	if (!task)
		return false;
	put_task_struct(task);
	return true;
}

// Finds the two widest gaps between neighbouring mappings in one pass and returns the three ranges
// around them. The caller must hold the mapping lock, which also keeps prev usable after the RCU
// section ends. At least three mappings with two nonzero gaps are needed, otherwise the result is
// -EINVAL and regions is left unwritten.
static int __vazad_va_three_regions(struct mm_struct *mm, struct vazad_addr_range regions[3])
{
	struct vazad_addr_range first_gap = {}, second_gap = {};
	VMA_ITERATOR(vmi, mm, 0);
	struct vm_area_struct *vma, *prev = nullptr;
	unsigned long start = 0;

	rcu_read_lock();
	for_each_vma(vmi, vma) {
		if (!prev) {
			start = vma->vm_start;
			prev = vma;
			continue;
		}
		unsigned long gap = vma->vm_start - prev->vm_end;

		// first_gap holds the widest gap so far and second_gap the runner-up, so a new widest gap
		// pushes the old one down. Gaps of 10, 50 and 30 pages give first 10, then first 50 with
		// second 10, then second 30. The strict comparison keeps the earlier of two equal gaps and
		// ignores mappings that touch.
		if (gap > first_gap.end - first_gap.start) {
			second_gap = first_gap;
			first_gap.start = prev->vm_end;
			first_gap.end = vma->vm_start;
		} else if (gap > second_gap.end - second_gap.start) {
			second_gap.start = prev->vm_end;
			second_gap.end = vma->vm_start;
		}
		prev = vma;
	}
	rcu_read_unlock();

	if (!(first_gap.end - first_gap.start) || !(second_gap.end - second_gap.start))
		return -EINVAL;
	// The gaps were ranked by size, but the ranges below must come out in address order, so the
	// lower gap has to be first.
	if (first_gap.start > second_gap.start) {
		struct vazad_addr_range tmp = first_gap;

		first_gap = second_gap;
		second_gap = tmp;
	}
	regions[0].start = ALIGN(start, VAZAD_MIN_REGION);
	regions[0].end = ALIGN(first_gap.start, VAZAD_MIN_REGION);
	regions[1].start = ALIGN(first_gap.end, VAZAD_MIN_REGION);
	regions[1].end = ALIGN(second_gap.start, VAZAD_MIN_REGION);
	regions[2].start = ALIGN(second_gap.end, VAZAD_MIN_REGION);
	regions[2].end = ALIGN(prev->vm_end, VAZAD_MIN_REGION);
	return 0;
}

extern "C" int vazad_va_three_regions(struct vazad_target *t, struct vazad_addr_range regions[3])
{
	struct mm_struct *mm = vazad_get_mm(t);
	int rc;

	if (!mm)
		return -EINVAL;
	mmap_read_lock(mm);
	rc = __vazad_va_three_regions(mm, regions);
	mmap_read_unlock(mm);
	// The reference is dropped after the lock is released, because the last mmput() tears the
	// address space down and the lock lives inside it.
	mmput(mm);
	return rc;
}

// Shrinks r to the first piece and links the further pieces behind it in address order. Ten
// minimum-size units in three pieces give a piece size of 3 units, so the result is 0-3, 3-6 and
// 6-10. Zero pieces, or pieces that would round down to nothing, return -EINVAL with r untouched.
static int vazad_va_evenly_split_region(struct vazad_target *t, struct vazad_region *r, unsigned int nr_pieces)
{
	if (!r || !nr_pieces)
		return -EINVAL;
	if (nr_pieces == 1)
		return 0;
	unsigned long orig_end = r->ar.end;
	unsigned long sz_orig = vazad_sz_region(r);
	unsigned long sz_piece = ALIGN_DOWN(sz_orig / nr_pieces, VAZAD_MIN_REGION);

	if (!sz_piece)
		return -EINVAL;
	r->ar.end = r->ar.start + sz_piece;
	struct vazad_region *prev = r;

	unsigned long start = r->ar.end;

	for (unsigned int i = 1; i < nr_pieces && start + sz_piece <= orig_end; i++, start += sz_piece) {
		struct vazad_region *n = vazad_new_region(start, start + sz_piece);

		if (!n)
			return -ENOMEM;
		// Inserting after prev rather than at the list tail keeps the target's regions sorted;
		// nr_regions is raised by hand because list_add() knows nothing of it.
		list_add(&n->list, &prev->list);
		t->nr_regions++;
		prev = n;
	}
	/* The last piece absorbs what the rounding left. */
	prev->ar.end = orig_end;
	return 0;
}

static void __vazad_va_init_regions(struct vazad_ctx *ctx, struct vazad_target *t)
{
	struct vazad_addr_range regions[3];
	unsigned long sz = 0;
	int tidx = 0;
	struct vazad_target *ti;

	vazad_for_each_target(ti, ctx) {
		if (ti == t)
			break;
		tidx++;
	}
	if (vazad_va_three_regions(t, regions)) {
		pr_debug("vazad-va: Failed to get three regions of %dth target\n", tidx);
		return;
	}
	for (int i = 0; i < 3; i++)
		sz += regions[i].end - regions[i].start;
	// sz becomes the target size of one piece. Ranges of 50, 900 and 50 units with a minimum of 10
	// regions give 1000 / 10 = 100. With no minimum set, sz stays the whole total and no range is
	// split.
	if (ctx->attrs.min_nr_regions)
		sz /= ctx->attrs.min_nr_regions;
	if (sz < VAZAD_MIN_REGION)
		sz = VAZAD_MIN_REGION;

	for (int i = 0; i < 3; i++) {
		struct vazad_region *r = vazad_new_region(regions[i].start, regions[i].end);

		if (!r) {
			pr_err("vazad-va: %d'th init region creation failed\n", i);
			return;
		}
		vazad_add_region(r, t);
		unsigned long nr_pieces = (regions[i].end - regions[i].start) / sz;

		// The result can be ignored here: a range smaller than sz yields zero pieces, the split
		// refuses, and the range stays as one region. In the 50, 900, 50 case the piece counts are
		// 0, 9 and 0, which leaves 11 regions.
		vazad_va_evenly_split_region(t, r, (unsigned int)nr_pieces);
	}
}

static void vazad_va_init(struct vazad_ctx *ctx)
{
	struct vazad_target *t;

	vazad_for_each_target(t, ctx) {
		// A target that already has regions keeps them, so ranges set beforehand are not
		// overwritten.
		if (vazad_nr_regions(t))
			continue;
		__vazad_va_init_regions(ctx, t);
	}
}

static void vazad_va_update(struct vazad_ctx *ctx)
{
	struct vazad_addr_range three_regions[3];
	struct vazad_target *t;

	vazad_for_each_target(t, ctx) {
		// When the layout cannot be read, the target keeps the regions it had instead of losing
		// them.
		if (vazad_va_three_regions(t, three_regions))
			continue;
		vazad_set_regions(t, three_regions, 3);
	}
}

/* ---- making the sampled entry old ---- */

static int vazad_mkold_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	spinlock_t *ptl;
	pte_t *pte;

	// This first test runs without the lock and is only a hint. The entry is read again under the
	// lock, since it may have been split or cleared in between; if it is no longer huge, control
	// falls through to the page-table level.
	if (pmd_trans_huge(pmdp_get(pmd))) {
		ptl = pmd_lock(walk->mm, pmd);
		pmd_t pmde = pmdp_get(pmd);

		if (!pmd_present(pmde)) {
			spin_unlock(ptl);
			return 0;
		}
		if (pmd_trans_huge(pmde)) {
			vazad_pmdp_mkold(pmd, walk->vma, addr);
			spin_unlock(ptl);
			return 0;
		}
		spin_unlock(ptl);
	}
	pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	// No page table is mapped here any more, so there is nothing to age and the walk carries on.
	if (!pte)
		return 0;
	if (pte_present(ptep_get(pte)))
		vazad_ptep_mkold(pte, walk->vma, addr);
	pte_unmap_unlock(pte, ptl);
	return 0;
}

static int vazad_mkold_hugetlb_entry(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
				     struct mm_walk *walk)
{
	// hmask keeps the bits above the huge page offset, so its complement plus one is the page
	// size: for 2 MiB, 0x1fffff + 1 = 0x200000.
	unsigned long sz = ~hmask + 1;
	spinlock_t *ptl = huge_pte_lockptr(sz, walk->mm, pte);

	spin_lock(ptl);
	pte_t entry = ptep_get(pte);

	if (pte_present(entry)) {
		struct folio *folio = page_folio(pte_page(entry));
		bool young;

		folio_get(folio);
		young = pte_young(entry);
		if (young)
			set_pte(pte, pte_mkold(entry));
		// The notifier is called even when the bit was already found set, because secondary
		// mappings must be aged too or the next check would see their old accesses.
		young |= mmu_notifier_clear_young(walk->mm, addr, addr + sz) != 0;
		// Clearing the accessed bit destroys information that reclaim also relies on, so a past
		// access is saved in the folio's young flag.
		if (young)
			folio_set_young(folio);
		folio_set_idle(folio);
		folio_put(folio);
	}
	spin_unlock(ptl);
	return 0;
}

static const struct mm_walk_ops vazad_mkold_ops = {
	.pmd_entry = vazad_mkold_pmd_entry,
	.hugetlb_entry = vazad_mkold_hugetlb_entry,
	.walk_lock = PGWALK_RDLOCK,
};

static void vazad_va_mkold(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	// A one-byte range makes the walk visit just the entry that maps addr.
	walk_page_range(mm, addr, addr + 1, &vazad_mkold_ops, nullptr);
	mmap_read_unlock(mm);
}

static void vazad_va_prepare_access_checks(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	struct vazad_region *r;

	vazad_for_each_target(t, ctx) {
		struct mm_struct *mm = vazad_get_mm(t);

		if (!mm)
			continue;
		vazad_for_each_region(r, t) {
			// The address is stored in the region because vazad_va_check_accesses() must look at
			// the same entry later. The access bit therefore reflects only the time between the
			// two calls.
			r->sampling_addr = vazad_rand_sampling_addr(r);
			vazad_va_mkold(mm, r->sampling_addr);
		}
		mmput(mm);
	}
}

/* ---- checking the sampled entry ---- */

struct vazad_young_walk_private {
	// Must start false: the callbacks only OR into it, and an unmapped address leaves it
	// unchanged.
	bool young;
};

// Combines three sources: the entry's own accessed bit, a folio no longer marked idle, which shows
// use through another path, and secondary mappings. The notifier is asked last, only when the
// first two say nothing.
static bool entry_young(bool accessed, struct folio *folio, struct mm_struct *mm, unsigned long addr)
{
	return accessed || !folio_test_idle(folio) || mmu_notifier_test_young(mm, addr);
}

static int vazad_young_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct vazad_young_walk_private *priv = (struct vazad_young_walk_private *)walk->private_;
	struct folio *folio;
	spinlock_t *ptl;
	pte_t *pte;

	if (pmd_trans_huge(pmdp_get(pmd))) {
		ptl = pmd_lock(walk->mm, pmd);
		pmd_t pmde = pmdp_get(pmd);

		if (!pmd_present(pmde)) {
			spin_unlock(ptl);
			return 0;
		}
		if (pmd_trans_huge(pmde)) {
			folio = vazad_get_folio(pmd_pfn(pmde));
			// Without a folio to examine, the sample counts as not accessed.
			if (folio) {
				priv->young |= entry_young(pmd_young(pmde), folio, walk->mm, addr);
				folio_put(folio);
			}
			spin_unlock(ptl);
			return 0;
		}
		spin_unlock(ptl);
	}
	pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte)
		return 0;
	pte_t entry = ptep_get(pte);

	if (pte_present(entry)) {
		folio = vazad_get_folio(pte_pfn(entry));
		if (folio) {
			priv->young |= entry_young(pte_young(entry), folio, walk->mm, addr);
			folio_put(folio);
		}
	}
	pte_unmap_unlock(pte, ptl);
	return 0;
}

static int vazad_young_hugetlb_entry(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
				     struct mm_walk *walk)
{
	struct vazad_young_walk_private *priv = (struct vazad_young_walk_private *)walk->private_;
	spinlock_t *ptl = huge_pte_lockptr(~hmask + 1, walk->mm, pte);

	spin_lock(ptl);
	pte_t entry = ptep_get(pte);

	if (pte_present(entry)) {
		struct folio *folio = page_folio(pte_page(entry));

		folio_get(folio);
		priv->young |= entry_young(pte_young(entry), folio, walk->mm, addr);
		folio_put(folio);
	}
	spin_unlock(ptl);
	return 0;
}

static const struct mm_walk_ops vazad_young_ops = {
	.pmd_entry = vazad_young_pmd_entry,
	.hugetlb_entry = vazad_young_hugetlb_entry,
	.walk_lock = PGWALK_RDLOCK,
};

static bool vazad_va_young(struct mm_struct *mm, unsigned long addr)
{
	struct vazad_young_walk_private arg = {false};

	mmap_read_lock(mm);
	walk_page_range(mm, addr, addr + 1, &vazad_young_ops, &arg);
	mmap_read_unlock(mm);
	return arg.young;
}

static unsigned int vazad_va_check_accesses(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	struct vazad_region *r;
	unsigned int max_nr_accesses = 0;

	vazad_for_each_target(t, ctx) {
		struct mm_struct *mm = vazad_get_mm(t);

		vazad_for_each_region(r, t) {
			// With no address space, every region is still updated, as not accessed, so its access
			// rate does not freeze at an old value.
			bool young = mm && vazad_va_young(mm, r->sampling_addr);

			vazad_update_region_access_rate(r, young, &ctx->attrs);
			if (r->nr_accesses > max_nr_accesses)
				max_nr_accesses = r->nr_accesses;
		}
		if (mm)
			mmput(mm);
	}
	return max_nr_accesses;
}

/* ---- actions ---- */

static unsigned long damos_madvise(struct vazad_target *target, struct vazad_region *r, int behavior)
{
	struct mm_struct *mm = vazad_get_mm(target);
	unsigned long start = ALIGN(r->ar.start, PAGE_SIZE);
	unsigned long len = ALIGN(vazad_sz_region(r), PAGE_SIZE);
	unsigned long applied;

	if (!mm)
		return 0;
	// All or nothing: any error from the advice call reports zero bytes applied, with no partial
	// figure.
	applied = do_madvise(mm, start, len, behavior) ? 0 : len;
	mmput(mm);
	return applied;
}

static unsigned long vazad_va_apply_scheme(struct vazad_ctx *ctx, struct vazad_target *t, struct vazad_region *r,
					   struct damos *scheme)
{
	switch (scheme->action) {
	case DAMOS_WILLNEED:
		return damos_madvise(t, r, ADVICE_WILLNEED);
	case DAMOS_COLD:
		return damos_madvise(t, r, ADVICE_COLD);
	case DAMOS_PAGEOUT:
		return damos_madvise(t, r, ADVICE_PAGEOUT);
	case DAMOS_HUGEPAGE:
		return damos_madvise(t, r, ADVICE_HUGEPAGE);
	case DAMOS_NOHUGEPAGE:
		return damos_madvise(t, r, ADVICE_NOHUGEPAGE);
	default:
		return 0;
	}
}

static int vazad_va_scheme_score(struct vazad_ctx *context, struct vazad_target *t, struct vazad_region *r,
				 struct damos *scheme)
{
	// Only page-out ranks regions by coldness. The other actions give every region the same score,
	// so the score does not favour one over another.
	return scheme->action == DAMOS_PAGEOUT ? (int)vazad_cold_score(context, r, scheme) : 99;
}

static int __init vazad_va_initcall(void)
{
	struct vazad_operations ops = {};
	int err;

	ops.id = VAZAD_OPS_VADDR;
	ops.init = vazad_va_init;
	ops.update = vazad_va_update;
	ops.prepare_access_checks = vazad_va_prepare_access_checks;
	ops.check_accesses = vazad_va_check_accesses;
	ops.get_scheme_score = vazad_va_scheme_score;
	ops.apply_scheme = vazad_va_apply_scheme;
	ops.target_valid = vazad_va_target_valid;
	err = vazad_register_ops(&ops);
	if (err)
		return err;

	// The fixed variant shares every callback except init and update; with those null, nothing
	// here builds or replaces its regions.
	struct vazad_operations fops = ops;

	fops.id = VAZAD_OPS_FVADDR;
	fops.init = nullptr;
	fops.update = nullptr;
	return vazad_register_ops(&fops);
}
subsys_initcall(vazad_va_initcall);
