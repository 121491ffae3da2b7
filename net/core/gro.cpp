/* Receive offload: packets of one flow that a driver receives during one
 * poll are merged into one large packet before the receive core sees
 * them. Each polling context holds packets in eight buckets chosen by the
 * low bits of the receive hash, newest first, at most eight a bucket;
 * gro_bitmask says which buckets hold any. What is not held waits on the
 * context's rx_list and goes to the receive core in batches.
 *
 * All of a context's merge state is used only by the processor that owns
 * its poll, so nothing here is locked. The offload list is read under
 * RCU and changed under offload_lock. */
#include <korvu/bug.h>
#include <korvu/etherdevice.h>
#include <korvu/gro.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>

/* Held packets a bucket keeps at most. */
#define MAX_GRO_SKBS 8

// One list serves the receive, completion and segmentation lookups. A lookup skips entries that
// lack the callback it wants, so one type may have its callbacks spread over several entries.
static LIST_HEAD(offload_base);
static DEFINE_SPINLOCK(offload_lock);

/* The first entry of the type that has the callback; list order is
 * priority order. */
template <typename F> static struct packet_offload *find_offload(__be16 type, F offload_callbacks::*callback)
{
	// The callers in this file keep the RCU read lock from the lookup until the callback has
	// returned, because the entry may be unlinked at any moment.
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type == type && ptype->callbacks.*callback)
			return ptype;
	}
	return nullptr;
}

// Takes the stored hash as it is and computes none, so packets with a zero hash all meet in bucket
// 0.
static inline u32 skb_get_hash_raw(const struct sk_buff *skb) { return skb->hash; }

static inline void skb_list_del_init(struct sk_buff *skb)
{
	// next is cleared so that the packet leaves the bucket alone and not as the head of a chain;
	// skb_gro_receive uses the same field to link packets on a fragment list.
	list_del(&skb->list);
	skb->next = nullptr;
}

static inline void *skb_frag_address(const skb_frag_t *frag)
{
	return (u8 *)page_address(skb_frag_page(frag)) + skb_frag_off(frag);
}

/* The metadata in front of the MAC header: length, then bytes. */
static bool skb_metadata_differs(const struct sk_buff *a, const struct sk_buff *b)
{
	u8 len_a = skb_shinfo(a)->meta_len, len_b = skb_shinfo(b)->meta_len;

	if (!(len_a | len_b))
		return false;
	// The lengths are compared first, so memcmp runs only when len_a holds for both. The metadata
	// ends where the MAC header starts, hence the subtraction.
	return len_a != len_b || memcmp(skb_mac_header(a) - len_a, skb_mac_header(b) - len_b, len_a);
}

static void gro_frag_unref(struct sk_buff *skb, int i)
{
	netmem_ref netmem = skb_frag_netmem(&skb_shinfo(skb)->frags[i]);

	// A page-pool page goes back to its pool; if the pool does not take it, the ordinary page
	// reference is dropped instead.
	if (skb->pp_recycle && napi_pp_put_page(netmem))
		return;
	put_page(netmem_to_page(netmem));
}

/* A segment chained on a fragment list keeps only its payload: one
 * reference, counted again as payload-only. */
static inline void gro_header_release(struct sk_buff *skb)
{
	skb->nohdr = 1;
	atomic_set(&skb_shinfo(skb)->dataref, 0x10001);
}

extern "C" {

/* ---- the offload list ---- */

/* Kept by priority, lowest first. */
void dev_add_offload(struct packet_offload *po)
{
	struct packet_offload *elem;

	spin_lock(&offload_lock);
	// Stops at the first strictly higher priority, so an entry goes behind its equals: adding 10
	// to 0, 10, 20 puts it just before 20. If the loop runs out, elem stands for the list head,
	// whose prev is the tail, and the entry is appended.
	list_for_each_entry(elem, &offload_base, list) {
		if (po->priority < elem->priority)
			break;
	}
	list_add_rcu(&po->list, elem->list.prev);
	spin_unlock(&offload_lock);
}

void dev_remove_offload(struct packet_offload *po)
{
	struct packet_offload *elem;

	spin_lock(&offload_lock);
	list_for_each_entry(elem, &offload_base, list) {
		if (elem == po) {
			list_del_rcu(&po->list);
			goto out;
		}
	}
	pr_warn("dev_remove_offload: %p not found\n", po);
out:
	spin_unlock(&offload_lock);
	// Waits until no reader can still see the entry, after which the caller may free it. The wait
	// can sleep, so it comes after the spinlock is released.
	synchronize_net();
}

struct packet_offload *gro_find_receive_by_type(__be16 type) { return find_offload(type, &offload_callbacks::gro_receive); }

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	return find_offload(type, &offload_callbacks::gro_complete);
}

