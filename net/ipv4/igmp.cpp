/* IGMP group records and source filters.
 *
 * Each device keeps one ip_mc_list per group something on the host has
 * joined there (mc_list, newest first, with a 512-bucket hash once the
 * device has four groups). A record counts its users and merges their
 * source filters into one interface filter: per source, sf_count[mode]
 * counts the users of each mode that list it, and the group's
 * sfcount[mode] counts the users of each mode. A group left under IGMPv3
 * leaves a copy on mc_tomb until its leave has been reported often enough.
 *
 * Locking: list membership, user counts and the hash change under the
 * routing-netlink lock and are RCU-published; per-group fields that timers
 * and receive touch are under im->lock (bottom halves off); mc_tomb is
 * under in_dev->mc_tomb_lock. A pending report timer holds a group
 * reference; pending device timers hold device references. */
#include "igmp_internal.h"

#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace igmp {

// While exclude users exist, a source is in the filter (blocked) when each of them lists it and no
// include user does. Users excluding {A, B} and {B, C} give sfcount[MCAST_EXCLUDE] 2 and source
// counts 1, 2 and 1, so B alone is in; one include user naming B takes it out again.
bool sf_is_in(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
	if (pmc->sfcount[MCAST_EXCLUDE])
		return psf->sf_count[MCAST_EXCLUDE] == pmc->sfcount[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

int qrv(const struct in_device *in_dev)
{
	// Zero in mr_qrv counts as unset; the sysctl is then read at each call.
	return in_dev->mr_qrv ? in_dev->mr_qrv : READ_ONCE(dev_net(in_dev->dev)->ipv4.sysctl_igmp_qrv);
}

bool reported(const struct net *net, __be32 group)
{
	// A false result keeps the group silent in both directions: no join or leave is sent, and
	// igmp_heard_query starts no timer for it.
	if (group == IGMP_ALL_HOSTS)
		return false;
	return !ipv4_is_local_multicast(group) || READ_ONCE(net->ipv4.sysctl_igmp_llm_reports);
}

namespace {

// The product wraps at 32 bits and the shift by 32 - 9 = 23 keeps its top nine bits, an index from
// 0 to 511.
u32 hash_bucket(__be32 addr) { return (u32)((u32)addr * 0x61C88647U) >> (32 - MC_HASH_SZ_LOG); }

// The group must already be on mc_list and counted in mc_count: when this call builds the table it
// fills it from the list, so a group not yet linked would be missing from it.
void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list __rcu **mc_hash = rtnl_dereference(in_dev->mc_hash);
	if (mc_hash) {
		u32 h = hash_bucket(im->multiaddr);
		// next_hash is set before the group becomes the bucket head, so an RCU reader that reaches
		// the group can follow the rest of the chain.
		im->next_hash = mc_hash[h];
		rcu_assign_pointer(mc_hash[h], im);
		return;
	}
	if (in_dev->mc_count < 4)
		return;
	// The fourth group makes lookups worth a hash; without memory the
	// list alone serves.
	mc_hash = (struct ip_mc_list __rcu **)kzalloc(sizeof(*mc_hash) << MC_HASH_SZ_LOG, GFP_KERNEL);
	if (!mc_hash)
		return;
	for (struct ip_mc_list *i = rtnl_dereference(in_dev->mc_list); i; i = rtnl_dereference(i->next_rcu)) {
		u32 h = hash_bucket(i->multiaddr);
		i->next_hash = mc_hash[h];
		// No reader can see the table yet, so a plain store is enough here; the rcu_assign_pointer
		// after the loop publishes the filled table.
		RCU_INIT_POINTER(mc_hash[h], i);
	}
	rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list __rcu **mc_hash = rtnl_dereference(in_dev->mc_hash);
	if (!mc_hash)
		return;
	struct ip_mc_list __rcu **pp = &mc_hash[hash_bucket(im->multiaddr)];
	struct ip_mc_list *aux;
	// The loop has no end test, so the group must be in its bucket; a missing one would end in a
	// null aux. The removed group keeps its own next_hash, which lets a reader standing on it go
	// on.
	while ((aux = rtnl_dereference(*pp)) != im)
		pp = &aux->next_hash;
	*pp = im->next_hash;
}

void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];
	// A group that arp_mc_map cannot map gets no link-layer entry. ip_mc_filter_del makes the same
	// test, so additions and removals pair up.
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	u8 buf[MAX_ADDR_LEN];
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_del(in_dev->dev, buf);
}

