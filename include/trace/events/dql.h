/* Trace events of dynamic queue limits (trace system "dql"). */
#pragma once

#include <korvu/tracepoint.h>
#include <korvu/types.h>

/* Text output: the threshold, the stall's length, the last check, the
 * history's head and the time of the check, then the four history words. */
#define DQL_STALL_DETECTED_PRINT_FMT \
	"thrs=%u len=%lu last_reap=%lu hist_head=%lu now=%lu hist=%016lx %016lx %016lx %016lx"

DECLARE_TRACE(dql_stall_detected,
	      TP_PROTO(unsigned short thrs, unsigned int len, unsigned long last_reap, unsigned long hist_head,
		       unsigned long now, unsigned long *hist),
	      TP_ARGS(thrs, len, last_reap, hist_head, now, hist));
