/* Stands in for the network busy-poll setting until the socket layer
 * exists: 0 (off), so select and poll never busy-loop. The socket layer's
 * own definition replaces this weak one. */
#include <korvu/compiler.h>

extern "C" {
__weak unsigned int sysctl_net_busy_poll;
}
