// In-kernel tests of the routing tables on real devices: the routes an
// address brings (local, broadcast, prefix) and takes away again, a
// device going down marking and flushing its routes, carrier loss and
// return, a gateway resolved through the tables, a weighted multipath
// route spreading flows over its paths, reverse-path source checks, and
// what FIB listeners hear.
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/neighbour.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sch_generic.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

#include "../fib_trie_internal.h"

#include "ipv4_test_dev.h"

namespace fib_ktest {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct name_attr {
	struct nlattr h;
	char name[IFNAMSIZ];
};

/* One end of a fresh netkit pair (layer 3, no ARP), brought up. */
struct net_device *make_dev(const char *name)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct name_attr ifname = {};
	const struct rtnl_link_ops *ops;
	struct net_device *dev = nullptr;

	ifname.h.nla_len = NLA_HDRLEN + IFNAMSIZ;
	ifname.h.nla_type = IFLA_IFNAME;
	strscpy(ifname.name, name, IFNAMSIZ);
	tb[IFLA_IFNAME] = &ifname.h;

	rtnl_lock();
	ops = rtnl_link_ops_get("netkit");
	if (ops) {
		dev = rtnl_create_link(&init_net, name, NET_NAME_USER, ops, tb, nullptr);
		if (IS_ERR(dev)) {
			dev = nullptr;
		} else if (ops->newlink(&init_net, dev, tb, nullptr, nullptr)) {
			free_netdev(dev);
			dev = nullptr;
		} else {
			rtnl_configure_link(dev, nullptr, 0, nullptr);
			struct net_device *peer = netkit_peer_dev(dev);
			dev_change_flags(peer, peer->flags | IFF_UP, nullptr);
			dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
		}
	}
	rtnl_unlock();
	return dev;
}

void delete_dev(struct net_device *dev)
{
	LIST_HEAD(kill);

	rtnl_lock();
	dev->rtnl_link_ops->dellink(dev, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

int set_up(struct net_device *dev, bool up)
{
	rtnl_lock();
	int err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
	rtnl_unlock();
	return err;
}

int add_addr(struct net_device *dev, __be32 local, int plen, __be32 brd)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa = in_dev ? inet_alloc_ifa(in_dev) : nullptr;
	int err = -ENOMEM;

	if (ifa) {
		ifa->ifa_local = ifa->ifa_address = local;
		ifa->ifa_prefixlen = (unsigned char)plen;
		ifa->ifa_mask = inet_make_mask(plen);
		ifa->ifa_broadcast = brd;
		ifa->ifa_scope = RT_SCOPE_UNIVERSE;
		strscpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		err = inet_insert_ifa(ifa);
	}
	rtnl_unlock();
	return err;
}

void del_addr(struct net_device *dev, __be32 local)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr __rcu **ifap = &in_dev->ifa_list;
	struct in_ifaddr *ifa;

	while ((ifa = rtnl_dereference(*ifap)) != nullptr) {
		if (ifa->ifa_local == local) {
			inet_del_ifa(in_dev, ifap, 1);
			break;
		}
		ifap = &ifa->ifa_next;
	}
	rtnl_unlock();
}

/* The alias of table tb_id for dst/plen in net's tables, or none. */
struct fib_alias *find_route(struct net *net, u32 tb_id, __be32 dst, int plen)
{
	struct fib_table *tb = fib_get_table(net, tb_id);
	struct fib_alias *fa;

	if (!tb)
		return nullptr;
	/* Stable under rtnl_mutex; the walk itself reads as readers do. */
	rcu_read_lock();
	struct key_vector *tp = fib_trie_root(tb);
	struct key_vector *l = leaf_walk_rcu(&tp, ntohl(dst));
	struct fib_alias *found = nullptr;
	if (l && l->key == ntohl(dst)) {
		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			if (fa->tb_id == tb_id && fa->fa_slen == 32 - plen) {
				found = fa;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

/* Each expected route: table, destination/length, type, scope. */
struct want_route {
	u32 table;
	__be32 dst;
	int plen;
	u8 type;
	u8 scope;
};

template <size_t N>
void expect_routes(struct ktest *t, const struct want_route (&want)[N], bool present, __be32 prefsrc,
		   struct net_device *dev)
{
	rtnl_lock();
	for (const auto &w : want) {
		struct fib_alias *fa = find_route(&init_net, w.table, w.dst, w.plen);

		KTEST_EXPECT_EQ(t, fa != nullptr, present);
		if (!fa || !present)
			continue;
		KTEST_EXPECT_EQ(t, fa->fa_type, w.type);
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_scope, w.scope);
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_protocol, RTPROT_KERNEL);
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_prefsrc, prefsrc);
		KTEST_EXPECT(t, fa->fa_info->fib_nh[0].fib_nh_dev == dev);
	}
	rtnl_unlock();
}

