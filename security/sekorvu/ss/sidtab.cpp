// The SID table: initial SIDs, the growing tree of other contexts, the
// context hash, and the cache of printed texts.
#include <korvu/barrier.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "policydb.h"
#include "services.h"
#include "sidtab.h"

struct sidtab_str_cache {
	struct rcu_head rcu_member;
	struct list_head lru_member;
	struct sidtab_entry *parent;
	u32 len;
	char str[];
};

/* Tree indexes start after the initial SIDs. */
static inline u32 sidtab_index_to_sid(u32 index)
{
	return index + SECINITSID_NUM + 1;
}

extern "C" int sidtab_init(struct sidtab *s)
{
	memset(s->roots, 0, sizeof(s->roots));
	for (u32 i = 0; i < SECINITSID_NUM; i++)
		s->isids[i].set = 0;
	s->convert = nullptr;
	s->frozen = false;
	s->count = 0;
	for (u32 i = 0; i < SIDTAB_HASH_BUCKETS; i++)
		INIT_HLIST_HEAD(&s->context_to_sid[i]);
	spin_lock_init(&s->lock);
	s->cache_free_slots = SIDTAB_CACHE_LEN;
	INIT_LIST_HEAD(&s->cache_lru_list);
	spin_lock_init(&s->cache_lock);
	return 0;
}

static u32 sidtab_bucket(u32 hash)
{
	return (hash * 0x61C88647u) >> (32 - SIDTAB_HASH_BITS);
}

/* Caller holds s->lock. */
static void sidtab_hash_add(struct sidtab *s, struct sidtab_entry *entry)
{
	hlist_add_head_rcu(&entry->list, &s->context_to_sid[sidtab_bucket(entry->hash)]);
}

u32 context_to_sid(struct sidtab *s, struct context *context, u32 hash)
{
	struct sidtab_entry *entry;
	u32 sid = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu(entry, &s->context_to_sid[sidtab_bucket(hash)], list) {
		if (entry->hash != hash)
			continue;
		if (context_equal(&entry->context, context)) {
			sid = entry->sid;
			break;
		}
	}
	rcu_read_unlock();
	return sid;
}

extern "C" int sidtab_set_initial(struct sidtab *s, u32 sid, struct context *context)
{
	if (sid == 0 || sid > SECINITSID_NUM)
		return -EINVAL;
	struct sidtab_isid_entry *isid = &s->isids[sid - 1];
	int rc = context_cpy(&isid->entry.context, context);
	if (rc)
		return rc;
	isid->entry.cache = nullptr;
	isid->set = 1;

	u32 hash = context_compute_hash(context);
	/* An initial SID sharing an earlier one's context stays out of the
	 * hash: looking the context up finds the earlier SID. */
	if (!context_to_sid(s, context, hash)) {
		isid->entry.sid = sid;
		isid->entry.hash = hash;
		unsigned long flags;
		spin_lock_irqsave(&s->lock, flags);
		sidtab_hash_add(s, &isid->entry);
		spin_unlock_irqrestore(&s->lock, flags);
	}
	return 0;
}

/* The smallest height whose capacity holds count entries. */
static u32 sidtab_level_from_count(u32 count)
{
	u64 capacity = SIDTAB_LEAF_ENTRIES;
	u32 level = 0;

	while (count > capacity) {
		capacity <<= SIDTAB_INNER_SHIFT;
		level++;
	}
	return level;
}

static void *sidtab_node_alloc(gfp_t gfp)
{
	return kzalloc(SIDTAB_NODE_ALLOC_SIZE, gfp);
}

static int sidtab_alloc_roots(struct sidtab *s, u32 level, gfp_t gfp)
{
	if (!s->roots[0].ptr_leaf) {
		s->roots[0].ptr_leaf = static_cast<struct sidtab_node_leaf *>(sidtab_node_alloc(gfp));
		if (!s->roots[0].ptr_leaf)
			return -ENOMEM;
	}
	for (u32 l = 1; l <= level; ++l) {
		if (!s->roots[l].ptr_inner) {
			auto *inner = static_cast<struct sidtab_node_inner *>(sidtab_node_alloc(gfp));
			if (!inner)
				return -ENOMEM;
			inner->entries[0] = s->roots[l - 1];
			/* Readers may follow the new root at once. */
			smp_store_release(&s->roots[l].ptr_inner, inner);
		}
	}
	return 0;
}

/* The entry at a tree index; missing nodes are made with gfp when alloc is
 * set. */
static struct sidtab_entry *sidtab_do_lookup_gfp(struct sidtab *s, u32 index, int alloc, gfp_t gfp)
{
	union sidtab_entry_inner *entry;
	u32 level, capacity_shift, leaf_index = index / SIDTAB_LEAF_ENTRIES;

