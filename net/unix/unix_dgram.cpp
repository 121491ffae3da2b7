/* Local datagram and sequenced-packet sockets: one buffer per message on
 * the receiver's queue, bounded by the receiver's backlog, with the relay
 * that wakes blocked and polling senders when the receiver drains.
 *
 * A sender that finds a connected receiver full hangs its peer_wake entry
 * on the receiver's peer wait queue (at most one such entry per sender,
 * guarded by that queue's lock); the receiver wakes the queue after each
 * datagram it takes, and the entry relays the event to the sender's own
 * wait queue. */
#include <korvu/af_unix.h>
#include <korvu/filter.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/timekeeping.h>

/* The linear part of a datagram; the rest goes into page fragments. */
#define UNIX_DGRAM_HEAD_MAX 16064
#define UNIX_SKB_FRAGS_ORDER 3

/* What a send may hold back from the send buffer. */
#define UNIX_DGRAM_SNDBUF_RESERVE 32

#define UNIX_POLL_WRITABLE (POLLOUT | POLLWRNORM | POLLWRBAND)

extern "C" {

/* The wake function of peer_wake, run under the receiver's peer-queue
 * lock: the entry leaves that queue and the sender's own queue hears the
 * same event. */
int unix_dgram_peer_wake_relay(wait_queue_entry_t *q, unsigned int mode, int flags, void *key)
{
	struct unix_sock *sender = container_of(q, struct unix_sock, peer_wake);
	struct sock *receiver = (struct sock *)q->private_;
	wait_queue_head_t *sleepers;

	__remove_wait_queue(&unix_sk(receiver)->peer_wait, q);
	q->private_ = nullptr;

	/* A sender released meanwhile has no wait queue left to wake. */
	sleepers = sk_sleep(&sender->sk);
	if (sleepers)
		wake_up_interruptible_poll(sleepers, key_to_poll(key));
	return 0;
}

/* Queues the sender's entry on the receiver's peer queue unless it is
 * queued somewhere already; true when this call queued it. */
static bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
	wait_queue_head_t *waitq = &unix_sk(other)->peer_wait;
	wait_queue_entry_t *entry = &unix_sk(sk)->peer_wake;
	bool queued = false;

	spin_lock(&waitq->lock);
	if (!entry->private_) {
		entry->private_ = other;
		__add_wait_queue(waitq, entry);
		queued = true;
	}
	spin_unlock(&waitq->lock);
	return queued;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	wait_queue_head_t *waitq = &unix_sk(other)->peer_wait;
	wait_queue_entry_t *entry = &unix_sk(sk)->peer_wake;

	spin_lock(&waitq->lock);
	if (entry->private_ == other) {
		__remove_wait_queue(waitq, entry);
		entry->private_ = nullptr;
	}
	spin_unlock(&waitq->lock);
}

void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
	unix_dgram_peer_wake_disconnect(sk, other);
	wake_up_interruptible_poll(sk_sleep(sk), UNIX_POLL_WRITABLE);
}

/* Caller holds the sender's state lock. 1 when the sender must wait for
 * the receiver, whose peer queue then holds the relay entry. */
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
	bool queued_now = unix_dgram_peer_wake_connect(sk, other);

	/* A dead receiver counts as writable, so that the next send reports
	 * the refusal instead of waiting for a wake that never comes. */
	if (unix_recvq_full_lockless(other) && !sock_flag(other, SOCK_DEAD))
		return 1;

	if (queued_now)
		unix_dgram_peer_wake_disconnect(sk, other);
	return 0;
}

} // extern "C"

/* One buffer for the whole message: the linear part up to
 * UNIX_DGRAM_HEAD_MAX, the rest in whole pages. The cookie's files go
 * with it. */
static struct sk_buff *unix_dgram_build(struct sock *sk, struct msghdr *msg, size_t len, struct scm_cookie *scm,
					int *err)
{
	size_t paged = 0;
	struct sk_buff *skb;

	static_assert(UNIX_DGRAM_HEAD_MAX + MAX_SKB_FRAGS * PAGE_SIZE >= 32768);
	if (len > UNIX_DGRAM_HEAD_MAX)
		paged = PAGE_ALIGN(min_t(size_t, len - UNIX_DGRAM_HEAD_MAX, MAX_SKB_FRAGS * PAGE_SIZE));

	skb = sock_alloc_send_pskb(sk, len - paged, paged, msg->msg_flags & MSG_DONTWAIT, err, UNIX_SKB_FRAGS_ORDER);
	if (!skb)
		return nullptr;

	*err = unix_scm_to_skb(scm, skb, true);
	if (!*err) {
		skb_put(skb, len - paged);
		skb->data_len = paged;
		skb->len = len;
		*err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, len);
	}
	if (*err) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

/* Called when the receiver was found dead, with no lock held but the
 * sender's own when sender_locked. Returns the send's error, or 0 when a
 * named send should look its name up again. */
