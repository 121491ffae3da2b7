/* Until link watch: carrier and dormancy changes queue no event, so a
 * device's operating state stays what its driver set. */
#include <korvu/netdevice.h>

extern "C" {

void linkwatch_init_dev(struct net_device *dev) {}
void linkwatch_sync_dev(struct net_device *dev) {}
void linkwatch_run_queue(void) {}

} // extern "C"
