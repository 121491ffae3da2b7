// The shape of packet buffers: putting, pushing, pulling and trimming the
// linear data, pulling paged data into it, reallocating the head, cloning
// and copying, copying bytes in and out wherever they lie, and the locked
// queue operations.
//
// A shared data area is never written: every operation that must change
// bytes or the shared information of a clone first makes the head private
// (pskb_expand_head), leaving the other records' view of the old area
// untouched until its last share goes.
#include <korvu/bug.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "skbuff: " fmt

static void skb_over_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	skb_panic(skb, sz, addr, "skb_over_panic");
}
static void skb_under_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	skb_panic(skb, sz, addr, "skb_under_panic");
}

/* Releases fragment i's page: back to its pool, or one reference. */
static void __skb_frag_unref(skb_frag_t *frag, bool recycle)
{
	netmem_ref netmem = skb_frag_netmem(frag);

	// A page that came from a page pool goes back there, and no reference is dropped by hand.
	if (recycle && napi_pp_put_page(netmem))
		return;
	// A net_iov has no struct page behind it, so there is nothing to put.
	if (!netmem_is_net_iov(netmem))
		put_page(netmem_to_page(netmem));
}

// Takes the reference that __skb_frag_unref later drops, for a descriptor that is now held in two
// places.
static void skb_frag_ref(struct sk_buff *skb, int i)
{
	struct page *page = skb_frag_page(&skb_shinfo(skb)->frags[i]);

	if (page)
		get_page(page);
}

// Clears the caller's pointer as well, so that a list just freed cannot be reached again.
static void skb_drop_list(struct sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}
static inline void skb_drop_fraglist(struct sk_buff *skb) { skb_drop_list(&skb_shinfo(skb)->frag_list); }

extern "C" {

/* ---- linear data ---- */

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);

	// Linear data can grow only while no paged data follows it; otherwise the new bytes would land
	// in the middle of the packet.
	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	// tail and end are both offsets from head. Crossing end would run into the shared information
	// stored there, so it panics with the caller's address.
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, __builtin_return_address(0));
	return tmp;
}

// Extends the data to the front, into the headroom. The caller must have made sure of the room,
// since running past head panics.
void *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len, __builtin_return_address(0));
	return skb->data;
}

// Returns the new start of data, or null with nothing changed when len exceeds the whole packet.
void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb->len))
		return nullptr;
	skb->len -= len;
	/* The pull may not reach into the paged data. */
	BUG_ON(skb->len < skb->data_len);
	return skb->data += len;
}

// Returns the start of the bytes just pulled, not the new data pointer, so that a caller can read
// a header and step over it in one go.
void *skb_pull_data(struct sk_buff *skb, size_t len)
{
	void *data = skb->data;

	if (skb->len < len)
		return nullptr;
	skb_pull(skb, len);
	return data;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len > len) {
		// Only linear buffers can be cut by moving the tail; one with paged data is left as it is,
		// with a warning.
		if (WARN_ON(skb->data_len))
			return;
		__skb_trim(skb, len);
	}
}

// Appends to tail, the last buffer of skb's chain. skb_put adjusts only tail's length, so skb's
// totals are raised here when the two differ.
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
	if (tail != skb) {
		skb->data_len += len;
		skb->len += len;
	}
	return skb_put(tail, len);
}

} // extern "C"

