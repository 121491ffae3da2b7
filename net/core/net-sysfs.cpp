/* Network devices in sysfs: the class "net", whose device directories
 * each namespace's sysfs view shows only for its own devices, and the
 * attribute files of a device. */
#include <korvu/capability.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/etherdevice.h>
#include <korvu/kobject.h>
#include <korvu/kobject_ns.h>
#include <korvu/kstrtox.h>
#include <korvu/rtnetlink.h>
#include <korvu/uidgid.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nsproxy.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sysfs.h>

// Publishes network devices as devices of one class, with files that read and change their
// settings, identity and counters. netdev_kobject_init must register the class before
// netdev_register_kobject adds a device to it; netdev_unregister_kobject takes the directory away,
// and the record itself lasts until its final reference reaches netdev_release. A handler gets the
// embedded struct device and steps back to the net_device around it. Numeric writes share one
// path, netdev_store, which checks the capability, parses, locks and then calls a small setter.
// The namespace callbacks hand sysfs the struct net pointers it uses as tags.
static inline struct net_device *to_net_dev(const struct device *d) { return container_of(d, struct net_device, dev); }

/* The attribute code serves a device until its unregistration starts. */
static inline bool dev_isalive(const struct net_device *dev) { return READ_ONCE(dev->reg_state) <= NETREG_REGISTERED; }

/* ---- namespace tags ---- */

static bool net_current_may_mount(void)
{
	// Mounting is judged by the user namespace that owns the caller's network namespace, so root
	// of a container may mount a view of its own network without rights in the initial namespace.
	struct net *net = current->nsproxy->net_ns;

	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

// Takes a passive reference, which keeps the struct net record but does not stop the namespace
// from being torn down. The matching release is net_drop_ns, which accepts null, so a task without
// an nsproxy needs no special case.
static void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;

	if (ns)
		net_passive_inc(ns);
	return ns;
}

static const void *net_initial_ns(void) { return &init_net; }
static const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

// The callbacks must agree on what a tag is: the struct net pointer itself, the same value
// net_namespace returns for a device. net_class points at this same table.
static const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_ns,
};

/* ---- attributes ----
 * Plain reads run under RCU and answer -EINVAL once the device is going
 * away. Writes, and reads that call into the driver, take the
 * routing-netlink lock with a try-lock and restart the system call when
 * it is busy: unregistration holds it while it removes these files and
 * waits for their users.
 */

