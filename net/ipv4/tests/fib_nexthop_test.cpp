// Route nexthops from requests: multipath arrays parsed into nexthops
// (weights, gateways, realms, and every refusal with its message), delete
// requests matched against a route's nexthops, metrics matched, and the
// comparison of IPv6 addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/ip_fib.h>
#include <korvu/netlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/socket.h>

namespace fib_nexthop_test {

namespace {

// Calls the nexthop parser and matchers directly on hand-made records, with no device or routing
// table set up. Multipath lays out the request bytes, parse() runs them through fib_get_nhs into a
// freshly allocated record, and release() gives back the nexthops and the record. The namespace is
// one static buffer that fake_net() wipes on each call, so a record has to be released before the
// next call. The matching tests reuse the same builder, first for the stored route and then for
// the request compared with it.
__be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

/* Builds a multipath attribute payload entry by entry. */
class Multipath {
public:
	// Growing the vector may move its bytes, so the builder remembers an entry by its offset in
	// start and not by a pointer.
	std::vector<unsigned char> buf;

	/* Starts an entry; attributes added next belong to it. */
	Multipath &hop(int ifindex, int hops = 0, u8 flags = 0)
	{
		close_entry();
		start = buf.size();
		buf.resize(buf.size() + sizeof(struct rtnexthop));
		auto *nh = (struct rtnexthop *)&buf[start];
		// Covers the bare header for now; close_entry() replaces it once the attributes are in.
		// With one gateway the 8-byte header becomes a length of 16.
		nh->rtnh_len = sizeof(struct rtnexthop);
		nh->rtnh_flags = flags;
		nh->rtnh_hops = (unsigned char)hops;
		nh->rtnh_ifindex = ifindex;
		open = true;
		return *this;
	}
	Multipath &attr(unsigned short type, const void *data, unsigned short len)
	{
		size_t at = buf.size();
		// The buffer grows by the padded size while nla_len keeps the exact one: a 2-byte payload
		// takes 8 bytes but records 6, which is how the short-attribute cases are made. resize()
		// zeroes the padding.
		buf.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
		auto *a = (struct nlattr *)&buf[at];
		a->nla_len = (u16)(NLA_HDRLEN + len);
		a->nla_type = type;
		memcpy(&buf[at + NLA_HDRLEN], data, len);
		return *this;
	}
	Multipath &gw(__be32 g) { return attr(RTA_GATEWAY, &g, 4); }
	Multipath &via4(__be32 g)
	{
		// An RTA_VIA payload is a two-byte family in host order followed by the address, packed
		// here without a gap.
		unsigned char v[6];
		u16 fam = AF_INET;
		memcpy(v, &fam, 2);
		memcpy(v + 2, &g, 4);
		return attr(RTA_VIA, v, 6);
	}
	Multipath &flow(u32 f) { return attr(RTA_FLOW, &f, 4); }
	Multipath &raw(size_t n)
	{
		close_entry();
		buf.resize(buf.size() + n);
		return *this;
	}
	// Closes the last entry, whose length would otherwise still be the bare header. The pointer
	// holds until something more is appended.
	struct rtnexthop *data()
	{
		close_entry();
		return (struct rtnexthop *)buf.data();
	}
	int len()
	{
		close_entry();
		return (int)buf.size();
	}

private:
	size_t start = 0;
	bool open = false;
	void close_entry()
	{
		// Makes closing repeatable: data() and len() both close, and parse() calls them as
		// arguments of one call, where their order is unspecified.
		if (!open)
			return;
		((struct rtnexthop *)&buf[start])->rtnh_len = (unsigned short)(buf.size() - start);
		open = false;
	}
};

alignas(SMP_CACHE_BYTES) unsigned char net_storage[sizeof(struct net)];

struct net *fake_net()
{
	memset(net_storage, 0, sizeof(net_storage));
	return (struct net *)net_storage;
}

/* A record with room for n nexthops, parsed from mp. */
struct parsed {
	struct fib_info *fi = nullptr;
	int err = 0;
	std::string msg;
};

// cfg is taken by value, so setting the namespace in it does not reach the caller's copy.
parsed parse(struct net *net, Multipath &mp, int nhs, struct fib_config cfg = {})
{
	parsed p;
	struct netlink_ext_ack extack = {};

	// The nexthops trail the record in the same allocation, and zeroing it leaves slots the parser
	// does not reach empty for release().
	p.fi = (struct fib_info *)kzalloc(sizeof(struct fib_info) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
	p.fi->fib_net = net;
	p.fi->fib_nhs = nhs;
	cfg.fc_nlinfo.nl_net = net;
	p.err = fib_get_nhs(p.fi, mp.data(), mp.len(), &cfg, &extack);
	// A std::string cannot be built from a null pointer, so no message becomes an empty string.
	p.msg = extack._msg ? extack._msg : "";
	return p;
}

void release(struct net *net, parsed &p)
{
	for (int i = 0; i < p.fi->fib_nhs; i++)
		fib_nh_release(net, &p.fi->fib_nh[i]);
	kfree(p.fi);
}

} // namespace

TEST(Multipath, EntriesBecomeNexthops)
{
	struct net *net = fake_net();
	Multipath mp;
	// rtnh_hops holds the weight minus one, so hops 0, 255 and 2 must come out as weights 1, 256
	// and 3. The last gateway arrives through RTA_VIA and must land in the same field as the
	// others.
	mp.hop(2, 0).gw(ip(10, 0, 0, 1)).hop(3, 255, RTNH_F_ONLINK).gw(ip(10, 0, 1, 1)).flow(7).hop(4, 2).via4(ip(10, 0, 2, 1));
	parsed p = parse(net, mp, 3);
	ASSERT_EQ(p.err, 0) << p.msg;
	const struct {
		int oif, weight;
		__be32 gw;
		u8 flags;
		u32 realm;
	} want[] = {
		{2, 1, ip(10, 0, 0, 1), 0, 0},
		{3, 256, ip(10, 0, 1, 1), RTNH_F_ONLINK, 7},
		{4, 3, ip(10, 0, 2, 1), 0, 0},
	};
	for (int i = 0; i < 3; i++) {
		const struct fib_nh *nh = &p.fi->fib_nh[i];
		EXPECT_EQ(nh->fib_nh_oif, want[i].oif) << i;
		EXPECT_EQ(nh->fib_nh_weight, want[i].weight) << i;
		EXPECT_EQ(nh->fib_nh_gw_family, AF_INET) << i;
		EXPECT_EQ(nh->fib_nh_gw4, want[i].gw) << i;
		EXPECT_EQ(nh->fib_nh_flags, want[i].flags) << i;
		EXPECT_EQ(nh->nh_tclassid, want[i].realm) << i;
		EXPECT_EQ(nh->fib_nh_family, AF_INET) << i;
	}
	/* A realm counts its users in the namespace, and gives them back. */
	EXPECT_EQ(net->ipv4.fib_num_tclassid_users, 1);
	release(net, p);
	EXPECT_EQ(net->ipv4.fib_num_tclassid_users, 0);
}

TEST(Multipath, RefusalsCarryTheirMessages)
{
	__be32 g = ip(10, 0, 0, 1);
	u16 shortval = 1;
	// Rows are tied to the switch below by position, so a row added or moved needs its case number
	// changed too.
	struct {
		const char *name;
		int nhs;
		int err;
		const char *msg;
	} cases[] = {
		{"both gateway and via", 1, -EINVAL, "Nexthop configuration can not contain both GATEWAY and VIA"},
		{"short gateway", 1, -EINVAL, "Invalid IPv4 address in RTA_GATEWAY"},
		{"short flow", 1, -EINVAL, "Invalid RTA_FLOW"},
		{"dead flag", 1, -EINVAL, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN"},
		{"linkdown flag", 1, -EINVAL, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN"},
		{"entry missing", 2, -EINVAL, "Invalid nexthop configuration - extra data after nexthop"},
		{"oif differs from RTA_OIF", 1, -EINVAL, "Nexthop device index does not match RTA_OIF"},
		{"gateway differs", 1, -EINVAL, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA"},
		{"realm differs", 1, -EINVAL, "Nexthop class id does not match RTA_FLOW"},
		{"via of unknown family", 1, -EINVAL, "Unsupported address family in RTA_VIA"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct net *net = fake_net();
		Multipath mp;
		struct fib_config cfg = {};
		switch (i) {
		case 0:
			mp.hop(2).gw(g).via4(g);
			break;
		case 1:
			mp.hop(2).attr(RTA_GATEWAY, &shortval, 2);
			break;
		case 2:
			mp.hop(2).attr(RTA_FLOW, &shortval, 2);
			break;
		case 3:
			mp.hop(2, 0, RTNH_F_DEAD);
			break;
		case 4:
			mp.hop(2, 0, RTNH_F_LINKDOWN);
			break;
		// One entry for a record with two slots: running out of entries is refused with the same
		// "extra data" message.
		case 5:
			mp.hop(2).gw(g);
			break;
		// From here to case 8 the entry is well formed but disagrees with a single-nexthop field
		// of cfg.
		case 6:
			mp.hop(2).gw(g);
			cfg.fc_oif = 3;
			break;
		case 7:
			mp.hop(2).gw(g);
			cfg.fc_gw_family = AF_INET;
			cfg.fc_gw4 = ip(10, 0, 0, 2);
			break;
		case 8:
			mp.hop(2).gw(g).flow(5);
			cfg.fc_flow = 6;
			break;
		case 9: {
			unsigned char v[6] = {};
			// Gives family 3 on a little-endian host and 0x0300 on a big-endian one, neither of
			// them AF_INET or AF_INET6.
			v[0] = 3;
			mp.hop(2).attr(RTA_VIA, v, 6);
			break;
		}
		}
		parsed p = parse(net, mp, cases[i].nhs, cfg);
		EXPECT_EQ(p.err, cases[i].err) << cases[i].name;
		EXPECT_EQ(p.msg, cases[i].msg) << cases[i].name;
		release(net, p);
	}
}

namespace {

/* A two-path route: dev 2 via 10.0.0.1 realm 3, dev 4 via 10.0.1.1. */
struct route {
	struct net *net;
	parsed p;
	route()
	{
		net = fake_net();
		Multipath mp;
		mp.hop(2).gw(ip(10, 0, 0, 1)).flow(3).hop(4).gw(ip(10, 0, 1, 1));
		p = parse(net, mp, 2);
		// parse() sets no priority itself; the priority cases compare against this 10.
		p.fi->fib_priority = 10;
	}
	~route() { release(net, p); }
};

} // namespace

// A result of 0 means the request matches the route, 1 that it does not, and a negative value that
// the request itself is malformed.
TEST(NexthopMatch, DeleteRequestsAgainstARoute)
{
	route r;
	ASSERT_EQ(r.p.err, 0);
	struct fib_info *fi = r.p.fi;
	struct net *net = r.net;

	struct {
		const char *name;
		int want;
	} cases[] = {
		{"nothing named", 0},
		{"same priority", 0},
		{"other priority", 1},
		{"first gateway", 0},
		{"second path's gateway", 1},
		{"first device", 0},
		{"other device", 1},
		{"first realm with its gateway", 0},
		{"other realm", 1},
		{"nexthop id on a route without one", 1},
		{"full multipath", 0},
		{"multipath, second gateway differs", 1},
		{"multipath, device differs", 1},
		{"multipath shorter than the route", -EINVAL},
		{"multipath with both gateway and via", -EINVAL},
		{"multipath, realm differs", 1},
		{"multipath by via", 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct fib_config cfg = {};
		Multipath mp;
		cfg.fc_nlinfo.nl_net = net;
		switch (i) {
		case 1:
			cfg.fc_priority = 10;
			break;
		case 2:
			cfg.fc_priority = 11;
			break;
		case 3:
			cfg.fc_gw_family = AF_INET;
			cfg.fc_gw4 = ip(10, 0, 0, 1);
			break;
		// This gateway does belong to the route, but on its second path. Without a multipath array
		// the request is held against the first nexthop, hence 1; case 6 shows the same for the
		// device.
		case 4:
			cfg.fc_gw_family = AF_INET;
			cfg.fc_gw4 = ip(10, 0, 1, 1);
			break;
		case 5:
			cfg.fc_oif = 2;
			break;
		case 6:
			cfg.fc_oif = 4;
			break;
		case 7:
			cfg.fc_gw_family = AF_INET;
			cfg.fc_gw4 = ip(10, 0, 0, 1);
			cfg.fc_flow = 3;
			break;
		case 8:
			cfg.fc_oif = 2;
			cfg.fc_flow = 4;
			break;
		case 9:
			cfg.fc_nh_id = 5;
			break;
		case 10:
			mp.hop(2).gw(ip(10, 0, 0, 1)).flow(3).hop(4).gw(ip(10, 0, 1, 1));
			break;
		case 11:
			mp.hop(2).gw(ip(10, 0, 0, 1)).hop(4).gw(ip(10, 0, 1, 2));
			break;
		case 12:
			mp.hop(2).hop(5);
			break;
		// The first entry matches, yet running out of entries before the route's second nexthop is
		// an error and not a mere mismatch.
		case 13:
			mp.hop(2).gw(ip(10, 0, 0, 1));
			break;
		case 14:
			mp.hop(2).gw(ip(10, 0, 0, 1)).via4(ip(10, 0, 0, 1)).hop(4);
			break;
		case 15:
			mp.hop(2).flow(9).hop(4);
			break;
		// Interface index 0 names no device, so the gateways decide. The first path's realm 3 is
		// not mentioned and does not prevent the match.
		case 16:
			mp.hop(0).via4(ip(10, 0, 0, 1)).hop(0).via4(ip(10, 0, 1, 1));
			break;
		}
		// Must follow the switch: cases from 10 on build an array, while earlier ones leave fc_mp
		// null so that the single-nexthop fields are compared.
		if (i >= 10) {
			cfg.fc_mp = mp.data();
			cfg.fc_mp_len = mp.len();
		}
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(fib_nh_match(net, &cfg, fi, &extack), cases[i].want) << cases[i].name;
	}
}

TEST(NexthopMatch, MetricsCompareWhatTheRequestNames)
{
	struct dst_metrics m = {};
	struct fib_info fi = {};
	fi.fib_metrics = &m;
	// Metric types start at 1, so type t lives in slot t - 1.
	m.metrics[RTAX_MTU - 1] = 1400;
	// The stored value carries an extra bit that a request for 1 does not name; the two must still
	// compare equal.
	m.metrics[RTAX_FEATURES - 1] = 1 | DST_FEATURE_ECN_CA;

	struct {
		const char *name;
		int type;
		u32 value;
		int len;
		bool want;
	} cases[] = {
		{"equal mtu", RTAX_MTU, 1400, 4, true},
		{"other mtu", RTAX_MTU, 1500, 4, false},
		{"unset window is zero", RTAX_WINDOW, 0, 4, true},
		{"window differs", RTAX_WINDOW, 5, 4, false},
		{"features ignore the ECN bit", RTAX_FEATURES, 1, 4, true},
		{"type zero is skipped", 0, 99, 4, true},
		{"type beyond the last", RTAX_MAX + 1, 0, 4, false},
		{"short value", RTAX_MTU, 1400, 2, false},
	};
	for (const auto &c : cases) {
		unsigned char buf[16] = {};
		auto *a = (struct nlattr *)buf;
		a->nla_len = (u16)(NLA_HDRLEN + c.len);
		a->nla_type = (u16)c.type;
		// Copies just c.len bytes, so the short case has a 2-byte payload with nla_len 6, while
		// fc_mx_len is the padded 8.
		memcpy(buf + NLA_HDRLEN, &c.value, c.len);
		struct fib_config cfg = {};
		cfg.fc_mx = a;
		cfg.fc_mx_len = NLA_ALIGN(a->nla_len);
		EXPECT_EQ(fib_metrics_match(&cfg, &fi), c.want) << c.name;
	}
	// A request without metrics matches whatever the route holds.
	struct fib_config none = {};
	EXPECT_TRUE(fib_metrics_match(&none, &fi));
}

TEST(NexthopMatch, Ipv6AddressesCompareAllSixteenBytes)
{
	struct in6_addr a = {}, b = {};
	EXPECT_EQ(ipv6_addr_cmp(&a, &b), 0);
	for (int i = 0; i < 16; i++) {
		// Starting again from a leaves exactly one differing byte per pass, so a comparison that
		// skipped any byte would fail at that index.
		b = a;
		((unsigned char *)&b)[i] = 1;
		// Checks inequality alone; the sign of the result is not covered.
		EXPECT_NE(ipv6_addr_cmp(&a, &b), 0) << "byte " << i;
	}
}

} // namespace fib_nexthop_test
