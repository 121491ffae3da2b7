/* Memory trace events (trace system "kmem"): the resident-set counters of
 * address spaces.
 *
 * Until tracing: each event is an empty hook under its own name; the text format and the counter names are
 * fixed here for it. */
#pragma once

#include <korvu/compiler.h>

struct mm_struct;

/* Record: mm_id (hashed address-space pointer), curr (the current task's
 * own, for a user task), member, size in bytes (negative sums as 0). */
#define RSS_STAT_PRINT_FMT "mm_id=%u curr=%d type=%s size=%ldB"
#define RSS_STAT_MEMBER_NAMES \
	{0, "MM_FILEPAGES"}, {1, "MM_ANONPAGES"}, {2, "MM_SWAPENTS"}, { 3, "MM_SHMEMPAGES" }

static __always_inline void trace_rss_stat(struct mm_struct *mm, int member) {}
