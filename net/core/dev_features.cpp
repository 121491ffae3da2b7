/* Device feature sets: what a device does (features) is reconciled from
 * what it can switch (hw_features) and what the user wants
 * (wanted_features), corrected by the driver and by the dependencies
 * between offloads, and restricted along upper/lower links. A master
 * device's inheritable sets are folded from all its lower devices.
 *
 * Writers hold the routing-netlink lock; the packet paths read the sets
 * without it, so each store is one 64-bit write.
 */
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rtnetlink.h>

#define F(bit) __NETIF_F_BIT(NETIF_F_##bit##_BIT)

namespace {

constexpr netdev_features_t all_tso = F(TSO) | F(TSO_ECN) | F(TSO_MANGLEID) | F(TSO6);
constexpr netdev_features_t csum_group = F(IP_CSUM) | F(HW_CSUM) | F(IPV6_CSUM);
constexpr netdev_features_t one_for_all = F(SG) | F(IP_CSUM) | F(HW_CSUM) | F(IPV6_CSUM) | F(HIGHDMA) |
					  F(FRAGLIST) | F(VLAN_CHALLENGED) | F(TSO) | F(GSO_ROBUST) | F(TSO_ECN) |
					  F(TSO_MANGLEID) | F(TSO6) | F(GSO_SCTP) | F(GSO_UDP_L4) | F(GSO_FRAGLIST);
constexpr netdev_features_t all_for_all = F(FSO) | F(NOCACHE_COPY);
static_assert(csum_group == 0x1A && one_for_all == 0x6401F047BULL && all_for_all == 0x20000200000ULL);

constexpr netdev_features_t gso_encap_all = F(GSO_GRE) | F(GSO_GRE_CSUM) | F(GSO_IPXIP4) | F(GSO_IPXIP6) |
					    F(GSO_UDP_TUNNEL) | F(GSO_UDP_TUNNEL_CSUM);
/* The one feature an upper device can hold off in its lower devices. */
constexpr netdev_features_t upper_disables = F(LRO);

constexpr unsigned int legacy_gso_size = 65536;

bool has_ip_or_hw_csum(netdev_features_t f)
{
	return (f & F(HW_CSUM)) || ((f & F(IP_CSUM)) && (f & F(IPV6_CSUM)));
}

netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
	if ((features & F(HW_CSUM)) && (features & (F(IP_CSUM) | F(IPV6_CSUM)))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		features &= ~(F(IP_CSUM) | F(IPV6_CSUM));
	}
	if ((features & all_tso) && !(features & F(SG))) {
		netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
		features &= ~all_tso;
	}
	if ((features & F(TSO)) && !(features & F(HW_CSUM)) && !(features & F(IP_CSUM))) {
		netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
		features &= ~(F(TSO) | F(TSO_ECN));
	}
	if ((features & F(TSO6)) && !(features & F(HW_CSUM)) && !(features & F(IPV6_CSUM))) {
		netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
		features &= ~F(TSO6);
	}
	if ((features & F(TSO_MANGLEID)) && !(features & F(TSO)))
		features &= ~F(TSO_MANGLEID);
	if ((features & all_tso) == F(TSO_ECN))
		features &= ~F(TSO_ECN);
	if ((features & F(GSO)) && !(features & F(SG))) {
		netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
		features &= ~F(GSO);
	}
	if ((features & dev->gso_partial_features) && !(features & F(GSO_PARTIAL))) {
		netdev_dbg(dev, "Dropping partially supported GSO features since no GSO partial.\n");
		features &= ~dev->gso_partial_features;
	}
	if ((features & F(GRO_HW)) && !(features & F(RXCSUM))) {
		netdev_dbg(dev, "Dropping NETIF_F_GRO_HW since no RXCSUM feature.\n");
		features &= ~F(GRO_HW);
	}
	if (features & F(RXFCS)) {
		if (features & F(LRO)) {
			netdev_dbg(dev, "Dropping LRO feature since RX-FCS is requested.\n");
			features &= ~F(LRO);
		}
		if (features & F(GRO_HW)) {
			netdev_dbg(dev, "Dropping HW-GRO feature since RX-FCS is requested.\n");
			features &= ~F(GRO_HW);
		}
	}
	if ((features & F(GRO_HW)) && (features & F(LRO))) {
		netdev_dbg(dev, "Dropping LRO feature since HW-GRO is requested.\n");
		features &= ~F(LRO);
	}
	if ((features & F(HW_TLS_TX)) && !has_ip_or_hw_csum(features)) {
		netdev_dbg(dev, "Dropping TLS TX HW offload feature since no CSUM feature.\n");
		features &= ~F(HW_TLS_TX);
	}
	if ((features & F(HW_TLS_RX)) && !(features & F(RXCSUM))) {
		netdev_dbg(dev, "Dropping TLS RX HW offload feature since no RXCSUM feature.\n");
		features &= ~F(HW_TLS_RX);
	}
	if ((features & F(GSO_UDP_L4)) && !has_ip_or_hw_csum(features)) {
		netdev_dbg(dev, "Dropping USO feature since no CSUM feature.\n");
		features &= ~F(GSO_UDP_L4);
	}
	return features;
}

