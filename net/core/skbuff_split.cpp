// Splitting, shifting and merging packet buffers, condensing them, carving
// the front off a buffer, and making every byte private for in-place
// ciphers and XDP programs.
//
// The caller owns both buffers of every operation. Refusals of
// skb_try_coalesce and skb_shift commit nothing; shared data areas are
// refused or made private first, never written.
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/page_pool.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "skbuff: " fmt

static inline bool skb_pure_zcopy_same(const struct sk_buff *skb1, const struct sk_buff *skb2)
{
	return skb_zcopy_pure(skb1) == skb_zcopy_pure(skb2);
}

static void skb_frag_ref_page(skb_frag_t *frag)
{
	struct page *page = skb_frag_page(frag);

	if (page)
		get_page(page);
}

/* A new reference on a fragment's page: a pool reference for pool pages
 * of a recycling buffer. */
static void __skb_frag_ref(skb_frag_t *frag, bool recycle)
{
	struct page *page = skb_frag_page(frag);

	if (recycle && page && (compound_head(page)->pp_magic & PP_MAGIC_MASK) == PP_SIGNATURE) {
		atomic_long_inc(&compound_head(page)->pp_ref_count);
		return;
	}
	skb_frag_ref_page(frag);
}

static void __skb_frag_unref(skb_frag_t *frag, bool recycle)
{
	netmem_ref netmem = skb_frag_netmem(frag);

	if (recycle && napi_pp_put_page(netmem))
		return;
	if (!netmem_is_net_iov(netmem))
		put_page(netmem_to_page(netmem));
}

static bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

