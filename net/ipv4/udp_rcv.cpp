/* UDP receive: the header, length and checksum of an arriving datagram
 * are checked, its socket (or, for broadcast and multicast, every matching
 * socket) found, and the datagram queued under the socket's receive-memory
 * limit. Readers splice the whole queue away and give memory back in
 * batches, so producers and readers rarely meet on one lock. */
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/icmp.h>
#include <korvu/igmp.h>
#include <korvu/inet_hashtables.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/route.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/udp.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/in_route.h>
#include <uapi/korvu/udp.h>
#include <trace/events/udp.h>

namespace {

__wsum udp_pseudo_sum(const struct sk_buff *skb, int proto)
{
	const struct iphdr *iph = ip_hdr(skb);

	return csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, proto, 0);
}

spinlock_t *busylock_acquire(void *ptr)
{
	spinlock_t *busy = udp_busylocks + (((u64)(unsigned long)ptr * 0x61C8864680B583EBull) >> (64 - udp_busylocks_log));

	spin_lock(busy);
	return busy;
}

void busylock_release(spinlock_t *busy)
{
	if (busy)
		spin_unlock(busy);
}

void udp_set_dev_scratch(struct sk_buff *skb)
{
	struct udp_dev_scratch *scratch = udp_skb_scratch(skb);

	scratch->_tsize_state = skb->truesize;
	scratch->len = skb->len;
	scratch->csum_unnecessary = !!skb_csum_unnecessary(skb);
	scratch->is_linear = !skb_is_nonlinear(skb);
	/* Until IPsec: no packet carries a security path, so extensions are
	 * never needed past this point. */
	if (skb_has_extensions(skb))
		skb_ext_reset(skb);
	scratch->_tsize_state |= UDP_SKB_IS_STATELESS;
}

/* The multicast and broadcast rule of a socket. */
bool __udp_is_mcast_sock(struct net *net, const struct sock *sk, __be16 loc_port, __be32 loc_addr,
			 __be16 rmt_port, __be32 rmt_addr, int dif, int sdif, unsigned short hnum)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (!net_eq(sock_net(sk), net) || sk->udp_port_hash != hnum || (inet->inet_daddr && inet->inet_daddr != rmt_addr) ||
	    (inet->inet_dport != rmt_port && inet->inet_dport) ||
	    (inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) || sk->sk_ipv6only)
		return false;
	int bound = sk->sk_bound_dev_if;
	if (bound ? (bound != dif && bound != sdif) : (sdif && !READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept)))
		return false;
	(void)loc_port;
	return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif);
}

int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh, __be32 saddr, __be32 daddr,
			     struct udp_table *udptable, int proto)
{
	struct sock *sk, *first = nullptr;
	unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	unsigned int hash2 = 0, hash2_any = 0;
	bool use_hash2 = hslot->count > 10;
	int dif = skb->dev->ifindex;
	int sdif = inet_sdif(skb);
	struct hlist_node *node;
	struct sk_buff *nskb;

	if (use_hash2) {
		hash2_any = ipv4_portaddr_hash(net, htonl(INADDR_ANY), hnum) & udptable->mask;
		hash2 = ipv4_portaddr_hash(net, daddr, hnum) & udptable->mask;
start_lookup:
		hslot = &udptable->hash2[hash2];
	}