/* The write is issued again once the lock may be free. */
static ssize_t netdev_restart_syscall(void)
{
	// The restart code is acted on where signals are handled on the way back to user space.
	// Raising the pending flag forces that path even with no signal waiting; without it the
	// internal code could reach the caller as an error.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// The capability is needed in the user namespace that owns the device's network namespace, which
// need not be the writer's own.
static bool netdev_admin_capable(const struct net_device *ndev)
{
	return ns_capable(dev_net(ndev)->user_ns, CAP_NET_ADMIN);
}

/* The common write: a number in any base, set under the lock. */
static ssize_t netdev_store(struct device *d, const char *buf, size_t len,
			    int (*set)(struct net_device *, unsigned long))
{
	struct net_device *ndev = to_net_dev(d);
	unsigned long long new_value;
	ssize_t ret;

	// Checked before parsing, so a writer without the capability gets -EPERM even for text that is
	// not a number.
	if (!netdev_admin_capable(ndev))
		return -EPERM;
	// Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" gives 8. One
	// trailing newline is accepted; a minus sign or other stray text gives -EINVAL, and a value
	// too large for 64 bits -ERANGE.
	ret = kstrtoull(buf, 0, &new_value);
	if (ret)
		return ret;
	// Nothing has changed yet at this point, so restarting the whole write repeats only the check
	// and the parse.
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	ret = 0;
	// Tested under the lock, so unregistration cannot begin between this test and the setter. A
	// device already going away leaves ret at 0.
	if (dev_isalive(ndev)) {
		// A setter returns 0 for success, which becomes the full length so that the writer does
		// not send the rest again: "1500\n" returns 5. Any other result goes back unchanged.
		ret = set(ndev, (unsigned long)new_value);
		if (ret == 0)
			ret = (ssize_t)len;
	}
	rtnl_unlock();
	return ret;
}

/* The same for knobs of the whole system's polling, which need the
 * initial namespace's say as well. */
static ssize_t netdev_store_global(struct device *d, const char *buf, size_t len,
				   int (*set)(struct net_device *, unsigned long))
{
	// capable() asks about the initial user namespace. netdev_store then makes its own check
	// against the device's namespace, so a container's administrator is stopped here.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, set);
}

/* A field read under RCU while the device is alive. */
#define NETDEVICE_SHOW(field, fmt)                                                                     \
	static ssize_t field##_show(struct device *d, struct device_attribute *attr, char *buf)        \
	{                                                                                              \
		const struct net_device *ndev = to_net_dev(d);                                         \
		ssize_t ret = -EINVAL;                                                                 \
                                                                                                       \
		rcu_read_lock();                                                                       \
		if (dev_isalive(ndev))                                                                 \
			ret = sysfs_emit(buf, fmt, READ_ONCE(ndev->field));                            \
		rcu_read_unlock();                                                                     \
		return ret;                                                                            \
	}

// The first argument serves as both the net_device field and the prefix of the generated function,
// so a file made this way carries the field's name. With "%#x" a dev_id of 16 reads as 0x10.
NETDEVICE_SHOW(group, "%d\n")
NETDEVICE_SHOW(type, "%d\n")
NETDEVICE_SHOW(dev_id, "%#x\n")
NETDEVICE_SHOW(dev_port, "%d\n")
NETDEVICE_SHOW(ifindex, "%d\n")
NETDEVICE_SHOW(link_mode, "%d\n")
NETDEVICE_SHOW(mtu, "%d\n")
NETDEVICE_SHOW(tx_queue_len, "%d\n")
NETDEVICE_SHOW(addr_len, "%d\n")
NETDEVICE_SHOW(addr_assign_type, "%d\n")
NETDEVICE_SHOW(gro_flush_timeout, "%lu\n")
NETDEVICE_SHOW(napi_defer_hard_irqs, "%u\n")
NETDEVICE_SHOW(proto_down, "%d\n")
NETDEVICE_SHOW(threaded, "%d\n")

static ssize_t netdev_group_show(struct device *d, struct device_attribute *attr, char *buf)
{
	// The macro names its function after the field, group, but the file is netdev_group and
	// DEVICE_ATTR_RW looks for netdev_group_show. This forwards one to the other.
	return group_show(d, attr, buf);
}

static int change_group(struct net_device *dev, unsigned long new_group)
{
	// No failure is passed on from here, so a write to a live device reports its full length.
	dev_set_group(dev, (int)new_group);
	return 0;
}

static ssize_t netdev_group_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_group);
}

static int change_mtu(struct net_device *dev, unsigned long new_mtu) { return dev_set_mtu(dev, (int)new_mtu); }

static ssize_t mtu_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_mtu);
}

static int change_flags(struct net_device *dev, unsigned long flags)
{
	// The null argument is the place for an extended netlink error report; a sysfs write has no
	// netlink reply to carry one, so the writer sees just the error number.
	return dev_change_flags(dev, (unsigned int)flags, nullptr);
}

static int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	return dev_change_tx_queue_len(dev, new_len);
}

// Reading the queue length needs no capability check here, but changing it goes through
// netdev_store_global and so needs CAP_NET_ADMIN in the initial user namespace too.
static ssize_t tx_queue_len_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store_global(d, buf, len, change_tx_queue_len);
}

static int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
	// Pairs with the READ_ONCE in the generated show function, which runs under RCU and not under
	// the lock held here.
	WRITE_ONCE(dev->gro_flush_timeout, val);
	return 0;
}

static ssize_t gro_flush_timeout_store(struct device *d, struct device_attribute *attr, const char *buf,
				       size_t len)
{
	return netdev_store_global(d, buf, len, change_gro_flush_timeout);
}

static int change_napi_defer_hard_irqs(struct net_device *dev, unsigned long val)
{
	// Keeps the stored count within a signed 32-bit range, and makes the cast below lossless:
	// 2147483647 is accepted, 2147483648 gives -ERANGE.
	if (val > S32_MAX)
		return -ERANGE;
	WRITE_ONCE(dev->napi_defer_hard_irqs, (u32)val);
	return 0;
}

