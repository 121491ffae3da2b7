/* Fast open: the key sets cookies are made from, a listener's answer to a
 * fast-open SYN (a cookie, or a child established at once with the SYN's
 * data queued), the client's choice to send data in its SYN, and the
 * pause of active fast open after signs that a middle-box drops such
 * connections.
 *
 * A key set (a namespace's, or a listener's, which wins) is replaced whole
 * by an atomic exchange and read under RCU; the old one is zeroed and
 * freed after a grace period. Keys are never printed. The black-hole
 * stamp is written before the count, with a full barrier, and read after
 * it with a read barrier.
 */
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/dst.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/request_sock.h>
#include <korvu/spinlock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/siphash.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/unaligned.h>
#include <crypto/utils.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* The listener's own key set, else the namespace's. Caller holds RCU. */
struct tcp_fastopen_context *fastopen_ctx(const struct net *net, const struct inet_connection_sock *icsk)
{
	struct tcp_fastopen_context *ctx = nullptr;

	if (icsk)
		ctx = (struct tcp_fastopen_context *)rcu_dereference(icsk->icsk_accept_queue.fastopenq.ctx);
	if (!ctx)
		ctx = rcu_dereference(net->ipv4.tcp_fastopen_ctx);
	return ctx;
}

void retire_ctx(struct tcp_fastopen_context *ctx)
{
	if (ctx)
		call_rcu(&ctx->rcu, tcp_fastopen_ctx_free);
}

bool cookie_match(const struct tcp_fastopen_cookie *a, const struct tcp_fastopen_cookie *b)
{
	return a->len == TCP_FASTOPEN_COOKIE_SIZE && b->len == a->len &&
	       !memcmp(a->val, b->val, TCP_FASTOPEN_COOKIE_SIZE);
}

/* Fast open without a cookie: the namespace's flag, the socket's option
 * or the route's metric. */
bool fastopen_no_cookie(const struct sock *sk, const struct dst_entry *dst, int flag)
{
	return (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & flag) || tcp_sk(sk)->fastopen_no_cookie ||
	       (dst && dst_metric(dst, RTAX_FASTOPEN_NO_COOKIE));
}

/* Room on the listener's fast-open queue: none when it is disabled, or
 * full with its oldest reset request not yet expired; an expired one
 * makes room. */
bool fastopen_queue_check(struct sock *sk)
{
	struct fastopen_queue *fastopenq = &inet_csk(sk)->icsk_accept_queue.fastopenq;
	int max_qlen = READ_ONCE(fastopenq->max_qlen);

	if (max_qlen == 0)
		return false;
	if (fastopenq->qlen < max_qlen)
		return true;

	struct request_sock *req;
	{
		Guard<spinlock_t, Bh> guard(&fastopenq->lock);
		req = fastopenq->rskq_rst_head;
		if (!req || time_after(req->rsk_timer.expires, jiffies)) {
			__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPFASTOPENLISTENOVERFLOW);
			return false;
		}
		fastopenq->rskq_rst_head = req->dl_next;
		fastopenq->qlen--;
	}
	reqsk_put(req);
	return true;
}

/* The child of a fast-open SYN, established at once with the SYN's data
 * queued; NULL when the listener's family cannot make it. */
struct sock *fastopen_create_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	bool own_req;

	struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
	if (!child)
		return nullptr;

	{
		Guard<spinlock_t, Bh> guard(&queue->fastopenq.lock);
		queue->fastopenq.qlen++;
	}

	struct tcp_sock *tp = tcp_sk(child);
	rcu_assign_pointer(tp->fastopen_rsk, req);
	tcp_rsk(req)->tfo_listener = true;

	/* The SYN's window is never scaled. */
	tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
	tp->max_window = tp->snd_wnd;

	/* Until BPF control groups: no program sets the initial RTO, so the
	 * SYN-ACK is retransmitted on the default one. */
	req->timeout = TCP_TIMEOUT_INIT;
	struct inet_connection_sock *icsk = inet_csk(child);
	icsk->icsk_pending = 1;
	icsk->icsk_timeout = jiffies + req->timeout;
	sk_reset_timer(child, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);

	/* The child and the accept queue each hold the request. */
	refcount_set(&req->rsk_refcnt, 2);

	child->sk_napi_id = skb->napi_id;
	if (skb_rx_queue_recorded(skb))
		WRITE_ONCE(child->sk_rx_queue_mapping, skb_get_rx_queue(skb));

	tcp_init_transfer(child, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, skb);

	tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_fastopen_add_skb(child, skb);
	tcp_rsk(req)->rcv_nxt = tp->rcv_nxt;
	tp->rcv_wup = tp->rcv_nxt;
	return child;
}

