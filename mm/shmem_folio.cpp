/* tmpfs data: finding, allocating and charging the folios of a file, and
 * the read, write and fault paths built on that.
 *
 * Every access goes through shmem_get_folio_gfp. A folio belongs to its
 * file while it is locked and its mapping pointer is the file's mapping;
 * any lookup that finds the mapping changed starts again. Insertion runs
 * under the i_pages lock, and two allocators racing for one index meet
 * as -EEXIST, which repeats the lookup.
 *
 * Accounting: info->alloced counts pages in the page cache plus pages in
 * swap (info->swapped), both under info->lock. Pages that leave the cache
 * without going to swap are found by shmem_recalc_inode, which gives
 * their blocks back after dropping the lock (the block charge may sleep).
 *
 * A value entry in a slot is the page's swap entry (shmem_swap.cpp):
 * lookups that meet one swap the page back in first. */
#include <arch/cpufeature.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/memcontrol.h>
#include <korvu/highmem.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/splice.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/shrinker.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fs.h>

#include "filemap_internal.h"
#include "shmem_data.h"

constexpr unsigned int SHMEM_PMD_ORDER = 9;
constexpr unsigned long SHMEM_PMD_NR = 1UL << SHMEM_PMD_ORDER;

static bool shmem_folio_poisoned(struct folio *folio)
{
	if (PageHWPoison(&folio->page))
		return true;
	return folio_test_large(folio) && test_bit(PG_has_hwpoisoned, &folio->_flags_1);
}

/* Contents written before the flag that publishes them. */
static void shmem_mark_uptodate(struct folio *folio)
{
	smp_wmb();
	SetPageUptodate(&folio->page);
}

/* ---- accounting ---- */

static int shmem_acct_blocks(unsigned long flags, long pages)
{
	if (!(flags & VM_NORESERVE))
		return 0;
	return security_vm_enough_memory_mm(current->mm, pages);
}

static void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

/* Adds pages to the mount's used count if that stays within its limit.
 * Near the limit the per-CPU counter is summed; the stat lock keeps two
 * chargers from both passing the check on the same last pages. */
static bool shmem_used_blocks_add(struct shmem_sb_info *sbinfo, long pages)
{
	bool ok;

	raw_spin_lock(&sbinfo->stat_lock);
	ok = percpu_counter_sum(&sbinfo->used_blocks) + pages <= (s64)sbinfo->max_blocks;
	if (ok)
		percpu_counter_add(&sbinfo->used_blocks, pages);
	raw_spin_unlock(&sbinfo->stat_lock);
	return ok;
}

/* Adds the bytes of a new folio to the inode's block count, decrements
 * it when pages go back. No quota is kept on tmpfs, so the block charge
 * cannot fail. */
static void shmem_charge_inode_bytes(struct inode *inode, long pages)
{
	inode_add_bytes(inode, (loff_t)pages << PAGE_SHIFT);
}

static void shmem_uncharge_inode_bytes(struct inode *inode, long pages)
{
	inode_sub_bytes(inode, (loff_t)pages << PAGE_SHIFT);
}

extern "C" {

int shmem_inode_acct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (shmem_acct_blocks(info->flags, pages))
		return -ENOSPC;
	if (sbinfo->max_blocks && !shmem_used_blocks_add(sbinfo, pages)) {
		shmem_unacct_blocks(info->flags, pages);
		return -ENOSPC;
	}
	shmem_charge_inode_bytes(inode, pages);
	return 0;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	shmem_uncharge_inode_bytes(inode, pages);
	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
	shmem_unacct_blocks(info->flags, pages);
}

void shmem_recalc_inode(struct inode *inode, long alloced, long swapped)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed;

	spin_lock(&info->lock);
	info->alloced += alloced;
	info->swapped += swapped;
	freed = (long)(info->alloced - info->swapped - READ_ONCE(inode->i_mapping->nrpages));
	/* Swap-out raises swapped before the page leaves the cache. */
	if (swapped > 0)
		freed += swapped;
	if (freed > 0)
		info->alloced -= freed;
	spin_unlock(&info->lock);

	if (freed > 0)
		shmem_inode_unacct_blocks(inode, freed);
}

bool shmem_charge(struct inode *inode, long pages)
{
	struct address_space *mapping = inode->i_mapping;

	if (shmem_inode_acct_blocks(inode, pages))
		return false;
	/* The caller put the pages in the cache without counting them. */
	xa_lock_irq(&mapping->i_pages);
	mapping->nrpages += pages;
	xa_unlock_irq(&mapping->i_pages);
	shmem_recalc_inode(inode, pages, 0);
	return true;
}

void shmem_uncharge(struct inode *inode, long pages) { shmem_recalc_inode(inode, 0, 0); }

} // extern "C"

/* ---- huge-page policy ---- */

