/* The IPv4 configuration records over routing netlink: netconf messages
 * carry the six routing-relevant entries of a record ("all" -1, "default"
 * -2, or a device's), announced when they change and answered to
 * RTM_GETNETCONF requests and dumps, which run under RCU without the
 * routing-netlink lock; and link messages carry a device's whole record
 * as IFLA_INET_CONF, which a link change may also set. */
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netconf.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace {

/* The attributes in the order messages carry them, with their entries. */
constexpr struct {
	int type;
	int entry;
} netconf_attrs[] = {
	{NETCONFA_FORWARDING, IPV4_DEVCONF_FORWARDING},
	{NETCONFA_RP_FILTER, IPV4_DEVCONF_RP_FILTER},
	{NETCONFA_MC_FORWARDING, IPV4_DEVCONF_MC_FORWARDING},
	{NETCONFA_BC_FORWARDING, IPV4_DEVCONF_BC_FORWARDING},
	{NETCONFA_PROXY_NEIGH, IPV4_DEVCONF_PROXY_ARP},
	{NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN},
};

// Has to stay in step with inet_netconf_fill_devconf: the header, the interface index and one
// four-byte value for each attribute that type selects. A buffer sized too small makes the fill
// fail with -EMSGSIZE, which the senders report with WARN_ON.
int netconf_msgsize(int type)
{
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4);
	for (const auto &a : netconf_attrs)
		if (type == NETCONFA_ALL || type == a.type)
			size += nla_total_size(4);
	return size;
}

const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = {.type = NLA_U32, .len = 4},
	[NETCONFA_FORWARDING] = {.type = NLA_U32, .len = 4},
	[NETCONFA_RP_FILTER] = {.type = NLA_U32, .len = 4},
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = {.type = NLA_U32, .len = 4},
	[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.type = NLA_U32, .len = 4},
	[NETCONFA_INPUT] = {},
	[NETCONFA_BC_FORWARDING] = {},
};

// Appends one complete message or leaves the buffer as it was, which lets a dump stop at a full
// buffer and repeat the record later. A null devconf gives a message with the index alone.
int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv4_devconf *devconf, u32 portid,
			      u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ncm = static_cast<struct netconfmsg *>(nlmsg_data(nlh));
	ncm->ncm_family = AF_INET;
	if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex))
		goto nla_put_failure;
	if (devconf) {
		for (const auto &a : netconf_attrs) {
			if (type != NETCONFA_ALL && type != a.type)
				continue;
			// Entry numbers start at 1 and the array at 0, hence the minus one. READ_ONCE is
			// needed because values can be written while this reads them.
			if (nla_put_s32(skb, a.type, READ_ONCE(devconf->data[a.entry - 1])))
				goto nla_put_failure;
		}
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Takes the half-built message back out, so messages already in the buffer stay intact.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

/* The record an index names; caller holds RCU. A device's record comes
 * with a reference in *held. */
struct ipv4_devconf *devconf_by_index(struct net *net, int ifindex, struct in_device **held)
{
	*held = nullptr;
	// The two special indexes are negative and name no device, so they are answered before the
	// device lookup. Both leave *held null, and the caller then has nothing to put.
	if (ifindex == NETCONFA_IFINDEX_ALL)
		return net->ipv4.devconf_all;
	if (ifindex == NETCONFA_IFINDEX_DEFAULT)
		return net->ipv4.devconf_dflt;
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	struct in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
	if (!in_dev)
		return nullptr;
	// The caller goes on using the record after leaving its RCU section, so it needs a reference
	// and must drop it with in_dev_put.
	in_dev_hold(in_dev);
	*held = in_dev;
	return &in_dev->cnf;
}

int inet_netconf_valid_get_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			       struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf get request");
		return -EINVAL;
	}
	// Sockets that did not ask for strict checking get the lenient parse, and attributes other
	// than the index pass without complaint.
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy,
					      extack);
	int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy, extack);
	if (err)
		return err;
	// The policy accepts several attributes by type, but a get request is selected by the index
	// alone, so a strict caller is told about the rest.
	for (int i = 0; i <= NETCONFA_MAX; i++) {
		if (tb[i] && i != NETCONFA_IFINDEX) {
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in netconf get request");
			return -EINVAL;
		}
	}
	return 0;
}

const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
	[IFLA_INET_UNSPEC] = {},
	[IFLA_INET_CONF] = {.type = NLA_NESTED},
};

int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	(void)ext_filter_mask;
	// Accepts either RCU or the routing-netlink lock as protection for the pointer.
	struct in_device *in_dev = rcu_dereference_rtnl(dev->ip_ptr);
	if (!in_dev)
		return -ENODATA;
	// The record goes out as a flat array of 32-bit values, where position i is entry i + 1. A set
	// request differs: it nests one attribute per entry, with the entry number as its type.
	struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		((u32 *)nla_data(nla))[i] = (u32)READ_ONCE(in_dev->cnf.data[i]);
	return 0;
}

