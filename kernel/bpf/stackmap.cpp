// Stack trace maps: call stacks recorded by programs, each kept once in a
// bucket named by its hash, so that equal stacks share one id.
//
// The buckets are preallocated and live on a per-CPU free list; a slot of
// the bucket array changes only by atomic exchange, so the system call
// reading a stack and producers on other processors never see a bucket
// half written, and a bucket is never freed while the map lives. Frames
// are addresses, or in a build-id map (object build id, file offset)
// entries that fall back to the bare address when unresolved.
#include <korvu/bpf.h>
#include <korvu/buildid.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/jhash.h>
#include <korvu/bitops.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/perf_event.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "percpu_freelist.h"
#include "stackmap_internal.h"

#define STACK_CREATE_FLAG_MASK (BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_STACK_BUILD_ID)

// fnode links the bucket while it is on the free list; the other fields describe a stack. nr
// counts frames, not bytes: a frame takes 8 bytes, or 32 in a build-id map. Whoever pops a bucket,
// or exchanges it out of a slot, owns it and has to install it or push it back.
struct stack_map_bucket {
	struct pcpu_freelist_node fnode;
	u32 hash;
	u32 nr;
	u64 data[];
};
static_assert(offsetof(struct stack_map_bucket, data) == 16);
static_assert(sizeof(struct bpf_stack_build_id) == 32);

// elems is one area of max_entries buckets, and buckets[] points into it, null for an unused id.
// n_buckets is a power of two, so that masking a hash with n_buckets - 1 gives a valid slot.
struct bpf_stack_map {
	struct bpf_map map;
	void *elems;
	struct pcpu_freelist freelist;
	u32 n_buckets;
	struct stack_map_bucket *buckets[];
};

static struct bpf_stack_map *stack_map(struct bpf_map *map) { return container_of(map, struct bpf_stack_map, map); }

static bool stack_map_use_build_id(const struct bpf_map *map) { return map->map_flags & BPF_F_STACK_BUILD_ID; }

static u32 stack_map_data_size(const struct bpf_map *map)
{
	return stack_map_use_build_id(map) ? sizeof(struct bpf_stack_build_id) : sizeof(u64);
}

// Leaves nothing allocated on failure, so stack_map_alloc has only its own earlier steps to undo.
static int prealloc_elems_and_freelist(struct bpf_stack_map *smap)
{
	u64 elem_size = sizeof(struct stack_map_bucket) + (u64)smap->map.value_size;
	int err;

	smap->elems = bpf_map_area_alloc(elem_size * smap->map.max_entries, smap->map.numa_node);
	if (!smap->elems)
		return -ENOMEM;
	err = pcpu_freelist_init(&smap->freelist);
	if (err) {
		bpf_map_area_free(smap->elems);
		return err;
	}
	pcpu_freelist_populate(&smap->freelist, smap->elems, (u32)elem_size, smap->map.max_entries);
	return 0;
}

// Accepts null, so that callers can pass on the result of an exchange with a slot that was empty.
static void push_free(struct bpf_stack_map *smap, struct stack_map_bucket *bucket)
{
	if (bucket)
		pcpu_freelist_push(&smap->freelist, &bucket->fnode);
}

