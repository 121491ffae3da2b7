/* Configuration changes of a registered device: up and down, flags and
 * the promiscuity and all-multicast counts, MTU, hardware address,
 * carrier, name, description, queue length, group and protocol-down.
 *
 * Everything here runs under the routing-netlink lock, which serialises
 * all configuration; the functions that lock-free readers race with write
 * flags, mtu and the counts with single stores. Each change is told to
 * the device notifier chains and, where user space cares, to routing
 * netlink listeners as RTM_NEWLINK.
 */
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/kobject.h>
#include <korvu/net.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/pm_runtime.h>
#include <korvu/bottom_half.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/random.h>
#include <korvu/rtnetlink.h>
#include <korvu/rwsem.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/audit.h>

/* Serialises renames with each other. */
static DECLARE_RWSEM(devnet_rename_sem);
/* Serialises replacement of a device's description. */
static DEFINE_MUTEX(ifalias_mutex);

/* What a user may change, and what stays the device's own. */
static constexpr unsigned int user_flags_mask =
	IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA;
static constexpr unsigned int volatile_flags =
	IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING |
	IFF_LOWER_UP | IFF_DORMANT;
static constexpr unsigned int kept_flags_mask = IFF_UP | volatile_flags | IFF_PROMISC | IFF_ALLMULTI;
static_assert(user_flags_mask == 0xF0A4 && kept_flags_mask == 0x70F5B);

static int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev,
					   struct netlink_ext_ack *extack)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = extack};

	return call_netdevice_notifiers_info(val, &info);
}

static int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg)
{
	struct netdev_notifier_info_ext info = {};

	info.info.dev = dev;
	info.ext.mtu = arg;
	return call_netdevice_notifiers_info(val, &info.info);
}

extern "C" {

/* ---- up and down ---- */

int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int ret;

	ASSERT_RTNL();
	dev_addr_check(dev);
	if (!netif_device_present(dev)) {
		if (dev->dev.parent)
			pm_runtime_resume(dev->dev.parent);
		if (!netif_device_present(dev))
			return -ENODEV;
	}
	ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
	if (ret)
		return ret;

	set_bit(__LINK_STATE_START, &dev->state);
	if (ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops->ndo_open)
		ret = ops->ndo_open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	WRITE_ONCE(dev->flags, dev->flags | IFF_UP);
	dev_set_rx_mode(dev);
	dev_activate(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	int ret;

	if (dev->flags & IFF_UP)
		return 0;
	ret = __dev_open(dev, extack);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}

void __dev_close_many(struct list_head *head)
{
	struct net_device *dev;

	ASSERT_RTNL();
	might_sleep();
	list_for_each_entry(dev, head, close_list) {
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(__LINK_STATE_START, &dev->state);
		/* Transmit and polling must see the device stopped before its
		 * disciplines go. */
		smp_mb();
	}
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_list) {
		const struct net_device_ops *ops = dev->netdev_ops;

		if (ops->ndo_stop)
			ops->ndo_stop(dev);
		WRITE_ONCE(dev->flags, dev->flags & ~IFF_UP);
	}
}

void dev_close_many(struct list_head *head, bool unlink)
{
	struct net_device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, head, close_list) if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_list);

	__dev_close_many(head);

	list_for_each_entry_safe(dev, tmp, head, close_list) {
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		if (unlink)
			list_del_init(&dev->close_list);
	}
}

void dev_close(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		LIST_HEAD(single);

		list_add(&dev->close_list, &single);
		dev_close_many(&single, true);
		list_del(&single);
	}
}

/* ---- flags ---- */

void __dev_set_rx_mode(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		/* Without a unicast filter, extra unicast addresses need the
		 * device to take everything. */
		if (!netdev_uc_empty(dev) && !dev->uc_promisc) {
			__dev_set_promiscuity(dev, 1, false);
			dev->uc_promisc = true;
		} else if (netdev_uc_empty(dev) && dev->uc_promisc) {
			__dev_set_promiscuity(dev, -1, false);
			dev->uc_promisc = false;
		}
	}
	if (ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
	netif_addr_lock_bh(dev);
	__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
}

