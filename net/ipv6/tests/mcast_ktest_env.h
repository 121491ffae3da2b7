// What the IPv6 multicast tests share: test devices with IPv6 records
// (an Ethernet one, to see link-layer groups, and one without a link
// header that keeps every packet it is given), IPv6 datagram sockets
// built the way the transports build theirs, and parsers of the MLD
// messages the devices sent.
#pragma once

#include <korvu/addrconf.h>
#include <korvu/delay.h>
#include <korvu/etherdevice.h>
#include <korvu/inet_sock.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/mld.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <arch/checksum.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>

#include <initializer_list>

#include "../../ipv4/tests/ipv4_test_dev.h"

namespace mcast_ktest_env {

inline struct in6_addr a6(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

// ff0<scope>::<x>
inline struct in6_addr group(u8 scope, u16 x)
{
	return a6({0xff, scope, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (u8)(x >> 8), (u8)x});
}
// 2001:db8::x
inline struct in6_addr doc(u8 x) { return a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x}); }
inline struct in6_addr fe80(u8 x) { return a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x}); }

// A device without a link header whose driver keeps what it is given.
struct raw_priv {
	struct sk_buff_head sent;
};
inline netdev_tx_t raw_keep(struct sk_buff *skb, struct net_device *dev)
{
	skb_queue_tail(&((raw_priv *)netdev_priv(dev))->sent, skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops raw_ops = {.ndo_start_xmit = raw_keep};
inline void raw_setup(struct net_device *dev)
{
	dev->type = ARPHRD_NONE;
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 65535;
	dev->hard_header_len = 0;
	dev->addr_len = 0;
	dev->flags = IFF_MULTICAST | IFF_NOARP;
	dev->netdev_ops = &raw_ops;
}

inline struct net_device *create_raw()
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(raw_priv), "mldt%d", NET_NAME_ENUM, raw_setup, 1, 1);
	if (!dev)
		return nullptr;
	skb_queue_head_init(&((raw_priv *)netdev_priv(dev))->sent);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_lock();
	// No link-local address: its detection ending would send reports
	// of every group at a time the tests do not choose.
	if (struct inet6_dev *idev = __in6_dev_get_rtnl(dev))
		idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
	int err = dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
	if (err) {
		unregister_netdev(dev);
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

inline struct sk_buff *take_raw(struct net_device *dev) { return skb_dequeue(&((raw_priv *)netdev_priv(dev))->sent); }

// The device's IPv6 record: the one address configuration gave it, or
// one of the test's own, which the test also takes down.
struct idev_ref {
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;
	bool own = false;

	explicit idev_ref(struct net_device *d) : dev(d)
	{
		if (!d)
			return;
		idev = in6_dev_get(d);
		if (idev)
			return;
		idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		if (!idev)
			return;
		own = true;
		idev->dev = d;
		dev_hold(d);
		INIT_LIST_HEAD(&idev->addr_list);
		INIT_LIST_HEAD(&idev->tempaddr_list);
		rwlock_init(&idev->lock);
		idev->stats.ipv6 = alloc_percpu(struct ipstats_mib);
		idev->cnf.mtu6 = (int)d->mtu;
		idev->cnf.mldv1_unsolicited_report_interval = 10 * HZ;
		idev->cnf.mldv2_unsolicited_report_interval = HZ;
		refcount_set(&idev->refcnt, 2); // the device's and the fixture's
		ipv6_mc_init_dev(idev);
		rcu_assign_pointer(d->ip6_ptr, idev);
	}
	~idev_ref()
	{
		if (!idev)
			return;
		if (own) {
			rtnl_lock();
			RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
			idev->dead = 1;
			ipv6_mc_destroy_dev(idev);
			ipv6_ac_destroy_dev(idev);
			rtnl_unlock();
			synchronize_rcu();
			// Works queued before the record died run out first.
			for (auto *w : {&idev->mc_gq_work, &idev->mc_ifc_work, &idev->mc_dad_work, &idev->mc_query_work,
					&idev->mc_report_work})
				if (cancel_delayed_work_sync(w))
					in6_dev_put(idev);
			in6_dev_put(idev); // the device's
		}
		in6_dev_put(idev);
	}
	idev_ref(const idev_ref &) = delete;
	idev_ref &operator=(const idev_ref &) = delete;
};

// The MLD settings, put back as found.
struct mld_sysctls {
	int qrv = sysctl_mld_qrv, max_msf = sysctl_mld_max_msf;
	mld_sysctls()
	{
		sysctl_mld_qrv = 2;
		sysctl_mld_max_msf = 64;
	}
	~mld_sysctls()
	{
		sysctl_mld_qrv = qrv;
		sysctl_mld_max_msf = max_msf;
	}
};

inline struct proto test_prot = {
	.obj_size = sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo),
	.name = "KTESTMCAST6",
};
inline bool prot_registered;

// An IPv6 datagram socket of init_net; closing it drops what it joined.
struct sock6 {
	struct sock *sk = nullptr;
	explicit sock6(struct ktest *t)
	{
		if (!prot_registered)
			prot_registered = proto_register(&test_prot, 1) == 0;
		KTEST_EXPECT(t, prot_registered);
		if (!prot_registered)
			return;
		sk = sk_alloc(&init_net, PF_INET6, GFP_KERNEL, &test_prot, 1);
		KTEST_EXPECT(t, sk != nullptr);
		if (!sk)
			return;
		sock_init_data(nullptr, sk);
		sk->sk_type = SOCK_DGRAM;
		auto *np = (struct ipv6_pinfo *)((char *)sk + sizeof(struct inet_sock));
		memset(np, 0, sizeof(*np));
		inet_sk(sk)->pinet6 = np;
		np->hop_limit = -1;
	}
	~sock6()
	{
		if (!sk)
			return;
		ipv6_sock_mc_close(sk);
		ipv6_sock_ac_close(sk);
		sk_free(sk);
	}
	sock6(const sock6 &) = delete;
	sock6 &operator=(const sock6 &) = delete;
};

inline int join(struct sock *sk, struct net_device *dev, const struct in6_addr &g,
		unsigned int mode = MCAST_EXCLUDE)
{
	rtnl_lock();
	lock_sock(sk);
	int err = ipv6_sock_mc_join_ssm(sk, dev->ifindex, &g, mode);
	release_sock(sk);
	rtnl_unlock();
	return err;
}

inline int drop(struct sock *sk, int ifindex, const struct in6_addr &g)
{
	rtnl_lock();
	lock_sock(sk);
	int err = ipv6_sock_mc_drop(sk, ifindex, &g);
	release_sock(sk);
	rtnl_unlock();
	return err;
}

inline void sin6_at(struct __kernel_sockaddr_storage *ss, const struct in6_addr &a)
{
	memset(ss, 0, sizeof(*ss));
	auto *sin6 = (struct sockaddr_in6 *)ss;
	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = a;
}

// One source added (add) or removed in mode.
inline int source(struct sock *sk, struct net_device *dev, bool add, int mode, const struct in6_addr &g,
		  const struct in6_addr &s)
{
	struct group_source_req req = {};
	req.gsr_interface = (u32)dev->ifindex;
	sin6_at(&req.gsr_group, g);
	sin6_at(&req.gsr_source, s);
	rtnl_lock();
	lock_sock(sk);
	int err = ip6_mc_source(add, mode, sk, &req);
	release_sock(sk);
	rtnl_unlock();
	return err;
}

// The device's record of group g, or null; the caller holds rtnl.
inline struct ifmcaddr6 *find(struct inet6_dev *idev, const struct in6_addr &g)
{
	for (struct ifmcaddr6 *mc = rtnl_dereference(idev->mc_list); mc; mc = rtnl_dereference(mc->next))
		if (ipv6_addr_equal(&mc->mca_addr, &g))
			return mc;
	return nullptr;
}

// Whether the device lists link-layer address a among its groups.
inline bool has_ll_group(struct net_device *dev, const u8 a[6])
{
	bool found = false;
	struct netdev_hw_addr *ha;
	netif_addr_lock_bh(dev);
	list_for_each_entry(ha, &dev->mc.list, list)
		if (!memcmp(ha->addr, a, 6))
			found = true;
	netif_addr_unlock_bh(dev);
	return found;
}

inline bool chk(struct net_device *dev, const struct in6_addr &g, const struct in6_addr *s)
{
	return ipv6_chk_mcast_addr(dev, &g, s);
}

// One MLD message as it left a device without link header (too big
// for the stack: keep these on the heap).
struct mld_seen {
	bool ok = false; // the IPv6 and hop-by-hop headers were as they must be
	struct in6_addr saddr, daddr;
	u8 type = 0;
	bool csum_ok = false;
	unsigned int len = 0; // of the ICMPv6 message
	u8 msg[1500];
};

inline bool parse(struct sk_buff *skb, mld_seen &m)
{
	u8 head[48];
	if (skb->len < 48 || skb->len - 48 > sizeof(m.msg) || skb_copy_bits(skb, 0, head, 48) ||
	    skb_copy_bits(skb, 48, m.msg, (int)skb->len - 48))
		return false;
	const auto *ip6 = (const struct ipv6hdr *)head;
	m.saddr = ip6->saddr;
	m.daddr = ip6->daddr;
	m.len = skb->len - 48;
	m.type = m.msg[0];
	static const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
	m.ok = ip6->version == 6 && ip6->nexthdr == 0 && ip6->hop_limit == 1 &&
	       ntohs(ip6->payload_len) == skb->len - 40 && !memcmp(head + 40, hbh, 8);
	__wsum sum = csum_partial(m.msg, (int)m.len, 0);
	m.csum_ok = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, m.len, 58, sum) == 0;
	return true;
}

