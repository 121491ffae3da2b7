// In-kernel tests of the IPv4 packet path on a fresh namespace whose
// loopback device is up with 127.0.0.1/8: a packet sent by ip_local_out
// comes back through loopback to a test protocol handler with its header
// right; malformed headers handed to ip_rcv are dropped with the counters
// they call for; delivery re-dispatches and answers unknown protocols;
// and datagram assembly queues one buffer per fragment of the MTU.
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/route.h>
#include <korvu/sockptr.h>
#include <korvu/slab.h>
#include <korvu/rtnetlink.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/socket.h>

#include "ipv4_test_dev.h"

#include "lo_net.h"

namespace ip_path_ktest {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Unassigned protocol numbers the tests claim.
constexpr u8 PROTO = 253;
constexpr u8 PROTO_REDELIVER = 252;
constexpr u8 PROTO_NONE = 251;

// What the test handler saw of the last packet.
struct seen_packet {
	atomic_t count;
	atomic_t redelivered;
	struct iphdr iph;
	bool checksum_ok;
	unsigned int payload_len;
	u8 first_byte;
	int iif;
};
seen_packet seen;

int test_handler(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	seen.iph = *iph;
	seen.checksum_ok = ip_fast_csum((const u8 *)iph, iph->ihl) == 0;
	seen.payload_len = skb->len;
	seen.first_byte = skb->len ? skb->data[0] : 0;
	seen.iif = IPCB(skb)->iif;
	atomic_inc(&seen.count);
	consume_skb(skb);
	return 0;
}

// Asks for the packet to be delivered again as PROTO.
int redeliver_handler(struct sk_buff *skb)
{
	(void)skb;
	atomic_inc(&seen.redelivered);
	return -PROTO;
}

const struct net_protocol test_protocol = {.handler = test_handler, .no_policy = 1};
const struct net_protocol redeliver_protocol = {.handler = redeliver_handler, .no_policy = 1};

bool wait_count(atomic_t *v, int want)
{
	for (int waited = 0; waited < 30000; waited += 10) {
		if (atomic_read(v) >= want)
			return true;
		msleep(10);
	}
	return false;
}

// A fresh namespace with loopback up and the test handlers registered;
// everything is undone on every way out of a test.
struct fixture : ktest_lo_net {
	explicit fixture(struct ktest *t) : ktest_lo_net(t)
	{
		memset(&seen, 0, sizeof(seen));
		bool a = inet_add_protocol(&test_protocol, PROTO) == 0;
		bool b = inet_add_protocol(&redeliver_protocol, PROTO_REDELIVER) == 0;
		KTEST_EXPECT(t, a && b);
		ok = ok && a && b;
	}
	~fixture()
	{
		inet_del_protocol(&test_protocol, PROTO);
		inet_del_protocol(&redeliver_protocol, PROTO_REDELIVER);
	}
};

unsigned long ipstat(struct net *net, int field) { return snmp_fold_field(net->mib.ip_statistics, field); }

// This host's own route through loopback, to 127.0.0.1 (what an output
// lookup without destination gives); its input method is local delivery.
struct rtable *local_route(struct ktest *t, struct net *net, struct flowi4 *fl4)
{
	memset(fl4, 0, sizeof(*fl4));
	struct rtable *rt = ip_route_output_key(net, fl4);
	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return nullptr;
	KTEST_EXPECT_EQ(t, fl4->daddr, ip(127, 0, 0, 1));
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	return rt;
}

// A packet to 127.0.0.1 with room for its header, routed for output.
struct sk_buff *routed_packet(struct ktest *t, struct fixture *f, u8 protocol, unsigned int payload)
{
	struct flowi4 fl4;
	struct rtable *rt = local_route(t, f->net, &fl4);
	if (!rt)
		return nullptr;

	struct sk_buff *skb = alloc_skb(128 + payload, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	skb_reserve(skb, 64 + sizeof(struct iphdr));
	memset(skb_put(skb, payload), 0x5a, payload);
	auto *iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = 0x10;
	iph->ttl = 17;
	iph->protocol = protocol;
	iph->id = htons(0x1234);
	iph->saddr = fl4.saddr;
	iph->daddr = fl4.daddr;
	skb_dst_set(skb, &rt->dst);
	return skb;
}

KTEST(ip_path, local_out_reaches_the_handler_through_loopback)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	unsigned long requests = ipstat(f.net, IPSTATS_MIB_OUTREQUESTS);
	unsigned long delivered = ipstat(f.net, IPSTATS_MIB_INDELIVERS);
	struct sk_buff *skb = routed_packet(t, &f, PROTO, 100);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_local_out(f.net, nullptr, skb), 0);
	KTEST_EXPECT(t, wait_count(&seen.count, 1));

