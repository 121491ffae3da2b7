/* The IPv4 packet path: the per-packet control block, header helpers, and
 * the receive, option, output and datagram-assembly entry points. */
#pragma once

#include <korvu/jump_label.h>
#include <arch/checksum.h>
#include <korvu/byteorder.h>
#include <korvu/inet_sock.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/types.h>
#include <korvu/uio.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/ip.h>

struct net;
struct sock;
struct socket;
struct rtable;
struct packet_type;
struct msghdr;
struct seq_file;

/* The IPv4 control block, at the start of the buffer's cb while the
 * packet is in the IPv4 layer. */
struct inet_skb_parm {
	int iif;
	struct ip_options opt;
	u16 flags;
	u16 frag_max_size;
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));

#define IPSKB_FORWARDED (1 << 0)
#define IPSKB_XFRM_TUNNEL_SIZE (1 << 1)
#define IPSKB_XFRM_TRANSFORMED (1 << 2)
#define IPSKB_FRAG_COMPLETE (1 << 3)
#define IPSKB_REROUTED (1 << 4)
#define IPSKB_DOREDIRECT (1 << 5)
#define IPSKB_FRAG_PMTU (1 << 6)
#define IPSKB_L3SLAVE (1 << 7)
#define IPSKB_NOPOLICY (1 << 8)
#define IPSKB_MULTIPATH (1 << 9)

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

/* Fragment field bits. */
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

/* The bits of the TOS byte that routing looks at. */
#define IPTOS_RT_MASK 0xFC

#define IP_MAX_MTU 0xFFFFU
#define IPV4_MIN_MTU 68

static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb_network_header(skb); }
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4; }

/* The layer-3 slave a packet came through, or 0. */
static inline int inet_sdif(const struct sk_buff *skb)
{
	const struct inet_skb_parm *cb = (const struct inet_skb_parm *)skb->cb;

	return (cb->flags & IPSKB_L3SLAVE) ? cb->iif : 0;
}

static inline bool ip_is_fragment(const struct iphdr *iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }

/* The header checksum over ihl words. */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl) { return ip_compute_csum(iph, ihl * 4); }

/* Link-layer header space of a device, rounded to 16 bytes. */
static inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/* Who asks for a datagram to be reassembled. */
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER,
	IP_DEFRAG_CALL_RA_CHAIN,
	IP_DEFRAG_CONNTRACK_IN,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 0xffff,
	IP_DEFRAG_CONNTRACK_OUT,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 0xffff,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0xffff,
	IP_DEFRAG_VS_IN,
	IP_DEFRAG_VS_OUT,
	IP_DEFRAG_VS_FWD,
	IP_DEFRAG_AF_PACKET,
	IP_DEFRAG_MACVLAN,
};

/* A walk over a frag list being sent as fragments: the next piece, the
 * header of the piece prepared last and the payload offset of the next. */
struct ip_fraglist_iter {
	struct sk_buff *frag;
	struct iphdr *iph;
	int offset;
	unsigned int hlen;
};

/* A walk copying a packet out into fragments: payload bytes per fragment
 * (mtu), still to send (left), the read position (ptr) and the offset of
 * the next fragment in the datagram. */
struct ip_frag_state {
	bool DF;
	unsigned int hlen;
	unsigned int ll_rs;
	unsigned int mtu;
	unsigned int left;
	int offset;
	int ptr;
	__be16 not_last_frag;
};

/* A reply without a full socket: its transport header and payload, the
 * partial checksum the caller summed and where the final one goes (in
 * 16-bit words from the transport header; negative: nowhere). */
struct ip_reply_arg {
	struct kvec iov[1];
	int flags;
	__wsum csum;
	int csumoffset;
	int bound_dev_if;
	u8 tos;
	kuid_t uid;
};
/* The reply's source need not be one of this host's addresses. */
#define IP_REPLY_ARG_NOSRCCHECK 1

/* A getfrag: copies len bytes of from at offset to to, summing them into
 * skb->csum unless the device sums. */
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* On once any socket sets a minimum TTL: receive paths test it first. */
extern struct static_key_false ip4_min_ttl;

extern "C" {
/* Start-up and the family. */
int inet_create(struct net *net, struct socket *sock, int protocol, int kern);
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net);
int ipv4_mib_init_net(struct net *net);
void ipv4_mib_exit_net(struct net *net);
int inet_init_net(struct net *net);
__be32 inet_current_timestamp(void);

/* Options. */
int __ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb, __be32 *info);
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt);
void ip_options_fragment(struct sk_buff *skb);
void ip_forward_options(struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, sockptr_t data, int optlen);
void ip_options_undo(struct ip_options *opt);

