/* Network devices: allocation of the record and its queues, names and
 * their templates, interface indices, lookups and the flags user space
 * sees. */
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/ethtool.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>
#include <korvu/xarray.h>

/* The most names one template may number. */
#define NETDEV_TEMPLATE_MAX 32768

/* The top bits of the golden-ratio product spread names over buckets. */
static inline unsigned int name_bucket(unsigned int hash, unsigned int bits) { return (hash * 0x61C88647u) >> (32 - bits); }

static inline struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	unsigned int hash = full_name_hash(net, name, strnlen(name, IFNAMSIZ));

	return &net->dev_name_head[name_bucket(hash, NETDEV_HASHBITS)];
}

static inline struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

extern "C" {

/* ---- names ---- */

struct netdev_name_node *netdev_name_node_lookup(struct net *net, const char *name)
{
	struct hlist_head *head = dev_name_hash(net, name);
	struct netdev_name_node *name_node;

	hlist_for_each_entry(name_node, head, hlist) if (!strcmp(name_node->name, name)) return name_node;
	return nullptr;
}

struct netdev_name_node *netdev_name_node_lookup_rcu(struct net *net, const char *name)
{
	struct hlist_head *head = dev_name_hash(net, name);
	struct netdev_name_node *name_node;

	hlist_for_each_entry_rcu(name_node, head, hlist) if (!strcmp(name_node->name, name)) return name_node;
	return nullptr;
}

static bool netdev_name_in_use(struct net *net, const char *name) { return netdev_name_node_lookup(net, name); }

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;

	while (*name) {
		/* Separators of paths and of alias names, and white space,
		 * would confuse the tools that print names. */
		if (*name == '/' || *name == ':' || isspace((unsigned char)*name) || (unsigned char)*name == 160)
			return false;
		name++;
	}
	return true;
}

/* The lowest number the template names no device with yet. */
static int __dev_alloc_name(struct net *net, const char *name, char *res)
{
	int i = 0;
	const char *p;
	const int max_netdevices = NETDEV_TEMPLATE_MAX;
	unsigned long *inuse;
	struct net_device *d;
	char buf[IFNAMSIZ];

	/* Exactly one %d and no other conversion. */
	p = strchr(name, '%');
	if (!p || p[1] != 'd' || strchr(p + 2, '%'))
		return -EINVAL;

	inuse = bitmap_zalloc(max_netdevices, GFP_ATOMIC);
	if (!inuse)
		return -ENOMEM;

	for_each_netdev(net, d)
	{
		struct netdev_name_node *name_node;

		netdev_for_each_altname(d, name_node)
		{
			if (sscanf(name_node->name, name, &i) != 1)
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;

			/* Only names the template itself would print count:
			 * "eth01" does not occupy number 1. */
			snprintf(buf, IFNAMSIZ, name, i);
			if (!strncmp(buf, name_node->name, IFNAMSIZ))
				__set_bit(i, inuse);
		}
		if (sscanf(d->name, name, &i) != 1)
			continue;
		if (i < 0 || i >= max_netdevices)
			continue;

		snprintf(buf, IFNAMSIZ, name, i);
		if (!strncmp(buf, d->name, IFNAMSIZ))
			__set_bit(i, inuse);
	}

	i = (int)find_first_zero_bit(inuse, max_netdevices);
	bitmap_free(inuse);
	if (i == max_netdevices)
		return -ENFILE;

	/* The template may share storage with res. */
	strscpy(buf, name, IFNAMSIZ);
	/* A number too long for the name would be cut to one already taken
	 * (after "abcdefghijklm99" comes "abcdefghijklm10" again). */
	char whole[2 * IFNAMSIZ];
	if (snprintf(whole, sizeof(whole), buf, i) >= IFNAMSIZ)
		return -ENFILE;
	snprintf(res, IFNAMSIZ, buf, i);
	return i;
}

int dev_prep_valid_name(struct net *net, struct net_device *dev, const char *want_name, char *res, int dup_errno)
{
	(void)dev;
	if (!dev_valid_name(want_name))
		return -EINVAL;

	if (strchr(want_name, '%'))
		return __dev_alloc_name(net, want_name, res);

	if (netdev_name_in_use(net, want_name))
		return -dup_errno;
	if (res != want_name)
		strscpy(res, want_name, IFNAMSIZ);
	return 0;
}

int dev_alloc_name(struct net_device *dev, const char *name)
{
	return dev_prep_valid_name(dev_net(dev), dev, name, dev->name, ENFILE);
}

/* ---- indices ---- */

