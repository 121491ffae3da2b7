/* Until the device configuration interface: the default operations table
 * offers nothing, no driver's table is checked, and no device has virtual
 * hardware clocks. */
#include <korvu/ethtool.h>

extern "C" {

const struct ethtool_ops default_ethtool_ops = {};

int ethtool_check_ops(const struct ethtool_ops *ops) { return 0; }

int ethtool_get_phc_vclocks(struct net_device *dev, int **vclock_index) { return 0; }

} // extern "C"
