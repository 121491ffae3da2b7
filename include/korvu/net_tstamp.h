/* Hardware time-stamping configuration as it travels inside the kernel. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/net_tstamp.h>

struct ifreq;

enum hwtstamp_source {
	HWTSTAMP_SOURCE_UNSPEC,
	HWTSTAMP_SOURCE_NETDEV,
	HWTSTAMP_SOURCE_PHYLIB,
};

struct kernel_hwtstamp_config {
	int flags;
	int tx_type;
	int rx_filter;
	struct ifreq *ifr;    /* the request, for drivers that answer user space themselves */
	bool copied_to_user;  /* set by such a driver */
	enum hwtstamp_source source;
};

static inline void hwtstamp_config_to_kernel(struct kernel_hwtstamp_config *kcfg, const struct hwtstamp_config *cfg)
{
	kcfg->flags = cfg->flags;
	kcfg->tx_type = cfg->tx_type;
	kcfg->rx_filter = cfg->rx_filter;
}

static inline void hwtstamp_config_from_kernel(struct hwtstamp_config *cfg, const struct kernel_hwtstamp_config *kcfg)
{
	cfg->flags = kcfg->flags;
	cfg->tx_type = kcfg->tx_type;
	cfg->rx_filter = kcfg->rx_filter;
}
