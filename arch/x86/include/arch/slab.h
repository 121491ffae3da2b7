/* The slab allocator's view of the machine: each processor's state in the
 * per-CPU area, reached through the per-CPU segment, and the objects and
 * pages all in the direct mapping. mm/slab.h includes this after its
 * records; the host build has its own (arch/host). */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/gfp_types.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>

/* No checker watches free objects: nothing to poison. */
#define SLAB_NO_SANITIZE
#define slab_poison(p, n) ((void)(p), (void)(n))
#define slab_unpoison(p, n) ((void)(p), (void)(n))

/* Every object comes from a slab or a page of the allocator. */
static inline bool slab_suspended(void) { return false; }
static inline bool slab_foreign(const void *x) { return false; }
static inline void *slab_foreign_alloc(struct kmem_cache *s, gfp_t flags, size_t size) { return nullptr; }
static inline void slab_foreign_free(void *x) {}
static inline size_t slab_foreign_size(const void *x) { return 0; }
static inline bool slab_addr_valid(const void *x) { return virt_addr_valid(x); }
static inline struct folio *slab_virt_to_folio(const void *x) { return virt_to_folio(x); }

/* The processors with per-CPU state, and how many the sizing counts. */
static inline unsigned int slab_nr_cpus(void) { return nr_cpu_ids; }
static inline bool slab_cpu_possible(unsigned int cpu) { return cpumask_test_cpu((int)cpu, cpu_possible_mask); }
static inline unsigned int slab_present_cpus(void)
{
	unsigned int n = cpumask_weight(cpu_present_mask);

	return n < 2 ? nr_cpu_ids : n;
}
/* A work item queued on a processor runs there: a flush asks each one. */
constexpr bool slab_flush_on_each_cpu = true;

static inline struct kmem_cache_cpu *slab_alloc_cpu_state(void)
{
	return (struct kmem_cache_cpu *)__alloc_percpu_gfp(sizeof(struct kmem_cache_cpu), 16, GFP_KERNEL);
}
static inline void slab_free_cpu_state(struct kmem_cache_cpu *c) { free_percpu(c); }
static inline struct kmem_cache_cpu *slab_cpu_state(struct kmem_cache_cpu *c, unsigned int cpu)
{
	return per_cpu_ptr(c, cpu);
}
static __always_inline struct kmem_cache_cpu *slab_this_cpu_state(struct kmem_cache_cpu *c)
{
	return raw_cpu_ptr(c);
}

/*
 * The 16-byte compare-and-exchange, as the slab code issues it. QEMU's TCG
 * (7.2) works out the flags CMPXCHG16B leaves alone from the flags record
 * that was current when its translation block began, not from the
 * instruction just before it. After an IRET or POPF that record reads the
 * last flag source raw, here the object pointer of the fast path; once
 * QEMU folds those bits into its flags register (VM among them, whenever
 * the processor's thread leaves its execution loop: more often on a loaded
 * host), the next interrupt faults as if from virtual-8086 mode and the
 * fault itself becomes a double fault. A jump ends the block, so the
 * instruction starts one with the record current; on a processor the jump
 * costs nothing.
 */
#define SLAB_CMPXCHG16B(prefix) "jmp 1f\n1:\t" prefix "cmpxchg16b "

/*
 * The exchange of (freelist, tid) on the running processor's own copy. The
 * instruction addresses the copy through the per-CPU segment (base is the
 * per-CPU address, the same on every processor), so a task moved to
 * another processor since it read its copy works on that processor's,
 * whose tid (its processor number modulo the step) cannot match: the
 * exchange fails and the caller starts again. Only the owning processor
 * writes its copy while it is online, so no lock prefix is needed; one
 * instruction is atomic against interrupts on it.
 */
static __always_inline bool slab_cpu_exchange(struct kmem_cache_cpu *base, struct kmem_cache_cpu *c, void *old_fl,
					      unsigned long old_tid, void *new_fl, unsigned long new_tid)
{
	bool ok;
	unsigned long lo = (unsigned long)old_fl, hi = old_tid;
	auto *pcp = &base->freelist_tid.full;

	(void)c;
	asm volatile(SLAB_CMPXCHG16B("") "%%gs:%[mem]"
		     : [mem] "+m"(*pcp), "=@ccz"(ok), "+a"(lo), "+d"(hi)
		     : "b"((unsigned long)new_fl), "c"(new_tid)
		     : "memory");
	return ok;
}
