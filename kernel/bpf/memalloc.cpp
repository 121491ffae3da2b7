/* The BPF memory allocator. Each processor keeps, per size class, a list
 * of ready objects that any context (interrupts and NMIs included) takes
 * from and gives back to with interrupts off and no lock; an interrupt
 * work item refills the list below its low watermark and trims it above
 * its high one. Trimmed objects go back to the cache that allocated them
 * and reach the general allocator only after a tasks-trace grace period;
 * objects freed "after RCU" first wait for a normal grace period too.
 *
 * Each object starts with an 8-byte header: a list link while free, the
 * address of its cache while allocated. */
#include <korvu/bpf.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/llist.h>
#include <korvu/memcontrol.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>

#include "memalloc_internal.h"

namespace {

const u16 sizes[NUM_CACHES] = {96, 192, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

const u8 size_index[24] = {3, 3, 4, 4, 5, 5, 5, 5, 1, 1, 1, 1, 6, 6, 6, 6, 2, 2, 2, 2, 2, 2, 2, 2};

/* The class of an object of size bytes (header included), or -1. */
int bpf_mem_cache_idx(size_t size)
{
	if (!size || size > BPF_MEM_ALLOC_SIZE_MAX)
		return -1;
	if (size <= 192)
		return size_index[(size - 1) / 8] - 1;
	return fls((u32)(size - 1)) - 2;
}

/* Takes the first node of a list only this context touches. */
struct llist_node *pop_first(struct llist_head *head)
{
	struct llist_node *node = head->first;

	if (node)
		head->first = node->next;
	return node;
}

/* The active marker: 1 after the increment means this context owns the
 * free list. Only this processor touches it, but an NMI may land between
 * the read and the write of a plain increment. */
long inc_active(struct bpf_mem_cache *c) { return __atomic_add_fetch(&c->active, 1, __ATOMIC_RELAXED); }
void dec_active(struct bpf_mem_cache *c) { __atomic_sub_fetch(&c->active, 1, __ATOMIC_RELAXED); }

void *__alloc(struct bpf_mem_cache *c, int node, gfp_t flags)
{
	if (c->percpu_size) {
		void **obj = (void **)kmalloc_node((size_t)c->percpu_size, flags, node);
		void __percpu *pptr = __alloc_percpu_gfp((size_t)c->unit_size, 8, flags);

		if (!obj || !pptr) {
			free_percpu(pptr);
			kfree(obj);
			return nullptr;
		}
		obj[1] = (void *)pptr;
		return obj;
	}
	return kmalloc_node((size_t)c->unit_size, flags | __GFP_ZERO, node);
}

void free_one(void *obj, bool percpu)
{
	if (percpu)
		free_percpu((void __percpu *)((void **)obj)[1]);
	kfree(obj);
}

int free_all(struct llist_node *llnode, bool percpu)
{
	struct llist_node *pos, *t;
	int cnt = 0;

	llist_for_each_safe(pos, t, llnode) {
		free_one(pos, percpu);
		cnt++;
	}
	return cnt;
}

/* Adds obj to the free list, with active held. */
void add_obj_to_free_list(struct bpf_mem_cache *c, void *obj)
{
	unsigned long flags;

	local_irq_save(flags);
	WARN_ON_ONCE(inc_active(c) != 1);
	__llist_add((struct llist_node *)obj, &c->free_llist);
	c->free_cnt++;
	dec_active(c);
	local_irq_restore(flags);
}

/* cnt objects onto the free list: first the ones trimmed earlier and
 * only waiting to be freed, then new ones; stops at the first failure. */
void alloc_bulk(struct bpf_mem_cache *c, int cnt, int node, bool atomic)
{
	gfp_t gfp = __GFP_NOWARN | __GFP_ACCOUNT | (atomic ? (GFP_NOWAIT | __GFP_NOMEMALLOC) : GFP_KERNEL);
	struct mem_cgroup *memcg = nullptr, *old_memcg = nullptr;
	int i = 0;
	void *obj;

	for (; i < cnt; i++) {
		obj = llist_del_first(&c->free_by_rcu_ttrace);
		if (!obj)
			break;
		add_obj_to_free_list(c, obj);
	}
	for (; i < cnt; i++) {
		obj = llist_del_first(&c->waiting_for_gp_ttrace);
		if (!obj)
			break;
		add_obj_to_free_list(c, obj);
	}
	if (i >= cnt)
		return;
	if (c->objcg) {
		memcg = get_mem_cgroup_from_objcg(c->objcg);
		old_memcg = set_active_memcg(memcg);
	}
	for (; i < cnt; i++) {
		obj = __alloc(c, node, gfp);
		if (!obj)
			break;
		add_obj_to_free_list(c, obj);
	}
	if (c->objcg) {
		set_active_memcg(old_memcg);
		mem_cgroup_put(memcg);
	}
}

void __free_rcu_tasks_trace(struct rcu_head *head)
{
	struct bpf_mem_cache *c = container_of(head, struct bpf_mem_cache, rcu_ttrace);

	free_all(llist_del_all(&c->waiting_for_gp_ttrace), !!c->percpu_size);
	atomic_set(&c->call_rcu_ttrace_in_progress, 0);
}

/* Hands the objects waiting in free_by_rcu_ttrace to a tasks-trace grace
 * period (which implies a normal one here), unless a batch is in flight;
 * a draining cache frees them at once. */
void do_call_rcu_ttrace(struct bpf_mem_cache *c)
{
	struct llist_node *llnode, *t;

	if (atomic_xchg(&c->call_rcu_ttrace_in_progress, 1)) {
		if (unlikely(READ_ONCE(c->draining)))
			free_all(llist_del_all(&c->free_by_rcu_ttrace), !!c->percpu_size);
		return;
	}
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
	llist_for_each_safe(llnode, t, llist_del_all(&c->free_by_rcu_ttrace))
		llist_add(llnode, &c->waiting_for_gp_ttrace);
	if (unlikely(READ_ONCE(c->draining))) {
		__free_rcu_tasks_trace(&c->rcu_ttrace);
		return;
	}
	call_rcu_tasks_trace(&c->rcu_ttrace, __free_rcu_tasks_trace);
}

void enque_to_free(struct bpf_mem_cache *c, void *obj) { llist_add((struct llist_node *)obj, &c->free_by_rcu_ttrace); }

bool sizes_differ(const struct bpf_mem_cache *c, const struct bpf_mem_cache *tgt)
{
	return WARN_ON_ONCE(tgt->unit_size != c->unit_size) || WARN_ON_ONCE(tgt->percpu_size != c->percpu_size);
}

/* Trims the free list to the middle of the watermarks into tgt's
 * tasks-trace list, with everything freed while active was busy. */
void free_bulk(struct bpf_mem_cache *c)
{
	struct bpf_mem_cache *tgt = c->tgt;
	struct llist_node *llnode, *t;
	unsigned long flags;
	int cnt;

	sizes_differ(c, tgt);
	do {
		local_irq_save(flags);
		WARN_ON_ONCE(inc_active(c) != 1);
		llnode = pop_first(&c->free_llist);
		if (llnode)
			cnt = --c->free_cnt;
		else
			cnt = 0;
		dec_active(c);
		local_irq_restore(flags);
		if (llnode)
			enque_to_free(tgt, llnode);
	} while (cnt > (c->high_watermark + c->low_watermark) / 2);

	llist_for_each_safe(llnode, t, llist_del_all(&c->free_llist_extra))
		enque_to_free(tgt, llnode);
	do_call_rcu_ttrace(tgt);
}

void __free_by_rcu(struct rcu_head *head)
{
	struct bpf_mem_cache *c = container_of(head, struct bpf_mem_cache, rcu);
	struct bpf_mem_cache *tgt = c->tgt;
	struct llist_node *llnode;

	sizes_differ(c, tgt);
	llnode = llist_del_all(&c->waiting_for_gp);
	if (llnode) {
		llist_add_batch(llnode, c->waiting_for_gp_tail, &tgt->free_by_rcu_ttrace);
		do_call_rcu_ttrace(tgt);
	}
	atomic_set(&c->call_rcu_in_progress, 0);
}

/* Moves the after-RCU frees to a normal grace period, then to the
 * tasks-trace list of their cache. */
void check_free_by_rcu(struct bpf_mem_cache *c)
{
	struct llist_node *llnode, *t;
	unsigned long flags;

	if (unlikely(!llist_empty(&c->free_llist_extra_rcu))) {
		local_irq_save(flags);
		WARN_ON_ONCE(inc_active(c) != 1);
		llist_for_each_safe(llnode, t, llist_del_all(&c->free_llist_extra_rcu))
			if (__llist_add(llnode, &c->free_by_rcu))
				c->free_by_rcu_tail = llnode;
		dec_active(c);
		local_irq_restore(flags);
	}
	if (llist_empty(&c->free_by_rcu))
		return;
	if (atomic_xchg(&c->call_rcu_in_progress, 1)) {
		/* More callbacks would not end the grace period sooner. */
		rcu_request_urgent_qs_task(current);
		return;
	}
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));

