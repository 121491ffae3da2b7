/* Until the devices' sysfs directories: a registered device has no
 * directory under /sys/class/net and no device-model device, so nothing
 * holds its record but the device core. */
#include <korvu/netdevice.h>

extern "C" {

int netdev_register_kobject(struct net_device *ndev) { return 0; }
void netdev_unregister_kobject(struct net_device *ndev) {}

} // extern "C"
