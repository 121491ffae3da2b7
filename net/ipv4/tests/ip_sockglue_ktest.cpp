// In-kernel tests of the IPPROTO_IP socket options on sockets of a test
// transport in a fresh namespace: accepted values, refused lengths and
// ranges with their errors, the read-back forms and the router-alert chain.
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace ip_sockglue_ktest {

namespace {

struct proto opt_prot = {
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTIPOPT",
};
bool opt_registered;

constexpr int SOL_IP_LEVEL = 0;

// A socket of the given type and protocol in a fresh namespace with
// loopback up; released on every way out.
struct opt_sock {
	struct net *net = nullptr;
	struct sock *sk = nullptr;

	opt_sock(struct ktest *t, int type, int protocol)
	{
		if (!opt_registered)
			opt_registered = proto_register(&opt_prot, 1) == 0;
		KTEST_ASSERT(t, opt_registered);
		net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_ASSERT(t, !IS_ERR(net));
		rtnl_lock();
		int err = dev_open(net->loopback_dev, nullptr);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		sk = sk_alloc(net, PF_INET, GFP_KERNEL, &opt_prot, 1);
		KTEST_ASSERT(t, sk != nullptr);
		sock_init_data(nullptr, sk);
		sk->sk_type = type;
		sk->sk_protocol = protocol;
		inet_sk(sk)->inet_num = protocol;
		inet_sk(sk)->uc_ttl = -1;
		inet_sk(sk)->mc_ttl = 1;
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
	}
	~opt_sock()
	{
		if (sk) {
			ip_ra_control(sk, 0, nullptr);
			skb_queue_purge(&sk->sk_error_queue);
			sk_free(sk);
		}
		if (net && !IS_ERR(net))
			put_net(net);
	}
};

int set(struct sock *sk, int level, int optname, const void *val, unsigned int len)
{
	return ip_setsockopt(sk, level, optname, KERNEL_SOCKPTR((void *)val), len);
}

int set_int(struct sock *sk, int optname, int val) { return set(sk, SOL_IP_LEVEL, optname, &val, sizeof(val)); }

// Reads optname with a buffer of len bytes; returns the error, the
// length written and the bytes read as a little-endian integer.
struct got {
	int err;
	int len;
	u32 val;
};
got get(struct sock *sk, int optname, int len)
{
	u8 buf[16];
	got g = {0, len, 0};

	memset(buf, 0, sizeof(buf));
	g.err = do_ip_getsockopt(sk, SOL_IP_LEVEL, optname, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&g.len));
	memcpy(&g.val, buf, sizeof(g.val));
	return g;
}

} // namespace

