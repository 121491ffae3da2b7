/* Packet buffers.
 *
 * An sk_buff is one packet (or one piece of a byte stream) on its way
 * through the stack. The record describes a data area: `head` points at
 * `end` bytes of room followed by the shared-information block, and the
 * packet's linear bytes run from `data` to head + tail. Further bytes lie in
 * page fragments of the shared information and in the buffers chained on
 * its frag list; `len` counts all of them, `data_len` those outside the
 * linear part. Clones share one data area: `users` counts references to the
 * record, `dataref` (in the shared information) references to the area.
 *
 * The invariant head <= data <= head + tail <= head + end holds at every
 * step: putting past the end or pushing before the head stops the kernel.
 *
 * A packet queue (sk_buff_head) links buffers through their own next and
 * prev under the queue's lock, taken with interrupts disabled so that
 * queues may be fed from any context.
 */
#pragma once

#include <arch/checksum.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/gfp_types.h>
#include <korvu/ktime.h>
#include <korvu/list.h>
#include <uapi/korvu/if_packet.h>
#include <korvu/llist.h>
#include <korvu/mm_types.h>
#include <korvu/rbtree.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/timekeeping.h>

/* Defines the packet buffer with its shared block and queue head, and the inline operations that
   size, edit, share, queue and checksum packets. Most helpers only do arithmetic on offsets or
   flags; those that may need memory, such as pskb_may_pull or skb_cow, handle the common case
   inline and call out of line for the rest. Such a call can replace the data area, so pointers
   into headers must then be taken again. Names starting with two underscores often skip a check or
   a lock that the caller must supply. Reference-holding words carry tag bits in their low end,
   which the accessors strip. */
struct sock;
struct rps_sock_flow_table;
struct net_device;
struct page;
struct page_pool;
struct pipe_inode_info;
struct iov_iter;
struct msghdr;
struct napi_struct;
struct scatterlist;
struct ts_config;
struct ubuf_info;
struct user_struct;
struct kmem_cache;
struct bpf_prog;
struct net;

/* ---- drop reasons ---- */

/* Every freed packet is consumed (SKB_CONSUMED) or dropped with one of
 * these; the list is the name table's order. */
#define DEFINE_DROP_REASON(FN, FNe)                                                                    \
	FN(NOT_SPECIFIED) FN(NO_SOCKET) FN(SOCKET_CLOSE) FN(SOCKET_FILTER) FN(SOCKET_RCVBUFF)          \
	FN(UNIX_SKIP_OOB) FN(PKT_TOO_SMALL) FN(TCP_CSUM) FN(UDP_CSUM) FN(NETFILTER_DROP)               \
	FN(OTHERHOST) FN(IP_CSUM) FN(IP_INHDR) FN(IP_RPFILTER) FN(UNICAST_IN_L2_MULTICAST)            \
	FN(XFRM_POLICY) FN(IP_NOPROTO) FN(PROTO_MEM) FN(TCP_AUTH_HDR) FN(TCP_MD5NOTFOUND)             \
	FN(TCP_MD5UNEXPECTED) FN(TCP_MD5FAILURE) FN(TCP_AONOTFOUND) FN(TCP_AOUNEXPECTED)              \
	FN(TCP_AOKEYNOTFOUND) FN(TCP_AOFAILURE) FN(SOCKET_BACKLOG) FN(TCP_FLAGS)                      \
	FN(TCP_ABORT_ON_DATA) FN(TCP_ZEROWINDOW) FN(TCP_OLD_DATA) FN(TCP_OVERWINDOW) FN(TCP_OFOMERGE) \
	FN(TCP_RFC7323_PAWS) FN(TCP_OLD_SEQUENCE) FN(TCP_INVALID_SEQUENCE)                            \
	FN(TCP_INVALID_ACK_SEQUENCE) FN(TCP_RESET) FN(TCP_INVALID_SYN) FN(TCP_CLOSE)                  \
	FN(TCP_FASTOPEN) FN(TCP_OLD_ACK) FN(TCP_TOO_OLD_ACK) FN(TCP_ACK_UNSENT_DATA)                  \
	FN(TCP_OFO_QUEUE_PRUNE) FN(TCP_OFO_DROP) FN(IP_OUTNOROUTES) FN(BPF_CGROUP_EGRESS)             \
	FN(IPV6DISABLED) FN(NEIGH_CREATEFAIL) FN(NEIGH_FAILED) FN(NEIGH_QUEUEFULL) FN(NEIGH_DEAD)     \
	FN(TC_EGRESS) FN(SECURITY_HOOK) FN(QDISC_DROP) FN(CPU_BACKLOG) FN(XDP) FN(TC_INGRESS)         \
	FN(UNHANDLED_PROTO) FN(SKB_CSUM) FN(SKB_GSO_SEG) FN(SKB_UCOPY_FAULT) FN(DEV_HDR)              \
	FN(DEV_READY) FN(FULL_RING) FN(NOMEM) FN(HDR_TRUNC) FN(TAP_FILTER) FN(TAP_TXFILTER)           \
	FN(ICMP_CSUM) FN(INVALID_PROTO) FN(IP_INADDRERRORS) FN(IP_INNOROUTES) FN(PKT_TOO_BIG)         \
	FN(DUP_FRAG) FN(FRAG_REASM_TIMEOUT) FN(FRAG_TOO_FAR) FN(TCP_MINTTL) FN(IPV6_BAD_EXTHDR)       \
	FN(IPV6_NDISC_FRAG) FN(IPV6_NDISC_HOP_LIMIT) FN(IPV6_NDISC_BAD_CODE)                          \
	FN(IPV6_NDISC_BAD_OPTIONS) FN(IPV6_NDISC_NS_OTHERHOST) FN(QUEUE_PURGE) FN(TC_COOKIE_ERROR)    \
	FN(PACKET_SOCK_ERROR) FN(TC_CHAIN_NOTFOUND) FN(TC_RECLASSIFY_LOOP) FN(VXLAN_INVALID_HDR)      \
	FN(VXLAN_VNI_NOT_FOUND) FN(MAC_INVALID_SOURCE) FN(VXLAN_ENTRY_EXISTS) FN(NO_TX_TARGET)        \
	FN(IP_TUNNEL_ECN) FN(TUNNEL_TXINFO) FNe(LOCAL_MAC)

/* Zero means the packet was not dropped and 1 that it was used up normally, so real reasons start
   at 2. The list expands to 98 names, numbered 2 to 99, which puts the end marker at 100. */
enum skb_drop_reason {
	SKB_NOT_DROPPED_YET = 0,
	SKB_CONSUMED,
/* Expands each list entry into one enumerator, so XDP becomes SKB_DROP_REASON_XDP. The list's last
   entry goes through its second parameter, which lets other expansions treat it differently; here
   both are the same. */
#define __SKB_DROP_ENUM(x) SKB_DROP_REASON_##x,
	DEFINE_DROP_REASON(__SKB_DROP_ENUM, __SKB_DROP_ENUM)
#undef __SKB_DROP_ENUM
	SKB_DROP_REASON_MAX,
	/* The upper 16 bits of a reason select a subsystem. Core reasons are all below 100, so theirs
	   are zero, which matches SKB_DROP_REASON_SUBSYS_CORE. */
	SKB_DROP_REASON_SUBSYS_MASK = 0xffff0000,
};
static_assert(SKB_DROP_REASON_NOT_SPECIFIED == 2);
/* Adding or removing a reason changes this count on purpose: the build stops until the number here
   is updated as well. */
static_assert(SKB_DROP_REASON_MAX == 100);

enum skb_drop_reason_subsys {
	SKB_DROP_REASON_SUBSYS_CORE,
	SKB_DROP_REASON_SUBSYS_MAC80211_UNUSABLE,
	SKB_DROP_REASON_SUBSYS_MAC80211_MONITOR,
	SKB_DROP_REASON_SUBSYS_OPENVSWITCH,
	/* Sizes the table of per-subsystem lists, so a new subsystem must be added above it. */
	SKB_DROP_REASON_SUBSYS_NUM
};

/* The array carries no end mark of its own; n_reasons is the bound to check before a reason number
   is used as an index. */
struct drop_reason_list {
	const char *const *reasons;
	size_t n_reasons;
};

/* ---- checksum state, packet types, segmentation and time-stamp flags ---- */

#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
/* With COMPLETE, csum holds a running sum over the packet's bytes, and whoever pulls or pushes
   bytes must keep it in step through skb_postpull_rcsum and skb_postpush_rcsum. */
#define CHECKSUM_COMPLETE 2
/* With PARTIAL, the same storage holds csum_start and csum_offset instead of a sum, so csum must
   not be read as one. It is also the largest value the two-bit ip_summed can hold. */
#define CHECKSUM_PARTIAL 3
/* The largest value that fits the two-bit csum_level field. */
#define SKB_MAX_CSUM_LEVEL 3

/* Packet types 0-5 (PACKET_HOST ... PACKET_LOOPBACK) are those packet
 * sockets report: uapi/korvu/if_packet.h. */
#define PACKET_USER 6
/* Fills the three-bit pkt_type to its limit of 7; a further packet type would need a wider field. */
#define PACKET_KERNEL 7

enum skb_tstamp_type {
	SKB_CLOCK_REALTIME,
	SKB_CLOCK_MONOTONIC,
	SKB_CLOCK_TAI,
};

