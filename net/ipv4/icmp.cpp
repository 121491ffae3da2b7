/* ICMP sending: errors about packets this host received or forwarded,
 * and replies to echo, timestamp and probe requests.
 *
 * Every message leaves through this CPU's control socket, a raw ICMP
 * socket of the initial namespace lent to the message's namespace for the
 * send. It is taken with a try-lock with bottom halves off, so that a send
 * nested on the same CPU (an error about an error being sent) gives up
 * instead of spinning on itself.
 *
 * Two limits stand in front: a namespace-wide bucket refilled by the
 * clock, checked without locks, and a bucket per destination host kept in
 * the inet peer store. Replies and fragmentation-needed errors, and types
 * outside the namespace's mask, pass both. */
#include <korvu/atomic.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/inetdevice.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/route.h>
#include <korvu/security.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/xfrm.h>
#include <trace/events/icmp.h>
#include <uapi/korvu/in.h>

namespace {

/* Internetwork-control precedence, which errors carry. */
constexpr u8 kIpTosPrecInternetControl = 0xC0;
/* Errors are cut to what a minimal host must accept. */
constexpr int kIcmpErrorMtu = 576;
/* The source of an error when no address of this host fits: the dummy
 * address reserved for that purpose (192.0.0.8). */
constexpr __be32 kInaddrDummy = htonl(0xC0000008);
/* Room for two 64 KiB messages with their overhead. */
constexpr int kIcmpSndbuf = 2 * 64 * 1024 + 2 * 1024 + 128 + 128;

DEFINE_PER_CPU(struct sock *, ipv4_icmp_sk);

/* This CPU's control socket, lent to net; none when a send on this CPU
 * already holds it. Called with bottom halves off. */
struct sock *icmp_xmit_lock(struct net *net)
{
	struct sock *sk = this_cpu_read(ipv4_icmp_sk);

	if (unlikely(!spin_trylock(&sk->sk_lock.slock)))
		return nullptr;
	sock_net_set(sk, net);
	return sk;
}

void icmp_xmit_unlock(struct sock *sk)
{
	sock_net_set(sk, &init_net);
	spin_unlock(&sk->sk_lock.slock);
}

/* Whether type and code escape both limits. */
bool icmpv4_mask_allow(struct net *net, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	return !((1 << type) & READ_ONCE(net->ipv4.sysctl_icmp_ratemask));
}

/* The global step: *apply_ratelimit says whether the per-host limit
 * follows. */
bool icmpv4_global_allow(struct net *net, int type, int code, bool *apply_ratelimit)
{
	if (icmpv4_mask_allow(net, type, code))
		return true;
	*apply_ratelimit = true;
	if (icmp_global_allow(net))
		return true;
	__SNMP_INC_STATS(net->mib.icmp_statistics, ICMP_MIB_RATELIMITGLOBAL);
	return false;
}

/* The per-host step, on the peer of the flow's destination. */
bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type, int code)
{
	struct dst_entry *dst = &rt->dst;
	bool rc = true;

	(void)type;
	(void)code;
	if (!(dst->dev->flags & IFF_LOOPBACK)) {
		int vif = l3mdev_master_ifindex_rcu(dst->dev);
		struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, vif);

		/* The record needs no reference inside the caller's RCU
		 * read section. */
		rc = inet_peer_xrlim_allow(peer, READ_ONCE(net->ipv4.sysctl_icmp_ratelimit));
		if (!rc)
			__SNMP_INC_STATS(net->mib.icmp_statistics, ICMP_MIB_RATELIMITHOST);
	}
	if (rc)
		icmp_global_consume(net);
	return rc;
}

/* Copies payload bytes of the request or offending packet into a new
 * buffer of the reply, summing them as they go. */
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *icmp_param = static_cast<struct icmp_bxm *>(from);
	__wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, (u8 *)to, len);

	skb->csum = csum_block_add(skb->csum, csum, odd);
	/* Until connection tracking: no offending packet carries an entry
	 * that errors would have to follow. */
	return 0;
}

