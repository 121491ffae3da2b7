/* ARP: the IPv4 neighbour table and the packets that resolve it. */
#pragma once

#include <korvu/neighbour.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/types.h>

struct in_device;
struct arpreq;
struct seq_file;
struct net;
struct sock;

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

/* The fixed part of an ARP packet; the addresses follow it. */
struct arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	__be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

static inline struct arphdr *arp_hdr(const struct sk_buff *skb) { return (struct arphdr *)skb_network_header(skb); }
/* Bytes of an ARP packet for a device's address length. */
static inline unsigned int arp_hdr_len(const struct net_device *dev) { return sizeof(struct arphdr) + (dev->addr_len + 4) * 2; }

extern "C" {
extern struct neigh_table arp_tbl;

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool arp_key_eq(const struct neighbour *n, const void *pkey);
int arp_is_multicast(const void *pkey);
int arp_constructor(struct neighbour *neigh);
void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_send_dst(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		  const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
		  struct dst_entry *dst);
void arp_xmit(struct sk_buff *skb);
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
void arp_ifdown(struct net_device *dev);
int arp_invalidate(struct net_device *dev, __be32 ip, bool force);
int arp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
void arp_init(void);
/* The receive side: the ARP packet handler and the replay of a queued
 * request answered by proxy. */
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void parp_redo(struct sk_buff *skb);
/* The decisions of a received packet: stay silent to a request from sip
 * for local tip (non-zero), and let sip create a new entry (non-zero). */
int arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip);
int arp_accept(struct in_device *in_dev, __be32 sip);
/* A received packet after the ARP input hook: 0 consumed or queued, 1
 * dropped. */
int arp_process(struct net *net, struct sock *sk, struct sk_buff *skb);
int arp_net_init(struct net *net);
/* The ARP table ioctls of IPv4 sockets: 0 or a negative error. */
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
/* The device a request names, or the one its address is reached
 * through (none for published requests); an error pointer on failure. */
struct net_device *arp_req_dev(struct net *net, struct arpreq *r);
struct net_device *arp_req_dev_by_name(struct net *net, struct arpreq *r, bool getarp);
void *arp_seq_start(struct seq_file *seq, loff_t *pos);
void arp_net_exit(struct net *net);
}

static inline u32 arp_hashfn(u32 key, const struct net_device *dev, u32 hash_rnd)
{
	u64 ref = (u64)(unsigned long)dev;
	u32 val = key ^ (u32)(ref ^ (ref >> 32));

	return val * hash_rnd;
}

/* The ARP entry of key on dev without a reference. Caller holds RCU. */
static inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		key = 0;
	return __neigh_lookup_noref(&arp_tbl, &key, dev);
}

/* The entry of a next hop's IPv4 address on dev, created when missing;
 * no reference is taken. Caller holds RCU. */
static inline struct neighbour *ip_neigh_gw4(struct net_device *dev, __be32 daddr)
{
	struct neighbour *neigh = __ipv4_neigh_lookup_noref(dev, (u32)daddr);

	if (!neigh)
		neigh = __neigh_create(&arp_tbl, &daddr, dev, false);
	return neigh;
}

static inline void __ipv4_confirm_neigh(struct net_device *dev, u32 key)
{
	struct neighbour *n = __ipv4_neigh_lookup_noref(dev, key);

	if (n) {
		unsigned long now = jiffies;
		if (READ_ONCE(n->confirmed) != now)
			WRITE_ONCE(n->confirmed, now);
	}
}
