/* Tree RCU's records: the global state, the static tree of rcu_node records
 * through which CPUs report quiescent states, and one rcu_data per CPU.
 *
 * Locking: every rcu_node field that is not read lock-free is protected by
 * that node's lock, always taken with interrupts off and followed by a full
 * barrier, so that a chain of hand-offs up and down the tree orders all
 * that went before. A path may hold a node's lock while taking an
 * ancestor's, never the reverse. rcu_data belongs to its CPU (touched with
 * interrupts off), except the fields read remotely: gp_seq, watching_snap,
 * the urgency flags and the callback count. */
#pragma once

#include <korvu/completion.h>
#include <korvu/context_tracking.h>
#include <korvu/cpumask.h>
#include <korvu/irq_work.h>
#include <korvu/kthread.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/mutex.h>
#include <korvu/rcu_segcblist.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/spinlock.h>
#include <korvu/swait.h>
#include <korvu/threads.h>
#include <korvu/time64.h>
#include <korvu/timer.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "rcu.h"

/* Shape limits: at most 64 children per interior node, at most
 * rcu_fanout_leaf CPUs per leaf, at most 3 levels. The static array holds
 * the largest tree, that of 8,192 CPUs with leaves of 16. */
#define RCU_FANOUT 64
#define RCU_FANOUT_LEAF 16
#define RCU_NUM_LVLS 3
#define NUM_RCU_LVL_0 1
#define NUM_RCU_LVL_1 8
#define NUM_RCU_LVL_2 512
#define NUM_RCU_NODES (NUM_RCU_LVL_0 + NUM_RCU_LVL_1 + NUM_RCU_LVL_2)
#define RCU_NUM_LVL_MAX 4

/* Forced-scan delays: one jiffy, and one more per 256 CPUs. */
#define RCU_JIFFIES_TILL_FORCE_QS 1
#define RCU_JIFFIES_FQS_DIV 256

/* Grace-period request bits of rcu_state.gp_flags. */
#define GP_FLAG_INIT 0x1
#define GP_FLAG_FQS 0x2
#define GP_FLAG_OVLD 0x4

/* rcu_state.gp_state: what the grace-period thread is doing. */
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_ONOFF 3
#define RCU_GP_INIT 4
#define RCU_GP_WAIT_FQS 5
#define RCU_GP_DOING_FQS 6
#define RCU_GP_CLEANUP 7
#define RCU_GP_CLEANED 8

/* rcu_data.rcu_cpu_kthread_status */
#define RCU_KTHREAD_STOPPED 0
#define RCU_KTHREAD_RUNNING 1
#define RCU_KTHREAD_WAITING 2
#define RCU_KTHREAD_OFFCPU 3
#define RCU_KTHREAD_YIELDING 4

/* How many synchronize_rcu waiters the grace-period thread wakes itself. */
#define SR_MAX_USERS_WAKE_FROM_GP 5
#define SR_NORMAL_GP_WAIT_HEAD_MAX 5

/* Where a preempted reader goes on its leaf's list (see rcu_preempt_ctxt_queue). */
#define RCU_GP_TASKS_WAITING 0x8 /* Q_GP_WAITING */
#define RCU_EXP_TASKS_WAITING 0x4
#define RCU_GP_BLKD 0x2
#define RCU_EXP_BLKD 0x1

