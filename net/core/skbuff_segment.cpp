// Software segmentation: cutting a large (segmentation-offload) packet
// into packets of at most gso_size payload bytes, each carrying the full
// header block, sharing page fragments when the device gathers and copying
// otherwise; and splitting a receive-side chain of whole packets back into
// those packets. Every allocation here is atomic.
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "skbuff: " fmt

// In gso_size this value is no length but a mark: each segment is then as long as the next
// frag-list member. Sizes computed in skb_segment are kept below it.
#define GSO_BY_FRAGS 0xFFFF

/* Whether the device can checksum packets of this protocol. */
static bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	// This protocol is settled by its own CRC bit alone, so it is tested before the general
	// checksum bit, which would otherwise answer yes for it.
	if (protocol == htons(0x8906))
		return !!(features & NETIF_F_FCOE_CRC);
	if (features & NETIF_F_HW_CSUM)
		return true;
	switch (protocol) {
	case htons(0x0800):
		return !!(features & NETIF_F_IP_CSUM);
	case htons(0x86DD):
		return !!(features & NETIF_F_IPV6_CSUM);
	default:
		return false;
	}
}

static inline bool skb_gso_ok_features(const struct sk_buff *skb, netdev_features_t features)
{
	// Shifted by NETIF_F_GSO_SHIFT, each gso_type bit lands on the feature bit of the same kind.
	// The device must have all of them, so a packet with two type bits fails if one is missing.
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature;
}

/* Makes the head of a reused frag-list clone private with room for the
 * header block in front. */
static int skb_segment_head_room(struct sk_buff *nskb, unsigned int doffset, unsigned int headroom)
{
	// A clone is reallocated even when it has room enough, with delta 0, because the headers are
	// about to be written into it. With doffset + headroom 200 and 64 bytes free, delta is 136
	// before alignment.
	if (skb_headroom(nskb) < doffset + headroom || skb_cloned(nskb)) {
		unsigned int need = doffset + headroom;
		int delta = need > skb_headroom(nskb) ? need - skb_headroom(nskb) : 0;

		return pskb_expand_head(nskb, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC);
	}
	return 0;
}

