/* The route and source address of a packet this host sends: the output
 * lookup, the source a flow without one gets (the route's preferred
 * source, else the device's best address), the IPsec step, and the reuse
 * of a socket's cached route while it still fits the flow. */
#include <korvu/ip6_route.h>

#include <korvu/errno.h>
#include <korvu/l3mdev.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>

#include "route_internal.h"

namespace {

/* Whether the route's device is the master's or one of its slaves. */
bool dev_in_master(struct net_device *dev, int master_idx)
{
	if (dev->ifindex == master_idx)
		return true;
	struct net_device *m = netif_is_l3_slave(dev) ? netdev_master_upper_dev_get_rcu(dev) : nullptr;
	return m && m->ifindex == master_idx;
}

int ip6_dst_lookup_tail(struct net *net, const struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	int err;

	if (ipv6_addr_any(fl6_saddr(fl6))) {
		const int oif = fl6->flowi6_oif;
		*dst = ip6_route_output(net, sk, fl6);
		struct rt6_info *rt = (*dst)->error ? nullptr : (struct rt6_info *)*dst;

		rcu_read_lock();
		const struct ipv6_pinfo *np = sk ? inet6_sk(sk) : nullptr;
		err = ip6_route_get_saddr(net, rt, fl6_daddr(fl6), np ? np->srcprefs : 0, fl6->flowi6_l3mdev,
					  fl6_saddr(fl6));
		rcu_read_unlock();
		if (err)
			goto out_err_release;

		/* A failed route is looked up again, now with a source; one
		 * asked for an interface must keep to it. */
		if ((*dst)->error) {
			dst_release(*dst);
			*dst = nullptr;
			if (oif)
				fl6->flowi6_oif = oif;
		}
	}
	if (!*dst)
		*dst = ip6_route_output_flags(net, sk, fl6, fl6->flowi6_oif ? RT6_LOOKUP_F_IFACE : 0);

	err = (*dst)->error;
	if (err)
		goto out_err_release;

	if (ipv6_addr_v4mapped(fl6_saddr(fl6)) &&
	    !(ipv6_addr_v4mapped(fl6_daddr(fl6)) || ipv6_addr_any(fl6_daddr(fl6)))) {
		err = -EAFNOSUPPORT;
		goto out_err_release;
	}
	return 0;

out_err_release:
	dst_release(*dst);
	*dst = nullptr;
	if (err == -ENETUNREACH)
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
	return err;
}

/* Whether a cached route is for this address: a host route to it, or
 * the address the socket last used it for. */
bool ip6_rt_check(const struct rt6key *rt_key, const struct in6_addr *fl_addr, const struct in6_addr *addr_cache)
{
	return (rt_key->plen != 128 || !ipv6_addr_equal(fl_addr, &rt_key->addr)) &&
	       (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	if (!dst)
		return nullptr;
	if (dst->ops->family != AF_INET6) {
		dst_release(dst);
		return nullptr;
	}
	const struct ipv6_pinfo *np = inet6_sk(sk);
	auto *rt = (struct rt6_info *)dst;
	if (ip6_rt_check(&rt->rt6i_dst, fl6_daddr(fl6), np->daddr_cache) ||
	    ip6_rt_check(&rt->rt6i_src, fl6_saddr(fl6), np->saddr_cache) ||
	    (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

} // namespace

int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr, unsigned int prefs,
			int l3mdev_index, struct in6_addr *saddr)
{
	struct fib6_info *from = rt ? rcu_dereference(rt->from) : nullptr;

	if (from && from->fib6_prefsrc.plen &&
	    (!l3mdev_index || dev_in_master(rt->dst.dev, l3mdev_index))) {
		*saddr = from->fib6_prefsrc.addr;
		return 0;
	}
	struct net_device *dev = rt ? rt->dst.dev : nullptr;
	if (dev && l3mdev_index && !dev_in_master(dev, l3mdev_index))
		dev = dev_get_by_index_rcu(net, l3mdev_index);
	return ipv6_dev_get_saddr(net, dev, daddr, prefs, saddr);
}

extern "C" {

int ip6_dst_lookup(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	*dst = nullptr;
	return ip6_dst_lookup_tail(net, sk, dst, fl6);
}

struct dst_entry *ip6_dst_lookup_flow(struct net *net, const struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst)
{
	struct dst_entry *dst = nullptr;

	const int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);
	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	if (final_dst)
		memcpy(fl6->daddr, final_dst, 16);
	return xfrm_lookup_route(net, dst, flowi6_to_flowi(fl6), sk, 0);
}

struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
					 bool connected)
{
	struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);

	dst = ip6_sk_dst_check(sk, dst, fl6);
	if (dst)
		return dst;
	dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
	if (connected && !IS_ERR(dst))
		ip6_sk_dst_store_flow(sk, dst_clone(dst), fl6);
	return dst;
}

} // extern "C"