/* Whether the processor can map a 2 MiB page with one entry. */
static bool shmem_thp_supported(void) { return boot_cpu_has(X86_FEATURE_PSE); }

/* Whether the region's address space has huge pages switched off as a
 * whole. Nothing can switch them off yet, so never. */
static bool shmem_vma_thp_disabled(struct vm_area_struct *vma) { return (vma->vm_flags & VM_NOHUGEPAGE) != 0; }

static bool __shmem_huge_global_enabled(struct inode *inode, pgoff_t index, loff_t write_end, bool shmem_huge_force,
					struct vm_area_struct *vma, unsigned long vm_flags)
{
	loff_t i_size;

	if (!S_ISREG(inode->i_mode))
		return false;
	if (vma && shmem_vma_thp_disabled(vma))
		return false;
	if (shmem_huge == SHMEM_HUGE_DENY)
		return false;
	if (shmem_huge_force || shmem_huge == SHMEM_HUGE_FORCE)
		return true;

	switch (SHMEM_SB(inode->i_sb)->huge) {
	case SHMEM_HUGE_ALWAYS:
		return true;
	case SHMEM_HUGE_WITHIN_SIZE:
		i_size = max(write_end, i_size_read(inode));
		i_size = (loff_t)round_up((u64)i_size, PAGE_SIZE);
		if ((u64)i_size >> PAGE_SHIFT >= round_up((u64)index + 1, SHMEM_PMD_NR))
			return true;
		[[fallthrough]];
	case SHMEM_HUGE_ADVISE:
		return (vm_flags & VM_HUGEPAGE) != 0;
	default:
		return false;
	}
}

static inline unsigned long highest_order(unsigned long orders) { return 63 - __builtin_clzl(orders); }
static inline unsigned long next_order(unsigned long *orders, unsigned long prev)
{
	*orders &= ~(1UL << prev);
	return *orders ? highest_order(*orders) : 0;
}

/* Orders 1 to 9: what a tmpfs folio may take. */
constexpr unsigned long SHMEM_ORDERS_ALL = ((1UL << (SHMEM_PMD_ORDER + 1)) - 1) & ~1UL;

extern "C" unsigned long shmem_allowable_huge_orders(struct inode *inode, struct vm_area_struct *vma, pgoff_t index,
						     loff_t write_end, bool shmem_huge_force)
{
	unsigned long vm_flags = vma ? vma->vm_flags : 0;
	unsigned long mask = READ_ONCE(huge_shmem_orders_always);
	unsigned long within_size_orders = READ_ONCE(huge_shmem_orders_within_size);
	bool global_huge;
	loff_t i_size;
	unsigned int order;

	if (!shmem_thp_supported() || (vma && shmem_vma_thp_disabled(vma)))
		return 0;

	global_huge = __shmem_huge_global_enabled(inode, index, write_end, shmem_huge_force, vma, vm_flags);
	if (!vma || !vma_is_anon_shmem(vma))
		return global_huge ? (1UL << SHMEM_PMD_ORDER) : 0;

	/* Shared anonymous memory follows the per-size settings. */
	if (shmem_huge == SHMEM_HUGE_DENY)
		return 0;
	if (shmem_huge == SHMEM_HUGE_FORCE)
		return READ_ONCE(huge_shmem_orders_inherit) & SHMEM_ORDERS_ALL;

	if (within_size_orders) {
		order = (unsigned int)highest_order(within_size_orders);
		while (within_size_orders) {
			pgoff_t aligned_index = round_up(index + 1, 1UL << order);

			i_size = (loff_t)round_up((u64)i_size_read(inode), PAGE_SIZE);
			if ((u64)i_size >> PAGE_SHIFT >= aligned_index) {
				mask |= within_size_orders;
				break;
			}
			order = (unsigned int)next_order(&within_size_orders, order);
		}
	}
	if (vm_flags & VM_HUGEPAGE)
		mask |= READ_ONCE(huge_shmem_orders_madvise);
	if (global_huge)
		mask |= READ_ONCE(huge_shmem_orders_inherit);
	return mask & SHMEM_ORDERS_ALL;
}

/* Whether a folio of order could map the fault's block of the region. */
static bool shmem_vma_suitable_order(struct vm_area_struct *vma, unsigned long addr, unsigned int order)
{
	unsigned long nr = 1UL << order;
	unsigned long haddr = ALIGN_DOWN(addr, PAGE_SIZE << order);

	if (!vma_is_anonymous(vma) && ((vma->vm_start >> PAGE_SHIFT) - vma->vm_pgoff) % nr)
		return false;
	return haddr >= vma->vm_start && haddr + (PAGE_SIZE << order) <= vma->vm_end;
}

/* Orders whose aligned block of the cache is still empty: the highest
 * such order and every lower one. */
