/* RTM_DELLINK, and the alternative names of RTM_NEWLINKPROP and
 * RTM_DELLINKPROP. A device is deleted through its kind only: one a
 * driver registered by itself has no kind and cannot be deleted here.
 * All three run under the routing-netlink lock.
 */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_link.h>

namespace {

/* The size a property list of k names needs must stay below a netlink
 * attribute's limit. */
constexpr size_t prop_list_size(size_t names) { return 4 + 132 * names; }

// Deletes a whole group in two passes: the first checks that each member has a kind with a dellink
// callback, the second queues them all for one batched unregistration. A single member that cannot
// be deleted thus refuses the request with -EOPNOTSUPP before any device is touched. The
// routing-netlink lock keeps the membership the same between the passes.
int rtnl_group_dellink(const struct net *net, int group)
{
	struct net_device *dev, *aux;
	LIST_HEAD(list_kill);
	bool found = false;

	// Group 0 is where devices start out, so it cannot be deleted as a whole.
	if (!group)
		return -EPERM;
	for_each_netdev(net, dev) {
		if (dev->group != group)
			continue;
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

		found = true;
		if (!ops || !ops->dellink)
			return -EOPNOTSUPP;
	}
	if (!found)
		return -ENODEV;
	// The safe walk tolerates a callback that takes the current device off the list. The ops need
	// no check here, because the first pass made it.
	for_each_netdev_safe(net, dev, aux) {
		if (dev->group != group)
			continue;
		dev->rtnl_link_ops->dellink(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
	return 0;
}

// Adds or removes one alternative name. It only ever sets *changed to true, so one flag of the
// caller gathers the outcome of a whole list.
int rtnl_alt_ifname(int cmd, struct net_device *dev, struct nlattr *attr, bool *changed,
		    struct netlink_ext_ack *extack)
{
	char *alt_ifname;
	size_t size;
	int err;

	err = __nla_validate(attr, attr->nla_len, IFLA_MAX, rtnl_ifla_policy, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;

	if (cmd == RTM_NEWLINKPROP) {
		struct netdev_name_node *name_node;
		size_t names = 0;

		rcu_read_lock();
		netdev_for_each_altname(dev, name_node) names++;
		rcu_read_unlock();
		// Sized as if the new name were already there. With 495 names the sum is 4 + 132 * 495 +
		// 132 = 65476, which passes; with 496 it is 65608, which is refused.
		size = prop_list_size(names) + 132;
		if (size >= U16_MAX) {
			NL_SET_ERR_MSG(extack, "effective property list too long");
			return -EINVAL;
		}
	}

	// The attribute's string is copied because a name node outlives the request. The copy is freed
	// below unless the node took it; then the pointer is null and kfree does nothing.
	alt_ifname = nla_strdup(attr, GFP_KERNEL_ACCOUNT);
	if (!alt_ifname)
		return -ENOMEM;

	if (cmd == RTM_NEWLINKPROP) {
		err = netdev_name_node_alt_create(dev, alt_ifname);
		/* The name node keeps the string on success. */
		if (!err)
			alt_ifname = nullptr;
	} else if (cmd == RTM_DELLINKPROP) {
		err = netdev_name_node_alt_destroy(dev, alt_ifname);
	} else {
		WARN_ON_ONCE(1);
		err = -EINVAL;
	}
	kfree(alt_ifname);
	if (!err)
		*changed = true;
	return err;
}

int rtnl_linkprop(int cmd, struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	struct net_device *dev;
	struct ifinfomsg *ifm;
	bool changed = false;
	struct nlattr *attr;
	int err, rem;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, rtnl_ifla_policy, extack);
	if (err)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack, true);
	if (err)
		return err;

	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	dev = rtnl_dev_select(net, ifm, tb);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);

	if (!tb[IFLA_PROP_LIST])
		return 0;
	// Other attribute types in the list are skipped. However many names change, one state change
	// is announced after the loop.
	nla_for_each_nested(attr, tb[IFLA_PROP_LIST], rem) {
		if (nla_type(attr) != IFLA_ALT_IFNAME)
			continue;
		err = rtnl_alt_ifname(cmd, dev, attr, &changed, extack);
		if (err)
			return err;
	}
	if (changed)
		netdev_state_change(dev);
	return 0;
}

} // namespace

extern "C" {

int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	LIST_HEAD(list_kill);

	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many_notify(&list_kill, portid, nlh);
	return 0;
}

// The device is chosen by index, else by name, else a whole group is deleted. The group branch
// leaves dev null, and its own result is returned, since -ENODEV is set only after a failed lookup
// by index or name.
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	u32 portid = NETLINK_CB(skb).portid;
	struct nlattr *tb[IFLA_MAX + 1];
	struct net *tgt_net = net;
	struct net_device *dev = nullptr;
	struct ifinfomsg *ifm;
	int err;

	err = rtnl_parse_link_request(nlh, tb, true, extack);
	if (err < 0)
		return err;

	if (tb[IFLA_TARGET_NETNSID]) {
		tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}

	err = -EINVAL;
	ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
	else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
		dev = rtnl_dev_get(tgt_net, tb);
	else if (tb[IFLA_GROUP])
		err = rtnl_group_dellink(tgt_net, (int)nla_get_u32(tb[IFLA_GROUP]));
	else
		goto out;

	if (!dev) {
		if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME] || ifm->ifi_index > 0)
			err = -ENODEV;
		goto out;
	}
	err = rtnl_delete_link(dev, portid, nlh);
out:
	if (tgt_net != net)
		put_net(tgt_net);
	return err;
}

int rtnl_newlinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_linkprop(RTM_NEWLINKPROP, skb, nlh, extack);
}

int rtnl_dellinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_linkprop(RTM_DELLINKPROP, skb, nlh, extack);
}

} // extern "C"
