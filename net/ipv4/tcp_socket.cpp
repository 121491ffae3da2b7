/* TCP's small socket operations: the one place a socket changes state,
 * half-close, readiness for poll, the low-water mark, the setters kernel
 * users call directly, leaving memory pressure, the orphan count, and
 * the destruction of an IPv4 TCP socket.
 *
 * tcp_poll runs without the socket lock: it reads each field once and
 * may report a state a moment old, which the next wake-up corrects.
 */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/poll.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

constexpr int MAX_TCP_SYNCNT_VAL = 127;
constexpr int MAX_TCP_KEEPCNT_VAL = 127;
constexpr int MAX_TCP_KEEPINTVL_VAL = 32767;

/* Whether what is queued to read meets the mark a reader waits for. */
bool tcp_stream_readable(const struct sock *sk, int target)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int avail = (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));

	if (avail <= 0)
		return false;
	if (avail >= target)
		return true;
	/* Waiting for more cannot help when the memory for it is short or
	 * the window leaves room for no more than a segment. */
	if (tcp_under_memory_pressure(sk) ||
	    atomic_read(&sk->sk_rmem_alloc) > (READ_ONCE(sk->sk_rcvbuf) >> 3) * 7)
		return true;
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	return win <= (s32)inet_csk(sk)->icsk_ack.rcv_mss;
}

/* Room to write: free space at least half what is queued, and the
 * protocol's own limit on unsent bytes. */
bool tcp_stream_writeable(const struct sock *sk)
{
	if (sk_stream_wspace(sk) < sk_stream_min_wspace(sk))
		return false;
	return !sk->sk_prot->stream_memory_free || sk->sk_prot->stream_memory_free(sk, 1);
}

} // namespace

extern "C" {

atomic_long_t tcp_memory_allocated;
DEFINE_PER_CPU(int, tcp_memory_per_cpu_fw_alloc);

void tcp_set_state(struct sock *sk, int state)
{
	int oldstate = sk->sk_state;
	struct net *net = sock_net(sk);

	/* Until BPF control groups: no program asks for state callbacks. */
	switch (state) {
	case TCP_ESTABLISHED:
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE_WAIT:
		if (oldstate == TCP_SYN_RECV)
			TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			TCP_INC_STATS(net, TCP_MIB_ESTABRESETS);
		if (sk->sk_prot->unhash)
			sk->sk_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		[[fallthrough]];
	default:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			SNMP_ADD_STATS(net->mib.tcp_statistics, TCP_MIB_CURRESTAB, -1);
	}
	/* After the unhash: a closed socket is never found in a table. */
	inet_sk_state_store(sk, state);
}

void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1 << sk->sk_state) &
	    (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_CLOSE_WAIT))) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}

