/* The socket layer's part of a listener's request queue: its reset, the
 * removal of a fast-open request and the last reference of a request. */
#include <korvu/jiffies.h>
#include <korvu/request_sock.h>
#include <korvu/slab.h>

extern "C" void reqsk_queue_alloc(struct request_sock_queue *queue)
{
	queue->fastopenq.rskq_rst_head = nullptr;
	queue->fastopenq.rskq_rst_tail = nullptr;
	queue->fastopenq.qlen = 0;
	queue->rskq_accept_head = nullptr;
}

extern "C" void reqsk_free(struct request_sock *req)
{
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	if (req->rsk_listener)
		sock_put(req->rsk_listener);
	kfree(req->saved_syn);
	kmem_cache_free(req->rsk_ops->slab, req);
}

/* A fast-open request leaves its child: normally it is simply released, but
 * after a reset on a listener it is kept on the reset list for a while, so
 * that a flood of resets cannot make room for new fast-open requests. */
extern "C" void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = req->rsk_listener;
	struct fastopen_queue *fastopenq = &reqsk_listener_queue(lsk)->fastopenq;

	tcp_clear_fastopen_rsk(sk);
	spin_lock_bh(&fastopenq->lock);
	fastopenq->qlen--;
	tcp_rsk_clear_tfo_listener(req);
	if (req->sk)
		goto out;

	if (!reset || lsk->sk_state != TCP_LISTEN) {
		spin_unlock_bh(&fastopenq->lock);
		reqsk_put(req);
		return;
	}
	req->rsk_timer.expires = jiffies + 60 * HZ;
	if (!fastopenq->rskq_rst_head)
		fastopenq->rskq_rst_head = req;
	else
		fastopenq->rskq_rst_tail->dl_next = req;
	req->dl_next = nullptr;
	fastopenq->rskq_rst_tail = req;
	fastopenq->qlen++;
out:
	spin_unlock_bh(&fastopenq->lock);
}
