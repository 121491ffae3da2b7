/* Until array maps: a plain array of max_entries values of value_size
 * bytes, indexed by a 32-bit key, allocated zeroed at creation. Lookups
 * bound the index and then mask it, so that a mispredicted bound stays
 * inside the allocation; updates take BPF_ANY and BPF_EXIST, deletions
 * are refused, keys iterate in index order, batches are the generic ones
 * and a one-element array offers its value for direct access. No per-CPU
 * array, memory mapping, inlined lookup, special fields or type check. */
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/bitops.h>
#include <korvu/string.h>

// Keeps fixed-size values in one allocation behind the map record, so an element's address is
// plain arithmetic on its index. Allocation relies on the limits set by the creation check and
// fixes elem_size and index_mask, which lookup, update and memory accounting then share. Lookup
// returns a pointer into the array itself and update copies over the element in place, with no
// lock taken here.
static struct bpf_array *to_array(const struct bpf_map *map) { return container_of(map, struct bpf_array, map); }

static int array_map_alloc_check(union bpf_attr *attr)
{
	const u32 allowed = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

	// Zero entries must be refused here: max_entries - 1 would wrap in the allocation's mask and
	// in key walking.
	if (!attr->max_entries || attr->key_size != 4 || !attr->value_size || (attr->map_flags & ~allowed) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)))
		return -EINVAL;
	// Keeps the rounding to 8 in array_map_alloc from wrapping: a size within 7 of 2^32 would
	// round up to 0.
	if (attr->value_size > S32_MAX)
		return -E2BIG;
	return 0;
}

static struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool bypass_spec_v1 = bpf_jit_bypass_spec_v1() || bpf_token_capable(nullptr, CAP_PERFMON);
	u32 elem_size = round_up(attr->value_size, 8);
	// One less than the next power of two: 5 entries give fls_long(4) = 3 and mask 7, one entry
	// gives mask 0. The shift is 64-bit because more than 2^31 entries shift by 32.
	u64 mask64 = (1ULL << fls_long(attr->max_entries - 1)) - 1;
	u32 index_mask = (u32)mask64;
	u64 slots = attr->max_entries;
	struct bpf_array *array;

	if (!bypass_spec_v1) {
		// Every masked index needs a real slot, so 5 entries get 8 slots. Above 2^31 entries the
		// 32-bit sum wraps to 0, which the next test catches.
		slots = (u32)(index_mask + 1);
		if (slots < attr->max_entries)
			return (struct bpf_map *)ERR_PTR(-E2BIG);
	}
	array = (struct bpf_array *)bpf_map_area_alloc(sizeof(*array) + slots * elem_size,
						       (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1);
	if (!array)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	array->index_mask = index_mask;
	array->map.bypass_spec_v1 = bypass_spec_v1;
	bpf_map_init_from_attr(&array->map, attr);
	array->elem_size = elem_size;
	return &array->map;
}

static void array_map_free(struct bpf_map *map) { bpf_map_area_free(to_array(map)); }

static void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely(index >= map->max_entries))
		return nullptr;
	// For 5 entries, a mispredicted index 9 becomes 9 & 7 = 1. The mask alone does not bound to
	// max_entries; it relies on the slots rounded up at allocation.
	return array->value + (u64)array->elem_size * (index & array->index_mask);
}

static long array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (unlikely((map_flags & ~(u64)BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= map->max_entries))
		return -E2BIG;
	// Every element exists from creation, so an insert-only update cannot succeed. The range test
	// comes first: a bad index gives -E2BIG even with this flag.
	if (unlikely(map_flags & BPF_NOEXIST))
		return -EEXIST;
	if (unlikely(map_flags & BPF_F_LOCK))
		return -EINVAL;
	memcpy(array->value + (u64)array->elem_size * (index & array->index_mask), value, map->value_size);
	return 0;
}

static long array_map_delete_elem(struct bpf_map *map, void *key) { return -EINVAL; }

static int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	// A null key becomes U32_MAX, which no max_entries exceeds, so it restarts at 0 like any
	// out-of-range key. With 5 entries, 9 leads to 0 and 4 ends the walk.
	u32 index = key ? *(u32 *)key : U32_MAX;
	u32 *next = (u32 *)next_key;

	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

static int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)to_array(map)->value;
	return 0;
}

// Inverse of array_map_direct_value_addr: turns an address inside the single value back into its
// offset.
static int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off)
{
	u64 base = (unsigned long)to_array(map)->value;

	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (imm < base || imm >= base + to_array(map)->elem_size)
		return -ENOENT;
	*off = (u32)(imm - base);
	return 0;
}

static u64 array_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_array *array = to_array(map);
	// Must match the slot count chosen in array_map_alloc: 5 entries of 12 bytes count as 8 * 16 =
	// 128 bytes, or 80 with the bypass.
	u64 slots = map->bypass_spec_v1 ? map->max_entries : (u64)array->index_mask + 1;

	return sizeof(*array) + slots * array->elem_size;
}

extern "C" __weak const struct bpf_map_ops array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_check_btf = map_check_no_btf,
	.map_direct_value_addr = array_map_direct_value_addr,
	.map_direct_value_meta = array_map_direct_value_meta,
	.map_mem_usage = array_map_mem_usage,
};
