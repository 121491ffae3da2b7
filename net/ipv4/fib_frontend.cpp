/* The routing tables of a namespace, found by id, and what a table says
 * an address is.
 *
 * Tables hang in a 256-bucket hash per namespace (id AND 255), published
 * at the head of their chain under rtnl_mutex and read under RCU from the
 * packet path; main and default are also kept directly. */
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/route.h>
#include <korvu/l3mdev.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

extern "C" {

// Id 0 stands for main. Returns null when the namespace has no hash or no such table. Callers need
// RCU or rtnl_mutex, and may use the result only while they hold it.
struct fib_table *fib_get_table(struct net *net, u32 id)
{
	struct fib_table *tb;
	struct hlist_head *head;

	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	// The mask keeps the low 8 bits, so ids 254 and 510 share bucket 254; the walk therefore
	// compares the full id.
	head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
	hlist_for_each_entry_rcu(tb, head, tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

// Finds the table or creates it; null means the allocation failed. Creation changes the hash
// chains, so the caller holds rtnl_mutex.
struct fib_table *fib_new_table(struct net *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;
	unsigned int h;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_get_table(net, id);
	if (tb)
		return tb;

	/* Without policy rules the local table shares main's trie: one
	 * lookup then sees both. */
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules)
		alias = fib_new_table(net, RT_TABLE_MAIN);

	// A null alias, whether because the id is not local, rules exist or main could not be created,
	// gives the table a trie of its own.
	tb = fib_trie_table(id, alias);
	if (!tb)
		return nullptr;

	switch (id) {
	case RT_TABLE_MAIN:
		rcu_assign_pointer(net->ipv4.fib_main, tb);
		break;
	case RT_TABLE_DEFAULT:
		rcu_assign_pointer(net->ipv4.fib_default, tb);
		break;
	default:
		break;
	}

	h = id & (FIB_TABLE_HASHSZ - 1);
	// Linked last, when the table is fully built, because lookups under RCU can find it from this
	// moment.
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[h]);
	return tb;
}

// Classifies addr by special ranges first, then by the route the table holds for it. With a dev,
// the route's type counts only if its first nexthop is on that device; otherwise the answer is
// RTN_UNICAST.
unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr, u32 tb_id)
{
	struct flowi4 fl4;
	struct fib_result res;
	struct fib_table *table;
	// Stays the answer when the table does not exist; a table without a matching route gives
	// RTN_UNICAST instead.
	unsigned int ret = RTN_BROADCAST;

	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = addr;

	rcu_read_lock();
	table = fib_get_table(net, tb_id);
	if (table) {
		ret = RTN_UNICAST;
		// Zero means a route was found. FIB_LOOKUP_NOREF takes no reference on it, so res may be
		// used only inside this RCU section.
		if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
			struct fib_nh_common *nhc = fib_info_nhc(res.fi, 0);

			if (!dev || dev == nhc->nhc_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id)
{
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}

unsigned int inet_addr_type(struct net *net, __be32 addr)
{
	return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}

// A device under an L3 master has its local routes in the master's table; a table id of 0 means
// there is none. Call under rcu_read_lock.
static u32 l3mdev_table_or_local(const struct net_device *dev)
{
	u32 tb_id = l3mdev_fib_table_rcu(dev);

	return tb_id ? tb_id : RT_TABLE_LOCAL;
}

// Passes dev on, so an address that is local on another device comes out as RTN_UNICAST.
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
	rcu_read_lock();
	u32 rt_table = l3mdev_table_or_local(dev);
	rcu_read_unlock();
	return __inet_dev_addr_type(net, dev, addr, rt_table);
}

// Uses dev only to choose the table: unlike inet_dev_addr_type, it accepts a match on whichever
// device the route names.
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr)
{
	rcu_read_lock();
	u32 rt_table = l3mdev_table_or_local(dev);
	rcu_read_unlock();
	return __inet_dev_addr_type(net, nullptr, addr, rt_table);
}

} // extern "C"