struct rcu_exp_work {
	unsigned long rew_s;
	struct kthread_work rew_work;
};

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;        /* grace period as this node knows it */
	unsigned long gp_seq_needed; /* furthest grace period requested here */
	unsigned long completedqs;   /* last grace period fully reported here */
	unsigned long qsmask;        /* children still owing a quiescent state */
	unsigned long rcu_gp_init_mask; /* CPUs reported at once at initialisation */
	unsigned long qsmaskinit;    /* children in each grace period */
	unsigned long qsmaskinitnext; /* leaf: CPUs online now */
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	struct kthread_worker *exp_kworker;
	unsigned long cbovldmask; /* leaf: CPUs overloaded with callbacks */
	unsigned long ffmask;     /* leaf: CPUs fully online */
	unsigned long grpmask;    /* this node's bit in its parent; 0 at the root */
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks; /* kept in the tree for its queued readers */
	struct rcu_node *parent;
	struct list_head blkd_tasks; /* preempted readers, newest first */
	struct list_head *gp_tasks;  /* first reader blocking the grace period */
	struct list_head *exp_tasks;
	struct list_head *boost_tasks;
	struct mutex *boost_mtx;
	unsigned long boost_time;
	struct task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	unsigned long n_boosts;
	struct mutex kthread_mutex;
	struct swait_queue_head nocb_gp_wq[2];
	raw_spinlock_t fqslock;
	spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	wait_queue_head_t exp_wq[4];
	struct rcu_exp_work rew;
	bool exp_need_flush;
	raw_spinlock_t exp_poll_lock;
	unsigned long exp_seq_poll_rq;
	struct work_struct exp_poll_wq;
} __aligned(64);

/* Both bytes at once as s: does this CPU owe a normal or expedited
 * quiescent state. */
union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

/* What a holdout CPU had done when its grace period was half over; a stall
 * report shows the growth since. */
struct rcu_snap_record {
	unsigned long gp_seq; /* the CPU's gp_seq when taken */
	u64 cputime_irq;      /* ns */
	u64 cputime_softirq;  /* ns */
	u64 cputime_system;   /* ns */
	u64 nr_hardirqs;
	unsigned int nr_softirqs;
	unsigned long long nr_csw;
	unsigned long jiffies;
};

struct rcu_data {
	unsigned long gp_seq;        /* last grace period this CPU noted */
	unsigned long gp_seq_needed; /* furthest grace period it asked for */
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap; /* gp_seq may have fallen too far behind to compare */
	bool cpu_started;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	struct irq_work defer_qs_iw;
	int defer_qs_pending;
	struct work_struct strict_work;

	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;

	int watching_snap;
	bool rcu_need_heavy_qs;
	bool rcu_urgent_qs;
	bool rcu_forced_tick;
	bool rcu_forced_tick_exp;

	unsigned long barrier_seq_snap;
	struct rcu_head barrier_head;
	int exp_watching_snap;

	struct task_struct *rcu_cpu_kthread_task;
	unsigned int rcu_cpu_kthread_status;
	char rcu_cpu_has_work;
	unsigned long rcuc_activity;

	unsigned int softirq_snap;
	struct irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_state;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_state;
	struct rcu_snap_record snap_record;
	unsigned long last_fqs_resched;
	unsigned long last_sched_clock;

	/* Callback offloading: cblist of an offloaded CPU is protected by
	 * nocb_lock; the nocb_gp_* fields are its leader's. */
	struct swait_queue_head nocb_cb_wq;
	struct swait_queue_head nocb_state_wq;
	struct task_struct *nocb_gp_kthread;
	raw_spinlock_t nocb_lock;
	int nocb_defer_wakeup;
	struct timer_list nocb_timer;
	unsigned long nocb_gp_adv_time;
	struct mutex nocb_gp_kthread_mutex;
	raw_spinlock_t nocb_bypass_lock;
	struct rcu_cblist nocb_bypass;
	unsigned long nocb_bypass_first;
	unsigned long nocb_nobypass_last;
	int nocb_nobypass_count;
	raw_spinlock_t nocb_gp_lock; /* leader: sleep, deferral, timer, toggling */
	u8 nocb_gp_sleep;
	u8 nocb_gp_bypass;
	u8 nocb_gp_gp;
	unsigned long nocb_gp_seq;
	unsigned long nocb_gp_loops;
	struct swait_queue_head nocb_gp_wq;
	bool nocb_cb_sleep;
	struct task_struct *nocb_cb_kthread;
	struct list_head nocb_head_rdp;  /* leader: offloaded members */
	struct list_head nocb_entry_rdp; /* link in the leader's list */
	struct rcu_data *nocb_toggling_rdp;
	struct rcu_data *nocb_gp_rdp; /* leader; NULL if offloading is off */
	long lazy_len;		       /* lazy callbacks in nocb_bypass */
	int cpu;
} __aligned(64);

