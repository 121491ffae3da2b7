/* Statistics messages: RTM_GETSTATS (one device or a dump) answers with
 * RTM_NEWSTATS holding only the groups the filter mask selects, and
 * RTM_SETSTATS switches the layer-3 offload counters on or off, which is
 * announced on RTNLGRP_STATS.
 *
 * A device's message may not fit a dump buffer: the group being written
 * and a position inside it are kept in the dump's arguments, and the
 * next pass continues that device from there, skipping the groups before.
 * Everything runs under the routing-netlink lock.
 */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <uapi/korvu/if_link.h>

namespace {

// Funnels single replies, dumps and change announcements through one writer, rtnl_fill_statsinfo,
// steered by this filter table. rtnl_stats_get_parse fills the table from a request, while
// rtnl_offload_xstats_notify sets it by hand. Where a buffer is allocated here,
// if_nlmsg_stats_size must foresee at least what the writer will put in, so the two have to be
// changed together. The writer reports its position through idxattr and prividx, which a dump
// saves between passes; single messages start both at 0 and drop them.
struct rtnl_stats_dump_filters {
	/* [0] the request's filter mask, [n] the sub-filter of group n. */
	u32 mask[IFLA_STATS_MAX + 1];
};

constexpr u32 stats_bit(int attr) { return IFLA_STATS_FILTER_BIT(attr); }
// Attribute numbers start at 1, so attribute 3 is selected by 1 << 2, that is 4.
constexpr u32 offload_bit(int attr) { return 1U << (attr - 1); }

/* 64-bit attributes take no padding attribute here, so their room is that
 * of any other attribute. */

const struct nla_policy rtnl_stats_get_policy_filters[IFLA_STATS_MAX + 1] = {
	{},
	{},
	{},
	{},
	{.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .len = 0, .mask = 0xf},
	{},
};

// Used by get and dump requests; the slot of the set attribute carries no rule.
const struct nla_policy rtnl_stats_get_policy[IFLA_STATS_GETSET_MAX + 1] = {
	{},
	{.type = NLA_NESTED, .validation_type = NLA_VALIDATE_NONE, .len = 0,
	 .nested_policy = rtnl_stats_get_policy_filters},
	{},
};

// The switch is limited to 0 and 1, so rtnl_stats_set can treat it as a boolean.
const struct nla_policy ifla_stats_set_policy[IFLA_STATS_GETSET_MAX + 1] = {
	{},
	{},
	{.type = NLA_U8, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = 0, .max = 1},
};

// With idxattr 0 the mask alone decides. Otherwise a pass is resuming and just that group
// qualifies: with groups 1, 4 and 5 selected and idxattr 4, group 1 is skipped, 4 is written, and
// 5 follows because finishing 4 sets idxattr back to 0.
bool stats_attr_valid(unsigned int mask, int attrid, int idxattr)
{
	return !idxattr || idxattr == attrid ? (mask & stats_bit(attrid)) != 0 : false;
}

// Both driver hooks must exist, as rtnl_offload_xstats_fill_ndo calls the second one without a
// test of its own.
bool rtnl_offload_xstats_have_ndo(const struct net_device *dev, int attr_id)
{
	return dev->netdev_ops && dev->netdev_ops->ndo_has_offload_stats && dev->netdev_ops->ndo_get_offload_stats &&
	       dev->netdev_ops->ndo_has_offload_stats(dev, attr_id);
}

int rtnl_offload_xstats_fill_ndo(struct sk_buff *skb, struct net_device *dev, int attr_id)
{
	struct nlattr *attr = nla_reserve_64bit(skb, attr_id, sizeof(struct rtnl_link_stats64), IFLA_OFFLOAD_XSTATS_UNSPEC);
	void *data;

	if (!attr)
		return -EMSGSIZE;
	data = nla_data(attr);
	// Reserved message space is not cleared, so without this a field the driver leaves alone would
	// carry old memory to user space.
	memset(data, 0, sizeof(struct rtnl_link_stats64));
	return dev->netdev_ops->ndo_get_offload_stats(attr_id, dev, data);
}

// Reports two flags for the layer-3 counters: whether they were requested and whether the hardware
// really uses them.
int rtnl_offload_xstats_fill_hw_s_info(struct sk_buff *skb, struct net_device *dev, struct netlink_ext_ack *extack)
{
	bool request = netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
	struct nlattr *nest, *inner;
	bool used = false;
	int err;

	// Asked with a null statistics pointer, as just the use flag is wanted, and before a nest is
	// opened, so an error leaves nothing behind. Without a request, used stays false.
	if (request) {
		err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr, &used, extack);
		if (err)
			return err;
	}
	nest = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
	if (!nest)
		return -EMSGSIZE;
	inner = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_L3_STATS);
	if (!inner || nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, request) ||
	    nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED, used)) {
		// Cancelling the outer nest trims the message back to its start, which removes the inner
		// one too.
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, inner);
	nla_nest_end(skb, nest);
	return 0;
}

