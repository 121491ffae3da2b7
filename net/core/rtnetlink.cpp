/* Routing netlink: the lock that serialises network configuration with
 * its list of packets freed after release, the table of request and
 * dump handlers by (family, message type), the dispatcher with its
 * permission checks and locking, the per-namespace kernel socket and
 * the send helpers.
 *
 * The handler table is read under RCU; registration and removal hold
 * the lock and publish with RCU, and replaced records are freed after a
 * grace period. A published record never changes.
 */
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);
/* Packets to free after the lock is released; under the lock. */
struct sk_buff *defer_kfree_skb_list;

struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	struct module *owner;
	unsigned int flags;
	struct rcu_head rcu;
};

constexpr int RTNL_FAMILY_MAX = 129;

/* Per family, a table of RTM_NR_MSGTYPES records. */
struct rtnl_link __rcu **__rcu rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

int rtm_msgindex(int msgtype)
{
	int msgindex = msgtype - RTM_BASE;
	/* Callers pass their own constants: a bad one is a bug. */
	BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
	return msgindex;
}

struct rtnl_link *rtnl_get_link(int protocol, int msgtype)
{
	if (protocol >= (int)ARRAY_SIZE(rtnl_msg_handlers))
		protocol = PF_UNSPEC;
	struct rtnl_link __rcu **tab = rcu_dereference_rtnl(rtnl_msg_handlers[protocol]);
	if (!tab)
		tab = rcu_dereference_rtnl(rtnl_msg_handlers[PF_UNSPEC]);
	/* Before anything registers family-less handlers there is no table
	 * to fall back on: the record is missing. */
	if (!tab)
		return nullptr;
	return rcu_dereference_rtnl(tab[msgtype]);
}

int rtnl_register_internal(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			   rtnl_dumpit_func dumpit, unsigned int flags)
{
	struct rtnl_link *link, *old;
	struct rtnl_link __rcu **tab;
	int msgindex;
	int ret = -ENOBUFS;

	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	msgindex = rtm_msgindex(msgtype);

	rtnl_lock();
	tab = rtnl_dereference(rtnl_msg_handlers[protocol]);
	if (tab == nullptr) {
		tab = (struct rtnl_link __rcu **)kcalloc(RTM_NR_MSGTYPES, sizeof(void *), GFP_KERNEL);
		if (!tab)
			goto unlock;
		/* Ensures the table is filled before it is seen. */
		rcu_assign_pointer(rtnl_msg_handlers[protocol], tab);
	}

	old = rtnl_dereference(tab[msgindex]);
	if (old) {
		link = (struct rtnl_link *)kmemdup(old, sizeof(*old), GFP_KERNEL);
		if (!link)
			goto unlock;
	} else {
		link = (struct rtnl_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		if (!link)
			goto unlock;
	}

	WARN_ON(link->owner && link->owner != owner);
	link->owner = owner;

	WARN_ON(doit && link->doit && link->doit != doit);
	if (doit)
		link->doit = doit;
	WARN_ON(dumpit && link->dumpit && link->dumpit != dumpit);
	if (dumpit)
		link->dumpit = dumpit;

	WARN_ON(rtnl_msgtype_kind(msgtype) != RTNL_KIND_DEL && (flags & RTNL_FLAG_BULK_DEL_SUPPORTED));
	link->flags |= flags;

	/* Publish the fully set up record. */
	rcu_assign_pointer(tab[msgindex], link);
	ret = 0;
	if (old)
		kfree_rcu(old, rcu);
unlock:
	rtnl_unlock();
	return ret;
}

/* Calls the real dump with the lock as its flags ask. */
int rtnl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto dumpit = (rtnl_dumpit_func)cb->data;
	bool needs_lock = !(cb->flags & RTNL_FLAG_DUMP_UNLOCKED);
	int ret;

	/* The last round returned 0: the end of the dump comes alone. */
	if (!dumpit)
		return 0;
	if (needs_lock)
		rtnl_lock();
	ret = dumpit(skb, cb);
	if (needs_lock)
		rtnl_unlock();

	if (cb->flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE) {
		if (ret < 0 && ret != -EMSGSIZE)
			return ret;
		if (!ret)
			cb->data = nullptr;
		return skb->len;
	}
	return ret;
}

int rtnetlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control)
{
	if ((control->flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE) || !(control->flags & RTNL_FLAG_DUMP_UNLOCKED)) {
		WARN_ON(control->data);
		control->data = (void *)control->dump;
		control->dump = rtnl_dumpit;
	}
	return netlink_dump_start(ssk, skb, nlh, control);
}

} // namespace

extern "C" {

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }

void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	if (head && tail) {
		tail->next = defer_kfree_skb_list;
		defer_kfree_skb_list = head;
	}
}

void __rtnl_unlock(void)
{
	struct sk_buff *head = defer_kfree_skb_list;
	defer_kfree_skb_list = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		struct sk_buff *next = head->next;
		kfree_skb(head);
		cond_resched();
		head = next;
	}
}

/* Devices unregistered under the lock are released after it goes. */
void rtnl_unlock(void) { netdev_run_todo(); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags)
{
	return rtnl_register_internal(owner, protocol, msgtype, doit, dumpit, flags);
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
	int err = rtnl_register_internal(nullptr, protocol, msgtype, doit, dumpit, flags);
	if (err)
		pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
		       msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
	struct rtnl_link __rcu **tab;
	struct rtnl_link *link;
	int msgindex;

	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	msgindex = rtm_msgindex(msgtype);

	rtnl_lock();
	tab = rtnl_dereference(rtnl_msg_handlers[protocol]);
	if (!tab) {
		rtnl_unlock();
		return -ENOENT;
	}
	link = rtnl_dereference(tab[msgindex]);
	RCU_INIT_POINTER(tab[msgindex], nullptr);
	rtnl_unlock();
	if (link)
		kfree_rcu(link, rcu);
	return 0;
}

void rtnl_unregister_all(int protocol)
{
	struct rtnl_link __rcu **tab;

	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);

	rtnl_lock();
	tab = rtnl_dereference(rtnl_msg_handlers[protocol]);
	if (!tab) {
		rtnl_unlock();
		return;
	}
	RCU_INIT_POINTER(rtnl_msg_handlers[protocol], nullptr);
	for (int msgindex = 0; msgindex < RTM_NR_MSGTYPES; msgindex++) {
		struct rtnl_link *link = rtnl_dereference(tab[msgindex]);
		if (!link)
			continue;
		RCU_INIT_POINTER(tab[msgindex], nullptr);
		kfree_rcu(link, rcu);
	}
	rtnl_unlock();
	synchronize_net();
	kfree(tab);
}

int __rtnl_register_many(const struct rtnl_msg_handler *handlers, int n)
{
	int i, err = 0;
	for (i = 0; i < n; i++) {
		const struct rtnl_msg_handler *h = &handlers[i];
		err = rtnl_register_internal(h->owner, h->protocol, h->msgtype, h->doit, h->dumpit, h->flags);
		if (err) {
			__rtnl_unregister_many(handlers, i);
			break;
		}
	}
	return err;
}