	KTEST_EXPECT_EQ(t, seen.iph.version, 4);
	KTEST_EXPECT_EQ(t, seen.iph.ihl, 5);
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.tot_len), 120);
	KTEST_EXPECT_EQ(t, seen.iph.tos, 0x10);
	KTEST_EXPECT_EQ(t, seen.iph.ttl, 17);
	KTEST_EXPECT_EQ(t, seen.iph.protocol, PROTO);
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.id), 0x1234);
	KTEST_EXPECT_EQ(t, seen.iph.saddr, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, seen.iph.daddr, ip(127, 0, 0, 1));
	KTEST_EXPECT(t, seen.checksum_ok);
	KTEST_EXPECT_EQ(t, seen.payload_len, 100u);
	KTEST_EXPECT_EQ(t, seen.first_byte, 0x5a);
	KTEST_EXPECT_EQ(t, seen.iif, f.lo->ifindex);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_OUTREQUESTS) - requests, 1ul);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INDELIVERS) - delivered, 1ul);
}

// Re-routing after netfilter changed a packet keeps a local or unicast
// source (any source allowed) and lets routing choose for any other.
KTEST(ip_path, reroute_keeps_only_usable_sources)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct source_case {
		const char *what;
		__be32 saddr;
	};
	const source_case cases[] = {
		{"local", ip(127, 0, 0, 1)},
		{"another host's unicast", ip(10, 9, 9, 9)},
		{"broadcast: routed with source 0", ip(255, 255, 255, 255)},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = routed_packet(t, &f, PROTO, 8);
		KTEST_ASSERT(t, skb != nullptr);
		ip_hdr(skb)->saddr = c.saddr;
		struct dst_entry *old = skb_dst(skb);
		dst_hold(old);
		KTEST_EXPECT_EQ(t, ip_route_me_harder(f.net, nullptr, skb, RTN_UNSPEC), 0);
		KTEST_EXPECT(t, skb_dst(skb) != nullptr);
		KTEST_EXPECT(t, skb_dst(skb) && !skb_dst(skb)->error);
		KTEST_EXPECT_EQ(t, ip_hdr(skb)->saddr, c.saddr); // the header is not rewritten
		dst_release(old);
		kfree_skb(skb);
	}
}

// A received packet handed straight to ip_rcv, as the device core would,
// already carrying this host's route as loopback leaves it on a packet it
// sent (an input lookup takes 127.0.0.1 for a martian destination).
struct sk_buff *received(struct ktest *t, struct fixture *f, const struct iphdr &h, unsigned int payload,
			 unsigned int pad)
{
	struct net_device *dev = f->lo;
	struct flowi4 fl4;
	struct rtable *rt = local_route(t, f->net, &fl4);
	if (!rt)
		return nullptr;
	struct sk_buff *skb = alloc_skb(64 + sizeof(h) + payload + pad, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, sizeof(h)), &h, sizeof(h));
	memset(skb_put(skb, payload + pad), 0x77, payload + pad);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

struct iphdr good_header(u8 protocol, unsigned int payload)
{
	struct iphdr h = {};
	h.version = 4;
	h.ihl = 5;
	h.ttl = 64;
	h.protocol = protocol;
	h.tot_len = htons(sizeof(h) + payload);
	h.saddr = ip(127, 0, 0, 1);
	h.daddr = ip(127, 0, 0, 1);
	h.check = ip_fast_csum((const u8 *)&h, 5);
	return h;
}

KTEST(ip_path, bad_headers_are_dropped_and_counted)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct header_case {
		const char *what;
		void (*edit)(struct iphdr *h);
		bool fix_checksum;
		unsigned int pad;
		u8 pkt_type;
		int delivered; // handler calls
		unsigned long in_receives, hdr_errors, csum_errors, truncated;
	};
	const header_case cases[] = {
		{"good", [](struct iphdr *) {}, true, 0, PACKET_HOST, 1, 1, 0, 0, 0},
		{"link-layer padding is trimmed", [](struct iphdr *) {}, true, 9, PACKET_HOST, 1, 1, 0, 0, 0},
		{"version 6", [](struct iphdr *h) { h->version = 6; }, true, 0, PACKET_HOST, 0, 1, 1, 0, 0},
		{"header length 4", [](struct iphdr *h) { h->ihl = 4; }, true, 0, PACKET_HOST, 0, 1, 1, 0, 0},
		{"checksum wrong", [](struct iphdr *h) { h->check ^= 1; }, false, 0, PACKET_HOST, 0, 1, 1, 1, 0},
		{"total length past the buffer",
		 [](struct iphdr *h) { h->tot_len = htons(ntohs(h->tot_len) + 1); }, true, 0, PACKET_HOST, 0, 1, 0, 0, 1},
		{"total length below the header", [](struct iphdr *h) { h->tot_len = htons(19); }, true, 0, PACKET_HOST,
		 0, 1, 1, 0, 0},
		{"header only, total length 20", [](struct iphdr *h) { h->tot_len = htons(20); }, true, 0, PACKET_HOST, 1,
		 1, 0, 0, 0},
		{"for another host", [](struct iphdr *) {}, true, 0, PACKET_OTHERHOST, 0, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		struct iphdr h = good_header(PROTO, 12);
		c.edit(&h);
		if (c.fix_checksum) {
			h.check = 0;
			h.check = ip_fast_csum((const u8 *)&h, 5);
		}
		// Every buffer carries 12 bytes after the header, plus padding.
		struct sk_buff *skb = received(t, &f, h, 12, c.pad);
		KTEST_ASSERT(t, skb != nullptr);
		skb->pkt_type = c.pkt_type;

		unsigned long rx = ipstat(f.net, IPSTATS_MIB_INPKTS);
		unsigned long hdr = ipstat(f.net, IPSTATS_MIB_INHDRERRORS);
		unsigned long csum = ipstat(f.net, IPSTATS_MIB_CSUMERRORS);
		unsigned long trunc = ipstat(f.net, IPSTATS_MIB_INTRUNCATEDPKTS);
		int before = atomic_read(&seen.count);

		f.ip_receive(skb);

		KTEST_EXPECT_EQ(t, atomic_read(&seen.count) - before, c.delivered);
		KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INPKTS) - rx, c.in_receives);
		KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INHDRERRORS) - hdr, c.hdr_errors);
		KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_CSUMERRORS) - csum, c.csum_errors);
		KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INTRUNCATEDPKTS) - trunc, c.truncated);
		if (c.delivered)
			KTEST_EXPECT_EQ(t, seen.payload_len, (unsigned int)(ntohs(h.tot_len) - 20));
	}
}

