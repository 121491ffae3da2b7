/* IPsec transforms: the states a security path holds references on, and
 * per-socket policies. */
#pragma once

#include <korvu/sockptr.h>
#include <korvu/types.h>

struct xfrm_state;
struct xfrm_policy;
struct sock;
struct net;
struct dst_entry;
struct flowi;

extern "C" {
void xfrm_state_hold(struct xfrm_state *x);
void xfrm_state_put(struct xfrm_state *x);
/* Clones the two per-socket policies of sk to newsk: 0 or -ENOMEM. */
int __xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
/* The route a flow takes through the policies: dst_orig itself, a bundle
 * over it, or an error pointer (dst_orig is then released). */
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags);
/* Sets the per-socket IPsec policy of option optname. */
int xfrm_user_policy(struct sock *sk, int optname, sockptr_t optval, int optlen);
}
