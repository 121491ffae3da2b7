/* Time-stamping channels of MII time stampers: controllers between a MAC
 * and its PHY register here, and PHY set-up asks for a channel by the
 * controller's firmware node and port. */
#pragma once

#include <korvu/device.h>
#include <korvu/skbuff.h>

struct fwnode_handle;
struct ifreq;
struct kernel_ethtool_ts_info;

/* One time-stamping channel. */
struct mii_timestamper {
	/* True when the stamper keeps the packet and delivers it later. */
	bool (*rxtstamp)(struct mii_timestamper *mii_ts, struct sk_buff *skb, int type);
	void (*txtstamp)(struct mii_timestamper *mii_ts, struct sk_buff *skb, int type);
	int (*hwtstamp)(struct mii_timestamper *mii_ts, void *kernel_config, struct netlink_ext_ack *extack);
	void (*link_state)(struct mii_timestamper *mii_ts, void *phydev);
	int (*ts_info)(struct mii_timestamper *mii_ts, struct kernel_ethtool_ts_info *ts_info);
	/* The controller's device, when the channel came from the registry. */
	struct device *device;
};

/* A controller's operations. */
struct mii_timestamping_ctrl {
	struct mii_timestamper *(*probe_channel)(struct device *device, unsigned int port);
	void (*release_channel)(struct device *device, struct mii_timestamper *mii_ts);
};

extern "C" {
int register_mii_tstamp_controller(struct device *device, struct mii_timestamping_ctrl *ctrl);
void unregister_mii_tstamp_controller(struct device *device);
/* A channel, or an error pointer: -EPROBE_DEFER while no controller of
 * that node exists. */
struct mii_timestamper *register_mii_timestamper(struct fwnode_handle *node, unsigned int port);
void unregister_mii_timestamper(struct mii_timestamper *mii_ts);
}
