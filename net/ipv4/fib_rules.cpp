/* IPv4 policy rules: the IPv4 part of a rule (prefixes, DSCP, realm),
 * its matching and table action, the three default rules of every
 * namespace, and the lookup through the rules. */
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

// Allocated by the generic rule code at the rule_size given in the template below, which is what
// lets to_fib4 step from common to the whole struct. Addresses and masks stay in network order. A
// prefix length of 0 gives a zero mask, which matches any address.
struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	// Kept in its dsfield position, the upper six bits: DSCP 4 is stored as 0x10.
	dscp_t dscp;
	// Set for FRA_DSCP: the flow's whole DSCP must be equal, 0 included. When clear, a dscp of 0
	// means no test.
	u8 dscp_full : 1;
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
	u32 tclassid;
};

static struct fib4_rule *to_fib4(struct fib_rule *rule) { return container_of(rule, struct fib4_rule, common); }

extern "C" {

// Tests for the shape of the rules made by fib_default_rules_init. The priority plays no part, so
// a rule of that shape at another priority passes too.
bool fib4_rule_default(const struct fib_rule *rule)
{
	const struct fib4_rule *r = container_of(rule, const struct fib4_rule, common);

	if (r->dst_len || r->src_len || r->dscp)
		return false;
	if (rule->action != FR_ACT_TO_TBL)
		return false;
	if (rule->table != RT_TABLE_LOCAL && rule->table != RT_TABLE_MAIN && rule->table != RT_TABLE_DEFAULT)
		return false;
	return fib_rule_matchall(rule) && !rule->l3mdev;
}

int fib4_rules_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, AF_INET, extack);
}

unsigned int fib4_rules_seq_read(const struct net *net) { return fib_rules_seq_read(net, AF_INET); }

// The rules core calls back into fib4_rule_match, fib4_rule_action and fib4_rule_suppress; the
// action fills res through arg.result. The realm comes from the rule that settled the lookup.
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_lookup_arg arg = {};
	int err;

	arg.result = res;
	arg.flags = (int)flags;
	/* A flow through an enslaved device looks up its master's table. */
	l3mdev_update_flow(net, flowi4_to_flowi(flp));

	err = fib_rules_lookup(net->ipv4.rules_ops, flowi4_to_flowi(flp), 0, &arg);
	if (arg.rule)
		res->tclassid = to_fib4(arg.rule)->tclassid;
	else
		res->tclassid = 0;
	// -ESRCH says that no rule gave an answer, which a route lookup reports as an unreachable
	// network.
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}

} // extern "C"

// Without a table the result stays -EAGAIN, the code a throw route also gives, so the search goes
// on with the next rule.
static int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	int err = -EAGAIN;
	struct fib_table *tbl;
	u32 tb_id;

	const int action_err = fib_rule_action_error(rule);
	if (action_err)
		return action_err;

	// The table must stay in place from finding it until the lookup in it ends.
	rcu_read_lock();
	tb_id = rule->l3mdev ? arg->table : rule->table;
	tbl = fib_get_table(rule->fr_net, tb_id);
	if (tbl)
		err = fib_table_lookup(tbl, &flp->u.ip4, (struct fib_result *)arg->result, arg->flags);
	rcu_read_unlock();
	return err;
}

