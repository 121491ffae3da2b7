/* Automatic NUMA balancing: its switch, and what other subsystems read
 * of a task's placement. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/types.h>

struct ctl_table;
struct task_struct;
typedef int pid_t;

/* Bits of sysctl_numa_balancing_mode. */
#define NUMA_BALANCING_DISABLED 0x0
#define NUMA_BALANCING_NORMAL 0x1
#define NUMA_BALANCING_MEMORY_TIERING 0x2

/* What a hinting fault tells task_numa_fault: the folio moved; the entry
 * was not writable (no sign for grouping tasks); the folio is shared in a
 * shared region; it is on the faulting CPU's node; moving it failed. */
#define NUMA_FAULT_MIGRATED 0x01
#define NUMA_FAULT_NO_GROUP 0x02
#define NUMA_FAULT_SHARED 0x04
#define NUMA_FAULT_LOCAL 0x08
#define NUMA_FAULT_MIGRATE_FAIL 0x10

extern "C" {
/* A hinting fault of the current task on pages of mem_node. */
void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags);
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
