/* Netkit device pairs: the link kind and the program lists of each end. */
#pragma once

#include <korvu/netdevice.h>

struct bpf_prog;
struct list_head;
struct net;
struct net_device;
struct netlink_ext_ack;
struct nlattr;
struct rtnl_link_stats64;
struct sk_buff;

/* Attach types of the two ends. */
#define BPF_NETKIT_PRIMARY 54
#define BPF_NETKIT_PEER 55

#define NETKIT_MAX_PROGS 64

/* One published order of programs, read by transmit under RCU. */
struct netkit_prog_entry {
	struct bpf_prog *progs[NETKIT_MAX_PROGS];
	struct netkit_prog_bundle *parent;
};

/* Two orders to switch between, so a change never rewrites the one in use. */
struct netkit_prog_bundle {
	struct netkit_prog_entry a;
	struct netkit_prog_entry b;
	struct bpf_prog *ref; /* released at the next commit */
	u64 revision;         /* 1 at start, one more per committed change */
	u32 count;
};

extern "C" {
extern struct rtnl_link_ops netkit_link_ops;

netdev_tx_t netkit_xmit(struct sk_buff *skb, struct net_device *dev);
int netkit_open(struct net_device *dev);
int netkit_close(struct net_device *dev);
int netkit_get_iflink(const struct net_device *dev);
void netkit_set_multicast(struct net_device *dev);
int netkit_set_macaddr(struct net_device *dev, void *sa);
void netkit_set_headroom(struct net_device *dev, int headroom);
struct net_device *netkit_peer_dev(struct net_device *dev);
void netkit_get_stats(struct net_device *dev, struct rtnl_link_stats64 *stats);
void netkit_uninit(struct net_device *dev);
void netkit_setup(struct net_device *dev);
int netkit_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
struct net *netkit_get_link_net(const struct net_device *dev);
int netkit_new_link(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		    struct netlink_ext_ack *extack);
void netkit_del_link(struct net_device *dev, struct list_head *head);
int netkit_change_link(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		       struct netlink_ext_ack *extack);
size_t netkit_get_size(const struct net_device *dev);
int netkit_fill_info(struct sk_buff *skb, const struct net_device *dev);

/* The end whose program list an attach type names, from the primary's
 * index: -EINVAL for another type, -ENODEV without such a device or
 * peer, -ENXIO for a device of another kind, -EACCES for a peer's index.
 * Caller holds the routing-netlink lock. */
struct net_device *netkit_dev_fetch(struct net *net, u32 ifindex, u32 which);
/* Programs on the end and, in *revision, how many changes it has seen. */
int netkit_prog_count(const struct net_device *dev, u64 *revision);
/* Lets go of every program of the end; from its unregistration. */
void netkit_release_all(struct net_device *dev);
}
