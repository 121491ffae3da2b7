// In-kernel tests of ICMP on the wire, through an Ethernet test device
// without ARP holding 10.61.0.1/24 whose driver keeps every frame: echo
// and timestamp requests answered with good checksums; echo replies under
// the global and the per-host limits when the mask names them; malformed
// messages dropped with their reasons and counters; errors about received
// packets and the ones never sent; fragmentation-needed reports lowering
// the path MTU until they expire; redirects changing the next hop, and the
// ones refused; replies sent for a packet without a full socket; and
// packets forwarded, refused or redirected.
#include <korvu/bottom_half.h>
#include <korvu/icmp.h>
#include <korvu/inetdevice.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tracepoint.h>
#include <trace/events/icmp.h>
#include <trace/events/skb.h>
#include <uapi/korvu/errqueue.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

#include "ipv4_test_dev.h"

namespace icmp_path_ktest {

namespace {

using ipv4_test_dev::ip;
using ipv4_test_dev::receive;
using ipv4_test_dev::rx_packet;

constexpr __be32 kLocal = ip(10, 61, 0, 1);
constexpr __be32 kPeer = ip(10, 61, 0, 2);

struct fixture {
	struct net_device *dev = nullptr;
	bool ok = false;

	explicit fixture(struct ktest *t)
	{
		dev = ipv4_test_dev::create(IFF_NOARP);
		KTEST_EXPECT(t, dev != nullptr);
		if (!dev)
			return;
		ok = ipv4_test_dev::add_addr(dev, kLocal, 24) == 0;
		KTEST_EXPECT(t, ok);
		drain();
	}
	~fixture()
	{
		if (dev)
			ipv4_test_dev::destroy(dev);
	}
	void drain()
	{
		while (struct sk_buff *skb = ipv4_test_dev::take(dev))
			kfree_skb(skb);
	}
};

// A second link, 1400 bytes wide at addr/24, with forwarding on for it,
// the fixture's device and the namespace; the namespace's setting comes
// back and the link goes at the end.
struct forwarding_link {
	struct net_device *from;
	struct net_device *dev = nullptr;
	int fwd_all = IPV4_DEVCONF_ALL(&init_net, FORWARDING);

	forwarding_link(struct ktest *t, struct net_device *from_dev, __be32 addr) : from(from_dev)
	{
		dev = ipv4_test_dev::create(IFF_NOARP);
		KTEST_EXPECT(t, dev != nullptr);
		if (!dev)
			return;
		KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(dev, addr, 24), 0);
		rtnl_lock();
		dev_set_mtu(dev, 1400);
		rtnl_unlock();
		IPV4_DEVCONF_ALL(&init_net, FORWARDING) = 1;
		IN_DEV_CONF_GET(__in_dev_get_rtnl(from), FORWARDING) = 1;
		IN_DEV_CONF_GET(__in_dev_get_rtnl(dev), FORWARDING) = 1;
		rt_cache_flush(&init_net);
	}
	~forwarding_link()
	{
		IPV4_DEVCONF_ALL(&init_net, FORWARDING) = fwd_all;
		IN_DEV_CONF_GET(__in_dev_get_rtnl(from), FORWARDING) = 0;
		rt_cache_flush(&init_net);
		if (dev)
			ipv4_test_dev::destroy(dev);
	}
};

// An ICMP message with its checksum right (or, when asked, wrong).
struct sk_buff *icmp_packet(struct net_device *dev, __be32 saddr, __be32 daddr, u8 *msg, unsigned int len,
			    bool bad_csum = false)
{
	if (len >= 4) {
		((struct icmphdr *)msg)->checksum = 0;
		((struct icmphdr *)msg)->checksum = ip_compute_csum(msg, (int)len);
		if (bad_csum)
			((struct icmphdr *)msg)->checksum ^= 0x0101;
	}
	return rx_packet(dev, saddr, daddr, IPPROTO_ICMP, msg, len);
}

// A frame the device sent, from its IPv4 header on.
struct frame {
	u8 b[1600];
	unsigned int len;
	u32 mark;
	u32 priority;
	const struct iphdr *iph() const { return (const struct iphdr *)b; }
	const u8 *l4() const { return b + iph()->ihl * 4; }
	unsigned int l4_len() const { return len - iph()->ihl * 4; }
	const struct icmphdr *icmph() const { return (const struct icmphdr *)l4(); }
};

// The next IPv4 frame of protocol (0: any) the device sent, others
// passed over; false when none.
bool take(struct net_device *dev, frame *f, u8 protocol = IPPROTO_ICMP)
{
	while (struct sk_buff *skb = ipv4_test_dev::take(dev)) {
		int off = skb_network_offset(skb);
		unsigned int len = skb->len - off;
		bool match = skb->protocol == htons(ETH_P_IP) && len >= sizeof(struct iphdr) && len <= sizeof(f->b) &&
			     skb_copy_bits(skb, off, f->b, (int)len) == 0 && (!protocol || f->iph()->protocol == protocol);
		f->len = len;
		f->mark = skb->mark;
		f->priority = skb->priority;
		kfree_skb(skb);
		if (match)
			return true;
	}
	return false;
}

// How many ICMP frames the device sent, all taken.
int count_sent(struct net_device *dev)
{
	frame f;
	int n = 0;
	while (take(dev, &f))
		n++;
	return n;
}

unsigned long icmp_stat(int field) { return snmp_fold_field(init_net.mib.icmp_statistics, field); }
long msgs_in(int type) { return atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[type]); }
long msgs_out(int type) { return atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[256 + type]); }

// The namespace's ICMP settings and bucket, put back on every way out.
struct saved_limits {
	struct netns_ipv4 *v4 = &init_net.ipv4;
	int ratemask = v4->sysctl_icmp_ratemask, ratelimit = v4->sysctl_icmp_ratelimit;
	int per_sec = v4->sysctl_icmp_msgs_per_sec, burst = v4->sysctl_icmp_msgs_burst;
	int credit = atomic_read(&v4->icmp_global_credit);
	u32 stamp = v4->icmp_global_stamp;
	~saved_limits()
	{
		v4->sysctl_icmp_ratemask = ratemask;
		v4->sysctl_icmp_ratelimit = ratelimit;
		v4->sysctl_icmp_msgs_per_sec = per_sec;
		v4->sysctl_icmp_msgs_burst = burst;
		atomic_set(&v4->icmp_global_credit, credit);
		v4->icmp_global_stamp = stamp;
	}
};

// Errors a case expects to see are not held back by what earlier cases
// left in the buckets: a full global bucket, no per-host cost.
struct unlimited : saved_limits {
	unlimited()
	{
		v4->sysctl_icmp_ratelimit = 0;
		v4->sysctl_icmp_msgs_per_sec = 1000000;
		atomic_set(&v4->icmp_global_credit, 1000000);
	}
};

// An echo request of 8 + payload bytes.
unsigned int echo_request(u8 *msg, u16 id, u16 seq, unsigned int payload, u8 type = ICMP_ECHO)
{
	auto *h = (struct icmphdr *)msg;
	memset(h, 0, sizeof(*h));
	h->type = type;
	h->un.echo.id = htons(id);
	h->un.echo.sequence = htons(seq);
	for (unsigned int i = 0; i < payload; i++)
		msg[8 + i] = (u8)(i * 7 + 3);
	return 8 + payload;
}