size_t inet_get_link_af_size(const struct net_device *dev, u32 ext_filter_mask)
{
	(void)ext_filter_mask;
	// Must agree with inet_fill_link_af, which adds nothing for a device without an IPv4 record.
	if (!rcu_dereference_rtnl(dev->ip_ptr))
		return 0;
	return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_INET_MAX + 1];

	// dev may be null, in which case only the attributes are checked.
	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	int err = nla_parse_nested_deprecated(tb, IFLA_INET_MAX, nla, inet_af_policy, extack);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		const struct nlattr *a;
		int rem;
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int type = nla_type(a);
			// These bounds are what inet_set_link_af builds on: it uses type - 1 as an array index
			// and reads four bytes without checking again. Entry 1 maps to slot 0 and
			// IPV4_DEVCONF_MAX to the last slot.
			if (nla_len(a) < 4 || type < 1 || type > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

int inet_set_link_af(struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct nlattr *tb[IFLA_INET_MAX + 1];

	if (!in_dev)
		return -EAFNOSUPPORT;
	// No policy is passed, because the attributes are expected to have gone through
	// inet_validate_link_af first. Calling this without that step would let an arbitrary type
	// index the array.
	if (nla_parse_nested_deprecated(tb, IFLA_INET_MAX, nla, nullptr, extack) < 0)
		return -EINVAL;
	if (tb[IFLA_INET_CONF]) {
		const struct nlattr *a;
		int rem;
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int type = nla_type(a);
			WRITE_ONCE(in_dev->cnf.data[type - 1], (int)nla_get_u32(a));
			// Records that the entry was set for this device itself, in the same bitmap that
			// giving the device an address fills completely.
			set_bit(type - 1, in_dev->cnf.state);
		}
	}
	return 0;
}

struct rtnl_af_ops inet_af_ops = {
	.family = AF_INET,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
};

} // namespace

extern "C" {

void inet_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv4_devconf *devconf)
{
	// Stands for a failed allocation and is replaced by the fill's own error if that is what goes
	// wrong.
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(netconf_msgsize(type), GFP_KERNEL);

	if (skb) {
		err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
		if (err >= 0) {
			// rtnl_notify takes over the buffer, so this path must neither free it nor fall
			// through to the error report.
			rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	// Listeners learn through a socket error that they missed a change and should read the state
	// again.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct in_device *held;
	int err = inet_netconf_valid_get_req(in_skb, nlh, tb, extack);

	if (err)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);

	rcu_read_lock();
	struct ipv4_devconf *devconf = devconf_by_index(net, ifindex, &held);
	// The section ends before the allocation because GFP_KERNEL may sleep, which is not allowed
	// inside it. From here on a device's record is kept by the reference in held.
	rcu_read_unlock();
	if (!devconf)
		return -ENODEV;

	err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(netconf_msgsize(NETCONFA_ALL), GFP_KERNEL);
	if (skb) {
		err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
						RTM_NEWNETCONF, 0, NETCONFA_ALL);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			// The buffer is given away here whatever the outcome, so only the failed fill above
			// frees it.
			err = rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
		}
	}
	// Reached on success and on failure alike once a record was found, so the reference is dropped
	// exactly once.
	if (held)
		in_dev_put(held);
	return err;
}

int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	/* args[0]: the device index to resume at; args[1]: 0 devices, 1
	 * "all", 2 "default", 3 done. */
	long *s_ifindex = &cb->args[0];
	long *s_stage = &cb->args[1];
	int err = 0;

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct netconfmsg))) {
			NL_SET_ERR_MSG(extack, "ipv4: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}

	rcu_read_lock();
	// Each stage is left only after all its messages fitted, so a later call repeats just the
	// record that failed. With a buffer that fills at "all", the next call skips the devices and
	// starts at stage 1.
	if (*s_stage == 0) {
		unsigned long ifindex;
		void *entry;
		xa_for_each_start(&net->dev_by_index, ifindex, entry, (unsigned long)*s_ifindex) {
			auto *dev = static_cast<struct net_device *>(entry);
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				continue;
			// NLM_F_MULTI marks each message as part of a longer answer.
			err = inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, NETLINK_CB(cb->skb).portid,
							nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
			if (err < 0) {
				*s_ifindex = (long)ifindex;
				// The saved index is that of the device that did not fit, and the walk starts at
				// it inclusively, so it is neither lost nor sent twice.
				goto done;
			}
		}
		*s_stage = 1;
	}
	if (*s_stage == 1) {
		err = inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all,
						NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
						NETCONFA_ALL);
		if (err < 0)
			goto done;
		*s_stage = 2;
	}
	if (*s_stage == 2) {
		err = inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
						NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
						NETCONFA_ALL);
		if (err < 0)
			goto done;
		*s_stage = 3;
	}
done:
	rcu_read_unlock();
	// A full buffer is no error as long as it holds something: the positive length asks for
	// another call. An error with an empty buffer means that not even one message fits and is
	// passed on. At stage 3 nothing is added, and the length 0 ends the dump.
	if (err < 0 && skb->len)
		return skb->len;
	return err < 0 ? err : skb->len;
}

void devinet_netconf_init(void)
{
	rtnl_af_register(&inet_af_ops);
	// Both handlers are registered to run without the routing-netlink lock, which is why they use
	// RCU and references of their own.
	rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf,
		      RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED);
}

} // extern "C"
