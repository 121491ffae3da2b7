/* The UDP tables and port binding: every bound UDP socket sits in the
 * primary slot of its port and the secondary slot of its address and
 * port. Slot changes hold the slot lock (primary with bottom halves off,
 * a secondary lock only inside it or alone); the receive path walks the
 * lists under RCU. */
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/sock_reuseport.h>
#include <korvu/udp.h>

namespace {

constexpr unsigned int UDP_HTABLE_SIZE_MIN = 256;
constexpr unsigned int UDP_HTABLE_SIZE_MAX = 65536;
/* 65,536 ports over the smallest table any namespace can have. */
constexpr unsigned int UDP_HTABLE_SIZE_MIN_PERNET = 128;
constexpr unsigned int PORTS_PER_CHAIN = 65536 / UDP_HTABLE_SIZE_MIN_PERNET;
/* Above this many sockets in a port's slot, a bind to one address checks
 * the two address slots instead. */
constexpr int SLOT_SCAN_LIMIT = 10;
/* A secondary slot's lock is taken inside its primary slot's lock; both
 * arrays share one lock class. */
constexpr unsigned int SECONDARY = 1;

unsigned long uhash_entries;

bool same_owner(struct sock *a, struct sock *b) { return uid_eq(sock_i_uid(a), sock_i_uid(b)); }

bool devices_compatible(const struct sock *a, const struct sock *b)
{
	return !a->sk_bound_dev_if || !b->sk_bound_dev_if || a->sk_bound_dev_if == b->sk_bound_dev_if;
}

/* Whether sk2 blocks sk from its port, leaving the reuse-group exemption
 * to the caller. */
bool udp_conflicts(struct net *net, struct sock *sk, struct sock *sk2)
{
	return net_eq(sock_net(sk2), net) && sk2 != sk && !(sk2->sk_reuse && sk->sk_reuse) &&
	       devices_compatible(sk, sk2) && inet_rcv_saddr_equal(sk, sk2, true);
}

bool udp_reuseport_exempt(struct sock *sk, struct sock *sk2)
{
	return sk2->sk_reuseport && sk->sk_reuseport && !rcu_access_pointer(sk->sk_reuseport_cb) &&
	       same_owner(sk, sk2);
}

void slots_init(struct udp_hslot *slots, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		INIT_HLIST_HEAD(&slots[i].head);
		slots[i].count = 0;
		spin_lock_init(&slots[i].lock);
	}
}

/* Joins the reuse group of a matching socket of the slot, or starts one. */
int udp_reuseport_add_sock(struct sock *sk, struct udp_hslot *hslot)
{
	struct net *net = sock_net(sk);
	struct sock *sk2;
	bool inany = !sk->sk_rcv_saddr;

	sk_for_each(sk2, &hslot->head) {
		if (net_eq(sock_net(sk2), net) && sk2 != sk && sk2->sk_family == sk->sk_family &&
		    sk2->sk_ipv6only == sk->sk_ipv6only && sk2->udp_port_hash == sk->udp_port_hash &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport && same_owner(sk, sk2) &&
		    inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, inany);
	}
	return reuseport_alloc(sk, inany);
}

} // namespace

