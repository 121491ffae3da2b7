// In-kernel tests of the transmit path and the receive core on test
// devices without a queueing discipline: the queue choice, steering maps
// and traffic classes; what a device that is down, sends into itself or
// stacks too deep gets; which taps see transmitted packets; the direct
// transmit; receive handlers of upper devices; the backlog's quota and
// flow limit.
#include <korvu/bottom_half.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/tso.h>
#include <korvu/sch_generic.h>
#include <korvu/irqflags.h>
#include <korvu/gro.h>
#include <uapi/korvu/if_ether.h>

namespace dev_xmit_ktest {

namespace {

constexpr u16 TEST_TYPE = 0x88b8;
constexpr int CHAIN = 10;

/* What a test driver does with a packet. */
enum class mode { consume, busy, busy_after_first, to_self, to_next };

struct test_priv {
	mode m;
	struct net_device *next; /* mode::to_next */
	int sent;
	int inner_rc; /* what the transmit into itself or the next answered */
	int select_answer; /* -1: no driver choice */
	int selects;
};

test_priv *priv(struct net_device *dev) { return (test_priv *)netdev_priv(dev); }

netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	test_priv *p = priv(dev);

	switch (p->m) {
	case mode::busy:
		return NETDEV_TX_BUSY;
	case mode::busy_after_first:
		if (p->sent)
			return NETDEV_TX_BUSY;
		break;
	case mode::to_self:
		p->sent++;
		skb->dev = dev;
		p->inner_rc = dev_queue_xmit(skb);
		return NETDEV_TX_OK;
	case mode::to_next:
		p->sent++;
		skb->dev = p->next;
		p->inner_rc = dev_queue_xmit(skb);
		return NETDEV_TX_OK;
	case mode::consume:
		break;
	}
	p->sent++;
	consume_skb(skb);
	return NETDEV_TX_OK;
}

u16 test_select(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	priv(dev)->selects++;
	return priv(dev)->select_answer;
}

const struct net_device_ops ops_plain = {.ndo_start_xmit = test_xmit};
const struct net_device_ops ops_select = {.ndo_start_xmit = test_xmit, .ndo_select_queue = test_select};

void setup_plain(struct net_device *dev) { dev->netdev_ops = &ops_plain; }
void setup_select(struct net_device *dev) { dev->netdev_ops = &ops_select; }

/* An unregistered test device that is up, with txq transmit queues. */
struct net_device *test_dev(unsigned int txq, bool select = false)
{
	struct net_device *dev =
		alloc_netdev_mqs(sizeof(test_priv), "xt%d", NET_NAME_UNKNOWN, select ? setup_select : setup_plain, txq, 4);
	if (!dev)
		return nullptr;
	memset(priv(dev), 0, sizeof(test_priv));
	priv(dev)->select_answer = -1;
	dev->flags |= IFF_UP;
	set_bit(__LINK_STATE_START, &dev->state);
	return dev;
}

struct sk_buff *test_packet(struct net_device *dev, unsigned int len = 60)
{
	struct sk_buff *skb = __alloc_skb(len + 32, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	auto *eth = (struct ethhdr *)skb_put(skb, len);
	memset(eth, 0, len);
	eth->h_proto = htons(TEST_TYPE);
	skb->protocol = htons(TEST_TYPE);
	skb->dev = dev;
	return skb;
}

u64 tx_dropped(struct net_device *dev)
{
	struct rtnl_link_stats64 s = {};
	dev_get_stats(dev, &s);
	return s.tx_dropped;
}

u64 rx_counter(struct net_device *dev, bool nohandler)
{
	struct rtnl_link_stats64 s = {};
	dev_get_stats(dev, &s);
	return nohandler ? s.rx_nohandler : s.rx_dropped;
}

} // namespace

/* Without steering the queue follows the recorded receive queue or the
 * flow hash within the packet's class; a driver's answer out of range
 * becomes queue 0; a one-queue device never asks the driver. */
KTEST(dev_xmit, queue_choice)
{
	struct net_device *dev = test_dev(4);
	KTEST_ASSERT(t, dev != nullptr);

	struct case_t {
		u16 queue_mapping; /* recorded receive queue + 1, or 0 */
		u32 hash;
		u16 want;
	} cases[] = {
		{6, 0, 1},	       /* forwarded from queue 5 */
		{9, 0, 0},	       /* from queue 8: reduced by 4 twice */
		{1, 0, 0},
		{0, 0x40000000, 1},    /* a quarter of the hash space per queue */
		{0, 0xC0000001, 3},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = test_packet(dev);
		KTEST_ASSERT(t, skb != nullptr);
		skb->queue_mapping = c.queue_mapping;
		skb->hash = c.hash;
		skb->l4_hash = 1;
		/* Staying on this processor, as the transmit path does. */
		local_bh_disable();
		struct netdev_queue *txq = netdev_core_pick_tx(dev, skb, nullptr);
		/* The sending processor plus one is recorded. */
		KTEST_EXPECT_EQ(t, skb->sender_cpu, (unsigned int)raw_smp_processor_id() + 1);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, skb->queue_mapping, c.want);
		KTEST_EXPECT(t, txq == netdev_get_tx_queue(dev, c.want));
		kfree_skb(skb);
	}

