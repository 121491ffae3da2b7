// The socket owner lock and its backlog, and the accounting of every byte
// a socket holds: transmit memory in flight (sk_wmem_alloc), receive
// memory (rmem_alloc), option memory (sk_omem_alloc) and, for protocols
// with memory accounting, whole pages charged to the protocol through a
// per-socket forward allocation and a per-CPU cache, under the protocol's
// three pressure limits. Also the default wake-up callbacks and the
// allocation of send buffers with waiting for space.
//
// Lock order: sk_lock.slock (soft interrupts off) before a packet queue's
// own lock (interrupts off). `owned` and the backlog change only under
// slock, except the replay, which works on a detached chain.
#include <korvu/bottom_half.h>
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/gfp.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/percpu.h>
#include <korvu/poll.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <trace/events/sock.h>

#undef pr_fmt
#define pr_fmt(fmt) "sock: " fmt

extern "C" {

/* ---- the owner lock ---- */

void __lock_sock(struct sock *sk)
{
	// Entered with slock held and returns with it held and nobody owning the socket. The caller
	// sets `owned` itself before it drops slock, so no other task can slip in between.
	DEFINE_WAIT(wait);

	for (;;) {
		// Queued before slock is dropped: release_sock() looks at the wait queue under slock, so a
		// release right after the unlock finds this waiter and schedule() does not sleep through
		// it. The wait is exclusive because only one of the waiters can take the lock.
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_bh(&sk->sk_lock.slock);
		schedule();
		spin_lock_bh(&sk->sk_lock.slock);
		// Another task may have become owner between the wake-up and taking slock, hence the loop.
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

// slock is held just long enough to set `owned`. After that the owner may sleep, while receivers
// that take slock see `owned` and put their packets on the backlog.
void lock_sock_nested(struct sock *sk, int subclass)
{
	might_sleep();
	spin_lock_bh(&sk->sk_lock.slock);
	if (sock_owned_by_user_nocheck(sk))
		__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
}

// The result tells the caller how to unlock. False: slock is still held with soft interrupts off
// and `owned` clear, so the caller must not sleep. True: ordinary ownership, ended by
// release_sock().
bool __lock_sock_fast(struct sock *sk)
{
	might_sleep();
	spin_lock_bh(&sk->sk_lock.slock);
	if (!sock_owned_by_user_nocheck(sk))
		/* Nobody owns it: the caller keeps the spin lock. */
		return false;
	__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
	return true;
}

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// Just this one bit is saved and restored: other flags the handler changes survive, and a task
	// that already ran with PF_MEMALLOC keeps it.
	unsigned int saved = current->flags & PF_MEMALLOC;
	int ret;

	BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
	current->flags |= PF_MEMALLOC;
	ret = sk->sk_backlog_rcv(sk, skb);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return ret;
}

} // extern "C"

// Packets from the emergency reserve are handled with PF_MEMALLOC set; the static branch keeps
// that test cheap while no socket serves reclaim.
static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (static_branch_unlikely(&memalloc_socks_key) && skb_pfmemalloc(skb))
		return __sk_backlog_rcv(sk, skb);
	return sk->sk_backlog_rcv(sk, skb);
}