	local_irq_save(flags);
	WARN_ON_ONCE(inc_active(c) != 1);
	c->waiting_for_gp.first = __llist_del_all(&c->free_by_rcu);
	c->waiting_for_gp_tail = c->free_by_rcu_tail;
	dec_active(c);
	local_irq_restore(flags);

	if (unlikely(READ_ONCE(c->draining))) {
		free_all(llist_del_all(&c->waiting_for_gp), !!c->percpu_size);
		atomic_set(&c->call_rcu_in_progress, 0);
	} else {
		call_rcu_hurry(&c->rcu, __free_by_rcu);
	}
}

void bpf_mem_refill(struct irq_work *work)
{
	struct bpf_mem_cache *c = container_of(work, struct bpf_mem_cache, refill_work);
	int cnt = c->free_cnt;

	if (cnt < c->low_watermark)
		alloc_bulk(c, c->batch, NUMA_NO_NODE, true);
	else if (cnt > c->high_watermark)
		free_bulk(c);
	check_free_by_rcu(c);
}

void irq_work_raise(struct bpf_mem_cache *c) { irq_work_queue(&c->refill_work); }

void init_refill_work(struct bpf_mem_cache *c)
{
	init_irq_work(&c->refill_work, bpf_mem_refill);
	if (c->percpu_size) {
		c->low_watermark = 1;
		c->high_watermark = 3;
	} else if (c->unit_size <= 256) {
		c->low_watermark = 32;
		c->high_watermark = 96;
	} else {
		c->low_watermark = max(32 * 256 / c->unit_size, 1);
		c->high_watermark = max(96 * 256 / c->unit_size, 3);
	}
	c->batch = max((c->high_watermark - c->low_watermark) / 4 * 3, 1);
}

