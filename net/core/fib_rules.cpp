/* Policy-routing rules, for any address family: the per-namespace
 * registry of families, the ordered rule list with its goto links, the
 * lookup walk, and the routing-netlink requests that add, delete and dump
 * rules.
 *
 * Rule lists change only under rtnl_mutex and are walked under RCU; a
 * rule is freed after a grace period once its last reference goes. A
 * namespace's family list changes under its rules_mod_lock. */
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/l3mdev.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

// The range of a rule without a uid condition, 0 to 4294967295. The upper end is the invalid uid,
// so uid_range_set() reports the range as not set, yet uid_range_match() accepts every uid with it
// and the lookup needs no special case.
static const struct fib_kuid_range fib_kuid_range_unset = {
	KUIDT_INIT(0),
	KUIDT_INIT(~0),
};

// A zeroed range would count as set, since it reads as uid 0 to uid 0. That is why both places
// that build a rule assign fib_kuid_range_unset explicitly.
static bool uid_range_set(const struct fib_kuid_range *range)
{
	return uid_valid(range->start) && uid_valid(range->end);
}

// Source and destination carry no limit here because the address length depends on the family;
// fib_nl2rule() checks them against addr_size. Names leave one byte of IFNAMSIZ for the
// terminating null.
static const struct nla_policy fib_rule_policy[FRA_MAX + 1] = {
	[FRA_UNSPEC] = {.strict_start_type = FRA_DSCP},
	[FRA_DST] = {},
	[FRA_SRC] = {},
	[FRA_IIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	[FRA_GOTO] = {.type = NLA_U32},
	[FRA_UNUSED2] = {},
	[FRA_PRIORITY] = {.type = NLA_U32},
	[FRA_UNUSED3] = {},
	[FRA_UNUSED4] = {},
	[FRA_UNUSED5] = {},
	[FRA_FWMARK] = {.type = NLA_U32},
	[FRA_FLOW] = {.type = NLA_U32},
	[FRA_TUN_ID] = {.type = NLA_U64},
	[FRA_SUPPRESS_IFGROUP] = {.type = NLA_U32},
	[FRA_SUPPRESS_PREFIXLEN] = {.type = NLA_U32},
	[FRA_TABLE] = {.type = NLA_U32},
	[FRA_FWMASK] = {.type = NLA_U32},
	[FRA_OIFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	[FRA_PAD] = {},
	[FRA_L3MDEV] = {.type = NLA_U8},
	[FRA_UID_RANGE] = {.len = sizeof(struct fib_rule_uid_range)},
	[FRA_PROTOCOL] = {.type = NLA_U8},
	[FRA_IP_PROTO] = {.type = NLA_U8},
	[FRA_SPORT_RANGE] = {.len = sizeof(struct fib_rule_port_range)},
	[FRA_DPORT_RANGE] = {.len = sizeof(struct fib_rule_port_range)},
	[FRA_DSCP] = {.type = NLA_U8},
};

extern "C" {

bool fib_rule_matchall(const struct fib_rule *rule)
{
	if (rule->iifindex || rule->oifindex || rule->mark || rule->tun_id || rule->flags)
		return false;
	// For both suppress fields -1 means not set, because 0 is a usable value.
	if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1)
		return false;
	if (!uid_eq(rule->uid_range.start, fib_kuid_range_unset.start) ||
	    !uid_eq(rule->uid_range.end, fib_kuid_range_unset.end))
		return false;
	if (fib_rule_port_range_set(&rule->sport_range))
		return false;
	if (fib_rule_port_range_set(&rule->dport_range))
		return false;
	return true;
}

// Appends without sorting, so callers must add their default rules in ascending pref.
// fib_nl_newrule() stops at the first higher pref and depends on that order.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table)
{
	// The family decides the size: its own rule type starts with struct fib_rule and continues
	// with its private fields, which begin as zero.
	auto *r = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL_ACCOUNT);

	if (!r)
		return -ENOMEM;
	// This reference belongs to the rule list and is dropped when the rule is unlinked.
	refcount_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->proto = RTPROT_KERNEL;
	r->fr_net = ops->fro_net;
	r->uid_range = fib_kuid_range_unset;
	r->suppress_prefixlen = -1;
	r->suppress_ifgroup = -1;
	/* The lock keeps out nobody: namespace set-up runs alone. */
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}

} // extern "C"

