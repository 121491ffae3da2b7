/* The scheduler's steps of CPU hot-plug. */
#pragma once

extern "C" {
/* "sched:starting", on the CPU itself with interrupts off. */
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
/* "sched:waitempty", in the outgoing CPU's hot-plug thread. */
int sched_cpu_wait_empty(unsigned int cpu);
/* "sched:active", in the hot-plug thread. */
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
/* The idle task of a CPU going down, before the CPU stops. */
void idle_task_exit(void);
}
