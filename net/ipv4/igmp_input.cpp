/* IGMP in: queries answered after a random delay, other members' reports
 * suppressing this host's, the IGMP version learned from queriers, and the
 * three timers that send reports (per group, general-query response and
 * interface change). All of it runs in soft-interrupt context under RCU; group
 * fields change under the group's lock. */
#include "igmp_internal.h"

#include <korvu/errno.h>
#include <korvu/l3mdev.h>
#include <korvu/ip.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

/* An IGMPv3 code: below 128 the value, else a small float. */
unsigned long igmpv3_code(u8 code)
{
	if (code < 128)
		return code;
	// The low four bits with an implied 16 are the mantissa, the next three the exponent. Code
	// 0x9A gives (10 | 16) << (1 + 3) = 416.
	return (unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 0x07) + 3);
}

bool igmp_v3_in_use(struct in_device *in_dev) { return !IGMP_V1_SEEN(in_dev) && !IGMP_V2_SEEN(in_dev); }

unsigned long unsolicited_report_interval(struct in_device *in_dev)
{
	int ms = igmp_v3_in_use(in_dev) ? IN_DEV_CONF_GET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL)
					 : IN_DEV_CONF_GET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	unsigned long t = msecs_to_jiffies((unsigned int)ms);
	// At least one jiffy, so that an interval of zero still gives a usable delay.
	return t ? t : 1;
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
	unsigned long tv = get_random_u32_below((u32)in_dev->mr_maxdelay);
	unsigned long exp = jiffies + tv + 2;

	// A response already due no later than the new time covers this query too.
	if (in_dev->mr_gq_running && time_after_eq(exp, in_dev->mr_gq_timer.expires))
		return;
	in_dev->mr_gq_running = 1;
	// mod_timer returns 0 when the timer was idle, and then the timer needs its own device
	// reference; a pending one already has it. If the reference is refused, the arming is undone.
	if (!mod_timer(&in_dev->mr_gq_timer, exp) && !in_dev_hold_safe(in_dev)) {
		timer_delete(&in_dev->mr_gq_timer);
		in_dev->mr_gq_running = 0;
	}
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
	unsigned long tv = delay ? get_random_u32_below((u32)delay) : 0;

	// The reference is taken before arming, so the handler always has one to drop. If the timer
	// was already pending, the extra one is returned.
	if (!in_dev_hold_safe(in_dev))
		return;
	if (mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
		in_dev_put(in_dev);
}

/* Re-arms a group's timer for a query of max_delay, unless it fires
 * sooner anyway. Caller holds im->lock. */
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	im->unsolicit_count = 0;
	if (timer_delete(&im->timer)) {
		// timer_delete leaves expires intact, so the timer can be put back with its old time and
		// reference. With 30 jiffies left and a max_delay of 100 it keeps its 30; with 300 left it
		// restarts with a random delay below 100. The signed difference survives a wrap of
		// jiffies.
		if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
			add_timer(&im->timer);
			im->tm_running = 1;
			return;
		}
		refcount_dec(&im->refcnt);
	}
	igmp_start_timer(im, (int)max_delay);
}

/* Whether a group-and-source query leaves the group anything to say;
 * marks the named sources. Caller holds pmc->lock. */
bool igmp_xmarksources(struct ip_mc_list *pmc, int nsrcs, __be32 *srcs)
{
	int i, scount = 0;
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (i = 0; i < nsrcs; i++) {
			// Only sources this host really blocks are counted. If a query names A and B and both
			// are blocked, there is nothing to answer; if just A is, the group still wants B. The
			// answer then covers the whole group, hence gsquery 0.
			if (psf->sf_count[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				break;
			if (srcs[i] == psf->sf_inaddr) {
				scount++;
				break;
			}
		}
	}
	pmc->gsquery = 0;
	return scount != nsrcs;
}

bool igmp_marksources(struct ip_mc_list *pmc, int nsrcs, __be32 *srcs)
{
	if (pmc->sfmode == MCAST_EXCLUDE)
		return igmp_xmarksources(pmc, nsrcs, srcs);
	int scount = 0;
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	// In include mode one wanted source among those queried is enough for an answer; without one
	// the host stays silent.
	if (!scount) {
		pmc->gsquery = 0;
		return false;
	}
	pmc->gsquery = 1;
	return true;
}

void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
	struct net *net = dev_net(in_dev->dev);
	if (!igmp::reported(net, group))
		return;
	rcu_read_lock();
	struct ip_mc_list *im;
	for_each_pmc_rcu(in_dev, im) {
		if (im->multiaddr == group) {
			// Another member has answered for the group, so this host's pending report is dropped.
			igmp::igmp_stop_timer(im);
			break;
		}
	}
	rcu_read_unlock();
}

