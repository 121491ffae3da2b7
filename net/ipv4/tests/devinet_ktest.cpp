// In-kernel tests of IPv4 interface addresses on a fresh namespace's
// loopback device: what comes up with it, which addresses become primary
// or secondary, how deleting a primary takes or promotes its
// secondaries, and the lifetime stamps. A notifier records every address
// event in order.
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace devinet_ktest {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct event {
	unsigned long what; // NETDEV_UP or NETDEV_DOWN
	__be32 local;
};

struct recorder {
	struct notifier_block nb;
	struct in_device *want;
	struct event ev[16];
	int n;
};
struct recorder rec;

int record(struct notifier_block *nb, unsigned long what, void *ptr)
{
	auto *ifa = static_cast<struct in_ifaddr *>(ptr);
	if (ifa->ifa_dev == rec.want && rec.n < 16)
		rec.ev[rec.n++] = {what, ifa->ifa_local};
	return NOTIFY_DONE;
}

struct fixture {
	struct net *net;
	struct in_device *in_dev;
};

bool setup(struct ktest *t, struct fixture *f)
{
	f->net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_EXPECT(t, !IS_ERR(f->net));
	if (IS_ERR(f->net))
		return false;
	rtnl_lock();
	f->in_dev = __in_dev_get_rtnl(f->net->loopback_dev);
	rtnl_unlock();
	KTEST_EXPECT(t, f->in_dev != nullptr);
	if (!f->in_dev) {
		put_net(f->net);
		return false;
	}
	memset(&rec, 0, sizeof(rec));
	rec.nb.notifier_call = record;
	rec.want = f->in_dev;
	register_inetaddr_notifier(&rec.nb);
	return true;
}

void teardown(struct fixture *f)
{
	unregister_inetaddr_notifier(&rec.nb);
	put_net(f->net);
}

int add(struct in_device *in_dev, __be32 local, int plen, unsigned char scope = RT_SCOPE_UNIVERSE)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = plen;
	ifa->ifa_mask = inet_make_mask(plen);
	ifa->ifa_scope = scope;
	strscpy(ifa->ifa_label, in_dev->dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	return inet_insert_ifa(ifa);
}

// The device's addresses are want, in list order, the first primaries of
// them primary and the rest secondary.
template <int N>
void expect_list(struct ktest *t, struct in_device *in_dev, const __be32 (&want)[N], int primaries)
{
	int n = 0;
	struct in_ifaddr *ifa;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (n < N) {
			KTEST_EXPECT_EQ(t, ifa->ifa_local, want[n]);
			KTEST_EXPECT_EQ(t, (bool)(ifa->ifa_flags & IFA_F_SECONDARY), n >= primaries);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, N);
}

void del_local(struct in_device *in_dev, __be32 local)
{
	struct in_ifaddr __rcu **ifap = &in_dev->ifa_list;
	struct in_ifaddr *ifa;
	while ((ifa = rtnl_dereference(*ifap)) != nullptr) {
		if (ifa->ifa_local == local) {
			inet_del_ifa(in_dev, ifap, 1);
			return;
		}
		ifap = &ifa->ifa_next;
	}
}

void flush(struct in_device *in_dev)
{
	while (rtnl_dereference(in_dev->ifa_list))
		inet_del_ifa(in_dev, &in_dev->ifa_list, 1);
}

} // namespace

