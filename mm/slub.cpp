// The slab allocator: slabs of 2^order pages from the page allocator cut
// into equal slots, a lock-free per-processor fast path, per-processor
// partial chains and per-node partial lists.
//
// Slab debugging (red-zone and poison checks, user tracking) is not built:
// the debug flags shape the slot layout but no cache is a debug cache.
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/memory.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/ratelimit.h>
#include <korvu/rcupdate.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <arch/special_insns.h>

#include "internal.h"
#include "slab.h"

extern "C" {
/* Boot parameters; boot values from slub_set_defaults(). */
unsigned int slub_min_order;
unsigned int slub_max_order;
unsigned int slub_min_objects;
int disable_higher_order_debug;
nodemask_t slab_nodes;
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
}

/* Orders 0 to 3 and the object count from the number of processors. */
void slub_set_defaults(void)
{
	slub_min_order = 0;
	slub_max_order = 3;
	slub_min_objects = 0;
	disable_higher_order_debug = 0;
}

/* ---- per-processor state ---- */

static inline struct kmem_cache_cpu *cpu_slab_of(struct kmem_cache *s, unsigned int cpu)
{
	return slab_cpu_state(s->cpu_slab, cpu);
}

static __always_inline struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s)
{
	return slab_this_cpu_state(s->cpu_slab);
}

static inline unsigned long next_tid(unsigned long tid) { return tid + TID_STEP; }

/* The exchange of (freelist, tid) on the running processor's own copy c
 * (slab_cpu_exchange says how the platform makes it atomic). */
static __always_inline bool cpu_freelist_exchange(struct kmem_cache *s, struct kmem_cache_cpu *c, void *old_fl,
						  unsigned long old_tid, void *new_fl, unsigned long new_tid)
{
	return slab_cpu_exchange(s->cpu_slab, c, old_fl, old_tid, new_fl, new_tid);
}

/* The local lock of a cache's per-processor state: interrupts off. */
#define slab_local_lock(flags) local_irq_save(flags)
#define slab_local_unlock(flags) local_irq_restore(flags)

/* ---- the encoded free chain ---- */

static inline unsigned long freeptr_addr(const struct kmem_cache *s, void *object)
{
	return (unsigned long)object + s->offset;
}

static inline void *freelist_decode(const struct kmem_cache *s, unsigned long stored, unsigned long where)
{
	return (void *)(stored ^ s->random ^ swab64(where));
}

/* Free objects are poisoned for the host's address checker; only the
 * allocator itself reads and writes their free pointers. */
static SLAB_NO_SANITIZE void *get_freepointer(const struct kmem_cache *s, void *object)
{
	unsigned long where = freeptr_addr(s, object);

	return freelist_decode(s, *(unsigned long *)where, where);
}

static SLAB_NO_SANITIZE void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	unsigned long where = freeptr_addr(s, object);

	BUG_ON(object == fp); /* an object linked to itself: a double free */
	*(unsigned long *)where = (unsigned long)fp ^ s->random ^ swab64(where);
}

#define for_each_object(p, s, addr, objects) \
	for ((p) = (addr); (p) < (char *)(addr) + (objects) * (s)->size; (p) += (s)->size)

/* ---- slab updates ---- */

static inline bool cmpxchg_slab_double(struct slab *slab, void *old_fl, unsigned long old_cnt, void *new_fl,
				       unsigned long new_cnt)
{
	bool ok;
	unsigned long lo = (unsigned long)old_fl, hi = old_cnt;

	asm volatile(SLAB_CMPXCHG16B("lock ") "%[mem]"
		     : [mem] "+m"(slab->freelist_counter.full), "=@ccz"(ok), "+a"(lo), "+d"(hi)
		     : "b"((unsigned long)new_fl), "c"(new_cnt)
		     : "memory");
	return ok;
}

static inline void slab_lock(struct slab *slab)
{
	while (test_and_set_bit_lock(PG_locked, &slab->__page_flags))
		cpu_relax();
}

static inline void slab_unlock(struct slab *slab) { clear_bit_unlock(PG_locked, &slab->__page_flags); }

/* Replaces a slab's (freelist, counters) if both still hold the old values. */
static bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *old_fl, unsigned long old_cnt,
				 void *new_fl, unsigned long new_cnt)
{
	bool ok = false;

	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		ok = cmpxchg_slab_double(slab, old_fl, old_cnt, new_fl, new_cnt);
	} else {
		unsigned long flags;

		local_irq_save(flags);
		slab_lock(slab);
		if (slab->freelist == old_fl && slab->counters == old_cnt) {
			slab->freelist = new_fl;
			slab->counters = new_cnt;
			ok = true;
		}
		slab_unlock(slab);
		local_irq_restore(flags);
	}
	if (!ok)
		cpu_relax();
	return ok;
}

/* A scratch copy of a slab's counters word, to edit its fields. */
struct slab_counters {
	union {
		unsigned long counters;
		struct {
			unsigned inuse : 16;
			unsigned objects : 15;
			unsigned frozen : 1;
		};
	};
};

/* ---- node lists ---- */

static inline bool slab_test_node_partial(const struct slab *slab)
{
	return test_bit(PG_workingset, &slab->__page_flags);
}

static inline void add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	set_bit(PG_workingset, &slab->__page_flags);
}

static inline void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	list_del(&slab->slab_list);
	clear_bit(PG_workingset, &slab->__page_flags);
	n->nr_partial--;
}

static inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);

	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(objects, &n->total_objects);
}

static inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);

	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(objects, &n->total_objects);
}

/* Whether an empty slab may go back to the page allocator now. */
static inline bool may_discard(struct kmem_cache *s, struct kmem_cache_node *n)
{
	return n->nr_partial >= s->min_partial && !slab_suspended();
}

static inline bool slab_test_pfmemalloc(const struct slab *slab) { return test_bit(PG_active, &slab->__page_flags); }

static inline bool pfmemalloc_match(struct slab *slab, gfp_t flags)
{
	if (unlikely(slab_test_pfmemalloc(slab)))
		return gfp_pfmemalloc_allowed(flags);
	return true;
}

static inline bool node_match(struct slab *slab, int node)
{
	return node == NUMA_NO_NODE || slab_nid(slab) == node;
}

/* ---- slab creation and release ---- */

#define GFP_RECLAIM_MASK                                                                        \
	(__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | \
	 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)
#define GFP_CONSTRAINT_MASK (__GFP_HARDWALL | __GFP_THISNODE)
#define GFP_SLAB_BUG_MASK (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK)

static struct slab *alloc_slab_page(gfp_t flags, int node, struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	struct page *page;
	struct slab *slab;

	if (node == NUMA_NO_NODE)
		page = alloc_pages_noprof(flags, order);
	else
		page = __alloc_pages_noprof(flags, order, node, nullptr);
	if (!page)
		return nullptr;
	slab = (struct slab *)page;
	/* The page allocator marks pages from the emergency reserves in the
	 * word that becomes slab_cache. */
	bool pfmemalloc = page_is_pfmemalloc(page);

	__SetPageSlab(page);
	if (pfmemalloc)
		set_bit(PG_active, &slab->__page_flags);
	return slab;
}

static void account_slab(struct slab *slab, struct kmem_cache *s, long sign)
{
	enum node_stat_item item = s->flags & SLAB_RECLAIM_ACCOUNT ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;

	mod_node_page_state(NODE_DATA(slab_nid(slab)), item, sign * (long)slab_size(slab));
}

void slab_account_kept(struct slab *slab) { account_slab(slab, slab->slab_cache, 1); }

/* The next slot of the shuffled sequence that lies in this slab (a slab
 * of the fallback order holds fewer objects). */
