/* Until the IPv6 connection-socket look-ups: no reuse group picks a
 * member, the socket found stands for itself. */
#include <korvu/errno.h>
#include <korvu/gro.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/tcp.h>

extern "C" {

struct sock *inet6_lookup_reuseport(const struct net *, struct sock *, struct sk_buff *, int, const struct in6_addr *,
				    __be16, const struct in6_addr *, unsigned short, inet6_ehashfn_t)
{
	return nullptr;
}

/* Until TCP's IPv6 offload: no TCP row is registered, so TCP over IPv6
 * is neither merged nor cut by the offload engines. */
int tcpv6_offload_init(void) { return 0; }
struct sk_buff *tcp6_gro_receive(struct list_head *, struct sk_buff *skb)
{
	NAPI_GRO_CB(skb)->flush = 1;
	return nullptr;
}
int tcp6_gro_complete(struct sk_buff *, int) { return -ENOSYS; }

} // extern "C"
