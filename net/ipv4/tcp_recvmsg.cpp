/* Moving in-order data from a TCP socket to its reader: the receive call
 * with peeking, the low-water mark, urgent data and receive time stamps,
 * the readable-bytes count, and the in-kernel consumers (whole-buffer
 * reader, consumed-bytes notice, splicing into a pipe).
 *
 * The receive queue holds in-order buffers from copied_seq to rcv_nxt; a
 * buffer leaves it only when its last byte (or its FIN) was read. The
 * caller owns the socket throughout tcp_recvmsg_locked; the backlog runs
 * while the reader waits, or explicitly once its target is met, so ACKs
 * keep being processed during long reads. */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/net.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/splice.h>
#include <korvu/tcp.h>
#include <korvu/time.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/tcp.h>

namespace {

// Serves the readers of the receive queue, with tp->copied_seq as the cursor they share.
// tcp_recvmsg holds the socket lock around tcp_recvmsg_locked, which copies bytes and gathers time
// stamps; control messages are written once the lock is released, and the bits below carry what
// the loop noted out to that step. Splicing goes through tcp_read_sock with a pipe-filling actor,
// which advances the cursor as it goes. tcp_read_skb instead hands over whole buffers without
// moving the cursor, while tcp_read_done moves it past bytes already consumed.
constexpr int TCP_CMSG_INQ = 1;
constexpr int TCP_CMSG_TSTAMP = 2;


/* The out-of-band read: the one urgent byte, never blocking. */
int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// No urgent byte to fetch: it is delivered inline, none was announced, or an earlier MSG_OOB
	// read took it and left TCP_URG_READ behind.
	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || (tp->urg_data & TCP_URG_READ))
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	if (tp->urg_data & TCP_URG_VALID) {
		int err = 0;
		// The cast keeps only the low eight bits, the byte itself; the state flags share the same
		// field.
		char c = (char)tp->urg_data;

		if (!(flags & MSG_PEEK))
			WRITE_ONCE(tp->urg_data, TCP_URG_READ);
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC))
				err = memcpy_to_msg(msg, &c, 1);
			len = 1;
		} else {
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}
	// The urgent byte was announced but is not here yet: 0 if no more data can come, otherwise
	// -EAGAIN, since this read does not wait.
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

/* Repair mode reads the send side whole: the retransmission queue, then
 * what was never sent. */
int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
	int copied = 0;
	int err = 0;

	for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb)) {
		err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
		if (err)
			return err;
		copied += (int)skb->len;
	}
	struct sk_buff *skb;
	skb_queue_walk(&sk->sk_write_queue, skb)
	{
		err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
		if (err)
			break;
		copied += (int)skb->len;
	}
	(void)len;
	// An error in either queue wins over the bytes already copied, unlike the receive path, which
	// reports partial progress. Nothing is dequeued.
	return err ?: copied;
}

// Request passed through the read descriptor to the splice actor. tcp_splice_read lowers len after
// each round, so it holds the bytes still wanted.
struct tcp_splice_state {
	struct pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

// Read actor called by __tcp_read_sock for each run of bytes. It lowers count by what the pipe
// took: with count 1000 and a run of 1448 at most 1000 bytes move, and a count of 0 tells the
// reader to stop.
int tcp_splice_data_recv(read_descriptor_t *rd_desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	auto *tss = (struct tcp_splice_state *)rd_desc->arg.data;
	int ret = skb_splice_bits(skb, skb->sk, offset, tss->pipe, (unsigned int)min(rd_desc->count, len), tss->flags);

	if (ret > 0)
		rd_desc->count -= (size_t)ret;
	return ret;
}

int __tcp_splice_read(struct sock *sk, struct tcp_splice_state *tss)
{
	read_descriptor_t rd_desc = {};

	rd_desc.arg.data = tss;
	rd_desc.count = tss->len;
	return tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
}

} // namespace

