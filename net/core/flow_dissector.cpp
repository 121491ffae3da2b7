/* The flow dissector: walks a packet's headers by EtherType and IP
 * protocol into the keys a dissector asks for, with an optional
 * flow-dissection program in its place; and the flow hash over the
 * standard keys. */
#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/dst_metadata.h>
#include <korvu/flow.h>
#include <korvu/flow_dissector.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/siphash.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>

/* EtherTypes. */
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_RARP 0x8035
#define ETH_P_8021Q 0x8100
#define ETH_P_8021AD 0x88A8
#define ETH_P_IPV6 0x86DD
#define ETH_P_PPP_SES 0x8864
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_TIPC 0x88CA
#define ETH_P_BATMAN 0x4305
#define ETH_P_HSR 0x892F
#define ETH_P_PRP 0x88FB
#define ETH_P_FCOE 0x8906
#define ETH_P_1588 0x88F7
#define ETH_P_CFM 0x8902
#define ETH_P_TEB 0x6558
#define ETH_P_PPP 0x880B

/* IP protocols. */
#define IPPROTO_HOPOPTS 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_DCCP 33
#define IPPROTO_IPV6 41
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_ICMPV6 58
#define IPPROTO_DSTOPTS 60
#define IPPROTO_L2TP 115
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_MPLS 137

/* PPP protocol numbers. */
#define PPP_IP 0x21
#define PPP_IPV6 0x57
#define PPP_MPLS_UC 0x281
#define PPP_MPLS_MC 0x283

// Bounds how often the walk may loop back for another header, so deeply nested tunnels or long
// extension chains cannot keep it running.
#define MAX_FLOW_DISSECT_HDRS 15
// The reserved MPLS label that announces an entropy label in the entry after it.
#define MPLS_LABEL_ENTROPY 7
#define ARPHRD_ETHER 1

/* Wire headers, as far as the walk reads them. */
struct fd_iphdr {
	// The bit fields take the low nibble first, so a first byte of 0x45 reads as ihl 5 and version
	// 4. This layout holds for little-endian bit-field order.
	u8 ihl : 4, version : 4;
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__be16 check;
	__be32 saddr;
	__be32 daddr;
};
// Masks for frag_off in host order. 0x2000 is a first fragment with more to come; 0x20B9 is a
// later one, at 185 units of 8 bytes, or byte 1480.
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// The traffic class and flow label straddle the nibbles of the first four bytes, so the walk picks
// them out byte by byte instead of using priority and flow_lbl.
struct fd_ipv6hdr {
	u8 priority : 4, version : 4;
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	u8 saddr[16];
	u8 daddr[16];
};

struct fd_vlan_hdr {
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
};

struct fd_pppoe_hdr {
	u8 ver : 4, type : 4;
	u8 code;
	__be16 sid;
	__be16 length;
	__be16 proto;
};

struct fd_mpls_label {
	__be32 entry;
};
// Masks for a label entry in host order. 0x00064140 splits into label 100, traffic class 0,
// bottom-of-stack 1 and TTL 64.
#define MPLS_LS_LABEL_MASK 0xFFFFF000
#define MPLS_LS_LABEL_SHIFT 12
#define MPLS_LS_TC_MASK 0x00000E00
#define MPLS_LS_TC_SHIFT 9
#define MPLS_LS_S_MASK 0x00000100
#define MPLS_LS_S_SHIFT 8
#define MPLS_LS_TTL_MASK 0x000000FF
#define MPLS_LS_TTL_SHIFT 0

struct fd_tipc_basic_hdr {
	__be32 w[4];
};

// The unicast header and the inner Ethernet header in one struct, 24 bytes in all, so a single
// read covers both and eth_proto gives the next step of the walk.
struct fd_batadv_unicast {
	u8 packet_type;
	u8 version;
	u8 ttl;
	u8 ttvn;
	u8 dest[6];
	u8 eth_dst[6];
	u8 eth_src[6];
	__be16 eth_proto;
};
#define BATADV_COMPAT_VERSION 15
#define BATADV_UNICAST 0x40

// The encapsulated protocol closes the six-byte tag, which makes stepping over it much like
// stepping over a VLAN tag.
struct fd_hsr_tag {
	__be16 path_and_LSDU_size;
	__be16 sequence_nr;
	__be16 encap_proto;
};

struct fd_arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	u8 ar_hln;
	u8 ar_pln;
	__be16 ar_op;
};
// The address part of an ARP packet for 6-byte hardware and 4-byte protocol addresses. It may be
// laid over the packet only after ar_hln and ar_pln have been checked for those sizes.
struct fd_arp_eth {
	u8 ar_sha[6];
	u8 ar_sip[4];
	u8 ar_tha[6];
	u8 ar_tip[4];
};

struct fd_gre_base_hdr {
	__be16 flags;
	__be16 protocol;
};
// GRE flag bits in host order; the walk converts the mask, not the header, when it tests them.
// Checksum, key, sequence and acknowledgement each add four bytes to the header when set.
#define GRE_CSUM 0x8000
#define GRE_ROUTING 0x4000
#define GRE_KEY 0x2000
#define GRE_SEQ 0x1000
#define GRE_ACK 0x0080
#define GRE_VERSION 0x0007
#define GRE_VERSION_0 0x0000
#define GRE_VERSION_1 0x0001
// In the enhanced GRE header the low half of the key is the call id and the high half the payload
// length, which changes from packet to packet and so cannot identify a flow.
#define GRE_PPTP_KEY_MASK 0xffff

struct fd_pptp_ppp {
	u8 address;
	u8 control;
	__be16 protocol;
};
#define PPP_ALLSTATIONS 0xff
#define PPP_UI 0x03

struct fd_ethhdr {
	u8 h_dest[6];
	u8 h_source[6];
	__be16 h_proto;
};

// The fixed 20 bytes of a TCP header. flags_word joins the data offset in the top four bits with
// the flag bits below: 0x5012 means five words, SYN and ACK.
struct fd_tcphdr_start {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	__be16 flags_word;
	__be16 window;
	__be16 check;
	__be16 urg_ptr;
};

struct fd_frag_hdr {
	u8 nexthdr;
	u8 reserved;
	__be16 frag_off;
	__be32 identification;
};
// In IPv6 the offset fills the top 13 bits and the more-fragments bit is the lowest, the reverse
// of the IPv4 arrangement.
#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

struct fd_icmphdr {
	u8 type;
	u8 code;
	__be16 checksum;
	__be16 id;
	__be16 seq;
};

struct fd_cfm_common_hdr {
	u8 mdlevel_version;
	u8 opcode;
	u8 flags;
	u8 tlv_offset;
};

/* The FCoE header and its start-of-frame word. */
#define FCOE_HEADER_LEN 38

/* The PTP header the walk steps over. */
#define PTP_HEADER_LEN 34

// The dissectors for struct flow_keys and for its basic subset. They hold no offsets until
// init_default_flow_dissectors has run.
struct flow_dissector flow_keys_dissector;
struct flow_dissector flow_keys_basic_dissector;
static struct flow_dissector flow_keys_dissector_symmetric;

// The key of the flow hash. It must not change once a hash has been handed out, or packets of one
// flow would hash differently.
static siphash_key_t hashrnd;
// Set after hashrnd is filled; readers test it without taking the lock.
static bool hashrnd_ready;
static DEFINE_SPINLOCK(hashrnd_lock);

/* Filled once, by the first hash that needs it. */
static void __flow_hash_secret_init(void)
{
	// Pairs with the store-release below: a CPU that sees true here also sees the finished key
	// bytes, so the common path needs no lock.
	if (smp_load_acquire(&hashrnd_ready))
		return;
	spin_lock(&hashrnd_lock);
	// Tested again under the lock, because two CPUs may both have passed the first test; a second
	// fill would replace a key already in use.
	if (!hashrnd_ready) {
		get_random_bytes(&hashrnd, sizeof(hashrnd));
		// Must come after the key is written. Raised earlier, the flag would let another CPU hash
		// with a half-filled key.
		smp_store_release(&hashrnd_ready, true);
	}
	spin_unlock(&hashrnd_lock);
}

static void dissector_set_key(struct flow_dissector *flow_dissector, enum flow_dissector_key_id key_id)
{
	// One bit for each key id in a 64-bit mask, so ids have to stay below 64.
	flow_dissector->used_keys |= (1ULL << key_id);
}

/* Reads len bytes at offset: in place when inside hlen, else copied out
 * of the buffer into buffer. */
