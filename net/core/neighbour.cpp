/* Neighbour tables: the registry, entries with their hash table and
 * references, and the forced collector that makes room when a table is
 * full. */
#include <korvu/neighbour.h>

#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/rtnetlink.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

/* Creation between the two upper thresholds runs the forced collector at
 * most this often. */
static constexpr unsigned long NEIGH_FORCED_GC_PERIOD = 5 * HZ;

extern "C" {

// A slot is filled by the last step of neigh_table_init and emptied by the first step of
// neigh_table_clear, so readers need RCU or the routing-netlink lock and must expect a null slot.
struct neigh_table __rcu *neigh_tables[NEIGH_NR_TABLES];

// Returns null for a family other than the two listed and also while the family's slot is empty,
// so callers have to test the result.
struct neigh_table *neigh_find_table(int family)
{
	switch (family) {
	case AF_INET:
		return rcu_dereference_rtnl(neigh_tables[NEIGH_ARP_TABLE]);
	case AF_INET6:
		return rcu_dereference_rtnl(neigh_tables[NEIGH_ND_TABLE]);
	}
	return nullptr;
}

} // extern "C"

// The top hash_shift bits of the table's 32-bit hash pick the bucket: with a shift of 3 the value
// moves right by 29, leaving 0 to 7. The random words belong to nht, so an index worked out for
// one hash table means nothing in another. The shift must be at least 1, as shifting a u32 by 32
// is undefined.
static u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hash_table *nht, const void *pkey,
			const struct net_device *dev)
{
	return tbl->hash(pkey, dev, const_cast<u32 *>(nht->hash_rnd)) >> (32 - nht->hash_shift);
}

static size_t neigh_buckets_size(unsigned int shift) { return (sizeof(struct neighbour *)) << shift; }

// Allocates atomically because neigh_hash_grow calls it with the table lock held. The bucket array
// is zeroed, which makes every chain empty. On failure nothing stays allocated and the result is
// null.
static struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
	size_t size = neigh_buckets_size(shift);
	auto *ret = static_cast<struct neigh_hash_table *>(kmalloc(sizeof(struct neigh_hash_table), GFP_ATOMIC));
	struct neighbour __rcu **buckets;

	if (!ret)
		return nullptr;
	// neigh_hash_free_rcu repeats this size test to choose the matching free call, so the two must
	// change together. With 8-byte pointers and 4096-byte pages, a shift of 9 still fits the slab
	// and a shift of 10 takes whole pages.
	if (size <= PAGE_SIZE)
		buckets = static_cast<struct neighbour __rcu **>(kzalloc(size, GFP_ATOMIC));
	else
		buckets = reinterpret_cast<struct neighbour __rcu **>(
			__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size)));
	if (!buckets) {
		kfree(ret);
		return nullptr;
	}
	ret->hash_buckets = buckets;
	ret->hash_shift = shift;
	// Setting the low bit makes each random word odd, and so never zero.
	for (u32 &rnd : ret->hash_rnd)
		rnd = get_random_u32() | 1;
	return ret;
}

// Runs after a grace period, when no lockless reader can still be walking the old bucket array. It
// frees the array and its header but no entries.
static void neigh_hash_free_rcu(struct rcu_head *head)
{
	auto *nht = container_of(head, struct neigh_hash_table, rcu);
	size_t size = neigh_buckets_size(nht->hash_shift);

	if (size <= PAGE_SIZE)
		kfree(nht->hash_buckets);
	else
		free_pages((unsigned long)nht->hash_buckets, get_order(size));
	kfree(nht);
}