int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;
	unsigned int promiscuity, flags;

	ASSERT_RTNL();
	promiscuity = dev->promiscuity + inc;
	if (promiscuity == 0) {
		if (unlikely(inc > 0)) {
			netdev_warn(dev, "promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n");
			return -EOVERFLOW;
		}
		flags = old_flags & ~IFF_PROMISC;
	} else {
		flags = old_flags | IFF_PROMISC;
	}
	WRITE_ONCE(dev->promiscuity, promiscuity);
	if (flags != old_flags) {
		WRITE_ONCE(dev->flags, flags);
		netdev_info(dev, "%s promiscuous mode\n", dev->flags & IFF_PROMISC ? "entered" : "left");
		if (audit_enabled) {
			const kuid_t uid = current_uid();
			const kgid_t gid = current_gid();

			audit_log(current->audit_context, GFP_ATOMIC, AUDIT_ANOM_PROMISCUOUS,
				  "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
				  dev->flags & IFF_PROMISC, old_flags & IFF_PROMISC,
				  from_kuid(&init_user_ns, audit_get_loginuid(current)), from_kuid(&init_user_ns, uid),
				  from_kgid(&init_user_ns, gid), audit_get_sessionid(current));
		}
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
	}
	if (notify)
		__dev_notify_flags(dev, old_flags, IFF_PROMISC, 0, nullptr);
	return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err;

	err = __dev_set_promiscuity(dev, inc, true);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}

int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	unsigned int allmulti, flags;

	ASSERT_RTNL();
	allmulti = dev->allmulti + inc;
	if (allmulti == 0) {
		if (unlikely(inc > 0)) {
			netdev_warn(dev, "allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n");
			return -EOVERFLOW;
		}
		flags = old_flags & ~IFF_ALLMULTI;
	} else {
		flags = old_flags | IFF_ALLMULTI;
	}
	WRITE_ONCE(dev->allmulti, allmulti);
	if (flags != old_flags) {
		WRITE_ONCE(dev->flags, flags);
		netdev_info(dev, "%s allmulticast mode\n", dev->flags & IFF_ALLMULTI ? "entered" : "left");
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
		if (notify)
			__dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags, 0, nullptr);
	}
	return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags;
	int ret;

	ASSERT_RTNL();
	WRITE_ONCE(dev->flags, (flags & user_flags_mask) | (dev->flags & kept_flags_mask));

	if ((old_flags ^ flags) & IFF_MULTICAST && dev->netdev_ops->ndo_change_rx_flags)
		dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
	dev_set_rx_mode(dev);

	ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP) {
			LIST_HEAD(single);

			list_add(&dev->close_list, &single);
			__dev_close_many(&single);
			list_del(&single);
		} else {
			ret = __dev_open(dev, extack);
		}
	}

	/* Promiscuity before all-multicast, always. */
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		unsigned int before = dev->flags;

		dev->gflags ^= IFF_PROMISC;
		if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != before)
			dev_set_rx_mode(dev);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;

		dev->gflags ^= IFF_ALLMULTI;
		__dev_set_allmulti(dev, inc, false);
	}
	return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
			const struct nlmsghdr *nlh)
{
	unsigned int changes = dev->flags ^ old_flags;

	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid, nlh);
	if (changes & IFF_UP) {
		if (dev->flags & IFF_UP)
			call_netdevice_notifiers(NETDEV_UP, dev);
		else
			call_netdevice_notifiers(NETDEV_DOWN, dev);
	}
	if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | volatile_flags))) {
		struct netdev_notifier_change_info change_info = {};

		change_info.info.dev = dev;
		change_info.flags_changed = changes;
		call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
	}
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int changes, old_flags = dev->flags, old_gflags = dev->gflags;
	int ret;

	ret = __dev_change_flags(dev, flags, extack);
	if (ret < 0)
		return ret;
	changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes, 0, nullptr);
	return ret;
}

/* ---- MTU ---- */

int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if (new_mtu < 0 || new_mtu < (int)dev->min_mtu) {
		NL_SET_ERR_MSG(extack, "mtu less than device minimum");
		return -EINVAL;
	}
	if (dev->max_mtu > 0 && new_mtu > (int)dev->max_mtu) {
		NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
		return -EINVAL;
	}
	return 0;
}

int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops->ndo_change_mtu)
		return ops->ndo_change_mtu(dev, new_mtu);
	WRITE_ONCE(dev->mtu, (unsigned int)new_mtu);
	return 0;
}

int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	int err, orig_mtu;

	if (new_mtu == (int)dev->mtu)
		return 0;
	err = dev_validate_mtu(dev, new_mtu, extack);
	if (err)
		return err;
	if (!netif_device_present(dev))
		return -ENODEV;
	err = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRECHANGEMTU, dev, extack));
	if (err)
		return err;

	orig_mtu = dev->mtu;
	err = __dev_set_mtu(dev, new_mtu);
	if (!err) {
		err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
		if (err) {
			/* Put the old value back and tell everyone it was refused. */
			__dev_set_mtu(dev, orig_mtu);
			call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, new_mtu);
		}
	}
	return err;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	struct netlink_ext_ack extack = {};
	int err;

	err = dev_set_mtu_ext(dev, new_mtu, &extack);
	if (err && extack._msg)
		if (net_ratelimit())
			pr_err("%s: %s\n", dev->name, extack._msg);
	return err;
}