static const void *fd_header_pointer(const struct sk_buff *skb, int offset, int len, const void *data, int hlen,
				     void *buffer)
{
	// With hlen 34, a 20-byte header at offset 14 ends exactly at 34 and is used in place; at
	// offset 20 it would end at 40 and is copied instead.
	if (offset >= 0 && offset + len <= hlen)
		return (const u8 *)data + offset;
	// Without an skb there is nothing beyond hlen to copy from, so a header that does not fit
	// counts as missing.
	if (!skb || offset < 0 || skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	// The result may therefore point into the caller's local buffer and must not be kept beyond
	// that buffer's scope.
	return buffer;
}

/* The program in force for a namespace: one attached to the initial
 * namespace overrides every other. The caller holds RCU. */
static struct bpf_prog *netns_flow_dissector_prog(const struct net *net)
{
	// The initial namespace is looked at first, which is what gives its program precedence. The
	// pointer stays usable only inside the caller's RCU read section.
	struct bpf_prog *prog = rcu_dereference(init_net.bpf.flow_dissector);

	return prog ? prog : rcu_dereference(net->bpf.flow_dissector);
}

extern "C" {

// Builds the lookup state of a dissector from a table of key ids and target offsets. A bad table
// stops the kernel through BUG_ON instead of returning an error, so tables have to be right when
// written.
void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count)
{
	unsigned int i;

	// Clears earlier keys as well, so calling this again on the same dissector replaces its table
	// instead of adding to it.
	memset(flow_dissector, 0, sizeof(*flow_dissector));

	for (i = 0; i < key_count; i++, key++) {
		/* Offsets must fit the 16-bit entries and each key is stored
		 * once. */
		BUG_ON(key->offset > 0xFFFF);
		BUG_ON(dissector_uses_key(flow_dissector, key->key_id));

		// Marks the key as used at once, so that a second entry with the same id trips the
		// duplicate check on a later round.
		dissector_set_key(flow_dissector, key->key_id);
		flow_dissector->offset[key->key_id] = key->offset;
	}

	/* Every walk records at least these two. */
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL));
	// The walk writes both keys without testing for them, so a dissector lacking either would have
	// the walk write to an offset that was never set.
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_BASIC));
}

// Decides whether a program may be attached to net: any other namespace is refused with -EEXIST
// while the initial one has a program, since that program would override it.
int flow_dissector_bpf_prog_attach_check(struct net *net, struct bpf_prog *prog)
{
	(void)prog;
	if (net == &init_net) {
		/* One program for the initial namespace overrides all
		 * others, so none may exist elsewhere; this system has only
		 * the initial namespace. */
		return 0;
	}
	// The pointer is compared with null and not followed, so no RCU read section is needed here.
	if (rcu_access_pointer(init_net.bpf.flow_dissector))
		return -EEXIST;
	return 0;
}

// Tells whether the header word after the checksum holds an identifier. The ICMP and ICMPv6
// numbers share one switch because the caller passes just the type.
static bool icmp_has_id(u8 type)
{
	switch (type) {
	case 0:	  /* echo reply */
	case 8:	  /* echo */
	case 13:  /* timestamp */
	case 14:  /* timestamp reply */
	case 128: /* ICMPv6 echo request */
	case 129: /* ICMPv6 echo reply */
		return true;
	}
	return false;
}

// Fills type, code and identifier from the ICMP header at thoff. When the header cannot be read
// the key is left untouched, so its earlier content remains.
void skb_flow_get_icmp_tci(const struct sk_buff *skb, struct flow_dissector_key_icmp *key_icmp, const void *data,
			   int thoff, int hlen)
{
	struct fd_icmphdr _ih;
	const struct fd_icmphdr *ih;

	ih = (const struct fd_icmphdr *)fd_header_pointer(skb, thoff, sizeof(_ih), data, hlen, &_ih);
	if (!ih)
		return;

	key_icmp->type = ih->type;
	key_icmp->code = ih->code;

	/* 0 means no identifier, so a real 0 reads as 1. */
	if (icmp_has_id(ih->type))
		key_icmp->id = ih->id ? ntohs(ih->id) : 1;
	else
		key_icmp->id = 0;
}

// Gives the offset, from the transport header, of the four bytes that tell flows of this protocol
// apart; negative when it has none. For ESP and AH those bytes are the SPI, not a pair of ports.
static int proto_ports_offset(u8 proto)
{
	switch (proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_DCCP:
	case IPPROTO_ESP:
	case IPPROTO_SCTP:
	case IPPROTO_UDPLITE:
		return 0;
	// The SPI of AH follows the next-header, length and reserved fields, which take four bytes.
	case IPPROTO_AH:
		return 4;
	}
	return -EINVAL;
}

// Returns both ports as one word in network order, source first in memory, or the SPI for ESP and
// AH. The result 0 stands both for a protocol without ports and for a header that cannot be read.
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
	int poff = proto_ports_offset(ip_proto);

	// With no data given, the linear part of skb is used, so skb may be null only when data is
	// passed.
	if (!data) {
		data = skb->data;
		hlen = skb_headlen(skb);
	}

	if (poff >= 0) {
		__be32 _ports;
		const __be32 *ports =
			(const __be32 *)fd_header_pointer(skb, thoff + poff, sizeof(_ports), data, hlen, &_ports);

		if (ports)
			return *ports;
	}
	return 0;
}

} // extern "C"

/* ---- metadata keys ---- */

extern "C" void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				      void *target_container)
{
	struct flow_dissector_key_meta *meta;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_META))
		return;
	meta = (struct flow_dissector_key_meta *)skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_META,
									    target_container);
	meta->ingress_ifindex = skb->skb_iif;
}

extern "C" void skb_flow_dissect_hash(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				      void *target_container)
{
	struct flow_dissector_key_hash *key;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_HASH))
		return;
	key = (struct flow_dissector_key_hash *)skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_HASH,
									   target_container);
	key->hash = skb->hash;
}

// Copies connection-tracking state into the key. ctinfo_map translates the tracking state into the
// caller's flag values, and post_ct says that the packet has already been through tracking.
extern "C" void skb_flow_dissect_ct(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				    void *target_container, u16 *ctinfo_map, size_t mapsize, bool post_ct, u16 zone)
{
	struct flow_dissector_key_ct *key;
	unsigned int ctinfo;
	u16 ct_zone;
	u32 mark, labels[4];
	bool has_labels, has_ct;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CT))
		return;

	has_ct = nf_ct_flow_info(skb, &ctinfo, &ct_zone, &mark, labels, &has_labels);
	// No connection and no earlier tracking means there is nothing to report, and the key is left
	// as it was.
	if (!has_ct && !post_ct)
		return;

	key = (struct flow_dissector_key_ct *)skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_CT,
									 target_container);

	// The packet went through tracking but got no connection, so it is reported as tracked and
	// invalid, in the zone the caller named.
	if (!has_ct) {
		key->ct_state = TCA_FLOWER_KEY_CT_FLAGS_TRACKED | TCA_FLOWER_KEY_CT_FLAGS_INVALID;
		key->ct_zone = zone;
		return;
	}

	// A state beyond the end of the map leaves ct_state unchanged instead of reading past the
	// array.
	if (ctinfo < mapsize)
		key->ct_state = ctinfo_map[ctinfo];
	key->ct_zone = ct_zone;
	key->ct_mark = mark;
	if (has_labels)
		memcpy(key->ct_labels, labels, sizeof(key->ct_labels));
}

// Copies the metadata of the tunnel a packet arrived through into the ENC keys. It reads the
// tunnel info attached to the skb, not packet bytes, and leaves the keys untouched when there is
// none.
extern "C" void skb_flow_dissect_tunnel_info(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
					     void *target_container)
{
	const struct ip_tunnel_info *info;
	const struct ip_tunnel_key *key;
	u32 ctrl_flags = 0;

	/* A quick check to see if there might be something to do. */
	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_KEYID) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_CONTROL) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_PORTS) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IP) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_OPTS))
		return;

	info = skb_tunnel_info(skb);
	if (!info)
		return;

	key = &info->key;

	if (test_bit(IP_TUNNEL_CSUM_BIT, &key->tun_flags))
		ctrl_flags |= FLOW_DIS_F_TUNNEL_CSUM;
	if (test_bit(IP_TUNNEL_DONT_FRAGMENT_BIT, &key->tun_flags))
		ctrl_flags |= FLOW_DIS_F_TUNNEL_DONT_FRAGMENT;
	if (test_bit(IP_TUNNEL_OAM_BIT, &key->tun_flags))
		ctrl_flags |= FLOW_DIS_F_TUNNEL_OAM;
	if (test_bit(IP_TUNNEL_CRIT_OPT_BIT, &key->tun_flags))
		ctrl_flags |= FLOW_DIS_F_TUNNEL_CRIT_OPT;

	// The mode bit tells which half of the address union is valid, so the address key and the
	// addr_type written to the control key are chosen together.
	if (info->mode & IP_TUNNEL_INFO_IPV6) {
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_CONTROL)) {
			struct flow_dissector_key_control *ctl = (struct flow_dissector_key_control *)
				skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_ENC_CONTROL,
							  target_container);
			ctl->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
			ctl->flags = ctrl_flags;
		}
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)) {
			struct flow_dissector_key_ipv6_addrs *ipv6 = (struct flow_dissector_key_ipv6_addrs *)
				skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS,
							  target_container);
			memcpy(ipv6->src, key->u.ipv6.src, 16);
			memcpy(ipv6->dst, key->u.ipv6.dst, 16);
		}
	} else {
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_CONTROL)) {
			struct flow_dissector_key_control *ctl = (struct flow_dissector_key_control *)
				skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_ENC_CONTROL,
							  target_container);
			ctl->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
			// The flags are assigned, not merged, so bits that were in the outer control key
			// before are lost.
			ctl->flags = ctrl_flags;
		}
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)) {
			struct flow_dissector_key_ipv4_addrs *ipv4 = (struct flow_dissector_key_ipv4_addrs *)
				skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS,
							  target_container);
			ipv4->src = key->u.ipv4.src;
			ipv4->dst = key->u.ipv4.dst;
		}
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_KEYID)) {
		struct flow_dissector_key_keyid *keyid = (struct flow_dissector_key_keyid *)skb_flow_dissector_target(
			flow_dissector, FLOW_DISSECTOR_KEY_ENC_KEYID, target_container);
		/* The low 32 bits of the 64-bit id, in network order. */
		keyid->keyid = (__be32)(key->tun_id >> 32);
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_PORTS)) {
		struct flow_dissector_key_ports *tp = (struct flow_dissector_key_ports *)skb_flow_dissector_target(
			flow_dissector, FLOW_DISSECTOR_KEY_ENC_PORTS, target_container);
		tp->src = key->tp_src;
		tp->dst = key->tp_dst;
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_IP)) {
		struct flow_dissector_key_ip *ip = (struct flow_dissector_key_ip *)skb_flow_dissector_target(
			flow_dissector, FLOW_DISSECTOR_KEY_ENC_IP, target_container);
		ip->tos = key->tos;
		ip->ttl = key->ttl;
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ENC_OPTS)) {
		struct flow_dissector_key_enc_opts *enc_opt = (struct flow_dissector_key_enc_opts *)
			skb_flow_dissector_target(flow_dissector, FLOW_DISSECTOR_KEY_ENC_OPTS, target_container);
		static const int opt_bits[] = {IP_TUNNEL_GENEVE_OPT_BIT, IP_TUNNEL_VXLAN_OPT_BIT,
					       IP_TUNNEL_ERSPAN_OPT_BIT, IP_TUNNEL_GTP_OPT_BIT,
					       IP_TUNNEL_PFCP_OPT_BIT};

		// Without options, len and dst_opt_type keep what the caller put there. Returning is
		// harmless because the options are the last key handled.
		if (!info->options_len)
			return;
		enc_opt->len = info->options_len;
		memcpy(enc_opt->data, ip_tunnel_info_opts(info), info->options_len);
		// 0 stays in place when none of the known option bits is set.
		enc_opt->dst_opt_type = 0;
		for (int bit : opt_bits)
			if (test_bit(bit, &key->tun_flags)) {
				// Stores the bit's number, not a mask. The first match in opt_bits wins, so the
				// order of that list matters if several bits are set.
				enc_opt->dst_opt_type = bit;
				break;
			}
	}
}

