// In-kernel tests of a listener's request sockets and accept queue: a
// request's references, hashing and removal; the SYN-ACK timer's decision
// table (retry limit, pruning under load, back-off and its cap, deferred
// accept, a failed re-send); accept's order, errors and wake-up; a child
// offered to a listener that stopped; the hand-over of a child that took
// its request's place (to the same or another listener); and stopping a
// listener with children waiting. A test transport keeps its sockets in a
// private table set, so each case can check it left nothing behind.
#include "csk_test_table.h"
#include "inet_row_net.h"
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/cpumask.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timer.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace inet_reqsk_ktest {

namespace {

// Calls the connection-socket core directly and compares the counts, references and errors it
// leaves behind with what each case expects. A case builds a fixture, which gives it a fresh
// namespace and registers the transport on first use, then opens a listener and ties hand-made
// requests, children or time-wait sockets to it. The transport's counting callbacks write one
// shared tally, which the fixture zeroes. A new request has no reference count yet, so a case
// either hashes it or sets the count itself before queueing it. Sockets must be gone before the
// fixture ends, because its destructor checks the shared table.
constexpr unsigned char PROTO = 248;
constexpr unsigned int BHASH = 8;
constexpr unsigned int EHASH = 16;
constexpr __be32 LOCAL = htonl(0x7f000001);
constexpr __be32 PEER = htonl(0x7f000002);

// Shared by the cases of this file and kept from one to the next, so a socket that one case leaves
// behind also spoils the emptiness check of those after it.
csk_test_table table;
DEFINE_PER_CPU(unsigned int, t_orphans);

// The callbacks raise the counters and a case sets rtx_ret. Each fixture zeroes the whole struct,
// so a case may test plain totals; loops that reuse one fixture take a snapshot first and compare
// differences.
struct {
	int rtx_ret;
	int rtx_calls;
	int timeouts;
	int destructed;
	int disconnects;
	int destroyed;
} tp;

int t_disconnect(struct sock *sk, int)
{
	tp.disconnects++;
	inet_sk_state_store(sk, TCP_CLOSE);
	return 0;
}

void t_destroy(struct sock *sk)
{
	tp.destroyed++;
	csk_test_destroy(sk);
}

// The state leaves TCP_LISTEN before the queue is emptied, so a child offered from then on is
// refused instead of being queued behind the stop. A socket in another state goes straight to the
// shared close.
void t_close(struct sock *sk, long timeout)
{
	if (sk->sk_state == TCP_LISTEN) {
		inet_sk_state_store(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	}
	csk_test_close(sk, timeout);
}

struct timewait_sock_ops tw_ops = {.twsk_obj_size = sizeof(struct inet_timewait_sock)};

// The hash and port callbacks are the stack's own, pointed at the private table through hashinfo;
// the t_ callbacks add counting to them. Orphans are counted in t_orphans, so other transports
// cannot disturb the comparisons.
struct proto stream_prot = {
	.close = t_close,
	.disconnect = t_disconnect,
	.accept = inet_csk_accept,
	.destroy = t_destroy,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.obj_size = sizeof(struct inet_connection_sock),
	.orphan_count = &t_orphans,
	.twsk_prot = &tw_ops,
	.h = {.hashinfo = &table.h},
	.name = "KTESTREQSK",
};

// Sends nothing. Zero stands for a SYN-ACK that went out, a negative errno for a re-send that
// failed.
int t_rtx(const struct sock *, struct request_sock *)
{
	tp.rtx_calls++;
	return tp.rtx_ret;
}
void t_timeout(const struct request_sock *) { tp.timeouts++; }
void t_destructor(struct request_sock *) { tp.destructed++; }

// The slab is not set here: the fixture creates it before a case can allocate its first request.
struct request_sock_ops req_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct inet_request_sock),
	.rtx_syn_ack = t_rtx,
	.destructor = t_destructor,
	.syn_ack_timeout = t_timeout,
};

bool registered;

struct inet_protosw row = {.type = SOCK_STREAM, .protocol = PROTO, .prot = &stream_prot, .ops = &inet_stream_ops,
			   .flags = INET_PROTOSW_ICSK};

struct fixture : inet_row_net {
	struct ktest *t;
	explicit fixture(struct ktest *tt) : inet_row_net(tt, &row), t(tt)
	{
		// Done once for the file. proto_register() comes last in the chain, so the transport is
		// not registered when a slab or the table could not be made.
		if (!registered) {
			req_ops.slab = kmem_cache_create("ktest_reqsk", sizeof(struct inet_request_sock), 0, 0, nullptr);
			tw_ops.twsk_slab =
				kmem_cache_create("ktest_twsk", sizeof(struct inet_timewait_sock), 0, 0, nullptr);
			registered = req_ops.slab && tw_ops.twsk_slab &&
				     table.init("ktest_rbind_bucket", "ktest_rbind2_bucket", BHASH, EHASH) &&
				     proto_register(&stream_prot, 1) == 0;
		}
		KTEST_EXPECT(t, registered);
		// A failed setup clears ok, and the case then stops at its first assertion instead of
		// using a half-built transport.
		ok = ok && registered;
		tp = {};
	}
	// Runs before the base destructors take away the switch row and the namespace. A case
	// therefore has to release its sockets in its own body, while the fixture is still alive.
	~fixture() { KTEST_EXPECT(t, table.empty()); }

	// The socket is not bound first, so listen picks the port; cases read it back from inet_num
	// instead of assuming one.
	struct socket *listener(int backlog)
	{
		struct socket *sock = socket(t);
		if (!sock)
			return nullptr;
		int err = sock->ops->listen(sock, backlog);
		KTEST_EXPECT_EQ(t, err, 0);
		return sock;
	}
	// A request from PEER:rport to the listener's port.
	struct request_sock *request(struct sock *lsk, u16 rport)
	{
		// Passing true ties the request to the listener and takes a reference on it, which is
		// given back when the request is freed. The request's own count starts at 0: an unhashed
		// one is freed with reqsk_free(), or gets its count set to 1 before it is queued.
		struct request_sock *req = inet_reqsk_alloc(&req_ops, lsk, true);
		if (!req)
			return nullptr;
		struct inet_request_sock *ireq = inet_rsk(req);
		ireq->ir_loc_addr = LOCAL;
		ireq->ir_num = inet_sk(lsk)->inet_num;
		ireq->ir_rmt_addr = PEER;
		ireq->ir_rmt_port = htons(rport);
		ireq->ir_iif = 0;
		return req;
	}
	// An established child with the request's 4-tuple, owned by nobody,
	// holding the listener's port as children do once queued.
	struct sock *child(const struct request_sock *req)
	{
		struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, &stream_prot, 1);
		if (!sk)
			return nullptr;
		sock_init_data(nullptr, sk);
		// A request begins with the same common part as a full socket, so the addresses and ports
		// written through the ir_ fields can be read here through the sk_ ones.
		const struct sock *rsk = (const struct sock *)req;
		sk->sk_rcv_saddr = rsk->sk_rcv_saddr;
		sk->sk_num = rsk->sk_num;
		sk->sk_daddr = rsk->sk_daddr;
		sk->sk_dport = rsk->sk_dport;
		inet_sk_state_store(sk, TCP_ESTABLISHED);
		// Joins the child to the bind bucket of the listener's port, so the listener must still
		// hold that port. On failure the child is in no hash yet and freeing it is enough.
		if (__inet_inherit_port(req->rsk_listener, sk)) {
			sk_free(sk);
			return nullptr;
		}
		return sk;
	}
};

