#pragma once
/* Connection sockets: the common core of the connection transports (the
 * bind buckets they hold, their accept queue and timers), the ephemeral
 * range a socket may choose from and when two bound addresses collide. */
#include <korvu/inet_hashtables.h>
#include <korvu/inet_sock.h>
#include <korvu/request_sock.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/timer.h>

struct inet_bind_bucket;
struct inet_bind2_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_ops;
struct msghdr;
struct proto_accept_arg;
struct flowi4;
struct dst_entry;


/* What the network layer under a connection transport provides. */
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
	u16 net_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *);
	void (*mtu_reduced)(struct sock *sk);
};

#define ICSK_ACK_SCHED 1
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_PUSHED 4
#define ICSK_ACK_PUSHED2 8
#define ICSK_ACK_NOW 16
#define ICSK_ACK_NOMEM 32

#define ICSK_CA_PRIV_SIZE (13 * sizeof(u64))

struct inet_connection_sock {
	struct inet_sock icsk_inet;
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	struct inet_bind2_bucket *icsk_bind2_hash;
	unsigned long icsk_timeout;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	u32 icsk_rto_min;
	u32 icsk_delack_max;
	u32 icsk_pmtu_cookie;
	const struct tcp_congestion_ops *icsk_ca_ops;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	const struct tcp_ulp_ops *icsk_ulp_ops;
	void __rcu *icsk_ulp_data;
	void (*icsk_clean_acked)(struct sock *sk, u32 acked_seq);
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 5, icsk_ca_initialized : 1, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_syn_retries;
	u8 icsk_probes_out;
	u16 icsk_ext_hdr_len;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 retry;
		u8 dst_quick_ack;
		u32 ato;
		u32 lrcv_flowlabel : 20, /* the last IPv6 flow label received */
			unused : 12;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int search_high;
		int search_low;
		u32 probe_size : 31, enabled : 1;
		u32 probe_timestamp;
	} icsk_mtup;
	u32 icsk_probes_tstamp;
	u32 icsk_user_timeout;
	u64 icsk_ca_priv[ICSK_CA_PRIV_SIZE / sizeof(u64)];
};

/* An IPv4 or IPv6 request socket: the 4-tuple lives in the common part,
 * so the established hash finds it like a full socket. */
struct inet_request_sock {
	struct request_sock req;
#define ir_loc_addr req.__req_common.skc_rcv_saddr
#define ir_rmt_addr req.__req_common.skc_daddr
#define ir_num req.__req_common.skc_num
#define ir_rmt_port req.__req_common.skc_dport
#define ir_iif req.__req_common.skc_bound_dev_if
#define ir_cookie req.__req_common.skc_cookie
#define ireq_net req.__req_common.skc_net
#define ireq_state req.__req_common.skc_state
#define ireq_family req.__req_common.skc_family
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1, smc_ok : 1;
	u32 ir_mark;
	union {
		struct ip_options_rcu __rcu *ireq_opt;
		struct {
			void *ipv6_opt;
			struct sk_buff *pktopts;
		};
	};
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *sk)
{
	return (struct inet_request_sock *)sk;
}

static inline struct sock *req_to_sk(struct request_sock *req) { return (struct sock *)req; }

static inline int reqsk_queue_len(const struct request_sock_queue *queue) { return atomic_read(&queue->qlen); }
static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
	return atomic_read(&queue->young);
}
static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
	return READ_ONCE(queue->rskq_accept_head) == nullptr;
}

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

/* sk_reuse values: none, may share (address reuse), skips every
 * conflict test. */
#ifndef SK_CAN_REUSE
#define SK_NO_REUSE 0
#define SK_CAN_REUSE 1
#define SK_FORCE_REUSE 2
#endif

/* Ports the namespace keeps out of automatic choice. */
static inline bool inet_is_local_reserved_port(const struct net *net, unsigned short port)
{
	const unsigned long *map = READ_ONCE(net->ipv4.sysctl_local_reserved_ports);

	return map && test_bit(port, map);
}

/* The VRF a socket's bindings belong to: its bound device's master,
 * unless the namespace lets VRF slaves match unbound sockets. */
int inet_sk_bound_l3mdev(const struct sock *sk);

/* Sets up the locks of the accept queue and of the fast-open queue, for a
 * connection socket made by a family's create operation or by a clone. */
void inet_init_csk_locks(struct sock *sk);

extern "C" {

/* The allowed range of automatically chosen local ports: the namespace's,
 * narrowed by the socket's own bounds that lie inside it; true when the
 * socket has a range of its own. */
bool inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high);
/* Whether two sockets' bound receive addresses are the same binding; with
 * match_wildcard an unbound (any) address matches every address. */
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
/* The IPv6 form: 16-byte addresses with their IPv4 words for the mapped
 * case, whether each side is IPv6-only and may match as a wildcard. */