static char *next_freelist_entry(struct kmem_cache *s, unsigned long *pos, char *start, unsigned long limit,
				 unsigned long count)
{
	unsigned int idx;

	do {
		idx = s->random_seq[*pos];
		*pos += 1;
		if (*pos >= count)
			*pos = 0;
	} while (unlikely(idx >= limit));
	return start + idx + s->red_left_pad;
}

/* Links the free chain in the cache's shuffled order, from a random start;
 * false when the cache has no sequence. */
static bool shuffle_freelist(struct kmem_cache *s, struct slab *slab, char *start)
{
	unsigned long count = oo_objects(s->oo), limit, pos;
	char *cur, *next;

	if (slab->objects < 2 || !s->random_seq)
		return false;
	limit = (unsigned long)slab->objects * s->size;
	pos = get_random_u32() % count;
	cur = next_freelist_entry(s, &pos, start, limit, count);
	slab->freelist = cur;
	for (unsigned int idx = 1; idx < slab->objects; idx++) {
		next = next_freelist_entry(s, &pos, start, limit, count);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return true;
}

/* ---- object extensions for memory groups ---- */

extern "C" int alloc_slab_obj_exts(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab)
{
	gfp = (gfp & ~(GFP_DMA | __GFP_RECLAIMABLE | __GFP_NOFAIL | __GFP_ACCOUNT)) | __GFP_ZERO;
	/* A normal kmalloc cache's vector must not come from a cache that
	 * would need a vector itself. */
	if (is_kmalloc_normal(s))
		gfp |= __GFP_NO_OBJ_EXT;
	auto *vec = (struct slabobj_ext *)kmalloc_node(slab->objects * sizeof(struct slabobj_ext), gfp, slab_nid(slab));
	if (!vec)
		return slab_obj_exts(slab) ? 0 : -ENOMEM;
	const unsigned long exts = (unsigned long)vec | MEMCG_DATA_OBJEXTS;

	if (new_slab) {
		slab->obj_exts = exts;
		return 0;
	}
	unsigned long old = READ_ONCE(slab->obj_exts);
	do {
		/* Another processor attached one first: its vector serves. */
		if (old > OBJEXTS_FLAGS_MASK) {
			kfree(vec);
			return 0;
		}
	} while (!try_cmpxchg(&slab->obj_exts, &old, exts));
	return 0;
}

static void free_slab_obj_exts(struct slab *slab)
{
	struct slabobj_ext *vec = slab_obj_exts(slab);

	slab->obj_exts = 0;
	kfree(vec);
}

/* Whether an allocation from the cache with these flags is charged. */
static __always_inline bool memcg_slab_accounted(struct kmem_cache *s, gfp_t flags)
{
	return READ_ONCE(memcg_kmem_online_key) && ((flags & __GFP_ACCOUNT) || (s->flags & SLAB_ACCOUNT));
}

/* Uncharges the objects of one slab that were charged. */
static __always_inline void memcg_slab_free_hook(struct kmem_cache *s, struct slab *slab, void **p, int objects)
{
	if (!READ_ONCE(memcg_kmem_online_key))
		return;
	struct slabobj_ext *exts = slab_obj_exts(slab);
	if (exts)
		__memcg_slab_free_hook(s, slab, p, objects, exts);
}

static struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;
	gfp_t alloc_gfp;
	struct slab *slab;
	char *start, *p;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

	slab = alloc_slab_page(alloc_gfp, node, oo);
	if (unlikely(!slab)) {
		oo = s->min;
		slab = alloc_slab_page(flags, node, oo);
		if (unlikely(!slab))
			return nullptr;
	}

	slab->objects = oo_objects(oo);
	slab->inuse = 0;
	slab->frozen = 0;
	slab->obj_exts = 0;
	/* A failed vector leaves the slab's objects unaccounted. */
	if (READ_ONCE(memcg_kmem_online_key) && (s->flags & SLAB_ACCOUNT))
		alloc_slab_obj_exts(slab, s, flags, true);
	account_slab(slab, s, 1);
	slab->slab_cache = s;

	start = (char *)slab_address(slab);
	slab_unpoison(start, slab_size(slab));
	if (s->ctor)
		for_each_object(p, s, start, slab->objects)
			s->ctor(p + s->red_left_pad);
	if (!shuffle_freelist(s, slab, start)) {
		/* The chain runs through the slots in address order. */
		for_each_object(p, s, start, slab->objects) {
			char *next = p + s->size;

			set_freepointer(s, p + s->red_left_pad,
					next < start + slab->objects * s->size ? next + s->red_left_pad : nullptr);
		}
		slab->freelist = start + s->red_left_pad;
	}
	/* Every slot is free and the tail of the slab is never used. */
	if (!(s->flags & SLAB_TYPESAFE_BY_RCU))
		slab_poison(start, slab_size(slab));
	return slab;
}

static struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	return allocate_slab(s, flags & (GFP_RECLAIM_MASK | GFP_CONSTRAINT_MASK), node);
}

static void __free_slab(struct kmem_cache *s, struct slab *slab)
{
	struct page *page = slab_page(slab);
	unsigned int order = slab_order(slab);

	account_slab(slab, s, -1);
	free_slab_obj_exts(slab);
	clear_bit(PG_active, &slab->__page_flags);
	clear_bit(PG_workingset, &slab->__page_flags);
	page->mapping = nullptr;
	slab->slab_cache = nullptr;
	slab->freelist = nullptr;
	slab->counters = 0;
	__ClearPageSlab(page);
	slab_unpoison(page_address(page), PAGE_SIZE << order);
	__free_pages(page, order);
}

static void rcu_free_slab(struct rcu_head *h)
{
	struct slab *slab = container_of(h, struct slab, callback_head);

	__free_slab(slab->slab_cache, slab);
}

static void free_slab(struct kmem_cache *s, struct slab *slab)
{
	if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU))
		call_rcu(&slab->callback_head, rcu_free_slab);
	else
		__free_slab(s, slab);
}

static void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	dec_slabs_node(s, slab_nid(slab), slab->objects);
	free_slab(s, slab);
}

/* ---- moving slabs between lists ---- */

/* Returns a detached per-processor partial chain to the node lists. */
static void __put_partials(struct kmem_cache *s, struct slab *partial_slab)
{
	struct kmem_cache_node *n = nullptr, *n2;
	struct slab *slab, *slab_to_discard = nullptr;
	unsigned long flags = 0;

	while (partial_slab) {
		slab = partial_slab;
		partial_slab = slab->next;

		n2 = get_node(s, slab_nid(slab));
		if (n != n2) {
			if (n)
				spin_unlock_irqrestore(&n->list_lock, flags);
			n = n2;
			spin_lock_irqsave(&n->list_lock, flags);
		}
		if (unlikely(!slab->inuse && may_discard(s, n))) {
			slab->next = slab_to_discard;
			slab_to_discard = slab;
		} else {
			add_partial(n, slab, true);
		}
	}
	if (n)
		spin_unlock_irqrestore(&n->list_lock, flags);

	while (slab_to_discard) {
		slab = slab_to_discard;
		slab_to_discard = slab_to_discard->next;
		discard_slab(s, slab);
	}
}

/* Pushes a slab on this processor's partial chain; with drain, a full
 * chain goes to the node lists first. */
static void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
	struct slab *oldslab, *slab_to_put = nullptr;
	unsigned long flags;
	int slabs = 0;

	slab_local_lock(flags);
	struct kmem_cache_cpu *c = this_cpu_slab(s);

	oldslab = c->partial;
	if (oldslab) {
		if (drain && oldslab->slabs >= (int)s->cpu_partial_slabs) {
			slab_to_put = oldslab;
			oldslab = nullptr;
		} else {
			slabs = oldslab->slabs;
		}
	}
	slabs++;
	slab->slabs = slabs;
	slab->next = oldslab;
	c->partial = slab;
	slab_local_unlock(flags);

	if (slab_to_put)
		__put_partials(s, slab_to_put);
}

