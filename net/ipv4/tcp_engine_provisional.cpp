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