// Returns the family with its module pinned, or null. Each successful call must be paired with one
// rules_ops_put().
static struct fib_rules_ops *lookup_rules_ops(const struct net *net, int family)
{
	struct fib_rules_ops *ops;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (ops->family == family) {
			// A module on its way out is treated like an unknown family.
			if (!try_module_get(ops->owner))
				ops = nullptr;
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

static void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

static void flush_route_cache(struct fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

static int __fib_rules_register(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;
	struct fib_rules_ops *o;

	// Rules are allocated with rule_size bytes and used as struct fib_rule, so a smaller size
	// would lead to writes past the allocation.
	if (ops->rule_size < (int)sizeof(struct fib_rule))
		return -EINVAL;
	// These callbacks are called without a null check later on. The others, such as suppress,
	// delete_rule and flush_cache, are optional and tested at each use.
	if (!ops->match || !ops->configure || !ops->compare || !ops->fill || !ops->action)
		return -EINVAL;

	// Held over both the search and the insertion, so two registrations of one family cannot both
	// find it absent.
	Guard<spinlock_t, Plain> g(&net->rules_mod_lock);
	list_for_each_entry(o, &net->rules_ops, list) {
		if (ops->family == o->family)
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &net->rules_ops);
	return 0;
}

extern "C" {

// Registers a private copy of the template, so each namespace has its own rule list and counters.
// Failure comes back as an ERR_PTR value, not as null.
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = (struct fib_rules_ops *)kmemdup(tmpl, sizeof(*ops), GFP_KERNEL);
	if (!ops)
		return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&ops->rules_list);
	// Must be set before __fib_rules_register(), which takes the namespace from it.
	ops->fro_net = net;
	err = __fib_rules_register(ops);
	if (err) {
		kfree(ops);
		ops = (struct fib_rules_ops *)ERR_PTR(err);
	}
	return ops;
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;
	struct fib_rule *rule, *tmp;

	{
		// The family leaves the namespace list first, so no new lookup by family number can find
		// it while its rules are taken down.
		Guard<spinlock_t, Plain> g(&net->rules_mod_lock);
		list_del_rcu(&ops->list);
	}
	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		if (ops->delete_rule)
			ops->delete_rule(rule);
		// Drops the list's reference. A lookup result that still holds one keeps its rule alive
		// beyond this point.
		fib_rule_put(rule);
	}
	// A walker may still be on this entry or on the list head inside it.
	kfree_rcu(ops, rcu);
}

} // extern "C"

static int uid_range_match(struct flowi *fl, const struct fib_kuid_range *range)
{
	return uid_gte(fl->flowi_uid, range->start) && uid_lte(fl->flowi_uid, range->end);
}

// Tests the generic conditions from cheap comparisons to the family's callback; a field of zero
// means no condition. The first mismatch jumps to out with ret still 0, so inversion is applied in
// one place.
static int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags,
			  struct fib_lookup_arg *arg)
{
	int iifindex, oifindex, ret = 0;

	// Read once, since attach_rules() and detach_rules() may change it during the walk. An index
	// of -1, a named but absent device, is non-zero and so fails against a real interface index.
	iifindex = READ_ONCE(rule->iifindex);
	if (iifindex && iifindex != fl->flowi_iif)
		goto out;
	oifindex = READ_ONCE(rule->oifindex);
	if (oifindex && oifindex != fl->flowi_oif)
		goto out;
	// Only bits in the mask count. With mark 0x10 and mask 0xf0, flow mark 0x1f gives 0x0f & 0xf0
	// = 0 and passes; 0x2f gives 0x3f & 0xf0 = 0x30 and fails.
	if ((rule->mark ^ fl->flowi_mark) & rule->mark_mask)
		goto out;
	if (rule->tun_id && rule->tun_id != fl->flowi_tun_key.tun_id)
		goto out;
	if (rule->l3mdev && !l3mdev_fib_rule_match(rule->fr_net, fl, arg))
		goto out;
	if (!uid_range_match(fl, &rule->uid_range))
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	// Inversion covers the whole result: an inverted rule naming an interface also matches flows
	// from every other interface.
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

extern "C" {

// Walks the rules in order until one gives a final answer, which may be an error of its action. On
// success of the walk arg->rule names the deciding rule; -ESRCH means that none decided.
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
	struct fib_rule *rule;
	int err;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
jumped:
		if (!fib_rule_match(rule, ops, fl, flags, arg))
			continue;

		if (rule->action == FR_ACT_GOTO) {
			// The target can be cleared or moved by fib_nl_delrule() at the same moment, so it is
			// read once under RCU and then used from the local copy.
			struct fib_rule *target = rcu_dereference(rule->ctarget);

			// An unresolved goto acts as if the rule were not there.
			if (target == nullptr)
				continue;
			rule = target;
			// Enters the loop body without advancing, so the target's own conditions are tested
			// too. If they fail, the walk goes on from the target, not from the goto rule.
			goto jumped;
		} else if (rule->action == FR_ACT_NOP) {
			continue;
		} else {
			err = ops->action(rule, fl, flags, arg);
		}

		// The family may reject a route that was found, for example for a prefix length the rule
		// suppresses. The search then continues with the next rule.
		if (!err && ops->suppress && ops->suppress(rule, flags, arg))
			continue;

		// -EAGAIN is the one action result that means "try the next rule". Any other value, 0 or
		// an error, ends the lookup.
		if (err != -EAGAIN) {
			// With FIB_LOOKUP_NOREF no reference is taken, so the caller may use arg->rule only
			// within its own RCU read section. Otherwise the count must not be raised from zero,
			// as such a rule is already on its way to being freed.
			if ((arg->flags & FIB_LOOKUP_NOREF) || likely(refcount_inc_not_zero(&rule->refcnt))) {
				arg->rule = rule;
				goto out;
			}
			// The deciding rule was just deleted. The walk does not fall through to later rules
			// but reports -ESRCH.
			break;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}

} // extern "C"

// Puts the rule into the family's event form and sends it down the namespace's chain. The counter
// moves even if a consumer then refuses the event; that costs a racing registration one more
// replay at worst.
static int call_fib_rule_notifiers(struct net *net, enum fib_event_type event_type, struct fib_rule *rule,
				   struct fib_rules_ops *ops, struct netlink_ext_ack *extack)
{
	struct fib_rule_notifier_info info = {};

