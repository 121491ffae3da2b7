/* The records of a sleepable-RCU domain: its per-CPU share, its update
 * side and the combining tree of a big domain. srcu.h brings them in for
 * the domains defined at build time. */
#pragma once

#include <korvu/srcu.h>
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rcu_segcblist.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

/* Combining-tree node of a big domain, shaped like the tree of RCU's own
 * nodes. Slots are indexed by grace-period counter modulo 4; a slot or
 * srcu_gp_seq_needed_exp holding SRCU_SNP_INIT_SEQ was never set. */
struct srcu_node {
	spinlock_t lock; /* guards the fields below but the links */
	/* Latest grace period someone below has callbacks for; state bit 1
	 * once that grace period's callbacks were dispatched. */
	unsigned long srcu_have_cbs[4];
	/* In a leaf: the CPUs (bit = CPU - grplo) with callbacks per slot. */
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent; /* NULL at the root */
	int grplo;		       /* lowest CPU below, -1 until set */
	int grphi;		       /* highest CPU below, -1 until set */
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

