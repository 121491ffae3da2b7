/* The TCP level of the set- and get-option calls, for user programs, BPF
 * and in-kernel users alike (the value pointers may address kernel
 * memory), and the Nagle and cork switches kernel users call directly.
 *
 * The options that are single stores read once by their users (keepalive
 * interval and count, SYN retries, FIN-WAIT-2 lifetime, deferred accept,
 * user time-out) are set without the socket lock; every other one runs
 * under it.
 */
#include <korvu/atomic.h>
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/capability.h>

namespace {

// A bit of rx_opt.sack_ok, or-ed in by tcp_repair_options_est so that bits already set there
// survive.
constexpr int TCP_SACK_SEEN = 1;

// The pingpong counter is compared with the namespace's tcp_pingpong_thresh, read afresh each time
// because it can be rewritten through /proc while sockets are in use.
bool in_pingpong_mode(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}

// Puts the counter exactly at the threshold in force now. If the setting is raised later, the same
// counter falls short and in_pingpong_mode turns false without any call here.
void enter_pingpong_mode(struct sock *sk)
{
	inet_csk(sk)->icsk_ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}

void exit_pingpong_mode(struct sock *sk) { inet_csk(sk)->icsk_ack.pingpong = 0; }

// Turns the state into a one-bit mask so that a single test covers both states. The result is a
// bool, so whichever bit matched reads as true.
bool closed_or_listening(const struct sock *sk)
{
	return (1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN));
}

/* A deferral in seconds as a count of SYN-ACK retransmissions, whose
 * intervals double from timeout up to rto_max; and back. */
u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
	u8 res = 0;

	// Zero or negative seconds give 0. Otherwise the count grows until the summed waits cover the
	// request: 5 seconds with timeout 1 and rto_max 120 sums 1, then 1+2=3, then 3+4=7, and
	// returns 3. The cap at 255 keeps the u8 from wrapping.
	if (seconds > 0) {
		int period = timeout;

		res = 1;
		while (seconds > period && res < 255) {
			res++;
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return res;
}

int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
	int period = 0;

	// Sums the same doubling waits, so a value comes back rounded up to a whole step: 3
	// retransmissions with timeout 1 give 1+2+4=7, though 5 seconds were asked for. The
	// pre-decrement leaves the first wait to the line above the loop, and the test for 0 keeps the
	// u8 from wrapping to 255.
	if (retrans > 0) {
		period = timeout;
		while (--retrans) {
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return period;
}

// Needs CAP_NET_ADMIN in the user namespace that owns the socket's network namespace, not in the
// caller's own, and refuses listeners whatever the privilege.
bool tcp_can_repair_sock(const struct sock *sk)
{
	return sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) && sk->sk_state != TCP_LISTEN;
}

// Zero enters pingpong mode and anything else leaves it. The low bit matters only when an ACK is
// already scheduled on an established or close-wait socket: that ACK is pushed out, and then an
// even value such as 2 goes back to pingpong mode while an odd one such as 1 stays out.
void tcp_sock_set_quickack(struct sock *sk, int val)
{
	if (!val) {
		enter_pingpong_mode(sk);
		return;
	}
	exit_pingpong_mode(sk);
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT)) &&
	    (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED)) {
		// The pushed mark has to be set before tcp_cleanup_rbuf runs, since that call looks at the
		// pending bits to decide whether to send the ACK.
		inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_PUSHED;
		tcp_cleanup_rbuf(sk, 1);
		if (!(val & 1))
			enter_pingpong_mode(sk);
	}
}

