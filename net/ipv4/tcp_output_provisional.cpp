/* Until TCP: no buffer is ever charged through TCP's transmit destructor;
 * it exists so that the buffer code can recognise it. */
#include <korvu/net_namespace.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

extern "C" {

void tcp_wfree(struct sk_buff *skb) { sock_wfree(skb); }

} // extern "C"

/* Until TCP's transmit timers: with nothing ever sent no timer needs
 * arming. Weak, so the transmit side's own version takes over when linked
 * beside. */
extern "C" {

__weak void tcp_rearm_rto(struct sock *sk) { (void)sk; }

} // extern "C"

/* Until TCP's transmit side: no segment can be built, so an ACK decided
 * here goes nowhere. */
extern "C" {

__weak void tcp_send_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending = 0; }

__weak void tcp_send_delayed_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_TIMER; }

} // extern "C"

/* Until TCP's transmit side: it owns the initial window choice. The
 * window is the space in whole segments, within the clamp and the
 * route's initial window, at most 65535; the scale is the smallest that
 * lets the field cover the space (or the largest receive buffer); the
 * clamp ends at what that scale can offer. */
extern "C" void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
					  int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
	u32 clamp = *window_clamp ? *window_clamp : 65535U << 14;
	u32 avail = space < 0 ? 0 : (u32)space;

	avail = min(avail, clamp);
	if (mss && avail > mss)
		avail -= avail % mss;
	u32 max_field = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_workaround_signed_windows) ? 32767U : 65535U;
	*rcv_wnd = min(avail, max_field);
	if (init_rcv_wnd && mss)
		*rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);

	u8 scale = 0;
	if (wscale_ok) {
		u32 want = max(avail, (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
		want = min(want, clamp);
		while (scale < 14 && (want >> scale) > 65535U)
			scale++;
	}
	*rcv_wscale = scale;
	*window_clamp = min(65535U << scale, clamp);
}

/* Until TCP's retransmission side: memory charged without fail is the
 * forward allocation raised to cover the size in whole pages and counted
 * in the protocol's usage. Weak, so the transmit side's own version takes
 * over. */
extern "C" __weak void sk_forced_mem_schedule(struct sock *sk, int size)
{
	const int delta = size - sk->sk_forward_alloc;

	if (delta <= 0)
		return;
	const int amt = sk_mem_pages(delta);
	sk_forward_alloc_add(sk, amt << SK_MEM_QUANTUM_SHIFT);
	if (sk_has_account(sk))
		sk_memory_allocated_add(sk, amt);
}