	info.info.family = ops->family;
	info.info.extack = extack;
	info.rule = rule;
	ASSERT_RTNL();
	/* Consumers compare the counter before and after a replay. */
	ops->fib_rules_seq++;
	return call_fib_notifiers(net, event_type, &info.info);
}

extern "C" {

// Replays one family's rules to a single consumer, in list order. The list is walked with the RCU
// variant and no read lock is taken here, so the caller must hold it, as fib_net_dump() does.
int fib_rules_dump(struct net *net, struct notifier_block *nb, int family, struct netlink_ext_ack *extack)
{
	struct fib_rules_ops *ops;
	struct fib_rule *rule;
	int err = 0;

	ops = lookup_rules_ops(net, family);
	if (!ops)
		return -EAFNOSUPPORT;
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		struct fib_rule_notifier_info info = {};

		info.info.family = ops->family;
		info.info.extack = extack;
		info.rule = rule;
		err = call_fib_notifier(nb, FIB_EVENT_RULE_ADD, &info.info);
		// The consumer's error stops the replay and is returned after the module pin is released.
		if (err)
			break;
	}
	rules_ops_put(ops);
	return err;
}

unsigned int fib_rules_seq_read(const struct net *net, int family)
{
	unsigned int fib_rules_seq;
	struct fib_rules_ops *ops;

	// The counter is a plain integer that changes under rtnl_mutex, so readers need the mutex for
	// a settled value.
	ASSERT_RTNL();
	ops = lookup_rules_ops(net, family);
	// An absent family counts as 0 and adds nothing to the sum.
	if (!ops)
		return 0;
	fib_rules_seq = ops->fib_rules_seq;
	rules_ops_put(ops);
	return fib_rules_seq;
}

} // extern "C"

// Finds the first rule that agrees with every field the request sets; fields left unset match
// anything. A request naming only table 100 therefore selects the first rule in list order with
// that table.
static struct fib_rule *rule_find(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb,
				  struct fib_rule *rule, bool user_priority)
{
	struct fib_rule *r;

	list_for_each_entry(r, &ops->rules_list, list) {
		if (rule->action && r->action != rule->action)
			continue;
		if (rule->table && r->table != rule->table)
			continue;
		// Without FRA_PRIORITY the pref in the request was derived by fib_nl2rule(), not asked
		// for, so it must not narrow the search.
		if (user_priority && r->pref != rule->pref)
			continue;
		// Comparing all IFNAMSIZ bytes works because names are copied into zeroed rules and the
		// rest of the buffer stays zero.
		if (rule->iifname[0] && memcmp(r->iifname, rule->iifname, IFNAMSIZ))
			continue;
		if (rule->oifname[0] && memcmp(r->oifname, rule->oifname, IFNAMSIZ))
			continue;
		if (rule->mark && r->mark != rule->mark)
			continue;
		if (rule->suppress_ifgroup != -1 && r->suppress_ifgroup != rule->suppress_ifgroup)
			continue;
		if (rule->suppress_prefixlen != -1 && r->suppress_prefixlen != rule->suppress_prefixlen)
			continue;
		if (rule->mark_mask && r->mark_mask != rule->mark_mask)
			continue;
		if (rule->tun_id && r->tun_id != rule->tun_id)
			continue;
		if (r->fr_net != rule->fr_net)
			continue;
		if (rule->l3mdev && r->l3mdev != rule->l3mdev)
			continue;
		if (uid_range_set(&rule->uid_range) &&
		    (!uid_eq(r->uid_range.start, rule->uid_range.start) ||
		     !uid_eq(r->uid_range.end, rule->uid_range.end)))
			continue;
		if (rule->ip_proto && r->ip_proto != rule->ip_proto)
			continue;
		if (rule->proto && r->proto != rule->proto)
			continue;
		if (fib_rule_port_range_set(&rule->sport_range) &&
		    memcmp(&r->sport_range, &rule->sport_range, sizeof(rule->sport_range)))
			continue;
		if (fib_rule_port_range_set(&rule->dport_range) &&
		    memcmp(&r->dport_range, &rule->dport_range, sizeof(rule->dport_range)))
			continue;
		// The family compares its own fields, such as addresses, from the raw header and
		// attributes.
		if (!ops->compare(r, frh, tb))
			continue;
		return r;
	}
	return nullptr;
}

/* Whether an equal rule exists: every field, set or not, and the
 * family's own. */
static int rule_exists(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb,
		       struct fib_rule *rule)
{
	struct fib_rule *r;