	/* Two classes of two queues; priority 3 is class 1. */
	KTEST_ASSERT_EQ(t, netdev_set_num_tc(dev, 2), 0);
	KTEST_EXPECT_EQ(t, netdev_set_tc_queue(dev, 0, 2, 0), 0);
	KTEST_EXPECT_EQ(t, netdev_set_tc_queue(dev, 1, 2, 2), 0);
	KTEST_EXPECT_EQ(t, netdev_set_tc_queue(dev, 2, 2, 2), -EINVAL);
	dev->prio_tc_map[3] = 1;
	u32 hashes[] = {0, 0x7fffffff, 0xffffffff};
	for (u32 h : hashes) {
		struct sk_buff *skb = test_packet(dev);
		KTEST_ASSERT(t, skb != nullptr);
		skb->priority = 3;
		skb->hash = h;
		skb->l4_hash = 1;
		netdev_core_pick_tx(dev, skb, nullptr);
		KTEST_EXPECT(t, skb->queue_mapping == 2 || skb->queue_mapping == 3);
		kfree_skb(skb);
	}
	KTEST_EXPECT_EQ(t, netdev_txq_to_tc(dev, 3), 1);
	netdev_reset_tc(dev);
	KTEST_EXPECT_EQ(t, dev->num_tc, 0);
	KTEST_EXPECT_EQ(t, netdev_txq_to_tc(dev, 3), 0);
	free_netdev(dev);

	/* The driver's choice, capped. */
	dev = test_dev(4, true);
	KTEST_ASSERT(t, dev != nullptr);
	priv(dev)->select_answer = 9;
	struct sk_buff *skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	netdev_core_pick_tx(dev, skb, nullptr);
	KTEST_EXPECT_EQ(t, skb->queue_mapping, 0);
	KTEST_EXPECT_EQ(t, priv(dev)->selects, 1);
	kfree_skb(skb);
	free_netdev(dev);

	dev = test_dev(1, true);
	KTEST_ASSERT(t, dev != nullptr);
	skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	netdev_core_pick_tx(dev, skb, nullptr);
	KTEST_EXPECT_EQ(t, skb->queue_mapping, 0);
	KTEST_EXPECT_EQ(t, priv(dev)->selects, 0);
	kfree_skb(skb);
	free_netdev(dev);
}

/* A processor steering map sends this processor's packets to its queue;
 * clearing the queue from the maps brings the hash back. Counts out of
 * range are refused and change nothing. */
KTEST(dev_xmit, steering_maps_and_counts)
{
	struct net_device *dev = test_dev(4);
	KTEST_ASSERT(t, dev != nullptr);

	cpumask_var_t mask;
	KTEST_ASSERT(t, alloc_cpumask_var_node(&mask, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE));
	cpumask_copy(mask, cpu_possible_mask);
	KTEST_ASSERT_EQ(t, netif_set_xps_queue(dev, mask, 3), 0);

	/* Hash 0 alone would give queue 0. */
	struct sk_buff *skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	skb->hash = 0;
	skb->l4_hash = 1;
	local_bh_disable();
	netdev_core_pick_tx(dev, skb, nullptr);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, skb->queue_mapping, 3);
	kfree_skb(skb);

	netif_reset_xps_queues(dev, 3, 1);
	KTEST_EXPECT(t, rcu_access_pointer(dev->xps_maps[XPS_CPUS]) == nullptr);
	skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	skb->hash = 0;
	skb->l4_hash = 1;
	netdev_core_pick_tx(dev, skb, nullptr);
	KTEST_EXPECT_EQ(t, skb->queue_mapping, 0);
	kfree_skb(skb);
	free_cpumask_var(mask);

	KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, netif_set_real_num_queues(dev, 2, 9), -EINVAL);
	KTEST_EXPECT_EQ(t, dev->real_num_tx_queues, 4u);
	KTEST_EXPECT_EQ(t, netif_set_real_num_queues(dev, 2, 3), 0);
	KTEST_EXPECT_EQ(t, dev->real_num_tx_queues, 2u);
	KTEST_EXPECT_EQ(t, dev->real_num_rx_queues, 3u);
	KTEST_EXPECT_EQ(t, netdev_set_sb_channel(dev, 5), -ENODEV);
	free_netdev(dev);

	dev = test_dev(1);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, netdev_set_sb_channel(dev, 5), 0);
	KTEST_EXPECT_EQ(t, dev->num_tc, -5);
	KTEST_EXPECT_EQ(t, netdev_set_sb_channel(dev, 40000), -EINVAL);
	free_netdev(dev);

	int rss = netif_get_num_default_rss_queues();
	KTEST_EXPECT(t, rss >= 1 && rss <= (int)num_online_cpus());
}

