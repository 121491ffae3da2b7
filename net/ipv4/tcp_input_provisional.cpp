/* Until TCP's send side (delivery-rate samples, loss probes, pacing,
 * head trimming and the congestion framework): no rate sample is taken,
 * no loss probe is ever scheduled, pacing stays off, and the congestion
 * state is set with the module told. */
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

extern "C" {

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs)
{
	(void)sk;
	(void)lost;
	(void)is_sack_reneg;
	rs->delivered = (s32)delivered;
}

void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs)
{
	(void)sk;
	(void)skb;
	(void)rs;
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	(void)ack;
	(void)flag;
	tcp_sk(sk)->tlp_high_seq = 0;
}

bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto)
{
	(void)sk;
	(void)advancing_rto;
	return false;
}

void tcp_update_pacing_rate(struct sock *sk) { (void)sk; }

/* Trims acknowledged bytes off a buffer's head, linear part first, then
 * its page fragments; the memory they held leaves the socket's queue. */
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	if (len > skb->len)
		return -ENOMEM;
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;
	const u32 head = min(len, skb_headlen(skb));
	if (head)
		__skb_pull(skb, head);
	if (len > head)
		__pskb_trim_head(skb, (int)(len - head));
	cb->seq += len;
	skb->truesize -= len;
	sk_wmem_queued_add(sk, -(int)len);
	if (!skb_zcopy_pure(skb))
		sk_mem_uncharge(sk, (int)len);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x1f;
}

} // extern "C"

/* Until TCP's engine half: the send buffer grows to twice the window of
 * full segments. */
extern "C" {

__weak void tcp_sndbuf_expand(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	/* A full segment's buffer costs about twice its payload. */
	u64 per_mss = 2ULL * max(tp->mss_cache, (u32)TCP_MSS_DEFAULT);
	u64 sndmem = 2ULL * max(tp->snd_cwnd, (u32)TCP_INIT_CWND) * per_mss;
	u64 cap = (u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[2]);

	if (sndmem > cap)
		sndmem = cap;
	if ((u64)sk->sk_sndbuf < sndmem)
		WRITE_ONCE(sk->sk_sndbuf, (int)sndmem);
}

} // extern "C"