struct packet_offload *gso_find_segment_by_type(__be16 type)
{
	return find_offload(type, &offload_callbacks::gso_segment);
}

/* ---- batching towards the receive core ---- */

void gro_normal_list(struct napi_struct *napi)
{
	if (!napi->rx_count)
		return;
	netif_receive_skb_list_internal(&napi->rx_list);
	// The head is made empty again so that the next packet starts a fresh batch, whatever the
	// receive core did with the links.
	INIT_LIST_HEAD(&napi->rx_list);
	napi->rx_count = 0;
}

/* segs is the number of wire segments the packet stands for. */
static void gro_normal_one(struct napi_struct *napi, struct sk_buff *skb, int segs)
{
	list_add_tail(&skb->list, &napi->rx_list);
	// The batch limit is measured in wire segments: a packet merged from five segments advances
	// the count by five, not by one.
	napi->rx_count += segs;
	if (napi->rx_count >= READ_ONCE(net_hotdata.gro_normal_batch))
		gro_normal_list(napi);
}

/* ---- completion and flushing ---- */

static void napi_gro_complete(struct napi_struct *napi, struct sk_buff *skb)
{
	// The caller has already unlinked the packet from its bucket, and the bucket's count is the
	// caller's to adjust.
	struct packet_offload *ptype;
	int err = -ENOENT;

	// Nothing was merged into this packet. The gso_size it was given when held must go, or later
	// layers would take it for a packet that needs segmenting.
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		goto out;
	}

	skb->encapsulation = 0;
	rcu_read_lock();
	ptype = gro_find_complete_by_type(skb->protocol);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, 0);
	rcu_read_unlock();

	// err starts as -ENOENT, so a missing callback ends here just like a failing one. The merged
	// packet is freed and never reaches the receive core.
	if (err) {
		WARN_ON(&ptype->list == &offload_base || !ptype);
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return;
	}
out:
	gro_normal_one(napi, skb, NAPI_GRO_CB(skb)->count);
}

static void __napi_gro_flush_chain(struct napi_struct *napi, u32 index, bool flush_old)
{
	struct list_head *head = &napi->gro_hash[index].list;
	struct sk_buff *skb, *p;

	/* Oldest first: the tail was held earliest. */
	list_for_each_entry_safe_reverse(skb, p, head, list) {
		// Packets nearer the head are at least as new, so the first one held in the current jiffy
		// ends the walk. The bucket still holds packets then, so its bit rightly stays set.
		if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
			return;
		skb_list_del_init(skb);
		napi_gro_complete(napi, skb);
		napi->gro_hash[index].count--;
	}

	if (!napi->gro_hash[index].count)
		__clear_bit(index, &napi->gro_bitmask);
}

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	// Works on a copy, since flushing a chain clears bits in gro_bitmask. ffs counts from 1, so
	// base starts one below zero: for 0x24 the first i is 3, giving bucket 2 and leaving 0x4; the
	// next i is 3 again, giving bucket 5.
	unsigned long bitmask = napi->gro_bitmask;
	unsigned int i, base = ~0U;

	while ((i = ffs(bitmask)) != 0) {
		bitmask >>= i;
		base += i;
		__napi_gro_flush_chain(napi, base, flush_old);
	}
}

/* ---- flow matching ---- */