// Here prividx is the number of the attribute being written. If attribute 3 does not fit, it stays
// 3, and the next pass skips 1 and 2 by the comparisons below. Success resets it to 0; -ENODATA
// tells the caller that nothing was written worth keeping.
int rtnl_offload_xstats_fill(struct sk_buff *skb, struct net_device *dev, int *prividx, u32 off_filter_mask,
			     struct netlink_ext_ack *extack)
{
	bool have_data = false;
	int err;

	if (*prividx <= IFLA_OFFLOAD_XSTATS_CPU_HIT && (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_CPU_HIT)) &&
	    rtnl_offload_xstats_have_ndo(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT)) {
		err = rtnl_offload_xstats_fill_ndo(skb, dev, IFLA_OFFLOAD_XSTATS_CPU_HIT);
		// -ENODATA from the driver means it has no such counter now, which must not stop the
		// remaining attributes.
		if (err && err != -ENODATA) {
			*prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
			return err;
		}
		if (!err)
			have_data = true;
	}
	if (*prividx <= IFLA_OFFLOAD_XSTATS_HW_S_INFO &&
	    (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_HW_S_INFO))) {
		*prividx = IFLA_OFFLOAD_XSTATS_HW_S_INFO;
		err = rtnl_offload_xstats_fill_hw_s_info(skb, dev, extack);
		if (err)
			return err;
		have_data = true;
		*prividx = 0;
	}
	if (*prividx <= IFLA_OFFLOAD_XSTATS_L3_STATS &&
	    (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_L3_STATS))) {
		*prividx = IFLA_OFFLOAD_XSTATS_L3_STATS;
		// Counters that are selected but switched off add no attribute, yet still count as data
		// below, so the group's nest is kept.
		if (netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3)) {
			struct nlattr *attr = nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_L3_STATS,
								sizeof(struct rtnl_hw_stats64),
								IFLA_OFFLOAD_XSTATS_UNSPEC);
			bool used;

			if (!attr)
				return -EMSGSIZE;
			err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3,
							(struct rtnl_hw_stats64 *)nla_data(attr), &used, extack);
			if (err)
				return err;
		}
		have_data = true;
		*prividx = 0;
	}
	if (!have_data)
		return -ENODATA;
	*prividx = 0;
	return 0;
}

/* The kind's own statistics of the device, or its master kind's of this
 * port; the group stays the resume point until it is complete. */
const struct rtnl_link_ops *xstats_ops(const struct net_device *dev, int group)
{
	// The two groups differ just in whose hook is asked; both results may be null for devices
	// without a kind or master.
	if (group == IFLA_STATS_LINK_XSTATS)
		return dev->rtnl_link_ops;
	struct net_device *master = netdev_master_upper_dev_get((struct net_device *)dev);

	return master ? master->rtnl_link_ops : nullptr;
}

