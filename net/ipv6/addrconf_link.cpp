/* A device's IPv6 link attributes: the block IPv6 adds to link messages,
 * the IPv6-only link messages of dumps and notifications, and the two
 * attributes a link request may set (the identifier token and the
 * address generation mode). */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/ipv6.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "addrconf_auto_internal.h"
#include "addrconf_internal.h"

namespace {

// Both counts include slot 0, which carries the count itself rather than a counter.
constexpr int IPV6_STATS_SLOTS = __IPSTATS_MIB_MAX;
constexpr int ICMP6_STATS_SLOTS = __ICMP6_MIB_MAX;

/* The largest block: each attribute at its padded maximum. */
size_t inet6_ifla6_size()
{
	// nla_total_size adds the 4-byte attribute header and pads to 4, so the one-byte mode takes 8
	// bytes. An attribute added to inet6_fill_ifla6_attrs needs a term here too, or messages sized
	// by this sum can run out of room.
	return nla_total_size(4)				 /* IFLA_INET6_FLAGS */
	       + nla_total_size(sizeof(struct ifla_cacheinfo)) /* IFLA_INET6_CACHEINFO */
	       + nla_total_size(DEVCONF_MAX * 4)		 /* IFLA_INET6_CONF */
	       + nla_total_size(IPV6_STATS_SLOTS * 8)		 /* IFLA_INET6_STATS */
	       + nla_total_size(ICMP6_STATS_SLOTS * 8)		 /* IFLA_INET6_ICMP6STATS */
	       + nla_total_size(sizeof(struct in6_addr))	 /* IFLA_INET6_TOKEN */
	       + nla_total_size(1)				 /* IFLA_INET6_ADDR_GEN_MODE */
	       + nla_total_size(4);				 /* IFLA_INET6_RA_MTU */
}

// Has to cover whatever inet6_fill_ifinfo writes. Attributes that may be left out, such as the
// hardware address or the link index, are counted at full size.
size_t inet6_if_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(4) /* IFLA_MTU */ + nla_total_size(4) /* IFLA_LINK */ +
	       nla_total_size(1) /* IFLA_OPERSTATE */ + nla_total_size(inet6_ifla6_size());
}

// With HZ at 250, 1000 jiffies become 4000 ms.
s32 ms(s32 j) { return (s32)jiffies_to_msecs((unsigned long)j); }

/* The settings in their slots; times kept in jiffies go out in
 * milliseconds, and the stable secret never goes out. */