netdev_features_t netdev_sync_upper_features(struct net_device *lower, struct net_device *upper,
					     netdev_features_t features)
{
	for (int bit = 0; bit < NETDEV_FEATURE_COUNT; bit++) {
		netdev_features_t feature = __NETIF_F_BIT(bit);

		if (!(upper_disables & feature))
			continue;
		if (!(upper->wanted_features & feature) && (features & feature)) {
			netdev_dbg(lower, "Dropping feature %pNF, upper dev %s has it off.\n", &feature, upper->name);
			features &= ~feature;
		}
	}
	return features;
}

void netdev_sync_lower_features(struct net_device *upper, struct net_device *lower, netdev_features_t features)
{
	for (int bit = 0; bit < NETDEV_FEATURE_COUNT; bit++) {
		netdev_features_t feature = __NETIF_F_BIT(bit);

		if (!(upper_disables & feature))
			continue;
		if (!(features & feature) && (lower->features & feature)) {
			netdev_dbg(upper, "Disabling feature %pNF on lower dev %s.\n", &feature, lower->name);
			lower->wanted_features &= ~feature;
			__netdev_update_features(lower);
			if (unlikely(lower->features & feature))
				WARN(1, "netdevice: %s%s: failed to disable %pNF on %s!\n", upper->name,
				     netdev_reg_state(upper), &feature, lower->name);
			else
				netdev_features_change(lower);
		}
	}
}

} // namespace

extern "C" {

int __netdev_update_features(struct net_device *dev)
{
	struct net_device *upper, *lower;
	netdev_features_t features;
	struct list_head *iter;
	int err = -1;

	ASSERT_RTNL();
	features = (dev->features & ~dev->hw_features) | dev->wanted_features;
	if (dev->netdev_ops->ndo_fix_features)
		features = dev->netdev_ops->ndo_fix_features(dev, features);
	features = netdev_fix_features(dev, features);

	iter = &dev->adj_list.upper;
	while ((upper = netdev_upper_get_next_dev_rcu(dev, &iter)))
		features = netdev_sync_upper_features(dev, upper, features);

	if (dev->features == features)
		goto sync_lower;

	netdev_dbg(dev, "Features changed: %pNF -> %pNF\n", &dev->features, &features);
	if (dev->netdev_ops->ndo_set_features)
		err = dev->netdev_ops->ndo_set_features(dev, features);
	else
		err = 0;
	if (unlikely(err < 0)) {
		netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features,
			   &dev->features);
		return -1;
	}

sync_lower:
	netdev_for_each_lower_dev(dev, lower, iter)
		netdev_sync_lower_features(dev, lower, features);

	if (!err) {
		netdev_features_t diff = features ^ dev->features;

		if (diff & F(RX_UDP_TUNNEL_PORT)) {
			/* Until the UDP tunnel offload table: there are no
			 * ports to push or drop. */
			if (features & F(RX_UDP_TUNNEL_PORT)) {
				WRITE_ONCE(dev->features, features);
				call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
			} else {
				call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
			}
		}
		if (diff & F(HW_VLAN_CTAG_FILTER)) {
			if (features & F(HW_VLAN_CTAG_FILTER)) {
				WRITE_ONCE(dev->features, features);
				err |= notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, dev));
			} else {
				call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
			}
		}
		if (diff & F(HW_VLAN_STAG_FILTER)) {
			if (features & F(HW_VLAN_STAG_FILTER)) {
				WRITE_ONCE(dev->features, features);
				err |= notifier_to_errno(call_netdevice_notifiers(NETDEV_SVLAN_FILTER_PUSH_INFO, dev));
			} else {
				call_netdevice_notifiers(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
			}
		}
		WRITE_ONCE(dev->features, features);
	}
	return err < 0 ? 0 : 1;
}

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev))
		netdev_features_change(dev);
}

void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}

