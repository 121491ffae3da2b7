/* Polling contexts: a driver's interrupt only claims its context, and the
 * receive soft interrupt, the context's own thread or a busy-polling
 * reader calls the poll routine later with a budget.
 *
 * The state word is the only synchronisation between interrupt handlers,
 * pollers, busy pollers and disablers: every change is one atomic bit
 * operation or one compare-and-exchange loop, and whoever sets SCHED owns
 * the context until it clears it. A request that finds the context owned
 * leaves MISSED behind, so the owner polls once more instead of losing it.
 *
 * Ids live in a 256-bucket hash written under napi_hash_lock and read
 * under RCU. Ids up to 8192 are never handed out: the packet field that
 * carries a context id also carries a sending processor plus one. */
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/gro.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>

#define NAPI_HASH_BITS 8

DEFINE_PER_CPU(struct task_struct *, backlog_napi);

static DEFINE_SPINLOCK(napi_hash_lock);
static struct hlist_head napi_hash[1 << NAPI_HASH_BITS];
/* The first id handed out is 8193. */
static unsigned int napi_gen_id = NAPI_MIN_VALID_ID;

/* One exchange of the state word; on failure val holds what was there. */
static inline bool state_cmpxchg(unsigned long *state, unsigned long *val, unsigned long new_state)
{
	return __atomic_compare_exchange_n(state, val, new_state, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

#define napi_err_once(dev, fmt, ...)                                   \
	do {                                                           \
		static bool __printed;                                 \
		if (!__printed) {                                      \
			__printed = true;                              \
			netdev_err(dev, fmt, ##__VA_ARGS__);           \
		}                                                      \
	} while (0)

extern "C" {

/* ---- ids ---- */

static struct napi_struct *napi_by_id(unsigned int napi_id)
{
	struct napi_struct *napi;

	hlist_for_each_entry_rcu(napi, &napi_hash[napi_id & ((1 << NAPI_HASH_BITS) - 1)], napi_hash_node)
		if (napi->napi_id == napi_id)
			return napi;
	return nullptr;
}

struct net_device *dev_get_by_napi_id(unsigned int napi_id)
{
	struct napi_struct *napi;

	WARN_ON_ONCE(!rcu_read_lock_held());
	if (!napi_id_valid(napi_id))
		return nullptr;
	napi = napi_by_id(napi_id);
	return napi ? napi->dev : nullptr;
}

struct napi_struct *netdev_napi_by_id(struct net *net, unsigned int napi_id)
{
	struct napi_struct *napi = napi_by_id(napi_id);

	if (!napi)
		return nullptr;
	if (WARN_ON_ONCE(!napi->dev))
		return nullptr;
	if (!net_eq(net, dev_net(napi->dev)))
		return nullptr;
	return napi;
}

static void napi_hash_add(struct napi_struct *napi)
{
	unsigned long flags;

	if (test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state))
		return;

	spin_lock_irqsave(&napi_hash_lock, flags);
	/* Skip the processor numbers and any id still in use. */
	do {
		if (unlikely(++napi_gen_id <= NAPI_MIN_VALID_ID))
			napi_gen_id = NAPI_MIN_VALID_ID + 1;
	} while (napi_by_id(napi_gen_id));
	napi->napi_id = napi_gen_id;
	hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id & ((1 << NAPI_HASH_BITS) - 1)]);
	spin_unlock_irqrestore(&napi_hash_lock, flags);
}

static void napi_hash_del(struct napi_struct *napi)
{
	unsigned long flags;

	spin_lock_irqsave(&napi_hash_lock, flags);
	hlist_del_init_rcu(&napi->napi_hash_node);
	spin_unlock_irqrestore(&napi_hash_lock, flags);
}

void napi_set_gen_id_for_test(unsigned int last) { napi_gen_id = last; }

/* ---- scheduling ---- */

DEFINE_STATIC_KEY_FALSE(use_backlog_threads_key);

/* Local interrupts are off. */
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
	if (test_bit(NAPI_STATE_THREADED, &napi->state)) {
		struct task_struct *thread = READ_ONCE(napi->thread);

		/* A backlog thread polling its own processor's backlog takes
		 * the local path. */
		if (thread && !(static_branch_unlikely(&use_backlog_threads_key) &&
				thread == __this_cpu_read(backlog_napi))) {
			set_bit(NAPI_STATE_SCHED_THREADED, &napi->state);
			wake_up_process(thread);
			return;
		}
	}

	list_add_tail(&napi->poll_list, &sd->poll_list);
	WRITE_ONCE(napi->list_owner, smp_processor_id());
	/* A running net_rx_action looks at the list again itself. */
	if (!sd->in_net_rx_action)
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(struct napi_struct *n)
{
	unsigned long flags;

	local_irq_save(flags);
	____napi_schedule(this_cpu_ptr(&softnet_data), n);
	local_irq_restore(flags);
}

void __napi_schedule_irqoff(struct napi_struct *n) { ____napi_schedule(this_cpu_ptr(&softnet_data), n); }

bool napi_schedule_prep(struct napi_struct *n)
{
	unsigned long new_state, val = READ_ONCE(n->state);

	do {
		if (unlikely(val & NAPIF_STATE_DISABLE))
			return false;
		new_state = val | NAPIF_STATE_SCHED;
		/* Already owned: the owner must poll once more. */
		if (val & NAPIF_STATE_SCHED)
			new_state |= NAPIF_STATE_MISSED;
	} while (!state_cmpxchg(&n->state, &val, new_state));

	return !(val & NAPIF_STATE_SCHED);
}

bool napi_complete_done(struct napi_struct *n, int work_done)
{
	unsigned long flags, val, new_state;
	unsigned long timeout = 0;
	bool ret = true;

	if (unlikely(n->state & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL)))
		return false;

	if (work_done) {
		if (n->gro_bitmask)
			timeout = READ_ONCE(n->dev->gro_flush_timeout);
		n->defer_hard_irqs_count = READ_ONCE(n->dev->napi_defer_hard_irqs);
	}
	if (n->defer_hard_irqs_count > 0) {
		n->defer_hard_irqs_count--;
		timeout = READ_ONCE(n->dev->gro_flush_timeout);
		if (timeout)
			ret = false;
	}
	if (n->gro_bitmask)
		napi_gro_flush(n, !!timeout);
	gro_normal_list(n);

	if (unlikely(!list_empty(&n->poll_list))) {
		local_irq_save(flags);
		list_del_init(&n->poll_list);
		local_irq_restore(flags);
	}
	WRITE_ONCE(n->list_owner, -1);

	val = READ_ONCE(n->state);
	do {
		WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED));
		new_state = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED |
				    NAPIF_STATE_PREFER_BUSY_POLL);
		/* A request that came in meanwhile keeps the context owned. */
		if (val & NAPIF_STATE_MISSED)
			new_state |= NAPIF_STATE_SCHED;
	} while (!state_cmpxchg(&n->state, &val, new_state));

	if (unlikely(val & NAPIF_STATE_MISSED)) {
		__napi_schedule(n);
		return false;
	}

	if (timeout)
		hrtimer_start_range_ns(&n->timer, ns_to_ktime(timeout), 0, HRTIMER_MODE_REL_PINNED);
	return ret;
}