static unsigned long shmem_suitable_orders(struct inode *inode, struct vm_fault *vmf, struct address_space *mapping,
					   pgoff_t index, unsigned long orders)
{
	unsigned long pages;
	unsigned int order;

	if (vmf) {
		unsigned long fit = 0, o = orders;

		while (o) {
			order = (unsigned int)highest_order(o);
			if (shmem_vma_suitable_order(vmf->vma, vmf->address, order))
				fit |= 1UL << order;
			o &= ~(1UL << order);
		}
		orders = fit;
	}
	if (!orders)
		return 0;

	order = (unsigned int)highest_order(orders);
	while (orders) {
		pages = 1UL << order;
		pgoff_t start = round_down(index, pages);

		if (!xa_find(&mapping->i_pages, &start, round_down(index, pages) + pages - 1, XA_PRESENT))
			break;
		order = (unsigned int)next_order(&orders, order);
	}
	return orders;
}

/* Huge allocation flags narrowed by the caller's. */
static gfp_t limit_gfp_mask(gfp_t huge_gfp, gfp_t limit_gfp)
{
	const gfp_t allowflags = __GFP_IO | __GFP_FS | __GFP_RECLAIM;
	const gfp_t denyflags = __GFP_NOWARN | __GFP_NORETRY;
	gfp_t result = huge_gfp & ~(allowflags | GFP_ZONEMASK);

	result |= limit_gfp & GFP_ZONEMASK;
	result |= limit_gfp & denyflags;
	result |= huge_gfp & limit_gfp & allowflags;
	return result;
}

/* The huge-page flags of a region: light reclaim only, unless the region
 * asked for huge pages, when reclaim may work directly. */
static gfp_t shmem_vma_thp_gfp_mask(struct vm_area_struct *vma)
{
	return (vma && (vma->vm_flags & VM_HUGEPAGE)) ? GFP_TRANSHUGE : GFP_TRANSHUGE_LIGHT;
}

/* ---- allocation and insertion ---- */

static struct folio *shmem_alloc_folio(gfp_t gfp, unsigned int order, struct shmem_inode_info *info, pgoff_t index)
{
	/* Files start their interleaving on different nodes. */
	pgoff_t ilx = info->vfs_inode.i_ino + (index >> order);
	struct mempolicy *mpol = mpol_shared_policy_lookup(&info->policy, index);
	bool own = mpol != nullptr;
	struct folio *folio;

	if (!mpol)
		mpol = get_task_policy(current);
	folio = folio_alloc_mpol_noprof(gfp, order, mpol, ilx, numa_node_id());
	if (own)
		mpol_put(mpol);
	return folio;
}

static void shmem_update_stats(struct folio *folio, long nr_pages) { filemap_nr_pages_mod(folio, nr_pages); }