void free_sf_chain(struct ip_sf_list *psf)
{
	while (psf) {
		// The successor is read before the record is handed to kfree_rcu. The grace period is
		// needed because ip_check_mc_rcu walks sources without the group's lock.
		struct ip_sf_list *next = psf->sf_next;
		kfree_rcu(psf, rcu);
		psf = next;
	}
}

} // namespace

void igmp_stop_timer(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	// Only a timer that was still pending gives up its reference here. If its handler is already
	// running, the handler drops that reference itself through ip_ma_put, and a second drop would
	// unbalance the count.
	if (timer_delete(&im->timer))
		refcount_dec(&im->refcnt);
	im->tm_running = 0;
	im->reporter = 0;
	im->unsolicit_count = 0;
	spin_unlock_bh(&im->lock);
}

namespace {

/* Keeps the state of a group being left for the IGMPv3 leave reports. */
void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im, gfp_t gfp)
{
	struct ip_mc_list *pmc = (struct ip_mc_list *)kzalloc(sizeof(struct ip_mc_list), gfp);
	// Without memory no deleted record is made, and im keeps its source lists.
	if (!pmc)
		return;
	spin_lock_init(&pmc->lock);
	spin_lock_bh(&im->lock);
	pmc->interface = im->interface;
	// This reference belongs to pmc->interface and is released by whoever takes the record off
	// mc_tomb, igmpv3_del_delrec or igmpv3_clear_delrec.
	in_dev_hold(in_dev);
	pmc->multiaddr = im->multiaddr;
	pmc->crcount = (unsigned char)qrv(in_dev);
	pmc->sfmode = im->sfmode;
	if (pmc->sfmode == MCAST_INCLUDE) {
		pmc->tomb = im->tomb;
		pmc->sources = im->sources;
		// The lists are moved, not copied. Emptying im keeps the two records from freeing the same
		// sources; in exclude mode they simply stay with im.
		im->tomb = im->sources = nullptr;
		for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->crcount;
	}
	spin_unlock_bh(&im->lock);

	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

/* A group joined again takes back what its deleted record still holds. */
void igmpv3_del_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list *pmc, *pmc_prev = nullptr;
	__be32 multiaddr = im->multiaddr;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next) {
		if (pmc->multiaddr == multiaddr)
			break;
		pmc_prev = pmc;
	}
	// Once unlinked under mc_tomb_lock the record belongs to this call alone, so it can be read
	// and freed below without that lock.
	if (pmc) {
		if (pmc_prev)
			pmc_prev->next = pmc->next;
		else
			in_dev->mc_tomb = pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	spin_lock_bh(&im->lock);
	if (pmc) {
		im->interface = pmc->interface;
		// In include mode the lists are swapped: the saved sources return to im, each due to be
		// reported again, and whatever im held is freed with pmc below. In exclude mode the saved
		// lists are freed and the group's own crcount asks for the report.
		if (im->sfmode == MCAST_INCLUDE) {
			struct ip_sf_list *t = im->tomb;
			im->tomb = pmc->tomb;
			pmc->tomb = t;
			t = im->sources;
			im->sources = pmc->sources;
			pmc->sources = t;
			for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
				psf->sf_crcount = (unsigned char)qrv(in_dev);
		} else {
			im->crcount = (unsigned char)qrv(in_dev);
		}
	}
	spin_unlock_bh(&im->lock);
	if (pmc) {
		free_sf_chain(pmc->sources);
		free_sf_chain(pmc->tomb);
		in_dev_put(pmc->interface);
		kfree(pmc);
	}
}

/* Announces a group: link-layer filter, then the first reports. */
void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	struct net *net = dev_net(in_dev->dev);

	// loaded tells whether the link-layer filter already has the address. ip_mc_up relies on it,
	// since it comes here for groups that ____ip_mc_inc_group may have just added.
	if (im->loaded == 0) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (!reported(net, im->multiaddr) || in_dev->dead)
		return;
	im->unsolicit_count = (char)READ_ONCE(net->ipv4.sysctl_igmp_qrv);
	// With an older querier around, the group's own timer sends the reports, as many as
	// unsolicit_count says; under IGMPv3 the interface-change timer does it for the whole device.
	if (IGMP_V1_SEEN(in_dev) || IGMP_V2_SEEN(in_dev)) {
		spin_lock_bh(&im->lock);
		igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
		spin_unlock_bh(&im->lock);
		return;
	}
	// An include-mode join without sources has nothing to announce: the
	// sources it gets later are reported as they come.
	if (im->sfmode == MCAST_EXCLUDE)
		im->crcount = (unsigned char)qrv(in_dev);
	igmp_ifc_event(in_dev);
}