	// Unlike rule_find(), unset fields are compared as well: a rule without a mark does not equal
	// one with a mark.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref ||
		    memcmp(r->iifname, rule->iifname, IFNAMSIZ) || memcmp(r->oifname, rule->oifname, IFNAMSIZ) ||
		    r->mark != rule->mark || r->suppress_ifgroup != rule->suppress_ifgroup ||
		    r->suppress_prefixlen != rule->suppress_prefixlen || r->mark_mask != rule->mark_mask ||
		    r->tun_id != rule->tun_id || r->fr_net != rule->fr_net || r->l3mdev != rule->l3mdev ||
		    !uid_eq(r->uid_range.start, rule->uid_range.start) ||
		    !uid_eq(r->uid_range.end, rule->uid_range.end) || r->ip_proto != rule->ip_proto ||
		    r->proto != rule->proto ||
		    memcmp(&r->sport_range, &rule->sport_range, sizeof(rule->sport_range)) ||
		    memcmp(&r->dport_range, &rule->dport_range, sizeof(rule->dport_range)))
			continue;
		if (!ops->compare(r, frh, tb))
			continue;
		return 1;
	}
	return 0;
}

// Accepts ports 1 to 65534 with start not above end; a single port is given as start equal to end.
// So 1000-2000 and 80-80 pass, while 0-80, 90-80 and 1-65535 yield -EINVAL. The caller has already
// checked the attribute's size.
static int nla_get_port_range(struct nlattr *pattr, struct fib_rule_port_range *port_range)
{
	const struct fib_rule_port_range *pr = (const struct fib_rule_port_range *)nla_data(pattr);

	if (!pr->start || !pr->end || pr->end >= 65535 || pr->start > pr->end)
		return -EINVAL;
	port_range->start = pr->start;
	port_range->end = pr->end;
	return 0;
}

// The header field has one byte, so table numbers above 255 come in the attribute, which wins when
// present.
static u32 frh_get_table(struct fib_rule_hdr *frh, struct nlattr **nla)
{
	if (nla[FRA_TABLE])
		return nla_get_u32(nla[FRA_TABLE]);
	return frh->table;
}

// Builds an unlinked rule from a request, for adding as well as for use as a search pattern when
// deleting. On success the caller owns *rule; on failure nothing is left allocated and *rule is
// untouched.
static int fib_nl2rule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
		       struct fib_rules_ops *ops, struct nlattr *tb[], struct fib_rule **rule, bool *user_priority)
{
	struct net *net = sock_net(skb->sk);
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rule *nlrule = nullptr;
	int err = -EINVAL;

	if (frh->src_len) {
		// The prefix must fit the family's address and the attribute must be exactly one address.
		// For addr_size 4 that means a length of 1 to 32 and 4 bytes of data.
		if (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size) {
			NL_SET_ERR_MSG(extack, "Invalid source address");
			goto errout;
		}
	}
	if (frh->dst_len) {
		if (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size) {
			NL_SET_ERR_MSG(extack, "Invalid dst address");
			goto errout;
		}
	}

