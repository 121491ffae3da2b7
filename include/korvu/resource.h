/* Resource limits and usage of a process. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/resource.h>

struct task_struct;

extern "C" {
extern unsigned int sysctl_nr_open;

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
void getrusage(struct task_struct *p, int who, struct rusage *ru) __host_symbol(getrusage);
}
