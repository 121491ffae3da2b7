/* The interface requests any socket accepts: read-only ones are answered
 * from the device under RCU; changes, and everything that reaches a
 * driver, run under the routing-netlink lock. A name such as "eth0:1"
 * names eth0; the requests that answer from the device put the alias
 * back into the copied-back name.
 */
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/ethtool.h>
#include <korvu/inetdevice.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/net_tstamp.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/sockios.h>

namespace {

/* The 32-bit layouts of the device map and the interface list. */
struct compat_ifmap {
	u32 mem_start;
	u32 mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};
static_assert(sizeof(struct compat_ifmap) == 16);

struct compat_ifconf {
	s32 ifc_len;
	u32 ifcbuf;
};
static_assert(sizeof(struct compat_ifconf) == 8);
static_assert(sizeof(struct ifreq) == 40);

constexpr int compat_ifreq_size = 32;

bool is_present(const struct net_device *dev) { return netif_device_present(dev); }

/* A driver request: the driver must have the operation and the device
 * must be there. */
template <typename Op, typename... Args> int driver_call(const struct net_device *dev, Op op, Args... args)
{
	if (!op)
		return -EOPNOTSUPP;
	if (!is_present(dev))
		return -ENODEV;
	return op(args...);
}

int dev_getifmap(struct net_device *dev, struct ifreq *ifr)
{
	struct ifmap *ifmap = &ifr->ifr_ifru.ifru_map;

	if (in_compat_syscall()) {
		struct compat_ifmap *cifmap = (struct compat_ifmap *)ifmap;

		cifmap->mem_start = (u32)dev->mem_start;
		cifmap->mem_end = (u32)dev->mem_end;
		cifmap->base_addr = (unsigned short)dev->base_addr;
		cifmap->irq = (unsigned char)dev->irq;
		cifmap->dma = dev->dma;
		cifmap->port = dev->if_port;
		return 0;
	}
	ifmap->mem_start = dev->mem_start;
	ifmap->mem_end = dev->mem_end;
	ifmap->base_addr = (unsigned short)dev->base_addr;
	ifmap->irq = (unsigned char)dev->irq;
	ifmap->dma = dev->dma;
	ifmap->port = dev->if_port;
	return 0;
}

int dev_setifmap(struct net_device *dev, struct ifreq *ifr)
{
	struct compat_ifmap *cifmap = (struct compat_ifmap *)&ifr->ifr_ifru.ifru_map;

	if (!dev->netdev_ops->ndo_set_config)
		return -EOPNOTSUPP;
	if (in_compat_syscall()) {
		struct ifmap ifmap = {
			.mem_start = cifmap->mem_start,
			.mem_end = cifmap->mem_end,
			.base_addr = cifmap->base_addr,
			.irq = cifmap->irq,
			.dma = cifmap->dma,
			.port = cifmap->port,
		};

		return dev->netdev_ops->ndo_set_config(dev, &ifmap);
	}
	return dev->netdev_ops->ndo_set_config(dev, &ifr->ifr_ifru.ifru_map);
}

/* The read-only requests, under RCU. */
int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	int err;
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);

	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_ifru.ifru_flags = (short)(dev_get_flags(dev) & 0xffff);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_ifru.ifru_ivalue = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_ifru.ifru_mtu = (int)READ_ONCE(dev->mtu);
		return 0;
	case SIOCGIFSLAVE:
		err = -EINVAL;
		break;
	case SIOCGIFMAP:
		return dev_getifmap(dev, ifr);
	case SIOCGIFINDEX:
		ifr->ifr_ifru.ifru_ivalue = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_ifru.ifru_ivalue = (int)READ_ONCE(dev->tx_queue_len);
		return 0;
	default:
		/* Only the requests above come here. */
		WARN_ON(1);
		err = -ENOTTY;
		break;
	}
	return err;
}

