// IPsec labels: the SID a policy or state carries from the context its
// key manager gave, the checks on making, deleting and matching them, the
// peer label of a packet that labelled states protected, and the checks
// that sockets send and receive only through labelled states unless the
// policy allows unlabelled traffic.
//
// A label (xfrm_sec_ctx) never changes once made; the IPsec core owns its
// lifetime and calls the free hooks. sekorvu_xfrm_refcount counts the
// labels alive, so that peer checks switch on once any exists.
#include <korvu/atomic.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/flow.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/xfrm.h>

#include "include/avc.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/xfrm.h"

extern "C" {

atomic_t sekorvu_xfrm_refcount = ATOMIC_INIT(0);

} // extern "C"

namespace {

/* The domain of interpretation and algorithm of this module's labels. */
constexpr u8 kCtxDoi = 1;
constexpr u8 kCtxAlg = 1;
/* The longest context text a key manager may give, exclusive. */
constexpr u16 kCtxLenLimit = 4096;

bool sekorvu_authorizable_ctx(const struct xfrm_sec_ctx *ctx)
{
	return ctx && ctx->ctx_doi == kCtxDoi && ctx->ctx_alg == kCtxAlg;
}

bool sekorvu_authorizable_xfrm(const struct xfrm_state *x) { return sekorvu_authorizable_ctx(x->security); }

struct xfrm_sec_ctx *new_ctx(size_t text_len, gfp_t gfp)
{
	return static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + text_len + 1, gfp));
}

/* Makes a label from a key manager's context: it must name this module,
 * be a context the policy knows, and the task must be allowed to set it. */
int sekorvu_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, const struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	if (!ctxp || !uctx || uctx->ctx_doi != kCtxDoi || uctx->ctx_alg != kCtxAlg)
		return -EINVAL;
	const u16 str_len = uctx->ctx_len;
	if (str_len >= kCtxLenLimit)
		return -ENOMEM;
	struct xfrm_sec_ctx *ctx = new_ctx(str_len, gfp);
	if (!ctx)
		return -ENOMEM;
	ctx->ctx_doi = kCtxDoi;
	ctx->ctx_alg = kCtxAlg;
	ctx->ctx_len = (u16)(str_len + 1);
	memcpy(ctx->ctx_str, uctx + 1, str_len);
	ctx->ctx_str[str_len] = '\0';
	int rc = security_context_to_sid(ctx->ctx_str, str_len, &ctx->ctx_sid, gfp);
	if (rc)
		goto err;
	rc = avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
	if (rc)
		goto err;
	*ctxp = ctx;
	atomic_inc(&sekorvu_xfrm_refcount);
	return 0;
err:
	kfree(ctx);
	return rc;
}

void sekorvu_xfrm_free(struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return;
	atomic_dec(&sekorvu_xfrm_refcount);
	kfree(ctx);
}

int sekorvu_xfrm_delete(const struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return 0;
	return avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
}

} // namespace

extern "C" {

int sekorvu_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	return sekorvu_xfrm_alloc_user(ctxp, uctx, gfp);
}

int sekorvu_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
	if (!old_ctx)
		return 0;
	const size_t size = sizeof(*old_ctx) + old_ctx->ctx_len;
	struct xfrm_sec_ctx *new_ctx = static_cast<struct xfrm_sec_ctx *>(kmemdup(old_ctx, size, GFP_ATOMIC));
	if (!new_ctx)
		return -ENOMEM;
	atomic_inc(&sekorvu_xfrm_refcount);
	*new_ctxp = new_ctx;
	return 0;
}

void sekorvu_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { sekorvu_xfrm_free(ctx); }

int sekorvu_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return sekorvu_xfrm_delete(ctx); }

int sekorvu_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx)
{
	return sekorvu_xfrm_alloc_user(&x->security, uctx, GFP_KERNEL);
}

/* A state made on demand for a labelled policy takes the flow's SID. */
int sekorvu_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
	if (!polsec)
		return 0;
	if (secid == 0)
		return -EINVAL;
	char *ctx_str = nullptr;
	u32 str_len = 0;
	int rc = security_sid_to_context(secid, &ctx_str, &str_len);
	if (rc)
		return rc;
	struct xfrm_sec_ctx *ctx = new_ctx(str_len, GFP_ATOMIC);
	if (!ctx) {
		rc = -ENOMEM;
		goto out;
	}
	ctx->ctx_doi = kCtxDoi;
	ctx->ctx_alg = kCtxAlg;
	ctx->ctx_sid = secid;
	ctx->ctx_len = (u16)str_len;
	memcpy(ctx->ctx_str, ctx_str, str_len);
	x->security = ctx;
	atomic_inc(&sekorvu_xfrm_refcount);
out:
	kfree(ctx_str);
	return rc;
}

void sekorvu_xfrm_state_free(struct xfrm_state *x) { sekorvu_xfrm_free(x->security); }

int sekorvu_xfrm_state_delete(struct xfrm_state *x) { return sekorvu_xfrm_delete(x->security); }

