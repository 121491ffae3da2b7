/* Transmitting: a packet whose dev is set goes through the choice of a
 * transmit queue, validation for what the device can do (software
 * segmentation and checksums where it cannot), copies to the taps and the
 * driver's transmit routine. Devices here have no queueing discipline, so
 * the driver is called directly under the queue's transmit lock, with a
 * per-processor recursion counter that stops stacked devices sending into
 * themselves.
 *
 * The transmit soft interrupt frees packets released where freeing is not
 * allowed and runs queueing disciplines that asked to run again. */
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/flow_dissector.h>
#include <korvu/gro.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/errqueue.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>
#include <korvu/if_vlan.h>

/* Direct transmissions may nest this deep on one processor. */

/* What a queue's transmit lock protects: its driver's transmit routine. */
static inline void hard_tx_lock(struct net_device *dev, struct netdev_queue *txq, int cpu)
{
	// A device with lltx does its own locking, so neither lock nor owner is touched here and the
	// owner stays -1. For other devices the owner is written after the lock is taken and cleared
	// before it is released; __dev_queue_xmit compares it with the current processor to notice a
	// send that came back to the same queue.
	if (!dev->lltx) {
		spin_lock(&txq->_xmit_lock);
		WRITE_ONCE(txq->xmit_lock_owner, cpu);
	}
}

static inline void hard_tx_unlock(struct net_device *dev, struct netdev_queue *txq)
{
	if (!dev->lltx) {
		WRITE_ONCE(txq->xmit_lock_owner, -1);
		spin_unlock(&txq->_xmit_lock);
	}
}

static inline bool netif_xmit_stopped(const struct netdev_queue *txq) { return txq->state & QUEUE_STATE_ANY_XOFF; }
static inline bool netif_xmit_frozen_or_drv_stopped(const struct netdev_queue *txq)
{
	return txq->state & QUEUE_STATE_DRV_XOFF_OR_FROZEN;
}

// Negative errors and the small NET_XMIT codes mean the packet has been consumed. NETDEV_TX_BUSY
// lies above the mask and means the caller still owns it.
static inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

/* Writes an out-of-band tag into the frame after the addresses. */
static int skb_vlan_push_inside(struct sk_buff *skb)
{
	__be16 proto = skb->vlan_proto;
	u16 tci = skb->vlan_tci;
	u8 *p;

	if (skb_cow_head(skb, VLAN_HLEN))
		return -ENOMEM;
	p = (u8 *)skb_push(skb, VLAN_HLEN);
	// Moves the two addresses, 12 bytes, forward into the new room; source and destination
	// overlap, hence memmove. The tag's protocol then goes to offset 12 and its control field to
	// 14, and the old type field is found at 16.
	memmove(p, p + VLAN_HLEN, 2 * ETH_ALEN);
	if (skb_mac_header_was_set(skb))
		skb->mac_header -= VLAN_HLEN;
	*(__be16 *)(p + 2 * ETH_ALEN) = proto;
	*(__be16 *)(p + 2 * ETH_ALEN + 2) = htons(tci);
	skb->protocol = proto;
	// The tag now lives in the frame, so the out-of-band copy is cleared; otherwise it would be
	// inserted a second time.
	skb->vlan_all = 0;
	skb->mac_len += VLAN_HLEN;
	return 0;
}