static unsigned long compare_ether_header_words(const void *a, const void *b)
{
	/* 14 bytes as two overlapping 8-byte words. */
	u64 a0, b0, a1, b1;

	// The words cover bytes 0-7 and 6-13. memcpy allows any alignment, and comparing bytes 6 and 7
	// twice does no harm; the result is zero only when all 14 bytes match.
	memcpy(&a0, a, 8);
	memcpy(&b0, b, 8);
	memcpy(&a1, (const u8 *)a + 6, 8);
	memcpy(&b1, (const u8 *)b + 6, 8);
	return (a0 ^ b0) | (a1 ^ b1);
}

static void gro_list_prepare(const struct list_head *head, const struct sk_buff *skb)
{
	unsigned int maclen = skb->dev->hard_header_len;
	u32 hash = skb->hash;
	struct sk_buff *p;

	// Every held packet in the bucket gets a fresh same_flow mark, because the mark left by the
	// previous arrival means nothing for this one. Differences are gathered with OR, so a single
	// mismatch is enough to clear it.
	list_for_each_entry(p, head, list) {
		unsigned long diffs;

		if (hash != p->hash) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}

		diffs = (unsigned long)p->dev ^ (unsigned long)skb->dev;
		diffs |= p->vlan_all ^ skb->vlan_all;
		diffs |= skb_metadata_differs(p, skb);
		if (maclen == ETH_HLEN)
			diffs |= compare_ether_header_words(skb_mac_header(p), skb_mac_header(skb));
		else if (!diffs)
			diffs = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen);
		// The socket, route and connection-tracking fields are compared only when one of the two
		// packets has slow_gro set, which keeps the usual path short.
		if (!diffs && unlikely(skb->slow_gro | p->slow_gro)) {
			diffs |= p->sk != skb->sk;
			diffs |= skb_dst(p) != skb_dst(skb);
			diffs |= p->_nfct != skb->_nfct;
		}
		NAPI_GRO_CB(p)->same_flow = !diffs;
	}
}

/* Where headers are read from: the first page fragment when the packet
 * has no linear data, so nothing is copied until it is held. */
static void skb_gro_reset_offset(struct sk_buff *skb)
{
	const struct skb_shared_info *pinfo = skb_shinfo(skb);
	const skb_frag_t *frag0 = &pinfo->frags[0];

	NAPI_GRO_CB(skb)->network_offsets[0] = 0;
	NAPI_GRO_CB(skb)->data_offset = 0;
	NAPI_GRO_CB(skb)->frag0 = skb->data;
	NAPI_GRO_CB(skb)->frag0_len = skb_headlen(skb);

	if (!skb_headlen(skb) && pinfo->nr_frags && !skb_frag_is_net_iov(frag0)) {
		NAPI_GRO_CB(skb)->frag0 = skb_frag_address(frag0);
		// Capped at the free tail room, because gro_pull_from_frag0 copies these bytes there: a
		// 1448-byte fragment with 192 bytes of room offers 192.
		NAPI_GRO_CB(skb)->frag0_len = min_t(unsigned int, skb_frag_size(frag0), skb->end - skb->tail);
	}
}

void gro_pull_from_frag0(struct sk_buff *skb, int grow)
{
	struct skb_shared_info *pinfo = skb_shinfo(skb);

	// The bytes move from the first fragment to the linear area, so data_len falls while len stays
	// the same. The copy must fit the tail room.
	BUG_ON(skb->end - skb->tail < (unsigned int)grow);

	memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
	skb->data_len -= grow;
	skb->tail += grow;

	skb_frag_off_add(&pinfo->frags[0], grow);
	skb_frag_size_sub(&pinfo->frags[0], grow);

	// An emptied fragment is removed: its page reference is dropped, unless the references are
	// managed elsewhere, and the remaining fragments move down one slot.
	if (unlikely(!skb_frag_size(&pinfo->frags[0]))) {
		if (!(pinfo->flags & SKBFL_MANAGED_FRAG_REFS))
			gro_frag_unref(skb, 0);
		--pinfo->nr_frags;
		memmove(pinfo->frags, pinfo->frags + 1, pinfo->nr_frags * sizeof(pinfo->frags[0]));
	}
}