// Every check comes before the first store, so a refused record leaves the window state as it was.
// The length must match the record exactly.
int tcp_repair_set_window(struct tcp_sock *tp, sockptr_t optbuf, int len)
{
	struct tcp_repair_window opt;

	if (!tp->repair)
		return -EPERM;
	if (len != sizeof(opt))
		return -EINVAL;
	if (copy_from_sockptr(&opt, optbuf, sizeof(opt)))
		return -EFAULT;
	if (opt.max_window < opt.snd_wnd)
		return -EINVAL;
	// Sequence numbers are compared modulo 2^32, and equality passes. With rcv_nxt 1000 and a
	// given rcv_wnd of 500, a snd_wl1 of 1500 is accepted and 1501 is refused.
	if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd))
		return -EINVAL;
	if (after(opt.rcv_wup, tp->rcv_nxt))
		return -EINVAL;
	tp->snd_wl1 = opt.snd_wl1;
	tp->snd_wnd = opt.snd_wnd;
	tp->max_window = opt.max_window;
	tp->rcv_wnd = opt.rcv_wnd;
	tp->rcv_wup = opt.rcv_wup;
	return 0;
}

/* Entries are applied in order; the first bad one ends the walk and the
 * earlier ones stay. */
int tcp_repair_options_est(struct sock *sk, sockptr_t optbuf, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_repair_opt opt;
	size_t offset = 0;

	// A tail shorter than one entry ends the loop and is ignored, so an empty buffer succeeds
	// without doing anything. Codes with no case below are stepped over in the same way.
	while (len >= sizeof(opt)) {
		if (copy_from_sockptr_offset(&opt, optbuf, offset, sizeof(opt)))
			return -EFAULT;
		offset += sizeof(opt);
		len -= sizeof(opt);

		switch (opt.opt_code) {
		case TCPOPT_MSS:
			tp->rx_opt.mss_clamp = (u16)opt.opt_val;
			tcp_mtup_init(sk);
			break;
		case TCPOPT_WINDOW: {
			// One value carries both shifts: the low half is for sending, the high half for
			// receiving. 0x00070008 gives snd_wscale 8 and rcv_wscale 7. Both are checked before
			// either is stored.
			u16 snd_wscale = opt.opt_val & 0xFFFF;
			u16 rcv_wscale = (u16)(opt.opt_val >> 16);

			if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
				return -EFBIG;
			tp->rx_opt.snd_wscale = snd_wscale & 0xf;
			tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
			tp->rx_opt.wscale_ok = 1;
		} break;
		case TCPOPT_SACK_PERM:
			if (opt.opt_val != 0)
				return -EINVAL;
			tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
			break;
		case TCPOPT_TIMESTAMP:
			if (opt.opt_val != 0)
				return -EINVAL;
			tp->rx_opt.tstamp_ok = 1;
			break;
		}
	}
	return 0;
}

/* Once for the whole system, however many sockets ask at once. */
void tcp_enable_tx_delay(void)
{
	// The plain read spares later callers the atomic operation. Among callers racing past it, just
	// the one whose exchange finds 0 prints the message.
	if (!READ_ONCE(tcp_tx_delay_enabled) && !cmpxchg(&tcp_tx_delay_enabled, 0, 1))
		pr_info("TCP: TCP_TX_DELAY enabled\n");
}

/* The options whose value is a byte string. */
int tcp_set_string_option(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);
	int err;

	switch (optname) {
	case TCP_CONGESTION:
	case TCP_ULP: {
		char name[TCP_CA_NAME_MAX] = {};
		// One byte is held back for the terminator, so a longer name is cut short and then looked
		// up as cut.
		unsigned int len = min(optlen, (unsigned int)TCP_CA_NAME_MAX - 1);

		if (optlen < 1)
			return -EINVAL;
		if (copy_from_sockptr(name, optval, len))
			return -EFAULT;
		name[len] = 0;
		// The name was copied in beforehand, so the early error returns above have no lock to
		// release.
		sockopt_lock_sock(sk);
		if (optname == TCP_ULP)
			err = tcp_set_ulp(sk, name);
		else
			err = tcp_set_congestion_control(sk, name, !has_current_bpf_ctx(),
							 sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN));
		sockopt_release_sock(sk);
		return err;
	}
	case TCP_FASTOPEN_KEY: {
		u8 key[TCP_FASTOPEN_KEY_BUF_LENGTH] = {};
		u8 *backup_key = nullptr;

		// The value is either one key or two laid end to end. With one, backup_key stays null;
		// with two, it points at the second half of the same buffer.
		if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != TCP_FASTOPEN_KEY_BUF_LENGTH)
			return -EINVAL;
		if (copy_from_sockptr(key, optval, optlen))
			return -EFAULT;
		if (optlen == TCP_FASTOPEN_KEY_BUF_LENGTH)
			backup_key = key + TCP_FASTOPEN_KEY_LENGTH;
		return tcp_fastopen_reset_cipher(net, sk, key, backup_key);
	}
	}
	return -ENOPROTOOPT;
}

