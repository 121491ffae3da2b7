/* What every IPv6 file shares: next-header values, the packet control
 * block, the headers of a buffer and address arithmetic. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/inet_sock.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/jump_label.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6.h>

#define NEXTHDR_HOP 0
#define NEXTHDR_IPV4 4
#define NEXTHDR_TCP 6
#define NEXTHDR_UDP 17
#define NEXTHDR_IPV6 41
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_GRE 47
#define NEXTHDR_ESP 50
#define NEXTHDR_AUTH 51
#define NEXTHDR_ICMP 58
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60
#define NEXTHDR_SCTP 132
#define NEXTHDR_MOBILITY 135
#define NEXTHDR_MAX 255

#define IPV6_MIN_MTU 1280
#define IPV6_MAXPLEN 65535
#define IPV6_DEFAULT_HOPLIMIT 64

#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

/* The per-packet control block, cleared when a packet passes the header
 * checks; offsets count from the network header. */
struct inet6_skb_parm {
	int iif;
	__be16 ra;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 dsthao;
	u16 frag_max_size;
	u16 srhoff;
};
static_assert(sizeof(struct inet6_skb_parm) == 24);

#define IP6SKB_XFRM_TRANSFORMED 0x0001
#define IP6SKB_FORWARDED 0x0002
#define IP6SKB_REROUTED 0x0004
#define IP6SKB_ROUTERALERT 0x0008
#define IP6SKB_FRAGMENTED 0x0010
#define IP6SKB_HOPBYHOP 0x0020
#define IP6SKB_L3SLAVE 0x0040
#define IP6SKB_JUMBOGRAM 0x0080
#define IP6SKB_FAKEJUMBO 0x0200
#define IP6SKB_MULTIPATH 0x0400

#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))

/* The interface a packet arrived on, and the layer-3 slave it came
 * through (0 when none). */
static inline int inet6_iif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : IP6CB(skb)->iif;
}

static inline int inet6_sdif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_network_header(skb);
}

/* The 20-bit flow label and 8-bit class behind the version nibble. */
static inline __be32 ip6_flowinfo(const struct ipv6hdr *hdr)
{
	__be32 word;
	memcpy(&word, hdr, sizeof(word));
	return word & IPV6_FLOWINFO_MASK;
}

static inline __be32 ip6_flowlabel(const struct ipv6hdr *hdr)
{
	__be32 word;
	memcpy(&word, hdr, sizeof(word));
	return word & cpu_to_be32(0x000FFFFF);
}

static inline u8 ip6_tclass(__be32 flowinfo)
{
	return (u8)(be32_to_cpu(flowinfo & IPV6_FLOWINFO_MASK) >> 20);
}

/* A flow's traffic class and label as one word (network order). */
static inline __be32 ip6_make_flowinfo(unsigned int tclass, __be32 flowlabel)
{
	return cpu_to_be32(tclass << 20) | flowlabel;
}

static inline void ip6_flow_hdr(struct ipv6hdr *hdr, unsigned int tclass, __be32 flowlabel)
{
	const __be32 word = cpu_to_be32(0x60000000 | (tclass << 20)) | (flowlabel & cpu_to_be32(0x000FFFFF));
	memcpy(hdr, &word, sizeof(word));
}

/* Address arithmetic on 64-bit halves, bit b counted from the most
 * significant bit of the first byte (network order). */
static inline u64 ipv6_addr_half(const struct in6_addr *a, int i)
{
	u64 v;
	memcpy(&v, &a->s6_addr[8 * i], sizeof(v));
	return be64_to_cpu((__force __be64)v);
}

static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
	return ipv6_addr_half(a, 0) == ipv6_addr_half(b, 0) && ipv6_addr_half(a, 1) == ipv6_addr_half(b, 1);
}

static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	return !ipv6_addr_half(a, 0) && !ipv6_addr_half(a, 1);
}

static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
	return !ipv6_addr_half(a, 0) && ipv6_addr_half(a, 1) == 1;
}

static inline bool ipv6_addr_is_multicast(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xff;
}

static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	return !ipv6_addr_half(a, 0) && (ipv6_addr_half(a, 1) >> 32) == 0x0000ffff;
}

static inline int ipv6_addr_type(const struct in6_addr *a)
{
	return __ipv6_addr_type(a) & 0xffff;
}