static bool fib_nhc_uses_dev(const struct fib_nh_common *nhc, const struct net_device *dev)
{
	const struct net_device *ndev = nhc->nhc_dev;

	// A nexthop also counts when dev is the L3 master its device belongs to. The null test is
	// needed because a nexthop may have no device.
	return ndev == dev || (ndev && l3mdev_master_ifindex_rcu(ndev) == dev->ifindex);
}

extern "C" {

bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev)
{
	// A route built on a nexthop object keeps its nexthops there, so the array below is not
	// consulted for it.
	if (fi->nh)
		return nexthop_uses_dev(fi->nh, dev);
	for (int ret = 0; ret < fi->fib_nhs; ret++) {
		if (fib_nhc_uses_dev(&fi->fib_nh[ret].nh_common, dev))
			return true;
	}
	return false;
}

} // extern "C"

/* The realm tag of a result: the nexthop's realm above, the rule's
 * below, the rule's above too when the nexthop has none. */
static void fib_combine_itag(u32 *itag, const struct fib_result *res)
{
	// The rule's tag carries two realms in its halves. With nexthop realm 0x0A and rule tag
	// 0x00050007 the result is 0x000A0005; with nexthop realm 0 it is 0x00070005.
	u32 rtag = res->tclassid;

	*itag = fib_nhc_tclassid(res->nhc) << 16;
	if (*itag == 0)
		*itag = rtag << 16;
	*itag |= rtag >> 16;
}

/* Gives the flow the packet's protocol and its ports reversed, when the
 * namespace's rules select on them. */
static void fib_validate_flow_ports(struct net *net, struct sk_buff *skb, struct flowi4 *fl4)
{
	struct flow_keys flkeys;

	// Dissecting each packet costs time, so it is done only when some rule needs it; zeros stand
	// for an unknown protocol and ports.
	if (!net->ipv4.fib_rules_require_fldissect) {
		fl4->flowi4_proto = 0;
		fl4->fl4_sport = 0;
		fl4->fl4_dport = 0;
		return;
	}
	memset(&flkeys, 0, sizeof(flkeys));
	skb_flow_dissect_flow_keys(skb, &flkeys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
	fl4->flowi4_proto = flkeys.basic.ip_proto;
	// Crossed on purpose: the lookup describes a reply, whose source port is the port this packet
	// was sent to.
	fl4->fl4_sport = flkeys.ports.dst;
	fl4->fl4_dport = flkeys.ports.src;
}

/* Reverse-path check: is src reached back through dev? 1 when it is
 * directly connected, 0 when reached otherwise, an error to refuse. */
static int __fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, dscp_t dscp, int oif,
				 struct net_device *dev, int rpf, struct in_device *idev, u32 *itag)
{
	struct net *net = dev_net(dev);
	struct fib_result res;
	struct flowi4 fl4;
	bool dev_match;
	int ret, no_addr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = 0;
	fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
	// The reply would come in where this packet goes out. With oif 0 the packet is for this host,
	// so the reply starts here and counts as coming from loopback.
	fl4.flowi4_iif = oif ? oif : LOOPBACK_IFINDEX;
	// Source and destination change places, which turns the route lookup into the question of how
	// to get back to the sender.
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = inet_dscp_to_dsfield(dscp);
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_multipath_hash = 0;
	no_addr = rcu_access_pointer(idev->ifa_list) == nullptr;
	// The mark takes part only when src_valid_mark is on; otherwise rules that select on marks see
	// 0.
	fl4.flowi4_mark = IN_DEV_ORCONF(idev, SRC_VMARK) ? skb->mark : 0;
	fib_validate_flow_ports(net, skb, &fl4);

