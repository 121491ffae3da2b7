// In-kernel tests of UDP receive on a fresh namespace with loopback up:
// crafted datagrams handed to ip_rcv are checked for length and checksum
// and counted as they must be; a long datagram with a bad checksum is
// caught by the reader, not the producer; the receive buffer admits one
// packet past its limit only while the queue is at or below it; readers
// give memory back in batches; early lookup attaches only a connected
// socket.
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sockios.h>
#include <uapi/korvu/udp.h>
#include <trace/events/udp.h>

#include "lo_net.h"

namespace udp_rcv_ktest {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fixture : ktest_lo_net {
	explicit fixture(struct ktest *t) : ktest_lo_net(t) {}
	// A UDP socket of the namespace bound to addr:port (port 0: any).
	struct socket *bound(struct ktest *t, __be32 addr, u16 port)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			return nullptr;
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = addr;
		a.sin_port = htons(port);
		err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
		KTEST_EXPECT_EQ(t, err, 0);
		return sock;
	}
	unsigned long udpstat(int field) { return snmp_fold_field(net->mib.udp_statistics, field); }
};

u16 port_of(struct socket *sock) { return ntohs(inet_sk(sock->sk)->inet_sport); }

unsigned int queued(struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) + skb_queue_len(&udp_sk(sk)->reader_queue);
}

// A datagram as it arrives on loopback: IPv4 header, UDP header with the
// given length field and checksum, payload and trailing bytes.
struct datagram {
	__be32 saddr = ip(127, 0, 0, 1);
	__be32 daddr = ip(127, 0, 0, 1);
	u16 sport = 9;
	u16 dport;
	unsigned int payload = 12;
	int ulen_delta = 0;  // added to the true length in the header
	unsigned int pad = 0; // bytes past the UDP length
	enum { GOOD, ZERO, BAD } csum = GOOD;
};

struct sk_buff *make_datagram(struct fixture *f, const datagram &d)
{
	unsigned int ulen = sizeof(struct udphdr) + d.payload;
	unsigned int total = sizeof(struct iphdr) + ulen + d.pad;
	struct sk_buff *skb = alloc_skb(64 + total, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	struct iphdr *iph = ktest_put_iphdr(skb, IPPROTO_UDP, d.saddr, d.daddr, total - sizeof(struct iphdr));
	iph->check = ip_fast_csum((const u8 *)iph, 5);
	struct udphdr *uh = (struct udphdr *)skb_put(skb, ulen + d.pad);
	uh->source = htons(d.sport);
	uh->dest = htons(d.dport);
	uh->len = htons(ulen + d.ulen_delta);
	uh->check = 0;
	u8 *data = (u8 *)(uh + 1);
	for (unsigned int i = 0; i < d.payload + d.pad; i++)
		data[i] = (u8)(i * 7 + 1);
	if (d.csum != datagram::ZERO) {
		__wsum sum = csum_partial(uh, ulen, 0);
		uh->check = csum_tcpudp_magic(d.saddr, d.daddr, ulen, IPPROTO_UDP, sum);
		if (!uh->check)
			uh->check = 0xffff;
		if (d.csum == datagram::BAD)
			uh->check ^= 0x0100;
	}
	// What loopback hands on keeps the sender's route: addresses of
	// 127.0.0.0/8 are never routed on input.
	struct flowi4 fl4 = {};
	fl4.daddr = d.daddr;
	fl4.saddr = d.saddr;
	struct rtable *rt = ip_route_output_key(f->net, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = f->lo;
	skb->skb_iif = f->lo->ifindex;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

void receive(struct fixture *f, struct sk_buff *skb) { f->ip_receive(skb); }

// Reads one datagram without waiting: its length, or the error.
int read_one(struct socket *sock, void *buf, size_t len, int flags = 0)
{
	struct msghdr msg = {};
	struct kvec iov = {buf, len};
	return kernel_recvmsg(sock, &msg, &iov, 1, len, flags | MSG_DONTWAIT);
}

} // namespace

KTEST(udp_rcv, length_and_checksum_decide_delivery_and_counters)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, sock != nullptr);
	u16 port = port_of(sock);
	// A port nobody has: the socket's own port plus one is free in a
	// fresh namespace.
	u16 free_port = port + 1;

