/* Connect-time local ports.
 *
 * A connecting socket without a port is given one whose 4-tuple is unique
 * in the namespace. Ports chosen here are marked connect-only in their
 * first-level bucket (fastreuse and fastreuseport both -1) and are shared
 * by connections to other destinations; a port any explicit bind touched
 * is never taken. The scan starts at a keyed per-destination offset moved
 * along by a shared perturbation table, and tries even distances from the
 * range's start first, the parity automatic binds avoid.
 *
 * Locking: one port bucket at a time (bottom halves off), the established
 * lock inside it in the check, the address bucket after it.
 */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/secure_seq.h>
#include <uapi/korvu/in.h>

namespace {

void init_table_perturb(void) { get_random_bytes(table_perturb, INET_TABLE_PERTURB_SIZE * sizeof(*table_perturb)); }

/* Takes the socket out of the established hash again, for a port whose
 * address bucket could not be made. */
void inet_ehash_undo(struct sock *sk, struct inet_hashinfo *hinfo)
{
	spinlock_t *lock = inet_ehash_lockp(hinfo, sk->sk_hash);

	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	spin_lock(lock);
	hlist_nulls_del_rcu(&sk->sk_nulls_node);
	sk->sk_nulls_node.pprev = nullptr;
	spin_unlock(lock);
	sk->sk_hash = 0;
	inet_sk(sk)->inet_sport = 0;
	inet_sk(sk)->inet_num = 0;
}

} // namespace

extern "C" {

int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, const unsigned short lport,
			     struct inet_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = inet->inet_rcv_saddr;
	__be32 saddr = inet->inet_daddr;
	int dif = sk->sk_bound_dev_if;
	struct net *net = sock_net(sk);
	int sdif = inet_sk_bound_l3mdev(sk);
	INET_ADDR_COOKIE(acookie, saddr, daddr);
	struct inet_timewait_sock *tw = nullptr;
	const __portpair ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	unsigned int hash = inet_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	spinlock_t *lock = inet_ehash_lockp(hinfo, hash);
	const struct hlist_nulls_node *node;
	struct sock *sk2;

	spin_lock(lock);
	hlist_nulls_for_each_entry(sk2, node, &head->chain, sk_nulls_node)
	{
		if (sk2->sk_hash != hash)
			continue;
		if (!net_eq(sock_net(sk2), net) || sk2->sk_portpair != ports || sk2->sk_addrpair != acookie)
			continue;
		if (!inet_sk_bound_dev_eq(sk2->sk_bound_dev_if, dif, sdif,
					  READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)))
			continue;
		/* A time-wait socket may hand its tuple on, when its protocol
		 * says the new connection cannot be mistaken for the old;
		 * a live connection or a request never does. */
		if (sk2->sk_state == TCP_TIME_WAIT && sk->sk_protocol == IPPROTO_TCP &&
		    tcp_twsk_unique(sk, sk2, twp)) {
			tw = inet_twsk(sk2);
			break;
		}
		spin_unlock(lock);
		return -EADDRNOTAVAIL;
	}

	inet->inet_num = lport;
	inet->inet_sport = htons(lport);
	sk->sk_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
	if (tw) {
		hlist_nulls_del_rcu(&tw->tw_node);
		WRITE_ONCE(tw->tw_node.pprev, nullptr);
		/* The hash's reference; the taker holds its own. */
		refcount_dec(&tw->tw_refcnt);
		__NET_INC_STATS(net, KORVU_MIB_TIMEWAITRECYCLED);
	}
	spin_unlock(lock);
	sock_prot_inuse_add(net, sk->sk_prot, 1);

	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u64 port_offset,
			inet_check_established_t check_established)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_bind_hashbucket *head, *head2;
	struct inet_timewait_sock *tw = nullptr;
	int port = inet_sk(sk)->inet_num;
	struct net *net = sock_net(sk);
	struct inet_bind2_bucket *tb2;
	struct inet_bind_bucket *tb;
	bool tb_created = false;
	u32 remaining, offset;
	int ret, i, low, high;
	bool local_ports;
	int step, l3mdev;
	u32 index;

	if (port) {
		local_bh_disable();
		ret = check_established(death_row, sk, port, nullptr);
		local_bh_enable();
		return ret;
	}

	l3mdev = inet_sk_bound_l3mdev(sk);

	local_ports = inet_sk_get_local_port_range(sk, &low, &high);
	step = local_ports ? 1 : 2;

	high++; /* exclusive */
	remaining = high - low;
	if (!local_ports && remaining > 1)
		remaining &= ~1U;

	DO_ONCE_SLEEPABLE(init_table_perturb);

	index = port_offset & (INET_TABLE_PERTURB_SIZE - 1);
	offset = (READ_ONCE(table_perturb[index]) + (u32)(port_offset >> 32)) % remaining;
	/* Even distances first: automatic binds take the odd ones first. */
	if (!local_ports)
		offset &= ~1U;

