/* The socket tables of the connection-oriented INET transports.
 *
 * Data model (see include/korvu/inet_hashtables.h): a socket is in at most
 * one of the established and listener hashes, through the one nulls node
 * of its sock_common, and while bound it is an owner of one second-level
 * bind bucket, which hangs off the first-level bucket of its port. Buckets
 * live while they have users: second-level ones while they have owners,
 * first-level ones while they have second-level ones.
 *
 * References: the established hash holds none on a full socket (its
 * transport's own count keeps it); a request socket replaced in the chain
 * gives up the reference the chain held on it. Listeners are freed only
 * after a grace period (SOCK_RCU_FREE), so a listener lookup hands out
 * unreferenced sockets valid until the read section ends.
 *
 * Locking: port bucket, then address bucket; established-bucket locks
 * from the lock array innermost, with bottom halves off. Readers walk
 * under RCU and restart when the chain's marker is not their bucket's.
 */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ipv6.h>
#include <korvu/large_hash.h>
#include <korvu/nodemask.h>
#include <korvu/once.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/request_sock.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/in.h>

namespace {

/* The established-hash secret, drawn from the random pool on first use.
 * Until the handler tables carry TCP's record: it lives here, not in the
 * secret member of TCP's protocol handler. */
u32 inet_ehash_secret;

// Runs through DO_ONCE at the first hash computed. Lookups compare the full sk_hash, so drawing
// the secret again later would make sockets already in a chain unfindable.
void inet_ehash_secret_init(void) { inet_ehash_secret = get_random_u32(); }

/* Nulls-chain membership through the socket's nulls node; sk_hashed and
 * sk_unhashed read the same link. */
void sk_nulls_node_init(struct hlist_nulls_node *n) { WRITE_ONCE(n->pprev, nullptr); }

// The caller holds the chain's lock. Returns false without touching anything if the socket is in
// no chain, so a second call does no harm. Only pprev is cleared afterwards: that turns sk_hashed
// false, while next stays intact for a reader still standing on the node.
bool __sk_nulls_del_node_init_rcu(struct sock *sk)
{
	if (!sk_hashed(sk))
		return false;
	__hlist_nulls_del(&sk->sk_nulls_node);
	sk_nulls_node_init(&sk->sk_nulls_node);
	return true;
}

/* Replaces old by sk in old's place in its chain. */
void sk_nulls_replace_node_init_rcu(struct sock *old, struct sock *sk)
{
	struct hlist_nulls_node *o = &old->sk_nulls_node, *n = &sk->sk_nulls_node;

	// Both links of the new node are set before rcu_assign_pointer publishes it, so a reader
	// coming from the predecessor finds a complete node. A reader already on the old node walks on
	// through its next, which is left unchanged.
	n->next = o->next;
	WRITE_ONCE(n->pprev, o->pprev);
	rcu_assign_pointer(*o->pprev, n);
	if (!is_a_nulls(n->next))
		WRITE_ONCE(n->next->pprev, &n->next);
	sk_nulls_node_init(o);
}

/* Whether an established entry is the flow (cookie, ports) in net. */
bool inet_match(const struct net *net, const struct sock *sk, const __addrpair cookie, const __portpair ports,
		int dif, int sdif)
{
	// Addresses and ports are each compared as one combined value. The cookie must be built with
	// the peer's address first and the local one second, and the ports likewise, or no entry ever
	// matches.
	if (!net_eq(sock_net(sk), net) || sk->sk_portpair != ports || sk->sk_addrpair != cookie)
		return false;
	return inet_sk_bound_dev_eq(READ_ONCE(sk->sk_bound_dev_if), dif, sdif,
				    READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept));
}

