/* MLD messages out: MLDv1 reports and dones one group a message, MLDv2
 * reports packing as many group records as the link MTU allows. Built
 * under the device's mc_lock from works, so allocations may sleep; what
 * cannot be built is left to the next report the engine sends. */
#include "mcast_internal.h"

#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ip.h>
#include <korvu/ip6_route.h>
#include <korvu/ndisc.h>
#include <korvu/netfilter.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <arch/checksum.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>

namespace {

// ff02::2, where MLDv1 dones go.
constexpr struct in6_addr ALL_ROUTERS = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
// ff02::16, the destination of the MLDv2 reports.
constexpr struct in6_addr ALL_MLDV2_ROUTERS = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
constexpr u32 TC_PRIO_CONTROL_VALUE = 7;
constexpr unsigned int IPV6_MIN_MTU_VALUE = 1280;
constexpr unsigned int MLD_HBH_LEN = 8;

/* The hop-by-hop header every MLD message carries: Router Alert for MLD
 * (value 0) and two bytes of padding. */
constexpr u8 hbh_ra[MLD_HBH_LEN] = {NEXTHDR_ICMP, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0};

struct sock *ctl_sk(const struct net *net) { return net->ipv6.igmp_sk; }

/* Room for the link-layer header, aligned, plus slack. */
unsigned int headroom(const struct net_device *dev)
{
	// Rounds down to 16 and then adds 16, so there is room beyond the header itself unless it fits
	// exactly: 14 gives 16, and 16 gives 32.
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/* The first link-local address past DAD, else ::. */
struct in6_addr mld_saddr(struct net_device *dev)
{
	struct in6_addr addr;
	// A tentative address must not be used as a source yet. With :: the report can still leave
	// before DAD ends.
	if (ipv6_get_lladdr(dev, &addr, IFA_F_TENTATIVE))
		addr = {};
	return addr;
}

unsigned int free_room(const struct sk_buff *skb)
{
	// No packet counts as no room, which makes add_grec() start one. skb_availroom() leaves out
	// the reserved tail, and so keeps to the MTU limit set by mld_newpack().
	return skb ? (skb_is_nonlinear(skb) ? 0 : (unsigned int)skb_availroom(skb)) : 0;
}

struct mld2_report *report_hdr(struct sk_buff *skb) { return (struct mld2_report *)skb_transport_header(skb); }

void count_out(struct net *net, struct inet6_dev *idev, int field)
{
	IP6_INC_STATS(net, idev, field);
}

/* A message of type sent, by type and in all (on the device too, when it
 * keeps ICMPv6 counters). */
void count_icmp_out(struct net *net, struct inet6_dev *idev, u8 type)
{
	// Sent types are counted from slot 256 on, so an MLDv2 report, type 143, goes to slot 399.
	if (net->mib.icmpv6msg_statistics)
		atomic_long_inc(&net->mib.icmpv6msg_statistics->mibs[256 + type]);
	if (net->mib.icmpv6_statistics)
		SNMP_INC_STATS(net->mib.icmpv6_statistics, ICMP6_MIB_OUTMSGS);
	if (idev && idev->stats.icmpv6msgdev)
		atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + type]);
	if (idev && idev->stats.icmpv6dev)
		atomic_long_inc(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]);
}

/* Routes skb (IPv6 header and message already in place) out of its
 * device through the local-out hook. */
void mld_xmit(struct sk_buff *skb, u8 type)
{
	// Device and namespace are read first because skb is gone after the hook, whatever it returns.
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *sk = ctl_sk(net);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct flowi6 fl6;
	icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
	struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
	int err;
	// Without a route skb is freed here. Once given to NF_HOOK() it is consumed there, on failure
	// too, and a second free would be wrong.
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	} else {
		skb_dst_set(skb, dst);
		err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb->dev, dst_output);
	}
	if (!err) {
		count_icmp_out(net, idev, type);
	} else {
		count_out(net, idev, IPSTATS_MIB_OUTDISCARDS);
	}
	rcu_read_unlock();
}

void put_hbh(struct sk_buff *skb) { skb_put_data(skb, hbh_ra, sizeof(hbh_ra)); }