void receive(struct fixture *f, struct sk_buff *skb) { f->ip_receive(skb); }

KTEST(ip_path, delivery_redispatches_and_refuses_unknown_protocols)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	// A handler's -p delivers the packet again as protocol p.
	unsigned long delivered = ipstat(f.net, IPSTATS_MIB_INDELIVERS);
	struct sk_buff *skb = received(t, &f, good_header(PROTO_REDELIVER, 8), 8, 0);
	KTEST_ASSERT(t, skb != nullptr);
	receive(&f, skb);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.redelivered), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.count), 1);
	KTEST_EXPECT_EQ(t, seen.iph.protocol, PROTO_REDELIVER);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INDELIVERS) - delivered, 1ul);

	// No handler and no raw socket: counted as an unknown protocol, and
	// answered with a protocol unreachable, which loopback brings back:
	// that error is the only delivery.
	unsigned long unknown = ipstat(f.net, IPSTATS_MIB_INUNKNOWNPROTOS);
	delivered = ipstat(f.net, IPSTATS_MIB_INDELIVERS);
	long unreach_out = atomic_long_read(&f.net->mib.icmpmsg_statistics->mibs[256 + ICMP_DEST_UNREACH]);
	long unreach_in = atomic_long_read(&f.net->mib.icmpmsg_statistics->mibs[ICMP_DEST_UNREACH]);
	skb = received(t, &f, good_header(PROTO_NONE, 8), 8, 0);
	KTEST_ASSERT(t, skb != nullptr);
	receive(&f, skb);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1ul);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f.net->mib.icmpmsg_statistics->mibs[256 + ICMP_DEST_UNREACH]) - unreach_out,
			1L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f.net->mib.icmpmsg_statistics->mibs[ICMP_DEST_UNREACH]) - unreach_in, 1L);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INDELIVERS) - delivered, 1ul);
}

// Options on a received header: a record route gets this host's address
// and a full timestamp counts the hop; malformed options are header
// errors.
KTEST(ip_path, received_options)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct option_case {
		const char *what;
		u8 options[8];
		bool delivered;
		bool header_error;
	};
	const option_case cases[] = {
		{"record route", {7, 7, 4, 0, 0, 0, 0, 0}, true, false},
		{"full timestamp at overflow 14", {68, 4, 5, 0xE0, 1, 1, 1, 1}, true, false},
		{"full timestamp at overflow 15", {68, 4, 5, 0xF0, 1, 1, 1, 1}, false, true},
		{"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, false, true},
		// Source routes are off by default: dropped without a header error.
		{"loose source route", {131, 7, 4, 10, 0, 0, 1, 0}, false, false},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *iph = (struct iphdr *)skb_put(skb, 28 + 4);
		*iph = good_header(PROTO, 4);
		iph->ihl = 7;
		iph->tot_len = htons(32);
		memcpy(iph + 1, c.options, 8);
		memset((u8 *)iph + 28, 0x33, 4);
		iph->check = 0;
		iph->check = ip_fast_csum((const u8 *)iph, 7);
		skb->dev = f.lo;
		skb->skb_iif = f.lo->ifindex;
		skb->protocol = htons(ETH_P_IP);
		skb->pkt_type = PACKET_HOST;
		struct flowi4 fl4;
		struct rtable *rt = local_route(t, f.net, &fl4);
		if (!rt) {
			kfree_skb(skb);
			continue;
		}
		skb_dst_set(skb, &rt->dst);

		int before = atomic_read(&seen.count);
		unsigned long hdr = ipstat(f.net, IPSTATS_MIB_INHDRERRORS);
		receive(&f, skb);
		KTEST_EXPECT_EQ(t, atomic_read(&seen.count) - before, (c.delivered ? 1 : 0));
		KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INHDRERRORS) - hdr, (c.header_error ? 1ul : 0ul));
	}
}

