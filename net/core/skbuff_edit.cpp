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

/* The tag was pulled from the data: the link header closes over it (its
 * two addresses move VLAN_HLEN bytes forward), and so does the metadata
 * just before it. */
static struct sk_buff *skb_reorder_vlan_header(struct sk_buff *skb)
{
	unsigned int meta_len;
	int distance;

	if (skb_cow(skb, skb_headroom(skb)) < 0) {
		kfree_skb(skb);
		return nullptr;
	}

	distance = skb->data - skb_mac_header(skb);
	if (likely(distance > VLAN_HLEN + ETH_TLEN))
		memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), distance - VLAN_HLEN - ETH_TLEN);

	meta_len = skb_shinfo(skb)->meta_len;
	if (meta_len) {
		u8 *meta = skb_mac_header(skb) - meta_len;

		memmove(meta + VLAN_HLEN, meta, meta_len);
	}
	skb->mac_header += VLAN_HLEN;
	return skb;
}

/* The link header must start at data for a tag to be edited in place. */
static bool skb_vlan_data_at_mac(struct sk_buff *skb, const char *who)
{
	int offset = skb->data - skb_mac_header(skb);

	return !WARN_ONCE(offset, "%s got skb with skb->data not at mac header (offset %d)\n", who, offset);
}

extern "C" {

/* Consumes the packet on failure. */
struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	struct vlan_hdr *tag;

	if (unlikely(skb_vlan_tag_present(skb)))
		return skb;

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return nullptr;
	/* The tag and the type behind it. */
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN + ETH_TLEN)))
		goto drop;

	tag = (struct vlan_hdr *)skb->data;
	__vlan_hwaccel_put_tag(skb, skb->protocol, ntohs(tag->h_vlan_TCI));
	skb_pull_rcsum(skb, VLAN_HLEN);
	vlan_set_encap_proto(skb, tag);

	skb = skb_reorder_vlan_header(skb);
	if (unlikely(!skb))
		return nullptr;

	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;

drop:
	kfree_skb(skb);
	return nullptr;
}

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	struct vlan_hdr *tag;
	int err;

	if (!skb_vlan_data_at_mac(skb, "__skb_vlan_pop"))
		return -EINVAL;
	err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
	if (unlikely(err))
		return err;

	skb_postpull_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
	tag = (struct vlan_hdr *)(skb->data + ETH_HLEN);
	*vlan_tci = ntohs(tag->h_vlan_TCI);
	memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
	vlan_set_encap_proto(skb, tag);
	__skb_pull(skb, VLAN_HLEN);
	skb->mac_header += VLAN_HLEN;

	if (skb_network_offset(skb) < ETH_HLEN)
		skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	return 0;
}

int skb_vlan_pop(struct sk_buff *skb)
{
	__be16 next_proto;
	u16 tci;
	int err;

	if (likely(skb_vlan_tag_present(skb))) {
		__vlan_hwaccel_clear_tag(skb);
	} else if (unlikely(eth_type_vlan(skb->protocol))) {
		err = __skb_vlan_pop(skb, &tci);
		if (err)
			return err;
	} else {
		return 0;
	}

	/* A further in-band tag moves out of band. */
	if (likely(!eth_type_vlan(skb->protocol)))
		return 0;
	next_proto = skb->protocol;
	err = __skb_vlan_pop(skb, &tci);
	if (unlikely(err))
		return err;
	__vlan_hwaccel_put_tag(skb, next_proto, tci);
	return 0;
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	/* The present out-of-band tag goes into the data first. */
	if (skb_vlan_tag_present(skb)) {
		struct vlan_ethhdr *veth;
		int err;

		if (!skb_vlan_data_at_mac(skb, "skb_vlan_push"))
			return -EINVAL;
		err = skb_cow_head(skb, VLAN_HLEN);
		if (err)
			return err;

		skb_push(skb, VLAN_HLEN);
		memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
		if (skb_mac_header_was_set(skb))
			skb->mac_header -= VLAN_HLEN;
		veth = (struct vlan_ethhdr *)skb->data;
		veth->h_vlan_proto = skb->vlan_proto;
		veth->h_vlan_TCI = htons(skb_vlan_tag_get(skb));
		skb->protocol = skb->vlan_proto;
		skb->network_header -= VLAN_HLEN;
		skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

} // extern "C"

/* ---- MPLS ---- */

/* A field of the packet changes: a complete checksum takes the old value's
 * complement and the new value. */
static void skb_csum_replace(struct sk_buff *skb, __wsum old_complement, __wsum now)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		__wsum diff[] = { old_complement, now };

		skb->csum = csum_partial((char *)diff, sizeof(diff), skb->csum);
	}
}

