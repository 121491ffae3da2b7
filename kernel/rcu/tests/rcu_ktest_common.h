// Helpers of the in-kernel RCU tests: threads that sit inside a reader of
// some kind until told to leave, and bounded waits for their flags.
#pragma once

#include <korvu/jiffies.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/timer.h>

/* Waits up to ms milliseconds for *flag to become non-zero. */
static inline bool rcu_ktest_wait_flag(int *flag, unsigned int ms)
{
	unsigned long end = jiffies + msecs_to_jiffies(ms);

	while (!READ_ONCE(*flag)) {
		if (time_after(jiffies, end))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

/* A reader's life: it sets inside once in its section, leaves when told,
 * sets leaving just before its unlock and out after. */
struct rcu_ktest_reader {
	void *domain;
	int inside;
	int leave;
	int leaving;
	int out;
};

/* Stays in the section by sleeping (sleeps) or by spinning, when the
 * scheduler can only pre-empt it. */
static inline void rcu_ktest_hold(struct rcu_ktest_reader *r, bool sleeps)
{
	WRITE_ONCE(r->inside, 1);
	while (!READ_ONCE(r->leave)) {
		if (sleeps)
			msleep(10);
		else
			cpu_relax();
	}
	WRITE_ONCE(r->leaving, 1);
}

/* Callbacks that log the order in which they ran. */
#define RCU_KTEST_NR_ORDERED 8

struct rcu_ktest_order_cb {
	struct rcu_head rh;
	int id;
};

inline struct rcu_ktest_order_cb rcu_ktest_order_cbs[RCU_KTEST_NR_ORDERED];
inline int rcu_ktest_order_log[RCU_KTEST_NR_ORDERED];
inline int rcu_ktest_order_pos;

static inline void rcu_ktest_order_fn(struct rcu_head *rh)
{
	struct rcu_ktest_order_cb *cb = container_of(rh, struct rcu_ktest_order_cb, rh);

	if (rcu_ktest_order_pos < RCU_KTEST_NR_ORDERED)
		rcu_ktest_order_log[rcu_ktest_order_pos] = cb->id;
	rcu_ktest_order_pos++;
}

static inline void rcu_ktest_order_reset(void)
{
	rcu_ktest_order_pos = 0;
	for (int i = 0; i < RCU_KTEST_NR_ORDERED; i++)
		rcu_ktest_order_cbs[i].id = i;
}

/* Whether every callback ran, in the order queued. */
static inline bool rcu_ktest_order_ok(void)
{
	if (rcu_ktest_order_pos != RCU_KTEST_NR_ORDERED)
		return false;
	for (int i = 0; i < RCU_KTEST_NR_ORDERED; i++)
		if (rcu_ktest_order_log[i] != i)
			return false;
	return true;
}
