/* The netfilter hook core: registration of hook functions per namespace
 * (and per device for the device hooks), the ordered arrays the packet
 * paths walk, the walk with its verdicts, and the glue to an optional
 * connection tracker.
 *
 * Arrays are never changed in place once published: every change builds a
 * new one and frees the old after a grace period, so a walker that read
 * the head finishes on the array it started with. A removed entry that
 * cannot be compacted away stays as accept_all. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

extern "C" {

struct static_key_false nf_hooks_needed[NFPROTO_NUMPROTO][NF_INET_NUMHOOKS];
const struct nf_ct_hook __rcu *nf_ct_hook;

unsigned int accept_all(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	(void)priv;
	(void)skb;
	(void)state;
	return NF_ACCEPT;
}

} // extern "C"

namespace {

DEFINE_MUTEX(nf_hook_mutex);

const struct nf_hook_ops dummy_ops = {.hook = accept_all, .priority = INT_MIN};

bool removed(const struct nf_hook_ops *ops) { return ops == &dummy_ops; }

struct nf_hook_entries *allocate_hook_entries(unsigned int num)
{
	if (num == 0)
		return nullptr;
	size_t alloc = sizeof(struct nf_hook_entries) + sizeof(struct nf_hook_entry) * num +
		       sizeof(struct nf_hook_ops *) * num + sizeof(struct nf_hook_entries_rcu_head);
	auto *e = static_cast<struct nf_hook_entries *>(kvzalloc(alloc, GFP_KERNEL_ACCOUNT));
	if (e)
		e->num_hook_entries = num;
	return e;
}

struct nf_hook_entries_rcu_head *rcu_head_of(struct nf_hook_entries *e)
{
	return reinterpret_cast<struct nf_hook_entries_rcu_head *>(nf_hook_entries_get_hook_ops(e) +
								   e->num_hook_entries);
}

void free_hook_entries_rcu_cb(struct rcu_head *h)
{
	auto *head = container_of(h, struct nf_hook_entries_rcu_head, head);
	kvfree(head->allocation);
}

void nf_hook_entries_free(struct nf_hook_entries *e)
{
	if (!e)
		return;
	struct nf_hook_entries_rcu_head *head = rcu_head_of(e);
	head->allocation = e;
	call_rcu(&head->head, free_hook_entries_rcu_cb);
}

/* The new array for one more registration: live entries in ascending
 * priority order, the newest first among equal priorities. */
struct nf_hook_entries *nf_hook_entries_grow(const struct nf_hook_entries *old, const struct nf_hook_ops *reg,
					     int *err)
{
	unsigned int alloc_entries = 1;
	if (old) {
		struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
		for (unsigned int i = 0; i < old->num_hook_entries; i++) {
			if (removed(orig_ops[i]))
				continue;
			if (reg->hook_ops_type == NF_HOOK_OP_BPF && orig_ops[i]->priority == reg->priority) {
				*err = -EBUSY;
				return nullptr;
			}
			alloc_entries++;
		}
	}
	if (alloc_entries > NF_MAX_HOOKS) {
		*err = -E2BIG;
		return nullptr;
	}
	struct nf_hook_entries *n = allocate_hook_entries(alloc_entries);
	if (!n) {
		*err = -ENOMEM;
		return nullptr;
	}
	struct nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
	unsigned int j = 0;
	bool inserted = false;
	if (old) {
		struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
		for (unsigned int i = 0; i < old->num_hook_entries; i++) {
			if (removed(orig_ops[i]))
				continue;
			if (!inserted && reg->priority <= orig_ops[i]->priority) {
				n->hooks[j] = {reg->hook, reg->priv};
				new_ops[j++] = const_cast<struct nf_hook_ops *>(reg);
				inserted = true;
			}
			n->hooks[j] = old->hooks[i];
			new_ops[j++] = orig_ops[i];
		}
	}
	if (!inserted) {
		n->hooks[j] = {reg->hook, reg->priv};
		new_ops[j] = const_cast<struct nf_hook_ops *>(reg);
	}
	return n;
}

