/* The control messages of IPv6 datagram sockets: what a send passes in
 * (source, interface, hop limit, class, extension headers) and what a
 * receive hands back for the options the socket switched on. The headers
 * a send names stay in the caller's control buffer; the option set only
 * points at them for the length of the send. */
#include <korvu/addrconf.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in6.h>

namespace {

constexpr int SOL_IPV6_LEVEL = IPPROTO_IPV6;

/* The data bytes of cmsg as one 32-bit integer; false unless it holds
 * exactly that. */
bool cmsg_int(const struct cmsghdr *cmsg, int *val)
{
	if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
		return false;
	memcpy(val, CMSG_DATA(cmsg), sizeof(int));
	return true;
}

/* An integer message whose value must lie in lo..hi. */
int cmsg_int_range(const struct cmsghdr *cmsg, int lo, int hi, int *val)
{
	if (!cmsg_int(cmsg, val) || *val < lo || *val > hi)
		return -EINVAL;
	return 0;
}

/* The options header a message carries, whole within its data; the
 * caller needs the raw-network capability to send one. */
int cmsg_opt_hdr(struct net *net, struct cmsghdr *cmsg, struct ipv6_opt_hdr **hdrp)
{
	if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_opt_hdr)))
		return -EINVAL;
	auto *hdr = (struct ipv6_opt_hdr *)CMSG_DATA(cmsg);
	if (CMSG_LEN(ipv6_optlen(hdr)) > cmsg->cmsg_len)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	*hdrp = hdr;
	return 0;
}

/* Puts hdr into *slot, keeping *len counting each header once. */
void replace_hdr(struct ipv6_opt_hdr **slot, u16 *len, struct ipv6_opt_hdr *hdr)
{
	if (*slot)
		*len = (u16)(*len - ipv6_optlen(*slot));
	*slot = hdr;
	if (hdr)
		*len = (u16)(*len + ipv6_optlen(hdr));
}

/* Only a home-address routing header with its one segment may be sent. */
int cmsg_rthdr(struct cmsghdr *cmsg, struct ipv6_rt_hdr **rthp)
{
	if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_rt_hdr)))
		return -EINVAL;
	auto *rth = (struct ipv6_rt_hdr *)CMSG_DATA(cmsg);
	if (rth->type != IPV6_SRCRT_TYPE_2 || rth->hdrlen != 2 || rth->segments_left != 1)
		return -EINVAL;
	if (cmsg->cmsg_len < CMSG_LEN(ipv6_optlen(rth)))
		return -EINVAL;
	*rthp = rth;
	return 0;
}

int cmsg_pktinfo(struct net *net, struct sock *sk, struct cmsghdr *cmsg, struct flowi6 *fl6)
{
	struct in6_pktinfo info;

	if (cmsg->cmsg_len < CMSG_LEN(sizeof(info)))
		return -EINVAL;
	memcpy(&info, CMSG_DATA(cmsg), sizeof(info));

	if (info.ipi6_ifindex) {
		/* A bound socket may still pick a device of its own layer-3
		 * domain. */
		if (fl6->flowi6_oif && info.ipi6_ifindex != fl6->flowi6_oif &&
		    (fl6->flowi6_oif != sk->sk_bound_dev_if ||
		     l3mdev_master_ifindex_by_index(net, info.ipi6_ifindex) != sk->sk_bound_dev_if))
			return -EINVAL;
		fl6->flowi6_oif = info.ipi6_ifindex;
	}

	const int addr_type = __ipv6_addr_type(&info.ipi6_addr);
	int err = 0;
	struct net_device *dev = nullptr;

	rcu_read_lock();
	if (fl6->flowi6_oif) {
		dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
	} else if (addr_type & IPV6_ADDR_LINKLOCAL) {
		err = -EINVAL;
		goto out;
	}
	if (addr_type != (int)IPV6_ADDR_ANY) {
		/* Addresses of link scope or narrower belong to one device. */
		const bool strict = (addr_type >> 16) <= IPV6_ADDR_SCOPE_LINKLOCAL;
		if (!READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
		    !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) &&
		    !ipv6_chk_addr_and_flags(net, &info.ipi6_addr, strict ? dev : nullptr, !strict, 0,
					     IFA_F_TENTATIVE) &&
		    !ipv6_chk_acast_addr_src(net, dev, &info.ipi6_addr)) {
			err = -EINVAL;
			goto out;
		}
		memcpy(fl6->saddr, &info.ipi6_addr, sizeof(fl6->saddr));
	}
out:
	rcu_read_unlock();
	return err;
}

/* One IPV6-level message of a send. */
int send_one(struct net *net, struct sock *sk, struct cmsghdr *cmsg, struct flowi6 *fl6,
	     struct ipcm6_cookie *ipc6)
{
	struct ipv6_txoptions *opt = ipc6->opt;
	struct ipv6_opt_hdr *hdr;
	struct ipv6_rt_hdr *rth;
	int err, val;

