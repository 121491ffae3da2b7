/* Layer-3 master devices: which master, and so which routing table, a
 * device or a flow belongs to. Without masters every answer is 0. */
#pragma once

#include <korvu/flow.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct dst_entry;
struct fib_lookup_arg;
struct sock;

enum l3mdev_type {
	L3MDEV_TYPE_UNSPEC,
	L3MDEV_TYPE_VRF,
	__L3MDEV_TYPE_MAX
};
#define L3MDEV_TYPE_MAX (__L3MDEV_TYPE_MAX - 1)

typedef int (*lookup_by_table_id_t)(struct net *net, u32 table_id);

struct l3mdev_ops {
	u32 (*l3mdev_fib_table)(const struct net_device *dev);
	struct sk_buff *(*l3mdev_l3_rcv)(struct net_device *dev, struct sk_buff *skb, u16 proto);
	struct sk_buff *(*l3mdev_l3_out)(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto);
	struct dst_entry *(*l3mdev_link_scope_lookup)(const struct net_device *dev, struct flowi6 *fl6);
};

static inline bool netif_is_l3_master(const struct net_device *dev) { return dev->priv_flags & IFF_L3MDEV_MASTER; }
static inline bool netif_is_l3_slave(const struct net_device *dev) { return dev->priv_flags & IFF_L3MDEV_SLAVE; }

extern "C" {
int l3mdev_table_lookup_register(enum l3mdev_type l3type, lookup_by_table_id_t fn);
void l3mdev_table_lookup_unregister(enum l3mdev_type l3type, lookup_by_table_id_t fn);
int l3mdev_ifindex_lookup_by_table_id(enum l3mdev_type l3type, struct net *net, u32 table_id);
int l3mdev_master_ifindex_rcu(const struct net_device *dev);
int l3mdev_master_upper_ifindex_by_index_rcu(struct net *net, int ifindex);
u32 l3mdev_fib_table_rcu(const struct net_device *dev);
u32 l3mdev_fib_table_by_index(struct net *net, int ifindex);
struct dst_entry *l3mdev_link_scope_lookup(struct net *net, struct flowi6 *fl6);
int l3mdev_fib_rule_match(struct net *net, struct flowi *fl, struct fib_lookup_arg *arg);
void l3mdev_update_flow(struct net *net, struct flowi *fl);
}

/* Whether interface ifindex of net is a layer-3 master. */
static inline bool netif_index_is_l3_master(struct net *net, int ifindex)
{
	bool master = false;

	if (ifindex) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
		master = dev && netif_is_l3_master(dev);
		rcu_read_unlock();
	}
	return master;
}

/* The master of interface ifindex of net, or 0. */
static inline int l3mdev_master_ifindex_by_index(struct net *net, int ifindex)
{
	int master = 0;

	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		master = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	return master;
}

/* A packet leaving through dev, when it is enslaved to a layer-3
 * master: the master's output step may replace it or take it (NULL). */
static inline struct sk_buff *l3mdev_l3_out(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto)
{
	if (netif_is_l3_slave(dev)) {
		rcu_read_lock();
		struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
		if (master && master->l3mdev_ops) {
			auto *ops = static_cast<const struct l3mdev_ops *>(master->l3mdev_ops);
			if (ops->l3mdev_l3_out)
				skb = ops->l3mdev_l3_out(master, sk, skb, proto);
		}
		rcu_read_unlock();
	}
	return skb;
}