/* Called with the table lock held for writing. */
static struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
	struct neigh_hash_table *old = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));
	struct neigh_hash_table *nht;

	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	nht = neigh_hash_alloc(new_shift);
	// Without memory the old table stays in use with longer chains. A later create that still
	// finds too many entries tries again.
	if (!nht)
		return old;
	for (u32 i = 0; i < (1U << old->hash_shift); i++) {
		struct neighbour *n, *next;

		// Entries are relinked, not copied, so next has to be read before n->next is overwritten.
		// A lockless reader on an old chain can be led into a new one and miss its entry;
		// ___neigh_create searches again under the lock, so such a miss does not produce a
		// duplicate.
		for (n = rcu_dereference_protected(old->hash_buckets[i], lockdep_is_held(&tbl->lock)); n; n = next) {
			u32 hash = neigh_bucket(tbl, nht, n->primary_key, n->dev);

			next = rcu_dereference_protected(n->next, lockdep_is_held(&tbl->lock));
			rcu_assign_pointer(n->next, rcu_dereference_protected(nht->hash_buckets[hash],
									      lockdep_is_held(&tbl->lock)));
			rcu_assign_pointer(nht->hash_buckets[hash], n);
		}
	}
	// The new table is published only once every entry is in it. The old one is freed after a
	// grace period, for readers that fetched it earlier.
	rcu_assign_pointer(tbl->nht, nht);
	call_rcu(&old->rcu, neigh_hash_free_rcu);
	return nht;
}

extern "C" {

/* Entry lock held. */
void neigh_mark_dead(struct neighbour *n)
{
	// neigh_destroy refuses an entry without this mark. The two lists below are walked under the
	// table lock, so the caller needs that lock too.
	n->dead = 1;
	// An entry exempt from collection is not on gc_list and was not counted, so the counter moves
	// only with list membership. list_del_init leaves the node empty, which makes a second call
	// harmless to the count.
	if (!list_empty(&n->gc_list)) {
		list_del_init(&n->gc_list);
		atomic_dec(&n->tbl->gc_entries);
	}
	if (!list_empty(&n->managed_list))
		list_del_init(&n->managed_list);
}

// The notifications come first because the release may drop the last reference. Call this without
// the entry lock: building the message takes that lock for reading.
void neigh_cleanup_and_release(struct neighbour *neigh)
{
	__neigh_notify(neigh, RTM_DELNEIGH, 0, 0);
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	neigh_release(neigh);
}

} // extern "C"

/* Unlinks the entry behind *np if nobody else holds it. Table lock held. */
static bool neigh_del(struct neighbour *n, struct neighbour __rcu **np, struct neigh_table *tbl)
{
	bool retval = false;

	write_lock(&n->lock);
	// A count of one is the table's own reference. A lockless lookup may still raise it after this
	// test; the entry then lives on, unlinked and dead, until that user releases it.
	if (refcount_read(&n->refcnt) == 1) {
		rcu_assign_pointer(*np, rcu_dereference_protected(n->next, lockdep_is_held(&tbl->lock)));
		neigh_mark_dead(n);
		retval = true;
	}
	write_unlock(&n->lock);
	if (retval)
		neigh_cleanup_and_release(n);
	return retval;
}

extern "C" {

// Walks the bucket with np pointing at the link that leads to the entry, so unlinking needs no
// separate predecessor. False means either that the entry is not in the table or that somebody
// else holds it.
bool neigh_remove_one(struct neighbour *ndel, struct neigh_table *tbl)
{
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));
	u32 hash = neigh_bucket(tbl, nht, ndel->primary_key, ndel->dev);
	struct neighbour __rcu **np = &nht->hash_buckets[hash];
	struct neighbour *n;

	while ((n = rcu_dereference_protected(*np, lockdep_is_held(&tbl->lock)))) {
		if (n == ndel)
			return neigh_del(n, np, tbl);
		np = &n->next;
	}
	return false;
}

