/* Duplicate address detection: a per-address work item that probes with
 * Neighbour Solicitations from the unspecified address, completes the
 * address when nobody answers, and gives it up (or a stable-privacy
 * successor takes over) when the receive path reports a conflict. The
 * first usable link-local address also starts router solicitation. */
#include <korvu/addrconf.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_auto_internal.h"

namespace {

// An address moves through the states PREDAD, DAD and POSTDAD, driven by one delayed work item
// that runs under the RTNL lock. addrconf_dad_start queues it, addrconf_dad_begin decides whether
// to probe, and later runs send one solicitation each until none are left and
// addrconf_dad_completed announces the address. A conflict goes through addrconf_dad_failure to
// ERRDAD, and the next run calls addrconf_dad_stop. ifp->lock guards the state, so completion and
// conflict cannot both claim it; where both locks are taken, idev->lock comes first. Queued work
// owns a reference to its address.
enum dad_action { DAD_BEGIN, DAD_ABORT, DAD_PROCESS };

// The caller holds ifp->lock. Both results are read before the flags are cleared: a plain
// tentative address gives true for both, while an optimistic tentative one gives bump_id only, so
// no advertisement is sent for it.
void dad_finish_flags(struct inet6_ifaddr *ifp, bool *bump_id, bool *send_na)
{
	*send_na = (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_OPTIMISTIC);
	*bump_id = ifp->flags & IFA_F_TENTATIVE;
	ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
}

/* Optimistic use needs both the feature and the permission to use it,
 * each set on the device or for all. */
bool optimistic_use(const struct inet6_dev *idev)
{
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(idev->dev));
	return (all->optimistic_dad || idev->cnf.optimistic_dad) && (all->use_optimistic || idev->cnf.use_optimistic);
}

void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(dev));
	bool bump_id, send_na, notify = false;

	// Joined before any probe, because another node's solicitations for the same address are sent
	// to this group.
	addrconf_join_solict(dev, &ifp->addr);

	read_lock_bh(&idev->lock);
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD)
		goto out;

	// Detection is off only when both accept_dad settings are below 1: with 0 for all and 1 on the
	// device it still runs. Skipped addresses complete at once.
	if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || (all->accept_dad < 1 && idev->cnf.accept_dad < 1) ||
	    !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
		dad_finish_flags(ifp, &bump_id, &send_na);
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp, bump_id, send_na);
		return;
	}

	// Without a ready link a probe would prove nothing. A permanent address stays tentative in
	// state DAD, which is what addrconf_dad_run looks for when the link comes up; a temporary one
	// is deleted. The extra reference is the one addrconf_dad_stop consumes.
	if (!(idev->if_flags & IDEV_READY)) {
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, 0);
		return;
	}

	/* An optimistic address receives while it is still being checked. */
	if (ifp->flags & IFA_F_OPTIMISTIC) {
		// Other addresses get this route only on completion, through the RTM_NEWADDR notification.
		ip6_ins_rt(dev_net(dev), ifp->rt);
		if (optimistic_use(idev))
			notify = true;
	}

	addrconf_dad_kick(ifp);
out:
	spin_unlock(&ifp->lock);
	read_unlock_bh(&idev->lock);
	// Sent only after both locks are released.
	if (notify)
		ipv6_ifa_notify(RTM_NEWADDR, ifp);
}

/* Whether a Router Solicitation should follow once ifp is usable: it is
 * the device's first usable link-local address. */
bool first_usable_linklocal(struct inet6_ifaddr *ifp)
{
	if (!(ipv6_addr_type(&ifp->addr) & IPV6_ADDR_LINKLOCAL))
		return false;
	struct inet6_dev *idev = ifp->idev;
	bool first = true;
	read_lock_bh(&idev->lock);
	struct inet6_ifaddr *other;
	list_for_each_entry_reverse(other, &idev->addr_list, if_list)
	{
		if (other->scope > IPV6_ADDR_LINKLOCAL)
			break;
		// The masked flags must equal PERMANENT exactly. A permanent address that is still
		// tentative, optimistic or failed does not count as usable, so ifp can still be the first.
		if (other != ifp && other->scope == IPV6_ADDR_LINKLOCAL &&
		    (other->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) ==
			    IFA_F_PERMANENT) {
			first = false;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return first;
}

// rtr_solicits of 0 turns solicitation off; a negative value passes this test.
bool sends_rs(const struct inet6_dev *idev)
{
	const struct net_device *dev = idev->dev;
	return addrconf_accepts_ra(idev) && idev->cnf.rtr_solicits != 0 && !(dev->flags & IFF_LOOPBACK) &&
	       dev->type != ARPHRD_TUNNEL && !(dev->priv_flags & IFF_TEAM_PORT);
}

} // namespace

extern "C" {

// The reference is taken before queueing, since the work may run at once. If the work was already
// pending it owns a reference already, so the extra one is dropped and exactly one stays with the
// queued item.
void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	in6_ifa_hold(ifp);
	if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
		in6_ifa_put(ifp);
}

// Gives back the reference of a pending item. It does not wait for a run in progress, and the
// caller must hold a reference of its own.
void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
	if (cancel_delayed_work(&ifp->dad_work))
		__in6_ifa_put(ifp);
}

