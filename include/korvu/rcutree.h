/* Tree RCU's entry points for the scheduler, the tick, idle and start-up,
 * and its grace-period waits and polling. */
#pragma once

#include <korvu/completion.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct task_struct;
struct notifier_block;
struct kernel_param;
struct rcu_head;

/* A full polling cookie: a normal and an expedited grace-period target;
 * completion of either suffices. */
struct rcu_gp_oldstate {
	unsigned long rgos_norm;
	unsigned long rgos_exp;
};

/* A waiter's record for one grace period, kept on its stack. */
struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

extern "C" {
extern int rcu_scheduler_active;

/* Waiting for the grace periods of up to n flavours at once. */
void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);
void wakeme_after_rcu(struct rcu_head *head);

/* Start-up. */
void rcu_init(void);
void rcu_init_nohz(void);
void rcu_scheduler_starting(void);
int rcu_spawn_gp_kthread(void);

/* Scheduler, tick and idle. */
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_softirq_qs(void);
void rcu_momentary_eqs(void);
bool rcu_is_watching(void);
bool rcu_watching_zero_in_eqs(int cpu, int *vp);
void rcu_request_urgent_qs_task(struct task_struct *t);
void __rcu_irq_enter_check_tick(void);
int rcu_needs_cpu(void);
void rcu_force_quiescent_state(void);
void exit_rcu(void);

/* Grace-period numbers and diagnostics. */
unsigned long rcu_get_gp_seq(void);
/* rcu_barrier() rounds completed since start-up (a call that found its
 * work done by another's round adds none). */
unsigned long rcu_barrier_rounds(void);
int rcu_get_gp_kthreads_prio(void);
void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_gp_set_torture_wait(int duration);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);

/* Waits and polling. */
void synchronize_rcu_expedited(void);
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
unsigned long get_completed_synchronize_rcu(void);

/* Expedited grace periods and their polling. */
unsigned long start_poll_synchronize_rcu_expedited(void);
void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
unsigned long rcu_exp_batches_completed(void);

/* Stall warnings. */
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int sysctl_panic_on_rcu_stall;
extern int sysctl_max_rcu_stall_to_panic;
int rcu_jiffies_till_stall_check(void);
int rcu_exp_jiffies_till_stall_check(void);
void rcu_cpu_stall_reset(void);
bool rcu_gp_might_be_stalled(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);

/* Read-only dumps of the tree's state. */
struct rcu_node;
extern bool sysrq_rcu;
void show_rcu_gp_kthreads(void);
void rcu_fwd_progress_check(unsigned long j);
bool rcu_check_boost_fail(unsigned long gp_state, int *cpup);
void dump_blkd_tasks(struct rcu_node *rnp, int ncheck);
void sysrq_show_rcu(u8 key);
int rcu_sysrq_init(void);

/* CPU hot-plug: the states "RCU/tree:prepare", "RCU/tree:dying" and
 * "RCU/tree:online" call the first six; the outgoing CPU reports itself
 * dead, and the control CPU then moves its callbacks. */
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(int cpu);

/* CPU hot-plug and power management. */
bool rcu_cpu_online(int cpu);
bool rcu_cpu_beenfullyonline(int cpu);
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu);

/* Callback offloading. */
void rcu_nocb_flush_deferred_wakeup(void);
int rcu_nocb_cpu_offload(int cpu);
int rcu_nocb_cpu_deoffload(int cpu);
void rcu_bind_current_to_nocb(void);
unsigned long rcu_get_jiffies_lazy_flush(void);
void rcu_set_jiffies_lazy_flush(unsigned long j);
}

