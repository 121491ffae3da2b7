/* IPv6 route configuration and route netlink: route messages and the
 * route ioctls turned into route requests, validated into entries and
 * added to or deleted from the tables (several next hops at once for
 * multipath routes); entries encoded as route messages for dumps,
 * replies and notifications; the handlers of the family's route
 * messages and the resumable dump of every table.
 *
 * Adding and deleting run under the routing netlink lock and change a
 * tree under its table's tb6_lock; dumps and lookups hold no netlink
 * lock: they read the table hash under RCU and walk each table under its
 * lock. */
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/lwtunnel.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/nexthop.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sockios.h>

#include "route_internal.h"

namespace {

/* The metric a route gets when its request names none. */
constexpr u32 IP6_RT_PRIO_USER = 1024;

/* Router preferences in RTA_PREF. */
constexpr u8 ICMPV6_ROUTER_PREF_MEDIUM = 0x0;
constexpr u8 ICMPV6_ROUTER_PREF_HIGH = 0x1;
constexpr u8 ICMPV6_ROUTER_PREF_LOW = 0x3;

/* Attributes past RTA_DPORT are checked strictly. */
const struct nla_policy rtm_ipv6_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {.strict_start_type = RTA_DPORT + 1},
	[RTA_DST] = {},
	[RTA_SRC] = {},
	[RTA_IIF] = {.type = NLA_U32},
	[RTA_OIF] = {.type = NLA_U32},
	[RTA_GATEWAY] = {.len = sizeof(struct in6_addr)},
	[RTA_PRIORITY] = {.type = NLA_U32},
	[RTA_PREFSRC] = {.len = sizeof(struct in6_addr)},
	[RTA_METRICS] = {.type = NLA_NESTED},
	[RTA_MULTIPATH] = {.len = sizeof(struct rtnexthop)},
	[RTA_PROTOINFO] = {},
	[RTA_FLOW] = {},
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	[RTA_TABLE] = {.type = NLA_U32},
	[RTA_MARK] = {.type = NLA_U32},
	[RTA_MFC_STATS] = {},
	[RTA_VIA] = {},
	[RTA_NEWDST] = {},
	[RTA_PREF] = {.type = NLA_U8},
	[RTA_ENCAP_TYPE] = {.type = NLA_U16},
	[RTA_ENCAP] = {.type = NLA_NESTED},
	[RTA_EXPIRES] = {.type = NLA_U32},
	[RTA_PAD] = {},
	[RTA_UID] = {.type = NLA_U32},
	[RTA_TTL_PROPAGATE] = {},
	[RTA_IP_PROTO] = {.type = NLA_U8},
	[RTA_SPORT] = {.type = NLA_U16},
	[RTA_DPORT] = {.type = NLA_U16},
	[RTA_NH_ID] = {.type = NLA_U32},
};

/* Notifications go out from under a table lock as well as from process
 * context. */
gfp_t route_gfp(void) { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }

/* A route through loopback to anything but a loopback address would
 * loop: it becomes a reject route. */
bool fib6_is_reject(u32 flags, const struct net_device *dev, int addr_type)
{
	// An explicit reject flag decides before the device is looked at, so such a route needs no
	// device.
	if (flags & RTF_REJECT)
		return true;
	// Local and anycast entries legitimately sit on loopback, so their flags exempt them. A
	// unicast prefix for some other network pointed at loopback becomes a reject route, while the
	// loopback address itself stays usable. A null dev counts as not loopback.
	return dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & IPV6_ADDR_LOOPBACK) &&
	       !(flags & (RTF_ANYCAST | RTF_LOCAL));
}

// Inserts rt into the tree of the table stored in it, so rt->fib6_table must be set first. The
// caller's reference is left alone, on success and on failure; ip6_route_add and the multipath
// code drop theirs afterwards.
int fib6_ins_rt_locked(struct fib6_info *rt, struct nl_info *info, struct netlink_ext_ack *extack)
{
	struct fib6_table *table = rt->fib6_table;

	spin_lock_bh(&table->tb6_lock);
	const int err = fib6_add(&table->tb6_root, rt, info, extack);
	spin_unlock_bh(&table->tb6_lock);
	return err;
}

/* Consumes the caller's reference of rt. */
int fib6_del_rt_ref(struct fib6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	int err = -ENOENT;

	if (rt != net->ipv6.fib6_null_entry) {
		struct fib6_table *table = rt->fib6_table;
		spin_lock_bh(&table->tb6_lock);
		err = fib6_del(rt, info);
		spin_unlock_bh(&table->tb6_lock);
	}
	fib6_info_release(rt);
	return err;
}

/* Deletes rt and, when the request asks for all next hops, its
 * siblings, told to listeners in one message. Consumes the caller's
 * reference of rt. */
int fib6_del_rt_siblings(struct fib6_info *rt, struct fib6_config *cfg)
{
	struct nl_info *info = &cfg->fc_nlinfo;
	struct net *net = info->nl_net;
	struct sk_buff *skb = nullptr;
	int err = -ENOENT;

	if (rt == net->ipv6.fib6_null_entry) {
		fib6_info_release(rt);
		return err;
	}
	struct fib6_table *table = rt->fib6_table;
	spin_lock_bh(&table->tb6_lock);
	// The message is built before anything is unlinked, because rt6_fill_node reads the sibling
	// list that the deletions below take apart.
	if (rt->fib6_nsiblings && cfg->fc_delete_all_nh) {
		const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
		// The table lock is held with bottom halves off, so route_gfp() answers GFP_ATOMIC here
		// and the allocation cannot sleep. The send after the unlock asks again and may get
		// GFP_KERNEL.
		skb = nlmsg_new(rt6_nlmsg_size(rt), route_gfp());
		if (skb) {
			if (rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq,
					  0) < 0) {
				kfree_skb(skb);
				skb = nullptr;
			} else {
				// One message now covers all paths, so fib6_del must not send its own for each.
				// When no message could be built the flag stays as it was, and the single
				// deletions can still be announced one by one.
				info->skip_notify = 1;
			}
		}
		// In-kernel listeners are told about the whole route just below, so the per-path events of
		// fib6_del are turned off whether or not the netlink message was built.
		info->skip_notify_kernel = 1;

		struct fib6_node *fn = rcu_dereference_protected(rt->fib6_node, 1);
		// In-kernel listeners are told here only when rt leads its node. If another route follows
		// the last sibling, it takes over and is reported as a replacement; with nothing behind
		// it, the multipath route is reported as deleted.
		if (fn && rcu_access_pointer(fn->leaf) == rt) {
			struct fib6_info *last = list_last_entry(&rt->fib6_siblings, struct fib6_info, fib6_siblings);
			struct fib6_info *replace = rcu_dereference_protected(last->fib6_next, 1);
			if (replace)
				call_fib6_entry_notifiers_replace(net, replace);
			else
				call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, rt->fib6_nsiblings,
								    nullptr);
		}
		struct fib6_info *sibling, *next_sibling;
		// The siblings go first and rt last, since rt's own list head drives this walk. The safe
		// form is needed because each deletion unlinks the element being visited.
		list_for_each_entry_safe(sibling, next_sibling, &rt->fib6_siblings, fib6_siblings) {
			err = fib6_del(sibling, info);
			if (err)
				goto out_unlock;
		}
	}
	err = fib6_del(rt, info);
out_unlock:
	spin_unlock_bh(&table->tb6_lock);
	fib6_info_release(rt);
	// Sent after the lock is dropped. rtnl_notify takes over the buffer, so it is not freed here.
	if (skb)
		rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, route_gfp());
	return err;
}

/* One next hop of a multipath request while it is processed. */
struct rt6_nh {
	// The list owns this reference from a successful rt6_nh_list_append until the cleanup in
	// ip6_route_multipath_add.
	struct fib6_info *fib6_info;
	// A copy of the configuration that built the entry, kept so that a failed request can delete
	// this very path again.
	struct fib6_config r_cfg;
	struct list_head next;
};

// Compares rt with every path gathered so far, so a request naming the same next hop twice fails
// with -EEXIST before anything reaches a table. On success the list takes over the caller's
// reference; on an error the caller still owns it and must release it.
int rt6_nh_list_append(struct list_head *list, struct fib6_info *rt, const struct fib6_config *r_cfg)
{
	struct rt6_nh *nh;

	list_for_each_entry(nh, list, next) {
		if (rt6_duplicate_nexthop(nh->fib6_info, rt))
			return -EEXIST;
	}
	nh = (struct rt6_nh *)kzalloc(sizeof(*nh), GFP_KERNEL);
	if (!nh)
		return -ENOMEM;
	nh->fib6_info = rt;
	nh->r_cfg = *r_cfg;
	list_add_tail(&nh->next, list);
	return 0;
}

