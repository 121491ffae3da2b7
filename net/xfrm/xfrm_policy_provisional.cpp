/* Until IPsec policies: no policy exists, so every flow keeps the route
 * it was given. */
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