int lookup(__be32 daddr, __be32 saddr, struct fib_result *res)
{
	struct flowi4 fl4;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	return fib_lookup(&init_net, &fl4, res, 0);
}

} // namespace

KTEST(fib, address_brings_and_takes_its_routes)
{
	struct net_device *dev = make_dev("fibk0");
	KTEST_ASSERT(t, dev != nullptr);

	const struct want_route routes[] = {
		{RT_TABLE_LOCAL, ip(192, 168, 1, 10), 32, RTN_LOCAL, RT_SCOPE_HOST},
		{RT_TABLE_LOCAL, ip(192, 168, 1, 255), 32, RTN_BROADCAST, RT_SCOPE_LINK},
		{RT_TABLE_MAIN, ip(192, 168, 1, 0), 24, RTN_UNICAST, RT_SCOPE_LINK},
	};
	KTEST_ASSERT_EQ(t, add_addr(dev, ip(192, 168, 1, 10), 24, ip(192, 168, 1, 255)), 0);
	expect_routes(t, routes, true, ip(192, 168, 1, 10), dev);

	/* The routes answer lookups: the prefix through the device, the
	 * address itself as local. */
	struct fib_result res;
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, lookup(ip(192, 168, 1, 77), 0, &res), 0);
	KTEST_EXPECT_EQ(t, res.type, RTN_UNICAST);
	KTEST_EXPECT_EQ(t, res.prefixlen, 24);
	KTEST_EXPECT(t, res.nhc->nhc_dev == dev);
	KTEST_EXPECT_EQ(t, lookup(ip(192, 168, 1, 10), 0, &res), 0);
	KTEST_EXPECT_EQ(t, res.type, RTN_LOCAL);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, ip(192, 168, 1, 10)), RTN_LOCAL);
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, ip(192, 168, 1, 255)), RTN_BROADCAST);
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, ip(192, 168, 1, 77)), RTN_UNICAST);

	/* A secondary sharing the broadcast address keeps it when the
	 * primary goes and it is promoted; a /32 brings only its local
	 * route. */
	rtnl_lock();
	IPV4_DEVCONF(__in_dev_get_rtnl(dev)->cnf, PROMOTE_SECONDARIES) = 1;
	rtnl_unlock();
	KTEST_ASSERT_EQ(t, add_addr(dev, ip(192, 168, 1, 11), 24, ip(192, 168, 1, 255)), 0);
	KTEST_ASSERT_EQ(t, add_addr(dev, ip(10, 9, 9, 9), 32, 0), 0);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(10, 9, 9, 9), 32) != nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(10, 9, 9, 9), 32) == nullptr);
	rtnl_unlock();

	del_addr(dev, ip(10, 9, 9, 9));
	del_addr(dev, ip(192, 168, 1, 10));
	/* The secondary was promoted: its routes now stand, the deleted
	 * address's local route is gone, the broadcast route stays. */
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(10, 9, 9, 9), 32) == nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(192, 168, 1, 10), 32) == nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(192, 168, 1, 11), 32) != nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(192, 168, 1, 255), 32) != nullptr);
	/* The prefix route now names the promoted address as its source. */
	struct fib_alias *prefix = find_route(&init_net, RT_TABLE_MAIN, ip(192, 168, 1, 0), 24);
	KTEST_EXPECT(t, prefix != nullptr);
	if (prefix)
		KTEST_EXPECT_EQ(t, prefix->fa_info->fib_prefsrc, ip(192, 168, 1, 11));
	rtnl_unlock();

	del_addr(dev, ip(192, 168, 1, 11));
	expect_routes(t, routes, false, 0, dev);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(192, 168, 1, 11), 32) == nullptr);
	rtnl_unlock();
	delete_dev(dev);
}

/* A driver's hardware report reaches only the alias it names exactly,
 * is stored when it changes something, and under setting 2 a change of
 * the failed state alone is what gets stored and announced. */
