/* Local-port rules shared by the INET transports: the ephemeral range a
 * socket chooses from and when two bound addresses overlap. */
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/l3mdev.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sock_reuseport.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <korvu/inet_sock.h>
#include <korvu/net_namespace.h>
#include <korvu/seqlock.h>

extern "C" {

bool inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high)
{
	const struct net *net = sock_net(sk);
	unsigned int seq;
	int lo, hi;

	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		lo = net->ipv4.ip_local_ports.range[0];
		hi = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));

	u32 sk_range = READ_ONCE(inet_sk(sk)->local_port_range);
	if (sk_range) {
		int sk_lo = sk_range & 0xffff;
		int sk_hi = sk_range >> 16;
		/* Each bound is taken only if it narrows the namespace range. */
		if (lo <= sk_lo && sk_lo <= hi)
			lo = sk_lo;
		if (lo <= sk_hi && sk_hi <= hi)
			hi = sk_hi;
	}
	*low = lo;
	*high = hi;
	return sk_range != 0;
}

bool ipv6_rcv_saddr_equal(const u8 *sk1_rcv_saddr6, const u8 *sk2_rcv_saddr6, __be32 sk1_rcv_saddr,
			  __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only, bool match_sk1_wildcard,
			  bool match_sk2_wildcard)
{
	const bool any1 = inet_v6_addr_any(sk1_rcv_saddr6), any2 = inet_v6_addr_any(sk2_rcv_saddr6);
	const bool mapped1 = inet_v6_addr_v4mapped(sk1_rcv_saddr6), mapped2 = inet_v6_addr_v4mapped(sk2_rcv_saddr6);

	/* Two IPv4-mapped addresses are IPv4 addresses. */
	if (mapped1 && mapped2) {
		if (sk2_ipv6only)
			return false;
		if (sk1_rcv_saddr == sk2_rcv_saddr)
			return true;
		return (match_sk1_wildcard && !sk1_rcv_saddr) || (match_sk2_wildcard && !sk2_rcv_saddr);
	}
	if (any1 && any2)
		return true;
	/* An IPv6-only wildcard does not cover IPv4 addresses. */
	if (any2 && match_sk2_wildcard && !(sk2_ipv6only && mapped1))
		return true;
	if (any1 && match_sk1_wildcard && !(sk1_ipv6only && mapped2))
		return true;
	return !memcmp(sk1_rcv_saddr6, sk2_rcv_saddr6, 16);
}

/* A receive address as IPv6 sees it: an IPv4 one in its IPv4-mapped
 * form, in buf; an IPv6 one as it is. */
static const u8 *rcv_saddr6(unsigned short family, const u8 *v6, __be32 v4, u8 *buf)
{
	static const u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

	if (family == AF_INET6)
		return v6;
	memcpy(buf, mapped_prefix, sizeof(mapped_prefix));
	memcpy(buf + 12, &v4, 4);
	return buf;
}

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	if (sk->sk_family == AF_INET6) {
		u8 buf[16];
		const u8 *addr2 = rcv_saddr6(sk2->sk_family, sk2->sk_v6_rcv_saddr, sk2->sk_rcv_saddr, buf);

		return ipv6_rcv_saddr_equal(sk->sk_v6_rcv_saddr, addr2, sk->sk_rcv_saddr, sk2->sk_rcv_saddr,
					    ipv6_only_sock(sk), ipv6_only_sock(sk2), match_wildcard, match_wildcard);
	}
	if (ipv6_only_sock(sk2))
		return false;
	if (sk->sk_rcv_saddr == sk2->sk_rcv_saddr)
		return true;
	return match_wildcard && (!sk->sk_rcv_saddr || !sk2->sk_rcv_saddr);
}

} // extern "C"

/* Port allocation and bind conflicts of the connection transports.
 *
 * A first-level bucket's fast-reuse summary lets a bind skip the full
 * conflict scan when every owner agreed to share: fastreuse 1 when all
 * owners had address reuse while not listening; fastreuseport 1 when all
 * use port reuse under one owner user (any address), 2 when the recorded
 * owner's address must match as well. */
