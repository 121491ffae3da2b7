// IPv4 options as a socket sets them and as a header carries them: a
// table of option byte strings, good and malformed, each with the parsed
// record it gives or the position of the byte it is refused at; the
// capability rules; the socket record and its undo; the answer built for
// a received source route; and the reduction for fragments.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace ip_options_test {

namespace {

using Bytes = std::vector<u8>;

constexpr u8 A[4] = {10, 0, 0, 1};
constexpr u8 B[4] = {10, 0, 0, 2};
constexpr u8 C[4] = {10, 0, 0, 3};

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
Bytes addr(const u8 *a) { return Bytes(a, a + 4); }

// The capability the raw-network rules ask for, taken away for a scope.
class WithoutRawCapability {
	struct cred c_;
	const struct cred *saved_;

public:
	WithoutRawCapability()
	{
		saved_ = current->cred;
		c_ = *saved_;
		c_.cap_effective.val &= ~(1ULL << CAP_NET_RAW);
		current->cred = &c_;
	}
	~WithoutRawCapability() { current->cred = saved_; }
};

struct net *test_net()
{
	static struct net net;
	net.user_ns = &init_user_ns;
	return &net;
}

// Compiles bytes as a socket's options, padded to a multiple of 4 as the
// socket path pads them.
struct compiled {
	int err;
	u8 error_at; // offset from the header start
	struct ip_options opt;
	Bytes bytes;
};

compiled compile(Bytes bytes)
{
	while (bytes.size() % 4)
		bytes.push_back(IPOPT_END);
	auto *opt = (struct ip_options *)kzalloc(sizeof(struct ip_options) + 40, GFP_KERNEL);
	if (!bytes.empty())
		memcpy(opt->__data, bytes.data(), bytes.size());
	opt->optlen = bytes.size();
	__be32 info = 0;
	compiled c;
	c.err = __ip_options_compile(test_net(), opt, nullptr, &info);
	c.error_at = ntohl(info) >> 24;
	c.opt = *opt;
	c.bytes.assign(opt->__data, opt->__data + bytes.size());
	kfree(opt);
	return c;
}

struct option_case {
	const char *what;
	Bytes in;
	int err;	 // 0 or -EINVAL
	u8 error_at;	 // when refused
	u8 rr, ts, srr;	 // offsets when accepted
	u8 router_alert; // offset
	bool rr_needaddr, ts_needaddr, ts_needtime, is_strictroute, is_changed;
	Bytes out; // bytes after parsing (empty: unchanged)
};

const std::vector<option_case> &cases()
{
	static const std::vector<option_case> table = {
		{"nothing", {}, 0, 0, 0, 0, 0, 0, false, false, false, false, false, {}},
		{"no-operations", {1, 1, 1, 1}, 0, 0, 0, 0, 0, 0, false, false, false, false, false, {}},
		{"padding after the end is zeroed", {0, 5, 6, 7}, 0, 0, 0, 0, 0, 0, false, false, false, false, true,
		 {0, 0, 0, 0}},
		{"record route with room", cat({{7, 7, 4}, {0, 0, 0, 0}}), 0, 0, 20, 0, 0, 0, true, false, false, false,
		 false, cat({{7, 7, 8}, {0, 0, 0, 0}})},
		{"full record route is left alone", cat({{7, 7, 8}, addr(A)}), 0, 0, 20, 0, 0, 0, false, false, false,
		 false, false, {}},
		{"two record routes", {7, 3, 4, 7, 3, 4}, -EINVAL, 23},
		{"record route of length 2", {7, 2, 1, 1}, -EINVAL, 21},
		{"record route pointer below 4", cat({{7, 7, 3}, {0, 0, 0, 0}}), -EINVAL, 22},
		{"record route pointer short of a slot", cat({{7, 7, 5}, {0, 0, 0, 0}}), -EINVAL, 22},
		{"length past the area", {7, 9, 4, 0}, -EINVAL, 20},
		{"length below 2", {7, 1, 4, 0}, -EINVAL, 20},
		{"a type byte alone at the end", {1, 1, 1, 7}, -EINVAL, 23},
		{"timestamps only", {68, 8, 5, 0, 0, 0, 0, 0}, 0, 0, 0, 20, 0, 0, false, false, true, false, false,
		 {68, 8, 9, 0, 0, 0, 0, 0}},
		{"addresses and timestamps", cat({{68, 12, 5, 1}, Bytes(8, 0)}), 0, 0, 0, 20, 0, 0, false, true, true,
		 false, false, cat({{68, 12, 13, 1}, Bytes(8, 0)})},
		{"addresses and timestamps without room", {68, 8, 5, 1, 0, 0, 0, 0}, -EINVAL, 22},
		{"full timestamp at overflow 15", {68, 4, 5, 0xF0}, -EINVAL, 23},
		{"full timestamp at overflow 14", {68, 4, 5, 0xE0}, 0, 0, 0, 20, 0, 0, false, false, false, false, false,
		 {}},
		{"timestamp of length 3", {68, 3, 5, 0}, -EINVAL, 21},
		{"timestamp pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
		{"two timestamps", {68, 4, 5, 0, 68, 4, 5, 0}, -EINVAL, 24},
		{"router alert", {148, 4, 0, 0}, 0, 0, 0, 0, 0, 20, false, false, false, false, false, {}},
		{"router alert with a value", {148, 4, 0, 1}, 0, 0, 0, 0, 0, 0, false, false, false, false, false, {}},
		{"router alert of length 3", {148, 3, 0, 0}, -EINVAL, 21},
		{"loose route: first hop taken out", cat({{131, 11, 4}, addr(A), addr(B)}), 0, 0, 0, 0, 20, 0, false,
		 false, false, false, false, cat({{131, 11, 4}, addr(B), addr(B)})},
		{"strict route", cat({{137, 7, 4}, addr(A)}), 0, 0, 0, 0, 20, 0, false, false, false, true, false, {}},
		{"socket route not at its start", cat({{131, 7, 8}, addr(A)}), -EINVAL, 21},
		{"socket route of a partial slot", cat({{131, 9, 4}, addr(A), {0, 0}}), -EINVAL, 21},
		{"route of length 2", {131, 2, 0, 0}, -EINVAL, 21},
		{"route pointer below 4", cat({{131, 7, 3}, addr(A)}), -EINVAL, 22},
		{"two routes", cat({{131, 7, 4}, addr(A), {1}, {137, 7, 4}, addr(B), {1}}), -EINVAL, 28},
		{"an error after good options points at the bad one", cat({{1, 148, 4, 0, 0}, {7, 2}}), -EINVAL, 26},
	};
	return table;
}

TEST(IpOptions, SocketOptionTable)
{
	for (const auto &c : cases()) {
		SCOPED_TRACE(c.what);
		compiled got = compile(c.in);
		ASSERT_EQ(got.err, c.err);
		if (c.err) {
			EXPECT_EQ(got.error_at, c.error_at);
			continue;
		}
		EXPECT_EQ(got.opt.rr, c.rr);
		EXPECT_EQ(got.opt.ts, c.ts);
		EXPECT_EQ(got.opt.srr, c.srr);
		EXPECT_EQ(got.opt.router_alert, c.router_alert);
		EXPECT_EQ(got.opt.rr_needaddr, c.rr_needaddr);
		EXPECT_EQ(got.opt.ts_needaddr, c.ts_needaddr);
		EXPECT_EQ(got.opt.ts_needtime, c.ts_needtime);
		EXPECT_EQ(got.opt.is_strictroute, c.is_strictroute);
		EXPECT_EQ(got.opt.is_changed, c.is_changed);
		Bytes want = c.out.empty() ? c.in : c.out;
		while (want.size() % 4)
			want.push_back(0);
		EXPECT_EQ(got.bytes, want);
		if (c.srr) {
			__be32 first;
			memcpy(&first, c.in.data() + 3, 4);
			EXPECT_EQ(got.opt.faddr, first);
		}
	}
}

// Record route, router alert and timestamps of flags 0 and 1 need no
// capability; anything else a socket sets does.
TEST(IpOptions, RawNetworkCapability)
{
	struct capability_case {
		const char *what;
		Bytes in;
		bool needs;
		u8 error_at;
	};
	const capability_case table[] = {
		{"record route", cat({{7, 7, 4}, {0, 0, 0, 0}}), false, 0},
		{"router alert", {148, 4, 0, 0}, false, 0},
		{"timestamps only", {68, 8, 5, 0, 0, 0, 0, 0}, false, 0},
		{"addresses and timestamps", cat({{68, 12, 5, 1}, Bytes(8, 0)}), false, 0},
		{"timestamp flag 2", {68, 8, 5, 2, 0, 0, 0, 0}, true, 23},
		{"security", {130, 4, 0, 0}, true, 20},
		{"stream identifier", {136, 4, 0, 0}, true, 20},
		{"an unknown type", {25, 4, 0, 0}, true, 20},
		{"CIPSO", {134, 8, 0, 0, 0, 1, 0, 0}, true, 20},
	};
	for (const auto &c : table) {
		SCOPED_TRACE(c.what);
		{
			WithoutRawCapability no_raw;
			compiled got = compile(c.in);
			EXPECT_EQ(got.err, c.needs ? -EINVAL : 0);
			if (c.needs) {
				EXPECT_EQ(got.error_at, c.error_at);
			}
		}
		compiled got = compile(c.in);
		if (c.in[0] == IPOPT_CIPSO) {
			// No domain of interpretation is configured here, so
			// even a capable socket's CIPSO is refused at its domain.
			EXPECT_EQ(got.err, -EINVAL);
			EXPECT_EQ(got.error_at, 22);
		} else {
			EXPECT_EQ(got.err, 0);
		}
	}
}

int get(Bytes bytes, struct ip_options_rcu **opt)
{
	return ip_options_get(test_net(), opt, KERNEL_SOCKPTR(bytes.data()), bytes.size());
}

TEST(IpOptions, SocketRecord)
{
	struct ip_options_rcu *opt = nullptr;

	// Padded to a multiple of 4.
	ASSERT_EQ(get({148, 4, 0, 0, 1}, &opt), 0);
	ASSERT_NE(opt, nullptr);
	EXPECT_EQ(opt->opt.optlen, 8);
	EXPECT_EQ(opt->opt.__data[4], IPOPT_NOOP);
	EXPECT_EQ(opt->opt.__data[5], IPOPT_END);
	EXPECT_EQ(opt->opt.router_alert, 20);

	// A refused set leaves the old record in place.
	struct ip_options_rcu *old = opt;
	EXPECT_EQ(get({7, 2, 0, 0}, &opt), -EINVAL);
	EXPECT_EQ(opt, old);
	{
		WithoutRawCapability no_raw;
		EXPECT_EQ(get(cat({{131, 7, 4}, addr(A)}), &opt), -EPERM);
		EXPECT_EQ(opt, old);
	}
	EXPECT_EQ(get(Bytes(41, 1), &opt), -EINVAL);

	// Empty options replace the record with an empty one.
	ASSERT_EQ(get({}, &opt), 0);
	EXPECT_EQ(opt->opt.optlen, 0);
	kfree(opt);
}

// Reading options back gives what the user set.
TEST(IpOptions, UndoRestoresWhatWasSet)
{
	const Bytes sets[] = {
		cat({{131, 11, 4}, addr(A), addr(B), {1}}),
		cat({{137, 15, 4}, addr(A), addr(B), addr(C), {1}}),
		cat({{7, 11, 4}, Bytes(8, 0), {1}}),
		cat({{68, 12, 5, 0}, Bytes(8, 0)}),
		cat({{68, 20, 5, 1}, Bytes(16, 0)}),
		cat({{7, 7, 4}, Bytes(4, 0), {1}, {68, 12, 5, 1}, Bytes(8, 0)}),
	};
	for (const auto &in : sets) {
		struct ip_options_rcu *opt = nullptr;
		ASSERT_EQ(get(in, &opt), 0);
		ip_options_undo(&opt->opt);
		Bytes back(opt->opt.__data, opt->opt.__data + opt->opt.optlen);
		EXPECT_EQ(back, in);
		kfree(opt);
	}
}

// A packet buffer holding an IPv4 header with the given options.
struct sk_buff *packet(const Bytes &options, const u8 *saddr)
{
	static bool started;
	if (!started) {
		skb_init();
		started = true;
	}
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 16);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + options.size());
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5 + options.size() / 4;
	memcpy(&iph->saddr, saddr, 4);
	memcpy(iph + 1, options.data(), options.size());
	skb_reset_network_header(skb);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->opt.optlen = options.size();
	return skb;
}