/* The cookie of key index over the SYN's addresses, as one SipHash of
 * their bytes. */
bool fastopen_cookie_gen(const struct tcp_fastopen_context *ctx, int index, const void *addrs, size_t len,
			 struct tcp_fastopen_cookie *foc)
{
	if (!ctx || index < 0 || index >= ctx->num)
		return false;
	u64 v = siphash(addrs, len, &ctx->key[index]);
	put_unaligned_le64(v, &foc->val[0]);
	foc->val[1] = 0;
	foc->len = TCP_FASTOPEN_COOKIE_SIZE;
	foc->exp = false;
	return true;
}

/* Which key made orig (1 the primary, 2 the backup), 0 for none; the
 * primary key's cookie lands in valid_foc. */
int fastopen_cookie_gen_check(struct sock *sk, const void *addrs, size_t len, const struct tcp_fastopen_cookie *orig,
			      struct tcp_fastopen_cookie *valid_foc)
{
	int ret = 0;

	rcu_read_lock();
	struct tcp_fastopen_context *ctx = fastopen_ctx(sock_net(sk), inet_csk(sk));
	if (ctx) {
		for (int i = 0; i < ctx->num; i++) {
			struct tcp_fastopen_cookie search = {};
			fastopen_cookie_gen(ctx, i, addrs, len, &search);
			if (i == 0)
				*valid_foc = search;
			if (!ret && cookie_match(&search, orig))
				ret = i + 1;
		}
	}
	rcu_read_unlock();
	return ret;
}

} // namespace

extern "C" {

struct request_sock_queue *reqsk_listener_queue(struct sock *listener)
{
	return &inet_csk(listener)->icsk_accept_queue;
}

void tcp_clear_fastopen_rsk(struct sock *child) { RCU_INIT_POINTER(tcp_sk(child)->fastopen_rsk, nullptr); }

void tcp_rsk_clear_tfo_listener(struct request_sock *req) { tcp_rsk(req)->tfo_listener = false; }

struct sock *tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			      struct tcp_fastopen_cookie *foc, const struct dst_entry *dst)
{
	struct net *net = sock_net(sk);
	const bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
	struct tcp_fastopen_cookie valid_foc = {};
	valid_foc.len = -1;

	if (foc->len == 0)
		NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENCOOKIEREQD);

	const bool ipv6 = skb->protocol == htons(ETH_P_IPV6);
	if (!(READ_ONCE(net->ipv4.sysctl_tcp_fastopen) & TFO_SERVER_ENABLE) || (!syn_data && foc->len < 0) ||
	    (skb->protocol != htons(ETH_P_IP) && !ipv6) || !fastopen_queue_check(sk)) {
		foc->len = -1;
		return nullptr;
	}

	/* The cookie covers the SYN's source and destination addresses:
	 * 8 bytes of IPv4, or 32 of IPv6. */
	u8 addrs[32];
	size_t addrs_len;
	if (ipv6) {
		memcpy(addrs, &ipv6_hdr(skb)->saddr, 16);
		memcpy(addrs + 16, &ipv6_hdr(skb)->daddr, 16);
		addrs_len = 32;
	} else {
		memcpy(addrs, &ip_hdr(skb)->saddr, 4);
		memcpy(addrs + 4, &ip_hdr(skb)->daddr, 4);
		addrs_len = 8;
	}
	int valid = 0;
	if (fastopen_no_cookie(sk, dst, TFO_SERVER_COOKIE_NOT_REQD)) {
		valid = 1;
	} else if (foc->len == 0) {
		/* A cookie request: the SYN-ACK carries one, no child yet. */
		fastopen_cookie_gen_check(sk, addrs, addrs_len, foc, &valid_foc);
	} else if (foc->len > 0) {
		valid = fastopen_cookie_gen_check(sk, addrs, addrs_len, foc, &valid_foc);
		if (!valid)
			NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENPASSIVEFAIL);
	}

	if (valid) {
		struct sock *child = fastopen_create_child(sk, skb, req);
		if (child) {
			if (valid == 2) {
				/* Valid under the backup key: hand out the
				 * primary's. */
				valid_foc.exp = foc->exp;
				*foc = valid_foc;
				NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENPASSIVEALTKEY);
			} else {
				foc->len = -1;
			}
			NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENPASSIVE);
			return child;
		}
		NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENPASSIVEFAIL);
	}
	valid_foc.exp = foc->exp;
	*foc = valid_foc;
	return nullptr;
}

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
	struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);

	kfree_sensitive(ctx);
}

