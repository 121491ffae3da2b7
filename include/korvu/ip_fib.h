/* The IPv4 forwarding information base: route requests, the shared route
 * records and their nexthops, routing tables and what a lookup returns.
 *
 * Writers hold rtnl_mutex; lookups run under RCU and take no lock. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/fib_rules.h>
#include <korvu/flow.h>
#include <korvu/in.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/rtnetlink.h>

struct dst_metrics;
struct fib_nh_exception;
struct fnhe_hash_bucket;
struct in_ifaddr;
struct lwtunnel_state;
struct net;
struct netlink_callback;
struct netlink_ext_ack;
struct nexthop;
struct nlattr;
struct nlmsghdr;
struct rtable;
struct sk_buff;
struct flow_keys;

/* Who asked for a change and who hears of it. */
struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
	u8 skip_notify : 1, skip_notify_kernel : 1;
};

typedef u8 dscp_t;
static inline dscp_t inet_dsfield_to_dscp(u8 dsfield) { return (dscp_t)(dsfield & 0xFC); }
static inline u8 inet_dscp_to_dsfield(dscp_t dscp) { return (u8)dscp; }

/* One route request. */
struct fib_config {
	u8 fc_dst_len;
	dscp_t fc_dscp;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u8 fc_gw_family;
	u32 fc_table;
	__be32 fc_dst;
	union {
		__be32 fc_gw4;
		struct in6_addr fc_gw6;
	};
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	u32 fc_nh_id;
	struct nlattr *fc_mx;
	struct rtnexthop *fc_mp;
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
};

/* The family-independent part of a nexthop. */
struct fib_nh_common {
	struct net_device *nhc_dev;
	netdevice_tracker nhc_dev_tracker;
	int nhc_oif;
	u8 nhc_scope;
	u8 nhc_family;
	u8 nhc_gw_family;
	u8 nhc_flags;
	struct lwtunnel_state *nhc_lwtstate;
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} nhc_gw;
	int nhc_weight;
	atomic_t nhc_upper_bound;
	/* Cached route entries, owned by the route cache. */
	struct rtable __rcu *__percpu *nhc_pcpu_rth_output;
	struct rtable __rcu *nhc_rth_input;
	struct fnhe_hash_bucket __rcu *nhc_exceptions;
};

struct fib_info;

/* An IPv4 route's nexthop. */
struct fib_nh {
	struct fib_nh_common nh_common;
	struct hlist_node nh_hash;
	struct fib_info *nh_parent;
	u32 nh_tclassid;
	__be32 nh_saddr;
	int nh_saddr_genid;
#define fib_nh_family nh_common.nhc_family
#define fib_nh_dev nh_common.nhc_dev
#define fib_nh_dev_tracker nh_common.nhc_dev_tracker
#define fib_nh_oif nh_common.nhc_oif
#define fib_nh_flags nh_common.nhc_flags
#define fib_nh_lws nh_common.nhc_lwtstate
#define fib_nh_scope nh_common.nhc_scope
#define fib_nh_gw_family nh_common.nhc_gw_family
#define fib_nh_gw4 nh_common.nhc_gw.ipv4
#define fib_nh_gw6 nh_common.nhc_gw.ipv6
#define fib_nh_weight nh_common.nhc_weight
#define fib_nh_upper_bound nh_common.nhc_upper_bound
};

/* What routes identical apart from their prefix share. */
struct fib_info {
	struct hlist_node fib_hash;
	struct hlist_node fib_lhash;
	struct list_head nh_list;
	struct net *fib_net;
	refcount_t fib_treeref;
	refcount_t fib_clntref;
	unsigned int fib_flags;
	unsigned char fib_dead;
	unsigned char fib_protocol;
	unsigned char fib_scope;
	unsigned char fib_type;
	__be32 fib_prefsrc;
	u32 fib_tb_id;
	u32 fib_priority;
	struct dst_metrics *fib_metrics;
#define fib_mtu fib_metrics->metrics[RTAX_MTU - 1]
#define fib_window fib_metrics->metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics->metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics->metrics[RTAX_ADVMSS - 1]
	int fib_nhs;
	bool fib_nh_is_v6;
	bool nh_updated;
	bool pfsrc_removed;
	struct nexthop *nh;
	struct rcu_head rcu;
	struct fib_nh fib_nh[];
};

/* One route of one prefix in one table. */
struct fib_alias {
	struct hlist_node fa_list;
	struct fib_info *fa_info;
	dscp_t fa_dscp;
	u8 fa_type;
	u8 fa_state;
	u8 fa_slen;
	u32 tb_id;
	s16 fa_default;
	u8 offload;
	u8 trap;
	u8 offload_failed;
	struct rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

struct fib_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	int tb_num_default;
	struct rcu_head rcu;
	unsigned long *tb_data;
	unsigned long __data[];
};

struct fib_result {
	__be32 prefix;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	u32 tclassid;
	dscp_t dscp;
	struct fib_nh_common *nhc;
	struct fib_info *fi;
	struct fib_table *table;
	struct hlist_head *fa_head;
};