/* Link-local unicast and interface- or link-scoped multicast name no
 * place without an interface. */
static inline bool ipv6_addr_needs_scope(const struct in6_addr *a)
{
	const int type = ipv6_addr_type(a);
	if (type & IPV6_ADDR_LINKLOCAL)
		return true;
	if (!(type & IPV6_ADDR_MULTICAST))
		return false;
	const int scope = a->s6_addr[1] & 0x0f;
	return scope == IPV6_ADDR_SCOPE_NODELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL;
}

/* Whether the first plen bits (0..128) agree. */
static inline bool ipv6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen)
{
	for (int i = 0; i < 2 && plen; i++) {
		const unsigned int n = plen < 64 ? plen : 64;
		const u64 mask = n == 64 ? ~0ULL : ~(~0ULL >> n);
		if ((ipv6_addr_half(a, i) ^ ipv6_addr_half(b, i)) & mask)
			return false;
		plen -= n;
	}
	return true;
}

/* The first plen bits of addr, the rest zero. */
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
	const int bytes = plen >> 3;
	const int bits = plen & 7;

	memcpy(pfx->s6_addr, addr->s6_addr, bytes);
	if (bytes < 16) {
		pfx->s6_addr[bytes] = bits ? addr->s6_addr[bytes] & (0xff00 >> bits) : 0;
		memset(pfx->s6_addr + bytes + 1, 0, 15 - bytes);
	}
}

/* The first bit in which a and b differ; 128 when they are equal. */
static inline int ipv6_addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 2; i++) {
		const u64 x = ipv6_addr_half(a, i) ^ ipv6_addr_half(b, i);
		if (x)
			return 64 * i + __builtin_clzll(x);
	}
	return 128;
}

/* The ::ffff:a.b.c.d form of an IPv4 address. */
static inline void ipv6_addr_set_v4mapped(__be32 addr, struct in6_addr *v4mapped)
{
	memset(v4mapped, 0, 10);
	v4mapped->s6_addr[10] = 0xff;
	v4mapped->s6_addr[11] = 0xff;
	memcpy(&v4mapped->s6_addr[12], &addr, 4);
}

/* Bytes of an extension header from its length byte; the authentication
 * header counts 4-byte units. */
#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
#define ipv6_authlen(p) (((p)->hdrlen + 2) << 2)

/* Counters: the namespace's and, when the packet's device has an IPv6
 * record, the record's. */
#define IP6_ADD_STATS(net, idev, field, val)                                                               \
	do {                                                                                               \
		struct inet6_dev *_idev = (idev);                                                          \
		if (_idev && _idev->stats.ipv6)                                                            \
			SNMP_ADD_STATS((struct ipstats_mib __percpu *)_idev->stats.ipv6, field, val);      \
		SNMP_ADD_STATS((net)->mib.ipv6_statistics, field, val);                                    \
	} while (0)