// Sends an echo request from src; whether a reply left.
bool echo_answered(struct net_device *dev, __be32 src)
{
	u8 msg[16];
	unsigned int len = echo_request(msg, 9, 9, 8);
	receive(dev, icmp_packet(dev, src, kLocal, msg, len));
	return count_sent(dev) == 1;
}

// An ICMP error of type and code from router quoting a packet from this
// host to dst of protocol, which carries an echo reply header.
unsigned int quoting_error(u8 *msg, u8 type, u8 code, __be32 word, __be32 dst, u8 protocol = IPPROTO_ICMP,
			   u8 ihl = 5)
{
	auto *h = (struct icmphdr *)msg;
	memset(msg, 0, 8 + 20 + 8);
	h->type = type;
	h->code = code;
	h->un.gateway = word;
	auto *q = (struct iphdr *)(msg + 8);
	q->version = 4;
	q->ihl = ihl;
	q->ttl = 64;
	q->protocol = protocol;
	q->tot_len = htons(84);
	q->saddr = kLocal;
	q->daddr = dst;
	q->check = ip_fast_csum(q, 5);
	auto *inner = (struct icmphdr *)(msg + 28);
	inner->type = ICMP_ECHOREPLY;
	return 8 + 20 + 8;
}

struct rtable *out(__be32 daddr)
{
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	return ip_route_output_key(&init_net, &fl4);
}

unsigned int route_mtu(__be32 daddr)
{
	struct rtable *rt = out(daddr);
	if (IS_ERR(rt))
		return 0;
	unsigned int mtu = ipv4_mtu(&rt->dst);
	ip_rt_put(rt);
	return mtu;
}

__be32 route_gateway(__be32 daddr)
{
	struct rtable *rt = out(daddr);
	if (IS_ERR(rt))
		return 0;
	__be32 gw = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : 0;
	ip_rt_put(rt);
	return gw;
}

int add_gateway_route(struct net_device *dev, __be32 dst, int plen, __be32 gw)
{
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_gw4 = gw;
	cfg.fc_gw_family = AF_INET;
	cfg.fc_oif = dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	rtnl_lock();
	int err = fib_table_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr);
	rtnl_unlock();
	return err;
}

// The drop reason of one buffer, caught at its release.
struct sk_buff *watched;
int watched_reason;

void record_drop(void *, struct sk_buff *skb, void *, enum skb_drop_reason reason, struct sock *)
{
	if (skb == watched)
		watched_reason = reason;
}

} // namespace

KTEST(icmp, echo_and_timestamp_requests_are_answered)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	u8 msg[8 + 56];
	unsigned int len = echo_request(msg, 0x1234, 7, 56);
	unsigned long in_msgs = icmp_stat(ICMP_MIB_INMSGS), out_msgs = icmp_stat(ICMP_MIB_OUTMSGS);
	long echo_in = msgs_in(ICMP_ECHO), reply_out = msgs_out(ICMP_ECHOREPLY);
	receive(f.dev, icmp_packet(f.dev, kPeer, kLocal, msg, len));

	frame r;
	KTEST_ASSERT(t, take(f.dev, &r));
	KTEST_EXPECT_EQ(t, r.iph()->saddr, kLocal);
	KTEST_EXPECT_EQ(t, r.iph()->daddr, kPeer);
	KTEST_EXPECT_EQ(t, ntohs(r.iph()->tot_len), 20U + len);
	KTEST_EXPECT_EQ(t, ip_fast_csum(r.iph(), r.iph()->ihl), 0);
	KTEST_EXPECT_EQ(t, r.l4_len(), len);
	KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_ECHOREPLY);
	KTEST_EXPECT_EQ(t, r.icmph()->code, 0);
	KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.echo.id), 0x1234);
	KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.echo.sequence), 7);
	KTEST_EXPECT_EQ(t, memcmp(r.l4() + 8, msg + 8, 56), 0);
	KTEST_EXPECT_EQ(t, ip_compute_csum(r.l4(), (int)r.l4_len()), 0);
	KTEST_EXPECT(t, !take(f.dev, &r));
	KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_INMSGS) - in_msgs, 1UL);
	KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_OUTMSGS) - out_msgs, 1UL);
	KTEST_EXPECT_EQ(t, msgs_in(ICMP_ECHO) - echo_in, 1L);
	KTEST_EXPECT_EQ(t, msgs_out(ICMP_ECHOREPLY) - reply_out, 1L);

	// A timestamp request: originate echoed, receive and transmit now.
	u8 ts[8 + 12] = {};
	auto *th = (struct icmphdr *)ts;
	th->type = ICMP_TIMESTAMP;
	th->un.echo.id = htons(0x55);
	th->un.echo.sequence = htons(2);
	const __be32 originate = htonl(123456);
	memcpy(ts + 8, &originate, 4);
	long ts_out = msgs_out(ICMP_TIMESTAMPREPLY);
	receive(f.dev, icmp_packet(f.dev, kPeer, kLocal, ts, sizeof(ts)));
	KTEST_ASSERT(t, take(f.dev, &r));
	KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_TIMESTAMPREPLY);
	KTEST_EXPECT_EQ(t, r.l4_len(), 20U);
	KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.echo.id), 0x55);
	KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.echo.sequence), 2);
	__be32 times[3];
	memcpy(times, r.l4() + 8, sizeof(times));
	KTEST_EXPECT_EQ(t, times[0], originate);
	KTEST_EXPECT_EQ(t, times[1], times[2]);
	KTEST_EXPECT(t, ntohl(times[1]) < 24U * 3600 * 1000);
	KTEST_EXPECT_EQ(t, ip_compute_csum(r.l4(), (int)r.l4_len()), 0);
	KTEST_EXPECT_EQ(t, msgs_out(ICMP_TIMESTAMPREPLY) - ts_out, 1L);

	// Told to ignore echo requests, the host stays silent.
	init_net.ipv4.sysctl_icmp_echo_ignore_all = 1;
	bool answered = echo_answered(f.dev, kPeer);
	init_net.ipv4.sysctl_icmp_echo_ignore_all = 0;
	KTEST_EXPECT(t, !answered);
}

