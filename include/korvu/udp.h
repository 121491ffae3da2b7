#pragma once
/* UDP sockets and the tables they are bound in: a primary array of slots
 * by local port and a secondary array, as long, by a 16-bit hash of local
 * address and port. */
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>
#include <korvu/jhash.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/proc_fs.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/udp.h>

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
/* A computed checksum of 0 is sent as all ones: 0 means "none". */
#define CSUM_MANGLED_0 ((__sum16)0xffff)

static inline struct udphdr *udp_hdr(const struct sk_buff *skb) { return (struct udphdr *)skb_transport_header(skb); }

#define udp_test_bit(nr, sk) test_bit(UDP_FLAGS_##nr, &udp_sk(sk)->udp_flags)
#define udp_set_bit(nr, sk) set_bit(UDP_FLAGS_##nr, &udp_sk(sk)->udp_flags)
#define udp_clear_bit(nr, sk) clear_bit(UDP_FLAGS_##nr, &udp_sk(sk)->udp_flags)
#define udp_assign_bit(nr, sk, val) assign_bit(UDP_FLAGS_##nr, &udp_sk(sk)->udp_flags, val)

/* What UDP keeps in a packet's control block while it owns it. */
struct udp_skb_cb {
	union {
		struct inet_skb_parm h4;
		/* The IPv6 input's block, for datagrams that came over IPv6. */
		struct inet6_skb_parm h6;
	} header;
	__u16 cscov;
	__u8 partial_cov;
};
#define UDP_SKB_CB(skb) ((struct udp_skb_cb *)((skb)->cb))

/* What the reader needs of a queued packet, kept in its device word so
 * the read path touches only the packet head. */
struct udp_dev_scratch {
	u32 _tsize_state;
	u16 len;
	bool is_linear;
	bool csum_unnecessary;
};
static_assert(sizeof(struct udp_dev_scratch) <= sizeof(unsigned long));

#define UDP_SKB_IS_STATELESS 0x80000000u

static inline struct udp_dev_scratch *udp_skb_scratch(struct sk_buff *skb)
{
	return (struct udp_dev_scratch *)&skb->dev_scratch;
}
static inline int udp_skb_len(struct sk_buff *skb) { return udp_skb_scratch(skb)->len; }
static inline bool udp_skb_csum_unnecessary(struct sk_buff *skb) { return udp_skb_scratch(skb)->csum_unnecessary; }
static inline bool udp_skb_is_linear(struct sk_buff *skb) { return udp_skb_scratch(skb)->is_linear; }
static inline unsigned int udp_skb_truesize(struct sk_buff *skb)
{
	return udp_skb_scratch(skb)->_tsize_state & ~UDP_SKB_IS_STATELESS;
}
static inline bool udp_skb_has_head_state(struct sk_buff *skb)
{
	return !(udp_skb_scratch(skb)->_tsize_state & UDP_SKB_IS_STATELESS);
}

/* Receive memory in use: the charge less what readers have yet to give
 * back. */
static inline int udp_rqueue_get(struct sock *sk)
{
	return sk_rmem_alloc_get(sk) - READ_ONCE(udp_sk(sk)->forward_deficit);
}

static inline bool udp_is_udplite(const struct sock *sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

/* The counter set of a packet's or socket's protocol. */
#define __UDP_INC_STATS(net, field, is_udplite)                                                        \
	SNMP_INC_STATS((is_udplite) ? (net)->mib.udplite_statistics : (net)->mib.udp_statistics, field)
#define UDP_INC_STATS(net, field, is_udplite) __UDP_INC_STATS(net, field, is_udplite)
#define __UDP_ADD_STATS(net, field, val, is_udplite)                                                   \
	SNMP_ADD_STATS((is_udplite) ? (net)->mib.udplite_statistics : (net)->mib.udp_statistics, field, val)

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
extern struct proto udp_prot;
extern atomic_long_t udp_memory_allocated;
extern int __percpu *udp_memory_per_cpu_fw_alloc;
/* On while some socket has an encapsulation handler. */
extern struct static_key_false udp_encap_needed_key;
/* The receive path's producer locks, taken while a queue is over half
 * full. */
extern spinlock_t *udp_busylocks;
extern unsigned int udp_busylocks_log;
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
struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport);

/* Segmentation and receive merging of UDP datagrams; the family-
 * independent steps take the family's socket lookup. */
