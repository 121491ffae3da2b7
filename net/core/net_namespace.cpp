/* Network namespaces: creation for clone and unshare, the registry of
 * per-namespace operations through which every subsystem sets itself up
 * and tears itself down in each namespace, the generic pointer array,
 * batched destruction on the "netns" work queue, and the namespace-file
 * operations.
 *
 * Locking and lifetime:
 *  - pernet_ops_rwsem: read side held while namespaces are made or
 *    destroyed, write side while operations are (un)registered, so an
 *    operations record sees every namespace exactly once;
 *  - net_rwsem guards net_namespace_list (readers may also use RCU or
 *    hold pernet_ops_rwsem);
 *  - ns.count is the active count: its last put queues the namespace for
 *    cleanup_net; passive keeps only the record, which is freed on the
 *    cleanup run after passive drops to zero.
 */
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/proc_fs.h>
#include <korvu/proc_ns.h>
#include <korvu/random.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>

#define PROC_NET_INIT_INO 0xEFFFFFF9U

extern "C" {
DECLARE_RWSEM(pernet_ops_rwsem);
}

namespace {

struct hlist_head init_net_dev_name_head[NETDEV_HASHENTRIES];
struct hlist_head init_net_dev_index_head[NETDEV_HASHENTRIES];
DEFINE_PER_CPU(struct prot_inuse, init_net_prot_inuse);

LIST_HEAD(pernet_list);
/* The first device operations record, or pernet_list itself. */
struct list_head *first_device = &pernet_list;
DEFINE_IDA(net_generic_ids);
unsigned int max_gen_ptrs = 13;

struct llist_head cleanup_list;
struct llist_head defer_free_list;
struct kmem_cache *net_cachep;
struct workqueue_struct *netns_wq;
atomic64_t net_cookie_gen = ATOMIC64_INIT(1);

struct net *to_net_ns(struct ns_common *ns) { return container_of(ns, struct net, ns); }

struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = nullptr;
	task_lock(task);
	if (task->nsproxy)
		net = get_net(task->nsproxy->net_ns);
	task_unlock(task);
	return net ? &net->ns : nullptr;
}

void netns_put(struct ns_common *ns) { put_net(to_net_ns(ns)); }

int netns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct net *net = to_net_ns(ns);
	struct user_namespace *cred_ns = nsset->cred ? nsset->cred->user_ns : current_user_ns();

	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(cred_ns, CAP_SYS_ADMIN))
		return -EPERM;
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

struct user_namespace *netns_owner(struct ns_common *ns) { return to_net_ns(ns)->user_ns; }

struct net_generic *net_alloc_generic(void)
{
	unsigned int gen_ptrs = READ_ONCE(max_gen_ptrs);
	auto *ng = (struct net_generic *)kzalloc(gen_ptrs * sizeof(void *), GFP_KERNEL);
	if (ng)
		ng->s.len = gen_ptrs;
	return ng;
}

/* Caller holds pernet_ops_rwsem. */
int net_assign_generic(struct net *net, unsigned int id, void *data)
{
	BUG_ON(id < MIN_PERNET_OPS_ID);
	struct net_generic *ng, *old_ng = rcu_dereference_protected(net->gen, 1);
	if (old_ng && old_ng->s.len > id) {
		old_ng->ptr[id] = data;
		return 0;
	}
	ng = net_alloc_generic();
	if (!ng)
		return -ENOMEM;
	/* Slots below the header are the header's; copy only real ones. */
	if (old_ng)
		memcpy(&ng->ptr[MIN_PERNET_OPS_ID], &old_ng->ptr[MIN_PERNET_OPS_ID],
		       (old_ng->s.len - MIN_PERNET_OPS_ID) * sizeof(void *));
	ng->ptr[id] = data;
	rcu_assign_pointer(net->gen, ng);
	if (old_ng)
		kfree_rcu(old_ng, s.rcu);
	return 0;
}

int ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = nullptr;
	int err = -ENOMEM;

	if (ops->id) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			goto out;
		err = net_assign_generic(net, *ops->id, data);
		if (err)
			goto cleanup;
	}
	err = 0;
	if (ops->init)
		err = ops->init(net);
	if (!err)
		return 0;
	if (ops->id) {
		struct net_generic *ng = rcu_dereference_protected(net->gen, 1);
		ng->ptr[*ops->id] = nullptr;
	}
cleanup:
	kfree(data);
out:
	return err;
}

void ops_pre_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->pre_exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->pre_exit(net);
}

