/* ICMPv6 sending: errors about packets this host received or forwarded,
 * and the machinery echo replies, neighbour discovery and listener
 * discovery share with them.
 *
 * Every message leaves through this CPU's control socket, a raw ICMPv6
 * socket of the initial namespace, kept out of the raw table, lent to the
 * message's namespace for the send. It is taken with a try-lock with
 * bottom halves off, so that a send nested on the same CPU gives up
 * instead of spinning on itself.
 *
 * Two limits stand in front: the namespace-wide bucket IPv4 keeps, for the
 * types in the namespace's mask, and a bucket per destination in the
 * inet peer store whose interval shrinks with the length of the route's
 * prefix. Errors never answer errors, multicast (but for the two kinds
 * multicast senders need) or a sender that cannot be answered. */
#define pr_fmt(fmt) "IPv6: " fmt

#include <korvu/addrconf.h>
#include <korvu/bitops.h>
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/icmpv6.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>

#include "icmp_internal.h"

namespace {

/* Room for two full 64 KiB messages with their overhead. */
constexpr int kIcmpv6Sndbuf = 2 * (64 * 1024 + 576);
/* An error must fit the minimum MTU: the quoted part is cut to it. */
constexpr int kIcmpv6ErrorPayload = IPV6_MIN_MTU - sizeof(struct ipv6hdr) - sizeof(struct icmp6hdr);

DEFINE_PER_CPU(struct sock *, ipv6_icmp_sk);

/* The home-address option of a mobile sender: type, length, address. */
struct hao_opt {
	u8 type;
	u8 length;
	struct in6_addr addr;
} __attribute__((packed));

/* The mark a reply carries: the packet's when the namespace says so. */
u32 reply_mark(const struct net *net, u32 mark)
{
	return READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? mark : 0;
}

/* Whether the option type at offset (from the network header) asks for
 * an error even when the packet went to a multicast address. */
bool opt_unrec(struct sk_buff *skb, __u32 offset)
{
	u8 optval;
	const u8 *op = (const u8 *)skb_header_pointer(skb, (int)offset + skb_network_offset(skb), sizeof(optval),
						      &optval);
	if (!op)
		return true;
	return (*op & 0xC0) == 0x80;
}

/* Whether skb is an ICMPv6 error, which no error may answer. */
bool is_ineligible(const struct sk_buff *skb)
{
	int ptr = (int)((u8 *)(ipv6_hdr(skb) + 1) - skb->data);
	const int len = (int)skb->len - ptr;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	__be16 frag_off;

	if (len < 0)
		return true;
	ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
	if (ptr < 0)
		return false;
	if (nexthdr == IPPROTO_ICMPV6) {
		u8 type;
		const u8 *tp = (const u8 *)skb_header_pointer(skb, ptr + (int)offsetof(struct icmp6hdr, icmp6_type),
							      sizeof(type), &type);
		/* A later fragment says nothing of the type: answer it. */
		if (!tp && frag_off != 0)
			return false;
		if (!tp || !(*tp & ICMPV6_INFOMSG_MASK))
			return true;
	}
	return false;
}

/* Types outside the mask pass both limits. */
bool icmpv6_mask_allow(struct net *net, int type)
{
	if (type > 255)
		return true;
	return !test_bit(type, net->ipv6.sysctl.icmpv6_ratemask);
}

/* Swaps the sender with its home address for the send, and back. */
void mip6_addr_swap(struct sk_buff *skb, const struct inet6_skb_parm *opt)
{
	if (!opt || !opt->dsthao)
		return;
	const int off = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);
	if (off < 0)
		return;
	struct ipv6hdr *iph = ipv6_hdr(skb);
	auto *hao = (struct hao_opt *)(skb_network_header(skb) + off);
	struct in6_addr tmp = iph->saddr;
	iph->saddr = hao->addr;
	hao->addr = tmp;
}

/* Whether the route towards the flow's destination brings a source. */
bool icmpv6_rt_has_prefsrc(struct sock *sk, struct flowi6 *fl6)
{
	struct dst_entry *dst = ip6_route_output(sock_net(sk), sk, fl6);
	bool res = false;

	if (!dst->error) {
		struct fib6_info *from = rcu_dereference(dst_rt6_info(dst)->from);
		res = from && !ipv6_addr_any(&from->fib6_prefsrc.addr);
	}
	dst_release(dst);
	return res;
}

/* Whether the route says daddr is an anycast destination. */
bool anycast_destination(const struct dst_entry *dst, const struct in6_addr *daddr)
{
	const struct rt6_info *rt = dst_rt6_info(dst);

	return (rt->rt6i_flags & RTF_ANYCAST) ||
	       (rt->rt6i_dst.plen < 127 && !(rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) &&
		ipv6_addr_equal(&rt->rt6i_dst.addr, daddr));
}