// Rates a listener for a packet: 0 means it must not be used, a match gives 1 to 4. A PF_INET
// listener bound to the incoming device and last run on this processor gets 2 + 1 + 1 = 4; an
// unbound dual-stack IPv6 one on another processor gets 1.
int compute_score(struct sock *sk, const struct net *net, const unsigned short hnum, const __be32 daddr,
		  const int dif, const int sdif)
{
	if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || ipv6_only_sock(sk))
		return 0;
	// The comparison is exact even for the any address. Wildcard listeners are found because
	// __inet_lookup_listener makes a second pass with INADDR_ANY as daddr.
	if (sk->sk_rcv_saddr != daddr)
		return 0;
	int score;
	int bound = READ_ONCE(sk->sk_bound_dev_if);
	if (bound) {
		if (bound != dif && bound != sdif)
			return 0;
		score = 2;
	} else {
		// A packet that carries an sdif reaches an unbound listener only if the namespace's
		// tcp_l3mdev_accept setting allows it.
		if (sdif && !READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept))
			return 0;
		score = 1;
	}
	if (sk->sk_family == PF_INET)
		score++;
	if (READ_ONCE(sk->sk_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

/* The type bits of a 16-byte receive address that the bind buckets keep:
 * the address type without its scope. */
unsigned short v6_addr_type_bits(const u8 *a)
{
	struct in6_addr addr;

	memcpy(&addr, a, sizeof(addr));
	return (unsigned short)ipv6_addr_type(&addr);
}

// Buckets keep an IPv4 address in its v4-mapped form. An AF_INET6 socket bound to a mapped address
// therefore shares the bucket of an AF_INET socket bound to the same address, whichever of them
// created it.
bool inet_bind2_bucket_addr_match(const struct inet_bind2_bucket *tb2, const struct sock *sk)
{
	if (sk->sk_family == AF_INET6)
		return !memcmp(tb2->v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
	if (tb2->addr_type != IPV6_ADDR_MAPPED)
		return false;
	return inet_v6_addr_v4word(tb2->v6_rcv_saddr) == sk->sk_rcv_saddr;
}

bool inet_bind2_bucket_match(const struct inet_bind2_bucket *tb, const struct net *net, unsigned short port,
			     int l3mdev, const struct sock *sk)
{
	if (!net_eq(tb->ib_net, net) || tb->port != port || tb->l3mdev != l3mdev)
		return false;
	return inet_bind2_bucket_addr_match(tb, sk);
}

// Links the bucket into two lists, the address hash chain and the port bucket's bhash2 list, so
// the caller holds the locks of both hash buckets. It starts with no owner and is released when
// its last owner leaves, so the caller must add one right away.
void inet_bind2_bucket_init(struct inet_bind2_bucket *tb2, struct net *net, struct inet_bind_hashbucket *head,
			    struct inet_bind_bucket *tb, const struct sock *sk)
{
	tb2->ib_net = net;
	tb2->l3mdev = tb->l3mdev;
	tb2->port = tb->port;
	if (sk->sk_family == AF_INET6) {
		memcpy(tb2->v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
		tb2->addr_type = v6_addr_type_bits(sk->sk_v6_rcv_saddr);
	} else {
		tb2->addr_type = IPV6_ADDR_MAPPED;
		inet_v6_addr_set_v4mapped(tb2->v6_rcv_saddr, sk->sk_rcv_saddr);
	}
	INIT_HLIST_HEAD(&tb2->owners);
	hlist_add_head(&tb2->node, &head->chain);
	hlist_add_head(&tb2->bhash_node, &tb->bhash2);
}

// Tells whether the bucket is a wildcard that covers sk's address. The IPv6 any address covers
// every socket; the IPv4 one covers AF_INET sockets and those AF_INET6 sockets whose own address
// is v4-mapped, but not one bound to a native IPv6 address.
bool inet_bind2_bucket_addr_any_match_sk(const struct inet_bind2_bucket *tb, const struct sock *sk)
{
	// ipv6_addr_type gives 0 for the IPv6 any address. The IPv4 any address is stored as mapped
	// with a zero word and is handled by the next test.
	if (tb->addr_type == 0)
		return true;
	if (tb->addr_type != IPV6_ADDR_MAPPED || inet_v6_addr_v4word(tb->v6_rcv_saddr) != 0)
		return false;
	if (sk->sk_family == AF_INET6)
		return inet_v6_addr_v4mapped(sk->sk_v6_rcv_saddr);
	return true;
}

// The family argument describes saddr, not the socket: an AF_INET6 socket given an IPv4 address
// gets both the IPv4 fields and the mapped form, so that the two views agree.
void inet_update_saddr(struct sock *sk, void *saddr, int family)
{
	if (family == AF_INET) {
		__be32 addr = *(__be32 *)saddr;
		inet_sk(sk)->inet_saddr = addr;
		sk->sk_rcv_saddr = addr;
		if (sk->sk_family == AF_INET6)
			inet_v6_addr_set_v4mapped(sk->sk_v6_rcv_saddr, addr);
	} else {
		memcpy(sk->sk_v6_rcv_saddr, saddr, 16);
	}
}

// Second-level buckets are keyed by address, so a bound socket that changes its address must
// change buckets too. It leaves the old bucket, takes the new address and joins the matching
// bucket, all under the port bucket's lock. saddr is not read when reset is set.
int __inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family, bool reset)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	struct inet_bind_hashbucket *head, *head2;
	struct inet_bind2_bucket *tb2, *new_tb2;
	int l3mdev = inet_sk_bound_l3mdev(sk);
	int port = inet_sk(sk)->inet_num;
	struct net *net = sock_net(sk);

	// A socket without a second-level bucket has nothing to move, so writing the address is
	// enough.
	if (!inet_csk(sk)->icsk_bind2_hash) {
		if (reset)
			inet_reset_saddr(sk);
		else
			inet_update_saddr(sk, saddr, family);
		return 0;
	}

	/* Taken before any lock: the move must not fail half-way. */
	new_tb2 = (struct inet_bind2_bucket *)kmem_cache_alloc_noprof(hinfo->bind2_bucket_cachep, GFP_ATOMIC);
	if (!new_tb2) {
		if (reset) {
			/* The old address's binding cannot be kept, so the
			 * port goes with it. */
			inet_put_port(sk);
			// Must follow inet_put_port, which finds the address bucket from the address the
			// socket still has. Without reset, a failed allocation leaves both address and binding
			// as they were.
			inet_reset_saddr(sk);
		}
		return -ENOMEM;
	}

	head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];

	// Held over the whole move. Between the two steps the port bucket may have no second-level
	// bucket left, and this lock keeps a concurrent inet_put_port from freeing it. It also hides
	// the half-changed address from others that hold it.
	spin_lock_bh(&head->lock);

	// Computed from the old address, so it has to come before the address is rewritten.
	head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
	spin_lock(&head2->lock);
	__sk_del_bind_node(sk);
	sk->sk_bind_node.pprev = nullptr;
	inet_bind2_bucket_destroy(hinfo->bind2_bucket_cachep, inet_csk(sk)->icsk_bind2_hash);
	spin_unlock(&head2->lock);

	if (reset)
		inet_reset_saddr(sk);
	else
		inet_update_saddr(sk, saddr, family);

	// The address is part of the hash, so the chain must be looked up again. The old address
	// bucket's lock has been dropped by now: two address buckets are never held together here,
	// which avoids any lock order between them.
	head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);

	spin_lock(&head2->lock);
	// Another socket may already own a bucket for this port and address. It is then shared, and
	// the preallocated one is given back once the locks are released.
	tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, sk);
	if (!tb2) {
		tb2 = new_tb2;
		inet_bind2_bucket_init(tb2, net, head2, inet_csk(sk)->icsk_bind_hash, sk);
	}
	inet_csk(sk)->icsk_bind2_hash = tb2;
	sk_add_bind_node(sk, &tb2->owners);
	spin_unlock(&head2->lock);

	spin_unlock_bh(&head->lock);

	if (tb2 != new_tb2)
		kmem_cache_free(hinfo->bind2_bucket_cachep, new_tb2);
	return 0;
}