static ssize_t napi_defer_hard_irqs_store(struct device *d, struct device_attribute *attr, const char *buf,
					  size_t len)
{
	return netdev_store_global(d, buf, len, change_napi_defer_hard_irqs);
}

static int change_proto_down(struct net_device *dev, unsigned long proto_down)
{
	// The cast to bool folds every nonzero number into true, so writing 2 has the same effect as
	// writing 1.
	return dev_change_proto_down(dev, (bool)proto_down);
}

static ssize_t proto_down_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_proto_down);
}

static int change_threaded(struct net_device *dev, unsigned long val)
{
	// Threaded polling needs at least one NAPI instance to act on. The mode is 0 or 1; writing 2
	// gives the same -EOPNOTSUPP as a device with an empty napi_list.
	if (list_empty(&dev->napi_list) || val > 1)
		return -EOPNOTSUPP;
	return dev_set_threaded(dev, val);
}

static ssize_t threaded_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_threaded);
}

static ssize_t iflink_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}

// Written out instead of generated because of the extra test for an unknown origin. Both that case
// and a departing device answer -EINVAL, so a reader cannot tell them apart.
static ssize_t name_assign_type_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	/* An origin never recorded is no answer. */
	if (READ_ONCE(ndev->name_assign_type) == NET_NAME_UNKNOWN)
		return -EINVAL;
	rcu_read_lock();
	if (dev_isalive(ndev))
		ret = sysfs_emit(buf, "%d\n", READ_ONCE(ndev->name_assign_type));
	rcu_read_unlock();
	return ret;
}

// Shared by the device's own address and its broadcast address, since addr_len gives the length of
// both. Six bytes print as 17 characters, hex pairs joined by colons, and a newline.
static ssize_t show_hw_addr(const struct net_device *ndev, const unsigned char *addr, char *buf)
{
	ssize_t ret = -EINVAL;

	rcu_read_lock();
	if (dev_isalive(ndev))
		ret = sysfs_format_mac(buf, addr, ndev->addr_len);
	rcu_read_unlock();
	return ret;
}

static ssize_t address_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return show_hw_addr(to_net_dev(d), to_net_dev(d)->dev_addr, buf);
}

static ssize_t broadcast_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return show_hw_addr(to_net_dev(d), to_net_dev(d)->broadcast, buf);
}

static ssize_t flags_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	rcu_read_lock();
	// Printed in hex with its prefix, so flags of 4099 read as 0x1003. flags_store parses in any
	// base and takes that text back as it stands.
	if (dev_isalive(ndev))
		ret = sysfs_emit(buf, "%#x\n", READ_ONCE(ndev->flags));
	rcu_read_unlock();
	return ret;
}

static ssize_t flags_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_flags);
}

/* What only a running device can answer. */
static ssize_t show_running_bit(const struct net_device *ndev, bool value, char *buf)
{
	// Callers compute the bit before this test, and a stopped device discards it: carrier, dormant
	// and testing fail with -EINVAL while the interface is down, and do not read as 0.
	if (!netif_running(ndev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", value ? 1 : 0);
}

static ssize_t carrier_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return show_running_bit(to_net_dev(d), netif_carrier_ok(to_net_dev(d)), buf);
}

static int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
	// Runs inside netdev_store, whose lock also covers bringing interfaces up and down, so the
	// device stays running between this test and the change.
	if (!netif_running(dev))
		return -EINVAL;
	return dev_change_carrier(dev, (bool)new_carrier);
}

static ssize_t carrier_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_carrier);
}

static ssize_t dormant_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return show_running_bit(to_net_dev(d), netif_dormant(to_net_dev(d)), buf);
}

static ssize_t testing_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return show_running_bit(to_net_dev(d), test_bit(__LINK_STATE_TESTING, &to_net_dev(d)->state), buf);
}

/* Until link settings: no driver here reports a speed or duplex. */
static ssize_t speed_show(struct device *d, struct device_attribute *attr, char *buf) { return -EINVAL; }
static ssize_t duplex_show(struct device *d, struct device_attribute *attr, char *buf) { return -EINVAL; }