void dev_disable_lro(struct net_device *dev)
{
	struct net_device *lower_dev;
	struct list_head *iter;

	dev->wanted_features &= ~F(LRO);
	netdev_update_features(dev);
	if (unlikely(dev->features & F(LRO)))
		WARN(1, "netdevice: %s%s: failed to disable LRO!\n", dev->name, netdev_reg_state(dev));
	netdev_for_each_lower_dev(dev, lower_dev, iter)
		dev_disable_lro(lower_dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
	if (mask & F(HW_CSUM))
		mask |= csum_group;
	mask |= F(VLAN_CHALLENGED);

	all |= one & one_for_all & mask;
	all &= one | ~all_for_all;
	/* A generic checksum covers the protocol-specific ones. */
	if (all & F(HW_CSUM))
		all &= ~(F(IP_CSUM) | F(IPV6_CSUM));
	return all;
}

void netdev_compute_master_upper_features(struct net_device *dev, bool update_header)
{
	constexpr netdev_features_t mask_no_robust = one_for_all & ~F(GSO_ROBUST);
	constexpr netdev_features_t mask_enc = one_for_all & ~(F(HIGHDMA) | F(FRAGLIST) | F(GSO_ROBUST));
	constexpr netdev_features_t xfrm_mask = F(GSO_ESP) | F(HW_ESP) | F(HW_ESP_TX_CSUM);
	unsigned int dst_release_flag = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	netdev_features_t gso_partial = F(GSO_ESP);
	netdev_features_t vlan = F(HW_CSUM) | F(LRO) | F(FSO) | gso_encap_all | F(NOCACHE_COPY);
	netdev_features_t enc = F(HW_CSUM) | F(FSO) | F(GSO_PARTIAL) | F(RXCSUM) | F(NOCACHE_COPY);
	netdev_features_t xfrm = xfrm_mask;
	netdev_features_t mpls = F(HW_CSUM) | F(FSO) | F(NOCACHE_COPY);
	unsigned short max_header_len = 14, max_headroom = 0, max_tailroom = 0;
	unsigned int tso_max_size = 4294967295U;
	u16 tso_max_segs = 65535;
	struct net_device *lower;
	struct list_head *iter;

	ASSERT_RTNL();
	rcu_read_lock();
	iter = &dev->adj_list.lower;
	while ((lower = netdev_next_lower_dev_rcu(dev, &iter))) {
		gso_partial = netdev_increment_features(gso_partial, lower->gso_partial_features, F(GSO_ESP));
		vlan = netdev_increment_features(vlan, lower->vlan_features, mask_no_robust);
		enc = netdev_increment_features(enc, lower->hw_enc_features, mask_enc);
		xfrm = netdev_increment_features(xfrm, lower->hw_enc_features, xfrm_mask);
		mpls = netdev_increment_features(mpls, lower->mpls_features, mask_enc);
		dst_release_flag &= lower->priv_flags;
		if (update_header) {
			max_header_len = max(max_header_len, lower->hard_header_len);
			max_headroom = max(max_headroom, lower->needed_headroom);
			max_tailroom = max(max_tailroom, lower->needed_tailroom);
		}
		tso_max_size = min(tso_max_size, lower->tso_max_size);
		tso_max_segs = min(tso_max_segs, lower->tso_max_segs);
	}
	rcu_read_unlock();

	dev->gso_partial_features = gso_partial;
	dev->vlan_features = vlan;
	dev->hw_enc_features = enc | xfrm | F(HW_VLAN_CTAG_TX) | gso_encap_all | F(HW_VLAN_STAG_TX);
	dev->mpls_features = mpls;

	dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
	if ((dev->priv_flags & IFF_XMIT_DST_RELEASE_PERM) &&
	    dst_release_flag == (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM))
		dev->priv_flags |= IFF_XMIT_DST_RELEASE;

	if (update_header) {
		dev->hard_header_len = max_header_len;
		dev->needed_headroom = max_headroom;
		dev->needed_tailroom = max_tailroom;
	}
	netif_set_tso_max_segs(dev, tso_max_segs);
	netif_set_tso_max_size(dev, tso_max_size);
	netdev_change_features(dev);
}

void netif_set_tso_max_segs(struct net_device *dev, unsigned int segs)
{
	dev->tso_max_segs = segs;
	if (segs < READ_ONCE(dev->gso_max_segs))
		WRITE_ONCE(dev->gso_max_segs, (u16)segs);
}

void netif_inherit_tso_max(struct net_device *to, const struct net_device *from)
{
	netif_set_tso_max_size(to, from->tso_max_size);
	netif_set_tso_max_segs(to, from->tso_max_segs);
}

} // extern "C"

#undef F