extern "C" {

// Slot 0 takes the software stamp and slot 2 the hardware one. An absent stamp must be written as
// zero: the caller's structure starts uninitialised and is reused from buffer to buffer, and
// tcp_recv_timestamp takes zero to mean none.
void tcp_update_recv_tstamps(struct sk_buff *skb, struct scm_timestamping_internal *tss)
{
	if (skb->tstamp)
		tss->ts[0] = ktime_to_timespec64(skb->tstamp);
	else
		tss->ts[0] = (struct timespec64){0, 0};
	if (skb_hwtstamps(skb)->hwtstamp)
		tss->ts[2] = ktime_to_timespec64(skb_hwtstamps(skb)->hwtstamp);
	else
		tss->ts[2] = (struct timespec64){0, 0};
}

// Serves two interfaces from the same stamps: the single SO_TIMESTAMP or SO_TIMESTAMPNS message,
// and the SO_TIMESTAMPING triple. SOCK_TSTAMP_NEW selects the newer structure layouts for both.
void tcp_recv_timestamp(struct msghdr *msg, const struct sock *sk, struct scm_timestamping_internal *tss)
{
	const int new_tstamp = sock_flag(sk, SOCK_TSTAMP_NEW);
	const u32 tsflags = READ_ONCE(sk->sk_tsflags);
	bool has_timestamping = false;

	if (tss->ts[0].tv_sec || tss->ts[0].tv_nsec) {
		if (sock_flag(sk, SOCK_RCVTSTAMP)) {
			if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
				if (new_tstamp) {
					struct __kernel_timespec kts = {tss->ts[0].tv_sec, tss->ts[0].tv_nsec};
					put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_NEW, sizeof(kts), &kts);
				} else {
					struct __kernel_old_timespec_sock ts_old = {(long)tss->ts[0].tv_sec,
										    (long)tss->ts[0].tv_nsec};
					put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_OLD, sizeof(ts_old), &ts_old);
				}
			} else {
				if (new_tstamp) {
					struct __kernel_sock_timeval stv = {};
					stv.tv_sec = tss->ts[0].tv_sec;
					// Division truncates: 1234567 ns becomes 1234 us.
					stv.tv_usec = tss->ts[0].tv_nsec / 1000;
					put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_NEW, sizeof(stv), &stv);
				} else {
					struct __kernel_old_timeval tv = {};
					tv.tv_sec = (long)tss->ts[0].tv_sec;
					tv.tv_usec = (long)(tss->ts[0].tv_nsec / 1000);
					put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_OLD, sizeof(tv), &tv);
				}
			}
		}
		// This may zero ts[0], so it has to follow the messages above that read it. Without
		// OPT_RX_FILTER the stamp is reported even if receive stamping was not requested on this
		// socket; with it, RX_SOFTWARE must be set too.
		if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) &&
		    ((tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)))
			has_timestamping = true;
		else
			tss->ts[0] = (struct timespec64){0, 0};
	}
	if (tss->ts[2].tv_sec || tss->ts[2].tv_nsec) {
		if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) &&
		    ((tsflags & SOF_TIMESTAMPING_RX_HARDWARE) || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)))
			has_timestamping = true;
		else
			tss->ts[2] = (struct timespec64){0, 0};
	}
	if (has_timestamping) {
		tss->ts[1] = (struct timespec64){0, 0};
		if (sock_flag(sk, SOCK_TSTAMP_NEW))
			put_cmsg_scm_timestamping64(msg, tss);
		else
			put_cmsg_scm_timestamping(msg, tss);
	}
}

int tcp_peek_len(struct socket *sock) { return tcp_inq(sock->sk); }