struct inet6_dev *dst_idev(const struct dst_entry *dst) { return dst->dev ? __in6_dev_get(dst->dev) : nullptr; }

} // namespace

struct sock *icmpv6_xmit_lock(struct net *net)
{
	struct sock *sk = this_cpu_read(ipv6_icmp_sk);

	if (unlikely(!sk || !spin_trylock(&sk->sk_lock.slock)))
		return nullptr;
	sock_net_set(sk, net);
	return sk;
}

void icmpv6_xmit_unlock(struct sock *sk)
{
	sock_net_set(sk, &init_net);
	spin_unlock(&sk->sk_lock.slock);
}

bool icmpv6_anycast_destination(const struct dst_entry *dst, const struct in6_addr *daddr)
{
	return anycast_destination(dst, daddr);
}

struct net_device *icmp6_dev(const struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	/* What loopback or a master hands up came in on the route's device. */
	if (unlikely((dev->flags & IFF_LOOPBACK) || netif_is_l3_master(dev))) {
		const struct dst_entry *dst = skb_dst(skb);
		if (dst) {
			const struct rt6_info *rt = dst_rt6_info(dst);
			dev = rt->rt6i_idev ? rt->rt6i_idev->dev : dst->dev;
		}
	}
	return dev;
}

void icmpv6_set_oif_and_hlimit(struct sock *sk, struct flowi6 *fl6, struct ipcm6_cookie *ipc6)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	if (!fl6->flowi6_oif)
		fl6->flowi6_oif = ipv6_addr_is_multicast(fl6_daddr(fl6)) ? np->mcast_oif : np->ucast_oif;
	memset(ipc6, 0, sizeof(*ipc6));
	sockcm_init(&ipc6->sockc, sk);
	ipc6->hlimit = -1;
	ipc6->tclass = np->tclass;
	ipc6->dontfrag = -1;
}

int icmpv6_hop_limit(struct sock *sk, const struct flowi6 *fl6, struct dst_entry *dst)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	int hlimit = ipv6_addr_is_multicast(fl6_daddr(fl6)) ? np->mcast_hops : np->hop_limit;

	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	return hlimit;
}

int icmpv6_sk_init(void)
{
	unsigned int i;

	for_each_possible_cpu(i) {
		struct sock *sk;
		int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &init_net);
		if (err < 0) {
			pr_err("Failed to initialize the ICMP6 control socket (err %d)\n", err);
			return err;
		}
		per_cpu(ipv6_icmp_sk, i) = sk;
		sk->sk_sndbuf = kIcmpv6Sndbuf;
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	}
	return 0;
}

extern "C" {

bool icmpv6_global_allow(struct net *net, int type, bool *apply_ratelimit)
{
	if (icmpv6_mask_allow(net, type))
		return true;
	if (icmp_global_allow(net)) {
		*apply_ratelimit = true;
		return true;
	}
	__ICMP_INC_STATS(net, ICMP_MIB_RATELIMITGLOBAL);
	return false;
}

bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6, bool apply_ratelimit)
{
	struct net *net = sock_net(sk);
	bool res = false;

	(void)type;
	if (!apply_ratelimit)
		return true;

	struct dst_entry *dst = ip6_route_output(net, sk, fl6);
	if (dst->error) {
		IP6_INC_STATS(net, dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
	} else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
		res = true;
	} else {
		const struct rt6_info *rt = dst_rt6_info(dst);
		int tmo = READ_ONCE(net->ipv6.sysctl.icmpv6_time);

		/* Give more bandwidth to wider prefixes. */
		if (rt->rt6i_dst.plen < 128)
			tmo >>= ((128 - rt->rt6i_dst.plen) >> 5);

		struct inetpeer_addr daddr = {};
		memcpy(&daddr.a6, fl6->daddr, sizeof(daddr.a6));
		daddr.family = AF_INET6;
		/* The record needs no reference inside the caller's RCU read
		 * section. */
		rcu_read_lock();
		struct inet_peer *peer = inet_getpeer(net->ipv6.peers, &daddr);
		res = inet_peer_xrlim_allow(peer, tmo);
		rcu_read_unlock();
	}
	if (!res)
		__ICMP6_INC_STATS(net, dst_idev(dst), ICMP6_MIB_RATELIMITHOST);
	else
		icmp_global_consume(net);
	dst_release(dst);
	return res;
}

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *msg = static_cast<struct icmpv6_msg *>(from);
	__wsum csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, (u8 *)to, len);

	skb->csum = csum_block_add(skb->csum, csum, odd);
	/* Until connection tracking: no offending packet carries an entry
	 * the error would have to follow. */
	return 0;
}

void icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

	if (!skb)
		return;
	struct icmp6hdr *icmp6h = icmp6_hdr(skb);
	memcpy(icmp6h, thdr, sizeof(struct icmp6hdr));
	icmp6h->icmp6_cksum = 0;

	__wsum csum;
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		skb->csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), skb->csum);
		csum = skb->csum;
	} else {
		struct sk_buff *buf;
		csum = 0;
		skb_queue_walk(&sk->sk_write_queue, buf) csum = csum_add(csum, buf->csum);
		csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), csum);
	}
	icmp6h->icmp6_cksum = csum_ipv6_magic(fl6->saddr, fl6->daddr, (u32)len, fl6->flowi6_proto, csum);
	ip6_push_pending_frames(sk);
}

struct dst_entry *icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6)
{
	struct dst_entry *dst;

	(void)skb;
	int err = ip6_dst_lookup(net, sk, &dst, fl6);
	if (err)
		return (struct dst_entry *)ERR_PTR(err);

	/* An anycast address does not answer for its group's members. */
	if (!READ_ONCE(net->ipv6.sysctl.icmpv6_error_anycast_as_unicast) &&
	    anycast_destination(dst, fl6_daddr(fl6))) {
		pr_debug("icmp6_send: acast source\n");
		dst_release(dst);
		return (struct dst_entry *)ERR_PTR(-EINVAL);
	}

	/* Until IPsec: with no policies the transform lookup hands the route
	 * back, and no decoded flow has to be reversed. */
	struct dst_entry *dst2 = xfrm_lookup_route(net, dst, flowi6_to_flowi(fl6), sk, 0);
	if (IS_ERR(dst2) && PTR_ERR(dst2) == -EPERM)
		return (struct dst_entry *)ERR_PTR(-EPERM);
	return dst2;
}

void icmpv6_flow_init(const struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	(void)sk;
	memset(fl6, 0, sizeof(*fl6));
	memcpy(fl6->saddr, saddr, sizeof(fl6->saddr));
	memcpy(fl6->daddr, daddr, sizeof(fl6->daddr));
	fl6->flowi6_proto = IPPROTO_ICMPV6;
	fl6->fl6_icmp_type = type;
	fl6->fl6_icmp_code = 0;
	fl6->flowi6_oif = oif;
	security_sk_classify_flow(sk, &fl6->__fl_common);
}

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info, const struct in6_addr *force_saddr,
		const struct inet6_skb_parm *parm)
{
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	bool apply_ratelimit = false;
	struct ipcm6_cookie ipc6;
	struct icmp6hdr tmp_hdr;
	struct icmpv6_msg msg;
	struct dst_entry *dst;
	struct flowi6 fl6;
	struct sock *sk;
	struct net *net;
	int iif = 0;
	int len;

	/* Only a header wholly inside the buffer can be quoted. */
	if ((u8 *)hdr < skb->head || (skb_network_header(skb) + sizeof(*hdr)) > skb_tail_pointer(skb))
		return;
	if (!skb->dev)
		return;

	rcu_read_lock();
	net = dev_net(skb->dev);
	const u32 mark = reply_mark(net, skb->mark);

	/* The destination answers when it is this device's own address, or
	 * an anycast address it may send from. */
	int addr_type = ipv6_addr_type(&hdr->daddr);
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
		saddr = &hdr->daddr;

	/* About multicast or what was not for this host: only a packet too
	 * big, or an unknown option that demands an answer. */
	if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG &&
		    !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
			goto out;
		saddr = nullptr;
	}

	addr_type = ipv6_addr_type(&hdr->saddr);

	/* A scoped destination goes back out of the interface it came in. */
	if ((addr_type & IPV6_ADDR_LINKLOCAL) ||
	    ((addr_type & IPV6_ADDR_MULTICAST) && (addr_type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL))))
		iif = icmp6_dev(skb)->ifindex;
	else
		iif = l3mdev_master_ifindex_rcu(skb->dev);

	/* Nobody to answer: the unspecified or a multicast sender. */
	if ((addr_type == IPV6_ADDR_ANY) || (addr_type & IPV6_ADDR_MULTICAST)) {
		pr_debug("icmp6_send: addr_any/mcast source [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		goto out;
	}

	if (is_ineligible(skb)) {
		pr_debug("icmp6_send: no reply to icmp error [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		goto out;
	}

	local_bh_disable();

	/* What came in on loopback was sent by this host: no global limit. */
	if (!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, type, &apply_ratelimit))
		goto out_bh_enable;

	mip6_addr_swap(skb, parm);

	sk = icmpv6_xmit_lock(net);
	if (!sk)
		goto out_swap;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	memcpy(fl6.daddr, &hdr->saddr, 16);
	if (force_saddr)
		saddr = force_saddr;
	if (saddr) {
		memcpy(fl6.saddr, saddr, 16);
	} else if (!icmpv6_rt_has_prefsrc(sk, &fl6)) {
		/* The best address of the interface the packet came in on. */
		struct net_device *in_netdev = parm ? dev_get_by_index_rcu(net, parm->iif) : nullptr;
		if (in_netdev)
			ipv6_dev_get_saddr(net, in_netdev, fl6_daddr(&fl6), inet6_sk(sk)->srcprefs, fl6_saddr(&fl6));
	}
	fl6.flowi6_mark = mark;
	fl6.flowi6_oif = iif;
	fl6.fl6_icmp_type = type;
	fl6.fl6_icmp_code = code;
	fl6.flowi6_uid = sock_net_uid(net, nullptr);
	fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, nullptr);
	security_skb_classify_flow(skb, &fl6.__fl_common);

	if (!icmpv6_xrlim_allow(sk, type, &fl6, apply_ratelimit))
		goto out_unlock;

	tmp_hdr.icmp6_type = type;
	tmp_hdr.icmp6_code = code;
	tmp_hdr.icmp6_cksum = 0;
	tmp_hdr.icmp6_pointer = htonl(info);

	icmpv6_set_oif_and_hlimit(sk, &fl6, &ipc6);
	ipc6.sockc.mark = mark;

	dst = icmpv6_route_lookup(net, skb, sk, &fl6);
	if (IS_ERR(dst))
		goto out_unlock;

	ipc6.hlimit = (s16)icmpv6_hop_limit(sk, &fl6, dst);

	msg.skb = skb;
	msg.offset = skb_network_offset(skb);
	msg.type = type;

	len = (int)skb->len - msg.offset;
	if (len > kIcmpv6ErrorPayload)
		len = kIcmpv6ErrorPayload;
	if (len < 0) {
		pr_debug("icmp: len problem [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		goto out_dst_release;
	}

	{
		struct inet6_dev *idev = __in6_dev_get(skb->dev);
		if (ip6_append_data(sk, icmpv6_getfrag, &msg, len + sizeof(struct icmp6hdr), sizeof(struct icmp6hdr),
				    &ipc6, &fl6, dst_rt6_info(dst), MSG_DONTWAIT)) {
			ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
			ip6_flush_pending_frames(sk);
		} else {
			icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + (int)sizeof(struct icmp6hdr));
		}
	}

