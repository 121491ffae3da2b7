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
