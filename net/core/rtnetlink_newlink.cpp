/* RTM_NEWLINK: change a device, change a device group, or create a
 * virtual device of a registered link kind. Also the pieces kinds call
 * when they make devices of their own (a pair's other end): allocation,
 * announcement, the namespace a request names and the parsing of a
 * nested link message.
 *
 * A created device is allocated and pre-configured here, registered by
 * its kind (or plainly), announced only once configured, then moved and
 * enslaved as asked; a failure at any point frees or unregisters it, so
 * no request leaves half a device behind. Everything runs under the
 * routing-netlink lock except a module request, after which the request
 * is evaluated afresh.
 */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/etherdevice.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_link.h>

// Handles a link request in two halves: __rtnl_newlink reads it, looks up the device, its master
// and the kind, then hands over to rtnl_changelink, rtnl_group_changelink or rtnl_newlink_create.
// Creation takes an unregistered device from rtnl_create_link, has it registered by the kind's
// newlink or register_netdevice, and lets rtnl_configure_link set flags and announce it.
// validate_linkmsg guards changes and creation alike. The attribute tables live in one scratch
// block owned by rtnl_newlink and are passed down by pointer. Namespace lookups return either a
// held reference, which the caller must put, or an error pointer.
#define MODULE_NAME_LEN_LINK 56

namespace {

/* Per-request scratch: the link attributes and the two kind tables. */
struct rtnl_newlink_tbs {
	struct nlattr *tb[IFLA_MAX + 1];
	// The parser writes maxtype + 1 entries here, so __rtnl_newlink refuses a kind whose maxtype
	// exceeds RTNL_MAX_TYPE before parsing; slave_attr has the same rule with its own limit.
	struct nlattr *attr[RTNL_MAX_TYPE + 1];
	struct nlattr *slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
};

// Inclusive upper bound for both queue counts in rtnl_create_link: 4096 passes, 4097 is refused.
constexpr unsigned int max_queues = 4096;

// Applies one request to the devices of a group, validating and changing them one after another.
// The first error ends the walk and is returned, with devices handled earlier keeping their
// changes. A group without members gives 0.
int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group, struct ifinfomsg *ifm,
			  struct netlink_ext_ack *extack, struct nlattr **tb)
{
	struct net_device *dev, *aux;
	int err;

	// The safe form of the walk has the next device in hand already, because do_setlink may take
	// the current one off this namespace's list.
	for_each_netdev_safe(net, dev, aux) {
		if (dev->group != group)
			continue;
		err = validate_linkmsg(dev, tb, extack);
		if (err < 0)
			return err;
		err = do_setlink(skb, dev, ifm, extack, tb, 0);
		if (err < 0)
			return err;
	}
	return 0;
}

/* The changes of an existing device: its kind's and its master kind's own
 * data first, then the generic attributes. */
int rtnl_changelink(const struct sk_buff *skb, struct nlmsghdr *nlh, const struct rtnl_link_ops *ops,
		    struct net_device *dev, const struct rtnl_link_ops *m_ops, struct net_device *master,
		    struct rtnl_newlink_tbs *tbs, struct nlattr **data, struct nlattr **slave_data,
		    struct nlattr *linkinfo[], struct netlink_ext_ack *extack)
{
	struct nlattr **tb = tbs->tb;
	int status = 0;
	int err;

	// The device exists, so a request that insists on a new one fails here, and replacing a device
	// in place is not offered.
	if (nlh->nlmsg_flags & NLM_F_EXCL)
		return -EEXIST;
	if (nlh->nlmsg_flags & NLM_F_REPLACE)
		return -EOPNOTSUPP;
	// Generic attributes are checked before the kind hooks run, so that a bad one is refused while
	// the device is still untouched.
	err = validate_linkmsg(dev, tb, extack);
	if (err < 0)
		return err;
	if (linkinfo[IFLA_INFO_DATA]) {
		// The data was parsed with the policy of the kind named in the request. Handing it to a
		// device of another kind would give the attribute numbers a different meaning, so the two
		// kinds must be the same.
		if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
			return -EOPNOTSUPP;
		err = ops->changelink(dev, tb, data, extack);
		if (err < 0)
			return err;
		status = 3;
	}
	if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
		// m_ops is null when the device has no master or the master belongs to no kind; nobody
		// could then interpret the port data.
		if (!m_ops || !m_ops->slave_changelink)
			return -EOPNOTSUPP;
		err = m_ops->slave_changelink(master, dev, tb, slave_data, extack);
		if (err < 0)
			return err;
		status = 3;
	}
	// The status tells do_setlink whether a kind hook has already changed the device; it is 0 when
	// none ran.
	return do_setlink(skb, dev, (struct ifinfomsg *)nlmsg_data(nlh), extack, tb, status);
}

