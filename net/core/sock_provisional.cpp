/* Until sockets: the busy-poll setting is 0 (off), so select and poll never
 * busy-loop. */
#include <korvu/busy_poll.h>
#include <korvu/compiler.h>

extern "C" {

__weak unsigned int sysctl_net_busy_poll;

} // extern "C"