// Walks gc_list, to whose tail new entries are added, and removes unheld entries that look
// expendable. Returns how many went, which neigh_alloc uses to decide whether the table is truly
// full.
int neigh_forced_gc(struct neigh_table *tbl)
{
	// The goal is to come back down to gc_thresh2: 1030 counted entries against a threshold of 512
	// give 518 to remove. If the goal is zero or negative, the walk ends at the first unheld
	// entry.
	int max_clean = atomic_read(&tbl->gc_entries) - READ_ONCE(tbl->gc_thresh2);
	u64 tmax = ktime_get_ns() + NSEC_PER_MSEC;
	unsigned long tref = jiffies - NEIGH_FORCED_GC_PERIOD;
	struct neighbour *n, *tmp;
	int shrunk = 0;
	int loop = 0;

	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	write_lock_bh(&tbl->lock);
	list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_list) {
		if (refcount_read(&n->refcnt) == 1) {
			bool remove = false;

			write_lock(&n->lock);
			// Expendable means failed, needing no resolution, multicast, or not updated within the
			// last forced-collection period. The entry lock is dropped before neigh_remove_one,
			// which takes it again through neigh_del.
			if ((n->nud_state == NUD_FAILED) || (n->nud_state == NUD_NOARP) ||
			    (tbl->is_multicast && tbl->is_multicast(n->primary_key)) ||
			    !time_in_range(n->updated, tref, jiffies))
				remove = true;
			write_unlock(&n->lock);

			if (remove && neigh_remove_one(n, tbl))
				shrunk++;
			if (shrunk >= max_clean)
				break;
			// The clock is read only at every sixteenth unheld entry. Past the one-millisecond
			// budget the jump skips the last_flush stamp, so the next creation above gc_thresh2 is
			// not held back by this unfinished run.
			if (++loop == 16) {
				if (ktime_get_ns() > tmax)
					goto unlock;
				loop = 0;
			}
		}
	}
	WRITE_ONCE(tbl->last_flush, jiffies);
unlock:
	write_unlock_bh(&tbl->lock);
	return shrunk;
}

} // extern "C"

