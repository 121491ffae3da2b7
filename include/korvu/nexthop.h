/* Shared next-hop objects: forwarding descriptions that exist on their
 * own, named by id within a namespace, which routes name instead of
 * carrying next hops of their own. An object is single (a gateway and/or
 * device, a blackhole, or an FDB next hop) or a group of single objects
 * for multipath, split by hash thresholds or over resilient buckets. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rtnetlink.h>
#include <korvu/types.h>

struct fib_info;
struct fib_nh_common;
struct fib_result;
struct fib6_config;
struct fib6_nh;
struct net;
struct net_device;
struct netlink_ext_ack;
struct nh_info;
struct nh_group;

struct nexthop {
	struct rb_node rb_node;
	/* IPv4 routes, IPv6 routes and forwarding-database entries that
	 * use this object, and the group entries that hold it. */
	struct list_head fi_list;
	struct list_head f6i_list;
	struct list_head fdb_list;
	struct list_head grp_list;
	struct net *net;
	u32 id;
	u8 protocol;
	u8 nh_flags;
	bool is_group;
	/* One for the id tree, one per group entry and per route user. */
	refcount_t refcnt;
	struct rcu_head rcu;
	union {
		struct nh_info __rcu *nh_info;
		struct nh_group __rcu *nh_grp;
	};
};

/* The lookups the FIB makes of objects; declared ahead of the records,
 * which embed the FIB's own. */
extern "C" {
/* The object with that id in net, or none. Caller holds rtnl_mutex or
 * is inside an RCU read section. */
struct nexthop *nexthop_find_by_id(struct net *net, u32 id);
/* A reference unless the object is being freed. */
bool nexthop_get(struct nexthop *nh);
void nexthop_put(struct nexthop *nh);
int nexthop_num_path(const struct nexthop *nh);
bool nexthop_is_blackhole(const struct nexthop *nh);
/* The nexthop of path nhsel, or none. */
struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, int nhsel);
/* Chooses a member for a flow hash and points res at it. */
void nexthop_path_fib_result(struct fib_result *res, int hash);
/* Whether the object can serve an IPv4 route of that scope. */
int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack);
/* The first usable member for a lookup, or none. */
struct fib_nh_common *nexthop_get_nhc_lookup(const struct nexthop *nh, int fib_flags, const void *flp, int *nhsel);
bool nexthop_uses_dev(const struct nexthop *nh, const struct net_device *dev);
}

#include <korvu/ip6_fib_nh.h>
#include <korvu/ip_fib.h>

/* The description of a single object. */
struct nh_info {
	struct hlist_node dev_hash;
	struct nexthop *nh_parent;
	u8 family;
	bool reject_nh;
	bool fdb_nh;
	union {
		struct fib_nh_common fib_nhc;
		struct fib_nh fib_nh;
		struct fib6_nh fib6_nh;
	};
};

/* One bucket of a resilient group. */
struct nh_res_bucket {
	struct nh_grp_entry __rcu *nh_entry;
	atomic_long_t used_time;
	unsigned long migrated_time;
	bool occupied;
	u8 nh_flags;
};

/* A resilient group's buckets. */
struct nh_res_table {
	struct net *net;
	u32 nhg_id;
	u16 num_nh_buckets;
	struct nh_res_bucket nh_buckets[];
};

/* One member slot of a group. */
struct nh_grp_entry {
	struct nexthop *nh;
	/* Packets this member was chosen for, per CPU. */
	u64 __percpu *stats;
	u16 weight;
	union {
		struct {
			atomic_t upper_bound;
		} hthr;
		struct {
			struct list_head uw_nh_entry;
			u16 count_buckets;
			u16 wants_buckets;
		} res;
	};
	struct list_head nh_list;
	struct nexthop *nh_parent;
	u64 packets_hw;
};

struct nh_group {
	/* A second record of the same capacity: a member removal builds
	 * the shrunken group there, so that path never allocates. */
	struct nh_group *spare;
	u16 num_nh;
	bool is_multipath;
	bool hash_threshold;
	bool resilient;
	bool fdb_nh;
	bool has_v4;
	bool hw_stats;
	struct nh_res_table __rcu *res_table;
	struct nh_grp_entry nh_entries[];
};

/* A listener's answer to a hardware statistics request. */
struct nh_notifier_grp_hw_stats_entry_info {
	u32 id;
	u64 packets;
};

struct nh_notifier_grp_hw_stats_info {
	u16 num_nh;
	bool hw_stats_used;
	struct nh_notifier_grp_hw_stats_entry_info stats[];
};

extern "C" {
/* The single object that carries a packet of flow hash hash (31 bits);
 * a group counts one packet on the member chosen. */
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash);
/* Recomputes a hash-threshold group's bounds from its weights. */
void nh_hthr_group_rebalance(struct nh_group *nhg);
int fib6_check_nexthop(struct nexthop *nh, struct fib6_config *cfg, struct netlink_ext_ack *extack);
int fib6_check_nh_list(struct nexthop *old, struct nexthop *nh, struct netlink_ext_ack *extack);
/* Calls cb on the object's IPv6 next hop, or each member's in order;
 * stops at and returns the first non-zero result. */
int nexthop_for_each_fib6_nh(struct nexthop *nh, int (*cb)(struct fib6_nh *nh, void *arg), void *arg);
void nh_grp_hw_stats_report_delta(struct nh_notifier_grp_hw_stats_info *info, unsigned int nh_idx, u64 delta_packets);
/* A zeroed object with its lists empty, or none. */
struct nexthop *nexthop_alloc(void);
/* The release after the grace period that follows the last put. */
void nexthop_free_rcu(struct rcu_head *head);
}

/* Packets counted on a group entry, over every CPU. */
u64 nh_grp_entry_stats_read(const struct nh_grp_entry *nhge);
/* The device-hash bucket of an interface index. */
unsigned int nh_dev_hashfn(unsigned int val);
/* Publishes an object in its namespace's id tree (and a single object
 * with a device in the device hash); -EEXIST when the id is taken.
 * Caller holds rtnl_mutex. */
int nexthop_insert(struct nexthop *nh);
/* Takes an object out of the tree and the device hash and drops the
 * tree's reference. Caller holds rtnl_mutex. */
void nexthop_unpublish(struct nexthop *nh);
/* Whether a single IPv4 or IPv6 member may carry traffic now: its
 * neighbour entry, if any, is in a valid state. */
bool nexthop_is_good_nh(const struct nexthop *nh);

static inline struct nh_info *nexthop_info(const struct nexthop *nh)
{
	return rcu_dereference_rtnl(nh->nh_info);
}

static inline struct nh_group *nexthop_group(const struct nexthop *nh)
{
	return rcu_dereference_rtnl(nh->nh_grp);
}