// Values in and out of range, by option, socket type and buffer length.
KTEST(ip_sockopt, set_values_lengths_and_ranges)
{
	struct cs {
		int type;
		int optname;
		u32 value;
		unsigned int len;
		int err;
		// Read back with a 4-byte buffer after a successful set (-1: skip).
		long readback;
	};
	static const cs cases[] = {
		{SOCK_DGRAM, IP_TTL, 0xff, 1, 0, 255},
		{SOCK_DGRAM, IP_TTL, 200, 4, 0, 200},
		{SOCK_DGRAM, IP_TTL, (u32)-1, 4, 0, 64},
		{SOCK_DGRAM, IP_TTL, 0, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_TTL, 256, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_TTL, 5, 0, -EINVAL, -1},
		{SOCK_DGRAM, IP_MULTICAST_TTL, (u32)-1, 4, 0, 1},
		{SOCK_DGRAM, IP_MULTICAST_TTL, 256, 4, -EINVAL, -1},
		{SOCK_STREAM, IP_MULTICAST_TTL, 3, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_MTU_DISCOVER, 5, 4, 0, 5},
		{SOCK_DGRAM, IP_MTU_DISCOVER, 6, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_MTU_DISCOVER, (u32)-1, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_HDRINCL, 1, 4, -ENOPROTOOPT, -1},
		{SOCK_RAW, IP_HDRINCL, 7, 4, 0, 1},
		{SOCK_DGRAM, IP_NODEFRAG, 1, 4, -ENOPROTOOPT, -1},
		{SOCK_DGRAM, IP_PKTINFO, 9, 4, 0, 1},
		{SOCK_DGRAM, IP_RECVTTL, 1, 1, 0, 1},
		{SOCK_DGRAM, IP_RECVTOS, 0, 0, 0, 0},
		{SOCK_DGRAM, IP_LOCAL_PORT_RANGE, 0x00010002, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_LOCAL_PORT_RANGE, 0x00000400, 4, 0, 0x400},
		{SOCK_DGRAM, IP_LOCAL_PORT_RANGE, 0x80004000, 4, 0, 0x80004000},
		{SOCK_DGRAM, IP_LOCAL_PORT_RANGE, 0x0400, 2, -EINVAL, -1},
		{SOCK_DGRAM, IP_RECVERR_RFC4884, 2, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_RECVERR_RFC4884, 1, 4, 0, 1},
		{SOCK_DGRAM, IP_MULTICAST_ALL, 2, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_MULTICAST_ALL, 0, 0, -EINVAL, -1},
		{SOCK_DGRAM, IP_MINTTL, 256, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_MINTTL, 20, 4, 0, 20},
		{SOCK_DGRAM, IP_FREEBIND, 1, 0, -EINVAL, -1},
		{SOCK_STREAM, IP_RECVFRAGSIZE, 1, 4, -EINVAL, -1},
		{SOCK_RAW, IP_RECVFRAGSIZE, 1, 4, 0, 1},
		{SOCK_DGRAM, IP_UNICAST_IF, htonl(1), 2, -EINVAL, -1},
		{SOCK_DGRAM, IP_UNICAST_IF, htonl(9999), 4, -EADDRNOTAVAIL, -1},
		{SOCK_DGRAM, IP_UNICAST_IF, htonl(1), 4, 0, htonl(1)},
		{SOCK_DGRAM, IP_ROUTER_ALERT, 1, 4, -EINVAL, -1},
		{SOCK_DGRAM, IP_PKTOPTIONS, 1, 4, -ENOPROTOOPT, -1},
		{SOCK_DGRAM, IP_OPTIONS, 0, 41, -EINVAL, -1},
		{SOCK_DGRAM, IP_TOS, 0x10, 4, 0, 0x10},
		{SOCK_DGRAM, 99, 1, 4, -ENOPROTOOPT, -1},
	};
	for (const cs &c : cases) {
		opt_sock s(t, c.type, 253);
		if (!s.sk)
			return;
		u8 buf[48] = {};
		memcpy(buf, &c.value, sizeof(c.value));
		int err = set(s.sk, SOL_IP_LEVEL, c.optname, buf, c.len);
		KTEST_EXPECT_EQ(t, err, c.err);
		if (err != c.err)
			pr_err("ktest ip_sockopt: option %d value %#x len %u", c.optname, c.value, c.len);
		if (c.readback < 0 || err)
			continue;
		got g = get(s.sk, c.optname, 4);
		KTEST_EXPECT_EQ(t, g.err, 0);
		KTEST_EXPECT_EQ(t, g.len, 4);
		KTEST_EXPECT_EQ(t, (long)g.val, c.readback);
	}
}

// The length written back follows the caller's buffer: one byte for a
// short buffer holding a small value, at most four bytes otherwise.
KTEST(ip_sockopt, read_back_forms)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_TOS, 0x28), 0);

	struct cs {
		int optname;
		int len;
		int err;
		int out_len;
		u32 val;
	};
	const cs cases[] = {
		{IP_TOS, 1, 0, 1, 0x28},
		{IP_TOS, 3, 0, 1, 0x28},
		{IP_TOS, 8, 0, 4, 0x28},
		{IP_TOS, 0, 0, 0, 0},
		{IP_TOS, -1, -EINVAL, -1, 0},
		{IP_TTL, 1, 0, 1, 64},
		{IP_UNICAST_IF, 1, 0, 1, 0},
		// Unconnected: no route gives no path MTU.
		{IP_MTU, 4, -ENOTCONN, 4, 0},
		{IP_MULTICAST_IF, 2, 0, 2, 0},
		{IP_OPTIONS, 40, 0, 0, 0},
		{IP_ADD_MEMBERSHIP, 4, -ENOPROTOOPT, 4, 0},
	};
	for (const cs &c : cases) {
		got g = get(s.sk, c.optname, c.len);
		KTEST_EXPECT_EQ(t, g.err, c.err);
		KTEST_EXPECT_EQ(t, g.len, c.out_len);
		KTEST_EXPECT_EQ(t, g.val, c.val);
	}

	// Another level: setting is unknown, reading is unsupported.
	int one = 1;
	KTEST_EXPECT_EQ(t, set(s.sk, 1, IP_TOS, &one, sizeof(one)), -ENOPROTOOPT);
	int len = 4;
	KTEST_EXPECT_EQ(t, do_ip_getsockopt(s.sk, 1, IP_TOS, KERNEL_SOCKPTR(&one), KERNEL_SOCKPTR(&len)), -EOPNOTSUPP);
}