int refs(const struct request_sock *req) { return refcount_read(&req->rsk_refcnt); }

// Searches as an arriving segment would: PEER and rport are the source, LOCAL and the listener's
// port the destination. The remote port goes in network order, the local one in host order. The
// result may be compared but not followed, since no reference comes with it.
struct sock *lookup(fixture &f, const struct sock *lsk, u16 rport)
{
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(f.net, &table.h, PEER, htons(rport), LOCAL,
						    inet_sk(lsk)->inet_num, 0, 0);
	rcu_read_unlock();
	// Only its identity matters: the lookup's reference goes back.
	if (sk)
		sock_gen_put(sk);
	return sk;
}

int orphans_now()
{
	// One CPU's counter means little alone, because a socket may be orphaned on one CPU and
	// destroyed on another: +1 on the first and -1 on the second add up to 0.
	int n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += per_cpu(t_orphans, cpu);
	return n;
}

unsigned long mib(struct net *net, int field) { return snmp_fold_field(net->mib.net_statistics, field); }

// An accepted child nobody holds any more.
void release_child(struct sock *sk)
{
	// Closed and unhashed first, so that destruction meets a socket no lookup can find. The shared
	// destroy is called directly and not through t_destroy, so accepted children do not show in
	// tp.destroyed.
	inet_sk_state_store(sk, TCP_CLOSE);
	inet_unhash(sk);
	csk_test_destroy(sk);
	sock_put(sk);
}

} // namespace

KTEST(inet_reqsk, request_holds_the_hash_timer_and_caller_and_leaves_the_counts_clean)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;
	struct request_sock_queue *q = &inet_csk(lsk)->icsk_accept_queue;
	// The baseline for the listener: each request adds one reference, and the count must be back
	// here once both requests are freed.
	int lrefs = refcount_read(&lsk->sk_refcnt);

	struct request_sock *req = f.request(lsk, 4000);
	KTEST_ASSERT(t, req);
	KTEST_EXPECT_EQ(t, (int)req_to_sk(req)->sk_state, (int)TCP_NEW_SYN_RECV);
	KTEST_EXPECT_EQ(t, req->timeout, (u32)HZ);
	KTEST_EXPECT_EQ(t, refs(req), 0);
	KTEST_EXPECT(t, req->rsk_listener == lsk);
	KTEST_EXPECT_EQ(t, refcount_read(&lsk->sk_refcnt), lrefs + 1);
	KTEST_EXPECT(t, req_to_sk(req)->sk_net == f.net);
	KTEST_EXPECT(t, sk_unhashed(req_to_sk(req)));

	local_bh_disable();
	// The period of 100 seconds keeps the timer from firing during the case. Soft interrupts are
	// off because the same hash locks are also taken from them.
	bool hashed = inet_csk_reqsk_queue_hash_add(lsk, req, 100 * HZ);
	local_bh_enable();
	KTEST_EXPECT(t, hashed);
	// One reference each for the hash, the armed timer and the caller.
	KTEST_EXPECT_EQ(t, refs(req), 3);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 1);
	KTEST_EXPECT_EQ(t, reqsk_queue_len_young(q), 1);
	KTEST_EXPECT(t, timer_pending(&req->rsk_timer));
	KTEST_EXPECT(t, lookup(f, lsk, 4000) == req_to_sk(req));

	// A second request for the same 4-tuple is refused and counted nowhere.
	struct request_sock *dup = f.request(lsk, 4000);
	KTEST_ASSERT(t, dup);
	local_bh_disable();
	hashed = inet_csk_reqsk_queue_hash_add(lsk, dup, 100 * HZ);
	local_bh_enable();
	KTEST_EXPECT(t, !hashed);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 1);
	// The refused request never got a reference count, so it is freed outright; a put would take
	// the count below zero.
	reqsk_free(dup);
	KTEST_EXPECT_EQ(t, tp.destructed, 1);

	local_bh_disable();
	bool unlinked = inet_csk_reqsk_queue_drop(lsk, req);
	local_bh_enable();
	KTEST_EXPECT(t, unlinked);
	// The drop gave back the references of the hash and the timer, 3 - 2 = 1, and what is left is
	// the caller's.
	KTEST_EXPECT_EQ(t, refs(req), 1);
	KTEST_EXPECT(t, !timer_pending(&req->rsk_timer));
	KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 0);
	KTEST_EXPECT_EQ(t, reqsk_queue_len_young(q), 0);
	KTEST_EXPECT(t, !lookup(f, lsk, 4000));
	// A second drop finds nothing to unlink and changes no count.
	local_bh_disable();
	unlinked = inet_csk_reqsk_queue_drop(lsk, req);
	local_bh_enable();
	KTEST_EXPECT(t, !unlinked);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 0);
	reqsk_put(req);
	KTEST_EXPECT_EQ(t, tp.destructed, 2);
	KTEST_EXPECT_EQ(t, refcount_read(&lsk->sk_refcnt), lrefs);
	sock_release(ls);
}

