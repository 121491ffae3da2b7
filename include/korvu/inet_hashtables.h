/* The socket tables of the connection-oriented INET transports.
 *
 * A table set has four hashes: established (full, time-wait and request
 * sockets by 4-tuple, nulls-terminated so that a lock-free reader that
 * followed a moved entry into another chain notices), listeners (by local
 * address and port), bind buckets by port, and second-level bind buckets
 * by port and local address.
 *
 * Lock order: socket lock, port bucket (bhash), address bucket (bhash2),
 * established-bucket locks innermost. Lookups run under RCU without
 * locks; writers of the established hash keep bottom halves off.
 */
#pragma once

#include <korvu/inet_sock.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jhash.h>
#include <korvu/list_nulls.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/udp.h>

struct inet_bind_bucket;
struct inet_bind2_bucket;

/* The chain marker of listener bucket i carries i + this, so a walk that
 * ends in another table can tell. */
#define LISTENING_NULLS_BASE (1U << 29)

/* The IPv6 address-type bits of an IPv4-mapped address: every IPv4
 * socket's second-level bucket carries them. */
#define IPV6_ADDR_MAPPED 0x1000U

struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_nulls_head nulls_head;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

/* One namespace, VRF and port in use; its fast-reuse fields summarise the
 * owners so that later binds can skip the conflict scan. */
struct inet_bind_bucket {
	struct net *ib_net;
	int l3mdev;
	unsigned short port;
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	u8 fast_v6_rcv_saddr[16];
	__be32 fast_rcv_saddr;
	unsigned short fast_sk_family;
	bool fast_ipv6_only;
	struct hlist_node node;
	struct hlist_head bhash2;
};

/* One namespace, VRF, port and local address in use. */
struct inet_bind2_bucket {
	struct net *ib_net;
	int l3mdev;
	unsigned short port;
	unsigned short addr_type;
	u8 v6_rcv_saddr[16];
	struct hlist_node node;
	struct hlist_node bhash_node;
	struct hlist_head owners;
};

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;

	struct kmem_cache *bind_bucket_cachep;
	struct inet_bind_hashbucket *bhash;
	struct kmem_cache *bind2_bucket_cachep;
	struct inet_bind_hashbucket *bhash2;
	unsigned int bhash_size;

	unsigned int lhash2_mask;
	struct inet_listen_hashbucket *lhash2;

	bool pernet;
};

/* The global TCP table set. */
extern struct inet_hashinfo tcp_hashinfo;

/* Perturbation of connect-time port choice; exactly this many entries. */
#define INET_TABLE_PERTURB_SIZE 65536U

static inline struct inet_hashinfo *tcp_or_dccp_get_hashinfo(const struct sock *sk)
{
	if (sk->sk_prot->h.hashinfo)
		return sk->sk_prot->h.hashinfo;
	return sock_net(sk)->ipv4.tcp_death_row->hashinfo;
}

static inline struct inet_ehash_bucket *inet_ehash_bucket(const struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}