/* Queues head and payload on the control socket and sends them with the
 * ICMP checksum over all of it. */
void icmp_push_reply(struct sock *sk, struct icmp_bxm *icmp_param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
		     struct rtable **rt)
{
	struct sk_buff *skb;

	if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
			   icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
		__SNMP_INC_STATS(sock_net(sk)->mib.icmp_statistics, ICMP_MIB_OUTERRORS);
		ip_flush_pending_frames(sk);
	} else if ((skb = skb_peek(&sk->sk_write_queue)) != nullptr) {
		auto *icmph = (struct icmphdr *)skb_transport_header(skb);
		memcpy(icmph, &icmp_param->data, icmp_param->head_len);
		__wsum csum = csum_partial(icmph, icmp_param->head_len, 0);
		struct sk_buff *skb1;

		skb_queue_walk(&sk->sk_write_queue, skb1) csum = csum_add(csum, skb1->csum);
		icmph->checksum = csum_fold(csum);
		skb->ip_summed = CHECKSUM_NONE;
		ip_push_pending_frames(sk, fl4);
	}
}

/* The route back to the sender of an offending packet. */
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in, const struct iphdr *iph,
				 __be32 saddr, u8 tos, u32 mark, int type, int code, struct icmp_bxm *param)
{
	struct net_device *route_lookup_dev;
	struct rtable *rt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = param->replyopts.opt.opt.srr ? param->replyopts.opt.opt.faddr : iph->saddr;
	fl4->saddr = saddr;
	fl4->flowi4_mark = mark;
	fl4->flowi4_uid = sock_net_uid(net, nullptr);
	fl4->flowi4_tos = tos & IPTOS_RT_MASK;
	fl4->flowi4_proto = IPPROTO_ICMP;
	fl4->fl4_icmp_type = (u8)type;
	fl4->fl4_icmp_code = (u8)code;
	route_lookup_dev = skb_in->dev ? skb_in->dev : skb_dst(skb_in) ? skb_dst(skb_in)->dev : nullptr;
	fl4->flowi4_oif = route_lookup_dev ? l3mdev_master_ifindex_rcu(route_lookup_dev) : 0;
	security_skb_classify_flow(skb_in, &fl4->__fl_common);

	rt = ip_route_output_key_hash(net, fl4, skb_in);
	if (IS_ERR(rt))
		return rt;
	/* Until IPsec: with no policies the transform lookup hands the
	 * route back, and no decoded flow has to be reversed. */
	rt = (struct rtable *)xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0);
	return rt;
}

} // namespace

