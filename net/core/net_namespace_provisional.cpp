/* Until network namespaces: the one namespace init_net, set up statically
 * and never torn down. Per-namespace operations run their init for it at
 * registration and their exit at unregistration; no task can make or
 * enter another namespace, so every namespace-file lookup finds init_net,
 * and no peer namespace ever has an id. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

#define PROC_NET_INIT_INO 0xEFFFFFF9U

static struct hlist_head init_net_dev_name_head[NETDEV_HASHENTRIES];
static struct hlist_head init_net_dev_index_head[NETDEV_HASHENTRIES];
static DEFINE_PER_CPU(struct prot_inuse, init_net_prot_inuse);

/* Serialises registration against itself. */
static DEFINE_MUTEX(pernet_ops_mutex);
static LIST_HEAD(pernet_list);

static struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = nullptr;

	task_lock(task);
	if (task->nsproxy)
		net = get_net(task->nsproxy->net_ns ?: &init_net);
	task_unlock(task);
	return net ? &net->ns : nullptr;
}

static void netns_put(struct ns_common *ns) { put_net(container_of(ns, struct net, ns)); }

/* Joining the namespace one is already in is all that can be asked. */
static int netns_install(struct nsset *nsset, struct ns_common *ns) { return 0; }

static struct user_namespace *netns_owner(struct ns_common *ns)
{
	return container_of(ns, struct net, ns)->user_ns;
}

extern "C" {

const struct proc_ns_operations netns_operations = {
	.name = "net",
	.real_ns_name = nullptr,
	.type = (int)CL_NEW_NET_NS,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.owner = netns_owner,
	.get_parent = nullptr,
};

struct net init_net = {
	.passive = REFCOUNT_INIT(1),
	.rules_mod_lock = __SPIN_LOCK_UNLOCKED(init_net.rules_mod_lock),
	.dev_base_seq = 1,
	.ifindex = 0,
	.list = LIST_HEAD_INIT(init_net.list),
	.user_ns = &init_user_ns,
	.ns = {.stashed = nullptr, .ops = &netns_operations, .inum = PROC_NET_INIT_INO, .count = REFCOUNT_INIT(1)},
	.proc_net = nullptr,
	.proc_net_stat = nullptr,
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
	.dev_name_head = init_net_dev_name_head,
	.dev_index_head = init_net_dev_index_head,
	.dev_by_index = XARRAY_INIT(init_net.dev_by_index, XA_FLAGS_ALLOC1),
	.hash_mix = 0,
	.net_cookie = 1,
	.core = {.sysctl_hdr = nullptr, .sysctl_somaxconn = 4096, .sysctl_optmem_max = 131072, .sysctl_txrehash = 1,
		 .prot_inuse = &init_net_prot_inuse},
	.unx = {},
	.diag_nlsk = nullptr,
};

static int register_pernet(struct pernet_operations *ops)
{
	int err = 0;

	mutex_lock(&pernet_ops_mutex);
	if (ops->init)
		err = ops->init(&init_net);
	if (!err)
		list_add_tail(&ops->list, &pernet_list);
	mutex_unlock(&pernet_ops_mutex);
	return err;
}

static void unregister_pernet(struct pernet_operations *ops)
{
	mutex_lock(&pernet_ops_mutex);
	list_del(&ops->list);
	if (ops->pre_exit)
		ops->pre_exit(&init_net);
	if (ops->exit)
		ops->exit(&init_net);
	if (ops->exit_batch) {
		LIST_HEAD(net_exit_list);
		list_add(&init_net.list, &net_exit_list);
		ops->exit_batch(&net_exit_list);
		list_del_init(&init_net.list);
	}
	mutex_unlock(&pernet_ops_mutex);
}

int register_pernet_subsys(struct pernet_operations *ops) { return register_pernet(ops); }
void unregister_pernet_subsys(struct pernet_operations *ops) { unregister_pernet(ops); }
int register_pernet_device(struct pernet_operations *ops) { return register_pernet(ops); }
void unregister_pernet_device(struct pernet_operations *ops) { unregister_pernet(ops); }

/* init_net is never freed: its count never reaches zero. */
void __put_net(struct net *net) { WARN_ON_ONCE(1); }
void net_passive_dec(struct net *net) { WARN_ON_ONCE(refcount_dec_and_test(&net->passive)); }

struct net *get_net_ns(struct ns_common *ns) { return get_net(container_of(ns, struct net, ns)); }

struct net *get_net_ns_by_pid(int pid) { return get_net(&init_net); }

struct net *current_net(void)
{
	struct nsproxy *nsproxy = current->nsproxy;

	return nsproxy && nsproxy->net_ns ? nsproxy->net_ns : &init_net;
}

/* With one namespace there is no peer to number. */
int peernet2id(const struct net *net, struct net *peer) { return NETNSA_NSID_NOT_ASSIGNED; }

bool peernet_has_id(const struct net *net, struct net *peer) { return false; }

} // extern "C"
