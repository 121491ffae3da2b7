/* Packet socket transmit: whole link-layer frames (raw sockets), network
 * packets the device frames (datagram sockets) and old-form frames named
 * by device; every path ends in packet_xmit, through the device's queueing
 * or, on request, straight to a transmit queue. Sends on one socket may run
 * in parallel: the bound device is read under RCU and pinned per send. */
#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/if_vlan.h>
#include <korvu/ip.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/mm.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/socket.h>

#include "internal.h"

static bool packet_validate_header(const struct net_device *dev, const char *ll_header, int len)
{
	if (dev->header_ops && dev->header_ops->validate)
		return dev->header_ops->validate(ll_header, (unsigned int)len);
	return true;
}

/* One 802.1Q tag may take an Ethernet frame past the size limit. */
static bool packet_extra_vlan_len_allowed(const struct net_device *dev, struct sk_buff *skb)
{
	if (unlikely(dev->type != ARPHRD_ETHER))
		return false;
	skb_reset_mac_header(skb);
	return likely(skb->len >= ETH_HLEN + 2) && ((const u8 *)skb->data)[12] == 0x81 &&
	       ((const u8 *)skb->data)[13] == 0x00;
}

static struct net_device *packet_cached_dev_get(struct packet_sock *po)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = rcu_dereference(po->cached_dev);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

/* Small packets linear, large ones paged with a bounded paged part. */
static struct sk_buff *packet_alloc_skb(struct sock *sk, size_t prepad, size_t reserve, size_t len, size_t linear,
					int noblock, int *err)
{
	const size_t max_paged = MAX_SKB_FRAGS * (PAGE_SIZE << 3);
	struct sk_buff *skb;

	if (prepad + len < PAGE_SIZE || !linear)
		linear = len;
	if (len - linear > max_paged)
		linear = len - max_paged;
	skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err, 3);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)reserve);
	skb_put(skb, (unsigned int)linear);
	skb->data_len = (unsigned int)(len - linear);
	skb->len += (unsigned int)(len - linear);
	return skb;
}

static int packet_net_xmit_errno(int err)
{
	if (err == NET_XMIT_CN)
		return 0;
	return err > 0 ? -ENOBUFS : err;
}

extern "C" {

struct sk_buff *nf_hook_direct_egress(struct sk_buff *skb)
{
	struct sk_buff *next, *head = nullptr, *tail = nullptr;

	rcu_read_lock();
	for (; skb; skb = next) {
		struct nf_hook_entries *e;
		struct nf_hook_state state;
		int ret;

		next = skb->next;
		skb_mark_not_on_list(skb);
		e = (struct nf_hook_entries *)rcu_dereference(skb->dev->nf_hooks_egress);
		if (!skb->nf_skip_egress && e) {
			nf_hook_state_init(&state, NF_NETDEV_EGRESS, NFPROTO_NETDEV, nullptr, skb->dev, nullptr,
					   dev_net(skb->dev), nullptr);
			ret = nf_hook_slow(skb, &state, e, 0);
			if (ret != 1)
				continue;
		}
		if (!head)
			head = skb;
		else
			tail->next = skb;
		tail = skb;
	}
	rcu_read_unlock();
	return head;
}

int packet_xmit(const struct packet_sock *po, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int cpu;
	u16 queue_index;

	if (!packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS))
		return dev_queue_xmit(skb);

	if (static_branch_unlikely(&nf_hooks_needed[NFPROTO_NETDEV][NF_NETDEV_EGRESS])) {
		skb = nf_hook_direct_egress(skb);
		if (!skb)
			return NET_XMIT_DROP;
	}

	cpu = (int)raw_smp_processor_id();
	skb->sender_cpu = cpu + 1;
	skb->queue_mapping = (u16)(cpu % dev->real_num_tx_queues + 1);
	if (dev->netdev_ops->ndo_select_queue) {
		queue_index = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr);
		if (queue_index >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
					queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	} else {
		queue_index = netdev_pick_tx(dev, skb, nullptr);
	}
	return __dev_direct_xmit(skb, queue_index);
}