#define IP6_INC_STATS(net, idev, field) IP6_ADD_STATS(net, idev, field, 1)
#define __IP6_INC_STATS(net, idev, field) IP6_ADD_STATS(net, idev, field, 1)
#define __IP6_ADD_STATS(net, idev, field, val) IP6_ADD_STATS(net, idev, field, val)
#define IP6_UPD_PO_STATS(net, idev, field, val)                                                            \
	do {                                                                                               \
		IP6_INC_STATS(net, idev, field##PKTS);                                                     \
		IP6_ADD_STATS(net, idev, field##OCTETS, val);                                              \
	} while (0)
#define __IP6_UPD_PO_STATS(net, idev, field, val) IP6_UPD_PO_STATS(net, idev, field, val)

/* A set of extension headers a socket or one send carries; the record
 * and the header copies behind it are one allocation. */
struct ipv6_txoptions {
	refcount_t refcnt;
	/* Bytes of the record and the copies behind it. */
	int tot_len;
	/* Bytes of headers after a fragment header (dst1opt). */
	u16 opt_flen;
	/* Bytes of headers every fragment repeats. */
	u16 opt_nflen;
	struct ipv6_opt_hdr *hopopt;
	/* Destination options before a routing header. */
	struct ipv6_opt_hdr *dst0opt;
	struct ipv6_rt_hdr *srcrt;
	struct ipv6_opt_hdr *dst1opt;
	struct rcu_head rcu;
};

/* The IPv6 part of a datagram being assembled. */
struct inet6_cork {
	struct ipv6_txoptions *opt;
	u8 hop_limit;
	u8 tclass;
	u8 dontfrag : 1;
};

struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;

/* The IPv6 state of a socket; it lies in the transport's socket record
 * at the offset its proto gives, and inet_sock's pinet6 points to it. */
struct ipv6_pinfo {
	struct in6_addr saddr;
	struct in6_pktinfo sticky_pktinfo;
	/* The addresses the cached route is known valid for; NULL when
	 * nothing is cached. */
	const struct in6_addr *daddr_cache;
	const struct in6_addr *saddr_cache;
	__be32 flow_label;
	u32 frag_size;
	/* -1: the route's default. */
	s16 hop_limit;
	u8 mcast_hops;
	int ucast_oif;
	int mcast_oif;
	union {
		struct {
			u16 srcrt : 1, osrcrt : 1, rxinfo : 1, rxoinfo : 1, rxhlim : 1, rxohlim : 1, hopopts : 1,
				ohopopts : 1, dstopts : 1, odstopts : 1, rxflow : 1, rxtclass : 1, rxpmtu : 1,
				rxorigdstaddr : 1, recvfragsize : 1;
		} bits;
		u16 all;
	} rxopt;
	u8 srcprefs;
	/* 0-5; 0, 1 and 5 let the stack fragment its own datagrams. */
	u8 pmtudisc;
	u8 min_hopcount;
	u8 tclass;
	__be32 rcv_flowinfo;
	u32 dst_cookie;
	struct ipv6_mc_socklist __rcu *ipv6_mc_list;
	struct ipv6_ac_socklist *ipv6_ac_list;
	struct ipv6_fl_socklist __rcu *ipv6_fl_list;
	struct ipv6_txoptions __rcu *opt;
	struct sk_buff *pktoptions;
	struct sk_buff *rxpmtu;
	struct inet6_cork cork;
};

/* NULL for a socket of another family. */
static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
	return (struct ipv6_pinfo *)((const struct inet_sock *)sk)->pinet6;
}

/* The sections below are kept by the files they name. */

/* Receive path, extension headers on receive, reassembly, forwarding. */
extern "C" {
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
int ip6_forward(struct sk_buff *skb);
}

/* Options inside hop-by-hop and destination options headers. */
#define IPV6_TLV_PAD1 0
#define IPV6_TLV_PADN 1
#define IPV6_TLV_ROUTERALERT 5
#define IPV6_TLV_CALIPSO 7
#define IPV6_TLV_IOAM 49
#define IPV6_TLV_JUMBO 194
#define IPV6_TLV_HAO 201

/* Routing header types. */
#define IPV6_SRCRT_TYPE_0 0
#define IPV6_SRCRT_TYPE_2 2
#define IPV6_SRCRT_TYPE_3 3
#define IPV6_SRCRT_TYPE_4 4

/* ipv6_find_hdr's flags: a fragment header was passed (out); stop at an
 * authentication header; pass over routing headers with no segments
 * left. */
#define IP6_FH_F_FRAG (1 << 0)
#define IP6_FH_F_AUTH (1 << 1)
#define IP6_FH_F_SKIP_RH (1 << 2)

/* The RPL source routing header (routing type 3): the addresses after
 * the first eight bytes, each but the last shorn of its first cmpri
 * bytes, the last of its first cmpre, then pad zero bytes. */
struct ipv6_rpl_sr_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
	u8 cmpre : 4, cmpri : 4;
	u8 reserved : 4, pad : 4;
	u8 reserved1[2];
	u8 rpl_segdata[];
};
static_assert(sizeof(struct ipv6_rpl_sr_hdr) == 8);

/* The addresses of the expanded form. */
static inline struct in6_addr *rpl_segaddr(struct ipv6_rpl_sr_hdr *hdr)
{
	return (struct in6_addr *)hdr->rpl_segdata;
}

static inline const struct in6_addr *rpl_segaddr(const struct ipv6_rpl_sr_hdr *hdr)
{
	return (const struct in6_addr *)hdr->rpl_segdata;
}

struct net;
struct dst_entry;
struct fqdir;
struct packet_type;

