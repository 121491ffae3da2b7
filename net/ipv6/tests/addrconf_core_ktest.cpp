// Device records and addresses on netkit pairs and the loopback device
// of a fresh namespace: which devices get a record and what it starts
// with, the multicast route, the settings files and their fan-out from
// "all", prefix routes on address deletion, and /proc/net/if_inet6.
#include <korvu/addrconf.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/l3mdev.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/proc_fs.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>

#include "../addrconf_internal.h"

namespace addrconf_core_ktest {

namespace {

struct in6_addr a6(u16 w0, u16 w1, u16 w7)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(w0 >> 8);
	a.s6_addr[1] = (u8)w0;
	a.s6_addr[2] = (u8)(w1 >> 8);
	a.s6_addr[3] = (u8)w1;
	a.s6_addr[14] = (u8)(w7 >> 8);
	a.s6_addr[15] = (u8)w7;
	return a;
}

struct Ns {
	struct net *net = nullptr;
	struct net_device *a = nullptr, *b = nullptr;
};

/* A namespace with a netkit pair of the given MTU (0: the default),
 * both ends up. */
bool setup(Ns *ns, u32 mtu = 0)
{
	ns->net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	if (IS_ERR(ns->net)) {
		ns->net = nullptr;
		return false;
	}
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct {
		struct nlattr nla;
		u32 mtu;
	} mtu_attr = {{sizeof(mtu_attr), IFLA_MTU}, mtu};
	if (mtu)
		tb[IFLA_MTU] = &mtu_attr.nla;
	rtnl_lock();
	const struct rtnl_link_ops *ops = rtnl_link_ops_get("netkit");
	if (ops) {
		struct net_device *dev = rtnl_create_link(ns->net, "nk%d", NET_NAME_ENUM, ops, tb, nullptr);
		if (!IS_ERR(dev) && !ops->newlink(ns->net, dev, tb, nullptr, nullptr)) {
			rtnl_configure_link(dev, nullptr, 0, nullptr);
			dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
			ns->a = dev;
			ns->b = netkit_peer_dev(dev);
			if (ns->b)
				dev_change_flags(ns->b, ns->b->flags | IFF_UP, nullptr);
		} else if (!IS_ERR(dev)) {
			free_netdev(dev);
		}
	}
	rtnl_unlock();
	return ns->a && ns->b;
}

void teardown(Ns *ns)
{
	if (ns->a) {
		LIST_HEAD(kill);
		rtnl_lock();
		ns->a->rtnl_link_ops->dellink(ns->a, &kill);
		unregister_netdevice_many(&kill);
		rtnl_unlock();
	}
	if (ns->net)
		put_net(ns->net);
}

/* A record made now from the namespace's "default", whatever the device
 * had before. RTNL held. */
struct inet6_dev *fresh_idev(struct net_device *dev)
{
	if (__in6_dev_get_rtnl(dev))
		addrconf_ifdown(dev, true);
	return ipv6_add_dev(dev);
}

bool joined(struct inet6_dev *idev, const struct in6_addr *group)
{
	for (struct ifmcaddr6 *mc = rtnl_dereference(idev->mc_list); mc; mc = rtnl_dereference(mc->next))
		if (ipv6_addr_equal(&mc->mca_addr, group))
			return true;
	return false;
}

/* Whether the local table has ff00::/8 through dev. */
bool has_mroute(struct net *net, struct net_device *dev)
{
	const struct in6_addr ff00 = a6(0xff00, 0, 0);
	struct fib6_table *table = net->ipv6.fib6_local_tbl;
	bool found = false;

	rcu_read_lock();
	struct fib6_node *fn = fib6_locate(&table->tb6_root, &ff00, 8, nullptr, 0, true);
	for (struct fib6_info *rt = fn ? rcu_dereference(fn->leaf) : nullptr; rt; rt = rcu_dereference(rt->fib6_next))
		if (!rt->nh && rt->fib6_nh->nh_common.nhc_dev == dev && rt->fib6_type == RTN_MULTICAST)
			found = true;
	rcu_read_unlock();
	return found;
}

struct ctl_table *conf_row(struct ipv6_devconf *cnf, const char *name)
{
	if (!cnf->sysctl_header)
		return nullptr;
	auto *table = const_cast<struct ctl_table *>(cnf->sysctl_header->ctl_table_arg);
	for (int i = 0; i < 62; i++)
		if (!strcmp(table[i].procname, name))
			return &table[i];
	return nullptr;
}

/* One write of text to the record's file. */
int conf_write_once(struct ipv6_devconf *cnf, const char *name, const char *text)
{
	struct ctl_table *row = conf_row(cnf, name);
	if (!row)
		return -ENOENT;
	char buf[64];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return row->proc_handler(row, 1, buf, &len, &pos);
}

/* A write as write(2) makes it: repeated while the lock is busy. */
int conf_write(struct ipv6_devconf *cnf, const char *name, const char *text)
{
	int err;
	while ((err = conf_write_once(cnf, name, text)) == -ERESTARTNOINTR) {
		clear_thread_flag(TIF_SIGPENDING);
		cond_resched();
	}
	return err;
}

/* A read as read(2) makes it: repeated while the lock is busy. */
int conf_read(struct ipv6_devconf *cnf, const char *name, char *out, size_t size)
{
	struct ctl_table *row = conf_row(cnf, name);
	if (!row)
		return -ENOENT;
	int err;
	size_t len;
	do {
		clear_thread_flag(TIF_SIGPENDING);
		len = size - 1;
		loff_t pos = 0;
		err = row->proc_handler(row, 0, out, &len, &pos);
		/* The holder of the lock may be waiting for this processor. */
		if (err == -ERESTARTNOINTR)
			cond_resched();
	} while (err == -ERESTARTNOINTR);
	out[err ? 0 : len] = '\0';
	return err;
}

/* The whole of the namespace's /proc/net/if_inet6, read in one go or,
 * by_one, one line per read as a reader with a tiny buffer gets it. */
void read_if_inet6(struct net *net, char *out, size_t size, bool by_one = false)
{
	struct if6_iter_state state = {};
	struct seq_file m = {};
	char *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	size_t used = 0;

	state.p.net = net;
	m.buf = buf;
	m.size = 8192;
	m.private_ = &state;
	loff_t pos = 0;
	/* A reader that never gets past an entry stops at the buffer's end. */
	while (m.count + 64 < m.size) {
		void *v = if6_seq_ops.start(&m, &pos);
		while (v && !IS_ERR(v)) {
			if6_seq_ops.show(&m, v);
			v = if6_seq_ops.next(&m, v, &pos);
			if (by_one)
				break;
		}
		if6_seq_ops.stop(&m, v);
		if (!v || !by_one)
			break;
	}
	used = m.count < size - 1 ? m.count : size - 1;
	memcpy(out, buf, used);
	out[used] = '\0';
	kfree(buf);
}

} // namespace