void __rtnl_unregister_many(const struct rtnl_msg_handler *handlers, int n)
{
	for (int i = n - 1; i >= 0; i--)
		rtnl_unregister(handlers[i].protocol, handlers[i].msgtype);
}

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
	return nlmsg_notify(net->rtnl, skb, pid, group, echo, GFP_KERNEL);
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	int err = netlink_unicast(net->rtnl, skb, pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, const struct nlmsghdr *nlh,
		 gfp_t flags)
{
	int report = nlh ? nlh->nlmsg_flags & NLM_F_ECHO : 0;
	nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct rtnl_link *link;
	enum rtnl_kinds kind;
	struct module *owner;
	int err = -EOPNOTSUPP;
	rtnl_doit_func doit;
	unsigned int flags;
	int family, type;

	type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;

	/* Nothing behind the header: nothing to do. */
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg))
		return 0;

	family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	kind = rtnl_msgtype_kind(type + RTM_BASE);

	if (kind != RTNL_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	rcu_read_lock();
	if (kind == RTNL_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		struct sock *rtnl;
		rtnl_dumpit_func dumpit;
		u32 min_dump_alloc = 0;

		link = rtnl_get_link(family, type);
		if (!link || !link->dumpit) {
			family = PF_UNSPEC;
			link = rtnl_get_link(PF_UNSPEC, type);
			if (!link || !link->dumpit)
				goto err_unlock;
		}
		owner = link->owner;
		dumpit = link->dumpit;
		flags = link->flags;

		if (type == RTM_GETLINK - RTM_BASE)
			min_dump_alloc = rtnl_calcit(skb, nlh);

		err = 0;
		if (!try_module_get(owner))
			err = -EPROTONOSUPPORT;
		rcu_read_unlock();
		if (err)
			return err;

		rtnl = net->rtnl;
		{
			struct netlink_dump_control c = {
				.start = nullptr,
				.dump = dumpit,
				.done = nullptr,
				.extack = nullptr,
				.data = nullptr,
				.module = owner,
				.min_dump_alloc = min_dump_alloc,
				.flags = (int)flags,
			};
			err = rtnetlink_dump_start(rtnl, skb, nlh, &c);
			/* The dump holds its own reference from here on. */
			module_put(owner);
		}
		return err;
	}

	link = rtnl_get_link(family, type);
	if (!link || !link->doit) {
		family = PF_UNSPEC;
		link = rtnl_get_link(PF_UNSPEC, type);
		if (!link || !link->doit)
			goto err_unlock;
	}

	owner = link->owner;
	if (!try_module_get(owner)) {
		err = -EPROTONOSUPPORT;
		goto err_unlock;
	}

	flags = link->flags;
	if (kind == RTNL_KIND_DEL && (nlh->nlmsg_flags & NLM_F_BULK) && !(flags & RTNL_FLAG_BULK_DEL_SUPPORTED)) {
		NL_SET_ERR_MSG(extack, "Bulk delete is not supported");
		module_put(owner);
		goto err_unlock;
	}

	if (flags & RTNL_FLAG_DOIT_UNLOCKED) {
		doit = link->doit;
		rcu_read_unlock();
		if (doit)
			err = doit(skb, nlh, extack);
		module_put(owner);
		return err;
	}
	rcu_read_unlock();

	rtnl_lock();
	/* Looked up again: it may have been removed during the wait. */
	link = rtnl_get_link(family, type);
	if (link && link->doit)
		err = link->doit(skb, nlh, extack);
	rtnl_unlock();

	module_put(owner);
	return err;

err_unlock:
	rcu_read_unlock();
	return err;
}

void rtnetlink_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &rtnetlink_rcv_msg); }

int rtnetlink_bind(struct net *net, int group)
{
	switch (group) {
	case RTNLGRP_IPV4_MROUTE_R:
	case RTNLGRP_IPV6_MROUTE_R:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	}
	return 0;
}

int rtnetlink_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = __RTNLGRP_MAX,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = rtnetlink_rcv,
		.cb_mutex = nullptr,
		.bind = rtnetlink_bind,
		.unbind = nullptr,
		.release = nullptr,
	};
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

} // extern "C"

namespace {

struct pernet_operations rtnetlink_net_ops = {
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
};

} // namespace

/* The family-less dump of a message type: every family's own dump in
 * turn, resuming at the family a full buffer stopped in. A system with
 * no family that dumps answers with the end of the dump alone, as C
 * libraries asking for every address expect. */
static int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
	int s_idx = cb->family ? cb->family : 1;
	int type = cb->nlh->nlmsg_type - RTM_BASE;
	int idx, ret = 0;

	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		struct rtnl_link __rcu **tab;
		struct rtnl_link *link;

		if (idx < s_idx || idx == PF_PACKET || type < 0 || type >= RTM_NR_MSGTYPES)
			continue;
		tab = rcu_dereference_rtnl(rtnl_msg_handlers[idx]);
		if (!tab)
			continue;
		link = rcu_dereference_rtnl(tab[type]);
		if (!link || !link->dumpit)
			continue;
		/* Each family starts its own dump from scratch. */
		if (idx > s_idx) {
			memset(&cb->args[0], 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		ret = link->dumpit(skb, cb);
		if (ret)
			break;
	}
	cb->family = (u16)idx;
	return skb->len ? (int)skb->len : ret;
}

extern "C" void rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	rtnetlink_link_init();
	/* Until the links issue: the statistics, forwarding-database, bridge
	 * and multicast-database handlers are not registered, so those
	 * requests find no handler. */
	rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, 0);
	rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, 0);
	rtnl_register(PF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all, 0);
}