// Whether skb is neighbour discovery (133..137 straight after the IPv6
// header), which address configuration sends on the device too.
inline bool is_ndisc(struct sk_buff *skb)
{
	u8 head[41];
	if (skb->len < sizeof(head) || skb_copy_bits(skb, 0, head, sizeof(head)))
		return false;
	return ((const struct ipv6hdr *)head)->nexthdr == 58 && head[40] >= 133 && head[40] <= 137;
}

// Every MLD message the device sent so far, in order (at most n).
inline unsigned int sent(struct net_device *dev, mld_seen *out, unsigned int n)
{
	unsigned int i = 0;
	struct sk_buff *skb;
	while ((skb = take_raw(dev)) != nullptr) {
		if (i < n && !is_ndisc(skb) && parse(skb, out[i]))
			i++;
		kfree_skb(skb);
	}
	return i;
}

// A group record of an MLDv2 report.
struct grec {
	u8 type;
	struct in6_addr mca;
	unsigned int nsrcs;
	const struct in6_addr *srcs;
};

// The n-th record of a report (false when it has fewer).
inline bool record(const mld_seen &m, unsigned int n, grec &r)
{
	if (m.type != ICMPV6_MLD2_REPORT || m.len < 8)
		return false;
	unsigned int ngrec = (unsigned int)(m.msg[6] << 8 | m.msg[7]), off = 8;
	for (unsigned int i = 0; i < ngrec; i++) {
		if (off + 20 > m.len)
			return false;
		r.type = m.msg[off];
		memcpy(&r.mca, m.msg + off + 4, 16);
		r.nsrcs = (unsigned int)(m.msg[off + 2] << 8 | m.msg[off + 3]);
		r.srcs = (const struct in6_addr *)(m.msg + off + 20);
		if (off + 20 + 16 * r.nsrcs > m.len)
			return false;
		if (i == n)
			return true;
		off += 20 + 16 * r.nsrcs;
	}
	return false;
}