/* Shrinking the queues of a registered device: classes that end beyond
 * the new count are dropped when class 0 does, else the priorities that
 * named them fall back to class 0. */
KTEST(dev_xmit, shrinking_queues_fixes_classes)
{
	struct net_device *dev = test_dev(8);
	KTEST_ASSERT(t, dev != nullptr);
	struct case_t {
		struct {
			u16 count, offset;
		} tc[3];
		unsigned int shrink_to;
		int num_tc_after;
		u8 prio5_after; /* priority 5 named class 2 */
	} cases[] = {
		{{{4, 0}, {2, 4}, {2, 6}}, 3, 0, 2},
		{{{2, 0}, {2, 2}, {2, 4}}, 4, 3, 0},
	};
	/* The checks run for registered devices only: the test marks its
	 * device so, under the lock they expect. */
	rtnl_lock();
	dev->reg_state = NETREG_REGISTERED;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 8), 0);
		KTEST_EXPECT_EQ(t, netdev_set_num_tc(dev, 3), 0);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, netdev_set_tc_queue(dev, i, c.tc[i].count, c.tc[i].offset), 0);
		dev->prio_tc_map[0] = 2;
		dev->prio_tc_map[5] = 2;
		dev->prio_tc_map[6] = 1;
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, c.shrink_to), 0);
		KTEST_EXPECT_EQ(t, dev->real_num_tx_queues, c.shrink_to);
		KTEST_EXPECT_EQ(t, dev->num_tc, c.num_tc_after);
		KTEST_EXPECT_EQ(t, dev->prio_tc_map[5], c.prio5_after);
		/* Priority 0 and classes still in range keep theirs. */
		KTEST_EXPECT_EQ(t, dev->prio_tc_map[0], 2);
		KTEST_EXPECT_EQ(t, dev->prio_tc_map[6], 1);
		netdev_reset_tc(dev);
	}
	dev->reg_state = NETREG_UNINITIALIZED;
	rtnl_unlock();
	free_netdev(dev);
}

/* Stopping and waking queues: detaching a running device stops every
 * allocated queue, attaching wakes them and schedules each queue's
 * discipline once; waking a queue that runs does nothing; the transmit
 * soft interrupt takes the discipline off the output queue. */
KTEST(dev_xmit, queue_stop_wake_and_schedule)
{
	struct net_device *dev = test_dev(8);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 4), 0);
	static struct Qdisc q;
	q = {};
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		RCU_INIT_POINTER(netdev_get_tx_queue(dev, i)->qdisc, i == 5 ? &q : nullptr);

	set_bit(__LINK_STATE_PRESENT, &dev->state);
	netif_device_detach(dev);
	KTEST_EXPECT(t, !test_bit(__LINK_STATE_PRESENT, &dev->state));
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		KTEST_EXPECT(t, test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, i)->state));

	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	netif_device_attach(dev);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		KTEST_EXPECT(t, !test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, i)->state));
	KTEST_EXPECT(t, sd->output_queue == &q);
	KTEST_EXPECT(t, test_bit(__QDISC_STATE_SCHED, &q.state));
	/* Scheduled already: not queued a second time. */
	__netif_schedule(&q);
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 5));
	KTEST_EXPECT(t, sd->output_queue == &q && q.next_sched == nullptr);
	KTEST_EXPECT(t, sd->output_queue_tailp == &q.next_sched);
	local_bh_enable();
	KTEST_EXPECT(t, !test_bit(__QDISC_STATE_SCHED, &q.state));
	KTEST_EXPECT(t, this_cpu_read(softnet_data.output_queue) == nullptr);

	/* Not running: detaching only clears the present bit. */
	clear_bit(__LINK_STATE_START, &dev->state);
	netif_device_detach(dev);
	KTEST_EXPECT(t, !test_bit(__LINK_STATE_PRESENT, &dev->state));
	KTEST_EXPECT(t, !test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, 0)->state));
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		RCU_INIT_POINTER(netdev_get_tx_queue(dev, i)->qdisc, nullptr);
	free_netdev(dev);
}

namespace {

int destructor_calls;
void count_destructor(struct sk_buff *skb) { destructor_calls++; }

} // namespace

/* A packet freed with interrupts off waits on this processor's
 * completion queue and is freed by the transmit soft interrupt. */