/* Below the IPv6 minimum MTU a device gets no record; at it, one that
 * starts from "default" and is published with its settings directory. */
KTEST(addrconf_core, record_needs_the_minimum_mtu)
{
	Ns small, ns;
	KTEST_ASSERT(t, setup(&small, 1279));
	rtnl_lock();
	KTEST_EXPECT_EQ(t, PTR_ERR(fresh_idev(small.a)), -EINVAL);
	KTEST_EXPECT(t, __in6_dev_get_rtnl(small.a) == nullptr);
	rtnl_unlock();
	teardown(&small);

	KTEST_ASSERT(t, setup(&ns, 1280));
	rtnl_lock();
	struct inet6_dev *idev = ipv6_find_idev(ns.a);
	KTEST_ASSERT(t, !IS_ERR(idev));
	KTEST_EXPECT(t, __in6_dev_get_rtnl(ns.a) == idev);
	KTEST_EXPECT_EQ(t, idev->cnf.mtu6, 1280);
	// netkit resolves no neighbours, so it runs no DAD either.
	KTEST_EXPECT_EQ(t, idev->cnf.accept_dad, (ns.a->flags & IFF_NOARP) ? -1 : 1);
	KTEST_EXPECT_EQ(t, idev->cnf.use_tempaddr, 0);
	KTEST_EXPECT_EQ(t, idev->cnf.hop_limit, 64);
	KTEST_EXPECT_EQ(t, idev->desync_factor, U32_MAX);
	KTEST_EXPECT(t, idev->cnf.sysctl_header != nullptr);
	KTEST_EXPECT(t, idev->nd_parms != nullptr);
	KTEST_EXPECT(t, joined(idev, &in6addr_linklocal_allnodes));
	KTEST_EXPECT(t, joined(idev, &in6addr_interfacelocal_allnodes));
	KTEST_EXPECT(t, !joined(idev, &in6addr_linklocal_allrouters));
	rtnl_unlock();
	teardown(&ns);
}

