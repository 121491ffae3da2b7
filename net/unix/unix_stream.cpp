/* Local stream sockets: the send path that appends buffers straight to the
 * peer's queue, the one reader behind recvmsg, splice and socket maps
 * (peeking, writers kept apart, passed files, the out-of-band byte), poll
 * and the write-space callback.
 *
 * A buffer stays on the receiver's queue until its last byte is read;
 * UNIXCB(skb).consumed counts what readers took. The out-of-band byte is
 * a buffer of its own at its place in the stream, and oob_skb points at
 * it while it is pending (written under the queue lock). Readers hold
 * iolock, which they drop while they sleep. */
#include <korvu/af_unix.h>
#include <korvu/fs.h>
#include <korvu/freezer.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/splice.h>
#include <uapi/korvu/fcntl.h>

/* A buffer: at most UNIX_STREAM_HEAD bytes of linear room, the rest in
 * page fragments of order 3, so that allocation never needs a large
 * linear area. */
#define UNIX_SKB_FRAGS_ORDER 3
#define UNIX_STREAM_HEAD 3776
#define UNIX_STREAM_SKB_MAX (UNIX_STREAM_HEAD + (PAGE_SIZE << UNIX_SKB_FRAGS_ORDER))
#define SPLICE_F_NONBLOCK 0x02

#define UNIX_POLL_WRITABLE (POLLOUT | POLLWRNORM | POLLWRBAND)

extern "C" {

bool unix_writable(const struct sock *sk, unsigned char state)
{
	return state != TCP_LISTEN && (int)(refcount_read(&sk->sk_wmem_alloc) << 2) <= READ_ONCE(sk->sk_sndbuf);
}

void unix_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	if (unix_writable(sk, READ_ONCE(sk->sk_state))) {
		wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, UNIX_POLL_WRITABLE);
		sk_wake_async_rcu(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

} // extern "C"

/* ---- sending ---- */

/* Appends skb to the peer's queue under the peer's state lock, with the
 * sender's credentials when either side wants them; -EPIPE when the peer
 * is gone or receives no more. The out-of-band byte is marked in the
 * peer and signalled to its owner. */
static int unix_stream_queue(struct sock *sk, struct sock *other, struct sk_buff *skb, bool oob)
{
	unix_state_lock(other);
	if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
		unix_state_unlock(other);
		return -EPIPE;
	}

	maybe_add_creds(skb, sk, other);
	scm_stat_add(other, skb);
	if (oob) {
		spin_lock(&other->sk_receive_queue.lock);
		WRITE_ONCE(unix_sk(other)->oob_skb, skb);
		__skb_queue_tail(&other->sk_receive_queue, skb);
		spin_unlock(&other->sk_receive_queue.lock);
		sk_send_sigurg(other);
	} else {
		skb_queue_tail(&other->sk_receive_queue, skb);
	}
	unix_state_unlock(other);
	other->sk_data_ready(other);
	return 0;
}

/* The next buffer of a send, filled from the message: at most half the
 * send buffer (two buffers fit in the pipe) and at most
 * UNIX_STREAM_SKB_MAX. *size is what it holds. */
static struct sk_buff *unix_stream_build(struct sock *sk, struct msghdr *msg, int left, struct scm_cookie *scm,
					 bool with_fds, int *size, int *err)
{
	bool dontwait = msg->msg_flags & MSG_DONTWAIT;
	bool splice = msg->msg_flags & MSG_SPLICE_PAGES;
	struct sk_buff *skb;
	int len = left, paged = 0;

	if (splice) {
		skb = sock_alloc_send_pskb(sk, 0, 0, dontwait, err, 0);
	} else {
		len = min_t(int, len, (READ_ONCE(sk->sk_sndbuf) >> 1) - 64);
		len = min_t(int, len, UNIX_STREAM_SKB_MAX);
		paged = min_t(int, len, PAGE_ALIGN(max_t(int, 0, len - UNIX_STREAM_HEAD)));
		skb = sock_alloc_send_pskb(sk, len - paged, paged, dontwait, err, UNIX_SKB_FRAGS_ORDER);
	}
	if (!skb)
		return nullptr;

	*err = unix_scm_to_skb(scm, skb, with_fds);
	if (*err)
		goto fail;

	if (splice) {
		ssize_t spliced;

		skb->ip_summed = CHECKSUM_UNNECESSARY;
		spliced = skb_splice_from_iter(skb, &msg->msg_iter, len, sk->sk_allocation);
		if (spliced < 0) {
			*err = (int)spliced;
			goto fail;
		}
		len = (int)spliced;
		/* Spliced pages are charged here; allocation charged the rest. */
		refcount_add(len, &sk->sk_wmem_alloc);
	} else {
		skb_put(skb, len - paged);
		skb->data_len = paged;
		skb->len = len;
		*err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, len);
		if (*err)
			goto fail;
	}
	*size = len;
	return skb;