extern "C" {

// Entered and left with slock held, but dropped while packets are handled. `owned` must stay set
// meanwhile: new arrivals then go to the emptied list, and the outer loop picks them up in order.
void __release_sock(struct sock *sk)
{
	struct sk_buff *skb, *next;

	while ((skb = sk->sk_backlog.head) != nullptr) {
		// Detaching the whole chain under slock makes it private, so it can be walked without the
		// lock.
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		spin_unlock_bh(&sk->sk_lock.slock);

		unsigned int n = 0;
		do {
			next = skb->next;
			skb_mark_not_on_list(skb);
			sk_backlog_rcv(sk, skb);
			// A long chain must not monopolize the processor: the task offers to reschedule after
			// packets 16, 32 and so on.
			if (++n % 16 == 0)
				cond_resched();
			skb = next;
		} while (skb != nullptr);

		spin_lock_bh(&sk->sk_lock.slock);
	}
	/* Only here: a sender flooding the backlog during the replay cannot
	 * keep the loop running beyond the length limit. */
	sk->sk_backlog.len = 0;
}

// Lets an owner that works for long handle its backlog without giving the socket up: `owned` is
// not touched and no waiter is woken.
void __sk_flush_backlog(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	__release_sock(sk);
	if (sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
}

// The backlog and then release_cb run while `owned` is still set. Clearing it earlier would let a
// new packet be handled directly, ahead of older ones still in the backlog.
void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	if (sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	spin_unlock_bh(&sk->sk_lock.slock);
}

void sockopt_lock_sock(struct sock *sk)
{
	/* A BPF program already holds the socket its hook runs on. */
	if (has_current_bpf_ctx())
		return;
	lock_sock(sk);
}

void sockopt_release_sock(struct sock *sk)
{
	// Must mirror the test in sockopt_lock_sock(), or a program's hook would release a lock that
	// its caller still relies on.
	if (has_current_bpf_ctx())
		return;
	release_sock(sk);
}

bool sockopt_ns_capable(struct user_namespace *ns, int cap) { return has_current_bpf_ctx() || ns_capable(ns, cap); }

bool sockopt_capable(int cap) { return has_current_bpf_ctx() || capable(cap); }

/* ---- generic receive ---- */

int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted)
{
	// Consumes the packet on every path and, with `refcounted`, the caller's socket reference too.
	// Only a directly run handler sets the result; a dropped or backlogged packet returns 0.
	int rc = 0;

	if (sk_filter_trim_cap(sk, skb, trim_cap))
		goto discard_and_relse;

	skb->dev = nullptr;

	// An early test without the lock, so that a flood on a full socket does not contend for slock.
	// It is repeated under slock before the backlog grows.
	if (sk_rcvqueues_full(sk, READ_ONCE(sk->sk_rcvbuf))) {
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	if (nested)
		bh_lock_sock_nested(sk);
	else
		bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv(sk, skb);
	} else {
		/* The backlog: bounded by the receive buffer, and closed to
		 * emergency-reserve packets for sockets that do not serve
		 * reclaim. */
		if (sk_rcvqueues_full(sk, READ_ONCE(sk->sk_rcvbuf)) ||
		    (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))) {
			bh_unlock_sock(sk);
			atomic_inc(&sk->sk_drops);
			goto discard_and_relse;
		}
		sk_add_backlog_tail(sk, skb);
		// __release_sock() zeroes this length only once the backlog is empty, so packets being
		// replayed still count against the limit.
		sk->sk_backlog.len += skb->truesize;
	}
	bh_unlock_sock(sk);
out:
	if (refcounted)
		sock_put(sk);
	return rc;
discard_and_relse:
	kfree_skb(skb);
	goto out;
}

} // extern "C"

/* ---- the protocols' page charges ---- */

static inline int sk_get_rmem0(const struct sock *sk, const struct proto *proto)
{
	// A nonzero offset locates the namespace's own limit, an int that many bytes into struct net;
	// zero means that the protocol's global array applies.
	if (proto->sysctl_rmem_offset)
		return READ_ONCE(*(int *)((char *)sock_net(sk) + proto->sysctl_rmem_offset));
	return READ_ONCE(proto->sysctl_rmem[0]);
}

static inline int sk_get_wmem0(const struct sock *sk, const struct proto *proto)
{
	if (proto->sysctl_wmem_offset)
		return READ_ONCE(*(int *)((char *)sock_net(sk) + proto->sysctl_wmem_offset));
	return READ_ONCE(proto->sysctl_wmem[0]);
}