static enum hrtimer_restart napi_watchdog(struct hrtimer *timer)
{
	struct napi_struct *napi = container_of(timer, struct napi_struct, timer);

	/* Interrupts stayed masked: poll as if one had come. */
	if (!napi_disable_pending(napi) && !test_and_set_bit(NAPI_STATE_SCHED, &napi->state)) {
		clear_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
		__napi_schedule_irqoff(napi);
	}
	return HRTIMER_NORESTART;
}

/* One poll pass; *repoll says the context used its whole weight and
 * wants another. */
int __napi_poll(struct napi_struct *n, bool *repoll)
{
	int work = 0, weight = n->weight;

	if (napi_is_scheduled(n))
		work = n->poll(n, weight);

	if (unlikely(work > weight))
		napi_err_once(n->dev, "NAPI poll function %pS returned %d, exceeding its budget of %d.\n",
				n->poll, work, weight);

	if (likely(work < weight))
		return work;

	/* A disabler is waiting: give the context up. */
	if (unlikely(napi_disable_pending(n))) {
		napi_complete(n);
		return work;
	}

	/* A busy poller asked for the interrupts to stay masked. */
	if (napi_prefer_busy_poll(n)) {
		if (napi_complete_done(n, work))
			napi_schedule(n);
		return work;
	}

	/* The tick is too coarse to flush only old packets. */
	if (n->gro_bitmask)
		napi_gro_flush(n, HZ >= 1000);
	gro_normal_list(n);

	if (unlikely(!list_empty(&n->poll_list))) {
		pr_warn_once("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
		return work;
	}

	*repoll = true;
	return work;
}

/* ---- netpoll's poll lock ---- */

void *netpoll_poll_lock(struct napi_struct *napi)
{
	struct net_device *dev = napi->dev;

	if (dev && rcu_access_pointer(dev->npinfo)) {
		int owner = smp_processor_id();

		while (cmpxchg(&napi->poll_owner, -1, owner) != -1)
			cpu_relax();
		return napi;
	}
	return nullptr;
}

void netpoll_poll_unlock(void *have)
{
	struct napi_struct *napi = (struct napi_struct *)have;

	if (napi)
		smp_store_release(&napi->poll_owner, -1);
}

/* ---- registration ---- */

static void init_gro_hash(struct napi_struct *napi)
{
	for (int i = 0; i < GRO_HASH_BUCKETS; i++) {
		INIT_LIST_HEAD(&napi->gro_hash[i].list);
		napi->gro_hash[i].count = 0;
	}
	napi->gro_bitmask = 0;
}

void napi_init_backlog_context(struct napi_struct *napi, int (*poll)(struct napi_struct *, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	init_gro_hash(napi);
	INIT_LIST_HEAD(&napi->rx_list);
	napi->rx_count = 0;
	napi->poll = poll;
	napi->weight = weight;
	napi->poll_owner = -1;
	napi->list_owner = -1;
	napi->irq = -1;
}

int napi_kthread_create(struct napi_struct *n)
{
	struct task_struct *t = kthread_create_on_node(napi_threaded_poll, n, NUMA_NO_NODE, "napi/%s-%d",
						       n->dev->name, n->napi_id);
	if (IS_ERR(t)) {
		int err = PTR_ERR(t);

		pr_err("kthread_run failed with err %d\n", err);
		return err;
	}
	n->thread = t;
	wake_up_process(t);
	return 0;
}

void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
			   int weight)
{
	if (WARN_ON(test_and_set_bit(NAPI_STATE_LISTED, &napi->state)))
		return;

	/* A device's context is a backlog context with a device, a timer
	 * and an identifier. */
	napi_init_backlog_context(napi, poll, weight);
	INIT_HLIST_NODE(&napi->napi_hash_node);
	hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	napi->timer.function = napi_watchdog;
	napi->skb = nullptr;
	if (weight > NAPI_POLL_WEIGHT)
		napi_err_once(dev, "%s() called with weight %d\n", "netif_napi_add_weight", weight);
	napi->dev = dev;
	/* A new context starts disabled. */
	set_bit(NAPI_STATE_SCHED, &napi->state);
	set_bit(NAPI_STATE_NPSVC, &napi->state);
	list_add_rcu(&napi->dev_list, &dev->napi_list);
	napi_hash_add(napi);
	napi_get_frags_check(napi);
	if (dev->threaded && napi_kthread_create(napi))
		dev->threaded = false;
}

void napi_enable(struct napi_struct *n)
{
	unsigned long new_state, val = READ_ONCE(n->state);

	do {
		BUG_ON(!test_bit(NAPI_STATE_SCHED, &val));
		new_state = val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
		if (n->dev->threaded && n->thread)
			new_state |= NAPIF_STATE_THREADED;
	} while (!state_cmpxchg(&n->state, &val, new_state));
}

void napi_disable(struct napi_struct *n)
{
	unsigned long val, new_state;

	might_sleep();
	set_bit(NAPI_STATE_DISABLE, &n->state);

	val = READ_ONCE(n->state);
	do {
		/* Wait for the owner to give the context up. */
		while (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
			usleep_range(20, 200);
			val = READ_ONCE(n->state);
		}
		new_state = val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC;
		new_state &= ~(NAPIF_STATE_THREADED | NAPIF_STATE_PREFER_BUSY_POLL);
	} while (!state_cmpxchg(&n->state, &val, new_state));

	hrtimer_cancel(&n->timer);
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}

/* Packets still held when a context goes away are dropped. */
static void flush_gro_hash(struct napi_struct *napi)
{
	for (int i = 0; i < GRO_HASH_BUCKETS; i++) {
		struct sk_buff *skb, *n;

		list_for_each_entry_safe(skb, n, &napi->gro_hash[i].list, list)
			kfree_skb(skb);
		INIT_LIST_HEAD(&napi->gro_hash[i].list);
		napi->gro_hash[i].count = 0;
	}
	napi->gro_bitmask = 0;
}

void __netif_napi_del(struct napi_struct *napi)
{
	if (!test_and_clear_bit(NAPI_STATE_LISTED, &napi->state))
		return;

	napi_hash_del(napi);
	list_del_rcu(&napi->dev_list);
	if (napi->skb) {
		kfree_skb(napi->skb);
		napi->skb = nullptr;
	}
	flush_gro_hash(napi);
	if (napi->thread) {
		kthread_stop(napi->thread);
		napi->thread = nullptr;
	}
}

void netif_napi_del(struct napi_struct *napi)
{
	__netif_napi_del(napi);
	synchronize_net();
}

void netif_queue_set_napi(struct net_device *dev, unsigned int queue_index, enum netdev_queue_type type,
			  struct napi_struct *napi)
{
	if (WARN_ON_ONCE(napi && !napi->dev))
		return;
	if (dev->reg_state != NETREG_UNINITIALIZED)
		ASSERT_RTNL();

	switch (type) {
	case NETDEV_QUEUE_TYPE_RX:
		dev->_rx[queue_index].napi = napi;
		break;
	case NETDEV_QUEUE_TYPE_TX:
		dev->_tx[queue_index].napi = napi;
		break;
	}
}

/* ---- threaded mode ---- */

void napi_threaded_poll_loop(struct napi_struct *napi)
{
	struct softnet_data *sd;
	unsigned long last_qs = jiffies;

	for (;;) {
		bool repoll = false;
		void *have;

		local_bh_disable();
		sd = this_cpu_ptr(&softnet_data);
		sd->in_napi_threaded_poll = true;

		have = netpoll_poll_lock(napi);
		__napi_poll(napi, &repoll);
		netpoll_poll_unlock(have);

		sd->in_napi_threaded_poll = false;
		barrier();
		if (!static_branch_unlikely(&use_backlog_threads_key)) {
			local_irq_disable();
			net_rps_action_and_irq_enable(sd);
		}
		skb_defer_free_flush();
		local_bh_enable();

		if (!repoll)
			break;

		/* A busy context must still let RCU and other tasks on. */
		if (time_after(jiffies, last_qs + 25)) {
			preempt_disable();
			rcu_softirq_qs();
			preempt_enable();
			last_qs = jiffies;
		}
		cond_resched();
	}
}

int napi_threaded_poll(void *data)
{
	struct napi_struct *napi = (struct napi_struct *)data;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		/* SCHED alone may belong to a busy poller or a disabler. */
		if (test_bit(NAPI_STATE_SCHED_THREADED, &napi->state)) {
			WARN_ON(!list_empty(&napi->poll_list));
			__set_current_state(TASK_RUNNING);
			napi_threaded_poll_loop(napi);
			continue;
		}
		schedule();
	}
}

