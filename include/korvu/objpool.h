/* Object pools: pre-allocated fixed-size objects handed out from any
 * context (interrupts, NMIs, probes inside the allocator) without locks
 * or allocation. Every possible processor owns a ring of object pointers
 * large enough for every object of the pool: a pop takes from this
 * processor's ring first and then from the others in turn; a push always
 * goes to this processor's ring and never finds it full. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/gfp_types.h>
#include <korvu/irqflags.h>
#include <korvu/refcount.h>
#include <korvu/smp.h>
#include <korvu/types.h>

struct objpool_slot {
	uint32_t head; /* objects ever taken */
	uint32_t tail; /* positions ever reserved for pushes */
	uint32_t last; /* pushes completed: entries from head to last may be taken */
	uint32_t mask; /* capacity - 1 */
	void *entries[];
};
static_assert(sizeof(struct objpool_slot) == 16);

struct objpool_head;

typedef int (*objpool_init_obj_cb)(void *obj, void *context);
typedef int (*objpool_fini_cb)(struct objpool_head *head, void *context);

struct objpool_head {
	int obj_size;         /* rounded up to a multiple of 8 */
	int nr_objs;
	int nr_possible_cpus;
	int capacity;         /* ring size: a power of two */
	gfp_t gfp;
	refcount_t ref;       /* one per object, one for the owner */
	unsigned long flags;
	struct objpool_slot **cpu_slots; /* nr_cpu_ids entries, NULL where impossible */
	objpool_fini_cb release;
	void *context;
};

#define OBJPOOL_NR_OBJECT_MAX (1UL << 24)
#define OBJPOOL_OBJSIZE_MAX (1UL << 16)

extern "C" {
int objpool_init(struct objpool_head *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release);
int objpool_push(void *obj, struct objpool_head *pool);
int objpool_drop(void *obj, struct objpool_head *pool);
void objpool_fini(struct objpool_head *pool);
void objpool_free(struct objpool_head *pool);
}

/* One try at a processor's ring; several processors may pop from it at
 * once, and the compare-and-exchange on head decides. */
static inline void *__objpool_try_get_slot(struct objpool_head *pool, int cpu)
{
	struct objpool_slot *slot = pool->cpu_slots[cpu];
	uint32_t head = smp_load_acquire(&slot->head);

	while (head != READ_ONCE(slot->last)) {
		/* head and last were read out of step: read head again. */
		if (READ_ONCE(slot->last) - head - 1 >= (uint32_t)pool->nr_objs) {
			head = READ_ONCE(slot->head);
			continue;
		}
		void *obj = READ_ONCE(slot->entries[head & slot->mask]);

		if (__atomic_compare_exchange_n(&slot->head, &head, head + 1, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE))
			return obj;
	}
	return nullptr;
}

/* An object from this processor's ring, else from the others in turn;
 * NULL when the pool is empty. */
static inline void *objpool_pop(struct objpool_head *pool)
{
	void *obj = nullptr;
	unsigned long flags;
	int cpu;

	local_irq_save(flags);
	cpu = (int)raw_smp_processor_id();
	for (int i = 0; i < pool->nr_possible_cpus; i++) {
		obj = __objpool_try_get_slot(pool, cpu);
		if (obj)
			break;
		cpu = (int)cpumask_next_wrap(cpu, cpu_possible_mask, -1, true);
	}
	local_irq_restore(flags);
	return obj;
}
