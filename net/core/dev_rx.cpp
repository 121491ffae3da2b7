/* Receiving: packets that arrive outside a device's own polling wait on
 * the per-CPU backlog, which the receive soft interrupt drains within a
 * budget together with the devices' polling contexts; each packet then
 * passes the receive core, which hands it to the taps, to a receive
 * handler an upper device registered, and to the protocol handlers of its
 * type.
 *
 * The receive core delivers lazily: it remembers the last matching
 * handler and calls it only when another one matches, so each handler but
 * the last gets its own reference and the last is returned to the caller
 * with the packet's own. Handler lists are read under RCU and changed
 * under ptype_lock. */
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/flow_dissector.h>
#include <korvu/cpumask.h>
#include <korvu/etherdevice.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/rps.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/smpboot.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_ether.h>
#include <korvu/if_vlan.h>


/* Handlers of one protocol type by the low bits of the type; taps of
 * every type on their own list. */
struct list_head ptype_base[PTYPE_HASH_SIZE] = {
#define PTYPE_HEAD(i) {&ptype_base[i], &ptype_base[i]}
	PTYPE_HEAD(0),	PTYPE_HEAD(1),	PTYPE_HEAD(2),	PTYPE_HEAD(3),	PTYPE_HEAD(4),	PTYPE_HEAD(5),
	PTYPE_HEAD(6),	PTYPE_HEAD(7),	PTYPE_HEAD(8),	PTYPE_HEAD(9),	PTYPE_HEAD(10), PTYPE_HEAD(11),
	PTYPE_HEAD(12), PTYPE_HEAD(13), PTYPE_HEAD(14), PTYPE_HEAD(15),
#undef PTYPE_HEAD
};
LIST_HEAD(ptype_all);
static DEFINE_SPINLOCK(ptype_lock);

DEFINE_PER_CPU(struct softnet_data, softnet_data);
DEFINE_PER_CPU(struct work_struct, flush_works);
DEFINE_STATIC_KEY_FALSE(netstamp_needed_key);

/* Zero-copy user pages are copied before the stack may keep them. */
static inline int skb_orphan_frags_rx(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (likely(!skb_zcopy(skb)))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

/* Whether a tap belongs to the socket that sent the packet. */
static inline bool skb_loop_sk(struct packet_type *ptype, struct sk_buff *skb)
{
	if (!ptype->af_packet_priv || !skb->sk)
		return false;
	if (ptype->id_match)
		return ptype->id_match(ptype, skb->sk);
	return (struct sock *)ptype->af_packet_priv == skb->sk;
}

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

bool dev_nit_active(struct net_device *dev)
{
	return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}

/* Transmitted packets reach the taps too: one clone serves them all,
 * seen as outgoing. */
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct list_head *ptype_list = &ptype_all;
	struct packet_type *ptype, *pt_prev = nullptr;
	struct sk_buff *skb2 = nullptr;

	rcu_read_lock();
again:
	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (READ_ONCE(ptype->ignore_outgoing))
			continue;
		/* A tap never sees what its own socket sent. */
		if (skb_loop_sk(ptype, skb))
			continue;

		if (pt_prev) {
			refcount_inc(&skb2->users);
			if (likely(!skb_orphan_frags_rx(skb2, GFP_ATOMIC)))
				pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
			else
				kfree_skb(skb2);
			pt_prev = ptype;
			continue;
		}

		skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			goto out_unlock;

		if (static_branch_unlikely(&netstamp_needed_key))
			__net_timestamp(skb2);
		else
			skb2->tstamp = 0;
		skb_reset_mac_header(skb2);
		if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
			if (net_ratelimit())
				pr_crit("protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol), dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->pkt_type = PACKET_OUTGOING;
		pt_prev = ptype;
	}

	if (ptype_list == &ptype_all) {
		ptype_list = &dev->ptype_all;
		goto again;
	}
out_unlock:
	if (pt_prev) {
		if (!skb_orphan_frags_rx(skb2, GFP_ATOMIC))
			pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
		else
			kfree_skb(skb2);
	}
	rcu_read_unlock();
}