KTEST(icmp, echo_replies_obey_the_limits_the_mask_names)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	saved_limits saved;
	struct netns_ipv4 *v4 = &init_net.ipv4;

	// By default replies are outside the mask: an empty bucket that
	// never refills still lets them go.
	v4->sysctl_icmp_msgs_per_sec = 0;
	atomic_set(&v4->icmp_global_credit, 0);
	KTEST_EXPECT(t, echo_answered(f.dev, kPeer));

	// With replies in the mask and the per-host bucket out of the way
	// (cost 0): no credit and no refill refuses.
	v4->sysctl_icmp_ratemask |= 1 << ICMP_ECHOREPLY;
	v4->sysctl_icmp_ratelimit = 0;
	unsigned long global = icmp_stat(ICMP_MIB_RATELIMITGLOBAL);
	KTEST_EXPECT(t, !echo_answered(f.dev, kPeer));
	KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_RATELIMITGLOBAL) - global, 1UL);

	// A second of silence refills to the burst.
	v4->sysctl_icmp_msgs_per_sec = 1000;
	v4->icmp_global_stamp = (u32)jiffies - 250;
	KTEST_EXPECT(t, echo_answered(f.dev, kPeer));
	int credit = atomic_read(&v4->icmp_global_credit);
	KTEST_EXPECT(t, credit >= 48 && credit <= 50);

	// A full bucket that does not refill: every reply takes 0 to 2
	// credits, so the burst lasts at least 25 replies, then refuses.
	v4->sysctl_icmp_msgs_per_sec = 0;
	atomic_set(&v4->icmp_global_credit, 50);
	int sent = 0;
	bool refused = false;
	while (sent < 400 && !refused) {
		if (echo_answered(f.dev, kPeer))
			sent++;
		else
			refused = true;
	}
	KTEST_EXPECT(t, refused);
	KTEST_EXPECT(t, sent >= 25);
	KTEST_EXPECT(t, atomic_read(&v4->icmp_global_credit) <= 0);

	// Per host: six replies' worth of tokens, then one per cost of
	// silence.
	const __be32 host = ip(10, 61, 0, 3);
	v4->sysctl_icmp_ratelimit = 250;
	unsigned long per_host = icmp_stat(ICMP_MIB_RATELIMITHOST);
	int answered = 0;
	for (int i = 0; i < 10; i++) {
		atomic_set(&v4->icmp_global_credit, 1000);
		// No time passes between sends, however slow the host: the
		// burst alone is measured.
		rcu_read_lock();
		struct inet_peer *p = i ? inet_getpeer_v4(v4->peers, host, 0) : nullptr;
		if (p)
			p->rate_last = jiffies;
		rcu_read_unlock();
		answered += echo_answered(f.dev, host);
	}
	KTEST_EXPECT_EQ(t, answered, 6);
	KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_RATELIMITHOST) - per_host, 4UL);
	rcu_read_lock();
	struct inet_peer *peer = inet_getpeer_v4(v4->peers, host, 0);
	if (peer)
		peer->rate_last = jiffies - 250;
	rcu_read_unlock();
	KTEST_ASSERT(t, peer != nullptr);
	atomic_set(&v4->icmp_global_credit, 1000);
	KTEST_EXPECT(t, echo_answered(f.dev, host));
	atomic_set(&v4->icmp_global_credit, 1000);
	rcu_read_lock();
	peer = inet_getpeer_v4(v4->peers, host, 0);
	if (peer)
		peer->rate_last = jiffies;
	rcu_read_unlock();
	KTEST_EXPECT(t, !echo_answered(f.dev, host));
}

KTEST(icmp, bad_messages_are_dropped_with_their_reasons)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT(t, tracepoint_probe_register(&__tracepoint_kfree_skb, (void *)record_drop, nullptr) == 0);

	struct bad_case {
		const char *what;
		unsigned int (*build)(u8 *msg);
		bool bad_csum;
		__be32 daddr;
		int reason; // 0: consumed
		unsigned long in_errors, csum_errors;
	};
	const bad_case cases[] = {
		{"checksum wrong", [](u8 *m) { return echo_request(m, 1, 1, 8); }, true, kLocal,
		 SKB_DROP_REASON_ICMP_CSUM, 1, 1},
		{"type 19", [](u8 *m) { return echo_request(m, 1, 1, 8, 19); }, false, kLocal,
		 SKB_DROP_REASON_UNHANDLED_PROTO, 1, 0},
		{"echo to the subnet broadcast", [](u8 *m) { return echo_request(m, 1, 1, 8); }, false,
		 ip(10, 61, 0, 255), SKB_DROP_REASON_INVALID_PROTO, 1, 0},
		{"unreachable quoting a 16-byte header",
		 [](u8 *m) { return quoting_error(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, kPeer, IPPROTO_UDP, 4); },
		 false, kLocal, SKB_DROP_REASON_IP_INHDR, 1, 0},
		{"redirect shorter than a header",
		 [](u8 *m) { return quoting_error(m, ICMP_REDIRECT, ICMP_REDIR_HOST, kPeer, kPeer) - 20; }, false, kLocal,
		 SKB_DROP_REASON_PKT_TOO_SMALL, 1, 0},
		{"timestamp without its times", [](u8 *m) { return echo_request(m, 1, 1, 2, ICMP_TIMESTAMP); }, false,
		 kLocal, SKB_DROP_REASON_PKT_TOO_SMALL, 1, 0},
		{"error about protocol 255",
		 [](u8 *m) { return quoting_error(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, kPeer, IPPROTO_RAW); },
		 false, kLocal, 0, 1, 0},
	};
	for (const auto &c : cases) {
		u8 msg[64];
		unsigned int len = c.build(msg);
		struct sk_buff *skb = icmp_packet(f.dev, kPeer, c.daddr, msg, len, c.bad_csum);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.daddr != kLocal)
			skb->pkt_type = PACKET_BROADCAST;
		unsigned long in_errors = icmp_stat(ICMP_MIB_INERRORS), csum_errors = icmp_stat(ICMP_MIB_CSUMERRORS);
		unsigned long in_msgs = icmp_stat(ICMP_MIB_INMSGS);
		watched = skb;
		watched_reason = 0;
		receive(f.dev, skb);
		watched = nullptr;
		KTEST_EXPECT_EQ(t, watched_reason, c.reason);
		KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_INMSGS) - in_msgs, 1UL);
		KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_INERRORS) - in_errors, c.in_errors);
		KTEST_EXPECT_EQ(t, icmp_stat(ICMP_MIB_CSUMERRORS) - csum_errors, c.csum_errors);
		KTEST_EXPECT_EQ(t, count_sent(f.dev), 0);
	}

	tracepoint_probe_unregister(&__tracepoint_kfree_skb, (void *)record_drop, nullptr);
}

