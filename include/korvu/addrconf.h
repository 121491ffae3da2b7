/* A device's IPv6 record and its addresses, as routing reads them. */
#pragma once

#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/in6.h>

struct net;

struct fib6_info;

/* Lifetimes of 0xFFFFFFFF seconds never run out. */
#define INFINITY_LIFE_TIME 0xFFFFFFFFU
/* Metric of an address's prefix route when the address names none. */
#define ADDRCONF_ROUTE_METRIC 256
/* Buckets of a namespace's address hash. */
#define IN6_ADDR_HSIZE_SHIFT 8
#define IN6_ADDR_HSIZE (1 << IN6_ADDR_HSIZE_SHIFT)

/* state of inet6_ifaddr: where duplicate-address detection stands. */
enum {
	INET6_IFADDR_STATE_PREDAD = 0,
	INET6_IFADDR_STATE_DAD = 1,
	INET6_IFADDR_STATE_POSTDAD = 2,
	INET6_IFADDR_STATE_ERRDAD = 3,
	INET6_IFADDR_STATE_DEAD = 4,
};

/* ifa_proto: who made the address. */
#define IFAPROT_UNSPEC 0
#define IFAPROT_KERNEL_LO 1
#define IFAPROT_KERNEL_RA 2
#define IFAPROT_KERNEL_LL 3

/* One unicast address of a device. */
struct inet6_ifaddr {
	struct in6_addr addr;
	u32 prefix_len;
	u32 rt_priority;

	/* Seconds from tstamp. */
	u32 valid_lft;
	u32 prefered_lft;
	refcount_t refcnt;
	/* Guards state, flags, lifetimes, tstamp and the DAD fields. */
	spinlock_t lock;

	int state;

	u32 flags;
	u8 dad_probes;
	u8 stable_privacy_retry;

	u16 scope;
	u64 dad_nonce;

	unsigned long cstamp;
	unsigned long tstamp;

	struct delayed_work dad_work;

	struct inet6_dev *idev;
	struct fib6_info *rt;

	struct hlist_node addr_lst;
	struct list_head if_list;
	/* For walks with the device lock dropped. */
	struct list_head if_list_aux;

	struct list_head tmp_list;
	struct inet6_ifaddr *ifpub;
	int regen_count;

	bool tokenized;

	u8 ifa_proto;

	struct rcu_head rcu;
	struct in6_addr peer_addr;
};

/* What an address is made from. */
struct ifa6_config {
	const struct in6_addr *pfx;
	unsigned int plen;

	u8 ifa_proto;

	const struct in6_addr *peer_pfx;

	u32 rt_priority;
	u32 ifa_flags;
	u32 preferred_lft;
	u32 valid_lft;
	u16 scope;
};

/* A socket's sources for one group, in insertion order. */
struct ip6_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct rcu_head rcu;
	struct in6_addr sl_addr[];
};

/* One group a socket joined. */
struct ipv6_mc_socklist {
	struct in6_addr addr;
	int ifindex;
	unsigned int sfmode;
	struct ipv6_mc_socklist __rcu *next;
	struct ip6_sf_socklist __rcu *sflist;
	struct rcu_head rcu;
};

/* A source any listener of a device's group names. */
struct ip6_sf_list {
	struct ip6_sf_list __rcu *sf_next;
	struct in6_addr sf_addr;
	unsigned long sf_count[2];
	unsigned char sf_gsresp;
	unsigned char sf_oldin;
	unsigned char sf_crcount;
	struct rcu_head rcu;
};

#define MCAF_TIMER_RUNNING 0x01U
#define MCAF_LAST_REPORTER 0x02U
#define MCAF_LOADED 0x04U
#define MCAF_NOREPORT 0x08U
#define MCAF_GSQUERY 0x10U

/* One multicast group of a device. */
struct ifmcaddr6 {
	struct in6_addr mca_addr;
	struct inet6_dev *idev;
	struct ifmcaddr6 __rcu *next;
	struct ip6_sf_list __rcu *mca_sources;
	struct ip6_sf_list __rcu *mca_tomb;
	unsigned int mca_sfmode;
	unsigned char mca_crcount;
	unsigned long mca_sfcount[2];
	struct delayed_work mca_work;
	unsigned int mca_flags;
	int mca_users;
	refcount_t mca_refcnt;
	unsigned long mca_cstamp;
	unsigned long mca_tstamp;
	struct rcu_head rcu;
};

/* One anycast address a socket joined. */
struct ipv6_ac_socklist {
	struct in6_addr acl_addr;
	int acl_ifindex;
	struct ipv6_ac_socklist *acl_next;
};

