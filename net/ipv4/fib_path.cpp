/* Choosing one path of a route and keeping nexthop state current as
 * devices and addresses change.
 *
 * The sync operations run under rtnl_mutex; they change flag bytes that
 * lookups read without locks, and the multipath bounds are atomics. */
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/route.h>
#include <korvu/guard.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

extern "C" {

// Narrows a route lookup to one nexthop and keeps route and nexthop flags in step with devices and
// addresses. The device handlers find nexthops through a hash by device, set or clear RTNH_F_DEAD
// and RTNH_F_LINKDOWN, tell FIB listeners, and then call fib_rebalance, which turns weights into
// upper bounds on the flow hash. On the lookup side, fib_select_path compares a hash with those
// bounds or moves between default routes by neighbour state, then fills in a missing source
// address. Flags must change before the rebalance, or lookups keep using the old shares.
void fib_rebalance(struct fib_info *fi)
{
	int total;
	int w;

	if (fib_info_nhc_count(fi) < 2)
		return;
	/* Nexthop objects keep their own bounds. */
	if (fi->nh)
		return;

	// Both passes must skip the same nexthops: total holds just the weights that w adds up again,
	// so the last usable nexthop ends at 2^31 - 1 and no hash falls beyond it.
	total = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;

		if (nhc->nhc_flags & RTNH_F_DEAD)
			continue;
		if (nhc->nhc_dev && fib_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN))
			continue;
		total += nhc->nhc_weight;
	}

	w = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
		int upper_bound;

		if (nhc->nhc_flags & RTNH_F_DEAD) {
			// No hash from 0 up is at or below -1, so the hash test in fib_select_multipath cannot
			// match this nexthop.
			upper_bound = -1;
		} else if (nhc->nhc_dev && fib_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN)) {
			upper_bound = -1;
		} else {
			w += nhc->nhc_weight;
			// The bound is the running share of 2^31, rounded to nearest, minus one. Weights 1 and
			// 2 give total 3 and bounds 715827882 and 2147483647. Without the u64 cast the shift
			// would overflow.
			upper_bound = (int)((((u64)w << 31) + total / 2) / total) - 1;
		}
		atomic_set(&nhc->nhc_upper_bound, upper_bound);
	}
}

} // extern "C"

/* The state of the neighbour entry of a nexthop's gateway, or -1 when
 * there is none. Called under RCU. */
static int fib_nhc_neigh_state(const struct fib_nh_common *nhc)
{
	const struct neighbour *n;

	if (!nhc->nhc_dev)
		return -1;
	// Both callers come here only for nexthops with a gateway family set, so anything but AF_INET
	// is looked up as IPv6.
	if (nhc->nhc_gw_family == AF_INET) {
		// The lookup takes no reference, so the entry may be read only inside the caller's RCU
		// section.
		n = __ipv4_neigh_lookup_noref(nhc->nhc_dev, (u32)nhc->nhc_gw.ipv4);
		return n ? (int)READ_ONCE(n->nud_state) : -1;
	}
	n = __neigh_lookup_noref(&nd_tbl, &nhc->nhc_gw.ipv6, nhc->nhc_dev);
	return n ? (int)READ_ONCE(n->nud_state) : -1;
}

/* A nexthop the neighbour layer does not know to be unreachable. */
static bool fib_good_nh(const struct fib_nh_common *nhc)
{
	int state;

	if (nhc->nhc_scope != RT_SCOPE_LINK || !nhc->nhc_gw_family)
		return true;
	rcu_read_lock();
	state = fib_nhc_neigh_state(nhc);
	rcu_read_unlock();
	// A missing entry counts as good, so a gateway not yet resolved can still be picked.
	return state < 0 || (state & NUD_VALID);
}

