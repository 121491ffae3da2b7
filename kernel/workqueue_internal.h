/* The work-queue code's own records, shared by its files and its tests.
 *
 * Lock order: wq_pool_mutex, a workqueue's mutex, wq_pool_attach_mutex, a
 * pool's lock (interrupts off), then a node record's lock or
 * wq_mayday_lock. */
#pragma once

#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/idr.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/spinlock.h>
#include <korvu/device.h>
#include <korvu/workqueue.h>

struct worker_pool;
struct pool_workqueue;

enum worker_pool_flags {
	POOL_BH = 1 << 0,
	POOL_MANAGER_ACTIVE = 1 << 1,
	POOL_DISASSOCIATED = 1 << 2,
	POOL_BH_DRAINING = 1 << 3,
};

enum worker_flags {
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};

enum wq_internal_consts {
	NR_STD_WORKER_POOLS = 2,
	UNBOUND_POOL_HASH_ORDER = 6,
	BUSY_WORKER_HASH_ORDER = 6,
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * HZ,
	MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2,
	MAYDAY_INTERVAL = HZ / 10,
	CREATE_COOLDOWN = HZ,
	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,
	WQ_NAME_LEN = 32,
	WORKER_ID_LEN = 10 + WQ_NAME_LEN,
	RESCUER_BATCH = 16,
	BH_WORKER_JIFFIES = HZ / 250 > 1 ? HZ / 250 : 1,
	BH_WORKER_RESTARTS = 10,
};

enum pool_workqueue_stats {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS,
};

struct worker {
	/* On the idle list while idle, in the busy hash while executing. */
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	u64 current_at;
	unsigned int current_color;
	int sleeping;
	work_func_t last_func;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
};

struct worker_pool {
	raw_spinlock_t lock; /* nearly everything below */
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	bool cpu_stall;
	int nr_running;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	struct worker *manager;
	struct list_head workers; /* wq_pool_attach_mutex and the lock */
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt; /* unbound pools, under wq_pool_mutex */
	struct rcu_head rcu;
};

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt; /* under the pool lock */
	int nr_in_flight[WORK_NR_COLORS];
	bool plugged;
	int nr_active;
	struct list_head inactive_works;
	struct list_head pending_node;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	struct work_struct mayday_cursor;
	u64 stats[PWQ_NR_STATS];
	struct kthread_work release_work;
	struct rcu_head rcu;
} __aligned(1 << WORK_STRUCT_PWQ_SHIFT);

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct wq_node_nr_active {
	int max;
	atomic_t nr;
	raw_spinlock_t lock;
	struct list_head pending_pwqs;
};

struct wq_device;

struct workqueue_struct {
	struct list_head pwqs; /* RCU readers; writers hold mutex */
	struct list_head list; /* on workqueues, under wq_pool_mutex */
	struct mutex mutex;    /* flush state, pwqs, limits */
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays; /* under wq_mayday_lock */
	struct worker *rescuer;
	int nr_drainers;
	int max_active;
	int min_active;
	int saved_max_active;
	int saved_min_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	struct wq_device *wq_dev;
	char name[WQ_NAME_LEN];
	struct rcu_head rcu;
	unsigned int flags;
	struct pool_workqueue **cpu_pwq; /* one slot per possible CPU */
	struct wq_node_nr_active *node_nr_active[]; /* nr_node_ids + 1 */
};

struct wq_pod_type {
	int nr_pods;
	cpumask_var_t *pod_cpus;
	int *pod_node;
	int *cpu_pod;
};

extern "C" {
extern struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
extern int wq_affn_dfl;
extern const char *const wq_affn_names[WQ_AFFN_NR_TYPES];
extern struct list_head workqueues;
extern struct mutex wq_pool_mutex;
extern struct mutex wq_pool_attach_mutex;
extern raw_spinlock_t wq_mayday_lock;
extern struct idr worker_pool_idr;
extern bool wq_online;
extern bool wq_power_efficient;
extern bool wq_debug_force_rr_cpu;
extern unsigned long wq_cpu_intensive_thresh_us;
extern cpumask_var_t wq_unbound_cpumask;
extern cpumask_var_t wq_requested_unbound_cpumask;
extern cpumask_var_t wq_isolated_cpumask;
extern cpumask_var_t wq_online_cpumask;
extern struct cpumask wq_cmdline_cpumask;

/* Pure rules, shared with the host tests. */
int wq_clamp_max_active(int max_active, unsigned int flags, const char *name);
bool wq_too_many_workers(int nr_idle, int nr_workers, bool manager_active);
unsigned long wq_intensive_thresh_from_lpj(unsigned long lpj);
int wq_node_max_active(int max_active, int min_active, int node_cpus, int total_cpus);
int parse_affn_scope(const char *val);
/* Fills pt for the possible CPUs: cpus_share(cur, pre) puts cur in pre's pod. */
void wq_init_pod_type(struct wq_pod_type *pt, bool (*cpus_share)(int, int), int (*cpu_node)(int));
const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs);
void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu, const struct cpumask *online);
void wqattrs_actualize_cpumask(struct workqueue_attrs *attrs, const struct cpumask *unbound_cpumask);
bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b);
u32 wqattrs_hash(const struct workqueue_attrs *attrs);
void wqattrs_clear_for_pool(struct workqueue_attrs *attrs);