KTEST(devinet, loopback_up_gets_127_0_0_1_once)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	KTEST_EXPECT(t, rtnl_dereference(f.in_dev->ifa_list) == nullptr);
	KTEST_EXPECT_EQ(t, dev_open(f.net->loopback_dev, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_open(f.net->loopback_dev, nullptr), 0); // already up: no second event
	struct in_ifaddr *ifa = rtnl_dereference(f.in_dev->ifa_list);
	KTEST_ASSERT(t, ifa != nullptr);
	KTEST_EXPECT_EQ(t, ifa->ifa_local, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, ifa->ifa_address, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, ifa->ifa_mask, ip(255, 0, 0, 0));
	KTEST_EXPECT_EQ(t, (int)ifa->ifa_prefixlen, 8);
	KTEST_EXPECT_EQ(t, (int)ifa->ifa_scope, (int)RT_SCOPE_HOST);
	KTEST_EXPECT_STREQ(t, ifa->ifa_label, "lo");
	KTEST_EXPECT(t, ifa->ifa_flags & IFA_F_PERMANENT);
	KTEST_EXPECT(t, rtnl_dereference(ifa->ifa_next) == nullptr);
	KTEST_EXPECT_EQ(t, rec.n, 1);
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

// Each row adds one address to a device holding 10.0.0.1/24 (universe).
KTEST(devinet, insertion_rules)
{
	static const struct {
		__be32 local;
		int plen;
		unsigned char scope;
		int err;
		bool secondary;
	} rows[] = {
		{ip(10, 0, 0, 2), 24, RT_SCOPE_UNIVERSE, 0, true},	 // same prefix: secondary
		{ip(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE, -EEXIST, false}, // duplicate
		{ip(10, 0, 0, 3), 24, RT_SCOPE_LINK, -EINVAL, false},	 // same prefix, other scope
		{ip(10, 0, 0, 2), 16, RT_SCOPE_UNIVERSE, 0, false},	 // other mask: primary
		{ip(10, 0, 1, 1), 24, RT_SCOPE_UNIVERSE, 0, false},	 // other subnet: primary
		{0, 24, RT_SCOPE_UNIVERSE, 0, false},			 // local 0: dropped
	};
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 1), 24), 0);
		rec.n = 0;
		KTEST_EXPECT_EQ(t, add(f.in_dev, r.local, r.plen, r.scope), r.err);
		bool kept = r.err == 0 && r.local != 0;
		KTEST_EXPECT_EQ(t, rec.n, kept ? 1 : 0);
		if (kept) {
			const __be32 want[] = {ip(10, 0, 0, 1), r.local};
			expect_list(t, f.in_dev, want, r.secondary ? 1 : 2);
		} else {
			const __be32 want[] = {ip(10, 0, 0, 1)};
			expect_list(t, f.in_dev, want, 1);
		}
		flush(f.in_dev);
	}
	rtnl_unlock();
	teardown(&f);
}

// Primaries are ordered by scope, host first, insertion order within a
// scope; secondaries follow.
KTEST(devinet, list_order_by_scope)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 1), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 2), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(192, 168, 5, 1), 24, RT_SCOPE_LINK), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(172, 16, 0, 1), 16), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(127, 1, 0, 1), 8, RT_SCOPE_HOST), 0);
	const __be32 want[] = {ip(127, 1, 0, 1), ip(192, 168, 5, 1), ip(10, 0, 0, 1), ip(172, 16, 0, 1),
			       ip(10, 0, 0, 2)};
	expect_list(t, f.in_dev, want, 4);
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

KTEST(devinet, deleting_primary_without_promotion_takes_secondaries)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	for (u8 i = 1; i <= 3; i++)
		KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, i), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 9, 0, 1), 24), 0);
	rec.n = 0;
	del_local(f.in_dev, ip(10, 0, 0, 1));
	KTEST_ASSERT(t, rec.n == 3);
	KTEST_EXPECT(t, rec.ev[0].what == NETDEV_DOWN && rec.ev[0].local == ip(10, 0, 0, 2));
	KTEST_EXPECT(t, rec.ev[1].what == NETDEV_DOWN && rec.ev[1].local == ip(10, 0, 0, 3));
	KTEST_EXPECT(t, rec.ev[2].what == NETDEV_DOWN && rec.ev[2].local == ip(10, 0, 0, 1));
	const __be32 want[] = {ip(10, 9, 0, 1)};
	expect_list(t, f.in_dev, want, 1);
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

KTEST(devinet, deleting_primary_promotes_first_secondary)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	IPV4_DEVCONF(f.in_dev->cnf, PROMOTE_SECONDARIES) = 1;
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 1), 24), 0);
	// Passed over by the walk: another prefix's primary and secondary.
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 9, 0, 1), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 9, 0, 2), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 2), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 3), 24), 0);
	rec.n = 0;
	del_local(f.in_dev, ip(10, 0, 0, 1));
	KTEST_ASSERT(t, rec.n == 2);
	KTEST_EXPECT(t, rec.ev[0].what == NETDEV_DOWN && rec.ev[0].local == ip(10, 0, 0, 1));
	KTEST_EXPECT(t, rec.ev[1].what == NETDEV_UP && rec.ev[1].local == ip(10, 0, 0, 2));
	// The promoted address moves ahead of the secondaries, after the
	// other primary of its scope, and the rest stay secondary.
	const __be32 want[] = {ip(10, 9, 0, 1), ip(10, 0, 0, 2), ip(10, 9, 0, 2), ip(10, 0, 0, 3)};
	expect_list(t, f.in_dev, want, 2);
	flush(f.in_dev);
	IPV4_DEVCONF(f.in_dev->cnf, PROMOTE_SECONDARIES) = 0;
	rtnl_unlock();
	teardown(&f);
}