void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->exit) {
		list_for_each_entry(net, net_exit_list, exit_list) {
			ops->exit(net);
			cond_resched();
		}
	}
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (!ops->id)
		return;
	list_for_each_entry(net, net_exit_list, exit_list) {
		struct net_generic *ng = rcu_dereference_protected(net->gen, 1);
		kfree(ng->ptr[*ops->id]);
		ng->ptr[*ops->id] = nullptr;
	}
}

/* The whole teardown of one record over a batch. */
void ops_undo_single(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	ops_pre_exit_list(ops, net_exit_list);
	synchronize_rcu();
	ops_exit_list(ops, net_exit_list);
	ops_free_list(ops, net_exit_list);
}

/* The records from the one before fail back to the start of the list,
 * each step over the whole batch. */
void ops_undo_list(const struct list_head *ops_list, const struct pernet_operations *fail,
		   struct list_head *net_exit_list)
{
	const struct pernet_operations *ops;
	const struct list_head *stop = fail ? &fail->list : ops_list;

	for (ops = list_entry(stop->prev, struct pernet_operations, list); &ops->list != ops_list;
	     ops = list_entry(ops->list.prev, struct pernet_operations, list))
		ops_pre_exit_list(ops, net_exit_list);
	synchronize_rcu();
	for (ops = list_entry(stop->prev, struct pernet_operations, list); &ops->list != ops_list;
	     ops = list_entry(ops->list.prev, struct pernet_operations, list))
		ops_exit_list(ops, net_exit_list);
	for (ops = list_entry(stop->prev, struct pernet_operations, list); &ops->list != ops_list;
	     ops = list_entry(ops->list.prev, struct pernet_operations, list))
		ops_free_list(ops, net_exit_list);
	rcu_barrier();
}

/* Caller holds pernet_ops_rwsem. */
int setup_net(struct net *net)
{
	const struct pernet_operations *ops;
	int error = 0;

	preempt_disable();
	net->net_cookie = atomic64_fetch_add(1, &net_cookie_gen) + 1;
	preempt_enable();

	list_for_each_entry(ops, &pernet_list, list) {
		error = ops_init(ops, net);
		if (error < 0)
			goto out_undo;
	}
	{
		Guard<struct rw_semaphore, Write> w(&net_rwsem);
		list_add_tail_rcu(&net->list, &net_namespace_list);
	}
	return 0;

out_undo:
	LIST_HEAD(net_exit_list);
	list_add(&net->exit_list, &net_exit_list);
	ops_undo_list(&pernet_list, ops, &net_exit_list);
	return error;
}

/* Frees the records whose passive count reached zero. */
void net_complete_free(void)
{
	struct llist_node *kill_list = llist_del_all(&defer_free_list);
	struct net *net, *next;
	llist_for_each_entry_safe(net, next, kill_list, defer_free_list)
		kmem_cache_free(net_cachep, net);
}

void cleanup_net(struct work_struct *work)
{
	struct llist_node *net_kill_list = llist_del_all(&cleanup_list);
	struct net *net, *tmp;
	LIST_HEAD(net_exit_list);

	down_read(&pernet_ops_rwsem);
	{
		Guard<struct rw_semaphore, Write> w(&net_rwsem);
		llist_for_each_entry(net, net_kill_list, cleanup_list)
			list_del_rcu(&net->list);
	}
	llist_for_each_entry(net, net_kill_list, cleanup_list) {
		net_drop_ids(net);
		list_add_tail(&net->exit_list, &net_exit_list);
	}

	/* Every record, last registered first. */
	ops_undo_list(&pernet_list, nullptr, &net_exit_list);
	up_read(&pernet_ops_rwsem);

	/* Readers that found a dying namespace on the list are gone. */
	rcu_barrier();
	net_complete_free();

	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		dec_ucount(net->ucounts, UCOUNT_NET_NAMESPACES);
		put_user_ns(net->user_ns);
		net_passive_dec(net);
	}
}

DECLARE_WORK(net_cleanup_work, cleanup_net);

void preinit_net(struct net *net, struct user_namespace *user_ns)
{
	refcount_set(&net->passive, 1);
	refcount_set(&net->ns.count, 1);
	net->ns.ops = &netns_operations;
	get_random_bytes(&net->hash_mix, sizeof(u32));
	net->user_ns = user_ns;
	idr_init(&net->netns_ids);
	spin_lock_init(&net->nsid_lock);
	spin_lock_init(&net->rules_mod_lock);
	net->dev_base_seq = 1;
	INIT_LIST_HEAD(&net->list);
	INIT_LIST_HEAD(&net->exit_list);
	INIT_LIST_HEAD(&net->dev_base_head);
	xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);
	net->core.sysctl_somaxconn = 4096;
	net->core.sysctl_optmem_max = 128 * 1024;
	net->core.sysctl_txrehash = 1;
}

