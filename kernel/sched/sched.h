/* The scheduler's private records: the per-CPU run queue, the class
 * interface, the per-class queues, the run-queue locking and clock.
 *
 * Lock order: a task's pi_lock, then run-queue locks (two of them lower CPU
 * first). The wait-queue, simple-wait and completion locks are innermost.
 * Every run-queue lock is held with interrupts and pre-emption off. */
#pragma once

#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>
#include <korvu/jump_label.h>
#include <korvu/irqflags.h>
#include <korvu/irq_work.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/plist.h>
#include <korvu/rbtree.h>
#include <korvu/rcuwait.h>
#include <korvu/sched.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/smt.h>
#include <korvu/sched/task.h>
#include <korvu/sched/topology.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/stop_machine.h>

#include "cpudeadline.h"
#include "cpupri.h"

struct rq;
struct rq_flags;
struct affinity_context;

/* Orders a lock's acquisition before the loads after it. Taking a spin
 * lock is a locked read-modify-write on x86, already a full barrier. */
#define smp_mb__after_spinlock() barrier()

/* Checks of the scheduler's own invariants: they run on every switch and
 * only find faults, so only the debugging builds have them. The condition
 * is still compiled (and must stay free of side effects). */
#ifdef CONFIG_DEBUG_SCHED
#define SCHED_WARN_ON_ONCE(cond) WARN_ON_ONCE(cond)
#define SCHED_WARN_ONCE(cond, fmt...) WARN_ONCE(cond, fmt)
#else
#define SCHED_WARN_ON_ONCE(cond) ((void)sizeof(!!(cond)))
#define SCHED_WARN_ONCE(cond, fmt...) ((void)sizeof(!!(cond)))
#endif

/* The fair run queue. */
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_queued;
	unsigned int h_nr_runnable;
	unsigned int idle_nr_running;
	unsigned int idle_h_nr_running;
	unsigned int h_nr_delayed;
	s64 avg_vruntime;
	u64 avg_load;
	u64 zero_vruntime;
	struct rb_root_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_avg avg;
	struct {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;
	u64 last_update_tg_load_avg;
	unsigned long tg_load_avg_contrib;
	long propagate;
	long prop_runnable_sum;
	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;
	struct rq *rq;
	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;
	int idle;
	int runtime_enabled;
	s64 runtime_remaining;
	u64 throttled_pelt_idle;
	u64 throttled_clock;
	u64 throttled_clock_pelt;
	u64 throttled_clock_pelt_time;
	u64 throttled_clock_self;
	u64 throttled_clock_self_time;
	int throttled;
	int throttle_count;
	struct list_head throttled_list;
	struct list_head throttled_csd_list;
};

/* The real-time queue: one FIFO list per priority, and a bitmap of the
 * non-empty ones whose bit MAX_RT_PRIO is always set, ending the search. */
struct rt_prio_array {
	DECLARE_BITMAP(bitmap, MAX_RT_PRIO + 1);
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr; /* the most urgent queued task; MAX_RT_PRIO - 1 if none */
		int next; /* the most urgent pushable task; likewise */
	} highest_prio;
	bool overloaded;
	struct plist_head pushable_tasks;
	/* Set while rt_nr_running is counted in the run queue's nr_running. */
	int rt_queued;
};

/* Bandwidths carry 20 fraction bits (BW_UNIT is a whole CPU); the inverse
 * ratio bw_ratio carries 8. */
#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)
#define RATIO_SHIFT 8
/* Deadline runtimes below 1 << DL_SCALE ns are refused; the overflow test
 * drops as many low bits of each operand. */
#define DL_SCALE 10

/* a is before b, across the wrap of the 64-bit clock. */
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

/* The deadline queue: entities by absolute deadline, and the per-CPU
 * bandwidth sums. Run-queue lock. */
struct dl_rq {
	struct rb_root_cached root;
	unsigned int dl_nr_running;
	struct {
		u64 curr; /* deadline of the leftmost entity; 0 if none */
		u64 next; /* deadline of the leftmost pushable task; 0 if none */
	} earliest_dl;
	bool overloaded; /* a pushable deadline task waits here */
	struct rb_root_cached pushable_dl_tasks_root;
	u64 running_bw; /* active utilisation: contending and non-contending */
	u64 this_bw;    /* every entity assigned to this CPU */
	u64 extra_bw;   /* reclaimable share; under the root domain's dl_bw lock */
	u64 max_bw;     /* what deadline work may use of this CPU */
	u64 bw_ratio;   /* inverse of the global share, 8 fraction bits */
};

/* A root domain's deadline bandwidth pool. Taken inside run-queue locks. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;       /* allowed per CPU; all ones when unlimited */
	u64 total_bw; /* admitted to all deadline entities of the domain */
};

struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

struct perf_domain;
struct sched_domain;

/* What the real-time, deadline and energy-aware code keep per domain
 * partition. A run queue holds one reference to its root domain; the last
 * one frees it after a grace period. */