static void gro_try_pull_from_frag0(struct sk_buff *skb)
{
	// Pulls only the header bytes that are not linear yet: with an offset of 54 and 14 linear
	// bytes it pulls 40. Zero or less means the headers are already in place.
	int grow = skb_gro_offset(skb) - skb_headlen(skb);

	if (grow > 0)
		gro_pull_from_frag0(skb, grow);
}

/* The bucket is full: the oldest packet leaves to make room. */
static void gro_flush_oldest(struct napi_struct *napi, struct list_head *head)
{
	struct sk_buff *oldest = list_last_entry(head, struct sk_buff, list);

	// The bucket's count is left alone, since the packet about to be held takes the place of the
	// one that leaves.
	skb_list_del_init(oldest);
	napi_gro_complete(napi, oldest);
}

static gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	// Marks the held packets that could match, lets the protocol's callback merge or refuse, then
	// holds the packet or passes it on. The result tells the finish step of the entry point who
	// owns the packet now.
	u32 bucket = skb_get_hash_raw(skb) & (GRO_HASH_BUCKETS - 1);
	struct gro_list *gro_list = &napi->gro_hash[bucket];
	struct list_head *gro_head = &gro_list->list;
	struct packet_offload *ptype;
	__be16 type = skb->protocol;
	struct sk_buff *pp = nullptr;
	gro_result_t ret;
	int same_flow;

	if (netif_elide_gro(skb->dev))
		goto normal;

	// Must run before the callback, which relies on the same_flow marks of the held packets.
	gro_list_prepare(gro_head, skb);

	rcu_read_lock();
	ptype = gro_find_receive_by_type(type);
	if (!ptype) {
		rcu_read_unlock();
		goto normal;
	}

	skb_set_network_header(skb, skb_gro_offset(skb));
	skb_reset_mac_len(skb);
	NAPI_GRO_CB(skb)->zeroed = 0;
	// A set flush keeps the packet from being held or merged. One that already has a fragment list
	// starts with it set.
	NAPI_GRO_CB(skb)->flush = skb_has_frag_list(skb);
	NAPI_GRO_CB(skb)->count = 1;
	if (unlikely(skb_is_gso(skb))) {
		NAPI_GRO_CB(skb)->count = skb_shinfo(skb)->gso_segs;
		/* Only TCP segments the sender vouched for merge further. */
		if (!(skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) ||
		    (skb_shinfo(skb)->gso_type & SKB_GSO_DODGY))
			NAPI_GRO_CB(skb)->flush |= 1;
	}

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		NAPI_GRO_CB(skb)->csum = skb->csum;
		NAPI_GRO_CB(skb)->csum_valid = 1;
		break;
	case CHECKSUM_UNNECESSARY:
		// csum_level counts from zero: level 0 means one checksum was verified, so the count
		// becomes 1.
		NAPI_GRO_CB(skb)->csum_cnt = skb->csum_level + 1;
		break;
	}

	pp = ptype->callbacks.gro_receive(gro_head, skb);
	rcu_read_unlock();

	// The callback has taken the packet over, so its control block must not be read below this
	// point.
	if (PTR_ERR(pp) == -EINPROGRESS) {
		ret = GRO_CONSUMED;
		goto ok;
	}

	same_flow = NAPI_GRO_CB(skb)->same_flow;
	ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;

	// The callback returned a held packet that has to be finished now. It leaves before the room
	// check, so its slot is free for the new packet.
	if (pp) {
		skb_list_del_init(pp);
		napi_gro_complete(napi, pp);
		gro_list->count--;
	}

	// This is the new packet's own mark, set when a merge succeeded. Its data now belongs to a
	// held packet, so it must not be held a second time.
	if (same_flow)
		goto ok;

	if (NAPI_GRO_CB(skb)->flush)
		goto normal;

	if (unlikely(gro_list->count >= MAX_GRO_SKBS))
		gro_flush_oldest(napi, gro_head);
	else
		gro_list->count++;

	// Headers must be linear before the packet is held, since later arrivals are compared against
	// them.
	gro_try_pull_from_frag0(skb);
	NAPI_GRO_CB(skb)->age = jiffies;
	// last pointing at the packet itself means that nothing is chained on its fragment list yet;
	// the merge functions test for exactly this.
	NAPI_GRO_CB(skb)->last = skb;
	if (!skb_is_gso(skb))
		skb_shinfo(skb)->gso_size = skb_gro_len(skb);
	list_add(&skb->list, gro_head);
	ret = GRO_HELD;
