/* Until the core network settings: the shared rate limit of networking
 * messages has the default interval and burst (net_msg_cost, net_msg_burst
 * will make them settings). */
#include <korvu/ratelimit.h>
#include <korvu/sock.h>

static DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * 250, 10);

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