extern "C" {
bool ipv6_ext_hdr(u8 nexthdr);
/* The offset of the first header that is not an extension header (a
 * later fragment's data counts as one, with *nexthdrp left at 44), or -1;
 * *frag_offp is the last fragment header's offset word. */
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
/* The type of the header found, its offset in *offset; -ENOENT or
 * -EBADMSG. target < 0 looks for the upper layer. */
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff,
		  int *flags);
/* The offset from the network header of the option of type in the
 * options header at offset, or -1. */
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);

/* The header carries n + 1 addresses; outhdr has room for the result. */
void ipv6_rpl_srh_compress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			   const struct in6_addr *daddr, unsigned char n);
void ipv6_rpl_srh_decompress(struct ipv6_rpl_sr_hdr *outhdr, const struct ipv6_rpl_sr_hdr *inhdr,
			     const struct in6_addr *daddr, unsigned char n);
void ipv6_rpl_addr_compress(void *dst, const struct in6_addr *addr, unsigned char pfx);
void ipv6_rpl_addr_decompress(struct in6_addr *dst, const struct in6_addr *daddr, const void *post,
			      unsigned char pfx);
}

/* A namespace's option limits (net->ipv6.sysctl) start at these. Counts
 * are non-padding options a header may carry; -N: at most N, and unknown
 * options are dropped silently. Lengths are bytes of a whole header. */
#define IP6_DEFAULT_MAX_HBH_OPTS_CNT 8
#define IP6_DEFAULT_MAX_DST_OPTS_CNT 8
#define IP6_DEFAULT_MAX_HBH_OPTS_LEN INT_MAX
#define IP6_DEFAULT_MAX_DST_OPTS_LEN INT_MAX

extern "C" {

/* The link-layer protocol handler and its parts. */
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void ipv6_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
/* The header checks; NULL when the packet was freed. */
struct sk_buff *ip6_rcv_core(struct sk_buff *skb, struct net_device *dev, struct net *net);
void ip6_sublist_rcv(struct list_head *head, struct net_device *dev, struct net *net);
int ip6_rcv_finish(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip6_rcv_finish_core(struct net *net, struct sock *sk, struct sk_buff *skb);
/* Input operations of local and multicast routes. */
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
/* The next-header loop; have_final: nexthdr names an encapsulated
 * payload after a transport. */
void ip6_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int nexthdr, bool have_final);
/* The extension-header and fragment handlers, then the link-layer
 * protocol. */
int ipv6_packet_init(void);
void ipv6_packet_cleanup(void);

/* Options headers: true when every option was taken; on false the
 * packet is gone. max_count < 0 refuses unknown options. */
bool ip6_parse_tlv(bool hopbyhop, struct sk_buff *skb, int max_count);
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff, bool disallow_unknowns);
/* 1: the transport header moved past the header; -1: the packet is
 * gone. */
int ipv6_parse_hopopts(struct sk_buff *skb);
int ipv6_destopt_rcv(struct sk_buff *skb);
int ipv6_rthdr_rcv(struct sk_buff *skb);
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);

/* Reassembly: 1 when a whole datagram goes on, negative when the
 * fragment was taken or dropped. */
int ipv6_frag_rcv(struct sk_buff *skb);
/* The namespace's queues of IPv6 fragments. */
struct fqdir *ip6_frags_dir(const struct net *net);
int ipv6_frag_init(void);
void ipv6_frag_exit(void);

int ip6_forward(struct sk_buff *skb);
int ip6_forward_finish(struct net *net, struct sock *sk, struct sk_buff *skb);
}

/* Output path, extension headers on send, fragmentation. */
extern "C" {
int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
}

/* When a header this host builds gets a flow label of its own: never,
 * unless the socket opts out, only when it opts in, always. */
#define IP6_AUTO_FLOW_LABEL_OFF 0
#define IP6_AUTO_FLOW_LABEL_OPTOUT 1
#define IP6_AUTO_FLOW_LABEL_OPTIN 2
#define IP6_AUTO_FLOW_LABEL_FORCED 3

/* The largest packet: a full payload behind the fixed header. */
#define IP6_MAX_MTU (IPV6_MAXPLEN + sizeof(struct ipv6hdr))

/* Size of a jumbo payload length option. */
#define IPV6_JUMBO_HBH_LEN 8

/* The settings of one datagram send, from the socket and the send's
 * control messages; -1 in hlimit, tclass or dontfrag: the socket's. */
