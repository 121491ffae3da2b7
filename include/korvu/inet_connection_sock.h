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

extern "C" {

/* The allowed range of automatically chosen local ports: the namespace's,
 * narrowed by the socket's own bounds that lie inside it; true when the
 * socket has a range of its own. */
bool inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high);
/* Whether two sockets' bound receive addresses are the same binding; with
 * match_wildcard an unbound (any) address matches every address. */
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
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

/* Destroys a connection socket that no table and no user holds. */
void inet_csk_destroy_sock(struct sock *sk);

}