namespace {

/* A reuse group counts for conflicts when there is none or it has
 * closed members. */
bool reuseport_ok_group(const struct sock *sk)
{
	const struct sock_reuseport *reuseport_cb;

	rcu_read_lock();
	reuseport_cb = rcu_dereference(sk->sk_reuseport_cb);
	bool ok = !reuseport_cb || READ_ONCE(reuseport_cb->num_closed_socks);
	rcu_read_unlock();
	return ok;
}

bool inet_bind_conflict(const struct sock *sk, struct sock *sk2, kuid_t uid, bool relax, bool reuseport_cb_ok,
			bool reuseport_ok)
{
	if (sk == sk2)
		return false;
	int bound_dev_if2 = READ_ONCE(sk2->sk_bound_dev_if);
	if (sk->sk_bound_dev_if && bound_dev_if2 && sk->sk_bound_dev_if != bound_dev_if2)
		return false;

	bool shared_port = sk->sk_reuseport && sk2->sk_reuseport && reuseport_cb_ok &&
			   (sk2->sk_state == TCP_TIME_WAIT || uid_eq(uid, sock_i_uid(sk2)));
	if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
		if (!relax)
			return true;
		return !reuseport_ok && shared_port;
	}
	return !(reuseport_ok && shared_port);
}

bool inet_bhash2_conflict(const struct sock *sk, const struct inet_bind2_bucket *tb2, kuid_t uid, bool relax,
			  bool reuseport_cb_ok, bool reuseport_ok)
{
	struct sock *sk2;

	sk_for_each_bound(sk2, &tb2->owners) {
		if (sk->sk_family == AF_INET && ipv6_only_sock(sk2))
			continue;
		if (inet_bind_conflict(sk, sk2, uid, relax, reuseport_cb_ok, reuseport_ok))
			return true;
	}
	return false;
}

/* Bound to one address rather than the any address of its family. */
bool inet_use_bhash2_on_bind(const struct sock *sk)
{
	if (sk->sk_family == AF_INET6) {
		if (inet_v6_addr_any(sk->sk_v6_rcv_saddr))
			return false;
		if (!inet_v6_addr_v4mapped(sk->sk_v6_rcv_saddr))
			return true;
	}
	return sk->sk_rcv_saddr != htonl(INADDR_ANY);
}

bool inet_bind_bucket_has_owners(const struct inet_bind_bucket *tb)
{
	const struct inet_bind2_bucket *tb2;

	hlist_for_each_entry(tb2, &tb->bhash2, bhash_node)
		if (!hlist_empty(&tb2->owners))
			return true;
	return false;
}

/* Whether the port-reuse fast path of the bucket admits sk. */
bool sk_reuseport_match(const struct inet_bind_bucket *tb, const struct sock *sk)
{
	kuid_t uid = sock_i_uid((struct sock *)sk);

	if (tb->fastreuseport <= 0)
		return false;
	if (!sk->sk_reuseport)
		return false;
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		return false;
	if (!uid_eq(tb->fastuid, uid))
		return false;
	/* Any address once every owner used port reuse under one user. */
	if (tb->fastreuseport == 1)
		return true;
	/* Only the recorded side's wildcard matches: the new socket must be
	 * covered by the recorded address. */
	if (tb->fast_sk_family == AF_INET6 || sk->sk_family == AF_INET6) {
		u8 rbuf[16], sbuf[16];
		const u8 *rec = rcv_saddr6(tb->fast_sk_family, tb->fast_v6_rcv_saddr, tb->fast_rcv_saddr, rbuf);
		const u8 *own = rcv_saddr6(sk->sk_family, sk->sk_v6_rcv_saddr, sk->sk_rcv_saddr, sbuf);

		return ipv6_rcv_saddr_equal(rec, own, tb->fast_rcv_saddr, sk->sk_rcv_saddr, tb->fast_ipv6_only,
					    ipv6_only_sock(sk), true, false);
	}
	if (tb->fast_rcv_saddr == sk->sk_rcv_saddr)
		return true;
	return tb->fast_rcv_saddr == 0;
}

