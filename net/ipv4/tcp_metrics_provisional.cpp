/* Until the metrics cache's update side: a closing connection leaves
 * nothing it learnt about its peer (round trip, reordering, window) in
 * the cache. Weak, so the owner's version takes over when linked beside. */
#include <korvu/tcp.h>

extern "C" __weak void tcp_update_metrics(struct sock *sk) { (void)sk; }
