// Internet checksums over packet buffers: sums over any byte range (the
// linear part, the fragments and the frag-list members joined at their
// offsets), copying while summing, verification with upkeep of the
// buffer's checksum state, and the set-up of pending checksums for
// packets from untrusted producers.
//
// Sums are 32-bit one's-complement partial sums; a block summed at an odd
// offset is rotated by a byte before it is joined.
#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>

#undef pr_fmt
// Computes one's-complement sums over packets whose bytes lie in a linear area, page fragments and
// a list of member packets. The range walkers take these parts in order and recurse into members,
// carrying the position within the summed range so that each block joins with the right rotation.
// The verifiers fold such sums and record the outcome in the packet's checksum fields, which the
// pull and trim helpers then keep in step with the data. The set-up path parses IP headers to find
// the transport checksum, makes those headers linear and marks the sum as pending.
#define pr_fmt(fmt) "skbuff: " fmt

extern "C" {

__wsum csum_partial_ext(const void *buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }

// len goes unused because only the parity of offset decides the rotation; the parameter is there
// to fit the combine signature.
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len) { return csum_block_add(csum, csum2, offset); }

__wsum warn_crc32c_csum_update(const void *buff, int len, __wsum sum)
{
	if (net_ratelimit())
		pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
	return 0;
}

__wsum warn_crc32c_csum_combine(__wsum csum, __wsum csum2, int offset, int len)
{
	if (net_ratelimit())
		pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
	return 0;
}

} // extern "C"

static const struct skb_checksum_ops default_crc32c_ops = {
	.update = warn_crc32c_csum_update,
	.combine = warn_crc32c_csum_combine,
};

extern "C" {

// Until this pointer is changed, updates and combines through it log a rate-limited warning and
// yield 0.
const struct skb_checksum_ops *crc32c_csum_stub = &default_crc32c_ops;

} // extern "C"

/* The default pair is called directly, not through the pointers. */
static inline __wsum ops_update(const struct skb_checksum_ops *ops, const void *mem, int len, __wsum csum)
{
	if (ops->update == csum_partial_ext)
		return csum_partial(mem, len, csum);
	return ops->update(mem, len, csum);
}
static inline __wsum ops_combine(const struct skb_checksum_ops *ops, __wsum csum, __wsum csum2, int offset, int len)
{
	if (ops->combine == csum_block_add_ext)
		return csum_block_add(csum, csum2, offset);
	return ops->combine(csum, csum2, offset, len);
}

/* Copies len bytes and returns their sum. */
static inline __wsum csum_copy(const void *src, void *dst, int len)
{
	memcpy(dst, src, len);
	return csum_partial(dst, len, 0);
}

extern "C" {

__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum, const struct skb_checksum_ops *ops)
{
	int start = skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;
	// pos counts from the start of the range, not of the packet, since rotation depends on a
	// block's place among the summed bytes. With a 100-byte linear area, offset 90 and len 50, the
	// header gives 10 bytes, so the first fragment's 40 bytes join at pos 10.
	int pos = 0;

	/* Checksum header. */
	if (copy > 0) {
		if (copy > len)
			copy = len;
		csum = ops_update(ops, skb->data + offset, copy, csum);
		if ((len -= copy) == 0)
			return csum;
		offset += copy;
		pos = copy;
	}

	// Reached only when the range goes past the linear area, so a request that ends within it
	// works even with unreadable fragments.
	if (WARN_ON_ONCE(!skb_frags_readable(skb)))
		return 0;

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		WARN_ON(start > offset + len);
		end = start + skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			u32 p_off, p_len, copied;
			struct page *p;
			__wsum csum2;
			u8 *vaddr;

			if (copy > len)
				copy = len;
			skb_frag_foreach_page(frag, skb_frag_off(frag) + offset - start, copy, p, p_off, p_len, copied)
			{
				vaddr = (u8 *)kmap_local_page(p);
				// Each page's sum starts from 0 rather than csum, because it may need rotating by
				// itself before it joins the running sum.
				csum2 = ops_update(ops, vaddr + p_off, p_len, 0);
				kunmap_local(vaddr);
				csum = ops_combine(ops, csum, csum2, pos, p_len);
				pos += p_len;
			}
			if (!(len -= copy))
				return csum;
			offset += copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter) {
		int end;

		WARN_ON(start > offset + len);
		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			__wsum csum2;

			if (copy > len)
				copy = len;
			// A member numbers its own bytes from zero, hence offset - start. Its result is one
			// block of copy bytes, joined at pos like a fragment.
			csum2 = __skb_checksum(frag_iter, offset - start, copy, 0, ops);
			csum = ops_combine(ops, csum, csum2, pos, copy);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	// Bytes left here mean that the caller asked for a range past the end of the packet.
	BUG_ON(len);
	return csum;
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	const struct skb_checksum_ops ops = {
		.update = csum_partial_ext,
		.combine = csum_block_add_ext,
	};

	return __skb_checksum(skb, offset, len, csum, &ops);
}