KTEST(dev_xmit, deferred_frees)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);
	KTEST_ASSERT(t, skb != nullptr);
	skb->destructor = count_destructor;
	destructor_calls = 0;

	local_bh_disable();
	unsigned long flags;
	local_irq_save(flags);
	dev_consume_skb_any(skb);
	KTEST_EXPECT(t, this_cpu_read(softnet_data.completion_queue) == skb);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, destructor_calls, 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, destructor_calls, 1);
	KTEST_EXPECT(t, this_cpu_read(softnet_data.completion_queue) == nullptr);
}

/* A device that is down drops with -ENOMEM; one that sends into itself
 * on this processor is a dead loop; a refused single packet asks to be
 * queued. Each drop counts once. */
KTEST(dev_xmit, direct_transmit_results)
{
	struct net_device *dev = test_dev(1);
	KTEST_ASSERT(t, dev != nullptr);

	struct case_t {
		mode m;
		bool up;
		int packets; /* more than one: a list */
		int want;
		int want_inner;
		u64 drops;
	} cases[] = {
		{mode::consume, true, 1, NETDEV_TX_OK, 0, 0},
		{mode::consume, false, 1, -ENOMEM, 0, 1},
		{mode::busy, true, 1, -ENETDOWN, 0, 1},
		{mode::to_self, true, 1, NETDEV_TX_OK, -ENETDOWN, 1},
		/* A list succeeds though the driver refuses the rest of it. */
		{mode::busy_after_first, true, 3, NETDEV_TX_OK, 0, 1},
		{mode::consume, true, 3, NETDEV_TX_OK, 0, 0},
	};
	for (const auto &c : cases) {
		priv(dev)->m = c.m;
		priv(dev)->inner_rc = 0;
		priv(dev)->sent = 0;
		if (c.up)
			dev->flags |= IFF_UP;
		else
			dev->flags &= ~IFF_UP;
		u64 before = tx_dropped(dev);
		struct sk_buff *skb = nullptr;
		for (int i = 0; i < c.packets; i++) {
			struct sk_buff *one = test_packet(dev);
			KTEST_ASSERT(t, one != nullptr);
			one->next = skb;
			skb = one;
		}
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), c.want);
		if (c.m == mode::busy_after_first)
			KTEST_EXPECT_EQ(t, priv(dev)->sent, 1);
		else if (c.m == mode::consume && c.up)
			KTEST_EXPECT_EQ(t, priv(dev)->sent, c.packets);
		KTEST_EXPECT_EQ(t, priv(dev)->inner_rc, c.want_inner);
		KTEST_EXPECT_EQ(t, tx_dropped(dev) - before, c.drops);
	}

	/* The direct form: no carrier drops; a frozen queue keeps it. */
	dev->flags |= IFF_UP;
	priv(dev)->m = mode::consume;
	set_bit(__LINK_STATE_NOCARRIER, &dev->state);
	struct sk_buff *skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, __dev_direct_xmit(skb, 0), NET_XMIT_DROP);
	clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
	set_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, 0)->state);
	skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	int sent = priv(dev)->sent;
	KTEST_EXPECT_EQ(t, __dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
	KTEST_EXPECT_EQ(t, priv(dev)->sent, sent);
	kfree_skb(skb);
	clear_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, 0)->state);
	skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, __dev_direct_xmit(skb, 0), NETDEV_TX_OK);
	KTEST_EXPECT_EQ(t, priv(dev)->sent, sent + 1);
	free_netdev(dev);
}

/* Nine stacked devices transmit; the tenth level is a dead loop. */
KTEST(dev_xmit, stacked_devices_stop_at_depth)
{
	static struct net_device *devs[CHAIN + 1];
	for (int i = 0; i <= CHAIN; i++) {
		devs[i] = test_dev(1);
		KTEST_ASSERT(t, devs[i] != nullptr);
	}
	for (int i = 0; i < CHAIN; i++) {
		/* Stacked virtual devices transmit without a queue lock. */
		devs[i]->lltx = true;
		priv(devs[i])->m = mode::to_next;
		priv(devs[i])->next = devs[i + 1];
	}
	struct sk_buff *skb = test_packet(devs[0]);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NETDEV_TX_OK);
	for (int i = 0; i < CHAIN - 1; i++) {
		KTEST_EXPECT_EQ(t, priv(devs[i])->sent, 1);
		KTEST_EXPECT_EQ(t, priv(devs[i])->inner_rc, i < CHAIN - 2 ? 0 : -ENETDOWN);
	}
	KTEST_EXPECT_EQ(t, priv(devs[CHAIN - 1])->sent, 0);
	KTEST_EXPECT_EQ(t, tx_dropped(devs[CHAIN - 1]), 1ull);
	for (auto *d : devs)
		free_netdev(d);
}

