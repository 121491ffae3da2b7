// The access vector cache: the decisions of the security server kept per
// (source, target, class), read under RCU without a lock; writers replace
// whole nodes under one slot's lock, so readers never see a node change.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <arch/page_types.h>
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "include/avc.h"

namespace {

// The cached answer for one driver of an extended permission check. The up to three sets in xpd
// are separate allocations owned by this record and are freed with it.
struct avc_xperms_decision_node {
	struct extended_perms_decision xpd;
	struct list_head xpd_list;
};

// Extended permissions of one cache entry: xp.drivers tells which drivers have anything allowed,
// and xpd_head holds the per-driver records fetched so far. A driver can be set without having a
// record yet; the record is added on first use.
struct avc_xperms_node {
	struct extended_perms xp;
	struct list_head xpd_head;
};

// Key and decision of one entry. xp_node is null when the triple has no extended permissions, and
// the entry owns it otherwise.
struct avc_entry {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	struct av_decision avd;
	struct avc_xperms_node *xp_node;
};

// Once linked, a node is not modified in its decision; a change builds a new node and swaps it in.
// rhead lets the old one be freed after the readers have left.
struct avc_node {
	struct avc_entry ae;
	struct hlist_node list;
	struct rcu_head rhead;
};

// slots_lock[i] guards changes to chain i only, so writers in different slots do not wait for each
// other.
struct avc_cache {
	struct hlist_head slots[AVC_CACHE_SLOTS];
	spinlock_t slots_lock[AVC_CACHE_SLOTS];
	// A moving counter that spreads reclaim over the slots; it does not record which nodes were
	// used last.
	atomic_t lru_hint;
	// Counts nodes from allocation until they are unlinked or discarded, so it includes nodes not
	// yet in a chain.
	atomic_t active_nodes;
	// Highest policy sequence number announced by a reset; written under notif_lock. Decisions
	// older than this are not inserted.
	u32 latest_notif;
};

struct sekorvu_avc {
	unsigned int avc_cache_threshold;
	struct avc_cache avc_cache;
};

struct avc_callback_node {
	int (*callback)(u32 event);
	u32 events;
	struct avc_callback_node *next;
};

struct sekorvu_avc sekorvu_avc;
DEFINE_SPINLOCK(notif_lock);
struct avc_callback_node *avc_callbacks;
struct kmem_cache *avc_node_cachep;
struct kmem_cache *avc_xperms_cachep;
struct kmem_cache *avc_xperms_decision_cachep;
struct kmem_cache *avc_xperms_data_cachep;

DEFINE_PER_CPU(struct avc_cache_stats, avc_stats);

// this_cpu_inc needs no lock: each CPU counts for itself, and the sums are made on demand.
#define avc_cache_stats_incr(field) this_cpu_inc(avc_stats.field)

// Allocations must not sleep, since avc_update_node copies records under a spinlock with
// interrupts off. Failure is tolerable, as the cache merely stays without the entry, hence no
// warning. Zeroing is relied upon: the free functions treat a null pointer as "never allocated".
constexpr gfp_t kAvcGfp = GFP_NOWAIT | __GFP_NOWARN | __GFP_ZERO;
constexpr int kReclaimNodes = 16;

inline u32 avc_hash(u32 ssid, u32 tsid, u16 tclass)
{
	// The mask works as a modulus only if AVC_CACHE_SLOTS is a power of two. For ssid 1, tsid 2
	// and class 3 the value before masking is 1 ^ 8 ^ 48 = 57.
	return (ssid ^ (tsid << 2) ^ (static_cast<u32>(tclass) << 4)) & (AVC_CACHE_SLOTS - 1);
}

/* Readers walking the chain see either the old node or the new one. */
void avc_hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;