// Bytes of attributes behind the record header. A bare 8-byte record gives 0, and one carrying an
// IPv6 gateway (20 bytes with the attribute header) has rtnh_len 28 and gives 20. The signed
// result lets callers test for "none" with <= 0.
int rtnh_attrlen(const struct rtnexthop *rtnh) { return rtnh->rtnh_len - (int)RTNH_LENGTH(0); }

struct nlattr *rtnh_attrs(const struct rtnexthop *rtnh) { return (struct nlattr *)RTNH_DATA(rtnh); }

/* Whether a whole record of at least its header is left. */
bool rtnh_fits(const struct rtnexthop *rtnh, int remaining)
{
	// The order matters: rtnh_len may be read only once a header is known to fit. The signed
	// comparison also ends the walk when alignment steps past the end: a last record of 29 bytes
	// moves on by 32 and leaves -3. Demanding at least a header's length keeps the walk advancing,
	// as a length of 0 would loop forever.
	return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}

// Call this only on a record that rtnh_fits accepted. It lowers remaining by the aligned length,
// which must match the distance RTNH_NEXT moves.
struct rtnexthop *rtnh_step(struct rtnexthop *rtnh, int *remaining)
{
	*remaining -= RTNH_ALIGN(rtnh->rtnh_len);
	return RTNH_NEXT(rtnh);
}

/* One multipath record's configuration: the request's, with the record's
 * interface, gateway and (if encap) encapsulation; the error, with its
 * message set, for a short gateway. */
int rtnh_hop_config(const struct rtnexthop *rtnh, const struct fib6_config *cfg, struct fib6_config *r_cfg, bool encap,
		    struct netlink_ext_ack *extack)
{
	*r_cfg = *cfg;
	// Index 0 means the record names no interface, and the one from the request itself stays in
	// force.
	if (rtnh->rtnh_ifindex)
		r_cfg->fc_ifindex = rtnh->rtnh_ifindex;
	const int attrlen = rtnh_attrlen(rtnh);
	if (attrlen <= 0)
		return 0;
	struct nlattr *attrs = rtnh_attrs(rtnh);
	struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
	if (nla) {
		if (nla_len(nla) < (int)sizeof(struct in6_addr)) {
			NL_SET_ERR_MSG(extack, "Invalid IPv6 address in RTA_GATEWAY");
			return -EINVAL;
		}
		// The flag has to accompany the address: ip6_route_del compares gateways only when
		// RTF_GATEWAY is set.
		nla_memcpy(&r_cfg->fc_gateway, nla, sizeof(struct in6_addr));
		r_cfg->fc_flags |= RTF_GATEWAY;
	}
	if (encap) {
		// These point into the request message rather than copying it, so the configuration may be
		// used only while that message exists. Deletion passes encap as false, since ip6_route_del
		// does not match on encapsulation.
		r_cfg->fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
		nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
		if (nla)
			r_cfg->fc_encap_type = nla_get_u16(nla);
	}
	return 0;
}

void rtmsg_to_fib6_config(struct net *net, const struct in6_rtmsg *rtmsg, struct fib6_config *cfg)
{
	*cfg = {};
	// An interface that belongs to a layer 3 master device brings that device's table; a result of
	// 0 means there is none and the main table is used.
	const u32 tb = l3mdev_fib_table_by_index(net, rtmsg->rtmsg_ifindex);
	cfg->fc_table = tb ? tb : RT6_TABLE_MAIN;
	cfg->fc_ifindex = rtmsg->rtmsg_ifindex;
	cfg->fc_metric = rtmsg->rtmsg_metric;
	// Taken over as clock ticks, the unit ip6_route_info_create converts from. It has an effect
	// only if the caller's flags include RTF_EXPIRES.
	cfg->fc_expires = rtmsg->rtmsg_info;
	cfg->fc_dst_len = rtmsg->rtmsg_dst_len;
	cfg->fc_src_len = rtmsg->rtmsg_src_len;
	// The flags come straight from the caller. ip6_route_info_create refuses RTF_PCPU and
	// RTF_CACHE on an add, while on a delete RTF_CACHE selects cached clones instead of the route.
	cfg->fc_flags = rtmsg->rtmsg_flags;
	cfg->fc_type = (u16)rtmsg->rtmsg_type;
	// No netlink header is set, so later code sees a null nlh: notifications carry sequence number
	// 0 and a missing table is created without a warning.
	cfg->fc_nlinfo.nl_net = net;
	cfg->fc_dst = rtmsg->rtmsg_dst;
	cfg->fc_src = rtmsg->rtmsg_src;
	cfg->fc_gateway = rtmsg->rtmsg_gateway;
}

/* Whether any next hop of the entry, its siblings' or its object's is on
 * dev. */
bool fib6_info_uses_dev(const struct fib6_info *f6i, const struct net_device *dev)
{
	// An entry with a next-hop object keeps its paths there, so its own fib6_nh and siblings are
	// not consulted.
	if (f6i->nh)
		return nexthop_uses_dev(f6i->nh, dev);
	if (f6i->fib6_nh->nh_common.nhc_dev == dev)
		return true;
	if (f6i->fib6_nsiblings) {
		const struct fib6_info *sibling;
		list_for_each_entry_rcu(sibling, &f6i->fib6_siblings, fib6_siblings) {
			if (sibling->fib6_nh->nh_common.nhc_dev == dev)
				return true;
			// The walk ends when it comes back to f6i's own list head. If f6i is unlinked
			// meanwhile, a reader already among the siblings would not meet that head again; a
			// sibling count of 0 is the sign to stop.
			if (!READ_ONCE(f6i->fib6_nsiblings))
				break;
		}
	}
	return false;
}

/* The paths of a next-hop object, as the compatibility mode shows them
 * beside its id. */
int rt6_fill_nexthop_paths(struct sk_buff *skb, struct nexthop *nh, unsigned char *nh_flags)
{
	// A group is written as one nested RTA_MULTIPATH with the weight of each member and leaves
	// nh_flags untouched. A failure returns with the nest still open, which is fine because
	// rt6_fill_node then cancels the whole message.
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference_rtnl(nh->nh_grp);
		struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
		if (!mp)
			return -EMSGSIZE;
		for (int i = 0; i < nhg->num_nh; i++) {
			struct nh_grp_entry *nhge = &nhg->nh_entries[i];
			struct nh_info *nhi = rcu_dereference_rtnl(nhge->nh->nh_info);
			if (fib_add_nexthop(skb, &nhi->fib_nhc, nhge->weight, AF_INET6, 0) < 0)
				return -EMSGSIZE;
		}
		nla_nest_end(skb, mp);
		return 0;
	}
	// A single object is written flat, as a plain route's next hop would be, and its flags go back
	// to the caller for the message header. An object without a common next hop adds nothing.
	struct fib_nh_common *nhc = nexthop_fib_nhc(nh, 0);
	if (nhc && fib_nexthop_info(skb, nhc, AF_INET6, nh_flags, false) < 0)
		return -EMSGSIZE;
	return 0;
}

/* What an exception walk of a dump carries from one next hop to the
 * next. */
struct fib6_nh_exception_dump_walker {
	struct rt6_rtnl_dump_arg *dump;
	struct fib6_info *rt;
	// Netlink flags put on each message of the walk, among them the mark of a filtered dump.
	unsigned int flags;
	// Clones still to be passed over because an earlier call handled them; it counts down across
	// all the next hops of the route.
	unsigned int skip;
	// Clones handled in this call, expired ones included. rt6_dump_route reports it when the
	// buffer fills, so that the next call can skip as many more.
	unsigned int count;
};

/* An explicit address (a whole /128) or the key's prefix when it has a
 * length. */
int put_prefix(struct sk_buff *skb, int type, const struct in6_addr *explicit_addr, const struct in6_addr *key,
	       unsigned char *plen)
{
	// plen points into the message header, so the header changes together with the attribute: a
	// lookup that matched a /64 but carries an explicit address is sent with length 128.
	if (explicit_addr) {
		*plen = 128;
		return nla_put(skb, type, 16, explicit_addr);
	}
	// A length of 0, as in a default route, needs no attribute and counts as success.
	return *plen ? nla_put(skb, type, 16, key) : 0;
}

/* The bytes of a prefix of plen bits; -EINVAL when the attribute is
 * shorter. A length past 128 is refused later, with its message: only
 * the address's 16 bytes are ever copied. */
int prefix_from_attr(struct in6_addr *to, const struct nlattr *nla, int plen)
{
	// Rounds up to whole bytes: 64 bits need 8 bytes, 65 need 9, and 0 accepts even an empty
	// attribute. Bytes not copied keep the zeroes the caller cleared the configuration to.
	const int bytes = (plen + 7) >> 3;
	if (nla_len(nla) < bytes)
		return -EINVAL;
	nla_memcpy(to, nla, bytes < 16 ? bytes : 16);
	return 0;
}

