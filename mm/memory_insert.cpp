// Entries of user mappings that drivers and special files make, the rule
// that turns any present entry back into a page record, a function run
// over every entry of a range (user or kernel), and the locked lookup of
// the frame behind an address of a frame mapping.
//
// Entries of raw frames and of the zero page carry the special bit: the
// rest of the memory code must not take references on, count or reverse-
// map such a frame as a normal page, and vm_normal_page is where every
// walker of user tables learns that.
#include <korvu/cc_platform.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>

#include "internal.h"

extern "C" {

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (likely(!pte_special(pte))) {
		if (unlikely(pfn > highest_memmap_pfn)) {
			print_bad_pte(vma, addr, pte, nullptr);
			return nullptr;
		}
		return pfn_to_page(pfn);
	}
	if (vma->vm_ops && vma->vm_ops->find_special_page)
		return vma->vm_ops->find_special_page(vma, addr);
	/* The expected special entries have no page to hand out. */
	if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return nullptr;
	if (is_zero_pfn(pfn) || pte_devmap(pte))
		return nullptr;
	print_bad_pte(vma, addr, pte, nullptr);
	return nullptr;
}

struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	struct page *page = vm_normal_page(vma, addr, pte);

	return page ? page_folio(page) : nullptr;
}

struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	unsigned long pfn = pmd_pfn(pmd);

	if (unlikely(pmd_special(pmd)))
		return nullptr;
	if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
		if (vma->vm_flags & VM_MIXEDMAP)
			return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
		/* The remapped frame itself, or a private copy of it. */
		if (pfn == vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT) || !is_cow_mapping(vma->vm_flags))
			return nullptr;
	}
	if (pmd_devmap(pmd) || is_huge_zero_pfn(pfn) || unlikely(pfn > highest_memmap_pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

struct folio *vm_normal_folio_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	struct page *page = vm_normal_page_pmd(vma, addr, pmd);

	return page ? page_folio(page) : nullptr;
}

} // extern "C"

/* ---- inserting pages ---- */

/*
 * Until memory-type tracking: every frame keeps the protection it is given, and no protection is refused (there is no
 * entry inversion that would forbid one).
 */
static int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
			   unsigned long size)
{
	return 0;
}
extern "C" void track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn) {}
static void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size, bool mm_wr_locked) {}
static bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot) { return true; }

/* Whether the zero page may sit in a mixed mapping: never where a write
 * could land in it without a fault. */
static bool vm_mixed_zeropage_allowed(struct vm_area_struct *vma)
{
	if (is_cow_mapping(vma->vm_flags))
		return true;
	if (!(vma->vm_flags & (VM_WRITE | VM_MAYWRITE)))
		return true;
	/* Until DAX: no DAX file or device could ask. */
	return vma->vm_ops && vma->vm_ops->pfn_mkwrite && (vma->vm_flags & VM_IO);
}

static int validate_page_before_insert(struct vm_area_struct *vma, struct page *page)
{
	struct folio *folio = page_folio(page);

	if (!folio_ref_count(folio))
		return -EINVAL;
	if (unlikely(is_zero_pfn(page_to_pfn(page))))
		return vm_mixed_zeropage_allowed(vma) ? 0 : -EINVAL;
	if (folio_test_anon(folio) || page_has_type(page))
		return -EINVAL;
	return 0;
}

/* Caller holds the table lock. */
static int insert_page_into_pte_locked(struct vm_area_struct *vma, pte_t *pte, unsigned long addr,
				       struct page *page, pgprot_t prot)
{
	struct folio *folio = page_folio(page);
	pte_t pteval;

	if (!pte_none(ptep_get(pte)))
		return -EBUSY;
	if (is_zero_pfn(page_to_pfn(page))) {
		/* The zero page is never counted or referenced. */
		pteval = pte_mkspecial(pfn_pte(page_to_pfn(page), prot));
	} else {
		folio_get(folio);
		pteval = pfn_pte(page_to_pfn(page), prot);
		inc_mm_counter(vma->vm_mm, folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES);
		folio_add_file_rmap_pte(folio, page, vma);
	}
	set_pte_at(vma->vm_mm, addr, pte, pteval);
	return 0;
}

