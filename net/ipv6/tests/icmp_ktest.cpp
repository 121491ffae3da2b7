// In-kernel tests of ICMPv6 on the wire, through the receive tests'
// Ethernet device holding 2001:db8::2/64 whose driver keeps every frame:
// the packets an error is never sent about, and the quoted part of one
// that is; the namespace-wide and per-destination limits and how the
// interval follows the route's prefix; echo requests answered field by
// field with a good checksum, or ignored, or dropped for their checksum;
// errors handed to the quoted protocol's error handler; and the errno
// each error means to a socket; and the counters as /proc/net shows them.
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/icmp.h>
#include <korvu/icmpv6.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sysctl.h>
#include <korvu/uio.h>

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../icmp_internal.h"
#include "ip6_input_test_env.h"

namespace icmp_ktest {

namespace {

using namespace ip6_input_test_env;

// The next frame the device sent, from its IPv6 header on.
struct frame {
	u8 b[1600];
	unsigned int len;
	const struct ipv6hdr *ip6() const { return (const struct ipv6hdr *)b; }
	const u8 *icmp() const { return b + sizeof(struct ipv6hdr); }
	unsigned int icmp_len() const { return len - (unsigned int)sizeof(struct ipv6hdr); }
	u32 data32() const
	{
		return (u32)icmp()[4] << 24 | (u32)icmp()[5] << 16 | (u32)icmp()[6] << 8 | icmp()[7];
	}
	bool csum_ok() const
	{
		__wsum sum = csum_partial(icmp(), (int)icmp_len(), 0);
		return csum_ipv6_magic(&ip6()->saddr, &ip6()->daddr, icmp_len(), NEXTHDR_ICMP, sum) == 0;
	}
};

bool take_frame(struct net_device *dev, frame &f)
{
	struct sk_buff *skb = ipv4_test_dev::take(dev);
	if (!skb)
		return false;
	f.len = skb->len > ETH_HLEN ? skb->len - ETH_HLEN : 0;
	if (f.len > sizeof(f.b))
		f.len = sizeof(f.b);
	const bool ok = f.len >= sizeof(struct ipv6hdr) + 8 && !skb_copy_bits(skb, ETH_HLEN, f.b, (int)f.len);
	kfree_skb(skb);
	return ok;
}

void drain(struct net_device *dev)
{
	while (struct sk_buff *skb = ipv4_test_dev::take(dev))
		kfree_skb(skb);
}

// A received packet as the receive path leaves it for a transport: data
// at the transport header, the control block naming the device.
struct sk_buff *offending(struct net_device *dev, const pkt &p)
{
	struct sk_buff *skb = build(dev, p);
	if (!skb)
		return nullptr;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = dev->ifindex;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	return skb;
}

// An ICMPv6 message from saddr to daddr with its checksum right, unless
// asked otherwise.
struct sk_buff *icmp_in(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr,
			bytes msg, bool bad_csum = false, u8 tclass = 0)
{
	msg[2] = msg[3] = 0;
	const __wsum sum = csum_partial(msg.data(), (int)msg.size(), 0);
	u16 c = csum_ipv6_magic(&saddr, &daddr, msg.size(), NEXTHDR_ICMP, sum);
	if (bad_csum)
		c ^= 0x0101;
	memcpy(&msg[2], &c, 2);
	pkt p;
	p.saddr = saddr;
	p.daddr = daddr;
	p.nexthdr = NEXTHDR_ICMP;
	p.body = msg;
	p.tclass = tclass;
	return build(dev, p);
}

// dev's address routed as local: address configuration inserts the
// route once the address is announced, which may come a little after
// the fixture made it.
struct local_route {
	local_route(struct ktest *t, env &e)
	{
		bool routed = false;
		for (int waited = 0; !routed && waited < 2000; waited += 10) {
			rtnl_lock();
			struct fib6_info *rt = e.ifa ? e.ifa->rt : nullptr;
			routed = rt && rcu_access_pointer(rt->fib6_node);
			rtnl_unlock();
			if (!routed)
				msleep(10);
		}
		KTEST_EXPECT(t, routed);
		ok = routed;
	}
	bool ok = false;
};

unsigned long icmp6_stat(int field) { return snmp_fold_field(init_net.mib.icmpv6_statistics, field); }
long icmp6_msgs(int slot) { return atomic_long_read(&init_net.mib.icmpv6msg_statistics->mibs[slot]); }

constexpr u8 PROTO_ERR = 252;

// What the quoted protocol's error handler last got.
struct err_seen {
	int calls;
	u8 type, code;
	int offset;
	__be32 info;
};
err_seen errs;

int err_handler(struct sk_buff *, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info)
{
	errs.calls++;
	errs.type = type;
	errs.code = code;
	errs.offset = offset;
	errs.info = info;
	return 0;
}

int consume_handler(struct sk_buff *skb)
{
	consume_skb(skb);
	return 0;
}

const struct inet6_protocol err_protocol = {
	.handler = consume_handler,
	.err_handler = err_handler,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

// A file below /proc, read whole into buf; its length or an error.
ssize_t read_proc(const char *name, char *buf, size_t size)
{
	struct vfsmount *mnt = proc_fixture::mount();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	struct file *f = proc_fixture::open(mnt, name, O_RDONLY);
	ssize_t n = PTR_ERR_OR_ZERO(f);
	if (!IS_ERR(f)) {
		// Straight through the sequence-file reader, into kernel
		// memory.
		struct kvec kv = {.iov_base = buf, .iov_len = size - 1};
		struct iov_iter iter;
		struct kiocb kiocb;
		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size - 1);
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_pos = 0;
		n = seq_read_iter(&kiocb, &iter);
		buf[n > 0 ? n : 0] = '\0';
		fput(f);
	}
	kern_unmount(mnt);
	return n;
}

// The value on the line of name ("name" padded to 32, a tab, the
// value), or -1 when there is no such line.
long value_of(const char *text, const char *name)
{
	char line[40];
	snprintf(line, sizeof(line), "%-32s\t", name);
	const char *p = strstr(text, line);
	if (!p || (p != text && p[-1] != '\n'))
		return -1;
	long v = 0;
	for (p += strlen(line); *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

} // namespace

KTEST(icmpv6, errors_are_never_sent_about_what_must_not_be_answered)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	drain(e.dev);

	const struct in6_addr group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
	// An options header whose option at offset 42 is of the given type.
	auto with_option = [](u8 type) { return opts_hdr(PROTO_TEST, bytes{type, 0}); };
	// An ICMPv6 message of type behind the fixed header, or behind a
	// fragment header at frag_off.
	auto icmp_body = [](u8 type) { return bytes{type, 0, 0, 0, 0, 0, 0, 0}; };
	auto fragment = [](u16 frag_off, bytes rest) {
		return bytes{NEXTHDR_ICMP, 0, (u8)(frag_off >> 8), (u8)frag_off, 0, 0, 0, 1} + rest;
	};
	struct never_case {
		const char *what;
		pkt p;
		u8 type, code;
		u32 info;
		bool sent;
	} cases[] = {
		{"a unicast packet", {}, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, true},
		{"to a group", {.daddr = group}, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, false},
		{"to a group, too big", {.daddr = group}, ICMPV6_PKT_TOOBIG, 0, 1280, true},
		{"to a group, option 10xxxxxx", {.daddr = group, .nexthdr = NEXTHDR_DEST, .body = with_option(0x9e)},
		 ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, true},
		{"to a group, option 11xxxxxx", {.daddr = group, .nexthdr = NEXTHDR_DEST, .body = with_option(0xde)},
		 ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, false},
		{"to a group, another code", {.daddr = group, .nexthdr = NEXTHDR_DEST, .body = with_option(0x9e)},
		 ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 42, false},
		{"for another host", {.pkt_type = PACKET_OTHERHOST}, ICMPV6_DEST_UNREACH, 0, 0, false},
		{"for another host, too big", {.pkt_type = PACKET_OTHERHOST}, ICMPV6_PKT_TOOBIG, 0, 1280, true},
		{"from ::", {.saddr = {}}, ICMPV6_DEST_UNREACH, 0, 0, false},
		{"from a group", {.saddr = group}, ICMPV6_PKT_TOOBIG, 0, 1280, false},
		{"about an error", {.nexthdr = NEXTHDR_ICMP, .body = icmp_body(ICMPV6_DEST_UNREACH)},
		 ICMPV6_PARAMPROB, 0, 0, false},
		{"about an echo request", {.nexthdr = NEXTHDR_ICMP, .body = icmp_body(ICMPV6_ECHO_REQUEST)},
		 ICMPV6_PARAMPROB, 0, 0, true},
		{"about an error in a first fragment",
		 {.nexthdr = NEXTHDR_FRAGMENT, .body = fragment(0, icmp_body(ICMPV6_TIME_EXCEED))}, ICMPV6_PARAMPROB, 0,
		 0, false},
		{"about a later fragment", {.nexthdr = NEXTHDR_FRAGMENT, .body = fragment(0x100, bytes{1, 2})},
		 ICMPV6_PARAMPROB, 0, 0, true},
		{"about ICMPv6 cut before its type", {.nexthdr = NEXTHDR_ICMP, .body = {}}, ICMPV6_PARAMPROB, 0, 0,
		 false},
	};
	for (auto &c : cases) {
		pr_info("icmpv6 test: %s\n", c.what);
		struct sk_buff *skb = offending(e.dev, c.p);
		KTEST_ASSERT(t, skb);
		rcu_read_lock();
		icmpv6_send(skb, c.type, c.code, c.info);
		rcu_read_unlock();
		kfree_skb(skb);
		static frame f;
		const bool sent = take_frame(e.dev, f);
		KTEST_EXPECT_EQ(t, sent, c.sent);
		if (sent) {
			KTEST_EXPECT_EQ(t, f.icmp()[0], c.type);
			KTEST_EXPECT_EQ(t, f.icmp()[1], c.code);
			KTEST_EXPECT_EQ(t, f.data32(), c.info);
			KTEST_EXPECT(t, f.csum_ok());
			KTEST_EXPECT(t, ipv6_addr_equal(&f.ip6()->daddr, &c.p.saddr));
			const struct in6_addr me = doc(2);
			KTEST_EXPECT(t, ipv6_addr_equal(&f.ip6()->saddr, &me));
		}
		drain(e.dev);
	}

	// A sender that is the subnet-router anycast address of an on-link
	// route gets no error, unless anycast errors go as unicast.
	const struct in6_addr subnet = a6({0x20, 0x01, 0x0d, 0xb9});
	struct fib6_config on_subnet = env::on_link(e.dev, subnet);
	KTEST_ASSERT_EQ(t, ip6_route_add(&on_subnet, GFP_KERNEL, nullptr), 0);
	for (u8 as_unicast : {0, 1}) {
		init_net.ipv6.sysctl.icmpv6_error_anycast_as_unicast = as_unicast;
		struct sk_buff *skb = offending(e.dev, {.saddr = subnet});
		KTEST_ASSERT(t, skb);
		rcu_read_lock();
		icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
		rcu_read_unlock();
		kfree_skb(skb);
		static frame f;
		KTEST_EXPECT_EQ(t, take_frame(e.dev, f), as_unicast == 1);
		drain(e.dev);
	}
	init_net.ipv6.sysctl.icmpv6_error_anycast_as_unicast = 0;
	ip6_route_del(&on_subnet, nullptr);

	// A mobile sender's error goes to the home address its destination
	// options name, and the packet keeps its own source.
	const struct in6_addr home = doc(0x77);
	bytes hao = {PROTO_TEST, 2, 1, 2, 0, 0, IPV6_TLV_HAO, 16};
	for (u8 b : home.s6_addr)
		hao.push_back(b);
	{
		struct sk_buff *skb = offending(e.dev, {.nexthdr = NEXTHDR_DEST, .body = hao + bytes{1, 2, 3, 4}});
		KTEST_ASSERT(t, skb);
		IP6CB(skb)->dsthao = sizeof(struct ipv6hdr);
		rcu_read_lock();
		icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
		rcu_read_unlock();
		const struct in6_addr coa = doc(1);
		KTEST_EXPECT(t, ipv6_addr_equal(&ipv6_hdr(skb)->saddr, &coa));
		kfree_skb(skb);
		static frame f;
		KTEST_ASSERT(t, take_frame(e.dev, f));
		KTEST_EXPECT(t, ipv6_addr_equal(&f.ip6()->daddr, &home));
		drain(e.dev);
	}

	// A 2,000-byte packet is quoted by its first 1,232 bytes, so the
	// error fits the minimum MTU.
	pkt big;
	big.fill = 2000 - 40;
	struct sk_buff *skb = offending(e.dev, big);
	KTEST_ASSERT(t, skb);
	static u8 orig[1232];
	memcpy(orig, skb_network_header(skb), sizeof(orig));
	rcu_read_lock();
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
	rcu_read_unlock();
	kfree_skb(skb);
	static frame f;
	KTEST_ASSERT(t, take_frame(e.dev, f));
	KTEST_EXPECT_EQ(t, f.len, 1280u);
	KTEST_EXPECT_EQ(t, ntohs(f.ip6()->payload_len), 1240);
	KTEST_EXPECT_EQ(t, memcmp(f.icmp() + 8, orig, sizeof(orig)), 0);
	KTEST_EXPECT(t, f.csum_ok());
}

KTEST(icmpv6, limits_follow_the_mask_the_bucket_and_the_prefix)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = &init_net;
	auto &s = net->ipv6.sysctl;
	const int saved_time = s.icmpv6_time;
	const int saved_credit = atomic_read(&net->ipv4.icmp_global_credit);
	const u32 saved_stamp = net->ipv4.icmp_global_stamp;

