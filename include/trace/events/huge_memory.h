/* The collapse machinery's trace events (trace system "huge_memory"): one
 * per anonymous range scanned, per anonymous collapse, per isolation, per
 * swap-in, per file range scanned and per file collapse. Defined in
 * mm/khugepaged_events.cpp. */
#ifndef TRACE_EVENTS_HUGE_MEMORY_ONCE_H
#define TRACE_EVENTS_HUGE_MEMORY_ONCE_H
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>

/* A result code's name, for every event that reports one. */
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
		{SCAN_COPY_MC, "copy_poisoned_page"}, {SCAN_PAGE_FILLED, "page_filled"}

/* A frame number, or all ones when there is no page. */
static inline unsigned long khugepaged_trace_pfn(const struct page *page)
{
	/* Zero cannot mark a missing page because it is itself a possible frame number, so all ones is
	   used; with 64-bit longs it prints as 0xffffffffffffffff. A page at frame 0x1234 gives
	   0x1234. The file events hold a folio and test it for null before taking its page member, so
	   a missing folio arrives here as a null page. Records keep this number rather than the page
	   pointer, so printing one later does not touch the page. */
	return page ? page_to_pfn(page) : ~0UL;
}

/* The name kept inline in the file's dentry: its last byte is always a
 * terminator, so the copy is bounded even against a rename. A longer
 * name lives outside the dentry and is shown empty rather than read
 * through a pointer a rename may free. */
static inline const char *khugepaged_trace_name(const struct file *file)
{
	/* The file is followed without a null test, so both file events need a real file with a
	   dentry. Holding the dentry in a local makes the name pointer and the inline array compared
	   below belong to the same dentry. */
	const struct dentry *dentry = file->f_path.dentry;
	/* A rename may change this pointer at the same time, so it is loaded exactly once and the
	   comparison works on one value. The loaded pointer is only compared, never followed, so it
	   does no harm if the name it points to has already been freed. */
	const unsigned char *name = READ_ONCE(dentry->d_name.name);
	/* Returns the dentry's own array rather than the loaded pointer, and copies nothing itself, so
	   the result is good only as long as the dentry is. A short name such as "data.bin" held in
	   the array makes the two addresses equal and is returned; a long name stored elsewhere makes
	   them differ and gives "". The result is never null, so callers can treat it as a string
	   without a test. */
	return name == dentry->d_iname ? (const char *)dentry->d_iname : "";
}
#endif

#if !defined(TRACE_EVENTS_HUGE_MEMORY_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_HUGE_MEMORY_H

#include <korvu/trace_event_define.h>

/* Each event's record is described once by such a list: F(type, name) for a plain field, S(name,
   source) for a string. A plain field needs a matching assignment in TP_ASSIGN, while a string
   names its source here, which is why the file events do not assign filename there. The lists sit
   outside the once-only guard around the helpers, since this part is read again when
   TRACE_EVENT_EMIT is defined; repeating a macro with identical text is allowed, but a second body
   for the helpers would not compile. */
#define MM_KHUGEPAGED_SCAN_PMD_FIELDS(F, A, S) \
	F(struct mm_struct *, mm)              \
	F(unsigned long, pfn)                  \
	F(bool, writable)                      \
	F(int, referenced)                     \
	F(int, none_or_zero)                   \
	F(int, status)                         \
	F(int, unmapped)

/* TP_ARGS must name the TP_PROTO parameters in the same order. The page is turned into a frame
   number when the record is filled, and the status stays an integer until printing, so a new
   result code also needs an entry in SCAN_STATUS_NAMES to show a name. For example, a null page
   with SCAN_PMD_NULL and zeros elsewhere prints, with 64-bit longs, scan_pfn=0xffffffffffffffff,
   writable=0, referenced=0, none_or_zero=0, status=pmd_null, unmapped=0. The mm is printed as an
   address and not followed, so it need not still exist by then. */
TRACE_EVENT_SINGLE("huge_memory", mm_khugepaged_scan_pmd,
		   TP_PROTO(struct mm_struct *mm, struct page *page, bool writable, int referenced, int none_or_zero,
			    int status, int unmapped),
		   TP_ARGS(mm, page, writable, referenced, none_or_zero, status, unmapped),
		   MM_KHUGEPAGED_SCAN_PMD_FIELDS,
		   TP_ASSIGN(__entry->mm = mm; __entry->pfn = khugepaged_trace_pfn(page); __entry->writable = writable;
			     __entry->referenced = referenced; __entry->none_or_zero = none_or_zero;
			     __entry->status = status; __entry->unmapped = unmapped;),
		   TP_PRINT("mm=%p, scan_pfn=0x%lx, writable=%d, referenced=%d, none_or_zero=%d, status=%s, unmapped=%d",
			    REC->mm, REC->pfn, REC->writable, REC->referenced, REC->none_or_zero,
			    __print_symbolic(REC->status, SCAN_STATUS_NAMES), REC->unmapped))

#define MM_COLLAPSE_HUGE_PAGE_FIELDS(F, A, S) \
	F(struct mm_struct *, mm)             \
	F(int, isolated)                      \
	F(int, status)