/* Reassembly: 0 when skb is now the whole datagram, else it was queued
 * or dropped. */
int ip_defrag(struct net *net, struct sk_buff *skb, u32 user);
/* For callers that see raw frames: skb itself (or an unshared copy) when
 * it is no IPv4 fragment, the whole datagram when it completed one, null
 * when it was queued or dropped. */
struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user);
/* Sets up the reassembly queues, from the family's start-up. */
void ipfrag_init(void);

/* The settings under /proc/sys/net/ipv4: the global table once at
 * start-up, then a table for every namespace. The handlers of the entries
 * that need more than a bounded number. */
struct ctl_table;
int sysctl_ipv4_init(void);
int ipv4_sysctl_init_net(struct net *net);
void ipv4_sysctl_exit_net(struct net *net);
extern u32 proc_fib_multipath_hash_rand_seed;
extern int sysctl_tcp_low_latency;
int ipv4_local_port_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_privileged_ports(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_ping_group_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_fwd_update_priority(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_fib_multipath_hash_policy(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int proc_fib_multipath_hash_fields(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int proc_fib_multipath_hash_seed(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_tcp_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_tcp_available_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos);
int proc_allowed_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos);
int proc_tcp_available_ulp(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_tcp_fastopen_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_tfo_blackhole_detect_timeout(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int proc_tcp_ehash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_udp_hash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* The namespace's /proc/net/sockstat, snmp and netstat. */
int ip_misc_proc_init(void);
int ip_proc_init_net(struct net *net);
void ip_proc_exit_net(struct net *net);
int sockstat_seq_show(struct seq_file *seq, void *v);
int snmp_seq_show(struct seq_file *seq, void *v);
int netstat_seq_show(struct seq_file *seq, void *v);

/* Input. */
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void ip_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
int ip_local_deliver(struct sk_buff *skb);
/* The input handler of forwarded packets, and what follows the forward
 * hook. */
int ip_forward(struct sk_buff *skb);
int ip_forward_finish(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int protocol);
bool ip_call_ra_chain(struct sk_buff *skb);

/* Output. */
/* Writes an identification for segs segments into iph from a counter of
 * the namespace. */
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);
/* Cuts skb into fragments of at most mtu bytes, each handed to output;
 * a packet with DF set goes only when it may (ICMP fragmentation needed
 * otherwise). */
int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
		int (*output)(struct net *, struct sock *, struct sk_buff *));
/* Fragments skb to the route's MTU (or its frag_max_size) whatever DF
 * says; skb is consumed. */
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net *, struct sock *, struct sk_buff *));
/* Step by step: a packet whose frag list holds fragment-sized pieces
 * (init, then prepare each next piece), or any packet copied out into new
 * fragments (init, then next until nothing is left). */
void ip_fraglist_init(struct sk_buff *skb, struct iphdr *iph, unsigned int hlen, struct ip_fraglist_iter *iter);
/* Shared with IPv6: what a fragment inherits, and whether a frag list
 * can go out as it is (each piece at most mtu with hlen + ll_rs of
 * headroom), charging its pieces to the socket when it can. */
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);
bool ip_fraglist_usable(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs);
void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter);
void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state);
struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state);
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, __u8 tos);
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt, u8 tos);
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int dst_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip_send_check(struct iphdr *iph);

/* Reports a local send error to the socket's error queue. */
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info);
/* Queues a clone of the ICMP error skb, whose data from payload on the
 * reader receives, on the socket's error queue. */
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
/* Reads the oldest error report: bytes copied, or -EAGAIN when none. */
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);

/* Datagram assembly. */
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, struct inet_cork *cork,
			    unsigned int flags);
int ip_send_skb(struct net *net, struct sk_buff *skb);
/* Pieces of datagram assembly IPv6 shares: the zero-copy and splice
 * choices of one append (may clear MSG_SPLICE_PAGES in *flags); adding
 * up to copy bytes to the tail buffer, answering the bytes added or an
 * error; the departure time of the built datagram by the socket's clock. */
int ip_append_zerocopy_setup(struct sock *sk, struct sk_buff *skb, void *from, ip_getfrag_t getfrag, int length,
			     unsigned int *flags, int csummode, netdev_features_t features, struct ubuf_info **uarg,
			     bool *extra_uref, bool *paged, bool *zc);
int ip_append_to_tail(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag, void *from,
		      int offset, int copy, unsigned int flags, bool zc, netdev_features_t features,
		      unsigned int *wmem_alloc_delta);
void ip_cork_set_tstamp(struct sk_buff *skb, const struct sock *sk, u64 transmit_time);
/* A new buffer of a corked datagram: the first may wait for send-buffer
 * room, the rest only take what the budget leaves (null and *err set). */
