/* A device's IPv6 record and its addresses, as routing reads them. */
#pragma once

#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/sockptr.h>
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
