/* TCP's send call: user data becomes buffers of the write queue, each
 * holding up to one size goal (a burst of whole segments) in page
 * fragments, and the queue is handed to the transmit engine when a
 * buffer is full, when half the peer's largest window was written since
 * the last push, or when the call ends. The queueing steps here also
 * serve the other writers of the queue (splice end-of-file, upper-layer
 * protocols). Everything runs with the socket owned. */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/sched/signal.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/socket.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/uio.h>

namespace {

/* The backlog is drained every so many new buffers of a long send, so
 * that ACKs free space meanwhile. */
constexpr int TCP_BACKLOG_FLUSH_BUFFERS = 16;
/* The smallest a shortage shrinks the send buffer to. */
constexpr int TCP_SNDBUF_FLOOR = 4608;

bool forced_mem_ok(const struct sock *sk)
{
	/* The first buffer of an idle connection is always charged, so a
	 * send under memory pressure still makes progress. */
	return skb_queue_empty(&sk->sk_write_queue) && RB_EMPTY_ROOT(&sk->tcp_rtx_queue);
}

/* Processes what arrived while the socket was owned; true when there
 * was anything. */
bool flush_backlog(struct sock *sk)
{
	if (unlikely(READ_ONCE(sk->sk_backlog.tail))) {
		__sk_flush_backlog(sk);
		return true;
	}
	return false;
}

bool send_memory_free(const struct sock *sk)
{
	if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
		return false;
	return tcp_stream_memory_free(sk, 0);
}

/* Whether more than half of the peer's largest window was written since
 * the last push mark. */
bool forced_push(const struct tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

/* Transmit time-stamp requests go on the last buffer of the call. */
void tx_timestamp(struct sock *sk, const struct sockcm_cookie *sockc)
{
	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	const u32 tsflags = sockc->tsflags;

	if (tsflags && skb) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);
		struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

		__sock_tx_timestamp(tsflags, &shinfo->tx_flags);
		if (tsflags & SOF_TIMESTAMPING_TX_ACK)
			tcb->txstamp_ack = 1;
		if (tsflags & SOF_TIMESTAMPING_TX_RECORD_MASK)
			shinfo->tskey = TCP_SKB_CB(skb)->seq + skb->len - 1;
	}
}

/* Bytes from the user into the socket's page fragment, appended to the
 * buffer; returns the bytes copied or a negative error. */
int copy_to_frag(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, struct page_frag *pfrag, int copy,
		 bool merge, int i)
{
	const size_t done = copy_page_from_iter(pfrag->page, pfrag->offset, (size_t)copy, &msg->msg_iter);
	if (done != (size_t)copy) {
		/* What went into the fragment is not accounted: the send
		 * fails with nothing of this piece queued. */
		if (done)
			iov_iter_revert(&msg->msg_iter, done);
		return -EFAULT;
	}
	skb_len_add(skb, copy);
	sk_wmem_queued_add(sk, copy);
	sk_mem_charge(sk, copy);
	if (merge) {
		skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
	} else {
		skb_fill_page_desc_noacc(skb, i, pfrag->page, (int)pfrag->offset, copy);
		get_page(pfrag->page);
	}
	pfrag->offset += (u32)copy;
	return copy;
}

} // namespace

extern "C" {

bool tcp_stream_memory_free(const struct sock *sk, int wake)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
	u32 lowat = READ_ONCE(tp->notsent_lowat);

	if (!lowat)
		lowat = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
	return ((u64)notsent_bytes << wake) < lowat;
}

void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
	tp->pushed_seq = tp->write_seq;
}

void tcp_skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	sk_wmem_queued_add(sk, (int)skb->truesize);
	sk_mem_charge(sk, (int)skb->truesize);
	if (tp->nonagle & TCP_NAGLE_PUSH)
		tp->nonagle &= ~TCP_NAGLE_PUSH;

	/* Restarting after idle, the window is what it would have grown
	 * to had the connection kept sending. */
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) && !tp->packets_out &&
	    !(ca_ops && ca_ops->cong_control)) {
		const s32 delta = (s32)((u32)jiffies - tp->lsndtime);
		if (delta > (s32)inet_csk(sk)->icsk_rto)
			tcp_cwnd_restart(sk, delta);
	}
}