out_dst_release:
	dst_release(dst);
out_unlock:
	icmpv6_xmit_unlock(sk);
out_swap:
	mip6_addr_swap(skb, parm);
out_bh_enable:
	local_bh_enable();
out:
	rcu_read_unlock();
}

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	icmp6_send(skb, type, code, info, nullptr, IP6CB(skb));
}

void icmpv6_param_prob_reason(struct sk_buff *skb, u8 code, int pos, enum skb_drop_reason reason)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, (__u32)pos, nullptr, IP6CB(skb));
	kfree_skb_reason(skb, reason);
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_param_prob_reason(skb, code, pos, SKB_DROP_REASON_NOT_SPECIFIED);
}

int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len)
{
	struct in6_addr temp_saddr;
	__u32 info = 0;

	if (!pskb_may_pull(skb, nhs + sizeof(struct ipv6hdr) + 8))
		return 1;

	/* Extensions behind the quoted packet only when their length makes
	 * sense. */
	if (data_len < 128 || (data_len & 7) || skb->len < data_len)
		data_len = 0;

	struct sk_buff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
	if (!skb2)
		return 1;

	skb_dst_drop(skb2);
	skb_pull(skb2, nhs);
	skb_reset_network_header(skb2);

	struct rt6_info *rt = rt6_lookup(dev_net(skb->dev), &ipv6_hdr(skb2)->saddr, nullptr, 0, skb, 0);
	if (rt && rt->dst.dev)
		skb2->dev = rt->dst.dev;

	ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &temp_saddr);

	if (data_len) {
		/* The quoted packet ends padded with zeroes before the
		 * extensions; their offset goes in 64-bit words. */
		__skb_push(skb2, nhs);
		skb_reset_network_header(skb2);
		memmove(skb2->data, skb2->data + nhs, data_len - nhs);
		memset(skb2->data + data_len - nhs, 0, nhs);
		info = (data_len / 8) << 24;
	}
	if (type == ICMP_TIME_EXCEEDED)
		icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr, IP6CB(skb2));
	else
		icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr, IP6CB(skb2));
	if (rt)
		dst_release(&rt->dst);
	kfree_skb(skb2);
	return 0;
}

void icmpv6_ndo_send(struct sk_buff *skb_in, u8 type, u8 code, __u32 info)
{
	struct inet6_skb_parm parm = {};

	/* Until connection tracking: no packet carries a translated tuple,
	 * so the sender it names is the one the error goes to. */
	icmp6_send(skb_in, type, code, info, nullptr, &parm);
}

} // extern "C"