void record_fastreuseport_owner(struct inet_bind_bucket *tb, struct sock *sk)
{
	tb->fastuid = sock_i_uid(sk);
	tb->fast_rcv_saddr = sk->sk_rcv_saddr;
	tb->fast_ipv6_only = ipv6_only_sock(sk);
	tb->fast_sk_family = sk->sk_family;
	memcpy(tb->fast_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
}

/* One pass of the free-port search over [low, high) in steps of two from
 * low + offset. Returns the port with its bhash bucket locked (and *tb2p
 * holding the socket's address bucket, NULL when none), or 0. */
int inet_csk_find_open_port(const struct sock *sk, struct inet_bind_bucket **tb_ret,
			    struct inet_bind2_bucket **tb2_ret, struct inet_bind_hashbucket **head2_ret,
			    int *port_ret)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	int i, low, high, attempt_half, port, l3mdev;
	struct inet_bind_hashbucket *head, *head2;
	struct net *net = sock_net(sk);
	struct inet_bind2_bucket *tb2;
	struct inet_bind_bucket *tb;
	u32 remaining, offset;
	bool relax = false;

	l3mdev = inet_sk_bound_l3mdev(sk);
ports_exhausted:
	attempt_half = (sk->sk_reuse == SK_CAN_REUSE) ? 1 : 0;
other_half_scan:
	inet_sk_get_local_port_range(sk, &low, &high);
	high++; /* exclusive */
	if (high - low < 4)
		attempt_half = 0;
	if (attempt_half) {
		int half = low + (((high - low) >> 2) << 1);

		if (attempt_half == 1)
			high = half;
		else
			low = half;
	}
	remaining = high - low;
	if (likely(remaining > 1))
		remaining &= ~1U;

	/* Odd offsets first: connect prefers the even ones. */
	offset = get_random_u32_below(remaining);
	offset |= 1U;

other_parity_scan:
	port = low + offset;
	for (i = 0; i < (int)remaining; i += 2, port += 2) {
		if (unlikely(port >= high))
			port -= remaining;
		if (inet_is_local_reserved_port(net, port))
			continue;
		head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		if (inet_use_bhash2_on_bind(sk)) {
			if (inet_bhash2_addr_any_conflict(sk, port, l3mdev, relax, false))
				goto next_port;
		}

		head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
		spin_lock(&head2->lock);
		tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, sk);
		hlist_for_each_entry(tb, &head->chain, node) {
			if (inet_bind_bucket_match(tb, net, port, l3mdev)) {
				if (!inet_csk_bind_conflict(sk, tb, tb2, relax, false))
					goto success;
				spin_unlock(&head2->lock);
				goto next_port;
			}
		}
		tb = nullptr;
		goto success;
next_port:
		spin_unlock_bh(&head->lock);
		cond_resched();
	}

	offset--;
	if (!(offset & 1))
		goto other_parity_scan;

	if (attempt_half == 1) {
		/* The lower half is full: try the upper one. */
		attempt_half = 2;
		goto other_half_scan;
	}

	if (READ_ONCE(net->ipv4.sysctl_ip_autobind_reuse) && !relax) {
		/* Share with reuse sockets that are not listening. */
		relax = true;
		goto ports_exhausted;
	}
	return -EADDRINUSE;
success:
	*port_ret = port;
	*tb_ret = tb;
	*tb2_ret = tb2;
	*head2_ret = head2;
	return 0;
}

} // namespace

int inet_sk_bound_l3mdev(const struct sock *sk)
{
	struct net *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)) {
		int bound = READ_ONCE(sk->sk_bound_dev_if);
		if (!bound)
			return 0;
		int master = 0;
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, bound);
		if (dev)
			master = l3mdev_master_ifindex_rcu(dev);
		rcu_read_unlock();
		return master;
	}
	return 0;
}

extern "C" {

bool inet_rcv_saddr_any(const struct sock *sk)
{
	if (sk->sk_family == AF_INET6)
		return inet_v6_addr_any(sk->sk_v6_rcv_saddr);
	return !sk->sk_rcv_saddr;
}

bool inet_bhash2_addr_any_conflict(const struct sock *sk, int port, int l3mdev, bool relax, bool reuseport_ok)
{
	kuid_t uid = sock_i_uid((struct sock *)sk);
	bool reuseport_cb_ok = reuseport_ok_group(sk);
	struct net *net = sock_net(sk);
	struct inet_bind2_bucket *tb2;
	bool conflict = false;

	struct inet_bind_hashbucket *head2 = inet_bhash2_addr_any_hashbucket(sk, net, port);
	Guard<spinlock_t> g(&head2->lock);
	hlist_for_each_entry(tb2, &head2->chain, node) {
		if (!inet_bind2_bucket_match_addr_any(tb2, net, port, l3mdev, sk))
			continue;
		if (inet_bhash2_conflict(sk, tb2, uid, relax, reuseport_cb_ok, reuseport_ok)) {
			conflict = true;
			break;
		}
	}
	return conflict;
}

bool inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb,
			    const struct inet_bind2_bucket *tb2, bool relax, bool reuseport_ok)
{
	kuid_t uid = sock_i_uid((struct sock *)sk);
	bool reuseport_cb_ok = reuseport_ok_group(sk);
	struct sock *sk2;

	/* A socket bound to one address meets only its own address bucket
	 * here; the caller scans the wildcard buckets under their lock. */
	if (inet_use_bhash2_on_bind(sk))
		return tb2 && inet_bhash2_conflict(sk, tb2, uid, relax, reuseport_cb_ok, reuseport_ok);

	/* A wildcard socket meets every owner of the port. */
	hlist_for_each_entry(tb2, &tb->bhash2, bhash_node) {
		sk_for_each_bound(sk2, &tb2->owners) {
			if (inet_bind_conflict(sk, sk2, uid, relax, reuseport_cb_ok, reuseport_ok) &&
			    inet_rcv_saddr_equal(sk, sk2, true))
				return true;
		}
	}
	return false;
}

