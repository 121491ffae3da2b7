/* Receive offload: the per-packet state merging keeps in the control
 * block, and the per-protocol offload callbacks. */
#pragma once

#include <korvu/ip.h>
#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/ip.h>

struct napi_gro_cb {
	union {
		struct {
			/* The first fragment's bytes, when headers lie there. */
			void *frag0;
			unsigned int frag0_len;
		};
		struct {
			struct sk_buff *last;
			unsigned long age;
		};
	};
	/* Where the header being parsed starts, from data. */
	int data_offset;
	/* Non-zero: do not merge this packet. */
	u16 flush;
	u16 count;
	u16 proto;
	u16 pad;
	/* Cleared in one store before the protocol chain runs. */
	union {
		struct {
			u16 gro_remcsum_start;
			u8 same_flow : 1;
			u8 encap_mark : 1;
			u8 csum_valid : 1;
			u8 csum_cnt : 3;
			u8 free : 2;
			u8 is_ipv6 : 1;
			u8 is_fou : 1;
			u8 ip_fixedid : 1;
			u8 recursion_counter : 4;
			u8 is_flist : 1;
		};
		u32 zeroed;
	};
	__wsum csum;
	u16 network_offsets[2];
};
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)0)->cb), "fits the control block");

#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)

/* Nested tunnels are merged at most this deep. */
#define GRO_RECURSION_LIMIT 15

struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff *(*gro_receive)(struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
	__be16 type;
	u16 priority;
	struct offload_callbacks callbacks;
	struct list_head list;
};

/* How the caller disposes of a packet merged into another (free). */
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

/* Linear room of the packet napi_get_frags hands out. */
#define GRO_MAX_HEAD_ROOM 208

extern "C" {
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
struct packet_offload *gso_find_segment_by_type(__be16 type);
/* Driver entry points; they run inside the context's poll. */
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
gro_result_t napi_gro_frags(struct napi_struct *napi);
/* Completes held packets; with flush_old only those held before this tick. */
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
/* Hands the packets waiting on rx_list to the receive core. */
void gro_normal_list(struct napi_struct *napi);
/* Merge helpers for protocol callbacks: 0, -E2BIG, -ETOOMANYREFS or -ENOMEM. */
int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb);
int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb);
void gro_pull_from_frag0(struct sk_buff *skb, int grow);
void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb);
/* The payload's checksum in software; 0 when it is right. */
__sum16 __skb_gro_checksum_complete(struct sk_buff *skb);
}

static inline unsigned int skb_gro_offset(const struct sk_buff *skb) { return NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(const struct sk_buff *skb) { return skb->len - NAPI_GRO_CB(skb)->data_offset; }
static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += len; }

static inline bool skb_gro_may_pull(const struct sk_buff *skb, unsigned int hlen)
{
	return likely(hlen <= NAPI_GRO_CB(skb)->frag0_len);
}

static inline void *skb_gro_header_fast(const struct sk_buff *skb, unsigned int offset)
{
	return (u8 *)NAPI_GRO_CB(skb)->frag0 + offset;
}

static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	if (!pskb_may_pull(skb, hlen))
		return nullptr;
	return skb->data + offset;
}

/* The header at offset, hlen bytes from data: through frag0 when that
 * covers it, else pulled into the linear part. */
static inline void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	void *ptr = skb_gro_header_fast(skb, offset);

	if (!NAPI_GRO_CB(skb)->frag0 || !skb_gro_may_pull(skb, hlen))
		ptr = skb_gro_header_slow(skb, hlen, offset);
	return ptr;
}

static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum = ~csum_partial(start, len, ~NAPI_GRO_CB(skb)->csum);
}

static inline int gro_recursion_inc_test(struct sk_buff *skb)
{
	return ++NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT;
}

typedef struct sk_buff *(*gro_receive_t)(struct list_head *, struct sk_buff *);
static inline struct sk_buff *call_gro_receive(gro_receive_t cb, struct list_head *head, struct sk_buff *skb)
{
	if (unlikely(gro_recursion_inc_test(skb))) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	return cb(head, skb);
}

/* The same for a socket's own merge handler (a tunnel's). */
typedef struct sk_buff *(*gro_receive_sk_t)(struct sock *, struct list_head *, struct sk_buff *);
static inline struct sk_buff *call_gro_receive_sk(gro_receive_sk_t cb, struct sock *sk, struct list_head *head,
						  struct sk_buff *skb)
{
	if (unlikely(gro_recursion_inc_test(skb))) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	return cb(sk, head, skb);
}

/* The network header the current layer belongs to: the inner one once a
 * tunnel header was passed. */
static inline int skb_gro_receive_network_offset(const struct sk_buff *skb)
{
	return NAPI_GRO_CB(skb)->network_offsets[NAPI_GRO_CB(skb)->encap_mark];
}

static inline void *skb_gro_network_header(const struct sk_buff *skb)
{
	if (skb_gro_may_pull(skb, skb_gro_offset(skb)))
		return (u8 *)NAPI_GRO_CB(skb)->frag0 + skb_gro_receive_network_offset(skb);
	return skb->data + skb_gro_receive_network_offset(skb);
}

