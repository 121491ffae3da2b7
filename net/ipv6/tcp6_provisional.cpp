/* Until the IPv6 connection-socket look-ups: no reuse group picks a
 * member, the socket found stands for itself. */
#include <korvu/inet6_hashtables.h>

extern "C" {

struct sock *inet6_lookup_reuseport(const struct net *, struct sock *, struct sk_buff *, int, const struct in6_addr *,
				    __be16, const struct in6_addr *, unsigned short, inet6_ehashfn_t)
{
	return nullptr;
}

} // extern "C"
