/* Until TCP: no buffer is ever charged through TCP's transmit destructor;
 * it exists so that the buffer code can recognise it. */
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