// Unlinks the sources whose report count is used up. prev moves on only past entries that stay, so
// several exhausted ones in a row are cut out correctly.
void drop_exhausted(struct ifmcaddr6 *pmc, struct ip6_sf_list __rcu **head)
{
	struct ip6_sf_list *psf, *prev = nullptr, *next;
	for (psf = mc_dereference(*head, pmc->idev); psf; psf = next) {
		next = mc_dereference(psf->sf_next, pmc->idev);
		if (psf->sf_crcount) {
			prev = psf;
			continue;
		}
		if (prev)
			rcu_assign_pointer(prev->sf_next, next);
		else
			rcu_assign_pointer(*head, next);
		kfree_rcu(psf, rcu);
	}
}

// Goes by the number of excluding listeners, so a single one is enough to make the group report
// exclude mode.
int current_state_type(const struct ifmcaddr6 *pmc)
{
	return pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
}

// Bytes the whole record would take. Three matching sources need 20 for the record header plus 3 *
// 16, so 68.
int grec_size(const struct ifmcaddr6 *pmc, int type, bool gdel, bool sdel)
{
	int scount = 0;
	struct ip6_sf_list *psf;
	for_each_psf_mclock(pmc, psf)
		scount += mld::is_in(pmc, psf, type, gdel, sdel);
	return scount * (int)sizeof(struct in6_addr) + (int)sizeof(struct mld2_grec);
}

} // namespace