int inet6_rtm_valid_getroute_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				 struct netlink_ext_ack *extack)
{
	// The length is checked before either branch, since both go on to treat the payload as a
	// struct rtmsg.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for get route request");
		return -EINVAL;
	}
	// Sockets that did not ask for strict checking get the lenient parse alone: unexpected header
	// values and attributes are not refused here.
	if (!netlink_strict_get_check(skb)) {
		return nlmsg_parse_deprecated(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy, extack);
	}

	const auto *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	// A lookup is for whole addresses, so the lengths may be 0 (not given) or 128. The other
	// header fields tested here have no meaning in a request and must be zero.
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
	    rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for get route request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~RTM_F_FIB_MATCH) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid flags for get route request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy, extack);
	if (err)
		return err;
	// An address attribute has to be announced by its length in the header. RTA_DST with
	// rtm_dst_len 0 is refused, though the length without the attribute passes.
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		NL_SET_ERR_MSG(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
		return -EINVAL;
	}
	// The policy table is shared with route creation and so accepts far more than a lookup uses.
	// This list names the attributes inet6_rtm_getroute reads, and any other is refused.
	for (int i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_SRC:
		case RTA_DST:
		case RTA_IIF:
		case RTA_OIF:
		case RTA_MARK:
		case RTA_UID:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_IP_PROTO:
			break;
		default:
			NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in get route request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Turns a route message into a request for both adding and deleting. The metrics, multipath and
// encapsulation fields and nlinfo.nlh point into the message, so cfg must not outlive it. Range
// checks such as prefix lengths above 128 are left to ip6_route_info_create.
int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg,
		       struct netlink_ext_ack *extack)
{
	struct nlattr *tb[RTA_MAX + 1];

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy, extack);
	if (err < 0)
		return err;

	const auto *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	if (rtm->rtm_tos) {
		NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): option not available for IPv6");
		return -EINVAL;
	}

	*cfg = {};
	// The header has just 8 bits for the table. RTA_TABLE, read further down, overrides this value
	// and can name ids above 255.
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_src_len = rtm->rtm_src_len;
	cfg->fc_flags = RTF_UP;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_type = rtm->rtm_type;
	if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
	    rtm->rtm_type == RTN_THROW)
		cfg->fc_flags |= RTF_REJECT;
	if (rtm->rtm_type == RTN_LOCAL)
		cfg->fc_flags |= RTF_LOCAL;
	// On a delete this selects cached clones of the route; on an add ip6_route_info_create refuses
	// it.
	if (rtm->rtm_flags & RTM_F_CLONED)
		cfg->fc_flags |= RTF_CACHE;
	cfg->fc_flags |= rtm->rtm_flags & RTNH_F_ONLINK;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

	if (tb[RTA_NH_ID]) {
		// A next-hop object already holds gateway, device and encapsulation, so a request giving
		// both would be ambiguous.
		if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
			NL_SET_ERR_MSG(extack, "Nexthop attributes and nexthop id are mutually exclusive");
			return -EINVAL;
		}
		cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);
	}
	if (tb[RTA_GATEWAY]) {
		nla_memcpy(&cfg->fc_gateway, tb[RTA_GATEWAY], sizeof(struct in6_addr));
		cfg->fc_flags |= RTF_GATEWAY;
	}
	if (tb[RTA_VIA]) {
		NL_SET_ERR_MSG(extack, "IPv6 does not support RTA_VIA attribute");
		return -EINVAL;
	}
	if (tb[RTA_DST] && prefix_from_attr(&cfg->fc_dst, tb[RTA_DST], rtm->rtm_dst_len))
		return -EINVAL;
	if (tb[RTA_SRC] && prefix_from_attr(&cfg->fc_src, tb[RTA_SRC], rtm->rtm_src_len))
		return -EINVAL;
	if (tb[RTA_PREFSRC])
		nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], sizeof(struct in6_addr));
	if (tb[RTA_OIF])
		cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_PRIORITY])
		cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = (struct nlattr *)nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
		// Checks the encapsulation types of all records up front, before the first path is built
		// or inserted.
		err = lwtunnel_valid_encap_type_attr(cfg->fc_mp, cfg->fc_mp_len, extack);
		if (err < 0)
			return err;
	}
	if (tb[RTA_PREF]) {
		u8 pref = nla_get_u8(tb[RTA_PREF]);
		// Any value other than low and high falls back to medium: 2, which is no defined
		// preference, is stored as 0.
		if (pref != ICMPV6_ROUTER_PREF_LOW && pref != ICMPV6_ROUTER_PREF_HIGH)
			pref = ICMPV6_ROUTER_PREF_MEDIUM;
		cfg->fc_flags |= RTF_PREF(pref);
	}
	if (tb[RTA_ENCAP])
		cfg->fc_encap = tb[RTA_ENCAP];
	if (tb[RTA_ENCAP_TYPE]) {
		cfg->fc_encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
		err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack);
		if (err < 0)
			return err;
	}
	if (tb[RTA_EXPIRES]) {
		const u32 secs = nla_get_u32(tb[RTA_EXPIRES]);
		// All ones means an unlimited lifetime, so neither a time nor RTF_EXPIRES is set.
		if (secs != 0xFFFFFFFF) {
			// Stored in clock ticks like the ioctl's value, so that ip6_route_info_create can
			// convert both alike. 30 seconds become 30 * HZ jiffies, then ticks, and are turned
			// back into jiffies when the entry is built.
			cfg->fc_expires = (unsigned long)jiffies_to_clock_t((unsigned long)secs * HZ);
			cfg->fc_flags |= RTF_EXPIRES;
		}
	}
	return 0;
}

// Checks a request and builds an entry that is in no tree yet. The caller gets the one reference
// and must release it even after inserting the entry. Failures come back as an ERR_PTR, not as
// null. cfg is changed too: an unset protocol is filled in.
struct fib6_info *ip6_route_info_create(struct fib6_config *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct nexthop *nh = nullptr;
	struct fib6_table *table;
	struct fib6_nh *fib6_nh;
	struct fib6_info *rt;
	int err = -EINVAL;

	if (cfg->fc_flags & RTF_PCPU) {
		NL_SET_ERR_MSG(extack, "Userspace can not set RTF_PCPU");
		return (struct fib6_info *)ERR_PTR(err);
	}
	if (cfg->fc_flags & RTF_CACHE) {
		NL_SET_ERR_MSG(extack, "Userspace can not set RTF_CACHE");
		return (struct fib6_info *)ERR_PTR(err);
	}
	if (cfg->fc_type > RTN_MAX) {
		NL_SET_ERR_MSG(extack, "Invalid route type");
		return (struct fib6_info *)ERR_PTR(err);
	}
	if (cfg->fc_dst_len > 128) {
		NL_SET_ERR_MSG(extack, "Invalid prefix length");
		return (struct fib6_info *)ERR_PTR(err);
	}
	if (cfg->fc_src_len > 128) {
		NL_SET_ERR_MSG(extack, "Invalid source address length");
		return (struct fib6_info *)ERR_PTR(err);
	}
	// The object is merely looked up here; its reference is taken later with nexthop_get, once the
	// entry exists to hold it.
	if (cfg->fc_nh_id) {
		nh = nexthop_find_by_id(net, cfg->fc_nh_id);
		if (!nh) {
			NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
			return (struct fib6_info *)ERR_PTR(err);
		}
		err = fib6_check_nexthop(nh, cfg, extack);
		if (err)
			return (struct fib6_info *)ERR_PTR(err);
	}

	// A netlink request without NLM_F_CREATE that names a missing table still gets the table,
	// after a warning. Requests with the flag, and those without a netlink header, create it
	// silently.
	if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
		table = fib6_get_table(net, cfg->fc_table);
		if (!table) {
			pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
			table = fib6_new_table(net, cfg->fc_table);
		}
	} else {
		table = fib6_new_table(net, cfg->fc_table);
	}
	if (!table)
		return (struct fib6_info *)ERR_PTR(-ENOBUFS);

	// The second argument asks for an embedded next hop, which is wanted only without an object.
	// An entry therefore uses either nh or fib6_nh, and code must test nh before touching fib6_nh.
	rt = fib6_info_alloc(gfp_flags, !nh);
	if (!rt)
		return (struct fib6_info *)ERR_PTR(-ENOMEM);

	struct dst_metrics *metrics = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
	if (IS_ERR(metrics)) {
		/* Nothing of the entry is set up yet: it goes at once. */
		kfree(rt);
		return (struct fib6_info *)metrics;
	}
	rt->fib6_metrics = metrics;

	if (cfg->fc_flags & RTF_ADDRCONF)
		rt->dst_nocount = true;
	// The relative lifetime becomes an absolute time in jiffies.
	if (cfg->fc_flags & RTF_EXPIRES)
		rt->expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);

	// Written back to cfg on purpose or not, this matters to multipath requests: the copy kept for
	// undoing is taken afterwards, so its deletion matches entries of protocol RTPROT_BOOT.
	if (cfg->fc_protocol == RTPROT_UNSPEC)
		cfg->fc_protocol = RTPROT_BOOT;
	rt->fib6_protocol = (u8)cfg->fc_protocol;
	rt->fib6_table = table;
	rt->fib6_metric = cfg->fc_metric;
	rt->fib6_type = cfg->fc_type ? (u8)cfg->fc_type : (u8)RTN_UNICAST;
	// The gateway belongs to the next hop, so the entry's own flags do not claim one.
	rt->fib6_flags = cfg->fc_flags & ~RTF_GATEWAY;

	// Clears the bits behind the prefix length, so a host address given with length 64 is stored
	// as its network.
	ipv6_addr_prefix(&rt->fib6_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
	rt->fib6_dst.plen = cfg->fc_dst_len;
	ipv6_addr_prefix(&rt->fib6_src.addr, &cfg->fc_src, cfg->fc_src_len);
	rt->fib6_src.plen = cfg->fc_src_len;

	if (nh) {
		// Until the object's reference is taken, failures use out_free_now: there is no next hop
		// to tear down, just the metrics to put and the memory to free.
		if (rt->fib6_src.plen) {
			NL_SET_ERR_MSG(extack, "Nexthops can not be used with source routing");
			err = -EINVAL;
			goto out_free_now;
		}
		// Taking the reference can fail for an object that is on its way out even though the
		// lookup found it.
		if (!nexthop_get(nh)) {
			NL_SET_ERR_MSG(extack, "Nexthop has been deleted");
			err = -ENOENT;
			goto out_free_now;
		}
		rt->nh = nh;
		struct fib_nh_common *nhc = nexthop_fib_nhc(nh, 0);
		// The first path stands in for the object in the source address check below. It can be
		// missing, hence the null test there.
		fib6_nh = nhc ? container_of(nhc, struct fib6_nh, nh_common) : nullptr;
	} else {
		err = fib6_nh_init(net, rt->fib6_nh, cfg, gfp_flags, extack);
		if (err)
			goto out;
		fib6_nh = rt->fib6_nh;
		// The flags are assigned, not added to: a reject entry keeps none of the requested ones,
		// such as RTF_UP or RTF_EXPIRES.
		if (fib6_is_reject(cfg->fc_flags, fib6_nh->nh_common.nhc_dev, ipv6_addr_type(&cfg->fc_dst)))
			rt->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
	}

	if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
		struct net_device *dev = fib6_nh ? fib6_nh->nh_common.nhc_dev : nullptr;
		// The preferred source must be an address this host has; it is checked against the next
		// hop's device when there is one.
		if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
			NL_SET_ERR_MSG(extack, "Invalid source address");
			err = -EINVAL;
			goto out;
		}
		rt->fib6_prefsrc.addr = cfg->fc_prefsrc;
		rt->fib6_prefsrc.plen = 128;
	} else {
		rt->fib6_prefsrc.plen = 0;
	}
	return rt;