KTEST(fib, hardware_reports_mark_the_matching_route)
{
	struct net_device *dev = make_dev("fibhw0");
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(dev, ip(192, 168, 7, 1), 24, ip(192, 168, 7, 255)), 0);

	rtnl_lock();
	struct fib_alias *fa = find_route(&init_net, RT_TABLE_MAIN, ip(192, 168, 7, 0), 24);
	KTEST_EXPECT(t, fa != nullptr);
	u8 saved = init_net.ipv4.sysctl_fib_notify_on_flag_change;
	if (fa) {
		struct fib_rt_info fri = {};
		fri.fi = fa->fa_info;
		fri.tb_id = RT_TABLE_MAIN;
		fri.dst = ip(192, 168, 7, 0);
		fri.dst_len = 24;
		fri.dscp = fa->fa_dscp;
		fri.type = fa->fa_type;

		/* Another prefix length or type names no route. */
		struct fib_rt_info other = fri;
		other.dst_len = 25;
		other.offload = 1;
		fib_alias_hw_flags_set(&init_net, &other);
		other = fri;
		other.type = RTN_BLACKHOLE;
		other.offload = 1;
		fib_alias_hw_flags_set(&init_net, &other);
		KTEST_EXPECT_EQ(t, fa->offload, 0);

		const struct {
			u8 setting, offload, trap, failed;
			u8 want_offload, want_trap, want_failed;
		} cases[] = {
			{0, 1, 0, 0, 1, 0, 0}, {0, 1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0, 0},
			{1, 1, 0, 1, 1, 0, 1}, {2, 0, 1, 1, 0, 1, 1}, {2, 0, 0, 0, 0, 0, 0},
		};
		for (auto &c : cases) {
			init_net.ipv4.sysctl_fib_notify_on_flag_change = c.setting;
			fri.offload = c.offload;
			fri.trap = c.trap;
			fri.offload_failed = c.failed;
			fib_alias_hw_flags_set(&init_net, &fri);
			KTEST_EXPECT_EQ(t, fa->offload, c.want_offload);
			KTEST_EXPECT_EQ(t, fa->trap, c.want_trap);
			KTEST_EXPECT_EQ(t, fa->offload_failed, c.want_failed);
		}
	}
	init_net.ipv4.sysctl_fib_notify_on_flag_change = saved;
	rtnl_unlock();
	del_addr(dev, ip(192, 168, 7, 1));
	delete_dev(dev);
}

KTEST(fib, device_down_flushes_and_up_restores)
{
	struct net_device *dev = make_dev("fibk1");
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(dev, ip(172, 16, 5, 1), 24, 0), 0);

	/* A gateway route resolved through the prefix route. */
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = ip(10, 77, 0, 0);
	cfg.fc_dst_len = 16;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_gw_family = AF_INET;
	cfg.fc_gw4 = ip(172, 16, 5, 254);
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	rtnl_lock();
	struct fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
	/* A gateway no route reaches is refused. */
	struct fib_config bad = cfg;
	bad.fc_dst = ip(10, 78, 0, 0);
	bad.fc_gw4 = ip(203, 0, 113, 1);
	struct netlink_ext_ack extack = {};
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, tb, &bad, &extack), -ENETUNREACH);
	KTEST_EXPECT(t, extack._msg && !strcmp(extack._msg, "Nexthop has invalid gateway"));
	rtnl_unlock();

	struct fib_result res;
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, lookup(ip(10, 77, 1, 2), 0, &res), 0);
	KTEST_EXPECT_EQ(t, res.nhc->nhc_gw.ipv4, ip(172, 16, 5, 254));
	KTEST_EXPECT_EQ(t, res.nhc->nhc_scope, RT_SCOPE_LINK);
	KTEST_EXPECT_EQ(t, fib_result_prefsrc(&init_net, &res), ip(172, 16, 5, 1));
	rcu_read_unlock();

	/* Carrier loss marks the routes link-down only; its return clears
	 * that. */
	rtnl_lock();
	netif_carrier_off(dev);
	fib_sync_down_dev(dev, NETDEV_CHANGE, false);
	struct fib_alias *fa = find_route(&init_net, RT_TABLE_MAIN, ip(10, 77, 0, 0), 16);
	KTEST_EXPECT(t, fa != nullptr);
	if (fa) {
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_nh[0].fib_nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN),
				RTNH_F_LINKDOWN);
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_LINKDOWN);
	}
	netif_carrier_on(dev);
	fib_sync_up(dev, RTNH_F_LINKDOWN);
	if (fa)
		KTEST_EXPECT_EQ(t, fa->fa_info->fib_nh[0].fib_nh_flags & RTNH_F_LINKDOWN, 0);
	rtnl_unlock();

	/* Down: every route through the device dies and is flushed. */
	KTEST_ASSERT_EQ(t, set_up(dev, false), 0);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(10, 77, 0, 0), 16) == nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(172, 16, 5, 0), 24) == nullptr);
	rtnl_unlock();
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, lookup(ip(10, 77, 1, 2), 0, &res), -ENETUNREACH);
	rcu_read_unlock();

	/* Up again: the address's routes come back; the gateway route was
	 * the administrator's and stays gone. */
	KTEST_ASSERT_EQ(t, set_up(dev, true), 0);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(172, 16, 5, 0), 24) != nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(172, 16, 5, 1), 32) != nullptr);
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(10, 77, 0, 0), 16) == nullptr);
	rtnl_unlock();
	delete_dev(dev);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_LOCAL, ip(172, 16, 5, 1), 32) == nullptr);
	rtnl_unlock();
}

