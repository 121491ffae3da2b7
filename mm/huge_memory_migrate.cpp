/*
 * Migration of a PMD-mapped huge folio with its mappings kept whole.
 *
 * The migration walker replaces each huge PMD of the folio by one PMD
 * migration entry for the head page's frame, and after the copy replaces
 * each such entry by a huge PMD of the destination. The entry records the
 * rights (writable, readable-exclusive or readable type), the accessed and
 * dirty state where the swap offset has room for them
 * (swap_migration_ad_supported), and the soft-dirty and userfaultfd
 * write-protect marks in their swap positions.
 *
 * Both steps run under the PMD lock taken by the reverse-map walk, with
 * the folio locked by migration.
 */
#include <korvu/huge_mm.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/swapops.h>
#include <korvu/writeback.h>
#include <trace/events/thp.h>

extern "C" {

int set_pmd_migration_entry(struct page_vma_mapped_walk *pvmw, struct page *page)
{
	struct folio *folio = page_folio(page);
	struct vm_area_struct *vma = pvmw->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address = pvmw->address;
	bool anon_exclusive;
	swp_entry_t entry;
	pmd_t pmdval, pmdswp;

	if (!(pvmw->pmd && !pvmw->pte))
		return 0;

	/* Invalidated first: the accessed and dirty bits are final, and a
	 * pin taken from now on finds no present entry. */
	pmdval = pmdp_invalidate(vma, address, pvmw->pmd);

	anon_exclusive = folio_test_anon(folio) && PageAnonExclusive(page);
	if (anon_exclusive) {
		/* Orders the invalidation before the pin count, against
		 * lock-free GUP, which pins first and then reads the entry. */
		smp_mb();
		if (atomic_read(&folio->_pincount) > 0) {
			set_pmd_at(mm, address, pvmw->pmd, pmdval);
			return -EBUSY;
		}
		ClearPageAnonExclusive(page);
	}

	if (pmd_dirty(pmdval))
		folio_mark_dirty(folio);
	entry = make_migration_entry_as(page_to_pfn(page), pmd_write(pmdval), anon_exclusive, pmd_young(pmdval),
					pmd_dirty(pmdval));
	pmdswp = swp_entry_to_pmd(entry);
	if (pmd_val(pmdval) & _PAGE_SOFT_DIRTY)
		pmdswp = pmd_swp_mksoft_dirty(pmdswp);
	if (pmd_val(pmdval) & _PAGE_UFFD_WP)
		pmdswp = pmd_swp_mkuffd_wp(pmdswp);
	set_pmd_at(mm, address, pvmw->pmd, pmdswp);
	folio_remove_rmap_pmd(folio, page, vma);
	folio_put(folio);
	trace_set_migration_pmd(address, pmd_val(pmdswp));
	return 0;
}

void remove_migration_pmd(struct page_vma_mapped_walk *pvmw, struct page *new_page)
{
	struct folio *folio = page_folio(new_page);
	struct vm_area_struct *vma = pvmw->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address = pvmw->address;
	unsigned long haddr = address & HPAGE_PMD_MASK;
	swp_entry_t entry;
	pmd_t pmde;

	if (!(pvmw->pmd && !pvmw->pte))
		return;

	entry = pmd_to_swp_entry(*pvmw->pmd);
	folio_get(folio);
	pmde = pmd_mkhuge(pfn_pmd(page_to_pfn(new_page), vma->vm_page_prot));
	if (pmd_swp_soft_dirty(*pvmw->pmd))
		pmde = pmd_set_flags(pmde, _PAGE_SOFT_DIRTY);
	if (is_writable_migration_entry(entry))
		pmde = pmd_mkwrite(pmde, vma);
	if (pmd_swp_uffd_wp(*pvmw->pmd))
		pmde = pmd_wrprotect(pmd_set_flags(pmde, _PAGE_UFFD_WP));
	/* Without room for the bits in the entry, the restored mapping is
	 * old and clean: the folio's own dirty flag keeps the data safe. */
	if (!is_migration_entry_young(entry))
		pmde = pmd_mkold(pmde);
	if (folio_test_dirty(folio) && is_migration_entry_dirty(entry))
		pmde = pmd_mkdirty(pmde);

	if (folio_test_anon(folio)) {
		rmap_t rmap_flags = RMAP_NONE;

		if (!is_readable_migration_entry(entry))
			rmap_flags |= RMAP_EXCLUSIVE;
		folio_add_anon_rmap_pmd(folio, new_page, vma, haddr, rmap_flags);
	} else {
		folio_add_file_rmap_pmd(folio, new_page, vma);
	}
	/* The entry was not present: no TLB holds it. */
	set_pmd_at(mm, haddr, pvmw->pmd, pmde);
	trace_remove_migration_pmd(address, pmd_val(pmde));
}

} // extern "C"
