/* Object caches and general-purpose allocation. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/numa.h>
#include <korvu/types.h>

/* Gives kernel code its memory in two forms: caches that hand out objects of one fixed size, and
   the kmalloc family, which takes a byte count. A cache is created first, with SLAB_* flags and
   perhaps a constructor; its objects are then allocated from and freed to that cache. The short
   names near the end are macros over the _noprof functions, filling in a default node, bucket set
   or __GFP_ZERO. The array helpers check their multiplication before joining the same path. */
typedef unsigned int slab_flags_t;

/* Bit positions, not masks: the SLAB_* macros below turn each one into a mask. Numbering starts at
   0, so _SLAB_FLAGS_LAST_BIT equals the number of flags, 20 here. A new flag belongs above it, and
   the total must stay within the 32 bits of slab_flags_t. */
enum _slab_flag_bits {
	_SLAB_CONSISTENCY_CHECKS,
	_SLAB_RED_ZONE,
	_SLAB_POISON,
	_SLAB_KMALLOC,
	_SLAB_HWCACHE_ALIGN,
	_SLAB_CACHE_DMA,
	_SLAB_CACHE_DMA32,
	_SLAB_STORE_USER,
	_SLAB_PANIC,
	_SLAB_TYPESAFE_BY_RCU,
	_SLAB_TRACE,
	_SLAB_NOLEAKTRACE,
	_SLAB_NO_MERGE,
	_SLAB_ACCOUNT,
	_SLAB_NO_USER_FLAGS,
	_SLAB_SKIP_ZEZORE,
	_SLAB_RECLAIM_ACCOUNT,
	_SLAB_OBJECT_POISON,
	_SLAB_CMPXCHG_DOUBLE,
	_SLAB_NO_OBJ_EXT,
	_SLAB_FLAGS_LAST_BIT
};

/* Shifts an unsigned 1, so even bit 31 would be well defined. For example, _SLAB_POISON is
   position 2, which makes SLAB_POISON 1U << 2 = 0x4. */
#define __SLAB_FLAG_BIT(nr) ((slab_flags_t)(1U << (nr)))

#define SLAB_CONSISTENCY_CHECKS __SLAB_FLAG_BIT(_SLAB_CONSISTENCY_CHECKS)
#define SLAB_RED_ZONE __SLAB_FLAG_BIT(_SLAB_RED_ZONE)
#define SLAB_POISON __SLAB_FLAG_BIT(_SLAB_POISON)
#define SLAB_KMALLOC __SLAB_FLAG_BIT(_SLAB_KMALLOC)
#define SLAB_HWCACHE_ALIGN __SLAB_FLAG_BIT(_SLAB_HWCACHE_ALIGN)
#define SLAB_CACHE_DMA __SLAB_FLAG_BIT(_SLAB_CACHE_DMA)
#define SLAB_CACHE_DMA32 __SLAB_FLAG_BIT(_SLAB_CACHE_DMA32)
#define SLAB_STORE_USER __SLAB_FLAG_BIT(_SLAB_STORE_USER)
#define SLAB_PANIC __SLAB_FLAG_BIT(_SLAB_PANIC)
#define SLAB_TYPESAFE_BY_RCU __SLAB_FLAG_BIT(_SLAB_TYPESAFE_BY_RCU)
#define SLAB_TRACE __SLAB_FLAG_BIT(_SLAB_TRACE)
#define SLAB_NOLEAKTRACE __SLAB_FLAG_BIT(_SLAB_NOLEAKTRACE)
#define SLAB_NO_MERGE __SLAB_FLAG_BIT(_SLAB_NO_MERGE)
#define SLAB_ACCOUNT __SLAB_FLAG_BIT(_SLAB_ACCOUNT)
#define SLAB_NO_USER_FLAGS __SLAB_FLAG_BIT(_SLAB_NO_USER_FLAGS)
#define SLAB_SKIP_ZEZORE __SLAB_FLAG_BIT(_SLAB_SKIP_ZEZORE)
#define SLAB_RECLAIM_ACCOUNT __SLAB_FLAG_BIT(_SLAB_RECLAIM_ACCOUNT)
#define SLAB_OBJECT_POISON __SLAB_FLAG_BIT(_SLAB_OBJECT_POISON)
#define SLAB_CMPXCHG_DOUBLE __SLAB_FLAG_BIT(_SLAB_CMPXCHG_DOUBLE)
#define SLAB_NO_OBJ_EXT __SLAB_FLAG_BIT(_SLAB_NO_OBJ_EXT)