void ipv6_store_devconf(const struct ipv6_devconf *cnf, s32 *array)
{
	// The array is reserved message space that holds old memory. Clearing it gives slots not
	// assigned below, the secret's among them, a zero instead of stray bytes.
	memset(array, 0, DEVCONF_MAX * sizeof(*array));
	// Each setting is read on its own without a lock, so a message built during a change can mix
	// old and new values, though no single value is torn.
	array[DEVCONF_FORWARDING] = READ_ONCE(cnf->forwarding);
	array[DEVCONF_HOPLIMIT] = READ_ONCE(cnf->hop_limit);
	array[DEVCONF_MTU6] = READ_ONCE(cnf->mtu6);
	array[DEVCONF_ACCEPT_RA] = READ_ONCE(cnf->accept_ra);
	array[DEVCONF_ACCEPT_REDIRECTS] = READ_ONCE(cnf->accept_redirects);
	array[DEVCONF_AUTOCONF] = READ_ONCE(cnf->autoconf);
	array[DEVCONF_DAD_TRANSMITS] = READ_ONCE(cnf->dad_transmits);
	array[DEVCONF_RTR_SOLICITS] = READ_ONCE(cnf->rtr_solicits);
	array[DEVCONF_RTR_SOLICIT_INTERVAL] = ms(READ_ONCE(cnf->rtr_solicit_interval));
	array[DEVCONF_RTR_SOLICIT_MAX_INTERVAL] = ms(READ_ONCE(cnf->rtr_solicit_max_interval));
	array[DEVCONF_RTR_SOLICIT_DELAY] = ms(READ_ONCE(cnf->rtr_solicit_delay));
	array[DEVCONF_FORCE_MLD_VERSION] = READ_ONCE(cnf->force_mld_version);
	array[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] = ms(READ_ONCE(cnf->mldv1_unsolicited_report_interval));
	array[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] = ms(READ_ONCE(cnf->mldv2_unsolicited_report_interval));
	array[DEVCONF_USE_TEMPADDR] = READ_ONCE(cnf->use_tempaddr);
	array[DEVCONF_TEMP_VALID_LFT] = READ_ONCE(cnf->temp_valid_lft);
	array[DEVCONF_TEMP_PREFERED_LFT] = READ_ONCE(cnf->temp_prefered_lft);
	array[DEVCONF_REGEN_MAX_RETRY] = READ_ONCE(cnf->regen_max_retry);
	array[DEVCONF_MAX_DESYNC_FACTOR] = READ_ONCE(cnf->max_desync_factor);
	array[DEVCONF_MAX_ADDRESSES] = READ_ONCE(cnf->max_addresses);
	array[DEVCONF_ACCEPT_RA_DEFRTR] = READ_ONCE(cnf->accept_ra_defrtr);
	array[DEVCONF_RA_DEFRTR_METRIC] = (s32)READ_ONCE(cnf->ra_defrtr_metric);
	array[DEVCONF_ACCEPT_RA_MIN_HOP_LIMIT] = READ_ONCE(cnf->accept_ra_min_hop_limit);
	array[DEVCONF_ACCEPT_RA_PINFO] = READ_ONCE(cnf->accept_ra_pinfo);
	array[DEVCONF_ACCEPT_RA_RTR_PREF] = READ_ONCE(cnf->accept_ra_rtr_pref);
	array[DEVCONF_RTR_PROBE_INTERVAL] = ms(READ_ONCE(cnf->rtr_probe_interval));
	array[DEVCONF_ACCEPT_RA_RT_INFO_MIN_PLEN] = READ_ONCE(cnf->accept_ra_rt_info_min_plen);
	array[DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN] = READ_ONCE(cnf->accept_ra_rt_info_max_plen);
	array[DEVCONF_PROXY_NDP] = READ_ONCE(cnf->proxy_ndp);
	array[DEVCONF_ACCEPT_SOURCE_ROUTE] = READ_ONCE(cnf->accept_source_route);
	array[DEVCONF_OPTIMISTIC_DAD] = READ_ONCE(cnf->optimistic_dad);
	array[DEVCONF_USE_OPTIMISTIC] = READ_ONCE(cnf->use_optimistic);
	// This one is an atomic counter, hence the different read.
	array[DEVCONF_MC_FORWARDING] = atomic_read(&cnf->mc_forwarding);
	array[DEVCONF_DISABLE_IPV6] = READ_ONCE(cnf->disable_ipv6);
	array[DEVCONF_ACCEPT_DAD] = READ_ONCE(cnf->accept_dad);
	array[DEVCONF_FORCE_TLLAO] = READ_ONCE(cnf->force_tllao);
	array[DEVCONF_NDISC_NOTIFY] = READ_ONCE(cnf->ndisc_notify);
	array[DEVCONF_SUPPRESS_FRAG_NDISC] = READ_ONCE(cnf->suppress_frag_ndisc);
	array[DEVCONF_ACCEPT_RA_FROM_LOCAL] = READ_ONCE(cnf->accept_ra_from_local);
	array[DEVCONF_ACCEPT_RA_MTU] = READ_ONCE(cnf->accept_ra_mtu);
	array[DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN] = READ_ONCE(cnf->ignore_routes_with_linkdown);
	array[DEVCONF_USE_OIF_ADDRS_ONLY] = READ_ONCE(cnf->use_oif_addrs_only);
	array[DEVCONF_DROP_UNICAST_IN_L2_MULTICAST] = READ_ONCE(cnf->drop_unicast_in_l2_multicast);
	array[DEVCONF_DROP_UNSOLICITED_NA] = READ_ONCE(cnf->drop_unsolicited_na);
	array[DEVCONF_KEEP_ADDR_ON_DOWN] = READ_ONCE(cnf->keep_addr_on_down);
	array[DEVCONF_SEG6_ENABLED] = READ_ONCE(cnf->seg6_enabled);
	array[DEVCONF_SEG6_REQUIRE_HMAC] = READ_ONCE(cnf->seg6_require_hmac);
	array[DEVCONF_ENHANCED_DAD] = (s32)READ_ONCE(cnf->enhanced_dad);
	array[DEVCONF_ADDR_GEN_MODE] = (s32)READ_ONCE(cnf->addr_gen_mode);
	array[DEVCONF_DISABLE_POLICY] = READ_ONCE(cnf->disable_policy);
	array[DEVCONF_NDISC_TCLASS] = READ_ONCE(cnf->ndisc_tclass);
	array[DEVCONF_RPL_SEG_ENABLED] = READ_ONCE(cnf->rpl_seg_enabled);
	array[DEVCONF_IOAM6_ENABLED] = READ_ONCE(cnf->ioam6_enabled);
	array[DEVCONF_IOAM6_ID] = (s32)READ_ONCE(cnf->ioam6_id);
	array[DEVCONF_IOAM6_ID_WIDE] = (s32)READ_ONCE(cnf->ioam6_id_wide);
	array[DEVCONF_NDISC_EVICT_NOCARRIER] = READ_ONCE(cnf->ndisc_evict_nocarrier);
	array[DEVCONF_ACCEPT_UNTRACKED_NA] = READ_ONCE(cnf->accept_untracked_na);
	array[DEVCONF_ACCEPT_RA_MIN_LFT] = READ_ONCE(cnf->accept_ra_min_lft);
}