/* A policy that does not suit the flow's label does not apply to it: a
 * refusal is -ESRCH, not an error of the look-up. */
int sekorvu_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid)
{
	if (!ctx)
		return 0;
	if (!sekorvu_authorizable_ctx(ctx))
		return -EINVAL;
	int rc = avc_has_perm(fl_secid, ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, nullptr);
	return rc == -EACCES ? -ESRCH : rc;
}

int sekorvu_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi_common *flic)
{
	if (!xp->security)
		return x->security ? 0 : 1;
	if (!x->security || !sekorvu_authorizable_xfrm(x))
		return 0;
	const u32 state_sid = x->security->ctx_sid;
	const u32 flic_sid = flic->flowic_secid;
	if (flic_sid != state_sid)
		return 0;
	return avc_has_perm(flic_sid, state_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, nullptr) ? 0 : 1;
}

/* The label of the last state applied to the packet; with ckall every
 * labelled state on it must agree. */
int sekorvu_xfrm_skb_sid_ingress(struct sk_buff *skb, u32 *sid, int ckall)
{
	const struct sec_path *sp = skb_sec_path(skb);
	u32 sid_session = SECSID_NULL;

	if (sp) {
		for (int i = sp->len - 1; i >= 0; i--) {
			const struct xfrm_state *x = sp->xvec[i];
			if (!sekorvu_authorizable_xfrm(x))
				continue;
			const u32 sid_found = x->security->ctx_sid;
			if (sid_session == SECSID_NULL) {
				sid_session = sid_found;
				if (!ckall)
					break;
			} else if (sid_session != sid_found) {
				*sid = SECSID_NULL;
				return -EINVAL;
			}
		}
	}
	*sid = sid_session;
	return 0;
}

int sekorvu_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall)
{
	if (!skb) {
		*sid = SECSID_NULL;
		return 0;
	}
	return sekorvu_xfrm_skb_sid_ingress(skb, sid, ckall);
}

/* Received packets by the state that protected them; sent ones by the
 * state on their route. */
int sekorvu_xfrm_skb_sid(struct sk_buff *skb, u32 *sid)
{
	int rc = sekorvu_xfrm_skb_sid_ingress(skb, sid, 0);
	if (rc || *sid != SECSID_NULL)
		return rc;
	const struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->xfrm && sekorvu_authorizable_xfrm(dst->xfrm))
		*sid = dst->xfrm->security->ctx_sid;
	return 0;
}

/* Traffic outside any labelled state is the unlabeled SID's, which the
 * socket needs leave to take. */
int sekorvu_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad)
{
	const struct sec_path *sp = skb_sec_path(skb);
	u32 peer_sid = SECINITSID_UNLABELED;

	if (sp) {
		for (int i = 0; i < sp->len; i++) {
			const struct xfrm_state *x = sp->xvec[i];
			if (sekorvu_authorizable_xfrm(x)) {
				peer_sid = x->security->ctx_sid;
				break;
			}
		}
	}
	return avc_has_perm(sk_sid, peer_sid, SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, ad);
}

int sekorvu_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto)
{
	/* The transform's own packets passed this check as what they carry. */
	if (proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP)
		return 0;
	for (const struct dst_entry *dst = skb_dst(skb); dst; dst = xfrm_dst_child(dst)) {
		const struct xfrm_state *x = dst->xfrm;
		if (x && sekorvu_authorizable_xfrm(x))
			return 0;
	}
	return avc_has_perm(sk_sid, SECINITSID_UNLABELED, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, ad);
}

struct security_hook_list sekorvu_xfrm_hooks[] = {
	HVK_HOOK_INIT(xfrm_policy_alloc_security, sekorvu_xfrm_policy_alloc),
	HVK_HOOK_INIT(xfrm_policy_clone_security, sekorvu_xfrm_policy_clone),
	HVK_HOOK_INIT(xfrm_policy_free_security, sekorvu_xfrm_policy_free),
	HVK_HOOK_INIT(xfrm_policy_delete_security, sekorvu_xfrm_policy_delete),
	HVK_HOOK_INIT(xfrm_state_alloc, sekorvu_xfrm_state_alloc),
	HVK_HOOK_INIT(xfrm_state_alloc_acquire, sekorvu_xfrm_state_alloc_acquire),
	HVK_HOOK_INIT(xfrm_state_free_security, sekorvu_xfrm_state_free),
	HVK_HOOK_INIT(xfrm_state_delete_security, sekorvu_xfrm_state_delete),
	HVK_HOOK_INIT(xfrm_policy_lookup, sekorvu_xfrm_policy_lookup),
	HVK_HOOK_INIT(xfrm_state_pol_flow_match, sekorvu_xfrm_state_pol_flow_match),
	HVK_HOOK_INIT(xfrm_decode_session, sekorvu_xfrm_decode_session),
};

const int sekorvu_xfrm_hooks_count = ARRAY_SIZE(sekorvu_xfrm_hooks);

} // extern "C"