/* Independent bits that may be combined. They reach bit 18, so they need the 32-bit gso_type and
   would be cut off in a 16-bit field. */
enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_DODGY = 1 << 1,
	SKB_GSO_TCP_ECN = 1 << 2,
	SKB_GSO_TCP_FIXEDID = 1 << 3,
	SKB_GSO_TCPV6 = 1 << 4,
	SKB_GSO_FCOE = 1 << 5,
	SKB_GSO_GRE = 1 << 6,
	SKB_GSO_GRE_CSUM = 1 << 7,
	SKB_GSO_IPXIP4 = 1 << 8,
	SKB_GSO_IPXIP6 = 1 << 9,
	SKB_GSO_UDP_TUNNEL = 1 << 10,
	SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
	SKB_GSO_PARTIAL = 1 << 12,
	SKB_GSO_TUNNEL_REMCSUM = 1 << 13,
	SKB_GSO_SCTP = 1 << 14,
	SKB_GSO_ESP = 1 << 15,
	SKB_GSO_UDP = 1 << 16,
	SKB_GSO_UDP_L4 = 1 << 17,
	SKB_GSO_FRAGLIST = 1 << 18,
};

/* tx_flags of the shared information. */
enum {
	SKBTX_HW_TSTAMP = 1 << 0,
	SKBTX_SW_TSTAMP = 1 << 1,
	SKBTX_IN_PROGRESS = 1 << 2,
	SKBTX_HW_TSTAMP_USE_CYCLES = 1 << 3,
	SKBTX_WIFI_STATUS = 1 << 4,
	SKBTX_HW_TSTAMP_NETDEV = 1 << 5,
	SKBTX_SCHED_TSTAMP = 1 << 6,
};

/* flags of the shared information. */
enum {
	/* Kept in the 8-bit flags field. ZEROCOPY_ENABLE is the bit that makes skb_zcopy treat
	   destructor_arg as a completion. */
	SKBFL_ZEROCOPY_ENABLE = 1 << 0,
	SKBFL_SHARED_FRAG = 1 << 1,
	SKBFL_PURE_ZEROCOPY = 1 << 2,
	SKBFL_DONT_ORPHAN = 1 << 3,
	SKBFL_MANAGED_FRAG_REFS = 1 << 4,
};
#define SKBFL_ZEROCOPY_FRAG (SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG)
/* Covers all five flags above, 0x1f, so one mask can clear or test the whole zero-copy state. */
#define SKBFL_ALL_ZEROCOPY                                                                             \
	(SKBFL_ZEROCOPY_FRAG | SKBFL_PURE_ZEROCOPY | SKBFL_DONT_ORPHAN | SKBFL_MANAGED_FRAG_REFS)

/* Fast-clone states. */
enum {
	/* Stored in the two-bit fclone field of the buffer. */
	SKB_FCLONE_UNAVAILABLE,
	SKB_FCLONE_ORIG,
	SKB_FCLONE_CLONE,
};

/* Flags of __alloc_skb. */
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02
#define SKB_ALLOC_NAPI 0x04

/* ---- sizes ---- */

#define MAX_SKB_FRAGS 17
#define SMP_CACHE_BYTES 64
/* Rounds up to a multiple of 64: 1 and 64 both give 64, and 65 gives 128. The mask trick works
   because the line size is a power of two. */
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
#define SKB_SHINFO_SIZE SKB_DATA_ALIGN(sizeof(struct skb_shared_info))
/* The data bytes left in a block of x bytes once the shared information has its place at the end:
   4096 leaves 3776. */
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_SIZE)
/* The block size needed for x data bytes. The data part is rounded first, so that the shared
   information after it starts on a cache line: 100 becomes 128 + 320 = 448. */
#define SKB_HEAD_ALIGN(x) (SKB_DATA_ALIGN(x) + SKB_SHINFO_SIZE)
/* The memory to charge for a buffer with x data bytes: x + 256 for the record + 320 for the shared
   information, so 1000 is charged as 1576. x itself is not rounded. */
#define SKB_TRUESIZE(x) ((x) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_SHINFO_SIZE)
#define SKB_SMALL_HEAD_SIZE 640
/* 640 - 320 leaves 320 bytes for headers in a small head. */
#define SKB_SMALL_HEAD_HEADROOM (SKB_SMALL_HEAD_SIZE - SKB_SHINFO_SIZE)
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0
#define SKB_FRAG_PAGE_ORDER 3
#define GRO_MAX_HEAD 3776

/* Cheap consistency checks of the test builds. */
#ifdef CONFIG_DEBUG_VM
#define DEBUG_NET_WARN_ON_ONCE(cond) ((void)WARN_ON_ONCE(cond))
#else
/* sizeof checks that the condition compiles but does not evaluate it, so a condition must not have
   side effects that the code relies on. */
#define DEBUG_NET_WARN_ON_ONCE(cond) ((void)sizeof(cond))
#endif

/* Header offsets are 16-bit distances from head; this value means unset. */
#define SKB_HDR_UNSET 0xffff

/* ---- records ---- */

/* A fragment's memory: a page, or with bit 0 set a device-memory slot. */
typedef unsigned long netmem_ref;
/* Page records are aligned, which leaves bit 0 of a page's address free to serve as this mark. */
#define NET_IOV 0x01UL

/* Takes 16 bytes. The offset is counted from the start of the page named by netmem and may exceed
   a page when that page heads a larger block, which is why skb_frag_foreach_page exists. */
typedef struct skb_frag {
	netmem_ref netmem;
	unsigned int len;
	unsigned int offset;
} skb_frag_t;

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
};

struct skb_shared_info {
	__u8 flags;
	__u8 meta_len;
	/* The number of entries of frags in use, counted from 0 and at most MAX_SKB_FRAGS. Entries
	   past it hold nothing meaningful. */
	__u8 nr_frags;
	__u8 tx_flags;
	/* Zero means the packet is not to be segmented; skb_is_gso tests nothing else. */
	unsigned short gso_size;
	unsigned short gso_segs;
	/* The first of further buffers chained through their next pointers and ended by a null one.
	   Their bytes count in the len and data_len of the buffer that owns this block. */
	struct sk_buff *frag_list;
	/* The two share storage, so a buffer can carry a hardware time stamp or the other metadata,
	   but not both. */
	union {
		struct skb_shared_hwtstamps hwtstamps;
		u64 xsk_meta;
	};
	unsigned int gso_type;
	u32 tskey;
	atomic_t dataref;
	unsigned int xdp_frags_size;
	/* Read as a ubuf_info while SKBFL_ZEROCOPY_ENABLE is set. Bit 0 of the value is a tag, tested
	   by skb_zcopy_is_nouarg. */
	void *destructor_arg;
	/* The fixed fields take 48 bytes and the 17 fragments 272, which gives the 320 asserted below.
	   Being last, the array lets a copy stop after the entries in use. */
	skb_frag_t frags[MAX_SKB_FRAGS];
};
static_assert(sizeof(struct skb_shared_info) == 320);

/* Bytes of the shared information up to and including n fragments. */
static inline size_t skb_shinfo_size_upto(unsigned int n)
{
	/* The fixed part is 48 bytes, so 3 fragments need 48 + 3 * 16 = 96. A copy of this size leaves
	   out the unused entries; n must not exceed MAX_SKB_FRAGS. */
	return offsetof(struct skb_shared_info, frags) + n * sizeof(skb_frag_t);
}

/* dataref: the low half counts references to the whole area, the high half
 * those that cover the payload only. */
#define SKB_DATAREF_SHIFT 16
/* The mask is 0xffff. A dataref of 0x00010002 stands for two holders of the area, one of which
   uses the payload only. */
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

/* The two link pointers on their own, in the same order as at the start of sk_buff and
   sk_buff_head. The insert code casts either of those to this type when a neighbour may be the
   queue head itself. */
struct sk_buff_list {
	struct sk_buff *next;
	struct sk_buff *prev;
};

/* A circular list in which the head stands in for a buffer: its links come first, just as in
   sk_buff, so a cast head can be the neighbour of a real buffer. Moving the links would break each
   queue helper below. */
struct sk_buff_head {
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
		};
		struct sk_buff_list list;
	};
	/* Kept by the link and unlink helpers and not derived from the list, so code that relinks
	   buffers by hand must correct it too. */
	__u32 qlen;
	spinlock_t lock;
};

/* Offsets from head, not pointers: they stay right when the data area is moved to a new block and
   take 4 bytes instead of 8. */
typedef unsigned int sk_buff_data_t;

