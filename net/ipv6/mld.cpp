/* The listener side of MLD, versions 1 and 2, per IPv6 device.
 *
 * Received queries and reports are queued by the ICMPv6 receive path and
 * handled by works on the "mld" queue under the device's mc_lock; every
 * timed report is a delayed work too: a pending device work holds one
 * device reference, a pending group timer one group reference, and
 * whoever cancels a pending one drops it. */
#include "mcast_internal.h"

#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <uapi/korvu/if_packet.h>

/* The robustness a device starts with (net/ipv6 "mld_qrv"). */
int sysctl_mld_qrv = 2;

namespace mld {

struct workqueue_struct *mld_wq;

int sysctl_qrv(const struct net *) { return READ_ONCE(sysctl_mld_qrv); }

// Jiffies over which a repeated report is spread, from the device setting for the version in
// force. Zero or negative settings become 1: callers use the result as a random bound, and a
// negative int widened to unsigned long would turn into a huge one.
unsigned long unsolicited_report_interval(const struct inet6_dev *idev)
{
	int iv = mld_in_v1_mode(idev) ? READ_ONCE(idev->cnf.mldv1_unsolicited_report_interval)
				      : READ_ONCE(idev->cnf.mldv2_unsolicited_report_interval);
	return iv > 0 ? (unsigned long)iv : 1;
}

// Schedules or moves a device work to between 2 and bound + 1 jiffies from now; a bound of 0 or 1
// gives exactly 2.
void mld_start_work(struct inet6_dev *idev, struct delayed_work *work, unsigned long bound)
{
	unsigned long delay = (bound ? get_random_u32_below((u32)bound) : 0) + 2;
	// Taken before queueing, so that a work which starts at once already owns the reference it
	// will drop. mod_delayed_work() returns true when it moved a work that was still pending; that
	// one has its reference already, so the extra one goes back.
	refcount_inc(&idev->refcnt);
	if (mod_delayed_work(mld_wq, work, delay))
		in6_dev_put(idev);
}

void mld_cancel_work(struct inet6_dev *idev, struct delayed_work *work)
{
	if (cancel_delayed_work(work))
		in6_dev_put(idev);
}

// A plain decrement that frees nothing, so the caller must hold another reference to the group.
// When the work is already running the cancel returns false, and mld_mca_work() drops the
// reference itself.
void mld_stop_timer(struct ifmcaddr6 *ma)
{
	if (cancel_delayed_work(&ma->mca_work))
		refcount_dec(&ma->mca_refcnt);
}

void mld_ifc_event(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	// Number of state-change reports mld_ifc_work() still has to send. With mc_qrv 2 it sends one,
	// counts to 1, rearms, sends the second and stops at 0. A new event during a round sets the
	// full count again, so the latest change also gets its repeats.
	idev->mc_ifc_count = idev->mc_qrv;
	mld_start_work(idev, &idev->mc_ifc_work, 1);
}

// Leaves a record of im on mc_tomb, from which mld_send_cr() goes on reporting the leave once the
// group itself is gone.
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	// Without memory the leave goes unreported; the event still follows.
	struct ifmcaddr6 *pmc = (struct ifmcaddr6 *)kzalloc(sizeof(struct ifmcaddr6), GFP_KERNEL);
	if (!pmc)
		return;
	refcount_inc(&idev->refcnt);
	pmc->idev = im->idev;
	pmc->mca_addr = im->mca_addr;
	pmc->mca_crcount = idev->mc_qrv;
	pmc->mca_sfmode = im->mca_sfmode;
	// An include-mode group is left by blocking its sources, so the lists move to the record and
	// im ends up with none; two owners would free them twice. An exclude-mode leave is one
	// change-to-include record without sources, so there the lists stay with im.
	if (pmc->mca_sfmode == MCAST_INCLUDE) {
		rcu_assign_pointer(pmc->mca_tomb, mc_dereference(im->mca_tomb, idev));
		rcu_assign_pointer(pmc->mca_sources, mc_dereference(im->mca_sources, idev));
		RCU_INIT_POINTER(im->mca_tomb, nullptr);
		RCU_INIT_POINTER(im->mca_sources, nullptr);
		struct ip6_sf_list *psf;
		for_each_psf_mclock(pmc, psf)
			psf->sf_crcount = pmc->mca_crcount;
	}
	// The link to the old head is set before the record is published, so a reader walking the list
	// under RCU finds it complete.
	rcu_assign_pointer(pmc->next, mc_dereference(idev->mc_tomb, idev));
	rcu_assign_pointer(idev->mc_tomb, pmc);
}

