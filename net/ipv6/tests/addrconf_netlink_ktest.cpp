// In-kernel tests of IPv6 address messages built from records made by
// hand: the remaining lifetimes a message reports (permanent, infinite,
// elapsed, never wrapped), the attribute order of a point-to-point address
// and of a message for another namespace, the largest message's size, a
// buffer too small leaving no partial message; membership messages (site
// scope, an anycast route without a device reporting index 1); a device's
// dump that fills its buffer resumes at the entry that did not fit.
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

namespace addrconf_netlink_ktest {

namespace {

constexpr unsigned long BOOT_JIFFIES = (unsigned long)(unsigned int)(-300 * HZ);

struct in6_addr addr(u16 w0, u16 w1, u16 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(w0 >> 8);
	a.s6_addr[1] = (u8)w0;
	a.s6_addr[2] = (u8)(w1 >> 8);
	a.s6_addr[3] = (u8)w1;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}

struct fixture {
	struct inet6_dev idev;
	struct inet6_ifaddr ifa;
};

void fixture_init(struct fixture *f)
{
	memset(f, 0, sizeof(*f));
	f->idev.dev = init_net.loopback_dev;
	INIT_LIST_HEAD(&f->idev.addr_list);
	f->ifa.idev = &f->idev;
	f->ifa.addr = addr(0x2001, 0x0db8, 1);
	f->ifa.prefix_len = 64;
	f->ifa.cstamp = f->ifa.tstamp = jiffies;
}

struct inet6_fill_args args(int netnsid = -1)
{
	return {.portid = 7, .seq = 41, .event = RTM_NEWADDR, .flags = NLM_F_MULTI, .netnsid = netnsid, .ifindex = 0,
		.type = UNICAST_ADDR};
}

const struct nlattr *attr_at(const struct nlmsghdr *nlh, int index)
{
	int len = nlmsg_attrlen(nlh, sizeof(struct ifaddrmsg));
	const struct nlattr *a = nlmsg_attrdata(nlh, sizeof(struct ifaddrmsg));
	for (int i = 0; nla_ok(a, len); a = nla_next(a, &len), i++)
		if (i == index)
			return a;
	return nullptr;
}

const struct nlattr *find(const struct nlmsghdr *nlh, int type)
{
	return nlmsg_find_attr(nlh, sizeof(struct ifaddrmsg), type);
}

struct ifa_cacheinfo cacheinfo(const struct nlmsghdr *nlh)
{
	struct ifa_cacheinfo ci = {};
	const struct nlattr *a = find(nlh, IFA_CACHEINFO);
	if (a && nla_len(a) == sizeof(ci))
		memcpy(&ci, nla_data(a), sizeof(ci));
	return ci;
}

} // namespace

KTEST(addrconf_netlink, reported_lifetimes)
{
	static const struct {
		u32 flags, preferred, valid;
		unsigned int age_s;
		u32 want_preferred, want_valid;
	} cases[] = {
		// Permanent with an infinite preferred lifetime: both infinite,
		// whatever the stored valid lifetime says.
		{IFA_F_PERMANENT, INFINITY_LIFE_TIME, 100, 50, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME},
		// Not permanent, preferred infinite: both as stored, unaged.
		{0, INFINITY_LIFE_TIME, 100, 50, INFINITY_LIFE_TIME, 100},
		// Finite: the whole seconds since the last update are taken off,
		// and a lifetime that ran out is 0, not a wrapped value.
		{0, 10, 100, 30, 0, 70},
		{IFA_F_PERMANENT, 10, 100, 3, 7, 97},
		{0, 10, INFINITY_LIFE_TIME, 3, 7, INFINITY_LIFE_TIME},
		{0, 20, 25, 40, 0, 0},
	};
	for (const auto &c : cases) {
		struct fixture f;
		fixture_init(&f);
		f.ifa.flags = c.flags;
		f.ifa.prefered_lft = c.preferred;
		f.ifa.valid_lft = c.valid;
		f.ifa.tstamp = jiffies - c.age_s * HZ - HZ / 2;
		f.ifa.cstamp = BOOT_JIFFIES + 5 * HZ;
		struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		struct inet6_fill_args a = args();
		KTEST_EXPECT_EQ(t, inet6_fill_ifaddr(skb, &f.ifa, &a), 0);
		auto *nlh = (const struct nlmsghdr *)skb->data;
		struct ifa_cacheinfo ci = cacheinfo(nlh);
		KTEST_EXPECT_EQ(t, ci.ifa_prefered, c.want_preferred);
		KTEST_EXPECT_EQ(t, ci.ifa_valid, c.want_valid);
		KTEST_EXPECT_EQ(t, ci.cstamp, 500u);
		KTEST_EXPECT_EQ(t, ci.tstamp, (u32)((f.ifa.tstamp - BOOT_JIFFIES) * 100 / HZ));
		kfree_skb(skb);
	}
}

KTEST(addrconf_netlink, message_layout)
{
	struct fixture f;
	fixture_init(&f);
	f.ifa.flags = IFA_F_MANAGETEMPADDR | IFA_F_TENTATIVE | IFA_F_PERMANENT;
	f.ifa.scope = IPV6_ADDR_LINKLOCAL;
	f.ifa.prefered_lft = f.ifa.valid_lft = INFINITY_LIFE_TIME;
	f.ifa.rt_priority = 300;
	f.ifa.ifa_proto = IFAPROT_KERNEL_RA;
	f.ifa.peer_addr = addr(0x2001, 0x0db8, 2);

	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	struct inet6_fill_args a = args();
	KTEST_ASSERT_EQ(t, inet6_fill_ifaddr(skb, &f.ifa, &a), 0);
	auto *nlh = (const struct nlmsghdr *)skb->data;
	// Every attribute a unicast message may carry: the largest message.
	KTEST_EXPECT_EQ(t, nlh->nlmsg_len, (u32)(NLMSG_HDRLEN + 92));
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWADDR);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_flags, NLM_F_MULTI);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 41u);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_pid, 7u);
	auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	KTEST_EXPECT_EQ(t, ifm->ifa_family, AF_INET6);
	KTEST_EXPECT_EQ(t, ifm->ifa_prefixlen, 64);
	KTEST_EXPECT_EQ(t, ifm->ifa_flags, 0xc0);
	KTEST_EXPECT_EQ(t, ifm->ifa_scope, RT_SCOPE_LINK);
	KTEST_EXPECT_EQ(t, ifm->ifa_index, (u32)init_net.loopback_dev->ifindex);
	static const int order[] = {IFA_LOCAL, IFA_ADDRESS, IFA_RT_PRIORITY, IFA_CACHEINFO, IFA_FLAGS, IFA_PROTO};
	for (int i = 0; i < 6; i++) {
		const struct nlattr *at = attr_at(nlh, i);
		KTEST_EXPECT(t, at && nla_type(at) == order[i]);
	}
	KTEST_EXPECT_EQ(t, attr_at(nlh, 6), nullptr);
	const struct nlattr *local = find(nlh, IFA_LOCAL), *peer = find(nlh, IFA_ADDRESS);
	KTEST_EXPECT(t, local && !memcmp(nla_data(local), &f.ifa.addr, 16));
	KTEST_EXPECT(t, peer && !memcmp(nla_data(peer), &f.ifa.peer_addr, 16));
	KTEST_EXPECT_EQ(t, nla_get_u32(find(nlh, IFA_FLAGS)), IFA_F_MANAGETEMPADDR | IFA_F_TENTATIVE | IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, nla_get_u32(find(nlh, IFA_RT_PRIORITY)), 300u);
	KTEST_EXPECT_EQ(t, nla_get_u8(find(nlh, IFA_PROTO)), IFAPROT_KERNEL_RA);
	kfree_skb(skb);

	// No peer, metric or origin, for another namespace: the id first,
	// the address alone as IFA_ADDRESS.
	f.ifa.peer_addr = {};
	f.ifa.rt_priority = 0;
	f.ifa.ifa_proto = 0;
	f.ifa.scope = IPV6_ADDR_SITELOCAL;
	skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	a = args(3);
	KTEST_ASSERT_EQ(t, inet6_fill_ifaddr(skb, &f.ifa, &a), 0);
	nlh = (const struct nlmsghdr *)skb->data;
	KTEST_EXPECT_EQ(t, ((const struct ifaddrmsg *)nlmsg_data(nlh))->ifa_scope, RT_SCOPE_SITE);
	static const int order2[] = {IFA_TARGET_NETNSID, IFA_ADDRESS, IFA_CACHEINFO, IFA_FLAGS};
	for (int i = 0; i < 4; i++) {
		const struct nlattr *at = attr_at(nlh, i);
		KTEST_EXPECT(t, at && nla_type(at) == order2[i]);
	}
	KTEST_EXPECT_EQ(t, attr_at(nlh, 4), nullptr);
	KTEST_EXPECT_EQ(t, nla_get_s32(find(nlh, IFA_TARGET_NETNSID)), 3);
	kfree_skb(skb);

	// A buffer the message does not fit: -EMSGSIZE and nothing left.
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reserve(skb, skb_tailroom(skb) - 60);
	a = args();
	KTEST_EXPECT_EQ(t, inet6_fill_ifaddr(skb, &f.ifa, &a), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, skb->len, 0u);
	kfree_skb(skb);
}