namespace {

/* A multipath array of two gateways with their weights. */
struct mp2 {
	struct {
		struct rtnexthop nh;
		struct nlattr gw_h;
		__be32 gw;
	} e[2];
};

void fill_mp(struct mp2 *mp, struct net_device *a, __be32 gwa, int wa, struct net_device *b, __be32 gwb, int wb)
{
	memset(mp, 0, sizeof(*mp));
	struct net_device *devs[2] = {a, b};
	__be32 gws[2] = {gwa, gwb};
	int ws[2] = {wa, wb};
	for (int i = 0; i < 2; i++) {
		mp->e[i].nh.rtnh_len = sizeof(mp->e[i]);
		mp->e[i].nh.rtnh_hops = (unsigned char)(ws[i] - 1);
		mp->e[i].nh.rtnh_ifindex = devs[i]->ifindex;
		mp->e[i].gw_h.nla_len = NLA_HDRLEN + 4;
		mp->e[i].gw_h.nla_type = RTA_GATEWAY;
		mp->e[i].gw = gws[i];
	}
}

/* A static multipath /16 to dst in the main table. */
int insert_mp(__be32 dst, struct mp2 *mp)
{
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = dst;
	cfg.fc_dst_len = 16;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_mp = &mp->e[0].nh;
	cfg.fc_mp_len = sizeof(*mp);
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	rtnl_lock();
	int err = fib_table_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr);
	rtnl_unlock();
	return err;
}

} // namespace

