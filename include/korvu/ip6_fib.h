/* The IPv6 routing tables: per namespace, a hash of tables; each table a
 * binary radix tree keyed on destination prefixes, whose nodes hold the
 * metric-ordered chains of route entries. A node whose routes also name
 * a source prefix owns a second tree of the same kind keyed on source
 * prefixes (its subtree).
 *
 * Writers hold the table's tb6_lock with bottom halves disabled; readers
 * walk under RCU, so every pointer they follow is published with release
 * semantics and nodes and entries are freed after a grace period. */
#pragma once

#include <korvu/ip_fib.h>
#include <korvu/ip6_fib_nh.h>
#include <korvu/dst.h>
#include <korvu/fib_notifier.h>
#include <korvu/inetpeer.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>

struct net;
struct nexthop;
struct netlink_ext_ack;
struct inet6_dev;
struct fib6_node;
struct fib6_table;
struct flowi6;
struct sk_buff;

/* An IPv6 route entry. */
struct fib6_info {
	struct fib6_table *fib6_table;
	struct fib6_info __rcu *fib6_next;
	struct fib6_node __rcu *fib6_node;
	/* An entry with its own next hop rings its multipath siblings; one
	 * naming a next-hop object sits on that object's user list. */
	union {
		struct list_head fib6_siblings;
		struct list_head nh_list;
	};
	unsigned int fib6_nsiblings;
	refcount_t fib6_ref;
	unsigned long expires;
	struct hlist_node gc_link;
	/* dst_default_metrics until the first metric is set. */
	struct dst_metrics *fib6_metrics;
	struct rt6key fib6_dst;
	u32 fib6_flags;
	struct rt6key fib6_src;
	struct rt6key fib6_prefsrc;
	u32 fib6_metric;
	u8 fib6_protocol;
	u8 fib6_type;
	u8 offload;
	u8 trap;
	u8 offload_failed;
	u8 should_flush : 1, dst_nocount : 1, dst_nopolicy : 1, fib6_destroying : 1, unused : 4;
	struct rcu_head rcu;
	struct nexthop *nh;
	/* One embedded next hop when nh is NULL. */
	struct fib6_nh fib6_nh[];
};

/* A cached route made from an entry. */
struct rt6_info {
	struct dst_entry dst;
	/* Holds a reference; only ever changes from an entry to NULL. */
	struct fib6_info __rcu *from;
	int sernum;
	struct rt6key rt6i_dst;
	struct rt6key rt6i_src;
	struct in6_addr rt6i_gateway;
	struct inet6_dev *rt6i_idev;
	u32 rt6i_flags;
	unsigned short rt6i_nfheader_len;
};

/* A table lookup's outcome: the entry, the next hop chosen in it, and
 * the flags and type it answers with. */
struct fib6_result {
	struct fib6_nh *nh;
	struct fib6_info *f6i;
	u32 fib6_flags;
	u8 fib6_type;
	struct rt6_info *rt6;
};

/* The age limit of one collection and what it left pending. */
struct fib6_gc_args {
	int timeout;
	int more;
};

/* Arguments of the per-route callbacks of device and address events. */
struct arg_netdev_event {
	const struct net_device *dev;
	union {
		unsigned char nh_flags;
		unsigned long event;
	};
};

struct arg_dev_net_ip {
	struct net *net;
	struct in6_addr *addr;
};

struct rt6_mtu_change_arg {
	struct net_device *dev;
	unsigned int mtu;
	struct fib6_info *f6i;
};

/* The per-table step a rule lookup runs. */
typedef struct rt6_info *(*pol_lookup_t)(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
					 const struct sk_buff *skb, int flags);

/* fn_flags. */
#define FN_TABLE_ROOT 0x0001
#define FN_TREE_ROOT 0x0002
#define FN_HAS_ROUTES 0x0004

