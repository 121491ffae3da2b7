// In-kernel tests of ICMP errors about UDP datagrams, on a fresh namespace
// with loopback up: which message reaches which socket (connected or not,
// with IP_RECVERR or without, each path-MTU mode) as what error, what the
// error queue holds, and that an error for a flow without socket counts
// one ICMP input error.
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

#include "lo_net.h"

namespace udp_err_ktest {

namespace {

constexpr __be32 LOCALHOST = htonl(0x7f000001);
constexpr __be32 PEER = htonl(0x7f000002);
constexpr u16 PEER_PORT = 7777;

// The ICMP error from PEER about a datagram sport -> PEER:PEER_PORT with
// quoted bytes of payload, as ICMP hands it to the transport: data at the
// quoted header, the transport header at the ICMP header. With ext, the
// quoted datagram's length in words goes in the ICMP header's sixth byte
// and ext_len bytes of extension follow the datagram.
struct sk_buff *icmp_error(struct net *net, u8 type, u8 code, u16 sport, int quoted = 8, const u8 *ext = nullptr,
			   int ext_len = 0)
{
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	struct iphdr *outer = ktest_put_iphdr(skb, IPPROTO_ICMP, PEER, LOCALHOST, 8 + 20 + 8 + quoted + ext_len);
	skb_pull(skb, sizeof(*outer));
	skb_reset_transport_header(skb);
	u8 *icmph = (u8 *)skb_put(skb, 8);
	memset(icmph, 0, 8);
	icmph[0] = type;
	icmph[1] = code;
	if (ext)
		icmph[5] = (u8)((20 + 8 + quoted) / 4);
	skb_pull(skb, 8);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = LOCALHOST;
	iph->daddr = PEER;
	struct udphdr *uh = (struct udphdr *)skb_put(skb, sizeof(*uh));
	uh->source = htons(sport);
	uh->dest = htons(PEER_PORT);
	uh->len = htons(8 + quoted);
	memset(skb_put(skb, quoted), 0x5a, quoted);
	if (ext)
		memcpy(skb_put(skb, ext_len), ext, ext_len);
	ktest_from_loopback(skb, net);
	return skb;
}

struct socket *udp_socket(struct ktest *t, struct net *net, bool connected)
{
	struct socket *sock = nullptr;
	KTEST_EXPECT_EQ(t, sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	if (!sock)
		return nullptr;
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = LOCALHOST;
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	if (connected) {
		struct sockaddr_in p = {};
		p.sin_family = AF_INET;
		p.sin_addr.s_addr = PEER;
		p.sin_port = htons(PEER_PORT);
		KTEST_EXPECT_EQ(t, kernel_connect(sock, (struct sockaddr *)&p, sizeof(p), 0), 0);
	}
	return sock;
}

} // namespace

KTEST(udp_err, icmp_errors_reach_the_sending_socket)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);