struct sr_wait_node {
	atomic_t inuse;
	struct llist_node node;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES]; /* breadth first: root first */
	struct rcu_node *level[RCU_NUM_LVL_MAX];
	int ncpus;
	int n_online_cpus;

	unsigned long gp_seq; /* moved only by the grace-period thread */
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	short gp_flags; /* written under the root lock */
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	unsigned long gp_seq_polled;
	unsigned long gp_seq_polled_snap;
	unsigned long gp_seq_polled_exp_snap;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;
	raw_spinlock_t barrier_lock; /* entraining of barrier callbacks */

	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;
	int ncpus_snap;
	u8 cbovld;
	u8 cbovldnext;

	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	int nr_fqs_jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	const char *name;
	char abbr;

	arch_spinlock_t ofl_lock; /* offline reports against initialisation */

	struct llist_head srs_next;
	struct llist_node *srs_wait_tail;
	struct llist_node *srs_done_tail;
	struct sr_wait_node srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
	struct work_struct srs_cleanup_work;
	atomic_t srs_cleanups_pending;

	struct mutex nocb_mutex;
	int nocb_is_setup;
};

extern "C" {
extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_data, rcu_data);

extern int rcu_num_lvls;
extern int num_rcu_lvl[];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool use_softirq;
extern bool dump_tree;
extern int kthread_prio;
extern int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern int nohz_full_patience_delay;
extern int nohz_full_patience_delay_jiffies;
extern long blimit, qhimark, qlowmark, qovld, qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern bool rcu_kick_kthreads;
extern int rcu_normal_wake_from_gp;
extern int rcu_scheduler_fully_active;
extern atomic_t *rcu_gp_slow_suppress;
extern struct kthread_worker *rcu_exp_gp_kworker;
extern struct workqueue_struct *rcu_gp_wq;
extern int rcu_cpu_stall_suppress_at_boot;
extern int rcu_cpu_stall_ftrace_dump;
extern int rcu_cpu_stall_cputime;
extern int rcu_exp_cpu_stall_timeout;
extern bool rcu_exp_stall_task_details;

void rcu_init_one(void);
void rcu_init_geometry(void);
/* Fills levelspread[0 .. rcu_num_lvls - 1] for the computed geometry. */
void rcu_init_levelspread(int *levelspread);
int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp);
int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp);