/* The header metadata, copied as one block by header copies. */
#define SKB_HEADERS_FIELDS                                                                             \
	__u8 pkt_type : 3;                                                                             \
	__u8 ignore_df : 1;                                                                            \
	__u8 dst_pending_confirm : 1;                                                                  \
	__u8 ip_summed : 2;                                                                            \
	__u8 ooo_okay : 1;                                                                             \
	__u8 tstamp_type : 2;                                                                          \
	__u8 tc_at_ingress : 1;                                                                        \
	__u8 tc_skip_classify : 1;                                                                     \
	__u8 remcsum_offload : 1;                                                                      \
	__u8 csum_complete_sw : 1;                                                                     \
	__u8 csum_level : 2;                                                                           \
	__u8 inner_protocol_type : 1;                                                                  \
	__u8 l4_hash : 1;                                                                              \
	__u8 sw_hash : 1;                                                                              \
	__u8 no_fcs : 1;                                                                               \
	__u8 encapsulation : 1;                                                                        \
	__u8 encap_hdr_csum : 1;                                                                       \
	__u8 csum_valid : 1;                                                                           \
	__u8 ndisc_nodetype : 2;                                                                       \
	__u8 ipvs_property : 1;                                                                        \
	__u8 nf_trace : 1;                                                                             \
	__u8 redirected : 1;                                                                           \
	__u8 from_ingress : 1;                                                                         \
	__u8 nf_skip_egress : 1;                                                                       \
	__u8 decrypted : 1;                                                                            \
	__u8 slow_gro : 1;                                                                             \
	__u8 csum_not_inet : 1;                                                                        \
	__u8 unreadable : 1;                                                                           \
	__u8 tc_depth : 2;                                                                             \
	__u16 tc_index;                                                                                \
	u16 alloc_cpu;                                                                                 \
	union {                                                                                        \
		__wsum csum;                                                                           \
		struct {                                                                               \
			__u16 csum_start;                                                              \
			__u16 csum_offset;                                                             \
		};                                                                                     \
	};                                                                                             \
	__u32 priority;                                                                                \
	int skb_iif;                                                                                   \
	__u32 hash;                                                                                    \
	union {                                                                                        \
		u32 vlan_all;                                                                          \
		struct {                                                                               \
			__be16 vlan_proto;                                                             \
			__u16 vlan_tci;                                                                \
		};                                                                                     \
	};                                                                                             \
	union {                                                                                        \
		unsigned int napi_id;                                                                  \
		unsigned int sender_cpu;                                                               \
	};                                                                                             \
	__u32 secmark;                                                                                 \
	union {                                                                                        \
		__u32 mark;                                                                            \
		__u32 reserved_tailroom;                                                               \
	};                                                                                             \
	union {                                                                                        \
		__be16 inner_protocol;                                                                 \
		__u8 inner_ipproto;                                                                    \
	};                                                                                             \
	__u16 inner_transport_header;                                                                  \
	__u16 inner_network_header;                                                                    \
	__u16 inner_mac_header;                                                                        \
	__be16 protocol;                                                                               \
	__u16 transport_header;                                                                        \
	__u16 network_header;                                                                          \
	__u16 mac_header;

struct sk_buff {
	/* A buffer sits in one kind of container at a time. Linking it through rbnode, list or ll_node
	   overwrites the storage of next and prev, and dev shares this union as well, so it may have
	   to be set again afterwards. */
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
			union {
				struct net_device *dev;
				unsigned long dev_scratch;
			};
		};
		struct rb_node rbnode;
		struct list_head list;
		struct llist_node ll_node;
	};
	struct sock *sk;
	union {
		ktime_t tstamp;
		u64 skb_mstamp_ns;
	};
	/* Private to the layer that holds the buffer. */
	char cb[48] __aligned(8);
	/* While a buffer is linked through tcp_tsorted_anchor, the route word and the destructor are
	   overwritten by list pointers, so skb_dst and skb_orphan must not be used on it until both
	   have been reset. */
	union {
		struct {
			unsigned long _skb_refdst;
			void (*destructor)(struct sk_buff *skb);
		};
		struct list_head tcp_tsorted_anchor;
		unsigned long _sk_redir;
	};
	/* A pointer with state in its low three bits; NFCT_PTRMASK strips them to give the address. */
	unsigned long _nfct;
	/* Counts linear and non-linear bytes together, so the linear length is len - data_len. Code
	   that adds bytes to fragments must raise both fields, or skb_headlen goes wrong. */
	unsigned int len;
	unsigned int data_len;
	__u16 mac_len;
	__u16 hdr_len;
	__u16 queue_mapping;
	/* Says that the data area may be shared. It can stay set after the other holders are gone, so
	   skb_cloned also reads dataref. */
	__u8 cloned : 1;
	__u8 nohdr : 1;
	__u8 fclone : 2;
	__u8 peeked : 1;
	__u8 head_frag : 1;
	__u8 pfmemalloc : 1;
	__u8 pp_recycle : 1;
	/* One bit for each skb_ext_id. The extensions pointer may be used only while this byte is
	   non-zero. */
	__u8 active_extensions;
	/* The same fields twice over one piece of storage: the unnamed copy allows skb->mark, the
	   named one lets the block be handled as a unit. Both come from one macro, so their layouts
	   cannot drift apart. */
	union {
		struct {
			SKB_HEADERS_FIELDS
		};
		struct {
			SKB_HEADERS_FIELDS
		} headers;
	};
	/* Everything above is cleared by the allocators; the rest is always
	 * written by the set-up itself. */
	sk_buff_data_t tail;
	/* The end of the data room and at the same time the place of the shared information, so
	   changing it alone would make skb_shinfo point at the wrong bytes. */
	sk_buff_data_t end;
	unsigned char *head;
	unsigned char *data;
	/* The memory charged for the packet, which exceeds len because it covers the records and
	   unused room. */
	unsigned int truesize;
	refcount_t users;
	/* Lies outside the cleared part, so it may hold a stale value; the helpers test
	   active_extensions before following it. */
	struct skb_ext *extensions;
};
/* Pins the rounded size of the record, which is part of what SKB_TRUESIZE charges for each packet.
   A field that pushes the record past 256 bytes stops the build here. */
static_assert(SKB_DATA_ALIGN(sizeof(struct sk_buff)) == 256);

/* Two buffer records in one block with a count for the pair, so a clone of the first can use the
   second without a separate allocation. The block can go only when neither record is in use. */
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	refcount_t fclone_ref;
};

/* The record at the end of every buffer's control block that a receive
 * queue fills: the socket's drop count at queueing time. */
struct sock_skb_cb {
	u32 dropcount;
};
/* Puts the drop count in the last 4 bytes of cb, at 48 - 4 = 44. A layer that fills its own
   control block while the buffer is on a receive queue must stay below byte 44. */
#define SOCK_SKB_CB_OFFSET (sizeof(((struct sk_buff *)0)->cb) - sizeof(struct sock_skb_cb))
#define SOCK_SKB_CB(skb) ((struct sock_skb_cb *)((skb)->cb + SOCK_SKB_CB_OFFSET))

/* ---- extensions ---- */

enum skb_ext_id {
	/* Each id is both a bit in the 8-bit active_extensions and an index into offset, so there is
	   room for eight at most. A new id also needs an entry in skb_ext_type_len. */
	SKB_EXT_BRIDGE_NF,
	SKB_EXT_SEC_PATH,
	SKB_EXT_MPTCP,
	SKB_EXT_NUM,
};

/* One record serves several buffers through refcnt, so a holder must not write to it while others
   share it. Each buffer's own active_extensions says which parts it uses. */
struct skb_ext {
	refcount_t refcnt;
	/* Distances from the start of this record in units of 8 bytes, which lets one byte reach 255 *
	   8 = 2040. */
	u8 offset[SKB_EXT_NUM];
	u8 chunks;
	char data[] __aligned(8);
};
#define SKB_EXT_ALIGN_SHIFT 3
#define SKB_EXT_CACHE_SIZE 160

/* An IPsec security path: states, each holding a reference. */
struct xfrm_state;
#define XFRM_MAX_DEPTH 6
struct sec_path {
	int len;
	int olen;
	int verified_cnt;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
};

/* ---- sequential reading ---- */

struct skb_seq_state {
	__u32 lower_offset;
	__u32 upper_offset;
	__u32 frag_idx;
	__u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	__u8 *frag_data;
	__u32 frag_off;
};

/* ---- inline helpers ---- */

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	/* Worked out from head and end at each call. A pointer obtained here goes stale once the data
	   area is replaced, for example by pskb_expand_head, and must then be fetched again. */
	return (struct skb_shared_info *)(skb->head + skb->end);
}
static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb) { return &skb_shinfo(skb)->hwtstamps; }

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->head + skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return skb->end; }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->head + skb->tail; }
/* Makes the linear part empty by moving tail to data, but leaves len as it was; __skb_set_length
   changes the two together. */
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data - skb->head; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
	skb_reset_tail_pointer(skb);
	skb->tail += offset;
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return skb->data - skb->head; }
static inline int skb_tailroom(const struct sk_buff *skb)
{
	/* A buffer with fragments reports no room even when end lies beyond tail: bytes added at tail
	   would land in the middle of the packet, before the fragment bytes. */
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}
static inline int skb_availroom(const struct sk_buff *skb)
{
	if (skb_is_nonlinear(skb))
		return 0;
	/* With end at 1024, tail at 200 and 24 bytes held back, 800 are available. The held-back
	   amount shares storage with mark, so this is meaningful only while the buffer does not carry
	   a mark there. */
	return skb->end - skb->tail - skb->reserved_tailroom;
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	/* Moves data and tail together, so len stays 0 and the skipped bytes become headroom for later
	   pushes. It belongs on a fresh, empty buffer: with bytes already in it, the window would
	   slide off them. There is no check against end. */
	skb->data += len;
	skb->tail += len;
}

