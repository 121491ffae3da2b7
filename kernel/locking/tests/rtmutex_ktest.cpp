// In-kernel tests of rt_mutexes with real threads: an owner runs at the
// priority of the waiters behind it, through a chain of two locks and into
// the real-time class, and drops back the moment it unlocks; a wait that
// would close a cycle is refused.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/rtmutex.h>

#include "../../sched/sched.h"
#include "lock_ktest.h"

namespace rtmutex_ktest {

/* A thread that sets its nice (or asks for FIFO), takes first (if any) and
 * tells, then takes second (if any), and lets go of both. */
struct holder {
	struct rt_mutex *first, *second;
	int nice;
	bool fifo;
	struct ktest_log *log; /* if set, name is logged once first is held */
	char name;
	struct completion has_first, done;
};

static int holder_fn(void *arg)
{
	auto *h = (struct holder *)arg;

	if (h->fifo)
		sched_set_fifo(current);
	else
		set_user_nice(current, h->nice);
	if (h->first)
		rt_mutex_lock(h->first);
	if (h->log)
		ktest_log_add(h->log, h->name);
	complete(&h->has_first);
	if (h->second) {
		rt_mutex_lock(h->second);
		rt_mutex_unlock(h->second);
	}
	if (h->first)
		rt_mutex_unlock(h->first);
	complete(&h->done);
	return 0;
}

static struct task_struct *holder_start(struct holder *h, struct rt_mutex *first, struct rt_mutex *second,
					 int nice, char name)
{
	h->first = first;
	h->second = second;
	h->nice = nice;
	init_completion(&h->has_first);
	init_completion(&h->done);
	return kthread_run(holder_fn, h, "rtm-%c", name);
}

static bool blocked(struct task_struct *p) { return READ_ONCE(p->pi_blocked_on) != nullptr; }

} // namespace rtmutex_ktest

using namespace rtmutex_ktest;

// C (this thread, nice 10) owns L2; B (nice 5) owns L1 and waits for L2;
// A (nice -10) waits for L1. Each owner runs at least at its top waiter's
// priority; C drops back as it unlocks, before B has run.
KTEST(rtmutex, owners_inherit_along_a_chain)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	static struct holder a, b;
	long old_nice = PRIO_TO_NICE(current->static_prio);
	struct task_struct *ka, *kb;

	set_user_nice(current, 10);
	rt_mutex_lock(&l2);
	kb = holder_start(&b, &l1, &l2, 5, 'b');
	KTEST_ASSERT(t, !IS_ERR(kb));
	get_task_struct(kb);
	KTEST_ASSERT(t, ktest_wait_until(blocked(kb)));
	KTEST_EXPECT_EQ(t, current->prio, NICE_TO_PRIO(5));
	KTEST_EXPECT_EQ(t, current->pi_top_task, kb);

	ka = holder_start(&a, &l1, nullptr, -10, 'a');
	KTEST_ASSERT(t, !IS_ERR(ka));
	get_task_struct(ka);
	KTEST_ASSERT(t, ktest_wait_until(blocked(ka)));
	KTEST_EXPECT_EQ(t, kb->prio, NICE_TO_PRIO(-10));
	KTEST_EXPECT_EQ(t, kb->normal_prio, NICE_TO_PRIO(5));
	KTEST_EXPECT_LE(t, current->prio, NICE_TO_PRIO(5));
	KTEST_EXPECT_EQ(t, current->normal_prio, NICE_TO_PRIO(10));

	preempt_disable();
	rt_mutex_unlock(&l2);
	/* Handed over, and the boost dropped before B could run. */
	KTEST_EXPECT_EQ(t, current->prio, NICE_TO_PRIO(10));
	KTEST_EXPECT_EQ(t, current->pi_top_task, nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)l2.rtmutex.owner, RT_MUTEX_HAS_WAITERS);
	preempt_enable();

	wait_for_completion(&b.done);
	wait_for_completion(&a.done);
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&l1.rtmutex));
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&l2.rtmutex));
	put_task_struct(ka);
	put_task_struct(kb);
	set_user_nice(current, old_nice);
}

