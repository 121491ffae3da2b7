/* What the slab allocator does differently in host programs: the address
 * checker's view of free objects, simulated processors, and the time a
 * test runs a simulated machine instead of the program's own memory. */
#pragma once

#include <korvu/types.h>

struct folio;
struct kmem_cache;
struct kmem_cache_cpu;
struct slab;

#if defined(__KORVU_HOST__) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
/* Reads and writes the allocator's own words inside poisoned objects. */
#define SLAB_NO_SANITIZE __attribute__((no_sanitize_address)) noinline
#define slab_poison(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define slab_unpoison(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SLAB_NO_SANITIZE
#define slab_poison(p, n) ((void)(p), (void)(n))
#define slab_unpoison(p, n) ((void)(p), (void)(n))
#endif

#ifdef __KORVU_HOST__
/*
 * While a test runs a simulated machine, the program's own page allocator
 * is gone: new objects come from the C library, objects of the program's
 * slabs may still be freed but no slab goes back to the page allocator,
 * and the program's slab pages survive the reboot of its memory.
 */
extern "C" bool slab_host_suspended;
/* Bounds of the program's own memory. */
extern "C" unsigned long slab_host_mem_start, slab_host_mem_end;

static inline bool slab_host_keep_slabs(void) { return slab_host_suspended; }
/* Whether x came from the C library rather than from a slab or page. */
static inline bool slab_host_owns(const void *x)
{
	return (unsigned long)x - slab_host_mem_start >= slab_host_mem_end - slab_host_mem_start;
}
void *slab_host_suspended_alloc(struct kmem_cache *s, gfp_t flags, size_t size);
void slab_host_suspended_free(void *x);
size_t slab_host_suspended_size(const void *x);
struct kmem_cache_cpu *slab_host_alloc_cpu_slabs(void);
void slab_host_free_cpu_slabs(struct kmem_cache_cpu *c);
/* Counts a slab kept across a reboot in the fresh memory statistics. */
void slab_host_account(struct slab *slab);
#else
static inline bool slab_host_keep_slabs(void) { return false; }
static inline bool slab_host_owns(const void *x) { return false; }
static inline void slab_host_suspended_free(void *x) {}
static inline size_t slab_host_suspended_size(const void *x) { return 0; }
#endif