typedef struct sock *(*udp_lookup_t)(const struct sk_buff *skb, __be16 sport, __be16 dport);
struct in6_addr;
int udpv4_offload_init(void);
struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6);
void __udpv4_gso_segment_csum(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport);
void __udpv6_gso_segment_csum(struct sk_buff *seg, struct in6_addr *oldip, const struct in6_addr *newip,
			      __be16 *oldport, __be16 newport);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6);
struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk);
struct sk_buff *udp4_gro_receive(struct list_head *head, struct sk_buff *skb);
int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup);
int udp4_gro_complete(struct sk_buff *skb, int nhoff);
int udp_v4_early_demux(struct sk_buff *skb);

/* Receive: the protocol handler and the queueing with receive-memory
 * accounting. */
int udp_rcv(struct sk_buff *skb);
/* ICMP errors about datagrams this host sent: 0 when handled or ignored,
 * a negative error when no receiver was found. */
int udp_err(struct sk_buff *skb, u32 info);
int __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb, struct udphdr *uh);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udp_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb);
int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb);
void udp_rmem_release(struct sock *sk, int size, int partial, bool rx_queue_lock_held);
void udp_skb_destructor(struct sock *sk, struct sk_buff *skb);
void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len);
bool udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst);

/* Send and corking. */
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4, struct inet_cork *cork);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int udp_cmsg_send(struct sock *sk, struct msghdr *msg, u16 *gso_size);
void udp_splice_eof(struct socket *sock);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* Reading, options and the socket's life. */
int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int *off, int *err);
int __first_packet_length(struct sock *sk, struct sk_buff_head *rcvq, unsigned int *total);
int first_packet_length(struct sock *sk);
int udp_ioctl(struct sock *sk, int cmd, int *karg);
__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int udp_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
int udp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_init_sock(struct sock *sk);
void udp_destroy_sock(struct sock *sk);
void udp_destruct_sock(struct sock *sk);
void udp_destruct_common(struct sock *sk);
int __udp_disconnect(struct sock *sk, int flags);
int udp_disconnect(struct sock *sk, int flags);
int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int udp_abort(struct sock *sk, int err);
void udp_encap_enable(void);
void udp_encap_disable(void);
u32 udp_flow_hashrnd(void);

/* The namespace's "udp" file. */
/* Which sockets a "udp"-format file lists: a family, and a table (none
 * for the namespace's own). */
struct udp_seq_afinfo {
	sa_family_t family;
	struct udp_table *udp_table;
};

struct udp_iter_state {
	struct seq_net_private p;
	int bucket;
};

/* The listing of the "udp" file, for any table the file's afinfo names. */
extern const struct seq_operations udp_seq_ops;

/* UDP-Lite: its table (shared by every namespace), protocol record, the
 * receive and error handlers over that table, socket set-up, start-up
 * and the per-namespace "udplite" file. */
extern struct udp_table udplite_table;
extern struct proto udplite_prot;
int udplite_rcv(struct sk_buff *skb);
int udplite_err(struct sk_buff *skb, u32 info);
int udplite_sk_init(struct sock *sk);
void udplite4_register(void);
int udplite4_proc_init_net(struct net *net);
void udplite4_proc_exit_net(struct net *net);
int udp4_proc_init(void);
void udp4_proc_exit(void);

} // extern "C"

/* UDP and UDP-Lite over IPv6: look-up, receive, errors, sending, the
 * socket calls, /proc/net/udp6, segmentation and receive merging. */

/* The receive steps both families share. */
/* A device's "checksum good" report covers one level of headers. */
static inline void udp_decr_checksum_unnecessary(struct sk_buff *skb)
{
	if (skb->ip_summed != CHECKSUM_UNNECESSARY)
		return;
	if (skb->csum_level == 0)
		skb->ip_summed = CHECKSUM_NONE;
	else
		skb->csum_level--;
}

static inline __sum16 udp_checksum_complete(struct sk_buff *skb)
{
	return skb_csum_unnecessary(skb) ? 0 : __skb_checksum_complete(skb);
}

/* Until IPsec policies: no inbound policy refuses a datagram. */
static inline bool udp_xfrm_policy_ok(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	(void)skb;
	return true;
}

static inline void udp_nf_reset_ct(struct sk_buff *skb)
{
	nf_conntrack_put(skb->_nfct);
	skb->_nfct = 0;
}

