/* A device's IPv6 record and its addresses, as routing reads them. */
#pragma once

#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <uapi/korvu/in6.h>

struct net;

/* Caller is under RCU; NULL when the device has no IPv6 record. */
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return rcu_dereference_check(dev->ip6_ptr, 1);
}

static inline void in6_dev_put(struct inet6_dev *idev)
{
	if (refcount_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}

/* The record with a reference, or NULL. */
static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
	rcu_read_lock();
	struct inet6_dev *idev = rcu_dereference(dev->ip6_ptr);
	if (idev && !refcount_inc_not_zero(&idev->refcnt))
		idev = nullptr;
	rcu_read_unlock();
	return idev;
}

extern "C" {
/* The source address for daddr out of dst_dev; 0 or -EADDRNOTAVAIL. */
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
/* Whether addr is configured (on dev only, when strict and dev given). */
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
}

/* ---- Address requests and messages ---- */
struct sk_buff;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;
struct sock;
struct inet6_ifaddr;
struct ifmcaddr6;
struct ifacaddr6;
struct ifa6_config;

/* Which of a device's lists a message or a dump describes. */
enum addr_type_t {
	UNICAST_ADDR = 0,
	MULTICAST_ADDR = 1,
	ANYCAST_ADDR = 2,
};

/* Who a message goes to and how it is marked; netnsid -1 is none and
 * ifindex 0 dumps every device. */
struct inet6_fill_args {
	u32 portid;
	u32 seq;
	int event;
	unsigned int flags;
	int netnsid;
	int ifindex;
	enum addr_type_t type;
};

extern "C" {
int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* One address by unicast to the requester. */
int inet6_rtm_getaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Caller holds the routing-netlink lock; extack may be NULL. */
int inet6_addr_add(struct net *net, int ifindex, struct ifa6_config *cfg, struct netlink_ext_ack *extack);
int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen,
		   struct netlink_ext_ack *extack);
/* The socket ioctls; arg points to a struct in6_ifreq in user memory. */
int addrconf_add_ifaddr(struct net *net, void __user *arg);
int addrconf_del_ifaddr(struct net *net, void __user *arg);
int addrconf_set_dstaddr(struct net *net, void __user *arg);

/* Each appends one message; -EMSGSIZE leaves the buffer as it was. */
int inet6_fill_ifaddr(struct sk_buff *skb, const struct inet6_ifaddr *ifa, struct inet6_fill_args *args);
int inet6_fill_ifmcaddr(struct sk_buff *skb, const struct ifmcaddr6 *ifmca, struct inet6_fill_args *args);
int inet6_fill_ifacaddr(struct sk_buff *skb, const struct ifacaddr6 *ifaca, struct inet6_fill_args *args);
int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb);
/* 0 when done, -EMSGSIZE when the buffer filled and a next call goes on. */
int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type);
int inet6_valid_dump_ifaddr_req(const struct nlmsghdr *nlh, struct inet6_fill_args *fillargs, struct net **tgt_net,
				struct sock *sk, struct netlink_callback *cb);
/* The device's entries from *s_ip_idx on; a fill error leaves *s_ip_idx on
 * the entry that did not fit. */
int in6_dump_addrs(const struct inet6_dev *idev, struct sk_buff *skb, struct netlink_callback *cb, int *s_ip_idx,
		   struct inet6_fill_args *fillargs);
/* event 0 or RTM_NEWADDR: added or changed; RTM_DELADDR: removed. */
void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
}
