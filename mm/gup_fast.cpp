// The user-page operations that start from the current task's own page
// tables: the lockless walk with interrupts off that grabs pages without
// the address-space lock (what it cannot do the walk under mmap_lock
// finishes), and the write fault-in that must not touch the data. The host
// has no page tables for its "user" memory, so it builds
// arch/host/gup_fast_host.cpp instead.
//
// Page-table pages are freed only after every CPU acknowledged with
// interrupts enabled, or after an RCU grace period: with interrupts off,
// the tables walked here stay.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/swap.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* The flags the fast entry points accept. */
#define FAST_GUP_FLAGS                                                                                   \
	(FOLL_WRITE | FOLL_LONGTERM | FOLL_FORCE | FOLL_PIN | FOLL_GET | FOLL_FAST_ONLY | FOLL_NOFAULT | \
	 FOLL_PCI_P2PDMA | FOLL_HONOR_NUMA_FAULT)

namespace {

bool access_permitted(unsigned long flags_val, bool write)
{
	if ((flags_val & (_PAGE_PRESENT | _PAGE_USER)) != (_PAGE_PRESENT | _PAGE_USER))
		return false;
	return !write || (flags_val & _PAGE_RW);
}

/* Takes refs references or pins of page's folio; null when the folio is
 * being freed. */
struct folio *try_get_folio_refs(struct page *page, int refs)
{
	for (;;) {
		struct folio *folio = page_folio(page);
		if (WARN_ON_ONCE(folio_ref_count(folio) < 0))
			return nullptr;
		if (unlikely(!atomic_add_unless(&folio->_refcount, refs, 0)))
			return nullptr;
		/* Split meanwhile: the page belongs to another folio now. */
		if (unlikely(page_folio(page) != folio)) {
			gup_put_folio(folio, refs, FOLL_GET);
			continue;
		}
		return folio;
	}
}

int gup_fast_pte_range(pmd_t pmd, pmd_t *pmdp, unsigned long addr, unsigned long end, unsigned int flags,
		       struct page **pages, int *nr)
{
	int ret = 0;
	pte_t *ptep, *ptem;
	ptem = ptep = pte_offset_map(&pmd, addr);
	if (!ptep)
		return 0;
	do {
		pte_t pte = ptep_get(ptep);
		if (pte_protnone(pte))
			goto out;
		if (!access_permitted(pte_flags(pte), flags & FOLL_WRITE))
			goto out;
		if (pte_special(pte))
			goto out;
		if (!pfn_valid(pte_pfn(pte)))
			goto out;
		{
			struct page *page = pte_page(pte);
			struct folio *folio = try_grab_folio_fast(page, 1, flags);
			if (!folio)
				goto out;
			if (unlikely(pmd_val(pmd) != pmd_val(pmdp_get(pmdp))) ||
			    unlikely(pte_val(pte) != pte_val(ptep_get(ptep)))) {
				gup_put_folio(folio, 1, flags);
				goto out;
			}
			if (!gup_fast_folio_allowed(folio, flags) ||
			    (!pte_write(pte) && gup_must_unshare(nullptr, flags, page))) {
				gup_put_folio(folio, 1, flags);
				goto out;
			}
			folio_set_referenced(folio);
			pages[*nr] = page;
			(*nr)++;
		}
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	ret = 1;
out:
	pte_unmap(ptem);
	return ret;
}

/* A huge leaf (PMD or PUD): the pages from addr to end within it. */
int gup_fast_leaf(unsigned long leaf_val, unsigned long pfn, unsigned long leaf_size, bool writable,
		  const void *entry_ptr, unsigned long addr, unsigned long end, unsigned int flags, struct page **pages,
		  int *nr)
{
	if (!access_permitted(leaf_val, flags & FOLL_WRITE))
		return 0;
	if (leaf_val & _PAGE_SPECIAL)
		return 0;
	struct page *page = pfn_to_page(pfn) + ((addr & (leaf_size - 1)) >> PAGE_SHIFT);
	int refs = 0;
	for (unsigned long a = addr; a != end; a += PAGE_SIZE)
		pages[*nr + refs++] = page + ((a - addr) >> PAGE_SHIFT);
	struct folio *folio = try_grab_folio_fast(page, refs, flags);
	if (!folio)
		return 0;
	if (unlikely(READ_ONCE(*static_cast<const unsigned long *>(entry_ptr)) != leaf_val) ||
	    !gup_fast_folio_allowed(folio, flags) || (!writable && gup_must_unshare(nullptr, flags, page))) {
		gup_put_folio(folio, refs, flags);
		return 0;
	}
	*nr += refs;
	folio_set_referenced(folio);
	return 1;
}

int gup_fast_pmd_range(pud_t *pudp, pud_t pud, unsigned long addr, unsigned long end, unsigned int flags,
		       struct page **pages, int *nr)
{
	pmd_t *pmdp = pmd_offset(&pud, addr);
	do {
		pmd_t pmd = pmdp_get_lockless(pmdp);
		unsigned long next = pmd_addr_end(addr, end);
		if (!pmd_present(pmd))
			return 0;
		if (pmd_leaf(pmd)) {
			if (pmd_protnone(pmd))
				return 0;
			if (!gup_fast_leaf(pmd_val(pmd), pmd_pfn(pmd), PMD_SIZE, pmd_write(pmd), pmdp, addr, next, flags,
					   pages, nr))
				return 0;
		} else if (!gup_fast_pte_range(pmd, pmdp, addr, next, flags, pages, nr)) {
			return 0;
		}
		addr = next;
	} while (pmdp++, addr != end);
	return 1;
}

int gup_fast_pud_range(p4d_t *p4dp, p4d_t p4d, unsigned long addr, unsigned long end, unsigned int flags,
		       struct page **pages, int *nr)
{
	pud_t *pudp = pud_offset(&p4d, addr);
	do {
		pud_t pud = pudp_get(pudp);
		unsigned long next = pud_addr_end(addr, end);
		if (!pud_present(pud))
			return 0;
		if (pud_leaf(pud)) {
			if (!gup_fast_leaf(pud_val(pud), pud_pfn(pud), PUD_SIZE, pud_write(pud), pudp, addr, next, flags,
					   pages, nr))
				return 0;
		} else if (!gup_fast_pmd_range(pudp, pud, addr, next, flags, pages, nr)) {
			return 0;
		}
		addr = next;
	} while (pudp++, addr != end);
	return 1;
}

void gup_fast_pgd_range(unsigned long addr, unsigned long end, unsigned int flags, struct page **pages, int *nr)
{
	pgd_t *pgdp = pgd_offset(current->mm, addr);
	do {
		pgd_t pgd = pgdp_get(pgdp);
		unsigned long next = pgd_addr_end(addr, end);
		if (pgd_none(pgd) || !pgd_present(pgd))
			return;
		p4d_t *p4dp = p4d_offset(&pgd, addr);
		unsigned long p4d_addr = addr;
		do {
			p4d_t p4d = p4dp_get(p4dp);
			unsigned long p4d_next = p4d_addr_end(p4d_addr, next);
			if (p4d_none(p4d) || !p4d_present(p4d))
				return;
			if (!gup_fast_pud_range(p4dp, p4d, p4d_addr, p4d_next, flags, pages, nr))
				return;
			p4d_addr = p4d_next;
		} while (p4dp++, p4d_addr != next);
		addr = next;
	} while (pgdp++, addr != end);
}

unsigned long gup_fast(unsigned long start, unsigned long end, unsigned int gup_flags, struct page **pages)
{
	unsigned long flags;
	int nr_pinned = 0;
	unsigned int seq = 0;
	if (gup_flags & FOLL_PIN) {
		/* A fork write-protecting entries now would undo the pins. */
		seq = raw_seqcount_begin(&current->mm->write_protect_seq);
		if (seq & 1)
			return 0;
	}
	local_irq_save(flags);
	gup_fast_pgd_range(start, end, gup_flags, pages, &nr_pinned);
	local_irq_restore(flags);
	if ((gup_flags & FOLL_PIN) && read_seqcount_retry(&current->mm->write_protect_seq, seq)) {
		unpin_user_pages(pages, (unsigned long)nr_pinned);
		return 0;
	}
	return (unsigned long)nr_pinned;
}

} // namespace

int gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			     struct page **pages)
{
	unsigned long len, end;
	unsigned long nr_pinned;
	int locked = 0;
	long ret;

	if (WARN_ON_ONCE(gup_flags & ~FAST_GUP_FLAGS))
		return -EINVAL;
	if (!current->mm)
		return -EFAULT;
	if (gup_flags & FOLL_PIN)
		set_bit(MMF_HAS_PINNED, &current->mm->flags);

	start &= PAGE_MASK;
	len = nr_pages << PAGE_SHIFT;
	if (__builtin_add_overflow(start, len, &end))
		return -EOVERFLOW;
	if (end > task_size_max())
		return -EFAULT;
	if (unlikely(!access_ok((void __user *)start, len)))
		return -EFAULT;
	if (!nr_pages)
		return 0;

	nr_pinned = gup_fast(start, end, gup_flags, pages);
	if (nr_pinned == nr_pages || (gup_flags & FOLL_FAST_ONLY))
		return (int)nr_pinned;

	start += nr_pinned << PAGE_SHIFT;
	pages += nr_pinned;
	ret = __gup_longterm_locked(current->mm, start, nr_pages - nr_pinned, pages, &locked,
				      gup_flags | FOLL_TOUCH | FOLL_UNLOCKABLE);
	if (ret < 0) {
		/* What the fast walk got is the caller's to release. */
		if (nr_pinned)
			return (int)nr_pinned;
		return (int)ret;
	}
	return (int)(ret + (long)nr_pinned);
}