namespace {

// Gives up a record already unlinked from mc_tomb, with the device reference mld_add_delrec()
// took. The memory waits for a grace period, since a reader may still stand on the record.
void drop_delrec(struct ifmcaddr6 *pmc)
{
	ip6_mc_clear_src(pmc);
	in6_dev_put(pmc->idev);
	kfree_rcu(pmc, rcu);
}

} // namespace

// Withdraws the pending leave of im's address, if there is one, and hands what the record still
// holds to im. Without a record im stays untouched.
void mld_del_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	struct ifmcaddr6 *pmc, *pmc_prev = nullptr;
	for (pmc = mc_dereference(idev->mc_tomb, idev); pmc; pmc = mc_dereference(pmc->next, idev)) {
		if (ipv6_addr_equal(&pmc->mca_addr, &im->mca_addr))
			break;
		pmc_prev = pmc;
	}
	if (!pmc)
		return;
	if (pmc_prev)
		rcu_assign_pointer(pmc_prev->next, mc_dereference(pmc->next, idev));
	else
		rcu_assign_pointer(idev->mc_tomb, mc_dereference(pmc->next, idev));

	im->idev = pmc->idev;
	// The lists are swapped, not copied: im gets the sources of the record, and what im had goes
	// away with the record in drop_delrec(). The sources then start a full count of mc_qrv
	// reports. In exclude mode the group's own count is set instead, which makes mld_send_cr()
	// report the filter mode.
	if (im->mca_sfmode == MCAST_INCLUDE) {
		struct ip6_sf_list *t = mc_dereference(im->mca_tomb, idev);
		rcu_assign_pointer(im->mca_tomb, mc_dereference(pmc->mca_tomb, idev));
		rcu_assign_pointer(pmc->mca_tomb, t);
		struct ip6_sf_list *s = mc_dereference(im->mca_sources, idev);
		rcu_assign_pointer(im->mca_sources, mc_dereference(pmc->mca_sources, idev));
		rcu_assign_pointer(pmc->mca_sources, s);
		struct ip6_sf_list *psf;
		for_each_psf_mclock(im, psf)
			psf->sf_crcount = idev->mc_qrv;
	} else {
		im->mca_crcount = idev->mc_qrv;
	}
	drop_delrec(pmc);
}

// Forgets the deletions still to be reported, both whole groups and the deleted sources of live
// ones. The next pointer is read before drop_delrec() gives the record away.
void mld_clear_delrec(struct inet6_dev *idev)
{
	struct ifmcaddr6 *pmc = mc_dereference(idev->mc_tomb, idev);
	RCU_INIT_POINTER(idev->mc_tomb, nullptr);
	while (pmc) {
		struct ifmcaddr6 *next = mc_dereference(pmc->next, idev);
		drop_delrec(pmc);
		pmc = next;
	}
	for_each_mc_mclock(idev, pmc) {
		free_sf_chain(mc_dereference(pmc->mca_tomb, idev));
		RCU_INIT_POINTER(pmc->mca_tomb, nullptr);
	}
}

void igmp6_leave_group(struct ifmcaddr6 *ma)
{
	// In v1 mode a done goes out only if this host was the last to report the group. If another
	// listener reported since, process_report() has cleared the flag, and the group still has a
	// member on the link.
	if (mld_in_v1_mode(ma->idev)) {
		if (ma->mca_flags & MCAF_LAST_REPORTER)
			igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REDUCTION);
		return;
	}
	mld_add_delrec(ma->idev, ma);
	mld_ifc_event(ma->idev);
}