/* ---- receive handlers of upper devices ---- */

bool netdev_is_rx_handler_busy(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev && rtnl_dereference(dev->rx_handler);
}

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
	if (netdev_is_rx_handler_busy(dev))
		return -EBUSY;
	if (dev->priv_flags & IFF_NO_RX_HANDLER)
		return -EINVAL;

	/* A reader that sees the handler sees its data. */
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, nullptr);
	/* Readers still running the handler may read its data. */
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}

/* ---- the receive core ---- */

static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
		return -ENOMEM;
	refcount_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

static inline void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
					  __be16 type, struct list_head *ptype_list)
{
	struct packet_type *ptype, *pt_prev = *pt;

	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (ptype->type != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

static inline bool skb_pfmemalloc_protocol(struct sk_buff *skb)
{
	switch (skb->protocol) {
	case htons(ETH_P_ARP):
	case htons(ETH_P_IP):
	case htons(ETH_P_IPV6):
	case htons(ETH_P_8021Q):
	case htons(ETH_P_8021AD):
		return true;
	default:
		return false;
	}
}

static inline void net_timestamp_check(bool cond, struct sk_buff *skb)
{
	if (static_branch_unlikely(&netstamp_needed_key) && cond && !skb->tstamp)
		__net_timestamp(skb);
}

int __netif_receive_skb_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **ppt_prev)
{
	struct packet_type *ptype, *pt_prev = nullptr;
	rx_handler_func_t *rx_handler;
	struct sk_buff *skb = *pskb;
	struct net_device *orig_dev;
	bool deliver_exact = false;
	int ret = NET_RX_DROP;
	__be16 type;

	net_timestamp_check(!READ_ONCE(net_hotdata.tstamp_prequeue), skb);

	orig_dev = skb->dev;

	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);

another_round:
	skb->skb_iif = skb->dev->ifindex;
	__this_cpu_inc(softnet_data.processed);

	if (eth_type_vlan(skb->protocol)) {
		skb = skb_vlan_untag(skb);
		if (unlikely(!skb))
			goto out;
	}

	if (skb->tc_skip_classify) {
		skb->tc_skip_classify = 0;
		goto skip_classify;
	}

	if (pfmemalloc)
		goto skip_taps;

	list_for_each_entry_rcu(ptype, &ptype_all, list) {
		if (pt_prev)
			ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
		if (pt_prev)
			ret = deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}

skip_taps:
	/* Until traffic control and netfilter ingress: no ingress hooks run. */
	skb->redirected = 0;
skip_classify:
	if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
		goto drop;

	if (skb->vlan_all) {
		/* Until VLAN devices: none takes the tag; it is dealt with
		 * below. */
	}

	rx_handler = rcu_dereference(skb->dev->rx_handler);
	if (rx_handler) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		switch (rx_handler(&skb)) {
		case RX_HANDLER_CONSUMED:
			ret = NET_RX_SUCCESS;
			goto out;
		case RX_HANDLER_ANOTHER:
			goto another_round;
		case RX_HANDLER_EXACT:
			deliver_exact = true;
			break;
		case RX_HANDLER_PASS:
			break;
		default:
			BUG();
		}
	}

	while (unlikely(skb->vlan_all)) {
		/* A tag no VLAN device took: a non-zero id is for another
		 * host. A priority tag of id 0 in front of a real tag gives
		 * way to the inner one; until VLAN devices no device takes
		 * that either. */
		if (skb->vlan_tci & VLAN_VID_MASK) {
			skb->pkt_type = PACKET_OTHERHOST;
		} else if (eth_type_vlan(skb->protocol)) {
			skb->vlan_all = 0;
			skb = skb_vlan_untag(skb);
			if (unlikely(!skb))
				goto out;
			continue;
		}
		skb->vlan_all = 0;
	}

	type = skb->protocol;

	if (likely(!deliver_exact))
		deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[ntohs(type) & PTYPE_HASH_MASK]);
	deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
	if (unlikely(skb->dev != orig_dev))
		deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);

	if (pt_prev) {
		if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
			goto drop;
		*ppt_prev = pt_prev;
	} else {
drop:
		if (!deliver_exact)
			dev_core_stats_rx_dropped_inc(skb->dev);
		else
			dev_core_stats_rx_nohandler_inc(skb->dev);
		kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
		ret = NET_RX_DROP;
	}

