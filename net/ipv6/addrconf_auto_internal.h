/* What the automatic address configuration files share. */
#pragma once

#include <korvu/addrconf.h>
#include <korvu/ipv6.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/timer.h>

static inline const struct ipv6_devconf *addrconf_all_cnf(const struct net *net) { return net->ipv6.devconf_all; }

/* Routers take advertisements only when told to twice over. */
static inline bool addrconf_accepts_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

/* Solicitation spacing, never below two jiffies. */
static inline unsigned long addrconf_retrans_time(const struct inet6_dev *idev)
{
	unsigned long t = NEIGH_VAR(idev->nd_parms, RETRANS_TIME);
	return t > 2 ? t : 2;
}

/* Seconds before deprecation at which a temporary address's successor is
 * made: enough for every retry's DAD to finish. */
static inline s32 addrconf_regen_advance(const struct inet6_dev *idev)
{
	return idev->cnf.regen_min_advance +
	       (s32)(idev->cnf.regen_max_retry * idev->cnf.dad_transmits * addrconf_retrans_time(idev) / HZ);
}

/* interval times a random factor in [lo, hi] millionths. */
static inline unsigned long addrconf_rs_jitter(unsigned long interval, u32 lo, u32 hi)
{
	u64 factor = lo + get_random_u32_below(hi - lo + 1);
	return (unsigned long)(factor * interval / 1000000);
}

/* Whether the device takes advertisements: a host when accept_ra is on,
 * a router only when it is 2. */
static inline bool ipv6_accept_ra(const struct inet6_dev *idev)
{
	int accept_ra = READ_ONCE(idev->cnf.accept_ra);

	return READ_ONCE(idev->cnf.forwarding) ? accept_ra == 2 : accept_ra != 0;
}

/* Arms the router-solicitation timer; a timer that was not pending gets
 * the record reference the handler gives back. */
static inline void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
	if (!timer_pending(&idev->rs_timer))
		in6_dev_hold(idev);
	mod_timer(&idev->rs_timer, jiffies + when);
}

/* Whole seconds from tstamp to now. */
static inline long addrconf_age(unsigned long now, unsigned long tstamp) { return (long)(now - tstamp) / HZ; }