/* Ends a slab's time as a processor's active slab, giving back the
 * processor's private chain of its free objects. */
static void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	bool tail = slab->freelist != nullptr;
	void *freelist_tail = nullptr, *next;
	unsigned int free_delta = 0;
	struct slab_counters nw;
	void *old_fl, *new_fl;
	unsigned long old_cnt, flags;

	for (next = freelist; next; next = get_freepointer(s, next)) {
		free_delta++;
		freelist_tail = next;
	}

	do {
		old_fl = READ_ONCE(slab->freelist);
		old_cnt = READ_ONCE(slab->counters);
		nw.counters = old_cnt;
		nw.frozen = 0;
		if (freelist_tail) {
			nw.inuse -= free_delta;
			set_freepointer(s, freelist_tail, old_fl);
			new_fl = freelist;
		} else {
			new_fl = old_fl;
		}
	} while (!slab_update_freelist(s, slab, old_fl, old_cnt, new_fl, nw.counters));

	if (!nw.inuse && may_discard(s, n)) {
		discard_slab(s, slab);
	} else if (new_fl) {
		spin_lock_irqsave(&n->list_lock, flags);
		add_partial(n, slab, tail);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
}

/*
 * Takes a slab's whole free chain, counting every object as in use. A slab
 * being frozen (made active) is frozen whatever it had; the active slab
 * itself (local lock held) stays frozen only if it had some.
 */
static void *take_freelist(struct kmem_cache *s, struct slab *slab, bool freezing)
{
	struct slab_counters nw;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nw.counters = counters;
		nw.inuse = slab->objects;
		nw.frozen = freezing || freelist != nullptr;
	} while (!slab_update_freelist(s, slab, freelist, counters, nullptr, nw.counters));
	return freelist;
}

static void *freeze_slab(struct kmem_cache *s, struct slab *slab) { return take_freelist(s, slab, true); }
static void *get_freelist(struct kmem_cache *s, struct slab *slab) { return take_freelist(s, slab, false); }

/* ---- partial slabs ---- */

struct partial_context {
	gfp_t flags;
	unsigned int orig_size;
	void *object;
};

static struct slab *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct partial_context *pc)
{
	struct slab *slab, *slab2, *partial = nullptr;
	unsigned int partial_slabs = 0;
	unsigned long flags;

	if (!n || !READ_ONCE(n->nr_partial))
		return nullptr;

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(slab, slab2, &n->partial, slab_list) {
		if (!pfmemalloc_match(slab, pc->flags))
			continue;
		remove_partial(n, slab);
		if (!partial) {
			partial = slab;
		} else {
			put_cpu_partial(s, slab, 0);
			partial_slabs++;
		}
		if (!s->cpu_partial_slabs || partial_slabs > s->cpu_partial_slabs / 2)
			break;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return partial;
}

/* Partial slabs of other nodes, walked in node order. Until slab node
 * choice by policy and cpusets: the task's memory policy does not order
 * them and no cpuset limits them. */
static struct slab *get_any_partial(struct kmem_cache *s, struct partial_context *pc)
{
	int node;

	if (!s->remote_node_defrag_ratio || __builtin_ia32_rdtsc() % 1024 > s->remote_node_defrag_ratio)
		return nullptr;
	for_each_node_mask(node, slab_nodes) {
		struct kmem_cache_node *n = get_node(s, node);

		if (n && n->nr_partial > s->min_partial) {
			struct slab *slab = get_partial_node(s, n, pc);

			if (slab)
				return slab;
		}
	}
	return nullptr;
}

static struct slab *get_partial(struct kmem_cache *s, int node, struct partial_context *pc)
{
	int searchnode = node == NUMA_NO_NODE ? numa_mem_id() : node;
	struct slab *slab = get_partial_node(s, get_node(s, searchnode), pc);