	struct rcv_case {
		const char *what;
		datagram d;
		bool to_socket;
		int queued;	   // datagrams added to the socket
		int payload;	   // payload length read back
		unsigned long inerrors, csumerrors, noports, ignoredmulti;
	};
	auto dg = [](auto edit) {
		datagram d;
		edit(d);
		return d;
	};
	const rcv_case cases[] = {
		{"good", dg([](datagram &) {}), true, 1, 12, 0, 0, 0, 0},
		{"checksum field 0: none computed", dg([](datagram &d) { d.csum = datagram::ZERO; }), true, 1, 12, 0, 0, 0,
		 0},
		{"bad checksum", dg([](datagram &d) { d.csum = datagram::BAD; }), true, 0, 0, 1, 1, 0, 0},
		{"length past the packet", dg([](datagram &d) { d.ulen_delta = 1; }), true, 0, 0, 1, 0, 0, 0},
		{"length below the header", dg([](datagram &d) { d.ulen_delta = -(int)d.payload - 1; }), true, 0, 0, 1, 0,
		 0, 0},
		{"bytes past the length are trimmed", dg([](datagram &d) { d.pad = 5; }), true, 1, 12, 0, 0, 0, 0},
		{"zero-length payload", dg([](datagram &d) { d.payload = 0; }), true, 1, 0, 0, 0, 0, 0},
		{"no socket on the port", dg([](datagram &) {}), false, 0, 0, 0, 0, 1, 0},
		{"no socket and a bad checksum: no port error", dg([](datagram &d) { d.csum = datagram::BAD; }), false, 0,
		 0, 1, 1, 0, 0},
		{"broadcast nobody hears", dg([](datagram &d) { d.daddr = ip(127, 255, 255, 255); }), false, 0, 0, 0, 0,
		 0, 1},
	};
	for (const auto &c : cases) {
		datagram d = c.d;
		d.dport = c.to_socket ? port : free_port;
		struct sk_buff *skb = make_datagram(&f, d);
		KTEST_ASSERT(t, skb != nullptr);
		unsigned long inerr = f.udpstat(UDP_MIB_INERRORS), csum = f.udpstat(UDP_MIB_CSUMERRORS);
		unsigned long noports = f.udpstat(UDP_MIB_NOPORTS), ignored = f.udpstat(UDP_MIB_IGNOREDMULTI);
		unsigned int before = queued(sock->sk);
		int failures = t->failures;

		receive(&f, skb);

		KTEST_EXPECT_EQ(t, (int)(queued(sock->sk) - before), c.queued);
		KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_INERRORS) - inerr, c.inerrors);
		KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_CSUMERRORS) - csum, c.csumerrors);
		KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_NOPORTS) - noports, c.noports);
		KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_IGNOREDMULTI) - ignored, c.ignoredmulti);
		if (c.queued) {
			u8 buf[64];
			KTEST_EXPECT_EQ(t, read_one(sock, buf, sizeof(buf)), c.payload);
			if (c.payload)
				KTEST_EXPECT_EQ(t, buf[c.payload - 1], (u8)((c.payload - 1) * 7 + 1));
		}
		if (t->failures > failures)
			pr_err("udp_rcv: case: %s\n", c.what);
	}
	sock_release(sock);
}

// A datagram longer than 76 bytes is checksummed only when read: a bad
// one stays queued until then, is skipped and counted by the reader, and
// a queue of nothing else reads as empty to the length ioctl.
KTEST(udp_rcv, reader_drops_long_datagrams_with_bad_checksums)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	datagram bad;
	bad.dport = port_of(sock);
	bad.payload = 200;
	bad.csum = datagram::BAD;
	datagram good = bad;
	good.csum = datagram::GOOD;
	good.payload = 100;

	unsigned long csum = f.udpstat(UDP_MIB_CSUMERRORS), inerr = f.udpstat(UDP_MIB_INERRORS);
	receive(&f, make_datagram(&f, bad));
	KTEST_EXPECT_EQ(t, queued(sk), 1u);
	KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_CSUMERRORS), csum);

	// Only bad datagrams: nothing to read.
	int inq = -1;
	KTEST_EXPECT_EQ(t, udp_ioctl(sk, SIOCINQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 0);
	KTEST_EXPECT_EQ(t, queued(sk), 0u);
	KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_CSUMERRORS) - csum, 1ul);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);

	// A bad one ahead of a good one: the read skips to the good one.
	receive(&f, make_datagram(&f, bad));
	receive(&f, make_datagram(&f, good));
	KTEST_EXPECT_EQ(t, queued(sk), 2u);
	u8 buf[256];
	KTEST_EXPECT_EQ(t, read_one(sock, buf, sizeof(buf)), 100);
	KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_CSUMERRORS) - csum, 2ul);
	KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_INERRORS) - inerr, 2ul);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 2);
	KTEST_EXPECT_EQ(t, read_one(sock, buf, sizeof(buf)), -EAGAIN);
	// Everything read or dropped: all receive memory is back.
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
	sock_release(sock);
}

