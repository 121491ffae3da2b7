/* What opening connections needs of TCP's transmit engine, in the
 * smallest forms that let a handshake run in the kernel. Weak, so the
 * owner's own version takes over once linked beside. */
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/rtnetlink.h>

/* Until TCP's transmit engine: the initial window choice and the
 * request's window as that engine makes them; send memory is granted
 * whole or not at all. */
extern "C" {

__weak void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener,
				  const struct dst_entry *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk_listener);
	int full_space = tcp_win_from_space(sk_listener, READ_ONCE(sk_listener->sk_rcvbuf));
	u32 mss = dst_metric(dst, RTAX_ADVMSS);
	u32 window_clamp;
	u8 rcv_wscale;

	if (!mss && dst->ops && dst->ops->default_advmss)
		mss = dst->ops->default_advmss(dst);
	mss = max(mss, (u32)TCP_MIN_ADVMSS);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	window_clamp = READ_ONCE(tp->window_clamp);
	if (!window_clamp)
		window_clamp = dst_metric(dst, RTAX_WINDOW);
	req->__req_common.skc_window_clamp = window_clamp;
	if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->__req_common.skc_window_clamp > (u32)full_space || req->__req_common.skc_window_clamp == 0))
		req->__req_common.skc_window_clamp = (u32)full_space;
	/* Until BPF control groups: the route's hint only. */
	u32 rcv_wnd = dst_metric(dst, RTAX_INITRWND);
	tcp_select_initial_window(sk_listener, full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
				  &req->__req_common.skc_rcv_wnd, &req->__req_common.skc_window_clamp,
				  ireq->wscale_ok, &rcv_wscale, rcv_wnd);
	ireq->rcv_wscale = rcv_wscale & 0xf;
}

} // extern "C"
