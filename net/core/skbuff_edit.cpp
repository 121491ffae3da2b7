// Packet services that edit or walk a packet without knowing its protocol:
// VLAN, MPLS and Ethernet header insertion and removal (keeping a complete
// checksum true), sequential reading and text search, scatter lists,
// sending a packet's bytes to a socket and splicing them into a pipe,
// attaching user pages, the diagnostic dump and range extraction.
#include <korvu/bug.h>
#include <korvu/bvec.h>
#include <korvu/hex.h>
#include <korvu/highmem.h>
#include <korvu/if_vlan.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/page-flags.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/splice.h>
#include <korvu/string.h>
#include <korvu/textsearch.h>
#include <korvu/uio.h>

#undef pr_fmt
#define pr_fmt(fmt) "skbuff: " fmt

#define MPLS_HLEN 4
#define MPLS_LS_TTL_MASK 0x000000FF
#define MPLS_LS_TTL_SHIFT 0

static inline bool eth_p_mpls(__be16 eth_type)
{
	return eth_type == htons(ETH_P_MPLS_UC) || eth_type == htons(ETH_P_MPLS_MC);
}

/* ---- VLAN ---- */

static struct sk_buff *skb_reorder_vlan_header(struct sk_buff *skb)
{
	int mac_len, meta_len;
	void *meta;

	if (skb_cow(skb, skb_headroom(skb)) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	mac_len = skb->data - skb_mac_header(skb);
	if (likely(mac_len > VLAN_HLEN + ETH_TLEN))
		memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), mac_len - VLAN_HLEN - ETH_TLEN);

	meta_len = skb_shinfo(skb)->meta_len;
	if (meta_len) {
		meta = skb_mac_header(skb) - meta_len;
		memmove((u8 *)meta + VLAN_HLEN, meta, meta_len);
	}
	skb->mac_header += VLAN_HLEN;
	return skb;
}

extern "C" {

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	struct vlan_hdr *vhdr;
	u16 vlan_tci;

	if (unlikely(skb_vlan_tag_present(skb)))
		return skb;

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		goto err_free;
	/* The tag and the two bytes after it. */
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN + sizeof(unsigned short))))
		goto err_free;

	vhdr = (struct vlan_hdr *)skb->data;
	vlan_tci = ntohs(vhdr->h_vlan_TCI);
	__vlan_hwaccel_put_tag(skb, skb->protocol, vlan_tci);

	skb_pull_rcsum(skb, VLAN_HLEN);
	vlan_set_encap_proto(skb, vhdr);

	skb = skb_reorder_vlan_header(skb);
	if (unlikely(!skb))
		goto err_free;

	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;

err_free:
	kfree_skb(skb);
	return nullptr;
}

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	int offset = skb->data - skb_mac_header(skb);
	int err;

	if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
		return -EINVAL;

	err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
	if (unlikely(err))
		return err;

	skb_postpull_rcsum(skb, skb->data + (2 * ETH_ALEN), VLAN_HLEN);

	struct vlan_hdr *vhdr = (struct vlan_hdr *)(skb->data + ETH_HLEN);
	*vlan_tci = ntohs(vhdr->h_vlan_TCI);

	memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
	__skb_pull(skb, VLAN_HLEN);

	vlan_set_encap_proto(skb, vhdr);
	skb->mac_header += VLAN_HLEN;

	if (skb_network_offset(skb) < ETH_HLEN)
		skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	return err;
}

