/* TIME_WAIT sockets: the small record that keeps a closed connection's
 * 4-tuple and port busy while its last segments may arrive, its place in
 * the hashes, its timer, and the purge of namespaces going away. */
#include <korvu/bottom_half.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_sock.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/timer.h>

namespace {

// The cast lets a time-wait record pass through the hash helpers as a sock, so only fields both
// layouts share may be read through the result.
struct sock *tw_sk(struct inet_timewait_sock *tw) { return (struct sock *)tw; }

// Undoes the hash dance once per record, dropping the hash, bind and timer references in that
// order. It takes plain spinlocks, so bottom halves must be off, as they are in the timer handler.
void inet_twsk_kill(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = ((struct inet_timewait_death_row *)tw->tw_dr)->hashinfo;
	struct sock *sk = tw_sk(tw);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
	struct inet_bind_hashbucket *bhead, *bhead2;

	spin_lock(lock);
	// Already unhashed means a connect took the tuple in __inet_check_established and dropped the
	// hash's reference there, so it must not be dropped twice.
	if (sk_hashed(sk)) {
		__hlist_nulls_del(&sk->sk_nulls_node);
		WRITE_ONCE(sk->sk_nulls_node.pprev, nullptr);
		spin_unlock(lock);
		/* The hash's reference; never the last. */
		refcount_dec(&tw->tw_refcnt);
	} else {
		spin_unlock(lock);
	}

	bhead = &hashinfo->bhash[inet_bhashfn(sock_net(sk), tw->tw_num, hashinfo->bhash_size)];
	bhead2 = inet_bhashfn_portaddr(hashinfo, sk, sock_net(sk), tw->tw_num);
	// Port bucket before address bucket, the order the connect path also uses; reversing it could
	// deadlock.
	spin_lock(&bhead->lock);
	spin_lock(&bhead2->lock);
	inet_twsk_bind_unhash(tw, hashinfo);
	spin_unlock(&bhead2->lock);
	spin_unlock(&bhead->lock);

	refcount_dec(&((struct inet_timewait_death_row *)tw->tw_dr)->tw_refcount);
	// Gives back the timer's reference. This may free the record, so nothing touches tw
	// afterwards.
	inet_twsk_put(tw);
}

void tw_timer_handler(struct timer_list *t)
{
	struct inet_timewait_sock *tw = from_timer(tw, t, tw_timer);

	inet_twsk_kill(tw);
}

} // namespace

extern "C" {

void inet_twsk_free(struct sock *sk)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct proto *prot = tw->tw_prot;
	// Saved first because tw is gone by the time the module is released; the module must outlast
	// its destructor and slab use.
	struct module *owner = prot->owner;

	if (prot->twsk_prot->twsk_destructor)
		prot->twsk_prot->twsk_destructor(sk);
	kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
	module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (refcount_dec_and_test(&tw->tw_refcnt))
		inet_twsk_free(tw_sk(tw));
}

// The caller holds both bind bucket locks. Clearing tw_tb makes a second call a no-op, so connect
// may unbind the record early and inet_twsk_kill can still run later.
void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;
	struct inet_bind2_bucket *tb2 = tw->tw_tb2;

	if (!tb)
		return;
	__hlist_del(&tw->tw_bind_node);
	tw->tw_bind_node.pprev = nullptr;
	tw->tw_tb = nullptr;
	tw->tw_tb2 = nullptr;
	inet_bind2_bucket_destroy(hashinfo->bind2_bucket_cachep, tb2);
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	/* The bind reference; never the last. */
	refcount_dec(&tw->tw_refcnt);
}

// Returns null at the limit or when memory is short. Otherwise the record has no references, no
// hash entry and no armed timer until inet_twsk_hashdance_schedule supplies them.
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state)
{
	struct inet_timewait_sock *tw;

	// One count does not stand for a time-wait socket: with a limit of 4, a count of 4 gives 3 and
	// passes, while 5 gives 4 and is refused. The count rises only when the timer is first armed,
	// so concurrent callers can overshoot slightly.
	if ((unsigned int)refcount_read(&dr->tw_refcount) - 1 >= (unsigned int)READ_ONCE(dr->sysctl_max_tw_buckets))
		return nullptr;

	tw = (struct inet_timewait_sock *)kmem_cache_alloc(sk->sk_prot_creator->twsk_prot->twsk_slab,
							   GFP_ATOMIC | __GFP_NOWARN);
	if (!tw)
		return nullptr;

	const struct inet_sock *inet = inet_sk(sk);
	tw->tw_dr = dr;
	tw->tw_daddr = inet->inet_daddr;
	tw->tw_rcv_saddr = inet->inet_rcv_saddr;
	tw->tw_bound_dev_if = sk->sk_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->tw_num = inet->inet_num;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = state;
	tw->tw_sport = inet->inet_sport;
	tw->tw_dport = inet->inet_dport;
	tw->tw_family = sk->sk_family;
	tw->tw_reuse = sk->sk_reuse;
	tw->tw_reuseport = sk->sk_reuseport;
	tw->tw_ipv6only = 0;
	tw->tw_hash = sk->sk_hash;
	tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	tw->tw_prot = sk->sk_prot_creator;
	atomic64_set(&tw->tw_cookie, atomic64_read(&sk->sk_cookie));
	tw->tw_net = sock_net(sk);
	tw->tw_tb = nullptr;
	tw->tw_tb2 = nullptr;
	tw->tw_bind_node.pprev = nullptr;
	// A null pprev is what marks the node as unhashed, and the slab memory does not come zeroed.
	WRITE_ONCE(tw->tw_node.pprev, nullptr);
	timer_setup(&tw->tw_timer, tw_timer_handler, 0);
	/* Invisible to lookups until the hash dance. */
	refcount_set(&tw->tw_refcnt, 0);
	__module_get(tw->tw_prot->owner);
	return tw;
}

