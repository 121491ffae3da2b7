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

/* ---- Source selection and labels ---- */

struct inet6_ifaddr;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;

/* Source-selection preferences of a caller. */
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_COA 0x0004

/* The rules a candidate source is ranked by, in the order they decide. */
enum {
	IPV6_SADDR_RULE_INIT = 0,
	IPV6_SADDR_RULE_LOCAL,
	IPV6_SADDR_RULE_SCOPE,
	IPV6_SADDR_RULE_PREFERRED,
	IPV6_SADDR_RULE_HOA,
	IPV6_SADDR_RULE_OIF,
	IPV6_SADDR_RULE_LABEL,
	IPV6_SADDR_RULE_PRIVACY,
	IPV6_SADDR_RULE_ORCHID,
	IPV6_SADDR_RULE_PREFIX,
	IPV6_SADDR_RULE_NOT_OPTIMISTIC,
	IPV6_SADDR_RULE_MAX
};

/* One candidate's results so far: the last rule evaluated (-1 none),
 * a bit per rule that came out non-zero, and the two graded results. */
struct ipv6_saddr_score {
	int rule;
	int addr_type;
	struct inet6_ifaddr *ifa;
	unsigned long scorebits[1];
	int scopedist;
	int matchlen;
};

/* What the candidates are ranked against. */
struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	int label;
	unsigned int prefs;
};

/* A policy-table row; prefix bits beyond prefixlen are zero. */
struct ip6addrlbl_entry {
	struct in6_addr prefix;
	int prefixlen;
	int ifindex;
	int addrtype;
	u32 label;
	struct hlist_node list;
	struct rcu_head rcu;
};

/* The label of an address matched by no row. */
#define IPV6_ADDR_LABEL_DEFAULT 0xffffffffUL

extern "C" {
/* Runs the ranking over idev's addresses; returns the best's index. */
int __ipv6_dev_get_saddr(struct net *net, struct ipv6_saddr_dst *dst, struct inet6_dev *idev,
			 struct ipv6_saddr_score *scores, int hiscore_idx);
/* One rule's result for one candidate, computed once. */
int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score, struct ipv6_saddr_dst *dst, int i);

/* The label of addr (type: its address type, ifindex: its device). */
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
/* The first matching row; caller holds RCU. */
struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
/* A new unlinked row, or an error pointer. */
struct ip6addrlbl_entry *ip6addrlbl_alloc(const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label);
/* Links newp; caller holds the table lock. 0 or -EEXIST. */
int __ip6addrlbl_add(struct net *net, struct ip6addrlbl_entry *newp, int replace);
int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb);
int ip6addrlbl_net_init(struct net *net);
void ip6addrlbl_net_exit(struct net *net);
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
int ipv6_addr_label_rtnl_register(void);

/* /proc/net/snmp6, sockstat6 and dev_snmp6 of every namespace. */
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);
/* A device's file under /proc/net/dev_snmp6, and its removal. */
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);
}