struct ipcm6_cookie {
	struct sockcm_cookie sockc;
	s16 hlimit;
	s16 tclass;
	u16 gso_size;
	s8 dontfrag;
	struct ipv6_txoptions *opt;
};

/* A send's settings before its control messages: the socket's. */
static inline void ipcm6_init_sk(struct ipcm6_cookie *ipc6, const struct sock *sk)
{
	*ipc6 = (struct ipcm6_cookie){};
	ipc6->hlimit = -1;
	ipc6->tclass = inet6_sk(sk)->tclass;
	ipc6->dontfrag = (s8)inet_test_bit(INET_FLAGS_DONTFRAG, sk);
	sockcm_init(&ipc6->sockc, sk);
}

/* The socket's sticky headers with a reference, or NULL. */
static inline struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np)
{
	rcu_read_lock();
	struct ipv6_txoptions *opt = rcu_dereference(np->opt);
	if (opt && !refcount_inc_not_zero(&opt->refcnt))
		opt = nullptr;
	rcu_read_unlock();
	return opt;
}

static inline void txopt_put(struct ipv6_txoptions *opt)
{
	if (opt && refcount_dec_and_test(&opt->refcnt))
		kfree_rcu(opt, rcu);
}

/* A walk over a packet's chain of buffers that are already fragment
 * sized: each gets a copy of the unfragmentable part (tmp_hdr, hlen
 * bytes) and a fragment header. */
struct ip6_fraglist_iter {
	struct ipv6hdr *tmp_hdr;
	struct sk_buff *frag;
	int offset;
	unsigned int hlen;
	__be32 frag_id;
	u8 nexthdr;
};

/* A walk copying a packet into new fragments of mtu data bytes each;
 * prevhdr points into the source packet. */
struct ip6_frag_state {
	u8 *prevhdr;
	unsigned int hlen;
	unsigned int mtu;
	unsigned int left;
	int offset;
	int ptr;
	int hroom;
	int troom;
	__be32 frag_id;
	u8 nexthdr;
};

/* The IPv6 route a dst_entry is the head of. */
static inline struct rt6_info *dst_rt6_info(const struct dst_entry *dst) { return (struct rt6_info *)dst; }

/* Whether the socket lets this host fragment what it sends regardless of
 * the path MTU. */
static inline bool ip6_sk_ignore_df(const struct sock *sk)
{
	const u8 pmtudisc = READ_ONCE(inet6_sk(sk)->pmtudisc);
	return pmtudisc < IPV6_PMTUDISC_DO || pmtudisc == IPV6_PMTUDISC_OMIT;
}

/* Whether the route's MTU rules, rather than the device's. */
static inline bool ip6_sk_use_pmtu(const struct sock *sk)
{
	return READ_ONCE(inet6_sk(sk)->pmtudisc) < IPV6_PMTUDISC_PROBE;
}

struct flowi6;
struct net;
struct rt6_info;

typedef int (*ip6_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

extern "C" {
/* Sending a packet whose transport built it with its route attached. */
int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, __u32 mark,
	     struct ipv6_txoptions *opt, int tclass, u32 priority);
int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_finish_output2(struct net *net, struct sock *sk, struct sk_buff *skb);
/* 1: the caller sends through dst_output; else taken or the hook's error. */
int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
/* The hop limit a datagram socket's send gets when the call sets none:
 * the socket's (multicast or unicast), else the route's. */
static inline int ip6_sk_dst_hoplimit(const struct ipv6_pinfo *np, const struct flowi6 *fl6, struct dst_entry *dst)
{
	int hlimit = ipv6_addr_is_multicast((const struct in6_addr *)fl6->daddr) ? READ_ONCE(np->mcast_hops)
										  : READ_ONCE(np->hop_limit);
	return hlimit < 0 ? ip6_dst_hoplimit(dst) : hlimit;
}
/* The MTU a packet is cut to on its route. */
unsigned int ip6_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb);
/* The flow label of a header this host builds for a flow. */
__be32 ip6_make_flowlabel(struct net *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  struct flowi6 *fl6);
bool ip6_autoflowlabel(struct net *net, const struct sock *sk);

/* Fragmentation. */
int ip6_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct net *, struct sock *, struct sk_buff *));
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
__be32 ipv6_select_ident(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr);
__be32 ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb);
int ip6_fraglist_init(struct sk_buff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
		      struct ip6_fraglist_iter *iter);
