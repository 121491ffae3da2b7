// Queue and stack maps: up to max_entries keyless values in one ring of
// max_entries + 1 slots (one always empty, so that full and empty differ),
// first in first out or last in first out, under one raw spin lock that
// callers in NMI context only try.
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/numa.h>
#include <korvu/preempt.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

// queue_stack_map_alloc_check refuses any creation flag outside this mask, so a newly supported
// flag has to be added here too.
#define QUEUE_STACK_CREATE_FLAG_MASK \
	(BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)

/* The largest value the general allocator hands out in one piece. */
#define KMALLOC_MAX_VALUE (4u << 20)

// One allocation holds this header and the slots behind it. head is the slot the next push writes,
// tail the slot of the oldest value; after creation both move only with lock held.
struct bpf_queue_stack {
	struct bpf_map map;
	raw_spinlock_t lock;
	u32 head, tail;
	u32 size; /* max_entries + 1 */
	// Slots lie value_size bytes apart without padding, so later ones may be unaligned: with
	// 12-byte values slot 1 starts at byte 12. Access them by memcpy, not through a typed pointer.
	char elements[] __aligned(8);
};

static struct bpf_queue_stack *bpf_queue_stack(struct bpf_map *map)
{
	return container_of(map, struct bpf_queue_stack, map);
}

static bool queue_stack_map_is_empty(const struct bpf_queue_stack *qs) { return qs->head == qs->tail; }

// Full when one more step of head would land on tail. With max_entries 3, size is 4: after three
// pushes head is 3, the step wraps to 0, and 0 equals tail. Like the empty test it compares both
// indices, so the caller holds the lock.
static bool queue_stack_map_is_full(const struct bpf_queue_stack *qs)
{
	u32 head = qs->head + 1;

	if (unlikely(head >= qs->size))
		head = 0;
	return head == qs->tail;
}

static int queue_stack_map_alloc_check(union bpf_attr *attr)
{
	// Values are found by position, hence no key size. The two program-side access flags together
	// would leave programs neither reading nor writing.
	if (attr->max_entries == 0 || attr->key_size != 0 || attr->value_size == 0 ||
	    (attr->map_flags & ~QUEUE_STACK_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)))
		return -EINVAL;
	if (attr->value_size > KMALLOC_MAX_VALUE)
		return -E2BIG;
	return 0;
}

static struct bpf_map *queue_stack_map_alloc(union bpf_attr *attr)
{
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	u64 size = (u64)attr->max_entries + 1;
	u64 queue_size = sizeof(struct bpf_queue_stack) + size * attr->value_size;
	struct bpf_queue_stack *qs;

	qs = (struct bpf_queue_stack *)bpf_map_area_alloc(queue_size, numa_node);
	if (!qs)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	// Clears the header alone, which makes head equal tail, an empty ring. The slots keep what the
	// allocator left in them, as a slot is read only after a push has filled it.
	memset(qs, 0, sizeof(*qs));
	bpf_map_init_from_attr(&qs->map, attr);
	qs->size = (u32)size;
	raw_spin_lock_init(&qs->lock);
	return &qs->map;
}

static void queue_stack_map_free(struct bpf_map *map) { bpf_map_area_free(bpf_queue_stack(map)); }

/* NMI context never spins on the lock: a holder it interrupted would
 * never let go. */
static bool queue_stack_lock(struct bpf_queue_stack *qs, unsigned long *flags)
{
	if (in_nmi()) {
		// Interrupts go off before the try, so that success leaves the same state as
		// raw_spin_lock_irqsave and one unlock call serves both paths. A failed try restores them
		// here, since the callers return -EBUSY without unlocking.
		local_irq_save(*flags);
		if (!raw_spin_trylock(&qs->lock)) {
			local_irq_restore(*flags);
			return false;
		}
		return true;
	}
	raw_spin_lock_irqsave(&qs->lock, *flags);
	return true;
}

// Shared body of queue peek and pop. An empty map gives -ENOENT and a zeroed value; -EBUSY leaves
// value untouched.
static long __queue_map_get(struct bpf_map *map, void *value, bool delete_elem)
{
	struct bpf_queue_stack *qs = bpf_queue_stack(map);
	unsigned long flags;
	long err = 0;

	if (!queue_stack_lock(qs, &flags))
		return -EBUSY;
	if (queue_stack_map_is_empty(qs)) {
		memset(value, 0, qs->map.value_size);
		err = -ENOENT;
		goto out;
	}
	memcpy(value, &qs->elements[qs->tail * qs->map.value_size], qs->map.value_size);
	// The && keeps a peek from reaching the increment. With size 4, a pop at tail 3 raises it to 4
	// and the wrap returns it to 0.
	if (delete_elem && unlikely(++qs->tail >= qs->size))
		qs->tail = 0;
out:
	raw_spin_unlock_irqrestore(&qs->lock, flags);
	return err;
}