// Asked after a successful action; true discards the result. With suppress_prefixlen 0 a default
// route is passed over while a /24 is kept.
static bool fib4_rule_suppress(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg)
{
	auto *result = (struct fib_result *)arg->result;
	struct net_device *dev = nullptr;

	if (result->fi) {
		struct fib_nh_common *nhc = fib_info_nhc(result->fi, 0);

		dev = nhc ? nhc->nhc_dev : nullptr;
	}

	/* Prefixes no longer than the threshold, and routes through a device
	 * of the named group, are passed over. */
	if (result->prefixlen <= rule->suppress_prefixlen)
		goto suppress_route;
	// A suppress_ifgroup of -1 means that no group was named.
	if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
		goto suppress_route;
	return false;

suppress_route:
	// The discarded result gives back its reference on the fib_info; under FIB_LOOKUP_NOREF none
	// was taken.
	if (!(arg->flags & FIB_LOOKUP_NOREF))
		fib_info_put(result->fi);
	return true;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
	struct fib4_rule *r = to_fib4(rule);
	struct flowi4 *fl4 = &fl->u.ip4;
	__be32 daddr = fl4->daddr;
	__be32 saddr = fl4->saddr;

	// XOR leaves the differing bits and the mask keeps those inside the prefix, so any bit left is
	// a mismatch.
	if (((saddr ^ r->src) & r->srcmask) || ((daddr ^ r->dst) & r->dstmask))
		return 0;

	// A rule with tos 0x10 also takes a flow with tos 0x50, since 0x50 & 0x1C is 0x10; the same
	// rule given as FRA_DSCP 4 refuses it.
	if (r->dscp_full) {
		if (r->dscp != inet_dsfield_to_dscp(fl4->flowi4_tos))
			return 0;
	} else if (r->dscp && r->dscp != (fl4->flowi4_tos & 0x1C)) {
		return 0;
	}

	if (rule->ip_proto && rule->ip_proto != fl4->flowi4_proto)
		return 0;
	if (fib_rule_port_range_set(&rule->sport_range) && !fib_rule_port_inrange(&rule->sport_range, fl4->fl4_sport))
		return 0;
	if (fib_rule_port_range_set(&rule->dport_range) && !fib_rule_port_inrange(&rule->dport_range, fl4->fl4_dport))
		return 0;
	return 1;
}

/* The first free user table id, made. */
static struct fib_table *fib_empty_table(struct net *net)
{
	// Id 0 is RT_TABLE_UNSPEC, the value that asks for a table to be picked, so the search starts
	// at 1.
	for (u32 id = 1; id <= 4096; id++) {
		if (!fib_get_table(net, id))
			return fib_new_table(net, id);
	}
	return nullptr;
}

// Fills the IPv4 part of a new rule. The steps that can fail come before the namespace counters
// are raised, so an error return has no count to undo. A nonzero src_len or dst_len requires the
// matching address attribute to be present.
static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh,
			       struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib4_rule *rule4 = to_fib4(rule);
	int err;

	if (frh->tos & 0x03) {
		NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	if (frh->tos & ~0x1E) {
		NL_SET_ERR_MSG(extack, "Invalid tos");
		return -EINVAL;
	}
	rule4->dscp = inet_dsfield_to_dscp(frh->tos);

	if (tb[FRA_DSCP]) {
		if (frh->tos) {
			NL_SET_ERR_MSG(extack, "Cannot specify both TOS and DSCP");
			return -EINVAL;
		}
		rule4->dscp = (dscp_t)(nla_get_u8(tb[FRA_DSCP]) << 2);
		rule4->dscp_full = 1;
	}

	/* Rules reach the local table: it needs its own trie. */
	err = fib_unmerge(net);
	if (err)
		return err;

	// A lookup rule that names no table gets a fresh one, and its id is stored for the dump to
	// show.
	if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == FR_ACT_TO_TBL) {
		struct fib_table *table = fib_empty_table(net);

		if (!table)
			return -ENOBUFS;
		rule->table = table->tb_id;
	}

	if (frh->src_len)
		rule4->src = nla_get_in_addr(tb[FRA_SRC]);
	if (frh->dst_len)
		rule4->dst = nla_get_in_addr(tb[FRA_DST]);
	if (tb[FRA_FLOW]) {
		rule4->tclassid = nla_get_u32(tb[FRA_FLOW]);
		if (rule4->tclassid)
			net->ipv4.fib_num_tclassid_users++;
	}
	if (fib_rule_requires_fldissect(rule))
		net->ipv4.fib_rules_require_fldissect++;

	rule4->src_len = frh->src_len;
	rule4->srcmask = inet_make_mask(rule4->src_len);
	rule4->dst_len = frh->dst_len;
	rule4->dstmask = inet_make_mask(rule4->dst_len);
	net->ipv4.fib_has_custom_rules = true;
	return 0;
}

// Undoes the counts taken by fib4_rule_configure. The unmerge comes first because it can fail, and
// the counts must then stay as they are.
static int fib4_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;
	int err;

	err = fib_unmerge(net);
	if (err)
		return err;
	if (to_fib4(rule)->tclassid)
		net->ipv4.fib_num_tclassid_users--;
	net->ipv4.fib_has_custom_rules = true;
	if (net->ipv4.fib_rules_require_fldissect && fib_rule_requires_fldissect(rule))
		net->ipv4.fib_rules_require_fldissect--;
	return 0;
}