// A socket of a test transport, to assemble datagrams on.
struct proto asm_prot = {
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTIPASM",
};
bool asm_registered;

int copy_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	(void)odd;
	(void)skb;
	memcpy(to, (const u8 *)from + offset, len);
	return 0;
}

// A socket of the test transport with a route to 127.0.0.1 over a
// loopback device of the given MTU, released on every way out.
struct assembly {
	struct sock *sk = nullptr;
	struct rtable *rt = nullptr;
	struct flowi4 fl4 = {};
	bool ok = false;

	assembly(struct ktest *t, struct fixture *f, unsigned int mtu)
	{
		if (!asm_registered)
			asm_registered = proto_register(&asm_prot, 1) == 0;
		KTEST_EXPECT(t, asm_registered);
		rtnl_lock();
		int err = dev_set_mtu(f->lo, mtu);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		if (!asm_registered || err)
			return;
		sk = sk_alloc(f->net, PF_INET, GFP_KERNEL, &asm_prot, 1);
		KTEST_EXPECT(t, sk != nullptr);
		if (!sk)
			return;
		sock_init_data(nullptr, sk);
		sk->sk_protocol = PROTO;
		sk->sk_sndbuf = 1 << 20;
		inet_sk(sk)->uc_ttl = -1;
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
		rt = local_route(t, f->net, &fl4);
		ok = rt != nullptr;
	}
	~assembly()
	{
		if (sk) {
			ip_flush_pending_frames(sk);
			sk_free(sk);
		}
		ip_rt_put(rt);
	}
};

// Each queued buffer becomes exactly one fragment: with an MTU of 1,500
// and no options each carries 1,480 bytes after its header, with 4 option
// bytes 1,472.
KTEST(ip_path, append_data_queues_one_buffer_per_fragment)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	static u8 data[4000];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;

	struct layout_case {
		const char *what;
		u8 optlen;
		int length; // the transport header included
		int transhdr;
		unsigned int lens[4]; // queued buffer lengths, header included
	};
	const layout_case cases[] = {
		{"no options", 0, 4000, 8, {1500, 1500, 1060, 0}},
		{"4 option bytes", 4, 4000, 8, {1496, 1496, 1080, 0}},
		{"fits one buffer", 0, 1000, 8, {1020, 0, 0, 0}},
		{"empty: a buffer with the header alone", 0, 0, 0, {20, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		assembly a(t, &f, 1500);
		KTEST_ASSERT(t, a.ok);

		struct ip_options_data opts = {};
		struct ipcm_cookie ipc;
		ipcm_init(&ipc);
		if (c.optlen) {
			opts.opt.opt.optlen = c.optlen;
			memset(opts.opt.opt.__data, IPOPT_NOOP, c.optlen);
			ipc.opt = &opts.opt;
		}
		ipc.addr = a.fl4.daddr;
		struct rtable *rt = a.rt;
		dst_hold(&rt->dst);
		KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, c.length, c.transhdr, &ipc, &rt,
						  MSG_MORE),
				0);
		KTEST_EXPECT(t, rt == nullptr); // the cork took the route

		unsigned int i = 0, carried = 0;
		struct sk_buff *skb;
		skb_queue_walk(&a.sk->sk_write_queue, skb) {
			KTEST_EXPECT(t, i < 4);
			if (i >= 4)
				break;
			KTEST_EXPECT_EQ(t, skb->len, c.lens[i]);
			KTEST_EXPECT_EQ(t, skb_network_offset(skb), 0);
			KTEST_EXPECT_EQ(t, skb_transport_offset(skb), 20 + c.optlen);
			carried += skb->len - 20 - c.optlen;
			i++;
		}
		unsigned int want_n = 0;
		while (want_n < 4 && c.lens[want_n])
			want_n++;
		KTEST_EXPECT_EQ(t, i, want_n);
		KTEST_EXPECT_EQ(t, carried, (unsigned int)c.length);

		// Joined into one datagram whose frag list holds the rest.
		struct sk_buff *dgram = __ip_make_skb(a.sk, &a.fl4, &a.sk->sk_write_queue, &inet_sk(a.sk)->cork.base);
		KTEST_ASSERT(t, dgram != nullptr);
		KTEST_EXPECT_EQ(t, dgram->len, (unsigned int)(20 + c.optlen + c.length));
		unsigned int frags = 0;
		for (struct sk_buff *fr = skb_shinfo(dgram)->frag_list; fr; fr = fr->next)
			frags++;
		KTEST_EXPECT_EQ(t, frags, want_n - 1);
		const struct iphdr *iph = ip_hdr(dgram);
		KTEST_EXPECT_EQ(t, iph->ihl, 5 + c.optlen / 4);
		KTEST_EXPECT_EQ(t, iph->protocol, PROTO);
		KTEST_EXPECT_EQ(t, iph->ttl, 64);
		KTEST_EXPECT_EQ(t, iph->daddr, ip(127, 0, 0, 1));
		// Want mode sets DF only on what fits the MTU.
		KTEST_EXPECT_EQ(t, !!(iph->frag_off & htons(IP_DF)), dgram->len <= 1500);
		KTEST_EXPECT(t, skb_dst(dgram) == &a.rt->dst);
		kfree_skb(dgram);
	}
}