int dev_index_reserve(struct net *net, u32 ifindex)
{
	int err;

	if (ifindex > INT_MAX)
		return -EINVAL;

	if (!ifindex)
		err = xa_alloc_cyclic(&net->dev_by_index, &ifindex, nullptr, xa_limit_31b, &net->ifindex,
				      GFP_KERNEL);
	else
		err = xa_insert(&net->dev_by_index, ifindex, nullptr, GFP_KERNEL);
	if (err < 0)
		return err;

	return (int)ifindex;
}

void dev_index_release(struct net *net, int ifindex)
{
	/* Expect only unused indexes; a registered device owns its entry. */
	WARN_ON(xa_erase(&net->dev_by_index, ifindex));
}

/* ---- lookups ---- */

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct netdev_name_node *node_name = netdev_name_node_lookup(net, name);

	return node_name ? node_name->dev : nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct netdev_name_node *node_name = netdev_name_node_lookup_rcu(net, name);

	return node_name ? node_name->dev : nullptr;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = dev_get_by_name_rcu(net, name);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	struct hlist_head *head = dev_index_hash(net, ifindex);

	hlist_for_each_entry(dev, head, index_hlist) if (dev->ifindex == ifindex) return dev;
	return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;
	struct hlist_head *head = dev_index_hash(net, ifindex);

	hlist_for_each_entry_rcu(dev, head, index_hlist) if (dev->ifindex == ifindex) return dev;
	return nullptr;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

int netdev_get_name(struct net *net, char *name, int ifindex)
{
	struct net_device *dev;
	int ret = 0;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (!dev)
		ret = -ENODEV;
	else
		netdev_copy_name(dev, name);
	rcu_read_unlock();
	return ret;
}

struct net_device *netdev_get_by_name(struct net *net, const char *name, netdevice_tracker *tracker, gfp_t gfp)
{
	return dev_get_by_name(net, name);
}

struct net_device *netdev_get_by_index(struct net *net, int ifindex, netdevice_tracker *tracker, gfp_t gfp)
{
	return dev_get_by_index(net, ifindex);
}

/* Renames hold the write side; a copy that overlapped one is redone. */
DEFINE_SEQLOCK(netdev_rename_lock);

void netdev_copy_name(struct net_device *dev, char *name)
{
	unsigned int seq;

	do {
		seq = read_seqbegin(&netdev_rename_lock);
		strscpy(name, dev->name, IFNAMSIZ);
	} while (read_seqretry(&netdev_rename_lock, seq));
}

/* ---- name nodes ---- */

static struct netdev_name_node *netdev_name_node_alloc(struct net_device *dev, const char *name)
{
	auto *name_node = (struct netdev_name_node *)kmalloc(sizeof(struct netdev_name_node), GFP_KERNEL);
	if (!name_node)
		return nullptr;
	INIT_HLIST_NODE(&name_node->hlist);
	name_node->dev = dev;
	name_node->name = name;
	return name_node;
}

struct netdev_name_node *netdev_name_node_head_alloc(struct net_device *dev)
{
	struct netdev_name_node *name_node = netdev_name_node_alloc(dev, dev->name);
	if (!name_node)
		return nullptr;
	INIT_LIST_HEAD(&name_node->list);
	return name_node;
}

void netdev_name_node_add(struct net *net, struct netdev_name_node *name_node)
{
	hlist_add_head_rcu(&name_node->hlist, dev_name_hash(net, name_node->name));
}

void netdev_name_node_del(struct netdev_name_node *name_node) { hlist_del_rcu(&name_node->hlist); }

/* The name passes to the node on success. */
int netdev_name_node_alt_create(struct net_device *dev, const char *name)
{
	struct net *net = dev_net(dev);

	if (netdev_name_node_lookup(net, name))
		return -EEXIST;
	struct netdev_name_node *name_node = netdev_name_node_alloc(dev, name);
	if (!name_node)
		return -ENOMEM;
	netdev_name_node_add(net, name_node);
	list_add_tail_rcu(&name_node->list, &dev->name_node->list);
	return 0;
}

void netdev_name_node_alt_free(struct rcu_head *head)
{
	struct netdev_name_node *name_node = container_of(head, struct netdev_name_node, rcu);
	kfree(name_node->name);
	kfree(name_node);
}

static void __netdev_name_node_alt_destroy(struct netdev_name_node *name_node)
{
	netdev_name_node_del(name_node);
	list_del(&name_node->list);
	call_rcu(&name_node->rcu, netdev_name_node_alt_free);
}

int netdev_name_node_alt_destroy(struct net_device *dev, const char *name)
{
	struct netdev_name_node *name_node = netdev_name_node_lookup(dev_net(dev), name);

	if (!name_node)
		return -ENOENT;
	/* The primary name, or another device's name, is not this
	 * device's alternative name to drop. */
	if (name_node == dev->name_node || name_node->dev != dev)
		return -EINVAL;
	__netdev_name_node_alt_destroy(name_node);
	return 0;
}

