// Mappings of device memory into the kernel's address space.
//
// Provisional: there is no virtual-area allocator and no page-table code to
// map into it yet, so every request fails and unmapping has nothing to do.
#include <korvu/io.h>

extern "C" {

void *ioremap_cache(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_wt(resource_size_t, unsigned long) { return nullptr; }
void *ioremap_wc(resource_size_t, unsigned long) { return nullptr; }
void iounmap(volatile void *) {}

} // extern "C"