// A corked socket that ignores DF refuses the append that would pass
// 65,515 payload bytes and keeps what it had.
KTEST(ip_path, cork_limit_keeps_earlier_data)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	assembly a(t, &f, 1500);
	KTEST_ASSERT(t, a.ok);

	static u8 data[32768];
	struct ipcm_cookie ipc;
	ipcm_init(&ipc);
	struct rtable *rt = a.rt;
	dst_hold(&rt->dst);
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 32768, 0, &ipc, &rt, MSG_MORE), 0);
	rt = nullptr;
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 32747, 0, &ipc, &rt, MSG_MORE), 0);
	KTEST_EXPECT_EQ(t, inet_sk(a.sk)->cork.base.length, 65515);
	unsigned int queued = skb_queue_len(&a.sk->sk_write_queue);
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 1, 0, &ipc, &rt, MSG_MORE), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, inet_sk(a.sk)->cork.base.length, 65515);
	KTEST_EXPECT_EQ(t, skb_queue_len(&a.sk->sk_write_queue), queued);

	// A probe adds nothing.
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 1, 0, &ipc, &rt, MSG_PROBE), 0);
	KTEST_EXPECT_EQ(t, inet_sk(a.sk)->cork.base.length, 65515);

}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// Identification, DF and TTL of headers this path builds, by socket:
// a connected TCP socket writes its counter and then advances it by the
// segment count; any other connected socket advances first; without a
// connected socket DF gives 0.
KTEST(ip_path, header_fields_by_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	assembly a(t, &f, 1500);
	KTEST_ASSERT(t, a.ok);
	struct inet_sock *inet = inet_sk(a.sk);

	struct ident_case {
		const char *what;
		u16 type;
		u16 protocol;
		__be32 daddr; // the socket's peer
		bool df;
		int segs;
		u16 want_id;
		int counter_after;
	};
	const ident_case cases[] = {
		{"TCP, three segments", SOCK_STREAM, IPPROTO_TCP, ip(127, 0, 0, 1), true, 3, 100, 103},
		{"UDP, one segment", SOCK_DGRAM, IPPROTO_UDP, ip(127, 0, 0, 1), true, 1, 101, 101},
		{"UDP, three segments", SOCK_DGRAM, IPPROTO_UDP, ip(127, 0, 0, 1), false, 3, 103, 103},
		{"unconnected with DF", SOCK_DGRAM, IPPROTO_UDP, 0, true, 1, 0, 100},
	};
	for (const auto &c : cases) {
		a.sk->sk_type = c.type;
		a.sk->sk_protocol = c.protocol;
		a.sk->sk_family = AF_INET;
		inet->inet_daddr = c.daddr;
		atomic_set(&inet->inet_id, 100);

		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reset_network_header(skb);
		struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
		memset(iph, 0, sizeof(*iph));
		iph->frag_off = c.df ? htons(IP_DF) : 0;
		ip_select_ident_segs(f.net, skb, a.sk, c.segs);
		KTEST_EXPECT_EQ(t, ntohs(iph->id), c.want_id);
		KTEST_EXPECT_EQ(t, atomic_read(&inet->inet_id), c.counter_after);
		kfree_skb(skb);
	}
	inet->inet_daddr = 0;

	// The DF bit by discovery mode, and the route's MTU lock.
	struct df_case {
		u8 mode;
		bool locked;
		bool df;
	};
	const df_case dfs[] = {
		{IP_PMTUDISC_DONT, false, false}, {IP_PMTUDISC_WANT, false, true}, {IP_PMTUDISC_WANT, true, false},
		{IP_PMTUDISC_DO, true, true},	  {IP_PMTUDISC_PROBE, false, false}, {IP_PMTUDISC_OMIT, false, false},
	};
	for (const auto &c : dfs) {
		inet->pmtudisc = c.mode;
		a.rt->rt_mtu_locked = c.locked;
		KTEST_EXPECT_EQ(t, ip_dont_fragment(a.sk, &a.rt->dst), c.df);
	}
	a.rt->rt_mtu_locked = 0;

	// TTL: the socket's, else the namespace default.
	inet->uc_ttl = 5;
	KTEST_EXPECT_EQ(t, ip_select_ttl(a.sk, &a.rt->dst), 5);
	inet->uc_ttl = -1;
	f.net->ipv4.sysctl_ip_default_ttl = 33;
	KTEST_EXPECT_EQ(t, ip_select_ttl(a.sk, &a.rt->dst), 33);
	f.net->ipv4.sysctl_ip_default_ttl = 64;
}

