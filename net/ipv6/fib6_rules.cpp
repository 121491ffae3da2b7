/* IPv6 policy rules: the IPv6 part of a rule (prefixes and DSCP), its
 * matching, table actions and suppression, the two default rules of
 * every namespace, and the lookups that go through the rules. Until a
 * namespace gets its first configured rule, lookups skip the rule engine
 * and ask the local table, then the main one. */
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace {

// Plugs IPv6 into the generic rule engine through a table of callbacks, and offers two lookups
// that share it. fib6_rule_lookup yields a route-cache entry and fib6_lookup a bare FIB result;
// each packs its inputs into a fib_lookup_arg, whose lookup_ptr tells fib6_rule_action how to read
// the rest. The engine matches a rule, runs its action, then may suppress the result, and -EAGAIN
// sends it to the next rule. Configuring a rule sets fib6_has_custom_rules, which moves both
// lookups from the fixed table order to the engine.
struct fib6_rule {
	struct fib_rule common;
	struct rt6key src;
	struct rt6key dst;
	/* In traffic-class position: the six high bits. */
	u8 dscp;
	/* Given as a whole DSCP rather than through the TOS byte. */
	u8 dscp_full : 1;
};

// Valid just for rules of this family, which the engine allocates with the template's rule_size
// and so with room for the IPv6 fields.
struct fib6_rule *to_fib6(struct fib_rule *rule) { return container_of(rule, struct fib6_rule, common); }

// Zeroed first, so an attribute shorter than 16 bytes leaves the tail of the address zero.
struct in6_addr nla_get_addr6(const struct nlattr *nla)
{
	struct in6_addr a = {};
	nla_memcpy(&a, nla, sizeof(a));
	return a;
}

// Without the NOREF flag the caller receives a reference it must drop; with it, none is taken. The
// same flags have to reach release_unless_noref, or the count goes wrong.
struct dst_entry *hold_unless_noref(struct rt6_info *rt, int flags)
{
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		dst_hold(&rt->dst);
	return &rt->dst;
}

void release_unless_noref(struct rt6_info *rt, int flags)
{
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		dst_release(&rt->dst);
}

/* Picks a source address for a rule that wants one from its prefix. No
 * addresses are configured on any device yet, so none can be chosen. */
int fib6_rule_saddr(struct net *, struct fib_rule *rule, int flags, struct flowi6 *, struct net_device *)
{
	struct fib6_rule *r = to_fib6(rule);

	// -EAGAIN gives up this rule's route: the rule matched on the promise of a source from its
	// prefix, and the flow still has none.
	if ((rule->flags & FIB_RULE_FIND_SADDR) && r->src.plen && !(flags & RT6_LOOKUP_F_HAS_SADDR))
		return -EAGAIN;
	return 0;
}

u32 fib6_rule_table(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	// An l3mdev rule names no table itself; the number comes with each lookup.
	return rule->l3mdev ? arg->table : rule->table;
}

/* The action of FIB-only lookups. */
int fib6_rule_action_alt(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	struct fib6_result *res = (struct fib6_result *)arg->result;
	struct flowi6 *flp6 = &flp->u.ip6;
	struct net *net = rule->fr_net;

	const int action_err = fib_rule_action_error(rule);
	if (action_err)
		return action_err;

	struct fib6_table *table = fib6_get_table(net, fib6_rule_table(rule, arg));
	if (!table)
		return -EAGAIN;
	// On this path lookup_data points to the interface index that fib6_lookup put there; on the
	// route-cache path the same field holds the packet.
	const int oif = *(const int *)arg->lookup_data;
	int err = fib6_table_lookup(net, table, oif, flp6, res, flags);
	if (err)
		return err;
	// The null entry means the table has no route, so the next rule gets its turn.
	if (res->f6i == net->ipv6.fib6_null_entry)
		return -EAGAIN;
	return fib6_rule_saddr(net, rule, flags, flp6, res->nh ? res->nh->nh_common.nhc_dev : nullptr);
}

/* The action of route-cache lookups. */
int __fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	struct flowi6 *flp6 = &flp->u.ip6;
	struct net *net = rule->fr_net;
	auto lookup = (pol_lookup_t)arg->lookup_ptr;
	struct rt6_info *rt = nullptr;
	int err = fib_rule_action_error(rule);
	if (err) {
		/* The special entry that answers the action's error. */
		rt = err == -ENETUNREACH ? net->ipv6.ip6_null_entry
		     : err == -EACCES    ? net->ipv6.ip6_prohibit_entry
					 : net->ipv6.ip6_blk_hole_entry;
		// Skips the table but keeps err, so the caller gets both the special entry and the error.
		goto discard_pkt;
	}

	{
		struct fib6_table *table = fib6_get_table(net, fib6_rule_table(rule, arg));
		if (!table) {
			err = -EAGAIN;
			goto out;
		}
		rt = lookup(net, table, flp6, (const struct sk_buff *)arg->lookup_data, flags);
		if (rt != net->ipv6.ip6_null_entry) {
			struct net_device *dev = rt->dst.dev;
			// A route is refused if it has no device, if IPv6 is not set up on the device, or if
			// the rule's source cannot be met. The order matters, as ip6_ptr is read through dev.
			if (!dev || !rcu_access_pointer(dev->ip6_ptr) || fib6_rule_saddr(net, rule, flags, flp6, dev))
				goto again;
			err = rt->dst.error;
			// A route's own error is an answer too: a route with -EACCES ends the search and is
			// returned, while -EAGAIN falls through to the next rule.
			if (err != -EAGAIN)
				goto out;
		}
	again:
		// The lookup's reference, taken on the null entry as well, must go before the pointer is
		// forgotten.
		release_unless_noref(rt, flags);
		err = -EAGAIN;
		rt = nullptr;
		goto out;
	}

discard_pkt:
	// The special entries are shared by the namespace, so they are held like a looked-up route and
	// the caller can release either in the same way.
	if (rt)
		hold_unless_noref(rt, flags);
out:
	((struct fib6_result *)arg->result)->rt6 = rt;
	return err;
}

