/* Until the IP tunnel core: no tunnel encapsulation kind exists, so there
 * is nothing to register at start-up. */
#include <korvu/ip_tunnels.h>

extern "C" void ip_tunnel_core_init(void) {}