struct root_domain {
	atomic_t refcount;
	atomic_t rto_count; /* CPUs overloaded with real-time tasks */
	struct rcu_head rcu;
	cpumask_var_t span;
	cpumask_var_t online;
	bool overloaded;   /* some CPU has more than one runnable task */
	bool overutilized; /* energy-aware placement is suspended */
	cpumask_var_t dlo_mask; /* CPUs with pushable deadline tasks */
	atomic_t dlo_count;     /* its weight; written after the mask */
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	u64 visit_gen; /* the last bandwidth sweep that visited this domain */
	/* The real-time push-by-interrupt loop; rto_lock serialises the choice
	 * of the next CPU, rto_cpu is -1 while no loop runs. */
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu;
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	cpumask_var_t rto_mask;
	struct cpupri cpupri;
	struct perf_domain *pd; /* published with RCU */
};

/* The per-CPU run queue. */
struct rq {
	raw_spinlock_t __lock;
	unsigned int nr_running;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
	unsigned int numa_migrate_on;
	unsigned long last_blocked_load_update_tick;
	unsigned int has_blocked_load;
	unsigned int nohz_tick_stopped;
	atomic_t nohz_flags;
	unsigned int ttwu_pending;
	u64 nr_switches;

	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct sched_dl_entity fair_server;
	struct list_head leaf_cfs_rq_list;
	struct list_head *tmp_alone_branch;

	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct sched_dl_entity *dl_server;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;

	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	u64 clock_pelt;
	unsigned long lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_idle;
	atomic_t nr_iowait;
	u64 last_seen_need_resched_ns;
	int ticks_without_resched;
	int membarrier_state;

	struct root_domain *rd;
	struct sched_domain *sd;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	unsigned char nohz_idle_balance;
	unsigned char idle_balance;
	unsigned long misfit_task_load;
	int active_balance;
	int push_cpu;
	int cpu;
	int online;
	struct list_head cfs_tasks;
	struct sched_avg avg_rt;
	struct sched_avg avg_dl;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	u64 prev_steal_time;
	/* The precise tick: ends a slice between two ticks. */
	struct hrtimer hrtick_timer;
	ktime_t hrtick_time;
	unsigned long calc_load_update;
	long calc_load_active;
	struct sched_info rq_sched_info;
	unsigned long long rq_cpu_time;
	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
	void *idle_state;
	unsigned int nr_pinned;
	unsigned int push_busy;
	struct cpu_stop_work push_work;
	cpumask_t *scratch_mask;
	/* The hot-plug thread waiting for this run queue to empty. */
	struct rcuwait hotplug_wait;
	/* Load balancing: the stopper record of an active balance, and the
	 * call record of an idle-balance kick. */
	struct cpu_stop_work active_balance_work;
	call_single_data_t nohz_csd;
} __attribute__((aligned(64)));

/* Held on the caller's stack while a run queue is locked. */
struct rq_flags {
	unsigned long flags;
	unsigned int cookie;
	unsigned int clock_update_flags;
};

/* Clock-update flags. */
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

/* Enqueue and dequeue flags. */
#define DEQUEUE_SLEEP 0x001
#define DEQUEUE_SAVE 0x002
#define DEQUEUE_MOVE 0x004
#define DEQUEUE_NOCLOCK 0x008
#define DEQUEUE_SPECIAL 0x010
#define DEQUEUE_MIGRATING 0x100
#define DEQUEUE_DELAYED 0x200

#define ENQUEUE_WAKEUP 0x001
#define ENQUEUE_RESTORE 0x002
#define ENQUEUE_MOVE 0x004
#define ENQUEUE_NOCLOCK 0x008
#define ENQUEUE_HEAD 0x010
#define ENQUEUE_REPLENISH 0x020
#define ENQUEUE_MIGRATED 0x040
#define ENQUEUE_INITIAL 0x080
#define ENQUEUE_MIGRATING 0x100
#define ENQUEUE_DELAYED 0x200
#define ENQUEUE_RQ_SELECTED 0x400

/* Schedule modes. */
#define SM_IDLE (-1)
#define SM_NONE 0
#define SM_PREEMPT 1

/* On-run-queue states of a task. */
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

/* The operations of one scheduling class; any slot may be empty. */
struct sched_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *this_rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *this_rq, struct task_struct *task);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*reweight_task)(struct rq *this_rq, struct task_struct *task, const struct load_weight *lw);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p);
};

/* Affinity request flags and record. */
#define AFFINITY_CHECK 0x01
#define AFFINITY_MIGRATE_DISABLE 0x02
#define AFFINITY_MIGRATE_ENABLE 0x04
#define AFFINITY_USER 0x08

struct affinity_context {
	const struct cpumask *new_mask;
	struct cpumask *user_mask;
	unsigned int flags;
};