static int unix_dgram_dead_receiver(struct sock *sk, struct sock *receiver, bool sender_locked, bool named)
{
	if (sk->sk_type == SOCK_SEQPACKET) {
		/* The release that killed the peer takes the connection down;
		 * the sender's state is left to it. */
		if (sender_locked)
			unix_state_unlock(sk);
		return -EPIPE;
	}

	if (!sender_locked)
		unix_state_lock(sk);
	if (unix_peer(sk) == receiver) {
		unix_peer(sk) = nullptr;
		unix_dgram_peer_wake_disconnect_wakeup(sk, receiver);
		WRITE_ONCE(sk->sk_state, TCP_CLOSE);
		unix_state_unlock(sk);

		unix_dgram_disconnected(sk, receiver);
		/* The connection's reference; the caller drops its own. */
		sock_put(receiver);
		return -ECONNREFUSED;
	}
	unix_state_unlock(sk);
	return named ? 0 : -ECONNRESET;
}

extern "C" int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
	struct sock *sk = sock->sk, *receiver = nullptr;
	bool named = msg->msg_namelen != 0;
	struct sk_buff *skb = nullptr;
	bool sender_locked, first_try;
	struct scm_cookie scm;
	long timeo;
	int err;

	err = scm_send(sock, msg, &scm, false);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);

	if (msg->msg_flags & MSG_OOB) {
		err = -EOPNOTSUPP;
		goto out;
	}
	if (named) {
		err = unix_validate_addr(sunaddr, msg->msg_namelen);
		if (err)
			goto out;
	} else {
		receiver = unix_peer_get(sk);
		if (!receiver) {
			err = -ENOTCONN;
			goto out;
		}
	}

	err = unix_autobind_for_creds(sock);
	if (err)
		goto out;
	if (len > (size_t)READ_ONCE(sk->sk_sndbuf) - UNIX_DGRAM_SNDBUF_RESERVE) {
		err = -EMSGSIZE;
		goto out;
	}
	skb = unix_dgram_build(sk, msg, len, &scm, &err);
	if (!skb)
		goto out;
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

lookup:
	if (named) {
		receiver = unix_find_other(sock_net(sk), sunaddr, msg->msg_namelen, sk->sk_type);
		if (IS_ERR(receiver)) {
			err = PTR_ERR(receiver);
			receiver = nullptr;
			goto out;
		}
	}

	/* A message the receiver's filter drops counts as sent. */
	if (sk_filter(receiver, skb) < 0) {
		err = len;
		goto out;
	}

restart:
	sender_locked = false;
	unix_state_lock(receiver);
recheck:
	if (!unix_may_send(sk, receiver)) {
		err = -EPERM;
		goto out_unlock;
	}

	if (unlikely(sock_flag(receiver, SOCK_DEAD))) {
		unix_state_unlock(receiver);
		err = unix_dgram_dead_receiver(sk, receiver, sender_locked, named);
		if (err)
			goto out;
		sock_put(receiver);
		goto lookup;
	}

	if (receiver->sk_shutdown & RCV_SHUTDOWN) {
		err = -EPIPE;
		goto out_unlock;
	}
	if (sk->sk_type != SOCK_SEQPACKET) {
		err = security_unix_may_send(sk->sk_socket, receiver->sk_socket);
		if (err)
			goto out_unlock;
	}

	/* A send to the socket's own name, or to a receiver connected back
	 * to the sender, is never held back. */
	if (receiver != sk && unlikely(unix_peer(receiver) != sk && unix_recvq_full_lockless(receiver))) {
		if (timeo) {
			/* Releases the receiver's lock. */
			timeo = unix_wait_for_peer(receiver, timeo);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				goto out;
			}
			goto restart;
		}

		first_try = !sender_locked;
		if (first_try) {
			unix_state_unlock(receiver);
			unix_state_double_lock(sk, receiver);
			sender_locked = true;
		}
		/* Only a connected sender gets a relay to wait on. */
		if (unix_peer(sk) != receiver || unix_dgram_peer_wake_me(sk, receiver)) {
			err = -EAGAIN;
			goto out_unlock;
		}
		/* The queue drained while both locks were taken: everything
		 * is tested again under both. */
		if (first_try)
			goto recheck;
	}

	if (sender_locked)
		unix_state_unlock(sk);
	if (sock_flag(receiver, SOCK_RCVTSTAMP))
		__net_timestamp(skb);
	maybe_add_creds(skb, sk, receiver);
	scm_stat_add(receiver, skb);
	skb_queue_tail(&receiver->sk_receive_queue, skb);
	unix_state_unlock(receiver);
	receiver->sk_data_ready(receiver);
	sock_put(receiver);
	scm_destroy(&scm);
	return len;

out_unlock:
	if (sender_locked)
		unix_state_unlock(sk);
	unix_state_unlock(receiver);
out:
	if (receiver)
		sock_put(receiver);
	if (skb) {
		if (err == (int)len)
			consume_skb(skb);
		else
			kfree_skb(skb);
	}
	scm_destroy(&scm);
	return err;
}

