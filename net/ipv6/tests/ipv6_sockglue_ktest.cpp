// In-kernel tests of the IPPROTO_IPV6 socket options and the datagram
// control messages, on sockets of a test transport built as the IPv6
// transports build theirs: values set then read back, refused values and
// lengths with their errors, the options a socket's kind refuses, the
// Router Alert list, sticky headers, group requests and source filters,
// and control messages parsed from a send and produced for a receive.
#include <korvu/addrconf.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "../../ipv4/tests/lo_net.h"
#include "mcast_ktest_env.h"

namespace ipv6_sockglue_ktest {

namespace {

using namespace mcast_ktest_env;

// The object is a udp_sock with an ipv6_pinfo directly behind it. opt6_sock finds the IPv6 part at
// sizeof(struct udp_sock), so the two must change together. The UDP part in front is also what
// lets a case write udp_sk(sk)->pending.
struct proto opt6_prot = {
	.obj_size = sizeof(struct udp_sock) + sizeof(struct ipv6_pinfo),
	.name = "KTESTIPV6OPT",
};
// Set by the first opt6_sock whose registration succeeds and kept for later ones. After a failure
// it stays false, so the next socket tries again.
bool opt6_registered;

constexpr int SOL_IPV6_LEVEL = IPPROTO_IPV6;

// The family is not checked, so the storage must already hold an IPv6 address. The result points
// into ss and lives no longer than it does.
const struct in6_addr *sin6_addr_of_ss(const struct __kernel_sockaddr_storage *ss)
{
	return &((const struct sockaddr_in6 *)ss)->sin6_addr;
}

// The address ::1. It serves as a peer that is not a mapped IPv4 one, and as a source address that
// loopback really has.
constexpr struct in6_addr LOOPBACK = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// An IPv6 socket of the given kind in net, with the defaults a new
// socket of the family gets; what it joined or holds goes with it.
struct opt6_sock {
	// Stays null when registration or allocation fails or no namespace is given. A case must
	// therefore assert on it before using the socket.
	struct sock *sk = nullptr;
	struct ipv6_pinfo *np = nullptr;

	// Builds the socket by hand, without a struct socket or a bind. Each early return leaves sk
	// null, and the destructor then does nothing. The type also decides which flags and numbers
	// are set below, since several options are accepted or refused by them.
	opt6_sock(struct ktest *t, struct net *net, int type, int protocol)
	{
		if (!opt6_registered)
			opt6_registered = proto_register(&opt6_prot, 1) == 0;
		KTEST_EXPECT(t, opt6_registered);
		if (!opt6_registered || !net)
			return;
		sk = sk_alloc(net, PF_INET6, GFP_KERNEL, &opt6_prot, 1);
		KTEST_EXPECT(t, sk != nullptr);
		if (!sk)
			return;
		sock_init_data(nullptr, sk);
		sk->sk_type = type;
		sk->sk_protocol = protocol;
		// The address just past the udp_sock, inside the same allocation, so it is freed with the
		// socket and not by itself.
		np = (struct ipv6_pinfo *)((char *)sk + sizeof(struct udp_sock));
		memset(np, 0, sizeof(*np));
		// Ties the IPv6 part to the socket, which is how the option code finds the values a case
		// writes through np. It must be in place before the first option call.
		inet_sk(sk)->pinet6 = np;
		// Here -1 means that no hop limit was chosen. A read then gives a default, as the table
		// row that sets -1 and reads back IPV6_DEFAULT_HOPLIMIT shows.
		np->hop_limit = -1;
		np->mcast_hops = 1;
		np->pmtudisc = IPV6_PMTUDISC_WANT;
		inet_set_bit(INET_FLAGS_MC6_LOOP, sk);
		// A raw socket carries its protocol in the port number field. The Router Alert option
		// needs this to tell an IPPROTO_RAW socket, which it accepts, from an ICMPv6 one, which it
		// refuses.
		if (type == SOCK_RAW)
			inet_sk(sk)->inet_num = (u16)protocol;
		if (type == SOCK_STREAM)
			inet_set_bit(INET_FLAGS_IS_ICSK, sk);
	}
	// Gives back what the options attached before the socket itself goes. A raw socket leaves the
	// Router Alert list first, because an entry there holds a reference to it. A socket that is
	// not listed just gets an error, which is ignored. Groups, anycast addresses, sticky headers
	// and queued errors follow, and sk_free has to come last.
	~opt6_sock()
	{
		if (!sk)
			return;
		if (sk->sk_type == SOCK_RAW)
			ip6_ra_control(sk, -1);
		ipv6_sock_mc_close(sk);
		ipv6_sock_ac_close(sk);
		inet6_cleanup_sock(sk);
		skb_queue_purge(&sk->sk_error_queue);
		sk_free(sk);
	}
	// A copy would run the destructor a second time on the same sock.
	opt6_sock(const opt6_sock &) = delete;
	opt6_sock &operator=(const opt6_sock &) = delete;
};

// Goes through ipv6_setsockopt, the entry point that also sorts out levels. The value is passed as
// a kernel pointer, so no user memory is involved. The cast drops const because the macro takes a
// plain pointer.
int set(struct sock *sk, int optname, const void *val, unsigned int len)
{
	return ipv6_setsockopt(sk, SOL_IPV6_LEVEL, optname, KERNEL_SOCKPTR((void *)val), len);
}

int set_int(struct sock *sk, int optname, int val) { return set(sk, optname, &val, sizeof(val)); }

// Reads optname with a buffer of len bytes: the error, the length
// written back and the first four bytes.
struct got {
	int err;
	// Holds the caller's room on the way in and the length the option code reported on the way
	// out.
	int len;
	// Bytes that were not written keep the 0xee filling, so a one-byte read of 0xa5 shows up as
	// 0xeeeeeea5 on a little-endian machine.
	u32 val;
};
// Calls do_ipv6_getsockopt directly, below the entry point that picks a level. The buffer has 64
// bytes, so len must not promise more to an option that writes by length. The -1 one case passes
// is harmless because an integer option writes at most four bytes.
got get(struct sock *sk, int optname, int len = 4)
{
	u8 buf[64];
	got g = {0, len, 0};

	memset(buf, 0xee, sizeof(buf));
	g.err = do_ipv6_getsockopt(sk, SOL_IPV6_LEVEL, optname, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&g.len));
	memcpy(&g.val, buf, sizeof(g.val));
	return g;
}

constexpr int DGRAM = SOCK_DGRAM, STREAM = SOCK_STREAM, RAW = SOCK_RAW;
// A marker that no row uses as a real read-back value. It is a long so that it compares directly
// with the readback field.
constexpr long SKIP = -0x7fffffff;

// An option, its value and length, and what the set and the read-back
// (with a 4-byte buffer; SKIP: not read) give.
struct opt_case {
	int type;
	int optname;
	// Copied to the start of a zeroed 20-byte buffer, so a row with length 19 or 20 passes this
	// value followed by zeros.
	u32 value;
	unsigned int len;
	int err;
	// Compared after the four bytes read are sign-extended from s32, so a negative result would be
	// written here as a plain negative number.
	long readback;
};

// Each row runs on a new socket, so no row depends on an earlier one. Many come in pairs around a
// limit: hop limit 255 passes and 256 fails, MTU 1280 passes and 1279 fails. Flags are stored as
// booleans, so RECVERR 7 reads back 1. IPV6_UNICAST_IF takes its index in network byte order:
// 0x01000000 is device 1 and 0x0f270000 is device 9999 on a little-endian machine. The stream
// membership row passes the full 20 bytes, so its -EPROTO comes from the socket's kind and not
// from the length.
const opt_case opt_cases[] = {
	{DGRAM, IPV6_UNICAST_HOPS, 255, 4, 0, 255},
	// The route's default, and without a route the namespace's.
	{DGRAM, IPV6_UNICAST_HOPS, (u32)-1, 4, 0, IPV6_DEFAULT_HOPLIMIT},
	{DGRAM, IPV6_UNICAST_HOPS, 256, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_UNICAST_HOPS, (u32)-2, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_UNICAST_HOPS, 5, 2, -EINVAL, SKIP},
	{DGRAM, IPV6_MULTICAST_HOPS, (u32)-1, 4, 0, 1},
	{DGRAM, IPV6_MULTICAST_HOPS, 200, 4, 0, 200},
	{DGRAM, IPV6_MULTICAST_HOPS, 256, 4, -EINVAL, SKIP},
	{STREAM, IPV6_MULTICAST_HOPS, 3, 4, -ENOPROTOOPT, SKIP},
	{STREAM, IPV6_MULTICAST_IF, 1, 4, -ENOPROTOOPT, SKIP},
	{DGRAM, IPV6_MULTICAST_IF, 99999, 4, -ENODEV, SKIP},
	{DGRAM, IPV6_MULTICAST_IF, 1, 4, 0, 1},
	{DGRAM, IPV6_MULTICAST_IF, 1, 3, -EINVAL, SKIP},
	{DGRAM, IPV6_MULTICAST_LOOP, 0, 4, 0, 0},
	{DGRAM, IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_OMIT, 4, 0, IPV6_PMTUDISC_OMIT},
	{DGRAM, IPV6_MTU_DISCOVER, 6, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_MTU_DISCOVER, (u32)-1, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_MTU, 1279, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_MTU, 0, 4, 0, SKIP},
	{DGRAM, IPV6_MTU, 1280, 4, 0, SKIP},
	{DGRAM, IPV6_RECVERR, 7, 4, 0, 1},
	{DGRAM, IPV6_RECVERR, 1, 2, -EINVAL, SKIP},
	{DGRAM, IPV6_RECVERR_RFC4884, 2, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_RECVERR_RFC4884, 1, 4, 0, 1},
	{DGRAM, IPV6_MULTICAST_ALL, 1, 4, 0, 1},
	{DGRAM, IPV6_ROUTER_ALERT_ISOLATE, 1, 4, 0, 1},
	{DGRAM, IPV6_FLOWINFO_SEND, 1, 4, 0, 1},
	{DGRAM, IPV6_DONTFRAG, 1, 4, 0, 1},
	// No length check: a missing value is 0.
	{DGRAM, IPV6_DONTFRAG, 1, 0, 0, 0},
	{DGRAM, IPV6_AUTOFLOWLABEL, 0, 4, 0, 0},
	{DGRAM, IPV6_AUTOFLOWLABEL, 1, 4, 0, 1},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x3, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x104, 4, 0, 0x104},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x404, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x808, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x8, 4, 0, 0x500},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x1, 4, 0, 0x401},
	{DGRAM, IPV6_ADDR_PREFERENCES, 0x402, 4, 0, 0x402},
	{DGRAM, IPV6_MINHOPCOUNT, 256, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_MINHOPCOUNT, 10, 4, 0, 10},
	{DGRAM, IPV6_UNICAST_IF, 0x01000000, 4, 0, 0x01000000},
	{DGRAM, IPV6_UNICAST_IF, 0x01000000, 2, -EINVAL, SKIP},
	{DGRAM, IPV6_UNICAST_IF, 0x0f270000, 4, -EADDRNOTAVAIL, SKIP},
	{DGRAM, IPV6_V6ONLY, 1, 4, 0, 1},
	{DGRAM, IPV6_V6ONLY, 1, 2, -EINVAL, SKIP},
	{DGRAM, IPV6_RECVPKTINFO, 5, 4, 0, 1},
	{DGRAM, IPV6_RECVPKTINFO, 1, 1, -EINVAL, SKIP},
	{DGRAM, IPV6_RECVHOPLIMIT, 1, 4, 0, 1},
	{DGRAM, IPV6_RECVTCLASS, 1, 4, 0, 1},
	{DGRAM, IPV6_2292PKTINFO, 1, 4, 0, 1},
	{DGRAM, IPV6_RECVORIGDSTADDR, 1, 4, 0, 1},
	{DGRAM, IPV6_RECVFRAGSIZE, 0, 0, 0, 0},
	{DGRAM, IPV6_TCLASS, 256, 4, -EINVAL, SKIP},
	{DGRAM, IPV6_TCLASS, (u32)-1, 4, 0, 0},
	{DGRAM, IPV6_TCLASS, 0x2f, 4, 0, 0x2f},
	{DGRAM, IPV6_TRANSPARENT, 1, 4, 0, 1},
	{DGRAM, IPV6_FREEBIND, 1, 2, -EINVAL, SKIP},
	{DGRAM, IPV6_FREEBIND, 1, 4, 0, 1},
	{DGRAM, IPV6_ADDRFORM, AF_INET6, 4, -EINVAL, SKIP},
	{RAW, IPV6_ADDRFORM, AF_INET, 4, -ENOPROTOOPT, SKIP},
	{DGRAM, IPV6_ADDRFORM, AF_INET, 4, -ENOTCONN, SKIP},
	// Multicast routing is unknown here, and so is a made-up option.
	{DGRAM, 200, 1, 4, -ENOPROTOOPT, SKIP},
	{DGRAM, 9999, 1, 4, -ENOPROTOOPT, SKIP},
	{STREAM, IPV6_ADD_MEMBERSHIP, 0, 20, -EPROTO, SKIP},
	{DGRAM, IPV6_ADD_MEMBERSHIP, 0, 19, -EINVAL, SKIP},
	{DGRAM, IPV6_ROUTER_ALERT, 0, 4, -ENOPROTOOPT, SKIP},
	{DGRAM, IPV6_PKTINFO, 0, 19, -EINVAL, SKIP},
};

} // namespace