/* Loopback never runs DAD nor makes temporary addresses; a stable secret
 * in "default" starts new devices in stable-privacy mode; a forwarding
 * device joins all-routers only when it can do multicast. */
KTEST(addrconf_core, record_start_values_follow_device_and_default)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	rtnl_lock();
	struct inet6_dev *lo = fresh_idev(net->loopback_dev);
	KTEST_ASSERT(t, !IS_ERR(lo));
	KTEST_EXPECT_EQ(t, lo->cnf.accept_dad, -1);
	KTEST_EXPECT_EQ(t, lo->cnf.use_tempaddr, -1);
	KTEST_EXPECT_EQ(t, lo->cnf.addr_gen_mode, (u32)IN6_ADDR_GEN_MODE_EUI64);
	rtnl_unlock();

	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_dflt, "stable_secret", "2001:db8::5"), 0);
	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_dflt, "forwarding", "1"), 0);
	rtnl_lock();
	ns.b->flags &= ~IFF_MULTICAST;
	struct inet6_dev *a = fresh_idev(ns.a), *b = fresh_idev(ns.b);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT_EQ(t, a->cnf.addr_gen_mode, (u32)IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	KTEST_EXPECT_EQ(t, a->cnf.forwarding, 1);
	KTEST_EXPECT(t, joined(a, &in6addr_linklocal_allrouters));
	KTEST_EXPECT(t, !joined(b, &in6addr_linklocal_allrouters));
	KTEST_EXPECT(t, joined(b, &in6addr_linklocal_allnodes));
	rtnl_unlock();
	teardown(&ns);
}

/* The black hole gets a record at start-up, but no directory of its own
 * and no groups. */
KTEST(addrconf_core, black_hole_record_stays_out_of_sight)
{
	rtnl_lock();
	struct inet6_dev *bh = __in6_dev_get_rtnl(blackhole_netdev);
	KTEST_EXPECT(t, bh != nullptr);
	if (bh) {
		KTEST_EXPECT(t, bh->cnf.sysctl_header == nullptr);
		KTEST_EXPECT(t, rtnl_dereference(bh->mc_list) == nullptr);
		KTEST_EXPECT_EQ(t, bh->cnf.mtu6, (int)blackhole_netdev->mtu);
	}
	rtnl_unlock();
}

/* A device called "all" or "default" would shadow those directories: a
 * device with a record cannot take either name, and keeps its own. */
KTEST(addrconf_core, reserved_names_get_no_record)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	char old_name[IFNAMSIZ];
	strscpy(old_name, ns.a->name, sizeof(old_name));
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_flags(ns.a, ns.a->flags & ~IFF_UP, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_change_name(ns.a, "all"), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_change_name(ns.a, "default"), -EINVAL);
	KTEST_EXPECT(t, !strcmp(ns.a->name, old_name));
	KTEST_EXPECT(t, __in6_dev_get_rtnl(ns.a) != nullptr);
	/* Without its record it may take the name, and then gets none. */
	addrconf_ifdown(ns.a, true);
	KTEST_EXPECT_EQ(t, dev_change_name(ns.a, "all"), 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(fresh_idev(ns.a)), -EINVAL);
	KTEST_EXPECT(t, __in6_dev_get_rtnl(ns.a) == nullptr);
	KTEST_EXPECT_EQ(t, dev_change_name(ns.a, old_name), 0);
	KTEST_EXPECT(t, !IS_ERR(fresh_idev(ns.b)));
	rtnl_unlock();
	teardown(&ns);
}

