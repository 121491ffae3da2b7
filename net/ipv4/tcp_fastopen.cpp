/* Fast open outside the server's SYN handling: the key sets cookies are
 * made from, the client's choice to send data in its SYN, queuing a
 * fast-open SYN's data on the child, and the pause of active fast open
 * after signs that a middle-box drops such connections.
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
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/unaligned.h>
#include <crypto/utils.h>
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

} // namespace

extern "C" {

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
	if (!ctx || index < 0 || index >= ctx->num)
		return false;
	u64 v = siphash_2u32(saddr, daddr, &ctx->key[index]);
	put_unaligned_le64(v, &foc->val[0]);
	foc->val[1] = 0;
	foc->len = TCP_FASTOPEN_COOKIE_SIZE;
	foc->exp = false;
	return true;
}

int tcp_fastopen_cookie_gen_check_v4(struct sock *sk, __be32 saddr, __be32 daddr,
				     const struct tcp_fastopen_cookie *orig, struct tcp_fastopen_cookie *valid_foc)
{
	int ret = 0;

	rcu_read_lock();
	struct tcp_fastopen_context *ctx = fastopen_ctx(sock_net(sk), inet_csk(sk));
	if (ctx) {
		for (int i = 0; i < ctx->num; i++) {
			struct tcp_fastopen_cookie search = {};
			tcp_fastopen_cookie_gen_v4(ctx, i, saddr, daddr, &search);
			if (i == 0)
				*valid_foc = search;
			if (!ret && cookie_match(&search, orig))
				ret = i + 1;
		}
	}
	rcu_read_unlock();
	return ret;
}