extern "C" {

void icmp_out_count(struct net *net, unsigned char type)
{
	atomic_long_inc(&net->mib.icmpmsg_statistics->mibs[256 + type]);
	SNMP_INC_STATS(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS);
}

bool icmp_global_allow(struct net *net)
{
	u32 delta, now, oldstamp;
	int incr, new_credit, old, burst;

	/* Credit left: no need to look at the clock. */
	if (atomic_read(&net->ipv4.icmp_global_credit) > 0)
		return true;

	now = (u32)jiffies;
	oldstamp = READ_ONCE(net->ipv4.icmp_global_stamp);
	delta = now - oldstamp;
	if (delta > 250)
		delta = 250;
	/* Refill at most every 1/50 s, so that the arithmetic stays coarse. */
	if (delta < 5)
		return false;

	incr = (int)((u64)READ_ONCE(net->ipv4.sysctl_icmp_msgs_per_sec) * delta / 250);
	if (!incr)
		return false;

	if (cmpxchg(&net->ipv4.icmp_global_stamp, oldstamp, now) == oldstamp) {
		old = atomic_read(&net->ipv4.icmp_global_credit);
		burst = READ_ONCE(net->ipv4.sysctl_icmp_msgs_burst);
		do {
			new_credit = old + incr;
			if (new_credit > burst)
				new_credit = burst;
		} while (!atomic_try_cmpxchg(&net->ipv4.icmp_global_credit, &old, new_credit));
	}
	return true;
}

void icmp_global_consume(struct net *net)
{
	int credits = (int)get_random_u32_below(3);

	/* Racy callers may overdraw: the bucket is a limit, not a count. */
	if (credits)
		atomic_sub(credits, &net->ipv4.icmp_global_credit);
}

void __icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info, const struct ip_options *opt)
{
	struct rtable *rt = skb_rtable(skb_in);
	bool apply_ratelimit = false;
	struct icmp_bxm icmp_param;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct iphdr *iph;
	struct sock *sk;
	struct net *net;
	__be32 saddr;
	u32 mark;
	int room;
	u8 tos;

	if (!rt)
		return;

	rcu_read_lock();
	if (rt->dst.dev)
		net = dev_net(rt->dst.dev);
	else if (skb_in->dev)
		net = dev_net(skb_in->dev);
	else
		goto out;

	/* Only a header wholly inside the buffer can be quoted. */
	iph = ip_hdr(skb_in);
	if ((u8 *)iph < skb_in->head || (skb_network_header(skb_in) + sizeof(*iph)) > skb_tail_pointer(skb_in))
		goto out;
	/* Never about a link-layer broadcast, a broadcast or multicast
	 * route, or a fragment other than the first. */
	if (skb_in->pkt_type != PACKET_HOST)
		goto out;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		goto out;
	if (iph->frag_off & htons(IP_OFFSET))
		goto out;
	/* Never an error about an error (or about a type nobody knows). */
	if (type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error) {
		if (iph->protocol == IPPROTO_ICMP) {
			u8 _inner_type;
			const u8 *itp = (const u8 *)skb_header_pointer(
				skb_in, skb_network_header(skb_in) + (iph->ihl << 2) + offsetof(struct icmphdr, type) - skb_in->data,
				sizeof(_inner_type), &_inner_type);
			if (!itp)
				goto out;
			if (*itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
				goto out;
		}
	}

	local_bh_disable();
	/* What came in on loopback was sent by this host: no limit. */
	if (!(skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK)) &&
	    !icmpv4_global_allow(net, type, code, &apply_ratelimit))
		goto out_bh_enable;

	sk = icmp_xmit_lock(net);
	if (!sk)
		goto out_bh_enable;

	saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		struct net_device *dev = nullptr;

		if (rt_is_input_route(rt) && READ_ONCE(net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr))
			dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
		saddr = dev ? inet_select_addr(dev, iph->saddr, RT_SCOPE_LINK) : 0;
	}

	if (type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error)
		tos = (iph->tos & IPTOS_TOS_MASK) | kIpTosPrecInternetControl;
	else
		tos = iph->tos;
	mark = IP4_REPLY_MARK(net, skb_in->mark);

	memset(&icmp_param, 0, sizeof(icmp_param));
	if (__ip_options_echo(net, &icmp_param.replyopts.opt.opt, skb_in, opt))
		goto out_unlock;

	icmp_param.data.icmph.type = (u8)type;
	icmp_param.data.icmph.code = (u8)code;
	icmp_param.data.icmph.un.gateway = info;
	icmp_param.data.icmph.checksum = 0;
	icmp_param.skb = skb_in;
	icmp_param.offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;
	ipcm_init(&ipc);
	ipc.addr = iph->saddr;
	ipc.opt = &icmp_param.replyopts.opt;
	ipc.sockc.mark = mark;

	rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, &icmp_param);
	if (IS_ERR(rt))
		goto out_unlock;

	if (apply_ratelimit && !icmpv4_xrlim_allow(net, rt, &fl4, type, code))
		goto ende;

	room = (int)rt->dst.ops->mtu(&rt->dst);
	if (room > kIcmpErrorMtu)
		room = kIcmpErrorMtu;
	room -= sizeof(struct iphdr) + icmp_param.replyopts.opt.opt.optlen;
	room -= sizeof(struct icmphdr);
	if (room <= (int)sizeof(struct iphdr))
		goto ende;

	icmp_param.data_len = skb_in->len - icmp_param.offset;
	if (icmp_param.data_len > room)
		icmp_param.data_len = room;
	icmp_param.head_len = sizeof(struct icmphdr);

	if (!fl4.saddr)
		fl4.saddr = kInaddrDummy;

	trace_icmp_send(skb_in, type, code);
	icmp_push_reply(sk, &icmp_param, &fl4, &ipc, &rt);