/* Before addresses: the multicast route goes on ordinary devices, never
 * on loopback; a device with IPv6 off is refused. */
KTEST(addrconf_core, add_dev_routes_multicast_except_on_loopback)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	rtnl_lock();
	struct inet6_dev *idev = addrconf_add_dev(net->loopback_dev);
	KTEST_EXPECT(t, !IS_ERR(idev));
	KTEST_EXPECT(t, !has_mroute(net, net->loopback_dev));
	idev = addrconf_add_dev(ns.a);
	KTEST_ASSERT(t, !IS_ERR(idev));
	KTEST_EXPECT(t, has_mroute(net, ns.a));
	idev->cnf.disable_ipv6 = 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(addrconf_add_dev(ns.a)), -EACCES);
	KTEST_EXPECT(t, __in6_dev_get_rtnl(ns.a) == idev);
	idev->cnf.disable_ipv6 = 0;
	rtnl_unlock();
	teardown(&ns);
}

/* "all" hands forwarding and link-down routing to "default" and every
 * device; policy and "default"'s disable_ipv6 stay where written. */
KTEST(addrconf_core, all_fans_out_to_default_and_devices)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	struct ipv6_devconf *all = net->ipv6.devconf_all, *dflt = net->ipv6.devconf_dflt;
	rtnl_lock();
	struct inet6_dev *a = ipv6_find_idev(ns.a), *b = ipv6_find_idev(ns.b);
	rtnl_unlock();
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));

	KTEST_EXPECT_EQ(t, conf_write(all, "forwarding", "1"), 0);
	KTEST_EXPECT_EQ(t, dflt->forwarding, 1);
	KTEST_EXPECT_EQ(t, a->cnf.forwarding, 1);
	KTEST_EXPECT_EQ(t, b->cnf.forwarding, 1);
	rtnl_lock();
	KTEST_EXPECT(t, joined(a, &in6addr_linklocal_allrouters));
	KTEST_EXPECT(t, joined(a, &in6addr_sitelocal_allrouters));
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, conf_write(all, "forwarding", "0"), 0);
	rtnl_lock();
	KTEST_EXPECT(t, !joined(a, &in6addr_linklocal_allrouters));
	KTEST_EXPECT(t, !joined(a, &in6addr_interfacelocal_allrouters));
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, b->cnf.forwarding, 0);
	// "default" changes no device.
	KTEST_EXPECT_EQ(t, conf_write(dflt, "forwarding", "1"), 0);
	KTEST_EXPECT_EQ(t, a->cnf.forwarding, 0);

	KTEST_EXPECT_EQ(t, conf_write(all, "ignore_routes_with_linkdown", "1"), 0);
	KTEST_EXPECT_EQ(t, dflt->ignore_routes_with_linkdown, 1);
	KTEST_EXPECT_EQ(t, b->cnf.ignore_routes_with_linkdown, 1);

	KTEST_EXPECT_EQ(t, conf_write(all, "disable_policy", "1"), 0);
	KTEST_EXPECT_EQ(t, all->disable_policy, 1);
	KTEST_EXPECT_EQ(t, dflt->disable_policy, 0);

	// "default" takes disable_ipv6 even while the lock is held.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, conf_write_once(dflt, "disable_ipv6", "1"), 0);
	KTEST_EXPECT_EQ(t, conf_write_once(all, "forwarding", "1"), -ERESTARTNOINTR);
	rtnl_unlock();
	clear_thread_flag(TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, dflt->disable_ipv6, 1);
	KTEST_EXPECT_EQ(t, a->cnf.disable_ipv6, 0);
	KTEST_EXPECT_EQ(t, all->forwarding, 0);
	// A parse error stores nothing.
	KTEST_EXPECT_EQ(t, conf_write(all, "forwarding", "x"), -EINVAL);
	KTEST_EXPECT_EQ(t, all->forwarding, 0);
	teardown(&ns);
}