// Returns an entry that is in no hash chain or list, with one reference and marked dead, so a
// creation that fails later can simply release it. Null means the table is full or memory ran out.
static struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev, u32 flags, bool exempt_from_gc)
{
	struct neighbour *n = nullptr;
	unsigned long now = jiffies;
	int entries, gc_thresh3;

	if (exempt_from_gc)
		goto do_alloc;

	// The place is counted before the limits are tested, so parallel creators see each other. With
	// gc_thresh3 at 1024 and 1024 entries counted, the counter becomes 1025, entries is 1024 and
	// the table is full. Failure paths give the place back.
	entries = atomic_inc_return(&tbl->gc_entries) - 1;
	gc_thresh3 = READ_ONCE(tbl->gc_thresh3);
	if (entries >= gc_thresh3 ||
	    (entries >= READ_ONCE(tbl->gc_thresh2) &&
	     time_after(now, READ_ONCE(tbl->last_flush) + NEIGH_FORCED_GC_PERIOD))) {
		// Only the upper limit refuses an entry, and only if the collector freed nothing. Between
		// the two thresholds creation goes on whatever the collector achieved.
		if (!neigh_forced_gc(tbl) && entries >= gc_thresh3) {
			if (net_ratelimit())
				pr_info("neighbour: %s: neighbor table overflow!\n", tbl->id);
			NEIGH_CACHE_STAT_INC(tbl, table_fulls);
			goto out_entries;
		}
	}

do_alloc:
	n = static_cast<struct neighbour *>(kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
	if (!n)
		goto out_entries;

	skb_queue_head_init(&n->arp_queue);
	rwlock_init(&n->lock);
	seqlock_init(&n->ha_lock);
	seqlock_init(&n->hh.hh_lock);
	n->updated = n->used = now;
	n->nud_state = NUD_NONE;
	n->output = neigh_blackhole;
	n->flags = flags;
	n->parms = &tbl->parms;
	refcount_inc(&n->parms->refcnt);
	timer_setup(&n->timer, neigh_timer_handler, 0);

	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	refcount_set(&n->refcnt, 1);
	n->dead = 1;
	INIT_LIST_HEAD(&n->gc_list);
	INIT_LIST_HEAD(&n->managed_list);

	// Counts exempt entries too, and falls only in neigh_destroy, so unlinked entries that are
	// still held remain included.
	atomic_inc(&tbl->entries);
	return n;

out_entries:
	if (!exempt_from_gc)
		atomic_dec(&tbl->gc_entries);
	return nullptr;
}

extern "C" {

// Prepares a table whose id, key length and callbacks the caller has set, starts its periodic work
// and publishes it. Allocation failures panic, so there is no error to return.
void neigh_table_init(int index, struct neigh_table *tbl)
{
	unsigned long now = jiffies;

	INIT_LIST_HEAD(&tbl->parms_list);
	INIT_LIST_HEAD(&tbl->gc_list);
	INIT_LIST_HEAD(&tbl->managed_list);
	// The default set goes in first; neightbl_dump_info relies on it heading the list when it
	// starts with the set after it.
	list_add(&tbl->parms.list, &tbl->parms_list);
	tbl->parms.net = &init_net;
	refcount_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
	tbl->parms.qlen = 0;

	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");

	tbl->pde = proc_create_seq_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_ops, tbl);
	if (!tbl->pde)
		panic("cannot create neighbour proc dir entry");

	// Starts with 8 buckets. The new entry is already counted when ___neigh_create tests for
	// growth, so the ninth one sees 9 > 8 and doubles the table to 16.
	RCU_INIT_POINTER(tbl->nht, neigh_hash_alloc(3));
	tbl->phash_buckets = static_cast<struct pneigh_entry **>(kzalloc(16 * sizeof(struct pneigh_entry *),
									 GFP_KERNEL));
	if (!tbl->nht || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");

	if (!tbl->entry_size)
		tbl->entry_size = ALIGN(offsetof(struct neighbour, primary_key) + tbl->key_len, 8);
	else
		WARN_ON(tbl->entry_size % 8);

	rwlock_init(&tbl->lock);

	INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, tbl->parms.reachable_time);
	INIT_DEFERRABLE_WORK(&tbl->managed_work, neigh_managed_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->managed_work, 0);

	timer_setup(&tbl->proxy_timer, neigh_proxy_process, 0);
	skb_queue_head_init(&tbl->proxy_queue);

	tbl->last_flush = now;
	// This lies in the future, so the first re-randomising waits 20 reachable times plus the 300
	// seconds that neigh_periodic_work adds.
	tbl->last_rand = now + tbl->parms.reachable_time * 20;

	// Publishing comes last so that a reader finding the table sees it fully set up.
	rcu_assign_pointer(neigh_tables[index], tbl);
}

} // extern "C"

