/* Until TCP's data reception and retransmission sides: a FIN carried in a
 * fast-open SYN only marks the socket done and wakes its owner, and
 * memory charged without fail raises the forward allocation to cover the
 * size in whole pages, counted in the protocol's usage. Weak, so the
 * owners' versions take over when linked beside. */
#include <korvu/sock.h>
#include <korvu/tcp.h>

extern "C" {

__weak void tcp_fin(struct sock *sk)
{
	sock_set_flag(sk, SOCK_DONE);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
}

__weak void sk_forced_mem_schedule(struct sock *sk, int size)
{
	const int delta = size - sk->sk_forward_alloc;

	if (delta <= 0)
		return;
	const int amt = sk_mem_pages(delta);
	sk_forward_alloc_add(sk, amt << SK_MEM_QUANTUM_SHIFT);
	if (sk_has_account(sk))
		sk_memory_allocated_add(sk, amt);
}

} // extern "C"