	level = sidtab_level_from_count(index + 1);
	capacity_shift = level * SIDTAB_INNER_SHIFT;

	if (alloc && sidtab_alloc_roots(s, level, gfp) != 0)
		return nullptr;

	entry = &s->roots[level];
	while (level != 0) {
		capacity_shift -= SIDTAB_INNER_SHIFT;
		--level;

		struct sidtab_node_inner *inner = smp_load_acquire(&entry->ptr_inner);
		if (!inner)
			return nullptr;
		entry = &inner->entries[leaf_index >> capacity_shift];
		leaf_index &= (1u << capacity_shift) - 1;

		if (!smp_load_acquire(&entry->ptr_inner)) {
			if (!alloc)
				return nullptr;
			void *node = sidtab_node_alloc(gfp);
			if (!node)
				return nullptr;
			smp_store_release(&entry->ptr_inner, static_cast<struct sidtab_node_inner *>(node));
		}
	}
	struct sidtab_node_leaf *leaf = smp_load_acquire(&entry->ptr_leaf);
	if (!leaf) {
		if (!alloc)
			return nullptr;
		leaf = static_cast<struct sidtab_node_leaf *>(sidtab_node_alloc(gfp));
		if (!leaf)
			return nullptr;
		smp_store_release(&entry->ptr_leaf, leaf);
	}
	return &leaf->entries[index % SIDTAB_LEAF_ENTRIES];
}

static struct sidtab_entry *sidtab_do_lookup(struct sidtab *s, u32 index, int alloc)
{
	return sidtab_do_lookup_gfp(s, index, alloc, GFP_ATOMIC);
}

static struct sidtab_entry *sidtab_lookup(struct sidtab *s, u32 index)
{
	/* Entries at or above count may still be filling. */
	if (index >= smp_load_acquire(&s->count))
		return nullptr;
	return sidtab_do_lookup(s, index, 0);
}

static struct sidtab_entry *sidtab_lookup_initial(struct sidtab *s, u32 sid)
{
	return s->isids[sid - 1].set ? &s->isids[sid - 1].entry : nullptr;
}

static struct sidtab_entry *sidtab_search_core(struct sidtab *s, u32 sid, int force)
{
	if (sid != 0) {
		struct sidtab_entry *entry;
		if (sid > SECINITSID_NUM)
			entry = sidtab_lookup(s, sid - (SECINITSID_NUM + 1));
		else
			entry = sidtab_lookup_initial(s, sid);
		if (entry && (!entry->context.len || force))
			return entry;
	}
	/* Whatever a SID cannot name reads as the unlabeled context. */
	return sidtab_lookup_initial(s, SECINITSID_UNLABELED);
}

extern "C" struct sidtab_entry *sidtab_search_entry(struct sidtab *s, u32 sid)
{
	return sidtab_search_core(s, sid, 0);
}

extern "C" struct sidtab_entry *sidtab_search_entry_force(struct sidtab *s, u32 sid)
{
	return sidtab_search_core(s, sid, 1);
}

extern "C" struct context *sidtab_search(struct sidtab *s, u32 sid)
{
	struct sidtab_entry *entry = sidtab_search_entry(s, sid);
	return entry ? &entry->context : nullptr;
}

/* Never sleeps: callers may hold spin locks or run in interrupt context. */
extern "C" int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *sid)
{
	unsigned long flags;
	u32 count, hash = context_compute_hash(context);
	struct sidtab_entry *dst;
	int rc;

	*sid = context_to_sid(s, context, hash);
	if (*sid)
		return 0;

	spin_lock_irqsave(&s->lock, flags);

	/* Another writer may have added it meanwhile. */
	rc = 0;
	*sid = context_to_sid(s, context, hash);
	if (*sid)
		goto out_unlock;

	if (unlikely(s->frozen)) {
		/* The policy is being replaced: the caller retries against the
		 * new one. */
		rc = -ESTALE;
		goto out_unlock;
	}

	count = s->count;
	rc = -EOVERFLOW;
	if (count == U32_MAX)
		goto out_unlock;

	rc = -ENOMEM;
	dst = sidtab_do_lookup(s, count, 1);
	if (!dst)
		goto out_unlock;

	dst->sid = sidtab_index_to_sid(count);
	dst->hash = hash;
	rc = context_cpy(&dst->context, context);
	if (rc)
		goto out_unlock;

	/* A load is converting this table: the new table gets the context
	 * under the same SID now, or the SID would mean nothing after the
	 * switch. */
	if (s->convert) {
		struct sidtab_convert_params *convert = s->convert;
		struct sidtab *target = convert->target;

		rc = -ENOMEM;
		struct sidtab_entry *dst_convert = sidtab_do_lookup(target, count, 1);
		if (!dst_convert) {
			context_destroy(&dst->context);
			goto out_unlock;
		}
		rc = services_convert_context(convert->args, context, &dst_convert->context, GFP_ATOMIC);
		if (rc) {
			context_destroy(&dst->context);
			goto out_unlock;
		}
		dst_convert->sid = sidtab_index_to_sid(count);
		dst_convert->hash = context_compute_hash(&dst_convert->context);
		target->count = count + 1;
		sidtab_hash_add(target, dst_convert);
	}

	if (context->len)
		pr_info("SEKorvu:  Context %s is not valid (left unmapped).\n", context->str);

	*sid = sidtab_index_to_sid(count);
	/* The entry is complete before readers may see it. */
	smp_store_release(&s->count, count + 1);
	sidtab_hash_add(s, dst);
	rc = 0;

out_unlock:
	spin_unlock_irqrestore(&s->lock, flags);
	return rc;
}