// The answer to a received source route goes back the way it came.
TEST(IpOptions, EchoReversesTheVisitedRoute)
{
	constexpr u8 S[4] = {192, 0, 2, 7};
	struct echo_case {
		const char *what;
		const u8 *source;
		u8 pointer;
		int length;		     // of the answer's route, 0: none
		std::vector<const u8 *> hops; // the answer's route before the destination slot
		const u8 *first_hop;
	};
	const echo_case table[] = {
		{"three hops visited", S, 16, 15, {B, A}, C},
		{"the sender was the first hop", A, 16, 11, {B}, C},
		{"two of three visited", S, 12, 11, {A}, B},
		{"one visited", S, 8, 7, {}, A},
		{"none visited", S, 4, 0, {}, nullptr},
		{"pointer past the option counts as its end", S, 40, 15, {B, A}, C},
	};
	for (const auto &c : table) {
		SCOPED_TRACE(c.what);
		Bytes opts = cat({{131, 15, c.pointer}, addr(A), addr(B), addr(C), {0}});
		struct sk_buff *skb = packet(opts, c.source);
		struct ip_options *sopt = &IPCB(skb)->opt;
		ASSERT_EQ(__ip_options_compile(test_net(), sopt, skb, nullptr), 0);
		ASSERT_EQ(sopt->srr, 20);

		struct ip_options_data dopt = {};
		ASSERT_EQ(__ip_options_echo(test_net(), &dopt.opt.opt, skb, sopt), 0);
		const struct ip_options &d = dopt.opt.opt;
		const u8 *route = d.__data;
		if (!c.length) {
			EXPECT_EQ(d.srr, 0);
			EXPECT_EQ(d.optlen, 0);
		} else {
			EXPECT_EQ(d.srr, 20);
			EXPECT_EQ(route[0], 131);
			EXPECT_EQ(route[1], c.length);
			EXPECT_EQ(route[2], 4);
			EXPECT_EQ(d.optlen % 4, 0);
			for (size_t i = 0; i < c.hops.size(); i++)
				EXPECT_EQ(memcmp(route + 3 + 4 * i, c.hops[i], 4), 0) << "hop " << i;
			EXPECT_EQ(memcmp(&d.faddr, c.first_hop, 4), 0);
		}
		kfree_skb(skb);
	}
}