TRACE_EVENT_SINGLE("huge_memory", mm_collapse_huge_page, TP_PROTO(struct mm_struct *mm, int isolated, int status),
		   TP_ARGS(mm, isolated, status), MM_COLLAPSE_HUGE_PAGE_FIELDS,
		   TP_ASSIGN(__entry->mm = mm; __entry->isolated = isolated; __entry->status = status;),
		   TP_PRINT("mm=%p, isolated=%d, status=%s", REC->mm, REC->isolated,
			    __print_symbolic(REC->status, SCAN_STATUS_NAMES)))

#define MM_COLLAPSE_HUGE_PAGE_ISOLATE_FIELDS(F, A, S) \
	F(unsigned long, pfn)                         \
	F(int, none_or_zero)                          \
	F(int, referenced)                            \
	F(bool, writable)                             \
	F(int, status)

TRACE_EVENT_SINGLE("huge_memory", mm_collapse_huge_page_isolate,
		   TP_PROTO(struct page *page, int none_or_zero, int referenced, bool writable, int status),
		   TP_ARGS(page, none_or_zero, referenced, writable, status), MM_COLLAPSE_HUGE_PAGE_ISOLATE_FIELDS,
		   TP_ASSIGN(__entry->pfn = khugepaged_trace_pfn(page); __entry->none_or_zero = none_or_zero;
			     __entry->referenced = referenced; __entry->writable = writable; __entry->status = status;),
		   TP_PRINT("scan_pfn=0x%lx, none_or_zero=%d, referenced=%d, writable=%d, status=%s", REC->pfn,
			    REC->none_or_zero, REC->referenced, REC->writable,
			    __print_symbolic(REC->status, SCAN_STATUS_NAMES)))

#define MM_COLLAPSE_HUGE_PAGE_SWAPIN_FIELDS(F, A, S) \
	F(struct mm_struct *, mm)                    \
	F(int, swapped_in)                           \
	F(int, referenced)                           \
	F(int, ret)

TRACE_EVENT_SINGLE("huge_memory", mm_collapse_huge_page_swapin,
		   TP_PROTO(struct mm_struct *mm, int swapped_in, int referenced, int ret),
		   TP_ARGS(mm, swapped_in, referenced, ret), MM_COLLAPSE_HUGE_PAGE_SWAPIN_FIELDS,
		   TP_ASSIGN(__entry->mm = mm; __entry->swapped_in = swapped_in; __entry->referenced = referenced;
			     __entry->ret = ret;),
		   TP_PRINT("mm=%p, swapped_in=%d, referenced=%d, ret=%d", REC->mm, REC->swapped_in, REC->referenced,
			    REC->ret))

#define MM_KHUGEPAGED_SCAN_FILE_FIELDS(F, A, S) \
	F(struct mm_struct *, mm)               \
	F(unsigned long, pfn)                   \
	S(filename, khugepaged_trace_name(file)) \
	F(int, present)                         \
	F(int, swap)                            \
	F(int, result)

TRACE_EVENT_SINGLE("huge_memory", mm_khugepaged_scan_file,
		   TP_PROTO(struct mm_struct *mm, struct folio *folio, struct file *file, int present, int swap,
			    int result),
		   TP_ARGS(mm, folio, file, present, swap, result), MM_KHUGEPAGED_SCAN_FILE_FIELDS,
		   TP_ASSIGN(__entry->mm = mm; __entry->pfn = khugepaged_trace_pfn(folio ? &folio->page : nullptr);
			     __entry->present = present; __entry->swap = swap; __entry->result = result;),
		   TP_PRINT("mm=%p, scan_pfn=0x%lx, filename=%s, present=%d, swap=%d, result=%s", REC->mm, REC->pfn,
			    __get_str(filename), REC->present, REC->swap,
			    __print_symbolic(REC->result, SCAN_STATUS_NAMES)))

#define MM_KHUGEPAGED_COLLAPSE_FILE_FIELDS(F, A, S) \
	F(struct mm_struct *, mm)                   \
	F(unsigned long, hpfn)                      \
	F(unsigned long, index)                     \
	F(unsigned long, addr)                      \
	F(bool, is_shmem)                           \
	S(filename, khugepaged_trace_name(file))    \
	F(int, nr)                                  \
	F(int, result)

TRACE_EVENT_SINGLE("huge_memory", mm_khugepaged_collapse_file,
		   TP_PROTO(struct mm_struct *mm, struct folio *new_folio, pgoff_t index, unsigned long addr,
			    bool is_shmem, struct file *file, int nr, int result),
		   TP_ARGS(mm, new_folio, index, addr, is_shmem, file, nr, result), MM_KHUGEPAGED_COLLAPSE_FILE_FIELDS,
		   TP_ASSIGN(__entry->mm = mm;
			     __entry->hpfn = khugepaged_trace_pfn(new_folio ? &new_folio->page : nullptr);
			     __entry->index = index; __entry->addr = addr; __entry->is_shmem = is_shmem;
			     __entry->nr = nr; __entry->result = result;),
		   TP_PRINT("mm=%p, hpage_pfn=0x%lx, index=%ld, addr=%lx, is_shmem=%d, filename=%s, nr=%d, result=%s",
			    REC->mm, REC->hpfn, (long)REC->index, REC->addr, REC->is_shmem, __get_str(filename), REC->nr,
			    __print_symbolic(REC->result, SCAN_STATUS_NAMES)))

#endif