extern "C" int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t index,
				       void *expected, gfp_t gfp)
{
	XA_STATE_ORDER(xas, &mapping->i_pages, index, folio_order(folio));
	long nr = folio_nr_pages(folio);

	VM_BUG_ON_FOLIO(index != round_down(index, nr), folio);
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(!folio_test_swapbacked(folio), folio);

	page_ref_add(&folio->page, (int)nr);
	folio->mapping = mapping;
	folio->index = index;
	gfp &= SHMEM_RECLAIM_MASK;

	do {
		unsigned long covered = 0;
		void *entry;

		xas_lock_irq(&xas);
		xas_for_each_conflict(&xas, entry) {
			if (!expected || !xa_is_value(entry) ||
			    xa_to_value(entry) != xa_to_value(expected) + covered) {
				xas_set_err(&xas, -EEXIST);
				goto unlock;
			}
			covered += 1UL << xas_get_order(&xas);
		}
		if (expected && covered != (unsigned long)nr) {
			xas_set_err(&xas, -EEXIST);
			goto unlock;
		}
		xas_store(&xas, folio);
		if (xas_error(&xas))
			goto unlock;
		shmem_update_stats(folio, nr);
		mapping->nrpages += nr;
unlock:
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	if (xas_error(&xas)) {
		folio->mapping = nullptr;
		page_ref_sub(&folio->page, (int)nr);
		return xas_error(&xas);
	}
	return 0;
}

/* Gives back pages that left the cache, counting a folio just added but
 * not yet recorded as already allocated. */
static void shmem_recalc_with_new(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed;

	spin_lock(&info->lock);
	freed = pages + (long)(info->alloced - info->swapped - READ_ONCE(inode->i_mapping->nrpages));
	if (freed > 0)
		info->alloced -= freed;
	spin_unlock(&info->lock);
	if (freed > 0)
		shmem_inode_unacct_blocks(inode, freed);
}

static long shmem_unused_huge_shrink(struct shmem_sb_info *sbinfo, struct shrink_control *sc,
				     unsigned long nr_to_free);

static struct folio *shmem_alloc_and_add_folio(struct vm_fault *vmf, gfp_t gfp, struct inode *inode, pgoff_t index,
					       struct mm_struct *fault_mm, unsigned long orders)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	unsigned long suitable_orders = 0;
	struct folio *folio = nullptr;
	long pages;
	int error;

	if (orders) {
		unsigned int order;

		suitable_orders = shmem_suitable_orders(inode, vmf, mapping, index, orders);
		order = suitable_orders ? (unsigned int)highest_order(suitable_orders) : 0;
		while (suitable_orders) {
			pages = 1L << order;
			index = round_down(index, (pgoff_t)pages);
			folio = shmem_alloc_folio(gfp, order, info, index);
			if (folio)
				goto allocated;
			if (pages == (long)SHMEM_PMD_NR)
				count_vm_event(THP_FILE_FALLBACK);
			order = (unsigned int)next_order(&suitable_orders, order);
		}
		return (struct folio *)ERR_PTR(-ENOMEM);
	}
	pages = 1;
	folio = shmem_alloc_folio(gfp, 0, info, index);
	if (!folio)
		return (struct folio *)ERR_PTR(-ENOMEM);

allocated:
	/* Nobody can see the folio yet: plain stores set its flags. */
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);

	error = mem_cgroup_charge(folio, fault_mm, gfp & SHMEM_RECLAIM_MASK);
	if (error) {
		if (xa_find(&mapping->i_pages, &index, index + pages - 1, XA_PRESENT))
			error = -EEXIST;
		else if (pages == (long)SHMEM_PMD_NR)
			count_vm_event(THP_FILE_FALLBACK);
		goto unlock;
	}

	error = shmem_add_to_page_cache(folio, mapping, index, nullptr, gfp);
	if (error)
		goto unlock;

	error = shmem_inode_acct_blocks(inode, pages);
	if (error) {
		/* Large folios past end of file may hold the space needed:
		 * split them, give back what that freed, and try once more. */
		shmem_unused_huge_shrink(SHMEM_SB(inode->i_sb), nullptr, (unsigned long)pages);
		shmem_recalc_with_new(inode, pages);
		error = shmem_inode_acct_blocks(inode, pages);
		if (error) {
			filemap_remove_folio(folio);
			goto unlock;
		}
	}

	shmem_recalc_inode(inode, pages, 0);
	folio_add_lru(folio);
	return folio;

unlock:
	folio_unlock(folio);
	folio_put(folio);
	return (struct folio *)ERR_PTR(error);
}

/* ---- user-fault fills ---- */

extern "C" int shmem_mfill_atomic_pte(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
				      unsigned long src_addr, uffd_flags_t flags, struct folio **foliop)
{
	struct inode *inode = file_inode(dst_vma->vm_file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	gfp_t gfp = mapping_gfp_mask(mapping);
	pgoff_t pgoff = linear_page_index(dst_vma, dst_addr);
	struct folio *folio;
	int ret;

	if (shmem_inode_acct_blocks(inode, 1)) {
		if (*foliop) {
			folio_put(*foliop);
			*foliop = nullptr;
		}
		return -ENOMEM;
	}
	if (!*foliop) {
		ret = -ENOMEM;
		folio = shmem_alloc_folio(gfp, 0, info, pgoff);
		if (!folio)
			goto out_unacct_blocks;
		if ((flags & MFILL_ATOMIC_MODE_MASK) == MFILL_ATOMIC_COPY) {
			void *kaddr = kmap_local_folio(folio, 0);
			/* No fault may be taken under the address-space lock. */
			long left = copy_from_user_nofault(kaddr, (const void __user *)src_addr, PAGE_SIZE);

			kunmap_local(kaddr);
			if (left) {
				*foliop = folio;
				ret = -ENOENT;
				goto out_unacct_blocks;
			}
		} else {
			memset(kmap_local_folio(folio, 0), 0, PAGE_SIZE);
		}
	} else {
		folio = *foliop;
		*foliop = nullptr;
	}

	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);
	__folio_mark_uptodate(folio);
	ret = -EFAULT;
	if (pgoff >= (pgoff_t)DIV_ROUND_UP((u64)i_size_read(inode), PAGE_SIZE))
		goto out_release;
	ret = mem_cgroup_charge(folio, dst_vma->vm_mm, gfp);
	if (ret)
		goto out_release;
	ret = shmem_add_to_page_cache(folio, mapping, pgoff, nullptr, gfp);
	if (ret)
		goto out_release;
	ret = mfill_atomic_install_pte(dst_pmd, dst_vma, dst_addr, &folio->page, true, flags);
	if (ret)
		goto out_delete_from_cache;
	shmem_recalc_inode(inode, 1, 0);
	folio_unlock(folio);
	return 0;
out_delete_from_cache:
	filemap_remove_folio(folio);
out_release:
	folio_unlock(folio);
	folio_put(folio);
out_unacct_blocks:
	shmem_inode_unacct_blocks(inode, 1);
	return ret;
}