namespace {

/* Arms a group's timer with delay, or with what a pending one had left. */
void arm_group_timer(struct ifmcaddr6 *ma, unsigned long delay, unsigned long bound)
{
	// Cancelling returns the pending reference and shows the time left, so a new query never puts
	// off an answer that was due sooner. With a bound of 100, a timer with 30 jiffies left keeps
	// its 30, while one with 500 left is redrawn from 0 to 99.
	if (cancel_delayed_work(&ma->mca_work)) {
		refcount_dec(&ma->mca_refcnt);
		delay = ma->mca_work.timer.expires - jiffies;
	}
	if (delay >= bound)
		delay = bound ? get_random_u32_below((u32)bound) : 0;
	// False means the work was idle and is pending from now on, so it needs a group reference of
	// its own, which mld_mca_work() drops.
	if (!mod_delayed_work(mld_wq, &ma->mca_work, delay))
		refcount_inc(&ma->mca_refcnt);
	ma->mca_flags |= MCAF_TIMER_RUNNING;
}

/* The ICMPv6 message begins at the transport header; n bytes of it made
 * linear, wherever the caller left skb->data. */
bool may_pull_icmp(struct sk_buff *skb, int n)
{
	// The offset is relative to skb->data and negative once data has moved past the transport
	// header: 8 bytes past it, a request for 24 pulls 16. A result of zero or less lies before
	// data and needs no pull. A pull may move the packet's bytes, so header pointers must be
	// fetched again afterwards.
	int len = skb_transport_offset(skb) + n;
	return len <= 0 || pskb_may_pull(skb, (unsigned int)len);
}

// The setting for all devices wins over the device's own. 0 in both forces nothing, and
// mld_in_v1_mode() then goes by the queries heard.
int force_version(const struct inet6_dev *idev)
{
	const struct ipv6_devconf *all = dev_net(idev->dev)->ipv6.devconf_all;
	int f = all ? READ_ONCE(all->force_mld_version) : 0;
	return f ? f : READ_ONCE(idev->cnf.force_mld_version);
}

// Maximum response delay in milliseconds. Codes under 32768 are the value itself; larger ones hold
// a 3-bit exponent and a 12-bit mantissa with an implied leading one. 0x8000 gives 0x1000 << 3 =
// 32768, so the two ranges join, and 0xffff gives 0x1fff << 10 = 8387584.
unsigned long mldv2_mrc(const struct mld2_query *mlh2)
{
	unsigned long mc_mrc = ntohs(mlh2->mld2q_mrc);
	if (mc_mrc < 32768)
		return mc_mrc;
	return ((mc_mrc & 0xfff) | 0x1000) << (((mc_mrc >> 12) & 7) + 3);
}

// Query interval in seconds, coded the same way in one byte: 127 is 127, 0x80 gives 0x10 << 3 =
// 128 and 0xff gives 0x1f << 10 = 31744.
unsigned long mldv2_qqi(const struct mld2_query *mlh2)
{
	unsigned long q = mlh2->mld2q_qqic;
	if (q < 128)
		return q;
	return ((q & 0xf) | 0x10) << (((q >> 4) & 7) + 3);
}

/* Whether a group-and-source query about these sources needs an answer. */
bool mld_marksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
	struct ip6_sf_list *psf;
	int i, scount = 0;