/* ---- steps ---- */

static void *key_target(struct flow_dissector *fd, enum flow_dissector_key_id id, void *target)
{
	return skb_flow_dissector_target(fd, id, target);
}

// Reads one label entry at nhoff. lse_index is its depth in the stack, and entropy_label carries a
// note from one call to the next: on entry it says whether the previous label announced an entropy
// label. The caller moves nhoff on and counts the entries.
static enum flow_dissect_ret __skb_flow_dissect_mpls(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
						     void *target_container, const void *data, int nhoff, int hlen,
						     int lse_index, bool *entropy_label)
{
	struct fd_mpls_label _hdr;
	const struct fd_mpls_label *hdr;
	u32 entry, label, bos;

	// With neither MPLS key wanted the walk ends here successfully; what lies under the labels is
	// not examined.
	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_MPLS_ENTROPY) &&
	    !dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_MPLS))
		return FLOW_DISSECT_RET_OUT_GOOD;
	// The key has room for FLOW_DIS_MPLS_MAX entries; a deeper stack ends the walk as a success
	// with the entries stored so far.
	if (lse_index >= FLOW_DIS_MPLS_MAX)
		return FLOW_DISSECT_RET_OUT_GOOD;

	hdr = (const struct fd_mpls_label *)fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
	if (!hdr)
		return FLOW_DISSECT_RET_OUT_BAD;

	entry = ntohl(hdr->entry);
	label = (entry & MPLS_LS_LABEL_MASK) >> MPLS_LS_LABEL_SHIFT;
	bos = (entry & MPLS_LS_S_MASK) >> MPLS_LS_S_SHIFT;

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_MPLS)) {
		struct flow_dissector_key_mpls *key_mpls =
			(struct flow_dissector_key_mpls *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_MPLS, target_container);
		struct flow_dissector_mpls_lse *lse = &key_mpls->ls[lse_index];

		lse->mpls_ttl = (entry & MPLS_LS_TTL_MASK) >> MPLS_LS_TTL_SHIFT;
		lse->mpls_bos = bos;
		lse->mpls_tc = (entry & MPLS_LS_TC_MASK) >> MPLS_LS_TC_SHIFT;
		lse->mpls_label = label;
		// One bit for each filled entry: after the labels at depth 0 and 1 the mask is 3.
		key_mpls->used_lses |= 1 << lse_index;
	}

	// For the labels 100, 7, 5000 the second call sets the note and the third stores 5000 here.
	// The note has to be tested before it is renewed below.
	if (*entropy_label && dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_MPLS_ENTROPY)) {
		struct flow_dissector_key_keyid *key_keyid = (struct flow_dissector_key_keyid *)key_target(
			flow_dissector, FLOW_DISSECTOR_KEY_MPLS_ENTROPY, target_container);
		key_keyid->keyid = cpu_to_be32(label);
	}

	*entropy_label = label == MPLS_LABEL_ENTROPY;

	// An unfinished stack asks for another pass with the same EtherType. The bottom entry ends the
	// walk, as nothing in MPLS names the payload's protocol.
	return bos ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Fills the ARP key from an Ethernet/IPv4 request or reply. The target is written after all checks
// have passed, so a rejected packet leaves the key untouched.
static enum flow_dissect_ret __skb_flow_dissect_arp(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
						    void *target_container, const void *data, int nhoff, int hlen)
{
	struct flow_dissector_key_arp *key_arp;
	struct fd_arp_eth _arp_eth;
	const struct fd_arp_eth *arp_eth;
	struct fd_arphdr _arp;
	const struct fd_arphdr *arp;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ARP))
		return FLOW_DISSECT_RET_OUT_GOOD;

	arp = (const struct fd_arphdr *)fd_header_pointer(skb, nhoff, sizeof(_arp), data, hlen, &_arp);
	if (!arp)
		return FLOW_DISSECT_RET_OUT_BAD;

	// The hardware and protocol lengths have to be 6 and 4 before fd_arp_eth can be laid over the
	// rest. Operations other than 1 (request) and 2 (reply) are refused, which also holds for
	// packets that came in under the RARP EtherType.
	if (arp->ar_hrd != htons(ARPHRD_ETHER) || arp->ar_pro != htons(ETH_P_IP) || arp->ar_hln != 6 ||
	    arp->ar_pln != 4 || (arp->ar_op != htons(1) && arp->ar_op != htons(2)))
		return FLOW_DISSECT_RET_OUT_BAD;

	arp_eth = (const struct fd_arp_eth *)fd_header_pointer(skb, nhoff + sizeof(_arp), sizeof(_arp_eth), data,
								hlen, &_arp_eth);
	if (!arp_eth)
		return FLOW_DISSECT_RET_OUT_BAD;

	key_arp = (struct flow_dissector_key_arp *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_ARP, target_container);

	memcpy(&key_arp->sip, arp_eth->ar_sip, sizeof(key_arp->sip));
	memcpy(&key_arp->tip, arp_eth->ar_tip, sizeof(key_arp->tip));
	/* Only the low byte of the operation is kept. */
	key_arp->op = ntohs(arp->ar_op) & 0xff;
	memcpy(key_arp->sha, arp_eth->ar_sha, 6);
	memcpy(key_arp->tha, arp_eth->ar_tha, 6);

	return FLOW_DISSECT_RET_OUT_GOOD;
}

// Takes the first two bytes of the CFM header. The first stays packed, with the level in its top
// three bits and the version in the rest: 0xA0 is level 5, version 0.
static enum flow_dissect_ret __skb_flow_dissect_cfm(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
						    void *target_container, const void *data, int nhoff, int hlen)
{
	struct flow_dissector_key_cfm *key;
	u8 _hdr[2];
	const u8 *hdr;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CFM))
		return FLOW_DISSECT_RET_OUT_GOOD;

	hdr = (const u8 *)fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
	if (!hdr)
		return FLOW_DISSECT_RET_OUT_BAD;

	key = (struct flow_dissector_key_cfm *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_CFM, target_container);
	key->mdl_ver = hdr[0];
	key->opcode = hdr[1];
	return FLOW_DISSECT_RET_OUT_GOOD;
}