extern "C" {

struct folio *try_get_folio(struct page *page, int refs) { return try_get_folio_refs(page, refs); }

struct folio *try_grab_folio_fast(struct page *page, int refs, unsigned int flags)
{
	if (WARN_ON_ONCE((flags & (FOLL_GET | FOLL_PIN)) == 0))
		return nullptr;
	if (flags & FOLL_GET)
		return try_get_folio(page, refs);
	/* The zero page is never pinned. */
	if (is_zero_pfn(page_to_pfn(page)))
		return page_folio(page);
	struct folio *folio = try_get_folio(page, refs);
	if (!folio)
		return nullptr;
	if (unlikely((flags & FOLL_LONGTERM) && !folio_is_longterm_pinnable(folio))) {
		gup_put_folio(folio, refs, FOLL_GET);
		return nullptr;
	}
	if (folio_test_large(folio))
		atomic_add(refs, &folio->_pincount);
	else
		folio_ref_add(folio, refs * (GUP_PIN_COUNTING_BIAS - 1));
	/* Pairs with the barrier of the unmap code. */
	smp_mb();
	mod_node_page_state(folio_pgdat(folio), NR_FOLL_PIN_ACQUIRED, refs);
	return folio;
}

bool gup_fast_folio_allowed(struct folio *folio, unsigned int flags)
{
	bool reject_file_backed = (flags & (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE)) == (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE);
	/* Until secret memory: no folio is secret, so only the file test
	 * can apply. */
	if (!reject_file_backed)
		return true;
	if (WARN_ON_ONCE((READ_ONCE(folio->page.page_type) >> 24) == PGTY_slab))
		return false;
	if (folio_test_hugetlb(folio))
		return true;
	unsigned long mapping_flags = (unsigned long)READ_ONCE(folio->mapping);
	if (!mapping_flags)
		return false;
	if (mapping_flags & PAGE_MAPPING_FLAGS)
		return mapping_flags & PAGE_MAPPING_ANON;
	return shmem_mapping(reinterpret_cast<struct address_space *>(mapping_flags));
}

void gup_fast_undo_dev_pagemap(int *nr, int nr_start, unsigned int flags, struct page **pages)
{
	while ((*nr) - nr_start) {
		struct folio *folio = page_folio(pages[--(*nr)]);
		folio_clear_referenced(folio);
		gup_put_folio(folio, 1, flags);
	}
}

bool gup_fast_devmap_leaf(unsigned long pfn, unsigned long addr, unsigned long end, unsigned int flags,
			  struct page **pages, int *nr)
{
	/* Until device memory: no frame has a device-memory map, so a
	 * device-map leaf is never taken by the fast walk. */
	return false;
}

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	unsigned long start = (unsigned long)uaddr, end;
	struct mm_struct *mm = current->mm;
	bool unlocked = false;

	if (unlikely(size == 0))
		return 0;
	end = PAGE_ALIGN(start + size);
	if (end < start || !mm)
		return size;
	mmap_read_lock(mm);
	do {
		if (fixup_user_fault(mm, start, FAULT_FLAG_WRITE, &unlocked))
			break;
		start = (start + PAGE_SIZE) & PAGE_MASK;
	} while (start != end);
	mmap_read_unlock(mm);
	if (size > start - (unsigned long)uaddr)
		return size - (start - (unsigned long)uaddr);
	return 0;
}

} // extern "C"