/* Slot 0 holds the number of slots; the per-processor counters are
 * summed into the others. */
void snmp6_fill_ipstats(u64 *stats, const struct ipstats_mib __percpu *mib)
{
	memset(stats, 0, IPV6_STATS_SLOTS * sizeof(*stats));
	stats[0] = IPV6_STATS_SLOTS;
	unsigned int cpu;
	// Walks possible rather than online processors, so counts made on a processor that has since
	// gone offline are still included. Nothing stops the counters meanwhile, so the sums are a
	// close snapshot and not an exact one.
	for_each_possible_cpu(cpu) {
		const struct ipstats_mib *m = per_cpu_ptr(mib, cpu);
		for (int i = 1; i < IPV6_STATS_SLOTS; i++)
			stats[i] += READ_ONCE(m->mibs[i]);
	}
}

// Same layout as the IPv6 block, but these counters are single atomics shared by the processors,
// so one read each is enough.
void snmp6_fill_icmp6stats(u64 *stats, const struct icmpv6_mib_device *mib)
{
	memset(stats, 0, ICMP6_STATS_SLOTS * sizeof(*stats));
	stats[0] = ICMP6_STATS_SLOTS;
	for (int i = 1; i < ICMP6_STATS_SLOTS; i++)
		stats[i] = (u64)atomic_long_read(&mib->mibs[i]);
}

// For the token, .len is a minimum: shorter attributes are refused, which lets inet6_set_link_af
// read 16 bytes without checking again. The router-advertised MTU can be reported but not set.
const struct nla_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
	[IFLA_INET6_UNSPEC] = {},
	[IFLA_INET6_FLAGS] = {},
	[IFLA_INET6_CONF] = {},
	[IFLA_INET6_STATS] = {},
	[IFLA_INET6_MCAST] = {},
	[IFLA_INET6_CACHEINFO] = {},
	[IFLA_INET6_ICMP6STATS] = {},
	[IFLA_INET6_TOKEN] = {.type = NLA_UNSPEC, .len = sizeof(struct in6_addr)},
	[IFLA_INET6_ADDR_GEN_MODE] = {.type = NLA_U8},
	[IFLA_INET6_RA_MTU] = {.type = NLA_REJECT, .reject_message = "IFLA_INET6_RA_MTU can not be set"},
};

// The range test depends on the modes being numbered without gaps from EUI64 to RANDOM; a mode
// added after RANDOM needs this bound moved.
bool check_addr_gen_mode(int mode) { return mode >= IN6_ADDR_GEN_MODE_EUI64 && mode <= IN6_ADDR_GEN_MODE_RANDOM; }

/* Stable privacy needs a secret, the device's own or the namespace's
 * default one. */