int skb_vlan_pop(struct sk_buff *skb)
{
	u16 vlan_tci;
	__be16 vlan_proto;
	int err;

	if (likely(skb_vlan_tag_present(skb))) {
		__vlan_hwaccel_clear_tag(skb);
	} else {
		if (unlikely(!eth_type_vlan(skb->protocol)))
			return 0;
		err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	/* Move the next in-band tag, if any, out of band. */
	if (likely(!eth_type_vlan(skb->protocol)))
		return 0;

	vlan_proto = skb->protocol;
	err = __skb_vlan_pop(skb, &vlan_tci);
	if (unlikely(err))
		return err;
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_present(skb)) {
		int offset = skb->data - skb_mac_header(skb);
		int err;

		if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
			return -EINVAL;

		err = skb_cow_head(skb, VLAN_HLEN);
		if (err)
			return err;
		/* The present out-of-band tag goes into the data first. */
		skb_push(skb, VLAN_HLEN);
		memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
		if (skb_mac_header_was_set(skb))
			skb->mac_header -= VLAN_HLEN;
		struct vlan_ethhdr *veth = (struct vlan_ethhdr *)skb->data;
		veth->h_vlan_proto = skb->vlan_proto;
		veth->h_vlan_TCI = htons(skb_vlan_tag_get(skb));
		skb->protocol = skb->vlan_proto;
		skb->network_header -= VLAN_HLEN;
		skb_postpush_rcsum(skb, skb->data + (2 * ETH_ALEN), VLAN_HLEN);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

/* ---- MPLS ---- */

int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet)
{
	__be32 *lse;
	int err;

	if (unlikely(!eth_p_mpls(mpls_proto)))
		return -EINVAL;
	/* Networking stack does not allow simultaneous tunnel and MPLS GSO. */
	if (skb->encapsulation)
		return -EINVAL;

	err = skb_cow_head(skb, MPLS_HLEN);
	if (unlikely(err))
		return err;

	if (!skb->inner_protocol) {
		skb->inner_network_header = skb->network_header;
		skb->inner_protocol_type = 0;
		skb->inner_protocol = skb->protocol;
	}

	skb_push(skb, MPLS_HLEN);
	memmove(skb_mac_header(skb) - MPLS_HLEN, skb_mac_header(skb), mac_len);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);
	skb->mac_len = mac_len;

	lse = (__be32 *)skb_network_header(skb);
	*lse = mpls_lse;
	skb_postpush_rcsum(skb, lse, MPLS_HLEN);

	if (ethernet && mac_len >= ETH_HLEN) {
		struct ethhdr *hdr = (struct ethhdr *)skb_mac_header(skb);

		if (skb->ip_summed == CHECKSUM_COMPLETE) {
			__wsum diff[] = {(__wsum)(u16)~hdr->h_proto, (__wsum)mpls_proto};
			skb->csum = csum_partial((char *)diff, sizeof(diff), skb->csum);
		}
		hdr->h_proto = mpls_proto;
	}
	skb->protocol = mpls_proto;
	return 0;
}

int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet)
{
	int err;

	if (unlikely(!eth_p_mpls(skb->protocol)))
		return 0;

	err = skb_ensure_writable(skb, mac_len + MPLS_HLEN);
	if (unlikely(err))
		return err;

	skb_postpull_rcsum(skb, skb_network_header(skb), MPLS_HLEN);
	memmove(skb_mac_header(skb) + MPLS_HLEN, skb_mac_header(skb), mac_len);

	__skb_pull(skb, MPLS_HLEN);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);

	if (ethernet && mac_len >= ETH_HLEN) {
		struct ethhdr *hdr = (struct ethhdr *)((u8 *)skb_network_header(skb) - ETH_HLEN);

		if (skb->ip_summed == CHECKSUM_COMPLETE) {
			__wsum diff[] = {(__wsum)(u16)~hdr->h_proto, (__wsum)next_proto};
			skb->csum = csum_partial((char *)diff, sizeof(diff), skb->csum);
		}
		hdr->h_proto = next_proto;
	}
	skb->protocol = next_proto;
	if (!eth_p_mpls(next_proto))
		skb->inner_protocol = 0;
	return 0;
}

int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse)
{
	int err;

	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	err = skb_ensure_writable(skb, skb->mac_len + MPLS_HLEN);
	if (unlikely(err))
		return err;
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		__be32 diff[] = {~*(__be32 *)skb_network_header(skb), mpls_lse};
		skb->csum = csum_partial((char *)diff, sizeof(diff), skb->csum);
	}
	*(__be32 *)skb_network_header(skb) = mpls_lse;
	return 0;
}

int skb_mpls_dec_ttl(struct sk_buff *skb)
{
	u32 lse;
	u8 ttl;

	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	if (!pskb_may_pull(skb, skb_network_offset(skb) + MPLS_HLEN))
		return -ENOMEM;

	lse = be32_to_cpu(*(__be32 *)skb_network_header(skb));
	ttl = (lse & MPLS_LS_TTL_MASK) >> MPLS_LS_TTL_SHIFT;
	if (!--ttl)
		return -EINVAL;
	lse &= ~MPLS_LS_TTL_MASK;
	lse |= ttl << MPLS_LS_TTL_SHIFT;
	return skb_mpls_update_lse(skb, cpu_to_be32(lse));
}

/* ---- Ethernet ---- */

