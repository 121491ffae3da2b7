/* IPsec transforms: the states a security path holds references on, and
 * per-socket policies. */
#pragma once

#include <korvu/dst.h>
#include <korvu/skbuff.h>
#include <korvu/sockptr.h>
#include <korvu/types.h>

struct sock;
struct net;
struct dst_entry;
struct flowi;

/* A security module's label of a policy or state: the text it was made
 * from (ctx_len counts its NUL) and its security id. */
struct xfrm_sec_ctx {
	u8 ctx_doi;
	u8 ctx_alg;
	u16 ctx_len;
	u32 ctx_sid;
	char ctx_str[];
};

/* Until IPsec: a state is seen by its label alone. */
struct xfrm_state {
	struct xfrm_sec_ctx *security;
};

/* Until IPsec policies: a policy is seen by its label alone, and a bundle
 * entry by its route and the route below it toward the network. */
struct xfrm_policy {
	struct xfrm_sec_ctx *security;
};

struct xfrm_dst {
	struct dst_entry dst;
	struct dst_entry *child;
};

/* The route below dst in its transform chain, or none: only a route with
 * a transform, or a queueing placeholder, has one. */
static inline struct dst_entry *xfrm_dst_child(const struct dst_entry *dst)
{
	if (dst->xfrm || (dst->flags & DST_XFRM_QUEUE))
		return reinterpret_cast<const struct xfrm_dst *>(dst)->child;
	return nullptr;
}

/* The states applied to a received packet, in order, or none. */
static inline struct sec_path *skb_sec_path(const struct sk_buff *skb)
{
	return static_cast<struct sec_path *>(skb_ext_find(skb, SKB_EXT_SEC_PATH));
}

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