/* The grace-period thread and grace-period requests. */
int rcu_gp_kthread(void *unused);
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
void rcu_gp_kthread_wake(void);
void note_gp_changes(struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_advance_cbs_nowake(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_poll_gp_seq_start(unsigned long *snap);
void rcu_poll_gp_seq_end(unsigned long *snap);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
void rcu_gp_slow(int delay);

/* Quiescent states. */
void rcu_qs(void);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_report_qs_rdp(struct rcu_data *rdp);
void rcu_disable_urgency_upon_qs(struct rcu_data *rdp);
void force_qs_rnp(int (*f)(struct rcu_data *rdp));
int rcu_watching_snap_save(struct rcu_data *rdp);
int rcu_watching_snap_recheck(struct rcu_data *rdp);
bool rcu_is_cpu_rrupt_from_idle(void);
void rcu_watching_check_overflow(struct rcu_data *rdp);

/* The preemptible read side. */
void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
bool rcu_preempt_need_deferred_qs(struct task_struct *t);
void rcu_preempt_deferred_qs(struct task_struct *t);
void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags);
void rcu_preempt_deferred_qs_handler(struct irq_work *iwp);
void rcu_flavor_sched_clock_irq(int user);
void strict_work_handler(struct work_struct *work);

/* Callbacks. */
void invoke_rcu_core(void);
void rcu_core(void);
void rcu_core_si(void);
void rcu_spawn_core_kthreads(void);
void rcu_do_batch(struct rcu_data *rdp);
void rcu_barrier_entrain(struct rcu_data *rdp);
void rcu_barrier_callback(struct rcu_head *rhp);
int rcu_pending(int user);

/* Waits. */
void rcu_sr_normal_gp_init_prepare(void);
bool rcu_sr_normal_gp_init(void);
void rcu_sr_normal_gp_cleanup(void);
void rcu_sr_normal_gp_cleanup_work(struct work_struct *work);
void synchronize_rcu_normal(void);

/* Expedited grace periods. */
void rcu_report_exp_rdp(struct rcu_data *rdp);
void rcu_report_exp_rnp(struct rcu_node *rnp, bool wake);
void swake_up_one_online(struct swait_queue_head *wqh);

/* Stall warnings. */
void record_gp_stall_check_time(void);
void check_cpu_stall(struct rcu_data *rdp);
void rcu_iw_handler(struct irq_work *iwp);
void panic_on_rcu_stall(void);
bool rcu_stall_is_suppressed(void);

/* Callback offloading. */
extern cpumask_var_t rcu_nocb_mask;
extern bool enable_rcu_lazy;
void call_rcu_nocb(struct rcu_data *rdp, struct rcu_head *head, rcu_callback_t func, unsigned long flags,
		   bool lazy);
bool rcu_nocb_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp, unsigned long j, bool lazy);
void rcu_nocb_try_flush_bypass(struct rcu_data *rdp, unsigned long j);
bool rcu_nocb_need_deferred_wakeup(struct rcu_data *rdp, int level);
bool do_nocb_deferred_wakeup(struct rcu_data *rdp);
void rcu_nocb_wake_gp(struct rcu_data *rdp);
void rcu_spawn_cpu_nocb_kthread(int cpu);

/* CPU hot-plug (the states' callbacks are in <korvu/rcutree.h>). */
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf);
}

/* The expedited side's set-up at boot, and its workers once threads can
 * be made. */
void rcu_exp_init_nodes(void);
void rcu_spawn_exp_par_gp_kworker(struct rcu_node *rnp);
void rcu_spawn_exp_gp_kworker(void);
void rcutree_affinity_setting(unsigned int cpu, int outgoingcpu);
void rcu_stall_snapshot_cpu(struct rcu_data *rdp);
void rcu_boot_init_nocb_percpu_data(struct rcu_data *rdp);

static inline bool rcu_rdp_is_offloaded(struct rcu_data *rdp) { return rcu_segcblist_is_offloaded(&rdp->cblist); }

/* The offload lock of rdp's list, if the list is offloaded; interrupts
 * are off. An offloaded state changes only for an offline CPU, under
 * this lock, so the test is stable for its holder. */
static inline void rcu_nocb_lock(struct rcu_data *rdp)
{
	if (rcu_rdp_is_offloaded(rdp))
		raw_spin_lock(&rdp->nocb_lock);
}

static inline void rcu_nocb_unlock(struct rcu_data *rdp)
{
	if (rcu_rdp_is_offloaded(rdp))
		raw_spin_unlock(&rdp->nocb_lock);
}

static inline void rcu_nocb_unlock_irqrestore(struct rcu_data *rdp, unsigned long flags)
{
	if (rcu_rdp_is_offloaded(rdp))
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	else
		local_irq_restore(flags);
}

#define rcu_nocb_lock_irqsave(rdp, flags)   \
	do {                                \
		local_irq_save(flags);      \
		rcu_nocb_lock(rdp);         \
	} while (0)

/* The CPU's watching counter: its context-tracking state word without the
 * context bits. Bit CT_RCU_WATCHING clear means an extended quiescent
 * state (idle or user mode). */
static inline int ct_rcu_watching_cpu_acquire(int cpu)
{
	struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);

	return atomic_read_acquire(&ct->state) & ~CT_STATE_MASK;
}

static inline bool rcu_watching_snap_in_eqs(int snap) { return !(snap & CT_RCU_WATCHING); }

/* Has the CPU passed through an extended quiescent state since snap, a
 * snapshot taken while it was watched? */