int skb_eth_pop(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, ETH_HLEN) || skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol) ||
	    skb_network_offset(skb) < ETH_HLEN)
		return -EPROTO;
	skb_pull_rcsum(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	return 0;
}

int skb_eth_push(struct sk_buff *skb, const unsigned char *dst, const unsigned char *src)
{
	struct ethhdr *eth;
	int err;

	if (skb_network_offset(skb) || skb_vlan_tag_present(skb))
		return -EPROTO;
	err = skb_cow_head(skb, sizeof(*eth));
	if (err < 0)
		return err;

	skb_push(skb, sizeof(*eth));
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);

	eth = (struct ethhdr *)skb_mac_header(skb);
	memcpy(eth->h_dest, dst, ETH_ALEN);
	memcpy(eth->h_source, src, ETH_ALEN);
	eth->h_proto = skb->protocol;

	skb_postpush_rcsum(skb, eth, sizeof(*eth));
	return 0;
}

/* ---- sequential reading ---- */

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
	st->frag_off = 0;
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int block_limit, abs_offset = consumed + st->lower_offset;
	skb_frag_t *frag;

	if (unlikely(abs_offset >= st->upper_offset)) {
		if (st->frag_data) {
			kunmap_local(st->frag_data);
			st->frag_data = nullptr;
		}
		return 0;
	}

next_skb:
	block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;

	if (abs_offset < block_limit && !st->frag_data) {
		*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
		return block_limit - abs_offset;
	}

	if (!skb_frags_readable(st->cur_skb))
		return 0;

	if (st->frag_idx == 0 && !st->frag_data)
		st->stepped_offset += skb_headlen(st->cur_skb);

	while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
		unsigned int pg_idx, pg_off, pg_sz;

		frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];

		pg_idx = 0;
		pg_off = skb_frag_off(frag);
		pg_sz = skb_frag_size(frag);

		block_limit = pg_sz + st->stepped_offset;
		if (abs_offset < block_limit) {
			if (!st->frag_data)
				st->frag_data = (u8 *)kmap_local_page(skb_frag_page(frag) + pg_idx);
			*data = (u8 *)st->frag_data + pg_off + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}

		if (st->frag_data) {
			kunmap_local(st->frag_data);
			st->frag_data = nullptr;
		}
		st->stepped_offset += pg_sz;
		st->frag_idx++;
		st->frag_off = 0;
	}

	if (st->frag_data) {
		kunmap_local(st->frag_data);
		st->frag_data = nullptr;
	}

	if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
		st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
		st->frag_idx = 0;
		goto next_skb;
	} else if (st->cur_skb->next) {
		st->cur_skb = st->cur_skb->next;
		st->frag_idx = 0;
		goto next_skb;
	}
	return 0;
}

void skb_abort_seq_read(struct skb_seq_state *st)
{
	if (st->frag_data)
		kunmap_local(st->frag_data);
}

int skb_copy_seq_read(struct skb_seq_state *st, int offset, void *to, int len)
{
	const u8 *data;
	u32 sqlen;

	for (;;) {
		sqlen = skb_seq_read(offset, &data, st);
		if (sqlen == 0)
			return -EINVAL;
		if (sqlen >= (u32)len) {
			memcpy(to, data, len);
			return 0;
		}
		memcpy(to, data, sqlen);
		to = (u8 *)to + sqlen;
		offset += sqlen;
		len -= sqlen;
	}
}

} // extern "C"

#define TS_SKB_CB(state) ((struct skb_seq_state *)&((state)->cb))

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *conf,
					  struct ts_state *state)
{
	return skb_seq_read(offset, text, TS_SKB_CB(state));
}

static void skb_ts_finish(struct ts_config *conf, struct ts_state *state) { skb_abort_seq_read(TS_SKB_CB(state)); }

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)0)->cb));

extern "C" {

unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config)
{
	unsigned int patlen = config->ops->get_pattern_len(config);
	struct ts_state state;
	unsigned int ret;

	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;

	skb_prepare_seq_read(skb, from, to, TS_SKB_CB(&state));

	state.offset = 0;
	ret = textsearch_next(config, &state);
	return (ret + patlen <= to - from ? ret : UINT_MAX_NOT_FOUND);
}

/* ---- scatter lists ---- */

