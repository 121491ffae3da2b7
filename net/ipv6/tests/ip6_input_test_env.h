// What the IPv6 receive tests share: an Ethernet test device (and
// init_net's loopback) given IPv6 records for the test's length, a route
// of the test's own that delivers locally or keeps what it is asked to
// send, a next-header handler that records what reaches it, and packets
// built field by field.
#pragma once

#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/icmpv6.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include <initializer_list>

#include "../../ipv4/tests/ipv4_test_dev.h"

namespace ip6_input_test_env {

constexpr u8 PROTO_TEST = 253;

// A few header bytes, built up in place.
struct bytes {
	u8 b[96] = {};
	unsigned int n = 0;

	constexpr bytes() = default;
	bytes(std::initializer_list<u8> l)
	{
		for (u8 v : l)
			push_back(v);
	}
	void push_back(u8 v)
	{
		if (n < sizeof(b))
			b[n++] = v;
	}
	unsigned int size() const { return n; }
	bool empty() const { return !n; }
	const u8 *data() const { return b; }
	u8 &operator[](unsigned int i) { return b[i]; }
	const u8 &operator[](unsigned int i) const { return b[i]; }
	bool operator==(const bytes &o) const { return n == o.n && !memcmp(b, o.b, n); }
};

inline bytes operator+(bytes a, const bytes &b)
{
	for (unsigned int i = 0; i < b.n; i++)
		a.push_back(b.b[i]);
	return a;
}

// n bytes of value v.
inline bytes filled(unsigned int n, u8 v)
{
	bytes r;
	while (n--)
		r.push_back(v);
	return r;
}

inline struct in6_addr a6(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

// 2001:db8::x
inline struct in6_addr doc(u8 x) { return a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x}); }

// What the test handler saw of the last packets it got.
struct seen {
	int calls;
	unsigned int len;
	u16 flags;
	u16 nhoff;
	u16 frag_max_size;
	u8 tclass;
	u8 hop_limit;
	struct in6_addr saddr;
	bytes data; // the start of the transport part
	int ret;	      // what the handler answers
};
inline seen handler_seen = {};

inline int test_handler(struct sk_buff *skb)
{
	seen &s = handler_seen;
	s.calls++;
	s.len = skb->len;
	s.flags = IP6CB(skb)->flags;
	s.nhoff = IP6CB(skb)->nhoff;
	s.frag_max_size = IP6CB(skb)->frag_max_size;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	s.tclass = (u8)(hdr->priority << 4 | hdr->flow_lbl[0] >> 4);
	s.hop_limit = hdr->hop_limit;
	s.saddr = hdr->saddr;
	s.data.n = skb->len < sizeof(s.data.b) ? skb->len : sizeof(s.data.b);
	if (skb_copy_bits(skb, 0, s.data.b, s.data.n))
		s.data.n = 0;
	if (s.ret > 0)
		return s.ret; // the packet goes on
	consume_skb(skb);
	return 0;
}