/* ---- lookup ---- */

extern "C" int shmem_get_folio_gfp(struct inode *inode, pgoff_t index, loff_t write_end, struct folio **foliop,
				   enum sgp_type sgp, gfp_t gfp, struct vm_fault *vmf, vm_fault_t *fault_type)
{
	struct vm_area_struct *vma = vmf ? vmf->vma : nullptr;
	struct address_space *mapping = inode->i_mapping;
	struct shmem_sb_info *sbinfo;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct mm_struct *fault_mm;
	struct folio *folio;
	unsigned long orders;
	bool alloced = false;
	int error;

	if (WARN_ON_ONCE(!shmem_mapping(mapping)))
		return -EINVAL;
	if (index > (pgoff_t)(SHMEM_MAX_BYTES >> PAGE_SHIFT))
		return -EFBIG;
repeat:
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode))
		return -EINVAL;

	sbinfo = SHMEM_SB(inode->i_sb);
	fault_mm = vma ? vma->vm_mm : nullptr;

	folio = (struct folio *)filemap_get_entry(mapping, index);
	if (xa_is_value(folio)) {
		/* In swap: bring it back; a changed entry means look again. */
		error = shmem_swapin_folio(inode, index, &folio, sgp, gfp, vma, fault_type);
		if (error == -EEXIST)
			goto repeat;
		*foliop = folio;
		return error;
	}
	/* A page in the cache of a range registered for minor faults: its
	 * manager decides when it is mapped. */
	if (folio && vma && userfaultfd_minor(vma)) {
		folio_put(folio);
		*fault_type = handle_userfault(vmf, VM_UFFD_MINOR);
		return 0;
	}

	if (folio) {
		folio_lock(folio);
		/* Truncated (or gone to swap) meanwhile? */
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
		if (sgp == SGP_WRITE)
			folio_mark_accessed(folio);
		if (folio_test_uptodate(folio))
			goto out;
		/* A preallocated folio reads as a hole. */
		if (sgp != SGP_READ)
			goto clear;
		folio_unlock(folio);
		folio_put(folio);
	}

	if (sgp == SGP_READ) {
		*foliop = nullptr;
		return 0;
	}
	if (sgp == SGP_NOALLOC)
		return -ENOENT;
	/* A hole of a range registered for missing pages: its manager fills
	 * it. */
	if (vma && userfaultfd_missing(vma)) {
		*fault_type = handle_userfault(vmf, VM_UFFD_MISSING);
		return 0;
	}

	orders = shmem_allowable_huge_orders(inode, vma, index, write_end, false);
	if (orders) {
		gfp_t huge_gfp = limit_gfp_mask(shmem_vma_thp_gfp_mask(vma), gfp);

		folio = shmem_alloc_and_add_folio(vmf, huge_gfp, inode, index, fault_mm, orders);
		if (!IS_ERR(folio)) {
			if (folio_test_large(folio) && folio_order(folio) >= SHMEM_PMD_ORDER)
				count_vm_event(THP_FILE_ALLOC);
			goto alloced;
		}
		if (PTR_ERR(folio) == -EEXIST)
			goto repeat;
	}

	folio = shmem_alloc_and_add_folio(vmf, gfp, inode, index, fault_mm, 0);
	if (IS_ERR(folio)) {
		error = (int)PTR_ERR(folio);
		if (error == -EEXIST)
			goto repeat;
		folio = nullptr;
		goto unlock;
	}

alloced:
	alloced = true;
	if (folio_test_large(folio) &&
	    DIV_ROUND_UP((u64)i_size_read(inode), PAGE_SIZE) < (u64)folio_next_index(folio)) {
		/* Part of the folio lies past end of file: the shrinker may
		 * split it to give that part back. */
		spin_lock(&sbinfo->shrinklist_lock);
		if (list_empty(&info->shrinklist)) {
			list_add_tail(&info->shrinklist, &sbinfo->shrinklist);
			sbinfo->shrinklist_len++;
		}
		spin_unlock(&sbinfo->shrinklist_lock);
	}
	if (sgp == SGP_WRITE)
		folio_set_referenced(folio);
	/* A preallocation made the folio: from here it is a write's. */
	if (sgp == SGP_FALLOC)
		sgp = SGP_WRITE;

clear:
	/* A writer fills the folio itself; everyone else gets zeroes. */
	if (sgp != SGP_WRITE && !folio_test_uptodate(folio)) {
		long n = folio_nr_pages(folio);

		for (long i = 0; i < n; i++)
			memset(page_address(folio_page(folio, i)), 0, PAGE_SIZE);
		shmem_mark_uptodate(folio);
	}

	/* Truncated during the allocation. */
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
		error = -EINVAL;
		goto unlock;
	}