extern "C" {
/* The five classes, in one array in priority order. */
extern const struct sched_class __sched_class_highest[];
extern const struct sched_class __sched_class_lowest[];
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;

DECLARE_PER_CPU(struct rq, runqueues);

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
extern unsigned int sysctl_sched_base_slice;
extern unsigned int sysctl_sched_migration_cost;
extern int preempt_dynamic_mode;
extern struct balance_callback balance_push_callback;
}

#define for_class_range(class, _from, _to) for (class = (_from); class < (_to); class++)
#define for_each_class(class) for_class_range(class, __sched_class_highest, __sched_class_lowest)
#define sched_class_above(_a, _b) ((_a) < (_b))

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)
#define raw_rq() raw_cpu_ptr(&runqueues)

static inline int cpu_of(struct rq *rq) { return rq->cpu; }

/* The run queue's copy of the membarrier state follows the address space
 * switched to, so that membarrier can pick the CPUs to interrupt without
 * touching other address spaces. It is compared even when the space stays
 * the same: a kernel thread (the idle task) that borrowed the space kept
 * the old copy while a registration passed this CPU by, as it ran no
 * thread of the space then. */
static inline void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm)
{
	int membarrier_state = atomic_read(&next_mm->membarrier_state);

	if (READ_ONCE(rq->membarrier_state) == membarrier_state)
		return;
	WRITE_ONCE(rq->membarrier_state, membarrier_state);
}

static inline raw_spinlock_t *__rq_lockp(struct rq *rq) { return &rq->__lock; }
static inline bool task_on_rq_queued(struct task_struct *p) { return READ_ONCE(p->on_rq) == TASK_ON_RQ_QUEUED; }
static inline bool task_on_rq_migrating(struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == TASK_ON_RQ_MIGRATING;
}
static inline bool task_on_cpu(struct rq *rq, struct task_struct *p) { return p->on_cpu; }
static inline bool task_current(struct rq *rq, struct task_struct *p) { return rq->curr == p; }

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}
static inline struct cfs_rq *task_cfs_rq(struct task_struct *p) { return p->se.cfs_rq; }
static inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return cfs_rq->rq; }

/* --- Run-queue locking --- */

extern "C" {
void raw_spin_rq_lock_nested(struct rq *rq, int subclass);
bool raw_spin_rq_trylock(struct rq *rq);
void raw_spin_rq_unlock(struct rq *rq);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
void update_rq_clock(struct rq *rq);
struct balance_callback *splice_balance_callbacks(struct rq *rq);
void balance_callbacks(struct rq *rq, struct balance_callback *head);
}

static inline void raw_spin_rq_lock(struct rq *rq) { raw_spin_rq_lock_nested(rq, 0); }
static inline void raw_spin_rq_lock_irq(struct rq *rq)
{
	local_irq_disable();
	raw_spin_rq_lock(rq);
}
static inline void raw_spin_rq_unlock_irq(struct rq *rq)
{
	raw_spin_rq_unlock(rq);
	local_irq_enable();
}
static inline unsigned long _raw_spin_rq_lock_irqsave(struct rq *rq)
{
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_rq_lock(rq);
	return flags;
}
static inline void raw_spin_rq_unlock_irqrestore(struct rq *rq, unsigned long flags)
{
	raw_spin_rq_unlock(rq);
	local_irq_restore(flags);
}
#define raw_spin_rq_lock_irqsave(rq, flags) ((flags) = _raw_spin_rq_lock_irqsave(rq))

static inline void lockdep_assert_rq_held(struct rq *rq) { lockdep_assert_held(__rq_lockp(rq)); }

/* Pinning: a fresh lock section starts without RQCF_UPDATED. */
static inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
	SCHED_WARN_ON_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback);
}

static inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rf->clock_update_flags = RQCF_UPDATED;
}

static inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags |= rf->clock_update_flags;
}

static inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

static inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock_irqsave(rq, rf->flags);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock_irqrestore(rq, rf->flags);
}

static inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

static inline void assert_clock_updated(struct rq *rq)
{
	SCHED_WARN_ON_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP);
}

static inline u64 rq_clock(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock;
}

static inline u64 rq_clock_task(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_task;
}

extern "C" {
extern bool __sched_clock_stable;
extern u64 __sched_clock_offset;
u64 sched_clock_noinstr(void);
u64 sched_clock_cpu(int cpu);
}

/* sched_clock_cpu() with its stable case inline, as the run queue reads it
 * on every switch (under its lock, so on the CPU it names). */
static __always_inline u64 rq_sched_clock(int cpu)
{
	if (likely(__sched_clock_stable))
		return sched_clock_noinstr() + __sched_clock_offset;
	return sched_clock_cpu(cpu);
}

static inline void rq_clock_skip_update(struct rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }

/* --- Task counts --- */

/* A second task on a CPU marks its root domain overloaded: idle CPUs may
 * pull (written only on change, as every CPU reads it). */
static inline void add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int prev = rq->nr_running;

	rq->nr_running = prev + count;
	if (prev < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overloaded))
		WRITE_ONCE(rq->rd->overloaded, true);
}
static inline void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }

/* --- The fair class --- */

/* Scheduler features: bit i of sysctl_sched_features and sched_feat_keys[i]
 * are the i-th switch of features.h, and always agree. */
enum {
#define SCHED_FEAT(name, enabled) __SCHED_FEAT_##name,
#include "features.h"
#undef SCHED_FEAT
	__SCHED_FEAT_NR,
};

extern "C" {
extern unsigned int sysctl_sched_features;
extern struct static_key sched_feat_keys[__SCHED_FEAT_NR];
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
/* Switches feature i: the bit and the key together. */
void sched_feat_set(unsigned int i, bool on);
}

/* Each feature's branch is laid out for its default. */
#define SCHED_FEAT(name, enabled)                                                     \
	static __always_inline bool static_branch_##name(struct static_key *key)      \
	{                                                                             \
		return enabled ? likely(static_key_count(key) > 0) : unlikely(static_key_count(key) > 0); \
	}
#include "features.h"
#include <korvu/cpuset.h>
#undef SCHED_FEAT

#define sched_feat(x) static_branch_##x(&sched_feat_keys[__SCHED_FEAT_##x])

/* Fair weights carry 10 fraction bits more than the nice table. */
#define SCHED_FIXEDPOINT_SHIFT 10
#define NICE_0_LOAD_SHIFT (SCHED_FIXEDPOINT_SHIFT + SCHED_FIXEDPOINT_SHIFT)
#define NICE_0_LOAD (1UL << NICE_0_LOAD_SHIFT)
#define scale_load(w) ((unsigned long)(w) << SCHED_FIXEDPOINT_SHIFT)

/* The weight that enters the average-vruntime sums and the load averages. */
static inline unsigned long scale_load_down(unsigned long w)
{
	unsigned long x = w >> SCHED_FIXEDPOINT_SHIFT;

	/* Any real weight passes the first test: it is taken on every
	 * switch, several times. */
	if (likely(x > 2))
		return x;
	return w ? 2 : 0;
}

/* One tick at 250 Hz, in ns. */
#define TICK_NSEC 4000000ULL

/* Capacities and utilisations: 1024 is the largest CPU at full speed. */
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1L << SCHED_CAPACITY_SHIFT)

/* An entity is a task unless it owns a queue. */
static inline bool entity_is_task(struct sched_entity *se) { return !se->my_q; }
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
static inline struct cfs_rq *group_cfs_rq(struct sched_entity *grp) { return grp->my_q; }
static inline struct sched_entity *parent_entity(struct sched_entity *se) { return se->parent; }
#define for_each_sched_entity(se) for (; se; se = (se)->parent)

/* An idle-policy task, or an idle group. */
static inline int se_is_idle(struct sched_entity *se)
{
	return entity_is_task(se) ? task_of(se)->policy == SCHED_IDLE : se->my_q->idle > 0;
}

/* A group entity's runnable count is that of its queue. */
static inline void se_update_runnable(struct sched_entity *se)
{
	if (!entity_is_task(se))
		se->runnable_weight = se->my_q->h_nr_queued - se->my_q->h_nr_delayed;
}

/* The queue's sums with the running entity added in: a virtual runtime v
 * is at most V exactly when avg >= (v - zero) * load. Taken once where
 * several entities are tested against the same queue state. */
struct eligibility {
	s64 avg;
	s64 load;
	u64 zero;
};

static __always_inline struct eligibility eligibility_of(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct eligibility e = { cfs_rq->avg_vruntime, (s64)cfs_rq->avg_load, cfs_rq->zero_vruntime };

	if (curr && curr->on_rq) {
		unsigned long weight = scale_load_down(curr->load.weight);

		e.avg += (s64)(curr->vruntime - e.zero) * (s64)weight;
		e.load += (s64)weight;
	}
	return e;
}

static __always_inline bool eligible_in(const struct eligibility *e, u64 vruntime)
{
	return e->avg >= (s64)(vruntime - e->zero) * e->load;
}

/* v <= V, exactly. Inline, as every pick and wake-up asks it. */
static __always_inline bool __vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	struct eligibility e = eligibility_of(cfs_rq);

	return eligible_in(&e, vruntime);
}

static __always_inline bool __entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __vruntime_eligible(cfs_rq, se->vruntime);
}

/* The running entity keeps the CPU while vlag still equals the deadline it
 * was picked with. */
static inline bool protect_slice(struct sched_entity *se) { return se->vlag == (s64)se->deadline; }

/* How the base slice scales with the number of CPUs. */
enum sched_tunable_scaling {
	SCHED_TUNABLESCALING_NONE,
	SCHED_TUNABLESCALING_LOG,
	SCHED_TUNABLESCALING_LINEAR,
	SCHED_TUNABLESCALING_END,
};

/* Update actions of update_load_avg. */
#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4
#define DO_DETACH 0x8