extern "C" {

// Cuts the packet to len bytes, wherever that point lies: linear part, fragments or frag list. May
// fail with -ENOMEM, since a clone needs a private head first and shared list members are cloned.
int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	struct sk_buff **fragp;
	struct sk_buff *frag;
	int offset = skb_headlen(skb);
	int nfrags = skb_shinfo(skb)->nr_frags;
	int i, err;

	if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
		return err;

	/* A cut in the linear part drops every fragment; a cut inside a
	 * fragment keeps it, shortened, and drops the rest. */
	bool cut_in_frags = offset >= (int)len;

	i = 0;
	if (!cut_in_frags) {
		for (; i < nfrags; i++) {
			int end = offset + skb_frag_size(&skb_shinfo(skb)->frags[i]);

			// With 100 linear bytes, two fragments of 1000 and len 1500, the first ends at 1100
			// and is kept, and the second is shortened to 400. A fragment ending right at len
			// keeps its size, and what follows it is dropped.
			if (end < (int)len) {
				offset = end;
				continue;
			}
			skb_frag_size_set(&skb_shinfo(skb)->frags[i++], len - offset);
			cut_in_frags = true;
			break;
		}
	}
	if (cut_in_frags) {
		skb_shinfo(skb)->nr_frags = i;
		// Managed fragments carry no reference of this buffer, so there is none to drop.
		if (!skb_zcopy_managed(skb))
			for (; i < nfrags; i++)
				__skb_frag_unref(&skb_shinfo(skb)->frags[i], skb->pp_recycle);
		if (skb_has_frag_list(skb))
			skb_drop_fraglist(skb);
		goto done;
	}

	for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp); fragp = &frag->next) {
		int end = offset + frag->len;

		// The member may be trimmed and its next pointer cut, so one that others hold is first
		// replaced in the list by a clone.
		if (skb_shared(frag)) {
			struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);

			if (unlikely(!nfrag))
				return -ENOMEM;
			nfrag->next = frag->next;
			consume_skb(frag);
			frag = nfrag;
			*fragp = frag;
		}
		if (end < (int)len) {
			offset = end;
			continue;
		}
		// The member that contains the cut is trimmed by the same rules, and those behind it are
		// freed.
		if (end > (int)len && unlikely((err = pskb_trim(frag, len - offset))))
			return err;
		if (frag->next)
			skb_drop_list(&frag->next);
		break;
	}

done:
	// A cut in the paged part leaves the linear part alone; otherwise no paged data is left and
	// the tail moves to len.
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, len);
	}
	// A buffer charged to a socket is left out, since condensing may change truesize, which must
	// match the charge.
	if (!skb->sk || skb->destructor == sock_edemux)
		skb_condense(skb);
	// With no fragments or list left, nothing unreadable remains in the packet.
	if (!skb_shinfo(skb)->nr_frags && !skb_has_frag_list(skb))
		skb->unreadable = 0;
	return 0;
}

// Moves delta bytes from the paged data to the end of the linear part and returns the new tail, or
// null on failure. len stays the same. The head may be reallocated, so callers must reload
// pointers into it.
void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	// The number of bytes by which the tail room falls short. With tail 200, end 256 and delta 100
	// it is 44, and the head then grows by 172 to leave room for later pulls.
	int i, k, eat = (skb->tail + delta) - skb->end;

	if (!skb_frags_readable(skb))
		return nullptr;
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	// The bytes are copied while the fragments still hold them; only then are their pages released
	// below.
	BUG_ON(skb_copy_bits(skb, skb_headlen(skb), skb_tail_pointer(skb), delta));

	/* Optimisation: nothing of the frag list is touched when the
	 * fragments cover the pull. */
	if (!skb_has_frag_list(skb))
		goto pull_pages;
	eat = delta;
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		// The pull ends within the fragments, so the frag list can stay as it is.
		if (size >= eat)
			goto pull_pages;
		eat -= size;
	}

	/* Some list members are eaten whole, one maybe partly. */
	{
		struct sk_buff *list = skb_shinfo(skb)->frag_list;
		struct sk_buff *clone = nullptr;
		struct sk_buff *insp = nullptr;

		do {
			// insp is set to the first member that stays; all in front of it are freed below.
			if (list->len <= (unsigned int)eat) {
				eat -= list->len;
				list = list->next;
				insp = list;
			} else {
				// Pulling from this member breaks the even sizes of the list. The mark makes
				// skb_segment check the members and give up scatter-gather if one cannot be
				// gathered.
				if (skb_is_gso(skb) && !list->head_frag && skb_headlen(list))
					skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
				// The shared original cannot be shortened. Its clone is pulled instead, and insp
				// lies beyond the original so that the loop below drops it.
				if (skb_shared(list)) {
					clone = skb_clone(list, GFP_ATOMIC);
					if (!clone)
						return nullptr;
					insp = list->next;
					list = clone;
				} else {
					insp = list;
				}
				if (!pskb_pull(list, eat)) {
					kfree_skb(clone);
					return nullptr;
				}
				break;
			}
		} while (eat);

		/* Free the eaten members from the front of the list. */
		while ((list = skb_shinfo(skb)->frag_list) != insp) {
			skb_shinfo(skb)->frag_list = list->next;
			consume_skb(list);
		}
		// The clone takes the original's place at the front of the list.
		if (clone) {
			clone->next = list;
			skb_shinfo(skb)->frag_list = clone;
		}
	}

