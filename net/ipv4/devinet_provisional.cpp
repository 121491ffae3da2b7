/* Until IPv4 addressing: no device has an IPv4 address, so the interface
 * list has nothing to write. */
#include <korvu/inetdevice.h>

extern "C" {

int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size) { return 0; }

} // extern "C"