void inet_csk_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk)
{
	bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;

	/* The new socket's own address bucket is already on the port's list
	 * when it is recorded, so the first owner is told by the port having
	 * no bound socket yet, not by its list being empty. */
	if (!inet_bind_bucket_has_owners(tb)) {
		tb->fastreuse = reuse;
		if (sk->sk_reuseport) {
			tb->fastreuseport = 1;
			record_fastreuseport_owner(tb, sk);
		} else {
			tb->fastreuseport = 0;
		}
		return;
	}
	if (!reuse)
		tb->fastreuse = 0;
	if (sk->sk_reuseport) {
		/* sk was just found free of conflicts, and later sockets that
		 * match it may share the port as it did only when it shared by
		 * port reuse alone: with address reuse it may have been let in
		 * beside owners that never agreed to port reuse, and bound to
		 * a device beside owners on other devices. Otherwise the port
		 * has no port-reuse fast path any more. */
		if (!sk_reuseport_match(tb, sk)) {
			if (!sk->sk_reuse && !sk->sk_bound_dev_if) {
				tb->fastreuseport = 2;
				record_fastreuseport_owner(tb, sk);
			} else {
				tb->fastreuseport = 0;
			}
		}
	} else {
		tb->fastreuseport = 0;
	}
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
	bool found_port = false, check_bind_conflict = true;
	bool bhash_created = false, bhash2_created = false;
	int ret = -EADDRINUSE, port = snum, l3mdev;
	struct inet_bind_hashbucket *head, *head2;
	struct inet_bind2_bucket *tb2 = nullptr;
	struct inet_bind_bucket *tb = nullptr;
	bool head2_lock_acquired = false;
	struct net *net = sock_net(sk);

	l3mdev = inet_sk_bound_l3mdev(sk);

	if (!port) {
		ret = inet_csk_find_open_port(sk, &tb, &tb2, &head2, &port);
		if (ret)
			return ret;
		head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
		head2_lock_acquired = true;
		if (tb && tb2)
			goto success;
		found_port = true;
	} else {
		head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		hlist_for_each_entry(tb, &head->chain, node)
			if (inet_bind_bucket_match(tb, net, port, l3mdev))
				break;
	}

	if (!tb) {
		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port, l3mdev);
		if (!tb)
			goto fail_unlock;
		bhash_created = true;
	}

	if (!found_port) {
		if (!hlist_empty(&tb->bhash2)) {
			if (sk->sk_reuse == SK_FORCE_REUSE || (tb->fastreuse > 0 && reuse) ||
			    sk_reuseport_match(tb, sk))
				check_bind_conflict = false;
		}
		if (check_bind_conflict && inet_use_bhash2_on_bind(sk)) {
			if (inet_bhash2_addr_any_conflict(sk, port, l3mdev, true, true))
				goto fail_unlock;
		}
		head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
		spin_lock(&head2->lock);
		head2_lock_acquired = true;
		tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, sk);
	}

	if (!tb2) {
		tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
		if (!tb2)
			goto fail_unlock;
		bhash2_created = true;
	}

	if (!found_port && check_bind_conflict) {
		if (inet_csk_bind_conflict(sk, tb, tb2, true, true))
			goto fail_unlock;
	}

success:
	inet_csk_update_fastreuse(tb, sk);
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, tb2, port);
	WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
	WARN_ON(inet_csk(sk)->icsk_bind2_hash != tb2);
	ret = 0;

fail_unlock:
	if (ret) {
		if (bhash2_created)
			inet_bind2_bucket_destroy(hinfo->bind2_bucket_cachep, tb2);
		if (bhash_created)
			inet_bind_bucket_destroy(hinfo->bind_bucket_cachep, tb);
	}
	if (head2_lock_acquired)
		spin_unlock(&head2->lock);
	spin_unlock_bh(&head->lock);
	return ret;
}

int inet_csk_listen_start(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	int err;

	/* Children inherit the upper layer, so it must know how to copy
	 * itself. */
	if (icsk->icsk_ulp_ops && !icsk->icsk_ulp_ops->clone)
		return -EINVAL;

	reqsk_queue_alloc(&icsk->icsk_accept_queue);
	sk->sk_ack_backlog = 0;
	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));

	/* The state goes first: get_port judges a listening socket's
	 * sharing by it. */
	inet_sk_state_store(sk, TCP_LISTEN);
	err = sk->sk_prot->get_port(sk, inet->inet_num);
	if (!err) {
		inet->inet_sport = htons(inet->inet_num);
		sk_dst_reset(sk);
		err = sk->sk_prot->hash(sk);
		if (likely(!err))
			return 0;
	}
	inet_sk_set_state(sk, TCP_CLOSE);
	return err;
}

} // extern "C"