extern "C" {
extern unsigned int normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_cfs_bandwidth_slice;
extern unsigned int sysctl_numa_balancing_promote_rate_limit;

/* The fair run queue (kernel/sched/eevdf.cpp); all under the run-queue lock. */
u64 avg_vruntime(struct cfs_rq *cfs_rq);
bool vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime);
bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_curr(struct cfs_rq *cfs_rq);
s64 update_curr_se(struct rq *rq, struct sched_entity *se);
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
/* Recomputes the timeline minima from a node up, after its slice changed. */
void min_vruntime_cb_propagate(struct rb_node *rb, struct rb_node *stop);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se);
void set_next_buddy(struct sched_entity *se);
void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void requeue_delayed_entity(struct sched_entity *se);
u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev);
void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
/* Both of the above in one step, for two different entities of one queue. */
void put_prev_set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, struct sched_entity *next);
void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);
void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep);
void sched_init_granularity(void);
int sched_update_scaling(void);

/* The fair class's operations (kernel/sched/fair.cpp). */
void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags);
struct task_struct *pick_task_fair(struct rq *rq);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
void yield_task_fair(struct rq *rq);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void fair_server_init(struct rq *rq);
/* The fair server's pick: the CPU's next fair task, or none. */
struct task_struct *fair_server_pick_task(struct sched_dl_entity *dl_se);
}

struct ctl_table;
extern "C" struct ctl_table sched_fair_sysctls[2];

/* --- Core operations shared by the classes --- */

extern "C" {
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void set_load_weight(struct task_struct *p, bool update_load);
void resched_curr(struct rq *rq);
void resched_cpu(int cpu);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
const struct sched_class *__setscheduler_class(int policy, int prio);
/* Class-change notifications around a change of class or priority: before
 * the task is queued again, and after. */
void check_class_changing(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class);
void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio);
void __block_task(struct rq *rq, struct task_struct *p);
s64 update_curr_common(struct rq *rq);
void sched_dynamic_update(int mode);
int sched_dynamic_mode(const char *str);
void __schedule_bug(struct task_struct *prev);
void init_cfs_rq(struct cfs_rq *cfs_rq);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_idle(struct rq *rq);
void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
u64 sched_clock_cpu(int cpu);
}

/* --- The real-time class and root domains --- */

extern "C" {
extern int sched_rr_timeslice; /* in ticks */
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
extern struct ctl_table sched_rt_sysctls[3];
int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void init_rt_rq(struct rt_rq *rt_rq);
void init_sched_rt_class(void);
void rto_push_irq_work_func(struct irq_work *work);

extern struct root_domain def_root_domain;
void init_defrootdomain(void);
int init_rootdomain(struct root_domain *rd);
void free_rootdomain(struct rcu_head *rcu);
/* Moves a run queue to a root domain; takes the run-queue lock. */
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
/* A run queue joins or leaves its root domain's online CPUs; run queue
 * locked. */
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

/* The stopper's push of a CPU's current task elsewhere. */
int push_cpu_stop(void *arg);
}

/* --- The deadline class --- */

struct sched_attr;

static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }

/* Requests of dl_bw_manage. */
enum dl_bw_request {
	dl_bw_req_check_overflow = 0,
	dl_bw_req_alloc = 1,
	dl_bw_req_free = 2,
};

extern "C" {
/* The limits of a deadline period, in µs. */
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
extern struct ctl_table sched_dl_sysctls[2];

/* runtime / period with BW_SHIFT fraction bits. */
unsigned long to_ratio(u64 period, u64 runtime);

/* Parameters of the set-scheduler path (their check and query are with
 * the request helpers of sched_attr.h). */
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
/* Admission of p's change to policy and attr: 0, or -1 when the root
 * domain cannot take it. p's pi_lock and run-queue lock held. */
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);

void init_dl_entity(struct sched_dl_entity *dl_se);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_rq_bw_ratio(struct dl_rq *dl_rq);
void init_dl_bw(struct dl_bw *dl_b);
void init_sched_dl_class(void);

/* The global bandwidth settings: check (0 or -EBUSY) and application. */
int sched_dl_global_validate(void);
void sched_dl_do_global(void);

/* Root-domain services for cpusets, hot-plug and domain rebuilds. */
int dl_bw_cpus(int cpu);
int dl_bw_manage(enum dl_bw_request req, int cpu, u64 dl_bw);
int dl_bw_alloc(int cpu, u64 dl_bw);
void dl_bw_free(int cpu, u64 dl_bw);
int dl_bw_check_overflow(int cpu);
int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
void dl_add_task_root_domain(struct task_struct *p);
void dl_clear_root_domain(struct root_domain *rd);

/* Active-utilisation transitions. Run-queue lock held. */
void task_contending(struct sched_dl_entity *dl_se, int flags);
void task_non_contending(struct sched_dl_entity *dl_se);
void dl_rq_change_utilization(struct rq *rq, struct sched_dl_entity *dl_se, u64 new_bw);
enum hrtimer_restart inactive_task_timer(struct hrtimer *timer);
/* The part of delta_exec charged to the entity's runtime. */
s64 dl_scaled_delta_exec(struct rq *rq, struct sched_dl_entity *dl_se, s64 delta_exec);