/* One anycast address of a device. */
struct ifacaddr6 {
	struct in6_addr aca_addr;
	struct fib6_info *aca_rt;
	struct ifacaddr6 __rcu *aca_next;
	struct hlist_node aca_addr_lst;
	int aca_users;
	refcount_t aca_refcnt;
	unsigned long aca_cstamp;
	unsigned long aca_tstamp;
	struct rcu_head rcu;
};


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

/* Device records and addresses. */
struct inet6_ifaddr;
struct fib6_info;
struct netlink_ext_ack;
struct ctl_table_header;

/* Scope bits of an address record (its scope member). */
#define IFA_GLOBAL 0x00
#define IFA_HOST IPV6_ADDR_LOOPBACK
#define IFA_LINK IPV6_ADDR_LINKLOCAL
#define IFA_SITE IPV6_ADDR_SITELOCAL

/* What the address validators are asked about. */
struct in6_validator_info {
	struct in6_addr i6vi_addr;
	struct inet6_dev *i6vi_dev;
	struct netlink_ext_ack *extack;
};

/* Well-known groups and addresses. */
inline constexpr struct in6_addr in6addr_any = {};
inline constexpr struct in6_addr in6addr_loopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr struct in6_addr in6addr_linklocal_allnodes = {
	{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr struct in6_addr in6addr_linklocal_allrouters = {
	{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
inline constexpr struct in6_addr in6addr_interfacelocal_allnodes = {
	{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr struct in6_addr in6addr_interfacelocal_allrouters = {
	{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
inline constexpr struct in6_addr in6addr_sitelocal_allrouters = {
	{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

/* ff02::1:ffXX:XXXX, the solicited-node group of addr. */
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
	*solicited = in6addr_linklocal_allnodes;
	solicited->s6_addr[11] = 0x01;
	solicited->s6_addr[12] = 0xff;
	solicited->s6_addr[13] = addr->s6_addr[13];
	solicited->s6_addr[14] = addr->s6_addr[14];
	solicited->s6_addr[15] = addr->s6_addr[15];
}

static inline void in6_dev_hold(struct inet6_dev *idev) { refcount_inc(&idev->refcnt); }

/* Caller holds the routing netlink lock. */
static inline struct inet6_dev *__in6_dev_get_rtnl(const struct net_device *dev)
{
	return rcu_dereference_protected(dev->ip6_ptr, 1);
}

extern "C" void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp) { refcount_inc(&ifp->refcnt); }
/* False for a record whose last reference is already gone. */
static inline bool in6_ifa_hold_safe(struct inet6_ifaddr *ifp) { return refcount_inc_not_zero(&ifp->refcnt); }
static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}
/* Drops a reference the caller knows is not the last. */
static inline void __in6_ifa_put(struct inet6_ifaddr *ifp) { refcount_dec(&ifp->refcnt); }

/* What becomes of a deleted address's prefix route. */
enum cleanup_prefix_rt_t {
	CLEANUP_PREFIX_RT_NOP,
	CLEANUP_PREFIX_RT_DEL,
	CLEANUP_PREFIX_RT_EXPIRE,
};

extern "C" {
/* Device records and addresses. All under the routing netlink lock
 * unless said otherwise. */
/* The new record or an error pointer. */
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
/* The device's record, made when missing; an error pointer on failure. */
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
/* ipv6_find_idev plus the device's multicast route; -EACCES when IPv6 is
 * off on the device. */
struct inet6_dev *addrconf_add_dev(struct net_device *dev);
void addrconf_add_mroute(struct net_device *dev);

/* The per-device settings directories: 0 or -ENOBUFS. */
int __addrconf_sysctl_register(struct net *net, char *dev_name, struct inet6_dev *idev, struct ipv6_devconf *p);
/* Sends RTM_DELNETCONF for ifindex once the directory is gone. */
void __addrconf_sysctl_unregister(struct net *net, struct ipv6_devconf *p, int ifindex);
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);
void dev_forward_change(struct inet6_dev *idev);
void dev_disable_change(struct inet6_dev *idev);
void addrconf_disable_policy_idev(struct inet6_dev *idev, int val);

/* A new address with one reference for the caller, or an error pointer.
 * Without can_block it never sleeps and skips the validators. */
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, struct ifa6_config *cfg, bool can_block,
				   struct netlink_ext_ack *extack);
/* Consumes the caller's reference. */
void ipv6_del_addr(struct inet6_ifaddr *ifp);
/* __ipv6_ifa_notify unless the device is going away. */
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u8 proto);
/* The namespace bucket of addr. */
u32 inet6_addr_hash(const struct net *net, const struct in6_addr *addr);
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
			   unsigned long expires, u32 flags, gfp_t gfp_flags);
/* The prefix route with a reference, or NULL. */
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					    u32 flags, u32 noflags, bool no_gw);
/* 0 or -ENOENT. */
int modify_prefix_route(struct net *net, struct inet6_ifaddr *ifp, unsigned long expires, u32 flags,
			bool modify_peer);
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires);
void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer);
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);

