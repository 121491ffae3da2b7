/* IPv4 per-device state: the device record, its addresses and its
 * configuration. */
#pragma once

#include <korvu/bits.h>
#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rtnetlink.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/ip.h>

struct ctl_table_header;
struct neigh_parms;
struct netlink_ext_ack;
struct netlink_callback;
struct nlmsghdr;
struct ip_mc_list;
struct sk_buff;
struct ifreq;

struct ipv4_devconf {
	void *sysctl;
	int data[IPV4_DEVCONF_MAX];
	DECLARE_BITMAP(state, IPV4_DEVCONF_MAX);
};

struct in_device {
	struct net_device *dev;
	netdevice_tracker dev_tracker;
	refcount_t refcnt;
	int dead;
	struct in_ifaddr __rcu *ifa_list;
	struct ip_mc_list __rcu *mc_list;
	struct ip_mc_list __rcu *__rcu *mc_hash;
	int mc_count;
	spinlock_t mc_tomb_lock;
	struct ip_mc_list *mc_tomb;
	unsigned long mr_v1_seen;
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;
	unsigned long mr_qi;
	unsigned long mr_qri;
	unsigned char mr_qrv;
	unsigned char mr_gq_running;
	u32 mr_ifc_count;
	struct timer_list mr_gq_timer;
	struct timer_list mr_ifc_timer;
	struct neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
	struct rcu_head callback_head;
};

struct in_ifaddr {
	struct hlist_node hash;
	struct in_ifaddr __rcu *ifa_next;
	struct in_device *ifa_dev;
	struct rcu_head callback_head;
	__be32 ifa_local;
	__be32 ifa_address;
	__be32 ifa_mask;
	u32 ifa_rt_priority;
	__be32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_prefixlen;
	unsigned char ifa_proto;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	u32 ifa_valid_lft;
	u32 ifa_preferred_lft;
	unsigned long ifa_cstamp;
	unsigned long ifa_tstamp;
};

/* How one address message is filled. */
struct inet_fill_args {
	u32 portid;
	u32 seq;
	int event;
	unsigned int flags;
	int netnsid; /* -1: none */
	int ifindex; /* dump filter, 0: none */
};

/* What an address validator is asked about. */
struct in_validator_info {
	__be32 ivi_addr;
	struct in_device *ivi_dev;
	struct netlink_ext_ack *extack;
};

#define INFINITY_LIFE_TIME 0xFFFFFFFFU

/* Configuration entry n (1-based) of a record. */
#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IN_DEV_CONF_GET(in_dev, attr) IPV4_DEVCONF((in_dev)->cnf, attr)
#define IN_DEV_ORCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_MAXCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) > IN_DEV_CONF_GET((in_dev), attr) \
		 ? IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr)                \
		 : IN_DEV_CONF_GET((in_dev), attr))
/* The settings ARP consults: forwarding and the medium are the device's
 * own; the levels take the larger of "all" and the device's value. */
#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)

/* The network mask of a prefix length 0..32, in network order. */
static inline __be32 inet_make_mask(int logmask)
{
	return logmask ? htonl(~((1U << (32 - logmask)) - 1)) : 0;
}

/* Whether two addresses share the subnet of mask. */
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return rcu_dereference(dev->ip_ptr);
}

static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return rtnl_dereference(dev->ip_ptr);
}

extern "C" {
void in_dev_finish_destroy(struct in_device *idev);
}

static inline void in_dev_hold(struct in_device *in_dev) { refcount_inc(&in_dev->refcnt); }
/* A reference for a holder (a timer, say) of a record that may already be
 * on its way out: false when its last reference is gone. */
static inline bool in_dev_hold_safe(struct in_device *in_dev) { return refcount_inc_not_zero(&in_dev->refcnt); }

static inline void in_dev_put(struct in_device *in_dev)
{
	if (refcount_dec_and_test(&in_dev->refcnt))
		in_dev_finish_destroy(in_dev);
}

/* The device's record with a reference the caller drops, or null. */
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (in_dev)
		in_dev_hold(in_dev);
	rcu_read_unlock();
	return in_dev;
}

#define in_dev_for_each_ifa_rtnl(ifa, in_dev) \
	for (ifa = rtnl_dereference((in_dev)->ifa_list); ifa; ifa = rtnl_dereference(ifa->ifa_next))
#define in_dev_for_each_ifa_rcu(ifa, in_dev) \
	for (ifa = rcu_dereference((in_dev)->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next))

extern "C" {
struct in_ifaddr *inet_alloc_ifa(struct in_device *in_dev);
void inet_free_ifa(struct in_ifaddr *ifa);
/* Consumes ifa: links it as primary or secondary, hashes and announces it,
 * or frees it and returns the error. */
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack);
int inet_insert_ifa(struct in_ifaddr *ifa);
/* Unlinks the address *ifap points to, promoting a secondary where the
 * configuration allows; frees it when destroy is set. */
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy, struct nlmsghdr *nlh,
		    u32 portid);
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy);
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);

int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
int register_inetaddr_validator_notifier(struct notifier_block *nb);
int unregister_inetaddr_validator_notifier(struct notifier_block *nb);

/* Sends one address notification to the namespace's IPv4 address group. */
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
int inet_fill_ifaddr(struct sk_buff *skb, const struct in_ifaddr *ifa, const struct inet_fill_args *args);
int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb);
/* Registers the address messages with routing netlink. */
void devinet_netlink_init(void);
/* Runs the lifetime worker now, after lifetimes changed. */
void devinet_restart_lifetimes(void);

/* The configuration files of a device's record and of a namespace's
 * "all" and "default" records with "ip_forward". */
int devinet_sysctl_register(struct in_device *idev);
/* Registers net/ipv4/conf/dev_name for one record and announces it for
 * ifindex (-1 "all", -2 "default"). */
int __devinet_sysctl_register(struct net *net, char *dev_name, int ifindex, struct ipv4_devconf *p);
void __devinet_sysctl_unregister(struct net *net, struct ipv4_devconf *cnf, int ifindex);
/* Announces one record's attribute type (-1: all) for ifindex. */
void inet_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv4_devconf *devconf);
int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb);
/* Registers the netconf requests with routing netlink. */
void devinet_netconf_init(void);
void devinet_sysctl_unregister(struct in_device *idev);
int devinet_sysctl_net_init(struct net *net);
void devinet_sysctl_net_exit(struct net *net);

/* Lookups over the addresses; callers hold RCU unless said otherwise. */
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net *net, __be32 addr);
/* The device owning a local address, with a reference when devref. */
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
struct in_device *inetdev_by_index(struct net *net, int ifindex);
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
/* Under the routing-netlink lock. */
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
/* A source address for talking to dst (0: anyone) at scope, or 0. */
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);

/* The address requests of IPv4 sockets on a kernel copy of the request. */
int devinet_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr);

struct in_device *inetdev_init(struct net_device *dev);
void inetdev_destroy(struct in_device *in_dev);
/* Gives the blackhole device an IPv4 record, so that routes moved onto it
 * still find one. */
int inet_blackhole_dev_init(void);
void devinet_init(void);

/* Writes the device's IPv4 addresses as interface records of size bytes
 * into buf (len bytes of room), or with buf NULL counts the bytes they
 * need; returns that count or -EFAULT. */
int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size);
}
