/* Routes learnt from router advertisements: the default route through
 * each advertising router, and the more specific routes announced in
 * route-information options. Both carry protocol RTPROT_RA and
 * RTF_ADDRCONF, which tell them apart from configured routes; switching
 * forwarding on purges the learnt default routes. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nexthop.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* The table learnt routes of dev go to: its layer-3 master's, else main. */
u32 ra_table_id(const struct net_device *dev)
{
	const u32 tb_id = l3mdev_fib_table_rcu(dev);
	return tb_id ? tb_id : RT6_TABLE_MAIN;
}

/* A route-information option as received. */
struct route_info {
	u8 type;
	// Counted in units of 8 bytes, type and length bytes included: 1 means no prefix bytes follow,
	// 2 means 8 of them and 3 the full 16.
	u8 length;
	u8 prefix_len;
	u8 flags; // the preference in bits 3-4
	// Seconds in network byte order; 0 withdraws the route and all ones means that it does not
	// expire.
	__be32 lifetime;
	u8 prefix[16];
};

constexpr u32 kInfinity = 0xFFFFFFFF;
constexpr u32 kRouteInfoMetric = 1024;

// Callback for nexthop_for_each_fib6_nh: the nonzero return ends the walk, so the first path's
// device is what arg receives.
int take_first_dev(struct fib6_nh *nh, void *arg)
{
	*static_cast<const struct net_device **>(arg) = nh->fib_nh_dev;
	return 1;
}

/* The device of a route's next hop, of the first path for an object. */
const struct net_device *route_dev(struct fib6_info *rt)
{
	// Stays null when the object yields no IPv6 path, a case rt6_purge_dflt_routers allows for.
	const struct net_device *dev = nullptr;
	if (!rt->nh)
		return rt->fib6_nh->fib_nh_dev;
	nexthop_for_each_fib6_nh(rt->nh, take_first_dev, &dev);
	return dev;
}

// Finds the route-information route for this prefix, router and device. The result carries a
// reference that the caller must release or hand to ip6_del_rt. Null means no table, no such
// prefix or no matching entry.
struct fib6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
				     const struct in6_addr *gwaddr, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(net, ra_table_id(dev));
	struct fib6_info *rt = nullptr;

	if (!table)
		return nullptr;
	rcu_read_lock();
	struct fib6_node *fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0, true);
	if (fn) {
		for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
			const struct fib6_nh *nh = rt->fib6_nh;
			// The nexthop-object test comes first because the comparisons after it read the
			// route's own fib6_nh. The flag test keeps out configured routes to the same prefix
			// through the same router.
			if (rt->nh || nh->fib_nh_dev->ifindex != dev->ifindex || !(rt->fib6_flags & RTF_ROUTEINFO) ||
			    !ipv6_addr_equal(&nh->fib_nh_gw6, gwaddr))
				continue;
			// An entry whose last reference is already gone cannot be revived, so the search goes
			// on; rt ends up null if nothing else matches.
			if (!fib6_info_hold_safe(rt))
				continue;
			break;
		}
	}
	rcu_read_unlock();
	return rt;
}

// Adds the route and then looks it up, since the add yields a status and no entry. The lookup also
// takes the reference that the caller receives.
struct fib6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
				     const struct in6_addr *gwaddr, struct net_device *dev, unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_metric = kRouteInfoMetric;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = prefixlen;
	cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_ROUTEINFO | RTF_UP | RTF_PREF(pref);
	// rt6_get_dflt_router recognises a default route by this flag together with RTF_ADDRCONF, so a
	// later option with an empty prefix finds this entry again.
	if (!prefixlen)
		cfg.fc_flags |= RTF_DEFAULT;
	cfg.fc_protocol = RTPROT_RA;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_dst = *prefix;
	cfg.fc_gateway = *gwaddr;
	rcu_read_lock();
	cfg.fc_table = ra_table_id(dev);
	rcu_read_unlock();
	/* A failure leaves nothing to find below. */
	ip6_route_add(&cfg, GFP_ATOMIC, nullptr);
	return rt6_get_route_info(net, prefix, prefixlen, gwaddr, dev);
}

} // namespace