extern "C" {

/* Unlinks the device's entries (every device's when dev is NULL); one that
 * somebody still holds is left harmless for them. Table lock held. */
void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));

	for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, lockdep_is_held(&tbl->lock)))) {
			if ((dev && n->dev != dev) || (skip_perm && (n->nud_state & NUD_PERMANENT))) {
				np = &n->next;
				continue;
			}
			rcu_assign_pointer(*np, rcu_dereference_protected(n->next, lockdep_is_held(&tbl->lock)));
			write_lock(&n->lock);
			// A pending timer owns a reference, given back here once the timer is stopped. It
			// cannot be the last one, as the table's own is released only below.
			if ((n->nud_state & NUD_IN_TIMER) && timer_delete(&n->timer))
				neigh_release(n);
			neigh_mark_dead(n);
			// Somebody still holds the entry, so its queued packets are dropped and its output is
			// diverted. The state becomes one that runs no timer: NUD_NOARP if it was valid,
			// NUD_NONE if not.
			if (refcount_read(&n->refcnt) != 1) {
				skb_queue_purge_reason(&n->arp_queue, SKB_DROP_REASON_QUEUE_PURGE);
				n->arp_queue_len_bytes = 0;
				WRITE_ONCE(n->output, neigh_blackhole);
				WRITE_ONCE(n->nud_state, (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE);
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

// The table lock taken here is released inside pneigh_ifdown_and_unlock, so the synchronous timer
// deletion waits without holding it. The timer is stopped only if the proxy queue is empty, since
// packets left in it still depend on it.
int __neigh_ifdown(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	write_lock_bh(&tbl->lock);
	neigh_flush_dev(tbl, dev, skip_perm);
	pneigh_ifdown_and_unlock(tbl, dev, skip_perm);
	pneigh_queue_purge(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr, tbl->family);
	if (skb_queue_empty_lockless(&tbl->proxy_queue))
		timer_delete_sync(&tbl->proxy_timer);
	return 0;
}

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev) { return __neigh_ifdown(tbl, dev, false); }

// Losing the carrier keeps permanent entries, while neigh_ifdown removes them as well.
int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev) { return __neigh_ifdown(tbl, dev, true); }

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	Guard<rwlock_t, Write, Bh> g(&tbl->lock);
	neigh_flush_dev(tbl, dev, false);
}

// The read lock keeps the table from growing and moving entries during the walk. The callback runs
// under it with bottom halves off, so it must neither sleep nor take the table lock for writing.
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	rcu_read_lock();
	read_lock_bh(&tbl->lock);
	struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
	for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
		for (struct neighbour *n = rcu_dereference(nht->hash_buckets[i]); n; n = rcu_dereference(n->next))
			cb(n, cookie);
	}
	read_unlock_bh(&tbl->lock);
	rcu_read_unlock();
}

/* Table lock held for writing by the caller. */
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));

	for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, lockdep_is_held(&tbl->lock)))) {
			int release;

			write_lock(&n->lock);
			// The callback runs with the entry write-locked. A nonzero result unlinks the entry
			// even if others hold it, unlike neigh_del.
			release = cb(n);
			if (release) {
				rcu_assign_pointer(*np, rcu_dereference_protected(n->next, lockdep_is_held(&tbl->lock)));
				neigh_mark_dead(n);
			} else {
				np = &n->next;
			}
			write_unlock(&n->lock);
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}

} // extern "C"

extern "C" {

/* Collects idle entries bucket by bucket, yielding between buckets, and
 * re-randomises every set's reachable time every 300 s. */
void neigh_periodic_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);
	struct neigh_hash_table *nht;

	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	write_lock_bh(&tbl->lock);
	nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));

	if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
		struct neigh_parms *p;

		WRITE_ONCE(tbl->last_rand, jiffies);
		list_for_each_entry(p, &tbl->parms_list, list)
			p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	// Small tables are not collected at all, but the jump still reaches the requeue, so the work
	// goes on running.
	if (atomic_read(&tbl->entries) < READ_ONCE(tbl->gc_thresh1))
		goto out;

	for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, lockdep_is_held(&tbl->lock))) != nullptr) {
			unsigned int state;

			write_lock(&n->lock);
			state = n->nud_state;
			if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & NTF_EXT_LEARNED)) {
				write_unlock(&n->lock);
				goto next_elt;
			}
			// A confirmation counts as use: with used at 100 and confirmed at 500, the stale time
			// runs from 500. A confirmed time that lies in the future is ignored.
			if (time_before(n->used, n->confirmed) && time_is_before_eq_jiffies(n->confirmed))
				n->used = n->confirmed;
			if (refcount_read(&n->refcnt) == 1 &&
			    (state == NUD_FAILED ||
			     !time_in_range_open(jiffies, n->used, n->used + NEIGH_VAR(n->parms, GC_STALETIME)))) {
				rcu_assign_pointer(*np, rcu_dereference_protected(n->next, lockdep_is_held(&tbl->lock)));
				neigh_mark_dead(n);
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				// The link at np already leads to the successor, so np must not advance after a
				// removal.
				continue;
			}
			write_unlock(&n->lock);
		next_elt:
			np = &n->next;
		}
		/* Let others in between buckets; the table may have grown. */
		write_unlock_bh(&tbl->lock);
		cond_resched();
		write_lock_bh(&tbl->lock);
		nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));
	}
