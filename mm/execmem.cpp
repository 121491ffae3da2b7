// Executable memory areas: each type of caller allocates from its range,
// described once at boot by the architecture, with the range's
// protection; memory comes back to default permissions when freed.
#include <korvu/bug.h>
#include <korvu/execmem.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/numa.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/vmalloc.h>

extern "C" {

// Hands out memory from a table of address ranges indexed by type. Boot fills the table and
// publishes it through this pointer as its last step; allocation takes no lock here and returns
// null while the pointer is unset.
static struct execmem_info *execmem_info;
static struct execmem_info default_execmem_info;

void __init execmem_init(void)
{
	struct execmem_info *info = execmem_arch_setup();
	struct execmem_range *def;

	if (!info) {
		info = &default_execmem_info;
		def = &info->ranges[EXECMEM_DEFAULT];
		def->start = VMALLOC_START;
		def->end = VMALLOC_END;
		def->pgprot = __pgprot((__PAGE_KERNEL & ~_PAGE_NX) | sme_me_mask);
		def->pgprot = __pgprot(pgprot_val(def->pgprot) & __default_kernel_pte_mask);
		def->alignment = 1;
	}
	def = &info->ranges[EXECMEM_DEFAULT];
	// Only the default range is checked, since the gaps below are filled from it. Returning here
	// leaves the pointer null, so every later allocation fails.
	if (!def->alignment || !def->start || !def->end || !pgprot_val(def->pgprot)) {
		pr_crit("Invalid parameters for execmem allocator, module loading will fail");
		return;
	}
	for (int i = EXECMEM_DEFAULT + 1; i < EXECMEM_TYPE_MAX; i++) {
		struct execmem_range *r = &info->ranges[i];

		// A zero start marks a range left undescribed; any other range keeps all its own fields.
		if (r->start)
			continue;
		r->alignment = def->alignment;
		r->flags = def->flags;
		r->start = def->start;
		r->end = def->end;
		r->fallback_start = def->fallback_start;
		r->fallback_end = def->fallback_end;
		r->pgprot = i == EXECMEM_MODULE_DATA ? PAGE_KERNEL : def->pgprot;
	}
	execmem_info = info;
}

void *execmem_alloc(enum execmem_type type, size_t size)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	struct execmem_range *range;
	// The first range may fail and the fallback still succeed, so the attempts stay quiet and the
	// rate-limited message below reports the final failure.
	gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
	void *p;

	if (!execmem_info)
		return nullptr;
	range = &execmem_info->ranges[type];
	p = __vmalloc_node_range(size, range->alignment, range->start, range->end, gfp, range->pgprot,
				 VM_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
	// A zero fallback start means there is no second range to try.
	if (!p && range->fallback_start)
		p = __vmalloc_node_range(size, range->alignment, range->fallback_start, range->fallback_end, gfp,
					 range->pgprot, VM_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
	if (!p && __ratelimit(&rs))
		pr_warn("execmem: unable to allocate memory\n");
	return p;
}

void execmem_free(void *ptr)
{
	// This only warns; the free still goes ahead.
	WARN_ON(in_interrupt());
	vfree(ptr);
}

} // extern "C"
