/* Memory advice inside mm: the page walkers that act on single entries
 * (madvise_walkers.cpp) and the services of neighbouring subsystems that
 * the advice code calls; those not built yet are stand-ins in
 * madvise_provisional.cpp. */
#pragma once

#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/pagewalk.h>
#include <korvu/swap.h>
#include <korvu/tlb.h>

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

/* Reclaim and swap. */
bool folio_isolate_lru(struct folio *folio);
void folio_putback_lru(struct folio *folio);
unsigned long reclaim_pages(struct list_head *folio_list);
void free_swap_and_cache_nr(swp_entry_t entry, int nr);
struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				    unsigned long addr, struct swap_iocb **plug);
void swap_read_unplug(struct swap_iocb *plug);
int memory_failure(unsigned long pfn, int flags);
int soft_offline_page(unsigned long pfn, int flags);

/* Huge pages and same-page merging. */
int split_folio_to_list(struct folio *folio, struct list_head *list);
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end);
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);

/* userfaultfd: false when the lock was dropped to deliver a remove event. */
bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end);

/* Processes. */
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
}

/* Flags of memory_failure and soft_offline_page. */
#define MF_COUNT_INCREASED 0x01
#define MF_ACTION_REQUIRED 0x02
#define MF_SW_SIMULATED 0x20
