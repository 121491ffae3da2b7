/* Until devlink: no device has a configuration port, so there is no port
 * name or switch identifier to report. */
#include <korvu/errno.h>
#include <korvu/netdevice.h>

extern "C" {

int devlink_compat_phys_port_name_get(struct net_device *dev, char *name, size_t len) { return -EOPNOTSUPP; }
int devlink_compat_switch_id_get(struct net_device *dev, struct netdev_phys_item_id *ppid) { return -EOPNOTSUPP; }

} // extern "C"