static inline bool skb_sk_is_prefetched(const struct sk_buff *skb) { return skb->destructor == sock_pfree; }

static inline bool sk_is_refcounted(const struct sock *sk) { return !sock_flag(sk, SOCK_RCU_FREE); }

/* The socket a lookup ahead of time attached, taken off the packet;
 * *refcounted says whether the caller holds a reference. */
static inline struct sock *udp_steal_sock(struct sk_buff *skb, bool *refcounted, bool *prefetched)
{
	struct sock *sk = skb->sk;

	*prefetched = false;
	*refcounted = true;
	if (!sk)
		return nullptr;
	if (skb_sk_is_prefetched(skb)) {
		*prefetched = true;
		*refcounted = sk_is_refcounted(sk);
	}
	skb->destructor = nullptr;
	skb->sk = nullptr;
	return sk;
}

static inline void udp_csum_pull_header(struct sk_buff *skb)
{
	if (!skb->csum_valid && skb->ip_summed == CHECKSUM_NONE)
		skb->csum = csum_partial(skb->data, sizeof(struct udphdr), skb->csum);
	skb_pull_rcsum(skb, sizeof(struct udphdr));
	UDP_SKB_CB(skb)->cscov -= sizeof(struct udphdr);
}

/* The merged packets this socket cannot take as they are. */
static inline bool udp_unexpected_gso(struct sock *sk, struct sk_buff *skb)
{
	if (!skb_is_gso(skb))
		return false;
	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4 && !udp_test_bit(ACCEPT_L4, sk))
		return true;
	if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST && !udp_test_bit(ACCEPT_FRAGLIST, sk))
		return true;
	if (static_branch_unlikely(&udp_encap_needed_key) && READ_ONCE(udp_sk(sk)->encap_rcv) &&
	    !(skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return true;
	return false;
}

/* The IPv6 counter sets of UDP and UDP-Lite, and the set of either
 * family. */
#define __UDP6_INC_STATS(net, field, is_udplite)                                                       \
	SNMP_INC_STATS((is_udplite) ? (net)->mib.udplite_stats_in6 : (net)->mib.udp_stats_in6, field)
#define UDP6_INC_STATS(net, field, is_udplite) __UDP6_INC_STATS(net, field, is_udplite)
#define __UDP6_ADD_STATS(net, field, val, is_udplite)                                                  \
	SNMP_ADD_STATS((is_udplite) ? (net)->mib.udplite_stats_in6 : (net)->mib.udp_stats_in6, field, val)
#define __UDPX_INC_STATS(net, field, is_udplite, ipv4)                                                 \
	do {                                                                                           \
		if (ipv4)                                                                              \
			__UDP_INC_STATS(net, field, is_udplite);                                       \
		else                                                                                   \
			__UDP6_INC_STATS(net, field, is_udplite);                                      \
	} while (0)
#define __UDPX_ADD_STATS(net, field, val, is_udplite, ipv4)                                            \
	do {                                                                                           \
		if (ipv4)                                                                              \
			__UDP_ADD_STATS(net, field, val, is_udplite);                                  \
		else                                                                                   \
			__UDP6_ADD_STATS(net, field, val, is_udplite);                                 \
	} while (0)

/* An IPv6 UDP socket: the UDP record, then its IPv6 state. */
struct udp6_sock {
	struct udp_sock udp;
	struct ipv6_pinfo inet6;
};

/* At most this many datagrams leave one segmented send. */
#define UDP_MAX_SEGMENTS 128

extern "C" {

/* The receive steps of both families; ipv4 false: IPv6, whose counter
 * set, encapsulation switch and resubmission they then use. An
 * aggregate is split for a socket that takes datagrams one by one. */
struct sk_buff *udp_rcv_segment(struct sock *sk, struct sk_buff *skb, bool ipv4);
int __udp_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb, bool ipv4);
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, bool ipv4);
/* Checksum set-up with the family's pseudo-header sum; prefix starts the
 * debug messages. */
int __udp_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto, __wsum psum, const char *prefix);
/* Sending in both families: the sum of a datagram's header and data;
 * UDP-Lite's sum over its send coverage (which the header's length field
 * then names); and the segment-size checks of a send, which free the
 * packet on an error and answer 1 when it became an aggregate. */