int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	// The function pointer doubles as a tag for the layout of arg, so fib6_lookup must store
	// exactly fib6_table_lookup here.
	if (arg->lookup_ptr == (void *)fib6_table_lookup)
		return fib6_rule_action_alt(rule, flp, flags, arg);
	return __fib6_rule_action(rule, flp, flags, arg);
}

// True drops the route and lets the engine try later rules. With a threshold of 0, a default route
// (length 0) is passed over, while a /64 survives the length test. A group of -1 turns the device
// test off.
bool fib6_rule_suppress(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg)
{
	struct fib6_result *res = (struct fib6_result *)arg->result;
	struct rt6_info *rt = res->rt6;

	/* Only a route-cache result can be passed over. */
	if (!rt)
		return false;
	struct net_device *dev = rt->dst.dev;
	/* Prefixes no longer than the threshold, and routes through a
	 * device of the named group, are passed over. */
	if (rt->rt6i_dst.plen <= rule->suppress_prefixlen ||
	    (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)) {
		release_unless_noref(rt, flags);
		res->rt6 = nullptr;
		return true;
	}
	return false;
}

// Returns 1 on a match. A selector left at zero or unset is not tested, so a rule without
// selectors matches all flows.
int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
	struct fib6_rule *r = to_fib6(rule);
	struct flowi6 *fl6 = &fl->u.ip6;

	if (r->dst.plen && !ipv6_prefix_equal((const struct in6_addr *)fl6->daddr, &r->dst.addr, (unsigned int)r->dst.plen))
		return 0;
	/* Without a source address the check waits for the action, which
	 * picks one. */
	if (r->src.plen) {
		if (flags & RT6_LOOKUP_F_HAS_SADDR) {
			if (!ipv6_prefix_equal((const struct in6_addr *)fl6->saddr, &r->src.addr, (unsigned int)r->src.plen))
				return 0;
		} else if (!(r->common.flags & FIB_RULE_FIND_SADDR)) {
			// This rule will not have a source chosen for it, so a flow without one cannot satisfy
			// its prefix.
			return 0;
		}
	}
	// The traffic class sits in bits 20 to 27 of the host-order label. For 0x0ba12345 the shift
	// gives 0xba and the mask drops the ECN bits, leaving 0xb8, which equals a rule's dscp of
	// 0xb8.
	if (r->dscp && r->dscp != ((ntohl(fl6->flowlabel) >> 20) & 0xfc))
		return 0;
	if (rule->ip_proto && rule->ip_proto != fl6->flowi6_proto)
		return 0;
	if (fib_rule_port_range_set(&rule->sport_range) && !fib_rule_port_inrange(&rule->sport_range, fl6->fl6_sport))
		return 0;
	if (fib_rule_port_range_set(&rule->dport_range) && !fib_rule_port_inrange(&rule->dport_range, fl6->fl6_dport))
		return 0;
	return 1;
}

int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
			struct netlink_ext_ack *extack)
{
	struct fib6_rule *rule6 = to_fib6(rule);
	struct net *net = sock_net(skb->sk);