KTEST(fib, multipath_spreads_by_weight)
{
	struct net_device *a = make_dev("fibk2");
	struct net_device *b = make_dev("fibk3");
	KTEST_ASSERT(t, a != nullptr && b != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 31, 1, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(b, ip(10, 31, 2, 1), 24, 0), 0);

	struct mp2 mp;
	fill_mp(&mp, a, ip(10, 31, 1, 2), 1, b, ip(10, 31, 2, 2), 3);
	KTEST_EXPECT_EQ(t, insert_mp(ip(10, 88, 0, 0), &mp), 0);
	rtnl_lock();
	struct fib_alias *fa = find_route(&init_net, RT_TABLE_MAIN, ip(10, 88, 0, 0), 16);
	rtnl_unlock();
	KTEST_ASSERT(t, fa != nullptr);
	struct fib_info *fi = fa->fa_info;
	KTEST_ASSERT_EQ(t, fi->fib_nhs, 2);
	/* Weights 1 and 3 split the 31-bit hash space a quarter and three
	 * quarters. */
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[0].fib_nh_upper_bound), 0x1FFFFFFF);
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[1].fib_nh_upper_bound), 0x7FFFFFFF);

	/* Flows over many sources and destinations: both paths are used,
	 * about in proportion. */
	int on_a = 0, on_b = 0, other = 0;
	for (int i = 0; i < 400; i++) {
		struct fib_result res;
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = ip(10, 88, (u8)(i / 7), (u8)(i * 13));
		fl4.saddr = ip(10, 31, 1, (u8)(i % 250 + 1));
		rcu_read_lock();
		if (fib_lookup(&init_net, &fl4, &res, 0) == 0) {
			fib_select_path(&init_net, &res, &fl4, nullptr);
			if (res.nhc->nhc_dev == a)
				on_a++;
			else if (res.nhc->nhc_dev == b)
				on_b++;
			else
				other++;
		} else {
			other++;
		}
		rcu_read_unlock();
	}
	KTEST_EXPECT_EQ(t, other, 0);
	KTEST_EXPECT(t, on_a >= 50 && on_a <= 150);
	KTEST_EXPECT(t, on_b >= 250 && on_b <= 350);

	/* A flow naming its output device keeps the lookup's own choice. */
	struct fib_result res;
	struct flowi4 fl4;
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = ip(10, 88, 1, 1);
	fl4.flowi4_oif = b->ifindex;
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, fib_lookup(&init_net, &fl4, &res, 0), 0);
	fib_select_path(&init_net, &res, &fl4, nullptr);
	KTEST_EXPECT(t, res.nhc->nhc_dev == b);
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 31, 2, 1));
	rcu_read_unlock();

	/* One path's device down: that path gets bound -1 and every flow
	 * takes the other; the route itself lives on. */
	KTEST_ASSERT_EQ(t, set_up(a, false), 0);
	rtnl_lock();
	fa = find_route(&init_net, RT_TABLE_MAIN, ip(10, 88, 0, 0), 16);
	rtnl_unlock();
	KTEST_ASSERT(t, fa != nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&fa->fa_info->fib_nh[0].fib_nh_upper_bound), -1);
	for (int i = 0; i < 50; i++) {
		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = ip(10, 88, 3, (u8)i);
		fl4.saddr = ip(10, 31, 2, (u8)(i + 1));
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_lookup(&init_net, &fl4, &res, 0), 0);
		fib_select_path(&init_net, &res, &fl4, nullptr);
		KTEST_EXPECT(t, res.nhc->nhc_dev == b);
		rcu_read_unlock();
	}

	delete_dev(a);
	delete_dev(b);
	rtnl_lock();
	KTEST_EXPECT(t, find_route(&init_net, RT_TABLE_MAIN, ip(10, 88, 0, 0), 16) == nullptr);
	rtnl_unlock();
}


namespace {

using ipv4_test_dev::set_neigh;

/* Which device each of 64 flows to 10.89.0.0/16 leaves by. */
void count_paths(struct net_device *a, struct net_device *b, int *on_a, int *on_b)
{
	*on_a = *on_b = 0;
	for (int i = 0; i < 64; i++) {
		struct fib_result res;
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = ip(10, 89, (u8)(i / 5), (u8)(i * 11));
		fl4.saddr = ip(10, 32, 1, (u8)(i + 1));
		rcu_read_lock();
		if (fib_lookup(&init_net, &fl4, &res, 0) == 0) {
			fib_select_path(&init_net, &res, &fl4, nullptr);
			if (res.nhc->nhc_dev == a)
				(*on_a)++;
			else if (res.nhc->nhc_dev == b)
				(*on_b)++;
		}
		rcu_read_unlock();
	}
}

} // namespace

/* With neighbour checking on, a path whose gateway is known to be
 * unreachable takes no flows; with both failed, the hash's own choice
 * stands. A device going down forgets its neighbours. */