/* A packet the stack segments (or lets the device segment) on its way out. */
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline void skb_frag_list_init(struct sk_buff *skb) { skb_shinfo(skb)->frag_list = nullptr; }
/* Reads iter->next after the loop body, so the body must not free or relink the current member. */
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

/* Bytes of the frag-list members. */
static inline unsigned int skb_frag_list_len(const struct sk_buff *skb)
{
	unsigned int len = 0;
	/* Adds up the members' len, which already includes their own fragments. The buffer's own
	   linear bytes and page fragments are left out. */
	for (const struct sk_buff *it = skb_shinfo(skb)->frag_list; it; it = it->next)
		len += it->len;
	return len;
}

static inline bool skb_frags_readable(const struct sk_buff *skb) { return !skb->unreadable; }

static inline bool netmem_is_net_iov(netmem_ref netmem) { return netmem & NET_IOV; }
/* A plain cast, right only when bit 0 is clear; on a device-memory slot it would give an odd,
   unusable address. skb_frag_page makes that test first. */
static inline struct page *netmem_to_page(netmem_ref netmem) { return (struct page *)netmem; }
static inline netmem_ref page_to_netmem(struct page *page) { return (netmem_ref)page; }

static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->len; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->len = size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->len += delta; }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->len -= delta; }
static inline unsigned int skb_frag_off(const skb_frag_t *frag) { return frag->offset; }
static inline void skb_frag_off_set(skb_frag_t *frag, unsigned int offset) { frag->offset = offset; }
static inline void skb_frag_off_add(skb_frag_t *frag, int delta) { frag->offset += delta; }
static inline netmem_ref skb_frag_netmem(const skb_frag_t *frag) { return frag->netmem; }
static inline bool skb_frag_is_net_iov(const skb_frag_t *frag) { return netmem_is_net_iov(frag->netmem); }
static inline struct page *skb_frag_page(const skb_frag_t *frag)
{
	/* Null for device memory, which has no page the processor can map, so a caller that may meet
	   such fragments must check the result. */
	return netmem_is_net_iov(frag->netmem) ? nullptr : netmem_to_page(frag->netmem);
}
static inline void skb_frag_fill_netmem_desc(skb_frag_t *frag, netmem_ref netmem, int off, int size)
{
	frag->netmem = netmem;
	frag->offset = off;
	skb_frag_size_set(frag, size);
}
static inline void skb_frag_fill_page_desc(skb_frag_t *frag, struct page *page, int off, int size)
{
	skb_frag_fill_netmem_desc(frag, page_to_netmem(page), off, size);
}
static inline void __skb_fill_page_desc_noacc(struct skb_shared_info *shinfo, int i, struct page *page, int off,
					      int size)
{
	skb_frag_fill_page_desc(&shinfo->frags[i], page, off, size);
}
static inline void skb_fill_page_desc_noacc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	__skb_fill_page_desc_noacc(shinfo, i, page, off, size);
	/* The count becomes i + 1 whatever it was before: filling entry 2 sets it to 3. Fill entries
	   in rising order, since rewriting a lower one drops those after it from the packet. len,
	   data_len and truesize are left to the caller. */
	shinfo->nr_frags = i + 1;
}

/* Walks the pages of a fragment that may span several pages of a compound
 * page: p and p_off name each piece, p_len its length, copied the bytes
 * before it. */
#define skb_frag_foreach_page(f, f_off, f_len, p, p_off, p_len, copied)                               \
	for (p = skb_frag_page(f) + ((f_off) >> PAGE_SHIFT), p_off = (f_off) & (PAGE_SIZE - 1),         \
	    p_len = min_t(u32, (f_len), PAGE_SIZE - p_off), copied = 0;                                 \
	     copied < (u32)(f_len); copied += p_len, p++, p_off = 0,                                   \
	    p_len = min_t(u32, (u32)(f_len) - copied, PAGE_SIZE))

static inline bool skb_cloned(const struct sk_buff *skb)
{
	/* The flag gives a quick no. If it is set, the low half of dataref decides: a count of 1 means
	   the other holders have gone and the data may be written again. */
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return false;
	int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	/* Takes the payload-only holders off the total. For 0x00010002 that is 2 - 1 = 1, so the
	   header may be written although the payload is still shared; skb_cloned calls the same buffer
	   cloned. */
	dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
	return dataref != 1;
}
/* About the record itself, not its data: a clone has its own record and is not shared in this
   sense, though its data may be. */
static inline bool skb_shared(const struct sk_buff *skb) { return refcount_read(&skb->users) != 1; }
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}
static inline bool skb_unref(struct sk_buff *skb)
{
	if (unlikely(!skb))
		return false;
	/* A holder that sees a count of 1 is the last one, so the costlier atomic decrement is skipped
	   and the count stays at 1. True tells the caller to free the buffer; null gives false, so
	   nothing is freed. */
	if (likely(refcount_read(&skb->users) == 1))
		return true;
	return refcount_dec_and_test(&skb->users);
}

/* Header positions. */
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != SKB_HDR_UNSET; }
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
	return skb->transport_header != SKB_HDR_UNSET;
}
/* Meaningful only once the position is set: the unset value 0xffff would give an address 65535
   bytes past head. Test skb_mac_header_was_set where that is in doubt. */
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
/* Records where data stands now, so it must run before the header is pulled. The distance is
   stored in 16 bits and must stay below the unset value 0xffff. */
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = skb->data - skb->head; }
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb_reset_mac_header(skb);
	/* The offset counts from data and may be negative, for a header that has already been pulled. */
	skb->mac_header += offset;
}
static inline void skb_unset_mac_header(struct sk_buff *skb) { skb->mac_header = SKB_HDR_UNSET; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = skb->data - skb->head; }
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_reset_network_header(skb);
	skb->network_header += offset;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = skb->data - skb->head;
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header += offset;
}
/* Negative once the header has been pulled: with the header at 64 and data at 78 the result is
   -14. */
static inline int skb_mac_offset(const struct sk_buff *skb) { return skb_mac_header(skb) - skb->data; }
static inline int skb_network_offset(const struct sk_buff *skb) { return skb_network_header(skb) - skb->data; }
static inline int skb_transport_offset(const struct sk_buff *skb) { return skb_transport_header(skb) - skb->data; }
static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
	/* The distance between the two headers, options included: 98 - 78 = 20. Both positions must be
	   set. */
	return skb->transport_header - skb->network_header;
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	/* An unset position is caught first, as subtracting 0xffff would store a nonsense length. */
	skb->mac_len = skb_mac_header_was_set(skb) ? skb->network_header - skb->mac_header : 0;
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	/* csum_start counts from head and the result from data: 98 with 64 bytes of headroom gives 34.
	   A negative result means data has moved past the start of the checksummed bytes. */
	return skb->csum_start - skb_headroom(skb);
}
static inline unsigned char *skb_checksum_start(const struct sk_buff *skb) { return skb->head + skb->csum_start; }
/* Bytes in the linear part and the page fragments (not the list). */
static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}
static inline u32 skb_mac_header_len(const struct sk_buff *skb) { return skb->network_header - skb->mac_header; }

/* Inner headers of an encapsulated packet, for the device or a later
 * segmentation pass. */
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_network_header;
}
static inline void skb_set_inner_network_header(struct sk_buff *skb, int offset)
{
	skb->inner_network_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
	/* Call this before the outer headers are added and their positions set. The saved values count
	   from head, so later pushes, which move only data, leave them right. */
	skb->inner_mac_header = skb->mac_header;
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
}

/* Clears next but not prev. A stale next would make code that walks chains of buffers take this
   one for the start of a longer chain. */
static inline void skb_mark_not_on_list(struct sk_buff *skb) { skb->next = nullptr; }
/* Forgets the flow hash, for a buffer whose flow changed. */
static inline void skb_clear_hash(struct sk_buff *skb)
{
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
}
/* Fetches the following buffer before the body runs, so the body may free or requeue the current
   one. A null first runs the body zero times. */
#define skb_list_walk_safe(first, skb, next_skb)                                                       \
	for ((skb) = (first), (next_skb) = (skb) ? (skb)->next : nullptr; (skb);                       \
	     (skb) = (next_skb), (next_skb) = (skb) ? (skb)->next : nullptr)

/* Destination-cache entries: bit 0 marks one held without a reference. */
#define SKB_DST_NOREF 1UL
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)
struct dst_entry;
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	/* Strips the tag bit but does not take a reference, so the result lasts no longer than the
	   buffer's own hold on the route. */
	return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}

/* Connection tracking: the low three bits carry the state. */
#define NFCT_INFOMASK 7UL
#define NFCT_PTRMASK ~(NFCT_INFOMASK)

extern "C" {
/* Destination-cache entries and connection-tracking entries that buffers
 * may hold references on. */
void dst_release(struct dst_entry *dst);
struct dst_entry *dst_clone_noref_check(struct dst_entry *dst);
bool dst_hold_safe(struct dst_entry *dst);
void nf_conntrack_put(unsigned long nfct);
void nf_conntrack_get(unsigned long nfct);
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_refdst) {
		/* An entry held without a reference is just forgotten; releasing it would take away a
		   reference that belongs to someone else. */
		if (!(skb->_skb_refdst & SKB_DST_NOREF))
			dst_release(skb_dst(skb));
		/* Clearing the word makes a second drop harmless. */
		skb->_skb_refdst = 0;
	}
}