static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
{
	spinlock_t *ptl;
	pte_t *pte;
	int retval = validate_page_before_insert(vma, page);

	if (retval)
		return retval;
	pte = get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	retval = insert_page_into_pte_locked(vma, pte, addr, page, prot);
	pte_unmap_unlock(pte, ptl);
	return retval;
}

/* A region that takes pages becomes a mixed one (under mmap_lock held for
 * writing, since its flags change). */
static void vma_mark_mixedmap(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MIXEDMAP)
		return;
	BUG_ON(!mmap_lock_is_write_locked(vma->vm_mm));
	BUG_ON(vma->vm_flags & VM_PFNMAP);
	vm_flags_set(vma, VM_MIXEDMAP);
}

extern "C" {

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	vma_mark_mixedmap(vma);
	return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages, unsigned long *num)
{
	const unsigned long end_addr = addr + (*num * PAGE_SIZE) - 1;
	/* Each lock hold writes at most this many entries. */
	constexpr unsigned long batch = 8;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long remaining = *num;
	int ret = 0;

	if (addr < vma->vm_start || end_addr >= vma->vm_end)
		return -EFAULT;
	vma_mark_mixedmap(vma);
	while (remaining) {
		pmd_t *pmd = walk_to_pmd(mm, addr);
		unsigned long in_table;

		if (!pmd) {
			ret = -EFAULT;
			break;
		}
		in_table = min(remaining, (unsigned long)PTRS_PER_PTE - ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)));
		if (pte_alloc(mm, pmd)) {
			ret = -ENOMEM;
			break;
		}
		while (in_table) {
			unsigned long n = min(in_table, batch);
			spinlock_t *ptl;
			pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl), *pte = start_pte;

			if (!start_pte) {
				ret = -EFAULT;
				goto out;
			}
			for (; n; n--, in_table--, remaining--, pte++, addr += PAGE_SIZE) {
				struct page *page = pages[*num - remaining];

				ret = validate_page_before_insert(vma, page);
				if (!ret)
					ret = insert_page_into_pte_locked(vma, pte, addr, page, vma->vm_page_prot);
				if (ret) {
					pte_unmap_unlock(start_pte, ptl);
					goto out;
				}
			}
			pte_unmap_unlock(start_pte, ptl);
		}
	}
out:
	*num = remaining;
	return ret;
}

} // extern "C"

static int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num, unsigned long offset)
{
	unsigned long count = vma_pages(vma), uaddr = vma->vm_start;

	if (offset >= num)
		return -ENXIO;
	if (count > num - offset)
		return -ENXIO;
	for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr, pages[offset + i]);

		if (ret < 0)
			return ret;
	}
	return 0;
}

extern "C" {

int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, 0);
}

} // extern "C"

/* ---- inserting raw frames ---- */

static bool pfn_t_devmap(pfn_t pfn) { return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }

static vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, pgprot_t prot, bool mkwrite)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte, entry;

	pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return VM_FAULT_OOM;
	entry = ptep_get(pte);
	if (!pte_none(entry)) {
		if (mkwrite) {
			/* Only the zero page may be upgraded to another frame's
			 * place: anything else is left alone. */
			if (pte_pfn(entry) != pfn_t_to_pfn(pfn)) {
				WARN_ON_ONCE(!is_zero_pfn(pte_pfn(entry)));
				goto out_unlock;
			}
			entry = pte_mkyoung(entry);
			entry = pte_mksoft_dirty(pte_mkdirty(entry));
			if (vma->vm_flags & VM_WRITE)
				entry = pte_mkwrite(entry, vma);
			ptep_set_access_flags(vma, addr, pte, entry, 1);
		}
		goto out_unlock;
	}

	entry = pfn_pte(pfn_t_to_pfn(pfn), prot);
	entry = pfn_t_devmap(pfn) ? pte_mkdevmap(entry) : pte_mkspecial(entry);
	if (mkwrite) {
		entry = pte_mksoft_dirty(pte_mkdirty(pte_mkyoung(entry)));
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(entry, vma);
	}
	set_pte_at(mm, addr, pte, entry);
out_unlock:
	pte_unmap_unlock(pte, ptl);
	return VM_FAULT_NOPAGE;
}

