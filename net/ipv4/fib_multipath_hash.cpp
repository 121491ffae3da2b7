/* The flow hash that picks one path of a multipath route: which header
 * fields take part is the namespace's policy, and its seed keys the hash. */
#include <korvu/flow_dissector.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jhash.h>
#include <korvu/siphash.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>

#include "fib_internal.h"

// Reduces a packet or a flow to a flow_keys holding just the fields that the policy counts, then
// hashes it under the namespace's seed. fib_multipath_hash is the entry point: policy 0 uses
// addresses, 1 adds ports and protocol, 2 looks inside tunnels for the addresses, and 3 takes the
// fields named by a bitmask, hashing outer and inner headers apart. The key structure has to be
// zeroed before it is filled, because unselected fields are hashed too and stack leftovers would
// spread one flow over several paths.
static void fib_keys_set_v4(struct flow_keys *keys, __be32 src, __be32 dst)
{
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	keys->addrs.v4addrs.src = src;
	keys->addrs.v4addrs.dst = dst;
}

extern "C" {

u32 fib_multipath_hash_from_keys(const struct net *net, struct flow_keys *keys)
{
	// Read once, so both halves of the key agree even if the seed is being changed. A seed of
	// 0x1234 gives 0x0000123400001234 in each half.
	u32 seed = READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_seed.mp_seed);
	siphash_key_t key;

	key.key[0] = ((u64)seed << 32) | seed;
	key.key[1] = key.key[0];
	return flow_hash_from_keys_seed(keys, &key);
}

// Returns false, with hash_keys untouched, for any other address type, so that the caller can fall
// back to another source of addresses.
bool fib_multipath_keys_l3(struct flow_keys *hash_keys, const struct flow_keys *keys)
{
	if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
		fib_keys_set_v4(hash_keys, keys->addrs.v4addrs.src, keys->addrs.v4addrs.dst);
		return true;
	}
	if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
		hash_keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		memcpy(hash_keys->addrs.v6addrs.src, keys->addrs.v6addrs.src, 16);
		memcpy(hash_keys->addrs.v6addrs.dst, keys->addrs.v6addrs.dst, 16);
		hash_keys->tags.flow_label = keys->tags.flow_label;
		hash_keys->basic.ip_proto = keys->basic.ip_proto;
		return true;
	}
	return false;
}

// Guards the shift by six with which fib_multipath_custom_hash_inner reuses
// fib_multipath_custom_l4.
static_assert(FIB_MULTIPATH_HASH_FIELD_INNER_IP_PROTO >> 6 == FIB_MULTIPATH_HASH_FIELD_IP_PROTO &&
	      FIB_MULTIPATH_HASH_FIELD_INNER_SRC_PORT >> 6 == FIB_MULTIPATH_HASH_FIELD_SRC_PORT &&
	      FIB_MULTIPATH_HASH_FIELD_INNER_DST_PORT >> 6 == FIB_MULTIPATH_HASH_FIELD_DST_PORT);

// Leaves unselected fields at the zero the caller put there. Addresses are the caller's work,
// since their selection bits and families differ between outer and inner headers.
void fib_multipath_custom_l4(struct flow_keys *hash_keys, const struct flow_keys *keys, u32 hash_fields)
{
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_IP_PROTO)
		hash_keys->basic.ip_proto = keys->basic.ip_proto;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_SRC_PORT)
		hash_keys->ports.src = keys->ports.src;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_DST_PORT)
		hash_keys->ports.dst = keys->ports.dst;
}

/* The addresses of a packet, or of the header an ICMP error quotes, so
 * that errors follow the path of the flow they report on. */