KTEST(fib, multipath_avoids_failed_neighbours)
{
	struct net_device *a = make_dev("fibk8");
	struct net_device *b = make_dev("fibk9");
	KTEST_ASSERT(t, a != nullptr && b != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 32, 1, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(b, ip(10, 32, 2, 1), 24, 0), 0);

	struct mp2 mp;
	fill_mp(&mp, a, ip(10, 32, 1, 2), 1, b, ip(10, 32, 2, 2), 1);
	KTEST_EXPECT_EQ(t, insert_mp(ip(10, 89, 0, 0), &mp), 0);

	u8 saved = init_net.ipv4.sysctl_fib_multipath_use_neigh;
	init_net.ipv4.sysctl_fib_multipath_use_neigh = 1;
	int on_a, on_b;

	/* No entries: both paths count as good. */
	count_paths(a, b, &on_a, &on_b);
	KTEST_EXPECT(t, on_a > 0 && on_b > 0);
	KTEST_EXPECT_EQ(t, on_a + on_b, 64);

	/* A's gateway failed: every flow goes by b. */
	KTEST_ASSERT(t, set_neigh(a, ip(10, 32, 1, 2), NUD_FAILED));
	KTEST_ASSERT(t, set_neigh(b, ip(10, 32, 2, 2), NUD_REACHABLE));
	count_paths(a, b, &on_a, &on_b);
	KTEST_EXPECT_EQ(t, on_a, 0);
	KTEST_EXPECT_EQ(t, on_b, 64);

	/* Stale is still good; with both failed the lookup's first path
	 * stands. */
	KTEST_ASSERT(t, set_neigh(a, ip(10, 32, 1, 2), NUD_STALE));
	count_paths(a, b, &on_a, &on_b);
	KTEST_EXPECT(t, on_a > 0 && on_b > 0);
	KTEST_ASSERT(t, set_neigh(a, ip(10, 32, 1, 2), NUD_FAILED));
	KTEST_ASSERT(t, set_neigh(b, ip(10, 32, 2, 2), NUD_FAILED));
	count_paths(a, b, &on_a, &on_b);
	KTEST_EXPECT_EQ(t, on_a, 64);
	KTEST_EXPECT_EQ(t, on_b, 0);

	/* Checking off: a failed gateway is used like any other. */
	init_net.ipv4.sysctl_fib_multipath_use_neigh = 0;
	KTEST_ASSERT(t, set_neigh(b, ip(10, 32, 2, 2), NUD_REACHABLE));
	count_paths(a, b, &on_a, &on_b);
	KTEST_EXPECT(t, on_a > 0);
	init_net.ipv4.sysctl_fib_multipath_use_neigh = saved;

	/* Down forgets the device's entries. */
	KTEST_ASSERT_EQ(t, set_up(a, false), 0);
	__be32 gw = ip(10, 32, 1, 2);
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw, a);
	KTEST_EXPECT(t, n == nullptr);
	if (n)
		neigh_release(n);

	delete_dev(a);
	delete_dev(b);
}

/* An address whose broadcast becomes a route no longer resolves to a
 * station: an entry still trying to resolve it leaves the table; a valid
 * one (learnt or set by an administrator) stays unless forced out. */
KTEST(fib, broadcast_route_invalidates_its_neighbour)
{
	struct net_device *a = make_dev("fibk10");
	KTEST_ASSERT(t, a != nullptr);
	KTEST_ASSERT(t, set_neigh(a, ip(10, 33, 1, 255), NUD_FAILED));
	KTEST_ASSERT(t, set_neigh(a, ip(10, 33, 2, 255), NUD_PERMANENT));
	KTEST_ASSERT(t, set_neigh(a, ip(10, 33, 3, 255), NUD_REACHABLE));
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 33, 1, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 33, 2, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 33, 3, 1), 24, 0), 0);

	struct {
		__be32 addr;
		u8 want; // 0: no entry left
	} cases[] = {{ip(10, 33, 1, 255), 0}, {ip(10, 33, 2, 255), NUD_PERMANENT}, {ip(10, 33, 3, 255), NUD_REACHABLE}};
	for (auto &c : cases) {
		struct neighbour *n = neigh_lookup(&arp_tbl, &c.addr, a);
		KTEST_EXPECT_EQ(t, n ? READ_ONCE(n->nud_state) : 0, c.want);
		if (n)
			neigh_release(n);
	}
	KTEST_EXPECT_EQ(t, arp_invalidate(a, ip(10, 33, 2, 255), true), 0);
	__be32 perm = ip(10, 33, 2, 255);
	struct neighbour *n = neigh_lookup(&arp_tbl, &perm, a);
	KTEST_EXPECT(t, n == nullptr);
	if (n)
		neigh_release(n);
	KTEST_EXPECT_EQ(t, arp_invalidate(a, ip(10, 33, 4, 255), false), -ENXIO);
	delete_dev(a);
}

} // namespace fib_ktest