int dev_set_threaded(struct net_device *dev, bool threaded)
{
	struct napi_struct *napi;
	int err = 0;

	if (dev->threaded == threaded)
		return 0;

	if (threaded) {
		list_for_each_entry(napi, &dev->napi_list, dev_list) {
			if (!napi->thread) {
				err = napi_kthread_create(napi);
				if (err) {
					threaded = false;
					break;
				}
			}
		}
	}

	WRITE_ONCE(dev->threaded, threaded);
	/* The flag takes effect at the next schedule: a poll in progress
	 * finishes where it is. */
	list_for_each_entry(napi, &dev->napi_list, dev_list) {
		if (threaded)
			set_bit(NAPI_STATE_THREADED, &napi->state);
		else
			clear_bit(NAPI_STATE_THREADED, &napi->state);
	}
	return err;
}

/* ---- busy polling ---- */

/* Gives a busy-polled context back. */
static void busy_poll_stop(struct napi_struct *napi, void *have_poll_lock, unsigned int flags, u16 budget)
{
	bool skip_schedule = false;
	unsigned long timeout;
	int rc;

	clear_bit(NAPI_STATE_MISSED, &napi->state);
	clear_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);

	local_bh_disable();
	if (flags & NAPI_F_PREFER_BUSY_POLL) {
		napi->defer_hard_irqs_count = READ_ONCE(napi->dev->napi_defer_hard_irqs);
		timeout = READ_ONCE(napi->dev->gro_flush_timeout);
		if (napi->defer_hard_irqs_count && timeout) {
			hrtimer_start_range_ns(&napi->timer, ns_to_ktime(timeout), 0, HRTIMER_MODE_REL_PINNED);
			skip_schedule = true;
		}
	}

	/* The poll routine completes the context itself when it finishes
	 * early; otherwise the context is still this poller's. */
	rc = napi->poll(napi, budget);
	netpoll_poll_unlock(have_poll_lock);
	if (rc == budget) {
		if (skip_schedule) {
			if (napi->gro_bitmask)
				napi_gro_flush(napi, false);
			gro_normal_list(napi);
			clear_bit(NAPI_STATE_SCHED, &napi->state);
		} else {
			gro_normal_list(napi);
			__napi_schedule(napi);
		}
	}
	local_bh_enable();
}

