/* Memory advice inside mm: the page walkers that act on single entries
 * (madvise_walkers.cpp), and the owners' headers of the neighbouring
 * subsystems the advice code calls. */
#pragma once

#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/pagewalk.h>
#include <korvu/swap.h>
#include <korvu/tlb.h>
#include <korvu/huge_mm.h>
#include <korvu/ksm.h>
#include <korvu/memory-failure.h>
#include <korvu/pid.h>
#include <korvu/swap.h>
#include <korvu/userfaultfd_k.h>

struct task_struct;
struct swap_iocb;

/* Private data of the reclaim-hint walker. */
struct madvise_walk_private {
	struct mmu_gather *tlb;
	/* Reclaim the pages now instead of only deactivating them. */
	bool pageout;
};

extern "C" {
extern const struct mm_walk_ops cold_walk_ops;
extern const struct mm_walk_ops madvise_free_walk_ops;
extern const struct mm_walk_ops swapin_walk_ops;

bool madvise_dontneed_free_valid_vma(struct vm_area_struct *vma, unsigned long start, unsigned long *end,
				     int behavior);
/* Whether page-out may act on the file pages of a region: the caller owns
 * its file or may open it for writing. */
bool can_do_file_pageout(struct vm_area_struct *vma);

/* The seal check of the sealing code. */
bool can_modify_vma_madv(struct vm_area_struct *vma, int behavior);
}