extern "C" {

void sk_enter_memory_pressure(struct sock *sk)
{
	if (!sk->sk_prot->enter_memory_pressure)
		return;
	sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk)
{
	if (sk->sk_prot->leave_memory_pressure) {
		sk->sk_prot->leave_memory_pressure(sk);
	} else {
		unsigned long *memory_pressure = sk->sk_prot->memory_pressure;

		// Read first, so that the shared cache line is not dirtied when the flag is already clear.
		if (memory_pressure && READ_ONCE(*memory_pressure))
			WRITE_ONCE(*memory_pressure, 0);
	}
}

void sk_stream_moderate_sndbuf_locked(struct sock *sk)
{
	u32 val;

	if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
		return;
	// Shrinks the limit to half of what is queued, but never raises it here: with sk_sndbuf 80000
	// and 100000 queued the result is 50000. The two maximums then keep unused reserved memory and
	// SOCK_MIN_SNDBUF available.
	val = min_t(u32, sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
	val = max_t(u32, val, sk_unused_reserved_mem(sk));
	WRITE_ONCE(sk->sk_sndbuf, max_t(u32, val, SOCK_MIN_SNDBUF));
}

// Charges `amt` pages to the protocol and the socket's memory cgroup. Returns 1 if the charge
// stands and 0 if it was undone. `size` is in bytes and matters only for the stream send-buffer
// test. Charging comes before the limit tests, so that concurrent callers see each other's pages.
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind)
{
	struct mem_cgroup *memcg = mem_cgroup_sockets_enabled() ? sk->sk_memcg : nullptr;
	struct proto *prot = sk->sk_prot;
	bool charged = false;
	long allocated;

	sk_memory_allocated_add(sk, amt);
	allocated = sk_memory_allocated(sk);
	if (allocated < 0)
		allocated = 0;

	if (memcg) {
		// The charge may sleep only outside soft interrupts and with interrupts enabled.
		if (!mem_cgroup_charge_skmem(memcg, amt, (in_softirq() || irqs_disabled()) ? GFP_ATOMIC : GFP_KERNEL))
			goto suppress_allocation;
		charged = true;
	}

	/* Under limit. */
	if (allocated <= sk_prot_mem_limits(sk, 0)) {
		// Pressure is left at or below limit 0 but entered only above limit 1. Between the two the
		// state stays as it is, which keeps it from flapping.
		sk_leave_memory_pressure(sk);
		return 1;
	}

	/* Under pressure. */
	if (allocated > sk_prot_mem_limits(sk, 1))
		sk_enter_memory_pressure(sk);

	/* Over hard limit. */
	if (allocated > sk_prot_mem_limits(sk, 2))
		goto suppress_allocation;

	/* Guarantee minimum buffer size under pressure. */
	if (kind == SK_MEM_RECV) {
		if (atomic_read(&sk->sk_rmem_alloc) < sk_get_rmem0(sk, prot))
			return 1;
	} else {
		int wmem0 = sk_get_wmem0(sk, prot);

		// Streams are measured by the bytes in their write queue, other sockets by their transmit
		// memory in flight.
		if (sk->sk_type == SOCK_STREAM) {
			if (sk->sk_wmem_queued < wmem0)
				return 1;
		} else if ((int)refcount_read(&sk->sk_wmem_alloc) < wmem0) {
			return 1;
		}
	}

	if (prot->memory_pressure) {
		u64 alloc;

		if (!sk_under_memory_pressure(sk))
			return 1;
		/* Sockets below the average share may still grow. */
		alloc = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 0;
		// Asks whether the hard limit would hold if every socket were as large as this one. With a
		// limit of 100000 pages and 1000 sockets, a socket holding 50 pages passes (50000), while
		// one holding 120 does not (120000).
		if (sk_prot_mem_limits(sk, 2) >
		    (long)(alloc * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) +
						  sk->sk_forward_alloc)))
			return 1;
	}

