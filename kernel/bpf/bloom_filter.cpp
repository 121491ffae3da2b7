// Bloom filter maps: a value pushed sets k bits of a power-of-two bit
// array, chosen by k seeded hashes of it; a peek finds them all set (the
// value may have been pushed) or one clear (it certainly was not).
// Nothing is removed; bits are set atomically and read without a lock.
#include <korvu/bitops.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/numa.h>
#include <korvu/random.h>
#include <korvu/string.h>

#define BLOOM_CREATE_FLAG_MASK \
	(BPF_F_NUMA_NODE | BPF_F_ZERO_SEED | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)

/* The number of hash functions lives in map_extra's low four bits. */
#define BLOOM_FILTER_HASHES_MASK 0xf
#define BLOOM_FILTER_DEFAULT_HASHES 5

#define KMALLOC_MAX_VALUE (4u << 20)

struct bpf_bloom_filter {
	struct bpf_map map;
	u32 bitset_mask;
	u32 hash_seed;
	u32 nr_hash_funcs;
	unsigned long bitset[];
};

static struct bpf_bloom_filter *to_bloom(const struct bpf_map *map)
{
	return container_of(map, struct bpf_bloom_filter, map);
}

static u32 hash(const struct bpf_bloom_filter *bloom, const void *value, u32 value_size, u32 index)
{
	u32 h;

	if (likely(value_size % 4 == 0))
		h = jhash2((const u32 *)value, value_size / 4, bloom->hash_seed + index);
	else
		h = jhash(value, value_size, bloom->hash_seed + index);
	return h & bloom->bitset_mask;
}

static long bloom_map_peek_elem(struct bpf_map *map, void *value)
{
	struct bpf_bloom_filter *bloom = to_bloom(map);

	for (u32 i = 0; i < bloom->nr_hash_funcs; i++) {
		u32 h = hash(bloom, value, map->value_size, i);

		if (!test_bit(h, bloom->bitset))
			return -ENOENT;
	}
	return 0;
}

static long bloom_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct bpf_bloom_filter *bloom = to_bloom(map);

	if (flags != BPF_ANY)
		return -EINVAL;
	for (u32 i = 0; i < bloom->nr_hash_funcs; i++)
		set_bit(hash(bloom, value, map->value_size, i), bloom->bitset);
	return 0;
}

static long bloom_map_pop_elem(struct bpf_map *map, void *value) { return -EOPNOTSUPP; }

static long bloom_map_delete_elem(struct bpf_map *map, void *value) { return -EOPNOTSUPP; }

static int bloom_map_get_next_key(struct bpf_map *map, void *key, void *next_key) { return -EOPNOTSUPP; }

/* Values are tested and added through peek and push alone. */
static void *bloom_map_lookup_elem(struct bpf_map *map, void *key) { return ERR_PTR(-EINVAL); }

static long bloom_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) { return -EINVAL; }

static int bloom_map_alloc_check(union bpf_attr *attr)
{
	if (attr->value_size > KMALLOC_MAX_VALUE)
		return -E2BIG;
	return 0;
}

/* The bits for max_entries values at k hashes: about 1.4 bits a hash per
 * value, at least 64, a power of two; 2^32 when that would pass 2^31. */
static u64 bloom_bitset_bits(u32 max_entries, u32 nr_hash_funcs)
{
	u32 nr_bits;

	if (__builtin_mul_overflow(max_entries, nr_hash_funcs, &nr_bits) ||
	    __builtin_mul_overflow(nr_bits / 5, 7u, &nr_bits) || nr_bits > (1UL << 31))
		return 1ULL << 32;
	if (nr_bits <= BITS_PER_LONG)
		return BITS_PER_LONG;
	return 1ULL << fls_long(nr_bits - 1);
}

static struct bpf_map *bloom_map_alloc(union bpf_attr *attr)
{
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	struct bpf_bloom_filter *bloom;
	u32 nr_hash_funcs;
	u64 nr_bits;

	if (attr->key_size != 0 || attr->value_size == 0 || attr->max_entries == 0 ||
	    (attr->map_flags & ~BLOOM_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)) ||
	    (attr->map_extra & ~(u64)BLOOM_FILTER_HASHES_MASK))
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	nr_hash_funcs = (u32)attr->map_extra;
	if (nr_hash_funcs == 0)
		nr_hash_funcs = BLOOM_FILTER_DEFAULT_HASHES;
	nr_bits = bloom_bitset_bits(attr->max_entries, nr_hash_funcs);

	bloom = (struct bpf_bloom_filter *)bpf_map_area_alloc(
		sizeof(*bloom) + BITS_TO_LONGS(nr_bits) * sizeof(unsigned long), numa_node);
	if (!bloom)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	memset(bloom, 0, sizeof(*bloom) + BITS_TO_LONGS(nr_bits) * sizeof(unsigned long));
	bpf_map_init_from_attr(&bloom->map, attr);
	bloom->nr_hash_funcs = nr_hash_funcs;
	bloom->bitset_mask = (u32)(nr_bits - 1);
	if (!(attr->map_flags & BPF_F_ZERO_SEED))
		bloom->hash_seed = get_random_u32();
	return &bloom->map;
}

static void bloom_map_free(struct bpf_map *map) { bpf_map_area_free(to_bloom(map)); }

static u64 bloom_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_bloom_filter *bloom = to_bloom(map);

	return sizeof(*bloom) + BITS_TO_LONGS((u64)bloom->bitset_mask + 1) * sizeof(unsigned long);
}

/* A keyless map has no key type. */
static int bloom_map_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
			       const void *value_type)
{
	return btf_type_is_void((const struct btf_type *)key_type) ? 0 : -EINVAL;
}

extern "C" const struct bpf_map_ops bloom_filter_map_ops = {
	.map_alloc_check = bloom_map_alloc_check,
	.map_alloc = bloom_map_alloc,
	.map_free = bloom_map_free,
	.map_get_next_key = bloom_map_get_next_key,
	.map_lookup_elem = bloom_map_lookup_elem,
	.map_update_elem = bloom_map_update_elem,
	.map_delete_elem = bloom_map_delete_elem,
	.map_push_elem = bloom_map_push_elem,
	.map_pop_elem = bloom_map_pop_elem,
	.map_peek_elem = bloom_map_peek_elem,
	.map_check_btf = bloom_map_check_btf,
	.map_mem_usage = bloom_map_mem_usage,
};