static inline spinlock_t *inet_ehash_lockp(const struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline u32 inet_bhashfn(const struct net *net, const u16 lport, const u32 bhash_size)
{
	return (lport + net_hash_mix(net)) & (bhash_size - 1);
}

/* An IPv6 socket that takes no IPv4 traffic. */
static inline bool ipv6_only_sock(const struct sock *sk) { return sk->sk_family == AF_INET6 && sk->sk_ipv6only; }

/* The two classes of 16-byte receive address the tables tell apart. */
static inline bool inet_v6_addr_any(const u8 *a)
{
	for (int i = 0; i < 16; i++)
		if (a[i])
			return false;
	return true;
}
static inline bool inet_v6_addr_v4mapped(const u8 *a)
{
	for (int i = 0; i < 10; i++)
		if (a[i])
			return false;
	return a[10] == 0xff && a[11] == 0xff;
}
static inline __be32 inet_v6_addr_v4word(const u8 *a)
{
	__be32 w;
	__builtin_memcpy(&w, a + 12, 4);
	return w;
}
/* The IPv4-mapped form of an IPv4 address. */
static inline void inet_v6_addr_set_v4mapped(u8 *a, __be32 addr)
{
	__builtin_memset(a, 0, 10);
	a[10] = a[11] = 0xff;
	__builtin_memcpy(a + 12, &addr, 4);
}

/* The address-and-port hash of the listener and second-level bind hashes
 * is UDP's ipv4_portaddr_hash for an IPv4 address; this is the same for a 16-byte address: the any address hashes as one zero
 * word and an IPv4-mapped one as its IPv4 word, so dual-stack sockets
 * meet IPv4 ones. */
u32 ipv6_portaddr_hash(const struct net *net, const u8 *addr6, unsigned int port);

static inline struct inet_bind_hashbucket *inet_bhashfn_portaddr(const struct inet_hashinfo *hinfo,
								  const struct sock *sk, const struct net *net,
								  unsigned short port)
{
	u32 hash;

	if (sk->sk_family == AF_INET6)
		hash = ipv6_portaddr_hash(net, sk->sk_v6_rcv_saddr, port);
	else
		hash = ipv4_portaddr_hash(net, sk->sk_rcv_saddr, port);
	return &hinfo->bhash2[hash & (hinfo->bhash_size - 1)];
}

/* Whether an unbound entry or one bound to dif/sdif fits a packet that
 * arrived on dif (and the layer-3 master sdif). */
static inline bool inet_sk_bound_dev_eq(int bound_dev_if, int dif, int sdif, bool l3mdev_accept)
{
	if (!bound_dev_if)
		return !sdif || l3mdev_accept;
	return bound_dev_if == dif || bound_dev_if == sdif;
}

#define INET_ADDR_COOKIE(__name, __saddr, __daddr) \
	const __addrpair __name = (__force __addrpair)((__force u64)(__daddr) << 32 | (__force u64)(__saddr))
#define INET_COMBINED_PORTS(__sport, __dport) ((__force __portpair)(((__force u32)(__u16)(__dport) << 16) | (__force u32)(__sport)))

typedef __u64 __addrpair;
typedef __u32 __portpair;

/* The flow hash a reuse group picks its member with. */
typedef u32 (*inet_ehashfn_t)(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
			      const __be16 fport);

extern "C" {
u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		 const __be16 fport);

/* Lookups, under RCU. The established lookup returns a referenced socket
 * (full, time-wait or request); the listener lookup an unreferenced
 * listener that stays valid until the read section ends. */
struct sock *__inet_lookup_established(const struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif, const int sdif);
struct sock *__inet_lookup_listener(const struct net *net, struct inet_hashinfo *hashinfo,
				    struct sk_buff *skb, int doff, const __be32 saddr, const __be16 sport,
				    const __be32 daddr, const unsigned short hnum, const int dif, const int sdif);
struct sock *inet_lhash2_lookup(const struct net *net, struct inet_listen_hashbucket *ilb2,
				struct sk_buff *skb, int doff, const __be32 saddr, __be16 sport,
				const __be32 daddr, const unsigned short hnum, const int dif, const int sdif);
struct sock *inet_lookup_reuseport(const struct net *net, struct sock *sk, struct sk_buff *skb, int doff,
				   __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum,
				   inet_ehashfn_t ehashfn);
struct sock *inet_lookup_run_sk_lookup(const struct net *net, int protocol, struct sk_buff *skb, int doff,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, const int dif,
				       inet_ehashfn_t ehashfn);

/* Insertion and removal. */
int inet_hash(struct sock *sk);
int __inet_hash(struct sock *sk, struct sock *osk);
bool inet_ehash_insert(struct sock *sk, struct sock *osk, bool *found_dup_sk);
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk);
void inet_unhash(struct sock *sk);

/* Bind buckets. Callers hold the port bucket's lock (and for the
 * second-level ones the address bucket's). */
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, const unsigned short snum,
						 int l3mdev);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
bool inet_bind_bucket_match(const struct inet_bind_bucket *tb, const struct net *net, unsigned short port,
			    int l3mdev);
struct inet_bind2_bucket *inet_bind2_bucket_create(struct kmem_cache *cachep, struct net *net,
						   struct inet_bind_hashbucket *head,
						   struct inet_bind_bucket *tb, const struct sock *sk);
void inet_bind2_bucket_destroy(struct kmem_cache *cachep, struct inet_bind2_bucket *tb);
struct inet_bind2_bucket *inet_bind2_bucket_find(const struct inet_bind_hashbucket *head, const struct net *net,
						 unsigned short port, int l3mdev, const struct sock *sk);
bool inet_bind2_bucket_match_addr_any(const struct inet_bind2_bucket *tb, const struct net *net,
				      unsigned short port, int l3mdev, const struct sock *sk);
struct inet_bind_hashbucket *inet_bhash2_addr_any_hashbucket(const struct sock *sk, const struct net *net,
							     int port);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, struct inet_bind2_bucket *tb2,
		    unsigned short port);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(const struct sock *sk, struct sock *child);
int inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family);
void inet_bhash2_reset_saddr(struct sock *sk);
void inet_reset_saddr(struct sock *sk);

/* Connect-time choice of a local port whose 4-tuple no other socket of
 * the namespace uses; a bound socket only has its 4-tuple checked. The
 * check hashes the socket when the tuple is free and may hand back a
 * time-wait socket it takes over. */
typedef int (*inet_check_established_t)(struct inet_timewait_death_row *death_row, struct sock *sk, __u16 lport,
					struct inet_timewait_sock **twp);
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u64 port_offset,
			inet_check_established_t check_established);
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, const unsigned short lport,
			     struct inet_timewait_sock **twp);

/* Tables. */
int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo);
void inet_hashinfo2_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			 unsigned long low_limit, unsigned long high_limit);
int inet_hashinfo2_init_mod(struct inet_hashinfo *h);
struct inet_hashinfo *inet_pernet_hashinfo_alloc(struct inet_hashinfo *hashinfo, unsigned int ehash_entries);
void inet_pernet_hashinfo_free(struct inet_hashinfo *hashinfo);
struct inet_listen_hashbucket *inet_lhash2_bucket_sk(struct inet_hashinfo *h, struct sock *sk);

/* Release of a socket of any kind, and of a packet's early-demultiplexed
 * socket. */
void sock_gen_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);

/* The connect-time port perturbation table. */
extern u32 *table_perturb;
}

static inline struct inet_listen_hashbucket *inet_lhash2_bucket(struct inet_hashinfo *h, u32 hash)
{
	return &h->lhash2[hash & h->lhash2_mask];
}