ok:
	// All outcomes pass here, because completing pp may have emptied the bucket even when the new
	// packet was not held.
	if (gro_list->count)
		__set_bit(bucket, &napi->gro_bitmask);
	else
		__clear_bit(bucket, &napi->gro_bitmask);
	return ret;

normal:
	ret = GRO_NORMAL;
	gro_try_pull_from_frag0(skb);
	goto ok;
}

/* ---- driver entry points ---- */

static void skb_gro_set_napi_id(struct sk_buff *skb, struct napi_struct *napi)
{
	if (!napi_id_valid(skb->napi_id))
		skb->napi_id = napi->napi_id;
}

static gro_result_t napi_skb_finish(struct napi_struct *napi, struct sk_buff *skb, gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
		gro_normal_one(napi, skb, 1);
		break;
	case GRO_MERGED_FREE:
		// With a stolen head, the data area lives on as a page fragment of the held packet, so
		// only the sk_buff itself may be released.
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			napi_skb_free_stolen_head(skb);
		else if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
			__kfree_skb(skb);
		else
			__napi_kfree_skb(skb, SKB_CONSUMED);
		break;
	// The packet is in a bucket, chained to a held packet, or taken by the callback, so it must
	// not be touched here.
	case GRO_HELD:
	case GRO_MERGED:
	case GRO_CONSUMED:
		break;
	}
	return ret;
}

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	skb_gro_set_napi_id(skb, napi);
	skb_gro_reset_offset(skb);
	return napi_skb_finish(napi, skb, dev_gro_receive(napi, skb));
}

void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
	// A packet built from emergency memory reserves is given back instead of being kept for the
	// next frame.
	if (unlikely(skb->pfmemalloc)) {
		consume_skb(skb);
		return;
	}
	// Drops the linear bytes so that data meets tail and both can move together. After a 14-byte
	// header was pulled, the headroom is 14 too large and the reserve below moves back by 14.
	__skb_pull(skb, skb_headlen(skb));
	/* Restore the headroom napi_alloc_skb gave it. */
	skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN - (int)skb_headroom(skb));
	skb->vlan_all = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	skb->pkt_type = PACKET_HOST;
	skb->ip_summed = CHECKSUM_NONE;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb_shinfo(skb)->gso_size = 0;
	if (unlikely(skb->slow_gro)) {
		skb_orphan(skb);
		skb_ext_reset(skb);
		nf_conntrack_put(skb->_nfct);
		skb->_nfct = 0;
		skb->slow_gro = 0;
	}
	napi->skb = skb;
}

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	// The packet stays in napi->skb until napi_gro_frags takes it, so repeated calls return the
	// same one. The result is NULL when the allocation fails.
	struct sk_buff *skb = napi->skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_MAX_HEAD_ROOM);
		if (skb) {
			napi->skb = skb;
			skb_gro_set_napi_id(skb, napi);
		}
	}
	return skb;
}

static gro_result_t napi_frags_finish(struct napi_struct *napi, struct sk_buff *skb, gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		// napi_frags_skb only stepped over the Ethernet header. It is put back so that
		// eth_type_trans can parse it and set the packet type. Held packets need this too, as
		// completion sends them on without another look at the header.
		__skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL)
			gro_normal_one(napi, skb, 1);
		break;
	case GRO_MERGED_FREE:
		// Unless the head was stolen, the emptied packet is kept for the next frame instead of
		// being freed.
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			napi_skb_free_stolen_head(skb);
		else
			napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED:
	case GRO_CONSUMED:
		break;
	}
	return ret;
}

/* Takes the context's frames packet and reads its Ethernet header; NULL
 * when the frame cannot hold one (it is recycled). */
static struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	const struct ethhdr *eth;
	unsigned int hlen = sizeof(*eth);

	// From here this function owns the packet. napi_get_frags will allocate another unless
	// napi_reuse_skb puts this one back.
	napi->skb = nullptr;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);

	if (unlikely(!skb_gro_may_pull(skb, hlen))) {
		eth = (const struct ethhdr *)skb_gro_header_slow(skb, hlen, 0);
		if (unlikely(skb->len < hlen || !eth)) {
			if (net_ratelimit())
				pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
			napi_reuse_skb(napi, skb);
			return nullptr;
		}
	} else {
		eth = (const struct ethhdr *)skb->data;
		// If the frame has linear data, frag0 already points at it and nothing needs copying. In
		// either case frag0 then moves past the header, to match the pull below.
		if (NAPI_GRO_CB(skb)->frag0 != skb->data)
			gro_pull_from_frag0(skb, hlen);
		NAPI_GRO_CB(skb)->frag0 = (u8 *)NAPI_GRO_CB(skb)->frag0 + hlen;
		NAPI_GRO_CB(skb)->frag0_len -= hlen;
	}
	__skb_pull(skb, hlen);
	// The raw type field is enough to find the callbacks; napi_frags_finish sets the final
	// protocol if the packet survives.
	skb->protocol = eth->h_proto;
	return skb;
}

gro_result_t napi_gro_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);

	if (!skb)
		return GRO_CONSUMED;
	return napi_frags_finish(napi, skb, dev_gro_receive(napi, skb));
}

/* ---- merging ---- */

static bool gro_can_exceed_64k(const struct sk_buff *p, const struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->proto != 6 /* TCP */ || NAPI_GRO_CB(skb)->encap_mark || p->encapsulation)
		return false;
	if (p->protocol == htons(ETH_P_IP))
		return true;
	/* IPv6 needs room for its jumbo option in front. */
	return p->protocol == htons(ETH_P_IPV6) && skb_mac_header(p) - p->head >= 8;
}

int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb)
{
	// Adds the payload of skb to the held packet p in one of three ways: by moving its page
	// fragments, by turning its linear head into a fragment, or by chaining it whole. All refusals
	// come before the first change, so an error leaves both packets as they were.
	struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);
	unsigned int len = skb_gro_len(skb);
	unsigned int delta_truesize;
	unsigned int gro_max_size;
	unsigned int new_truesize;
	struct sk_buff *lp;
	int segs;

	/* Page-pool pages and user pages are not mixed with others. */
	if (p->pp_recycle != skb->pp_recycle || (skb_zcopy(p) && skb_shinfo(p)->destructor_arg) ||
	    (skb_zcopy(skb) && skbinfo->destructor_arg))
		return -ETOOMANYREFS;
	gro_max_size = p->protocol == htons(ETH_P_IPV6) ? READ_ONCE(p->dev->gro_max_size)
							 : READ_ONCE(p->dev->gro_ipv4_max_size);
	if (unlikely(p->len + len >= gro_max_size) || NAPI_GRO_CB(skb)->flush)
		return -E2BIG;
	if (unlikely(p->len + len > 65535) && !gro_can_exceed_64k(p, skb))
		return -E2BIG;

	segs = NAPI_GRO_CB(skb)->count;
	// New fragments go to the last packet of the chain, which is p itself while nothing has been
	// chained.
	lp = NAPI_GRO_CB(p)->last;
	pinfo = skb_shinfo(lp);

	if (headlen <= offset) {
		skb_frag_t *frag, *frag2;
		int i = skbinfo->nr_frags;
		int nr_frags = pinfo->nr_frags + i;

		// Tested before anything changes, because the chaining path needs offset and both fragment
		// counts intact.
		if (nr_frags > MAX_SKB_FRAGS)
			goto merge;

		// What remains is the header part inside the first fragment: offset 54 with 14 linear
		// bytes leaves 40 to trim. The copy below runs backwards, so frag ends on that first moved
		// fragment.
		offset -= headlen;
		pinfo->nr_frags = nr_frags;
		skbinfo->nr_frags = 0;

		frag = pinfo->frags + nr_frags;
		frag2 = skbinfo->frags + i;
		do {
			*--frag = *--frag2;
		} while (--i);

		skb_frag_off_add(frag, offset);
		skb_frag_size_sub(frag, offset);

		// The memory charge is split: skb keeps the cost of its own structure and head, and the
		// rest moves to p with the fragments.
		new_truesize = SKB_TRUESIZE(skb_end_offset(skb));
		delta_truesize = skb->truesize - new_truesize;

		skb->truesize = new_truesize;
		skb->len -= skb->data_len;
		skb->data_len = 0;

		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	} else if (skb->head_frag) {
		int nr_frags = pinfo->nr_frags;
		skb_frag_t *frag = pinfo->frags + nr_frags;
		struct page *page = virt_to_head_page(skb->head);
		unsigned int first_size = headlen - offset;
		unsigned int first_offset;

		if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
			goto merge;

		// Finds the payload's distance from the start of the head page, so that the head can be
		// described as an ordinary page fragment.
		first_offset = skb->data - (unsigned char *)page_address(page) + offset;

		pinfo->nr_frags = nr_frags + 1 + skbinfo->nr_frags;

		skb_frag_fill_page_desc(frag, page, first_offset, first_size);

		memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);

		// The head now belongs to the held packet, so only the sk_buff structure is still charged
		// to skb.
		new_truesize = SKB_DATA_ALIGN(sizeof(struct sk_buff));
		delta_truesize = skb->truesize - new_truesize;
		skb->truesize = new_truesize;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}

