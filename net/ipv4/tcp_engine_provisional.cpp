/* Until zero-copy receive: no page of the receive queue is ever mapped
 * into the reader, so the whole length is left to an ordinary read. */
#include <korvu/errno.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

extern "C" {

int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_receive *zc, struct scm_timestamping_internal *tss)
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
