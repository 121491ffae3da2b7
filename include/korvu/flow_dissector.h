/* The flow dissector: a packet's headers parsed into the keys a caller
 * asks for, stored at the offsets its dissector names in a container of
 * the caller's; and the flow hash computed from the standard keys. */
#pragma once

#include <korvu/siphash.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/types.h>

/* Defines how parsed packet headers are described, stored and hashed. A caller lists key ids with
   container offsets, skb_flow_dissector_init takes that list into a flow_dissector, and
   __skb_flow_dissect takes the dissector together with the container its offsets refer to. The
   inline wrappers use two shared dissectors whose containers are flow_keys and flow_keys_basic, so
   those layouts and the dissectors' offsets must change together. The get-hash helpers keep their
   result in the sk_buff itself and reuse it on later calls. */
struct net;
struct bpf_prog;
struct flowi6;
struct nf_conn;

enum flow_dissector_ctrl_flags {
	FLOW_DIS_IS_FRAGMENT = 1 << 0,
	FLOW_DIS_FIRST_FRAG = 1 << 1,
	FLOW_DIS_F_TUNNEL_CSUM = 1 << 2,
	FLOW_DIS_F_TUNNEL_DONT_FRAGMENT = 1 << 3,
	FLOW_DIS_F_TUNNEL_OAM = 1 << 4,
	FLOW_DIS_F_TUNNEL_CRIT_OPT = 1 << 5,
	FLOW_DIS_ENCAPSULATION = 1 << 6,
};

enum flow_dissect_ret {
	FLOW_DISSECT_RET_OUT_GOOD,
	FLOW_DISSECT_RET_OUT_BAD,
	FLOW_DISSECT_RET_PROTO_AGAIN,
	FLOW_DISSECT_RET_IPPROTO_AGAIN,
	FLOW_DISSECT_RET_CONTINUE,
};

/* What a walk was asked to do beyond parsing. */
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG (1 << 0)
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL (1 << 1)
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP (1 << 2)
#define FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP (1 << 3)

struct flow_dissector_key_control {
	u16 thoff;
	u16 addr_type;
	u32 flags;
};

/* The named padding byte rounds the key to 4 bytes, and it lies in the hashed part of flow_keys.
   It must hold the same value for equal flows, which the zeroing in the wrappers provides. */
struct flow_dissector_key_basic {
	__be16 n_proto;
	u8 ip_proto;
	u8 padding;
};

struct flow_dissector_key_tags {
	u32 flow_label;
};

struct flow_dissector_key_vlan {
	/* Both members view the same 16 bits, so writing one replaces the other, and no byte-order
	   conversion happens between them. */
	union {
		struct {
			u16 vlan_id : 12, vlan_dei : 1, vlan_priority : 3;
		};
		__be16 vlan_tci;
	};
	__be16 vlan_tpid;
	__be16 vlan_eth_type;
	u16 padding;
};

/* The four fields fill exactly 32 bits. With bit-fields allocated from the low end, label 16,
   bottom-of-stack 1 and TTL 64 make 0x10000 + 0x100 + 0x40 = 0x10140 in host order. */
struct flow_dissector_mpls_lse {
	u32 mpls_ttl : 8, mpls_bos : 1, mpls_tc : 3, mpls_label : 20;
};

#define FLOW_DIS_MPLS_MAX 7
struct flow_dissector_key_mpls {
	struct flow_dissector_mpls_lse ls[FLOW_DIS_MPLS_MAX];
	u8 used_lses;
};

struct flow_dissector_key_enc_opts {
	/* 255 is the largest length that the u8 len can express, so the array and its length field
	   have to be resized together. */
	u8 data[255];
	u8 len;
	u32 dst_opt_type;
};

struct flow_dissector_key_keyid {
	__be32 keyid;
};

struct flow_dissector_key_ipv4_addrs {
	__be32 src;
	__be32 dst;
};

struct flow_dissector_key_ipv6_addrs {
	u8 src[16];
	u8 dst[16];
};

struct flow_dissector_key_tipc {
	__be32 key;
};

struct flow_dissector_key_addrs {
	/* The union carries no tag of its own. A reader needs the address kind from elsewhere, such as
	   addr_type in the control key, before picking a member. */
	union {
		struct flow_dissector_key_ipv4_addrs v4addrs;
		struct flow_dissector_key_ipv6_addrs v6addrs;
		struct flow_dissector_key_tipc tipckey;
	};
};

