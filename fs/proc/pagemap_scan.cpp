// PAGEMAP_SCAN, the ioctl of /proc/PID/pagemap: walks a range of the
// process's address space and reports runs of pages by category (present,
// swapped, file, zero page, written, soft-dirty, ...), filtered by the
// caller's masks, into an array of page_region records.
//
// Records are built in a kernel bounce buffer of at most 512 entries
// under the mmap lock, and copied out after each walk with the lock
// dropped; a walk that fills the buffer stops with -ENOSPC at walk_end
// and the next one resumes there.
#include <arch/pgtable.h>
#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagewalk.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/userfaultfd_k.h>
#include <uapi/korvu/pagemap.h>

#include "internal.h"

static_assert(sizeof(struct pm_scan_arg) == 96);
static_assert(sizeof(struct page_region) == 24);
static_assert(PAGEMAP_SCAN == 0xc0606610u);

/* The bounce buffer's most records. */
static constexpr unsigned long pagemap_scan_buf_max = 512;

struct pagemap_scan_private {
	struct pm_scan_arg arg;
	unsigned long masks_of_interest, cur_vma_category;
	struct page_region *vec_buf;
	unsigned long vec_buf_len, vec_buf_index, found_pages;
	struct page_region __user *vec_out;
};

/* A scan may write-protect only what a fault handler then unprotects by
 * itself on the next write, and only where empty entries can hold the
 * protection. */
static bool pagemap_scan_wp_allowed(struct vm_area_struct *vma)
{
	return userfaultfd_wp_async(vma) && userfaultfd_wp_use_markers(vma);
}

/* Write-protects one entry for the fault handler: a present page gets the
 * mark, a swap entry its swap mark, an empty entry a marker. Caller holds
 * the entry's table lock; returns whether the entry changed. */
static bool pagemap_scan_wp_pte(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	pte_t ptent = ptep_get(pte);

	if (pte_present(ptent)) {
		if (pte_uffd_wp(ptent))
			return false;
		/* Taken out atomically, so that no Dirty bit set meanwhile is
		 * lost. */
		ptent = ptep_get_and_clear(vma->vm_mm, addr, pte);
		set_pte_at(vma->vm_mm, addr, pte, pte_mkuffd_wp(ptent));
		return true;
	}
	if (is_swap_pte(ptent)) {
		/* Markers (poison, or protection already) stay as they are. */
		if (is_pte_marker(ptent) || pte_swp_uffd_wp(ptent))
			return false;
		set_pte_at(vma->vm_mm, addr, pte, pte_swp_mkuffd_wp(ptent));
		return true;
	}
	set_pte_at(vma->vm_mm, addr, pte, make_pte_marker(PTE_MARKER_UFFD_WP));
	return true;
}

static unsigned long pagemap_page_category(struct pagemap_scan_private *p, struct vm_area_struct *vma,
					   unsigned long addr, pte_t pte)
{
	unsigned long categories = 0;

	if (pte_present(pte)) {
		categories |= PAGE_IS_PRESENT;
		if (!pte_uffd_wp(pte))
			categories |= PAGE_IS_WRITTEN;
		if (p->masks_of_interest & PAGE_IS_FILE) {
			struct page *page = vm_normal_page(vma, addr, pte);

			if (page && !folio_test_anon(page_folio(page)))
				categories |= PAGE_IS_FILE;
		}
		if (is_zero_pfn(pte_pfn(pte)))
			categories |= PAGE_IS_PFNZERO;
		if (pte_soft_dirty(pte))
			categories |= PAGE_IS_SOFT_DIRTY;
	} else if (is_swap_pte(pte)) {
		swp_entry_t entry = pte_to_swp_entry(pte);

		categories |= PAGE_IS_SWAPPED;
		if (!pte_swp_uffd_wp(pte) && !pte_marker_uffd_wp(pte))
			categories |= PAGE_IS_WRITTEN;
		if ((p->masks_of_interest & PAGE_IS_FILE) && is_pfn_swap_entry(entry)) {
			struct page *page = pfn_to_page(swp_offset_pfn(entry));

			if (!folio_test_anon(page_folio(page)))
				categories |= PAGE_IS_FILE;
		}
		if (pte_swp_soft_dirty(pte))
			categories |= PAGE_IS_SOFT_DIRTY;
	}
	return categories;
}

static bool pagemap_scan_is_interesting_page(unsigned long categories, const struct pagemap_scan_private *p)
{
	categories ^= p->arg.category_inverted;
	if ((categories & p->arg.category_mask) != p->arg.category_mask)
		return false;
	if (p->arg.category_anyof_mask && !(categories & p->arg.category_anyof_mask))
		return false;
	return true;
}

