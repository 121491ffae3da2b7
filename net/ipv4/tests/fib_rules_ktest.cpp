// In-kernel tests of IPv4 policy rules in a fresh namespace: rules made
// by routing-netlink requests select tables by source, destination,
// TOS or DSCP, mark, interface, protocol and ports, inverted or not;
// error actions end the lookup with their error; suppression passes a
// table's default route over; a goto skips the rules in between.
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <initializer_list>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

namespace fib_rules_ktest {

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

/* One rule request. */
struct rule_spec {
	u32 prio;
	u32 table;
	u8 action = FR_ACT_TO_TBL;
	u32 flags = 0;
	__be32 src = 0;
	u8 src_len = 0;
	__be32 dst = 0;
	u8 dst_len = 0;
	u8 tos = 0;
	int dscp = -1;
	u32 mark = 0, mask = 0;
	const char *iif = nullptr;
	u8 ip_proto = 0;
	u16 dport_lo = 0, dport_hi = 0;
	u32 goto_target = 0;
	int suppress_prefixlen = -1;
};

int rule_request(struct net *net, int type, const struct rule_spec &r)
{
	struct sk_buff *skb = nlmsg_new(512, GFP_KERNEL);
	struct netlink_ext_ack extack = {};
	struct fib_rule_hdr *frh;
	struct nlmsghdr *nlh;
	int err;

	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, 0, 1, type, sizeof(*frh), NLM_F_REQUEST | NLM_F_CREATE);
	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	memset(frh, 0, sizeof(*frh));
	frh->family = AF_INET;
	frh->action = r.action;
	frh->flags = r.flags;
	frh->tos = r.tos;
	frh->src_len = r.src_len;
	frh->dst_len = r.dst_len;
	nla_put_u32(skb, FRA_PRIORITY, r.prio);
	if (r.table)
		nla_put_u32(skb, FRA_TABLE, r.table);
	if (r.src_len)
		nla_put_u32(skb, FRA_SRC, (__force u32)r.src);
	if (r.dst_len)
		nla_put_u32(skb, FRA_DST, (__force u32)r.dst);
	if (r.dscp >= 0)
		nla_put_u8(skb, FRA_DSCP, (u8)r.dscp);
	if (r.mark)
		nla_put_u32(skb, FRA_FWMARK, r.mark);
	if (r.mask)
		nla_put_u32(skb, FRA_FWMASK, r.mask);
	if (r.iif)
		nla_put_string(skb, FRA_IIFNAME, r.iif);
	if (r.ip_proto)
		nla_put_u8(skb, FRA_IP_PROTO, r.ip_proto);
	if (r.dport_lo) {
		struct fib_rule_port_range pr = {r.dport_lo, r.dport_hi};
		nla_put(skb, FRA_DPORT_RANGE, sizeof(pr), &pr);
	}
	if (r.goto_target)
		nla_put_u32(skb, FRA_GOTO, r.goto_target);
	if (r.suppress_prefixlen >= 0)
		nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)r.suppress_prefixlen);
	nlmsg_end(skb, nlh);

	skb->sk = net->rtnl;
	NETLINK_CB(skb).portid = 0;
	rtnl_lock();
	err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh, &extack) : fib_nl_delrule(skb, nlh, &extack);
	rtnl_unlock();
	kfree_skb(skb);
	return err;
}

int del_prio(struct net *net, u32 prio)
{
	struct rule_spec r = {};
	r.prio = prio;
	r.action = 0;
	return rule_request(net, RTM_DELRULE, r);
}

/* A host-scope route on lo for dst/plen in table tb_id: lookups that
 * reach it report the table. */
int add_route(struct net *net, u32 tb_id, __be32 dst, int plen)
{
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_type = RTN_LOCAL;
	cfg.fc_scope = RT_SCOPE_HOST;
	cfg.fc_table = tb_id;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_oif = net->loopback_dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = net;
	rtnl_lock();
	struct fib_table *tb = fib_new_table(net, tb_id);
	int err = tb ? fib_table_insert(net, tb, &cfg, nullptr) : -ENOMEM;
	rtnl_unlock();
	return err;
}

/* One flow and what it should find: a table id, or an error. */
struct flow_case {
	__be32 saddr, daddr;
	u8 tos;
	u32 mark;
	int iif;
	u8 proto;
	u16 dport;
	int want; // table id, or a negative error
};

int lookup_table(struct net *net, const struct flow_case &c)
{
	struct flowi4 fl4;
	struct fib_result res;

	memset(&fl4, 0, sizeof(fl4));
	fl4.saddr = c.saddr;
	fl4.daddr = c.daddr ? c.daddr : ip(10, 200, 0, 1);
	fl4.flowi4_tos = c.tos;
	fl4.flowi4_mark = c.mark;
	fl4.flowi4_iif = c.iif;
	fl4.flowi4_proto = c.proto;
	fl4.fl4_dport = htons(c.dport);
	rcu_read_lock();
	int err = fib_lookup(net, &fl4, &res, 0);
	int got = err ? err : (int)res.table->tb_id;
	rcu_read_unlock();
	return got;
}

