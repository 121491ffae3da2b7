/* TCP over IPv4: the door every segment comes through.
 *
 * tcp_v4_rcv runs in the receive softirq under RCU: it checks the header
 * and the checksum set-up, finds the socket (established, request,
 * time-wait or listening) and either processes the segment at once or
 * queues it on the backlog of a socket a task owns. tcp_v4_do_rcv is
 * also the backlog's receive operation, run by the owner on release.
 * Listeners are processed without their spin lock: everything a SYN
 * touches on a listener is its own lock-free or request-queue state.
 */
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/jump_label.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/rstreason.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <trace/events/tcp.h>
#include <uapi/korvu/in.h>

namespace {

constexpr unsigned int TCP_SHORT_CSUM_LEN = 76; // verified at once, as cheap as deferring

inline struct inet_skb_parm *tcp_cb_h4(struct sk_buff *skb)
{
	static_assert(sizeof(struct inet_skb_parm) <= sizeof(TCP_SKB_CB(skb)->header));
	return (struct inet_skb_parm *)TCP_SKB_CB(skb)->header;
}

/* The enslaved interface a segment came through under an L3 master. */
inline int tcp_v4_sdif(const struct sk_buff *skb)
{
	return (IPCB(skb)->flags & IPSKB_L3SLAVE) ? IPCB(skb)->iif : 0;
}


__wsum tcp_v4_pseudo(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	return csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
}

/* Checksum set-up: true on a segment that is already known bad. */
bool tcp_v4_csum_init(struct sk_buff *skb)
{
	skb->csum_valid = 0;
	if (skb_csum_unnecessary(skb)) {
		skb->csum_valid = 1;
		return false;
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (!csum_fold(csum_add(skb->csum, tcp_v4_pseudo(skb)))) {
			skb->csum_valid = 1;
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			return false;
		}
		/* A device's sum that does not fold is checked again in
		 * software before anything believes it. */
		skb->ip_summed = CHECKSUM_NONE;
	}
	skb->csum = tcp_v4_pseudo(skb);
	if (skb->len <= TCP_SHORT_CSUM_LEN) {
		if (__skb_checksum_complete(skb))
			return true;
		skb->csum_valid = 1;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return false;
}

inline bool tcp_v4_csum_bad(struct sk_buff *skb)
{
	return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

void tcp_v4_csum_error(struct net *net, struct sk_buff *skb)
{
	trace_tcp_bad_csum(skb);
	TCP_INC_STATS(net, TCP_MIB_CSUMERRORS);
	TCP_INC_STATS(net, TCP_MIB_INERRS);
}

/* A segment that failed its checks: a reason of 0 is reported as
 * "not specified". */
void tcp_v4_discard(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (!reason)
		reason = SKB_DROP_REASON_NOT_SPECIFIED;
	sk_skb_reason_drop(sk, skb, reason);
}

/* The reference a lookup took, if it took one. */
inline void tcp_v4_put(struct sock *sk, bool refcounted)
{
	if (refcounted)
		sock_put(sk);
}

/* The time-wait ACK: the connection's last state, the window as the peer
 * last saw it, the time stamps when the peer used them. */
void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
	u32 tsval = tcp_clock_ts(tw->tw_usec_ts);

	tcp_v4_send_ack(sk, skb, tw->__tw_common.skc_tw_snd_nxt, tw->__tw_common.skc_tw_rcv_nxt,
			tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale, tsval + tcptw->tw_ts_offset, tcptw->tw_ts_recent,
			tw->tw_bound_dev_if, nullptr, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos,
			tw->tw_txhash);
}

/* The socket the packet already carries, from early demultiplexing or a
 * classifier; *refcounted says whether the caller now owns a reference. */
struct sock *tcp_v4_prefetched(struct sk_buff *skb, const struct tcphdr *th, bool *refcounted)
{
	struct sock *sk = skb->sk;

	if (!sk)
		return nullptr;
	/* A listener freed under RCU was lent without a reference. */
	*refcounted = !(sk_fullsock(sk) && sock_flag(sk, SOCK_RCU_FREE));
	skb->destructor = nullptr;
	skb->sk = nullptr;
	if (sk->sk_state == TCP_NEW_SYN_RECV && inet_reqsk(sk)->syncookie) {
		struct request_sock *req = inet_reqsk(sk);

		/* A cookie's request stands for its listener. */
		sk = req->rsk_listener;
		req->rsk_listener = nullptr;
		*refcounted = false;
		return sk;
	}
	if (sk->sk_state == TCP_LISTEN && sk->sk_reuseport) {
		const struct iphdr *iph = ip_hdr(skb);
		struct sock *nsk = inet_lookup_reuseport(sock_net(sk), sk, skb, (int)(th->doff * 4U), iph->saddr,
							 th->source, iph->daddr, ntohs(th->dest), inet_ehashfn);
		if (IS_ERR(nsk))
			return nsk;
		if (nsk && nsk != sk) {
			*refcounted = false;
			return nsk;
		}
	}
	return sk;
}

/* Established first, then listening; established hits are counted. */
struct sock *tcp_v4_lookup(struct net *net, struct sk_buff *skb, const struct tcphdr *th, bool *refcounted)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row->hashinfo;
	int dif = inet_iif(skb), sdif = tcp_v4_sdif(skb);
	struct sock *sk;

	sk = tcp_v4_prefetched(skb, th, refcounted);
	if (sk)
		return sk;
	sk = __inet_lookup_established(net, hinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest), dif, sdif);
	if (sk) {
		*refcounted = true;
		return sk;
	}
	*refcounted = false;
	return __inet_lookup_listener(net, hinfo, skb, (int)(th->doff * 4U), iph->saddr, th->source, iph->daddr,
				      ntohs(th->dest), dif, sdif);
}