// Same walk as __skb_checksum, but every block is also written to the buffer at to, which must
// have room for len bytes.
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len)
{
	int start = skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;
	int pos = 0;
	__wsum csum = 0;

	/* Copy header. */
	if (copy > 0) {
		if (copy > len)
			copy = len;
		csum = csum_copy(skb->data + offset, to, copy);
		if ((len -= copy) == 0)
			return csum;
		offset += copy;
		to += copy;
		pos = copy;
	}

	// Returns 0 with only the linear part of the range copied.
	if (!skb_frags_readable(skb))
		return 0;

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;

		WARN_ON(start > offset + len);
		end = start + skb_frag_size(&skb_shinfo(skb)->frags[i]);
		if ((copy = end - offset) > 0) {
			skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
			u32 p_off, p_len, copied;
			struct page *p;
			__wsum csum2;
			u8 *vaddr;

			if (copy > len)
				copy = len;
			skb_frag_foreach_page(frag, skb_frag_off(frag) + offset - start, copy, p, p_off, p_len, copied)
			{
				vaddr = (u8 *)kmap_local_page(p);
				// to moves on only after the whole fragment, so copied, the bytes already done in
				// this fragment, places each page's share.
				csum2 = csum_copy(vaddr + p_off, to + copied, p_len);
				kunmap_local(vaddr);
				csum = csum_block_add(csum, csum2, pos);
				pos += p_len;
			}
			if (!(len -= copy))
				return csum;
			offset += copy;
			to += copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter) {
		__wsum csum2;
		int end;

		WARN_ON(start > offset + len);
		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			csum2 = skb_copy_and_csum_bits(frag_iter, offset - start, to, copy);
			csum = csum_block_add(csum, csum2, pos);
			if ((len -= copy) == 0)
				return csum;
			offset += copy;
			to += copy;
			pos += copy;
		}
		start = end;
	}
	BUG_ON(len);
	return csum;
}

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	__wsum csum;
	long csstart;

	// With a pending checksum the sum must cover everything from the checksum start. Otherwise the
	// split point is only a convenience: the linear bytes go by memcpy, the rest through the
	// summing copy, and the sum is dropped.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		csstart = skb_checksum_start_offset(skb);
	else
		csstart = skb_headlen(skb);

	// The memcpy below reads from the linear area alone.
	BUG_ON(csstart > skb_headlen(skb));

	memcpy(to, skb->data, csstart);

	csum = 0;
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, skb->len - csstart);

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		// The field is written last, over the copied bytes, and only in the output buffer. With a
		// checksum start of 34 and csum_offset of 16 it sits at byte 50.
		long csstuff = csstart + skb->csum_offset;

		*((__sum16 *)(to + csstuff)) = csum_fold(csum);
	}
}

bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	size_t copied = 0, want;
	int off = 0;
	__wsum sum = *csum;

	if (WARN_ON_ONCE(!i->data_source))
		return false;
	want = min(bytes, iov_iter_count(i));

	/* Piece by piece: each piece's sum joins at its running offset. */
	while (copied < want) {
		u8 buf[256];
		// 600 bytes go as pieces of 256, 256 and 88, joined at offsets 0, 256 and 512.
		size_t chunk = min(want - copied, sizeof(buf));
		size_t got = copy_from_iter(buf, chunk, i);

		memcpy((u8 *)addr + copied, buf, got);
		sum = csum_block_add(sum, csum_partial(buf, got, 0), off);
		off += got;
		copied += got;
		if (got < chunk)
			break;
	}
	// All or nothing for the iterator and the sum: a short copy rewinds the iterator and leaves
	// *csum alone, though addr may already hold some of the bytes.
	if (copied != bytes) {
		iov_iter_revert(i, copied);
		return false;
	}
	*csum = sum;
	return true;
}

/* ---- verification and upkeep ---- */

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	__sum16 sum;

	// csum_fold complements its result, so data that includes a correct checksum folds to zero.
	// skb->csum supplies the starting value.
	sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
	if (likely(!sum)) {
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(skb->dev, skb);
	}
	// Other holders of a shared packet read the same fields, so the verdict is then only returned.
	if (!skb_shared(skb))
		skb->csum_valid = !sum;
	return sum;
}

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum;
	__sum16 sum;

	csum = skb_checksum(skb, 0, skb->len, 0);

	// This must read the old skb->csum before the block below replaces it with the sum of the
	// packet's bytes.
	sum = csum_fold(csum_add(skb->csum, csum));
	/* The device's complete sum was wrong although the software sum
	 * verifies: a device checksum fault. */
	if (likely(!sum)) {
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(skb->dev, skb);
	}
	if (!skb_shared(skb)) {
		/* Save the full packet checksum. */
		skb->csum = csum;
		skb->ip_summed = CHECKSUM_COMPLETE;
		// Marks the sum as computed in software, so later checks don't blame the device for it.
		skb->csum_complete_sw = 1;
		skb->csum_valid = !sum;
	}
	return sum;
}

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	// The sum of the pulled bytes is taken out after the pull, so their old address has to be
	// kept.
	unsigned char *data = skb->data;

	BUG_ON(len > skb->len);
	__skb_pull(skb, len);
	// Only linear bytes can be pulled this way; a longer pull would leave len smaller than the
	// fragment bytes.
	BUG_ON(skb->len < skb->data_len);
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}

int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (skb_frags_readable(skb)) {
			int delta = skb->len - len;

			// The tail is summed while it is still attached and taken out at its offset. Cutting
			// 64 bytes to 61 removes a 3-byte block at odd offset 61, so its sum is rotated first.
			skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, len, delta, 0), len);
		} else {
			// Unreadable bytes can't be subtracted. A cut within the linear area drops all of
			// them, so giving up the complete sum is enough; a longer result is refused.
			if (len > skb_headlen(skb))
				return -EFAULT;
			skb->ip_summed = CHECKSUM_NONE;
		}
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		int hdlen = (len > skb_headlen(skb)) ? skb_headlen(skb) : len;
		int offset = skb_checksum_start_offset(skb) + skb->csum_offset;

		// The pending checksum field must survive the cut and stay linear. A start of 34 with
		// offset 16 needs at least 52 bytes.
		if (offset + sizeof(__sum16) > (unsigned int)hdlen)
			return -EINVAL;
	}
	return __pskb_trim(skb, len);
}

} // extern "C"

// Returns the packet itself when its length already fits, a trimmed clone when it is longer, and
// null when it is too short or a step fails. Callers compare the pointers to learn whether they
// own a clone.
static struct sk_buff *skb_checksum_maybe_trim(struct sk_buff *skb, unsigned int transport_len)
{
	struct sk_buff *skb_chk;
	unsigned int len = skb_transport_offset(skb) + transport_len;
	int ret;

	if (skb->len < len)
		return nullptr;
	else if (skb->len == len)
		return skb;

	skb_chk = skb_clone(skb, GFP_ATOMIC);
	if (!skb_chk)
		return nullptr;

	ret = pskb_trim_rcsum(skb_chk, len);
	if (ret) {
		kfree_skb(skb_chk);
		return nullptr;
	}
	return skb_chk;
}

