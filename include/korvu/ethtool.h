/* Device configuration operations (the ethtool interface). */
#pragma once

#include <korvu/types.h>

struct net_device;

/* Every operation is optional; the configuration code tests each. */
struct ethtool_ops {
	u32 cap_link_lanes_supported : 1;
	u32 (*get_link)(struct net_device *dev);
};

/* The per-device state of the configuration code. */
struct ethtool_netdev_state {
	u32 wol_enabled : 1;
	u32 module_fw_flash_in_progress : 1;
};

/* A device's link: speed in Mb/s (SPEED_UNKNOWN when none is known). */
#define SPEED_UNKNOWN (-1)
struct ethtool_link_settings {
	u32 speed;
	u8 duplex;
};

struct ethtool_link_ksettings {
	struct ethtool_link_settings base;
};

struct ifreq;
struct net;

extern "C" {
extern const struct ethtool_ops default_ethtool_ops;
/* Whether a driver's operations table is consistent. */
int ethtool_check_ops(const struct ethtool_ops *ops);
/* The virtual hardware clocks of a device: their count, the indexes in
 * *vclock_index (allocated, freed by the caller), or 0 for none. */
int ethtool_get_phc_vclocks(struct net_device *dev, int **vclock_index);
/* An ethtool request of the interface ioctls; useraddr is the request's
 * data pointer. */
int dev_ethtool(struct net *net, struct ifreq *ifr, void __user *useraddr);
/* The device's link settings; caller holds the routing-netlink lock. */
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings);
}