// Two namespaces matter here: dest_net is where the device ends up, link_net (optional) is where
// it is first made. Up to registration a failure frees the device; after it, the device has to be
// unregistered. Both namespace references are dropped at the common exit, on success too.
int rtnl_newlink_create(struct sk_buff *skb, struct ifinfomsg *ifm, const struct rtnl_link_ops *ops,
			const struct nlmsghdr *nlh, struct nlattr **tb, struct nlattr **data,
			struct netlink_ext_ack *extack)
{
	unsigned char name_assign_type = NET_NAME_USER;
	struct net *net = sock_net(skb->sk);
	u32 portid = NETLINK_CB(skb).portid;
	struct net *dest_net, *link_net = nullptr;
	struct net_device *dev;
	char ifname[IFNAMSIZ];
	int err;

	// rtnl_create_link needs one of these two to obtain a device.
	if (!ops->alloc && !ops->setup)
		return -EOPNOTSUPP;
	if (tb[IFLA_IFNAME]) {
		nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	} else {
		// Leaves a literal %d for registration to fill in: kind "dummy" gives "dummy%d", which
		// becomes "dummy0" if that is the first free name.
		snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		name_assign_type = NET_NAME_ENUM;
	}

	// Returns a held reference, so later exits must pass through out.
	dest_net = rtnl_link_get_net_capable(skb, net, tb, CAP_NET_ADMIN);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);

	if (tb[IFLA_LINK_NETNSID]) {
		int id = nla_get_s32(tb[IFLA_LINK_NETNSID]);

		// The id is looked up among those dest_net knows, not those of the requester's namespace.
		link_net = get_net_ns_by_id(dest_net, id);
		if (!link_net) {
			NL_SET_ERR_MSG(extack, "Unknown network namespace id");
			err = -EINVAL;
			goto out;
		}
		// Set ahead of the test so that the jump to out carries it; rtnl_create_link's result
		// decides from there on.
		err = -EPERM;
		if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN))
			goto out;
	}

	// With a link_net the device starts there and moves to dest_net after it has been registered
	// and configured.
	dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, extack);
	if (IS_ERR(dev)) {
		err = (int)PTR_ERR(dev);
		goto out;
	}
	// Zero leaves the choice of an index to registration. A positive value is a wish:
	// __rtnl_newlink found no device with it in the requester's namespace.
	dev->ifindex = ifm->ifi_index;

	// A kind with newlink must register the device itself. Without a link_net it is given the
	// requester's namespace, which may differ from the dest_net already set on the device.
	if (ops->newlink)
		err = ops->newlink(link_net ? link_net : net, dev, tb, data, extack);
	else
		err = register_netdevice(dev);
	// Registration did not succeed, so the device is simply freed; the unregister path is for
	// devices that got further.
	if (err < 0) {
		free_netdev(dev);
		goto out;
	}

	err = rtnl_configure_link(dev, ifm, portid, nlh);
	if (err < 0)
		goto out_unregister;
	if (link_net) {
		err = __dev_change_net_namespace(dev, dest_net, ifname, 0);
		if (err < 0)
			goto out_unregister;
	}
	// Enslaving comes last, so that it happens in the device's final namespace.
	if (tb[IFLA_MASTER]) {
		err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
		if (err)
			goto out_unregister;
	}
out:
	if (link_net)
		put_net(link_net);
	put_net(dest_net);
	return err;
out_unregister:
	// What newlink set up, dellink takes down. It may queue more than one device, such as both
	// ends of a pair, and the list is then unregistered in one go. dellink is called without a
	// test, so a kind with newlink must have one.
	if (ops->newlink) {
		LIST_HEAD(list_kill);

		ops->dellink(dev, &list_kill);
		unregister_netdevice_many(&list_kill);
	} else {
		unregister_netdevice_queue(dev, nullptr);
	}
	goto out;
}

// Resolves the request in a fixed order: attributes, device, master, kind, kind data, port data.
// An existing device is changed; without one, the create flag separates creation from a group
// change. Kind data is validated before that choice, so the hook runs for changes as well.
int __rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct rtnl_newlink_tbs *tbs,
		   struct netlink_ext_ack *extack)
{
	struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
	struct nlattr **const tb = tbs->tb;
	const struct rtnl_link_ops *m_ops;
	struct net_device *master_dev;
	struct net *net = sock_net(skb->sk);
	const struct rtnl_link_ops *ops;
	struct nlattr **slave_data;
	char kind[MODULE_NAME_LEN_LINK];
	struct net_device *dev;
	struct ifinfomsg *ifm;
	struct nlattr **data;
	bool link_specified;
	int err;

