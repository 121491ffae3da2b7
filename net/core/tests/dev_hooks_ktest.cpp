// In-kernel tests of the receive time-stamp switch: users counted in
// atomic context take effect once the work item has run, the key stays
// on while any user is left, and a disable that cancels a pending enable
// leaves the key as it was. And of the classifier entry of the hooks:
// when it runs at all, what it counts, and what each verdict leaves.
#include <korvu/ktest.h>
#include <korvu/bottom_half.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/sch_generic.h>
#include <korvu/tcx.h>
#include <korvu/numa.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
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

namespace {

int classify_verdict;
u32 classify_classid;
u32 classify_reason; /* 0: the classifier leaves none */
int classify_calls;

int test_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	classify_calls++;
	res->classid = classify_classid;
	if (classify_reason)
		tc_skb_cb(skb)->drop_reason = classify_reason;
	return classify_verdict;
}

} // namespace

/* The classifier entry runs only with a discipline, software
 * classification on and a block that needs it; then it counts the packet
 * (its segments for a large one), and a match sets tc_index, a drop
 * takes the classifier's reason (or keeps the caller's) and counts a
 * drop, other verdicts pass as they are. */
KTEST(netdev_state, tc_run_verdicts)
{
	static struct tcf_proto tp;
	static struct tcf_block block;
	static struct mini_Qdisc miniq;
	static struct tcx_entry entry;
	tp = {};
	tp.classify = test_classify;
	tp.protocol = htons(ETH_P_ALL);
	atomic_set(&block.useswcnt, 1);
	miniq = {};
	RCU_INIT_POINTER(miniq.filter_list, &tp);
	miniq.block = &block;
	miniq.cpu_bstats = alloc_percpu(struct gnet_stats_basic_sync);
	miniq.cpu_qstats = alloc_percpu(struct gnet_stats_queue);
	KTEST_ASSERT(t, miniq.cpu_bstats && miniq.cpu_qstats);
	entry = {};
	const enum skb_drop_reason caller = SKB_DROP_REASON_TC_INGRESS;
	const enum skb_drop_reason theirs = SKB_DROP_REASON_NOMEM;

	struct case_t {
		const char *what;
		bool miniq, sw_on, needs_sw;
		int verdict;
		u32 reason;
		unsigned short gso_segs;
		int want;
		u16 tc_index;
		enum skb_drop_reason drop_reason;
		u64 packets;
		u32 drops;
	} cases[] = {
		{"no discipline", false, true, true, TC_ACT_OK, 0, 0, TC_ACT_UNSPEC, 0xbeef, caller, 0, 0},
		{"software off", true, false, true, TC_ACT_OK, 0, 0, TC_ACT_UNSPEC, 0xbeef, caller, 0, 0},
		{"offloaded only", true, true, false, TC_ACT_OK, 0, 0, TC_ACT_UNSPEC, 0xbeef, caller, 0, 0},
		{"match", true, true, true, TC_ACT_OK, 0, 0, TC_ACT_OK, 5, caller, 1, 0},
		{"reclassify", true, true, true, TC_ACT_RECLASSIFY, 0, 3, TC_ACT_RECLASSIFY, 5, caller, 3, 0},
		{"drop with a reason", true, true, true, TC_ACT_SHOT, theirs, 0, TC_ACT_SHOT, 0xbeef, theirs, 1, 1},
		{"drop without one", true, true, true, TC_ACT_SHOT, 0, 0, TC_ACT_SHOT, 0xbeef, caller, 1, 1},
		{"redirect", true, true, true, TC_ACT_REDIRECT, 0, 0, TC_ACT_REDIRECT, 0xbeef, caller, 1, 0},
	};
	for (const auto &c : cases) {
		RCU_INIT_POINTER(entry.miniq, c.miniq ? &miniq : nullptr);
		atomic_set(&block.useswcnt, c.needs_sw ? 1 : 0);
		if (c.sw_on)
			static_branch_inc(&tcf_sw_enabled_key);
		classify_verdict = c.verdict;
		classify_classid = 0x10005;
		classify_reason = c.reason;
		classify_calls = 0;

		struct sk_buff *skb = __alloc_skb(128, GFP_KERNEL, 0, NUMA_NO_NODE);
		KTEST_ASSERT(t, skb != nullptr);
		memset(skb_put(skb, 100), 0, 100);
		qdisc_skb_cb(skb)->pkt_len = 100;
		skb->tc_index = 0xbeef;
		if (c.gso_segs) {
			skb_shinfo(skb)->gso_size = 40;
			skb_shinfo(skb)->gso_segs = c.gso_segs;
		}
		enum skb_drop_reason reason = caller;

		local_bh_disable();
		rcu_read_lock();
		struct gnet_stats_basic_sync before = *this_cpu_ptr(miniq.cpu_bstats);
		u32 drops_before = this_cpu_ptr(miniq.cpu_qstats)->drops;
		int got = tc_run(&entry, skb, &reason);
		struct gnet_stats_basic_sync after = *this_cpu_ptr(miniq.cpu_bstats);
		u32 drops = this_cpu_ptr(miniq.cpu_qstats)->drops - drops_before;
		rcu_read_unlock();
		local_bh_enable();
		if (c.sw_on)
			static_branch_dec(&tcf_sw_enabled_key);

		int failures0 = t->failures;
		KTEST_EXPECT_EQ(t, got, c.want);
		KTEST_EXPECT_EQ(t, skb->tc_index, c.tc_index);
		KTEST_EXPECT_EQ(t, reason, c.drop_reason);
		KTEST_EXPECT_EQ(t, after.packets - before.packets, c.packets);
		KTEST_EXPECT_EQ(t, after.bytes - before.bytes, c.packets ? 100u : 0u);
		KTEST_EXPECT_EQ(t, drops, c.drops);
		KTEST_EXPECT_EQ(t, classify_calls, c.want == TC_ACT_UNSPEC ? 0 : 1);
		if (t->failures != failures0)
			pr_err("tc_run case: %s\n", c.what);
		skb_shinfo(skb)->gso_size = 0;
		kfree_skb(skb);
	}
	free_percpu(miniq.cpu_bstats);
	free_percpu(miniq.cpu_qstats);
}

} // namespace dev_hooks_ktest