// From here on the entry is set up far enough for the normal release, which also deals with its
// next hop.
out:
	fib6_info_release(rt);
	return (struct fib6_info *)ERR_PTR(err);
out_free_now:
	ip_fib_metrics_put(rt->fib6_metrics);
	kfree(rt);
	return (struct fib6_info *)ERR_PTR(err);
}

int ip6_route_add(struct fib6_config *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack)
{
	struct fib6_info *rt = ip6_route_info_create(cfg, gfp_flags, extack);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	// The reference from creation is dropped whether or not the insertion worked: a failed entry
	// goes away, while an installed one stays under the tree's own hold.
	const int err = fib6_ins_rt_locked(rt, &cfg->fc_nlinfo, extack);
	fib6_info_release(rt);
	return err;
}

int ip6_ins_rt(struct net *net, struct fib6_info *rt)
{
	struct nl_info info = {};
	info.nl_net = net;
	return fib6_ins_rt_locked(rt, &info, nullptr);
}

// Unlike ip6_ins_rt, this consumes the caller's reference of rt, even when the deletion fails.
int ip6_del_rt(struct net *net, struct fib6_info *rt, bool skip_notify)
{
	struct nl_info info = {};
	info.nl_net = net;
	info.skip_notify = skip_notify;
	return fib6_del_rt_ref(rt, &info);
}

// Deletes the first entry under the prefix that matches each criterion given; a zero metric,
// protocol, interface or next-hop id matches anything. -ESRCH means nothing matched. With
// RTF_CACHE set, it removes a cached clone and leaves the route itself in place.
int ip6_route_del(struct fib6_config *cfg, struct netlink_ext_ack *extack)
{
	struct fib6_table *table = fib6_get_table(cfg->fc_nlinfo.nl_net, cfg->fc_table);
	if (!table) {
		NL_SET_ERR_MSG(extack, "FIB table does not exist");
		return -ESRCH;
	}

	rcu_read_lock();
	// The last argument asks for an exact prefix match. A clone is keyed by a full address while
	// its route may have a shorter prefix, so for clones the match is relaxed.
	struct fib6_node *fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src,
					   cfg->fc_src_len, !(cfg->fc_flags & RTF_CACHE));
	if (fn) {
		for (struct fib6_info *rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
			// An entry that uses a different object is no match. Entries without an object are
			// sorted out further down, where a request naming an id skips them.
			if (rt->nh && cfg->fc_nh_id && rt->nh->id != cfg->fc_nh_id)
				continue;
			if (cfg->fc_flags & RTF_CACHE) {
				/* The clone is looked up under this route's own
				 * source prefix: both go to each path. */
				struct fib6_nh_del_cached_rt_arg arg = {cfg, rt};
				int rc;
				if (rt->nh)
					rc = nexthop_for_each_fib6_nh(rt->nh, fib6_nh_del_cached_rt, &arg);
				else if (cfg->fc_nh_id)
					continue;
				else
					rc = fib6_nh_del_cached_rt(rt->fib6_nh, &arg);
				// -ESRCH says this route has no such clone, and the search goes on with the next
				// one. Success or any other error ends it.
				if (rc != -ESRCH) {
					rcu_read_unlock();
					return rc;
				}
				continue;
			}
			if (cfg->fc_metric && cfg->fc_metric != rt->fib6_metric)
				continue;
			if (cfg->fc_protocol && cfg->fc_protocol != rt->fib6_protocol)
				continue;
			// Device and gateway of such an entry live in the object, so the checks below, which
			// read fib6_nh, must not be reached.
			if (rt->nh) {
				// Under RCU the entry may already be losing its last reference, and then it is
				// passed over. The hold has to be taken before the read lock is dropped; the
				// delete helper consumes it.
				if (!fib6_info_hold_safe(rt))
					continue;
				rcu_read_unlock();
				return fib6_del_rt_ref(rt, &cfg->fc_nlinfo);
			}
			if (cfg->fc_nh_id)
				continue;
			const struct fib_nh_common *nhc = &rt->fib6_nh->nh_common;
			if (cfg->fc_ifindex && (!nhc->nhc_dev || nhc->nhc_dev->ifindex != cfg->fc_ifindex))
				continue;
			// Only tested when the request named a gateway, so a request without one matches a
			// path whatever its gateway.
			if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &nhc->nhc_gw.ipv6))
				continue;
			if (!fib6_info_hold_safe(rt))
				continue;
			rcu_read_unlock();
			/* A named gateway picks one path of a multipath route. */
			if (cfg->fc_flags & RTF_GATEWAY)
				return fib6_del_rt_ref(rt, &cfg->fc_nlinfo);
			// Removes the siblings too only if fc_delete_all_nh is set, as inet6_rtm_delroute does
			// for requests without a multipath attribute. Otherwise a single path goes.
			return fib6_del_rt_siblings(rt, cfg);
		}
	}
	rcu_read_unlock();
	return -ESRCH;
}

void ip6_route_mpath_notify(struct fib6_info *rt, struct fib6_info *rt_last, struct nl_info *info,
			    unsigned int nlflags)
{
	rcu_read_lock();
	/* Appended paths join the route they were added to: the message
	 * describes it whole, from its first path. */
	if ((nlflags & NLM_F_APPEND) && rt_last && READ_ONCE(rt_last->fib6_nsiblings)) {
		// The siblings form a ring through the entries themselves, without a separate head.
		// rt_last was added at its end, so the element after it is the route's first path.
		rt = list_first_entry(&rt_last->fib6_siblings, struct fib6_info, fib6_siblings);
	}
	if (rt)
		inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
	rcu_read_unlock();
}