void packet_parse_headers(struct sk_buff *skb, struct socket *sock)
{
	int depth;

	skb_reset_mac_header(skb);
	if ((!skb->protocol || skb->protocol == htons(ETH_P_ALL)) && sock->type == SOCK_RAW) {
		const struct header_ops *ops = skb->dev->header_ops;

		skb->protocol = ops && ops->parse_protocol ? ops->parse_protocol(skb) : 0;
	}
	if (!skb_transport_header_was_set(skb)) {
		struct flow_keys_basic keys;

		if (skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0))
			skb_set_transport_header(skb, keys.control.thoff);
	}
	if (skb->dev->type == ARPHRD_ETHER && eth_type_vlan(skb->protocol)) {
		__be16 type = vlan_get_protocol_dgram(skb);
		int off = skb->mac_len ? skb->mac_len - VLAN_HLEN : ETH_HLEN;

		if (!type || eth_type_vlan(type))
			return;
		/* The network header follows the last tag. */
		for (depth = 0; depth < 7; depth++) {
			struct vlan_hdr vh;
			const struct vlan_hdr *h =
				(const struct vlan_hdr *)skb_header_pointer(skb, skb_mac_offset(skb) + off, sizeof(vh), &vh);

			if (!h)
				return;
			off += VLAN_HLEN;
			if (!eth_type_vlan(h->h_vlan_encapsulated_proto))
				break;
		}
		if (pskb_may_pull(skb, off))
			skb_set_network_header(skb, skb_mac_offset(skb) + off);
	}
}

} // extern "C"

/* Where a raw or datagram send goes: the message's address, else the
 * bound device and protocol. *dev is held (or none) in every case. */
static int packet_snd_dest(struct packet_sock *po, struct socket *sock, struct msghdr *msg, struct net_device **devp,
			   __be16 *proto, unsigned char **addr)
{
	struct sockaddr_ll *saddr = (struct sockaddr_ll *)msg->msg_name;
	struct net_device *dev;

	*devp = nullptr;
	*addr = nullptr;
	if (!saddr) {
		dev = packet_cached_dev_get(po);
		*proto = READ_ONCE(po->num);
	} else {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
			return -EINVAL;
		if (msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
			return -EINVAL;
		*proto = saddr->sll_protocol;
		dev = dev_get_by_index(sock_net(sock->sk), saddr->sll_ifindex);
		*devp = dev;
		if (sock->type == SOCK_DGRAM) {
			if (dev && msg->msg_namelen < (int)(dev->addr_len + offsetof(struct sockaddr_ll, sll_addr)))
				return -EINVAL;
			*addr = saddr->sll_addr;
		}
	}
	*devp = dev;
	if (!dev)
		return -ENXIO;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	return 0;
}

static int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct virtio_net_hdr vnet_hdr = {};
	int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	struct net_device *dev;
	struct sockcm_cookie sockc;
	unsigned char *addr = nullptr;
	struct sk_buff *skb;
	int reserve = 0, offset = 0, extra_len = 0;
	size_t hlen, tlen, linear;
	__be16 proto;
	int err;

	err = packet_snd_dest(po, sock, msg, &dev, &proto, &addr);
	if (err)
		goto out_unlock;

	sockcm_init(&sockc, sk);
	sockc.mark = READ_ONCE(sk->sk_mark);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (err)
			goto out_unlock;
	}
	if (sock->type == SOCK_RAW)
		reserve = dev->hard_header_len;
	if (vnet_hdr_sz) {
		err = packet_snd_vnet_parse(msg, &len, &vnet_hdr, vnet_hdr_sz);
		if (err)
			goto out_unlock;
	}
	if (sock_flag(sk, SOCK_NOFCS)) {
		err = -EPROTONOSUPPORT;
		if (!(dev->priv_flags & IFF_SUPP_NOFCS))
			goto out_unlock;
		extra_len = 4;
	}

	err = -EMSGSIZE;
	if (!vnet_hdr.gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len)
		goto out_unlock;

	hlen = ll_reserved_space(dev);
	tlen = dev->needed_tailroom;
	linear = le16_to_cpu(vnet_hdr.hdr_len);
	linear = max(linear, min_t(size_t, len, dev->hard_header_len));
	skb = packet_alloc_skb(sk, hlen + tlen, hlen, len, linear, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out_unlock;

	skb_reset_network_header(skb);
	err = -EINVAL;
	if (sock->type == SOCK_DGRAM) {
		offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)len);
		if (unlikely(offset < 0))
			goto out_free;
	} else if (reserve) {
		skb_reserve(skb, -reserve);
		if (len < (size_t)reserve + 40 && dev->min_header_len != dev->hard_header_len)
			skb_reset_network_header(skb);
	}

	err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, (int)len);
	if (err)
		goto out_free;
	if ((sock->type == SOCK_RAW && !packet_validate_header(dev, (const char *)skb->data, (int)len)) || !skb->len) {
		err = -EINVAL;
		goto out_free;
	}

	__sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);

	if (!vnet_hdr.gso_type && len > dev->mtu + reserve + extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
		err = -EMSGSIZE;
		goto out_free;
	}

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = sockc.mark;
	if (sockc.transmit_time) {
		skb->tstamp = sockc.transmit_time;
		skb->tstamp_type = sk->sk_clockid == CLOCK_REALTIME ? SKB_CLOCK_REALTIME
				   : sk->sk_clockid == CLOCK_TAI    ? SKB_CLOCK_TAI
								    : SKB_CLOCK_MONOTONIC;
	}
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	packet_parse_headers(skb, sock);

	if (vnet_hdr_sz) {
		err = virtio_net_hdr_to_skb(skb, &vnet_hdr);
		if (err)
			goto out_free;
		len += vnet_hdr_sz;
		packet_vnet_set_protocol(skb, &vnet_hdr);
	}

	err = packet_net_xmit_errno(packet_xmit(po, skb));
	if (err)
		goto out_unlock;
	dev_put(dev);
	return (int)len;