/* The target's SIDs and hash for the entries the walk converted; the
 * entries added since are there already. */
static void sidtab_convert_hashtable(struct sidtab *s, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		struct sidtab_entry *entry = sidtab_do_lookup(s, i, 0);
		entry->sid = sidtab_index_to_sid(i);
		entry->hash = context_compute_hash(&entry->context);
		sidtab_hash_add(s, entry);
	}
}

/* Sleeps; caller holds the policy mutex, so one conversion runs at a time. */
extern "C" int sidtab_convert(struct sidtab *s, struct sidtab_convert_params *params)
{
	unsigned long flags;
	u32 count;

	spin_lock_irqsave(&s->lock, flags);
	if (s->convert) {
		spin_unlock_irqrestore(&s->lock, flags);
		return -EBUSY;
	}
	count = s->count;
	/* The path to the last entry exists before live conversion may add
	 * beyond it, so the walk and live additions never make the same node. */
	if (!sidtab_do_lookup(params->target, count ? count - 1 : 0, 1)) {
		spin_unlock_irqrestore(&s->lock, flags);
		return -ENOMEM;
	}
	params->target->count = count;
	s->convert = params;
	spin_unlock_irqrestore(&s->lock, flags);

	pr_info("SEKorvu:  Converting %u SID table entries...\n", count);

	/* Entries below count are complete and never change: no lock. */
	for (u32 i = 0; i < count; i++) {
		struct sidtab_entry *from = sidtab_do_lookup(s, i, 0);
		struct sidtab_entry *to = sidtab_do_lookup_gfp(params->target, i, 1, GFP_KERNEL);
		int rc = to ? services_convert_context(params->args, &from->context, &to->context, GFP_KERNEL)
			    : -ENOMEM;
		if (rc) {
			spin_lock_irqsave(&s->lock, flags);
			s->convert = nullptr;
			spin_unlock_irqrestore(&s->lock, flags);
			return rc;
		}
		if (i % SIDTAB_LEAF_ENTRIES == SIDTAB_LEAF_ENTRIES - 1)
			cond_resched();
	}

	spin_lock_irqsave(&s->lock, flags);
	sidtab_convert_hashtable(params->target, count);
	spin_unlock_irqrestore(&s->lock, flags);
	return 0;
}

extern "C" void sidtab_cancel_convert(struct sidtab *s)
{
	unsigned long flags;

	spin_lock_irqsave(&s->lock, flags);
	s->convert = nullptr;
	spin_unlock_irqrestore(&s->lock, flags);
}

/* Returns holding s->lock: the caller publishes the next policy before
 * sidtab_freeze_end. */
extern "C" void sidtab_freeze_begin(struct sidtab *s, unsigned long *flags)
{
	spin_lock_irqsave(&s->lock, *flags);
	s->frozen = true;
	s->convert = nullptr;
}

extern "C" void sidtab_freeze_end(struct sidtab *s, unsigned long *flags)
{
	spin_unlock_irqrestore(&s->lock, *flags);
}

static void sidtab_destroy_entry(struct sidtab_entry *entry)
{
	context_destroy(&entry->context);
	kfree(entry->cache);
}

static void sidtab_destroy_tree(union sidtab_entry_inner entry, u32 level)
{
	if (level != 0) {
		struct sidtab_node_inner *node = entry.ptr_inner;
		if (!node)
			return;
		for (u32 i = 0; i < SIDTAB_INNER_ENTRIES; i++)
			sidtab_destroy_tree(node->entries[i], level - 1);
		kfree(node);
	} else {
		struct sidtab_node_leaf *node = entry.ptr_leaf;
		if (!node)
			return;
		for (u32 i = 0; i < SIDTAB_LEAF_ENTRIES; i++)
			sidtab_destroy_entry(&node->entries[i]);
		kfree(node);
	}
}