	// The new node must point onwards before it is published, or a reader could reach it and lose
	// the rest of the chain.
	n->next = next;
	n->pprev = old->pprev;
	// pprev is the address of whichever pointer leads to the old node, the slot head or a
	// predecessor's next, so one store covers both cases. The ordered store makes the node's
	// contents visible before its address.
	rcu_assign_pointer(*reinterpret_cast<struct hlist_node *__rcu *>(n->pprev), n);
	if (next)
		WRITE_ONCE(next->pprev, &n->next);
	// Only pprev is poisoned; old->next stays intact so that a reader standing on the old node can
	// still walk on.
	WRITE_ONCE(old->pprev, (struct hlist_node **)LIST_POISON2);
}

void avc_xperms_decision_free(struct avc_xperms_decision_node *xpd_node)
{
	struct extended_perms_decision *xpd = &xpd_node->xpd;

	// Each set is tested by pointer rather than by the used bits, because a copy that ran out of
	// memory has its bits set but some sets missing.
	if (xpd->allowed)
		kmem_cache_free(avc_xperms_data_cachep, xpd->allowed);
	if (xpd->auditallow)
		kmem_cache_free(avc_xperms_data_cachep, xpd->auditallow);
	if (xpd->dontaudit)
		kmem_cache_free(avc_xperms_data_cachep, xpd->dontaudit);
	kmem_cache_free(avc_xperms_decision_cachep, xpd_node);
}

void avc_xperms_free(struct avc_xperms_node *xp_node)
{
	struct avc_xperms_decision_node *xpd_node, *tmp;

	// An entry without extended permissions has no node here, so null is an ordinary input.
	if (!xp_node)
		return;
	list_for_each_entry_safe(xpd_node, tmp, &xp_node->xpd_head, xpd_list) {
		list_del(&xpd_node->xpd_list);
		avc_xperms_decision_free(xpd_node);
	}
	kmem_cache_free(avc_xperms_cachep, xp_node);
}

void avc_node_free(struct rcu_head *rhead)
{
	struct avc_node *node = container_of(rhead, struct avc_node, rhead);

	// Runs after the grace period, when no reader can still be walking the extended records, so
	// they can be freed directly with the node.
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
}

/* The node is unlinked already; readers may still hold it. */
void avc_node_delete(struct avc_node *node)
{
	// The caller holds the lock of the node's slot. The memory stays valid for current readers
	// until the callback queued next has run.
	hlist_del_rcu(&node->list);
	call_rcu(&node->rhead, avc_node_free);
	atomic_dec(&sekorvu_avc.avc_cache.active_nodes);
}

/* Never linked: no reader can have it. */
void avc_node_kill(struct avc_node *node)
{
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
	// Balances the increment made in avc_alloc_node; each allocated node is counted down exactly
	// once, by kill, delete or replace.
	atomic_dec(&sekorvu_avc.avc_cache.active_nodes);
}

void avc_node_replace(struct avc_node *neu, struct avc_node *old)
{
	avc_hlist_replace_rcu(&old->list, &neu->list);
	call_rcu(&old->rhead, avc_node_free);
	// The new node was already counted when it was allocated, so taking off the old one leaves the
	// total unchanged by the swap.
	atomic_dec(&sekorvu_avc.avc_cache.active_nodes);
}

int avc_reclaim_node(void)
{
	struct avc_cache *cache = &sekorvu_avc.avc_cache;
	int ecx = 0;

	for (int try_n = 0; try_n < AVC_CACHE_SLOTS; try_n++) {
		// The increment moves every caller to another slot, so simultaneous reclaims work on
		// different chains. Starting from 0, the first call looks at slot 1.
		int hvalue = atomic_inc_return(&cache->lru_hint) & (AVC_CACHE_SLOTS - 1);
		unsigned long flags;

		local_irq_save(flags);
		// A busy slot is skipped rather than waited for: any other slot serves as well. The loop
		// makes at most AVC_CACHE_SLOTS attempts, so it ends even if all are busy or empty.
		if (!spin_trylock(&cache->slots_lock[hvalue])) {
			local_irq_restore(flags);
			continue;
		}
		struct avc_node *node;
		struct hlist_node *next;
		hlist_for_each_entry_safe(node, next, &cache->slots[hvalue], list) {
			avc_node_delete(node);
			avc_cache_stats_incr(reclaims);
			// Stops in the middle of a chain once 16 nodes are gone, which bounds the work done
			// for one allocation; both the lock and the interrupt state must be restored on this
			// early exit.
			if (++ecx >= kReclaimNodes) {
				spin_unlock(&cache->slots_lock[hvalue]);
				local_irq_restore(flags);
				return ecx;
			}
		}
		spin_unlock(&cache->slots_lock[hvalue]);
		local_irq_restore(flags);
	}
	return ecx;
}