	// Types outside the mask pass without a per-destination check.
	bool apply = false;
	KTEST_EXPECT(t, icmpv6_global_allow(net, ICMPV6_DEST_UNREACH, &apply));
	KTEST_EXPECT(t, !apply);
	__set_bit(ICMPV6_DEST_UNREACH, s.icmpv6_ratemask);
	// In it, the shared bucket decides, and a pass asks for the
	// per-destination check.
	atomic_set(&net->ipv4.icmp_global_credit, 5);
	KTEST_EXPECT(t, icmpv6_global_allow(net, ICMPV6_DEST_UNREACH, &apply));
	KTEST_EXPECT(t, apply);
	const unsigned long global = snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_RATELIMITGLOBAL);
	bool refused = false;
	for (int attempt = 0; attempt < 100 && !refused; attempt++) {
		atomic_set(&net->ipv4.icmp_global_credit, 0);
		net->ipv4.icmp_global_stamp = (u32)jiffies;
		apply = false;
		refused = !icmpv6_global_allow(net, ICMPV6_DEST_UNREACH, &apply);
	}
	KTEST_EXPECT(t, refused);
	KTEST_EXPECT(t, snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_RATELIMITGLOBAL) > global);
	atomic_set(&net->ipv4.icmp_global_credit, saved_credit);
	net->ipv4.icmp_global_stamp = saved_stamp;

	// Per destination: a burst of six, then one per interval. The
	// interval is ratelimit on a /128 route and a quarter of it on a /64.
	s.icmpv6_time = HZ;
	const unsigned long tmo128 = HZ, tmo64 = HZ / 4;
	// Each check on this CPU's control socket, as a send makes it.
	auto check = [&](const struct in6_addr &daddr, bool apply_ratelimit) {
		bool ok = false;
		local_bh_disable();
		struct sock *sk = icmpv6_xmit_lock(net);
		KTEST_EXPECT(t, sk != nullptr);
		if (sk) {
			struct flowi6 fl6 = {};
			const struct in6_addr me = doc(2);
			icmpv6_flow_init(sk, &fl6, ICMPV6_DEST_UNREACH, &me, &daddr, 0);
			ok = icmpv6_xrlim_allow(sk, ICMPV6_DEST_UNREACH, &fl6, apply_ratelimit);
			icmpv6_xmit_unlock(sk);
		}
		local_bh_enable();
		return ok;
	};
	auto allowed = [&](const struct in6_addr &daddr) { return check(daddr, true); };
	// The buckets fill with jiffies, and the guest's clock runs while the
	// host keeps its processor waiting: a pause between two checks of a
	// round can hand out tokens the round did not wait for. A round whose
	// checks were not close enough in time to tell one interval from the
	// next says nothing, and is taken again with fresh destinations (each
	// its own peer, the /128 one with its own route).
	struct round {
		int passed64 = 0, passed128 = 0;
		unsigned long host_limited = 0;
		bool refill64 = false, second64 = false, refill128 = false, unlimited = false;
		bool judged = false;
	} r;
	for (u8 attempt = 0; attempt < 5 && !r.judged; attempt++) {
		r = round{};
		const struct in6_addr on64 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, attempt, 7, 0, 7});
		const struct in6_addr on128 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, attempt, 8, 0, 8});
		struct fib6_config host = env::on_link(e.dev, on128);
		host.fc_dst_len = 128;
		KTEST_ASSERT_EQ(t, ip6_route_add(&host, GFP_KERNEL, nullptr), 0);
		const unsigned long host_limited = icmp6_stat(ICMP6_MIB_RATELIMITHOST);
		const unsigned long b64 = jiffies;
		for (int i = 0; i < 7; i++)
			r.passed64 += allowed(on64);
		const unsigned long e64 = jiffies, b128 = jiffies;
		for (int i = 0; i < 7; i++)
			r.passed128 += allowed(on128);
		const unsigned long e128 = jiffies;
		r.host_limited = icmp6_stat(ICMP6_MIB_RATELIMITHOST) - host_limited;
		msleep(300);
		const unsigned long w = jiffies;
		r.refill64 = allowed(on64);
		r.second64 = allowed(on64);
		r.refill128 = allowed(on128);
		const unsigned long end = jiffies;
		// Without the request from the global step nothing is limited.
		r.unlimited = check(on128, false);
		ip6_route_del(&host, nullptr);
		// Judged when no burst lasted an interval, the /64 checks came
		// within one more interval of the end of its burst, and the
		// /128 check within its interval of the end of its own.
		r.judged = e64 - b64 < tmo64 && e128 - b128 < tmo128 && end - e64 < 2 * tmo64 && end - e128 < tmo128;
		if (!r.judged)
			pr_info("icmpv6: the checks spread over %lu and %lu jiffies (bursts %lu and %lu, wait to %lu): taken again\n",
				end - e64, end - e128, e64 - b64, e128 - b128, w - e128);
	}
	KTEST_ASSERT(t, r.judged);
	KTEST_EXPECT_EQ(t, r.passed64, 6);
	KTEST_EXPECT_EQ(t, r.passed128, 6);
	KTEST_EXPECT_EQ(t, r.host_limited, 2UL);
	KTEST_EXPECT(t, r.refill64);
	KTEST_EXPECT(t, !r.second64);
	KTEST_EXPECT(t, !r.refill128);
	KTEST_EXPECT(t, r.unlimited);
	s.icmpv6_time = saved_time;
}

