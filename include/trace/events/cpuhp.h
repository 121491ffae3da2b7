/* Processor hot-plug trace events (trace system "cpuhp"): a state's
 * callback is entered (cpuhp_enter; cpuhp_multi_enter for one instance of
 * a multi-instance state, whose node the probe sees but the record does
 * not keep) and has returned (cpuhp_exit, with the processor's state at
 * that moment). They fire only on an online processor. The record layouts
 * and their text formats are fixed here for the tracing core to use. */
#pragma once

#include <korvu/tracepoint.h>

struct hlist_node;

#define CPUHP_ENTER_PRINT_FMT "cpu: %04u target: %3d step: %3d (%ps)"
#define CPUHP_EXIT_PRINT_FMT " cpu: %04u  state: %3d step: %3d ret: %d"

/* cpuhp_enter and cpuhp_multi_enter. */
struct trace_event_raw_cpuhp_enter {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
	unsigned int cpu;
	int target;
	int idx;
	void *fun;
	char __data[];
};

struct trace_event_raw_cpuhp_exit {
	unsigned short common_type;
	unsigned char common_flags;
	unsigned char common_preempt_count;
	int common_pid;
	unsigned int cpu;
	int state;
	int idx;
	int ret;
	char __data[];
};

DECLARE_TRACE(cpuhp_enter, TP_PROTO(unsigned int cpu, int target, int idx, void *fun),
			TP_ARGS(cpu, target, idx, fun));
DECLARE_TRACE(cpuhp_multi_enter,
			TP_PROTO(unsigned int cpu, int target, int idx, void *fun, struct hlist_node *node),
			TP_ARGS(cpu, target, idx, fun, node));
DECLARE_TRACE(cpuhp_exit, TP_PROTO(unsigned int cpu, int state, int idx, int ret),
			TP_ARGS(cpu, state, idx, ret));
