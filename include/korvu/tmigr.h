/* The timer migration hierarchy: idle CPUs hand the first expiry of their
 * global timer base to an active CPU, so that they need not wake up for
 * timers that may run anywhere.
 *
 * The CPUs are the leaves of a tree of groups with at most
 * TMIGR_CHILDREN_PER_GROUP children each; the lower levels join CPUs of one
 * NUMA node only. In every group one active child, the migrator, expires the
 * global timers of its idle siblings that came due. An idle child queues its
 * next global expiry as an event in its parent's time-ordered queue; the
 * event travels up while whole groups become idle, and the last CPU of the
 * machine to go idle keeps the earliest event of the tree as its wake-up.
 *
 * Lock order: the timer base locks, then a CPU's tmigr_cpu lock, then group
 * locks from child to parent (never more than two groups at once).
 * tmigr_mutex serialises building the tree. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/spinlock.h>
#include <korvu/timerqueue.h>
#include <korvu/types.h>

#define TMIGR_CHILDREN_PER_GROUP 8
/* log2 of TMIGR_CHILDREN_PER_GROUP: the bits of CPU or node count one
 * level covers. */
#define TMIGR_CHILDREN_SHIFT 3
#define MIGRATOR_NONE 0xFF

/* An entry in a group's queue. */
struct tmigr_event {
	/* expires: monotonic nanoseconds; queued in at most one group. */
	struct timerqueue_node nextevt;
	/* The CPU whose global timer stands behind the event (for a group's
	 * event: the CPU of the group's first event). */
	unsigned int cpu;
	/* No remote handling needed: the owner is active or has no timer. */
	bool ignore;
};

/* The children's activity, one 32-bit word changed only by
 * compare-and-exchange; seq makes every change visible. */
union tmigr_state {
	u32 state;
	struct {
		u8 active;   /* one bit per active child */
		u8 migrator; /* the migrator child's bit, or MIGRATOR_NONE */
		u16 seq;
	};
};
static_assert(sizeof(union tmigr_state) == 4);

struct tmigr_group {
	/* Protects events, next_expiry, the children's events in the queue
	 * and num_children. */
	raw_spinlock_t lock;
	/* NULL at the top; written once, with release ordering. */
	struct tmigr_group *parent;
	/* This group's event in the parent's queue. */
	struct tmigr_event groupevt;
	/* Expiry of the first non-ignored event, KTIME_MAX if none; read
	 * without the lock. */
	u64 next_expiry;
	struct timerqueue_head events;
	atomic_t migr_state;
	unsigned int level;
	/* Node of every member below the cross-node level, -1 above it. */
	int numa_node;
	unsigned int num_children;
	u8 groupmask; /* this group's bit in the parent */
	struct list_head list; /* in its level's list, newest first */
};

struct tmigr_cpu {
	/* Protects the fields below against the CPU itself and remote
	 * handlers. */
	raw_spinlock_t lock;
	bool online;
	bool idle;   /* inactive in the hierarchy */
	bool remote; /* another CPU expires this CPU's timers right now */
	/* Set by the first preparation and kept across offline periods. */
	struct tmigr_group *tmgroup;
	u8 groupmask;
	/* When this idle CPU must act for the hierarchy, KTIME_MAX
	 * otherwise; read without the lock. */
	u64 wakeup;
	struct tmigr_event cpuevt;
};

/* The state one walk carries up the tree. */
struct tmigr_walk {
	u64 nextexp;  /* new expiry of the event that starts the walk */
	u64 firstexp; /* result: first event to handle, KTIME_MAX if none */
	struct tmigr_event *evt;
	u8 childmask; /* the bit through which the walk enters the group */
	bool remote;  /* the walk follows a remote expiry */
	unsigned long basej;
	u64 now;
	bool check;
	bool tmc_active;
};

extern "C" {
DECLARE_PER_CPU(struct tmigr_cpu, tmigr_cpu);

/* The timer wheel's next-event computation calls these with interrupts
 * off and the CPU's local and global base locks held. */
u64 tmigr_cpu_deactivate(u64 nextexp);
u64 tmigr_cpu_new_timer(u64 nextexp);
u64 tmigr_quick_check(u64 nextevt);
void tmigr_cpu_activate(void);

/* The tick and the TIMER soft interrupt. */
bool tmigr_requires_handle_remote(void);
void tmigr_handle_remote(void);

/* Building the tree and CPU hot-plug. */
int tmigr_init(void);
int tmigr_cpu_prepare(unsigned int cpu);
int tmigr_cpu_online(unsigned int cpu);
int tmigr_cpu_offline(unsigned int cpu);
long tmigr_trigger_active(void *unused);
}