struct avc_node *avc_alloc_node(void)
{
	struct avc_node *node = static_cast<struct avc_node *>(kmem_cache_alloc(avc_node_cachep, kAvcGfp));

	if (!node)
		return nullptr;
	INIT_HLIST_NODE(&node->list);
	avc_cache_stats_incr(allocations);
	// The node is counted before the comparison: with a threshold of 512, the 513th live node
	// triggers a reclaim. The new node is not linked yet, so reclaim cannot pick it. The threshold
	// is therefore a trigger, not a hard limit.
	if (atomic_inc_return(&sekorvu_avc.avc_cache.active_nodes) >
	    static_cast<int>(READ_ONCE(sekorvu_avc.avc_cache_threshold)))
		avc_reclaim_node();
	return node;
}

struct avc_node *avc_search_node(u32 ssid, u32 tsid, u16 tclass)
{
	struct hlist_head *head = &sekorvu_avc.avc_cache.slots[avc_hash(ssid, tsid, tclass)];
	struct avc_node *node;

	hlist_for_each_entry_rcu(node, head, list) {
		if (ssid == node->ae.ssid && tclass == node->ae.tclass && tsid == node->ae.tsid)
			return node;
	}
	return nullptr;
}

/* Under the caller's RCU read lock. */
struct avc_node *avc_lookup(u32 ssid, u32 tsid, u16 tclass)
{
	avc_cache_stats_incr(lookups);
	struct avc_node *node = avc_search_node(ssid, tsid, tclass);
	if (!node)
		avc_cache_stats_incr(misses);
	return node;
}

struct extended_perms_data *avc_xperms_data_alloc(void)
{
	return static_cast<struct extended_perms_data *>(kmem_cache_alloc(avc_xperms_data_cachep, kAvcGfp));
}

/* A record with exactly the sets `used` names, copied from src (whole sets). */
struct avc_xperms_decision_node *avc_xperms_decision_copy(const struct extended_perms_decision *src)
{
	auto *xpd_node = static_cast<struct avc_xperms_decision_node *>(
		kmem_cache_alloc(avc_xperms_decision_cachep, kAvcGfp));
	if (!xpd_node)
		return nullptr;
	struct extended_perms_decision *xpd = &xpd_node->xpd;
	xpd->driver = src->driver;
	xpd->used = src->used;
	struct extended_perms_data **dst[] = {&xpd->allowed, &xpd->auditallow, &xpd->dontaudit};
	const struct extended_perms_data *from[] = {src->allowed, src->auditallow, src->dontaudit};
	const u8 bits[] = {XPERMS_ALLOWED, XPERMS_AUDITALLOW, XPERMS_DONTAUDIT};
	for (int i = 0; i < 3; i++) {
		// A set that is not named in used keeps its null pointer, so users of the record must test
		// the bit before following the pointer.
		if (!(src->used & bits[i]))
			continue;
		*dst[i] = avc_xperms_data_alloc();
		if (!*dst[i]) {
			// The record may be half filled here; sets not reached are null from the zeroed
			// allocation and are skipped by the free function.
			avc_xperms_decision_free(xpd_node);
			return nullptr;
		}
		memcpy((*dst[i])->p, from[i]->p, sizeof(from[i]->p));
	}
	return xpd_node;
}

