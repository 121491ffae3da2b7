// In-kernel tests of MLD on a test device without link header that keeps
// what it sends: the MLDv2 state-change reports of joins and their
// repetition, the answers to MLDv2 queries within their delay, queries
// that must be ignored, and the switch to MLDv1 after an MLDv1 querier.
#include "mcast_ktest_env.h"

#include <korvu/errno.h>
#include <korvu/jiffies.h>

namespace mld_ktest {

using namespace mcast_ktest_env;

namespace {

struct raw_dev {
	struct net_device *dev = create_raw();
	~raw_dev()
	{
		if (!dev)
			return;
		unregister_netdev(dev);
		skb_queue_purge(&((raw_priv *)netdev_priv(dev))->sent);
		free_netdev(dev);
	}
};

// Members go in reverse: the IPv6 record before its device.
struct fixture {
	raw_dev d;
	struct net_device *dev = d.dev;
	idev_ref ref{dev};
	mld_sysctls sysctls;
	mld_seen *seen = (mld_seen *)kcalloc(16, sizeof(mld_seen), GFP_KERNEL);
	explicit fixture(struct ktest *t) { KTEST_EXPECT(t, dev && ref.idev && seen); }
	~fixture() { kfree(seen); }
	bool ok() const { return dev && ref.idev && seen; }
	struct inet6_dev *idev() const { return ref.idev; }
	void drain()
	{
		struct sk_buff *skb;
		while ((skb = take_raw(dev)) != nullptr)
			kfree_skb(skb);
	}
	// The works that send run late on a loaded host: the cases wait for
	// the state they need, for seconds if need be, never a fixed time.
	//
	// Waits until the state-change reports owed so far have gone: their
	// counts fall to 0 under mc_lock as the last one is sent.
	void quiet()
	{
		for (int waited = 0; waited < 10000; waited += 10) {
			mutex_lock(&idev()->mc_lock);
			bool owed = idev()->mc_ifc_count || idev()->mc_dad_count;
			mutex_unlock(&idev()->mc_lock);
			if (!owed)
				return;
			msleep(10);
		}
	}
	void settle_reports()
	{
		quiet();
		drain();
	}
	// Waits until the queries and reports delivered so far have been
	// handled.
	void handled()
	{
		flush_delayed_work(&idev()->mc_query_work);
		flush_delayed_work(&idev()->mc_report_work);
	}
	// Gathers what the device sends into seen, after the n messages
	// already there, until done(n) holds or ms pass; returns the count.
	template <typename F> unsigned int gather(F done, unsigned int n = 0, int ms = 10000)
	{
		for (int waited = 0;; waited += 10) {
			n += sent(dev, seen + n, 16 - n);
			if (done(n) || waited >= ms)
				return n;
			msleep(10);
		}
	}
	void deliver(const u8 *msg, unsigned int len, u8 hop_limit = 1, bool ra = true)
	{
		struct sk_buff *skb = query(dev, msg, len, hop_limit, ra);
		if (!skb)
			return;
		rcu_read_lock();
		igmp6_event_query(skb);
		rcu_read_unlock();
	}
	// The group's timer: whether it runs, the jiffies it has left and
	// its expiry.
	bool timer(const struct in6_addr &g, long *left, unsigned long *expires = nullptr)
	{
		mutex_lock(&idev()->mc_lock);
		struct ifmcaddr6 *mc;
		bool running = false;
		for (mc = rcu_dereference_protected(idev()->mc_list, 1); mc; mc = rcu_dereference_protected(mc->next, 1))
			if (ipv6_addr_equal(&mc->mca_addr, &g)) {
				running = mc->mca_flags & MCAF_TIMER_RUNNING;
				*left = (long)(mc->mca_work.timer.expires - jiffies);
				if (expires)
					*expires = mc->mca_work.timer.expires;
				break;
			}
		mutex_unlock(&idev()->mc_lock);
		return running;
	}
};

// The reports among n messages with a record of type for g; the last
// such record in r.
unsigned int reports_with(const mld_seen *m, unsigned int n, u8 type, const struct in6_addr &g, grec *r)
{
	unsigned int count = 0;
	for (unsigned int i = 0; i < n; i++) {
		grec x;
		for (unsigned int k = 0; record(m[i], k, x); k++)
			if (x.type == type && ipv6_addr_equal(&x.mca, &g)) {
				count++;
				*r = x;
				break;
			}
	}
	return count;
}

// The messages among n about g: MLDv1 ones for it, MLDv2 reports with a
// record of it.
unsigned int about(const mld_seen *m, unsigned int n, const struct in6_addr &g)
{
	unsigned int count = 0;
	for (unsigned int i = 0; i < n; i++) {
		grec x;
		bool hit = m[i].type != ICMPV6_MLD2_REPORT && m[i].len >= 24 && !memcmp(m[i].msg + 8, &g, 16);
		for (unsigned int k = 0; !hit && record(m[i], k, x); k++)
			hit = ipv6_addr_equal(&x.mca, &g);
		count += hit;
	}
	return count;
}

// For gather: what has been sent by now.
bool all(unsigned int) { return true; }

constexpr struct in6_addr MLDV2_ROUTERS = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};

bool well_formed_report(struct ktest *t, const mld_seen &m)
{
	KTEST_EXPECT(t, m.ok);
	KTEST_EXPECT(t, m.csum_ok);
	KTEST_EXPECT(t, ipv6_addr_equal(&m.daddr, &MLDV2_ROUTERS));
	// No link-local address past DAD: the unspecified source.
	KTEST_EXPECT(t, ipv6_addr_any(&m.saddr) || (m.saddr.s6_addr[0] == 0xfe && m.saddr.s6_addr[1] == 0x80));
	return m.ok && m.csum_ok;
}

} // namespace