// Also reached when the cgroup refused the charge; `charged` is then false, and there is no cgroup
// charge to undo.
suppress_allocation:
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);

		/* Fail only when the send buffer is not already over the
		 * size: a writer must not stall with nothing queued. */
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf) {
			// The pages are granted although the cgroup refused them, so the charge is forced;
			// otherwise the later uncharge would have nothing to match.
			if (memcg && !charged)
				mem_cgroup_charge_skmem(memcg, amt, GFP_ATOMIC | __GFP_NOFAIL);
			return 1;
		}
	}

	if (kind == SK_MEM_SEND || (kind == SK_MEM_RECV && charged))
		trace_sock_exceed_buf_limit(sk, prot, allocated, kind);

	sk_memory_allocated_sub(sk, amt);
	if (charged)
		mem_cgroup_uncharge_skmem(memcg, amt);
	return 0;
}

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	// Rounds the request up to whole quanta; the surplus stays in the forward allocation for later
	// use. With a shift of 12, 5000 bytes take 2 quanta, or 8192 bytes. A refusal takes the
	// forward allocation back.
	int ret, amt = sk_mem_pages(size);

	sk_forward_alloc_add(sk, amt << SK_MEM_QUANTUM_SHIFT);
	ret = __sk_mem_raise_allocated(sk, size, amt, kind);
	if (!ret)
		sk_forward_alloc_add(sk, -(amt << SK_MEM_QUANTUM_SHIFT));
	return ret;
}

// `amount` is in pages, not bytes, and goes back to both the protocol and the cgroup, mirroring
// __sk_mem_raise_allocated().
void __sk_mem_reduce_allocated(struct sock *sk, int amount)
{
	sk_memory_allocated_sub(sk, amount);

	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_uncharge_skmem(sk->sk_memcg, amount);

	if (sk_under_memory_pressure(sk) && (sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0)))
		sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock *sk, int amount)
{
	// Only whole quanta are returned. With a shift of 12, 10000 bytes give back 2 quanta (8192
	// bytes) and 1808 bytes stay with the socket.
	amount >>= SK_MEM_QUANTUM_SHIFT;
	sk_forward_alloc_add(sk, -(amount << SK_MEM_QUANTUM_SHIFT));
	__sk_mem_reduce_allocated(sk, amount);
}

void sk_set_memalloc(struct sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation |= __GFP_MEMALLOC;
	/* The switch counts the sockets serving reclaim. */
	atomic_inc(&memalloc_socks_key.key.enabled);
}

void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation &= ~__GFP_MEMALLOC;
	atomic_dec(&memalloc_socks_key.key.enabled);
	/* Sockets serving reclaim may have used their reserve beyond what
	 * the protocol holds: give the forward allocation back. */
	sk_mem_reclaim(sk);
}

/* ---- transmit memory ---- */

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	// The previous owner's destructor must run first, to undo that owner's accounting before `sk`
	// is replaced.
	skb_orphan(skb);
	skb->sk = sk;
	if (unlikely(!sk_fullsock(sk))) {
		// Request and time-wait sockets have no transmit accounting, so the packet holds a plain
		// socket reference instead.
		skb->destructor = sock_edemux;
		sock_hold(sk);
		return;
	}
	skb->destructor = sock_wfree;
	if (sk->sk_txhash) {
		skb->l4_hash = 1;
		skb->sw_hash = 0;
		skb->hash = sk->sk_txhash;
	}
	/* The socket's own unit keeps the count from reaching zero here. */
	refcount_add(skb->truesize, &sk->sk_wmem_alloc);
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	// The limit is compared with what is already charged, not with the new size, so one buffer may
	// overshoot it. `force` skips the limit, but the allocation can still fail.
	if (force || (int)refcount_read(&sk->sk_wmem_alloc) < READ_ONCE(sk->sk_sndbuf)) {
		struct sk_buff *skb = alloc_skb(size, priority);

		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

} // extern "C"

