/* Proxy neighbours: the addresses this host answers for, in 16 buckets per
 * table (changed under the table's write lock, read under its read lock),
 * and the queue of requests waiting for their random answer delay.
 *
 * The queue has its own spinlock, taken plainly from receive and from the
 * proxy timer and with interrupts saved by the purge; each queued packet
 * holds a reference on its device and counts in the device set's qlen. */
#include <korvu/neighbour.h>

#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

static u32 pneigh_hash(const void *pkey, unsigned int key_len)
{
	u32 hash_val;

	memcpy(&hash_val, (const u8 *)pkey + key_len - 4, sizeof(hash_val));
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	return hash_val & PNEIGH_HASHMASK;
}

static struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net, const void *pkey,
					      unsigned int key_len, struct net_device *dev)
{
	for (; n; n = n->next) {
		if (!memcmp(n->key, pkey, key_len) && net_eq(pneigh_net(n), net) && (n->dev == dev || !n->dev))
			return n;
	}
	return nullptr;
}

static void neigh_parms_qlen_dec(struct net_device *dev, int family)
{
	struct neigh_parms *p;

	rcu_read_lock();
	p = neigh_get_dev_parms_rcu(dev, family);
	if (p)
		p->qlen--;
	rcu_read_unlock();
}

extern "C" {

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;

	return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat)
{
	unsigned int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_entry *n;

	{
		Guard<rwlock_t, Read, Bh> g(&tbl->lock);
		n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
	}
	if (n || !creat)
		return n;

	ASSERT_RTNL();
	n = (struct pneigh_entry *)kzalloc(sizeof(*n) + key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, key_len);
	n->dev = dev;
	if (dev)
		dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}

	Guard<rwlock_t, Write, Bh> g(&tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	return n;
}

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_entry *n = nullptr;

	{
		Guard<rwlock_t, Write, Bh> g(&tbl->lock);
		for (struct pneigh_entry **np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
			if (!memcmp((*np)->key, pkey, key_len) && (*np)->dev == dev && net_eq(pneigh_net(*np), net)) {
				n = *np;
				*np = n->next;
				break;
			}
		}
	}
	if (!n)
		return -ENOENT;
	if (tbl->pdestructor)
		tbl->pdestructor(n);
	if (n->dev)
		dev_put(n->dev);
	kfree(n);
	return 0;
}

/* Unlinks the device's proxy entries (every device's when dev is NULL),
 * sparing permanent ones when asked, then frees them once the table lock
 * the caller holds for writing is released here. */
void pneigh_ifdown_and_unlock(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	struct pneigh_entry *freelist = nullptr;

	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry **np = &tbl->phash_buckets[h];
		struct pneigh_entry *n;

		while ((n = *np)) {
			if ((skip_perm && n->permanent) || (dev && n->dev != dev)) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			n->next = freelist;
			freelist = n;
		}
	}
	write_unlock_bh(&tbl->lock);
	while (freelist) {
		struct pneigh_entry *n = freelist;

		freelist = n->next;
		n->next = nullptr;
		if (tbl->pdestructor)
			tbl->pdestructor(n);
		if (n->dev)
			dev_put(n->dev);
		kfree(n);
	}
}

void pneigh_queue_purge(struct sk_buff_head *list, struct net *net, int family)
{
	struct sk_buff_head tmp;
	struct sk_buff *skb;

	__skb_queue_head_init(&tmp);
	{
		Guard<spinlock_t, IrqSave> g(&list->lock);
		skb = skb_peek(list);
		while (skb) {
			struct sk_buff *skb_next = skb_peek_next(skb, list);
			struct net_device *dev = skb->dev;

			if (!net || net_eq(dev_net(dev), net)) {
				neigh_parms_qlen_dec(dev, family);
				__skb_unlink(skb, list);
				__skb_queue_tail(&tmp, skb);
			}
			skb = skb_next;
		}
	}
	while ((skb = __skb_dequeue(&tmp))) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

void neigh_proxy_process(struct timer_list *t)
{
	struct neigh_table *tbl = from_timer(tbl, t, proxy_timer);
	long sched_next = 0;
	unsigned long now = jiffies;
	struct sk_buff *skb, *n;

	Guard<spinlock_t> g(&tbl->proxy_queue.lock);
	skb_queue_walk_safe(&tbl->proxy_queue, skb, n)
	{
		long tdif = NEIGH_CB(skb)->sched_next - now;

		if (tdif <= 0) {
			struct net_device *dev = skb->dev;

			neigh_parms_qlen_dec(dev, tbl->family);
			__skb_unlink(skb, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(skb);
				rcu_read_unlock();
			} else {
				kfree_skb(skb);
			}
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	timer_delete(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + sched_next);
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long sched_next = neigh_proxy_delay(p);

	if (p->qlen > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}

	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	Guard<spinlock_t> g(&tbl->proxy_queue.lock);
	if (timer_delete(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	skb_dst_drop(skb);
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	p->qlen++;
	mod_timer(&tbl->proxy_timer, sched_next);
}

} // extern "C"
