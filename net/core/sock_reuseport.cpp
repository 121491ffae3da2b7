/* Port reuse groups.
 *
 * Sockets that bind one address and port with the port-reuse option form
 * a group; lookups pick one listening member per request by the flow
 * hash. A TCP listener that stops listening may stay as a closed member
 * so that its pending requests can move to another listener.
 *
 * Every change of any group happens under reuseport_lock (bottom halves
 * off). Selection runs under RCU without the lock: it reads num_socks,
 * then the slots, and writers store a slot before they raise the count.
 * Groups are freed, and replaced groups dropped, after a grace period;
 * members find their group through sk_reuseport_cb, published with RCU.
 * num_closed_socks and incoming_cpu are written with single stores for
 * the lock-free readers. */
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

namespace {

constexpr unsigned int INIT_SOCKS = 128;
constexpr unsigned int MAX_SOCKS_LIMIT = 65535; /* slots fit in 16 bits */
constexpr u16 PROTO_TCP = 6;

DEFINE_SPINLOCK(reuseport_lock);
DEFINE_IDA(reuseport_ida);

using ReuseportGuard = Guard<spinlock_t, Bh>;

struct sock_reuseport *reuseport_of(struct sock *sk)
{
	return rcu_dereference_protected(sk->sk_reuseport_cb, lockdep_is_held(&reuseport_lock));
}

bool reuseport_sock_is_full(const struct sock_reuseport *reuse)
{
	return reuse->num_socks + reuse->num_closed_socks >= reuse->max_socks;
}

int reuseport_sock_index(struct sock *sk, const struct sock_reuseport *reuse, bool closed)
{
	int left, right;

	if (!closed) {
		left = 0;
		right = reuse->num_socks;
	} else {
		left = reuse->max_socks - reuse->num_closed_socks;
		right = reuse->max_socks;
	}
	for (; left < right; left++)
		if (reuse->socks[left] == sk)
			return left;
	return -1;
}

void __reuseport_get_incoming_cpu(struct sock_reuseport *reuse)
{
	WRITE_ONCE(reuse->incoming_cpu, reuse->incoming_cpu + 1);
}

void __reuseport_put_incoming_cpu(struct sock_reuseport *reuse)
{
	WRITE_ONCE(reuse->incoming_cpu, reuse->incoming_cpu - 1);
}

void reuseport_get_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
	if (sk->sk_incoming_cpu >= 0)
		__reuseport_get_incoming_cpu(reuse);
}

void reuseport_put_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
	if (sk->sk_incoming_cpu >= 0)
		__reuseport_put_incoming_cpu(reuse);
}

void __reuseport_add_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	reuse->socks[reuse->num_socks] = sk;
	/* Paired with the read barrier of the lock-free readers. */
	smp_wmb();
	reuse->num_socks++;
	reuseport_get_incoming_cpu(sk, reuse);
}

bool __reuseport_detach_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	int i = reuseport_sock_index(sk, reuse, false);

	if (i == -1)
		return false;
	reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
	reuse->num_socks--;
	reuseport_put_incoming_cpu(sk, reuse);
	return true;
}

void __reuseport_add_closed_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	reuse->socks[reuse->max_socks - reuse->num_closed_socks - 1] = sk;
	WRITE_ONCE(reuse->num_closed_socks, reuse->num_closed_socks + 1);
	reuseport_get_incoming_cpu(sk, reuse);
}

bool __reuseport_detach_closed_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	int i = reuseport_sock_index(sk, reuse, true);

	if (i == -1)
		return false;
	reuse->socks[i] = reuse->socks[reuse->max_socks - reuse->num_closed_socks];
	WRITE_ONCE(reuse->num_closed_socks, reuse->num_closed_socks - 1);
	reuseport_put_incoming_cpu(sk, reuse);
	return true;
}

/* A group being replaced: its program and id live on in the new one. */
void reuseport_free_group_only(struct rcu_head *head)
{
	kfree(container_of(head, struct sock_reuseport, rcu));
}

/* Whether the closing listener's namespace lets its requests and children
 * move to another listener of the group (tcp_migrate_req). */
bool reuseport_migrate_enabled(const struct sock *sk)
{
	return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_migrate_req);
}

/* Until BPF socket filters: no program can run on a packet, so a group's
 * program neither selects nor allows migration, and selection is by hash. */