struct avc_xperms_node *avc_xperms_alloc(void)
{
	auto *xp_node = static_cast<struct avc_xperms_node *>(kmem_cache_alloc(avc_xperms_cachep, kAvcGfp));
	if (!xp_node)
		return nullptr;
	INIT_LIST_HEAD(&xp_node->xpd_head);
	return xp_node;
}

/* The node's own copy of src, records pushed at the head in src's order. */
int avc_xperms_populate(struct avc_node *node, const struct avc_xperms_node *src)
{
	// With no extended permissions the node keeps its null xp_node, and this counts as success.
	if (!src || !src->xp.len)
		return 0;
	struct avc_xperms_node *dest = avc_xperms_alloc();
	if (!dest)
		return -ENOMEM;
	dest->xp.len = src->xp.len;
	memcpy(dest->xp.drivers.p, src->xp.drivers.p, sizeof(dest->xp.drivers.p));
	const struct avc_xperms_decision_node *src_xpd;
	list_for_each_entry(src_xpd, &src->xpd_head, xpd_list) {
		struct avc_xperms_decision_node *copy = avc_xperms_decision_copy(&src_xpd->xpd);
		if (!copy) {
			// Frees the records copied so far along with dest; node->ae.xp_node is set only at the
			// end, so the caller never sees a partial copy.
			avc_xperms_free(dest);
			return -ENOMEM;
		}
		// Adding at the head reverses the order with each copy, which does no harm because records
		// are looked up by driver.
		list_add(&copy->xpd_list, &dest->xpd_head);
	}
	node->ae.xp_node = dest;
	return 0;
}

struct extended_perms_decision *avc_xperms_decision_lookup(u8 driver, struct avc_xperms_node *xp_node)
{
	struct avc_xperms_decision_node *xpd_node;

	list_for_each_entry(xpd_node, &xp_node->xpd_head, xpd_list) {
		if (xpd_node->xpd.driver == driver)
			return &xpd_node->xpd;
	}
	return nullptr;
}

void avc_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd, const struct avc_xperms_node *xp_node)
{
	struct avc_cache *cache = &sekorvu_avc.avc_cache;
	unsigned long flag;

	spin_lock_irqsave(&notif_lock, flag);
	u32 latest = cache->latest_notif;
	spin_unlock_irqrestore(&notif_lock, flag);
	// A decision computed under an older policy must not enter the cache after a reset: with
	// latest 5, one with seqno 4 is dropped and one with 5 is kept. The caller still uses its own
	// copy of the decision.
	if (avd->seqno < latest) {
		pr_warn("SEKorvu: avc:  seqno %d < latest_notif %d\n", avd->seqno, latest);
		return;
	}

	struct avc_node *node = avc_alloc_node();
	if (!node)
		return;
	node->ae.ssid = ssid;
	node->ae.tsid = tsid;
	node->ae.tclass = tclass;
	node->ae.avd = *avd;
	if (avc_xperms_populate(node, xp_node)) {
		avc_node_kill(node);
		return;
	}

	u32 hvalue = avc_hash(ssid, tsid, tclass);
	struct hlist_head *head = &cache->slots[hvalue];
	spinlock_t *lock = &cache->slots_lock[hvalue];
	spin_lock_irqsave(lock, flag);
	struct avc_node *pos;
	// Another CPU may have missed on the same triple and inserted it meanwhile. Replacing that
	// node keeps a single entry per triple in the chain.
	hlist_for_each_entry(pos, head, list) {
		if (pos->ae.ssid == ssid && pos->ae.tsid == tsid && pos->ae.tclass == tclass) {
			avc_node_replace(node, pos);
			spin_unlock_irqrestore(lock, flag);
			return;
		}
	}
	hlist_add_head_rcu(&node->list, head);
	spin_unlock_irqrestore(lock, flag);
}