bool check_stable_privacy(const struct inet6_dev *idev, const struct net *net, int mode)
{
	if (mode != IN6_ADDR_GEN_MODE_STABLE_PRIVACY)
		return true;
	// The same two places, in the same order, that ipv6_generate_stable_address looks in, so an
	// accepted mode finds a secret when the address is formed.
	return idev->cnf.stable_secret.initialized || net->ipv6.devconf_dflt->stable_secret.initialized;
}

/* A new token's interface identifier; when the token is set and the
 * device has a usable link-local address, solicitation starts over so
 * that advertised prefixes are joined with the new identifier, and the
 * addresses made from the old one lose their lifetimes. */
int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token, struct netlink_ext_ack *extack)
{
	struct net_device *dev = idev->dev;
	struct in6_addr ll_addr;
	struct inet6_ifaddr *ifp;
	bool update_rs = false;

	// RTNL keeps other configuration changes out for the whole call, including the stretch below
	// where idev->lock is dropped.
	ASSERT_RTNL();
	if (dev->flags & IFF_LOOPBACK) {
		NL_SET_ERR_MSG(extack, "ipv6: Device is loopback");
		return -EINVAL;
	}
	if (dev->flags & IFF_NOARP) {
		NL_SET_ERR_MSG(extack, "ipv6: Device does not do neighbour discovery");
		return -EINVAL;
	}
	if (!ipv6_accept_ra(idev)) {
		NL_SET_ERR_MSG(extack, "ipv6: Router advertisement is disabled on device");
		return -EINVAL;
	}
	// The token takes effect through router advertisements, so a device that ignores or never
	// solicits them is refused before anything changes.
	if (idev->cnf.rtr_solicits == 0) {
		NL_SET_ERR_MSG(extack, "Router solicitation is disabled on device");
		return -EINVAL;
	}

	write_lock_bh(&idev->lock);
	// Only the lower 8 bytes, the identifier, are taken; the prefix half of the given token is
	// ignored.
	memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
	write_unlock_bh(&idev->lock);

	// An all-zero token clears the identifier and asks for no solicitation. The lookup passes over
	// tentative and optimistic addresses, since the link-local address found becomes the source of
	// the solicitation. The device lock is not held while sending.
	if (!ipv6_addr_any(token) && !idev->dead && (idev->if_flags & IDEV_READY) &&
	    !ipv6_get_lladdr(dev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
		ndisc_send_rs(dev, &ll_addr, &in6addr_linklocal_allrouters);
		update_rs = true;
	}

	write_lock_bh(&idev->lock);
	if (update_rs) {
		// The solicitation just sent counts as the first probe; the timer takes care of the
		// following ones.
		idev->if_flags |= IDEV_RS_SENT;
		idev->rs_interval = (s32)addrconf_rs_jitter((unsigned long)idev->cnf.rtr_solicit_interval, 900000, 1100000);
		idev->rs_probes = 1;
		addrconf_mod_rs_timer(idev, (unsigned long)idev->rs_interval);
	}
	// Runs even when no solicitation was sent, so clearing a token also retires the addresses made
	// from it. The device lock holds the list still, and each address's own lock is taken inside
	// it; keep that nesting.
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (ifp->tokenized) {
			ifp->valid_lft = 0;
			ifp->prefered_lft = 0;
		}
		spin_unlock(&ifp->lock);
	}
	write_unlock_bh(&idev->lock);
	// Both calls come after idev->lock is released. The verification pass then deals with the
	// addresses whose lifetimes were just set to 0, without waiting for the periodic check.
	inet6_ifinfo_notify(RTM_NEWLINK, idev);
	addrconf_verify_rtnl(dev_net(dev));
	return 0;
}

// A device without an IPv6 record returns -ENODATA, in step with inet6_get_link_af_size, which
// reserves nothing for it.
int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODATA;
	if (inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0)
		return -EMSGSIZE;
	return 0;
}

size_t inet6_get_link_af_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (!__in6_dev_get(dev))
		return 0;
	// Ignores ext_filter_mask and so asks for too much when statistics are skipped, which only
	// costs unused buffer space.
	return inet6_ifla6_size();
}

