// Packet extensions: a reference-counted side block that carries bridge
// filter state, an IPsec security path or multipath-TCP metadata with a
// packet. Clones share one block; every change goes through a private copy
// (reference count 1), and an unshared block is released without an atomic
// operation.
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>

extern "C" {

const unsigned int skb_ext_type_len[SKB_EXT_NUM] = {
	[SKB_EXT_BRIDGE_NF] = 4,
	[SKB_EXT_SEC_PATH] = 11,
	[SKB_EXT_MPTCP] = 4,
};

} // extern "C"

static_assert(1 + 4 + 11 + 4 <= SKB_EXT_CACHE_SIZE >> SKB_EXT_ALIGN_SHIFT);
static_assert(sizeof(struct sec_path) <= 11 << SKB_EXT_ALIGN_SHIFT);

static void *skb_ext_get_ptr(struct skb_ext *ext, enum skb_ext_id id)
{
	return (char *)ext + (ext->offset[id] << SKB_EXT_ALIGN_SHIFT);
}

static void skb_ext_put_sp(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
}

static struct skb_ext *skb_ext_maybe_cow(struct skb_ext *old, unsigned int old_active)
{
	struct skb_ext *n;
	unsigned int old_len;

	if (refcount_read(&old->refcnt) == 1)
		return old;

	n = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC);
	if (!n)
		return nullptr;
	old_len = old->chunks << SKB_EXT_ALIGN_SHIFT;
	memcpy(n, old, old_len);
	refcount_set(&n->refcnt, 1);

	if (old_active & (1 << SKB_EXT_SEC_PATH)) {
		struct sec_path *sp = (struct sec_path *)skb_ext_get_ptr(old, SKB_EXT_SEC_PATH);

		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	__skb_ext_put(old);
	return n;
}

extern "C" {

struct skb_ext *__skb_ext_alloc(gfp_t flags)
{
	struct skb_ext *n = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, flags);

	if (n) {
		memset(n->offset, 0, sizeof(n->offset));
		refcount_set(&n->refcnt, 1);
	}
	return n;
}

void *__skb_ext_set(struct sk_buff *skb, enum skb_ext_id id, struct skb_ext *ext)
{
	unsigned int newlen, newoff = 1;

	skb_ext_put(skb);
	newlen = newoff + skb_ext_type_len[id];
	ext->chunks = newlen;
	ext->offset[id] = newoff;
	skb->extensions = ext;
	skb->active_extensions = 1 << id;
	return skb_ext_get_ptr(ext, id);
}

void *skb_ext_add(struct sk_buff *skb, enum skb_ext_id id)
{
	struct skb_ext *n, *old = nullptr;
	unsigned int newlen, newoff;

	if (skb->active_extensions) {
		old = skb->extensions;
		n = skb_ext_maybe_cow(old, skb->active_extensions);
		if (!n)
			return nullptr;
		if (skb_ext_exist(skb, id))
			goto set_active;
		newoff = n->chunks;
	} else {
		newoff = 1;
		n = __skb_ext_alloc(GFP_ATOMIC);
		if (!n)
			return nullptr;
	}

	newlen = newoff + skb_ext_type_len[id];
	n->chunks = newlen;
	n->offset[id] = newoff;
set_active:
	skb->slow_gro = 1;
	skb->extensions = n;
	skb->active_extensions |= 1 << id;
	return skb_ext_get_ptr(n, id);
}

void __skb_ext_del(struct sk_buff *skb, enum skb_ext_id id)
{
	struct skb_ext *ext = skb->extensions;

	skb->active_extensions &= ~(1 << id);
	if (skb->active_extensions == 0) {
		skb->extensions = nullptr;
		__skb_ext_put(ext);
	} else if (id == SKB_EXT_SEC_PATH && refcount_read(&ext->refcnt) == 1) {
		struct sec_path *sp = (struct sec_path *)skb_ext_get_ptr(ext, SKB_EXT_SEC_PATH);

		skb_ext_put_sp(sp);
		sp->len = 0;
	}
}

void __skb_ext_put(struct skb_ext *ext)
{
	/* The last holder needs no atomic operation. */
	if (refcount_read(&ext->refcnt) == 1)
		goto free_now;
	if (!refcount_dec_and_test(&ext->refcnt))
		return;
free_now:
	if (ext->offset[SKB_EXT_SEC_PATH])
		skb_ext_put_sp((struct sec_path *)skb_ext_get_ptr(ext, SKB_EXT_SEC_PATH));
	kmem_cache_free(skbuff_ext_cache, ext);
}

} // extern "C"