// Steps over a GRE header whose length depends on its flags. On success p_proto and p_nhoff
// describe the inner packet, and p_hlen may have shrunk; a return before the end leaves p_nhoff on
// the GRE header.
static enum flow_dissect_ret __skb_flow_dissect_gre(const struct sk_buff *skb, struct flow_dissector_key_control *key_control,
						    struct flow_dissector *flow_dissector, void *target_container,
						    const void *data, __be16 *p_proto, int *p_nhoff, int *p_hlen,
						    unsigned int flags)
{
	struct flow_dissector_key_keyid *key_keyid;
	struct fd_gre_base_hdr _hdr;
	const struct fd_gre_base_hdr *hdr;
	struct fd_ethhdr _eth;
	const struct fd_ethhdr *eth;
	int offset = 0;
	u16 gre_ver;

	hdr = (const struct fd_gre_base_hdr *)fd_header_pointer(skb, *p_nhoff, sizeof(_hdr), data, *p_hlen, &_hdr);
	if (!hdr)
		return FLOW_DISSECT_RET_OUT_BAD;

	/* Only look inside GRE without routing. */
	if (hdr->flags & htons(GRE_ROUTING))
		return FLOW_DISSECT_RET_OUT_GOOD;

	/* Only version 0 and the enhanced version 1 (PPTP) are known. */
	gre_ver = ntohs(hdr->flags & htons(GRE_VERSION));
	if (gre_ver > 1)
		return FLOW_DISSECT_RET_OUT_GOOD;

	*p_proto = hdr->protocol;
	// p_proto has been replaced by now, so a version 1 header refused here still reports the GRE
	// protocol field as the packet's protocol.
	if (gre_ver) {
		/* PPTP always carries the key and PPP. */
		if (!(*p_proto == htons(ETH_P_PPP) && (hdr->flags & htons(GRE_KEY))))
			return FLOW_DISSECT_RET_OUT_GOOD;
	}

	// offset sums the parts present. Flags 0xB000 (checksum, key, sequence) give 4 + 4 + 4 + 4 =
	// 16 bytes in version 0.
	offset += sizeof(struct fd_gre_base_hdr);

	// The checksum comes with two reserved bytes, hence four.
	if (hdr->flags & htons(GRE_CSUM))
		offset += 4;

	if (hdr->flags & htons(GRE_KEY)) {
		__be32 _keyid;
		const __be32 *keyid;

		// The key is read even if no one asked for it, so a packet cut off inside it is reported
		// as bad whichever dissector is used.
		keyid = (const __be32 *)fd_header_pointer(skb, *p_nhoff + offset, sizeof(_keyid), data, *p_hlen,
							  &_keyid);
		if (!keyid)
			return FLOW_DISSECT_RET_OUT_BAD;

		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_GRE_KEYID)) {
			key_keyid = (struct flow_dissector_key_keyid *)key_target(
				flow_dissector, FLOW_DISSECTOR_KEY_GRE_KEYID, target_container);
			if (gre_ver == 0)
				key_keyid->keyid = *keyid;
			else
				key_keyid->keyid = *keyid & htonl(GRE_PPTP_KEY_MASK);
		}
		offset += 4;
	}

	if (hdr->flags & htons(GRE_SEQ))
		offset += 4;

	// Version 0 may carry an Ethernet frame, whose type replaces the GRE protocol. Version 1
	// carries PPP, whose protocol number is translated into an EtherType.
	if (gre_ver == 0) {
		if (*p_proto == htons(ETH_P_TEB)) {
			eth = (const struct fd_ethhdr *)fd_header_pointer(skb, *p_nhoff + offset, sizeof(_eth), data,
									  *p_hlen, &_eth);
			if (!eth)
				return FLOW_DISSECT_RET_OUT_BAD;
			*p_proto = eth->h_proto;
			// The Ethernet header is 14 bytes, so the headers after it lose their four-byte
			// alignment. Lowering hlen to this point makes fd_header_pointer copy them into
			// aligned buffers instead of pointing at them.
			offset += sizeof(*eth);

			/* Cap the headers at the inner Ethernet header. */
			*p_hlen = *p_nhoff + offset;
		}
	} else {
		struct fd_pptp_ppp _ppp_hdr;
		const struct fd_pptp_ppp *ppp_hdr;

		// The acknowledgement number exists only in version 1, after the sequence number, and has
		// to be counted before the PPP header is located.
		if (hdr->flags & htons(GRE_ACK))
			offset += 4;

		ppp_hdr = (const struct fd_pptp_ppp *)fd_header_pointer(skb, *p_nhoff + offset, sizeof(_ppp_hdr), data,
									*p_hlen, &_ppp_hdr);
		if (!ppp_hdr)
			return FLOW_DISSECT_RET_OUT_BAD;

		switch (ntohs(ppp_hdr->protocol)) {
		case PPP_IP:
			*p_proto = htons(ETH_P_IP);
			break;
		case PPP_IPV6:
			*p_proto = htons(ETH_P_IPV6);
			break;
		// The protocol stays ETH_P_PPP, which the EtherType switch does not know, so a further
		// pass ends as bad.
		default:
			/* Could probably catch some more like MPLS. */
			break;
		}
		offset += sizeof(*ppp_hdr);
	}

	*p_nhoff += offset;
	// Set before the stop test, so a caller that stops at the tunnel still learns that there was
	// one.
	key_control->flags |= FLOW_DIS_ENCAPSULATION;
	if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
		return FLOW_DISSECT_RET_OUT_GOOD;

	return FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Stores the TCP flags. A missing header or a data offset below five words leaves the key
// untouched without failing the walk.
static void __skb_flow_dissect_tcp(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				   void *target_container, const void *data, int thoff, int hlen)
{
	struct flow_dissector_key_tcp *key_tcp;
	struct fd_tcphdr_start _th;
	const struct fd_tcphdr_start *th;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_TCP))
		return;

	th = (const struct fd_tcphdr_start *)fd_header_pointer(skb, thoff, sizeof(_th), data, hlen, &_th);
	if (!th)
		return;

	/* The data offset, in words, is the top four bits. */
	if (unlikely((ntohs(th->flags_word) >> 12) < 5))
		return;

	key_tcp = (struct flow_dissector_key_tcp *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_TCP, target_container);
	// Drops the data offset and keeps the lower twelve bits, in network order: 0x5012 on the wire
	// becomes 0x0012.
	key_tcp->flags = th->flags_word & htons(0x0FFF);
}

static void __skb_flow_dissect_ports(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				     void *target_container, const void *data, int nhoff, u8 ip_proto, int hlen)
{
	enum flow_dissector_key_id dissector_ports = FLOW_DISSECTOR_KEY_MAX;
	struct flow_dissector_key_ports *key_ports;

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PORTS))
		dissector_ports = FLOW_DISSECTOR_KEY_PORTS;
	else if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PORTS_RANGE))
		dissector_ports = FLOW_DISSECTOR_KEY_PORTS_RANGE;

	if (dissector_ports == FLOW_DISSECTOR_KEY_MAX)
		return;

	key_ports = (struct flow_dissector_key_ports *)key_target(flow_dissector, dissector_ports, target_container);
	// Stores 0 when the protocol has no ports or the header is out of reach, which overwrites
	// whatever an earlier pass had put there.
	key_ports->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
}

// Runs for each IPv4 header met, so in a tunnel the inner header's values replace the outer ones.
static void __skb_flow_dissect_ipv4(struct flow_dissector *flow_dissector, void *target_container,
				    const struct fd_iphdr *iph)
{
	struct flow_dissector_key_ip *key_ip;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IP))
		return;
	key_ip = (struct flow_dissector_key_ip *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_IP, target_container);
	key_ip->tos = iph->tos;
	key_ip->ttl = iph->ttl;
}

// The traffic class is the low nibble of the first byte followed by the high nibble of the second:
// 0x6B 0x80 gives 0xB0 | 0x08 = 0xB8.
static void __skb_flow_dissect_ipv6(struct flow_dissector *flow_dissector, void *target_container,
				    const struct fd_ipv6hdr *iph)
{
	struct flow_dissector_key_ip *key_ip;

	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IP))
		return;
	key_ip = (struct flow_dissector_key_ip *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_IP, target_container);
	/* The traffic class spans the first two bytes. */
	key_ip->tos = (u8)(((const u8 *)iph)[0] << 4 | ((const u8 *)iph)[1] >> 4);
	key_ip->ttl = iph->hop_limit;
}

/* Counts one more header; false once the walk has gone on long enough. */
static bool skb_flow_dissect_allowed(int *num_hdrs)
{
	// The first 15 repeats are granted and the sixteenth is refused. Both loops of the walk share
	// this counter.
	++*num_hdrs;
	return (*num_hdrs <= MAX_FLOW_DISSECT_HDRS);
}

// Copies what a flow-dissection program found into the caller's keys, writing the optional ones
// only where the dissector uses them. It runs for rejected packets too, so the target then holds
// whatever the program had filled in.
static void __skb_flow_bpf_to_target(const struct bpf_flow_keys *flow_keys, struct flow_dissector *flow_dissector,
				     void *target_container)
{
	struct flow_dissector_key_ports_range *key_ports_range = nullptr;
	struct flow_dissector_key_ports *key_ports = nullptr;
	struct flow_dissector_key_control *key_control;
	struct flow_dissector_key_basic *key_basic;
	struct flow_dissector_key_addrs *key_addrs;
	struct flow_dissector_key_tags *key_tags;

	key_control = (struct flow_dissector_key_control *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL,
								       target_container);
	key_control->thoff = flow_keys->thoff;
	// Flags are added to those already in the key, so the caller has to clear the target before
	// the walk.
	if (flow_keys->is_frag)
		key_control->flags |= FLOW_DIS_IS_FRAGMENT;
	if (flow_keys->is_first_frag)
		key_control->flags |= FLOW_DIS_FIRST_FRAG;
	if (flow_keys->is_encap)
		key_control->flags |= FLOW_DIS_ENCAPSULATION;

	key_basic = (struct flow_dissector_key_basic *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_BASIC,
								   target_container);
	key_basic->n_proto = flow_keys->n_proto;
	key_basic->ip_proto = flow_keys->ip_proto;

	// The address family comes from addr_proto, not n_proto, since the two can differ. If it is
	// neither family, or the key is not wanted, addr_type is left alone.
	if (flow_keys->addr_proto == htons(ETH_P_IP) &&
	    dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
		key_addrs = (struct flow_dissector_key_addrs *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS,
									   target_container);
		key_addrs->v4addrs.src = flow_keys->ipv4_src;
		key_addrs->v4addrs.dst = flow_keys->ipv4_dst;
		key_control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	} else if (flow_keys->addr_proto == htons(ETH_P_IPV6) &&
		   dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
		key_addrs = (struct flow_dissector_key_addrs *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS,
									   target_container);
		memcpy(&key_addrs->v6addrs.src, &flow_keys->ipv6_src, sizeof(key_addrs->v6addrs.src));
		memcpy(&key_addrs->v6addrs.dst, &flow_keys->ipv6_dst, sizeof(key_addrs->v6addrs.dst));
		key_control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PORTS)) {
		key_ports = (struct flow_dissector_key_ports *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_PORTS,
									   target_container);
		key_ports->src = flow_keys->sport;
		key_ports->dst = flow_keys->dport;
	}
	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PORTS_RANGE)) {
		key_ports_range = (struct flow_dissector_key_ports_range *)key_target(
			flow_dissector, FLOW_DISSECTOR_KEY_PORTS_RANGE, target_container);
		key_ports_range->tp.src = flow_keys->sport;
		key_ports_range->tp.dst = flow_keys->dport;
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL)) {
		key_tags = (struct flow_dissector_key_tags *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL,
									 target_container);
		// Written even when the label is 0, unlike in the built-in walk, which leaves the key
		// alone for a zero label.
		key_tags->flow_label = ntohl(flow_keys->flow_label);
	}
}