extern "C" {

// Takes the first nexthop whose bound is not below the hash. With bounds 715827882 and 2147483647,
// hash 1073741824 picks the second.
void fib_select_multipath(struct fib_result *res, int hash)
{
	struct fib_info *fi = res->fi;
	struct net *net = fi->fib_net;
	bool first = false;

	if (unlikely(res->fi->nh)) {
		nexthop_path_fib_result(res, hash);
		return;
	}

	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
		int nh_upper_bound = atomic_read(&nhc->nhc_upper_bound);

		if (READ_ONCE(net->ipv4.sysctl_fib_multipath_use_neigh)) {
			if (!fib_good_nh(nhc))
				continue;
			// The first nexthop with a good neighbour is kept as a fallback. If the owner of the
			// hash's range is skipped and no later bound matches, the flow stays on this one.
			if (!first) {
				res->nh_sel = i;
				res->nhc = nhc;
				first = true;
			}
		}
		if (hash > nh_upper_bound)
			continue;
		res->nh_sel = i;
		res->nhc = nhc;
		return;
	}
}

} // extern "C"

/* Whether a default-route candidate looks dead; may record it as the
 * last resort. */
static bool fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
	const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);
	int state;

	rcu_read_lock();
	state = fib_nhc_neigh_state(nhc);
	rcu_read_unlock();
	if (state < 0)
		return false;
	if (state == NUD_REACHABLE)
		return false;
	// A valid but unconfirmed neighbour is good enough, except for the route chosen last time
	// (dflt): that one gives way to the others and is kept below as last resort.
	if ((state & NUD_VALID) && order != dflt)
		return false;
	// A valid neighbour replaces an earlier last resort. Any other state is recorded only while
	// there is none, and only for a route after dflt.
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return true;
}

/* Moves the result to another of several default routes when the one
 * chosen seems dead. */
static void fib_select_default(const struct flowi4 *flp, struct fib_result *res)
{
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	struct hlist_head *fa_head = res->fa_head;
	struct fib_table *tb = res->table;
	// Aliases store the number of host bits, so prefix length 0 is looked for as 32.
	u8 slen = 32 - res->prefixlen;
	int order = -1, last_idx = -1;
	struct fib_alias *fa, *fa1 = nullptr;
	u32 last_prio = res->fi->fib_priority;
	dscp_t last_dscp = 0;

	hlist_for_each_entry_rcu(fa, fa_head, fa_list) {
		struct fib_info *next_fi = fa->fa_info;
		struct fib_nh_common *nhc;

		if (fa->fa_slen != slen)
			continue;
		if (fa->fa_dscp && fa->fa_dscp != inet_dsfield_to_dscp(flp->flowi4_tos & 0x1C))
			continue;
		if (fa->tb_id != tb->tb_id)
			continue;
		// A higher priority value is a less preferred route. After a specific DSCP the walk goes
		// on to reach aliases with DSCP 0; after DSCP 0 it ends.
		if (next_fi->fib_priority > last_prio && fa->fa_dscp == last_dscp) {
			if (last_dscp)
				continue;
			break;
		}
		if (next_fi->fib_flags & RTNH_F_DEAD)
			continue;
		last_dscp = fa->fa_dscp;
		last_prio = next_fi->fib_priority;

		if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
			continue;
		nhc = fib_info_nhc(next_fi, 0);
		if (!nhc->nhc_gw_family || nhc->nhc_scope != RT_SCOPE_LINK)
			continue;
		fib_alias_accessed(fa);

		// Testing runs one step behind: fi is the previous candidate, and the last one is tested
		// after the loop. The first must be the route the lookup found, or the result is left
		// alone. Its alias, fa1, remembers the chosen index in fa_default.
		if (!fi) {
			if (next_fi != res->fi)
				break;
			fa1 = fa;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
			fib_result_assign(res, fi);
			fa1->fa_default = order;
			return;
		}
		fi = next_fi;
		order++;
	}

	// order is the index of the last candidate, so 0 means there was just one and nothing to
	// switch to.
	if (order <= 0 || !fi) {
		if (fa1)
			fa1->fa_default = -1;
		return;
	}
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
		fib_result_assign(res, fi);
		fa1->fa_default = order;
		return;
	}
	// Every candidate seemed dead. Without a last resort the result stays as it was and fa_default
	// returns to -1.
	if (last_idx >= 0)
		fib_result_assign(res, last_resort);
	fa1->fa_default = last_idx;
}