extern "C" {

/* ---- queue choice ---- */

static inline int sk_tx_queue_get(const struct sock *sk)
{
	if (sk) {
		int val = READ_ONCE(sk->sk_tx_queue_mapping);

		// 0xffff marks a socket with no recorded queue; like a missing socket it gives -1.
		if (val != 0xffff)
			return val;
	}
	return -1;
}

static u16 skb_tx_hash(const struct net_device *dev, const struct net_device *sb_dev, struct sk_buff *skb)
{
	u32 hash;
	u16 qoffset = 0;
	u16 qcount = dev->real_num_tx_queues;

	if (dev->num_tc) {
		u8 tc = dev->prio_tc_map[skb->priority & 15];

		qoffset = sb_dev->tc_to_txq[tc].offset;
		qcount = sb_dev->tc_to_txq[tc].count;
		// With a count of 0 the subtracting loop below would not end, so an empty class falls back
		// to the device's whole range of queues.
		if (unlikely(!qcount)) {
			if (net_ratelimit())
				pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", sb_dev->name, qoffset, tc);
			qoffset = 0;
			qcount = dev->real_num_tx_queues;
		}
	}

	/* Forwarded traffic keeps its queue number. */
	if (skb->queue_mapping) {
		// The mapping holds the queue plus one, so that 0 can mean none. Mapping 12 with offset 8
		// and count 4 gives 11, then 3, and queue 11 is returned.
		hash = skb->queue_mapping - 1;
		if (hash >= qoffset)
			hash -= qoffset;
		while (unlikely(hash >= qcount))
			hash -= qcount;
		return hash + qoffset;
	}
	// Scales the 32-bit hash to the range without a division: hash 0x80000000 with 8 queues gives
	// 4. The offset then moves it into the class, so an offset of 8 gives queue 12.
	return (u16)(((u64)skb_get_hash(skb) * qcount) >> 32) + qoffset;
}

// The table is flat, with num_tc entries per id: id 3 and class 1 of 4 give index 3 * 4 + 1 = 13.
// Both parts are checked against their limits first. Callers must be in an RCU read section.
// Returns -1 when there is no map or the chosen queue is beyond the real ones.
int __get_xps_queue_idx(struct net_device *dev, struct sk_buff *skb, struct xps_dev_maps *dev_maps, unsigned int tci)
{
	int tc = dev->prio_tc_map[skb->priority & 15];
	struct xps_map *map;
	int queue_index = -1;

	if (tc >= dev_maps->num_tc || tci >= dev_maps->nr_ids)
		return queue_index;

	tci *= dev_maps->num_tc;
	tci += tc;

	map = rcu_dereference(dev_maps->attr_map[tci]);
	if (map) {
		if (map->len == 1)
			queue_index = map->queues[0];
		else
			queue_index = map->queues[((u64)skb_get_hash(skb) * map->len) >> 32];
		if (unlikely(queue_index >= (int)dev->real_num_tx_queues))
			queue_index = -1;
	}
	return queue_index;
}

DEFINE_STATIC_KEY_FALSE(xps_needed);
DEFINE_STATIC_KEY_FALSE(xps_rxqs_needed);

// Looks first at the map keyed by the socket's receive queue, and turns to the one keyed by the
// sending processor if that gave nothing.
static int get_xps_queue(struct net_device *dev, struct net_device *sb_dev, struct sk_buff *skb)
{
	struct xps_dev_maps *dev_maps;
	struct sock *sk = skb->sk;
	int queue_index = -1;

	if (!static_branch_unlikely(&xps_needed))
		return -1;

	rcu_read_lock();
	if (!static_branch_unlikely(&xps_rxqs_needed))
		goto get_cpus_map;

	dev_maps = rcu_dereference(sb_dev->xps_maps[XPS_RXQS]);
	if (dev_maps && sk) {
		int tci = READ_ONCE(sk->sk_rx_queue_mapping);

		if (tci != 0xffff)
			queue_index = __get_xps_queue_idx(dev, skb, dev_maps, tci);
	}

get_cpus_map:
	if (queue_index < 0) {
		dev_maps = rcu_dereference(sb_dev->xps_maps[XPS_CPUS]);
		if (dev_maps) {
			// sender_cpu holds the processor plus one, so processor 3 is stored as 4. An unset 0
			// would wrap to a huge index, which the nr_ids check turns away.
			unsigned int tci = skb->sender_cpu - 1;

			queue_index = __get_xps_queue_idx(dev, skb, dev_maps, tci);
		}
	}
	rcu_read_unlock();
	return queue_index;
}

// A socket keeps its recorded queue, which helps its packets stay in order. A new one is chosen
// when none is recorded, when ooo_okay says reordering does no harm at this point, or when the
// recorded index is beyond the real queues.
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	struct sock *sk = skb->sk;
	int queue_index = sk_tx_queue_get(sk);

	sb_dev = sb_dev ? sb_dev : dev;

	if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
		int new_index = get_xps_queue(dev, sb_dev, skb);

		if (new_index < 0)
			new_index = skb_tx_hash(dev, sb_dev, skb);

		// sk_fullsock is tested before sk_dst_cache is read, because time-wait and request sockets
		// are smaller structures without that field.
		if (queue_index != new_index && sk && sk_fullsock(sk) && rcu_access_pointer(sk->sk_dst_cache)) {
			if (WARN_ON_ONCE(new_index == 0xffff))
				;
			else
				WRITE_ONCE(sk->sk_tx_queue_mapping, (u16)new_index);
		}
		queue_index = new_index;
	}
	return queue_index;
}