/* The type field of an Ethernet header. */
static void skb_set_ethertype(struct sk_buff *skb, struct ethhdr *hdr, __be16 type)
{
	skb_csum_replace(skb, (__wsum)(u16)~hdr->h_proto, (__wsum)type);
	hdr->h_proto = type;
}

extern "C" {

int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet)
{
	__be32 *entry;
	int err;

	/* Segmentation cannot handle a tunnel and labels at once. */
	if (unlikely(!eth_p_mpls(mpls_proto)) || skb->encapsulation)
		return -EINVAL;
	err = skb_cow_head(skb, MPLS_HLEN);
	if (unlikely(err))
		return err;

	/* The first label remembers what it carries. */
	if (!skb->inner_protocol) {
		skb->inner_network_header = skb->network_header;
		skb->inner_protocol_type = ENCAP_TYPE_ETHER;
		skb->inner_protocol = skb->protocol;
	}

	skb_push(skb, MPLS_HLEN);
	memmove(skb_mac_header(skb) - MPLS_HLEN, skb_mac_header(skb), mac_len);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);
	skb->mac_len = mac_len;

	entry = (__be32 *)skb_network_header(skb);
	*entry = mpls_lse;
	skb_postpush_rcsum(skb, entry, MPLS_HLEN);

	if (ethernet && mac_len >= ETH_HLEN)
		skb_set_ethertype(skb, (struct ethhdr *)skb_mac_header(skb), mpls_proto);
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

	if (ethernet && mac_len >= ETH_HLEN)
		skb_set_ethertype(skb, (struct ethhdr *)(skb_network_header(skb) - ETH_HLEN), next_proto);
	skb->protocol = next_proto;
	/* The last label is gone. */
	if (!eth_p_mpls(next_proto))
		skb->inner_protocol = 0;
	return 0;
}

int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse)
{
	__be32 *entry;
	int err;

	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	err = skb_ensure_writable(skb, skb->mac_len + MPLS_HLEN);
	if (unlikely(err))
		return err;

	entry = (__be32 *)skb_network_header(skb);
	skb_csum_replace(skb, (__wsum)~*entry, (__wsum)mpls_lse);
	*entry = mpls_lse;
	return 0;
}

int skb_mpls_dec_ttl(struct sk_buff *skb)
{
	u32 entry;
	u8 ttl;

	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	if (!pskb_may_pull(skb, skb_network_offset(skb) + MPLS_HLEN))
		return -ENOMEM;

	entry = be32_to_cpu(*(__be32 *)skb_network_header(skb));
	ttl = (u8)(((entry & MPLS_LS_TTL_MASK) >> MPLS_LS_TTL_SHIFT) - 1);
	if (!ttl)
		return -EINVAL;
	entry = (entry & ~MPLS_LS_TTL_MASK) | (u32)ttl << MPLS_LS_TTL_SHIFT;
	return skb_mpls_update_lse(skb, cpu_to_be32(entry));
}

/* ---- Ethernet ---- */

int skb_eth_pop(struct sk_buff *skb)
{
	bool whole_header = pskb_may_pull(skb, ETH_HLEN) && !skb_vlan_tag_present(skb) &&
			    !eth_type_vlan(skb->protocol) && skb_network_offset(skb) >= ETH_HLEN;

	if (!whole_header)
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

} // extern "C"

/* ---- sequential reading ---- */