extern "C" {

static struct bpf_map *stack_map_alloc(union bpf_attr *attr)
{
	u32 value_size = attr->value_size;
	struct bpf_stack_map *smap;
	u64 cost, n_buckets;
	int err;

	if (attr->map_flags & ~STACK_CREATE_FLAG_MASK)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	/* The key is a bucket's index; a value holds at least one frame. */
	if (attr->max_entries == 0 || attr->key_size != 4 || value_size < 8 || value_size % 8)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// The limit is on frames, not bytes: with a maximum of 127, a plain value may have 1016 bytes
	// and a build-id value 4064.
	if (attr->map_flags & BPF_F_STACK_BUILD_ID) {
		if (value_size % sizeof(struct bpf_stack_build_id) ||
		    value_size / sizeof(struct bpf_stack_build_id) > (u32)sysctl_perf_event_max_stack)
			return (struct bpf_map *)ERR_PTR(-EINVAL);
	} else if (value_size / 8 > (u32)sysctl_perf_event_max_stack) {
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	/* Keeps the bucket count's power of two in range. */
	if (attr->max_entries > 1U << 31)
		return (struct bpf_map *)ERR_PTR(-E2BIG);

	// Slots can outnumber buckets: 1000 entries give 1024 slots but still 1000 buckets to fill
	// them.
	n_buckets = __roundup_pow_of_two(attr->max_entries);
	cost = n_buckets * sizeof(struct stack_map_bucket *) + sizeof(*smap);
	smap = (struct bpf_stack_map *)bpf_map_area_alloc(
		cost, (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE);
	if (!smap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	// Covers the slot array as well, because a null slot is what marks an id as unused.
	memset(smap, 0, cost);
	bpf_map_init_from_attr(&smap->map, attr);
	smap->n_buckets = (u32)n_buckets;

	// Held for the life of the map and put back in stack_map_free. The error labels below undo the
	// steps in reverse order.
	err = get_callchain_buffers(sysctl_perf_event_max_stack);
	if (err)
		goto free_smap;
	err = prealloc_elems_and_freelist(smap);
	if (err)
		goto put_buffers;
	return &smap->map;

put_buffers:
	put_callchain_buffers();
free_smap:
	bpf_map_area_free(smap);
	return (struct bpf_map *)ERR_PTR(err);
}

static void stack_map_free(struct bpf_map *map)
{
	struct bpf_stack_map *smap = stack_map(map);

	// Buckets still installed in slots need no walk, being part of elems. smap is freed after the
	// free list is destroyed, as it embeds that list's head.
	bpf_map_area_free(smap->elems);
	pcpu_freelist_destroy(&smap->freelist);
	bpf_map_area_free(smap);
	put_callchain_buffers();
}

/* Programs cannot look a stack up; the system call copies it. */
static void *stack_map_lookup_elem(struct bpf_map *map, void *key) { return ERR_PTR(-EOPNOTSUPP); }

// value must have room for value_size bytes; what lies beyond the stored frames is zeroed. While
// the copy runs the slot is null, so another reader or a delete of the same id gets -ENOENT and a
// producer finds the id free.
int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_stack_map *smap = stack_map(map);
	struct stack_map_bucket *bucket, *old_bucket;
	u32 id = *(u32 *)key, trace_len;

	if (unlikely(id >= smap->n_buckets))
		return -ENOENT;
	/* Taken out while it is copied, so that no producer recycles it. */
	bucket = __atomic_exchange_n(&smap->buckets[id], nullptr, __ATOMIC_SEQ_CST);
	if (!bucket)
		return -ENOENT;
	trace_len = bucket->nr * stack_map_data_size(map);
	memcpy(value, bucket->data, trace_len);
	memset((char *)value + trace_len, 0, map->value_size - trace_len);
	// The copied bucket goes back whatever the slot holds by now, and the exchange hands over any
	// newcomer, so neither is lost to the pool.
	old_bucket = __atomic_exchange_n(&smap->buckets[id], bucket, __ATOMIC_SEQ_CST);
	/* A producer installed another meanwhile: the copied one is older. */
	push_free(smap, old_bucket);
	return 0;
}

// Finds the first used id after key. With slots 2 and 5 in use, a null key gives 2, then 2 gives
// 5, and 5 gives -ENOENT. A key that is out of range or whose slot is now empty starts again from
// 0, so deleting an id before asking for its successor restarts the walk.
static int stack_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_stack_map *smap = stack_map(map);
	u32 id;

	if (!key) {
		id = 0;
	} else {
		id = *(u32 *)key;
		if (id >= smap->n_buckets || !READ_ONCE(smap->buckets[id]))
			id = 0;
		else
			id++;
	}
	while (id < smap->n_buckets && !READ_ONCE(smap->buckets[id]))
		id++;
	if (id >= smap->n_buckets)
		return -ENOENT;
	*(u32 *)next_key = id;
	return 0;
}

static long stack_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags) { return -EINVAL; }

static long stack_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_stack_map *smap = stack_map(map);
	struct stack_map_bucket *old_bucket;
	u32 id = *(u32 *)key;

	if (unlikely(id >= smap->n_buckets))
		return -E2BIG;
	// The exchange picks one owner: of two deletes racing on an id, one gets the bucket and the
	// other sees null, so it is not pushed twice.
	old_bucket = __atomic_exchange_n(&smap->buckets[id], nullptr, __ATOMIC_SEQ_CST);
	if (!old_bucket)
		return -ENOENT;
	push_free(smap, old_bucket);
	return 0;
}

