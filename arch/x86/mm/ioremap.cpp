// Mappings of device memory into the kernel's address space.
//
// Provisional: there is no virtual-area allocator and no page-table code to
// map into it yet, so every request fails.
#include <korvu/io.h>

extern "C" {

void __iomem *ioremap_cache(resource_size_t, unsigned long) { return nullptr; }
void __iomem *ioremap_wt(resource_size_t, unsigned long) { return nullptr; }
void __iomem *ioremap_wc(resource_size_t, unsigned long) { return nullptr; }

} // extern "C"