out:
	*pskb = skb;
	return ret;
}

static int __netif_receive_skb_one_core(struct sk_buff *skb, bool pfmemalloc)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *pt_prev = nullptr;
	int ret;

	ret = __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
	if (pt_prev)
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	return ret;
}

/* Caller holds the RCU read lock with bottom halves off. */
int __netif_receive_skb(struct sk_buff *skb)
{
	int ret;

	if (static_branch_unlikely(&memalloc_socks_key) && skb->pfmemalloc) {
		unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;

		/* The reserve may be used only for the protocols that let
		 * reclaim make progress. */
		current->flags |= PF_MEMALLOC;
		ret = __netif_receive_skb_one_core(skb, true);
		current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	} else {
		ret = __netif_receive_skb_one_core(skb, false);
	}
	return ret;
}

int netif_receive_skb_core(struct sk_buff *skb)
{
	int ret;

	rcu_read_lock();
	ret = __netif_receive_skb_one_core(skb, false);
	rcu_read_unlock();
	return ret;
}

static inline void __netif_receive_skb_list_ptype(struct list_head *head, struct packet_type *pt_prev,
						  struct net_device *orig_dev)
{
	struct sk_buff *skb, *next;

	if (!pt_prev)
		return;
	if (list_empty(head))
		return;
	if (pt_prev->list_func != nullptr) {
		pt_prev->list_func(head, pt_prev, orig_dev);
	} else {
		list_for_each_entry_safe(skb, next, head, list) {
			list_del(&skb->list);
			skb->next = nullptr;
			pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
		}
	}
}

/* Consecutive packets that end at one handler from one device go on as
 * one list. */
static void __netif_receive_skb_list_core(struct list_head *head, bool pfmemalloc)
{
	struct packet_type *pt_curr = nullptr;
	struct net_device *od_curr = nullptr;
	struct sk_buff *skb, *next;
	LIST_HEAD(sublist);

	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *orig_dev = skb->dev;
		struct packet_type *pt_prev = nullptr;

		list_del(&skb->list);
		skb->next = nullptr;
		__netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
		if (!pt_prev)
			continue;
		if (pt_curr != pt_prev || od_curr != orig_dev) {
			__netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
			INIT_LIST_HEAD(&sublist);
			pt_curr = pt_prev;
			od_curr = orig_dev;
		}
		list_add_tail(&skb->list, &sublist);
	}
	__netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
}

static void __netif_receive_skb_list(struct list_head *head)
{
	unsigned long noreclaim_flag = 0;
	struct sk_buff *skb, *next;
	bool pfmemalloc = false;
	LIST_HEAD(sublist);

	list_for_each_entry_safe(skb, next, head, list) {
		if ((skb->pfmemalloc && static_branch_unlikely(&memalloc_socks_key)) != pfmemalloc) {
			/* The run so far goes on with its own status. */
			list_cut_before(&sublist, head, &skb->list);
			if (!list_empty(&sublist))
				__netif_receive_skb_list_core(&sublist, pfmemalloc);
			pfmemalloc = !pfmemalloc;
			if (pfmemalloc) {
				noreclaim_flag = current->flags & PF_MEMALLOC;
				current->flags |= PF_MEMALLOC;
			} else {
				current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
			}
		}
	}
	if (!list_empty(head))
		__netif_receive_skb_list_core(head, pfmemalloc);
	if (pfmemalloc)
		current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
}

int netif_receive_skb(struct sk_buff *skb)
{
	int ret;

	net_timestamp_check(READ_ONCE(net_hotdata.tstamp_prequeue), skb);
	if (skb_defer_rx_timestamp(skb))
		return NET_RX_SUCCESS;

	rcu_read_lock();
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);

		if (cpu >= 0) {
			ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			rcu_read_unlock();
			return ret;
		}
	}
	ret = __netif_receive_skb(skb);
	rcu_read_unlock();
	return ret;
}