// Slots are counted by n_buckets and buckets by max_entries, as they were allocated; the free
// list's per-processor heads are not included.
static u64 stack_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_stack_map *smap = container_of(map, const struct bpf_stack_map, map);
	u64 value_size = map->value_size;

	return sizeof(*smap) + (u64)smap->n_buckets * sizeof(struct stack_map_bucket *) +
	       (u64)map->max_entries * (sizeof(struct stack_map_bucket) + value_size);
}

const struct bpf_map_ops stack_trace_map_ops = {
	.map_alloc = stack_map_alloc,
	.map_free = stack_map_free,
	.map_get_next_key = stack_map_get_next_key,
	.map_lookup_elem = stack_map_lookup_elem,
	.map_update_elem = stack_map_update_elem,
	.map_delete_elem = stack_map_delete_elem,
	.map_check_btf = map_check_no_btf,
	.map_mem_usage = stack_map_mem_usage,
};

} // extern "C"

/* ---- build ids ---- */

static void stack_map_build_id_set_ip(struct bpf_stack_build_id *id)
{
	// ip stays as the caller stored it. The build id is zeroed because entries are compared with
	// memcmp, which would otherwise see bytes left over in a recycled bucket.
	id->status = BPF_STACK_BUILD_ID_IP;
	memset(id->build_id, 0, BPF_BUILD_ID_SIZE);
}

static bool range_in_vma(const struct vm_area_struct *vma, unsigned long addr)
{
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

// Resolves the entries in place; the caller has filled in each ip. An entry that cannot be
// resolved keeps its address and is marked BPF_STACK_BUILD_ID_IP, so there is no error to return.
// may_fault selects the parser that reads the build id.
void stack_map_get_build_id_offset(struct bpf_stack_build_id *id_offs, u32 trace_nr, bool user, bool may_fault)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev_vma = nullptr;
	const char *prev_build_id = nullptr;
	u32 i;

	/* The address space's lock is released only where it was taken: with
	 * interrupts disabled no lock is taken, and every entry keeps its
	 * address. */
	if (!user || !mm || irqs_disabled() || !mmap_read_trylock(mm)) {
		for (i = 0; i < trace_nr; i++)
			stack_map_build_id_set_ip(&id_offs[i]);
		return;
	}
	for (i = 0; i < trace_nr; i++) {
		// Saved first, since offset shares its storage with ip and the write below destroys the
		// address.
		u64 ip = id_offs[i].ip;
		u32 size = 0;

		// Frames in the same mapping as the last resolved one reuse its build id without a lookup
		// or a parse. prev_build_id points into an earlier entry of id_offs, and the prev pair
		// changes only on success, so a failed frame does not disturb it.
		if (range_in_vma(prev_vma, (unsigned long)ip)) {
			vma = prev_vma;
			memcpy(id_offs[i].build_id, prev_build_id, BPF_BUILD_ID_SIZE);
		} else {
			vma = find_vma(mm, (unsigned long)ip);
			// find_vma may return null or an area that begins beyond ip; the range test rejects
			// both.
			if (!range_in_vma(vma, (unsigned long)ip) ||
			    (may_fault ? build_id_parse(vma, id_offs[i].build_id, &size)
				       : build_id_parse_nofault(vma, id_offs[i].build_id, &size))) {
				stack_map_build_id_set_ip(&id_offs[i]);
				continue;
			}
		}
		// Turns the address into a file offset. With 4 KiB pages, vm_pgoff 2, vm_start 0x400000
		// and ip 0x400123 this is 0x2000 + 0x123 = 0x2123.
		id_offs[i].offset = ((u64)vma->vm_pgoff << PAGE_SHIFT) + ip - vma->vm_start;
		id_offs[i].status = BPF_STACK_BUILD_ID_VALID;
		prev_vma = vma;
		prev_build_id = (const char *)id_offs[i].build_id;
	}
	mmap_read_unlock(mm);
}

