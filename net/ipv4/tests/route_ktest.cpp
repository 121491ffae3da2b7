// In-kernel tests of IPv4 route cache entries: building and cloning
// them, their validity across a flush, the uncached list when a device
// goes, the exceptions of a next hop (life, expiry, a crowded bucket
// trimmed by age, device MTU changes), what an entry answers about MTU
// and MSS, the blackhole copy and negative advice, and the output and
// input lookups that are decided before any table is asked.
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <uapi/korvu/if_ether.h>

#include "ipv4_test_dev.h"

namespace route_ktest {

namespace {

using ipv4_test_dev::ip;
using ipv4_test_dev::ip_packet;

// There is no destructor, so a test that fills this hands dev to ipv4_test_dev::destroy itself,
// after its routes are released and freed.
struct fixture {
	struct net_device *dev;
};

bool setup(struct ktest *t, fixture *f)
{
	f->dev = ipv4_test_dev::create_addressed(t);
	return f->dev != nullptr;
}

// A next hop on dev as the FIB would hand it out, with its caches.
struct fib_nh *fake_nh(struct net_device *dev)
{
	// Zeroed memory matters: the exception table and the input slot start out null, which
	// bucket_depth and drop_slot take to mean empty.
	auto *nh = (struct fib_nh *)kzalloc(sizeof(struct fib_nh), GFP_KERNEL);
	if (!nh)
		return nullptr;
	nh->nh_common.nhc_dev = dev;
	nh->nh_common.nhc_oif = dev->ifindex;
	nh->nh_common.nhc_family = AF_INET;
	nh->nh_common.nhc_scope = RT_SCOPE_LINK;
	// One output slot for each possible CPU. alloc_percpu zeroes them, so CPUs that never cache an
	// entry hold null.
	nh->nh_common.nhc_pcpu_rth_output = alloc_percpu(struct rtable *);
	if (!nh->nh_common.nhc_pcpu_rth_output) {
		kfree(nh);
		return nullptr;
	}
	return nh;
}

// Gives up the reference that a cache slot holds. The slot is cleared first so that it never
// points at an entry already released; an empty slot is left alone.
void drop_slot(struct rtable __rcu **slot)
{
	// The constant condition 1 satisfies the RCU checker without a lock, since only the test uses
	// this next hop.
	struct rtable *rt = rcu_dereference_protected(*slot, 1);
	if (rt) {
		*slot = nullptr;
		dst_release(&rt->dst);
	}
}

// Undoes fake_nh from the inside out. The per-CPU slots must be emptied before free_percpu, or the
// references in them would be lost, and nh goes last because nhc is embedded in it.
void free_fake_nh(struct fib_nh *nh)
{
	struct fib_nh_common *nhc = &nh->nh_common;

	free_nh_exceptions(nhc);
	drop_slot(&nhc->nhc_rth_input);
	unsigned int cpu;
	// Walks possible CPUs rather than the current one, because the test may have moved since it
	// cached an entry.
	for_each_possible_cpu(cpu)
		drop_slot(per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu));
	free_percpu(nhc->nhc_pcpu_rth_output);
	kfree(nh);
}

// Counts the exceptions in daddr's bucket, including those of other destinations that hash there.
// It walks the chain itself instead of calling find_exception, which deletes expired entries and
// so would change what is being measured.
int bucket_depth(struct fib_nh_common *nhc, __be32 daddr)
{
	int n = 0;
	struct fnhe_hash_bucket *hash = rcu_dereference_protected(nhc->nhc_exceptions, 1);
	// Without a table no exception was ever added, so the depth is 0.
	if (!hash)
		return 0;
	for (struct fib_nh_exception *f = rcu_dereference_protected(hash[fnhe_hashfun(daddr)].chain, 1); f;
	     f = rcu_dereference_protected(f->fnhe_next, 1))
		n++;
	return n;
}

// Adds up one u32 counter of rt_cache_stat, chosen by its byte offset, over all possible CPUs. A
// single CPU's value would not do, since the test may run on another CPU between two readings.
u32 stat_sum(size_t offset)
{
	u32 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += *(const u32 *)((const char *)per_cpu_ptr(&rt_cache_stat, cpu) + offset);
	return sum;
}

} // namespace