static void skb_seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		kunmap_local(st->frag_data);
		st->frag_data = nullptr;
	}
}

extern "C" {

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = skb;
	st->cur_skb = skb;
	st->frag_idx = 0;
	st->stepped_offset = 0;
	st->frag_data = nullptr;
	st->frag_off = 0;
}

/* The block holding byte consumed of the range: its address in *data and
 * the bytes left in it, which may run past the range's end. At most one
 * fragment page stays mapped between calls. */
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int at = consumed + st->lower_offset;

	if (unlikely(at >= st->upper_offset)) {
		skb_seq_unmap(st);
		return 0;
	}

	for (;;) {
		struct sk_buff *skb = st->cur_skb;
		unsigned int limit = skb_headlen(skb) + st->stepped_offset;

		if (at < limit && !st->frag_data) {
			*data = skb->data + (at - st->stepped_offset);
			return limit - at;
		}
		if (!skb_frags_readable(skb))
			return 0;

		/* Entering the fragments: the linear area lies behind. */
		if (st->frag_idx == 0 && !st->frag_data)
			st->stepped_offset += skb_headlen(skb);

		for (; st->frag_idx < skb_shinfo(skb)->nr_frags; st->frag_idx++) {
			skb_frag_t *frag = &skb_shinfo(skb)->frags[st->frag_idx];
			unsigned int end = st->stepped_offset + skb_frag_size(frag);

			if (at < end) {
				if (!st->frag_data)
					st->frag_data = (u8 *)kmap_local_page(skb_frag_page(frag));
				*data = st->frag_data + skb_frag_off(frag) + (at - st->stepped_offset);
				return end - at;
			}
			skb_seq_unmap(st);
			st->stepped_offset = end;
			st->frag_off = 0;
		}
		skb_seq_unmap(st);

		/* From the root to its first member, from a member to the next. */
		if (st->root_skb == skb && skb_has_frag_list(skb))
			st->cur_skb = skb_shinfo(skb)->frag_list;
		else if (skb->next)
			st->cur_skb = skb->next;
		else
			return 0;
		st->frag_idx = 0;
	}
}

void skb_abort_seq_read(struct skb_seq_state *st) { skb_seq_unmap(st); }

int skb_copy_seq_read(struct skb_seq_state *st, int offset, void *to, int len)
{
	u8 *dst = (u8 *)to;

	for (;;) {
		const u8 *data;
		u32 n = skb_seq_read(offset, &data, st);

		if (!n)
			return -EINVAL;
		if (n >= (u32)len) {
			memcpy(dst, data, len);
			return 0;
		}
		memcpy(dst, data, n);
		dst += n;
		offset += n;
		len -= n;
	}
}

} // extern "C"

/* The sequential read state lives in the search state's control area. */
static struct skb_seq_state *skb_ts_seq(struct ts_state *state) { return (struct skb_seq_state *)state->cb; }

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)0)->cb));
static_assert(offsetof(struct ts_state, cb) % alignof(struct skb_seq_state) == 0);

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *conf,
					  struct ts_state *state)
{
	return skb_seq_read(offset, text, skb_ts_seq(state));
}

static void skb_ts_finish(struct ts_config *conf, struct ts_state *state) { skb_abort_seq_read(skb_ts_seq(state)); }

extern "C" {

/* Blocks may run past to: a match that ends beyond the range is none. */
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config)
{
	unsigned int patlen = config->ops->get_pattern_len(config);
	struct ts_state state;
	unsigned int pos;

	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, skb_ts_seq(&state));
	state.offset = 0;
	pos = textsearch_next(config, &state);
	return pos + patlen <= to - from ? pos : UINT_MAX_NOT_FOUND;
}

/* ---- scatter lists ---- */

/* One entry for the range's linear bytes, one per fragment it overlaps,
 * then the entries of each member it overlaps. */