	if (frh->tos & 0x03) {
		NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	rule6->dscp = frh->tos & 0xfc;
	if (tb[FRA_DSCP]) {
		if (rule6->dscp) {
			NL_SET_ERR_MSG(extack, "Cannot specify both TOS and DSCP");
			return -EINVAL;
		}
		// The attribute holds the bare six-bit value: 46 (0x2e) is stored as 0xb8, the same form
		// as a TOS byte.
		rule6->dscp = (u8)((nla_get_u8(tb[FRA_DSCP]) & 0x3f) << 2);
		rule6->dscp_full = 1;
	}

	if (rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
		if (rule->table == RT_TABLE_UNSPEC) {
			NL_SET_ERR_MSG(extack, "Invalid table");
			return -EINVAL;
		}
		// The table is created with the rule, because the actions merely look it up and skip the
		// rule if it is absent.
		if (!fib6_new_table(net, rule->table))
			return -ENOBUFS;
	}

	// A nonzero length requires the matching address attribute in tb.
	if (frh->src_len)
		rule6->src.addr = nla_get_addr6(tb[FRA_SRC]);
	if (frh->dst_len)
		rule6->dst.addr = nla_get_addr6(tb[FRA_DST]);
	rule6->src.plen = frh->src_len;
	rule6->dst.plen = frh->dst_len;

	// Counted after the last failure return, so a rejected rule leaves no trace here;
	// fib6_rule_delete takes the count back.
	if (fib_rule_requires_fldissect(rule))
		net->ipv6.fib6_rules_require_fldissect++;
	// Deleting the rule does not reset this, so the namespace stays with the rule engine from now
	// on.
	net->ipv6.fib6_has_custom_rules = true;
	return 0;
}

int fib6_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;

	if (net->ipv6.fib6_rules_require_fldissect && fib_rule_requires_fldissect(rule))
		net->ipv6.fib6_rules_require_fldissect--;
	return 0;
}

// Returns 1 if the rule fits the request. What the request leaves at zero or omits is not
// compared.
int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *rule6 = to_fib6(rule);

	if (frh->src_len && rule6->src.plen != frh->src_len)
		return 0;
	if (frh->dst_len && rule6->dst.plen != frh->dst_len)
		return 0;
	// How the value was given counts as well: a request with TOS 0xb8 does not find a rule made
	// with DSCP 46, nor the reverse.
	if (frh->tos && (rule6->dscp_full || rule6->dscp != frh->tos))
		return 0;
	if (tb[FRA_DSCP]) {
		const u8 dscp = (u8)((nla_get_u8(tb[FRA_DSCP]) & 0x3f) << 2);
		if (!rule6->dscp_full || rule6->dscp != dscp)
			return 0;
	}
	if (frh->src_len) {
		const struct in6_addr a = nla_get_addr6(tb[FRA_SRC]);
		// All 16 bytes are compared, including bits beyond the prefix length.
		if (memcmp(&rule6->src.addr, &a, sizeof(a)))
			return 0;
	}
	if (frh->dst_len) {
		const struct in6_addr a = nla_get_addr6(tb[FRA_DST]);
		if (memcmp(&rule6->dst.addr, &a, sizeof(a)))
			return 0;
	}
	return 1;
}

int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib6_rule *rule6 = to_fib6(rule);

	frh->dst_len = (u8)rule6->dst.plen;
	frh->src_len = (u8)rule6->src.plen;
	// Reports the value in the form it was configured, so 0xb8 goes out as DSCP 46 or as TOS 0xb8,
	// and fib6_rule_compare accepts it back.
	if (rule6->dscp_full) {
		frh->tos = 0;
		if (nla_put_u8(skb, FRA_DSCP, (u8)(rule6->dscp >> 2)))
			return -ENOBUFS;
	} else {
		frh->tos = rule6->dscp;
	}
	if ((rule6->dst.plen && nla_put(skb, FRA_DST, 16, &rule6->dst.addr)) ||
	    (rule6->src.plen && nla_put(skb, FRA_SRC, 16, &rule6->src.addr)))
		return -ENOBUFS;
	return 0;
}

size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
	// Room for the attributes fib6_rule_fill may add; an attribute added there needs its size
	// here.
	return nla_total_size(16) /* dst */ + nla_total_size(16) /* src */ + nla_total_size(1); /* dscp */
}

void fib6_rule_flush_cache(struct fib_rules_ops *ops) { fib6_flush_trees(ops->fro_net); }

const struct fib_rules_ops fib6_rules_ops_template = {
	.family = AF_INET6,
	.list = {},
	.rule_size = sizeof(struct fib6_rule),
	.addr_size = sizeof(struct in6_addr),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.fib_rules_seq = 0,
	.action = fib6_rule_action,
	.suppress = fib6_rule_suppress,
	.match = fib6_rule_match,
	.configure = fib6_rule_configure,
	.delete_rule = fib6_rule_delete,
	.compare = fib6_rule_compare,
	.fill = fib6_rule_fill,
	.nlmsg_payload = fib6_rule_nlmsg_payload,
	.flush_cache = fib6_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV6_RULE,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

int fib6_rules_net_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);

	// Priority 0 puts the local table ahead of main at 0x7FFE (32766). The lookups without rules
	// use the same order, so the first custom rule does not by itself reorder these two.
	int err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT6_TABLE_MAIN);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	// Published once both default rules are in; fib6_rules_dump takes a null pointer to mean no
	// rules.
	net->ipv6.fib6_rules_ops = ops;
	net->ipv6.fib6_rules_require_fldissect = 0;
	return 0;
}