// Works in passes: build and check every path, insert them one by one, then announce the route
// once. Nothing touches a table until the whole request has been validated. If an insertion fails,
// the paths already in are deleted by their saved configurations.
int ip6_route_multipath_add(struct fib6_config *cfg, struct netlink_ext_ack *extack)
{
	struct nl_info *info = &cfg->fc_nlinfo;
	struct fib6_info *rt_notif = nullptr, *rt_last = nullptr;
	struct rt6_nh *nh, *nh_safe, *err_nh = nullptr;
	struct fib6_config r_cfg;
	LIST_HEAD(rt6_nh_list);
	int err = -EINVAL;
	int nhn = 0;

	// Read before the insertions, because the loop below changes the flags in the message header
	// itself.
	const bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
	unsigned int nlflags = replace ? NLM_F_REPLACE : NLM_F_CREATE;
	if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_APPEND))
		nlflags |= NLM_F_APPEND;

	int remaining = cfg->fc_mp_len;
	for (auto *rtnh = (struct rtnexthop *)cfg->fc_mp; rtnh_fits(rtnh, remaining);
	     rtnh = rtnh_step(rtnh, &remaining)) {
		err = rtnh_hop_config(rtnh, cfg, &r_cfg, true, extack);
		if (err)
			goto cleanup;
		r_cfg.fc_flags |= rtnh->rtnh_flags & RTNH_F_ONLINK;

		struct fib6_info *rt = ip6_route_info_create(&r_cfg, GFP_KERNEL, extack);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			goto cleanup;
		}
		if (!rt6_qualify_for_ecmp(rt)) {
			NL_SET_ERR_MSG(extack, "Device only routes can not be added for IPv6 using the multipath API.");
			fib6_info_release(rt);
			err = -EINVAL;
			goto cleanup;
		}
		// The record carries the weight less one, so 0 hops means weight 1 and 255 means 256.
		rt->fib6_nh->nh_common.nhc_weight = rtnh->rtnh_hops + 1;
		// The saved configuration is the one creation has just completed. If the append fails, rt
		// still belongs to this function and is released here.
		err = rt6_nh_list_append(&rt6_nh_list, rt, &r_cfg);
		if (err) {
			fib6_info_release(rt);
			goto cleanup;
		}
	}

	if (list_empty(&rt6_nh_list)) {
		NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - no valid nexthops");
		// Returning directly leaks nothing, as an empty list has no path to release.
		return -EINVAL;
	}

	/* One message for the whole route, sent below. */
	info->skip_notify = 1;
	info->skip_notify_kernel = 1;
	list_for_each_entry(nh, &rt6_nh_list, next) {
		err = fib6_ins_rt_locked(nh->fib6_info, info, extack);
		if (err) {
			if (replace && nhn)
				NL_SET_ERR_MSG(extack, "ipv6: multipath route replace failed (check consistency of installed routes)");
			// Marks the path that did not go in; the undo loop stops there and deletes the ones
			// before it.
			err_nh = nh;
			goto add_errout;
		}
		rt_last = nh->fib6_info;
		if (!rt_notif)
			rt_notif = nh->fib6_info;
		/* Later paths join the first as its siblings. */
		if (info->nlh) {
			// With NLM_F_REPLACE kept, the second path would replace the first, and with
			// NLM_F_EXCL it would be refused because the route now exists.
			info->nlh->nlmsg_flags &= ~(NLM_F_EXCL | NLM_F_REPLACE);
			info->nlh->nlmsg_flags |= NLM_F_CREATE;
		}
		nhn++;
	}

	{
		struct net *net = info->nl_net;
		rcu_read_lock();
		struct fib6_node *fn = rcu_dereference(rt_notif->fib6_node);
		struct fib6_info *leaf = fn ? rcu_dereference(fn->leaf) : nullptr;
		// In-kernel listeners are told only if the new paths lead their node or share the metric
		// of a leading route that can take part in multipath. A route behind another one is not
		// reported to them.
		const bool first = leaf == rt_notif ||
				   (leaf && rt_notif->fib6_metric == leaf->fib6_metric && rt6_qualify_for_ecmp(leaf));
		rcu_read_unlock();
		if (first) {
			// Tells a fresh route from added paths. Three new paths alone give rt_notif 2
			// siblings, equal to nhn - 1, so it is a replacement. Three paths joining an existing
			// two give it 4, so it is an append.
			const enum fib_event_type event = rt_notif->fib6_nsiblings == (unsigned int)(nhn - 1)
								  ? FIB_EVENT_ENTRY_REPLACE
								  : FIB_EVENT_ENTRY_APPEND;
			err = call_fib6_multipath_entry_notifiers(net, event, rt_notif, nhn - 1, extack);
			if (err) {
				/* Every path goes again. */
				err_nh = nullptr;
				goto add_errout;
			}
		}
	}
	// Must come before the cleanup, because the references held by the list keep rt_notif and
	// rt_last valid.
	ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
	goto cleanup;

add_errout:
	/* Listeners hear of what went in before they hear of its removal. */
	if (rt_notif)
		ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
	// With err_nh null the comparison does not match and every path is deleted. The saved
	// configurations carry no fc_delete_all_nh from the request, so each call takes out a single
	// entry.
	list_for_each_entry(nh, &rt6_nh_list, next) {
		if (err_nh == nh)
			break;
		ip6_route_del(&nh->r_cfg, nullptr);
	}

// Reached on success as well: the references from building the entries are dropped, and installed
// ones live on in the tree.
cleanup:
	list_for_each_entry_safe(nh, nh_safe, &rt6_nh_list, next) {
		fib6_info_release(nh->fib6_info);
		list_del(&nh->next);
		kfree(nh);
	}
	return err;
}

// Each record is deleted by itself, and a failure does not stop the rest. The last error is
// returned, so an error can mean that some of the paths are gone.
int ip6_route_multipath_del(struct fib6_config *cfg, struct netlink_ext_ack *extack)
{
	struct fib6_config r_cfg;
	int last_err = 0;

	int remaining = cfg->fc_mp_len;
	for (auto *rtnh = (struct rtnexthop *)cfg->fc_mp; rtnh_fits(rtnh, remaining);
	     rtnh = rtnh_step(rtnh, &remaining)) {
		int err = rtnh_hop_config(rtnh, cfg, &r_cfg, false, extack);
		if (!err)
			err = ip6_route_del(&r_cfg, extack);
		if (err)
			last_err = err;
	}
	return last_err;
}

// Returning 0 means just that the table exists. When no route matches, res holds the null entry
// and no path is selected, so the caller has to examine res.
int ip6_nh_lookup_table(struct net *net, struct fib6_config *cfg, const struct in6_addr *gw_addr, u32 tbid,
			int flags, struct fib6_result *res)
{
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = cfg->fc_ifindex;
	memcpy(fl6.daddr, gw_addr, 16);
	memcpy(fl6.saddr, &cfg->fc_prefsrc, 16);

	struct fib6_table *table = fib6_get_table(net, tbid);
	if (!table)
		return -EINVAL;
	if (!ipv6_addr_any(&cfg->fc_prefsrc))
		flags |= RT6_LOOKUP_F_HAS_SADDR;
	flags |= RT6_LOOKUP_F_IGNORE_LINKSTATE;
	fib6_table_lookup(net, table, cfg->fc_ifindex, &fl6, res, flags);
	if (res->f6i != net->ipv6.fib6_null_entry)
		fib6_select_path(net, res, &fl6, cfg->fc_ifindex, cfg->fc_ifindex != 0, nullptr, flags);
	return 0;
}

// Finds the device a gateway is reached through. If *_dev is set, it must be that device, and no
// reference is taken. If it is null, the device is stored there with a reference that the caller
// must drop.
int ip6_route_check_nh(struct net *net, struct fib6_config *cfg, struct net_device **_dev,
		       netdevice_tracker *dev_tracker, struct inet6_dev **idev)
{
	const struct in6_addr *gw_addr = &cfg->fc_gateway;
	struct net_device *dev = *_dev;
	struct fib6_result res = {};
	int err = -EHOSTUNREACH;

	/* A gateway must be reached directly: not through another gateway
	 * nor a reject route. */
	if (cfg->fc_table) {
		// The route's own table is asked first. err starts as -EHOSTUNREACH and a rejected answer
		// sets it again, so a missing table id, a missing table or an unsuitable route all lead to
		// the general lookup below.
		err = ip6_nh_lookup_table(net, cfg, gw_addr, cfg->fc_table, RT6_LOOKUP_F_IFACE, &res);
		if (err || (res.fib6_flags & RTF_REJECT) || !res.nh || res.nh->nh_common.nhc_gw_family ||
		    (dev && dev != res.nh->nh_common.nhc_dev))
			err = -EHOSTUNREACH;
	}
	if (err < 0) {
		struct flowi6 fl6 = {};
		fl6.flowi6_oif = cfg->fc_ifindex;
		memcpy(fl6.daddr, gw_addr, 16);
		err = fib6_lookup(net, cfg->fc_ifindex, &fl6, &res, RT6_LOOKUP_F_IFACE);
		if (err || (res.fib6_flags & RTF_REJECT) || !res.nh || res.nh->nh_common.nhc_gw_family)
			return -EHOSTUNREACH;
		fib6_select_path(net, &res, &fl6, cfg->fc_ifindex, cfg->fc_ifindex != 0, nullptr, 0);
	}

	struct net_device *found = res.nh->nh_common.nhc_dev;
	if (dev)
		return dev == found ? 0 : -EHOSTUNREACH;
	if (!found)
		return -EHOSTUNREACH;
	*_dev = found;
	dev_hold(found);
	/* Until the full next-hop setup of route requests: a next hop keeps
	 * no IPv6 record of its device, so none is handed out. */
	*idev = nullptr;
	return 0;
}