KTEST(addrconf_netlink, membership_messages)
{
	struct fixture f;
	fixture_init(&f);
	struct ifmcaddr6 mc = {};
	mc.mca_addr = addr(0xff05, 0, 2);
	mc.idev = &f.idev;
	mc.mca_cstamp = mc.mca_tstamp = BOOT_JIFFIES + 2 * HZ;

	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	struct inet6_fill_args a = args();
	a.event = RTM_GETMULTICAST;
	KTEST_ASSERT_EQ(t, inet6_fill_ifmcaddr(skb, &mc, &a), 0);
	auto *nlh = (const struct nlmsghdr *)skb->data;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_GETMULTICAST);
	auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	KTEST_EXPECT_EQ(t, ifm->ifa_prefixlen, 128);
	KTEST_EXPECT_EQ(t, ifm->ifa_flags, IFA_F_PERMANENT);
	KTEST_EXPECT_EQ(t, ifm->ifa_scope, RT_SCOPE_SITE);
	KTEST_EXPECT_EQ(t, ifm->ifa_index, (u32)init_net.loopback_dev->ifindex);
	const struct nlattr *group = find(nlh, IFA_MULTICAST);
	KTEST_EXPECT(t, group && nla_len(group) == 16 && !memcmp(nla_data(group), &mc.mca_addr, 16));
	struct ifa_cacheinfo ci = cacheinfo(nlh);
	KTEST_EXPECT_EQ(t, ci.ifa_prefered, INFINITY_LIFE_TIME);
	KTEST_EXPECT_EQ(t, ci.ifa_valid, INFINITY_LIFE_TIME);
	KTEST_EXPECT_EQ(t, ci.cstamp, 200u);
	kfree_skb(skb);

	// An anycast entry whose route has no device: index 1; a global
	// group: scope 0.
	auto *rt = (struct fib6_info *)kzalloc(sizeof(struct fib6_info) + sizeof(struct fib6_nh), GFP_KERNEL);
	KTEST_ASSERT(t, rt != nullptr);
	struct ifacaddr6 ac = {};
	ac.aca_addr = addr(0x2001, 0x0db8, 0);
	ac.aca_rt = rt;
	skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	a.event = RTM_GETANYCAST;
	KTEST_EXPECT_EQ(t, inet6_fill_ifacaddr(skb, &ac, &a), 0);
	nlh = (const struct nlmsghdr *)skb->data;
	ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	KTEST_EXPECT_EQ(t, ifm->ifa_index, 1u);
	KTEST_EXPECT_EQ(t, ifm->ifa_scope, RT_SCOPE_UNIVERSE);
	KTEST_EXPECT(t, find(nlh, IFA_ANYCAST) != nullptr);
	KTEST_EXPECT_EQ(t, find(nlh, IFA_MULTICAST), nullptr);
	kfree_skb(skb);
	kfree(rt);
}