// Options without the copy bit become no-operations in fragments after
// the first; a malformed area stops the walk and leaves the record.
TEST(IpOptions, FragmentsKeepOnlyCopiedOptions)
{
	Bytes opts = cat({{7, 7, 4}, Bytes(4, 0), {131, 7, 4}, addr(A), {148, 4, 0, 0}, {68, 4, 5, 0}, {1, 1}});
	struct sk_buff *skb = packet(opts, A);
	ASSERT_EQ(__ip_options_compile(test_net(), &IPCB(skb)->opt, skb, nullptr), 0);
	ASSERT_NE(IPCB(skb)->opt.rr, 0);
	ASSERT_NE(IPCB(skb)->opt.ts, 0);
	ip_options_fragment(skb);
	const u8 *p = skb_network_header(skb) + 20;
	EXPECT_EQ(Bytes(p, p + 7), Bytes(7, IPOPT_NOOP));	    // record route: not copied
	EXPECT_EQ(p[7], 131);				    // source route: copied
	EXPECT_EQ(Bytes(p + 14, p + 18), Bytes({148, 4, 0, 0})); // router alert: copied
	EXPECT_EQ(Bytes(p + 18, p + 22), Bytes(4, IPOPT_NOOP));  // timestamp: not copied
	EXPECT_EQ(IPCB(skb)->opt.rr, 0);
	EXPECT_EQ(IPCB(skb)->opt.ts, 0);
	EXPECT_EQ(IPCB(skb)->opt.rr_needaddr, 0);
	EXPECT_NE(IPCB(skb)->opt.srr, 0);
	kfree_skb(skb);

	// A length running past the area ends the walk; the record stays.
	skb = packet({68, 4, 5, 0, 7, 9, 4, 0}, A);
	IPCB(skb)->opt.ts = 20;
	IPCB(skb)->opt.ts_needtime = 1;
	ip_options_fragment(skb);
	p = skb_network_header(skb) + 20;
	EXPECT_EQ(Bytes(p, p + 4), Bytes(4, IPOPT_NOOP));
	EXPECT_EQ(p[4], 7);
	EXPECT_EQ(IPCB(skb)->opt.ts, 20);
	EXPECT_EQ(IPCB(skb)->opt.ts_needtime, 1);
	kfree_skb(skb);
}

// With a packet, a full timestamp counts the hop in its overflow nibble
// and a timestamp slot gets the time.
TEST(IpOptions, PacketTimestamps)
{
	struct sk_buff *skb = packet({68, 4, 5, 0xE0}, A);
	ASSERT_EQ(__ip_options_compile(test_net(), &IPCB(skb)->opt, skb, nullptr), 0);
	EXPECT_EQ(skb_network_header(skb)[23], 0xF0);
	EXPECT_TRUE(IPCB(skb)->opt.is_changed);
	kfree_skb(skb);

	skb = packet({68, 8, 5, 0, 0xff, 0xff, 0xff, 0xff}, A);
	ASSERT_EQ(__ip_options_compile(test_net(), &IPCB(skb)->opt, skb, nullptr), 0);
	const u8 *p = skb_network_header(skb) + 20;
	EXPECT_EQ(p[2], 9);
	__be32 stamp;
	memcpy(&stamp, p + 4, 4);
	EXPECT_LT(ntohl(stamp), 86400000u);
	EXPECT_TRUE(IPCB(skb)->opt.is_changed);
	kfree_skb(skb);
}

} // namespace

} // namespace ip_options_test