extern "C" {

bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
	struct skb_shared_info *to_shinfo, *from_shinfo;
	int i, delta, len = from->len;

	*fragstolen = false;

	if (skb_cloned(to))
		return false;
	if (to->pp_recycle != from->pp_recycle)
		return false;
	if (skb_frags_readable(from) != skb_frags_readable(to))
		return false;

	if (len <= skb_tailroom(to) && skb_frags_readable(from)) {
		if (len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), len));
		*delta_truesize = 0;
		return true;
	}

	to_shinfo = skb_shinfo(to);
	from_shinfo = skb_shinfo(from);
	if (to_shinfo->frag_list || from_shinfo->frag_list)
		return false;
	if (skb_zcopy(to) || skb_zcopy(from))
		return false;

	if (skb_headlen(from) != 0) {
		struct page *page;
		unsigned int offset;

		if (to_shinfo->nr_frags + from_shinfo->nr_frags >= MAX_SKB_FRAGS)
			return false;
		if (skb_head_is_locked(from))
			return false;

		delta = from->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
		page = virt_to_head_page(from->head);
		offset = from->data - (unsigned char *)page_address(page);
		/* from's head becomes a fragment of to; the record alone stays
		 * with from. */
		skb_frag_fill_page_desc(&to_shinfo->frags[to_shinfo->nr_frags], page, offset, skb_headlen(from));
		to_shinfo->nr_frags++;
		if (page_is_pfmemalloc(page))
			to->pfmemalloc = 1;
		*fragstolen = true;
	} else {
		if (to_shinfo->nr_frags + from_shinfo->nr_frags > MAX_SKB_FRAGS)
			return false;
		delta = from->truesize - SKB_TRUESIZE(skb_end_offset(from));
	}

	WARN_ON_ONCE(delta < len);

	memcpy(to_shinfo->frags + to_shinfo->nr_frags, from_shinfo->frags, from_shinfo->nr_frags * sizeof(skb_frag_t));
	to_shinfo->nr_frags += from_shinfo->nr_frags;
	if (from_shinfo->nr_frags)
		to_shinfo->flags |= from_shinfo->flags & SKBFL_SHARED_FRAG;

	if (!skb_cloned(from)) {
		/* The pages move along with their references. */
		from_shinfo->nr_frags = 0;
	} else {
		/* A shared source keeps its pages: take new references. */
		for (i = 0; i < from_shinfo->nr_frags; i++)
			__skb_frag_ref(&from_shinfo->frags[i], from->pp_recycle);
	}

	to->truesize += delta;
	to->len += len;
	to->data_len += len;

	*delta_truesize = delta;
	return true;
}

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	int from, to, merge, todo;
	skb_frag_t *fragfrom, *fragto;

	BUG_ON(shiftlen > (int)skb->len);

	if (skb_headlen(skb))
		return 0;
	if (skb_zcopy(tgt) || skb_zcopy(skb))
		return 0;

	todo = shiftlen;
	from = 0;
	to = skb_shinfo(tgt)->nr_frags;
	fragfrom = &skb_shinfo(skb)->frags[from];

	/* The first fragment may continue tgt's last one. */
	if (!to || !skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), skb_frag_off(fragfrom))) {
		merge = -1;
	} else {
		merge = to - 1;
		todo -= skb_frag_size(fragfrom);
		if (todo < 0) {
			if (skb_unclone_keeptruesize(tgt, GFP_ATOMIC) || skb_unclone_keeptruesize(skb, GFP_ATOMIC))
				return 0;

			fragfrom = &skb_shinfo(skb)->frags[from];
			fragto = &skb_shinfo(tgt)->frags[merge];

			skb_frag_size_add(fragto, shiftlen);
			skb_frag_size_sub(fragfrom, shiftlen);
			skb_frag_off_add(fragfrom, shiftlen);
			goto onlymerged;
		}
		from++;
	}

	/* Everything of skb must fit in tgt's free slots. */
	if ((shiftlen == (int)skb->len) && (skb_shinfo(skb)->nr_frags - from) > (MAX_SKB_FRAGS - to))
		return 0;

	if (skb_unclone_keeptruesize(tgt, GFP_ATOMIC) || skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return 0;

	while ((todo > 0) && (from < skb_shinfo(skb)->nr_frags)) {
		if (to == MAX_SKB_FRAGS)
			return 0;

		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];

		if (todo >= (int)skb_frag_size(fragfrom)) {
			*fragto = *fragfrom;
			todo -= skb_frag_size(fragfrom);
			from++;
			to++;
		} else {
			__skb_frag_ref(fragfrom, skb->pp_recycle);
			fragto->netmem = fragfrom->netmem;
			skb_frag_off_set(fragto, skb_frag_off(fragfrom));
			skb_frag_size_set(fragto, todo);

			skb_frag_off_add(fragfrom, todo);
			skb_frag_size_sub(fragfrom, todo);
			todo = 0;

			to++;
			break;
		}
	}

	/* Ready to commit. */
	skb_shinfo(tgt)->nr_frags = to;

	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		fragto = &skb_shinfo(tgt)->frags[merge];

		skb_frag_size_add(fragto, skb_frag_size(fragfrom));
		__skb_frag_unref(fragfrom, skb->pp_recycle);
	}

	/* Reposition the rest of skb's fragments to the front. */
	to = 0;
	while (from < skb_shinfo(skb)->nr_frags)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->nr_frags = to;

	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
	/* Most likely the target will be merged again later; keep the
	 * checksum to be completed. */
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->ip_summed = CHECKSUM_PARTIAL;

	skb_shinfo(tgt)->flags |= skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG;

	skb->len -= shiftlen;
	skb->data_len -= shiftlen;
	skb->truesize -= shiftlen;
	tgt->len += shiftlen;
	tgt->data_len += shiftlen;
	tgt->truesize += shiftlen;
	return shiftlen;
}

} // extern "C"

static inline void skb_split_inside_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len, const int pos)
{
	int i;

	memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
	/* And move the data in the paged part. */
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];

	skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
	skb1->unreadable = skb->unreadable;
	skb_shinfo(skb)->nr_frags = 0;
	skb1->data_len = skb->data_len;
	skb1->len += skb1->data_len;
	skb->data_len = 0;
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}

