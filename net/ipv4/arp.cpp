/* ARP: the IPv4 instance of the neighbour table. The generic table owns
 * entries, their states, timers and queues; this file classifies each new
 * entry, chooses the source of every request, builds and sends ARP
 * packets, maps groups to link-layer addresses and follows device
 * events. Everything here runs without sleeping, in any context. */
#include <korvu/arp.h>

#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/string.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>

namespace {

constexpr unsigned short kArphrdEther = 1;
constexpr unsigned short kArphrdIeee802 = 6;
constexpr unsigned short kArphrdInfiniband = 32;
constexpr unsigned short kArphrdIpgre = 778;
constexpr unsigned short kArphrdFddi = 774;
constexpr int kNfArpOut = 1;

int arp_xmit_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	return dev_queue_xmit(skb);
}

const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

/* The request's source under the device's arp_announce level. */
__be32 arp_choose_source(struct in_device *in_dev, struct net_device *dev, struct sk_buff *skb, __be32 target)
{
	struct net *net = dev_net(dev);
	int announce = IPV4_DEVCONF_ALL(net, ARP_ANNOUNCE);
	__be32 saddr = 0;

	if (IN_DEV_CONF_GET(in_dev, ARP_ANNOUNCE) > announce)
		announce = IN_DEV_CONF_GET(in_dev, ARP_ANNOUNCE);

	switch (announce) {
	default:
	case 0:
		if (skb && inet_addr_type_dev_table(net, dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
			saddr = ip_hdr(skb)->saddr;
		break;
	case 1:
		if (!skb)
			break;
		saddr = ip_hdr(skb)->saddr;
		if (inet_addr_type_dev_table(net, dev, saddr) == RTN_LOCAL && inet_addr_onlink(in_dev, target, saddr))
			break;
		saddr = 0;
		break;
	case 2:
		break;
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	return saddr;
}

/* Link-layer room in front of a packet for dev, rounded to 16 bytes. */
unsigned int arp_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

struct notifier_block arp_netdev_notifier = {
	.notifier_call = arp_netdev_event,
};

struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP),
	.func = arp_rcv,
};

struct pernet_operations arp_net_ops = {
	.init = arp_net_init,
	.exit = arp_net_exit,
};

} // namespace