int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len, unsigned int recursion_level)
{
	int start = skb_headlen(skb), used = 0;
	struct sk_buff *member;

	if (unlikely(recursion_level >= 24))
		return -EMSGSIZE;

	if (offset < start) {
		int piece = min(start - offset, len);

		sg_set_buf(sg, skb->data + offset, piece);
		used++;
		len -= piece;
		if (!len)
			return used;
		offset += piece;
	}

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		int end = start + skb_frag_size(frag);

		WARN_ON(start > offset + len);
		if (end > offset) {
			int piece = min(end - offset, len);

			/* An entry marked last ends the caller's table. */
			if (unlikely(used && sg_is_last(&sg[used - 1])))
				return -EMSGSIZE;
			sg_set_page(&sg[used], skb_frag_page(frag), piece, skb_frag_off(frag) + offset - start);
			used++;
			len -= piece;
			if (!len)
				return used;
			offset += piece;
		}
		start = end;
	}

	skb_walk_frags(skb, member) {
		int end = start + member->len;

		WARN_ON(start > offset + len);
		if (end > offset) {
			int piece = min(end - offset, len), n;

			if (unlikely(used && sg_is_last(&sg[used - 1])))
				return -EMSGSIZE;
			n = __skb_to_sgvec(member, sg + used, offset - start, piece, recursion_level + 1);
			if (unlikely(n < 0))
				return n;
			used += n;
			len -= piece;
			if (!len)
				return used;
			offset += piece;
		}
		start = end;
	}
	/* The caller asked for bytes past the packet. */
	BUG_ON(len);
	return used;
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int used = __skb_to_sgvec(skb, sg, offset, len, 0);

	if (used > 0)
		sg_mark_end(&sg[used - 1]);
	return used;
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

/* Linear bytes go as one kernel-memory segment, without blocking. */
static int skb_send_linear(struct sock *sk, u8 *data, int len, sendmsg_func sendmsg)
{
	struct kvec kv = { data, (size_t)len };
	struct msghdr msg = {};

	msg.msg_flags = MSG_DONTWAIT;
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, len);
	return sendmsg(sk, &msg);
}

/* Fragment bytes go as a page the receiver may keep instead of copying. */
static int skb_send_page(struct sock *sk, const skb_frag_t *frag, unsigned int offset, int len, sendmsg_func sendmsg)
{
	struct msghdr msg = {};
	struct bio_vec bvec;

	msg.msg_flags = MSG_SPLICE_PAGES | MSG_DONTWAIT;
	bvec_set_page(&bvec, skb_frag_page(frag), len, skb_frag_off(frag) + offset);
	iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bvec, 1, len);
	return sendmsg(sk, &msg);
}

/* The bytes sent; a call that sends nothing stops the walk, and its
 * result is returned when nothing was sent at all. */
static int __skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len, sendmsg_func sendmsg)
{
	struct sk_buff *head = skb;
	int left = len, ret = 0;

	while (left) {
		unsigned short i;

		while (offset < (int)skb_headlen(skb) && left) {
			ret = skb_send_linear(sk, skb->data + offset, min_t(int, left, skb_headlen(skb) - offset), sendmsg);
			if (ret <= 0)
				goto stopped;
			offset += ret;
			left -= ret;
		}
		if (!left)
			break;

		/* offset now counts from the first fragment. */
		offset -= skb_headlen(skb);
		for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			unsigned int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

			if (offset < (int)size)
				break;
			offset -= size;
		}
		for (; left && i < skb_shinfo(skb)->nr_frags; i++) {
			const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
			int piece = min_t(size_t, left, skb_frag_size(frag) - offset);

			while (piece) {
				ret = skb_send_page(sk, frag, offset, piece, sendmsg);
				if (ret <= 0)
					goto stopped;
				left -= ret;
				offset += ret;
				piece -= ret;
			}
			offset = 0;
		}
		if (!left)
			break;

		/* The frag list: its first member after the head, then each
		 * next one. */
		if (skb == head && skb_has_frag_list(skb))
			skb = skb_shinfo(skb)->frag_list;
		else if (skb != head && skb->next)
			skb = skb->next;
		else
			break;
	}
	return len - left;

stopped:
	return left == len ? ret : len - left;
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

/* Copies linear bytes into the socket's page fragment, as much of *len as
 * it has room for; the copy's page, with *len and *offset describing it. */
static struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
	struct page_frag *pfrag = &sk->sk_frag;
	u8 *to;

	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	*len = min_t(unsigned int, *len, pfrag->size - pfrag->offset);
	to = (u8 *)page_address(pfrag->page) + pfrag->offset;
	memcpy(to, (u8 *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset += *len;
	return pfrag->page;
}

/* Adds one piece to the descriptor: a piece that continues the last entry
 * extends it, any other takes a page reference and an entry. False when
 * the descriptor is full or linear bytes could not be copied. */
static bool spd_add(struct splice_pipe_desc *spd, struct page *page, unsigned int *len, unsigned int offset, bool copy,
		    struct sock *sk)
{
	unsigned int n = spd->nr_pages;

	if (unlikely(n == MAX_SKB_FRAGS))
		return false;
	if (copy) {
		page = linear_to_page(page, len, &offset, sk);
		if (!page)
			return false;
	}
	if (n && spd->pages[n - 1] == page && spd->partial[n - 1].offset + spd->partial[n - 1].len == offset) {
		spd->partial[n - 1].len += *len;
		return true;
	}
	get_page(page);
	spd->pages[n] = page;
	spd->partial[n].len = *len;
	spd->partial[n].offset = offset;
	spd->nr_pages++;
	return true;
}

/* One segment of the walk: what *skip still asks for is passed over, then
 * pieces are added while *len remains. True ends the walk. */
static bool splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *skip, unsigned int *len,
			   struct splice_pipe_desc *spd, bool copy, struct sock *sk)
{
	if (!*len)
		return true;
	if (*skip >= plen) {
		*skip -= plen;
		return false;
	}
	poff += *skip;
	plen -= *skip;
	*skip = 0;

	while (*len && plen) {
		unsigned int piece = min(*len, plen);

		if (!spd_add(spd, page, &piece, poff, copy, sk))
			return true;
		poff += piece;
		plen -= piece;
		*len -= piece;
	}
	return false;
}

/* The linear area, the fragments, then the members of one packet; true
 * ends the whole walk. */
static bool __skb_splice_bits(struct sk_buff *skb, struct pipe_inode_info *pipe, unsigned int *skip, unsigned int *len,
			      struct splice_pipe_desc *spd, struct sock *sk)
{
	/* A head that is not a page fragment, or whose data clones share,
	 * goes by copy. */
	bool copy_head = !skb->head_frag || skb_cloned(skb);
	struct sk_buff *member;

	if (splice_segment(virt_to_page(skb->data), (unsigned long)skb->data & (PAGE_SIZE - 1), skb_headlen(skb), skip,
			   len, spd, copy_head, sk))
		return true;
	if (!skb_frags_readable(skb))
		return false;

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		/* This packet's walk ends; its enclosing packet's goes on. */
		if (WARN_ON_ONCE(!skb_frag_page(frag)))
			return false;
		if (splice_segment(skb_frag_page(frag), skb_frag_off(frag), skb_frag_size(frag), skip, len, spd, false, sk))
			return true;
	}

	skb_walk_frags(skb, member) {
		if (*skip >= member->len) {
			*skip -= member->len;
			continue;
		}
		if (__skb_splice_bits(member, pipe, skip, len, spd, sk))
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

	__skb_splice_bits(skb, pipe, &offset, &tlen, &spd, sk);
	return spd.nr_pages ? splice_to_pipe(pipe, &spd) : 0;
}

/* Attaches the iterator's pages as fragments, up to maxsize bytes; the
 * bytes attached, or the error when none were. */