KTEST(ipv6_sockopt, values_set_then_read_back_and_refused_values)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	for (const opt_case &c : opt_cases) {
		// Stream rows are given the UDP protocol too, so what they are refused follows from the
		// socket type and its flag, not from TCP.
		opt6_sock s(t, env.net, c.type, c.type == RAW ? IPPROTO_RAW : IPPROTO_UDP);
		KTEST_ASSERT(t, s.sk != nullptr);
		// Twenty bytes cover the longest length in the table, that of a membership request.
		u8 buf[20] = {};
		memcpy(buf, &c.value, sizeof(c.value));
		const int err = set(s.sk, c.optname, buf, c.len);
		KTEST_EXPECT_EQ(t, err, c.err);
		// All rows share one expectation, so its failure alone would not tell which option and
		// value were at fault.
		if (err != c.err)
			pr_info("ipv6_sockopt: option %d value %#x len %u\n", c.optname, c.value, c.len);
		// A refused set leaves nothing new to read, whatever the row expected.
		if (c.readback == SKIP || err)
			continue;
		const got g = get(s.sk, c.optname);
		KTEST_EXPECT_EQ(t, g.err, 0);
		KTEST_EXPECT_EQ(t, g.len, 4);
		// Through s32 first, since a direct cast of the u32 to long would turn -1 into 4294967295.
		KTEST_EXPECT_EQ(t, (long)(s32)g.val, c.readback);
		if ((long)(s32)g.val != c.readback)
			pr_info("ipv6_sockopt: option %d read back %#x\n", c.optname, g.val);
	}
}

KTEST(ipv6_sockopt, integer_reads_follow_the_callers_length)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	// The mask leaves 0xa5, a value that fits in one byte and differs from the 0xee filling.
	KTEST_ASSERT_EQ(t, set_int(s.sk, IPV6_TCLASS, 0x1234a5 & 0xff), 0);

	// The value is stored as the bytes a5 00 00 00, and room for one lets just the first through.
	// The three bytes of filling behind it prove that the read did not write past the caller's
	// length.
	got g = get(s.sk, IPV6_TCLASS, 1);
	KTEST_EXPECT_EQ(t, g.err, 0);
	KTEST_EXPECT_EQ(t, g.len, 1);
	// One byte written, the rest of the buffer as it was.
	KTEST_EXPECT_EQ(t, g.val, 0xeeeeeea5U);
	// A negative length counts as a large one.
	g = get(s.sk, IPV6_TCLASS, -1);
	KTEST_EXPECT_EQ(t, g.err, 0);
	KTEST_EXPECT_EQ(t, g.len, 4);
	KTEST_EXPECT_EQ(t, g.val, 0xa5U);
	// No room is not an error. The length stays 0 and the buffer is untouched.
	g = get(s.sk, IPV6_TCLASS, 0);
	KTEST_EXPECT_EQ(t, g.len, 0);
	KTEST_EXPECT_EQ(t, g.val, 0xeeeeeeeeU);

	// No route: no MTU to tell.
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_MTU).err, -ENOTCONN);
	// The reply is a socket address of 28 bytes and a 4-byte MTU, 32 in all. With 31 the length is
	// refused before the missing route matters, and with 32 the missing route is what fails.
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_PATHMTU, 31).err, -EINVAL);
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_PATHMTU, 32).err, -ENOTCONN);
	KTEST_EXPECT_EQ(t, get(s.sk, 9999).err, -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_ADDRFORM).err, -ENOTCONN);
	// Packet options are read back on stream sockets only.
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_2292PKTOPTIONS, 64).err, -ENOPROTOOPT);
}

KTEST(ipv6_sockopt, a_stream_socket_keeps_its_congestion_bits_of_the_class)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, STREAM, IPPROTO_TCP);
	KTEST_ASSERT(t, s.sk != nullptr);
	// Written straight into the socket, standing for congestion bits that were there before the
	// option is set.
	s.np->tclass = 0x02;
	// For a stream socket the low two bits of the new value are dropped and the old ones kept:
	// 0xb9 gives 0xb8, and with the old 0x02 the class becomes 0xba.
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_TCLASS, 0xb9), 0);
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_TCLASS).val, 0xbaU);
}