/* Frees the alternative nodes and the primary one of a device no lookup
 * can reach any more. */
void netdev_name_node_free_all(struct net_device *dev)
{
	struct netdev_name_node *name_node, *tmp;

	if (!dev->name_node)
		return;
	list_for_each_entry_safe(name_node, tmp, &dev->name_node->list, list) {
		list_del(&name_node->list);
		kfree(name_node->name);
		kfree(name_node);
	}
	kfree(dev->name_node);
	dev->name_node = nullptr;
}

/* ---- the namespace's tables ---- */

/* Dumps compare against the sequence; 0 stays the "never seen" mark. */
static void dev_base_seq_inc(struct net *net)
{
	if (++net->dev_base_seq == 0)
		net->dev_base_seq = 1;
}

void list_netdevice(struct net_device *dev)
{
	struct netdev_name_node *name_node;
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	netdev_name_node_add(net, dev->name_node);
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	netdev_for_each_altname(dev, name_node)
		netdev_name_node_add(net, name_node);
	/* The index was reserved: its slot holds nothing yet. */
	WARN_ON(xa_store(&net->dev_by_index, dev->ifindex, dev, GFP_KERNEL));
	dev_base_seq_inc(net);
}

void unlist_netdevice(struct net_device *dev)
{
	struct netdev_name_node *name_node;
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	xa_erase(&net->dev_by_index, dev->ifindex);
	netdev_for_each_altname(dev, name_node)
		netdev_name_node_del(name_node);
	list_del_rcu(&dev->dev_list);
	netdev_name_node_del(dev->name_node);
	hlist_del_rcu(&dev->index_hlist);
	dev_base_seq_inc(net);
}

bool dev_addr_cmp(struct net_device *dev, unsigned short type, const char *ha)
{
	return dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len);
}

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;

	for_each_netdev_rcu(net, dev) if (dev_addr_cmp(dev, type, ha)) return dev;
	return nullptr;
}

struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev) if (dev_addr_cmp(dev, type, ha)) return dev;
	return nullptr;
}

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	struct net_device *dev, *ret = nullptr;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) if (dev->type == type)
	{
		dev_hold(dev);
		ret = dev;
		break;
	}
	rcu_read_unlock();
	return ret;
}

struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev) if (((dev->flags ^ if_flags) & mask) == 0) return dev;
	return nullptr;
}

/* ---- queries ---- */

unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags;

	flags = (READ_ONCE(dev->flags) & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
		(READ_ONCE(dev->gflags) & (IFF_PROMISC | IFF_ALLMULTI));

	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
		return dev->netdev_ops->ndo_get_iflink(dev);
	return READ_ONCE(dev->ifindex);
}

/* The largest segment the device takes; what the stack sends it
 * follows. */
void netif_set_tso_max_size(struct net_device *dev, unsigned int size)
{
	dev->tso_max_size = min(size, GSO_MAX_SIZE);
	if (size < READ_ONCE(dev->gso_max_size)) {
		WRITE_ONCE(dev->gso_max_size, size);
		/* IPv4 never went past the legacy size. */
		if (size <= GSO_LEGACY_MAX_SIZE)
			WRITE_ONCE(dev->gso_ipv4_max_size, size);
	}
	if (size < READ_ONCE(dev->gso_ipv4_max_size))
		WRITE_ONCE(dev->gso_ipv4_max_size, size);
}

/* ---- allocation ---- */

static void netdev_init_one_queue(struct net_device *dev, struct netdev_queue *queue, void *_unused)
{
	(void)_unused;
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	queue->numa_node = NUMA_NO_NODE;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
}

