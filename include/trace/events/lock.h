/* Lock-contention trace events (trace system "lock").
 *
 * contention_begin reports a lock whose acquire has to wait (with flags
 * saying which kind of lock and how it waits), contention_end the end of
 * that wait (0 or the acquire's error). The record layouts and their text
 * formats are fixed here for the tracing core to use. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

/* Flags of contention_begin. */
#define LCB_F_SPIN (1U << 0)
#define LCB_F_READ (1U << 1)
#define LCB_F_WRITE (1U << 2)
#define LCB_F_RT (1U << 3)
#define LCB_F_PERCPU (1U << 4)
#define LCB_F_MUTEX (1U << 5)

/* Text output; the flags print as the names below joined by '|'. */
#define CONTENTION_BEGIN_PRINT_FMT "%p (flags=%s)\n"
#define CONTENTION_END_PRINT_FMT "%p (ret=%d)\n"
#define LCB_F_NAMES                                                                                   \
	{LCB_F_SPIN, "SPIN"}, {LCB_F_READ, "READ"}, {LCB_F_WRITE, "WRITE"}, {LCB_F_RT, "RT"},        \
		{LCB_F_PERCPU, "PERCPU"}, { LCB_F_MUTEX, "MUTEX" }

struct trace_event_raw_contention_begin {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
	void *lock_addr;
	unsigned int flags;
	char __data[];
};

struct trace_event_raw_contention_end {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
	void *lock_addr;
	int ret;
	char __data[];
};

typedef void (*contention_begin_probe_t)(void *data, void *lock, unsigned int flags);
typedef void (*contention_end_probe_t)(void *data, void *lock, int ret);

extern "C" {
extern struct tracepoint __tracepoint_contention_begin;
extern struct tracepoint __tracepoint_contention_end;

int __traceiter_contention_begin(void *data, void *lock, unsigned int flags);
int __traceiter_contention_end(void *data, void *lock, int ret);
void __probestub_contention_begin(void *data, void *lock, unsigned int flags);
void __probestub_contention_end(void *data, void *lock, int ret);

/* 0, or -EBUSY while another probe is registered. */
int register_trace_contention_begin(contention_begin_probe_t probe, void *data);
int register_trace_contention_end(contention_end_probe_t probe, void *data);
void unregister_trace_contention_begin(contention_begin_probe_t probe, void *data);
void unregister_trace_contention_end(contention_end_probe_t probe, void *data);
}

/* Call sites: a test of a flag that stays clear while nobody listens. */
static __always_inline void trace_contention_begin(void *lock, unsigned int flags)
{
	if (tracepoint_enabled(&__tracepoint_contention_begin))
		__traceiter_contention_begin(nullptr, lock, flags);
}

static __always_inline void trace_contention_end(void *lock, int ret)
{
	if (tracepoint_enabled(&__tracepoint_contention_end))
		__traceiter_contention_end(nullptr, lock, ret);
}