/* Checksums of merged packets: a level the device vouched for is used up
 * by the first protocol that would check it; otherwise a good check
 * raises the buffer's unnecessary level so the stack trusts it. */
static inline bool skb_at_gro_remcsum_start(const struct sk_buff *skb)
{
	return NAPI_GRO_CB(skb)->gro_remcsum_start == skb_gro_offset(skb);
}

static inline bool skb_gro_checksum_validate_needed(const struct sk_buff *skb, bool zero_okay, __sum16 check)
{
	return (skb->ip_summed != CHECKSUM_PARTIAL || skb_checksum_start_offset(skb) < (int)skb_gro_offset(skb)) &&
	       !skb_at_gro_remcsum_start(skb) && NAPI_GRO_CB(skb)->csum_cnt == 0 && (!zero_okay || check);
}

static inline __sum16 skb_gro_checksum_validate_complete(struct sk_buff *skb, __wsum psum)
{
	if (NAPI_GRO_CB(skb)->csum_valid && !csum_fold(csum_add(psum, NAPI_GRO_CB(skb)->csum)))
		return 0;
	NAPI_GRO_CB(skb)->csum = psum;
	return __skb_gro_checksum_complete(skb);
}

static inline void __skb_incr_checksum_unnecessary(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		if (skb->csum_level < SKB_MAX_CSUM_LEVEL)
			skb->csum_level++;
	} else if (skb->ip_summed == CHECKSUM_NONE) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb->csum_level = 0;
	}
}

static inline void skb_gro_incr_csum_unnecessary(struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->csum_cnt > 0)
		NAPI_GRO_CB(skb)->csum_cnt--;
	else
		__skb_incr_checksum_unnecessary(skb);
}

/* 0 when the transport checksum (pseudo-header sum psum) is good. */
static inline __sum16 skb_gro_checksum_validate(struct sk_buff *skb, bool zero_okay, __sum16 check, __wsum psum)
{
	__sum16 ret = 0;

	if (skb_gro_checksum_validate_needed(skb, zero_okay, check))
		ret = skb_gro_checksum_validate_complete(skb, psum);
	if (!ret)
		skb_gro_incr_csum_unnecessary(skb);
	return ret;
}

static inline __wsum inet_gro_compute_pseudo(const struct sk_buff *skb, int proto)
{
	const struct iphdr *iph = (const struct iphdr *)skb_gro_network_header(skb);

	return csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), (u8)proto, 0);
}

/* Network-header rules for merging the packet whose transport header is
 * th into the held packet p (transport header th2): IPv6 keeps traffic
 * class and hop limit; IPv4 keeps TTL, TOS and DF, and its
 * identifications either count up by one per merged packet or, for a DF
 * flow, stay fixed from the second packet on. */
static inline int ipv6_gro_flush(const u8 *nh, const u8 *nh2)
{
	/* The traffic class straddles the first two bytes; byte 7 is the hop limit. */
	const u32 w = ((u32)nh[0] << 24 | (u32)nh[1] << 16) ^ ((u32)nh2[0] << 24 | (u32)nh2[1] << 16);

	return (w & 0x0FF00000u) || nh[7] != nh2[7];
}

static inline int inet_gro_flush(const struct iphdr *iph, const struct iphdr *iph2, struct sk_buff *p, bool outer)
{
	/* The identification above the flags and fragment offset. */
	const u32 id = (u32)ntohs(iph->id) << 16 | ntohs(iph->frag_off);
	const u32 id2 = (u32)ntohs(iph2->id) << 16 | ntohs(iph2->frag_off);
	const u16 ipid_offset = (u16)((id >> 16) - (id2 >> 16));
	const u16 count = NAPI_GRO_CB(p)->count;
	const u32 df = id & IP_DF; /* the flags word is the low half */
	int flush;

	flush = (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) | (int)(df ^ (id2 & IP_DF));
	if (flush | (outer && df))
		return flush;

	if (count == 1 && df && !ipid_offset)
		NAPI_GRO_CB(p)->ip_fixedid = 1;
	return ipid_offset ^ (count * !NAPI_GRO_CB(p)->ip_fixedid);
}

/* The family test on the network headers dist bytes before th and th2. */
static inline int gro_network_flush(const void *th, const void *th2, struct sk_buff *p, int dist, bool outer)
{
	const u8 *nh = (const u8 *)th - dist;
	const u8 *nh2 = (const u8 *)th2 - dist;

	if ((nh[0] >> 4) == 6)
		return ipv6_gro_flush(nh, nh2);
	return inet_gro_flush((const struct iphdr *)nh, (const struct iphdr *)nh2, p, outer);
}

static inline int __gro_receive_network_flush(const void *th, const void *th2, struct sk_buff *p)
{
	const int off = skb_transport_offset(p);
	const bool encap_mark = NAPI_GRO_CB(p)->encap_mark;
	int flush;

	flush = gro_network_flush(th, th2, p, off - NAPI_GRO_CB(p)->network_offsets[0], encap_mark);
	if (encap_mark)
		flush |= gro_network_flush(th, th2, p, off - NAPI_GRO_CB(p)->network_offsets[1], false);
	return flush;
}