extern "C" {

struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb))
{
	struct sk_buff *skb_chk;
	unsigned int offset = skb_transport_offset(skb);
	__sum16 ret;

	skb_chk = skb_checksum_maybe_trim(skb, transport_len);
	if (!skb_chk)
		goto err;

	if (!pskb_may_pull(skb_chk, offset))
		goto err;

	// The callback sees data at the transport header. Push and postpush then undo the pull in both
	// position and checksum, whatever the callback returned.
	skb_pull_rcsum(skb_chk, offset);
	ret = skb_chkf(skb_chk);
	skb_push(skb_chk, offset);
	skb_postpush_rcsum(skb_chk, skb_chk->data, offset);

	if (ret)
		goto err;
	return skb_chk;

err:
	// Only a clone is freed; the caller's packet stays the caller's on failure too.
	if (skb_chk && skb_chk != skb)
		kfree_skb(skb_chk);
	return nullptr;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	// Widened to 32 bits so that large 16-bit start and off values can't wrap and pass the test
	// below.
	u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
	u32 csum_start = skb_headroom(skb) + (u32)start;

	// csum_start counts from the buffer head and is stored in 16 bits: headroom 64000 plus start
	// 1600 gives 65600, which is refused. The two checksum bytes must also lie in the linear area.
	if (unlikely(csum_start > U16_MAX - 1 || csum_end > skb_headlen(skb))) {
		if (net_ratelimit())
			pr_warn("bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off, skb_headroom(skb),
				skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = csum_start;
	skb->csum_offset = off;
	skb->transport_header = csum_start;
	return true;
}

} // extern "C"

/* Makes at least len bytes linear, pulling min(max, packet length) at
 * most. */
static int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	if (max > skb->len)
		max = skb->len;
	// max is now at least the linear length, so the count can't go negative. A pull may move the
	// header, so callers must fetch header pointers again afterwards.
	if (__pskb_pull_tail(skb, max - skb_headlen(skb)) == nullptr)
		return -ENOMEM;
	// The whole packet is shorter than len: malformed input, not lack of memory.
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}

#define MAX_TCP_HDR_LEN (15 * 4)
#define IPPROTO_TCP_NUM 6
#define IPPROTO_UDP_NUM 17

struct iphdr_min {
	u8 ihl_version;
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};

struct ipv6hdr_min {
	u8 priority_version;
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	u8 saddr[16];
	u8 daddr[16];
};

static __sum16 csum_tcpudp_magic_v4(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	u64 s = sum;

	s += saddr;
	s += daddr;
	s += htonl((u32)proto + len);
	// The first fold can carry again: 0x1ffffffff becomes 0x100000000, and the second fold makes
	// that 1.
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return csum_fold((__wsum)s);
}

extern "C" {

// Returns the address of the checksum field, or an error pointer for other protocols, short
// packets and failed pulls.
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off)
{
	int err;

	switch (proto) {
	case IPPROTO_TCP_NUM:
		// The 20 fixed bytes are required, while up to 60 are pulled to take in options. With off
		// 20 that is 40 needed and at most 80 pulled.
		err = skb_maybe_pull_tail(skb, off + 20, off + MAX_TCP_HDR_LEN);
		if (!err && !skb_partial_csum_set(skb, off, 16))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb_transport_header(skb) + 16);
	case IPPROTO_UDP_NUM:
		err = skb_maybe_pull_tail(skb, off + 8, off + 8);
		if (!err && !skb_partial_csum_set(skb, off, 6))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb_transport_header(skb) + 6);
	}
	return (__sum16 *)ERR_PTR(-EPROTO);
}

} // extern "C"