static inline void skb_split_no_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len, int pos)
{
	int i, k = 0;
	const int nfrags = skb_shinfo(skb)->nr_frags;

	skb_shinfo(skb)->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;

	for (i = 0; i < nfrags; i++) {
		int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (pos + size > (int)len) {
			skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];

			if (pos < (int)len) {
				/* The fragment is split between the two. */
				skb_frag_ref_page(&skb_shinfo(skb)->frags[i]);
				skb_frag_off_add(&skb_shinfo(skb1)->frags[0], len - pos);
				skb_frag_size_sub(&skb_shinfo(skb1)->frags[0], len - pos);
				skb_frag_size_set(&skb_shinfo(skb)->frags[i], len - pos);
				skb_shinfo(skb)->nr_frags++;
			}
			k++;
		} else {
			skb_shinfo(skb)->nr_frags++;
		}
		pos += size;
	}
	skb_shinfo(skb1)->nr_frags = k;
	skb1->unreadable = skb->unreadable;
}

extern "C" {

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	int pos = skb_headlen(skb);
	const int zc_flags = SKBFL_SHARED_FRAG | SKBFL_PURE_ZEROCOPY;

	skb_zcopy_downgrade_managed(skb);
	skb_shinfo(skb1)->flags |= skb_shinfo(skb)->flags & zc_flags;
	skb_zerocopy_clone(skb1, skb, 0);
	if (len < (u32)pos)
		skb_split_inside_header(skb, skb1, len, pos);
	else
		skb_split_no_header(skb, skb1, len, pos);
}

void skb_condense(struct sk_buff *skb)
{
	if (skb->data_len) {
		if (skb->data_len > skb->end - skb->tail || skb_cloned(skb) || !skb_frags_readable(skb))
			return;
		/* Nothing can fail here: the tailroom holds the bytes. */
		__pskb_pull_tail(skb, skb->data_len);
	}
	/* The bytes the fragments carried no longer count. */
	skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
}

int pskb_carve_inside_header(struct sk_buff *skb, const u32 off, const int headlen, gfp_t gfp_mask)
{
	int i;
	unsigned int size = skb_end_offset(skb);
	int new_hlen = headlen - off;
	u8 *data;

	if (skb_pfmemalloc(skb))
		gfp_mask |= __GFP_MEMALLOC;

	data = (u8 *)kmalloc_reserve(&size, gfp_mask, -1, nullptr);
	if (!data)
		return -ENOMEM;
	size = SKB_WITH_OVERHEAD(size);

	/* Copy the real data, and the shared information with its used
	 * fragments. */
	memcpy(data, skb->data + off, new_hlen);
	skb->len -= off;
	memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb), skb_shinfo_size_upto(skb_shinfo(skb)->nr_frags));
	if (skb_cloned(skb)) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree(data);
			return -ENOMEM;
		}
		if (skb_zcopy(skb))
			net_zcopy_get(skb_zcopy(skb));
		for (i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_frag_ref_page(&skb_shinfo(skb)->frags[i]);
		if (skb_has_frag_list(skb))
			skb_clone_fraglist(skb);
		skb_release_data(skb, SKB_CONSUMED);
	} else {
		skb_free_head(skb);
	}

	skb->head = data;
	skb->data = data;
	skb->head_frag = 0;
	skb->end = size;
	skb_set_tail_pointer(skb, new_hlen);
	skb_headers_offset_update(skb, 0);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

} // extern "C"

/* Carves eat bytes off the front of a frag list; the caller's error path
 * undoes the references it already took on the members. */