extern "C" {

// Returns the segments linked through next, or an ERR_PTR. The head is not freed here and stays
// the caller's, with its data left pushed back to the MAC header. One cursor (i, nfrags, frag,
// frag_skb, list_skb, pos) walks the head's fragments and then the frag list, and carries over
// from one segment to the next.
struct sk_buff *skb_segment(struct sk_buff *head_skb, u64 features)
{
	struct sk_buff *segs = nullptr;
	struct sk_buff *tail = nullptr;
	struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	unsigned int mss = skb_shinfo(head_skb)->gso_size;
	// On entry data points behind the headers, so this is the length of the header block that each
	// segment repeats.
	unsigned int doffset = head_skb->data - skb_mac_header(head_skb);
	unsigned int offset = doffset;
	unsigned int tnl_hlen = skb_tnl_header_len(head_skb);
	unsigned int partial_segs = 0;
	unsigned int headroom;
	// Taken before the push below, so it counts payload without the header block; the frag-list
	// test and partial_segs rely on that.
	unsigned int len = head_skb->len;
	struct sk_buff *frag_skb;
	skb_frag_t *frag;
	__be16 proto;
	bool csum, sg;
	int err = -ENOMEM;
	int i = 0;
	int nfrags, pos;

	if ((skb_shinfo(head_skb)->gso_type & SKB_GSO_DODGY) && mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb)) {
		struct sk_buff *check_skb;

		/* An untrusted size with a linear frag-list member that is no
		 * page fragment cannot be gathered. */
		for (check_skb = list_skb; check_skb; check_skb = check_skb->next) {
			if (skb_headlen(check_skb) && !check_skb->head_frag) {
				features &= ~NETIF_F_SG;
				break;
			}
		}
	}

	// From here head_skb->len, offset and pos all count from the MAC header, which is why offset
	// starts at doffset.
	__skb_push(head_skb, doffset);
	proto = skb_network_protocol(head_skb, nullptr);
	if (unlikely(!proto))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	sg = !!(features & NETIF_F_SG);
	csum = can_checksum_protocol(features, proto);

	if (sg && csum && (mss != GSO_BY_FRAGS)) {
		if (!(features & NETIF_F_GSO_PARTIAL)) {
			struct sk_buff *iter;
			unsigned int frag_len;

			if (!list_skb || !skb_gso_ok_features(head_skb, features))
				goto normal;

			/* Whole GSO packets in the frag list: every member but
			 * the last has the first one's length. */
			frag_len = list_skb->len;
			skb_walk_frags(head_skb, iter) {
				if (frag_len != iter->len && iter->next)
					goto normal;
				if (skb_headlen(iter) && !iter->head_frag)
					goto normal;
				// Taking off every member must leave the head's own payload, equal to the first
				// member's. With 6600 bytes in all and members of 2800 and 1000, 2800 remain and
				// the test passes.
				len -= iter->len;
			}
			if (len != frag_len)
				goto normal;
		}

		/* Segments of a multiple of mss, the device doing the rest. */
		partial_segs = min_t(unsigned int, len, GSO_BY_FRAGS - 1) / mss;
		if (partial_segs > 1)
			mss *= partial_segs;
		else
			partial_segs = 0;
	}

normal:
	headroom = skb_headroom(head_skb);
	// pos is where the data in front of the fragment cursor ends; the fragments begin right after
	// the linear part.
	pos = skb_headlen(head_skb);

	if (skb_orphan_frags(head_skb, GFP_ATOMIC))
		return (struct sk_buff *)ERR_PTR(-ENOMEM);

	nfrags = skb_shinfo(head_skb)->nr_frags;
	frag = skb_shinfo(head_skb)->frags;
	frag_skb = head_skb;

	do {
		struct sk_buff *nskb;
		skb_frag_t *nskb_frag;
		int hsize;
		int size;

		if (unlikely(mss == GSO_BY_FRAGS)) {
			len = list_skb->len;
		} else {
			len = head_skb->len - offset;
			if (len > mss)
				len = mss;
		}

		// What is left of the head's linear data; zero or negative once offset has passed it.
		hsize = skb_headlen(head_skb) - offset;

		// With the head's linear data and the current fragments used up, a member that has linear
		// data of its own is cloned and gets the header block in front, instead of being copied.
		if (hsize <= 0 && i >= nfrags && skb_headlen(list_skb) && (skb_headlen(list_skb) == len || sg)) {
			BUG_ON(skb_headlen(list_skb) > len);

			nskb = skb_clone(list_skb, GFP_ATOMIC);
			if (unlikely(!nskb))
				goto err;

			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);

			// The clone already holds these fragments, so the cursor only steps over those that
			// fit whole. One that crosses the end of the segment stays current for the next
			// segment.
			while (pos < (int)(offset + len)) {
				BUG_ON(i >= nfrags);
				size = skb_frag_size(frag);
				if (pos + size > (int)(offset + len))
					break;
				i++;
				pos += size;
				frag++;
			}

			list_skb = list_skb->next;

			if (unlikely(pskb_trim(nskb, len))) {
				kfree_skb(nskb);
				goto err;
			}

			// hsize is reused here for the old end offset, to measure how far the head area grows.
			hsize = skb_end_offset(nskb);
			if (skb_segment_head_room(nskb, doffset, headroom)) {
				kfree_skb(nskb);
				goto err;
			}
			nskb->truesize += skb_end_offset(nskb) - hsize;
			// The header copy below overwrites these fields without releasing them, so the clone's
			// own references must go first.
			skb_release_head_state(nskb);
			__skb_push(nskb, doffset);
		} else {
			if (hsize < 0)
				hsize = 0;
			// Without scatter-gather the whole payload must be linear, so the new buffer is made
			// large enough for it.
			if (hsize > (int)len || !sg)
				hsize = len;

			nskb = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC,
					   skb_pfmemalloc(head_skb) ? SKB_ALLOC_RX : 0, -1);
			if (unlikely(!nskb))
				goto err;

			skb_reserve(nskb, headroom);
			__skb_put(nskb, doffset);
		}

		// Linked before the steps below that can fail, so that the err path frees this segment
		// with the rest. The clone branch frees its buffer by hand because it is not linked yet.
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		__copy_skb_header(nskb, head_skb);

		// The copied header offsets are relative to the head's buffer; they shift by the
		// difference in headroom, which is zero for a freshly allocated segment.
		skb_headers_offset_update(nskb, skb_headroom(nskb) - headroom);
		skb_reset_mac_len(nskb);

		// Outer tunnel headers lie in front of data, so the copy starts tnl_hlen bytes earlier.
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

		// A clone that already has its full length needs no more data.
		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg) {
			if (!csum) {
				if (!nskb->remcsum_offload)
					nskb->ip_summed = CHECKSUM_NONE;
				// Copying and summing are done in one pass; csum_start records where the sum
				// begins, counted from the buffer's head.
				SKB_GSO_CB(nskb)->csum =
					skb_copy_and_csum_bits(head_skb, offset, (u8 *)skb_put(nskb, len), len);
				SKB_GSO_CB(nskb)->csum_start = skb_headroom(nskb) + doffset;
			} else {
				if (skb_copy_bits(head_skb, offset, skb_put(nskb, len), len))
					goto err;
			}
			// In a do-while this goes to the loop condition, which still advances offset by len.
			continue;
		}

		nskb_frag = skb_shinfo(nskb)->frags;

		memcpy(skb_put(nskb, hsize), head_skb->data + offset, hsize);

		skb_shinfo(nskb)->flags |= skb_shinfo(head_skb)->flags & SKBFL_SHARED_FRAG;

		if (skb_zerocopy_clone(nskb, frag_skb, GFP_ATOMIC))
			goto err;

		while (pos < (int)(offset + len)) {
			// The current buffer's fragments are used up: the cursor moves to the next frag-list
			// member.
			if (i >= nfrags) {
				if (skb_orphan_frags(list_skb, GFP_ATOMIC) || skb_zerocopy_clone(nskb, list_skb, GFP_ATOMIC))
					goto err;

				i = 0;
				nfrags = skb_shinfo(list_skb)->nr_frags;
				frag = skb_shinfo(list_skb)->frags;
				frag_skb = list_skb;
				if (!skb_headlen(list_skb)) {
					BUG_ON(!nfrags);
				} else {
					BUG_ON(!list_skb->head_frag);

					/* The member's linear area goes first, as an
					 * extra fragment. */
					i--;
					// Index -1 stands for the linear area. Moving frag back as well keeps both in
					// step, so the next increment reaches fragment 0.
					frag--;
				}
				skb_shinfo(nskb)->flags |= skb_shinfo(list_skb)->flags & SKBFL_SHARED_FRAG;

				list_skb = list_skb->next;
			}

			if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
				if (net_ratelimit())
					pr_warn("skb_segment: too many frags: %u %u\n", pos, mss);
				err = -EINVAL;
				goto err;
			}

			if (i < 0) {
				/* The linear area of the frag-list member. */
				struct page *page = virt_to_head_page(frag_skb->head);

				skb_frag_fill_page_desc(nskb_frag, page,
							frag_skb->data - (unsigned char *)page_address(page),
							skb_headlen(frag_skb));
			} else {
				*nskb_frag = *frag;
			}
			// Several segments may share one page, so each descriptor takes its own reference.
			if (skb_frag_page(nskb_frag))
				get_page(skb_frag_page(nskb_frag));
			size = skb_frag_size(nskb_frag);

			// The fragment began in an earlier segment, so its used part is skipped. With pos
			// 4000, offset 5000, len 1400 and a fragment of 4096, 1000 bytes are skipped here and
			// 1696 are cut from the end below, leaving 1400.
			if (pos < (int)offset) {
				skb_frag_off_add(nskb_frag, offset - pos);
				skb_frag_size_sub(nskb_frag, offset - pos);
			}

			skb_shinfo(nskb)->nr_frags++;

			if (pos + size <= (int)(offset + len)) {
				i++;
				frag++;
				pos += size;
			} else {
				// pos and the cursor stay put, so the next segment starts from this same fragment.
				skb_frag_size_sub(nskb_frag, pos + size - (offset + len));
				goto skip_fraglist;
			}

			nskb_frag++;
		}

