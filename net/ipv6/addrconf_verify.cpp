/* Address lifetimes and router solicitation: a per-namespace scan that
 * deprecates, deletes and renews addresses as their lifetimes run out and
 * schedules itself for the next such event, and the timer that repeats
 * Router Solicitations with growing intervals until a router answers. */
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>

#include "addrconf_auto_internal.h"

namespace {

// Keeps IPv6 addresses in step with their lifetimes and asks routers for configuration.
// addrconf_verify queues the namespace's delayed work at once; the work takes the routing-netlink
// lock and runs the scan, which passes the addresses of all hash buckets to verify_one and gathers
// the earliest coming event in one next value. When verify_one has left the RCU section to act,
// the bucket is walked again from its head. The scan ends by queuing the same work for that event.
// The solicitation timer is separate and works on one device's state under that device's lock.
constexpr unsigned long SCAN_PERIOD = 120 * HZ;
/* Events due within this much are handled in the current scan. */
constexpr unsigned long AGE_FUZZ = HZ / 50;
constexpr unsigned long ROUND_TOLERANCE = HZ / 4;
constexpr unsigned long MIN_DELAY = HZ;

/* The walk runs with bottom halves off and under RCU. */
void scan_enter()
{
	local_bh_disable();
	rcu_read_lock();
}

void scan_leave()
{
	rcu_read_unlock();
	local_bh_enable();
}

void lower(unsigned long *next, unsigned long when)
{
	if (time_before(when, *next))
		*next = when;
}

/* Acts on one address with the bucket walk's RCU section and bottom
 * halves held; true when the walk of the bucket must restart. */
bool verify_one(struct inet6_ifaddr *ifp, unsigned long now, unsigned long *next)
{
	if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME)
		return false;

	spin_lock(&ifp->lock);
	// AGE_FUZZ is added before dividing, so an event up to a fiftieth of a second away counts as
	// reached: 9.99 s after tstamp already gives age 10.
	unsigned long age = (now - ifp->tstamp + AGE_FUZZ) / HZ;

	if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE) &&
	    ifp->prefered_lft != INFINITY_LIFE_TIME && !ifp->regen_count && ifp->ifpub) {
		unsigned long regen_advance = addrconf_regen_advance(ifp->idev);
		if (age + regen_advance >= ifp->prefered_lft) {
			struct inet6_ifaddr *ifpub = ifp->ifpub;
			lower(next, ifp->tstamp + ifp->prefered_lft * HZ);
			// Marks the address as already replaced, so the restarted walk does not create another
			// successor for it.
			ifp->regen_count++;
			in6_ifa_hold(ifp);
			in6_ifa_hold(ifpub);
			spin_unlock(&ifp->lock);

			spin_lock(&ifpub->lock);
			ifpub->regen_count = 0;
			spin_unlock(&ifpub->lock);
			scan_leave();
			ipv6_create_tempaddr(ifpub, true);
			in6_ifa_put(ifpub);
			in6_ifa_put(ifp);
			scan_enter();
			return true;
		}
		lower(next, ifp->tstamp + (ifp->prefered_lft - regen_advance) * HZ);
	}

	if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
		spin_unlock(&ifp->lock);
		// No put follows here: the reference taken goes to ipv6_del_addr.
		in6_ifa_hold(ifp);
		scan_leave();
		ipv6_del_addr(ifp);
		scan_enter();
		return true;
	}
	if (ifp->prefered_lft == INFINITY_LIFE_TIME) {
		spin_unlock(&ifp->lock);
		return false;
	}
	if (age >= ifp->prefered_lft) {
		bool deprecate = !(ifp->flags & IFA_F_DEPRECATED);
		if (deprecate)
			ifp->flags |= IFA_F_DEPRECATED;
		if (ifp->valid_lft != INFINITY_LIFE_TIME)
			lower(next, ifp->tstamp + ifp->valid_lft * HZ);
		spin_unlock(&ifp->lock);
		// An address already deprecated needs no second notice; returning true here would restart
		// the bucket forever.
		if (!deprecate)
			return false;
		in6_ifa_hold(ifp);
		scan_leave();
		ipv6_ifa_notify(0, ifp);
		in6_ifa_put(ifp);
		scan_enter();
		return true;
	}
	lower(next, ifp->tstamp + ifp->prefered_lft * HZ);
	spin_unlock(&ifp->lock);
	return false;
}

} // namespace

