/* The routing-netlink lock: it serialises every network-configuration
 * change. */
#pragma once

#include <korvu/mutex.h>
#include <korvu/printk.h>

#include <korvu/netlink.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <uapi/korvu/rtnetlink.h>

struct module;
struct net;
struct net_device;
struct ifinfomsg;
struct notifier_block;
struct nla_policy;
struct dst_entry;
struct list_head;
struct sock;

typedef int (*rtnl_doit_func)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
typedef int (*rtnl_dumpit_func)(struct sk_buff *skb, struct netlink_callback *cb);

enum rtnl_link_flags {
	RTNL_FLAG_DOIT_UNLOCKED = 1 << 0,
	RTNL_FLAG_BULK_DEL_SUPPORTED = 1 << 1,
	RTNL_FLAG_DUMP_UNLOCKED = 1 << 2,
	RTNL_FLAG_DUMP_SPLIT_NLM_DONE = 1 << 3,
};

enum rtnl_kinds {
	RTNL_KIND_NEW,
	RTNL_KIND_DEL,
	RTNL_KIND_GET,
	RTNL_KIND_SET,
};
#define RTNL_KIND_MASK 0x3

static inline enum rtnl_kinds rtnl_msgtype_kind(int msgtype)
{
	return (enum rtnl_kinds)((msgtype - RTM_BASE) & RTNL_KIND_MASK);
}

/* One entry of a registration array. */
struct rtnl_msg_handler {
	struct module *owner;
	int protocol;
	int msgtype;
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	int flags;
};

extern "C" {
void rtnl_lock(void);
int rtnl_lock_killable(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
/* Decrements r; true with the lock held when it reached zero. */
bool refcount_dec_and_rtnl_lock(refcount_t *r);
/* Frees the chain head..tail once the lock is released. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags);
int __rtnl_register_many(const struct rtnl_msg_handler *handlers, int n);
void __rtnl_unregister_many(const struct rtnl_msg_handler *handlers, int n);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

void rtnetlink_rcv(struct sk_buff *skb);
int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, const struct nlmsghdr *nlh,
		 gfp_t flags);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
int rtnetlink_net_init(struct net *net);
void rtnetlink_net_exit(struct net *net);
int rtnetlink_bind(struct net *net, int group);
void rtnetlink_init(void);
/* Link messages: what user space hears of a device's arrival, change
 * and departure. */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
		  const struct nlmsghdr *nlh);
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex, u32 portid,
				       const struct nlmsghdr *nlh);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
		       const struct nlmsghdr *nlh);
void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex);
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
int nla_put_ifalias(struct sk_buff *skb, struct net_device *dev);
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid, int new_ifindex,
		     int tgt_netnsid, gfp_t gfp);
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
/* The buffer a link dump of the requester's namespace needs. */
u32 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnetlink_event(struct notifier_block *nb, unsigned long event, void *ptr);
struct net_device *rtnl_dev_get(struct net *net, struct nlattr *tb[]);
/* A link request's attributes, parsed leniently, naming at most one
 * namespace (none by process or file with netns_id_only). */
int rtnl_parse_link_request(const struct nlmsghdr *nlh, struct nlattr **tb, bool netns_id_only,
			    struct netlink_ext_ack *extack);
/* The device a request names by positive index or by name: -EINVAL when
 * it names none, -ENODEV when there is no such device. */
struct net_device *rtnl_dev_select(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb);
void netdev_set_operstate(struct net_device *dev, int newstate);
void set_operstate(struct net_device *dev, unsigned char transition);
int do_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack);
int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
	       struct netlink_ext_ack *extack, struct nlattr **tb, int status);
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Registers the link handlers and the device-event notifier. */
void rtnetlink_link_init(void);
}

/* A link kind: how routing netlink creates, changes, deletes and describes
 * a virtual device of that kind. Owned by the kind's code; registered
 * ones sit on one list under the routing-netlink lock. */
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	struct net_device *(*alloc)(struct nlattr *tb[], const char *ifname, unsigned char name_assign_type,
				    unsigned int num_tx_queues, unsigned int num_rx_queues);
	void (*setup)(struct net_device *dev);
	bool netns_refund;
	unsigned int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		       struct netlink_ext_ack *extack);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			  struct netlink_ext_ack *extack);
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	unsigned int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
				struct nlattr *data[], struct netlink_ext_ack *extack);
	size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *slave_dev);
	struct net *(*get_link_net)(const struct net_device *dev);
	size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
	int (*fill_linkxstats)(struct sk_buff *skb, const struct net_device *dev, int *prividx, int attr);
};

/* An address family's share of link and statistics messages. */
struct rtnl_af_ops {
	struct list_head list;
	int family;
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr,
				struct netlink_ext_ack *extack);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr, struct netlink_ext_ack *extack);
	int (*fill_stats_af)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_stats_af_size)(const struct net_device *dev);
};

/* The most kind and port attributes a kind may declare: they size the
 * fixed tables of link creation. */
#define RTNL_MAX_TYPE 50
#define RTNL_SLAVE_MAX_TYPE 44

extern "C" {
/* Link kinds and address-family extensions. */
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
/* The registered kind of that name, or NULL; the caller holds the lock. */
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
const struct rtnl_af_ops *rtnl_af_lookup(const int family);
/* Walks the registered families under RCU or the lock. */
const struct rtnl_af_ops *rtnl_af_next(const struct rtnl_af_ops *prev);

/* Link creation and the checks it shares with changes. */
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack);
int rtnl_configure_link(struct net_device *dev, struct ifinfomsg *ifm, u32 portid, const struct nlmsghdr *nlh);
int validate_linkmsg(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
struct net *rtnl_link_get_net_capable(const struct sk_buff *skb, struct net *src_net, struct nlattr *tb[],
				      int cap);
int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack, bool netns_id_only);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr);
bool rtnl_dev_link_net_capable(const struct net_device *dev, struct net *link_net);
/* The link attribute policy every link request is parsed with. */
extern const struct nla_policy *const rtnl_ifla_policy;
/* The policy of IFLA_LINKINFO's contents. */
extern const struct nla_policy *const rtnl_ifla_info_policy;

/* Deletion and alternative names. */
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh);
int rtnl_newlinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dellinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);

/* Route attributes: cache information of a route entry (expires in
 * ticks, signed) and a route's metrics, one u32 per metric number minus
 * one. */
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);

/* Statistics messages. */
int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_stats_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
void rtnl_offload_xstats_notify(struct net_device *dev);
int rtnl_offload_xstats_get_size(const struct net_device *dev, u32 off_filter_mask);
}

/* Pointers written under the lock and read under it or under RCU. */
#define rtnl_dereference(p) rcu_dereference_protected(p, rtnl_is_locked())
#define rcu_dereference_rtnl(p) rcu_dereference_check(p, rtnl_is_locked())

#define rtnl_register_many(handlers) __rtnl_register_many(handlers, ARRAY_SIZE(handlers))
#define rtnl_unregister_many(handlers) __rtnl_unregister_many(handlers, ARRAY_SIZE(handlers))

/* Configuration functions say so; they warn and go on without it. */
#define ASSERT_RTNL()                                                                                  \
	do {                                                                                           \
		if (unlikely(!rtnl_is_locked())) {                                                     \
			static bool __warned;                                                          \
			if (!__warned) {                                                               \
				__warned = true;                                                       \
				pr_err("RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);    \
				dump_stack();                                                          \
			}                                                                              \
		}                                                                                      \
	} while (0)