	for (node = READ_ONCE(hslot->head.first); node; node = READ_ONCE(node->next)) {
		sk = use_hash2 ? hlist_entry(node, struct sock, __sk_common.skc_portaddr_node)
			       : hlist_entry(node, struct sock, sk_node);
		if (!__udp_is_mcast_sock(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
			continue;
		if (!first) {
			first = sk;
			continue;
		}
		nskb = skb_clone(skb, GFP_ATOMIC);
		if (unlikely(!nskb)) {
			atomic_inc(&sk->sk_drops);
			__UDP_INC_STATS(net, UDP_MIB_RCVBUFERRORS, udp_is_udplite(sk));
			__UDP_INC_STATS(net, UDP_MIB_INERRORS, udp_is_udplite(sk));
			continue;
		}
		if (udp_queue_rcv_skb(sk, nskb) > 0)
			consume_skb(nskb);
	}

	/* The wildcard slot follows the exact one when they differ. */
	if (use_hash2 && hash2 != hash2_any) {
		hash2 = hash2_any;
		goto start_lookup;
	}

	if (first) {
		if (udp_queue_rcv_skb(first, skb) > 0)
			consume_skb(skb);
	} else {
		kfree_skb(skb);
		__UDP_INC_STATS(net, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE);
	}
	return 0;
}

} // namespace

extern "C" {

DEFINE_STATIC_KEY_FALSE(udp_encap_needed_key);

int __udp_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto, __wsum psum, const char *prefix)
{
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = skb->len;

	if (proto == IPPROTO_UDPLITE) {
		u16 cscov = ntohs(uh->len);

		if (!uh->check) {
			if (net_ratelimit())
				pr_debug("%sUDPLite: zeroed checksum field\n", prefix);
			return 1;
		}
		if (cscov == 0)
			cscov = skb->len;
		if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
			if (net_ratelimit())
				pr_debug("%sUDPLite: bad csum coverage %d/%d\n", prefix, cscov, skb->len);
			return 1;
		}
		if (cscov < skb->len) {
			UDP_SKB_CB(skb)->partial_cov = 1;
			UDP_SKB_CB(skb)->cscov = cscov;
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			skb->csum_valid = 0;
			skb->csum = psum;
			return 0;
		}
	}

	skb->csum_valid = 0;
	if (skb_csum_unnecessary(skb) || !uh->check) {
		/* A zero field means the sender computed no checksum. */
		skb->csum_valid = 1;
		udp_decr_checksum_unnecessary(skb);
	} else if (__skb_checksum_validate_complete(skb, false, psum)) {
		return 1;
	}

	if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_valid) {
		/* A sum the software computed is final; a device's that did
		 * not verify is dropped and the datagram checked later. */
		if (skb->csum_complete_sw)
			return 1;
		skb->ip_summed = CHECKSUM_NONE;
	}
	return 0;
}

struct sk_buff *udp_rcv_segment(struct sock *sk, struct sk_buff *skb, bool ipv4)
{
	netdev_features_t features = NETIF_F_SG;
	struct sk_buff *segs;

	/* The link-layer header is where segmentation starts. */
	__skb_push(skb, -skb_mac_offset(skb));

	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) {
		atomic_inc(&sk->sk_drops);
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, false, ipv4);
		kfree_skb(skb);
		return nullptr;
	}
	if (!inet_sk(sk)->convert_csum)
		features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	if (skb->pkt_type == PACKET_LOOPBACK)
		skb->ip_summed = CHECKSUM_PARTIAL;

	segs = __skb_gso_segment(skb, features, false);
	if (IS_ERR_OR_NULL(segs)) {
		int segs_nr = skb_shinfo(skb)->gso_segs;

		atomic_add(segs_nr, &sk->sk_drops);
		__UDPX_ADD_STATS(sock_net(sk), UDP_MIB_INERRORS, segs_nr, false, ipv4);
		kfree_skb(skb);
		return nullptr;
	}
	consume_skb(skb);
	return segs;
}