// Runs a program on a packet. ctx->flow_keys is both its input and its output; the returned
// verdict is the program's own, and the offsets are brought into range afterwards.
extern "C" u32 bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff,
				int hlen, unsigned int flags)
{
	struct bpf_flow_keys *flow_keys = ctx->flow_keys;
	u32 result;

	/* Pass parameters to the program. */
	memset(flow_keys, 0, sizeof(*flow_keys));
	flow_keys->n_proto = proto;
	flow_keys->nhoff = nhoff;
	// The transport offset starts equal to the network offset, a valid value should the program
	// not set it.
	flow_keys->thoff = flow_keys->nhoff;
	flow_keys->flags = flags;

	result = bpf_prog_run_flow_dissector(prog, ctx);

	// Offsets come back from the program and are forced into the header range. nhoff goes first
	// because it is the lower limit of thoff: for nhoff 14 and hlen 100, returned offsets of 10
	// and 200 become 14 and 100.
	flow_keys->nhoff = clamp_t(u16, flow_keys->nhoff, nhoff, hlen);
	flow_keys->thoff = clamp_t(u16, flow_keys->thoff, flow_keys->nhoff, hlen);
	return result;
}

// Session data has version 1, type 1 and code 0; other codes belong to PPPoE discovery and carry
// no PPP payload.
static bool is_pppoe_ses_hdr_valid(const struct fd_pppoe_hdr *hdr)
{
	return hdr->ver == 1 && hdr->type == 1 && hdr->code == 0;
}

// Walks from the header at nhoff inwards, alternating between an EtherType step and an IP protocol
// step until a header ends the walk. proto, nhoff, hlen and ip_proto are its moving state, and
// inner headers overwrite keys set by outer ones. It returns false for a malformed or unknown
// header, yet the keys found so far and the final offset are still written. The target should be
// zeroed beforehand, as flags are only ever added.
extern "C" bool __skb_flow_dissect(const struct net *net, const struct sk_buff *skb,
				   struct flow_dissector *flow_dissector, void *target_container, const void *data,
				   __be16 proto, int nhoff, int hlen, unsigned int flags)
{
	struct flow_dissector_key_control *key_control;
	struct flow_dissector_key_basic *key_basic;
	struct flow_dissector_key_addrs *key_addrs;
	struct flow_dissector_key_tags *key_tags;
	struct flow_dissector_key_vlan *key_vlan;
	enum flow_dissect_ret fdret;
	// Remembers how many VLAN tags have been seen: MAX for none, VLAN after the first, CVLAN after
	// the second. It also names the key the current tag goes to.
	enum flow_dissector_key_id dissector_vlan = FLOW_DISSECTOR_KEY_MAX;
	// mpls_el and mpls_lse live outside the loop because each label entry takes a pass of its own.
	bool mpls_el = false;
	int mpls_lse = 0;
	int num_hdrs = 0;
	u8 ip_proto = 0;
	bool ret;

	// With no data given, all start values come from skb and the caller's proto, nhoff and hlen
	// are ignored. A tag held beside the data counts as the first header, so the walk starts with
	// the tag's own protocol.
	if (!data) {
		data = skb->data;
		proto = skb->vlan_all ? skb->vlan_proto : skb->protocol;
		nhoff = skb_network_offset(skb);
		hlen = skb_headlen(skb);
	}

	/* The two keys every walk fills. */
	key_control = (struct flow_dissector_key_control *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL,
								       target_container);
	key_basic = (struct flow_dissector_key_basic *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_BASIC,
								   target_container);

	if (skb) {
		// Without a namespace from the caller it is taken from the device, or else from the
		// socket. If neither exists no program is looked up and the built-in walk runs.
		if (!net) {
			if (skb->dev)
				net = dev_net(skb->dev);
			else if (skb->sk)
				net = sock_net(skb->sk);
		}
	}

	if (net) {
		struct bpf_prog *prog;

		// Held until the program's results are copied, since the program may be replaced at any
		// time and must not be freed while it runs.
		rcu_read_lock();
		prog = netns_flow_dissector_prog(net);
		if (prog) {
			// Left unset here because bpf_flow_dissect clears it before the program sees it.
			struct bpf_flow_keys flow_keys;
			struct bpf_flow_dissector ctx = {
				.flow_keys = &flow_keys,
				.skb = skb,
				.data = data,
				.data_end = (const u8 *)data + hlen,
			};
			__be16 n_proto = proto;
			u32 result;

			// The program is given the skb's own protocol even when a VLAN tag is held beside the
			// data, whereas the built-in walk starts from the tag.
			if (skb)
				n_proto = skb->protocol;

			result = bpf_flow_dissect(prog, &ctx, n_proto, nhoff, hlen, flags);
			// Any verdict but CONTINUE is final, and only BPF_OK counts as success. On CONTINUE
			// the program's keys are dropped and the built-in walk starts afresh.
			if (result != BPF_FLOW_DISSECTOR_CONTINUE) {
				__skb_flow_bpf_to_target(&flow_keys, flow_dissector, target_container);
				rcu_read_unlock();
				return result == BPF_OK;
			}
		}
		rcu_read_unlock();
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS)) {
		struct flow_dissector_key_eth_addrs *key_eth_addrs = (struct flow_dissector_key_eth_addrs *)key_target(
			flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS, target_container);

		// The addresses come from the recorded MAC header, not from data, so they can be given
		// only for an Ethernet device with that header set; in other cases the key is zeroed.
		if (skb && skb->dev && skb->dev->type == ARPHRD_ETHER && skb_mac_header_was_set(skb)) {
			const struct fd_ethhdr *eth = (const struct fd_ethhdr *)skb_mac_header(skb);

			memcpy(key_eth_addrs->dst, eth->h_dest, 6);
			memcpy(key_eth_addrs->src, eth->h_source, 6);
		} else {
			memset(key_eth_addrs, 0, sizeof(*key_eth_addrs));
		}
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS)) {
		struct flow_dissector_key_num_of_vlans *key_num_of_vlans =
			(struct flow_dissector_key_num_of_vlans *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS,
									     target_container);
		// Cleared here because the VLAN step increments it.
		key_num_of_vlans->num_of_vlans = 0;
	}