	if (slab || (node != NUMA_NO_NODE && (pc->flags & __GFP_THISNODE)))
		return slab;
	return get_any_partial(s, pc);
}

/* ---- out-of-memory report ---- */

/* Free objects on a node's partial list; long lists are sampled at both
 * ends and the sum scaled, so a report never walks them whole. */
#define MAX_PARTIAL_TO_SCAN 10000

static unsigned long count_partial_free_approx(struct kmem_cache_node *n)
{
	unsigned long x = 0, flags, scanned = 0;
	struct slab *slab;

	spin_lock_irqsave(&n->list_lock, flags);
	if (n->nr_partial <= MAX_PARTIAL_TO_SCAN) {
		list_for_each_entry(slab, &n->partial, slab_list)
			x += slab->objects - slab->inuse;
	} else {
		list_for_each_entry(slab, &n->partial, slab_list) {
			x += slab->objects - slab->inuse;
			if (++scanned == MAX_PARTIAL_TO_SCAN / 2)
				break;
		}
		list_for_each_entry_reverse(slab, &n->partial, slab_list) {
			x += slab->objects - slab->inuse;
			if (++scanned == MAX_PARTIAL_TO_SCAN)
				break;
		}
		x = x / scanned * n->nr_partial + x % scanned * n->nr_partial / scanned;
		x = min(x, (unsigned long)atomic_long_read(&n->total_objects));
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

extern "C" void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo)
{
	unsigned long nr_slabs = 0, nr_objs = 0, nr_free = 0;
	struct kmem_cache_node *n;
	int node;

	for_each_kmem_cache_node(s, n, node) {
		nr_slabs += atomic_long_read(&n->nr_slabs);
		nr_objs += atomic_long_read(&n->total_objects);
		nr_free += count_partial_free_approx(n);
	}
	memset(sinfo, 0, sizeof(*sinfo));
	sinfo->active_objs = nr_objs - nr_free;
	sinfo->num_objs = nr_objs;
	sinfo->active_slabs = nr_slabs;
	sinfo->num_slabs = nr_slabs;
	sinfo->objects_per_slab = oo_objects(s->oo);
	sinfo->cache_order = oo_order(s->oo);
}

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	static DEFINE_RATELIMIT_STATE(slub_oom_rs, 1250, 10);
	struct kmem_cache_node *n;
	int node;

	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;
	pr_warn("SLUB: Unable to allocate memory on CPU %u (of node %d) on node %d, gfp=%#x(%pGg)\n",
		raw_smp_processor_id(), numa_mem_id(), nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n", s->name,
		s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	for_each_kmem_cache_node(s, n, node)
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node, atomic_long_read(&n->nr_slabs),
			atomic_long_read(&n->total_objects), (long)count_partial_free_approx(n));
}

/* ---- allocation ---- */

static void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned int orig_size)
{
	struct partial_context pc;
	bool try_thisnode = true;
	struct kmem_cache_cpu *c;
	unsigned long flags;
	struct slab *slab;
	void *freelist;

reread_slab:
	c = this_cpu_slab(s);
	slab = READ_ONCE(c->slab);
	if (!slab) {
		if (node != NUMA_NO_NODE && !node_isset(node, slab_nodes))
			node = NUMA_NO_NODE;
		goto new_slab;
	}
	if (unlikely(!node_match(slab, node))) {
		if (!node_isset(node, slab_nodes))
			node = NUMA_NO_NODE;
		else
			goto deactivate;
	}
	if (unlikely(!pfmemalloc_match(slab, gfpflags)))
		goto deactivate;

	slab_local_lock(flags);
	if (unlikely(slab != c->slab)) {
		slab_local_unlock(flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = get_freelist(s, slab);
	if (!freelist) {
		c->slab = nullptr;
		c->tid = next_tid(c->tid);
		slab_local_unlock(flags);
		goto new_slab;
	}

load_freelist:
	/* Local lock held: the first object is the answer. */
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	slab_local_unlock(flags);
	return freelist;

deactivate:
	slab_local_lock(flags);
	if (slab != c->slab) {
		slab_local_unlock(flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	slab_local_unlock(flags);
	deactivate_slab(s, slab, freelist);

new_slab:
	while (READ_ONCE(c->partial)) {
		slab_local_lock(flags);
		if (unlikely(c->slab)) {
			slab_local_unlock(flags);
			goto reread_slab;
		}
		if (unlikely(!c->partial)) {
			slab_local_unlock(flags);
			break;
		}
		slab = c->partial;
		c->partial = slab->next;
		if (likely(node_match(slab, node) && pfmemalloc_match(slab, gfpflags))) {
			c->slab = slab;
			freelist = get_freelist(s, slab);
			goto load_freelist;
		}
		slab_local_unlock(flags);
		slab->next = nullptr;
		__put_partials(s, slab);
	}

new_objects:
	pc.flags = gfpflags;
	if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode)
		pc.flags = GFP_NOWAIT | __GFP_THISNODE;
	pc.orig_size = orig_size;
	pc.object = nullptr;
	slab = get_partial(s, node, &pc);
	if (slab) {
		freelist = freeze_slab(s, slab);
		goto retry_load_slab;
	}

	/* Page allocation may sleep: with pre-emption on, and the
	 * processor's state read again afterwards. */
	preempt_enable();
	slab = new_slab(s, pc.flags, node);
	preempt_disable();
	c = this_cpu_slab(s);
	if (unlikely(!slab)) {
		if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode) {
			try_thisnode = false;
			goto new_objects;
		}
		slab_out_of_memory(s, gfpflags, node);
		return nullptr;
	}
	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->inuse = slab->objects;
	slab->frozen = 1;
	inc_slabs_node(s, slab_nid(slab), slab->objects);

	if (unlikely(!pfmemalloc_match(slab, gfpflags))) {
		/* Reserves serve only the one request that may use them. */
		deactivate_slab(s, slab, get_freepointer(s, freelist));
		return freelist;
	}

retry_load_slab:
	slab_local_lock(flags);
	c = this_cpu_slab(s);
	if (unlikely(c->slab)) {
		void *flush_freelist = c->freelist;
		struct slab *flush_slab = c->slab;

		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		slab_local_unlock(flags);
		deactivate_slab(s, flush_slab, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = slab;
	goto load_freelist;
}

static inline bool slab_want_init_on_alloc(gfp_t flags, struct kmem_cache *s)
{
	if (static_branch_likely(&init_on_alloc)) {
		if (s->ctor)
			return false;
		if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON))
			return flags & __GFP_ZERO;
		return true;
	}
	return flags & __GFP_ZERO;
}

static inline bool slab_want_init_on_free(struct kmem_cache *s)
{
	return static_branch_unlikely(&init_on_free) && !s->ctor &&
	       !(s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON));
}

static __always_inline void slab_free(struct kmem_cache *s, struct slab *slab, void *object);
static inline struct slab *virt_to_slab(const void *x, struct folio **foliop);

static __always_inline void *slab_alloc_node(struct kmem_cache *s, struct list_lru *lru, gfp_t gfpflags, int node,
					     size_t orig_size)
{
	struct kmem_cache_cpu *c;
	struct slab *slab;
	unsigned long tid;
	void *object;

	if (unlikely(!s))
		return nullptr;
	gfpflags &= gfp_allowed_mask;
	if (should_failslab(s, orig_size, gfpflags))
		return nullptr;
	if (unlikely(slab_suspended()))
		return slab_foreign_alloc(s, gfpflags, orig_size);

redo:
	c = this_cpu_slab(s);
	tid = READ_ONCE(c->tid);
	barrier();
	object = c->freelist;
	slab = c->slab;
	if (unlikely(!object || !slab || !node_match(slab, node))) {
		/* The slow path works on one processor's state throughout. */
		preempt_disable();
		object = ___slab_alloc(s, gfpflags, node, orig_size);
		preempt_enable();
		if (unlikely(!object))
			return nullptr;
	} else {
		void *next_object = get_freepointer(s, object);

		if (unlikely(!cpu_freelist_exchange(s, c, object, tid, next_object, next_tid(tid))))
			goto redo;
		__builtin_prefetch((void *)freeptr_addr(s, next_object ? next_object : object));
	}

	slab_unpoison(object, s->object_size);
	if (slab_want_init_on_free(s) && s->offset < s->inuse)
		*(unsigned long *)freeptr_addr(s, object) = 0;
	if (slab_want_init_on_alloc(gfpflags, s))
		memset(object, 0, s->object_size);
	if (orig_size < s->object_size)
		slab_poison((char *)object + orig_size, s->object_size - orig_size);
	/* A group over its limit refuses the object: it goes back. */
	if (unlikely(memcg_slab_accounted(s, gfpflags)) && !__memcg_slab_post_alloc_hook(s, lru, gfpflags, 1, &object)) {
		struct folio *folio;

		slab_free(s, virt_to_slab(object, &folio), object);
		return nullptr;
	}
	return object;
}

extern "C" {

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags)
{
	return slab_alloc_node(s, nullptr, flags, NUMA_NO_NODE, s ? s->object_size : 0);
}

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node)
{
	return slab_alloc_node(s, nullptr, flags, node, s ? s->object_size : 0);
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags)
{
	return slab_alloc_node(s, lru, flags, NUMA_NO_NODE, s ? s->object_size : 0);
}

void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size)
{
	return slab_alloc_node(s, nullptr, flags, NUMA_NO_NODE, size);
}

void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t flags, int node, size_t size)
{
	return slab_alloc_node(s, nullptr, flags, node, size);
}

} // extern "C"

/* ---- freeing ---- */

static void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt)
{
	struct kmem_cache_node *n = nullptr;
	bool was_frozen, on_node_partial = false;
	struct slab_counters nw;
	unsigned long counters, flags = 0;
	void *prior;

	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = slab->freelist;
		counters = slab->counters;
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen && prior) {
			n = get_node(s, slab_nid(slab));
			spin_lock_irqsave(&n->list_lock, flags);
			on_node_partial = slab_test_node_partial(slab);
		}
	} while (!slab_update_freelist(s, slab, prior, counters, head, nw.counters));

	if (likely(!n)) {
		/* A full slab now has room: the freeing processor keeps it. */
		if (!was_frozen && !prior)
			put_cpu_partial(s, slab, 1);
		return;
	}

	/* Partially free but on a processor's chain: it stays there. */
	if (!on_node_partial) {
		spin_unlock_irqrestore(&n->list_lock, flags);
		return;
	}
	if (unlikely(!nw.inuse && may_discard(s, n))) {
		remove_partial(n, slab);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, slab);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

static __always_inline void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt)
{
	struct kmem_cache_cpu *c;
	unsigned long tid;
	void **freelist;

redo:
	c = this_cpu_slab(s);
	tid = READ_ONCE(c->tid);
	barrier();
	if (unlikely(slab != READ_ONCE(c->slab))) {
		__slab_free(s, slab, head, tail, cnt);
		return;
	}
	freelist = READ_ONCE(c->freelist);
	set_freepointer(s, tail, freelist);
	if (unlikely(!cpu_freelist_exchange(s, c, freelist, tid, head, next_tid(tid))))
		goto redo;
}