bool reuseport_prog_migrates(const struct sock_reuseport *reuse) { return false; }

/* Connected UDP members only take their own peer's datagrams. */
bool reuseport_sk_eligible(const struct sock *sk) { return READ_ONCE(sk->sk_state) != TCP_ESTABLISHED; }

} // namespace

extern "C" {

struct sock_reuseport *__reuseport_alloc(unsigned int max_socks)
{
	struct sock_reuseport *reuse;

	reuse = (struct sock_reuseport *)kzalloc(sizeof(*reuse) + max_socks * sizeof(struct sock *), GFP_ATOMIC);
	if (!reuse)
		return nullptr;
	reuse->max_socks = (u16)max_socks;
	RCU_INIT_POINTER(reuse->prog, nullptr);
	return reuse;
}

/* An empty group of the first size with a fresh id; lock held. */
static int reuseport_new_group(bool bind_inany, struct sock_reuseport **out)
{
	struct sock_reuseport *reuse = __reuseport_alloc(INIT_SOCKS);
	int id;

	if (!reuse)
		return -ENOMEM;
	id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
	if (id < 0) {
		kfree(reuse);
		return id;
	}
	reuse->reuseport_id = (unsigned int)id;
	reuse->bind_inany = bind_inany;
	*out = reuse;
	return 0;
}

int reuseport_alloc(struct sock *sk, bool bind_inany)
{
	struct sock_reuseport *reuse;
	int err;

	ReuseportGuard guard(&reuseport_lock);

	/* The socket may already be in a group: a closed member listening
	 * again comes back in a group of its own. */
	reuse = reuseport_of(sk);
	if (reuse) {
		if (reuse->num_closed_socks)
			return reuseport_resurrect(sk, reuse, nullptr, bind_inany);
		if (bind_inany)
			reuse->bind_inany = 1;
		return 0;
	}

	err = reuseport_new_group(bind_inany, &reuse);
	if (err)
		return err;
	reuse->socks[0] = sk;
	reuse->num_socks = 1;
	reuseport_get_incoming_cpu(sk, reuse);
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	return 0;
}

struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse)
{
	struct sock_reuseport *more_reuse;
	u32 more_socks_size, i;

	more_socks_size = reuse->max_socks * 2U;
	if (more_socks_size > MAX_SOCKS_LIMIT) {
		if (reuse->num_closed_socks) {
			/* The member that closed last makes room. */
			struct sock *sk = reuse->socks[reuse->max_socks - reuse->num_closed_socks];

			RCU_INIT_POINTER(sk->sk_reuseport_cb, nullptr);
			__reuseport_detach_closed_sock(sk, reuse);
			return reuse;
		}
		return nullptr;
	}

	more_reuse = __reuseport_alloc(more_socks_size);
	if (!more_reuse)
		return nullptr;

	more_reuse->num_socks = reuse->num_socks;
	more_reuse->num_closed_socks = reuse->num_closed_socks;
	more_reuse->prog = reuse->prog;
	more_reuse->reuseport_id = reuse->reuseport_id;
	more_reuse->bind_inany = reuse->bind_inany;
	more_reuse->has_conns = reuse->has_conns;
	more_reuse->incoming_cpu = reuse->incoming_cpu;
	more_reuse->synq_overflow_ts = READ_ONCE(reuse->synq_overflow_ts);

	memcpy(more_reuse->socks, reuse->socks, reuse->num_socks * sizeof(struct sock *));
	memcpy(more_reuse->socks + (more_reuse->max_socks - more_reuse->num_closed_socks),
	       reuse->socks + (reuse->max_socks - reuse->num_closed_socks),
	       reuse->num_closed_socks * sizeof(struct sock *));

	for (i = 0; i < reuse->max_socks; ++i)
		if (reuse->socks[i])
			rcu_assign_pointer(reuse->socks[i]->sk_reuseport_cb, more_reuse);

	/* Readers may still walk the old slots. */
	call_rcu(&reuse->rcu, reuseport_free_group_only);
	return more_reuse;
}

void reuseport_free_rcu(struct rcu_head *head)
{
	struct sock_reuseport *reuse = container_of(head, struct sock_reuseport, rcu);
	struct bpf_prog *prog = rcu_dereference_protected(reuse->prog, 1);

	if (prog)
		sk_reuseport_prog_free(prog);
	ida_free(&reuseport_ida, reuse->reuseport_id);
	kfree(reuse);
}

