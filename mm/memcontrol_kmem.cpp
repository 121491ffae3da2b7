// Kernel memory of memory groups: kernel pages allocated with
// __GFP_ACCOUNT, and slab objects of accounted caches or requests, are
// charged to the allocating task's group like user pages.
// Kernel memory often outlives its group, so it is bound to an object
// cgroup, a small record each group makes when it goes online and points
// at its parent when it goes offline: the charges move up with it at the
// cost of a list splice.
//
// Charges are counted in bytes and turned into pages through a per-CPU
// byte stock (in the group page stock record): small charges take bytes
// already charged as a page, with interrupts off and no atomic operation.
// The same stock batches the group's slab statistics per node, so that
// they reach the group once per page of change.
//
// A slab object is bound to its object cgroup through its slab's vector
// of object extensions, one entry per slot, each holding a reference.
//
// Locking: objcg_lock (interrupts off) guards every group's objcg_list
// and the re-pointing of object cgroups; an object cgroup's group is read
// under RCU and referenced in a retry loop, since re-pointing may change it
// at any time. References dropped by stock changes are dropped with
// interrupts on again, since a release uncharges.
#include <korvu/atomic.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/percpu-refcount.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>

#include "memcontrol-internal.h"
#include "slab.h"

/* Bit 0 of a task's objcg: recompute it at the next kernel allocation. */
#define CURRENT_OBJCG_UPDATE_FLAG 1UL