// A kind without the hook contributes nothing and is no error. The group is recorded in idxattr
// before the nest is opened, so a failure from there on leaves the resume point in place.
int rtnl_fill_linkxstats(struct sk_buff *skb, struct net_device *dev, int group, int *idxattr, int *prividx)
{
	const struct rtnl_link_ops *ops = xstats_ops(dev, group);
	struct nlattr *attr;
	int err;

	if (!ops || !ops->fill_linkxstats)
		return 0;
	*idxattr = group;
	attr = nla_nest_start_noflag(skb, group);
	if (!attr)
		return -EMSGSIZE;
	err = ops->fill_linkxstats(skb, dev, prividx, group);
	// The nest is closed even after an error, because entries already written may be kept by a
	// dump, and they need a valid length around them.
	nla_nest_end(skb, attr);
	if (err)
		return err;
	*idxattr = 0;
	return 0;
}

// Writes one message for one device, taking the groups in ascending order. It needs the
// routing-netlink lock. The filter mask is echoed in the header, so the reader knows what was
// asked for even if a group is absent.
int rtnl_fill_statsinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
			unsigned int flags, const struct rtnl_stats_dump_filters *filters, int *idxattr, int *prividx,
			struct netlink_ext_ack *extack)
{
	unsigned int filter_mask = filters->mask[0];
	struct if_stats_msg *ifsm;
	struct nlmsghdr *nlh;
	struct nlattr *attr;
	// Compared at the failure label to find out whether this call got anywhere inside a group.
	int s_prividx = *prividx;
	int err;

	ASSERT_RTNL();
	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ifsm), flags);
	if (!nlh)
		return -EMSGSIZE;
	ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	ifsm->family = PF_UNSPEC;
	ifsm->pad1 = 0;
	ifsm->pad2 = 0;
	ifsm->ifindex = dev->ifindex;
	ifsm->filter_mask = filter_mask;

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
		attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(struct rtnl_link_stats64), IFLA_STATS_UNSPEC);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		// The counters are written directly into the reserved space, without a copy on the stack.
		dev_get_stats(dev, (struct rtnl_link_stats64 *)nla_data(attr));
	}

	for (int group = IFLA_STATS_LINK_XSTATS; group <= IFLA_STATS_LINK_XSTATS_SLAVE; group++) {
		if (!stats_attr_valid(filter_mask, group, *idxattr))
			continue;
		err = rtnl_fill_linkxstats(skb, dev, group, idxattr, prividx);
		if (err)
			goto nla_put_failure;
	}

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
		u32 off_filter_mask = filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS];

		*idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
		attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		err = rtnl_offload_xstats_fill(skb, dev, prividx, off_filter_mask, extack);
		// No data is a normal outcome: the empty nest is dropped and the group counts as done.
		// Other errors close the nest, so that a partial result can be kept.
		if (err == -ENODATA)
			nla_nest_cancel(skb, attr);
		else
			nla_nest_end(skb, attr);
		if (err && err != -ENODATA)
			goto nla_put_failure;
		*idxattr = 0;
	}

	if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
		const struct rtnl_af_ops *af_ops = nullptr;

		*idxattr = IFLA_STATS_AF_SPEC;
		attr = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		// Protects the walk over the registered families. The error exits inside the loop have to
		// unlock before they jump.
		rcu_read_lock();
		while ((af_ops = rtnl_af_next(af_ops))) {
			struct nlattr *af;

			if (!af_ops->fill_stats_af)
				continue;
			af = nla_nest_start_noflag(skb, af_ops->family);
			if (!af) {
				rcu_read_unlock();
				err = -EMSGSIZE;
				goto nla_put_failure;
			}
			err = af_ops->fill_stats_af(skb, dev);
			// A family without data for this device loses its nest and the walk goes on.
			if (err == -ENODATA) {
				nla_nest_cancel(skb, af);
			} else if (err < 0) {
				rcu_read_unlock();
				goto nla_put_failure;
			} else {
				nla_nest_end(skb, af);
			}
		}
		rcu_read_unlock();
		nla_nest_end(skb, attr);
		*idxattr = 0;
	}

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	/* A dump that got somewhere inside a group keeps what it wrote and
	 * goes on from there in the next pass. */
	if ((flags & NLM_F_MULTI) && s_prividx != *prividx)
		nlmsg_end(skb, nlh);
	else
		nlmsg_cancel(skb, nlh);
	return err;
}