	if (fib_lookup(net, &fl4, &res, 0))
		goto last_resort;
	// A source must be a unicast address; one of this host's own passes only with accept_local on.
	// Broadcast, multicast and unreachable results are refused in all modes, even with rpf 0.
	if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_ORCONF(idev, ACCEPT_LOCAL)))
		return -EINVAL;
	fib_combine_itag(itag, &res);

	/* Looped-back packets keep their route and seldom come here. */
	dev_match = fib_info_nh_uses_dev(res.fi, dev) || (res.type == RTN_LOCAL && dev == net->loopback_dev);
	// The nexthop of a directly connected route has scope RT_SCOPE_HOST (254), giving 1; one
	// behind a gateway has RT_SCOPE_LINK (253), giving 0.
	if (dev_match)
		return res.nhc->nhc_scope >= RT_SCOPE_HOST;
	// A device without addresses may have no routes to match yet, so the result depends on rpf
	// alone: refused when it is set, accepted when it is 0.
	if (no_addr)
		goto last_resort;
	if (rpf == 1)
		return -EXDEV;

	/* Loose mode: reachable through dev at all. */
	fl4.flowi4_oif = dev->ifindex;
	ret = 0;
	// Link state is ignored, so a route over a device without carrier still counts. A failed
	// lookup is no error here: the source is accepted with 0.
	if (fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) == 0) {
		if (res.type == RTN_UNICAST)
			ret = res.nhc->nhc_scope >= RT_SCOPE_HOST;
	}
	return ret;

last_resort:
	if (rpf)
		return -EXDEV;
	*itag = 0;
	return 0;
}

extern "C" {

int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, dscp_t dscp, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag)
{
	// The stricter number is not what wins but the larger: 1 in "all" and 2 on the device give 2,
	// loose mode. Packets that came through IPsec get 0, as their outer path says nothing about
	// the inner source.
	int r = skb_ext_exist(skb, SKB_EXT_SEC_PATH)
			? 0
			: max(IPV4_DEVCONF_ALL(dev_net(dev), RP_FILTER), IN_DEV_CONF_GET(idev, RP_FILTER));
	struct net *net = dev_net(dev);

	// The full lookup can be skipped only if nobody needs its results: the filter is off, no
	// realms are in use, and no redirect could be sent, which needs the packet to leave where it
	// came in.
	if (!r && !net->ipv4.fib_num_tclassid_users &&
	    (dev->ifindex != oif || !IN_DEV_ORCONF(idev, SEND_REDIRECTS))) {
		if (IN_DEV_ORCONF(idev, ACCEPT_LOCAL))
			goto ok;
		/* Custom local routes make the address check too lenient,
		 * custom rules (a VRF, say) too strict. */
		if (net->ipv4.fib_has_custom_local_routes || fib4_has_custom_rules(net))
			goto full_check;
		/* One of this host's own addresses as source is a martian. */
		if (inet_lookup_ifaddr_rcu(net, src))
			return -EINVAL;
ok:
		*itag = 0;
		return 0;
	}
full_check:
	return __fib_validate_source(skb, src, dst, dscp, oif, dev, r, idev, itag);
}

// Picks the address to answer skb from. Call under RCU. When no route back to the sender is found,
// it falls back to an address of the device itself.
__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	const struct rtable *rt = skb_rtable(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct in_device *in_dev;
	struct fib_result res;
	struct flowi4 fl4;
	int scope;

	/* A packet addressed to this host is answered from that address. */
	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
		return iph->daddr;

	in_dev = __in_dev_get_rcu(dev);
	scope = RT_SCOPE_UNIVERSE;
	if (!ipv4_is_zeronet(iph->saddr)) {
		bool vmark = in_dev && IN_DEV_ORCONF(in_dev, SRC_VMARK);

		memset(&fl4, 0, sizeof(fl4));
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		fl4.flowi4_l3mdev = l3mdev_master_ifindex_rcu(dev);
		fl4.daddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & IPTOS_RT_MASK;
		fl4.flowi4_scope = scope;
		fl4.flowi4_mark = vmark ? skb->mark : 0;
		// Looks up the way back to the sender and takes the preferred source of that route.
		if (!fib_lookup(dev_net(dev), &fl4, &res, 0))
			return FIB_RES_PREFSRC(dev_net(dev), res);
	} else {
		// A sender without an address yet can only be on the same link, so link-scope addresses
		// may be used too.
		scope = RT_SCOPE_LINK;
	}
	return inet_select_addr(dev, iph->saddr, scope);
}

} // extern "C"