pull_pages:
	// Drops the pulled bytes from the fragments and closes the gap. With fragments of 300 and 500
	// and delta 400, the first is released and the second moves to slot 0, 100 bytes further on
	// and 400 long.
	eat = delta;
	k = 0;
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (size <= eat) {
			__skb_frag_unref(&skb_shinfo(skb)->frags[i], skb->pp_recycle);
			eat -= size;
		} else {
			skb_frag_t *frag = &skb_shinfo(skb)->frags[k];

			*frag = skb_shinfo(skb)->frags[i];
			if (eat) {
				skb_frag_off_add(frag, eat);
				skb_frag_size_sub(frag, eat);
				// The first fragment covers the whole pull, so none changes its slot and nr_frags
				// is already right.
				if (!i)
					goto end;
				eat = 0;
			}
			k++;
		}
	}
	skb_shinfo(skb)->nr_frags = k;

end:
	// The bytes only change from paged to linear, so data_len falls while len stays.
	skb->tail += delta;
	skb->data_len -= delta;
	if (!skb->data_len)
		skb_zcopy_clear(skb, false);
	return skb_tail_pointer(skb);
}

// Zeroes pad bytes behind the packet's data, making it linear and private if needed. len is not
// raised. On failure the buffer is freed only if free_on_error is set.
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
	int err, ntail;

	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, pad);
		return 0;
	}
	// Room is needed for the paged data, which is about to become linear, as well as for the pad.
	// With data_len 100, pad 20 and 64 bytes free, 56 are missing.
	ntail = skb->data_len + pad - (skb->end - skb->tail);
	if (likely(skb_cloned(skb) || ntail > 0)) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	err = skb_linearize(skb);
	if (unlikely(err))
		goto free_skb;
	memset(skb->data + skb->len, 0, pad);
	return 0;

free_skb:
	if (free_on_error)
		kfree_skb(skb);
	return err;
}

/* ---- head reallocation ---- */

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	// With partial checksumming csum_start is an offset from head like the header offsets, so it
	// moves with them.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start += off;
	skb->transport_header += off;
	skb->network_header += off;
	// An unset MAC header holds a marker value; shifting it would make it look set.
	if (skb_mac_header_was_set(skb))
		skb->mac_header += off;
	skb->inner_transport_header += off;
	skb->inner_network_header += off;
	skb->inner_mac_header += off;
}

// Moves the buffer to a new, private head with nhead more bytes in front and at least ntail more
// behind. On failure the old head stays in place. On success every pointer into the old head is
// stale and must be reloaded.
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	unsigned int osize = skb_end_offset(skb);
	unsigned int size = osize + nhead + ntail;
	long off;
	u8 *data;

	BUG_ON(nhead < 0);
	// Other holders of this same record would find its head replaced under them; clones are fine,
	// since each has a record of its own.
	BUG_ON(skb_shared(skb));
	skb_zcopy_downgrade_managed(skb);

	if (skb_pfmemalloc(skb))
		gfp_mask |= __GFP_MEMALLOC;
	// size is passed by address because the allocator may round it up; the extra ends up as tail
	// room.
	data = (u8 *)kmalloc_reserve(&size, gfp_mask, -1, nullptr);
	if (!data)
		goto nodata;
	size = SKB_WITH_OVERHEAD(size);

	/* The bytes up to the tail, and the shared information up to the
	 * used fragments. */
	memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
	// The shared information sits at the end of the area, so it goes to the new end. Unused
	// fragment slots are not copied.
	memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb),
	       skb_shinfo_size_upto(skb_shinfo(skb)->nr_frags));

	if (skb_cloned(skb)) {
		/* This record's share of the old area goes; it now holds its
		 * own references on what the old area's shared info names. */
		if (skb_orphan_frags(skb, gfp_mask))
			goto nofrags;
		if (skb_zcopy(skb))
			net_zcopy_get(skb_zcopy(skb));
		// The old area keeps its references for the remaining clones, so the new descriptors need
		// their own before this share is released.
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_frag_ref(skb, i);
		if (skb_has_frag_list(skb))
			skb_clone_fraglist(skb);
		skb_release_data(skb, SKB_CONSUMED);
	} else {
		// With no other user the references simply pass to the new area, so only the old head
		// memory is freed.
		skb_free_head(skb);
	}
	// data is a real pointer, so it moves by the distance between the two areas plus the new
	// headroom.
	off = (data + nhead) - skb->head;

	skb->head = data;
	skb->head_frag = 0;
	skb->data += off;
	skb->end = size;
	/* tail is an offset from head: only the new headroom moves it. */
	skb->tail += nhead;
	skb_headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	// The copied count belonged to the old area; the new one has a single user.
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	skb_shinfo(skb)->meta_len = 0;

	/* A buffer charged to a socket keeps its charge as it was. */
	if (!skb->sk || skb->destructor == sock_edemux)
		skb->truesize += size - osize;
	return 0;