int ipv6_route_ioctl(struct net *net, unsigned int cmd, struct in6_rtmsg *rtmsg)
{
	struct fib6_config cfg;
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	// The capability is needed in the user namespace that owns this network namespace, not in the
	// initial one.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	rtmsg_to_fib6_config(net, rtmsg, &cfg);
	rtnl_lock();
	if (cmd == SIOCADDRT) {
		// Only an add gets the default metric. On a delete 0 is kept, because there it means any
		// metric.
		if (!cfg.fc_metric)
			cfg.fc_metric = IP6_RT_PRIO_USER;
		err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
	} else {
		err = ip6_route_del(&cfg, nullptr);
	}
	rtnl_unlock();
	return err;
}

// Adds the space of one path to the int behind arg and returns 0 so that an iteration over an
// object's paths goes on. A plain path takes 4 + 8 + 20 = 32 bytes. The nest header is counted for
// each path though it is written once, so the sum errs on the large side.
int rt6_nh_nlmsg_size(struct fib6_nh *nh, void *arg)
{
	int *nexthop_len = (int *)arg;

	*nexthop_len += (int)(nla_total_size(0) /* RTA_MULTIPATH */ + NLA_ALIGN(sizeof(struct rtnexthop)) +
			      nla_total_size(16) /* RTA_GATEWAY */);
	if (nh->nh_common.nhc_lwtstate) {
		*nexthop_len += lwtunnel_get_encap_size(nh->nh_common.nhc_lwtstate);
		*nexthop_len += (int)nla_total_size(2); /* RTA_ENCAP_TYPE */
	}
	return 0;
}

// An upper estimate of what rt6_fill_node writes for the entry. Whoever adds an attribute there
// must add its size here, or notifications fail with the warning in inet6_rt_notify.
size_t rt6_nlmsg_size(struct fib6_info *f6i)
{
	int nexthop_len = 0;

	if (f6i->nh) {
		// An object of three plain paths adds 8 + 3 * 32 = 104 bytes. The paths are counted
		// whether or not the compatibility mode will write them.
		nexthop_len += (int)nla_total_size(4); /* RTA_NH_ID */
		nexthop_for_each_fib6_nh(f6i->nh, rt6_nh_nlmsg_size, &nexthop_len);
	} else {
		struct fib6_nh *nh = f6i->fib6_nh;
		if (f6i->fib6_nsiblings) {
			rt6_nh_nlmsg_size(nh, &nexthop_len);
			rcu_read_lock();
			struct fib6_info *sibling;
			list_for_each_entry_rcu(sibling, &f6i->fib6_siblings, fib6_siblings) {
				rt6_nh_nlmsg_size(sibling->fib6_nh, &nexthop_len);
				/* The route lost its siblings meanwhile: it is one
				 * path again. */
				if (!READ_ONCE(f6i->fib6_nsiblings)) {
					nexthop_len = 0;
					break;
				}
			}
			rcu_read_unlock();
		}
		nexthop_len += lwtunnel_get_encap_size(nh->nh_common.nhc_lwtstate);
	}
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + 4 * nla_total_size(16) /* src, dst, gateway, prefsrc */
	       + 4 * nla_total_size(4) /* table, iif, oif, priority */ + RTAX_MAX * nla_total_size(4) /* metrics */
	       + nla_total_size(sizeof(struct rta_cacheinfo)) + nla_total_size(TCP_CA_NAME_MAX) /* congestion */
	       + nla_total_size(1) /* pref */ + (size_t)nexthop_len;
}

