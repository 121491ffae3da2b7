// The collapse machinery's trace events on the host: khugepaged calls
// their tracepoints, whose records and writers live in the image only
// (mm/khugepaged_events.cpp), so the host defines the bare tracepoints.
#include <trace/events/huge_memory.h>

DEFINE_TRACE(mm_khugepaged_scan_pmd,
	     TP_PROTO(struct mm_struct *mm, struct page *page, bool writable, int referenced, int none_or_zero,
		      int status, int unmapped),
	     TP_ARGS(mm, page, writable, referenced, none_or_zero, status, unmapped));
DEFINE_TRACE(mm_collapse_huge_page, TP_PROTO(struct mm_struct *mm, int isolated, int status),
	     TP_ARGS(mm, isolated, status));
DEFINE_TRACE(mm_collapse_huge_page_isolate,
	     TP_PROTO(struct page *page, int none_or_zero, int referenced, bool writable, int status),
	     TP_ARGS(page, none_or_zero, referenced, writable, status));
DEFINE_TRACE(mm_collapse_huge_page_swapin, TP_PROTO(struct mm_struct *mm, int swapped_in, int referenced, int ret),
	     TP_ARGS(mm, swapped_in, referenced, ret));
DEFINE_TRACE(mm_khugepaged_scan_file,
	     TP_PROTO(struct mm_struct *mm, struct folio *folio, struct file *file, int present, int swap, int result),
	     TP_ARGS(mm, folio, file, present, swap, result));
DEFINE_TRACE(mm_khugepaged_collapse_file,
	     TP_PROTO(struct mm_struct *mm, struct folio *new_folio, pgoff_t index, unsigned long addr, bool is_shmem,
		      struct file *file, int nr, int result),
	     TP_ARGS(mm, new_folio, index, addr, is_shmem, file, nr, result));