	// In exclude mode an answer is needed unless every queried source is blocked here, that is,
	// included by no listener and listed by each excluding one. With two sources queried and one
	// blocked, scount is 1 and the group must answer. That answer is the full exclude record, so
	// the source-specific flag goes.
	if (pmc->mca_sfmode == MCAST_EXCLUDE) {
		for_each_psf_mclock(pmc, psf) {
			if (scount == nsrcs)
				break;
			if (psf->sf_count[MCAST_INCLUDE] ||
			    pmc->mca_sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				continue;
			for (i = 0; i < nsrcs; i++)
				if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
					scount++;
					break;
				}
		}
		pmc->mca_flags &= ~MCAF_GSQUERY;
		return scount != nsrcs;
	}
	// In include mode the queried sources found here are marked, and is_in() limits the report to
	// marked ones while MCAF_GSQUERY is set. Marks of an earlier pending query stay, so one report
	// answers both.
	for_each_psf_mclock(pmc, psf) {
		if (scount == nsrcs)
			break;
		for (i = 0; i < nsrcs; i++)
			if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
	}
	if (!scount) {
		pmc->mca_flags &= ~MCAF_GSQUERY;
		return false;
	}
	pmc->mca_flags |= MCAF_GSQUERY;
	return true;
}

/* Robustness, query interval and response interval of an MLDv2 querier. */
void take_v2_params(struct inet6_dev *idev, const struct mld2_query *mlh2, unsigned long mrc_ms)
{
	// The floor is the smaller of the default and the sysctl, so the sysctl can lower it but not
	// raise it. A querier that sends 0 leaves the current robustness in place, subject to the same
	// floor.
	unsigned int min_qrv = (unsigned int)min(MLD_QRV_DEFAULT, sysctl_qrv(dev_net(idev->dev)));
	if (mlh2->mld2q_qrv)
		idev->mc_qrv = mlh2->mld2q_qrv;
	if (unlikely(idev->mc_qrv < min_qrv)) {
		if (net_ratelimit())
			pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", (unsigned int)idev->mc_qrv, min_qrv);
		idev->mc_qrv = (u8)min_qrv;
	}
	idev->mc_qi = mldv2_qqi(mlh2) * HZ;
	idev->mc_qri = msecs_to_jiffies((unsigned int)mrc_ms);
}