	// Set before the second reading, so a kind that disappears again cannot cause another module
	// load and an endless loop.
	bool replayed = false;
replay:
	err = rtnl_parse_link_request(nlh, tb, false, extack);
	if (err < 0)
		return err;

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	// An index takes precedence over a name, which leaves the name attribute free to serve as a
	// new name for the device found.
	if (ifm->ifi_index > 0) {
		link_specified = true;
		dev = __dev_get_by_index(net, ifm->ifi_index);
	} else if (ifm->ifi_index < 0) {
		NL_SET_ERR_MSG(extack, "ifindex can't be negative");
		return -EINVAL;
	} else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
		// Remembered even if the lookup finds nothing: a request for a missing named device must
		// end in -ENODEV and not fall through to a group change.
		link_specified = true;
		dev = rtnl_dev_get(net, tb);
	} else {
		link_specified = false;
		dev = nullptr;
	}

	master_dev = nullptr;
	m_ops = nullptr;
	if (dev) {
		master_dev = netdev_master_upper_dev_get(dev);
		if (master_dev)
			m_ops = master_dev->rtnl_link_ops;
	}

	if (tb[IFLA_LINKINFO]) {
		err = nla_parse_nested_deprecated(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], rtnl_ifla_info_policy,
						  nullptr);
		if (err < 0)
			return err;
	} else {
		// linkinfo is on the stack and is indexed below whether or not the request carried link
		// information.
		memset(linkinfo, 0, sizeof(linkinfo));
	}

	if (linkinfo[IFLA_INFO_KIND]) {
		// Room for 55 characters and the terminator.
		nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		ops = rtnl_link_ops_get(kind);
	} else {
		// The empty string later tells a request without a kind from one whose kind is not
		// registered.
		kind[0] = '\0';
		ops = nullptr;
	}

	data = nullptr;
	if (ops) {
		if (ops->maxtype > RTNL_MAX_TYPE)
			return -EINVAL;
		// data stays null if the kind takes no attributes or the request has none, so validate and
		// newlink must cope with null.
		if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
			err = nla_parse_nested_deprecated(tbs->attr, (int)ops->maxtype, linkinfo[IFLA_INFO_DATA],
							  ops->policy, extack);
			if (err < 0)
				return err;
			data = tbs->attr;
		}
		if (ops->validate) {
			err = ops->validate(tb, data, extack);
			if (err < 0)
				return err;
		}
	}

	slave_data = nullptr;
	if (m_ops) {
		if (m_ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE)
			return -EINVAL;
		if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
			err = nla_parse_nested_deprecated(tbs->slave_attr, (int)m_ops->slave_maxtype,
							  linkinfo[IFLA_INFO_SLAVE_DATA], m_ops->slave_policy,
							  extack);
			if (err < 0)
				return err;
			slave_data = tbs->slave_attr;
		}
	}

	// Reached with the create flag set as well; rtnl_changelink fails such a request only if it is
	// also exclusive.
	if (dev)
		return rtnl_changelink(skb, nlh, ops, dev, m_ops, master_dev, tbs, data, slave_data, linkinfo,
				       extack);

	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		/* No device: a whole group, or nothing to change. */
		if (link_specified || !tb[IFLA_GROUP])
			return -ENODEV;
		return rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, extack, tb);
	}

	// Creation does not apply these two, so they are refused instead of being silently dropped.
	if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
		return -EOPNOTSUPP;

	if (!ops) {
		if (kind[0] && !replayed) {
			/* The lock is dropped for the loader; the request is
			 * read again afterwards, as anything may have changed. */
			__rtnl_unlock();
			request_module("rtnl-link-%s", kind);
			rtnl_lock();
			// The loader's own result is not looked at; what counts is whether the kind is
			// registered now.
			ops = rtnl_link_ops_get(kind);
			if (ops) {
				replayed = true;
				goto replay;
			}
		}
		NL_SET_ERR_MSG(extack, "Unknown device type");
		return -EOPNOTSUPP;
	}

	return rtnl_newlink_create(skb, ifm, ops, nlh, tb, data, extack);
}

} // namespace

extern "C" {

// The tables are large, hence the heap instead of the stack. They are freed on return, so kind
// hooks may use the attribute pointers during the call but must not keep them.
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	auto *tbs = (struct rtnl_newlink_tbs *)kmalloc(sizeof(struct rtnl_newlink_tbs), GFP_KERNEL);
	int ret;

	if (!tbs)
		return -ENOMEM;
	ret = __rtnl_newlink(skb, nlh, tbs, extack);
	kfree(tbs);
	return ret;
}