// Packets received together reach the handler in order, each once.
KTEST(ip_path, list_receive_delivers_each_packet)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	LIST_HEAD(head);
	struct iphdr h = good_header(PROTO, 12);
	const struct iphdr bad = [] {
		struct iphdr b = good_header(PROTO, 12);
		b.check ^= 1;
		return b;
	}();
	const struct iphdr *order[] = {&h, &h, &bad, &h};
	for (const struct iphdr *p : order) {
		struct sk_buff *skb = received(t, &f, *p, 12, 0);
		KTEST_ASSERT(t, skb != nullptr);
		list_add_tail(&skb->list, &head);
	}
	unsigned long csum = ipstat(f.net, IPSTATS_MIB_CSUMERRORS);
	unsigned long delivered = ipstat(f.net, IPSTATS_MIB_INDELIVERS);
	rcu_read_lock();
	local_bh_disable();
	ip_list_rcv(&head, nullptr, f.lo);
	local_bh_enable();
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, atomic_read(&seen.count), 3);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_INDELIVERS) - delivered, 3ul);
	KTEST_EXPECT_EQ(t, ipstat(f.net, IPSTATS_MIB_CSUMERRORS) - csum, 1ul);
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

struct sk_buff *payload_on_route(struct rtable *rt, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(128 + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 96);
	memset(skb_put(skb, payload), 0x42, payload);
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	return skb;
}

