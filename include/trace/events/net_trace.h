/* The networking trace points: tracepoints defined without a static call;
 * each probe gets its registration's data first, then the event's
 * arguments. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>

template <typename... Args> static __always_inline void net_trace_call(struct tracepoint *tp, Args... args)
{
	if (tracepoint_enabled(tp))
		tracepoint_call(tp, args...);
}
