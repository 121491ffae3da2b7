/* Provisional: what the set-scheduler path asks of code that is not in
 * this tree yet (the deadline class's admission and bandwidth, the real-time
 * bandwidth setting, the cpuset lock). Each name is declared here under its
 * own name with a weak stand-in in syscalls_provisional.cpp, so that the
 * real definitions win once linked; their headers replace this one. */
#pragma once

#include <korvu/types.h>

struct sched_attr;
struct task_struct;

extern "C" {
/* The deadline class's admission of a change of p to policy: 0 or
 * -EBUSY-like refusal. */
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
/* runtime / period as a fixed-point bandwidth. */
unsigned long to_ratio(u64 period, u64 runtime);
/* The real-time runtime per period in µs; negative: bandwidth control off. */
extern int sysctl_sched_rt_runtime;
/* Serialises policy changes against cpuset changes of deadline tasks. */
void cpuset_lock(void);
void cpuset_unlock(void);
}