/* Withdraws a group: link-layer filter, timer, and the leave report. */
void __igmp_group_dropped(struct ip_mc_list *im, gfp_t gfp)
{
	struct in_device *in_dev = im->interface;
	struct net *net = dev_net(in_dev->dev);

	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (!reported(net, im->multiaddr))
		return;
	// reporter has to be read before igmp_stop_timer clears it. Under IGMPv2 a leave goes out only
	// if this host's report was the last one for the group.
	bool reporter = im->reporter;
	igmp_stop_timer(im);
	if (in_dev->dead)
		return;
	if (IGMP_V1_SEEN(in_dev))
		return;
	if (IGMP_V2_SEEN(in_dev)) {
		if (reporter)
			igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	}
	// This must come before the caller clears the group's sources, because the deleted record
	// takes them over in include mode.
	igmpv3_add_delrec(in_dev, im, gfp);
	igmp_ifc_event(in_dev);
}

void igmp_group_dropped(struct ip_mc_list *im) { __igmp_group_dropped(im, GFP_KERNEL); }

/* Removes one user of mode from a source; 1 when a change record for it
 * must go out. Caller holds pmc->lock. */
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, __be32 *psfsrc)
{
	struct ip_sf_list *psf, *psf_prev = nullptr;
	int rv = 0;

	for (psf = pmc->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == *psfsrc)
			break;
		psf_prev = psf;
	}
	// Nothing has been changed yet when -ESRCH is returned.
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	if (psf->sf_count[sfmode] == 0)
		ip_rt_multicast_event(pmc->interface);
	if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
		struct in_device *in_dev = pmc->interface;

		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->sources = psf->sf_next;
		// sf_oldin is the state lock_group marked before the change, so a source that was not in
		// the filter leaves no record. The tomb gets a copy because a lockless reader may still be
		// on psf, and relinking psf itself would lead that reader into the tomb list. Without
		// memory the source goes unrecorded and 0 is returned.
		if (psf->sf_oldin && !IGMP_V1_SEEN(in_dev) && !IGMP_V2_SEEN(in_dev)) {
			struct ip_sf_list *dpsf = (struct ip_sf_list *)kmalloc(sizeof(struct ip_sf_list), GFP_ATOMIC);
			if (dpsf) {
				*dpsf = *psf;
				dpsf->sf_crcount = (unsigned char)qrv(in_dev);
				dpsf->sf_next = pmc->tomb;
				pmc->tomb = dpsf;
				rv = 1;
			}
		}
		kfree_rcu(psf, rcu);
	}
	return rv;
}

/* Adds one user of mode to a source. Caller holds pmc->lock. */
int ip_mc_add1_src(struct ip_mc_list *pmc, int sfmode, __be32 *psfsrc)
{
	struct ip_sf_list *psf, *psf_prev = nullptr;

	for (psf = pmc->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == *psfsrc)
			break;
		psf_prev = psf;
	}
	if (!psf) {
		psf = (struct ip_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC);
		if (!psf)
			return -ENOBUFS;
		// The record is zeroed, so its sf_oldin is 0 and sf_setstate sees a source that enters the
		// filter as new. It goes to the tail of the list.
		psf->sf_inaddr = *psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->sources = psf;
	}
	psf->sf_count[sfmode]++;
	if (psf->sf_count[sfmode] == 1)
		ip_rt_multicast_event(pmc->interface);
	return 0;
}

void sf_markstate(struct ip_mc_list *pmc)
{
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_oldin = sf_is_in(pmc, psf);
}

/* Marks what changed in the merged filter for the change reports; the
 * number of changes. Caller holds pmc->lock. */