/* Entities in the deadline tree. Run-queue lock held. */
void enqueue_dl_entity(struct sched_dl_entity *dl_se, int flags);
void __dequeue_dl_entity(struct sched_dl_entity *dl_se);
void replenish_dl_entity(struct sched_dl_entity *dl_se);
int start_dl_timer(struct sched_dl_entity *dl_se);
enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
void update_curr_dl_se(struct rq *rq, struct sched_dl_entity *dl_se, s64 delta_exec);
int push_dl_task(struct rq *rq);
void push_dl_tasks(struct rq *rq);
void pull_dl_task(struct rq *this_rq);

/* Deadline servers: a reservation that runs another class's tasks. */
void dl_server_init(struct sched_dl_entity *dl_se, struct rq *rq, dl_server_pick_f pick_task);
int dl_server_apply_params(struct sched_dl_entity *dl_se, u64 runtime, u64 period, bool init);
void dl_server_start(struct sched_dl_entity *dl_se);
void dl_server_stop(struct sched_dl_entity *dl_se);
void dl_server_update(struct sched_dl_entity *dl_se, s64 delta_exec);
void dl_server_update_idle_time(struct rq *rq, struct task_struct *p);
void __dl_server_attach_root(struct sched_dl_entity *dl_se, struct rq *rq);
}

/* --- Balancing helpers of the real-time and deadline classes --- */

/* Queues func to run once the current scheduling step is done; a callback
 * already queued, or a CPU in hot-plug push mode, gets nothing new. */
static inline void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
{
	lockdep_assert_rq_held(rq);
	if (rq->balance_callback == &balance_push_callback)
		return;
	for (struct balance_callback *cb = rq->balance_callback; cb; cb = cb->next)
		if (cb == head)
			return;
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

/* this_rq is locked; on return both are. */
static inline void double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	raw_spin_rq_unlock(this_rq);
	double_rq_lock(this_rq, busiest);
}

static inline void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (this_rq != busiest)
		raw_spin_rq_unlock(busiest);
}

/* Moves a queued task between two locked run queues. */
static inline void move_queued_task_locked(struct rq *src_rq, struct rq *dst_rq, struct task_struct *task)
{
	deactivate_task(src_rq, task, 0);
	set_task_cpu(task, (unsigned int)dst_rq->cpu);
	activate_task(dst_rq, task, 0);
}

/* The current task, referenced and marked, for one push by the stopper;
 * none while a push is in flight or when it cannot move. */
static inline struct task_struct *get_push_task(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	lockdep_assert_rq_held(rq);
	if (rq->push_busy || p->nr_cpus_allowed == 1 || p->migration_disabled)
		return nullptr;
	rq->push_busy = 1;
	get_task_struct(p);
	return p;
}

/* Hands the push of src_rq's current task to its stopper; this_rq's lock
 * is dropped meanwhile. */
static inline void queue_push_cpu_stop(struct rq *this_rq, struct rq *src_rq, struct task_struct *push_task)
{
	preempt_disable();
	raw_spin_rq_unlock(this_rq);
	stop_one_cpu_nowait((unsigned int)src_rq->cpu, push_cpu_stop, push_task, &src_rq->push_work);
	preempt_enable();
	raw_spin_rq_lock(this_rq);
}

/* The domains of cpu, from the smallest up; under the RCU read lock. */
#define for_each_domain(cpu, __sd) for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

/* Where a task last on cpu should go among the CPUs of mask (not empty):
 * cpu itself, which is cache-warm; else this CPU or a CPU of mask within
 * the smallest wake-affine domain of cpu that holds one; else this CPU or
 * any CPU of mask. */
static inline int pick_cpu_near(int cpu, const struct cpumask *mask)
{
	int this_cpu = smp_processor_id();
	struct sched_domain *sd;
	unsigned int best;

	if (cpumask_test_cpu(cpu, mask))
		return cpu;
	if (!cpumask_test_cpu(this_cpu, mask))
		this_cpu = -1;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
			rcu_read_unlock();
			return this_cpu;
		}
		best = cpumask_any_and_distribute(mask, sched_domain_span(sd));
		if (best < nr_cpu_ids) {
			rcu_read_unlock();
			return (int)best;
		}
	}
	rcu_read_unlock();

	if (this_cpu != -1)
		return this_cpu;
	best = cpumask_any_distribute(mask);
	return best < nr_cpu_ids ? (int)best : -1;
}

/* The retry marker of pick_next_task_fair. */
#define RETRY_TASK ((struct task_struct *)-1UL)

static inline void put_prev_task(struct rq *rq, struct task_struct *prev)
{
	prev->sched_class->put_prev_task(rq, prev, nullptr);
}

