/* Automatic NUMA balancing: what other subsystems read of a task's
 * placement. */
#pragma once

#include <korvu/types.h>

struct task_struct;

/* No task joins a NUMA group while balancing is not built: every task
 * reports group 0. */
static inline pid_t task_numa_group_id(struct task_struct *) { return 0; }