inline const struct inet6_protocol test_protocol = {
	.handler = test_handler,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

// What a kept route was asked to send.
inline struct sk_buff_head *sent_queue;
inline int keep_output(struct net *, struct sock *, struct sk_buff *skb)
{
	skb_queue_tail(sent_queue, skb);
	return 0;
}

// The ICMPv6 errors the host put on the test device, by type and code,
// and the 32-bit data of the last one; only messages with a good
// checksum count.
struct icmp_sent {
	struct net_device *dev;
	u32 count[5][4];
	u32 last_info;
	u32 bad_csum;
};
inline icmp_sent icmp_seen = {};

inline void icmp_drain()
{
	while (struct sk_buff *skb = icmp_seen.dev ? ipv4_test_dev::take(icmp_seen.dev) : nullptr) {
		u8 f[ETH_HLEN + sizeof(struct ipv6hdr) + 8];
		if (skb->len >= sizeof(f) && !skb_copy_bits(skb, 0, f, sizeof(f))) {
			const auto *ip6 = (const struct ipv6hdr *)(f + ETH_HLEN);
			const u8 *icmp = f + ETH_HLEN + sizeof(struct ipv6hdr);
			const unsigned int len = ntohs(ip6->payload_len);
			if (ip6->nexthdr == NEXTHDR_ICMP && len >= 8 && ETH_HLEN + 40 + len <= skb->len) {
				const __wsum body = skb_checksum(skb, ETH_HLEN + 40, (int)len, 0);
				if (csum_ipv6_magic(&ip6->saddr, &ip6->daddr, len, NEXTHDR_ICMP, body)) {
					icmp_seen.bad_csum++;
				} else if (icmp[0] < 5 && icmp[1] < 4) {
					icmp_seen.count[icmp[0]][icmp[1]]++;
					icmp_seen.last_info = (u32)icmp[4] << 24 | (u32)icmp[5] << 16 | (u32)icmp[6] << 8 | icmp[7];
				}
			}
		}
		kfree_skb(skb);
	}
}
inline u32 icmp_count(u8 type, u8 code)
{
	icmp_drain();
	return icmp_seen.count[type][code];
}
inline u32 icmp_last_info()
{
	icmp_drain();
	return icmp_seen.last_info;
}

struct env {
	struct ktest *t;
	struct net_device *dev = nullptr;
	struct net_device *lo = init_net.loopback_dev;
	struct inet6_dev *idev = nullptr, *lo_idev = nullptr;
	// Delivers to this host, or sends through dev into sent.
	struct dst_entry local = {}, out = {};
	struct sk_buff_head sent;
	struct ipv6_devconf saved_all = *init_net.ipv6.devconf_all;
	// The namespace's option limits, put back as found.
	const int saved_limits[4] = {init_net.ipv6.sysctl.max_hbh_opts_cnt, init_net.ipv6.sysctl.max_dst_opts_cnt,
				     init_net.ipv6.sysctl.max_hbh_opts_len, init_net.ipv6.sysctl.max_dst_opts_len};
	// Errors go back to 2001:db8::/64 and fe80::/64 through dev, from
	// dev's address 2001:db8::2, unlimited by rate.
	struct inet6_ifaddr *ifa = nullptr;
	bool routed[2] = {};
	unsigned long saved_ratemask[ARRAY_SIZE(init_net.ipv6.sysctl.icmpv6_ratemask)];
	bool ok = false;

	// The device's own record, made when missing, with a reference.
	static struct inet6_dev *attach(struct net_device *d)
	{
		rtnl_lock();
		struct inet6_dev *id = ipv6_find_idev(d);
		if (IS_ERR(id))
			id = nullptr;
		else
			in6_dev_hold(id);
		rtnl_unlock();
		return id;
	}
	static struct fib6_config on_link(struct net_device *d, const struct in6_addr &prefix)
	{
		struct fib6_config cfg = {};
		cfg.fc_table = RT6_TABLE_MAIN;
		cfg.fc_metric = 1024;
		cfg.fc_dst_len = 64;
		cfg.fc_ifindex = d->ifindex;
		cfg.fc_flags = RTF_UP;
		cfg.fc_protocol = RTPROT_BOOT;
		cfg.fc_dst = prefix;
		cfg.fc_nlinfo.nl_net = &init_net;
		return cfg;
	}
	static struct in6_addr link_prefix() { return a6({0xfe, 0x80}); }
	static void detach(struct net_device *, struct inet6_dev *id)
	{
		if (id)
			in6_dev_put(id);
	}

	explicit env(struct ktest *test) : t(test)
	{
		skb_queue_head_init(&sent);
		sent_queue = &sent;
		handler_seen = {};
		memcpy(saved_ratemask, init_net.ipv6.sysctl.icmpv6_ratemask, sizeof(saved_ratemask));
		memset(init_net.ipv6.sysctl.icmpv6_ratemask, 0, sizeof(saved_ratemask));
		dev = ipv4_test_dev::create(IFF_NOARP);
		KTEST_EXPECT(t, dev != nullptr);
		if (!dev)
			return;
		idev = attach(dev);
		lo_idev = attach(lo);
		KTEST_EXPECT(t, idev && lo_idev);
		if (idev) {
			// Router solicitations from the device's link-local address
			// would mix with the frames the tests look at.
			rtnl_lock();
			idev->cnf.rtr_solicits = 0;
			rtnl_unlock();
			while (struct sk_buff *skb = ipv4_test_dev::take(dev))
				kfree_skb(skb);
			const struct in6_addr own = doc(2);
			struct ifa6_config acfg = {};
			acfg.pfx = &own;
			acfg.plen = 64;
			acfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_NOPREFIXROUTE;
			acfg.valid_lft = INFINITY_LIFE_TIME;
			acfg.preferred_lft = INFINITY_LIFE_TIME;
			rtnl_lock();
			ifa = ipv6_add_addr(idev, &acfg, true, nullptr);
			if (IS_ERR(ifa))
				ifa = nullptr;
			else
				addrconf_dad_start(ifa);
			rtnl_unlock();
			KTEST_EXPECT(t, ifa != nullptr);
			const struct in6_addr prefixes[2] = {doc(0), link_prefix()};
			for (int i = 0; i < 2; i++) {
				struct fib6_config cfg = on_link(dev, prefixes[i]);
				routed[i] = ip6_route_add(&cfg, GFP_KERNEL, nullptr) == 0;
				KTEST_EXPECT(t, routed[i]);
			}
		}
		icmp_seen = {};
		icmp_seen.dev = dev;
		KTEST_EXPECT_EQ(t, inet6_add_protocol(&test_protocol, PROTO_TEST), 0);
		// The entries stay referenced by the test: dst_init takes no
		// device reference when given none.
		dst_init(&local, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		local.dev = dev;
		local.input = ip6_input;
		dst_init(&out, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		out.dev = dev;
		out.input = ip6_forward;
		out.output = keep_output;
		ok = idev && lo_idev;
	}
	~env()
	{
		*init_net.ipv6.devconf_all = saved_all;
		init_net.ipv6.sysctl.max_hbh_opts_cnt = saved_limits[0];
		init_net.ipv6.sysctl.max_dst_opts_cnt = saved_limits[1];
		init_net.ipv6.sysctl.max_hbh_opts_len = saved_limits[2];
		init_net.ipv6.sysctl.max_dst_opts_len = saved_limits[3];
		inet6_del_protocol(&test_protocol, PROTO_TEST);
		skb_queue_purge(&sent);
		// Sent frames hold their routes, and routes the record.
		icmp_drain();
		KTEST_EXPECT_EQ(t, icmp_seen.bad_csum, 0u);
		memcpy(init_net.ipv6.sysctl.icmpv6_ratemask, saved_ratemask, sizeof(saved_ratemask));
		icmp_seen.dev = nullptr;
		if (dev) {
			const struct in6_addr prefixes[2] = {doc(0), link_prefix()};
			for (int i = 0; i < 2; i++) {
				struct fib6_config cfg = on_link(dev, prefixes[i]);
				if (routed[i])
					ip6_route_del(&cfg, nullptr);
			}
		}
		if (ifa) {
			rtnl_lock();
			ipv6_del_addr(ifa);
			rtnl_unlock();
		}
		// Released routes give the record back from callbacks that may
		// queue more.
		rcu_barrier();
		rcu_barrier();
		if (dev) {
			detach(dev, idev);
			detach(lo, lo_idev);
			ipv4_test_dev::destroy(dev);
		}
	}
	env(const env &) = delete;
	env &operator=(const env &) = delete;

	// A receive setting of "all" and of the test device alike.
	void set_conf(s32 ipv6_devconf::*field, s32 v)
	{
		init_net.ipv6.devconf_all->*field = v;
		idev->cnf.*field = v;
	}
	auto &limits() { return init_net.ipv6.sysctl; }
	unsigned long stat(int field) { return snmp_fold_field(init_net.mib.ipv6_statistics, field); }
	unsigned long dev_stat(int field) { return snmp_fold_field(idev->stats.ipv6, field); }
};

// An IPv6 packet: the fixed header, then body (extension headers and
// payload) whose first header is of type nexthdr; payload_len says the
// body's length unless given.
struct pkt {
	struct in6_addr saddr = doc(1);
	struct in6_addr daddr = doc(2);
	u8 nexthdr = PROTO_TEST;
	u8 hop_limit = 64;
	u8 tclass = 0;
	int payload_len = -1;
	u8 version = 6;
	bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
	// When set, the body is this many bytes of 0x42 instead.
	unsigned int fill = 0;
	unsigned int trailer = 0; // link-layer padding after the packet
	u8 pkt_type = PACKET_HOST;
};

inline struct sk_buff *build(struct net_device *dev, const pkt &p)
{
	const unsigned int body_len = p.fill ? p.fill : p.body.size();
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct ipv6hdr) + body_len + p.trailer, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(hdr, 0, sizeof(*hdr));
	ip6_flow_hdr(hdr, p.tclass, 0);
	hdr->version = p.version;
	hdr->payload_len = htons((u16)(p.payload_len >= 0 ? p.payload_len : (int)body_len));
	hdr->nexthdr = p.nexthdr;
	hdr->hop_limit = p.hop_limit;
	hdr->saddr = p.saddr;
	hdr->daddr = p.daddr;
	if (p.fill)
		memset(skb_put(skb, p.fill), 0x42, p.fill);
	else if (!p.body.empty())
		memcpy(skb_put(skb, p.body.size()), p.body.data(), p.body.size());
	if (p.trailer)
		memset(skb_put(skb, p.trailer), 0xee, p.trailer);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = p.pkt_type;
	return skb;
}

// Into IPv6's receive as dev's driver hands a packet over; route, when
// given, is attached as if already looked up.
inline int receive(struct net_device *dev, struct sk_buff *skb, struct dst_entry *route = nullptr)
{
	if (route) {
		dst_hold(route);
		skb_dst_set(skb, route);
	}
	rcu_read_lock();
	local_bh_disable();
	int ret = ipv6_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
	rcu_read_unlock();
	return ret;
}

// An options header (hop-by-hop or destination) whose next header is
// next, holding opts, padded with PadN (or Pad1) to a multiple of 8.
inline bytes opts_hdr(u8 next, const bytes &opts)
{
	bytes h = bytes{next, 0} + opts;
	const unsigned int pad = (8 - h.size() % 8) % 8;
	if (pad == 1) {
		h.push_back(0);
	} else if (pad) {
		h.push_back(1);
		h.push_back((u8)(pad - 2));
		h = h + filled(pad - 2, 0);
	}
	h[1] = (u8)(h.size() / 8 - 1);
	return h;
}

} // namespace ip6_input_test_env
