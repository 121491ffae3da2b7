/* Replies for a received packet that no full socket owns (resets and
 * acknowledgements): a small prepared payload goes back to the packet's
 * source through a control socket the caller owns and serialises,
 * answering the packet's options, with the transport checksum finished
 * over what was sent. */
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/route.h>
#include <korvu/security.h>
#include <korvu/sock.h>
#include <korvu/string.h>

extern "C" {

int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	memcpy(to, (const char *)dptr + offset, len);
	__wsum csum = csum_partial(to, len, 0);

	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

void ip_send_unicast_reply(struct sock *sk, const struct sock *orig_sk, struct sk_buff *skb,
			   const struct ip_options *sopt, __be32 daddr, __be32 saddr, const struct ip_reply_arg *arg,
			   unsigned int len, u64 transmit_time, u32 txhash)
{
	struct ip_options_data replyopts;
	struct net *net = sock_net(sk);
	struct ipcm_cookie ipc;
	struct sk_buff *nskb;
	struct flowi4 fl4;
	struct rtable *rt;
	int oif;

	(void)orig_sk;
	if (__ip_options_echo(net, &replyopts.opt.opt, skb, sopt))
		return;

	ipcm_init(&ipc);
	ipc.addr = daddr;
	ipc.sockc.transmit_time = transmit_time;
	if (replyopts.opt.opt.optlen) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.opt.srr)
			daddr = replyopts.opt.opt.faddr;
	}

	oif = arg->bound_dev_if;
	if (!oif) {
		rcu_read_lock();
		struct net_device *in = dev_get_by_index_rcu(net, skb->skb_iif);
		if (in && netif_is_l3_master(in))
			oif = skb->skb_iif;
		rcu_read_unlock();
	}

	/* The reply's ports are the packet's, the other way round. */
	const __be16 *ports = (const __be16 *)skb_transport_header(skb);
	u32 mark = IP4_REPLY_MARK(net, skb->mark);
	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = oif;
	fl4.flowi4_iif = 1;
	fl4.flowi4_mark = mark ? mark : READ_ONCE(sk->sk_mark);
	fl4.flowi4_tos = arg->tos & IPTOS_RT_MASK;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_proto = ip_hdr(skb)->protocol;
	fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
	fl4.flowi4_uid = arg->uid;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.fl4_dport = ports[0];
	fl4.fl4_sport = ports[1];
	security_skb_classify_flow(skb, &fl4.__fl_common);
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt))
		return;

	inet_sk(sk)->tos = arg->tos & IPTOS_RT_MASK;
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->sk_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = (int)READ_ONCE(sysctl_wmem_default);
	ipc.sockc.mark = fl4.flowi4_mark;
	if (ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt,
			   MSG_DONTWAIT)) {
		ip_flush_pending_frames(sk);
		goto out;
	}

	nskb = skb_peek(&sk->sk_write_queue);
	if (nskb) {
		if (arg->csumoffset >= 0)
			*((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) =
				csum_fold(csum_add(nskb->csum, arg->csum));
		nskb->ip_summed = CHECKSUM_NONE;
		if (transmit_time)
			nskb->tstamp_type = SKB_CLOCK_MONOTONIC;
		if (txhash) {
			nskb->hash = txhash;
			nskb->sw_hash = 0;
			nskb->l4_hash = 1;
		}
		ip_push_pending_frames(sk, &fl4);
	}
out:
	ip_rt_put(rt);
}

} // extern "C"