void __napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		      unsigned int flags, u16 budget)
{
	unsigned long start_time = loop_end ? (unsigned long)(local_clock() >> 10) : 0;
	struct napi_struct *napi;
	void *poll_lock = nullptr;
	bool owned = false;

restart:
	napi = napi_by_id(napi_id);
	if (!napi)
		return;

	for (;;) {
		local_bh_disable();
		if (!owned) {
			unsigned long val = READ_ONCE(napi->state);

			/* A context someone else owns is not taken. */
			if ((val & (NAPIF_STATE_DISABLE | NAPIF_STATE_SCHED | NAPIF_STATE_IN_BUSY_POLL)) ||
			    !state_cmpxchg(&napi->state, &val, val | NAPIF_STATE_IN_BUSY_POLL | NAPIF_STATE_SCHED)) {
				if (flags & NAPI_F_PREFER_BUSY_POLL)
					set_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
				goto count;
			}
			owned = true;
			poll_lock = netpoll_poll_lock(napi);
		}
		napi->poll(napi, budget);
		gro_normal_list(napi);
count:
		skb_defer_free_flush();
		local_bh_enable();

		if (!loop_end || loop_end(loop_end_arg, start_time))
			break;

		if (unlikely(need_resched())) {
			if (flags & NAPI_F_END_ON_RESCHED)
				break;
			if (owned)
				busy_poll_stop(napi, poll_lock, flags, budget);
			owned = false;
			poll_lock = nullptr;
			cond_resched();
			if (loop_end(loop_end_arg, start_time))
				return;
			goto restart;
		}
		cpu_relax();
	}
	if (owned)
		busy_poll_stop(napi, poll_lock, flags, budget);
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget)
{
	unsigned int flags = prefer_busy_poll ? NAPI_F_PREFER_BUSY_POLL : 0;

	rcu_read_lock();
	__napi_busy_loop(napi_id, loop_end, loop_end_arg, flags, budget);
	rcu_read_unlock();
}

void napi_busy_loop_rcu(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
			bool prefer_busy_poll, u16 budget)
{
	unsigned int flags = NAPI_F_END_ON_RESCHED;

	if (prefer_busy_poll)
		flags |= NAPI_F_PREFER_BUSY_POLL;
	__napi_busy_loop(napi_id, loop_end, loop_end_arg, flags, budget);
}

} // extern "C"