skip_fraglist:
		nskb->data_len = len - hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;

perform_csum_check:
		if (!csum) {
			// Pages that others may still write are copied first, so that the bytes cannot change
			// after they are summed.
			if (skb_has_shared_frag(nskb) && __skb_linearize(nskb))
				goto err;

			if (!nskb->remcsum_offload)
				nskb->ip_summed = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum = skb_checksum(nskb, doffset, nskb->len - doffset, 0);
			SKB_GSO_CB(nskb)->csum_start = skb_headroom(nskb) + doffset;
		}
	} while ((offset += len) < head_skb->len);

	/* The first segment's prev names the last. */
	segs->prev = tail;

	if (partial_segs) {
		struct sk_buff *iter;
		int type = skb_shinfo(head_skb)->gso_type;
		unsigned short gso_size = skb_shinfo(head_skb)->gso_size;

		/* The size as the head had it before it was multiplied. */
		if (features & NETIF_F_GSO_PARTIAL)
			type |= SKB_GSO_PARTIAL;
		type &= ~SKB_GSO_DODGY;

		// Each segment is itself still a GSO packet of partial_segs pieces, and gets the head's
		// original gso_size for the device to cut by.
		for (iter = segs; iter; iter = iter->next) {
			skb_shinfo(iter)->gso_size = gso_size;
			skb_shinfo(iter)->gso_segs = partial_segs;
			skb_shinfo(iter)->gso_type = type;
			SKB_GSO_CB(iter)->data_offset = skb_headroom(iter) + doffset;
		}

		// The last segment may be shorter. With 200 bytes left and a gso_size of 1400 it is a
		// plain packet; with 3000 left it counts 3 pieces.
		if (tail->len - doffset <= gso_size)
			skb_shinfo(tail)->gso_size = 0;
		else if (tail != segs)
			skb_shinfo(tail)->gso_segs = DIV_ROUND_UP(tail->len - doffset, gso_size);
	}

	/* The socket's write memory returns when the last segment goes. */
	if (head_skb->destructor == sock_wfree) {
		// Exchanged as a set, since the destructor gives back truesize: the amount charged for the
		// head must travel with it, and the head takes over the tail's values.
		unsigned int ts = tail->truesize;
		void (*destructor)(struct sk_buff *) = tail->destructor;
		struct sock *sk = tail->sk;

		tail->truesize = head_skb->truesize;
		tail->destructor = head_skb->destructor;
		tail->sk = head_skb->sk;
		head_skb->truesize = ts;
		head_skb->destructor = destructor;
		head_skb->sk = sk;
	}
	return segs;