// Binds the record first, then swaps it for the socket in the established hash and arms the timer
// under one lock hold.
void inet_twsk_hashdance_schedule(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo,
				  int timeo)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
	struct inet_bind_hashbucket *bhead, *bhead2;

	/* The closing socket stays bound too: its own release gives its
	 * share back. */
	bhead = &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet->inet_num, hashinfo->bhash_size)];
	bhead2 = inet_bhashfn_portaddr(hashinfo, sk, sock_net(sk), inet->inet_num);

	local_bh_disable();
	spin_lock(&bhead->lock);
	spin_lock(&bhead2->lock);
	tw->tw_tb = icsk->icsk_bind_hash;
	WARN_ON(!icsk->icsk_bind_hash);
	tw->tw_tb2 = icsk->icsk_bind2_hash;
	WARN_ON(!icsk->icsk_bind2_hash);
	if (tw->tw_tb2)
		hlist_add_head(&tw->tw_bind_node, &tw->tw_tb2->owners);
	spin_unlock(&bhead2->lock);
	spin_unlock(&bhead->lock);

	spin_lock(lock);
	/* The established hash, the bind bucket and the timer. */
	refcount_set(&tw->tw_refcnt, 3);
	(void)ehead;
	if (sk_hashed(sk)) {
		// The record takes over the socket's exact place in the chain, so a lockless lookup finds
		// one or the other. The socket's own next pointer is left alone, letting a reader standing
		// on it walk on.
		struct hlist_nulls_node *o = &sk->sk_nulls_node, *n = &tw->tw_node;
		n->next = o->next;
		WRITE_ONCE(n->pprev, o->pprev);
		rcu_assign_pointer(*(struct hlist_nulls_node __rcu **)n->pprev, n);
		// The chain's end is a marker value, not a node, and has no pprev to fix.
		if (!is_a_nulls(n->next))
			WRITE_ONCE(n->next->pprev, &n->next);
		WRITE_ONCE(o->pprev, nullptr);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	} else {
		hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
	}
	__inet_twsk_schedule(tw, timeo, false);
	spin_unlock(lock);
	local_bh_enable();
}

void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm)
{
	if (!rearm) {
		/* A short period is the one time stamps make safe. */
		bool kill = timeo <= 4 * HZ;

		__NET_INC_STATS(tw->tw_net, kill ? KORVU_MIB_TIMEWAITKILLED : KORVU_MIB_TIMEWAITED);
		WARN_ON(mod_timer(&tw->tw_timer, jiffies + timeo));
		refcount_inc(&((struct inet_timewait_death_row *)tw->tw_dr)->tw_refcount);
	} else {
		// Moves only a timer still pending; one that has fired or been shut down is not revived.
		mod_timer_pending(&tw->tw_timer, jiffies + timeo);
	}
}

// Consumes the caller's reference. It waits for a running handler, so the caller must not hold the
// established or bind locks that handler takes.
void inet_twsk_deschedule_put(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = ((struct inet_timewait_death_row *)tw->tw_dr)->hashinfo;
	spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->tw_hash);

	/* Orders this after a hash dance still arming the timer. */
	spin_lock_bh(lock);
	spin_unlock_bh(lock);
	// True means the timer was still pending and its handler will never run, so the kill falls to
	// this caller; otherwise the handler has done it. From 3 references plus the caller's, the
	// kill leaves 1 for the final put.
	if (timer_shutdown_sync(&tw->tw_timer)) {
		local_bh_disable();
		inet_twsk_kill(tw);
		local_bh_enable();
	}
	inet_twsk_put(tw);
}

// Sweeps the table for time-wait and request sockets whose namespace count has reached zero.
void inet_twsk_purge(struct inet_hashinfo *hashinfo)
{
	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
		struct hlist_nulls_node *node;
		struct sock *sk;

		if (hlist_nulls_empty(&head->chain))
			continue;
	restart_rcu:
		cond_resched();
		rcu_read_lock();
	restart:
		hlist_nulls_for_each_entry(sk, node, &head->chain, sk_nulls_node)
		{
			int state = inet_sk_state_load(sk);

			if ((1 << state) & ~(TCPF_STATE(TCP_TIME_WAIT) | TCPF_STATE(TCP_NEW_SYN_RECV)))
				continue;
			if (refcount_read(&sock_net(sk)->ns.count))
				continue;
			if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
				continue;
			// Before the reference was taken, the object could have been freed and reused in a
			// live namespace, so the test is repeated now that it is pinned.
			if (refcount_read(&sock_net(sk)->ns.count)) {
				sock_gen_put(sk);
				goto restart;
			}
			// The reference keeps sk valid outside the read section. Removing it unlinks the node
			// under the cursor, so the walk restarts from the bucket's head.
			rcu_read_unlock();
			local_bh_disable();
			if (state == TCP_TIME_WAIT) {
				inet_twsk_deschedule_put(inet_twsk(sk));
			} else {
				struct request_sock *req = inet_reqsk(sk);

				inet_csk_reqsk_queue_drop_and_put(req->rsk_listener, req);
			}
			local_bh_enable();
			goto restart_rcu;
		}
		/* A walk that ended on another bucket's marker was moved
		 * mid-way: start again. */
		if (get_nulls_value(node) != slot)
			goto restart;
		rcu_read_unlock();
	}
}

} // extern "C"