void tcp_remove_empty_skb(struct sock *sk)
{
	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);

	if (skb && TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		__skb_unlink(skb, &sk->sk_write_queue);
		/* The time-sorted link shares its words with the destructor. */
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		__kfree_skb(skb);
		if (skb_queue_empty(&sk->sk_write_queue))
			tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
	}
}

int tcp_wmem_schedule(struct sock *sk, int copy)
{
	if (likely(sk_wmem_schedule(sk, copy)))
		return copy;
	/* Below the minimum of the send buffer a charge never fails. */
	const int left = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]) - sk->sk_wmem_queued;
	if (left > 0)
		sk_forced_mem_schedule(sk, min(left, copy));
	return min(copy, sk->sk_forward_alloc);
}

unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int mss_now = tcp_current_mss(sk);

	if (flags & MSG_OOB) {
		*size_goal = (int)mss_now;
		return mss_now;
	}

	/* A burst the device takes whole, at most half the peer's window. */
	u32 new_size_goal = sk->sk_gso_max_size;
	const u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
	if (cutoff && new_size_goal > cutoff)
		new_size_goal = max(cutoff, 68U - tp->tcp_header_len);

	u32 goal = (u32)tp->gso_segs * mss_now;
	if (unlikely(new_size_goal < goal || new_size_goal >= goal + mss_now)) {
		tp->gso_segs = (u16)min(new_size_goal / mss_now, (u32)sk->sk_gso_max_segs);
		goal = (u32)tp->gso_segs * mss_now;
	}
	*size_goal = (int)max(goal, mss_now);
	return mss_now;
}

void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);

	if (!skb)
		return;
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;

	/* Auto-corking: a small tail waits while earlier data is still
	 * below the stack; its completion pushes it, larger. */
	if ((int)skb->len < size_goal && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_autocorking) &&
	    !RB_EMPTY_ROOT(&sk->tcp_rtx_queue) && (unsigned int)refcount_read(&sk->sk_wmem_alloc) > skb->truesize &&
	    !TCP_SKB_CB(skb)->eor) {
		if (!test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags)) {
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPAUTOCORKING);
			set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
			smp_mb();
		}
		if ((unsigned int)refcount_read(&sk->sk_wmem_alloc) > skb->truesize)
			return;
	}

	if (flags & MSG_MORE)
		nonagle = TCP_NAGLE_CORK;
	__tcp_push_pending_frames(sk, (unsigned int)mss_now, nonagle);
}

struct sk_buff *tcp_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule)
{
	struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER + (unsigned int)size, gfp);

	if (likely(skb)) {
		bool mem_scheduled;

		skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
		if (force_schedule) {
			mem_scheduled = true;
			sk_forced_mem_schedule(sk, (int)skb->truesize);
		} else {
			mem_scheduled = sk_wmem_schedule(sk, (int)skb->truesize);
		}
		if (likely(mem_scheduled)) {
			skb_reserve(skb, MAX_TCP_HEADER);
			skb->ip_summed = CHECKSUM_PARTIAL;
			INIT_LIST_HEAD(&skb->tcp_tsorted_anchor);
			return skb;
		}
		__kfree_skb(skb);
	} else {
		if (sk->sk_prot->enter_memory_pressure)
			sk->sk_prot->enter_memory_pressure(sk);
		if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
			WRITE_ONCE(sk->sk_sndbuf, max(min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1), TCP_SNDBUF_FLOOR));
	}
	return nullptr;
}

int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size, struct ubuf_info *uarg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr *uaddr = (struct sockaddr *)msg->msg_name;
	int err, flags;

	if (!(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE) ||
	    (uaddr && msg->msg_namelen >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC))
		return -EOPNOTSUPP;
	if (tp->fastopen_req)
		return -EALREADY;

	auto *req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), sk->sk_allocation);
	if (unlikely(!req))
		return -ENOBUFS;
	req->data = msg;
	req->size = size;
	req->uarg = uarg;
	tp->fastopen_req = req;

	flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
	if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
		err = tcp_connect(sk);
		if (err) {
			tcp_set_state(sk, TCP_CLOSE);
			inet->inet_dport = 0;
			sk->sk_route_caps = 0;
		}
	}
	err = __inet_stream_connect(sk->sk_socket, uaddr, msg->msg_namelen, flags, 1);
	/* The SYN may have carried data even when the connect failed. */
	if (tp->fastopen_req) {
		*copied = req->copied;
		tcp_free_fastopen_req(tp);
		inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
	}
	return err;
}