/* ---- recording a stack ---- */

static bool stack_map_buckets_equal(const struct stack_map_bucket *a, const struct stack_map_bucket *b, u32 size)
{
	return a->hash == b->hash && a->nr == b->nr && !memcmp(a->data, b->data, size);
}

// Returns the stack's id, or a negative error. An equal stack already in the slot keeps its
// bucket; a different one means -EEXIST, or is replaced under BPF_F_REUSE_STACKID.
long __bpf_get_stackid(struct bpf_map *map, struct perf_callchain_entry *trace, u64 flags)
{
	struct bpf_stack_map *smap = stack_map(map);
	struct stack_map_bucket *bucket, *new_bucket, *old_bucket;
	u32 skip = (u32)(flags & BPF_F_SKIP_FIELD_MASK);
	u32 hash, id, trace_nr, trace_len, elem_size, max_depth;
	bool user = flags & BPF_F_USER_STACK;
	u64 *ips;
	bool hash_matches;

	if (trace->nr <= skip)
		return -EFAULT;
	elem_size = stack_map_data_size(map);
	// Counts the skipped frames too, because the limit applies to the whole trace. With 8-byte
	// frames, value_size 64 and skip 3, max_depth is 11, and a trace of 20 frames is cut from 17
	// to 8. With a limit of 127 and skip 125, two frames remain.
	max_depth = skip + map->value_size / elem_size;
	if (max_depth > (u32)sysctl_perf_event_max_stack)
		max_depth = (u32)sysctl_perf_event_max_stack;
	if (max_depth <= skip)
		return -EFAULT;
	trace_nr = (u32)trace->nr - skip;
	if (trace_nr > max_depth - skip)
		trace_nr = max_depth - skip;
	trace_len = trace_nr * (u32)sizeof(u64);
	ips = trace->ip + skip;
	// Covers the raw addresses of the kept frames, in build-id maps too, so a stack's slot does
	// not depend on whether its build ids resolve. Eight frames are hashed as 16 words of 32 bits.
	hash = jhash2((const u32 *)ips, trace_len / (u32)sizeof(u32), 0);
	id = hash & (smap->n_buckets - 1);
	bucket = READ_ONCE(smap->buckets[id]);

	hash_matches = bucket && bucket->hash == hash;
	// Settles for the hash: different stacks with the same 32-bit hash then share an id.
	if (hash_matches && (flags & BPF_F_FAST_STACK_CMP))
		return id;

	if (stack_map_use_build_id(map)) {
		struct bpf_stack_build_id *id_offs;

		/* Compared only once the build ids are known. */
		if (bucket && !hash_matches && !(flags & BPF_F_REUSE_STACKID))
			return -EEXIST;
		// Popped before the slot's old bucket is given back, so a replacement needs a spare one:
		// with all buckets in use this is -ENOMEM even under BPF_F_REUSE_STACKID.
		new_bucket = (struct stack_map_bucket *)pcpu_freelist_pop(&smap->freelist);
		if (unlikely(!new_bucket))
			return -ENOMEM;
		new_bucket->nr = trace_nr;
		id_offs = (struct bpf_stack_build_id *)new_bucket->data;
		for (u32 i = 0; i < trace_nr; i++)
			id_offs[i].ip = ips[i];
		stack_map_get_build_id_offset(id_offs, trace_nr, user, false);
		trace_len = trace_nr * (u32)sizeof(struct bpf_stack_build_id);
		new_bucket->hash = hash;
		// Equal addresses may still give different entries, for instance when one recording found
		// the address space's lock taken and kept bare addresses. Both early returns push the
		// unused bucket back, or the pool would shrink with each repeat.
		if (hash_matches && stack_map_buckets_equal(bucket, new_bucket, trace_len)) {
			push_free(smap, new_bucket);
			return id;
		}
		if (bucket && !(flags & BPF_F_REUSE_STACKID)) {
			push_free(smap, new_bucket);
			return -EEXIST;
		}
	} else {
		if (hash_matches && bucket->nr == trace_nr && !memcmp(bucket->data, ips, trace_len))
			return id;
		if (bucket && !(flags & BPF_F_REUSE_STACKID))
			return -EEXIST;
		new_bucket = (struct stack_map_bucket *)pcpu_freelist_pop(&smap->freelist);
		if (unlikely(!new_bucket))
			return -ENOMEM;
		memcpy(new_bucket->data, ips, trace_len);
	}
	new_bucket->hash = hash;
	new_bucket->nr = trace_nr;
	// Publishes the bucket, so hash, nr and data must be complete by now. From here another
	// processor may take it out and recycle it; do not touch new_bucket afterwards.
	old_bucket = __atomic_exchange_n(&smap->buckets[id], new_bucket, __ATOMIC_SEQ_CST);
	push_free(smap, old_bucket);
	return id;
}