// Entered again for each encapsulated protocol, with proto and nhoff already set to the inner
// header.
proto_again:
	fdret = FLOW_DISSECT_RET_CONTINUE;

	switch (ntohs(proto)) {
	case ETH_P_IP: {
		const struct fd_iphdr *iph;
		struct fd_iphdr _iph;

		iph = (const struct fd_iphdr *)fd_header_pointer(skb, nhoff, sizeof(_iph), data, hlen, &_iph);
		// A header length below five words is shorter than the fixed header; accepting it would
		// place the next header inside this one.
		if (!iph || iph->ihl < 5) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		// ihl counts 32-bit words, so 5 moves on by 20 bytes and 6, with one word of options, by
		// 24.
		nhoff += iph->ihl * 4;

		ip_proto = iph->protocol;

		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
			key_addrs = (struct flow_dissector_key_addrs *)key_target(
				flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target_container);

			memcpy(&key_addrs->v4addrs.src, &iph->saddr, sizeof(key_addrs->v4addrs.src));
			memcpy(&key_addrs->v4addrs.dst, &iph->daddr, sizeof(key_addrs->v4addrs.dst));
			// Tells users of the keys which member of addrs is valid. With nested headers it
			// follows the last address written.
			key_control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		}

		__skb_flow_dissect_ipv4(flow_dissector, target_container, iph);

		if (ntohs(iph->frag_off) & (IP_MF | IP_OFFSET)) {
			key_control->flags |= FLOW_DIS_IS_FRAGMENT;
			// A later fragment starts in the middle of the payload, so what follows the IP header
			// must not be read as a transport header.
			if (ntohs(iph->frag_off) & IP_OFFSET) {
				fdret = FLOW_DISSECT_RET_OUT_GOOD;
				break;
			}
			key_control->flags |= FLOW_DIS_FIRST_FRAG;
			// A first fragment does hold the transport header, but it is examined only on request,
			// so that all fragments of a datagram can be treated alike.
			if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) {
				fdret = FLOW_DISSECT_RET_OUT_GOOD;
				break;
			}
		}
		break;
	}
	case ETH_P_IPV6: {
		const struct fd_ipv6hdr *iph;
		struct fd_ipv6hdr _iph;

		iph = (const struct fd_ipv6hdr *)fd_header_pointer(skb, nhoff, sizeof(_iph), data, hlen, &_iph);
		if (!iph) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		// This may be an extension header, not a transport protocol; the IP protocol step follows
		// the chain from here.
		ip_proto = iph->nexthdr;
		nhoff += sizeof(struct fd_ipv6hdr);

		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
			key_addrs = (struct flow_dissector_key_addrs *)key_target(
				flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target_container);

			memcpy(&key_addrs->v6addrs.src, iph->saddr, 16);
			memcpy(&key_addrs->v6addrs.dst, iph->daddr, 16);
			key_control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		}

		{
			const u8 *b = (const u8 *)iph;
			// The low nibble of byte 1 and bytes 2 and 3 make up the 20-bit label in host order:
			// 60 01 23 45 gives 0x12345.
			u32 flow_label = ((u32)(b[1] & 0x0F) << 16) | ((u32)b[2] << 8) | b[3];

			if (flow_label && dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL)) {
				key_tags = (struct flow_dissector_key_tags *)key_target(
					flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL, target_container);
				key_tags->flow_label = flow_label;
				// A label already identifies the flow, so the caller can save the rest of the
				// walk. This takes effect only for a dissector that uses the label key, as the
				// test sits inside that branch.
				if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
					fdret = FLOW_DISSECT_RET_OUT_GOOD;
					break;
				}
			}
		}

		__skb_flow_dissect_ipv6(flow_dissector, target_container, iph);
		break;
	}
	case ETH_P_8021AD:
	case ETH_P_8021Q: {
		const struct fd_vlan_hdr *vlan = nullptr;
		struct fd_vlan_hdr _vlan;
		// Kept because proto is about to be replaced by the protocol that follows the tag.
		__be16 saved_vlan_tpid = proto;

		// Holds for the first tag only. nhoff does not move in this case, as the tag takes no
		// bytes in the data, and vlan stays null to mark where the tag came from.
		if (dissector_vlan == FLOW_DISSECTOR_KEY_MAX && skb && skb->vlan_all) {
			/* The first tag is held by the record, not the data. */
			proto = skb->protocol;
		} else {
			vlan = (const struct fd_vlan_hdr *)fd_header_pointer(skb, nhoff, sizeof(_vlan), data, hlen,
									   &_vlan);
			if (!vlan) {
				fdret = FLOW_DISSECT_RET_OUT_BAD;
				break;
			}

			proto = vlan->h_vlan_encapsulated_proto;
			nhoff += sizeof(*vlan);
		}

		// Counts all tags outside a tunnel, including those beyond the second; tags of an
		// encapsulated frame are left out.
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS) &&
		    !(key_control->flags & FLOW_DIS_ENCAPSULATION)) {
			struct flow_dissector_key_num_of_vlans *key_nvs = (struct flow_dissector_key_num_of_vlans *)
				key_target(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS, target_container);
			key_nvs->num_of_vlans++;
		}

		if (dissector_vlan == FLOW_DISSECTOR_KEY_MAX) {
			dissector_vlan = FLOW_DISSECTOR_KEY_VLAN;
		} else if (dissector_vlan == FLOW_DISSECTOR_KEY_VLAN) {
			dissector_vlan = FLOW_DISSECTOR_KEY_CVLAN;
		} else {
			// A third or later tag is stepped over without a key of its own.
			fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
			break;
		}

		if (dissector_uses_key(flow_dissector, dissector_vlan)) {
			u16 vlan_tci;

			key_vlan = (struct flow_dissector_key_vlan *)key_target(flow_dissector, dissector_vlan,
										 target_container);

			// vlan is null only for the tag held in skb, whose value is already in host order.
			if (!vlan)
				vlan_tci = skb->vlan_tci;
			else
				vlan_tci = ntohs(vlan->h_vlan_TCI);
			// Splits the tag control word: 0x6064 is id 100, drop bit 0 and priority 3.
			key_vlan->vlan_id = vlan_tci & 0x0fff;
			key_vlan->vlan_dei = (vlan_tci >> 12) & 1;
			key_vlan->vlan_priority = vlan_tci >> 13;
			key_vlan->vlan_eth_type = proto;
			key_vlan->vlan_tpid = saved_vlan_tpid;
		}

		fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		break;
	}
	case ETH_P_PPP_SES: {
		struct {
			struct fd_pppoe_hdr hdr;
			__be16 proto;
		} *hdr, _hdr;
		u16 ppp_proto;

		hdr = (decltype(hdr))fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
		if (!hdr) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		if (!is_pppoe_ses_hdr_valid(&hdr->hdr)) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		/* A protocol whose first byte has its low bit set is
		 * compressed to that one byte. */
		ppp_proto = ntohs(hdr->proto);
		if (ppp_proto & 0x0100) {
			ppp_proto = ppp_proto >> 8;
			nhoff += 6 + 1;
		} else {
			nhoff += 6 + 2;
		}

		if (ppp_proto == PPP_IP) {
			proto = htons(ETH_P_IP);
			fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		} else if (ppp_proto == PPP_IPV6) {
			proto = htons(ETH_P_IPV6);
			fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		} else if (ppp_proto == PPP_MPLS_UC) {
			proto = htons(ETH_P_MPLS_UC);
			fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		} else if (ppp_proto == PPP_MPLS_MC) {
			proto = htons(ETH_P_MPLS_MC);
			fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		} else if ((ppp_proto & 0x0101) == 0x0001) {
			/* A well-formed protocol this walk does not know. */
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
		} else {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
		}

		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PPPOE)) {
			struct flow_dissector_key_pppoe *key_pppoe = (struct flow_dissector_key_pppoe *)key_target(
				flow_dissector, FLOW_DISSECTOR_KEY_PPPOE, target_container);
			key_pppoe->session_id = hdr->hdr.sid;
			key_pppoe->ppp_proto = htons(ppp_proto);
			key_pppoe->type = htons(ETH_P_PPP_SES);
		}
		break;
	}
	case ETH_P_TIPC: {
		struct fd_tipc_basic_hdr *hdr, _hdr;

		hdr = (struct fd_tipc_basic_hdr *)fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
		if (!hdr) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		// The key takes the fourth header word, except for link probes. A random key for those
		// means that two probes of one link do not get the same hash.
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_TIPC)) {
			const u8 *b = (const u8 *)hdr;

			key_addrs = (struct flow_dissector_key_addrs *)key_target(flow_dissector, FLOW_DISSECTOR_KEY_TIPC,
										   target_container);
			/* Link probes all look alike: spread them randomly. */
			if ((b[0] & 0x0E) == 0x0E && (b[1] & 0x08))
				key_addrs->tipckey.key = get_random_u32();
			else
				key_addrs->tipckey.key = hdr->w[3];
			key_control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
		}
		fdret = FLOW_DISSECT_RET_OUT_GOOD;
		break;
	}

	case ETH_P_MPLS_UC:
	case ETH_P_MPLS_MC:
		// The offset and depth move on whatever the result was. After the bottom label nhoff
		// points at the payload, but the step also moves it when the entry could not be read.
		fdret = __skb_flow_dissect_mpls(skb, flow_dissector, target_container, data, nhoff, hlen, mpls_lse,
						&mpls_el);
		nhoff += sizeof(struct fd_mpls_label);
		mpls_lse++;
		break;
	case ETH_P_FCOE:
		// Tested against hlen alone, so a header that lies partly outside the linear data is
		// refused instead of being copied in.
		if ((hlen - nhoff) < FCOE_HEADER_LEN) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}
		nhoff += FCOE_HEADER_LEN;
		fdret = FLOW_DISSECT_RET_OUT_GOOD;
		break;

	case ETH_P_ARP:
	case ETH_P_RARP:
		fdret = __skb_flow_dissect_arp(skb, flow_dissector, target_container, data, nhoff, hlen);
		break;

	case ETH_P_BATMAN: {
		struct fd_batadv_unicast _hdr;
		const struct fd_batadv_unicast *hdr;

		hdr = (const struct fd_batadv_unicast *)fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
		// Layouts of other versions and packet types differ, so eth_proto would not be where the
		// struct expects it.
		if (!hdr || hdr->version != BATADV_COMPAT_VERSION || hdr->packet_type != BATADV_UNICAST) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}
		proto = hdr->eth_proto;
		nhoff += sizeof(*hdr);
		// proto and nhoff already describe the inner frame, so a caller stopping here gets the
		// position of the encapsulated header.
		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		fdret = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? FLOW_DISSECT_RET_OUT_GOOD
								  : FLOW_DISSECT_RET_PROTO_AGAIN;
		break;
	}
	case ETH_P_1588: {
		u8 _hdr[PTP_HEADER_LEN];

		// The contents are not used; the read just proves that the whole header is present before
		// it is stepped over.
		if (!fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr)) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}
		nhoff += PTP_HEADER_LEN;
		fdret = FLOW_DISSECT_RET_OUT_GOOD;
		break;
	}
	case ETH_P_PRP:
	case ETH_P_HSR: {
		struct fd_hsr_tag *hdr, _hdr;

		hdr = (struct fd_hsr_tag *)fd_header_pointer(skb, nhoff, sizeof(_hdr), data, hlen, &_hdr);
		if (!hdr) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}
		// The tag sits between the EtherType and the payload, so the walk simply goes on with the
		// type it carries. It is not marked as encapsulation.
		proto = hdr->encap_proto;
		nhoff += sizeof(*hdr);
		fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		break;
	}
	case ETH_P_CFM:
		fdret = __skb_flow_dissect_cfm(skb, flow_dissector, target_container, data, nhoff, hlen);
		break;

	default:
		// An unknown EtherType makes the walk fail, whereas an unknown IP protocol further down
		// ends it as a success.
		fdret = FLOW_DISSECT_RET_OUT_BAD;
		break;
	}

	/* Process result of the EtherType step. */
	switch (fdret) {
	case FLOW_DISSECT_RET_OUT_GOOD:
		goto out_good;
	case FLOW_DISSECT_RET_PROTO_AGAIN:
		if (skb_flow_dissect_allowed(&num_hdrs))
			goto proto_again;
		// Reaching the header limit is not an error: the keys found so far stand.
		goto out_good;
	// The IP cases leave the result at CONTINUE, which leads on to the IP protocol step; the other
	// cases pick a result of their own.
	case FLOW_DISSECT_RET_CONTINUE:
	case FLOW_DISSECT_RET_IPPROTO_AGAIN:
		break;
	case FLOW_DISSECT_RET_OUT_BAD:
	default:
		goto out_bad;
	}

