/* Notifier-chain trace events (trace system "notifier"), all of one class,
 * notifier_info: a callback joined a chain (notifier_register), left it
 * (notifier_unregister) or is about to be called (notifier_run). Each
 * records the callback; the record layout and its text format are fixed
 * here for the tracing core to use. */
#pragma once

#include <korvu/tracepoint.h>

/* Text output: the callback's symbol. */
#define NOTIFIER_INFO_PRINT_FMT "%ps\n"

struct trace_event_raw_notifier_info {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
	void *cb;
	char __data[];
};

DECLARE_TRACE(notifier_register, TP_PROTO(void *cb), TP_ARGS(cb));
DECLARE_TRACE(notifier_unregister, TP_PROTO(void *cb), TP_ARGS(cb));
DECLARE_TRACE(notifier_run, TP_PROTO(void *cb), TP_ARGS(cb));
