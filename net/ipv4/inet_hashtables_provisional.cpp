/* Until IPv4: the only sockets are full sockets of other families, so a
 * reference dropped through the generic put is a plain sock_put, and the
 * early-demultiplex release of a buffer drops its socket reference. */
#include <korvu/sock.h>

extern "C" {

void sock_gen_put(struct sock *sk) { sock_put(sk); }

void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }

} // extern "C"