bool ipv6_rcv_saddr_equal(const u8 *sk1_rcv_saddr6, const u8 *sk2_rcv_saddr6, __be32 sk1_rcv_saddr,
			  __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only, bool match_sk1_wildcard,
			  bool match_sk2_wildcard);
/* Whether the socket is bound to the any address of its family. */
bool inet_rcv_saddr_any(const struct sock *sk);

/* The get_port operation of the connection transports: 0 with the socket
 * bound to its buckets, or -EADDRINUSE; port 0 chooses a free port. */
int inet_csk_get_port(struct sock *sk, unsigned short snum);
/* Records a new owner of the port in its bucket's fast-reuse summary. */
void inet_csk_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk);
/* Whether the socket would conflict with the port's owners; tb2 is the
 * socket's own address bucket (NULL when there is none). */
bool inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb,
			    const struct inet_bind2_bucket *tb2, bool relax, bool reuseport_ok);
/* Whether a wildcard binding of the port conflicts with the socket. */
bool inet_bhash2_addr_any_conflict(const struct sock *sk, int port, int l3mdev, bool relax, bool reuseport_ok);

/* Makes a bound or unbound socket a listener: request queue, port (0
 * chooses one) and the listener hash; on failure it is closed again. */
int inet_csk_listen_start(struct sock *sk);

/* Stops a listener: its waiting children go to another member of its
 * port-reuse group or are disconnected and destroyed. */
void inet_csk_listen_stop(struct sock *sk);

/* A request socket for the listener, with a listener reference when
 * attach_listener; NULL without memory or once the listener is going. */
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
				      bool attach_listener);
/* A copy of the request for another listener, whose reference it takes
 * (and gives back on failure). */
struct request_sock *inet_reqsk_clone(struct request_sock *req, struct sock *sk);
/* Puts the request in the established hash with its SYN-ACK timer
 * armed and counts it; false for a duplicate 4-tuple. */
bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
/* Re-sends the SYN-ACK of the request. */
int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req);
/* Takes the request out of the hash, its timer and its listener's
 * counts; true when it was still hashed. */
bool __inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, bool from_timer);
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req);
/* Appends the request with its child to the accept queue; NULL (the
 * child destroyed) once the listener stopped listening. */
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
/* Hands a child that replaced its request in the established hash over
 * to the accept queue; NULL, with the child's lock and reference
 * dropped, when it cannot be queued. */
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req,
					 bool own_req);
/* The accept operation of the connection transports. */
struct sock *inet_csk_accept(struct sock *sk, struct proto_accept_arg *arg);

/* Destroys a connection socket that no table and no user holds. */
void inet_csk_destroy_sock(struct sock *sk);
/* Marks a socket dead and orphaned, ready for destruction. */
void inet_csk_prepare_for_destroy_sock(struct sock *sk);
/* Abandons a child just made by inet_csk_clone_lock: its lock and the
 * copy's extra reference go, and it no longer claims a port. */
void inet_csk_prepare_forced_close(struct sock *sk);

/* A child of the listener for the request: locked, in TCP_SYN_RECV, on
 * the listener's port but not yet bound to its buckets. */
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority);

/* A connection socket's retransmission, delayed-acknowledgement and
 * keepalive timers; stopping one drops the reference it held. */
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *t),
			       void (*delack_handler)(struct timer_list *t),
			       void (*keepalive_handler)(struct timer_list *t));
void inet_csk_clear_xmit_timers(struct sock *sk);

/* What the transmit timer is armed for (icsk_pending). */
#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_LOSS_PROBE 5
#define ICSK_TIME_REO_TIMEOUT 6
#define ICSK_TIME_DACK 2

/* Arms the transmit timer for that kind, or the delayed-ACK timer, at
 * most max_when from now. */
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					     const unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (when > max_when)
		when = max_when;
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_LOSS_PROBE ||
	    what == ICSK_TIME_REO_TIMEOUT) {
		icsk->icsk_pending = (u8)what;
		icsk->icsk_timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
	} else if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

/* Forgets a pending transmit event or delayed ACK; the timer itself runs
 * out idle. */
static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (what == ICSK_TIME_DACK) {
		icsk->icsk_ack.pending = 0;
		icsk->icsk_ack.retry = 0;
	} else
		icsk->icsk_pending = 0;
}
/* As inet_csk_clear_xmit_timers, waiting for running handlers; called
 * without the socket lock. */
void inet_csk_clear_xmit_timers_sync(struct sock *sk);
void inet_csk_delete_keepalive_timer(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);

/* The route of the reply to a request (its flow into fl4), and of the
 * child made for it (its flow into the child's cork); NULL, counted,
 * without one. */
struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
					    const struct request_sock *req);
/* Tells the socket's route of a smaller path MTU; the route then in use
 * (re-made when the update replaced it), or NULL. */
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
/* The peer of an IPv4 connection socket as a socket address. */
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);

}
