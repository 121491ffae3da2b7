/* Until IPv6 datagram sockets: a send's local error and path-MTU notice
 * are not queued on the socket's error queue; the failing call's return
 * value is all the sender learns. */
#include <korvu/ipv6.h>

extern "C" {

void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}

void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* Until the error queue: an ICMPv6 error is reported through sk_err only. */
void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}

} // extern "C"
