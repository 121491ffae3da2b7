// Batched TLB flushing and page freeing.
//
// A gather lives on one thread's stack for one zap. Pages whose entries
// were cleared are queued in batches (8 in the gather itself, then page-
// sized batches of 510) and freed only after a TLB flush covering the
// range; reverse-map removals of dirty file pages wait for that flush too.
// Page-table pages are queued like pages natively: the flush interrupts
// every CPU, and lock-free walkers run with interrupts off. Guests whose
// flush does not interrupt every CPU free tables after an RCU grace period
// (tlb_remove_table).
#include <arch/tlbflush.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/tlb.h>

extern "C" {

static bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch;

	/* Delayed removals must stay in the two batches tlb_flush_rmaps
	 * looks at. */
	if (tlb->delayed_rmap && tlb->active != &tlb->local)
		return false;
	batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	batch = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = nullptr;
	batch->nr = 0;
	batch->max = MAX_GATHER_BATCH;
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

static void tlb_flush_rmap_batch(struct mmu_gather_batch *batch, struct vm_area_struct *vma)
{
	for (unsigned int i = 0; i < batch->nr; i++) {
		struct encoded_page *enc = batch->encoded_pages[i];

		if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_DELAY_RMAP) {
			struct page *page = encoded_page_ptr(enc);
			unsigned int nr_pages = 1;

			if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
				nr_pages = (unsigned int)encoded_nr_pages(batch->encoded_pages[++i]);
			folio_remove_rmap_ptes(page_folio(page), page, (int)nr_pages, vma);
		} else if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_NR_PAGES_NEXT) {
			i++;
		}
	}
}

/* After the flush, before the page-table lock is dropped. */
void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	if (!tlb->delayed_rmap)
		return;
	tlb_flush_rmap_batch(&tlb->local, vma);
	if (tlb->active != &tlb->local)
		tlb_flush_rmap_batch(tlb->active, vma);
	tlb->delayed_rmap = 0;
}

/* Chunks of at most 512 folios; a page never leaves its count behind. */
#define MAX_NR_FOLIOS_PER_FREE 512

static void __tlb_batch_free_encoded_pages(struct mmu_gather_batch *batch)
{
	struct encoded_page **pages = batch->encoded_pages;
	unsigned int nr = batch->nr;

	while (nr) {
		unsigned int n = nr < MAX_NR_FOLIOS_PER_FREE ? nr : MAX_NR_FOLIOS_PER_FREE;

		if (n < nr && (encoded_page_flags(pages[n - 1]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT))
			n++;
		free_pages_and_swap_cache(pages, (int)n);
		pages += n;
		nr -= n;
		cond_resched();
	}
}

static void tlb_batch_pages_flush(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		__tlb_batch_free_encoded_pages(batch);
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

static void tlb_batch_list_free(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch, *next;

	for (batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_page((unsigned long)batch);
	}
	tlb->local.next = nullptr;
}

static bool __tlb_remove_folio_pages_size(struct mmu_gather *tlb, struct page *page, unsigned int nr_pages,
					  bool delay_rmap, int page_size)
{
	unsigned long flags = delay_rmap ? ENCODED_PAGE_BIT_DELAY_RMAP : 0;
	struct mmu_gather_batch *batch;

	batch = tlb->active;
	if (likely(nr_pages == 1)) {
		batch->encoded_pages[batch->nr++] = encode_page(page, flags);
	} else {
		flags |= ENCODED_PAGE_BIT_NR_PAGES_NEXT;
		batch->encoded_pages[batch->nr++] = encode_page(page, flags);
		batch->encoded_pages[batch->nr++] = encode_nr_pages(nr_pages);
	}
	if (delay_rmap)
		tlb->delayed_rmap = 1;
	/* Room for a page and its count must always remain. */
	if (batch->nr >= batch->max - 1) {
		if (!tlb_next_batch(tlb))
			return true;
		batch = tlb->active;
	}
	return false;
}

bool __tlb_remove_folio_pages(struct mmu_gather *tlb, struct page *page, unsigned int nr_pages, bool delay_rmap)
{
	return __tlb_remove_folio_pages_size(tlb, page, nr_pages, delay_rmap, PAGE_SIZE);
}

bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap, int page_size)
{
	return __tlb_remove_folio_pages_size(tlb, page, 1, delay_rmap, page_size);
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds ||
	      tlb->cleared_p4ds || tlb->unshared_tables))
		return;
	if (tlb->fullmm || tlb->need_flush_all) {
		flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, tlb_get_unmap_shift(tlb), tlb->freed_tables);
	} else if (tlb->end) {
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, tlb_get_unmap_shift(tlb), tlb->freed_tables);
	}
	__tlb_reset_range(tlb);
}

