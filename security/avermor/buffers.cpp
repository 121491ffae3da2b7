// Scratch buffers of aa_g_path_max bytes for building path names: a global
// free list under one spin lock, a small per-CPU list that takes returns
// while the lock is contended, and a reserve of global buffers that only
// atomic callers may take. The pool is filled at start-up and only grows;
// no buffer is freed while the system runs.
//
// aa_buffers_lock guards aa_global_buffers, buffer_count and
// reserve_count. A CPU's local cache is touched only by that CPU, with
// preemption off.
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

#include "include/buffers.h"
#include "include/policy.h"

namespace {

/* A free buffer's first bytes link it into a list. */
union aa_buffer {
	struct list_head list;
	char buffer[1];
};

struct aa_local_cache {
	unsigned int hold;  /* credit: returns stay local while non-zero */
	unsigned int count; /* buffers on head */
	struct list_head head;
};

DEFINE_SPINLOCK(aa_buffers_lock);
LIST_HEAD(aa_global_buffers);
int buffer_count;
int reserve_count = 2;
DEFINE_PER_CPU(struct aa_local_cache, aa_local_buffers);

} // namespace

extern "C" {

char *aa_get_buffer(bool in_atomic)
{
	bool try_again = true;
	gfp_t flags;

	preempt_disable();
	struct aa_local_cache *cache = this_cpu_ptr(&aa_local_buffers);
	if (cache->count) {
		union aa_buffer *b = list_first_entry(&cache->head, union aa_buffer, list);
		list_del(&b->list);
		if (cache->hold)
			cache->hold--;
		cache->count--;
		preempt_enable();
		return &b->buffer[0];
	}
	preempt_enable();

	if (!spin_trylock(&aa_buffers_lock)) {
		preempt_disable();
		this_cpu_ptr(&aa_local_buffers)->hold += 1;
		preempt_enable();
		spin_lock(&aa_buffers_lock);
	}
	for (;;) {
		if (buffer_count > reserve_count || (in_atomic && !list_empty(&aa_global_buffers))) {
			union aa_buffer *b = list_first_entry(&aa_global_buffers, union aa_buffer, list);
			list_del(&b->list);
			buffer_count--;
			spin_unlock(&aa_buffers_lock);
			return &b->buffer[0];
		}
		if (in_atomic) {
			/* Atomic callers found nothing: hold one more back for them. */
			reserve_count++;
			flags = GFP_ATOMIC;
		} else {
			flags = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		}
		spin_unlock(&aa_buffers_lock);
		if (!in_atomic)
			cond_resched();
		union aa_buffer *b = static_cast<union aa_buffer *>(kmalloc(aa_g_path_max, flags));
		if (b)
			return &b->buffer[0];
		if (!try_again) {
			pr_warn_once("Avermor: Failed to allocate a memory buffer.");
			return nullptr;
		}
		/* A buffer may have come back meanwhile. */
		try_again = false;
		spin_lock(&aa_buffers_lock);
	}
}

void aa_put_buffer(char *buf)
{
	if (!buf)
		return;
	union aa_buffer *b = reinterpret_cast<union aa_buffer *>(buf);

	preempt_disable();
	struct aa_local_cache *cache = this_cpu_ptr(&aa_local_buffers);
	if (!cache->hold) {
		if (spin_trylock(&aa_buffers_lock)) {
			list_add(&b->list, &aa_global_buffers);
			buffer_count++;
			spin_unlock(&aa_buffers_lock);
			preempt_enable();
			return;
		}
		/* The lock is contended: keep returns on this CPU a while. */
		cache->hold += 1;
	}
	/* A pool used before start-up emptied the caches (host programs)
	 * starts its list here. */
	if (!cache->head.next)
		INIT_LIST_HEAD(&cache->head);
	list_add(&b->list, &cache->head);
	cache->count++;
	preempt_enable();
}

int aa_buffers_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct aa_local_cache *cache = per_cpu_ptr(&aa_local_buffers, cpu);
		cache->hold = 0;
		cache->count = 0;
		INIT_LIST_HEAD(&cache->head);
	}
	const int num = num_online_cpus() > 1 ? 6 : 4;
	for (int i = 0; i < num; i++) {
		char *buffer = static_cast<char *>(kmalloc(aa_g_path_max, GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN));
		if (!buffer) {
			aa_buffers_destroy();
			return -ENOMEM;
		}
		aa_put_buffer(buffer);
	}
	return 0;
}

void aa_buffers_destroy(void)
{
	spin_lock(&aa_buffers_lock);
	while (!list_empty(&aa_global_buffers)) {
		union aa_buffer *b = list_first_entry(&aa_global_buffers, union aa_buffer, list);
		list_del(&b->list);
		buffer_count--;
		/* The allocator is not called under the lock. */
		spin_unlock(&aa_buffers_lock);
		kfree(b);
		spin_lock(&aa_buffers_lock);
	}
	spin_unlock(&aa_buffers_lock);
}

void aa_buffers_counts(int *global, int *reserve)
{
	spin_lock(&aa_buffers_lock);
	*global = buffer_count;
	*reserve = reserve_count;
	spin_unlock(&aa_buffers_lock);
}

} // extern "C"