static ssize_t carrier_changes_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);

	// The total is derived, not stored: 3 times up and 2 times down reads as 5. The two counters
	// are loaded separately, so a change between the loads may be missing from the sum.
	return sysfs_emit(buf, "%d\n", atomic_read(&ndev->carrier_up_count) + atomic_read(&ndev->carrier_down_count));
}

static ssize_t carrier_up_count_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_up_count));
}

static ssize_t carrier_down_count_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_down_count));
}

// Indexed by the IF_OPER_ values, so the order is part of the contract: IF_OPER_DOWN, which
// operstate_show substitutes for a stopped device, has to land on "down".
static const char *const operstates[] = {
	"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

static ssize_t operstate_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);
	unsigned int operstate = READ_ONCE(ndev->operstate);

	/* Administratively down is down, whatever the stored state. */
	if (!netif_running(ndev))
		operstate = IF_OPER_DOWN;
	// Guards the table lookup. There are seven names, so 6 is the last usable index and 7 or more
	// gives -EINVAL.
	if (operstate >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sysfs_emit(buf, "%s\n", operstates[operstate]);
}

static ssize_t ifalias_show(struct device *d, struct device_attribute *attr, char *buf)
{
	char tmp[IFALIASZ];
	ssize_t ret;

	ret = dev_get_alias(to_net_dev(d), tmp, sizeof(tmp));
	// A length of 0 means no alias is set and is returned as is, so the file reads as empty,
	// without even a newline. Errors also pass through untouched.
	if (ret > 0)
		ret = sysfs_emit(buf, "%s\n", tmp);
	return ret;
}

static ssize_t ifalias_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
	struct net_device *ndev = to_net_dev(d);
	// Two lengths are kept apart: count is what gets stored, len what is reported. For "uplink\n"
	// six bytes are stored and 7 returned; returning 6 would make a writer that retries send the
	// lone newline, which would arrive as an empty alias.
	size_t count = len;
	ssize_t ret = 0;

	// The alias is text, so this handler cannot use netdev_store and repeats its order by hand:
	// capability, lock, alive test, change.
	if (!netdev_admin_capable(ndev))
		return -EPERM;
	/* One trailing newline is the writer's, not the description's. */
	if (len > 0 && buf[len - 1] == '\n')
		--count;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	if (dev_isalive(ndev)) {
		ret = dev_set_alias(ndev, buf, count);
		// dev_set_alias may return a positive length on success, hence the test for >= 0 where the
		// numeric setters use 0.
		if (ret >= 0) {
			ret = (ssize_t)len;
			// Announces the change to those watching the device, still under the lock and only
			// once the new alias is in place.
			netdev_state_change(ndev);
		}
	}
	rtnl_unlock();
	return ret;
}

/* Port identities come from the driver, under the lock. */
static ssize_t show_port_id(struct net_device *ndev, char *buf,
			    int (*get)(struct net_device *, struct netdev_phys_item_id *))
{
	// Left uninitialised, so it may be read only after get has returned 0.
	struct netdev_phys_item_id ppid;
	ssize_t ret;

	if (!rtnl_trylock())
		return netdev_restart_syscall();
	ret = -EINVAL;
	if (dev_isalive(ndev)) {
		// On success the identity prints as plain hex without separators: the two bytes 0x00 and
		// 0x1b give "001b". id_len decides how many bytes are shown.
		ret = get(ndev, &ppid);
		if (!ret)
			ret = sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
	}
	rtnl_unlock();
	return ret;
}

static ssize_t phys_port_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct net_device *ndev = to_net_dev(d);

	// Tested before the lock is tried, so a device whose driver lacks the operation answers at
	// once and never causes a restart.
	if (!ndev->netdev_ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return show_port_id(ndev, buf, dev_get_phys_port_id);
}

// Fits dev_get_port_parent_id to the two-argument callback show_port_id expects, by fixing its
// last argument to false.
static int port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	return dev_get_port_parent_id(dev, ppid, false);
}

static ssize_t phys_switch_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct net_device *ndev = to_net_dev(d);

	// Either source will do: the driver's own operation or an attached devlink port. The file is
	// refused when both are absent.
	if (!ndev->netdev_ops->ndo_get_port_parent_id && !ndev->devlink_port)
		return -EOPNOTSUPP;
	return show_port_id(ndev, buf, port_parent_id);
}