KTEST(inet_reqsk, synack_timer_limits_prunes_backs_off_and_defers)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	// One expiry of the timer: the listener's settings, the request's history and the expected
	// outcome. The load rows use a backlog of 100, where 60 requests count as load and 50 do not.
	// With 60 requests, 10 young ones cut the limit from 5 to 3, while 40 young ones leave it
	// alone.
	struct row {
		const char *what;
		int backlog;
		int qlen;        // the listener's requests, this one included
		int young;       // of which young
		u8 syn_retries;  // 0: the namespace's 5
		// With a deferral of 3 and the handshake already acked, the expiry at count 1 stays quiet,
		// the one at 2 sends again as the last before the deferral ends, and at 5 both limits are
		// passed and the request goes.
		u8 defer;
		bool acked;
		u8 num_timeout;
		int rtx_ret;
		bool kept;
		bool resent;
		// One second doubled once per expiry, this one included: a count of 4 becomes 5 and gives
		// HZ << 5 = 32 * HZ. A count of 7 would give 256 * HZ and is cut to the cap of 120 * HZ.
		unsigned long delay; // of the re-armed timer
	} rows[] = {
		{"first expiry", 8, 1, 1, 0, 0, false, 0, 0, true, true, 2 * HZ},
		{"fifth expiry", 8, 1, 0, 0, 0, false, 4, 0, true, true, 32 * HZ},
		{"limit reached", 8, 1, 0, 0, 0, false, 5, 0, false, false, 0},
		{"own limit, capped back-off", 8, 1, 0, 10, 0, false, 7, 0, true, true, 120 * HZ},
		{"huge count stays capped", 8, 1, 0, 100, 0, false, 40, 0, true, true, 120 * HZ},
		{"load: limit 5 falls to 3", 100, 60, 10, 0, 0, false, 3, 0, false, false, 0},
		{"load: still under 3", 100, 60, 10, 0, 0, false, 2, 0, true, true, 8 * HZ},
		{"half full is no load", 100, 50, 0, 0, 0, false, 4, 0, true, true, 32 * HZ},
		{"enough young: no pruning", 100, 60, 40, 0, 0, false, 4, 0, true, true, 32 * HZ},
		{"deferred and acked: quiet", 8, 1, 0, 0, 3, true, 1, 0, true, false, 4 * HZ},
		{"deferred and acked: re-send", 8, 1, 0, 0, 3, true, 2, 0, true, true, 8 * HZ},
		{"deferred and acked: over", 8, 1, 0, 0, 3, true, 5, 0, false, false, 0},
		{"deferral outlasts the limit", 8, 1, 0, 0, 10, true, 5, 0, true, false, 64 * HZ},
		{"deferred, not acked: limit", 8, 1, 0, 0, 10, false, 5, 0, false, false, 0},
		{"failed re-send drops", 8, 1, 1, 0, 0, false, 0, -ENOMEM, false, true, 0},
		{"failed re-send kept when acked", 8, 1, 0, 0, 3, true, 2, -ENOMEM, true, true, 8 * HZ},
	};

	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;
	struct inet_connection_sock *icsk = inet_csk(lsk);
	struct request_sock_queue *q = &icsk->icsk_accept_queue;
	KTEST_EXPECT_EQ(t, (int)f.net->ipv4.sysctl_tcp_synack_retries, 5);

	for (const row &r : rows) {
		pr_info("inet_reqsk row: %s\n", r.what);
		// Written straight into the listener, so one listener can serve all rows without another
		// listen call.
		lsk->sk_max_ack_backlog = r.backlog;
		icsk->icsk_syn_retries = r.syn_retries;
		q->rskq_defer_accept = r.defer;
		tp.rtx_ret = r.rtx_ret;
		int rtx0 = tp.rtx_calls, to0 = tp.timeouts, d0 = tp.destructed;

		struct request_sock *req = f.request(lsk, 5000);
		KTEST_ASSERT(t, req);
		// Makes the request look as if its timer had already expired this many times.
		req->num_timeout = r.num_timeout;
		inet_rsk(req)->acked = r.acked;
		local_bh_disable();
		KTEST_ASSERT(t, inet_csk_reqsk_queue_hash_add(lsk, req, 100 * HZ));
		local_bh_enable();
		// The other requests of the listener, as counts only.
		int young_self = r.num_timeout == 0;
		if (!young_self)
			atomic_dec(&q->young);
		// In the row with 60 requests, 10 young and a count of 3, qlen goes from 1 to 60 and young
		// from 0 to 10.
		atomic_add(r.qlen - 1, &q->qlen);
		atomic_add(r.young - young_self, &q->young);

		// Fire the timer now, as its soft interrupt would. The handler
		// arms it again from the jiffies it reads, somewhere between
		// these two however long a loaded host stalls it.
		KTEST_EXPECT(t, timer_delete(&req->rsk_timer));
		unsigned long before = jiffies;
		local_bh_disable();
		// Taking the timer off the wheel did not give back its reference, so the handler runs
		// while holding it, just as in a real expiry.
		req->rsk_timer.function(&req->rsk_timer);
		local_bh_enable();
		unsigned long after = jiffies;

		KTEST_EXPECT_EQ(t, tp.timeouts - to0, 1);
		KTEST_EXPECT_EQ(t, tp.rtx_calls - rtx0, r.resent ? 1 : 0);
		// Only a re-send that worked counts as a retransmission. The acked request whose re-send
		// failed is kept, yet its num_retrans stays 0.
		KTEST_EXPECT_EQ(t, (int)req->num_retrans, r.resent && !r.rtx_ret ? 1 : 0);
		// The pretended requests leave qlen here, so that the checks below see the real request
		// alone.
		atomic_sub(r.qlen - 1, &q->qlen);
		if (r.kept) {
			KTEST_EXPECT(t, timer_pending(&req->rsk_timer));
			KTEST_EXPECT_EQ(t, (int)req->num_timeout, r.num_timeout + 1);
			unsigned long expires = req->rsk_timer.expires;
			// The handler read jiffies at some point from before to after, so the new expiry is at
			// least delay past the first and at most delay past the second. Comparing signed
			// differences also holds when jiffies wraps.
			KTEST_EXPECT_GE(t, (long)(expires - before), (long)r.delay);
			KTEST_EXPECT_LE(t, (long)(expires - after), (long)r.delay);
			KTEST_EXPECT_EQ(t, refs(req), 3);
			// The request is old now: no longer young.
			KTEST_EXPECT_EQ(t, reqsk_queue_len_young(q), r.young - young_self);
			atomic_sub(r.young - young_self, &q->young);
			KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 1);
			local_bh_disable();
			inet_csk_reqsk_queue_drop_and_put(lsk, req);
			local_bh_enable();
		} else {
			KTEST_EXPECT(t, !timer_pending(&req->rsk_timer));
			KTEST_EXPECT(t, !lookup(f, lsk, 5000));
			// The handler gave back the references of the hash and the timer. The caller's own
			// keeps the request readable for these checks until the put.
			KTEST_EXPECT_EQ(t, refs(req), 1);
			atomic_sub(r.young - young_self, &q->young);
			reqsk_put(req);
		}
		KTEST_EXPECT_EQ(t, tp.destructed - d0, 1);
		KTEST_EXPECT_EQ(t, reqsk_queue_len(q), 0);
		KTEST_EXPECT_EQ(t, reqsk_queue_len_young(q), 0);
	}
	sock_release(ls);
}