// Entered again for each IPv6 extension header, with ip_proto and nhoff moved on and proto
// unchanged.
ip_proto_again:
	fdret = FLOW_DISSECT_RET_CONTINUE;

	switch (ip_proto) {
	case IPPROTO_GRE:
		// Stopping before the tunnel leaves nhoff on the GRE header and the encapsulation flag
		// unset, so the outer packet is what gets described.
		if (flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) {
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
			break;
		}
		fdret = __skb_flow_dissect_gre(skb, key_control, flow_dissector, target_container, data, &proto,
					       &nhoff, &hlen, flags);
		break;

	case IPPROTO_HOPOPTS:
	case IPPROTO_ROUTING:
	case IPPROTO_DSTOPTS: {
		u8 _opthdr[2];
		const u8 *opthdr;

		// These numbers mean extension headers only within IPv6. Under IPv4 the walk ends here,
		// successfully, with ip_proto unchanged.
		if (proto != htons(ETH_P_IPV6))
			break;

		opthdr = (const u8 *)fd_header_pointer(skb, nhoff, sizeof(_opthdr), data, hlen, &_opthdr);
		if (!opthdr) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		ip_proto = opthdr[0];
		// The length byte counts 8-byte units beyond the first: 0 moves on by 8 bytes, 2 by 24.
		nhoff += (opthdr[1] + 1) << 3;

		fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
		break;
	}
	case IPPROTO_FRAGMENT: {
		struct fd_frag_hdr _fh;
		const struct fd_frag_hdr *fh;

		if (proto != htons(ETH_P_IPV6))
			break;

		fh = (const struct fd_frag_hdr *)fd_header_pointer(skb, nhoff, sizeof(_fh), data, hlen, &_fh);
		if (!fh) {
			fdret = FLOW_DISSECT_RET_OUT_BAD;
			break;
		}

		// Set for any fragment header, even one whose offset is 0, and it keeps the port step
		// below from running.
		key_control->flags |= FLOW_DIS_IS_FRAGMENT;

		nhoff += sizeof(_fh);
		ip_proto = fh->nexthdr;

		// Offset 0 marks the first fragment, the one that holds the next header. It is followed
		// only if the caller asked for that; otherwise the walk ends with ip_proto naming the
		// header inside.
		if (!(fh->frag_off & htons(IP6_OFFSET))) {
			key_control->flags |= FLOW_DIS_FIRST_FRAG;
			if (flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG) {
				fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
				break;
			}
		}

		fdret = FLOW_DISSECT_RET_OUT_GOOD;
		break;
	}
	case IPPROTO_IPIP:
		if (flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) {
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
			break;
		}

		// nhoff is already past the outer header, so naming the inner protocol is all the next
		// pass needs.
		proto = htons(ETH_P_IP);

		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) {
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
			break;
		}

		fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		break;

	case IPPROTO_IPV6:
		if (flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) {
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
			break;
		}

		proto = htons(ETH_P_IPV6);

		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) {
			fdret = FLOW_DISSECT_RET_OUT_GOOD;
			break;
		}

		fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		break;

	// The label stack is read with the EtherType step. Unlike the IP tunnels, this case heeds
	// neither stop flag and sets no encapsulation flag.
	case IPPROTO_MPLS:
		proto = htons(ETH_P_MPLS_UC);
		fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
		break;

	case IPPROTO_TCP:
		__skb_flow_dissect_tcp(skb, flow_dissector, target_container, data, nhoff, hlen);
		break;

	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ICMP)) {
			struct flow_dissector_key_icmp *key_icmp = (struct flow_dissector_key_icmp *)key_target(
				flow_dissector, FLOW_DISSECTOR_KEY_ICMP, target_container);
			skb_flow_get_icmp_tci(skb, key_icmp, data, nhoff, hlen);
		}
		break;

	case IPPROTO_L2TP:
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_L2TPV3)) {
			__be32 _sid;
			const __be32 *sid =
				(const __be32 *)fd_header_pointer(skb, nhoff, sizeof(_sid), data, hlen, &_sid);

			// A session id that cannot be read leaves the key untouched and does not fail the
			// walk.
			if (sid) {
				struct flow_dissector_key_l2tpv3 *key = (struct flow_dissector_key_l2tpv3 *)key_target(
					flow_dissector, FLOW_DISSECTOR_KEY_L2TPV3, target_container);
				key->session_id = *sid;
			}
		}
		break;

	// Both end the walk: the payload of ESP is encrypted, and what follows AH is not looked into.
	case IPPROTO_ESP:
	case IPPROTO_AH:
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPSEC)) {
			/* The SPI opens ESP and sits four bytes into AH. */
			int off = ip_proto == IPPROTO_ESP ? 0 : 4;
			__be32 _spi;
			const __be32 *spi =
				(const __be32 *)fd_header_pointer(skb, nhoff + off, sizeof(_spi), data, hlen, &_spi);

			if (spi) {
				struct flow_dissector_key_ipsec *key = (struct flow_dissector_key_ipsec *)key_target(
					flow_dissector, FLOW_DISSECTOR_KEY_IPSEC, target_container);
				key->spi = *spi;
			}
		}
		break;

	default:
		break;
	}

	// Later fragments have no ports and first ones do, so ports are left out for all of them to
	// keep one datagram's keys alike. After an extension header, ip_proto and nhoff already name
	// the next header, so the ports are read there.
	if (!(key_control->flags & FLOW_DIS_IS_FRAGMENT))
		__skb_flow_dissect_ports(skb, flow_dissector, target_container, data, nhoff, ip_proto, hlen);

	/* Process result of the IP protocol step. */
	switch (fdret) {
	case FLOW_DISSECT_RET_PROTO_AGAIN:
		if (skb_flow_dissect_allowed(&num_hdrs))
			goto proto_again;
		// At the header limit the walk falls through to a successful end.
		break;
	case FLOW_DISSECT_RET_IPPROTO_AGAIN:
		if (skb_flow_dissect_allowed(&num_hdrs))
			goto ip_proto_again;
		break;
	case FLOW_DISSECT_RET_OUT_GOOD:
	case FLOW_DISSECT_RET_CONTINUE:
		break;
	case FLOW_DISSECT_RET_OUT_BAD:
	default:
		goto out_bad;
	}

out_good:
	ret = true;

out:
	// Extension lengths come from the packet and may point past its end, so the transport offset
	// is capped at the packet length, or at hlen when there is no skb.
	key_control->thoff = min_t(u16, nhoff, skb ? skb->len : hlen);
	// These are the innermost protocols reached, not those the walk started with.
	key_basic->n_proto = proto;
	key_basic->ip_proto = ip_proto;
	return ret;

out_bad:
	// Shares the exit above, so a caller that ignores the result still finds offset and protocols
	// filled in.
	ret = false;
	goto out;
}

/* ---- the flow hash ---- */

static inline size_t flow_keys_hash_length(const struct flow_keys *flow)
{
	// Starts from a length that leaves out all of addrs, then gives back the member in use. An
	// IPv4 flow therefore hashes 24 bytes less than an IPv6 one, and a flow without addresses
	// hashes none. This works only while addrs is the last member of the struct.
	size_t diff = FLOW_KEYS_HASH_OFFSET + sizeof(flow->addrs);

	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		diff -= sizeof(flow->addrs.v4addrs);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		diff -= sizeof(flow->addrs.v6addrs);
		break;
	case FLOW_DISSECTOR_KEY_TIPC:
		diff -= sizeof(flow->addrs.tipckey);
		break;
	}
	return sizeof(*flow) - diff;
}