/* The files whose values are checked: mode, secret and MTU. */
KTEST(addrconf_core, checked_files_refuse_what_they_must)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	char text[64];
	rtnl_lock();
	struct inet6_dev *a = fresh_idev(ns.a);
	rtnl_unlock();
	KTEST_ASSERT(t, !IS_ERR(a));

	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "addr_gen_mode", "4"), -EINVAL);
	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "addr_gen_mode", "2"), -EINVAL);
	KTEST_EXPECT_EQ(t, conf_read(net->ipv6.devconf_all, "stable_secret", text, sizeof(text)), -EIO);
	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_all, "stable_secret", "2001:db8::1"), -EIO);
	KTEST_EXPECT_EQ(t, conf_read(&a->cnf, "stable_secret", text, sizeof(text)), -EIO);
	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_dflt, "stable_secret", "not an address"), -EIO);
	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_dflt, "stable_secret", "2001:db8::1"), 0);
	KTEST_EXPECT_EQ(t, conf_read(net->ipv6.devconf_dflt, "stable_secret", text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "2001:0db8:0000:0000:0000:0000:0000:0001\n");
	// The secret in "default" moves every device to stable privacy.
	KTEST_EXPECT_EQ(t, a->cnf.addr_gen_mode, (u32)IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "addr_gen_mode", "0"), 0);
	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "addr_gen_mode", "2"), 0);
	KTEST_EXPECT_EQ(t, a->cnf.addr_gen_mode, 2U);

	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "mtu", "1279"), -EINVAL);
	snprintf(text, sizeof(text), "%u", ns.a->mtu + 1);
	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "mtu", text), -EINVAL);
	KTEST_EXPECT_EQ(t, conf_write(&a->cnf, "mtu", "1400"), 0);
	KTEST_EXPECT_EQ(t, a->cnf.mtu6, 1400);
	KTEST_EXPECT_EQ(t, conf_write(net->ipv6.devconf_all, "mtu", "70000"), 0);
	teardown(&ns);
}

/* Adding twice on one device fails, on two it works; no-DAD addresses
 * are never tentative; deleting twice only drops a reference; deleting
 * a permanent address keeps, times out or removes its prefix route by
 * what shares the prefix. */