static int pskb_carve_frag_list(struct skb_shared_info *shinfo, int eat, gfp_t gfp_mask)
{
	struct sk_buff *list = shinfo->frag_list;
	struct sk_buff *clone = nullptr;
	struct sk_buff *insp = nullptr;

	do {
		if (!list) {
			pr_err("Not enough bytes to eat. Want %d\n", eat);
			return -EFAULT;
		}
		if (list->len <= (unsigned int)eat) {
			eat -= list->len;
			list = list->next;
			insp = list;
		} else {
			if (skb_shared(list)) {
				clone = skb_clone(list, gfp_mask);
				if (!clone)
					return -ENOMEM;
				insp = list->next;
				list = clone;
			} else {
				insp = list;
			}
			int err = (unsigned int)eat < skb_headlen(list)
					  ? pskb_carve_inside_header(list, eat, skb_headlen(list), gfp_mask)
					  : pskb_carve_inside_nonlinear(list, eat, skb_headlen(list), gfp_mask);
			if (err) {
				kfree_skb(clone);
				return -ENOMEM;
			}
			break;
		}
	} while (eat);

	/* Free the members eaten whole. */
	while ((list = shinfo->frag_list) != insp) {
		shinfo->frag_list = list->next;
		consume_skb(list);
	}
	if (clone) {
		clone->next = list;
		shinfo->frag_list = clone;
	}
	return 0;
}

extern "C" {

int pskb_carve_inside_nonlinear(struct sk_buff *skb, const u32 off, int pos, gfp_t gfp_mask)
{
	int i, k = 0;
	unsigned int size = skb_end_offset(skb);
	u8 *data;
	const int nfrags = skb_shinfo(skb)->nr_frags;
	struct skb_shared_info *shinfo;

	if (skb_pfmemalloc(skb))
		gfp_mask |= __GFP_MEMALLOC;

	data = (u8 *)kmalloc_reserve(&size, gfp_mask, -1, nullptr);
	if (!data)
		return -ENOMEM;
	size = SKB_WITH_OVERHEAD(size);

	memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb), offsetof(struct skb_shared_info, frags));
	if (skb_orphan_frags(skb, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}
	shinfo = (struct skb_shared_info *)(data + size);
	for (i = 0; i < nfrags; i++) {
		int fsize = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (pos + fsize > (int)off) {
			shinfo->frags[k] = skb_shinfo(skb)->frags[i];

			if (pos < (int)off) {
				/* The cut lies inside this fragment. */
				skb_frag_off_add(&shinfo->frags[0], off - pos);
				skb_frag_size_sub(&shinfo->frags[0], off - pos);
			}
			skb_frag_ref_page(&skb_shinfo(skb)->frags[i]);
			k++;
		}
		pos += fsize;
	}
	shinfo->nr_frags = k;
	if (skb_has_frag_list(skb))
		skb_clone_fraglist(skb);

	/* No fragment kept: the cut lies in the frag list. */
	if (k == 0 && pskb_carve_frag_list(shinfo, off - pos, gfp_mask)) {
		if (skb_has_frag_list(skb))
			kfree_skb_list(skb_shinfo(skb)->frag_list);
		kfree(data);
		return -ENOMEM;
	}
	if (k && skb_zcopy(skb))
		net_zcopy_get(skb_zcopy(skb));
	skb_release_data(skb, SKB_CONSUMED);

	skb->head = data;
	skb->head_frag = 0;
	skb->data = data;
	skb->end = size;
	skb_reset_tail_pointer(skb);
	skb_headers_offset_update(skb, 0);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	skb->len -= off;
	skb->data_len = skb->len;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	int copyflag;
	int elt;
	struct sk_buff *skb1, **skb_p;

	/* The fragments go into the linear part first. */
	if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, skb->data_len - skb_frag_list_len(skb)))
		return -ENOMEM;

	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}

	elt = 1;
	skb_p = &skb_shinfo(skb)->frag_list;
	copyflag = 0;

	while ((skb1 = *skb_p) != nullptr) {
		int ntail = 0;

		/* Once a member is shared, every later one is copied too. */
		if (skb_shared(skb1))
			copyflag = 1;
		if (skb1->next == nullptr && tailbits) {
			if (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits)
				ntail = tailbits + 128;
		}
		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
			struct sk_buff *skb2;

			if (ntail == 0)
				skb2 = skb_copy(skb1, GFP_ATOMIC);
			else
				skb2 = skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC);
			if (unlikely(skb2 == nullptr))
				return -ENOMEM;
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}

} // extern "C"