// Takes a query by its length as MLDv1 or MLDv2, then arms the answer: one device-wide report for
// an MLDv2 general query, group timers otherwise. Runs under mc_lock, taken by rx_work().
void process_query(struct inet6_dev *idev, struct sk_buff *skb)
{
	if (!may_pull_icmp(skb, sizeof(struct mld_msg)))
		return;
	// Length of the ICMPv6 message alone, without the extension headers before it. A payload of 32
	// with an 8-byte hop-by-hop header gives 32 + 40 - 48 = 24, the size of an MLDv1 query.
	int len = ntohs(ipv6_hdr(skb)->payload_len) + (int)sizeof(struct ipv6hdr);
	len -= (int)(skb_transport_header(skb) - skb_network_header(skb));

	// Only a link-local querier one hop away, with the MLD Router Alert:
	// anything else did not come from a router on this link.
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL) || ipv6_hdr(skb)->hop_limit != 1 ||
	    !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != htons(0))
		return;

	const auto *mld = (const struct mld_msg *)skb_transport_header(skb);
	// Copied out because the later pulls may move the data mld points to.
	struct in6_addr group = mld->mld_mca;
	int group_type = ipv6_addr_type(&group);
	if (group_type != IPV6_ADDR_ANY && !(group_type & IPV6_ADDR_MULTICAST))
		return;
	if (len < (int)sizeof(struct mld_msg))
		return;

	unsigned long max_delay;
	bool mark = false;
	const struct in6_addr *srcs = nullptr;
	int nsrcs = 0;
	// While the device is in v1 mode, a longer MLDv2 query is answered the v1 way as well.
	if (len == (int)sizeof(struct mld_msg) || mld_in_v1_mode(idev)) {
		if (force_version(idev) == 2)
			return;
		unsigned long mrd = ntohs(mld->mld_maxdelay);
		// The field of an MLDv2 query may hold an exponential code, which a plain reading would
		// take for a wrong number of milliseconds, so it is capped here.
		if (len != (int)sizeof(struct mld_msg))
			mrd = min(mrd, (unsigned long)MLDV1_MRD_MAX_COMPAT);
		max_delay = max(msecs_to_jiffies((unsigned int)mrd), 1UL);
		// A true MLDv1 query keeps the device in v1 mode for robustness times query interval plus
		// response interval: 2 * 125 s + 10 s = 260 s. An MLDv2 query handled as v1 does not
		// extend this.
		if (len == (int)sizeof(struct mld_msg))
			idev->mc_v1_seen = jiffies + (unsigned long)idev->mc_qrv * idev->mc_qi + idev->mc_qri;
		// The general report, the state-change rounds and the deletion records are MLDv2 matters,
		// so they are dropped before the v1 answers are armed.
		idev->mc_gq_running = 0;
		mld_cancel_work(idev, &idev->mc_gq_work);
		idev->mc_ifc_count = 0;
		mld_cancel_work(idev, &idev->mc_ifc_work);
		mld_clear_delrec(idev);
	} else if (len >= (int)sizeof(struct mld2_query)) {
		if (!may_pull_icmp(skb, sizeof(struct mld2_query)))
			return;
		auto *mlh2 = (const struct mld2_query *)skb_transport_header(skb);
		unsigned long mrc = mldv2_mrc(mlh2);
		max_delay = max(msecs_to_jiffies((unsigned int)mrc), 1UL);
		take_v2_params(idev, mlh2, mrc);
		idev->mc_maxdelay = max_delay;
		nsrcs = ntohs(mlh2->mld2q_nsrcs);
		if (group_type == IPV6_ADDR_ANY) {
			// A general query naming sources is malformed.
			if (nsrcs)
				return;
			// The group timers are left alone, as mld_gq_work() reports the groups together. The
			// work cannot clear mc_gq_running before it is set below, because it needs mc_lock
			// first.
			mld_start_work(idev, &idev->mc_gq_work, idev->mc_maxdelay);
			idev->mc_gq_running = 1;
			return;
		}
		if (nsrcs) {
			// The source count comes from the packet and may be up to 65535. The pull fails if the
			// packet does not hold that many addresses, so srcs is set only when the whole array
			// can be read.
			if (!may_pull_icmp(skb, (int)sizeof(struct mld2_query) + nsrcs * (int)sizeof(struct in6_addr)))
				return;
			srcs = ((const struct mld2_query *)skb_transport_header(skb))->mld2q_srcs;
			mark = true;
		}
	} else {
		return;
	}

	struct ifmcaddr6 *ma;
	if (group_type == IPV6_ADDR_ANY) {
		for_each_mc_mclock(idev, ma)
			igmp6_group_queried(ma, max_delay);
		return;
	}
	for_each_mc_mclock(idev, ma) {
		if (!ipv6_addr_equal(&group, &ma->mca_addr))
			continue;
		// A pending answer for the whole group covers a source query too, so mark does not narrow
		// it.
		if (ma->mca_flags & MCAF_TIMER_RUNNING) {
			// A pending source-specific answer widens to the group.
			if (!mark)
				ma->mca_flags &= ~MCAF_GSQUERY;
		} else if (mark) {
			ma->mca_flags |= MCAF_GSQUERY;
		} else {
			ma->mca_flags &= ~MCAF_GSQUERY;
		}
		// Without the flag the whole group is asked for and answers in any case. With it
		// mld_marksources() decides, and it may clear the flag again.
		if (!(ma->mca_flags & MCAF_GSQUERY) || mld_marksources(ma, nsrcs, srcs))
			igmp6_group_queried(ma, max_delay);
		break;
	}
}

/* Another listener's MLDv1 report: this host's for the group is not
 * needed. */