/* One route in a report. */
struct fib_rt_info {
	struct fib_info *fi;
	u32 tb_id;
	__be32 dst;
	int dst_len;
	dscp_t dscp;
	u8 type;
	u8 offload : 1;
	u8 trap : 1;
	u8 offload_failed : 1;
	u8 unused : 5;
};

/* The route-type table. */
struct fib_prop {
	int error;
	u8 scope;
};

/* What FIB notifier consumers hear of one route. */
struct fib_entry_notifier_info {
	struct fib_notifier_info info;
	u32 dst;
	int dst_len;
	struct fib_info *fi;
	dscp_t dscp;
	u8 type;
	u32 tb_id;
};

/* What FIB notifier consumers hear of one nexthop. */
struct fib_nh_notifier_info {
	struct fib_notifier_info info;
	struct fib_nh *fib_nh;
};


/* Multipath weights and the tables of the device hash. */
#define FIB_INFO_DEVHASH_BITS 8
#define FIB_INFO_DEVHASH_SIZE (1U << FIB_INFO_DEVHASH_BITS)
#define FIB_TABLE_HASHSZ 256

/* How a dump is narrowed. */
struct fib_dump_filter {
	u32 table_id;
	bool filter_set;
	bool dump_routes;
	bool dump_exceptions;
	bool rtnl_held;
	unsigned char protocol;
	unsigned char rt_type;
	unsigned int flags;
	struct net_device *dev;
};

/* After the records: next-hop objects embed them. */
#include <korvu/nexthop.h>

extern "C" {
extern const struct fib_prop fib_props[__RTN_MAX];

/* Route information records. */
struct fib_info *fib_create_info(struct fib_config *cfg, struct netlink_ext_ack *extack);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining, struct fib_config *cfg,
		struct netlink_ext_ack *extack);
int fib_nh_init(struct net *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		struct netlink_ext_ack *extack);
int fib_nh_common_init(struct net *net, struct fib_nh_common *nhc, struct nlattr *encap, u16 encap_type,
		       void *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
void fib_nh_release(struct net *net, struct fib_nh *fib_nh);
void fib_nh_common_release(struct fib_nh_common *nhc);
int fib_check_nh(struct net *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack);
__be32 fib_info_update_nhc_saddr(struct net *net, struct fib_nh_common *nhc, unsigned char scope);
int fib_nh_match(struct net *net, struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack);
bool fib_metrics_match(struct fib_config *cfg, struct fib_info *fi);
int ipv6_addr_cmp(const struct in6_addr *a1, const struct in6_addr *a2);

/* Path selection and nexthop state. */
void fib_rebalance(struct fib_info *fi);
void fib_select_multipath(struct fib_result *res, int hash);
void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb);
__be32 fib_result_prefsrc(struct net *net, struct fib_result *res);
int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force);
int fib_sync_down_addr(struct net_device *dev, __be32 local);
int fib_sync_up(struct net_device *dev, unsigned char nh_flags);
void fib_sync_mtu(struct net_device *dev, u32 orig_mtu);
void fib_nhc_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu);
int ip_fib_check_default(__be32 gw, struct net_device *dev);
void ip_multipath_l3_keys(const struct sk_buff *skb, struct flow_keys *hash_keys);
u32 fib_multipath_hash(const struct net *net, const struct flowi4 *fl4, const struct sk_buff *skb,
		       struct flow_keys *flkeys);
/* What both families' multipath hashes are built from: the seeded hash of
 * chosen keys, the addresses a dissection found (false when it found
 * neither family's), and the inner fields the custom policy selects. */
u32 fib_multipath_hash_from_keys(const struct net *net, struct flow_keys *keys);
bool fib_multipath_keys_l3(struct flow_keys *hash_keys, const struct flow_keys *keys);
/* The protocol and ports the custom policy's fields (outer bit places)
 * select from dissected keys. */
void fib_multipath_custom_l4(struct flow_keys *hash_keys, const struct flow_keys *keys, u32 hash_fields);
u32 fib_multipath_custom_hash_inner(const struct net *net, const struct sk_buff *skb, bool has_inner,
				    u32 hash_fields);

/* Field bits of the custom multipath hash policy, the same for both families. */
#define FIB_MULTIPATH_HASH_FIELD_SRC_IP (1U << 0)
#define FIB_MULTIPATH_HASH_FIELD_DST_IP (1U << 1)
#define FIB_MULTIPATH_HASH_FIELD_IP_PROTO (1U << 2)
#define FIB_MULTIPATH_HASH_FIELD_FLOWLABEL (1U << 3)
#define FIB_MULTIPATH_HASH_FIELD_SRC_PORT (1U << 4)
#define FIB_MULTIPATH_HASH_FIELD_DST_PORT (1U << 5)
#define FIB_MULTIPATH_HASH_FIELD_INNER_SRC_IP (1U << 6)
#define FIB_MULTIPATH_HASH_FIELD_INNER_DST_IP (1U << 7)
#define FIB_MULTIPATH_HASH_FIELD_INNER_IP_PROTO (1U << 8)
#define FIB_MULTIPATH_HASH_FIELD_INNER_FLOWLABEL (1U << 9)
#define FIB_MULTIPATH_HASH_FIELD_INNER_SRC_PORT (1U << 10)
#define FIB_MULTIPATH_HASH_FIELD_INNER_DST_PORT (1U << 11)
#define FIB_MULTIPATH_HASH_FIELD_OUTER_MASK 0x3FU
#define FIB_MULTIPATH_HASH_FIELD_INNER_MASK 0xFC0U