/* The reset a child's or socket's processing asked for, from it. */
inline void tcp_v4_reset_from(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	tcp_v4_send_reset(sk, skb, sk_rst_reason_from_drop(reason));
}

} // namespace

extern "C" {

enum sk_rst_reason sk_rst_reason_from_drop(enum skb_drop_reason reason)
{
	switch (reason) {
	case SKB_DROP_REASON_NO_SOCKET:
		return SK_RST_REASON_NO_SOCKET;
	case SKB_DROP_REASON_TCP_INVALID_ACK_SEQUENCE:
		return SK_RST_REASON_TCP_INVALID_ACK_SEQUENCE;
	case SKB_DROP_REASON_TCP_RFC7323_PAWS:
		return SK_RST_REASON_TCP_RFC7323_PAWS;
	case SKB_DROP_REASON_TCP_TOO_OLD_ACK:
		return SK_RST_REASON_TCP_TOO_OLD_ACK;
	case SKB_DROP_REASON_TCP_ACK_UNSENT_DATA:
		return SK_RST_REASON_TCP_ACK_UNSENT_DATA;
	case SKB_DROP_REASON_TCP_FLAGS:
		return SK_RST_REASON_TCP_FLAGS;
	case SKB_DROP_REASON_TCP_OLD_ACK:
		return SK_RST_REASON_TCP_OLD_ACK;
	case SKB_DROP_REASON_TCP_ABORT_ON_DATA:
		return SK_RST_REASON_TCP_ABORT_ON_DATA;
	default:
		return SK_RST_REASON_NOT_SPECIFIED;
	}
}

void tcp_v4_fill_cb(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *th)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	/* The IP layer's block sits where TCP's fields go: moved, not copied,
	 * since the two overlap. */
	memmove(tcp_cb_h4(skb), IPCB(skb), sizeof(struct inet_skb_parm));
	barrier();
	cb->seq = ntohl(th->seq);
	cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4U;
	cb->ack_seq = ntohl(th->ack_seq);
	cb->tcp_flags = tcp_flag_byte(th);
	cb->ip_dsfield = iph->tos;
	cb->sacked = 0;
	cb->has_rxtstamp = skb->tstamp || skb_hwtstamps(skb)->hwtstamp;
}

