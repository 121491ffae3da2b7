/* The collapse machinery's trace events (trace system "huge_memory"): one
 * per anonymous range scanned, per anonymous collapse, per isolation, per
 * swap-in, per file range scanned and per file collapse.
 *
 * Until the trace-event framework has event files: each event is an empty
 * hook under its own name; the text formats and the result names are
 * fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/huge_mm.h>

#define SCAN_STATUS_NAMES                                                                                   \
	{SCAN_FAIL, "failed"}, {SCAN_SUCCEED, "succeeded"}, {SCAN_PMD_NULL, "pmd_null"},                         \
		{SCAN_PMD_NONE, "pmd_none"}, {SCAN_PMD_MAPPED, "page_pmd_mapped"},                               \
		{SCAN_EXCEED_NONE_PTE, "exceed_none_pte"}, {SCAN_EXCEED_SWAP_PTE, "exceed_swap_pte"},             \
		{SCAN_EXCEED_SHARED_PTE, "exceed_shared_pte"}, {SCAN_PTE_NON_PRESENT, "pte_non_present"},         \
		{SCAN_PTE_UFFD_WP, "pte_uffd_wp"}, {SCAN_PTE_MAPPED_HUGEPAGE, "pte_mapped_hugepage"},             \
		{SCAN_PAGE_RO, "no_writable_page"}, {SCAN_LACK_REFERENCED_PAGE, "lack_referenced_page"},          \
		{SCAN_PAGE_NULL, "page_null"}, {SCAN_SCAN_ABORT, "scan_aborted"},                                 \
		{SCAN_PAGE_COUNT, "not_suitable_page_count"}, {SCAN_PAGE_LRU, "page_not_in_lru"},                 \
		{SCAN_PAGE_LOCK, "page_locked"}, {SCAN_PAGE_ANON, "page_not_anon"},                               \
		{SCAN_PAGE_COMPOUND, "page_compound"}, {SCAN_ANY_PROCESS, "no_process_for_page"},                 \
		{SCAN_VMA_NULL, "vma_null"}, {SCAN_VMA_CHECK, "vma_check_failed"},                                \
		{SCAN_ADDRESS_RANGE, "not_suitable_address_range"},                                               \
		{SCAN_DEL_PAGE_LRU, "could_not_delete_page_from_lru"},                                            \
		{SCAN_ALLOC_HUGE_PAGE_FAIL, "alloc_huge_page_failed"},                                            \
		{SCAN_CGROUP_CHARGE_FAIL, "ccgroup_charge_failed"}, {SCAN_TRUNCATED, "truncated"},                \
		{SCAN_PAGE_HAS_PRIVATE, "page_has_private"}, {SCAN_STORE_FAILED, "store_failed"},                 \
		{SCAN_COPY_MC, "copy_poisoned_page"}, {                                                           \
		SCAN_PAGE_FILLED, "page_filled"                                                                   \
	}

#define MM_KHUGEPAGED_SCAN_PMD_PRINT_FMT \
	"mm=%p, scan_pfn=0x%lx, writable=%d, referenced=%d, none_or_zero=%d, status=%s, unmapped=%d"
#define MM_COLLAPSE_HUGE_PAGE_PRINT_FMT "mm=%p, isolated=%d, status=%s"
#define MM_COLLAPSE_HUGE_PAGE_ISOLATE_PRINT_FMT "scan_pfn=0x%lx, none_or_zero=%d, referenced=%d, writable=%d, status=%s"
#define MM_COLLAPSE_HUGE_PAGE_SWAPIN_PRINT_FMT "mm=%p, swapped_in=%d, referenced=%d, ret=%d"
#define MM_KHUGEPAGED_SCAN_FILE_PRINT_FMT "mm=%p, scan_pfn=0x%lx, filename=%s, present=%d, swap=%d, result=%s"
#define MM_KHUGEPAGED_COLLAPSE_FILE_PRINT_FMT \
	"mm=%p, hpage_pfn=0x%lx, index=%ld, addr=%lx, is_shmem=%d, filename=%s, nr=%d, result=%s"

struct file;

static __always_inline void trace_mm_khugepaged_scan_pmd(struct mm_struct *mm, struct page *page, bool writable,
							 int referenced, int none_or_zero, int status, int unmapped)
{
}
static __always_inline void trace_mm_collapse_huge_page(struct mm_struct *mm, int isolated, int status) {}
static __always_inline void trace_mm_collapse_huge_page_isolate(struct page *page, int none_or_zero, int referenced,
								bool writable, int status)
{
}
static __always_inline void trace_mm_collapse_huge_page_swapin(struct mm_struct *mm, int swapped_in, int referenced,
							       int ret)
{
}
static __always_inline void trace_mm_khugepaged_scan_file(struct mm_struct *mm, struct folio *folio,
							  struct file *file, int present, int swap, int result)
{
}
static __always_inline void trace_mm_khugepaged_collapse_file(struct mm_struct *mm, struct folio *new_folio,
							      pgoff_t index, unsigned long addr, bool is_shmem,
							      struct file *file, int nr, int result)
{
}
