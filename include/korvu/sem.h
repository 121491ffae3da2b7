/* System V semaphores as the process code sees them: the undo list a
 * child shares or starts without, and the undo applied at exit. */
#pragma once

#include <korvu/types.h>

struct ipc_namespace;
struct sembuf;
struct task_struct;
struct timespec64;

extern "C" {
/* At fork: CLONE_SYSVSEM shares the parent's undo list; 0 or -ENOMEM. */
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
/* At exit (and when the undo list is given up): the adjustments are
 * applied and the records freed. */
void exit_sem(struct task_struct *tsk);
/* The operation path over a kernel copy of the operations, with an
 * optional relative time-out. */
long __do_semtimedop(int semid, struct sembuf *sops, unsigned nsops, const struct timespec64 *timeout,
		     struct ipc_namespace *ns);
}