u16 dev_pick_tx_zero(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev) { return 0; }

// Records the chosen index in the packet and returns that queue. With one real queue the choice is
// skipped and index 0 is used; an index out of range also becomes 0.
struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	int queue_index = 0;

	/* Values 1 to 8192 are a sending processor plus one. */
	if (skb->sender_cpu - 1 >= NAPI_MIN_VALID_ID)
		skb->sender_cpu = raw_smp_processor_id() + 1;

	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->netdev_ops;

		if (ops->ndo_select_queue)
			queue_index = ops->ndo_select_queue(dev, skb, sb_dev);
		else
			queue_index = netdev_pick_tx(dev, skb, sb_dev);

		// Cut to 16 bits before the range check, so that a negative answer such as -1 becomes
		// 65535 and is caught there.
		queue_index = (u16)queue_index;
		if (unlikely(queue_index >= (int)dev->real_num_tx_queues)) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
					queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	}
	skb->queue_mapping = queue_index;
	return netdev_get_tx_queue(dev, queue_index);
}

void netdev_xmit_skip_txqueue(bool skip) { this_cpu_ptr(&softnet_data)->xmit.skip_txqueue = skip; }

/* ---- validation ---- */

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;

	/* An Ethernet tunnel's inner header names the type. */
	if (type == htons(ETH_P_TEB)) {
		if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
			return 0;
		type = ((struct ethhdr *)skb->data)->h_proto;
	}

	if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) {
		int tags = 0;

		if (vlan_depth) {
			if (WARN_ON(vlan_depth < VLAN_HLEN))
				return 0;
			vlan_depth -= VLAN_HLEN;
		} else {
			// Without a mac_len the walk starts from the plain Ethernet header: the type behind
			// the first tag is read at 14 + 2 = 16, and one tag leaves the depth at 18.
			vlan_depth = ETH_HLEN;
		}
		do {
			__be16 inner;

			// Seven tags are accepted and an eighth gives 0, which bounds the work on a frame made
			// of nothing but tags.
			if (++tags > 7)
				return 0;
			if (skb_copy_bits(skb, vlan_depth + 2, &inner, sizeof(inner)) < 0)
				return 0;
			type = inner;
			vlan_depth += VLAN_HLEN;
		} while (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD));
	}

	// Makes the bytes before the returned depth linear. This can move the packet's data, so
	// callers must fetch header pointers again afterwards.
	if (type && unlikely(!pskb_may_pull(skb, vlan_depth)))
		return 0;
	if (depth)
		*depth = vlan_depth;
	return type;
}

static bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	if (features & NETIF_F_HW_CSUM)
		return true;
	switch (protocol) {
	case htons(ETH_P_IP):
		return features & NETIF_F_IP_CSUM;
	case htons(ETH_P_IPV6):
		return features & NETIF_F_IPV6_CSUM;
	case htons(0x8906): /* FCoE */
		return features & NETIF_F_FCOE_CRC;
	default:
		return false;
	}
}

/* Two feature sets in one, where only one can checksum everything. */
static netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
	// The generic bit implies the two specific ones. Without this step, HW_CSUM on one side and
	// IP_CSUM on the other would intersect to nothing, although both sides can checksum IPv4.
	if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
		if (f1 & NETIF_F_HW_CSUM)
			f1 |= (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
		else
			f2 |= (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	return f1 & f2;
}

// Takes away segmentation features the device cannot use for this packet; with the whole mask
// cleared, validate_xmit_skb segments in software. The size limit is exclusive, so a packet of
// exactly limit bytes is already too large.
static netdev_features_t gso_features_check(const struct sk_buff *skb, struct net_device *dev,
					    netdev_features_t features)
{
	u16 gso_segs = skb_shinfo(skb)->gso_segs;
	unsigned int limit = skb->protocol == htons(ETH_P_IPV6) ? dev->gso_max_size : dev->gso_ipv4_max_size;

	if (gso_segs > READ_ONCE(dev->gso_max_segs) || skb->len >= limit)
		return features & ~NETIF_F_GSO_MASK;
	if (unlikely(!skb_shinfo(skb)->gso_type)) {
		skb_warn_bad_offload(skb);
		return features & ~NETIF_F_GSO_MASK;
	}
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL))
		features &= ~dev->gso_partial_features;

	/* An IPv4 header that may be fragmented keeps its ids. */
	if (skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) {
		u8 frag_hi = 0;
		int nhoff = skb->encapsulation ? skb->inner_network_header : skb->network_header;

		// Byte 6 of the IPv4 header holds the flags, and 0x40 is the don't-fragment bit. Header
		// positions count from head while skb_copy_bits counts from data, so the headroom is
		// subtracted. A failed read is treated like a clear bit.
		if (skb_copy_bits(skb, nhoff - (int)(skb->data - skb->head) + 6, &frag_hi, 1) < 0 ||
		    !(frag_hi & 0x40))
			features &= ~dev->mangleid_features;
	}
	return features;
}