out:
	/* Every bucket once per half base reachable time: a stale entry goes
	 * between a half and one and a half of it past its stale time. */
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1);
	write_unlock_bh(&tbl->lock);
}

/* Keeps managed entries resolved: each is used now, as by a send without
 * a packet. */
void neigh_managed_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, managed_work.work);
	struct neighbour *neigh;

	write_lock_bh(&tbl->lock);
	list_for_each_entry(neigh, &tbl->managed_list, managed_list)
		neigh_event_send_probe(neigh, nullptr, false);
	queue_delayed_work(system_power_efficient_wq, &tbl->managed_work,
			   NEIGH_VAR(&tbl->parms, INTERVAL_PROBE_TIME_MS));
	write_unlock_bh(&tbl->lock);
}

} // extern "C"

extern "C" {

// Withdraws the table and waits out its readers before stopping the works and the proxy timer;
// both works requeue themselves and so need the synchronous cancel. Only then are the entries
// flushed and the memory freed.
int neigh_table_clear(int index, struct neigh_table *tbl)
{
	RCU_INIT_POINTER(neigh_tables[index], nullptr);
	synchronize_rcu();
	cancel_delayed_work_sync(&tbl->managed_work);
	cancel_delayed_work_sync(&tbl->gc_work);
	timer_delete_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue, nullptr, tbl->family);
	neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entries))
		pr_crit("neighbour: neighbour leakage\n");

	call_rcu(&rcu_dereference_protected(tbl->nht, 1)->rcu, neigh_hash_free_rcu);
	RCU_INIT_POINTER(tbl->nht, nullptr);
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	remove_proc_entry(tbl->id, init_net.proc_net_stat);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	return 0;
}

// The caller must be in an RCU read section and may use the result only inside it, as no reference
// is taken.
struct neighbour *__neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
	u32 hash = neigh_bucket(tbl, nht, pkey, dev);

	for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash]); n; n = rcu_dereference(n->next)) {
		if (n->dev == dev && tbl->key_eq(n, pkey))
			return n;
	}
	return nullptr;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neighbour *n;

	NEIGH_CACHE_STAT_INC(tbl, lookups);
	rcu_read_lock();
	n = __neigh_lookup_noref(tbl, pkey, dev);
	if (n) {
		// A count of zero belongs to an entry already being destroyed, so it is reported as not
		// found, though still counted as a hit.
		if (!refcount_inc_not_zero(&n->refcnt))
			n = nullptr;
		NEIGH_CACHE_STAT_INC(tbl, hits);
	}
	rcu_read_unlock();
	return n;
}

