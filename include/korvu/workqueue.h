/* Deferred work items and the work queues that run them.
 *
 * A work item is a function and a data word. Queueing hands it to a worker
 * pool: per-CPU pools (normal and high priority) run it in a kernel thread
 * bound to that CPU, soft-interrupt pools run it from the HI or TASKLET
 * soft interrupt, unbound pools in threads shared by CPUs of one pod.
 *
 * The data word: bits 0-3 are flags; while the item is queued the high bits
 * hold its pool workqueue (aligned to 256 bytes) and bits 4-7 its flush
 * colour; off queue they hold the ID of the last pool (bit 21 up), the
 * disable count (bits 5-20) and whether that pool was a soft-interrupt one
 * (bit 4). Owning the PENDING bit is owning the item. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/timer.h>
#include <korvu/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

enum work_bits {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_INACTIVE_BIT = 1,
	WORK_STRUCT_PWQ_BIT = 2,
	WORK_STRUCT_LINKED_BIT = 3,
	WORK_STRUCT_FLAG_BITS = 4,
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,
	WORK_STRUCT_PWQ_SHIFT = 8,
	WORK_OFFQ_FLAG_SHIFT = 4,
	WORK_OFFQ_BH_BIT = 4,
	WORK_OFFQ_FLAG_END = 5,
	WORK_OFFQ_FLAG_BITS = 1,
	WORK_OFFQ_DISABLE_SHIFT = 5,
	WORK_OFFQ_DISABLE_BITS = 16,
	WORK_OFFQ_POOL_SHIFT = 21,
	WORK_OFFQ_LEFT = 64 - 21,
	WORK_OFFQ_POOL_BITS = 31,
};

#define WORK_STRUCT_PENDING (1UL << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_INACTIVE (1UL << WORK_STRUCT_INACTIVE_BIT)
#define WORK_STRUCT_PWQ (1UL << WORK_STRUCT_PWQ_BIT)
#define WORK_STRUCT_LINKED (1UL << WORK_STRUCT_LINKED_BIT)
#define WORK_STRUCT_FLAG_MASK ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~((1UL << WORK_STRUCT_PWQ_SHIFT) - 1))
#define WORK_OFFQ_BH (1UL << WORK_OFFQ_BH_BIT)
#define WORK_OFFQ_FLAG_MASK (((1UL << WORK_OFFQ_FLAG_BITS) - 1) << WORK_OFFQ_FLAG_SHIFT)
#define WORK_OFFQ_DISABLE_MASK (((1UL << WORK_OFFQ_DISABLE_BITS) - 1) << WORK_OFFQ_DISABLE_SHIFT)
#define WORK_OFFQ_POOL_NONE ((1UL << WORK_OFFQ_POOL_BITS) - 1)
#define WORK_STRUCT_NO_POOL (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)

enum wq_misc_consts {
	WORK_NR_COLORS = 1 << WORK_STRUCT_COLOR_BITS,
	/* Any processor: one past the largest CPU number supported. */
	WORK_CPU_UNBOUND = 8192,
	WORK_BUSY_PENDING = 1 << 0,
	WORK_BUSY_RUNNING = 1 << 1,
	WORKER_DESC_LEN = 32,
};

#define WORK_DATA_INIT() ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL)
#define WORK_DATA_STATIC_INIT() ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL)

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq; /* target, set when the timer is armed */
	int cpu;
};

struct rcu_work {
	struct work_struct work;
	struct rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

enum wq_affn_scope {
	WQ_AFFN_DFL,
	WQ_AFFN_CPU,
	WQ_AFFN_SMT,
	WQ_AFFN_CACHE,
	WQ_AFFN_NUMA,
	WQ_AFFN_SYSTEM,
	WQ_AFFN_NR_TYPES,
};

struct cpumask;

/* What an unbound pool is made of; also what a user asks of an unbound
 * workqueue (then __pod_cpumask equals cpumask). */
struct workqueue_attrs {
	int nice;
	struct cpumask *cpumask;
	struct cpumask *__pod_cpumask;
	bool affn_strict;
	enum wq_affn_scope affn_scope;
	bool ordered;
};

enum wq_flags {
	WQ_BH = 1 << 0,
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,
	WQ_PERCPU = 1 << 8,
	__WQ_DESTROYING = 1 << 15,
	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	__WQ_LEGACY = 1 << 18,
	__WQ_BH_ALLOWS = WQ_BH | WQ_HIGHPRI,
};

enum wq_consts {
	WQ_MAX_ACTIVE = 512,
	WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
	WQ_DFL_MIN_ACTIVE = 8,
};

enum work_cancel_flags {
	WORK_CANCEL_DELAYED = 1 << 0,
	WORK_CANCEL_DISABLE = 1 << 1,
};

#define __WORK_INITIALIZER(n, f) {WORK_DATA_STATIC_INIT(), LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

#define INIT_WORK(_work, _func)                                             \
	do {                                                                \
		atomic_long_set(&(_work)->data, (long)WORK_STRUCT_NO_POOL); \
		INIT_LIST_HEAD(&(_work)->entry);                            \
		(_work)->func = (_func);                                    \
	} while (0)
#define INIT_WORK_ONSTACK(_work, _func) INIT_WORK(_work, _func)

#define INIT_DELAYED_WORK(_work, _func)                                      \
	do {                                                                 \
		INIT_WORK(&(_work)->work, (_func));                          \
		timer_setup(&(_work)->timer, delayed_work_timer_fn, 0); \
		(_work)->wq = nullptr;                                       \
		(_work)->cpu = 0;                                            \
	} while (0)
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) INIT_DELAYED_WORK(_work, _func)
#define INIT_DEFERRABLE_WORK(_work, _func)                                            \
	do {                                                                          \
		INIT_WORK(&(_work)->work, (_func));                                   \
		timer_setup(&(_work)->timer, delayed_work_timer_fn, TIMER_DEFERRABLE); \
		(_work)->wq = nullptr;                                                \
		(_work)->cpu = 0;                                                     \
	} while (0)