/* One tree node. A node without FN_HAS_ROUTES still has a leaf: a
 * counted reference to an entry below it, so a key can be read at every
 * node. The key is the leaf's fib6_dst in main trees, fib6_src in
 * subtrees. */
struct fib6_node {
	struct fib6_node __rcu *parent;
	struct fib6_node __rcu *left;
	struct fib6_node __rcu *right;
	struct fib6_node __rcu *subtree;
	struct fib6_info __rcu *leaf;
	u16 fn_bit;
	u16 fn_flags;
	int fn_sernum;
	struct fib6_info __rcu *rr_ptr;
	struct rcu_head rcu;
};

#define RT6_TABLE_HAS_DFLT_ROUTER 0x1

/* One routing table. */
struct fib6_table {
	struct hlist_node tb6_hlist;
	u32 tb6_id;
	/* Serialises every change of this table's trees. */
	spinlock_t tb6_lock;
	struct fib6_node tb6_root;
	struct inet_peer_base tb6_peers;
	unsigned int flags;
	unsigned int fib_seq;
	/* Entries with an expiry or live exceptions. */
	struct hlist_head tb6_gc_hlist;
};

/* The namespace's FIB counters, under the table locks (fib_rt_alloc
 * excepted). */
struct rt6_statistics {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
	atomic_t fib_rt_alloc;
};

#define FIB6_TABLE_HASHSZ 256
#define RT6_TABLE_MAIN 254
#define RT6_TABLE_LOCAL 255

/* An IPv6 route request, from netlink or an ioctl. */
struct fib6_config {
	u32 fc_table;
	u32 fc_metric;
	int fc_dst_len;
	int fc_src_len;
	int fc_ifindex;
	u32 fc_flags;
	u32 fc_protocol;
	u16 fc_type;
	u16 fc_delete_all_nh;
	u16 fc_ignore_dev_down;
	u16 __unused;
	u32 fc_nh_id;
	struct in6_addr fc_dst;
	struct in6_addr fc_src;
	struct in6_addr fc_prefsrc;
	struct in6_addr fc_gateway;
	unsigned long fc_expires;
	struct nlattr *fc_mx;
	int fc_mx_len;
	int fc_mp_len;
	struct nlattr *fc_mp;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
	bool fc_is_fdb;
};

/* Where a walk stands at its current node: S visits the subtree, L and
 * R the children, C the node's entries, U goes up. */
enum fib6_walk_state {
	FWS_S,
	FWS_L,
	FWS_R,
	FWS_C,
	FWS_U,
};

/* A resumable post-order walk of one table's tree. While registered on
 * the namespace's fib6_walkers, deletions move it off what they free. */
struct fib6_walker {
	struct list_head lh;
	struct fib6_node *root;
	struct fib6_node *node;
	struct fib6_info *leaf;
	enum fib6_walk_state state;
	/* Route-bearing nodes still to pass over (dump resumption). */
	unsigned int skip;
	/* Nodes func finished with 0. */
	unsigned int count;
	unsigned int skip_in_node;
	/* 0 moves on; anything else suspends the walk and is returned. */
	int (*func)(struct fib6_walker *w);
	void *args;
};

/* Lookup strictness. */
#define RT6_LOOKUP_F_IFACE 0x00000001
#define RT6_LOOKUP_F_REACHABLE 0x00000002
#define RT6_LOOKUP_F_HAS_SADDR 0x00000004
#define RT6_LOOKUP_F_SRCPREF_TMP 0x00000008
#define RT6_LOOKUP_F_SRCPREF_PUBLIC 0x00000010
#define RT6_LOOKUP_F_SRCPREF_COA 0x00000020
#define RT6_LOOKUP_F_IGNORE_LINKSTATE 0x00000040
#define RT6_LOOKUP_F_DST_NOREF 0x00000080

/* What a cleaner's callback answers for one entry. */
#define FIB6_CLEAN_KEEP 0
#define FIB6_CLEAN_DELETE (-1)
#define FIB6_CLEAN_SKIP_SIBLINGS (-2)
/* A cleaner that stamps no serial number. */
#define FIB6_NO_SERNUM_CHANGE 0

