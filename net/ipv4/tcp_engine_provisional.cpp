/* Until TCP's engine (state machine, time-wait hand-over and option side
 * effects): what closing and the socket options call of it. State
 * changes, the write-queue purge, the time-wait hand-over and the
 * per-socket settings are whole. Weak, so each owner's own version takes
 * over when linked beside. */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

extern "C" {

/* Nothing is mapped: without received page fragments the whole length
 * is left to an ordinary read. */
__weak int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_receive *zc,
				struct scm_timestamping_internal *tss)
{
	(void)tss;
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	zc->recv_skip_hint = zc->length;
	zc->length = 0;
	zc->inq = 0;
	return 0;
}

} // extern "C"

/* Until TCP's timer dispatch: a SYN-ACK time-out is only counted. */
extern "C" {

__weak void tcp_syn_ack_timeout(const struct request_sock *req)
{
	__NET_INC_STATS(sock_net(req->rsk_listener), KORVU_MIB_TCPTIMEOUTS);
}

} // extern "C"

/* Until TCP's keep-alive timer dispatch: keep-alive arms and stops the
 * timer. */
extern "C" {

__weak void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN)) {
		const struct tcp_sock *tp = tcp_sk(sk);
		u32 when = tp->keepalive_time ? tp->keepalive_time
					      : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(sk, when);
	} else if (!val) {
		inet_csk_delete_keepalive_timer(sk);
	}
}

} // extern "C"