void fib6_rules_net_exit_batch(struct list_head *net_list)
{
	struct net *net;

	rtnl_lock();
	list_for_each_entry (net, net_list, exit_list) {
		fib_rules_unregister(net->ipv6.fib6_rules_ops);
		net->ipv6.fib6_rules_ops = nullptr;
		cond_resched();
	}
	rtnl_unlock();
}

struct pernet_operations fib6_rules_net_ops = {
	.init = fib6_rules_net_init,
	.exit_batch = fib6_rules_net_exit_batch,
};

} // namespace

extern "C" {

// True for a rule that does no more than look up the local or main table for all traffic.
bool fib6_rule_default(const struct fib_rule *rule)
{
	const struct fib6_rule *r = container_of(rule, const struct fib6_rule, common);

	if (r->dst.plen || r->src.plen || r->dscp)
		return false;
	if (rule->action != FR_ACT_TO_TBL || rule->l3mdev)
		return false;
	if (rule->table != RT6_TABLE_MAIN && rule->table != RT6_TABLE_LOCAL)
		return false;
	return fib_rule_matchall(rule);
}

int fib6_rules_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	/* Before the rules are started there are none to tell of. */
	if (!net->ipv6.fib6_rules_ops)
		return 0;
	return fib_rules_dump(net, nb, AF_INET6, extack);
}

unsigned int fib6_rules_seq_read(struct net *net) { return fib_rules_seq_read(net, AF_INET6); }

// Does not return null: a search that finds nothing yields the namespace's null entry. The result
// carries a reference unless flags ask for none.
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, const struct sk_buff *skb, int flags,
				   pol_lookup_t lookup)
{
	if (net->ipv6.fib6_has_custom_rules) {
		struct fib6_result res = {};
		struct fib_lookup_arg arg = {};
		arg.lookup_ptr = (void *)lookup;
		arg.lookup_data = skb;
		arg.result = &res;
		// The matched rule is not used after the lookup, so no reference to it is requested.
		arg.flags = FIB_LOOKUP_NOREF;

		l3mdev_update_flow(net, flowi6_to_flowi(fl6));
		// The return code can be ignored, since an error action leaves its special entry in
		// res.rt6.
		fib_rules_lookup(net->ipv6.fib6_rules_ops, flowi6_to_flowi(fl6), flags, &arg);
		if (res.rt6)
			return &res.rt6->dst;
	} else {
		const struct fib6_table *const tables[] = {net->ipv6.fib6_local_tbl, net->ipv6.fib6_main_tbl};
		for (const struct fib6_table *tb : tables) {
			struct rt6_info *rt = lookup(net, (struct fib6_table *)tb, fl6, skb, flags);
			// Routes with errors other than -EAGAIN are final, so a rejecting route in the local
			// table keeps main from being asked.
			if (rt != net->ipv6.ip6_null_entry && rt->dst.error != -EAGAIN)
				return &rt->dst;
			release_unless_noref(rt, flags);
		}
	}
	return hold_unless_noref(net->ipv6.ip6_null_entry, flags);
}

int fib6_lookup(struct net *net, int oif, struct flowi6 *fl6, struct fib6_result *res, int flags)
{
	if (net->ipv6.fib6_has_custom_rules) {
		struct fib_lookup_arg arg = {};
		arg.lookup_ptr = (void *)fib6_table_lookup;
		// The address of a parameter is enough, as the actions run before this function returns.
		arg.lookup_data = &oif;
		arg.result = res;
		/* No route-cache route for suppression to judge. */
		res->rt6 = nullptr;
		arg.flags = FIB_LOOKUP_NOREF;

		l3mdev_update_flow(net, flowi6_to_flowi(fl6));
		return fib_rules_lookup(net->ipv6.fib6_rules_ops, flowi6_to_flowi(fl6), flags, &arg);
	}
	int err = fib6_table_lookup(net, net->ipv6.fib6_local_tbl, oif, fl6, res, flags);
	// The second lookup overwrites res. If main has no route either, the result can be 0 with
	// res->f6i set to the null entry, so callers must check both.
	if (err || res->f6i == net->ipv6.fib6_null_entry)
		err = fib6_table_lookup(net, net->ipv6.fib6_main_tbl, oif, fl6, res, flags);
	return err;
}

int fib6_rules_init(void) { return register_pernet_subsys(&fib6_rules_net_ops); }

void fib6_rules_cleanup(void) { unregister_pernet_subsys(&fib6_rules_net_ops); }

} // extern "C"