KTEST(ipv6_mld, joins_send_state_change_reports_robustness_times)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t), b(t);
	KTEST_ASSERT(t, a.sk && b.sk);
	const struct in6_addr g1 = group(0xe, 0x101), g2 = group(0xe, 0x102), s1 = doc(7);
	f.drain();

	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g1), 0);
	KTEST_EXPECT_EQ(t, join(b.sk, f.dev, g2, MCAST_INCLUDE), 0);
	KTEST_EXPECT_EQ(t, source(b.sk, f.dev, true, MCAST_INCLUDE, g2, s1), 0);
	// The first report goes 2 jiffies after the change, the second
	// within the unsolicited interval (1 s) after that.
	grec r = {};
	unsigned int n = f.gather([&](unsigned int k) {
		return reports_with(f.seen, k, MLD2_CHANGE_TO_EXCLUDE, g1, &r) >= 2 &&
		       reports_with(f.seen, k, MLD2_ALLOW_NEW_SOURCES, g2, &r) >= 2;
	});
	f.quiet();
	n = f.gather(all, n);
	KTEST_EXPECT_GE(t, n, 2U);
	for (unsigned int i = 0; i < n; i++) {
		KTEST_EXPECT_EQ(t, f.seen[i].type, ICMPV6_MLD2_REPORT);
		well_formed_report(t, f.seen[i]);
	}
	// EXCLUDE {} join: a change to EXCLUDE with no sources, twice.
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_CHANGE_TO_EXCLUDE, g1, &r), 2U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 0U);
	// INCLUDE {S1}: the new source allowed, twice; never a mode change.
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_ALLOW_NEW_SOURCES, g2, &r), 2U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 1U);
	if (r.nsrcs == 1)
		KTEST_EXPECT(t, ipv6_addr_equal(&r.srcs[0], &s1));
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_CHANGE_TO_INCLUDE, g2, &r), 0U);

	// Leaving INCLUDE {S1} blocks S1 until robustness is spent.
	KTEST_EXPECT_EQ(t, drop(b.sk, f.dev->ifindex, g2), 0);
	n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_BLOCK_OLD_SOURCES, g2, &r) >= 2; });
	f.quiet();
	n = f.gather(all, n);
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_BLOCK_OLD_SOURCES, g2, &r), 2U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 1U);
	if (r.nsrcs == 1)
		KTEST_EXPECT(t, ipv6_addr_equal(&r.srcs[0], &s1));
	mutex_lock(&f.idev()->mc_lock);
	KTEST_EXPECT(t, rcu_dereference_protected(f.idev()->mc_tomb, 1) == nullptr);
	mutex_unlock(&f.idev()->mc_lock);
}

