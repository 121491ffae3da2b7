/* The record shared by the threads of a process.
 *
 * Provisional: only the process's group-wide pid records exist; signals,
 * limits and accounting join them with the signal records. */
#pragma once

#include <korvu/pid.h>

struct signal_struct {
	/* Indexed by pid_type; the PIDTYPE_PID slot is unused (each thread's
	 * own record is its thread_pid). */
	struct pid *pids[PIDTYPE_MAX];
};