void prefill_mem_cache(struct bpf_mem_cache *c, unsigned int cpu)
{
	int cnt = !c->percpu_size && c->unit_size <= 256 ? 4 : 1;

	alloc_bulk(c, cnt, cpu_to_node(cpu), false);
}

void init_one_cache(struct bpf_mem_cache *c, int unit_size, int percpu_size, struct obj_cgroup *objcg, unsigned int cpu)
{
	c->unit_size = unit_size;
	c->objcg = objcg;
	c->percpu_size = percpu_size;
	c->tgt = c;
	init_refill_work(c);
	prefill_mem_cache(c, cpu);
}

void drain_mem_cache(struct bpf_mem_cache *c)
{
	bool percpu = !!c->percpu_size;

	free_all(llist_del_all(&c->free_by_rcu_ttrace), percpu);
	free_all(llist_del_all(&c->waiting_for_gp_ttrace), percpu);
	free_all(__llist_del_all(&c->free_llist), percpu);
	free_all(__llist_del_all(&c->free_llist_extra), percpu);
	free_all(__llist_del_all(&c->free_by_rcu), percpu);
	free_all(__llist_del_all(&c->free_llist_extra_rcu), percpu);
	free_all(llist_del_all(&c->waiting_for_gp), percpu);
	c->free_cnt = 0;
}