static int netif_alloc_netdev_queues(struct net_device *dev)
{
	unsigned int count = dev->num_tx_queues;
	struct netdev_queue *tx;
	size_t sz = count * sizeof(*tx);

	if (count < 1 || count > 0xffff)
		return -EINVAL;

	tx = (struct netdev_queue *)kvzalloc(sz, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
	if (!tx)
		return -ENOMEM;

	dev->_tx = tx;
	for (unsigned int i = 0; i < count; i++)
		netdev_init_one_queue(dev, &tx[i], nullptr);
	spin_lock_init(&dev->tx_global_lock);
	return 0;
}

static int netif_alloc_rx_queues(struct net_device *dev)
{
	unsigned int i, count = dev->num_rx_queues;
	struct netdev_rx_queue *rx;
	size_t sz = count * sizeof(*rx);
	int err = 0;

	BUG_ON(count < 1);

	rx = (struct netdev_rx_queue *)kvzalloc(sz, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
	if (!rx)
		return -ENOMEM;

	dev->_rx = rx;

	for (i = 0; i < count; i++) {
		rx[i].dev = dev;

		/* XDP programs of each queue learn its number from here. */
		err = __xdp_rxq_info_reg(&rx[i].xdp_rxq, dev, i, 0, 0);
		if (err < 0)
			goto err_rxq_info;
	}
	return 0;

err_rxq_info:
	/* Unregister only what was registered. */
	while (i--)
		xdp_rxq_info_unreg(&rx[i].xdp_rxq);
	kvfree(dev->_rx);
	dev->_rx = nullptr;
	return err;
}

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs)
{
	struct net_device *dev;
	size_t size;

	BUG_ON(strlen(name) >= sizeof(dev->name));

	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}

	if (sizeof_priv < 0 || __builtin_add_overflow(sizeof(struct net_device), (size_t)sizeof_priv, &size))
		return nullptr;

	dev = (struct net_device *)kvzalloc(size, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
	if (!dev)
		return nullptr;

	dev->priv_len = sizeof_priv;

	dev->pcpu_refcnt = alloc_percpu(int);
	if (!dev->pcpu_refcnt)
		goto free_dev;
	dev_hold(dev);

	if (dev_addr_init(dev))
		goto free_pcpu;

	dev_mc_init(dev);
	dev_uc_init(dev);

	dev->nd_net = &init_net;

	dev->gso_max_size = 65536;
	dev->gso_ipv4_max_size = 65536;
	dev->gso_max_segs = 65535;
	dev->gro_max_size = 65536;
	dev->gro_ipv4_max_size = 65536;
	dev->tso_max_size = 65536;
	dev->tso_max_segs = 65535;
	dev->xdp_zc_max_segs = 1;
	dev->upper_level = 1;
	dev->lower_level = 1;

	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->ptype_all);
	INIT_LIST_HEAD(&dev->ptype_specific);
	INIT_LIST_HEAD(&dev->net_notifier_list);
	for (unsigned int i = 0; i < ARRAY_SIZE(dev->qdisc_hash); i++)
		INIT_HLIST_HEAD(&dev->qdisc_hash[i]);
	spin_lock_init(&dev->addr_list_lock);

	dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	setup(dev);

	if (!dev->tx_queue_len) {
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->tx_queue_len = 1000;
	}

	dev->num_tx_queues = txqs;
	dev->real_num_tx_queues = txqs;
	if (netif_alloc_netdev_queues(dev))
		goto free_all;

	dev->num_rx_queues = rxqs;
	dev->real_num_rx_queues = rxqs;
	if (netif_alloc_rx_queues(dev))
		goto free_all;

	dev->ethtool = kzalloc(sizeof(struct ethtool_netdev_state), GFP_KERNEL_ACCOUNT);
	if (!dev->ethtool)
		goto free_all;

	strscpy(dev->name, name, IFNAMSIZ);
	dev->name_assign_type = name_assign_type;
	dev->group = 0;
	if (!dev->ethtool_ops)
		dev->ethtool_ops = &default_ethtool_ops;

	RCU_INIT_POINTER(dev->nf_hooks_ingress, nullptr);
	RCU_INIT_POINTER(dev->nf_hooks_egress, nullptr);
	return dev;

free_all:
	free_netdev(dev);
	return nullptr;

free_pcpu:
	free_percpu(dev->pcpu_refcnt);
free_dev:
	kvfree(dev);
	return nullptr;
}

struct net_device *alloc_netdev_dummy(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "dummy#", NET_NAME_UNKNOWN, init_dummy_netdev_core, 1, 1);
}

} // extern "C"

/* Every namespace but the first gets its own device hash tables; the
 * first one's are static. */
static struct hlist_head *netdev_create_hash(void)
{
	auto *hash = (struct hlist_head *)kmalloc_array(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL);
	if (hash)
		for (int i = 0; i < NETDEV_HASHENTRIES; i++)
			INIT_HLIST_HEAD(&hash[i]);
	return hash;
}

static int netdev_init(struct net *net)
{
	net->netdev_chain.head = nullptr;
	if (net == &init_net)
		return 0;
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = netdev_create_hash();
	if (!net->dev_name_head)
		return -ENOMEM;
	net->dev_index_head = netdev_create_hash();
	if (!net->dev_index_head) {
		kfree(net->dev_name_head);
		return -ENOMEM;
	}
	xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);
	return 0;
}

static void netdev_exit(struct net *net)
{
	if (net == &init_net)
		return;
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	xa_destroy(&net->dev_by_index);
	WARN_ON_ONCE(!list_empty(&net->dev_base_head));
}

static struct pernet_operations netdev_net_ops = {
	.init = netdev_init,
	.exit = netdev_exit,
};

static int netdev_hash_init(void) { return register_pernet_subsys(&netdev_net_ops); }
core_initcall(netdev_hash_init);