extern "C" {

void addrconf_verify_rtnl(struct net *net)
{
	unsigned long now = jiffies;
	unsigned long next = round_jiffies_up(now + SCAN_PERIOD);

	cancel_delayed_work(&net->ipv6.addr_chk_work);

	scan_enter();
	for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
	restart:
		struct inet6_ifaddr *ifp;
		hlist_for_each_entry_rcu(ifp, &net->ipv6.inet6_addr_lst[i], addr_lst)
		{
			// A restart follows a change that keeps the same branch from firing again
			// (regen_count, the removal or the deprecated flag), so the walk comes to an end.
			if (verify_one(ifp, now, &next))
				goto restart;
		}
	}

	unsigned long next_sec = round_jiffies_up(next);
	unsigned long sched = next;
	if (time_before(next_sec, next + ROUND_TOLERANCE))
		sched = next_sec;
	// The floor of one second keeps an event that is already due, or a long scan, from requeuing
	// the work back to back.
	if (time_before(sched, jiffies + MIN_DELAY))
		sched = jiffies + MIN_DELAY;

	pr_debug("IPv6: now = %lu, schedule = %lu, rounded schedule = %lu => %lu\n", now, next, next_sec, sched);
	mod_delayed_work(addrconf_wq, &net->ipv6.addr_chk_work, sched - now);
	scan_leave();
}

void addrconf_verify(struct net *net) { mod_delayed_work(addrconf_wq, &net->ipv6.addr_chk_work, 0); }

void addrconf_verify_work(struct work_struct *w)
{
	struct net *net = container_of(to_delayed_work(w), struct net, ipv6.addr_chk_work);
	rtnl_lock();
	addrconf_verify_rtnl(net);
	rtnl_unlock();
}

// Each exit goes through in6_dev_put, which drops the reference the running timer held on idev.
// The lock is released around the sending, so dead is tested again afterwards.
void addrconf_rs_timer(struct timer_list *t)
{
	struct inet6_dev *idev = from_timer(idev, t, rs_timer);
	struct net_device *dev = idev->dev;
	struct in6_addr lladdr;

	write_lock(&idev->lock);
	if (idev->dead || !(idev->if_flags & IDEV_READY))
		goto out;
	if (!addrconf_accepts_ra(idev))
		goto out;
	if (idev->if_flags & IDEV_RA_RCVD)
		goto out;

	// The cast turns a negative rtr_solicits into a huge limit: -1 becomes 4294967295, so
	// solicitations go on without a practical end.
	if (idev->rs_probes++ < (unsigned int)idev->cnf.rtr_solicits) {
		write_unlock(&idev->lock);
		if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
			goto put;
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);

		write_lock(&idev->lock);
		if (idev->dead)
			goto out;
		// A result over the maximum is redrawn around the maximum, not cut to it, so that waits at
		// the limit still vary.
		unsigned long interval = addrconf_rs_jitter(idev->rs_interval, 1900000, 2100000);
		if (interval > (unsigned long)idev->cnf.rtr_solicit_max_interval)
			interval = addrconf_rs_jitter(idev->cnf.rtr_solicit_max_interval, 900000, 1100000);
		idev->rs_interval = interval;
		/* After the last solicitation only a short wait remains. */
		addrconf_mod_rs_timer(idev, idev->rs_probes == (unsigned int)idev->cnf.rtr_solicits
						    ? (unsigned long)idev->cnf.rtr_solicit_delay
						    : idev->rs_interval);
	} else {
		pr_debug("IPv6: %s: no IPv6 routers present\n", idev->dev->name);
	}
out:
	write_unlock(&idev->lock);
put:
	in6_dev_put(idev);
}

} // extern "C"