/* Zeroing on free, then the object is off limits until handed out again. */
static __always_inline void slab_free_hook(struct kmem_cache *s, void *object)
{
	/* The locks of a freed object are forgotten (the test builds order
	 * locks by where they lie), unless the constructor set them up for
	 * the object's next use, or readers may still look at them. */
	if (!s->ctor && !(s->flags & SLAB_TYPESAFE_BY_RCU))
		lockdep_free_range(object, s->object_size);
	if (unlikely(slab_want_init_on_free(s))) {
		slab_unpoison(object, s->object_size);
		memset(object, 0, s->object_size);
		if (s->inuse + sizeof(void *) < s->size - s->red_left_pad)
			memset((char *)object + s->inuse, 0, s->size - s->inuse - s->red_left_pad);
	}
	/* Readers of type-safe caches may look at freed objects. */
	if (!(s->flags & SLAB_TYPESAFE_BY_RCU))
		slab_poison((char *)object - s->red_left_pad, s->size);
}

static __always_inline void slab_free(struct kmem_cache *s, struct slab *slab, void *object)
{
	memcg_slab_free_hook(s, slab, &object, 1);
	slab_free_hook(s, object);
	do_slab_free(s, slab, object, object, 1);
}

/* The slab an object lies in, or NULL for an address outside slab pages
 * (then *folio is the page block it lies in, if any). */
static inline struct slab *virt_to_slab(const void *x, struct folio **foliop)
{
	struct folio *folio = slab_virt_to_folio(x);

	*foliop = folio;
	if (!folio || !folio_test_slab(folio))
		return nullptr;
	return folio_slab(folio);
}

extern "C" {

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	struct folio *folio;
	struct slab *slab;
	struct kmem_cache *cachep;

	if (unlikely(!x))
		return;
	if (slab_foreign(x)) {
		slab_foreign_free(x);
		return;
	}
	slab = virt_to_slab(x, &folio);
	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return;
	cachep = slab->slab_cache;
	if (!cachep)
		return;
	if (WARN(cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj",
		 s ? s->name : "(null)", cachep->name))
		s = cachep;
	slab_free(s, slab, x);
}

void kfree(const void *object)
{
	struct folio *folio;
	struct slab *slab;
	void *x = (void *)object;

	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;
	if (slab_foreign(object)) {
		slab_foreign_free(x);
		return;
	}
	slab = virt_to_slab(object, &folio);
	if (unlikely(!slab)) {
		/* While a host test runs a simulated machine the program's
		 * pages cannot go back; the block is kept. */
		if (folio && !slab_suspended())
			free_large_kmalloc(folio, x);
		return;
	}
	slab_free(slab->slab_cache, slab, x);
}

/* Prepares an object the bulk loop took: as the single-object path
 * leaves it, minus the zeroing done afterwards for the whole array. */
static __always_inline void bulk_prepare_object(struct kmem_cache *s, void *object)
{
	slab_unpoison(object, s->object_size);
	if (slab_want_init_on_free(s) && s->offset < s->inuse)
		*(unsigned long *)freeptr_addr(s, object) = 0;
}

/* Allocates nr objects: all of them, or none (0 returned). The fast part
 * runs under the local lock for the whole array, so a lock-free fast path
 * on this processor cannot slip in between two objects. */
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	struct kmem_cache_cpu *c;
	unsigned long irqflags;
	size_t i;

	if (unlikely(!size || !s))
		return 0;
	flags &= gfp_allowed_mask;
	if (should_failslab(s, s->object_size, flags))
		return 0;
	if (unlikely(slab_suspended())) {
		for (i = 0; i < size; i++) {
			p[i] = kmem_cache_alloc_noprof(s, flags);
			if (unlikely(!p[i])) {
				kmem_cache_free_bulk(s, i, p);
				return 0;
			}
		}
		return (int)size;
	}

	preempt_disable();
	c = this_cpu_slab(s);
	slab_local_lock(irqflags);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;

		if (unlikely(!object)) {
			/* Objects may have been taken since the last advance. */
			c->tid = next_tid(c->tid);
			slab_local_unlock(irqflags);
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, s->object_size);
			if (unlikely(!p[i]))
				goto error;
			c = this_cpu_slab(s);
			slab_local_lock(irqflags);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		p[i] = object;
	}
	c->tid = next_tid(c->tid);
	slab_local_unlock(irqflags);
	preempt_enable();

	for (i = 0; i < size; i++) {
		bulk_prepare_object(s, p[i]);
		if (slab_want_init_on_alloc(flags, s))
			memset(p[i], 0, s->object_size);
	}
	if (unlikely(memcg_slab_accounted(s, flags)) && !__memcg_slab_post_alloc_hook(s, nullptr, flags, size, p)) {
		kmem_cache_free_bulk(s, size, p);
		return 0;
	}
	return (int)size;

error:
	preempt_enable();
	for (size_t j = 0; j < i; j++)
		bulk_prepare_object(s, p[j]);
	kmem_cache_free_bulk(s, i, p);
	return 0;
}

/* Foreign objects a bulk free looks past before it closes a chain. */
#define BULK_LOOKAHEAD 3

/*
 * Frees an array from its end backwards, in chains of objects of one slab:
 * each chain goes to the slab in one exchange. Without a cache each
 * object's own cache is used and large kmalloc blocks are accepted.
 */
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (!size)
		return;
	do {
		struct kmem_cache *cache = s;
		struct folio *folio;
		struct slab *slab;
		void *object = p[--size];
		void *head, *tail;
		size_t first;
		int cnt = 1, lookahead = BULK_LOOKAHEAD;

		if (unlikely(!object))
			continue;
		if (slab_foreign(object)) {
			slab_foreign_free(object);
			continue;
		}
		slab = virt_to_slab(object, &folio);
		if (!s) {
			if (unlikely(!slab)) {
				if (folio && !slab_suspended())
					free_large_kmalloc(folio, object);
				continue;
			}
			cache = slab->slab_cache;
		} else {
			if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
				continue;
			if (WARN(slab->slab_cache != s, "%s: Wrong slab cache. %s but object is from %s\n",
				 "cache_from_obj", s->name, slab->slab_cache->name))
				cache = slab->slab_cache;
		}

		/* Collect the objects of the same slab next to the first one,
		 * at the end of the unprocessed part. */
		first = size;
		for (size_t j = size; j-- > 0;) {
			void *x = p[j];

			if (!x || slab_foreign(x) || virt_to_slab(x, &folio) != slab) {
				if (!--lookahead)
					break;
				continue;
			}
			p[j] = p[--first];
			p[first] = x;
			cnt++;
		}

		/* The free hook of each object, chaining them as it goes;
		 * the order reverses, which does not matter to a slab. */
		memcg_slab_free_hook(cache, slab, &object, 1);
		slab_free_hook(cache, object);
		set_freepointer(cache, object, nullptr);
		head = tail = object;
		for (size_t j = first; j < size; j++) {
			void *x = p[j];

			memcg_slab_free_hook(cache, slab, &x, 1);
			slab_free_hook(cache, x);
			set_freepointer(cache, x, head);
			head = x;
		}
		size = first;
		do_slab_free(cache, slab, head, tail, cnt);
	} while (size);
}

size_t ksize(const void *object)
{
	struct folio *folio;
	struct slab *slab;
	size_t size;

	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return 0;
	if (slab_foreign(object))
		return slab_foreign_size(object);
	slab = virt_to_slab(object, &folio);
	if (!slab) {
		if (WARN_ON(!folio))
			return 0;
		slab_unpoison((void *)object, folio_size(folio));
		return folio_size(folio);
	}
	size = slab->slab_cache->object_size;
	/* The caller may use every byte it was told about. */
	slab_unpoison((void *)object, size);
	return size;
}

} // extern "C"