fail:
	consume_skb(skb);
	return nullptr;
}

/* The out-of-band byte: one more buffer, marked in the peer. */
static int queue_oob(struct socket *sock, struct msghdr *msg, struct sock *other, struct scm_cookie *scm,
		     bool fds_sent)
{
	struct sk_buff *skb;
	int err;

	skb = sock_alloc_send_skb(sock->sk, 1, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;

	err = unix_scm_to_skb(scm, skb, !fds_sent);
	if (!err) {
		skb_put(skb, 1);
		err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, 1);
	}
	if (!err)
		err = unix_stream_queue(sock->sk, other, skb, true);
	if (err)
		consume_skb(skb);
	return err;
}

extern "C" int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	bool oob = msg->msg_flags & MSG_OOB;
	struct sock *sk = sock->sk, *other;
	struct scm_cookie scm;
	bool fds_sent = false;
	int err, sent = 0;
	int in_band = len;

	err = scm_send(sock, msg, &scm, false);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);

	if (oob) {
		/* The last byte is the urgent one. */
		if (!len) {
			err = -EOPNOTSUPP;
			goto out;
		}
		in_band--;
	}
	if (msg->msg_namelen) {
		err = READ_ONCE(sk->sk_state) == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out;
	}

	/* The connection's reference keeps the peer while this socket lives. */
	other = unix_peer(sk);
	if (!other) {
		err = -ENOTCONN;
		goto out;
	}
	if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
		goto broken_pipe;

	while (sent < in_band) {
		struct sk_buff *skb;
		int size;

		/* Files travel with the first buffer only. */
		skb = unix_stream_build(sk, msg, in_band - sent, &scm, !fds_sent, &size, &err);
		if (!skb)
			goto out;
		fds_sent = true;

		err = unix_stream_queue(sk, other, skb, false);
		if (err) {
			consume_skb(skb);
			goto broken_pipe;
		}
		sent += size;
	}

	if (oob) {
		err = queue_oob(sock, msg, other, &scm, fds_sent);
		if (err)
			goto out;
		sent++;
	}
	scm_destroy(&scm);
	return sent;

broken_pipe:
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out:
	scm_destroy(&scm);
	return sent ?: err;
}

/* ---- the reader ---- */

struct unix_stream_read_state {
	int (*recv_actor)(struct sk_buff *, int, int, struct unix_stream_read_state *);
	struct socket *socket;
	struct msghdr *msg;
	struct pipe_inode_info *pipe;
	size_t size;
	int flags;
	unsigned int splice_flags;
};

/* Whether a sleeping reader has a reason to look again. */
static bool unix_stream_wait_over(struct sock *sk, struct sk_buff *last, long timeo)
{
	return skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
	       signal_pending(current) || !timeo;
}

/* Sleeps until a buffer follows last, or an error, a shut receive side, a
 * signal or the end of the time-out. */