// Writes one route message in one of two forms. Without dst it describes the configured entry rt;
// with dst it describes a clone or lookup result, whose addresses, flags, gateway and metrics win,
// while table, type, protocol and priority still come from rt. On failure the message is removed
// again and -EMSGSIZE returned.
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct fib6_info *rt, struct dst_entry *dst,
		  struct in6_addr *dest, struct in6_addr *src, int iif, int type, u32 portid, u32 seq,
		  unsigned int flags)
{
	// dst is the first member of rt6_info, so a null dst stays null here and rt6 can be tested in
	// its place.
	auto *rt6 = (struct rt6_info *)dst;
	const struct rt6key *rt6_dst, *rt6_src;
	unsigned char nh_flags = 0;
	long expires = 0;
	u32 rt6_flags;

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;

	if (rt6) {
		rt6_dst = &rt6->rt6i_dst;
		rt6_src = &rt6->rt6i_src;
		rt6_flags = rt6->rt6i_flags;
	} else {
		rt6_dst = &rt->fib6_dst;
		rt6_src = &rt->fib6_src;
		rt6_flags = rt->fib6_flags;
	}

	auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (unsigned char)rt6_dst->plen;
	rtm->rtm_src_len = (unsigned char)rt6_src->plen;
	rtm->rtm_tos = 0;
	const u32 table = rt->fib6_table ? rt->fib6_table->tb6_id : RT_TABLE_UNSPEC;
	// The header field holds 8 bits: table 254 goes in as it is, while table 300 is shown as
	// RT_TABLE_COMPAT and its real id follows in RTA_TABLE.
	rtm->rtm_table = table < 256 ? (unsigned char)table : (unsigned char)RT_TABLE_COMPAT;
	rtm->rtm_type = rt->fib6_type;
	rtm->rtm_flags = 0;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = rt->fib6_protocol;
	if (rt6_flags & RTF_CACHE)
		rtm->rtm_flags |= RTM_F_CLONED;

	if (nla_put_u32(skb, RTA_TABLE, table))
		goto nla_put_failure;
	// The header's prefix lengths are passed by address, since an explicit address turns them into
	// 128.
	if (put_prefix(skb, RTA_DST, dest, &rt6_dst->addr, &rtm->rtm_dst_len) ||
	    put_prefix(skb, RTA_SRC, src, &rt6_src->addr, &rtm->rtm_src_len))
		goto nla_put_failure;
	if (iif) {
		/* Until IPv6 multicast routing: a multicast destination is
		 * answered like any other. */
		if (nla_put_u32(skb, RTA_IIF, (u32)iif))
			goto nla_put_failure;
	} else if (dest && rt6) {
		/* The source a sender to dest would take: the entry's own
		 * preferred one, else what its device offers. */
		struct in6_addr saddr;
		rcu_read_lock();
		const int err = ip6_route_get_saddr(net, rt6, dest, 0, 0, &saddr);
		rcu_read_unlock();
		if (!err && nla_put(skb, RTA_PREFSRC, 16, &saddr))
			goto nla_put_failure;
	}
	if (rt->fib6_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->fib6_prefsrc.addr))
		goto nla_put_failure;

	if (rtnetlink_put_metrics(skb, dst ? dst_metrics_ptr(dst) : rt->fib6_metrics->metrics) < 0)
		goto nla_put_failure;
	if (nla_put_u32(skb, RTA_PRIORITY, rt->fib6_metric))
		goto nla_put_failure;

	if (rt6) {
		if ((rt6_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt6->rt6i_gateway))
			goto nla_put_failure;
		if (dst->dev && nla_put_u32(skb, RTA_OIF, (u32)dst->dev->ifindex))
			goto nla_put_failure;
		if (dst->lwtstate && lwtunnel_fill_encap(skb, dst->lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
			goto nla_put_failure;
	} else if (rt->fib6_nsiblings) {
		struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
		if (!mp)
			goto nla_put_failure;
		const struct fib_nh_common *nhc = &rt->fib6_nh->nh_common;
		if (fib_add_nexthop(skb, nhc, nhc->nhc_weight, AF_INET6, 0) < 0)
			goto nla_put_failure;
		struct fib6_info *sibling;
		list_for_each_entry_rcu(sibling, &rt->fib6_siblings, fib6_siblings) {
			nhc = &sibling->fib6_nh->nh_common;
			if (fib_add_nexthop(skb, nhc, nhc->nhc_weight, AF_INET6, 0) < 0)
				goto nla_put_failure;
			// Same guard as in fib6_info_uses_dev: once rt has lost its siblings, the walk might
			// not find its way back to the list head.
			if (!READ_ONCE(rt->fib6_nsiblings))
				break;
		}
		nla_nest_end(skb, mp);
	} else if (rt->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
			goto nla_put_failure;
		// Corrects the type already written to the header, because a blackhole object makes the
		// route one whatever type the entry stores.
		if (nexthop_is_blackhole(rt->nh))
			rtm->rtm_type = RTN_BLACKHOLE;
		if (READ_ONCE(net->ipv4.sysctl_nexthop_compat_mode) &&
		    rt6_fill_nexthop_paths(skb, rt->nh, &nh_flags) < 0)
			goto nla_put_failure;
		rtm->rtm_flags |= nh_flags;
	} else {
		if (fib_nexthop_info(skb, &rt->fib6_nh->nh_common, AF_INET6, &nh_flags, false) < 0)
			goto nla_put_failure;
		rtm->rtm_flags |= nh_flags;
	}

	// The remaining time, not the absolute one. It is negative for an entry that has already
	// expired, hence the signed type.
	if (rt6_flags & RTF_EXPIRES)
		expires = (long)((dst ? dst->expires : rt->expires) - jiffies);
	// These states describe the configured entry in hardware, not a clone made from it, so they
	// are left out when dst is given.
	if (!dst) {
		if (READ_ONCE(rt->offload))
			rtm->rtm_flags |= RTM_F_OFFLOAD;
		if (READ_ONCE(rt->trap))
			rtm->rtm_flags |= RTM_F_TRAP;
		if (READ_ONCE(rt->offload_failed))
			rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
	}
	if (rtnl_put_cacheinfo(skb, dst, 0, expires, dst ? (u32)dst->error : 0) < 0)
		goto nla_put_failure;
	// The preference sits in bits 27 and 28 of the flags, where RTF_PREF put it: high, 1, is
	// stored as 0x08000000 and comes back as 1.
	if (nla_put_u8(skb, RTA_PREF, (u8)((rt6_flags & RTF_PREF_MASK) >> 27)))
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Trims the buffer back to where this message began, so in a dump the messages already in it
	// stay intact.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags)
{
	struct net *net = info->nl_net;
	const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;

	// May run under a table lock, which is why the allocation flags are chosen at run time.
	struct sk_buff *skb = nlmsg_new(rt6_nlmsg_size(rt), route_gfp());
	if (!skb)
		goto errout;
	err = rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
	if (err < 0) {
		/* The size estimate was wrong. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, route_gfp());
	return;
errout:
	// The change itself has been made and is not undone. The error is set on the listening sockets
	// so that they learn they missed a message.
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

void fib6_rt_update(struct net *net, struct fib6_info *rt, struct nl_info *info)
{
	(void)net;
	inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
}

// Writes the cached clones of one next hop, for use under RCU. The walker is shared between the
// next hops of a route, so skip and count run on from one to the next. An error means the buffer
// is full, with count telling how far it got.
int rt6_nh_dump_exceptions(struct fib6_nh *nh, void *arg)
{
	auto *w = (struct fib6_nh_exception_dump_walker *)arg;
	struct rt6_rtnl_dump_arg *dump = w->dump;
	/* Bit 0 only marks the buckets flushed. */
	auto *bucket = (struct rt6_exception_bucket *)((unsigned long)rcu_dereference(nh->rt6i_exception_bucket) &
							 ~1UL);
	if (!bucket)
		return 0;
	for (int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
		struct rt6_exception *ex;
		hlist_for_each_entry_rcu(ex, &bucket->chain, hlist) {
			if (w->skip) {
				w->skip--;
				continue;
			}
			/* An expired entry is passed over but counted, so a
			 * resumed dump skips as many as this one handled. */
			if (!rt6_check_expired(ex->rt6i)) {
				const int err = rt6_fill_node(dump->net, dump->skb, w->rt, &ex->rt6i->dst, nullptr, nullptr,
							      0, RTM_NEWROUTE, NETLINK_CB(dump->cb->skb).portid,
							      dump->cb->nlh->nlmsg_seq, w->flags);
				if (err)
					return err;
			}
			w->count++;
		}
	}
	return 0;
}

// Writes a route and its clones. -1 means the entry is finished or filtered out; 0 or more means
// the buffer is full and gives the number of items handled in this call, which fib6_dump_node adds
// to its skip count.
int rt6_dump_route(struct fib6_info *rt, void *p_arg, unsigned int skip)
{
	auto *arg = (struct rt6_rtnl_dump_arg *)p_arg;
	const struct fib_dump_filter *filter = &arg->filter;
	unsigned int flags = NLM_F_MULTI;
	struct net *net = arg->net;
	int count = 0;

	if (rt == net->ipv6.fib6_null_entry)
		return -1;
	if ((filter->flags & RTM_F_PREFIX) && !(rt->fib6_flags & RTF_PREFIX_RT))
		return -1;
	if (filter->filter_set &&
	    ((filter->rt_type && rt->fib6_type != filter->rt_type) ||
	     (filter->dev && !fib6_info_uses_dev(rt, filter->dev)) ||
	     (filter->protocol && rt->fib6_protocol != filter->protocol)))
		return -1;
	// Tells the reader that the dump is not the complete table, be it through a filter or because
	// routes or clones are left out.
	if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
		flags |= NLM_F_DUMP_FILTERED;

	if (filter->dump_routes) {
		// The route itself is the first item and the clones follow. With skip 3, the route and two
		// clones are passed over and writing starts at the third clone.
		if (skip) {
			skip--;
		} else {
			if (rt6_fill_node(net, arg->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
					  NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, flags))
				return 0;
			count++;
		}
	}
	if (filter->dump_exceptions) {
		struct fib6_nh_exception_dump_walker w = {};
		w.dump = arg;
		w.rt = rt;
		w.flags = flags;
		w.skip = skip;
		int err;
		rcu_read_lock();
		if (rt->nh)
			err = nexthop_for_each_fib6_nh(rt->nh, rt6_nh_dump_exceptions, &w);
		else
			err = rt6_nh_dump_exceptions(rt->fib6_nh, &w);
		rcu_read_unlock();
		if (err)
			return count + (int)w.count;
	}
	return -1;
}

int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct fib6_config cfg;

	int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	// Filled in before the multipath branch, so all paths of one route get the same metric.
	if (!cfg.fc_metric)
		cfg.fc_metric = IP6_RT_PRIO_USER;
	if (cfg.fc_mp)
		return ip6_route_multipath_add(&cfg, extack);
	return ip6_route_add(&cfg, GFP_KERNEL, extack);
}

int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct fib6_config cfg;

	int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	// Unlike an add, a delete would otherwise report an unknown id as a route not found.
	if (cfg.fc_nh_id && !nexthop_find_by_id(sock_net(skb->sk), cfg.fc_nh_id)) {
		NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
		return -EINVAL;
	}
	if (cfg.fc_mp)
		return ip6_route_multipath_del(&cfg, extack);
	// A delete without a list of paths means the whole route; ip6_route_del still narrows it to
	// one path if a gateway is given.
	cfg.fc_delete_all_nh = 1;
	return ip6_route_del(&cfg, extack);
}

int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	int iif = 0, oif = 0;

	int err = inet6_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;

	const auto *rtm = (const struct rtmsg *)nlmsg_data(nlh);
	// The traffic class lies above the 20 bits of the flow label: a value of 0x10 becomes
	// 0x01000000 before the byte swap.
	fl6.flowlabel = htonl((u32)rtm->rtm_tos << 20);
	const bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;

	if (tb[RTA_SRC]) {
		if (nla_len(tb[RTA_SRC]) < 16)
			return -EINVAL;
		memcpy(fl6.saddr, nla_data(tb[RTA_SRC]), 16);
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < 16)
			return -EINVAL;
		memcpy(fl6.daddr, nla_data(tb[RTA_DST]), 16);
	}
	if (tb[RTA_IIF])
		iif = (int)nla_get_u32(tb[RTA_IIF]);
	if (tb[RTA_OIF])
		oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_MARK])
		fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
	if (tb[RTA_UID])
		fl6.__fl_common.flowic_uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
	else
		fl6.__fl_common.flowic_uid = iif ? INVALID_UID : current_uid();
	if (tb[RTA_SPORT])
		fl6.fl6_sport = (__be16)nla_get_u16(tb[RTA_SPORT]);
	if (tb[RTA_DPORT])
		fl6.fl6_dport = (__be16)nla_get_u16(tb[RTA_DPORT]);
	if (tb[RTA_IP_PROTO]) {
		err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.flowi6_proto, AF_INET6, extack);
		if (err)
			return err;
	}

	// With an input interface the lookup acts as if the packet had been received there, otherwise
	// as if this host were sending it. The device is found and used within one RCU section, as no
	// reference is taken on it.
	if (iif) {
		int flags = 0;
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, iif);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
		fl6.flowi6_iif = iif;
		if (!ipv6_addr_any((const struct in6_addr *)fl6.saddr))
			flags |= RT6_LOOKUP_F_HAS_SADDR;
		dst = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
		rcu_read_unlock();
	} else {
		fl6.flowi6_oif = oif;
		dst = ip6_route_output(net, nullptr, &fl6);
	}
	/* The null route carries its error too. */
	if (dst->error) {
		err = dst->error;
		dst_release(dst);
		return err;
	}

	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		dst_release(dst);
		return -ENOBUFS;
	}
	// The buffer now owns the route reference, so freeing or sending it drops dst too and
	// dst_release must not be called any more.
	skb_dst_set(skb, dst);

	auto *rt = container_of(dst, struct rt6_info, dst);
	const u32 portid = NETLINK_CB(in_skb).portid;
	rcu_read_lock();
	// The entry behind the result can be gone by now. The RCU section spans the encoding because
	// no reference is taken on from.
	struct fib6_info *from = rcu_dereference(rt->from);
	if (!from)
		err = -ENETUNREACH;
	else if (fibmatch)
		err = rt6_fill_node(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE, portid,
				    nlh->nlmsg_seq, 0);
	else
		err = rt6_fill_node(net, skb, from, dst, (struct in6_addr *)fl6.daddr, (struct in6_addr *)fl6.saddr,
				    iif, RTM_NEWROUTE, portid, nlh->nlmsg_seq, 0);
	rcu_read_unlock();
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, portid);
}