int tcp_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct ubuf_info *uarg = nullptr;
	struct sk_buff *skb;
	struct sockcm_cookie sockc;
	int flags, err, copied = 0;
	int mss_now = 0, size_goal, copied_syn = 0;
	int process_backlog = 0;
	int zc = 0;
	long timeo;

	flags = (int)msg->msg_flags;

	if ((flags & MSG_ZEROCOPY) && size) {
		if (msg->msg_ubuf) {
			uarg = msg->msg_ubuf;
			if (sk->sk_route_caps & NETIF_F_SG)
				zc = MSG_ZEROCOPY;
		} else if (sock_flag(sk, SOCK_ZEROCOPY)) {
			skb = skb_peek_tail(&sk->sk_write_queue);
			uarg = msg_zerocopy_realloc(sk, size, skb ? skb_zcopy(skb) : nullptr);
			if (!uarg) {
				err = -ENOBUFS;
				goto out_err;
			}
			if (sk->sk_route_caps & NETIF_F_SG)
				zc = MSG_ZEROCOPY;
			else
				uarg_to_msgzc(uarg)->zerocopy = 0;
		}
	} else if (unlikely(msg->msg_flags & MSG_SPLICE_PAGES) && size) {
		if (sk->sk_route_caps & NETIF_F_SG)
			zc = MSG_SPLICE_PAGES;
	}

	if (unlikely(flags & MSG_FASTOPEN || inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) && !tp->repair) {
		err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
		if (err == -EINPROGRESS && copied_syn > 0)
			goto out;
		else if (err)
			goto out_err;
	}

	timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	tcp_rate_check_app_limited(sk);

	/* Data waits for the handshake, except on a passive fast-open
	 * child, which may answer in its SYN-RECV state. */
	if (((1 << sk->sk_state) & ~(TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT))) &&
	    !(sk->sk_state == TCP_SYN_RECV && rcu_access_pointer(tp->fastopen_rsk))) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto do_error;
	}

	if (unlikely(tp->repair)) {
		if (tp->repair_queue == TCP_RECV_QUEUE) {
			copied = tcp_send_rcvq(sk, msg, size);
			goto out_nopush;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out_err;
		/* The send queue: its data goes out as if already sent. */
	}

	sockcm_init(&sockc, sk);
	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err)) {
			err = -EINVAL;
			goto out_err;
		}
	}

	sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	copied = 0;