void ip6_fraglist_prepare(struct sk_buff *skb, struct ip6_fraglist_iter *iter);
void ip6_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom,
		   int hdr_room, u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_frag_state *state);
struct sk_buff *ip6_frag_next(struct sk_buff *skb, struct ip6_frag_state *state);

/* Extension headers in front of an outgoing packet; each push answers
 * the next-header value the header before it carries. */
u8 ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 proto, struct in6_addr **daddr,
			struct in6_addr *saddr);
u8 ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 proto);
u8 ipv6_push_exthdr(struct sk_buff *skb, u8 proto, u8 type, struct ipv6_opt_hdr *opt);
/* Option sets: a copy with one header replaced (NULL: none left). */
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr *newopt);
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt);
struct ipv6_txoptions *__ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt);
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig);

/* Datagram assembly through a cork. */
int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct inet6_cork *v6_cork,
		   struct ipcm6_cookie *ipc6, struct rt6_info *rt);
void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork);
int __ip6_append_data(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork_full,
		      struct inet6_cork *v6_cork, struct page_frag *pfrag, ip6_getfrag_t getfrag, void *from,
		      size_t length, int transhdrlen, unsigned int flags);
struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
			       struct inet6_cork *v6_cork);
void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
				struct inet6_cork *v6_cork);
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct rt6_info *rt, unsigned int flags,
			     struct inet_cork_full *cork);
int ip6_send_skb(struct sk_buff *skb);

/* Errors a send reports on the socket's error queue. */
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);
}

/* The socket family and the protocol switch. */

struct inet_protosw;
struct in6_rtmsg;
struct fib6_config;
struct fib6_info;
struct fib6_nh;
struct nl_info;
struct netlink_ext_ack;
struct nlmsghdr;
struct net_device;
struct socket;
struct sockaddr;
struct msghdr;
struct netlink_callback;
struct fib6_table;
struct fib6_walker;

/* One route dump's call: the buffer being filled, the request and its
 * filter. */
struct rt6_rtnl_dump_arg {
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct net *net;
	struct fib_dump_filter filter;
};

extern "C" {
/* Non-zero when IPv6 was disabled at boot ("ipv6.disable=1"). */
extern int disable_ipv6_mod;
/* Boot-time starting values of every namespace's "default" settings. */
struct ipv6_params {
	int disable_ipv6;
	int autoconf;
};
extern struct ipv6_params ipv6_defaults;
/* 0, -EINVAL for a type past the switch, -EPERM when a permanent row
 * holds the protocol. */
int inet6_register_protosw(struct inet_protosw *p);
void inet6_unregister_protosw(struct inet_protosw *p);
int inet6_create(struct net *net, struct socket *sock, int protocol, int kern);
/* flags: BIND_* of <korvu/inet_common.h>. */
int __inet6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int inet6_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_release(struct socket *sock);
void inet6_cleanup_sock(struct sock *sk);
void inet6_sock_destruct(struct sock *sk);
/* The address length, 28, or -ENOTCONN. */
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
int inet6_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int inet6_sk_rebuild_header(struct sock *sk);
int inet6_net_init(struct net *net);
void inet6_net_exit(struct net *net);

/* Whether addr is one of dev's (any device's when dev is NULL). */
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);

/* Route configuration: from a route message, validated into an entry,
 * added to and deleted from the tables. All run under the routing
 * netlink lock. */
int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg,
		       struct netlink_ext_ack *extack);
