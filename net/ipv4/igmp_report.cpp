/* IGMP messages out: IGMPv1/v2 reports and leaves one group a message,
 * IGMPv3 reports packing as many group records as fit into the MTU.
 * Built from timers and the receive path, so every allocation is atomic;
 * what cannot be sent is repeated by the next timer run or query. */
#include "igmp_internal.h"

#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/netdevice.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/ip.h>

namespace {

// The plain header is 20 bytes and the option 4, which gives 24 bytes and a header length field of
// 24 / 4 = 6 words.
constexpr unsigned int IGMP_IPHDR_LEN = sizeof(struct iphdr) + 4; /* with Router Alert */
constexpr u32 TC_PRIO_CONTROL_VALUE = 7;

struct rtable *igmp_route(struct net *net, struct net_device *dev, __be32 dst, struct flowi4 *fl4)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = dst;
	fl4->flowi4_oif = dev->ifindex;
	fl4->flowi4_proto = IPPROTO_IGMP;
	return ip_route_output_key(net, fl4);
}

/* The 24-byte IP header every IGMP message carries. */
void put_iphdr(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	skb_reset_network_header(skb);
	auto *pip = (struct iphdr *)skb_put(skb, IGMP_IPHDR_LEN);
	memset(pip, 0, IGMP_IPHDR_LEN);
	pip->version = 4;
	pip->ihl = IGMP_IPHDR_LEN / 4;
	pip->tos = 0xc0;
	pip->frag_off = htons(IP_DF);
	pip->ttl = 1;
	pip->daddr = daddr;
	pip->saddr = saddr;
	pip->protocol = IPPROTO_IGMP;
	pip->id = 0;
	auto *opt = (u8 *)(pip + 1);
	opt[0] = IPOPT_RA;
	// The option is four bytes long. Its last two, the value, stay zero from the memset above.
	opt[1] = 4;
	skb_set_transport_header(skb, skb->len);
}

struct igmpv3_report *report_hdr(struct sk_buff *skb) { return (struct igmpv3_report *)skb_transport_header(skb); }

struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu)
{
	unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
	unsigned int size = min(mtu, (unsigned int)IP_MAX_MTU);
	struct sk_buff *skb;

	while (1) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
		if (skb)
			break;
		// Under memory pressure a smaller packet is better than none. From an MTU of 1500 the
		// tries are 1500, 750 and 375; the next half, 187, is below 256 and ends the search.
		size >>= 1;
		if (size < 256)
			return nullptr;
	}
	skb->priority = TC_PRIO_CONTROL_VALUE;
	struct flowi4 fl4;
	struct net *net = dev_net(dev);
	struct rtable *rt = igmp_route(net, dev, IGMPV3_ALL_MCR, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	// From here the packet carries the route, which igmpv3_sendpack needs to find the namespace.
	// The error path above has no route to release and frees only the packet.
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, hlen);
	// The packet never grows past the MTU, whatever the buffer holds.
	unsigned int room = (unsigned int)skb_tailroom(skb);
	// skb_availroom leaves the reserved bytes out, so this is what stops add_grec at the MTU. With
	// room 2000, tlen 16 and MTU 1500, 500 bytes are reserved and 1500 stay usable. With room 800
	// only the 16 bytes of tlen are held back.
	skb->reserved_tailroom = mtu < room - tlen ? room - mtu : tlen;

	__be32 saddr = 0;
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct in_ifaddr *ifa;
	if (in_dev) {
		in_dev_for_each_ifa_rcu(ifa, in_dev) {
			if (ifa->ifa_local == fl4.saddr) {
				saddr = fl4.saddr;
				break;
			}
		}
	}
	rcu_read_unlock();
	put_iphdr(skb, saddr, IGMPV3_ALL_MCR);
	auto *pig = (struct igmpv3_report *)skb_put(skb, sizeof(struct igmpv3_report));
	memset(pig, 0, sizeof(*pig));
	pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	return skb;
}

int igmpv3_sendpack(struct sk_buff *skb)
{
	struct igmpv3_report *pig = report_hdr(skb);
	int igmplen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));

	// The sum covers everything from the report header to the tail, so it must come after the last
	// record and source count are written. The csum field is still zero from igmpv3_newpack, as
	// the calculation needs.
	pig->csum = ip_compute_csum(pig, igmplen);
	return ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