KTEST(icmp, errors_quote_what_they_report_and_never_answer_errors)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	unlimited limits;

	struct error_case {
		const char *what;
		u8 protocol;
		u8 inner_type; // of an ICMP packet
		__be16 frag_off;
		u8 pkt_type;
		unsigned int body;
		unsigned int quoted; // 0: nothing is sent
	};
	const error_case cases[] = {
		{"datagram", IPPROTO_UDP, 0, 0, PACKET_HOST, 8, 28},
		{"a large datagram is cut to 576 bytes", IPPROTO_UDP, 0, 0, PACKET_HOST, 1000, 548},
		{"echo request", IPPROTO_ICMP, ICMP_ECHO, 0, PACKET_HOST, 8, 28},
		{"link-layer broadcast", IPPROTO_UDP, 0, 0, PACKET_BROADCAST, 8, 0},
		{"not the first fragment", IPPROTO_UDP, 0, htons(10), PACKET_HOST, 8, 0},
		{"an error", IPPROTO_ICMP, ICMP_DEST_UNREACH, 0, PACKET_HOST, 8, 0},
	};
	for (const auto &c : cases) {
		u8 body[1000];
		for (unsigned int i = 0; i < c.body; i++)
			body[i] = (u8)(i + 1);
		if (c.protocol == IPPROTO_ICMP)
			body[0] = c.inner_type;
		struct sk_buff *skb = rx_packet(f.dev, kPeer, kLocal, c.protocol, body, c.body, 64, 0x14, c.frag_off);
		KTEST_ASSERT(t, skb != nullptr);
		skb->pkt_type = c.pkt_type;
		u8 sent_ip[20];
		memcpy(sent_ip, skb->data, 20);

		rcu_read_lock();
		local_bh_disable();
		int err = ip_route_input_noref(skb, kLocal, kPeer, 0x14, f.dev);
		if (!err)
			__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
		kfree_skb(skb);
		local_bh_enable();
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, err, 0);

		frame r;
		bool sent = take(f.dev, &r);
		KTEST_EXPECT_EQ(t, sent, c.quoted != 0);
		if (!sent || !c.quoted)
			continue;
		KTEST_EXPECT_EQ(t, r.iph()->saddr, kLocal);
		KTEST_EXPECT_EQ(t, r.iph()->daddr, kPeer);
		// Errors travel as internetwork control, keeping the TOS bits.
		KTEST_EXPECT_EQ(t, r.iph()->tos, 0xC0 | 0x14);
		KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_DEST_UNREACH);
		KTEST_EXPECT_EQ(t, r.icmph()->code, ICMP_PORT_UNREACH);
		KTEST_EXPECT_EQ(t, r.l4_len(), 8 + c.quoted);
		KTEST_EXPECT_EQ(t, memcmp(r.l4() + 8, sent_ip, 20), 0);
		KTEST_EXPECT_EQ(t, memcmp(r.l4() + 28, body, c.quoted - 20), 0);
		KTEST_EXPECT_EQ(t, ip_compute_csum(r.l4(), (int)r.l4_len()), 0);
	}
}

KTEST(icmp, fragmentation_needed_lowers_the_path_mtu_until_it_expires)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 d = ip(10, 61, 0, 77);
	const __be32 router = ip(10, 61, 0, 200);
	KTEST_EXPECT_EQ(t, route_mtu(d), 1500U);

	auto report = [&](u16 mtu, __be32 dst) {
		u8 msg[64];
		unsigned int len = quoting_error(msg, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu), dst);
		receive(f.dev, icmp_packet(f.dev, router, kLocal, msg, len));
	};

	report(1400, d);
	KTEST_EXPECT_EQ(t, route_mtu(d), 1400U);
	// A path MTU only comes down; another destination learned nothing.
	report(1450, d);
	KTEST_EXPECT_EQ(t, route_mtu(d), 1400U);
	KTEST_EXPECT_EQ(t, route_mtu(ip(10, 61, 0, 78)), 1500U);

	// Past its lifetime the learned MTU is gone.
	struct fib_result res = {};
	struct flowi4 fl4 = {};
	fl4.daddr = d;
	rcu_read_lock();
	struct rtable *rt = ip_route_output_key_hash_rcu(&init_net, &fl4, &res, nullptr);
	KTEST_EXPECT(t, !IS_ERR(rt));
	struct fib_nh_exception *fnhe = res.nhc ? find_exception(res.nhc, d) : nullptr;
	KTEST_EXPECT(t, fnhe != nullptr);
	if (fnhe) {
		KTEST_EXPECT(t, time_after(fnhe->fnhe_expires, jiffies + 590 * HZ));
		fnhe->fnhe_expires = jiffies - 1;
	}
	rcu_read_unlock();
	if (!IS_ERR(rt))
		ip_rt_put(rt);
	KTEST_EXPECT_EQ(t, route_mtu(d), 1500U);

	// Below the floor: the floor, locked against further lowering.
	report(500, d);
	KTEST_EXPECT_EQ(t, route_mtu(d), 552U);
	report(520, d);
	KTEST_EXPECT_EQ(t, route_mtu(d), 552U);

	// A route's own operation, as tunnels use it, for the packet it
	// was about to carry.
	const __be32 d3 = ip(10, 61, 0, 82);
	struct rtable *rt3 = out(d3);
	KTEST_ASSERT(t, !IS_ERR(rt3));
	struct sk_buff *skb3 = rx_packet(f.dev, kLocal, d3, IPPROTO_UDP, "12345678", 8);
	KTEST_ASSERT(t, skb3 != nullptr);
	rcu_read_lock();
	rt3->dst.ops->update_pmtu(&rt3->dst, nullptr, skb3, 1350, true);
	rcu_read_unlock();
	kfree_skb(skb3);
	ip_rt_put(rt3);
	KTEST_EXPECT_EQ(t, route_mtu(d3), 1350U);

	// Told to ignore such reports, the host learns nothing.
	init_net.ipv4.sysctl_ip_no_pmtu_disc = 2;
	report(1300, ip(10, 61, 0, 79));
	init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
	KTEST_EXPECT_EQ(t, route_mtu(ip(10, 61, 0, 79)), 1500U);
}

KTEST(icmp, redirects_from_the_gateway_change_the_next_hop)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 net2 = ip(192, 0, 2, 0);
	const __be32 d = ip(192, 0, 2, 5);
	const __be32 gw = ip(10, 61, 0, 254), better = ip(10, 61, 0, 253);
	KTEST_ASSERT(t, add_gateway_route(f.dev, net2, 24, gw) == 0);
	KTEST_EXPECT_EQ(t, route_gateway(d), gw);

	auto redirect = [&](__be32 from, __be32 new_gw, __be32 dst) {
		u8 msg[64];
		unsigned int len = quoting_error(msg, ICMP_REDIRECT, ICMP_REDIR_HOST, new_gw, dst);
		receive(f.dev, icmp_packet(f.dev, from, kLocal, msg, len));
	};

	// Refused: from a router that is not the gateway, naming 0.0.0.0,
	// and on a device that does not accept redirects.
	redirect(ip(10, 61, 0, 200), better, d);
	KTEST_EXPECT_EQ(t, route_gateway(d), gw);
	redirect(gw, 0, d);
	KTEST_EXPECT_EQ(t, route_gateway(d), gw);
	struct in_device *in_dev = __in_dev_get_rtnl(f.dev);
	int accept_all = IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS);
	IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = 0;
	IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS) = 0;
	redirect(gw, better, d);
	IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS) = accept_all;
	IN_DEV_CONF_GET(in_dev, ACCEPT_REDIRECTS) = 1;
	KTEST_EXPECT_EQ(t, route_gateway(d), gw);

	// Accepted: later routes to that host take the better gateway; its
	// neighbours keep the old one.
	redirect(gw, better, d);
	KTEST_EXPECT_EQ(t, route_gateway(d), better);
	KTEST_EXPECT_EQ(t, route_gateway(ip(192, 0, 2, 6)), gw);
	// Only the router now in use may redirect again.
	redirect(gw, ip(10, 61, 0, 252), d);
	KTEST_EXPECT_EQ(t, route_gateway(d), better);
}

namespace {

struct proto reply_test_prot = {
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTREPLY",
};
bool reply_prot_registered;

// The sum of the pseudo-header of a TCP segment of len bytes.
__wsum pseudo_sum(__be32 saddr, __be32 daddr, u16 len)
{
	u8 ph[12];
	memcpy(ph, &saddr, 4);
	memcpy(ph + 4, &daddr, 4);
	ph[8] = 0;
	ph[9] = IPPROTO_TCP;
	__be16 l = htons(len);
	memcpy(ph + 10, &l, 2);
	return csum_partial(ph, sizeof(ph), 0);
}

// A bare IPv4 socket of type and protocol in init_net, or none.
struct sock *test_socket(int type, int protocol)
{
	if (!reply_prot_registered)
		reply_prot_registered = proto_register(&reply_test_prot, 1) == 0;
	if (!reply_prot_registered)
		return nullptr;
	struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &reply_test_prot, 1);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->sk_type = (u16)type;
	sk->sk_protocol = (u16)protocol;
	return sk;
}

} // namespace

