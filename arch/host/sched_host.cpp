// Host stand-in for the scheduler core, which switches stacks and runs per
// CPU and so exists only in the image. The fair run queue's code, which
// the host library builds, asks one thing of it: a reschedule request for
// a run queue, which marks the queue's current task (there is no other CPU
// to interrupt).
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/poll.h>
#include <korvu/psi.h>
#include <korvu/sched/sysctl.h>

#include "../../kernel/sched/sched.h"

extern "C" {

/* The host runs no scheduler, so no task is ever seen sleeping: the
 * state dumps that print a thread's letter see it running. */
char task_state_to_char(struct task_struct *tsk) { return 'R'; }

/* The run queues themselves, for the code that finds its own CPU's. */
DEFINE_PER_CPU(struct rq, runqueues);

void resched_curr(struct rq *rq)
{
	lockdep_assert_rq_held(rq);
	set_tsk_need_resched(rq->curr);
}

/* No hung-task detector runs in a host program: its time-out is 0 (off),
 * and block waits have no limit. */
unsigned long sysctl_hung_task_timeout_secs;

/* The simulated processors share one cache. */
bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }

/* The pre-emption count never finds a reschedule due (<arch/preempt.h>):
 * nothing calls these. */
void preempt_schedule(void) {}
void preempt_schedule_notrace(void) {}

/* The tick of the timer code reaches the scheduler, whose run queues
 * only the image has. */
void sched_tick(void) {}

/* Run-queue locks, for the code that moves a run queue between root
 * domains; no CPU pushes onto a run queue here. */
void raw_spin_rq_lock_nested(struct rq *rq, int subclass) { raw_spin_lock(&rq->__lock); }
void raw_spin_rq_unlock(struct rq *rq) { raw_spin_unlock(&rq->__lock); }
struct balance_callback balance_push_callback;

/* Joining and leaving a root domain's online CPUs: the classes that act
 * on it run only in the image. */
void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu(rq->cpu, rq->rd->online);
	rq->online = 1;
}

void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_clear_cpu(rq->cpu, rq->rd->online);
	rq->online = 0;
}

/* The settings that size the deadline bandwidth pools; the real-time
 * class that owns them runs only in the image. */
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

/* Deadline servers run only in the image; no server is ever active on a
 * host run queue, so the fair code's charge never reaches this. */
void dl_server_update(struct sched_dl_entity *dl_se, s64 delta_exec) {}

/* The real-time push work that root domains carry; no CPU takes it here. */
void rto_push_irq_work_func(struct irq_work *work) {}

/* Nothing runs on the host: a task's run time is what was accounted. */
unsigned long long task_sched_runtime(struct task_struct *p) { return p->se.sum_exec_runtime; }

/* Tasks waiting for I/O on a CPU, for the idle-time split. */
unsigned int nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

/* One CPU: timers that may move stay where they are armed. */
int get_nohz_timer_target(void) { return smp_processor_id(); }

/* One CPU: there is nobody to take its balancing over. */
void nohz_balance_enter_idle(int cpu) {}

/* A host program's only task is the initial one, whose last reference is
 * never dropped; code that drops a task reference (a sleeping lock's wake
 * function) still has to link. Task freeing itself lives in the image. */
void __put_task_struct(struct task_struct *t) {}

/* One CPU, one thread per core: SMT is never active. */
DEFINE_STATIC_KEY_FALSE(sched_smt_present);

/* One CPU, whose tick never stops: no idle CPU to kick for its timers. */
void wake_up_nohz_cpu(int cpu) {}

/* No host code is idle code. */
bool cpu_in_idle(unsigned long pc) { return false; }

/* The platform's topology never changes under a host test. */
int arch_update_cpu_topology(void) { return 0; }

/* Pressure-stall accounting follows the tasks the image switches: host
 * programs run with it off ("psi=0"), so no cgroup has pressure files and
 * every stall bracket is empty. */
struct static_key_false psi_disabled = { .key = STATIC_KEY_INIT_TRUE };
struct psi_group psi_system;
void psi_memstall_enter(unsigned long *flags) {}
void psi_memstall_leave(unsigned long *flags) {}
int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res) { return -EOPNOTSUPP; }
int psi_cgroup_alloc(struct cgroup *cgrp) { return 0; }
void psi_cgroup_free(struct cgroup *cgrp) {}
void cgroup_move_task(struct task_struct *task, struct css_set *to) { rcu_assign_pointer(task->cgroups, to); }
void psi_cgroup_restart(struct psi_group *group) {}
struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, enum psi_res res, struct file *file,
				       struct kernfs_open_file *of)
{
	return (struct psi_trigger *)ERR_PTR(-EOPNOTSUPP);
}
void psi_trigger_destroy(struct psi_trigger *t) {}
unsigned int psi_trigger_poll(void **trigger_ptr, struct file *file, struct poll_table_struct *wait)
{
	return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

} // extern "C"