// Estimates the buffer for a message written from the start, hence idxattr 0 in each test. Too
// much merely wastes memory; too little makes rtnl_fill_statsinfo fail with -EMSGSIZE, which
// rtnl_stats_get warns about.
size_t if_nlmsg_stats_size(const struct net_device *dev, const struct rtnl_stats_dump_filters *filters)
{
	size_t size = NLMSG_ALIGN(sizeof(struct if_stats_msg));
	unsigned int filter_mask = filters->mask[0];

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
		size += nla_total_size(sizeof(struct rtnl_link_stats64));
	for (int group = IFLA_STATS_LINK_XSTATS; group <= IFLA_STATS_LINK_XSTATS_SLAVE; group++) {
		const struct rtnl_link_ops *ops = xstats_ops(dev, group);

		// The kind reports the size of its content; the bare header added to it makes room for the
		// nest.
		if (stats_attr_valid(filter_mask, group, 0) && ops && ops->get_linkxstats_size)
			size += nla_total_size(ops->get_linkxstats_size(dev, group)) + nla_total_size(0);
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
		size += rtnl_offload_xstats_get_size(dev, filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS]);
	if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, 0)) {
		const struct rtnl_af_ops *af_ops = nullptr;

		size += nla_total_size(0);
		rcu_read_lock();
		while ((af_ops = rtnl_af_next(af_ops)))
			if (af_ops->get_stats_af_size)
				size += nla_total_size(af_ops->get_stats_af_size(dev));
		rcu_read_unlock();
		size += nla_total_size(0);
	}
	return size;
}

// The length is checked in both modes, since callers read the header right after this. The value
// checks apply to strict sockets alone, so that older programs with untidy headers keep working.
int rtnl_valid_stats_req(const struct nlmsghdr *nlh, bool strict_check, bool is_dump,
			 struct netlink_ext_ack *extack)
{
	struct if_stats_msg *ifsm;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifsm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for stats dump");
		return -EINVAL;
	}
	if (!strict_check)
		return 0;
	ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	// A dump covers the whole namespace, so an index in its header would be misleading and is
	// refused.
	if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for stats dump request");
		return -EINVAL;
	}
	// With five groups the bound is 1 << 5, so masks 0 to 31 pass and 32 is refused.
	if (ifsm->filter_mask >= stats_bit(IFLA_STATS_MAX + 1)) {
		NL_SET_ERR_MSG(extack, "Invalid stats requested through filter mask");
		return -EINVAL;
	}
	return 0;
}

// Turns the request into the filter table. For example, filter mask 8 selects group 4, and a
// nested filter of 2 for that group narrows it to the hardware state information.
int rtnl_stats_get_parse(const struct nlmsghdr *nlh, u32 filter_mask, struct rtnl_stats_dump_filters *filters,
			 struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
	int err;

	filters->mask[0] = filter_mask;
	// A group without its own filter is wanted whole, so the default is all bits set.
	for (int at = 1; at <= IFLA_STATS_MAX; at++)
		filters->mask[at] = ~0U;

	err = nlmsg_parse(nlh, sizeof(struct if_stats_msg), tb, IFLA_STATS_GETSET_MAX, rtnl_stats_get_policy, extack);
	if (err < 0)
		return err;
	if (tb[IFLA_STATS_GET_FILTERS]) {
		struct nlattr *ftb[IFLA_STATS_MAX + 1];

		err = nla_parse_nested(ftb, IFLA_STATS_MAX, tb[IFLA_STATS_GET_FILTERS], rtnl_stats_get_policy_filters,
				       extack);
		if (err < 0)
			return err;
		for (int at = 1; at <= IFLA_STATS_MAX; at++) {
			if (!ftb[at])
				continue;
			// Filtering a group that was not selected is treated as a mistake in the request
			// instead of being ignored.
			if (!(filter_mask & stats_bit(at))) {
				NL_SET_ERR_MSG_ATTR(extack, ftb[at], "Filtered attribute not enabled in filter_mask");
				return -EINVAL;
			}
			filters->mask[at] = nla_get_u32(ftb[at]);
		}
	}
	return 0;
}