extern "C" {

// Gives the local table a trie of its own, for when rules must be able to tell it from main.
// Returns 0 also when there was nothing to do; -ENOMEM leaves the old table in place.
int fib_unmerge(struct net *net)
{
	struct fib_table *old, *new_tb, *main_table;

	/* Without a local table there is nothing to split. */
	old = fib_get_table(net, RT_TABLE_LOCAL);
	if (!old)
		return 0;
	new_tb = fib_trie_unmerge(old);
	if (!new_tb)
		return -ENOMEM;
	// The table was not shared; going on would link it a second time and then free it.
	if (new_tb == old)
		return 0;

	/* Readers see either table: both hold the local routes. */
	hlist_add_before_rcu(&new_tb->tb_hlist, &old->tb_hlist);
	// Unlinked only after the new table is in the chain; the other order would leave a moment in
	// which lookups find no local table.
	hlist_del_rcu(&old->tb_hlist);
	fib_free_table(old);

	main_table = fib_get_table(net, RT_TABLE_MAIN);
	if (main_table)
		fib_table_flush_external(main_table);
	return 0;
}

void fib_flush(struct net *net)
{
	int flushed = 0;

	// Walks all buckets, as a dead nexthop may be used in any table. The safe iterator keeps the
	// next table in case the current one goes away.
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct hlist_node *tmp;
		struct fib_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist)
			flushed += fib_table_flush(net, tb, false);
	}
	// Cached routes become stale only if something was removed, so a flush that finds nothing
	// leaves them valid.
	if (flushed)
		rt_genid_bump_ipv4(net);
}

} // extern "C"

/* Adds or deletes a route the kernel keeps for an address. */
static void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa, u32 rt_priority)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	u32 tb_id;
	struct fib_table *tb;
	struct fib_config cfg;

	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)dst_len;
	cfg.fc_priority = rt_priority;
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;

	rcu_read_lock();
	tb_id = l3mdev_fib_table_rcu(ifa->ifa_dev->dev);
	rcu_read_unlock();
	// Without an L3 master, unicast prefixes go to main, and local and broadcast routes to local.
	if (!tb_id)
		tb_id = (type == RTN_UNICAST) ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	tb = fib_new_table(net, tb_id);
	if (!tb)
		return;
	// Taken from the table rather than from tb_id, so the route names the table it really goes
	// into.
	cfg.fc_table = tb->tb_id;
	// A local address is valid only inside this host; prefixes and broadcasts reach as far as the
	// link.
	cfg.fc_scope = (type != RTN_LOCAL) ? RT_SCOPE_LINK : RT_SCOPE_HOST;

	if (cmd == RTM_NEWROUTE)
		fib_table_insert(net, tb, &cfg, nullptr);
	else
		fib_table_delete(net, tb, &cfg, nullptr);
}

/* The primary address of ifa's prefix on its device. */
static struct in_ifaddr *fib_primary_of(struct in_ifaddr *ifa)
{
	return inet_ifa_byprefix(ifa->ifa_dev, ifa->ifa_address & ifa->ifa_mask, ifa->ifa_mask);
}