KTEST(devinet, dead_device_deletes_primary_alone)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 1), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 2), 24), 0);
	f.in_dev->dead = 1;
	rec.n = 0;
	del_local(f.in_dev, ip(10, 0, 0, 1));
	f.in_dev->dead = 0;
	KTEST_EXPECT_EQ(t, rec.n, 1);
	// The secondary stays, still marked secondary.
	const __be32 want[] = {ip(10, 0, 0, 2)};
	expect_list(t, f.in_dev, want, 0);
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

KTEST(devinet, lifetimes_set_flags_and_keep_creation_stamp)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	struct in_ifaddr *ifa = inet_alloc_ifa(f.in_dev);
	KTEST_ASSERT(t, ifa != nullptr);
	set_ifa_lifetime(ifa, 30, 10);
	KTEST_EXPECT_EQ(t, ifa->ifa_flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED), 0u);
	KTEST_EXPECT_EQ(t, ifa->ifa_valid_lft, 30u);
	KTEST_EXPECT_EQ(t, ifa->ifa_preferred_lft, 10u);
	unsigned long created = ifa->ifa_cstamp;
	KTEST_EXPECT(t, created != 0);
	ifa->ifa_tstamp = 0;
	set_ifa_lifetime(ifa, 30, 0);
	KTEST_EXPECT_EQ(t, ifa->ifa_flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED), (u32)IFA_F_DEPRECATED);
	KTEST_EXPECT(t, ifa->ifa_tstamp != 0);
	KTEST_EXPECT_EQ(t, ifa->ifa_cstamp, created);
	// An infinite preferred lifetime leaves the stored one as it was.
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	KTEST_EXPECT_EQ(t, ifa->ifa_flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED), (u32)IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, ifa->ifa_preferred_lft, 0u);
	inet_free_ifa(ifa);
	teardown(&f);
}

} // namespace devinet_ktest