nofrags:
	kfree(data);
nodata:
	return -ENOMEM;
}

// Grows the headroom to at least the given size and keeps the socket's charge right. On failure
// the buffer is freed and null returned, so the caller must go on with the returned pointer only.
struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom)
{
	int delta = headroom - skb_headroom(skb);
	int osize = skb_end_offset(skb);
	struct sock *sk = skb->sk;

	if (WARN_ONCE(delta <= 0, "%s is expecting an increase in the headroom", __func__))
		return skb;

	delta = SKB_DATA_ALIGN(delta);
	/* A buffer shared or owned in another way gets a private clone. */
	if (skb_shared(skb) || (skb->destructor != sock_wfree && skb->destructor != __sock_wfree &&
				skb->destructor != tcp_wfree)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (unlikely(!nskb))
			goto fail;
		if (sk)
			skb_set_owner_w(nskb, sk);
		consume_skb(skb);
		skb = nskb;
	}
	if (pskb_expand_head(skb, delta, 0, GFP_ATOMIC))
		goto fail;

	if (sk && (skb->destructor == sock_wfree || skb->destructor == __sock_wfree ||
		   skb->destructor == tcp_wfree)) {
		// pskb_expand_head leaves the truesize of a charged buffer alone, so the growth is added
		// here to buffer and socket alike. From 512 to 640 bytes, both rise by 128.
		delta = skb_end_offset(skb) - osize;
		refcount_add(delta, &sk->sk_wmem_alloc);
		skb->truesize += delta;
	}
	return skb;

fail:
	kfree_skb(skb);
	return nullptr;
}

// Returns a new buffer with a private head and leaves skb as it was, for the caller to free. Null
// means no memory.
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = headroom - skb_headroom(skb);
	struct sk_buff *skb2;

	// There is enough room already, but the caller still gets a copy whose headers it may write.
	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);

	skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = nullptr;
	}
	return skb2;
}

// Makes the head private without changing truesize, for buffers whose accounting must not move.
int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t pri)
{
	unsigned int saved_end_offset, saved_truesize;
	struct skb_shared_info *shinfo;
	int res;

	saved_end_offset = skb_end_offset(skb);
	saved_truesize = skb->truesize;

	res = pskb_expand_head(skb, 0, 0, pri);
	if (res)
		return res;
	skb->truesize = saved_truesize;

	if (likely(skb_end_offset(skb) == saved_end_offset))
		return 0;

	/* A small-head area cannot be cut down to its old end: keep the new
	 * one. */
	if (saved_end_offset == SKB_SMALL_HEAD_HEADROOM || skb_end_offset(skb) == SKB_SMALL_HEAD_HEADROOM) {
		pr_err_once("__skb_unclone_keeptruesize() skb_end_offset() %u -> %u\n", saved_end_offset,
			    skb_end_offset(skb));
		WARN_ON_ONCE(1);
		return 0;
	}
	shinfo = skb_shinfo(skb);
	// Puts the shared information back where it was, so that the end offset again matches the kept
	// truesize. The two places may overlap, hence memmove.
	memmove(skb->head + saved_end_offset, shinfo, skb_shinfo_size_upto(shinfo->nr_frags));
	skb->end = saved_end_offset;
	return 0;
}