struct sk_buff *ip_cork_alloc_skb(struct sock *sk, unsigned int alloclen, unsigned int flags, bool first,
				  unsigned int wmem_alloc_delta, int *err);
/* Queues a newly filled buffer of a corked datagram, giving it the
 * datagram's timestamp requests if it is the first to carry any. */
void ip_cork_queue_skb(struct sock *sk, struct sk_buff_head *queue, struct sk_buff *skb, struct inet_cork *cork,
		       u32 *tskey, struct ubuf_info *uarg, bool *extra_uref, unsigned int flags, bool first_buffer,
		       unsigned int *wmem_alloc_delta);
/* Moves the fraggap bytes of prev beyond its fragment boundary, and their
 * checksum, to to in the new buffer skb. */
void ip_cork_move_fraggap(struct sk_buff *skb, struct sk_buff *prev, unsigned int maxfraglen, char *to,
			  unsigned int fraggap);
/* Undoes a failed append of which length bytes were not queued. */
void ip_append_unwind(struct sock *sk, struct inet_cork *cork, int length, struct ubuf_info *uarg, bool extra_uref,
		      unsigned int wmem_alloc_delta, bool hold_tskey);
/* Chains every buffer left on the queue behind head as one datagram. */
void ip_cork_chain_queue(struct sk_buff *head, struct sk_buff_head *queue);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			      struct inet_cork *cork);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* Replies sent for a received packet through a control socket the
 * caller owns and serialises. */
void ip_send_unicast_reply(struct sock *sk, const struct sock *orig_sk, struct sk_buff *skb,
			   const struct ip_options *sopt, __be32 daddr, __be32 saddr, const struct ip_reply_arg *arg,
			   unsigned int len, u64 transmit_time, u32 txhash);
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* Options of level IPPROTO_IP. */
int ip_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int do_ip_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_ip_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
/* The multicast membership and source-filter options; caller holds the
 * routing-netlink lock, then the socket lock. */
int ip_mcast_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen);
int ip_mcast_getsockopt(struct sock *sk, int optname, sockptr_t optval, sockptr_t optlen, int len);
int ip_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen);
int compat_ip_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen);
int do_mcast_group_source(struct sock *sk, int optname, sockptr_t optval, int optlen);
struct group_source_req;
struct group_req;
struct group_filter;
/* The protocol-independent requests of either family, read in the native
 * or the 32-bit layout into the native one. */
int copy_group_source_from_sockptr(struct group_source_req *greqs, sockptr_t optval, int optlen);
int copy_group_req_from_sockptr(struct group_req *greq, sockptr_t optval, int optlen, bool compat);
/* A source filter request into a fresh native record the caller frees;
 * max_msf bounds its sources, checked after the length when late_max. */
int copy_group_filter_from_sockptr(struct net *net, sockptr_t optval, int optlen, u32 max_msf, bool compat,
				   bool late_max, struct group_filter **gsfp);
/* A source filter read: the request's header in, get fills it and the
 * sources (at ss_offset on), the header and the length out. family, when
 * not 0, is the only group family accepted. */
typedef int (*group_filter_get_t)(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset);
int copy_group_filter_to_sockptr(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len, bool compat,
				 int family, group_filter_get_t get);
int ip_get_mcast_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len);
int compat_ip_get_mcast_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len);
/* The TOS setter for callers holding the socket lock. */
void __ip_sock_set_tos(struct sock *sk, int val);
void ip_sock_set_tos(struct sock *sk, int val);
void ip_sock_set_freebind(struct sock *sk);
void ip_sock_set_recverr(struct sock *sk);
void ip_sock_set_pktinfo(struct sock *sk);
int ip_sock_set_mtu_discover(struct sock *sk, int val);
/* Joins (on) or leaves the namespace's router-alert chain. */
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
/* Parses the sender's control messages into ipc: 0 or an error, after
 * which ipc may hold options the caller frees. */
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
/* Appends the control messages the socket's receive flags ask for. */
void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset);
/* Records in skb's control block the interface and local address its
 * packet information will report, before it is queued. */
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb, bool drop_dst);
}

struct dst_entry;
/* The DF-bit decision of a socket for a route. */
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst);
/* The socket's unicast TTL, else the route's hop limit, else the
 * namespace default. */
int ip_select_ttl(const struct sock *sk, const struct dst_entry *dst);
/* The MTU a packet on its route may use: the device's for a socket that
 * ignores path MTU, else the learned one (for a forwarded packet only
 * when the namespace or a locked route says so), the route's, then the
 * device's. */
unsigned int ip_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb);
/* The identification of a header built for sk (or none), for segs
 * segments. */
void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs);