/* Joins the reuse group of a listener of the same binding and owner in
 * the bucket, or starts a group. Caller holds the bucket's lock. */
int inet_reuseport_add_sock(struct sock *sk, struct inet_listen_hashbucket *ilb)
{
	// Sharing the port bucket already implies the same namespace, port and l3mdev, so the loop
	// compares only what the bucket does not fix: family, IPv6-only setting, device, user and
	// address.
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	const struct hlist_nulls_node *node;
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;

	// __inet_hash calls this before it links sk, so the chain holds only earlier listeners. The
	// first one that fits decides the group.
	hlist_nulls_for_each_entry(sk2, node, &ilb->nulls_head, sk_nulls_node)
	{
		if (sk2 != sk && sk2->sk_family == sk->sk_family && ipv6_only_sock(sk2) == ipv6_only_sock(sk) &&
		    sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->icsk_bind_hash == tb &&
		    sk2->sk_reuseport && uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
	}
	return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

} // namespace

// A mapped address is hashed as its IPv4 word and the any address as 0, to agree with
// ipv4_portaddr_hash. Otherwise IPv4 lookups would search a different bucket from the one that
// holds a dual-stack listener.
u32 ipv6_portaddr_hash(const struct net *net, const u8 *addr6, unsigned int port)
{
	u32 mix = net_hash_mix(net);
	u32 v;

	if (inet_v6_addr_any(addr6)) {
		v = jhash_1word(0, mix);
	} else if (inet_v6_addr_v4mapped(addr6)) {
		v = jhash_1word((__force u32)inet_v6_addr_v4word(addr6), mix);
	} else {
		u32 w[4];
		memcpy(w, addr6, 16);
		v = jhash2(w, 4, mix);
	}
	return v ^ port;
}

extern "C" {

u32 *table_perturb;

// The local end comes first: insertion passes the socket's own address and port, and lookups pass
// the packet's destination. lport is in host order and fills the upper half of the port word,
// fport is in network order and fills the lower. A local port of 80 contributes 0x00500000.
u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		 const __be16 fport)
{
	DO_ONCE(inet_ehash_secret_init);
	return jhash_3words((__force u32)laddr, (__force u32)faddr, ((u32)lport << 16) | (__force u32)fport,
			    inet_ehash_secret + net_hash_mix(net));
}

// The caller holds head's lock, hence the atomic allocation. The new bucket is linked but has no
// second-level bucket yet; a caller that fails to add one must destroy it itself, as
// __inet_inherit_port does.
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum,
						 int l3mdev)
{
	auto *tb = (struct inet_bind_bucket *)kmem_cache_alloc_noprof(cachep, GFP_ATOMIC);
	if (!tb)
		return nullptr;
	tb->ib_net = net;
	tb->l3mdev = l3mdev;
	tb->port = snum;
	tb->fastreuse = 0;
	tb->fastreuseport = 0;
	INIT_HLIST_HEAD(&tb->bhash2);
	hlist_add_head(&tb->node, &head->chain);
	return tb;
}

// Does nothing while second-level buckets remain, so it can be called after each of them goes. The
// caller holds the port bucket's lock.
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->bhash2)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

bool inet_bind_bucket_match(const struct inet_bind_bucket *tb, const struct net *net, unsigned short port,
			    int l3mdev)
{
	return net_eq(tb->ib_net, net) && tb->port == port && tb->l3mdev == l3mdev;
}