int sf_setstate(struct ip_mc_list *pmc)
{
	int q = pmc->interface->mr_qrv;
	int rv = 0;

	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		bool new_in = sf_is_in(pmc, psf);
		if (new_in == (bool)psf->sf_oldin)
			continue;
		struct ip_sf_list *dpsf, *prev = nullptr;
		for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
			if (dpsf->sf_inaddr == psf->sf_inaddr)
				break;
			prev = dpsf;
		}
		// The source entered the filter. A record of its earlier removal is dropped from the tomb,
		// so the two opposite changes are not pending together.
		if (new_in) {
			if (dpsf) {
				if (prev)
					prev->sf_next = dpsf->sf_next;
				else
					pmc->tomb = dpsf->sf_next;
				kfree_rcu(dpsf, rcu);
			}
			psf->sf_crcount = (unsigned char)q;
			rv++;
		} else {
			// The source left the filter though some user still lists it, so it stays in sources
			// and a copy on the tomb carries the change. For example, B listed by both of two
			// exclude users is in; a third exclude user without B makes it 2 against 3, and B is
			// out.
			psf->sf_crcount = 0;
			if (!dpsf) {
				dpsf = (struct ip_sf_list *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = pmc->tomb;
				pmc->tomb = dpsf;
			}
			dpsf->sf_crcount = (unsigned char)q;
			rv++;
		}
	}
	return rv;
}

/* The merged mode follows the users; a change is reported whole. Caller
 * holds pmc->lock. */
void ip_mc_mode_change(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	// Exclude wins as soon as one user has it. With no users counted in either mode, sfmode stays
	// as it was.
	if (pmc->sfcount[MCAST_EXCLUDE])
		pmc->sfmode = MCAST_EXCLUDE;
	else if (pmc->sfcount[MCAST_INCLUDE])
		pmc->sfmode = MCAST_INCLUDE;
	int q = qrv(in_dev);
	pmc->crcount = (unsigned char)q;
	WRITE_ONCE(in_dev->mr_ifc_count, (u32)q);
	// The group's crcount now covers the change, so pending reports of single sources are
	// cancelled.
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	igmp_ifc_event(in_dev);
}

struct ip_mc_list *find_group_rcu(struct in_device *in_dev, __be32 mca)
{
	struct ip_mc_list *pmc;
	for_each_pmc_rcu(in_dev, pmc) {
		if (pmc->multiaddr == mca)
			return pmc;
	}
	return nullptr;
}

/* Finds the group and takes its lock, marking the state before a change;
 * -ENODEV or -ESRCH when there is no device record or group. */
int lock_group(struct in_device *in_dev, __be32 mca, struct ip_mc_list **ppmc)
{
	if (!in_dev)
		return -ENODEV;
	rcu_read_lock();
	struct ip_mc_list *pmc = find_group_rcu(in_dev, mca);
	if (!pmc) {
		rcu_read_unlock();
		return -ESRCH;
	}
	// The lock is taken inside the RCU section, so the group cannot be freed between lookup and
	// lock. On a return of 0 the caller owns the lock and must release it with spin_unlock_bh.
	spin_lock_bh(&pmc->lock);
	rcu_read_unlock();
	sf_markstate(pmc);
	*ppmc = pmc;
	return 0;
}

void ip_mc_clear_src(struct ip_mc_list *pmc)
{
	spin_lock_bh(&pmc->lock);
	// The lists are detached under the lock and freed after it. The counts are left as for one
	// exclude user without sources, so ip_check_mc_rcu accepts any source for a reader that still
	// holds the record.
	struct ip_sf_list *tomb = pmc->tomb, *sources = pmc->sources;
	pmc->tomb = pmc->sources = nullptr;
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->lock);
	free_sf_chain(tomb);
	free_sf_chain(sources);
}

} // namespace

void igmpv3_clear_delrec(struct in_device *in_dev)
{
	spin_lock_bh(&in_dev->mc_tomb_lock);
	// Taking the whole list at once lets the walk below run without mc_tomb_lock; each record
	// still owns a device reference, which goes with it.
	struct ip_mc_list *pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	while (pmc) {
		struct ip_mc_list *next = pmc->next;
		ip_mc_clear_src(pmc);
		in_dev_put(pmc->interface);
		kfree(pmc);
		pmc = next;
	}
	// Groups still joined keep their sources and lose just the deleted ones awaiting a report.
	rcu_read_lock();
	for_each_pmc_rcu(in_dev, pmc) {
		spin_lock_bh(&pmc->lock);
		struct ip_sf_list *psf = pmc->tomb;
		pmc->tomb = nullptr;
		spin_unlock_bh(&pmc->lock);
		free_sf_chain(psf);
	}
	rcu_read_unlock();
}

} // namespace igmp