/* Lookups; RCU readers, any context. */
struct net_device *__ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr,
					     const struct net_device *dev, bool skip_dev_check, int strict,
					     u32 banned_flags);
int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			    bool skip_dev_check, int strict, u32 banned_flags);
struct net_device *ipv6_dev_find(struct net *net, const struct in6_addr *addr, struct net_device *dev);
/* With a reference, or NULL. */
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict);
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
int ipv6_chk_rpl_srh_loop(struct net *net, const struct in6_addr *segs, unsigned char nsegs);
/* 0 with a link-local address of dev in *addr, or -EADDRNOTAVAIL. */
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
/* Tells the IPv6 link listeners of idev's state (event RTM_NEWLINK). */
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
struct netlink_callback;
struct rtnl_af_ops;
struct sk_buff;
/* The IPv6 block of link messages, the IPv6-only link message, and the
 * dump of them (RTM_GETLINK of the IPv6 family). */
int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev, u32 ext_filter_mask);
int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
		      unsigned int flags);
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
extern struct rtnl_af_ops inet6_ops;
}

extern "C" {

/* Start-up and clean-up of address configuration, from IPv6 start-up;
 * the ordered queue address checks and DAD run on. */
extern struct workqueue_struct *addrconf_wq;
int addrconf_init(void);
void addrconf_cleanup(void);
int if6_proc_init(void);
void if6_proc_exit(void);

/* The net.ipv6 settings tables. */
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);

/* An RTM_NEWNETCONF or RTM_DELNETCONF message of a record (type
 * NETCONFA_ALL: every attribute) to the IPv6 netconf group. */
void inet6_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv6_devconf *devconf);

/* The source address for daddr out of dst_dev; 0 or -EADDRNOTAVAIL. */
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
/* Whether addr is configured (on dev only, when strict and dev given). */
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
}

/* Autoconfiguration and device events. */
struct inet6_ifaddr;
struct sock;
struct work_struct;

/* A Prefix Information option of a Router Advertisement, as on the wire. */
struct prefix_info {
	u8 type;
	u8 length;
	u8 prefix_len;
	u8 flags;
	__be32 valid;
	__be32 prefered;
	__be32 reserved2;
	struct in6_addr prefix;
};
static_assert(sizeof(struct prefix_info) == 32);

#define PREFIX_INFO_ONLINK 0x80
#define PREFIX_INFO_AUTOCONF 0x40
#define PREFIX_INFO_ROUTERADDR 0x20
#define PREFIX_INFO_PREFERPD 0x10

/* Whether the interface identifier (the last 8 bytes) may not be used:
 * all zero, the reserved 02-00-5E-FF-FE block, or the subnet anycast
 * range FDFF:FFFF:FFFF:FF80 and above. */
static inline bool ipv6_iid_reserved(const struct in6_addr *addr)
{
	const u8 *b = addr->s6_addr + 8;
	static const u8 isatap_block[5] = {0x02, 0x00, 0x5e, 0xff, 0xfe};
	bool zero = true, anycast = b[0] == 0xfd && b[7] >= 0x80;
	for (int i = 0; i < 8; i++) {
		zero = zero && !b[i];
		anycast = anycast && (i == 0 || i == 7 || b[i] == 0xff);
	}
	bool isatap = true;
	for (int i = 0; i < 5; i++)
		isatap = isatap && b[i] == isatap_block[i];
	return zero || isatap || anycast;
}

extern "C" {
/* Interface identifiers: 0 with 8 bytes written, or -1. */
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
int __ipv6_isatap_ifid(u8 *eui, __be32 addr);
/* Replaces the last 8 bytes of address with the stable identifier for
 * the device's secret; 0, or -1 without a secret or usable identifier. */
int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev);
/* The device's link-local address by its generation mode; without one,
 * the fe80::/64 route alone when prefix_route. */
void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route);

/* The network-device notifier and what it runs. RTNL held. */
int addrconf_notify(struct notifier_block *nb, unsigned long event, void *ptr);
int addrconf_ifdown(struct net_device *dev, bool unregister);
void addrconf_init_auto_addrs(struct net_device *dev);
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags);
void add_v4_addrs(struct inet6_dev *idev);
/* Joins (exclusive-mode filter) or drops a group; sk locked, RTNL held. */
int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex);

/* Duplicate address detection. The work item owns one address reference;
 * dad_failure and dad_stop consume one of the caller's. */