int tcp_fastopen_reset_cipher(struct net *net, struct sock *sk, void *primary_key, void *backup_key)
{
	auto *ctx = (struct tcp_fastopen_context *)kmalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;

	const u8 *p = (const u8 *)primary_key;
	ctx->key[0].key[0] = get_unaligned_le64(p);
	ctx->key[0].key[1] = get_unaligned_le64(p + 8);
	if (backup_key) {
		const u8 *b = (const u8 *)backup_key;
		ctx->key[1].key[0] = get_unaligned_le64(b);
		ctx->key[1].key[1] = get_unaligned_le64(b + 8);
		ctx->num = 2;
	} else {
		ctx->key[1] = {};
		ctx->num = 1;
	}

	struct tcp_fastopen_context *octx;
	if (sk)
		octx = (struct tcp_fastopen_context *)xchg(&inet_csk(sk)->icsk_accept_queue.fastopenq.ctx, (void *)ctx);
	else
		octx = xchg(&net->ipv4.tcp_fastopen_ctx, ctx);
	retire_ctx(octx);
	return 0;
}

void tcp_fastopen_init_key_once(struct net *net)
{
	rcu_read_lock();
	bool have = rcu_dereference(net->ipv4.tcp_fastopen_ctx) != nullptr;
	rcu_read_unlock();
	if (have)
		return;

	/* Two first users may both install a key; the later one stays. */
	u8 key[TCP_FASTOPEN_KEY_LENGTH];
	get_random_bytes(key, sizeof(key));
	tcp_fastopen_reset_cipher(net, nullptr, key, nullptr);
	memzero_explicit(key, sizeof(key));
}

int tcp_fastopen_get_cipher(struct net *net, struct inet_connection_sock *icsk, u64 *key)
{
	int n = 0;

	rcu_read_lock();
	struct tcp_fastopen_context *ctx = fastopen_ctx(net, icsk);
	if (ctx) {
		n = ctx->num;
		for (int i = 0; i < n; i++) {
			put_unaligned_le64(ctx->key[i].key[0], &key[i * 2]);
			put_unaligned_le64(ctx->key[i].key[1], &key[i * 2 + 1]);
		}
	}
	rcu_read_unlock();
	return n;
}

void tcp_fastopen_destroy_cipher(struct sock *sk)
{
	retire_ctx((struct tcp_fastopen_context *)xchg(&inet_csk(sk)->icsk_accept_queue.fastopenq.ctx, (void *)nullptr));
}

void tcp_fastopen_ctx_destroy(struct net *net)
{
	retire_ctx(xchg(&net->ipv4.tcp_fastopen_ctx, (struct tcp_fastopen_context *)nullptr));
}

void tcp_fastopen_add_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
		return;

	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	skb_dst_drop(skb);
	/* Until IPsec: a received buffer carries no security path to drop. */

	u32 segs = max(1U, (u32)skb_shinfo(skb)->gso_segs);
	tp->segs_in = segs;
	unsigned int hdrlen = tcp_hdr(skb)->doff * 4;
	if (skb->len > hdrlen)
		tp->data_segs_in += segs;

	__skb_pull(skb, hdrlen);
	sk_forced_mem_schedule(sk, (int)skb->truesize);
	skb_set_owner_r(skb, sk);

	/* The data starts after the SYN. */
	TCP_SKB_CB(skb)->seq++;
	TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_SYN;
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	tp->syn_data_acked = 1;
	tp->bytes_received = skb->len;

	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		tcp_fin(sk);
}