void process_report(struct inet6_dev *idev, struct sk_buff *skb)
{
	// The routers may not have heard a report sent to this host alone, and dropping the own answer
	// for it could leave the group unreported.
	if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
		return;
	if (!may_pull_icmp(skb, sizeof(struct mld_msg)))
		return;
	// The unspecified source is accepted, since a host without a usable link-local address reports
	// from it, as mld_saddr() does here.
	int addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
	if (addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_LINKLOCAL))
		return;
	const auto *mld = (const struct mld_msg *)skb_transport_header(skb);
	struct ifmcaddr6 *ma;
	for_each_mc_mclock(idev, ma) {
		if (ipv6_addr_equal(&ma->mca_addr, &mld->mld_mca)) {
			mld_stop_timer(ma);
			// Without MCAF_LAST_REPORTER, igmp6_leave_group() also sends no done in v1 mode.
			ma->mca_flags &= ~(MCAF_LAST_REPORTER | MCAF_TIMER_RUNNING);
			break;
		}
	}
}

/* One received packet under mc_lock; frees it. */
void handle_one(struct sk_buff *skb, void (*process)(struct inet6_dev *, struct sk_buff *))
{
	// Looked up again, because the device may have lost its IPv6 state while the packet waited.
	struct inet6_dev *idev = in6_dev_get(skb->dev);
	if (idev) {
		process(idev, skb);
		in6_dev_put(idev);
	}
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

// Takes skb over in every case: it is queued for the work or freed here.
void queue_rx(struct sk_buff *skb, bool query)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (!idev || idev->dead) {
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return;
	}
	spinlock_t *lock = query ? &idev->mc_query_lock : &idev->mc_report_lock;
	struct sk_buff_head *q = query ? &idev->mc_query_queue : &idev->mc_report_queue;
	struct delayed_work *work = query ? &idev->mc_query_work : &idev->mc_report_work;

	spin_lock_bh(lock);
	// A full queue drops the packet, and so does a device whose count has already reached zero.
	// The reference taken here is for the work; if the work was pending it has one, and the put
	// below cannot be the last.
	if (skb_queue_len(q) >= MLD_MAX_QUEUE || !refcount_inc_not_zero(&idev->refcnt)) {
		spin_unlock_bh(lock);
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return;
	}
	__skb_queue_tail(q, skb);
	if (mod_delayed_work(mld_wq, work, 0))
		in6_dev_put(idev);
	spin_unlock_bh(lock);
}

/* Takes up to MLD_MAX_SKBS queued packets and handles them; requeues
 * itself (keeping its device reference) when there may be more. */
void rx_work(struct inet6_dev *idev, struct delayed_work *work, struct sk_buff_head *q, spinlock_t *lock,
	     void (*process)(struct inet6_dev *, struct sk_buff *))
{
	// Packets move to a private batch because handling them needs mc_lock, a mutex that may sleep,
	// which is not allowed under the spinlock.
	struct sk_buff_head batch;
	__skb_queue_head_init(&batch);
	spin_lock_bh(lock);
	while (skb_queue_len(&batch) < MLD_MAX_SKBS) {
		struct sk_buff *skb = __skb_dequeue(q);
		if (!skb)
			break;
		__skb_queue_tail(&batch, skb);
	}
	// A full batch is taken as a sign of more packets even if the queue is now empty; the extra
	// run then finds nothing and ends.
	bool rework = skb_queue_len(&batch) == MLD_MAX_SKBS;
	spin_unlock_bh(lock);

	mutex_lock(&idev->mc_lock);
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&batch)) != nullptr)
		handle_one(skb, process);
	mutex_unlock(&idev->mc_lock);

	// If queueing fails, the receive path has already queued the work with a reference of its own,
	// so the one of this run is dropped.
	if (rework && queue_delayed_work(mld_wq, work, 0))
		return;
	in6_dev_put(idev);
}

} // namespace

void mld_query_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_query_work);
	rx_work(idev, &idev->mc_query_work, &idev->mc_query_queue, &idev->mc_query_lock, process_query);
}

void mld_report_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_report_work);
	rx_work(idev, &idev->mc_report_work, &idev->mc_report_queue, &idev->mc_report_lock, process_report);
}