extern "C" {

struct udp_table udp_table;

int udp_lib_lport_inuse(struct net *net, __u16 num, const struct udp_hslot *hslot, unsigned long *bitmap,
			struct sock *sk, unsigned int log)
{
	struct sock *sk2;

	sk_for_each(sk2, &hslot->head) {
		if (!bitmap && sk2->udp_port_hash != num)
			continue;
		if (!udp_conflicts(net, sk, sk2))
			continue;
		if (udp_reuseport_exempt(sk, sk2)) {
			if (!bitmap)
				return 0;
			continue;
		}
		if (!bitmap)
			return 1;
		__set_bit(sk2->udp_port_hash >> log, bitmap);
	}
	return 0;
}

int udp_lib_lport_inuse2(struct net *net, __u16 num, struct udp_hslot *hslot2, struct sock *sk)
{
	struct sock *sk2;
	int res = 0;

	spin_lock_nested(&hslot2->lock, SECONDARY);
	hlist_for_each_entry(sk2, &hslot2->head, __sk_common.skc_portaddr_node) {
		if (sk2->udp_port_hash != num || !udp_conflicts(net, sk, sk2))
			continue;
		if (!udp_reuseport_exempt(sk, sk2))
			res = 1;
		break;
	}
	spin_unlock(&hslot2->lock);
	return res;
}

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr)
{
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct net *net = sock_net(sk);
	struct udp_hslot *hslot;

	if (!snum) {
		DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
		int low, high;

		inet_sk_get_local_port_range(sk, &low, &high);
		unsigned int remaining = (high - low) + 1;
		u32 rand = get_random_u32();
		unsigned short first = (unsigned short)(((u64)rand * remaining) >> 32) + low;
		/* An odd multiple of the table length: from first it visits
		 * every port of first's slot once. */
		rand = (rand | 1) * (udptable->mask + 1);
		unsigned short last = first + udptable->mask + 1;
		do {
			hslot = udp_hashslot(udptable, net, first);
			bitmap_zero(bitmap, PORTS_PER_CHAIN);
			spin_lock_bh(&hslot->lock);
			udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, udptable->log);
			snum = first;
			do {
				if (low <= snum && snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
				    !inet_is_local_reserved_port(net, snum))
					goto found;
				snum += rand;
			} while (snum != first);
			spin_unlock_bh(&hslot->lock);
			cond_resched();
		} while (++first != last);
		return -EADDRINUSE;
	}

	hslot = udp_hashslot(udptable, net, snum);
	spin_lock_bh(&hslot->lock);
	if (hslot->count > SLOT_SCAN_LIMIT && sk->sk_rcv_saddr) {
		/* A specific address: a non-zero IPv4 one, or for IPv6 one
		 * that is neither :: nor ::ffff:0.0.0.0, which binding
		 * leaves as 127.0.0.6 here. */
		unsigned int slot2 = (sk->udp_portaddr_hash ^ snum) & udptable->mask;
		struct udp_hslot *hslot2 = udp_hashslot2(udptable, slot2);
		hash2_nulladdr &= udptable->mask;
		if (hslot->count < hslot2->count)
			goto scan_primary_hash;
		bool inuse = udp_lib_lport_inuse2(net, snum, hslot2, sk);
		if (!inuse && hash2_nulladdr != slot2) {
			hslot2 = udp_hashslot2(udptable, hash2_nulladdr);
			inuse = udp_lib_lport_inuse2(net, snum, hslot2, sk);
		}
		if (inuse)
			goto fail_unlock;
	} else {
scan_primary_hash:
		if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, 0))
			goto fail_unlock;
	}
found:
	inet_sk(sk)->inet_num = snum;
	sk->udp_port_hash = snum;
	sk->udp_portaddr_hash ^= snum;
	if (sk_unhashed(sk)) {
		if (sk->sk_reuseport && udp_reuseport_add_sock(sk, hslot)) {
			inet_sk(sk)->inet_num = 0;
			sk->udp_port_hash = 0;
			sk->udp_portaddr_hash ^= snum;
			goto fail_unlock;
		}
		sock_set_flag(sk, SOCK_RCU_FREE);
		sock_hold(sk);
		hlist_add_head_rcu(&sk->sk_node, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(net, sk->sk_prot, 1);

		struct udp_hslot *hslot2 = udp_hashslot2(udptable, sk->udp_portaddr_hash);
		spin_lock_nested(&hslot2->lock, SECONDARY);
		hlist_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &hslot2->head);
		hslot2->count++;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
	return 0;

fail_unlock:
	spin_unlock_bh(&hslot->lock);
	return -EADDRINUSE;
}

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	struct net *net = sock_net(sk);
	unsigned int hash2_nulladdr = ipv4_portaddr_hash(net, 0, snum);
	unsigned int hash2_partial = ipv4_portaddr_hash(net, inet_sk(sk)->inet_rcv_saddr, 0);

	/* The port is folded in once it is chosen. */
	sk->udp_portaddr_hash = hash2_partial;
	return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (!sk_hashed(sk))
		return;
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, sk->udp_portaddr_hash);
	struct udp_hslot *nhslot2 = udp_hashslot2(udptable, newhash);

	sk->udp_portaddr_hash = newhash;
	if (hslot2 == nhslot2 && !rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), sk->udp_port_hash);
	spin_lock_bh(&hslot->lock);
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (hslot2 != nhslot2) {
		spin_lock_nested(&hslot2->lock, SECONDARY);
		hlist_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);

		spin_lock_nested(&nhslot2->lock, SECONDARY);
		hlist_add_head_rcu(&sk->__sk_common.skc_portaddr_node, &nhslot2->head);
		nhslot2->count++;
		spin_unlock(&nhslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}