__wsum udp_skb_data_sum(struct sk_buff *skb);
__wsum udplite_csum_outgoing(struct sk_buff *skb, struct udphdr *uh, int len);
int udp_send_gso_prepare(struct sk_buff *skb, struct inet_cork *cork, int datalen, bool nocheck);
/* The result of sending a datagram, counted in the family's set. */
int udp_send_counted(struct sock *sk, int err, bool ipv4);
/* Receive merging in both families: the checksum checked against the
 * family's pseudo-header sum, the owner looked up while some socket has
 * an encapsulation handler, then UDP's merging. */
struct sk_buff *udp_gro_receive_family(struct list_head *head, struct sk_buff *skb, __wsum psum, bool is_ipv6);
/* The next datagram copied to msg with its checksum verified (bad ones
 * are counted and skipped) and the socket-level and UDP control messages
 * added: the length to report (the whole datagram's under MSG_TRUNC), the
 * datagram in *skbp and its peek offset in *offp for the caller to name
 * and consume; or, with *skbp null, a negative error or 0 at the end of a
 * socket shut for reading. */
int udp_recv_copy(struct sock *sk, struct msghdr *msg, size_t len, int flags, struct sk_buff **skbp, int *offp);

extern struct proto udpv6_prot;
extern struct proto udplitev6_prot;
/* The datagram operations of AF_INET6 sockets (UDP, UDP-Lite). */
extern const struct proto_ops inet6_dgram_ops;
/* On while some IPv6 UDP socket has an encapsulation handler. */
extern struct static_key_false udpv6_encap_needed_key;
/* The listing of the "udp6" and "udplite6" files. */
extern const struct seq_operations udp6_seq_ops;

/* The iterator the "udp" files of both families walk their table with. */
void *udp_seq_start(struct seq_file *seq, loff_t *pos);
void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(struct seq_file *seq, void *v);

/* Look-up of an arriving datagram's socket, inside an RCU read section;
 * only udp6_lib_lookup takes a reference. Ports in network order except
 * hnum. */
u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
		 const struct in6_addr *faddr, const __be16 fport);
struct sock *udp6_lib_lookup2(struct net *net, const struct in6_addr *saddr, __be16 sport,
			      const struct in6_addr *daddr, unsigned int hnum, int dif, int sdif,
			      struct udp_hslot *hslot2, struct sk_buff *skb);
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, int sdif,
			       struct udp_table *udptable, struct sk_buff *skb);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif);
struct sock *udp6_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport);
void udp_v6_early_demux(struct sk_buff *skb);
int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
void udpv6_encap_enable(void);

/* Receive and ICMPv6 errors; a positive result asks the IPv6 input to
 * deliver the packet again as that protocol. */
int udpv6_rcv(struct sk_buff *skb);
int udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
int __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		   struct udp_table *udptable);
int udp6_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb, struct udphdr *uh);
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udpv6_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb);

/* Checksums: 0 lets a received datagram on, non-zero is a checksum
 * error; udp6_set_csum fills an outgoing datagram's field. */
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len);

/* Sending, receiving and the socket's calls. */
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp_v6_send_skb(struct sk_buff *skb, struct flowi6 *fl6, struct inet_cork *cork);
int udp_v6_push_pending_frames(struct sock *sk);
/* Drops a corked datagram, through whichever family corked it. */
void udp_v6_flush_pending_frames(struct sock *sk);
int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
int udpv6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int udpv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udpv6_init_sock(struct sock *sk);
void udpv6_destroy_sock(struct sock *sk);
void udpv6_destruct_sock(struct sock *sk);
void udpv6_splice_eof(struct socket *sock);

/* The "udp6" file and start-up. */
int udp6_seq_show(struct seq_file *seq, void *v);
int udp6_proc_init(struct net *net);
void udp6_proc_exit(struct net *net);
int udpv6_init(void);
void udpv6_exit(void);

/* UDP-Lite over IPv6. */
int udplitev6_rcv(struct sk_buff *skb);
int udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int udplitev6_sk_init(struct sock *sk);
int udplitev6_init(void);
void udplitev6_exit(void);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);
int udplite6_proc_init_net(struct net *net);
void udplite6_proc_exit_net(struct net *net);

/* Segmentation and receive merging of UDP over IPv6. */
struct sk_buff *udp6_gro_receive(struct list_head *head, struct sk_buff *skb);
int udp6_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
int udpv6_offload_init(void);
int udpv6_offload_exit(void);

} // extern "C"