/* The trie. */
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias);
void fib_free_table(struct fib_table *tb);
void fib_trie_init(void);
int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack);
int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all);
void fib_table_flush_external(struct fib_table *tb);
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb);
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter);

/* Tables per namespace and the events that change them. */
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
int fib_unmerge(struct net *net);
void fib_flush(struct net *net);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void fib_modify_prefix_metric(struct in_ifaddr *ifa, u32 new_metric);
void ip_fib_init(void);

/* Source validation and address types. */
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, dscp_t dscp, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr, u32 tb_id);
unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id);
unsigned int inet_addr_type(struct net *net, __be32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr);
bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev);

/* Lookups through the policy rules. */
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags);
bool fib4_rule_default(const struct fib_rule *rule);
int fib4_rules_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
unsigned int fib4_rules_seq_read(const struct net *net);
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack);

/* Route requests over routing netlink and the FIB-lookup socket. */
extern const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];
int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg,
		      struct netlink_ext_ack *extack);
int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip_valid_fib_dump_req(struct net *net, const struct nlmsghdr *nlh, struct fib_dump_filter *filter,
			  struct netlink_callback *cb);
int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
int fib_gw_from_via(struct fib_config *cfg, struct nlattr *nla, struct netlink_ext_ack *extack);
/* SIOCADDRT and SIOCDELRT, the record copied in; its device name is
 * still in the caller's memory. */
struct rtentry;
int ip_rt_ioctl(struct net *net, unsigned int cmd, struct rtentry *rt);

/* Route messages and the FIB's notifier events. */
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, const struct fib_rt_info *fri,
		  unsigned int flags);
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif);
int fib_add_nexthop(struct sk_buff *skb, const struct fib_nh_common *nhc, int nh_weight, u8 rt_family,
		    u32 nh_tclassid);
/* The namespace's /proc/net/fib_trie, fib_triestat and route. */
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);
int fib4_notifier_init(struct net *net);
void fib4_notifier_exit(struct net *net);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
	       unsigned int nlm_flags);
int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
int call_fib4_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info);
int fib_notify(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
void fib_info_notify_update(struct net *net, struct nl_info *info);
void fib_alias_hw_flags_set(struct net *net, const struct fib_rt_info *fri);
void fib_notify_alias_delete(struct net *net, u32 key, struct hlist_head *fah, struct fib_alias *fa_to_delete,
			     struct netlink_ext_ack *extack);
}

static inline void fib_info_hold(struct fib_info *fi) { refcount_inc(&fi->fib_clntref); }
static inline void fib_info_put(struct fib_info *fi)
{
	if (refcount_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}

#define fib_info_nhc_count(fi) ((fi)->nh ? nexthop_num_path((fi)->nh) : (fi)->fib_nhs)

static inline struct fib_nh *fib_info_nh(struct fib_info *fi, int nhsel) { return &fi->fib_nh[nhsel]; }

/* Path nhsel of a record. */
static inline struct fib_nh_common *fib_info_nhc(struct fib_info *fi, int nhsel)
{
	if (fi->nh)
		return nexthop_fib_nhc(fi->nh, nhsel);
	return &fi->fib_nh[nhsel].nh_common;
}

static inline bool fib_rt_error(int type) { return type >= RTN_BLACKHOLE; }

/* Main, then default: what a namespace without policy rules consults. */
static inline int fib_lookup_main_default(struct net *net, struct flowi4 *flp, struct fib_result *res,
					  unsigned int flags)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;

	flags |= FIB_LOOKUP_NOREF;
	rcu_read_lock();
	res->tclassid = 0;
	tb = rcu_dereference(net->ipv4.fib_main);
	if (tb)
		err = fib_table_lookup(tb, flp, res, flags);
	if (err == -EAGAIN) {
		tb = rcu_dereference(net->ipv4.fib_default);
		if (tb)
			err = fib_table_lookup(tb, flp, res, flags);
	}
	if (err == -EAGAIN)
		err = -ENETUNREACH;
	rcu_read_unlock();
	return err;
}

/* A lookup: through the rules when the namespace has its own, else main
 * then default. No reference is taken on the result. */
static inline int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	flags |= FIB_LOOKUP_NOREF;
	if (net->ipv4.fib_has_custom_rules)
		return __fib_lookup(net, flp, res, flags);
	return fib_lookup_main_default(net, flp, res, flags);
}

static inline bool fib4_has_custom_rules(const struct net *net) { return net->ipv4.fib_has_custom_rules; }

/* The nexthop of result res. */
static inline struct fib_nh_common *fib_res_nhc(const struct fib_result *res) { return res->nhc; }
#define FIB_RES_PREFSRC(net, res) ((res).fi->fib_prefsrc ?: fib_result_prefsrc(net, &(res)))