KTEST(addrconf_core, addresses_and_their_prefix_routes)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	const struct in6_addr p1 = a6(0x2001, 0xdb8, 1), p2 = a6(0x2001, 0xdb8, 2), p3 = a6(0x2001, 0xdb8, 3);
	struct ifa6_config cfg = {};
	cfg.plen = 64;
	cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;

	rtnl_lock();
	struct inet6_dev *a = ipv6_find_idev(ns.a), *b = ipv6_find_idev(ns.b);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	cfg.pfx = &p1;
	struct inet6_ifaddr *i1 = ipv6_add_addr(a, &cfg, true, nullptr);
	KTEST_ASSERT(t, !IS_ERR(i1));
	KTEST_EXPECT(t, !(i1->flags & IFA_F_TENTATIVE));
	KTEST_EXPECT_EQ(t, PTR_ERR(ipv6_add_addr(a, &cfg, true, nullptr)), -EEXIST);
	struct inet6_ifaddr *on_b = ipv6_add_addr(b, &cfg, true, nullptr);
	KTEST_EXPECT(t, !IS_ERR(on_b));
	KTEST_EXPECT(t, ipv6_chk_addr(net, &p1, ns.a, 1));
	cfg.pfx = &in6addr_any;
	KTEST_EXPECT_EQ(t, PTR_ERR(ipv6_add_addr(a, &cfg, true, nullptr)), -EADDRNOTAVAIL);
	cfg.pfx = &in6addr_loopback;
	KTEST_EXPECT_EQ(t, PTR_ERR(ipv6_add_addr(a, &cfg, true, nullptr)), -EADDRNOTAVAIL);

	addrconf_prefix_route(&p1, 64, 0, ns.a, 0, 0, GFP_KERNEL);
	struct fib6_info *rt = addrconf_get_prefix_route(&p1, 64, ns.a, 0, RTF_DEFAULT, true);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT_EQ(t, rt->fib6_metric, 256U);
	fib6_info_release(rt);

	// A second permanent address on the prefix keeps the route.
	cfg.pfx = &p2;
	struct inet6_ifaddr *i2 = ipv6_add_addr(a, &cfg, true, nullptr);
	KTEST_ASSERT(t, !IS_ERR(i2));
	in6_ifa_hold(i1);
	ipv6_del_addr(i1);
	KTEST_EXPECT(t, !ipv6_chk_addr(net, &p1, ns.a, 1));
	rt = addrconf_get_prefix_route(&p1, 64, ns.a, 0, RTF_DEFAULT, true);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT(t, !(rt->fib6_flags & RTF_EXPIRES));
	fib6_info_release(rt);
	// A second delete only drops the caller's reference.
	KTEST_EXPECT_EQ(t, refcount_read(&i1->refcnt), 1);
	KTEST_EXPECT_EQ(t, i1->state, INET6_IFADDR_STATE_DEAD);
	ipv6_del_addr(i1);

	// Only a non-permanent sharer left: the route expires with it.
	cfg.pfx = &p3;
	cfg.ifa_flags = IFA_F_NODAD;
	cfg.valid_lft = 600;
	struct inet6_ifaddr *i3 = ipv6_add_addr(a, &cfg, true, nullptr);
	KTEST_ASSERT(t, !IS_ERR(i3));
	ipv6_del_addr(i2);
	rt = addrconf_get_prefix_route(&p1, 64, ns.a, 0, RTF_DEFAULT, true);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT(t, rt->fib6_flags & RTF_EXPIRES);
	KTEST_EXPECT(t, time_after(rt->expires, jiffies + 500 * HZ));
	fib6_info_release(rt);

	// Alone: the route goes with the address.
	cfg.pfx = &p1;
	cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;
	i1 = ipv6_add_addr(a, &cfg, true, nullptr);
	KTEST_ASSERT(t, !IS_ERR(i1));
	ipv6_del_addr(i3);
	ipv6_del_addr(i1);
	KTEST_EXPECT(t, addrconf_get_prefix_route(&p1, 64, ns.a, 0, RTF_DEFAULT, true) == nullptr);
	ipv6_del_addr(on_b);
	rtnl_unlock();
	teardown(&ns);
}

/* An address enslaved to a layer-3 master is local only inside that
 * domain: asked from the master it is found, from outside it is not. */
KTEST(addrconf_core, lookups_stay_inside_the_layer3_domain)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	const struct in6_addr p = a6(0x2001, 0xdb8, 0x77);
	struct ifa6_config cfg = {};
	cfg.pfx = &p;
	cfg.plen = 64;
	cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;

	rtnl_lock();
	ns.a->priv_flags |= IFF_L3MDEV_MASTER;
	const int err = netdev_master_upper_dev_link(ns.b, ns.a, nullptr, nullptr, nullptr);
	if (!err)
		ns.b->priv_flags |= IFF_L3MDEV_SLAVE;
	struct inet6_dev *b = ipv6_find_idev(ns.b);
	struct inet6_ifaddr *ifp = IS_ERR(b) ? nullptr : ipv6_add_addr(b, &cfg, true, nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(ifp));

	KTEST_EXPECT(t, ipv6_chk_addr(net, &p, ns.b, 1));
	KTEST_EXPECT(t, ipv6_chk_addr(net, &p, ns.a, 0));
	KTEST_EXPECT(t, !ipv6_chk_addr(net, &p, net->loopback_dev, 0));
	KTEST_EXPECT(t, !ipv6_chk_addr(net, &p, nullptr, 0));
	KTEST_EXPECT(t, ipv6_chk_addr_and_flags(net, &p, ns.a, true, 0, IFA_F_TENTATIVE));
	KTEST_EXPECT(t, ipv6_dev_find(net, &p, ns.a) == nullptr);
	KTEST_EXPECT(t, ipv6_dev_find(net, &p, ns.b) == ns.b);

	rtnl_lock();
	if (!IS_ERR_OR_NULL(ifp))
		ipv6_del_addr(ifp);
	if (!err) {
		ns.b->priv_flags &= ~IFF_L3MDEV_SLAVE;
		netdev_upper_dev_unlink(ns.b, ns.a);
	}
	ns.a->priv_flags &= ~IFF_L3MDEV_MASTER;
	rtnl_unlock();
	teardown(&ns);
}

