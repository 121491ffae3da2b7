// NUMA hinting faults. Balancing turns a task's entries protection-none
// (frame kept, present bit clear); the next access lands here. The fault
// notes who touched the page from which node, lets the memory policy say
// whether the page sits on the wrong node, moves it if so, and in every
// case makes the entry accessible again.
//
// The decision and the restoration run under the PTE lock; the move runs
// without it, the folio isolated and referenced. A race (the entry
// changed, the table went) returns and the access repeats.
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* The processor and task bits of the folio's last hinting fault. Until
 * NUMA balancing: its memory-tiering mode keeps no access time in their
 * place for the folios of slower tiers. */
static int folio_last_cpupid(const struct folio *folio)
{
	return (int)((folio->flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}

/* Marks the faulting process among the region's recent accessors. */
static void vma_set_access_pid_bit(struct vm_area_struct *vma)
{
	unsigned int bit;

	if (!vma->numab_state)
		return;
	bit = ((u32)current->pid * 0x61c88647U) >> 26;
	if (!test_bit(bit, &vma->numab_state->pids_active[1]))
		__set_bit(bit, &vma->numab_state->pids_active[1]);
}

/* Makes one protection-none entry accessible, writable if allowed. Caller
 * holds the PTE lock. */
static void numa_rebuild_single_mapping(struct vm_fault *vmf, struct vm_area_struct *vma, unsigned long addr,
					pte_t *ptep, bool writable)
{
	/* Cleared first, so Accessed and Dirty set meanwhile are kept. */
	pte_t pte = ptep_get_and_clear(vma->vm_mm, addr, ptep);

	pte = pte_mkyoung(pte_modify(pte, vma->vm_page_prot));
	if (writable)
		pte = pte_mkwrite(pte, vma);
	set_pte_at(vma->vm_mm, addr, ptep, pte);
}

/* Every protection-none entry of the folio in this table and region.
 * Caller holds the PTE lock. */
static void numa_rebuild_large_mapping(struct vm_fault *vmf, struct vm_area_struct *vma, struct folio *folio,
				       pte_t fault_pte, bool ignore_writable, bool pte_write_upgrade)
{
	const long nr = (long)(pte_pfn(fault_pte) - folio_pfn(folio));
	const unsigned long addr_start = vmf->address - ((unsigned long)nr << PAGE_SHIFT);
	const unsigned long pt_start = ALIGN_DOWN(vmf->address, PMD_SIZE);
	const unsigned long start = max(max(addr_start, pt_start), vma->vm_start);
	const unsigned long end = min(min(addr_start + folio_size(folio), pt_start + PMD_SIZE), vma->vm_end);
	pte_t *ptep = vmf->pte - ((vmf->address - start) >> PAGE_SHIFT);

	for (unsigned long addr = start; addr != end; ptep++, addr += PAGE_SIZE) {
		pte_t ptent = ptep_get(ptep);
		bool writable = false;

		if (!pte_present(ptent) || !pte_protnone(ptent))
			continue;
		if (pfn_folio(pte_pfn(ptent)) != folio)
			continue;
		if (!ignore_writable) {
			ptent = pte_modify(ptent, vma->vm_page_prot);
			writable = pte_write(ptent);
			if (!writable && pte_write_upgrade && can_change_pte_writable(vma, addr, ptent))
				writable = true;
		}
		numa_rebuild_single_mapping(vmf, vma, addr, ptep, writable);
	}
}

extern "C" {

int numa_migrate_check(struct folio *folio, struct vm_fault *vmf, unsigned long addr, int *flags, bool writable,
		       int *last_cpupid)
{
	struct vm_area_struct *vma = vmf->vma;

	/* A read gives no sign of which tasks work together. */
	if (!writable)
		*flags |= NUMA_FAULT_NO_GROUP;
	if (folio_likely_mapped_shared(folio) && (vma->vm_flags & VM_SHARED))
		*flags |= NUMA_FAULT_SHARED;
	*last_cpupid = folio_last_cpupid(folio);
	vma_set_access_pid_bit(vma);

	count_vm_event(NUMA_HINT_FAULTS);
	count_memcg_events(folio_memcg(folio), NUMA_HINT_FAULTS, 1);
	if (folio_nid(folio) == numa_node_id()) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		*flags |= NUMA_FAULT_LOCAL;
	}
	return mpol_misplaced(folio, vmf, addr);
}

vm_fault_t do_numa_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	const bool pte_write_upgrade = vma_wants_manual_pte_write_upgrade(vma);
	bool writable, ignore_writable = false;
	int nid = NUMA_NO_NODE, target_nid, last_cpupid = -1, flags = 0;
	struct folio *folio;
	long nr_pages = 0;
	pte_t pte;

	spin_lock(vmf->ptl);
	if (unlikely(!pte_same(ptep_get(vmf->pte), vmf->orig_pte))) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}
	pte = pte_modify(vmf->orig_pte, vma->vm_page_prot);
	writable = pte_write(pte);
	if (!writable && pte_write_upgrade && can_change_pte_writable(vma, vmf->address, pte))
		writable = true;

	folio = vm_normal_folio(vma, vmf->address, pte);
	if (!folio || folio_is_zone_device(folio))
		goto out_map;

	nid = folio_nid(folio);
	nr_pages = folio_nr_pages(folio);
	target_nid = numa_migrate_check(folio, vmf, vmf->address, &flags, writable, &last_cpupid);
	if (target_nid == NUMA_NO_NODE)
		goto out_map;
	if (migrate_misplaced_folio_prepare(folio, vma, target_nid)) {
		flags |= NUMA_FAULT_MIGRATE_FAIL;
		goto out_map;
	}
	/* The isolation holds a reference across the move. */
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	if (!migrate_misplaced_folio(folio, target_nid)) {
		/* The move installed the new entries. */
		task_numa_fault(last_cpupid, target_nid, (int)nr_pages, flags | NUMA_FAULT_MIGRATED);
		return 0;
	}
	flags |= NUMA_FAULT_MIGRATE_FAIL;
	vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (unlikely(!vmf->pte))
		return 0;
	if (unlikely(!pte_same(ptep_get(vmf->pte), vmf->orig_pte))) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}
	/* Writability was decided before the lock was dropped: the next
	 * write faults and decides again. */
	ignore_writable = true;
out_map:
	if (folio && folio_test_large(folio))
		numa_rebuild_large_mapping(vmf, vma, folio, pte, ignore_writable, pte_write_upgrade);
	else
		numa_rebuild_single_mapping(vmf, vma, vmf->address, vmf->pte, writable && !ignore_writable);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	if (nid != NUMA_NO_NODE)
		task_numa_fault(last_cpupid, nid, (int)nr_pages, flags);
	return 0;
}

} // extern "C"