void ip_multipath_l3_keys(const struct sk_buff *skb, struct flow_keys *hash_keys)
{
	const struct iphdr *outer_iph = ip_hdr(skb);
	const struct iphdr *key_iph = outer_iph;
	struct icmphdr _icmph;
	const struct icmphdr *icmph;
	struct iphdr _inner_iph;
	const struct iphdr *inner_iph;

	if (likely(outer_iph->protocol != IPPROTO_ICMP))
		goto out;
	// A later fragment has no ICMP header behind its IP header, so its own addresses are used.
	if (unlikely(outer_iph->frag_off & htons(IP_OFFSET)))
		goto out;
	// The header length counts 32-bit words, so 5 means 20 bytes. The result points into the
	// packet or at the local copy, and is null if the packet is too short.
	icmph = (const struct icmphdr *)skb_header_pointer(skb, skb_network_offset(skb) + outer_iph->ihl * 4,
							   sizeof(_icmph), &_icmph);
	if (!icmph || !icmp_is_err(icmph->type))
		goto out;
	inner_iph = (const struct iphdr *)skb_header_pointer(
		skb, skb_network_offset(skb) + outer_iph->ihl * 4 + sizeof(_icmph), sizeof(_inner_iph), &_inner_iph);
	if (!inner_iph)
		goto out;
	key_iph = inner_iph;
out:
	fib_keys_set_v4(hash_keys, key_iph->saddr, key_iph->daddr);
}

} // extern "C"

/* The outer fields the custom policy selects, from dissected keys. */
static u32 fib_multipath_custom_hash_outer(const struct net *net, const struct sk_buff *skb, bool *p_has_inner)
{
	u32 hash_fields = READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_fields);
	struct flow_keys keys, hash_keys;

	// This return leaves *p_has_inner as the caller set it, so the inner hash is still tried.
	if (!(hash_fields & FIB_MULTIPATH_HASH_FIELD_OUTER_MASK))
		return 0;
	memset(&hash_keys, 0, sizeof(hash_keys));
	// Stopping at the encapsulation keeps the keys those of the outer header, while the flag still
	// tells that an inner one follows.
	skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
	hash_keys.control.addr_type = keys.control.addr_type;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_SRC_IP)
		hash_keys.addrs.v4addrs.src = keys.addrs.v4addrs.src;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_DST_IP)
		hash_keys.addrs.v4addrs.dst = keys.addrs.v4addrs.dst;
	fib_multipath_custom_l4(&hash_keys, &keys, hash_fields);
	*p_has_inner = !!(keys.control.flags & FLOW_DIS_ENCAPSULATION);
	return fib_multipath_hash_from_keys(net, &hash_keys);
}

extern "C" u32 fib_multipath_custom_hash_inner(const struct net *net, const struct sk_buff *skb, bool has_inner,
					       u32 hash_fields)
{
	struct flow_keys keys, hash_keys;

	/* Only an encapsulated packet has inner fields; one whose outer
	 * dissection was skipped is dissected to find out. */
	if (!has_inner || !(hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_MASK))
		return 0;
	memset(&hash_keys, 0, sizeof(hash_keys));
	// Without the stop flag the dissector goes on into the tunnel, so these keys describe the
	// inner header.
	skb_flow_dissect_flow_keys(skb, &keys, 0);
	if (!(keys.control.flags & FLOW_DIS_ENCAPSULATION))
		return 0;
	if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
		hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		if (hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_SRC_IP)
			hash_keys.addrs.v4addrs.src = keys.addrs.v4addrs.src;
		if (hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_DST_IP)
			hash_keys.addrs.v4addrs.dst = keys.addrs.v4addrs.dst;
	} else if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
		hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		if (hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_SRC_IP)
			memcpy(hash_keys.addrs.v6addrs.src, keys.addrs.v6addrs.src, 16);
		if (hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_DST_IP)
			memcpy(hash_keys.addrs.v6addrs.dst, keys.addrs.v6addrs.dst, 16);
		if (hash_fields & FIB_MULTIPATH_HASH_FIELD_INNER_FLOWLABEL)
			hash_keys.tags.flow_label = keys.tags.flow_label;
	}
	/* The inner bits stand where the outer ones do, six places up. */
	fib_multipath_custom_l4(&hash_keys, &keys, hash_fields >> 6);
	return fib_multipath_hash_from_keys(net, &hash_keys);
}

static u32 fib_multipath_custom_hash_skb(const struct net *net, const struct sk_buff *skb)
{
	// Starts true because the outer pass may return before it has looked at the packet.
	bool has_inner = true;
	u32 mhash = fib_multipath_custom_hash_outer(net, skb, &has_inner);
	u32 mhash_inner = fib_multipath_custom_hash_inner(net, skb, has_inner,
							  READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_fields));

	// A part with no selected fields contributes 0, and the fixed order keeps outer and inner
	// values distinct.
	return jhash_2words(mhash, mhash_inner, 0);
}

