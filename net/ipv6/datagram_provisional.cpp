/* Until IPv6 datagram sockets: a send's local error and path-MTU notice
 * are not queued on the socket's error queue; the failing call's return
 * value is all the sender learns. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>

/* Until flow labels: no label is ever held exclusively, so no socket's
 * label needs checking. */
DEFINE_STATIC_KEY_FALSE(ipv6_flowlabel_exclusive);

extern "C" {

void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}

void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* Until the error queue: an ICMPv6 error is not queued on the socket. */
void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}

struct ip6_flowlabel *__fl6_sock_lookup(struct sock *, __be32) { return nullptr; }

} // extern "C"

/* Until flow labels: IPV6_FLOWLABEL_MGR is refused as an unknown option,
 * both set and read. */
extern "C" {

int ipv6_flowlabel_opt(struct sock *, sockptr_t, int) { return -ENOPROTOOPT; }

int ipv6_flowlabel_opt_get(struct sock *, struct in6_flowlabel_req *, int) { return -ENOPROTOOPT; }

} // extern "C"