// Used for drivers without ndo_features_check. A single tag costs nothing here; a second one,
// whether both are in the frame or one is out of band, reduces the set to a short list without
// segmentation or protocol-specific checksums.
static netdev_features_t dflt_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	bool vlan = skb->vlan_all || skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD);
	bool stacked = false;

	if (skb->vlan_all)
		stacked = skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD);
	else if (vlan) {
		__be16 inner;

		stacked = skb_copy_bits(skb, ETH_HLEN + 2, &inner, 2) == 0 &&
			  (inner == htons(ETH_P_8021Q) || inner == htons(ETH_P_8021AD));
	}
	if (stacked)
		return features & (NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_HW_CSUM | NETIF_F_FRAGLIST |
				   NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
	return features;
}

static netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
	__be16 type = skb_network_protocol(skb, nullptr);

	if (type == htons(ETH_P_MPLS_UC) || type == htons(ETH_P_MPLS_MC))
		features &= skb->dev->mpls_features;
	// Segmentation goes together with checksumming, because the segments need checksums of their
	// own and a device that cannot compute them cannot be left to cut the packet up.
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
		features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
	return features;
}

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	return features;
}

// Narrows dev->features step by step for size, encapsulation, tags, driver limits and protocol.
// harmonize_features comes last because it judges the checksum bits that the earlier steps have
// left.
netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	netdev_features_t features = dev->features;

	if (skb_is_gso(skb))
		features = gso_features_check(skb, dev, features);
	if (skb->encapsulation)
		features &= dev->hw_enc_features;
	if (skb->vlan_all || skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD))
		features = netdev_intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX |
								       NETIF_F_HW_VLAN_STAG_TX);
	if (dev->netdev_ops->ndo_features_check)
		features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
	else
		features &= dflt_features_check(skb, dev, features);
	return harmonize_features(skb, features);
}

void skb_warn_bad_offload(const struct sk_buff *skb)
{
	static const netdev_features_t null_features = 0;
	struct net_device *dev = skb->dev;
	const char *name = "";

	if (!net_ratelimit())
		return;
	if (dev)
		name = dev->dev.parent && dev->dev.parent->driver ? dev->dev.parent->driver->name : netdev_name(dev);
	skb_dump(KERN_WARNING, skb, false);
	WARN(1, "%s: caps=(%pNF, %pNF)\n", name, dev ? &dev->features : &null_features,
	     skb->sk ? &skb->sk->sk_route_caps : &null_features);
}

// Does in software the checksum that was left to the device, then marks the packet CHECKSUM_NONE.
// On a negative result the packet still belongs to the caller.
int skb_checksum_help(struct sk_buff *skb)
{
	__wsum csum;
	int ret = 0, offset;

	if (skb->ip_summed == CHECKSUM_COMPLETE)
		goto out_set_summed;

	if (unlikely(skb_is_gso(skb))) {
		skb_warn_bad_offload(skb);
		return -EINVAL;
	}
	if (unlikely(skb->unreadable))
		return -EFAULT;

	/* Shared pages must not change under their other owners. */
	if (skb_has_shared_frag(skb)) {
		ret = __skb_linearize(skb);
		if (ret)
			goto out;
	}

	offset = skb_checksum_start_offset(skb);
	ret = -EINVAL;
	if (unlikely(offset >= (int)skb_headlen(skb))) {
		WARN_ONCE(true, "offset (%d) >= skb_headlen() (%u)\n", offset, skb_headlen(skb));
		goto out;
	}
	// The sum runs from the checksum start to the end of the packet and takes in the checksum
	// field itself, where the sender has left the pseudo-header sum.
	csum = skb_checksum(skb, offset, skb->len - offset, 0);

	// For TCP behind a 14-byte Ethernet and a 20-byte IPv4 header the start is 34 and csum_offset
	// is 16, so the field is at 50 and 52 bytes must be linear.
	offset += skb->csum_offset;
	if (unlikely(offset + sizeof(__sum16) > skb_headlen(skb))) {
		WARN_ONCE(true, "offset+2 (%zu) > skb_headlen() (%u)\n", offset + sizeof(__sum16), skb_headlen(skb));
		goto out;
	}
	// This may move the packet's data, so the field's address is taken from skb->data afterwards.
	ret = skb_ensure_writable(skb, offset + sizeof(__sum16));
	if (ret)
		goto out;

	{
		__sum16 folded = csum_fold(csum);

		// In UDP over IPv4 a stored 0 means that no checksum was sent. 0xffff is its equal in
		// ones' complement arithmetic and is stored instead.
		if (folded == 0)
			folded = (__sum16)0xffff;
		*(__sum16 *)(skb->data + offset) = folded;
	}
out_set_summed:
	skb->ip_summed = CHECKSUM_NONE;
out:
	return ret;
}

