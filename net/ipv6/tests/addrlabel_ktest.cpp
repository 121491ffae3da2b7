// In-kernel tests of the address-label messages on a namespace of the
// test's own: additions, replacements and deletions as routing netlink
// hands them over, with the requests refused and why; the dump of every
// row with the table's sequence number, resumed where a full buffer
// stopped it; and the queries refused before any answer.
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addrlabel.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "../../ipv4/tests/lo_net.h"

namespace addrlabel_ktest {

namespace {

struct in6_addr a6(u16 w0, u16 w1, u16 w2 = 0, u8 last = 0)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(w0 >> 8);
	a.s6_addr[1] = (u8)w0;
	a.s6_addr[2] = (u8)(w1 >> 8);
	a.s6_addr[3] = (u8)w1;
	a.s6_addr[4] = (u8)(w2 >> 8);
	a.s6_addr[5] = (u8)w2;
	a.s6_addr[15] = last;
	return a;
}

struct nlmsghdr *first_msg(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }

// The namespace with its label table and a routing-netlink socket of
// it, which requests come from.
struct fixture : ktest_lo_net {
	struct socket *sock = nullptr;
	bool own_table = false;

	explicit fixture(struct ktest *t) : ktest_lo_net(t)
	{
		if (!ok)
			return;
		/* Address configuration sets the table up in every namespace
		 * once it registers it; until then the test does. */
		if (hlist_empty(&net->ipv6.ip6addrlbl_table.head)) {
			own_table = true;
			KTEST_EXPECT_EQ(t, ip6addrlbl_net_init(net), 0);
		}
		ok = sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0;
		KTEST_EXPECT(t, ok);
	}
	~fixture()
	{
		if (sock)
			sock_release(sock);
		if (own_table)
			ip6addrlbl_net_exit(net);
	}

	// A request of type with the header given and, when set, the
	// attributes; hdr_len cuts the header short.
	struct sk_buff *request(int type, const struct ifaddrlblmsg &hdr, const struct in6_addr *addr,
				const u32 *label, int flags = 0, int hdr_len = sizeof(struct ifaddrlblmsg))
	{
		struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
		if (!skb)
			return nullptr;
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, hdr_len, flags);
		memcpy(nlmsg_data(nlh), &hdr, (size_t)hdr_len);
		if (addr)
			nla_put(skb, IFAL_ADDRESS, 16, addr);
		if (label)
			nla_put_u32(skb, IFAL_LABEL, *label);
		nlmsg_end(skb, nlh);
		skb->sk = sock->sk;
		NETLINK_CB(skb).sk = sock->sk;
		return skb;
	}
	void done(struct sk_buff *skb)
	{
		skb->sk = nullptr;
		kfree_skb(skb);
	}

	int newdel(int type, const struct ifaddrlblmsg &hdr, const struct in6_addr *addr, const u32 *label,
		   int flags = 0, const char **msg = nullptr, int hdr_len = sizeof(struct ifaddrlblmsg))
	{
		struct sk_buff *skb = request(type, hdr, addr, label, flags, hdr_len);
		if (!skb)
			return -ENOMEM;
		struct netlink_ext_ack extack = {};
		const int err = ip6addrlbl_newdel(skb, first_msg(skb), &extack);
		if (msg)
			*msg = extack._msg;
		done(skb);
		return err;
	}

	u32 label_of(const struct in6_addr &a, int ifindex = 0)
	{
		return ipv6_addr_label(net, &a, ipv6_addr_type(&a), ifindex);
	}
};

struct ifaddrlblmsg hdr_of(u8 plen, u32 index = 0, u8 family = AF_INET6)
{
	struct ifaddrlblmsg h = {};
	h.ifal_family = family;
	h.ifal_prefixlen = plen;
	h.ifal_index = index;
	return h;
}

} // namespace

KTEST(addrlabel, requests_add_replace_and_delete_rows)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr pfx = a6(0x2001, 0xdb8), inside = a6(0x2001, 0xdb8, 5, 1);
	const struct in6_addr untidy = a6(0x2001, 0xdb8, 0xffff);
	const u32 l100 = 100, l101 = 101, all_ones = 0xffffffff;
	const int lo = f.lo->ifindex;
	const u32 seq = f.net->ipv6.ip6addrlbl_table.seq;

	const struct {
		const char *what;
		int type;
		struct ifaddrlblmsg hdr;
		const struct in6_addr *addr;
		const u32 *label;
		int flags;
		int err;
		u32 label_after; // of inside, on no device
	} cases[] = {
		{"a new row", RTM_NEWADDRLABEL, hdr_of(32), &pfx, &l100, 0, 0, 100},
		{"the same row again", RTM_NEWADDRLABEL, hdr_of(32), &pfx, &l101, 0, -EEXIST, 100},
		{"replaced in place", RTM_NEWADDRLABEL, hdr_of(32), &pfx, &l101, NLM_F_REPLACE, 0, 101},
		{"the reserved label", RTM_NEWADDRLABEL, hdr_of(48), &pfx, &all_ones, 0, -EINVAL, 101},
		{"another family", RTM_NEWADDRLABEL, hdr_of(48, 0, AF_INET), &pfx, &l100, 0, -EINVAL, 101},
		{"a prefix past 128", RTM_NEWADDRLABEL, hdr_of(129), &pfx, &l100, 0, -EINVAL, 101},
		{"no address", RTM_NEWADDRLABEL, hdr_of(48), nullptr, &l100, 0, -EINVAL, 101},
		{"no label", RTM_NEWADDRLABEL, hdr_of(48), &pfx, nullptr, 0, -EINVAL, 101},
		{"a device that does not exist", RTM_NEWADDRLABEL, hdr_of(48, 9999), &pfx, &l100, 0, -EINVAL, 101},
		{"a row for loopback alone", RTM_NEWADDRLABEL, hdr_of(32, (u32)lo), &pfx, &l100, 0, 0, 101},
		{"deleted by an untidy prefix", RTM_DELADDRLABEL, hdr_of(32), &untidy, &l100, 0, 0, 1},
		{"deleted again", RTM_DELADDRLABEL, hdr_of(32), &pfx, &l100, 0, -ESRCH, 1},
	};
	for (const auto &c : cases) {
		pr_info("addrlabel test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, f.newdel(c.type, c.hdr, c.addr, c.label, c.flags), c.err);
		KTEST_EXPECT_EQ(t, f.label_of(inside), c.label_after);
	}
	// The loopback row outlived the device-independent one.
	KTEST_EXPECT_EQ(t, f.label_of(inside, lo), 100u);
	// Additions and the replacement count; refusals and deletions do
	// not.
	KTEST_EXPECT_EQ(t, f.net->ipv6.ip6addrlbl_table.seq - seq, 3u);

	const char *msg = nullptr;
	KTEST_EXPECT_EQ(t, f.newdel(RTM_NEWADDRLABEL, hdr_of(32), nullptr, nullptr, 0, &msg, 8), -EINVAL);
	KTEST_EXPECT(t, msg && !strcmp(msg, "Invalid header length"));
}