/* ---- tables freed after a grace period (para-virtual guests) ---- */

static void __tlb_remove_table_free(struct mmu_table_batch *batch)
{
	for (unsigned int i = 0; i < batch->nr; i++)
		free_page_and_swap_cache((struct page *)batch->tables[i]);
	free_page((unsigned long)batch);
}

static void tlb_remove_table_rcu(struct rcu_head *head)
{
	__tlb_remove_table_free(container_of(head, struct mmu_table_batch, rcu));
}

static void tlb_remove_table_smp_sync(void *arg) {}

/* After this returns no CPU is still inside a lock-free walk that began
 * before. */
void tlb_remove_table_sync_one(void) { smp_call_function_many(cpu_online_mask, tlb_remove_table_smp_sync, nullptr, true); }

static void tlb_table_flush(struct mmu_gather *tlb)
{
	struct mmu_table_batch **batch = &tlb->batch;

	if (*batch) {
		tlb_flush_mmu_tlbonly(tlb);
		call_rcu(&(*batch)->rcu, tlb_remove_table_rcu);
		*batch = nullptr;
	}
}

void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	struct mmu_table_batch **batch = &tlb->batch;

	if (*batch == nullptr) {
		*batch = (struct mmu_table_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
		if (*batch == nullptr) {
			tlb_flush_mmu_tlbonly(tlb);
			tlb_remove_table_sync_one();
			free_page_and_swap_cache((struct page *)table);
			return;
		}
		(*batch)->nr = 0;
	}
	(*batch)->tables[(*batch)->nr++] = table;
	if ((*batch)->nr == MAX_TABLE_BATCH)
		tlb_table_flush(tlb);
}

/* Natively a table page waits in the gather like any page. */
void native_tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	if (__tlb_remove_page_size(tlb, (struct page *)table, false, PAGE_SIZE))
		tlb_flush_mmu(tlb);
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_table_flush(tlb);
	tlb_batch_pages_flush(tlb);
}

static void __tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
	tlb->mm = mm;
	tlb->fullmm = fullmm;
	tlb->need_flush_all = 0;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->delayed_rmap = 0;
	tlb->batch = nullptr;
	tlb->fully_unshared_tables = 0;
	tlb->vma_exec = tlb->vma_huge = tlb->vma_pfn = 0;
	__tlb_reset_range(tlb);
	inc_tlb_flush_pending(tlb->mm);
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }

void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, true); }

void tlb_gather_mmu_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	tlb_gather_mmu(tlb, vma->vm_mm);
	tlb_update_vma_flags(tlb, vma);
}

void tlb_finish_mmu(struct mmu_gather *tlb)
{
	/* Another thread may have cleared entries in the same range without
	 * flushing yet: flush everything, paging structures included. */
	if (mm_tlb_flush_nested(tlb->mm)) {
		tlb->fullmm = 1;
		__tlb_reset_range(tlb);
		tlb->freed_tables = 1;
	}
	tlb_flush_mmu(tlb);
	tlb_batch_list_free(tlb);
	dec_tlb_flush_pending(tlb->mm);
}

} // extern "C"

static_assert(sizeof(((struct mmu_gather *)nullptr)->__pages) == MMU_GATHER_BUNDLE * sizeof(void *));