using namespace igmp;

extern "C" {

void ip_ma_put(struct ip_mc_list *im)
{
	if (refcount_dec_and_test(&im->refcnt)) {
		// The last reference also returns the device reference taken at the join. The record
		// itself waits for a grace period, as list and hash readers may still be on it.
		in_dev_put(im->interface);
		kfree_rcu(im, rcu);
	}
}

void ____ip_mc_inc_group(struct in_device *in_dev, __be32 addr, unsigned int mode, gfp_t gfp)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, im) {
		if (im->multiaddr == addr) {
			im->users++;
			// With delta 0 and no sources this adds one user to sfcount[mode], which can switch
			// the merged mode.
			ip_mc_add_src(in_dev, &addr, (int)mode, 0, nullptr, 0);
			return;
		}
	}
	im = (struct ip_mc_list *)kzalloc(sizeof(*im), gfp);
	if (!im)
		return;
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = mode;
	im->sfcount[mode] = 1;
	// The first reference belongs to mc_list and is dropped by __ip_mc_dec_group or
	// ip_mc_destroy_dev.
	refcount_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	timer_setup(&im->timer, igmp_timer_expire, 0);
	im->next_rcu = in_dev->mc_list;
	in_dev->mc_count++;
	// The fields, lock and timer are set up before this store, since readers can find the group
	// from here on.
	rcu_assign_pointer(in_dev->mc_list, im);
	ip_mc_hash_add(in_dev, im);
	// The old deleted record is taken back before igmp_group_added schedules reports, so a leave
	// still pending does not stay on mc_tomb beside the new membership.
	igmpv3_del_delrec(in_dev, im);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}

void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp)
{
	____ip_mc_inc_group(in_dev, addr, MCAST_EXCLUDE, gfp);
}

void ip_mc_inc_group(struct in_device *in_dev, __be32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp)
{
	struct ip_mc_list *i;
	struct ip_mc_list __rcu **ip;

	ASSERT_RTNL();
	for (ip = &in_dev->mc_list; (i = rtnl_dereference(*ip)) != nullptr; ip = &i->next_rcu) {
		if (i->multiaddr != addr)
			continue;
		// While other users remain only the count drops; the leaving user's share of the source
		// filter has to be removed through ip_mc_del_src.
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			*ip = i->next_rcu;
			in_dev->mc_count--;
			__igmp_group_dropped(i, gfp);
			ip_mc_clear_src(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		}
		return;
	}
}

void ip_mc_dec_group(struct in_device *in_dev, __be32 addr) { __ip_mc_dec_group(in_dev, addr, GFP_KERNEL); }

void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	timer_setup(&in_dev->mr_gq_timer, igmp_gq_timer_expire, 0);
	timer_setup(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, 0);
	ip_mc_reset(in_dev);
	spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	ip_mc_reset(in_dev);
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	// Groups joined while the device was down, or kept through ip_mc_down, are announced here.
	for_each_pmc_rtnl(in_dev, pmc) {
		igmpv3_del_delrec(in_dev, pmc);
		igmp_group_added(pmc);
	}
}