// Follows the same steps as show_port_id, but the answer is a string, not a counted run of bytes,
// so it needs its own buffer and format.
static ssize_t phys_port_name_show(struct device *d, struct device_attribute *attr, char *buf)
{
	struct net_device *ndev = to_net_dev(d);
	char name[IFNAMSIZ];
	ssize_t ret;

	if (!ndev->netdev_ops->ndo_get_phys_port_name && !ndev->devlink_port)
		return -EOPNOTSUPP;
	if (!rtnl_trylock())
		return netdev_restart_syscall();
	ret = -EINVAL;
	if (dev_isalive(ndev)) {
		ret = dev_get_phys_port_name(ndev, name, sizeof(name));
		if (!ret)
			ret = sysfs_emit(buf, "%s\n", name);
	}
	rtnl_unlock();
	return ret;
}

// These macros build dev_attr_X from functions found by name: X_show for RO, X_show and X_store
// for RW. Renaming a handler therefore breaks its declaration, and the X given here is the file's
// name.
static DEVICE_ATTR_RW(netdev_group);
static DEVICE_ATTR_RO(type);
static DEVICE_ATTR_RO(dev_id);
static DEVICE_ATTR_RO(dev_port);
static DEVICE_ATTR_RO(iflink);
static DEVICE_ATTR_RO(ifindex);
static DEVICE_ATTR_RO(name_assign_type);
static DEVICE_ATTR_RO(addr_assign_type);
static DEVICE_ATTR_RO(addr_len);
static DEVICE_ATTR_RO(link_mode);
static DEVICE_ATTR_RO(address);
static DEVICE_ATTR_RO(broadcast);
static DEVICE_ATTR_RO(speed);
static DEVICE_ATTR_RO(duplex);
static DEVICE_ATTR_RO(dormant);
static DEVICE_ATTR_RO(testing);
static DEVICE_ATTR_RO(operstate);
static DEVICE_ATTR_RO(carrier_changes);
static DEVICE_ATTR_RW(ifalias);
static DEVICE_ATTR_RW(carrier);
static DEVICE_ATTR_RW(mtu);
static DEVICE_ATTR_RW(flags);
static DEVICE_ATTR_RW(tx_queue_len);
static DEVICE_ATTR_RW(gro_flush_timeout);
static DEVICE_ATTR_RW(napi_defer_hard_irqs);
static DEVICE_ATTR_RO(phys_port_id);
static DEVICE_ATTR_RO(phys_port_name);
static DEVICE_ATTR_RO(phys_switch_id);
static DEVICE_ATTR_RW(proto_down);
static DEVICE_ATTR_RO(carrier_up_count);
static DEVICE_ATTR_RO(carrier_down_count);
static DEVICE_ATTR_RW(threaded);

// The null entry ends the list, since sysfs is given no count.
static struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr,
	&dev_attr_type.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr,
	&dev_attr_iflink.attr,
	&dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr,
	&dev_attr_addr_assign_type.attr,
	&dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr,
	&dev_attr_address.attr,
	&dev_attr_broadcast.attr,
	&dev_attr_speed.attr,
	&dev_attr_duplex.attr,
	&dev_attr_dormant.attr,
	&dev_attr_testing.attr,
	&dev_attr_operstate.attr,
	&dev_attr_carrier_changes.attr,
	&dev_attr_ifalias.attr,
	&dev_attr_carrier.attr,
	&dev_attr_mtu.attr,
	&dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr,
	&dev_attr_gro_flush_timeout.attr,
	&dev_attr_napi_defer_hard_irqs.attr,
	&dev_attr_phys_port_id.attr,
	&dev_attr_phys_port_name.attr,
	&dev_attr_phys_switch_id.attr,
	&dev_attr_proto_down.attr,
	&dev_attr_carrier_up_count.attr,
	&dev_attr_carrier_down_count.attr,
	&dev_attr_threaded.attr,
	nullptr,
};
// Counts the entries plus the terminator. A new attribute has to be declared above, listed here
// and added to this number; the check catches a list that changed without it.
static_assert(ARRAY_SIZE(net_class_attrs) == 32 + 1);