struct inet_bind2_bucket *inet_bind2_bucket_create(struct kmem_cache *cachep, struct net *net,
						   struct inet_bind_hashbucket *head,
						   struct inet_bind_bucket *tb, const struct sock *sk)
{
	auto *tb2 = (struct inet_bind2_bucket *)kmem_cache_alloc_noprof(cachep, GFP_ATOMIC);
	if (tb2)
		inet_bind2_bucket_init(tb2, net, head, tb, sk);
	return tb2;
}

// Does nothing while the bucket has owners. Releasing the last one unlinks it from both lists, so
// the caller holds both bucket locks; the port bucket may be left empty and is for the caller to
// release.
void inet_bind2_bucket_destroy(struct kmem_cache *cachep, struct inet_bind2_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		__hlist_del(&tb->bhash_node);
		kmem_cache_free(cachep, tb);
	}
}

struct inet_bind2_bucket *inet_bind2_bucket_find(const struct inet_bind_hashbucket *head, const struct net *net,
						 unsigned short port, int l3mdev, const struct sock *sk)
{
	struct inet_bind2_bucket *bhash2;

	hlist_for_each_entry(bhash2, &head->chain, node)
		if (inet_bind2_bucket_match(bhash2, net, port, l3mdev, sk))
			return bhash2;
	return nullptr;
}

bool inet_bind2_bucket_match_addr_any(const struct inet_bind2_bucket *tb, const struct net *net,
				      unsigned short port, int l3mdev, const struct sock *sk)
{
	if (!net_eq(tb->ib_net, net) || tb->port != port || tb->l3mdev != l3mdev)
		return false;
	return inet_bind2_bucket_addr_any_match_sk(tb, sk);
}

struct inet_bind_hashbucket *inet_bhash2_addr_any_hashbucket(const struct sock *sk, const struct net *net,
							     int port)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	u32 hash;

	/* The IPv4 and IPv6 any addresses hash alike. */
	if (sk->sk_family == AF_INET6) {
		static const u8 any6[16] = {};
		hash = ipv6_portaddr_hash(net, any6, port);
	} else {
		hash = ipv4_portaddr_hash(net, 0, port);
	}
	// The mask works only with a power-of-two bhash_size, and bhash2 is indexed with the same size
	// as bhash.
	return &hinfo->bhash2[hash & (hinfo->bhash_size - 1)];
}

// The caller holds both bucket locks and has already given sk the address that tb2 stands for.
// inet_put_port later finds the buckets again from that address and inet_num.
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, struct inet_bind2_bucket *tb2,
		    unsigned short port)
{
	inet_sk(sk)->inet_num = port;
	inet_csk(sk)->icsk_bind_hash = tb;
	inet_csk(sk)->icsk_bind2_hash = tb2;
	sk_add_bind_node(sk, &tb2->owners);
}

void inet_put_port(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	const int bhash = inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
	struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];
	// Both buckets are derived from inet_num and the current address, so they are found before
	// inet_num is set to 0 below.
	struct inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hashinfo, sk, sock_net(sk), inet_sk(sk)->inet_num);

	Guard<spinlock_t, Bh> g(&head->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	inet_csk(sk)->icsk_bind_hash = nullptr;
	inet_sk(sk)->inet_num = 0;

	spin_lock(&head2->lock);
	if (inet_csk(sk)->icsk_bind2_hash) {
		struct inet_bind2_bucket *tb2 = inet_csk(sk)->icsk_bind2_hash;
		__sk_del_bind_node(sk);
		sk->sk_bind_node.pprev = nullptr;
		inet_csk(sk)->icsk_bind2_hash = nullptr;
		inet_bind2_bucket_destroy(hashinfo->bind2_bucket_cachep, tb2);
	}
	spin_unlock(&head2->lock);

	// Comes after the second-level bucket has been released, since a port bucket is freed only
	// when its bhash2 list is empty. In the other order an unused port bucket would stay in the
	// chain.
	if (tb)
		inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
}

