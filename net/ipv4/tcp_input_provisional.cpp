/* Until TCP's engine half (SACK tagging, RACK, delivery-rate samples,
 * loss probes, pacing, challenge ACKs, retransmission of marked segments
 * and head trimming): an acknowledgement is taken by its cumulative part
 * only, nothing is retransmitted from here, and no ACK is sent. */
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

extern "C" {

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state)
{
	(void)sk;
	(void)ack_skb;
	(void)prior_snd_una;
	(void)state;
	return 0;
}

/* Counts the challenge the budget allows; nothing goes out. */
void tcp_send_challenge_ack(struct sock *sk)
{
	if (tcp_challenge_ack_allowed(sock_net(sk)))
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPCHALLENGEACK);
}

u32 tcp_newly_delivered(struct sock *sk, u32 prior_delivered, int flag)
{
	(void)flag;
	return tcp_sk(sk)->delivered - prior_delivered;
}

void tcp_xmit_recovery(struct sock *sk, int rexmit)
{
	(void)sk;
	(void)rexmit;
}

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

void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
	(void)tp;
	(void)sacked;
	(void)end_seq;
	(void)xmit_time;
}

void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs)
{
	(void)sk;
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

/* Trims acknowledged bytes off a linear buffer's head; a paged one cannot
 * be trimmed here. */
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	if (skb_is_nonlinear(skb) || len > skb->len)
		return -ENOMEM;
	__skb_pull(skb, len);
	cb->seq += len;
	if (cb->tcp_gso_size)
		cb->tcp_gso_segs = (u16)max(1U, DIV_ROUND_UP(skb->len, (u32)cb->tcp_gso_size));
	sk_wmem_queued_add(sk, -(int)len);
	sk_mem_uncharge(sk, (int)len);
	return 0;
}

/* Until TCP loss recovery: every connection stays in the open state, so
 * duplicate ACKs and reordering change nothing. */
void tcp_fastretrans_alert(struct sock *sk, const u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit)
{
	(void)sk;
	(void)prior_snd_una;
	(void)num_dupack;
	(void)ack_flag;
	(void)rexmit;
}

} // extern "C"