__poll_t tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	__poll_t mask = 0;
	u8 shutdown;
	int state;

	sock_poll_wait(file, sock, wait);

	state = inet_sk_state_load(sk);
	if (state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

	shutdown = READ_ONCE(sk->sk_shutdown);
	if (shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
		mask |= POLLHUP;
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;

	/* A passive fast-open child in SYN-RECV is connected already. */
	if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || rcu_access_pointer(tp->fastopen_rsk))) {
		int target = (int)min(READ_ONCE(sk->sk_rcvlowat), (int)INT_MAX);
		u16 urg_data = READ_ONCE(tp->urg_data);

		if (target < 1)
			target = 1;
		if (unlikely(urg_data) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq) &&
		    !sock_flag(sk, SOCK_URGINLINE))
			target++;
		if (tcp_stream_readable(sk, target))
			mask |= POLLIN | POLLRDNORM;
		else if (sk->sk_prot->sock_is_readable && sk->sk_prot->sock_is_readable(sk))
			mask |= POLLIN | POLLRDNORM;

		if (!(shutdown & SEND_SHUTDOWN)) {
			if (tcp_stream_writeable(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
				/* Space may have been freed between the test and
				 * the flags: test again so no wake-up is lost. */
				smp_mb();
				if (tcp_stream_writeable(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		} else {
			mask |= POLLOUT | POLLWRNORM;
		}
		if (urg_data & TCP_URG_VALID)
			mask |= POLLPRI;
	} else if (state == TCP_SYN_SENT && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
		/* The first write sends the SYN with its data. */
		mask |= POLLOUT | POLLWRNORM;
	}

	smp_rmb();
	if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
		mask |= POLLERR;
	return mask;
}

int tcp_set_rcvlowat(struct sock *sk, int val)
{
	int space, cap;

	if (sk->sk_userlocks & SOCK_RCVBUF_LOCK)
		cap = READ_ONCE(sk->sk_rcvbuf) >> 1;
	else
		cap = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
	val = min(val, cap);
	WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);

	/* A reader waiting on the old mark may be able to go now. */
	tcp_data_ready(sk);

	if (sk->sk_userlocks & SOCK_RCVBUF_LOCK)
		return 0;
	space = (int)(((s64)val << 8) / tcp_sk(sk)->scaling_ratio);
	if (space > sk->sk_rcvbuf) {
		WRITE_ONCE(sk->sk_rcvbuf, space);
		WRITE_ONCE(tcp_sk(sk)->window_clamp, (u32)val);
	}
	return 0;
}

void tcp_sock_set_cork(struct sock *sk, bool on)
{
	lock_sock(sk);
	__tcp_sock_set_cork(sk, on);
	release_sock(sk);
}

void tcp_sock_set_nodelay(struct sock *sk)
{
	lock_sock(sk);
	__tcp_sock_set_nodelay(sk, true);
	release_sock(sk);
}

int tcp_sock_set_syncnt(struct sock *sk, int val)
{
	if (val < 1 || val > MAX_TCP_SYNCNT_VAL)
		return -EINVAL;
	WRITE_ONCE(inet_csk(sk)->icsk_syn_retries, (u8)val);
	return 0;
}

int tcp_sock_set_user_timeout(struct sock *sk, int val)
{
	if (val < 0)
		return -EINVAL;
	WRITE_ONCE(inet_csk(sk)->icsk_user_timeout, (u32)val);
	return 0;
}

int tcp_sock_set_keepidle(struct sock *sk, int val)
{
	int err;

	lock_sock(sk);
	err = tcp_sock_set_keepidle_locked(sk, val);
	release_sock(sk);
	return err;
}

int tcp_sock_set_keepintvl(struct sock *sk, int val)
{
	if (val < 1 || val > MAX_TCP_KEEPINTVL_VAL)
		return -EINVAL;
	WRITE_ONCE(tcp_sk(sk)->keepalive_intvl, (u32)(val * HZ));
	return 0;
}

int tcp_sock_set_keepcnt(struct sock *sk, int val)
{
	if (val < 1 || val > MAX_TCP_KEEPCNT_VAL)
		return -EINVAL;
	WRITE_ONCE(tcp_sk(sk)->keepalive_probes, (u8)val);
	return 0;
}

int tcp_sock_set_keepidle_locked(struct sock *sk, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (val < 1 || val > MAX_TCP_KEEPIDLE)
		return -EINVAL;
	WRITE_ONCE(tp->keepalive_time, (unsigned int)val * HZ);
	if (sock_flag(sk, SOCK_KEEPOPEN) &&
	    !((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))) {
		/* The idle time already passed counts towards the new one. */
		u32 now = (u32)jiffies;
		u32 idle = min(now - inet_csk(sk)->icsk_ack.lrcvtime, now - tp->rcv_tstamp);
		u32 left = tp->keepalive_time > idle ? tp->keepalive_time - idle : 0;

		inet_csk_reset_keepalive_timer(sk, left);
	}
	return 0;
}

int tcp_set_window_clamp(struct sock *sk, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!val) {
		if (sk->sk_state != TCP_CLOSE)
			return -EINVAL;
		WRITE_ONCE(tp->window_clamp, 0);
		return 0;
	}
	u32 old = tp->window_clamp;
	u32 clamp = (u32)max(val, SOCK_MIN_RCVBUF / 2);
	if (clamp == old)
		return 0;
	WRITE_ONCE(tp->window_clamp, clamp);
	if (clamp < old) {
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, clamp);
		/* Memory reserved for the socket and not yet used still
		 * covers the window it holds. */
		int unused = sk_unused_reserved_mem(sk);
		if (unused > 0)
			tp->rcv_ssthresh = max(tp->rcv_ssthresh, (u32)tcp_win_from_space(sk, unused));
	} else {
		tp->rcv_ssthresh = max(tp->rcv_ssthresh, min(tp->rcv_wnd, clamp));
	}
	return 0;
}

void tcp_write_queue_purge(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		/* An unsent buffer's time-sorted link is still the empty one
		 * it was made with, in the words of the route and destructor. */
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		kfree_skb(skb);
	}
	while ((skb = skb_rb_first(&sk->tcp_rtx_queue)) != nullptr) {
		list_del(&skb->tcp_tsorted_anchor);
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);
	tp->highest_sack = nullptr;
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
	tp->packets_out = 0;
	inet_csk(sk)->icsk_backoff = 0;
}

void tcp_leave_memory_pressure(struct sock *sk)
{
	unsigned long val;

	if (!READ_ONCE(tcp_memory_pressure))
		return;
	/* One caller sees the start time and reports the duration. */
	val = xchg(&tcp_memory_pressure, 0UL);
	if (val)
		NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPMEMORYPRESSURESCHRONO, jiffies_to_msecs(jiffies - val));
}

int tcp_orphan_count_sum(void)
{
	unsigned int i;
	int total = 0;

	for_each_possible_cpu(i)
		total += *per_cpu_ptr(&tcp_orphan_count, i);
	return max(total, 0);
}

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* Until device-memory receive: no page is ever lent to a user. */
	tcp_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	tcp_cleanup_ulp(sk);

	tcp_write_queue_purge(sk);
	tcp_fastopen_active_disable_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);

	/* Until MD5 signature keys: no socket holds keys to free. */

	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);

	tcp_free_fastopen_req(tp);
	tcp_fastopen_destroy_cipher(sk);
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;

	percpu_counter_add_batch(&tcp_sockets_allocated, -1, 16);
}

} // extern "C"