void check_mem_cache(struct bpf_mem_cache *c)
{
	WARN_ON_ONCE(!llist_empty(&c->free_by_rcu_ttrace));
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
	WARN_ON_ONCE(!llist_empty(&c->free_llist));
	WARN_ON_ONCE(!llist_empty(&c->free_llist_extra));
	WARN_ON_ONCE(!llist_empty(&c->free_by_rcu));
	WARN_ON_ONCE(!llist_empty(&c->free_llist_extra_rcu));
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));
}

/* Calls f on every cache of the allocator. */
template <typename F> void for_each_cache(struct bpf_mem_alloc *ma, F f)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		if (ma->cache)
			f(per_cpu_ptr(ma->cache, cpu));
		if (ma->caches) {
			struct bpf_mem_caches *cc = per_cpu_ptr(ma->caches, cpu);

			for (int i = 0; i < NUM_CACHES; i++)
				f(&cc->cache[i]);
		}
	}
}

void free_mem_alloc_no_barrier(struct bpf_mem_alloc *ma)
{
	for_each_cache(ma, check_mem_cache);
	free_percpu(ma->cache);
	free_percpu(ma->caches);
	ma->cache = nullptr;
	ma->caches = nullptr;
}

void free_mem_alloc_deferred(struct work_struct *work)
{
	struct bpf_mem_alloc *ma = container_of(work, struct bpf_mem_alloc, work);

	/* Every callback that may still touch a cache has run. */
	rcu_barrier();
	rcu_barrier_tasks_trace();
	free_mem_alloc_no_barrier(ma);
	kfree(ma);
}

void destroy_mem_alloc(struct bpf_mem_alloc *ma, int rcu_in_progress)
{
	struct bpf_mem_alloc *copy;

	if (!rcu_in_progress) {
		free_mem_alloc_no_barrier(ma);
		return;
	}
	copy = (struct bpf_mem_alloc *)kmemdup(ma, sizeof(*ma), GFP_KERNEL);
	if (!copy) {
		rcu_barrier();
		rcu_barrier_tasks_trace();
		free_mem_alloc_no_barrier(ma);
		return;
	}
	memset(ma, 0, sizeof(*ma));
	INIT_WORK(&copy->work, free_mem_alloc_deferred);
	queue_work(system_unbound_wq, &copy->work);
}

/* Takes one object from this processor's cache; nullptr when the list is
 * empty or another context of this processor is inside it. */
void *unit_alloc(struct bpf_mem_cache *c)
{
	struct llist_node *llnode = nullptr;
	unsigned long flags;
	int cnt = 0;

	local_irq_save(flags);
	if (inc_active(c) == 1) {
		llnode = pop_first(&c->free_llist);
		if (llnode) {
			cnt = --c->free_cnt;
			*(struct bpf_mem_cache **)llnode = c;
		}
	}
	dec_active(c);
	WARN_ON(cnt < 0);
	/* Before interrupts come back: the refill runs before any other
	 * task here finds the list empty. */
	if (cnt < c->low_watermark)
		irq_work_raise(c);
	local_irq_restore(flags);
	return llnode;
}

void unit_free(struct bpf_mem_cache *c, void *ptr)
{
	struct llist_node *llnode = (struct llist_node *)((u8 *)ptr - LLIST_NODE_SZ);
	unsigned long flags;
	int cnt = 0;

	c->tgt = *(struct bpf_mem_cache **)llnode;
	local_irq_save(flags);
	if (inc_active(c) == 1) {
		__llist_add(llnode, &c->free_llist);
		cnt = ++c->free_cnt;
	} else {
		/* A nested free on this processor cannot fail. */
		llist_add(llnode, &c->free_llist_extra);
	}
	dec_active(c);
	if (cnt > c->high_watermark)
		irq_work_raise(c);
	local_irq_restore(flags);
}