// Having no name, this group puts its files straight into the device's directory; netstat_group
// below has one and so becomes a subdirectory.
static const struct attribute_group net_class_group = {
	.attrs = net_class_attrs,
};

static const struct attribute_group *net_class_groups[] = {
	&net_class_group,
	nullptr,
};

/* ---- statistics ---- */

static ssize_t netstat_show(const struct device *d, char *buf, size_t offset)
{
	struct net_device *ndev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	rcu_read_lock();
	if (dev_isalive(ndev)) {
		struct rtnl_link_stats64 temp = {};
		// Gathers the full set of counters for every read of a single file, so two files read one
		// after the other come from two different snapshots. The value must be taken through the
		// returned pointer, not assumed to be in temp.
		const struct rtnl_link_stats64 *stats = dev_get_stats(ndev, &temp);

		// The offset is in bytes, hence the step through u8 before the load as u64. An offset of 8
		// selects the second counter.
		ret = sysfs_emit(buf, "%llu\n", (unsigned long long)*(const u64 *)((const u8 *)stats + offset));
	}
	rcu_read_unlock();
	return ret;
}

// One name stands for the counter's field, the show function and the file. Each use must name a
// 64-bit field, because netstat_show loads eight bytes at its offset.
#define NETSTAT_ENTRY(name)                                                                            \
	static ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf)         \
	{                                                                                              \
		return netstat_show(d, buf, offsetof(struct rtnl_link_stats64, name));                 \
	}                                                                                              \
	static DEVICE_ATTR_RO(name)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);
NETSTAT_ENTRY(rx_nohandler);

static struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,	   &dev_attr_tx_packets.attr,	     &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,	   &dev_attr_rx_errors.attr,	     &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,	   &dev_attr_tx_dropped.attr,	     &dev_attr_multicast.attr,
	&dev_attr_collisions.attr,	   &dev_attr_rx_length_errors.attr,  &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,	   &dev_attr_rx_frame_errors.attr,   &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,   &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,	   &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,	   &dev_attr_tx_compressed.attr,     &dev_attr_rx_nohandler.attr,
	nullptr,
};
// Twenty-four counters and the null terminator; adding a NETSTAT_ENTRY without listing it does not
// trip this check, but changing the list does.
static_assert(ARRAY_SIZE(netstat_attrs) == 24 + 1);

static const struct attribute_group netstat_group = {
	.name = "statistics",
	.attrs = netstat_attrs,
};

/* ---- the class ---- */

static int netdev_uevent(const struct device *d, struct kobj_uevent_env *env)
{
	const struct net_device *ndev = to_net_dev(d);
	int retval;

	// Fails when the event's environment has no room left, and the error is passed up so that no
	// event goes out with half of its variables.
	retval = add_uevent_var(env, "INTERFACE=%s", ndev->name);
	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", ndev->ifindex);
}

/* The last device-model reference frees the record. */
static void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	// Reaching this with any other state would mean the device core is still working with a record
	// about to be freed, so it stops hard.
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	// The alias is a separate allocation and has to go before the record that points to it. The
	// pointer is only passed on, not followed, so no RCU read section is needed.
	kfree(rcu_access_pointer(dev->ifalias));
	// Accepts memory from either kmalloc or vmalloc. The struct device is embedded in the record,
	// so d is gone as well after this.
	kvfree(dev);
}

static const void *net_namespace(const struct device *d) { return dev_net(to_net_dev(d)); }

// Gives the device's files to the root user and group of the namespace that holds it, so root
// inside a container owns the entries of its own devices.
static void net_get_ownership(const struct device *d, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid);
}

static const struct class_ net_class = {
	.name = "net",
	.dev_groups = net_class_groups,
	.dev_uevent = netdev_uevent,
	.dev_release = netdev_release,
	.ns_type = &net_ns_type_operations,
	.namespace_ = net_namespace,
	.get_ownership = net_get_ownership,
};