KTEST(icmpv6, echo_requests_are_answered_or_ignored)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	local_route lr(t, e);
	KTEST_ASSERT(t, lr.ok);
	drain(e.dev);

	const struct in6_addr peer = doc(1), me = doc(2);
	bytes req = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
	for (u8 i = 0; i < 20; i++)
		req.push_back((u8)(i * 5 + 1));
	const long echos = icmp6_msgs(ICMPV6_ECHO_REQUEST), replies = icmp6_msgs(256 + ICMPV6_ECHO_REPLY);
	const unsigned long out = icmp6_stat(ICMP6_MIB_OUTMSGS);

	receive(e.dev, icmp_in(e.dev, peer, me, req, false, 0x20));
	static frame f;
	KTEST_ASSERT(t, take_frame(e.dev, f));
	KTEST_EXPECT_EQ(t, f.ip6()->nexthdr, NEXTHDR_ICMP);
	KTEST_EXPECT(t, ipv6_addr_equal(&f.ip6()->saddr, &me));
	KTEST_EXPECT(t, ipv6_addr_equal(&f.ip6()->daddr, &peer));
	KTEST_EXPECT_EQ(t, (u8)(f.ip6()->priority << 4 | f.ip6()->flow_lbl[0] >> 4), 0x20);
	KTEST_EXPECT_EQ(t, f.icmp_len(), req.size());
	KTEST_EXPECT_EQ(t, f.icmp()[0], ICMPV6_ECHO_REPLY);
	KTEST_EXPECT_EQ(t, f.icmp()[1], 0);
	KTEST_EXPECT_EQ(t, memcmp(f.icmp() + 4, req.data() + 4, req.size() - 4), 0);
	KTEST_EXPECT(t, f.csum_ok());
	KTEST_EXPECT_EQ(t, icmp6_msgs(ICMPV6_ECHO_REQUEST) - echos, 1);
	KTEST_EXPECT_EQ(t, icmp6_msgs(256 + ICMPV6_ECHO_REPLY) - replies, 1);
	KTEST_EXPECT_EQ(t, icmp6_stat(ICMP6_MIB_OUTMSGS) - out, 1UL);

	// Ignored when the namespace says so; counted, no reply.
	init_net.ipv6.sysctl.icmpv6_echo_ignore_all = 1;
	receive(e.dev, icmp_in(e.dev, peer, me, req));
	init_net.ipv6.sysctl.icmpv6_echo_ignore_all = 0;
	KTEST_EXPECT(t, !take_frame(e.dev, f));
	KTEST_EXPECT_EQ(t, icmp6_msgs(ICMPV6_ECHO_REQUEST) - echos, 2);

	// A bad checksum counts as an input error of its own kind.
	const unsigned long in_err = icmp6_stat(ICMP6_MIB_INERRORS), csum = icmp6_stat(ICMP6_MIB_CSUMERRORS);
	receive(e.dev, icmp_in(e.dev, peer, me, req, true));
	KTEST_EXPECT(t, !take_frame(e.dev, f));
	KTEST_EXPECT_EQ(t, icmp6_stat(ICMP6_MIB_INERRORS) - in_err, 1UL);
	KTEST_EXPECT_EQ(t, icmp6_stat(ICMP6_MIB_CSUMERRORS) - csum, 1UL);
	KTEST_EXPECT_EQ(t, icmp6_msgs(ICMPV6_ECHO_REQUEST) - echos, 2);
}