out_free:
	kfree_skb(skb);
out_unlock:
	dev_put(dev);
	return err;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct packet_sock *po = pkt_sk(sock->sk);

	/* Tested again under pg_vec_lock by the ring send. */
	if (READ_ONCE(po->tx_ring.pg_vec))
		return tpacket_snd(po, msg);
	return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sockaddr_pkt *saddr = (struct sockaddr_pkt *)msg->msg_name;
	struct sk_buff *skb = nullptr;
	struct net_device *dev;
	struct sockcm_cookie sockc;
	__be16 proto = 0;
	int err, extra_len = 0;

	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(struct sockaddr))
		return -EINVAL;
	if (msg->msg_namelen == sizeof(struct sockaddr_pkt))
		proto = saddr->spkt_protocol;
	saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
	rcu_read_lock();
	dev = dev_get_by_name_rcu(sock_net(sk), (const char *)saddr->spkt_device);
	err = -ENODEV;
	if (!dev)
		goto out_unlock;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out_unlock;
	if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!(dev->priv_flags & IFF_SUPP_NOFCS))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
		goto out_unlock;

	if (!skb) {
		size_t reserved = ll_reserved_space(dev);
		int tlen = dev->needed_tailroom;
		unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;

		rcu_read_unlock();
		skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		skb_reserve(skb, (int)reserved);
		skb_reset_network_header(skb);
		/* The caller's frame begins with the link header. */
		if (hhlen) {
			skb->data -= hhlen;
			skb->tail -= hhlen;
			if (len < hhlen)
				skb_reset_network_header(skb);
		}
		err = memcpy_from_msg(skb_put(skb, (unsigned int)len), msg, (int)len);
		if (err)
			goto out_free;
		goto retry;
	}

	if (!packet_validate_header(dev, (const char *)skb->data, (int)len) || !skb->len) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (len > dev->mtu + dev->hard_header_len + extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
		err = -EMSGSIZE;
		goto out_unlock;
	}

	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err))
			goto out_unlock;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(sk->sk_priority);
	skb->mark = READ_ONCE(sk->sk_mark);
	if (sockc.transmit_time)
		skb->tstamp = sockc.transmit_time;
	__sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	packet_parse_headers(skb, sock);
	dev_queue_xmit(skb);
	rcu_read_unlock();
	return (int)len;

