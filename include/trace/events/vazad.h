/* Access-monitor trace events (trace system "vazad").
 *
 * Until tracing: each event is an empty hook under its own name; the text formats are fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct vazad_region;

#define VAZAD_AGGREGATED_PRINT_FMT "target_id=%lu nr_regions=%u %lu-%lu: %u %u"
#define DAMOS_BEFORE_APPLY_PRINT_FMT "ctx_idx=%u scheme_idx=%u target_idx=%lu nr_regions=%u %lu-%lu: %u %u"

static __always_inline void trace_vazad_aggregated(unsigned int target_id, struct vazad_region *r,
						    unsigned int nr_regions)
{
}
static __always_inline bool trace_damos_before_apply_enabled(void) { return false; }
static __always_inline void trace_damos_before_apply(unsigned int context_idx, unsigned int scheme_idx,
						      unsigned int target_idx, struct vazad_region *r,
						      unsigned int nr_regions)
{
}