/* A route held without a reference gets one, or is dropped when it is
 * already going away. */
static inline void skb_dst_force(struct sk_buff *skb)
{
	if (skb->_skb_refdst & SKB_DST_NOREF) {
		struct dst_entry *dst = skb_dst(skb);

		/* Afterwards the word is either a referenced route with bit 0 clear or zero, so callers
		   must allow for a buffer that lost its route. */
		skb->_skb_refdst = dst_hold_safe(dst) ? (unsigned long)dst : 0;
	}
}

/* Attaches a route whose reference the buffer takes over. */
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst) { skb->_skb_refdst = (unsigned long)dst; }

/* Attaches a route without a reference; caller holds RCU, and the route
 * stays only while the buffer does not outlive that section. */
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}

/* Gives nskb the route of skb, as skb holds it. */
static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *skb)
{
	/* Copies the tag bit with the pointer, and a second reference is asked for only when the
	   original holds one. The old word of nskb is overwritten without a release, so nskb must not
	   hold a route of its own. */
	nskb->_skb_refdst = skb->_skb_refdst;
	if (!(nskb->_skb_refdst & SKB_DST_NOREF))
		dst_clone_noref_check(skb_dst(skb));
}

/* Extensions. */
static inline bool skb_has_extensions(struct sk_buff *skb) { return unlikely(skb->active_extensions != 0); }
static inline bool skb_ext_exist(const struct sk_buff *skb, enum skb_ext_id id)
{
	return skb->active_extensions & (1 << id);
}
static inline void *skb_ext_find(const struct sk_buff *skb, enum skb_ext_id id)
{
	if (skb_ext_exist(skb, id)) {
		struct skb_ext *ext = skb->extensions;
		/* The stored offset is in 8-byte units, so 3 means 24 bytes from the start of the record.
		   The offset of an id whose bit is clear is not read. */
		return (char *)ext + (ext->offset[id] << SKB_EXT_ALIGN_SHIFT);
	}
	return nullptr;
}

/* Zero-copy user data: the completion every packet holding the user's
 * pages points at; the last holder's put completes it. */
struct ubuf_info_ops {
	void (*complete)(struct sk_buff *skb, struct ubuf_info *uarg, bool zerocopy_success);
	/* Attaches the completion to another packet; NULL when any packet
	 * may hold it. */
	int (*link_skb)(struct sk_buff *skb, struct ubuf_info *uarg);
};

struct ubuf_info {
	const struct ubuf_info_ops *ops;
	refcount_t refcnt;
	/* Merged into the shared information's flags by skb_zcopy_init, so this must hold SKBFL_ bits.
	   Without SKBFL_ZEROCOPY_ENABLE among them, skb_zcopy would not find the completion. */
	u8 flags;
};

/* Locked memory charged to a user for pinned pages. */
struct mmpin {
	struct user_struct *user;
	unsigned int num_pg;
};

/* A zero-copy notification: the run of send numbers id .. id + len - 1,
 * carried in the control block of the packet that will report it. */
struct ubuf_info_msgzc {
	struct ubuf_info ubuf;
	/* Either the descriptor pair or the notification fields are in use; writing one overwrites the
	   other. */
	union {
		struct {
			unsigned long desc;
			void *ctx;
		};
		struct {
			u32 id;
			/* 16 bits wide, so one notification can cover at most 65535 sends. */
			u16 len;
			u16 zerocopy : 1;
			u32 bytelen;
		};
	};
	struct mmpin mmp;
};

/* Works only on a ubuf_info embedded in a ubuf_info_msgzc. For another kind it gives a pointer to
   unrelated memory, so compare ops with msg_zerocopy_ubuf_ops first if the kind is unknown. */
#define uarg_to_msgzc(ubuf_ptr) container_of((ubuf_ptr), struct ubuf_info_msgzc, ubuf)

/* Every timestamp request a packet may carry. */
#define SKBTX_ANY_SW_TSTAMP (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)
/* Adds up to 0x4B. The in-progress, Wi-Fi status and net-device bits are not part of it. */
#define SKBTX_ANY_TSTAMP (SKBTX_HW_TSTAMP | SKBTX_HW_TSTAMP_USE_CYCLES | SKBTX_ANY_SW_TSTAMP)

static inline struct ubuf_info *skb_zcopy(struct sk_buff *skb)
{
	/* The & binds tighter than the &&, so the null test comes first and a null buffer gives a null
	   result. */
	bool is_zcopy = skb && skb_shinfo(skb)->flags & SKBFL_ZEROCOPY_ENABLE;
	return is_zcopy ? (struct ubuf_info *)skb_shinfo(skb)->destructor_arg : nullptr;
}
static inline bool skb_zcopy_pure(const struct sk_buff *skb) { return skb_shinfo(skb)->flags & SKBFL_PURE_ZEROCOPY; }
static inline bool skb_zcopy_managed(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->flags & SKBFL_MANAGED_FRAG_REFS;
}
static inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
	/* The flag describes fragments, so it is ignored for a buffer whose bytes are all linear. */
	return skb_is_nonlinear(skb) && skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG;
}

/* Queues. */
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	/* An empty queue points at itself in both directions, so insertion and removal need no special
	   case for the ends. */
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list) { return list->next == (const struct sk_buff *)list; }
static inline bool skb_queue_empty_lockless(const struct sk_buff_head *list)
{
	/* Reads one pointer without the lock, so the answer may be out of date on return. Use it as a
	   hint, and look again under the lock before acting on it. */
	return READ_ONCE(list->next) == (const struct sk_buff *)list;
}
static inline __u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline __u32 skb_queue_len_lockless(const struct sk_buff_head *list) { return READ_ONCE(list->qlen); }
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	/* Reaching the head again means the queue is empty. The buffer returned stays queued, so
	   without the queue's lock another processor may remove it. */
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_next(struct sk_buff *skb, const struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next;
	return next == (const struct sk_buff *)list ? nullptr : next;
}
static inline struct sk_buff *skb_peek_prev(struct sk_buff *skb, const struct sk_buff_head *list)
{
	struct sk_buff *prev = skb->prev;
	return prev == (const struct sk_buff *)list ? nullptr : prev;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = READ_ONCE(list->prev);
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	/* The new buffer's own links are written before its neighbours are pointed at it. The
	   single-copy writes match the lockless readers above. In an empty queue, prev and next are
	   both the head, hence the casts to the bare link type. The caller holds the lock. */
	WRITE_ONCE(newsk->next, next);
	WRITE_ONCE(newsk->prev, prev);
	WRITE_ONCE(((struct sk_buff_list *)next)->prev, newsk);
	WRITE_ONCE(((struct sk_buff_list *)prev)->next, newsk);
	WRITE_ONCE(list->qlen, list->qlen + 1);
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, ((struct sk_buff_list *)prev)->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
	__skb_insert(newsk, ((struct sk_buff_list *)next)->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	/* Treating the head as the buffer to insert after puts newsk at the front. */
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	/* The list is circular, so the place just before the head is the tail. Together with
	   __skb_dequeue this gives first in, first out. */
	__skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next, *prev;

	/* The buffer must really be on this list: nothing checks it, and a wrong list would have its
	   length lowered for a buffer it does not hold. */
	WRITE_ONCE(list->qlen, list->qlen - 1);
	next = skb->next;
	prev = skb->prev;
	/* The neighbours were saved first, as this wipes them. Clearing both links keeps the removed
	   buffer from looking like part of a chain. */
	skb->next = skb->prev = nullptr;
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	/* Takes no lock: looking and unlinking must be one step under the queue's lock, or two
	   processors could take the same buffer. An empty queue gives null. */
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline void __skb_queue_splice(const struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *next)
{
	/* Joins the whole run between prev and next but leaves both lengths and the old head alone;
	   its callers adjust those. The list must not be empty, or its own head would be linked in as
	   if it were a buffer. */
	struct sk_buff *first = list->next;
	struct sk_buff *last = list->prev;

	WRITE_ONCE(first->prev, prev);
	WRITE_ONCE(prev->next, first);
	WRITE_ONCE(last->next, next);
	WRITE_ONCE(next->prev, last);
}
/* Moves every buffer of list to the end of head and empties list. */
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (!skb_queue_empty(list)) {
		__skb_queue_splice(list, head->prev, (struct sk_buff *)head);
		/* The length is added before the source is reset to 0. Queues of 2 and 3 buffers end up as
		   0 and 5. */
		head->qlen += list->qlen;
		__skb_queue_head_init(list);
	}
}
static inline void skb_queue_splice_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (!skb_queue_empty(list)) {
		/* Puts the run at the front, before the buffers already there, and keeps its order. */
		__skb_queue_splice(list, (struct sk_buff *)head, head->next);
		head->qlen += list->qlen;
		__skb_queue_head_init(list);
	}
}
/* Steps through skb->next after the body, so the body must leave the current buffer in place. Use
   the safe form when it may be removed. */
#define skb_queue_walk(queue, skb)                                                                     \
	for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
/* Holds the next buffer in tmp, so the current one may be unlinked or freed, but tmp itself may
   not. On the last step skb is the head, whose next pointer can be read because it lies where a
   buffer's does. */
