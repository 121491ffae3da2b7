/* The IPv4 receive and offload handler tables. A slot changes only by
 * compare-and-exchange, so two transports racing for one protocol number
 * cannot both win; readers on the packet path use RCU. */
#include <korvu/atomic.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/request_sock.h>
#include <korvu/route.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/route.h>

extern "C" {

const struct net_protocol __rcu *inet_protos[MAX_INET_PROTOS];
const struct net_offload __rcu *inet_offloads[MAX_INET_PROTOS];

} // extern "C"

namespace {

template <typename T> int table_add(const T **table, const T *prot, unsigned char protocol)
{
	return !cmpxchg(&table[protocol], (const T *)nullptr, prot) ? 0 : -1;
}

/* Waits for a grace period even when the slot held something else, so a
 * caller may free what it passed in either case. */
template <typename T> int table_del(const T **table, const T *prot, unsigned char protocol)
{
	int ret = (cmpxchg(&table[protocol], prot, (const T *)nullptr) == prot) ? 0 : -1;

	synchronize_net();
	return ret;
}

} // namespace

extern "C" {

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return table_add(inet_protos, prot, protocol);
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return table_del(inet_protos, prot, protocol);
}

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	return table_add(inet_offloads, prot, protocol);
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	return table_del(inet_offloads, prot, protocol);
}

} // extern "C"

extern "C" void ip_init(void)
{
	/* The routing start-up also sets up the inet peer store. */
	ip_rt_init();
}

namespace {

/* The full socket behind sk: a request socket stands for its listener. */
struct sock *full_socket(struct sock *sk)
{
	if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	return sk;
}

} // namespace

extern "C" {

int ip_route_me_harder(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt;
	struct flowi4 fl4 = {};
	__be32 saddr = iph->saddr;
	struct net_device *dev = skb_dst(skb)->dev;
	u8 flags = 0;
	unsigned int hh_len;

	sk = full_socket(sk);
	if (sk && (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk)))
		flags |= FLOWI_FLAG_ANYSRC;

	if (addr_type == RTN_UNSPEC)
		addr_type = inet_addr_type_dev_table(net, dev, saddr);
	if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST)
		flags |= FLOWI_FLAG_ANYSRC;
	else
		saddr = 0;

	/* Until policy rules match on ports: no rule asks for the flow's
	 * transport ports, so the packet is not dissected for them. */
	fl4.daddr = iph->daddr;
	fl4.saddr = saddr;
	fl4.flowi4_tos = iph->tos & IPTOS_RT_MASK;
	fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
	rcu_read_lock();
	fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_flags = flags;

	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return PTR_ERR(rt);

	/* Drop the old route and attach the new one. */
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	if (skb_dst(skb)->error)
		return skb_dst(skb)->error;

	/* Until IPsec: no packet is transformed and no policy asks for a
	 * bundle, so the plain route stands. */

	/* The new device may want more link-layer room. */
	hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, HH_DATA_ALIGN(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}

int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	struct rtable *rt = ip_route_output_key(net, &fl->u.ip4);

	(void)strict;
	if (IS_ERR(rt))
		return PTR_ERR(rt);
	*dst = &rt->dst;
	return 0;
}

} // extern "C"