/* The options that are single stores, set without the lock. */
int tcp_set_lockless_option(struct sock *sk, int optname, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	// -ENOPROTOOPT means "not one of mine" to do_tcp_setsockopt, which then tries the locked
	// options. A case added here must therefore not return it for a bad value.
	switch (optname) {
	case TCP_KEEPINTVL:
		// Zero is refused because a stored 0 means "use the namespace's setting" to
		// do_tcp_getsockopt. The same holds for the probe count and the SYN retries below.
		if (val < 1 || val > MAX_TCP_KEEPINTVL)
			return -EINVAL;
		WRITE_ONCE(tp->keepalive_intvl, (unsigned int)val * HZ);
		return 0;
	case TCP_KEEPCNT:
		if (val < 1 || val > MAX_TCP_KEEPCNT)
			return -EINVAL;
		WRITE_ONCE(tp->keepalive_probes, (u8)val);
		return 0;
	case TCP_SYNCNT:
		if (val < 1 || val > MAX_TCP_SYNCNT)
			return -EINVAL;
		WRITE_ONCE(icsk->icsk_syn_retries, (u8)val);
		return 0;
	case TCP_LINGER2:
		// Any negative value is stored as -1, and 0 as 0, which reads back as the namespace's
		// tcp_fin_timeout. The upper limit is compared in seconds, before the multiplication, so a
		// huge val cannot overflow it.
		if (val < 0)
			WRITE_ONCE(tp->linger2, -1);
		else if (val > TCP_FIN_TIMEOUT_MAX / HZ)
			WRITE_ONCE(tp->linger2, TCP_FIN_TIMEOUT_MAX);
		else
			WRITE_ONCE(tp->linger2, val * HZ);
		return 0;
	case TCP_DEFER_ACCEPT:
		WRITE_ONCE(icsk->icsk_accept_queue.rskq_defer_accept,
			   secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ));
		return 0;
	case TCP_USER_TIMEOUT:
		if (val < 0)
			return -EINVAL;
		WRITE_ONCE(icsk->icsk_user_timeout, (u32)val);
		return 0;
	}
	return -ENOPROTOOPT;
}