extern "C" int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	int err = sock_error(sk);

	if (err)
		return err;
	if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
		return -ENOTCONN;
	/* The connection names the receiver. */
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(sock, msg, len);
}

/* Takes (or, peeking, looks at) the first datagram at or beyond the peek
 * offset; returns it with iolock held, or NULL with *err set. */
static struct sk_buff *unix_dgram_take(struct sock *sk, int flags, long timeo, int *skip, int *err)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb, *last;

	for (;;) {
		mutex_lock(&u->iolock);
		*skip = sk_peek_offset(sk, flags);
		skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, flags, skip, err, &last);
		if (skb)
			return skb;
		mutex_unlock(&u->iolock);

		if (*err != -EAGAIN || !timeo)
			return nullptr;
		/* Fails with the signal or shutdown error it sets. */
		if (__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, err, &timeo, last))
			return nullptr;
	}
}

extern "C" int __unix_dgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags)
{
	struct unix_sock *u = unix_sk(sk);
	struct scm_cookie scm;
	struct sk_buff *skb;
	size_t available;
	int skip, err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;

	skb = unix_dgram_take(sk, flags, sock_rcvtimeo(sk, flags & MSG_DONTWAIT), &skip, &err);
	if (!skb) {
		/* A sequenced-packet peer that shut down reads as end of file,
		 * also without blocking. */
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN))
			return 0;
		return err;
	}
	if (!(flags & MSG_PEEK))
		scm_stat_del(sk, skb);

	/* The relay entries of blocked and polling senders hang here. */
	if (wq_has_sleeper(&u->peer_wait))
		wake_up_interruptible_sync_poll(&u->peer_wait, UNIX_POLL_WRITABLE);

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	available = skb->len - skip;
	if (size < available)
		msg->msg_flags |= MSG_TRUNC;
	else
		size = available;
	err = skb_copy_datagram_msg(skb, skip, msg, size);
	if (err)
		goto out;

	if (sock_flag(sk, SOCK_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);

	memset(&scm, 0, sizeof(scm));
	scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
	scm.secid = UNIXCB(skb).secid;

	if (flags & MSG_PEEK) {
		sk_peek_offset_fwd(sk, size);
		/* A peek hands out duplicates; the datagram keeps its own. */
		if (UNIXCB(skb).fp)
			unix_peek_fds(&scm, skb);
	} else {
		if (UNIXCB(skb).fp)
			unix_detach_fds(&scm, skb);
		sk_peek_offset_bwd(sk, skb->len);
	}

	err = (flags & MSG_TRUNC) ? (int)available : (int)size;
	scm_recv_unix(sk->sk_socket, msg, &scm, flags);
out:
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->iolock);
	return err;
}

extern "C" int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	const struct proto *prot = READ_ONCE(sk->sk_prot);

	/* A socket put into a socket map reads through the map's protocol. */
	if (prot != &unix_dgram_proto)
		return prot->recvmsg(sk, msg, size, flags, nullptr);
	return __unix_dgram_recvmsg(sk, msg, size, flags);
}

extern "C" int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (READ_ONCE(sock->sk->sk_state) != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}

/* Writable needs room in the sender's own buffer and, for a connected
 * sender whose receiver does not send back, room on the receiver's queue:
 * otherwise the relay entry waits there for the receiver to drain. */
static bool unix_dgram_writable(struct sock *sk, unsigned char state)
{
	struct sock *receiver;
	bool writable;

	if (!unix_writable(sk, state))
		return false;

	unix_state_lock(sk);
	receiver = unix_peer(sk);
	writable = !(receiver && unix_peer(receiver) != sk && unix_recvq_full_lockless(receiver) &&
		     unix_dgram_peer_wake_me(sk, receiver));
	unix_state_unlock(sk);
	return writable;
}

extern "C" __poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned char state;
	__poll_t mask = 0;
	u8 shutdown;

	sock_poll_wait(file, sock, wait);
	shutdown = READ_ONCE(sk->sk_shutdown);
	state = READ_ONCE(sk->sk_state);

	if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty_lockless(&sk->sk_receive_queue) || sk_is_readable(sk))
		mask |= POLLIN | POLLRDNORM;
	if (sk->sk_type == SOCK_SEQPACKET && state == TCP_CLOSE)
		mask |= POLLHUP;

	/* The writable test may queue a relay entry: only for callers that
	 * asked about writing. */
	if (wait && !(wait->_key & UNIX_POLL_WRITABLE))
		return mask;

	if (unix_dgram_writable(sk, state))
		mask |= UNIX_POLL_WRITABLE;
	else
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	return mask;
}

extern "C" int unix_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb;
	int err;

	mutex_lock(&u->iolock);
	skb = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
	if (!skb) {
		mutex_unlock(&u->iolock);
		return err;
	}
	/* The map takes the bare buffer: its files and credentials go here. */
	scm_stat_del(sk, skb);
	unix_destruct_scm(skb);
	skb->destructor = sock_wfree;
	mutex_unlock(&u->iolock);
	return recv_actor(sk, skb);
}