/* ---- hardware address ---- */

int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_pre_changeaddr_info info = {};

	info.info.dev = dev;
	info.info.extack = extack;
	info.dev_addr = (const unsigned char *)addr;
	return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;

	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
	if (err)
		return err;
	if (memcmp(dev->dev_addr, sa->sa_data, dev->addr_len)) {
		err = ops->ndo_set_mac_address(dev, sa);
		if (err)
			return err;
	}
	dev->addr_assign_type = NET_ADDR_SET;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	int ret;

	down_write(&dev_addr_sem);
	ret = dev_set_mac_address(dev, sa, extack);
	up_write(&dev_addr_sem);
	return ret;
}

/* ---- carrier, protocol-down, queue length, group ---- */

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(struct net_device *dev, bool proto_down)
{
	if (!dev->change_proto_down)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	if (proto_down)
		netif_carrier_off(dev);
	else
		netif_carrier_on(dev);
	WRITE_ONCE(dev->proto_down, proto_down);
	return 0;
}

void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value)
{
	u32 reason = dev->proto_down_reason;

	if (!mask) {
		reason = value;
	} else {
		for (int b = 0; b < 32; b++) {
			if (!(mask & (1UL << b)))
				continue;
			if (value & (1U << b))
				reason |= 1U << b;
			else
				reason &= ~(1U << b);
		}
	}
	WRITE_ONCE(dev->proto_down_reason, reason);
}

int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	unsigned int orig_len = dev->tx_queue_len;
	int res;

	if (new_len != (unsigned int)new_len || new_len > 32767)
		return -ERANGE;
	if (new_len == orig_len)
		return 0;
	WRITE_ONCE(dev->tx_queue_len, (unsigned int)new_len);
	res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
	if (!res)
		res = dev_qdisc_change_tx_queue_len(dev);
	if (res) {
		netdev_err(dev, "refused to change device tx_queue_len\n");
		WRITE_ONCE(dev->tx_queue_len, orig_len);
	}
	return res;
}

void dev_set_group(struct net_device *dev, int new_group) { WRITE_ONCE(dev->group, new_group); }

/* ---- description ---- */

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	struct dev_ifalias *new_alias = nullptr;

	if (len >= IFALIASZ)
		return -EINVAL;
	if (len) {
		new_alias = (struct dev_ifalias *)kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL);
		if (!new_alias)
			return -ENOMEM;
		memcpy(new_alias->ifalias, alias, len);
		new_alias->ifalias[len] = 0;
	}

	struct dev_ifalias *old;
	{
		Guard<struct mutex> guard(&ifalias_mutex);

		old = rcu_dereference_protected(dev->ifalias, true);
		rcu_assign_pointer(dev->ifalias, new_alias);
	}
	if (old)
		kfree_rcu(old, rcuhead);
	return (int)len;
}

int dev_get_alias(const struct net_device *dev, char *name, size_t len)
{
	const struct dev_ifalias *alias;
	int ret = 0;

	rcu_read_lock();
	alias = rcu_dereference(dev->ifalias);
	if (alias)
		ret = snprintf(name, len, "%s", alias->ifalias);
	rcu_read_unlock();
	return ret;
}

/* ---- name ---- */

/* Puts name into dev->name under the rename lock. */
static void netdev_store_name(struct net_device *dev, const char *name)
{
	local_bh_disable();
	write_seqlock(&netdev_rename_lock);
	memcpy(dev->name, name, IFNAMSIZ);
	write_sequnlock(&netdev_rename_lock);
	local_bh_enable();
}

/* The device object follows the new name, then the name hash does.
 * Called with devnet_rename_sem held for writing; releases it. */
static int netdev_rename_apply(struct net_device *dev, char *oldname, unsigned char old_assign_type)
{
	int ret;

	ret = device_rename(&dev->dev, dev->name);
	if (ret) {
		netdev_store_name(dev, oldname);
		WRITE_ONCE(dev->name_assign_type, old_assign_type);
		up_write(&devnet_rename_sem);
		return ret;
	}
	up_write(&devnet_rename_sem);

	netdev_adjacent_rename_links(dev, oldname);
	netdev_name_node_del(dev->name_node);
	synchronize_net();
	netdev_name_node_add(dev_net(dev), dev->name_node);
	return 0;
}