KTEST(icmp, unicast_replies_answer_the_packet_they_are_for)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = test_socket(SOCK_RAW, IPPROTO_TCP);
	KTEST_ASSERT(t, sk != nullptr);
	sk->sk_mark = 3;
	inet_sk(sk)->uc_ttl = -1;

	struct reply_case {
		const char *what;
		int csumoffset;
		bool reflect;
		u32 in_mark, out_mark;
	};
	const reply_case cases[] = {
		{"checksum filled", 8, false, 7, 3},
		{"checksum left alone", -1, false, 0, 3},
		{"the mark reflected", 8, true, 7, 7},
		{"nothing to reflect", 8, true, 0, 3},
	};
	for (const auto &c : cases) {
		// A received segment 10.61.0.2:1234 -> 10.61.0.1:80.
		u8 seg[20] = {};
		seg[0] = 0x04;
		seg[1] = 0xD2;
		seg[3] = 80;
		struct sk_buff *skb = rx_packet(f.dev, kPeer, kLocal, IPPROTO_TCP, seg, sizeof(seg));
		KTEST_ASSERT(t, skb != nullptr);
		skb->mark = c.in_mark;
		skb_set_transport_header(skb, 20);
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));

		// The reply: 80 -> 1234 with a recognisable checksum field.
		u8 rep[20] = {};
		rep[1] = 80;
		rep[2] = 0x04;
		rep[3] = 0xD2;
		rep[16] = 0xBE;
		rep[17] = 0xEF;
		if (c.csumoffset >= 0)
			rep[16] = rep[17] = 0;
		struct ip_reply_arg arg = {};
		arg.iov[0].iov_base = rep;
		arg.iov[0].iov_len = sizeof(rep);
		arg.csum = pseudo_sum(kLocal, kPeer, sizeof(rep));
		arg.csumoffset = c.csumoffset;
		arg.tos = 0x13;
		arg.uid = GLOBAL_ROOT_UID;
		init_net.ipv4.sysctl_fwmark_reflect = c.reflect;

		rcu_read_lock();
		local_bh_disable();
		int err = ip_route_input_noref(skb, kLocal, kPeer, 0, f.dev);
		if (!err)
			ip_send_unicast_reply(sk, nullptr, skb, &IPCB(skb)->opt, kPeer, kLocal, &arg, sizeof(rep), 0, 0);
		kfree_skb(skb);
		local_bh_enable();
		rcu_read_unlock();
		init_net.ipv4.sysctl_fwmark_reflect = 0;
		KTEST_EXPECT_EQ(t, err, 0);

		frame r;
		KTEST_ASSERT(t, take(f.dev, &r, IPPROTO_TCP));
		KTEST_EXPECT_EQ(t, r.iph()->saddr, kLocal);
		KTEST_EXPECT_EQ(t, r.iph()->daddr, kPeer);
		KTEST_EXPECT_EQ(t, r.iph()->tos, 0x10);
		KTEST_EXPECT_EQ(t, ip_fast_csum(r.iph(), r.iph()->ihl), 0);
		KTEST_EXPECT_EQ(t, r.l4_len(), 20U);
		KTEST_EXPECT_EQ(t, memcmp(r.l4(), rep, 16), 0);
		KTEST_EXPECT_EQ(t, r.mark, c.out_mark);
		if (c.csumoffset >= 0)
			KTEST_EXPECT_EQ(t, csum_fold(csum_partial(r.l4(), 20, pseudo_sum(kLocal, kPeer, 20))), 0);
		else
			KTEST_EXPECT_EQ(t, (int)r.l4()[16] << 8 | r.l4()[17], 0xBEEF);
	}
	skb_queue_purge(&sk->sk_write_queue);
	sk_free(sk);
}

