/* The virtually contiguous memory behind program records and large map
 * areas: vmalloc, with the protection of the kernel's own mapping changed
 * for records that must not be written once they may run. */
#include <arch/set_memory.h>
#include <korvu/vmalloc.h>

#include "core_internal.h"

extern "C" {

void *bpf_vm_alloc(unsigned long size, gfp_t gfp, int node, bool mmapable)
{
	const void *caller = __builtin_return_address(0);

	if (mmapable)
		return __vmalloc_node_range(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, gfp | __GFP_ZERO, PAGE_KERNEL,
					    VM_USER, node, caller);
	return __vmalloc_node(size, 1, gfp | __GFP_ZERO, node, caller);
}

void bpf_vm_free(const void *addr) { vfree(addr); }

int bpf_vm_set_ro(void *addr, unsigned int pages) { return set_memory_ro((unsigned long)addr, (int)pages); }

int bpf_vm_set_rw(void *addr, unsigned int pages) { return set_memory_rw((unsigned long)addr, (int)pages); }

} // extern "C"
