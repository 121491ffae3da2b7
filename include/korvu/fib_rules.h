/* Policy-routing rules: the family-independent rule record, the
 * operations each address family supplies, and the rule walk. */
#pragma once

#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/slab.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/fib_rules.h>

struct flowi;
struct module;
struct net;
struct netlink_callback;
struct netlink_ext_ack;
struct nlattr;
struct nlmsghdr;
struct notifier_block;
struct sk_buff;

struct fib_kuid_range {
	kuid_t start;
	kuid_t end;
};

/* A family that keeps more per rule than this must place the record at the start of its own
   structure, because fib_rule_put frees the address of the fib_rule itself. */
struct fib_rule {
	struct list_head list;
	int iifindex;
	int oifindex;
	u32 mark;
	u32 mark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u8 l3mdev;
	u8 proto;
	u8 ip_proto;
	u32 target;
	__be64 tun_id;
	struct fib_rule __rcu *ctarget;
	struct net *fr_net;
	/* Taken by fib_rule_get and dropped by fib_rule_put; the drop to zero queues the record for
	   freeing. */
	refcount_t refcnt;
	u32 pref;
	int suppress_ifgroup;
	int suppress_prefixlen;
	char iifname[IFNAMSIZ];
	char oifname[IFNAMSIZ];
	struct fib_kuid_range uid_range;
	struct fib_rule_port_range sport_range;
	struct fib_rule_port_range dport_range;
	struct rcu_head rcu;
};

/* The state of one lookup through a family's rules. */
struct fib_lookup_arg {
	void *lookup_ptr;
	const void *lookup_data;
	void *result;
	struct fib_rule *rule;
	/* The table a master device's selector chose. */
	u32 table;
	int flags;
/* Separate bits, so one flags word can carry both: 1 | 2 is 3. */
#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2
};

struct fib_rules_ops {
	int family;
	struct list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	unsigned int fib_rules_seq;

	int (*action)(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg);
	bool (*suppress)(struct fib_rule *rule, int flags, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *flp, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
			 struct netlink_ext_ack *extack);
	int (*delete_rule)(struct fib_rule *rule);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(struct fib_rules_ops *ops);

	int nlgroup;
	struct list_head rules_list;
	struct module *owner;
	struct net *fro_net;
	struct rcu_head rcu;
};

/* What FIB notifier consumers hear of one rule. */
struct fib_rule_notifier_info {
	/* Generic notifier calls pass a pointer to this member; being first, it shares its address
	   with the whole record, from which a consumer reaches the rule. */
	struct fib_notifier_info info;
	struct fib_rule *rule;
};

/* Zero at either end means no range was given, so 0-1024 counts as unset just as 0-0 does. */
static inline bool fib_rule_port_range_set(const struct fib_rule_port_range *range)
{
	return range->start != 0 && range->end != 0;
}

/* Both ends are inclusive and in host order, while the port arrives in network order and is
   converted here. With 80-80 only port 80 matches. An unset 0-0 range matches only port 0, so test
   fib_rule_port_range_set first if unset is to mean any port. */
static inline bool fib_rule_port_inrange(const struct fib_rule_port_range *a, __be16 port)
{
	return ntohs(port) >= a->start && ntohs(port) <= a->end;
}

/* True when the rule tests the IP protocol or a port, which have to be parsed from the packet
   first. A rule whose input interface is loopback gives false even with ports set: destination
   ports 80-80 on another interface give true, on loopback false. */
static inline bool fib_rule_requires_fldissect(struct fib_rule *rule)
{
	return rule->iifindex != LOOPBACK_IFINDEX &&
	       (rule->ip_proto || fib_rule_port_range_set(&rule->sport_range) ||
		fib_rule_port_range_set(&rule->dport_range));
}

/* What a matched rule's action answers a lookup: 0 to look in its
 * table, else the error the action stands for. */
static inline int fib_rule_action_error(const struct fib_rule *rule)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		return 0;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	/* An action without a case of its own gets the blackhole answer, so a caller must handle any
	   action that redirects the walk before asking here. */
	default:
		return -EINVAL;
	}
}

/* The caller must already hold a reference or otherwise know the count is above zero; a rule whose
   last reference is gone cannot be revived this way. */
static inline void fib_rule_get(struct fib_rule *rule) { refcount_inc(&rule->refcnt); }

static inline void fib_rule_put(struct fib_rule *rule)
{
	/* The memory outlives the last reference by a grace period, so a reader that found the rule
	   under rcu_read_lock can finish with it. */
	if (refcount_dec_and_test(&rule->refcnt))
		kfree_rcu(rule, rcu);
}

extern "C" {
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table);
bool fib_rule_matchall(const struct fib_rule *rule);
int fib_rules_dump(struct net *net, struct notifier_block *nb, int family, struct netlink_ext_ack *extack);
unsigned int fib_rules_seq_read(const struct net *net, int family);
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb);
int fib_rules_init(void);
}