void netif_receive_skb_list_internal(struct list_head *head)
{
	struct sk_buff *skb, *next;
	LIST_HEAD(sublist);

	list_for_each_entry_safe(skb, next, head, list) {
		net_timestamp_check(READ_ONCE(net_hotdata.tstamp_prequeue), skb);
		list_del(&skb->list);
		skb->next = nullptr;
		if (!skb_defer_rx_timestamp(skb))
			list_add_tail(&skb->list, &sublist);
	}
	list_splice_init(&sublist, head);

	rcu_read_lock();
	if (static_branch_unlikely(&rps_needed)) {
		list_for_each_entry_safe(skb, next, head, list) {
			struct rps_dev_flow voidflow, *rflow = &voidflow;
			int cpu = get_rps_cpu(skb->dev, skb, &rflow);

			if (cpu >= 0) {
				/* The packet finishes on another processor. */
				list_del(&skb->list);
				skb->next = nullptr;
				enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			}
		}
	}
	__netif_receive_skb_list(head);
	rcu_read_unlock();
}

void netif_receive_skb_list(struct list_head *head)
{
	if (list_empty(head))
		return;
	netif_receive_skb_list_internal(head);
}

/* ---- drop counters ---- */

void netdev_core_stats_inc(struct net_device *dev, u32 offset)
{
	struct net_device_core_stats __percpu *p = READ_ONCE(dev->core_stats);

	if (unlikely(!p)) {
		struct net_device_core_stats __percpu *fresh = alloc_percpu_gfp(struct net_device_core_stats, GFP_ATOMIC);

		if (!fresh)
			return;
		/* Another processor may have won the race. */
		p = cmpxchg(&dev->core_stats, (struct net_device_core_stats __percpu *)nullptr, fresh);
		if (p)
			free_percpu(fresh);
		else
			p = fresh;
	}
	/* One processor-relative add: safe wherever the caller runs. */
	this_cpu_inc(*(unsigned long __percpu *)((char __percpu *)p + offset));
}

/* ---- the backlog ---- */

static inline bool use_backlog_threads(void) { return static_branch_unlikely(&use_backlog_threads_key); }

/* Kicks other processors' backlogs from the end of a run; interrupts
 * are off on entry and on on return. */
static void net_rps_send_ipi(struct softnet_data *remsd)
{
	while (remsd) {
		struct softnet_data *next = remsd->rps_ipi_next;

		if (cpu_online(remsd->cpu))
			smp_call_function_single_async(remsd->cpu, &remsd->csd);
		remsd = next;
	}
}

void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
	struct softnet_data *remsd = sd->rps_ipi_list;

	if (!use_backlog_threads() && remsd) {
		sd->rps_ipi_list = nullptr;
		local_irq_enable();
		net_rps_send_ipi(remsd);
	} else {
		local_irq_enable();
	}
}

static void trigger_rx_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;

	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	smp_store_release(&sd->defer_ipi_scheduled, 0);
}

static void rps_trigger_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;

	____napi_schedule(sd, &sd->backlog);
	sd->received_rps++;
}