namespace devinet_ktest {

// Lookups over lo holding 127.0.0.1/8 (host), 192.168.1.1/24 (link),
// 10.0.0.1/24 and its secondary 10.0.0.2 (universe).
KTEST(devinet, lookups_and_source_selection)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	struct net_device *lo = f.net->loopback_dev;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(lo, nullptr), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 1), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(10, 0, 0, 2), 24), 0);
	KTEST_EXPECT_EQ(t, add(f.in_dev, ip(192, 168, 1, 1), 24, RT_SCOPE_LINK), 0);

	static const struct {
		__be32 dst;
		int scope;
		__be32 want;
	} select[] = {
		{0, RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)},	     // host and link scope skipped
		{0, RT_SCOPE_LINK, ip(192, 168, 1, 1)},	     // first eligible primary
		{0, RT_SCOPE_HOST, ip(127, 0, 0, 1)},
		{ip(10, 0, 0, 77), RT_SCOPE_LINK, ip(10, 0, 0, 1)}, // the destination's subnet wins
		{ip(8, 8, 8, 8), RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)},
		{ip(127, 0, 0, 9), RT_SCOPE_LINK, ip(192, 168, 1, 1)},
		{0, -1, 0}, // no address is of a scope below universe
	};
	for (const auto &r : select)
		KTEST_EXPECT_EQ(t, inet_select_addr(lo, r.dst, r.scope), r.want);
	// Local-net routing makes host scope count as link scope.
	IPV4_DEVCONF(f.in_dev->cnf, ROUTE_LOCALNET) = 1;
	KTEST_EXPECT_EQ(t, inet_select_addr(lo, ip(127, 0, 0, 9), RT_SCOPE_LINK), ip(127, 0, 0, 1));
	IPV4_DEVCONF(f.in_dev->cnf, ROUTE_LOCALNET) = 0;

	rcu_read_lock();
	struct in_ifaddr *sec = inet_lookup_ifaddr_rcu(f.net, ip(10, 0, 0, 2));
	KTEST_EXPECT(t, sec && sec->ifa_local == ip(10, 0, 0, 2) && sec->ifa_dev == f.in_dev);
	KTEST_EXPECT(t, inet_lookup_ifaddr_rcu(f.net, ip(10, 0, 0, 3)) == nullptr);
	KTEST_EXPECT(t, inet_lookup_ifaddr_rcu(&init_net, ip(10, 0, 0, 2)) == nullptr); // other namespace
	rcu_read_unlock();
	KTEST_EXPECT(t, __ip_dev_find(f.net, ip(192, 168, 1, 1), false) == lo);
	// An address of a subnet routed locally (a prefix on loopback) is
	// found through the local table; one outside every local route is not.
	KTEST_EXPECT(t, __ip_dev_find(f.net, ip(192, 168, 1, 2), false) == lo);
	KTEST_EXPECT(t, __ip_dev_find(f.net, ip(192, 168, 2, 2), false) == nullptr);
	KTEST_EXPECT(t, inetdev_by_index(f.net, lo->ifindex) == f.in_dev);
	KTEST_EXPECT(t, inetdev_by_index(f.net, 9999) == nullptr);

	KTEST_EXPECT_EQ(t, inet_addr_onlink(f.in_dev, ip(10, 0, 0, 9), 0), 1);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(f.in_dev, ip(10, 0, 0, 9), ip(10, 0, 0, 200)), 1);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(f.in_dev, ip(10, 0, 0, 9), ip(10, 0, 1, 1)), 0);
	KTEST_EXPECT_EQ(t, inet_addr_onlink(f.in_dev, ip(11, 0, 0, 1), 0), 0);

	struct in_ifaddr *p = inet_ifa_byprefix(f.in_dev, ip(10, 0, 0, 0), ip(255, 255, 255, 0));
	KTEST_EXPECT(t, p && p->ifa_local == ip(10, 0, 0, 1));
	KTEST_EXPECT(t, inet_ifa_byprefix(f.in_dev, ip(10, 0, 0, 0), ip(255, 255, 0, 0)) == nullptr);

	static const struct {
		__be32 dst, local;
		int scope;
		__be32 want;
	} confirm[] = {
		{0, ip(10, 0, 0, 2), RT_SCOPE_UNIVERSE, ip(10, 0, 0, 2)},
		{0, ip(10, 0, 0, 9), RT_SCOPE_UNIVERSE, 0},		 // not configured
		{ip(10, 0, 0, 50), 0, RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)}, // chosen in dst's subnet
		{0, ip(127, 0, 0, 1), RT_SCOPE_UNIVERSE, 0},		 // configured at host scope only
		{0, ip(127, 0, 0, 1), RT_SCOPE_HOST, ip(127, 0, 0, 1)},
	};
	for (const auto &r : confirm) {
		KTEST_EXPECT_EQ(t, inet_confirm_addr(f.net, f.in_dev, r.dst, r.local, r.scope), r.want);
		KTEST_EXPECT_EQ(t, inet_confirm_addr(f.net, nullptr, r.dst, r.local, r.scope), r.want);
	}
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

} // namespace devinet_ktest

#include <uapi/korvu/if.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/sockios.h>
#include <uapi/korvu/socket.h>

namespace devinet_ktest {

namespace {

// One request on a label with an IPv4 socket address; returns the
// result and leaves the answer in *out.
int req(struct net *net, unsigned int cmd, const char *label, __be32 addr, __be32 *out = nullptr,
	unsigned short family = AF_INET)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strscpy(ifr.ifr_name, label, IFNAMSIZ);
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_ifru.ifru_addr);
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
	int ret = devinet_ioctl(net, cmd, &ifr);
	if (out)
		*out = sin->sin_addr.s_addr;
	return ret;
}

} // namespace

