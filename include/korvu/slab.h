/* Object caches and general-purpose allocation. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_PANIC 0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_ACCOUNT 0x04000000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define KMALLOC_MAX_SIZE (1UL << 22)

struct kmem_cache;
struct list_lru;

extern "C" {
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned int flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags);
void kmem_cache_free(struct kmem_cache *s, void *objp);
unsigned int kmem_cache_size(struct kmem_cache *s);
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags);
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);

#ifdef __KORVU_HOST__
/* Host tests: when set, every object allocation asks it first and fails
 * when it returns true, to reach the out-of-memory paths. */
extern bool (*slab_host_should_fail)(size_t size, gfp_t flags);
#endif

void *__kmalloc_noprof(size_t size, gfp_t flags);
void kfree(const void *objp);
size_t ksize(const void *objp);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
void *kvmalloc_node_noprof(size_t size, gfp_t flags, int node);
void kvfree(const void *addr);

/* Start-up of the object allocator (from mm_core_init), and whether it has
 * taken over from the boot-time allocator. */
void kmem_cache_init(void);
bool slab_is_available(void);
}

#define kmem_cache_alloc(s, flags) kmem_cache_alloc_noprof(s, flags)
#define kmem_cache_zalloc(s, flags) kmem_cache_alloc_noprof(s, (flags) | __GFP_ZERO)
#define kmem_cache_alloc_lru(s, lru, flags) kmem_cache_alloc_lru_noprof(s, lru, flags)
#define kmem_cache_alloc_bulk(s, flags, size, p) kmem_cache_alloc_bulk_noprof(s, flags, size, p)
#define kmalloc(size, flags) __kmalloc_noprof(size, flags)
#define kzalloc(size, flags) __kmalloc_noprof(size, (flags) | __GFP_ZERO)
#define krealloc(p, size, flags) krealloc_noprof(p, size, flags)
#define kvmalloc(size, flags) kvmalloc_node_noprof(size, flags, -1)
#define kvzalloc(size, flags) kvmalloc_node_noprof(size, (flags) | __GFP_ZERO, -1)

static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

#define KMEM_CACHE(__struct, __flags) \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), nullptr)