namespace {

struct sk_buff *plain_skb(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (skb)
		memset(skb_put(skb, len), 0x5a, len);
	return skb;
}

} // namespace

// With a 4,096-byte buffer an empty queue still takes a 10,000-byte
// packet; the next is refused while the first is charged, and counted as
// a drop (stamped on later packets for SO_RXQ_OVFL readers).
KTEST(udp_rcv, receive_buffer_admits_one_packet_past_its_limit)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	WRITE_ONCE(sk->sk_rcvbuf, 4096);
	sock_set_flag(sk, SOCK_RXQ_OVFL);

	struct sk_buff *big = plain_skb(10000);
	KTEST_ASSERT(t, big != nullptr);
	unsigned int size = big->truesize;
	KTEST_EXPECT(t, size > 4096u);
	KTEST_EXPECT_EQ(t, __udp_enqueue_schedule_skb(sk, big), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)size);
	KTEST_EXPECT(t, sk->sk_forward_alloc >= 0);

	struct sk_buff *next = plain_skb(100);
	KTEST_ASSERT(t, next != nullptr);
	KTEST_EXPECT_EQ(t, __udp_enqueue_schedule_skb(sk, next), -ENOMEM);
	kfree_skb(next);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)size);
	KTEST_EXPECT_EQ(t, queued(sk), 1u);

	// Read away, the memory is returned and a packet fits again, stamped
	// with the drop so far.
	int off = 0, err = 0;
	struct sk_buff *got = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
	KTEST_EXPECT(t, got == big);
	if (got)
		skb_consume_udp(sk, got, (int)got->len);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
	// At most the one page a reader keeps back.
	KTEST_EXPECT_GE(t, sk->sk_forward_alloc, 0);
	KTEST_EXPECT_LE(t, sk->sk_forward_alloc, (int)PAGE_SIZE);
	next = plain_skb(100);
	KTEST_ASSERT(t, next != nullptr);
	KTEST_EXPECT_EQ(t, __udp_enqueue_schedule_skb(sk, next), 0);
	KTEST_EXPECT_EQ(t, SOCK_SKB_CB(next)->dropcount, 1u);
	sock_release(sock);
}

namespace {

struct queue_failure {
	int calls, rc;
	struct sock *sk;
	struct sk_buff *skb;
};

void record_queue_failure(void *data, int rc, struct sock *sk, struct sk_buff *skb)
{
	auto *seen = (struct queue_failure *)data;
	seen->calls++;
	seen->rc = rc;
	seen->sk = sk;
	seen->skb = skb;
}

} // namespace

// A datagram its socket's full receive buffer refuses is told to the
// "udp_fail_queue_rcv_skb" event with the error, the socket and the
// packet, before it is dropped; a queued one is not.
KTEST(udp_rcv, refused_datagram_fires_the_queue_failure_event)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, sock != nullptr);
	WRITE_ONCE(sock->sk->sk_rcvbuf, 1);
	struct queue_failure seen = {};
	KTEST_ASSERT_EQ(t, tracepoint_probe_register(&__tracepoint_udp_fail_queue_rcv_skb,
						     (void *)record_queue_failure, &seen),
			0);
	datagram d;
	d.dport = port_of(sock);
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = make_datagram(&f, d);
		KTEST_ASSERT(t, skb != nullptr);
		unsigned long rcvbuferrors = f.udpstat(UDP_MIB_RCVBUFERRORS);
		receive(&f, skb);
		// An empty queue takes one datagram past the limit.
		KTEST_EXPECT_EQ(t, seen.calls, i);
		KTEST_EXPECT_EQ(t, f.udpstat(UDP_MIB_RCVBUFERRORS) - rcvbuferrors, (unsigned long)i);
		if (i) {
			KTEST_EXPECT_EQ(t, seen.rc, -ENOMEM);
			KTEST_EXPECT(t, seen.sk == sock->sk);
			KTEST_EXPECT(t, seen.skb == skb);
		}
	}
	tracepoint_probe_unregister(&__tracepoint_udp_fail_queue_rcv_skb, (void *)record_queue_failure, &seen);
	tracepoint_synchronize_unregister();
	sock_release(sock);
}

