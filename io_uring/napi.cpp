// Busy polling of the receive queues (NAPI instances) a ring's sockets
// use. Whenever a request on a socket is armed for polling, the ring
// records the instance that delivered the socket's last packet; a task
// waiting for completions then spins on the recorded instances for up to
// the ring's budget before it sleeps, and the SQPOLL thread spins on them
// once per pass. An instance not seen for a very long time is stale and
// is dropped after a sweep notices it.
//
// Pollers walk napi_list under RCU without locks; entries are added and
// removed under napi_lock and freed after a grace period, so a walker
// never sees freed memory. The settings are single words, written and
// read without locks: a change applies to the next wait or pass.
#include <korvu/busy_poll.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/uaccess.h>

#include "io_uring.h"

namespace {

/* The instances' lifetime once seen: 15,000 x 2^24 ticks. */
constexpr unsigned long IO_NAPI_ENTRY_LIFETIME = 15000ul << 24;
/* Packets per instance per sweep. */
constexpr u16 IO_NAPI_BUSY_BUDGET = 8;

struct io_napi_entry {
	unsigned int napi_id;
	struct list_head list;
	unsigned long timeout;
	struct hlist_node node;
	struct rcu_head rcu;
};

static_assert(sizeof(struct io_uring_napi) == 16);

struct hlist_head *io_napi_bucket(struct io_ring_ctx *ctx, unsigned int napi_id)
{
	return &ctx->napi_ht[(u32)(napi_id * 0x61C88647u) >> 28];
}

/* Caller holds the RCU read lock or napi_lock. */
struct io_napi_entry *io_napi_find(struct hlist_head *bucket, unsigned int napi_id)
{
	struct io_napi_entry *e;

	hlist_for_each_entry_rcu(e, bucket, node)
		if (e->napi_id == napi_id)
			return e;
	return nullptr;
}

void io_napi_entry_free(struct rcu_head *head) { kfree(container_of(head, struct io_napi_entry, rcu)); }

/* Caller holds napi_lock. */
void io_napi_unlink(struct io_napi_entry *e)
{
	hlist_del_rcu(&e->node);
	list_del_rcu(&e->list);
	call_rcu(&e->rcu, io_napi_entry_free);
}

void io_napi_remove_stale(struct io_ring_ctx *ctx)
{
	struct io_napi_entry *e, *tmp;

	spin_lock(&ctx->napi_lock);
	list_for_each_entry_safe(e, tmp, &ctx->napi_list, list)
		if (time_after(jiffies, e->timeout))
			io_napi_unlink(e);
	spin_unlock(&ctx->napi_lock);
}

/* Monotonic time in units of 1,024 ns, as the network layer's loop
 * measures it. */
unsigned long io_napi_now(void) { return (unsigned long)(ktime_get_ns() >> 10); }

struct io_napi_end {
	struct io_wait_queue *iowq;
	unsigned long start;
};

bool io_napi_busy_loop_should_end(void *data, unsigned long busy_loop_start)
{
	struct io_napi_end *end = (struct io_napi_end *)data;
	struct io_wait_queue *iowq = end->iowq;
	struct io_ring_ctx *ctx = iowq->ctx;

	if (signal_pending(current))
		return true;
	if (io_should_wake(iowq) || test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq) ||
	    !llist_empty(&ctx->work_llist))
		return true;
	if (!iowq->napi_busy_poll_dt)
		return true;
	return (u64)(io_napi_now() - end->start) << 10 > (u64)iowq->napi_busy_poll_dt;
}

/* One sweep over every instance, with the end test for the network
 * layer's loop when end is given; whether any entry has gone stale.
 * Caller holds the RCU read lock. */
bool io_napi_do_busy_loop(struct io_ring_ctx *ctx, struct io_napi_end *end)
{
	bool (*loop_end)(void *, unsigned long) = end ? io_napi_busy_loop_should_end : nullptr;
	bool prefer = READ_ONCE(ctx->napi_prefer_busy_poll);
	struct io_napi_entry *e;
	bool stale = false;

	list_for_each_entry_rcu(e, &ctx->napi_list, list) {
		napi_busy_loop_rcu(e->napi_id, loop_end, end, prefer, IO_NAPI_BUSY_BUDGET);
		if (time_after(jiffies, e->timeout))
			stale = true;
	}
	return stale;
}