out_unlock:
	rcu_read_unlock();
out_free:
	kfree_skb(skb);
	return err;
}

/* ---- the transmit ring ---- */

union tpacket_tx_hdr {
	struct tpacket_hdr *h1;
	struct tpacket2_hdr *h2;
	struct tpacket3_hdr *h3;
	void *raw;
};

/* The frame's stamp of transmission, and the status bits it adds. */
static unsigned int packet_set_tx_timestamp(struct packet_sock *po, void *frame, struct sk_buff *skb)
{
	union tpacket_tx_hdr h;
	struct timespec64 ts;
	unsigned int ts_status;

	ts_status = tpacket_get_timestamp(skb, &ts, READ_ONCE(po->tp_tstamp));
	if (!ts_status)
		return 0;
	h.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V1:
		h.h1->tp_sec = (unsigned int)ts.tv_sec;
		h.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
		break;
	case TPACKET_V2:
		h.h2->tp_sec = (u32)ts.tv_sec;
		h.h2->tp_nsec = (u32)ts.tv_nsec;
		break;
	case TPACKET_V3:
		h.h3->tp_sec = (u32)ts.tv_sec;
		h.h3->tp_nsec = (u32)ts.tv_nsec;
		break;
	}
	smp_wmb();
	return ts_status;
}

/* A ring packet is freed: its frame goes back to the user. */
static void tpacket_destruct_skb(struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(skb->sk);

	if (likely(po->tx_ring.pg_vec)) {
		void *ph = skb_shinfo(skb)->destructor_arg;
		unsigned int ts = packet_set_tx_timestamp(po, ph, skb);

		packet_set_frame_status(po, ph, (int)(TP_STATUS_AVAILABLE | ts));
		this_cpu_dec(*po->tx_ring.pending_refcnt);
		complete(&po->skb_completion);
	}
	sock_wfree(skb);
}

/* The frame's length and where its data starts; a negative error for a
 * frame that cannot be sent. */
static int tpacket_parse_header(struct packet_sock *po, void *frame, int size_max, void **data)
{
	union tpacket_tx_hdr ph;
	int tp_len, off;

	ph.raw = frame;
	switch (po->tp_version) {
	case TPACKET_V3:
		if (ph.h3->tp_next_offset != 0) {
			pr_warn_once("af_packet: variable sized slot not supported");
			return -EINVAL;
		}
		tp_len = (int)ph.h3->tp_len;
		break;
	case TPACKET_V2:
		tp_len = (int)ph.h2->tp_len;
		break;
	default:
		tp_len = (int)ph.h1->tp_len;
		break;
	}
	if (unlikely((unsigned int)tp_len > (unsigned int)size_max)) {
		pr_err("af_packet: packet size is too long (%u > %d)\n", (unsigned int)tp_len, size_max);
		return -EMSGSIZE;
	}
	if (unlikely(packet_sock_flag(po, PACKET_SOCK_TX_HAS_OFF))) {
		int off_min = (int)(po->tp_hdrlen - sizeof(struct sockaddr_ll));
		int off_max = (int)po->tx_ring.frame_size - tp_len;

		if (po->sk.sk_type == SOCK_DGRAM) {
			switch (po->tp_version) {
			case TPACKET_V3:
				off = ph.h3->tp_net;
				break;
			case TPACKET_V2:
				off = ph.h2->tp_net;
				break;
			default:
				off = ph.h1->tp_net;
				break;
			}
		} else {
			switch (po->tp_version) {
			case TPACKET_V3:
				off = ph.h3->tp_mac;
				break;
			case TPACKET_V2:
				off = ph.h2->tp_mac;
				break;
			default:
				off = ph.h1->tp_mac;
				break;
			}
		}
		if (unlikely(off < off_min || off_max < off))
			return -EINVAL;
	} else {
		off = (int)(po->tp_hdrlen - sizeof(struct sockaddr_ll));
	}
	*data = (char *)frame + off;
	return tp_len;
}

