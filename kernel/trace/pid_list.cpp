// Pid sets: 256 upper chunks of 256 lower chunks of 16384 bits. Chunks
// come from two small caches under the list's lock, so setting a pid
// never allocates; the caches are topped up again from irq work once
// they run low.
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/irq_work.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/trace_pid.h>

#define UPPER1_SHIFT 22
#define UPPER2_SHIFT 14
#define UPPER_MASK 0xffU
#define LOWER_MASK ((1U << UPPER2_SHIFT) - 1)
#define LOWER_BITS (1U << UPPER2_SHIFT)

static void split(unsigned int pid, unsigned int *upper1, unsigned int *upper2, unsigned int *lower)
{
	*upper1 = (pid >> UPPER1_SHIFT) & UPPER_MASK;
	*upper2 = (pid >> UPPER2_SHIFT) & UPPER_MASK;
	*lower = pid & LOWER_MASK;
}

/* A chunk from one of the caches (list and count); a cache running low
 * asks for a refill. Caller holds the lock. */
template <typename Chunk> static Chunk *get_chunk(struct trace_pid_list *pid_list, Chunk **list, int *count)
{
	Chunk *chunk = *list;
	if (!chunk)
		return nullptr;
	*list = chunk->next;
	(*count)--;
	WARN_ON_ONCE(*count < 0);
	chunk->next = nullptr;
	if (*count <= PID_LIST_REFILL_LEVEL)
		irq_work_queue(&pid_list->refill_irqwork);
	return chunk;
}

template <typename Chunk> static void put_chunk(Chunk **list, int *count, Chunk *chunk)
{
	chunk->next = *list;
	*list = chunk;
	(*count)++;
}

static bool upper_empty(union upper_chunk *chunk)
{
	for (auto *lower : chunk->data)
		if (lower)
			return false;
	return true;
}

extern "C" {

bool trace_pid_list_is_set(struct trace_pid_list *pid_list, unsigned int pid)
{
	if (!pid_list || pid > PID_LIST_MAX)
		return false;
	unsigned int upper1, upper2, lower;
	split(pid, &upper1, &upper2, &lower);
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&pid_list->lock, flags);
	union upper_chunk *upper_chunk = pid_list->upper[upper1];
	if (upper_chunk) {
		union lower_chunk *lower_chunk = upper_chunk->data[upper2];
		if (lower_chunk)
			ret = test_bit(lower, lower_chunk->data);
	}
	raw_spin_unlock_irqrestore(&pid_list->lock, flags);
	return ret;
}

int trace_pid_list_set(struct trace_pid_list *pid_list, unsigned int pid)
{
	if (!pid_list)
		return -ENODEV;
	if (pid > PID_LIST_MAX)
		return -EINVAL;
	unsigned int upper1, upper2, lower;
	split(pid, &upper1, &upper2, &lower);
	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&pid_list->lock, flags);
	union upper_chunk *upper_chunk = pid_list->upper[upper1];
	if (!upper_chunk) {
		upper_chunk = get_chunk(pid_list, &pid_list->upper_list, &pid_list->free_upper_chunks);
		if (!upper_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		pid_list->upper[upper1] = upper_chunk;
	}
	{
		union lower_chunk *lower_chunk = upper_chunk->data[upper2];
		if (!lower_chunk) {
			lower_chunk = get_chunk(pid_list, &pid_list->lower_list, &pid_list->free_lower_chunks);
			if (!lower_chunk) {
				ret = -ENOMEM;
				goto out;
			}
			upper_chunk->data[upper2] = lower_chunk;
		}
		set_bit(lower, lower_chunk->data);
	}
out:
	raw_spin_unlock_irqrestore(&pid_list->lock, flags);
	return ret;
}

int trace_pid_list_clear(struct trace_pid_list *pid_list, unsigned int pid)
{
	if (!pid_list)
		return -ENODEV;
	if (pid > PID_LIST_MAX)
		return -EINVAL;
	unsigned int upper1, upper2, lower;
	split(pid, &upper1, &upper2, &lower);
	unsigned long flags;
	raw_spin_lock_irqsave(&pid_list->lock, flags);
	union upper_chunk *upper_chunk = pid_list->upper[upper1];
	if (upper_chunk) {
		union lower_chunk *lower_chunk = upper_chunk->data[upper2];
		if (lower_chunk) {
			clear_bit(lower, lower_chunk->data);
			/* An empty chunk goes back to its cache. */
			if (find_first_bit(lower_chunk->data, LOWER_BITS) >= LOWER_BITS) {
				put_chunk(&pid_list->lower_list, &pid_list->free_lower_chunks, lower_chunk);
				upper_chunk->data[upper2] = nullptr;
				if (upper_empty(upper_chunk)) {
					put_chunk(&pid_list->upper_list, &pid_list->free_upper_chunks, upper_chunk);
					pid_list->upper[upper1] = nullptr;
				}
			}
		}
	}
	raw_spin_unlock_irqrestore(&pid_list->lock, flags);
	return 0;
}