/* The device a single request names: an index is required. */
struct net_device *stats_req_dev(struct net *net, const struct if_stats_msg *ifsm)
{
	struct net_device *dev;

	if (!ifsm->ifindex)
		return (struct net_device *)ERR_PTR(-EINVAL);
	dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	// The lookup takes no reference; the pointer is good while the routing-netlink lock is held.
	return dev ? dev : (struct net_device *)ERR_PTR(-ENODEV);
}

} // namespace

extern "C" {

// Gives the room for what rtnl_offload_xstats_fill writes, including the group's nest, and 0 if no
// known attribute is selected. An unavailable counter still adds a bare attribute header, which
// errs on the large side.
int rtnl_offload_xstats_get_size(const struct net_device *dev, u32 off_filter_mask)
{
	int size = 0;

	if (!(off_filter_mask & (offload_bit(IFLA_OFFLOAD_XSTATS_CPU_HIT) | offload_bit(IFLA_OFFLOAD_XSTATS_HW_S_INFO) |
				 offload_bit(IFLA_OFFLOAD_XSTATS_L3_STATS))))
		return 0;
	size += nla_total_size(0);
	if (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_CPU_HIT))
		size += rtnl_offload_xstats_have_ndo(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT)
				? nla_total_size(sizeof(struct rtnl_link_stats64))
				: nla_total_size(0);
	if (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_HW_S_INFO))
		/* The outer nest, the type's nest and two flags. */
		size += nla_total_size(0) + nla_total_size(0) + 2 * nla_total_size(sizeof(u8));
	if (off_filter_mask & offload_bit(IFLA_OFFLOAD_XSTATS_L3_STATS))
		size += netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3)
				? nla_total_size(sizeof(struct rtnl_hw_stats64))
				: nla_total_size(0);
	return size;
}

