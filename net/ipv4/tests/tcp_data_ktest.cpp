// In-kernel tests of data reception on real sockets of a TCP test
// transport, with the socket layer's memory accounting and locking:
// segments delivered in softirq context out of order and in order, read
// back with an actor, the queue-size ioctls and the peer's FIN; segments
// parked on the backlog while a task owns the socket, merged there and
// replayed in order on release; a FIN in FIN-WAIT-2 leaving a time-wait
// socket in the connection's place.
#include "tcp_sock_fixture.h"
#include "tcp_test_segment.h"
#include <korvu/bottom_half.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <uapi/korvu/socket.h>

namespace tcp_data_ktest {

using namespace tcp_sock_fixture;

namespace {

constexpr u32 IRS = 0xfffffc00U; // the peer's stream wraps early

u8 stream_byte(u32 s) { return tcp_test_stream_byte(s); }

/* A segment of the peer's stream at seq, with room behind it so that the
 * next one can merge. */
struct sk_buff *segment(u32 seq, u32 len, u8 flags = TCPHDR_ACK)
{
	struct sk_buff *skb =
		tcp_test_segment(alloc_skb(64 + sizeof(struct tcphdr) + len + 2048, GFP_KERNEL), 64, seq, len, flags);
	if (skb) {
		tcp_hdr(skb)->window = htons(1000);
		TCP_SKB_CB(skb)->ack_seq = 5000;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return skb;
}

/* The receive side of a connection that expects IRS next. */
void expect_from(struct sock *sk, u32 irs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = irs;
	tp->rcv_wnd = 65535;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	tp->rx_opt.sack_ok = 1;
	tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
	inet_csk(sk)->icsk_ack.rcv_mss = 536;
	/* What the handshake would have set: the advertised MSS bounds the
	 * receive-MSS estimate. */
	tp->advmss = 1460;
}

/* As the receive softirq does it, the socket not owned by a task. */
void deliver(struct ktest *t, struct sock *sk, struct sk_buff *skb)
{
	KTEST_ASSERT(t, skb);
	local_bh_disable();
	bh_lock_sock(sk);
	tcp_data_queue(sk, skb);
	bh_unlock_sock(sk);
	local_bh_enable();
}

struct reader {
	u32 from;
	u32 got;
	bool good;
};

int check_actor(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	auto *r = (reader *)desc->arg.data;
	for (size_t i = 0; i < len; i++) {
		u8 b;
		if (skb_copy_bits(skb, (int)(offset + i), &b, 1) || b != stream_byte(r->from + r->got + (u32)i))
			r->good = false;
	}
	r->got += (u32)len;
	return (int)len;
}

/* Reads everything with the socket owned; the bytes read. */
int read_all(struct sock *sk, reader *r)
{
	read_descriptor_t desc = {};
	desc.count = 1 << 20;
	desc.arg.data = r;
	lock_sock(sk);
	int n = tcp_read_sock(sk, &desc, check_actor);
	release_sock(sk);
	return n;
}

int replay(struct sock *sk, struct sk_buff *skb)
{
	tcp_data_queue(sk, skb);
	return 0;
}

} // namespace

KTEST(tcp_data, out_of_order_then_in_order_then_fin)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 23001, 24001, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	expect_from(sk, IRS);