namespace {

struct tap {
	struct packet_type pt;
	int outgoing, other;
};

int tap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	auto *tp = container_of(pt, struct tap, pt);

	if (skb->pkt_type == PACKET_OUTGOING)
		tp->outgoing++;
	else
		tp->other++;
	consume_skb(skb);
	return 0;
}

} // namespace

/* Every tap sees a transmitted packet once, as outgoing, except one that
 * ignores outgoing packets and one that belongs to the sending socket. */
KTEST(dev_xmit, taps_see_transmitted_packets)
{
	struct net_device *dev = test_dev(1);
	KTEST_ASSERT(t, dev != nullptr);
	static struct sock sender;
	memset(&sender, 0, sizeof(sender));

	static struct tap global, bound, deaf, mine, mine_by_match;
	struct tap *taps[] = {&global, &bound, &deaf, &mine, &mine_by_match};
	for (auto *tp : taps) {
		memset(tp, 0, sizeof(*tp));
		tp->pt.type = htons(ETH_P_ALL);
		tp->pt.func = tap_rcv;
	}
	bound.pt.dev = dev;
	deaf.pt.ignore_outgoing = true;
	mine.pt.af_packet_priv = &sender;
	mine_by_match.pt.af_packet_priv = &mine_by_match;
	mine_by_match.pt.id_match = [](struct packet_type *, struct sock *sk) { return sk == &sender; };
	for (auto *tp : taps)
		dev_add_pack(&tp->pt);

	struct sk_buff *skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	skb->sk = &sender;
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NETDEV_TX_OK);

	KTEST_EXPECT_EQ(t, global.outgoing, 1);
	KTEST_EXPECT_EQ(t, bound.outgoing, 1);
	KTEST_EXPECT_EQ(t, deaf.outgoing, 0);
	KTEST_EXPECT_EQ(t, mine.outgoing, 0);
	KTEST_EXPECT_EQ(t, mine_by_match.outgoing, 0);
	for (auto *tp : taps)
		KTEST_EXPECT_EQ(t, tp->other, 0);
	KTEST_EXPECT_EQ(t, priv(dev)->sent, 1);

	for (auto *tp : taps)
		dev_remove_pack(&tp->pt);
	free_netdev(dev);
}

namespace {

struct net_device *redirect_to;
rx_handler_result_t handler_answer;
int handler_calls;

rx_handler_result_t test_rx_handler(struct sk_buff **pskb)
{
	handler_calls++;
	if (handler_answer == RX_HANDLER_ANOTHER) {
		(*pskb)->dev = redirect_to;
		handler_answer = RX_HANDLER_PASS;
		return RX_HANDLER_ANOTHER;
	}
	if (handler_answer == RX_HANDLER_CONSUMED)
		consume_skb(*pskb);
	return handler_answer;
}

struct counting_handler {
	struct packet_type pt;
	int seen;
	int last_iif;
	int last_pkt_type;
	u32 last_vlan;
};

int handler_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	auto *h = container_of(pt, struct counting_handler, pt);

	h->seen++;
	h->last_iif = skb->skb_iif;
	h->last_pkt_type = skb->pkt_type;
	h->last_vlan = skb->vlan_all;
	consume_skb(skb);
	return 0;
}

/* A handler of the test type for every device, counting what it gets. */
void add_counting_handler(struct counting_handler *h)
{
	memset(h, 0, sizeof(*h));
	h->pt.type = htons(TEST_TYPE);
	h->pt.func = handler_rcv;
	dev_add_pack(&h->pt);
}

} // namespace

/* A receive handler consumes, passes, asks for exact delivery (only
 * handlers bound to the device, rx_nohandler when none) or moves the
 * packet to another device, which sees it with its own index. */