void udp_rmem_release(struct sock *sk, int size, int partial, bool rx_queue_lock_held)
{
	struct udp_sock *up = udp_sk(sk);
	struct sk_buff_head *sk_queue;
	int amt;

	if (likely(partial)) {
		up->forward_deficit += size;
		size = up->forward_deficit;
		if ((unsigned int)size < (unsigned int)READ_ONCE(up->forward_threshold) &&
		    !skb_queue_empty(&up->reader_queue))
			return;
	} else {
		size += up->forward_deficit;
	}
	up->forward_deficit = 0;

	sk_queue = &sk->sk_receive_queue;
	if (!rx_queue_lock_held)
		spin_lock(&sk_queue->lock);

	amt = (size + sk->sk_forward_alloc - partial) & ~(PAGE_SIZE - 1);
	sk_forward_alloc_add(sk, size - amt);
	if (amt)
		__sk_mem_reduce_allocated(sk, amt >> PAGE_SHIFT);

	atomic_sub(size, &sk->sk_rmem_alloc);

	/* Everything queued so far is the reader's now. */
	skb_queue_splice_tail_init(sk_queue, &up->reader_queue);

	if (!rx_queue_lock_held)
		spin_unlock(&sk_queue->lock);
}

void udp_skb_destructor(struct sock *sk, struct sk_buff *skb)
{
	udp_rmem_release(sk, udp_skb_truesize(skb), 1, false);
}

int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *list = &sk->sk_receive_queue;
	unsigned int rmem, rcvbuf;
	spinlock_t *busy = nullptr;
	int size;

	rmem = atomic_read(&sk->sk_rmem_alloc);
	rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	size = skb->truesize;

	/* One packet past the limit is let in while the queue is at or below
	 * it, so a small buffer still takes a large datagram. */
	if (rmem + (unsigned int)size > rcvbuf) {
		if (rcvbuf > INT_MAX >> 1)
			goto drop;
		if (rmem > rcvbuf)
			goto drop;
	}

	/* Under pressure producers take turns and packets are compacted. */
	if (rmem > (rcvbuf >> 1)) {
		skb_condense(skb);
		size = skb->truesize;
		busy = busylock_acquire(sk);
	}

	udp_set_dev_scratch(skb);
	atomic_add(size, &sk->sk_rmem_alloc);

	spin_lock(&list->lock);
	if (size > sk->sk_forward_alloc) {
		int delta = size - sk->sk_forward_alloc;

		if (!__sk_mem_raise_allocated(sk, delta, sk_mem_pages(delta), SK_MEM_RECV)) {
			spin_unlock(&list->lock);
			atomic_sub(skb->truesize, &sk->sk_rmem_alloc);
			atomic_inc(&sk->sk_drops);
			busylock_release(busy);
			return -ENOBUFS;
		}
		sk_forward_alloc_add(sk, sk_mem_pages(delta) << PAGE_SHIFT);
	}
	sk_forward_alloc_add(sk, -size);

	/* The drop count readers see with SO_RXQ_OVFL. */
	SOCK_SKB_CB(skb)->dropcount = sock_flag(sk, SOCK_RXQ_OVFL) ? atomic_read(&sk->sk_drops) : 0;
	__skb_queue_tail(list, skb);
	spin_unlock(&list->lock);

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);

	busylock_release(busy);
	return 0;

drop:
	atomic_inc(&sk->sk_drops);
	return -ENOMEM;
}

void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len)
{
	if (unlikely(READ_ONCE(udp_sk(sk)->peeking_with_offset)))
		sk_peek_offset_bwd(sk, len);

	if (!skb_unref(skb))
		return;
	if (udp_skb_has_head_state(skb))
		skb_release_head_state(skb);
	__consume_stateless_skb(skb);
}

bool udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;

	if (!dst_hold_safe(dst))
		return false;
	old = (struct dst_entry *)xchg((void **)&sk->sk_rx_dst, (void *)dst);
	dst_release(old);
	return old != dst;
}

