/* Until TCP's sequence tree, SACK scoreboard and retransmission timer
 * rules: the sequence-tree insertion, the SACK shift of buffers with the
 * move of their time stamps, and the re-arming of the retransmission
 * timer are whole, kept here until their owners' files take them. */
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>

extern "C" {

void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		parent = *p;
		struct sk_buff *skb1 = rb_entry(parent, struct sk_buff, rbnode);
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb1)->seq))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

int tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen)
{
	/* Segment counts and GSO lengths are 16 bits. */
	if (unlikely(to->len + shiftlen >= 65536 * TCP_MIN_SND_MSS))
		return 0;
	if (unlikely(tcp_skb_pcount(to) + pcount > 65535))
		return 0;
	return skb_shift(to, from, shiftlen);
}

void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb)
{
	const struct skb_shared_info *next = skb_shinfo(next_skb);

	if (unlikely((next->tx_flags & SKBTX_ANY_TSTAMP) || TCP_SKB_CB(next_skb)->txstamp_ack)) {
		skb_shinfo(skb)->tx_flags |= next->tx_flags & SKBTX_ANY_TSTAMP;
		skb_shinfo(skb)->tskey = next->tskey;
		TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
	}
}

void tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	/* The timer serves the SYN-ACK of a passive fast open. */
	if (rcu_access_pointer(tp->fastopen_rsk))
		return;
	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	unsigned long rto = icsk->icsk_rto;
	if (icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		/* What is left of the head's own time-out. */
		struct sk_buff *head = tcp_rtx_queue_head(sk);
		if (head) {
			const s64 delta_us = (s64)(head->skb_mstamp_ns / NSEC_PER_USEC) +
					     (s64)jiffies_to_usecs(icsk->icsk_rto) - (s64)tp->tcp_mstamp;
			rto = usecs_to_jiffies((unsigned int)max(delta_us, (s64)1));
		}
	}
	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		rto += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

} // extern "C"