out:
	*foliop = folio;
	return 0;

unlock:
	if (alloced)
		filemap_remove_folio(folio);
	shmem_recalc_inode(inode, 0, 0);
	if (folio) {
		folio_unlock(folio);
		folio_put(folio);
	}
	return error;
}

extern "C" {

int shmem_get_folio(struct inode *inode, pgoff_t index, loff_t write_end, struct folio **foliop, enum sgp_type sgp)
{
	return shmem_get_folio_gfp(inode, index, write_end, foliop, sgp, mapping_gfp_mask(inode->i_mapping), nullptr,
				   nullptr);
}

struct folio *shmem_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct folio *folio;
	int error;

	error = shmem_get_folio_gfp(mapping->host, index, 0, &folio, SGP_CACHE, gfp, nullptr, nullptr);
	if (error)
		return (struct folio *)ERR_PTR(error);
	folio_unlock(folio);
	return folio;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct folio *folio = shmem_read_folio_gfp(mapping, index, gfp);
	struct page *page;

	if (IS_ERR(folio))
		return (struct page *)folio;
	page = folio_file_page(folio, index);
	if (PageHWPoison(page)) {
		folio_put(folio);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

struct folio *shmem_get_partial_folio(struct inode *inode, pgoff_t index)
{
	struct folio *folio = (struct folio *)filemap_get_entry(inode->i_mapping, index);

	if (!folio)
		return nullptr;
	if (!xa_is_value(folio)) {
		folio_lock(folio);
		if (folio->mapping == inode->i_mapping)
			return folio;
		folio_unlock(folio);
		folio_put(folio);
	}
	/* Anything else goes through the normal path, which brings a page
	 * back from swap within the file and gives nothing past its end. */
	folio = nullptr;
	shmem_get_folio(inode, index, 0, &folio, SGP_READ);
	return folio;
}

} // extern "C"

/* ---- faults ---- */

int shmem_falloc_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);

	list_del_init(&wait->entry);
	return ret;
}

/* A fault inside a hole being punched waits for the punch to end, so
 * that faulting tasks cannot refill the hole as fast as it is emptied. */
static vm_fault_t shmem_falloc_wait(struct vm_fault *vmf, struct inode *inode)
{
	struct shmem_falloc *shmem_falloc;
	struct file *fpin = nullptr;
	vm_fault_t ret = 0;

	spin_lock(&inode->i_lock);
	shmem_falloc = (struct shmem_falloc *)inode->i_private;
	if (shmem_falloc && shmem_falloc->waitq && vmf->pgoff >= shmem_falloc->start &&
	    vmf->pgoff < shmem_falloc->next) {
		wait_queue_head_t *waitq = shmem_falloc->waitq;
		DEFINE_WAIT_FUNC(wait, shmem_falloc_wake);

		ret = VM_FAULT_NOPAGE;
		fpin = maybe_unlock_mmap_for_io(vmf, nullptr);
		prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&inode->i_lock);
		schedule();
		/* The punch wakes its waiters under i_lock: once that is held,
		 * it is done with the queue. */
		spin_lock(&inode->i_lock);
		finish_wait(waitq, &wait);
	}
	spin_unlock(&inode->i_lock);
	if (fpin) {
		fput(fpin);
		ret = VM_FAULT_RETRY;
	}
	return ret;
}

static vm_fault_t shmem_vmf_error(int err)
{
	if (err == -ENOMEM)
		return VM_FAULT_OOM;
	if (err == -EHWPOISON)
		return VM_FAULT_HWPOISON;
	return VM_FAULT_SIGBUS;
}