static int fib_prefix_route_type(const struct net_device *dev)
{
	// On loopback the whole prefix is this host: with a /8 on it, each address in the /8 is
	// delivered locally.
	return (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST;
}

extern "C" {

// Adds the routes ifa needs: its own host route at once, the broadcast and prefix routes only
// while the device is up. On NETDEV_UP fib_netdev_event calls this again for each address, which
// adds the rest.
void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask;
	__be32 addr = ifa->ifa_local;
	__be32 prefix = ifa->ifa_address & mask;

	// Routes of a secondary name its primary as preferred source, so without a primary there is
	// nothing to build them from.
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = fib_primary_of(ifa);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
			return;
		}
	}

	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);

	if (!(dev->flags & IFF_UP))
		return;

	/* An explicit broadcast address. */
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF)) {
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
		arp_invalidate(dev, ifa->ifa_broadcast, false);
	}

	// A secondary shares its primary's prefix route. A /32 whose prefix is the address itself has
	// no network to reach; a /32 with a different peer address still gets a route to that peer.
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_magic(RTM_NEWROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, prim,
				  ifa->ifa_rt_priority);
		/* The network broadcast address, for prefixes that have one. */
		if (ifa->ifa_prefixlen < 31) {
			// Sets all host bits: a /24 gives the address ending in 255. Prefixes of 31 and 32
			// bits have no address to spare for this.
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
			arp_invalidate(dev, prefix | ~mask, false);
		}
	}
}

void fib_modify_prefix_metric(struct in_ifaddr *ifa, u32 new_metric)
{
	__be32 prefix = ifa->ifa_address & ifa->ifa_mask;
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;

	// Leaves out the cases in which fib_add_ifaddr made no prefix route, as there is no metric to
	// change.
	if (!(dev->flags & IFF_UP) || ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE) ||
	    ipv4_is_zeronet(prefix) || (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
		return;
	/* The new route first, so the prefix stays reachable. */
	fib_magic(RTM_NEWROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, new_metric);
	// Deletes by the old metric, so ifa->ifa_rt_priority must still hold it when this is called.
	fib_magic(RTM_DELROUTE, fib_prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Removes the routes of ifa, except those that another address on the device still needs. iprim,
// if given, names the primary whose subnet is going away.
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa1;
	struct in_ifaddr *prim = ifa, *prim1 = nullptr;
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	__be32 any = ifa->ifa_address & ifa->ifa_mask;
#define LOCAL_OK 1
#define BRD_OK 2
#define BRD0_OK 4
#define BRD1_OK 8
	// Collects what must stay: LOCAL_OK the host route, BRD_OK the explicit broadcast, BRD1_OK the
	// all-ones and BRD0_OK the all-zeros address of the prefix. A bit still clear at the end means
	// delete.
	unsigned int ok = 0;
	int subnet = 0;
	int gone = 1;
	int same_prefsrc = 0;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = fib_primary_of(ifa);
		if (!prim) {
			/* A device being destroyed loses its primaries first. */
			if (in_dev->dead)
				return;
			pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
			return;
		}
	} else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_magic(RTM_DELROUTE, fib_prefix_route_type(dev), any, ifa->ifa_prefixlen, prim, 0);
		subnet = 1;
	}

	// With the device going away, no address can keep a route: ok stays 0 and gone stays 1.
	if (in_dev->dead)
		goto no_promotions;

	/* Which of ifa's routes another address of the device still needs. */
	in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
		if (ifa1 == ifa) {
			/* Promotion keeps the address itself. */
			gone = 0;
			continue;
		}
		/* Ignore the addresses of the subnet being removed. */
		if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
			continue;
		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			/* Secondaries of another subnet count once a primary
			 * with prim's local address was seen. */
			if (!same_prefsrc)
				continue;
			if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
				prim1 = fib_primary_of(ifa1);
			if (!prim1)
				continue;
			if (prim1->ifa_local != prim->ifa_local)
				continue;
		} else {
			if (prim->ifa_local != ifa1->ifa_local)
				continue;
			prim1 = ifa1;
			if (prim != prim1)
				same_prefsrc = 1;
		}
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		/* A primary's own network routes. */
		if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
			__be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			__be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;

			if (!ipv4_is_zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					ok |= BRD_OK;
				// Take an address ending in 200, held as /24 and also as /25. Removing the /24
				// gives brd 255 and any 0; the /25 has brd1 255 and any1 128. So 255 stays and 0
				// is deleted.
				if (brd == brd1 || brd == any1)
					ok |= BRD1_OK;
				if (any == brd1 || any == any1)
					ok |= BRD0_OK;
			}
		}
	}