int skb_csum_hwoffload_help(struct sk_buff *skb, const netdev_features_t features)
{
	// SCTP uses a CRC32c rather than the Internet checksum, so the generic checksum bits do not
	// cover it.
	if (unlikely(skb->csum_not_inet))
		return !!(features & NETIF_F_SCTP_CRC) ? 0 : skb_crc32c_csum_help(skb);

	if (features & NETIF_F_HW_CSUM)
		return 0;

	if (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
		// IPv6 extension headers make the network header longer than the fixed 40 bytes, and a
		// device with protocol-specific checksumming may not find the transport header behind
		// them.
		if (skb_network_protocol(skb, nullptr) == htons(ETH_P_IPV6) && skb_network_header_len(skb) != 40)
			goto sw_checksum;
		switch (skb->csum_offset) {
		case 16: /* TCP */
		case 6:	 /* UDP */
			return 0;
		}
	}
sw_checksum:
	return skb_checksum_help(skb);
}

static struct sk_buff *validate_xmit_vlan(struct sk_buff *skb, netdev_features_t features)
{
	if (skb->vlan_all &&
	    !((skb->vlan_proto == htons(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX)) ||
	      (skb->vlan_proto == htons(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX)))) {
		/* The tag goes into the frame itself. */
		if (skb_vlan_push_inside(skb)) {
			kfree_skb(skb);
			return nullptr;
		}
	}
	return skb;
}

static inline bool skb_needs_linearize(struct sk_buff *skb, netdev_features_t features)
{
	// Fragment lists and page fragments are separate abilities: a packet with either kind is
	// flattened if the device lacks the matching feature.
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					 (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

static inline bool netif_needs_gso(struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_gso(skb) && (!skb_gso_ok(skb, features) ||
				   unlikely((skb->ip_summed != CHECKSUM_PARTIAL) &&
					    (skb->ip_summed != CHECKSUM_UNNECESSARY)));
}

// Returns the same packet, a replacement, a list of segments linked by next, or null. On null the
// packet is gone and one drop has been counted, so the caller must not touch it again.
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	netdev_features_t features;

	if (unlikely(skb->unreadable))
		goto out_free;

	features = netif_skb_features(skb);
	skb = validate_xmit_vlan(skb, features);
	if (unlikely(!skb))
		goto out_null;

	if (skb->sk && sk_fullsock(skb->sk) && skb->sk->sk_validate_xmit_skb) {
		skb = skb->sk->sk_validate_xmit_skb(skb->sk, dev, skb);
		if (unlikely(!skb))
			goto out_null;
	} else if (unlikely(skb->decrypted)) {
		pr_warn_ratelimited("unencrypted skb with no associated socket - dropping\n");
		goto out_free;
	}

	// A null result that is not an error means the packet may go out as it is. Otherwise the
	// segments take its place, and the original is released as consumed, not as dropped.
	if (netif_needs_gso(skb, features)) {
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);

		if (IS_ERR(segs)) {
			goto out_kfree_skb;
		} else if (segs) {
			consume_skb(skb);
			skb = segs;
		}
	} else {
		if (skb_needs_linearize(skb, features) && __skb_linearize(skb))
			goto out_kfree_skb;

		// The transport header is set from the checksum start so that a driver can rely on it; for
		// an encapsulated packet that is the inner header.
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			if (skb->encapsulation)
				skb->inner_transport_header = skb->csum_start;
			else
				skb_set_transport_header(skb, skb_checksum_start_offset(skb));
			if (skb_csum_hwoffload_help(skb, features))
				goto out_kfree_skb;
		}
	}

	/* Until IPsec offload: nothing is handed to it. */
	(void)again;
	return skb;

