// Host programs: what the signal code needs of task creation and the
// freezer, and what others need of the scheduler and the hung-task
// detector, which exist only in the image.
//
// A host program runs as the one initial task: the task-list lock guards a
// list that never changes, and that task is never frozen. Each definition is
// weak, so that a host build of the real code is the one that counts.
#include <korvu/freezer.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/sysctl.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/tty.h>

#include <stdlib.h>

extern "C" {

__weak DEFINE_RWLOCK(tasklist_lock);
__weak int nr_threads = 1;
__weak bool freezer_active;
__weak bool freezing_slow_path(struct task_struct *p) { return false; }
__weak bool __refrigerator(bool check_kthr_stop) { return false; }

/* Exit lives in the image: a host test that reaches it has failed. */
__weak int is_current_pgrp_orphaned(void) { return 0; }
__weak void do_group_exit(int exit_code) { abort(); }
__weak void do_exit(long code) { abort(); }
/* The scheduler's nice setting, for the priority calls: no run queue to
 * re-weigh on the host. */
__weak void set_user_nice(struct task_struct *p, long nice) { p->static_prio = NICE_TO_PRIO(nice); }
/* No run queues on the host: no task waits to be kicked for its tick. */
__weak bool sched_task_on_rq(struct task_struct *p) { return false; }
/* The hung-task detector runs only in the image: nothing to reset. */
__weak void reset_hung_task_detector(void) {}
/* Terminals live in the image: a host process has no controlling one. */
__weak void proc_clear_tty(struct task_struct *p) { p->signal->tty = nullptr; }
__weak long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage *ru) { abort(); }

} // extern "C"