/* An entry with one reference, or an error pointer. */
struct fib6_info *ip6_route_info_create(struct fib6_config *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
int ip6_route_add(struct fib6_config *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
int ip6_ins_rt(struct net *net, struct fib6_info *rt);
int ip6_route_del(struct fib6_config *cfg, struct netlink_ext_ack *extack);
/* Consumes one reference of rt. */
int ip6_del_rt(struct net *net, struct fib6_info *rt, bool skip_notify);
int ip6_route_multipath_add(struct fib6_config *cfg, struct netlink_ext_ack *extack);
int ip6_route_multipath_del(struct fib6_config *cfg, struct netlink_ext_ack *extack);
void ip6_route_mpath_notify(struct fib6_info *rt, struct fib6_info *rt_last, struct nl_info *info,
			    unsigned int nlflags);
/* The device through which cfg's gateway is reached: *_dev when none
 * was given, with a reference, and *idev its IPv6 record. */
int ip6_route_check_nh(struct net *net, struct fib6_config *cfg, struct net_device **_dev,
		       netdevice_tracker *dev_tracker, struct inet6_dev **idev);
int ip6_nh_lookup_table(struct net *net, struct fib6_config *cfg, const struct in6_addr *gw_addr, u32 tbid,
			int flags, struct fib6_result *res);
/* SIOCADDRT and SIOCDELRT with the request already copied in. */
int ipv6_route_ioctl(struct net *net, unsigned int cmd, struct in6_rtmsg *rtmsg);
/* The route message handlers of the IPv6 family. */
int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* An entry changed in place: RTM_NEWROUTE with NLM_F_REPLACE. */
void fib6_rt_update(struct net *net, struct fib6_info *rt, struct nl_info *info);
/* Dumps: positive while more is to come. */
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
int fib6_dump_table(struct fib6_table *table, struct sk_buff *skb, struct netlink_callback *cb);
int fib6_dump_node(struct fib6_walker *w);
int fib6_dump_done(struct netlink_callback *cb);
/* -1 when the entry is done, else how many of its messages went out
 * before the buffer filled. */
int rt6_dump_route(struct fib6_info *rt, void *p_arg, unsigned int skip);
/* 0, or -EMSGSIZE when the buffer filled. */
int rt6_nh_dump_exceptions(struct fib6_nh *nh, void *arg);
/* Adds one path's share of a route message's size to *(int *)arg. */
int rt6_nh_nlmsg_size(struct fib6_nh *nh, void *arg);
}

/* Socket options and their entry points, and control messages of
 * datagram sockets. */

/* A socket that wants the packets carrying a Router Alert option of
 * value sel; forwarding hands them over instead of routing them. */
struct ip6_ra_chain {
	struct ip6_ra_chain *next;
	struct sock *sk;
	int sel;
	void (*destructor)(struct sock *);
};

extern "C" {
/* The Router Alert sockets, each entry holding a reference on its
 * socket; writers take the lock with soft interrupts off. */
extern struct ip6_ra_chain *ip6_ra_chain;
extern rwlock_t ip6_ra_lock;
/* Switched on for good by the first socket that sets a minimum received
 * hop limit, so receive paths check min_hopcount only after that. */
extern struct static_key_false ip6_min_hopcount;

/* The transports' setsockopt and getsockopt for levels IPPROTO_IP (IPv4
 * mapped sockets) and IPPROTO_IPV6. */
int ipv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* Level IPPROTO_IPV6 itself; optval may point to kernel memory. */
int do_ipv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_ipv6_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
/* sel >= 0 registers a raw socket for that Router Alert value, < 0
 * unregisters it. */
int ip6_ra_control(struct sock *sk, int sel);
/* The protocol-independent membership requests; caller holds the
 * routing-netlink lock, then the socket lock. */
int ipv6_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen);
int compat_ipv6_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen);
int do_ipv6_mcast_group_source(struct sock *sk, int optname, sockptr_t optval, int optlen);
int compat_ipv6_set_mcast_msfilter(struct sock *sk, sockptr_t optval, int optlen);
/* len is the caller's buffer length, already read from optlen. */
int ipv6_get_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len);
int compat_ipv6_get_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len);
/* False when IPv6 was disabled at boot. */
bool ipv6_mod_enabled(void);
/* The raw socket's ioctl for 32-bit callers. */
int compat_rawv6_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg);

/* A send's control messages into fl6 and ipc6; the headers ipc6->opt
 * gets point into msg's control buffer. */
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6);
/* The control messages a receiver asked for: the packet information
 * any datagram carries, then what only an IPv6 packet has. */
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
}

/* Datagram connect, the error queue, /proc socket lines and flow labels. */

struct pid;
struct seq_file;
struct timer_list;

#define IPV6_FLOWLABEL_MASK cpu_to_be32(0x000FFFFF)
/* Labels with this bit are drawn statelessly by senders (when the
 * namespace keeps the ranges apart). */
#define IPV6_FLOWLABEL_STATELESS_FLAG cpu_to_be32(0x00080000)
#define IPV6_TCLASS_MASK (IPV6_FLOWINFO_MASK & ~IPV6_FLOWLABEL_MASK)