void unit_free_rcu(struct bpf_mem_cache *c, void *ptr)
{
	struct llist_node *llnode = (struct llist_node *)((u8 *)ptr - LLIST_NODE_SZ);
	unsigned long flags;

	c->tgt = *(struct bpf_mem_cache **)llnode;
	local_irq_save(flags);
	if (inc_active(c) == 1) {
		if (__llist_add(llnode, &c->free_by_rcu))
			c->free_by_rcu_tail = llnode;
	} else {
		llist_add(llnode, &c->free_llist_extra_rcu);
	}
	dec_active(c);
	if (!atomic_read(&c->call_rcu_in_progress))
		irq_work_raise(c);
	local_irq_restore(flags);
}

/* This processor's cache of the class ptr was allocated in (a per-CPU
 * cache's unit is the per-CPU area, the others' include the header);
 * none for nullptr or a class that does not exist. */
struct bpf_mem_cache *freeing_cache(struct bpf_mem_alloc *ma, void *ptr)
{
	struct bpf_mem_cache *c;
	int idx;

	if (!ptr)
		return nullptr;
	c = *(struct bpf_mem_cache **)((u8 *)ptr - LLIST_NODE_SZ);
	idx = bpf_mem_cache_idx((size_t)c->unit_size);
	if (WARN_ON_ONCE(idx < 0))
		return nullptr;
	return this_cpu_ptr(ma->caches)->cache + idx;
}

} // namespace

extern "C" {

int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu)
{
	struct bpf_mem_caches __percpu *pcc;
	struct bpf_mem_cache __percpu *pc;
	struct obj_cgroup *objcg = nullptr;
	unsigned int cpu;
	int percpu_size = 0;

	if (percpu && size == 0)
		return -EINVAL;
	ma->percpu = percpu;
	if (size) {
		pc = alloc_percpu_gfp(struct bpf_mem_cache, GFP_KERNEL);
		if (!pc)
			return -ENOMEM;
		if (percpu)
			percpu_size = LLIST_NODE_SZ + sizeof(void *);
		else
			size += LLIST_NODE_SZ;
		if (memcg_bpf_enabled())
			objcg = current_obj_cgroup();
		if (objcg)
			obj_cgroup_get(objcg);
		for_each_possible_cpu(cpu)
			init_one_cache(per_cpu_ptr(pc, cpu), size, percpu_size, objcg, cpu);
		ma->objcg = objcg;
		ma->cache = pc;
		return 0;
	}

	pcc = alloc_percpu_gfp(struct bpf_mem_caches, GFP_KERNEL);
	if (!pcc)
		return -ENOMEM;
	objcg = current_obj_cgroup();
	if (objcg)
		obj_cgroup_get(objcg);
	for_each_possible_cpu(cpu) {
		struct bpf_mem_caches *cc = per_cpu_ptr(pcc, cpu);

		for (int i = 0; i < NUM_CACHES; i++)
			init_one_cache(&cc->cache[i], sizes[i], 0, objcg, cpu);
	}
	ma->objcg = objcg;
	ma->caches = pcc;
	return 0;
}

int bpf_mem_alloc_percpu_init(struct bpf_mem_alloc *ma, struct obj_cgroup *objcg)
{
	struct bpf_mem_caches __percpu *pcc = alloc_percpu_gfp(struct bpf_mem_caches, GFP_KERNEL);

	if (!pcc)
		return -ENOMEM;
	ma->caches = pcc;
	ma->objcg = objcg;
	ma->percpu = true;
	return 0;
}