/* The kmalloc of 0 bytes: never dereferenced, accepted by kfree. */
#define ZERO_SIZE_PTR ((void *)16)
/* One unsigned comparison covers both NULL (0) and ZERO_SIZE_PTR (16), and evaluates x just once.
   A plain null test would let the zero-size marker through to code that dereferences it. */
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

/* The largest size class, and the largest request at all (4 KiB pages
 * times 2^10). */
#define KMALLOC_SHIFT_HIGH 13
/* 1 << 13 is 8192 bytes, so a request of 8193 bytes already has no size class to fit in. */
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_SHIFT_MAX 22
/* 1 << 22 is 4 MiB, the same figure as 4096 * 1024. */
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_MAX)
#define KMALLOC_MIN_SIZE 8

/* Selects the row of kmalloc_caches. NR_KMALLOC_TYPES sizes that array, so it has to stay last. */
enum kmalloc_cache_type {
	KMALLOC_NORMAL,
	KMALLOC_RECLAIM,
	KMALLOC_DMA,
	KMALLOC_CGROUP,
	KMALLOC_NO_OBJ_EXT,
	NR_KMALLOC_TYPES
};

/* Both ends are 0, the value of KMALLOC_NORMAL, so the range adds no rows to the cache table. */
#define KMALLOC_RANDOM_START 0
#define KMALLOC_RANDOM_END 0

struct kmem_cache;
struct list_lru;

/* A private ladder of kmalloc caches, indexed like kmalloc_caches. */
typedef struct kmem_cache *kmem_buckets[KMALLOC_SHIFT_HIGH + 1];

/* The arguments of a cache creation; the callee may rewrite align,
 * useroffset and usersize. */
struct kmem_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	/* Tells whether freeptr_offset was set at all; 0 is itself a possible offset, so the number
	   alone cannot say. */
	bool use_freeptr_offset;
	void (*ctor)(void *);
};

extern "C" {
/* First index is the kmalloc_cache_type, second the size-class index from 0 to KMALLOC_SHIFT_HIGH
   inclusive, hence the + 1: 14 entries in each row. */
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
extern const u8 kmalloc_size_index[24];

/* Because args may come back altered, fill it in afresh before using it for another cache. */
struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags);
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
void dump_unreclaimable_slab(void);
unsigned int kmem_cache_size(struct kmem_cache *s);
int slab_unmergeable(struct kmem_cache *s);

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node);
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags);
void kmem_cache_free(struct kmem_cache *s, void *objp);
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);

/* Failure injection: when set, every object allocation (s its cache) and
 * large kmalloc allocation (s NULL) asks it first and fails when it
 * answers true, so that tests reach the out-of-memory paths. NULL at
 * boot. */
extern bool (*failslab_hook)(struct kmem_cache *s, size_t size, gfp_t flags);

void *__kmalloc_noprof(size_t size, gfp_t flags);
/* b points to a whole array of cache pointers, so an entry is reached as (*b)[i]. The plain
   kmalloc_node and kzalloc_node macros pass nullptr for it. */
void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node);
void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node,
					 unsigned long caller);
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size);
void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t flags, int node, size_t size);
void *__kmalloc_large_noprof(size_t size, gfp_t flags);
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
void kfree(const void *objp);
size_t ksize(const void *objp);
/* Zeroes the object's whole allocation, then frees it: for anything that
 * held a key or a secret. NULL is ignored. */