namespace {

// Lives on the stack of the waiting test, so the timer must be finished before that function goes
// on to return.
struct late_child {
	struct timer_list timer;
	struct sock *lsk;
	struct request_sock *req;
	struct sock *child;
};

void queue_late_child(struct timer_list *tl)
{
	struct late_child *lc = from_timer(lc, tl, timer);
	inet_csk_reqsk_queue_add(lc->lsk, lc->req, lc->child);
	// Wakes the accept that sleeps on the listener. That accept has no time limit, so without this
	// call the test could hang.
	lc->lsk->sk_data_ready(lc->lsk);
}

} // namespace

KTEST(inet_reqsk, accept_takes_children_in_order_and_waits_or_refuses)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;

	// Nothing waiting: non-blocking at once, blocking when the time runs out.
	struct proto_accept_arg arg = {.flags = O_NONBLOCK};
	KTEST_EXPECT(t, !inet_csk_accept(lsk, &arg));
	KTEST_EXPECT_EQ(t, arg.err, -EAGAIN);
	// Two jiffies, so the blocking call gives up soon and reports -EAGAIN like the non-blocking
	// one.
	lsk->sk_rcvtimeo = 2;
	arg = {};
	KTEST_EXPECT(t, !inet_csk_accept(lsk, &arg));
	KTEST_EXPECT_EQ(t, arg.err, -EAGAIN);

	struct request_sock *reqs[3];
	struct sock *kids[3];
	for (int i = 0; i < 3; i++) {
		reqs[i] = f.request(lsk, 6000 + i);
		KTEST_ASSERT(t, reqs[i]);
		// These requests skip the hash, which would have set their count. The single reference
		// passes to the accept queue, and accept frees the request by dropping it.
		refcount_set(&reqs[i]->rsk_refcnt, 1);
		kids[i] = f.child(reqs[i]);
		KTEST_ASSERT(t, kids[i]);
		local_bh_disable();
		KTEST_EXPECT(t, inet_csk_reqsk_queue_add(lsk, reqs[i], kids[i]) == kids[i]);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, (int)lsk->sk_ack_backlog, i + 1);
	}
	for (int i = 0; i < 3; i++) {
		arg = {.flags = O_NONBLOCK};
		struct sock *sk = inet_csk_accept(lsk, &arg);
		KTEST_EXPECT(t, sk == kids[i]);
		KTEST_EXPECT_EQ(t, arg.err, 0);
		// Reports whether this accept emptied the queue, which only the third of the three does.
		KTEST_EXPECT_EQ(t, arg.is_empty, i == 2 ? 1 : 0);
		KTEST_EXPECT_EQ(t, (int)lsk->sk_ack_backlog, 2 - i);
		KTEST_EXPECT_EQ(t, tp.destructed, i + 1);
		if (sk)
			release_child(sk);
	}

	// A sleeping accept is woken by a child queued from a soft interrupt.
	struct late_child lc = {.lsk = lsk};
	lc.req = f.request(lsk, 6100);
	KTEST_ASSERT(t, lc.req);
	refcount_set(&lc.req->rsk_refcnt, 1);
	lc.child = f.child(lc.req);
	KTEST_ASSERT(t, lc.child);
	timer_setup(&lc.timer, queue_late_child, 0);
	mod_timer(&lc.timer, jiffies + 3);
	lsk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	arg = {};
	struct sock *sk = inet_csk_accept(lsk, &arg);
	// Accept may return while the callback is still running on another CPU. Waiting for it here
	// keeps lc valid for as long as the callback uses it.
	timer_delete_sync(&lc.timer);
	KTEST_EXPECT(t, sk == lc.child);
	KTEST_EXPECT_EQ(t, arg.is_empty, 1);
	if (sk)
		release_child(sk);

	// A listener that stopped: accept refuses, and a child offered to it
	// is disconnected and destroyed.
	inet_sk_state_store(lsk, TCP_CLOSE);
	arg = {.flags = O_NONBLOCK};
	KTEST_EXPECT(t, !inet_csk_accept(lsk, &arg));
	KTEST_EXPECT_EQ(t, arg.err, -EINVAL);
	struct request_sock *req = f.request(lsk, 6200);
	KTEST_ASSERT(t, req);
	refcount_set(&req->rsk_refcnt, 1);
	struct sock *orphan = f.child(req);
	KTEST_ASSERT(t, orphan);
	// Read after the child is made, so an equal value below shows that the refusal counted it as
	// an orphan and took it off again, or did neither.
	int orphans = orphans_now();
	local_bh_disable();
	KTEST_EXPECT(t, !inet_csk_reqsk_queue_add(lsk, req, orphan));
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tp.disconnects, 1);
	// Only the refused child is counted: the accepted ones went through release_child(), which
	// does not touch this counter.
	KTEST_EXPECT_EQ(t, tp.destroyed, 1);
	KTEST_EXPECT_EQ(t, orphans_now(), orphans);
	KTEST_EXPECT_EQ(t, (int)lsk->sk_ack_backlog, 0);
	// A refused offer leaves the request with the caller, so its one reference is dropped here.
	reqsk_put(req);
	// Put back so that the release takes the listener branch of t_close() and stops the listener
	// in the normal way.
	inet_sk_state_store(lsk, TCP_LISTEN);
	sock_release(ls);
}