int bpf_mem_alloc_percpu_unit_init(struct bpf_mem_alloc *ma, int size)
{
	int i = bpf_mem_cache_idx((size_t)size);
	unsigned int cpu;

	if (i < 0)
		return -EINVAL;
	for_each_possible_cpu(cpu) {
		struct bpf_mem_cache *c = &per_cpu_ptr(ma->caches, cpu)->cache[i];

		if (c->unit_size)
			break;
		init_one_cache(c, sizes[i], LLIST_NODE_SZ + sizeof(void *), ma->objcg, cpu);
	}
	return 0;
}

void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma)
{
	int rcu_in_progress = 0;

	if (!ma->cache && !ma->caches)
		return;
	for_each_cache(ma, [&](struct bpf_mem_cache *c) {
		WRITE_ONCE(c->draining, true);
		irq_work_sync(&c->refill_work);
		drain_mem_cache(c);
		rcu_in_progress += atomic_read(&c->call_rcu_ttrace_in_progress);
		rcu_in_progress += atomic_read(&c->call_rcu_in_progress);
	});
	if (ma->objcg)
		obj_cgroup_put(ma->objcg);
	destroy_mem_alloc(ma, rcu_in_progress);
}

void *bpf_mem_alloc(struct bpf_mem_alloc *ma, size_t size)
{
	void *ret;
	int idx;

	if (!size)
		return nullptr;
	if (!ma->percpu)
		size += LLIST_NODE_SZ;
	idx = bpf_mem_cache_idx(size);
	if (idx < 0)
		return nullptr;
	ret = unit_alloc(this_cpu_ptr(ma->caches)->cache + idx);
	return ret ? (u8 *)ret + LLIST_NODE_SZ : nullptr;
}

void bpf_mem_free(struct bpf_mem_alloc *ma, void *ptr)
{
	struct bpf_mem_cache *c = freeing_cache(ma, ptr);

	if (c)
		unit_free(c, ptr);
}

void bpf_mem_free_rcu(struct bpf_mem_alloc *ma, void *ptr)
{
	struct bpf_mem_cache *c = freeing_cache(ma, ptr);

	if (c)
		unit_free_rcu(c, ptr);
}

void *bpf_mem_cache_alloc(struct bpf_mem_alloc *ma)
{
	void *ret = unit_alloc(this_cpu_ptr(ma->cache));

	return ret ? (u8 *)ret + LLIST_NODE_SZ : nullptr;
}

void bpf_mem_cache_free(struct bpf_mem_alloc *ma, void *ptr)
{
	if (ptr)
		unit_free(this_cpu_ptr(ma->cache), ptr);
}

void bpf_mem_cache_free_rcu(struct bpf_mem_alloc *ma, void *ptr)
{
	if (ptr)
		unit_free_rcu(this_cpu_ptr(ma->cache), ptr);
}

void bpf_mem_cache_raw_free(void *ptr)
{
	if (ptr)
		kfree((u8 *)ptr - LLIST_NODE_SZ);
}

void *bpf_mem_cache_alloc_flags(struct bpf_mem_alloc *ma, gfp_t flags)
{
	struct bpf_mem_cache *c = this_cpu_ptr(ma->cache);
	void *ret = unit_alloc(c);

	if (!ret && flags == GFP_KERNEL) {
		struct mem_cgroup *memcg = nullptr, *old_memcg = nullptr;

		if (c->objcg) {
			memcg = get_mem_cgroup_from_objcg(c->objcg);
			old_memcg = set_active_memcg(memcg);
		}
		ret = __alloc(c, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN | __GFP_ACCOUNT);
		if (ret)
			*(struct bpf_mem_cache **)ret = c;
		if (c->objcg) {
			set_active_memcg(old_memcg);
			mem_cgroup_put(memcg);
		}
	}
	return ret ? (u8 *)ret + LLIST_NODE_SZ : nullptr;
}

int bpf_mem_alloc_check_size(bool percpu, size_t size)
{
	if (percpu && size > BPF_MEM_ALLOC_SIZE_MAX)
		return -E2BIG;
	if (!percpu && size > BPF_MEM_ALLOC_SIZE_MAX - LLIST_NODE_SZ)
		return -E2BIG;
	return 0;
}

} // extern "C"