merge:
	/* The aggregate owns the segment's memory from now on. */
	skb->destructor = nullptr;
	skb->sk = nullptr;
	delta_truesize = skb->truesize;
	// The headers run past the linear part, so the excess is trimmed from the first fragment and
	// the pull takes the linear bytes.
	if (offset > headlen) {
		unsigned int eat = offset - headlen;

		skb_frag_off_add(&skbinfo->frags[0], eat);
		skb_frag_size_sub(&skbinfo->frags[0], eat);
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}

	__skb_pull(skb, offset);

	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	gro_header_release(skb);
	// The chained packet keeps its own lengths, so only the totals of p need to grow below.
	lp = p;

done:
	NAPI_GRO_CB(p)->count += segs;
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	// The fragments went to a chained packet, whose own lengths must grow along with the totals of
	// p.
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	skb_shinfo(p)->flags |= skbinfo->flags & SKBFL_SHARED_FRAG;
	return 0;
}

int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb)
{
	// Chains the packet whole and moves no fragments, so the count grows by one for each call.
	if (unlikely(p->len + skb->len >= 65536) || NAPI_GRO_CB(skb)->flush)
		return -E2BIG;

	if (unlikely(!pskb_may_pull(skb, skb_gro_offset(skb)))) {
		// Stops dev_gro_receive from holding a packet whose headers could not be made linear.
		NAPI_GRO_CB(skb)->flush = 1;
		return -ENOMEM;
	}

	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;

	// The headers are pulled before the totals are updated, so p grows by the payload alone.
	skb_pull(skb, skb_gro_offset(skb));

	NAPI_GRO_CB(p)->last = skb;
	NAPI_GRO_CB(p)->count++;
	p->data_len += skb->len;

	skb->destructor = nullptr;
	skb->sk = nullptr;
	p->truesize += skb->truesize;
	p->len += skb->len;
	skb_shinfo(p)->flags |= skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG;

	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}

__sum16 __skb_gro_checksum_complete(struct sk_buff *skb)
{
	__wsum wsum;
	__sum16 sum;

	// Sums from the current offset on. A result of zero means the checksum is right, and the plain
	// data sum is then stored for later checks.
	wsum = skb_checksum(skb, skb_gro_offset(skb), skb_gro_len(skb), 0);
	/* The control block holds the pseudo-header's sum. */
	sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
	if (unlikely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev, skb);
	NAPI_GRO_CB(skb)->csum = wsum;
	NAPI_GRO_CB(skb)->csum_valid = 1;
	return sum;
}

} // extern "C"
