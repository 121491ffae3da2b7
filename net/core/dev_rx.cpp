/* Receiving: packets that arrive outside a device's own polling wait on
 * the per-CPU backlog, which the receive soft interrupt drains within a
 * budget; each packet is then handed to the protocol handlers and taps
 * registered for its type. */
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_ether.h>

#define PTYPE_HASH_SIZE 16
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

/* Handlers of one protocol type by the low bits of the type; taps of
 * every type on their own list. */
static struct list_head ptype_base[PTYPE_HASH_SIZE] = {
#define PTYPE_HEAD(i) {&ptype_base[i], &ptype_base[i]}
	PTYPE_HEAD(0),	PTYPE_HEAD(1),	PTYPE_HEAD(2),	PTYPE_HEAD(3),	PTYPE_HEAD(4),	PTYPE_HEAD(5),
	PTYPE_HEAD(6),	PTYPE_HEAD(7),	PTYPE_HEAD(8),	PTYPE_HEAD(9),	PTYPE_HEAD(10), PTYPE_HEAD(11),
	PTYPE_HEAD(12), PTYPE_HEAD(13), PTYPE_HEAD(14), PTYPE_HEAD(15),
#undef PTYPE_HEAD
};
static LIST_HEAD(ptype_all);
static DEFINE_SPINLOCK(ptype_lock);

/* Packets per run of the soft interrupt, and its time in microseconds. */
static int netdev_budget = 300;
static unsigned int netdev_budget_usecs = 2 * USEC_PER_SEC / HZ;
static int dev_rx_weight = 64;

DEFINE_PER_CPU(struct work_struct, flush_works);

extern "C" {

/* ---- protocol handlers ---- */

static struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == htons(ETH_P_ALL))
		return pt->dev ? &pt->dev->ptype_all : &ptype_all;
	return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs(pt->type) & PTYPE_HASH_MASK];
}

void dev_add_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);

	spin_lock(&ptype_lock);
	list_add_rcu(&pt->list, head);
	spin_unlock(&ptype_lock);
}

void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	struct packet_type *p;

	spin_lock(&ptype_lock);
	list_for_each_entry(p, head, list) {
		if (p == pt) {
			list_del_rcu(&pt->list);
			goto out;
		}
	}
	pr_warn("dev_remove_pack: %p not found\n", pt);
out:
	spin_unlock(&ptype_lock);
}

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

/* Each handler but the last gets its own reference. */
static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	refcount_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

static void deliver_ptype_list(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
			       __be16 type, struct list_head *head, bool all)
{
	struct packet_type *ptype;

	list_for_each_entry_rcu(ptype, head, list) {
		if (!all && (ptype->type != type || (ptype->dev && ptype->dev != skb->dev)))
			continue;
		if (*pt)
			deliver_skb(skb, *pt, orig_dev);
		*pt = ptype;
	}
}

/* Caller holds the RCU read lock with bottom halves off. */
int __netif_receive_skb(struct sk_buff *skb)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *pt_prev = nullptr;
	__be16 type = skb->protocol;

	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	__this_cpu_inc(softnet_data.processed);

	deliver_ptype_list(skb, &pt_prev, orig_dev, type, &ptype_all, true);
	deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_all, true);
	deliver_ptype_list(skb, &pt_prev, orig_dev, type, &ptype_base[ntohs(type) & PTYPE_HASH_MASK], false);
	deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific, false);

	if (pt_prev)
		return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
	return NET_RX_DROP;
}

/* ---- the backlog ---- */

/* The enqueueing processor schedules its own backlog. */
static void backlog_schedule(struct softnet_data *sd)
{
	list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	enum skb_drop_reason reason = SKB_DROP_REASON_DEV_READY;
	unsigned long flags;
	unsigned int qlen, max_backlog;

	if (!netif_running(skb->dev))
		goto drop;

	reason = SKB_DROP_REASON_CPU_BACKLOG;
	max_backlog = READ_ONCE(net_hotdata.max_backlog);
	if (skb_queue_len_lockless(&sd->input_pkt_queue) > max_backlog)
		goto drop_backlog;

	spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
	qlen = skb_queue_len(&sd->input_pkt_queue);
	/* A queue may reach max_backlog + 1. */
	if (qlen <= max_backlog) {
		if (!qlen && !__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
			backlog_schedule(sd);
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		*qtail = ++sd->input_queue_tail;
		spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
		return NET_RX_SUCCESS;
	}
	spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);

drop_backlog:
	__atomic_add_fetch(&sd->dropped, 1, __ATOMIC_RELAXED);
drop:
	kfree_skb_reason(skb, reason);
	return NET_RX_DROP;
}