static long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last, bool freezable)
{
	unsigned int task_state = TASK_INTERRUPTIBLE | (freezable ? TASK_FREEZABLE : 0);
	DEFINE_WAIT(wait);

	unix_state_lock(sk);
	for (;;) {
		prepare_to_wait(sk_sleep(sk), &wait, task_state);
		if (unix_stream_wait_over(sk, last, timeo))
			break;

		sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
		unix_state_unlock(sk);
		timeo = schedule_timeout(timeo);
		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_DEAD))
			break;
		sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	}
	finish_wait(sk_sleep(sk), &wait);
	unix_state_unlock(sk);
	return timeo;
}

/* Reads the pending out-of-band byte, which stays in the queue, read,
 * until the in-band reader passes it. */
static int unix_stream_recv_urg(struct unix_stream_read_state *state)
{
	struct sock *sk = state->socket->sk;
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct unix_sock *u = unix_sk(sk);
	bool peek = state->flags & MSG_PEEK;
	struct sk_buff *oob, *read_before = nullptr;
	int chunk;

	mutex_lock(&u->iolock);
	unix_state_lock(sk);
	spin_lock(&queue->lock);

	oob = u->oob_skb;
	if (!oob || sock_flag(sk, SOCK_URGINLINE)) {
		spin_unlock(&queue->lock);
		unix_state_unlock(sk);
		mutex_unlock(&u->iolock);
		return -EINVAL;
	}

	if (!peek) {
		struct sk_buff *prev = skb_peek_prev(oob, queue);

		WRITE_ONCE(u->oob_skb, nullptr);
		/* A fully read buffer just before the byte goes now; the
		 * in-band reader would only step over it. */
		if (prev && !unix_skb_len(prev)) {
			__skb_unlink(prev, queue);
			read_before = prev;
		}
	}
	spin_unlock(&queue->lock);
	unix_state_unlock(sk);

	chunk = state->recv_actor(oob, 0, 1, state);
	if (!peek)
		UNIXCB(oob).consumed += 1;
	mutex_unlock(&u->iolock);
	consume_skb(read_before);

	if (chunk < 0)
		return -EFAULT;
	state->msg->msg_flags |= MSG_OOB;
	return 1;
}

/* Caller holds the state lock. Steps over a fully read buffer at the head
 * and settles what an in-band read does at the out-of-band byte: stop
 * before it once data was copied, otherwise take it (read inline) or step
 * over it. Returns the buffer to read from, or NULL. */
static struct sk_buff *manage_oob(struct sk_buff *skb, struct sock *sk, int flags, int copied)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct sk_buff *read_head = nullptr, *skipped = nullptr;
	struct unix_sock *u = unix_sk(sk);
	bool peek = flags & MSG_PEEK;
	bool inline_oob;

	if (likely(unix_skb_len(skb) && skb != READ_ONCE(u->oob_skb)))
		return skb;

	spin_lock(&queue->lock);
	if (!unix_skb_len(skb)) {
		struct sk_buff *next = skb_peek_next(skb, queue);

		if (copied && (!u->oob_skb || skb == u->oob_skb)) {
			next = nullptr;
		} else if (!peek) {
			__skb_unlink(skb, queue);
			read_head = skb;
		}
		skb = next;
	}

	if (skb && skb == u->oob_skb) {
		inline_oob = sock_flag(sk, SOCK_URGINLINE);
		if (copied) {
			skb = nullptr;
		} else if (!peek) {
			WRITE_ONCE(u->oob_skb, nullptr);
			if (!inline_oob) {
				__skb_unlink(skb, queue);
				skipped = skb;
				skb = skb_peek(queue);
			}
		} else if (!inline_oob) {
			skb = skb_peek_next(skb, queue);
		}
	}
	spin_unlock(&queue->lock);

	consume_skb(read_head);
	kfree_skb_reason(skipped, SKB_DROP_REASON_UNIX_SKIP_OOB);
	return skb;
}

/* Caller holds the state lock. The buffer to read next, from skb on: past
 * the out-of-band handling and past skip bytes (advancing last over the
 * buffers skipped). NULL at the end of the queue; *stop then says the
 * read ends before the out-of-band byte. */
static struct sk_buff *unix_stream_locate(struct sock *sk, struct sk_buff *skb, int flags, int copied, int *skip,
					  struct sk_buff **last, bool *stop)
{
	*stop = false;
	if (!skb)
		return nullptr;