/* The options set under the socket lock. */
int tcp_set_locked_option(struct sock *sk, int optname, int val, sockptr_t optval, unsigned int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);

	switch (optname) {
	case TCP_MAXSEG:
		// Zero skips the range check and clears the caller's limit; the getter then reports
		// mss_cache again.
		if (val && (val < TCP_MIN_ADVMSS || val > (int)MAX_TCP_WINDOW))
			return -EINVAL;
		tp->rx_opt.user_mss = (u16)val;
		return 0;
	case TCP_NODELAY:
		__tcp_sock_set_nodelay(sk, val);
		return 0;
	case TCP_THIN_LINEAR_TIMEOUTS:
		if (val < 0 || val > 1)
			return -EINVAL;
		tp->thin_lto = val;
		return 0;
	case TCP_THIN_DUPACK:
		// The value is checked but not kept; the getter answers 0 for this option.
		if (val < 0 || val > 1)
			return -EINVAL;
		return 0;
	case TCP_REPAIR:
		if (!tcp_can_repair_sock(sk))
			return -EPERM;
		if (val == TCP_REPAIR_ON) {
			tp->repair = 1;
			sk->sk_reuse = SK_FORCE_REUSE;
			// No queue is chosen on entry, so TCP_REPAIR_QUEUE has to come before TCP_QUEUE_SEQ,
			// which otherwise finds neither queue and returns -EINVAL.
			tp->repair_queue = TCP_NO_QUEUE;
		} else if (val == TCP_REPAIR_OFF) {
			tp->repair = 0;
			sk->sk_reuse = SK_NO_REUSE;
			tcp_send_window_probe(sk);
		} else if (val == TCP_REPAIR_OFF_NO_WP) {
			tp->repair = 0;
			sk->sk_reuse = SK_NO_REUSE;
		} else {
			return -EINVAL;
		}
		return 0;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair)
			return -EPERM;
		// The cast turns a negative val into a very large number, so one comparison covers both
		// ends of the range.
		if ((unsigned int)val >= TCP_QUEUES_NR)
			return -EINVAL;
		tp->repair_queue = (u8)val;
		return 0;
	case TCP_QUEUE_SEQ:
		if (sk->sk_state != TCP_CLOSE)
			return -EPERM;
		if (tp->repair_queue == TCP_SEND_QUEUE) {
			// The sequence may not move under data still held for retransmission, whose numbers
			// were given out from the old value.
			if (!RB_EMPTY_ROOT(&sk->tcp_rtx_queue))
				return -EPERM;
			WRITE_ONCE(tp->write_seq, (u32)val);
		} else if (tp->repair_queue == TCP_RECV_QUEUE) {
			// Unread data would make the two counters differ. They are required to be equal and
			// are then moved together, so the receive queue still counts as empty afterwards.
			if (tp->rcv_nxt != tp->copied_seq)
				return -EPERM;
			WRITE_ONCE(tp->rcv_nxt, (u32)val);
			WRITE_ONCE(tp->copied_seq, (u32)val);
		} else {
			return -EINVAL;
		}
		return 0;
	case TCP_REPAIR_OPTIONS:
		if (!tp->repair)
			return -EINVAL;
		// Options can be restored only on an established socket that has sent nothing yet, as
		// segments already sent would have been built with the old ones.
		if (sk->sk_state != TCP_ESTABLISHED || tp->bytes_sent)
			return -EPERM;
		return tcp_repair_options_est(sk, optval, optlen);
	case TCP_CORK:
		__tcp_sock_set_cork(sk, val);
		return 0;
	case TCP_KEEPIDLE:
		return tcp_sock_set_keepidle_locked(sk, val);
	case TCP_SAVE_SYN:
		if (val < 0 || val > 2)
			return -EINVAL;
		tp->save_syn = val;
		return 0;
	case TCP_WINDOW_CLAMP:
		return tcp_set_window_clamp(sk, val);
	case TCP_QUICKACK:
		tcp_sock_set_quickack(sk, val);
		return 0;
	case TCP_MD5SIG:
	case TCP_MD5SIG_EXT:
		/* Until MD5 signature keys: a socket cannot be given one. */
		return -ENOPROTOOPT;
	case TCP_FASTOPEN:
		if (val < 0 || !closed_or_listening(sk))
			return -EINVAL;
		tcp_fastopen_init_key_once(net);
		/* Compared unsigned: the limit is never more than the
		 * namespace's listen backlog cap. */
		WRITE_ONCE(icsk->icsk_accept_queue.fastopenq.max_qlen,
			   (int)min((unsigned int)val, (unsigned int)READ_ONCE(net->core.sysctl_somaxconn)));
		return 0;
	case TCP_FASTOPEN_CONNECT:
		if (val > 1 || val < 0)
			return -EINVAL;
		// Needs the client bit in the namespace's tcp_fastopen setting, even when val is 0 and the
		// caller wants the feature off.
		if (!(READ_ONCE(net->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE))
			return -EOPNOTSUPP;
		if (sk->sk_state != TCP_CLOSE)
			return -EINVAL;
		tp->fastopen_connect = val;
		return 0;
	case TCP_FASTOPEN_NO_COOKIE:
		if (val > 1 || val < 0 || !closed_or_listening(sk))
			return -EINVAL;
		tp->fastopen_no_cookie = val;
		return 0;
	case TCP_TIMESTAMP:
		if (!tp->repair)
			return -EPERM;
		// The low bit of val picks the microsecond clock, and must be stored first because the
		// next line reads the clock in that unit. The offset is the wanted value less the clock,
		// modulo 2^32: with the clock at 1000 and val 5000 it is 4000, and ten ticks later the
		// getter reports 5010.
		tp->tcp_usec_ts = val & 1;
		WRITE_ONCE(tp->tsoffset, (u32)val - tcp_clock_ts(tp->tcp_usec_ts));
		return 0;
	case TCP_REPAIR_WINDOW:
		return tcp_repair_set_window(tp, optval, (int)optlen);
	case TCP_NOTSENT_LOWAT:
		WRITE_ONCE(tp->notsent_lowat, (u32)val);
		// Called after the store so that writers waiting for room are judged by the new limit.
		sk->sk_write_space(sk);
		return 0;
	case TCP_INQ:
		if (val > 1 || val < 0)
			return -EINVAL;
		tp->recvmsg_inq = val;
		return 0;
	case TCP_TX_DELAY:
		// The system-wide switch goes on before the socket's delay is stored. Setting 0 clears
		// this socket's delay alone and leaves the switch on.
		if (val)
			tcp_enable_tx_delay();
		WRITE_ONCE(tp->tcp_tx_delay, (u32)val);
		return 0;
	case TCP_AO_REPAIR:
		if (!tcp_can_repair_sock(sk))
			return -EPERM;
		return -ENOPROTOOPT;
	}
	return -ENOPROTOOPT;
}

