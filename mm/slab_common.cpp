// Object caches and kmalloc.
//
// Until the page and slab allocators exist, objects come from a fixed arena
// in the image: power-of-two size classes from 16 bytes to 4 MiB, each with
// its own free list, carved from the arena on first use. Every object is
// preceded by a 16-byte header that names its class. Memory never returns
// to the arena, only to its class. The host build uses the C library's
// allocator instead, so that the sanitizers see every object exactly.
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#ifdef __KORVU_HOST__
#include <malloc.h>
#endif

struct kmem_cache {
	const char *name;
	unsigned int size;
	unsigned int align;
	unsigned int flags;
	void (*ctor)(void *);
};

#ifdef __KORVU_HOST__

bool (*slab_host_should_fail)(size_t size, gfp_t flags);

static void *raw_alloc(size_t size, size_t align)
{
	if (slab_host_should_fail && slab_host_should_fail(size, 0))
		return nullptr;
	if (align <= alignof(max_align_t))
		return malloc(size);
	return aligned_alloc(align, (size + align - 1) & ~(align - 1));
}

static void raw_free(const void *p) { free((void *)p); }
static size_t raw_size(const void *p) { return malloc_usable_size((void *)p); }

#else

#define ARENA_SIZE (16UL << 20)
#define MIN_SHIFT 4
#define MAX_SHIFT 22
#define HEADER 16

struct free_object {
	struct free_object *next;
};

static char arena[ARENA_SIZE] __aligned(4096);
static size_t arena_used;
static struct free_object *free_lists[MAX_SHIFT + 1];
static DEFINE_SPINLOCK(arena_lock);

static unsigned int size_class(size_t size)
{
	unsigned int shift = MIN_SHIFT;

	while ((1UL << shift) < size)
		shift++;
	return shift;
}

/* Objects of class c start HEADER bytes into a block of 2^c + HEADER bytes,
 * aligned to 2^c for alignment requests up to the page size. */
static void *raw_alloc(size_t size, size_t align)
{
	unsigned int shift;
	char *block;

	if (size + align > (1UL << MAX_SHIFT))
		return nullptr;
	shift = size_class(max(size, align));

	SpinLockIrqSave guard(&arena_lock);
	if (free_lists[shift]) {
		struct free_object *obj = free_lists[shift];

		free_lists[shift] = obj->next;
		return obj;
	}
	size_t obj_align = min(1UL << shift, 4096UL);
	size_t start = ALIGN(arena_used + HEADER, obj_align);

	if (start + (1UL << shift) > ARENA_SIZE)
		return nullptr;
	arena_used = start + (1UL << shift);
	block = &arena[start];
	*(unsigned int *)(block - HEADER) = shift;
	return block;
}

static void raw_free(const void *p)
{
	unsigned int shift = *(const unsigned int *)((const char *)p - HEADER);
	auto *obj = (struct free_object *)p;

	SpinLockIrqSave guard(&arena_lock);
	obj->next = free_lists[shift];
	free_lists[shift] = obj;
}

static size_t raw_size(const void *p)
{
	return 1UL << *(const unsigned int *)((const char *)p - HEADER);
}

#endif

extern "C" {

/* Objects come from the arena from the first instruction, but boot memory
 * belongs to memblock until the memory core starts: from then on memblock
 * requests are served here. */
int slab_state;

void kmem_cache_init(void) { slab_state = 1; }

bool slab_is_available(void) { return slab_state; }

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	void *p;

	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	p = raw_alloc(size, 8);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	raw_free(objp);
}

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return raw_size(objp);
}

void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	size_t old = ksize(p);
	void *n;

	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	if (old >= new_size)
		return (void *)p;
	n = __kmalloc_noprof(new_size, flags & ~__GFP_ZERO);
	if (!n)
		return nullptr;
	if (old)
		memcpy(n, p, old);
	if (flags & __GFP_ZERO)
		memset((char *)n + old, 0, new_size - old);
	kfree(p);
	return n;
}

void *kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	return __kmalloc_noprof(size, flags);
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned int flags, void (*ctor)(void *))
{
	struct kmem_cache *s = (struct kmem_cache *)kzalloc(sizeof(*s), GFP_KERNEL);

	if (!s) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'\n", name);
		return nullptr;
	}
	s->name = name;
	s->size = size;
	s->align = align ? align : 8;
	if (flags & SLAB_HWCACHE_ALIGN)
		s->align = max(s->align, 64U);
	s->flags = flags;
	s->ctor = ctor;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s) { kfree(s); }

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->size; }

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags)
{
	void *p = raw_alloc(s->size, s->align);

	if (!p)
		return nullptr;
	if (flags & __GFP_ZERO)
		memset(p, 0, s->size);
	else if (s->ctor)
		s->ctor(p);
	return p;
}

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
	if (objp)
		raw_free(objp);
}

/* No list_lru exists yet: the object is allocated as usual. */
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags);
}

/* All or nothing: on failure what was taken is given back and 0 returned. */
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc_noprof(s, flags);
		if (!p[i]) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return size;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(s, p[i]);
}

} // extern "C"