extern "C" {

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot)
{
	/* The caller's contract: exactly one kind of raw mapping, and frames
	 * without page records in a mixed one. */
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));

	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	if (!pfn_modify_allowed(pfn, pgprot))
		return VM_FAULT_SIGBUS;
	track_pfn_insert(vma, &pgprot, __pfn_to_pfn_t(pfn, PFN_DEV));
	return insert_pfn(vma, addr, __pfn_to_pfn_t(pfn, PFN_DEV), pgprot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

} // extern "C"

static bool vm_mixed_ok(struct vm_area_struct *vma, pfn_t pfn, bool mkwrite)
{
	if (unlikely(is_zero_pfn(pfn_t_to_pfn(pfn))) && (mkwrite || !vm_mixed_zeropage_allowed(vma)))
		return false;
	if (vma->vm_flags & VM_MIXEDMAP)
		return true;
	if (pfn_t_devmap(pfn) || (pfn.val & PFN_SPECIAL))
		return true;
	return is_zero_pfn(pfn_t_to_pfn(pfn));
}

static vm_fault_t __vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, bool mkwrite)
{
	pgprot_t pgprot = vma->vm_page_prot;

	if (!vm_mixed_ok(vma, pfn, mkwrite))
		return VM_FAULT_SIGBUS;
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	track_pfn_insert(vma, &pgprot, pfn);
	if (!pfn_modify_allowed(pfn_t_to_pfn(pfn), pgprot))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, pfn, pgprot, mkwrite);
}

extern "C" {

vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, true);
}

} // extern "C"

/* ---- remapping frame ranges ---- */

static int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
			   unsigned long pfn, pgprot_t prot)
{
	spinlock_t *ptl;
	pte_t *start = pte_alloc_map_lock(mm, pmd, addr, &ptl), *pte = start;
	int err = 0;

	if (!pte)
		return -ENOMEM;
	do {
		BUG_ON(!pte_none(ptep_get(pte)));
		if (!pfn_modify_allowed(pfn, prot)) {
			err = -EACCES;
			break;
		}
		set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(start, ptl);
	return err;
}

static int remap_pfn_range_internal(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
				    unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);

	if (WARN_ON_ONCE(!PAGE_ALIGNED(addr)))
		return -EINVAL;
	/* A private writable mapping is remapped whole, so that vm_pgoff can
	 * tell the frames themselves from copies made on write. */
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vm_flags_set(vma, VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);

	for (unsigned long next; addr != end; addr = next) {
		pmd_t *pmd = walk_to_pmd(mm, addr);
		int err;

		if (!pmd)
			return -ENOMEM;
		next = pmd_addr_end(addr, end);
		err = remap_pte_range(mm, pmd, addr, next, pfn, prot);
		if (err)
			return err;
		pfn += (next - addr) >> PAGE_SHIFT;
	}
	return 0;
}

extern "C" {

int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
			    pgprot_t prot)
{
	int error = remap_pfn_range_internal(vma, addr, pfn, size, prot);

	/* A half-made frame mapping would confuse reference counting in its
	 * users: take it all down. */
	if (error)
		zap_page_range_single(vma, addr, size, nullptr);
	return error;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	int err = track_pfn_remap(vma, &prot, pfn, addr, PAGE_ALIGN(size));

	if (err)
		return -EINVAL;
	err = remap_pfn_range_notrack(vma, addr, pfn, size, prot);
	if (err)
		untrack_pfn(vma, pfn, PAGE_ALIGN(size), true);
	return err;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	unsigned long vm_len, pfn, pages;

	if (start + len < start)
		return -EINVAL;
	/* The range in whole pages, from the page holding its start. */
	len += start & ~PAGE_MASK;
	pfn = start >> PAGE_SHIFT;
	pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, __pgprot(cc_mkdec(pgprot_val(vma->vm_page_prot))));
}

} // extern "C"

/* ---- running a function over the entries of a range ---- */