// Only marks and queues, so it can be called under a spinlock, as restore_permanent does. A dead
// address is left dead.
void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
	bool begin = false;
	spin_lock_bh(&ifp->lock);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		ifp->state = INET6_IFADDR_STATE_PREDAD;
		begin = true;
	}
	spin_unlock_bh(&ifp->lock);
	if (begin)
		addrconf_mod_dad_work(ifp, 0);
}

// Both callers here hold idev->lock for reading and ifp->lock, which protect the nonce and probe
// count set below.
void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(idev->dev));
	unsigned long rand_num;
	// The random delay keeps hosts that start together from probing in step. The result lies below
	// the bound, so a configured delay of 0, turned into 1, gives 0.
	if (ifp->flags & IFA_F_OPTIMISTIC)
		rand_num = 0;
	else
		rand_num = get_random_u32_below(idev->cnf.rtr_solicit_delay ? idev->cnf.rtr_solicit_delay : 1);

	// Zero means no nonce, so a random draw of zero is repeated. Only six of the eight bytes are
	// filled.
	u64 nonce = 0;
	if (all->enhanced_dad || idev->cnf.enhanced_dad) {
		do
			get_random_bytes(&nonce, 6);
		while (nonce == 0);
	}
	ifp->dad_nonce = nonce;
	ifp->dad_probes = idev->cnf.dad_transmits;
	addrconf_mod_dad_work(ifp, rand_num);
}

// With dad_transmits at 1, the run after addrconf_dad_kick finds one probe, lowers the count to 0,
// requeues itself and sends. The next run finds 0 and completes the address. With 0 configured,
// nothing is sent and the first such run completes it.
void addrconf_dad_work(struct work_struct *w)
{
	struct inet6_ifaddr *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(dev));
	bool bump_id, disable_ipv6 = false;
	enum dad_action action = DAD_PROCESS;
	struct in6_addr mcaddr;

	rtnl_lock();

	spin_lock_bh(&ifp->lock);
	// The state is changed in the same locked section that picks the action, so no other run can
	// pick it again.
	if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
		action = DAD_BEGIN;
		ifp->state = INET6_IFADDR_STATE_DAD;
	} else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
		action = DAD_ABORT;
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
		/* A duplicate of the hardware-derived link-local address means
		 * the hardware address itself is duplicated on the link. */
		if ((all->accept_dad > 1 || idev->cnf.accept_dad > 1) && !idev->cnf.disable_ipv6 &&
		    !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
			struct in6_addr addr = {};
			addr.s6_addr32[0] = htonl(0xfe800000);
			if (!ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_addr_equal(&ifp->addr, &addr)) {
				idev->cnf.disable_ipv6 = 1;
				pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
				disable_ipv6 = true;
			}
		}
	}
	spin_unlock_bh(&ifp->lock);

	if (action == DAD_BEGIN) {
		addrconf_dad_begin(ifp);
		goto out;
	} else if (action == DAD_ABORT) {
		// addrconf_dad_stop consumes this reference; the work's own one keeps ifp valid until out.
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, 1);
		if (disable_ipv6)
			addrconf_ifdown(dev, false);
		goto out;
	}

	// Leaving DAD under the lock settles the race with addrconf_dad_failure: whoever moves the
	// state first wins. If a conflict was reported first, this run must not complete the address.
	if (!ifp->dad_probes) {
		bool done = false;
		spin_lock_bh(&ifp->lock);
		if (ifp->state == INET6_IFADDR_STATE_DAD) {
			ifp->state = INET6_IFADDR_STATE_POSTDAD;
			done = true;
		}
		spin_unlock_bh(&ifp->lock);
		if (!done)
			goto out;
	}

	write_lock_bh(&idev->lock);
	if (idev->dead || !(idev->if_flags & IDEV_READY)) {
		write_unlock_bh(&idev->lock);
		goto out;
	}
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		goto out;
	}

	if (ifp->dad_probes == 0) {
		bool send_na;
		dad_finish_flags(ifp, &bump_id, &send_na);
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp, bump_id, send_na);
		goto out;
	}

	// Requeued before the probe goes out, so even the last probe is followed by a full
	// retransmission interval in which an answer can arrive.
	ifp->dad_probes--;
	addrconf_mod_dad_work(ifp, addrconf_retrans_time(idev));
	spin_unlock(&ifp->lock);
	write_unlock_bh(&idev->lock);

	addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
	ndisc_send_ns(dev, &ifp->addr, &mcaddr, &in6addr_any, ifp->dad_nonce);