	nlrule = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL_ACCOUNT);
	if (!nlrule) {
		err = -ENOMEM;
		goto errout;
	}
	refcount_set(&nlrule->refcnt, 1);
	nlrule->fr_net = net;

	if (tb[FRA_PRIORITY]) {
		nlrule->pref = nla_get_u32(tb[FRA_PRIORITY]);
		*user_priority = true;
	} else {
		/* Just in front of the second rule: after the first, which
		 * is usually the local table's. */
		struct list_head *pos = ops->rules_list.next;

		nlrule->pref = 0;
		// Needs at least two rules. With prefs 0, 32766 and 32767 the new rule gets 32765, and the
		// next one after it 32764, so later rules come earlier. With fewer rules, or a second pref
		// of 0, the result is 0.
		if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
			struct fib_rule *second = list_entry(pos->next, struct fib_rule, list);

			if (second->pref)
				nlrule->pref = second->pref - 1;
		}
	}

	nlrule->proto = tb[FRA_PROTOCOL] ? nla_get_u8(tb[FRA_PROTOCOL]) : RTPROT_UNSPEC;

	if (tb[FRA_IIFNAME]) {
		struct net_device *dev;

		// Stands for a named device that does not exist yet. It must not stay 0, which would mean
		// any interface; attach_rules() fills in the index when such a device appears.
		nlrule->iifindex = -1;
		nla_strscpy(nlrule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, nlrule->iifname);
		if (dev)
			nlrule->iifindex = dev->ifindex;
	}
	if (tb[FRA_OIFNAME]) {
		struct net_device *dev;

		nlrule->oifindex = -1;
		nla_strscpy(nlrule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, nlrule->oifname);
		if (dev)
			nlrule->oifindex = dev->ifindex;
	}

	if (tb[FRA_FWMARK]) {
		nlrule->mark = nla_get_u32(tb[FRA_FWMARK]);
		// A mark without a mask is compared in full. A mark of 0 leaves the mask 0, which means no
		// mark condition.
		if (nlrule->mark)
			nlrule->mark_mask = 0xFFFFFFFF;
	}
	// Comes after the mark so that an explicit mask replaces the full one. A mask with mark 0 is a
	// real condition: the masked bits must be clear.
	if (tb[FRA_FWMASK])
		nlrule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
	if (tb[FRA_TUN_ID])
		memcpy(&nlrule->tun_id, nla_data(tb[FRA_TUN_ID]), sizeof(nlrule->tun_id));

	if (tb[FRA_L3MDEV]) {
		nlrule->l3mdev = nla_get_u8(tb[FRA_L3MDEV]);
		// The attribute works as a switch, and 1 is its only accepted value.
		if (nlrule->l3mdev != 1) {
			NL_SET_ERR_MSG(extack, "Invalid l3mdev attribute");
			goto errout_free;
		}
	}

	nlrule->action = frh->action;
	nlrule->flags = frh->flags;
	nlrule->table = frh_get_table(frh, tb);
	nlrule->suppress_prefixlen =
		tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
	nlrule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;

	if (tb[FRA_GOTO]) {
		if (nlrule->action != FR_ACT_GOTO) {
			NL_SET_ERR_MSG(extack, "Unexpected goto");
			goto errout_free;
		}
		// The target is a priority, not a rule. Which rule it leads to is settled in
		// fib_nl_newrule(), and no such rule need exist yet.
		nlrule->target = nla_get_u32(tb[FRA_GOTO]);
		/* A goto may only move forward: no loops. */
		if (nlrule->target <= nlrule->pref) {
			NL_SET_ERR_MSG(extack, "Backward goto not supported");
			goto errout_free;
		}
	} else if (nlrule->action == FR_ACT_GOTO) {
		NL_SET_ERR_MSG(extack, "Missing goto target for action goto");
		goto errout_free;
	}

	// With l3mdev the table comes from the flow's device, so a fixed table would contradict it.
	if (nlrule->l3mdev && nlrule->table) {
		NL_SET_ERR_MSG(extack, "l3mdev and table are mutually exclusive");
		goto errout_free;
	}

	if (tb[FRA_UID_RANGE]) {
		const struct fib_rule_uid_range *in = (const struct fib_rule_uid_range *)nla_data(tb[FRA_UID_RANGE]);

		// The uids are translated through the caller's user namespace, so that has to be the one
		// owning the network namespace.
		if (current_user_ns() != net->user_ns) {
			err = -EPERM;
			NL_SET_ERR_MSG(extack, "No permission to set uid");
			goto errout_free;
		}
		nlrule->uid_range.start = make_kuid(current_user_ns(), in->start);
		nlrule->uid_range.end = make_kuid(current_user_ns(), in->end);
		// A uid without a mapping becomes invalid and is caught here, before it could pass for the
		// unset range.
		if (!uid_range_set(&nlrule->uid_range) || !uid_lte(nlrule->uid_range.start, nlrule->uid_range.end)) {
			NL_SET_ERR_MSG(extack, "Invalid uid range");
			goto errout_free;
		}
	} else {
		nlrule->uid_range = fib_kuid_range_unset;
	}

	if (tb[FRA_IP_PROTO])
		nlrule->ip_proto = nla_get_u8(tb[FRA_IP_PROTO]);
	if (tb[FRA_SPORT_RANGE]) {
		// Overwrites err, also with 0 on success. Any failure exit added below has to set err
		// itself.
		err = nla_get_port_range(tb[FRA_SPORT_RANGE], &nlrule->sport_range);
		if (err) {
			NL_SET_ERR_MSG(extack, "Invalid sport range");
			goto errout_free;
		}
	}
	if (tb[FRA_DPORT_RANGE]) {
		err = nla_get_port_range(tb[FRA_DPORT_RANGE], &nlrule->dport_range);
		if (err) {
			NL_SET_ERR_MSG(extack, "Invalid dport range");
			goto errout_free;
		}
	}

	*rule = nlrule;
	return 0;

errout_free:
	// The rule was never linked or shared, so no grace period is needed.
	kfree(nlrule);
errout:
	return err;
}

static size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	/* The header and every generic attribute, at their largest. */
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + nla_total_size(IFNAMSIZ) +
			 nla_total_size(IFNAMSIZ) + nla_total_size(4) * 7 + nla_total_size(8) +
			 nla_total_size(1) * 3 + nla_total_size(sizeof(struct fib_rule_uid_range)) +
			 nla_total_size(sizeof(struct fib_rule_port_range)) * 2;

	// Families add the room for what their fill callback writes.
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

// Translates the uids into the current user namespace; an unmapped one is shown as the overflow
// uid rather than failing the message.
static int nla_put_uid_range(struct sk_buff *skb, const struct fib_kuid_range *range)
{
	struct fib_rule_uid_range out = {from_kuid_munged(current_user_ns(), range->start),
					 from_kuid_munged(current_user_ns(), range->end)};

	return nla_put(skb, FRA_UID_RANGE, sizeof(out), &out);
}