void hooks_validate(const struct nf_hook_entries *hooks)
{
	struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(hooks);
	int prio = INT_MIN;
	for (unsigned int i = 0; i < hooks->num_hook_entries; i++) {
		if (removed(orig_ops[i]))
			continue;
		WARN_ON(orig_ops[i]->priority < prio);
		prio = orig_ops[i]->priority;
	}
}

/* Drops the removed entries: none left publishes an empty head; when the
 * smaller array cannot be allocated the old one stays, removed entries
 * and all. Returns the array that was replaced, if any. */
struct nf_hook_entries *nf_hook_entries_compact(struct nf_hook_entries __rcu **pp, struct nf_hook_entries *old)
{
	struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
	unsigned int live = 0;
	for (unsigned int i = 0; i < old->num_hook_entries; i++)
		if (!removed(orig_ops[i]))
			live++;
	if (live == old->num_hook_entries)
		return nullptr;
	struct nf_hook_entries *n = nullptr;
	if (live) {
		n = allocate_hook_entries(live);
		if (!n)
			return nullptr;
		struct nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
		unsigned int j = 0;
		for (unsigned int i = 0; i < old->num_hook_entries; i++) {
			if (removed(orig_ops[i]))
				continue;
			n->hooks[j] = old->hooks[i];
			new_ops[j++] = orig_ops[i];
		}
		hooks_validate(n);
	}
	rcu_assign_pointer(*pp, n);
	return old;
}

/* Marks the registration's entry removed; walkers in progress keep
 * calling something harmless. */
bool nf_remove_net_hook(struct nf_hook_entries *old, const struct nf_hook_ops *unreg)
{
	struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
	for (unsigned int i = 0; i < old->num_hook_entries; i++) {
		if (orig_ops[i] != unreg)
			continue;
		WRITE_ONCE(old->hooks[i].hook, accept_all);
		WRITE_ONCE(orig_ops[i], const_cast<struct nf_hook_ops *>(&dummy_ops));
		return true;
	}
	return false;
}

template <size_t N> struct nf_hook_entries __rcu **head_at(struct nf_hook_entries __rcu *(&heads)[N], unsigned int hooknum)
{
	return hooknum < N ? &heads[hooknum] : nullptr;
}

struct nf_hook_entries __rcu **nf_hook_entry_head(struct net *net, int pf, unsigned int hooknum,
						  struct net_device *dev)
{
	switch (pf) {
	case NFPROTO_NETDEV:
		if (!dev || dev_net(dev) != net)
			return nullptr;
		if (hooknum == NF_NETDEV_INGRESS)
			return reinterpret_cast<struct nf_hook_entries __rcu **>(&dev->nf_hooks_ingress);
		if (hooknum == NF_NETDEV_EGRESS)
			return reinterpret_cast<struct nf_hook_entries __rcu **>(&dev->nf_hooks_egress);
		return nullptr;
	case NFPROTO_INET:
		if (hooknum != NF_INET_INGRESS || !dev || dev_net(dev) != net)
			return nullptr;
		return reinterpret_cast<struct nf_hook_entries __rcu **>(&dev->nf_hooks_ingress);
	case NFPROTO_IPV4:
		return head_at(net->nf.hooks_ipv4, hooknum);
	case NFPROTO_IPV6:
		return head_at(net->nf.hooks_ipv6, hooknum);
	case NFPROTO_ARP:
		return head_at(net->nf.hooks_arp, hooknum);
	case NFPROTO_BRIDGE:
		return head_at(net->nf.hooks_bridge, hooknum);
	default:
		WARN_ON_ONCE(1);
		return nullptr;
	}
}

/* The static key of the point a registration counts in: device ingress
 * of the inet family shares the netdev ingress key. */
