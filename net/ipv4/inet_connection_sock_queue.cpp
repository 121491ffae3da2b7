/* A listener's half-open connections and its accept queue: request
 * sockets in the established hash with their SYN-ACK timer, the hand-over
 * of an established child to the accept queue, accept itself, and what
 * happens to waiting connections when the listener stops. */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/jiffies.h>
#include <korvu/memcontrol.h>
#include <korvu/net_namespace.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/tcp.h>
#include <korvu/timer.h>
#include <korvu/wait.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/in.h>

namespace {

void reqsk_queue_added(struct request_sock_queue *queue)
{
	atomic_inc(&queue->young);
	atomic_inc(&queue->qlen);
}

void reqsk_queue_migrated(struct request_sock_queue *queue, const struct request_sock *req)
{
	if (req->num_timeout == 0)
		atomic_inc(&queue->young);
	atomic_inc(&queue->qlen);
}

void reqsk_queue_removed(struct request_sock_queue *queue, const struct request_sock *req)
{
	if (req->num_timeout == 0)
		atomic_dec(&queue->young);
	atomic_dec(&queue->qlen);
}

struct request_sock_queue *listener_queue(struct sock *sk) { return &inet_csk(sk)->icsk_accept_queue; }

/* A fast-open request still belongs to its child's handshake. */
bool tfo_request(const struct sock *listener, const struct request_sock *req)
{
	return listener->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener;
}

/* The saved SYN and the options now belong to the request's clone. */
void reqsk_migrate_reset(struct request_sock *req)
{
	req->saved_syn = nullptr;
	inet_rsk(req)->ireq_opt = nullptr;
}

/* The time-out after num_timeout expiries, doubling from the request's
 * initial one and capped. */
unsigned long reqsk_timeout(const struct request_sock *req, unsigned long max_timeout)
{
	if (req->num_timeout >= 32)
		return max_timeout;
	u64 timeout = (u64)req->timeout << req->num_timeout;
	return timeout < max_timeout ? (unsigned long)timeout : max_timeout;
}

/* Whether the request has run out of SYN-ACKs, and whether one is due;
 * with deferred accept, a request whose final ACK came waits quietly
 * for data until the deferral is nearly over. */
void syn_ack_recalc(const struct request_sock *req, int max_retries, u8 defer_accept, bool *expire,
		    bool *resend)
{
	bool acked = inet_rsk(req)->acked;

	if (!defer_accept) {
		*expire = req->num_timeout >= max_retries;
		*resend = true;
		return;
	}
	*expire = req->num_timeout >= max_retries && (!acked || req->num_timeout >= defer_accept);
	*resend = !acked || req->num_timeout >= defer_accept - 1;
}

bool reqsk_queue_unlink(struct request_sock *req)
{
	struct sock *sk = req_to_sk(req);
	bool found = false;

	if (sk_hashed(sk)) {
		struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
		spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

		spin_lock(lock);
		if (sk_hashed(sk)) {
			__hlist_nulls_del(&sk->sk_nulls_node);
			WRITE_ONCE(sk->sk_nulls_node.pprev, nullptr);
			found = true;
		}
		spin_unlock(lock);
	}
	return found;
}

struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue, struct sock *parent)
{
	struct request_sock *req;

	spin_lock_bh(&queue->rskq_lock);
	req = queue->rskq_accept_head;
	if (req) {
		sk_acceptq_removed(parent);
		WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
		if (!queue->rskq_accept_head)
			queue->rskq_accept_tail = nullptr;
	}
	spin_unlock_bh(&queue->rskq_lock);
	return req;
}

/* A child nobody will accept: disconnected, orphaned and destroyed. */
void inet_child_forget(struct sock *sk, struct request_sock *req, struct sock *child)
{
	sk->sk_prot->disconnect(child, O_NONBLOCK);
	sock_orphan(child);
	this_cpu_inc(*sk->sk_prot->orphan_count);

	if (tfo_request(sk, req)) {
		WARN_ON(rcu_access_pointer(tcp_sk(child)->fastopen_rsk) != req);
		WARN_ON(sk != req->rsk_listener);
		RCU_INIT_POINTER(tcp_sk(child)->fastopen_rsk, nullptr);
	}
	inet_csk_destroy_sock(child);
}

void reqsk_timer_handler(struct timer_list *t);

void reqsk_timer_setup(struct request_sock *req) { timer_setup(&req->rsk_timer, reqsk_timer_handler, TIMER_PINNED); }