int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len, unsigned int recursion_level)
{
	int start = skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;
	int elt = 0;

	if (unlikely(recursion_level >= 24))
		return -EMSGSIZE;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		sg_set_buf(sg, skb->data + offset, copy);
		elt++;
		if ((len -= copy) == 0)
			return elt;
		offset += copy;
	}

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;

		WARN_ON(start > offset + len);
		end = start + skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if ((copy = end - offset) > 0) {
			skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
			if (unlikely(elt && sg_is_last(&sg[elt - 1])))
				return -EMSGSIZE;
			if (copy > len)
				copy = len;
			sg_set_page(&sg[elt], skb_frag_page(frag), copy, skb_frag_off(frag) + offset - start);
			elt++;
			if (!(len -= copy))
				return elt;
			offset += copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter) {
		int end, ret;

		WARN_ON(start > offset + len);
		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (unlikely(elt && sg_is_last(&sg[elt - 1])))
				return -EMSGSIZE;
			if (copy > len)
				copy = len;
			ret = __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy, recursion_level + 1);
			if (unlikely(ret < 0))
				return ret;
			elt += ret;
			if ((len -= copy) == 0)
				return elt;
			offset += copy;
		}
		start = end;
	}
	BUG_ON(len);
	return elt;
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);

	if (nsg <= 0)
		return nsg;
	sg_mark_end(&sg[nsg - 1]);
	return nsg;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len, 0);
}

} // extern "C"

/* ---- sending to a socket ---- */

static int sendmsg_locked(struct sock *sk, struct msghdr *msg)
{
	struct socket *sock = sk->sk_socket;
	size_t size = msg_data_left(msg);

	if (!sock)
		return -EINVAL;
	if (!sock->ops->sendmsg_locked)
		return sock_no_sendmsg_locked(sk, msg, size);
	return sock->ops->sendmsg_locked(sk, msg, size);
}

static int sendmsg_unlocked(struct sock *sk, struct msghdr *msg)
{
	struct socket *sock = sk->sk_socket;

	if (!sock)
		return -EINVAL;
	return sock_sendmsg(sock, msg);
}

typedef int (*sendmsg_func)(struct sock *sk, struct msghdr *msg);

static int __skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len, sendmsg_func sendmsg)
{
	unsigned int orig_len = len;
	struct sk_buff *head = skb;
	unsigned short fragidx;
	int slen, ret;

do_frag_list:
	/* Deal with the linear part. */
	while (offset < (int)skb_headlen(skb) && len) {
		struct kvec kv;
		struct msghdr msg = {};

		slen = min_t(int, len, skb_headlen(skb) - offset);
		kv.iov_base = skb->data + offset;
		kv.iov_len = slen;
		msg.msg_flags = MSG_DONTWAIT;
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, slen);
		ret = sendmsg(sk, &msg);
		if (ret <= 0)
			goto error;
		offset += ret;
		len -= ret;
	}

	/* All the data was in the linear part. */
	if (!len)
		goto out;

	offset -= skb_headlen(skb);
	for (fragidx = 0; fragidx < skb_shinfo(skb)->nr_frags; fragidx++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[fragidx];

		if (offset < (int)skb_frag_size(frag))
			break;
		offset -= skb_frag_size(frag);
	}

	for (; len && fragidx < skb_shinfo(skb)->nr_frags; fragidx++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[fragidx];

		slen = min_t(size_t, len, skb_frag_size(frag) - offset);
		while (slen) {
			struct bio_vec bvec;
			struct msghdr msg = {};

			msg.msg_flags = MSG_SPLICE_PAGES | MSG_DONTWAIT;
			bvec_set_page(&bvec, skb_frag_page(frag), slen, skb_frag_off(frag) + offset);
			iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bvec, 1, slen);
			ret = sendmsg(sk, &msg);
			if (ret <= 0)
				goto error;
			len -= ret;
			offset += ret;
			slen -= ret;
		}
		offset = 0;
	}

	if (len) {
		/* Process any frag list. */
		if (skb == head) {
			if (skb_has_frag_list(skb)) {
				skb = skb_shinfo(skb)->frag_list;
				goto do_frag_list;
			}
		} else if (skb->next) {
			skb = skb->next;
			goto do_frag_list;
		}
	}

out:
	return orig_len - len;

error:
	return orig_len == (unsigned int)len ? ret : (int)(orig_len - len);
}

extern "C" {

int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len)
{
	return __skb_send_sock(sk, skb, offset, len, sendmsg_locked);
}

int skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len)
{
	return __skb_send_sock(sk, skb, offset, len, sendmsg_unlocked);
}

} // extern "C"

/* ---- splicing into a pipe ---- */

static void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

static struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
	struct page_frag *pfrag = &sk->sk_frag;

	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	*len = min_t(unsigned int, *len, pfrag->size - pfrag->offset);
	memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset += *len;
	return pfrag->page;
}

static bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
	return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
	       (spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset);
}

/* Fills one entry; true when the descriptor is full. */
static bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len, unsigned int offset,
			  bool linear, struct sock *sk)
{
	if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
		return true;
	if (linear) {
		page = linear_to_page(page, len, &offset, sk);
		if (!page)
			return true;
	}
	if (spd_can_coalesce(spd, page, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(page);
	spd->pages[spd->nr_pages] = page;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->nr_pages++;
	return false;
}

static bool __splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off,
			     unsigned int *len, struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
	if (!*len)
		return true;
	/* Skip this segment if already processed. */
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	/* Ignore any bits we already processed. */
	poff += *off;
	plen -= *off;
	*off = 0;

	do {
		unsigned int flen = min(*len, plen);

		if (spd_fill_page(spd, page, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

/* Maps the linear part and the fragments of one buffer; true stops the
 * walk. */
static bool __skb_splice_bits(struct sk_buff *skb, struct pipe_inode_info *pipe, unsigned int *offset,
			      unsigned int *len, struct splice_pipe_desc *spd, struct sock *sk)
{
	struct sk_buff *iter;
	int seg;

	/* A head that is not a page fragment, or shared with clones, is
	 * copied into the socket's own page fragment first. */
	if (__splice_segment(virt_to_page(skb->data), (unsigned long)skb->data & (PAGE_SIZE - 1), skb_headlen(skb),
			     offset, len, spd, !skb->head_frag || skb_cloned(skb), sk))
		return true;

	if (!skb_frags_readable(skb))
		return false;

	for (seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];

		if (WARN_ON_ONCE(!skb_frag_page(f)))
			return false;
		if (__splice_segment(skb_frag_page(f), skb_frag_off(f), skb_frag_size(f), offset, len, spd, false, sk))
			return true;
	}

	skb_walk_frags(skb, iter) {
		if (*offset >= iter->len) {
			*offset -= iter->len;
			continue;
		}
		/* The other members go on even when this one stops. */
		if (__skb_splice_bits(iter, pipe, offset, len, spd, sk))
			return true;
	}
	return false;
}

extern "C" {

int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags)
{
	struct partial_page partial[MAX_SKB_FRAGS];
	struct page *pages[MAX_SKB_FRAGS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = MAX_SKB_FRAGS,
		.ops = &nosteal_pipe_buf_ops,
		.spd_release = sock_spd_release,
	};
	int ret = 0;

	__skb_splice_bits(skb, pipe, &offset, &tlen, &spd, sk);
	if (spd.nr_pages)
		ret = splice_to_pipe(pipe, &spd);
	return ret;
}

ssize_t skb_splice_from_iter(struct sk_buff *skb, struct iov_iter *iter, ssize_t maxsize, gfp_t gfp)
{
	size_t frag_limit = READ_ONCE(net_hotdata.sysctl_max_skb_frags);
	struct page *pages[8], **ppages = pages;
	ssize_t spliced = 0, ret = 0;
	unsigned int i;

	while (iter->count > 0) {
		ssize_t space, nr, len;
		size_t off;

		ret = -EMSGSIZE;
		space = frag_limit - skb_shinfo(skb)->nr_frags;
		if (space < 0)
			break;

		/* We might be able to coalesce without increasing nr_frags. */
		nr = clamp_t(size_t, space, 1, ARRAY_SIZE(pages));

		len = iov_iter_extract_pages(iter, &ppages, maxsize, nr, 0, &off);
		if (len <= 0) {
			ret = len ?: -EIO;
			break;
		}

		i = 0;
		do {
			struct page *page = pages[i++];
			size_t part = min_t(size_t, PAGE_SIZE - off, len);

			ret = -EIO;
			/* A tail page holds its references in its head: a page
			 * of a large folio counts as referenced through it. */
			if (WARN_ON_ONCE(!page_count(page) || PageSlab(compound_head(page))))
				goto out;

			ret = skb_append_pagefrags(skb, page, off, part, frag_limit);
			if (ret < 0) {
				iov_iter_revert(iter, len);
				goto out;
			}

			if (skb->ip_summed == CHECKSUM_NONE) {
				u8 *vaddr = (u8 *)kmap_local_page(page);
				skb->csum = csum_block_add(skb->csum, csum_partial(vaddr + off, part, 0),
							   skb->len + spliced);
				kunmap_local(vaddr);
			}

			spliced += part;
			maxsize -= part;
			len -= part;
			off = 0;
		} while (len > 0);

		if (maxsize <= 0)
			break;
	}

out:
	skb_len_add(skb, spliced);
	return spliced ?: ret;
}

/* ---- the diagnostic dump ---- */

void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	struct net_device *dev = skb->dev;
	struct sock *sk = skb->sk;
	struct sk_buff *list_skb;
	bool has_mac, has_trans;
	int headroom, tailroom;
	int i, len, seg_len;

	if (full_pkt)
		len = skb->len;
	else
		len = min_t(int, skb->len, 208);

	headroom = skb_headroom(skb);
	tailroom = skb_tailroom(skb);

	has_mac = skb_mac_header_was_set(skb);
	has_trans = skb_transport_header_was_set(skb);

	printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
	       "mac=(%d,%d) mac_len=%u net=(%d,%d) trans=%d\n"
	       "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
	       "csum(0x%x start=%u offset=%u ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
	       "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n"
	       "priority=0x%x mark=0x%x alloc_cpu=%u vlan_all=0x%x\n"
	       "encapsulation=%d inner(proto=0x%04x, mac=%u, net=%u, trans=%u)\n",
	       level, skb->len, headroom, skb_headlen(skb), tailroom, has_mac ? skb->mac_header : -1,
	       has_mac ? (int)(skb->network_header - skb->mac_header) : -1, skb->mac_len, skb->network_header,
	       has_trans ? (int)skb_network_header_len(skb) : -1, has_trans ? skb->transport_header : -1,
	       sh->tx_flags, sh->nr_frags, sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, skb->csum_start,
	       skb->csum_offset, skb->ip_summed, skb->csum_complete_sw, skb->csum_valid, skb->csum_level, skb->hash,
	       skb->sw_hash, skb->l4_hash, ntohs(skb->protocol), skb->pkt_type, skb->skb_iif, skb->priority,
	       skb->mark, skb->alloc_cpu, skb->vlan_all, skb->encapsulation, skb->inner_protocol,
	       skb->inner_mac_header, skb->inner_network_header, skb->inner_transport_header);

	if (dev)
		printk("%sdev name=%s feat=%pNF\n", level, dev->name, &dev->features);
	if (sk)
		printk("%ssk family=%hu type=%u proto=%u\n", level, sk->sk_family, sk->sk_type, sk->sk_protocol);

	if (full_pkt && headroom)
		print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, headroom, false);

	seg_len = min_t(int, skb_headlen(skb), len);
	if (seg_len)
		print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, seg_len, false);
	len -= seg_len;

	if (full_pkt && tailroom)
		print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb_tail_pointer(skb), tailroom,
			       false);

	for (i = 0; len && i < skb_shinfo(skb)->nr_frags; i++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		u32 p_off, p_len, copied;
		struct page *p;
		u8 *vaddr;

		if (skb_frag_is_net_iov(frag)) {
			printk("%sskb frag %d: not readable\n", level, i);
			len -= skb_frag_size(frag);
			if (!len)
				break;
			continue;
		}
		skb_frag_foreach_page(frag, skb_frag_off(frag), skb_frag_size(frag), p, p_off, p_len, copied)
		{
			seg_len = min_t(int, p_len, len);
			vaddr = (u8 *)kmap_local_page(p);
			print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1, vaddr + p_off, seg_len,
				       false);
			kunmap_local(vaddr);
			len -= seg_len;
			if (!len)
				break;
		}
	}

	if (full_pkt && skb_has_frag_list(skb)) {
		printk("skb fraglist:\n");
		skb_walk_frags(skb, list_skb)
			skb_dump(level, list_skb, true);
	}
}

/* ---- extracting a range ---- */

struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp)
{
	struct sk_buff *clone;
	int ret = 0;

	clone = skb_clone(skb, gfp);
	if (!clone)
		return nullptr;

	if (off < (int)skb_headlen(skb))
		ret = pskb_carve_inside_header(clone, off, skb_headlen(skb), gfp);
	else
		ret = pskb_carve_inside_nonlinear(clone, off, skb_headlen(skb), gfp);
	if (!ret && (int)clone->len > to_copy)
		ret = pskb_trim(clone, to_copy);
	if (ret) {
		kfree_skb(clone);
		return nullptr;
	}
	return clone;
}

} // extern "C"