/* ---- large kmalloc ---- */

extern "C" {

void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	struct page *page;

	if (should_failslab(nullptr, size, flags))
		return nullptr;
	if (slab_suspended())
		return slab_foreign_alloc(nullptr, flags, size);
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	flags |= __GFP_COMP;
	if (node == NUMA_NO_NODE)
		page = alloc_pages_noprof(flags, order);
	else
		page = __alloc_pages_noprof(flags, order, node, nullptr);
	if (!page)
		return nullptr;
	/* Counted for the block's group too when it was charged. */
	lruvec_stat_mod_folio(page_folio(page), NR_SLAB_UNRECLAIMABLE_B, (int)(PAGE_SIZE << order));
	void *p = page_address(page);

	slab_poison((char *)p + size, (PAGE_SIZE << order) - size);
	return p;
}

void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return __kmalloc_large_node_noprof(size, flags, NUMA_NO_NODE);
}

void free_large_kmalloc(struct folio *folio, void *object)
{
	unsigned int order = folio_order(folio);

	if (WARN_ON_ONCE(order == 0))
		pr_warn_once("object pointer: 0x%p\n", object);
	lruvec_stat_mod_folio(folio, NR_SLAB_UNRECLAIMABLE_B, -(int)(PAGE_SIZE << order));
	slab_unpoison(folio_address(folio), PAGE_SIZE << order);
	folio_put(folio);
}

static __always_inline void *__do_kmalloc_node(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	struct kmem_cache *s;

	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE)) {
		if (size > KMALLOC_MAX_SIZE)
			return nullptr;
		return __kmalloc_large_node_noprof(size, flags, node);
	}
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	unsigned int index = kmalloc_index_of(size);

	if (b)
		s = (*b)[index];
	else
		s = kmalloc_caches[kmalloc_type(flags)][index];
	return slab_alloc_node(s, nullptr, flags, node, size);
}

void *__kmalloc_noprof(size_t size, gfp_t flags) { return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE); }

void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, b, flags, node);
}

void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node, unsigned long caller)
{
	return __do_kmalloc_node(size, b, flags, node);
}

void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab)
{
	struct kmem_cache *s = slab->slab_cache;
	char *base = (char *)slab_address(slab);
	char *objp0 = (char *)object;
	char *objp;
	unsigned int objnr;

	kpp->kp_ptr = object;
	kpp->kp_slab = slab;
	kpp->kp_slab_cache = s;
	if (s->flags & SLAB_RED_ZONE)
		objp0 -= s->red_left_pad;
	kpp->kp_data_offset = (s->flags & SLAB_RED_ZONE) ? s->red_left_pad : 0;
	/* An address in the first slot's left red zone lies before every slot. */
	if (WARN_ON_ONCE(objp0 < base))
		return;
	objnr = slab_obj_index(s, slab, objp0);
	if (WARN_ON_ONCE(objnr >= slab->objects))
		return;
	objp = base + s->size * objnr;
	kpp->kp_objp = objp;
	/* Allocation and free records exist only with user tracking, which
	 * slab debugging adds. */
}

void __check_heap_object(const void *ptr, unsigned long n, const struct slab *slab, bool to_user)
{
	struct kmem_cache *s = slab->slab_cache;
	const char *base = (const char *)slab_address((struct slab *)slab);
	unsigned long offset;

	if ((const char *)ptr < base)
		usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	offset = (unsigned long)((const char *)ptr - base) % s->size;

	if (s->flags & SLAB_RED_ZONE) {
		if (offset < s->red_left_pad)
			usercopy_abort("SLUB object in left red zone", s->name, to_user, offset, n);
		offset -= s->red_left_pad;
	}

	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return;
	usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

bool kmem_cache_charge(void *objp, gfp_t gfpflags)
{
	if (!READ_ONCE(memcg_kmem_online_key))
		return true;
	struct folio *folio;
	struct slab *slab = virt_to_slab(objp, &folio);

	if (!slab) {
		if (!folio)
			return true;
		/* A large kmalloc block: its pages are charged as one. */
		if (folio->memcg_data & MEMCG_DATA_KMEM)
			return true;
		const unsigned int order = folio_order(folio);
		if (__memcg_kmem_charge_page(&folio->page, gfpflags, (int)order))
			return false;
		const long bytes = (long)(PAGE_SIZE << order);
		mod_node_page_state(folio_pgdat(folio), NR_SLAB_UNRECLAIMABLE_B, -bytes);
		lruvec_stat_mod_folio(folio, NR_SLAB_UNRECLAIMABLE_B, (int)bytes);
		return true;
	}
	struct kmem_cache *s = slab->slab_cache;
	/* The bookkeeping of such a cache could come from the very slab it
	 * describes. */
	if (is_kmalloc_normal(s))
		return true;
	struct slabobj_ext *exts = slab_obj_exts(slab);
	if (exts && exts[slab_obj_index(s, slab, objp)].objcg)
		return true;
	return __memcg_slab_post_alloc_hook(s, nullptr, gfpflags, 1, &objp);
}

} // extern "C"

/* ---- flushing ---- */

/* Takes one processor's active slab and partial chain back to the nodes:
 * on that processor (its flush work), or for one that cannot run the
 * allocator meanwhile (a dead processor, every processor before the flush
 * queue exists, the host's simulated ones). */
static void flush_cpu(struct kmem_cache *s, unsigned int cpu)
{
	struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
	struct slab *slab, *partial;
	unsigned long flags;
	void *freelist;

	slab_local_lock(flags);
	slab = c->slab;
	freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	partial = c->partial;
	c->partial = nullptr;
	slab_local_unlock(flags);

	if (slab)
		deactivate_slab(s, slab, freelist);
	if (partial)
		__put_partials(s, partial);
}

/* The work function of a per-processor flush, run on that processor. */
extern "C" void flush_cpu_slab(struct work_struct *w)
{
	struct slub_flush_work *sfw = container_of(w, struct slub_flush_work, work);

	if (!sfw->skip)
		flush_cpu(sfw->s, smp_processor_id());
}

static struct workqueue_struct *slub_flushwq;
static DEFINE_MUTEX(flush_lock);
static DEFINE_PER_CPU(struct slub_flush_work, slub_flush);

static bool has_cpu_slab(unsigned int cpu, struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);

	return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}

/* Each processor flushes its own state, in a work item queued there. A
 * platform whose work items do not run where they are queued flushes
 * every processor's state from here, and so is the boot processor's before
 * the flush queue exists. */
static void flush_all_cpus_locked(struct kmem_cache *s)
{
	if (slab_flush_on_each_cpu && slub_flushwq) {
		unsigned int cpu;

		mutex_lock(&flush_lock);
		for_each_online_cpu(cpu) {
			struct slub_flush_work *sfw = &per_cpu(slub_flush, cpu);

			if (!has_cpu_slab(cpu, s)) {
				sfw->skip = true;
				continue;
			}
			INIT_WORK(&sfw->work, flush_cpu_slab);
			sfw->skip = false;
			sfw->s = s;
			queue_work_on((int)cpu, slub_flushwq, &sfw->work);
		}
		for_each_online_cpu(cpu) {
			struct slub_flush_work *sfw = &per_cpu(slub_flush, cpu);

			if (!sfw->skip)
				flush_work(&sfw->work);
		}
		mutex_unlock(&flush_lock);
		return;
	}
	for (unsigned int cpu = 0; cpu < slab_nr_cpus(); cpu++)
		if (slab_cpu_possible(cpu))
			flush_cpu(s, cpu);
}