struct flowi6;
struct sk_buff;
struct seq_file;
struct seq_operations;
struct notifier_block;
struct fib_rule;

/* What FIB listeners hear of one IPv6 entry. */
struct fib6_entry_notifier_info {
	struct fib_notifier_info info;
	struct fib6_info *rt;
	unsigned int nsiblings;
};

extern "C" {
struct fib6_table *fib6_new_table(struct net *net, u32 id);
struct fib6_table *fib6_get_table(struct net *net, u32 id);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len, bool exact_match);
struct fib6_node *fib6_node_lookup(struct fib6_node *root, const struct in6_addr *daddr,
				   const struct in6_addr *saddr);
void fib6_update_sernum(struct net *net, struct fib6_info *f6i);
void fib6_update_sernum_upto_root(struct net *net, struct fib6_info *rt);
void fib6_update_sernum_stub(struct net *net, struct fib6_info *f6i);
/* Caller holds the table's tb6_lock with bottom halves disabled. */
int fib6_add(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info, struct netlink_ext_ack *extack);
int fib6_del(struct fib6_info *rt, struct nl_info *info);
int fib6_net_init(struct net *net);
void fib6_net_exit(struct net *net);
int fib6_init(void);
void fib6_gc_cleanup(void);
void fib6_gc_timer_cb(struct timer_list *t);

struct fib6_info *fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh);
void fib6_info_destroy_rcu(struct rcu_head *head);
void fib6_nh_release(struct fib6_nh *fib6_nh);
void fib6_nh_release_dsts(struct fib6_nh *fib6_nh);
void fib6_metric_set(struct fib6_info *f6i, int metric, u32 val);
void fib6_info_hw_flags_set(struct net *net, struct fib6_info *f6i, bool offload, bool trap, bool offload_failed);
int fib6_info_nh_uses_dev(struct fib6_nh *nh, void *arg);
int fib6_nh_drop_pcpu_from(struct fib6_nh *nh, void *arg);

/* Route-netlink messages of entries. */
size_t rt6_nlmsg_size(struct fib6_info *f6i);
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct fib6_info *rt, struct dst_entry *dst,
		  struct in6_addr *dest, struct in6_addr *src, int iif, int type, u32 portid, u32 seq,
		  unsigned int flags);
void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags);
/* Spreads a multipath group's hash space by the members' weights. */
void rt6_multipath_rebalance(struct fib6_info *rt);
/* Drops the exception routes cached on a next hop, those made from
 * `from` only when it is given. */
void rt6_flush_exceptions_nh(struct fib6_nh *nh, struct fib6_info *from);

/* Walks and whole-namespace passes; fib6_walk_continue runs with the
 * walked table's lock held. */
int fib6_walk(struct net *net, struct fib6_walker *w);
int fib6_walk_continue(struct fib6_walker *w);
void fib6_walker_link(struct net *net, struct fib6_walker *w);
void fib6_walker_unlink(struct net *net, struct fib6_walker *w);
/* func answers FIB6_CLEAN_* per entry. */
void fib6_clean_all(struct net *net, int (*func)(struct fib6_info *, void *arg), void *arg);
void fib6_clean_all_skip_notify(struct net *net, int (*func)(struct fib6_info *, void *arg), void *arg);
/* Invalidates every cached route of the namespace. */
void fib6_flush_trees(struct net *net);
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_force_start_gc(struct net *net);
/* Caller holds the entry's table lock. */
void fib6_age_exceptions(struct fib6_info *rt, struct fib6_gc_args *gc_args, unsigned long now);

/* Route selection in one table, under RCU; res is the null entry when
 * nothing matched. */
int fib6_table_lookup(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
		      struct fib6_result *res, int strict);
