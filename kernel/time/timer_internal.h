/* The timer wheel's records, shared by the wheel, the sleeps built on it and
 * their tests.
 *
 * Every CPU has three wheels (bases): timers pinned to it, timers that may
 * run anywhere and deferrable timers. A wheel has 9 levels of 64 buckets;
 * level n counts in steps of 8^n jiffies. A timer is hashed once into the
 * lowest level that reaches its expiry, rounded up to that level's step,
 * and never cascades: arming and cancelling are constant time, and a timer
 * fires late by at most its level's step. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/tmigr.h>

#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1UL << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
/* First delta that level n takes: 63 jiffies scaled to the level below. */
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define LVL_BITS 6
#define LVL_SIZE (1UL << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_OFFS(n) ((n) * LVL_SIZE)
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)

/* Deltas from here on are capped, so that they fire before the timers a
 * little short of the cap on the top level. */
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))

/* The distance that stands for nothing pending. */
#define WHEEL_NEXT_MAX_DELTA ((1UL << 30) - 1)

static_assert(WHEEL_TIMEOUT_CUTOFF == 0x3F000000UL);
static_assert(WHEEL_TIMEOUT_MAX == 0x3E000000UL);
static_assert(WHEEL_SIZE == 576);

/* Nanoseconds per jiffy. */
#define TIMER_TICK_NSEC (1000000000ULL / HZ)

/* Expiry of nothing: the largest ktime_t. */
#define TIMER_KTIME_MAX ((u64)0x7fffffffffffffffULL)

enum {
	TIMER_BASE_LOCAL = 0,
	TIMER_BASE_GLOBAL = 1,
	TIMER_BASE_DEFERRABLE = 2,
	NR_BASES = 3,
};

struct timer_base {
	/* Guards every field below and the bucket lists; taken with
	 * interrupts off. */
	raw_spinlock_t lock;
	struct timer_list *running_timer;
	/* The next jiffy not processed yet; lags jiffies while idle. */
	unsigned long clk;
	/* Read without the lock by the tick. */
	unsigned long next_expiry;
	unsigned int cpu;
	bool next_expiry_recalc;
	bool is_idle;
	bool timers_pending;
	unsigned long pending_map[WHEEL_SIZE / BITS_PER_LONG];
	struct hlist_head vectors[WHEEL_SIZE];
};

/* The next-event computation's answer, in monotonic nanoseconds. */
struct timer_events {
	u64 local;
	u64 global;
};

/* Options of __mod_timer. */
#define MOD_OPT_PENDING_ONLY 0x01U
#define MOD_OPT_REDUCE 0x02U
#define MOD_OPT_NOT_PENDING 0x04U

extern "C" {
DECLARE_PER_CPU(struct timer_base, timer_bases[NR_BASES]);

int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options);
int __timer_delete_sync(struct timer_list *timer, bool shutdown);
int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);
void timer_recalc_next_expiry(struct timer_base *base);
void run_timer_softirq(void);

/* The "timer_migration" switch, its handler and the key it sets. */
struct ctl_table;
extern unsigned int sysctl_timer_migration;
extern struct static_key_false timers_migration_enabled;
extern const struct ctl_table timer_sysctl[];
int timer_migration_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
}

static inline unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}