KTEST(devinet, address_requests_by_label)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	struct net *n = f.net;
	__be32 got = 0;

	// A class A address on an alias gets /8 and its label.
	KTEST_EXPECT_EQ(t, req(n, SIOCSIFADDR, "lo:1", ip(10, 1, 2, 3)), 0);
	rtnl_lock();
	struct in_ifaddr *ifa = rtnl_dereference(f.in_dev->ifa_list);
	KTEST_ASSERT(t, ifa != nullptr);
	KTEST_EXPECT_STREQ(t, ifa->ifa_label, "lo:1");
	KTEST_EXPECT_EQ(t, (int)ifa->ifa_prefixlen, 8);
	KTEST_EXPECT_EQ(t, ifa->ifa_broadcast, 0u); // lo has no broadcast
	KTEST_EXPECT(t, ifa->ifa_flags & IFA_F_PERMANENT);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFADDR, "lo:1", 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, ip(10, 1, 2, 3));
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFNETMASK, "lo:1", 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, ip(255, 0, 0, 0));

	static const struct {
		unsigned int cmd;
		const char *label;
		__be32 addr;
		unsigned short family;
		int err;
	} refused[] = {
		{SIOCSIFNETMASK, "lo:1", ip(255, 255, 0, 255), AF_INET, -EINVAL}, // not contiguous
		{SIOCSIFADDR, "lo:1", ip(224, 0, 0, 1), AF_INET, -EINVAL},	   // multicast
		{SIOCSIFADDR, "lo:1", ip(10, 1, 2, 4), AF_UNIX, -EINVAL},	   // not IPv4
		{SIOCSIFDSTADDR, "lo:1", ip(239, 1, 1, 1), AF_INET, -EINVAL},
		{SIOCGIFADDR, "lo:7", 0, AF_INET, -EADDRNOTAVAIL},
		{SIOCSIFBRDADDR, "lo:7", ip(10, 255, 255, 255), AF_INET, -EADDRNOTAVAIL},
		{SIOCGIFADDR, "nosuch0", 0, AF_INET, -ENODEV},
		{SIOCDIFADDR, "lo:1", 0, AF_INET, -EINVAL},
	};
	for (const auto &r : refused)
		KTEST_EXPECT_EQ(t, req(n, r.cmd, r.label, r.addr, nullptr, r.family), r.err);

	KTEST_EXPECT_EQ(t, req(n, SIOCSIFNETMASK, "lo:1", ip(255, 255, 255, 0)), 0);
	KTEST_EXPECT_EQ(t, req(n, SIOCSIFDSTADDR, "lo:1", ip(10, 1, 2, 99)), 0);
	KTEST_EXPECT_EQ(t, req(n, SIOCSIFBRDADDR, "lo:1", ip(10, 1, 2, 255)), 0);
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFDSTADDR, "lo:1", 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, ip(10, 1, 2, 99));
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFBRDADDR, "lo:1", 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, ip(10, 1, 2, 255));
	rtnl_lock();
	ifa = rtnl_dereference(f.in_dev->ifa_list);
	KTEST_ASSERT(t, ifa != nullptr);
	KTEST_EXPECT_EQ(t, (int)ifa->ifa_prefixlen, 24);
	KTEST_EXPECT_EQ(t, ifa->ifa_mask, ip(255, 255, 255, 0));
	rtnl_unlock();

	// A loopback-range address is of host scope; a second address on the
	// same label answers by its own local address.
	KTEST_EXPECT_EQ(t, req(n, SIOCSIFADDR, "lo:2", ip(127, 0, 0, 2)), 0);
	rtnl_lock();
	struct in_ifaddr *host = inet_ifa_byprefix(f.in_dev, ip(127, 0, 0, 0), ip(255, 0, 0, 0));
	KTEST_EXPECT(t, host && host->ifa_scope == RT_SCOPE_HOST);
	rtnl_unlock();

	// Bringing an alias down deletes it.
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strscpy(ifr.ifr_name, "lo:1", IFNAMSIZ);
	KTEST_EXPECT_EQ(t, devinet_ioctl(n, SIOCSIFFLAGS, &ifr), 0);
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFADDR, "lo:1", 0), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, req(n, SIOCGIFADDR, "lo:2", 0, &got), 0);
	KTEST_EXPECT_EQ(t, got, ip(127, 0, 0, 2));

	rtnl_lock();
	flush(f.in_dev);
	rtnl_unlock();
	teardown(&f);
}

} // namespace devinet_ktest