// After success the first write_len bytes are linear and may be written. The head may have moved,
// so header pointers must be reloaded.
int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len)
{
	if (!pskb_may_pull(skb, write_len))
		return -ENOMEM;
	// A clone may still be written in its header part, if no other clone uses that part and the
	// write ends within hdr_len bytes of head.
	if (!skb_cloned(skb) || (!skb_header_cloned(skb) && skb_headroom(skb) + write_len <= skb->hdr_len))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int skb_ensure_writable_head_tail(struct sk_buff *skb, struct net_device *dev)
{
	int needed_headroom = dev->needed_headroom;
	int needed_tailroom = dev->needed_tailroom;

	/* Room to pad a short frame to the minimum Ethernet length later. */
	if (needed_tailroom && skb->len < 60)
		needed_tailroom += 60 - skb->len;
	// From here both values mean what is missing. With len 42 and a device tail room of 4, 22
	// bytes are wanted; if 10 are free, 12 are missing. The casts keep a surplus negative, so that
	// it becomes 0.
	needed_headroom = max_t(int, needed_headroom - (int)skb_headroom(skb), 0);
	needed_tailroom = max_t(int, needed_tailroom - skb_tailroom(skb), 0);

	if (likely(!needed_headroom && !needed_tailroom && !skb_cloned(skb)))
		return 0;
	return pskb_expand_head(skb, needed_headroom, needed_tailroom, GFP_ATOMIC);
}

/* ---- header copies and clones ---- */

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	// Overwrites n's fields without releasing what they held, so n must be new or already
	// stripped. For each counted object it copies, n takes a reference of its own.
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	memcpy(n->cb, old->cb, sizeof(old->cb));
	n->_skb_refdst = old->_skb_refdst;
	if (n->_skb_refdst) {
		// A route marked NOREF is borrowed, so copying the pointer takes no reference.
		if (!(n->_skb_refdst & SKB_DST_NOREF))
			WARN_ON(!dst_hold_safe(skb_dst(n)));
		n->slow_gro = 1;
	}
	n->active_extensions = old->active_extensions;
	if (old->active_extensions) {
		refcount_inc(&old->extensions->refcnt);
		n->extensions = old->extensions;
	}
	n->_nfct = old->_nfct;
	if (old->_nfct & NFCT_PTRMASK)
		nf_conntrack_get(old->_nfct & NFCT_PTRMASK);
	n->queue_mapping = old->queue_mapping;
	memcpy(&n->headers, &old->headers, sizeof(n->headers));
}

// For a buffer with its own shared information, which needs the GSO fields too. Clones share that
// area and use __copy_skb_header alone.
void skb_copy_header(struct sk_buff *n, const struct sk_buff *old)
{
	__copy_skb_header(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

} // extern "C"

/* Fills a clone's record from skb (steps 3 and 4 of cloning). */
static struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
#define C(x) n->x = skb->x
	n->next = n->prev = nullptr;
	// A clone is not charged to the socket, so it starts with neither owner nor destructor;
	// callers that want one set it afterwards.
	n->sk = nullptr;
	__copy_skb_header(n, skb);
	C(len);
	C(data_len);
	C(mac_len);
	// If skb has given up its header part, the clone may write only what lies in front of data;
	// otherwise the limit is inherited.
	n->hdr_len = skb->nohdr ? skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	n->peeked = 0;
	C(pfmemalloc);
	C(pp_recycle);
	n->destructor = nullptr;
	C(tail);
	C(end);
	C(head);
	C(head_frag);
	C(data);
	C(truesize);
	refcount_set(&n->users, 1);

	// Counts the second user of the data area. Both records are marked cloned, so that whichever
	// wants to write makes its head private first.
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
#undef C
}

extern "C" {

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	// Only pointer arithmetic so far; the result is meaningful only if fclone says that skb is the
	// first of a pair, which is tested before use.
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	struct sk_buff *n;

	if (skb_orphan_frags(skb, gfp_mask))
		return nullptr;

	// A count of 1 means the second record of the pair is free, so it serves as the clone without
	// an allocation.
	if (skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) == 1) {
		n = &fclones->skb2;
		refcount_set(&fclones->fclone_ref, 2);
		n->fclone = SKB_FCLONE_CLONE;
	} else {
		if (skb_pfmemalloc(skb))
			gfp_mask |= __GFP_MEMALLOC;
		n = (struct sk_buff *)kmem_cache_alloc(net_hotdata.skbuff_cache, gfp_mask);
		if (!n)
			return nullptr;
		n->fclone = SKB_FCLONE_UNAVAILABLE;
	}
	return __skb_clone(n, skb);
}

struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct sk_buff *clone;

	// The socket may be on its way out; a reference is taken only if the count has not reached
	// zero.
	if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
		return nullptr;
	clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return nullptr;
	}
	clone->sk = sk;
	// Gives back the socket reference when the clone is freed.
	clone->destructor = sock_efree;
	return clone;
}

void skb_clone_fraglist(struct sk_buff *skb)
{
	struct sk_buff *list;

	skb_walk_frags(skb, list)
		skb_get(list);
}

