/* Until the networking utilities: the shared rate limit of networking
 * messages is a plain rate-limit state whose interval and burst
 * /proc/sys/net/core sets. */
#include <korvu/net.h>
#include <korvu/ratelimit.h>
#include <korvu/sock.h>

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * 250, 10);

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
