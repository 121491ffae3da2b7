// Memory pools. A pool keeps at least min_nr elements in reserve: an
// allocation that the underlying allocator cannot serve takes one from the
// reserve, and freed elements refill it first. A caller allowed to sleep
// waits on the pool's queue for an element to come back when the reserve
// is empty, and tries the allocator again at least every five seconds.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mempool.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/jiffies.h>
#include <korvu/spinlock.h>
#include <korvu/numa.h>
#include <korvu/sched.h>

extern "C" {

void mempool_exit(mempool_t *pool)
{
	/* The caller guarantees that nobody uses the pool any more. */
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	pool->elements = nullptr;
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id)
{
	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->curr_nr = 0;
	if (min_nr < 0 || (size_t)min_nr > SIZE_MAX / sizeof(void *))
		return -ENOMEM;
	pool->elements = (void **)kmalloc_node((size_t)min_nr * sizeof(void *), gfp_mask, node_id);
	if (!pool->elements)
		return -ENOMEM;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);

		if (!element) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return 0;
}

int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id)
{
	mempool_t *pool = (mempool_t *)kzalloc_node(sizeof(*pool), gfp_mask, node_id);

	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

/* Pool lock held: the top of the reserve, or NULL. */
static void *remove_element(mempool_t *pool)
{
	void *element;

	if (!pool->curr_nr)
		return nullptr;
	element = pool->elements[--pool->curr_nr];
	/* The lowered count is seen before the element is used. */
	smp_wmb();
	return element;
}

void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	gfp_t gfp_temp;

	if (gfp_mask & __GFP_DIRECT_RECLAIM)
		cond_resched();
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	/* The first try may neither reclaim nor do I/O: the reserve is
	 * cheaper. */
	gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		unsigned long flags;
		DEFINE_WAIT(wait);

		if (element)
			return element;
		spin_lock_irqsave(&pool->lock, flags);
		element = remove_element(pool);
		if (element) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return element;
		}
		/* The reserve is empty: try the allocator once as asked. */
		if (gfp_temp != gfp_mask) {
			spin_unlock_irqrestore(&pool->lock, flags);
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		}
		/* Queued before the lock is dropped, so a free in between
		 * wakes this waiter. */
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&pool->lock, flags);
		io_schedule_timeout(5 * HZ);
		finish_wait(&pool->wait, &wait);
	}
}

void *mempool_alloc_preallocated(mempool_t *pool)
{
	unsigned long flags;
	void *element;

	spin_lock_irqsave(&pool->lock, flags);
	element = remove_element(pool);
	spin_unlock_irqrestore(&pool->lock, flags);
	return element;
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	unsigned long flags;

	spin_lock_irqsave(&pool->lock, flags);
	if (pool->curr_nr < pool->min_nr) {
		pool->elements[pool->curr_nr++] = element;
		spin_unlock_irqrestore(&pool->lock, flags);
		if (wq_has_sleeper(&pool->wait))
			wake_up(&pool->wait);
		return;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	pool->free(element, pool->pool_data);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
	unsigned long flags;

	might_sleep();
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (pool->curr_nr > new_min_nr) {
			void *element = pool->elements[--pool->curr_nr];

			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	void **elements = (void **)kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL);

	if (!elements)
		return -ENOMEM;
	spin_lock_irqsave(&pool->lock, flags);
	/* Another resize grew it meanwhile. */
	if (new_min_nr <= pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(elements);
		return 0;
	}
	memcpy(elements, pool->elements, pool->curr_nr * sizeof(void *));
	kfree(pool->elements);
	pool->elements = elements;
	pool->min_nr = new_min_nr;
	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);

		if (!element)
			return 0;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr >= pool->min_nr) {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((struct kmem_cache *)pool_data, element); }

} // extern "C"
