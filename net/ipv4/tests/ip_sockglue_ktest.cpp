// In-kernel tests of the IPPROTO_IP socket options on sockets of a test
// transport in a fresh namespace: accepted values, refused lengths and
// ranges with their errors, the read-back forms and the router-alert chain.
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/uio.h>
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

namespace ip_sockglue_ktest {

namespace {

// One control message of the given level, type and data bytes; cmsg_len
// is 16 + data length unless len_override is set.
struct one_cmsg {
	alignas(8) u8 buf[64];
	size_t size;

	one_cmsg(int level, int type, const void *data, size_t n, size_t len_override = 0)
	{
		memset(buf, 0, sizeof(buf));
		struct cmsghdr *c = (struct cmsghdr *)buf;
		c->cmsg_level = level;
		c->cmsg_type = type;
		c->cmsg_len = len_override ? len_override : CMSG_LEN(n);
		memcpy(CMSG_DATA(c), data, n);
		size = CMSG_SPACE(n);
	}
};

} // namespace

// Each sender control message by length and value: what it sets in the
// per-send cookie, or the error it gives.
KTEST(ip_sockopt, send_control_messages)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);

	struct cs {
		int level;
		int type;
		u8 data[20];
		size_t n;
		bool allow_ipv6;
		int err;
		int oif;
		__be32 addr;
		int ttl;
		int tos;
		int priority;
		int protocol;
		size_t len_override;
	};
	// Cookies start with oif 7, no address, ttl 0, tos -1, priority 0.
	static const cs cases[] = {
		{0, IP_TOS, {0xb8}, 1, false, 0, 7, 0, 0, 0xb8, 4, 0, 0},
		{0, IP_TOS, {0xb8, 0}, 2, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, IP_TOS, {0x10, 0, 0, 0}, 4, false, 0, 7, 0, 0, 0x10, 6, 0, 0},
		{0, IP_TOS, {0x00, 1, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, IP_TTL, {0, 0, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, IP_TTL, {0, 1, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, IP_TTL, {64, 0, 0, 0}, 4, false, 0, 7, 0, 64, -1, 0, 0, 0},
		{0, IP_TTL, {64}, 1, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		// in_pktinfo: index 0 keeps the interface, spec_dst is the source.
		{0, IP_PKTINFO, {0, 0, 0, 0, 10, 0, 0, 1, 9, 9, 9, 9}, 12, false, 0, 7, htonl(0x0a000001), 0, -1, 0, 0, 0},
		{0, IP_PKTINFO, {3, 0, 0, 0, 10, 0, 0, 2, 0, 0, 0, 0}, 12, false, 0, 3, htonl(0x0a000002), 0, -1, 0, 0, 0},
		{0, IP_PKTINFO, {3, 0, 0, 0, 10, 0, 0, 2}, 8, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, IP_PROTOCOL, {17, 0, 0, 0}, 4, false, 0, 7, 0, 0, -1, 0, 17, 0},
		{0, IP_PROTOCOL, {0, 0, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		{0, 99, {1, 0, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 0},
		// Other levels are left to their owners.
		{6, IP_TTL, {0, 0, 0, 0}, 4, false, 0, 7, 0, 0, -1, 0, 0, 0},
		// An IPv6 packet-information message counts only where IPv6 is
		// allowed, and then only with an IPv4-mapped address.
		{IPPROTO_IPV6, 50, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3, 4, 0, 0, 0}, 20, false, 0, 7, 0,
		 0, -1, 0, 0, 0},
		{IPPROTO_IPV6, 50, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3, 4, 0, 0, 0}, 20, true, 0, 4,
		 htonl(0x0a000003), 0, -1, 0, 0, 0},
		{IPPROTO_IPV6, 50, {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3, 4, 0, 0, 0}, 20, true, -EINVAL,
		 7, 0, 0, -1, 0, 0, 0},
		// Lengths below a header or past the buffer.
		{0, IP_TTL, {64, 0, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 12},
		{0, IP_TTL, {64, 0, 0, 0}, 4, false, -EINVAL, 7, 0, 0, -1, 0, 0, 40},
	};
	for (const cs &c : cases) {
		one_cmsg m(c.level, c.type, c.data, c.n, c.len_override);
		struct msghdr msg = {};
		msg.msg_control = m.buf;
		msg.msg_controllen = c.len_override == 40 ? 32 : m.size;
		struct ipcm_cookie ipc;
		ipcm_init(&ipc);
		ipc.oif = 7;
		int err = ip_cmsg_send(s.sk, &msg, &ipc, c.allow_ipv6);
		KTEST_EXPECT_EQ(t, err, c.err);
		if (err != c.err)
			pr_err("ktest ip_sockopt: cmsg level %d type %d length %zu\n", c.level, c.type, c.n);
		if (err)
			continue;
		KTEST_EXPECT_EQ(t, ipc.oif, c.oif);
		KTEST_EXPECT_EQ(t, ipc.addr, c.addr);
		KTEST_EXPECT_EQ(t, ipc.ttl, c.ttl);
		KTEST_EXPECT_EQ(t, ipc.tos, c.tos);
		KTEST_EXPECT_EQ(t, ipc.priority, c.priority);
		KTEST_EXPECT_EQ(t, ipc.protocol, c.protocol);
	}

	// Options travel as received and come back as a record to free.
	const u8 opts[4] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END};
	one_cmsg m(0, IP_RETOPTS, opts, sizeof(opts));
	struct msghdr msg = {};
	msg.msg_control = m.buf;
	msg.msg_controllen = m.size;
	struct ipcm_cookie ipc;
	ipcm_init(&ipc);
	KTEST_EXPECT_EQ(t, ip_cmsg_send(s.sk, &msg, &ipc, false), 0);
	KTEST_EXPECT(t, ipc.opt != nullptr);
	if (ipc.opt)
		KTEST_EXPECT_EQ(t, ipc.opt->opt.optlen, 4);
	kfree(ipc.opt);
}

// The receiver's flags pick the messages, in a fixed order; a packet
// without options adds none for the option flags.
KTEST(ip_sockopt, receive_control_messages)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 8);
	memset(iph, 0, sizeof(*iph) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 33;
	iph->tos = 0x28;
	iph->protocol = 253;
	iph->saddr = htonl(0x7f000005);
	iph->daddr = htonl(0x7f000001);
	skb_set_transport_header(skb, sizeof(*iph));
	memset(skb->cb, 0, sizeof(skb->cb));
	struct in_pktinfo *prepared = (struct in_pktinfo *)skb->cb;
	prepared->ipi_ifindex = 5;
	prepared->ipi_spec_dst.s_addr = htonl(0x7f000002);

	alignas(8) u8 buf[128];
	auto receive = [&](size_t room) {
		struct msghdr msg = {};
		memset(buf, 0, sizeof(buf));
		msg.msg_control = buf;
		msg.msg_controllen = room;
		ip_cmsg_recv_offset(&msg, s.sk, skb, 0, 0);
		return msg;
	};

	inet_set_bit(INET_FLAGS_TOS, s.sk);
	inet_set_bit(INET_FLAGS_PKTINFO, s.sk);
	struct msghdr msg = receive(sizeof(buf));
	KTEST_EXPECT_EQ(t, sizeof(buf) - msg.msg_controllen, CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(1));
	struct cmsghdr *c = (struct cmsghdr *)buf;
	KTEST_EXPECT_EQ(t, c->cmsg_type, IP_PKTINFO);
	KTEST_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(sizeof(struct in_pktinfo)));
	struct in_pktinfo info;
	memcpy(&info, CMSG_DATA(c), sizeof(info));
	KTEST_EXPECT_EQ(t, info.ipi_ifindex, 5);
	KTEST_EXPECT_EQ(t, info.ipi_spec_dst.s_addr, htonl(0x7f000002));
	KTEST_EXPECT_EQ(t, info.ipi_addr.s_addr, htonl(0x7f000001));
	c = (struct cmsghdr *)(buf + CMSG_SPACE(sizeof(struct in_pktinfo)));
	KTEST_EXPECT_EQ(t, c->cmsg_type, IP_TOS);
	KTEST_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(1));
	KTEST_EXPECT_EQ(t, *(u8 *)CMSG_DATA(c), 0x28);

	// Too little room is reported, not overrun.
	msg = receive(CMSG_LEN(4));
	KTEST_EXPECT(t, msg.msg_flags & MSG_CTRUNC);

	inet_clear_bit(INET_FLAGS_TOS, s.sk);
	inet_clear_bit(INET_FLAGS_PKTINFO, s.sk);
	inet_set_bit(INET_FLAGS_TTL, s.sk);
	inet_set_bit(INET_FLAGS_RECVOPTS, s.sk);
	inet_set_bit(INET_FLAGS_RETOPTS, s.sk);
	msg = receive(sizeof(buf));
	KTEST_EXPECT_EQ(t, sizeof(buf) - msg.msg_controllen, CMSG_SPACE(sizeof(int)));
	c = (struct cmsghdr *)buf;
	KTEST_EXPECT_EQ(t, c->cmsg_type, IP_TTL);
	int ttl;
	memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
	KTEST_EXPECT_EQ(t, ttl, 33);

	// The original destination: the address and the second port word.
	inet_clear_bit(INET_FLAGS_TTL, s.sk);
	inet_set_bit(INET_FLAGS_ORIGDSTADDR, s.sk);
	u8 *ports = skb_transport_header(skb);
	ports[2] = 0x12;
	ports[3] = 0x34;
	msg = receive(sizeof(buf));
	c = (struct cmsghdr *)buf;
	KTEST_EXPECT_EQ(t, c->cmsg_type, IP_RECVORIGDSTADDR);
	struct sockaddr_in sin;
	memcpy(&sin, CMSG_DATA(c), sizeof(sin));
	KTEST_EXPECT_EQ(t, sin.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, sin.sin_port, htons(0x1234));
	KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, htonl(0x7f000001));

	// Without the flag nothing is prepared.
	inet_clear_bit(INET_FLAGS_PKTINFO, s.sk);
	ipv4_pktinfo_prepare(s.sk, skb, false);
	KTEST_EXPECT_EQ(t, prepared->ipi_ifindex, 0);
	KTEST_EXPECT_EQ(t, prepared->ipi_spec_dst.s_addr, 0u);
	kfree_skb(skb);
}

} // namespace ip_sockglue_ktest

