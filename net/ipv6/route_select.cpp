/* How good an IPv6 next hop is for a lookup, when to probe a router that
 * may have become unreachable, and the flow hash and weight bounds that
 * spread flows over multipath siblings.
 *
 * Scoring runs inside the lookup's RCU section and takes no neighbour
 * reference; a probe costs at most one small allocation per probe
 * interval per next hop, claimed by a compare-and-exchange of
 * last_probe. Upper bounds change under the table lock and are read
 * without one. */
#include <korvu/ip6_route.h>

#include <korvu/ip_fib.h>

#include <korvu/bug.h>
#include <korvu/flow_dissector.h>
#include <korvu/icmpv6.h>
#include <korvu/jhash.h>
#include <korvu/jiffies.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/siphash.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

// Carries one probe from the lookup to the workqueue. It holds its own copy of the address and a
// device reference, because the next hop may be gone when the work runs.
struct __rt6_probe_work {
	struct work_struct work;
	struct in6_addr target;
	struct net_device *dev;
};

/* Decoded router preference: low 1, medium 2, high 3, invalid 0. */
int rt6_decode_pref(u32 fib6_flags) { return (int)(((fib6_flags & RTF_PREF_MASK) >> 27) ^ 2); }

// Reports failure for a gateway whose neighbour entry is in the failed state. A missing or still
// unresolved entry counts as success, so an untried router gets its chance.
int rt6_check_neigh(const struct fib6_nh *fib6_nh)
{
	int ret = RT6_NUD_SUCCEED;

	rcu_read_lock();
	struct neighbour *neigh = __neigh_lookup_noref(&nd_tbl, &fib6_nh->nh_common.nhc_gw.ipv6,
						       fib6_nh->nh_common.nhc_dev);
	if (neigh && !(READ_ONCE(neigh->nud_state) & NUD_VALID) && (READ_ONCE(neigh->nud_state) & NUD_FAILED))
		ret = RT6_NUD_FAIL_PROBE;
	rcu_read_unlock();
	return ret;
}

// Leaves ports and other fields alone, so the caller has to pass zeroed keys. keys_from_fl6_l3
// fills the same fields when there is a flow but no packet.
void keys_from_v6hdr(struct flow_keys *keys, const struct ipv6hdr *h)
{
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	memcpy(&keys->addrs.v6addrs.src, &h->saddr, 16);
	memcpy(&keys->addrs.v6addrs.dst, &h->daddr, 16);
	keys->tags.flow_label = (__force u32)ip6_flowlabel(h);
	keys->basic.ip_proto = h->nexthdr;
}

void keys_from_fl6_l3(struct flow_keys *keys, const struct flowi6 *fl6)
{
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	memcpy(&keys->addrs.v6addrs.src, fl6->saddr, 16);
	memcpy(&keys->addrs.v6addrs.dst, fl6->daddr, 16);
	// Keeps the 20 bits of the flow label and drops the traffic class that shares the word.
	keys->tags.flow_label = (__force u32)(fl6->flowlabel & cpu_to_be32(0x000FFFFF));
	keys->basic.ip_proto = fl6->flowi6_proto;
}

u32 custom_hash_fl6(const struct net *net, const struct flowi6 *fl6)
{
	const u32 fields = READ_ONCE(net->ipv6.sysctl.multipath_hash_fields);
	struct flow_keys hash_keys;

	// With no outer field selected there is nothing to hash, and a constant 0 sends all flows to
	// the same path.
	if (!(fields & FIB_MULTIPATH_HASH_FIELD_OUTER_MASK))
		return 0;
	// The hash covers fields that were not selected too, so they have to be zero and not stack
	// contents.
	memset(&hash_keys, 0, sizeof(hash_keys));
	hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	if (fields & FIB_MULTIPATH_HASH_FIELD_SRC_IP)
		memcpy(&hash_keys.addrs.v6addrs.src, fl6->saddr, 16);
	if (fields & FIB_MULTIPATH_HASH_FIELD_DST_IP)
		memcpy(&hash_keys.addrs.v6addrs.dst, fl6->daddr, 16);
	if (fields & FIB_MULTIPATH_HASH_FIELD_IP_PROTO)
		hash_keys.basic.ip_proto = fl6->flowi6_proto;
	if (fields & FIB_MULTIPATH_HASH_FIELD_FLOWLABEL)
		hash_keys.tags.flow_label = (__force u32)(fl6->flowlabel & cpu_to_be32(0x000FFFFF));
	if (fields & FIB_MULTIPATH_HASH_FIELD_SRC_PORT)
		hash_keys.ports.src = fl6->fl6_sport;
	if (fields & FIB_MULTIPATH_HASH_FIELD_DST_PORT)
		hash_keys.ports.dst = fl6->fl6_dport;
	return fib_multipath_hash_from_keys(net, &hash_keys);
}