other_parity_scan:
	port = low + offset;
	for (i = 0; i < (int)remaining; i += step, port += step) {
		if (unlikely(port >= high))
			port -= remaining;
		if (inet_is_local_reserved_port(net, port))
			continue;
		head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);

		hlist_for_each_entry(tb, &head->chain, node) {
			if (inet_bind_bucket_match(tb, net, port, l3mdev)) {
				/* A port an explicit bind touched is not shared
				 * with connects. */
				if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
					goto next_port;
				WARN_ON(hlist_empty(&tb->bhash2));
				if (!check_established(death_row, sk, port, &tw))
					goto ok;
				goto next_port;
			}
		}

		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port, l3mdev);
		if (!tb) {
			spin_unlock_bh(&head->lock);
			return -ENOMEM;
		}
		tb_created = true;
		tb->fastreuse = -1;
		tb->fastreuseport = -1;
		goto ok;
next_port:
		spin_unlock_bh(&head->lock);
		cond_resched();
	}

	if (!local_ports) {
		offset++;
		if ((offset & 1) && remaining > 1)
			goto other_parity_scan;
	}
	return -EADDRNOTAVAIL;

ok:
	/* The port bucket stays locked, bottom halves off, until the socket
	 * is bound. */
	head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
	spin_lock(&head2->lock);

	tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, sk);
	if (!tb2) {
		tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
		if (!tb2)
			goto error;
	}

	/* Spread the next connections: move this counter past what was
	 * scanned, or by a small random step when little was. */
	i = max_t(int, i, (int)(get_random_u8() >> 5) * step);
	WRITE_ONCE(table_perturb[index], READ_ONCE(table_perturb[index]) + i + step);

	inet_bind_hash(sk, tb, tb2, port);

	if (sk_unhashed(sk)) {
		inet_sk(sk)->inet_sport = htons(port);
		inet_ehash_nolisten(sk, nullptr, nullptr);
	}
	/* A time-wait socket whose tuple was taken leaves its buckets, then
	 * its timer and the table's reference. */
	if (tw)
		inet_twsk_bind_unhash(tw, hinfo);

	spin_unlock(&head2->lock);
	spin_unlock_bh(&head->lock);
	if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;

error:
	if (sk_hashed(sk))
		inet_ehash_undo(sk, hinfo);
	spin_unlock(&head2->lock);
	if (tb_created)
		inet_bind_bucket_destroy(hinfo->bind_bucket_cachep, tb);
	spin_unlock_bh(&head->lock);
	return -ENOMEM;
}

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	u64 port_offset = 0;

	if (!inet_sk(sk)->inet_num)
		port_offset = secure_ipv4_port_ephemeral(sk->sk_rcv_saddr, sk->sk_daddr, sk->sk_dport);
	return __inet_hash_connect(death_row, sk, port_offset, __inet_check_established);
}

} // extern "C"