KTEST(addrlabel, dumps_list_every_row_and_resume)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr pfx = a6(0x2001, 0xdb8);
	const u32 l100 = 100;
	KTEST_ASSERT_EQ(t, f.newdel(RTM_NEWADDRLABEL, hdr_of(32), &pfx, &l100), 0);
	const u32 seq = f.net->ipv6.ip6addrlbl_table.seq;

	struct sk_buff *req = f.request(RTM_GETADDRLABEL, hdr_of(0), nullptr, nullptr, NLM_F_DUMP);
	KTEST_ASSERT(t, req);
	struct netlink_callback cb = {};
	cb.skb = req;
	cb.nlh = first_msg(req);
	cb.strict_check = true;
	// Buffers with room for three rows each, until a dump ends.
	int rows = 0, passes = 0, err;
	u8 last_plen = 0xff;
	bool ordered = true, seq_ok = true;
	do {
		const int room = 3 * NLMSG_ALIGN(nlmsg_total_size(sizeof(struct ifaddrlblmsg)) + 20 + 8);
		struct sk_buff *out = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
		KTEST_ASSERT(t, out);
		skb_reserve(out, skb_tailroom(out) - room);
		out->sk = f.sock->sk;
		err = ip6addrlbl_dump(out, &cb);
		const struct nlmsghdr *nlh = (const struct nlmsghdr *)out->data;
		int rem = (int)out->len;
		for (; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			const auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
			rows++;
			ordered &= ifal->ifal_prefixlen <= last_plen;
			last_plen = ifal->ifal_prefixlen;
			seq_ok &= ifal->ifal_seq == seq && nlh->nlmsg_type == RTM_NEWADDRLABEL &&
				  (nlh->nlmsg_flags & NLM_F_MULTI);
		}
		out->sk = nullptr;
		kfree_skb(out);
		passes++;
	} while (err == -EMSGSIZE && passes < 20);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, rows, 11);
	KTEST_EXPECT_EQ(t, passes, 4);
	KTEST_EXPECT(t, ordered);
	KTEST_EXPECT(t, seq_ok);
	f.done(req);

	// A strict dump takes no values in the header.
	req = f.request(RTM_GETADDRLABEL, hdr_of(64), nullptr, nullptr, NLM_F_DUMP);
	KTEST_ASSERT(t, req);
	struct netlink_ext_ack extack = {};
	cb = {};
	cb.skb = req;
	cb.nlh = first_msg(req);
	cb.strict_check = true;
	cb.extack = &extack;
	struct sk_buff *out = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, out);
	out->sk = f.sock->sk;
	KTEST_EXPECT_EQ(t, ip6addrlbl_dump(out, &cb), -EINVAL);
	KTEST_EXPECT(t, extack._msg &&
				!strcmp(extack._msg, "ipv6: Invalid values in header for address label dump request"));
	out->sk = nullptr;
	kfree_skb(out);
	f.done(req);
}

KTEST(addrlabel, queries_need_a_whole_address)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr a = a6(0x2001, 0xdb8, 0, 1);
	const struct {
		struct ifaddrlblmsg hdr;
		const struct in6_addr *addr;
		int hdr_len;
		const char *msg;
	} cases[] = {
		{hdr_of(64), &a, sizeof(struct ifaddrlblmsg), nullptr},
		{hdr_of(128, 0, AF_INET), &a, sizeof(struct ifaddrlblmsg), nullptr},
		{hdr_of(128, 9999), &a, sizeof(struct ifaddrlblmsg), nullptr},
		{hdr_of(128), nullptr, sizeof(struct ifaddrlblmsg), nullptr},
		{hdr_of(128), nullptr, 8, "ipv6: Invalid header for addrlabel get request"},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = f.request(RTM_GETADDRLABEL, c.hdr, c.addr, nullptr, 0, c.hdr_len);
		KTEST_ASSERT(t, skb);
		struct netlink_ext_ack extack = {};
		KTEST_EXPECT_EQ(t, ip6addrlbl_get(skb, first_msg(skb), &extack), -EINVAL);
		if (c.msg)
			KTEST_EXPECT(t, extack._msg && !strcmp(extack._msg, c.msg));
		f.done(skb);
	}
}

} // namespace addrlabel_ktest