KTEST(dev_xmit, receive_handlers)
{
	struct net_device *dev = test_dev(1), *upper = test_dev(1);
	KTEST_ASSERT(t, dev && upper);
	dev->ifindex = 41;
	upper->ifindex = 42;
	static struct counting_handler any;
	add_counting_handler(&any);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_rx_handler_register(dev, test_rx_handler, nullptr), 0);
	KTEST_EXPECT_EQ(t, netdev_rx_handler_register(dev, test_rx_handler, nullptr), -EBUSY);
	upper->priv_flags |= IFF_NO_RX_HANDLER;
	KTEST_EXPECT_EQ(t, netdev_rx_handler_register(upper, test_rx_handler, nullptr), -EINVAL);
	upper->priv_flags &= ~IFF_NO_RX_HANDLER;
	rtnl_unlock();

	struct case_t {
		rx_handler_result_t answer;
		int seen;      /* by the handler of the type */
		int iif;       /* what it saw */
		u64 dropped;   /* rx_dropped of the device */
		u64 nohandler; /* rx_nohandler of the device */
		int ret;
	} cases[] = {
		{RX_HANDLER_CONSUMED, 0, 0, 0, 0, NET_RX_SUCCESS},
		{RX_HANDLER_PASS, 1, 41, 0, 0, NET_RX_SUCCESS},
		{RX_HANDLER_EXACT, 0, 0, 0, 1, NET_RX_DROP},
		{RX_HANDLER_ANOTHER, 1, 42, 0, 0, NET_RX_SUCCESS},
	};
	for (const auto &c : cases) {
		any.seen = 0;
		any.last_iif = 0;
		handler_answer = c.answer;
		redirect_to = upper;
		u64 dropped = rx_counter(dev, false), nohandler = rx_counter(dev, true);
		struct sk_buff *skb = test_packet(dev);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HLEN);
		local_bh_disable();
		KTEST_EXPECT_EQ(t, netif_receive_skb(skb), c.ret);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, any.seen, c.seen);
		KTEST_EXPECT_EQ(t, any.last_iif, c.iif);
		KTEST_EXPECT_EQ(t, rx_counter(dev, false) - dropped, c.dropped);
		KTEST_EXPECT_EQ(t, rx_counter(dev, true) - nohandler, c.nohandler);
	}

	/* No handler of its type at all: dropped and counted. */
	rtnl_lock();
	netdev_rx_handler_unregister(dev);
	KTEST_EXPECT(t, !netdev_is_rx_handler_busy(dev));
	rtnl_unlock();
	u64 dropped = rx_counter(dev, false);
	struct sk_buff *skb = test_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	skb->protocol = htons(TEST_TYPE + 1);
	local_bh_disable();
	KTEST_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_DROP);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, rx_counter(dev, false) - dropped, 1ull);

	dev_remove_pack(&any.pt);
	free_netdev(upper);
	free_netdev(dev);
}

/* A tag no VLAN device takes: a non-zero id makes the packet another
 * host's; a priority tag (id 0) gives way to the tag inside; either way
 * the handlers of the inner type get it untagged. */
KTEST(dev_xmit, receive_vlan_tags)
{
	struct net_device *dev = test_dev(1);
	KTEST_ASSERT(t, dev != nullptr);
	static struct counting_handler any;
	add_counting_handler(&any);

	struct case_t {
		u16 tci;	/* out-of-band tag, 0x8100 */
		bool inner_tag; /* an 802.1Q header of id 7 in the frame */
		int pkt_type;
	} cases[] = {
		{5, false, PACKET_OTHERHOST},
		{0, true, PACKET_OTHERHOST},
		{0, false, PACKET_HOST},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = __alloc_skb(128, GFP_KERNEL, 0, NUMA_NO_NODE);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put(skb, 64);
		memset(p, 0, 64);
		skb->dev = dev;
		skb->vlan_proto = htons(ETH_P_8021Q);
		skb->vlan_tci = c.tci;
		if (c.inner_tag) {
			/* The payload starts with tag 7 and the test type. */
			p[1] = 7;
			p[2] = TEST_TYPE >> 8;
			p[3] = TEST_TYPE & 0xff;
			skb->protocol = htons(ETH_P_8021Q);
		} else {
			skb->protocol = htons(TEST_TYPE);
		}
		any.seen = 0;
		local_bh_disable();
		KTEST_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_SUCCESS);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, any.seen, 1);
		KTEST_EXPECT_EQ(t, any.last_pkt_type, c.pkt_type);
		KTEST_EXPECT_EQ(t, any.last_vlan, 0u);
	}
	dev_remove_pack(&any.pt);
	free_netdev(dev);
}

/* The backlog poll delivers its quota and stays scheduled, then the rest
 * and goes idle; with a flow limit, a flow that fills more than half of
 * the recent history is refused while another is taken. */
