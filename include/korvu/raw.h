/* Raw IPv4 sockets: the table they live in and the receive path that
 * gives them copies of local packets. */
#pragma once

#include <korvu/inet_sock.h>
#include <korvu/list.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct net;
struct sk_buff;
struct msghdr;
struct sock;
struct sockaddr;

#define RAW_HTABLE_LOG 8
#define RAW_HTABLE_SIZE (1 << RAW_HTABLE_LOG)

/* Raw sockets of every namespace, by protocol number. */
struct raw_hashinfo {
	spinlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

/* The raw socket level's one option: the ICMP type filter. Until ICMP:
 * the ICMP user header takes this number and the filter record. */
#define ICMP_FILTER 1

/* ICMP types (0 to 31) a raw ICMP socket does not want. */
struct icmp_filter {
	__u32 data;
};

struct raw_sock {
	struct inet_sock inet;
	struct icmp_filter filter;
	u32 ipmr_table;
};

static inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

extern "C" {
extern struct raw_hashinfo raw_v4_hashinfo;

void raw_hashinfo_init(struct raw_hashinfo *hashinfo);
/* The bucket of protocol num in net. */
u32 raw_hashfunc(const struct net *net, u32 proto);
/* Puts sk in raw_v4_hashinfo under its protocol; the table holds a
 * reference. */
int raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);
/* Whether sk takes packets of protocol num between raddr and laddr
 * arriving on dif (or its layer-3 master sdif). */
bool raw_v4_match(struct net *net, const struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
		  int sdif);
/* Gives each raw socket of protocol that matches the packet a copy;
 * whether any did. The packet stays the caller's. */
int raw_local_deliver(struct sk_buff *skb, int protocol);
/* Gives an ICMP error, whose data is at the embedded header of a packet
 * of protocol, to the raw sockets of that protocol. */
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
/* Queues skb on the raw socket sk, which takes it over. */
int raw_rcv(struct sock *sk, struct sk_buff *skb);
/* Queues skb on sk's receive queue: 0, or 1 when it was dropped. */
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* Options of the raw level (the ICMP filter); other levels go to the
 * IPv4 options. */
int raw_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int raw_sk_init(struct sock *sk);
/* Leaves the router-alert chain, then the common release. */
void raw_close(struct sock *sk, long timeout);
/* Reads one datagram, IP header included, or the error queue. */
int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
/* Sets the receive (and source) address: 0, -EINVAL or -EADDRNOTAVAIL. */
int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Drops corked frames. */
void raw_destroy(struct sock *sk);
}