// Turns the existing record dst into a clone of src. What dst held is released first, since
// __skb_clone overwrites it.
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	skb_release_head_state(dst);
	if (likely(dst->head))
		skb_release_data(dst, SKB_CONSUMED);
	return __skb_clone(dst, src);
}

/* ---- copies ---- */

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sk_buff *n;
	unsigned int size;
	int headerlen;

	if (!skb_frags_readable(skb))
		return nullptr;
	// The members' borders in such a list define the packets, and a linear copy would lose them.
	if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
		return nullptr;

	headerlen = skb_headroom(skb);
	// Room for the whole old head area plus the paged data, as the copy is fully linear: 512 and
	// 3000 give 3512.
	size = skb_end_offset(skb) + skb->data_len;
	n = __alloc_skb(size, gfp_mask, skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0, -1);
	if (!n)
		return nullptr;

	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	/* The headroom comes along through the negative offset. */
	BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + skb->len));
	skb_copy_header(n, skb);
	return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
	struct sk_buff *n;
	int oldheadroom = skb_headroom(skb);
	int head_copy_len, head_copy_off;

	if (!skb_frags_readable(skb))
		return nullptr;
	if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
		return nullptr;

	n = __alloc_skb(newheadroom + skb->len + newtailroom, gfp_mask, skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0, -1);
	if (!n)
		return nullptr;

	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);

	// Copies as much headroom as fits, taken from the end next to the data. From 64 to 16, the
	// last 16 bytes go to the front; from 64 to 128, all 64 go in at 64.
	head_copy_len = oldheadroom;
	head_copy_off = 0;
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;

	BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, skb->len + head_copy_len));
	skb_copy_header(n, skb);
	// The copied offsets count from the old head, so they shift by the change in headroom.
	skb_headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}

// Copies only the linear part. Fragments and frag list are shared with skb through added
// references, so the headers of the copy may be written but not its paged data.
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
	unsigned int size = skb_headlen(skb) + headroom;
	int flags = (skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0) | (fclone ? SKB_ALLOC_FCLONE : 0);
	struct sk_buff *n = __alloc_skb(size, gfp_mask, flags, -1);

	if (!n)
		goto out;

	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	// n->len is still just the linear length here; the paged part is added to the totals
	// afterwards.
	memcpy(n->data, skb->data, n->len);

	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	if (skb_shinfo(skb)->nr_frags) {
		int i;

		if (skb_orphan_frags(skb, gfp_mask) || skb_zerocopy_clone(n, skb, gfp_mask)) {
			kfree_skb(n);
			n = nullptr;
			goto out;
		}
		for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
			// Both descriptors name the same page, so the reference taken through skb's serves for
			// the copy's.
			skb_frag_ref(skb, i);
		}
		skb_shinfo(n)->nr_frags = i;
		skb_shinfo(n)->flags |= skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG;
	}
	if (skb_has_frag_list(skb)) {
		skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
		skb_clone_fraglist(n);
	}
	skb_copy_header(n, skb);
out:
	return n;
}

/* ---- copying bytes ---- */

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	// start and end bound the current piece in packet offsets. With 100 linear bytes and a
	// fragment of 1000, a read of 200 at offset 50 takes 50 from the linear part, then 150 from
	// the fragment's beginning.
	int start = skb_headlen(skb);
	struct sk_buff *frag_iter;
	int i, copy;

	// Signed arithmetic, so that a negative offset into the headroom passes; a read past the
	// packet's end fails before anything is copied.
	if (offset > (int)skb->len - len)
		goto fault;

	/* The linear part; a negative offset reads the headroom. */
	if ((copy = start - offset) > 0) {
		if (copy > len)
			copy = len;
		memcpy(to, skb->data + offset, copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		to = (u8 *)to + copy;
	}

	if (!skb_frags_readable(skb))
		goto fault;

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;
		skb_frag_t *f = &skb_shinfo(skb)->frags[i];

		WARN_ON(start > offset + len);
		end = start + skb_frag_size(f);
		if ((copy = end - offset) > 0) {
			u32 p_off, p_len, copied;
			struct page *p;

			if (copy > len)
				copy = len;
			// A fragment may span several pages, which are mapped and copied one at a time.
			skb_frag_foreach_page(f, skb_frag_off(f) + offset - start, copy, p, p_off, p_len, copied)
			{
				u8 *vaddr = (u8 *)kmap_local_page(p);
				memcpy((u8 *)to + copied, vaddr + p_off, p_len);
				kunmap_local(vaddr);
			}
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			to = (u8 *)to + copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter) {
		int end;

		WARN_ON(start > offset + len);
		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// Each list member is a buffer of its own, so the offset is made relative to it and
			// the same walk applies.
			if (skb_copy_bits(frag_iter, offset - start, to, copy))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			to = (u8 *)to + copy;
		}
		start = end;
	}
	if (!len)
		return 0;