/* A leased flow label: one table of them for all namespaces, chained by
 * the label's low byte; the table and the times are under the table's
 * lock, readers walk it under RCU. */
struct ip6_flowlabel {
	struct ip6_flowlabel __rcu *next;
	/* Network order, label bits only. */
	__be32 label;
	/* Holders; 0: lingering until expires. */
	atomic_t users;
	struct in6_addr dst;
	/* Non-fragmentable headers sent with the label, or NULL. */
	struct ipv6_txoptions *opt;
	/* Jiffies the record stays after its last holder. */
	unsigned long linger;
	struct rcu_head rcu;
	/* IPV6_FL_S_*. */
	u8 share;
	union {
		/* IPV6_FL_S_PROCESS: a reference. */
		struct pid *pid;
		/* IPV6_FL_S_USER: the effective user. */
		kuid_t uid;
	} owner;
	unsigned long lastuse;
	unsigned long expires;
	struct net *fl_net;
};

/* One label a socket holds (ipv6_pinfo.ipv6_fl_list). */
struct ipv6_fl_socklist {
	struct ipv6_fl_socklist __rcu *next;
	struct ip6_flowlabel *fl;
	struct rcu_head rcu;
};

extern "C" {
/* Counts labels shared in a restricted mode or carrying headers; while it
 * is zero senders need not look labels up. */
extern struct static_key_false ipv6_flowlabel_exclusive;

/* Connect; the caller of the first holds the socket lock. */
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* -EAFNOSUPPORT for anything but an IPv6 address. */
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Looks up and stores the connected socket's route; fix_sk_saddr fills
 * unspecified source and receive addresses from it. */
int ip6_datagram_dst_update(struct sock *sk, bool fix_sk_saddr);
void ip6_datagram_release_cb(struct sock *sk);

/* The error queue; ipv6_local_error and ipv6_local_rxpmtu are declared
 * with the output path. */
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
/* Bytes copied, -EAGAIN when nothing is queued. */
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);

/* The header line of the IPv6 datagram socket files (udp6, raw6, icmp6). */
#define IPV6_SEQ_DGRAM_HEADER                                                                                  \
	"  sl  local_address                         remote_address                        st tx_queue rx_queue " \
	"tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
/* One /proc line of a datagram socket; ports in host order. */
void __ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp, int rqueue,
			       int bucket);

/* Flow label records: a new unlinked record with one user, or NULL with
 * the error in *err_p; optval holds the request and its control
 * messages. */
struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk, struct in6_flowlabel_req *freq, sockptr_t optval,
				int optlen, int *err_p);
/* Seconds; 0 or -EPERM. Times only grow. */
int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires);
/* With a user taken, or NULL (a lingering record is not revived). */
struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label);
struct ip6_flowlabel *__fl6_sock_lookup(struct sock *sk, __be32 label);
void fl_release(struct ip6_flowlabel *fl);
void fl_free_rcu(struct rcu_head *head);
void fl6_free_socklist(struct sock *sk);
/* The options to send with: the label's, or opt_space combining them
 * with a send's fragmentable ones. */
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt);

/* IPV6_FLOWLABEL_MGR: set, and the get side filling freq (-ENOENT when
 * the socket has no such label). */
int ipv6_flowlabel_opt(struct sock *sk, sockptr_t optval, int optlen);
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);

/* The collector, /proc/net/ip6_flowlabel and start-up. */
void ip6_fl_gc(struct timer_list *unused);
int ip6_flowlabel_proc_init(struct net *net);
void ip6_flowlabel_net_exit(struct net *net);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
}

/* The label a send names: NULL when no label need be checked, an error
 * pointer when the socket does not hold it. */
static inline struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label)
{
	if (static_branch_unlikely(&ipv6_flowlabel_exclusive) && READ_ONCE(sock_net(sk)->ipv6.flowlabel_has_excl)) {
		struct ip6_flowlabel *fl = __fl6_sock_lookup(sk, label);
		return fl ? fl : (struct ip6_flowlabel *)ERR_PTR(-ENOENT);
	}
	return nullptr;
}

static inline void fl6_sock_release(struct ip6_flowlabel *fl)
{
	if (fl)
		atomic_dec(&fl->users);
}
