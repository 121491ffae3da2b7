/* Trace events with one probe each (see <korvu/tracepoint.h>), declared and
 * defined from one description so that every event has the same pieces:
 * the tracepoint, the call that runs its probe, the registration calls and
 * the call-site test.
 *
 *   DECLARE_ONE_PROBE_EVENT(name, TP_PROTO(int a, void *b), TP_ARGS(a, b));
 *       in the event's header: name_probe_t, trace_name() and the rest;
 *   DEFINE_ONE_PROBE_EVENT(name, TP_PROTO(int a, void *b), TP_ARGS(a, b))
 *       in one source file.
 *
 * A probe is called as probe(data given at registration, arguments...). */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>

#ifndef TP_PROTO
#define TP_PROTO(...) __VA_ARGS__
#endif
#ifndef TP_ARGS
#define TP_ARGS(...) __VA_ARGS__
#endif

#define DECLARE_ONE_PROBE_EVENT(name, proto, args)                                              \
	typedef void (*name##_probe_t)(void *data, proto);                                      \
	extern "C" {                                                                            \
	extern struct tracepoint __tracepoint_##name;                                           \
	int __traceiter_##name(void *__data, proto);                                            \
	/* 0, or -EBUSY while another probe is registered. */                                   \
	int register_trace_##name(name##_probe_t probe, void *data);                            \
	void unregister_trace_##name(name##_probe_t probe, void *data);                         \
	}                                                                                       \
	/* The call site: a flag that stays clear while nobody listens. */                      \
	static __always_inline void trace_##name(proto)                                         \
	{                                                                                       \
		if (unlikely(READ_ONCE(__tracepoint_##name.enabled)))                           \
			__traceiter_##name(nullptr, args);                                      \
	}

#define DEFINE_ONE_PROBE_EVENT(name, proto, args)                                               \
	extern "C" {                                                                            \
	struct tracepoint __tracepoint_##name = TRACEPOINT_INIT(name);                          \
	int __traceiter_##name(void *__data, proto)                                             \
	{                                                                                       \
		auto probe = (name##_probe_t)tracepoint_probe(&__tracepoint_##name);            \
                                                                                                \
		if (probe)                                                                      \
			probe(__tracepoint_##name.data, args);                                  \
		return 0;                                                                       \
	}                                                                                       \
	int register_trace_##name(name##_probe_t probe, void *data)                             \
	{                                                                                       \
		return tracepoint_probe_register(&__tracepoint_##name, (void *)probe, data);    \
	}                                                                                       \
	void unregister_trace_##name(name##_probe_t probe, void *data)                          \
	{                                                                                       \
		tracepoint_probe_unregister(&__tracepoint_##name, (void *)probe, data);         \
	}                                                                                       \
	}
