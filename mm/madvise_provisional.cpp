// Stand-ins for the services memory advice calls in subsystems that do not
// exist yet, each a weak definition that the real one replaces. Each keeps
// only the behaviour that holds while the rest of its subsystem is absent:
//
//  - LRU lists, reclaim and swap (reclaim and swap code replace): no folio
//    is ever on an LRU list and there is no swap device, so nothing can be
//    isolated, deactivated, reclaimed or read back from swap; a lazily
//    freed folio stays mapped and keeps its data until reclaim exists.
//  - memory-failure handling (its own code replaces): there is none; the
//    injection calls fail with -ENXIO and drop the pin they were handed.
//  - splitting large folios (huge-page code replaces): no folio can be
//    split yet, so a partly covered large folio is left as it is.
//  - huge-page and same-page-merging control (their code replaces): only
//    the region flags change; no collapse thread or merging scanner runs,
//    so there is nothing to register with and nothing to unmerge, and a
//    synchronous collapse is refused.
//  - userfaultfd (its code replaces): no context asks for remove events.
//  - process file descriptors and mm_access (the process code replaces):
//    no file is a process descriptor yet; mm_access checks access like a
//    reading tracer would, without the exec lock that does not exist yet.
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/mm.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

#include "madvise.h"

extern "C" {

__weak bool folio_isolate_lru(struct folio *folio) { return false; }
__weak void folio_putback_lru(struct folio *folio) {}
__weak unsigned long reclaim_pages(struct list_head *folio_list) { return 0; }
__weak void free_swap_and_cache_nr(swp_entry_t entry, int nr) {}
__weak struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
					   unsigned long addr, struct swap_iocb **plug)
{
	return nullptr;
}
__weak void swap_read_unplug(struct swap_iocb *plug) {}

__weak int memory_failure(unsigned long pfn, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		put_page(pfn_to_page(pfn));
	return -ENXIO;
}

__weak int soft_offline_page(unsigned long pfn, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		put_page(pfn_to_page(pfn));
	return -ENXIO;
}

__weak int split_folio_to_list(struct folio *folio, struct list_head *list) { return -EBUSY; }

__weak int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice)
{
	if (advice == ADVICE_HUGEPAGE)
		*vm_flags = (*vm_flags & ~VM_NOHUGEPAGE) | VM_HUGEPAGE;
	else if (advice == ADVICE_NOHUGEPAGE)
		*vm_flags = (*vm_flags & ~VM_HUGEPAGE) | VM_NOHUGEPAGE;
	return 0;
}

__weak int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			    unsigned long end)
{
	*prev = vma;
	return -EINVAL;
}

__weak int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		       unsigned long *vm_flags)
{
	constexpr unsigned long incompatible = VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO | VM_DONTEXPAND |
					       VM_HUGETLB | VM_MIXEDMAP | VM_DROPPABLE;

	if (advice == ADVICE_MERGEABLE && !(*vm_flags & (VM_MERGEABLE | incompatible)))
		*vm_flags |= VM_MERGEABLE;
	else if (advice == ADVICE_UNMERGEABLE)
		*vm_flags &= ~VM_MERGEABLE;
	return 0;
}

__weak bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	return true;
}

__weak struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags) { return (struct task_struct *)ERR_PTR(-EBADF); }

__weak struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm = get_task_mm(task);

	if (!mm)
		return (struct mm_struct *)ERR_PTR(-ESRCH);
	if (mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		return (struct mm_struct *)ERR_PTR(-EACCES);
	}
	return mm;
}

} // extern "C"