// Binds an accepted child to its local port. With the listener's port and address it joins both of
// the listener's buckets. Under a listener on the any address it shares the port bucket but needs
// a second-level bucket for its own address. With another port it needs both levels looked up or
// created.
int __inet_inherit_port(const struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = tcp_or_dccp_get_hashinfo(sk);
	unsigned short port = inet_sk(child)->inet_num;
	struct inet_bind_hashbucket *head, *head2;
	bool created_inet_bind_bucket = false;
	struct net *net = sock_net(sk);
	bool update_fastreuse = false;
	struct inet_bind2_bucket *tb2;
	struct inet_bind_bucket *tb;
	int bhash, l3mdev;

	bhash = inet_bhashfn(net, port, table->bhash_size);
	head = &table->bhash[bhash];
	head2 = inet_bhashfn_portaddr(table, child, net, port);

	// Plain locks: inet_put_port takes the same lock with bottom halves off, so the caller must
	// already have them disabled.
	spin_lock(&head->lock);
	spin_lock(&head2->lock);
	tb = inet_csk(sk)->icsk_bind_hash;
	tb2 = inet_csk(sk)->icsk_bind2_hash;
	// inet_put_port clears both pointers, so a listener that has given up its port meanwhile has
	// nothing to inherit, and the caller gets -ENOENT.
	if (unlikely(!tb || !tb2)) {
		spin_unlock(&head2->lock);
		spin_unlock(&head->lock);
		return -ENOENT;
	}
	if (tb->port != port) {
		/* A transparent proxy sent the connection to a listener of
		 * another port: the child is bound to its own port. */
		l3mdev = inet_sk_bound_l3mdev(sk);
		hlist_for_each_entry(tb, &head->chain, node)
			if (inet_bind_bucket_match(tb, net, port, l3mdev))
				break;
		if (!tb) {
			tb = inet_bind_bucket_create(table->bind_bucket_cachep, net, head, port, l3mdev);
			if (!tb)
				goto error;
			created_inet_bind_bucket = true;
		}
		// A bucket just created has its reuse fields at 0, and one that was found reflects other
		// sockets, so the child's settings have to be worked in before it is bound.
		update_fastreuse = true;
		goto bhash2_find;
	} else if (!inet_bind2_bucket_addr_match(tb2, child)) {
		l3mdev = inet_sk_bound_l3mdev(sk);
bhash2_find:
		tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, child);
		if (!tb2) {
			tb2 = inet_bind2_bucket_create(table->bind2_bucket_cachep, net, head2, tb, child);
			if (!tb2)
				goto error;
		}
	}
	if (update_fastreuse)
		inet_csk_update_fastreuse(tb, child);
	inet_bind_hash(child, tb, tb2, port);
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	return 0;

error:
	// Only a bucket created in this call is given back, as it has no second-level bucket yet. One
	// that was found belongs to other sockets. Both locks are still held for the unlinking.
	if (created_inet_bind_bucket)
		inet_bind_bucket_destroy(table->bind_bucket_cachep, tb);
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	return -ENOMEM;
}

int inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family)
{
	return __inet_bhash2_update_saddr(sk, saddr, family, false);
}

void inet_bhash2_reset_saddr(struct sock *sk)
{
	// An address the user bound explicitly stays; only one that was chosen automatically is
	// cleared.
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		__inet_bhash2_update_saddr(sk, nullptr, 0, true);
}

void inet_reset_saddr(struct sock *sk)
{
	inet_sk(sk)->inet_saddr = 0;
	sk->sk_rcv_saddr = 0;
	if (sk->sk_family == AF_INET6) {
		memset(sk->sk_v6_rcv_saddr, 0, 16);
		if (struct ipv6_pinfo *np = inet6_sk(sk))
			memset(&np->saddr, 0, sizeof(np->saddr));
	}
}

// Returns null if sk does not share its port or the group picks nobody; the caller then uses sk
// itself. The hash covers the flow's addresses and ports, so packets of one flow bring the same
// value to the selection.
struct sock *inet_lookup_reuseport(const struct net *net, struct sock *sk, struct sk_buff *skb, int doff,
				   __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum,
				   inet_ehashfn_t ehashfn)
{
	if (!sk->sk_reuseport)
		return nullptr;
	u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, phash, skb, doff);
}

struct sock *inet_lookup_run_sk_lookup(const struct net *net, int protocol, struct sk_buff *skb, int doff,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, const int dif,
				       inet_ehashfn_t ehashfn)
{
	/* Until BPF socket lookup: a namespace's program array is always
	 * empty, and an empty array selects nothing. */
	return nullptr;
}

struct sock *inet_lhash2_lookup(const struct net *net, struct inet_listen_hashbucket *ilb2,
				struct sk_buff *skb, int doff, const __be32 saddr, __be16 sport,
				const __be32 daddr, const unsigned short hnum, const int dif, const int sdif)
{
	struct sock *sk, *result = nullptr;
	struct hlist_nulls_node *node;
	int score, hiscore = 0;

	for (node = rcu_dereference(ilb2->nulls_head.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
		sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);
		score = compute_score(sk, net, hnum, daddr, dif, sdif);
		// Only a strictly better score replaces the current choice, so among equals the one
		// nearest the chain's head wins: with scores 2, 2, 3 the first is kept over the second and
		// the third replaces it. A socket picked from a reuse group ends the search at once.
		if (score > hiscore) {
			result = inet_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, inet_ehashfn);
			if (result)
				return result;
			result = sk;
			hiscore = score;
		}
	}
	return result;
}