struct static_key_false *hook_key(int pf, unsigned int hooknum)
{
	if (pf == NFPROTO_INET && hooknum == NF_INET_INGRESS)
		return &nf_hooks_needed[NFPROTO_NETDEV][NF_NETDEV_INGRESS];
	if (pf < 0 || pf >= NFPROTO_NUMPROTO || hooknum >= NF_INET_NUMHOOKS)
		return nullptr;
	return &nf_hooks_needed[pf][hooknum];
}

/* Until the device core counts hook users: the receive and transmit paths
 * test the netdev keys alone. */
void hook_key_inc(int pf, unsigned int hooknum)
{
	if (struct static_key_false *key = hook_key(pf, hooknum))
		atomic_inc(&key->key.enabled);
}

void hook_key_dec(int pf, unsigned int hooknum)
{
	if (struct static_key_false *key = hook_key(pf, hooknum))
		atomic_dec(&key->key.enabled);
}

int __nf_register_net_hook(struct net *net, int pf, const struct nf_hook_ops *reg)
{
	if (pf == NFPROTO_NETDEV && reg->hooknum != NF_NETDEV_INGRESS && reg->hooknum != NF_NETDEV_EGRESS)
		return -EINVAL;
	struct nf_hook_entries __rcu **pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
	if (!pp)
		return -EINVAL;
	struct nf_hook_entries *p;
	{
		Guard<struct mutex> g(&nf_hook_mutex);
		p = rcu_dereference_protected(*pp, lockdep_is_held(&nf_hook_mutex));
		int err = 0;
		struct nf_hook_entries *new_hooks = nf_hook_entries_grow(p, reg, &err);
		if (!new_hooks)
			return err;
		hooks_validate(new_hooks);
		rcu_assign_pointer(*pp, new_hooks);
	}
	hook_key_inc(pf, reg->hooknum);
	nf_hook_entries_free(p);
	return 0;
}

void __nf_unregister_net_hook(struct net *net, int pf, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries __rcu **pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
	if (!pp)
		return;
	struct nf_hook_entries *replaced = nullptr;
	{
		Guard<struct mutex> g(&nf_hook_mutex);
		struct nf_hook_entries *p = rcu_dereference_protected(*pp, lockdep_is_held(&nf_hook_mutex));
		if (WARN_ON_ONCE(!p))
			return;
		if (nf_remove_net_hook(p, reg))
			hook_key_dec(pf, reg->hooknum);
		else
			WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
		replaced = nf_hook_entries_compact(pp, p);
	}
	if (!replaced)
		return;
	nf_queue_nf_hook_drop(net);
	nf_hook_entries_free(replaced);
}

} // namespace

extern "C" {

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *reg)
{
	if (reg->pf != NFPROTO_INET || reg->hooknum == NF_INET_INGRESS)
		return __nf_register_net_hook(net, reg->pf, reg);
	int err = __nf_register_net_hook(net, NFPROTO_IPV4, reg);
	if (err < 0)
		return err;
	err = __nf_register_net_hook(net, NFPROTO_IPV6, reg);
	if (err < 0) {
		__nf_unregister_net_hook(net, NFPROTO_IPV4, reg);
		return err;
	}
	return 0;
}

void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *reg)
{
	if (reg->pf != NFPROTO_INET || reg->hooknum == NF_INET_INGRESS) {
		__nf_unregister_net_hook(net, reg->pf, reg);
		return;
	}
	__nf_unregister_net_hook(net, NFPROTO_IPV4, reg);
	__nf_unregister_net_hook(net, NFPROTO_IPV6, reg);
}

int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = nf_register_net_hook(net, &reg[i]);
		if (err) {
			while (i-- > 0)
				nf_unregister_net_hook(net, &reg[i]);
			return err;
		}
	}
	return 0;
}

void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		nf_unregister_net_hook(net, &reg[i]);
}

int nf_hook_entries_insert_raw(struct nf_hook_entries __rcu **pp, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries *p = rcu_dereference_protected(*pp, true);
	int err = 0;
	struct nf_hook_entries *new_hooks = nf_hook_entries_grow(p, reg, &err);
	if (!new_hooks)
		return err;
	hooks_validate(new_hooks);
	rcu_assign_pointer(*pp, new_hooks);
	nf_hook_entries_free(p);
	return 0;
}