no_promotions:
	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
	// Only primaries with a real subnet set this flag, and only prefixes shorter than 31 bits have
	// these two routes.
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & BRD1_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
		if (!(ok & BRD0_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
	}
	if (!(ok & LOCAL_OK)) {
		unsigned int addr_type;

		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);

		/* Routes whose preferred source went away with it. */
		addr_type = inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local);
		// The address may still be local through another device or route in the same table; then
		// routes that prefer it as source remain usable.
		if (gone && addr_type != RTN_LOCAL) {
			if (fib_sync_down_addr(dev, ifa->ifa_local))
				fib_flush(dev_net(dev));
		}
	}
#undef LOCAL_OK
#undef BRD_OK
#undef BRD0_OK
#undef BRD1_OK
}

} // extern "C"

static void fib_disable_ip(struct net_device *dev, unsigned long event, bool force)
{
	// fib_flush starts a new route generation only if it removed something; the other branch does
	// it directly, since cached routes may still use the device.
	if (fib_sync_down_dev(dev, event, force))
		fib_flush(dev_net(dev));
	else
		rt_genid_bump_ipv4(dev_net(dev));
	arp_ifdown(dev);
}

/* Nexthops on a device that gained an address or came up live again,
 * and cached sources and routes are stale. */
static void fib_revive_dev(struct net_device *dev)
{
	struct net *net = dev_net(dev);

	fib_sync_up(dev, RTNH_F_DEAD);
	atomic_inc(&net->ipv4.dev_addr_genid);
	rt_genid_bump_ipv4(net);
}

// Handles one address coming or going. On NETDEV_DOWN the routes are deleted first, and then the
// address list is read to see whether the device has lost its last address.
static int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = static_cast<struct in_ifaddr *>(ptr);
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net *net = dev_net(dev);

	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		fib_revive_dev(dev);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa, nullptr);
		atomic_inc(&net->ipv4.dev_addr_genid);
		if (!rcu_access_pointer(ifa->ifa_dev->ifa_list)) {
			/* The last address is gone. */
			fib_disable_ip(dev, event, true);
		} else {
			rt_genid_bump_ipv4(net);
		}
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct netdev_notifier_changeupper_info *upper_info;
	struct netdev_notifier_info_ext *info_ext;
	struct net *net = dev_net(dev);
	struct in_device *in_dev;
	unsigned int flags;

	// Handled before the in_device lookup, because routes through the device must go even if its
	// IPv4 state is already gone.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, event, true);
		rt_flush_dev(dev);
		return NOTIFY_DONE;
	}

	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;

	switch (event) {
	case NETDEV_UP: {
		struct in_ifaddr *ifa;

		// Routes are added before fib_revive_dev, so the new route generation starts with all of
		// them in place.
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			fib_add_ifaddr(ifa);
		fib_revive_dev(dev);
		break;
	}
	case NETDEV_DOWN:
		// Not forced, unlike the cases where the device or its last address goes: the addresses
		// are still there and NETDEV_UP brings their routes back.
		fib_disable_ip(dev, event, false);
		break;
	case NETDEV_CHANGE:
		flags = dev_get_flags(dev);
		// Only the carrier changed, so nexthops are marked or unmarked as link-down and no route
		// is removed.
		if (flags & (IFF_RUNNING | IFF_LOWER_UP))
			fib_sync_up(dev, RTNH_F_LINKDOWN);
		else
			fib_sync_down_dev(dev, event, false);
		rt_genid_bump_ipv4(net);
		break;
	case NETDEV_CHANGEMTU:
		// For this event ptr leads to a larger structure that begins with the plain notifier info,
		// so the cast holds only in this case.
		info_ext = static_cast<struct netdev_notifier_info_ext *>(ptr);
		fib_sync_mtu(dev, info_ext->ext.mtu);
		rt_genid_bump_ipv4(net);
		break;
	case NETDEV_CHANGEUPPER:
		upper_info = static_cast<struct netdev_notifier_changeupper_info *>(ptr);
		/* Enslaving to or freeing from an L3 master moves the routes
		 * to another table. */
		if (!netif_is_l3_master(upper_info->upper_dev))
			break;
		fib_disable_ip(dev, NETDEV_DOWN, true);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
static struct notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

/* Removes and frees every table; the local table goes before the main
 * table whose trie it may share. Caller holds rtnl_mutex. */
static void ip_fib_net_exit(struct net *net)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(net->ipv4.fib_main, nullptr);
	RCU_INIT_POINTER(net->ipv4.fib_default, nullptr);

	// Counts down because RT_TABLE_LOCAL is 255 and RT_TABLE_MAIN is 254: bucket 255 is emptied
	// before bucket 254.
	for (int i = FIB_TABLE_HASHSZ - 1; i >= 0; i--) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[i];
		struct hlist_node *tmp;
		struct fib_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist) {
			// Unlinked before it is flushed and freed, so the chain never leads to a freed table;
			// the safe iterator already holds the next one.
			hlist_del(&tb->tb_hlist);
			fib_table_flush(net, tb, true);
			fib_free_table(tb);
		}
	}
	fib4_rules_exit(net);
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
	fib4_notifier_exit(net);
}