void tcp_v4_restore_cb(struct sk_buff *skb)
{
	memmove(IPCB(skb), tcp_cb_h4(skb), sizeof(struct inet_skb_parm));
}

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	if (sk->sk_state == TCP_ESTABLISHED) {
		struct dst_entry *dst = rcu_dereference_protected(sk->sk_rx_dst, true);

		sk->sk_rxhash = skb->hash;
		WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		if (skb_rx_queue_recorded(skb))
			WRITE_ONCE(sk->sk_rx_queue_mapping, skb_get_rx_queue(skb));
		if (dst && (sk->sk_rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, 0))) {
			RCU_INIT_POINTER(sk->sk_rx_dst, nullptr);
			dst_release(dst);
		}
		tcp_rcv_established(sk, skb);
		return 0;
	}

	if (tcp_v4_csum_bad(skb)) {
		tcp_v4_csum_error(sock_net(sk), skb);
		sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_TCP_CSUM);
		return 0;
	}

	if (sk->sk_state == TCP_LISTEN) {
		if (!tcp_hdr(skb)->syn) {
			struct sock *nsk = cookie_v4_check(sk, skb);

			if (!nsk)
				return 0; // the cookie check freed it
			if (nsk != sk) {
				reason = (enum skb_drop_reason)tcp_child_process(sk, nsk, skb);
				if (reason) {
					tcp_v4_reset_from(nsk, skb, reason);
					sk_skb_reason_drop(sk, skb, reason);
				}
				return 0;
			}
		}
	} else {
		sk->sk_rxhash = skb->hash;
	}

	reason = (enum skb_drop_reason)tcp_rcv_state_process(sk, skb);
	if (reason) {
		tcp_v4_reset_from(sk, skb, reason);
		sk_skb_reason_drop(sk, skb, reason);
	}
	return 0;
}

int tcp_v4_early_demux(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	if (skb->pkt_type != PACKET_HOST)
		return 0;
	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
		return 0;
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		return 0;

	struct sock *sk = __inet_lookup_established(net, net->ipv4.tcp_death_row->hashinfo, iph->saddr,
						    th->source, iph->daddr, ntohs(th->dest), skb->skb_iif,
						    tcp_v4_sdif(skb));
	if (!sk)
		return 0;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	if (sk_fullsock(sk)) {
		struct dst_entry *dst = rcu_dereference(sk->sk_rx_dst);

		if (dst && dst->obsolete)
			dst = dst->ops->check(dst, 0);
		if (dst && sk->sk_rx_dst_ifindex == skb->skb_iif)
			skb_dst_set_noref(skb, dst);
	}
	return 0;
}

int tcp_v4_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	enum skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct iphdr *iph;
	const struct tcphdr *th;
	bool refcounted = false;
	struct sock *sk;

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;

	/* Counted before the checks: a bad segment was still received. */
	__TCP_INC_STATS(net, TCP_MIB_INSEGS);

	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard_it;
	th = (const struct tcphdr *)skb->data;
	if (th->doff < sizeof(struct tcphdr) / 4) {
		drop_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
		goto bad_packet;
	}
	if (!pskb_may_pull(skb, th->doff * 4U))
		goto discard_it;

	if (tcp_v4_csum_init(skb))
		goto csum_error;

	th = (const struct tcphdr *)skb->data;
	iph = ip_hdr(skb);
lookup:
	sk = tcp_v4_lookup(net, skb, th, &refcounted);
	if (IS_ERR(sk)) {
		sk = nullptr;
		goto no_tcp_socket;
	}
	if (!sk)
		goto no_tcp_socket;