void kfree_sensitive(const void *objp);
size_t kmalloc_size_roundup(size_t size);
gfp_t kmalloc_fix_flags(gfp_t flags);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
bool kmem_cache_charge(void *objp, gfp_t gfpflags);
/* Prints a one-line description of the slab object holding an address;
 * false, printing nothing, for an address outside slab pages. */
bool kmem_dump_obj(void *object);
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *));

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node);
void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags);
void kvfree(const void *addr);
void kvfree_sensitive(const void *addr, size_t len);

/* Start-up of the object allocator (from mm_core_init, and late once work
 * queues run), and whether it has taken over from the boot-time
 * allocator. */
void kmem_cache_init(void);
void kmem_cache_init_late(void);
bool slab_is_available(void);
}

#define kmem_cache_alloc(s, flags) kmem_cache_alloc_noprof(s, flags)
#define kmem_cache_alloc_node(s, flags, node) kmem_cache_alloc_node_noprof(s, flags, node)
#define kmem_cache_zalloc(s, flags) kmem_cache_alloc_noprof(s, (flags) | __GFP_ZERO)
#define kmem_cache_alloc_lru(s, lru, flags) kmem_cache_alloc_lru_noprof(s, lru, flags)
#define kmem_cache_alloc_bulk(s, flags, size, p) kmem_cache_alloc_bulk_noprof(s, flags, size, p)
#define kmalloc(size, flags) __kmalloc_noprof(size, flags)
#define kzalloc(size, flags) __kmalloc_noprof(size, (flags) | __GFP_ZERO)
#define kmalloc_node(size, flags, node) __kmalloc_node_noprof(size, nullptr, flags, node)
#define kzalloc_node(size, flags, node) __kmalloc_node_noprof(size, nullptr, (flags) | __GFP_ZERO, node)
/* Has to be a macro: __builtin_return_address(0) is then evaluated in the function using it, and
   yields the place that function was called from. Inside a real wrapper function it would name the
   wrapper's own call site instead. */
#define kmalloc_track_caller(size, flags) \
	__kmalloc_node_track_caller_noprof(size, nullptr, flags, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0))
/* Takes the buckets first and the size second, the reverse of the function it calls. */
#define kmem_buckets_alloc(b, size, flags) __kmalloc_node_noprof(size, b, flags, NUMA_NO_NODE)
#define krealloc(p, size, flags) krealloc_noprof(p, size, flags)
#define kvmalloc_node_noprof(size, flags, node) __kvmalloc_node_noprof(size, nullptr, flags, node)
#define kvmalloc_node(size, flags, node) __kvmalloc_node_noprof(size, nullptr, flags, node)
#define kvmalloc(size, flags) __kvmalloc_node_noprof(size, nullptr, flags, NUMA_NO_NODE)
#define kvzalloc(size, flags) __kvmalloc_node_noprof(size, nullptr, (flags) | __GFP_ZERO, NUMA_NO_NODE)
#define kvrealloc(p, size, flags) kvrealloc_noprof(p, size, flags)

/* A product that does not fit in size_t gives nullptr, the same answer as running out of memory,
   so callers need one check. A zero n or size is no overflow: it goes on as a 0-byte request. */
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	/* Without this check, with a 64-bit size_t, n = 2^61 + 1 and size = 8 would wrap to 8 bytes,
	   and the caller would write far past the buffer. */
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}

/* Goes through kmalloc_array to keep its overflow check, adding only the zeroing flag. */
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

/* Same overflow rule as kmalloc_array, but the result may not be slab memory, so release it with
   kvfree rather than kfree. */
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}

static inline void *kvcalloc(size_t n, size_t size, gfp_t flags)
{
	return kvmalloc_array(n, size, flags | __GFP_ZERO);
}

/* Takes a bare struct tag, since the macro adds the struct keyword itself; a typedef name will not
   do. The tag also becomes the cache's name: KMEM_CACHE(foo, 0) creates "foo" with the size and
   alignment of struct foo and no constructor. */
#define KMEM_CACHE(__struct, __flags) \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), nullptr)