/* Outside any RCU section: asks the server and caches what it says. */
void avc_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd, struct avc_xperms_node *xp_node)
{
	// The structure comes zeroed from the caller's stack, but an empty list must point to itself;
	// walking a zeroed head would follow a null pointer.
	INIT_LIST_HEAD(&xp_node->xpd_head);
	security_compute_av(ssid, tsid, tclass, avd, &xp_node->xp);
	// Insertion may quietly fail for want of memory or because of the sequence number; avd is
	// already filled in, so the check goes on regardless.
	avc_insert(ssid, tsid, tclass, avd, xp_node);
}

int avc_update_node(u32 event, u32 perms, u8 driver, u8 xperm, u32 ssid, u32 tsid, u16 tclass, u32 seqno,
		    const struct extended_perms_decision *xpd, u32 flags)
{
	// Allocated before the slot lock is taken, since allocation may start a reclaim that works
	// with slot locks itself.
	struct avc_node *node = avc_alloc_node();
	if (!node)
		return -ENOMEM;

	u32 hvalue = avc_hash(ssid, tsid, tclass);
	struct hlist_head *head = &sekorvu_avc.avc_cache.slots[hvalue];
	spinlock_t *lock = &sekorvu_avc.avc_cache.slots_lock[hvalue];
	unsigned long flag;
	spin_lock_irqsave(lock, flag);

	struct avc_node *orig = nullptr, *pos;
	hlist_for_each_entry(pos, head, list) {
		// The sequence number must match too: a grant or record worked out under one policy must
		// not be added to an entry from another. If the entry has gone or changed, the result is
		// -ENOENT and nothing is cached.
		if (ssid == pos->ae.ssid && tsid == pos->ae.tsid && tclass == pos->ae.tclass &&
		    seqno == pos->ae.avd.seqno) {
			orig = pos;
			break;
		}
	}
	int rc = -ENOENT;
	if (!orig)
		goto fail;

	node->ae.ssid = ssid;
	node->ae.tsid = tsid;
	node->ae.tclass = tclass;
	node->ae.avd = orig->ae.avd;
	// A deep copy, so the sets changed below belong to the new node alone and readers of the
	// original see no change.
	rc = avc_xperms_populate(node, orig->ae.xp_node);
	if (rc)
		goto fail;

	if (event == AVC_CALLBACK_GRANT) {
		node->ae.avd.allowed |= perms;
		// Plain checks pass driver 0 and xperm 0 as fillers; the flag keeps those from being
		// recorded as a real command.
		if (node->ae.xp_node && (flags & AVC_EXTENDED_PERMS)) {
			security_xperm_set(node->ae.xp_node->xp.drivers.p, driver);
			struct extended_perms_decision *d = avc_xperms_decision_lookup(driver, node->ae.xp_node);
			// The command bit can be set only where a record with an allowed set exists. The
			// driver bit alone does not grant a command once a record for that driver is found.
			if (d && (d->used & XPERMS_ALLOWED))
				security_xperm_set(d->allowed->p, xperm);
		}
	} else if (event == AVC_CALLBACK_ADD_XPERMS && node->ae.xp_node) {
		struct avc_xperms_decision_node *copy = avc_xperms_decision_copy(xpd);
		// Set ahead of the test because the shared failure path returns rc; the success path
		// returns 0 on its own.
		rc = -ENOMEM;
		if (!copy)
			goto fail;
		list_add(&copy->xpd_list, &node->ae.xp_node->xpd_head);
		node->ae.xp_node->xp.len++;
	}
	avc_node_replace(node, orig);
	spin_unlock_irqrestore(lock, flag);
	return 0;

fail:
	spin_unlock_irqrestore(lock, flag);
	// The node was never linked, so it is released at once, without a grace period, and after the
	// lock is dropped.
	avc_node_kill(node);
	return rc;
}

/* A denial: refused when strict or enforcing and not a permissive domain;
 * otherwise granted, and the grant cached so it is not reported again. */
