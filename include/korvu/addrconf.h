/* A device's IPv6 record and its addresses, as routing reads them. */
#pragma once

#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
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
#define IN6_ADDR_HSIZE (1U << IN6_ADDR_HSIZE_SHIFT)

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

extern "C" {
/* The source address for daddr out of dst_dev; 0 or -EADDRNOTAVAIL. */
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
/* Whether addr is configured (on dev only, when strict and dev given). */
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
}