// Each pass searches the queue afresh for the buffer holding *seq, because waiting or running the
// backlog can change the queue. It then copies from that buffer, waits for more, or ends. Errors
// met after some bytes were copied give way to the byte count.
int tcp_recvmsg_locked(struct sock *sk, struct msghdr *msg, size_t len, int flags,
		       struct scm_timestamping_internal *tss, int *cmsg_flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	u32 peek_seq = 0;
	u32 *seq;
	unsigned long used;
	int err = -ENOTCONN;
	int target;
	long timeo;
	u32 urg_hole = 0;
	int last_copied_dmabuf = -1;

	if (sk->sk_state == TCP_LISTEN)
		goto out;
	if (tp->recvmsg_inq)
		*cmsg_flags = TCP_CMSG_INQ;
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	if (flags & MSG_OOB)
		return tcp_recv_urg(sk, msg, (int)len, flags);

	if (unlikely(tp->repair)) {
		err = -EPERM;
		if (!(flags & MSG_PEEK))
			goto out;
		if (tp->repair_queue == TCP_SEND_QUEUE)
			return tcp_peek_sndq(sk, msg, (int)len);
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out;
		/* The receive queue: an ordinary peek. */
	}

	// Consuming reads advance copied_seq itself through this pointer; a peek advances the local
	// peek_seq, so the same code leaves the stream position untouched.
	seq = &tp->copied_seq;
	if (flags & MSG_PEEK) {
		peek_seq = tp->copied_seq + (u32)max(sk_peek_offset(sk, flags), 0);
		seq = &peek_seq;
	}
	// The bytes to gather before returning without a further wait: all of len under MSG_WAITALL,
	// else the low-water mark. The cap keeps a huge len within int.
	target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)min(len, (size_t)INT_MAX));

	do {
		u32 offset;
		struct sk_buff *skb = nullptr;

		/* Ordinary reads stop at the urgent mark. */
		if (unlikely(tp->urg_data) && tp->urg_seq == *seq) {
			if (copied)
				break;
			if (signal_pending(current)) {
				copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}

		// Covers an empty queue, where the walk never sets last. After a fruitless walk last is
		// the tail seen, which lets sk_wait_data recognise a newly queued buffer.
		struct sk_buff *last = skb_peek_tail(&sk->sk_receive_queue);
		bool found = false;
		bool found_fin = false;
		skb_queue_walk(&sk->sk_receive_queue, skb)
		{
			last = skb;
			if (WARN(before(*seq, TCP_SKB_CB(skb)->seq),
				 "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq,
				 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
				break;
			// With a buffer at seq 1000 holding 500 bytes and *seq at 1200, offset is 300 short of
			// the end, at 200. At *seq 1500 offset equals the length, so only a FIN can still be
			// taken from it.
			offset = *seq - TCP_SKB_CB(skb)->seq;
			if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
				pr_err_once("TCP: %s: found a SYN, please report !\n", __func__);
				offset--;
			}
			if (offset < skb->len) {
				found = true;
				break;
			}
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
				found_fin = true;
				break;
			}
			WARN(!(flags & MSG_PEEK), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n",
			     *seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
		}
		if (found_fin)
			goto found_fin_ok;

		if (!found) {
			/* Nothing readable: decide whether to wait. */
			if (copied >= target && !READ_ONCE(sk->sk_backlog.tail))
				break;
			if (copied) {
				// sk_err is only tested here, not cleared, so the bytes are returned now and the
				// next call reports the error.
				if (!timeo || sk->sk_err || sk->sk_state == TCP_CLOSE ||
				    (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
					break;
			} else {
				// End of stream comes first, so a finished connection returns 0 rather than an
				// error.
				if (sock_flag(sk, SOCK_DONE))
					break;
				if (sk->sk_err) {
					copied = sock_error(sk);
					break;
				}
				if (sk->sk_shutdown & RCV_SHUTDOWN)
					break;
				if (sk->sk_state == TCP_CLOSE) {
					copied = -ENOTCONN;
					break;
				}
				if (!timeo) {
					copied = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					copied = sock_intr_errno(timeo);
					break;
				}
			}

			if (copied >= target) {
				/* Let ACKs on the backlog run before reading on. */
				__sk_flush_backlog(sk);
			} else {
				tcp_cleanup_rbuf(sk, copied);
				err = sk_wait_data(sk, &timeo, last);
				if (err < 0) {
					// Leaving through out skips the final tcp_cleanup_rbuf, which has already run
					// just before the wait.
					err = copied ?: err;
					goto out;
				}
			}

			if ((flags & MSG_PEEK) &&
			    (peek_seq - (u32)max(sk_peek_offset(sk, flags), 0) - (u32)copied - urg_hole !=
			     tp->copied_seq)) {
				pr_debug("TCP: TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
					 task_pid_nr(current));
				peek_seq = tp->copied_seq + (u32)max(sk_peek_offset(sk, flags), 0);
			}
			continue;
		}

		/* Readable data in skb from offset. */
		used = skb->len - offset;
		if (len < used)
			used = len;

		if (unlikely(tp->urg_data)) {
			// With *seq at 100, urg_seq at 105 and 20 bytes available, used becomes 5 and the next
			// pass stops at the mark. A later call starts with urg_offset 0 and steps over the
			// byte unless it is inline. A mark already passed wraps to a large value and is
			// ignored.
			u32 urg_offset = tp->urg_seq - *seq;
			if (urg_offset < used) {
				if (!urg_offset) {
					if (!sock_flag(sk, SOCK_URGINLINE)) {
						WRITE_ONCE(*seq, *seq + 1);
						urg_hole++;
						offset++;
						used--;
						if (!used)
							goto skip_copy;
					}
				} else {
					used = urg_offset;
				}
			}
		}

		if (!(flags & MSG_TRUNC)) {
			// One call does not mix buffer kinds: after a copy from a readable buffer, an
			// unreadable one ends the read with the bytes gathered so far.
			if (last_copied_dmabuf != -1 && last_copied_dmabuf != !skb_frags_readable(skb))
				break;
			if (skb_frags_readable(skb)) {
				err = skb_copy_datagram_msg(skb, (int)offset, msg, (int)used);
				if (err) {
					if (!copied)
						copied = -EFAULT;
					break;
				}
			} else {
				/* Until device-memory receive: such buffers
				 * cannot be read by this call. */
				if (!copied)
					copied = -EFAULT;
				break;
			}
			last_copied_dmabuf = !skb_frags_readable(skb);
		}

		WRITE_ONCE(*seq, *seq + (u32)used);
		copied += (int)used;
		len -= used;
		if (flags & MSG_PEEK)
			sk_peek_offset_fwd(sk, (int)used);
		else
			sk_peek_offset_bwd(sk, (int)used);
		tcp_rcv_space_adjust(sk);

	skip_copy:
		// Tests copied_seq rather than *seq, so a peek past the mark does not discard the urgent
		// state.
		if (unlikely(tp->urg_data) && after(tp->copied_seq, tp->urg_seq)) {
			WRITE_ONCE(tp->urg_data, 0);
			tcp_fast_path_check(sk);
		}
		if (TCP_SKB_CB(skb)->has_rxtstamp) {
			tcp_update_recv_tstamps(skb, tss);
			*cmsg_flags |= TCP_CMSG_TSTAMP;
		}
		// In a do-while, continue goes to the len test: a partly read buffer stays queued, and the
		// loop ends if the request is filled.
		if (used + offset < skb->len)
			continue;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			goto found_fin_ok;
		if (!(flags & MSG_PEEK))
			tcp_eat_recv_skb(sk, skb);
		continue;

	found_fin_ok:
		/* The FIN takes one sequence number and ends the read. */
		WRITE_ONCE(*seq, *seq + 1);
		if (!(flags & MSG_PEEK))
			tcp_eat_recv_skb(sk, skb);
		break;
	} while (len > 0);

	/* A read that emptied the buffer may owe the peer a window update. */
	tcp_cleanup_rbuf(sk, copied);
	return copied;

out:
	return err;
}

int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	int cmsg_flags = 0;
	// Left uninitialised; it is read only when TCP_CMSG_TSTAMP shows that a buffer filled it.
	struct scm_timestamping_internal tss;
	int ret;

	if (unlikely(flags & MSG_ERRQUEUE))
		return inet_recv_error(sk, msg, (int)len, addr_len);
	/* Until busy polling: the reader always waits on the socket. */

	lock_sock(sk);
	ret = tcp_recvmsg_locked(sk, msg, len, flags, &tss, &cmsg_flags);
	release_sock(sk);

	// Runs after release_sock because tcp_inq_hint may take the socket lock itself.
	if ((cmsg_flags || msg->msg_get_inq) && ret >= 0) {
		if (cmsg_flags & TCP_CMSG_TSTAMP)
			tcp_recv_timestamp(msg, sk, &tss);
		if (msg->msg_get_inq) {
			msg->msg_inq = tcp_inq_hint(sk);
			if (cmsg_flags & TCP_CMSG_INQ)
				put_cmsg(msg, SOL_TCP, TCP_CM_INQ, sizeof(msg->msg_inq), &msg->msg_inq);
		}
	}
	return ret;
}

// Unlinks each buffer before passing it on and stops after a FIN or a negative result. A failure
// is returned only if nothing was counted before it. copied_seq stays where it was.
int tcp_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct sk_buff *skb;
	int copied = 0;

	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		u8 tcp_flags;
		int used;

		__skb_unlink(skb, &sk->sk_receive_queue);
		/* The actor owns the buffer now: its receive charge is
		 * returned, and it holds the socket until freed. */
		skb_orphan(skb);
		if (refcount_inc_not_zero(&sk->sk_refcnt)) {
			skb->sk = sk;
			skb->destructor = sock_efree;
		} else {
			WARN_ON_ONCE(1);
		}
		// Saved before the call, since the actor may free the buffer.
		tcp_flags = TCP_SKB_CB(skb)->tcp_flags;
		used = recv_actor(sk, skb);
		if (used < 0) {
			if (!copied)
				copied = used;
			break;
		}
		copied += used;
		if (tcp_flags & TCPHDR_FIN)
			break;
	}
	return copied;
}

