/* The slab allocator's view of the host program, in place of the
 * machine's (arch/x86): simulated processors, each with its own copy of
 * a cache's per-CPU state in a plain array; the address checker's view of
 * free objects; and the time a test runs a simulated machine instead of
 * the program's own memory (arch/host/slab_host.cpp). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/smp.h>
#include <korvu/types.h>

struct folio;
struct kmem_cache;
struct page;
struct slab;

#ifdef __SANITIZE_ADDRESS__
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

/* Simulated processors, each with its own per-CPU slab state. The running
 * one is smp_processor_id() modulo this count. */
#define SLAB_HOST_CPUS 8

/*
 * While a test runs a simulated machine, the program's own page allocator
 * is gone: new objects come from the C library, objects of the program's
 * slabs may still be freed but no slab goes back to the page allocator,
 * and the program's slab pages survive the reboot of its memory.
 */
extern "C" {
extern bool slab_host_suspended;
/* Bounds of the program's own memory, and its page records. */
extern unsigned long slab_host_mem_start, slab_host_mem_end;
extern struct page *slab_host_memmap;
}
void *slab_host_suspended_alloc(struct kmem_cache *s, gfp_t flags, size_t size);
void slab_host_suspended_free(void *x);
size_t slab_host_suspended_size(const void *x);
struct kmem_cache_cpu *slab_host_alloc_cpu_slabs(void);
void slab_host_free_cpu_slabs(struct kmem_cache_cpu *c);

static inline bool slab_suspended(void) { return slab_host_suspended; }
/* Whether x came from the C library rather than from a slab or page. */
static inline bool slab_foreign(const void *x)
{
	return (unsigned long)x - slab_host_mem_start >= slab_host_mem_end - slab_host_mem_start;
}
static inline void *slab_foreign_alloc(struct kmem_cache *s, gfp_t flags, size_t size)
{
	return slab_host_suspended_alloc(s, flags, size);
}
static inline void slab_foreign_free(void *x) { slab_host_suspended_free(x); }
static inline size_t slab_foreign_size(const void *x) { return slab_host_suspended_size(x); }
/* Every address of the program is mapped. */
static inline bool slab_addr_valid(const void *x) { return true; }
/* The program's own memory has its page records at hand even while a test
 * runs a simulated machine. */
static inline struct folio *slab_virt_to_folio(const void *x)
{
	if (slab_foreign(x))
		return nullptr;
	return page_folio(&slab_host_memmap[((unsigned long)x - slab_host_mem_start) >> PAGE_SHIFT]);
}

/* Every simulated processor has state and counts in the sizing. */
static inline unsigned int slab_nr_cpus(void) { return SLAB_HOST_CPUS; }
static inline bool slab_cpu_possible(unsigned int cpu) { return true; }
static inline unsigned int slab_present_cpus(void) { return SLAB_HOST_CPUS; }
/* A work item runs on the queuing thread, not on the processor it names:
 * the simulated processors are flushed from the caller. */
constexpr bool slab_flush_on_each_cpu = false;

static inline struct kmem_cache_cpu *slab_alloc_cpu_state(void) { return slab_host_alloc_cpu_slabs(); }
static inline void slab_free_cpu_state(struct kmem_cache_cpu *c) { slab_host_free_cpu_slabs(c); }
static inline struct kmem_cache_cpu *slab_cpu_state(struct kmem_cache_cpu *c, unsigned int cpu)
{
	return &c[cpu % SLAB_HOST_CPUS];
}
static __always_inline struct kmem_cache_cpu *slab_this_cpu_state(struct kmem_cache_cpu *c)
{
	return &c[raw_smp_processor_id() % SLAB_HOST_CPUS];
}

/* The 16-byte compare-and-exchange: host programs run on the processor
 * itself, so the instruction alone. */
#define SLAB_CMPXCHG16B(prefix) prefix "cmpxchg16b "

/* The exchange of (freelist, tid) on the copy c the caller read: host
 * programs run the allocator on one thread, so a compare and a store. */
static __always_inline bool slab_cpu_exchange(struct kmem_cache_cpu *base, struct kmem_cache_cpu *c, void *old_fl,
					      unsigned long old_tid, void *new_fl, unsigned long new_tid)
{
	(void)base;
	if (c->freelist != old_fl || c->tid != old_tid)
		return false;
	c->freelist = (void **)new_fl;
	c->tid = new_tid;
	return true;
}
