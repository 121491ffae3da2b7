/* Until DAX: no inode is a DAX inode, so no DAX entry exists to delete,
 * and a fault on a DAX mapping (none is ever made) is a bus error. */
#include <korvu/compiler.h>
#include <korvu/dax.h>
#include <korvu/mm_fault.h>

extern "C" {

__weak int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index) { return 0; }

__weak int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index) { return 0; }

__weak unsigned int dax_iomap_fault(struct vm_fault *vmf, unsigned int order, unsigned long *pfnp, int *iomap_errp,
				    const struct iomap_ops *ops)
{
	return VM_FAULT_SIGBUS;
}

__weak unsigned int dax_finish_sync_fault(struct vm_fault *vmf, unsigned int order, unsigned long pfn)
{
	return VM_FAULT_SIGBUS;
}

} // extern "C"