static inline void set_next_task(struct rq *rq, struct task_struct *next)
{
	next->sched_class->set_next_task(rq, next, false);
}

/* Takes p off its queue and CPU for a change of its class or priority: a
 * fair dequeue still pending completes first if p leaves the class. Run
 * queue locked; *queued and *running say what to restore. */
static inline void sched_change_dequeue(struct rq *rq, struct task_struct *p, const struct sched_class *next_class,
					int flags, bool *queued, bool *running)
{
	if (p->sched_class != next_class && p->se.sched_delayed)
		dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);
	*queued = task_on_rq_queued(p);
	*running = task_current(rq, p);
	if (*queued)
		dequeue_task(rq, p, flags);
	if (*running)
		put_prev_task(rq, p);
}

static inline int task_has_idle_policy(struct task_struct *p) { return p->policy == SCHED_IDLE; }
static inline int idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }

/* A class table, in the section that keeps the five in priority order. */
#define DEFINE_SCHED_CLASS(name) \
	const struct sched_class name##_sched_class __attribute__((__section__("__" #name "_sched_class"), __used__, __aligned__(8)))

/* Turns interrupts on, unless start-up has not turned them on yet. */
static __always_inline void local_irq_enable_if_booted(void)
{
	if (likely(!early_boot_irqs_disabled))
		local_irq_enable();
}

/* --- The tick --- */

/* The kick bits of nohz_flags: balance, statistics, next-balance update;
 * and the new-idle-balance request. */
#define NOHZ_BALANCE_KICK 0x1
#define NOHZ_STATS_KICK 0x2
#define NOHZ_NEWILB_KICK 0x4
#define NOHZ_NEXT_KICK 0x8
#define NOHZ_KICK_MASK (NOHZ_BALANCE_KICK | NOHZ_STATS_KICK | NOHZ_NEXT_KICK)

extern "C" {
extern int sysctl_resched_latency_warn_ms;
extern int sysctl_resched_latency_warn_once;
/* The time a reschedule has been pending on rq's CPU, once it exceeds the
 * warning threshold; 0 otherwise. Run queue locked, clock updated. */
u64 cpu_resched_latency(struct rq *rq);
void resched_latency_warn(int cpu, u64 latency);
void hrtick_start(struct rq *rq, u64 delay);
void nohz_csd_func(void *info);
bool sched_can_stop_tick(struct rq *rq);
}

/* --- The load average (kernel/sched/loadavg.cpp) --- */

extern "C" {
extern atomic_long_t calc_load_tasks;
/* The change of the CPU's active count since its last fold, recorded as
 * folded; adjust is taken off nr_running (a CPU going down counts itself
 * out). */
long calc_load_fold_active(struct rq *this_rq, long adjust);
/* Fold at the tick, once per sample window. */
void calc_global_load_tick(struct rq *this_rq);
/* The remote tick folds a tickless CPU, under its run-queue lock. */
void calc_load_nohz_remote(struct rq *rq);
}

/* --- Affinity changes, migration, hot-plug of run queues
 * (kernel/sched/core_migrate.cpp, core_hotplug.cpp) --- */

/* migration_flags: a push was asked for while migration was disabled. */
#define MIGRATION_PUSH 0x01

struct set_affinity_pending;

/* What a migration stopper works on: the task, where it should go, and the
 * request it completes (none for one-shot moves). */
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending;
};

/* The one outstanding request to move a task off a CPU it may no longer
 * use. It lives in the first requester's stack frame; later requesters
 * take references and the installer waits for refs to reach 0 before its
 * frame goes. Serialised by the task's pi_lock. */
struct set_affinity_pending {
	refcount_t refs;
	unsigned int stop_pending; /* a stopper work is queued and not done */
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};

extern "C" {
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx);
/* Called with p's pi_lock and run-queue lock held (task_rq_lock); always
 * releases both. */
int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf);
void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx);
int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu, unsigned int flags);
int migration_cpu_stop(void *data);
/* rq locked, p queued on it; returns the new CPU's run queue, locked. */
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu);
/* A CPU p may run on, widening its mask when it has none; p's pi_lock
 * held. */
int select_fallback_rq(int cpu, struct task_struct *p);
bool cpu_allowed_for_task(struct task_struct *p, int cpu);
/* The switch-out pin of a migration-disabled task; rq locked. */
void migrate_disable_switch(struct rq *rq, struct task_struct *p);

/* Push mode of a CPU going down. */
void balance_push_set(int cpu, bool on);
int __balance_push_cpu_stop(void *arg);
void sched_smt_present_inc(int cpu);
extern int num_cpus_frozen;
/* Whether the multiprocessor set-up of the scheduler is complete. */
extern bool sched_smp_initialized;
}

/* Services of other parts used by affinity changes and hot-plug. */
extern "C" {
/* The affinity system call's worker. */
int __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx);
/* Room for a user-requested mask, large enough to be freed through an
 * rcu_head as well. */