out_kfree_skb:
out_free:
	kfree_skb(skb);
out_null:
	dev_core_stats_tx_dropped_inc(dev);
	return nullptr;
}

// Validates the packets one at a time and relinks the survivors in order. One packet can become
// several segments, so tail moves to the last of them. Returns null if nothing is left.
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	struct sk_buff *next, *head = nullptr, *tail = nullptr;

	for (; skb != nullptr; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		/* A lone packet is a list of one. */
		skb->prev = skb;

		skb = validate_xmit_skb(skb, dev, again);
		if (!skb)
			continue;

		if (!head)
			head = skb;
		else
			tail->next = skb;
		/* The last segment is found through prev. */
		tail = skb->prev;
	}
	return head;
}

/* Once per boot: later faults of the same device say nothing new. */
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
	static bool reported;

	if (reported)
		return;
	reported = true;
	netdev_err(dev, "hw csum failure\n");
	skb_dump(KERN_ERR, skb, true);
	dump_stack();
}

// With an MTU of 1500 and a 14-byte header, frames up to 1518 bytes pass, 4 of them allowing for a
// VLAN tag. A longer packet passes if it is still to be segmented, since its length is not that of
// the frames sent.
bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb)
{
	if (!(dev->flags & IFF_UP))
		return false;
	if (skb->len <= dev->mtu + dev->hard_header_len + VLAN_HLEN)
		return true;
	return skb_is_gso(skb);
}

/* ---- handing packets to the driver ---- */

static int xmit_one(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq, bool more)
{
	int rc;

	if (dev_nit_active(dev))
		dev_queue_xmit_nit(skb, dev);

	// Tells the driver that another packet follows at once, so that it can put off notifying the
	// hardware.
	this_cpu_ptr(&softnet_data)->xmit.more = more;
	rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
	// With lltx the owner stays -1 and the time is not written here, as the transmit lock does not
	// cover the queue.
	if (rc == NETDEV_TX_OK && READ_ONCE(txq->xmit_lock_owner) != -1)
		WRITE_ONCE(txq->trans_start, jiffies);
	return rc;
}

// Sends the list until it is finished or the driver takes no more. Returns the unsent rest, which
// the caller still owns, or null; ret receives the last result.
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq, int *ret)
{
	struct sk_buff *skb = first;
	int rc = NETDEV_TX_OK;

	while (skb) {
		struct sk_buff *next = skb->next;

		skb->next = nullptr;
		rc = xmit_one(skb, dev, txq, next != nullptr);
		if (unlikely(!dev_xmit_complete(rc))) {
			// The packet was cut from the list before the driver saw it, so after a refusal the
			// link is restored and the rest is not lost.
			skb->next = next;
			goto out;
		}

		skb = next;
		if ((txq->state & QUEUE_STATE_DRV_XOFF) && skb) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}

static void qdisc_pkt_len_init(struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	qdisc_skb_cb(skb)->pkt_len = skb->len;

	/* Every segment carries the headers again. */
	if (shinfo->gso_size && skb_transport_header_was_set(skb)) {
		unsigned int hdr_len;
		u16 gso_segs = shinfo->gso_segs;

		hdr_len = skb_transport_offset(skb);
		if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
			u8 doff;

			// The upper four bits of byte 12 in the TCP header give its length in 32-bit words, so
			// 5 means 20 bytes.
			if (skb_copy_bits(skb, skb_transport_offset(skb) + 12, &doff, 1) == 0)
				hdr_len += (doff >> 4) * 4;
		} else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
			hdr_len += 8;
		}

		// SKB_GSO_DODGY marks segmentation data from an outside source, so the count is worked out
		// again from the payload and gso_size.
		if (unlikely(shinfo->gso_type & SKB_GSO_DODGY)) {
			int payload = skb->len - hdr_len;

			if (payload <= 0)
				return;
			gso_segs = DIV_ROUND_UP(payload, shinfo->gso_size);
		}
		// For 4380 bytes of TCP payload behind 54 bytes of headers, cut into 3 segments, this
		// gives 4434 + 2 * 54 = 4542, the bytes that reach the wire.
		qdisc_skb_cb(skb)->pkt_len += (gso_segs - 1) * hdr_len;
	}
}