// sock_wfree() may have dropped the last transmit charge before calling this; its surrounding RCU
// read section is what keeps the socket usable here.
static bool sk_wake_writers(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	if (sock_writeable(sk)) {
		wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
		if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
			sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
	return true;
}

extern "C" {

void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;
	bool free;

	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		// RCU defers the freeing of such a socket, so the whole charge can go in one atomic step
		// before the wake-up. __sk_free() waits until the read section has ended.
		if (sock_flag(sk, SOCK_RCU_FREE) && sk->sk_write_space == sock_def_write_space) {
			rcu_read_lock();
			free = refcount_sub_and_test(len, &sk->sk_wmem_alloc);
			sk_wake_writers(sk);
			rcu_read_unlock();
			if (unlikely(free))
				__sk_free(sk);
			return;
		}

		/* Keep a reference across the write-space callback; it must
		 * not reach zero before it. */
		WARN_ON(refcount_sub_and_test(len - 1, &sk->sk_wmem_alloc));
		sk->sk_write_space(sk);
		// The last unit of the charge, held back to keep the socket alive during the callback. For
		// a truesize of 768, 767 go before it and 1 after.
		len = 1;
	}
	if (refcount_sub_and_test(len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

// Drops the charge in one step, without the write-space callback.
void __sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

void skb_orphan_partial(struct sk_buff *skb)
{
	/* A pure TCP acknowledgement is left alone. */
	if (skb->truesize == 2)
		return;
	if ((skb->destructor == sock_wfree || skb->destructor == tcp_wfree) && !skb->decrypted) {
		struct sock *sk = skb->sk;

		// Trades the transmit charge for a socket reference: the packet no longer fills the send
		// buffer, yet skb->sk stays valid. The reference comes first because skb_orphan() may drop
		// the last charge. If the count is already zero, the packet is orphaned completely.
		if (refcount_inc_not_zero(&sk->sk_refcnt)) {
			skb_orphan(skb);
			skb->sk = sk;
			skb->destructor = sock_efree;
			return;
		}
	}
	skb_orphan(skb);
}

void sock_pfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (!sk)
		return;
	if (sk_fullsock(sk)) {
		/* A socket with deferred freeing holds no reference here. */
		if (sock_flag(sk, SOCK_RCU_FREE))
			return;
		sock_gen_put(sk);
		return;
	}
	if (sk->sk_state == TCP_NEW_SYN_RECV && inet_reqsk(sk)->syncookie) {
		struct request_sock *req = inet_reqsk(sk);

		// Cleared first, so that reqsk_free() finds no listener reference to drop.
		req->rsk_listener = nullptr;
		reqsk_free(req);
		return;
	}
	sock_gen_put(sk);
}

/* ---- receive memory ---- */

void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;

	// Undoes skb_set_owner_r(): the bytes leave the receive count and return to the socket's
	// forward allocation.
	atomic_sub(len, &sk->sk_rmem_alloc);
	sk_mem_uncharge(sk, len);
}

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, skb->truesize);
}

// On an error the packet still belongs to the caller; only the drop counter has changed.
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	unsigned long flags;
	struct sk_buff_head *list = &sk->sk_receive_queue;

	// Tests what is already charged, so the packet that crosses sk_rcvbuf is still accepted and
	// the next one is refused.
	if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	// Secures the forward allocation that skb_set_owner_r() then draws from.
	if (!sk_rmem_schedule(sk, skb, skb->truesize)) {
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}

	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);

	/* The route is kept past RCU only with a real reference. */
	if (skb->_skb_refdst & SKB_DST_NOREF) {
		if (!dst_hold_safe(skb_dst(skb)))
			skb->_skb_refdst = 0;
		else
			skb->_skb_refdst &= ~SKB_DST_NOREF;
	}

	spin_lock_irqsave(&list->lock, flags);
	SOCK_SKB_CB(skb)->dropcount = sock_flag(sk, SOCK_RXQ_OVFL) ? atomic_read(&sk->sk_drops) : 0;
	// Once the lock is released a reader may take and free the packet, so it must not be touched
	// after this.
	__skb_queue_tail(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}