extern "C" {

// Default routes have an empty prefix and hang off the tree's root, so the root's leaf chain is
// walked instead of locating a prefix. A non-null result carries a reference for the caller.
struct fib6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *addr, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(net, ra_table_id(dev));
	struct fib6_info *rt;

	if (!table)
		return nullptr;
	rcu_read_lock();
	for (rt = rcu_dereference(table->tb6_root.leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
		struct fib6_nh *nh = rt->fib6_nh;
		if (!rt->nh && nh->fib_nh_dev == dev &&
		    (rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
		    ipv6_addr_equal(&nh->fib_nh_gw6, addr))
			break;
	}
	// Here rt is the match or null. A match that is already being freed is reported as no router
	// at all.
	if (rt && !fib6_info_hold_safe(rt))
		rt = nullptr;
	rcu_read_unlock();
	return rt;
}

struct fib6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gwaddr, struct net_device *dev,
				      unsigned int pref, u32 defrtr_usr_metric, int lifetime)
{
	struct fib6_config cfg = {};

	cfg.fc_table = ra_table_id(dev);
	cfg.fc_metric = defrtr_usr_metric;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
	cfg.fc_protocol = RTPROT_RA;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_nlinfo.nl_net = net;
	// The cast comes before the product, which would otherwise be computed as int. With HZ at 1000
	// and a user clock of 100, 1800 seconds become 1,800,000 jiffies and then 180,000 clock ticks.
	cfg.fc_expires = (unsigned long)jiffies_to_clock_t((unsigned long)lifetime * HZ);
	cfg.fc_gateway = *gwaddr;
	// The mark is set once a route is really in the table; rt6_purge_dflt_routers skips tables
	// without it.
	if (!ip6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
		struct fib6_table *table = fib6_get_table(net, cfg.fc_table);
		if (table)
			table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
	}
	return rt6_get_dflt_router(net, gwaddr, dev);
}

// Checks the option, then withdraws, adds or refreshes the route it describes. Malformed options
// give -EINVAL; everything else gives 0, even when the route could not be added.
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr)
{
	const struct route_info *rinfo = (const struct route_info *)opt;
	struct net *net = dev_net(dev);

	if (len < 8 || rinfo->length > 3 || rinfo->prefix_len > 128)
		return -EINVAL;
	// A length of 2 leaves room for 8 prefix bytes, that is 64 bits, so a longer prefix needs
	// length 3. By the same count the next check refuses any non-empty prefix with length 1.
	if (rinfo->prefix_len > 64 && rinfo->length != 3)
		return -EINVAL;
	if (rinfo->prefix_len > 0 && rinfo->length < 2)
		return -EINVAL;
	// Flags of 0x18 give 3 and 0x08 gives 1; the other bits are ignored.
	unsigned int pref = (rinfo->flags >> 3) & 0x3;
	if (pref == ICMPV6_ROUTER_PREF_INVALID)
		return -EINVAL;

	const u32 lifetime_s = ntohl(rinfo->lifetime);
	struct in6_addr prefix = {};
	if (rinfo->length == 3) {
		memcpy(&prefix, rinfo->prefix, 16);
	} else if (rinfo->prefix_len) {
		// For a /44, whole is 5 and bits is 4: five bytes are copied, and the sixth is masked with
		// 0xFF00 >> 4 cut to a byte, 0xF0. Stray bits past the prefix therefore do not reach the
		// route.
		const int whole = rinfo->prefix_len / 8, bits = rinfo->prefix_len % 8;
		memcpy(&prefix, rinfo->prefix, (size_t)whole);
		if (bits)
			prefix.s6_addr[whole] = rinfo->prefix[whole] & (u8)(0xFF00 >> bits);
	}

	struct fib6_info *rt = rinfo->prefix_len == 0
				       ? rt6_get_dflt_router(net, gwaddr, dev)
				       : rt6_get_route_info(net, &prefix, rinfo->prefix_len, gwaddr, dev);
	// The reference from the lookup goes to ip6_del_rt, so there is no release on this path.
	if (rt && lifetime_s == 0) {
		ip6_del_rt(net, rt, false);
		return 0;
	}
	// An unknown route with a zero lifetime matches neither branch and ends at the null check
	// below. A known one keeps its other flags and takes over the new preference.
	if (!rt && lifetime_s)
		rt = rt6_add_route_info(net, &prefix, rinfo->prefix_len, gwaddr, dev, pref);
	else if (rt)
		rt->fib6_flags = RTF_ROUTEINFO | (rt->fib6_flags & ~RTF_PREF_MASK) | RTF_PREF(pref);
	if (!rt)
		return 0;

	struct fib6_table *table = rt->fib6_table;
	spin_lock_bh(&table->tb6_lock);
	if (lifetime_s == kInfinity) {
		fib6_clean_expires(rt);
		if (!hlist_unhashed(&rt->gc_link)) {
			struct fib6_gc_args gc_args = {READ_ONCE(net->ipv6.sysctl.ip6_rt_gc_interval), 0};
			fib6_age_exceptions(rt, &gc_args, jiffies);
		}
	} else {
		// Widening before the product matters on 64-bit: at HZ 1000 a 32-bit product would wrap
		// from 4,294,968 seconds on.
		fib6_set_expires(rt, jiffies + (unsigned long)lifetime_s * HZ);
		// The route may have been unlinked since the lookup; only one still in the tree joins the
		// garbage collector's list.
		if (rcu_access_pointer(rt->fib6_node))
			fib6_add_gc_list(rt);
	}
	spin_unlock_bh(&table->tb6_lock);
	fib6_info_release(rt);
	return 0;
}

void rt6_purge_dflt_routers(struct net *net)
{
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *table;
		hlist_for_each_entry_rcu (table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			if (!(table->flags & RT6_TABLE_HAS_DFLT_ROUTER))
				continue;
		restart:
			for (struct fib6_info *rt = rcu_dereference(table->tb6_root.leaf); rt;
			     rt = rcu_dereference(rt->fib6_next)) {
				const struct net_device *dev = route_dev(rt);
				const struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
				// An accept_ra of 2 means that advertisements are accepted even while forwarding,
				// so routes on such devices stay.
				if ((rt->fib6_flags & (RTF_DEFAULT | RTF_ADDRCONF)) &&
				    (!idev || READ_ONCE(idev->cnf.accept_ra) != 2) && fib6_info_hold_safe(rt)) {
					rcu_read_unlock();
					ip6_del_rt(net, rt, false);
					rcu_read_lock();
					// The read section was left for the deletion, so the old chain position may no
					// longer be valid and the walk starts over from the leaf.
					goto restart;
				}
			}
			table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
		}
	}
	rcu_read_unlock();
}

} // extern "C"