KTEST(icmp, forwarding_spends_ttl_and_refuses_what_cannot_pass)
{
	fixture a(t);
	KTEST_ASSERT(t, a.ok);
	unlimited limits;
	KTEST_EXPECT_EQ(t, add_gateway_route(a.dev, ip(192, 0, 2, 0), 24, ip(10, 61, 0, 254)), 0);
	forwarding_link link(t, a.dev, ip(10, 62, 0, 1));
	struct net_device *b = link.dev;
	KTEST_ASSERT(t, b != nullptr);
	while (struct sk_buff *s = ipv4_test_dev::take(b))
		kfree_skb(s);

	const __be32 far = ip(10, 62, 0, 5);
	u8 body[1480] = {};
	frame r;

	// TTL 2 leaves with TTL 1 and a header that still sums, also when
	// its checksum was near the top.
	u16 id = 0;
	for (;; id++) {
		struct iphdr h = {};
		h.version = 4;
		h.ihl = 5;
		h.ttl = 2;
		h.protocol = IPPROTO_UDP;
		h.tot_len = htons(28);
		h.id = htons(id);
		h.saddr = kPeer;
		h.daddr = far;
		if (ntohs(ip_fast_csum(&h, 5)) >= 0xFF00 || id == 0xFFFF)
			break;
	}
	struct sk_buff *skb = rx_packet(a.dev, kPeer, far, IPPROTO_UDP, body, 8, 2);
	KTEST_ASSERT(t, skb != nullptr);
	ip_hdr(skb)->id = htons(id);
	ip_hdr(skb)->check = 0;
	ip_hdr(skb)->check = ip_fast_csum(ip_hdr(skb), 5);
	unsigned long fwd = snmp_fold_field(init_net.mib.ip_statistics, IPSTATS_MIB_OUTFORWDATAGRAMS);
	receive(a.dev, skb);
	KTEST_ASSERT(t, take(b, &r, IPPROTO_UDP));
	KTEST_EXPECT_EQ(t, r.iph()->ttl, 1);
	KTEST_EXPECT_EQ(t, ip_fast_csum(r.iph(), 5), 0);
	KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.ip_statistics, IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1UL);

	// TTL 1 goes no further: time exceeded back to the sender.
	receive(a.dev, rx_packet(a.dev, kPeer, far, IPPROTO_UDP, body, 8, 1));
	KTEST_EXPECT(t, !take(b, &r, IPPROTO_UDP));
	KTEST_ASSERT(t, take(a.dev, &r));
	KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_TIME_EXCEEDED);
	KTEST_EXPECT_EQ(t, r.icmph()->code, ICMP_EXC_TTL);
	KTEST_EXPECT_EQ(t, r.iph()->daddr, kPeer);

	// 1500 bytes with DF towards a 1400-byte link: refused, with the
	// link's MTU.
	receive(a.dev, rx_packet(a.dev, kPeer, far, IPPROTO_UDP, body, 1480, 64, 0, htons(IP_DF)));
	KTEST_EXPECT(t, !take(b, &r, IPPROTO_UDP));
	KTEST_ASSERT(t, take(a.dev, &r));
	KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, r.icmph()->code, ICMP_FRAG_NEEDED);
	KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.frag.mtu), 1400);

	// Back out of the link it came from, through a gateway the sender
	// could use itself: forwarded, and the sender is told, at a pace
	// that doubles: not again at once, again after more than 10 jiffies.
	const __be32 sender = ip(10, 61, 0, 9), beyond = ip(192, 0, 2, 7);
	auto forward_back = [&](int *forwarded) {
		receive(a.dev, rx_packet(a.dev, sender, beyond, IPPROTO_UDP, body, 8));
		int redirects = 0;
		*forwarded = 0;
		while (take(a.dev, &r, 0)) {
			if (r.iph()->protocol == IPPROTO_UDP && r.iph()->daddr == beyond)
				(*forwarded)++;
			if (r.iph()->protocol == IPPROTO_ICMP && r.icmph()->type == ICMP_REDIRECT) {
				redirects++;
				KTEST_EXPECT_EQ(t, r.iph()->daddr, sender);
				KTEST_EXPECT_EQ(t, r.icmph()->code, ICMP_REDIR_HOST);
				KTEST_EXPECT_EQ(t, r.icmph()->un.gateway, ip(10, 61, 0, 254));
			}
		}
		return redirects;
	};
	// The pacing is stretched to 10 s, so that a slow host cannot let
	// the wait pass between two packets.
	int saved_load = ip_rt_redirect_load;
	ip_rt_redirect_load = 1250;
	int forwarded;
	KTEST_EXPECT_EQ(t, forward_back(&forwarded), 1);
	KTEST_EXPECT_EQ(t, forwarded, 1);
	KTEST_EXPECT_EQ(t, forward_back(&forwarded), 0);
	KTEST_EXPECT_EQ(t, forwarded, 1);
	rcu_read_lock();
	struct inet_peer *peer = inet_getpeer_v4(init_net.ipv4.peers, sender, 0);
	u32 n_redirects = peer ? peer->n_redirects : 0;
	// Past twice the load since the last one: the next is sent.
	if (peer)
		peer->rate_last = jiffies - (1250 << 1) - 1;
	rcu_read_unlock();
	KTEST_EXPECT(t, peer != nullptr);
	KTEST_EXPECT_EQ(t, n_redirects, 1U);
	KTEST_EXPECT_EQ(t, forward_back(&forwarded), 1);
	ip_rt_redirect_load = saved_load;

	// Nowhere to forward to: network unreachable, five per sender,
	// then one per second of silence. The sender's record holds one
	// bucket for this and for ICMP's own limit, which is kept out.
	init_net.ipv4.sysctl_icmp_ratemask = 0;
	const __be32 lost = ip(10, 61, 0, 11), nowhere = ip(203, 0, 113, 9);
	int unreachables = 0;
	for (int i = 0; i < 7; i++) {
		rcu_read_lock();
		struct inet_peer *p = i ? inet_getpeer_v4(init_net.ipv4.peers, lost, 0) : nullptr;
		if (p)
			p->rate_last = jiffies;
		rcu_read_unlock();
		receive(a.dev, rx_packet(a.dev, lost, nowhere, IPPROTO_UDP, body, 8));
		while (take(a.dev, &r))
			if (r.icmph()->type == ICMP_DEST_UNREACH && r.iph()->daddr == lost) {
				KTEST_EXPECT_EQ(t, r.icmph()->code, ICMP_NET_UNREACH);
				unreachables++;
			}
	}
	KTEST_EXPECT_EQ(t, unreachables, 5);
	rcu_read_lock();
	peer = inet_getpeer_v4(init_net.ipv4.peers, lost, 0);
	if (peer)
		peer->rate_last = jiffies - 250;
	rcu_read_unlock();
	receive(a.dev, rx_packet(a.dev, lost, nowhere, IPPROTO_UDP, body, 8));
	KTEST_EXPECT(t, take(a.dev, &r) && r.icmph()->type == ICMP_DEST_UNREACH);
}

} // namespace icmp_path_ktest

namespace icmp_path_ktest {

namespace {

// An extended echo request about one interface: L bit, class type and
// identifier as given.
unsigned int probe_request(u8 *msg, bool l_bit, u8 ctype, const void *ident, unsigned int ident_len)
{
	memset(msg, 0, 8 + 4 + 4 + ident_len);
	auto *h = (struct icmphdr *)msg;
	h->type = ICMP_EXT_ECHO;
	h->un.echo.id = htons(0x77);
	h->un.echo.sequence = htons((u16)(0x2A00 | (l_bit ? 1 : 0)));
	msg[8] = 2 << 4;
	__be16 olen = htons((u16)(4 + ident_len));
	memcpy(msg + 12, &olen, 2);
	msg[14] = 3;
	msg[15] = ctype;
	memcpy(msg + 16, ident, ident_len);
	return 16 + ident_len;
}

} // namespace

KTEST(icmp, extended_echo_probes_this_hosts_interfaces)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 no_index = htonl(100000), index = htonl((u32)f.dev->ifindex);
	const u8 by_addr[8] = {0, 1, 4, 0, 10, 61, 0, 1};
	const u8 bad_family[8] = {0, 9, 4, 0, 10, 61, 0, 1};
	const char long_name[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};

	struct probe_case {
		const char *what;
		bool enabled, l_bit;
		u8 ctype;
		const void *ident;
		unsigned int ident_len;
		int code; // -1: no reply
	};
	const probe_case cases[] = {
		{"probing off", false, true, 1, "lo", 2, -1},
		{"L bit clear", true, false, 1, "lo", 2, -1},
		{"by name", true, true, 1, f.dev->name, (unsigned int)strlen(f.dev->name), 0},
		{"a 16-byte name", true, true, 1, long_name, 16, 1},
		{"by index", true, true, 2, &index, 4, 0},
		{"an index no device has", true, true, 2, &no_index, 4, 2},
		{"by IPv4 address", true, true, 3, by_addr, 8, 0},
		{"address family 9", true, true, 3, bad_family, 8, 1},
		{"class type 7", true, true, 7, "lo", 2, 1},
	};
	for (const auto &c : cases) {
		u8 msg[64];
		unsigned int len = probe_request(msg, c.l_bit, c.ctype, c.ident, c.ident_len);
		init_net.ipv4.sysctl_icmp_echo_enable_probe = c.enabled;
		receive(f.dev, icmp_packet(f.dev, kPeer, kLocal, msg, len));
		init_net.ipv4.sysctl_icmp_echo_enable_probe = 0;

		frame r;
		bool replied = take(f.dev, &r);
		KTEST_EXPECT_EQ(t, replied, c.code >= 0);
		if (!replied || c.code < 0)
			continue;
		KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_EXT_ECHOREPLY);
		KTEST_EXPECT_EQ(t, r.icmph()->code, c.code);
		KTEST_EXPECT_EQ(t, ntohs(r.icmph()->un.echo.id), 0x77);
		u16 seq = ntohs(r.icmph()->un.echo.sequence);
		KTEST_EXPECT_EQ(t, seq >> 8, 0x2A);
		// Found interfaces are up and have IPv4 addresses.
		if (c.code == 0)
			KTEST_EXPECT_EQ(t, seq & 0x06, 0x06);
		else
			KTEST_EXPECT_EQ(t, seq & 0xFF, 0);
		KTEST_EXPECT_EQ(t, r.l4_len(), len);
		KTEST_EXPECT_EQ(t, ip_compute_csum(r.l4(), (int)r.l4_len()), 0);
	}
}

