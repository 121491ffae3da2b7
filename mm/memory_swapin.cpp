// The page fault on an entry naming a swap slot: find the page in the
// swap cache or read it (directly for a synchronous device whose slot has
// one user, through readahead otherwise), map it back, writable at once
// when it is provably this process's alone, and drop the slot reference.
//
// Until transparent huge pages: a swapped-in folio is one page.
#include <korvu/bug.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/oom.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>

/* Faults that found a slot being read directly by another task. */
static DECLARE_WAIT_QUEUE_HEAD(swapcache_wq);

/* A page read straight into a fresh folio, bypassing the swap cache. */
/* Null with *busy set when another task is reading the slot already. */
static struct folio *swapin_direct(struct vm_fault *vmf, swp_entry_t entry, bool *claimed, bool *busy)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio = vma_alloc_folio_noprof(GFP_HIGHUSER_MOVABLE, 0, vma, vmf->address);

	if (!folio)
		return nullptr;
	if (mem_cgroup_swapin_charge_folio(folio, vma->vm_mm, GFP_KERNEL, entry)) {
		folio_put(folio);
		return nullptr;
	}
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);
	/* Another task reads the slot: let it finish, the access repeats. */
	if (swapcache_prepare(entry, 1)) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&swapcache_wq, &wait, TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
		finish_wait(&swapcache_wq, &wait);
		folio_unlock(folio);
		folio_put(folio);
		*busy = true;
		return nullptr;
	}
	*claimed = true;
	mem_cgroup_swapin_uncharge_swap(entry, 1);
	void *shadow = get_shadow_from_swap_cache(entry);
	if (shadow)
		workingset_refault(folio, shadow);
	folio_add_lru(folio);
	/* The read finds the slot through the folio's entry. */
	folio->swap = entry;
	swap_read_folio(folio, nullptr);
	folio->swap.val = 0;
	return folio;
}

extern "C" vm_fault_t do_swap_page_entry(struct vm_fault *vmf, swp_entry_t entry)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct folio *swapcache = nullptr, *folio;
	struct swap_info_struct *si;
	struct page *page;
	bool claimed = false, exclusive;
	vm_fault_t ret = 0;
	rmap_t rmap_flags = RMAP_NONE;
	pte_t pte;

	si = get_swap_device(entry);
	if (unlikely(!si))
		return 0; /* swapoff has mapped the page meanwhile */

	folio = swap_cache_get_folio(entry, vma, vmf->address);
	if (folio)
		swapcache = folio;
	if (!folio) {
		if ((si->flags & SWP_SYNCHRONOUS_IO) && __swap_count(entry) == 1) {
			bool busy = false;
			folio = swapin_direct(vmf, entry, &claimed, &busy);
			if (busy)
				goto out;
		} else {
			folio = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf);
			swapcache = folio;
		}
		if (!folio) {
			/* Freed by somebody else, or no memory to read it. */
			vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
			if (likely(vmf->pte && pte_same(ptep_get(vmf->pte), vmf->orig_pte)))
				ret = VM_FAULT_OOM;
			if (vmf->pte)
				pte_unmap_unlock(vmf->pte, vmf->ptl);
			goto out;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	page = &folio->page;
	if (PageHWPoison(page)) {
		ret = VM_FAULT_HWPOISON;
		goto out_release;
	}

	{
		const vm_fault_t lret = folio_lock_or_retry(folio, vmf);
		if (lret) {
			ret |= lret;
			goto out_release;
		}
	}
	if (swapcache) {
		/* It left the cache, or its slot was reused, during the sleep. */
		if (unlikely(!folio_test_swapcache(folio) || folio->swap.val != entry.val))
			goto out_page;
		if ((vmf->flags & FAULT_FLAG_WRITE) && !folio_test_ksm(folio) && !folio_test_lru(folio))
			lru_add_drain();
	}

	__folio_throttle_swaprate(folio, GFP_KERNEL);
	vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (unlikely(!vmf->pte || !pte_same(ptep_get(vmf->pte), vmf->orig_pte)))
		goto out_nomap;
	if (unlikely(!folio_test_uptodate(folio))) {
		ret = VM_FAULT_SIGBUS;
		goto out_nomap;
	}

	exclusive = pte_swp_exclusive(vmf->orig_pte) || folio != swapcache;
	/* Being written to a device that needs stable pages: not yet. */
	if (exclusive && folio_test_writeback(folio) && (si->flags & SWP_STABLE_WRITES))
		exclusive = false;

	swap_free_nr(entry, 1);
	if (swapcache && (mem_cgroup_swap_full(folio) || (vma->vm_flags & VM_LOCKED) || PageMlocked(&folio->page) ||
			  ((vmf->flags & FAULT_FLAG_WRITE) && !folio_test_ksm(folio) && folio_ref_count(folio) == 2)))
		folio_free_swap(folio);

	add_mm_counter(mm, MM_ANONPAGES, 1);
	add_mm_counter(mm, MM_SWAPENTS, -1);
	pte = mk_pte(page, vma->vm_page_prot);
	if (pte_swp_soft_dirty(vmf->orig_pte))
		pte = pte_mksoft_dirty(pte);
	if (pte_swp_uffd_wp(vmf->orig_pte))
		pte = pte_mkuffd_wp(pte);
	if (!folio_test_ksm(folio) && (exclusive || folio_ref_count(folio) == 1)) {
		if ((vma->vm_flags & VM_WRITE) && !pte_swp_uffd_wp(vmf->orig_pte) &&
		    ((vma->vm_flags & VM_SOFTDIRTY) || pte_soft_dirty(pte))) {
			pte = pte_mkwrite(pte, vma);
			if (vmf->flags & FAULT_FLAG_WRITE) {
				pte = pte_mkdirty(pte);
				vmf->flags &= ~FAULT_FLAG_WRITE;
			}
		}
		rmap_flags |= RMAP_EXCLUSIVE;
	}
	vmf->orig_pte = pte;

	if (!folio_test_anon(folio)) {
		/* A fresh direct read becomes a new anonymous folio. */
		folio_add_new_anon_rmap(folio, vma, vmf->address, rmap_flags);
	} else {
		folio_add_anon_rmap_ptes(folio, page, 1, vma, vmf->address, rmap_flags);
	}
	set_pte_at(mm, vmf->address, vmf->pte, pte);
	folio_unlock(folio);

	if (vmf->flags & FAULT_FLAG_WRITE) {
		const vm_fault_t wret = do_wp_page(vmf);
		if (wret & VM_FAULT_ERROR)
			ret = wret & VM_FAULT_ERROR;
		else
			ret |= wret;
		goto out;
	}
	pte_unmap_unlock(vmf->pte, vmf->ptl);
out:
	if (claimed) {
		swapcache_clear(si, entry, 1);
		if (waitqueue_active(&swapcache_wq))
			wake_up(&swapcache_wq);
	}
	put_swap_device(si);
	return ret;
out_nomap:
	if (vmf->pte)
		pte_unmap_unlock(vmf->pte, vmf->ptl);
out_page:
	folio_unlock(folio);
out_release:
	folio_put(folio);
	goto out;
}
