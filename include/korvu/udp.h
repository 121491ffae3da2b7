#pragma once
/* UDP sockets and the tables they are bound in: a primary array of slots
 * by local port and a secondary array, as long, by a 16-bit hash of local
 * address and port. */
#include <korvu/inet_sock.h>
#include <korvu/jhash.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>

struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

struct udp_table {
	struct udp_hslot *hash;
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
};

enum {
	UDP_FLAGS_CORK,
	UDP_FLAGS_NO_CHECK6_TX,
	UDP_FLAGS_NO_CHECK6_RX,
	UDP_FLAGS_GRO_ENABLED,
	UDP_FLAGS_ACCEPT_FRAGLIST,
	UDP_FLAGS_ACCEPT_L4,
	UDP_FLAGS_ENCAP_ENABLED,
	UDP_FLAGS_UDPLITE_SEND_CC,
	UDP_FLAGS_UDPLITE_RECV_CC,
};

struct udp_sock {
	struct inet_sock inet;
	unsigned long udp_flags;
	int pending;
	__u8 encap_type;
	__u16 len;
	__u16 gso_size;
	__u16 pcslen;
	__u16 pcrlen;
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*encap_err_rcv)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
	int (*encap_err_lookup)(struct sock *sk, struct sk_buff *skb);
	void (*encap_destroy)(struct sock *sk);
	struct sk_buff *(*gro_receive)(struct sock *sk, struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sock *sk, struct sk_buff *skb, int nhoff);
	/* Readers take datagrams from here, away from the writers' line. */
	struct sk_buff_head reader_queue __attribute__((aligned(64)));
	int forward_deficit;
	int forward_threshold;
	bool peeking_with_offset;
};

static inline struct udp_sock *udp_sk(const struct sock *sk) { return (struct udp_sock *)sk; }

/* The socket's two table keys live in its hash word: the port key first,
 * the address key second. */
#define udp_portaddr_hash __sk_common.skc_u16hashes[1]
#define udp_port_hash __sk_common.skc_u16hashes[0]

static inline struct udp_hslot *udp_hashslot(struct udp_table *table, const struct net *net, unsigned int num)
{
	return &table->hash[(num + net->hash_mix) & table->mask];
}

static inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

/* The IPv4 address-and-port hash: the address mixed with the namespace's
 * seed, the port folded in. */
static inline u32 ipv4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	return jhash_1word((__force u32)saddr, net->hash_mix) ^ port;
}

static inline struct udp_table *udp_get_table_prot(const struct sock *sk)
{
	return sk->sk_prot->h.udp_table ? (struct udp_table *)sk->sk_prot->h.udp_table : sock_net(sk)->ipv4.udp_table;
}

extern "C" {

extern struct udp_table udp_table;
/* The UDP memory limits in pages: pressure off, on, hard limit. */
extern long sysctl_udp_mem[3];

/* Start-up: the global table, memory limits, receive-path busy locks and
 * the per-namespace set-up. */
void udp_init(void);

void udp_table_init(struct udp_table *table, const char *name);
int set_uhash_entries(char *str);
int udp_pernet_init(struct net *net);
void udp_pernet_exit(struct net *net);
int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
int udp_lib_lport_inuse(struct net *net, __u16 num, const struct udp_hslot *hslot, unsigned long *bitmap,
			struct sock *sk, unsigned int log);
int udp_lib_lport_inuse2(struct net *net, __u16 num, struct udp_hslot *hslot2, struct sock *sk);
int udp_lib_hash(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);

/* The datagram sockets' peek-offset operation. */
int udp_set_peek_off(struct sock *sk, int val);

/* Lookups of an arriving datagram's socket, inside an RCU read section;
 * only udp4_lib_lookup takes a reference. */
u32 udp_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport, const __be32 faddr,
		const __be16 fport);
struct sock *udp4_lib_lookup2(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, unsigned int hnum,
			      int dif, int sdif, struct udp_hslot *hslot2, struct sk_buff *skb);
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       int sdif, struct udp_table *udptable, struct sk_buff *skb);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);

/* Dissolves a datagram socket's association; the caller holds the socket
 * lock. Always 0. */
int __udp_disconnect(struct sock *sk, int flags);

} // extern "C"