// Consumes the packet whatever it returns. skb->dev must be set and the data must begin at the
// link-layer header, since mac_header is reset to it.
int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev)
{
	struct net_device *dev = skb->dev;
	struct netdev_queue *txq = nullptr;
	int rc = -ENOMEM;
	bool again = false;

	skb_reset_mac_header(skb);

	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
		__skb_tstamp_tx(skb, nullptr, nullptr, skb->sk, SCM_TSTAMP_SCHED);

	/* The device, its queues and its discipline stay valid throughout. */
	local_bh_disable();
	rcu_read_lock();

	qdisc_pkt_len_init(skb);
	skb->tc_at_ingress = 0;

	/* Until traffic control and netfilter egress: no egress hooks. */

	if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else
		skb_dst_force(skb);

	if (!txq)
		txq = netdev_core_pick_tx(dev, skb, sb_dev);

	/* Until traffic control: every device runs without a discipline. */
	if (dev->flags & IFF_UP) {
		int cpu = smp_processor_id();

		// If this processor already owns the queue's lock, the packet has come back through
		// stacked devices and locking again would deadlock. For lltx devices the owner stays -1,
		// so the recursion counter is what ends such a loop.
		if (READ_ONCE(txq->xmit_lock_owner) != cpu) {
			if (dev_xmit_recursion())
				goto recursion_alert;

			// Done before the lock is taken, so that segmentation and checksumming do not hold up
			// other senders on this queue.
			skb = validate_xmit_skb(skb, dev, &again);
			if (!skb)
				goto out;

			hard_tx_lock(dev, txq, cpu);

			bool is_list = false;
			if (!netif_xmit_stopped(txq)) {
				is_list = skb->next != nullptr;
				dev_xmit_recursion_inc();
				skb = dev_hard_start_xmit(skb, dev, txq, &rc);
				dev_xmit_recursion_dec();
				/* A list succeeds whatever becomes of its members. */
				if (is_list)
					rc = NETDEV_TX_OK;
			}
			hard_tx_unlock(dev, txq);
			if (!skb)
				goto out;
			/* Stopped or busy: a device without a queue cannot wait. */
			if (net_ratelimit())
				pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
			// A partly sent list keeps NETDEV_TX_OK although its rest is dropped below; a single
			// packet reports -ENETDOWN.
			if (!is_list)
				rc = -ENETDOWN;
		} else {
recursion_alert:
			if (net_ratelimit())
				pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
			rc = -ENETDOWN;
		}
	}

	rcu_read_unlock();
	local_bh_enable();
	dev_core_stats_tx_dropped_inc(dev);
	kfree_skb_list_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	return rc;
out:
	rcu_read_unlock();
	local_bh_enable();
	return rc;
}

int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }

// Sends to the given queue without a choice of queue or copies to the taps. On NETDEV_TX_BUSY,
// which is also the answer for a stopped or frozen queue, the packet stays with the caller; the
// drop path frees it.
int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id)
{
	struct net_device *dev = skb->dev;
	struct sk_buff *orig_skb = skb;
	struct netdev_queue *txq;
	int ret = NETDEV_TX_BUSY;
	bool again = false;

	if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
		goto drop;

	skb = validate_xmit_skb_list(skb, dev, &again);
	// A changed pointer means that validation dropped, replaced or segmented the packet. Such a
	// result is freed, not sent.
	if (skb != orig_skb)
		goto drop;

	skb->queue_mapping = queue_id;
	txq = netdev_get_tx_queue(dev, queue_id);

	local_bh_disable();
	this_cpu_ptr(&softnet_data)->xmit.recursion++;
	hard_tx_lock(dev, txq, smp_processor_id());
	if (!netif_xmit_frozen_or_drv_stopped(txq)) {
		this_cpu_ptr(&softnet_data)->xmit.more = 0;
		ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
		if (ret == NETDEV_TX_OK)
			WRITE_ONCE(txq->trans_start, jiffies);
	}
	hard_tx_unlock(dev, txq);
	this_cpu_ptr(&softnet_data)->xmit.recursion--;
	local_bh_enable();
	return ret;
drop:
	dev_core_stats_tx_dropped_inc(dev);
	kfree_skb_list(skb);
	return NET_XMIT_DROP;
}

// Feeds a sent packet back into the receive path. The link-layer header is pulled so that data
// begins at the network header, and a missing checksum is marked as not needed because the packet
// has not left the machine.
int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	__skb_pull(skb, skb_network_offset(skb));
	skb->pkt_type = PACKET_LOOPBACK;
	if (skb->ip_summed == CHECKSUM_NONE)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	// netif_rx queues the packet for later, beyond the caller's RCU section, so the route needs a
	// real reference.
	skb_dst_force(skb);
	netif_rx(skb);
	return 0;
}