struct flow_dissector_key_arp {
	__u32 sip;
	__u32 tip;
	__u8 op;
	unsigned char sha[6];
	unsigned char tha[6];
};

struct flow_dissector_key_ports {
	/* The ports word covers source and destination together, so both can be copied or compared in
	   one access. Source comes first in memory, as in TCP and UDP headers. */
	union {
		__be32 ports;
		struct {
			__be16 src;
			__be16 dst;
		};
	};
};

struct flow_dissector_key_ports_range {
	/* tp shares its storage with tp_min, so a single port pair written through tp is also what
	   tp_min reads; tp_max lies in the 4 bytes after it. */
	union {
		struct flow_dissector_key_ports tp;
		struct {
			struct flow_dissector_key_ports tp_min;
			struct flow_dissector_key_ports tp_max;
		};
	};
};

struct flow_dissector_key_icmp {
	struct {
		u8 type;
		u8 code;
	};
	u16 id;
};

struct flow_dissector_key_eth_addrs {
	unsigned char dst[6];
	unsigned char src[6];
};

struct flow_dissector_key_tcp {
	__be16 flags;
};

struct flow_dissector_key_ip {
	__u8 tos;
	__u8 ttl;
};

struct flow_dissector_key_meta {
	int ingress_ifindex;
	u16 ingress_iftype;
	u8 l2_miss;
};

struct flow_dissector_key_ct {
	u16 ct_state;
	u16 ct_zone;
	u32 ct_mark;
	u32 ct_labels[4];
};

struct flow_dissector_key_hash {
	u32 hash;
};

struct flow_dissector_key_num_of_vlans {
	u8 num_of_vlans;
};

struct flow_dissector_key_pppoe {
	__be16 session_id;
	__be16 ppp_proto;
	__be16 type;
};

struct flow_dissector_key_l2tpv3 {
	__be32 session_id;
};

struct flow_dissector_key_ipsec {
	__be32 spi;
};

struct flow_dissector_key_cfm {
	u8 mdl_ver;
	u8 opcode;
};

/* Each value serves both as a bit number in used_keys and as an index into offset[].
   FLOW_DISSECTOR_KEY_MAX is 33 here, so 32 bits would not hold the set, and a 64-bit mask limits
   the list to 64 keys. */
enum flow_dissector_key_id {
	FLOW_DISSECTOR_KEY_CONTROL,
	FLOW_DISSECTOR_KEY_BASIC,
	FLOW_DISSECTOR_KEY_IPV4_ADDRS,
	FLOW_DISSECTOR_KEY_IPV6_ADDRS,
	FLOW_DISSECTOR_KEY_PORTS,
	FLOW_DISSECTOR_KEY_PORTS_RANGE,
	FLOW_DISSECTOR_KEY_ICMP,
	FLOW_DISSECTOR_KEY_ETH_ADDRS,
	FLOW_DISSECTOR_KEY_TIPC,
	FLOW_DISSECTOR_KEY_ARP,
	FLOW_DISSECTOR_KEY_VLAN,
	FLOW_DISSECTOR_KEY_FLOW_LABEL,
	FLOW_DISSECTOR_KEY_GRE_KEYID,
	FLOW_DISSECTOR_KEY_MPLS_ENTROPY,
	FLOW_DISSECTOR_KEY_ENC_KEYID,
	FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS,
	FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS,
	FLOW_DISSECTOR_KEY_ENC_CONTROL,
	FLOW_DISSECTOR_KEY_ENC_PORTS,
	FLOW_DISSECTOR_KEY_MPLS,
	FLOW_DISSECTOR_KEY_TCP,
	FLOW_DISSECTOR_KEY_IP,
	FLOW_DISSECTOR_KEY_CVLAN,
	FLOW_DISSECTOR_KEY_ENC_IP,
	FLOW_DISSECTOR_KEY_ENC_OPTS,
	FLOW_DISSECTOR_KEY_META,
	FLOW_DISSECTOR_KEY_CT,
	FLOW_DISSECTOR_KEY_HASH,
	FLOW_DISSECTOR_KEY_NUM_OF_VLANS,
	FLOW_DISSECTOR_KEY_PPPOE,
	FLOW_DISSECTOR_KEY_L2TPV3,
	FLOW_DISSECTOR_KEY_CFM,
	FLOW_DISSECTOR_KEY_IPSEC,
	FLOW_DISSECTOR_KEY_MAX,
};