namespace fib_ktest {

/* A reply's source is what the tables would pick to reach the sender:
 * a route's preferred source beats the device's primary address, and a
 * sender without an address gets a link-scope one. */
KTEST(fib, reply_source_follows_the_route_back)
{
	struct net_device *a = make_dev("fibk11");
	KTEST_ASSERT(t, a != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 42, 1, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 42, 1, 77), 24, 0), 0);

	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = ip(10, 43, 0, 0);
	cfg.fc_dst_len = 16;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_scope = RT_SCOPE_LINK;
	cfg.fc_oif = a->ifindex;
	cfg.fc_prefsrc = ip(10, 42, 1, 77);
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), 0);
	rtnl_unlock();

	const struct {
		__be32 saddr;
		__be32 want;
	} cases[] = {
		{ip(10, 43, 5, 5), ip(10, 42, 1, 77)},
		{ip(10, 42, 1, 9), ip(10, 42, 1, 1)},
		{0, ip(10, 42, 1, 1)},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reset_network_header(skb);
		struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = IPPROTO_ICMP;
		iph->saddr = c.saddr;
		iph->daddr = ip(10, 42, 1, 1);
		skb->dev = a;
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_compute_spec_dst(skb), c.want);
		rcu_read_unlock();
		kfree_skb(skb);
	}
	delete_dev(a);
}

KTEST(fib, validate_source_by_reverse_path)
{
	struct net_device *a = make_dev("fibk4");
	struct net_device *b = make_dev("fibk5");
	KTEST_ASSERT(t, a != nullptr && b != nullptr);
	KTEST_ASSERT_EQ(t, add_addr(a, ip(10, 41, 1, 1), 24, 0), 0);
	KTEST_ASSERT_EQ(t, add_addr(b, ip(10, 41, 2, 1), 24, 0), 0);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);

	struct in_device *idev_b = __in_dev_get_rtnl(b);
	int saved_all = IPV4_DEVCONF_ALL(&init_net, RP_FILTER);
	IPV4_DEVCONF_ALL(&init_net, RP_FILTER) = 0;
	/* A source whose route leaves through a, arriving on b; a source
	 * reached through b itself; one of the host's own addresses; a source
	 * no route reaches. */
	const struct {
		int rp_filter;
		__be32 src;
		int want;
	} cases[] = {
		{1, ip(10, 41, 1, 5), -EXDEV},	{2, ip(10, 41, 1, 5), 0},  {0, ip(10, 41, 1, 5), 0},
		{1, ip(10, 41, 2, 5), 1},	{2, ip(10, 41, 2, 5), 1},  {0, ip(10, 41, 1, 1), -EINVAL},
		{0, ip(203, 0, 113, 9), 0},	{1, ip(203, 0, 113, 9), -EXDEV},
	};
	for (const auto &c : cases) {
		u32 itag = 0xdead;

		IPV4_DEVCONF(idev_b->cnf, RP_FILTER) = c.rp_filter;
		rcu_read_lock();
		int got = fib_validate_source(skb, c.src, ip(10, 41, 2, 1), 0, 0, b, idev_b, &itag);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, got, c.want);
		if (got >= 0)
			KTEST_EXPECT_EQ(t, itag, 0u);
	}
	/* accept_local lets the host's own address through. */
	IPV4_DEVCONF(idev_b->cnf, RP_FILTER) = 0;
	IPV4_DEVCONF(idev_b->cnf, ACCEPT_LOCAL) = 1;
	u32 itag;
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, fib_validate_source(skb, ip(10, 41, 1, 1), ip(10, 41, 2, 1), 0, 0, b, idev_b, &itag), 0);
	rcu_read_unlock();
	IPV4_DEVCONF(idev_b->cnf, ACCEPT_LOCAL) = 0;
	IPV4_DEVCONF_ALL(&init_net, RP_FILTER) = saved_all;

	/* Address types as the tables see them. */
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 41, 1, 1)), RTN_LOCAL);
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, htonl(0xFFFFFFFF)), RTN_BROADCAST);
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, 0), RTN_BROADCAST);
	KTEST_EXPECT_EQ(t, inet_addr_type(&init_net, ip(239, 1, 1, 1)), RTN_MULTICAST);
	KTEST_EXPECT_EQ(t, inet_dev_addr_type(&init_net, b, ip(10, 41, 1, 1)), RTN_UNICAST);
	KTEST_EXPECT_EQ(t, inet_dev_addr_type(&init_net, a, ip(10, 41, 1, 1)), RTN_LOCAL);

	kfree_skb(skb);
	delete_dev(a);
	delete_dev(b);
}

} // namespace fib_ktest