	deliver(t, sk, segment(IRS + 2000, 1000));
	deliver(t, sk, segment(IRS + 1000, 1000));
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, IRS);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.num_sacks, 1);
	KTEST_EXPECT_EQ(t, tp->selective_acks[0].start_seq, IRS + 1000);
	KTEST_EXPECT_EQ(t, tp->selective_acks[0].end_seq, IRS + 3000);
	deliver(t, sk, segment(IRS, 1000));
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, IRS + 3000);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&tp->out_of_order_queue));
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.num_sacks, 0);
	KTEST_EXPECT(t, inet_csk(sk)->icsk_ack.pending & ICSK_ACK_NOW);
	KTEST_EXPECT(t, sk->sk_forward_alloc >= 0);

	int v = -1;
	KTEST_EXPECT_EQ(t, tcp_ioctl(sk, SIOCINQ, &v), 0);
	KTEST_EXPECT_EQ(t, v, 3000);
	reader r = {IRS, 0, true};
	KTEST_EXPECT_EQ(t, read_all(sk, &r), 3000);
	KTEST_EXPECT(t, r.good);
	KTEST_EXPECT_EQ(t, tp->copied_seq, IRS + 3000);
	KTEST_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);

	/* The peer's FIN: nothing to read, yet the reader is sent on. */
	deliver(t, sk, segment(IRS + 3000, 0, TCPHDR_ACK | TCPHDR_FIN));
	KTEST_EXPECT_EQ(t, (int)sk->sk_state, (int)TCP_CLOSE_WAIT);
	KTEST_EXPECT(t, sock_flag(sk, SOCK_DONE));
	KTEST_EXPECT_EQ(t, tcp_ioctl(sk, SIOCINQ, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, tcp_inq_hint(sk), 1);
	reader end = {IRS + 3000, 0, true};
	KTEST_EXPECT_EQ(t, read_all(sk, &end), 0);
	KTEST_EXPECT_EQ(t, tp->copied_seq, IRS + 3001);
	release_closed(sock);
}

/* Segments that find the socket owned wait on the backlog, merged while
 * in sequence, and are processed in order when the owner releases it. */
KTEST(tcp_data, backlog_while_owned)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 23002, 24002, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	expect_from(sk, IRS);
	sk->sk_backlog_rcv = replay;

	const unsigned long merged = net_mib(f.net, KORVU_MIB_TCPBACKLOGCOALESCE);
	lock_sock(sk);
	for (u32 i = 0; i < 3; i++) {
		struct sk_buff *skb = segment(IRS + i * 500, 500);
		KTEST_ASSERT(t, skb);
		enum skb_drop_reason reason = SKB_NOT_DROPPED_YET;
		local_bh_disable();
		bh_lock_sock(sk);
		KTEST_EXPECT(t, sock_owned_by_user(sk));
		if (tcp_add_backlog(sk, skb, &reason)) {
			ktest_fail(t, __FILE__, __LINE__, "backlog refused a segment");
			kfree_skb_reason(skb, reason);
		} else {
			bh_unlock_sock(sk);
		}
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, net_mib(f.net, KORVU_MIB_TCPBACKLOGCOALESCE) - merged, 2ul);
	KTEST_EXPECT(t, sk->sk_backlog.head && sk->sk_backlog.head == sk->sk_backlog.tail);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, IRS);
	release_sock(sk);

	KTEST_EXPECT_EQ(t, tp->rcv_nxt, IRS + 1500);
	KTEST_EXPECT_EQ(t, sk->sk_backlog.len, 0);
	reader r = {IRS, 0, true};
	KTEST_EXPECT_EQ(t, read_all(sk, &r), 1500);
	KTEST_EXPECT(t, r.good);
	release_closed(sock);
}

/* Both sides closed: the peer's FIN in FIN-WAIT-2 hands the connection
 * to a time-wait socket. */
KTEST(tcp_data, fin_in_fin_wait2)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const u16 port = 23003, rport = 24003;
	struct socket *sock = connected(t, f.net, port, rport, TCP_FIN_WAIT2);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	expect_from(sk, IRS);
	deliver(t, sk, segment(IRS, 100, TCPHDR_ACK | TCPHDR_FIN));
	KTEST_EXPECT_EQ(t, (int)sk->sk_state, (int)TCP_CLOSE);
	KTEST_EXPECT(t, sk_unhashed(sk));

	rcu_read_lock();
	struct sock *tw = __inet_lookup_established(f.net, &tcp_hashinfo, PEER, htons(rport), LOCAL, port, 0, 0);
	rcu_read_unlock();
	KTEST_EXPECT(t, tw);
	if (tw) {
		KTEST_EXPECT_EQ(t, (int)tw->sk_state, (int)TCP_TIME_WAIT);
		KTEST_EXPECT_EQ(t, (int)inet_twsk(tw)->tw_substate, (int)TCP_TIME_WAIT);
		inet_twsk_deschedule_put(inet_twsk(tw));
	}
	sock_release(sock);
}

} // namespace tcp_data_ktest