// With netns_id_only the caller accepts nothing but the target id, so a pid or descriptor is
// refused. Otherwise at most one of the three may be present: pid plus descriptor counts 2 and
// fails, while none at all is fine.
int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack, bool netns_id_only)
{
	if (netns_id_only) {
		if (!tb[IFLA_NET_NS_PID] && !tb[IFLA_NET_NS_FD])
			return 0;
		NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	if ((tb[IFLA_NET_NS_PID] ? 1 : 0) + (tb[IFLA_NET_NS_FD] ? 1 : 0) + (tb[IFLA_TARGET_NETNSID] ? 1 : 0) > 1) {
		NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
		return -EINVAL;
	}
	return 0;
}

// A pid wins over a descriptor, and with neither the source namespace gets an extra reference. The
// target id is not considered and no permission is checked; rtnl_link_get_net_capable does both.
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
	if (tb[IFLA_NET_NS_FD])
		return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
	return get_net(src_net);
}

// An unknown target id, for which the lookup returns null, becomes an error pointer, so callers
// need just an IS_ERR test. A refused caller gets no reference.
struct net *rtnl_link_get_net_capable(const struct sk_buff *skb, struct net *src_net, struct nlattr *tb[], int cap)
{
	struct net *net;

	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		net = rtnl_link_get_net(src_net, tb);
	} else if (tb[IFLA_TARGET_NETNSID]) {
		net = get_net_ns_by_id(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
		if (!net)
			return (struct net *)ERR_PTR(-EINVAL);
	} else {
		net = get_net(src_net);
	}
	if (IS_ERR(net))
		return net;
	if (!netlink_ns_capable(skb, net->user_ns, cap)) {
		put_net(net);
		return (struct net *)ERR_PTR(-EPERM);
	}
	return net;
}

/* The namespace with that id in the socket's, provided the socket's opener
 * administers it. */
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid)
{
	// The reference taken here passes to the caller on success and is put on refusal.
	struct net *net = get_net_ns_by_id(sock_net(sk), netnsid);

	if (!net)
		return (struct net *)ERR_PTR(-EINVAL);
	if (!sk_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
		put_net(net);
		return (struct net *)ERR_PTR(-EACCES);
	}
	return net;
}

// A device whose link lies in its own namespace needs no further right.
bool rtnl_dev_link_net_capable(const struct net_device *dev, struct net *link_net)
{
	if (dev_net(dev) == link_net)
		return true;
	return ns_capable(link_net->user_ns, CAP_NET_ADMIN);
}

// The nested attribute holds a link header followed by ordinary link attributes, so parsing starts
// behind the header. A payload of 24 bytes, with a 16-byte header, leaves 8 bytes of attributes; a
// bare header leaves 0.
int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr)
{
	const struct ifinfomsg *ifmp = (const struct ifinfomsg *)nla_data(nla_peer);
	const struct nlattr *attrs = (const struct nlattr *)((const char *)nla_data(nla_peer) + sizeof(struct ifinfomsg));
	int len = nla_len(nla_peer) - (int)sizeof(struct ifinfomsg);

	/* The policy of the kind said at least a header's worth. */
	if (ifmp->ifi_index < 0) {
		NL_SET_ERR_MSG_ATTR(exterr, nla_peer, "ifindex can't be negative");
		return -EINVAL;
	}
	return nla_parse_deprecated(tb, IFLA_MAX, attrs, len, rtnl_ifla_policy, exterr);
}

