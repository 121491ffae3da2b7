/* Until IPsec policies: no policy exists, so every flow keeps the route
 * it was given. */
#include <korvu/errno.h>
#include <korvu/xfrm.h>

extern "C" struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
					      const struct sock *sk, int flags)
{
	(void)net;
	(void)fl;
	(void)sk;
	(void)flags;
	return dst_orig;
}

/* Until IPsec policies: no policy can be set on a socket. */
extern "C" int xfrm_user_policy(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -EOPNOTSUPP;
}
