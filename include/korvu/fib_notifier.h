/* Routing events per namespace: one chain of consumers, and the families
 * that can replay their whole state to a consumer joining it. */
#pragma once

#include <korvu/list.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct module;
struct net;
struct netlink_ext_ack;

struct fib_notifier_info {
	int family;
	struct netlink_ext_ack *extack;
};

enum fib_event_type {
	FIB_EVENT_ENTRY_REPLACE,
	FIB_EVENT_ENTRY_APPEND,
	FIB_EVENT_ENTRY_ADD,
	FIB_EVENT_ENTRY_DEL,
	FIB_EVENT_RULE_ADD,
	FIB_EVENT_RULE_DEL,
	FIB_EVENT_NH_ADD,
	FIB_EVENT_NH_DEL,
	FIB_EVENT_VIF_ADD,
	FIB_EVENT_VIF_DEL,
};

struct fib_notifier_ops {
	int family;
	struct list_head list;
	/* The family's change counter; called with rtnl_mutex held. */
	unsigned int (*fib_seq_read)(struct net *net);
	int (*fib_dump)(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
	struct module *owner;
	struct rcu_head rcu;
};

extern "C" {
extern unsigned int fib_notifier_net_id;
int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info);
int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net *net);
void fib_notifier_ops_unregister(struct fib_notifier_ops *ops);
/* Replays every family's state to nb, then joins it to the chain; flush
 * is called when a change during the replay makes it start again. Takes
 * rtnl_mutex: never call it holding that. */
int register_fib_notifier(struct net *net, struct notifier_block *nb, void (*cb)(struct notifier_block *nb),
			  struct netlink_ext_ack *extack);
int unregister_fib_notifier(struct net *net, struct notifier_block *nb);
int fib_notifier_init(void);
}