struct sock *__inet_lookup_listener(const struct net *net, struct inet_hashinfo *hashinfo,
				    struct sk_buff *skb, int doff, const __be32 saddr, const __be16 sport,
				    const __be32 daddr, const unsigned short hnum, const int dif, const int sdif)
{
	struct inet_listen_hashbucket *ilb2;
	struct sock *result = nullptr;
	unsigned int hash2;

	/* Programs run only for the namespace's own TCP table. */
	if (net->ipv4.tcp_death_row && hashinfo == net->ipv4.tcp_death_row->hashinfo) {
		result = inet_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum, dif,
						   inet_ehashfn);
		if (result)
			return IS_ERR(result) ? nullptr : result;
	}

	// The exact address is tried first and any hit ends the search. An unbound PF_INET listener on
	// the exact address, with score 2, thus beats a device-bound one on the any address, with
	// score 3.
	hash2 = ipv4_portaddr_hash(net, daddr, hnum);
	ilb2 = inet_lhash2_bucket(hashinfo, hash2);
	result = inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
	if (result)
		return result;

	hash2 = ipv4_portaddr_hash(net, htonl(INADDR_ANY), hnum);
	ilb2 = inet_lhash2_bucket(hashinfo, hash2);
	return inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, htonl(INADDR_ANY), hnum, dif, sdif);
}

// Returns the socket with a reference that the caller drops through sock_gen_put, which also copes
// with the time-wait and request sockets found in these chains. hnum is in host order, sport in
// network order.
struct sock *__inet_lookup_established(const struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif, const int sdif)
{
	INET_ADDR_COOKIE(acookie, saddr, daddr);
	const __portpair ports = INET_COMBINED_PORTS(sport, hnum);
	const struct hlist_nulls_node *node;
	struct sock *sk;

	unsigned int hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];

begin:
	for (node = rcu_dereference(head->chain.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
		sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);
		// A chain mixes hashes that share only their low bits. With a mask of 0xffff, 0x10005 and
		// 0x20005 both sit in slot 5, and this test passes over the wrong one without comparing
		// addresses.
		if (sk->sk_hash != hash)
			continue;
		if (likely(inet_match(net, sk, acookie, ports, dif, sdif))) {
			// A count of zero means the socket is already being destroyed. The flow is then
			// reported as not found.
			if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
				return nullptr;
			/* The entry may have been freed and reused for
			 * another flow between the match and the reference. */
			if (unlikely(!inet_match(net, sk, acookie, ports, dif, sdif))) {
				sock_gen_put(sk);
				goto begin;
			}
			return sk;
		}
	}
	/* The walk ended in another chain: an entry moved meanwhile. */
	if (get_nulls_value(node) != slot)
		goto begin;
	return nullptr;
}

// Returns whether sk is now in the chain. With osk, sk takes its place and fails if osk has
// already left. With found_dup_sk, it fails if the same flow is already there. With neither, it is
// added without a search. The lock is taken plainly, so the caller has bottom halves disabled.
bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	struct inet_ehash_bucket *head;
	struct hlist_nulls_head *list;
	spinlock_t *lock;
	bool ret = true;

	WARN_ON_ONCE(!sk_unhashed(sk));

	/* An IPv6 socket with an IPv4-mapped peer, and the request of an
	 * IPv4 SYN on a dual-stack listener, are found by the IPv4 lookups,
	 * so they are hashed as IPv4. */
	if (sk->sk_family == AF_INET6 &&
	    (sk->sk_state == TCP_NEW_SYN_RECV ? inet_reqsk(sk)->rsk_ops->family == AF_INET6
					      : !inet_v6_addr_v4mapped(sk->sk_v6_daddr)))
		sk->sk_hash = inet6_ehashfn(sock_net(sk), (const struct in6_addr *)sk->sk_v6_rcv_saddr, sk->sk_num,
					    (const struct in6_addr *)sk->sk_v6_daddr, sk->sk_dport);
	else
		sk->sk_hash = inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
	// sk_hash is stored before the socket becomes visible: readers compare it, and inet_unhash
	// later finds the lock from it.
	head = inet_ehash_bucket(hashinfo, sk->sk_hash);
	list = &head->chain;
	lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	spin_lock(lock);
	if (osk) {
		// The new socket inherits the old one's position under a single chain lock, which is
		// correct only if both have the same hash.
		WARN_ON_ONCE(sk->sk_hash != osk->sk_hash);
		ret = sk_hashed(osk);
		if (ret) {
			/* The chain's reference on the old socket goes with
			 * its place. */
			sk_nulls_replace_node_init_rcu(osk, sk);
			// __sock_put drops the count without freeing, so the caller must still hold a
			// reference of its own besides the chain's.
			WARN_ON(refcount_read(&osk->sk_refcnt) == 1);
			__sock_put(osk);
		}
		goto unlock;
	}
	if (found_dup_sk) {
		const struct net *net = sock_net(sk);
		INET_ADDR_COOKIE(acookie, sk->sk_daddr, sk->sk_rcv_saddr);
		const __portpair ports = INET_COMBINED_PORTS(sk->sk_dport, sk->sk_num);
		// Passed as both dif and sdif, since the duplicate is judged by the socket's own bound
		// device and not by a packet's.
		const int dif = sk->sk_bound_dev_if;
		const struct hlist_nulls_node *node;
		struct sock *esk;

		*found_dup_sk = false;
		hlist_nulls_for_each_entry(esk, node, list, sk_nulls_node)
		{
			if (esk->sk_hash != sk->sk_hash)
				continue;
			if (sk->sk_family == AF_INET6) {
				if (esk->sk_family != AF_INET6 || !net_eq(sock_net(esk), net) ||
				    esk->sk_portpair != ports || memcmp(esk->sk_v6_daddr, sk->sk_v6_daddr, 16) ||
				    memcmp(esk->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16) ||
				    !inet_sk_bound_dev_eq(esk->sk_bound_dev_if, dif, dif,
							  READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept)))
					continue;
			} else if (!inet_match(net, esk, acookie, ports, dif, dif)) {
				continue;
			}
			*found_dup_sk = true;
			ret = false;
			goto unlock;
		}
	}
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, list);
unlock:
	spin_unlock(lock);
	return ret;
}

