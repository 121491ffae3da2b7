/* The sender's segment size and path-MTU probing. mss_cache follows the
 * path MTU less the network, extension and TCP headers, bounded by the
 * peer's MSS and half the largest window it offered. Probing searches
 * between an MTU known to work (search_low) and the largest possible one
 * (search_high) by sending one larger segment built from the head of the
 * write queue; the ACK and loss code judge the probe. The caller owns
 * the socket. */
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* The smallest IPv4 header, for sockets not yet bound to a family. */
constexpr int TCP_DEFAULT_NET_HEADER = 20;
/* A probe is built of page fragments only. */
constexpr int TCP_PROBE_MAX_FRAGS = MAX_SKB_FRAGS;

int net_header_len(const struct sock *sk)
{
	const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;

	return af ? af->net_header_len : TCP_DEFAULT_NET_HEADER;
}

int mtu_to_mss_raw(const struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int mss_now = pmtu - net_header_len(sk) - (int)sizeof(struct tcphdr);

	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= inet_csk(sk)->icsk_ext_hdr_len;
	mss_now = max(mss_now, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss));
	return mss_now;
}

int mtup_search_high(const struct sock *sk)
{
	return tcp_sk(sk)->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + net_header_len(sk);
}

/* The probe is built only when its bytes can be taken from the queue:
 * no transmit time stamp may be lost, no buffer may refuse merging. */
bool can_coalesce_send_queue_head(struct sock *sk, int len)
{
	struct sk_buff *skb = tcp_send_head(sk);
	struct sk_buff *next;

	skb_queue_walk_from_safe(&sk->sk_write_queue, skb, next)
	{
		if (len <= (int)skb->len)
			break;
		if (unlikely(TCP_SKB_CB(skb)->eor) || (skb_shinfo(skb)->tx_flags & SKBTX_ANY_TSTAMP) ||
		    !tcp_skb_can_collapse(skb, next))
			return false;
		len -= (int)skb->len;
	}
	return true;
}

/* References the page fragments of the queued buffers covering len
 * bytes; adjacent pieces of one page become one fragment. */
int clone_payload(struct sk_buff *to, struct sk_buff *from, int probe_size)
{
	skb_frag_t *lastfrag = nullptr, *fragto = skb_shinfo(to)->frags;
	int i, todo, len = 0, nr_frags = 0;
	const struct skb_shared_info *shinfo;

	if (unlikely(!skb_frags_readable(from)))
		return -EINVAL;
	for (; from && len < probe_size; from = from->next) {
		if (skb_headlen(from))
			return -EINVAL;
		shinfo = skb_shinfo(from);
		for (i = 0; i < shinfo->nr_frags; i++) {
			const skb_frag_t *fragfrom = &shinfo->frags[i];
			if (len >= probe_size)
				goto commit;
			todo = min((int)skb_frag_size(fragfrom), probe_size - len);
			len += todo;
			if (lastfrag && skb_frag_page(fragfrom) == skb_frag_page(lastfrag) &&
			    skb_frag_off(fragfrom) == skb_frag_off(lastfrag) + skb_frag_size(lastfrag)) {
				skb_frag_size_add(lastfrag, todo);
				continue;
			}
			if (unlikely(nr_frags == TCP_PROBE_MAX_FRAGS))
				return -E2BIG;
			fragto->netmem = fragfrom->netmem;
			fragto->offset = fragfrom->offset;
			skb_frag_size_set(fragto, todo);
			nr_frags++;
			lastfrag = fragto++;
		}
		if (from->next == (struct sk_buff *)&from->sk->sk_write_queue)
			break;
	}
commit:
	WARN_ON_ONCE(len != probe_size);
	for (i = 0; i < nr_frags; i++)
		get_page(skb_frag_page(&skb_shinfo(to)->frags[i]));
	skb_shinfo(to)->nr_frags = (u8)nr_frags;
	to->truesize += (unsigned int)probe_size;
	to->len += (unsigned int)probe_size;
	to->data_len += (unsigned int)probe_size;
	to->nohdr = 1;
	return 0;
}

} // namespace

extern "C" {

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	/* Options every segment carries (time stamps) come off too. */
	return mtu_to_mss_raw(sk, pmtu) - (tcp_sk(sk)->tcp_header_len - (int)sizeof(struct tcphdr));
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	return mss + tcp_sk(sk)->tcp_header_len + inet_csk(sk)->icsk_ext_hdr_len + net_header_len(sk);
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;

	int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
	/* Never more than half the largest window the peer offered: a
	 * small-window peer must still see two segments in flight. */
	const int cutoff = tp->max_window > TCP_MSS_DEFAULT ? (int)(tp->max_window >> 1) : (int)tp->max_window;
	if (cutoff && mss_now > cutoff)
		mss_now = max(cutoff, 68 - (int)tp->tcp_header_len);

	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled)
		mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}