#define skb_queue_walk_safe(queue, skb, tmp)                                                           \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)
/* Continues from the buffer skb already names and not from the front of the queue. */
#define skb_queue_walk_from_safe(queue, skb, tmp)                                                      \
	for (tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)

/* A receive queue is recorded as its index plus one: 0 means none. */
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue) { skb->queue_mapping = rx_queue + 1; }
/* Meaningful only if skb_rx_queue_recorded is true: with nothing recorded, 0 - 1 wraps to 65535. */
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return skb->queue_mapping - 1; }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }

static inline void skb_copy_queue_mapping(struct sk_buff *to, const struct sk_buff *from)
{
	to->queue_mapping = from->queue_mapping;
}

static inline void skb_len_add(struct sk_buff *skb, int delta)
{
	/* For bytes that went into fragments: len and data_len grow alike, so the linear length does
	   not change. The charge grows by the same amount, which suits data accounted at its exact
	   size. */
	skb->len += delta;
	skb->data_len += delta;
	skb->truesize += delta;
}

static inline bool skb_pfmemalloc(const struct sk_buff *skb) { return unlikely(skb->pfmemalloc); }

static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
	/* A PARTIAL packet counts as good because its checksum has yet to be filled in, so there is
	   nothing to verify. That holds only while the checksum start has not been pulled, hence the
	   offset test. */
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

/* The running sum after a block of b's sum is joined at offset. */
static inline __wsum csum_add(__wsum csum, __wsum addend) { return csum_add32_carry(csum, addend); }
/* In one's-complement arithmetic the inverted value is the negative, so adding it subtracts. */
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }
/* Example: at an odd offset 0x00001234 becomes 0x34000012, which folds to 0x3412, the same 16-bit
   sum with its bytes swapped. Each byte of the block has moved to the other half of its 16-bit
   word. */
static inline __wsum csum_shift(__wsum sum, int offset)
{
	/* An odd offset rotates the block's sum by a byte. */
	if (offset & 1)
		return (sum << 24) | (sum >> 8);
	return sum;
}
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	return csum_add(csum, csum_shift(csum2, offset));
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	/* Takes out a block's sum that csum_block_add joined at the same offset; an offset of
	   different parity would remove the wrong rotation. */
	return csum_block_add(csum, ~csum2, offset);
}
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }
static inline __wsum csum_replace_by_diff_w(__wsum csum, __wsum diff) { return csum_add(csum, diff); }
static inline __wsum csum_negate(__wsum csum) { return (__wsum)(0 - csum); }
/* A stored checksum after one covered word changed from `from` to `to`
 * (incremental update; a 16-bit word widens with a zero half). */
static inline void csum_replace4(__sum16 *sum, __be32 from, __be32 to)
{
	*sum = csum_fold(csum_add(csum_sub(~csum_unfold(*sum), (__wsum)from), (__wsum)to));
}
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to) { csum_replace4(sum, from, to); }
/* 16-bit one's-complement addition and subtraction. */
static inline __sum16 csum16_add(__sum16 csum, __be16 addend)
{
	/* Adds the carry back in: 0xfffe + 3 wraps to 1, which is less than 3, so the result is 2. A
	   sum smaller than an addend is the sign of a carry. */
	u16 res = (u16)(csum + addend);

	return (__sum16)(res + (res < addend));
}
static inline __sum16 csum16_sub(__sum16 csum, __be16 addend) { return csum16_add(csum, (__be16)~addend); }

static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	/* Called after the pull, with start at the bytes taken off. The double negation computes -(-c
	   + s), which is c - s: 0x500 less 0x200 leaves 0x300. For a PARTIAL packet whose checksum
	   start was pulled away, the saved position no longer lies in the packet, so the state falls
	   back to NONE. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_negate(csum_partial(start, len, csum_negate(skb->csum)));
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	/* The counterpart for added bytes. It reads them, so the new header must be written before
	   this call. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_partial(start, len, skb->csum);
}

/* Lets one walk over a packet serve different checksums. combine is also given the second block's
   length, which the one's-complement join in csum_block_add has no need of. */
struct skb_checksum_ops {
	__wsum (*update)(const void *mem, int len, __wsum wsum);
	__wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

/* The control block the segmentation code keeps after the first 32 bytes
 * of cb, which the protocols' own blocks use. */
struct skb_gso_cb {
	/* At offset 32 the block fills cb up to its end, byte 47, so csum_start shares bytes with the
	   drop count at 44. The two uses must not overlap in time. */
	union {
		int mac_offset;
		int data_offset;
	};
	int encap_level;
	__wsum csum;
	__u16 csum_start;
};
#define SKB_GSO_CB_OFFSET 32
/* What an encapsulated packet's inner protocol field holds. */
#define ENCAP_TYPE_ETHER 0
/* Both values fit the one-bit inner_protocol_type field. */
#define ENCAP_TYPE_IPPROTO 1
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)((skb)->cb + SKB_GSO_CB_OFFSET))
/* Software checksums of segments: the sum of the bytes from csum_start
 * on is kept in the control block; a header layer folds its own bytes in
 * and leaves its result for the layer outside it. */
static inline void gso_reset_checksum(struct sk_buff *skb, __wsum res)
{
	/* Starts the chain with res as the sum of everything from csum_start to the end.
	   gso_make_checksum relies on both values, so this has to come first. */
	SKB_GSO_CB(skb)->csum = res;
	SKB_GSO_CB(skb)->csum_start = (u16)(skb_checksum_start(skb) - skb->head);
}
static inline __sum16 gso_make_checksum(struct sk_buff *skb, __wsum res)
{
	unsigned char *csum_start = skb_transport_header(skb);
	/* The bytes between this layer's header and the part already summed. With the transport header
	   at 98 and the saved start at 118, only 20 header bytes are added and the payload is not read
	   again. */
	int plen = (int)((skb->head + SKB_GSO_CB(skb)->csum_start) - csum_start);
	__wsum partial = SKB_GSO_CB(skb)->csum;

	/* Done after the old sum and start have been read. From here on, res stands for everything
	   from the transport header onward, and the layer outside adds only what lies before it. */
	SKB_GSO_CB(skb)->csum = res;
	SKB_GSO_CB(skb)->csum_start = (u16)(csum_start - skb->head);
	return csum_fold(csum_partial(csum_start, plen, partial));
}
static inline int skb_tnl_header_len(const struct sk_buff *inner_skb)
{
	/* How far the MAC header now lies from head, less the distance saved in the control block: 114
	   with 64 saved gives 50 bytes. */
	return (skb_mac_header(inner_skb) - inner_skb->head) - SKB_GSO_CB(inner_skb)->mac_offset;
}

/* The local batch that chain frees fill and bulk-free. */
#define KFREE_SKB_BULK_SIZE 16
struct skb_free_array {
	/* The number of entries in use, at most KFREE_SKB_BULK_SIZE; a full array has to be flushed
	   before the next one is added. */
	unsigned int skb_count;
	void *skb_array[KFREE_SKB_BULK_SIZE];
};

/* The per-CPU NAPI caches. */
#define NAPI_SKB_CACHE_SIZE 64
#define NAPI_SKB_CACHE_BULK 16
/* Half of the cache, 32 buffers. */
#define NAPI_SKB_CACHE_HALF (NAPI_SKB_CACHE_SIZE / 2)
struct page_frag_1k {
	void *va;
	u16 offset;
	bool pfmemalloc;
};
struct napi_alloc_cache {
	int bh_lock; /* the bottom-half rule is what protects the cache */
	struct page_frag_cache page;
	struct page_frag_1k page_small;
	/* Entries of skb_cache in use. It must stay within NAPI_SKB_CACHE_SIZE, and the cache has no
	   lock of its own to catch use from another context. */
	unsigned int skb_count;
	void *skb_cache[NAPI_SKB_CACHE_SIZE];
};

/* The core network settings packets read on their fast paths. */
struct net_hotdata {
	struct kmem_cache *skbuff_cache;
	struct kmem_cache *skbuff_fclone_cache;
	struct kmem_cache *skb_small_head_cache;
	int sysctl_max_skb_frags;
	int sysctl_skb_defer_max;
	int sysctl_mem_pcpu_rsv;
	int max_backlog;
	int tstamp_prequeue;
	/* Packets and microseconds one run of the receive soft interrupt
	 * may spend; the backlog context's weight; the packets receive
	 * offload hands on at once. */
	int netdev_budget;
	int netdev_budget_usecs;
	int dev_rx_weight;
	int gro_normal_batch;
	int dev_tx_weight;
	/* Where each flow's socket was last used, for receive flow
	 * steering; the mask selects an entry's processor bits. */
	struct rps_sock_flow_table __rcu *rps_sock_flow_table;
	u32 rps_cpu_mask;
};

/* This type and the next are identical to the compiler, so passing a function that expects the
   socket locked where the other is wanted gives no warning. The names are the only guard. */
typedef int (*sendmsg_locked_t)(struct sock *sk, struct msghdr *msg);
typedef int (*sendmsg_unlocked_t)(struct sock *sk, struct msghdr *msg);