KTEST(icmpv6, errors_reach_the_quoted_protocol)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	local_route lr(t, e);
	KTEST_ASSERT(t, lr.ok);
	KTEST_ASSERT_EQ(t, inet6_add_protocol(&err_protocol, PROTO_ERR), 0);
	const struct in6_addr peer = doc(1), me = doc(2);

	// The packet this host sent that the error quotes: to the peer, of
	// the test protocol, eight bytes of it.
	bytes quoted = {0x60, 0, 0, 0, 0, 8, PROTO_ERR, 64};
	for (u8 b : me.s6_addr)
		quoted.push_back(b);
	for (u8 b : peer.s6_addr)
		quoted.push_back(b);
	quoted = quoted + bytes{1, 2, 3, 4, 5, 6, 7, 8};

	struct err_case {
		const char *what;
		u8 type, code;
		u32 info;
		unsigned int quoted_len;
		bool handled;
		int in_errors;
	} cases[] = {
		{"port unreachable", ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 48, true, 0},
		{"packet too big", ICMPV6_PKT_TOOBIG, 0, 1280, 48, true, 0},
		{"an error type of no handling of its own", 5, 1, 77, 48, true, 0},
		{"too big with a cut quoted header", ICMPV6_PKT_TOOBIG, 0, 1280, 30, false, 1},
		{"unreachable without the quoted transport", ICMPV6_DEST_UNREACH, 0, 0, 44, false, 1},
	};
	for (auto &c : cases) {
		pr_info("icmpv6 test: %s\n", c.what);
		errs = {};
		bytes msg = {c.type, c.code, 0, 0, (u8)(c.info >> 24), (u8)(c.info >> 16), (u8)(c.info >> 8), (u8)c.info};
		for (unsigned int i = 0; i < c.quoted_len; i++)
			msg.push_back(quoted[i]);
		const unsigned long in_err = icmp6_stat(ICMP6_MIB_INERRORS);
		receive(e.dev, icmp_in(e.dev, peer, me, msg));
		KTEST_EXPECT_EQ(t, errs.calls, c.handled ? 1 : 0);
		if (c.handled) {
			KTEST_EXPECT_EQ(t, errs.type, c.type);
			KTEST_EXPECT_EQ(t, errs.code, c.code);
			KTEST_EXPECT_EQ(t, ntohl(errs.info), c.info);
			KTEST_EXPECT_EQ(t, errs.offset, 40);
		}
		KTEST_EXPECT_EQ(t, (long)(icmp6_stat(ICMP6_MIB_INERRORS) - in_err), (long)c.in_errors);
	}
	inet6_del_protocol(&err_protocol, PROTO_ERR);
	synchronize_rcu();
	drain(e.dev);
}

