/* Automatic NUMA balancing: its switch, and what other subsystems read
 * of a task's placement. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/types.h>

struct ctl_table;
struct task_struct;

/* Bits of sysctl_numa_balancing_mode. */
#define NUMA_BALANCING_DISABLED 0x0
#define NUMA_BALANCING_NORMAL 0x1
#define NUMA_BALANCING_MEMORY_TIERING 0x2

extern "C" {
extern int sysctl_numa_balancing_mode;
/* On while the mode is not 0; hot paths test only this. */
extern struct static_key_false sched_numa_balancing;
/* Mode 1 or 0, with the key; start-up's choice. */
void set_numabalancing_state(bool enabled);
/* kernel.numa_balancing: 0 to 4, writes need CAP_SYS_ADMIN. */
int sysctl_numa_balancing(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table sched_core_sysctls[1];
}

/* Until the scheduler's NUMA placement: no task joins a NUMA group, every
 * task reports group 0. */
static inline pid_t task_numa_group_id(struct task_struct *) { return 0; }