int grec_size(struct ip_mc_list *pmc, int type, bool gdel, bool sdel);

struct sk_buff *add_grhead(struct sk_buff *skb, struct ip_mc_list *pmc, int type, struct igmpv3_grec **ppgr,
			   unsigned int mtu)
{
	struct net_device *dev = pmc->interface->dev;
	if (!skb) {
		skb = igmpv3_newpack(dev, mtu);
		if (!skb)
			return nullptr;
	}
	// Opens a record with no sources; add_grec fills in grec_nsrcs when it closes the record. The
	// caller must have made sure of room for the header, unless skb is null, in which case a new
	// packet is started here.
	auto *pgr = (struct igmpv3_grec *)skb_put(skb, sizeof(struct igmpv3_grec));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->multiaddr;
	struct igmpv3_report *pih = report_hdr(skb);
	pih->ngrec = htons(ntohs(pih->ngrec) + 1);
	*ppgr = pgr;
	return skb;
}

unsigned int avail(const struct sk_buff *skb)
{
	// No packet counts as no room, which is how add_grec comes to start one for its first source.
	return skb ? (skb_is_nonlinear(skb) ? 0 : (unsigned int)skb_availroom(skb)) : 0;
}

} // namespace

namespace igmp {

/* Whether a source is listed in a record of type. */
bool is_in(struct ip_mc_list *pmc, struct ip_sf_list *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// While a group-and-source query is pending, only the sources it marked are answered.
		if (pmc->gsquery && !psf->sf_gsresp)
			return false;
		if (pmc->sfmode == MCAST_INCLUDE)
			return true;
		// In exclude mode a source that some member includes is wanted, so it never belongs in an
		// exclude record.
		if (psf->sf_count[MCAST_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		// A source is blocked for the host only if every excluding member excludes it. With 3
		// excluding members and a source excluded by 2 of them, the third still wants it and it is
		// left out.
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return psf->sf_count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
			return false;
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return false;
		// In include mode the new sources are on the live list; in exclude mode they are the ones
		// no longer excluded, which sit on the tomb list. The exclusive or picks the matching list
		// for each mode.
		return (pmc->sfmode == MCAST_INCLUDE) ^ sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		// This mirrors the case above: include mode blocks sources taken off the list, exclude
		// mode those newly on it. For a deleted include group every source is blocked, whatever
		// its count.
		if (pmc->sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	}
	return false;
}

} // namespace igmp

namespace {

using igmp::is_in;

int grec_size(struct ip_mc_list *pmc, int type, bool gdel, bool sdel)
{
	int scount = 0;
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		scount += is_in(pmc, psf, type, gdel, sdel);
	// The size is 8 bytes of record header plus 4 for each listed source, so three sources take 20
	// bytes.
	return scount * 4 + (int)sizeof(struct igmpv3_grec);
}

/* Appends the group's record of type to skb (starting or sending packets
 * as it fills); the packet to go on with. Caller holds pmc->lock. */
struct sk_buff *add_grec(struct sk_buff *skb, struct ip_mc_list *pmc, int type, bool gdeleted, bool sdeleted)
{
	struct net_device *dev = pmc->interface->dev;
	struct net *net = dev_net(dev);
	struct igmpv3_grec *pgr = nullptr;

	// Groups that are not reported and devices with too small an MTU return skb untouched, so
	// records already gathered for other groups are kept.
	if (!igmp::reported(net, pmc->multiaddr))
		return skb;
	unsigned int mtu = READ_ONCE(dev->mtu);
	if (mtu < IPV4_MIN_MTU)
		return skb;

	bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	struct ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
	int scount = 0;
	bool first = true;

	if (!*psf_list)
		goto empty_source;

	// An exclude record that cannot go whole into this packet starts the
	// next one, so that truncation is the last resort.
	if (truncate && skb && report_hdr(skb)->ngrec &&
	    avail(skb) < (unsigned int)grec_size(pmc, type, gdeleted, sdeleted)) {
		igmpv3_sendpack(skb);
		skb = igmpv3_newpack(dev, mtu);
	}

	{
		struct ip_sf_list *psf_prev = nullptr, *psf_next;
		for (struct ip_sf_list *psf = *psf_list; psf; psf = psf_next) {
			// The next pointer is read first because the entry may be unlinked and freed below.
			psf_next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			// A pending mode change reports the whole list, so the
			// allow and block records only count down.
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount &&
			    ((gdeleted && pmc->sfmode == MCAST_EXCLUDE) || (!gdeleted && pmc->crcount)))
				goto decrease_sf_crcount;
			if (isquery)
				psf->sf_gsresp = 0;
			// The first source needs 12 bytes, 8 for the header and 4 for the address; later ones
			// need 4. When room runs out, an exclude record is cut short, because a second one for
			// the group would replace the first, not extend it. Other types go on in a new record
			// in the next packet.
			if (avail(skb) < 4 + (first ? sizeof(struct igmpv3_grec) : 0)) {
				if (truncate && !first)
					break;
				// The count has to be written before the packet is sent, since the packet is out
				// of our hands afterwards.
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount);
				if (skb)
					igmpv3_sendpack(skb);
				skb = igmpv3_newpack(dev, mtu);
				first = true;
				scount = 0;
			}
			if (first) {
				skb = add_grhead(skb, pmc, type, &pgr, mtu);
				first = false;
			}
			// No packet could be had. Sources not yet reached keep their retransmission counts, so
			// a later run still reports them.
			if (!skb)
				return nullptr;
			*(__be32 *)skb_put(skb, 4) = psf->sf_inaddr;
			scount++;
// One run uses up one retransmission, whether the source was written or skipped for a mode change.
// A deleted source is unlinked after its last one; psf_prev then stays where it is, because the
// entry it would move to is gone.
decrease_sf_crcount:
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
				psf->sf_crcount--;
				if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
					if (psf_prev)
						psf_prev->sf_next = psf->sf_next;
					else
						*psf_list = psf->sf_next;
					kfree_rcu(psf, rcu);
					continue;
				}
			}
			psf_prev = psf;
		}
	}