struct flow_dissector_key {
	enum flow_dissector_key_id key_id;
	/* Held as an unsigned short once in a flow_dissector, so a key must start within the first
	   65535 bytes of its container. */
	size_t offset;
};

/* offset[id] has meaning only when bit id of used_keys is set. */
struct flow_dissector {
	unsigned long long used_keys;
	unsigned short int offset[FLOW_DISSECTOR_KEY_MAX];
};

struct flow_keys_basic {
	struct flow_dissector_key_control control;
	struct flow_dissector_key_basic basic;
};

/* From basic up to addrs the members take 4 + 4 + 8 + 8 + 4 + 4 + 4 = 36 bytes without gaps. With
   IPv4 addresses the part in use is thus 44 bytes, and with IPv6 addresses 68. */
struct flow_keys {
	struct flow_dissector_key_control control;
#define FLOW_KEYS_HASH_START_FIELD basic
	/* Hashing starts here, which leaves out control: packets of one flow may differ in transport
	   offset or flags and must still hash alike. The alignment lets siphash read the keys in place
	   as aligned words. */
	struct flow_dissector_key_basic basic __aligned(SIPHASH_ALIGNMENT);
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_vlan cvlan;
	struct flow_dissector_key_keyid keyid;
	struct flow_dissector_key_ports ports;
	struct flow_dissector_key_icmp icmp;
	/* The addresses must stay last: the hash covers only the part in use. */
	struct flow_dissector_key_addrs addrs;
};

/* Follows the start field named inside flow_keys, so moving the start of the hashed part needs a
   change only there. */
#define FLOW_KEYS_HASH_OFFSET offsetof(struct flow_keys, FLOW_KEYS_HASH_START_FIELD)

struct flow_keys_digest {
	u8 data[16];
};

/* The flow keys a flow-dissection program returns. */
struct bpf_flow_keys {
	u16 nhoff;
	u16 thoff;
	u16 addr_proto;
	u8 is_frag;
	u8 is_first_frag;
	u8 is_encap;
	u8 ip_proto;
	__be16 n_proto;
	__be16 sport;
	__be16 dport;
	/* The IPv4 addresses overlay the first two words of ipv6_src, so only one family can be held
	   at a time. */
	union {
		struct {
			__be32 ipv4_src;
			__be32 ipv4_dst;
		};
		struct {
			u32 ipv6_src[4];
			u32 ipv6_dst[4];
		};
	};
	u32 flags;
	__be32 flow_label;
};

struct bpf_flow_dissector {
	struct bpf_flow_keys *flow_keys;
	const struct sk_buff *skb;
	/* data and data_end bound the bytes a program may read; data_end points just past the last
	   one. */
	const void *data;
	const void *data_end;
};

/* Verdicts of a flow-dissection program. */
#define BPF_OK 0
#define BPF_FLOW_DISSECTOR_CONTINUE 129
/* These three flags have the same bit values as their FLOW_DISSECTOR_F_ counterparts;
   STOP_BEFORE_ENCAP has no counterpart among them. */
#define BPF_FLOW_DISSECTOR_F_PARSE_1ST_FRAG (1U << 0)
#define BPF_FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL (1U << 1)
#define BPF_FLOW_DISSECTOR_F_STOP_AT_ENCAP (1U << 2)

/* Connection-tracking state flags as classifiers report them. */
#define TCA_FLOWER_KEY_CT_FLAGS_NEW (1 << 0)
#define TCA_FLOWER_KEY_CT_FLAGS_ESTABLISHED (1 << 1)
#define TCA_FLOWER_KEY_CT_FLAGS_RELATED (1 << 2)
#define TCA_FLOWER_KEY_CT_FLAGS_TRACKED (1 << 3)
#define TCA_FLOWER_KEY_CT_FLAGS_INVALID (1 << 4)
#define TCA_FLOWER_KEY_CT_FLAGS_REPLY (1 << 5)

extern "C" {
extern struct flow_dissector flow_keys_dissector;
extern struct flow_dissector flow_keys_basic_dissector;

void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count);
int init_default_flow_dissectors(void);
/* To walk the packet's own headers, callers pass null data and zeros for proto, nhoff and hlen, as
   skb_flow_dissect does. The container must be large enough for each key at its offset. */
bool __skb_flow_dissect(const struct net *net, const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, const void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags);
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen_proto);
void skb_flow_get_icmp_tci(const struct sk_buff *skb, struct flow_dissector_key_icmp *key_icmp, const void *data,
			   int thoff, int hlen);
