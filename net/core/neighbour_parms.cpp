/* Neighbour parameter sets: a table's default and one per device that the
 * family attaches to, each referenced by the entries created with it. */
#include <korvu/neighbour.h>

#include <korvu/addrconf.h>
#include <korvu/bitmap.h>
#include <korvu/guard.h>
#include <korvu/inetdevice.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/socket.h>

extern "C" {

/* Between half and one and a half times the base, so that the hosts of a
 * link do not re-probe in step. */
unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? get_random_u32_below(base) + (base >> 1) : 0;
}

void neigh_parms_destroy(struct neigh_parms *parms)
{
	kfree(parms);
}

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	auto *p = static_cast<struct neigh_parms *>(kmemdup(&tbl->parms, sizeof(struct neigh_parms), GFP_KERNEL));
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!p)
		return nullptr;
	p->tbl = tbl;
	refcount_set(&p->refcnt, 1);
	p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	p->qlen = 0;
	dev_hold(dev);
	p->dev = dev;
	p->net = dev_net(dev);
	p->sysctl_table = nullptr;

	if (ops && ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return nullptr;
	}

	{
		Guard<rwlock_t, Write, Bh> g(&tbl->lock);
		list_add(&p->list, &tbl->parms.list);
	}
	bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
	return p;
}

} // extern "C"

static void neigh_rcu_free_parms(struct rcu_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, callback_head));
}

extern "C" {

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	{
		Guard<rwlock_t, Write, Bh> g(&tbl->lock);
		list_del(&parms->list);
		parms->dead = 1;
	}
	dev_put(parms->dev);
	/* Entries made with this set hold it until they go. */
	call_rcu(&parms->callback_head, neigh_rcu_free_parms);
}

} // extern "C"

extern "C" struct neigh_parms *neigh_get_dev_parms_rcu(struct net_device *dev, int family)
{
	if (family == AF_INET) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		return in_dev ? in_dev->arp_parms : nullptr;
	}
	if (family == AF_INET6) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		return idev ? idev->nd_parms : nullptr;
	}
	return nullptr;
}