int avc_denied(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm, unsigned int flags,
	       struct av_decision *avd)
{
	if (flags & AVC_STRICT)
		return -EACCES;
	if (READ_ONCE(sekorvu_state.enforcing) && !(avd->flags & AVD_FLAGS_PERMISSIVE))
		return -EACCES;
	// The result is ignored: if the grant cannot be cached, the access is still allowed and the
	// next one simply comes through here again. avd itself is not changed, so the caller can still
	// see and audit the denied bits.
	avc_update_node(AVC_CALLBACK_GRANT, requested, driver, xperm, ssid, tsid, tclass, avd->seqno, nullptr, flags);
	return 0;
}

} // namespace

extern "C" {

// Has to run before the first lookup or insertion, as it sets up the chains and their locks.
void sekorvu_avc_init(void)
{
	sekorvu_avc.avc_cache_threshold = AVC_DEF_CACHE_THRESHOLD;
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		INIT_HLIST_HEAD(&sekorvu_avc.avc_cache.slots[i]);
		spin_lock_init(&sekorvu_avc.avc_cache.slots_lock[i]);
	}
	atomic_set(&sekorvu_avc.avc_cache.active_nodes, 0);
	atomic_set(&sekorvu_avc.avc_cache.lru_hint, 0);
}

void avc_init(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so the allocation functions need no
	// check for a missing cache.
	avc_node_cachep = KMEM_CACHE(avc_node, SLAB_PANIC);
	avc_xperms_cachep = KMEM_CACHE(avc_xperms_node, SLAB_PANIC);
	avc_xperms_decision_cachep = KMEM_CACHE(avc_xperms_decision_node, SLAB_PANIC);
	avc_xperms_data_cachep = KMEM_CACHE(extended_perms_data, SLAB_PANIC);
}

int avc_add_callback(int (*callback)(u32 event), u32 events)
{
	auto *c = static_cast<struct avc_callback_node *>(kmalloc(sizeof(struct avc_callback_node), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->callback = callback;
	c->events = events;
	// New entries go in front, so callbacks run in the reverse order of registration. No lock is
	// taken: registrations must not overlap with each other.
	c->next = avc_callbacks;
	avc_callbacks = c;
	return 0;
}

int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned int flags,
			 struct av_decision *avd)
{
	// An empty request would have no denied bits and so come out as granted; it is refused with a
	// warning instead.
	if (WARN_ON(!requested))
		return -EACCES;

	rcu_read_lock();
	struct avc_node *node = avc_lookup(ssid, tsid, tclass);
	if (likely(node)) {
		*avd = node->ae.avd;
		// The decision has been copied out by now; the node may be freed once the read lock is
		// gone.
		rcu_read_unlock();
	} else {
		rcu_read_unlock();
		struct avc_xperms_node xp_node = {};
		avc_compute_av(ssid, tsid, tclass, avd, &xp_node);
	}

	// With 0x6 requested and 0x2 allowed, 0x4 is denied. One missing bit is enough to take the
	// whole request to avc_denied.
	u32 denied = requested & ~avd->allowed;
	if (likely(!denied))
		return 0;
	return avc_denied(ssid, tsid, tclass, requested, 0, 0, flags, avd);
}

int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata)
{
	struct av_decision avd;
	int rc = avc_has_perm_noaudit(ssid, tsid, tclass, requested, 0, &avd);
	u32 denied;
	// Uses the original decision together with rc: in permissive mode rc is 0, but the missing
	// bits still show in avd and can be reported.
	u32 audited = avc_audit_required(requested, &avd, rc, &denied);

	if (likely(!audited))
		return rc;
	int rc2 = slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, rc, auditdata);
	// A failure of the audit step takes precedence, so even a granted request can return an error.
	return rc2 ? rc2 : rc;
}

int avc_has_extended_perms(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm,
			   struct common_audit_data *ad)
{
	if (WARN_ON(!requested))
		return -EACCES;

