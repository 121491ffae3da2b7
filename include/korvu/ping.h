/* Ping sockets: unprivileged ICMP echo sockets whose echo identifier the
 * kernel owns, shared by both address families. */
#pragma once

#include <korvu/list.h>
#include <korvu/proc_fs.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/icmp.h>

struct msghdr;
struct net;
struct net_device;
struct proto;
struct seq_file;
struct seq_operations;
struct sk_buff;
struct sock;
struct sockaddr;

#define PING_HTABLE_SIZE 64
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

/* Every ping socket of every namespace and family, by identifier. The
 * lock is only taken in process context. */
struct ping_table {
	struct hlist_head hash[PING_HTABLE_SIZE];
	spinlock_t lock;
};

/* The source of a ping send: the header that goes out in front and the
 * payload behind it, whose sum is gathered in wcheck. */
struct pingfakehdr {
	struct icmphdr icmph;
	struct msghdr *msg;
	sa_family_t family;
	__wsum wcheck;
};

/* The proc file's walk. */
struct ping_iter_state {
	struct seq_net_private p;
	int bucket;
	sa_family_t family;
};

/* What the shared code needs of IPv6, filled in by its start-up. */
struct pingv6_ops {
	int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
	void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
	void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
	int (*ipv6_chk_addr)(struct net *net, const void *addr, const struct net_device *dev, int strict);
};

extern "C" {
extern struct ping_table ping_table;
extern struct pingv6_ops pingv6_ops;
extern struct proto ping_prot;

/* Refuses a caller none of whose groups lies in the namespace's range. */
int ping_init_sock(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Gives sk the identifier ident, or a free one for 0, and puts it in the
 * table: 0 or -EADDRINUSE. */
int ping_get_port(struct sock *sk, unsigned short ident);
/* Sockets enter the table through ping_get_port only. */
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* The socket an echo reply or error with identifier ident is for, or
 * NULL; the caller is inside an RCU read section. */
struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident);
/* Queues a copy of an echo reply on its socket: 0, or the drop reason;
 * skb stays the caller's. */
enum skb_drop_reason ping_rcv(struct sk_buff *skb);
/* Reports an ICMP error about an echo request, whose ICMP header lies
 * offset bytes past skb->data, to the socket that sent it. */
void ping_err(struct sk_buff *skb, int offset, u32 info);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* The checks every family's send makes, and the copy of the header into
 * user_icmph. */
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);

/* The proc walk of one family's sockets; the table lock is held from
 * start to stop. */
void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
/* The walk of the file "icmp": IPv4 sockets, one padded line each. */
extern const struct seq_operations ping_v4_seq_ops;

void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
}

/* ICMPv6 echo sockets. */
extern "C" {
extern struct proto pingv6_prot;
int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
/* -EINVAL for an address shorter than an IPv6 one. */
int ping_v6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* The walk of the file "icmp6". */
void *ping_v6_seq_start(struct seq_file *seq, loff_t *pos);
int ping_v6_seq_show(struct seq_file *seq, void *v);
int ping_v6_proc_init_net(struct net *net);
void ping_v6_proc_exit_net(struct net *net);
/* Fills pingv6_ops and registers the socket switch entry; the exit
 * puts back the answers of a system without IPv6. */
int pingv6_init(void);
void pingv6_exit(void);
}