int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany)
{
	struct sock_reuseport *old_reuse, *reuse;

	if (!rcu_access_pointer(sk2->sk_reuseport_cb)) {
		int err = reuseport_alloc(sk2, bind_inany);

		if (err)
			return err;
	}

	ReuseportGuard guard(&reuseport_lock);
	reuse = reuseport_of(sk2);
	old_reuse = reuseport_of(sk);

	if (old_reuse && old_reuse->num_closed_socks)
		return reuseport_resurrect(sk, old_reuse, reuse, reuse->bind_inany);

	if (old_reuse && old_reuse->num_socks != 1)
		return -EBUSY;

	if (reuseport_sock_is_full(reuse)) {
		reuse = reuseport_grow(reuse);
		if (!reuse)
			return -ENOMEM;
	}

	__reuseport_add_sock(sk, reuse);
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	guard.unlock();

	/* The group the socket was alone in. */
	if (old_reuse)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}

int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
			bool bind_inany)
{
	lockdep_assert_held(&reuseport_lock);

	if (old_reuse == reuse) {
		/* Back from the closed section to the listening one. */
		__reuseport_detach_closed_sock(sk, old_reuse);
		__reuseport_add_sock(sk, old_reuse);
		return 0;
	}

	if (!reuse) {
		/* A group of its own; the old group's program stays there. */
		int err = reuseport_new_group(bind_inany, &reuse);

		if (err)
			return err;
	} else if (reuseport_sock_is_full(reuse)) {
		reuse = reuseport_grow(reuse);
		if (!reuse)
			return -ENOMEM;
	}

	__reuseport_detach_closed_sock(sk, old_reuse);
	__reuseport_add_sock(sk, reuse);
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);

	if (old_reuse->num_socks + old_reuse->num_closed_socks == 0)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}

void reuseport_detach_sock(struct sock *sk)
{
	struct sock_reuseport *reuse;

	ReuseportGuard guard(&reuseport_lock);
	reuse = reuseport_of(sk);
	if (!reuse)
		return;

	/* Until BPF socket arrays: no socket is stored in one, so there is
	 * nothing to tell the BPF side. */
	rcu_assign_pointer(sk->sk_reuseport_cb, (struct sock_reuseport *)nullptr);

	if (!__reuseport_detach_closed_sock(sk, reuse))
		__reuseport_detach_sock(sk, reuse);

	if (reuse->num_socks + reuse->num_closed_socks == 0)
		call_rcu(&reuse->rcu, reuseport_free_rcu);
}

void reuseport_stop_listen_sock(struct sock *sk)
{
	if (sk->sk_protocol == PROTO_TCP) {
		struct sock_reuseport *reuse;

		ReuseportGuard guard(&reuseport_lock);
		reuse = reuseport_of(sk);
		if (reuse && (reuseport_migrate_enabled(sk) || reuseport_prog_migrates(reuse))) {
			/* It stays, closed, for its requests to move. */
			__reuseport_detach_sock(sk, reuse);
			__reuseport_add_closed_sock(sk, reuse);
			return;
		}
	}
	reuseport_detach_sock(sk);
}

struct sock *reuseport_select_sock_by_hash(struct sock_reuseport *reuse, u32 hash, u16 num_socks)
{
	struct sock *first_valid_sk = nullptr;
	unsigned int i, j;

	i = j = (unsigned int)(((u64)hash * num_socks) >> 32);
	do {
		struct sock *sk = reuse->socks[i];

		if (reuseport_sk_eligible(sk)) {
			/* Without affinity users the first eligible member. */
			if (!READ_ONCE(reuse->incoming_cpu))
				return sk;
			if (READ_ONCE(sk->sk_incoming_cpu) == (int)raw_smp_processor_id())
				return sk;
			if (!first_valid_sk)
				first_valid_sk = sk;
		}
		i++;
		if (i >= num_socks)
			i = 0;
	} while (i != j);
	return first_valid_sk;
}

struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len)
{
	struct sock_reuseport *reuse;
	u16 socks;

	rcu_read_lock();
	reuse = rcu_dereference(sk->sk_reuseport_cb);
	/* Every member's group is freed after a grace period, if at all. */
	if (!reuse)
		goto out;
	socks = READ_ONCE(reuse->num_socks);
	if (likely(socks)) {
		/* With or without a program (none can run on a packet), the
		 * hash chooses. Paired with the write barrier before the count
		 * was raised. */
		smp_rmb();
		sk = reuseport_select_sock_by_hash(reuse, hash, socks);
		rcu_read_unlock();
		return sk;
	}
out:
	rcu_read_unlock();
	return nullptr;
}

struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb)
{
	struct sock_reuseport *reuse;
	struct sock *nsk = nullptr;
	u16 socks;

	rcu_read_lock();
	reuse = rcu_dereference(sk->sk_reuseport_cb);
	if (!reuse)
		goto out;
	socks = READ_ONCE(reuse->num_socks);
	if (unlikely(!socks))
		goto failure;
	smp_rmb();

	if (!reuseport_prog_migrates(reuse)) {
		if (!reuseport_migrate_enabled(sk))
			goto failure;
		nsk = reuseport_select_sock_by_hash(reuse, migrating_sk->sk_hash, socks);
	}
	if (!nsk || unlikely(!refcount_inc_not_zero(&nsk->sk_refcnt)))
		goto failure;
	rcu_read_unlock();
	return nsk;

failure:
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMIGRATEREQFAILURE);
	nsk = nullptr;
out:
	rcu_read_unlock();
	return nsk;
}

int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog)
{
	struct sock_reuseport *reuse;
	struct bpf_prog *old_prog;

	if (sk_unhashed(sk)) {
		int err;

		if (!sk->sk_reuseport)
			return -EINVAL;
		err = reuseport_alloc(sk, false);
		if (err)
			return err;
	} else if (!rcu_access_pointer(sk->sk_reuseport_cb)) {
		return -EINVAL;
	}

	{
		ReuseportGuard guard(&reuseport_lock);
		reuse = reuseport_of(sk);
		old_prog = rcu_dereference_protected(reuse->prog, lockdep_is_held(&reuseport_lock));
		rcu_assign_pointer(reuse->prog, prog);
	}
	if (old_prog)
		sk_reuseport_prog_free(old_prog);
	return 0;
}

int reuseport_detach_prog(struct sock *sk)
{
	struct sock_reuseport *reuse;
	struct bpf_prog *old_prog;

	{
		ReuseportGuard guard(&reuseport_lock);
		reuse = reuseport_of(sk);
		if (!reuse)
			return sk->sk_reuseport ? -ENOENT : -EINVAL;
		/* A closed member listening again must not take the group's
		 * program with it. */
		if (sk_unhashed(sk) && reuse->num_closed_socks)
			return -ENOENT;
		old_prog = rcu_dereference_protected(reuse->prog, lockdep_is_held(&reuseport_lock));
		rcu_assign_pointer(reuse->prog, (struct bpf_prog *)nullptr);
	}
	if (!old_prog)
		return -ENOENT;
	sk_reuseport_prog_free(old_prog);
	return 0;
}

void reuseport_has_conns_set(struct sock *sk)
{
	struct sock_reuseport *reuse;

	if (!rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	ReuseportGuard guard(&reuseport_lock);
	reuse = reuseport_of(sk);
	if (likely(reuse))
		reuse->has_conns = 1;
}

void reuseport_update_incoming_cpu(struct sock *sk, int val)
{
	struct sock_reuseport *reuse;
	int old_sk_incoming_cpu;

	if (unlikely(!rcu_access_pointer(sk->sk_reuseport_cb))) {
		/* Not in a group: nothing else counts the value. */
		WRITE_ONCE(sk->sk_incoming_cpu, val);
		return;
	}

	ReuseportGuard guard(&reuseport_lock);
	/* Growth copies the group's count: the value changes under the lock. */
	old_sk_incoming_cpu = sk->sk_incoming_cpu;
	WRITE_ONCE(sk->sk_incoming_cpu, val);
	reuse = reuseport_of(sk);
	/* The socket may have left its group meanwhile. */
	if (!reuse)
		return;
	if (old_sk_incoming_cpu < 0 && val >= 0)
		__reuseport_get_incoming_cpu(reuse);
	else if (old_sk_incoming_cpu >= 0 && val < 0)
		__reuseport_put_incoming_cpu(reuse);
}

} // extern "C"