// Checks without changing anything. A null dev skips the limits that depend on a device, but
// address family settings are still checked.
int validate_linkmsg(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	if (dev) {
		// With addr_len 6, a 4-byte address is refused because it could not fill the device's
		// address.
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
			NL_SET_ERR_MSG(extack, "too big gso_max_size");
			return -EINVAL;
		}
		// rtnl_create_link stores this as u16, so the general limit applies besides the device's
		// own.
		if (tb[IFLA_GSO_MAX_SEGS] &&
		    (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > GSO_MAX_SEGS ||
		     nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
			NL_SET_ERR_MSG(extack, "too big gso_max_segs");
			return -EINVAL;
		}
		if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > GRO_MAX_SIZE) {
			NL_SET_ERR_MSG(extack, "too big gro_max_size");
			return -EINVAL;
		}
		if (tb[IFLA_GSO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
			NL_SET_ERR_MSG(extack, "too big gso_ipv4_max_size");
			return -EINVAL;
		}
		if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > GRO_MAX_SIZE) {
			NL_SET_ERR_MSG(extack, "too big gro_ipv4_max_size");
			return -EINVAL;
		}
	}
	if (tb[IFLA_AF_SPEC]) {
		struct nlattr *af;
		int rem, err;

		// The type of each nested attribute is an address family number. The family's validator
		// may be given a null dev.
		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));

			if (!af_ops)
				return -EAFNOSUPPORT;
			if (!af_ops->set_link_af)
				return -EOPNOTSUPP;
			if (af_ops->validate_link_af) {
				err = af_ops->validate_link_af(dev, af, extack);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

// Returns an unregistered device or an error pointer, not null. Settings are written straight into
// the fields, without notifications, because no one else can see the device yet.
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack)
{
	unsigned int num_tx_queues = 1;
	unsigned int num_rx_queues = 1;
	struct net_device *dev;
	int err;

	// The request beats the kind's default, which beats 1. The range check below covers the kind's
	// value too.
	if (tb[IFLA_NUM_TX_QUEUES])
		num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx_queues = ops->get_num_tx_queues();
	if (tb[IFLA_NUM_RX_QUEUES])
		num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx_queues = ops->get_num_rx_queues();

	if (num_tx_queues < 1 || num_tx_queues > max_queues) {
		NL_SET_ERR_MSG(extack, "Invalid number of transmit queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}
	if (num_rx_queues < 1 || num_rx_queues > max_queues) {
		NL_SET_ERR_MSG(extack, "Invalid number of receive queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}

	if (ops->alloc) {
		dev = ops->alloc(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
		if (IS_ERR(dev))
			return dev;
	} else {
		dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues,
				       num_rx_queues);
	}
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENOMEM);

	// This has to wait until the device is allocated, since the kind's setup supplies the address
	// length and offload limits it compares with.
	err = validate_linkmsg(dev, tb, extack);
	if (err < 0) {
		free_netdev(dev);
		return (struct net_device *)ERR_PTR(err);
	}

	dev_net_set(dev, net);
	dev->rtnl_link_ops = ops;
	// rtnl_configure_link reads this state to tell a first announcement from a later change.
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

	if (tb[IFLA_MTU]) {
		u32 mtu = nla_get_u32(tb[IFLA_MTU]);

		err = dev_validate_mtu(dev, (int)mtu, extack);
		if (err) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(err);
		}
		dev->mtu = mtu;
	}
	if (tb[IFLA_ADDRESS]) {
		dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev->group = nla_get_u32(tb[IFLA_GROUP]);
	// A size within the legacy maximum is taken for IPv4 as well; a larger one leaves the IPv4
	// limit alone. The explicit IPv4 attributes are applied further down, so they win.
	if (tb[IFLA_GSO_MAX_SIZE]) {
		dev->gso_max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
		if (dev->gso_max_size <= GSO_LEGACY_MAX_SIZE)
			dev->gso_ipv4_max_size = dev->gso_max_size;
	}
	if (tb[IFLA_GSO_MAX_SEGS])
		dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
	if (tb[IFLA_GRO_MAX_SIZE]) {
		dev->gro_max_size = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
		if (dev->gro_max_size <= GRO_LEGACY_MAX_SIZE)
			dev->gro_ipv4_max_size = dev->gro_max_size;
	}
	if (tb[IFLA_GSO_IPV4_MAX_SIZE])
		dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
	if (tb[IFLA_GRO_IPV4_MAX_SIZE])
		dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
	return dev;
}

// Expects a registered device. ifm may be null, which leaves the flags as they are and just
// announces the device.
int rtnl_configure_link(struct net_device *dev, struct ifinfomsg *ifm, u32 portid, const struct nlmsghdr *nlh)
{
	unsigned int old_flags = dev->flags;
	int err;

	// Bits set in ifi_change come from the request and the rest from the device: flags and change
	// both IFF_UP bring it up and alter nothing else. With ifi_change 0 the flags are taken whole.
	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		unsigned int flags = ifm->ifi_flags;

		/* Promiscuity and all-multicast as the user set them, not as
		 * the device runs. */
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) |
				(((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) &
				 ~ifm->ifi_change);
		err = __dev_change_flags(dev, flags, nullptr);
		if (err < 0)
			return err;
	}
	if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
		// Already announced, so the change mask holds just the differing bits: 0x1002 turned into
		// 0x1003 reports 0x1.
		__dev_notify_flags(dev, old_flags, old_flags ^ dev->flags, portid, nlh);
	} else {
		dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
		// On the first announcement there is no earlier state to compare with, so every flag
		// counts as changed.
		__dev_notify_flags(dev, old_flags, ~0U, portid, nlh);
	}
	return 0;
}

} // extern "C"