	struct av_decision avd;
	struct extended_perms_decision local_xpd = {};
	// The sets live on the stack and local_xpd points at them, so nothing here has to be freed on
	// any path.
	struct extended_perms_data allowed = {}, auditallow = {}, dontaudit = {};
	struct extended_perms_decision *xpd = nullptr;
	struct avc_xperms_node local_xp_node = {};
	struct avc_xperms_node *xp_node;
	int rc = 0;

	rcu_read_lock();
	struct avc_node *node = avc_lookup(ssid, tsid, tclass);
	if (unlikely(!node)) {
		rcu_read_unlock();
		avc_compute_av(ssid, tsid, tclass, &avd, &local_xp_node);
		// The lock is taken again because the rest of the function, up to the decision label,
		// expects it held on both paths.
		rcu_read_lock();
		xp_node = &local_xp_node;
	} else {
		avd = node->ae.avd;
		xp_node = node->ae.xp_node;
	}
	// Without extended permissions for this triple, the ordinary permission bits alone decide, and
	// xpd stays null.
	if (!xp_node || !xp_node->xp.len)
		goto decision;

	{
		struct extended_perms_decision *found = avc_xperms_decision_lookup(driver, xp_node);
		if (!found) {
			// No record and no driver bit means nothing is allowed for this driver, so the request
			// is struck from the allowed bits without asking the server.
			if (!security_xperm_test(xp_node->xp.drivers.p, driver)) {
				avd.allowed &= ~requested;
				goto decision;
			}
			// The server is asked outside the read lock. From here on the node and its xp_node
			// must not be touched, which is why the answer goes into local storage.
			rcu_read_unlock();
			local_xpd.allowed = &allowed;
			local_xpd.auditallow = &auditallow;
			local_xpd.dontaudit = &dontaudit;
			security_compute_xperms_decision(ssid, tsid, tclass, driver, &local_xpd);
			rcu_read_lock();
			// Stores the answer for later checks under the sequence number seen earlier. A failure
			// is ignored, since this check continues with local_xpd.
			avc_update_node(AVC_CALLBACK_ADD_XPERMS, requested, driver, xperm, ssid, tsid, tclass, avd.seqno,
					&local_xpd, 0);
		} else {
			/* Only the word holding the asked command is copied. */
			u32 w = xperm / 32;
			// The other words of the local sets stay zero, which is enough because only xperm is
			// tested afterwards: command 70 lies in word 70 / 32 = 2.
			local_xpd.used = found->used;
			local_xpd.allowed = &allowed;
			local_xpd.auditallow = &auditallow;
			local_xpd.dontaudit = &dontaudit;
			if (found->used & XPERMS_ALLOWED)
				allowed.p[w] = found->allowed->p[w];
			if (found->used & XPERMS_AUDITALLOW)
				auditallow.p[w] = found->auditallow->p[w];
			if (found->used & XPERMS_DONTAUDIT)
				dontaudit.p[w] = found->dontaudit->p[w];
		}
		xpd = &local_xpd;
		if (!(xpd->used & XPERMS_ALLOWED) || !security_xperm_test(xpd->allowed->p, xperm))
			avd.allowed &= ~requested;
	}

decision: {
	u32 denied = requested & ~avd.allowed;
	if (unlikely(denied))
		rc = avc_denied(ssid, tsid, tclass, requested, driver, xperm, AVC_EXTENDED_PERMS, &avd);
	// What follows uses only local copies, so the audit call does not run inside the read section.
	rcu_read_unlock();

	u32 audited;
	if (denied) {
		// Only denied bits marked in auditdeny are reported, and the dontaudit set can then
		// silence this one command.
		audited = denied & avd.auditdeny;
		if (audited && xpd && (xpd->used & XPERMS_DONTAUDIT) && security_xperm_test(xpd->dontaudit->p, xperm))
			audited = 0;
	} else if (rc) {
		audited = denied = requested;
	} else {
		audited = requested & avd.auditallow;
		// A grant is reported only if both the permission bit and the command's own auditallow bit
		// are set; without a driver record, the permission bit alone decides.
		if (audited && xpd &&
		    (!(xpd->used & XPERMS_AUDITALLOW) || !security_xperm_test(xpd->auditallow->p, xperm)))
			audited = 0;
	}
	if (likely(!audited))
		return rc;
	int rc2 = slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, rc, ad);
	return rc2 ? rc2 : rc;
}
}

