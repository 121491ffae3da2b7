/* Until DAX: no inode is a DAX inode, so no DAX entry exists to delete. */
#include <korvu/compiler.h>
#include <korvu/dax.h>

extern "C" {

__weak int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index) { return 0; }

__weak int __dax_invalidate_entry(struct address_space *mapping, pgoff_t index) { return 0; }

} // extern "C"