int net_hwtstamp_validate(const struct kernel_hwtstamp_config *cfg)
{
	if (cfg->flags & ~HWTSTAMP_FLAG_MASK)
		return -EINVAL;
	if (cfg->tx_type < 0 || cfg->tx_type >= __HWTSTAMP_TX_CNT)
		return -ERANGE;
	if (cfg->rx_filter < 0 || cfg->rx_filter >= __HWTSTAMP_FILTER_CNT)
		return -ERANGE;
	return 0;
}

/* Whether a PHY stamps for this device. Until PHY time-stamping: no PHY
 * here offers it, so the device itself answers. */
bool phy_is_default_hwtstamp(struct net_device *dev) { return false; }

/* The configuration back through the request's pointer, unless the
 * driver already wrote it there. */
int hwtstamp_answer(struct ifreq *ifr, const struct kernel_hwtstamp_config *kernel_cfg)
{
	struct hwtstamp_config cfg;

	if (kernel_cfg->copied_to_user)
		return 0;
	hwtstamp_config_from_kernel(&cfg, kernel_cfg);
	return copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)) ? -EFAULT : 0;
}

int dev_get_hwtstamp(struct net_device *dev, struct ifreq *ifr)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct kernel_hwtstamp_config kernel_cfg = {};
	int err;

	if (!ops->ndo_hwtstamp_get)
		return dev_eth_ioctl(dev, ifr, SIOCGHWTSTAMP);
	if (!is_present(dev))
		return -ENODEV;
	kernel_cfg.ifr = ifr;
	err = dev_get_hwtstamp_phylib(dev, &kernel_cfg);
	if (err)
		return err;
	return hwtstamp_answer(ifr, &kernel_cfg);
}

int dev_set_hwtstamp(struct net_device *dev, struct ifreq *ifr)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct kernel_hwtstamp_config kernel_cfg = {};
	struct netlink_ext_ack extack = {};
	struct hwtstamp_config cfg;
	int err;

	if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
		return -EFAULT;
	hwtstamp_config_to_kernel(&kernel_cfg, &cfg);
	kernel_cfg.ifr = ifr;
	err = net_hwtstamp_validate(&kernel_cfg);
	if (err)
		return err;
	/* Older drivers read and answer the request themselves. */
	if (!ops->ndo_hwtstamp_set)
		return dev_eth_ioctl(dev, ifr, SIOCSHWTSTAMP);
	if (!is_present(dev))
		return -ENODEV;
	err = dev_set_hwtstamp_phylib(dev, &kernel_cfg, &extack);
	if (err)
		return err;
	return hwtstamp_answer(ifr, &kernel_cfg);
}

int dev_siocbond(struct net_device *dev, struct ifreq *ifr, unsigned int cmd)
{
	return driver_call(dev, dev->netdev_ops->ndo_siocbond, dev, ifr, (int)cmd);
}

int dev_siocdevprivate(struct net_device *dev, struct ifreq *ifr, void __user *data, unsigned int cmd)
{
	return driver_call(dev, dev->netdev_ops->ndo_siocdevprivate, dev, ifr, data, (int)cmd);
}

int dev_siocwandev(struct net_device *dev, struct ifreq *ifr)
{
	/* The settings record sits where the union begins. */
	return driver_call(dev, dev->netdev_ops->ndo_siocwandev, dev, (void *)&ifr->ifr_ifru);
}