#define INIT_RCU_WORK(_work, _func) INIT_WORK(&(_work)->work, (_func))

#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                                   \
	{                                                                                           \
		__WORK_INITIALIZER((n).work, (f)),                                                  \
			{{nullptr, nullptr}, 0, delayed_work_timer_fn, (tflags)}, \
			nullptr, 0                                                                  \
	}
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

#define work_data_bits(work) ((unsigned long *)(&(work)->data))
#define work_pending(work) ((atomic_long_read(&(work)->data) & WORK_STRUCT_PENDING) != 0)
#define delayed_work_pending(w) work_pending(&(w)->work)

struct workqueue_struct;

struct irq_work;

extern "C" {
/* Queues found by variable: two of them share the name "events" and two
 * "events_unbound". */
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_percpu_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_dfl_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;
extern struct workqueue_struct *system_bh_highpri_wq;

void delayed_work_timer_fn(struct timer_list *t);

__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_unbound_exclude_cpumask(const struct cpumask *exclude_cpumask);
int workqueue_apply_unbound_cpumask(const struct cpumask *cpumask);

/* True when the item was not already pending (nor disabled). */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
/* True when the item was pending before. */
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

void __flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
/* Waits until the item's last queueing has run; true when it had to wait. */
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
void __warn_flushing_systemwide_wq(void);

/* True when the item was pending. */
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool disable_work(struct work_struct *work);
bool disable_work_sync(struct work_struct *work);
bool enable_work(struct work_struct *work);
bool disable_delayed_work(struct delayed_work *dwork);
bool disable_delayed_work_sync(struct delayed_work *dwork);
bool enable_delayed_work(struct delayed_work *dwork);

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_all_workqueues(void);
void show_freezable_workqueues(void);
void show_one_workqueue(struct workqueue_struct *wq);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);

int schedule_on_each_cpu(work_func_t func);
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);

/* Scheduler hooks, for tasks flagged PF_WQ_WORKER only. */
void wq_worker_running(struct task_struct *task);
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);

/* From the HI (highpri) and TASKLET soft interrupts of this CPU. */
void workqueue_softirq_action(bool highpri);
/* The hard-interrupt work functions that raise a BH pool's soft interrupt
 * (TASKLET or HI) on the CPU they run on. */
void bh_pool_kick_normal(struct irq_work *irq_work);
void bh_pool_kick_highpri(struct irq_work *irq_work);
void workqueue_softirq_dead(unsigned int cpu);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);

int workqueue_sysfs_register(struct workqueue_struct *wq);

void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
}

#define work_on_cpu(_cpu, _fn, _arg) work_on_cpu_key(_cpu, _fn, _arg, nullptr)
#define work_on_cpu_safe(_cpu, _fn, _arg) work_on_cpu_safe_key(_cpu, _fn, _arg, nullptr)

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

static inline struct rcu_work *to_rcu_work(struct work_struct *work)
{
	return container_of(work, struct rcu_work, work);
}

#define alloc_ordered_workqueue(fmt, flags, args...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##args)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM | WQ_PERCPU, 1, (name))
#define create_freezable_workqueue(name) \
	alloc_workqueue("%s", __WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)

#define flush_workqueue(wq) __flush_workqueue(wq)

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_percpu_wq, work);
}

static inline bool schedule_work(struct work_struct *work) { return queue_work(system_percpu_wq, work); }

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_percpu_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_percpu_wq, dwork, delay);
}