/* Writes an integer answer with its length cut to what was asked. */
int put_int(sockptr_t optval, sockptr_t optlen, int len, int val)
{
	// A caller asking for 2 bytes gets length 2 and the first two bytes of val as stored in
	// memory; one asking for 100 gets 4. A negative len must be refused before this, as
	// do_tcp_getsockopt does, or the later cast to size_t would make it huge.
	len = min(len, (int)sizeof(int));
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	if (copy_to_sockptr(optval, &val, (size_t)len))
		return -EFAULT;
	return 0;
}

/* Writes a record answer of len bytes. */
int put_bytes(sockptr_t optval, sockptr_t optlen, int len, const void *data)
{
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	// With nothing to copy, the value pointer is not touched and the caller just learns that the
	// length is 0.
	if (len && copy_to_sockptr(optval, data, (size_t)len))
		return -EFAULT;
	return 0;
}

// The saved headers can be read once: a successful copy frees them, and later calls report length
// 0 with success. The lock is held from the lookup to the free, so two readers cannot both take
// the same record.
int tcp_get_saved_syn(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct tcp_sock *tp = tcp_sk(sk);

	sockopt_lock_sock(sk);
	auto *saved = (struct saved_syn *)tp->saved_syn;
	if (!saved) {
		sockopt_release_sock(sk);
		len = 0;
		return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
	}
	int need = (int)(saved->mac_hdrlen + saved->network_hdrlen + saved->tcp_hdrlen);
	// A short buffer gets the needed length along with -EINVAL, and the record is kept so that the
	// caller can try again with more room.
	if (len < need) {
		sockopt_release_sock(sk);
		return copy_to_sockptr(optlen, &need, sizeof(int)) ? -EFAULT : -EINVAL;
	}
	int err = put_bytes(optval, optlen, need, saved->data);
	if (!err) {
		kfree(tp->saved_syn);
		tp->saved_syn = nullptr;
	}
	sockopt_release_sock(sk);
	return err;
}

/* Where a field of the zero-copy record ends: the caller's length says
 * which fields it knows. */
#define ZC_END(field) \
	(offsetof(struct tcp_zerocopy_receive, field) + sizeof(((struct tcp_zerocopy_receive *)nullptr)->field))