void ip_mc_down(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	// The groups stay on mc_list with their users, so ip_mc_up can announce them again.
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_dropped(pmc);
	// The count is cleared before the timer is deleted, so a handler that reads it afterwards does
	// not re-arm. A timer deleted while pending gives back its device reference.
	WRITE_ONCE(in_dev->mr_ifc_count, 0);
	if (timer_delete(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (timer_delete(&in_dev->mr_gq_timer))
		in_dev_put(in_dev);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_destroy_dev(struct in_device *in_dev)
{
	struct ip_mc_list *i;

	ASSERT_RTNL();
	ip_mc_down(in_dev);
	// This has to follow ip_mc_down, which may itself put deleted records on mc_tomb.
	igmpv3_clear_delrec(in_dev);
	while ((i = rtnl_dereference(in_dev->mc_list)) != nullptr) {
		in_dev->mc_list = i->next_rcu;
		in_dev->mc_count--;
		ip_mc_clear_src(i);
		ip_ma_put(i);
	}
}

void ip_mc_unmap(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_dropped(pmc);
}

void ip_mc_remap(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, pmc) {
		igmpv3_del_delrec(in_dev, pmc);
		igmp_group_added(pmc);
	}
}

int igmp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;

	if (event != NETDEV_RESEND_IGMP)
		return NOTIFY_DONE;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	struct net *net = dev_net(dev);
	struct ip_mc_list *pmc;
	for_each_pmc_rtnl(in_dev, pmc) {
		if (!reported(net, pmc->multiaddr))
			continue;
		int type = IGMP_V1_SEEN(in_dev)	  ? IGMP_HOST_MEMBERSHIP_REPORT
			   : IGMP_V2_SEEN(in_dev) ? IGMPV2_HOST_MEMBERSHIP_REPORT
						  : IGMPV3_HOST_MEMBERSHIP_REPORT;
		igmp_send_report(in_dev, pmc, type);
	}
	return NOTIFY_DONE;
}

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	struct ip_mc_list *im;
	struct ip_mc_list __rcu **mc_hash = rcu_dereference(in_dev->mc_hash);

	if (mc_hash) {
		for (im = rcu_dereference(mc_hash[hash_bucket(mc_addr)]); im; im = rcu_dereference(im->next_hash))
			if (im->multiaddr == mc_addr)
				break;
	} else {
		im = find_group_rcu(in_dev, mc_addr);
	}
	if (!im)
		return 0;
	// IGMP packets and lookups without a source address need just the membership, so the source
	// filter is skipped.
	if (proto == IPPROTO_IGMP || !src_addr)
		return 1;
	// Without the group's lock: output routing asks this while report
	// building holds it, and source records are freed only after a grace
	// period.
	struct ip_sf_list *psf;
	for (psf = READ_ONCE(im->sources); psf; psf = READ_ONCE(psf->sf_next))
		if (psf->sf_inaddr == src_addr)
			break;
	// A listed source passes if an include user names it or at least one exclude user does not.
	// With two exclude users, a count of 1 passes and a count of 2 is refused. An unlisted source
	// passes only when an exclude user exists.
	if (psf)
		return READ_ONCE(psf->sf_count[MCAST_INCLUDE]) ||
		       READ_ONCE(psf->sf_count[MCAST_EXCLUDE]) != READ_ONCE(im->sfcount[MCAST_EXCLUDE]);
	return READ_ONCE(im->sfcount[MCAST_EXCLUDE]) != 0;
}

int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	struct ip_mc_list *pmc;
	int found = lock_group(in_dev, *pmca, &pmc);
	if (found)
		return found;
	bool was_exclude = pmc->sfcount[MCAST_EXCLUDE] != 0;
	// A nonzero delta changes the sources of a user already counted, so the mode count stays.
	if (!delta)
		pmc->sfcount[sfmode]++;
	int err = 0, i;
	for (i = 0; i < sfcount; i++) {
		err = ip_mc_add1_src(pmc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->sfcount[sfmode]--;
		// i is the index that failed, so the sources before it are exactly those to undo.
		for (int j = 0; j < i; j++)
			(void)ip_mc_del1_src(pmc, sfmode, &psfsrc[j]);
	} else if (was_exclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
		ip_mc_mode_change(in_dev, pmc);
	} else if (sf_setstate(pmc)) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	struct ip_mc_list *pmc;
	int found = lock_group(in_dev, *pmca, &pmc);
	if (found)
		return found;
	int err = 0;
	if (!delta) {
		if (!pmc->sfcount[sfmode]) {
			spin_unlock_bh(&pmc->lock);
			return -EINVAL;
		}
		pmc->sfcount[sfmode]--;
	}
	bool changerec = false;
	for (int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del1_src(pmc, sfmode, &psfsrc[i]);
		// A source that lost its last user is no longer in pmc->sources, where sf_setstate looks,
		// so changerec remembers that it needs a report. An unknown source does not stop the loop;
		// the first error is returned at the end.
		changerec |= rv > 0;
		if (!err && rv < 0)
			err = rv;
	}
	if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
		ip_mc_mode_change(in_dev, pmc);
	} else if (sf_setstate(pmc) || changerec) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

} // extern "C"
