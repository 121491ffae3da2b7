// In-kernel tests of the receive time-stamp switch: users counted in
// atomic context take effect once the work item has run, the key stays
// on while any user is left, and a disable that cancels a pending enable
// leaves the key as it was.
#include <korvu/ktest.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/preempt.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_ether.h>

namespace dev_hooks_ktest {

namespace {

constexpr u16 STAMP_TYPE = 0x88bb;

int seen;
ktime_t seen_stamp;

int stamp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	seen++;
	seen_stamp = skb->tstamp;
	consume_skb(skb);
	return 0;
}

struct packet_type stamp_handler;

/* Whether a packet received now gets a time stamp; from process context
 * it is delivered before netif_rx returns. */
bool received_stamped(struct net_device *dev, struct ktest *t)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);

	if (!skb)
		return false;
	memset(skb_put(skb, 20), 0, 20);
	skb->protocol = htons(STAMP_TYPE);
	skb->dev = dev;
	int before = seen;
	KTEST_EXPECT_EQ(t, netif_rx(skb), NET_RX_SUCCESS);
	KTEST_EXPECT_EQ(t, seen, before + 1);
	return seen_stamp != 0;
}

bool key_on(void) { return static_branch_unlikely(&netstamp_needed_key); }

} // namespace

KTEST(netdev_state, receive_stamps_switch_through_the_work)
{
	if (key_on())
		KTEST_SKIP(t, "receive time stamps already in use");
	struct net_device *dev = alloc_netdev_dummy(0);
	KTEST_ASSERT(t, dev != nullptr);
	stamp_handler = {};
	stamp_handler.type = htons(STAMP_TYPE);
	stamp_handler.func = stamp_rcv;
	dev_add_pack(&stamp_handler);

	KTEST_EXPECT(t, !received_stamped(dev, t));

	/* From atomic context the key cannot follow at once. */
	preempt_disable();
	net_enable_timestamp();
	bool early = key_on();
	preempt_enable();
	KTEST_EXPECT(t, !early);
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, key_on());
	KTEST_EXPECT(t, received_stamped(dev, t));

	/* A second user joins without the work; one leaving keeps it on. */
	net_enable_timestamp();
	KTEST_EXPECT(t, !work_pending(&netstamp_work));
	net_disable_timestamp();
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, key_on());
	/* The last one leaving switches it off. */
	net_disable_timestamp();
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, !key_on());
	KTEST_EXPECT(t, !received_stamped(dev, t));

	/* An enable cancelled before the work ran changes nothing: the key
	 * stays off, and the next enable takes the slow path again. */
	preempt_disable();
	net_enable_timestamp();
	net_disable_timestamp();
	preempt_enable();
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, !key_on());
	net_enable_timestamp();
	KTEST_EXPECT(t, work_pending(&netstamp_work) || key_on());
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, key_on());
	net_disable_timestamp();
	flush_work(&netstamp_work);
	KTEST_EXPECT(t, !key_on());

	dev_remove_pack(&stamp_handler);
	free_netdev(dev);
}

} // namespace dev_hooks_ktest
