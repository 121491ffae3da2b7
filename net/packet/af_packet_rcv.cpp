/* Packet sockets without a receive ring: the receive functions the device
 * core calls for every frame matching a hook, the receive-room test the
 * ring and fanout paths share, and the reading side (recvmsg, poll).
 *
 * The receive functions run under RCU, possibly on several CPUs at once for
 * one socket; they take only the receive queue's lock. A frame is trimmed
 * to its snap length before it is charged to the socket. */
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/if_vlan.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/poll.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/socket.h>

#include "internal.h"

// Carries frames from the device core to a reader by way of the socket's receive queue.
// packet_rcv_start lines the data up for the socket type and sets a snap length; packet_rcv then
// stores the sender's address and the full length in the buffer's control block, charges the
// buffer and queues it. packet_recvmsg completes that address and copies it out with the data.
// Free memory or ring slots give a room level, kept as a pressure flag that the reading side
// clears. The link address comes from the device's own parser, with length 0 when it has none.
int packet_parse_hwaddr(const struct sk_buff *skb, const struct net_device *dev, unsigned char *haddr)
{
	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

static bool dev_builds_header(const struct net_device *dev) { return dev->header_ops && dev->header_ops->create; }

/* Until bpf: no program can be attached to a packet socket (the filter
 * options are refused), so the snap length always stands; the socket's
 * filter is still consulted so that the day one exists it is honoured. */
static unsigned int run_filter(struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
	// A nonzero result from the filter call means refusal and becomes length 0, which
	// packet_rcv_start reports as PACKET_RCV_RESTORE.
	rcu_read_lock();
	if (rcu_dereference(sk->sk_filter))
		res = (unsigned int)sk_filter_trim_cap((struct sock *)sk, skb, 1) ? 0 : res;
	rcu_read_unlock();
	return res;
}

/* A delivery time set by a sender means nothing to a reader: the stamp
 * becomes the arrival time, or none when nobody asked for stamps. */
static void packet_clear_delivery_time(struct sk_buff *skb)
{
	if (skb->tstamp_type == SKB_CLOCK_REALTIME)
		return;
	skb->tstamp_type = SKB_CLOCK_REALTIME;
	if (static_branch_unlikely(&netstamp_needed_key))
		skb->tstamp = ktime_get_real();
	else
		skb->tstamp = 0;
}

// The result tells the caller how to clean up. PACKET_RCV_DROP comes before the data pointer is
// touched; with PACKET_RCV_RESTORE it may have moved and must be put back if others share the
// buffer. The caller therefore has to save data and len beforehand.
int packet_rcv_start(struct sk_buff *skb, struct net_device *dev, const struct sock *sk, unsigned int *snaplen)
{
	unsigned int res;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		return PACKET_RCV_DROP;
	skb->dev = dev;
	if (dev_builds_header(dev)) {
		// A received frame arrives with data past the link header, so other types than SOCK_DGRAM
		// push it back, by 14 bytes on Ethernet. An outgoing frame still starts at its link
		// header, which SOCK_DGRAM must not see, so there it is pulled off.
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, skb->data - skb_mac_header(skb));
		else if (skb->pkt_type == PACKET_OUTGOING)
			skb_pull(skb, skb_network_offset(skb));
	}
	*snaplen = skb_frags_readable(skb) ? skb->len : skb_headlen(skb);
	res = run_filter(skb, sk, *snaplen);
	if (!res)
		return PACKET_RCV_RESTORE;
	if (*snaplen > res)
		*snaplen = res;
	return PACKET_RCV_GO;
}