	struct cs {
		const char *what;
		u8 type, code;
		bool connected, recverr;
		u8 pmtudisc;
		int sk_err;	// 0: nothing reported
		int queued;	// errno on the error queue, 0 for none
	};
	const cs cases[] = {
		{"port unreachable, connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, false, IP_PMTUDISC_WANT,
		 ECONNREFUSED, 0},
		{"port unreachable, unconnected: silent", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, false,
		 IP_PMTUDISC_WANT, 0, 0},
		{"port unreachable, unconnected with IP_RECVERR", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, true,
		 IP_PMTUDISC_WANT, ECONNREFUSED, ECONNREFUSED},
		{"host unreachable is soft: silent", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, true, false, IP_PMTUDISC_WANT,
		 0, 0},
		{"host unreachable with IP_RECVERR", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, true, true, IP_PMTUDISC_WANT,
		 EHOSTUNREACH, EHOSTUNREACH},
		{"unknown unreachable code", ICMP_DEST_UNREACH, 16, false, true, IP_PMTUDISC_WANT, EHOSTUNREACH,
		 EHOSTUNREACH},
		{"fragmentation needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, false, IP_PMTUDISC_WANT, EMSGSIZE, 0},
		{"fragmentation needed, never DF: silent", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, true,
		 IP_PMTUDISC_DONT, 0, 0},
		{"source quench: ignored", ICMP_SOURCE_QUENCH, 0, true, true, IP_PMTUDISC_WANT, 0, 0},
		{"redirect: not reported", ICMP_REDIRECT, 0, true, true, IP_PMTUDISC_WANT, 0, 0},
		{"parameter problem", ICMP_PARAMETERPROB, 0, true, false, IP_PMTUDISC_WANT, EPROTO, 0},
		{"time exceeded is soft", ICMP_TIME_EXCEEDED, 0, true, false, IP_PMTUDISC_WANT, 0, 0},
		{"time exceeded with IP_RECVERR", ICMP_TIME_EXCEEDED, 0, false, true, IP_PMTUDISC_WANT, EHOSTUNREACH,
		 EHOSTUNREACH},
	};
	for (const cs &c : cases) {
		int failures = t->failures;
		struct socket *sock = udp_socket(t, f.net, c.connected);
		KTEST_ASSERT(t, sock != nullptr);
		struct sock *sk = sock->sk;
		inet_assign_bit(INET_FLAGS_RECVERR, sk, c.recverr);
		inet_sk(sk)->pmtudisc = c.pmtudisc;
		struct sk_buff *skb = icmp_error(f.net, c.type, c.code, ntohs(inet_sk(sk)->inet_sport));
		KTEST_ASSERT(t, skb != nullptr);
		rcu_read_lock();
		int ret = udp_err(skb, c.code == ICMP_FRAG_NEEDED ? 1200 : 0);
		rcu_read_unlock();
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), c.sk_err);
		struct sk_buff *err = skb_dequeue(&sk->sk_error_queue);
		KTEST_EXPECT_EQ(t, err ? (int)SKB_EXT_ERR(err)->ee.ee_errno : 0, c.queued);
		if (err) {
			// The record quotes the payload behind the UDP header and
			// names the peer's port.
			KTEST_EXPECT_EQ(t, err->len, 8u);
			KTEST_EXPECT_EQ(t, SKB_EXT_ERR(err)->port, htons(PEER_PORT));
			KTEST_EXPECT_EQ(t, SKB_EXT_ERR(err)->ee.ee_origin, (u8)SO_EE_ORIGIN_ICMP);
			kfree_skb(err);
		}
		sock_release(sock);
		if (t->failures > failures)
			pr_err("udp_err: case: %s\n", c.what);
	}

	// Nobody sent from that port: one ICMP input error, and -ENOENT.
	unsigned long inerrors = snmp_fold_field(f.net->mib.icmp_statistics, ICMP_MIB_INERRORS);
	struct sk_buff *skb = icmp_error(f.net, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 9);
	KTEST_ASSERT(t, skb != nullptr);
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, udp_err(skb, 0), -ENOENT);
	rcu_read_unlock();
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, snmp_fold_field(f.net->mib.icmp_statistics, ICMP_MIB_INERRORS) - inerrors, 1UL);
}

// With IP_RECVERR_RFC4884, an error whose quoted datagram announces its
// length reports where the extension starts in what the reader gets (the
// payload behind the UDP header) and whether its objects fit; without
// the option nothing is reported.
KTEST(udp_err, rfc4884_extensions_are_located_for_the_reader)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	// Version 2, no checksum, then one object of the given length.
	const u8 good[] = {0x20, 0, 0, 0, 0, 8, 1, 1, 0, 0, 0, 0};
	const u8 bad[] = {0x20, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0};
	struct cs {
		const char *what;
		u8 type;
		bool option;
		const u8 *ext;
		u16 len;
		u8 flags;
	} cases[] = {
		{"time exceeded", ICMP_TIME_EXCEEDED, true, good, 100, 0},
		{"unreachable, object too short", ICMP_DEST_UNREACH, true, bad, 100, SO_EE_RFC4884_FLAG_INVALID},
		{"without the option", ICMP_TIME_EXCEEDED, false, good, 0, 0},
		{"parameter problem", ICMP_PARAMETERPROB, true, good, 100, 0},
	};
	for (const cs &c : cases) {
		int failures = t->failures;
		struct socket *sock = udp_socket(t, f.net, false);
		KTEST_ASSERT(t, sock != nullptr);
		struct sock *sk = sock->sk;
		inet_assign_bit(INET_FLAGS_RECVERR, sk, true);
		inet_assign_bit(INET_FLAGS_RECVERR_RFC4884, sk, c.option);
		// 128 bytes of quoted datagram: its headers and 100 of payload.
		struct sk_buff *skb = icmp_error(f.net, c.type, 0, ntohs(inet_sk(sk)->inet_sport), 100, c.ext, 12);
		KTEST_ASSERT(t, skb != nullptr);
		rcu_read_lock();
		udp_err(skb, 0);
		rcu_read_unlock();
		kfree_skb(skb);
		struct sk_buff *err = skb_dequeue(&sk->sk_error_queue);
		KTEST_EXPECT(t, err != nullptr);
		if (err) {
			KTEST_EXPECT_EQ(t, SKB_EXT_ERR(err)->ee.ee_rfc4884.len, c.len);
			KTEST_EXPECT_EQ(t, SKB_EXT_ERR(err)->ee.ee_rfc4884.flags, c.flags);
			kfree_skb(err);
		}
		sock_release(sock);
		if (t->failures > failures)
			pr_err("udp_err: case: %s\n", c.what);
	}
}

} // namespace udp_err_ktest
