/* Raw IPv4 sockets: the table they live in and the receive path that
 * gives them copies of local packets. */
#pragma once

#include <korvu/inet_sock.h>
#include <korvu/list.h>
#include <korvu/proc_fs.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/icmp.h>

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

struct raw_sock {
	struct inet_sock inet;
	struct icmp_filter filter;
	u32 ipmr_table;
};

/* The source of a kernel-built-header send: the bytes already taken from
 * the message (an ICMP type and code) and the message behind them. */
struct raw_frag_vec {
	struct msghdr *msg;
	union {
		struct icmphdr icmph;
		char c[1];
	} hdr;
	int hlen;
};

/* The proc file's walk: the namespace handle and the bucket it is in. */
struct raw_iter_state {
	struct seq_net_private p;
	int bucket;
};

static inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

/* The interface rule of both families: a bound socket takes packets of
 * its device (or its layer-3 master's slave), an unbound one those not
 * through a slave unless the namespace lets raw sockets see those. */
static inline bool raw_sk_bound_dev_eq(const struct net *net, int bound_dev_if, int dif, int sdif)
{
	if (bound_dev_if)
		return bound_dev_if == dif || bound_dev_if == sdif;
	return !sdif || READ_ONCE(net->ipv4.sysctl_raw_l3mdev_accept);
}

struct seq_file;
struct user_namespace;
/* The user namespace a proc file's reader sees owners in. */
struct user_namespace *seq_reader_user_ns(struct seq_file *seq);

extern "C" {
extern struct raw_hashinfo raw_v4_hashinfo;

void raw_hashinfo_init(struct raw_hashinfo *hashinfo);
/* The bucket of protocol num in net. */
u32 raw_hashfunc(const struct net *net, u32 proto);
/* Puts sk in its family's table under its protocol; the table holds a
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
/* Queues skb on the raw socket sk, which takes it over. */
int raw_rcv(struct sock *sk, struct sk_buff *skb);
/* Queues skb on sk's receive queue: 0, or 1 when it was dropped. */
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* Options of the raw level (the ICMP filter); other levels go to the
 * IPv4 options. */
int raw_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int raw_sk_init(struct sock *sk);
/* A type filter of size bytes: set from up to size bytes of optval, read
 * as min(*optlen, size) bytes. */
int raw_set_filter(void *filter, size_t size, sockptr_t optval, unsigned int optlen);
int raw_get_filter(const void *filter, size_t size, char __user *optval, int __user *optlen);
/* A header-included packet's departure time on the socket's clock. */
void raw_set_delivery_time(struct sk_buff *skb, u64 transmit_time, clockid_t clockid);
/* Copies a struct raw_frag_vec: the bytes already taken from the
 * message first, then the rest of the message. */
int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* Leaves the router-alert chain, then the common release. */
void raw_close(struct sock *sk, long timeout);
/* Reads one datagram, IP header included, or the error queue. */
int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
/* Sets the receive (and source) address: 0, -EINVAL or -EADDRNOTAVAIL. */
int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Drops corked frames. */
void raw_destroy(struct sock *sk);
/* Sends len bytes behind a header the kernel builds, or, in
 * header-included mode, a datagram the caller built: len or an error. */
int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
/* The bytes queued to send or the length of the next datagram to read;
 * other commands go to multicast routing. */
int raw_ioctl(struct sock *sk, int cmd, int *karg);
int compat_raw_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg);
/* Gives an ICMP error, whose data is the embedded header of a datagram
 * of protocol this host sent, to the raw sockets that sent it. */
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
/* Fails the socket with err and disconnects it. */
int raw_abort(struct sock *sk, int err);
/* The proc file's walk over the table the file was made with; its lock
 * is held from start to stop. */
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
extern struct proto raw_prot;
/* The namespace setting and the proc file "raw" of every namespace. */
void raw_init(void);
int raw_proc_init(void);
void raw_proc_exit(void);
}

/* Raw IPv6 sockets. */
#include <korvu/ipv6.h>
#include <uapi/korvu/icmpv6.h>

struct in6_addr;
struct proto_ops;

/* checksum: the kernel computes outgoing and verifies incoming sums of
 * the 16-bit field offset bytes into the payload. The filter is the
 * only part user memory sees. */
struct raw6_sock {
	struct inet_sock inet;
	__u32 checksum;
	__u32 offset;
	struct icmp6_filter filter;
	__u32 ip6mr_table;
	struct ipv6_pinfo inet6;
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk) { return (struct raw6_sock *)sk; }

/* Whether an IPv6 socket may bind an address this host does not have. */
static inline bool ipv6_can_nonlocal_bind(struct net *net, const struct sock *sk)
{
	return READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
	       inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

extern "C" {
extern struct raw_hashinfo raw_v6_hashinfo;
extern struct proto rawv6_prot;
/* The operations of raw and ping sockets of the family. */
extern const struct proto_ops inet6_sockraw_ops;

/* Whether sk takes packets of protocol num from rmt_addr to loc_addr
 * arriving on dif (or its layer-3 master sdif). */
bool raw_v6_match(struct net *net, const struct sock *sk, unsigned short num, const struct in6_addr *loc_addr,
		  const struct in6_addr *rmt_addr, int dif, int sdif);
/* Gives each matching raw socket of nexthdr a copy; whether any socket
 * matched, filtered or not. The packet stays the caller's. */
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr);
/* Tells the raw sockets of nexthdr that sent the datagram whose IPv6
 * header lies at skb->data of an ICMPv6 error; the quoted transport
 * header is inner_offset bytes in. */
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
/* Both take skb over: 0, or NET_RX_DROP when it was dropped. */
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb);
int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int rawv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int rawv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
/* The ICMPv6 filter, the checksum offset and header inclusion; other
 * options go to the IPv6 level. */
int rawv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int rawv6_ioctl(struct sock *sk, int cmd, int *karg);
void rawv6_close(struct sock *sk, long timeout);
/* Drops corked frames. */
void raw6_destroy(struct sock *sk);
int rawv6_init_sk(struct sock *sk);
/* The mobility-header filter: < 0 stops the delivery, 0 delivers, > 0
 * skips the socket. Unregistering waits until no delivery uses it. */
int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb));
/* Copies a send's payload behind the bytes already peeked from it. */
int raw6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* The socket switch entry, and the proc file "raw6" of every namespace. */
int rawv6_init(void);
void rawv6_exit(void);
int raw6_proc_init(void);
void raw6_proc_exit(void);
}