// On failure the socket is closed, marked dead and handed to inet_csk_destroy_sock here, so the
// caller gets back false for a socket that is already torn down.
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	bool ok = inet_ehash_insert(sk, osk, found_dup_sk);

	if (ok) {
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	} else {
		this_cpu_inc(*sk->sk_prot->orphan_count);
		inet_sk_set_state(sk, TCP_CLOSE);
		sock_set_flag(sk, SOCK_DEAD);
		inet_csk_destroy_sock(sk);
	}
	return ok;
}

int __inet_hash(struct sock *sk, struct sock *osk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	struct inet_listen_hashbucket *ilb2;
	int err = 0;

	if (sk->sk_state != TCP_LISTEN) {
		local_bh_disable();
		// No duplicate search is asked for, so the caller must have made sure that the flow is
		// unique. Bottom halves are off around it because inet_ehash_insert takes its lock
		// plainly.
		inet_ehash_nolisten(sk, osk, nullptr);
		local_bh_enable();
		return 0;
	}
	WARN_ON_ONCE(!sk_unhashed(sk));
	ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);

	spin_lock(&ilb2->lock);
	// The group is joined before the socket is linked, so on failure no lookup has seen it and
	// nothing needs undoing.
	if (sk->sk_reuseport) {
		err = inet_reuseport_add_sock(sk, ilb2);
		if (err)
			goto unlock;
	}
	// Set before the socket is published, because from then on a lookup may use it without a
	// reference and the free has to wait for the readers.
	sock_set_flag(sk, SOCK_RCU_FREE);
	// IPv6 listeners that share a port go to the tail, behind the PF_INET ones added at the head.
	// The lookup returns a reuse group's pick at once, so a dual-stack group met first, with score
	// 1, would take IPv4 packets from a PF_INET listener with score 2.
	if (sk->sk_reuseport && sk->sk_family == AF_INET6)
		hlist_nulls_add_tail_rcu(&sk->sk_nulls_node, &ilb2->nulls_head);
	else
		hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb2->nulls_head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
unlock:
	spin_unlock(&ilb2->lock);
	return err;
}

int inet_hash(struct sock *sk)
{
	if (sk->sk_state != TCP_CLOSE)
		return __inet_hash(sk, nullptr);
	return 0;
}

// The state decides which table and lock are used, so a listener must be unhashed while sk_state
// is still TCP_LISTEN. Calling it on a socket that is in no chain does nothing.
void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);

	if (sk_unhashed(sk))
		return;

	if (sk->sk_state == TCP_LISTEN) {
		struct inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);

		spin_lock(&ilb2->lock);
		/* Re-checked under the lock: a racing unhash may have won. */
		if (sk_unhashed(sk)) {
			spin_unlock(&ilb2->lock);
			return;
		}
		if (rcu_access_pointer(sk->sk_reuseport_cb))
			reuseport_stop_listen_sock(sk);
		__sk_nulls_del_node_init_rcu(sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		spin_unlock(&ilb2->lock);
	} else {
		spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

		spin_lock_bh(lock);
		// The first check was made without the lock. Repeating it here keeps two racing callers
		// from lowering the in-use count twice.
		if (sk_unhashed(sk)) {
			spin_unlock_bh(lock);
			return;
		}
		__sk_nulls_del_node_init_rcu(sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		spin_unlock_bh(lock);
	}
}

// Uses the bound address and inet_num, so both must be unchanged between hashing and unhashing;
// otherwise the wrong bucket would be locked.
struct inet_listen_hashbucket *inet_lhash2_bucket_sk(struct inet_hashinfo *h, struct sock *sk)
{
	u32 hash;

	if (sk->sk_family == AF_INET6)
		hash = ipv6_portaddr_hash(sock_net(sk), sk->sk_v6_rcv_saddr, inet_sk(sk)->inet_num);
	else
		hash = ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num);
	return inet_lhash2_bucket(h, hash);
}