extern "C" vm_fault_t shmem_fault(struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vmf->vma->vm_file);
	gfp_t gfp = mapping_gfp_mask(inode->i_mapping);
	struct folio *folio = nullptr;
	vm_fault_t ret = 0;
	int err;

	if (unlikely(READ_ONCE(inode->i_private))) {
		ret = shmem_falloc_wait(vmf, inode);
		if (ret)
			return ret;
	}

	err = shmem_get_folio_gfp(inode, vmf->pgoff, 0, &folio, SGP_CACHE, gfp, vmf, &ret);
	if (err)
		return shmem_vmf_error(err);
	if (folio) {
		vmf->page = folio_file_page(folio, vmf->pgoff);
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

/* ---- write and read ---- */

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			     struct folio **foliop, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct folio *folio;
	int ret;

	if (unlikely(info->seals & (SHMEM_SEAL_GROW | SHMEM_SEAL_WRITE | SHMEM_SEAL_FUTURE_WRITE))) {
		if (info->seals & (SHMEM_SEAL_WRITE | SHMEM_SEAL_FUTURE_WRITE))
			return -EPERM;
		if ((info->seals & SHMEM_SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}

	ret = shmem_get_folio(inode, index, pos + len, &folio, SGP_WRITE);
	if (ret)
		return ret;
	if (shmem_folio_poisoned(folio)) {
		folio_unlock(folio);
		folio_put(folio);
		return -EIO;
	}
	*foliop = folio;
	return 0;
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned copied, struct folio *folio, void *fsdata)
{
	struct inode *inode = mapping->host;

	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);

	if (!folio_test_uptodate(folio)) {
		if (copied < folio_size(folio)) {
			size_t from = (size_t)(pos - folio_pos(folio));
			char *base = (char *)folio_address(folio);

			/* Nothing else will ever fill the rest. */
			memset(base, 0, from);
			memset(base + from + copied, 0, folio_size(folio) - from - copied);
		}
		shmem_mark_uptodate(folio);
	}
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return (int)copied;
}

static void shmem_file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	pgoff_t index = (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)iocb->ki_pos & ~PAGE_MASK;
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		struct folio *folio = nullptr;
		struct page *page = nullptr;
		pgoff_t end_index;
		unsigned long nr;
		size_t ret;
		loff_t i_size = i_size_read(inode);

		end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index && (unsigned long)(i_size & ~PAGE_MASK) <= offset)
			break;

		error = shmem_get_folio(inode, index, 0, &folio, SGP_READ);
		if (error) {
			/* Raced with truncation: the read ends here. */
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (folio) {
			folio_unlock(folio);
			page = folio_file_page(folio, index);
			if (PageHWPoison(page)) {
				folio_put(folio);
				error = -EIO;
				break;
			}
		}

		/* Truncation may have run meanwhile: size the copy again. */
		i_size = i_size_read(inode);
		end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
		nr = PAGE_SIZE;
		if (index == end_index) {
			nr = (unsigned long)(i_size & ~PAGE_MASK);
			if (nr <= offset) {
				if (folio)
					folio_put(folio);
				break;
			}
		} else if (index > end_index) {
			if (folio)
				folio_put(folio);
			break;
		}
		nr -= offset;

		if (folio) {
			if (!offset)
				folio_mark_accessed(folio);
			ret = copy_page_to_iter(page, offset, nr, to);
			folio_put(folio);
		} else if (user_backed_iter(to)) {
			/* A hole: the zero page is cheaper than clearing user
			 * memory. */
			ret = copy_page_to_iter(ZERO_PAGE(0), offset, nr, to);
		} else {
			ret = iov_iter_zero(nr, to);
		}

		retval += (ssize_t)ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;

		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}

	iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	shmem_file_accessed(file);
	return retval ? retval : error;
}

/* Holes splice as the shared zero page, which is never counted, stolen or
 * released. */
static bool zero_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return true; }
static void zero_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) {}
static bool zero_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return false; }

static const struct pipe_buf_operations zero_pipe_buf_ops = {
	.confirm = nullptr,
	.release = zero_pipe_buf_release,
	.try_steal = zero_pipe_buf_try_steal,
	.get = zero_pipe_buf_get,
};

static size_t splice_zeropage_into_pipe(struct pipe_inode_info *pipe, loff_t fpos, size_t size)
{
	size_t offset = (size_t)fpos & ~PAGE_MASK;

	size = min_t(size_t, size, PAGE_SIZE - offset);
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		return 0;
	*pipe_buf(pipe, pipe->head) = (struct pipe_buffer){
		.page = ZERO_PAGE(0),
		.offset = (unsigned int)offset,
		.len = (unsigned int)size,
		.ops = &zero_pipe_buf_ops,
	};
	pipe->head++;
	return size;
}