KTEST(inet_reqsk, hashdance_moves_the_child_to_its_listener_or_another)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	struct socket *other = f.listener(8);
	KTEST_ASSERT(t, ls && other);
	struct sock *lsk = ls->sk, *osk = other->sk;
	unsigned long success = mib(f.net, KORVU_MIB_TCPMIGRATEREQSUCCESS);

	struct {
		const char *what;
		// Whether the caller that completes the handshake also owns the request. If not, the child
		// must not be queued.
		bool own_req;
		bool to_other;
	} rows[] = {
		{"own request, its listener", true, false},
		{"own request, another listener", true, true},
		{"request owned elsewhere", false, false},
	};
	u16 rport = 7000;
	for (const auto &r : rows) {
		pr_info("inet_reqsk row: %s\n", r.what);
		struct sock *target = r.to_other ? osk : lsk;
		struct request_sock *req = f.request(lsk, rport);
		KTEST_ASSERT(t, req);
		local_bh_disable();
		KTEST_ASSERT(t, inet_csk_reqsk_queue_hash_add(lsk, req, 100 * HZ));
		local_bh_enable();
		struct sock *child = f.child(req);
		KTEST_ASSERT(t, child);
		int d0 = tp.destructed;

		// The child takes the request's place in the established hash,
		// as the transport does before the hand-over.
		local_bh_disable();
		// The request leaves the hash in the same step that puts the child in, and the hash's
		// reference to it goes too. The timer and the caller still hold the request.
		KTEST_EXPECT(t, inet_ehash_nolisten(child, req_to_sk(req), nullptr));
		// The hand-over expects a child that is locked and held. When it returns the child, the
		// caller unlocks it and drops the hold; when it returns null it has done both itself, so
		// nothing is undone here.
		sock_hold(child);
		bh_lock_sock(child);
		struct sock *got = inet_csk_complete_hashdance(target, child, req, r.own_req);
		if (got) {
			bh_unlock_sock(child);
			sock_put(child);
		}
		local_bh_enable();
		// The child keeps the request's local port, which is that of lsk, even when it is queued
		// on the other listener.
		KTEST_EXPECT(t, lookup(f, lsk, rport) == child);

		struct request_sock_queue *lq = &inet_csk(lsk)->icsk_accept_queue;
		if (r.own_req) {
			KTEST_EXPECT(t, got == child);
			KTEST_EXPECT_EQ(t, reqsk_queue_len(lq), 0);
			KTEST_EXPECT_EQ(t, reqsk_queue_len_young(lq), 0);
			KTEST_EXPECT_EQ(t, (int)target->sk_ack_backlog, 1);
			struct proto_accept_arg arg = {.flags = O_NONBLOCK};
			struct sock *sk = inet_csk_accept(target, &arg);
			KTEST_EXPECT(t, sk == child);
			// The old request and, when migrated, its clone are gone.
			KTEST_EXPECT_EQ(t, tp.destructed - d0, r.to_other ? 2 : 1);
		} else {
			KTEST_EXPECT(t, !got);
			KTEST_EXPECT_EQ(t, (int)target->sk_ack_backlog, 0);
			// Whoever owns the request still holds it and its counts.
			KTEST_EXPECT_EQ(t, reqsk_queue_len(lq), 1);
			local_bh_disable();
			// The child took the request's place in the hash, so this drop unlinks nothing and
			// leaves the counts alone, but it stops the timer and gives back its reference. That
			// is why qlen and young are lowered by hand next.
			inet_csk_reqsk_queue_drop(lsk, req);
			local_bh_enable();
			atomic_dec(&lq->qlen);
			atomic_dec(&lq->young);
			reqsk_put(req);
			KTEST_EXPECT_EQ(t, tp.destructed - d0, 1);
		}
		release_child(child);
		// A new remote port for each row keeps its 4-tuple apart from those before it.
		rport++;
	}
	// Only the row that changes listener is a migration, so three rows add one.
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPMIGRATEREQSUCCESS) - success, 1ul);
	sock_release(other);
	sock_release(ls);
}