/* false when the query is to be dropped. */
bool igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, int len)
{
	auto *ih = (struct igmphdr *)skb_transport_header(skb);
	auto *ih3 = (struct igmpv3_query *)skb_transport_header(skb);
	struct net *net = dev_net(in_dev->dev);
	__be32 group = ih->group;
	unsigned long max_delay;
	bool mark = false;

	// The length tells the versions apart: eight bytes are IGMPv1 or IGMPv2, and a code of 0 then
	// means IGMPv1.
	if (len == 8) {
		// How long the older version stays in force: a robustness of 2, a query interval of 125 s
		// and a response interval of 10 s give 260 s.
		unsigned long seen = jiffies + in_dev->mr_qrv * in_dev->mr_qi + in_dev->mr_qri;
		if (ih->code == 0) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			in_dev->mr_v1_seen = seen;
			group = 0;
		} else {
			max_delay = (unsigned long)ih->code * (HZ / 10);
			in_dev->mr_v2_seen = seen;
		}
		// Pending IGMPv3 state changes mean nothing to the older querier, so the count, the timer
		// with its reference and the deleted records go.
		WRITE_ONCE(in_dev->mr_ifc_count, 0);
		if (timer_delete(&in_dev->mr_ifc_timer))
			in_dev_put(in_dev);
		igmp::igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return false;
	} else if (IGMP_V1_SEEN(in_dev)) {
		max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
		group = 0;
	} else if (IGMP_V2_SEEN(in_dev)) {
		max_delay = igmpv3_code(ih3->code) * (HZ / 10);
		if (!max_delay)
			max_delay = 1;
	} else {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return false;
		ih3 = (struct igmpv3_query *)skb_transport_header(skb);
		if (ih3->nsrcs) {
			if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + ntohs(ih3->nsrcs) * sizeof(__be32)))
				return false;
			// pskb_may_pull may move the packet data, so the header pointer is fetched again after
			// each pull.
			ih3 = (struct igmpv3_query *)skb_transport_header(skb);
		}
		max_delay = igmpv3_code(ih3->code) * (HZ / 10);
		// The delay becomes the bound of a random number, so it must not be 0.
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = max_delay;
		in_dev->mr_qrv = ih3->qrv ? ih3->qrv : (unsigned char)READ_ONCE(net->ipv4.sysctl_igmp_qrv);
		// With a qqic of 10 the query interval is 10 * HZ; a response interval of 10 * HZ would
		// then be cut to (10 - 1) * HZ.
		in_dev->mr_qi = ih3->qqic ? igmpv3_code(ih3->qqic) * HZ : IGMP_QUERY_INTERVAL;
		// The response interval stays below the query interval.
		if (in_dev->mr_qri >= in_dev->mr_qi)
			in_dev->mr_qri = (in_dev->mr_qi / HZ - 1) * HZ;
		// A general query is answered once for the whole device by the general-query timer, so the
		// group timers below are left alone.
		if (!group) {
			if (ih3->nsrcs)
				return false;
			igmp_gq_start_timer(in_dev);
			return true;
		}
		mark = ih3->nsrcs != 0;
	}

	rcu_read_lock();
	struct ip_mc_list *im;
	for_each_pmc_rcu(in_dev, im) {
		if (group && group != im->multiaddr)
			continue;
		if (!igmp::reported(net, im->multiaddr))
			continue;
		spin_lock_bh(&im->lock);
		// A pending answer is never narrowed: if either the earlier query or this one asked about
		// the whole group, gsquery ends up false.
		if (im->tm_running)
			im->gsquery = im->gsquery && mark;
		else
			im->gsquery = mark;
		// gsquery can be true only if mark is, and mark is set only after the source list was
		// pulled in, so ih3 is not read for older queries.
		bool changed = !im->gsquery || igmp_marksources(im, ntohs(ih3->nsrcs), ih3->srcs);
		if (changed)
			igmp_mod_timer(im, max_delay);
		spin_unlock_bh(&im->lock);
	}
	rcu_read_unlock();
	return true;
}

} // namespace