// Builds the entry without the table lock, then links it under the lock unless the same key and
// device got there first, in which case the existing entry is returned. Errors come back as
// ERR_PTR, not null. Without want_ref the caller gets no reference of its own.
struct neighbour *___neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u32 flags,
				  bool exempt_from_gc, bool want_ref)
{
	u32 hash_val, key_len = tbl->key_len;
	struct neighbour *n1, *rc, *n;
	struct neigh_hash_table *nht;
	int error;

	n = neigh_alloc(tbl, dev, flags, exempt_from_gc);
	if (!n)
		return static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));

	memcpy(n->primary_key, pkey, key_len);
	n->dev = dev;
	dev_hold(dev);

	error = tbl->constructor ? tbl->constructor(n) : 0;
	if (error < 0)
		goto out_neigh_release;
	if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) {
		error = dev->netdev_ops->ndo_neigh_construct(dev, n);
		if (error < 0)
			goto out_neigh_release;
	}
	if (n->parms->neigh_setup) {
		error = n->parms->neigh_setup(n);
		if (error < 0)
			goto out_neigh_release;
	}

	/* A new entry is not recently confirmed. */
	n->confirmed = jiffies - (NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

	write_lock_bh(&tbl->lock);
	nht = rcu_dereference_protected(tbl->nht, lockdep_is_held(&tbl->lock));
	if (atomic_read(&tbl->entries) > (1 << nht->hash_shift))
		nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
	hash_val = neigh_bucket(tbl, nht, n->primary_key, dev);

	// The parameter set was retired while the entry was being prepared, so the entry must not be
	// linked.
	if (n->parms->dead) {
		error = -EINVAL;
		goto out_tbl_unlock;
	}

	for (n1 = rcu_dereference_protected(nht->hash_buckets[hash_val], lockdep_is_held(&tbl->lock)); n1;
	     n1 = rcu_dereference_protected(n1->next, lockdep_is_held(&tbl->lock))) {
		if (dev == n1->dev && !memcmp(n1->primary_key, n->primary_key, key_len)) {
			if (want_ref)
				neigh_hold(n1);
			rc = n1;
			write_unlock_bh(&tbl->lock);
			goto out_discard;
		}
	}

	n->dead = 0;
	if (!exempt_from_gc)
		list_add_tail(&n->gc_list, &tbl->gc_list);
	if (n->flags & NTF_MANAGED)
		list_add_tail(&n->managed_list, &tbl->managed_list);
	// The initial reference now belongs to the table. The caller's must be taken before the lock
	// is dropped, or another CPU could remove and free the entry first.
	if (want_ref)
		neigh_hold(n);
	rcu_assign_pointer(n->next, rcu_dereference_protected(nht->hash_buckets[hash_val],
							      lockdep_is_held(&tbl->lock)));
	rcu_assign_pointer(nht->hash_buckets[hash_val], n);
	write_unlock_bh(&tbl->lock);
	return n;

out_tbl_unlock:
	write_unlock_bh(&tbl->lock);
out_neigh_release:
	rc = static_cast<struct neighbour *>(ERR_PTR(error));
out_discard:
	// The entry never reached gc_list, so neigh_mark_dead will not give back the place neigh_alloc
	// counted; it is done here.
	if (!exempt_from_gc)
		atomic_dec(&tbl->gc_entries);
	neigh_release(n);
	return rc;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
	return ___neigh_create(tbl, pkey, dev, 0, !!(dev->flags & IFF_LOOPBACK), want_ref);
}

} // extern "C"

static void neigh_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct neighbour, rcu)); }

extern "C" {

// Runs for an entry whose last reference is gone, and undoes what creation acquired: the device
// hold, the parameter-set reference and the entry count. The memory itself waits for a grace
// period because lockless lookups may still be reading the entry.
void neigh_destroy(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;

	NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
	if (!neigh->dead) {
		pr_warn("neighbour: Destroying alive neighbour %p\n", neigh);
		dump_stack();
		return;
	}
	if (NUD_IN_TIMER & neigh->nud_state && timer_delete(&neigh->timer)) {
		/* The timer's reference was the last one: it cannot be pending. */
		pr_warn("neighbour: Impossible event\n");
	}

	write_lock_bh(&neigh->lock);
	skb_queue_purge_reason(&neigh->arp_queue, SKB_DROP_REASON_QUEUE_PURGE);
	write_unlock_bh(&neigh->lock);
	neigh->arp_queue_len_bytes = 0;

	if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
		dev->netdev_ops->ndo_neigh_destroy(dev, neigh);
	dev_put(dev);
	neigh_parms_put(neigh->parms);

	atomic_dec(&neigh->tbl->entries);
	call_rcu(&neigh->rcu, neigh_free_rcu);
}

} // extern "C"