/* One line per address: 32 hex digits, index, length, scope and flags in
 * hex, the name right-aligned in 8. */
KTEST(addrconf_core, if_inet6_lists_loopback_address)
{
	Ns ns;
	KTEST_ASSERT(t, setup(&ns));
	struct net *net = ns.net;
	char *text = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KTEST_ASSERT(t, text != nullptr);
	rtnl_lock();
	struct inet6_dev *lo = ipv6_find_idev(net->loopback_dev);
	KTEST_ASSERT(t, !IS_ERR(lo));
	add_addr(lo, &in6addr_loopback, 128, IFA_HOST, IFAPROT_KERNEL_LO);
	// Enough addresses to fill many buckets, each address on both ends
	// so that every bucket holds two: a resumed read must find its place
	// within a bucket again.
	struct ifa6_config cfg = {};
	cfg.plen = 64;
	cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;
	struct inet6_dev *a = ipv6_find_idev(ns.a), *b = ipv6_find_idev(ns.b);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	struct inet6_ifaddr *made[60] = {};
	for (int i = 0; i < 60; i++) {
		const struct in6_addr addr = a6(0x2001, 0xdb8, (u16)(i / 2 + 1));
		cfg.pfx = &addr;
		made[i] = ipv6_add_addr(i % 2 ? b : a, &cfg, true, nullptr);
		KTEST_EXPECT(t, !IS_ERR(made[i]));
	}
	rtnl_unlock();
	read_if_inet6(net, text, 8192);
	KTEST_EXPECT(t, strstr(text, "00000000000000000000000000000001 01 80 10 80       lo\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "20010db800000000000000000000001e") != nullptr);
	// The ends' own link-local addresses may still be settling: compare
	// a line-by-line read with whole reads taken just before and after
	// it that agree with each other.
	char *again = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	char *after = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KTEST_ASSERT(t, again != nullptr && after != nullptr);
	bool stable = false;
	for (int tries = 0; tries < 20 && !stable; tries++) {
		read_if_inet6(net, text, 8192);
		read_if_inet6(net, again, 8192, true);
		read_if_inet6(net, after, 8192);
		stable = !strcmp(text, after);
		if (!stable)
			msleep(50);
	}
	KTEST_EXPECT(t, stable);
	KTEST_EXPECT_STREQ(t, again, text);
	kfree(after);
	kfree(again);
	rtnl_lock();
	for (auto *ifp : made)
		if (!IS_ERR_OR_NULL(ifp))
			ipv6_del_addr(ifp);
	rtnl_unlock();
	for (const char *line = text; *line;) {
		const char *end = strchr(line, '\n');
		KTEST_ASSERT(t, end != nullptr);
		KTEST_EXPECT_EQ(t, (int)(end - line), 53);
		line = end + 1;
	}
	kfree(text);
	teardown(&ns);
}

namespace {

/* One write to a row of the namespace's net/ipv6 directory. */
int ipv6_write(struct net *net, const char *name, const char *text)
{
	auto *table = const_cast<struct ctl_table *>(net->ipv6.sysctl_hdr->ctl_table_arg);
	for (int i = 0; i < 20; i++) {
		if (strcmp(table[i].procname, name))
			continue;
		char buf[64];
		strscpy(buf, text, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		return table[i].proc_handler(&table[i], 1, buf, &len, &pos);
	}
	return -ENOENT;
}

struct net *hash_update_net;
int hash_updates;

int count_hash_updates(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETEVENT_IPV6_MPATH_HASH_UPDATE && ptr == hash_update_net)
		hash_updates++;
	return NOTIFY_DONE;
}

} // namespace

/* The core table's bounds hold in every namespace, each row writes its
 * own namespace, and a multipath hash change is announced once. */
KTEST(ipv6_sysctl, core_rows_keep_bounds_and_announce_hash_changes)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct notifier_block nb = {.notifier_call = count_hash_updates, .next = nullptr, .priority = 0};
	hash_update_net = net;
	hash_updates = 0;
	KTEST_ASSERT_EQ(t, register_netevent_notifier(&nb), 0);

	KTEST_EXPECT_EQ(t, ipv6_write(net, "fib_multipath_hash_fields", "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "fib_multipath_hash_fields", "4096"), -EINVAL);
	KTEST_EXPECT_EQ(t, hash_updates, 0);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "fib_multipath_hash_fields", "4095"), 0);
	KTEST_EXPECT_EQ(t, hash_updates, 1);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.multipath_hash_fields, 4095U);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.multipath_hash_fields, 7U);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "fib_multipath_hash_policy", "4"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "fib_multipath_hash_policy", "3"), 0);
	KTEST_EXPECT_EQ(t, hash_updates, 2);
	unregister_netevent_notifier(&nb);

	KTEST_EXPECT_EQ(t, ipv6_write(net, "auto_flowlabels", "4"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "auto_flowlabels", "3"), 0);
	KTEST_EXPECT_EQ(t, (int)net->ipv6.sysctl.auto_flowlabels, 3);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "flowlabel_reflect", "8"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "ioam6_id_wide", "72057594037927936"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "ioam6_id_wide", "72057594037927935"), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.ioam6_id_wide, (1ULL << 56) - 1);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "ioam6_id", "16777216"), -EINVAL);
	KTEST_EXPECT_EQ(t, ipv6_write(net, "idgen_delay", "2"), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.idgen_delay, 2 * HZ);
	KTEST_EXPECT(t, net->ipv6.route_hdr != nullptr && net->ipv6.icmp_hdr != nullptr);
	put_net(net);
}