/* Caller holds pernet_ops_rwsem for writing. */
int __register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	LIST_HEAD(net_exit_list);
	struct net *net;
	int error;

	list_add_tail(&ops->list, list);
	if (ops->init || ops->id) {
		for_each_net(net) {
			error = ops_init(ops, net);
			if (error)
				goto out_undo;
			list_add_tail(&net->exit_list, &net_exit_list);
		}
	}
	/* Namespaces were only visited: leave their batch links free. */
	list_for_each_entry(net, &net_namespace_list, list)
		list_del_init(&net->exit_list);
	return 0;

out_undo:
	list_del(&ops->list);
	ops_undo_single(ops, &net_exit_list);
	list_for_each_entry(net, &net_namespace_list, list)
		list_del_init(&net->exit_list);
	return error;
}

void __unregister_pernet_operations(struct pernet_operations *ops)
{
	LIST_HEAD(net_exit_list);
	struct net *net;

	list_del(&ops->list);
	for_each_net(net)
		list_add_tail(&net->exit_list, &net_exit_list);
	ops_undo_single(ops, &net_exit_list);
	list_for_each_entry(net, &net_namespace_list, list)
		list_del_init(&net->exit_list);
}

int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	int error;

	if (WARN_ON(!!ops->id ^ !!ops->size))
		return -EINVAL;
	if (ops->id) {
		error = ida_alloc_min(&net_generic_ids, MIN_PERNET_OPS_ID, GFP_KERNEL);
		if (error < 0)
			return error;
		*ops->id = error;
		/* Namespaces made from now on get room for this id. */
		WRITE_ONCE(max_gen_ptrs, max(max_gen_ptrs, *ops->id + 1));
	}
	error = __register_pernet_operations(list, ops);
	if (error) {
		rcu_barrier();
		if (ops->id)
			ida_free(&net_generic_ids, *ops->id);
	}
	return error;
}

void unregister_pernet_operations(struct pernet_operations *ops)
{
	__unregister_pernet_operations(ops);
	rcu_barrier();
	if (ops->id)
		ida_free(&net_generic_ids, *ops->id);
}

int net_ns_net_init(struct net *net)
{
	if (net == &init_net)
		return 0;
	return proc_alloc_inum(&net->ns.inum);
}

void net_ns_net_exit(struct net *net) { proc_free_inum(net->ns.inum); }

struct pernet_operations net_ns_ops = {
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
};

} // namespace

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

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);

struct net init_net = {
	.passive = REFCOUNT_INIT(1),
	.rules_mod_lock = __SPIN_LOCK_UNLOCKED(init_net.rules_mod_lock),
	.dev_base_seq = 1,
	.ifindex = 0,
	.nsid_lock = __SPIN_LOCK_UNLOCKED(init_net.nsid_lock),
	.fnhe_genid = ATOMIC_INIT(0),
	.list = LIST_HEAD_INIT(init_net.list),
	.exit_list = LIST_HEAD_INIT(init_net.exit_list),
	.defer_free_list = {},
	.cleanup_list = {},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.netns_ids = IDR_INIT(init_net.netns_ids),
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
	.rtnl = nullptr,
	.genl_sock = nullptr,
	.uevent_sock = nullptr,
	.loopback_dev = nullptr,
	.gen = nullptr,
};

void __put_net(struct net *net)
{
	/* The first to queue starts the run; later ones join it. */
	if (llist_add(&net->cleanup_list, &cleanup_list))
		queue_work(netns_wq, &net_cleanup_work);
}

void net_passive_dec(struct net *net)
{
	if (refcount_dec_and_test(&net->passive)) {
		kfree(rcu_access_pointer(net->gen));
		/* Freed by the next cleanup run, after readers are gone. */
		llist_add(&net->defer_free_list, &defer_free_list);
	}
}

