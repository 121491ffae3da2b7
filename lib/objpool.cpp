/* Object pools. Each possible processor's slot is one allocation on its
 * memory node: the ring's counters, the ring and that processor's share
 * of the objects. The pool is freed when the owner has finished it and
 * every object that was out has been dropped: ref counts one per object
 * plus one for the owner. */
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/objpool.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/vmalloc.h>

/* Pushes to a processor's own ring before the pool is shared. */
static void objpool_seed(struct objpool_slot *slot, void *obj)
{
	slot->entries[slot->tail & slot->mask] = obj;
	slot->tail++;
	slot->last = slot->tail;
}

static void objpool_fini_percpu_slots(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		kvfree(pool->cpu_slots[i]);
	kfree(pool->cpu_slots);
	pool->cpu_slots = nullptr;
}

static int objpool_init_percpu_slot(struct objpool_head *pool, int cpu, int nodes, void *context,
				    objpool_init_obj_cb objinit)
{
	size_t size = sizeof(struct objpool_slot) + sizeof(void *) * (size_t)pool->capacity +
		      (size_t)pool->obj_size * (size_t)nodes;
	int node = cpu_to_node(cpu);
	struct objpool_slot *slot = nullptr;

	/* An atomic caller may not sleep in the virtual allocator. */
	if ((pool->gfp & GFP_ATOMIC) != GFP_ATOMIC)
		slot = (struct objpool_slot *)__vmalloc_node(size, sizeof(void *), pool->gfp | __GFP_ZERO, node,
							     __builtin_return_address(0));
	if (!slot)
		slot = (struct objpool_slot *)kmalloc_node(size, pool->gfp | __GFP_ZERO, node);
	if (!slot)
		return -ENOMEM;
	slot->mask = (uint32_t)pool->capacity - 1;
	pool->cpu_slots[cpu] = slot;

	char *objs = (char *)&slot->entries[pool->capacity];

	for (int i = 0; i < nodes; i++) {
		void *obj = objs + (size_t)i * pool->obj_size;

		if (objinit) {
			int rc = objinit(obj, context);

			if (rc)
				return rc;
		}
		objpool_seed(slot, obj);
		pool->nr_objs++;
	}
	return 0;
}

extern "C" {

int objpool_init(struct objpool_head *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release)
{
	if (nr_objs <= 0 || (unsigned long)nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 ||
	    (unsigned long)object_size > OBJPOOL_OBJSIZE_MAX)
		return -EINVAL;

	memset(pool, 0, sizeof(*pool));
	pool->nr_possible_cpus = (int)num_possible_cpus();
	pool->obj_size = (int)ALIGN((unsigned int)object_size, 8U);
	pool->capacity = (int)__roundup_pow_of_two((unsigned long)nr_objs);
	pool->gfp = gfp & ~__GFP_ZERO;
	pool->context = context;
	pool->release = release;
	pool->cpu_slots = (struct objpool_slot **)kzalloc(sizeof(void *) * nr_cpu_ids, pool->gfp);
	if (!pool->cpu_slots)
		return -ENOMEM;

	/* The j-th possible processor gets nr_objs / n objects, one more for
	 * the first nr_objs % n of them. */
	int j = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		int n = nr_objs / pool->nr_possible_cpus + (j < nr_objs % pool->nr_possible_cpus ? 1 : 0);
		int rc = objpool_init_percpu_slot(pool, (int)cpu, n, context, objinit);

		j++;
		if (rc) {
			objpool_fini_percpu_slots(pool);
			return rc;
		}
	}
	refcount_set(&pool->ref, pool->nr_objs + 1);
	return 0;
}

/* Returns an object to this processor's ring, which always has room. */
int objpool_push(void *obj, struct objpool_head *pool)
{
	unsigned long flags;

	local_irq_save(flags);
	struct objpool_slot *slot = pool->cpu_slots[raw_smp_processor_id()];
	uint32_t tail = READ_ONCE(slot->tail);
	uint32_t head;

	do {
		head = READ_ONCE(slot->head);
		WARN_ON_ONCE(tail - head > (uint32_t)pool->nr_objs);
	} while (!__atomic_compare_exchange_n(&slot->tail, &tail, tail + 1, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	WRITE_ONCE(slot->entries[tail & slot->mask], obj);
	/* The entry is in place before a pop can see it. */
	smp_store_release(&slot->last, tail + 1);
	local_irq_restore(flags);
	return 0;
}

void objpool_free(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;
	objpool_fini_percpu_slots(pool);
	if (pool->release)
		pool->release(pool, pool->context);
}

/* For an object that will never be returned. */
int objpool_drop(void *obj, struct objpool_head *pool)
{
	if (!obj || !pool)
		return -EINVAL;
	if (refcount_dec_and_test(&pool->ref)) {
		objpool_free(pool);
		return 0;
	}
	return -EAGAIN;
}

/* The owner's end: objects still out keep the pool alive until dropped. */
void objpool_fini(struct objpool_head *pool)
{
	int count = 1; /* the owner's reference */

	while (objpool_pop(pool))
		count++;
	if (refcount_sub_and_test(count, &pool->ref))
		objpool_free(pool);
}

} // extern "C"