#define IP_HDR_LEN 20
#define MAX_IP_HDR_LEN 128

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	unsigned int off;
	bool fragment;
	__sum16 *csum;
	int err;

	err = skb_maybe_pull_tail(skb, IP_HDR_LEN, MAX_IP_HDR_LEN);
	if (err < 0)
		goto out;

	{
		struct iphdr_min *iph = (struct iphdr_min *)skb_network_header(skb);

		// Either the more-fragments bit or a nonzero offset marks a fragment, which doesn't hold
		// the whole transport segment its checksum covers.
		fragment = iph->frag_off & htons(0x2000 | 0x1FFF);
		// The low four bits count 32-bit words: 5 gives 20 bytes.
		off = (iph->ihl_version & 0xf) * 4;
	}
	err = -EPROTO;
	if (fragment)
		goto out;

	csum = skb_checksum_setup_ip(skb, ((struct iphdr_min *)skb_network_header(skb))->protocol, off);
	if (IS_ERR(csum))
		return PTR_ERR(csum);

	// The magic helper returns a complemented sum. Inverting it again leaves the plain
	// pseudo-header sum in the field, to which the sum of the segment is added when the checksum
	// is completed.
	if (recalculate) {
		struct iphdr_min *iph = (struct iphdr_min *)skb_network_header(skb);

		*csum = ~csum_tcpudp_magic_v4(iph->saddr, iph->daddr, skb->len - off, iph->protocol, 0);
	}
	err = 0;
out:
	return err;
}

#define MAX_IPV6_HDR_LEN 256
#define OPT_HDR(type, skb, off) (type *)(skb_network_header(skb) + (off))

static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	int err;
	u8 nexthdr;
	unsigned int off;
	unsigned int len;
	bool fragment;
	bool done;
	__sum16 *csum;

	fragment = false;
	done = false;

	off = sizeof(struct ipv6hdr_min);

	err = skb_maybe_pull_tail(skb, off, MAX_IPV6_HDR_LEN);
	if (err < 0)
		goto out;

	nexthdr = ((struct ipv6hdr_min *)skb_network_header(skb))->nexthdr;

	len = sizeof(struct ipv6hdr_min) + ntohs(((struct ipv6hdr_min *)skb_network_header(skb))->payload_len);
	// Each extension header names the type of the next, so nexthdr and off advance together until
	// a type that isn't an extension ends the walk.
	while (off <= len && !done) {
		switch (nexthdr) {
		case 60: /* destination options */
		case 0:	 /* hop-by-hop */
		case 43: { /* routing */
			err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
			if (err < 0)
				goto out;
			u8 *hp = OPT_HDR(u8, skb, off);
			nexthdr = hp[0];
			// The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
			off += (hp[1] + 1) * 8;
			break;
		}
		case 51: { /* authentication */
			err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
			if (err < 0)
				goto out;
			u8 *hp = OPT_HDR(u8, skb, off);
			nexthdr = hp[0];
			// Here the length is in 4-byte units less two, so 4 means 24 bytes.
			off += (hp[1] + 2) * 4;
			break;
		}
		case 44: { /* fragment */
			err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
			if (err < 0)
				goto out;
			u8 *hp = OPT_HDR(u8, skb, off);
			__be16 frag_off = *(__be16 *)(hp + 2);
			// A fragment header with zero offset and no more-fragments bit holds a whole packet,
			// and the walk goes on past it.
			if (frag_off & htons(0xFFF8 | 0x0001))
				fragment = true;
			nexthdr = hp[0];
			off += 8;
			break;
		}
		default:
			done = true;
			break;
		}
	}

	err = -EPROTO;
	// Without done, the headers ran past the stated payload length before a transport header was
	// found.
	if (!done || fragment)
		goto out;

	csum = skb_checksum_setup_ip(skb, nexthdr, off);
	if (IS_ERR(csum))
		return PTR_ERR(csum);

	if (recalculate) {
		struct ipv6hdr_min *ip6 = (struct ipv6hdr_min *)skb_network_header(skb);

		*csum = ~csum_ipv6_magic(ip6->saddr, ip6->daddr, skb->len - off, nexthdr, 0);
	}
	err = 0;
out:
	return err;
}

extern "C" {

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case htons(0x0800):
		return skb_checksum_setup_ipv4(skb, recalculate);
	case htons(0x86DD):
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	if (net_ratelimit())
		pr_warn("%s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}

} // extern "C"

// Both structs are laid directly over packet bytes, so padding would shift the fields.
static_assert(sizeof(struct iphdr_min) == 20);
static_assert(sizeof(struct ipv6hdr_min) == 40);