/* Parameter handlers ("workqueue." options). */
int workqueue_unbound_cpus_setup(const char *str);
int wq_affn_dfl_set(const char *val);
int wq_affn_dfl_get(char *buffer);
void unbound_wq_update_pwq(struct workqueue_struct *wq, int cpu);
/* wq_pool_mutex held. */
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu);

/* For the in-kernel tests: while set, no new worker thread is created. */
extern bool wq_test_fail_create_worker;
}

/* The device of a WQ_SYSFS queue on the "workqueue" bus; freed by its
 * release when the last reference goes. */
struct wq_device {
	struct workqueue_struct *wq;
	struct device dev;
};

/* The per-queue and global attribute files take the queue itself and the
 * page; the device attributes of workqueue_params.cpp call them. */

extern "C" {
ssize_t per_cpu_show(struct workqueue_struct *wq, char *buf);
ssize_t max_active_show(struct workqueue_struct *wq, char *buf);
ssize_t max_active_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t cpumask_show(char *buf);
ssize_t cpumask_store(const char *buf, size_t count);
ssize_t cpumask_requested_show(char *buf);
ssize_t cpumask_isolated_show(char *buf);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
}

/* ---- between the work-queue files ---- */

/* The per-CPU pools of one CPU: normal, then high priority. */
struct std_pools {
	struct worker_pool pool[NR_STD_WORKER_POOLS];
};

DECLARE_PER_CPU(struct std_pools, cpu_worker_pools);
DECLARE_PER_CPU(struct std_pools, bh_worker_pools);

#define for_each_std_pool(pool, pools) \
	for ((pool) = &(pools)->pool[0]; (pool) < &(pools)->pool[NR_STD_WORKER_POOLS]; (pool)++)
#define for_each_cpu_worker_pool(pool, cpu) for_each_std_pool(pool, &per_cpu(cpu_worker_pools, cpu))
#define for_each_bh_worker_pool(pool, cpu) for_each_std_pool(pool, &per_cpu(bh_worker_pools, cpu))

static inline struct worker_pool *std_pool(struct std_pools *pools, bool highpri)
{
	return &pools->pool[highpri ? 1 : 0];
}

/* A flush barrier: runs right after the item it waits for. */
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

struct wait_queue_head;

extern "C" {
/* Waiters for a pool's manager to finish. */
extern struct wait_queue_head manager_wait;
/* Runs the releases of pool workqueues. */
extern struct kthread_worker *pwq_release_worker;

struct worker *create_worker(struct worker_pool *pool);
void detach_worker(struct worker *worker);
struct worker *first_idle_worker(struct worker_pool *pool);
void get_pwq(struct pool_workqueue *pwq);
void idle_cull_fn(struct work_struct *work);
void idle_worker_timeout(struct timer_list *t);
int init_rescuer(struct workqueue_struct *wq);
bool kick_pool(struct worker_pool *pool);
void mayday_cursor_func(struct work_struct *work);
const struct cpumask *pool_allowed_cpus(struct worker_pool *pool);
void pool_mayday_timeout(struct timer_list *t);
void put_pwq_unlocked(struct pool_workqueue *pwq);
bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill);
bool pwq_is_empty(struct pool_workqueue *pwq);
void reap_dying_workers(struct list_head *cull_list);
void set_worker_dying(struct worker *worker, struct list_head *list);
void unbind_worker(struct worker *worker);
const struct cpumask *unbound_effective_cpumask(struct workqueue_struct *wq);
struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, int cpu);
struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node);
struct pool_workqueue *get_work_pwq(struct work_struct *work);
unsigned long work_data(struct work_struct *work);
void wq_barrier_func(struct work_struct *work);
void show_pwq(struct pool_workqueue *pwq);
}
