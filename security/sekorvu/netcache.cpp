// Caches of the labels of network objects: interfaces, node addresses,
// ports and InfiniBand partition keys. The policy's object-context lookups
// walk lists, and the packet paths ask for these labels on almost every
// packet.
//
// Readers walk a bucket under RCU without a lock. A miss takes the
// cache's lock, searches again, asks the security server and inserts the
// answer at the head of its bucket. Interfaces are bounded in total (1024),
// the other caches per bucket (16, the oldest record leaving first). Each
// lock guards its cache's lists, bucket sizes and (interfaces) the total;
// the interface, node and port locks are taken with bottom halves off, the
// partition-key lock with interrupts off. Removed records are freed after
// a grace period. Every policy change empties all four caches, so no
// record outlives the policy that labelled it.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "include/avc.h"
#include "include/netcache.h"
#include "include/objsec.h"
#include "include/security.h"

#define SEK_NETIF_HASH_SIZE 64
#define SEK_NETIF_HASH_MAX 1024
#define SEK_NETCACHE_BUCKETS 256
#define SEK_NETCACHE_BUCKET_MAX 16

struct sek_netif {
	struct netif_security_struct nsec;
	struct list_head list;
	struct rcu_head rcu;
};

struct sek_netnode {
	struct netnode_security_struct nsec;
	struct list_head list;
	struct rcu_head rcu;
};

struct sek_netport {
	struct netport_security_struct psec;
	struct list_head list;
	struct rcu_head rcu;
};

struct sek_ib_pkey {
	struct pkey_security_struct psec;
	struct list_head list;
	struct rcu_head rcu;
};

/* A bucket with its bound: the node, port and partition-key caches. */
struct sek_netcache_bkt {
	unsigned int size;
	struct list_head list;
};
#define sek_netnode_bkt sek_netcache_bkt
#define sek_netport_bkt sek_netcache_bkt
#define sek_ib_pkey_bkt sek_netcache_bkt

static struct list_head sek_netif_hash[SEK_NETIF_HASH_SIZE];
static u32 sek_netif_total;
static DEFINE_SPINLOCK(sek_netif_lock);

static struct sek_netnode_bkt sek_netnode_hash[SEK_NETCACHE_BUCKETS];
static DEFINE_SPINLOCK(sek_netnode_lock);

static struct sek_netport_bkt sek_netport_hash[SEK_NETCACHE_BUCKETS];
static DEFINE_SPINLOCK(sek_netport_lock);

static struct sek_ib_pkey_bkt sek_ib_pkey_hash[SEK_NETCACHE_BUCKETS];
static DEFINE_SPINLOCK(sek_ib_pkey_lock);

/* Each cache is set up at start-up when the module runs; until then its
 * lookups go to the security server and its flush does nothing. */
static bool sek_netif_ready, sek_netnode_ready, sek_netport_ready, sek_ib_pkey_ready;

namespace {

/* Puts rec at the head of its bucket; a full bucket loses its oldest
 * record. Caller holds the cache's lock. */
template <typename Rec> void bkt_insert(struct sek_netcache_bkt *bkt, Rec *rec)
{
	list_add_rcu(&rec->list, &bkt->list);
	if (bkt->size == SEK_NETCACHE_BUCKET_MAX) {
		Rec *tail = list_last_entry(&bkt->list, Rec, list);
		list_del_rcu(&tail->list);
		kfree_rcu(tail, rcu);
	} else {
		bkt->size++;
	}
}

/* Empties every bucket. Caller holds the cache's lock. */
template <typename Rec> void bkt_flush(struct sek_netcache_bkt *hash)
{
	for (int i = 0; i < SEK_NETCACHE_BUCKETS; i++) {
		Rec *rec, *tmp;
		list_for_each_entry_safe(rec, tmp, &hash[i].list, list) {
			list_del_rcu(&rec->list);
			kfree_rcu(rec, rcu);
		}
		hash[i].size = 0;
	}
}

void bkt_init(struct sek_netcache_bkt *hash)
{
	for (int i = 0; i < SEK_NETCACHE_BUCKETS; i++) {
		INIT_LIST_HEAD(&hash[i].list);
		hash[i].size = 0;
	}
}

} // namespace

/* Interfaces. */