namespace igmp {

void ip_mc_reset(struct in_device *in_dev)
{
	struct net *net = dev_net(in_dev->dev);
	in_dev->mr_qi = IGMP_QUERY_INTERVAL;
	in_dev->mr_qri = IGMP_QUERY_RESPONSE_INTERVAL;
	in_dev->mr_qrv = (unsigned char)READ_ONCE(net->ipv4.sysctl_igmp_qrv);
}

void igmp_ifc_event(struct in_device *in_dev)
{
	if (!igmp_v3_in_use(in_dev))
		return;
	WRITE_ONCE(in_dev->mr_ifc_count, (u32)qrv(in_dev));
	// A delay of 1 leaves no randomness: get_random_u32_below(1) is 0, so the timer fires two
	// jiffies from now.
	igmp_ifc_start_timer(in_dev, 1);
}

void igmp_timer_expire(struct timer_list *t)
{
	struct ip_mc_list *im = from_timer(im, t, timer);
	struct in_device *in_dev = im->interface;

	spin_lock(&im->lock);
	im->tm_running = 0;
	// With an unsolicit_count of 2 the first expiry lowers it to 1 and re-arms, and the second
	// lowers it to 0 and stops, which makes two reports. A timer started by a query has 0 here and
	// fires once.
	if (im->unsolicit_count && --im->unsolicit_count)
		igmp_start_timer(im, (int)unsolicited_report_interval(in_dev));
	im->reporter = 1;
	spin_unlock(&im->lock);

	if (IGMP_V1_SEEN(in_dev))
		igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
	else if (IGMP_V2_SEEN(in_dev))
		igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
	else
		igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
	// This is the reference of the timer that just fired; a re-arm above took its own.
	ip_ma_put(im);
}

void igmp_gq_timer_expire(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, mr_gq_timer);

	in_dev->mr_gq_running = 0;
	igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, mr_ifc_timer);

	igmpv3_send_cr(in_dev);
	u32 count = READ_ONCE(in_dev->mr_ifc_count);
	while (count) {
		// The count is lowered by compare-and-exchange because igmp_ifc_event or ip_mc_down may
		// write it meanwhile; a failed exchange reloads count and tries again. Starting from 2,
		// the handler runs three times: it re-arms at 2 and at 1 and stops at 0.
		if (__atomic_compare_exchange_n(&in_dev->mr_ifc_count, &count, count - 1, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED)) {
			igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
			break;
		}
	}
	in_dev_put(in_dev);
}

} // namespace igmp

extern "C" {

void igmp_start_timer(struct ip_mc_list *im, int max_delay)
{
	int tv = max_delay > 0 ? (int)get_random_u32_below((u32)max_delay) : 0;

	im->tm_running = 1;
	// A group whose last reference is gone is not armed again. If the timer was already pending it
	// has a reference, so the new one is dropped.
	if (refcount_inc_not_zero(&im->refcnt) && mod_timer(&im->timer, jiffies + tv + 2))
		refcount_dec(&im->refcnt);
}

int igmp_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	bool consumed = false;

	// Behind an L3 master device, the group records belong to the device the packet came in on,
	// found through the control block's iif.
	if (netif_is_l3_master(dev)) {
		dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->iif);
		if (!dev)
			goto drop;
	}
	{
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			goto drop;
		if (!pskb_may_pull(skb, sizeof(struct igmphdr)))
			goto drop;
		int len = (int)skb->len;
		if (!skb_csum_unnecessary(skb) && ip_mc_validate_checksum(skb, 0, (unsigned int)len))
			goto drop;
		// The header is read after the checksum test, which may have pulled and moved the data.
		auto *ih = (struct igmphdr *)skb_transport_header(skb);
		switch (ih->type) {
		case IGMP_HOST_MEMBERSHIP_QUERY:
			consumed = igmp_heard_query(in_dev, skb, len);
			break;
		case IGMP_HOST_MEMBERSHIP_REPORT:
		case IGMPV2_HOST_MEMBERSHIP_REPORT:
			// This host's own report looped back, or one not seen
			// as link multicast, says nothing about other members.
			if (rt_is_output_route(skb_rtable(skb)))
				break;
			if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
				break;
			igmp_heard_report(in_dev, ih->group);
			consumed = true;
			break;
		case IGMP_PIM:
			/* Until multicast routing: PIM version 1 has no receiver. */
			break;
		default:
			break;
		}
	}