extern "C" {
extern struct net_hotdata net_hotdata;
extern struct kmem_cache *skbuff_ext_cache;
extern const char *const drop_reasons[];
extern struct drop_reason_list drop_reasons_core;
/* One slot for each subsystem. The pointers are RCU-protected, so readers follow them inside a
   read section, and a list must outlive the readers that may still see it after it is
   unregistered. */
extern const struct drop_reason_list __rcu *drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM];
extern const struct skb_checksum_ops *crc32c_csum_stub;
extern const unsigned int skb_ext_type_len[SKB_EXT_NUM];

/* Life cycle. */
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size);
struct sk_buff *__napi_build_skb(void *data, unsigned int frag_size);
struct sk_buff *napi_build_skb(void *data, unsigned int frag_size);
struct sk_buff *slab_build_skb(void *data);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int length);
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
				     gfp_t gfp_mask);
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first);
void *kmalloc_reserve(unsigned int *size, gfp_t flags, int node, bool *pfmemalloc);
void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
void skb_add_rx_frag_netmem(struct sk_buff *skb, int i, netmem_ref netmem, int off, int size,
			    unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size, size_t max_frags);
void consume_skb(struct sk_buff *skb);
void sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason);
void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason);
void napi_consume_skb(struct sk_buff *skb, int budget);
void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason);
void napi_skb_free_stolen_head(struct sk_buff *skb);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void __consume_stateless_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skbmem(struct sk_buff *skb);
void skb_release_head_state(struct sk_buff *skb);
void skb_release_data(struct sk_buff *skb, enum skb_drop_reason reason);
void skb_free_head(struct sk_buff *skb);
void skb_attempt_defer_free(struct sk_buff *skb);
struct sk_buff *napi_skb_cache_get(void);
void napi_skb_cache_put(struct sk_buff *skb);
bool napi_pp_put_page(netmem_ref netmem);
void napi_get_frags_check(struct napi_struct *napi);
void drop_reasons_register_subsys(enum skb_drop_reason_subsys subsys, const struct drop_reason_list *list);
void drop_reasons_unregister_subsys(enum skb_drop_reason_subsys subsys);
void skb_init(void);
__noreturn void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);
/* Frees the per-CPU deferred list of this processor (the receive soft
 * interrupt's share of the deferred free). */
void skb_defer_free_flush(void);

/* Geometry, copying and queues. */
void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void *skb_pull_data(struct sk_buff *skb, size_t len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t pri);
int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len);
int skb_ensure_writable_head_tail(struct sk_buff *skb, struct net_device *dev);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void __copy_skb_header(struct sk_buff *new_skb, const struct sk_buff *old);
void skb_copy_header(struct sk_buff *new_skb, const struct sk_buff *old);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
void skb_clone_fraglist(struct sk_buff *skb);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t priority);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason);
unsigned int skb_rbtree_purge(struct rb_root *root);

/* Splitting, merging and private copies. */
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
void skb_condense(struct sk_buff *skb);
int pskb_carve_inside_header(struct sk_buff *skb, const u32 off, const int headlen, gfp_t gfp_mask);
int pskb_carve_inside_nonlinear(struct sk_buff *skb, const u32 off, int pos, gfp_t gfp_mask);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
int skb_pp_cow_data(struct page_pool *pool, struct sk_buff **pskb, unsigned int headroom);
int skb_cow_data_for_xdp(struct page_pool *pool, struct sk_buff **pskb, struct bpf_prog *prog);

/* Checksums and segmentation. */
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum csum_partial_ext(const void *buff, int len, __wsum sum);
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len);
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb));
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off);
struct sk_buff *skb_segment(struct sk_buff *head_skb, u64 features);
struct sk_buff *skb_segment_list(struct sk_buff *skb, u64 features, unsigned int offset);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
__wsum warn_crc32c_csum_update(const void *buff, int len, __wsum sum);
__wsum warn_crc32c_csum_combine(__wsum csum, __wsum csum2, int offset, int len);

/* Header editing, sequential reading, splicing and extensions. */
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
int skb_vlan_pop(struct sk_buff *skb);
int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci);
int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet);
int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet);
int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse);
int skb_mpls_dec_ttl(struct sk_buff *skb);
int skb_eth_push(struct sk_buff *skb, const unsigned char *dst, const unsigned char *src);
int skb_eth_pop(struct sk_buff *skb);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
int skb_copy_seq_read(struct skb_seq_state *st, int offset, void *to, int len);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len, unsigned int recursion_level);
int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len);
int skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len);
int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags);
ssize_t skb_splice_from_iter(struct sk_buff *skb, struct iov_iter *iter, ssize_t maxsize, gfp_t gfp);
struct skb_ext *__skb_ext_alloc(gfp_t flags);
void *skb_ext_add(struct sk_buff *skb, enum skb_ext_id id);
void *__skb_ext_set(struct sk_buff *skb, enum skb_ext_id id, struct skb_ext *ext);
void __skb_ext_del(struct sk_buff *skb, enum skb_ext_id id);
void __skb_ext_put(struct skb_ext *ext);
void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt);
struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp);

/* Zero-copy user fragments: taken over or detached before shared
 * fragments are written. */
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success);
void __skb_zcopy_downgrade_managed(struct sk_buff *skb);
int skb_zerocopy_clone(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask);
void net_zcopy_get(struct ubuf_info *uarg);
void skb_tx_error(struct sk_buff *skb);
int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);

/* Zero-copy notifications of a socket's sends. The socket is owned by
 * the caller. */
extern const struct ubuf_info_ops msg_zerocopy_ubuf_ops;
struct ubuf_info *msg_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg);
void msg_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref);
void msg_zerocopy_complete(struct sk_buff *skb, struct ubuf_info *uarg, bool success);
int mm_account_pinned_pages(struct mmpin *mmp, size_t size);
void mm_unaccount_pinned_pages(struct mmpin *mmp);
int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg);

/* Transmit time-stamp reports, queued on the sending socket's error
 * queue. */
void __skb_tstamp_tx(struct sk_buff *orig_skb, const struct sk_buff *ack_skb, struct skb_shared_hwtstamps *hwtstamps,
		     struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps);
void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype, bool opt_stats);

/* The error queue. */
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
void skb_errqueue_purge(struct sk_buff_head *list);
void sock_rmem_free(struct sk_buff *skb);
}

static inline bool skb_zcopy_is_nouarg(const struct sk_buff *skb)
{
	/* Completion records are aligned, so a set bit 0 cannot be part of a real address and can
	   serve as a tag. */
	return (uintptr_t)skb_shinfo(skb)->destructor_arg & 0x1UL;
}

/* Whether bytes at off in page continue the buffer's page fragment i - 1. */
static inline bool skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	/* Zero-copy buffers are refused because their fragments are tied to the user's completion, and
	   other bytes must not be merged into them. */
	if (skb_zcopy(skb))
		return false;
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		/* The new bytes must start exactly where the last fragment ends: one at offset 512 with
		   1000 bytes is continued only at 1512 of the same page. Device memory does not match, as
		   its page reads as null. With i at 0 there is nothing to continue. */
		return page == skb_frag_page(frag) && off == (int)(skb_frag_off(frag) + skb_frag_size(frag));
	}
	return false;
}

static inline void skb_zcopy_init(struct sk_buff *skb, struct ubuf_info *uarg)
{
	/* Replaces the old pointer without dropping it, so the buffer must not hold a completion yet;
	   skb_zcopy_set makes that test. No reference is taken here. */
	skb_shinfo(skb)->destructor_arg = uarg;
	skb_shinfo(skb)->flags |= uarg->flags;
}

/* Makes skb hold uarg unless it holds a completion already; *have_ref
 * hands over a reference the caller owns. */
static inline void skb_zcopy_set(struct sk_buff *skb, struct ubuf_info *uarg, bool *have_ref)
{
	if (skb && uarg && !skb_zcopy(skb)) {
		/* An offered reference is used up and the flag cleared, so the caller must not drop it
		   again. Without one, a new reference is taken. If the buffer already had a completion,
		   the flag stays set and the reference remains the caller's. */
		if (unlikely(have_ref && *have_ref))
			*have_ref = false;
		else
			net_zcopy_get(uarg);
		skb_zcopy_init(skb, uarg);
	}
}

static inline void net_zcopy_put(struct ubuf_info *uarg)
{
	/* Dropping a reference goes through the completion's own callback, with no packet and success
	   reported. A null uarg is accepted. */
	if (uarg)
		uarg->ops->complete(nullptr, uarg, true);
}

static inline void net_zcopy_put_abort(struct ubuf_info *uarg, bool have_uref)
{
	if (uarg) {
		/* The ops pointer identifies the kind. Message zero-copy has its own abort call, which is
		   told whether the caller holds a reference; for other kinds, a reference is dropped only
		   if the caller owns one. */
		if (uarg->ops == &msg_zerocopy_ubuf_ops)
			msg_zerocopy_put_abort(uarg, have_uref);
		else if (have_uref)
			net_zcopy_put(uarg);
	}
}

/* ---- inline wrappers over the calls above ---- */

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	/* The -1 asks for no particular memory node. */
	return __alloc_skb(size, priority, 0, -1);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	/* GFP_ATOMIC lets receive paths that cannot sleep call this. The price is that it may fail
	   under memory pressure, so the result must be checked. */
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length) { return netdev_alloc_skb(nullptr, length); }
static inline void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	sk_skb_reason_drop(nullptr, skb, reason);
}
/* Frees the packet as a drop with no stated reason. Use consume_skb for a packet that was used
   normally, so that it is not reported as lost. */