/* Hot-plug held off, so that every online processor is asked. */
void flush_all(struct kmem_cache *s)
{
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
}

/* A processor that went away flushes nothing itself: its state goes back
 * to the nodes from here. It no longer runs, so no local lock is needed
 * (flush_cpu's is harmless). */
extern "C" int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		flush_cpu(s, cpu);
	mutex_unlock(&slab_mutex);
	return 0;
}

/* ---- sizing ---- */

static inline unsigned int calc_slab_order(unsigned int size, unsigned int min_order, unsigned int max_order,
					   unsigned int fract_leftover)
{
	for (unsigned int order = min_order; order <= max_order; order++) {
		unsigned int slab_size = (unsigned int)PAGE_SIZE << order;
		unsigned int rem = slab_size % size;

		if (rem <= slab_size / fract_leftover)
			return order;
	}
	return max_order + 1;
}

static unsigned int present_cpus(void) { return slab_present_cpus(); }

static int calculate_order(unsigned int size)
{
	unsigned int min_objects, max_objects, min_order, order;

	min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls(present_cpus()) + 1);
	max_objects = ((unsigned int)PAGE_SIZE << slub_max_order) / size;
	min_objects = min(min_objects, max_objects);
	if (!min_objects)
		min_objects = 1;

	min_order = max(slub_min_order, get_order((unsigned long)min_objects * size));
	if (((unsigned int)PAGE_SIZE << min_order) / size > MAX_OBJS_PER_PAGE) {
		int o = (int)get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

		if (o < 0)
			return -EINVAL;
		return o;
	}

	for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
		order = calc_slab_order(size, min_order, slub_max_order, fraction);
		if (order <= slub_max_order)
			return (int)order;
	}
	order = get_order(size);
	if (order <= BUDDY_MAX_ORDER)
		return (int)order;
	return -ENOSYS;
}

static inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << OO_SHIFT) + (unsigned int)((PAGE_SIZE << order) / size)};
}

extern "C" int calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, sizeof(void *));
	int order;

	if ((flags & SLAB_POISON) && !(flags & SLAB_TYPESAFE_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += sizeof(void *);
	s->inuse = size;

	if (((flags & SLAB_TYPESAFE_BY_RCU) && !args->use_freeptr_offset) || (flags & SLAB_POISON) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) &&
	     (s->object_size < sizeof(void *) || (is_kmalloc_cache(s) && (flags & SLAB_STORE_USER))))) {
		s->offset = size;
		size += sizeof(void *);
	} else if ((flags & SLAB_TYPESAFE_BY_RCU) && args->use_freeptr_offset) {
		s->offset = args->freeptr_offset;
	} else {
		s->offset = ALIGN_DOWN(s->object_size / 2, sizeof(void *));
	}

	if (flags & SLAB_STORE_USER) {
		size += 64;
		if (is_kmalloc_cache(s))
			size += sizeof(unsigned long);
	}
	if (flags & SLAB_RED_ZONE) {
		s->red_left_pad = ALIGN(sizeof(void *), s->align);
		size += sizeof(void *) + s->red_left_pad;
	}

	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);
	order = calculate_order(size);
	if (order < 0)
		return 0;

	s->allocflags = __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make(get_order(size), size);
	return oo_objects(s->oo) != 0;
}

/* ---- per-node and per-processor state ---- */

static void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

/* The per-node record of the per-node cache itself, while nothing can be
 * allocated yet: the first object of a fresh slab of that cache. */