KTEST(ipv6_mld, an_mldv2_query_is_answered_within_its_delay_with_the_current_state)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x201);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	f.settle_reports(); // the join's own reports

	u8 msg[64];
	long left = 0;
	// Queries that must be ignored: not one hop, no Router Alert, a
	// length between the two versions.
	unsigned int len = v2_query(msg, g, 300, 0, 0x80);
	f.deliver(msg, len, 64);
	f.deliver(msg, len, 1, false);
	f.deliver(msg, 26);
	f.handled();
	KTEST_EXPECT(t, !f.timer(g, &left));
	KTEST_EXPECT_EQ(t, f.idev()->mc_qi, 125UL * HZ);

	// QQIC 0x80 is 128 s; QRV 0 keeps the robustness. A second query
	// right behind, allowing 30 s, keeps the first one's expiry, within
	// 300 ms: one answer. That expiry can be judged only while it is
	// still ahead once the second query is handled: on a loaded host the
	// first may have fired by then, and the second then draws a delay
	// of its own, up to its 30 s.
	f.deliver(msg, len);
	f.handled();
	KTEST_EXPECT_EQ(t, f.idev()->mc_qi, 128UL * HZ);
	KTEST_EXPECT_EQ(t, f.idev()->mc_qrv, 2);
	unsigned long first = 0, second = 0;
	bool armed = f.timer(g, &left, &first);
	if (armed)
		KTEST_EXPECT_LT(t, left, (long)msecs_to_jiffies(300));
	// The timer is armed again for the time left, so it moves by the
	// jiffies that pass while that is done.
	u8 msg2[64];
	unsigned long from = jiffies;
	f.deliver(msg2, v2_query(msg2, g, 30000, 0, 0x80));
	f.handled();
	unsigned long to = jiffies;
	if (armed && time_before(to, first) && f.timer(g, &left, &second)) {
		KTEST_EXPECT_GE(t, (long)(second - first), 0L);
		KTEST_EXPECT_LE(t, (long)(second - first), (long)(to - from));
	}
	grec r = {};
	unsigned int n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_MODE_IS_EXCLUDE, g, &r) >= 1; },
				  0, 35000);
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_MODE_IS_EXCLUDE, g, &r), 1U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 0U);
	for (unsigned int i = 0; i < n; i++)
		well_formed_report(t, f.seen[i]);

	// QRV 1 under the default robustness of 2 is clamped to 2.
	len = v2_query(msg, g, 10, 1, 0);
	f.deliver(msg, len);
	f.handled();
	KTEST_EXPECT_EQ(t, f.idev()->mc_qrv, 2);
	// Its answer goes within 10 ms.
	f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_MODE_IS_EXCLUDE, g, &r) >= 1; });

	// A general query naming sources is malformed; a plain one gets one
	// report of every group within its delay (200 ms), leaving the
	// group timers alone.
	const struct in6_addr any = {};
	len = v2_query(msg, any, 200, 0, 0, {doc(1)});
	f.deliver(msg, len);
	f.handled();
	msleep(300);
	KTEST_EXPECT_EQ(t, about(f.seen, sent(f.dev, f.seen, 16), g), 0U);
	len = v2_query(msg, any, 200, 0, 0);
	f.deliver(msg, len);
	f.handled();
	KTEST_EXPECT(t, !f.timer(g, &left));
	// Its work waits the two jiffies every MLD work waits on top.
	n = f.gather(all);
	if (delayed_work_pending(&f.idev()->mc_gq_work) && !reports_with(f.seen, n, MLD2_MODE_IS_EXCLUDE, g, &r))
		KTEST_EXPECT_LE(t, (long)(f.idev()->mc_gq_work.timer.expires - jiffies), (long)msecs_to_jiffies(200) + 2);
	n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_MODE_IS_EXCLUDE, g, &r) >= 1; }, n);
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_MODE_IS_EXCLUDE, g, &r), 1U);
	// The flag falls under mc_lock, in the same hold that sent the report.
	mutex_lock(&f.idev()->mc_lock);
	KTEST_EXPECT_EQ(t, f.idev()->mc_gq_running, 0);
	mutex_unlock(&f.idev()->mc_lock);
}

KTEST(ipv6_mld, a_group_and_source_query_about_sources_an_include_group_lacks_gets_no_answer)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x301), s1 = doc(1), s2 = doc(2), s3 = doc(3);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g, MCAST_INCLUDE), 0);
	KTEST_EXPECT_EQ(t, source(a.sk, f.dev, true, MCAST_INCLUDE, g, s1), 0);
	KTEST_EXPECT_EQ(t, source(a.sk, f.dev, true, MCAST_INCLUDE, g, s2), 0);
	f.settle_reports();

	u8 msg[96];
	long left;
	unsigned int len = v2_query(msg, g, 100, 0, 0, {s3});
	f.deliver(msg, len);
	f.handled();
	KTEST_EXPECT(t, !f.timer(g, &left));
	msleep(200);
	KTEST_EXPECT_EQ(t, about(f.seen, sent(f.dev, f.seen, 16), g), 0U);

	// Asked about S2 and S3: the answer lists S2 alone.
	len = v2_query(msg, g, 100, 0, 0, {s2, s3});
	f.deliver(msg, len);
	grec r = {};
	unsigned int n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_MODE_IS_INCLUDE, g, &r) >= 1; });
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_MODE_IS_INCLUDE, g, &r), 1U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 1U);
	if (r.nsrcs == 1)
		KTEST_EXPECT(t, ipv6_addr_equal(&r.srcs[0], &s2));
}