void reqsk_timer_handler(struct timer_list *t)
{
	struct request_sock *req = from_timer(req, t, rsk_timer);
	struct request_sock *nreq = nullptr, *oreq = req;
	struct sock *sk_listener = req->rsk_listener;
	struct request_sock_queue *queue;
	struct net *net;
	int max_retries, qlen;
	bool expire, resend;

	/* A listener that went away hands its requests to another member
	 * of its port-reuse group, if it has one. */
	if (inet_sk_state_load(sk_listener) != TCP_LISTEN) {
		struct sock *nsk = reuseport_migrate_sock(sk_listener, req_to_sk(req), nullptr);

		if (!nsk)
			goto drop;
		nreq = inet_reqsk_clone(req, nsk);
		if (!nreq)
			goto drop;
		/* The hash, the timer and this handler. */
		refcount_set(&nreq->rsk_refcnt, 2 + 1);
		reqsk_timer_setup(nreq);
		reqsk_queue_migrated(listener_queue(nsk), req);
		req = nreq;
		sk_listener = nsk;
	}

	net = sock_net(sk_listener);
	max_retries = READ_ONCE(inet_csk(sk_listener)->icsk_syn_retries) ?: READ_ONCE(net->ipv4.sysctl_tcp_synack_retries);
	queue = listener_queue(sk_listener);

	/* Under load half the queue is kept for young requests: old ones
	 * lose their retries first. */
	qlen = reqsk_queue_len(queue);
	if ((qlen << 1) > (int)max(8U, READ_ONCE(sk_listener->sk_max_ack_backlog))) {
		int young = reqsk_queue_len_young(queue) << 1;

		while (max_retries > 2) {
			if (qlen < young)
				break;
			max_retries--;
			young <<= 1;
		}
	}
	syn_ack_recalc(req, max_retries, READ_ONCE(queue->rskq_defer_accept), &expire, &resend);
	req->rsk_ops->syn_ack_timeout(req);
	if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
		if (req->num_timeout++ == 0)
			atomic_dec(&queue->young);
		mod_timer(&req->rsk_timer, jiffies + reqsk_timeout(req, TCP_RTO_MAX));

		if (!nreq)
			return;

		if (!inet_ehash_insert(req_to_sk(nreq), req_to_sk(oreq), nullptr)) {
			/* Another processor took the old request meanwhile;
			 * the clone's timer was just armed and must not fire
			 * on a freed record. */
			if (timer_delete(&nreq->rsk_timer))
				refcount_dec(&nreq->rsk_refcnt);
			goto no_ownership;
		}

		__NET_INC_STATS(net, KORVU_MIB_TCPMIGRATEREQSUCCESS);
		reqsk_migrate_reset(oreq);
		reqsk_queue_removed(listener_queue(oreq->rsk_listener), oreq);
		reqsk_put(oreq);
		reqsk_put(nreq);
		return;
	}

	if (nreq) {
		__NET_INC_STATS(net, KORVU_MIB_TCPMIGRATEREQFAILURE);
	no_ownership:
		reqsk_migrate_reset(nreq);
		reqsk_queue_removed(queue, nreq);
		reqsk_free(nreq);
	}

drop:
	__inet_csk_reqsk_queue_drop(oreq->rsk_listener, oreq, true);
	reqsk_put(oreq);
}

bool reqsk_queue_hash_req(struct request_sock *req, unsigned long timeout)
{
	bool found_dup_sk = false;

	if (!inet_ehash_insert(req_to_sk(req), nullptr, &found_dup_sk))
		return false;

	reqsk_timer_setup(req);
	mod_timer(&req->rsk_timer, jiffies + timeout);

	/* The hash, the timer and the caller; the request is complete
	 * before anyone can take a reference. */
	smp_wmb();
	refcount_set(&req->rsk_refcnt, 2 + 1);
	return true;
}

int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	DEFINE_WAIT(wait);
	int err;

	/* Exclusive: one arriving connection wakes one accepting task. */
	for (;;) {
		prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (reqsk_queue_empty(&icsk->icsk_accept_queue))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		err = 0;
		if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}

} // namespace

/* One site for both locks, so that every connection socket's queue locks
 * share their classes whether it was created or cloned. */
void inet_init_csk_locks(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	spin_lock_init(&icsk->icsk_accept_queue.rskq_lock);
	spin_lock_init(&icsk->icsk_accept_queue.fastopenq.lock);
}