void addrconf_dad_start(struct inet6_ifaddr *ifp);
void addrconf_dad_kick(struct inet6_ifaddr *ifp);
void addrconf_dad_work(struct work_struct *w);
void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay);
void addrconf_del_dad_work(struct inet6_ifaddr *ifp);
void addrconf_dad_run(struct inet6_dev *idev, bool restart);
void addrconf_dad_failure(struct sk_buff *skb, struct inet6_ifaddr *ifp);
void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed);
void addrconf_dad_completed(struct inet6_ifaddr *ifp, bool bump_id, bool send_na);

/* Lifetimes and router solicitation. */
void addrconf_verify_rtnl(struct net *net);
void addrconf_verify_work(struct work_struct *w);
void addrconf_rs_timer(struct timer_list *t);

/* Prefixes of Router Advertisements and temporary addresses. */
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
int addrconf_prefix_rcv_add_addr(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type,
				 u32 addr_flags, bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft);
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
		      bool create, unsigned long now);
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, bool block);
void delete_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp);
/* Asks for a lifetime scan of net at once. */
void addrconf_verify(struct net *net);
/* Addresses on the device, for its max_addresses limit. */
int ipv6_count_addresses(const struct inet6_dev *idev);
}

/* ---- Source selection and labels ---- */

struct inet6_ifaddr;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;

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

/* ---- Multicast and anycast ---- */

struct ifmcaddr6;
struct ifacaddr6;
struct ipv6_mc_socklist;
struct group_source_req;
struct group_filter;
struct __kernel_sockaddr_storage;
struct notifier_block;
struct sock;
struct sk_buff;

extern "C" {
/* Device-level membership; the caller holds the routing-netlink lock. */
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr, unsigned int mode);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);

/* Socket-level membership; ifindex 0 picks the device by route. */
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_join_ssm(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode);
int __ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void __ipv6_sock_mc_close(struct sock *sk);
void ipv6_sock_mc_close(struct sock *sk);

/* Receive-path tests, under RCU; src NULL or :: asks for the group only. */
bool inet6_mc_check(const struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr);
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr);
struct inet6_dev *ip6_mc_find_dev_rtnl(struct net *net, const struct in6_addr *group, int ifindex);

void ma_put(struct ifmcaddr6 *mc);
void igmp6_group_added(struct ifmcaddr6 *mc);
void igmp6_group_dropped(struct ifmcaddr6 *mc);

/* The multicast side of a device's life. */
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);

/* Source filters: mode 0 EXCLUDE, 1 INCLUDE; delta 0 adds or removes a
 * listener, 1 only changes an existing listener's sources. */
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta);
int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta);
int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev);
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf, struct __kernel_sockaddr_storage *list);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset);

/* MLD: received queries and reports (ICMPv6 input, under RCU), version,
 * the DAD hook and start-up. */
void igmp6_event_query(struct sk_buff *skb);
void igmp6_event_report(struct sk_buff *skb);
void igmp6_join_group(struct ifmcaddr6 *ma);
void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime);
bool mld_in_v1_mode(const struct inet6_dev *idev);
void ipv6_mc_dad_complete(struct inet6_dev *idev);
int ipv6_mc_netdev_event(struct notifier_block *self, unsigned long event, void *ptr);
int igmp6_init(void);
int igmp6_late_init(void);
void igmp6_cleanup(void);
void igmp6_late_cleanup(void);
int igmp6_net_init(struct net *net);
void igmp6_net_exit(struct net *net);

/* MLD messages out. */
void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type);
void ip6_mc_hdr(const struct sock *sk, struct sk_buff *skb, struct net_device *dev, const struct in6_addr *saddr,
		const struct in6_addr *daddr, int proto, int len);
struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu);
void mld_sendpack(struct sk_buff *skb);
void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc);
void mld_send_initial_cr(struct inet6_dev *idev);

/* The global net/ipv6 MLD settings: sources per socket filter, and the
 * robustness value. */
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

/* Anycast. */
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void __ipv6_sock_ac_close(struct sock *sk);
void ipv6_sock_ac_close(struct sock *sk);
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
void ipv6_ac_destroy_dev(struct inet6_dev *idev);
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr);
void aca_put(struct ifacaddr6 *ac);
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);
int ipv6_anycast_init(void);
void ipv6_anycast_cleanup(void);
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
/* Join or leave the subnet-router anycast address of ifp's prefix (none
 * for /127 and /128); RTNL held. */
void addrconf_join_anycast(struct inet6_ifaddr *ifp);
void addrconf_leave_anycast(struct inet6_ifaddr *ifp);
}