static int pagemap_scan_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct pagemap_scan_private *p = (struct pagemap_scan_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	unsigned long vma_category = 0;
	bool wp_allowed = pagemap_scan_wp_allowed(vma);

	if (!wp_allowed) {
		if (p->arg.flags & PM_SCAN_CHECK_WPASYNC)
			return -EPERM;
		if (p->arg.flags & PM_SCAN_WP_MATCHING)
			return 1;
	}
	if (vma->vm_flags & VM_PFNMAP)
		return 1;

	if (wp_allowed)
		vma_category |= PAGE_IS_WPALLOWED;
	if (vma->vm_flags & VM_SOFTDIRTY)
		vma_category |= PAGE_IS_SOFT_DIRTY;
	if ((p->arg.category_mask & PAGE_IS_WPALLOWED) &&
	    !((vma_category ^ p->arg.category_inverted) & PAGE_IS_WPALLOWED))
		return 1;
	p->cur_vma_category = vma_category;
	return 0;
}

/* Records [addr, *end) with these categories; -ENOSPC, with *end and
 * walk_end lowered to what was recorded, when the page budget or the
 * buffer runs out. */
static int pagemap_scan_output(unsigned long categories, struct pagemap_scan_private *p, unsigned long addr,
			       unsigned long *end)
{
	struct page_region *cur;
	unsigned long n_pages, total;
	int ret = 0;

	if (!p->vec_buf)
		return 0;
	cur = &p->vec_buf[p->vec_buf_index];
	categories &= p->arg.return_mask;

	n_pages = (*end - addr) / PAGE_SIZE;
	if (__builtin_add_overflow(p->found_pages, n_pages, &total) || total > p->arg.max_pages) {
		n_pages = p->arg.max_pages - p->found_pages;
		*end = addr + n_pages * PAGE_SIZE;
		ret = -ENOSPC;
	}
	if (!n_pages)
		goto out;

	if (cur->end == addr && cur->categories == categories) {
		cur->end = *end;
	} else {
		if (cur->start != cur->end) {
			if (p->vec_buf_index >= p->vec_buf_len - 1) {
				*end = addr;
				ret = -ENOSPC;
				goto out;
			}
			cur = &p->vec_buf[++p->vec_buf_index];
		}
		cur->start = addr;
		cur->end = *end;
		cur->categories = categories;
	}
	p->found_pages += n_pages;
out:
	if (ret)
		p->arg.walk_end = *end;
	return ret;
}

static int pagemap_scan_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct pagemap_scan_private *p = (struct pagemap_scan_private *)walk->private_;
	unsigned long categories, end = next;
	int ret;

	/* Protecting without reporting: every entry, whatever it holds. */
	if ((p->arg.flags & PM_SCAN_WP_MATCHING) && !p->vec_buf) {
		if (pagemap_scan_wp_pte(walk->vma, addr, pte))
			flush_tlb_page(walk->vma, addr);
		return 0;
	}
	categories = p->cur_vma_category | pagemap_page_category(p, walk->vma, addr, ptep_get(pte));
	if (!pagemap_scan_is_interesting_page(categories, p))
		return 0;
	ret = pagemap_scan_output(categories, p, addr, &end);
	if (end == addr)
		return ret;
	if ((p->arg.flags & PM_SCAN_WP_MATCHING) && (categories & PAGE_IS_WRITTEN) &&
	    pagemap_scan_wp_pte(walk->vma, addr, pte))
		flush_tlb_page(walk->vma, addr);
	return ret;
}

