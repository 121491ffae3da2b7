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

/* Until TCP's output path: the segment size is the cached one, since no
 * segment is ever built. */
extern "C" unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)pmtu;
	return tcp_sk(sk)->mss_cache;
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

/* Until TCP's socket calls: a send shutdown asked for before the
 * handshake ended sends the FIN once the connection is established; the
 * state moves as a close would move it. */
extern "C" __weak void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_SENT) |
				   TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_CLOSE_WAIT))) {
		tcp_set_state(sk, sk->sk_state == TCP_CLOSE_WAIT ? TCP_LAST_ACK : TCP_FIN_WAIT1);
		tcp_send_fin(sk);
	}
}