static unsigned int sek_netif_hashfn(const struct net *ns, int ifindex)
{
	return ((unsigned long)ns + ifindex) & (SEK_NETIF_HASH_SIZE - 1);
}

/* Caller holds the RCU read lock or sek_netif_lock. */
static struct sek_netif *sek_netif_find(const struct net *ns, int ifindex)
{
	struct sek_netif *netif;

	if (!sek_netif_ready)
		return nullptr;
	list_for_each_entry_rcu(netif, &sek_netif_hash[sek_netif_hashfn(ns, ifindex)], list)
		if (net_eq(netif->nsec.ns, ns) && netif->nsec.ifindex == ifindex)
			return netif;
	return nullptr;
}

static int sek_netif_sid_slow(struct net *ns, int ifindex, u32 *sid)
{
	struct net_device *dev = dev_get_by_index(ns, ifindex);
	if (unlikely(!dev)) {
		pr_warn("SEKorvu: failure in %s(), invalid network interface (%d)\n", "sek_netif_sid_slow", ifindex);
		return -ENOENT;
	}

	int ret = 0;
	spin_lock_bh(&sek_netif_lock);
	struct sek_netif *netif = sek_netif_find(ns, ifindex);
	if (netif) {
		*sid = netif->nsec.sid;
		goto out;
	}
	ret = security_netif_sid(dev->name, sid);
	if (ret) {
		pr_warn("SEKorvu: failure in %s(), unable to determine network interface label (%d)\n",
			"sek_netif_sid_slow", ifindex);
		goto out;
	}
	if (sek_netif_ready) {
		netif = static_cast<struct sek_netif *>(kzalloc(sizeof(*netif), GFP_ATOMIC));
		if (netif) {
			netif->nsec.ns = ns;
			netif->nsec.ifindex = ifindex;
			netif->nsec.sid = *sid;
			/* Past the bound the label is answered but not kept. */
			if (sek_netif_total >= SEK_NETIF_HASH_MAX) {
				kfree(netif);
			} else {
				list_add_rcu(&netif->list, &sek_netif_hash[sek_netif_hashfn(ns, ifindex)]);
				sek_netif_total++;
			}
		}
	}
out:
	spin_unlock_bh(&sek_netif_lock);
	dev_put(dev);
	return ret;
}