extern "C" {

struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
				      bool attach_listener)
{
	struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);

	if (!req)
		return nullptr;
	req->rsk_listener = nullptr;
	if (attach_listener) {
		if (unlikely(!refcount_inc_not_zero(&sk_listener->sk_refcnt))) {
			kmem_cache_free(ops->slab, req);
			return nullptr;
		}
		req->rsk_listener = sk_listener;
	}
	req->rsk_ops = ops;
	req_to_sk(req)->sk_prot = sk_listener->sk_prot;
	WRITE_ONCE(req_to_sk(req)->sk_nulls_node.pprev, nullptr);
	sk_tx_queue_clear(req_to_sk(req));
	req->saved_syn = nullptr;
	req->syncookie = 0;
	req->num_timeout = 0;
	req->num_retrans = 0;
	req->sk = nullptr;
	refcount_set(&req->rsk_refcnt, 0);

	struct inet_request_sock *ireq = inet_rsk(req);
	ireq->ireq_opt = nullptr;
	atomic64_set(&ireq->ir_cookie, 0);
	ireq->ireq_state = TCP_NEW_SYN_RECV;
	ireq->ireq_net = sock_net(sk_listener);
	ireq->ireq_family = sk_listener->sk_family;
	req->timeout = TCP_TIMEOUT_INIT;
	return req;
}

struct request_sock *inet_reqsk_clone(struct request_sock *req, struct sock *sk)
{
	struct request_sock *nreq =
		(struct request_sock *)kmem_cache_alloc(req->rsk_ops->slab, GFP_ATOMIC | __GFP_NOWARN);

	if (!nreq) {
		__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMIGRATEREQFAILURE);
		/* The reference the migration took on the new listener. */
		sock_put(sk);
		return nullptr;
	}

	/* Everything but the hash links and the reference count. */
	char *to = (char *)nreq, *from = (char *)req;
	memcpy(to, from, offsetof(struct sock_common, skc_dontcopy_begin));
	size_t end = offsetof(struct sock_common, skc_dontcopy_end);
	memcpy(to + end, from + end, req->rsk_ops->obj_size - end);

	struct sock *nsk = req_to_sk(nreq), *osk = req_to_sk(req);
	WRITE_ONCE(nsk->sk_nulls_node.pprev, nullptr);
	nsk->sk_tx_queue_mapping = osk->sk_tx_queue_mapping;
	nsk->sk_rx_queue_mapping = osk->sk_rx_queue_mapping;
	nsk->sk_incoming_cpu = osk->sk_incoming_cpu;
	refcount_set(&nreq->rsk_refcnt, 0);
	reqsk_timer_setup(nreq);
	nreq->rsk_listener = sk;

	/* A fast-open child points at its request: now the clone, counted
	 * in the new listener's fast-open queue. */
	if (tfo_request(sk, nreq)) {
		struct fastopen_queue *fastopenq = &listener_queue(sk)->fastopenq;

		spin_lock_bh(&fastopenq->lock);
		fastopenq->qlen++;
		tcp_sk(nreq->sk)->fastopen_rsk = nreq;
		spin_unlock_bh(&fastopenq->lock);
	}
	return nreq;
}

bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	if (!reqsk_queue_hash_req(req, timeout))
		return false;
	reqsk_queue_added(listener_queue(sk));
	return true;
}

int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);

	if (!err)
		req->num_retrans++;
	return err;
}

bool __inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, bool from_timer)
{
	bool unlinked = reqsk_queue_unlink(req);

	if (!from_timer && timer_delete_sync(&req->rsk_timer))
		reqsk_put(req);
	if (unlinked) {
		reqsk_queue_removed(listener_queue(sk), req);
		reqsk_put(req);
	}
	return unlinked;
}

bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	return __inet_csk_reqsk_queue_drop(sk, req, false);
}

void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req)
{
	inet_csk_reqsk_queue_drop(sk, req);
	reqsk_put(req);
}

struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct request_sock_queue *queue = listener_queue(sk);

	spin_lock(&queue->rskq_lock);
	if (unlikely(sk->sk_state != TCP_LISTEN)) {
		inet_child_forget(sk, req, child);
		child = nullptr;
	} else {
		req->sk = child;
		req->dl_next = nullptr;
		if (!queue->rskq_accept_head)
			WRITE_ONCE(queue->rskq_accept_head, req);
		else
			queue->rskq_accept_tail->dl_next = req;
		queue->rskq_accept_tail = req;
		sk_acceptq_added(sk);
	}
	spin_unlock(&queue->rskq_lock);
	return child;
}

struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req)
{
	if (own_req) {
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		reqsk_queue_removed(listener_queue(req->rsk_listener), req);

		if (sk != req->rsk_listener) {
			/* The reuse group chose another listener for the
			 * child: the request moves there with it. */
			sock_hold(sk);
			struct request_sock *nreq = inet_reqsk_clone(req, sk);
			if (!nreq) {
				inet_child_forget(sk, req, child);
				goto child_put;
			}
			refcount_set(&nreq->rsk_refcnt, 1);
			if (inet_csk_reqsk_queue_add(sk, nreq, child)) {
				__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMIGRATEREQSUCCESS);
				reqsk_migrate_reset(req);
				reqsk_put(req);
				return child;
			}
			__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMIGRATEREQFAILURE);
			reqsk_migrate_reset(nreq);
			reqsk_free(nreq);
		} else if (inet_csk_reqsk_queue_add(sk, req, child)) {
			return child;
		}
	}
child_put:
	bh_unlock_sock(child);
	sock_put(child);
	return nullptr;
}

struct sock *inet_csk_accept(struct sock *sk, struct proto_accept_arg *arg)
{
	struct request_sock_queue *queue = listener_queue(sk);
	struct request_sock *req;
	struct sock *newsk;
	int error;

	lock_sock(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;

	if (reqsk_queue_empty(queue)) {
		long timeo = sock_rcvtimeo(sk, arg->flags & O_NONBLOCK);

		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	req = reqsk_queue_remove(queue, sk);
	arg->is_empty = reqsk_queue_empty(queue);
	newsk = req->sk;

	/* The handshake of a fast-open child still needs its request. */
	if (tfo_request(sk, req)) {
		spin_lock_bh(&queue->fastopenq.lock);
		if (tcp_rsk(req)->tfo_listener) {
			req->sk = nullptr;
			req = nullptr;
		}
		spin_unlock_bh(&queue->fastopenq.lock);
	}

out:
	release_sock(sk);
	/* The child was made by the receive path, bound to no group: it joins
	 * the accepting task's, which takes over what the child holds. */
	if (newsk && mem_cgroup_sockets_enabled()) {
		lock_sock(newsk);
		mem_cgroup_sk_alloc(newsk);
		if (newsk->sk_memcg) {
			const int amt = sk_mem_pages(newsk->sk_forward_alloc + atomic_read(&newsk->sk_rmem_alloc));

			if (amt > 0)
				mem_cgroup_charge_skmem(newsk->sk_memcg, (unsigned int)amt, GFP_KERNEL | __GFP_NOFAIL);
		}
		release_sock(newsk);
	}
	if (req)
		reqsk_put(req);
	if (newsk)
		inet_init_csk_locks(newsk);
	return newsk;
out_err:
	newsk = nullptr;
	req = nullptr;
	arg->err = error;
	goto out;
}

void inet_csk_listen_stop(struct sock *sk)
{
	struct request_sock_queue *queue = listener_queue(sk);
	struct request_sock *next, *req;

	while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
		struct sock *child = req->sk, *nsk;
		struct request_sock *nreq;

		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		sock_hold(child);

		nsk = reuseport_migrate_sock(sk, child, nullptr);
		if (nsk) {
			nreq = inet_reqsk_clone(req, nsk);
			if (nreq) {
				refcount_set(&nreq->rsk_refcnt, 1);
				if (inet_csk_reqsk_queue_add(nsk, nreq, child)) {
					__NET_INC_STATS(sock_net(nsk), KORVU_MIB_TCPMIGRATEREQSUCCESS);
					reqsk_migrate_reset(req);
				} else {
					/* The failed queueing forgot the child. */
					__NET_INC_STATS(sock_net(nsk), KORVU_MIB_TCPMIGRATEREQFAILURE);
					reqsk_migrate_reset(nreq);
					reqsk_free(nreq);
				}
				goto skip_child_forget;
			}
		}
		inet_child_forget(sk, req, child);
	skip_child_forget:
		reqsk_put(req);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
		cond_resched();
	}
	if (queue->fastopenq.rskq_rst_head) {
		spin_lock_bh(&queue->fastopenq.lock);
		req = queue->fastopenq.rskq_rst_head;
		queue->fastopenq.rskq_rst_head = nullptr;
		spin_unlock_bh(&queue->fastopenq.lock);
		while (req) {
			next = req->dl_next;
			reqsk_put(req);
			req = next;
		}
	}
	WARN_ON_ONCE(sk->sk_ack_backlog);
}

} // extern "C"