KTEST(ipv6_sockopt, the_levels_each_entry_point_takes)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock dgram(t, env.net, DGRAM, IPPROTO_UDP);
	opt6_sock raw(t, env.net, RAW, IPPROTO_RAW);
	KTEST_ASSERT(t, dgram.sk && raw.sk);
	int ttl = 9;
	// The IPv4 level serves the mapped-address sockets, never raw ones.
	KTEST_EXPECT_EQ(t, ipv6_setsockopt(dgram.sk, 0, IP_TTL, KERNEL_SOCKPTR(&ttl), sizeof(ttl)), 0);
	// Reading the field shows that the call really reached the IPv4 options and was not just
	// answered with 0.
	KTEST_EXPECT_EQ(t, inet_sk(dgram.sk)->uc_ttl, 9);
	KTEST_EXPECT_EQ(t, ipv6_setsockopt(raw.sk, 0, IP_TTL, KERNEL_SOCKPTR(&ttl), sizeof(ttl)), -ENOPROTOOPT);
	// Level 17 is UDP's own number. It is refused here even on a UDP socket, since this entry
	// point serves the IPv6 level and, for sockets that are not raw, the IPv4 one.
	KTEST_EXPECT_EQ(t, ipv6_setsockopt(dgram.sk, 17, 1, KERNEL_SOCKPTR(&ttl), sizeof(ttl)), -ENOPROTOOPT);
	// A value that cannot be read fails every option.
	KTEST_EXPECT_EQ(t, ipv6_setsockopt(dgram.sk, SOL_IPV6_LEVEL, IPV6_V6ONLY, USER_SOCKPTR((void __user *)16), 4),
			-EFAULT);
	KTEST_EXPECT(t, ipv6_mod_enabled());
}

KTEST(ipv6_sockopt, v6only_and_addrform_depend_on_the_socket_state)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	// A socket with a local port keeps its choice.
	inet_sk(s.sk)->inet_num = 5000;
	// The port was written by hand, with no bind behind it. A nonzero number is enough for the
	// option to be refused, and the read below shows that the old value stayed.
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_V6ONLY, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_V6ONLY).val, 0U);

	// The state is set by hand too, because reading or changing the address form needs a connected
	// socket. Without it the answers below would be -ENOTCONN.
	s.sk->sk_state = TCP_ESTABLISHED;
	KTEST_EXPECT_EQ(t, get(s.sk, IPV6_ADDRFORM).val, (u32)AF_INET6);
	// Stands for a datagram that is still being put together with IPv6 headers. The family cannot
	// change under it, so the set answers busy until the mark is cleared.
	udp_sk(s.sk)->pending = AF_INET6;
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_ADDRFORM, AF_INET), -EBUSY);
	udp_sk(s.sk)->pending = 0;
	// The peer must be an IPv4 one.
	memcpy(&s.sk->sk_v6_daddr, &LOOPBACK, sizeof(LOOPBACK));
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
	struct in6_addr mapped;
	ipv6_addr_set_v4mapped(htonl(0x7f000001), &mapped);
	memcpy(&s.sk->sk_v6_daddr, &mapped, sizeof(mapped));
	s.sk->sk_ipv6only = 1;
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
	// Nothing was ever connected, so the socket returns to the closed state before its destructor
	// runs.
	s.sk->sk_state = TCP_CLOSE;

	// A TCP socket on another transport than IPv6's is busy; other
	// protocols have no IPv4 form.
	opt6_sock tcp(t, env.net, STREAM, IPPROTO_TCP);
	// A protocol number that is neither UDP nor TCP, so that the option's answer for the remaining
	// protocols is seen.
	opt6_sock other(t, env.net, DGRAM, 253);
	KTEST_ASSERT(t, tcp.sk && other.sk);
	// This socket is closed, yet the answer is -EBUSY and not -ENOTCONN, so its transport is
	// looked at before its state.
	KTEST_EXPECT_EQ(t, set_int(tcp.sk, IPV6_ADDRFORM, AF_INET), -EBUSY);
	KTEST_EXPECT_EQ(t, set_int(other.sk, IPV6_ADDRFORM, AF_INET), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, get(other.sk, IPV6_ADDRFORM).err, -ENOPROTOOPT);
}

KTEST(ipv6_sockopt, router_alert_registers_raw_sockets_once)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock a(t, env.net, RAW, IPPROTO_RAW);
	opt6_sock b(t, env.net, RAW, IPPROTO_RAW);
	opt6_sock icmp(t, env.net, RAW, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, a.sk && b.sk && icmp.sk);

	// The selector 5 goes into the list entry, while the option reads back as a plain 1. The value
	// itself is checked in the list walk below.
	KTEST_EXPECT_EQ(t, set_int(a.sk, IPV6_ROUTER_ALERT, 5), 0);
	KTEST_EXPECT_EQ(t, get(a.sk, IPV6_ROUTER_ALERT).val, 1U);
	KTEST_EXPECT_EQ(t, set_int(b.sk, IPV6_ROUTER_ALERT, 0), 0);
	// A socket may be listed once. The second request fails and leaves the first entry as it was.
	KTEST_EXPECT_EQ(t, ip6_ra_control(a.sk, 5), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, set_int(icmp.sk, IPV6_ROUTER_ALERT, 1), -ENOPROTOOPT);

	// Each entry holds its socket; in the order they came.
	read_lock_bh(&ip6_ra_lock);
	// Each match appends a digit to order, 1 for a and 2 for b. Only a followed by b, once each
	// and with the right selectors, gives 12; the reverse gives 21 and a repeated entry a longer
	// number.
	int seen = 0, order = 0;
	for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
		if (ra->sk == a.sk && ra->sel == 5)
			order = order * 10 + 1;
		if (ra->sk == b.sk && ra->sel == 0)
			order = order * 10 + 2;
		seen++;
	}
	read_unlock_bh(&ip6_ra_lock);
	KTEST_EXPECT_EQ(t, order, 12);
	// The list is shared by the whole kernel, so entries of other sockets may be counted as well,
	// and just a lower bound holds.
	KTEST_EXPECT(t, seen >= 2);
	// One reference from creation and one held by the list entry. It drops back to 1 once the
	// socket leaves.
	KTEST_EXPECT_EQ(t, refcount_read(&a.sk->sk_refcnt), 2U);

	// Leaving takes a negative value, and the flag says the value was
	// not 0.
	KTEST_EXPECT_EQ(t, set_int(a.sk, IPV6_ROUTER_ALERT, -1), 0);
	KTEST_EXPECT_EQ(t, get(a.sk, IPV6_ROUTER_ALERT).val, 1U);
	KTEST_EXPECT_EQ(t, refcount_read(&a.sk->sk_refcnt), 1U);
	// The entry is already gone, so leaving again finds nothing to remove. The entry of b is still
	// there and goes in its socket's destructor.
	KTEST_EXPECT_EQ(t, ip6_ra_control(a.sk, -1), -ENOBUFS);
}

namespace {

// A home-address routing header (24 bytes) or one of another type.
void rthdr(u8 *buf, u8 type, u8 hdrlen, u8 segleft)
{
	// Writes 24 bytes whatever hdrlen says, so buf needs that much room even when the header
	// claims another size.
	memset(buf, 0, 24);
	buf[0] = IPPROTO_UDP;
	// Counts 8-byte units after the first 8 bytes, so 2 stands for 24 bytes in all.
	buf[1] = hdrlen;
	buf[2] = type;
	buf[3] = segleft;
	// The last byte of the address in the header. It lets a comparison tell this header from a
	// zeroed one or from a copy with another value here.
	buf[23] = 0x42;
}

// A PadN-filled options header of (hdrlen + 1) * 8 bytes.
void opthdr(u8 *buf, u8 hdrlen)
{
	// For hdrlen 1 this is 16 bytes. Two go to the header's own fields and two to the PadN type
	// and length, which leaves a padding length of 12. buf must hold the full len.
	const unsigned int len = (hdrlen + 1u) * 8;
	memset(buf, 0, len);
	buf[0] = IPPROTO_UDP;
	buf[1] = hdrlen;
	buf[2] = IPV6_TLV_PADN;
	buf[3] = (u8)(len - 4);
}

// Like get(), but into the caller's buffer so that a whole header or message list can be compared.
// len must not exceed that buffer, and val stays 0.
got get_hdr(struct sock *sk, int optname, u8 *buf, int len)
{
	got g = {0, len, 0};
	g.err = do_ipv6_getsockopt(sk, SOL_IPV6_LEVEL, optname, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&g.len));
	return g;
}

} // namespace

