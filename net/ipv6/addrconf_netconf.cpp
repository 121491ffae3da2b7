/* The IPv6 configuration records over routing netlink: netconf messages
 * carry the four routing-relevant entries of a record ("all" -1,
 * "default" -2, or a device's), announced to the IPv6 netconf group when
 * they change and answered to RTM_GETNETCONF requests and dumps, which run
 * under RCU without the routing-netlink lock. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/netconf.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "addrconf_internal.h"

namespace {

/* The attributes after the index, in the order messages carry them. */
constexpr int netconf_types[] = {NETCONFA_FORWARDING, NETCONFA_MC_FORWARDING, NETCONFA_PROXY_NEIGH,
				 NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN};

// Reads one entry without a lock, since writers may run at the same time. The default case serves
// NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, so a type added to netconf_types needs a case of its own
// or it would report that value.
s32 netconf_value(const struct ipv6_devconf *cnf, int type)
{
	switch (type) {
	case NETCONFA_FORWARDING:
		return READ_ONCE(cnf->forwarding);
	case NETCONFA_MC_FORWARDING:
		return atomic_read(&cnf->mc_forwarding);
	case NETCONFA_PROXY_NEIGH:
		return READ_ONCE(cnf->proxy_ndp);
	default:
		return READ_ONCE(cnf->ignore_routes_with_linkdown);
	}
}

// Payload size for a type. NETCONFA_ALL needs 4 bytes of padded header, 8 for the index and four
// times 8 for the entries, 44 in all; a single type needs 20. This must keep step with
// inet6_netconf_fill_devconf.
int netconf_msgsize(int type)
{
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4);
	for (int t : netconf_types)
		if (type == NETCONFA_ALL || type == t)
			size += nla_total_size(4);
	return size;
}

const struct nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = {.type = NLA_U32, .len = 4},
	[NETCONFA_FORWARDING] = {.type = NLA_U32, .len = 4},
	[NETCONFA_RP_FILTER] = {},
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = {.type = NLA_U32, .len = 4},
	[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.type = NLA_U32, .len = 4},
	[NETCONFA_INPUT] = {},
	[NETCONFA_BC_FORWARDING] = {},
};

/* The record an index names; caller holds RCU. A device's record comes
 * with a reference on its IPv6 state in *held. */
struct ipv6_devconf *devconf_by_index(struct net *net, int ifindex, struct inet6_dev **held)
{
	*held = nullptr;
	if (ifindex == NETCONFA_IFINDEX_ALL)
		return net->ipv6.devconf_all;
	if (ifindex == NETCONFA_IFINDEX_DEFAULT)
		return net->ipv6.devconf_dflt;
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	// A count already at zero means the state is being torn down, so it is treated as absent and
	// not revived. The two special records above take no reference and leave *held null.
	if (!idev || !refcount_inc_not_zero(&idev->refcnt))
		return nullptr;
	*held = idev;
	return &idev->cnf;
}

// Sockets that did not ask for strict checking keep the lenient parse. Strict requests may carry
// NETCONFA_IFINDEX and no other attribute.
int netconf_valid_get_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			  struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for netconf get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy,
					      extack);
	int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= NETCONFA_MAX; i++) {
		if (tb[i] && i != NETCONFA_IFINDEX) {
			NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in netconf get request");
			return -EINVAL;
		}
	}
	return 0;
}

/* One record of a dump, all its attributes. */
int dump_one(struct sk_buff *skb, struct netlink_callback *cb, int ifindex, const struct ipv6_devconf *cnf)
{
	return inet6_netconf_fill_devconf(skb, ifindex, cnf, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					  RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
}

} // namespace

extern "C" {

// Adds a whole message or nothing: if an attribute does not fit, nlmsg_cancel trims the skb back
// to where the message began, so a dump can send what it has and repeat this record later. A null
// devconf gives a message with the index alone.
int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv6_devconf *devconf, u32 portid,
			       u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ncm = static_cast<struct netconfmsg *>(nlmsg_data(nlh));
	ncm->ncm_family = AF_INET6;
	if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex))
		goto nla_put_failure;
	if (devconf) {
		for (int t : netconf_types) {
			if ((type == NETCONFA_ALL || type == t) && nla_put_s32(skb, t, netconf_value(devconf, t)))
				goto nla_put_failure;
		}
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet6_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv6_devconf *devconf)
{
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(netconf_msgsize(type), GFP_KERNEL);

	if (skb) {
		err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
		if (err >= 0) {
			// rtnl_notify takes over the skb, so it must not be freed on this path.
			rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
			return;
		}
		// The buffer was sized for this very type, so -EMSGSIZE means that netconf_msgsize and the
		// fill routine disagree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	// The listeners of the group miss this change; the error on their sockets lets them find out.
	rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
}

int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct inet6_dev *held;
	int err = netconf_valid_get_req(in_skb, nlh, tb, extack);

	if (err)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	const int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);

	// The RCU section ends before the allocation below, because GFP_KERNEL may sleep. From then on
	// the reference in held keeps a device's record alive until in6_dev_put.
	rcu_read_lock();
	struct ipv6_devconf *devconf = devconf_by_index(net, ifindex, &held);
	rcu_read_unlock();
	if (!devconf)
		return -EINVAL;

	err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(netconf_msgsize(NETCONFA_ALL), GFP_KERNEL);
	if (skb) {
		err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
						 RTM_NEWNETCONF, 0, NETCONFA_ALL);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			// rtnl_unicast consumes the skb whether or not it is delivered, so only a failed fill
			// frees it here.
			err = rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
		}
	}
	if (held)
		in6_dev_put(held);
	return err;
}

// Writes the devices in index order, then "all", then "default", over as many calls as needed.
// Once args[1] has reached 2 a further call writes nothing and returns a length of 0, which ends
// the dump.
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	/* args[0]: the device index to resume at; args[1]: how many of the
	 * two special records ("all", then "default") are written. */
	long *s_ifindex = &cb->args[0];
	long *s_special = &cb->args[1];
	int err = 0;

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv6: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv6: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}

	rcu_read_lock();
	if (*s_special == 0) {
		unsigned long ifindex;
		void *entry;
		xa_for_each_start(&net->dev_by_index, ifindex, entry, (unsigned long)*s_ifindex) {
			auto *dev = static_cast<struct net_device *>(entry);
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (!idev)
				continue;
			err = dump_one(skb, cb, dev->ifindex, &idev->cnf);
			if (err < 0) {
				*s_ifindex = (long)ifindex;
				goto done;
			}
		}
		err = dump_one(skb, cb, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
		// LONG_MAX lies beyond every int device index, so on the next call the device loop finds
		// nothing and the dump goes straight to the "all" record.
		if (err < 0) {
			*s_ifindex = LONG_MAX;
			goto done;
		}
		*s_special = 1;
	}
	if (*s_special == 1) {
		err = dump_one(skb, cb, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
		if (err < 0)
			goto done;
		*s_special = 2;
	}
done:
	rcu_read_unlock();
	// Running out of room is no failure when earlier records are in the skb: returning its length
	// sends them, and the next call resumes at the saved position. With an empty skb the error
	// itself is returned.
	if (err < 0 && skb->len)
		return skb->len;
	return err < 0 ? err : skb->len;
}

} // extern "C"