namespace mld {

// Decides whether psf belongs in a record of this type. gdeleted says that pmc is a deletion
// record from mc_tomb, sdeleted that psf comes from the list of deleted sources.
bool is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case MLD2_MODE_IS_INCLUDE:
	case MLD2_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// While a group-and-source query is being answered, only the sources marked by
		// mld_marksources() are reported.
		if ((pmc->mca_flags & MCAF_GSQUERY) && !psf->sf_gsresp)
			return false;
		if (pmc->mca_sfmode == MCAST_INCLUDE)
			return true;
		if (psf->sf_count[MCAST_INCLUDE])
			return type == MLD2_MODE_IS_INCLUDE;
		// A source is blocked for the host only if each excluding listener lists it. With two of
		// them and only one listing it, the other still wants its traffic, so it stays out of the
		// record.
		return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case MLD2_CHANGE_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return psf->sf_count[MCAST_INCLUDE] != 0;
	case MLD2_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (pmc->mca_sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
			return false;
		return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case MLD2_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return false;
		// In include mode a newly allowed source sits on the live list. In exclude mode, allowing
		// a source means it was taken off the exclude list, so it is found among the deleted ones.
		return (pmc->mca_sfmode == MCAST_INCLUDE) ^ sdeleted;
	case MLD2_BLOCK_OLD_SOURCES:
		// The reverse of the case above. Leaving an include-mode group blocks its sources whatever
		// their own count says.
		if (pmc->mca_sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	}
	return false;
}

struct sk_buff *add_grhead(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, struct mld2_grec **ppgr,
			   unsigned int mtu)
{
	// The packet is made when the first record needs it, so a report without records is not sent.
	// With a packet given, the caller must already have made room for the record header.
	if (!skb) {
		skb = mld_newpack(pmc->idev, mtu);
		if (!skb)
			return nullptr;
	}
	auto *pgr = (struct mld2_grec *)skb_put(skb, sizeof(struct mld2_grec));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	// Filled in by add_grec() once the number of sources written is known.
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->mca_addr;
	struct mld2_report *pmr = report_hdr(skb);
	pmr->mld2r_ngrec = htons((u16)(ntohs(pmr->mld2r_ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

// Appends the record for pmc to skb, sending packets itself as they fill up. The result replaces
// the caller's skb, which may have been sent already; null means that no packet is open. Callers
// pass it on from group to group and send the last one. crsend takes in sources that is_in() would
// leave out.
struct sk_buff *add_grec(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted,
			 bool crsend)
{
	struct inet6_dev *idev = pmc->idev;
	struct net_device *dev = idev->dev;
	struct mld2_grec *pgr = nullptr;

	if (pmc->mca_flags & MCAF_NOREPORT)
		return skb;
	// Read once, so that one limit holds for the whole record even if the MTU changes meanwhile.
	// IPv6 needs at least 1280, and below that nothing is added.
	unsigned int mtu = READ_ONCE(dev->mtu);
	if (mtu < IPV6_MIN_MTU_VALUE)
		return skb;

	bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
	bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
	bool change = type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES;
	struct ip6_sf_list __rcu **psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;
	int scount = 0, stotal = 0;
	bool first = true;

	if (mc_dereference(*psf_list, idev)) {
		// An exclude record that cannot go whole into this packet
		// starts the next one, so that cutting it is the last resort.
		if (truncate && skb && report_hdr(skb)->mld2r_ngrec &&
		    free_room(skb) < (unsigned int)grec_size(pmc, type, gdeleted, sdeleted)) {
			mld_sendpack(skb);
			skb = mld_newpack(idev, mtu);
		}
		struct ip6_sf_list *psf_prev = nullptr, *psf_next;
		for (struct ip6_sf_list *psf = mc_dereference(*psf_list, idev); psf; psf = psf_next) {
			psf_next = mc_dereference(psf->sf_next, idev);
			if (!is_in(pmc, psf, type, gdeleted, sdeleted) && !crsend) {
				psf_prev = psf;
				continue;
			}
			// RFC 3810 6.1: while a filter-mode change is reported,
			// source-list changes only count down.
			if (change && psf->sf_crcount &&
			    ((gdeleted && pmc->mca_sfmode == MCAST_EXCLUDE) || (!gdeleted && pmc->mca_crcount)))
				goto decrease_sf_crcount;
			if (isquery)
				psf->sf_gsresp = 0;
			// The first source needs the record header as well, 20 + 16 = 36 bytes, later ones 16.
			// An exclude record is cut at the end of the packet, since a second one would replace
			// the first at the router; the sources left out are merely still forwarded. Other
			// types continue under a new header in the next packet.
			if (free_room(skb) < sizeof(struct in6_addr) + (first ? sizeof(struct mld2_grec) : 0)) {
				if (truncate && !first)
					break;
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount);
				if (skb)
					mld_sendpack(skb);
				skb = mld_newpack(idev, mtu);
				first = true;
				scount = 0;
			}
			if (first) {
				skb = add_grhead(skb, pmc, type, &pgr, mtu);
				first = false;
			}
			// The current source and those after it keep their counts, so a later report can still
			// carry them.
			if (!skb)
				return nullptr;
			*(struct in6_addr *)skb_put(skb, sizeof(struct in6_addr)) = psf->sf_addr;
			scount++;
			stotal++;
			if (!change || !psf->sf_crcount) {
				psf_prev = psf;
				continue;
			}
decrease_sf_crcount:
			// Each report uses up one repeat. A deleted source starting at 2 is freed at its
			// second report; psf_prev then stays where it is, as the entry after it is gone. Live
			// sources stay on the list at 0.
			psf->sf_crcount--;
			if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
				if (psf_prev)
					rcu_assign_pointer(psf_prev->sf_next, psf_next);
				else
					rcu_assign_pointer(*psf_list, psf_next);
				kfree_rcu(psf, rcu);
				continue;
			}
			psf_prev = psf;
		}
	}

	// A source change without sources says nothing and is left out. A mode record without sources
	// does carry meaning: include of nothing is a leave, exclude of nothing asks for traffic from
	// any source.
	if (!stotal) {
		if (change)
			return skb;
		if (pmc->mca_crcount || isquery || crsend) {
			if (skb && free_room(skb) < sizeof(struct mld2_grec)) {
				mld_sendpack(skb);
				skb = nullptr;
			}
			skb = add_grhead(skb, pmc, type, &pgr, mtu);
		}
	}
	if (pgr)
		pgr->grec_nsrcs = htons((u16)scount);
	// The query is answered, so the next current-state report covers the full source list again.
	if (isquery)
		pmc->mca_flags &= ~MCAF_GSQUERY;
	return skb;
}

// Sends one round of state changes, first for deleted groups, then for live ones, sharing packets
// between them. Every pending count drops by one, so the number of calls decides how often a
// change is repeated.
void mld_send_cr(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;
	struct ifmcaddr6 *pmc, *pmc_prev = nullptr, *pmc_next;

	for (pmc = mc_dereference(idev->mc_tomb, idev); pmc; pmc = pmc_next) {
		pmc_next = mc_dereference(pmc->next, idev);
		if (pmc->mca_sfmode == MCAST_INCLUDE) {
			// The two calls cover the sources that were live at the leave and those already
			// deleted before it.
			skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, false, false);
			skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, true, false);
		}
		if (pmc->mca_crcount) {
			if (pmc->mca_sfmode == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, MLD2_CHANGE_TO_INCLUDE, true, false, false);
			// Counted down after add_grec(), which needs a nonzero count to write the empty
			// change-to-include record. At zero the sources with no repeats left are freed; others
			// keep the record on the list until theirs run out.
			if (--pmc->mca_crcount == 0) {
				drop_exhausted(pmc, &pmc->mca_sources);
				drop_exhausted(pmc, &pmc->mca_tomb);
			}
		}
		if (pmc->mca_crcount == 0 && !rcu_access_pointer(pmc->mca_tomb) &&
		    !rcu_access_pointer(pmc->mca_sources)) {
			if (pmc_prev)
				rcu_assign_pointer(pmc_prev->next, pmc_next);
			else
				rcu_assign_pointer(idev->mc_tomb, pmc_next);
			in6_dev_put(pmc->idev);
			kfree_rcu(pmc, rcu);
		} else {
			pmc_prev = pmc;
		}
	}

	for_each_mc_mclock(idev, pmc) {
		int type, dtype;
		// Sources of an exclude-mode group are the blocked ones, so an added source is a block and
		// a removed one an allow. In include mode it is the other way round.
		if (pmc->mca_sfcount[MCAST_EXCLUDE]) {
			type = MLD2_BLOCK_OLD_SOURCES;
			dtype = MLD2_ALLOW_NEW_SOURCES;
		} else {
			type = MLD2_ALLOW_NEW_SOURCES;
			dtype = MLD2_BLOCK_OLD_SOURCES;
		}
		skb = add_grec(skb, pmc, type, false, false, false);
		skb = add_grec(skb, pmc, dtype, false, true, false);
		// The count drops only after all three calls, because a nonzero mca_crcount makes
		// add_grec() hold back the source changes and write the mode record even without sources.
		if (pmc->mca_crcount) {
			type = pmc->mca_sfmode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
			skb = add_grec(skb, pmc, type, false, false, false);
			pmc->mca_crcount--;
		}
	}
	if (skb)
		mld_sendpack(skb);
}

} // namespace mld

