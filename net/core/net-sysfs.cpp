/* Network devices in sysfs: the class "net", whose device directories
 * each namespace's sysfs view shows only for its own devices, and the
 * attribute files of a device. */
#include <korvu/capability.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/kobject.h>
#include <korvu/kobject_ns.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nsproxy.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sysfs.h>

static inline struct net_device *to_net_dev(const struct device *d) { return container_of(d, struct net_device, dev); }

/* The attribute code serves a device until its unregistration starts. */
static inline bool dev_isalive(const struct net_device *dev) { return READ_ONCE(dev->reg_state) <= NETREG_REGISTERED; }

/* ---- namespace tags ---- */

static bool net_current_may_mount(void)
{
	struct net *net = current->nsproxy->net_ns;

	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

static void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;

	if (ns)
		net_passive_inc(ns);
	return ns;
}

static const void *net_initial_ns(void) { return &init_net; }
static const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

static const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_ns,
};

/* ---- attributes ---- */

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

NETDEVICE_SHOW(group, "%d\n")
NETDEVICE_SHOW(type, "%d\n")
NETDEVICE_SHOW(ifindex, "%d\n")
NETDEVICE_SHOW(link_mode, "%d\n")
NETDEVICE_SHOW(mtu, "%d\n")
NETDEVICE_SHOW(tx_queue_len, "%d\n")
NETDEVICE_SHOW(addr_len, "%d\n")
NETDEVICE_SHOW(addr_assign_type, "%d\n")

static ssize_t netdev_group_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return group_show(d, attr, buf);
}

static ssize_t iflink_show(struct device *d, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}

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

static ssize_t address_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	rcu_read_lock();
	if (dev_isalive(ndev)) {
		int len = 0;

		for (unsigned int i = 0; i < ndev->addr_len; i++)
			len += sysfs_emit_at(buf, len, i ? ":%02x" : "%02x", ndev->dev_addr[i]);
		len += sysfs_emit_at(buf, len, "\n");
		ret = len;
	}
	rcu_read_unlock();
	return ret;
}

static ssize_t flags_show(struct device *d, struct device_attribute *attr, char *buf)
{
	const struct net_device *ndev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	rcu_read_lock();
	if (dev_isalive(ndev))
		ret = sysfs_emit(buf, "%#x\n", READ_ONCE(ndev->flags));
	rcu_read_unlock();
	return ret;
}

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
	if (operstate >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sysfs_emit(buf, "%s\n", operstates[operstate]);
}

static DEVICE_ATTR_RO(netdev_group);
static DEVICE_ATTR_RO(type);
static DEVICE_ATTR_RO(iflink);
static DEVICE_ATTR_RO(ifindex);
static DEVICE_ATTR_RO(name_assign_type);
static DEVICE_ATTR_RO(addr_assign_type);
static DEVICE_ATTR_RO(addr_len);
static DEVICE_ATTR_RO(link_mode);
static DEVICE_ATTR_RO(address);
static DEVICE_ATTR_RO(operstate);
static DEVICE_ATTR_RO(mtu);
static DEVICE_ATTR_RO(flags);
static DEVICE_ATTR_RO(tx_queue_len);

/* Until device configuration: netdev_group, mtu, flags and tx_queue_len
 * are read-only, there being no setter behind them. */
static struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr,
	&dev_attr_type.attr,
	&dev_attr_iflink.attr,
	&dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr,
	&dev_attr_addr_assign_type.attr,
	&dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr,
	&dev_attr_address.attr,
	&dev_attr_operstate.attr,
	&dev_attr_mtu.attr,
	&dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr,
	nullptr,
};

static const struct attribute_group net_class_group = {
	.attrs = net_class_attrs,
};

static const struct attribute_group *net_class_groups[] = {
	&net_class_group,
	nullptr,
};

/* ---- the class ---- */

static int netdev_uevent(const struct device *d, struct kobj_uevent_env *env)
{
	const struct net_device *ndev = to_net_dev(d);
	int retval;

	retval = add_uevent_var(env, "INTERFACE=%s", ndev->name);
	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", ndev->ifindex);
}

/* The last device-model reference frees the record. */
static void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree(rcu_access_pointer(dev->ifalias));
	kvfree(dev);
}

static const void *net_namespace(const struct device *d) { return dev_net(to_net_dev(d)); }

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
	kobj_ns_type_register(&net_ns_type_operations);
	return class_register(&net_class);
}

int netdev_register_kobject(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;

	device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = ndev;
	dev->groups = (const struct attribute_group **)ndev->sysfs_groups;
	dev_set_name(dev, "%s", ndev->name);
	return device_add(dev);
}

void netdev_unregister_kobject(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;

	/* Kept for the release after the lock. */
	kobject_get(&dev->kobj);
	device_del(dev);
}

} // extern "C"