empty_source:
	// An empty allow or block record says nothing and is left out. Empty mode records do carry
	// meaning: change-to-include without sources leaves the group, and exclude without sources
	// asks for every sender.
	if (!scount) {
		if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
			return skb;
		if (pmc->crcount || isquery) {
			if (skb && avail(skb) < sizeof(struct igmpv3_grec)) {
				igmpv3_sendpack(skb);
				skb = nullptr;
			}
			skb = add_grhead(skb, pmc, type, &pgr, mtu);
		}
	}
	if (pgr)
		pgr->grec_nsrcs = htons((u16)scount);
	// The query has been answered, so the next state report lists sources without regard to query
	// marks.
	if (isquery)
		pmc->gsquery = 0;
	return skb;
}

int current_state_type(const struct ip_mc_list *pmc)
{
	// One excluding member is enough to make the state exclude; the count decides, not sfmode.
	return pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

/* Frees the records of list whose retransmissions are done. */
void drop_exhausted(struct ip_sf_list **head)
{
	struct ip_sf_list *psf, *prev = nullptr, *next;
	for (psf = *head; psf; psf = next) {
		next = psf->sf_next;
		if (psf->sf_crcount == 0) {
			if (prev)
				prev->sf_next = next;
			else
				*head = next;
			kfree_rcu(psf, rcu);
		} else {
			prev = psf;
		}
	}
}

} // namespace

