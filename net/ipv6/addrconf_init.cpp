/* Address configuration coming up and going down: the work queue, each
 * namespace's address hash and "all"/"default" records, the device
 * notifier and message handlers, and /proc/net/if_inet6. */
#include <korvu/addrconf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/netconf.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "addrconf_internal.h"

extern "C" {
// Ordered, so its work items run one at a time. addrconf_init creates it before queueing the first
// check, and addrconf_cleanup destroys it as its last step.
struct workqueue_struct *addrconf_wq;
}

namespace {

/* Which records a new namespace starts from (net.core
 * devconf_inherit_init_net): 1 the initial namespace's, 3 the creating
 * task's namespace's, else the built-in ones. */
const struct net *devconf_source(const struct net *net)
{
	// The initial namespace has no other to copy from; a null result leaves the built-in copies in
	// place.
	if (net == &init_net)
		return nullptr;
	switch (READ_ONCE(sysctl_devconf_inherit_init_net)) {
	case 1:
		return &init_net;
	case 3:
		return current->nsproxy->net_ns;
	default:
		return nullptr;
	}
}

// Builds the namespace's state in steps; a failing step jumps to the label that undoes the ones
// before it, in reverse order, and the namespace is left with null pointers rather than freed
// records.
int addrconf_init_net(struct net *net)
{
	int err = -ENOMEM;
	struct ipv6_devconf *all, *dflt;
	char all_name[] = "all", dflt_name[] = "default";

	spin_lock_init(&net->ipv6.addrconf_hash_lock);
	INIT_DEFERRABLE_WORK(&net->ipv6.addr_chk_work, addrconf_verify_work);
	net->ipv6.inet6_addr_lst =
		static_cast<struct hlist_head *>(kcalloc(IN6_ADDR_HSIZE, sizeof(struct hlist_head), GFP_KERNEL));
	if (!net->ipv6.inet6_addr_lst)
		return -ENOMEM;
	all = static_cast<struct ipv6_devconf *>(kmemdup(&ipv6_devconf, sizeof(struct ipv6_devconf), GFP_KERNEL));
	if (!all)
		goto err_alloc_all;
	dflt = static_cast<struct ipv6_devconf *>(
		kmemdup(&ipv6_devconf_dflt, sizeof(struct ipv6_devconf), GFP_KERNEL));
	if (!dflt)
		goto err_alloc_dflt;
	// Replaces the built-in contents copied above. The copied sysctl_header belongs to the
	// source's registration and must be cleared, or this namespace would hold a handle to the
	// source's sysctl table.
	if (const struct net *from = devconf_source(net)) {
		memcpy(all, from->ipv6.devconf_all, sizeof(struct ipv6_devconf));
		memcpy(dflt, from->ipv6.devconf_dflt, sizeof(struct ipv6_devconf));
		all->sysctl_header = nullptr;
		dflt->sysctl_header = nullptr;
	}
	// These two values override even inherited ones, but in the "default" record only; "all" keeps
	// what it was copied from.
	dflt->autoconf = ipv6_defaults.autoconf;
	dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
	/* A secret is never handed on to another namespace. */
	all->stable_secret.initialized = false;
	dflt->stable_secret.initialized = false;
	// Set before registration, because the sysctl files can be used as soon as they exist.
	net->ipv6.devconf_all = all;
	net->ipv6.devconf_dflt = dflt;

	err = __addrconf_sysctl_register(net, all_name, nullptr, all);
	if (err < 0)
		goto err_reg_all;
	err = __addrconf_sysctl_register(net, dflt_name, nullptr, dflt);
	if (err < 0)
		goto err_reg_dflt;
	return 0;

// Only "all" was registered at this point; control then falls through to free both records and the
// hash.
err_reg_dflt:
	__addrconf_sysctl_unregister(net, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
	kfree(dflt);
	net->ipv6.devconf_dflt = nullptr;
err_alloc_dflt:
	kfree(all);
	net->ipv6.devconf_all = nullptr;
err_alloc_all:
	kfree(net->ipv6.inet6_addr_lst);
	net->ipv6.inet6_addr_lst = nullptr;
	return err;
}

void addrconf_exit_net(struct net *net)
{
	// The sysctl files go first, since they point into the records freed below.
	__addrconf_sysctl_unregister(net, net->ipv6.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
	__addrconf_sysctl_unregister(net, net->ipv6.devconf_all, NETCONFA_IFINDEX_ALL);
	kfree(net->ipv6.devconf_dflt);
	net->ipv6.devconf_dflt = nullptr;
	kfree(net->ipv6.devconf_all);
	net->ipv6.devconf_all = nullptr;
	// Waits for a running check to finish, so that none can still be using the hash table when it
	// is freed.
	cancel_delayed_work_sync(&net->ipv6.addr_chk_work);
	/* Every device left before the namespace goes, with its addresses. */
	for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
		if (!hlist_empty(&net->ipv6.inet6_addr_lst[i])) {
			WARN_ON_ONCE(1);
			break;
		}
	}
	kfree(net->ipv6.inet6_addr_lst);
	net->ipv6.inet6_addr_lst = nullptr;
}

// Once registered by addrconf_init, the init hook runs for namespaces that already exist as well
// as for later ones.
struct pernet_operations addrconf_ops = {
	.init = addrconf_init_net,
	.exit = addrconf_exit_net,
};

struct notifier_block ipv6_dev_notf = {
	.notifier_call = addrconf_notify,
	.next = nullptr,
	.priority = 0,
};

// An entry without .doit answers dumps only. Handlers flagged as unlocked are called without the
// RTNL lock and have to protect what they read themselves, as inet6_dump_ifinfo does with RCU;
// adding and deleting addresses run with RTNL held.
const struct rtnl_msg_handler addrconf_rtnl_msg_handlers[] = {
	{.protocol = PF_INET6, .msgtype = RTM_NEWADDR, .doit = inet6_rtm_newaddr},
	{.protocol = PF_INET6, .msgtype = RTM_DELADDR, .doit = inet6_rtm_deladdr},
	{.protocol = PF_INET6,
	 .msgtype = RTM_GETADDR,
	 .doit = inet6_rtm_getaddr,
	 .dumpit = inet6_dump_ifaddr,
	 .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
	{.protocol = PF_INET6,
	 .msgtype = RTM_GETMULTICAST,
	 .dumpit = inet6_dump_ifmcaddr,
	 .flags = RTNL_FLAG_DUMP_UNLOCKED},
	{.protocol = PF_INET6,
	 .msgtype = RTM_GETANYCAST,
	 .dumpit = inet6_dump_ifacaddr,
	 .flags = RTNL_FLAG_DUMP_UNLOCKED},
	{.protocol = PF_INET6, .msgtype = RTM_GETLINK, .dumpit = inet6_dump_ifinfo, .flags = RTNL_FLAG_DUMP_UNLOCKED},
	{.protocol = PF_INET6,
	 .msgtype = RTM_GETNETCONF,
	 .doit = inet6_netconf_get_devconf,
	 .dumpit = inet6_netconf_dump_devconf,
	 .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

// The loop body returns on its first pass, so an empty bucket gives nullptr. The caller must be in
// an RCU read section.
struct inet6_ifaddr *bucket_first(struct net *net, int bucket)
{
	struct inet6_ifaddr *ifa;
	hlist_for_each_entry_rcu (ifa, &net->ipv6.inet6_addr_lst[bucket], addr_lst)
		return ifa;
	return nullptr;
}

// At position 0 the walk begins anew; otherwise it resumes from the bucket and offset left by the
// previous read, not from pos. With bucket 5 and offset 2 it returns the third entry of bucket 5,
// or, if that bucket has shrunk to two entries, the first one in a later bucket.
struct inet6_ifaddr *if6_get_first(struct seq_file *seq, loff_t pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net(seq);

	if (pos == 0) {
		state->bucket = 0;
		state->offset = 0;
	}
	for (; state->bucket < IN6_ADDR_HSIZE; state->bucket++) {
		int p = 0;
		struct inet6_ifaddr *ifa;
		hlist_for_each_entry_rcu (ifa, &net->ipv6.inet6_addr_lst[state->bucket], addr_lst) {
			if (p++ == state->offset)
				return ifa;
		}
		state->offset = 0;
	}
	return nullptr;
}

// Keeps state->offset equal to the entry's place in its bucket, which if6_get_first needs to
// resume. After the last bucket, state->bucket stays at IN6_ADDR_HSIZE, so a further start at a
// nonzero position finds nothing.
struct inet6_ifaddr *if6_get_next(struct seq_file *seq, struct inet6_ifaddr *ifa)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net(seq);

	struct inet6_ifaddr *next = hlist_entry_safe(READ_ONCE(ifa->addr_lst.next), struct inet6_ifaddr, addr_lst);
	if (next) {
		state->offset++;
		return next;
	}
	state->offset = 0;
	while (++state->bucket < IN6_ADDR_HSIZE) {
		next = bucket_first(net, state->bucket);
		if (next)
			return next;
	}
	return nullptr;
}

// The RCU section opened here lasts until if6_seq_stop, which seq_file calls even when start
// returns nullptr; that keeps lock and unlock paired and the entries valid between calls.
void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return if6_get_first(seq, *pos);
}

void *if6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return if6_get_next(seq, static_cast<struct inet6_ifaddr *>(v));
}

void if6_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int if6_seq_show(struct seq_file *seq, void *v)
{
	auto *ifp = static_cast<struct inet6_ifaddr *>(v);
	// The address prints as 32 hex digits without colons. Only the low 8 bits of the flags are
	// shown: 0x880 appears as 80.
	seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex, ifp->prefix_len,
		   ifp->scope, (u8)ifp->flags, ifp->idev->dev->name);
	return 0;
}

} // namespace