drop:
	if (consumed)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return 0;
}

// Checks a whole IPv4 packet from its network header and sets the transport header. -EINVAL means
// malformed, -ENOMSG a well-formed packet that is not IGMP or has a type not listed here.
int ip_mc_check_igmp(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, skb_network_offset(skb) + sizeof(struct iphdr)))
		return -EINVAL;
	const struct iphdr *iph = ip_hdr(skb);
	unsigned int ihl = iph->ihl * 4u;
	if (iph->version != 4 || iph->ihl < 5)
		return -EINVAL;
	if (!pskb_may_pull(skb, skb_network_offset(skb) + ihl))
		return -EINVAL;
	iph = ip_hdr(skb);
	if (ip_fast_csum(iph, iph->ihl))
		return -EINVAL;
	unsigned int tot = ntohs(iph->tot_len);
	if (skb->len < skb_network_offset(skb) + tot || tot < ihl)
		return -EINVAL;
	skb_set_transport_header(skb, skb_network_offset(skb) + (int)ihl);
	if (iph->protocol != IPPROTO_IGMP)
		return -ENOMSG;

	unsigned int offset = skb_transport_offset(skb);
	// The length comes from the IP header and not from skb->len, so bytes after the IP packet stay
	// out of the checksum.
	unsigned int igmplen = tot - ihl;
	if (igmplen < sizeof(struct igmphdr) || !pskb_may_pull(skb, offset + sizeof(struct igmphdr)))
		return -EINVAL;
	if (!skb_csum_unnecessary(skb) && ip_mc_validate_checksum(skb, offset, igmplen))
		return -EINVAL;

	auto *ih = (struct igmphdr *)skb_transport_header(skb);
	switch (ih->type) {
	case IGMP_HOST_LEAVE_MESSAGE:
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT:
		return 0;
	case IGMPV3_HOST_MEMBERSHIP_REPORT:
		return pskb_may_pull(skb, offset + sizeof(struct igmpv3_report)) ? 0 : -EINVAL;
	case IGMP_HOST_MEMBERSHIP_QUERY:
		// A query is either exactly the short header or at least a full IGMPv3 query; lengths in
		// between are refused.
		if (igmplen != sizeof(struct igmphdr) &&
		    (igmplen < sizeof(struct igmpv3_query) || !pskb_may_pull(skb, offset + sizeof(struct igmpv3_query))))
			return -EINVAL;
		ih = (struct igmphdr *)skb_transport_header(skb);
		// A general query, one with no group, has to be addressed to all hosts.
		if (!ih->group && ip_hdr(skb)->daddr != IGMP_ALL_HOSTS)
			return -EINVAL;
		return 0;
	}
	return -ENOMSG;
}

/* 0 when the IGMP part of len bytes at offset sums correctly. */
int ip_mc_validate_checksum(struct sk_buff *skb, unsigned int offset, unsigned int len)
{
	if (!pskb_may_pull(skb, offset + len))
		return -EINVAL;
	// The sum includes the checksum field itself, so intact data folds to 0. The pull above makes
	// the bytes contiguous, as ip_compute_csum needs.
	return ip_compute_csum(skb->data + offset, (int)len) ? -EINVAL : 0;
}

} // extern "C"