ende:
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk);
out_bh_enable:
	local_bh_enable();
out:
	rcu_read_unlock();
}

void icmp_ndo_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	struct ip_options opt = {};

	/* Until connection tracking: no packet carries a translated tuple,
	 * so the sender it names is the one the error goes to. */
	__icmp_send(skb_in, type, code, info, &opt);
}

void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	bool apply_ratelimit = false;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct sock *sk;
	__be32 daddr, saddr;
	u32 mark = IP4_REPLY_MARK(net, skb->mark);

	if (__ip_options_echo(net, &icmp_param->replyopts.opt.opt, skb, &IPCB(skb)->opt))
		return;

	local_bh_disable();
	if (!icmpv4_global_allow(net, icmp_param->data.icmph.type, icmp_param->data.icmph.code, &apply_ratelimit))
		goto out_bh_enable;

	sk = icmp_xmit_lock(net);
	if (!sk)
		goto out_bh_enable;

	icmp_param->data.icmph.checksum = 0;
	ipcm_init(&ipc);
	inet_sk(sk)->tos = ip_hdr(skb)->tos;
	ipc.sockc.mark = mark;
	daddr = ipc.addr = ip_hdr(skb)->saddr;
	saddr = fib_compute_spec_dst(skb);

	if (icmp_param->replyopts.opt.opt.optlen) {
		ipc.opt = &icmp_param->replyopts.opt;
		if (ipc.opt->opt.srr)
			daddr = icmp_param->replyopts.opt.opt.faddr;
	}
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_mark = mark;
	fl4.flowi4_uid = sock_net_uid(net, nullptr);
	fl4.flowi4_tos = ip_hdr(skb)->tos & IPTOS_RT_MASK;
	fl4.flowi4_proto = IPPROTO_ICMP;
	fl4.flowi4_oif = l3mdev_master_ifindex_rcu(skb->dev);
	/* The control socket builds no header: output counts the type the
	 * flow names. */
	fl4.fl4_icmp_type = icmp_param->data.icmph.type;
	fl4.fl4_icmp_code = icmp_param->data.icmph.code;
	security_skb_classify_flow(skb, &fl4.__fl_common);
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		goto out_unlock;
	if (!apply_ratelimit || icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
		icmp_push_reply(sk, icmp_param, &fl4, &ipc, &rt);
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk);
out_bh_enable:
	local_bh_enable();
}

} // extern "C"

namespace {

int icmp_sk_init(struct net *net)
{
	struct netns_ipv4 *v4 = &net->ipv4;

	v4->sysctl_icmp_echo_ignore_all = 0;
	v4->sysctl_icmp_echo_enable_probe = 0;
	v4->sysctl_icmp_echo_ignore_broadcasts = 1;
	v4->sysctl_icmp_ignore_bogus_error_responses = 1;
	v4->sysctl_icmp_errors_use_inbound_ifaddr = 0;
	v4->sysctl_icmp_ratelimit = 250;
	v4->sysctl_icmp_ratemask = 0x1818;
	v4->sysctl_icmp_msgs_per_sec = 1000;
	v4->sysctl_icmp_msgs_burst = 50;
	return 0;
}

struct pernet_operations icmp_sk_ops = {
	.init = icmp_sk_init,
};

} // namespace

extern "C" int icmp_init(void)
{
	unsigned int i;
	int err;

	for_each_possible_cpu(i) {
		struct sock *sk;

		err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
		if (err < 0)
			return err;
		per_cpu(ipv4_icmp_sk, i) = sk;
		/* Room for two full messages; a busy socket drops rather
		 * than block. */
		sk->sk_sndbuf = kIcmpSndbuf;
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}
	return register_pernet_subsys(&icmp_sk_ops);
}