static inline void __flow_hash_consistentify(struct flow_keys *keys)
{
	int addr_diff, i;

	switch (keys->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		if ((u32)keys->addrs.v4addrs.dst < (u32)keys->addrs.v4addrs.src) {
			__be32 t = keys->addrs.v4addrs.src;

			keys->addrs.v4addrs.src = keys->addrs.v4addrs.dst;
			keys->addrs.v4addrs.dst = t;
		}
		// Ports are ordered on their own, independently of the addresses. The price is that A:1 to
		// B:2 and A:2 to B:1 share a hash.
		if ((u16)keys->ports.dst < (u16)keys->ports.src) {
			__be16 t = keys->ports.src;

			keys->ports.src = keys->ports.dst;
			keys->ports.dst = t;
		}
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		addr_diff = memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src, 16);
		if (addr_diff < 0) {
			for (i = 0; i < 16; i++) {
				u8 t = keys->addrs.v6addrs.src[i];

				keys->addrs.v6addrs.src[i] = keys->addrs.v6addrs.dst[i];
				keys->addrs.v6addrs.dst[i] = t;
			}
		}
		if ((u16)keys->ports.dst < (u16)keys->ports.src) {
			__be16 t = keys->ports.src;

			keys->ports.src = keys->ports.dst;
			keys->ports.dst = t;
		}
		break;
	}
}

// The common end of the hash functions. It reorders the caller's keys in place and hashes the raw
// bytes, padding included, so the keys must have been zeroed before they were filled.
static inline u32 __flow_hash_from_keys_impl(struct flow_keys *keys, const siphash_key_t *keyval)
{
	u32 hash;

	__flow_hash_consistentify(keys);

	hash = (u32)siphash((const u8 *)keys + FLOW_KEYS_HASH_OFFSET, flow_keys_hash_length(keys), keyval);
	// 0 is kept free to mean that no hash was computed, so a real 0 becomes 1.
	if (!hash)
		hash = 1;
	return hash;
}

extern "C" u32 __flow_hash_from_keys(struct flow_keys *keys, const siphash_key_t *keyval)
{
	return __flow_hash_from_keys_impl(keys, keyval);
}

// Uses the system-wide secret, so results can be compared with other hashes made with it but not
// across boots.
extern "C" u32 flow_hash_from_keys(struct flow_keys *keys)
{
	__flow_hash_secret_init();
	return __flow_hash_from_keys_impl(keys, &hashrnd);
}

extern "C" u32 flow_hash_from_keys_seed(struct flow_keys *keys, const siphash_key_t *keyval)
{
	return __flow_hash_from_keys_impl(keys, keyval);
}

static inline u32 ___skb_get_hash(const struct sk_buff *skb, struct flow_keys *keys, const siphash_key_t *keyval)
{
	skb_flow_dissect_flow_keys(skb, keys, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
	return __flow_hash_from_keys_impl(keys, keyval);
}

// Hashes just the protocol, addresses and ports of the symmetric dissector and passes no stop
// flag, so a flow label, which each direction chooses for itself, cannot split the two directions.
extern "C" u32 __skb_get_hash_symmetric_net(const struct net *net, const struct sk_buff *skb)
{
	struct flow_keys keys;

	__flow_hash_secret_init();

	memset(&keys, 0, sizeof(keys));
	__skb_flow_dissect(net, skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0, 0);

	return __flow_hash_from_keys_impl(&keys, &hashrnd);
}

extern "C" void __skb_get_hash_net(const struct net *net, struct sk_buff *skb)
{
	struct flow_keys keys;
	u32 hash;

	__flow_hash_secret_init();

	memset(&keys, 0, sizeof(keys));
	// The result is ignored on purpose of the hash: a failed walk still leaves usable partial
	// keys, and a zeroed target makes them repeatable.
	__skb_flow_dissect(net, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);

	hash = __flow_hash_from_keys_impl(&keys, &hashrnd);
	// The hash counts as a transport-level one if ports, an SPI in their place, or a flow label
	// took part; with addresses alone many connections share it.
	skb->l4_hash = keys.ports.ports || keys.tags.flow_label;
	skb->sw_hash = 1;
	skb->hash = hash;
}

extern "C" u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb)
{
	struct flow_keys keys;

	return ___skb_get_hash(skb, &keys, perturb);
}

// Builds the keys from a routing flow instead of a packet. They are zeroed first because the hash
// covers the unused members too, and the caller gets them back in the order the hash put them in.
extern "C" u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys)
{
	memset(keys, 0, sizeof(*keys));

	memcpy(&keys->addrs.v6addrs.src, fl6->saddr, 16);
	memcpy(&keys->addrs.v6addrs.dst, fl6->daddr, 16);
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	keys->ports.src = fl6->fl6_sport;
	keys->ports.dst = fl6->fl6_dport;
	keys->keyid.keyid = fl6->fl6_gre_key;
	/* The label stays in network order, as the flow carries it. */
	keys->tags.flow_label = (u32)(fl6->flowlabel & htonl(0x000FFFFF));
	keys->basic.ip_proto = fl6->flowi6_proto;

	return flow_hash_from_keys(keys);
}

/* ---- payload offsets and summaries ---- */

extern "C" u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys_basic *keys,
			      int hlen)
{
	u32 poff = keys->control.thoff;

	/* A later fragment has no transport header to skip. */
	if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
		return poff;

	// Adds the transport header's length to its offset. A protocol not listed keeps the offset of
	// its header.
	switch (keys->basic.ip_proto) {
	case IPPROTO_TCP: {
		u8 _doff;
		const u8 *doff;

		// The data offset sits in the top nibble of byte 12, so a single byte is enough. If it is
		// missing the payload offset falls back to the start of the TCP header.
		doff = (const u8 *)fd_header_pointer(skb, poff + 12, sizeof(_doff), data, hlen, &_doff);
		if (!doff)
			return poff;

		// The shift by two turns the top nibble from words into bytes: 0x80 gives 32. A value
		// below the fixed 20 bytes is raised to 20.
		poff += max_t(u32, sizeof(struct fd_tcphdr_start), (*doff & 0xF0) >> 2);
		break;
	}
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
		poff += 8;
		break;
	/* The header grows with options only in ways the caller skips. */
	case IPPROTO_ICMP:
		poff += 8;
		break;
	case IPPROTO_ICMPV6:
		poff += 8;
		break;
	case IPPROTO_IGMP:
		poff += 8;
		break;
	case IPPROTO_DCCP:
		poff += 12;
		break;
	case IPPROTO_SCTP:
		poff += 12;
		break;
	}
	return poff;
}

extern "C" u32 skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys_basic keys;

	// 0 stands for a packet that could not be dissected.
	if (!skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0))
		return 0;

	return __skb_get_poff(skb, skb->data, &keys, skb_headlen(skb));
}

extern "C" void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow)
{
	struct _flow_keys_digest_data {
		__be16 n_proto;
		u8 ip_proto;
		u8 padding;
		__be32 ports;
		__be32 src;
		__be32 dst;
	} *data = (struct _flow_keys_digest_data *)digest;

	static_assert(sizeof(*data) <= sizeof(*digest));

	// Clears padding and unused tail as well, so equal flows give byte-for-byte equal digests.
	memset(digest, 0, sizeof(*digest));

	data->n_proto = flow->basic.n_proto;
	data->ip_proto = flow->basic.ip_proto;
	data->ports = flow->ports.ports;
	// The IPv4 member is read whatever the address type is, so for other types these words are not
	// full addresses.
	data->src = flow->addrs.v4addrs.src;
	data->dst = flow->addrs.v4addrs.dst;
}

// Folds an address into one word by XOR of its four words, which are kept in wire order. Different
// addresses can give the same value, so it serves as a hash and not as an identity.
static __be32 ipv6_addr_hash(const u8 *a)
{
	u32 w[4];

	memcpy(w, a, 16);
	return w[0] ^ w[1] ^ w[2] ^ w[3];
}

extern "C" __be32 flow_get_u32_src(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.src;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		return ipv6_addr_hash(flow->addrs.v6addrs.src);
	case FLOW_DISSECTOR_KEY_TIPC:
		return flow->addrs.tipckey.key;
	default:
		return 0;
	}
}

// TIPC has a single key, given out as the source, so its destination is 0 like that of a flow
// without addresses.
extern "C" __be32 flow_get_u32_dst(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.dst;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		return ipv6_addr_hash(flow->addrs.v6addrs.dst);
	default:
		return 0;
	}
}

/* ---- the default dissectors ---- */

static const struct flow_dissector_key flow_keys_dissector_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
	{FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs)},
	{FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs)},
	{FLOW_DISSECTOR_KEY_TIPC, offsetof(struct flow_keys, addrs.tipckey)},
	{FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports)},
	{FLOW_DISSECTOR_KEY_VLAN, offsetof(struct flow_keys, vlan)},
	{FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(struct flow_keys, tags)},
	{FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(struct flow_keys, keyid)},
};

// Leaves out the VLAN, flow label and GRE key, because the hash reorders just addresses and ports;
// a value that differs between directions would make the two hashes differ.
static const struct flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
	{FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs)},
	{FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs)},
	{FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports)},
};

static const struct flow_dissector_key flow_keys_basic_dissector_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
};

// Has to run before the first packet is hashed, since the dissectors have no usable offsets until
// then. Mistakes in the tables stop the boot through the BUG_ON checks, so the return value is
// always 0.
extern "C" int init_default_flow_dissectors(void)
{
	skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
	skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
				ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
	skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
				ARRAY_SIZE(flow_keys_basic_dissector_keys));
	return 0;
}

core_initcall(init_default_flow_dissectors);