KTEST(ipv6_sockopt, sticky_headers_replace_one_kind_and_a_bad_one_leaves_the_old)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	u8 rt[24], hop[16], out[64];

	// What the socket adds to each packet's network layer: the header,
	// then the header and its sticky extension headers.
	KTEST_EXPECT_EQ(t, kernel_sock_ip_overhead(s.sk), 40U);
	rthdr(rt, IPV6_SRCRT_TYPE_2, 2, 1);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_RTHDR, rt, sizeof(rt)), 0);
	opthdr(hop, 1);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_HOPOPTS, hop, sizeof(hop)), 0);
	// Kept so that the pointer can be compared after the refused headers. The structure belongs to
	// the socket and is replaced by the next successful set.
	const struct ipv6_txoptions *opt = s.np->opt;
	KTEST_ASSERT(t, opt != nullptr);
	// The routing header's 24 bytes and the hop-by-hop header's 16. With the fixed 40-byte IPv6
	// header this makes the overhead of 80 below.
	KTEST_EXPECT_EQ(t, opt->opt_nflen, 40U);
	KTEST_EXPECT_EQ(t, kernel_sock_ip_overhead(s.sk), 80U);
	// Just the current options are charged to the socket. If replacing them left the old charge
	// behind, this would be larger than tot_len.
	KTEST_EXPECT_EQ(t, atomic_read(&s.sk->sk_omem_alloc), opt->tot_len);

	// Refused headers: type 0, a wrong segment count, a length that is
	// not a multiple of 8, one shorter than its own length field.
	struct bad {
		int optname;
		u8 type, hdrlen, segleft;
		unsigned int len;
	};
	// The row with hdrlen 3 claims 32 bytes while 24 are passed. The row with length 20 fails for
	// the opposite reason: the bytes end before the header does.
	static const bad bads[] = {
		{IPV6_RTHDR, 0, 2, 1, 24},
		{IPV6_RTHDR, IPV6_SRCRT_TYPE_2, 2, 2, 24},
		{IPV6_RTHDR, IPV6_SRCRT_TYPE_4, 2, 1, 24},
		{IPV6_RTHDR, IPV6_SRCRT_TYPE_2, 2, 1, 20},
		{IPV6_RTHDR, IPV6_SRCRT_TYPE_2, 3, 1, 24},
		{IPV6_DSTOPTS, 0, 0, 0, 6},
	};
	for (const bad &b : bads) {
		u8 buf[32];
		// Also used for the destination options row, where the length of 6 is what gets refused,
		// so the content does not matter.
		rthdr(buf, b.type, b.hdrlen, b.segleft);
		KTEST_EXPECT_EQ(t, set(s.sk, b.optname, buf, b.len), -EINVAL);
	}
	// The same pointer, so a failed set neither freed nor rebuilt the options that were in force.
	KTEST_EXPECT(t, s.np->opt == opt);

	got g = get_hdr(s.sk, IPV6_RTHDR, out, sizeof(out));
	KTEST_EXPECT_EQ(t, g.err, 0);
	KTEST_EXPECT_EQ(t, g.len, 24);
	KTEST_EXPECT_EQ(t, memcmp(out, rt, sizeof(rt)), 0);
	// Cut to the caller's room.
	g = get_hdr(s.sk, IPV6_HOPOPTS, out, 10);
	KTEST_EXPECT_EQ(t, g.len, 10);
	KTEST_EXPECT_EQ(t, memcmp(out, hop, 10), 0);
	// A kind that was never set reads as length 0.
	KTEST_EXPECT_EQ(t, get_hdr(s.sk, IPV6_DSTOPTS, out, sizeof(out)).len, 0);

	// No bytes remove the kind; the other stays.
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_RTHDR, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, get_hdr(s.sk, IPV6_RTHDR, out, sizeof(out)).len, 0);
	KTEST_EXPECT_EQ(t, get_hdr(s.sk, IPV6_HOPOPTS, out, sizeof(out)).len, 16);
	KTEST_EXPECT_EQ(t, s.np->opt->opt_nflen, 16U);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_HOPOPTS, nullptr, 0), 0);
	// With the last kind gone the whole structure is dropped, not kept empty, and the check below
	// shows its charge returned.
	KTEST_EXPECT(t, s.np->opt == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&s.sk->sk_omem_alloc), 0);
}

namespace {

// A control buffer being filled with messages.
struct cmsgs {
	u8 buf[512] __attribute__((aligned(8)));
	// Where the next message starts, padding included. It is also the control length given to the
	// kernel.
	size_t used = 0;
	cmsgs() { memset(buf, 0, sizeof(buf)); }
	// Appends one message without checking for room, so the messages of a case together must fit
	// in 512 bytes. cmsg_len leaves out the padding at the end while used includes it: on a 64-bit
	// kernel an int gives a length of 20 and moves used on by 24, which keeps the next header
	// aligned.
	void add(int level, int type, const void *data, size_t len)
	{
		auto *c = (struct cmsghdr *)(buf + used);
		c->cmsg_len = CMSG_LEN(len);
		c->cmsg_level = level;
		c->cmsg_type = type;
		memcpy(CMSG_DATA(c), data, len);
		used += CMSG_SPACE(len);
	}
	void add_int(int type, int val) { add(SOL_IPV6_LEVEL, type, &val, sizeof(val)); }
	void pktinfo(const struct in6_addr &addr, int ifindex)
	{
		struct in6_pktinfo info = {addr, ifindex};
		add(SOL_IPV6_LEVEL, IPV6_PKTINFO, &info, sizeof(info));
	}
};

// What a send's control messages made of its flow and settings.
struct sent {
	// The parser stores pointers to the extension headers here. They point into the cmsgs buffer,
	// which must still exist when they are looked at.
	struct ipv6_txoptions opt;
	struct flowi6 fl6;
	// Its opt pointer refers to the opt member of the same structure, so a copied sent would still
	// refer to the original.
	struct ipcm6_cookie ipc6;
	int err;
};

// Parses the messages as a send would, but without sending, and leaves everything in out. Earlier
// content of out is wiped, so one sent can serve several calls. A controllen of 0 means all bytes
// that were added.
void send_ctl(struct sock *sk, cmsgs &c, sent *out, int oif = 0, size_t controllen = 0)
{
	struct msghdr msg = {};
	memset(out, 0, sizeof(*out));
	out->opt.tot_len = sizeof(out->opt);
	out->fl6.flowi6_oif = oif;
	// In these three settings -1 says that no message gave a value. Starting from 0 would look
	// like a hop limit or class that was asked for.
	out->ipc6.hlimit = out->ipc6.tclass = -1;
	out->ipc6.dontfrag = -1;
	out->ipc6.opt = &out->opt;
	msg.msg_control = c.buf;
	msg.msg_controllen = controllen ? controllen : c.used;
	out->err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &out->fl6, &out->ipc6);
}

} // namespace