extern "C" int sek_netif_sid(struct net *ns, int ifindex, u32 *sid)
{
	rcu_read_lock();
	struct sek_netif *netif = sek_netif_find(ns, ifindex);
	if (likely(netif)) {
		*sid = netif->nsec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sek_netif_sid_slow(ns, ifindex, sid);
}

static void sek_netif_kill(const struct net *ns, int ifindex)
{
	spin_lock_bh(&sek_netif_lock);
	struct sek_netif *netif = sek_netif_find(ns, ifindex);
	if (netif) {
		list_del_rcu(&netif->list);
		sek_netif_total--;
		kfree_rcu(netif, rcu);
	}
	spin_unlock_bh(&sek_netif_lock);
}

extern "C" void sek_netif_flush(void)
{
	if (!sek_netif_ready)
		return;
	spin_lock_bh(&sek_netif_lock);
	for (int i = 0; i < SEK_NETIF_HASH_SIZE; i++) {
		struct sek_netif *netif, *tmp;
		list_for_each_entry_safe(netif, tmp, &sek_netif_hash[i], list) {
			list_del_rcu(&netif->list);
			kfree_rcu(netif, rcu);
		}
	}
	sek_netif_total = 0;
	spin_unlock_bh(&sek_netif_lock);
}

extern "C" int sek_netif_netdev_notifier_handler(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;

	if (event == NETDEV_DOWN)
		sek_netif_kill(dev_net(dev), dev->ifindex);
	return NOTIFY_DONE;
}

static struct notifier_block sek_netif_netdev_notifier = {
	.notifier_call = sek_netif_netdev_notifier_handler,
};

/* Nodes. */

static unsigned int sek_netnode_hashfn(const void *addr, u16 family)
{
	/* The first octet of an IPv4 address, the first of the last word of
	 * an IPv6 one: the parts that vary most within a site. */
	const u8 *a = static_cast<const u8 *>(addr);
	return family == AF_INET ? a[0] : a[12];
}

static u32 sek_netnode_addrlen(u16 family)
{
	return family == AF_INET ? 4 : 16;
}

/* Caller holds the RCU read lock or sek_netnode_lock. */
static struct sek_netnode *sek_netnode_find(const void *addr, u16 family)
{
	struct sek_netnode *node;

	if (!sek_netnode_ready)
		return nullptr;
	list_for_each_entry_rcu(node, &sek_netnode_hash[sek_netnode_hashfn(addr, family)].list, list)
		if (node->nsec.family == family && !memcmp(&node->nsec.addr, addr, sek_netnode_addrlen(family)))
			return node;
	return nullptr;
}

static int sek_netnode_sid_slow(const void *addr, u16 family, u32 *sid)
{
	int ret = 0;

	spin_lock_bh(&sek_netnode_lock);
	struct sek_netnode *node = sek_netnode_find(addr, family);
	if (node) {
		*sid = node->nsec.sid;
		goto out;
	}
	node = static_cast<struct sek_netnode *>(kzalloc(sizeof(*node), GFP_ATOMIC));
	ret = security_node_sid(family, addr, sek_netnode_addrlen(family), sid);
	if (ret) {
		kfree(node);
		spin_unlock_bh(&sek_netnode_lock);
		pr_warn("SEKorvu: failure in %s(), unable to determine network node label\n", "sek_netnode_sid_slow");
		return ret;
	}
	if (node && sek_netnode_ready) {
		node->nsec.family = family;
		memcpy(&node->nsec.addr, addr, sek_netnode_addrlen(family));
		node->nsec.sid = *sid;
		bkt_insert(&sek_netnode_hash[sek_netnode_hashfn(addr, family)], node);
	} else {
		kfree(node);
	}
out:
	spin_unlock_bh(&sek_netnode_lock);
	return ret;
}

extern "C" int sek_netnode_sid(const void *addr, u16 family, u32 *sid)
{
	if (family != AF_INET && family != AF_INET6)
		return -EAFNOSUPPORT;
	rcu_read_lock();
	struct sek_netnode *node = sek_netnode_find(addr, family);
	if (likely(node)) {
		*sid = node->nsec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sek_netnode_sid_slow(addr, family, sid);
}

extern "C" void sek_netnode_flush(void)
{
	if (!sek_netnode_ready)
		return;
	spin_lock_bh(&sek_netnode_lock);
	bkt_flush<struct sek_netnode>(sek_netnode_hash);
	spin_unlock_bh(&sek_netnode_lock);
}

/* Ports. */

/* Caller holds the RCU read lock or sek_netport_lock. */
static struct sek_netport *sek_netport_find(u8 protocol, u16 pnum)
{
	struct sek_netport *port;

	if (!sek_netport_ready)
		return nullptr;
	list_for_each_entry_rcu(port, &sek_netport_hash[pnum & (SEK_NETCACHE_BUCKETS - 1)].list, list)
		if (port->psec.port == pnum && port->psec.protocol == protocol)
			return port;
	return nullptr;
}

static int sek_netport_sid_slow(u8 protocol, u16 pnum, u32 *sid)
{
	int ret = 0;

	spin_lock_bh(&sek_netport_lock);
	struct sek_netport *port = sek_netport_find(protocol, pnum);
	if (port) {
		*sid = port->psec.sid;
		goto out;
	}
	ret = security_port_sid(protocol, pnum, sid);
	if (ret) {
		spin_unlock_bh(&sek_netport_lock);
		pr_warn("SEKorvu: failure in %s(), unable to determine network port label\n", "sek_netport_sid_slow");
		return ret;
	}
	if (sek_netport_ready) {
		port = static_cast<struct sek_netport *>(kzalloc(sizeof(*port), GFP_ATOMIC));
		if (port) {
			port->psec.port = pnum;
			port->psec.protocol = protocol;
			port->psec.sid = *sid;
			bkt_insert(&sek_netport_hash[pnum & (SEK_NETCACHE_BUCKETS - 1)], port);
		}
	}
out:
	spin_unlock_bh(&sek_netport_lock);
	return ret;
}

extern "C" int sek_netport_sid(u8 protocol, u16 pnum, u32 *sid)
{
	rcu_read_lock();
	struct sek_netport *port = sek_netport_find(protocol, pnum);
	if (likely(port)) {
		*sid = port->psec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sek_netport_sid_slow(protocol, pnum, sid);
}

extern "C" void sek_netport_flush(void)
{
	if (!sek_netport_ready)
		return;
	spin_lock_bh(&sek_netport_lock);
	bkt_flush<struct sek_netport>(sek_netport_hash);
	spin_unlock_bh(&sek_netport_lock);
}

/* Partition keys. */

/* Caller holds the RCU read lock or sek_ib_pkey_lock. */
static struct sek_ib_pkey *sek_ib_pkey_find(u64 subnet_prefix, u16 pkey_num)
{
	struct sek_ib_pkey *pkey;

	if (!sek_ib_pkey_ready)
		return nullptr;
	list_for_each_entry_rcu(pkey, &sek_ib_pkey_hash[pkey_num & (SEK_NETCACHE_BUCKETS - 1)].list, list)
		if (pkey->psec.pkey == pkey_num && pkey->psec.subnet_prefix == subnet_prefix)
			return pkey;
	return nullptr;
}

static int sek_ib_pkey_sid_slow(u64 subnet_prefix, u16 pkey_num, u32 *sid)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sek_ib_pkey_lock, flags);
	struct sek_ib_pkey *pkey = sek_ib_pkey_find(subnet_prefix, pkey_num);
	if (pkey) {
		*sid = pkey->psec.sid;
		goto out;
	}
	ret = security_ib_pkey_sid(subnet_prefix, pkey_num, sid);
	if (ret)
		goto out;
	if (sek_ib_pkey_ready) {
		/* Unlike the other caches, a record that cannot be kept is an
		 * error here. */
		pkey = static_cast<struct sek_ib_pkey *>(kzalloc(sizeof(*pkey), GFP_ATOMIC));
		if (!pkey) {
			ret = -ENOMEM;
			goto out;
		}
		pkey->psec.subnet_prefix = subnet_prefix;
		pkey->psec.pkey = pkey_num;
		pkey->psec.sid = *sid;
		bkt_insert(&sek_ib_pkey_hash[pkey_num & (SEK_NETCACHE_BUCKETS - 1)], pkey);
	}
out:
	spin_unlock_irqrestore(&sek_ib_pkey_lock, flags);
	return ret;
}

extern "C" int sek_ib_pkey_sid(u64 subnet_prefix, u16 pkey_num, u32 *sid)
{
	rcu_read_lock();
	struct sek_ib_pkey *pkey = sek_ib_pkey_find(subnet_prefix, pkey_num);
	if (likely(pkey)) {
		*sid = pkey->psec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sek_ib_pkey_sid_slow(subnet_prefix, pkey_num, sid);
}

extern "C" void sek_ib_pkey_flush(void)
{
	unsigned long flags;

	if (!sek_ib_pkey_ready)
		return;
	spin_lock_irqsave(&sek_ib_pkey_lock, flags);
	bkt_flush<struct sek_ib_pkey>(sek_ib_pkey_hash);
	spin_unlock_irqrestore(&sek_ib_pkey_lock, flags);
}

extern "C" int sekorvu_netcache_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET) {
		sek_netif_flush();
		sek_netnode_flush();
		sek_netport_flush();
		synchronize_net();
	}
	return 0;
}

/* Start-up: each cache comes up empty when the module runs; partition
 * keys before devices, the others after the policy file system. */
extern "C" int sek_ib_pkey_init(void)
{
	if (!sekorvu_started)
		return 0;
	bkt_init(sek_ib_pkey_hash);
	sek_ib_pkey_ready = true;
	return 0;
}
subsys_initcall(sek_ib_pkey_init);

extern "C" int sek_netif_init(void)
{
	if (!sekorvu_started)
		return 0;
	for (int i = 0; i < SEK_NETIF_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sek_netif_hash[i]);
	sek_netif_ready = true;
	/* A failed registration only costs the removal of downed devices. */
	register_netdevice_notifier(&sek_netif_netdev_notifier);
	return 0;
}
device_initcall(sek_netif_init);

extern "C" int sek_netnode_init(void)
{
	if (!sekorvu_started)
		return 0;
	bkt_init(sek_netnode_hash);
	sek_netnode_ready = true;
	return 0;
}
device_initcall(sek_netnode_init);

extern "C" int sek_netport_init(void)
{
	if (!sekorvu_started)
		return 0;
	bkt_init(sek_netport_hash);
	sek_netport_ready = true;
	return 0;
}
device_initcall(sek_netport_init);