extern "C" {

void ip6_mc_hdr(const struct sock *sk, struct sk_buff *skb, struct net_device *dev, const struct in6_addr *saddr,
		const struct in6_addr *daddr, int proto, int len)
{
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reset_network_header(skb);
	skb_put(skb, sizeof(struct ipv6hdr));
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)len);
	hdr->nexthdr = (u8)proto;
	// Without a control socket the hop limit is still 1, which receivers of MLD require.
	hdr->hop_limit = sk ? (u8)inet6_sk(sk)->hop_limit : 1;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
}

struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu)
{
	struct net_device *dev = idev->dev;
	unsigned int hlen = headroom(dev), tlen = dev->needed_tailroom;
	// On links with a larger MTU the buffer, not the MTU, limits the packet.
	unsigned int size = min(mtu, 2048U);

	struct sk_buff *skb = alloc_skb(size + hlen + tlen, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb->priority = TC_PRIO_CONTROL_VALUE;
	skb_reserve(skb, (int)hlen);
	// The packet never grows past the MTU, whatever the buffer holds.
	unsigned int room = (unsigned int)skb_tailroom(skb);
	// The allocator may hand out more than was asked for. With 2000 bytes of tailroom, no needed
	// tail and an MTU of 1500, 500 are reserved and 1500 stay usable.
	skb->reserved_tailroom = mtu < room - tlen ? room - mtu : tlen;

	rcu_read_lock();
	struct sock *sk = ctl_sk(dev_net(dev));
	if (sk)
		skb_set_owner_w(skb, sk);
	struct in6_addr saddr = mld_saddr(dev);
	// The payload length is unknown until the records are in; mld_sendpack() writes it.
	ip6_mc_hdr(sk, skb, dev, &saddr, &ALL_MLDV2_ROUTERS, NEXTHDR_HOP, 0);
	rcu_read_unlock();
	put_hbh(skb);
	skb_set_transport_header(skb, (int)skb->len);
	auto *pmr = (struct mld2_report *)skb_put(skb, sizeof(struct mld2_report));
	memset(pmr, 0, sizeof(*pmr));
	pmr->mld2r_type = ICMPV6_MLD2_REPORT;
	return skb;
}

void mld_sendpack(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	rcu_read_lock();
	count_out(net, __in6_dev_get(dev), IPSTATS_MIB_OUTREQUESTS);
	rcu_read_unlock();
	struct ipv6hdr *pip6 = ipv6_hdr(skb);
	struct mld2_report *pmr = report_hdr(skb);
	// The IPv6 payload includes the hop-by-hop header, while the checksum covers just the ICMPv6
	// message. One record without sources makes 8 + 8 + 20 = 36 against 28.
	int payload_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb)) - (int)sizeof(*pip6);
	int mldlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
	pip6->payload_len = htons((u16)payload_len);
	// The checksum field is part of the summed bytes and must be zero while they are added up.
	pmr->mld2r_cksum = 0;
	pmr->mld2r_cksum = csum_ipv6_magic(&pip6->saddr, &pip6->daddr, (u32)mldlen, NEXTHDR_ICMP,
					   csum_partial(skb_transport_header(skb), mldlen, 0));
	mld_xmit(skb, ICMPV6_MLD2_REPORT);
}