KTEST(ipv6_cmsg, send_values_in_range_and_malformed_messages)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);

	struct cs {
		int type;
		int value;
		int err;
	};
	// Hop limits and classes are refused above 255, and -1 is accepted as the wish for the
	// default. The don't-fragment value must be 0 or 1, and 99 is a type the parser does not know.
	static const cs cases[] = {
		{IPV6_HOPLIMIT, 256, -EINVAL}, {IPV6_HOPLIMIT, -1, 0},     {IPV6_HOPLIMIT, 64, 0},
		{IPV6_2292HOPLIMIT, -2, -EINVAL}, {IPV6_TCLASS, 256, -EINVAL}, {IPV6_TCLASS, 0xe0, 0},
		{IPV6_DONTFRAG, 2, -EINVAL},   {IPV6_DONTFRAG, 1, 0},      {99, 1, -EINVAL},
	};
	for (const cs &c : cases) {
		cmsgs m;
		m.add_int(c.type, c.value);
		sent r;
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, c.err);
		if (r.err)
			continue;
		// Picks the field that the message type should have filled. What is neither a class nor a
		// don't-fragment message lands in the hop limit.
		const int v = c.type == IPV6_TCLASS	 ? r.ipc6.tclass
			      : c.type == IPV6_DONTFRAG ? r.ipc6.dontfrag
							: r.ipc6.hlimit;
		KTEST_EXPECT_EQ(t, v, c.value);
	}

	sent r;
	{
		// A value of two bytes is not an integer message.
		cmsgs m;
		u16 v = 5;
		m.add(SOL_IPV6_LEVEL, IPV6_HOPLIMIT, &v, sizeof(v));
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, -EINVAL);
	}
	{
		// A header shorter than a header, or longer than the buffer.
		cmsgs m;
		// A well-formed message whose length field is then overwritten. On a 64-bit kernel the
		// header alone takes 16 bytes, so 8 is too short.
		m.add_int(IPV6_HOPLIMIT, 5);
		((struct cmsghdr *)m.buf)->cmsg_len = 8;
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, -EINVAL);
		((struct cmsghdr *)m.buf)->cmsg_len = m.used + 8;
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, -EINVAL);
		// Less than one header in all: nothing to parse.
		send_ctl(s.sk, m, &r, 0, sizeof(struct cmsghdr) - 1);
		// The bad length is still in the buffer, so the 0 also shows that the message was not
		// examined at all.
		KTEST_EXPECT_EQ(t, r.err, 0);
	}
	{
		// Other levels pass by; the IPv6 messages after them count.
		cmsgs m;
		m.add(99, 1, "abcd", 4);
		m.add_int(IPV6_HOPLIMIT, 7);
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, 0);
		KTEST_EXPECT_EQ(t, r.ipc6.hlimit, 7);
	}
	{
		// A flow label must keep the version bits the flow has.
		cmsgs m;
		// The flow has no label yet, so this is accepted without its top four bits and leaves
		// 0x00012345.
		__be32 info = htonl(0x10012345);
		m.add(SOL_IPV6_LEVEL, IPV6_FLOWINFO, &info, sizeof(info));
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, 0);
		KTEST_EXPECT_EQ(t, ntohl(r.fl6.flowlabel), 0x00012345U);
		// Built by hand because send_ctl would clear the flow first. The flow now has a label with
		// 2 in its top four bits, against the message's 1, and that mismatch is refused.
		struct msghdr msg = {};
		msg.msg_control = m.buf;
		msg.msg_controllen = m.used;
		r.fl6.flowlabel = htonl(0x20000001);
		KTEST_EXPECT_EQ(t, ip6_datagram_send_ctl(env.net, s.sk, &msg, &r.fl6, &r.ipc6), -EINVAL);
	}
}

KTEST(ipv6_cmsg, send_headers_replace_and_count_once)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	u8 rt1[24], rt2[24], dst[8], hop[8];
	rthdr(rt1, IPV6_SRCRT_TYPE_2, 2, 1);
	rthdr(rt2, IPV6_SRCRT_TYPE_2, 2, 1);
	// Makes the second routing header differ from the first in one byte, so the case can see which
	// of them was kept.
	rt2[23] = 0x43;
	opthdr(dst, 0);
	opthdr(hop, 0);
	sent r;
	{
		cmsgs m;
		m.add(SOL_IPV6_LEVEL, IPV6_RTHDR, rt1, sizeof(rt1));
		m.add(SOL_IPV6_LEVEL, IPV6_RTHDR, rt2, sizeof(rt2));
		m.add(SOL_IPV6_LEVEL, IPV6_DSTOPTS, dst, sizeof(dst));
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, 0);
		KTEST_ASSERT(t, r.opt.srcrt != nullptr);
		KTEST_EXPECT_EQ(t, ((u8 *)r.opt.srcrt)[23], 0x43);
		// The later routing header replaces the first, whose 24 bytes are taken off again;
		// counting both would give 48. The destination options are counted apart, in the part that
		// may be fragmented.
		KTEST_EXPECT_EQ(t, r.opt.opt_nflen, 24U);
		KTEST_EXPECT_EQ(t, r.opt.opt_flen, 8U);
		// The headers stay in the caller's buffer.
		KTEST_EXPECT(t, (u8 *)r.opt.dst1opt > m.buf && (u8 *)r.opt.dst1opt < m.buf + m.used);
	}
	{
		// In the older form destination options before a routing header
		// are for its hops.
		cmsgs m;
		m.add(SOL_IPV6_LEVEL, IPV6_2292DSTOPTS, dst, sizeof(dst));
		m.add(SOL_IPV6_LEVEL, IPV6_2292RTHDR, rt1, sizeof(rt1));
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, 0);
		KTEST_EXPECT(t, r.opt.dst1opt == nullptr);
		KTEST_EXPECT(t, r.opt.dst0opt != nullptr);
		KTEST_EXPECT_EQ(t, r.opt.opt_flen, 0U);
		// The options' 8 bytes move from the fragmentable count to the other one when the routing
		// header turns up: 8 and 24 make 32, and opt_flen falls back to 0.
		KTEST_EXPECT_EQ(t, r.opt.opt_nflen, 32U);
	}
	struct bad {
		// The second message is the one expected to fail. A type1 of 0 means that it is sent
		// alone; otherwise the same header bytes are sent twice.
		int type1, type2;
		const u8 *hdr;
		size_t len;
	};
	u8 rt0[24], rtshort[24];
	rthdr(rt0, 0, 2, 1);
	// Complete in memory and cut just by the length of 20 in its row, so the refusal comes from
	// the missing bytes.
	rthdr(rtshort, IPV6_SRCRT_TYPE_2, 2, 1);
	const bad bads[] = {
		// A second hop-by-hop header, or a second older-form
		// destination options header.
		{IPV6_HOPOPTS, IPV6_HOPOPTS, hop, sizeof(hop)},
		{IPV6_2292DSTOPTS, IPV6_2292DSTOPTS, dst, sizeof(dst)},
		// Routing type 0; a home-address header cut short.
		{0, IPV6_RTHDR, rt0, sizeof(rt0)},
		{0, IPV6_RTHDR, rtshort, 20},
		// An options header cut short of its own length.
		{0, IPV6_DSTOPTS, dst, 6},
	};
	for (const bad &b : bads) {
		cmsgs m;
		if (b.type1)
			m.add(SOL_IPV6_LEVEL, b.type1, b.hdr, b.len);
		m.add(SOL_IPV6_LEVEL, b.type2, b.hdr, b.len);
		send_ctl(s.sk, m, &r);
		KTEST_EXPECT_EQ(t, r.err, -EINVAL);
	}
}

KTEST(ipv6_cmsg, send_packet_information_chooses_a_usable_source)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	// The accepted rows below need ::1 to be an address of this namespace. Without it they would
	// fail for a reason the case does not test.
	KTEST_ASSERT(t, ipv6_chk_addr(env.net, &LOOPBACK, nullptr, 0));
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	const int lo = env.lo->ifindex;
	// The foreign address belongs to no device here, and the link-local one means nothing until a
	// device is named.
	const struct in6_addr any = {}, foreign = doc(0x99), ll = fe80(1);

	struct cs {
		const struct in6_addr *addr;
		int ifindex;
		int flow_oif;
		int err;
		// Checked for failing rows as well, since the flow may already be changed when the error
		// is found.
		int oif_after;
	};
	// A device index in the message is put into an open flow before the device is looked up, so
	// the row with 99999 fails but leaves that number behind. A flow already tied to another
	// device keeps its own.
	const cs cases[] = {
		{&LOOPBACK, 0, 0, 0, 0},
		{&LOOPBACK, lo, 0, 0, lo},
		{&foreign, 0, 0, -EINVAL, 0},
		{&ll, 0, 0, -EINVAL, 0},
		{&any, 99999, 0, -ENODEV, 99999},
		// The flow's own device differs and the socket is not bound.
		{&any, lo, lo + 50, -EINVAL, lo + 50},
		{&any, lo, 0, 0, lo},
	};
	for (const cs &c : cases) {
		cmsgs m;
		m.pktinfo(*c.addr, c.ifindex);
		sent r;
		send_ctl(s.sk, m, &r, c.flow_oif);
		KTEST_EXPECT_EQ(t, r.err, c.err);
		KTEST_EXPECT_EQ(t, r.fl6.flowi6_oif, c.oif_after);
		if (!c.err)
			KTEST_EXPECT_EQ(t, memcmp(r.fl6.saddr, c.addr, 16), 0);
	}
	// A free-binding socket may name any source.
	inet_set_bit(INET_FLAGS_FREEBIND, s.sk);
	// The same foreign source that was refused above, so the flag alone makes the difference.
	cmsgs m;
	m.pktinfo(foreign, 0);
	sent r;
	send_ctl(s.sk, m, &r);
	KTEST_EXPECT_EQ(t, r.err, 0);
	KTEST_EXPECT_EQ(t, memcmp(r.fl6.saddr, &foreign, 16), 0);
}