namespace {

/* What one walk of __apply_to_page_range carries down the levels. */
struct ApplyWalk {
	struct mm_struct *mm;
	pte_fn_t fn;
	void *data;
	bool create;
	bool top_level_changed;
};

/* An entry to step into: present, or created when the walk may create.
 * Bad entries are reported; a creating walk clears them and builds anew. */
template <typename Entry>
int apply_level_entry(ApplyWalk &w, Entry *e, bool none, bool bad, bool leaf, bool *skip)
{
	*skip = false;
	if (!none && leaf) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	if (!none && bad) {
		WARN_ON_ONCE(1);
		if (!w.create) {
			*skip = true;
			return 0;
		}
		*e = Entry{};
		none = true;
	}
	if (none && !w.create)
		*skip = true;
	return 0;
}

int apply_to_pte_range(ApplyWalk &w, pmd_t *pmd, unsigned long addr, unsigned long end)
{
	const bool kernel = w.mm == &init_mm;
	spinlock_t *ptl = nullptr;
	pte_t *start, *pte;
	int err = 0;

	if (w.create)
		start = kernel ? pte_alloc_kernel(pmd, addr) : pte_alloc_map_lock(w.mm, pmd, addr, &ptl);
	else
		start = kernel ? pte_offset_kernel(pmd, addr) : pte_offset_map_lock(w.mm, pmd, addr, &ptl);
	if (!start)
		return w.create ? -ENOMEM : -EINVAL;
	pte = start;
	do {
		if (w.create || !pte_none(ptep_get(pte))) {
			err = w.fn(pte, addr, w.data);
			if (err)
				break;
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);
	if (!kernel)
		pte_unmap_unlock(start, ptl);
	return err;
}

/* The entries of one table level over [addr, end): each is checked and,
 * unless skipped, walked down into. */
template <typename Entry, typename Check, typename Down>
int apply_entries(Entry *e, unsigned long addr, unsigned long end, unsigned long (*level_end)(unsigned long, unsigned long),
		  Check check, Down down)
{
	unsigned long next;

	do {
		bool skip;
		int err;

		next = level_end(addr, end);
		err = check(e, &skip);
		if (!err && !skip)
			err = down(e, addr, next);
		if (err)
			return err;
	} while (e++, addr = next, addr != end);
	return 0;
}

int apply_to_pmd_range(ApplyWalk &w, pud_t *pud, unsigned long addr, unsigned long end)
{
	pmd_t *pmd = w.create ? pmd_alloc(w.mm, pud, addr) : pmd_offset(pud, addr);

	if (!pmd)
		return -ENOMEM;
	return apply_entries(
		pmd, addr, end, pmd_addr_end,
		[&](pmd_t *e, bool *skip) { return apply_level_entry(w, e, pmd_none(*e), pmd_bad(*e), pmd_leaf(*e), skip); },
		[&](pmd_t *e, unsigned long a, unsigned long n) { return apply_to_pte_range(w, e, a, n); });
}

int apply_to_pud_range(ApplyWalk &w, p4d_t *p4d, unsigned long addr, unsigned long end)
{
	pud_t *pud = w.create ? pud_alloc(w.mm, p4d, addr) : pud_offset(p4d, addr);

	if (!pud)
		return -ENOMEM;
	return apply_entries(
		pud, addr, end, pud_addr_end,
		[&](pud_t *e, bool *skip) { return apply_level_entry(w, e, pud_none(*e), pud_bad(*e), pud_leaf(*e), skip); },
		[&](pud_t *e, unsigned long a, unsigned long n) { return apply_to_pmd_range(w, e, a, n); });
}

int apply_to_p4d_range(ApplyWalk &w, pgd_t *pgd, unsigned long addr, unsigned long end)
{
	p4d_t *p4d;

	/* With four levels the P4D entry is the root entry itself. */
	if (w.create && w.mm == &init_mm && pgd_none(*pgd))
		w.top_level_changed = true;
	p4d = w.create ? p4d_alloc(w.mm, pgd, addr) : p4d_offset(pgd, addr);
	if (!p4d)
		return -ENOMEM;
	return apply_entries(
		p4d, addr, end, p4d_addr_end,
		[&](p4d_t *e, bool *skip) {
			if (w.create && w.mm == &init_mm && p4d_none(*e))
				w.top_level_changed = true;
			return apply_level_entry(w, e, p4d_none(*e), p4d_bad(*e), false, skip);
		},
		[&](p4d_t *e, unsigned long a, unsigned long n) { return apply_to_pud_range(w, e, a, n); });
}

int __apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data,
			  bool create)
{
	const unsigned long start = addr, end = addr + size;
	ApplyWalk w = {mm, fn, data, create, false};
	int err;

	if (WARN_ON(addr >= end))
		return -EINVAL;
	err = apply_entries(
		pgd_offset(mm, addr), addr, end, pgd_addr_end,
		[&](pgd_t *e, bool *skip) { return apply_level_entry(w, e, pgd_none(*e), pgd_bad(*e), false, skip); },
		[&](pgd_t *e, unsigned long a, unsigned long n) { return apply_to_p4d_range(w, e, a, n); });
	/* Other roots copy the kernel's top-level entries. */
	if (w.top_level_changed)
		arch_sync_kernel_mappings(start, start + size);
	return err;
}

} // namespace

