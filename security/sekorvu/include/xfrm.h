/* IPsec labels (xfrm.cpp): the hooks on policies and states, and the
 * packet-path checks the socket and netfilter hooks run. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>

/* Declares the label operations on IPsec policies and states, from allocating, cloning and freeing
   their contexts to matching a policy or a flow against them, along with the calls that find a
   packet's SID and check it on receive and after routing. The forward declarations are enough
   because the structures pass by pointer alone. */
struct common_audit_data;
struct flowi_common;
struct sk_buff;
struct xfrm_policy;
struct xfrm_sec_ctx;
struct xfrm_state;
struct xfrm_user_sec_ctx;

extern "C" {
/* Labels alive: any makes packets carry peer labels. */
extern atomic_t sekorvu_xfrm_refcount;
extern struct security_hook_list sekorvu_xfrm_hooks[];
/* The table above is declared without a bound, so code that includes this header cannot take its
   size and needs this count to walk it. */
extern const int sekorvu_xfrm_hooks_count;

int sekorvu_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
int sekorvu_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void sekorvu_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int sekorvu_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int sekorvu_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx);
int sekorvu_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void sekorvu_xfrm_state_free(struct xfrm_state *x);
int sekorvu_xfrm_state_delete(struct xfrm_state *x);
int sekorvu_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid);
int sekorvu_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi_common *flic);
int sekorvu_xfrm_skb_sid_ingress(struct sk_buff *skb, u32 *sid, int ckall);
int sekorvu_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall);
int sekorvu_xfrm_skb_sid(struct sk_buff *skb, u32 *sid);
int sekorvu_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad);
int sekorvu_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto);
}