KTEST(inet_reqsk, stopping_a_listener_destroys_its_waiting_children)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;
	int orphans = orphans_now();
	for (int i = 0; i < 2; i++) {
		struct request_sock *req = f.request(lsk, 8000 + i);
		KTEST_ASSERT(t, req);
		refcount_set(&req->rsk_refcnt, 1);
		struct sock *kid = f.child(req);
		KTEST_ASSERT(t, kid);
		local_bh_disable();
		KTEST_EXPECT(t, inet_csk_reqsk_queue_add(lsk, req, kid) == kid);
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, (int)lsk->sk_ack_backlog, 2);
	// Goes through t_close(), which empties the queue: each waiting child is disconnected and
	// destroyed, and its request is freed with it.
	sock_release(ls);
	KTEST_EXPECT_EQ(t, orphans_now(), orphans);
	KTEST_EXPECT_EQ(t, tp.disconnects, 2);
	// The two children and then the listener itself.
	KTEST_EXPECT_EQ(t, tp.destroyed, 3);
	KTEST_EXPECT_EQ(t, tp.destructed, 2);
}

namespace {
// Does nothing: the timers need a callback, but they are armed 100 seconds ahead and deleted
// before they could run.
void t_timer(struct timer_list *) {}
} // namespace

KTEST(inet_reqsk, child_copies_the_listener_keeps_its_port_and_can_be_abandoned)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;
	// Values other than zero, so that the zeros found in the child show they were reset and not
	// just copied.
	inet_csk(lsk)->icsk_retransmits = 3;
	inet_csk(lsk)->icsk_backoff = 2;
	lsk->sk_ack_backlog = 0;
	struct request_sock *req = f.request(lsk, 9000);
	KTEST_ASSERT(t, req);
	inet_rsk(req)->ir_mark = 7;
	atomic64_set(&inet_rsk(req)->ir_cookie, 99);

	// Soft interrupts stay off until the forced close below, because the clone comes back with its
	// spin lock held and that call releases it.
	local_bh_disable();
	struct sock *child = inet_csk_clone_lock(lsk, req, GFP_ATOMIC);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, (int)child->sk_state, (int)TCP_SYN_RECV);
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_num, inet_sk(lsk)->inet_num);
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_sport, htons(inet_sk(lsk)->inet_num));
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_dport, htons(9000));
	// The port number is copied but no bind bucket is: the child holds no share of the port until
	// it inherits it.
	KTEST_EXPECT(t, !inet_csk(child)->icsk_bind_hash && !inet_csk(child)->icsk_bind2_hash);
	KTEST_EXPECT_EQ(t, child->sk_mark, 7u);
	KTEST_EXPECT_EQ(t, (long)atomic64_read(&child->sk_cookie), 99l);
	KTEST_EXPECT_EQ(t, (int)inet_csk(child)->icsk_retransmits, 0);
	KTEST_EXPECT_EQ(t, (int)inet_csk(child)->icsk_backoff, 0);
	KTEST_EXPECT(t, !inet_csk(child)->icsk_accept_queue.rskq_accept_head);
	KTEST_EXPECT(t, !sock_flag(child, SOCK_RCU_FREE));
	KTEST_EXPECT_EQ(t, refcount_read(&child->sk_refcnt), 2);

	struct sockaddr_in sin = {};
	child->sk_daddr = PEER;
	inet_csk_addr2sockaddr(child, (struct sockaddr *)&sin);
	KTEST_EXPECT_EQ(t, (int)sin.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, PEER);
	KTEST_EXPECT_EQ(t, sin.sin_port, htons(9000));

	// The three timers each hold the socket while armed.
	inet_csk_init_xmit_timers(child, t_timer, t_timer, t_timer);
	inet_csk_reset_keepalive_timer(child, 100 * HZ);
	sk_reset_timer(child, &inet_csk(child)->icsk_retransmit_timer, jiffies + 100 * HZ);
	sk_reset_timer(child, &inet_csk(child)->icsk_delack_timer, jiffies + 100 * HZ);
	// The clone starts with 2 references and three armed timers make it 5. Deleting the keepalive
	// timer leaves 4, and clearing the other two leaves 2.
	KTEST_EXPECT_EQ(t, refcount_read(&child->sk_refcnt), 5);
	inet_csk_delete_keepalive_timer(child);
	KTEST_EXPECT_EQ(t, refcount_read(&child->sk_refcnt), 4);
	inet_csk_clear_xmit_timers(child);
	KTEST_EXPECT_EQ(t, refcount_read(&child->sk_refcnt), 2);

	// Abandoned before it got its port: destruction expects no bucket.
	int orphans = orphans_now();
	// Unlocks the child, drops one of its two references, marks it dead and counts it as an
	// orphan. The port number is zeroed so that destruction does not look for a bucket.
	inet_csk_prepare_forced_close(child);
	local_bh_enable();
	KTEST_EXPECT(t, sock_flag(child, SOCK_DEAD));
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_num, 0);
	KTEST_EXPECT_EQ(t, refcount_read(&child->sk_refcnt), 1);
	KTEST_EXPECT_EQ(t, orphans_now(), orphans + 1);
	// Destruction expects a closed socket, and the clone is still in TCP_SYN_RECV.
	inet_sk_set_state(child, TCP_CLOSE);
	int destroyed = tp.destroyed;
	inet_csk_destroy_sock(child);
	KTEST_EXPECT_EQ(t, tp.destroyed - destroyed, 1);
	KTEST_EXPECT_EQ(t, orphans_now(), orphans);
	reqsk_free(req);
	sock_release(ls);
}