extern "C" {

int __packet_rcv_has_room(const struct packet_sock *po, const struct sk_buff *skb)
{
	const struct sock *sk = &po->sk;

	// The hook's function shows whether a receive ring is installed, since packet_set_ring
	// switches it together with the ring.
	if (po->prot_hook.func == tpacket_rcv) {
		int pow = ROOM_POW_OFF;
		bool (*room)(const struct packet_sock *, int) =
			po->tp_version == TPACKET_V3 ? __tpacket_v3_has_room : __tpacket_has_room;

		// The first probe looks some way ahead of the current slot. If that slot is free, there is
		// plenty of room; if just the current one is free, room is low.
		if (room(po, pow))
			return ROOM_NORMAL;
		return room(po, 0) ? ROOM_LOW : ROOM_NONE;
	}

	int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	// The frame's own footprint counts as used already. With a buffer of 1000 and a shift of 2,
	// more than 250 left is normal, 1 to 250 is low, and 0 or less is none.
	int avail = rcvbuf - atomic_read(&sk->sk_backlog.rmem_alloc) - (skb ? (int)skb->truesize : 0);

	if (avail > (rcvbuf >> ROOM_POW_OFF))
		return ROOM_NORMAL;
	if (avail > 0)
		return ROOM_LOW;
	return ROOM_NONE;
}

int packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
	int ret = __packet_rcv_has_room(po, skb);
	bool pressure = ret != ROOM_NORMAL;

	// The flag is written on a change alone, so steady traffic does not keep dirtying a word that
	// several CPUs read.
	if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) != pressure)
		packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, pressure);
	return ret;
}

void __packet_rcv_try_clear_pressure(struct packet_sock *po)
{
	// Asks with no frame in hand, so the test is of the space as it stands. The flag goes once
	// room is back to normal, not merely low.
	if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
		packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, false);
}

// Takes over the caller's reference to skb on every path and returns 0 whatever happens; losses
// show up in the drop counters alone.
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	enum skb_drop_reason drop_reason = SKB_CONSUMED;
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct packet_sock *po = pkt_sk(sk);
	// Saved before packet_rcv_start can move them. Other holders of a shared buffer expect to find
	// the data where it was.
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	struct sockaddr_ll *sll;
	unsigned int snaplen;

	switch (packet_rcv_start(skb, dev, sk, &snaplen)) {
	case PACKET_RCV_DROP:
		goto drop;
	case PACKET_RCV_RESTORE:
		goto drop_n_restore;
	default:
		break;
	}

	// A cheap refusal before anything is cloned. The size of this frame is not part of the test,
	// so the last frame accepted may carry the total past the limit.
	if (atomic_read(&sk->sk_backlog.rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf))
		goto drop_n_acct;

	// A shared buffer's control block and pointers belong to others as well, so the work goes on
	// with a clone. The clone is made first and keeps the moved data pointer; the original then
	// gets its old one back.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		consume_skb(skb);
		skb = nskb;
	}

	sll = &PACKET_SKB_CB(skb)->sa.ll;
	sll->sll_hatype = dev->type;
	sll->sll_pkttype = skb->pkt_type;
	sll->sll_ifindex = packet_sock_flag(po, PACKET_SOCK_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
	sll->sll_halen = (unsigned char)packet_parse_hwaddr(skb, dev, sll->sll_addr);
	/* Written after the parse: it overlays sll_family and sll_protocol. */
	PACKET_SKB_CB(skb)->sa.origlen = skb->len;

	// Trimmed after origlen was stored, so a 1500-byte frame cut to 96 still reports 1500 as its
	// original length.
	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;

	skb_set_owner_r(skb, sk);
	// The frame may wait a long time for a reader, so it gives up its device pointer, its route
	// and its connection tracking reference. packet_recvmsg has to look the device up by index for
	// this reason.
	skb->dev = nullptr;
	skb_dst_drop(skb);
	if (skb->_nfct) {
		nf_conntrack_put(skb->_nfct);
		skb->_nfct = 0;
	}

	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.stats1.tp_packets++;
	// Records how many frames had been lost when this one was queued, for sockets that asked for
	// overflow reports.
	SOCK_SKB_CB(skb)->dropcount = sock_flag(sk, SOCK_RXQ_OVFL) ? atomic_read(&sk->sk_drops) : 0;
	packet_clear_delivery_time(skb);
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk);
	return 0;