/* ---- freeing from any context ---- */

void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	struct softnet_data *sd;
	unsigned long flags;

	if (unlikely(!skb))
		return;
	// A sole owner can skip the atomic decrement; the barrier keeps later accesses from moving
	// ahead of this read. With other owners the call just drops its reference, and whoever drops
	// the last one queues the packet.
	if (likely(refcount_read(&skb->users) == 1)) {
		smp_rmb();
		refcount_set(&skb->users, 0);
	} else if (likely(!refcount_dec_and_test(&skb->users))) {
		return;
	}
	/* The reason travels in the control block. */
	*(u32 *)skb->cb = reason;
	// Interrupts are off because a handler on this processor could push onto the same list between
	// the two writes and have its packet lost.
	local_irq_save(flags);
	sd = this_cpu_ptr(&softnet_data);
	skb->next = sd->completion_queue;
	sd->completion_queue = skb;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (in_hardirq() || irqs_disabled())
		dev_kfree_skb_irq_reason(skb, reason);
	else if (reason == SKB_CONSUMED)
		consume_skb(skb);
	else
		kfree_skb_reason(skb, reason);
}

/* ---- the transmit soft interrupt and queue state ---- */

void __netif_reschedule(struct Qdisc *q)
{
	struct softnet_data *sd;
	unsigned long flags;

	local_irq_save(flags);
	sd = this_cpu_ptr(&softnet_data);
	q->next_sched = nullptr;
	*sd->output_queue_tailp = q;
	// The tail pointer addresses the last link, or output_queue itself when the list is empty, so
	// appending needs neither a walk nor a special case.
	sd->output_queue_tailp = &q->next_sched;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void __netif_schedule(struct Qdisc *q)
{
	// The bit admits a discipline once until net_tx_action clears it. Linking it twice would break
	// the list, as it has a single next_sched.
	if (!test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
		__netif_reschedule(q);
}

void netif_schedule_queue(struct netdev_queue *txq)
{
	rcu_read_lock();
	if (!(txq->state & QUEUE_STATE_ANY_XOFF)) {
		struct Qdisc *q = rcu_dereference(txq->qdisc);

		if (q)
			__netif_schedule(q);
	}
	rcu_read_unlock();
}

void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
	// Schedules just when the stopped bit was really set, so waking a running queue does nothing.
	if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
		struct Qdisc *q;

		rcu_read_lock();
		q = rcu_dereference(dev_queue->qdisc);
		if (q)
			__netif_schedule(q);
		rcu_read_unlock();
	}
}

void netif_tx_stop_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		/* The watchdog reads the time first, then the bit. */
		WRITE_ONCE(txq->trans_start, jiffies);
		set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
	}
}

void net_tx_action(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);

	if (sd->completion_queue) {
		struct sk_buff *clist;

		// The list is detached with interrupts off and freed with them on, so that the slow part
		// does not delay interrupts; packets arriving meanwhile start a new list.
		local_irq_disable();
		clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_enable();

		while (clist) {
			struct sk_buff *skb = clist;
			enum skb_drop_reason reason = (enum skb_drop_reason) * (u32 *)skb->cb;

			clist = clist->next;
			WARN_ON(refcount_read(&skb->users));
			/* The record is free: give it its last reference back
			 * for the release path. */
			refcount_set(&skb->users, 1);
			if (reason == SKB_CONSUMED)
				consume_skb(skb);
			else
				kfree_skb_reason(skb, reason);
		}
	}

	if (sd->output_queue) {
		struct Qdisc *head;

		local_irq_disable();
		head = sd->output_queue;
		sd->output_queue = nullptr;
		// Must be reset together with the head, or the next append would write into a discipline
		// that has already left the list.
		sd->output_queue_tailp = &sd->output_queue;
		local_irq_enable();

		rcu_read_lock();
		while (head) {
			struct Qdisc *q = head;

			head = head->next_sched;
			// next_sched must be read before the bit is cleared, and the barrier keeps that order:
			// once the bit is clear, another processor may queue the discipline again and
			// overwrite the link.
			smp_mb();
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			/* Until traffic control: no discipline has packets to run. */
		}
		rcu_read_unlock();
	}
}

} // extern "C"