/* Changes and driver requests. Caller holds the routing-netlink lock. */
int dev_ifsioc(struct net *net, struct ifreq *ifr, void __user *data, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	const struct net_device_ops *ops;
	int err;

	if (!dev)
		return -ENODEV;
	ops = dev->netdev_ops;

	switch (cmd) {
	case SIOCSIFFLAGS:
		/* The record holds 16 bits, sign-extended as they come. */
		return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_ifru.ifru_flags, nullptr);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_ifru.ifru_mtu);
	case SIOCSIFHWADDR:
		if (dev->addr_len > sizeof(struct sockaddr))
			return -EINVAL;
		return dev_set_mac_address_user(dev, &ifr->ifr_ifru.ifru_hwaddr, nullptr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifr_ifru.ifru_hwaddr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifr_ifru.ifru_hwaddr.sa_data,
		       min(sizeof(ifr->ifr_ifru.ifru_hwaddr.sa_data), (size_t)dev->addr_len));
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		return dev_setifmap(dev, ifr);
	case SIOCADDMULTI:
		if (!ops->ndo_set_rx_mode || ifr->ifr_ifru.ifru_hwaddr.sa_family != AF_UNSPEC)
			return -EINVAL;
		if (!is_present(dev))
			return -ENODEV;
		return dev_mc_add_global(dev, (const unsigned char *)ifr->ifr_ifru.ifru_hwaddr.sa_data);
	case SIOCDELMULTI:
		if (!ops->ndo_set_rx_mode || ifr->ifr_ifru.ifru_hwaddr.sa_family != AF_UNSPEC)
			return -EINVAL;
		if (!is_present(dev))
			return -ENODEV;
		return dev_mc_del_global(dev, (const unsigned char *)ifr->ifr_ifru.ifru_hwaddr.sa_data);
	case SIOCSIFTXQLEN:
		if (ifr->ifr_ifru.ifru_ivalue < 0)
			return -EINVAL;
		return dev_change_tx_queue_len(dev, (unsigned long)ifr->ifr_ifru.ifru_ivalue);
	case SIOCSIFNAME:
		ifr->ifr_ifru.ifru_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_ifru.ifru_newname);
	case SIOCWANDEV:
		return dev_siocwandev(dev, ifr);
	case SIOCSHWTSTAMP:
		return dev_set_hwtstamp(dev, ifr);
	case SIOCGHWTSTAMP:
		return dev_get_hwtstamp(dev, ifr);
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		return dev_eth_ioctl(dev, ifr, cmd);
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCBONDCHANGEACTIVE:
		return dev_siocbond(dev, ifr, cmd);
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
			return dev_siocdevprivate(dev, ifr, data, cmd);
		err = -EINVAL;
	}
	return err;
}

} // namespace

extern "C" {

void dev_load(struct net *net, const char *name)
{
	struct net_device *dev;
	int no_module;

	rcu_read_lock();
	dev = dev_get_by_name_rcu(net, name);
	rcu_read_unlock();
	if (dev)
		return;

	no_module = !dev;
	if (no_module && capable(CAP_NET_ADMIN))
		no_module = request_module("netdev-%s", name);
	if (no_module && capable(CAP_SYS_MODULE))
		request_module("%s", name);
}

int dev_eth_ioctl(struct net_device *dev, struct ifreq *ifr, unsigned int cmd)
{
	return driver_call(dev, dev->netdev_ops->ndo_eth_ioctl, dev, ifr, (int)cmd);
}

int dev_get_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg)
{
	if (phy_is_default_hwtstamp(dev)) {
		/* Until PHY time-stamping: no PHY can answer. */
		cfg->source = HWTSTAMP_SOURCE_PHYLIB;
		return -EOPNOTSUPP;
	}
	cfg->source = HWTSTAMP_SOURCE_NETDEV;
	return dev->netdev_ops->ndo_hwtstamp_get(dev, cfg);
}

int dev_set_hwtstamp_phylib(struct net_device *dev, struct kernel_hwtstamp_config *cfg,
			    struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	bool phy_ts = phy_is_default_hwtstamp(dev);
	struct kernel_hwtstamp_config old_cfg = {};
	bool changed = false;
	int err;

	cfg->source = phy_ts ? HWTSTAMP_SOURCE_PHYLIB : HWTSTAMP_SOURCE_NETDEV;

	if (phy_ts && dev->see_all_hwtstamp_requests) {
		err = ops->ndo_hwtstamp_get(dev, &old_cfg);
		if (err)
			return err;
	}
	if (!phy_ts || dev->see_all_hwtstamp_requests) {
		err = ops->ndo_hwtstamp_set(dev, cfg, extack);
		if (err) {
			if (extack && extack->_msg)
				netdev_err(dev, "%s\n", extack->_msg);
			return err;
		}
	}
	if (phy_ts && dev->see_all_hwtstamp_requests)
		changed = old_cfg.flags != cfg->flags || old_cfg.tx_type != cfg->tx_type ||
			  old_cfg.rx_filter != cfg->rx_filter;
	if (phy_ts) {
		/* Until PHY time-stamping: configuring the PHY always fails,
		 * and the driver gets its old settings back. */
		err = -EOPNOTSUPP;
		if (changed)
			ops->ndo_hwtstamp_set(dev, &old_cfg, nullptr);
		return err;
	}
	return 0;
}

