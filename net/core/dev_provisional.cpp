/* Until the rest of the device core (the
 * transmit and receive soft interrupts, NAPI, busy polling and receive
 * offload):
 *  - the receive soft interrupt polls only the per-CPU backlogs, and the
 *    transmit soft interrupt only frees buffers released in hard-interrupt
 *    context;
 *  - there are no device NAPI contexts, so busy polling has nothing to
 *    poll;
 *  - dev_queue_xmit hands a packet straight to its driver, as for a
 *    device without a queue.
 * The device core's dev.c replaces all of it. */
#include <korvu/atomic.h>
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/ethtool.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

DEFINE_PER_CPU(struct softnet_data, softnet_data);

/* Buffers released in hard-interrupt context wait here for the transmit
 * soft interrupt. */
static DEFINE_PER_CPU(struct sk_buff *, completion_queue);

static void trigger_rx_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;

	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	smp_store_release(&sd->defer_ipi_scheduled, 0);
}

static void net_tx_action(void)
{
	struct sk_buff *clist;

	local_irq_disable();
	clist = __this_cpu_read(completion_queue);
	__this_cpu_write(completion_queue, (struct sk_buff *)nullptr);
	local_irq_enable();

	while (clist) {
		struct sk_buff *skb = clist;
		enum skb_drop_reason reason = (enum skb_drop_reason)(unsigned long)skb->dev_scratch;

		clist = clist->next;
		skb->dev_scratch = 0;
		if (reason == SKB_CONSUMED)
			consume_skb(skb);
		else
			kfree_skb_reason(skb, reason);
	}
}

static struct pernet_operations default_device_ops = {
	.exit_batch = default_device_exit_batch,
};

static int net_dev_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);

		INIT_LIST_HEAD(&sd->poll_list);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
		spin_lock_init(&sd->defer_lock);
		INIT_CSD(&sd->defer_csd, trigger_rx_softirq, sd);
		INIT_LIST_HEAD(&sd->backlog.poll_list);
		sd->backlog.weight = 64;
		sd->backlog.poll = process_backlog;
		INIT_WORK(per_cpu_ptr(&flush_works, cpu), flush_backlog);
	}
	if (netdev_kobject_init())
		return -ENOMEM;
	dev_boot_phase = 0;
	/* Loopback first: it takes index 1 in every namespace. */
	if (register_pernet_device(&loopback_net_ops) || register_pernet_device(&default_device_ops))
		return -ENOMEM;
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	return 0;
}
subsys_initcall(net_dev_init);

static atomic_t netstamp_needed;

extern "C" {

void kick_defer_list_purge(struct softnet_data *sd, unsigned int cpu)
{
	if (!cmpxchg(&sd->defer_ipi_scheduled, 0, 1))
		smp_call_function_single_async(cpu, &sd->defer_csd);
}

void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	unsigned long flags;

	if (unlikely(!skb))
		return;
	if (likely(refcount_read(&skb->users) == 1)) {
		smp_rmb();
		refcount_set(&skb->users, 0);
	} else if (likely(!refcount_dec_and_test(&skb->users))) {
		return;
	}
	refcount_set(&skb->users, 1);
	skb->dev_scratch = reason;
	local_irq_save(flags);
	skb->next = __this_cpu_read(completion_queue);
	__this_cpu_write(completion_queue, skb);
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (in_hardirq() || irqs_disabled())
		dev_kfree_skb_irq_reason(skb, reason);
	else if (reason == SKB_CONSUMED)
		consume_skb(skb);
	else
		kfree_skb_reason(skb, reason);
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget)
{
}

void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }
void net_disable_timestamp(void) { WARN_ON_ONCE(atomic_dec_return(&netstamp_needed) < 0); }

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
		if (skb)
			napi->skb = skb;
	}
	return skb;
}

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
	if (net_ratelimit()) {
		pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
		skb_dump(KERN_ERR, skb, true);
		dump_stack();
	}
}

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;

	/* An Ethernet tunnel's inner header names the type. */
	if (type == htons(0x6558)) {
		if (unlikely(!pskb_may_pull(skb, 14)))
			return 0;
		type = *(__be16 *)(skb->data + 12);
	}
	if (type == htons(0x8100) || type == htons(0x88A8)) {
		if (vlan_depth) {
			if (WARN_ON(vlan_depth < 4))
				return 0;
			vlan_depth -= 4;
		} else {
			vlan_depth = 14;
		}
		do {
			if (unlikely(!pskb_may_pull(skb, vlan_depth + 4)))
				return 0;
			type = *(__be16 *)(skb->data + vlan_depth + 2);
			vlan_depth += 4;
		} while (type == htons(0x8100) || type == htons(0x88A8));
	}
	if (depth)
		*depth = vlan_depth;
	return type;
}

/* No queueing disciplines: the packet goes straight to the driver. */
int dev_queue_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	if (!dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	local_bh_disable();
	netdev_tx_t rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
	local_bh_enable();
	if (rc == NETDEV_TX_BUSY) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	return rc;
}


void init_dummy_netdev_core(struct net_device *dev)
{
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	dev->nd_net = &init_net;
}


/* The legacy counters widened: the first fields of the 64-bit record are
 * the same counters in the same order; the rest start at zero. */
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
	size_t i, n = sizeof(*netdev_stats) / sizeof(unsigned long);
	const unsigned long *src = (const unsigned long *)netdev_stats;
	u64 *dst = (u64 *)stats64;

	static_assert(sizeof(*netdev_stats) / sizeof(unsigned long) <= sizeof(*stats64) / sizeof(u64));
	for (i = 0; i < n; i++)
		dst[i] = READ_ONCE(src[i]);
	memset((char *)stats64 + n * sizeof(u64), 0, sizeof(*stats64) - n * sizeof(u64));
}

/* The name messages use: a template is not a name yet. */
const char *netdev_name(const struct net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED:
		return " (uninitialized)";
	case NETREG_REGISTERED:
		return "";
	case NETREG_UNREGISTERING:
		return " (unregistering)";
	case NETREG_UNREGISTERED:
		return " (unregistered)";
	case NETREG_RELEASED:
		return " (released)";
	case NETREG_DUMMY:
		return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}

} // extern "C"