static void early_kmem_cache_node_alloc(int node)
{
	struct kmem_cache_node *n;
	struct slab *slab;

	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));
	slab = new_slab(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!slab);
	if (slab_nid(slab) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}
	n = (struct kmem_cache_node *)slab->freelist;
	slab->freelist = get_freepointer(kmem_cache_node, n);
	slab->inuse = 1;
	slab_unpoison(n, kmem_cache_node->object_size);
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, node, slab->objects);
	/* Nothing else runs yet: no lock. */
	add_partial(n, slab, false);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	int node;

	for_each_kmem_cache_node(s, n, node) {
		s->node[node] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

static int init_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;

	for_each_node_mask(node, slab_nodes) {
		struct kmem_cache_node *n;

		if (slab_state == DOWN && s == kmem_cache_node) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		n = (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(kmem_cache_node, GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

static int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	s->cpu_slab = slab_alloc_cpu_state();
	if (!s->cpu_slab)
		return 0;
	for (unsigned int cpu = 0; cpu < slab_nr_cpus(); cpu++) {
		struct kmem_cache_cpu *c;

		if (!slab_cpu_possible(cpu))
			continue;
		c = cpu_slab_of(s, cpu);
		memset(c, 0, sizeof(*c));
		c->tid = cpu;
	}
	return 1;
}

static void free_kmem_cache_cpus(struct kmem_cache *s)
{
	slab_free_cpu_state(s->cpu_slab);
	s->cpu_slab = nullptr;
}

static void set_cpu_partial(struct kmem_cache *s)
{
	unsigned int nr_objects;

	if (s->size >= PAGE_SIZE)
		s->cpu_partial = 6;
	else if (s->size >= 1024)
		s->cpu_partial = 24;
	else if (s->size >= 256)
		s->cpu_partial = 52;
	else
		s->cpu_partial = 120;
	nr_objects = s->cpu_partial;
	s->cpu_partial_slabs = DIV_ROUND_UP(nr_objects * 2, oo_objects(s->oo));
}

extern "C" {

int init_cache_random_seq(struct kmem_cache *s)
{
	unsigned int count = oo_objects(s->oo);
	int err;

	if (s->random_seq)
		return 0;
	err = cache_random_seq_create(s, count, GFP_KERNEL);
	if (err) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return err;
	}
	/* Slot numbers become byte offsets. */
	if (s->random_seq)
		for (unsigned int i = 0; i < count; i++)
			s->random_seq[i] *= s->size;
	return 0;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	if (s->cpu_slab)
		free_kmem_cache_cpus(s);
	free_kmem_cache_nodes(s);
}

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags)
{
	s->name = name;
	s->size = s->object_size = size;
	s->flags = flags;
	s->random = ((u64)get_random_u32() << 32) | get_random_u32();
	s->align = args->align;
	s->ctor = args->ctor;
	s->useroffset = args->useroffset;
	s->usersize = args->usersize;

	if (!calculate_sizes(args, s))
		goto error;
	if (boot_cpu_has(X86_FEATURE_CX16) && !(s->flags & SLAB_NO_CMPXCHG))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	s->min_partial = clamp((unsigned long)ilog2(s->size) / 2, 5UL, 10UL);
	set_cpu_partial(s);
	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (!alloc_kmem_cache_cpus(s))
		goto error;
	return 0;

error:
	__kmem_cache_release(s);
	return -EINVAL;
}

bool __kmem_cache_empty(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	int node;

	for_each_kmem_cache_node(s, n, node)
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return false;
	return true;
}

} // extern "C"

/* Shrink sorts partial slabs with at most this many free objects by that
 * count, fullest first, so allocations fill them up and the emptier ones
 * get a chance to drain. */
#define SHRINK_PROMOTE_MAX 32

/* Releases the empty partial slabs of every node and puts the fullest
 * partial slabs first; 1 when a node still counts slabs. */
static int shrink_node_slabs(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	struct list_head discard;
	struct list_head promote[SHRINK_PROMOTE_MAX];
	struct slab *slab, *h;
	unsigned long flags;
	int node, ret = 0;

	for_each_kmem_cache_node(s, n, node) {
		INIT_LIST_HEAD(&discard);
		for (int i = 0; i < SHRINK_PROMOTE_MAX; i++)
			INIT_LIST_HEAD(promote + i);

		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
			int free = slab->objects - slab->inuse;

			if (free == slab->objects) {
				list_move(&slab->slab_list, &discard);
				clear_bit(PG_workingset, &slab->__page_flags);
				n->nr_partial--;
				dec_slabs_node(s, node, slab->objects);
			} else if (free <= SHRINK_PROMOTE_MAX) {
				list_move(&slab->slab_list, promote + free - 1);
			}
		}
		for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
			list_splice(promote + i, &n->partial);
		spin_unlock_irqrestore(&n->list_lock, flags);

		list_for_each_entry_safe(slab, h, &discard, slab_list)
			free_slab(s, slab);
		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

/* The header every slab report starts with. */
static void slab_bug(struct kmem_cache *s, const char *reason)
{
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %s\n", s ? s->name : "<unknown>", print_tainted(), reason);
	pr_err("-----------------------------------------------------------------------------\n\n");
}

static void print_slab_info(const struct slab *slab)
{
	pr_err("Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", slab, slab->objects, slab->inuse,
	       slab->freelist, &slab->__page_flags);
}

/* One bitmap for every report, as reports are rare. */
static DEFINE_SPINLOCK(object_map_lock);
static unsigned long object_map[BITS_TO_LONGS(MAX_OBJS_PER_PAGE)];

/* Names every object of a slab that is still in use at destruction. */
static void list_slab_objects(struct kmem_cache *s, struct slab *slab)
{
	void *addr = slab_address(slab);

	slab_bug(s, "Objects remaining on __kmem_cache_shutdown()");
	print_slab_info(slab);

	spin_lock(&object_map_lock);
	bitmap_zero(object_map, slab->objects);
	for (void *p = slab->freelist; p; p = get_freepointer(s, p))
		__set_bit(slab_obj_index(s, slab, p), object_map);
	for (unsigned int i = 0; i < slab->objects; i++) {
		void *p = (char *)addr + (size_t)i * s->size;

		if (!test_bit(i, object_map))
			pr_err("Object 0x%p @offset=%tu\n", p, (char *)p - (char *)addr);
	}
	spin_unlock(&object_map_lock);

	print_slab_info(slab);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	WARN_ON(1);
}

extern "C" {

/* Releases every empty slab; 0 when no objects remain, else 1. Cache
 * destruction calls it with processor hot-plug already held off. */
int __kmem_cache_shutdown(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	struct slab *slab, *h;
	int node;

	flush_all_cpus_locked(s);
	for_each_kmem_cache_node(s, n, node) {
		LIST_HEAD(discard);

		BUG_ON(irqs_disabled());
		spin_lock_irq(&n->list_lock);
		list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
			if (!slab->inuse) {
				remove_partial(n, slab);
				list_add(&slab->slab_list, &discard);
			} else {
				list_slab_objects(s, slab);
			}
		}
		spin_unlock_irq(&n->list_lock);
		list_for_each_entry_safe(slab, h, &discard, slab_list)
			discard_slab(s, slab);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

/* The shrink without the flush: callers that flushed already. */
int __kmem_cache_do_shrink(struct kmem_cache *s)
{
	return shrink_node_slabs(s);
}

/* Gives every empty slab back to the page allocator; 1 when slabs remain. */
int __kmem_cache_shrink(struct kmem_cache *s)
{
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
	return __kmem_cache_do_shrink(s);
}

} // extern "C"

/* ---- memory hot-plug ---- */

static int slab_mem_going_offline(void)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		flush_all_cpus_locked(s);
		__kmem_cache_do_shrink(s);
	}
	mutex_unlock(&slab_mutex);
	return 0;
}

/* Caches keep a node's record after it goes off line: objects may remain
 * on it, and it comes back with the node. */
static void slab_mem_offline(struct memory_notify *marg)
{
	int nid = marg->status_change_nid_normal;

	if (nid < 0)
		return;
	mutex_lock(&slab_mutex);
	node_clear(nid, slab_nodes);
	mutex_unlock(&slab_mutex);
}

/* Every cache gets a record for the node before the node joins slab_nodes,
 * so no allocation sees a node without one. */
static int slab_mem_going_online(struct memory_notify *marg)
{
	struct kmem_cache_node *n;
	struct kmem_cache *s;
	int nid = marg->status_change_nid_normal;
	int ret = 0;

	if (nid < 0)
		return 0;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (get_node(s, nid))
			continue;
		n = (struct kmem_cache_node *)kmem_cache_alloc_noprof(kmem_cache_node, GFP_KERNEL);
		if (!n) {
			ret = -ENOMEM;
			goto out;
		}
		init_kmem_cache_node(n);
		s->node[nid] = n;
	}
	node_set(nid, slab_nodes);
out:
	mutex_unlock(&slab_mutex);
	return ret;
}

static int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	struct memory_notify *marg = (struct memory_notify *)arg;
	int ret = 0;

	switch (action) {
	case MEM_GOING_ONLINE:
		ret = slab_mem_going_online(marg);
		break;
	case MEM_GOING_OFFLINE:
		ret = slab_mem_going_offline();
		break;
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		slab_mem_offline(marg);
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

[[maybe_unused]] static struct notifier_block slab_memory_nb = {
	.notifier_call = slab_memory_callback,
	.priority = 1,
};

/* ---- boot ---- */

/* Moves a static boot record into one allocated from kmem_cache. */
static struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	struct kmem_cache_node *n;
	int node;

	BUG_ON(!s);
	memcpy(s, static_cache, kmem_cache->object_size);
	flush_all_cpus_locked(s);
	for_each_kmem_cache_node(s, n, node) {
		struct slab *p;

		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	return s;
}

extern "C" {

void kmem_cache_init(void)
{
	static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;

	/* Host programs boot their memory again after a simulated machine:
	 * the allocator keeps running over the slabs it has. */
	if (kmalloc_caches[KMALLOC_NORMAL][KMALLOC_SHIFT_HIGH])
		return;

	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;
	slab_nodes = node_states[N_NORMAL_MEMORY];

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  offsetof(struct kmem_cache, node) + nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	setup_kmalloc_cache_index_table();
	create_kmalloc_caches();

	/* Caches made before kmalloc worked get their sequences now. */
	{
		struct kmem_cache *s;

		mutex_lock(&slab_mutex);
		list_for_each_entry(s, &slab_caches, list)
			init_cache_random_seq(s);
		mutex_unlock(&slab_mutex);
	}

	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
	register_memory_notifier(&slab_memory_nb);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", slab_cache_line_size(),
		slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids, nr_node_ids);
}

void kmem_cache_init_late(void)
{
	slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!slub_flushwq);
}

} // extern "C"

/* ---- boot parameters ---- */

static int __init setup_slub_min_order(char *str)
{
	if (get_option(&str, (int *)&slub_min_order) != 1)
		return 1;
	if (slub_min_order > slub_max_order)
		slub_max_order = slub_min_order;
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slab_min_order(char *str) { return setup_slub_min_order(str); }
__setup("slab_min_order=", setup_slab_min_order);

static int __init setup_slub_max_order(char *str)
{
	if (get_option(&str, (int *)&slub_max_order) != 1)
		return 1;
	slub_max_order = min_t(unsigned int, slub_max_order, BUDDY_MAX_ORDER);
	if (slub_min_order > slub_max_order)
		slub_min_order = slub_max_order;
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slab_max_order(char *str) { return setup_slub_max_order(str); }
__setup("slab_max_order=", setup_slab_max_order);

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, (int *)&slub_min_objects);
	return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

static int __init setup_slab_min_objects(char *str) { return setup_slub_min_objects(str); }
__setup("slab_min_objects=", setup_slab_min_objects);