KTEST(icmp, errors_about_forwarded_packets_may_leave_from_the_inbound_address)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	unlimited limits;
	struct net_device *b = ipv4_test_dev::create(IFF_NOARP);
	KTEST_ASSERT(t, b != nullptr);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(b, ip(10, 63, 0, 1), 24), 0);
	// The route back to the sender leaves through b, from b's address.
	KTEST_EXPECT_EQ(t, add_gateway_route(b, ip(198, 51, 100, 0), 24, ip(10, 63, 0, 254)), 0);
	const __be32 sender = ip(198, 51, 100, 9), far = ip(10, 63, 0, 40);

	for (int inbound = 0; inbound < 2; inbound++) {
		struct sk_buff *skb = rx_packet(f.dev, sender, far, IPPROTO_UDP, "12345678", 8);
		KTEST_ASSERT(t, skb != nullptr);
		init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr = (u8)inbound;
		int fwd_all = IPV4_DEVCONF_ALL(&init_net, FORWARDING);
		struct in_device *ia = __in_dev_get_rtnl(f.dev);
		IPV4_DEVCONF_ALL(&init_net, FORWARDING) = 1;
		IN_DEV_CONF_GET(ia, FORWARDING) = 1;
		IN_DEV_CONF_GET(ia, RP_FILTER) = 0;
		rt_cache_flush(&init_net);
		rcu_read_lock();
		local_bh_disable();
		int err = ip_route_input_noref(skb, far, sender, 0, f.dev);
		if (!err)
			__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, &IPCB(skb)->opt);
		kfree_skb(skb);
		local_bh_enable();
		rcu_read_unlock();
		IPV4_DEVCONF_ALL(&init_net, FORWARDING) = fwd_all;
		IN_DEV_CONF_GET(ia, FORWARDING) = 0;
		rt_cache_flush(&init_net);
		init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
		KTEST_EXPECT_EQ(t, err, 0);

		frame r;
		KTEST_ASSERT(t, take(b, &r));
		KTEST_EXPECT_EQ(t, r.icmph()->type, ICMP_DEST_UNREACH);
		KTEST_EXPECT_EQ(t, r.iph()->daddr, sender);
		KTEST_EXPECT_EQ(t, r.iph()->saddr, inbound ? kLocal : ip(10, 63, 0, 1));
	}
	ipv4_test_dev::destroy(b);
}

} // namespace icmp_path_ktest

namespace icmp_path_ktest {

namespace {

struct traced_send {
	const struct sk_buff *skb;
	int type, code, calls;
	struct trace_event_raw_icmp_send entry;
} traced;

void record_send(void *, const struct sk_buff *skb, int type, int code)
{
	traced.skb = skb;
	traced.type = type;
	traced.code = code;
	traced.calls++;
	trace_event_raw_event_icmp_send(&traced.entry, skb, type, code);
}

} // namespace

KTEST(icmp, error_sends_are_traced_with_the_reported_ports)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	unlimited limits;
	KTEST_ASSERT(t, register_trace_icmp_send(record_send, nullptr) == 0);

	// A UDP datagram 10.61.0.2:5353 -> 10.61.0.1:4242, 20 bytes long.
	u8 udp[20] = {0x14, 0xE9, 0x10, 0x92, 0, 20};
	struct sk_buff *skb = rx_packet(f.dev, kPeer, kLocal, IPPROTO_UDP, udp, sizeof(udp));
	KTEST_ASSERT(t, skb != nullptr);
	traced = {};
	rcu_read_lock();
	local_bh_disable();
	int err = ip_route_input_noref(skb, kLocal, kPeer, 0, f.dev);
	if (!err)
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
	local_bh_enable();
	rcu_read_unlock();

	unregister_trace_icmp_send(record_send, nullptr);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, traced.calls, 1);
	KTEST_EXPECT(t, traced.skb == skb);
	KTEST_EXPECT_EQ(t, traced.type, ICMP_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, traced.code, ICMP_PORT_UNREACH);
	KTEST_EXPECT_EQ(t, traced.entry.sport, 5353);
	KTEST_EXPECT_EQ(t, traced.entry.dport, 4242);
	KTEST_EXPECT_EQ(t, traced.entry.ulen, 20);
	char text[160], want[160];
	trace_raw_output_icmp_send(&traced.entry, text, sizeof(text));
	snprintf(want, sizeof(want), "icmp_send: type=3, code=3. From 10.61.0.2:5353 to 10.61.0.1:4242 ulen=20 skbaddr=%p",
		 (const void *)skb);
	KTEST_EXPECT_EQ(t, strcmp(text, want), 0);
	if (strcmp(text, want))
		pr_info("icmp trace text: %s\n", text);
	kfree_skb(skb);
	count_sent(f.dev);
}

} // namespace icmp_path_ktest

namespace icmp_path_ktest {

// The error as a transport's handler sees it: the transport header at
// the outer ICMP header, the data at the quoted IPv4 header.
static struct sk_buff *as_delivered(struct sk_buff *skb)
{
	skb_set_transport_header(skb, 20);
	skb_pull(skb, 28);
	return skb;
}

KTEST(icmp, a_socket_learns_the_path_mtu_and_takes_the_new_route)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	const __be32 dsts[2] = {ip(10, 61, 0, 80), ip(10, 61, 0, 81)};
	const u8 modes[2] = {IP_PMTUDISC_WANT, IP_PMTUDISC_OMIT};
	for (int i = 0; i < 2; i++) {
		struct sock *sk = test_socket(SOCK_DGRAM, IPPROTO_UDP);
		KTEST_ASSERT(t, sk != nullptr);
		inet_sk(sk)->inet_daddr = dsts[i];
		inet_sk(sk)->inet_saddr = kLocal;
		inet_sk(sk)->pmtudisc = modes[i];
		struct rtable *old = out(dsts[i]);
		KTEST_ASSERT(t, !IS_ERR(old));
		dst_hold(&old->dst);
		sk_dst_set(sk, &old->dst);

		u8 msg[64];
		unsigned int len = quoting_error(msg, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1300), dsts[i],
						 IPPROTO_UDP);
		struct sk_buff *skb = as_delivered(icmp_packet(f.dev, ip(10, 61, 0, 200), kLocal, msg, len));
		local_bh_disable();
		ipv4_sk_update_pmtu(skb, sk, 1300);
		local_bh_enable();
		kfree_skb(skb);

		struct dst_entry *now = sk_dst_get(sk);
		KTEST_ASSERT(t, now != nullptr);
		if (modes[i] == IP_PMTUDISC_WANT) {
			// Learned for every later route, and the socket already
			// holds a fresh one that carries it.
			KTEST_EXPECT_EQ(t, route_mtu(dsts[i]), 1300U);
			KTEST_EXPECT(t, now != &old->dst);
			KTEST_EXPECT_EQ(t, ipv4_mtu(now), 1300U);
		} else {
			// A socket that omits path MTU discovery learns nothing.
			KTEST_EXPECT_EQ(t, route_mtu(dsts[i]), 1500U);
			KTEST_EXPECT(t, now == &old->dst);
		}
		dst_release(now);
		ip_rt_put(old);
		sk_dst_reset(sk);
		sk_free(sk);
	}
}

