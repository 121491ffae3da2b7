/* Link watch: carrier, dormant and testing reports of drivers, made in any
 * context, become the device's operating state later, in one delayed work
 * item under the routing-netlink lock.
 *
 * A device with a pending event is on lweventlist once (its PENDING bit
 * says so) and holds a reference until the event is processed. Ordinary
 * runs happen at most once a second, so a flapping carrier cannot flood
 * listeners; urgent events (stacked devices, link-aggregation members, a
 * device whose disciplines still have to be attached) run at once.
 */
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

enum lw_bits {
	LW_URGENT = 0,
};

/* Spacing of ordinary runs, and what one run may process. */
static constexpr unsigned long lw_interval = HZ;
static constexpr int lw_budget = 100;
static constexpr int lw_budget_urgent = 200;

static unsigned long linkwatch_flags;
static unsigned long linkwatch_nextevent;

static DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

/* Devices with a pending event, through link_watch_list. */
static LIST_HEAD(lweventlist);
static DEFINE_SPINLOCK(lweventlist_lock);

static bool linkwatch_has_qdisc_pending(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (rcu_access_pointer(txq->qdisc) != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

static void linkwatch_add_event(struct net_device *dev)
{
	unsigned long flags;

	spin_lock_irqsave(&lweventlist_lock, flags);
	if (list_empty(&dev->link_watch_list)) {
		list_add_tail(&dev->link_watch_list, &lweventlist);
		dev_hold(dev);
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
}

extern "C" {

bool linkwatch_urgent_event(struct net_device *dev)
{
	if (!netif_running(dev))
		return false;
	if (dev->ifindex != dev_get_iflink(dev))
		return true;
	if ((dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING))
		return true;
	if (dev->priv_flags & IFF_TEAM_PORT)
		return true;
	if ((dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING))
		return true;
	if (dev->priv_flags & IFF_TEAM)
		return true;
	return netif_carrier_ok(dev) && linkwatch_has_qdisc_pending(dev);
}

void linkwatch_schedule_work(int urgent)
{
	unsigned long delay = linkwatch_nextevent - jiffies;

	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	/* A time already past reads as a huge delay. */
	if (delay > lw_interval)
		delay = 0;

	if (test_bit(LW_URGENT, &linkwatch_flags))
		mod_delayed_work(system_unbound_wq, &linkwatch_work, 0);
	else
		queue_delayed_work(system_unbound_wq, &linkwatch_work, delay);
}

void rfc2863_policy(struct net_device *dev)
{
	unsigned int operstate;

	if (test_bit(__LINK_STATE_TESTING, &dev->state)) {
		operstate = IF_OPER_TESTING;
	} else if (!netif_carrier_ok(dev)) {
		int iflink;

		/* A dying device's namespace may be gone and the lock not
		 * held: only its own index is safe then. */
		if (dev->reg_state <= NETREG_REGISTERED)
			iflink = dev_get_iflink(dev);
		else
			iflink = dev->ifindex;
		operstate = IF_OPER_DOWN;
		if (iflink != dev->ifindex) {
			struct net_device *peer;

			ASSERT_RTNL();
			peer = __dev_get_by_index(dev_net(dev), iflink);
			if (peer && !netif_carrier_ok(peer))
				operstate = IF_OPER_LOWERLAYERDOWN;
		}
	} else if (netif_dormant(dev)) {
		operstate = IF_OPER_DORMANT;
	} else {
		operstate = IF_OPER_UP;
	}

	if (operstate == dev->operstate)
		return;
	switch (dev->link_mode) {
	case IF_LINK_MODE_TESTING:
		if (operstate == IF_OPER_UP)
			operstate = IF_OPER_TESTING;
		break;
	case IF_LINK_MODE_DORMANT:
		if (operstate == IF_OPER_UP)
			operstate = IF_OPER_DORMANT;
		break;
	default:
		break;
	}
	WRITE_ONCE(dev->operstate, operstate);
}

void linkwatch_init_dev(struct net_device *dev)
{
	if (!netif_carrier_ok(dev) || netif_dormant(dev) || test_bit(__LINK_STATE_TESTING, &dev->state))
		rfc2863_policy(dev);
}

void linkwatch_do_dev(struct net_device *dev)
{
	/* The state read below must be complete before new events are
	 * accepted. */
	smp_mb();
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);

	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	dev_put(dev);
}

void __linkwatch_run_queue(int urgent_only)
{
	int budget = urgent_only ? lw_budget_urgent : lw_budget;
	LIST_HEAD(wrk);

	if (!urgent_only)
		linkwatch_nextevent = jiffies + lw_interval;
	else if (time_after(linkwatch_nextevent, jiffies + lw_interval))
		linkwatch_nextevent = jiffies;

	clear_bit(LW_URGENT, &linkwatch_flags);

	spin_lock_irq(&lweventlist_lock);
	list_splice_init(&lweventlist, &wrk);
	while (!list_empty(&wrk) && budget > 0) {
		struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);

		list_del_init(&dev->link_watch_list);
		if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
			list_add_tail(&dev->link_watch_list, &lweventlist);
			continue;
		}
		spin_unlock_irq(&lweventlist_lock);
		linkwatch_do_dev(dev);
		budget--;
		spin_lock_irq(&lweventlist_lock);
	}
	/* What the budget left keeps its turn ahead of newer events. */
	list_splice_init(&wrk, &lweventlist);
	if (!list_empty(&lweventlist))
		linkwatch_schedule_work(0);
	spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_sync_dev(struct net_device *dev)
{
	unsigned long flags;
	bool clean = false;

	spin_lock_irqsave(&lweventlist_lock, flags);
	if (!list_empty(&dev->link_watch_list)) {
		list_del_init(&dev->link_watch_list);
		clean = true;
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
	if (clean)
		linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(0); }

void linkwatch_event(struct work_struct *dummy)
{
	rtnl_lock();
	__linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
	rtnl_unlock();
}

void linkwatch_fire_event(struct net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);

	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
		linkwatch_add_event(dev);
	else if (!urgent)
		return;
	linkwatch_schedule_work(urgent);
}

/* ---- dormant and testing reports ---- */

void netif_dormant_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

void netif_dormant_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

void netif_testing_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_TESTING, &dev->state))
		linkwatch_fire_event(dev);
}

void netif_testing_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_TESTING, &dev->state))
		linkwatch_fire_event(dev);
}

} // extern "C"