int trace_pid_list_next(struct trace_pid_list *pid_list, unsigned int pid, unsigned int *next)
{
	if (!pid_list)
		return -ENODEV;
	if (pid > PID_LIST_MAX)
		return -EINVAL;
	unsigned int upper1, upper2, lower;
	split(pid, &upper1, &upper2, &lower);
	int ret = -1;
	unsigned long flags;
	raw_spin_lock_irqsave(&pid_list->lock, flags);
	for (; upper1 <= UPPER_MASK; upper1++, upper2 = 0, lower = 0) {
		union upper_chunk *upper_chunk = pid_list->upper[upper1];
		if (!upper_chunk)
			continue;
		for (; upper2 <= UPPER_MASK; upper2++, lower = 0) {
			union lower_chunk *lower_chunk = upper_chunk->data[upper2];
			if (!lower_chunk)
				continue;
			unsigned long bit = find_next_bit(lower_chunk->data, LOWER_BITS, lower);
			if (bit < LOWER_BITS) {
				*next = (upper1 << UPPER1_SHIFT) | (upper2 << UPPER2_SHIFT) | (unsigned int)bit;
				ret = 0;
				goto out;
			}
		}
	}
out:
	raw_spin_unlock_irqrestore(&pid_list->lock, flags);
	return ret;
}

int trace_pid_list_first(struct trace_pid_list *pid_list, unsigned int *next)
{
	return trace_pid_list_next(pid_list, 0, next);
}

void pid_list_refill_irq(struct irq_work *iwork)
{
	struct trace_pid_list *pid_list = container_of(iwork, struct trace_pid_list, refill_irqwork);
	for (;;) {
		union upper_chunk *upper = nullptr, **upper_next = &upper;
		union lower_chunk *lower = nullptr, **lower_next = &lower;
		int ucnt = 0, lcnt = 0;

		raw_spin_lock(&pid_list->lock);
		int upper_count = PID_LIST_CACHE_TARGET - pid_list->free_upper_chunks;
		int lower_count = PID_LIST_CACHE_TARGET - pid_list->free_lower_chunks;
		raw_spin_unlock(&pid_list->lock);
		if (upper_count <= 0 && lower_count <= 0)
			return;

		/* Allocated outside the lock, without sleeping. */
		for (; ucnt < upper_count; ucnt++) {
			union upper_chunk *chunk = (union upper_chunk *)kzalloc(sizeof(*chunk), GFP_NOWAIT);
			if (!chunk)
				break;
			*upper_next = chunk;
			upper_next = &chunk->next;
		}
		for (; lcnt < lower_count; lcnt++) {
			union lower_chunk *chunk = (union lower_chunk *)kzalloc(sizeof(*chunk), GFP_NOWAIT);
			if (!chunk)
				break;
			*lower_next = chunk;
			lower_next = &chunk->next;
		}

		raw_spin_lock(&pid_list->lock);
		if (upper) {
			*upper_next = pid_list->upper_list;
			pid_list->upper_list = upper;
			pid_list->free_upper_chunks += ucnt;
		}
		if (lower) {
			*lower_next = pid_list->lower_list;
			pid_list->lower_list = lower;
			pid_list->free_lower_chunks += lcnt;
		}
		raw_spin_unlock(&pid_list->lock);

		/* Some failed: try no more now. Else chunks may have been
		 * taken meanwhile: look again. */
		if (ucnt < upper_count || lcnt < lower_count)
			return;
	}
}

struct trace_pid_list *trace_pid_list_alloc(void)
{
	struct trace_pid_list *pid_list = (struct trace_pid_list *)kzalloc(sizeof(*pid_list), GFP_KERNEL);
	if (!pid_list)
		return nullptr;
	init_irq_work(&pid_list->refill_irqwork, pid_list_refill_irq);
	raw_spin_lock_init(&pid_list->lock);
	for (int i = 0; i < PID_LIST_CACHE_TARGET; i++) {
		union upper_chunk *chunk = (union upper_chunk *)kzalloc(sizeof(*chunk), GFP_KERNEL);
		if (!chunk)
			break;
		put_chunk(&pid_list->upper_list, &pid_list->free_upper_chunks, chunk);
	}
	for (int i = 0; i < PID_LIST_CACHE_TARGET; i++) {
		union lower_chunk *chunk = (union lower_chunk *)kzalloc(sizeof(*chunk), GFP_KERNEL);
		if (!chunk)
			break;
		put_chunk(&pid_list->lower_list, &pid_list->free_lower_chunks, chunk);
	}
	return pid_list;
}

void trace_pid_list_free(struct trace_pid_list *pid_list)
{
	if (!pid_list)
		return;
	irq_work_sync(&pid_list->refill_irqwork);
	while (pid_list->lower_list) {
		union lower_chunk *chunk = pid_list->lower_list;
		pid_list->lower_list = chunk->next;
		kfree(chunk);
	}
	while (pid_list->upper_list) {
		union upper_chunk *chunk = pid_list->upper_list;
		pid_list->upper_list = chunk->next;
		kfree(chunk);
	}
	for (auto *upper : pid_list->upper) {
		if (!upper)
			continue;
		for (auto *lower : upper->data)
			kfree(lower);
		kfree(upper);
	}
	kfree(pid_list);
}

} // extern "C"