int avc_ss_reset(u32 seqno)
{
	struct avc_cache *cache = &sekorvu_avc.avc_cache;
	int rc = 0;

	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		unsigned long flag;
		// Slots are emptied one at a time, so checks on other slots carry on during a reset.
		spin_lock_irqsave(&cache->slots_lock[i], flag);
		struct avc_node *node;
		struct hlist_node *next;
		hlist_for_each_entry_safe(node, next, &cache->slots[i], list)
			avc_node_delete(node);
		spin_unlock_irqrestore(&cache->slots_lock[i], flag);
	}
	for (struct avc_callback_node *c = avc_callbacks; c; c = c->next) {
		if (c->events & AVC_CALLBACK_RESET) {
			int tmprc = c->callback(AVC_CALLBACK_RESET);
			// Keeps the first non-zero result, yet the remaining callbacks still run, so one
			// failure does not leave the others unaware of the reset.
			if (!rc)
				rc = tmprc;
		}
	}
	unsigned long flag;
	spin_lock_irqsave(&notif_lock, flag);
	// The number only moves forward: a late reset with a smaller seqno leaves it as it is.
	if (seqno > cache->latest_notif)
		cache->latest_notif = seqno;
	spin_unlock_irqrestore(&notif_lock, flag);
	return rc;
}

u32 avc_policy_seqno(void) { return READ_ONCE(sekorvu_avc.avc_cache.latest_notif); }

unsigned int avc_get_cache_threshold(void) { return READ_ONCE(sekorvu_avc.avc_cache_threshold); }

// Takes effect at the next node allocation; lowering the value does not shrink the cache by
// itself.
void avc_set_cache_threshold(unsigned int value) { WRITE_ONCE(sekorvu_avc.avc_cache_threshold, value); }

// page must have room for PAGE_SIZE bytes. Chains of 0, 2 and 1 nodes, for example, give two
// buckets used and a longest chain of 2. The counts are gathered while writers may be active, so
// the figures need not agree with each other.
int avc_get_hash_stats(char *page)
{
	int slots_used = 0, max_chain_len = 0;

	rcu_read_lock();
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		struct avc_node *node;
		int chain_len = 0;
		hlist_for_each_entry_rcu(node, &sekorvu_avc.avc_cache.slots[i], list)
			chain_len++;
		if (chain_len)
			slots_used++;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	rcu_read_unlock();
	return scnprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
			 atomic_read(&sekorvu_avc.avc_cache.active_nodes), slots_used, AVC_CACHE_SLOTS, max_chain_len);
}

void avc_sum_cache_stats(struct avc_cache_stats *sum)
{
	memset(sum, 0, sizeof(*sum));
	unsigned int cpu;
	// Covers possible CPUs, not just online ones, so counts from a CPU that has gone offline are
	// kept in the sum.
	for_each_possible_cpu(cpu) {
		const struct avc_cache_stats *st = &per_cpu(avc_stats, cpu);
		sum->lookups += st->lookups;
		sum->misses += st->misses;
		sum->allocations += st->allocations;
		sum->reclaims += st->reclaims;
		sum->frees += st->frees;
	}
}

const struct avc_cache_stats *avc_cpu_cache_stats(unsigned int cpu) { return &per_cpu(avc_stats, cpu); }

int avc_active_nodes(void) { return atomic_read(&sekorvu_avc.avc_cache.active_nodes); }

} // extern "C"
