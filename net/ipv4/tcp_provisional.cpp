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

/* Until TCP over IPv4: its request operations send SYN-ACKs, ACKs and
 * resets for requests and its protocol registration makes their cache;
 * until then a request can be made, queued and freed, and the cache is
 * made when the family starts. */
namespace {

void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	kfree(rcu_dereference_protected(inet_rsk(req)->ireq_opt, true));
}

} // namespace

struct request_sock_ops tcp_request_sock_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.destructor = tcp_v4_reqsk_destructor,
};

static int __init tcp_request_sock_cache_init(void)
{
	tcp_request_sock_ops.slab = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0,
						      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(tcp_request_sock_cache_init);

/* Until TCP's receive call: the receive buffer keeps the size it was
 * given; no auto-tuning follows the reader. Weak, so the owner's version
 * takes over when linked beside. */
extern "C" __weak void tcp_rcv_space_adjust(struct sock *sk) { (void)sk; }