// A connected socket's packet gets its header from the socket; a small
// pre-routed reply gets DF and identification 0 whatever the mode.
KTEST(ip_path, socket_headers_reach_the_handler)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	assembly a(t, &f, 1500);
	KTEST_ASSERT(t, a.ok);
	struct inet_sock *inet = inet_sk(a.sk);

	a.sk->sk_type = SOCK_DGRAM;
	inet->inet_daddr = a.fl4.daddr;
	inet->inet_saddr = a.fl4.saddr;
	inet->tos = 0x20;
	inet->uc_ttl = 9;
	inet->pmtudisc = IP_PMTUDISC_DO;
	atomic_set(&inet->inet_id, 7);

	struct flowi fl = {};
	fl.u.ip4 = a.fl4;
	struct sk_buff *skb = payload_on_route(a.rt, 40);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_queue_xmit(a.sk, skb, &fl), 0);
	KTEST_EXPECT(t, wait_count(&seen.count, 1));
	KTEST_EXPECT_EQ(t, seen.iph.tos, 0x20);
	KTEST_EXPECT_EQ(t, seen.iph.ttl, 9);
	KTEST_EXPECT_EQ(t, seen.iph.protocol, PROTO);
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.frag_off), IP_DF);
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.id), 8); // advanced, then written
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.tot_len), 60);
	KTEST_EXPECT(t, seen.checksum_ok);
	KTEST_EXPECT_EQ(t, seen.payload_len, 40u);

	inet->pmtudisc = IP_PMTUDISC_DONT;
	skb = payload_on_route(a.rt, 48);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_build_and_send_pkt(skb, a.sk, a.fl4.saddr, a.fl4.daddr, nullptr, 0x08), 0);
	KTEST_EXPECT(t, wait_count(&seen.count, 2));
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.tot_len), 68);
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.frag_off), IP_DF);
	KTEST_EXPECT_EQ(t, seen.iph.id, 0);
	KTEST_EXPECT_EQ(t, seen.iph.tos, 0x08);
	KTEST_EXPECT(t, seen.checksum_ok);

	// One byte more, in a mode without DF: an identification is chosen.
	skb = payload_on_route(a.rt, 49);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_build_and_send_pkt(skb, a.sk, a.fl4.saddr, a.fl4.daddr, nullptr, 0), 0);
	KTEST_EXPECT(t, wait_count(&seen.count, 3));
	KTEST_EXPECT_EQ(t, ntohs(seen.iph.tot_len), 69);
	KTEST_EXPECT_EQ(t, seen.iph.frag_off, 0);
	inet->inet_daddr = 0;
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// A broadcast out of a device is sent, and a copy loops back to this
// host's own handler.
KTEST(ip_path, broadcast_output_loops_a_copy_back)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct net_device *dev = ipv4_test_dev::create_addressed(t);
	KTEST_ASSERT(t, dev != nullptr);

	struct flowi4 fl4 = {};
	fl4.flowi4_oif = dev->ifindex;
	fl4.daddr = ip(255, 255, 255, 255);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_EXPECT(t, !IS_ERR(rt));
	if (!IS_ERR(rt)) {
		KTEST_EXPECT(t, rt->dst.output == ip_mc_output);
		struct sk_buff *skb = ipv4_test_dev::ip_packet(dev, fl4.saddr, fl4.daddr, PROTO);
		KTEST_ASSERT(t, skb != nullptr);
		skb_dst_set(skb, &rt->dst);
		KTEST_EXPECT_EQ(t, ip_local_out(&init_net, nullptr, skb), 0);
		KTEST_EXPECT(t, wait_count(&seen.count, 1));
		KTEST_EXPECT_EQ(t, seen.iph.daddr, ip(255, 255, 255, 255));
		KTEST_EXPECT_EQ(t, seen.iph.saddr, ip(10, 9, 0, 1));
		KTEST_EXPECT(t, seen.checksum_ok);

		// The device may send from its queue a little later.
		for (int waited = 0; waited < 30000 && !ipv4_test_dev::kept(dev); waited += 10)
			msleep(10);
		KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(dev), 1u);
		struct sk_buff *sent = ipv4_test_dev::take(dev);
		if (sent) {
			KTEST_EXPECT_EQ(t, sent->len, (unsigned int)(ETH_HLEN + 28));
			KTEST_EXPECT_EQ(t, (sent->data[12] << 8) | sent->data[13], ETH_P_IP);
			const struct iphdr *iph = (const struct iphdr *)(sent->data + ETH_HLEN);
			KTEST_EXPECT_EQ(t, iph->daddr, ip(255, 255, 255, 255));
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 28);
			kfree_skb(sent);
		}
	}
	ipv4_test_dev::destroy(dev);
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// A socket's options written into an outgoing header: the route's last
// slot holds the destination, record route and timestamp get the source
// and the time; forwarding then steps the source route to its next hop
// and fixes the checksum.
KTEST(ip_path, options_built_then_forwarded)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct flowi4 fl4;
	struct rtable *rt = local_route(t, f.net, &fl4);
	KTEST_ASSERT(t, rt != nullptr);

	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), D = ip(10, 0, 0, 9);
	u8 bytes[28] = {131, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 7, 4, 0, 0, 0, 0, 1, 68, 8, 5, 0, 0, 0, 0, 0};
	memcpy(bytes + 3, &A, 4);
	memcpy(bytes + 7, &B, 4);
	struct ip_options_rcu *opt = nullptr;
	KTEST_ASSERT_EQ(t, ip_options_get(f.net, &opt, KERNEL_SOCKPTR(bytes), 28), 0);
	KTEST_EXPECT_EQ(t, opt->opt.faddr, A);

	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, 20 + opt->opt.optlen);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5 + opt->opt.optlen / 4;
	iph->saddr = fl4.saddr;
	iph->daddr = A;
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	memset(opt->opt.__data + 24, 0xff, 4); // a time slot that must be written
	ip_options_build(skb, &opt->opt, D, rt);

	const u8 *o = (const u8 *)(iph + 1);
	__be32 got;
	memcpy(&got, o + 7, 4);
	KTEST_EXPECT_EQ(t, got, D); // the destination in the route's last slot
	memcpy(&got, o + 3, 4);
	KTEST_EXPECT_EQ(t, got, B);
	KTEST_EXPECT_EQ(t, o[14], 8);	// record route pointer past this host's slot
	memcpy(&got, o + 15, 4);
	KTEST_EXPECT_EQ(t, got, fl4.saddr); // this host recorded
	KTEST_EXPECT_EQ(t, o[22], 9); // timestamp pointer past this host's slot
	memcpy(&got, o + 24, 4);
	KTEST_EXPECT_LT(t, ntohl(got), 86400000u); // and the time in it
	KTEST_EXPECT(t, IPCB(skb)->opt.srr == 20);

	// Forwarding as if this host were hop A of the route: the next hop
	// B becomes the destination and its slot records this host.
	IPCB(skb)->opt.srr_is_hit = 1;
	IPCB(skb)->opt.nexthop = B;
	IPCB(skb)->opt.rr_needaddr = 0;
	IPCB(skb)->opt.ts_needaddr = 0;
	ip_forward_options(skb);
	KTEST_EXPECT_EQ(t, iph->daddr, B);
	KTEST_EXPECT_EQ(t, o[2], 8);
	memcpy(&got, o + 3, 4);
	KTEST_EXPECT_EQ(t, got, fl4.saddr);
	KTEST_EXPECT(t, ip_fast_csum((const u8 *)iph, iph->ihl) == 0);
	KTEST_EXPECT(t, !IPCB(skb)->opt.is_changed);

	kfree_skb(skb);
	kfree(opt);
	ip_rt_put(rt);
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// Without a route a cork cannot start; the one-shot build leaves the
// socket's queue alone; only the first buffer of a datagram carries the
// timestamp requests and their key.
KTEST(ip_path, cork_start_one_shot_and_timestamps)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	assembly a(t, &f, 1500);
	KTEST_ASSERT(t, a.ok);
	static u8 data[4000];

	struct ipcm_cookie ipc;
	ipcm_init(&ipc);
	struct rtable *none = nullptr;
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 100, 0, &ipc, &none, 0), -EFAULT);
	KTEST_EXPECT(t, skb_queue_empty(&a.sk->sk_write_queue));

	struct inet_cork cork = {};
	struct rtable *rt = a.rt;
	dst_hold(&rt->dst);
	struct sk_buff *skb = ip_make_skb(a.sk, &a.fl4, copy_getfrag, data, 3000, 0, &ipc, &rt, &cork, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(skb));
	KTEST_EXPECT(t, rt == nullptr);
	KTEST_EXPECT(t, cork.dst == nullptr); // the datagram took the route
	KTEST_EXPECT(t, skb_queue_empty(&a.sk->sk_write_queue));
	KTEST_EXPECT_EQ(t, skb->len, 3020u);
	KTEST_EXPECT(t, skb_shinfo(skb)->frag_list != nullptr);
	kfree_skb(skb);

	// Timestamp requests with a key: on the first buffer only.
	WRITE_ONCE(a.sk->sk_tsflags, SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_TX_SOFTWARE);
	atomic_set(&a.sk->sk_tskey, 41);
	ipc.sockc.tsflags = SOF_TIMESTAMPING_TX_SOFTWARE;
	rt = a.rt;
	dst_hold(&rt->dst);
	KTEST_EXPECT_EQ(t, ip_append_data(a.sk, &a.fl4, copy_getfrag, data, 4000, 0, &ipc, &rt, MSG_MORE), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&a.sk->sk_write_queue), 3u);
	int i = 0;
	skb_queue_walk(&a.sk->sk_write_queue, skb) {
		KTEST_EXPECT_EQ(t, !!(skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP), i == 0);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->tskey, i == 0 ? 41u : 0u);
		i++;
	}
	KTEST_EXPECT_EQ(t, atomic_read(&a.sk->sk_tskey), 42);
	WRITE_ONCE(a.sk->sk_tsflags, 0);
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// Router-alert packets go to the sockets of the namespace's chain whose
// number is the packet's protocol; with none such the packet stays the
// caller's.
KTEST(ip_path, router_alert_chain)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	assembly a(t, &f, 1500);
	KTEST_ASSERT(t, a.ok);
	assembly b(t, &f, 1500);
	KTEST_ASSERT(t, b.ok);

	struct ip_ra_chain second = {};
	second.sk = b.sk;
	struct ip_ra_chain first = {};
	first.sk = a.sk;
	first.next = &second;
	rcu_assign_pointer(f.net->ipv4.ra_chain, &first);

	struct protocol_case {
		u16 a_num, b_num;
		bool taken;
	};
	const protocol_case cases[] = {
		{PROTO, PROTO, true}, {PROTO_NONE, PROTO, true}, {PROTO_NONE, PROTO_NONE, false},
	};
	for (const auto &c : cases) {
		inet_sk(a.sk)->inet_num = c.a_num;
		inet_sk(b.sk)->inet_num = c.b_num;
		struct sk_buff *skb = received(t, &f, good_header(PROTO, 8), 8, 0);
		KTEST_ASSERT(t, skb != nullptr);
		rcu_read_lock();
		bool taken = ip_call_ra_chain(skb);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, taken, c.taken);
		if (!taken)
			kfree_skb(skb);
	}
	// A socket bound to another device does not match.
	inet_sk(a.sk)->inet_num = PROTO;
	inet_sk(b.sk)->inet_num = PROTO_NONE;
	a.sk->sk_bound_dev_if = f.lo->ifindex + 100;
	struct sk_buff *skb = received(t, &f, good_header(PROTO, 8), 8, 0);
	KTEST_ASSERT(t, skb != nullptr);
	rcu_read_lock();
	bool taken = ip_call_ra_chain(skb);
	rcu_read_unlock();
	KTEST_EXPECT(t, !taken);
	if (!taken)
		kfree_skb(skb);
	a.sk->sk_bound_dev_if = 0;

	rcu_assign_pointer(f.net->ipv4.ra_chain, nullptr);
	synchronize_rcu();
}

} // namespace

} // namespace ip_path_ktest

