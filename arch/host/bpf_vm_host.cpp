// The memory of BPF program records and large map areas in host programs,
// which map no vmalloc addresses: page-aligned pages of the C library's
// heap, whose protection mprotect changes, so that a host test writing
// into a record made read-only faults as the kernel would.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "../../kernel/bpf/core_internal.h"

extern "C" {

void *bpf_vm_alloc(unsigned long size, gfp_t gfp, int node, bool mmapable)
{
	void *p = nullptr;
	unsigned long len = (size + 4095) & ~4095UL;

	(void)gfp;
	(void)node;
	(void)mmapable;
	if (!len || posix_memalign(&p, 4096, len))
		return nullptr;
	memset(p, 0, len);
	return p;
}

void bpf_vm_free(const void *addr) { ::free(const_cast<void *>(addr)); }

int bpf_vm_set_ro(void *addr, unsigned int pages) { return mprotect(addr, pages * 4096UL, PROT_READ) ? -12 : 0; }

int bpf_vm_set_rw(void *addr, unsigned int pages)
{
	return mprotect(addr, pages * 4096UL, PROT_READ | PROT_WRITE) ? -12 : 0;
}

} // extern "C"