void mld_mca_work(struct work_struct *work)
{
	struct ifmcaddr6 *ma = container_of(to_delayed_work(work), struct ifmcaddr6, mca_work);
	struct inet6_dev *idev = ma->idev;

	mutex_lock(&idev->mc_lock);
	// The version is checked when the timer fires, not when it was armed, so a change in between
	// is respected.
	if (mld_in_v1_mode(idev))
		igmp6_send(&ma->mca_addr, idev->dev, ICMPV6_MGM_REPORT);
	else
		mld_send_report(idev, ma);
	// Remembered for igmp6_leave_group(), which sends a done in v1 mode only for groups this host
	// reported last.
	ma->mca_flags |= MCAF_LAST_REPORTER;
	ma->mca_flags &= ~MCAF_TIMER_RUNNING;
	mutex_unlock(&idev->mc_lock);
	ma_put(ma);
}

void mld_gq_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_gq_work);
	mutex_lock(&idev->mc_lock);
	mld_send_report(idev, nullptr);
	idev->mc_gq_running = 0;
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

void mld_ifc_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_ifc_work);
	mutex_lock(&idev->mc_lock);
	mld_send_cr(idev);
	// The count may be 0 here if an MLDv1 query reset it while this run waited for mc_lock; then
	// no further run is armed. Rearming takes a new reference, apart from the one this run drops
	// below.
	if (idev->mc_ifc_count) {
		idev->mc_ifc_count--;
		if (idev->mc_ifc_count)
			mld_start_work(idev, &idev->mc_ifc_work, unsolicited_report_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

void mld_dad_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_dad_work);
	mutex_lock(&idev->mc_lock);
	mld_send_initial_cr(idev);
	// ipv6_mc_dad_complete() has sent the first of these reports and counted it, so with mc_qrv 2
	// this work sends one more.
	if (idev->mc_dad_count) {
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_start_work(idev, &idev->mc_dad_work, unsolicited_report_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

} // namespace mld

namespace {

struct notifier_block igmp6_netdev_notifier = {
	.notifier_call = ipv6_mc_netdev_event,
	.next = nullptr,
	.priority = 0,
};

struct pernet_operations igmp6_net_ops = {
	.init = igmp6_net_init,
	.exit = igmp6_net_exit,
};

/* Reports leave link-local: hop limit 1. */
int make_ctl_sock(struct sock **skp, struct net *net)
{
	*skp = nullptr;
	int err = inet_ctl_sock_create(skp, PF_INET6, SOCK_RAW, NEXTHDR_ICMP, net);
	if (err) {
		*skp = nullptr;
		return err;
	}
	// ip6_mc_hdr() copies the hop limit from here into the outgoing header.
	inet6_sk(*skp)->hop_limit = 1;
	(*skp)->sk_allocation = GFP_KERNEL;
	return 0;
}

void release_ctl_sock(struct sock **skp)
{
	if (*skp)
		sock_release((*skp)->sk_socket);
	*skp = nullptr;
}

} // namespace

extern "C" {

bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	switch (mld::force_version(idev)) {
	case 2:
		return false;
	case 1:
		return true;
	}
	// 0 stands for no MLDv1 query heard. time_before() stays right when jiffies wraps, and the
	// fallback ends by itself once the deadline has passed.
	return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

void igmp6_event_query(struct sk_buff *skb) { mld::queue_rx(skb, true); }

void igmp6_event_report(struct sk_buff *skb) { mld::queue_rx(skb, false); }

void igmp6_join_group(struct ifmcaddr6 *ma)
{
	if (ma->mca_flags & MCAF_NOREPORT)
		return;
	igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
	unsigned long bound = mld::unsolicited_report_interval(ma->idev);
	// The first report may be lost, so a second follows within the interval. A bound of ULONG_MAX
	// leaves the drawn delay as it is; a timer already pending keeps its remaining time instead.
	mld::arm_group_timer(ma, get_random_u32_below((u32)bound), ULONG_MAX);
	ma->mca_flags |= MCAF_LAST_REPORTER;
}

void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
	// The all-nodes group and scopes below link-local are not reported in MLD, so no timer starts
	// for them.
	if (mld::is_all_nodes(&ma->mca_addr) || mld::below_link_scope(&ma->mca_addr))
		return;
	// With delay equal to bound an idle group draws a random time below resptime, which spreads
	// the answers of many hosts.
	mld::arm_group_timer(ma, resptime, resptime);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
	mutex_lock(&idev->mc_lock);
	// The link-local address can serve as source from now on, so the groups are announced mc_qrv
	// times: once here, the rest from mld_dad_work().
	idev->mc_dad_count = idev->mc_qrv;
	if (idev->mc_dad_count) {
		mld_send_initial_cr(idev);
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld::mld_start_work(idev, &idev->mc_dad_work, mld::unsolicited_report_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
}

int ipv6_mc_netdev_event(struct notifier_block *self, unsigned long event, void *ptr)
{
	(void)self;
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;
	if (event != NETDEV_RESEND_IGMP)
		return NOTIFY_DONE;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return NOTIFY_DONE;
	ASSERT_RTNL();
	mutex_lock(&idev->mc_lock);
	// An MLDv1 message names one group, so the groups are reported one by one and each gets its
	// repeat timer. MLDv2 packs them into a current-state report.
	if (mld_in_v1_mode(idev)) {
		struct ifmcaddr6 *ma;
		for_each_mc_mclock(idev, ma)
			if (!(ma->mca_flags & MCAF_NOREPORT))
				igmp6_join_group(ma);
	} else {
		mld_send_report(idev, nullptr);
	}
	mutex_unlock(&idev->mc_lock);
	return NOTIFY_DONE;
}

int igmp6_net_init(struct net *net)
{
	int err = make_ctl_sock(&net->ipv6.igmp_sk, net);
	if (err) {
		pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
		return err;
	}
	err = make_ctl_sock(&net->ipv6.mc_autojoin_sk, net);
	if (err) {
		pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
		release_ctl_sock(&net->ipv6.igmp_sk);
		return err;
	}
	if (!proc_create_net("igmp6", 0444, net->proc_net, &igmp6_mc_seq_ops, sizeof(struct igmp6_mc_iter_state)))
		goto out;
	if (!proc_create_net("mcfilter6", 0444, net->proc_net, &igmp6_mcf_seq_ops,
			     sizeof(struct igmp6_mcf_iter_state))) {
		remove_proc_entry("igmp6", net->proc_net);
		goto out;
	}
	return 0;
out:
	// Reached when a proc entry cannot be made. What the earlier steps set up is undone, so a
	// failed init leaves nothing for igmp6_net_exit().
	release_ctl_sock(&net->ipv6.mc_autojoin_sk);
	release_ctl_sock(&net->ipv6.igmp_sk);
	return -ENOMEM;
}

void igmp6_net_exit(struct net *net)
{
	release_ctl_sock(&net->ipv6.igmp_sk);
	release_ctl_sock(&net->ipv6.mc_autojoin_sk);
	remove_proc_entry("mcfilter6", net->proc_net);
	remove_proc_entry("igmp6", net->proc_net);
}

int igmp6_init(void)
{
	int err = register_pernet_subsys(&igmp6_net_ops);
	if (err)
		return err;
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so its works still proceed when memory is
	// too short to start new workers.
	mld::mld_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM | __WQ_LEGACY, 1, "mld");
	if (!mld::mld_wq) {
		unregister_pernet_subsys(&igmp6_net_ops);
		return -ENOMEM;
	}
	return 0;
}

int igmp6_late_init(void) { return register_netdevice_notifier(&igmp6_netdev_notifier); }

void igmp6_cleanup(void)
{
	unregister_pernet_subsys(&igmp6_net_ops);
	destroy_workqueue(mld::mld_wq);
}

void igmp6_late_cleanup(void) { unregister_netdevice_notifier(&igmp6_netdev_notifier); }

} // extern "C"
