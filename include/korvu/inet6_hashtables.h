/* IPv6 lookups in the shared connection tables: the established hash of
 * a 4-tuple, the listener search with its scoring, reuse groups and the
 * socket-lookup programs, and hashing a socket in.
 *
 * Lookups run under RCU. The established lookup returns a referenced
 * socket (full, time-wait or request); the listener lookups return an
 * unreferenced listener valid until the read section ends. */
#ifndef KORVU_INET6_HASHTABLES_H
#define KORVU_INET6_HASHTABLES_H

#include <korvu/inet_hashtables.h>
#include <korvu/types.h>

struct in6_addr;
struct inet_hashinfo;
struct inet_listen_hashbucket;
struct inet_timewait_death_row;
struct net;
struct sk_buff;
struct sock;

/* The flow hash a reuse group picks its member with: TCP's or UDP's. */
typedef u32 (*inet6_ehashfn_t)(const struct net *net, const struct in6_addr *laddr, const u16 lport,
			       const struct in6_addr *faddr, const __be16 fport);

extern "C" {
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		  const struct in6_addr *faddr, const __be16 fport);

/* saddr/sport are the packet's source (the peer), daddr/hnum the local
 * end with hnum in host order; sdif is the layer-3 master's index. */
struct sock *__inet6_lookup_established(const struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif, const int sdif);
struct sock *inet6_lookup_listener(const struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
				   int doff, const struct in6_addr *saddr, const __be16 sport,
				   const struct in6_addr *daddr, const unsigned short hnum, const int dif,
				   const int sdif);
struct sock *inet6_lhash2_lookup(const struct net *net, struct inet_listen_hashbucket *ilb2, struct sk_buff *skb,
				 int doff, const struct in6_addr *saddr, const __be16 sport,
				 const struct in6_addr *daddr, const unsigned short hnum, const int dif, const int sdif);
struct sock *inet6_lookup_reuseport(const struct net *net, struct sock *sk, struct sk_buff *skb, int doff,
				    const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
				    unsigned short hnum, inet6_ehashfn_t ehashfn);
/* A socket, NULL (go on with the tables), or ERR_PTR(-ECONNREFUSED). */
struct sock *inet6_lookup_run_sk_lookup(const struct net *net, int protocol, struct sk_buff *skb, int doff,
					const struct in6_addr *saddr, const __be16 sport,
					const struct in6_addr *daddr, const u16 hnum, const int dif,
					inet6_ehashfn_t ehashfn);
/* Established, then listener; referenced. dport in network order. */
struct sock *inet6_lookup(const struct net *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb, int doff,
			  const struct in6_addr *saddr, const __be16 sport, const struct in6_addr *daddr,
			  const __be16 dport, const int dif);

int inet6_hash(struct sock *sk);
/* Picks the local port of a connecting socket and hashes it. */
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
}

#endif