/* The settings as the user's record gives them back. */
int io_napi_report(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_napi napi = {};

	napi.busy_poll_to = (u32)(ktime_to_ns(READ_ONCE(ctx->napi_busy_poll_dt)) / NSEC_PER_USEC);
	napi.prefer_busy_poll = READ_ONCE(ctx->napi_prefer_busy_poll);
	return copy_to_user(arg, &napi, sizeof(napi)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

void io_napi_init(struct io_ring_ctx *ctx)
{
	INIT_LIST_HEAD(&ctx->napi_list);
	spin_lock_init(&ctx->napi_lock);
	for (auto &bucket : ctx->napi_ht)
		INIT_HLIST_HEAD(&bucket);
	ctx->napi_prefer_busy_poll = false;
	ctx->napi_busy_poll_dt = (ktime_t)READ_ONCE(sysctl_net_busy_poll) * NSEC_PER_USEC;
	ctx->napi_enabled = false;
}

void io_napi_free(struct io_ring_ctx *ctx)
{
	struct io_napi_entry *e, *tmp;

	spin_lock(&ctx->napi_lock);
	list_for_each_entry_safe(e, tmp, &ctx->napi_list, list)
		io_napi_unlink(e);
	INIT_LIST_HEAD(&ctx->napi_list);
	spin_unlock(&ctx->napi_lock);
}

int io_register_napi(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_napi napi;
	int ret;

	if (ctx->flags & IORING_SETUPF_IOPOLL)
		return -EINVAL;
	if (copy_from_user(&napi, arg, sizeof(napi)))
		return -EFAULT;
	if (napi.pad[0] || napi.pad[1] || napi.pad[2] || napi.resv)
		return -EINVAL;
	ret = io_napi_report(ctx, arg);
	if (ret)
		return ret;
	WRITE_ONCE(ctx->napi_busy_poll_dt, (ktime_t)napi.busy_poll_to * NSEC_PER_USEC);
	WRITE_ONCE(ctx->napi_prefer_busy_poll, !!napi.prefer_busy_poll);
	WRITE_ONCE(ctx->napi_enabled, true);
	return 0;
}

/* Recorded instances stay until they go stale or the ring ends. */
int io_unregister_napi(struct io_ring_ctx *ctx, void __user *arg)
{
	if (arg) {
		int ret = io_napi_report(ctx, arg);

		if (ret)
			return ret;
	}
	WRITE_ONCE(ctx->napi_busy_poll_dt, 0);
	WRITE_ONCE(ctx->napi_prefer_busy_poll, false);
	WRITE_ONCE(ctx->napi_enabled, false);
	return 0;
}

/* Called when a request on sock is armed for polling. Allocation never
 * sleeps, and its failure only means no busy polling. */
void __io_napi_add(struct io_ring_ctx *ctx, struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct hlist_head *bucket;
	struct io_napi_entry *e;
	unsigned int napi_id;

	if (!sk)
		return;
	napi_id = READ_ONCE(sk->sk_napi_id);
	if (!napi_id_valid(napi_id))
		return;
	bucket = io_napi_bucket(ctx, napi_id);
	rcu_read_lock();
	e = io_napi_find(bucket, napi_id);
	if (e) {
		WRITE_ONCE(e->timeout, jiffies + IO_NAPI_ENTRY_LIFETIME);
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();

	e = (struct io_napi_entry *)kmalloc(sizeof(*e), GFP_NOWAIT | __GFP_NOWARN);
	if (!e)
		return;
	e->napi_id = napi_id;
	e->timeout = jiffies + IO_NAPI_ENTRY_LIFETIME;
	spin_lock(&ctx->napi_lock);
	if (io_napi_find(bucket, napi_id)) {
		spin_unlock(&ctx->napi_lock);
		kfree(e);
		return;
	}
	/* At the bucket's end: after its last entry, or first. */
	{
		struct hlist_node *last = bucket->first;

		while (last && last->next)
			last = last->next;
		if (last)
			hlist_add_behind_rcu(&e->node, last);
		else
			hlist_add_head_rcu(&e->node, bucket);
	}
	list_add_tail_rcu(&e->list, &ctx->napi_list);
	spin_unlock(&ctx->napi_lock);
}

/* Before a waiting task sleeps: spin on the instances for the budget,
 * cut to what is left of the wait's own time-out. A ring with an SQPOLL
 * thread leaves the spinning to it. */
void __io_napi_busy_loop(struct io_ring_ctx *ctx, struct io_wait_queue *iowq)
{
	struct io_napi_end end = {iowq, 0};
	bool stale = false;

	if (ctx->flags & IORING_SETUPF_SQPOLL)
		return;
	iowq->napi_busy_poll_dt = READ_ONCE(ctx->napi_busy_poll_dt);
	if (iowq->timeout != KTIME_MAX) {
		ktime_t now = io_get_time(ctx);
		ktime_t left = (u64)iowq->timeout > (u64)now ? iowq->timeout - now : 0;

		if ((u64)left < (u64)iowq->napi_busy_poll_dt)
			iowq->napi_busy_poll_dt = left;
	}
	iowq->napi_prefer_busy_poll = READ_ONCE(ctx->napi_prefer_busy_poll);
	end.start = io_napi_now();

	rcu_read_lock();
	if (list_is_singular(&ctx->napi_list)) {
		stale = io_napi_do_busy_loop(ctx, &end);
	} else {
		do {
			stale |= io_napi_do_busy_loop(ctx, nullptr);
		} while (!io_napi_busy_loop_should_end(&end, end.start));
	}
	rcu_read_unlock();
	if (stale)
		io_napi_remove_stale(ctx);
}

int io_napi_sqpoll_busy_poll(struct io_ring_ctx *ctx)
{
	bool stale;

	if (!READ_ONCE(ctx->napi_busy_poll_dt) || list_empty_careful(&ctx->napi_list))
		return 0;
	rcu_read_lock();
	stale = io_napi_do_busy_loop(ctx, nullptr);
	rcu_read_unlock();
	if (stale)
		io_napi_remove_stale(ctx);
	return 1;
}

} // extern "C"