KTEST(dev_xmit, backlog_quota_and_flow_limit)
{
	struct net_device *dev = test_dev(1);
	KTEST_ASSERT(t, dev != nullptr);
	static struct counting_handler any;
	add_counting_handler(&any);

	static struct sk_buff *frames[300];
	for (auto &f : frames) {
		f = test_packet(dev);
		KTEST_ASSERT(t, f != nullptr);
		f->l4_hash = 1;
		f->hash = 0xA;
	}

	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	for (int i = 0; i < 100; i++)
		KTEST_EXPECT_EQ(t, netif_rx_internal(frames[i]), NET_RX_SUCCESS);
	KTEST_EXPECT(t, napi_is_scheduled(&sd->backlog));
	/* The test polls in place of the soft interrupt, which would have
	 * taken the context off the list first. */
	local_irq_disable();
	list_del_init(&sd->backlog.poll_list);
	local_irq_enable();
	KTEST_EXPECT_EQ(t, process_backlog(&sd->backlog, 64), 64);
	KTEST_EXPECT(t, napi_is_scheduled(&sd->backlog));
	KTEST_EXPECT_EQ(t, process_backlog(&sd->backlog, 64), 36);
	/* Idle: nothing but the threaded mode of backlog threads is left. */
	KTEST_EXPECT_EQ(t, READ_ONCE(sd->backlog.state) & ~(unsigned long)NAPIF_STATE_THREADED, 0ul);
	KTEST_EXPECT_EQ(t, any.seen, 100);

	/* A limit on this processor, the queue allowed 200. */
	int saved_max = net_hotdata.max_backlog;
	struct sd_flow_limit *fl = (struct sd_flow_limit *)kzalloc(sizeof(*fl) + 8, GFP_ATOMIC);
	KTEST_ASSERT(t, fl != nullptr);
	fl->num_buckets = 8;
	WRITE_ONCE(net_hotdata.max_backlog, 200);
	rcu_assign_pointer(sd->flow_limit, fl);

	int next = 100, refused_at = -1;
	/* Below half the limit nothing is counted. */
	for (int i = 0; i < 100; i++)
		KTEST_EXPECT_EQ(t, netif_rx_internal(frames[next++]), NET_RX_SUCCESS);
	for (int i = 1; i <= 65; i++) {
		if (netif_rx_internal(frames[next++]) != NET_RX_SUCCESS && refused_at < 0)
			refused_at = i;
	}
	KTEST_EXPECT_EQ(t, refused_at, 65);
	KTEST_EXPECT_EQ(t, fl->count, 1ull);
	frames[next]->hash = 0xB;
	KTEST_EXPECT_EQ(t, netif_rx_internal(frames[next++]), NET_RX_SUCCESS);
	KTEST_EXPECT_EQ(t, netif_rx_internal(frames[next++]), NET_RX_DROP);

	RCU_INIT_POINTER(sd->flow_limit, nullptr);
	WRITE_ONCE(net_hotdata.max_backlog, saved_max);
	local_bh_enable();
	/* The soft interrupt delivers what was taken. */
	for (int waited = 0; any.seen < 100 + 165 && waited < 30000; waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, any.seen, 100 + 165);
	for (int i = next; i < (int)ARRAY_SIZE(frames); i++)
		kfree_skb(frames[i]);
	synchronize_net();
	kfree(fl);
	dev_remove_pack(&any.pt);
	free_netdev(dev);
}

namespace {

int gso_seen_offset = -1;

struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	gso_seen_offset = skb->data - skb_mac_header(skb);
	return (struct sk_buff *)ERR_PTR(-EIO);
}

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 be32_at(const u8 *p) { return (u32)be16_at(p) << 16 | be16_at(p + 2); }

} // namespace

/* A driver building the segments of a TCP packet of 3,000 bytes at 1,448
 * a segment: consecutive identifications and sequence numbers, lengths
 * of each segment, FIN and PSH only on the last; the segments fit an MTU
 * of 1,500 and not of 1,499. */
KTEST(dev_xmit, tso_builds_segments)
{
	constexpr int payload = 3000, mss = 1448, hlen = ETH_HLEN + 20 + 32;
	struct sk_buff *skb = __alloc_skb(hlen + payload, GFP_KERNEL, 0, NUMA_NO_NODE);
	KTEST_ASSERT(t, skb != nullptr);
	u8 *p = (u8 *)skb_put(skb, hlen + payload);
	memset(p, 0, hlen + payload);
	p[12] = 0x08; /* IPv4 */
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb->mac_len = ETH_HLEN;
	skb->protocol = htons(ETH_P_IP);
	u8 *iph = p + ETH_HLEN, *th = iph + 20;
	iph[0] = 0x45;
	iph[4] = 0x12;
	iph[5] = 0x34;
	th[4] = 0;
	th[5] = 0;
	th[6] = 0x03;
	th[7] = 0xe8; /* sequence 1000 */
	th[12] = 0x80; /* 32-byte header */
	th[13] = 0x19; /* FIN, PSH, ACK */
	skb_shinfo(skb)->gso_size = mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;

	KTEST_EXPECT(t, skb_gso_validate_network_len(skb, 1500));
	KTEST_EXPECT(t, !skb_gso_validate_network_len(skb, 1499));

	struct tso_t tso;
	KTEST_ASSERT_EQ(t, tso_start(skb, &tso), hlen);
	KTEST_EXPECT(t, !tso.ipv6);
	static char hdr[hlen];
	int left = payload, k = 0;
	while (left > 0) {
		int seg = left < mss ? left : mss;
		bool last = seg == left;

		tso_build_hdr(skb, hdr, &tso, seg, last);
		const u8 *h = (const u8 *)hdr + ETH_HLEN;
		KTEST_EXPECT_EQ(t, be16_at(h + 4), 0x1234 + k);
		KTEST_EXPECT_EQ(t, be16_at(h + 2), seg + 20 + 32);
		KTEST_EXPECT_EQ(t, be32_at(h + 20 + 4), 1000u + (u32)(k * mss));
		KTEST_EXPECT_EQ(t, h[20 + 13], last ? 0x19 : 0x10);
		for (int done = 0; done < seg;) {
			int chunk = seg - done < tso.size ? seg - done : tso.size;

			tso_build_data(skb, &tso, chunk);
			done += chunk;
		}
		left -= seg;
		k++;
	}
	KTEST_EXPECT_EQ(t, k, 3);
	KTEST_EXPECT_EQ(t, tso.size, 0);
	kfree_skb(skb);
}