// Validates, finds the device, sizes a buffer, fills it and sends it to the requester. The header
// must be validated before its fields are read.
int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct rtnl_stats_dump_filters filters;
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	int idxattr = 0, prividx = 0;
	struct if_stats_msg *ifsm;
	struct sk_buff *nskb;
	int err;

	err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	dev = stats_req_dev(net, ifsm);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	// An empty mask would produce a message with no statistics in it.
	if (!ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be set for stats get");
		return -EINVAL;
	}
	err = rtnl_stats_get_parse(nlh, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;

	nskb = nlmsg_new(if_nlmsg_stats_size(dev, &filters), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	// The flags are 0, not multipart, so a message that does not fit is cancelled instead of being
	// kept in part.
	err = rtnl_fill_statsinfo(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, &filters,
				  &idxattr, &prividx, extack);
	if (err < 0) {
		/* The size estimate was too small. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	// Sending takes over the buffer, so it is not freed here whatever the result.
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// Runs once per buffer. The saved arguments start at 0, giving a walk from the lowest index. The
// request is validated and parsed again in each pass, as the filter table lives on the stack.
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct rtnl_stats_dump_filters filters;
	struct net *net = sock_net(skb->sk);
	unsigned int flags = NLM_F_MULTI;
	struct if_stats_msg *ifsm;
	/* The device, then the group and position inside it. */
	long *ctx_ifindex = &cb->args[0];
	int idxattr = (int)cb->args[1];
	int prividx = (int)cb->args[2];
	unsigned long ifindex;
	void *entry;
	int err = 0;

	// Changes with the device list, which lets the loop notice devices that came or went between
	// passes.
	cb->seq = net->dev_base_seq;
	err = rtnl_valid_stats_req(cb->nlh, cb->strict_check, true, extack);
	if (err)
		return err;
	ifsm = (struct if_stats_msg *)nlmsg_data(cb->nlh);
	if (!ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be set for stats dump");
		return -EINVAL;
	}
	err = rtnl_stats_get_parse(cb->nlh, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;

	// Starts at the saved index. If the walk runs out, entry is null and LONG_MAX is stored, so
	// the next pass finds no device and the dump ends; after a break, the index of the unfinished
	// device is stored.
	xa_for_each_start(&net->dev_by_index, ifindex, entry, (unsigned long)*ctx_ifindex) {
		struct net_device *dev = (struct net_device *)entry;

		err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
					  flags, &filters, &idxattr, &prividx, extack);
		/* A message too big for an empty buffer can never be sent. */
		WARN_ON((err == -EMSGSIZE) && (skb->len == 0));
		if (err)
			break;
		// This device is complete, so the next one starts from its first group.
		prividx = 0;
		idxattr = 0;
		// The list changed since the previous message, so the reader is told the dump may be
		// inconsistent and can repeat it.
		if (cb->prev_seq && cb->seq != cb->prev_seq) {
			struct nlmsghdr *first = (struct nlmsghdr *)skb->data;

			first->nlmsg_flags |= NLM_F_DUMP_INTR;
		}
		cb->prev_seq = cb->seq;
	}
	*ctx_ifindex = entry ? (long)ifindex : LONG_MAX;
	// Saved after a failure too: that is how the next pass learns where inside the device to
	// continue.
	cb->args[1] = idxattr;
	cb->args[2] = prividx;
	return err;
}

// A request without the switch attribute succeeds and changes nothing.
int rtnl_stats_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	struct if_stats_msg *ifsm;
	bool notify = false;
	int err;

	err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	if (ifsm->family != AF_UNSPEC) {
		NL_SET_ERR_MSG(extack, "Address family should be AF_UNSPEC");
		return -EINVAL;
	}
	dev = stats_req_dev(net, ifsm);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	// The mask has no meaning when setting, so a nonzero one is refused to keep it free of
	// accidental use.
	if (ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be 0 for stats set");
		return -EINVAL;
	}
	err = nlmsg_parse(nlh, sizeof(*ifsm), tb, IFLA_STATS_GETSET_MAX, ifla_stats_set_policy, extack);
	if (err < 0)
		return err;
	if (tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]) {
		u8 enable = nla_get_u8(tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]);

		if (enable)
			err = netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, extack);
		else
			err = netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
		// Switching to the state already in force gives -EALREADY, which counts as success but is
		// not announced, since listeners would learn nothing new.
		if (!err)
			notify = true;
		else if (err != -EALREADY)
			return err;
	}
	if (notify)
		rtnl_offload_xstats_notify(dev);
	return 0;
}

// Sends the state flags, not the counters, for one device. Failure is not returned, because the
// switch itself has already taken effect.
void rtnl_offload_xstats_notify(struct net_device *dev)
{
	struct rtnl_stats_dump_filters response_filters = {};
	struct net *net = dev_net(dev);
	int idxattr = 0, prividx = 0;
	struct sk_buff *skb;
	// Covers the failed allocation; later errors come from the writer.
	int err = -ENOBUFS;

	ASSERT_RTNL();
	response_filters.mask[0] |= stats_bit(IFLA_STATS_LINK_OFFLOAD_XSTATS);
	response_filters.mask[IFLA_STATS_LINK_OFFLOAD_XSTATS] |= offload_bit(IFLA_OFFLOAD_XSTATS_HW_S_INFO);

	skb = nlmsg_new(if_nlmsg_stats_size(dev, &response_filters), GFP_KERNEL);
	if (!skb)
		goto errout;
	// Port and sequence are 0 because this answers no particular request.
	err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, 0, 0, 0, 0, &response_filters, &idxattr, &prividx, nullptr);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_STATS, nullptr, GFP_KERNEL);
	return;
errout:
	// Listeners get the error on their sockets and so know that they missed an announcement and
	// should ask again.
	rtnl_set_sk_err(net, RTNLGRP_STATS, err);
}

} // extern "C"