	skb = manage_oob(skb, sk, flags, copied);
	if (!skb) {
		*stop = copied;
		return nullptr;
	}

	while (*skip >= (int)unix_skb_len(skb)) {
		*skip -= unix_skb_len(skb);
		*last = skb;
		skb = skb_peek_next(skb, &sk->sk_receive_queue);
		if (!skb)
			return nullptr;
	}
	return skb;
}

static int unix_stream_read_generic(struct unix_stream_read_state *state, bool freezable)
{
	struct socket *sock = state->socket;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int flags = state->flags;
	bool peek = flags & MSG_PEEK;
	size_t size = state->size;
	bool check_creds = false;
	struct scm_cookie scm;
	int copied = 0, err = 0;
	int target, skip;
	long timeo;

	if (unlikely(READ_ONCE(sk->sk_state) != TCP_ESTABLISHED))
		return -EINVAL;
	if (unlikely(flags & MSG_OOB))
		return unix_stream_recv_urg(state);

	target = sock_rcvlowat(sk, flags & MSG_WAITALL, size);
	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	memset(&scm, 0, sizeof(scm));

	/* Held while copying out, so that concurrent readers cannot reorder
	 * the stream. */
	mutex_lock(&u->iolock);
	skip = max(sk_peek_offset(sk, flags), 0);

	for (;;) {
		struct sk_buff *skb, *last;
		bool stop;

		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_DEAD)) {
			err = -ECONNRESET;
			goto unlock;
		}
		last = skb = skb_peek(&sk->sk_receive_queue);

		/* The state lock is held at the top of each pass. */
		for (;;) {
			int chunk;

			skb = unix_stream_locate(sk, skb, flags, copied, &skip, &last, &stop);
			if (!skb)
				break;
			unix_state_unlock(sk);

			/* Data of different writers never share a read when the
			 * reader takes credentials. */
			if (check_creds) {
				if (!unix_skb_scm_eq(skb, &scm))
					goto done;
			} else if (unix_wants_creds(sock)) {
				scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
				scm.secid = UNIXCB(skb).secid;
				check_creds = true;
			}

			if (state->msg && state->msg->msg_name)
				unix_copy_addr(state->msg, skb->sk);

			chunk = min_t(unsigned int, unix_skb_len(skb) - skip, size);
			chunk = state->recv_actor(skb, skip, chunk, state);
			if (chunk < 0) {
				if (!copied)
					err = -EFAULT;
				goto done;
			}
			copied += chunk;
			size -= chunk;

			if (!peek) {
				UNIXCB(skb).consumed += chunk;
				sk_peek_offset_bwd(sk, chunk);
				if (UNIXCB(skb).fp) {
					scm_stat_del(sk, skb);
					unix_detach_fds(&scm, skb);
				}
				if (unix_skb_len(skb))
					goto done;
				skb_unlink(skb, &sk->sk_receive_queue);
				consume_skb(skb);
				/* Files are never merged across reads. */
				if (scm.fp || !size)
					goto done;
				goto next_pass;
			}

			/* A peek hands out duplicates of the files and stops at
			 * them. */
			if (UNIXCB(skb).fp)
				unix_peek_fds(&scm, skb);
			sk_peek_offset_fwd(sk, chunk);
			if (UNIXCB(skb).fp || !size)
				goto done;

			skip = 0;
			last = skb;
			unix_state_lock(sk);
			skb = skb_peek_next(skb, &sk->sk_receive_queue);
			if (!skb)
				goto unlock;
		}

		/* Nothing more to read now. */
		if (stop || copied >= target)
			goto unlock;
		err = sock_error(sk);
		if (err || (sk->sk_shutdown & RCV_SHUTDOWN))
			goto unlock;
		unix_state_unlock(sk);
		if (!timeo) {
			err = -EAGAIN;
			goto done;
		}

		mutex_unlock(&u->iolock);
		timeo = unix_stream_data_wait(sk, timeo, last, freezable);
		if (signal_pending(current)) {
			scm_destroy(&scm);
			return copied ?: sock_intr_errno(timeo);
		}
		mutex_lock(&u->iolock);