namespace igmp {

void igmpv3_send_cr(struct in_device *in_dev)
{
	struct sk_buff *skb = nullptr;
	struct ip_mc_list *pmc, *pmc_prev = nullptr, *pmc_next;

	rcu_read_lock();
	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
		pmc_next = pmc->next;
		// A deleted include group has no mode to change, so its sources are blocked one by one,
		// both those it had at the end and those dropped earlier.
		if (pmc->sfmode == MCAST_INCLUDE) {
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
		}
		if (pmc->crcount) {
			// With gdeleted set, is_in refuses every source for this type, so the record comes out
			// empty and tells routers that the group is left.
			if (pmc->sfmode == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
			// The count drops only after add_grec has run, since add_grec writes the empty record
			// only while crcount is nonzero. At zero, sources with no repeats left are freed so
			// that the group itself can go.
			if (--pmc->crcount == 0) {
				drop_exhausted(&pmc->sources);
				drop_exhausted(&pmc->tomb);
			}
		}
		// The group stays on the tomb list while it or any of its sources still has something to
		// repeat. It holds a reference on the device, which is returned with it.
		if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
			if (pmc_prev)
				pmc_prev->next = pmc_next;
			else
				in_dev->mc_tomb = pmc_next;
			in_dev_put(pmc->interface);
			kfree(pmc);
		} else {
			pmc_prev = pmc;
		}
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	for_each_pmc_rcu(in_dev, pmc) {
		spin_lock_bh(&pmc->lock);
		int type, dtype;
		// In exclude mode a source joining the live list becomes blocked and one on the tomb list
		// becomes allowed; in include mode it is the reverse. So the live list is sent as type and
		// the tomb list as dtype.
		if (pmc->sfcount[MCAST_EXCLUDE]) {
			type = IGMPV3_BLOCK_OLD_SOURCES;
			dtype = IGMPV3_ALLOW_NEW_SOURCES;
		} else {
			type = IGMPV3_ALLOW_NEW_SOURCES;
			dtype = IGMPV3_BLOCK_OLD_SOURCES;
		}
		skb = add_grec(skb, pmc, type, false, false);
		skb = add_grec(skb, pmc, dtype, false, true);
		if (pmc->crcount) {
			type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
			skb = add_grec(skb, pmc, type, false, false);
			// The decrement comes last: the two source records above must still see the pending
			// mode change to be suppressed, and the mode record needs it to be written when empty.
			pmc->crcount--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	if (skb)
		igmpv3_sendpack(skb);
}

} // namespace igmp

extern "C" {

int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	struct sk_buff *skb = nullptr;
	struct net *net = dev_net(in_dev->dev);

	// Without a group, the whole device is reported, with skb passed from group to group so that
	// their records share packets. Full packets are sent by add_grec on the way; only the last one
	// is left for the end.
	if (!pmc) {
		rcu_read_lock();
		for_each_pmc_rcu(in_dev, pmc) {
			if (!igmp::reported(net, pmc->multiaddr))
				continue;
			spin_lock_bh(&pmc->lock);
			skb = add_grec(skb, pmc, current_state_type(pmc), false, false);
			spin_unlock_bh(&pmc->lock);
		}
		rcu_read_unlock();
	} else {
		spin_lock_bh(&pmc->lock);
		skb = add_grec(skb, pmc, current_state_type(pmc), false, false);
		spin_unlock_bh(&pmc->lock);
	}
	if (!skb)
		return 0;
	return igmpv3_sendpack(skb);
}

int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
	struct net_device *dev = in_dev->dev;
	struct net *net = dev_net(dev);
	// A version 3 report may come without a group, so pmc can be null until that type has been
	// dispatched below.
	__be32 group = pmc ? pmc->multiaddr : 0;

	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	if (ipv4_is_local_multicast(group) && !READ_ONCE(net->ipv4.sysctl_igmp_llm_reports))
		return 0;
	// A leave goes to all routers and names the group only in its body; a report goes to the group
	// itself.
	__be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;

	struct flowi4 fl4;
	struct rtable *rt = igmp_route(net, dev, dst, &fl4);
	if (IS_ERR(rt))
		return -1;
	unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(IGMP_SIZE + hlen + tlen, GFP_ATOMIC);
	if (!skb) {
		// The route is still held by this function here and must be put back. Once skb_dst_set has
		// run, the packet carries it.
		ip_rt_put(rt);
		return -1;
	}
	skb->priority = TC_PRIO_CONTROL_VALUE;
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, hlen);
	put_iphdr(skb, fl4.saddr, dst);
	auto *ih = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
	ih->type = (u8)type;
	ih->code = 0;
	// The memory from skb_put is not cleared, so the field must be zeroed before the sum is taken
	// over it.
	ih->csum = 0;
	ih->group = group;
	ih->csum = ip_compute_csum(ih, sizeof(struct igmphdr));
	return ip_local_out(net, nullptr, skb);
}

} // extern "C"