extern "C" void sidtab_destroy(struct sidtab *s)
{
	for (u32 i = 0; i < SECINITSID_NUM; i++)
		if (s->isids[i].set)
			sidtab_destroy_entry(&s->isids[i].entry);

	u32 level = SIDTAB_MAX_LEVEL;
	while (level && !s->roots[level].ptr_inner)
		--level;
	sidtab_destroy_tree(s->roots[level], level);
	memset(s->roots, 0, sizeof(s->roots));
}

extern "C" void sidtab_sid2str_put(struct sidtab *s, struct sidtab_entry *entry, const char *str, u32 str_len)
{
	struct sidtab_str_cache *cache, *victim = nullptr;
	unsigned long flags;

	/* Texts of contexts the policy cannot represent are never cached. */
	if (entry->context.len)
		return;

	spin_lock_irqsave(&s->cache_lock, flags);

	cache = rcu_dereference_protected(entry->cache, lockdep_is_held(&s->cache_lock));
	if (cache) {
		list_move(&cache->lru_member, &s->cache_lru_list);
		goto out_unlock;
	}

	cache = static_cast<struct sidtab_str_cache *>(kmalloc(sizeof(struct sidtab_str_cache) + str_len, GFP_ATOMIC));
	if (!cache)
		goto out_unlock;

	if (s->cache_free_slots == 0) {
		/* The least recently used text makes room. */
		victim = list_last_entry(&s->cache_lru_list, struct sidtab_str_cache, lru_member);
		list_del(&victim->lru_member);
		rcu_assign_pointer(victim->parent->cache, nullptr);
	} else {
		s->cache_free_slots--;
	}
	cache->parent = entry;
	cache->len = str_len;
	memcpy(cache->str, str, str_len);
	list_add(&cache->lru_member, &s->cache_lru_list);
	rcu_assign_pointer(entry->cache, cache);

out_unlock:
	spin_unlock_irqrestore(&s->cache_lock, flags);
	if (victim)
		kfree_rcu(victim, rcu_member);
}

extern "C" int sidtab_sid2str_get(struct sidtab *s, struct sidtab_entry *entry, char **out, u32 *out_len)
{
	struct sidtab_str_cache *cache;
	int rc = 0;

	if (entry->context.len)
		return -ENOENT;

	rcu_read_lock();
	cache = rcu_dereference(entry->cache);
	if (!cache) {
		rc = -ENOENT;
	} else {
		*out_len = cache->len;
		if (out) {
			*out = static_cast<char *>(kmemdup(cache->str, cache->len, GFP_ATOMIC));
			if (!*out)
				rc = -ENOMEM;
		}
	}
	rcu_read_unlock();

	/* A text handed out again is the most recently used. */
	if (!rc && out)
		sidtab_sid2str_put(s, entry, *out, *out_len);
	return rc;
}

/* The statistics fill at most one page. */
#define SIDTAB_STATS_SIZE 4096

extern "C" int sidtab_hash_stats(struct sidtab *sidtab, char *page)
{
	int entries = 0, slots_used = 0, max_chain_len = 0;

	rcu_read_lock();
	for (u32 i = 0; i < SIDTAB_HASH_BUCKETS; i++) {
		int chain_len = 0;
		struct sidtab_entry *entry;
		hlist_for_each_entry_rcu(entry, &sidtab->context_to_sid[i], list)
			chain_len++;
		if (chain_len) {
			slots_used++;
			entries += chain_len;
			if (chain_len > max_chain_len)
				max_chain_len = chain_len;
		}
	}
	rcu_read_unlock();

	return scnprintf(page, SIDTAB_STATS_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n", entries, slots_used,
			 SIDTAB_HASH_BUCKETS, max_chain_len);
}

/* The cached text when there is one; otherwise the context printed, and
 * offered to the cache when a text was asked for. */
extern "C" int sidtab_entry_to_string(struct policydb *p, struct sidtab *sidtab, struct sidtab_entry *entry,
				      char **scontext, u32 *scontext_len)
{
	int rc = sidtab_sid2str_get(sidtab, entry, scontext, scontext_len);
	if (rc != -ENOENT)
		return rc;
	rc = context_struct_to_string(p, &entry->context, scontext, scontext_len);
	if (!rc && scontext)
		sidtab_sid2str_put(sidtab, entry, *scontext, *scontext_len);
	return rc;
}