void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type)
{
	struct net *net = dev_net(dev);
	// A report goes to the group itself, where other listeners hear it and can hold back theirs; a
	// done goes to the routers. The message body names the group in both cases.
	const struct in6_addr *snd_addr = type == ICMPV6_MGM_REDUCTION ? &ALL_ROUTERS : addr;
	unsigned int hlen = headroom(dev), tlen = dev->needed_tailroom;
	constexpr unsigned int payload_len = MLD_HBH_LEN + sizeof(struct mld_msg);
	constexpr unsigned int full_len = sizeof(struct ipv6hdr) + payload_len;

	struct sk_buff *skb = alloc_skb(hlen + tlen + full_len, GFP_KERNEL);
	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	// Counted before the allocation is checked, so a failure shows up as a request and a discard.
	count_out(net, idev, IPSTATS_MIB_OUTREQUESTS);
	if (!skb) {
		count_out(net, idev, IPSTATS_MIB_OUTDISCARDS);
		rcu_read_unlock();
		return;
	}
	struct sock *sk = ctl_sk(net);
	if (sk)
		skb_set_owner_w(skb, sk);
	skb->priority = TC_PRIO_CONTROL_VALUE;
	skb_reserve(skb, (int)hlen);
	struct in6_addr saddr = mld_saddr(dev);
	ip6_mc_hdr(sk, skb, dev, &saddr, snd_addr, NEXTHDR_HOP, (int)payload_len);
	rcu_read_unlock();
	put_hbh(skb);
	skb_set_transport_header(skb, (int)skb->len);
	auto *hdr = (struct mld_msg *)skb_put(skb, sizeof(struct mld_msg));
	memset(hdr, 0, sizeof(*hdr));
	hdr->mld_type = (u8)type;
	hdr->mld_mca = *addr;
	hdr->mld_cksum = csum_ipv6_magic(&saddr, snd_addr, sizeof(*hdr), NEXTHDR_ICMP,
					 csum_partial(hdr, sizeof(*hdr), 0));
	mld_xmit(skb, (u8)type);
}

void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	struct sk_buff *skb = nullptr;

	if (pmc) {
		skb = mld::add_grec(skb, pmc, current_state_type(pmc), false, false, false);
	} else {
		for_each_mc_mclock(idev, pmc) {
			if (pmc->mca_flags & MCAF_NOREPORT)
				continue;
			skb = mld::add_grec(skb, pmc, current_state_type(pmc), false, false, false);
		}
	}
	if (skb)
		mld_sendpack(skb);
}

void mld_send_initial_cr(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	struct sk_buff *skb = nullptr;
	struct ifmcaddr6 *pmc;
	for_each_mc_mclock(idev, pmc) {
		// A group without sources in include mode adds no record here. crsend announces the listed
		// sources even if their repeats are used up.
		int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
		skb = mld::add_grec(skb, pmc, type, false, false, true);
	}
	if (skb)
		mld_sendpack(skb);
}

} // extern "C"