/* The next less specific node with routes, or NULL past the table root. */
struct fib6_node *fib6_backtrack(struct fib6_node *fn, struct in6_addr *saddr);
/* Narrows a multipath result to one member by the flow hash. */
void fib6_select_path(const struct net *net, struct fib6_result *res, struct flowi6 *fl6, int oif,
		      bool have_oif_match, const struct sk_buff *skb, int strict);

/* Lookups through the policy rules. */
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, const struct sk_buff *skb, int flags,
				   pol_lookup_t lookup);
int fib6_lookup(struct net *net, int oif, struct flowi6 *fl6, struct fib6_result *res, int flags);
int fib6_rules_init(void);
void fib6_rules_cleanup(void);
/* Whether a rule sends all traffic to the local or main table. */
bool fib6_rule_default(const struct fib_rule *rule);
int fib6_rules_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
unsigned int fib6_rules_seq_read(struct net *net);

/* The /proc/net/ipv6_route listing and the private state a reader
 * allocates per open (it starts with a seq_net_private). */
extern const struct seq_operations ipv6_route_seq_ops;
extern const size_t ipv6_route_iter_size;

/* One listener or the namespace's chain, as the IPv6 family. */
int call_fib6_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info);
int call_fib6_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
/* The per-route steps of device and address events; they answer
 * FIB6_CLEAN_* as fib6_clean_all's callbacks do. */
int fib6_ifup(struct fib6_info *rt, void *arg);
int fib6_ifdown(struct fib6_info *rt, void *arg);
int fib6_remove_prefsrc(struct fib6_info *rt, void *arg);
int fib6_clean_tohost(struct fib6_info *rt, void *arg);
int fib6_nh_mtu_change(struct fib6_nh *nh, void *arg);

/* Events of the namespace's FIB notifier chain for IPv6 entries. */
int call_fib6_entry_notifiers(struct net *net, enum fib_event_type event_type, struct fib6_info *rt,
			      struct netlink_ext_ack *extack);
int call_fib6_multipath_entry_notifiers(struct net *net, enum fib_event_type event_type, struct fib6_info *rt,
					unsigned int nsiblings, struct netlink_ext_ack *extack);
int call_fib6_entry_notifiers_replace(struct net *net, struct fib6_info *rt);
int fib6_notifier_init(struct net *net);
void fib6_notifier_exit(struct net *net);

/* Whether two entries forward the same way: the same next-hop object, or
 * the same device, gateway and encapsulation. */
bool rt6_duplicate_nexthop(const struct fib6_info *a, const struct fib6_info *b);
}

/* A multipath group member: no address-configured route, no next-hop
 * object, a gateway. */
static inline bool rt6_qualify_for_ecmp(const struct fib6_info *f6i)
{
	return !(f6i->fib6_flags & RTF_ADDRCONF) && !f6i->nh && f6i->fib6_nh->nh_common.nhc_gw_family;
}

/* Expiry and the collector's list; callers hold the table's tb6_lock. */
static inline void fib6_set_expires(struct fib6_info *f6i, unsigned long expires)
{
	f6i->expires = expires;
	f6i->fib6_flags |= RTF_EXPIRES;
}

static inline void fib6_clean_expires(struct fib6_info *f6i)
{
	f6i->fib6_flags &= ~RTF_EXPIRES;
	f6i->expires = 0;
}

static inline void fib6_add_gc_list(struct fib6_info *f6i)
{
	if (hlist_unhashed(&f6i->gc_link))
		hlist_add_head(&f6i->gc_link, &f6i->fib6_table->tb6_gc_hlist);
}

static inline void fib6_info_hold(struct fib6_info *f6i) { refcount_inc(&f6i->fib6_ref); }
static inline bool fib6_info_hold_safe(struct fib6_info *f6i) { return refcount_inc_not_zero(&f6i->fib6_ref); }
/* The last release frees the entry after a grace period. */
static inline void fib6_info_release(struct fib6_info *f6i)
{
	if (f6i && refcount_dec_and_test(&f6i->fib6_ref))
		call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}