/* A new namespace's "all" and "default" start as the setting says:
 * inherited from the initial namespace, or built in; never with a
 * secret, and "default" always with the boot-time autoconf and
 * disable_ipv6. */
KTEST(ipv6_sysctl, new_namespace_records_follow_inherit_setting)
{
	struct ipv6_devconf *all = init_net.ipv6.devconf_all, *dflt = init_net.ipv6.devconf_dflt;
	const struct ipv6_devconf saved_all = *all, saved_dflt = *dflt;
	const int saved_inherit = sysctl_devconf_inherit_init_net;
	all->hop_limit = 33;
	dflt->hop_limit = 44;
	dflt->autoconf = !ipv6_defaults.autoconf;
	dflt->stable_secret.initialized = true;

	struct Case {
		int inherit;
		int all_hop, dflt_hop;
	} cases[] = {{1, 33, 44}, {2, 64, 64}, {0, 64, 64}};
	for (const auto &c : cases) {
		sysctl_devconf_inherit_init_net = c.inherit;
		struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_ASSERT(t, !IS_ERR(net));
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->hop_limit, c.all_hop);
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_dflt->hop_limit, c.dflt_hop);
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_dflt->autoconf, ipv6_defaults.autoconf);
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_dflt->disable_ipv6, ipv6_defaults.disable_ipv6);
		KTEST_EXPECT(t, !net->ipv6.devconf_dflt->stable_secret.initialized);
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_dflt->accept_dad, 1);
		KTEST_EXPECT_EQ(t, net->ipv6.devconf_all->accept_dad, 0);
		KTEST_EXPECT(t, net->ipv6.devconf_all->sysctl_header != all->sysctl_header);
		put_net(net);
	}
	sysctl_devconf_inherit_init_net = saved_inherit;
	*all = saved_all;
	*dflt = saved_dflt;
}

} // namespace addrconf_core_ktest