	switch (cmsg->cmsg_type) {
	case IPV6_PKTINFO:
	case IPV6_2292PKTINFO:
		return cmsg_pktinfo(net, sk, cmsg, fl6);
	case IPV6_FLOWINFO: {
		__be32 info;
		if (cmsg->cmsg_len < CMSG_LEN(sizeof(info)))
			return -EINVAL;
		memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
		if ((fl6->flowlabel & IPV6_FLOWINFO_MASK) && ((fl6->flowlabel ^ info) & ~IPV6_FLOWINFO_MASK))
			return -EINVAL;
		fl6->flowlabel = info & IPV6_FLOWINFO_MASK;
		return 0;
	}
	case IPV6_2292HOPOPTS:
	case IPV6_HOPOPTS:
		if (!opt || opt->hopopt)
			return -EINVAL;
		err = cmsg_opt_hdr(net, cmsg, &hdr);
		if (err)
			return err;
		replace_hdr(&opt->hopopt, &opt->opt_nflen, hdr);
		return 0;
	case IPV6_2292DSTOPTS:
		if (!opt || opt->dst1opt)
			return -EINVAL;
		err = cmsg_opt_hdr(net, cmsg, &hdr);
		if (err)
			return err;
		replace_hdr(&opt->dst1opt, &opt->opt_flen, hdr);
		return 0;
	case IPV6_DSTOPTS:
	case IPV6_RTHDRDSTOPTS:
		if (!opt)
			return -EINVAL;
		err = cmsg_opt_hdr(net, cmsg, &hdr);
		if (err)
			return err;
		if (cmsg->cmsg_type == IPV6_DSTOPTS)
			replace_hdr(&opt->dst1opt, &opt->opt_flen, hdr);
		else
			replace_hdr(&opt->dst0opt, &opt->opt_nflen, hdr);
		return 0;
	case IPV6_2292RTHDR:
	case IPV6_RTHDR:
		if (!opt)
			return -EINVAL;
		err = cmsg_rthdr(cmsg, &rth);
		if (err)
			return err;
		replace_hdr((struct ipv6_opt_hdr **)&opt->srcrt, &opt->opt_nflen, (struct ipv6_opt_hdr *)rth);
		/* In the older form destination options given before the
		 * routing header are meant for its hops. */
		if (cmsg->cmsg_type == IPV6_2292RTHDR && opt->dst1opt) {
			struct ipv6_opt_hdr *dst = opt->dst1opt;
			replace_hdr(&opt->dst1opt, &opt->opt_flen, nullptr);
			replace_hdr(&opt->dst0opt, &opt->opt_nflen, dst);
		}
		return 0;
	case IPV6_2292HOPLIMIT:
	case IPV6_HOPLIMIT:
		err = cmsg_int_range(cmsg, -1, 255, &val);
		if (!err)
			ipc6->hlimit = (s16)val;
		return err;
	case IPV6_TCLASS:
		err = cmsg_int_range(cmsg, -1, 255, &val);
		if (!err)
			ipc6->tclass = (s16)val;
		return err;
	case IPV6_DONTFRAG:
		err = cmsg_int_range(cmsg, 0, 1, &val);
		if (!err)
			ipc6->dontfrag = (s8)val;
		return err;
	}
	if (net_ratelimit())
		pr_debug("invalid cmsg type: %d\n", cmsg->cmsg_type);
	return -EINVAL;
}

void put_pktinfo(struct msghdr *msg, int type, const struct in6_addr *addr, int ifindex)
{
	struct in6_pktinfo info;

	info.ipi6_addr = *addr;
	info.ipi6_ifindex = ifindex;
	put_cmsg(msg, SOL_IPV6_LEVEL, type, sizeof(info), &info);
}

void put_int(struct msghdr *msg, int type, int val) { put_cmsg(msg, SOL_IPV6_LEVEL, type, sizeof(val), &val); }

/* The header at off from the network header, when its own length lies
 * within the linear data. */
u8 *linear_hdr(struct sk_buff *skb, unsigned int off, unsigned int *len, bool auth)
{
	u8 *ptr = skb_network_header(skb) + off;
	u8 *end = skb_tail_pointer(skb);

	if (ptr + 2 > end)
		return nullptr;
	*len = auth ? (ptr[1] + 2u) << 2 : (ptr[1] + 1u) << 3;
	return ptr + *len <= end ? ptr : nullptr;
}

void put_hdr(struct msghdr *msg, struct sk_buff *skb, int type, unsigned int off)
{
	unsigned int len;
	u8 *ptr = linear_hdr(skb, off, &len, false);

	if (ptr)
		put_cmsg(msg, SOL_IPV6_LEVEL, type, (int)len, ptr);
}

/* The destination options and routing headers up to the last one the
 * receive path parsed, in the order they came. */