/* A grant of size bytes from a pool: a whole page when twice the request
 * exceeds the page, else a fragment, cut to the page's end when no other
 * fragment of that size would fit after it. */
static netmem_ref pp_alloc_netmem(struct page_pool *pool, unsigned int *offset, unsigned int *size, gfp_t gfp)
{
	unsigned int max_size = page_pool_get_size(pool);
	netmem_ref netmem;

	if ((*size << 1) > max_size) {
		*size = max_size;
		*offset = 0;
		return page_pool_alloc_netmems(pool, gfp);
	}
	netmem = page_pool_alloc_frag_netmem(pool, offset, *size, gfp);
	if (unlikely(!netmem))
		return 0;
	if (pool->frag_offset + *size > max_size) {
		*size = max_size - *offset;
		pool->frag_offset = max_size;
	}
	return netmem;
}

extern "C" {

int skb_pp_cow_data(struct page_pool *pool, struct sk_buff **pskb, unsigned int headroom)
{
	u32 size, truesize, len, max_head_size, off;
	struct sk_buff *skb = *pskb, *nskb;
	int err, i, head_off;
	netmem_ref netmem;
	void *data;

	max_head_size = SKB_WITH_OVERHEAD(PAGE_SIZE - headroom);
	if (skb->len > max_head_size + MAX_SKB_FRAGS * PAGE_SIZE)
		return -ENOMEM;

	size = min_t(u32, skb->len, max_head_size);
	truesize = SKB_HEAD_ALIGN(size) + headroom;
	netmem = pp_alloc_netmem(pool, &off, &truesize, GFP_ATOMIC | __GFP_NOWARN);
	if (!netmem)
		return -ENOMEM;
	data = (u8 *)page_address(netmem_to_page(netmem)) + off;

	nskb = __napi_build_skb(data, truesize);
	if (!nskb) {
		page_pool_put_unrefed_netmem(pool, netmem, -1, true);
		return -ENOMEM;
	}
	nskb->head_frag = 1;
	nskb->pfmemalloc = page_is_pfmemalloc(netmem_to_page(netmem));

	skb_reserve(nskb, headroom);
	skb_copy_header(nskb, skb);
	nskb->pp_recycle = 1;

	err = skb_copy_bits(skb, 0, nskb->data, size);
	if (err) {
		consume_skb(nskb);
		return err;
	}
	skb_put(nskb, size);

	head_off = skb_headroom(nskb) - skb_headroom(skb);
	skb_headers_offset_update(nskb, head_off);

	off = size;
	len = skb->len - off;
	for (i = 0; i < MAX_SKB_FRAGS && off < skb->len; i++) {
		u32 page_off;

		size = min_t(u32, len, PAGE_SIZE);
		truesize = size;
		netmem = pp_alloc_netmem(pool, &page_off, &truesize, GFP_ATOMIC | __GFP_NOWARN);
		if (!netmem) {
			consume_skb(nskb);
			return -ENOMEM;
		}
		skb_add_rx_frag_netmem(nskb, i, netmem, page_off, size, truesize);
		err = skb_copy_bits(skb, off, (u8 *)page_address(netmem_to_page(netmem)) + page_off, size);
		if (err) {
			consume_skb(nskb);
			return err;
		}
		len -= size;
		off += size;
	}

	consume_skb(skb);
	*pskb = nskb;
	return 0;
}

int skb_cow_data_for_xdp(struct page_pool *pool, struct sk_buff **pskb, struct bpf_prog *prog)
{
	if (!bpf_prog_has_xdp_frags(prog))
		return -EINVAL;
	return skb_pp_cow_data(pool, pskb, 256);
}

} // extern "C"