void nf_hook_entries_delete_raw(struct nf_hook_entries __rcu **pp, const struct nf_hook_ops *reg)
{
	struct nf_hook_entries *p = rcu_dereference_protected(*pp, true);
	if (!p)
		return;
	nf_remove_net_hook(p, reg);
	nf_hook_entries_free(nf_hook_entries_compact(pp, p));
}

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int s)
{
	for (; s < e->num_hook_entries; s++) {
		unsigned int verdict = e->hooks[s].hook(e->hooks[s].priv, skb, state);
		switch (verdict & NF_VERDICT_MASK) {
		case NF_ACCEPT:
			break;
		case NF_DROP: {
			kfree_skb_reason(skb, SKB_DROP_REASON_NETFILTER_DROP);
			int ret = -(int)(verdict >> NF_VERDICT_QBITS);
			return ret ? ret : -EPERM;
		}
		case NF_QUEUE: {
			int ret = nf_queue(skb, state, s, verdict);
			if (ret == 1)
				break;
			return ret;
		}
		case NF_STOLEN:
			return -(int)(verdict >> NF_VERDICT_QBITS);
		default:
			WARN_ON_ONCE(1);
			return 0;
		}
	}
	return 1;
}

void nf_hook_slow_list(struct list_head *head, struct nf_hook_state *state, const struct nf_hook_entries *e)
{
	LIST_HEAD(sublist);
	struct sk_buff *skb, *next;
	list_for_each_entry_safe(skb, next, head, list) {
		list_del(&skb->list);
		skb_mark_not_on_list(skb);
		if (nf_hook_slow(skb, state, e, 0) == 1)
			list_add_tail(&skb->list, &sublist);
	}
	INIT_LIST_HEAD(head);
	list_splice(&sublist, head);
}

void nf_conntrack_destroy(unsigned long nfct)
{
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (!WARN_ON_ONCE(!ct_hook))
		ct_hook->destroy(nfct);
	rcu_read_unlock();
}

void nf_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb)
{
	if (!skb->_nfct)
		return;
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (ct_hook)
		ct_hook->attach(nskb, skb);
	rcu_read_unlock();
}

bool nf_ct_get_tuple_skb(void *dst_tuple, const struct sk_buff *skb)
{
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	bool ret = ct_hook && ct_hook->get_tuple_skb(dst_tuple, skb);
	rcu_read_unlock();
	return ret;
}

void nf_ct_set_closing(unsigned long nfct)
{
	if (!nfct)
		return;
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	if (ct_hook)
		ct_hook->set_closing(nfct);
	rcu_read_unlock();
}

} // extern "C"

namespace {

int netfilter_net_init(struct net *net)
{
	for (auto &h : net->nf.hooks_ipv4)
		RCU_INIT_POINTER(h, nullptr);
	for (auto &h : net->nf.hooks_ipv6)
		RCU_INIT_POINTER(h, nullptr);
	for (auto &h : net->nf.hooks_arp)
		RCU_INIT_POINTER(h, nullptr);
	for (auto &h : net->nf.hooks_bridge)
		RCU_INIT_POINTER(h, nullptr);
	net->nf.proc_netfilter = proc_mkdir("netfilter", net->proc_net);
	if (!net->nf.proc_netfilter) {
		if (!net_eq(net, &init_net))
			pr_err("cannot create netfilter proc entry");
		return -ENOMEM;
	}
	return 0;
}

void netfilter_net_exit(struct net *net) { remove_proc_entry("netfilter", net->proc_net); }

struct pernet_operations netfilter_net_ops = {
	.init = netfilter_net_init,
	.exit = netfilter_net_exit,
};

} // namespace

extern "C" {

/* Until the lightweight-tunnel switch and the logger registry: only the
 * hook core's namespace set-up is registered. */
int netfilter_init(void) { return register_pernet_subsys(&netfilter_net_ops); }

} // extern "C"