KTEST(inet_reqsk, reply_route_follows_the_request_or_is_counted_missing)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *ls = f.listener(8);
	KTEST_ASSERT(t, ls);
	struct sock *lsk = ls->sk;
	struct request_sock *req = f.request(lsk, 9100);
	KTEST_ASSERT(t, req);
	inet_rsk(req)->ir_mark = 5;

	struct flowi4 fl4;
	// Fills fl4 from the request and not from the listener's own addresses: the reply goes to PEER
	// from the address the request came in on, with the request's mark.
	struct dst_entry *dst = inet_csk_route_req(lsk, &fl4, req);
	KTEST_EXPECT(t, dst);
	KTEST_EXPECT_EQ(t, fl4.daddr, PEER);
	KTEST_EXPECT_EQ(t, fl4.saddr, LOCAL);
	KTEST_EXPECT_EQ(t, fl4.fl4_dport, htons(9100));
	KTEST_EXPECT_EQ(t, fl4.fl4_sport, htons(inet_sk(lsk)->inet_num));
	KTEST_EXPECT_EQ(t, fl4.flowi4_mark, 5u);
	KTEST_EXPECT_EQ(t, (int)fl4.flowi4_proto, (int)PROTO);
	if (dst)
		dst_release(dst);

	// Nowhere to send it: no route, counted.
	unsigned long none = snmp_fold_field(f.net->mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES);
	inet_rsk(req)->ir_rmt_addr = htonl(0x0a090909);
	KTEST_EXPECT(t, !inet_csk_route_req(lsk, &fl4, req));
	KTEST_EXPECT_EQ(t, snmp_fold_field(f.net->mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES) - none, 1ul);
	reqsk_free(req);
	sock_release(ls);
}

namespace {

// A connected socket LOCAL:port -> PEER:rport in the established hash
// of the namespace (the fixture's by default).
struct socket *connected(fixture &f, u16 port, u16 rport, bool reuse, struct net *net = nullptr)
{
	struct socket *sock = nullptr;
	if (sock_create_kern(net ? net : f.net, PF_INET, SOCK_STREAM, PROTO, &sock))
		return nullptr;
	// Lets the bind succeed where LOCAL is not configured, as in a second namespace whose loopback
	// was not brought up.
	inet_set_bit(INET_FLAGS_FREEBIND, sock->sk);
	sock->sk->sk_reuse = reuse ? SK_CAN_REUSE : SK_NO_REUSE;
	if (csk_test_bind(sock, LOCAL, port)) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	// The full 4-tuple is set before the socket is hashed, because it decides the bucket and is
	// what a lookup compares.
	inet_sk(sk)->inet_daddr = PEER;
	inet_sk(sk)->inet_dport = htons(rport);
	inet_sk_state_store(sk, TCP_ESTABLISHED);
	local_bh_disable();
	inet_ehash_nolisten(sk, nullptr, nullptr);
	local_bh_enable();
	return sock;
}

// Unlike lookup(), this keeps the reference it takes, so a caller that finds a socket has to give
// it back.
struct sock *lookup_tuple(fixture &f, u16 port, u16 rport, struct net *net = nullptr)
{
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(net ? net : f.net, &table.h, PEER, htons(rport), LOCAL, port, 0, 0);
	rcu_read_unlock();
	return sk;
}

// The closing socket goes into TIME_WAIT for timeo and is released.
struct inet_timewait_sock *close_into_time_wait(struct ktest *t, struct socket *sock,
						struct inet_timewait_death_row *dr, int timeo)
{
	struct inet_timewait_sock *tw = inet_twsk_alloc(sock->sk, dr, TCP_TIME_WAIT);
	if (!tw)
		return nullptr;
	// Nothing holds the new socket yet. The next call puts it in the closing socket's place, gives
	// it its references and starts its timer.
	KTEST_EXPECT_EQ(t, refcount_read(&tw->tw_refcnt), 0);
	inet_twsk_hashdance_schedule(tw, sock->sk, &table.h, timeo);
	KTEST_EXPECT(t, sk_unhashed(sock->sk));
	inet_sk_state_store(sock->sk, TCP_CLOSE);
	sock_release(sock);
	// The pointer comes without a reference of its own. After a short timeo the timer may already
	// have freed the socket, so such a caller may only test it for null.
	return tw;
}

} // namespace