drop_n_acct:
	atomic_inc(&po->tp_drops);
	atomic_inc(&sk->sk_drops);
	drop_reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
drop_n_restore:
	// Needed only while someone else still holds the buffer; an unshared one is about to be freed.
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb_reason(skb, drop_reason);
	return 0;
}

// Serves the old SOCK_PACKET address form, which carries a device name instead of an index.
// Charging and queueing are left to the general socket helper.
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct sockaddr_pkt *spkt;

	(void)orig_dev;
	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto out;
	// On failure this helper has already dropped the reference, so the early return must not free
	// skb again.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 0;
	skb_dst_drop(skb);
	if (skb->_nfct) {
		nf_conntrack_put(skb->_nfct);
		skb->_nfct = 0;
	}

	/* The old form always sees the whole frame. */
	skb_push(skb, skb->data - skb_mac_header(skb));

	spkt = &PACKET_SKB_CB(skb)->sa.pkt;
	spkt->spkt_family = dev->type;
	strscpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
	spkt->spkt_protocol = skb->protocol;

	// Zero means the queue now owns the buffer. Any other result falls through to the free below.
	if (sock_queue_rcv_skb_reason(sk, skb, nullptr) == 0)
		return 0;
out:
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	return 0;
}

// Reads the tag control word of a VLAN header still in the frame's data. It is in network order:
// bytes 0x20 and 0x64 give 0x2064, which is priority 1 and VLAN 100. No device, no known offset or
// too short a frame gives 0.
u16 vlan_get_tci(const struct sk_buff *skb, struct net_device *dev)
{
	u8 buf[4];
	const u8 *p;
	int off;

	if (!dev)
		return 0;
	// Equal lengths mean a link header of fixed size, with the tag right behind it. On a VLAN
	// device the full length includes a tag, so the shorter one is used.
	if (dev->hard_header_len == dev->min_header_len)
		off = dev->hard_header_len;
	else if (dev->priv_flags & IFF_802_1Q_VLAN)
		off = dev->min_header_len;
	else
		return 0;
	p = (const u8 *)skb_header_pointer(skb, skb_mac_offset(skb) + off, sizeof(buf), buf);
	if (!p)
		return 0;
	return (u16)(p[0] << 8 | p[1]);
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct sk_buff *skb;
	// Read once, so the header written and the length returned agree even if the option changes
	// during the call.
	int vnet_hdr_len = READ_ONCE(po->vnet_hdr_sz);
	unsigned int origlen = 0;
	size_t copied;
	int err;

	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_COMPAT | MSG_ERRQUEUE))
		return -EINVAL;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP);

	skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;

	// Taking a frame off the queue may have made room, so the flag is looked at again. The
	// unlocked test spares the lock when there is no pressure.
	if (packet_sock_flag(po, PACKET_SOCK_PRESSURE)) {
		spin_lock_bh(&sk->sk_receive_queue.lock);
		__packet_rcv_try_clear_pressure(po);
		spin_unlock_bh(&sk->sk_receive_queue.lock);
	}

	if (vnet_hdr_len) {
		// len goes in by address, so the data copy below works with whatever length this call
		// leaves.
		err = packet_rcv_vnet(msg, skb, &len, vnet_hdr_len);
		if (err)
			goto out_free;
	}

	copied = skb->len;
	// Reading a 1500-byte frame into 100 bytes copies 100 and sets MSG_TRUNC; the rest of the
	// frame is lost unless the caller was peeking.
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err)
		goto out_free;

	if (sock->type != SOCK_PACKET) {
		struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;

		// Must be read before the two stores below, because family and protocol overlay the
		// original length in the control block.
		origlen = PACKET_SKB_CB(skb)->sa.origlen;
		sll->sll_family = AF_PACKET;
		sll->sll_protocol = (sock->type == SOCK_DGRAM && eth_type_vlan(skb->protocol))
					    ? vlan_get_protocol_dgram(skb)
					    : skb->protocol;
	}

	sock_recv_cmsgs(msg, sk, skb);

	if (msg->msg_name) {
		const size_t max_len = min(sizeof(skb->cb), sizeof(struct sockaddr_storage));
		size_t copy_len;

		if (sock->type == SOCK_PACKET) {
			copy_len = sizeof(struct sockaddr_pkt);
			msg->msg_namelen = (int)copy_len;
		} else {
			struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;

			// The address bytes start at offset 12. A 6-byte address gives 18, reported as 20
			// after padding, while a 20-byte one gives 32 and runs on past the end of the plain
			// structure.
			copy_len = offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
			if (WARN_ON_ONCE(copy_len > max_len))
				copy_len = max_len;
			msg->msg_namelen = (int)copy_len;
			/* A short hardware address still reports a whole record,
			 * its unused address bytes zero. */
			if (copy_len < sizeof(struct sockaddr_ll)) {
				memset((char *)msg->msg_name + offsetof(struct sockaddr_ll, sll_addr), 0,
				       sizeof(sll->sll_addr));
				msg->msg_namelen = sizeof(struct sockaddr_ll);
			}
		}
		memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, copy_len);
	}

	if (packet_sock_flag(po, PACKET_SOCK_AUXDATA)) {
		struct tpacket_auxdata aux;

		aux.tp_status = TP_STATUS_USER;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			aux.tp_status |= TP_STATUS_CSUMNOTREADY;
		else if (skb->pkt_type != PACKET_OUTGOING && skb_csum_unnecessary(skb))
			aux.tp_status |= TP_STATUS_CSUM_VALID;
		if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			aux.tp_status |= TP_STATUS_GSO_TCP;
		// origlen is still 0 for SOCK_PACKET, whose control block holds another address form.
		aux.tp_len = origlen;
		aux.tp_snaplen = skb->len;
		aux.tp_mac = 0;
		aux.tp_net = (u16)skb_network_offset(skb);
		aux.tp_vlan_tci = 0;
		aux.tp_vlan_tpid = 0;
		// The tag may have been taken out of the frame and kept beside it. Otherwise, for
		// SOCK_DGRAM, it may still sit in the link header that the reader does not get, and is
		// fetched from there.
		if (skb_vlan_tag_present(skb)) {
			aux.tp_vlan_tci = skb_vlan_tag_get(skb);
			aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
			aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		} else if (sock->type == SOCK_DGRAM && eth_type_vlan(skb->protocol)) {
			struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
			struct net_device *dev;

			rcu_read_lock();
			dev = dev_get_by_index_rcu(sock_net(sk), sll->sll_ifindex);
			if (dev) {
				aux.tp_vlan_tci = vlan_get_tci(skb, dev);
				aux.tp_vlan_tpid = ntohs(skb->protocol);
				aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
			}
			rcu_read_unlock();
		}
		put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
	}

	// With MSG_TRUNC among the caller's flags the result is the frame's whole queued length, even
	// if less was copied. The virtual network header counts in both cases.
	err = vnet_hdr_len + (int)((flags & MSG_TRUNC) ? skb->len : copied);
out_free:
	skb_free_datagram(sk, skb);
	return err;
}

// Adds ring state to the ordinary datagram answer. The two queue locks are taken one after the
// other and never together.
__poll_t packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	__poll_t mask = datagram_poll(file, sock, wait);

	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (po->rx_ring.pg_vec && packet_rx_ring_readable(po))
		mask |= POLLIN | POLLRDNORM;
	__packet_rcv_try_clear_pressure(po);
	spin_unlock_bh(&sk->sk_receive_queue.lock);

	spin_lock_bh(&sk->sk_write_queue.lock);
	// Writable as soon as the transmit frame at the head is free for the user to fill.
	if (po->tx_ring.pg_vec && packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
		mask |= POLLOUT | POLLWRNORM;
	spin_unlock_bh(&sk->sk_write_queue.lock);
	return mask;
}

} // extern "C"