namespace ip_sockglue_ktest {

namespace {

// What one read of the error queue gave.
struct err_read {
	int ret;
	unsigned int flags;
	struct sockaddr_in name;
	int namelen;
	u8 data[64];
	bool has_record;
	struct sock_extended_err ee;
	struct sockaddr_in offender;
};

err_read read_error(struct sock *sk, size_t room)
{
	err_read r = {};
	alignas(8) u8 control[128] = {};
	struct kvec vec = {r.data, room};
	struct msghdr msg = {};

	msg.msg_name = &r.name;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	iov_iter_kvec(&msg.msg_iter, ITER_DEST, &vec, 1, room);
	r.ret = ip_recv_error(sk, &msg, (int)room, &r.namelen);
	r.flags = msg.msg_flags;
	size_t used = sizeof(control) - msg.msg_controllen;
	for (size_t at = 0; at + sizeof(struct cmsghdr) <= used;) {
		struct cmsghdr *c = (struct cmsghdr *)(control + at);
		if (c->cmsg_level == 0 && c->cmsg_type == IP_RECVERR && c->cmsg_len == CMSG_LEN(32)) {
			r.has_record = true;
			memcpy(&r.ee, CMSG_DATA(c), sizeof(r.ee));
			memcpy(&r.offender, (u8 *)CMSG_DATA(c) + sizeof(r.ee), sizeof(r.offender));
		}
		at += CMSG_ALIGN(c->cmsg_len);
	}
	return r;
}

} // namespace

// A local send error reaches only sockets that asked for extended
// errors, names the destination and has no offender and no data.
KTEST(ip_sockopt, local_errors_queue_for_recverr_sockets)
{
	opt_sock s(t, SOCK_RAW, 253);
	KTEST_ASSERT(t, s.sk != nullptr);

	ip_local_error(s.sk, EMSGSIZE, htonl(0xc0000201), htons(0), 1400);
	KTEST_EXPECT(t, skb_queue_empty(&s.sk->sk_error_queue));
	KTEST_EXPECT_EQ(t, read_error(s.sk, 16).ret, -EAGAIN);

	ip_sock_set_recverr(s.sk);
	ip_local_error(s.sk, EMSGSIZE, htonl(0xc0000201), htons(7), 1400);
	err_read r = read_error(s.sk, 16);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT(t, r.flags & MSG_ERRQUEUE);
	KTEST_EXPECT(t, r.has_record);
	KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, r.ee.ee_type, 0);
	KTEST_EXPECT_EQ(t, r.ee.ee_code, 0);
	KTEST_EXPECT_EQ(t, r.ee.ee_info, 1400u);
	KTEST_EXPECT_EQ(t, r.namelen, (int)sizeof(struct sockaddr_in));
	KTEST_EXPECT_EQ(t, r.name.sin_addr.s_addr, htonl(0xc0000201));
	KTEST_EXPECT_EQ(t, r.name.sin_port, htons(7));
	KTEST_EXPECT_EQ(t, r.offender.sin_family, 0);
	KTEST_EXPECT_EQ(t, r.offender.sin_addr.s_addr, 0u);
	KTEST_EXPECT_EQ(t, read_error(s.sk, 16).ret, -EAGAIN);
}