void tcp_mtup_init(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct net *net = sock_net(sk);

	icsk->icsk_mtup.enabled = READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing) > 1;
	icsk->icsk_mtup.search_high = mtup_search_high(sk);
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, READ_ONCE(net->ipv4.sysctl_tcp_base_mss));
	icsk->icsk_mtup.probe_size = 0;
	if (icsk->icsk_mtup.enabled)
		icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
}

} // extern "C"

int tcp_mtu_probe(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const struct net *net = sock_net(sk);

	if (likely(!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
		   tcp_snd_cwnd(tp) < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack))
		return -1;

	const int mss_now = (int)tcp_current_mss(sk);
	const int probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
	const int size_needed = probe_size + ((int)tp->reordering + 1) * (int)tp->mss_cache;
	const int interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;

	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) ||
	    interval < READ_ONCE(net->ipv4.sysctl_tcp_probe_threshold)) {
		/* The search is done; after a while it starts again, in case
		 * the path changed. */
		const u32 delta = (u32)jiffies - icsk->icsk_mtup.probe_timestamp;
		if (delta >= READ_ONCE(net->ipv4.sysctl_tcp_probe_interval) * HZ) {
			icsk->icsk_mtup.probe_size = 0;
			icsk->icsk_mtup.search_high = mtup_search_high(sk);
			icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss_now);
			icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
		}
		return -1;
	}

	if (tp->write_seq - tp->snd_nxt < (u32)size_needed)
		return -1;
	if (tp->snd_wnd < (u32)size_needed)
		return -1;
	if (after(tp->snd_nxt + (u32)size_needed, tcp_wnd_end_seq(tp)))
		return 0;
	if (tcp_packets_in_flight(tp) + 2 > tcp_snd_cwnd(tp)) {
		if (!tcp_packets_in_flight(tp))
			return -1;
		return 0;
	}
	if (!can_coalesce_send_queue_head(sk, probe_size))
		return -1;

	struct sk_buff *nskb = tcp_stream_alloc_skb(sk, 0, GFP_ATOMIC, false);
	if (!nskb)
		return -1;
	/* The probe holds its bytes beside the buffers it takes them from
	 * until they are released below. */
	if (!sk_wmem_schedule(sk, (int)nskb->truesize + probe_size)) {
		memset(&nskb->tcp_tsorted_anchor, 0, sizeof(nskb->tcp_tsorted_anchor));
		__kfree_skb(nskb);
		return -1;
	}
	sk_mem_charge(sk, (int)nskb->truesize);
	sk_wmem_queued_add(sk, (int)nskb->truesize);

	struct sk_buff *skb = tcp_send_head(sk);
	if (clone_payload(nskb, skb, probe_size)) {
		sk_mem_uncharge(sk, (int)nskb->truesize);
		sk_wmem_queued_add(sk, -(int)nskb->truesize);
		memset(&nskb->tcp_tsorted_anchor, 0, sizeof(nskb->tcp_tsorted_anchor));
		kfree_skb(nskb);
		return -1;
	}
	sk_wmem_queued_add(sk, probe_size);
	sk_mem_charge(sk, probe_size);

	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
	TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
	nskb->decrypted = skb->decrypted;
	__skb_queue_before(&sk->sk_write_queue, skb, nskb);
	if (tp->highest_sack == skb)
		tp->highest_sack = nskb;

	/* Take the bytes off the queued buffers the probe now carries. */
	int len = 0;
	struct sk_buff *next;
	skb_queue_walk_from_safe(&sk->sk_write_queue, skb, next)
	{
		const int copy = min((int)skb->len, probe_size - len);

		if ((int)skb->len <= copy) {
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
			TCP_SKB_CB(nskb)->eor = TCP_SKB_CB(skb)->eor;
			tcp_skb_collapse_tstamp(nskb, skb);
			__skb_unlink(skb, &sk->sk_write_queue);
			memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
			sk_wmem_queued_add(sk, -(int)skb->truesize);
			sk_mem_uncharge(sk, (int)skb->truesize);
			__kfree_skb(skb);
		} else {
			TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
			__pskb_trim_head(skb, copy);
			tcp_set_skb_tso_segs(skb, (unsigned int)mss_now);
			TCP_SKB_CB(skb)->seq += (u32)copy;
		}
		len += copy;
		if (len >= probe_size)
			break;
	}
	tcp_set_skb_tso_segs(nskb, nskb->len);

	/* One segment less of window for the probe: it is the larger one. */
	if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) - 1);
		tcp_event_new_data_sent(sk, nskb);
		icsk->icsk_mtup.probe_size = (u32)tcp_mss_to_mtu(sk, (int)nskb->len);
		tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
		tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
		return 1;
	}
	return -1;
}