KTEST(ipv6_mld, an_mldv1_query_switches_the_device_to_mldv1_reports_and_done)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x401), routers = group(2, 2);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	f.settle_reports();
	KTEST_EXPECT(t, !mld_in_v1_mode(f.idev()));

	// A general MLDv1 query with delay 0 is answered at once.
	u8 msg[24];
	const struct in6_addr any = {};
	v1_query(msg, any, 0);
	unsigned long at = jiffies;
	f.deliver(msg, sizeof(msg));
	// The query is handled by a work item, and the report leaves from the
	// group's timer: on a loaded host either may run late, so both are
	// waited for, up to five seconds each.
	for (int waited = 0; !mld_in_v1_mode(f.idev()) && waited < 5000; waited += 10)
		msleep(10);
	unsigned long handled_by = jiffies;
	KTEST_EXPECT(t, mld_in_v1_mode(f.idev()));
	// Until robustness x query interval + response interval from when the
	// query was handled.
	long until = (long)(f.idev()->mc_v1_seen - at);
	KTEST_EXPECT_GE(t, until, (long)(260 * HZ));
	KTEST_EXPECT_LE(t, until, (long)(260 * HZ) + (long)(handled_by - at));

	bool reported = false;
	for (int waited = 0; !reported && waited < 5000; waited += 10) {
		unsigned int n = sent(f.dev, f.seen, 16);
		for (unsigned int i = 0; i < n; i++) {
			const mld_seen &m = f.seen[i];
			KTEST_EXPECT_NE(t, m.type, ICMPV6_MLD2_REPORT);
			if (m.type != ICMPV6_MGM_REPORT || !ipv6_addr_equal(&m.daddr, &g))
				continue;
			reported = true;
			KTEST_EXPECT(t, m.ok && m.csum_ok);
			KTEST_EXPECT_EQ(t, m.len, 24U);
			KTEST_EXPECT(t, !memcmp(m.msg + 8, &g, 16));
		}
		if (!reported)
			msleep(10);
	}
	KTEST_EXPECT(t, reported);

	// The last reporter owes a Done to the routers.
	KTEST_EXPECT_EQ(t, drop(a.sk, f.dev->ifindex, g), 0);
	unsigned int n = sent(f.dev, f.seen, 16);
	bool done = false;
	for (unsigned int i = 0; i < n; i++)
		if (f.seen[i].type == ICMPV6_MGM_REDUCTION && ipv6_addr_equal(&f.seen[i].daddr, &routers) &&
		    !memcmp(f.seen[i].msg + 8, &g, 16))
			done = f.seen[i].ok && f.seen[i].csum_ok;
	KTEST_EXPECT(t, done);
}