KTEST(route, entries_are_built_cloned_and_invalidated)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// The last argument asks for no transformation and shows up as DST_NOXFRM; the plain entry
	// below passes false and must lack the flag. RTCF_LOCAL is what selects ip_local_deliver as
	// input, where plain gets dst_discard.
	struct rtable *rt = rt_dst_alloc(f.dev, RTCF_LOCAL, RTN_LOCAL, true);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT_EQ(t, rt->dst.obsolete, DST_OBSOLETE_FORCE_CHK);
	KTEST_EXPECT(t, rt->dst.flags & DST_NOXFRM);
	KTEST_EXPECT_EQ(t, rt->rt_genid, rt_genid_ipv4(&init_net));
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	KTEST_EXPECT(t, rt->dst.output == ip_output);
	KTEST_EXPECT(t, rt_is_output_route(rt));
	KTEST_EXPECT(t, rt->rt_gw_family == 0 && rt->rt_pmtu == 0 && !rt->rt_uses_gateway);

	struct rtable *plain = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, plain != nullptr);
	KTEST_EXPECT(t, plain->dst.input == dst_discard);
	KTEST_EXPECT(t, !(plain->dst.flags & DST_NOXFRM));

	// Values a fresh entry would not have, so the checks on the clone can tell a copied field from
	// a default one.
	rt->rt_gw_family = AF_INET;
	rt->rt_gw4 = ip(10, 9, 0, 254);
	rt->rt_uses_gateway = 1;
	rt->rt_pmtu = 1400;
	rt->rt_iif = 7;
	rt->dst.error = 13;
	// Only the device comes from the argument, hence the choice of loopback instead of f.dev.
	struct rtable *copy = rt_dst_clone(init_net.loopback_dev, rt);
	KTEST_ASSERT(t, copy != nullptr);
	KTEST_EXPECT(t, copy->dst.dev == init_net.loopback_dev);
	KTEST_EXPECT_EQ(t, copy->rt_gw4, ip(10, 9, 0, 254));
	KTEST_EXPECT_EQ(t, copy->rt_pmtu, 1400U);
	KTEST_EXPECT_EQ(t, copy->rt_iif, 7);
	KTEST_EXPECT_EQ(t, copy->dst.error, 13);
	KTEST_EXPECT_EQ(t, copy->rt_flags, (u32)RTCF_LOCAL);
	KTEST_EXPECT(t, copy->dst.input == rt->dst.input && copy->dst.output == rt->dst.output);
	KTEST_EXPECT(t, copy->dst.flags & DST_NOXFRM);

	// Valid until the namespace's generation moves, or until marked
	// stale.
	KTEST_EXPECT(t, ipv4_dst_check(&rt->dst, 0) == &rt->dst);
	// Done before the flush, while the generation still matches, so the null result can only come
	// from the mark.
	plain->dst.obsolete = DST_OBSOLETE_KILL;
	KTEST_EXPECT(t, ipv4_dst_check(&plain->dst, 0) == nullptr);
	// Moves the generation on. Both rt and its clone were built under the old one, so both fail
	// the check although neither was touched.
	rt_cache_flush(&init_net);
	KTEST_EXPECT(t, ipv4_dst_check(&rt->dst, 0) == nullptr);
	KTEST_EXPECT(t, ipv4_dst_check(&copy->dst, 0) == nullptr);

	dst_release(&rt->dst);
	dst_release(&plain->dst);
	dst_release(&copy->dst);
	// Released entries are freed after a grace period, and until then they still hold their
	// device. Waiting here lets destroy find no such reference left.
	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, uncached_entries_leave_with_their_device)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	// Up, the device sends on its own (multicast reports, address
	// announcements), and each send holds device references for a while;
	// down, and once what it sent is freed, only this test takes them.
	rtnl_lock();
	// dev_change_flags must run under the RTNL lock, hence the pair around it.
	int err = dev_change_flags(f.dev, f.dev->flags & ~IFF_UP, nullptr);
	rtnl_unlock();
	KTEST_ASSERT(t, err == 0);
	rcu_barrier();
	struct rtable *listed[3];
	// Read only after the device is down and the barrier has passed; the exact counts below depend
	// on a steady base.
	int base = netdev_refcnt_read(f.dev);
	for (auto &rt : listed) {
		rt = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
		KTEST_ASSERT(t, rt != nullptr);
		rt_add_uncached_list(rt);
	}
	// The control: an entry on the same device that is not on the uncached list, which
	// rt_flush_dev therefore does not find.
	struct rtable *unlisted = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, unlisted != nullptr);
	// Each of the four entries holds one device reference, listed or not.
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(f.dev), base + 4);

	// Routes moved onto the blackhole device still find IPv4 there.
	KTEST_EXPECT(t, __in_dev_get_rcu(blackhole_netdev) != nullptr);
	int bh = netdev_refcnt_read(blackhole_netdev);
	// Moves every listed entry to the blackhole device along with its reference: f.dev falls from
	// base + 4 to base + 1, the one left being unlisted's, and blackhole_netdev rises by 3.
	rt_flush_dev(f.dev);
	for (auto *rt : listed) {
		KTEST_EXPECT(t, rt->dst.dev == blackhole_netdev);
		KTEST_EXPECT(t, list_empty(&rt->dst.rt_uncached));
	}
	KTEST_EXPECT(t, unlisted->dst.dev == f.dev);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(f.dev), base + 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(blackhole_netdev), bh + 3);

	for (auto *rt : listed)
		dst_release(&rt->dst);
	dst_release(&unlisted->dst);
	// The device references go when the entries are really freed, so the count can be back at bh
	// only after this.
	rcu_barrier();
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(blackhole_netdev), bh);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, exception_life)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct fib_nh *nh = fake_nh(f.dev);
	KTEST_ASSERT(t, nh != nullptr);
	struct fib_nh_common *nhc = &nh->nh_common;
	const __be32 d = ip(192, 0, 2, 7);

	rcu_read_lock();
	// The next hop has no exception table at all yet, so this also covers a lookup on a null
	// table.
	KTEST_EXPECT(t, find_exception(nhc, d) == nullptr);
	rcu_read_unlock();

	// Cached entries of the next hop go stale when a new exception
	// appears, so that their next use meets it.
	struct rtable *in = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	struct rtable *out = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, in && out);
	// Marks this entry as input, so the two calls below fill different slots: the input slot and
	// this CPU's output slot. Both kinds must go stale.
	in->rt_is_input = 1;
	// The slot takes a reference of its own. The test keeps the one from rt_dst_alloc and releases
	// it at the end, while free_fake_nh drops the slot's.
	KTEST_EXPECT(t, rt_cache_route(nhc, in));
	KTEST_EXPECT(t, rt_cache_route(nhc, out));

	update_or_create_fnhe(nhc, d, 0, 1400, false, jiffies + 100 * HZ);
	KTEST_EXPECT_EQ(t, in->dst.obsolete, DST_OBSOLETE_KILL);
	KTEST_EXPECT_EQ(t, out->dst.obsolete, DST_OBSOLETE_KILL);

	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(nhc, d);
	KTEST_EXPECT(t, fnhe != nullptr);
	if (fnhe) {
		KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1400U);
		KTEST_EXPECT_EQ(t, fnhe->fnhe_gw, 0U);
		KTEST_EXPECT_EQ(t, fnhe->fnhe_genid, fnhe_genid(&init_net));
	}
	rcu_read_unlock();

	// An update keeps what it is not given.
	update_or_create_fnhe(nhc, d, ip(10, 9, 0, 254), 0, false, jiffies + 50 * HZ);
	// The update passed a gateway and an MTU of 0, which means not given, so the earlier 1400 must
	// still be there beside the new gateway.
	rcu_read_lock();
	fnhe = find_exception(nhc, d);
	KTEST_EXPECT(t, fnhe != nullptr);
	if (fnhe) {
		KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1400U);
		KTEST_EXPECT_EQ(t, fnhe->fnhe_gw, ip(10, 9, 0, 254));
	}
	rcu_read_unlock();
	// Still one: the second call changed the existing exception for d instead of chaining another.
	KTEST_EXPECT_EQ(t, bucket_depth(nhc, d), 1);

	// Binding an entry copies the exception into it and parks it in the
	// exception's own slot.
	struct rtable *bound = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, bound != nullptr);
	struct fib_result res = {};
	struct fib_info fi_stub = {};
	// A zeroed fib_info would leave the metrics pointer null; the shared defaults give the entry
	// real ones to use. The cast only removes const.
	fi_stub.fib_metrics = (struct dst_metrics *)&dst_default_metrics;
	res.nhc = nhc;
	res.fi = &fi_stub;
	rcu_read_lock();
	fnhe = find_exception(nhc, d);
	// The final true asks for caching. Because an exception is passed, the entry goes into that
	// exception's slot and not into the next hop's.
	rt_set_nexthop(bound, d, &res, fnhe, &fi_stub, RTN_UNICAST, 0, true);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, bound->rt_pmtu, 1400U);
	KTEST_EXPECT_EQ(t, bound->rt_gw4, ip(10, 9, 0, 254));
	KTEST_EXPECT(t, bound->rt_flags & RTCF_REDIRECTED);
	KTEST_EXPECT(t, fnhe && rcu_dereference_protected(fnhe->fnhe_rth_output, 1) == bound);
	// An entry that found a slot has no need of the uncached list.
	KTEST_EXPECT(t, list_empty(&bound->dst.rt_uncached));

	// An expiry of 0 is stored as 1, long past: the next lookup deletes
	// the exception, and it stays gone.
	update_or_create_fnhe(nhc, d, 0, 1300, false, 0);
	// The pointer from the earlier lookup still serves, because the update changes the exception
	// in place.
	KTEST_EXPECT(t, fnhe && fnhe->fnhe_expires == 1UL && fnhe->fnhe_pmtu == 1300U);
	// The update also reaches the entry already bound to the exception, so its users see the new
	// MTU without another lookup.
	KTEST_EXPECT_EQ(t, bound->rt_pmtu, 1300U);
	rcu_read_lock();
	KTEST_EXPECT(t, find_exception(nhc, d) == nullptr);
	KTEST_EXPECT(t, find_exception(nhc, d) == nullptr);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, bucket_depth(nhc, d), 0);
	// Its bound entry was let go with it: this reference is the last.
	KTEST_EXPECT(t, bound->dst.dev == blackhole_netdev);

	dst_release(&bound->dst);
	dst_release(&in->dst);
	dst_release(&out->dst);
	free_fake_nh(nh);
	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, crowded_bucket_keeps_the_newest)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct fib_nh *nh = fake_nh(f.dev);
	KTEST_ASSERT(t, nh != nullptr);
	struct fib_nh_common *nhc = &nh->nh_common;

	// Twenty destinations of one bucket.
	constexpr int N = 20;
	__be32 d[N];
	int found = 0;
	u32 bucket = fnhe_hashfun(ip(10, 0, 0, 1));
	for (u32 i = 1; found < N && i < (1U << 22); i++) {
		__be32 a = htonl(0x0A000000U | i);
		if (fnhe_hashfun(a) == bucket)
			d[found++] = a;
	}
	// The scan is bounded at 2^22 addresses, so it may end short; the loop below needs all N
	// filled in.
	KTEST_ASSERT_EQ(t, found, N);

	// Insertions may all fall within one jiffy, which would leave no order of age. The loop
	// therefore writes its own stamps, base + i, one apart and at most base + 19, which is still
	// in the past. An exception being added is thus newer than those before it.
	unsigned long base = jiffies - 10 * N;
	for (int i = 0; i < N; i++) {
		// The expiry of 100 seconds is far off, so an exception that disappears was trimmed and
		// did not expire.
		update_or_create_fnhe(nhc, d[i], 0, 1000 + i, false, jiffies + 100 * HZ);
		rcu_read_lock();
		struct fib_nh_exception *fnhe = find_exception(nhc, d[i]);
		KTEST_EXPECT(t, fnhe != nullptr);
		if (fnhe)
			fnhe->fnhe_stamp = base + i;
		rcu_read_unlock();

		// Never more than ten, and the survivors are the newest ones.
		int depth = bucket_depth(nhc, d[0]);
		KTEST_EXPECT(t, depth >= 1 && depth <= 10);
		rcu_read_lock();
		for (int j = 0; j <= i; j++) {
			bool alive = find_exception(nhc, d[j]) != nullptr;
			// Of the entries 0 to i, the newest depth ones must remain. With i = 12 and depth =
			// 10, those are 3 to 12, while 0 to 2 are gone. With nothing trimmed, depth is i + 1
			// and every j passes.
			KTEST_EXPECT_EQ(t, alive, j > i - depth);
		}
		rcu_read_unlock();
	}
	free_fake_nh(nh);
	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, exception_mtu_follows_device)
{
	// A bare exception is enough, as fnhe_update_pmtu is given both MTUs as arguments and needs no
	// next hop or device.
	struct fib_nh_exception fnhe = {};
	// mtu is the device's new MTU and orig its old one. A learned 1500 equal to orig was limited
	// by this device and follows it to 9000, whereas 1400 was below orig and stays. A lock is
	// lifted once the device's MTU is no larger than the learned value.
	const struct {
		const char *what;
		u32 pmtu;
		bool locked;
		u32 mtu, orig;
		u32 want_pmtu;
		bool want_locked;
	} cases[] = {
		{"unlocked, device shrinks below", 1400, false, 1300, 1500, 1300, false},
		{"unlocked, device grows", 1400, false, 9000, 1500, 1400, false},
		{"unlocked at the old device MTU follows it", 1500, false, 9000, 1500, 9000, false},
		{"locked, device at or below it", 552, true, 552, 1500, 552, false},
		{"locked, device above it", 552, true, 1500, 9000, 552, true},
	};
	for (const auto &c : cases) {
		// Both fields are set again for each row, because the call may change either.
		fnhe.fnhe_pmtu = c.pmtu;
		fnhe.fnhe_mtu_locked = c.locked;
		fnhe_update_pmtu(&fnhe, c.mtu, c.orig);
		KTEST_EXPECT_EQ(t, fnhe.fnhe_pmtu, c.want_pmtu);
		KTEST_EXPECT_EQ(t, fnhe.fnhe_mtu_locked, c.want_locked);
	}
}

