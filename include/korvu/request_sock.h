/* Request sockets: the mini-sockets a listener keeps for connections
 * being set up, and the listener's queues of them. */
#pragma once

#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>

struct request_sock;

/* The headers of a SYN a listener was asked to keep: the three lengths,
 * then the bytes (link-layer header only when asked for too). */
struct saved_syn {
	u32 mac_hdrlen;
	u32 network_hdrlen;
	u32 tcp_hdrlen;
	u8 data[];
};

struct request_sock_ops {
	int family;
	unsigned int obj_size;
	struct kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(const struct sock *sk, struct request_sock *req);
	void (*send_ack)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(const struct sock *sk, struct sk_buff *skb, int reason);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(const struct request_sock *req);
};

struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	char *twsk_slab_name;
	unsigned int twsk_obj_size;
	void (*twsk_destructor)(struct sock *sk);
};

struct request_sock {
	struct sock_common __req_common;
#define rsk_refcnt __req_common.skc_refcnt
#define rsk_listener __req_common.skc_listener
	struct request_sock *dl_next;
	u16 mss;
	u8 num_retrans;
	u8 syncookie : 1;
	u8 num_timeout : 7;
	u32 ts_recent;
	struct timer_list rsk_timer;
	const struct request_sock_ops *rsk_ops;
	struct sock *sk;
	struct saved_syn *saved_syn;
	u32 secid;
	u32 peer_secid;
	u32 timeout;
};

static inline struct request_sock *inet_reqsk(const struct sock *sk) { return (struct request_sock *)sk; }

struct fastopen_queue {
	struct request_sock *rskq_rst_head;
	struct request_sock *rskq_rst_tail;
	spinlock_t lock;
	int qlen;
	int max_qlen;
	void *ctx;
};

struct request_sock_queue {
	spinlock_t rskq_lock;
	u8 rskq_defer_accept;
	u32 synflood_warned;
	atomic_t qlen;
	atomic_t young;
	struct request_sock *rskq_accept_head;
	struct request_sock *rskq_accept_tail;
	struct fastopen_queue fastopenq;
};

extern "C" {
void reqsk_queue_alloc(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
/* A request's last reference: its destructor, its listener, its saved SYN
 * and its record. */
void reqsk_free(struct request_sock *req);

/* TCP's parts of a fast-open request: the listener's request queue, the
 * child's pointer to its request, and the request's mark of a
 * listener-side fast-open request. */
struct request_sock_queue *reqsk_listener_queue(struct sock *listener);
void tcp_clear_fastopen_rsk(struct sock *child);
void tcp_rsk_clear_tfo_listener(struct request_sock *req);
}

static inline void reqsk_put(struct request_sock *req)
{
	if (refcount_dec_and_test(&req->rsk_refcnt))
		reqsk_free(req);
}