// Sets up the notifier, table hash, rules, netlink lookup and proc files in that order; a failure
// undoes the finished steps. Tables are not made here but on demand by fib_new_table.
static int fib_net_init(struct net *net)
{
	int error;

	net->ipv4.fib_num_tclassid_users = 0;
	error = fib4_notifier_init(net);
	if (error < 0)
		return error;
	net->ipv4.sysctl_fib_multipath_hash_fields = 7;

	net->ipv4.fib_table_hash =
		(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->ipv4.fib_table_hash) {
		fib4_notifier_exit(net);
		return -ENOMEM;
	}
	error = fib4_rules_init(net);
	if (error < 0) {
		kfree(net->ipv4.fib_table_hash);
		net->ipv4.fib_table_hash = nullptr;
		fib4_notifier_exit(net);
		return error;
	}
	error = nl_fib_lookup_init(net);
	if (error < 0)
		goto out_nlfl;
	error = fib_proc_init(net);
	if (error < 0)
		goto out_proc;
	return 0;

// From here each label undoes one step and falls into the next. ip_fib_net_exit takes down rules,
// hash and notifier together, and asserts that rtnl_mutex is held.
out_proc:
	nl_fib_lookup_exit(net);
out_nlfl:
	rtnl_lock();
	ip_fib_net_exit(net);
	rtnl_unlock();
	return error;
}

static void fib_net_exit(struct net *net)
{
	fib_proc_exit(net);
	nl_fib_lookup_exit(net);
}

// Runs after fib_net_exit has been called for the whole list, so no proc file or netlink lookup
// can reach the tables. One lock hold serves all dying namespaces.
static void fib_net_exit_batch(struct list_head *net_list)
{
	struct net *net;

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_list)
		ip_fib_net_exit(net);
	rtnl_unlock();
}

static struct pernet_operations fib_net_ops = {
	.init = fib_net_init,
	.exit = fib_net_exit,
	.exit_batch = fib_net_exit_batch,
};

extern "C" {

void ip_fib_init(void)
{
	// Must come first: the trie code has to be ready before a namespace or notifier can create a
	// table.
	fib_trie_init();
	register_pernet_subsys(&fib_net_ops);
	// Registered after the namespace setup, since the events handled here add routes and need the
	// table hash.
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
	rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, 0);
	rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, 0);
	// Only the dump side of RTM_GETROUTE is registered here. The flags let inet_dump_fib run
	// without rtnl_mutex and send the end of the dump as a message of its own.
	rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib,
		      RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE);
}

} // extern "C"