KTEST(ipv6_sockopt, packet_options_install_sticky_headers_from_control_messages)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	u8 rt[24], out[64];
	rthdr(rt, IPV6_SRCRT_TYPE_2, 2, 1);
	cmsgs m;
	m.add(SOL_IPV6_LEVEL, IPV6_RTHDR, rt, sizeof(rt));
	m.add_int(IPV6_HOPLIMIT, 3);
	// The option takes the same messages as a send, but the headers found are copied into the
	// socket and stay. They then read back through the ordinary header option.
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_2292PKTOPTIONS, m.buf, (unsigned int)m.used), 0);
	got g = get_hdr(s.sk, IPV6_RTHDR, out, sizeof(out));
	KTEST_EXPECT_EQ(t, g.len, 24);
	KTEST_EXPECT_EQ(t, memcmp(out, rt, sizeof(rt)), 0);

	// A bad message keeps what was installed.
	cmsgs bad;
	// A hop limit of 300 is out of range, so the parse fails before anything is installed.
	bad.add_int(IPV6_HOPLIMIT, 300);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_2292PKTOPTIONS, bad.buf, (unsigned int)bad.used), -EINVAL);
	KTEST_EXPECT_EQ(t, get_hdr(s.sk, IPV6_RTHDR, out, sizeof(out)).len, 24);
	// The buffer has 512 bytes, far fewer than this length claims. The call must therefore refuse
	// on the length before it copies.
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_2292PKTOPTIONS, m.buf, 65 * 1024 + 1), -EINVAL);
	// Nothing removes them.
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_2292PKTOPTIONS, nullptr, 0), 0);
	KTEST_EXPECT(t, s.np->opt == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&s.sk->sk_omem_alloc), 0);
}

KTEST(ipv6_sockopt, sticky_packet_information_and_its_stream_read_back)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, STREAM, IPPROTO_TCP);
	KTEST_ASSERT(t, s.sk != nullptr);
	const struct in6_addr src = doc(7);
	struct in6_pktinfo info = {src, 0};
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_PKTINFO, &info, sizeof(info)), 0);
	// A bound socket takes only its device or one of its domain.
	s.sk->sk_bound_dev_if = env.lo->ifindex;
	info.ipi6_ifindex = 0;
	// Index 0 names no device, which does not match the one the socket is bound to.
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_PKTINFO, &info, sizeof(info)), -EINVAL);
	info.ipi6_ifindex = env.lo->ifindex;
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_PKTINFO, &info, sizeof(info)), 0);
	// Unbound again, so the index read back below has to come from the stored packet information.
	s.sk->sk_bound_dev_if = 0;

	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_RECVPKTINFO, 1), 0);
	KTEST_EXPECT_EQ(t, set_int(s.sk, IPV6_RECVHOPLIMIT, 1), 0);
	// Set directly. It is the value the hop limit message of the read-back is expected to carry.
	s.np->mcast_hops = 9;
	u8 buf[128] __attribute__((aligned(8)));
	got g = get_hdr(s.sk, IPV6_2292PKTOPTIONS, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, g.err, 0);
	// On a 64-bit kernel the 20-byte information takes 40 bytes and the int takes 24, so 64 are
	// written of the 128 offered.
	KTEST_ASSERT_EQ(t, g.len, (int)(CMSG_SPACE(sizeof(info)) + CMSG_SPACE(sizeof(int))));
	auto *c = (struct cmsghdr *)buf;
	KTEST_EXPECT_EQ(t, c->cmsg_level, SOL_IPV6_LEVEL);
	KTEST_EXPECT_EQ(t, c->cmsg_type, IPV6_PKTINFO);
	struct in6_pktinfo back;
	memcpy(&back, CMSG_DATA(c), sizeof(back));
	KTEST_EXPECT(t, ipv6_addr_equal(&back.ipi6_addr, &src));
	KTEST_EXPECT_EQ(t, back.ipi6_ifindex, env.lo->ifindex);
	c = (struct cmsghdr *)(buf + CMSG_SPACE(sizeof(info)));
	KTEST_EXPECT_EQ(t, c->cmsg_type, IPV6_HOPLIMIT);
	KTEST_EXPECT_EQ(t, *(int *)CMSG_DATA(c), 9);
}

namespace {

// The receive side: an IPv6 packet as input hands it to a transport,
// with a hop-by-hop header of hbh_len bytes (0: none) and 8 bytes of UDP.
struct sk_buff *rx_packet(const struct in6_addr &daddr, int iif, unsigned int hbh_len, unsigned int linear_cut = 0)
{
	// The fixed header of 40 bytes, the optional one and 8 for UDP. hbh_len must be a multiple of
	// 8, as the header's length field cannot express anything else.
	const unsigned int len = sizeof(struct ipv6hdr) + hbh_len + 8;
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *ip6 = (struct ipv6hdr *)skb_put_zero(skb, len);
	// Class 0xb8 and label 0x54321 share the first word with the version. Without the version the
	// word reads 0x0b854321, which a receive case looks for.
	ip6_flow_hdr(ip6, 0xb8, htonl(0x54321));
	ip6->nexthdr = hbh_len ? NEXTHDR_HOP : NEXTHDR_UDP;
	ip6->hop_limit = 33;
	ip6->saddr = doc(1);
	ip6->daddr = daddr;
	u8 *p = (u8 *)(ip6 + 1);
	if (hbh_len) {
		opthdr(p, (u8)(hbh_len / 8 - 1));
		p += hbh_len;
	}
	skb_set_transport_header(skb, (int)(p - skb->data));
	// Bytes 2 and 3 of the UDP header are the destination port, here 0x1234 in network order.
	p[2] = 0x12;
	p[3] = 0x34;
	skb->protocol = htons(ETH_P_IPV6);
	// Input leaves its notes in the control block, so stale bytes there would pass for flags. The
	// device index and the hop-by-hop flag are filled in just as the receive code expects to find
	// them.
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = iif;
	if (hbh_len)
		IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	// Shortens the packet while the flag and the header's length field still promise the full
	// header, which is the mismatch one case needs.
	if (linear_cut)
		skb_trim(skb, linear_cut);
	return skb;
}

struct received {
	u8 buf[512] __attribute__((aligned(8)));
	size_t len;
	// Returns the first IPv6-level message of that type, or null. It moves on by the aligned
	// length of each message, so it relies on the kernel having written nonzero lengths.
	const struct cmsghdr *find(int type) const
	{
		for (size_t off = 0; off + sizeof(struct cmsghdr) <= len;) {
			auto *c = (const struct cmsghdr *)(buf + off);
			if (c->cmsg_level == SOL_IPV6_LEVEL && c->cmsg_type == type)
				return c;
			off += CMSG_ALIGN(c->cmsg_len);
		}
		return nullptr;
	}
	// Counts messages of every level, so an unexpected extra one is noticed even if no find() asks
	// for it.
	int count() const
	{
		int n = 0;
		for (size_t off = 0; off + sizeof(struct cmsghdr) <= len; n++)
			off += CMSG_ALIGN(((const struct cmsghdr *)(buf + off))->cmsg_len);
		return n;
	}
};

void recv_ctl(struct sock *sk, struct sk_buff *skb, received *r)
{
	struct msghdr msg = {};
	memset(r->buf, 0, sizeof(r->buf));
	msg.msg_control = r->buf;
	msg.msg_controllen = sizeof(r->buf);
	ip6_datagram_recv_ctl(sk, &msg, skb);
	// The kernel lowers msg_controllen by what it writes, so the difference from the full size is
	// the space used.
	r->len = sizeof(r->buf) - msg.msg_controllen;
}

// A missing message gives -1000, which matches no expected value and fails the comparison without
// reading through null.
int cmsg_int_of(const struct cmsghdr *c) { return c ? *(const int *)CMSG_DATA(c) : -1000; }

} // namespace

