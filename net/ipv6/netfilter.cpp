/* What netfilter asks of IPv6: a locally made packet that a hook rewrote
 * (addresses, mark) is routed again, and IPv6's operations record is
 * published for the family-independent code. */
#include <korvu/errno.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter_ipv6.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>

namespace {

const struct nf_ipv6_ops ipv6ops = {
	.route_input = ip6_route_input,
	.fragment = ip6_fragment,
	/* Until packets are queued to user space: no queue entry is ever
	 * handed back to be routed again. */
	.reroute = nullptr,
};

} // namespace

extern "C" {

const struct nf_ipv6_ops __rcu *nf_ipv6_ops;

int ip6_route_me_harder(struct net *net, struct sock *sk_partial, struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct sock *sk = sk_partial;
	struct net_device *dev = skb_dst(skb)->dev;
	struct flowi6 fl6 = {};

	/* A request socket stands for its listener. */
	if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;

	rcu_read_lock();
	fl6.flowi6_l3mdev = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_uid = sock_net_uid(net, sk);
	memcpy(fl6.daddr, &iph->daddr, 16);
	memcpy(fl6.saddr, &iph->saddr, 16);
	fl6.flowlabel = ip6_flowinfo(iph);

	const int strict = ipv6_addr_type(&iph->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL);
	if (sk && sk->sk_bound_dev_if)
		fl6.flowi6_oif = sk->sk_bound_dev_if;
	else if (strict)
		fl6.flowi6_oif = dev->ifindex;
	/* Until policy rules match on ports: no rule asks for the flow's
	 * transport ports, so the packet is not dissected for them. */

	struct dst_entry *dst = ip6_route_output_flags(net, sk, &fl6, 0);
	const int err = dst->error;
	if (err) {
		IP6_INC_STATS(net, dst_rt6_info(dst)->rt6i_idev, IPSTATS_MIB_OUTNOROUTES);
		if (net_ratelimit())
			pr_debug("ip6_route_me_harder: No more route\n");
		dst_release(dst);
		return err;
	}

	skb_dst_drop(skb);
	skb_dst_set(skb, dst);

	/* Until IPsec: no packet is transformed and no policy asks for a
	 * bundle, so the plain route stands. */

	/* The new device may want more link-layer room. */
	const unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, HH_DATA_ALIGN(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}

int ipv6_netfilter_init(void)
{
	RCU_INIT_POINTER(nf_ipv6_ops, &ipv6ops);
	return 0;
}

void ipv6_netfilter_fini(void) { RCU_INIT_POINTER(nf_ipv6_ops, nullptr); }

} // extern "C"
