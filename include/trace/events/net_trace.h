/* The networking trace points: an event is a flag tested at its call
 * site and at most one probe (see <korvu/tracepoint.h>); the probe gets
 * the registration's data first, then the event's arguments. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>

template <typename... Args> static __always_inline void net_trace_call(struct tracepoint *tp, Args... args)
{
	if (unlikely(READ_ONCE(tp->enabled))) {
		void *probe = tracepoint_probe(tp);

		if (probe)
			((void (*)(void *, Args...))probe)(tp->data, args...);
	}
}
