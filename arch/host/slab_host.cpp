// The slab allocator's host stand-ins: per-processor state for simulated
// processors, and objects from the C library while a test runs a
// simulated machine (see <arch/slab.h>).
#include <cstdlib>
#include <cstring>
#include <host/leak_checks.h>

#include <korvu/kernel.h>

/* Declared here, not through <malloc.h>: that brings the C library's
 * <stdio.h>, whose sscanf clang will not let share a unit with the
 * kernel's. */
extern "C" size_t malloc_usable_size(void *ptr) noexcept;

#include "../../mm/internal.h"
#include "../../mm/slab.h"

extern "C" {
/* Until the program's memory is up, objects come from the C library. */
bool slab_host_suspended = true;
unsigned long slab_host_mem_start, slab_host_mem_end;
struct page *slab_host_memmap;
}

void *slab_host_suspended_alloc(struct kmem_cache *s, gfp_t flags, size_t size)
{
	size_t align = s ? s->align : 8;
	size_t bytes = s ? s->object_size : size;
	void *p;

	if (!bytes)
		bytes = 1;
	if (align <= alignof(max_align_t))
		p = malloc(bytes);
	else
		p = aligned_alloc(align, ALIGN(bytes, align));
	if (!p)
		return nullptr;
	if (s && s->ctor)
		s->ctor(p);
	else if ((flags & __GFP_ZERO) || static_branch_likely(&init_on_alloc))
		memset(p, 0, bytes);
	return p;
}

void slab_host_suspended_free(void *x) { free(x); }

size_t slab_host_suspended_size(const void *x) { return malloc_usable_size((void *)x); }

struct kmem_cache_cpu *slab_host_alloc_cpu_slabs(void)
{
	void *p = aligned_alloc(64, ALIGN(SLAB_HOST_CPUS * sizeof(struct kmem_cache_cpu), 64));

#ifdef HOST_LEAK_CHECKS
	/* Only the cache record, in memory the leak checker does not scan,
	 * points to it. */
	if (p)
		__lsan_ignore_object(p);
#endif
	return (struct kmem_cache_cpu *)p;
}

void slab_host_free_cpu_slabs(struct kmem_cache_cpu *c) { free(c); }