KTEST(ipv6_mld, records_fill_the_mtu_and_continue_in_the_next_report)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(f.dev, 1280), 0);
	rtnl_unlock();
	const struct in6_addr g = group(0xe, 0x501);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g, MCAST_INCLUDE), 0);
	f.settle_reports();

	// 76 sources: 1280 - 40 - 8 - 8 leaves room for a record of 75.
	constexpr unsigned int N = 76;
	auto *list = (struct __kernel_sockaddr_storage *)kcalloc(N, sizeof(struct __kernel_sockaddr_storage), GFP_KERNEL);
	KTEST_ASSERT(t, list != nullptr);
	for (unsigned int i = 0; i < N; i++) {
		struct in6_addr s = doc((u8)i);
		s.s6_addr[13] = 1;
		sin6_at(&list[i], s);
	}
	struct group_filter gf = {};
	gf.gf_interface = (u32)f.dev->ifindex;
	sin6_at(&gf.gf_group, g);
	gf.gf_fmode = MCAST_INCLUDE;
	gf.gf_numsrc = N;
	rtnl_lock();
	lock_sock(a.sk);
	KTEST_EXPECT_EQ(t, ip6_mc_msfilter(a.sk, &gf, list), 0);
	release_sock(a.sk);
	rtnl_unlock();
	kfree(list);

	// Each of the two transmissions: 75 sources, then the 76th under a
	// new record header in a second packet.
	f.quiet();
	unsigned int n = f.gather(all);
	unsigned int records = 0, sources = 0, full = 0;
	for (unsigned int i = 0; i < n; i++) {
		KTEST_EXPECT_LE(t, f.seen[i].len + 48, 1280U);
		well_formed_report(t, f.seen[i]);
		grec r;
		for (unsigned int k = 0; record(f.seen[i], k, r); k++) {
			if (r.type != MLD2_ALLOW_NEW_SOURCES || !ipv6_addr_equal(&r.mca, &g))
				continue;
			records++;
			sources += r.nsrcs;
			full += r.nsrcs == 75;
		}
	}
	KTEST_EXPECT_EQ(t, records, 4U);
	KTEST_EXPECT_EQ(t, full, 2U);
	KTEST_EXPECT_EQ(t, sources, 2 * N);

	// A current-state report of an EXCLUDE filter is cut at 75 instead.
	gf.gf_fmode = MCAST_EXCLUDE;
	list = (struct __kernel_sockaddr_storage *)kcalloc(N, sizeof(struct __kernel_sockaddr_storage), GFP_KERNEL);
	KTEST_ASSERT(t, list != nullptr);
	for (unsigned int i = 0; i < N; i++) {
		struct in6_addr s = doc((u8)i);
		s.s6_addr[13] = 2;
		sin6_at(&list[i], s);
	}
	rtnl_lock();
	lock_sock(a.sk);
	KTEST_EXPECT_EQ(t, ip6_mc_msfilter(a.sk, &gf, list), 0);
	release_sock(a.sk);
	rtnl_unlock();
	kfree(list);
	f.settle_reports();
	u8 msg[28];
	const struct in6_addr any = {};
	f.deliver(msg, v2_query(msg, any, 100, 0, 0));
	grec r = {};
	n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_MODE_IS_EXCLUDE, g, &r) >= 1; });
	KTEST_EXPECT_EQ(t, reports_with(f.seen, n, MLD2_MODE_IS_EXCLUDE, g, &r), 1U);
	KTEST_EXPECT_EQ(t, r.nsrcs, 75U);
}

KTEST(ipv6_mld, another_listeners_mldv1_report_stops_ours_and_the_done)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x601);
	int forced = f.idev()->cnf.force_mld_version;
	f.idev()->cnf.force_mld_version = 1;
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	// The join's report went at once; its repetition is pending.
	unsigned int n = sent(f.dev, f.seen, 16);
	KTEST_EXPECT_EQ(t, about(f.seen, n, g), 1U);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_NE(t, f.seen[i].type, ICMPV6_MLD2_REPORT);
	long left;
	KTEST_EXPECT(t, f.timer(g, &left));

	// The same group reported by fe80::1 on the link.
	u8 msg[24];
	v1_query(msg, g, 0);
	msg[0] = ICMPV6_MGM_REPORT;
	struct sk_buff *skb = query(f.dev, msg, sizeof(msg));
	KTEST_ASSERT(t, skb != nullptr);
	rcu_read_lock();
	igmp6_event_report(skb);
	rcu_read_unlock();
	f.handled();
	KTEST_EXPECT(t, !f.timer(g, &left));

	KTEST_EXPECT_EQ(t, drop(a.sk, f.dev->ifindex, g), 0);
	n = sent(f.dev, f.seen, 16);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_NE(t, f.seen[i].type, ICMPV6_MGM_REDUCTION);
	f.idev()->cnf.force_mld_version = forced;
}

KTEST(ipv6_mld, a_group_joined_while_the_device_is_down_is_reported_once_it_comes_up)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x701);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_flags(f.dev, f.dev->flags & ~IFF_UP, nullptr), 0);
	rtnl_unlock();
	msleep(50);
	f.drain();

	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	msleep(200);
	KTEST_EXPECT_EQ(t, about(f.seen, sent(f.dev, f.seen, 16), g), 0U);
	rtnl_lock();
	KTEST_EXPECT(t, find(f.idev(), g) != nullptr);
	rtnl_unlock();

	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_flags(f.dev, f.dev->flags | IFF_UP, nullptr), 0);
	// A record of the test's own has no address configuration to do this.
	if (f.ref.own)
		ipv6_mc_up(f.idev());
	rtnl_unlock();
	grec r = {};
	unsigned int n = f.gather([&](unsigned int k) { return reports_with(f.seen, k, MLD2_CHANGE_TO_EXCLUDE, g, &r) >= 1; });
	KTEST_EXPECT_GE(t, reports_with(f.seen, n, MLD2_CHANGE_TO_EXCLUDE, g, &r), 1U);
}

} // namespace mld_ktest