int tcp_get_zerocopy(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	// Zeroed so that fields beyond a shorter caller's length read as 0 in the checks below instead
	// of as stack contents.
	struct tcp_zerocopy_receive zc = {};
	struct scm_timestamping_internal *tss = nullptr;

	if (len < (int)ZC_END(length))
		return -EINVAL;
	// A longer record comes from a caller that knows more fields than this one. Zeros there ask
	// for nothing and are accepted; a nonzero byte is a request that cannot be met. The length is
	// then cut to the known record and written back.
	if ((size_t)len > sizeof(zc)) {
		/* Anything past the record this system knows must be zero. */
		for (size_t off = sizeof(zc); off < (size_t)len; off++) {
			u8 b;

			if (copy_from_sockptr_offset(&b, optval, off, 1))
				return -EFAULT;
			if (b)
				return -EINVAL;
		}
		len = sizeof(zc);
		if (copy_to_sockptr(optlen, &len, sizeof(int)))
			return -EFAULT;
	}
	if (copy_from_sockptr(&zc, optval, (size_t)len))
		return -EFAULT;
	if (zc.reserved)
		return -EINVAL;
	if (zc.msg_flags & ~TCP_CMSG_TS)
		return -EINVAL;

	sockopt_lock_sock(sk);
	int err = tcp_zerocopy_receive(sk, &zc, tss);
	/* Until control-group BPF: no getsockopt program can be attached,
	 * so the result stands. */
	sockopt_release_sock(sk);

	// The fields from here on are filled only if the caller's length reaches their end, which lets
	// callers with older, shorter records keep working.
	if (len >= (int)ZC_END(msg_flags)) {
		/* Until receive timestamps in the control buffer: none is
		 * reported, so no flag stays set. */
		zc.msg_flags = 0;
	}
	if (len >= (int)ZC_END(err) && !err)
		zc.err = sock_error(sk);
	if (len >= (int)ZC_END(inq))
		zc.inq = (u32)tcp_inq_hint(sk);
	// If the receive failed, the caller's record is left unwritten and only the error goes back.
	if (!err && copy_to_sockptr(optval, &zc, (size_t)len))
		err = -EFAULT;
	return err;
}

#undef ZC_END

} // namespace

extern "C" {

// Goes from 0 to 1 in tcp_enable_tx_delay the first time a socket asks for a nonzero delay.
int tcp_tx_delay_enabled;

// Takes no lock itself; the option path calls it with the socket locked. Turning it on also pushes
// what is already queued, which would otherwise go on waiting under the old rule. Turning it off
// clears just the one bit and leaves a cork in place.
void __tcp_sock_set_nodelay(struct sock *sk, bool on)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (on) {
		tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
		if (!skb_queue_empty(&sk->sk_write_queue))
			__tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
	} else {
		tp->nonagle &= ~TCP_NAGLE_OFF;
	}
}

void __tcp_sock_set_cork(struct sock *sk, bool on)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (on) {
		tp->nonagle |= TCP_NAGLE_CORK;
	} else {
		tp->nonagle &= ~TCP_NAGLE_CORK;
		// With Nagle already off, the push bit is set again so that the data held back by the cork
		// goes out below, even a partial segment.
		if (tp->nonagle & TCP_NAGLE_OFF)
			tp->nonagle |= TCP_NAGLE_PUSH;
		if (!skb_queue_empty(&sk->sk_write_queue))
			__tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
	}
}

int do_tcp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	int val, err;

	(void)level;
	// Handled first because these values may be shorter than an int and would fail the length
	// check that follows.
	if (optname == TCP_CONGESTION || optname == TCP_ULP || optname == TCP_FASTOPEN_KEY)
		return tcp_set_string_option(sk, optname, optval, optlen);

	if (optlen < sizeof(int))
		return -EINVAL;
	// Record options such as TCP_REPAIR_WINDOW pass through here too. Their first four bytes land
	// in val unused, and the locked handler reads the whole record from optval again.
	if (copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;

	err = tcp_set_lockless_option(sk, optname, val);
	if (err != -ENOPROTOOPT)
		return err;

	sockopt_lock_sock(sk);
	err = tcp_set_locked_option(sk, optname, val, optval, optlen);
	sockopt_release_sock(sk);
	return err;
}