namespace ip_path_ktest {

namespace {

// With no route on the packet, the receive path asks for an input route:
// a device's own address is delivered; a neighbour's or a loopback
// address arriving on a device (a martian) is not.
KTEST(ip_path, received_packets_get_their_input_route)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct net_device *dev = ipv4_test_dev::create_addressed(t);
	KTEST_ASSERT(t, dev != nullptr);

	struct route_case {
		const char *what;
		__be32 daddr;
		bool delivered;
	};
	const route_case cases[] = {
		{"the device's address", ip(10, 9, 0, 1), true},
		{"a neighbour, not forwarded", ip(10, 9, 0, 7), false},
		{"loopback on a device", ip(127, 0, 0, 1), false},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv4_test_dev::ip_packet(dev, ip(10, 9, 0, 2), c.daddr, PROTO);
		KTEST_ASSERT(t, skb != nullptr);
		struct iphdr *iph = ip_hdr(skb);
		iph->tot_len = htons(28);
		iph->check = ip_fast_csum((const u8 *)iph, 5);
		skb->skb_iif = dev->ifindex;
		skb->pkt_type = PACKET_HOST;
		int before = atomic_read(&seen.count);
		rcu_read_lock();
		local_bh_disable();
		ip_rcv(skb, dev, nullptr, dev);
		local_bh_enable();
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, atomic_read(&seen.count) - before, (c.delivered ? 1 : 0));
		if (c.delivered)
			KTEST_EXPECT_EQ(t, seen.iif, dev->ifindex);
	}
	ipv4_test_dev::destroy(dev);
}

} // namespace

} // namespace ip_path_ktest