/* Software segmentation finds the entry of the type below two VLAN tags
 * and gives the packet back at its MAC header; a type nobody segments is
 * refused. */
KTEST(dev_xmit, segmentation_entry)
{
	static struct packet_offload po;
	po = {};
	po.type = htons(TEST_TYPE);
	po.callbacks.gso_segment = test_gso_segment;
	dev_add_offload(&po);

	struct case_t {
		u16 outer;
		int mac_len;
		int want_err;
		int want_offset;
	} cases[] = {
		{0x8100, ETH_HLEN + 8, -EIO, ETH_HLEN + 8},
		{TEST_TYPE, ETH_HLEN, -EIO, ETH_HLEN},
		{TEST_TYPE + 1, ETH_HLEN, -EPROTONOSUPPORT, -1},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = __alloc_skb(128, GFP_KERNEL, 0, NUMA_NO_NODE);
		KTEST_ASSERT(t, skb != nullptr);
		u8 *p = (u8 *)skb_put(skb, 100);
		memset(p, 0, 100);
		/* Outer tag, then a second tag, then the test type. */
		p[12] = c.outer >> 8;
		p[13] = c.outer & 0xff;
		p[16] = 0x81;
		p[17] = 0x00;
		p[20] = TEST_TYPE >> 8;
		p[21] = TEST_TYPE & 0xff;
		skb_reset_mac_header(skb);
		skb->mac_len = c.mac_len;
		skb->protocol = htons(c.outer);
		gso_seen_offset = -1;
		struct sk_buff *segs = skb_mac_gso_segment(skb, 0);
		KTEST_EXPECT(t, IS_ERR(segs));
		KTEST_EXPECT_EQ(t, PTR_ERR(segs), (long)c.want_err);
		KTEST_EXPECT_EQ(t, gso_seen_offset, c.want_offset);
		KTEST_EXPECT(t, skb->data == skb_mac_header(skb));
		KTEST_EXPECT_EQ(t, skb->len, 100u);
		kfree_skb(skb);
	}
	dev_remove_offload(&po);
}

/* Forwarding into a device: one that is down, or a packet too long for
 * it, is dropped and counted there; otherwise the packet arrives with its
 * type read from its Ethernet header. */
KTEST(dev_xmit, forward_into_device)
{
	struct net_device *dev = test_dev(1), *from = test_dev(1);
	KTEST_ASSERT(t, dev && from);
	dev->mtu = 100;
	dev->hard_header_len = ETH_HLEN;
	static struct counting_handler any;
	add_counting_handler(&any);

	struct case_t {
		bool up;
		unsigned int len;
		bool check_mtu;
		int want;
	} cases[] = {
		{true, 60, true, NET_RX_SUCCESS},
		{false, 60, true, NET_RX_DROP},
		{true, 200, true, NET_RX_DROP},
		{true, 200, false, NET_RX_SUCCESS},
	};
	int delivered = 0;
	for (const auto &c : cases) {
		if (c.up)
			dev->flags |= IFF_UP;
		else
			dev->flags &= ~IFF_UP;
		u64 dropped = rx_counter(dev, false);
		struct sk_buff *skb = test_packet(from, c.len);
		KTEST_ASSERT(t, skb != nullptr);
		skb->protocol = 0;
		/* As a transmitting driver does, with bottom halves off. */
		local_bh_disable();
		int r = c.check_mtu ? dev_forward_skb(dev, skb) : dev_forward_skb_nomtu(dev, skb);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, r, c.want);
		KTEST_EXPECT_EQ(t, rx_counter(dev, false) - dropped, c.want == NET_RX_DROP ? 1ull : 0ull);
		delivered += c.want == NET_RX_SUCCESS;
	}
	/* Enabling bottom halves ran the receive soft interrupt. */
	KTEST_EXPECT_EQ(t, any.seen, delivered);

	dev_remove_pack(&any.pt);
	free_netdev(from);
	free_netdev(dev);
}

} // namespace dev_xmit_ktest
