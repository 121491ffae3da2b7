// Source-address selection over fixed candidate tables: for each case the
// chosen address, and the rule on which it beats its closest rival (the
// first rule whose results for the two differ), so every rule is seen
// deciding one; then the cases where the candidate set is cut to the
// outgoing device or is empty. Also the labels a fresh namespace gives,
// and how the label table orders, refuses and replaces rows.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/netlink.h>

namespace saddr_test {

namespace {

// "2001:db8::1" and the like; a malformed text fails the test.
struct in6_addr A(const char *text)
{
	u16 head[8] = {}, tail[8] = {};
	int nhead = 0, ntail = 0;
	bool gap = false;
	const char *p = text;
	if (p[0] == ':' && p[1] == ':') {
		gap = true;
		p += 2;
	}
	while (*p) {
		unsigned int v = 0;
		int digits = 0;
		while (isxdigit((unsigned char)*p)) {
			v = v * 16 + (unsigned int)(isdigit((unsigned char)*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
			p++;
			digits++;
		}
		EXPECT_TRUE(digits > 0 && digits <= 4 && v <= 0xffff) << text;
		if (gap)
			tail[ntail++] = (u16)v;
		else
			head[nhead++] = (u16)v;
		if (!*p)
			break;
		EXPECT_EQ(*p, ':') << text;
		p++;
		if (*p == ':') {
			EXPECT_FALSE(gap) << text;
			gap = true;
			p++;
		}
	}
	EXPECT_LE(nhead + ntail, 8) << text;
	struct in6_addr a = {};
	for (int i = 0; i < nhead; i++) {
		a.s6_addr[2 * i] = (u8)(head[i] >> 8);
		a.s6_addr[2 * i + 1] = (u8)head[i];
	}
	for (int i = 0; i < ntail; i++) {
		const int w = 8 - ntail + i;
		a.s6_addr[2 * w] = (u8)(tail[i] >> 8);
		a.s6_addr[2 * w + 1] = (u8)tail[i];
	}
	return a;
}

std::string text(const struct in6_addr &a)
{
	char buf[48];
	snprintf(buf, sizeof(buf), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
		 a.s6_addr[0], a.s6_addr[1], a.s6_addr[2], a.s6_addr[3], a.s6_addr[4], a.s6_addr[5], a.s6_addr[6],
		 a.s6_addr[7], a.s6_addr[8], a.s6_addr[9], a.s6_addr[10], a.s6_addr[11], a.s6_addr[12], a.s6_addr[13],
		 a.s6_addr[14], a.s6_addr[15]);
	return buf;
}

constexpr int kDevs = 3;

// A namespace with three devices (indices 1 to 3) that have IPv6
// records, each address list filled by the test in the order given, and
// the default label table.
class Saddr : public ::testing::Test {
protected:
	struct net *net = nullptr;
	struct net_device devs[kDevs] = {};
	struct inet6_dev idevs[kDevs] = {};
	struct ipv6_devconf all = {};
	std::vector<struct inet6_ifaddr *> addrs;

	void SetUp() override
	{
		// A walk of the device list ends by computing a device address
		// from the list head, which the sanitizer checks for alignment.
		alignas(SMP_CACHE_BYTES) static unsigned char storage[sizeof(struct net) + SMP_CACHE_BYTES];
		memset(storage, 0, sizeof(storage));
		const size_t skew =
			(offsetof(struct net, dev_base_head) - offsetof(struct net_device, dev_list)) % SMP_CACHE_BYTES;
		net = (struct net *)(storage + (SMP_CACHE_BYTES - skew) % SMP_CACHE_BYTES);
		INIT_LIST_HEAD(&net->dev_base_head);
		net->ipv6.devconf_all = &all;
		ASSERT_EQ(ip6addrlbl_net_init(net), 0);
		for (int i = 0; i < kDevs; i++) {
			devs[i].ifindex = i + 1;
			snprintf(devs[i].name, sizeof(devs[i].name), "t%d", i + 1);
			idevs[i].dev = &devs[i];
			INIT_LIST_HEAD(&idevs[i].addr_list);
			devs[i].ip6_ptr = &idevs[i];
			list_add_tail(&devs[i].dev_list, &net->dev_base_head);
		}
	}

	void TearDown() override
	{
		ip6addrlbl_net_exit(net);
		rcu_barrier();
		for (auto *ifa : addrs)
			delete ifa;
	}

	// Every device without addresses or settings again.
	void reset()
	{
		for (int i = 0; i < kDevs; i++) {
			INIT_LIST_HEAD(&idevs[i].addr_list);
			idevs[i].cnf = {};
		}
		for (auto *ifa : addrs)
			delete ifa;
		addrs.clear();
		all = {};
	}

	struct inet6_ifaddr *add(int dev, const char *addr, u32 plen, u32 flags = IFA_F_PERMANENT)
	{
		auto *ifa = new inet6_ifaddr();
		ifa->addr = A(addr);
		ifa->prefix_len = plen;
		ifa->flags = flags;
		ifa->idev = &idevs[dev - 1];
		list_add_tail(&ifa->if_list, &idevs[dev - 1].addr_list);
		addrs.push_back(ifa);
		return ifa;
	}

	// The chosen source as text, or "none".
	std::string select(const char *daddr, int oif = 0, unsigned int prefs = 0)
	{
		const struct in6_addr d = A(daddr);
		struct in6_addr s = {};
		const int err = ipv6_dev_get_saddr(net, oif ? &devs[oif - 1] : nullptr, &d, prefs, &s);
		if (err) {
			EXPECT_EQ(err, -EADDRNOTAVAIL);
			return "none";
		}
		return text(s);
	}

	// The first rule on which win and lose differ, with win's result
	// above lose's; -1 when they tie on every rule.
	int deciding_rule(struct inet6_ifaddr *win, struct inet6_ifaddr *lose, const char *daddr, int oif,
			  unsigned int prefs)
	{
		const struct in6_addr d = A(daddr);
		const int type = __ipv6_addr_type(&d);
		struct ipv6_saddr_dst dst = {};
		dst.addr = &d;
		dst.ifindex = oif;
		dst.scope = type == IPV6_ADDR_ANY ? -1 : type >> 16;
		dst.label = (int)ipv6_addr_label(net, &d, type, oif);
		dst.prefs = prefs;
		struct ipv6_saddr_score w = {}, l = {};
		w.rule = l.rule = -1;
		w.ifa = win;
		l.ifa = lose;
		w.addr_type = __ipv6_addr_type(&win->addr);
		l.addr_type = __ipv6_addr_type(&lose->addr);
		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			const int a = ipv6_get_saddr_eval(net, &w, &dst, i);
			const int b = ipv6_get_saddr_eval(net, &l, &dst, i);
			if (a != b) {
				EXPECT_GT(a, b) << "rule " << i;
				return i;
			}
		}
		return -1;
	}
};

struct cand {
	int dev;
	const char *addr;
	u32 plen;
	u32 flags;
};

struct rule_case {
	const char *what;
	std::vector<cand> cands;
	const char *daddr;
	int oif;
	unsigned int prefs;
	int use_tempaddr;  // of every device
	bool optimistic;   // optimistic_dad and use_optimistic on for "all"
	int want;	   // index into cands of the winner
	int rival;	   // index of the closest loser
	int rule;	   // the rule that tells them apart
};

constexpr u32 P = IFA_F_PERMANENT;

TEST_F(Saddr, EachRuleDecidesACase)
{
	const rule_case cases[] = {
		{"the destination itself, though deprecated",
		 {{1, "2001:db8::1", 64, P}, {1, "2001:db8::2", 64, P | IFA_F_DEPRECATED}},
		 "2001:db8::2", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_LOCAL},
		{"global scope for a global destination",
		 {{1, "fe80::1", 64, P}, {1, "2001:db8::1", 64, P}},
		 "2001:db8:ff::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_SCOPE},
		{"the smallest scope that reaches: site over global",
		 {{1, "2001:db8::1", 64, P}, {1, "fec0::1", 64, P}},
		 "fec0:1::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_SCOPE},
		{"below the destination's scope, the largest",
		 {{1, "fe80::1", 64, P}, {1, "fec0::1", 64, P}},
		 "2001:db8::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_SCOPE},
		{"deprecated loses despite a longer match",
		 {{1, "2001:db8::1", 64, P | IFA_F_DEPRECATED}, {1, "2001:db9::1", 64, P}},
		 "2001:db8::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_PREFERRED},
		{"optimistic avoided when it may not be used",
		 {{1, "2001:db8::1", 64, P | IFA_F_OPTIMISTIC}, {1, "2001:db9::1", 64, P}},
		 "2001:db8::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_PREFERRED},
		{"optimistic allowed still loses the last rule",
		 {{1, "2001:db8:1::1", 64, P | IFA_F_OPTIMISTIC}, {1, "2001:db8:1::2", 64, P}},
		 "2001:db8:2::5", 0, 0, 0, true, 1, 0, IPV6_SADDR_RULE_NOT_OPTIMISTIC},
		{"optimistic allowed wins on a longer match",
		 {{1, "2001:db9::1", 64, P}, {1, "2001:db8::1", 64, P | IFA_F_OPTIMISTIC}},
		 "2001:db8::5", 0, 0, 0, true, 1, 0, IPV6_SADDR_RULE_PREFIX},
		{"home address preferred",
		 {{1, "2001:db8::1", 64, P}, {1, "2001:db9::1", 64, P | IFA_F_HOMEADDRESS}},
		 "2001:db8::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_HOA},
		{"care-of preferred when asked",
		 {{1, "2001:db8::1", 64, P | IFA_F_HOMEADDRESS}, {1, "2001:db9::1", 64, P}},
		 "2001:db8::5", 0, IPV6_PREFER_SRC_COA, 0, false, 1, 0, IPV6_SADDR_RULE_HOA},
		{"the outgoing device's address",
		 {{2, "2001:db8::1", 64, P}, {1, "2001:db9::1", 64, P}},
		 "2001:db8::5", 1, 0, 0, false, 1, 0, IPV6_SADDR_RULE_OIF},
		{"the destination's label over a longer match",
		 {{1, "2001:0:1::1", 64, P}, {1, "3000::1", 64, P}},
		 "2001:db8::5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_LABEL},
		{"temporary when the device prefers it",
		 {{1, "2001:db8::1", 64, P}, {1, "2001:db8::2", 64, IFA_F_TEMPORARY}},
		 "2001:db9::5", 0, 0, 2, false, 1, 0, IPV6_SADDR_RULE_PRIVACY},
		{"public when the caller asks, whatever the device",
		 {{1, "2001:db8::2", 64, IFA_F_TEMPORARY}, {1, "2001:db8::1", 64, P}},
		 "2001:db9::5", 0, IPV6_PREFER_SRC_PUBLIC, 2, false, 1, 0, IPV6_SADDR_RULE_PRIVACY},
		{"temporary when the caller asks",
		 {{1, "2001:db8::1", 64, P}, {1, "2001:db8::2", 64, IFA_F_TEMPORARY}},
		 "2001:db9::5", 0, IPV6_PREFER_SRC_TMP, 0, false, 1, 0, IPV6_SADDR_RULE_PRIVACY},
		{"public by default",
		 {{1, "2001:db8::2", 64, IFA_F_TEMPORARY}, {1, "2001:db8::1", 64, P}},
		 "2001:db9::5", 0, 0, 1, false, 1, 0, IPV6_SADDR_RULE_PRIVACY},
		{"the longest matching prefix",
		 {{1, "2001:db8:2::1", 64, P}, {1, "2001:db8:1::1", 64, P}},
		 "2001:db8:1::99", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_PREFIX},
		{"the match counts no bits past the prefix",
		 {{1, "2001:db8::1:1", 16, P}, {1, "2001:db8::2:1", 64, P}},
		 "2001:db8::1:5", 0, 0, 0, false, 1, 0, IPV6_SADDR_RULE_PREFIX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		all.optimistic_dad = all.use_optimistic = c.optimistic;
		std::vector<struct inet6_ifaddr *> made;
		for (int i = 0; i < kDevs; i++)
			idevs[i].cnf.use_tempaddr = c.use_tempaddr;
		for (const auto &a : c.cands)
			made.push_back(add(a.dev, a.addr, a.plen, a.flags));
		EXPECT_EQ(select(c.daddr, c.oif, c.prefs), text(made[c.want]->addr));
		EXPECT_EQ(deciding_rule(made[c.want], made[c.rival], c.daddr, c.oif, c.prefs), c.rule);
	}
}

// ORCHID sources go with ORCHID destinations: two candidates given the
// destination's label by a device row, the non-ORCHID one matching
// fewer bits.
TEST_F(Saddr, OrchidGoesWithOrchid)
{
	const struct in6_addr orchids = A("2001:10::");
	struct ip6addrlbl_entry *row = ip6addrlbl_alloc(&orchids, 28, 1, 1);
	ASSERT_FALSE(IS_ERR(row));
	spin_lock(&net->ipv6.ip6addrlbl_table.lock);
	ASSERT_EQ(__ip6addrlbl_add(net, row, 0), 0);
	spin_unlock(&net->ipv6.ip6addrlbl_table.lock);
	struct inet6_ifaddr *orchid = add(1, "2001:1f::1", 64);
	struct inet6_ifaddr *plain = add(1, "2001:40::1", 64);
	EXPECT_EQ(select("2001:20::1"), text(plain->addr));
	EXPECT_EQ(deciding_rule(plain, orchid, "2001:20::1", 0, 0), IPV6_SADDR_RULE_ORCHID);
}

TEST_F(Saddr, FullTieKeepsTheEarlierAddress)
{
	add(1, "2001:db8::1", 64);
	add(2, "2001:db8::2", 64);
	EXPECT_EQ(select("2001:db9::5"), text(A("2001:db8::1")));
	EXPECT_EQ(deciding_rule(addrs[0], addrs[1], "2001:db9::5", 0, 0), -1);
}

// Link-local and multicast destinations with an outgoing device, and a
// device that asks for it, take only that device's addresses.
TEST_F(Saddr, CandidatesKeepToTheOutgoingDevice)
{
	add(1, "2001:db8::a", 64);
	add(2, "fe80::b", 64);
	add(2, "2001:db8::b", 64);
	EXPECT_EQ(select("fe80::5", 1), text(A("2001:db8::a")));
	EXPECT_EQ(select("ff02::1", 1), text(A("2001:db8::a")));
	EXPECT_EQ(select("fe80::5", 3), "none");
	EXPECT_EQ(select("fe80::5"), text(A("fe80::b")));
	// A global destination may take another device's address...
	EXPECT_EQ(select("2001:db8::b:5", 1), text(A("2001:db8::a")));
	EXPECT_EQ(select("2001:db8::b:5", 3), text(A("2001:db8::a")));
	// ...unless the outgoing device keeps to its own.
	idevs[2].cnf.use_oif_addrs_only = 1;
	EXPECT_EQ(select("2001:db8::b:5", 3), "none");
}

TEST_F(Saddr, UnusableAddressesAreNoCandidates)
{
	EXPECT_EQ(select("2001:db8::5"), "none");
	add(1, "2001:db8::1", 64, IFA_F_TENTATIVE);
	add(1, "ff02::1", 128);
	add(1, "::", 128);
	EXPECT_EQ(select("2001:db8::5"), "none");
	// Tentative but optimistic is a candidate.
	add(1, "2001:db8::2", 64, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
	EXPECT_EQ(select("2001:db8::5"), text(A("2001:db8::2")));
}

// A rule's result is computed once per record: later evaluations read
// the cached value even when the address changed in between.
TEST_F(Saddr, RuleResultsAreCached)
{
	struct inet6_ifaddr *ifa = add(1, "2001:db8::1", 64, P | IFA_F_DEPRECATED);
	const struct in6_addr d = A("2001:db8::5");
	struct ipv6_saddr_dst dst = {};
	dst.addr = &d;
	dst.scope = __ipv6_addr_type(&d) >> 16;
	dst.label = (int)ipv6_addr_label(net, &d, __ipv6_addr_type(&d), 0);
	struct ipv6_saddr_score s = {};
	s.rule = -1;
	s.ifa = ifa;
	s.addr_type = __ipv6_addr_type(&ifa->addr);
	for (int i = 0; i <= IPV6_SADDR_RULE_PREFIX; i++)
		ipv6_get_saddr_eval(net, &s, &dst, i);
	EXPECT_EQ(s.rule, IPV6_SADDR_RULE_PREFIX);
	EXPECT_EQ(s.matchlen, 64);
	EXPECT_EQ(s.scopedist, -IPV6_ADDR_SCOPE_GLOBAL);
	ifa->flags = P;
	ifa->prefix_len = 128;
	EXPECT_EQ(ipv6_get_saddr_eval(net, &s, &dst, IPV6_SADDR_RULE_PREFERRED), 0);
	EXPECT_EQ(ipv6_get_saddr_eval(net, &s, &dst, IPV6_SADDR_RULE_PREFIX), 64);
	EXPECT_EQ(ipv6_get_saddr_eval(net, &s, &dst, IPV6_SADDR_RULE_NOT_OPTIMISTIC), 1);
}

TEST_F(Saddr, DefaultLabels)
{
	const struct {
		const char *addr;
		u32 label;
	} cases[] = {
		{"::1", 0},	      {"::ffff:c000:201", 4}, {"::c000:201", 3}, {"2001:10::1", 7},
		{"2001:0:1::1", 6},   {"2001:db8::1", 1},     {"fd00::1", 5},	 {"2a00::1", 1},
		{"2002:c000:201::1", 2}, {"fec0::1", 11},     {"3ffe::1", 12},	 {"::2", 3},
		{"fe80::1", 1},
	};
	for (const auto &c : cases) {
		const struct in6_addr a = A(c.addr);
		EXPECT_EQ(ipv6_addr_label(net, &a, __ipv6_addr_type(&a), 0), c.label) << c.addr;
	}
}

TEST_F(Saddr, LabelRowsOrderRefuseAndReplace)
{
	auto add_row = [&](const char *prefix, int plen, int ifindex, u32 label, int replace) {
		struct in6_addr p = A(prefix);
		struct ip6addrlbl_entry *row = ip6addrlbl_alloc(&p, plen, ifindex, label);
		if (IS_ERR(row))
			return (int)PTR_ERR(row);
		spin_lock(&net->ipv6.ip6addrlbl_table.lock);
		const int err = __ip6addrlbl_add(net, row, replace);
		spin_unlock(&net->ipv6.ip6addrlbl_table.lock);
		if (err)
			kfree(row);
		return err;
	};
	auto label = [&](const char *addr, int ifindex) {
		const struct in6_addr a = A(addr);
		return ipv6_addr_label(net, &a, __ipv6_addr_type(&a), ifindex);
	};
	const u32 seq = net->ipv6.ip6addrlbl_table.seq;
	// A device row of the same length as a device-independent one is
	// found first, for that device only.
	EXPECT_EQ(add_row("2001::", 32, 2, 40, 0), 0);
	EXPECT_EQ(label("2001:0:1::1", 2), 40u);
	EXPECT_EQ(label("2001:0:1::1", 1), 6u);
	EXPECT_EQ(add_row("2001::", 32, 2, 41, 0), -EEXIST);
	EXPECT_EQ(add_row("2001::", 32, 2, 41, NLM_F_REPLACE), 0);
	EXPECT_EQ(label("2001:0:1::1", 2), 41u);
	EXPECT_EQ(net->ipv6.ip6addrlbl_table.seq, seq + 2);
	// The prefix is stored cut to its length: equal after the cut is a
	// duplicate.
	EXPECT_EQ(add_row("2001:0:ffff::", 32, 0, 50, 0), -EEXIST);
	// IPv4-mapped prefixes: longer than 96 refused, shorter ordinary.
	EXPECT_EQ(add_row("::ffff:0:0", 100, 0, 60, 0), -EINVAL);
	EXPECT_EQ(add_row("::ffff:0:0", 64, 0, 61, 0), 0);
	EXPECT_EQ(label("::ffff:c000:201", 0), 4u);
	EXPECT_EQ(label("::fffe:c000:201", 0), 61u);
	// Rows run from longer to shorter prefixes.
	int last = 129;
	struct ip6addrlbl_entry *p;
	hlist_for_each_entry(p, &net->ipv6.ip6addrlbl_table.head, list) {
		EXPECT_LE(p->prefixlen, last);
		last = p->prefixlen;
	}
}

} // namespace

} // namespace saddr_test