err:
	kfree_skb_list(segs);
	return (struct sk_buff *)ERR_PTR(err);
}

} // extern "C"

extern "C" {

// Turns the frag-list members back into packets behind skb, which becomes the first of them.
// Members keep their own network and transport headers; only the bytes in front of the network
// header come from the head.
struct sk_buff *skb_segment_list(struct sk_buff *skb, u64 features, unsigned int offset)
{
	struct sk_buff *list_skb = skb_shinfo(skb)->frag_list;
	unsigned int tnl_hlen = skb_tnl_header_len(skb);
	unsigned int delta_len = 0;
	struct sk_buff *tail = nullptr;
	struct sk_buff *nskb, *tmp;
	int len_diff, err;

	// Puts data offset bytes in front of the network header. If that header starts 20 bytes before
	// data and offset is 14, the push is 34.
	skb_push(skb, -skb_network_offset(skb) + offset);

	/* The head's data may not be shared with another record. */
	err = skb_unclone(skb, GFP_ATOMIC);
	if (err)
		goto err_linearize;

	skb_shinfo(skb)->frag_list = nullptr;

	while (list_skb) {
		nskb = list_skb;
		list_skb = list_skb->next;

		err = 0;
		delta_len += nskb->len;

		// A member that others also hold cannot have its links or headers changed, so a private
		// clone takes its place.
		if (skb_shared(nskb)) {
			tmp = skb_clone(nskb, GFP_ATOMIC);
			if (tmp) {
				consume_skb(nskb);
				nskb = tmp;
				err = skb_unclone(nskb, GFP_ATOMIC);
			} else {
				err = -ENOMEM;
			}
		}

		if (!tail)
			skb->next = nskb;
		else
			tail->next = nskb;

		if (unlikely(err)) {
			// Reattaches the members not yet visited, so that the error path frees them too; the
			// head no longer names them.
			nskb->next = list_skb;
			goto err_linearize;
		}
		tail = nskb;
	}

	for (nskb = skb->next; nskb; nskb = nskb->next) {
		skb_push(nskb, -skb_network_offset(nskb) + offset);

		skb_release_head_state(nskb);
		// Taken before the header copy replaces the member's offsets. A member with a 24-byte
		// network header behind a head with 20 has its transport header moved by 4.
		len_diff = skb_network_header_len(nskb) - skb_network_header_len(skb);
		__copy_skb_header(nskb, skb);

		skb_headers_offset_update(nskb, skb_headroom(nskb) - skb_headroom(skb));
		nskb->transport_header += len_diff;
		memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + tnl_hlen);

		if (((skb_has_frag_list(nskb) && !(features & NETIF_F_FRAGLIST)) ||
		     (skb_shinfo(nskb)->nr_frags && !(features & NETIF_F_SG))) &&
		    __skb_linearize(nskb))
			goto err_linearize;
	}

	// delta_len was summed before the members were pushed, so it is just what they added to the
	// head's length.
	skb->data_len = skb->data_len - delta_len;
	skb->len = skb->len - delta_len;

	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;

	skb->prev = tail;

	if (((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
	     (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG))) &&
	    __skb_linearize(skb))
		goto err_linearize;

	// The head is both the caller's packet and the first of the returned list, so it needs a
	// reference for each.
	skb_get(skb);
	return skb;

// Only the members are freed; the head stays with the caller.
err_linearize:
	kfree_skb_list(skb->next);
	skb->next = nullptr;
	return (struct sk_buff *)ERR_PTR(-ENOMEM);
}

} // extern "C"