KTEST(addrconf_netlink, device_dump_resumes)
{
	struct fixture f;
	fixture_init(&f);
	struct ifmcaddr6 mc[3] = {};
	for (int i = 0; i < 3; i++) {
		mc[i].mca_addr = addr(0xff02, 0, (u16)(i + 1));
		mc[i].idev = &f.idev;
		if (i)
			RCU_INIT_POINTER(mc[i - 1].next, &mc[i]);
	}
	RCU_INIT_POINTER(f.idev.mc_list, &mc[0]);

	struct netlink_callback cb = {};
	struct inet6_fill_args a = args();
	a.type = MULTICAST_ADDR;
	int idx = 0;
	// Room for two messages of 16 + 8 + 20 + 20 bytes.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reserve(skb, skb_tailroom(skb) - 2 * 64 - 10);
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, in6_dump_addrs(&f.idev, skb, &cb, &idx, &a), -EMSGSIZE);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, idx, 2);
	KTEST_EXPECT_EQ(t, skb->len, 128u);
	KTEST_EXPECT_EQ(t, a.event, RTM_GETMULTICAST);
	kfree_skb(skb);

	skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, in6_dump_addrs(&f.idev, skb, &cb, &idx, &a), 0);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, idx, 0);
	KTEST_EXPECT_EQ(t, skb->len, 64u);
	auto *nlh = (const struct nlmsghdr *)skb->data;
	const struct nlattr *group = find(nlh, IFA_MULTICAST);
	KTEST_EXPECT(t, group && !memcmp(nla_data(group), &mc[2].mca_addr, 16));
	kfree_skb(skb);
}

} // namespace addrconf_netlink_ktest