// Other levels belong to the address family. Its operations pointer is loaded once, as no lock is
// held here.
int tcp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return READ_ONCE(inet_csk(sk)->icsk_af_ops)->setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}

// Cases that answer with an integer leave it in val and break to put_int at the end; records and
// strings write their own answer and return. Options without a case end in -ENOPROTOOPT.
int do_tcp_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	int val, len;

	(void)level;
	if (copy_from_sockptr(&len, optlen, sizeof(int)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case TCP_MAXSEG:
		// Later tests override earlier ones: the cached size, then the user's limit while closed
		// or listening, then the clamp whenever the socket is in repair.
		val = (int)tp->mss_cache;
		if (tp->rx_opt.user_mss && closed_or_listening(sk))
			val = tp->rx_opt.user_mss;
		if (tp->repair)
			val = tp->rx_opt.mss_clamp;
		break;
	case TCP_NODELAY:
		val = !!(tp->nonagle & TCP_NAGLE_OFF);
		break;
	case TCP_CORK:
		val = !!(tp->nonagle & TCP_NAGLE_CORK);
		break;
	case TCP_KEEPIDLE: {
		// A stored 0 means the socket has no value of its own and the namespace's setting is
		// reported. Both are kept in jiffies, hence the division.
		unsigned int t = READ_ONCE(tp->keepalive_time);
		val = (int)((t ? t : (unsigned int)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time)) / HZ);
	} break;
	case TCP_KEEPINTVL: {
		unsigned int t = READ_ONCE(tp->keepalive_intvl);
		val = (int)((t ? t : (unsigned int)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl)) / HZ);
	} break;
	case TCP_KEEPCNT: {
		u8 n = READ_ONCE(tp->keepalive_probes);
		val = n ? n : READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes);
	} break;
	case TCP_SYNCNT: {
		u8 n = READ_ONCE(icsk->icsk_syn_retries);
		val = n ? n : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
	} break;
	case TCP_LINGER2:
		val = READ_ONCE(tp->linger2);
		// A negative value is passed back undivided, since -1 / HZ would round to 0 and hide it.
		if (val >= 0)
			val = (val ? val : READ_ONCE(net->ipv4.sysctl_tcp_fin_timeout)) / HZ;
		break;
	case TCP_DEFER_ACCEPT:
		val = retrans_to_secs(READ_ONCE(icsk->icsk_accept_queue.rskq_defer_accept), TCP_TIMEOUT_INIT / HZ,
				      TCP_RTO_MAX / HZ);
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)READ_ONCE(tp->window_clamp);
		break;
	case TCP_INFO: {
		struct tcp_info info;

		tcp_get_info(sk, &info);
		return put_bytes(optval, optlen, min(len, (int)sizeof(info)), &info);
	}
	case TCP_CC_INFO: {
		const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;
		/* Room for the largest record a congestion control reports. */
		alignas(u64) u8 info[64] = {};
		int attr;
		size_t sz = 0;

		if (ca_ops && ca_ops->get_info)
			sz = ca_ops->get_info(sk, ~0U, &attr, (union tcp_cc_info *)info);
		// The size is bounded twice, by the local buffer and by what the caller asked for.
		return put_bytes(optval, optlen, min(len, (int)min(sz, sizeof(info))), info);
	}
	case TCP_QUICKACK:
		val = !in_pingpong_mode(sk);
		break;
	case TCP_CONGESTION: {
		const char *name = icsk->icsk_ca_ops ? icsk->icsk_ca_ops->name : "";
		len = min(len, TCP_CA_NAME_MAX);
		return put_bytes(optval, optlen, len, name);
	}
	case TCP_ULP:
		if (!icsk->icsk_ulp_ops) {
			len = 0;
			return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
		}
		len = min(len, TCP_ULP_NAME_MAX);
		return put_bytes(optval, optlen, len, icsk->icsk_ulp_ops->name);
	case TCP_FASTOPEN_KEY: {
		u64 key[TCP_FASTOPEN_KEY_BUF_LENGTH / sizeof(u64)] = {};
		// The call returns how many keys are set, so no key gives length 0 and two give the full
		// buffer.
		int key_len = tcp_fastopen_get_cipher(net, icsk, key) * TCP_FASTOPEN_KEY_LENGTH;

		return put_bytes(optval, optlen, min(len, key_len), key);
	}
	case TCP_THIN_LINEAR_TIMEOUTS:
		val = tp->thin_lto;
		break;
	case TCP_THIN_DUPACK:
		val = 0;
		break;
	case TCP_REPAIR:
		val = tp->repair;
		break;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair)
			return -EINVAL;
		val = tp->repair_queue;
		break;
	case TCP_REPAIR_WINDOW: {
		struct tcp_repair_window opt;

		if (len != sizeof(opt))
			return -EINVAL;
		if (!tp->repair)
			return -EPERM;
		opt.snd_wl1 = tp->snd_wl1;
		opt.snd_wnd = tp->snd_wnd;
		opt.max_window = tp->max_window;
		opt.rcv_wnd = tp->rcv_wnd;
		opt.rcv_wup = tp->rcv_wup;
		return put_bytes(optval, optlen, len, &opt);
	}
	case TCP_QUEUE_SEQ:
		if (tp->repair_queue == TCP_SEND_QUEUE)
			val = (int)tp->write_seq;
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			val = (int)tp->rcv_nxt;
		else
			return -EINVAL;
		break;
	case TCP_USER_TIMEOUT:
		val = (int)READ_ONCE(icsk->icsk_user_timeout);
		break;
	case TCP_FASTOPEN:
		val = READ_ONCE(icsk->icsk_accept_queue.fastopenq.max_qlen);
		break;
	case TCP_FASTOPEN_CONNECT:
		val = tp->fastopen_connect;
		break;
	case TCP_FASTOPEN_NO_COOKIE:
		val = tp->fastopen_no_cookie;
		break;
	case TCP_TX_DELAY:
		val = (int)READ_ONCE(tp->tcp_tx_delay);
		break;
	case TCP_TIMESTAMP:
		// The current clock plus the stored offset, with the low bit then overwritten to tell
		// which clock is in use, so the value can be handed back to the setter as it is.
		val = (int)(tcp_clock_ts(tp->tcp_usec_ts) + READ_ONCE(tp->tsoffset));
		if (tp->tcp_usec_ts)
			val |= 1;
		else
			val &= ~1;
		break;
	case TCP_NOTSENT_LOWAT:
		val = (int)READ_ONCE(tp->notsent_lowat);
		break;
	case TCP_INQ:
		val = tp->recvmsg_inq;
		break;
	case TCP_SAVE_SYN:
		val = tp->save_syn;
		break;
	case TCP_SAVED_SYN:
		return tcp_get_saved_syn(sk, optval, optlen, len);
	case TCP_ZEROCOPY_RECEIVE:
		return tcp_get_zerocopy(sk, optval, optlen, len);
	case TCP_AO_REPAIR:
		if (!tcp_can_repair_sock(sk))
			return -EPERM;
		return -ENOPROTOOPT;
	case TCP_AO_GET_KEYS:
	case TCP_AO_INFO:
		/* No authentication option exists in this system. */
		sockopt_lock_sock(sk);
		sockopt_release_sock(sk);
		return -ENOPROTOOPT;
	case TCP_IS_MPTCP:
		val = 0;
		break;
	default:
		return -ENOPROTOOPT;
	}

	return put_int(optval, optlen, len, val);
}

// Wraps the user pointers so that the shared code can serve both kinds; callers holding kernel
// pointers use do_tcp_getsockopt directly.
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return READ_ONCE(inet_csk(sk)->icsk_af_ops)->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

// True for the zero-copy receive alone, whose call takes data from the socket as well as reporting
// on it.
bool tcp_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_TCP && optname == TCP_ZEROCOPY_RECEIVE; }

} // extern "C"