struct fixture {
	struct net *net;
};

bool setup(struct ktest *t, struct fixture *f)
{
	f->net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_EXPECT(t, !IS_ERR(f->net));
	if (IS_ERR(f->net))
		return false;
	rtnl_lock();
	int err = dev_open(f->net->loopback_dev, nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	/* Main and tables 100 and 101 each answer every destination. */
	KTEST_EXPECT_EQ(t, add_route(f->net, RT_TABLE_MAIN, 0, 0), 0);
	KTEST_EXPECT_EQ(t, add_route(f->net, 100, 0, 0), 0);
	KTEST_EXPECT_EQ(t, add_route(f->net, 101, 0, 0), 0);
	return true;
}

} // namespace

KTEST(fib_rules, default_rules_and_lookup_without_custom_rules)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	KTEST_EXPECT(t, !f.net->ipv4.fib_has_custom_rules);
	/* Local first: the host's own address is local; the rest goes to main. */
	struct flow_case own = {};
	own.daddr = ip(127, 0, 0, 1);
	own.want = RT_TABLE_MAIN; // local shares main's trie until a rule splits them
	KTEST_EXPECT_EQ(t, lookup_table(f.net, own), own.want);
	struct flow_case other = {};
	other.want = RT_TABLE_MAIN;
	KTEST_EXPECT_EQ(t, lookup_table(f.net, other), other.want);

	/* The first rule splits the tables: the same lookups now name the
	 * local table for the local address. */
	struct rule_spec r = {};
	r.prio = 100;
	r.table = 100;
	r.src = ip(10, 1, 0, 0);
	r.src_len = 16;
	KTEST_ASSERT_EQ(t, rule_request(f.net, RTM_NEWRULE, r), 0);
	KTEST_EXPECT(t, f.net->ipv4.fib_has_custom_rules);
	own.want = RT_TABLE_LOCAL;
	KTEST_EXPECT_EQ(t, lookup_table(f.net, own), own.want);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, other), (int)RT_TABLE_MAIN);
	KTEST_EXPECT_EQ(t, del_prio(f.net, 100), 0);
	/* A table that no rule names stays out of reach. */
	KTEST_EXPECT_EQ(t, lookup_table(f.net, other), (int)RT_TABLE_MAIN);
	put_net(f.net);
}

