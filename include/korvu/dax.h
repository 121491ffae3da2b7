/* Direct access to persistent memory: the DAX entries of a mapping. */
#pragma once

#include <korvu/types.h>
#include <korvu/mm_types.h>

struct address_space;
struct iomap_ops;
struct vm_fault;

extern "C" {
int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index);
int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index);
/* A fault on a DAX mapping served through a file system's block mapping. */
unsigned int dax_iomap_fault(struct vm_fault *vmf, unsigned int order, unsigned long *pfnp, int *iomap_errp,
			     const struct iomap_ops *ops);
unsigned int dax_finish_sync_fault(struct vm_fault *vmf, unsigned int order, unsigned long pfn);
}