void net_drop_ns(void *p)
{
	if (p)
		net_passive_dec((struct net *)p);
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	struct ucounts *ucounts;
	struct net_generic *ng;
	struct net *net;
	int rv;

	if (!(flags & CL_NEW_NET_NS))
		return get_net(old_net);

	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
	if (!ucounts)
		return (struct net *)ERR_PTR(-ENOSPC);

	rv = -ENOMEM;
	ng = net_alloc_generic();
	if (!ng)
		goto dec_ucounts;
	net = (struct net *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
	if (!net) {
		kfree(ng);
		goto dec_ucounts;
	}
	preinit_net(net, user_ns);
	rcu_assign_pointer(net->gen, ng);
	net->ucounts = ucounts;
	get_user_ns(user_ns);

	rv = down_read_killable(&pernet_ops_rwsem);
	if (rv < 0)
		goto put_userns;
	rv = setup_net(net);
	up_read(&pernet_ops_rwsem);
	if (rv < 0)
		goto put_userns;
	return net;

put_userns:
	put_user_ns(user_ns);
	net_passive_dec(net);
dec_ucounts:
	dec_ucount(ucounts, UCOUNT_NET_NAMESPACES);
	return (struct net *)ERR_PTR(rv);
}

struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = fget(fd);
	if (!file)
		return (struct net *)ERR_PTR(-EBADF);
	struct net *net = (struct net *)ERR_PTR(-EINVAL);
	if (proc_ns_file(file)) {
		struct ns_common *ns = get_proc_ns(file_inode(file));
		if (ns->ops == &netns_operations)
			net = get_net(to_net_ns(ns));
	}
	fput(file);
	return net;
}

struct net *get_net_ns_by_pid(int pid)
{
	struct net *net = (struct net *)ERR_PTR(-ESRCH);
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(pid);
	if (tsk) {
		task_lock(tsk);
		if (tsk->nsproxy)
			net = get_net(tsk->nsproxy->net_ns);
		task_unlock(tsk);
	}
	rcu_read_unlock();
	return net;
}

struct net *get_net_ns(struct ns_common *ns)
{
	struct net *net = maybe_get_net(to_net_ns(ns));
	return net ? net : (struct net *)ERR_PTR(-EINVAL);
}

void net_ns_get_ownership(const struct net *net, kuid_t *uid, kgid_t *gid)
{
	if (net) {
		kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
		kgid_t ns_root_gid = make_kgid(net->user_ns, 0);
		if (uid_valid(ns_root_uid))
			*uid = ns_root_uid;
		if (gid_valid(ns_root_gid))
			*gid = ns_root_gid;
	} else {
		*uid = GLOBAL_ROOT_UID;
		*gid = GLOBAL_ROOT_GID;
	}
}

struct net *current_net(void)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy && nsproxy->net_ns ? nsproxy->net_ns : &init_net;
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	Guard<struct rw_semaphore, Write> w(&pernet_ops_rwsem);
	return register_pernet_operations(first_device, ops);
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	Guard<struct rw_semaphore, Write> w(&pernet_ops_rwsem);
	unregister_pernet_operations(ops);
}

int register_pernet_device(struct pernet_operations *ops)
{
	Guard<struct rw_semaphore, Write> w(&pernet_ops_rwsem);
	int error = register_pernet_operations(&pernet_list, ops);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	return error;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
	Guard<struct rw_semaphore, Write> w(&pernet_ops_rwsem);
	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
}

void net_ns_barrier(void)
{
	down_write(&pernet_ops_rwsem);
	up_write(&pernet_ops_rwsem);
}

void net_ns_init(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), SMP_CACHE_BYTES,
				       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	rcu_assign_pointer(init_net.gen, ng);
	get_random_bytes(&init_net.hash_mix, sizeof(u32));
	{
		Guard<struct rw_semaphore, Write> w(&net_rwsem);
		list_add_tail_rcu(&init_net.list, &net_namespace_list);
	}
	if (register_pernet_subsys(&net_ns_ops))
		panic("Could not register network namespace subsystems");
	rtnl_net_register();
}

} // extern "C"

namespace {

/* The work queue needs the worker pools, which come after the first
 * registrations. It is a single-thread queue of the old kind: tearing a
 * namespace down flushes the backlogs through the high-priority system
 * queue, a wait the flush-dependency check accepts only from such queues.
 * The wait cannot deadlock under memory pressure: the check guards
 * queues that reclaim itself waits for, and nothing that frees memory
 * waits for a namespace to go. At worst the flush waits until its pool
 * can make a worker, which the pool retries until memory comes back
 * from reclaim or the out-of-memory killer, neither of which needs this
 * queue to move. */
int __init net_ns_wq_init(void)
{
	netns_wq = alloc_ordered_workqueue("netns", __WQ_LEGACY | WQ_UNBOUND | WQ_MEM_RECLAIM);
	if (!netns_wq)
		panic("Could not create netns workq");
	return 0;
}

} // namespace

pure_initcall(net_ns_wq_init);
