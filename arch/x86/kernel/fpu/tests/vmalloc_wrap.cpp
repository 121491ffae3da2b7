// The host maps no vmalloc addresses, so the FPU test program links its
// vmalloc calls (-Wl,--wrap) to page-aligned heap memory: enlarged and
// guest state buffers become usable, their release is seen by the leak
// checker, and a test can make the next allocation fail.
#include <cstdlib>
#include <cstring>

#include "vmalloc_wrap.h"

int vmalloc_wrap_fail_next;
int vmalloc_wrap_live;

extern "C" {

static void *wrap_alloc(unsigned long size, bool zero)
{
	size_t rounded = (size + 4095) & ~4095ul;
	void *p;

	if (vmalloc_wrap_fail_next) {
		vmalloc_wrap_fail_next--;
		return nullptr;
	}
	p = aligned_alloc(4096, rounded ? rounded : 4096);
	if (p && zero)
		memset(p, 0, rounded);
	if (p)
		vmalloc_wrap_live++;
	return p;
}

void *__wrap_vmalloc_noprof(unsigned long size) { return wrap_alloc(size, false); }
void *__wrap_vzalloc_noprof(unsigned long size) { return wrap_alloc(size, true); }

void __wrap_vfree(const void *addr)
{
	if (addr)
		vmalloc_wrap_live--;
	free((void *)addr);
}

} // extern "C"