next_pass:;
	}

unlock:
	unix_state_unlock(sk);
done:
	mutex_unlock(&u->iolock);
	if (state->msg)
		scm_recv_unix(sock, state->msg, &scm, flags);
	else
		scm_destroy(&scm);
	return copied ?: err;
}

static int unix_stream_read_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	int err = skb_copy_datagram_msg(skb, UNIXCB(skb).consumed + skip, state->msg, chunk);

	return err ?: chunk;
}

extern "C" int __unix_stream_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags)
{
	struct unix_stream_read_state state = {
		.recv_actor = unix_stream_read_actor,
		.socket = sk->sk_socket,
		.msg = msg,
		.pipe = nullptr,
		.size = size,
		.flags = flags,
		.splice_flags = 0,
	};

	return unix_stream_read_generic(&state, true);
}

extern "C" int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	const struct proto *prot = READ_ONCE(sk->sk_prot);

	/* A socket put into a socket map reads through the map's protocol. */
	if (prot != &unix_stream_proto)
		return prot->recvmsg(sk, msg, size, flags, nullptr);
	return __unix_stream_recvmsg(sk, msg, size, flags);
}

static int unix_stream_splice_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	return skb_splice_bits(skb, state->socket->sk, UNIXCB(skb).consumed + skip, state->pipe, chunk,
			       state->splice_flags);
}

extern "C" ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
					   size_t size, unsigned int flags)
{
	bool nonblock = (sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK);
	struct unix_stream_read_state state = {
		.recv_actor = unix_stream_splice_actor,
		.socket = sock,
		.msg = nullptr,
		.pipe = pipe,
		.size = size,
		.flags = nonblock ? MSG_DONTWAIT : 0,
		.splice_flags = flags,
	};

	if (unlikely(*ppos))
		return -ESPIPE;
	return unix_stream_read_generic(&state, false);
}

extern "C" __poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned char state;
	__poll_t mask = 0;
	u8 shutdown;

	sock_poll_wait(file, sock, wait);
	shutdown = READ_ONCE(sk->sk_shutdown);
	state = READ_ONCE(sk->sk_state);

	if (READ_ONCE(sk->sk_err))
		mask |= POLLERR;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty_lockless(&sk->sk_receive_queue) || sk_is_readable(sk))
		mask |= POLLIN | POLLRDNORM;
	if (READ_ONCE(unix_sk(sk)->oob_skb))
		mask |= POLLPRI;
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && state == TCP_CLOSE)
		mask |= POLLHUP;
	if (state == TCP_LISTEN)
		return mask;

	/* Writable also after the peer shut down: the next write reports the
	 * broken pipe instead of a writer waiting for ever. */
	if (unix_writable(sk, state))
		mask |= UNIX_POLL_WRITABLE;
	return mask;
}

extern "C" int unix_stream_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb;
	int err;

	if (unlikely(READ_ONCE(sk->sk_state) != TCP_ESTABLISHED))
		return -ENOTCONN;
	err = sock_error(sk);
	if (err)
		return err;

	mutex_lock(&u->iolock);
	spin_lock(&queue->lock);
	skb = __skb_dequeue(queue);
	if (!skb || skb == u->oob_skb) {
		/* The map never sees the out-of-band byte. */
		if (skb)
			WRITE_ONCE(u->oob_skb, nullptr);
		spin_unlock(&queue->lock);
		mutex_unlock(&u->iolock);
		kfree_skb_reason(skb, SKB_DROP_REASON_UNIX_SKIP_OOB);
		return -EAGAIN;
	}
	spin_unlock(&queue->lock);

	/* The map takes the bare buffer: its files and credentials go here. */
	scm_stat_del(sk, skb);
	unix_destruct_scm(skb);
	skb->destructor = sock_wfree;
	mutex_unlock(&u->iolock);
	return recv_actor(sk, skb);
}
