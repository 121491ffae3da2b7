/* The record shared by the threads of a process.
 *
 * Provisional: only the process's group-wide pid records, its reference
 * count and its thread list exist; signals, limits and accounting join
 * them with the signal records. */
#pragma once

#include <korvu/list.h>
#include <korvu/pid.h>
#include <korvu/refcount.h>

struct signal_struct {
	/* References: one per thread, and one per task record not yet freed. */
	refcount_t sigcnt;
	/* The threads of the group, linked by their thread_node. */
	struct list_head thread_head;
	/* Indexed by pid_type; the PIDTYPE_PID slot is unused (each thread's
	 * own record is its thread_pid). */
	struct pid *pids[PIDTYPE_MAX];
};

extern "C" {
extern struct signal_struct init_signals;
}