cpumask_t *alloc_user_cpus_ptr(int node);
/* -EBUSY when mask would leave out part of a deadline task's root domain
 * while deadline bandwidth is enforced. */
int dl_task_check_affinity(struct task_struct *p, const struct cpumask *mask);
/* The remote tick of CPUs without a local one. */
void sched_tick_start(int cpu);
void sched_tick_stop(int cpu);
void sched_tick_offload_init(void);
/* Set while suspend or resume takes CPUs down or up. */
extern bool cpuhp_tasks_frozen;
}

/* --- Load balancing of the fair class (fair_lb.cpp, fair_wake.cpp,
 * fair_nohz.cpp) --- */

/* Which run queues may be a source on NUMA domains. */
enum fbq_type { regular, remote, all };

/* How busy a group is, in increasing order. */
enum group_type {
	group_has_spare = 0,
	group_fully_busy,
	group_misfit_task,
	group_smt_balance,
	group_asym_packing,
	group_imbalanced,
	group_overloaded,
};

/* The unit of lb_env.imbalance. */
enum migration_type { migrate_load = 0, migrate_util, migrate_task, migrate_misfit };

/* lb_env.flags. */
#define LB_ALL_PINNED 0x01
#define LB_NEED_BREAK 0x02
#define LB_DST_PINNED 0x04
#define LB_SOME_PINNED 0x08
#define LB_ACTIVE 0x10

/* One balancing attempt, on the balancer's stack. */
struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	bool dst_core_idle;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus; /* the CPUs still eligible as sources */
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	enum migration_type migration_type;
	struct list_head tasks; /* detached, to attach at the destination */
};

/* What one group of a domain holds, measured for one attempt. */
struct sg_lb_stats {
	unsigned long avg_load; /* load per 1024 units of capacity */
	unsigned long group_load;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned long group_runnable;
	unsigned int sum_nr_running;
	unsigned int sum_h_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	unsigned int group_asym_packing;
	unsigned int group_smt_balance;
	unsigned long group_misfit_task_load;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
};

/* A domain's groups, measured for one attempt. */
struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	unsigned int prefer_sibling;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

/* The idle-balance state shared by all CPUs: the CPUs whose tick is
 * stopped, and when they next need balancing or a blocked-load refresh. */
struct nohz_state {
	cpumask_var_t idle_cpus_mask;
	atomic_t nr_cpus;
	int has_blocked;
	int needs_update;
	unsigned long next_balance; /* jiffies */
	unsigned long next_blocked; /* jiffies */
} __attribute__((aligned(64)));

/* The kick bits under their own names. */
#define NOHZ_KICK_BALANCE NOHZ_BALANCE_KICK
#define NOHZ_KICK_STATS NOHZ_STATS_KICK
#define NOHZ_KICK_NEWIDLE NOHZ_NEWILB_KICK
#define NOHZ_KICK_NEXT NOHZ_NEXT_KICK

extern "C" {
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned long max_load_balance_interval;
extern struct nohz_state nohz;
DECLARE_PER_CPU(cpumask_var_t, load_balance_mask);
DECLARE_PER_CPU(cpumask_var_t, select_rq_mask);
DECLARE_PER_CPU(cpumask_var_t, should_we_balance_tmpmask);

/* Statistics and group selection. */
unsigned long capacity_of(int cpu);
int sched_idle_cpu(int cpu);
void update_group_capacity(struct sched_domain *sd, int cpu);
void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds);
struct sched_group *sched_balance_find_src_group(struct lb_env *env);
struct sched_group *sched_balance_find_dst_group(struct sched_domain *sd, struct task_struct *p, int this_cpu);
bool sched_use_asym_prio(struct sched_domain *sd, int cpu);
bool sched_asym_prefer(int a, int b);
void update_misfit_status(struct task_struct *p, struct rq *rq);

/* Moving tasks. */
int sched_balance_rq(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		     int *continue_balancing);
int can_migrate_task(struct task_struct *p, struct lb_env *env);
void detach_task(struct task_struct *p, struct lb_env *env);
int need_active_balance(struct lb_env *env);
int active_load_balance_cpu_stop(void *data);
unsigned long task_h_load(struct task_struct *p);

/* Triggers. */
void sched_balance_trigger(struct rq *rq);
void sched_balance_softirq(void);
void sched_balance_domains(struct rq *rq, enum cpu_idle_type idle);
int sched_balance_newidle(struct rq *this_rq, struct rq_flags *rf);
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(struct rq *rq);
void nohz_run_idle_balance(int cpu);
void init_sched_fair_class(void);
void update_max_interval(void);

/* Blocked load and wake-up placement. */
void sched_balance_update_blocked_averages(int cpu);
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next);
/* Ages the entity to its queue's last update, without the queue's lock. */
void sync_entity_load_avg(struct sched_entity *se);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags);
void __update_idle_core(struct rq *rq);
void set_task_max_allowed_capacity(struct task_struct *p);
}