// An ICMP port-unreachable for a datagram to 192.0.2.1, reported by
// 10.9.9.9: the record, the name, the offender, the pending socket error
// and a payload cut to the reader's buffer.
KTEST(ip_sockopt, icmp_errors_carry_the_reporting_node)
{
	opt_sock s(t, SOCK_DGRAM, 253);
	KTEST_ASSERT(t, s.sk != nullptr);
	ip_sock_set_recverr(s.sk);

	constexpr int payload_len = 28;
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, 20 + 8 + 20 + 8 + payload_len);
	memset(p, 0, skb->len);
	struct iphdr *outer = (struct iphdr *)p;
	outer->version = 4;
	outer->ihl = 5;
	outer->ttl = 64;
	outer->protocol = IPPROTO_ICMP;
	outer->saddr = htonl(0x0a090909);
	outer->daddr = htonl(0x7f000001);
	skb_set_transport_header(skb, 20);
	u8 *icmp = p + 20;
	icmp[0] = 3;
	icmp[1] = 3;
	struct iphdr *inner = (struct iphdr *)(icmp + 8);
	inner->version = 4;
	inner->ihl = 5;
	inner->protocol = IPPROTO_UDP;
	inner->saddr = htonl(0x7f000001);
	inner->daddr = htonl(0xc0000201);
	u8 *payload = (u8 *)(inner + 1) + 8;
	for (int i = 0; i < payload_len; i++)
		payload[i] = (u8)(0xa0 + i);

	ip_icmp_error(s.sk, skb, ECONNREFUSED, htons(4242), 0, payload);
	kfree_skb(skb);
	// The protocol's error handler sets the pending error with the report.
	WRITE_ONCE(s.sk->sk_err, ECONNREFUSED);

	err_read r = read_error(s.sk, 4);
	KTEST_EXPECT_EQ(t, r.ret, 4);
	KTEST_EXPECT(t, r.flags & MSG_TRUNC);
	KTEST_EXPECT(t, r.flags & MSG_ERRQUEUE);
	KTEST_EXPECT_EQ(t, r.data[0], 0xa0);
	KTEST_EXPECT_EQ(t, r.data[3], 0xa3);
	KTEST_EXPECT(t, r.has_record);
	KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)ECONNREFUSED);
	KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_ICMP);
	KTEST_EXPECT_EQ(t, r.ee.ee_type, 3);
	KTEST_EXPECT_EQ(t, r.ee.ee_code, 3);
	KTEST_EXPECT_EQ(t, r.name.sin_addr.s_addr, htonl(0xc0000201));
	KTEST_EXPECT_EQ(t, r.name.sin_port, htons(4242));
	KTEST_EXPECT_EQ(t, r.offender.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, r.offender.sin_addr.s_addr, htonl(0x0a090909));
	// The last ICMP report read clears the pending error.
	KTEST_EXPECT_EQ(t, READ_ONCE(s.sk->sk_err), 0);
	KTEST_EXPECT_EQ(t, read_error(s.sk, 4).ret, -EAGAIN);
}

} // namespace ip_sockglue_ktest