// Writes to a plain buffer and returns the bytes the frames take, zeroing the rest. With 8-byte
// frames, size 64, skip 2 and a trace of 5, it copies 24 bytes and clears 40. A trace of exactly
// skip frames gives 0; a shorter one gives -EFAULT and a cleared buffer.
long bpf_stack_copy_frames(const struct perf_callchain_entry *trace, void *buf, u32 size, u64 flags)
{
	u32 skip = (u32)(flags & BPF_F_SKIP_FIELD_MASK);
	bool user_build_id = flags & BPF_F_USER_BUILD_ID;
	u32 elem_size = user_build_id ? sizeof(struct bpf_stack_build_id) : sizeof(u64);
	u32 num_elem = size / elem_size, trace_nr, copy_len;

	if (trace->nr < skip) {
		memset(buf, 0, size);
		return -EFAULT;
	}
	trace_nr = (u32)trace->nr - skip;
	if (trace_nr > num_elem)
		trace_nr = num_elem;
	copy_len = trace_nr * elem_size;
	if (user_build_id) {
		/* Resolved by the caller once it may take locks. */
		struct bpf_stack_build_id *id_offs = (struct bpf_stack_build_id *)buf;

		// Sets ip alone; status and build_id keep the buffer's old bytes until the entries are
		// resolved.
		for (u32 i = 0; i < trace_nr; i++)
			id_offs[i].ip = trace->ip[skip + i];
	} else {
		memcpy(buf, trace->ip + skip, copy_len);
	}
	if (size > copy_len)
		memset((char *)buf + copy_len, 0, size - copy_len);
	return copy_len;
}

// The flags that steer a stack map's slots, BPF_F_FAST_STACK_CMP and BPF_F_REUSE_STACKID, are
// refused here, and build ids require a user stack. size must be whole entries: 48 holds six
// addresses but is no multiple of 32. Zero passes.
int bpf_stack_check_flags(u64 flags, u32 size)
{
	u32 elem_size;

	if (unlikely(flags & ~(BPF_F_SKIP_FIELD_MASK | BPF_F_USER_STACK | BPF_F_USER_BUILD_ID)))
		return -EINVAL;
	if ((flags & BPF_F_USER_BUILD_ID) && !(flags & BPF_F_USER_STACK))
		return -EINVAL;
	elem_size = (flags & BPF_F_USER_BUILD_ID) ? sizeof(struct bpf_stack_build_id) : sizeof(u64);
	if (unlikely(size % elem_size))
		return -EINVAL;
	return 0;
}