static inline bool rcu_watching_snap_stopped_since(struct rcu_data *rdp, int snap)
{
	if (WARN_ON_ONCE(rcu_watching_snap_in_eqs(snap)))
		return true;
	return snap != ct_rcu_watching_cpu_acquire(rdp->cpu);
}

/* Lets host tests compute the shape again with other settings. */
void rcu_geometry_reset_for_test(void);

/* The name of a grace-period thread state, "???" for none. */
const char *gp_state_getname(short gs);

static inline struct rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }

static inline bool rcu_is_leaf_node(struct rcu_node *rnp) { return rnp->level == rcu_num_lvls - 1; }

static inline struct rcu_node *rcu_first_leaf_node(void) { return rcu_state.level[rcu_num_lvls - 1]; }

static inline bool rcu_is_last_leaf_node(struct rcu_node *rnp) { return rnp == &rcu_state.node[rcu_num_nodes - 1]; }

/* Every node, root first. */
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)

#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)

/* The possible CPUs of a leaf. */
#define for_each_leaf_node_possible_cpu(rnp, cpu)                                   \
	for ((cpu) = cpumask_next((rnp)->grplo - 1, cpu_possible_mask);            \
	     (cpu) <= (rnp)->grphi; (cpu) = cpumask_next((cpu), cpu_possible_mask))

#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))

/* The CPUs of a leaf that are online now, as RCU sees them. */
static inline unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

/* The node has finished its share of the expedited grace period: no CPU
 * and no blocked reader under it owes one. Node lock held, or a racy look
 * that is rechecked under it. */
static inline bool sync_rcu_exp_done(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->exp_tasks) == NULL && READ_ONCE(rnp->expmask) == 0;
}

static inline bool rcu_rdp_cpu_online(struct rcu_data *rdp) { return !!(rdp->grpmask & rcu_rnp_online_cpus(rdp->mynode)); }

/* A lock acquisition is a full barrier on x86. */
#ifndef smp_mb__after_spinlock
#define smp_mb__after_spinlock() barrier()
#endif

/* The caller's promise that interrupts are off, checked in debug builds. */
#ifdef CONFIG_DEBUG_SPINLOCK
#define lockdep_assert_irqs_disabled() WARN_ON_ONCE(!irqs_disabled())
#else
#define lockdep_assert_irqs_disabled() ((void)0)
#endif

/* Node locks: interrupts off, and a full barrier after acquisition so that
 * lock hand-offs order everything before them. */
#define raw_spin_lock_rcu_node(rnp)                 \
	do {                                        \
		raw_spin_lock(&(rnp)->lock);        \
		smp_mb__after_spinlock();           \
	} while (0)
#define raw_spin_unlock_rcu_node(rnp) raw_spin_unlock(&(rnp)->lock)
#define raw_spin_lock_irq_rcu_node(rnp)             \
	do {                                        \
		raw_spin_lock_irq(&(rnp)->lock);    \
		smp_mb__after_spinlock();           \
	} while (0)
#define raw_spin_unlock_irq_rcu_node(rnp) raw_spin_unlock_irq(&(rnp)->lock)
#define raw_spin_lock_irqsave_rcu_node(rnp, flags)          \
	do {                                                \
		raw_spin_lock_irqsave(&(rnp)->lock, flags); \
		smp_mb__after_spinlock();                   \
	} while (0)
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags) raw_spin_unlock_irqrestore(&(rnp)->lock, flags)
#define raw_spin_trylock_rcu_node(rnp)                          \
	({                                                      \
		bool __locked = raw_spin_trylock(&(rnp)->lock); \
		if (__locked)                                   \
			smp_mb__after_spinlock();               \
		__locked;                                       \
	})

struct workqueue_struct;
/* The queues of the grace-period work (tree_init.cpp) and of the
 * synchronous waits (tree_wait.cpp). */
extern "C" {
extern struct workqueue_struct *rcu_gp_wq;
extern struct workqueue_struct *sync_wq;
}
