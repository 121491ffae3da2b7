/* The routing tables of a namespace, found by id, and what a table says
 * an address is.
 *
 * Tables hang in a 256-bucket hash per namespace (id AND 255), published
 * at the head of their chain under rtnl_mutex and read under RCU from the
 * packet path; main and default are also kept directly. */
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

extern "C" {

struct fib_table *fib_get_table(struct net *net, u32 id)
{
	struct fib_table *tb;
	struct hlist_head *head;

	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
	hlist_for_each_entry_rcu(tb, head, tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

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
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[h]);
	return tb;
}

unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr, u32 tb_id)
{
	struct flowi4 fl4;
	struct fib_result res;
	struct fib_table *table;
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

static u32 l3mdev_table_or_local(const struct net_device *dev)
{
	u32 tb_id = l3mdev_fib_table_rcu(dev);

	return tb_id ? tb_id : RT_TABLE_LOCAL;
}

unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
	rcu_read_lock();
	u32 rt_table = l3mdev_table_or_local(dev);
	rcu_read_unlock();
	return __inet_dev_addr_type(net, dev, addr, rt_table);
}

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

	return ndev == dev || (ndev && l3mdev_master_ifindex_rcu(ndev) == dev->ifindex);
}

extern "C" {

bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev)
{
	if (fi->nh)
		return nexthop_uses_dev(fi->nh, dev);
	for (int ret = 0; ret < fi->fib_nhs; ret++) {
		if (fib_nhc_uses_dev(&fi->fib_nh[ret].nh_common, dev))
			return true;
	}
	return false;
}

} // extern "C"