static int pagemap_scan_pte_hole(unsigned long addr, unsigned long end, int depth, struct mm_walk *walk)
{
	struct pagemap_scan_private *p = (struct pagemap_scan_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	unsigned long categories;
	long wp;
	int ret;

	if (!vma)
		return 0;
	categories = p->cur_vma_category;
	if ((vma->vm_flags & VM_UFFD_WP) && !(vma->vm_flags & VM_HUGETLB))
		categories |= PAGE_IS_WRITTEN;
	if (!pagemap_scan_is_interesting_page(categories, p))
		return 0;
	ret = pagemap_scan_output(categories, p, addr, &end);
	if (addr == end || !(p->arg.flags & PM_SCAN_WP_MATCHING))
		return ret;
	/* Empty entries of the range take markers. */
	wp = uffd_wp_range(vma, addr, end - addr, true);
	return wp < 0 ? (int)wp : ret;
}

static const struct mm_walk_ops pagemap_scan_ops = {
	.pte_entry = pagemap_scan_pte_entry,
	.pte_hole = pagemap_scan_pte_hole,
	.test_walk = pagemap_scan_test_walk,
	.walk_lock = PGWALK_RDLOCK,
};

static int pagemap_scan_get_args(struct pm_scan_arg *arg, unsigned long uarg)
{
	unsigned long vec_bytes;

	if (copy_from_user(arg, (void __user *)uarg, sizeof(*arg)))
		return -EFAULT;
	if (arg->size != sizeof(struct pm_scan_arg))
		return -EINVAL;
	if (arg->flags & ~(u64)PM_SCAN_FLAGS)
		return -EINVAL;
	if ((arg->category_inverted | arg->category_mask | arg->category_anyof_mask | arg->return_mask) &
	    ~(u64)PM_SCAN_CATEGORIES)
		return -EINVAL;
	if (!PAGE_ALIGNED(arg->start))
		return -EINVAL;
	if (arg->end < arg->start || !access_ok(arg->start, arg->end - arg->start))
		return -EFAULT;
	if (!arg->vec && arg->vec_len)
		return -EINVAL;
	if (__builtin_mul_overflow(arg->vec_len, sizeof(struct page_region), &vec_bytes) ||
	    (arg->vec && !access_ok(arg->vec, vec_bytes)))
		return -EFAULT;

	arg->end = ALIGN(arg->end, PAGE_SIZE);
	arg->walk_end = 0;
	if (!arg->max_pages)
		arg->max_pages = ULONG_MAX;
	return 0;
}

static int pagemap_scan_init_bounce_buffer(struct pagemap_scan_private *p)
{
	if (!p->arg.vec_len)
		return 0;
	p->vec_buf_len = min_t(unsigned long, pagemap_scan_buf_max, p->arg.vec_len);
	p->vec_buf = (struct page_region *)kmalloc_array(p->vec_buf_len, sizeof(*p->vec_buf), GFP_KERNEL);
	if (!p->vec_buf)
		return -ENOMEM;
	p->vec_buf->start = p->vec_buf->end = 0;
	p->vec_out = (struct page_region __user *)p->arg.vec;
	return 0;
}

/* Copies the finished records out; returns how many, or -EFAULT. */
static long pagemap_scan_flush_buffer(struct pagemap_scan_private *p)
{
	const struct page_region *buf = p->vec_buf;
	unsigned long n = p->vec_buf_index;

	if (!buf)
		return 0;
	if (buf[n].end != buf[n].start)
		n++;
	if (!n)
		return 0;
	if (copy_to_user(p->vec_out, buf, n * sizeof(*buf)))
		return -EFAULT;

	p->arg.vec_len -= n;
	p->vec_out += n;
	p->vec_buf_index = 0;
	p->vec_buf_len = min_t(unsigned long, p->vec_buf_len, p->arg.vec_len);
	p->vec_buf->start = p->vec_buf->end = 0;
	return (long)n;
}

static long do_pagemap_scan(struct mm_struct *mm, unsigned long uarg)
{
	struct pagemap_scan_private p = {};
	struct mmu_notifier_range range;
	unsigned long walk_start;
	long ret, n_out, n_ranges_out = 0;

	ret = pagemap_scan_get_args(&p.arg, uarg);
	if (ret)
		return ret;
	p.masks_of_interest = p.arg.category_mask | p.arg.category_anyof_mask | p.arg.return_mask;
	ret = pagemap_scan_init_bounce_buffer(&p);
	if (ret)
		return ret;

	for (walk_start = p.arg.start; walk_start < p.arg.end; walk_start = p.arg.walk_end, ret = 0) {
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		ret = mmap_read_lock_killable(mm);
		if (ret)
			break;
		/* Secondary MMUs drop their writable translations of what
		 * the walk protects. */
		if (p.arg.flags & PM_SCAN_WP_MATCHING) {
			mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, mm, walk_start, p.arg.end);
			mmu_notifier_invalidate_range_start(&range);
		}
		ret = walk_page_range(mm, walk_start, p.arg.end, &pagemap_scan_ops, &p);
		if (p.arg.flags & PM_SCAN_WP_MATCHING)
			mmu_notifier_invalidate_range_end(&range);
		mmap_read_unlock(mm);

		n_out = pagemap_scan_flush_buffer(&p);
		if (n_out < 0)
			ret = n_out;
		else
			n_ranges_out += n_out;
		if (ret != -ENOSPC || !p.arg.vec_len || p.found_pages == p.arg.max_pages)
			break;
	}

	/* A walk that ran to the end stopped nowhere in particular. */
	if (!ret || ret == -ENOSPC) {
		if (!ret)
			p.arg.walk_end = p.arg.end;
		ret = n_ranges_out;
	}
	if (put_user(p.arg.walk_end, &((struct pm_scan_arg __user *)uarg)->walk_end))
		ret = -EFAULT;
	kfree(p.vec_buf);
	return ret;
}

extern "C" long do_pagemap_cmd(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	long ret;

	if (cmd != PAGEMAP_SCAN)
		return -EINVAL;
	/* The open holds the structure; its page tables live only while the
	 * address space has users. */
	if (!mm || !mmget_not_zero(mm))
		return -ESRCH;
	ret = do_pagemap_scan(mm, arg);
	mmput(mm);
	return ret;
}