extern "C" const struct seq_operations if6_seq_ops = {
	.start = if6_seq_start,
	.stop = if6_seq_stop,
	.next = if6_seq_next,
	.show = if6_seq_show,
};

namespace {

int if6_proc_net_init(struct net *net)
{
	// The iterator state is allocated for each open file, so readers do not disturb one another's
	// place.
	if (!proc_create_net("if_inet6", 0444, net->proc_net, &if6_seq_ops, sizeof(struct if6_iter_state)))
		return -ENOMEM;
	return 0;
}

void if6_proc_net_exit(struct net *net) { remove_proc_entry("if_inet6", net->proc_net); }

struct pernet_operations if6_proc_net_ops = {
	.init = if6_proc_net_init,
	.exit = if6_proc_net_exit,
};

} // namespace

extern "C" {

int if6_proc_init(void) { return register_pernet_subsys(&if6_proc_net_ops); }

void if6_proc_exit(void) { unregister_pernet_subsys(&if6_proc_net_ops); }

// Sets up in dependency order: labels, namespace records, work queue, the black hole device's
// record, then the notifier and message handlers that let events and requests in. Each failure
// unwinds only what was already done.
int addrconf_init(void)
{
	int err = ipv6_addr_label_init();
	if (err < 0) {
		pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", __func__, err);
		return err;
	}
	err = register_pernet_subsys(&addrconf_ops);
	if (err < 0)
		goto out_addrlabel;
	addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
	if (!addrconf_wq) {
		err = -ENOMEM;
		goto out_nowq;
	}
	{
		/* Routes whose device goes away move to the black hole, so
		 * it needs its IPv6 record too. */
		rtnl_lock();
		// Adding a record needs RTNL; failure comes back as an error pointer, not as null.
		struct inet6_dev *idev = ipv6_add_dev(blackhole_netdev);
		rtnl_unlock();
		if (IS_ERR(idev)) {
			err = (int)PTR_ERR(idev);
			goto errlo;
		}
	}
	ip6_route_init_special_entries();
	register_netdevice_notifier(&ipv6_dev_notf);
	// A delay of 0 queues the initial namespace's first address check at once.
	mod_delayed_work(addrconf_wq, &init_net.ipv6.addr_chk_work, 0);
	rtnl_af_register(&inet6_ops);
	err = rtnl_register_many(addrconf_rtnl_msg_handlers);
	if (err)
		goto errout;
	err = ipv6_addr_label_rtnl_register();
	if (err < 0)
		goto errout;
	return 0;

// Also reached when only some handlers were registered; unregistering the whole PF_INET6 family
// covers either case.
errout:
	rtnl_af_unregister(&inet6_ops);
	rtnl_unregister_all(PF_INET6);
	unregister_netdevice_notifier(&ipv6_dev_notf);
errlo:
	destroy_workqueue(addrconf_wq);
out_nowq:
	unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
	ipv6_addr_label_cleanup();
	return err;
}

// Stops link requests and device events first, so that none arrive while the records are being
// taken down.
void addrconf_cleanup(void)
{
	rtnl_af_unregister(&inet6_ops);
	unregister_netdevice_notifier(&ipv6_dev_notf);
	unregister_pernet_subsys(&addrconf_ops);
	ipv6_addr_label_cleanup();
	rtnl_lock();
	struct net_device *dev;
	for_each_netdev (&init_net, dev) {
		// Loopback is skipped here and taken down after the loop, once the other devices are done.
		if (__in6_dev_get(dev) && dev != init_net.loopback_dev)
			addrconf_ifdown(dev, true);
	}
	addrconf_ifdown(init_net.loopback_dev, true);
	rtnl_unlock();
	// Destroying the queue drains what is still on it, so this follows the teardown above.
	destroy_workqueue(addrconf_wq);
}

} // extern "C"