// Writes one rule as a netlink message, for dumps and change notices alike. The message is
// complete or absent: if anything does not fit it is cut off again and -EMSGSIZE returned, which a
// dump takes as the sign to continue in the next buffer.
static int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
			    struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh;
	struct fib_rule_hdr *frh;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*frh), flags);
	if (nlh == nullptr)
		return -EMSGSIZE;

	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	frh->family = (unsigned char)ops->family;
	// The header field holds only 0 to 255. Table 1000 is shown there as RT_TABLE_COMPAT, and
	// FRA_TABLE carries the full number.
	frh->table = rule->table < 256 ? (unsigned char)rule->table : (unsigned char)RT_TABLE_COMPAT;
	if (nla_put_u32(skb, FRA_TABLE, rule->table))
		goto nla_put_failure;
	if (nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
		goto nla_put_failure;
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	if (nla_put_u8(skb, FRA_PROTOCOL, rule->proto))
		goto nla_put_failure;
	// The pointer is only compared with null and not followed, so rcu_access_pointer() is enough.
	if (rule->action == FR_ACT_GOTO && rcu_access_pointer(rule->ctarget) == nullptr)
		frh->flags |= FIB_RULE_UNRESOLVED;

	if (rule->iifname[0]) {
		if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
			goto nla_put_failure;
		// The state flags are derived for the message only; rule->flags is not changed.
		if (READ_ONCE(rule->iifindex) == -1)
			frh->flags |= FIB_RULE_IIF_DETACHED;
	}
	if (rule->oifname[0]) {
		if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
			goto nla_put_failure;
		if (READ_ONCE(rule->oifindex) == -1)
			frh->flags |= FIB_RULE_OIF_DETACHED;
	}
	// Zero values are left out, so a reader must take a missing attribute as 0. The mask is sent
	// also when only the mark is set.
	if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
	    (rule->tun_id && nla_put_64bit(skb, FRA_TUN_ID, sizeof(rule->tun_id), &rule->tun_id, FRA_PAD)))
		goto nla_put_failure;
	if ((rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev)) ||
	    (uid_range_set(&rule->uid_range) && nla_put_uid_range(skb, &rule->uid_range)) ||
	    (fib_rule_port_range_set(&rule->sport_range) &&
	     nla_put(skb, FRA_SPORT_RANGE, sizeof(rule->sport_range), &rule->sport_range)) ||
	    (fib_rule_port_range_set(&rule->dport_range) &&
	     nla_put(skb, FRA_DPORT_RANGE, sizeof(rule->dport_range), &rule->dport_range)) ||
	    (rule->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, rule->ip_proto)))
		goto nla_put_failure;
	if (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
		goto nla_put_failure;
	// Called last among the attributes with the header still open, so the family can set its own
	// header fields too.
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells the family's netlink group of a change that has already been made. Failure therefore does
// not reach the caller; listeners get a socket error instead, from which they can tell that they
// missed something.
static void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh,
			       u32 pid)
{
	struct net *net = ops->fro_net;
	struct sk_buff *skb;
	int err = -ENOMEM;

	skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	if (skb == nullptr)
		goto errout;
	err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
	if (err < 0) {
		/* The size estimate was wrong. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, ops->nlgroup, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, ops->nlgroup, err);
}

/* Looks up the family and parses the request; the family is returned
 * with its module pinned. */
static int fib_nl_parse(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
			struct fib_rules_ops **opsp, struct nlattr **tb)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh;
	struct fib_rules_ops *ops;
	int err;

	// The header must be known to be present before its family field is read.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh))) {
		NL_SET_ERR_MSG(extack, "Invalid msg length");
		return -EINVAL;
	}
	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	ops = lookup_rules_ops(net, frh->family);
	if (!ops) {
		NL_SET_ERR_MSG(extack, "Rule family not supported");
		return -EAFNOSUPPORT;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(*frh), tb, FRA_MAX, fib_rule_policy, extack);
	/* The ranges are of one exact size; a DSCP has six bits. */
	if (!err && ((tb[FRA_UID_RANGE] && nla_len(tb[FRA_UID_RANGE]) != sizeof(struct fib_rule_uid_range)) ||
		     (tb[FRA_SPORT_RANGE] && nla_len(tb[FRA_SPORT_RANGE]) != sizeof(struct fib_rule_port_range)) ||
		     (tb[FRA_DPORT_RANGE] && nla_len(tb[FRA_DPORT_RANGE]) != sizeof(struct fib_rule_port_range)) ||
		     (tb[FRA_DSCP] && nla_get_u8(tb[FRA_DSCP]) > 63)))
		err = -EINVAL;
	if (err < 0) {
		NL_SET_ERR_MSG(extack, "Error parsing msg");
		// On failure the pin is released here, so callers return directly when parsing fails and
		// release it themselves on every later path.
		rules_ops_put(ops);
		return err;
	}
	*opsp = ops;
	return 0;
}