void udp_v4_rehash(struct sock *sk)
{
	u16 new_hash = ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num);
	udp_lib_rehash(sk, new_hash);
}

void udp_lib_unhash(struct sock *sk)
{
	if (!sk_hashed(sk))
		return;
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), sk->udp_port_hash);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, sk->udp_portaddr_hash);

	spin_lock_bh(&hslot->lock);
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (sk_hashed(sk)) {
		hlist_del_init_rcu(&sk->sk_node);
		/* The table's reference cannot be the last one. */
		__sock_put(sk);
		hslot->count--;
		inet_sk(sk)->inet_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);

		spin_lock_nested(&hslot2->lock, SECONDARY);
		hlist_del_init_rcu(&sk->__sk_common.skc_portaddr_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}

int udp_lib_hash(struct sock *sk)
{
	/* UDP sockets enter the table only through get_port. */
	(void)sk;
	BUG();
	return 0;
}

void udp_lib_close(struct sock *sk, long timeout)
{
	(void)timeout;
	sk_common_release(sk);
}

void udp_table_init(struct udp_table *table, const char *name)
{
	table->hash = (struct udp_hslot *)alloc_large_system_hash(name, 2 * sizeof(struct udp_hslot), uhash_entries,
								  21, 0, &table->log, &table->mask,
								  UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX);
	table->hash2 = table->hash + (table->mask + 1);
	slots_init(table->hash, table->mask + 1);
	slots_init(table->hash2, table->mask + 1);
}

int set_uhash_entries(char *str)
{
	unsigned long entries;

	if (!str || kstrtoul(str, 0, &entries))
		return 0;
	if (entries && entries < UDP_HTABLE_SIZE_MIN)
		entries = UDP_HTABLE_SIZE_MIN;
	uhash_entries = entries;
	return 1;
}
__setup("uhash_entries=", set_uhash_entries);

int udp_pernet_init(struct net *net)
{
	net->ipv4.sysctl_udp_rmem_min = PAGE_SIZE;
	net->ipv4.sysctl_udp_wmem_min = PAGE_SIZE;
	net->ipv4.sysctl_udp_l3mdev_accept = 0;
	/* Until per-namespace UDP tables: udp_child_hash_entries is kept
	 * but not acted on, so every namespace shares the global table. */
	net->ipv4.udp_table = &udp_table;
	return 0;
}

void udp_pernet_exit(struct net *net)
{
	/* Only a namespace's own table would be freed here. */
	(void)net;
}

long sysctl_udp_mem[3];

/* Busy locks of the receive path: a producer that cannot queue at once
 * serialises on the lock of its socket's address. */
spinlock_t *udp_busylocks;
unsigned int udp_busylocks_log;

static struct pernet_operations udp_sysctl_ops = {
	.init = udp_pernet_init,
	.exit = udp_pernet_exit,
};

void udp_init(void)
{
	udp_table_init(&udp_table, "UDP");

	unsigned long limit = nr_free_buffer_pages() / 8;
	limit = max(limit, 128UL);
	sysctl_udp_mem[0] = limit / 4 * 3;
	sysctl_udp_mem[1] = limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;

	udp_busylocks_log = ilog2(num_possible_cpus()) + 4;
	udp_busylocks = (spinlock_t *)kmalloc(sizeof(spinlock_t) << udp_busylocks_log, GFP_KERNEL);
	if (!udp_busylocks)
		panic("UDP: failed to alloc udp_busylocks\n");
	for (unsigned int i = 0; i < (1U << udp_busylocks_log); i++)
		spin_lock_init(udp_busylocks + i);

	if (register_pernet_subsys(&udp_sysctl_ops))
		panic("UDP: failed to init sysctl parameters.\n");
	/* Until BPF iterators: there is no "udp" iterator target to
	 * register. */
}

} // extern "C"
