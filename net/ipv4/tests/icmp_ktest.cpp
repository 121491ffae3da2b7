// ICMP output accounting and the namespace-wide bucket, on a fresh
// namespace: no credit and no time gives nothing, 1/50 s gives twenty
// messages, a long silence refills only to the burst, and every counted
// message lands in both its type's slot and the total.
#include <korvu/icmp.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/snmp.h>

namespace icmp_ktest {

KTEST(icmp, global_bucket_refills_by_the_clock)
{
	struct net *net = &init_net;
	int saved_credit = atomic_read(&net->ipv4.icmp_global_credit);
	u32 saved_stamp = net->ipv4.icmp_global_stamp;

	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_icmp_msgs_per_sec, 1000);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_icmp_msgs_burst, 50);

	/* The stamp is set relative to now; a sample during which a tick
	 * fell is taken again, since it measured a different delay. */
	const struct {
		u32 ago;
		int credit_before;
		bool allow;
		int credit_after;
	} cases[] = {
		{0, 0, false, 0},     {4, 0, false, 0},     {5, 0, true, 20},  {250, 0, true, 50},
		{100000, -7, true, 50}, {10, -30, true, -30 + 40}, {0, 3, true, 3}, {0, -1, false, -1},
	};
	for (const auto &c : cases) {
		bool allowed;
		int credit;
		for (int attempt = 0;; attempt++) {
			unsigned long j0 = jiffies;
			atomic_set(&net->ipv4.icmp_global_credit, c.credit_before);
			net->ipv4.icmp_global_stamp = (u32)j0 - c.ago;
			allowed = icmp_global_allow(net);
			credit = atomic_read(&net->ipv4.icmp_global_credit);
			if (jiffies == j0 || attempt == 1000)
				break;
		}
		KTEST_EXPECT_EQ(t, allowed, c.allow);
		KTEST_EXPECT_EQ(t, credit, c.credit_after);
	}

	/* Each consumption takes 0 to 2 credits. */
	atomic_set(&net->ipv4.icmp_global_credit, 1000);
	for (int i = 0; i < 100; i++)
		icmp_global_consume(net);
	int left = atomic_read(&net->ipv4.icmp_global_credit);
	KTEST_EXPECT(t, left >= 800 && left < 1000);

	atomic_set(&net->ipv4.icmp_global_credit, saved_credit);
	net->ipv4.icmp_global_stamp = saved_stamp;
}

KTEST(icmp, out_count_by_type_and_total)
{
	struct net *net = &init_net;
	long echo = atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + ICMP_ECHOREPLY]);
	long unreach = atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + ICMP_DEST_UNREACH]);
	unsigned long total =
		snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS);

	icmp_out_count(net, ICMP_ECHOREPLY);
	icmp_out_count(net, ICMP_ECHOREPLY);
	icmp_out_count(net, ICMP_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + ICMP_ECHOREPLY]), echo + 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + ICMP_DEST_UNREACH]), unreach + 1);
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS), total + 3);
}

} // namespace icmp_ktest