int dev_change_name(struct net_device *dev, const char *newname)
{
	unsigned char old_assign_type;
	char oldname[IFNAMSIZ], newcopy[IFNAMSIZ];
	int err, ret;

	ASSERT_RTNL();
	down_write(&devnet_rename_sem);
	if (!strncmp(newname, dev->name, IFNAMSIZ)) {
		up_write(&devnet_rename_sem);
		return 0;
	}
	memcpy(oldname, dev->name, IFNAMSIZ);

	local_bh_disable();
	write_seqlock(&netdev_rename_lock);
	err = dev_prep_valid_name(dev_net(dev), dev, newname, dev->name, EEXIST);
	write_sequnlock(&netdev_rename_lock);
	local_bh_enable();
	if (err < 0) {
		up_write(&devnet_rename_sem);
		return err;
	}
	if (oldname[0] && !strchr(oldname, '%'))
		netdev_info(dev, "renamed from %s%s\n", oldname, dev->flags & IFF_UP ? " (while UP)" : "");

	old_assign_type = dev->name_assign_type;
	WRITE_ONCE(dev->name_assign_type, NET_NAME_RENAMED);
	ret = netdev_rename_apply(dev, oldname, old_assign_type);
	if (ret)
		return ret;

	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (!err)
		return 0;

	/* Refused: go back to the old name once; a refused undo is only
	 * reported. */
	down_write(&devnet_rename_sem);
	memcpy(newcopy, dev->name, IFNAMSIZ);
	netdev_store_name(dev, oldname);
	unsigned char new_assign_type = dev->name_assign_type;
	WRITE_ONCE(dev->name_assign_type, old_assign_type);
	ret = netdev_rename_apply(dev, newcopy, new_assign_type);
	if (!ret)
		ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (ret)
		netdev_err(dev, "name change rollback failed: %d\n", ret);
	return err;
}

/* ---- moving to another namespace ---- */

int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat, int new_ifindex)
{
	struct netdev_name_node *name_node;
	struct net *net_old = dev_net(dev);
	char new_name[IFNAMSIZ] = {};
	int err, new_nsid;

	ASSERT_RTNL();
	if (dev->netns_local || dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(net_old, net))
		return 0;

	/* The name, and every alternative one, must be free over there. */
	if (netdev_name_node_lookup(net, dev->name)) {
		if (!pat)
			return -EEXIST;
		err = dev_prep_valid_name(net, dev, pat, new_name, EEXIST);
		if (err < 0)
			return err;
	}
	netdev_for_each_altname(dev, name_node) if (netdev_name_node_lookup(net, name_node->name)) return -EEXIST;

	/* The requested index, else the current one, else any. */
	if (new_ifindex) {
		err = dev_index_reserve(net, (u32)new_ifindex);
		if (err < 0)
			return err;
	} else {
		err = dev_index_reserve(net, (u32)dev->ifindex);
		if (err == -EBUSY)
			err = dev_index_reserve(net, 0);
		if (err < 0)
			return err;
		new_ifindex = err;
	}

	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);
	/* To the old namespace the device is gone; it stays registered. */
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rcu_barrier();

	/* The old namespace learns where the device went by an identifier of
	 * its own for the target, made now if it has none yet. */
	new_nsid = peernet2id_alloc(net_old, net, GFP_KERNEL);
	rtmsg_ifinfo_newnet(RTM_DELLINK, dev, ~0U, GFP_KERNEL, &new_nsid, new_ifindex);
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);

	move_netdevice_notifiers_dev_net(dev, net);
	dev_index_release(net_old, dev->ifindex);
	dev->nd_net = net;
	dev->ifindex = new_ifindex;
	if (new_name[0])
		netdev_store_name(dev, new_name);

	/* The device object follows its new name silently, then announces
	 * itself in the new namespace. */
	dev_set_uevent_suppress(&dev->dev, 1);
	err = device_rename(&dev->dev, dev->name);
	dev_set_uevent_suppress(&dev->dev, 0);
	WARN_ON(err);
	kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	err = netdev_change_owner(dev, net_old, net);
	WARN_ON(err);

	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
	synchronize_net();
	return 0;
}

/* ---- small services ---- */

void netdev_state_change(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		struct netdev_notifier_change_info change_info = {};

		change_info.info.dev = dev;
		call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
	}
}

void __netdev_notify_peers(struct net_device *dev)
{
	ASSERT_RTNL();
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

void netdev_notify_peers(struct net_device *dev)
{
	rtnl_lock();
	__netdev_notify_peers(dev);
	rtnl_unlock();
}

void netdev_sw_irq_coalesce_default_on(struct net_device *dev)
{
	WARN_ON(dev->reg_state == NETREG_REGISTERED);
	dev->gro_flush_timeout = 20000;
	dev->napi_defer_hard_irqs = 1;
}

const char *netdev_drivername(const struct net_device *dev)
{
	const struct device *parent = dev->dev.parent;

	if (!parent || !parent->driver || !parent->driver->name)
		return "";
	return parent->driver->name;
}

} // extern "C"