out:
	in6_ifa_put(ifp);
	rtnl_unlock();
}

// Without restart only tentative addresses waiting in DAD are kicked. With restart every address
// goes back to PREDAD, so the work passes through addrconf_dad_begin and judges again whether to
// probe.
void addrconf_dad_run(struct inet6_dev *idev, bool restart)
{
	struct inet6_ifaddr *ifp;
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list)
	{
		spin_lock(&ifp->lock);
		if ((ifp->flags & IFA_F_TENTATIVE && ifp->state == INET6_IFADDR_STATE_DAD) || restart) {
			if (restart)
				ifp->state = INET6_IFADDR_STATE_PREDAD;
			addrconf_dad_kick(ifp);
		}
		spin_unlock(&ifp->lock);
	}
	read_unlock_bh(&idev->lock);
}

// Consumes the caller's reference to ifp on each path.
void addrconf_dad_failure(struct sk_buff *skb, struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net *net = dev_net(idev->dev);

	spin_lock_bh(&ifp->lock);
	// A late or repeated report finds another state and is ignored, so one conflict is handled
	// once.
	if (ifp->state != INET6_IFADDR_STATE_DAD) {
		spin_unlock_bh(&ifp->lock);
		in6_ifa_put(ifp);
		return;
	}
	ifp->state = INET6_IFADDR_STATE_POSTDAD;

	pr_info_ratelimited("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", idev->dev->name,
			     &ifp->addr, ((const struct ethhdr *)skb_mac_header(skb))->h_source);

	if (ifp->flags & IFA_F_STABLE_PRIVACY) {
		struct in6_addr new_addr;
		// With idgen_retries at 3, attempts 1, 2 and 3 may make a successor; an address that
		// already carries retry 3 gives 4 and fails.
		int retries = ifp->stable_privacy_retry + 1;

		if (retries > net->ipv6.sysctl.idgen_retries) {
			pr_info_ratelimited(
				"IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
				idev->dev->name);
			goto errdad;
		}
		new_addr = ifp->addr;
		if (ipv6_generate_stable_address(&new_addr, retries, idev))
			goto errdad;

		// The lock is released while the successor is made. State POSTDAD meanwhile turns away
		// further conflict reports.
		spin_unlock_bh(&ifp->lock);

		// A max_addresses of 0 means no limit.
		if (idev->cnf.max_addresses && ipv6_count_addresses(idev) >= idev->cnf.max_addresses)
			goto lock_errdad;

		pr_info_ratelimited("IPv6: %s: generating new stable privacy address because of DAD conflict\n",
				     idev->dev->name);
		{
			// The successor takes over prefix length, flags, lifetimes and scope. The retry count
			// is set separately below, so a further conflict goes on counting from it.
			struct ifa6_config cfg = {};
			cfg.pfx = &new_addr;
			cfg.plen = ifp->prefix_len;
			cfg.ifa_flags = ifp->flags;
			cfg.valid_lft = ifp->valid_lft;
			cfg.preferred_lft = ifp->prefered_lft;
			cfg.scope = ifp->scope;
			struct inet6_ifaddr *ifp2 = ipv6_add_addr(idev, &cfg, false, nullptr);
			// If the successor cannot be added, the old address is still given up.
			if (!IS_ERR(ifp2)) {
				spin_lock_bh(&ifp2->lock);
				ifp2->stable_privacy_retry = retries;
				ifp2->state = INET6_IFADDR_STATE_PREDAD;
				spin_unlock_bh(&ifp2->lock);
				addrconf_mod_dad_work(ifp2, net->ipv6.sysctl.idgen_delay);
				in6_ifa_put(ifp2);
			}
		}
lock_errdad:
		spin_lock_bh(&ifp->lock);
		// While the lock was free the address may have been shut down and marked DEAD. Writing
		// ERRDAD over that would bring it back into the state machine.
		if (ifp->state != INET6_IFADDR_STATE_POSTDAD) {
			spin_unlock_bh(&ifp->lock);
			in6_ifa_put(ifp);
			return;
		}
	}

errdad:
	/* The work item shuts the address down under the RTNL lock. */
	ifp->state = INET6_IFADDR_STATE_ERRDAD;
	spin_unlock_bh(&ifp->lock);
	addrconf_mod_dad_work(ifp, 0);
	in6_ifa_put(ifp);
}

