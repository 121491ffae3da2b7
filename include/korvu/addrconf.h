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
}