void kick_defer_list_purge(struct softnet_data *sd, unsigned int cpu)
{
	unsigned long flags;

	if (use_backlog_threads()) {
		spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
		if (!__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
			____napi_schedule(sd, &sd->backlog);
		spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
	} else if (!cmpxchg(&sd->defer_ipi_scheduled, 0, 1)) {
		smp_call_function_single_async(cpu, &sd->defer_csd);
	}
}

/* A claimed backlog is started where it lives: here at once, another
 * processor's by waking its thread or by a kick at the end of this run. */
static void napi_schedule_rps(struct softnet_data *sd)
{
	struct softnet_data *mysd = this_cpu_ptr(&softnet_data);

	if (sd != mysd) {
		if (use_backlog_threads()) {
			__napi_schedule_irqoff(&sd->backlog);
			return;
		}
		sd->rps_ipi_next = mysd->rps_ipi_list;
		mysd->rps_ipi_list = sd;
		if (!mysd->in_net_rx_action && !mysd->in_napi_threaded_poll)
			__raise_softirq_irqoff(NET_RX_SOFTIRQ);
		return;
	}
	__napi_schedule_irqoff(&mysd->backlog);
}

/* A single flow may hold at most half of the recent history once the
 * queue is half full. */
static bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen, unsigned int max_backlog)
{
	struct sd_flow_limit *fl;
	struct softnet_data *sd;
	unsigned int old_flow, new_flow;

	if (qlen < (max_backlog >> 1))
		return false;

	sd = this_cpu_ptr(&softnet_data);
	rcu_read_lock();
	fl = rcu_dereference(sd->flow_limit);
	if (fl) {
		new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
		old_flow = fl->history[fl->history_head];
		fl->history[fl->history_head] = new_flow;

		fl->history_head++;
		fl->history_head &= FLOW_LIMIT_HISTORY - 1;

		if (likely(fl->buckets[old_flow]))
			fl->buckets[old_flow]--;

		if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
			fl->count++;
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	enum skb_drop_reason reason;
	struct softnet_data *sd;
	unsigned long flags;
	unsigned int qlen, max_backlog;

	reason = SKB_DROP_REASON_DEV_READY;
	if (!netif_running(skb->dev))
		goto bad_dev;

	reason = SKB_DROP_REASON_CPU_BACKLOG;
	sd = &per_cpu(softnet_data, cpu);

	max_backlog = READ_ONCE(net_hotdata.max_backlog);
	if (unlikely(skb_queue_len_lockless(&sd->input_pkt_queue) > max_backlog))
		goto cpu_backlog_drop;

	spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
	qlen = skb_queue_len(&sd->input_pkt_queue);
	/* A queue may reach max_backlog + 1. */
	if (qlen <= max_backlog && !skb_flow_limit(skb, qlen, max_backlog)) {
		if (!qlen) {
			if (!__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
				napi_schedule_rps(sd);
		}
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		*qtail = ++sd->input_queue_tail;
		spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
		return NET_RX_SUCCESS;
	}
	spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);

cpu_backlog_drop:
	__atomic_add_fetch(&sd->dropped, 1, __ATOMIC_RELAXED);
bad_dev:
	dev_core_stats_rx_dropped_inc(skb->dev);
	kfree_skb_reason(skb, reason);
	return NET_RX_DROP;
}

int netif_rx_internal(struct sk_buff *skb)
{
	unsigned int qtail;
	int ret;

	net_timestamp_check(READ_ONCE(net_hotdata.tstamp_prequeue), skb);
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		int cpu;

		rcu_read_lock();
		cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu < 0)
			cpu = smp_processor_id();
		ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
		rcu_read_unlock();
		return ret;
	}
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
	bool again = true;
	int work = 0;

	/* Kick the other processors first: they work meanwhile. */
	if (!use_backlog_threads()) {
		local_irq_disable();
		net_rps_action_and_irq_enable(sd);
	}

	napi->weight = READ_ONCE(net_hotdata.dev_rx_weight);
	while (again) {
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
			/* Idle again: the next packet schedules it. Only this
			 * processor and the enqueue path under this lock touch
			 * the state. */
			napi->state &= NAPIF_STATE_THREADED;
			again = false;
		} else {
			skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		}
		spin_unlock_irq(&sd->input_pkt_queue.lock);
	}
	sd->input_queue_head += work;
	return work;
}

/* ---- forwarding into another device's receive path ---- */