// Packet counterpart of custom_hash_fl6. It also reports whether the dissector met an
// encapsulation, so that the caller knows if an inner header is worth hashing. On the early return
// *p_has_inner keeps the caller's value.
u32 custom_hash_outer(const struct net *net, const struct sk_buff *skb, bool *p_has_inner)
{
	const u32 fields = READ_ONCE(net->ipv6.sysctl.multipath_hash_fields);
	struct flow_keys keys, hash_keys;

	if (!(fields & FIB_MULTIPATH_HASH_FIELD_OUTER_MASK))
		return 0;
	memset(&hash_keys, 0, sizeof(hash_keys));
	skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
	hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	if (fields & FIB_MULTIPATH_HASH_FIELD_SRC_IP)
		memcpy(&hash_keys.addrs.v6addrs.src, &keys.addrs.v6addrs.src, 16);
	if (fields & FIB_MULTIPATH_HASH_FIELD_DST_IP)
		memcpy(&hash_keys.addrs.v6addrs.dst, &keys.addrs.v6addrs.dst, 16);
	if (fields & FIB_MULTIPATH_HASH_FIELD_FLOWLABEL)
		hash_keys.tags.flow_label = keys.tags.flow_label;
	fib_multipath_custom_l4(&hash_keys, &keys, fields);
	*p_has_inner = !!(keys.control.flags & FLOW_DIS_ENCAPSULATION);
	return fib_multipath_hash_from_keys(net, &hash_keys);
}

/* Whether a sibling carries no traffic. */
bool rt6_sibling_dead(const struct fib6_info *f6i)
{
	const struct fib6_nh *nh = f6i->fib6_nh;

	if (nh->nh_common.nhc_flags & RTNH_F_DEAD)
		return true;
	// A lost carrier alone does not rule out a sibling; the device must also be set to ignore such
	// routes.
	return (nh->nh_common.nhc_flags & RTNH_F_LINKDOWN) && fib6_ignore_linkdown(nh);
}

/* The sibling the ring is walked from: the first of the group in its
 * node's chain. */
struct fib6_info *rt6_multipath_first_sibling(const struct fib6_info *rt)
{
	struct fib6_node *fn = rcu_dereference_protected(rt->fib6_node, 1);
	/* A sibling still being linked knows its node through the group. */
	struct fib6_info *sib;
	list_for_each_entry(sib, &rt->fib6_siblings, fib6_siblings) {
		if (fn)
			break;
		fn = rcu_dereference_protected(sib->fib6_node, 1);
	}
	if (!fn)
		return nullptr;
	for (struct fib6_info *iter = rcu_dereference_protected(fn->leaf, 1); iter;
	     iter = rcu_dereference_protected(iter->fib6_next, 1)) {
		// Metric alone is not enough, as a route that cannot take part in multipath may share it.
		if (iter->fib6_metric == rt->fib6_metric && rt6_qualify_for_ecmp(iter))
			return iter;
	}
	return nullptr;
}

} // namespace