// A flow description has no inner header, so inner field bits have no effect here.
static u32 fib_multipath_custom_hash_fl4(const struct net *net, const struct flowi4 *fl4)
{
	u32 hash_fields = READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_fields);
	struct flow_keys hash_keys;

	if (!(hash_fields & FIB_MULTIPATH_HASH_FIELD_OUTER_MASK))
		return 0;
	memset(&hash_keys, 0, sizeof(hash_keys));
	hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_SRC_IP)
		hash_keys.addrs.v4addrs.src = fl4->saddr;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_DST_IP)
		hash_keys.addrs.v4addrs.dst = fl4->daddr;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_IP_PROTO)
		hash_keys.basic.ip_proto = fl4->flowi4_proto;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_SRC_PORT)
		hash_keys.ports.src = fl4->fl4_sport;
	if (hash_fields & FIB_MULTIPATH_HASH_FIELD_DST_PORT)
		hash_keys.ports.dst = fl4->fl4_dport;
	return fib_multipath_hash_from_keys(net, &hash_keys);
}

extern "C" {

// The packet takes precedence over the flow. fl4 may be null only when skb is given, and flkeys,
// which may be null, is read by policy 1 alone. An unlisted policy value leaves the hash at 0
// before the flow's own value is mixed in.
u32 fib_multipath_hash(const struct net *net, const struct flowi4 *fl4, const struct sk_buff *skb,
		       struct flow_keys *flkeys)
{
	u32 multipath_hash = fl4 ? fl4->flowi4_multipath_hash : 0;
	struct flow_keys hash_keys;
	u32 mhash = 0;

	switch (READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_policy)) {
	case 0:
		memset(&hash_keys, 0, sizeof(hash_keys));
		if (skb) {
			ip_multipath_l3_keys(skb, &hash_keys);
		} else {
			fib_keys_set_v4(&hash_keys, fl4->saddr, fl4->daddr);
		}
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	// A packet that already has a layer-4 hash returns at once, before the flow's own hash could
	// be mixed in.
	case 1:
		if (skb) {
			struct flow_keys keys;

			/* A layer-4 hash of the packet's own serves as it is. */
			if (skb->l4_hash)
				return skb->hash >> 1;
			memset(&hash_keys, 0, sizeof(hash_keys));
			// Keys the caller has already dissected save a second pass over the packet.
			if (!flkeys) {
				skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
				flkeys = &keys;
			}
			fib_keys_set_v4(&hash_keys, flkeys->addrs.v4addrs.src, flkeys->addrs.v4addrs.dst);
			hash_keys.ports.src = flkeys->ports.src;
			hash_keys.ports.dst = flkeys->ports.dst;
			hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
		} else {
			memset(&hash_keys, 0, sizeof(hash_keys));
			fib_keys_set_v4(&hash_keys, fl4->saddr, fl4->daddr);
			hash_keys.ports.src = fl4->fl4_sport;
			hash_keys.ports.dst = fl4->fl4_dport;
			hash_keys.basic.ip_proto = fl4->flowi4_proto;
		}
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	case 2:
		memset(&hash_keys, 0, sizeof(hash_keys));
		if (skb) {
			struct flow_keys keys;

			skb_flow_dissect_flow_keys(skb, &keys, 0);
			// With neither IPv4 nor IPv6 addresses dissected, the IP header itself supplies them,
			// or the one quoted by an ICMP error.
			if (!fib_multipath_keys_l3(&hash_keys, &keys))
				ip_multipath_l3_keys(skb, &hash_keys);
		} else {
			fib_keys_set_v4(&hash_keys, fl4->saddr, fl4->daddr);
		}
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	case 3:
		if (skb)
			mhash = fib_multipath_custom_hash_skb(net, skb);
		else
			mhash = fib_multipath_custom_hash_fl4(net, fl4);
		break;
	}

	// Zero stands for no hash in the flow and leaves the result unchanged.
	if (multipath_hash)
		mhash = jhash_2words(mhash, multipath_hash, 0);
	// Dropping one bit keeps the value non-negative in the int that path selection takes:
	// 0xffffffff becomes 0x7fffffff.
	return mhash >> 1;
}

} // extern "C"
