/* Receive offload: the per-packet state merging keeps in the control
 * block, and the per-protocol offload callbacks. */
#pragma once

#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>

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