bool tcp_fastopen_cookie_check(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie)
{
	tcp_fastopen_cache_get(sk, mss, cookie);

	if (tcp_fastopen_active_should_disable(sk)) {
		cookie->len = -1;
		return false;
	}

	rcu_read_lock();
	bool no_cookie = fastopen_no_cookie(sk, rcu_dereference(sk->sk_dst_cache), TFO_CLIENT_NO_COOKIE);
	rcu_read_unlock();
	if (no_cookie) {
		cookie->len = -1;
		return true;
	}
	if (cookie->len > 0)
		return true;
	tcp_sk(sk)->fastopen_client_fail = TFO_COOKIE_UNAVAILABLE;
	return false;
}

bool tcp_fastopen_defer_connect(struct sock *sk, int *err)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->fastopen_connect || tp->fastopen_req)
		return false;

	struct tcp_fastopen_cookie cookie = {};
	cookie.len = 0;
	u16 mss;
	if (tcp_fastopen_cookie_check(sk, &mss, &cookie)) {
		inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
		return true;
	}

	/* Without a cookie the SYN asks for one. */
	auto *req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), sk->sk_allocation);
	if (req)
		req->cookie = cookie;
	else
		*err = -ENOBUFS;
	tp->fastopen_req = req;
	return false;
}

void tcp_fastopen_active_disable(struct sock *sk)
{
	struct net *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout))
		return;
	WRITE_ONCE(net->ipv4.tfo_active_disable_stamp, jiffies);
	smp_mb();
	atomic_inc(&net->ipv4.tfo_active_disable_times);
	NET_INC_STATS(net, KORVU_MIB_TCPFASTOPENBLACKHOLE);
}

bool tcp_fastopen_active_should_disable(struct sock *sk)
{
	struct net *net = sock_net(sk);
	unsigned int timeout = READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout);

	if (!timeout)
		return false;
	int times = atomic_read(&net->ipv4.tfo_active_disable_times);
	if (!times)
		return false;
	smp_rmb();

	/* The pause doubles with each detection, up to 64 times the base. */
	int shift = times - 1 < 6 ? times - 1 : 6;
	unsigned long pause = (unsigned long)timeout * (1UL << shift) * HZ;
	if (time_before(jiffies, READ_ONCE(net->ipv4.tfo_active_disable_stamp) + pause))
		return true;

	/* Past the pause: this connection reports whether fast open works
	 * again. */
	tcp_sk(sk)->syn_fastopen_ch = 1;
	return false;
}

void tcp_fastopen_active_disable_ofo_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	if (!tp->syn_fastopen)
		return;

	if (!tp->data_segs_in) {
		/* A lone FIN out of order and no data: the SYN's data was
		 * likely dropped on the way. */
		struct rb_node *p = rb_first(&tp->out_of_order_queue);
		if (p && !rb_next(p)) {
			struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
				tcp_fastopen_active_disable(sk);
		}
		return;
	}
	if (tp->syn_fastopen_ch && atomic_read(&net->ipv4.tfo_active_disable_times)) {
		rcu_read_lock();
		struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
		bool loopback = dst && dst->dev && (dst->dev->flags & IFF_LOOPBACK);
		rcu_read_unlock();
		if (!loopback)
			atomic_set(&net->ipv4.tfo_active_disable_times, 0);
	}
}

bool tcp_fastopen_active_detect_blackhole(struct sock *sk, bool expired)
{
	u32 timeouts = inet_csk(sk)->icsk_retransmits;
	struct tcp_sock *tp = tcp_sk(sk);

	if ((tp->syn_fastopen || tp->syn_data || tp->syn_data_acked) &&
	    (timeouts == 2 || (timeouts < 2 && expired))) {
		tcp_fastopen_active_disable(sk);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPFASTOPENACTIVEFAIL);
		return true;
	}
	return false;
}

} // extern "C"

bool tcp_fastopen_cookie_gen_v4(const struct tcp_fastopen_context *ctx, int index, __be32 saddr, __be32 daddr,
				struct tcp_fastopen_cookie *foc)
{
	const __be32 addrs[2] = {saddr, daddr};

	return fastopen_cookie_gen(ctx, index, addrs, sizeof(addrs), foc);
}

int tcp_fastopen_cookie_gen_check_v4(struct sock *sk, __be32 saddr, __be32 daddr,
				     const struct tcp_fastopen_cookie *orig, struct tcp_fastopen_cookie *valid_foc)
{
	const __be32 addrs[2] = {saddr, daddr};

	return fastopen_cookie_gen_check(sk, addrs, sizeof(addrs), orig, valid_foc);
}