int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason)
{
	enum skb_drop_reason drop_reason;
	int err;

	err = sk_filter_trim_cap(sk, skb, 1);
	if (err) {
		drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
		goto out;
	}
	err = __sock_queue_rcv_skb(sk, skb);
	// The two error codes separate a full receive buffer from protocol memory running out.
	switch (err) {
	case -ENOMEM:
		drop_reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
		break;
	case -ENOBUFS:
		drop_reason = SKB_DROP_REASON_PROTO_MEM;
		break;
	default:
		drop_reason = SKB_NOT_DROPPED_YET;
		break;
	}
out:
	if (reason)
		*reason = drop_reason;
	return err;
}

/* ---- option memory ---- */

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	int optmem_max = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);

	// The unsigned comparison also refuses a negative size. The sum must stay below the limit:
	// with 20480 allowed and 20000 charged, 479 bytes pass and 480 do not.
	if ((unsigned int)size <= (unsigned int)optmem_max && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
		void *mem;

		/* Charged first: the allocation may sleep, and racing callers
		 * must see the charge. */
		atomic_add(size, &sk->sk_omem_alloc);
		mem = kmalloc(size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}

} // extern "C"

static inline void __sock_kfree_s(struct sock *sk, void *mem, int size, const bool nullify)
{
	if (WARN_ON_ONCE(!mem))
		return;
	if (nullify)
		memset(mem, 0, ksize(mem));
	kfree(mem);
	// `size` must equal the size given to sock_kmalloc(), or the option memory count drifts.
	atomic_sub(size, &sk->sk_omem_alloc);
}

extern "C" {

void sock_kfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, false); }

void sock_kzfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, true); }

void sock_ofree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	atomic_sub(skb->truesize, &sk->sk_omem_alloc);
}

struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority)
{
	struct sk_buff *skb;

	// The test estimates the overhead, while the charge below uses the buffer's real truesize.
	// Unlike in sock_kmalloc(), reaching the limit exactly is allowed.
	if (atomic_read(&sk->sk_omem_alloc) + SOCK_SKB_OVERHEAD + size > (unsigned long)READ_ONCE(sock_net(sk)->core.sysctl_optmem_max))
		return nullptr;
	skb = alloc_skb(size, priority);
	if (!skb)
		return nullptr;
	atomic_add(skb->truesize, &sk->sk_omem_alloc);
	skb->sk = sk;
	skb->destructor = sock_ofree;
	return skb;
}

} // extern "C"

/* ---- send-buffer allocation ---- */

static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	// Returns the time left without saying why the wait ended; sock_alloc_send_pskb() loops and
	// tests error, shutdown, space and signals again.
	DEFINE_WAIT(wait);

	sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		// The flag and the queue entry come before the space test, so that memory freed between
		// the test and the sleep still wakes this task.
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if ((int)refcount_read(&sk->sk_wmem_alloc) < READ_ONCE(sk->sk_sndbuf))
			break;
		if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
			break;
		if (READ_ONCE(sk->sk_err))
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}

extern "C" {

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
				     int noblock, int *errcode, int max_page_order)
{
	struct sk_buff *skb;
	long timeo;
	int err;

	// Zero for a nonblocking call, which then fails with -EAGAIN instead of waiting.
	timeo = sock_sndtimeo(sk, noblock);
	for (;;) {
		// A pending socket error is reported ahead of a shutdown, and both ahead of a lack of
		// space.
		err = sock_error(sk);
		if (err != 0)
			goto failure;

		err = -EPIPE;
		if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
			goto failure;

		if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
			break;

		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current))
			goto interrupted;
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	// From here on a failure is reported through `errcode` by the allocator itself.
	skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
	if (skb)
		skb_set_owner_w(skb, sk);
	return skb;