int __dev_forward_skb2(struct net_device *dev, struct sk_buff *skb, bool check_mtu)
{
	if (skb_orphan_frags(skb, GFP_ATOMIC) || !(dev->flags & IFF_UP) ||
	    (check_mtu && !is_skb_forwardable(dev, skb))) {
		dev_core_stats_rx_dropped_inc(dev);
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return NET_RX_DROP;
	}

	skb_scrub_packet(skb, !net_eq(dev_net(dev), dev_net(skb->dev)));
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	/* The Ethernet header left the sum with the data. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), ETH_HLEN, 0));
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start < skb->data - skb->head)
		skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb) { return __dev_forward_skb2(dev, skb, true); }

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}

int dev_forward_skb_nomtu(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb2(dev, skb, false) ?: netif_rx_internal(skb);
}

/* ---- the receive soft interrupt ---- */

static int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
	bool do_repoll = false;
	void *have;
	int work;

	list_del_init(&n->poll_list);
	have = netpoll_poll_lock(n);
	work = __napi_poll(n, &do_repoll);
	if (do_repoll)
		list_add_tail(&n->poll_list, repoll);
	netpoll_poll_unlock(have);
	return work;
}

/* Polls each context it found at most once, within the budget and the
 * time; what is left runs in the next round, contexts that used their
 * whole weight last. */
void net_rx_action(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned long time_limit = jiffies + usecs_to_jiffies(READ_ONCE(net_hotdata.netdev_budget_usecs));
	int budget = READ_ONCE(net_hotdata.netdev_budget);
	LIST_HEAD(list);
	LIST_HEAD(repoll);

start:
	sd->in_net_rx_action = true;
	local_irq_disable();
	list_splice_init(&sd->poll_list, &list);
	local_irq_enable();

	for (;;) {
		struct napi_struct *n;

		skb_defer_free_flush();

		if (list_empty(&list)) {
			if (list_empty(&repoll)) {
				sd->in_net_rx_action = false;
				barrier();
				/* A context scheduled meanwhile raised nothing:
				 * serve it in this run. */
				if (!list_empty(&sd->poll_list))
					goto start;
				if (!use_backlog_threads() && sd->rps_ipi_list)
					goto end;
				return;
			}
			break;
		}

		n = list_first_entry(&list, struct napi_struct, poll_list);
		budget -= napi_poll(n, &repoll);

		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->time_squeeze++;
			break;
		}
	}

end:
	local_irq_disable();
	list_splice_tail_init(&sd->poll_list, &list);
	list_splice_tail(&repoll, &list);
	list_splice(&list, &sd->poll_list);
	if (!list_empty(&sd->poll_list))
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	else
		sd->in_net_rx_action = false;
	net_rps_action_and_irq_enable(sd);
}

/* Drops the packets of devices being unregistered from this
 * processor's backlog; the others keep their order. */
/* Moves the packets of devices going away from a backlog queue to drop. */
static void backlog_take_dying(struct softnet_data *sd, struct sk_buff_head *queue, struct sk_buff_head *drop)
{
	struct sk_buff *skb, *tmp;

	skb_queue_walk_safe(queue, skb, tmp) {
		if (READ_ONCE(skb->dev->reg_state) == NETREG_UNREGISTERING) {
			__skb_unlink(skb, queue);
			__skb_queue_tail(drop, skb);
			sd->input_queue_head++;
		}
	}
}

void flush_backlog(struct work_struct *work)
{
	struct sk_buff *skb;
	struct softnet_data *sd;
	struct sk_buff_head drop;

	__skb_queue_head_init(&drop);
	local_bh_disable();
	sd = this_cpu_ptr(&softnet_data);

	spin_lock_irq(&sd->input_pkt_queue.lock);
	backlog_take_dying(sd, &sd->input_pkt_queue, &drop);
	spin_unlock_irq(&sd->input_pkt_queue.lock);

	backlog_take_dying(sd, &sd->process_queue, &drop);
	local_bh_enable();

	while ((skb = __skb_dequeue(&drop)))
		kfree_skb_reason(skb, SKB_DROP_REASON_DEV_READY);
}

/* ---- backlog threads ---- */

static int __init setup_backlog_napi_threads(char *arg)
{
	static_branch_enable(&use_backlog_threads_key);
	return 0;
}
early_param("thread_backlog_napi", setup_backlog_napi_threads);

static int backlog_napi_should_run(unsigned int cpu)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);

	return test_bit(NAPI_STATE_SCHED_THREADED, &sd->backlog.state);
}