extern "C" {

int netdev_kobject_init(void)
{
	// Comes first because net_class refers to this namespace type, and tagged directories depend
	// on its callbacks.
	kobj_ns_type_register(&net_ns_type_operations);
	return class_register(&net_class);
}

int netdev_class_create_file_ns(const struct class_attribute *class_attr, const void *ns)
{
	return class_create_file_ns(&net_class, class_attr, ns);
}

// The tag must be the one the file was created with, as the same name may exist once for each
// namespace.
void netdev_class_remove_file_ns(const struct class_attribute *class_attr, const void *ns)
{
	class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_register_kobject(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	const struct attribute_group **groups = (const struct attribute_group **)ndev->sysfs_groups;
	int error;

	device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = ndev;
	// Set to the start of the array before the local pointer moves on, so a driver's group is
	// kept. The statistics group is then written to slot 1 if slot 0 is taken, otherwise to slot
	// 0, in time for device_add to read the list up to its null end.
	dev->groups = groups;
	dev_set_name(dev, "%s", ndev->name);
	/* After a driver's own group when it placed one first. */
	if (*groups)
		groups++;
	*groups++ = &netstat_group;

	// Makes the device visible, so class, name and groups have to be in place by now.
	error = device_add(dev);
	if (error)
		return error;
	ndev->queues_kset = kset_create_and_add("queues", nullptr, &dev->kobj);
	if (!ndev->queues_kset) {
		device_del(dev);
		return -ENOMEM;
	}
	// The two numbers are the old and new queue counts: going from 0 to the real count creates
	// entries, and the reverse call removes them.
	error = net_rx_queue_update_kobjects(ndev, 0, (int)ndev->real_num_rx_queues);
	if (error)
		goto err_queues;
	error = netdev_queue_update_kobjects(ndev, 0, (int)ndev->real_num_tx_queues);
	if (error) {
		// The receive queues were added in full by now, so they are taken down here; a failure of
		// the receive step itself skips this and goes straight to the shared cleanup.
		net_rx_queue_update_kobjects(ndev, (int)ndev->real_num_rx_queues, 0);
		goto err_queues;
	}
	return 0;

err_queues:
	kset_unregister(ndev->queues_kset);
	// Cleared so that netdev_unregister_kobject and netdev_change_owner, which both test this
	// pointer, do not touch a set that is gone.
	ndev->queues_kset = nullptr;
	device_del(dev);
	return error;
}

void netdev_unregister_kobject(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;

	/* Kept for the release after the lock. */
	kobject_get(&dev->kobj);
	// Removal runs from the inside out: queue entries, then the set holding them, then the device
	// directory that is the parent of the set.
	if (ndev->queues_kset) {
		net_rx_queue_update_kobjects(ndev, (int)ndev->real_num_rx_queues, 0);
		netdev_queue_update_kobjects(ndev, (int)ndev->real_num_tx_queues, 0);
		// Zeroed only after the calls above, which need the old counts to know how many entries to
		// remove.
		ndev->real_num_rx_queues = 0;
		ndev->real_num_tx_queues = 0;
		kset_unregister(ndev->queues_kset);
		ndev->queues_kset = nullptr;
	}
	// Undoes device_add but drops no reference of the caller's, so the record outlives this call
	// and is freed later through netdev_release.
	device_del(dev);
}

int netdev_change_owner(struct net_device *ndev, const struct net *net_old, const struct net *net_new)
{
	// The defaults matter: net_ns_get_ownership leaves an output untouched when the namespace's
	// root has no valid mapping, and global root then stands in.
	kuid_t old_uid = GLOBAL_ROOT_UID, new_uid = GLOBAL_ROOT_UID;
	kgid_t old_gid = GLOBAL_ROOT_GID, new_gid = GLOBAL_ROOT_GID;
	int error;

	net_ns_get_ownership(net_old, &old_uid, &old_gid);
	net_ns_get_ownership(net_new, &new_uid, &new_gid);
	// Moving between two namespaces with the same owner, such as two under one user namespace,
	// needs no sysfs work.
	if (uid_eq(old_uid, new_uid) && gid_eq(old_gid, new_gid))
		return 0;
	error = device_change_owner(&ndev->dev, new_uid, new_gid);
	if (error)
		return error;
	// The queues directory is a kobject of its own and is handed over separately. A device without
	// one keeps the 0 from the step above.
	if (ndev->queues_kset)
		error = sysfs_change_owner(&ndev->queues_kset->kobj, new_uid, new_gid);
	return error;
}

} // extern "C"