extern "C" {

// Adds a rule in a fixed order: everything that can fail comes first, then goto links, insertion
// and counters. Runs under rtnl_mutex, so the list cannot change between the steps.
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops = nullptr;
	struct fib_rule *rule = nullptr, *r, *last = nullptr;
	struct nlattr *tb[FRA_MAX + 1];
	bool user_priority = false;
	struct fib_rule_hdr *frh;
	int err, unresolved = 0;

	err = fib_nl_parse(skb, nlh, extack, &ops, tb);
	if (err)
		return err;
	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);

	err = fib_nl2rule(skb, nlh, extack, ops, tb, &rule, &user_priority);
	if (err)
		goto errout;

	// Duplicates are refused only on request; without NLM_F_EXCL an equal rule is added beside the
	// first.
	if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
		err = -EEXIST;
		goto errout_free;
	}

	// The family reads its own attributes into the rule and may refuse it.
	err = ops->configure(rule, skb, frh, tb, extack);
	if (err < 0)
		goto errout_free;

	// Consumers are asked before the rule is linked, so a refusal needs nothing more than freeing
	// it.
	err = call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
	if (err < 0)
		goto errout_free;

	if (rule->action == FR_ACT_GOTO) {
		list_for_each_entry(r, &ops->rules_list, list) {
			// The list is sorted and ties keep their order, so this picks the first rule of the
			// target priority. The new rule is not linked yet and cannot find itself.
			if (r->pref == rule->target) {
				RCU_INIT_POINTER(rule->ctarget, r);
				break;
			}
		}
		if (!rcu_access_pointer(rule->ctarget))
			unresolved = 1;
	}

	list_for_each_entry(r, &ops->rules_list, list) {
		// A new rule goes behind those of equal pref. With 0, 100, 100, 200 a further 100 lands
		// just before 200. If no rule has a lower or equal pref, last stays null and it becomes
		// the head.
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	if (ops->unresolved_rules) {
		/* Goto rules waiting for this priority now reach it. */
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && rtnl_dereference(r->ctarget) == nullptr) {
				// Publishes the rule to lookups that may be reading this goto right now; the rule
				// is already fully set up and linked.
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}

	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	// Counted only after the loop above, which may decrement the counter for older gotos and stops
	// when it reaches 0.
	if (unresolved)
		ops->unresolved_rules++;
	/* Until IP tunnels: no tunnel fills flow tunnel ids, so a rule
	 * naming one has nothing to switch on. */

	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	// Cached routes may have been chosen without the new rule.
	flush_route_cache(ops);
	rules_ops_put(ops);
	return 0;

errout_free:
	kfree(rule);
errout:
	rules_ops_put(ops);
	return err;
}

// Deletes the first rule that fits the request. nlrule is only the search pattern and is freed on
// every path after it was built; the rule found is the one unlinked and released.
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops = nullptr;
	struct fib_rule *rule = nullptr, *r, *nlrule = nullptr;
	struct nlattr *tb[FRA_MAX + 1];
	bool user_priority = false;
	struct fib_rule_hdr *frh;
	int err;

	err = fib_nl_parse(skb, nlh, extack, &ops, tb);
	if (err)
		return err;
	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);

	err = fib_nl2rule(skb, nlh, extack, ops, tb, &nlrule, &user_priority);
	if (err)
		goto errout;

	rule = rule_find(ops, frh, tb, nlrule, user_priority);
	if (!rule) {
		err = -ENOENT;
		goto errout_free;
	}
	// Rules marked permanent cannot be removed by request.
	if (rule->flags & FIB_RULE_PERMANENT) {
		err = -EPERM;
		goto errout_free;
	}
	// The family may still refuse here, which is why it is asked before anything is unlinked.
	if (ops->delete_rule) {
		err = ops->delete_rule(rule);
		if (err)
			goto errout_free;
	}

	// The rule's own next pointer stays intact, so readers standing on it can go on, and
	// list_next_entry() below still finds its successor.
	list_del_rcu(&rule->list);

	if (rule->action == FR_ACT_GOTO) {
		ops->nr_goto_rules--;
		// Keeps unresolved_rules equal to the number of linked gotos without a target;
		// fib_nl_newrule() skips its search when it is 0.
		if (rtnl_dereference(rule->ctarget) == nullptr)
			ops->unresolved_rules--;
	}

	/* Gotos aimed at the rule move on to the next rule of the same
	 * priority, or wait for one. */
	if (ops->nr_goto_rules > 0) {
		struct fib_rule *n = list_next_entry(rule, list);

		// After the last rule, next is the list head and n no real rule, so that test must come
		// before n->pref is read. With rules A and B both at 100, deleting A moves its gotos to B;
		// deleting B then leaves them unresolved.
		if (&n->list == &ops->rules_list || n->pref != rule->pref)
			n = nullptr;
		list_for_each_entry(r, &ops->rules_list, list) {
			// Gotos with no target are passed over too, so none is counted as unresolved twice.
			if (rtnl_dereference(r->ctarget) != rule)
				continue;
			rcu_assign_pointer(r->ctarget, n);
			if (!n)
				ops->unresolved_rules++;
		}
	}

	// The rule is already unlinked, so a consumer's error could not stop the deletion and is not
	// looked at.
	call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
	notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	// Drops the list's reference, so it must follow the notices, which still read the rule. Memory
	// is freed after a grace period, once lookups have let go as well.
	fib_rule_put(rule);
	flush_route_cache(ops);
	rules_ops_put(ops);
	kfree(nlrule);
	return 0;

errout_free:
	kfree(nlrule);
errout:
	rules_ops_put(ops);
	return err;
}

} // extern "C"