/* The L3 master a device is, or is enslaved to; none otherwise. */
static struct net_device *fib_l3_master_rcu(struct net_device *dev)
{
	if (!dev)
		return nullptr;
	if (netif_is_l3_master(dev))
		return dev;
	if (netif_is_l3_slave(dev))
		return netdev_master_upper_dev_get_rcu(dev);
	return nullptr;
}

extern "C" {

void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb)
{
	// A flow bound to an output interface keeps the path the lookup gave it; just the source
	// address may be filled in.
	if (fl4->flowi4_oif)
		goto check_saddr;

	if (fib_info_nhc_count(res->fi) > 1) {
		int h = (int)fib_multipath_hash(net, fl4, skb, nullptr);

		fib_select_multipath(res, h);
	} else if (!res->prefixlen && res->table->tb_num_default > 1 && res->type == RTN_UNICAST) {
		fib_select_default(fl4, res);
	}

check_saddr:
	if (!fl4->saddr) {
		struct net_device *l3mdev = dev_get_by_index_rcu(net, fl4->flowi4_l3mdev);

		// If the path leaves through a device outside the flow's L3 domain, the source address is
		// taken from the L3 master instead.
		if (!l3mdev || fib_l3_master_rcu(res->nhc->nhc_dev) == l3mdev)
			fl4->saddr = fib_result_prefsrc(net, res);
		else
			fl4->saddr = inet_select_addr(l3mdev, 0, RT_SCOPE_LINK);
	}
}

// Marks the routes whose preferred source is this address as dead and returns how many; nothing is
// unlinked here. The bucket can hold routes of other namespaces and tables, hence the checks.
int fib_sync_down_addr(struct net_device *dev, __be32 local)
{
	int tb_id = l3mdev_fib_table_rcu(dev) ?: RT_TABLE_MAIN;
	struct net *net = dev_net(dev);
	struct hlist_head *head;
	struct fib_info *fi;
	int ret = 0;

	head = fib_info_laddr_bucket(net, local);
	if (!head || !local)
		return 0;
	hlist_for_each_entry(fi, head, fib_lhash) {
		if (!net_eq(fi->fib_net, net) || fi->fib_tb_id != (u32)tb_id)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			fi->pfsrc_removed = true;
			ret++;
		}
	}
	return ret;
}

} // extern "C"