// Has the same results as __queue_map_get but takes the newest value, just behind head; a pop
// steps head back and leaves tail alone.
static long __stack_map_get(struct bpf_map *map, void *value, bool delete_elem)
{
	struct bpf_queue_stack *qs = bpf_queue_stack(map);
	unsigned long flags;
	long err = 0;
	u32 index;

	if (!queue_stack_lock(qs, &flags))
		return -EBUSY;
	if (queue_stack_map_is_empty(qs)) {
		memset(value, 0, qs->map.value_size);
		err = -ENOENT;
		goto out;
	}
	// With size 4, head 2 gives index 1 and head 0 gives index 3. The empty test has to come
	// first, or index would name a slot that holds no value.
	index = qs->head ? qs->head - 1 : qs->size - 1;
	memcpy(value, &qs->elements[index * qs->map.value_size], qs->map.value_size);
	if (delete_elem)
		qs->head = index;
out:
	raw_spin_unlock_irqrestore(&qs->lock, flags);
	return err;
}

static long queue_map_peek_elem(struct bpf_map *map, void *value) { return __queue_map_get(map, value, false); }
static long stack_map_peek_elem(struct bpf_map *map, void *value) { return __stack_map_get(map, value, false); }
static long queue_map_pop_elem(struct bpf_map *map, void *value) { return __queue_map_get(map, value, true); }
static long stack_map_pop_elem(struct bpf_map *map, void *value) { return __stack_map_get(map, value, true); }

/* BPF_EXIST makes room in a full map by dropping its oldest value. */
static long queue_stack_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct bpf_queue_stack *qs = bpf_queue_stack(map);
	unsigned long irq_flags;
	long err = 0;

	// Lets through BPF_ANY (0) and BPF_EXIST (2); 3 carries the BPF_NOEXIST bit.
	if (flags & BPF_NOEXIST || flags > BPF_EXIST)
		return -EINVAL;
	if (!queue_stack_lock(qs, &irq_flags))
		return -EBUSY;
	if (queue_stack_map_is_full(qs)) {
		if (!(flags & BPF_EXIST)) {
			err = -E2BIG;
			goto out;
		}
		// With size 4, head 3 and tail 0, tail moves to 1, the new value goes into slot 3 and head
		// wraps to 0, so slot 0 becomes the empty one. In a stack map the value lost is the bottom
		// of the stack.
		if (unlikely(++qs->tail >= qs->size))
			qs->tail = 0;
	}
	memcpy(&qs->elements[qs->head * qs->map.value_size], value, qs->map.value_size);
	if (unlikely(++qs->head >= qs->size))
		qs->head = 0;
out:
	raw_spin_unlock_irqrestore(&qs->lock, irq_flags);
	return err;
}

/* The keyed operations mean nothing here. */
static void *queue_stack_map_lookup_elem(struct bpf_map *map, void *key) { return nullptr; }

static long queue_stack_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) { return -EINVAL; }

static long queue_stack_map_delete_elem(struct bpf_map *map, void *key) { return -EINVAL; }

// A key walk ends on -ENOENT; -EINVAL makes it fail instead of showing an empty map.
static int queue_stack_map_get_next_key(struct bpf_map *map, void *key, void *next_key) { return -EINVAL; }

// Repeats the size computed in queue_stack_map_alloc, spare slot included; change the two
// together.
static u64 queue_stack_map_mem_usage(const struct bpf_map *map)
{
	return sizeof(struct bpf_queue_stack) + ((u64)map->max_entries + 1) * map->value_size;
}

extern "C" {

// The queue and stack tables differ in pop and peek alone, since both kinds store at head.
const struct bpf_map_ops queue_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = queue_map_pop_elem,
	.map_peek_elem = queue_map_peek_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = queue_stack_map_mem_usage,
};

const struct bpf_map_ops stack_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = stack_map_pop_elem,
	.map_peek_elem = stack_map_peek_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = queue_stack_map_mem_usage,
};

} // extern "C"