// Compares just what the request states: a zero length, zero tos or absent attribute matches any
// rule. A tos never matches a rule made with FRA_DSCP, nor the reverse.
static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_rule *rule4 = to_fib4(rule);

	if (frh->src_len && rule4->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && rule4->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && (rule4->dscp_full || inet_dscp_to_dsfield(rule4->dscp) != frh->tos))
		return 0;
	if (tb[FRA_DSCP]) {
		dscp_t dscp = (dscp_t)(nla_get_u8(tb[FRA_DSCP]) << 2);

		if (!rule4->dscp_full || rule4->dscp != dscp)
			return 0;
	}
	if (tb[FRA_FLOW] && rule4->tclassid != nla_get_u32(tb[FRA_FLOW]))
		return 0;
	if (frh->src_len && rule4->src != nla_get_in_addr(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && rule4->dst != nla_get_in_addr(tb[FRA_DST]))
		return 0;
	return 1;
}

// Reports the DSCP in the form it was given, since configure refuses both together. The shift by 2
// reverses the one made there.
static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_rule *rule4 = to_fib4(rule);

	frh->dst_len = rule4->dst_len;
	frh->src_len = rule4->src_len;
	if (rule4->dscp_full) {
		frh->tos = 0;
		if (nla_put_u8(skb, FRA_DSCP, (u8)(rule4->dscp >> 2)))
			return -ENOBUFS;
	} else {
		frh->tos = inet_dscp_to_dsfield(rule4->dscp);
	}
	if ((rule4->dst_len && nla_put_u32(skb, FRA_DST, (__force u32)rule4->dst)) ||
	    (rule4->src_len && nla_put_u32(skb, FRA_SRC, (__force u32)rule4->src)) ||
	    (rule4->tclassid && nla_put_u32(skb, FRA_FLOW, rule4->tclassid)))
		return -ENOBUFS;
	return 0;
}

// Must cover everything fib4_rule_fill can add, or a notification could run out of room.
static size_t fib4_rule_nlmsg_payload(struct fib_rule *rule)
{
	return nla_total_size(4) /* dst */ + nla_total_size(4) /* src */ + nla_total_size(4) /* flow */ +
	       nla_total_size(1); /* dscp */
}

static void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_genid_bump_ipv4(ops->fro_net); }

static const struct fib_rules_ops fib4_rules_ops_template = {
	.family = AF_INET,
	.list = {},
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = sizeof(u32),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.fib_rules_seq = 0,
	.action = fib4_rule_action,
	.suppress = fib4_rule_suppress,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.delete_rule = fib4_rule_delete,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

// Priorities 0, 32766 and 32767: local is asked first, and rules added between 0 and 32766 come
// ahead of main.
static int fib_default_rules_init(struct fib_rules_ops *ops)
{
	int err;

	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL);
	if (err < 0)
		return err;
	err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN);
	if (err < 0)
		return err;
	return fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT);
}

extern "C" {

// The ops are published in the namespace after the default rules are in; a failure there
// unregisters them, rules included.
int fib4_rules_init(struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = fib_rules_register(&fib4_rules_ops_template, net);
	if (IS_ERR(ops))
		return PTR_ERR(ops);
	err = fib_default_rules_init(ops);
	if (err < 0) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv4.rules_ops = ops;
	net->ipv4.fib_has_custom_rules = false;
	net->ipv4.fib_rules_require_fldissect = 0;
	return 0;
}

void fib4_rules_exit(struct net *net)
{
	if (net->ipv4.rules_ops)
		fib_rules_unregister(net->ipv4.rules_ops);
	net->ipv4.rules_ops = nullptr;
}

// ICMP is accepted just for its own family: 1 with AF_INET, 58 with AF_INET6. On failure *ip_proto
// has already been written.
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack)
{
	*ip_proto = nla_get_u8(attr);
	switch (*ip_proto) {
	case 6:	 /* TCP */
	case 17: /* UDP */
		return 0;
	case 1: /* ICMP */
		if (family != AF_INET)
			break;
		return 0;
	case 58: /* ICMPv6 */
		if (family != AF_INET6)
			break;
		return 0;
	}
	NL_SET_ERR_MSG(extack, "Unsupported ip proto");
	return -EOPNOTSUPP;
}

} // extern "C"
