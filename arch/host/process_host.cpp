// Host stand-ins for the process services whose owners (fork, exit,
// program execution, the freezer, the scheduler's nice setting, the
// hung-task detector and terminals) exist only in the image, for the
// code that /proc, the credential and the signal code run on the host.
// A host program runs as the one initial task: it forks nothing, is never
// frozen, has no controlling terminal, and an address space's dump
// setting is the low bits of its flags, as exec keeps it. Host tests run
// on one thread, so no exchange loop.
#include <korvu/binfmts.h>
#include <korvu/freezer.h>
#include <korvu/mm_types.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/sysctl.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/tty.h>
#include <stdlib.h>

extern "C" {

int nr_processes(void) { return 0; }

/* A host program executes nothing, so no execution has argument pages. */
struct page *get_arg_page(struct korvu_binprm *bprm, unsigned long pos, int write) { return nullptr; }

int suid_dumpable;

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

void set_dumpable(struct mm_struct *mm, int value)
{
	if ((unsigned int)value <= SUID_DUMP_ROOT)
		WRITE_ONCE(mm->flags, (mm->flags & ~(unsigned long)MMF_DUMPABLE_MASK) | (unsigned long)value);
}

int nr_threads = 1;
bool freezer_active;
bool freezing_slow_path(struct task_struct *p) { return false; }
bool __refrigerator(bool check_kthr_stop) { return false; }

/* Exit lives in the image: a host test that reaches it has failed. */
int is_current_pgrp_orphaned(void) { return 0; }
void do_group_exit(int exit_code) { abort(); }
void do_exit(long code) { abort(); }
/* The scheduler's nice setting, for the priority calls: no run queue to
 * re-weigh on the host. */
void set_user_nice(struct task_struct *p, long nice) { p->static_prio = NICE_TO_PRIO(nice); }
/* No run queues on the host: no task waits to be kicked for its tick. */
bool sched_task_on_rq(struct task_struct *p) { return false; }
/* The hung-task detector runs only in the image: nothing to reset. */
void reset_hung_task_detector(void) {}
/* Terminals live in the image: a host process has no controlling one. */
void proc_clear_tty(struct task_struct *p) { p->signal->tty = nullptr; }
/* The audit records' terminal: none can be held, so none is named. */
struct tty_struct *tty_kref_get(struct tty_struct *tty) { return tty; }
void tty_kref_put(struct tty_struct *tty) {}
const char *tty_name(const struct tty_struct *tty) { return "(none)"; }
struct tty_struct *get_current_tty(void) { return nullptr; }
void tty_vhangup_self(void) {}
void no_tty(void) {}
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage *ru) { abort(); }

} // extern "C"