static void run_backlog_napi(unsigned int cpu) { napi_threaded_poll_loop(&per_cpu(softnet_data, cpu).backlog); }

static void backlog_napi_setup(unsigned int cpu)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	struct napi_struct *napi = &sd->backlog;

	napi->thread = per_cpu(backlog_napi, cpu);
	set_bit(NAPI_STATE_THREADED, &napi->state);
}

static struct smp_hotplug_thread backlog_threads = {
	.store = &backlog_napi,
	.thread_should_run = backlog_napi_should_run,
	.thread_fn = run_backlog_napi,
	.setup = backlog_napi_setup,
	.thread_comm = "backlog_napi/%u",
};

/* ---- start-up and processor removal ---- */

/* A dead processor's queued work moves to this one. */
static int dev_cpu_dead(unsigned int oldcpu)
{
	struct sk_buff **list_skb;
	struct sk_buff *skb;
	unsigned int cpu;
	struct softnet_data *sd, *oldsd, *remsd = nullptr;

	local_irq_disable();
	cpu = smp_processor_id();
	sd = &per_cpu(softnet_data, cpu);
	oldsd = &per_cpu(softnet_data, oldcpu);

	list_skb = &sd->completion_queue;
	while (*list_skb)
		list_skb = &(*list_skb)->next;
	*list_skb = oldsd->completion_queue;
	oldsd->completion_queue = nullptr;

	if (oldsd->output_queue) {
		*sd->output_queue_tailp = oldsd->output_queue;
		sd->output_queue_tailp = oldsd->output_queue_tailp;
		oldsd->output_queue = nullptr;
		oldsd->output_queue_tailp = &oldsd->output_queue;
	}

	while (!list_empty(&oldsd->poll_list)) {
		struct napi_struct *napi = list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);

		list_del_init(&napi->poll_list);
		if (napi->poll == process_backlog)
			napi->state &= NAPIF_STATE_THREADED;
		else
			____napi_schedule(sd, napi);
	}

	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_enable();

	if (!use_backlog_threads()) {
		remsd = oldsd->rps_ipi_list;
		oldsd->rps_ipi_list = nullptr;
	}
	net_rps_send_ipi(remsd);

	while ((skb = __skb_dequeue(&oldsd->process_queue))) {
		netif_rx(skb);
		oldsd->input_queue_head++;
	}
	while ((skb = skb_dequeue(&oldsd->input_pkt_queue))) {
		netif_rx(skb);
		oldsd->input_queue_head++;
	}
	return 0;
}

static struct pernet_operations default_device_ops = {
	.exit_batch = default_device_exit_batch,
};

static int __init net_dev_init(void)
{
	unsigned int cpu;
	int rc;

	BUG_ON(!dev_boot_phase);

	if (dev_proc_init())
		return -ENOMEM;

	if (netdev_kobject_init())
		return -ENOMEM;

	for_each_possible_cpu(cpu) {
		struct work_struct *flush = per_cpu_ptr(&flush_works, cpu);
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);

		INIT_WORK(flush, flush_backlog);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
		INIT_LIST_HEAD(&sd->poll_list);
		sd->output_queue_tailp = &sd->output_queue;
		INIT_CSD(&sd->csd, rps_trigger_softirq, sd);
		sd->cpu = cpu;
		INIT_CSD(&sd->defer_csd, trigger_rx_softirq, sd);
		spin_lock_init(&sd->defer_lock);
		napi_init_backlog_context(&sd->backlog, process_backlog, NAPI_POLL_WEIGHT);
	}

	if (use_backlog_threads())
		smpboot_register_percpu_thread(&backlog_threads);

	dev_boot_phase = 0;

	/* Loopback first: it takes index 1 in every namespace. */
	if (register_pernet_device(&loopback_net_ops) || register_pernet_device(&default_device_ops))
		return -ENOMEM;

	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);

	rc = __cpuhp_setup_state(CPUHP_NET_DEV_DEAD, "net/dev:dead", false, nullptr, dev_cpu_dead, false);
	WARN_ON(rc < 0);
	return 0;
}
subsys_initcall(net_dev_init);

} // extern "C"