KTEST(icmp, extension_structures_of_errors_are_found_and_checked)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct ext_case {
		const char *what;
		u8 version;
		bool bad_csum;
		u16 obj_len;
		int announced;
		unsigned int tail; // bytes of extension present
		int len;	   // -1: nothing filled
		u8 flags;
	};
	const ext_case cases[] = {
		{"one object", 2, false, 8, 128, 12, 100, 0},
		{"checksum wrong", 2, true, 8, 128, 12, 100, SO_EE_RFC4884_FLAG_INVALID},
		{"object shorter than its header", 2, false, 2, 128, 12, 100, SO_EE_RFC4884_FLAG_INVALID},
		{"object past the end", 2, false, 40, 128, 12, 100, SO_EE_RFC4884_FLAG_INVALID},
		{"another version is not checked", 1, true, 2, 128, 12, 100, 0},
		{"announced length below 128", 2, false, 8, 64, 12, -1, 0},
		{"less than a header after it", 2, false, 8, 128, 3, -1, 0},
	};
	for (const auto &c : cases) {
		// ICMP header, quoted IPv4 and UDP headers, the rest of the
		// first 128 bytes of the datagram, then the extension.
		u8 b[8 + 128 + 12] = {};
		b[0] = ICMP_DEST_UNREACH;
		b[8] = 0x45;
		u8 *ext = b + 8 + 128;
		ext[0] = (u8)(c.version << 4);
		ext[4] = (u8)(c.obj_len >> 8);
		ext[5] = (u8)c.obj_len;
		ext[6] = 1;
		ext[7] = 1;
		__sum16 sum = ip_compute_csum(ext, 12);
		memcpy(ext + 2, &sum, 2);
		if (c.bad_csum)
			ext[3] ^= 1;
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, 8 + 128 + c.tail), b, 8 + 128 + c.tail);
		skb_reset_transport_header(skb);
		skb_pull(skb, 8 + 20 + 8);

		struct sock_ee_data_rfc4884 out = {};
		ip_icmp_error_rfc4884(skb, &out, sizeof(struct icmphdr), c.announced);
		KTEST_EXPECT_EQ(t, (int)out.len, c.len < 0 ? 0 : c.len);
		KTEST_EXPECT_EQ(t, out.flags, c.flags);
		kfree_skb(skb);
	}
}

} // namespace icmp_path_ktest

namespace icmp_path_ktest {

KTEST(icmp, forwarding_weighs_df_packets_and_sets_priority)
{
	fixture a(t);
	KTEST_ASSERT(t, a.ok);
	unlimited limits;
	forwarding_link link(t, a.dev, ip(10, 64, 0, 1));
	struct net_device *b = link.dev;
	KTEST_ASSERT(t, b != nullptr);

	struct df_case {
		const char *what;
		unsigned int body;
		bool df, ignore_df;
		u16 frag_max_size;
		u8 tos;
		bool refused;	// with fragmentation needed, MTU 1400
		int priority; // of the forwarded packet, -1: not looked at
	};
	const df_case cases[] = {
		{"1500 bytes with DF", 1480, true, false, 0, 0, true, -1},
		{"reassembled from 1500-byte fragments, DF", 1480, true, true, 1500, 0, true, -1},
		{"DF ignored on a local reassembly", 1480, true, true, 0, 0, false, -1},
		{"fits", 1000, true, false, 0, 0x10, false, 6},
		{"fits, TOS 0x08", 1000, true, false, 0, 0x08, false, 2},
	};
	u8 body[1480] = {};
	for (const auto &c : cases) {
		const __be32 far = ip(10, 64, 0, 5);
		struct sk_buff *skb = rx_packet(a.dev, kPeer, far, IPPROTO_UDP, body, c.body, 64, c.tos,
					     c.df ? htons(IP_DF) : 0);
		KTEST_ASSERT(t, skb != nullptr);
		unsigned long fragfails = snmp_fold_field(init_net.mib.ip_statistics, IPSTATS_MIB_FRAGFAILS);
		rcu_read_lock();
		local_bh_disable();
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		int err = ip_route_input_noref(skb, far, kPeer, c.tos, a.dev);
		if (!err) {
			skb->ignore_df = c.ignore_df;
			IPCB(skb)->frag_max_size = c.frag_max_size;
			ip_forward(skb);
		} else {
			kfree_skb(skb);
		}
		local_bh_enable();
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, err, 0);

		frame r;
		bool refused = take(a.dev, &r) && r.icmph()->type == ICMP_DEST_UNREACH &&
			       r.icmph()->code == ICMP_FRAG_NEEDED && ntohs(r.icmph()->un.frag.mtu) == 1400;
		KTEST_EXPECT_EQ(t, refused, c.refused);
		if (c.refused)
			KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.ip_statistics, IPSTATS_MIB_FRAGFAILS) - fragfails,
					1UL);
		if (c.priority >= 0) {
			KTEST_EXPECT(t, take(b, &r, IPPROTO_UDP));
			KTEST_EXPECT_EQ(t, r.priority, (u32)c.priority);
		}
		while (struct sk_buff *s = ipv4_test_dev::take(b))
			kfree_skb(s);
	}
}

} // namespace icmp_path_ktest

namespace icmp_path_ktest {

// What "ping 127.0.0.1" needs of the kernel, in a fresh namespace whose
// loopback is up: the request is answered, and the reply comes back
// through loopback to be received as an echo reply.
KTEST(icmp, echo_to_this_host_comes_back_through_loopback)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *lo = net->loopback_dev;
	rtnl_lock();
	int err = dev_open(lo, nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	// A new namespace starts with ICMP's defaults.
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_icmp_echo_ignore_broadcasts, 1);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_icmp_ratemask, 0x1818);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_icmp_ratelimit, 250);

	struct flowi4 fl4 = {};
	fl4.daddr = ip(127, 0, 0, 1);
	struct rtable *rt = err ? nullptr : ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, rt && !IS_ERR(rt));
	u8 msg[8 + 56];
	unsigned int len = echo_request(msg, 0x4242, 1, 56);
	struct sk_buff *skb = icmp_packet(lo, ip(127, 0, 0, 1), ip(127, 0, 0, 1), msg, len);
	KTEST_ASSERT(t, skb != nullptr);
	skb_dst_set(skb, &rt->dst);

	auto in = [&](int type) { return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[type]); };
	auto out_count = [&](int type) { return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + type]); };
	long req_in = in(ICMP_ECHO), rep_out = out_count(ICMP_ECHOREPLY), rep_in = in(ICMP_ECHOREPLY);
	unsigned long csum_errors = snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS);
	receive(lo, skb);
	KTEST_EXPECT_EQ(t, in(ICMP_ECHO) - req_in, 1L);
	KTEST_EXPECT_EQ(t, out_count(ICMP_ECHOREPLY) - rep_out, 1L);
	KTEST_EXPECT_EQ(t, in(ICMP_ECHOREPLY) - rep_in, 1L);
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS) - csum_errors, 0UL);
	put_net(net);
}

} // namespace icmp_path_ktest