extern "C" {

DEFINE_SPINLOCK(objcg_lock);

struct mem_cgroup *obj_cgroup_memcg(struct obj_cgroup *objcg) { return rcu_dereference_check(objcg->memcg, true); }

void obj_cgroup_get(struct obj_cgroup *objcg) { percpu_ref_get(&objcg->refcnt); }

void obj_cgroup_put(struct obj_cgroup *objcg) { percpu_ref_put(&objcg->refcnt); }

static bool obj_cgroup_tryget(struct obj_cgroup *objcg) { return percpu_ref_tryget(&objcg->refcnt); }

struct mem_cgroup *get_mem_cgroup_from_objcg(struct obj_cgroup *objcg)
{
	struct mem_cgroup *memcg;

	rcu_read_lock();
	do {
		memcg = obj_cgroup_memcg(objcg);
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

void obj_cgroup_uncharge_pages(struct obj_cgroup *objcg, unsigned int nr_pages)
{
	struct mem_cgroup *memcg = get_mem_cgroup_from_objcg(objcg);

	mod_memcg_state(memcg, MEMCG_KMEM, -(int)nr_pages);
	refill_stock(memcg, nr_pages);
	css_put(&memcg->css);
}

static void obj_cgroup_release(struct percpu_ref *ref)
{
	struct obj_cgroup *objcg = container_of(ref, struct obj_cgroup, refcnt);
	unsigned int nr_bytes = (unsigned int)atomic_xchg(&objcg->nr_charged_bytes, 0);
	unsigned long flags;

	/* Every object is gone: what is left was charged as whole pages. */
	WARN_ON_ONCE(nr_bytes & (PAGE_SIZE - 1));
	if (nr_bytes >> PAGE_SHIFT)
		obj_cgroup_uncharge_pages(objcg, nr_bytes >> PAGE_SHIFT);
	spin_lock_irqsave(&objcg_lock, flags);
	list_del(&objcg->list);
	spin_unlock_irqrestore(&objcg_lock, flags);
	percpu_ref_exit(ref);
	kfree_rcu(objcg, rcu);
}

static struct obj_cgroup *obj_cgroup_alloc(void)
{
	struct obj_cgroup *objcg = (struct obj_cgroup *)kzalloc(sizeof(*objcg), GFP_KERNEL);

	if (!objcg)
		return nullptr;
	if (percpu_ref_init(&objcg->refcnt, obj_cgroup_release, 0, GFP_KERNEL)) {
		kfree(objcg);
		return nullptr;
	}
	INIT_LIST_HEAD(&objcg->list);
	return objcg;
}

int memcg_online_kmem(struct mem_cgroup *memcg)
{
	struct obj_cgroup *objcg;

	if (mem_cgroup_kmem_disabled() || memcg_is_root(memcg))
		return 0;
	objcg = obj_cgroup_alloc();
	if (!objcg)
		return -ENOMEM;
	RCU_INIT_POINTER(objcg->memcg, memcg);
	rcu_assign_pointer(memcg->objcg, objcg);
	/* Kept until the group record is freed. */
	obj_cgroup_get(objcg);
	memcg->orig_objcg = objcg;
	WRITE_ONCE(memcg_kmem_online_key, true);
	memcg->kmemcg_id = memcg->id.id;
	return 0;
}

void memcg_offline_kmem(struct mem_cgroup *memcg)
{
	struct mem_cgroup *parent;
	struct obj_cgroup *objcg, *iter;
	unsigned long flags;

	if (mem_cgroup_kmem_disabled() || memcg_is_root(memcg))
		return;
	objcg = rcu_dereference_protected(memcg->objcg, true);
	RCU_INIT_POINTER(memcg->objcg, nullptr);
	if (!objcg)
		return;
	parent = parent_memcg(memcg);
	if (!parent)
		parent = root_mem_cgroup;
	spin_lock_irqsave(&objcg_lock, flags);
	list_add(&objcg->list, &memcg->objcg_list);
	list_for_each_entry(iter, &memcg->objcg_list, list)
		WRITE_ONCE(iter->memcg, parent);
	list_splice_init(&memcg->objcg_list, &parent->objcg_list);
	spin_unlock_irqrestore(&objcg_lock, flags);
	/* The group's own reference goes; its objects keep theirs. */
	percpu_ref_kill(&objcg->refcnt);
}

/* The first object cgroup from memcg up, short of the root, that can be
 * referenced; under RCU. */
static struct obj_cgroup *objcg_of_tree(struct mem_cgroup *memcg, bool get)
{
	for (; memcg && !memcg_is_root(memcg); memcg = parent_memcg(memcg)) {
		struct obj_cgroup *objcg = rcu_dereference(memcg->objcg);

		if (objcg && (!get || obj_cgroup_tryget(objcg)))
			return objcg;
	}
	return nullptr;
}

static struct obj_cgroup *current_objcg_update(void)
{
	struct task_struct *task = current;
	struct obj_cgroup *old, *objcg = nullptr;

	do {
		old = (struct obj_cgroup *)xchg(&task->objcg, nullptr);
		if (old) {
			old = (struct obj_cgroup *)((unsigned long)old & ~CURRENT_OBJCG_UPDATE_FLAG);
			if (old)
				obj_cgroup_put(old);
			old = nullptr;
		}
		/* Kernel threads charge nothing of their own. */
		if (!task->mm || (task->flags & PF_KTHREAD))
			return nullptr;
		if (objcg)
			obj_cgroup_put(objcg);
		rcu_read_lock();
		objcg = objcg_of_tree(mem_cgroup_from_task(task), true);
		rcu_read_unlock();
	} while (!try_cmpxchg(&task->objcg, &old, objcg));
	return objcg;
}

struct obj_cgroup *current_obj_cgroup(void)
{
	struct mem_cgroup *memcg;
	struct obj_cgroup *objcg;

	memcg = memcg_active_of_context();
	if (likely(!memcg)) {
		/* Interrupts charge only a group lent to them. */
		if (!in_task())
			return nullptr;
		objcg = READ_ONCE(current->objcg);
		if (unlikely((unsigned long)objcg & CURRENT_OBJCG_UPDATE_FLAG))
			objcg = current_objcg_update();
		return objcg;
	}
	/* The borrowed group is held by whoever set it. */
	rcu_read_lock();
	objcg = objcg_of_tree(memcg, false);
	rcu_read_unlock();
	return objcg;
}

void memcg_objcg_attach(struct task_struct *task)
{
	/* The new group's object cgroup is found at the next allocation. */
	unsigned long v = (unsigned long)READ_ONCE(task->objcg);

	while (!(v & CURRENT_OBJCG_UPDATE_FLAG) &&
	       !try_cmpxchg((unsigned long *)&task->objcg, &v, v | CURRENT_OBJCG_UPDATE_FLAG))
		;
}

void memcg_objcg_fork(struct task_struct *task)
{
	task->objcg = (struct obj_cgroup *)CURRENT_OBJCG_UPDATE_FLAG;
}

void memcg_objcg_exit(struct task_struct *task)
{
	unsigned long v = (unsigned long)xchg(&task->objcg, nullptr) & ~CURRENT_OBJCG_UPDATE_FLAG;

	if (v)
		obj_cgroup_put((struct obj_cgroup *)v);
}

/* ---- the byte stock ---- */

/* Pushes a batched slab statistic to the group of the object cgroup; the
 * node's own counters are the slab allocator's. Interrupts are off. */
static void flush_slab_delta(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item idx, int nr)
{
	rcu_read_lock();
	__mod_memcg_lruvec_state(mem_cgroup_lruvec(obj_cgroup_memcg(objcg), pgdat), idx, nr);
	rcu_read_unlock();
}

static void flush_slab_deltas(struct memcg_stock_pcp *stock, struct obj_cgroup *objcg)
{
	if (!stock->cached_pgdat)
		return;
	if (stock->nr_slab_reclaimable_b) {
		flush_slab_delta(objcg, stock->cached_pgdat, NR_SLAB_RECLAIMABLE_B, stock->nr_slab_reclaimable_b);
		stock->nr_slab_reclaimable_b = 0;
	}
	if (stock->nr_slab_unreclaimable_b) {
		flush_slab_delta(objcg, stock->cached_pgdat, NR_SLAB_UNRECLAIMABLE_B, stock->nr_slab_unreclaimable_b);
		stock->nr_slab_unreclaimable_b = 0;
	}
}

/* Interrupts are off. Returns the object cgroup that was cached, for the
 * caller to drop with interrupts on. */
void drain_obj_stock_locked(struct memcg_stock_pcp *stock, struct obj_cgroup **old)
{
	struct obj_cgroup *objcg = READ_ONCE(stock->cached_objcg);

	*old = nullptr;
	if (!objcg)
		return;
	if (stock->nr_bytes) {
		const unsigned int nr_pages = stock->nr_bytes >> PAGE_SHIFT;
		const unsigned int nr_bytes = stock->nr_bytes & (PAGE_SIZE - 1);

		if (nr_pages) {
			struct mem_cgroup *memcg = get_mem_cgroup_from_objcg(objcg);

			__mod_memcg_state(memcg, MEMCG_KMEM, -(int)nr_pages);
			__refill_stock(memcg, nr_pages);
			css_put(&memcg->css);
		}
		atomic_add((int)nr_bytes, &objcg->nr_charged_bytes);
		stock->nr_bytes = 0;
	}
	flush_slab_deltas(stock, objcg);
	stock->cached_pgdat = nullptr;
	WRITE_ONCE(stock->cached_objcg, nullptr);
	*old = objcg;
}

bool obj_stock_flush_needed(struct memcg_stock_pcp *stock, struct mem_cgroup *root_memcg)
{
	struct obj_cgroup *objcg = READ_ONCE(stock->cached_objcg);

	return objcg && mem_cgroup_is_descendant(obj_cgroup_memcg(objcg), root_memcg);
}

static bool consume_obj_stock(struct obj_cgroup *objcg, unsigned int nr_bytes)
{
	struct memcg_stock_pcp *stock;
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	stock = memcg_stock_this_cpu();
	if (objcg == READ_ONCE(stock->cached_objcg) && stock->nr_bytes >= nr_bytes) {
		stock->nr_bytes -= nr_bytes;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

/* The stock starts serving objcg, with the bytes objcg had pre-charged;
 * *old is the object cgroup it served, for the caller to drop with
 * interrupts on. Interrupts are off. */
static void switch_obj_stock(struct memcg_stock_pcp *stock, struct obj_cgroup *objcg, struct obj_cgroup **old)
{
	drain_obj_stock_locked(stock, old);
	obj_cgroup_get(objcg);
	stock->nr_bytes = atomic_read(&objcg->nr_charged_bytes) ? (unsigned int)atomic_xchg(&objcg->nr_charged_bytes, 0) : 0;
	WRITE_ONCE(stock->cached_objcg, objcg);
}

static void refill_obj_stock(struct obj_cgroup *objcg, unsigned int nr_bytes, bool allow_uncharge)
{
	struct obj_cgroup *old = nullptr;
	struct memcg_stock_pcp *stock;
	unsigned int nr_pages = 0;
	unsigned long flags;

	local_irq_save(flags);
	stock = memcg_stock_this_cpu();
	if (READ_ONCE(stock->cached_objcg) != objcg) {
		switch_obj_stock(stock, objcg, &old);
		allow_uncharge = true;
	}
	stock->nr_bytes += nr_bytes;
	if (allow_uncharge && stock->nr_bytes > PAGE_SIZE) {
		nr_pages = stock->nr_bytes >> PAGE_SHIFT;
		stock->nr_bytes &= PAGE_SIZE - 1;
	}
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
	if (nr_pages)
		obj_cgroup_uncharge_pages(objcg, nr_pages);
}

/* Whole pages for the object cgroup's group; the root's counters too
 * once the object cgroup was handed up to it. */
static int obj_cgroup_charge_pages(struct obj_cgroup *objcg, gfp_t gfp, unsigned int nr_pages)
{
	struct mem_cgroup *memcg = get_mem_cgroup_from_objcg(objcg);
	int ret = try_charge_memcg(memcg, gfp, nr_pages);

	if (!ret)
		mod_memcg_state(memcg, MEMCG_KMEM, (int)nr_pages);
	css_put(&memcg->css);
	return ret;
}

int obj_cgroup_charge(struct obj_cgroup *objcg, gfp_t gfp, size_t size)
{
	unsigned int nr_pages, nr_bytes;
	int ret;

	if (consume_obj_stock(objcg, (unsigned int)size))
		return 0;
	nr_pages = (unsigned int)(size >> PAGE_SHIFT);
	nr_bytes = (unsigned int)(size & (PAGE_SIZE - 1));
	if (nr_bytes)
		nr_pages++;
	ret = obj_cgroup_charge_pages(objcg, gfp, nr_pages);
	/* The unused part of the last page waits for the next charge. */
	if (!ret && nr_bytes)
		refill_obj_stock(objcg, PAGE_SIZE - nr_bytes, false);
	return ret;
}

void obj_cgroup_uncharge(struct obj_cgroup *objcg, size_t size) { refill_obj_stock(objcg, (unsigned int)size, true); }

void mod_objcg_state(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item idx, int nr)
{
	struct obj_cgroup *old = nullptr;
	struct memcg_stock_pcp *stock;
	unsigned long flags;

	local_irq_save(flags);
	stock = memcg_stock_this_cpu();
	if (READ_ONCE(stock->cached_objcg) != objcg) {
		switch_obj_stock(stock, objcg, &old);
		stock->cached_pgdat = pgdat;
	} else if (stock->cached_pgdat != pgdat) {
		flush_slab_deltas(stock, objcg);
		stock->cached_pgdat = pgdat;
	}
	int *slot = idx == NR_SLAB_RECLAIMABLE_B ? &stock->nr_slab_reclaimable_b : &stock->nr_slab_unreclaimable_b;
	/* Every change waits in the slot at least once, even one of a page
	 * or more; a slot past a page of change goes out. */
	if (!*slot) {
		*slot = nr;
	} else {
		*slot += nr;
		if (*slot > (int)PAGE_SIZE || *slot < -(int)PAGE_SIZE) {
			flush_slab_delta(objcg, pgdat, idx, *slot);
			*slot = 0;
		}
	}
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
}

/* ---- slab objects ---- */

/* What an object costs its group: the object and its vector entry. */
static size_t obj_full_size(struct kmem_cache *s) { return s->size + sizeof(struct slabobj_ext); }

static enum node_stat_item slab_stat_item(struct kmem_cache *s)
{
	return s->flags & SLAB_RECLAIM_ACCOUNT ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
}

bool __memcg_slab_post_alloc_hook(struct kmem_cache *s, struct list_lru *lru, gfp_t flags, size_t size, void **p)
{
	struct obj_cgroup *objcg = current_obj_cgroup();

	if (!objcg || !p[0])
		return true;
	flags &= gfp_allowed_mask;
	/* Lists that are not kept per group (list_lru.cpp keeps none) need no
	 * list for the group. */
	if (obj_cgroup_charge(objcg, flags, size * obj_full_size(s)))
		return false;
	for (size_t i = 0; i < size; i++) {
		struct slab *slab = folio_slab(slab_virt_to_folio(p[i]));

		if (!slab_obj_exts(slab) && alloc_slab_obj_exts(slab, s, flags, false)) {
			/* No vector: the object stays unaccounted. */
			obj_cgroup_uncharge(objcg, obj_full_size(s));
			continue;
		}
		obj_cgroup_get(objcg);
		slab_obj_exts(slab)[slab_obj_index(s, slab, p[i])].objcg = objcg;
		mod_objcg_state(objcg, NODE_DATA(slab_nid(slab)), slab_stat_item(s), (int)obj_full_size(s));
	}
	return true;
}

void __memcg_slab_free_hook(struct kmem_cache *s, struct slab *slab, void **p, int objects,
			    struct slabobj_ext *obj_exts)
{
	for (int i = 0; i < objects; i++) {
		struct slabobj_ext *ext = &obj_exts[slab_obj_index(s, slab, p[i])];
		struct obj_cgroup *objcg = ext->objcg;

		if (!objcg)
			continue;
		ext->objcg = nullptr;
		obj_cgroup_uncharge(objcg, obj_full_size(s));
		mod_objcg_state(objcg, NODE_DATA(slab_nid(slab)), slab_stat_item(s), -(int)obj_full_size(s));
		obj_cgroup_put(objcg);
	}
}

struct mem_cgroup *mem_cgroup_from_slab_obj(void *p)
{
	if (mem_cgroup_disabled())
		return nullptr;
	struct folio *folio = slab_virt_to_folio(p);

	if (!folio)
		return nullptr;
	if (folio_test_slab(folio)) {
		struct slab *slab = folio_slab(folio);
		struct slabobj_ext *exts = slab_obj_exts(slab);

		if (!exts)
			return nullptr;
		struct obj_cgroup *objcg = exts[slab_obj_index(slab->slab_cache, slab, p)].objcg;
		return objcg ? obj_cgroup_memcg(objcg) : nullptr;
	}
	return folio_memcg(folio);
}

/* ---- kernel pages ---- */

int __memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order)
{
	struct obj_cgroup *objcg = current_obj_cgroup();
	int ret;

	if (!objcg)
		return 0;
	ret = obj_cgroup_charge_pages(objcg, gfp, 1U << order);
	if (ret)
		return ret;
	obj_cgroup_get(objcg);
	page->memcg_data = (unsigned long)objcg | MEMCG_DATA_KMEM;
	return 0;
}

void __memcg_kmem_uncharge_page(struct page *page, int order)
{
	const unsigned long data = page->memcg_data;

	if (!(data & MEMCG_DATA_KMEM) || (data & MEMCG_DATA_OBJEXTS))
		return;
	struct obj_cgroup *objcg = (struct obj_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK);

	obj_cgroup_uncharge_pages(objcg, 1U << order);
	page->memcg_data = 0;
	obj_cgroup_put(objcg);
}

struct obj_cgroup *get_obj_cgroup_from_folio(struct folio *folio)
{
	struct obj_cgroup *objcg;

	if (!READ_ONCE(memcg_kmem_online_key))
		return nullptr;
	const unsigned long data = folio->memcg_data;

	if (data & MEMCG_DATA_OBJEXTS)
		return nullptr;
	if (data & MEMCG_DATA_KMEM) {
		objcg = (struct obj_cgroup *)(data & ~MEMCG_DATA_FLAGS_MASK);
		obj_cgroup_get(objcg);
		return objcg;
	}
	rcu_read_lock();
	objcg = objcg_of_tree((struct mem_cgroup *)data, true);
	rcu_read_unlock();
	return objcg;
}

} // extern "C"