KTEST(ipv6_cmsg, receive_messages_the_socket_asked_for)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	opt6_sock s(t, env.net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	const struct in6_addr ll = fe80(5), global = doc(2);

	struct sk_buff *skb = rx_packet(ll, 4, 16);
	KTEST_ASSERT(t, skb != nullptr);
	received r;
	// With no option turned on, the same packet yields no messages at all.
	recv_ctl(s.sk, skb, &r);
	KTEST_EXPECT_EQ(t, r.len, 0U);

	for (int opt : {IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_FLOWINFO, IPV6_RECVHOPOPTS,
			IPV6_RECVORIGDSTADDR, IPV6_2292PKTINFO})
		KTEST_EXPECT_EQ(t, set_int(s.sk, opt, 1), 0);
	recv_ctl(s.sk, skb, &r);
	// One message for each of the seven options. The two forms of packet information are reported
	// separately, under their own types.
	KTEST_EXPECT_EQ(t, r.count(), 7);

	const struct cmsghdr *c = r.find(IPV6_PKTINFO);
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(sizeof(struct in6_pktinfo)));
	const auto *info = (const struct in6_pktinfo *)CMSG_DATA(c);
	KTEST_EXPECT(t, ipv6_addr_equal(&info->ipi6_addr, &ll));
	KTEST_EXPECT_EQ(t, info->ipi6_ifindex, 4);
	KTEST_EXPECT(t, r.find(IPV6_2292PKTINFO) != nullptr);
	KTEST_EXPECT_EQ(t, cmsg_int_of(r.find(IPV6_HOPLIMIT)), 33);
	KTEST_EXPECT_EQ(t, cmsg_int_of(r.find(IPV6_TCLASS)), 0xb8);
	c = r.find(IPV6_FLOWINFO);
	KTEST_ASSERT(t, c != nullptr);
	// The first word of the packet without its version: class 0xb8 above the label 0x54321.
	KTEST_EXPECT_EQ(t, ntohl(*(const __be32 *)CMSG_DATA(c)), 0x0b854321U);
	c = r.find(IPV6_HOPOPTS);
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(16));
	KTEST_EXPECT_EQ(t, ((const u8 *)CMSG_DATA(c))[1], 1);
	c = r.find(IPV6_ORIGDSTADDR);
	KTEST_ASSERT(t, c != nullptr);
	const auto *sin6 = (const struct sockaddr_in6 *)CMSG_DATA(c);
	KTEST_EXPECT_EQ(t, sin6->sin6_family, AF_INET6);
	KTEST_EXPECT_EQ(t, ntohs(sin6->sin6_port), 0x1234);
	KTEST_EXPECT(t, ipv6_addr_equal(&sin6->sin6_addr, &ll));
	// A link-local destination names its device.
	KTEST_EXPECT_EQ(t, sin6->sin6_scope_id, 4U);
	kfree_skb(skb);

	// A global destination names none; a hop-by-hop header running past
	// the linear data is not reported.
	skb = rx_packet(global, 4, 16, sizeof(struct ipv6hdr) + 12);
	KTEST_ASSERT(t, skb != nullptr);
	// The cut leaves 52 bytes, while the hop-by-hop header would end at 56. The transport header
	// is moved back to offset 40 so that four port bytes are still present; otherwise the
	// original-destination message looked for below could be missing as well.
	skb_set_transport_header(skb, (int)sizeof(struct ipv6hdr));
	recv_ctl(s.sk, skb, &r);
	KTEST_EXPECT(t, r.find(IPV6_HOPOPTS) == nullptr);
	c = r.find(IPV6_ORIGDSTADDR);
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_EQ(t, ((const struct sockaddr_in6 *)CMSG_DATA(c))->sin6_scope_id, 0U);
	kfree_skb(skb);

	// An IPv4 packet of a dual-stack socket: its mapped destination and
	// the device IPv4 noted.
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reset_network_header(skb);
	// A bare IPv4 header with 8 bytes behind it. An ihl of 5 says that the header has no options.
	auto *iph = (struct iphdr *)skb_put_zero(skb, sizeof(struct iphdr) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->daddr = htonl(0x7f000001);
	skb->protocol = htons(ETH_P_IP);
	memset(skb->cb, 0, sizeof(skb->cb));
	((struct in_pktinfo *)skb->cb)->ipi_ifindex = 6;
	recv_ctl(s.sk, skb, &r);
	// The seven options are still on, but for an IPv4 packet just the packet information is
	// produced.
	KTEST_EXPECT_EQ(t, r.count(), 1);
	c = r.find(IPV6_PKTINFO);
	KTEST_ASSERT(t, c != nullptr);
	info = (const struct in6_pktinfo *)CMSG_DATA(c);
	struct in6_addr mapped;
	ipv6_addr_set_v4mapped(htonl(0x7f000001), &mapped);
	KTEST_EXPECT(t, ipv6_addr_equal(&info->ipi6_addr, &mapped));
	KTEST_EXPECT_EQ(t, info->ipi6_ifindex, 6);
	kfree_skb(skb);
}

namespace {

// Owns one test device for a case. create_raw may fail and leave dev null, so the case has to
// check it.
struct raw_dev {
	struct net_device *dev = create_raw();
	~raw_dev()
	{
		if (!dev)
			return;
		unregister_netdev(dev);
		// The queue lies in the device's private area. It has to be emptied after unregistering,
		// when nothing more is sent, and before free_netdev releases that memory.
		skb_queue_purge(&((raw_priv *)netdev_priv(dev))->sent);
		free_netdev(dev);
	}
};

// Members go in reverse: the IPv6 record before its device.
struct mc_fixture {
	raw_dev raw;
	// A plain copy of the pointer; raw stays the owner. It has to be declared after raw and before
	// ref, because each is initialised from the one above it.
	struct net_device *dev = raw.dev;
	idev_ref ref{dev};
	mld_sysctls sysctls;
};

void group_req_of(struct group_req *gr, int ifindex, const struct in6_addr &g)
{
	// Clears the padding and the unused tail of the address storage before the two fields are
	// filled.
	memset(gr, 0, sizeof(*gr));
	gr->gr_interface = (u32)ifindex;
	sin6_at(&gr->gr_group, g);
}

} // namespace

KTEST(ipv6_sockopt, group_requests_and_a_source_filter_read_in_part)
{
	mc_fixture f;
	KTEST_ASSERT(t, f.dev && f.ref.idev);
	opt6_sock s(t, &init_net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x71), g2 = group(0xe, 0x72);
	const int ifindex = f.dev->ifindex;

	struct group_req gr;
	group_req_of(&gr, ifindex, g);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr, sizeof(gr) - 1), -EINVAL);
	// An IPv4 group in the request.
	struct group_req gr4 = gr;
	gr4.gr_group.ss_family = AF_INET;
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr4, sizeof(gr4)), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr, sizeof(gr)), 0);
	// Joining twice through one socket is refused, and the first membership stays for the filter
	// below.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr, sizeof(gr)), -EADDRINUSE);

	// A filter of 5 sources, read with room for 2: the length of 2.
	const unsigned int n = 5;
	// The header takes 144 bytes and each address storage 128, so five sources make 784 bytes and
	// two make 400.
	const size_t size = GROUP_FILTER_SIZE(n);
	auto *gsf = (struct group_filter *)kzalloc(size, GFP_KERNEL);
	KTEST_ASSERT(t, gsf != nullptr);
	gsf->gf_interface = (u32)ifindex;
	sin6_at(&gsf->gf_group, g);
	gsf->gf_fmode = MCAST_INCLUDE;
	gsf->gf_numsrc = n;
	for (unsigned int i = 0; i < n; i++)
		sin6_at(&gsf->gf_slist_flex[i], doc((u8)(0x10 + i)));
	// One byte less no longer holds the five sources that gf_numsrc claims. The next call, with
	// 143 bytes, does not even hold the header.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_MSFILTER, gsf, (unsigned int)size - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_MSFILTER, gsf, (unsigned int)GROUP_FILTER_SIZE(0) - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_MSFILTER, gsf, (unsigned int)size), 0);

	// Wiped so that what is found later was written by the read. From here gf_numsrc tells the
	// kernel how many sources there is room for.
	memset(gsf, 0, size);
	gsf->gf_interface = (u32)ifindex;
	sin6_at(&gsf->gf_group, g);
	gsf->gf_numsrc = 2;
	int len = (int)GROUP_FILTER_SIZE(2);
	KTEST_EXPECT_EQ(t, do_ipv6_getsockopt(s.sk, SOL_IPV6_LEVEL, MCAST_MSFILTER, KERNEL_SOCKPTR(gsf),
					      KERNEL_SOCKPTR(&len)),
			0);
	KTEST_EXPECT_EQ(t, len, 400);
	// The read reports how many sources the filter has, not how many it copied, so a caller can
	// tell that its room was too small. The empty third slot shows that the copy stopped at two.
	KTEST_EXPECT_EQ(t, gsf->gf_numsrc, n);
	KTEST_EXPECT_EQ(t, gsf->gf_fmode, (u32)MCAST_INCLUDE);
	for (unsigned int i = 0; i < 2; i++) {
		const struct in6_addr want = doc((u8)(0x10 + i));
		KTEST_EXPECT(t, ipv6_addr_equal(sin6_addr_of_ss(&gsf->gf_slist_flex[i]), &want));
	}
	KTEST_EXPECT_EQ(t, gsf->gf_slist_flex[2].ss_family, 0);
	// The read takes IPv6 groups only and needs its whole header.
	gsf->gf_group.ss_family = AF_INET;
	len = (int)GROUP_FILTER_SIZE(2);
	KTEST_EXPECT_EQ(t, ipv6_get_msfilter(s.sk, KERNEL_SOCKPTR(gsf), KERNEL_SOCKPTR(&len), len), -EADDRNOTAVAIL);
	// The family is still the wrong one, so -EINVAL shows that the length is checked before the
	// group.
	KTEST_EXPECT_EQ(t, ipv6_get_msfilter(s.sk, KERNEL_SOCKPTR(gsf), KERNEL_SOCKPTR(&len), 143), -EINVAL);
	kfree(gsf);

	// Source requests: both addresses must be IPv6 ones; joining with a
	// source joins the group first.
	struct group_source_req gsr = {};
	gsr.gsr_interface = (u32)ifindex;
	sin6_at(&gsr.gsr_group, g2);
	sin6_at(&gsr.gsr_source, doc(0x30));
	struct group_source_req gsr4 = gsr;
	gsr4.gsr_source.ss_family = AF_INET;
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_SOURCE_GROUP, &gsr4, sizeof(gsr4)), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr) - 1), -EINVAL);
	// The socket is not yet a member of g2, so success here includes joining the group.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);

	// Takes the source filter along with the membership, which leaves g free to be joined again
	// below.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_LEAVE_GROUP, &gr, sizeof(gr)), 0);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_LEAVE_GROUP, &gr, sizeof(gr)), -EADDRNOTAVAIL);

	// The older membership request.
	struct ipv6_mreq mreq = {g, ifindex};
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_DROP_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	KTEST_EXPECT_EQ(t, set(s.sk, IPV6_DROP_MEMBERSHIP, &mreq, sizeof(mreq)), -EADDRNOTAVAIL);
}