extern "C" {

// Packs the score so that router preference outweighs the device: bits 2-3 hold the decoded
// preference, and bit 1 is set when the device fits or none was asked for. High preference on the
// wrong device gives 12, medium on the right one 8 | 2 = 10. Negative values are failures.
int rt6_score_route(const struct fib6_nh *nh, u32 fib6_flags, int oif, int strict)
{
	int m = 0;

	if (!oif || nh->nh_common.nhc_dev->ifindex == oif)
		m = 2;
	if (!m && (strict & RT6_LOOKUP_F_IFACE))
		return RT6_NUD_FAIL_HARD;
	m |= rt6_decode_pref(fib6_flags) << 2;
	// Asks about reachability only where there is a gateway to be reached.
	if ((strict & RT6_LOOKUP_F_REACHABLE) && !(fib6_flags & RTF_NONEXTHOP) && nh->nh_common.nhc_gw_family) {
		const int n = rt6_check_neigh(nh);
		if (n < 0)
			return n;
	}
	return m;
}

// Compares one next hop with the best so far, kept in *mpri. Returns true and updates the score
// when this one is better; an equal score loses, so the earlier next hop stays.
bool find_match(struct fib6_nh *nh, u32 fib6_flags, int oif, int strict, int *mpri, bool *do_rr)
{
	if (nh->nh_common.nhc_flags & RTNH_F_DEAD)
		return false;
	if ((nh->nh_common.nhc_flags & RTNH_F_LINKDOWN) && fib6_ignore_linkdown(nh) &&
	    !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE))
		return false;

	const int m = rt6_score_route(nh, fib6_flags, oif, strict);
	if (m == RT6_NUD_FAIL_HARD)
		return false;
	// Comes before the comparison so that a router that failed the neighbour check is still probed
	// and can be noticed when it recovers.
	if (strict & RT6_LOOKUP_F_REACHABLE)
		rt6_probe(nh);
	if (m > *mpri) {
		*do_rr = false;
		*mpri = m;
		return true;
	}
	return false;
}

// Adapter for walking a nexthop object. The path is recorded first, so arg->nh is the right one
// when a true result ends the walk.
int rt6_nh_find_match(struct fib6_nh *nh, void *_arg)
{
	auto *arg = (struct fib6_nh_frl_arg *)_arg;

	arg->nh = nh;
	return find_match(nh, arg->flags, arg->oif, arg->strict, arg->mpri, arg->do_rr);
}

// Runs in process context, sends the neighbour solicitation and then gives up the device reference
// and the memory that rt6_probe handed over.
void rt6_probe_deferred(struct work_struct *w)
{
	struct __rt6_probe_work *work = container_of(w, struct __rt6_probe_work, work);
	struct in6_addr mcaddr = {};

	/* The target's solicited-node group, ff02::1:ffXX:XXXX. */
	mcaddr.s6_addr[0] = 0xff;
	mcaddr.s6_addr[1] = 0x02;
	mcaddr.s6_addr[11] = 0x01;
	mcaddr.s6_addr[12] = 0xff;
	// For fe80::12:3456 the last three bytes are 12, 34 and 56, giving ff02::1:ff12:3456.
	memcpy(&mcaddr.s6_addr[13], &work->target.s6_addr[13], 3);
	ndisc_send_ns(work->dev, &work->target, &mcaddr, nullptr, 0);
	dev_put(work->dev);
	kfree(work);
}

// Queues a solicitation for a gateway not known to be reachable, at most once per interval.
// Sending is left to a worker because this runs inside the lookup.
void rt6_probe(struct fib6_nh *fib6_nh)
{
	struct __rt6_probe_work *work = nullptr;

	if (!fib6_nh->nh_common.nhc_gw_family)
		return;
	const struct in6_addr *nh_gw = &fib6_nh->nh_common.nhc_gw.ipv6;
	struct net_device *dev = fib6_nh->nh_common.nhc_dev;

	rcu_read_lock();
	// Read before any decision, as the exchange below succeeds only if no other CPU has claimed a
	// probe since.
	unsigned long last_probe = READ_ONCE(fib6_nh->last_probe);
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		goto out;
	{
		const unsigned long interval = (unsigned long)READ_ONCE(idev->cnf.rtr_probe_interval);
		struct neighbour *neigh = __neigh_lookup_noref(&nd_tbl, nh_gw, dev);
		if (neigh) {
			if (READ_ONCE(neigh->nud_state) & NUD_VALID)
				goto out;
			write_lock_bh(&neigh->lock);
			// The state is tested again because it may have changed before the lock was taken. The
			// interval counts from the entry's last update here, and from last_probe when there is
			// no entry.
			if (!(neigh->nud_state & NUD_VALID) && time_after(jiffies, neigh->updated + interval)) {
				work = (struct __rt6_probe_work *)kmalloc(sizeof(*work), GFP_ATOMIC);
				if (work)
					__neigh_set_probe_once(neigh);
			}
			write_unlock_bh(&neigh->lock);
		} else if (time_after(jiffies, last_probe + interval)) {
			work = (struct __rt6_probe_work *)kmalloc(sizeof(*work), GFP_ATOMIC);
		}
	}
	// If two CPUs both read 5000, the first stores the current jiffies; the second no longer finds
	// 5000 and frees its work. With no work allocated the exchange is skipped and kfree gets null,
	// which it accepts.
	if (!work || cmpxchg(&fib6_nh->last_probe, last_probe, jiffies) != last_probe) {
		kfree(work);
	} else {
		INIT_WORK(&work->work, rt6_probe_deferred);
		work->target = *nh_gw;
		// The worker runs after this read section has ended, so the device needs a reference of
		// its own.
		dev_hold(dev);
		work->dev = dev;
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &work->work);
	}