// A packet too big about one of this host's own ICMPv6 messages lowers
// the path MTU towards that message's destination.
KTEST(icmpv6, too_big_about_icmpv6_lowers_the_path_mtu)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	local_route lr(t, e);
	KTEST_ASSERT(t, lr.ok);
	const struct in6_addr me = doc(2), far = doc(0x33), router = doc(9);
	auto path_mtu = [&]() {
		struct flowi6 fl6 = {};
		memcpy(fl6.daddr, &far, 16);
		memcpy(fl6.saddr, &me, 16);
		fl6.flowi6_oif = e.dev->ifindex;
		struct dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl6);
		const unsigned int mtu = dst->error ? 0 : dst_mtu(dst);
		dst_release(dst);
		return mtu;
	};
	KTEST_EXPECT_EQ(t, path_mtu(), e.dev->mtu);

	bytes msg = {ICMPV6_PKT_TOOBIG, 0, 0, 0, 0, 0, 0x05, 0x14}; // 1300
	bytes quoted = {0x60, 0, 0, 0, 0, 8, NEXTHDR_ICMP, 64};
	for (u8 b : me.s6_addr)
		quoted.push_back(b);
	for (u8 b : far.s6_addr)
		quoted.push_back(b);
	msg = msg + quoted + bytes{ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1};
	receive(e.dev, icmp_in(e.dev, router, me, msg));
	KTEST_EXPECT_EQ(t, path_mtu(), 1300u);
	drain(e.dev);
}