static inline void kfree_skb(struct sk_buff *skb) { kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void kfree_skb_list(struct sk_buff *segs) { kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void skb_queue_purge(struct sk_buff_head *list)
{
	skb_queue_purge_reason(list, SKB_DROP_REASON_QUEUE_PURGE);
}

static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
	/* Returns the old tail, where the new bytes begin, and checks nothing. The caller must know
	   that the buffer is linear and has room, or the write would run into the shared information;
	   skb_put is the checked form. */
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	/* skb_put hands out whatever the memory held before, so padding and reserved header fields
	   must be cleared or old kernel data could leave with the packet. */
	__builtin_memset(tmp, 0, len);
	return tmp;
}
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	__builtin_memcpy(tmp, data, len);
	return tmp;
}
static inline void skb_put_u8(struct sk_buff *skb, u8 val) { *(u8 *)skb_put(skb, 1) = val; }
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
	/* Moves data back into the headroom: from 64, a push of 14 gives 50 and a packet 14 bytes
	   longer. There is no check against head, and the new bytes hold old contents until they are
	   written. */
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	/* The bytes stay in memory as headroom, so a later push of the same length gets them back. len
	   must not exceed the linear length, which is not checked here; use pskb_may_pull first on
	   packets of unknown shape. */
	skb->len -= len;
	return skb->data += len;
}
static inline void __skb_set_length(struct sk_buff *skb, unsigned int len)
{
	/* For linear buffers only: data_len is not changed, so with fragments present the lengths
	   would stop agreeing. Nothing checks that the new tail stays within end. */
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len) { __skb_set_length(skb, len); }

static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	/* The usual case costs one comparison. With 100 linear bytes out of 1500, a request for 140
	   moves 40 more in; one for 1501 fails at once. */
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	/* May move the linear part to a new block, so header pointers taken earlier must be read again
	   after success. False can mean a lack of memory as well as a short packet. */
	return __pskb_pull_tail(skb, len - skb_headlen(skb)) != nullptr;
}
static inline void *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (!pskb_may_pull(skb, len))
		return nullptr;
	/* pskb_may_pull has made sure that len bytes are linear, so data cannot run past tail. */
	skb->len -= len;
	return skb->data += len;
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	/* Cutting a buffer with fragments may have to shorten or release them and can fail; a linear
	   one just gets a new tail. */
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	/* A length at or above the present one changes nothing and counts as success, so this cannot
	   lengthen a packet. */
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	/* A length that cuts nothing leaves a stored sum valid, so the slow path, which has to account
	   for the removed bytes, is skipped. */
	if (likely(len >= skb->len))
		return 0;
	return pskb_trim_rcsum_slow(skb, len);
}
static inline int __skb_linearize(struct sk_buff *skb) { return __pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM; }
static inline int skb_linearize(struct sk_buff *skb)
{
	/* A linear buffer returns 0 without a call. Otherwise all data_len bytes are pulled in, and
	   the only error reported is -ENOMEM. */
	return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM) : 0;
}
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
	unsigned int size = skb->len;
	if (likely(size >= len))
		return 0;
	/* Passes true for free_on_error, so on a non-zero result the buffer is gone and the caller
	   must not touch or free it. */
	return __skb_pad(skb, len - size, true);
}
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
	/* Gives the buffer a private data area of the same room before it is written. If it is not
	   cloned, nothing is allocated. */
	if (skb_cloned(skb))
		return pskb_expand_head(skb, 0, 0, pri);
	return 0;
}
static inline int skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t pri)
{
	if (skb_cloned(skb))
		return __skb_unclone_keeptruesize(skb, pri);
	return 0;
}
static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
	int delta = 0;

	/* The subtraction is unsigned, so it is done only when more room is wanted than there is;
	   otherwise it would wrap to a huge value. */
	if (headroom > skb_headroom(skb))
		delta = headroom - skb_headroom(skb);
	/* A shortfall of 36 bytes is rounded up to 64. A cloned buffer with enough room passes 0 and
	   just gets its own copy. The allocation is atomic and may fail, leaving a negative result for
	   the caller to handle. */
	if (delta || cloned)
		return pskb_expand_head(skb, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC);
	return 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	/* For callers that write anywhere in the linear data: any other holder of the area forces a
	   copy. */
	return __skb_cow(skb, headroom, skb_cloned(skb));
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	/* For callers that write headers only. Holders that use just the payload do not force a copy,
	   which saves work for a sender that keeps a clone. */
	return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, skb_headroom(skb), gfp_mask, false);
}
static inline void *__skb_header_pointer(const struct sk_buff *skb, int offset, int len, const void *data,
					 int hlen, void *buffer)
{
	/* Returns the bytes in place if they are linear: with 54 linear bytes, 20 at offset 34 just
	   fit. At offset 40 only 14 are there, so all 20 are copied to the caller's buffer. Treat the
	   result as read-only, since a write might reach only that copy. */
	if (likely(hlen - offset >= len))
		return (void *)((const u8 *)data + offset);
	/* A caller with only a flat data block may pass a null skb; whatever lies outside the block
	   then gives null. */
	if (!skb || unlikely(skb_copy_bits(skb, offset, buffer, len) < 0))
		return nullptr;
	return buffer;
}
/* Signed arithmetic: an offset past the linear part (or before it) must
 * not wrap into a pointer beyond the data; skb_copy_bits refuses it. */
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	return __skb_header_pointer(skb, offset, len, skb->data, (int)skb_headlen(skb), buffer);
}
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	/* Gives a buffer whose record the caller alone holds. The caller's reference to the old one is
	   used up either way, so it must go on with the returned pointer, which is null if the clone
	   failed. */
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, pri);

		/* With a clone in hand the old reference ends normally; without one the packet is lost to
		   this caller and is counted as a drop. */
		if (likely(nskb))
			consume_skb(skb);
		else
			kfree_skb(skb);
		skb = nskb;
	}
	return skb;
}

static inline void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor) {
		/* The destructor runs while sk is still set, as it may need the socket to return the
		   charge. Both fields are cleared afterwards, so it cannot run twice. */
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	}
}

static inline void skb_ext_put(struct sk_buff *skb)
{
	/* Drops the reference but leaves the active bits, so it suits a buffer about to be freed or
	   overwritten. skb_ext_reset is the one for a buffer that lives on. */
	if (skb->active_extensions)
		__skb_ext_put(skb->extensions);
}
static inline void skb_ext_reset(struct sk_buff *skb)
{
	if (unlikely(skb->active_extensions)) {
		__skb_ext_put(skb->extensions);
		/* Without this the bits would still claim extensions in a record that may already have
		   been freed. */
		skb->active_extensions = 0;
	}
}
static inline void skb_ext_del(struct sk_buff *skb, enum skb_ext_id id)
{
	if (skb->active_extensions & (1 << id))
		__skb_ext_del(skb, id);
}

static inline void skb_zcopy_downgrade_managed(struct sk_buff *skb)
{
	if (unlikely(skb_zcopy_managed(skb)))
		__skb_zcopy_downgrade_managed(skb);
}
static inline int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (likely(!skb_zcopy(skb)))
		return 0;
	/* Such a completion allows its pages to stay attached, so they are not copied and the call
	   reports success. */
	if (skb_shinfo(skb)->flags & SKBFL_DONT_ORPHAN)
		return 0;
	/* Replaces the user's pages with copies, since the user may change them once told that the
	   send is over. A non-zero result means that this failed and the pages are still the user's. */
	return skb_copy_ubufs(skb, gfp_mask);
}

static inline __wsum skb_checksum_bits(const struct sk_buff *skb, int offset, int len)
{
	return skb_checksum(skb, offset, len, 0);
}
static inline __sum16 __skb_checksum_validate_complete(struct sk_buff *skb, bool complete, __wsum psum)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		/* The device summed the whole packet; adding the pseudo-header's sum must fold to zero if
		   the checksum is right. A mismatch is not final: control goes on to the software check
		   below. */
		if (!csum_fold(csum_add(psum, skb->csum))) {
			skb->csum_valid = 1;
			return 0;
		}
	}
	/* Saves the pseudo-header's sum as the starting value for a check in software, now or later. */
	skb->csum = psum;
	/* Short packets are checked at once, being cheap to sum. For a longer one without complete, 0
	   means only that no error was found yet: csum_valid is still clear and the check must be
	   finished before the data is accepted. */
	if (complete || skb->len <= 76)
		return __skb_checksum_complete(skb);
	return 0;
}

/* Gives null for an empty tree, as rb_entry_safe passes a null node through instead of turning it
   into a bogus buffer address. skb_rb_next ends a walk in the same way. */
#define skb_rb_first(root) rb_entry_safe(rb_first(root), struct sk_buff, rbnode)
#define skb_rb_next(skb) rb_entry_safe(rb_next(&(skb)->rbnode), struct sk_buff, rbnode)

/* Stamps a packet with the current real time. */
static inline void __net_timestamp(struct sk_buff *skb)
{
	skb->tstamp = ktime_get_real();
	/* The stamp and its clock type must change together, or a reader would take a real-time value
	   for one from another clock. */
	skb->tstamp_type = SKB_CLOCK_REALTIME;
}
