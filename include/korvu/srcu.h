/* Sleepable read-copy-update: independent domains whose readers may block.
 *
 * A reader brackets its section with srcu_read_lock, which returns the
 * index of the counter pair it entered, and srcu_read_unlock with that
 * index. Readers only bump per-CPU counters; a grace period of the domain
 * waits until the counters of the pair new readers no longer enter
 * balance, flips the pair, and waits for the other one. Updaters wait
 * (synchronize_srcu), queue a callback (call_srcu) or poll a cookie. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>

struct srcu_struct;
struct srcu_data;
struct srcu_usage;

struct srcu_struct {
	unsigned int srcu_idx; /* low bit: the pair new readers enter */
	struct srcu_data __percpu *sda;
	struct srcu_usage *srcu_sup;
};

#ifdef __KORVU_HOST__
/* Host programs run one thread without pre-emption: their grace periods
 * pass at once and a domain needs no per-CPU or update-side state. */
#define __DEFINE_SRCU(name, is_static) is_static struct srcu_struct name = {0, nullptr, nullptr}
#else
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rcu_segcblist.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

/* Combining-tree node of a big domain; unused while a domain is small. */
struct srcu_node {
	spinlock_t lock;
	unsigned long srcu_have_cbs[4];
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

/* One CPU's share of a domain: its reader counters and callbacks. */
struct srcu_data {
	atomic_long_t srcu_lock_count[2];
	atomic_long_t srcu_unlock_count[2];
	int srcu_nmi_safety;

	spinlock_t lock; /* guards everything below */
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	struct timer_list delay_work;
	struct work_struct work;
	struct rcu_head srcu_barrier_head;
	struct srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
} __aligned(64);

/* The update side of a domain. */
struct srcu_usage {
	struct srcu_node *node;
	struct srcu_node *level[4];
	int srcu_size_state;
	struct mutex srcu_cb_mutex; /* from a grace period's end until its callbacks are scheduled */
	spinlock_t lock;	    /* guards the sequence numbers; taken with interrupts off */
	struct mutex srcu_gp_mutex; /* serialises grace-period state changes */
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_gp_start;
	unsigned long srcu_last_gp_end;
	unsigned long srcu_size_jiffies;
	unsigned long srcu_n_lock_retries;
	unsigned long srcu_n_exp_nodelay;
	bool sda_is_static;
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	unsigned long reschedule_jiffies;
	unsigned long reschedule_count;
	struct delayed_work work;
	struct srcu_struct *srcu_ssp;
};

/* Size states of a domain. */
#define SRCU_SIZE_SMALL 0
#define SRCU_SIZE_ALLOC 1
#define SRCU_SIZE_WAIT_BARRIER 2
#define SRCU_SIZE_WAIT_CALL 3
#define SRCU_SIZE_WAIT_CBS1 4
#define SRCU_SIZE_WAIT_CBS2 5
#define SRCU_SIZE_WAIT_CBS3 6
#define SRCU_SIZE_WAIT_CBS4 7
#define SRCU_SIZE_BIG 8

/* Grace-period numbers start 100 grace periods below the wrap. */
#define SRCU_GP_SEQ_INITIAL_VAL ((0UL - 100UL) << 2)
/* The state bits 3 of srcu_gp_seq_needed mark a static domain that its
 * first update-side use still has to set up. */
#define SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE (SRCU_GP_SEQ_INITIAL_VAL - 1)

#define __SRCU_USAGE_INIT(name)                                            \
	{                                                                  \
		.lock = __SPIN_LOCK_UNLOCKED(name.lock),                   \
		.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,                    \
		.srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE,  \
		.srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL,         \
	}

#define __DEFINE_SRCU(name, is_static)                                                        \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data);                            \
	static struct srcu_usage name##_srcu_usage = __SRCU_USAGE_INIT(name##_srcu_usage);    \
	is_static struct srcu_struct name = {                                                 \
		.srcu_idx = 0, .sda = &name##_srcu_data, .srcu_sup = &name##_srcu_usage }
#endif

#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

extern "C" {
int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
void srcu_init(void);
}

/* Returns the index to hand back to srcu_read_unlock. */
static inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