namespace {

// The calls of the test run as a 32-bit program's while it lives.
struct compat_call {
	// Marks the current task, so it affects each call made until the destructor runs. The
	// destructor clears the flag instead of restoring it, which assumes that it was clear before.
	compat_call() { current->thread_info.status |= TS_COMPAT; }
	~compat_call() { current->thread_info.status &= ~TS_COMPAT; }
};

} // namespace

KTEST(ipv6_sockopt, a_32_bit_caller_joins_and_filters_in_its_own_layout)
{
	mc_fixture f;
	KTEST_ASSERT(t, f.dev && f.ref.idev);
	opt6_sock s(t, &init_net, DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, s.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x73);
	const u32 ifindex = (u32)f.dev->ifindex;
	// Declared after the socket and the fixture, so it ends first and their cleanup runs as a
	// native caller.
	compat_call compat;
	KTEST_ASSERT(t, in_compat_syscall());

	struct compat_group_req gr = {};
	gr.gr_interface = ifindex;
	struct __kernel_sockaddr_storage ss;
	sin6_at(&ss, g);
	// Copied by offset because the 32-bit layout puts the group right after the 4-byte index,
	// where its type's usual 8-byte alignment does not hold.
	memcpy((u8 *)&gr + offsetof(struct compat_group_req, gr_group), &ss, sizeof(ss));
	// The native length is not needed, the 32-bit one is.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr, sizeof(gr) - 1), -EINVAL);
	// The 32-bit request is 4 and 128 bytes, 132 in all. The native one has padding after the
	// index and needs 136.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_JOIN_GROUP, &gr, sizeof(gr)), 0);

	const unsigned int n = 3;
	// The header is 140 bytes here against 144 in the native layout. A kernel that read the native
	// offsets would find the wrong mode, count and sources.
	const size_t hdr = offsetof(struct compat_group_filter, gf_slist_flex);
	const size_t size = hdr + n * sizeof(struct __kernel_sockaddr_storage);
	u8 *buf = (u8 *)kzalloc(size, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	auto *gf = (struct compat_group_filter *)buf;
	gf->gf_interface = ifindex;
	memcpy(buf + offsetof(struct compat_group_filter, gf_group), &ss, sizeof(ss));
	gf->gf_fmode = MCAST_INCLUDE;
	gf->gf_numsrc = n;
	for (unsigned int i = 0; i < n; i++) {
		struct __kernel_sockaddr_storage src;
		sin6_at(&src, doc((u8)(0x50 + i)));
		// The sources start at offset 140, which is not a multiple of 8, so they are copied and
		// not written through a pointer.
		memcpy(buf + hdr + i * sizeof(src), &src, sizeof(src));
	}
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_MSFILTER, buf, (unsigned int)size - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_MSFILTER, buf, (unsigned int)size), 0);

	// Read back with room for one source.
	memset(buf + hdr, 0, size - hdr);
	gf->gf_numsrc = 1;
	gf->gf_fmode = 0;
	// Room for the header and one source, 268 bytes. The count comes back as 3 all the same.
	int len = (int)(hdr + sizeof(struct __kernel_sockaddr_storage));
	KTEST_EXPECT_EQ(t, do_ipv6_getsockopt(s.sk, SOL_IPV6_LEVEL, MCAST_MSFILTER, KERNEL_SOCKPTR(buf),
					      KERNEL_SOCKPTR(&len)),
			0);
	KTEST_EXPECT_EQ(t, len, (int)(hdr + sizeof(struct __kernel_sockaddr_storage)));
	KTEST_EXPECT_EQ(t, gf->gf_numsrc, n);
	KTEST_EXPECT_EQ(t, gf->gf_fmode, (u32)MCAST_INCLUDE);
	struct __kernel_sockaddr_storage first;
	// Copied out to aligned storage before the address is looked at.
	memcpy(&first, buf + hdr, sizeof(first));
	const struct in6_addr want = doc(0x50);
	KTEST_EXPECT(t, ipv6_addr_equal(sin6_addr_of_ss(&first), &want));
	// One byte short of the 32-bit header, 139 bytes, so the read is refused.
	int short_len = (int)hdr - 1;
	KTEST_EXPECT_EQ(t, do_ipv6_getsockopt(s.sk, SOL_IPV6_LEVEL, MCAST_MSFILTER, KERNEL_SOCKPTR(buf),
					      KERNEL_SOCKPTR(&short_len)),
			-EINVAL);
	kfree(buf);

	// The source request in its 260 bytes.
	struct compat_group_source_req gsr = {};
	gsr.gsr_interface = ifindex;
	memcpy((u8 *)&gsr + offsetof(struct compat_group_source_req, gsr_group), &ss, sizeof(ss));
	struct __kernel_sockaddr_storage src;
	sin6_at(&src, doc(0x50));
	memcpy((u8 *)&gsr + offsetof(struct compat_group_source_req, gsr_source), &src, sizeof(src));
	// This source is one of the three the filter installed, so leaving it succeeds only if both
	// addresses were read from their 32-bit places.
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
	KTEST_EXPECT_EQ(t, set(s.sk, MCAST_LEAVE_GROUP, &gr, sizeof(gr)), 0);
}

KTEST(ipv6_sockopt, a_connected_udp_socket_with_an_ipv4_peer_becomes_an_ipv4_socket)
{
	ktest_lo_net env(t);
	KTEST_ASSERT(t, env.ok);
	struct socket *sock = nullptr;
	// A real UDP socket with its struct socket, since the change replaces both the sock's protocol
	// and the socket's operations. The hand-built sockets of the other cases have no struct
	// socket.
	KTEST_ASSERT_EQ(t, sock_create_kern(env.net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct sock *sk = sock->sk;
	struct sockaddr_in6 peer = {};
	peer.sin6_family = AF_INET6;
	peer.sin6_port = htons(9);
	ipv6_addr_set_v4mapped(htonl(0x7f000001), &peer.sin6_addr);
	int v4 = AF_INET;

	KTEST_EXPECT_EQ(t, ipv6_setsockopt(sk, SOL_IPV6_LEVEL, IPV6_ADDRFORM, KERNEL_SOCKPTR(&v4), sizeof(v4)), -ENOTCONN);
	// Connecting a UDP socket just records the peer and a route, so nothing has to listen on the
	// port.
	KTEST_ASSERT_EQ(t, kernel_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT_EQ(t, get(sk, IPV6_ADDRFORM).val, (u32)AF_INET6);
	// Turns a receive flag on so that the zero read from rxopt after the change shows that it was
	// cleared.
	KTEST_EXPECT_EQ(t, set_int(sk, IPV6_RECVPKTINFO, 1), 0);
	KTEST_EXPECT_EQ(t, ipv6_setsockopt(sk, SOL_IPV6_LEVEL, IPV6_ADDRFORM, KERNEL_SOCKPTR(&v4), sizeof(v4)), 0);
	KTEST_EXPECT_EQ(t, sk->sk_family, AF_INET);
	KTEST_EXPECT(t, sk->sk_prot == &udp_prot);
	KTEST_EXPECT(t, sock->ops == &inet_dgram_ops);
	KTEST_EXPECT_EQ(t, inet6_sk(sk)->rxopt.all, 0);
	// Now an IPv4 socket: the IPv6 level is gone from its options.
	KTEST_EXPECT_EQ(t, do_ipv6_setsockopt(sk, SOL_IPV6_LEVEL, IPV6_RECVPKTINFO, KERNEL_SOCKPTR(&v4), 4),
			-ENOPROTOOPT);
	// Ends the socket through the IPv4 operations it has now, so the release path after the change
	// is exercised too.
	sock_release(sock);
}

} // namespace ipv6_sockglue_ktest
