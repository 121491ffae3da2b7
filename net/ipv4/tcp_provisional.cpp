/* Until TCP: no TCP socket exists, so nothing reaches these; TCP's
 * connection socket holds the real sequence numbers. */
#include <korvu/dst.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/request_sock.h>
#include <korvu/tcp.h>

extern "C" {

u32 tcp_tskey_start(const struct sock *sk, bool next_seq)
{
	(void)sk;
	(void)next_seq;
	return 0;
}

} // extern "C"

/* Until TCP's receive path: the receive segment size is the largest
 * payload seen, at most the segment size this side advertises. */
extern "C" void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int len = skb->len;

	if (len > tcp_sk(sk)->advmss)
		len = tcp_sk(sk)->advmss;
	if (len > icsk->icsk_ack.rcv_mss)
		icsk->icsk_ack.rcv_mss = (u16)len;
}

/* Until MD5 and AO signature keys: no key is ever configured, so every
 * segment passes the signature checks. */
extern "C" enum skb_drop_reason tcp_inbound_hash(struct sock *sk, const struct request_sock *req,
						 const struct sk_buff *skb)
{
	(void)sk;
	(void)req;
	(void)skb;
	return (enum skb_drop_reason)0;
}

/* Until TCP's receive call: the receive buffer keeps the size it was
 * given; no auto-tuning follows the reader. Weak, so the owner's version
 * takes over when linked beside. */
extern "C" __weak void tcp_rcv_space_adjust(struct sock *sk) { (void)sk; }