KTEST(fib_rules, selectors_choose_tables)
{
	struct fixture f;
	if (!setup(t, &f))
		return;

	struct test_case {
		struct rule_spec rule;
		struct flow_case flows[4];
		int nflows;
	};
	static struct test_case cases[12];
	int n = 0;
	auto add = [&](const struct rule_spec &r, std::initializer_list<struct flow_case> flows) {
		cases[n].rule = r;
		cases[n].nflows = 0;
		for (const auto &fc : flows)
			cases[n].flows[cases[n].nflows++] = fc;
		n++;
	};
	auto rule = [](void) {
		struct rule_spec r = {};
		r.prio = 100;
		r.table = 100;
		return r;
	};
	auto flow = [](int want) {
		struct flow_case c = {};
		c.want = want;
		return c;
	};

	{
		struct rule_spec r = rule();
		r.src = ip(10, 1, 0, 0);
		r.src_len = 16;
		struct flow_case in = flow(100), out = flow(254);
		in.saddr = ip(10, 1, 2, 3);
		out.saddr = ip(10, 2, 0, 1);
		add(r, {in, out});
	}
	{
		struct rule_spec r = rule();
		r.dst = ip(192, 168, 0, 0);
		r.dst_len = 24;
		struct flow_case in = flow(100), out = flow(254);
		in.daddr = ip(192, 168, 0, 9);
		out.daddr = ip(192, 168, 1, 9);
		add(r, {in, out});
	}
	{
		/* TOS compares the legacy bits only. */
		struct rule_spec r = rule();
		r.tos = 0x04;
		struct flow_case a = flow(100), b = flow(100), c = flow(254);
		a.tos = 0x04;
		b.tos = 0xE4;
		c.tos = 0x08;
		add(r, {a, b, c});
	}
	{
		/* DSCP compares all six bits, ECN aside. */
		struct rule_spec r = rule();
		r.dscp = 1;
		struct flow_case a = flow(100), b = flow(254), c = flow(100);
		a.tos = 0x04;
		b.tos = 0xE4;
		c.tos = 0x05;
		add(r, {a, b, c});
	}
	{
		struct rule_spec r = rule();
		r.mark = 0x10;
		r.mask = 0xF0;
		struct flow_case a = flow(100), b = flow(254);
		a.mark = 0x1F;
		b.mark = 0x20;
		add(r, {a, b});
	}
	{
		struct rule_spec r = rule();
		r.iif = "lo";
		struct flow_case a = flow(100), b = flow(254);
		a.iif = LOOPBACK_IFINDEX;
		add(r, {a, b});
	}
	{
		/* Inverted: every flow not from lo. */
		struct rule_spec r = rule();
		r.iif = "lo";
		r.flags = FIB_RULE_INVERT;
		struct flow_case a = flow(254), b = flow(100);
		a.iif = LOOPBACK_IFINDEX;
		add(r, {a, b});
	}
	{
		struct rule_spec r = rule();
		r.ip_proto = 17;
		r.dport_lo = 53;
		r.dport_hi = 53;
		struct flow_case a = flow(100), b = flow(254), c = flow(254);
		a.proto = 17;
		a.dport = 53;
		b.proto = 6;
		b.dport = 53;
		c.proto = 17;
		c.dport = 54;
		add(r, {a, b, c});
	}
	{
		struct rule_spec r = rule();
		r.table = 0;
		r.action = FR_ACT_UNREACHABLE;
		add(r, {flow(-ENETUNREACH)});
	}
	{
		struct rule_spec r = rule();
		r.table = 0;
		r.action = FR_ACT_PROHIBIT;
		add(r, {flow(-EACCES)});
	}
	{
		struct rule_spec r = rule();
		r.table = 0;
		r.action = FR_ACT_BLACKHOLE;
		add(r, {flow(-EINVAL)});
	}
	{
		/* Table 100's only route is a default route: suppressed. */
		struct rule_spec r = rule();
		r.suppress_prefixlen = 0;
		add(r, {flow(254)});
	}

	for (int i = 0; i < n; i++) {
		KTEST_EXPECT_EQ(t, rule_request(f.net, RTM_NEWRULE, cases[i].rule), 0);
		for (int j = 0; j < cases[i].nflows; j++) {
			int got = lookup_table(f.net, cases[i].flows[j]);
			KTEST_EXPECT_EQ(t, got, cases[i].flows[j].want);
			if (got != cases[i].flows[j].want)
				pr_info("fib_rules: case %d flow %d\n", i, j);
		}
		KTEST_EXPECT_EQ(t, del_prio(f.net, 100), 0);
	}

	/* A suppressed default route lets a more specific one through. */
	KTEST_EXPECT_EQ(t, add_route(f.net, 100, ip(10, 5, 0, 0), 16), 0);
	struct rule_spec r = rule();
	r.suppress_prefixlen = 0;
	KTEST_EXPECT_EQ(t, rule_request(f.net, RTM_NEWRULE, r), 0);
	struct flow_case specific = flow(100);
	specific.daddr = ip(10, 5, 1, 1);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, specific), 100);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, flow(254)), 254);
	KTEST_EXPECT_EQ(t, del_prio(f.net, 100), 0);
	put_net(f.net);
}

KTEST(fib_rules, goto_skips_rules_between)
{
	struct fixture f;
	if (!setup(t, &f))
		return;
	struct rule_spec jump = {}, middle = {}, target = {};
	jump.prio = 100;
	jump.action = FR_ACT_GOTO;
	jump.goto_target = 300;
	jump.src = ip(10, 1, 0, 0);
	jump.src_len = 16;
	middle.prio = 200;
	middle.table = 101;
	target.prio = 300;
	target.table = 100;
	KTEST_ASSERT_EQ(t, rule_request(f.net, RTM_NEWRULE, jump), 0);
	KTEST_ASSERT_EQ(t, rule_request(f.net, RTM_NEWRULE, middle), 0);
	/* The target is missing: the goto is passed over. */
	struct flow_case from = {}, other = {};
	from.saddr = ip(10, 1, 0, 7);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, from), 101);
	KTEST_ASSERT_EQ(t, rule_request(f.net, RTM_NEWRULE, target), 0);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, from), 100);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, other), 101);
	/* Backward and self gotos are refused. */
	struct rule_spec back = jump;
	back.prio = 400;
	back.goto_target = 400;
	KTEST_EXPECT_EQ(t, rule_request(f.net, RTM_NEWRULE, back), -EINVAL);
	/* Deleting the target leaves the goto unresolved again. */
	KTEST_EXPECT_EQ(t, del_prio(f.net, 300), 0);
	KTEST_EXPECT_EQ(t, lookup_table(f.net, from), 101);
	KTEST_EXPECT_EQ(t, del_prio(f.net, 100), 0);
	KTEST_EXPECT_EQ(t, del_prio(f.net, 200), 0);
	KTEST_EXPECT_EQ(t, del_prio(f.net, 200), -ENOENT);
	put_net(f.net);
}

} // namespace fib_rules_ktest