// Writes one family's rules, resuming at cb->args[1]. Takes over the caller's module pin and
// releases it on every path.
static int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	int idx = 0;
	struct fib_rule *rule;
	int err = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		if (idx < cb->args[1])
			goto skip;
		err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
				       NLM_F_MULTI, ops);
		// The break skips idx++, so the rule that did not fit is the first of the next call. If
		// rules 0 to 4 were written, args[1] becomes 5.
		if (err)
			break;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	rules_ops_put(ops);
	return err;
}

// Used when the socket asked for strict checking. No filter is supported, so a non-zero field or
// attribute is refused rather than silently ignored.
static int fib_valid_dumprule_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct fib_rule_hdr *frh;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh))) {
		NL_SET_ERR_MSG(extack, "Invalid header for fib rule dump request");
		return -EINVAL;
	}
	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
	    frh->flags) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for fib rule dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(*frh))) {
		NL_SET_ERR_MSG(extack, "Invalid data after header in fib rule dump request");
		return -EINVAL;
	}
	return 0;
}

extern "C" {

// Called again by netlink until it adds no data. args[0] is the index of the family to continue
// with and args[1] the rule index inside it.
int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops;
	int idx = 0, family;

	if (cb->strict_check) {
		int err = fib_valid_dumprule_req(nlh, cb->extack);

		if (err < 0)
			return err;
	}

	// Reads only the leading family byte, which both header types share, so non-strict callers may
	// send the shorter struct rtgenmsg. An empty request means all families.
	family = nlmsg_len(nlh) > 0 ? ((const struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family : AF_UNSPEC;
	if (family != AF_UNSPEC) {
		/* Protocol-specific dump request. */
		ops = lookup_rules_ops(net, family);
		if (ops == nullptr)
			return -EAFNOSUPPORT;
		dump_rules(skb, cb, ops);
		// A full buffer is no error here: the length tells netlink that data was written, and the
		// saved index carries on from there. When all rules are skipped the length is 0 and the
		// dump ends.
		return (int)skb->len;
	}

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		// Skipped families are counted as well, so the index keeps meaning a position in the list.
		if (idx < cb->args[0] || !try_module_get(ops->owner))
			goto skip;
		if (dump_rules(skb, cb, ops) < 0)
			break;
		// The next family starts at its first rule. After a break the value stays, so that the
		// unfinished family is resumed in the middle.
		cb->args[1] = 0;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

} // extern "C"

// Gives a device's index to the rules that name it and wait for it. Only -1 is replaced, so a rule
// without an interface condition is left alone.
static void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
			WRITE_ONCE(rule->iifindex, dev->ifindex);
		if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
			WRITE_ONCE(rule->oifindex, dev->ifindex);
	}
}

// Puts rules bound to the device back to waiting. The name stays in the rule, so a device of that
// name can be attached again later.
static void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == dev->ifindex)
			WRITE_ONCE(rule->iifindex, -1);
		if (rule->oifindex == dev->ifindex)
			WRITE_ONCE(rule->oifindex, -1);
	}
}

static int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct net *net = dev_net(dev);
	struct fib_rules_ops *ops;

	// The mutex keeps the rules in place during these plain walks; lookups run beside them, hence
	// the WRITE_ONCE() calls.
	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_CHANGENAME:
		list_for_each_entry(ops, &net->rules_ops, list) {
			// Detaching goes by index and attaching by the new name. When eth0 becomes lan0, rules
			// naming eth0 fall back to -1 and those naming lan0 take the index; the reverse order
			// would undo the new links.
			detach_rules(&ops->rules_list, dev);
			attach_rules(&ops->rules_list, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			detach_rules(&ops->rules_list, dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_rules_notifier = {.notifier_call = fib_rules_event};

static int fib_rules_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->rules_ops);
	spin_lock_init(&net->rules_mod_lock);
	return 0;
}

// Families must unregister before this exit runs, since the list head lies in the namespace being
// torn down.
static void fib_rules_net_exit(struct net *net) { WARN_ON_ONCE(!list_empty(&net->rules_ops)); }

static struct pernet_operations fib_rules_net_ops = {
	.init = fib_rules_net_init,
	.exit = fib_rules_net_exit,
};

extern "C" {

// Sets up the three requests, the namespace state and the device notifier; a failure undoes what
// was done before it, in part by falling through the labels.
int fib_rules_init(void)
{
	int err;

	rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
	// Dumps run without rtnl_mutex, so dump_rules() and fib_nl_dumprule() depend on RCU and module
	// pins alone. Adding and deleting are registered without that flag and keep the mutex.
	rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, RTNL_FLAG_DUMP_UNLOCKED);

	// Comes before the device notifier, whose handler walks the rules_ops list that this sets up
	// in each namespace.
	err = register_pernet_subsys(&fib_rules_net_ops);
	if (err < 0)
		goto fail;
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_unregister;
	return 0;

fail_unregister:
	unregister_pernet_subsys(&fib_rules_net_ops);
fail:
	rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
	rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
	rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
	return err;
}

} // extern "C"

subsys_initcall(fib_rules_init);