// Checks a request before anything is applied. dev may be null, for a link that does not exist
// yet; then the record and the secret cannot be looked up and only the attributes themselves are
// checked.
int inet6_validate_link_af(const struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct inet6_dev *idev = nullptr;
	struct nlattr *tb[IFLA_INET6_MAX + 1];
	int err;

	if (dev) {
		idev = __in6_dev_get(dev);
		if (!idev)
			return -EAFNOSUPPORT;
	}
	err = nla_parse_nested_deprecated(tb, IFLA_INET6_MAX, nla, inet6_af_policy, extack);
	if (err)
		return err;
	// A block that carries neither settable attribute is refused rather than accepted as doing
	// nothing.
	if (!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE])
		return -EINVAL;
	if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
		u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);

		if (!check_addr_gen_mode(mode))
			return -EINVAL;
		if (dev && !check_stable_privacy(idev, dev_net(dev), mode))
			return -EINVAL;
	}
	return 0;
}

// Applies what inet6_validate_link_af accepted, which is why the attributes are parsed here
// without a policy and their contents are not checked again.
int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct nlattr *tb[IFLA_INET6_MAX + 1];
	int err;

	if (!idev)
		return -EAFNOSUPPORT;
	if (nla_parse_nested_deprecated(tb, IFLA_INET6_MAX, nla, nullptr, nullptr) < 0)
		return -EINVAL;
	// The token goes first because it is the only step that can be refused; on failure the mode is
	// left alone, so a request is not half applied.
	if (tb[IFLA_INET6_TOKEN]) {
		err = inet6_set_iftoken(idev, (const struct in6_addr *)nla_data(tb[IFLA_INET6_TOKEN]), extack);
		if (err)
			return err;
	}
	// Only stores the mode. No address is formed or removed here; the new mode counts the next
	// time addrconf_addr_gen runs for the device.
	if (tb[IFLA_INET6_ADDR_GEN_MODE])
		WRITE_ONCE(idev->cnf.addr_gen_mode, nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]));
	return 0;
}

} // namespace

extern "C" {

// The size hook must return at least what the fill hook writes, and the validate hook must accept
// a block before the set hook sees it.
struct rtnl_af_ops inet6_ops = {
	.family = AF_INET6,
	.fill_link_af = inet6_fill_link_af,
	.get_link_af_size = inet6_get_link_af_size,
	.validate_link_af = inet6_validate_link_af,
	.set_link_af = inet6_set_link_af,
};

// Writes the attributes straight into skb and returns -EMSGSIZE as soon as one does not fit. What
// was written by then stays in place, so the caller has to cancel the message or nest.
int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev, u32 ext_filter_mask)
{
	struct ifla_cacheinfo ci;
	struct nlattr *nla;

	if (nla_put_u32(skb, IFLA_INET6_FLAGS, READ_ONCE(idev->if_flags)))
		return -EMSGSIZE;
	ci.max_reasm_len = IPV6_MAXPLEN;
	ci.tstamp = cstamp_delta(READ_ONCE(idev->tstamp));
	ci.reachable_time = jiffies_to_msecs(idev->nd_parms->reachable_time);
	ci.retrans_time = jiffies_to_msecs((unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
	if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
		return -EMSGSIZE;
	// The space is reserved first and filled in place, which avoids a large array on the stack.
	nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * sizeof(s32));
	if (!nla)
		return -EMSGSIZE;
	ipv6_store_devconf(&idev->cnf, (s32 *)nla_data(nla));

	// Statistics are the bulky part and cost a walk over the processors, so a requester may ask to
	// leave them out.
	if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS)) {
		nla = nla_reserve(skb, IFLA_INET6_STATS, IPV6_STATS_SLOTS * sizeof(u64));
		if (!nla)
			return -EMSGSIZE;
		snmp6_fill_ipstats((u64 *)nla_data(nla), idev->stats.ipv6);
		nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, ICMP6_STATS_SLOTS * sizeof(u64));
		if (!nla)
			return -EMSGSIZE;
		snmp6_fill_icmp6stats((u64 *)nla_data(nla), idev->stats.icmpv6dev);
	}

	nla = nla_reserve(skb, IFLA_INET6_TOKEN, sizeof(struct in6_addr));
	if (!nla)
		return -EMSGSIZE;
	// The 16-byte token cannot be read in one access; the lock keeps a reader from seeing half of
	// a token that inet6_set_iftoken is writing.
	read_lock_bh(&idev->lock);
	memcpy(nla_data(nla), idev->token.s6_addr, sizeof(struct in6_addr));
	read_unlock_bh(&idev->lock);

	if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, (u8)READ_ONCE(idev->cnf.addr_gen_mode)))
		return -EMSGSIZE;
	// Read once, so the value tested is the value sent. Zero means there is none to report, and
	// the attribute is left out.
	u32 ra_mtu = READ_ONCE(idev->ra_mtu);
	if (ra_mtu && nla_put_u32(skb, IFLA_INET6_RA_MTU, ra_mtu))
		return -EMSGSIZE;
	return 0;
}