int dev_ifconf(struct net *net, struct ifconf __user *uifc)
{
	struct net_device *dev;
	void __user *pos;
	size_t size;
	int len, total = 0, done;

	if (in_compat_syscall()) {
		struct compat_ifconf ifc32;

		if (copy_from_user(&ifc32, uifc, sizeof(ifc32)))
			return -EFAULT;
		pos = compat_ptr(ifc32.ifcbuf);
		len = ifc32.ifc_len;
		size = compat_ifreq_size;
	} else {
		struct ifconf ifc;

		if (copy_from_user(&ifc, uifc, sizeof(ifc)))
			return -EFAULT;
		pos = ifc.ifc_buf;
		len = ifc.ifc_len;
		size = sizeof(struct ifreq);
	}

	rtnl_lock();
	for_each_netdev(net, dev) {
		if (!pos)
			done = inet_gifconf(dev, nullptr, 0, (int)size);
		else
			done = inet_gifconf(dev, (char __user *)pos + total, len - total, (int)size);
		if (done < 0) {
			rtnl_unlock();
			return -EFAULT;
		}
		total += done;
	}
	rtnl_unlock();
	return put_user(total, &uifc->ifc_len);
}

int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void __user *data, bool *need_copyout)
{
	bool copyout_local;
	char *colon;
	int ret;

	if (!need_copyout)
		need_copyout = &copyout_local;
	*need_copyout = true;
	if (cmd == SIOCGIFNAME)
		return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifru.ifru_ivalue);

	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = 0;

	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
		dev_load(net, ifr->ifr_name);
		rcu_read_lock();
		ret = dev_ifsioc_locked(net, ifr, cmd);
		rcu_read_unlock();
		if (colon)
			*colon = ':';
		return ret;

	case SIOCGIFHWADDR:
		dev_load(net, ifr->ifr_name);
		ret = dev_get_mac_address(&ifr->ifr_ifru.ifru_hwaddr, net, ifr->ifr_name);
		if (colon)
			*colon = ':';
		return ret;

	case SIOCETHTOOL:
		dev_load(net, ifr->ifr_name);
		ret = dev_ethtool(net, ifr, data);
		if (colon)
			*colon = ':';
		return ret;

	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSIFNAME:
		/* These load a module before the permission check. */
		dev_load(net, ifr->ifr_name);
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		rtnl_lock();
		ret = dev_ifsioc(net, ifr, data, cmd);
		rtnl_unlock();
		if (colon)
			*colon = ':';
		return ret;

	case SIOCSIFMAP:
	case SIOCSIFTXQLEN:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSMIIREG:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCSHWTSTAMP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		dev_load(net, ifr->ifr_name);
		rtnl_lock();
		ret = dev_ifsioc(net, ifr, data, cmd);
		rtnl_unlock();
		*need_copyout = false;
		return ret;

	case SIOCWANDEV:
	case SIOCGHWTSTAMP:
		dev_load(net, ifr->ifr_name);
		rtnl_lock();
		ret = dev_ifsioc(net, ifr, data, cmd);
		rtnl_unlock();
		return ret;

	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
			dev_load(net, ifr->ifr_name);
			rtnl_lock();
			ret = dev_ifsioc(net, ifr, data, cmd);
			rtnl_unlock();
			return ret;
		}
		return -ENOTTY;
	}
}

} // extern "C"