interrupted:
	// The error depends on the time left: a wait without a timeout can be restarted, a timed one
	// is interrupted.
	err = sock_intr_errno(timeo);
failure:
	*errcode = err;
	return nullptr;
}

/* ---- page fragments ---- */

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page) {
		if (page_ref_count(pfrag->page) == 1) {
			/* Only the fragment holds the page: start again at its
			 * beginning. */
			pfrag->offset = 0;
			return true;
		}
		// With a size of 32768 and an offset of 32700, 32 more bytes fit (32732) but 100 do not
		// (32800); the page is then given up for a new one.
		if (pfrag->offset + sz <= pfrag->size)
			return true;
		put_page(pfrag->page);
	}

	pfrag->offset = 0;
	if (!static_branch_unlikely(&net_high_order_alloc_disable_key)) {
		/* Avoid direct reclaim but allow kswapd to wake. */
		pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
					  SKB_FRAG_PAGE_ORDER);
		if (likely(pfrag->page)) {
			pfrag->size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;
			return true;
		}
	}
	// The fallback is a single page with the caller's own flags. `sz` is not checked against a new
	// page, so callers must keep it within PAGE_SIZE. A failure leaves `page` null, and the next
	// call starts afresh.
	pfrag->page = alloc_page(gfp);
	if (likely(pfrag->page)) {
		pfrag->size = PAGE_SIZE;
		return true;
	}
	return false;
}

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	// 32 bytes are enough to go on; callers must look at the space actually left in the fragment.
	if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
		return true;
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}

void sk_get_meminfo(const struct sock *sk, u32 *mem)
{
	// Slots that are not filled below read as zero.
	memset(mem, 0, sizeof(*mem) * SK_MEMINFO_VARS);

	mem[SK_MEMINFO_RMEM_ALLOC] = sk_rmem_alloc_get(sk);
	mem[SK_MEMINFO_RCVBUF] = READ_ONCE(sk->sk_rcvbuf);
	mem[SK_MEMINFO_WMEM_ALLOC] = sk_wmem_alloc_get(sk);
	mem[SK_MEMINFO_SNDBUF] = READ_ONCE(sk->sk_sndbuf);
	mem[SK_MEMINFO_FWD_ALLOC] =
		sk->sk_prot->forward_alloc_get ? sk->sk_prot->forward_alloc_get(sk) : READ_ONCE(sk->sk_forward_alloc);
	mem[SK_MEMINFO_WMEM_QUEUED] = READ_ONCE(sk->sk_wmem_queued);
	mem[SK_MEMINFO_OPTMEM] = atomic_read(&sk->sk_omem_alloc);
	mem[SK_MEMINFO_BACKLOG] = READ_ONCE(sk->sk_backlog.len);
	mem[SK_MEMINFO_DROPS] = atomic_read(&sk->sk_drops);
}

/* ---- the default callbacks ---- */

void sock_def_wakeup(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	// Wakes every sleeper, exclusive ones included, because a state change concerns them all.
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, POLLERR);
	sk_wake_async_rcu(sk, SOCK_WAKE_IO, POLL_ERR);
	rcu_read_unlock();
}

void sock_def_readable(struct sock *sk)
{
	struct socket_wq *wq;

	trace_sk_data_ready(sk);

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
	sk_wake_async_rcu(sk, SOCK_WAKE_WAITD, POLL_IN);
	rcu_read_unlock();
}

void sock_def_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	/* Writers are woken when half the buffer is free, so that they do
	 * not wake for every small free. */
	if (sock_writeable(sk)) {
		wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
		// Tested again because a writer just woken may have used the space up; the asynchronous
		// notice goes out only if there is still room.
		if (sock_writeable(sk))
			sk_wake_async_rcu(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

} // extern "C"