// Either adds one complete message to skb or, on failure, leaves skb as it was and returns
// -EMSGSIZE. The dump depends on this to resend a device that did not fit.
int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
		      unsigned int flags)
{
	struct net_device *dev = idev->dev;
	struct ifinfomsg *hdr;
	struct nlmsghdr *nlh;
	struct nlattr *protoinfo;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	hdr = (struct ifinfomsg *)nlmsg_data(nlh);
	hdr->ifi_family = AF_INET6;
	hdr->__ifi_pad = 0;
	hdr->ifi_type = dev->type;
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;

	// The link index is sent only when it differs from the device's own: device 7 stacked on
	// device 3 reports 3, while a plain device reports none. A device that is not running is shown
	// as down whatever its stored state.
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    nla_put_u32(skb, IFLA_MTU, READ_ONCE(dev->mtu)) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? READ_ONCE(dev->operstate) : IF_OPER_DOWN))
		goto nla_put_failure;
	protoinfo = nla_nest_start_noflag(skb, IFLA_PROTINFO);
	if (!protoinfo)
		goto nla_put_failure;
	// A filter mask of 0 keeps the statistics in, as inet6_if_nlmsg_size assumes.
	if (inet6_fill_ifla6_attrs(skb, idev, 0) < 0)
		goto nla_put_failure;
	nla_nest_end(skb, protoinfo);
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Cuts skb back to where this message began, taking the unfinished nest with it.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	// GFP_ATOMIC because this may not sleep, so the allocation can fail under memory pressure.
	skb = nlmsg_new(inet6_if_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
	if (err < 0) {
		/* The size above is wrong if this happens. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
	return;
errout:
	// Listeners cannot be given the message, so the error is set on their sockets to tell them
	// that they missed a change and should read the state again.
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, err);
}

// Called repeatedly until it returns 0, filling one buffer per call and keeping its place in
// cb->args between calls.
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	/* args[0]: the device index to resume at. */
	long *s_ifindex = &cb->args[0];
	unsigned long ifindex;
	void *entry;
	int err = 0;

	// Strict requests must be a bare header with these fields at zero: the dump does no filtering,
	// and refusing a filter is clearer than ignoring it. The length is checked before the fields
	// are read.
	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;
		const struct ifinfomsg *ifm;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
			NL_SET_ERR_MSG(extack, "ipv6: Invalid header for link dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(*ifm))) {
			NL_SET_ERR_MSG(extack, "ipv6: Invalid data after header");
			return -EINVAL;
		}
		ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
		if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
			NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for dump request");
			return -EINVAL;
		}
	}

	// The dump is registered as unlocked, so RCU alone keeps the devices and their IPv6 records
	// from being freed during the walk.
	rcu_read_lock();
	xa_for_each_start(&net->dev_by_index, ifindex, entry, (unsigned long)*s_ifindex) {
		auto *dev = static_cast<struct net_device *>(entry);
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev)
			continue;
		err = inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWLINK,
					NLM_F_MULTI);
		// If device 25 does not fit, its partial message has been cancelled and 25 is stored; the
		// next call starts at index 25 inclusive and writes it whole.
		if (err < 0) {
			*s_ifindex = (long)ifindex;
			break;
		}
	}
	/* Every device written: the next call finds none and ends the dump. */
	if (err >= 0)
		*s_ifindex = LONG_MAX;
	rcu_read_unlock();
	// A full buffer is normal progress and is reported by its length. The error gets out only when
	// the buffer is empty, that is, when not even one device fitted.
	if (err < 0 && skb->len)
		return skb->len;
	return err < 0 ? err : skb->len;
}

} // extern "C"