int __udp_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb, bool ipv4)
{
	enum skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct udp_sock *up = udp_sk(sk);
	int is_udplite = udp_is_udplite(sk);
	const bool encap = ipv4 ? static_branch_unlikely(&udp_encap_needed_key)
				: static_branch_unlikely(&udpv6_encap_needed_key);
	int rc;

	if (!udp_xfrm_policy_ok(sk, skb)) {
		drop_reason = SKB_DROP_REASON_XFRM_POLICY;
		goto drop;
	}
	udp_nf_reset_ct(skb);

	if (encap && READ_ONCE(up->encap_type)) {
		int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);

		if (encap_rcv) {
			int ret;

			if (udp_checksum_complete(skb))
				goto csum_error;
			ret = encap_rcv(sk, skb);
			if (ret <= 0) {
				__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite, ipv4);
				return -ret;
			}
		}
	}

	if (udp_test_bit(UDPLITE_RECV_CC, sk) && UDP_SKB_CB(skb)->partial_cov) {
		u16 pcrlen = READ_ONCE(up->pcrlen);

		if (pcrlen == 0) {
			if (net_ratelimit())
				pr_debug("%s: partial coverage %d while full coverage %d requested\n",
					 ipv4 ? "UDP: UDPLite" : "UDPLITE6", UDP_SKB_CB(skb)->cscov, skb->len);
			goto drop;
		}
		if (UDP_SKB_CB(skb)->cscov < pcrlen) {
			if (net_ratelimit())
				pr_debug("%s: coverage %d too small, need min %d\n", ipv4 ? "UDP: UDPLite" : "UDPLITE6",
					 UDP_SKB_CB(skb)->cscov, pcrlen);
			goto drop;
		}
	}

	if (rcu_access_pointer(sk->sk_filter) && udp_checksum_complete(skb))
		goto csum_error;
	if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr))) {
		drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
		goto drop;
	}

	udp_csum_pull_header(skb);
	if (ipv4)
		ipv4_pktinfo_prepare(sk, skb, true);
	else
		skb_dst_drop(skb);

	if (ipv4 ? inet_sk(sk)->inet_daddr != 0 : !inet_v6_addr_any(sk->sk_v6_daddr)) {
		if (skb->hash && READ_ONCE(sk->sk_rxhash) != skb->hash)
			WRITE_ONCE(sk->sk_rxhash, skb->hash);
		if (READ_ONCE(sk->sk_napi_id) != skb->napi_id)
			WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		if (READ_ONCE(sk->sk_incoming_cpu) != raw_smp_processor_id())
			WRITE_ONCE(sk->sk_incoming_cpu, raw_smp_processor_id());
	} else if (!READ_ONCE(sk->sk_napi_id)) {
		WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
	}

	rc = __udp_enqueue_schedule_skb(sk, skb);
	if (rc < 0) {
		if (rc == -ENOMEM) {
			__UDPX_INC_STATS(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite, ipv4);
			drop_reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
		} else {
			__UDPX_INC_STATS(sock_net(sk), UDP_MIB_MEMERRORS, is_udplite, ipv4);
			drop_reason = SKB_DROP_REASON_PROTO_MEM;
		}
		__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite, ipv4);
		trace_udp_fail_queue_rcv_skb(rc, sk, skb);
		sk_skb_reason_drop(sk, skb, drop_reason);
		return -1;
	}
	return 0;

csum_error:
	drop_reason = SKB_DROP_REASON_UDP_CSUM;
	__UDPX_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite, ipv4);
drop:
	__UDPX_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite, ipv4);
	atomic_inc(&sk->sk_drops);
	sk_skb_reason_drop(sk, skb, drop_reason);
	return -1;
}

int udp_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb) { return __udp_queue_rcv_one_skb(sk, skb, true); }

int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, bool ipv4)
{
	struct sk_buff *next, *segs;
	int ret;

	if (likely(!udp_unexpected_gso(sk, skb)))
		return __udp_queue_rcv_one_skb(sk, skb, ipv4);

	segs = udp_rcv_segment(sk, skb, ipv4);
	skb_list_walk_safe(segs, skb, next)
	{
		skb_mark_not_on_list(skb);
		__skb_pull(skb, skb_transport_offset(skb));
		UDP_SKB_CB(skb)->cscov = skb->len;
		if (skb->ip_summed == CHECKSUM_NONE && !skb->csum_valid)
			skb->csum_valid = 1;
		ret = __udp_queue_rcv_one_skb(sk, skb, ipv4);
		if (ret > 0 && ipv4)
			ip_protocol_deliver_rcu(dev_net(skb->dev), skb, ret);
		else if (ret > 0)
			ip6_protocol_deliver_rcu(dev_net(skb->dev), skb, ret, true);
	}
	return 0;
}

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb) { return __udp_queue_rcv_skb(sk, skb, true); }