extern "C" {

struct neigh_table arp_tbl = {
	.family = AF_INET,
	.key_len = 4,
	.protocol = htons(ETH_P_IP),
	.hash = arp_hash,
	.key_eq = arp_key_eq,
	.constructor = arp_constructor,
	.proxy_redo = parp_redo,
	.is_multicast = arp_is_multicast,
	.id = "arp_cache",
	.parms = {
		.tbl = &arp_tbl,
		.reachable_time = 30 * HZ,
		.data = {
			[NEIGH_VAR_MCAST_PROBES] = 3,
			[NEIGH_VAR_UCAST_PROBES] = 3,
			[NEIGH_VAR_APP_PROBES] = 0,
			[NEIGH_VAR_MCAST_REPROBES] = 0,
			[NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
			[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
			[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
			[NEIGH_VAR_INTERVAL_PROBE_TIME_MS] = 5 * HZ,
			[NEIGH_VAR_GC_STALETIME] = 60 * HZ,
			[NEIGH_VAR_QUEUE_LEN_BYTES] = 212992,
			[NEIGH_VAR_PROXY_QLEN] = 64,
			[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
			[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
			[NEIGH_VAR_LOCKTIME] = 1 * HZ,
		},
	},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	return arp_hashfn(*(const u32 *)pkey, dev, *hash_rnd);
}

bool arp_key_eq(const struct neighbour *neigh, const void *pkey)
{
	return !memcmp(neigh->primary_key, pkey, 4);
}

int arp_is_multicast(const void *pkey)
{
	__be32 addr;

	memcpy(&addr, pkey, sizeof(addr));
	return ipv4_is_multicast(addr);
}

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	u32 a = ntohl(addr);

	switch (dev->type) {
	case kArphrdEther:
	case kArphrdFddi:
	case kArphrdIeee802:
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (a >> 16) & 0x7F;
		haddr[4] = (a >> 8) & 0xFF;
		haddr[5] = a & 0xFF;
		return 0;
	case kArphrdInfiniband: {
		const u8 *bc = dev->broadcast;
		haddr[0] = 0x00;
		haddr[1] = 0xFF;
		haddr[2] = 0xFF;
		haddr[3] = 0xFF;
		haddr[4] = 0xFF;
		haddr[5] = 0x10 | (bc[5] & 0x0F);
		haddr[6] = 0x40;
		haddr[7] = 0x1B;
		haddr[8] = bc[8];
		haddr[9] = bc[9];
		memset(haddr + 10, 0, 6);
		haddr[16] = (a >> 24) & 0x0F;
		haddr[17] = (a >> 16) & 0xFF;
		haddr[18] = (a >> 8) & 0xFF;
		haddr[19] = a & 0xFF;
		return 0;
	}
	case kArphrdIpgre: {
		u32 bcast;
		memcpy(&bcast, dev->broadcast, 4);
		if (bcast)
			memcpy(haddr, dev->broadcast, 4);
		else
			memcpy(haddr, &addr, 4);
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

int arp_constructor(struct neighbour *neigh)
{
	__be32 addr;
	struct net_device *dev = neigh->dev;

	/* One entry serves a whole loopback or point-to-point link. */
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		memset(neigh->primary_key, 0, 4);
	memcpy(&addr, neigh->primary_key, sizeof(addr));

	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = inet_addr_type_dev_table(dev_net(dev), dev, addr);
	struct neigh_parms *parms = in_dev->arp_parms;
	if (parms) {
		refcount_inc(&parms->refcnt);
		neigh_parms_put(neigh->parms);
		neigh->parms = parms;
	}
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (neigh->type == RTN_MULTICAST) {
		neigh->nud_state = NUD_NOARP;
		arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

void arp_error_report(struct neighbour *neigh, struct sk_buff *skb)
{
	(void)neigh;
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	__be32 target;
	u8 dst_ha[MAX_ADDR_LEN];
	const u8 *dst_hw = nullptr;

	memcpy(&target, neigh->primary_key, sizeof(target));
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return;
	}
	__be32 saddr = arp_choose_source(in_dev, dev, skb, target);
	rcu_read_unlock();

	int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
			pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
		unsigned int seq;
		do {
			seq = read_seqbegin(&neigh->ha_lock);
			memcpy(dst_ha, neigh->ha, dev->addr_len);
		} while (read_seqretry(&neigh->ha_lock, seq));
		dst_hw = dst_ha;
	} else {
		probes -= NEIGH_VAR(neigh->parms, APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(neigh);
			return;
		}
	}

	struct dst_entry *dst = nullptr;
	if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
		dst = skb_dst(skb);
	arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	int hlen = arp_reserved_space(dev);
	int tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(arp_hdr_len(dev) + hlen + tlen, GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	struct arphdr *arp = (struct arphdr *)skb_put(skb, arp_hdr_len(dev));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;

	if (dev_hard_header(skb, dev, ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}

	arp->ar_hrd = htons(dev->type);
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons(type);

	unsigned char *p = (unsigned char *)(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}

void arp_xmit(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	rcu_read_lock();
	const struct nf_hook_entries *e = rcu_dereference(net->nf.hooks_arp[kNfArpOut]);
	if (e) {
		struct nf_hook_state state = {
			.hook = kNfArpOut,
			.pf = NFPROTO_ARP,
			.in = nullptr,
			.out = skb->dev,
			.sk = nullptr,
			.net = net,
			.okfn = arp_xmit_finish,
		};
		if (nf_hook_slow(skb, &state, e, 0) == 1)
			arp_xmit_finish(net, nullptr, skb);
	} else {
		arp_xmit_finish(net, nullptr, skb);
	}
	rcu_read_unlock();
}

void arp_send_dst(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		  const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
		  struct dst_entry *dst)
{
	/* A device that does not speak ARP never sees a packet of it. */
	if (dev->flags & IFF_NOARP)
		return;
	struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	if (dst)
		skb_dst_set(skb, dst_clone(dst));
	arp_xmit(skb);
}

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

/* Makes the entry for ip on dev fail and leave the table. A valid entry
 * stays unless forced; an entry that never needed resolving (NOARP)
 * leaves the table too, but the call reports -ENXIO. */
int arp_invalidate(struct net_device *dev, __be32 ip, bool force)
{
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	struct neigh_table *tbl = &arp_tbl;
	int err = -ENXIO;

	if (!neigh)
		return err;
	if ((READ_ONCE(neigh->nud_state) & NUD_VALID) && !force) {
		neigh_release(neigh);
		return 0;
	}
	if (READ_ONCE(neigh->nud_state) & ~NUD_NOARP)
		err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	write_lock_bh(&tbl->lock);
	neigh_release(neigh);
	neigh_remove_one(neigh, tbl);
	write_unlock_bh(&tbl->lock);
	return err;
}

int arp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE: {
		auto *info = static_cast<struct netdev_notifier_change_info *>(ptr);
		if (info->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		if (!netif_carrier_ok(dev)) {
			struct in_device *in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev || (IPV4_DEVCONF_ALL(dev_net(dev), ARP_EVICT_NOCARRIER) &&
					IN_DEV_CONF_GET(in_dev, ARP_EVICT_NOCARRIER)))
				neigh_carrier_down(&arp_tbl, dev);
		}
		break;
	}
	default:
		break;
	}
	return NOTIFY_DONE;
}

void arp_init(void)
{
	neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
	dev_add_pack(&arp_packet_type);
	register_pernet_subsys(&arp_net_ops);
	neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
}

} // extern "C"