void put_ext_hdrs(struct msghdr *msg, struct sk_buff *skb, const struct ipv6_pinfo *np)
{
	const struct inet6_skb_parm *opt = IP6CB(skb);
	unsigned int off = sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;

	while (off <= opt->lastopt) {
		unsigned int len;
		u8 *ptr = linear_hdr(skb, off, &len, nexthdr == NEXTHDR_AUTH);
		if (!ptr)
			break;
		if (nexthdr == NEXTHDR_DEST && np->rxopt.bits.dstopts)
			put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_DSTOPTS, (int)len, ptr);
		else if (nexthdr == NEXTHDR_ROUTING && np->rxopt.bits.srcrt)
			put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_RTHDR, (int)len, ptr);
		nexthdr = ptr[0];
		off += len;
	}
}

void put_origdst(struct msghdr *msg, struct sk_buff *skb)
{
	__be16 buf[2];
	const __be16 *ports = (const __be16 *)skb_header_pointer(skb, skb_transport_offset(skb), 4, buf);

	if (!ports)
		return;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = ports[1];
	sin6.sin6_addr = *daddr;
	/* Only link and interface scoped destinations name their device. */
	const int type = __ipv6_addr_type(daddr);
	if ((type & IPV6_ADDR_LINKLOCAL) ||
	    ((type & IPV6_ADDR_MULTICAST) && (type >> 16) <= IPV6_ADDR_SCOPE_LINKLOCAL))
		sin6.sin6_scope_id = (u32)IP6CB(skb)->iif;
	put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
}

} // namespace

extern "C" {

int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6)
{
	struct cmsghdr *cmsg;

	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr))
		return 0;
	for_each_cmsghdr(cmsg, msg) {
		int err;

		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level == SOL_SOCKET) {
			err = __sock_cmsg_send(sk, cmsg, &ipc6->sockc);
			if (err)
				return err;
			continue;
		}
		if (cmsg->cmsg_level != SOL_IPV6_LEVEL)
			continue;
		err = send_one(net, sk, cmsg, fl6, ipc6);
		if (err)
			return err;
	}
	return 0;
}

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np->rxopt.bits.rxinfo)
		return;
	struct in6_addr addr;
	int ifindex;
	if (skb->protocol == htons(ETH_P_IPV6)) {
		addr = ipv6_hdr(skb)->daddr;
		ifindex = IP6CB(skb)->iif;
	} else {
		/* An IPv4 packet of a dual-stack socket keeps its arrival
		 * information where the IPv4 receive path put it. */
		ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &addr);
		ifindex = ((const struct in_pktinfo *)skb->cb)->ipi_ifindex;
	}
	if (ifindex >= 0)
		put_pktinfo(msg, IPV6_PKTINFO, &addr, ifindex);
}

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	const struct inet6_skb_parm *opt = IP6CB(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const auto &rx = np->rxopt.bits;

	if (rx.rxhlim)
		put_int(msg, IPV6_HOPLIMIT, hdr->hop_limit);
	if (rx.rxtclass)
		put_int(msg, IPV6_TCLASS, ip6_tclass(ip6_flowinfo(hdr)));
	if (rx.rxflow) {
		__be32 flowinfo = ip6_flowinfo(hdr);
		if (flowinfo)
			put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
	}
	if (rx.hopopts && (opt->flags & IP6SKB_HOPBYHOP))
		put_hdr(msg, skb, IPV6_HOPOPTS, sizeof(struct ipv6hdr));
	if (opt->lastopt && (rx.dstopts || rx.srcrt))
		put_ext_hdrs(msg, skb, np);

	if (rx.rxoinfo)
		put_pktinfo(msg, IPV6_2292PKTINFO, &hdr->daddr, opt->iif);
	if (rx.rxohlim)
		put_int(msg, IPV6_2292HOPLIMIT, hdr->hop_limit);
	if (rx.ohopopts && (opt->flags & IP6SKB_HOPBYHOP))
		put_hdr(msg, skb, IPV6_2292HOPOPTS, sizeof(struct ipv6hdr));
	if (rx.odstopts && opt->dst0)
		put_hdr(msg, skb, IPV6_2292DSTOPTS, opt->dst0);
	if (rx.osrcrt && opt->srcrt)
		put_hdr(msg, skb, IPV6_2292RTHDR, opt->srcrt);
	if (rx.odstopts && opt->dst1)
		put_hdr(msg, skb, IPV6_2292DSTOPTS, opt->dst1);

	if (rx.rxorigdstaddr)
		put_origdst(msg, skb);
	if (rx.recvfragsize && opt->frag_max_size)
		put_int(msg, IPV6_RECVFRAGSIZE, opt->frag_max_size);
}

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	ip6_datagram_recv_common_ctl(sk, msg, skb);
	/* The rest describes an IPv6 header an IPv4 packet does not have. */
	if (skb->protocol == htons(ETH_P_IPV6))
		ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

} // extern "C"