// An IPv4 error about a tunnelled IPv6 packet is taken when the inner
// header and eight bytes behind it are there, and refused otherwise.
KTEST(icmpv6, tunnel_errors_need_the_inner_header)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	const struct {
		int type;
		unsigned int inner_len;
		int ret;
	} cases[] = {
		{ICMP_TIME_EXCEEDED, 48, 0},
		{ICMP_DEST_UNREACH, 48, 0},
		{ICMP_DEST_UNREACH, 47, 1},
		{ICMP_DEST_UNREACH, 44, 1},
	};
	for (const auto &c : cases) {
		pkt inner;
		inner.fill = c.inner_len - 40;
		inner.payload_len = 8;
		struct sk_buff *skb = build(e.dev, inner);
		KTEST_ASSERT(t, skb);
		auto *iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_IPV6;
		iph->saddr = htonl(0xc0000201);
		skb_reset_network_header(skb);
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, ip6_err_gen_icmpv6_unreach(skb, sizeof(struct iphdr), c.type, 0), c.ret);
		rcu_read_unlock();
		kfree_skb(skb);
	}
	drain(e.dev);
}

// The namespace's net/ipv6/icmp table: six files in order, each bound to
// the namespace's own setting.
KTEST(icmpv6, settings_table_binds_to_the_namespace)
{
	struct ctl_table *table = ipv6_icmp_sysctl_init(&init_net);
	KTEST_ASSERT(t, table);
	KTEST_EXPECT_EQ(t, ipv6_icmp_sysctl_table_size(), (size_t)6);
	auto &s = init_net.ipv6.sysctl;
	const struct {
		const char *name;
		void *data;
	} want[] = {
		{"ratelimit", &s.icmpv6_time},
		{"echo_ignore_all", &s.icmpv6_echo_ignore_all},
		{"echo_ignore_multicast", &s.icmpv6_echo_ignore_multicast},
		{"echo_ignore_anycast", &s.icmpv6_echo_ignore_anycast},
		{"ratemask", &s.icmpv6_ratemask_ptr},
		{"error_anycast_as_unicast", &s.icmpv6_error_anycast_as_unicast},
	};
	for (size_t i = 0; i < ARRAY_SIZE(want); i++) {
		KTEST_EXPECT(t, !strcmp(table[i].procname, want[i].name));
		KTEST_EXPECT(t, table[i].data == want[i].data);
		KTEST_EXPECT_EQ(t, (int)table[i].mode, 0644);
	}
	KTEST_EXPECT(t, table[0].proc_handler == proc_dointvec_ms_jiffies);
	KTEST_EXPECT(t, table[4].proc_handler == proc_do_large_bitmap);
	KTEST_EXPECT_EQ(t, table[4].maxlen, 256);
	kfree(table);
	// The defaults: one second, every error type but packet too big.
	KTEST_EXPECT_EQ(t, s.icmpv6_time, HZ);
	int wrong = 0;
	for (int type = 0; type < 256; type++)
		wrong += test_bit(type, s.icmpv6_ratemask) != (type < 128 && type != ICMPV6_PKT_TOOBIG);
	KTEST_EXPECT_EQ(t, wrong, 0);
}