// Called for each node of the tree walk. Returning 1 suspends the walk with its position kept in
// w, and 0 lets it move on to the next node.
int fib6_dump_node(struct fib6_walker *w)
{
	for (struct fib6_info *rt = w->leaf; rt; rt = rcu_dereference_protected(rt->fib6_next, 1)) {
		const int res = rt6_dump_route(rt, w->args, w->skip_in_node);
		if (res >= 0) {
			/* The message is full: resume inside this entry. */
			w->leaf = rt;
			// Adds up over several calls for a large entry: if 5 items fit the first time and 4
			// the next, the third call skips 9.
			w->skip_in_node += (unsigned int)res;
			return 1;
		}
		// The skip count belongs to the entry the walk was suspended in, so the entries after it
		// start from their first item.
		w->skip_in_node = 0;
	}
	w->leaf = nullptr;
	return 0;
}

} // extern "C"

namespace {

// Frees the walker and puts back the callback's own done function, which inet6_dump_fib had saved
// in args[3]. args[4] tells whether the walker is still linked; it has to be unlinked before it is
// freed, or the namespace's list would point at freed memory.
void fib6_dump_end(struct netlink_callback *cb)
{
	struct net *net = sock_net(cb->skb->sk);
	auto *w = (struct fib6_walker *)cb->args[2];

	if (w) {
		if (cb->args[4]) {
			cb->args[4] = 0;
			fib6_walker_unlink(net, w);
		}
		cb->args[2] = 0;
		kfree(w);
	}
	cb->done = (int (*)(struct netlink_callback *))cb->args[3];
}

} // namespace

extern "C" {

int fib6_dump_done(struct netlink_callback *cb)
{
	// Restores cb->done first, so the call below reaches the saved function and not this one
	// again.
	fib6_dump_end(cb);
	return cb->done ? cb->done(cb) : 0;
}

// Walks one table, starting afresh if args[4] is 0 and resuming otherwise. A result above 0 means
// the buffer is full and the walker stays linked for the next call; 0 means the table is finished,
// and a negative one is an error.
int fib6_dump_table(struct fib6_table *table, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	auto *w = (struct fib6_walker *)cb->args[2];
	int res;

	w->root = &table->tb6_root;
	if (!cb->args[4]) {
		w->count = 0;
		w->skip = 0;
		w->skip_in_node = 0;
		w->state = FWS_S;
		w->node = w->root;
		spin_lock_bh(&table->tb6_lock);
		fib6_walker_link(net, w);
		res = fib6_walk_continue(w);
		if (res <= 0)
			fib6_walker_unlink(net, w);
		spin_unlock_bh(&table->tb6_lock);
		if (res > 0) {
			cb->args[4] = 1;
			// Remembers the tree's serial number, by which the next call notices that the tree was
			// changed between two buffers.
			cb->args[5] = READ_ONCE(w->root->fn_sernum);
		}
		return res;
	}

	const int sernum = READ_ONCE(w->root->fn_sernum);
	if (cb->args[5] != sernum) {
		/* The tree changed: start over, past the nodes already sent. */
		cb->args[5] = sernum;
		w->state = FWS_S;
		w->node = w->root;
		// If 40 nodes were counted before the change, the new walk begins at the root and passes
		// over 40 nodes before it writes again.
		w->skip = w->count;
		w->skip_in_node = 0;
	} else {
		w->skip = 0;
	}
	spin_lock_bh(&table->tb6_lock);
	res = fib6_walk_continue(w);
	spin_unlock_bh(&table->tb6_lock);
	if (res <= 0) {
		fib6_walker_unlink(net, w);
		cb->args[4] = 0;
	}
	return res;
}

// Called repeatedly until the dump is complete, keeping its place in cb->args: 0 is the hash
// bucket, or a finished mark for a single table; 1 is the id of the table being dumped; 2 is the
// walker; 3 is the saved done function; 4 tells whether the walker is linked; 5 is the tree's
// serial number.
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct rt6_rtnl_dump_arg arg = {};
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	unsigned int h = 0;
	int err = 0;

	arg.filter.dump_routes = true;
	arg.filter.dump_exceptions = true;
	rcu_read_lock();
	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(net, nlh, &arg.filter, cb);
		if (err < 0)
			goto unlock;
	} else if (nlmsg_len(nlh) >= (int)sizeof(struct rtmsg)) {
		const auto *rtm = (const struct rtmsg *)nlmsg_data(nlh);
		if (rtm->rtm_flags & RTM_F_PREFIX)
			arg.filter.flags = RTM_F_PREFIX;
	}

	if (!cb->args[2]) {
		// Allocated without sleeping because the RCU read lock is held.
		auto *w = (struct fib6_walker *)kzalloc(sizeof(struct fib6_walker), GFP_ATOMIC);
		if (!w) {
			err = -ENOMEM;
			goto unlock;
		}
		w->func = fib6_dump_node;
		cb->args[2] = (long)w;
		// The old function has to be saved before it is overwritten. fib6_dump_done then frees the
		// walker if the dump is dropped halfway.
		cb->args[3] = (long)cb->done;
		cb->done = fib6_dump_done;
	}
	// arg lives on this call's stack while the walker lasts for the whole dump, so its args
	// pointer is set anew on each call.
	arg.skb = skb;
	arg.cb = cb;
	arg.net = net;
	((struct fib6_walker *)cb->args[2])->args = &arg;

	if (arg.filter.table_id) {
		struct fib6_table *tb = fib6_get_table(net, arg.filter.table_id);
		if (!tb) {
			/* An all-families dump just has nothing of IPv6. */
			if (((const struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family == PF_INET6) {
				NL_SET_ERR_MSG(cb->extack, "ipv6: FIB table does not exist");
				err = -ENOENT;
			}
			goto unlock;
		}
		if (!cb->args[0]) {
			err = fib6_dump_table(tb, skb, cb);
			if (!err)
				cb->args[0] = 1;
		}
		goto unlock;
	}

	{
		const unsigned int s_h = (unsigned int)cb->args[0];
		const u32 resume_id = (u32)cb->args[1];
		for (h = s_h; h < FIB6_TABLE_HASHSZ; h++) {
			// When resuming, the tables of the first bucket are passed over until the one whose id
			// was saved. An id of 0 means the bucket starts from its beginning.
			bool seeking = h == s_h && resume_id;
			struct fib6_table *tb;
			hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
				if (seeking) {
					if (tb->tb6_id != resume_id)
						continue;
					seeking = false;
				}
				// Noted before the dump, so that a full buffer leaves the id of the table to
				// resume.
				cb->args[1] = tb->tb6_id;
				err = fib6_dump_table(tb, skb, cb);
				if (err)
					goto out;
			}
			// Cleared so that the next bucket is not searched for a table of this one.
			cb->args[1] = 0;
		}
	}
out:
	cb->args[0] = h;
unlock:
	rcu_read_unlock();
	// More is to come, so the walker is kept and the number of bytes written is returned. An empty
	// buffer means that not even one message fitted, which is reported as an error instead of
	// being retried without end.
	if (err > 0)
		return skb->len ? (int)skb->len : -EMSGSIZE;
	// Finished or failed: the walker is no longer needed, and the final result, 0 or an error,
	// goes to the caller.
	fib6_dump_end(cb);
	return err;
}

} // extern "C"