// Reads the flags to decide whether listeners hear of the event, so callers change them first. A
// lost carrier sends FIB_EVENT_NH_DEL only if the device ignores nexthops with link down.
static int call_fib_nh_notifiers(struct fib_nh *nh, enum fib_event_type event_type)
{
	bool ignore_link_down = fib_ignore_linkdown(nh->fib_nh_dev);
	struct fib_nh_notifier_info info = {};

	info.fib_nh = nh;
	switch (event_type) {
	case FIB_EVENT_NH_ADD:
		if (nh->fib_nh_flags & RTNH_F_DEAD)
			break;
		if (ignore_link_down && (nh->fib_nh_flags & RTNH_F_LINKDOWN))
			break;
		return call_fib4_notifiers(dev_net(nh->fib_nh_dev), event_type, &info.info);
	case FIB_EVENT_NH_DEL:
		if ((ignore_link_down && (nh->fib_nh_flags & RTNH_F_LINKDOWN)) || (nh->fib_nh_flags & RTNH_F_DEAD))
			return call_fib4_notifiers(dev_net(nh->fib_nh_dev), event_type, &info.info);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

extern "C" {

int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force)
{
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_info *prev_fi = nullptr;
	int scope = RT_SCOPE_NOWHERE;
	struct fib_nh *nh;
	int ret = 0;

	// Nexthops of scope RT_SCOPE_NOWHERE are normally spared. No scope equals -1, so force spares
	// none.
	if (force)
		scope = -1;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int dead;

		BUG_ON(!fi->fib_nhs);
		// The inner loop handles all nexthops of a route, so a following entry of the same route
		// is skipped.
		if (nh->fib_nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		dead = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			// Already dead nexthops count towards the total but cause no second event.
			if (nexthop_nh->fib_nh_flags & RTNH_F_DEAD) {
				dead++;
			} else if (nexthop_nh->fib_nh_dev == dev && nexthop_nh->fib_nh_scope != scope) {
				switch (event) {
				case NETDEV_DOWN:
				case NETDEV_UNREGISTER:
					nexthop_nh->fib_nh_flags |= RTNH_F_DEAD;
					[[fallthrough]];
				case NETDEV_CHANGE:
					nexthop_nh->fib_nh_flags |= RTNH_F_LINKDOWN;
					break;
				}
				call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_DEL);
				dead++;
			}
			// Unregistering takes down the whole route even if other nexthops still work: with
			// three nexthops and one on dev, dead becomes 3.
			if (event == NETDEV_UNREGISTER && nexthop_nh->fib_nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		if (dead == fi->fib_nhs) {
			switch (event) {
			case NETDEV_DOWN:
			case NETDEV_UNREGISTER:
				fi->fib_flags |= RTNH_F_DEAD;
				[[fallthrough]];
			case NETDEV_CHANGE:
				fi->fib_flags |= RTNH_F_LINKDOWN;
				break;
			}
			ret++;
		}
		fib_rebalance(fi);
	}
	return ret;
}

int fib_sync_up(struct net_device *dev, unsigned char nh_flags)
{
	struct fib_info *prev_fi;
	struct hlist_head *head;
	struct fib_nh *nh;
	int ret;

	if (!(dev->flags & IFF_UP))
		return 0;
	if (nh_flags & RTNH_F_DEAD) {
		unsigned int flags = dev_get_flags(dev);

		// With a carrier present, both flags are cleared together; otherwise RTNH_F_LINKDOWN stays
		// set.
		if (flags & (IFF_RUNNING | IFF_LOWER_UP))
			nh_flags |= RTNH_F_LINKDOWN;
	}

	prev_fi = nullptr;
	head = fib_info_devhash_bucket(dev);
	ret = 0;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int alive;

		BUG_ON(!fi->fib_nhs);
		if (nh->fib_nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		alive = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nexthop_nh = &fi->fib_nh[i];

			if (!(nexthop_nh->fib_nh_flags & nh_flags)) {
				alive++;
				continue;
			}
			if (!nexthop_nh->fib_nh_dev || !(nexthop_nh->fib_nh_dev->flags & IFF_UP))
				continue;
			// The device needs IPv4 configuration too; being up is not enough.
			if (nexthop_nh->fib_nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			alive++;
			nexthop_nh->fib_nh_flags &= ~nh_flags;
			call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_ADD);
		}
		// One live nexthop revives the route, while fib_sync_down_dev marks it only when all are
		// lost.
		if (alive > 0) {
			fi->fib_flags &= ~nh_flags;
			ret++;
		}
		fib_rebalance(fi);
	}
	return ret;
}

void fib_nhc_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu)
{
	fnhe_update_nhc_pmtu(nhc, new_mtu, orig_mtu);
}

// Call this after dev->mtu has changed: the new value is read from the device and orig_mtu is the
// one before.
void fib_sync_mtu(struct net_device *dev, u32 orig_mtu)
{
	struct hlist_head *head = fib_info_devhash_bucket(dev);
	struct fib_nh *nh;

	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev)
			fib_nhc_update_mtu(&nh->nh_common, dev->mtu, orig_mtu);
	}
}

// Returns 0 if a live nexthop on dev uses gw as its gateway, and -1 if none does.
int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct hlist_head *head;
	struct fib_nh *nh;

	Guard<spinlock_t, Plain> g(&fib_info_lock);
	head = fib_info_devhash_bucket(dev);
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->fib_nh_dev == dev && nh->fib_nh_gw4 == gw && !(nh->fib_nh_flags & RTNH_F_DEAD))
			return 0;
	}
	return -1;
}

} // extern "C"