namespace fib_ktest {

namespace {

/* What an IPv4 FIB listener heard, in order. */
struct heard {
	unsigned long event;
	u32 dst;
	int dst_len;
	u32 tb_id;
	u32 priority;
};

struct listener {
	struct notifier_block nb;
	struct heard ev[32];
	int n;
	int refuse; // an error to give on route events
};
struct listener lis;

int hear(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *info = static_cast<struct fib_notifier_info *>(ptr);
	if (info->family != AF_INET)
		return NOTIFY_DONE;
	if (event != FIB_EVENT_ENTRY_REPLACE && event != FIB_EVENT_ENTRY_DEL)
		return NOTIFY_DONE;
	auto *e = container_of(info, struct fib_entry_notifier_info, info);
	if (lis.n < 32)
		lis.ev[lis.n++] = {event, e->dst, e->dst_len, e->tb_id, e->fi->fib_priority};
	return lis.refuse ? notifier_from_errno(lis.refuse) : NOTIFY_DONE;
}

void flush_listener(struct notifier_block *) {}

int route_op(struct net *net, int cmd, __be32 dst, int plen, u32 prio)
{
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_type = RTN_LOCAL;
	cfg.fc_scope = cmd == RTM_NEWROUTE ? RT_SCOPE_HOST : RT_SCOPE_NOWHERE;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_priority = prio;
	cfg.fc_oif = cmd == RTM_NEWROUTE ? net->loopback_dev->ifindex : 0;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;
	rtnl_lock();
	struct fib_table *tb = fib_new_table(net, RT_TABLE_MAIN);
	int err = cmd == RTM_NEWROUTE ? fib_table_insert(net, tb, &cfg, nullptr) : fib_table_delete(net, tb, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

} // namespace

KTEST(fib, listeners_hear_the_first_route_of_a_prefix)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(net->loopback_dev, nullptr), 0);
	rtnl_unlock();

	/* Joining replays what is there: loopback's three routes, reported
	 * once each as the local table's although it shares main's trie. */
	memset(&lis, 0, sizeof(lis));
	lis.nb.notifier_call = hear;
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &lis.nb, flush_listener, nullptr), 0);
	KTEST_EXPECT_EQ(t, lis.n, 3);
	for (int i = 0; i < lis.n; i++) {
		KTEST_EXPECT_EQ(t, lis.ev[i].event, FIB_EVENT_ENTRY_REPLACE);
		KTEST_EXPECT_EQ(t, lis.ev[i].tb_id, (u32)RT_TABLE_LOCAL);
	}
	lis.n = 0;

	const __be32 dst = ip(10, 0, 0, 0);
	KTEST_EXPECT_EQ(t, route_op(net, RTM_NEWROUTE, dst, 8, 10), 0);
	KTEST_EXPECT_EQ(t, route_op(net, RTM_NEWROUTE, dst, 8, 20), 0);
	KTEST_EXPECT_EQ(t, route_op(net, RTM_DELROUTE, dst, 8, 10), 0);
	KTEST_EXPECT_EQ(t, route_op(net, RTM_DELROUTE, dst, 8, 20), 0);
	/* Metric 10 reported; metric 20 behind it silent; deleting 10
	 * reports 20 in its place; deleting 20 reports the prefix gone. */
	const struct heard want[] = {
		{FIB_EVENT_ENTRY_REPLACE, 0x0A000000, 8, RT_TABLE_MAIN, 10},
		{FIB_EVENT_ENTRY_REPLACE, 0x0A000000, 8, RT_TABLE_MAIN, 20},
		{FIB_EVENT_ENTRY_DEL, 0x0A000000, 8, RT_TABLE_MAIN, 20},
	};
	KTEST_EXPECT_EQ(t, lis.n, 3);
	for (int i = 0; i < 3 && i < lis.n; i++) {
		KTEST_EXPECT_EQ(t, lis.ev[i].event, want[i].event);
		KTEST_EXPECT_EQ(t, lis.ev[i].dst, want[i].dst);
		KTEST_EXPECT_EQ(t, lis.ev[i].dst_len, want[i].dst_len);
		KTEST_EXPECT_EQ(t, lis.ev[i].tb_id, want[i].tb_id);
		KTEST_EXPECT_EQ(t, lis.ev[i].priority, want[i].priority);
	}

	/* A refusing listener makes the insert fail and leaves nothing. */
	lis.refuse = -EPERM;
	KTEST_EXPECT_EQ(t, route_op(net, RTM_NEWROUTE, dst, 8, 10), -EPERM);
	lis.refuse = 0;
	KTEST_EXPECT_EQ(t, route_op(net, RTM_DELROUTE, dst, 8, 10), -ESRCH);

	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &lis.nb), 0);
	put_net(net);
}

} // namespace fib_ktest
