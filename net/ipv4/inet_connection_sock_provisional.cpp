/* Until connection-socket teardown: the only connection sockets destroyed
 * here are ones the established hash refused, which own nothing but their
 * transport state, their port and their memory; the full teardown (timers,
 * queues, the cached route) replaces this. */
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>

extern "C" void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(!sk_unhashed(sk));

	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	this_cpu_dec(*sk->sk_prot->orphan_count);
	sock_put(sk);
}