KTEST(route, entry_mtu_and_advmss)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct rtable *rt = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, rt != nullptr);
	// The entry points at this array instead of copying it, so the second loop can change metrics
	// without calling dst_init_metrics again.
	static u32 metrics[RTAX_MAX];

	// A learned MTU counts only until it expires, then the route's metric, then the device's MTU.
	// A locked route through a gateway is held to 576, and the result never exceeds 65535.
	const struct {
		const char *what;
		u32 pmtu;
		long expires_in; // 0: none
		u32 metric_mtu;
		bool lock;
		bool gateway;
		unsigned int dev_mtu;
		unsigned int want;
	} cases[] = {
		{"device MTU", 0, 0, 0, false, false, 1500, 1500},
		{"learned MTU while it lasts", 1400, 100, 0, false, false, 1500, 1400},
		{"learned MTU that expired", 1400, -1, 0, false, false, 1500, 1500},
		{"the route's MTU", 0, 0, 1280, false, false, 1500, 1280},
		{"locked route through a gateway", 0, 0, 0, true, true, 1500, 576},
		{"locked route without a gateway", 0, 0, 0, true, false, 1500, 1500},
		{"capped", 0, 0, 0, false, false, 70000, 65535},
	};
	for (const auto &c : cases) {
		memset(metrics, 0, sizeof(metrics));
		metrics[RTAX_MTU - 1] = c.metric_mtu;
		// Metrics are numbered from 1, so each sits at its number minus one. The lock word is a
		// bit mask over the numbers themselves, so the shift takes no minus one.
		metrics[RTAX_LOCK - 1] = c.lock ? 1U << RTAX_MTU : 0;
		dst_init_metrics(&rt->dst, metrics, true);
		rt->rt_pmtu = c.pmtu;
		// Zero means no expiry. An expires_in of -1 gives a time one second ago, so the learned
		// 1400 no longer applies.
		rt->dst.expires = c.expires_in ? jiffies + c.expires_in * HZ : 0;
		rt->rt_uses_gateway = c.gateway;
		// Writing the field directly bypasses the MTU change notifiers, so nothing but the lookup
		// under test reacts to it.
		f.dev->mtu = c.dev_mtu;
		KTEST_EXPECT_EQ(t, ipv4_mtu(&rt->dst), c.want);
	}

	// The MSS is the MTU less 40 bytes of IP and TCP headers, and at least 256: 1500 gives 1460,
	// while 200 gives 160 and is raised. 70000 is first capped at 65535, which gives 65495.
	const struct {
		unsigned int dev_mtu;
		u32 metric_mtu;
		unsigned int want;
	} mss[] = {
		{1500, 0, 1460}, {1500, 9000, 8960}, {200, 0, 256}, {68, 0, 256}, {70000, 0, 65495},
	};
	for (const auto &c : mss) {
		memset(metrics, 0, sizeof(metrics));
		metrics[RTAX_MTU - 1] = c.metric_mtu;
		f.dev->mtu = c.dev_mtu;
		KTEST_EXPECT_EQ(t, ipv4_default_advmss(&rt->dst), c.want);
	}
	f.dev->mtu = 1500;
	// Points the entry back at the shared defaults, so it does not refer to the test's array while
	// it waits to be freed.
	dst_init_metrics(&rt->dst, dst_default_metrics.metrics, true);
	dst_release(&rt->dst);
	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, blackhole_copy_and_negative_advice)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct rtable *rt = rt_dst_alloc(f.dev, RTCF_BROADCAST, RTN_BROADCAST, false);
	KTEST_ASSERT(t, rt != nullptr);
	rt->rt_pmtu = 1300;
	rt->rt_gw_family = AF_INET;
	rt->rt_gw4 = ip(10, 9, 0, 254);

	// The call takes over the caller's reference to rt, which is why only the copy is released
	// below.
	struct dst_entry *bh = ipv4_blackhole_route(&init_net, &rt->dst);
	KTEST_ASSERT(t, !IS_ERR(bh));
	struct rtable *brt = dst_rtable(bh);
	KTEST_EXPECT_EQ(t, bh->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, bh->dev == init_net.loopback_dev);
	KTEST_EXPECT(t, bh->input == dst_discard && bh->output == dst_discard_out);
	// The copy's check answers null every time, so a holder has to look up a new route.
	KTEST_EXPECT(t, bh->ops->check(bh, 0) == nullptr);
	KTEST_EXPECT_EQ(t, brt->rt_pmtu, 1300U);
	KTEST_EXPECT_EQ(t, brt->rt_gw4, ip(10, 9, 0, 254));
	KTEST_EXPECT_EQ(t, brt->rt_flags, (u32)RTCF_BROADCAST);
	dst_release(bh);

	// A socket's route is dropped only when there is reason to doubt it.
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	// A zeroed block rather than a socket from the socket layer: only its cached route is used,
	// and plain kfree ends it.
	KTEST_ASSERT(t, sk != nullptr);
	const struct {
		const char *what;
		short obsolete;
		u32 flags;
		bool expires;
		bool dropped;
	} cases[] = {
		{"fresh", DST_OBSOLETE_FORCE_CHK, 0, false, false},
		{"dead", DST_OBSOLETE_DEAD, 0, false, true},
		{"redirected", DST_OBSOLETE_FORCE_CHK, RTCF_REDIRECTED, false, true},
		{"expiring", DST_OBSOLETE_FORCE_CHK, 0, true, true},
	};
	for (const auto &c : cases) {
		struct rtable *r = rt_dst_alloc(f.dev, c.flags, RTN_UNICAST, false);
		KTEST_EXPECT(t, r != nullptr);
		if (!r)
			continue;
		r->dst.obsolete = c.obsolete;
		r->dst.expires = c.expires ? jiffies + HZ : 0;
		// The reference from rt_dst_alloc passes to the socket. Either the advice drops it or
		// sk_dst_reset does below, so r is not released here.
		sk->sk_dst_cache = &r->dst;
		ipv4_negative_advice(sk, &r->dst);
		KTEST_EXPECT_EQ(t, sk->sk_dst_cache == nullptr, c.dropped);
		if (sk->sk_dst_cache)
			sk_dst_reset(sk);
	}
	kfree(sk);

	// A link failure for a packet with a short header sends nothing but
	// still ends the route's life now.
	struct rtable *lf = rt_dst_alloc(f.dev, 0, RTN_UNICAST, false);
	KTEST_ASSERT(t, lf != nullptr);
	struct sk_buff *skb = ip_packet(f.dev, ip(10, 9, 0, 1), ip(10, 9, 0, 2));
	KTEST_ASSERT(t, skb != nullptr);
	// The smallest valid header length is 5 words, or 20 bytes; 4 makes the header too short to
	// answer.
	ip_hdr(skb)->ihl = 4;
	// The packet takes over the reference to lf, so lf may be read only until kfree_skb.
	skb_dst_set(skb, &lf->dst);
	ipv4_link_failure(skb);
	// Expiry must be set, as 0 would mean none, and must not lie in the future.
	KTEST_EXPECT(t, lf->dst.expires != 0 && !time_after(lf->dst.expires, jiffies));
	kfree_skb(skb);

	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, output_decided_before_the_tables)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// No destination and no source: this host, through loopback.
	struct flowi4 fl4 = {};
	// The lookup also writes the addresses it chose back into fl4, which the checks below read.
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
	KTEST_EXPECT_EQ(t, fl4.daddr, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
	KTEST_EXPECT(t, rt->rt_flags & RTCF_LOCAL);
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	ip_rt_put(rt);

	// The limited broadcast out of a named device: a link-scope source
	// and an entry nobody caches.
	struct rtable *b[2];
	for (auto &e : b) {
		// The previous lookup filled in a source, so the key is cleared before each round.
		fl4 = {};
		fl4.flowi4_oif = f.dev->ifindex;
		fl4.daddr = ip(255, 255, 255, 255);
		e = ip_route_output_key(&init_net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(e));
		KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 9, 0, 1));
		KTEST_EXPECT(t, e->dst.dev == f.dev);
		KTEST_EXPECT_EQ(t, e->rt_type, RTN_BROADCAST);
		KTEST_EXPECT_EQ(t, e->rt_flags & (RTCF_BROADCAST | RTCF_LOCAL), (u32)(RTCF_BROADCAST | RTCF_LOCAL));
		KTEST_EXPECT(t, e->dst.output == ip_mc_output);
		KTEST_EXPECT(t, !list_empty(&e->dst.rt_uncached));
	}
	// Both entries are still held, so the allocator cannot have reused one address; different
	// pointers prove that the second lookup built its own entry.
	KTEST_EXPECT(t, b[0] != b[1]);
	ip_rt_put(b[0]);
	ip_rt_put(b[1]);

	struct net_device *down = ipv4_test_dev::create();
	KTEST_ASSERT(t, down != nullptr);
	rtnl_lock();
	dev_change_flags(down, down->flags & ~IFF_UP, nullptr);
	rtnl_unlock();

	// An oif of 0 names no device. An index that matches none gives -ENODEV, while a device that
	// exists but is down gives -ENETUNREACH.
	const struct {
		const char *what;
		__be32 saddr, daddr;
		int oif;
		int err;
	} refusals[] = {
		{"multicast source", ip(224, 0, 0, 9), ip(10, 9, 0, 2), 0, -EINVAL},
		{"broadcast source", ip(255, 255, 255, 255), ip(10, 9, 0, 2), 0, -EINVAL},
		{"source not ours", ip(10, 99, 0, 1), ip(10, 9, 0, 2), 0, -ENETUNREACH},
		{"group from a source nobody owns", ip(10, 99, 0, 1), ip(239, 1, 1, 1), 0, -ENETUNREACH},
		{"no such device", 0, ip(10, 9, 0, 2), 0x7fff0000, -ENODEV},
		{"device down", 0, ip(10, 9, 0, 2), down->ifindex, -ENETUNREACH},
	};
	for (const auto &c : refusals) {
		fl4 = {};
		fl4.saddr = c.saddr;
		fl4.daddr = c.daddr;
		fl4.flowi4_oif = c.oif;
		rt = ip_route_output_key(&init_net, &fl4);
		KTEST_EXPECT(t, IS_ERR(rt));
		// An unexpected success returns a referenced route, which must be put back or it would
		// keep its device busy.
		if (IS_ERR(rt))
			KTEST_EXPECT_EQ(t, PTR_ERR(rt), (long)c.err);
		else
			ip_rt_put(rt);
	}
	ipv4_test_dev::destroy(down);
	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route, input_martians_and_broadcast)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct in_device *in_dev = __in_dev_get_rcu(f.dev);

	// counter is the offset that stat_sum takes. As in the classifier, a zero source to a unicast
	// address is blamed on the source and a zero destination on the destination.
	const struct {
		const char *what;
		__be32 saddr, daddr;
		size_t counter;
	} martians[] = {
		{"zero source to unicast", 0, ip(10, 9, 0, 1), offsetof(struct rt_cache_stat, in_martian_src)},
		{"unicast to zero", ip(10, 9, 0, 2), 0, offsetof(struct rt_cache_stat, in_martian_dst)},
		{"multicast source", ip(224, 1, 1, 1), ip(10, 9, 0, 1), offsetof(struct rt_cache_stat, in_martian_src)},
		{"loopback destination", ip(10, 9, 0, 2), ip(127, 0, 0, 1), offsetof(struct rt_cache_stat, in_martian_dst)},
		{"loopback source", ip(127, 0, 0, 1), ip(10, 9, 0, 1), offsetof(struct rt_cache_stat, in_martian_src)},
	};
	for (const auto &c : martians) {
		struct sk_buff *skb = ip_packet(f.dev, c.saddr, c.daddr);
		KTEST_EXPECT(t, skb != nullptr);
		if (!skb)
			continue;
		u32 before = stat_sum(c.counter);
		// Destination comes before source here, the reverse of ip_packet just above.
		KTEST_EXPECT_EQ(t, ip_route_input_noref(skb, c.daddr, c.saddr, 0, f.dev), -EINVAL);
		KTEST_EXPECT_EQ(t, stat_sum(c.counter), before + 1);
		// A refused packet must be left without a route.
		KTEST_EXPECT(t, skb_dst(skb) == nullptr);
		kfree_skb(skb);
	}

	// With route_localnet the loopback net passes the martian checks.
	IN_DEV_CONF_GET(in_dev, ROUTE_LOCALNET) = 1;
	struct sk_buff *skb = ip_packet(f.dev, ip(10, 9, 0, 2), ip(127, 0, 0, 1));
	KTEST_ASSERT(t, skb != nullptr);
	u32 dst_before = stat_sum(offsetof(struct rt_cache_stat, in_martian_dst));
	ip_route_input_noref(skb, ip(127, 0, 0, 1), ip(10, 9, 0, 2), 0, f.dev);
	KTEST_EXPECT_EQ(t, stat_sum(offsetof(struct rt_cache_stat, in_martian_dst)), dst_before);
	kfree_skb(skb);
	IN_DEV_CONF_GET(in_dev, ROUTE_LOCALNET) = 0;

	// From nobody to everybody: broadcast for this host, unchecked.
	skb = ip_packet(f.dev, 0, ip(255, 255, 255, 255));
	KTEST_ASSERT(t, skb != nullptr);
	u32 brd = stat_sum(offsetof(struct rt_cache_stat, in_brd));
	KTEST_EXPECT_EQ(t, ip_route_input_noref(skb, ip(255, 255, 255, 255), 0, 0, f.dev), 0);
	struct rtable *rt = skb_rtable(skb);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_BROADCAST);
	KTEST_EXPECT_EQ(t, rt->rt_flags & (RTCF_BROADCAST | RTCF_LOCAL), (u32)(RTCF_BROADCAST | RTCF_LOCAL));
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	// An entry built for input must not be used to send, so its output is the handler that reports
	// a bug.
	KTEST_EXPECT(t, rt->dst.output == ip_rt_bug);
	KTEST_EXPECT(t, rt_is_input_route(rt));
	// Local delivery uses the loopback device, although the packet arrived on f.dev.
	KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
	KTEST_EXPECT_EQ(t, stat_sum(offsetof(struct rt_cache_stat, in_brd)), brd + 1);
	kfree_skb(skb);

	// A group nobody joined, without multicast forwarding.
	skb = ip_packet(f.dev, ip(10, 9, 0, 2), ip(239, 1, 1, 1));
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_route_input_noref(skb, ip(239, 1, 1, 1), ip(10, 9, 0, 2), 0, f.dev), -EINVAL);
	kfree_skb(skb);

	rcu_barrier();
	ipv4_test_dev::destroy(f.dev);
}

} // namespace route_ktest