int netif_rx_internal(struct sk_buff *skb)
{
	unsigned int qtail;

	return enqueue_to_backlog(skb, smp_processor_id(), &qtail);
}

/* Bottom halves are off already (a device's transmit path). */
int __netif_rx(struct sk_buff *skb)
{
	WARN_ON_ONCE(!in_softirq() && !in_hardirq() && !irqs_disabled());
	return netif_rx_internal(skb);
}

int netif_rx(struct sk_buff *skb)
{
	bool need_bh_off = !(in_hardirq() || in_softirq());
	int ret;

	if (need_bh_off)
		local_bh_disable();
	ret = netif_rx_internal(skb);
	/* From process context the soft interrupt runs here. */
	if (need_bh_off)
		local_bh_enable();
	return ret;
}

int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	int work = 0;

	napi->weight = READ_ONCE(dev_rx_weight);
	for (;;) {
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sd->process_queue))) {
			rcu_read_lock();
			__netif_receive_skb(skb);
			rcu_read_unlock();
			if (++work >= quota) {
				sd->input_queue_head += work;
				return work;
			}
		}

		spin_lock_irq(&sd->input_pkt_queue.lock);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			/* Idle again: the next packet schedules it. */
			napi->state = 0;
			spin_unlock_irq(&sd->input_pkt_queue.lock);
			break;
		}
		skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		spin_unlock_irq(&sd->input_pkt_queue.lock);
	}
	sd->input_queue_head += work;
	return work;
}

/* Polls each context it found at most once, within the budget and the
 * time; what is left runs in the next round. */
void net_rx_action(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned long time_limit = jiffies + usecs_to_jiffies(READ_ONCE(netdev_budget_usecs));
	int budget = READ_ONCE(netdev_budget);
	LIST_HEAD(list);
	LIST_HEAD(repoll);

	local_irq_disable();
	list_splice_init(&sd->poll_list, &list);
	local_irq_enable();

	for (;;) {
		struct napi_struct *n;
		int work, weight;

		skb_defer_free_flush();
		if (list_empty(&list)) {
			/* Contexts scheduled meanwhile are served in this run. */
			if (list_empty(&repoll)) {
				local_irq_disable();
				bool more = !list_empty(&sd->poll_list);
				list_splice_init(&sd->poll_list, &list);
				local_irq_enable();
				if (more)
					continue;
			}
			break;
		}

		n = list_first_entry(&list, struct napi_struct, poll_list);
		list_del_init(&n->poll_list);
		weight = n->weight;
		work = n->poll(n, weight);
		WARN_ON_ONCE(work > weight);
		if (work == weight)
			list_add_tail(&n->poll_list, &repoll);

		budget -= work;
		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->time_squeeze++;
			break;
		}
	}

	local_irq_disable();
	list_splice_tail_init(&sd->poll_list, &list);
	list_splice_tail(&repoll, &list);
	list_splice(&list, &sd->poll_list);
	if (!list_empty(&sd->poll_list))
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_enable();
}

/* Drops the packets of devices being unregistered from this
 * processor's backlog; the others keep their order. */
void flush_backlog(struct work_struct *work)
{
	struct sk_buff *skb, *tmp;
	struct softnet_data *sd;
	struct sk_buff_head drop;

	__skb_queue_head_init(&drop);
	local_bh_disable();
	sd = this_cpu_ptr(&softnet_data);

	spin_lock_irq(&sd->input_pkt_queue.lock);
	skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
		if (READ_ONCE(skb->dev->reg_state) == NETREG_UNREGISTERING) {
			__skb_unlink(skb, &sd->input_pkt_queue);
			__skb_queue_tail(&drop, skb);
			sd->input_queue_head++;
		}
	}
	spin_unlock_irq(&sd->input_pkt_queue.lock);

	skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
		if (READ_ONCE(skb->dev->reg_state) == NETREG_UNREGISTERING) {
			__skb_unlink(skb, &sd->process_queue);
			__skb_queue_tail(&drop, skb);
			sd->input_queue_head++;
		}
	}
	local_bh_enable();

	while ((skb = __skb_dequeue(&drop)))
		kfree_skb_reason(skb, SKB_DROP_REASON_DEV_READY);
}

} // extern "C"