int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb, struct udphdr *uh)
{
	int ret;

	/* A socket that wants a full sum gets one made from the checksum
	 * already verified. */
	if (inet_sk(sk)->convert_csum && uh->check && !udp_is_udplite(sk) && skb->csum_valid &&
	    skb->ip_summed == CHECKSUM_NONE) {
		skb->csum = ~udp_pseudo_sum(skb, IPPROTO_UDP);
		skb->ip_summed = CHECKSUM_COMPLETE;
	}
	ret = udp_queue_rcv_skb(sk, skb);
	return ret > 0 ? -ret : 0;
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	enum skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(skb->dev);
	bool refcounted, prefetched;
	unsigned short ulen;
	struct udphdr *uh;
	__be32 saddr, daddr;
	struct sock *sk;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;

	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;

	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(*uh) || pskb_trim_rcsum(skb, ulen))
			goto short_packet;
		uh = udp_hdr(skb);
	}

	if (__udp_csum_init(skb, uh, proto, udp_pseudo_sum(skb, proto), "UDP: "))
		goto csum_error;

	sk = udp_steal_sock(skb, &refcounted, &prefetched);
	if (sk) {
		if (prefetched && (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) && sk->sk_reuseport) {
			/* A group member found ahead of time stands for its
			 * group: the flow picks the member. */
			u32 hash = udp_ehashfn(net, daddr, ntohs(uh->dest), saddr, uh->source);
			struct sock *choice = reuseport_select_sock(sk, hash, skb, sizeof(struct udphdr));

			if (IS_ERR(choice)) {
				if (refcounted)
					sock_put(sk);
				sk = nullptr;
				goto no_sk;
			}
			if (choice && choice != sk) {
				if (refcounted)
					sock_put(sk);
				refcounted = false;
				sk = choice;
			}
		}
		struct dst_entry *dst = skb_dst(skb);
		int ret;

		if (unlikely(rcu_dereference(sk->sk_rx_dst) != dst))
			udp_sk_rx_dst_set(sk, dst);
		ret = udp_unicast_rcv_skb(sk, skb, uh);
		if (refcounted)
			sock_put(sk);
		return ret;
	}
no_sk:
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable, proto);

	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, inet_iif(skb), inet_sdif(skb),
			       udptable, skb);
	if (sk)
		return udp_unicast_rcv_skb(sk, skb, uh);

	if (!udp_xfrm_policy_ok(nullptr, skb))
		goto drop;
	udp_nf_reset_ct(skb);

	/* A datagram with a bad checksum gets no answer. */
	if (udp_checksum_complete(skb))
		goto csum_error;

	drop_reason = SKB_DROP_REASON_NO_SOCKET;
	__UDP_INC_STATS(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
	sk_skb_reason_drop(nullptr, skb, drop_reason);
	return 0;

short_packet:
	drop_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
	if (net_ratelimit())
		pr_debug("UDP: UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", proto == IPPROTO_UDPLITE ? "Lite" : "",
			 &saddr, ntohs(uh->source), ulen, skb->len, &daddr, ntohs(uh->dest));
	goto drop;

csum_error:
	drop_reason = SKB_DROP_REASON_UDP_CSUM;
	if (net_ratelimit())
		pr_debug("UDP: UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n",
			 proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
	__UDP_INC_STATS(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
	__UDP_INC_STATS(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	sk_skb_reason_drop(nullptr, skb, drop_reason);
	return 0;
}

int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, dev_net(skb->dev)->ipv4.udp_table, IPPROTO_UDP); }

} // extern "C"
