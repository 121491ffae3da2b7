/* Tunables of the scheduler's neighbours under /proc/sys/kernel: the
 * hung-task detector's. */
#pragma once

#include <korvu/types.h>

struct ctl_table;

extern "C" {
extern unsigned int sysctl_hung_task_all_cpu_backtrace;
extern unsigned int sysctl_hung_task_panic;
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern unsigned long sysctl_hung_task_check_interval_secs;
extern int sysctl_hung_task_warnings;

/* Unsigned-long read/write of a time-out; a write wakes the detector so
 * that the new value takes effect at once. */
int proc_dohung_task_timeout_secs(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);
/* Skips the next due check: after a long stall that was no hang. */
void reset_hung_task_detector(void);
}
