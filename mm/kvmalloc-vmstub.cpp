// Provisional stand-ins for vmalloc until the virtual-area allocator
// exists: nothing is ever mapped, so a request gets nothing and no address
// is a vmalloc address. This file goes away when mm/vmalloc.cpp arrives.
#include <korvu/bug.h>
#include <korvu/vmalloc.h>

extern "C" {

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
	return nullptr;
}

void vfree(const void *addr) { WARN_ON_ONCE(addr); }

void *vrealloc_noprof(const void *p, size_t size, gfp_t flags) { return nullptr; }

} // extern "C"