// A reader gives memory back only once a quarter of the buffer is due or
// the reader queue runs dry, so three small reads return it in one go.
KTEST(udp_rcv, readers_return_memory_in_batches)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	struct udp_sock *up = udp_sk(sk);
	KTEST_EXPECT_EQ(t, up->forward_threshold, sk->sk_rcvbuf >> 2);

	unsigned int sizes[3];
	for (auto &s : sizes) {
		struct sk_buff *skb = plain_skb(64);
		KTEST_ASSERT(t, skb != nullptr);
		s = skb->truesize;
		KTEST_EXPECT_EQ(t, __udp_enqueue_schedule_skb(sk, skb), 0);
	}
	int total = (int)(sizes[0] + sizes[1] + sizes[2]);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), total);

	int deficit = 0;
	for (int i = 0; i < 3; i++) {
		int off = 0, err = 0;
		struct sk_buff *skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
		KTEST_ASSERT(t, skb != nullptr);
		skb_consume_udp(sk, skb, (int)skb->len);
		deficit += (int)sizes[i];
		if (i < 2) {
			// Still charged, owed by the reader.
			KTEST_EXPECT_EQ(t, up->forward_deficit, deficit);
			KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), total);
			KTEST_EXPECT_EQ(t, udp_rqueue_get(sk), total - deficit);
		}
	}
	KTEST_EXPECT_EQ(t, up->forward_deficit, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);

	// A changed receive buffer moves the threshold with it.
	int val = 8192;
	KTEST_EXPECT_EQ(t, sock->ops->setsockopt(sock, SOL_SOCKET, SO_RCVBUF, KERNEL_SOCKPTR(&val), sizeof(val)), 0);
	KTEST_EXPECT_EQ(t, sk->sk_rcvbuf, 2 * val);
	KTEST_EXPECT_EQ(t, up->forward_threshold, sk->sk_rcvbuf >> 2);
	sock_release(sock);
}

// Early lookup lends a socket only to a flow it is connected to.
KTEST(udp_rcv, early_lookup_takes_only_a_connected_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *open_sock = f.bound(t, ip(127, 0, 0, 1), 0);
	struct socket *conn = f.bound(t, ip(127, 0, 0, 1), 0);
	KTEST_ASSERT(t, open_sock && conn);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = ip(127, 0, 0, 1);
	peer.sin_port = htons(9);
	KTEST_EXPECT_EQ(t, kernel_connect(conn, (struct sockaddr *)&peer, sizeof(peer), 0), 0);

	struct demux_case {
		const char *what;
		struct socket *to;
		u16 sport;
		bool attached;
	} cases[] = {
		{"unconnected socket", open_sock, 9, false},
		{"connected socket, its peer", conn, 9, true},
		{"connected socket, another peer port", conn, 10, false},
	};
	for (const auto &c : cases) {
		int failures = t->failures;
		datagram d;
		d.sport = c.sport;
		d.dport = port_of(c.to);
		struct sk_buff *skb = make_datagram(&f, d);
		KTEST_ASSERT(t, skb != nullptr);
		skb_set_transport_header(skb, sizeof(struct iphdr));
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, udp_v4_early_demux(skb), 0);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, skb->sk == c.to->sk, c.attached);
		if (c.attached)
			KTEST_EXPECT(t, skb->destructor == sock_pfree);
		if (t->failures > failures)
			pr_err("udp_rcv: case: %s\n", c.what);
		kfree_skb(skb);
	}
	sock_release(open_sock);
	sock_release(conn);
}

} // namespace udp_rcv_ktest

namespace udp_rcv_ktest {

// The checksum of datagrams whose sums were worked out apart from this
// code: the pseudo-header sum must agree with them, or sender and
// receiver could agree with each other and with nobody else.
KTEST(udp_rcv, pseudo_header_checksum_matches_known_datagrams)
{
	struct known {
		u16 sport, dport;
		unsigned int payload_len;
		bool counting; // payload bytes 0,1,2,... (else "hello")
		u16 check;
	} cases[] = {
		{1234, 53, 5, false, 0xcac3},
		{40000, 7, 1027, true, 0x7be0},
	};
	static u8 buf[8 + 1027];
	for (const auto &c : cases) {
		struct udphdr *uh = (struct udphdr *)buf;
		unsigned int ulen = 8 + c.payload_len;
		uh->source = htons(c.sport);
		uh->dest = htons(c.dport);
		uh->len = htons(ulen);
		uh->check = 0;
		for (unsigned int i = 0; i < c.payload_len; i++)
			buf[8 + i] = c.counting ? (u8)(i < 1024 ? i & 0xff : "xyz"[i - 1024]) : (u8)"hello"[i];
		__wsum sum = csum_partial(buf, ulen, 0);
		KTEST_EXPECT_EQ(t, csum_tcpudp_magic(ip(192, 0, 2, 1), ip(198, 51, 100, 2), ulen, IPPROTO_UDP, sum),
				htons(c.check));
	}
}

} // namespace udp_rcv_ktest