out:
	rcu_read_unlock();
}

// An ICMPv6 error is hashed by the packet it quotes and not by its own addresses, so it gets the
// same keys as the flow it reports on. Other packets use the dissected keys if given, else the
// outer header.
void ip6_multipath_l3_keys(const struct sk_buff *skb, struct flow_keys *keys, struct flow_keys *flkeys)
{
	const struct ipv6hdr *outer = ipv6_hdr(skb);
	const struct ipv6hdr *key_iph = outer;
	struct ipv6hdr _inner;
	struct {
		u8 type, code;
		__be16 csum;
		__be32 data;
	} _icmph;

	if (outer->nexthdr == NEXTHDR_ICMP) {
		const auto *icmph = (const decltype(_icmph) *)skb_header_pointer(
			skb, skb_transport_offset(skb), sizeof(_icmph), &_icmph);
		// These types, 1 to 4, are the errors, which quote the offending packet right after the
		// 8-byte ICMPv6 header. If the packet is too short for the quoted header, the code below
		// applies.
		if (icmph && icmph->type >= ICMPV6_DEST_UNREACH && icmph->type <= ICMPV6_PARAMPROB) {
			const auto *inner = (const struct ipv6hdr *)skb_header_pointer(
				skb, skb_transport_offset(skb) + (int)sizeof(_icmph), sizeof(_inner), &_inner);
			if (inner) {
				keys_from_v6hdr(keys, inner);
				return;
			}
		}
	}
	if (flkeys) {
		keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		memcpy(&keys->addrs.v6addrs.src, &flkeys->addrs.v6addrs.src, 16);
		memcpy(&keys->addrs.v6addrs.dst, &flkeys->addrs.v6addrs.dst, 16);
		keys->tags.flow_label = flkeys->tags.flow_label;
		keys->basic.ip_proto = flkeys->basic.ip_proto;
		return;
	}
	keys_from_v6hdr(keys, key_iph);
}

// Chooses the hashed fields by the sysctl policy: 0 for addresses and flow label, 1 for addresses
// and ports, 2 for the inner packet's addresses, 3 for a configured set. An unknown policy gives
// 0, so flows are not spread.
u32 rt6_multipath_hash(const struct net *net, const struct flowi6 *fl6, const struct sk_buff *skb,
		       struct flow_keys *flkeys)
{
	struct flow_keys hash_keys, keys;
	u32 mhash = 0;