// Example: copied_seq 1000, two buffers of 200 bytes, len 300. The first is freed, the second
// stays queued with 100 bytes taken, and copied_seq becomes 1300.
void tcp_read_done(struct sock *sk, size_t len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	struct sk_buff *skb;
	size_t left;
	u32 offset;

	if (sk->sk_state == TCP_LISTEN)
		return;
	left = len;
	while (left && (skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		size_t used = skb->len - offset;

		if (used > left)
			used = left;
		seq += (u32)used;
		left -= used;
		if (skb->len > offset + used)
			break;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			tcp_eat_recv_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_recv_skb(sk, skb);
	}
	// Must precede tcp_cleanup_rbuf, which checks copied_seq against the head buffer and works out
	// the window from the current state.
	WRITE_ONCE(tp->copied_seq, seq);
	tcp_rcv_space_adjust(sk);
	if (left != len)
		tcp_cleanup_rbuf(sk, (int)(len - left));
}

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	struct sock *sk = sock->sk;
	struct tcp_splice_state tss = {pipe, len, flags};
	ssize_t spliced = 0;
	int ret = 0;
	long timeo;

	if (unlikely(*ppos))
		return -ESPIPE;

	lock_sock(sk);
	timeo = sock_rcvtimeo(sk, sock->file->f_flags & O_NONBLOCK);
	while (tss.len) {
		ret = __tcp_splice_read(sk, &tss);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			/* Urgent data at the head holds reading up; waiting
			 * would not help. */
			if (!skb_queue_empty(&sk->sk_receive_queue))
				break;
			// The queue was just seen empty, so null stands for its last known tail.
			ret = sk_wait_data(sk, &timeo, nullptr);
			if (ret < 0)
				break;
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= (size_t)ret;
		spliced += ret;
		if (!tss.len || !timeo)
			break;
		// Dropping and retaking the lock lets the backlog be processed between rounds; the socket
		// may have changed, hence the checks that follow.
		release_sock(sk);
		lock_sock(sk);
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}
	release_sock(sk);
	// Bytes already in the pipe outrank a later error or signal.
	if (spliced)
		return spliced;
	return ret;
}

} // extern "C"