extern "C" {

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	return __apply_to_page_range(mm, addr, size, fn, data, true);
}

int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				 void *data)
{
	return __apply_to_page_range(mm, addr, size, fn, data, false);
}

} // extern "C"

/* ---- the frame behind an address of a frame mapping ---- */

static void pfnmap_args_setup(struct follow_pfnmap_args *args, spinlock_t *lock, pte_t *ptep, pgprot_t pgprot,
			      unsigned long pfn_base, unsigned long addr_mask, bool writable, bool special)
{
	args->lock = lock;
	args->ptep = ptep;
	args->pfn = pfn_base + ((args->address & ~addr_mask) >> PAGE_SHIFT);
	args->pgprot = pgprot;
	args->writable = writable;
	args->special = special;
}

extern "C" {

/* 0 with args->lock held and the fields filled, or -EINVAL. The caller
 * ends the lookup with follow_pfnmap_end before it may sleep. */
int follow_pfnmap_start(struct follow_pfnmap_args *args)
{
	struct vm_area_struct *vma = args->vma;
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long address = args->address;
	spinlock_t *lock;
	pgd_t *pgdp;
	p4d_t *p4dp, p4d;
	pud_t *pudp, pud;
	pmd_t *pmdp, pmd;
	pte_t *ptep, pte;

	if (address < vma->vm_start || address >= vma->vm_end)
		return -EINVAL;
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
retry:
	pgdp = pgd_offset(mm, address);
	if (pgd_none(*pgdp) || unlikely(pgd_bad(*pgdp)))
		return -EINVAL;
	p4dp = p4d_offset(pgdp, address);
	p4d = p4dp_get(p4dp);
	if (p4d_none(p4d) || unlikely(p4d_bad(p4d)))
		return -EINVAL;
	pudp = pud_offset(p4dp, address);
	pud = pudp_get(pudp);
	if (pud_none(pud))
		return -EINVAL;
	if (pud_leaf(pud)) {
		lock = pud_lock(mm, pudp);
		pud = *pudp;
		if (!pud_present(pud))
			goto out_unlock;
		if (unlikely(!pud_leaf(pud))) {
			spin_unlock(lock);
			goto retry;
		}
		pfnmap_args_setup(args, lock, nullptr, __pgprot(pud_flags(pud)), pud_pfn(pud), PUD_MASK, pud_write(pud),
				  pud_flags(pud) & _PAGE_SPECIAL);
		return 0;
	}
	pmdp = pmd_offset(pudp, address);
	pmd = pmdp_get_lockless(pmdp);
	if (pmd_leaf(pmd)) {
		lock = pmd_lock(mm, pmdp);
		pmd = *pmdp;
		if (!pmd_present(pmd))
			goto out_unlock;
		if (unlikely(!pmd_leaf(pmd))) {
			spin_unlock(lock);
			goto retry;
		}
		pfnmap_args_setup(args, lock, nullptr, pmd_pgprot(pmd), pmd_pfn(pmd), PMD_MASK, pmd_write(pmd),
				  pmd_special(pmd));
		return 0;
	}
	ptep = pte_offset_map_lock(mm, pmdp, address, &lock);
	if (!ptep)
		return -EINVAL;
	pte = ptep_get(ptep);
	if (!pte_present(pte)) {
		pte_unmap_unlock(ptep, lock);
		return -EINVAL;
	}
	pfnmap_args_setup(args, lock, ptep, pte_pgprot(pte), pte_pfn(pte), PAGE_MASK, pte_write(pte),
			  pte_special(pte));
	return 0;
out_unlock:
	spin_unlock(lock);
	return -EINVAL;
}

void follow_pfnmap_end(struct follow_pfnmap_args *args)
{
	if (args->lock)
		spin_unlock(args->lock);
	if (args->ptep)
		pte_unmap(args->ptep);
}

} // extern "C"