process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		struct request_sock *req = inet_reqsk(sk);
		bool req_stolen = false;
		struct sock *nsk;

		sk = req->rsk_listener;
		/* Until MD5 and AO signatures and IPsec: no key or policy is
		 * ever configured, so nothing is refused here. */
		drop_reason = tcp_inbound_hash(sk, req, skb);
		if (drop_reason) {
			sk_drops_add(sk, skb);
			reqsk_put(req);
			goto discard_it;
		}
		if (tcp_v4_csum_bad(skb)) {
			reqsk_put(req);
			goto csum_error;
		}
		if (sk->sk_state != TCP_LISTEN) {
			nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
			if (!nsk) {
				inet_csk_reqsk_queue_drop_and_put(sk, req);
				goto lookup;
			}
			sk = nsk;
			/* The migrated-to listener is freed under RCU only; the
			 * reference keeps it across the request's processing. */
		} else {
			sock_hold(sk);
		}
		refcounted = true;
		nsk = nullptr;
		if (!tcp_filter(sk, skb)) {
			th = (const struct tcphdr *)skb->data;
			iph = ip_hdr(skb);
			tcp_v4_fill_cb(skb, iph, th);
			nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
		} else {
			drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
		}
		if (!nsk) {
			reqsk_put(req);
			if (req_stolen) {
				/* Another processor completed the handshake: the
				 * child is in the established hash now. */
				tcp_v4_restore_cb(skb);
				sock_put(sk);
				goto lookup;
			}
			goto discard_and_relse;
		}
		if (nsk == sk) {
			reqsk_put(req);
			tcp_v4_restore_cb(skb);
		} else {
			drop_reason = (enum skb_drop_reason)tcp_child_process(sk, nsk, skb);
			if (drop_reason) {
				tcp_v4_reset_from(nsk, skb, drop_reason);
				goto discard_and_relse;
			}
			sock_put(sk);
			return 0;
		}
	}

	if (static_branch_unlikely(&ip4_min_ttl)) {
		/* Read once: the option may change meanwhile. */
		if (unlikely(iph->ttl < READ_ONCE(inet_sk(sk)->min_ttl))) {
			__NET_INC_STATS(net, KORVU_MIB_TCPMINTTLDROP);
			drop_reason = SKB_DROP_REASON_TCP_MINTTL;
			goto discard_and_relse;
		}
	}

	drop_reason = tcp_inbound_hash(sk, nullptr, skb);
	if (drop_reason)
		goto discard_and_relse;

	/* Until connection tracking: no packet carries a tracking entry. */
	if (tcp_filter(sk, skb)) {
		drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
		goto discard_and_relse;
	}
	th = (const struct tcphdr *)skb->data;
	iph = ip_hdr(skb);
	tcp_v4_fill_cb(skb, iph, th);
	skb->dev = nullptr;

	if (sk->sk_state == TCP_LISTEN) {
		tcp_v4_do_rcv(sk, skb);
		goto put_and_return;
	}

	if (READ_ONCE(sk->sk_incoming_cpu) != (int)raw_smp_processor_id())
		WRITE_ONCE(sk->sk_incoming_cpu, (int)raw_smp_processor_id());
	bh_lock_sock_nested(sk);
	tcp_segs_in(tcp_sk(sk), skb);
	if (!sock_owned_by_user(sk)) {
		tcp_v4_do_rcv(sk, skb);
	} else if (tcp_add_backlog(sk, skb, &drop_reason)) {
		/* The backlog refused it and released the lock. */
		goto discard_and_relse;
	}
	bh_unlock_sock(sk);

put_and_return:
	tcp_v4_put(sk, refcounted);
	return 0;

no_tcp_socket:
	drop_reason = SKB_DROP_REASON_NO_SOCKET;
	tcp_v4_fill_cb(skb, iph, th);
	if (tcp_v4_csum_bad(skb))
		goto csum_error;
	tcp_v4_send_reset(nullptr, skb, SK_RST_REASON_NO_SOCKET);
	goto discard_it;

bad_packet:
	__TCP_INC_STATS(net, TCP_MIB_INERRS);
discard_it:
	tcp_v4_discard(nullptr, skb, drop_reason);
	return 0;

csum_error:
	drop_reason = SKB_DROP_REASON_TCP_CSUM;
	tcp_v4_csum_error(net, skb);
	goto discard_it;

discard_and_relse:
	sk_drops_add(sk, skb);
	tcp_v4_put(sk, refcounted);
	goto discard_it;

do_time_wait:
	tcp_v4_fill_cb(skb, iph, th);
	if (tcp_v4_csum_bad(skb)) {
		inet_twsk_put(inet_twsk(sk));
		goto csum_error;
	}
	{
		u32 isn = 0;

		switch (tcp_timewait_state_process(inet_twsk(sk), skb, th, &isn)) {
		case TCP_TW_SYN: {
			struct sock *sk2 = __inet_lookup_listener(net, net->ipv4.tcp_death_row->hashinfo, skb,
								  (int)(th->doff * 4U), iph->saddr, th->source,
								  iph->daddr, ntohs(th->dest), inet_iif(skb),
								  tcp_v4_sdif(skb));
			if (sk2) {
				inet_twsk_deschedule_put(inet_twsk(sk));
				sk = sk2;
				tcp_v4_restore_cb(skb);
				refcounted = false;
				__this_cpu_write(tcp_tw_isn, isn);
				goto process;
			}
			/* No listener any more: the time-wait socket answers. */
		}
			[[fallthrough]];
		case TCP_TW_ACK:
			tcp_v4_timewait_ack(sk, skb);
			inet_twsk_put(inet_twsk(sk));
			break;
		case TCP_TW_RST:
			tcp_v4_send_reset(sk, skb, SK_RST_REASON_TCP_TIMEWAIT_SOCKET);
			inet_twsk_deschedule_put(inet_twsk(sk));
			goto discard_it;
		case TCP_TW_SUCCESS:
			break;
		}
	}
	goto discard_it;
}

} // extern "C"
