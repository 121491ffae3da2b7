/* Compaction and page-isolation trace events (trace system "compaction").
 *
 * Until tracing: each event is an empty hook under its own name. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* Gives the compaction and page-isolation code trace calls that do nothing: a call type-checks its
   arguments, records nothing and returns nothing. The hooks share no state and need no order of
   calls among themselves. Argument expressions are still evaluated by the caller, so one with side
   effects keeps them. A zone is passed only by pointer and not followed, which is why a forward
   declaration is enough here. */
struct zone;

static __always_inline void trace_mm_compaction_isolate_migratepages(unsigned long start_pfn,
								     unsigned long end_pfn,
								     unsigned long nr_scanned,
								     unsigned long nr_taken)
{
}
static __always_inline void trace_mm_compaction_isolate_freepages(unsigned long start_pfn, unsigned long end_pfn,
								  unsigned long nr_scanned, unsigned long nr_taken)
{
}
static __always_inline void trace_mm_compaction_fast_isolate_freepages(unsigned long start_pfn,
								       unsigned long end_pfn,
								       unsigned long nr_scanned,
								       unsigned long nr_taken)
{
}
static __always_inline void trace_mm_compaction_migratepages(unsigned int nr_migratepages,
							     unsigned int nr_succeeded)
{
}
static __always_inline void trace_mm_compaction_begin(unsigned long zone_start, unsigned long migrate_pfn,
						      unsigned long free_pfn, unsigned long zone_end, bool sync)
{
}
/* Takes the same five arguments as the begin hook, in the same order, then the status. The four
   positions share one type, so the compiler accepts them swapped; keep the order zone_start,
   migrate_pfn, free_pfn, zone_end. */
static __always_inline void trace_mm_compaction_end(unsigned long zone_start, unsigned long migrate_pfn,
						    unsigned long free_pfn, unsigned long zone_end, bool sync,
						    int status)
{
}
static __always_inline void trace_mm_compaction_try_to_compact_pages(int order, gfp_t gfp_mask, int prio) {}
static __always_inline void trace_mm_compaction_finished(struct zone *zone, int order, int ret) {}
static __always_inline void trace_mm_compaction_suitable(struct zone *zone, int order, int ret) {}
static __always_inline void trace_mm_compaction_deferred(struct zone *zone, int order) {}
static __always_inline void trace_mm_compaction_defer_compaction(struct zone *zone, int order) {}
static __always_inline void trace_mm_compaction_defer_reset(struct zone *zone, int order) {}
static __always_inline void trace_mm_compaction_kcompactd_sleep(int nid) {}
static __always_inline void trace_mm_compaction_wakeup_kcompactd(int nid, int order, int highest_zoneidx) {}
static __always_inline void trace_mm_compaction_kcompactd_wake(int nid, int order, int highest_zoneidx) {}
static __always_inline void trace_test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn,
						      unsigned long fin_pfn)
{
}
/* The first five arguments are all unsigned long: the range, then the migrated, reclaimed and
   mapped counts. A mix-up among them compiles silently. */
static __always_inline void trace_mm_alloc_contig_migrate_range_info(unsigned long start, unsigned long end,
								     unsigned long nr_migrated,
								     unsigned long nr_reclaimed,
								     unsigned long nr_mapped, int migratetype)
{
}