ssize_t skb_splice_from_iter(struct sk_buff *skb, struct iov_iter *iter, ssize_t maxsize, gfp_t gfp)
{
	size_t frag_limit = READ_ONCE(net_hotdata.sysctl_max_skb_frags);
	struct page *pages[8], **ppages = pages;
	ssize_t spliced = 0, ret = 0;

	while (iter->count > 0) {
		ssize_t space = frag_limit - skb_shinfo(skb)->nr_frags, extracted;
		unsigned int i = 0;
		size_t off;

		if (space < 0) {
			ret = -EMSGSIZE;
			break;
		}
		/* At least one page: it may extend the last fragment. */
		extracted = iov_iter_extract_pages(iter, &ppages, maxsize, clamp_t(size_t, space, 1, ARRAY_SIZE(pages)),
						   0, &off);
		if (extracted <= 0) {
			ret = extracted ?: -EIO;
			break;
		}

		while (extracted > 0) {
			struct page *page = pages[i++];
			size_t part = min_t(size_t, PAGE_SIZE - off, extracted);

			/* A tail page holds its references in its head: a page
			 * of a large folio counts as referenced through it. */
			if (WARN_ON_ONCE(!page_count(page) || PageSlab(compound_head(page)))) {
				ret = -EIO;
				goto out;
			}
			ret = skb_append_pagefrags(skb, page, off, part, frag_limit);
			if (ret < 0) {
				/* What was extracted and not attached goes back. */
				iov_iter_revert(iter, extracted);
				goto out;
			}
			if (skb->ip_summed == CHECKSUM_NONE) {
				u8 *vaddr = (u8 *)kmap_local_page(page);

				skb->csum = csum_block_add(skb->csum, csum_partial(vaddr + off, part, 0), skb->len + spliced);
				kunmap_local(vaddr);
			}
			spliced += part;
			maxsize -= part;
			extracted -= part;
			off = 0;
		}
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
	bool has_mac = skb_mac_header_was_set(skb);
	bool has_trans = skb_transport_header_was_set(skb);
	int headroom = skb_headroom(skb), tailroom = skb_tailroom(skb);
	/* The bytes still to dump: all of them, or the first 208. */
	int left = full_pkt ? (int)skb->len : min_t(int, skb->len, 208);
	struct sk_buff *member;
	int piece;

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

	if (skb->dev)
		printk("%sdev name=%s feat=%pNF\n", level, skb->dev->name, &skb->dev->features);
	if (skb->sk)
		printk("%ssk family=%hu type=%u proto=%u\n", level, skb->sk->sk_family, skb->sk->sk_type,
		       skb->sk->sk_protocol);

	if (full_pkt && headroom)
		print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, headroom, false);
	piece = min_t(int, skb_headlen(skb), left);
	if (piece)
		print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, piece, false);
	left -= piece;
	if (full_pkt && tailroom)
		print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb_tail_pointer(skb), tailroom,
			       false);

	for (int i = 0; left && i < sh->nr_frags; i++) {
		skb_frag_t *frag = &sh->frags[i];
		u32 p_off, p_len, copied;
		struct page *p;

		if (skb_frag_is_net_iov(frag)) {
			printk("%sskb frag %d: not readable\n", level, i);
			left -= min_t(int, skb_frag_size(frag), left);
			continue;
		}
		skb_frag_foreach_page(frag, skb_frag_off(frag), skb_frag_size(frag), p, p_off, p_len, copied)
		{
			u8 *vaddr = (u8 *)kmap_local_page(p);

			piece = min_t(int, p_len, left);
			print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1, vaddr + p_off, piece, false);
			kunmap_local(vaddr);
			left -= piece;
			if (!left)
				break;
		}
	}

	if (full_pkt && skb_has_frag_list(skb)) {
		printk("skb fraglist:\n");
		skb_walk_frags(skb, member)
			skb_dump(level, member, true);
	}
}

/* ---- extracting a range ---- */

struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp)
{
	unsigned int headlen = skb_headlen(skb);
	struct sk_buff *clone = skb_clone(skb, gfp);
	int err;

	if (!clone)
		return nullptr;
	if (off < (int)headlen)
		err = pskb_carve_inside_header(clone, off, headlen, gfp);
	else
		err = pskb_carve_inside_nonlinear(clone, off, headlen, gfp);
	if (!err && (int)clone->len > to_copy)
		err = pskb_trim(clone, to_copy);
	if (err) {
		kfree_skb(clone);
		return nullptr;
	}
	return clone;
}

} // extern "C"