KTEST(icmpv6, errors_convert_to_errno)
{
	const struct {
		u8 type, code;
		int err, fatal;
	} cases[] = {
		{ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, ENETUNREACH, 0},
		{ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, EACCES, 1},
		{ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, EHOSTUNREACH, 0},
		{ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, EHOSTUNREACH, 0},
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, ECONNREFUSED, 1},
		{ICMPV6_DEST_UNREACH, ICMPV6_POLICY_FAIL, EACCES, 1},
		{ICMPV6_DEST_UNREACH, ICMPV6_REJECT_ROUTE, EACCES, 1},
		{ICMPV6_DEST_UNREACH, 7, EPROTO, 1},
		{ICMPV6_PKT_TOOBIG, 0, EMSGSIZE, 0},
		{ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, EHOSTUNREACH, 0},
		{ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, EPROTO, 1},
		{ICMPV6_ECHO_REPLY, 0, EPROTO, 0},
	};
	for (const auto &c : cases) {
		int err = 0;
		KTEST_EXPECT_EQ(t, icmpv6_err_convert(c.type, c.code, &err), c.fatal);
		KTEST_EXPECT_EQ(t, err, c.err);
	}
}

KTEST(icmpv6, snmp6_and_sockstat6_show_the_counters)
{
	static char text[16384];
	KTEST_ASSERT(t, read_proc("net/snmp6", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, !strncmp(text, "Ip6InReceives                   \t", 33));
	// Every named type shows, received and sent, counted or not.
	const char *const names[] = {"DestUnreachs",	       "PktTooBigs",	       "TimeExcds",
				     "ParmProblems",	       "Echos",		       "EchoReplies",
				     "GroupMembQueries",      "GroupMembResponses",    "GroupMembReductions",
				     "RouterSolicits",	       "RouterAdvertisements", "NeighborSolicits",
				     "NeighborAdvertisements", "Redirects",	       "MLDv2Reports"};
	for (const char *n : names) {
		char name[40];
		snprintf(name, sizeof(name), "Icmp6In%s", n);
		KTEST_EXPECT(t, value_of(text, name) >= 0);
		snprintf(name, sizeof(name), "Icmp6Out%s", n);
		KTEST_EXPECT(t, value_of(text, name) >= 0);
	}
	KTEST_EXPECT(t, value_of(text, "Ip6OutTransmits") >= 0);
	KTEST_EXPECT(t, value_of(text, "Icmp6OutRateLimitHost") >= 0);
	KTEST_EXPECT(t, value_of(text, "Udp6IgnoredMulti") >= 0);
	KTEST_EXPECT(t, value_of(text, "UdpLite6MemErrors") >= 0);
	KTEST_EXPECT(t, !strstr(text, "UdpLite6IgnoredMulti"));
	KTEST_EXPECT(t, !strstr(text, "Ip6InBcastPkts"));

	// A sent MLDv2 report shows on its named line and its numbered one.
	const long named = value_of(text, "Icmp6OutMLDv2Reports");
	const long numbered = value_of(text, "Icmp6OutType143");
	ICMP6MSGOUT_INC_STATS(&init_net, nullptr, ICMPV6_MLD2_REPORT);
	KTEST_ASSERT(t, read_proc("net/snmp6", text, sizeof(text)) > 0);
	KTEST_EXPECT_EQ(t, value_of(text, "Icmp6OutMLDv2Reports"), named + 1);
	KTEST_EXPECT_EQ(t, value_of(text, "Icmp6OutType143"), numbered < 0 ? 1 : numbered + 1);
	atomic_long_dec(&init_net.mib.icmpv6msg_statistics->mibs[256 + ICMPV6_MLD2_REPORT]);

	KTEST_ASSERT(t, read_proc("net/sockstat6", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, !strncmp(text, "TCP6: inuse ", 12));
	KTEST_EXPECT(t, strstr(text, "\nUDP6: inuse ") && strstr(text, "\nUDPLITE6: inuse ") &&
				strstr(text, "\nRAW6: inuse ") && strstr(text, "\nFRAG6: inuse "));
}

KTEST(icmpv6, devices_get_their_own_counter_files)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	static char text[8192], path[64];
	snprintf(path, sizeof(path), "net/dev_snmp6/%s", e.dev->name);
	// The record made with the device has its file already.
	KTEST_ASSERT(t, read_proc(path, text, sizeof(text)) > 0);
	KTEST_EXPECT_EQ(t, value_of(text, "ifIndex"), (long)e.dev->ifindex);
	KTEST_EXPECT(t, value_of(text, "Ip6InReceives") >= 0);
	KTEST_EXPECT(t, value_of(text, "Icmp6OutErrors") >= 0);
	KTEST_EXPECT(t, value_of(text, "Icmp6InEchos") >= 0);
	KTEST_EXPECT_EQ(t, snmp6_unregister_dev(e.idev), 0);
	KTEST_EXPECT(t, read_proc(path, text, sizeof(text)) < 0);
	KTEST_EXPECT_EQ(t, snmp6_unregister_dev(e.idev), -EINVAL);
	KTEST_EXPECT_EQ(t, snmp6_register_dev(e.idev), 0);
	KTEST_EXPECT(t, read_proc(path, text, sizeof(text)) > 0);
	// A record without a device has no file to make.
	static struct inet6_dev bare;
	KTEST_EXPECT_EQ(t, snmp6_register_dev(&bare), -EINVAL);
	KTEST_EXPECT_EQ(t, snmp6_register_dev(nullptr), -EINVAL);
}

} // namespace icmp_ktest