restart:
	mss_now = (int)tcp_send_mss(sk, &size_goal, flags);

	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto do_error;

	while (msg_data_left(msg)) {
		ssize_t copy = 0;

		skb = skb_peek_tail(&sk->sk_write_queue);
		if (skb)
			copy = size_goal - (ssize_t)skb->len;

		if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
			bool first_skb;

new_segment:
			if (!send_memory_free(sk))
				goto wait_for_space;

			if (unlikely(process_backlog >= TCP_BACKLOG_FLUSH_BUFFERS)) {
				process_backlog = 0;
				if (flush_backlog(sk))
					goto restart;
			}
			first_skb = forced_mem_ok(sk);
			skb = tcp_stream_alloc_skb(sk, 0, sk->sk_allocation, first_skb);
			if (!skb)
				goto wait_for_space;

			process_backlog++;
			tcp_skb_entail(sk, skb);
			copy = size_goal;

			/* Restored data counts as sent already. */
			if (tp->repair)
				TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
		}

		if (copy > (ssize_t)msg_data_left(msg))
			copy = (ssize_t)msg_data_left(msg);

		if (zc == 0) {
			bool merge = true;
			int i = skb_shinfo(skb)->nr_frags;
			struct page_frag *pfrag = &sk->sk_frag;

			if (!sk_page_frag_refill(sk, pfrag))
				goto wait_for_space;

			if (!skb_can_coalesce(skb, i, pfrag->page, (int)pfrag->offset)) {
				if (i >= READ_ONCE(net_hotdata.sysctl_max_skb_frags)) {
					tcp_mark_push(tp, skb);
					goto new_segment;
				}
				merge = false;
			}

			copy = min(copy, (ssize_t)(pfrag->size - pfrag->offset));

			/* Ordinary bytes never join user pages in one buffer. */
			if (unlikely(skb_zcopy_pure(skb) || skb_zcopy_managed(skb))) {
				if (tcp_downgrade_zcopy_pure(sk, skb))
					goto wait_for_space;
				skb_zcopy_downgrade_managed(skb);
			}

			copy = tcp_wmem_schedule(sk, (int)copy);
			if (!copy)
				goto wait_for_space;

			err = copy_to_frag(sk, msg, skb, pfrag, (int)copy, merge, i);
			if (err < 0)
				goto do_error;
		} else if (zc == MSG_ZEROCOPY) {
			/* The first user pages of an empty buffer make it a pure
			 * zero-copy buffer: its memory is the user's. */
			if (!skb->len)
				skb_shinfo(skb)->flags |= SKBFL_PURE_ZEROCOPY;

			if (!skb_zcopy_pure(skb)) {
				copy = tcp_wmem_schedule(sk, (int)copy);
				if (!copy)
					goto wait_for_space;
			}

			err = skb_zerocopy_iter_stream(sk, skb, msg, (int)copy, uarg);
			if (err == -EMSGSIZE || err == -EEXIST) {
				tcp_mark_push(tp, skb);
				goto new_segment;
			}
			if (err < 0)
				goto do_error;
			copy = err;
		} else if (zc == MSG_SPLICE_PAGES) {
			/* Spliced pages and a pure zero-copy buffer do not mix. */
			if (tcp_downgrade_zcopy_pure(sk, skb))
				goto wait_for_space;
			copy = tcp_wmem_schedule(sk, (int)copy);
			if (!copy)
				goto wait_for_space;

			err = (int)skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
			if (err < 0) {
				if (err == -EMSGSIZE) {
					tcp_mark_push(tp, skb);
					goto new_segment;
				}
				goto do_error;
			}
			copy = err;

			if (!(flags & MSG_NO_SHARED_FRAGS))
				skb_shinfo(skb)->flags |= SKBFL_SHARED_FRAG;

			sk_wmem_queued_add(sk, (int)copy);
			sk_mem_charge(sk, (int)copy);
		}

		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_PSH;

		WRITE_ONCE(tp->write_seq, tp->write_seq + (u32)copy);
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		tcp_skb_pcount_set(skb, 0);

		copied += (int)copy;
		if (!msg_data_left(msg)) {
			if (unlikely(flags & MSG_EOR))
				TCP_SKB_CB(skb)->eor = 1;
			goto out;
		}

		if ((int)skb->len < size_goal || (flags & MSG_OOB) || unlikely(tp->repair))
			continue;

		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, (unsigned int)mss_now, TCP_NAGLE_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, (unsigned int)mss_now);
		}
		continue;

wait_for_space:
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		tcp_remove_empty_skb(sk);
		if (copied)
			tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);

		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;

		mss_now = (int)tcp_send_mss(sk, &size_goal, flags);
	}

out:
	if (copied) {
		tx_timestamp(sk, &sockc);
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	}
out_nopush:
	/* A record allocated here is released; one the caller gave is its
	 * own. */
	if (uarg && !msg->msg_ubuf)
		net_zcopy_put(uarg);
	return copied + copied_syn;

do_error:
	tcp_remove_empty_skb(sk);
	if (copied + copied_syn)
		goto out;
out_err:
	if (uarg && !msg->msg_ubuf)
		net_zcopy_put_abort(uarg, true);
	err = sk_stream_error(sk, flags, err);
	/* Nothing queued anywhere: a writer polling for space must not
	 * wait for a wake-up that never comes. */
	if (unlikely(skb_queue_len(&sk->sk_write_queue) == 0 && RB_EMPTY_ROOT(&sk->tcp_rtx_queue) && err == -EAGAIN)) {
		sk->sk_write_space(sk);
		tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
	}
	return err;
}

int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	int ret;

	lock_sock(sk);
	ret = tcp_sendmsg_locked(sk, msg, size);
	release_sock(sk);
	return ret;
}

void tcp_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	int mss_now, size_goal;

	if (!tcp_write_queue_tail(sk))
		return;
	lock_sock(sk);
	mss_now = (int)tcp_send_mss(sk, &size_goal, 0);
	tcp_push(sk, 0, mss_now, tp->nonagle, size_goal);
	release_sock(sk);
}

} // extern "C"