static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags)
{
	struct inode *inode = file_inode(in);
	size_t total_spliced = 0, used, npages, n, part;
	loff_t isize;
	int error = 0;

	used = pipe_occupancy(pipe->head, pipe->tail);
	npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	len = min_t(size_t, len, npages * PAGE_SIZE);

	do {
		struct folio *folio = nullptr;

		if (*ppos >= i_size_read(inode))
			break;
		error = shmem_get_folio(inode, (pgoff_t)(*ppos >> PAGE_SHIFT), 0, &folio, SGP_READ);
		if (error) {
			/* Raced with truncation: the splice ends here. */
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (folio) {
			folio_unlock(folio);
			if (PageHWPoison(folio_file_page(folio, (pgoff_t)(*ppos >> PAGE_SHIFT)))) {
				error = -EIO;
				folio_put(folio);
				break;
			}
		}

		/* Truncation may have run meanwhile: take only what is left. */
		isize = i_size_read(inode);
		if (unlikely(*ppos >= isize)) {
			if (folio)
				folio_put(folio);
			break;
		}
		part = min_t(loff_t, isize - *ppos, (loff_t)len);

		if (folio) {
			folio_mark_accessed(folio);
			n = splice_folio_into_pipe(pipe, folio, *ppos, part);
			folio_put(folio);
		} else {
			n = splice_zeropage_into_pipe(pipe, *ppos, part);
		}
		if (!n)
			break;
		len -= n;
		total_spliced += n;
		*ppos += (loff_t)n;
		in->f_ra.prev_pos = *ppos;
		if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			break;
		cond_resched();
	} while (len);

	shmem_file_accessed(in);
	return total_spliced ? (ssize_t)total_spliced : error;
}

static ssize_t shmem_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		goto unlock;
	ret = file_remove_privs(file);
	if (ret)
		goto unlock;
	ret = file_update_time(file);
	if (ret)
		goto unlock;
	ret = generic_perform_write(iocb, from);
unlock:
	inode_unlock(inode);
	return ret;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));
	if (offset < 0)
		return -ENXIO;

	inode_lock(inode);
	offset = mapping_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
	if (offset >= 0)
		offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
	inode_unlock(inode);
	return offset;
}

/* ---- splitting large folios past end of file ---- */

static long shmem_unused_huge_shrink(struct shmem_sb_info *sbinfo, struct shrink_control *sc,
				     unsigned long nr_to_free)
{
	LIST_HEAD(list);
	struct shmem_inode_info *info, *next;
	unsigned long batch = sc ? sc->nr_to_scan : 128;
	unsigned long split = 0, freed = 0;

	if (list_empty(&sbinfo->shrinklist))
		return SHRINK_STOP;

	spin_lock(&sbinfo->shrinklist_lock);
	list_for_each_entry_safe(info, next, &sbinfo->shrinklist, shrinklist) {
		struct inode *inode = igrab(&info->vfs_inode);

		if (!inode) {
			/* Being evicted: it only has to leave the list. */
			list_del_init(&info->shrinklist);
		} else {
			list_move(&info->shrinklist, &list);
		}
		sbinfo->shrinklist_len--;
		if (!--batch)
			break;
	}
	spin_unlock(&sbinfo->shrinklist_lock);

	list_for_each_entry_safe(info, next, &list, shrinklist) {
		struct inode *inode = &info->vfs_inode;
		pgoff_t end;
		struct folio *folio;
		bool keep = false;

		if (nr_to_free && freed >= nr_to_free)
			goto move_back;

		end = (pgoff_t)DIV_ROUND_UP((u64)i_size_read(inode), PAGE_SIZE);
		folio = (struct folio *)filemap_get_entry(inode->i_mapping, end);
		if (!folio || xa_is_value(folio))
			goto drop;
		if (!folio_test_large(folio)) {
			folio_put(folio);
			goto drop;
		}
		end = max(end, info->fallocend);
		if (end <= folio->index || end >= folio_next_index(folio)) {
			/* Nothing of it lies past what the file keeps. */
			folio_put(folio);
			goto drop;
		}
		/* From reclaim: never wait for the lock. */
		if (folio_trylock(folio)) {
			if (!split_folio_to_list(folio, nullptr)) {
				freed += folio_next_index(folio) - end;
				split++;
			} else {
				keep = true;
			}
			folio_unlock(folio);
		} else {
			keep = true;
		}
		folio_put(folio);
		if (keep)
			goto move_back;
drop:
		list_del_init(&info->shrinklist);
		goto put;
move_back:
		spin_lock(&sbinfo->shrinklist_lock);
		list_move(&info->shrinklist, &sbinfo->shrinklist);
		sbinfo->shrinklist_len++;
		spin_unlock(&sbinfo->shrinklist_lock);
put:
		iput(inode);
	}
	return (long)split;
}

extern "C" {

long shmem_unused_huge_count(struct super_block *sb, struct shrink_control *sc)
{
	return (long)READ_ONCE(SHMEM_SB(sb)->shrinklist_len);
}

long shmem_unused_huge_scan(struct super_block *sb, struct shrink_control *sc)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (!READ_ONCE(sbinfo->shrinklist_len))
		return SHRINK_STOP;
	return shmem_unused_huge_shrink(sbinfo, sc, 0);
}

/* Reclaim writes dirty tmpfs folios to swap through writepage. */
const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.migrate_folio = migrate_folio,
	.error_remove_folio = shmem_error_remove_folio,
};

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = shmem_file_write_iter,
	.mmap = shmem_mmap,
	.open = shmem_file_open,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_get_unmapped_area,
	.splice_read = shmem_file_splice_read,
	.splice_write = iter_file_splice_write,
	.fallocate = shmem_fallocate,
};

} // extern "C"