int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo)
{
	unsigned int locksz = sizeof(spinlock_t);
	unsigned int i, nblocks;

	/* Two cache lines of locks per processor, at least. */
	nblocks = max(32U * num_possible_cpus(), 1024U * (unsigned int)num_online_nodes());
	// The count is used as a mask, so it must be a power of two. 48 processors on one node give
	// max(1536, 1024) = 1536, rounded up to 2048; a table of 512 buckets then cuts that to 512 and
	// the mask becomes 511.
	nblocks = __roundup_pow_of_two(nblocks);
	/* No more locks than buckets. */
	nblocks = min(nblocks, hashinfo->ehash_mask + 1);

	// A table made by inet_pernet_hashinfo_alloc still carries the pointer copied from its
	// template. If it were not cleared, the tests below would take the template's locks for its
	// own, and freeing the copy would free them.
	hashinfo->ehash_locks = nullptr;
	if (num_online_nodes() > 1)
		hashinfo->ehash_locks = (spinlock_t *)vmalloc_huge((unsigned long)nblocks * locksz, GFP_KERNEL);
	if (!hashinfo->ehash_locks)
		hashinfo->ehash_locks = (spinlock_t *)kvmalloc_array(nblocks, locksz, GFP_KERNEL);
	if (!hashinfo->ehash_locks)
		return -ENOMEM;

	for (i = 0; i < nblocks; i++)
		spin_lock_init(&hashinfo->ehash_locks[i]);
	hashinfo->ehash_locks_mask = nblocks - 1;
	return 0;
}

static void init_hashinfo_lhash2(struct inet_hashinfo *h)
{
	for (unsigned int i = 0; i <= h->lhash2_mask; i++) {
		spin_lock_init(&h->lhash2[i].lock);
		// The base sets listener markers apart from the established chains, whose markers are
		// their plain slot numbers. A reader carried into a listener chain by a moved socket thus
		// notices that it ended in the wrong place.
		INIT_HLIST_NULLS_HEAD(&h->lhash2[i].nulls_head, i + LISTENING_NULLS_BASE);
	}
}

// Also allocates table_perturb, which is one array for the whole system and not part of h, so a
// second call would replace it.
void inet_hashinfo2_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			 unsigned long low_limit, unsigned long high_limit)
{
	h->lhash2 = (struct inet_listen_hashbucket *)alloc_large_system_hash(
		name, sizeof(*h->lhash2), numentries, scale, 0, nullptr, &h->lhash2_mask, low_limit, high_limit);
	init_hashinfo_lhash2(h);

	table_perturb = (u32 *)alloc_large_system_hash("Table-perturb", sizeof(*table_perturb),
						      INET_TABLE_PERTURB_SIZE, 0, 0, nullptr, nullptr,
						      INET_TABLE_PERTURB_SIZE, INET_TABLE_PERTURB_SIZE);
}

int inet_hashinfo2_init_mod(struct inet_hashinfo *h)
{
	h->lhash2 = (struct inet_listen_hashbucket *)kmalloc_array(32, sizeof(*h->lhash2), GFP_KERNEL);
	if (!h->lhash2)
		return -ENOMEM;
	// 32 buckets give a mask of 31, so a hash of 37 falls into bucket 5.
	h->lhash2_mask = 31;
	init_hashinfo_lhash2(h);
	return 0;
}

// Gives a namespace its own established table and locks. Everything else, including the bind and
// listener tables and the bucket caches, is shared with the template through the copied pointers.
// Returns null on failure, after releasing what was allocated.
struct inet_hashinfo *inet_pernet_hashinfo_alloc(struct inet_hashinfo *hashinfo, unsigned int ehash_entries)
{
	auto *new_hashinfo = (struct inet_hashinfo *)kmemdup(hashinfo, sizeof(*hashinfo), GFP_KERNEL);
	if (!new_hashinfo)
		goto err;

	new_hashinfo->ehash = (struct inet_ehash_bucket *)vmalloc_huge(
		(unsigned long)ehash_entries * sizeof(struct inet_ehash_bucket), GFP_KERNEL_ACCOUNT);
	if (!new_hashinfo->ehash)
		goto free_hashinfo;

	// ehash_entries must be a power of two: 4096 entries give the mask 4095, and any other count
	// would leave some buckets unreachable.
	new_hashinfo->ehash_mask = ehash_entries - 1;

	if (inet_ehash_locks_alloc(new_hashinfo))
		goto free_ehash;

	for (unsigned int i = 0; i < ehash_entries; i++)
		INIT_HLIST_NULLS_HEAD(&new_hashinfo->ehash[i].chain, i);

	new_hashinfo->pernet = true;
	return new_hashinfo;

free_ehash:
	vfree(new_hashinfo->ehash);
free_hashinfo:
	kfree(new_hashinfo);
err:
	return nullptr;
}

void inet_pernet_hashinfo_free(struct inet_hashinfo *hashinfo)
{
	// A shared table may be passed in and is left alone. For a namespace's own copy just the parts
	// allocated for it are freed, since the bind and listener tables still belong to the template.
	if (!hashinfo->pernet)
		return;
	kvfree(hashinfo->ehash_locks);
	vfree(hashinfo->ehash);
	kfree(hashinfo);
}

// Drops a reference on whatever an established chain may hold. Time-wait and request sockets are
// smaller records that share only the leading common part with a full socket, so the state must
// pick the matching free function once the last reference is gone.
void sock_gen_put(struct sock *sk)
{
	if (!refcount_dec_and_test(&sk->sk_refcnt))
		return;
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_free(sk);
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		reqsk_free(inet_reqsk(sk));
	else
		sk_free(sk);
}

void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }

} // extern "C"