/* Builds the packet of one frame: at most the link header copied, the
 * rest attached as the ring's own pages. */
static int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame, struct net_device *dev,
			    void *data, int tp_len, __be16 proto, unsigned char *addr, int hlen, int copylen,
			    const struct sockcm_cookie *sockc)
{
	struct socket *sock = po->sk.sk_socket;
	int to_write, offset, len, nr_frags, len_max;
	int err;

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = READ_ONCE(po->sk.sk_priority);
	skb->mark = READ_ONCE(po->sk.sk_mark);
	if (sockc->transmit_time)
		skb->tstamp = sockc->transmit_time;
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	skb_shinfo(skb)->destructor_arg = frame;

	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);

	to_write = tp_len;
	if (sock->type == SOCK_DGRAM) {
		err = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)tp_len);
		if (unlikely(err < 0))
			return -EINVAL;
	} else if (copylen) {
		int hdrlen = min_t(int, copylen, tp_len);

		skb_push(skb, dev->hard_header_len);
		skb_put(skb, (unsigned int)(copylen - dev->hard_header_len));
		err = skb_store_bits(skb, 0, data, hdrlen);
		if (unlikely(err))
			return err;
		if (!packet_validate_header(dev, (const char *)skb->data, hdrlen))
			return -EINVAL;
		data = (char *)data + hdrlen;
		to_write -= hdrlen;
	}

	offset = (int)offset_in_page(data);
	len_max = (int)PAGE_SIZE - offset;
	len = to_write > len_max ? len_max : to_write;
	skb->data_len = (unsigned int)to_write;
	skb->len += (unsigned int)to_write;
	skb->truesize += (unsigned int)to_write;
	refcount_add(to_write, &po->sk.sk_wmem_alloc);

	while (likely(to_write)) {
		struct page *page;

		nr_frags = skb_shinfo(skb)->nr_frags;
		if (unlikely(nr_frags >= MAX_SKB_FRAGS)) {
			pr_err("af_packet: Packet exceed the number of skb frags(%u)\n", (unsigned int)MAX_SKB_FRAGS);
			return -EFAULT;
		}
		page = pgv_to_page(data);
		data = (char *)data + len;
		get_page(page);
		skb_fill_page_desc_noacc(skb, nr_frags, page, offset, len);
		to_write -= len;
		offset = 0;
		len_max = (int)PAGE_SIZE;
		len = to_write > len_max ? len_max : to_write;
	}
	packet_parse_headers(skb, sock);
	return tp_len;
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
	struct sock *sk = &po->sk;
	struct socket *sock = sk->sk_socket;
	struct sk_buff *skb = nullptr;
	struct net_device *dev = nullptr;
	struct virtio_net_hdr *vnet_hdr = nullptr;
	struct sockcm_cookie sockc;
	unsigned char *addr = nullptr;
	int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	int err, reserve = 0, len_sum = 0, tp_len, size_max;
	int status = TP_STATUS_AVAILABLE;
	bool need_wait;
	long timeo;
	void *ph = nullptr;
	__be16 proto;

	mutex_lock(&po->pg_vec_lock);
	/* The ring may have gone since the unlocked test. */
	if (unlikely(!po->tx_ring.pg_vec)) {
		err = -EBUSY;
		goto out;
	}
	err = packet_snd_dest(po, sock, msg, &dev, &proto, &addr);
	if (err)
		goto out_put;

	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err))
			goto out_put;
	}
	if (sock->type == SOCK_RAW)
		reserve = dev->hard_header_len;
	size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
	if (!vnet_hdr_sz && size_max > (int)(dev->mtu + reserve + VLAN_HLEN))
		size_max = (int)(dev->mtu + reserve + VLAN_HLEN);

	need_wait = !(msg->msg_flags & MSG_DONTWAIT);
	timeo = sock_sndtimeo(sk, !need_wait);
	reinit_completion(&po->skb_completion);

	do {
		void *data;
		int hlen, tlen, copylen = 0;

		ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
		if (unlikely(!ph)) {
			if (need_wait && packet_read_pending(&po->tx_ring)) {
				timeo = wait_for_completion_interruptible_timeout(&po->skb_completion, timeo);
				if (timeo <= 0) {
					err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
					goto out_put;
				}
			}
			continue;
		}

		skb = nullptr;
		tp_len = tpacket_parse_header(po, ph, size_max, &data);
		if (tp_len < 0)
			goto tpacket_error;

		status = TP_STATUS_SEND_REQUEST;
		hlen = (int)ll_reserved_space(dev);
		tlen = dev->needed_tailroom;
		if (vnet_hdr_sz) {
			vnet_hdr = (struct virtio_net_hdr *)data;
			data = (char *)data + vnet_hdr_sz;
			tp_len -= vnet_hdr_sz;
			if (tp_len < 0 || packet_snd_vnet_check(vnet_hdr, (size_t)tp_len)) {
				tp_len = -EINVAL;
				goto tpacket_error;
			}
			copylen = le16_to_cpu(vnet_hdr->hdr_len);
		}
		copylen = max_t(int, copylen, dev->hard_header_len);
		skb = sock_alloc_send_skb(sk, (unsigned long)(hlen + tlen + (int)sizeof(struct sockaddr_ll) +
							      (copylen - dev->hard_header_len)),
					  !need_wait, &err);
		if (unlikely(!skb)) {
			/* Frames already sent count; this one stays requested. */
			if (likely(len_sum > 0))
				err = len_sum;
			goto out_status;
		}
		tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, copylen, &sockc);
		if (likely(tp_len >= 0) && tp_len > (int)(dev->mtu + reserve) && !vnet_hdr_sz &&
		    !packet_extra_vlan_len_allowed(dev, skb))
			tp_len = -EMSGSIZE;
		if (likely(tp_len >= 0) && vnet_hdr_sz) {
			if (virtio_net_hdr_to_skb(skb, vnet_hdr))
				tp_len = -EINVAL;
			else
				packet_vnet_set_protocol(skb, vnet_hdr);
		}

		if (unlikely(tp_len < 0)) {
tpacket_error:
			if (packet_sock_flag(po, PACKET_SOCK_TP_LOSS)) {
				packet_set_frame_status(po, ph, TP_STATUS_AVAILABLE);
				packet_increment_head(&po->tx_ring);
				kfree_skb(skb);
				continue;
			}
			status = TP_STATUS_WRONG_FORMAT;
			err = tp_len;
			goto out_status;
		}

		skb->destructor = tpacket_destruct_skb;
		packet_set_frame_status(po, ph, TP_STATUS_SENDING);
		this_cpu_inc(*po->tx_ring.pending_refcnt);

		status = TP_STATUS_SEND_REQUEST;
		err = packet_xmit(po, skb);
		if (unlikely(err != 0)) {
			err = packet_net_xmit_errno(err);
			/* Freed already: the frame is the user's to send again. */
			if (err && packet_get_frame_status(po, ph) == TP_STATUS_AVAILABLE) {
				skb = nullptr;
				goto out_status;
			}
			err = 0;
		}
		packet_increment_head(&po->tx_ring);
		len_sum += tp_len;
	} while (likely(ph != nullptr || (need_wait && packet_read_pending(&po->tx_ring))));

	err = len_sum;
	goto out_put;

out_status:
	packet_set_frame_status(po, ph, status);
	kfree_skb(skb);
out_put:
	dev_put(dev);
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}