	memset(&hash_keys, 0, sizeof(hash_keys));
	switch (READ_ONCE(net->ipv6.sysctl.multipath_hash_policy)) {
	case 0:
		if (skb)
			ip6_multipath_l3_keys(skb, &hash_keys, flkeys);
		else
			keys_from_fl6_l3(&hash_keys, fl6);
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	case 1:
		if (skb) {
			// A hash that already covers the ports is reused, shifted like the final result to
			// stay in the same range.
			if (skb->l4_hash)
				return skb->hash >> 1;
			if (!flkeys) {
				skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
				flkeys = &keys;
			}
			hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
			memcpy(&hash_keys.addrs.v6addrs.src, &flkeys->addrs.v6addrs.src, 16);
			memcpy(&hash_keys.addrs.v6addrs.dst, &flkeys->addrs.v6addrs.dst, 16);
			hash_keys.ports.src = flkeys->ports.src;
			hash_keys.ports.dst = flkeys->ports.dst;
			hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
		} else {
			hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
			memcpy(&hash_keys.addrs.v6addrs.src, fl6->saddr, 16);
			memcpy(&hash_keys.addrs.v6addrs.dst, fl6->daddr, 16);
			hash_keys.ports.src = fl6->fl6_sport;
			hash_keys.ports.dst = fl6->fl6_dport;
			hash_keys.basic.ip_proto = fl6->flowi6_proto;
		}
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	case 2:
		if (skb) {
			if (!flkeys) {
				// Without the stop flag used for policy 1, dissection goes on into a tunnelled
				// packet, whose keys are the ones wanted here.
				skb_flow_dissect_flow_keys(skb, &keys, 0);
				flkeys = &keys;
			}
			if (!fib_multipath_keys_l3(&hash_keys, flkeys))
				ip6_multipath_l3_keys(skb, &hash_keys, nullptr);
		} else {
			keys_from_fl6_l3(&hash_keys, fl6);
		}
		mhash = fib_multipath_hash_from_keys(net, &hash_keys);
		break;
	case 3:
		if (skb) {
			// Starts as true because custom_hash_outer leaves it untouched when no outer field is
			// selected, and the inner header must then still be looked at.
			bool has_inner = true;
			const u32 outer = custom_hash_outer(net, skb, &has_inner);
			const u32 inner = fib_multipath_custom_hash_inner(
				net, skb, has_inner, READ_ONCE(net->ipv6.sysctl.multipath_hash_fields));
			mhash = jhash_2words(outer, inner, 0);
		} else {
			mhash = custom_hash_fl6(net, fl6);
		}
		break;
	default:
		break;
	}
	// Dropping one bit leaves 0 to 2^31 - 1, which compares correctly with the signed upper
	// bounds.
	return mhash >> 1;
}

// Divides the hash range among the siblings by weight, giving each the top of its share. Two
// passes are needed: the total of the live weights has to be known before any bound can be
// computed.
void rt6_multipath_rebalance(struct fib6_info *rt)
{
	if (!rt->fib6_nsiblings || rt->should_flush)
		return;

	struct fib6_info *first = rt6_multipath_first_sibling(rt);
	if (WARN_ON_ONCE(!first))
		return;

	int total = 0;
	// Walking the list from first visits the other siblings but not first itself, so it is counted
	// separately here and in the second pass.
	if (!rt6_sibling_dead(first))
		total += first->fib6_nh->nh_common.nhc_weight;
	struct fib6_info *iter;
	list_for_each_entry(iter, &first->fib6_siblings, fib6_siblings) {
		if (!rt6_sibling_dead(iter))
			total += iter->fib6_nh->nh_common.nhc_weight;
	}

	int weight = 0;
	// Adds up weight from call to call, so the siblings must be visited in ring order, beginning
	// with first.
	auto set_bound = [&](struct fib6_info *f6i) {
		// No hash is negative, so a dead sibling with this bound receives no flow.
		int bound = -1;
		if (!rt6_sibling_dead(f6i)) {
			weight += f6i->fib6_nh->nh_common.nhc_weight;
			// Scales the running weight to 2^31, rounded to nearest. Weights 1 and 2 give
			// 715827882 and 2147483647, so the first takes a third of the hashes and the last
			// bound reaches the top of the range. The 64-bit shift prevents overflow, and total is
			// not zero here because it includes this sibling's weight.
			bound = (int)(((((u64)weight << 31) + (u64)total / 2) / (u64)total) - 1);
		}
		atomic_set(&f6i->fib6_nh->nh_common.nhc_upper_bound, bound);
	};
	set_bound(first);
	list_for_each_entry(iter, &first->fib6_siblings, fib6_siblings)
		set_bound(iter);
}

} // extern "C"