u32 bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		     unsigned int flags);
int flow_dissector_bpf_prog_attach_check(struct net *net, struct bpf_prog *prog);
/* keys is not const, so a caller that needs its keys unchanged afterwards should pass a copy. */
u32 __flow_hash_from_keys(struct flow_keys *keys, const siphash_key_t *keyval);
u32 flow_hash_from_keys(struct flow_keys *keys);
u32 flow_hash_from_keys_seed(struct flow_keys *keys, const siphash_key_t *keyval);
void __skb_get_hash_net(const struct net *net, struct sk_buff *skb);
u32 __skb_get_hash_symmetric_net(const struct net *net, const struct sk_buff *skb);
u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb);
u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys);
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys_basic *keys, int hlen);
u32 skb_get_poff(const struct sk_buff *skb);
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow);
__be32 flow_get_u32_src(const struct flow_keys *flow);
__be32 flow_get_u32_dst(const struct flow_keys *flow);
void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			   void *target_container);
void skb_flow_dissect_hash(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			   void *target_container);
void skb_flow_dissect_ct(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container,
			 u16 *ctinfo_map, size_t mapsize, bool post_ct, u16 zone);
void skb_flow_dissect_tunnel_info(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				  void *target_container);

/* What connection tracking knows of a packet: its entry's state index,
 * zone, mark and labels; false when it has no entry. */
bool nf_ct_flow_info(const struct sk_buff *skb, unsigned int *ctinfo, u16 *zone, u32 *mark, u32 labels[4],
		     bool *has_labels);
u32 bpf_prog_run_flow_dissector(struct bpf_prog *prog, struct bpf_flow_dissector *ctx);
}

static inline bool dissector_uses_key(const struct flow_dissector *flow_dissector, enum flow_dissector_key_id key_id)
{
	/* The shift must be done in 64 bits because key ids reach 32. The bool return type turns any
	   surviving bit into true, where an int would drop bit 32. */
	return flow_dissector->used_keys & (1ULL << key_id);
}

static inline void *skb_flow_dissector_target(struct flow_dissector *flow_dissector,
					      enum flow_dissector_key_id key_id, void *target_container)
{
	/* Nothing here checks that the key is in use, so call dissector_uses_key first; for an unused
	   key the offset does not describe a place reserved for it. */
	return ((char *)target_container) + flow_dissector->offset[key_id];
}

/* Unlike the two flow_keys wrappers below, this one leaves the container as it is, so the caller
   must clear it if it will read keys the packet may lack. */
static inline bool skb_flow_dissect(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				    void *target_container, unsigned int flags)
{
	return __skb_flow_dissect(nullptr, skb, flow_dissector, target_container, nullptr, 0, 0, 0, flags);
}

static inline bool skb_flow_dissect_flow_keys(const struct sk_buff *skb, struct flow_keys *flow, unsigned int flags)
{
	/* Clearing first makes keys for absent headers read as zero, and keeps stale bytes out of a
	   hash later taken over the structure. */
	memset(flow, 0, sizeof(*flow));
	return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, flow, nullptr, 0, 0, 0, flags);
}

/* Takes the raw data, protocol, offset and length from the caller, so headers can be parsed from a
   buffer given apart from an sk_buff. */
static inline bool skb_flow_dissect_flow_keys_basic(const struct net *net, const struct sk_buff *skb,
						    struct flow_keys_basic *flow, const void *data, __be16 proto,
						    int nhoff, int hlen, unsigned int flags)
{
	memset(flow, 0, sizeof(*flow));
	return __skb_flow_dissect(net, skb, &flow_keys_basic_dissector, flow, data, proto, nhoff, hlen, flags);
}

static inline __be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto)
{
	return __skb_flow_get_ports(skb, thoff, ip_proto, nullptr, 0);
}

static inline u32 skb_get_hash_net(const struct net *net, struct sk_buff *skb)
{
	/* Either flag means skb->hash already holds a usable value, so a hash that is present is kept
	   and not recomputed. Testing the hash for 0 instead would not tell a missing one from a
	   computed zero. */
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash_net(net, skb);
	return skb->hash;
}

/* Passes no namespace; a caller that has one at hand uses skb_get_hash_net. */
static inline u32 skb_get_hash(struct sk_buff *skb) { return skb_get_hash_net(nullptr, skb); }
