/* Until the device configuration interface: the default operations table
 * offers nothing, no driver's table is checked, no device has virtual
 * hardware clocks, no device reports its link settings, and no ethtool
 * request is served. */
#include <korvu/errno.h>
#include <korvu/ethtool.h>

extern "C" {

const struct ethtool_ops default_ethtool_ops = {};

int ethtool_check_ops(const struct ethtool_ops *ops) { return 0; }

int ethtool_get_phc_vclocks(struct net_device *dev, int **vclock_index) { return 0; }

int dev_ethtool(struct net *net, struct ifreq *ifr, void __user *useraddr) { return -EOPNOTSUPP; }

int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings)
{
	return -EOPNOTSUPP;
}

} // extern "C"