// A FIFO waiter lifts a fair owner into the real-time class at its own
// priority, the owner's policy unchanged; the unlock puts the owner back
// among the fair tasks before the waiter runs.
KTEST(rtmutex, fifo_waiter_lifts_a_fair_owner_into_the_rt_class)
{
	static DEFINE_RT_MUTEX(m);
	static struct holder w;
	const int fair_prio = current->prio;
	struct task_struct *k;

	KTEST_ASSERT(t, current->sched_class == &fair_sched_class);
	rt_mutex_lock(&m);
	w = {};
	w.fifo = true;
	k = holder_start(&w, &m, nullptr, 0, 'f');
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	KTEST_ASSERT(t, ktest_wait_until(blocked(k)));
	KTEST_EXPECT_EQ(t, k->prio, MAX_RT_PRIO - 1 - MAX_RT_PRIO / 2);
	KTEST_EXPECT_EQ(t, current->prio, k->prio);
	KTEST_EXPECT(t, current->sched_class == &rt_sched_class);
	KTEST_EXPECT_EQ(t, current->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, current->normal_prio, fair_prio);

	preempt_disable();
	rt_mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, current->prio, fair_prio);
	KTEST_EXPECT(t, current->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, current->pi_top_task, nullptr);
	KTEST_EXPECT_EQ(t, READ_ONCE(w.has_first.done), 0u);
	preempt_enable();
	cond_resched();

	/* Past a pre-emption point, the waiter has had its turn. */
	KTEST_EXPECT_EQ(t, READ_ONCE(w.has_first.done), 1u);
	wait_for_completion(&w.done);
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&m.rtmutex));
	put_task_struct(k);
}

// Fair waiters all wait alike: the lock goes to them in arrival order,
// whatever their nice values.
KTEST(rtmutex, fair_waiters_in_arrival_order)
{
	static DEFINE_RT_MUTEX(m);
	static struct holder h[3];
	static struct ktest_log log;
	static const int nice[3] = {5, 19, -5};
	struct task_struct *k[3];

	log = {};
	rt_mutex_lock(&m);
	for (int i = 0; i < 3; i++) {
		h[i].log = &log;
		h[i].name = (char)('1' + i);
		k[i] = holder_start(&h[i], &m, nullptr, nice[i], h[i].name);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		KTEST_ASSERT(t, ktest_wait_until(blocked(k[i])));
	}
	rt_mutex_unlock(&m);
	for (auto &x : h)
		wait_for_completion(&x.done);
	KTEST_EXPECT_STREQ(t, log.text, "123");
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&m.rtmutex));
}

// T owns L1 and waits for L2, which this thread owns: this thread waiting
// for L1 would close the cycle, and waiting for L2 would wait for itself.
KTEST(rtmutex, cycle_is_refused_as_deadlock)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	static struct holder h;
	struct rt_mutex_waiter w;
	struct task_struct *k;

	rt_mutex_lock(&l2);
	k = holder_start(&h, &l1, &l2, 0, 't');
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	KTEST_ASSERT(t, ktest_wait_until(blocked(k)));

	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&l1.rtmutex, &w, current), -EDEADLK);
	KTEST_EXPECT(t, current->pi_blocked_on == nullptr);
	KTEST_EXPECT_EQ(t, rt_mutex_base_owner(&l1.rtmutex), k);
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&l2.rtmutex, &w, current), -EDEADLK);
	KTEST_EXPECT(t, current->pi_blocked_on == nullptr);

	rt_mutex_unlock(&l2);
	wait_for_completion(&h.done);
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&l1.rtmutex));
	put_task_struct(k);
}

KTEST(rtmutex, trylock_and_the_owner_word)
{
	static DEFINE_RT_MUTEX(m);

	KTEST_EXPECT(t, rt_mutex_trylock(&m));
	KTEST_EXPECT_EQ(t, rt_mutex_base_owner(&m.rtmutex), current);
	KTEST_EXPECT(t, m.rtmutex.owner == current);
	rt_mutex_unlock(&m);
	KTEST_EXPECT(t, !rt_mutex_base_is_locked(&m.rtmutex));
	KTEST_EXPECT_EQ(t, rt_mutex_lock_interruptible(&m), 0);
	rt_mutex_unlock(&m);
}