// Uses up one reference to ifp on each branch, through ipv6_del_addr or in6_ifa_put, so callers
// take one first.
void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed)
{
	if (dad_failed) {
		spin_lock_bh(&ifp->lock);
		ifp->flags |= IFA_F_DADFAILED;
		spin_unlock_bh(&ifp->lock);
	}

	if (ifp->flags & IFA_F_TEMPORARY) {
		spin_lock_bh(&ifp->lock);
		// The replacement is made from the public address behind the temporary one. It is held
		// because ifp->lock must be dropped before ipv6_create_tempaddr is called.
		struct inet6_ifaddr *ifpub = ifp->ifpub;
		if (ifpub) {
			in6_ifa_hold(ifpub);
			spin_unlock_bh(&ifp->lock);
			ipv6_create_tempaddr(ifpub, true);
			in6_ifa_put(ifpub);
		} else {
			spin_unlock_bh(&ifp->lock);
		}
		ipv6_del_addr(ifp);
	} else if (ifp->flags & IFA_F_PERMANENT || !dad_failed) {
		spin_lock_bh(&ifp->lock);
		addrconf_del_dad_work(ifp);
		// The address stays configured but tentative. After a failure it also loses the optimistic
		// flag, so it cannot be used while marked as a duplicate.
		ifp->flags |= IFA_F_TENTATIVE;
		if (dad_failed)
			ifp->flags &= ~IFA_F_OPTIMISTIC;
		spin_unlock_bh(&ifp->lock);
		if (dad_failed)
			ipv6_ifa_notify(0, ifp);
		in6_ifa_put(ifp);
	} else {
		ipv6_del_addr(ifp);
	}
}

// Called with no address or device lock held, as it notifies, sends packets and takes those locks
// itself.
void addrconf_dad_completed(struct inet6_ifaddr *ifp, bool bump_id, bool send_na)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(dev));
	struct in6_addr lladdr;

	addrconf_del_dad_work(ifp);

	/* Announcing the address also puts its local route in the table. */
	ipv6_ifa_notify(RTM_NEWADDR, ifp);

	bool send_mld = first_usable_linklocal(ifp);
	bool send_rs = send_mld && sends_rs(idev);

	/* Reports sent from the unspecified address while no link-local
	 * address was usable go out again with a real source. */
	if (send_mld)
		ipv6_mc_dad_complete(idev);

	if (send_na && (idev->cnf.ndisc_notify || all->ndisc_notify))
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifp->addr, !!idev->cnf.forwarding, false, true,
			      true);

	if (send_rs) {
		if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
			return;
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);

		write_lock_bh(&idev->lock);
		spin_lock(&ifp->lock);
		// The interval is randomised around the configured value. rs_probes starts at 1 because
		// the solicitation just sent counts as the first.
		idev->rs_interval = addrconf_rs_jitter(idev->cnf.rtr_solicit_interval, 900000, 1100000);
		idev->rs_probes = 1;
		idev->if_flags |= IDEV_RS_SENT;
		addrconf_mod_rs_timer(idev, idev->rs_interval);
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
	}

	// Set when the address was tentative until now: routes looked up before it became usable may
	// have to change.
	if (bump_id)
		fib6_flush_trees(dev_net(dev));

	/* A successor must exist before a temporary address is deprecated. */
	if (ifp->flags & IFA_F_TEMPORARY)
		addrconf_verify_rtnl(dev_net(dev));
}

} // extern "C"