// A query from a link-local router one hop away, with the MLD Router
// Alert, as the receive path hands it to MLD (data at the IPv6 header).
inline struct sk_buff *query(struct net_device *dev, const u8 *msg, unsigned int len, u8 hop_limit = 1,
			     bool ra = true)
{
	struct sk_buff *skb = alloc_skb(64 + 48 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *ip6 = (struct ipv6hdr *)skb_put(skb, 40);
	memset(ip6, 0, 40);
	ip6->version = 6;
	ip6->payload_len = htons((u16)(8 + len));
	ip6->nexthdr = 0;
	ip6->hop_limit = hop_limit;
	ip6->saddr = fe80(1);
	ip6->daddr = group(2, 1);
	static const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
	skb_put_data(skb, hbh, 8);
	skb_set_transport_header(skb, 48);
	skb_put_data(skb, msg, len);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_MULTICAST;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	if (ra)
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
	return skb;
}

// An MLDv1 query (24 bytes) for g with the delay in ms.
inline void v1_query(u8 out[24], const struct in6_addr &g, u16 mrd_ms)
{
	memset(out, 0, 24);
	out[0] = ICMPV6_MGM_QUERY;
	out[4] = (u8)(mrd_ms >> 8);
	out[5] = (u8)mrd_ms;
	memcpy(out + 8, &g, 16);
}

// An MLDv2 query (28 bytes plus sources) for g.
inline unsigned int v2_query(u8 *out, const struct in6_addr &g, u16 mrc, u8 qrv, u8 qqic,
			     std::initializer_list<struct in6_addr> srcs = {})
{
	memset(out, 0, 28);
	out[0] = ICMPV6_MGM_QUERY;
	out[4] = (u8)(mrc >> 8);
	out[5] = (u8)mrc;
	memcpy(out + 8, &g, 16);
	out[24] = qrv & 7;
	out[25] = qqic;
	out[26] = 0;
	out[27] = (u8)srcs.size();
	unsigned int n = 28;
	for (const auto &s : srcs) {
		memcpy(out + n, &s, 16);
		n += 16;
	}
	return n;
}

// Waits (up to ms) for the MLD works queued so far to have run.
inline void settle(unsigned int ms) { msleep(ms); }

} // namespace mcast_ktest_env
