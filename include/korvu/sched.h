/* Tasks.
 *
 * Provisional: there is one task, the boot task, and its record holds only
 * its credentials and name; the scheduler's record and the per-CPU current
 * task replace this. */
#pragma once

#include <korvu/cred.h>

#define TASK_COMM_LEN 16

struct task_struct {
	const struct cred *real_cred;
	const struct cred *cred;
	char comm[TASK_COMM_LEN];
	unsigned int flags;
};

/* Task flags. */
#define PF_RANDOMIZE 0x00400000 /* randomise the address-space layout */

extern "C" {
extern struct task_struct init_task;
}

static inline struct task_struct *get_current(void) { return &init_task; }
#define current get_current()