KTEST(inet_reqsk, time_wait_holds_tuple_and_port_until_killed_or_expired)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct inet_timewait_death_row dr = {};
	// The row starts with one reference of its own, so a value of 1 means that no time-wait socket
	// is left. It lives on this stack, and the case must get back to 1 before it returns.
	refcount_set(&dr.tw_refcount, 1);
	dr.hashinfo = &table.h;
	dr.sysctl_max_tw_buckets = 1;
	unsigned long waited = mib(f.net, KORVU_MIB_TIMEWAITED);
	unsigned long killed = mib(f.net, KORVU_MIB_TIMEWAITKILLED);
	constexpr u16 PORT = 20000;

	struct socket *sock = connected(f, PORT, 9500, true);
	KTEST_ASSERT(t, sock);
	struct inet_timewait_sock *tw = close_into_time_wait(t, sock, &dr, 60 * HZ);
	KTEST_ASSERT(t, tw);
	// One reference each for the established hash, the bind hash and the timer; the caller has
	// none.
	KTEST_EXPECT_EQ(t, refcount_read(&tw->tw_refcnt), 3);
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 2);
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TIMEWAITED) - waited, 1ul);
	KTEST_EXPECT_EQ(t, (int)tw->tw_substate, (int)TCP_TIME_WAIT);
	KTEST_EXPECT_EQ(t, tw->tw_sport, htons(PORT));

	// At the limit no second time-wait socket is made.
	struct socket *other = connected(f, PORT + 1, 9501, false);
	KTEST_ASSERT(t, other);
	// The row's count is 2, its own reference and one socket, and 2 - 1 = 1 already reaches the
	// maximum of 1.
	KTEST_EXPECT(t, !inet_twsk_alloc(other->sk, &dr, TCP_TIME_WAIT));
	sock_release(other);

	// The 4-tuple is found as the time-wait socket.
	struct sock *found = lookup_tuple(f, PORT, 9500);
	KTEST_EXPECT(t, found == (struct sock *)tw);
	KTEST_EXPECT_EQ(t, refcount_read(&tw->tw_refcnt), 4);

	// The port stays taken: only address reuse on both sides shares it.
	struct {
		bool reuse;
		int err;
	} binds[] = {{false, -EADDRINUSE}, {true, 0}};
	for (const auto &b : binds) {
		struct socket *s = f.socket(t);
		KTEST_ASSERT(t, s);
		s->sk->sk_reuse = b.reuse ? SK_CAN_REUSE : SK_NO_REUSE;
		KTEST_EXPECT_EQ(t, csk_test_bind(s, LOCAL, PORT), b.err);
		sock_release(s);
	}

	// Taken over now: gone from both hashes, the port free again.
	inet_twsk_deschedule_put(tw);
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 1);
	KTEST_EXPECT(t, !lookup_tuple(f, PORT, 9500));
	struct socket *s = f.socket(t);
	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, csk_test_bind(s, LOCAL, PORT), 0);
	sock_release(s);

	// A short period counts as killed, and the timer ends it by itself.
	sock = connected(f, PORT, 9502, false);
	KTEST_ASSERT(t, sock);
	tw = close_into_time_wait(t, sock, &dr, 2);
	KTEST_ASSERT(t, tw);
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TIMEWAITKILLED) - killed, 1ul);
	// Waits for up to 500 one-jiffy sleeps and stops as soon as the row is back at its own
	// reference, so a slow host does not fail the test.
	for (int i = 0; i < 500 && refcount_read(&dr.tw_refcount) != 1; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 1);
	KTEST_EXPECT(t, !lookup_tuple(f, PORT, 9502));
}

KTEST(inet_reqsk, purge_removes_only_the_dead_namespaces_time_wait_and_request_sockets)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct net *dead = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(dead));
	struct inet_timewait_death_row dr = {};
	refcount_set(&dr.tw_refcount, 1);
	dr.hashinfo = &table.h;
	dr.sysctl_max_tw_buckets = 8;
	constexpr u16 PORT = 21000;

	// In each namespace: a time-wait socket and a listener with a request.
	struct net *nets[2] = {f.net, dead};
	struct socket *listeners[2] = {};
	struct request_sock *reqs[2] = {};
	for (int i = 0; i < 2; i++) {
		// Both namespaces use the same addresses and ports in one table, so only the namespace
		// tells the two time-wait sockets apart.
		struct socket *sock = connected(f, PORT, 9600, false, nets[i]);
		KTEST_ASSERT(t, sock);
		KTEST_ASSERT(t, close_into_time_wait(t, sock, &dr, 60 * HZ));
		KTEST_ASSERT(t, sock_create_kern(nets[i], PF_INET, SOCK_STREAM, PROTO, &listeners[i]) == 0);
		KTEST_ASSERT(t, listeners[i]->ops->listen(listeners[i], 8) == 0);
		reqs[i] = f.request(listeners[i]->sk, 9700);
		KTEST_ASSERT(t, reqs[i]);
		local_bh_disable();
		KTEST_ASSERT(t, inet_csk_reqsk_queue_hash_add(listeners[i]->sk, reqs[i], 100 * HZ));
		local_bh_enable();
		// Only the hash and the timer hold the request from here on. The pointer stays usable for
		// as long as the request is hashed, which the live namespace's one must still be at the
		// end.
		reqsk_put(reqs[i]);
	}
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 3);

	// The second namespace has no users left, as while it is torn down.
	refcount_set(&dead->ns.count, 0);
	inet_twsk_purge(&table.h);
	// The count is put back so that put_net() below drops a real reference and tears the namespace
	// down.
	refcount_set(&dead->ns.count, 1);

	// The row had 3 references, its own and two sockets, and the purge took one socket.
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 2);
	KTEST_EXPECT(t, !lookup_tuple(f, PORT, 9600, dead));
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(listeners[1]->sk)->icsk_accept_queue), 0);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(listeners[0]->sk)->icsk_accept_queue), 1);
	struct sock *tw = lookup_tuple(f, PORT, 9600);
	KTEST_EXPECT(t, tw && tw->sk_state == TCP_TIME_WAIT);

	// The reference taken by lookup_tuple() is handed to the deschedule call, which drops it.
	if (tw)
		inet_twsk_deschedule_put(inet_twsk(tw));
	local_bh_disable();
	inet_csk_reqsk_queue_drop(listeners[0]->sk, reqs[0]);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, refcount_read(&dr.tw_refcount), 1);
	// One request was freed by the purge and the other by the drop just above.
	KTEST_EXPECT_EQ(t, tp.destructed, 2);
	sock_release(listeners[0]);
	sock_release(listeners[1]);
	put_net(dead);
}

} // namespace inet_reqsk_ktest