// A new TOS sets the priority from its bits 1 to 4; a stream socket keeps
// its ECN bits.
KTEST(ip_sockopt, tos_sets_priority_and_keeps_stream_ecn)
{
	struct cs {
		int type;
		u8 old_tos;
		int val;
		u8 tos;
		u32 priority;
	};
	static const cs cases[] = {
		{SOCK_DGRAM, 0, 0x10, 0x10, 6}, {SOCK_DGRAM, 0, 0x08, 0x08, 2}, {SOCK_DGRAM, 0, 0x18, 0x18, 4},
		{SOCK_DGRAM, 0, 0x03, 0x03, 0}, {SOCK_STREAM, 0x02, 0x11, 0x12, 6},
	};
	for (const cs &c : cases) {
		opt_sock s(t, c.type, 253);
		KTEST_ASSERT(t, s.sk != nullptr);
		inet_sk(s.sk)->tos = c.old_tos;
		s.sk->sk_priority = 99;
		KTEST_EXPECT_EQ(t, set_int(s.sk, IP_TOS, c.val), 0);
		KTEST_EXPECT_EQ(t, inet_sk(s.sk)->tos, c.tos);
		KTEST_EXPECT_EQ(t, s.sk->sk_priority, c.priority);
	}
}

// Raw sockets join the router-alert chain once and leave it once; the
// chain holds a reference while they are on it.
KTEST(ip_sockopt, router_alert_chain)
{
	opt_sock s(t, SOCK_RAW, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	unsigned int refs = refcount_read(&s.sk->sk_refcnt);

	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_ROUTER_ALERT, 1), 0);
	KTEST_EXPECT(t, s.net->ipv4.ra_chain && s.net->ipv4.ra_chain->sk == s.sk);
	KTEST_EXPECT_EQ(t, refcount_read(&s.sk->sk_refcnt), refs + 1);
	KTEST_EXPECT_EQ(t, get(s.sk, IP_ROUTER_ALERT, 4).val, 1u);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_ROUTER_ALERT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_ROUTER_ALERT, 0), 0);
	KTEST_EXPECT(t, s.net->ipv4.ra_chain == nullptr);
	KTEST_EXPECT_EQ(t, get(s.sk, IP_ROUTER_ALERT, 4).val, 0u);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_ROUTER_ALERT, 0), -ENOBUFS);
	// The chain's reference goes with the record, after a grace period.
	for (int waited = 0; waited < 30000 && refcount_read(&s.sk->sk_refcnt) != refs; waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, refcount_read(&s.sk->sk_refcnt), refs);

	opt_sock all(t, SOCK_RAW, IPPROTO_RAW);
	KTEST_ASSERT(t, all.sk != nullptr);
	KTEST_EXPECT_EQ(t, set_int(all.sk, IP_ROUTER_ALERT, 1), -EINVAL);
}

// Switching extended errors off empties the error queue.
KTEST(ip_sockopt, recverr_off_purges_the_error_queue)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_RECVERR, 1), 0);
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_queue_tail(&s.sk->sk_error_queue, skb);
	}
	KTEST_EXPECT_EQ(t, get(s.sk, IP_RECVERR, 4).val, 1u);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_RECVERR, 0), 0);
	KTEST_EXPECT(t, skb_queue_empty(&s.sk->sk_error_queue));
	KTEST_EXPECT_EQ(t, get(s.sk, IP_RECVERR, 4).val, 0u);
}

// The checksum option counts each socket that asks once.
KTEST(ip_sockopt, checksum_counts_once)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_CHECKSUM, 1), 0);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_CHECKSUM, 1), 0);
	KTEST_EXPECT_EQ(t, inet_sk(s.sk)->convert_csum, 1);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_CHECKSUM, 0), 0);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IP_CHECKSUM, 0), 0);
	KTEST_EXPECT_EQ(t, inet_sk(s.sk)->convert_csum, 0);
}

} // namespace ip_sockglue_ktest