fault:
	return -EFAULT;
}

// The mirror of skb_copy_bits, writing in place. It does not make a shared area private, so the
// caller must have done that. A failure partway leaves the earlier pieces written.
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	int start = skb_headlen(skb);
	struct sk_buff *frag_iter;
	int i, copy;

	if (offset > (int)skb->len - len)
		goto fault;

	if ((copy = start - offset) > 0) {
		if (copy > len)
			copy = len;
		memcpy(skb->data + offset, from, copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		from = (const u8 *)from + copy;
	}

	if (!skb_frags_readable(skb))
		goto fault;

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		int end;

		WARN_ON(start > offset + len);
		end = start + skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			u32 p_off, p_len, copied;
			struct page *p;

			if (copy > len)
				copy = len;
			skb_frag_foreach_page(frag, skb_frag_off(frag) + offset - start, copy, p, p_off, p_len, copied)
			{
				u8 *vaddr = (u8 *)kmap_local_page(p);
				memcpy(vaddr + p_off, (const u8 *)from + copied, p_len);
				kunmap_local(vaddr);
			}
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			from = (const u8 *)from + copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter) {
		int end;

		WARN_ON(start > offset + len);
		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_store_bits(frag_iter, offset - start, from, copy))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			from = (const u8 *)from + copy;
		}
		start = end;
	}
	if (!len)
		return 0;
fault:
	return -EFAULT;
}

// Strips what ties the packet to its former path, such as route, extensions and connection
// tracking, before it is received anew. With xnet set, mark and timestamp go as well.
void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	if (skb->_skb_refdst) {
		// A borrowed route has no reference to give back; the pointer is cleared in either case.
		if (!(skb->_skb_refdst & SKB_DST_NOREF))
			dst_release(skb_dst(skb));
		skb->_skb_refdst = 0UL;
	}
	skb_ext_reset(skb);
	if (skb->_nfct & NFCT_PTRMASK)
		nf_conntrack_put(skb->_nfct & NFCT_PTRMASK);
	skb->_nfct = 0;
	skb->nf_trace = 0;
	skb->ipvs_property = 0;
	if (!xnet)
		return;
	skb->mark = 0;
	// A timestamp with a nonzero type is kept.
	if (!skb->tstamp_type)
		skb->tstamp = 0;
}

/* ---- queues ---- */

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;

	// Interrupts are disabled along with the lock, so that an interrupt handler using the same
	// queue cannot deadlock against this CPU.
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_head(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

// Inserts newsk right behind old, which must be on this list; the lock covers only the list given.
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_after(list, old, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	unsigned long flags;
	struct sk_buff *result;

	spin_lock_irqsave(&list->lock, flags);
	// Null if the queue is empty; otherwise the buffer now belongs to the caller.
	result = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return result;
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	unsigned long flags;
	struct sk_buff *result;

	spin_lock_irqsave(&list->lock, flags);
	result = __skb_dequeue_tail(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return result;
}

// skb must still be on this list when the lock is taken, as its neighbours' links are rewritten.
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_unlink(skb, list);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason)
{
	struct sk_buff_head tmp;
	unsigned long flags;

	if (skb_queue_empty_lockless(list))
		return;

	__skb_queue_head_init(&tmp);
	spin_lock_irqsave(&list->lock, flags);
	// Takes the whole queue in one step and leaves it empty, so the lock is held briefly however
	// many buffers there are.
	skb_queue_splice_init(list, &tmp);
	spin_unlock_irqrestore(&list->lock, flags);

	/* Freed outside the lock. */
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&tmp)))
		sk_skb_reason_drop(nullptr, skb, reason);
}

// Frees every buffer in the tree and returns the sum of their truesize, so that the caller can
// correct its accounting. No lock is taken here, so the caller must keep others away from the
// tree.
unsigned int skb_rbtree_purge(struct rb_root *root)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		// The successor is found before the node is erased and its buffer freed.
		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		sum += skb->truesize;
		kfree_skb(skb);
	}
	return sum;
}

} // extern "C"
